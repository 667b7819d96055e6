/*
 * What storage back ends tell the snapshot library around a take: the
 * outcome of native snapshots (each completed disk reparented onto the
 * parent the back end made), a disk whose chain was promoted, and the
 * platform hints that bracket a batch of operations on a VM.
 *
 * None of these writes the snapshot database except the best-effort
 * repair after a promote, which goes through the combine fix-up.
 */
#include <stdlib.h>
#include <string.h>

#include "disklib/diskLib.h"
#include "disklib/maint/diskLibChainModify.h"
#include "file/file.h"
#include "log/log.h"
#include "objlib/objlib.h"
#include "snapshot/ops/snapshotConsolidateInt.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

using snapshotint::Err;
using snapshotint::kOk;
using snapshotint::Str;

namespace {

#define NATIVE_DEBUG(...) Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 8), __VA_ARGS__)

SnapshotDiskInfo *CurrentDisk(SnapshotConfigInfo *info, const char *deviceName)
{
   SnapshotTreeNode *cur = info->currentState;
   for (int32_t i = 0; cur != nullptr && deviceName != nullptr && i < cur->numDisks; i++) {
      if (cur->disks[i].node != nullptr && strcmp(cur->disks[i].node, deviceName) == 0) {
         return &cur->disks[i];
      }
   }
   return nullptr;
}

SnapshotError CompleteOne(SnapshotConfigInfo *info, KeySafeUserRing *ring,
                          SnapshotNativeCompletion *record)
{
   static const char fn[] = "Snapshot_CompleteNativeSnapshot";
   SnapshotDiskInfo *disk = CurrentDisk(info, record->deviceName);
   if (disk == nullptr) {
      Log("SNAPSHOT: %s: Disk %s is not configured. Failed to reparent '%s'.\n", fn,
          Str(record->deviceName), Str(record->fileName));
      return Err(SNAPSHOT_INCONSISTENT);
   }
   NATIVE_DEBUG("SNAPSHOT: %s: Completing native snapshot for disk %s.\n", fn,
                record->deviceName);
   if (record->newParent == nullptr) {
      NATIVE_DEBUG("SNAPSHOT: %s: Completed failed node, %s.\n", fn, record->deviceName);
      return kOk;
   }
   if (disk->mode != 0) {
      Log("SNAPSHOT: %s: Failed to reparent non-persistent disk node %s: %s\n", fn,
          record->deviceName, Str(disk->fileName));
      return Err(SNAPSHOT_INCONSISTENT);
   }
   char *full = nullptr;
   if (info->redoNotWithParent) {
      char *workingDir = SnapshotConfigGetWorkingDir(info);
      full = Snapshot_MakeFullPath(workingDir, info->vmPath, disk->fileName);
      if (full == nullptr) {
         Log("SNAPSHOT: %s: Failed to make full path with workingDir='%s' vmPath='%s' "
             "fileName='%s'\n",
             fn, Str(workingDir), Str(info->vmPath), Str(disk->fileName));
         free(workingDir);
         return SnapshotMakeError(SNAPSHOT_FILEIO, 2);
      }
      free(workingDir);
   } else {
      full = strdup(Str(disk->fileName));
   }
   NATIVE_DEBUG("SNAPSHOT: %s: Reparenting %s (full path %s) to %s\n", fn, Str(disk->fileName),
                full, record->newParent);
   DiskLibError derr = DiskLib_ReparentChild(full, record->newParent, ring, false);
   free(full);
   if ((derr & 0xff) != DISKLIBERR_SUCCESS) {
      return SnapshotMakeDiskLibError(derr);
   }
   record->completed = true;
   return kOk;
}

void FreeStrings(char **strings, int32_t count)
{
   for (int32_t i = 0; strings != nullptr && i < count; i++) {
      free(strings[i]);
   }
   free(strings);
}

}  // namespace

extern "C" {

SnapshotError Snapshot_CompleteNativeSnapshot(const char *cfgPath, KeyLocatorState *klState,
                                              KeySafeUserRing *ring,
                                              SnapshotNativeCompletion *records, int32_t count)
{
   static const char fn[] = "Snapshot_CompleteNativeSnapshot";
   if (cfgPath == nullptr || (count > 0 && records == nullptr) || count < 0) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoReadEx(cfgPath, klState, ring, SnapshotConfigMode(), 1,
                               SnapshotPendingUncommittedUID() != 0, false, &info);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to read config file %s: %s (%u)\n", fn, cfgPath,
          Snapshot_Err2String(err), err.code);
      return err;
   }
   for (int32_t i = 0; i < count && SnapshotIsSuccess(err); i++) {
      err = CompleteOne(info, ring, &records[i]);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

void Snapshot_FreeNativeDiskLists(SnapshotNativeDiskLists *lists)
{
   if (lists == nullptr) {
      return;
   }
   FreeStrings(lists->firstNames, lists->firstCount);
   FreeStrings(lists->firstPaths, lists->firstCount);
   FreeStrings(lists->secondNames, lists->secondCount);
   FreeStrings(lists->secondPaths, lists->secondCount);
   free(lists);
}

SnapshotError Snapshot_FixDisksAfterPromote(const char *cfgPath, const char *deviceName,
                                            const char *diskPath, const char *newParent)
{
   static const char fn[] = "Snapshot_FixDisksAfterPromote";
   if (cfgPath == nullptr || diskPath == nullptr || newParent == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   DiskLibError derr = DiskLib_ReparentChild(diskPath, newParent, nullptr, false);
   if ((derr & 0xff) != DISKLIBERR_SUCCESS) {
      SnapshotError err = SnapshotMakeDiskLibError(derr);
      Log("%s: Failed to reparent disk '%s'->'%s': %s (%u).\n", fn, diskPath, newParent,
          Snapshot_Err2String(err), err.code);
      return err;
   }
   /* The database's picture of the tree is repaired as far as it can be;
    * the reparent itself has succeeded either way. */
   norvane::OwnedSnapshotInfo info;
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, nullptr, nullptr, SnapshotConfigMode(),
                                               true, 2, false, norvane::Out(info));
   if (!SnapshotIsSuccess(err)) {
      Warning("SNAPSHOT: %s: Snapshot config info get failed on '%s': %s\n", fn, cfgPath,
              Snapshot_Err2String(err));
      return kOk;
   }
   SnapshotDiskTreeNode *tree = nullptr;
   err = SnapshotDiskTreeGet(info.get(), &tree);
   if (!SnapshotIsSuccess(err)) {
      Warning("SNAPSHOT: %s: Failed to get snapshot disk tree '%s': %s\n", fn, cfgPath,
              Snapshot_Err2String(err));
      return kOk;
   }
   SnapshotDiskTreeNode *node = SnapshotDiskTreeFind(tree, diskPath, deviceName);
   if (node == nullptr || node->parent == nullptr || node->parent->fileName == nullptr) {
      Warning("SNAPSHOT: %s: Failed to find node %s in snapshot disk tree.\n", fn, diskPath);
   } else {
      err = SnapshotFixDisksAfterCombine(info.get(), node, node->parent, nullptr, nullptr, nullptr);
      if (!SnapshotIsSuccess(err)) {
         Warning("SNAPSHOT: %s: Fail to fix disks after promote '%s'-> '%s': %s (%u).\n", fn,
                 diskPath, newParent, Snapshot_Err2String(err), err.code);
      }
   }
   SnapshotDiskTreeFree(tree, true);
   return kOk;
}

SnapshotError SnapshotPlatformHint(const char *cfgPath, bool begin, uint32_t hint)
{
   static const char fn[] = "SnapshotPlatformHint";
   if (cfgPath == nullptr || !File_IsFullPath(cfgPath)) {
      return Err(SNAPSHOT_INVAL);
   }
   uint32_t type = 0;
   ObjLibError oerr = ObjLib_GetBackingObjType(cfgPath, &type);
   if (oerr != OBJLIB_SUCCESS) {
      Warning("SNAPSHOT:%s: failed to figure out the backend type from cfgPath %s, error: %s\n",
              fn, cfgPath, ObjLib_Err2String(oerr));
      return SnapshotMakeObjLibError(oerr);
   }
   if (type == OBJLIB_TYPE_KOVAS) {
      return kOk;
   }
   char *id = nullptr;
   char *uri = nullptr;
   oerr = ObjLib_GetNameSpaceObjectUniqueIdFromPath(cfgPath, &id);
   if (oerr == OBJLIB_SUCCESS) {
      oerr = ObjLib_GenerateURI(cfgPath, type, id, &uri);
   }
   free(id);
   if (oerr != OBJLIB_SUCCESS) {
      free(uri);
      if (ObjLib_GetErrorClass(oerr) == OBJLIB_CLASS_UNSUPPORTED) {
         return kOk;   /* storage without name-space objects takes no hints */
      }
      Log("SNAPSHOT: %s: Failed to generate object URI for '%s'.\n", fn, cfgPath);
      return SnapshotMakeObjLibError(oerr);
   }
   const char *paths[1] = {uri};
   oerr = begin ? ObjLib_PlatformHintBegin(paths, 1, hint) : ObjLib_PlatformHintEnd(paths, 1, hint);
   if (oerr != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to deliver platform hint to '%s': %s.\n", fn, uri,
          ObjLib_Err2String(oerr));
   }
   free(uri);
   return oerr == OBJLIB_SUCCESS ? kOk : SnapshotMakeObjLibError(oerr);
}

SnapshotError Snapshot_PlatformHintBegin(const char *cfgPath, KeyLocatorState *klState,
                                         KeySafeUserRing *ring, uint32_t hint)
{
   (void)klState;
   (void)ring;
   return SnapshotPlatformHint(cfgPath, true, hint);
}

SnapshotError Snapshot_PlatformHintEnd(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, uint32_t hint)
{
   (void)klState;
   (void)ring;
   return SnapshotPlatformHint(cfgPath, false, hint);
}

}  // extern "C"
