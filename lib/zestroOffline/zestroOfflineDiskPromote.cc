/*
 * Promote: the link at an offset of a disk's chain, with every link below
 * it, is flattened into one new disk beside it (or in the working
 * directory).  At offset 0 the device's file name then names the new disk
 * and the old leaf goes; further up, the link that stays is reparented onto
 * the new disk and the snapshot library repairs its database.  Links of the
 * old chain are deleted only when everything before succeeded.
 */
#include "zestroOffline/zestroOfflineDiskPromote.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "disklib/diskLibCreateParam.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"
#include "log/log.h"
#include "objlib/objlib.h"
#include "snapshot/snapshot.h"
#include "snapshot/ops/snapshotPromote.h"
#include "zestroOffline/zestroOfflineInt.h"
#include "core/scopeGuard.h"

namespace {

const uint32_t kPlatformHintDisk = 1;
/* The whole chain under the link, locked. */
const uint32_t kOpenFlags = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT;

#define PROMOTE_LIB_ERROR MSGID(disk.promotedisk.disklib.error) "Promote disk failed for %s: %s."
#define PROMOTE_CLOSE_ERROR \
   MSGID(disk.promotedisk.disklib.close.error) "An error occurred while closing disk %s: %s."

std::string DirOf(const char *path)
{
   char *dir = nullptr;
   File_GetPathName(path, &dir, nullptr);
   std::string out = dir != nullptr ? dir : "";
   free(dir);
   return out;
}

}  // namespace

bool ZestroOfflineDiskPromote(ZestroOffline *handle, MsgList **messages, const char *label,
                              const char *diskPath, int32_t offsetFromBottom, int32_t numLinks,
                              DiskLibProgressFunc progress, void *progressData)
{
   static const char startFn[] = "DiskPromoteDiskStartClone";
   static const char cloneFn[] = "DiskPromoteDiskClone";
   static const char postFn[] = "DiskPromoteDiskPostClone";
   char *tqx = ZestroOffline_GetTqxPath(handle);
   if (tqx == nullptr) {
      Log("%s: GetTqxPath failed.\n", startFn);
      MsgList_Append(messages, MSGID(disk.promotedisk.error)
                     "An error occurred while promoting disk: %s.", "");
      return false;
   }
   std::string cfgPath = tqx;
   free(tqx);

   KeySafeUserRing *ring = nullptr;
   if (!ZestroOfflineGetDataFileRing(handle, messages, &ring)) {
      return false;
   }
   norvane::Owned<KeySafeUserRing, ZestroOfflineRingFree> ringFree(ring);

   DiskHandle chain = nullptr;
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLib_OpenWithInfo(diskPath, kOpenFlags, ring, &chain, &info);
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to open disk '%s': %s (%d).\n", startFn, diskPath,
          DiskLib_Err2String(err), (int)err);
      MsgList_Append(messages, PROMOTE_LIB_ERROR, diskPath, DiskLibErrToMsg(err));
      return false;
   }
   /* Whatever is open at the end is closed there. */
   DiskHandle source = chain;
   DiskLibInfo *sourceInfo = nullptr;
   std::vector<std::string> sourceLinks;
   std::string dst;
   bool failed = false;
   auto finish = [&]() {
      if (source != nullptr) {
         DiskLib_Close(source);
      }
      DiskLib_FreeInfo(sourceInfo);
      DiskLib_FreeInfo(info);
      return !failed;
   };
   int32_t linkCount = info->numLinks;
   if (offsetFromBottom < 0 || offsetFromBottom >= linkCount || info->linkNames == nullptr) {
      Log("%s: Invalid offset %d for a chain of %d links.\n", startFn, (int)offsetFromBottom,
          (int)linkCount);
      MsgList_Append(messages, PROMOTE_LIB_ERROR, label, DiskLibErrToMsg(DISKLIBERR_INVAL));
      failed = true;
      return finish();
   }
   std::string linkName = info->linkNames[offsetFromBottom];

   bool allowed = false;
   err = DiskLib_IsPromoteAllowed(chain, offsetFromBottom, numLinks, &allowed);
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to check promote on '%s': %s (%d).\n", startFn, diskPath,
          DiskLib_Err2String(err), (int)err);
      MsgList_Append(messages, PROMOTE_LIB_ERROR, label, DiskLibErrToMsg(err));
      failed = true;
      return finish();
   }
   if (!allowed) {
      Log("%s: Promote disk is not supported.\n", startFn);
      MsgList_AppendStr(messages, MSGID(promotedisk.notsupported) "Promote disk is not supported.");
      failed = true;
      return finish();
   }
   uint32_t allocType = 0;
   if (linkCount > 1) {
      err = DiskLib_GetFileAllocTypeAtOffset(chain, linkCount - 1, &allocType);
   }
   uint32_t adapterType = 0;
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_GetAdapterType(chain, &adapterType);
   }
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to read the disk's types '%s': %s (%d).\n", startFn, diskPath,
          DiskLib_Err2String(err), (int)err);
      MsgList_Append(messages, PROMOTE_LIB_ERROR, label, DiskLibErrToMsg(err));
      failed = true;
      return finish();
   }
   /* The new disk is of the kind of the chain's base. */
   DiskLibCreateType createType = info->createType;

   if (offsetFromBottom != 0) {
      source = nullptr;
      err = DiskLib_Close(chain);
      if (DISKLIB_FAILED(err)) {
         Log("%s: Failed to close disk '%s': %s (%d).\n", startFn, diskPath,
             DiskLib_Err2String(err), (int)err);
         MsgList_Append(messages, PROMOTE_CLOSE_ERROR, diskPath, DiskLibErrToMsg(err));
         failed = true;
         return finish();
      }
      err = DiskLib_OpenWithInfo(linkName.c_str(), kOpenFlags, ring, &source,
                                 &sourceInfo);
      if (DISKLIB_FAILED(err)) {
         source = nullptr;
         Log("%s: Failed to open disk '%s': %s (%d).\n", startFn, linkName.c_str(),
             DiskLib_Err2String(err), (int)err);
         MsgList_Append(messages, MSGID(disk.promotedisk.disklib.open.error)
                        "An error occurred while opening disk %s: %s", linkName.c_str(),
                        DiskLibErrToMsg(err));
         failed = true;
         return finish();
      }
   } else {
      err = DiskLib_GetInfo(source, &sourceInfo);
      if (DISKLIB_FAILED(err)) {
         MsgList_Append(messages, PROMOTE_LIB_ERROR, label, DiskLibErrToMsg(err));
         failed = true;
         return finish();
      }
   }
   for (int32_t i = 0; i < sourceInfo->numLinks && sourceInfo->linkNames != nullptr; i++) {
      sourceLinks.push_back(sourceInfo->linkNames[i]);
   }

   ConfigOps *ops = ZestroOfflineGetConfigOps(handle);
   char *workingDir = ops->GetString(ops, nullptr, "workingDir");
   char *name = Snapshot_MakeCloneName(linkName.c_str(), workingDir,
                                       DirOf(linkName.c_str()).c_str(),
                                       DirOf(cfgPath.c_str()).c_str());
   free(workingDir);
   if (name == nullptr) {
      Log("%s: Failed to generate destination disk name for '%s'.\n", startFn, linkName.c_str());
      MsgList_AppendStr(messages, MSGID(disk.promotedisk.dstdisk.error)
                        "Failed to generate destination disk name");
      failed = true;
      return finish();
   }
   dst = name;
   free(name);

   norvane::OwnedObjExtParams objParams;
   DiskLibCreateParam params;
   memset(&params, 0, sizeof params);
   err = DiskLib_CreateObjExtParams(dst.c_str(), createType, 0, nullptr, nullptr,
                                    norvane::Out(objParams));
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_CloneCreateParam(source, DISKLIB_CLONE_KIND_GIVEN, dst.c_str(), adapterType,
                                     createType, allocType > 5 ? 0 : allocType,
                                     objParams.get(), &params);
   }
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to build the clone parameters for '%s': %s (%d).\n", startFn,
          dst.c_str(), DiskLib_Err2String(err), (int)err);
      MsgList_Append(messages, PROMOTE_LIB_ERROR, dst.c_str(), DiskLibErrToMsg(err));
      DiskLib_FreeCreateParam(&params);
      failed = true;
      return finish();
   }

   MXUser_ReleaseRecLock(handle->lock);
   err = DiskLib_Clone(source, &params, progress, progressData);
   MXUser_AcquireRecLock(handle->lock);
   DiskLib_FreeCreateParam(&params);
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to clone '%s' into '%s': %s (%d).\n", cloneFn, linkName.c_str(),
          dst.c_str(), DiskLib_Err2String(err), (int)err);
      if (err != DISKLIBERR_CANCELLED) {
         MsgList_Append(messages, MSGID(disk.promotedisk.disklib.clone.error)
                        "An error occurred while cloning %s: %s", linkName.c_str(),
                        DiskLibErrToMsg(err));
      }
      failed = true;
      return finish();
   }

   err = DiskLib_Close(source);
   source = nullptr;
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to close disk '%s': %s (%d).\n", postFn, linkName.c_str(),
          DiskLib_Err2String(err), (int)err);
      MsgList_Append(messages, PROMOTE_CLOSE_ERROR, linkName.c_str(), DiskLibErrToMsg(err));
      DiskLibError u = DiskLib_Unlink(dst.c_str(), ring);
      if (DISKLIB_FAILED(u)) {
         Warning("%s: Failed to unlink disk '%s': %s (%d).\n", postFn, dst.c_str(),
                 DiskLib_Err2String(u), (int)u);
      }
      failed = true;
      return finish();
   }

   ZestroOfflineDeliverHint(handle, kPlatformHintDisk, true);
   if (offsetFromBottom != 0) {
      SnapshotError serr = Snapshot_FixDisksAfterPromote(cfgPath.c_str(), label,
                                                         linkName.c_str(), dst.c_str());
      if (serr.code != SNAPSHOT_SUCCESS) {
         Warning("%s: Failed to fix the snapshot database after promote of '%s': %s.\n",
                 postFn, linkName.c_str(), Snapshot_Err2String(serr));
         failed = true;
         /* Nothing refers to the copy: it goes, and the caller hears why. */
         MsgList_Append(messages, MSGID(disk.promotedisk.error)
                        "An error occurred while promoting disk: %s.", Snapshot_ErrToMsg(serr));
         DiskLibError u = DiskLib_Unlink(dst.c_str(), ring);
         if (DISKLIB_FAILED(u)) {
            Warning("%s: Failed to unlink disk '%s': %s (%d).\n", postFn, dst.c_str(),
                    DiskLib_Err2String(u), (int)u);
         }
      }
   } else {
      ConfigOps_SetStringOrRemove(ops, label, "fileName", nullptr, dst.c_str());
      DiskLibError u = DiskLib_Unlink(diskPath, ring);
      if (DISKLIB_FAILED(u)) {
         Warning("%s: Failed to unlink disk '%s': %s (%d).\n", postFn, diskPath,
                 DiskLib_Err2String(u), (int)u);
      }
   }
   ZestroOfflineDeliverHint(handle, kPlatformHintDisk, false);

   if (numLinks > 1 && !failed) {
      for (int32_t i = 1; i < numLinks && i < (int32_t)sourceLinks.size(); i++) {
         DiskLibError u = DiskLib_Unlink(sourceLinks[i].c_str(), ring);
         if (DISKLIB_SUCCEEDED(u)) {
            Log("%s: Unlinked disk %s.\n", postFn, sourceLinks[i].c_str());
         } else {
            Warning("%s: Failed to unlink disk '%s': %s (%d).\n", postFn,
                    sourceLinks[i].c_str(), DiskLib_Err2String(u), (int)u);
         }
      }
   }
   return finish();
}
