/*
 * What the snapshot library's operations share: preparing open disks,
 * take, branch and delete, the walk and revert of one disk chain, and
 * the deletion of a VM's files.  The records they work on are in
 * snapshot/tree/snapshotInt.h, the file services in
 * snapshot/files/snapshotFilesInt.h.
 */
#ifndef SNAPSHOT_OPS_SNAPSHOTOPSINT_H
#define SNAPSHOT_OPS_SNAPSHOTOPSINT_H

#include "disklib/diskLib.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Preparing open disks (one context per preparation) ---- */

typedef struct SnapshotPrepareContext SnapshotPrepareContext;
SnapshotPrepareContext *SnapshotPrepareContextCreate(int32_t numDisks,
                                                     SnapshotPrepareProgressFn progress,
                                                     void *progressData,
                                                     SnapshotPrepareDoneFn done, void *doneData);
/* A disk-library result (ASYNC: completions follow). */
uint32_t SnapshotPrepareDiskBranch(SnapshotPrepareContext *context, SnapshotConfigInfo *info,
                                   int32_t index, SnapshotDiskInfo *disk, uint32_t options,
                                   SnapshotOpenDiskFn openDisk, void *callerData,
                                   bool allowIndependent);
void SnapshotPrepareTakeDoneCB(void *record, uint64_t unused, uint32_t result);
bool SnapshotPrepareTakeProgress(void *record, uint64_t position, uint64_t maximum);

/* ---- Take, branch and delete ---- */

/* Removes what a take or revert killed before its end left in the VM's
 * folder (its state file, children of the VM's disks no record names, a
 * revert's staged files); called under the VM's lock. */
void SnapshotRemoveStrays(SnapshotConfigInfo *info);
/* A clone's staging folder beside its place (snapshotStrays.cc): Clear
 * removes what a clone that was never settled left (the folder, and the
 * files it had linked into the place; TRUE when it removed any there),
 * Commit links every staged file into the place, commitName last (false,
 * nothing linked, when a name is taken there), Settle leaves the place's
 * clone standing alone and removes the folder. */
bool SnapshotStageClear(const char *stage, const char *place, const char *commitName);
bool SnapshotStageCommit(const char *stage, const char *place, const char *commitName);
void SnapshotStageSettle(const char *stage, const char *commitName);
/* Removes the staging folders (".creating-<disk>") that disk creates killed
 * in folder left: with the files they had linked into it when the disk was
 * not committed; a committed disk keeps every file. */
void SnapshotRemoveKilledCreates(const char *folder);

/* Branch flags of the disk branch. */
#define SNAPSHOT_BRANCH_REUSE       0x02u
#define SNAPSHOT_BRANCH_NATIVE_REQ  0x08u
#define SNAPSHOT_BRANCH_HELPER      0x10u
#define SNAPSHOT_BRANCH_BUMP_EPOCH  0x20u
#define SNAPSHOT_BRANCH_REVERT      0x40u
#define SNAPSHOT_BRANCH_NATIVE_PREF 0x80u
#define SNAPSHOT_BRANCH_NO_PREPARE  0x100u
/* The branch makes a linked clone: clone names, no native snapshot, no
 * independent disk, every child listed as a sentinel of the clone. */
#define SNAPSHOT_BRANCH_LINKED_CLONE 0x10000u

typedef struct SnapshotBranchProgress {
   SnapshotProgressFn fn;
   void *data;
   int32_t numDisks;
   int32_t disk;
} SnapshotBranchProgress;

/* Second redo logs: one byte per disk, set by the first pass. */
typedef struct SnapshotExtraRedo {
   uint8_t *marks;
   bool secondPass;
   SnapshotTreeNode *node;
} SnapshotExtraRedo;

/* Branches the persistent disks of the node (the current state when
 * NULL); a failure or a cancel deletes the children made and restores the
 * names.  Only files and the in-memory records change. */
SnapshotError SnapshotBranch(SnapshotConfigInfo *info, SnapshotTreeNode *node, uint32_t flags,
                             const char **childNames, SnapshotBranchProgress *progress,
                             uint64_t notifyValue, SnapshotExtraRedo *extra);
/* Every persistent disk of the current state opens with its whole chain
 * (descriptors and headers, no data): a take makes a child only of a disk
 * that a VM can run on. */
SnapshotError SnapshotCheckChainsOpen(SnapshotConfigInfo *info);
/* One persistent disk branched (no extra-redo record, no notification):
 * on success the record names the child. */
SnapshotError SnapshotBranchDisk(SnapshotConfigInfo *info, SnapshotDiskInfo *disk, uint32_t flags,
                                 const char *childName, SnapshotBranchProgress *progress);
/* The clone behind Snapshot_CloneWithFlags, on the open source info. */
SnapshotError SnapshotClone(SnapshotConfigInfo *source, int32_t uid, uint32_t cloneType,
                            uint32_t flags, const char *newConfigPath, const char *displayName,
                            SnapshotProgressFn progress, void *progressData,
                            SnapshotCloneStagedFn staged, void *stagedData);
SnapshotError SnapshotGetSpaceNeededForDisk(SnapshotConfigInfo *info, int32_t uid,
                                            uint64_t *bytes);
/* Deletes the child a branch made and puts previousName back (persistent
 * disks only). */
void SnapshotUndoDiskBranch(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                            const char *previousName);
/* The name a new child of diskFile gets (heap), or NULL. */
char *SnapshotNewDiskName(const char *diskFile, const char *workingDir, const char *searchPath,
                          const char *vmPath, bool reuse, bool linkedClone,
                          bool redoNotWithParent, int32_t skip);
/* Whether a Kovas disk may take a native snapshot; when it may, its
 * object's native capability is switched on (the new value in diskInfo). */
SnapshotError SnapshotKovasTryNative(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                                     DiskLibInfo *diskInfo, bool *native);

/* Recreates the current state's NVDIMM backings empty (a revert of a VM
 * whose NVDIMMs are erased on revert). */
SnapshotError SnapshotEraseNvdimms(SnapshotConfigInfo *info);

SnapshotError SnapshotDeleteWork(SnapshotConfigInfo *info, const int32_t *uids, uint32_t count,
                                 bool deleteDisks, bool deleteChildren, bool poweredOn);
/* Chooses the disk files that nothing needs once node's disks go. */
SnapshotError SnapshotGenerateDeleteDisks(SnapshotConfigInfo *info, SnapshotTreeNode *node,
                                          SnapshotDiskTreeNode **tree, SnapshotStringList **list);
void SnapshotCleanupUncommitted(const char *cfgPath, KeyLocatorState *klState,
                                KeySafeUserRing *ring);
/* TRUE when path, symbolic links resolved, lies inside the VM's directory
 * or its working directory: the only places the library deletes in. */
bool SnapshotPathIsContained(SnapshotConfigInfo *info, const char *path);
/* Deletes path, when it names an existing file inside the VM's directories
 * (a memory file with the files that go with it when memory); a path
 * outside is logged for fn and kept.  FALSE only when the delete failed. */
bool SnapshotUnlinkContained(SnapshotConfigInfo *info, const char *fn, const char *path,
                             bool memory);

/* ---- One disk chain ---- */

/* One link of a chain walk, as its callback sees it (fcdSnapId may be
 * NULL); setting *stop ends the walk with the callback's result. */
typedef struct SnapshotDiskLink {
   bool isFcdSnapshot;
   const char *path;
   const char *fcdSnapId;
} SnapshotDiskLink;
typedef SnapshotError (*SnapshotDiskChainCallback)(void *context, const SnapshotDiskLink *link,
                                                   bool *stop);

/* Walks from startPath to the base (at most 256 links), one callback per
 * link. */
SnapshotError SnapshotTraverseDiskChain(const char *startPath, SnapshotConfigInfo *info,
                                        SnapshotDiskChainCallback callback, void *context);
/* Reverts a running point with a native parent in place to snapshotPath. */
SnapshotError SnapshotRevertNativeRunningPoint(const char *runningPoint, const char *snapshotPath,
                                               const char *nativeParentHint);
/* Test seam: the chain revert takes nativeParent (NULL: the disk library's
 * answer) as the running point's native parent. */
void SnapshotSetNativeParentOverride(const char *nativeParent);

/* ---- Deleting a VM's files ---- */

/* The application caches and files a VM leaves (for a VM's delete). */
void SnapshotVMFilesGetAppFiles(SnapshotVMFiles *files);
/* Deletes what the collection holds, inside the VM's directories only;
 * failures are logged and the deletion goes on. */
void SnapshotVMFilesDelete(SnapshotVMFiles *files);
/* One file (a relative name below vmPath; without info, a path as given,
 * wherever it is). */
void SnapshotDeleteFile(SnapshotConfigInfo *info, const char *name);
/* path's atomic-update temporary, its lock files and path itself. */
void SnapshotDeleteFileAndLocks(const char *path);
/* Takes clonePath off the clone lists of parentPath's snapshots; always
 * succeeds (a parent that cannot be read is logged). */
SnapshotError SnapshotUnclone(const char *parentPath, KeyLocatorState *klState,
                              KeySafeUserRing *ring, const char *clonePath);
struct SnapshotDiskList;
SnapshotError SnapshotDeleteVMInt(const char *cfgPath, bool keepDisks, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, uint32_t flags,
                                  const struct SnapshotDiskList *selection, char **parentPath);

#ifdef __cplusplus
}
#endif

#endif
