/*
 * The snapshot library's own records: the in-memory form of a VM's snapshot
 * database and of the snapshot keys of its configuration, and the services
 * the library's modules share.  Nothing here crosses the library's public
 * interface except through snapshot.h.
 *
 * Invariants:
 * - A SnapshotConfigInfo owns everything it points to (strings, lists,
 *   nodes, key rings, keys, dictionaries, descriptors, the lock) except
 *   keyLocator; only SnapshotConfigInfoFree releases it.
 * - A node's tiers array always ends with a 0 (an empty node holds just the
 *   0); freeing a node frees its children and its later siblings with it.
 * - currentState is outside the tree; current is a node of the tree (the
 *   root when there is no current snapshot).
 */
#ifndef SNAPSHOT_SNAPSHOTINT_H
#define SNAPSHOT_SNAPSHOTINT_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "file/fileIO.h"
#include "file/fileLock.h"
#include "snapshot/snapshot.h"
#include "datastruct/kvdb.h"
#include "dictionary/dictionary.h"

#ifdef __cplusplus
#include <string>

extern "C" {
#endif

#define SNAPSHOT_EXPORT_FMT(f, a) __attribute__((format(printf, f, a)))

/* Bounds of what a database may describe; larger counts are refused. */
#define SNAPSHOT_MAX_NODES 100000
#define SNAPSHOT_MAX_DISKS_PER_NODE 512
#define SNAPSHOT_MAX_MRU 1024
#define SNAPSHOT_MAX_TIERS 1024

/* Wait for the database lock. */
#define SNAPSHOT_LOCK_WAIT_MSEC 3500u

typedef struct SnapshotConfigDict {
   Dictionary *dict;    /* NULL: the process configuration is read */
   bool modified;
} SnapshotConfigDict;

typedef struct SnapshotDiskTreeNode SnapshotDiskTreeNode;

typedef struct SnapshotDiskInfo {
   char *node;
   char *fileName;
   char *redo;
   char *sharedBus;
   char *sharing;
   int32_t nativeKind;
   char *nativeBasePath;
   char *nativeSavedPath;
   char *nativeDigestParentHint;
   bool nativeSameObject;
   bool nativeEnableDigest;
   bool nativeCrossObject;
   int32_t xvolState;
   char *pendingDigestFile;
   bool digest;
   bool checkConsistency;
   bool found;
   bool hostedEmulation;
   int32_t mode;
   int64_t epoch;
   SnapshotDiskTreeNode *treeNode;   /* not owned */
   int32_t nvdimmSize;
} SnapshotDiskInfo;

typedef struct SnapshotTreeNode {
   struct SnapshotTreeNode *parent;
   struct SnapshotTreeNode *sibling;
   struct SnapshotTreeNode *child;
   int32_t uid;
   char *fileName;
   char *displayName;
   char *description;
   char *backupManifest;
   int32_t type;
   int32_t clientFlags;
   int32_t numDisks;
   SnapshotDiskInfo *disks;
   int64_t createTime;
   SnapshotStringList *clones;
   uint32_t *tiers;
   struct SnapshotTreeNode *iterNext;
   struct SnapshotTreeNode *iterPrev;
} SnapshotTreeNode;

typedef struct SnapshotConfigInfo {
   char *cfgPath;
   char *tqsdPath;
   int32_t configVersion;
   int32_t version;
   KeyLocatorState *keyLocator;
   KeySafeUserRing *authKeys;
   SnapshotConfigDict config;
   int32_t configEncoding;
   SnapshotConfigDict database;
   int32_t lockMode;
   int32_t permissionClass;
   FileIODescriptor configFile;
   FileIODescriptor databaseFile;
   FileLockToken *databaseLock;
   bool databaseCreated;   /* the open made an empty database file */
   char *vmName;
   char *vmPath;
   int32_t numTiers;
   SnapshotRollingTier *tiers;
   KeySafeUserRing *databaseKeys;
   KeySafeUserRing *allDataKeys;
   char *replayFile;
   SnapshotTreeNode *root;
   SnapshotTreeNode *currentState;
   SnapshotTreeNode *current;
   int32_t lastUID;
   int32_t mruCount;
   int32_t *mru;
   char *workingDir;
   bool redoNotWithParent;
   char *fileSearchPath;
   char *vmState;
   char *nvram;
   char *nvramPath;
   char *extendedConfigFile;
   char *extendedConfigPath;
   char *namespaceStore;
   char *namespaceStorePath;
   char *namespaceStoreJournal;
   char *diskStore;
   char *diskStorePath;
   char *diskStoreJournal;
   char *vmStore;
   char *vmStorePath;
   char *vmStoreJournal;
   char *ftMetadataFile;
   char *ftLockFile;
   char *deployPkgFile;
   int64_t minFreeSpace;
   int32_t maxSnapshots;
   bool applianceEnabled;
   char *applianceLogo;
   char *applianceName;
   char *applianceAuthor;
   char *applianceVersion;
   char *applianceText;
   char *unspecifiedDefault;
   bool alwaysAllowNative;
   bool vmStateReadOnly;
   bool vmStateMemXfer;
   bool needConsolidate;
   bool templateVM;
   bool vmforkAllowed;
   SnapshotStringList *cloneOf;
   char *displayName;
   SnapshotStringList *sentinels;
   char *logFile;
   char *guestLog;
   bool hostLogChanged;
   char *hostLog;
   char *swapName;
   char *swapPath;
   char *uuidLocation;
   CryptoKey *dataKey;
   KeySafeUserRing *ancestorKeys;
   char *ftUuid;
   bool disksExpanded;
   int32_t helperUID;
   int32_t uncommittedUID;
   char *scoreboardFile;
   char *guestOS;
   int32_t nvdimmMode;
   /* Where a revert streams the snapshot's data-set store (not owned;
    * NULL: a reader reports the store absent). */
   const char *revertDataSetsPath;
} SnapshotConfigInfo;

static inline SnapshotError SnapshotMakeError(uint32_t code, uint64_t sub)
{
   SnapshotError e;
   e.code = code;
   e.subError = sub;
   return e;
}

static inline bool SnapshotIsSuccess(SnapshotError e)
{
   return e.code == SNAPSHOT_SUCCESS;
}

#ifdef __cplusplus
/* The small words every source of the library speaks in. */
namespace snapshotint {

inline constexpr SnapshotError kOk = {SNAPSHOT_SUCCESS, 0};

inline SnapshotError Err(uint32_t code)
{
   return SnapshotMakeError(code, 0);
}

/* A string that may be absent, as text. */
inline const char *Str(const char *s)
{
   return s != nullptr ? s : "";
}

inline bool Has(const char *s)
{
   return s != nullptr && s[0] != '\0';
}

extern "C++" {
/* path with symbolic links resolved, or "" when it cannot be resolved. */
std::string RealPath(const char *path);

/* The canonical directory path lies in, or "" when it cannot be resolved. */
std::string RealDirectory(const char *path);
}

}  // namespace snapshotint
#endif

/* ---- Key accessors (key names are printf formats) ---- */

int32_t SnapshotConfigGetInt(SnapshotConfigDict *d, int32_t def, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(3, 4);
void SnapshotConfigSetInt(SnapshotConfigDict *d, int32_t value, int32_t def, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(4, 5);
bool SnapshotConfigGetBool(SnapshotConfigDict *d, bool def, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(3, 4);
void SnapshotConfigSetBool(SnapshotConfigDict *d, bool value, bool def, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(4, 5);
int64_t SnapshotConfigGetInt64(SnapshotConfigDict *d, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(2, 3);
void SnapshotConfigSetInt64(SnapshotConfigDict *d, int64_t value, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(3, 4);
char *SnapshotConfigGetString(SnapshotConfigDict *d, const char *def, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(3, 4);
void SnapshotConfigSetString(SnapshotConfigDict *d, const char *value, const char *def,
                             const char *fmt, ...) SNAPSHOT_EXPORT_FMT(4, 5);
char *SnapshotConfigGetStringPlain(SnapshotConfigDict *d, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(2, 3);
void SnapshotConfigSetStringPlain(SnapshotConfigDict *d, const char *value, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(3, 4);
char *SnapshotConfigGetStringEncrypted(SnapshotConfigDict *d, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(2, 3);
void SnapshotConfigSetStringEncrypted(SnapshotConfigDict *d, const char *value,
                                      const char *fmt, ...) SNAPSHOT_EXPORT_FMT(3, 4);
/* countKey and itemKey are plain names; NULL list with *error FALSE is
 * empty.  A count below 0 or above maxCount sets *error. */
SnapshotStringList *SnapshotConfigGetList(SnapshotConfigDict *d, const char *countKey,
                                          const char *itemKey, int32_t maxCount, bool *error);
void SnapshotConfigSetList(SnapshotConfigDict *d, const SnapshotStringList *list,
                           const char *countKey, const char *itemKey);
bool SnapshotConfigUnsetPrefix(SnapshotConfigDict *d, const char *fmt, ...)
   SNAPSHOT_EXPORT_FMT(2, 3);

/* ---- String lists ---- */

void SnapshotStrListPrepend(SnapshotStringList **list, const char *str);
void SnapshotStrListAppend(SnapshotStringList **list, const char *str);
void SnapshotStrListAppendCopy(const SnapshotStringList *source, SnapshotStringList **destination);
bool SnapshotStrListContains(const SnapshotStringList *list, const char *str);
bool SnapshotStrListRemove(SnapshotStringList **list, const char *str);
void SnapshotStrListFree(SnapshotStringList *list);
int32_t SnapshotStrListCount(const SnapshotStringList *list);

/* ---- Tree ---- */

typedef SnapshotError (*SnapshotTreeCallback)(SnapshotTreeNode *node, void *data);

SnapshotTreeNode *SnapshotTreeNodeAlloc(void);
SnapshotTreeNode *SnapshotTreeFindUID(SnapshotTreeNode *start, int32_t uid);
SnapshotTreeNode *SnapshotTreeAddChild(SnapshotTreeNode *parent);
void SnapshotTreeRemoveNode(SnapshotTreeNode *node);
void SnapshotTreeNodeFree(SnapshotTreeNode *node);
SnapshotError SnapshotTreeIntIterate(SnapshotTreeNode *start, SnapshotTreeCallback callback,
                                     void *data);
void SnapshotDiskInfoClear(SnapshotDiskInfo *disk);

/* ---- Reading and writing the database ---- */

SnapshotError SnapshotConfigInfoReadFromDictionaries(SnapshotConfigDict *config,
                                                     SnapshotConfigDict *database,
                                                     int32_t lockMode, SnapshotConfigInfo *info);
SnapshotError SnapshotConfigInfoWriteToDict(SnapshotConfigInfo *info, SnapshotConfigDict *config,
                                            SnapshotConfigDict *database);
SnapshotError SnapshotConfigWrite(SnapshotConfigInfo *info, bool uncommitted);
SnapshotError SnapshotConfigInfoWrite(SnapshotConfigInfo *info, bool uncommitted);
SnapshotError SnapshotConfigInfoCommit(SnapshotConfigInfo *info);
int32_t SnapshotMaxSCSITargets(SnapshotConfigDict *config, int32_t controller);
bool SnapshotConfigIsPlainDefault(const SnapshotConfigInfo *info);

/* Test seam: when set, the export of the data key or of the ancestor ring
 * fails as if the crypto library had refused it. */
void SnapshotConfigSetExportFault(bool fail);

/* ---- Info access (readers, cache, expansion) ---- */

SnapshotError SnapshotConfigInfoReadEx(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, bool useProcessConfig,
                                       int32_t lockMode, bool uncommitted, bool allowLocked,
                                       SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoRead(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, bool useProcessConfig,
                                     int32_t lockMode, SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoGetEx(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, bool useProcessConfig, bool findOnly,
                                      int32_t lockMode, bool uncommitted,
                                      SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoGet(const char *cfgPath, KeyLocatorState *klState,
                                    KeySafeUserRing *ring, int32_t lockMode,
                                    SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoReadFromCfgDict(const char *cfgPath, Dictionary *dict,
                                                int32_t lockMode, SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoGetFromCfgDict(const char *cfgPath, Dictionary *dict,
                                               bool findOnly, int32_t lockMode,
                                               SnapshotConfigInfo **info);
SnapshotConfigInfo *SnapshotConfigInfoReadFromBuffers(const char *configText,
                                                      const char *databaseText);
SnapshotError SnapshotConfigInfoWriteToBuffers(SnapshotConfigInfo *info, char **configText,
                                               size_t *configLength, char **databaseText,
                                               size_t *databaseLength);
SnapshotError SnapshotConfigInfoCacheOn(const char *cfgPath, KeyLocatorState *klState,
                                        KeySafeUserRing *ring);
void SnapshotConfigInfoCacheOff(void);
bool SnapshotConfigInfoIsCached(void);
uint32_t SnapshotConfigInfoCacheGeneration(void);
SnapshotError SnapshotConfigInfoExpand(SnapshotConfigInfo *info, bool findOnly, bool currentOnly);
SnapshotError SnapshotConfigInfoExpandVM(SnapshotConfigInfo *info);
SnapshotError SnapshotConfigInfoExpandDisks(SnapshotConfigInfo *info, bool findOnly,
                                            bool currentOnly);
/* The full expansion, where disks named as one of checked's disks (already
 * fully expanded, in the same call, under the same lock) are only found
 * again: their extents were enumerated then. */
SnapshotError SnapshotConfigInfoExpandKnown(SnapshotConfigInfo *info,
                                            const SnapshotTreeNode *checked);
void SnapshotConfigInfoFree(SnapshotConfigInfo *info);
char *SnapshotConfigGetWorkingDir(SnapshotConfigInfo *info);
/* A new data key for a VM that gets its own (the old one joins the
 * ancestors); written with the next commit. */
SnapshotError SnapshotConfigGenNewDataKeys(SnapshotConfigInfo *info);
/* The running VM's settings carried into the configuration being restored,
 * then written. */
SnapshotError SnapshotConfigCopySettings(SnapshotConfigInfo *source,
                                         SnapshotConfigInfo *destination);
bool SnapshotConfigMode(void);

/* The extent enumeration behind full expansion: calls found for every
 * extent file of the disk at path; a disk error on failure. */
typedef bool (*SnapshotExtentFn)(void *data, const char *extentPath);
uint64_t SnapshotEnumExtents(const char *path, KeySafeUserRing *ring, SnapshotExtentFn fn,
                             void *data);

/* ---- Utilities ---- */

bool SnapshotFindFile(SnapshotConfigInfo *info, const char *name, char **fullPath);
char *SnapshotStripConfigExtension(const char *name);
char *SnapshotSplitExtension(char *path);
char *SnapshotMainMemFileName(const char *stateFile);
SnapshotError SnapshotMakeFileIOError(FileIOResult result);
SnapshotError SnapshotMakeObjLibError(uint64_t objError);
SnapshotError SnapshotMakeDiskLibError(uint64_t diskError);
SnapshotError SnapshotMakeEncFileError(uint64_t encError);
SnapshotError SnapshotMapErrno(int error);
SnapshotError SnapshotLockFile(const char *path, bool shared, FileLockToken **token);
void SnapshotUnlockFile(FileLockToken *token);
int32_t SnapshotPermissionClass(const char *cfgPath);
int SnapshotPermissionMode(int32_t permissionClass, const char *name);
int SnapshotCreateMode(int32_t permissionClass, const char *name, const char *referencePath);
FileIOResult SnapshotFileIOCreate(FileIODescriptor *fd, FileIOOpenAction action, uint32_t access,
                                  const char *path, int32_t permissionClass,
                                  const char *referencePath);
bool SnapshotDiskIsShared(const SnapshotDiskInfo *disk);
bool SnapshotDiskIsNvdimm(const SnapshotDiskInfo *disk);
SnapshotError SnapshotCountFileNodes(SnapshotTreeNode *node, void *data);

/* ---- Files, objects and checkpoint storage ---- */

/* An object error (ObjLibError). */
uint64_t SnapshotObjCreate(SnapshotConfigInfo *info, bool plain, const char *path,
                           uint32_t action, const char *policy, DDB *keys, uint32_t *handle);
bool SnapshotGetFileSize(const char *path, uint64_t *size);
SnapshotError SnapshotGetFileContext(const char *path, KeySafeUserRing *ring, bool plain,
                                     int64_t limit, uint32_t *handle, int64_t *size);
SnapshotError SnapshotGetFileData(const char *path, KeySafeUserRing *ring, bool plain,
                                  int64_t limit, void **buffer, int64_t *size);
SnapshotError SnapshotGetFileDataChunk(uint32_t handle, uint64_t offset, uint64_t length,
                                       void *buffer);
SnapshotError SnapshotGetDictData(const char *path, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, char **text, size_t *size);
/* size -1 deletes the file. */
SnapshotError SnapshotSetFileData(SnapshotConfigInfo *info, const char *path, bool plain,
                                  const void *data, int64_t size, const char *policy);
SnapshotError SnapshotSetFileDataInChunks(SnapshotConfigInfo *info, const char *path, bool plain,
                                          Dumper *dumper, uint64_t bytesLeft,
                                          const char *policy);
SnapshotError SnapshotSetDictData(SnapshotConfigInfo *info, const char *path, const char *text,
                                  int64_t size);
bool SnapshotDumperRestoreFixed(Dumper *d, const char *name, void *buffer, uint64_t length);
bool SnapshotConfigClearMemXfer(SnapshotConfigInfo *info);
uint32_t SnapshotBranchFlags(uint32_t takeFlags);

void *SnapshotDumperOpenFromInfo(Dumper *d, const char *path, bool create, int accessMode,
                                 void *storageArg);
void *SnapshotDumperSetObj(Dumper *d, uint32_t handle);
uint32_t SnapshotDumperGetObj(Dumper *d);
bool SnapshotDumperBlob(Dumper *d, bool saving, const char *name, int32_t index, void **buffer,
                        uint64_t *length, uint64_t padding);
bool SnapshotDumperUint32(Dumper *d, bool saving, const char *name, uint32_t *value);

/* ---- Queries ---- */

SnapshotError SnapshotGetDisksWork(SnapshotConfigInfo *info, int32_t uid, bool includeIndependent,
                                   bool compatibilityCheck, bool includeNvdimm,
                                   SnapshotStringList **names, SnapshotStringList **paths,
                                   int64_t **epochs, int32_t *count, int32_t *total);
SnapshotError SnapshotDoGetTree(SnapshotConfigInfo *info, SnapshotTreeInfo **tree);
int32_t SnapshotCountNodes(SnapshotTreeNode *node, bool includeScreenshots);
void SnapshotPrintTree(SnapshotTreeNode *node, char **buffer, int32_t depth);
SnapshotError SnapshotSetNodeInfo(SnapshotConfigInfo *info, int32_t uid, const char *displayName,
                                  const char *description, int32_t clientFlags, int32_t tierCount,
                                  const uint32_t *tiers);
/* Tree visitors (run by SnapshotTreeIntIterate). */
typedef struct SnapshotTierVisit {
   uint32_t tier;          /* in */
   int32_t count;          /* nodes in the tier */
   int32_t oldestUID;      /* the one with the smallest createTime */
   int64_t oldestTime;
} SnapshotTierVisit;
SnapshotError SnapshotTierVisitor(SnapshotTreeNode *node, void *data);

typedef struct SnapshotDiskOwnerVisit {
   const char *path;       /* in */
   int32_t visited;
   SnapshotTreeNode *owner;   /* the last node with a disk that is the same file */
} SnapshotDiskOwnerVisit;
SnapshotError SnapshotFindDiskOwner(SnapshotTreeNode *node, void *data);

typedef struct SnapshotNodesWithDisk {
   const char *device;     /* in; compared without case */
   SnapshotTreeNode **nodes;   /* grown; the caller frees the array */
   int32_t count;
} SnapshotNodesWithDisk;
SnapshotError SnapshotFindNodesWithDisk(SnapshotTreeNode *node, void *data);

typedef struct SnapshotPathError {
   char *path;
   uint32_t code;
   uint64_t subError;
} SnapshotPathError;
typedef struct SnapshotPathErrors {
   SnapshotPathError entries[100];
   int32_t count;
} SnapshotPathErrors;
/* Entries beyond the 100th are ignored. */
void SnapshotPathPrefixChangeErrorAdd(SnapshotPathErrors *errors, const char *path, uint32_t code,
                                      uint64_t subError);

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

/* The disk record of the tree whose object (XVol, Kovas) has objectId; a
 * match in a later node wins.  *found stays NULL when none has it. */
SnapshotError SnapshotFindObjectId(SnapshotTreeNode *tree, KeySafeUserRing *ring,
                                   const char *objectId, SnapshotDiskInfo **found);
SnapshotError SnapshotFindObjectIdHelper(SnapshotTreeNode *node, void *data);

/* The uid of a snapshot this process has left uncommitted (0: none). */
int32_t SnapshotPendingUncommittedUID(void);
void SnapshotSetPendingUncommittedUID(int32_t uid);

/* ---- Take, branch and delete ---- */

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
/* One persistent disk branched (no extra-redo record, no notification):
 * on success the record names the child. */
SnapshotError SnapshotBranchDisk(SnapshotConfigInfo *info, SnapshotDiskInfo *disk, uint32_t flags,
                                 const char *childName, SnapshotBranchProgress *progress);
/* The clone behind Snapshot_CloneWithFlags, on the open source info. */
SnapshotError SnapshotClone(SnapshotConfigInfo *source, int32_t uid, uint32_t cloneType,
                            uint32_t flags, const char *newConfigPath, const char *displayName,
                            SnapshotProgressFn progress, void *progressData);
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
/* Whether a Kovas disk may take a native snapshot; never, until Kovas
 * stores exist. */
SnapshotError SnapshotKovasTryNative(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                                     bool *native);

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

/* ---- The disk tree ---- */

/*
 * One link of the disks the current state and the snapshots use.  A
 * holder holds one reference on every node of its tree.  The root has no
 * file name; its children are the base disks.  fileIndex (the root's only)
 * maps file names as given to nodes.
 */
struct SnapshotDiskTreeNode {
   SnapshotDiskTreeNode *parent;
   SnapshotDiskTreeNode *nextSibling;
   SnapshotDiskTreeNode *firstChild;
   void *fileIndex;
   char *deviceName;
   char *fileName;
   bool isFcdSnapshot;
   bool isNative;
   bool isDeletable;
   bool exists;
   bool hostedEmulation;
   uint32_t createType;
   uint32_t objectType;
   uint64_t spaceFigure1;
   uint64_t spaceFigure2;
   uint32_t refCount;
   SnapshotDiskInfo *diskInfo;
   SnapshotTreeNode *owner;
   /* The file's identity when the node was made (0, 0: unknown), so that
    * a name that differs as a string is matched without a stat per node. */
   uint64_t fileDevice;
   uint64_t fileInode;
   /* The parent hint the link carried when the node was read (owned);
    * meaningful only when parentHintKnown, so that a walk over a tree just
    * built need not open every link again to learn it. */
   char *parentHint;
   bool parentHintKnown;
};

typedef struct SnapshotDiskTreeOptions {
   bool persistentOnly;
   bool skipSentinels;
   bool writableCurrent;
   bool tolerateErrors;
   SnapshotMissingFile *missingFile;   /* NULL: none */
} SnapshotDiskTreeOptions;

typedef SnapshotError (*SnapshotDiskTreeFn)(SnapshotDiskTreeNode *node, void *data);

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

SnapshotError SnapshotDiskTreeGet(SnapshotConfigInfo *info, SnapshotDiskTreeNode **root);
SnapshotError SnapshotDiskTreeGetEx(SnapshotConfigInfo *info,
                                    const SnapshotDiskTreeOptions *options,
                                    SnapshotDiskTreeNode **root);
void SnapshotDiskTreeFree(SnapshotDiskTreeNode *node, bool invalidateCache);
void SnapshotDiskTreeRelease(SnapshotDiskTreeNode *node, bool force);
void SnapshotDiskTreeDetach(SnapshotDiskTreeNode *node);
SnapshotError SnapshotDiskTreeIterate(SnapshotDiskTreeNode *node, SnapshotDiskTreeFn fn,
                                      void *data);
SnapshotDiskTreeNode *SnapshotDiskTreeAddNode(SnapshotDiskTreeNode *parent);
/* Frees a line of nodes the caller has already unlinked from root's tree
 * (its first node without a parent or next sibling), whoever holds it. */
void SnapshotDiskTreeFreeDetached(SnapshotDiskTreeNode *root, SnapshotDiskTreeNode *line);
void SnapshotDiskTreeCacheOn(void);
void SnapshotDiskTreeCacheOff(void);
void SnapshotDiskTreeCacheInvalidate(void);
bool SnapshotDiskTreeCacheIsOn(void);
uint32_t SnapshotDiskTreeCacheGenNum(void);
SnapshotDiskTreeNode *SnapshotDiskTreeFind(SnapshotDiskTreeNode *root, const char *fileName,
                                           const char *deviceName);
SnapshotDiskTreeNode *SnapshotDiskTreeFindInSubtree(SnapshotDiskTreeNode *node,
                                                    const char *fileName);
void SnapshotDiskTreeDump(SnapshotDiskTreeNode *root);
bool SnapshotDiskIsSentinel(SnapshotConfigInfo *info, const char *fileName);
SnapshotError SnapshotDiskGetMetaData(SnapshotConfigInfo *info,
                                      const SnapshotDiskTreeOptions *options,
                                      const char *fileName, bool writable,
                                      bool ignoreNativeParent, bool *deletable, bool *isNative,
                                      char **fcdSnapId, char **parentName,
                                      uint32_t *parentCID, uint64_t *spaceFigure1,
                                      uint64_t *spaceFigure2, uint32_t *createType,
                                      uint32_t *objectType);
/* parentCID: the content id the child expects of its parent; a file found
 * by its base name is the parent only when it carries that id. */
SnapshotError SnapshotFindParentDisk(const char *parentHint, const char *childPath,
                                     uint32_t parentCID, SnapshotConfigInfo *info,
                                     bool tolerate, SnapshotMissingFile *missingFile,
                                     char **parentPath);
SnapshotError SnapshotDiskTreeAddDiskHierarchy(SnapshotConfigInfo *info,
                                               const SnapshotDiskTreeOptions *options,
                                               const char *deviceName, const char *fileName,
                                               bool exists, bool hostedEmulation,
                                               SnapshotDiskTreeNode *root, bool writable,
                                               uint32_t depth, bool ignoreNativeParent,
                                               SnapshotDiskTreeNode **node);
SnapshotError SnapshotDiskTreeAddFromSnapshot(SnapshotConfigInfo *info,
                                              const SnapshotDiskTreeOptions *options,
                                              SnapshotTreeNode *snapshot,
                                              SnapshotDiskTreeNode *root);
SnapshotError SnapshotDiskTreeAddFromTree(SnapshotConfigInfo *info,
                                          const SnapshotDiskTreeOptions *options,
                                          SnapshotTreeNode *first, SnapshotDiskTreeNode *root);
SnapshotError SnapshotGetSnapshotFiles(SnapshotConfigInfo *info, int32_t uid,
                                       SnapshotStringList **list, int32_t *count);
SnapshotError SnapshotGetCurrentDiskState(const char *cfgPath, KeyLocatorState *klState,
                                          KeySafeUserRing *ring, const char *deviceName,
                                          int32_t lockMode, SnapshotConfigInfo **info,
                                          SnapshotDiskInfo **disk);
SnapshotError SnapshotCheckDiskStateForBranch(const SnapshotDiskInfo *disk);
/* Counts the nodes that have a file name (data: int32_t). */
SnapshotError SnapshotDiskTreeCountFiles(SnapshotDiskTreeNode *node, void *data);

/* ---- The "Snapshot" group of state files ---- */

/* With an info, storage opened with the info's keys; else the object
 * library's with ring. */
Dumper *SnapshotDumperCreate(SnapshotConfigInfo *info, KeySafeUserRing *ring);
/* The group's data from the VM's present files (a new record). */
SnapshotError SnapshotConfigDataGet(SnapshotConfigInfo *info, SnapshotConfigData **data);
/* save: a new state file holding only the group; else the group read into
 * the record (a data-set store reported absent). */
SnapshotError SnapshotDumperData(SnapshotConfigInfo *info, const char *path,
                                 KeySafeUserRing *ring, SnapshotConfigData *data, bool save,
                                 bool configOnly, bool acceptInProgress);
SnapshotError SnapshotDumperDataWithDumper(Dumper *dumper, SnapshotConfigData *data, bool save,
                                           bool configOnly);
SnapshotError SnapshotDumperDataWithDumperInChunks(SnapshotConfigInfo *info, Dumper *dumper,
                                                   SnapshotConfigData *data, bool save);
SnapshotError SnapshotGetConfigData(const char *cfgPath, KeyLocatorState *klState,
                                    KeySafeUserRing *ring, int32_t uid, bool configOnly,
                                    SnapshotConfigData **data);
SnapshotError SnapshotSetConfig(SnapshotConfigInfo *info, const char *path,
                                KeySafeUserRing *ring, bool acceptInProgress, const char *text);

/* ---- Screen images of a state file (DUMPER when unreadable) ---- */

SnapshotError SnapshotReadScreenImage(const char *path, KeySafeUserRing *ring, uint8_t **image,
                                      uint64_t *length);
SnapshotError SnapshotReadScreenshots(const char *path, KeySafeUserRing *ring,
                                      SnapshotScreenshotList *list);
/* The image(s) of snapshot uid: none for one without memory state,
 * UNKNOWNUID / NOTFOUND for a missing snapshot / state file. */
SnapshotError SnapshotGetSnapshotScreenshot(SnapshotConfigInfo *info, int32_t uid,
                                            uint8_t **image, uint64_t *length);
SnapshotError SnapshotGetSnapshotScreenshotEx(SnapshotConfigInfo *info, int32_t uid,
                                              SnapshotScreenshotList *list);

/* ---- The VM's files ---- */

typedef struct SnapshotVMFiles {
   SnapshotConfigInfo *info;
   SnapshotStringList *files;
   SnapshotStringList *directories;
   SnapshotStringList *disks;
   SnapshotStringList *objects;
   SnapshotStringList *lockTargets;
} SnapshotVMFiles;

void SnapshotVMFilesAdd(SnapshotVMFiles *files, const char *name, bool mustExist,
                        SnapshotStringList **list);
void SnapshotVMFilesFree(SnapshotVMFiles *files);
/* The state, memory and backup-manifest files of every snapshot. */
void SnapshotVMFilesGetSnapshots(SnapshotVMFiles *files);
/* The redo files of the current state's non-persistent disks. */
void SnapshotVMFilesGetNonPersistentDisks(SnapshotVMFiles *files);
/* Suspend state, logs, statistics, dumps, stores, scripts and the other
 * files found by name or by scanning the VM's directory. */
void SnapshotVMFilesGetMisc(SnapshotVMFiles *files);
SnapshotError SnapshotDiskTreeListFiles(SnapshotVMFiles *files, bool skipSentinels,
                                        bool tolerateErrors);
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
