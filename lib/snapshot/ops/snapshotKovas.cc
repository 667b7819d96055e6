/*
 * Native snapshots of disks on Kovas objects.  A snapshot there is a state
 * of the same object; the object's running point keeps a constant URI.  A
 * revert turns the VM's running point back in place, after a temporary
 * snapshot of it that lets a failed revert be undone, or makes a new running
 * point when the object's running point moved elsewhere.  Consolidation
 * splits its chains where the backing object changes.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/create/diskLibRevert.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/handle/diskLibDigestHooks.h"
#include "disklib/handle/diskLibObject.h"
#include "disklib/tracking/diskLibSnapshotNotify.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "datastruct/kvdb.h"
#include "file/file.h"
#include "log/log.h"
#include "objlib/objlib.h"
#include "snapshot/ops/snapshotObjectSnap.h"
#include "core/scopeGuard.h"

using snapshotint::Err;
using snapshotint::Has;
using snapshotint::kOk;
using snapshotint::Str;
using snapshotobj::DigestNameOf;
using snapshotobj::Failed;
using snapshotobj::Set;
using snapshotobj::ChildName;
using snapshotobj::CurrentDiskOfDevice;
using snapshotobj::RevertProgress;

namespace snapshotobj {

SnapshotDiskInfo *CurrentDiskOfDevice(SnapshotConfigInfo *c, const char *device)
{
   SnapshotTreeNode *cur = c != nullptr ? c->currentState : nullptr;
   for (int32_t i = 0; cur != nullptr && device != nullptr && i < cur->numDisks; i++) {
      if (cur->disks[i].node != nullptr && strcasecmp(cur->disks[i].node, device) == 0) {
         return &cur->disks[i];
      }
   }
   return nullptr;
}

char *ChildName(SnapshotConfigInfo *info, const char *file, int32_t skip)
{
   char *workingDir = SnapshotConfigGetWorkingDir(info);
   char *name = SnapshotNewDiskName(file, workingDir, info->fileSearchPath, info->vmPath, false,
                                    false, info->redoNotWithParent, skip);
   free(workingDir);
   return name;
}

bool RevertProgress(void *data, uint64_t cur, uint64_t max)
{
   SnapshotBranchProgress *p = static_cast<SnapshotBranchProgress *>(data);
   return p == nullptr || p->fn == nullptr || p->fn(p->data, cur, max);
}

}  // namespace snapshotobj

namespace {

#define KOVAS_VERBOSE(...) Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 4), __VA_ARGS__)
#define KOVAS_DEBUG(...) Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 8), __VA_ARGS__)

void ClearNativePaths(SnapshotDiskInfo *d)
{
   Set(&d->nativeBasePath, nullptr);
   Set(&d->nativeSavedPath, nullptr);
   Set(&d->nativeDigestParentHint, nullptr);
}

/* A name in a disk database or object keys made absolute against dir. */
std::string Absolute(const char *name, const char *againstFile)
{
   if (name == nullptr || File_IsFullPath(name) || againstFile == nullptr) {
      return Str(name);
   }
   char *dir = nullptr;
   char *base = nullptr;
   File_GetPathName(againstFile, &dir, &base);
   std::string out = Has(dir) ? std::string(dir) + "/" + name : std::string(name);
   free(dir);
   free(base);
   return out;
}

/* A capability of the object a disk's parameters describe: the store's
 * answer, or the error of asking. */
ObjLibError Capability(const ObjLibExtParams *params, const char *name, bool *capable)
{
   *capable = false;
   return ObjLib_IsCapabilitySupportedByObjID(nullptr, params, name, capable);
}

struct CountDevice {
   const char *device;
   int32_t count;
};

SnapshotError CountSnapshotsWithDevice(SnapshotTreeNode *node, void *data)
{
   CountDevice *c = static_cast<CountDevice *>(data);
   for (int32_t i = 0; i < node->numDisks; i++) {
      if (node->disks[i].node != nullptr && strcasecmp(node->disks[i].node, c->device) == 0) {
         c->count++;
         break;
      }
   }
   return kOk;
}

/* A top link whose digest names a file that is not a Kovas digest object. */
bool OtherDigest(const DiskLibInfo *i)
{
   return i != nullptr && Has(i->digestFilename) &&
          (i->digestType == nullptr || strcmp(i->digestType, "kovas") != 0);
}

SnapshotError ActivateNativeCap(SnapshotDiskInfo *disk, DiskLibInfo *diskInfo,
                                KeySafeUserRing *ring)
{
   static const char fn[] = "SnapshotKovasActivateNativeCap";
   int32_t caps = 0;
   if (diskInfo->objParams != nullptr &&
       !DDB_GetInt(diskInfo->objParams->backendKeys, "kovas.EACapabilities", &caps)) {
      caps = 0;
   }
   const char *first = diskInfo->numLinks > 0 && diskInfo->linkNames != nullptr
                          ? diskInfo->linkNames[0]
                          : disk->fileName;
   std::string digest;
   if (Has(diskInfo->digestFilename)) {
      digest = Absolute(diskInfo->digestFilename, first);
      SnapshotError e =
         SnapshotKovasSetObjNativeCapability(digest.c_str(), ring, (uint32_t)caps, true, nullptr);
      if (!SnapshotIsSuccess(e)) {
         Log("SNAPSHOT: %s: Failed to activate the native snapshot capability of digest disk "
             "'%s': %s.\n",
             fn, digest.c_str(), Snapshot_Err2String(e));
         return e;
      }
   }
   uint32_t now = 0;
   SnapshotError e = SnapshotKovasSetObjNativeCapability(first, ring, (uint32_t)caps, true, &now);
   if (!SnapshotIsSuccess(e)) {
      Log("SNAPSHOT: %s: Failed to activate the native snapshot capability of disk '%s': %s.\n",
          fn, Str(first), Snapshot_Err2String(e));
      if (!digest.empty()) {
         SnapshotError back = SnapshotKovasSetObjNativeCapability(digest.c_str(), ring,
                                                                  (uint32_t)caps, false, nullptr);
         if (!SnapshotIsSuccess(back)) {
            Log("SNAPSHOT: %s Failed to take away the native snapshot capability of %s : %s.\n",
                fn, digest.c_str(), Snapshot_Err2String(back));
         }
      }
      return e;
   }
   if (diskInfo->objParams != nullptr) {
      if (diskInfo->objParams->backendKeys == nullptr) {
         diskInfo->objParams->backendKeys = DDB_Create();
      }
      DDB_Set(diskInfo->objParams->backendKeys, "kovas.EACapabilities", "%u", now);
   }
   return kOk;
}

SnapshotError DirectWork(DiskHandle runningHandle, DiskHandle handle, SnapshotDiskInfo *disk,
                         SnapshotBranchProgress *progress, bool digest, KeySafeUserRing *ring,
                         bool *recovered);
SnapshotError RecoverHandle(DiskHandle runningHandle, SnapshotDiskInfo *disk,
                            KeySafeUserRing *ring);

}  // namespace

extern "C" {

SnapshotError SnapshotKovasGetDiskIDInfo(const char *path, KeySafeUserRing *keyRing,
                                         char **objectUri, char **objectId, bool *derived)
{
   static const char fn[] = "SnapshotKovasGetDiskIDInfo";
   if (objectUri != nullptr) {
      *objectUri = nullptr;
   }
   if (objectId != nullptr) {
      *objectId = nullptr;
   }
   if (derived != nullptr) {
      *derived = false;
   }
   norvane::FreePtr<char> uri;
   DiskLibError derr = DiskLib_GetObjectIdByFilename(path, keyRing, norvane::Out(uri));
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: failed to get object uri for '%s': %s (%u)\n", fn, Str(path),
          DiskLib_Err2String(derr), derr);
      return SnapshotMakeDiskLibError(derr);
   }
   norvane::FreePtr<char> id;
   ObjLibError oerr = ObjLib_GetObjectIdByPath(uri.get(), norvane::Out(id));
   if (oerr != OBJLIB_SUCCESS || id == nullptr) {
      Log("SNAPSHOT:%s: Failed to get unique ID of %s: %s(%lu).\n", fn, uri.get(),
          ObjLib_Err2String(oerr), (unsigned long)oerr);
      return Err(SNAPSHOT_INVAL);
   }
   char *unique = nullptr;
   bool isDerived = false;
   if (ObjLib_GetUniqueIdByType(OBJLIB_TYPE_KOVAS, id.get(), &unique) != OBJLIB_SUCCESS &&
       unique != nullptr) {
      /* The object derives from another one: that one's id identifies it. */
      id.reset(unique);
      unique = nullptr;
      isDerived = true;
   }
   free(unique);
   if (derived != nullptr) {
      *derived = isDerived;
   }
   if (objectUri != nullptr) {
      *objectUri = uri.release();
   }
   if (objectId != nullptr) {
      *objectId = id.release();
   }
   return kOk;
}

SnapshotError SnapshotKovasCompareDisk(KeySafeUserRing *keyRing, const char *path,
                                       const char *objectId, bool *differs,
                                       char **pathObjectId, bool *enableRpPossible)
{
   static const char fn[] = "SnapshotKovasCompareDisk";
   norvane::FreePtr<char> uri;
   norvane::FreePtr<char> id;
   bool derived = false;
   if (enableRpPossible != nullptr) {
      *enableRpPossible = false;
   }
   SnapshotError e = SnapshotKovasGetDiskIDInfo(path, keyRing, norvane::Out(uri), norvane::Out(id),
                                                &derived);
   if (!SnapshotIsSuccess(e)) {
      return e;
   }
   *differs = objectId == nullptr || strcmp(id.get(), objectId) != 0;
   if (enableRpPossible != nullptr && *differs && derived) {
      bool capable = false;
      ObjLibError oerr = ObjLib_IsCapabilitySupportedByObjID(uri.get(), nullptr, "enableRpPossible",
                                                             &capable);
      if (oerr != OBJLIB_SUCCESS) {
         Log("SNAPSHOT: %s: Failed to get cap enableRpPossible for '%s': %s (%lu).\n", fn,
             uri.get(), ObjLib_Err2String(oerr), (unsigned long)oerr);
         return Err(SNAPSHOT_INVAL);
      }
      *enableRpPossible = capable;
   }
   if (pathObjectId != nullptr) {
      *pathObjectId = id.release();
   }
   return kOk;
}

bool SnapshotKovasIsInNativeChain(SnapshotConfigInfo *info, SnapshotDiskTreeNode *node)
{
   static const char fn[] = "SnapshotKovasIsInNativeChain";
   if (node == nullptr) {
      return false;
   }
   char *id = nullptr;
   bool derived = false;
   if (!SnapshotIsSuccess(
          SnapshotKovasGetDiskIDInfo(node->fileName, info->allDataKeys, nullptr, &id, &derived))) {
      return false;
   }
   if (derived) {
      free(id);
      return true;
   }
   SnapshotDiskTreeNode *other = node->parent != nullptr ? node->parent : node->firstChild;
   if (other == nullptr) {
      free(id);
      return false;
   }
   bool differs = true;
   SnapshotError e =
      SnapshotKovasCompareDisk(info->allDataKeys, other->fileName, id, &differs, nullptr, nullptr);
   free(id);
   if (!SnapshotIsSuccess(e)) {
      Log("SNAPSHOT: %s: Failed to compare the backing storage of disk %s and disk %s: %s.\n", fn,
          Str(node->fileName), Str(other->fileName), Snapshot_Err2String(e));
      return false;
   }
   return !differs;
}

bool SnapshotKovasIsSwizzleBackingAllowed(KeySafeUserRing *keyRing, DiskHandle handle,
                                          const char *path)
{
   static const char fn[] = "SnapshotKovasIsSwizzleBackingAllowed";
   DiskHandle h = handle;
   if (h == nullptr) {
      DiskLibError derr = DiskLib_Open(path, DISKLIB_OPEN_NOIO, keyRing, &h);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to open disk '%s': %s (%u)\n", fn, Str(path),
             DiskLib_Err2String(derr), derr);
         return false;
      }
   }
   char *value = nullptr;
   DiskLibError derr = DiskLib_DBGet(h, "deletable", &value);
   if (handle == nullptr) {
      DiskLib_Close(h);
   }
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to get deletable flag for disk '%s': %s (%u)\n", fn, Str(path),
          DiskLib_Err2String(derr), derr);
      return false;
   }
   bool allowed = value == nullptr || strcasecmp(value, "false") != 0;
   free(value);
   return allowed;
}

SnapshotError SnapshotKovasSetObjNativeCapability(const char *path, KeySafeUserRing *keyRing,
                                                  uint32_t capabilities, bool enable,
                                                  uint32_t *newCapabilities)
{
   static const char fn[] = "SnapshotKovasSetObjNativeCapability";
   char *uri = nullptr;
   DiskLibError derr = DiskLib_GetObjectIdByFilename(path, keyRing, &uri);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to get object id from disk '%s': %s.\n", fn, Str(path),
          DiskLib_Err2String(derr));
      return SnapshotMakeDiskLibError(derr);
   }
   Log("SNAPSHOT: %s: %s the native snapshot capability for disk %s (backing object: %s).\n",
       fn, enable ? "Activate" : "Deprive", Str(path), uri);
   uint32_t now = enable ? (capabilities | SNAPSHOT_KOVAS_CAP_NATIVE)
                         : (capabilities & ~SNAPSHOT_KOVAS_CAP_NATIVE);
   ObjLibExtParams params;
   memset(&params, 0, sizeof params);
   params.objType = OBJLIB_TYPE_KOVAS;
   params.backendKeys = DDB_Create();
   DDB_Set(params.backendKeys, "kovas.EACapabilities", "%u", now);
   DDB_Set(params.backendKeys, "kovas.objPath", "%s", Str(path));
   ObjLibError oerr = ObjLib_SetExtParams(uri, 128, &params, nullptr, nullptr, nullptr);
   DDB_Destroy(params.backendKeys);
   free(uri);
   if (oerr != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to set native capability of %s: %s\n", fn, Str(path),
          ObjLib_Err2String(oerr));
      return SnapshotMakeObjLibError(oerr);
   }
   if (newCapabilities != nullptr) {
      *newCapabilities = now;
   }
   return kOk;
}

uint32_t SnapshotKovasNativeCapOf(const DiskLibInfo *diskInfo)
{
   int32_t caps = 0;
   if (diskInfo == nullptr || diskInfo->objParams == nullptr ||
       !DDB_GetInt(diskInfo->objParams->backendKeys, "kovas.EACapabilities", &caps)) {
      return 0;
   }
   return (uint32_t)caps;
}

void SnapshotKovasRestoreNativeCap(SnapshotConfigInfo *info, const char *path,
                                   uint32_t capabilities)
{
   static const char fn[] = "SnapshotKovasRestoreNativeCap";
   if (capabilities & SNAPSHOT_KOVAS_CAP_NATIVE) {
      return;
   }
   DiskHandle h = nullptr;
   DiskLibInfo *i = nullptr;
   DiskLibError derr = DiskLib_OpenWithInfo(path, DISKLIB_OPEN_NOIO, info->allDataKeys, &h, &i);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: could not open disk '%s': %s (%u).\n", fn, Str(path),
          DiskLib_Err2String(derr), derr);
      return;
   }
   const char *first = i->numLinks > 0 && i->linkNames != nullptr ? i->linkNames[0] : path;
   std::string digest = Has(i->digestFilename) ? Absolute(i->digestFilename, first) : "";
   std::string disk = Str(first);
   DiskLib_FreeInfo(i);
   DiskLib_Close(h);
   for (const std::string &p : {disk, digest}) {
      if (p.empty()) {
         continue;
      }
      SnapshotError e =
         SnapshotKovasSetObjNativeCapability(p.c_str(), info->allDataKeys, capabilities, false,
                                             nullptr);
      if (!SnapshotIsSuccess(e)) {
         Log("SNAPSHOT: %s Failed to take away the native snapshot capability of %s : %s.\n", fn,
             p.c_str(), Snapshot_Err2String(e));
      }
   }
}

SnapshotError SnapshotKovasTryNative(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                                     DiskLibInfo *diskInfo, bool *allowNative)
{
   static const char fn[] = "SnapshotKovasTryNative";
   *allowNative = false;
   if (diskInfo == nullptr || diskInfo->objParams == nullptr) {
      return kOk;
   }
   bool capable = false;
   ObjLibError oerr = Capability(diskInfo->objParams, "nativePossible", &capable);
   if (oerr != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to obtain Kovas OBJ_CAP_NATIVE_POSSIBLE capability for '%s': "
          "%s.\n",
          fn, Str(disk->fileName), ObjLib_Err2String(oerr));
      return SnapshotMakeObjLibError(oerr);
   }
   if (capable) {
      Log("%s: Disk %s already has native snapshot cap, skip the check.\n", fn,
          Str(disk->fileName));
      *allowNative = true;
      return kOk;
   }
   oerr = Capability(diskInfo->objParams, "allowNativeChild", &capable);
   if (oerr != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to obtain OBJ_CAP_ALLOW_NATIVE_CHILD capability for '%s': %s.\n",
          fn, Str(disk->fileName), ObjLib_Err2String(oerr));
      return SnapshotMakeObjLibError(oerr);
   }
   if (!capable) {
      KOVAS_VERBOSE("SNAPSHOT: %s: Native child is not allowed on disk %s.\n", fn,
                    Str(disk->fileName));
      return kOk;
   }
   if (Has(diskInfo->digestFilename)) {
      if (OtherDigest(diskInfo)) {
         KOVAS_VERBOSE("SNAPSHOT: %s: There is already digest file '%s' instead of Kovas "
                       "object.\n",
                       fn, diskInfo->digestFilename);
         return kOk;
      }
   } else if (Has(diskInfo->parentFileNameHint)) {
      const char *first = diskInfo->numLinks > 0 && diskInfo->linkNames != nullptr
                             ? diskInfo->linkNames[0]
                             : disk->fileName;
      std::string parent = Absolute(diskInfo->parentFileNameHint, first);
      DiskHandle h = nullptr;
      DiskLibInfo *pi = nullptr;
      DiskLibError derr = DiskLib_OpenWithInfo(parent.c_str(), DISKLIB_OPEN_NOIO |
                                                                   DISKLIB_OPEN_PARENT,
                                               info->allDataKeys, &h, &pi);
      if (!Failed(derr) && pi->numLinks > 1) {
         std::string last = Str(pi->linkNames[pi->numLinks - 1]);
         DiskLib_FreeInfo(pi);
         pi = nullptr;
         DiskLib_Close(h);
         h = nullptr;
         derr = DiskLib_OpenWithInfo(last.c_str(), DISKLIB_OPEN_NOIO, info->allDataKeys, &h,
                                     &pi);
      }
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: could not open disk '%s': %s (%u).\n", fn, parent.c_str(),
             DiskLib_Err2String(derr), derr);
         return SnapshotMakeDiskLibError(derr);
      }
      bool other = OtherDigest(pi);
      if (other) {
         KOVAS_VERBOSE("SNAPSHOT: %s: There is already digest file '%s' on top disk%s.\n", fn,
                       pi->digestFilename, "");
      }
      DiskLib_FreeInfo(pi);
      DiskLib_Close(h);
      if (other) {
         return kOk;
      }
   }
   CountDevice count = {disk->node, 0};
   if (disk->node != nullptr && info->root != nullptr) {
      (void)SnapshotTreeIntIterate(info->root, CountSnapshotsWithDevice, &count);
   }
   if (count.count != 1) {
      return kOk;
   }
   SnapshotError e = ActivateNativeCap(disk, diskInfo, info->allDataKeys);
   if (!SnapshotIsSuccess(e)) {
      return e;
   }
   *allowNative = true;
   return kOk;
}

SnapshotError SnapshotKovasNativeRevert(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                                        SnapshotConfigInfo *destination, DiskHandle handle,
                                        SnapshotBranchProgress *progress, bool *handled)
{
   static const char fn[] = "SnapshotKovasNativeRevert";
   *handled = false;
   char *diskId = nullptr;
   DiskLibError derr = DiskLib_GetUniqueID(disk->fileName, &diskId);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to get disk unique ID for '%s': %s (%u).\n", fn,
          Str(disk->fileName), DiskLib_Err2String(derr), derr);
      return kOk;
   }
   SnapshotDiskInfo *running = CurrentDiskOfDevice(destination, disk->node);
   if (running == nullptr) {
      free(diskId);
      std::string file = Str(disk->fileName);
      SnapshotError e = SnapshotKovasRecoverRunningPoint(info, disk, file.c_str(), handle);
      if (!SnapshotIsSuccess(e)) {
         Log("SNAPSHOT: %s: Failed to recover rp for disk '%s'.\n", fn, file.c_str());
         return e;
      }
      *handled = true;
      return kOk;
   }
   KOVAS_VERBOSE("SNAPSHOT: %s: Reverting '%s' to '%s'.\n", fn, Str(running->fileName),
                 Str(disk->fileName));
   char *runningId = nullptr;
   derr = DiskLib_GetUniqueID(running->fileName, &runningId);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to get disk unique ID for '%s': %s (%u)\n", fn,
          Str(running->fileName), DiskLib_Err2String(derr), derr);
      free(diskId);
      return kOk;
   }
   bool sameObject = strlen(diskId) >= 36 && strlen(runningId) >= 36 &&
                     strncasecmp(diskId, runningId, 36) == 0;
   free(diskId);
   free(runningId);
   DiskHandle rh = nullptr;
   DiskLibInfo *ri = nullptr;
   derr = DiskLib_OpenWithInfo(running->fileName, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_LOCK,
                               info->allDataKeys, &rh, &ri);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to open the current running point disk '%s': %s (%u)\n", fn,
          Str(running->fileName), DiskLib_Err2String(derr), derr);
      return kOk;
   }
   SnapshotError result = kOk;
   bool capable = false;
   ObjLibError oerr = ri->objParams != nullptr
                         ? Capability(ri->objParams, "nativePossible", &capable)
                         : OBJLIB_SUCCESS;
   if (oerr != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Disk '%s' (%s) failed to get native capability.\n", fn,
          Str(running->fileName), Str(running->node));
      result = Err(SNAPSHOT_INVAL);
   } else if (!capable) {
      Log("SNAPSHOT: %s: It is not supported to revert to a non-native snapshot. Node is %s.\n",
          fn, Str(running->node));
      result = Err(SNAPSHOT_NOTSUPPORTED);
   } else {
      running->nativeKind = SNAPSHOT_NATIVE_KOVAS;
      running->nativeEnableDigest = false;
      Set(&running->pendingDigestFile, nullptr);
      if (!sameObject) {
         static const char cross[] = "SnapshotKovasRevertCrossObject";
         running->nativeSameObject = false;
         disk->nativeSameObject = false;
         disk->nativeCrossObject = true;
         std::string target = Str(running->fileName);
         result = SnapshotKovasRecoverRunningPoint(info, disk, target.c_str(), handle);
         if (SnapshotIsSuccess(result)) {
            Set(&disk->nativeBasePath, target.c_str());
         } else {
            Log("SNAPSHOT: %s: Failed to recover rp for disk '%s'.\n", cross, target.c_str());
         }
      } else {
         running->nativeSameObject = true;
         result =
            SnapshotKovasNativeRevertDirect(info, destination, rh, handle, running, disk, progress);
      }
      *handled = SnapshotIsSuccess(result);
   }
   DiskLib_FreeInfo(ri);
   DiskLib_Close(rh);
   return result;
}

SnapshotError SnapshotKovasNativeRevertDirect(SnapshotConfigInfo *info,
                                              SnapshotConfigInfo *destination,
                                              DiskHandle runningHandle, DiskHandle handle,
                                              SnapshotDiskInfo *running, SnapshotDiskInfo *disk,
                                              SnapshotBranchProgress *progress)
{
   static const char fn[] = "SnapshotKovasNativeRevertDirect";
   (void)destination;
   KeySafeUserRing *ring = info->allDataKeys;
   disk->nativeSameObject = true;
   DiskLibError derr = DiskLib_NotifySnapshotPrepare(
      runningHandle, nullptr, nullptr, progress != nullptr ? progress->fn : nullptr,
      progress != nullptr ? progress->data : nullptr);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to prepare snapshot for %s: %s.\n", fn, Str(running->fileName),
          DiskLib_Err2String(derr));
      (void)SnapshotKovasBranchDigestPostWork(disk, ring, false);
      return SnapshotMakeDiskLibError(derr);
   }
   char *temp = ChildName(info, running->fileName, 0);
   if (temp == nullptr) {
      Log("SNAPSHOT: %s: Failed to generate temporary snapshot file name for %s.\n", fn,
          Str(running->fileName));
      (void)DiskLib_NotifySnapshotFailure(runningHandle);
      (void)SnapshotKovasBranchDigestPostWork(disk, ring, false);
      return Err(SNAPSHOT_FILEIO);
   }
   Set(&disk->nativeBasePath, temp);
   free(temp);
   DiskLibCreateParam param;
   memset(&param, 0, sizeof param);
   derr = DiskLib_CreateCreateParam(runningHandle, disk->nativeBasePath, &param);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to create createParam for %s: %s.\n", fn, disk->nativeBasePath,
          DiskLib_Err2String(derr));
      (void)DiskLib_NotifySnapshotFailure(runningHandle);
      Set(&disk->nativeBasePath, nullptr);
      (void)SnapshotKovasBranchDigestPostWork(disk, ring, false);
      return SnapshotMakeDiskLibError(derr);
   }
   free(param.permHintFile);
   param.permHintFile = info->cfgPath != nullptr ? strdup(info->cfgPath) : nullptr;
   param.createFlags = 0x42u;
   derr = DiskLib_CreateChild(runningHandle, &param, nullptr, nullptr);
   DiskLib_FreeCreateParam(&param);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to create a temp snapshot of the current running point %s.\n",
          fn, Str(running->fileName));
      (void)DiskLib_NotifySnapshotFailure(runningHandle);
      /* Nothing was made: there is no temporary snapshot to delete. */
      Set(&disk->nativeBasePath, nullptr);
      (void)SnapshotKovasBranchDigestPostWork(disk, ring, true);
      return SnapshotMakeDiskLibError(derr);
   }
   SnapshotError result = kOk;
   /* Until a revert fails and cannot be undone, the temporary snapshot is
    * the running point's spare and goes once the outcome is known. */
   bool recovered = true;
   DiskHandle rd = DiskLib_GetDigestHandle(runningHandle);
   DiskHandle sd = DiskLib_GetDigestHandle(handle);
   if (rd != nullptr && sd != nullptr) {
      char *hint = nullptr;
      (void)DiskLib_DBGet(rd, "nativeParentHint", &hint);
      Set(&disk->nativeDigestParentHint, hint);
      free(hint);
      result = DirectWork(runningHandle, handle, disk, progress, true, ring, &recovered);
      if (!SnapshotIsSuccess(result)) {
         Log("SNAPSHOT: %s: Failed to revert to snapshot %s: %s.\n", fn, Str(disk->fileName),
             Snapshot_Err2String(result));
      }
   } else if (sd != nullptr) {
      disk->nativeEnableDigest = true;
   } else if (rd != nullptr) {
      KOVAS_VERBOSE("SNAPSHOT: %s: Unassociate digest from file '%s'\n", fn,
                    Str(running->fileName));
      derr = DiskLib_DBRemove(runningHandle, "digestFilename");
      if (Failed(derr)) {
         Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 3),
                   "SNAPSHOT: %s: Failed to remove DDB digest entry: %s\n", fn,
                   DiskLib_Err2String(derr));
      } else {
         derr = DiskLib_DBRemove(runningHandle, "digestType");
         if (Failed(derr)) {
            Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 3),
                      "SNAPSHOT: %s: Failed to remove DDB digest type: %s\n", fn,
                      DiskLib_Err2String(derr));
         }
      }
      if (!Failed(derr)) {
         Set(&disk->pendingDigestFile, DigestNameOf(running->fileName).c_str());
         /* The revert must not carry the digest of the state it leaves
          * into the snapshot's: the running point lets go of it now. */
         derr = DiskLib_ClearDigestDiskHandle(runningHandle);
         if (Failed(derr)) {
            Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 3),
                      "SNAPSHOT: %s: Failed to clear digest disk handle: %s\n", fn,
                      DiskLib_Err2String(derr));
         }
      }
      if (Failed(derr)) {
         result = SnapshotMakeDiskLibError(derr);
      }
   }
   if (SnapshotIsSuccess(result)) {
      char *hint = nullptr;
      derr = DiskLib_DBGet(runningHandle, "nativeParentHint", &hint);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s:Failed to query ddb native parentHint for %s: %s.\n", fn,
             Str(running->fileName), DiskLib_Err2String(derr));
         result = SnapshotMakeDiskLibError(derr);
      } else {
         Set(&disk->nativeSavedPath, hint);
         result = DirectWork(runningHandle, handle, disk, progress, false, ring, &recovered);
         if (!SnapshotIsSuccess(result)) {
            Log("SNAPSHOT: %s: Failed to revert to snapshot %s: %s.\n", fn, Str(disk->fileName),
                Snapshot_Err2String(result));
         }
      }
      free(hint);
   }
   if (!SnapshotIsSuccess(result)) {
      if (!recovered) {
         /* The running point could not be put back: its state lives on in
          * the temporary snapshot, which stays. */
         Log("SNAPSHOT: %s: Keeping temporary snapshot '%s' of %s.\n", fn,
             Str(disk->nativeBasePath), Str(running->fileName));
         Set(&disk->nativeBasePath, nullptr);
      }
      (void)SnapshotKovasBranchDigestPostWork(disk, ring, true);
      return result;
   }
   Set(&disk->fileName, running->fileName);
   return kOk;
}

SnapshotError SnapshotKovasRecoverRunningPoint(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                                               const char *nameSource, DiskHandle handle)
{
   static const char fn[] = "SnapshotKovasRecoverRunningPoint";
   static const char check[] = "SnapshotKovasIsRPRecoveryAllowed";
   DiskLibInfo *hi = nullptr;
   DiskLibError derr = DiskLib_GetInfo(handle, &hi);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to get info for parent disk %s: '%s'\n", fn, Str(disk->fileName),
          DiskLib_Err2String(derr));
      return SnapshotMakeDiskLibError(derr);
   }
   char *objPathValue =
      hi->objParams != nullptr ? DDB_Get(hi->objParams->backendKeys, "kovas.objPath") : nullptr;
   DiskLib_FreeInfo(hi);
   std::string objPath = Str(objPathValue);
   free(objPathValue);
   bool allowDelete = false;
   bool fromElsewhere = true;
   SnapshotError result = kOk;
   if (!objPath.empty()) {
      DiskHandle checkHandle = nullptr;
      if (!File_Exists(objPath.c_str())) {
         Log("%s: Descriptor file %s does not exist\n", fn, objPath.c_str());
         return Err(SNAPSHOT_INVAL);
      }
      if (disk->fileName != nullptr && objPath == disk->fileName) {
         Log("SNAPSHOT: %s: The running point of target object is now on theparent disk %s "
             "itself.\n",
             fn, objPath.c_str());
         fromElsewhere = false;
         checkHandle = handle;
      } else {
         SnapshotDiskTreeNode *tree = nullptr;
         SnapshotError te = SnapshotDiskTreeGet(info, &tree);
         if (!SnapshotIsSuccess(te)) {
            Log("SNAPSHOT: %s: Failed to get snapshot disk tree: %s (%u).\n", check,
                Snapshot_Err2String(te), te.code);
            result = Err(SNAPSHOT_NOTSUPPORTED);
         } else {
            SnapshotDiskTreeNode *n = SnapshotDiskTreeFind(tree, objPath.c_str(), nullptr);
            if (n != nullptr) {
               if (n->deviceName != nullptr && disk->node != nullptr &&
                   strcasecmp(n->deviceName, disk->node) != 0) {
                  Log("SNAPSHOT: %s: The running point of vdisk %s has been configured on "
                      "another node %s (old: %s).\n",
                      check, Str(disk->node), n->deviceName, Str(disk->node));
                  result = Err(SNAPSHOT_NOTSUPPORTED);
               } else if (n->owner != nullptr && n->owner != info->currentState) {
                  Log("SNAPSHOT: %s: The running point of target object is now on snapshot tqdk "
                      "%s (%s) in the snapshot (id: %d).\n",
                      check, objPath.c_str(), Str(n->deviceName), n->owner->uid);
               } else {
                  Log("SNAPSHOT: %s: The running point of target object is now on a "
                      "non-snapshot tqdk %s (%s).\n",
                      check, objPath.c_str(), Str(n->deviceName));
               }
            } else {
               char *dir = nullptr;
               char *base = nullptr;
               File_GetPathName(objPath.c_str(), &dir, &base);
               std::string vm = Str(info->vmPath);
               std::string d = Str(dir);
               free(dir);
               free(base);
               if (!vm.empty() && (d == vm || (d.size() > vm.size() &&
                                               d.compare(0, vm.size(), vm) == 0 &&
                                               d[vm.size()] == '/'))) {
                  Warning("SNAPSHOT: %s: The running point of target object is placed on  an "
                          "unused tqdk %s.\n",
                          check, objPath.c_str());
               } else {
                  Warning("SNAPSHOT: %s: The object running point of vdisk %s was swizzled "
                          "somewhere else, path: %s.\n",
                          check, Str(disk->node), objPath.c_str());
               }
            }
            SnapshotDiskTreeFree(tree, false);
         }
      }
      if (SnapshotIsSuccess(result)) {
         if (SnapshotKovasIsSwizzleBackingAllowed(info->allDataKeys, checkHandle,
                                                  objPath.c_str())) {
            allowDelete = true;
         } else {
            result = Err(SNAPSHOT_NOTSUPPORTED);
         }
      }
      if (result.code == SNAPSHOT_NOTSUPPORTED) {
         Log("SNAPSHOT: %s: Cannot support the running point disk recovery of %s.\n", fn,
             Str(disk->fileName));
         return result;
      }
   }
   char *created = nullptr;
   result = SnapshotKovasRecoverRunningPointWork(info, handle, nameSource, disk->fileName,
                                                 allowDelete, fromElsewhere, nullptr, &created);
   if (SnapshotIsSuccess(result)) {
      Set(&disk->nativeSavedPath, disk->fileName);
      free(disk->fileName);
      disk->fileName = created;
   }
   return result;
}

SnapshotError SnapshotKovasRecoverRunningPointWork(SnapshotConfigInfo *info, DiskHandle handle,
                                                   const char *nameSource,
                                                   const char *snapshotDisk, bool allowDelete,
                                                   bool fromElsewhere, const char *suffix,
                                                   char **created)
{
   static const char fn[] = "SnapshotKovasRecoverRunningPointWork";
   *created = nullptr;
   std::string name;
   if (suffix != nullptr) {
      name = std::string(Str(snapshotDisk)) + suffix;
      if (File_Exists(name.c_str())) {
         Log("SNAPSHOT: %s: Abandoned disk %s already exists in the vm directory.\n", fn,
             name.c_str());
         return Err(SNAPSHOT_FILEIO);
      }
   } else {
      char *n = ChildName(info, nameSource, 0);
      if (n == nullptr) {
         Log("SNAPSHOT: %s: Failed to generate new running point disk name from disk %s.\n", fn,
             Str(nameSource));
         return Err(SNAPSHOT_FILEIO);
      }
      name = n;
      free(n);
   }
   DiskLibCreateParam param;
   memset(&param, 0, sizeof param);
   DiskLibError derr = DiskLib_CreateCreateParam(handle, name.c_str(), &param);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to create child params from '%s' : %s\n", fn, Str(snapshotDisk),
          DiskLib_Err2String(derr));
      return SnapshotMakeDiskLibError(derr);
   }
   param.createFlags |= 0x2u;
   if (allowDelete) {
      param.createFlags |= 0x40u;
   }
   param.createFlags |= fromElsewhere ? 0x800u : 0x10000u;
   Log("SNAPSHOT: %s: Recovering running point tqdk '%s' from snapshot tqdk '%s' with flag "
       "%u.\n",
       fn, name.c_str(), Str(snapshotDisk), param.createFlags);
   derr = DiskLib_CreateChild(handle, &param, nullptr, nullptr);
   DiskLib_FreeCreateParam(&param);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to create child tqdk (new rp) from snapshot disk %s.\n", fn,
          Str(snapshotDisk));
      return SnapshotMakeDiskLibError(derr);
   }
   *created = strdup(name.c_str());
   return kOk;
}

SnapshotError SnapshotKovasBranchDigestPostWork(SnapshotDiskInfo *disk,
                                                KeySafeUserRing *keyRing,
                                                bool cleanupTemporary)
{
   static const char fn[] = "SnapshotKovasBranchDigestPostWork";
   static const char cleanup[] = "SnapshotKovasBranchCleanupWork";
   if (Has(disk->pendingDigestFile)) {
      KOVAS_VERBOSE("SNAPSHOT: %s: Cleaning up digest file '%s'\n", fn, disk->pendingDigestFile);
      DiskLibError derr = DiskLib_Unlink(disk->pendingDigestFile, keyRing);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to unlink digest file '%s': %s\n", fn,
             disk->pendingDigestFile, DiskLib_Err2String(derr));
      }
   }
   if (disk->nativeEnableDigest) {
      KOVAS_VERBOSE("SNAPSHOT: %s: Enabling digest on file '%s'\n", fn, Str(disk->fileName));
      /* The running point now holds the snapshot's state, whose digest
       * stays with the snapshot: the running point gets its own. */
      DiskLibError derr =
         DiskLibDigestDiskCreateAndProcess(disk->fileName, keyRing, nullptr, nullptr);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to enable digest on file '%s': %s.\n", fn,
             Str(disk->fileName), DiskLib_Err2String(derr));
      } else {
         disk->digest = true;
      }
   }
   Set(&disk->pendingDigestFile, nullptr);
   disk->nativeEnableDigest = false;
   SnapshotError result = kOk;
   if (Has(disk->nativeBasePath) && !disk->nativeCrossObject && cleanupTemporary) {
      KOVAS_VERBOSE("SNAPSHOT: %s: Cleaning up temporary snapshot file '%s'.\n", cleanup,
                    disk->nativeBasePath);
      DiskLibError derr = DiskLib_Unlink(disk->nativeBasePath, keyRing);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to unlink the temporary snapshot '%s' for disk %s.\n", cleanup,
             disk->nativeBasePath, Str(disk->fileName));
         result = SnapshotMakeDiskLibError(derr);
      }
   }
   ClearNativePaths(disk);
   return result;
}

SnapshotError SnapshotKovasNativeRevertRecover(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                                               bool undo)
{
   static const char fn[] = "SnapshotKovasNativeRevertRecover";
   KeySafeUserRing *ring = info->allDataKeys;
   if (!undo) {
      return SnapshotKovasBranchDigestPostWork(disk, ring, disk->nativeSameObject);
   }
   SnapshotError result = kOk;
   if (disk->nativeSameObject || disk->nativeCrossObject) {
      if (!Has(disk->nativeBasePath) || disk->nativeCrossObject) {
         DiskLibError derr = DiskLib_Unlink(disk->fileName, ring);
         if (Failed(derr)) {
            Log("SNAPSHOT: %s: Could not unlink the restored tqdk %s: %s.\n", fn,
                Str(disk->fileName), DiskLib_Err2String(derr));
            result = SnapshotMakeDiskLibError(derr);
         } else {
            Set(&disk->fileName, nullptr);
         }
      } else {
         DiskHandle h = nullptr;
         DiskLibError derr =
            DiskLib_Open(disk->fileName, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_LOCK, ring, &h);
         if (Failed(derr)) {
            Log("SNAPSHOT: %s: Failed to open base disk %s: %s.\n", fn, Str(disk->fileName),
                DiskLib_Err2String(derr));
            result = SnapshotMakeDiskLibError(derr);
         } else {
            result = RecoverHandle(h, disk, ring);
            DiskLib_Close(h);
            if (SnapshotIsSuccess(result)) {
               derr = DiskLib_Unlink(disk->nativeBasePath, ring);
               if (Failed(derr)) {
                  Log("SNAPSHOT: %s: Failed to unlink tmp snapshot tqdk %s: %s.\n", fn,
                      disk->nativeBasePath, DiskLib_Err2String(derr));
                  result = SnapshotMakeDiskLibError(derr);
               }
            }
         }
      }
      ClearNativePaths(disk);
      return result;
   }
   /* A native snapshot the branch took: the running point goes back to the
    * snapshot's name and parent. */
   static const char undoFn[] = "SnapshotKovasUndoSnapshot";
   std::string p = Str(disk->nativeBasePath);
   if (p.empty()) {
      return SnapshotKovasBranchDigestPostWork(disk, ring, false);
   }
   DiskHandle h = nullptr;
   DiskLibInfo *pi = nullptr;
   DiskLibError derr = DiskLib_OpenWithInfo(p.c_str(), DISKLIB_OPEN_NOIO, ring, &h, &pi);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to open snapshot tqdk '%s': %s.\n", undoFn, p.c_str(),
          DiskLib_Err2String(derr));
      (void)SnapshotKovasBranchDigestPostWork(disk, ring, false);
      return SnapshotMakeDiskLibError(derr);
   }
   std::string hint = Str(pi->nativeParentHint);
   DiskLib_FreeInfo(pi);
   DiskLib_Close(h);
   std::string aside = p + ".tmp";
   derr = DiskLib_Rename(p.c_str(), aside.c_str(), ring);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to rename snapshot tqdk '%s': %s.\n", undoFn, p.c_str(),
          DiskLib_Err2String(derr));
      (void)SnapshotKovasBranchDigestPostWork(disk, ring, false);
      return SnapshotMakeDiskLibError(derr);
   }
   if (!hint.empty()) {
      char *full = nullptr;
      derr = DiskLib_GetParentFullPath(aside.c_str(), hint.c_str(), &full);
      if (!Failed(derr)) {
         derr = DiskLib_ReparentChild(disk->fileName, full, ring, false);
      }
      free(full);
   } else {
      derr = DiskLib_RemoveNativeParent(disk->fileName, ring, false);
   }
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to %s for '%s': %s.\n", undoFn,
          hint.empty() ? "remove parent" : "reparent", Str(disk->fileName),
          DiskLib_Err2String(derr));
      (void)DiskLib_Rename(aside.c_str(), p.c_str(), ring);
      (void)SnapshotKovasBranchDigestPostWork(disk, ring, false);
      return SnapshotMakeDiskLibError(derr);
   }
   derr = DiskLib_Rename(disk->fileName, p.c_str(), ring);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s Failed to rename %s to %s.\n", undoFn, Str(disk->fileName), p.c_str());
      (void)DiskLib_Rename(aside.c_str(), p.c_str(), ring);
      (void)SnapshotKovasBranchDigestPostWork(disk, ring, false);
      return SnapshotMakeDiskLibError(derr);
   }
   Set(&disk->fileName, p.c_str());
   derr = DiskLib_Unlink(aside.c_str(), ring);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s Failed to unlink %s.\n", undoFn, aside.c_str());
   }
   return SnapshotKovasBranchDigestPostWork(disk, ring, false);
}

SnapshotError SnapshotKovasFixConsolidatedDisk(KeySafeUserRing *keyRing, DiskHandle handle,
                                               const char *path)
{
   static const char fn[] = "SnapshotKovasFixConsolidatedDisk";
   DiskHandle h = handle;
   if (h == nullptr) {
      DiskLibOpenParams p = {};
      p.path = path;
      p.openFlags = 0x401u;
      p.keyRing = keyRing;
      DiskLibError derr = DiskLib_OpenWithParams(&p, &h, nullptr);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to open disk '%s': %s.\n", fn, Str(path),
             DiskLib_Err2String(derr));
         return SnapshotMakeDiskLibError(derr);
      }
   }
   SnapshotError result = kOk;
   char *abandoned = nullptr;
   DiskLibError derr = DiskLib_DBGet(h, "consolidateAbandonedFile", &abandoned);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s : Failed to read disk abandoned file from handle: %s.\n", fn,
          DiskLib_Err2String(derr));
      result = SnapshotMakeDiskLibError(derr);
   } else if (Has(abandoned)) {
      std::string file = Absolute(abandoned, path);
      bool ok = true;
      if (File_Exists(file.c_str())) {
         derr = DiskLib_Unlink(file.c_str(), keyRing);
         if (Failed(derr)) {
            Log("SNAPSHOT: %s: Failed to unlink abandoned disk %s of disk %s : %s.\n", fn,
                file.c_str(), Str(path), DiskLib_Err2String(derr));
            result = SnapshotMakeDiskLibError(derr);
            ok = false;
         }
      } else {
         Warning("SNAPSHOT: %s: File %s does not exist.\n", fn, file.c_str());
      }
      if (ok) {
         Log("SNAPSHOT: %s: Remove abandonded file '%s' from disk '%s'.\n", fn, file.c_str(),
             Str(path));
         derr = DiskLib_DBRemove(h, "consolidateAbandonedFile");
         if (Failed(derr)) {
            Warning("SNAPSHOT: %s: Failed to remove ddb abandoned file %s: %s.\n", fn,
                    file.c_str(), DiskLib_Err2String(derr));
         }
      }
   }
   free(abandoned);
   if (handle == nullptr) {
      derr = DiskLib_Close(h);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to close disk %s: %s.\n", fn, Str(path),
             DiskLib_Err2String(derr));
         if (SnapshotIsSuccess(result)) {
            result = SnapshotMakeDiskLibError(derr);
         }
      }
   }
   return result;
}

}  // extern "C"

namespace {

SnapshotError DirectWork(DiskHandle runningHandle, DiskHandle handle, SnapshotDiskInfo *disk,
                         SnapshotBranchProgress *progress, bool digest, KeySafeUserRing *ring,
                         bool *recovered)
{
   static const char fn[] = "SnapshotKovasNativeRevertDirectWork";
   DiskHandle child = digest ? DiskLib_GetDigestHandle(runningHandle) : runningHandle;
   DiskHandle parent = digest ? DiskLib_GetDigestHandle(handle) : handle;
   DiskLibError derr = DiskLib_RevertChild(child, parent, progress != nullptr ? RevertProgress
                                                                            : nullptr,
                                           progress, 0);
   if (!Failed(derr)) {
      return kOk;
   }
   Log("SNAPSHOT: %s: Failed to revert a %s to %s.\n", fn, digest ? "digest snapshot" : "snapshot",
       Str(disk->fileName));
   *recovered = SnapshotIsSuccess(RecoverHandle(runningHandle, disk, ring));
   return SnapshotMakeDiskLibError(derr);
}

SnapshotError RecoverHandleWork(DiskHandle h, DiskHandle temp, const char *hint)
{
   static const char fn[] = "SnapshotKovasNativeRevertRecoverHandleWork";
   DiskLibError derr = DiskLib_RevertChild(h, temp, nullptr, nullptr, DISKLIB_REVERT_KEEP_IDS);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Could not revert from temporary snapshot %s: %s.\n", fn, "",
          DiskLib_Err2String(derr));
      return SnapshotMakeDiskLibError(derr);
   }
   if (Has(hint)) {
      derr = DiskLib_DBSet(h, "nativeParentHint", hint);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Could not set the native parent hint to %s: %s.\n", fn, hint,
             DiskLib_Err2String(derr));
      }
   }
   return kOk;
}

SnapshotError RecoverHandle(DiskHandle runningHandle, SnapshotDiskInfo *disk,
                            KeySafeUserRing *ring)
{
   static const char fn[] = "SnapshotKovasNativeRevertRecoverHandle";
   if (!Has(disk->nativeBasePath)) {
      return Err(SNAPSHOT_INVAL);
   }
   DiskHandle temp = nullptr;
   DiskLibError derr =
      DiskLib_Open(disk->nativeBasePath, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_LOCK, ring, &temp);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Could not open temporary snapshot %s: %s.\n", fn, disk->nativeBasePath,
          DiskLib_Err2String(derr));
      return SnapshotMakeDiskLibError(derr);
   }
   SnapshotError result = kOk;
   if (Has(disk->nativeDigestParentHint)) {
      result = RecoverHandleWork(DiskLib_GetDigestHandle(runningHandle),
                                 DiskLib_GetDigestHandle(temp), disk->nativeDigestParentHint);
      if (!SnapshotIsSuccess(result)) {
         Log("SNAPSHOT: %s: Failed to revert digest disk to temporary snapshot %s: %s.\n", fn,
             disk->nativeBasePath, Snapshot_Err2String(result));
      }
   }
   if (SnapshotIsSuccess(result)) {
      result = RecoverHandleWork(runningHandle, temp, disk->nativeSavedPath);
      if (!SnapshotIsSuccess(result)) {
         Log("SNAPSHOT: %s: Failed to revert disk to temporary snapshot %s: %s.\n", fn,
             disk->nativeBasePath, Snapshot_Err2String(result));
      }
   }
   if (SnapshotIsSuccess(result) && Has(disk->pendingDigestFile)) {
      char *dir = nullptr;
      char *base = nullptr;
      File_GetPathName(disk->pendingDigestFile, &dir, &base);
      derr = DiskLib_DBSet(runningHandle, "digestFilename", Str(base));
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Could not set DDB_DIGEST back to %s: %s\n", fn, Str(base),
             DiskLib_Err2String(derr));
      } else {
         derr = DiskLib_DBSet(runningHandle, "digestType", "kovas");
         if (Failed(derr)) {
            Log("SNAPSHOT: %s: Could not set DDB_DIGEST_TYPE back %s: %s\n", fn, Str(base),
                DiskLib_Err2String(derr));
         }
      }
      free(dir);
      free(base);
      Set(&disk->pendingDigestFile, nullptr);
   }
   DiskLib_Close(temp);
   return result;
}

}  // namespace

namespace {

const char *NodePath(const SnapshotDiskTreeNode *n)
{
   return n != nullptr && n->fileName != nullptr ? n->fileName : "null";
}

/* A link of another object turned from a snapshot into a running point of
 * its own: its old state is kept aside as an abandoned file that the
 * combine's fix-up deletes. */
SnapshotError ConvertDisk(SnapshotConfigInfo *info, SnapshotDiskTreeNode *p)
{
   static const char fn[] = "SnapshotKovasDiskConvert";
   KeySafeUserRing *ring = info->allDataKeys;
   DiskHandle h = nullptr;
   DiskLibError derr = DiskLib_Open(p->fileName, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_LOCK, ring, &h);
   SnapshotError e = kOk;
   if (Failed(derr)) {
      e = SnapshotMakeDiskLibError(derr);
   } else {
      char *abandoned = nullptr;
      e = SnapshotKovasRecoverRunningPointWork(info, h, p->fileName, p->fileName, false, false,
                                               ".abandoned", &abandoned);
      if (!SnapshotIsSuccess(e)) {
         Log("SNAPSHOT: %s: Failed to recover running point on disk %s: %s.\n", fn, p->fileName,
             Snapshot_Err2String(e));
      } else {
         derr = DiskLib_DBRemove(h, "objectParentUri");
         if (Failed(derr)) {
            Log("SNAPSHOT: %s: Failed to remove DDB objectParentUri: %s\n", fn,
                DiskLib_Err2String(derr));
         } else {
            char *dir = nullptr;
            char *base = nullptr;
            File_GetPathName(abandoned, &dir, &base);
            derr = DiskLib_DBSet(h, "consolidateAbandonedFile", Str(base));
            if (Failed(derr)) {
               Log("SNAPSHOT: %s: Failed to set abandoned file %s for disk '%s': %s.\n", fn,
                   abandoned, p->fileName, DiskLib_Err2String(derr));
            }
            free(dir);
            free(base);
         }
         if (Failed(derr)) {
            e = SnapshotMakeDiskLibError(derr);
         } else {
            p->isNative = false;
         }
      }
      free(abandoned);
      DiskLibError cerr = DiskLib_Close(h);
      if (Failed(cerr)) {
         Log("SNAPSHOT: %s: Failed to close disk %s: %s (0x%x).\n", fn, p->fileName,
             DiskLib_Err2String(cerr), cerr);
         if (SnapshotIsSuccess(e)) {
            e = SnapshotMakeDiskLibError(cerr);
         }
      }
   }
   if (!SnapshotIsSuccess(e)) {
      Log("SNAPSHOT: %s: Failed to convert disk %s from snapshot to running point: %s.\n", fn,
          p->fileName, Snapshot_Err2String(e));
   }
   return e;
}

/* A native work item made only of links derived from other objects holds
 * nothing to consolidate: its bottom moves up past them. */
SnapshotError ShrinkChain(SnapshotConfigInfo *info, SnapshotConsolidateChain *c)
{
   static const char fn[] = "SnapshotKovasShrinkConsolidateChain";
   SnapshotDiskTreeNode *start = c->bottom;
   SnapshotDiskTreeNode *b = c->bottom;
   while (b != nullptr && b != c->top) {
      bool derived = false;
      SnapshotError e =
         SnapshotKovasGetDiskIDInfo(b->fileName, info->allDataKeys, nullptr, nullptr, &derived);
      if (!SnapshotIsSuccess(e)) {
         Log("SNAPSHOT: %s: failed to get disk info of '%s': %s (%u)\n", fn, NodePath(b),
             Snapshot_Err2String(e), e.code);
         return e;
      }
      if (!derived) {
         break;
      }
      b = b->parent;
   }
   if (b == c->top) {
      Log("SNAPSHOT: %s: The remaining chain ('%s' -> '%s') cannot be used as a consolidate work "
          "item.\n",
          fn, NodePath(start), NodePath(c->top));
      c->bottom = c->top;
   } else if (b != start) {
      Log("SNAPSHOT: %s: Adjust the bottom disk of the consolidate work item from '%s' to "
          "'%s'.\n",
          fn, NodePath(start), NodePath(b));
      c->bottom = b;
   }
   return kOk;
}

}  // namespace

extern "C" {

SnapshotError SnapshotKovasSplitDiskChain(SnapshotConfigInfo *info,
                                          const SnapshotConsolidateChain *chain, bool shrink,
                                          SnapshotConsolidateChain *preferred,
                                          SnapshotConsolidateChain *remaining)
{
   static const char fn[] = "SnapshotKovasSplitDiskChain";
   *preferred = SnapshotConsolidateChain{nullptr, nullptr, 0};
   *remaining = SnapshotConsolidateChain{nullptr, nullptr, 0};
   SnapshotDiskTreeNode *b = chain->bottom;
   SnapshotDiskTreeNode *t = chain->top;
   auto finish = [&](SnapshotConsolidateChain *c) -> SnapshotError {
      return shrink && c->native ? ShrinkChain(info, c) : kOk;
   };
   if (chain->native) {
      *preferred = *chain;
      return finish(preferred);
   }
   norvane::FreePtr<char> uri;
   norvane::FreePtr<char> id;
   SnapshotError e = SnapshotKovasGetDiskIDInfo(b->fileName, info->allDataKeys,
                                                norvane::Out(uri), norvane::Out(id), nullptr);
   if (!SnapshotIsSuccess(e)) {
      return e;
   }
   bool constUri = false;
   ObjLibError oerr = ObjLib_IsCapabilitySupportedByObjID(uri.get(), nullptr, "nativeRpUriConst",
                                                          &constUri);
   if (oerr != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to get constant URI capability: for '%s': %s (%lu).\n", fn,
          uri.get(), ObjLib_Err2String(oerr), (unsigned long)oerr);
      return Err(SNAPSHOT_INVAL);
   }
   uri.reset();
   SnapshotDiskTreeNode *m = t;
   bool seenSame = false;
   if (!constUri) {
      Log("SNAPSHOT: %s: Disk %s does not have capability OBJ_CAP_NATIVE_RP_URI_CONST.\n", fn,
          NodePath(b));
   } else {
      std::string current = Str(id.get());
      SnapshotDiskTreeNode *l = b;
      bool fixed = false;
      for (SnapshotDiskTreeNode *p = b->parent; p != nullptr; p = p->parent) {
         bool differs = false;
         bool enableRp = false;
         norvane::FreePtr<char> pid;
         e = SnapshotKovasCompareDisk(info->allDataKeys, p->fileName, current.c_str(), &differs,
                                      norvane::Out(pid), &enableRp);
         if (!SnapshotIsSuccess(e)) {
            return e;
         }
         if (!differs) {
            seenSame = true;
         } else {
            l->isNative = false;
            KOVAS_VERBOSE("SNAPSHOT: %s: disk %s and disk %s are not backed by the same Kovas "
                          "object.\n",
                          fn, NodePath(p), NodePath(l));
            if (enableRp) {
               e = ConvertDisk(info, p);
               if (!SnapshotIsSuccess(e)) {
                  return e;
               }
            }
            if (seenSame && !fixed) {
               m = l;
               fixed = true;
            }
            current = Str(pid.get());
         }
         l = p;
         if (p == t) {
            break;
         }
      }
      if (!fixed) {
         m = l;
      }
   }
   id.reset();
   const char *kind = seenSame ? "native" : "redo";
   if (m == t) {
      Log("SNAPSHOT: %s: Obtain a full %s diskChain from %s to %s.\n", fn, kind, NodePath(b),
          NodePath(t));
   } else {
      Log("SNAPSHOT: %s: Obtain the preferred sub %s diskChain (%s -> %s) from (%s -> %s).\n", fn,
          kind, NodePath(b), NodePath(m), NodePath(b), NodePath(t));
   }
   bool childNative = b->firstChild != nullptr && b->firstChild->isNative;
   if (m == t) {
      if (m == b) {
         return kOk;
      }
      *preferred = SnapshotConsolidateChain{b, t, (uint8_t)(!b->isNative && childNative)};
      if (preferred->native) {
         KOVAS_DEBUG("SNAPSHOT: %s: Get a mixed diskChain '%s' -> '%s' for consolidated.\n", fn,
                     NodePath(b), NodePath(t));
      }
      return finish(preferred);
   }
   if (b->isNative) {
      SnapshotConsolidateChain upper{b, t, 1};
      KOVAS_DEBUG("SNAPSHOT: %s: Get a mixed diskChain '%s' -> '%s' for consolidating.\n", fn,
                  NodePath(b), NodePath(t));
      if (m == b) {
         *preferred = upper;
         return finish(preferred);
      }
      *preferred = SnapshotConsolidateChain{b, m, 0};
      *remaining = upper;
      return finish(remaining);
   }
   if (m == b) {
      *preferred = SnapshotConsolidateChain{m, t, 0};
      return kOk;
   }
   *preferred = SnapshotConsolidateChain{b, m, (uint8_t)childNative};
   if (childNative) {
      KOVAS_DEBUG("SNAPSHOT: %s: Get a mixed diskChain '%s' -> '%s' for consolidated.\n", fn,
                  NodePath(b), NodePath(m));
   }
   return finish(preferred);
}

SnapshotError SnapshotKovasReparentChildDiskWork(SnapshotConfigInfo *info,
                                                 SnapshotDiskTreeNode *node, const char *objectId,
                                                 const DiskLibReparentRequest *request)
{
   static const char fn[] = "SnapshotKovasReparentChildDiskWork";
   for (SnapshotDiskTreeNode *n = node; n != nullptr; n = n->nextSibling) {
      bool differs = true;
      SnapshotError e = SnapshotKovasCompareDisk(info->allDataKeys, n->fileName, objectId,
                                                 &differs, nullptr, nullptr);
      if (!SnapshotIsSuccess(e) || differs) {
         return e;
      }
      DiskLibReparentRequest r = *request;
      r.childPath = n->fileName;
      DiskLibError derr = DiskLibReparentRun(&r);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to reparent %s to '%s':  %s (%u)\n", fn, NodePath(n),
             Str(request->newParentPath), DiskLib_Err2String(derr), derr);
         return Err(SNAPSHOT_DISKLIB);
      }
      e = SnapshotKovasReparentChildDiskWork(info, n->firstChild, objectId, request);
      if (!SnapshotIsSuccess(e)) {
         return e;
      }
   }
   return kOk;
}

SnapshotError SnapshotKovasReparentDisks(SnapshotConfigInfo *info, SnapshotDiskTreeNode *child,
                                         SnapshotDiskTreeNode *newParent,
                                         bool removeNativeParent)
{
   static const char fn[] = "SnapshotKovasReparentDisks";
   if (info == nullptr || child == nullptr || newParent == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   char *id = nullptr;
   bool derived = false;
   SnapshotError e =
      SnapshotKovasGetDiskIDInfo(child->fileName, info->allDataKeys, nullptr, &id, &derived);
   if (!SnapshotIsSuccess(e)) {
      return e;
   }
   if (removeNativeParent) {
      DiskLibError derr = DiskLib_RemoveNativeParent(child->fileName, info->allDataKeys, false);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to remove native parent of %s: %s (%u)\n", fn,
             NodePath(child), DiskLib_Err2String(derr), derr);
         free(id);
         return SnapshotMakeDiskLibError(derr);
      }
   }
   DiskLibReparentRequest *request = DiskLibReparentRequestCreate(
      child->fileName, newParent->fileName, info->allDataKeys, false, false, false, true);
   if (request == nullptr) {
      free(id);
      return Err(SNAPSHOT_MEM);
   }
   DiskLibError derr = DiskLibReparentRun(request);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to reparent %s to '%s': %s (%u)\n", fn, NodePath(child),
          NodePath(newParent), DiskLib_Err2String(derr), derr);
      e = SnapshotMakeDiskLibError(derr);
   } else if (derived && child->firstChild != nullptr) {
      e = SnapshotKovasReparentChildDiskWork(info, child->firstChild, id, request);
   }
   DiskLibReparentRequestFree(request);
   free(id);
   return e;
}

}  // extern "C"
