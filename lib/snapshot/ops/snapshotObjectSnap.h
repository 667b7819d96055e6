/*
 * Snapshots of disks whose storage is an object store that snapshots its
 * own objects: Kovas (object type 3) and XVol (object type 2).  Such a
 * snapshot is a state of a storage object, not a redo log; a revert turns
 * the VM's running point back in place (through a temporary snapshot that
 * allows recovery) or, when the running point moved or is gone, makes a new
 * running point for the snapshot's object.
 *
 * All storage work goes through the disk library and the object library;
 * what this module adds is the order of the steps and the undo of each.
 */
#ifndef SNAPSHOT_OPS_SNAPSHOTOBJECTSNAP_H
#define SNAPSHOT_OPS_SNAPSHOTOBJECTSNAP_H

#include "disklib/diskLib.h"
#include "snapshot/ops/snapshotConsolidateInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Native kinds of a disk record. */
#define SNAPSHOT_NATIVE_XVOL  1
#define SNAPSHOT_NATIVE_KOVAS 2

/* XVol states of a disk record. */
#define SNAPSHOT_XVOL_BRANCHED   1
#define SNAPSHOT_XVOL_REVERTED   2
#define SNAPSHOT_XVOL_REVERTING  3
#define SNAPSHOT_XVOL_RECOVERBAD 4

/* Bit of "kovas.EACapabilities": native snapshots allowed. */
#define SNAPSHOT_KOVAS_CAP_NATIVE 0x10u

/* ---- Kovas: identity and capability ---- */

/* objectUri, objectId: heap texts (either out may be NULL). */
SnapshotError SnapshotKovasGetDiskIDInfo(const char *path, KeySafeUserRing *keyRing,
                                         char **objectUri, char **objectId, bool *derived);
SnapshotError SnapshotKovasCompareDisk(KeySafeUserRing *keyRing, const char *path,
                                       const char *objectId, bool *differs,
                                       char **pathObjectId, bool *enableRpPossible);
bool SnapshotKovasIsInNativeChain(SnapshotConfigInfo *info, SnapshotDiskTreeNode *node);
bool SnapshotKovasIsSwizzleBackingAllowed(KeySafeUserRing *keyRing, DiskHandle handle,
                                          const char *path);
SnapshotError SnapshotKovasSetObjNativeCapability(const char *path, KeySafeUserRing *keyRing,
                                                  uint32_t capabilities, bool enable,
                                                  uint32_t *newCapabilities);

/* "kovas.EACapabilities" of an open disk's object (0 when absent). */
uint32_t SnapshotKovasNativeCapOf(const DiskLibInfo *diskInfo);
/* After a native snapshot that was not made: the object of path (and of
 * its digest) get back the capabilities they had. */
void SnapshotKovasRestoreNativeCap(SnapshotConfigInfo *info, const char *path,
                                   uint32_t capabilities);

/* ---- Kovas: revert ---- */

SnapshotError SnapshotKovasNativeRevert(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                                        SnapshotConfigInfo *destination, DiskHandle handle,
                                        SnapshotBranchProgress *progress, bool *handled);
SnapshotError SnapshotKovasNativeRevertDirect(SnapshotConfigInfo *info,
                                              SnapshotConfigInfo *destination,
                                              DiskHandle runningHandle, DiskHandle handle,
                                              SnapshotDiskInfo *running, SnapshotDiskInfo *disk,
                                              SnapshotBranchProgress *progress);
SnapshotError SnapshotKovasRecoverRunningPoint(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                                               const char *nameSource, DiskHandle handle);
/* The new running point's path (heap) in *created. */
SnapshotError SnapshotKovasRecoverRunningPointWork(SnapshotConfigInfo *info, DiskHandle handle,
                                                   const char *nameSource,
                                                   const char *snapshotDisk, bool allowDelete,
                                                   bool fromElsewhere, const char *suffix,
                                                   char **created);
SnapshotError SnapshotKovasNativeRevertRecover(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                                               bool undo);
SnapshotError SnapshotKovasBranchDigestPostWork(SnapshotDiskInfo *disk,
                                                KeySafeUserRing *keyRing,
                                                bool cleanupTemporary);

/* ---- Kovas: consolidation ---- */

SnapshotError SnapshotKovasSplitDiskChain(SnapshotConfigInfo *info,
                                          const SnapshotConsolidateChain *chain, bool shrink,
                                          SnapshotConsolidateChain *preferred,
                                          SnapshotConsolidateChain *remaining);
SnapshotError SnapshotKovasReparentDisks(SnapshotConfigInfo *info, SnapshotDiskTreeNode *child,
                                         SnapshotDiskTreeNode *newParent,
                                         bool removeNativeParent);
SnapshotError SnapshotKovasReparentChildDiskWork(SnapshotConfigInfo *info,
                                                 SnapshotDiskTreeNode *node, const char *objectId,
                                                 const struct DiskLibReparentRequest *request);
SnapshotError SnapshotKovasFixConsolidatedDisk(KeySafeUserRing *keyRing, DiskHandle handle,
                                               const char *path);

/* ---- XVol ---- */

SnapshotError SnapshotXVolRevert(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                                 DiskHandle handle, SnapshotBranchProgress *progress,
                                 SnapshotConfigInfo *destination);
SnapshotError SnapshotXVolRevertRecover(SnapshotConfigInfo *info, const char *basePath,
                                        SnapshotDiskInfo *disk, KeySafeUserRing *keyRing);
SnapshotError SnapshotXVolBranchCleanup(SnapshotConfigInfo *info, SnapshotDiskInfo *disk);
SnapshotError SnapshotXVolGetObjectParentUUID(DiskHandle handle, char **parentUri,
                                              char **parentId);
SnapshotError SnapshotXVolGetNativeParent(const char *path, SnapshotConfigInfo *info,
                                          char **parentPath, bool *isLinkedClone);
SnapshotError SnapshotXVolDidSwizzle(const char *path, SnapshotConfigInfo *info,
                                     bool *swizzled);

/* ---- The branch's use of both ---- */

/* A revert's disk on an object store whose running point keeps its URI:
 * reverted natively (*handled TRUE: no child is made), or left to the
 * plain branch (*handled FALSE). */
SnapshotError SnapshotObjectNativeRevert(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                                         DiskHandle handle, const DiskLibInfo *diskInfo,
                                         SnapshotBranchProgress *progress, bool *handled);
/* Undo of one disk of a failed branch by its native kind (FALSE: the
 * disk is not natively branched and the caller undoes it). */
bool SnapshotObjectNativeUndo(SnapshotConfigInfo *info, SnapshotDiskInfo *disk);
/* The finish of every natively reverted disk after a branch that worked. */
void SnapshotObjectNativeFinish(SnapshotConfigInfo *info, SnapshotTreeNode *node, bool revert);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <stdlib.h>
#include <string.h>

#include <string>

/* Small steps the Kovas and XVol roads share. */
namespace snapshotobj {

inline bool Failed(DiskLibError e)
{
   return DISKLIB_ERROR_CODE(e) != DISKLIBERR_SUCCESS;
}

/* The name of a disk's digest disk: "<stem>-digest<extension>". */
inline std::string DigestNameOf(const char *path)
{
   std::string p = path != nullptr ? path : "";
   size_t slash = p.rfind('/');
   size_t dot = p.rfind('.');
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
      return p.substr(0, dot) + "-digest" + p.substr(dot);
   }
   return p + "-digest";
}

/* Replaces an owned string field with a copy of value (or NULL). */
inline void Set(char **field, const char *value)
{
   char *copy = value != nullptr ? strdup(value) : nullptr;
   free(*field);
   *field = copy;
}

/* The disk the running state gives a device. */
SnapshotDiskInfo *CurrentDiskOfDevice(SnapshotConfigInfo *c, const char *device);
/* A free name for a new child of file (skip names passed over). */
char *ChildName(SnapshotConfigInfo *info, const char *file, int32_t skip);
/* A revert's progress passed on to the branch's callback. */
bool RevertProgress(void *data, uint64_t cur, uint64_t max);

}  // namespace snapshotobj
#endif

#endif
