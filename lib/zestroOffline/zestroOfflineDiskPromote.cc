/*
 * Promote: the link at an offset of a disk's chain, with every link below
 * it, is flattened into one new disk beside it (or in the working
 * directory).  At offset 0 the device's file name then names the new disk
 * and the old leaf goes; further up, the link that stays is reparented onto
 * the new disk and the snapshot library repairs its database.  Links of the
 * old chain are deleted only when everything before succeeded.
 *
 * In steps: the VM's path and key ring are read and the chain opened; the
 * promote is checked (the offset names a link, the disk library allows
 * it) and the chain's types read; the link is opened as the source and the
 * copy named; the source is cloned into the copy and closed (a failed
 * close removes the copy); what named the link is pointed at the copy; last
 * the links the copy flattened are deleted.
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

const char kStartFn[] = "DiskPromoteDiskStartClone";
const char kCloneFn[] = "DiskPromoteDiskClone";
const char kPostFn[] = "DiskPromoteDiskPostClone";

std::string DirOf(const char *path)
{
   char *dir = nullptr;
   File_GetPathName(path, &dir, nullptr);
   std::string out = dir != nullptr ? dir : "";
   free(dir);
   return out;
}

/* One promote: the request, the open chain and link, and the copy's name.
 * Whatever is open at the end is closed there, before the key ring goes. */
struct Promote {
   norvane::Owned<KeySafeUserRing, ZestroOfflineRingFree> ring;
   ZestroOffline *handle = nullptr;
   MsgList **messages = nullptr;
   const char *label = nullptr;
   const char *diskPath = nullptr;
   int32_t offsetFromBottom = 0;
   int32_t numLinks = 0;

   std::string cfgPath;
   bool open = false;
   DiskHandle chain = nullptr;
   DiskLibInfo *info = nullptr;
   DiskHandle source = nullptr;
   DiskLibInfo *sourceInfo = nullptr;
   std::string linkName;
   std::vector<std::string> sourceLinks;
   uint32_t allocType = 0;
   uint32_t adapterType = 0;
   DiskLibCreateType createType = {};
   ConfigOps *ops = nullptr;
   std::string dst;

   Promote() = default;
   Promote(const Promote &) = delete;
   Promote &operator=(const Promote &) = delete;
   ~Promote()
   {
      if (!open) {
         return;
      }
      if (source != nullptr) {
         DiskLib_Close(source);
      }
      DiskLib_FreeInfo(sourceInfo);
      DiskLib_FreeInfo(info);
   }
};

bool ReadVmPath(Promote *p)
{
   char *tqx = ZestroOffline_GetTqxPath(p->handle);
   if (tqx == nullptr) {
      Log("%s: GetTqxPath failed.\n", kStartFn);
      MsgList_Append(p->messages, MSGID(disk.promotedisk.error)
                     "An error occurred while promoting disk: %s.", "");
      return false;
   }
   p->cfgPath = tqx;
   free(tqx);
   return true;
}

bool OpenChain(Promote *p)
{
   DiskLibError err = DiskLib_OpenWithInfo(p->diskPath, kOpenFlags, p->ring.get(), &p->chain,
                                           &p->info);
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to open disk '%s': %s (%d).\n", kStartFn, p->diskPath,
          DiskLib_Err2String(err), (int)err);
      MsgList_Append(p->messages, PROMOTE_LIB_ERROR, p->diskPath, DiskLibErrToMsg(err));
      return false;
   }
   p->open = true;
   p->source = p->chain;
   return true;
}

/* The offset names a link of the chain, and the disk library allows its
 * promote. */
bool CheckPromote(Promote *p)
{
   int32_t linkCount = p->info->numLinks;
   if (p->offsetFromBottom < 0 || p->offsetFromBottom >= linkCount ||
       p->info->linkNames == nullptr) {
      Log("%s: Invalid offset %d for a chain of %d links.\n", kStartFn, (int)p->offsetFromBottom,
          (int)linkCount);
      MsgList_Append(p->messages, PROMOTE_LIB_ERROR, p->label, DiskLibErrToMsg(DISKLIBERR_INVAL));
      return false;
   }
   p->linkName = p->info->linkNames[p->offsetFromBottom];
   bool allowed = false;
   DiskLibError err = DiskLib_IsPromoteAllowed(p->chain, p->offsetFromBottom, p->numLinks,
                                               &allowed);
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to check promote on '%s': %s (%d).\n", kStartFn, p->diskPath,
          DiskLib_Err2String(err), (int)err);
      MsgList_Append(p->messages, PROMOTE_LIB_ERROR, p->label, DiskLibErrToMsg(err));
      return false;
   }
   if (!allowed) {
      Log("%s: Promote disk is not supported.\n", kStartFn);
      MsgList_AppendStr(p->messages,
                        MSGID(promotedisk.notsupported) "Promote disk is not supported.");
      return false;
   }
   return true;
}

/* The new disk is of the kind of the chain's base. */
bool ReadChainTypes(Promote *p)
{
   int32_t linkCount = p->info->numLinks;
   DiskLibError err = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   if (linkCount > 1) {
      err = DiskLib_GetFileAllocTypeAtOffset(p->chain, linkCount - 1, &p->allocType);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_GetAdapterType(p->chain, &p->adapterType);
   }
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to read the disk's types '%s': %s (%d).\n", kStartFn, p->diskPath,
          DiskLib_Err2String(err), (int)err);
      MsgList_Append(p->messages, PROMOTE_LIB_ERROR, p->label, DiskLibErrToMsg(err));
      return false;
   }
   p->createType = p->info->createType;
   return true;
}

/* The link promoted, with every link below it: the open chain itself at
 * offset 0, else the link opened on its own. */
bool OpenSource(Promote *p)
{
   DiskLibError err;
   if (p->offsetFromBottom != 0) {
      p->source = nullptr;
      err = DiskLib_Close(p->chain);
      if (DISKLIB_FAILED(err)) {
         Log("%s: Failed to close disk '%s': %s (%d).\n", kStartFn, p->diskPath,
             DiskLib_Err2String(err), (int)err);
         MsgList_Append(p->messages, PROMOTE_CLOSE_ERROR, p->diskPath, DiskLibErrToMsg(err));
         return false;
      }
      err = DiskLib_OpenWithInfo(p->linkName.c_str(), kOpenFlags, p->ring.get(), &p->source,
                                 &p->sourceInfo);
      if (DISKLIB_FAILED(err)) {
         p->source = nullptr;
         Log("%s: Failed to open disk '%s': %s (%d).\n", kStartFn, p->linkName.c_str(),
             DiskLib_Err2String(err), (int)err);
         MsgList_Append(p->messages, MSGID(disk.promotedisk.disklib.open.error)
                        "An error occurred while opening disk %s: %s", p->linkName.c_str(),
                        DiskLibErrToMsg(err));
         return false;
      }
   } else {
      err = DiskLib_GetInfo(p->source, &p->sourceInfo);
      if (DISKLIB_FAILED(err)) {
         MsgList_Append(p->messages, PROMOTE_LIB_ERROR, p->label, DiskLibErrToMsg(err));
         return false;
      }
   }
   for (int32_t i = 0; i < p->sourceInfo->numLinks && p->sourceInfo->linkNames != nullptr; i++) {
      p->sourceLinks.push_back(p->sourceInfo->linkNames[i]);
   }
   return true;
}

/* The copy's name, beside the link or in the working directory. */
bool NameCopy(Promote *p)
{
   p->ops = ZestroOfflineGetConfigOps(p->handle);
   char *workingDir = p->ops->GetString(p->ops, nullptr, "workingDir");
   char *name = Snapshot_MakeCloneName(p->linkName.c_str(), workingDir,
                                       DirOf(p->linkName.c_str()).c_str(),
                                       DirOf(p->cfgPath.c_str()).c_str());
   free(workingDir);
   if (name == nullptr) {
      Log("%s: Failed to generate destination disk name for '%s'.\n", kStartFn,
          p->linkName.c_str());
      MsgList_AppendStr(p->messages, MSGID(disk.promotedisk.dstdisk.error)
                        "Failed to generate destination disk name");
      return false;
   }
   p->dst = name;
   free(name);
   return true;
}

/* The link and those below it flattened into the copy; the handle's lock
 * is let go for the copy's length. */
bool CloneSource(Promote *p, DiskLibProgressFunc progress, void *progressData)
{
   const char *dst = p->dst.c_str();
   norvane::OwnedObjExtParams objParams;
   DiskLibCreateParam params;
   memset(&params, 0, sizeof params);
   DiskLibError err = DiskLib_CreateObjExtParams(dst, p->createType, 0, nullptr, nullptr,
                                                 norvane::Out(objParams));
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_CloneCreateParam(p->source, DISKLIB_CLONE_KIND_GIVEN, dst, p->adapterType,
                                     p->createType, p->allocType > 5 ? 0 : p->allocType,
                                     objParams.get(), &params);
   }
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to build the clone parameters for '%s': %s (%d).\n", kStartFn, dst,
          DiskLib_Err2String(err), (int)err);
      MsgList_Append(p->messages, PROMOTE_LIB_ERROR, dst, DiskLibErrToMsg(err));
      DiskLib_FreeCreateParam(&params);
      return false;
   }

   MXUser_ReleaseRecLock(p->handle->lock);
   err = DiskLib_Clone(p->source, &params, progress, progressData);
   MXUser_AcquireRecLock(p->handle->lock);
   DiskLib_FreeCreateParam(&params);
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to clone '%s' into '%s': %s (%d).\n", kCloneFn, p->linkName.c_str(), dst,
          DiskLib_Err2String(err), (int)err);
      if (err != DISKLIBERR_CANCELLED) {
         MsgList_Append(p->messages, MSGID(disk.promotedisk.disklib.clone.error)
                        "An error occurred while cloning %s: %s", p->linkName.c_str(),
                        DiskLibErrToMsg(err));
      }
      return false;
   }
   return true;
}

void UnlinkOrWarn(const char *path, KeySafeUserRing *ring)
{
   DiskLibError u = DiskLib_Unlink(path, ring);
   if (DISKLIB_FAILED(u)) {
      Warning("%s: Failed to unlink disk '%s': %s (%d).\n", kPostFn, path,
              DiskLib_Err2String(u), (int)u);
   }
}

/* A link that does not close may not have written all it holds: the copy
 * goes. */
bool CloseSource(Promote *p)
{
   DiskLibError err = DiskLib_Close(p->source);
   p->source = nullptr;
   if (DISKLIB_FAILED(err)) {
      Log("%s: Failed to close disk '%s': %s (%d).\n", kPostFn, p->linkName.c_str(),
          DiskLib_Err2String(err), (int)err);
      MsgList_Append(p->messages, PROMOTE_CLOSE_ERROR, p->linkName.c_str(), DiskLibErrToMsg(err));
      UnlinkOrWarn(p->dst.c_str(), p->ring.get());
      return false;
   }
   return true;
}

/* What named the old link names the copy: the snapshot database further
 * up, the device's file name at offset 0 (the old leaf goes). */
bool Repoint(Promote *p)
{
   bool ok = true;
   ZestroOfflineDeliverHint(p->handle, kPlatformHintDisk, true);
   if (p->offsetFromBottom != 0) {
      SnapshotError serr = Snapshot_FixDisksAfterPromote(p->cfgPath.c_str(), p->label,
                                                         p->linkName.c_str(), p->dst.c_str());
      if (serr.code != SNAPSHOT_SUCCESS) {
         Warning("%s: Failed to fix the snapshot database after promote of '%s': %s.\n",
                 kPostFn, p->linkName.c_str(), Snapshot_Err2String(serr));
         ok = false;
         /* Nothing refers to the copy: it goes, and the caller hears why. */
         MsgList_Append(p->messages, MSGID(disk.promotedisk.error)
                        "An error occurred while promoting disk: %s.", Snapshot_ErrToMsg(serr));
         UnlinkOrWarn(p->dst.c_str(), p->ring.get());
      }
   } else {
      ConfigOps_SetStringOrRemove(p->ops, p->label, "fileName", nullptr, p->dst.c_str());
      UnlinkOrWarn(p->diskPath, p->ring.get());
   }
   ZestroOfflineDeliverHint(p->handle, kPlatformHintDisk, false);
   return ok;
}

/* The links the copy now holds, above the one promoted. */
void UnlinkFlattenedLinks(const Promote &p)
{
   for (int32_t i = 1; i < p.numLinks && i < (int32_t)p.sourceLinks.size(); i++) {
      DiskLibError u = DiskLib_Unlink(p.sourceLinks[i].c_str(), p.ring.get());
      if (DISKLIB_SUCCEEDED(u)) {
         Log("%s: Unlinked disk %s.\n", kPostFn, p.sourceLinks[i].c_str());
      } else {
         Warning("%s: Failed to unlink disk '%s': %s (%d).\n", kPostFn,
                 p.sourceLinks[i].c_str(), DiskLib_Err2String(u), (int)u);
      }
   }
}

}  // namespace

bool ZestroOfflineDiskPromote(ZestroOffline *handle, MsgList **messages, const char *label,
                              const char *diskPath, int32_t offsetFromBottom, int32_t numLinks,
                              DiskLibProgressFunc progress, void *progressData)
{
   Promote p;
   p.handle = handle;
   p.messages = messages;
   p.label = label;
   p.diskPath = diskPath;
   p.offsetFromBottom = offsetFromBottom;
   p.numLinks = numLinks;
   if (!ReadVmPath(&p)) {
      return false;
   }
   KeySafeUserRing *ring = nullptr;
   if (!ZestroOfflineGetDataFileRing(handle, messages, &ring)) {
      return false;
   }
   p.ring.reset(ring);
   if (!OpenChain(&p)) {
      return false;
   }
   if (!CheckPromote(&p) || !ReadChainTypes(&p) || !OpenSource(&p) || !NameCopy(&p) ||
       !CloneSource(&p, progress, progressData) || !CloseSource(&p)) {
      return false;
   }
   if (!Repoint(&p)) {
      return false;
   }
   if (numLinks > 1) {
      UnlinkFlattenedLinks(p);
   }
   return true;
}
