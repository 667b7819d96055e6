/*
 * Conversion of a disk into another create type: the temporary target, the
 * temporary parent a child is converted over, and the commit and abort that
 * end a conversion.  The rules the caller sees are in the header.
 */
#include "disklib/convert/diskLibConvert.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "keySafe/keySafe.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/clone/diskLibClone.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"
#include "disklib/handle/diskLibSize.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"
#include "core/scopeGuard.h"
#include "core/safeAlloc.h"

#define MIGRATELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-MIGRATE   : " fmt, ##__VA_ARGS__)

namespace {

// The parentContentId of a disk without a parent. DiskLibConvert compares against it to choose
// between a plain clone and ConvertChild.
constexpr uint32_t kNoParent = 0xffffffffu;

const char *Msg(DiskLibError err)
{
   return DiskLib_Err2String(err);
}

char *Dup(const char *text)
{
   return text != nullptr ? Util_SafeStrdup(text) : nullptr;
}

// The list of types a conversion may produce. A create type that is not named here falls to the
// default and is refused with DISKLIBERR_INVAL before the source is opened.
bool IsConvertibleTarget(DiskLibCreateType type)
{
   switch (type) {
   case DISKLIB_CREATETYPE_CUSTOM:
   case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
   case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
   case DISKLIB_CREATETYPE_LEGACY_SPARSE:
   case DISKLIB_CREATETYPE_2GB_SPARSE:
   case DISKLIB_CREATETYPE_2GB_FLAT:
   case DISKLIB_CREATETYPE_STREAM_OPTIMIZED:
      return true;
   default:
      return false;
   }
}

ObjLibExtParams *CopyObjParams(const ObjLibExtParams *p)
{
   ObjLibExtParams *copy = nullptr;
   if (p != nullptr && ObjLib_CopyExtParams(p, &copy) != OBJLIB_SUCCESS) {
      return nullptr;
   }
   return copy;
}

/* The caller's target request as the conversion's own record, named name;
 * the extents of a custom target are named after the source by the "c"
 * rule.  The crypto parameters stay borrowed. */
void CopyTarget(const DiskLibCreateParam *from, const char *name, const char *sourcePath,
                DiskLibCreateParam *out)
{
   *out = *from;
   // The structure copy above shares the caller's pointers. Each one the target will own is
   // replaced by a duplicate, so that FreeTarget does not release the caller's memory.
   out->fileName = Util_SafeStrdup(name);
   out->permHintFile = Dup(from->permHintFile);
   out->spifSpecList = Dup(from->spifSpecList);
   out->objParams = CopyObjParams(from->objParams);
   if (from->createType != DISKLIB_CREATETYPE_CUSTOM) {
      return;
   }
   // A negative count is treated as 0, and the array still gets room for one element. With
   // numExtents of -1, n is 0, one zeroed element is allocated and the loop does not run.
   int32_t n = from->u.custom.numExtents > 0 ? from->u.custom.numExtents : 0;
   out->u.custom.extentParams =
      static_cast<ExtentCreateParam *>(Util_SafeCalloc(n > 0 ? n : 1, sizeof(ExtentCreateParam)));
   for (int32_t i = 0; i < n; i++) {
      const ExtentCreateParam *src = &from->u.custom.extentParams[i];
      ExtentCreateParam *dst = &out->u.custom.extentParams[i];
      *dst = *src;
      // The extents are named from the source path, not from the temporary name, so they need no
      // renaming later. DiskLib_ConvertCommit relies on this when it moves the descriptor alone.
      dst->fileName = DiskLibNumberedExtentName(sourcePath, i, "c");
      // This pointer came over with the structure copy and still belongs to the caller's record,
      // so the copy starts without one.
      dst->createdName = nullptr;
      dst->objParams = CopyObjParams(src->objParams);
      dst->legacyHeader = nullptr;
      if (src->legacyHeader != nullptr) {
         dst->legacyHeader = Util_SafeMalloc(sizeof(ExtentLegacySparseParams));
         memcpy(dst->legacyHeader, src->legacyHeader, sizeof(ExtentLegacySparseParams));
      }
   }
}

void FreeTarget(DiskLibCreateParam *p)
{
   // The crypto parameters belong to the caller and are detached before the rest is freed.
   // TargetRing answers null for the record from here on, so cleanup that needs the ring has to
   // run earlier.
   p->cryptoParams = nullptr;
   DiskLib_FreeCreateParam(p);
}

std::string DirectoryOf(const std::string &path)
{
   // For example, "/vm/a" gives "/vm", "/a" gives "/", and "a" gives ".".
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      return ".";
   }
   return slash == 0 ? "/" : path.substr(0, slash);
}

void RemoveLeftover(const char *what, const std::string &path, KeySafeUserRing *ring)
{
   if (!File_Exists(path.c_str())) {
      return;
   }
   MIGRATELOG(DISKLIB_LOG_INFO, "Convert: temporary %s disk '%s' already exists. Removing.\n",
              what, path.c_str());
   DiskLibError err = DiskLib_Unlink(path.c_str(), ring);
   // A failed removal is logged and nothing more; the conversion goes on and meets the leftover,
   // if it matters, when it creates its own disk there.
   if (DISKLIB_FAILED(err)) {
      MIGRATELOG(DISKLIB_LOG_WARNING, "Convert: failed to remove '%s': %s (%d).\n", path.c_str(),
                 Msg(err), (int)err);
   }
}

// Closes a handle on a path where the close result must not replace the caller's own. The handle
// is set to null whatever the outcome, so a later cleanup does not close it again.
void CloseLogged(DiskHandle *h, const char *which, const char *path)
{
   if (*h == nullptr) {
      return;
   }
   DiskLibError err = DiskLib_Close(*h);
   *h = nullptr;
   if (DISKLIB_FAILED(err)) {
      MIGRATELOG(DISKLIB_LOG_WARNING, "\"%s\" : %s disk close failed: %s.\n", path, which,
                 Msg(err));
   }
}

// The ring stays owned by the crypto parameters. A target without encryption gives null, even if a
// ring was filled in.
KeySafeUserRing *TargetRing(const DiskLibCreateParam *p)
{
   return p->cryptoParams != nullptr && p->cryptoParams->encrypt ? p->cryptoParams->keyRing
                                                                : nullptr;
}

// Accepts null and partly filled tokens. The token is allocated zeroed, so a member that was never
// reached is null here.
void FreeToken(DiskLibConvertToken *token)
{
   if (token == nullptr) {
      return;
   }
   if (token->newRing != nullptr) {
      KeySafeUserRing_Destroy(token->newRing);
   }
   if (token->oldRing != nullptr) {
      KeySafeUserRing_Destroy(token->oldRing);
   }
   free(token->sourcePath);
   free(token->tempPath);
   free(token);
}

/* A new empty base disk at parentPath whose content ID is the one the
 * child expects of its parent. */
DiskLibError MakeTempParent(const std::string &parentPath, const char *path, uint32_t adapterType,
                            const DiskLibInfo *child, const char **reason)
{
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = adapterType;
   p.createType = DISKLIB_CREATETYPE_2GB_SPARSE;
   p.fileName = Util_SafeStrdup(parentPath.c_str());
   p.permHintFile = Util_SafeStrdup(path);
   // The temporary parent has the child's capacity but none of its data.
   p.u.sparse.capacity = child->capacity;
   p.u.sparse.grainSize = 128;
   DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
   DiskLib_FreeCreateParam(&p);
   if (DISKLIB_FAILED(err)) {
      *reason = "Creation of parent failed";
      return err;
   }
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   err = DiskLib_OpenWithInfo(parentPath.c_str(), DISKLIB_OPEN_NOIO, nullptr, &h, &info);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't open parent disk and get info";
   } else {
      // The new disk received a content ID of its own at creation; it is overwritten here so that
      // the parent matches what the child has recorded.
      info->contentId = child->parentContentId;
      err = DiskLib_SetInfo(h, info);
      if (DISKLIB_FAILED(err)) {
         *reason = "Couldn't set info for Parent";
      }
   }
   DiskLib_FreeInfo(info);
   if (h != nullptr) {
      CloseLogged(&h, "parent", parentPath.c_str());
   }
   if (DISKLIB_FAILED(err)) {
      // The specific reason is logged here because it is about to be replaced by the general one,
      // which DiskLibConvert logs. The handle is already closed by the time the half-made parent
      // is unlinked.
      MIGRATELOG(DISKLIB_LOG_ERROR, "Create Parent failed %s (%d) %s.\n", parentPath.c_str(),
                 (int)err, *reason);
      (void)DiskLib_Unlink(parentPath.c_str(), nullptr);
      *reason = "Couldn't create parent";
   }
   return err;
}

/* The child road: the source (one link, open in *source) gets the temporary
 * parent below it, the target is made over the same parent, and the source's
 * own data is copied into it. */
DiskLibError ConvertChild(const char *path, DiskHandle *source, uint32_t adapterType,
                          const std::string &parentPath, DiskLibCreateParam *target,
                          DiskLibProgressFunc progress, void *progressData, const char **reason)
{
   DiskLibInfo *child = nullptr;
   DiskLibError err = DiskLib_GetInfo(*source, &child);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't get child info";
      return err;
   }
   // The child info is needed to the end, for its content ID in the copy and its parent hint after
   // it, so a guard frees it on every return.
   norvane::ScopeExit freeChild([&] { DiskLib_FreeInfo(child); });
   err = MakeTempParent(parentPath, path, adapterType, child, reason);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskHandle parent = nullptr;
   err = DiskLib_Open(parentPath.c_str(), DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK, nullptr,
                      &parent);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't create parent";
      return err;
   }
   err = DiskLib_CreateChild(parent, target, nullptr, nullptr);
   if (DISKLIB_FAILED(err)) {
      // The attach below has not taken the parent yet, so this path must close it.
      CloseLogged(&parent, "parent", parentPath.c_str());
      *reason = "Couldn't create child";
      return err;
   }
   /* The parent handle is consumed whatever the outcome. */
   err = DiskLib_Attach(parent, *source);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't attach";
      return err;
   }
   KeySafeUserRing *newRing = TargetRing(target);
   DiskHandle dest = nullptr;
   // Opened with its parent, so the destination is a chain of the new disk over the temporary
   // parent, as the source now is.
   err = DiskLib_Open(target->fileName, DISKLIB_OPEN_PARENT | DISKLIB_OPEN_LOCK, newRing, &dest);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't open the new chain";
      return err;
   }
   err = DiskLib_DBCopy(*source, dest, 0xffffffffu);
   if (DISKLIB_FAILED(err)) {
      CloseLogged(&dest, "new", target->fileName);
      *reason = "Couldn't DBSet";
      return err;
   }
   (void)DiskLib_SetPerformanceHint(dest, 1);
   (void)DiskLib_SetPerformanceHint(*source, 3);
   (void)DiskLib_SetPerformanceHint(dest, 3);
   DiskLibCloneProgressState state = {};
   state.progressFunc = progress;
   state.progressData = progressData;
   uint64_t used = 0;
   // Progress is counted in 512-byte sectors: 1048576 used bytes give a totalWork of 2048. If the
   // space cannot be read, the total stays 0 and the copy goes ahead.
   if (DISKLIB_SUCCEEDED(DiskLib_BottomLinkSpaceUsed(*source, 1, &used))) {
      state.totalWork = used / 512;
   }
   // With false as the last argument, the leaf's own data is copied and the empty parent's is not.
   // The child's content ID passes to the new disk.
   err = DiskLibCloneChain(*source, dest, &state, child->contentId, false);
   (void)DiskLib_SetPerformanceHint(*source, 2);
   // Closed before the result is tested, so success and failure both release it. On success the
   // disk is opened again below without I/O, to change its info only.
   CloseLogged(&dest, "new", target->fileName);
   if (DISKLIB_FAILED(err)) {
      *reason = "Clone failed";
      return err;
   }
   DiskLibInfo *info = nullptr;
   err = DiskLib_OpenWithInfo(target->fileName, DISKLIB_OPEN_NOIO, newRing, &dest, &info);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't open the new chain and get info";
      return err;
   }
   // The target was created over the temporary parent, so the hint is set back to the one the
   // source carried. The old string is freed first, and the new one is a duplicate because child
   // and info are freed separately.
   free(info->parentFileNameHint);
   info->parentFileNameHint = Dup(child->parentFileNameHint);
   err = DiskLib_SetInfo(dest, info);
   DiskLib_FreeInfo(info);
   CloseLogged(&dest, "new", target->fileName);
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't set info";
   }
   return err;
}

// A null ring is a valid input: it yields a null copy and success, which is how an unencrypted
// disk passes through.
DiskLibError CloneRing(KeySafeUserRing *ring, KeySafeUserRing **copy)
{
   *copy = nullptr;
   if (ring == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   if (KeySafeUserRing_Clone(ring, copy) != 0) {
      return DISKLIBERR_KEYSAFE;
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

extern "C" {

DiskLibError DiskLibConvert(const char *path, KeySafeUserRing *oldRing,
                            const DiskLibCreateParam *params, DiskLibProgressFunc progress,
                            void *progressData, DiskLibConvertToken **tokenOut)
{
   *tokenOut = nullptr;
   const char *reason = "";
   DiskLibConvertToken *token =
      static_cast<DiskLibConvertToken *>(Util_SafeCalloc(1, sizeof *token));
   // Both temporaries sit beside the source: "/vm/a" uses "/vm/a-converttmp" for the target and
   // "/vm/a-parenttmp" for the parent.
   std::string tempPath = std::string(path) + "-converttmp";
   std::string parentPath = std::string(path) + "-parenttmp";
   DiskLibCreateParam target;
   memset(&target, 0, sizeof target);
   // These are declared ahead of the first goto because C++ does not let a jump to out skip an
   // initialization. The later locals stay inside a block of their own for the same reason.
   DiskHandle source = nullptr;
   DiskLibInfo *info = nullptr;
   bool made = false;
   DiskLibError err = DISKLIBERR_SUCCESS;

   RemoveLeftover("target", tempPath, oldRing);
   /* A target type outside the conversion's reach is the caller's error,
    * answered rather than ended on. */
   if (!IsConvertibleTarget(params->createType)) {
      MIGRATELOG(DISKLIB_LOG_ERROR, "Convert: unsupported target type %s.\n",
                 DiskLib_CreateTypeNameChecked(params->createType));
      // The target record is still all zero on this path, which FreeTarget can handle at out.
      reason = "Unsupported target type";
      err = DISKLIBERR_INVAL;
      goto out;
   }
   CopyTarget(params, tempPath.c_str(), path, &target);
   RemoveLeftover("parent", parentPath, nullptr);

   {
      uint32_t adapterType = 0;
      // The source is opened twice. This first, read-only open includes the parents and serves to
      // read the adapter type.
      err = DiskLib_Open(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY,
                         oldRing, &source);
      if (DISKLIB_FAILED(err)) {
         reason = "Couldn't open file and parents";
         goto out;
      }
      err = DiskLib_GetAdapterType(source, &adapterType);
      if (DISKLIB_FAILED(err)) {
         reason = "Couldn't read adapter type";
         goto out;
      }
      err = DiskLib_Close(source);
      // Cleared before the result is tested, so that the cleanup at out does not close the handle
      // a second time.
      source = nullptr;
      if (DISKLIB_FAILED(err)) {
         reason = "Couldn't close disk";
         goto out;
      }
      // The second open takes the lock and leaves the parents out, because ConvertChild has to
      // attach the temporary parent below this single link.
      err = DiskLib_OpenWithInfo(path, DISKLIB_OPEN_LOCK, oldRing, &source, &info);
      if (DISKLIB_FAILED(err)) {
         source = nullptr;
         reason = "Couldn't open disk and get info";
         goto out;
      }
      // An adapter type of 0 in the request means the source's type is kept.
      if (target.adapterType == 0) {
         target.adapterType = adapterType;
      }

      uint64_t needed = 0;
      // A preallocated target needs the full capacity: 2097152 sectors are 1073741824 bytes. Other
      // targets are measured by what the source's own link uses.
      if (DiskLib_CreateTypeIsPreallocated(target.createType)) {
         needed = info->capacity * 512;
      } else {
         err = DiskLib_BottomLinkSpaceUsed(source, 1, &needed);
         if (DISKLIB_FAILED(err)) {
            reason = "Couldn't get disk space used info";
            goto out;
         }
      }
      uint64_t avail = DiskLibFreeBytes(DirectoryOf(tempPath).c_str());
      /* The margin is a count of sectors, as everywhere it is added. */
      uint64_t margin = DiskLib_GetOptions()->createSpaceSafetyMargin * 512;
      // A free-space answer of UINT64_MAX skips the check. Otherwise, with the 1073741824 bytes
      // above and a margin of 2048 sectors, at least 1074790400 bytes must be free.
      if (avail != UINT64_MAX && avail < needed + margin) {
         MIGRATELOG(DISKLIB_LOG_INFO, "Convert: needed %lu bytes, available %lu.\n",
                    (unsigned long)(needed + margin), (unsigned long)avail);
         reason = "Not enough disk space for conversion";
         err = DISKLIBERR_NOSPACE;
         goto out;
      }

      // Set before the work starts, not after it, so that a target left half made by a failure is
      // removed at out.
      made = true;
      if (info->parentContentId == kNoParent) {
         err = DiskLib_Clone(source, &target, progress, progressData);
         if (DISKLIB_FAILED(err)) {
            reason = "Clone failed";
            goto out;
         }
      } else {
         err = ConvertChild(path, &source, adapterType, parentPath, &target, progress,
                            progressData, &reason);
         if (DISKLIB_FAILED(err)) {
            goto out;
         }
      }
   }

   // The source must be closed before the temporary parent is unlinked, since in the child case
   // the parent is attached below it.
   err = DiskLib_Close(source);
   source = nullptr;
   if (DISKLIB_FAILED(err)) {
      MIGRATELOG(DISKLIB_LOG_WARNING, "\"%s\" : old disk close failed: %s.\n", path, Msg(err));
      reason = "Couldn't close the old disk";
      goto out;
   }
   // The plain clone makes no temporary parent, so there is often nothing to remove here.
   if (File_Exists(parentPath.c_str())) {
      err = DiskLib_Unlink(parentPath.c_str(), nullptr);
      if (DISKLIB_FAILED(err)) {
         reason = "Couldn't unlink parent";
         goto out;
      }
   }
   // The token gets ring copies of its own, because commit and abort run after this call has
   // returned and the caller may have released its rings by then.
   err = CloneRing(oldRing, &token->oldRing);
   if (DISKLIB_FAILED(err)) {
      reason = "Couldn't clone the old user ring";
      goto out;
   }
   err = CloneRing(TargetRing(&target), &token->newRing);
   if (DISKLIB_FAILED(err)) {
      reason = "Couldn't clone the new user ring";
      goto out;
   }
   token->sourcePath = Util_SafeStrdup(path);
   token->tempPath = Util_SafeStrdup(tempPath.c_str());
   // The extents of a custom target already have their final names, so the commit has just the
   // descriptor to move.
   token->moveDescriptorOnly = target.createType == DISKLIB_CREATETYPE_CUSTOM;

out:
   // Success passes through here as well, with source already null. After a failure the handle is
   // closed before the files are unlinked.
   if (source != nullptr) {
      CloseLogged(&source, "old", path);
   }
   DiskLib_FreeInfo(info);
   if (DISKLIB_FAILED(err)) {
      // The target is removed only if this call got as far as making it, and before FreeTarget,
      // which would take away the ring the unlink needs.
      if (made) {
         (void)DiskLib_Unlink(tempPath.c_str(), TargetRing(&target));
      }
      if (File_Exists(parentPath.c_str())) {
         (void)DiskLib_Unlink(parentPath.c_str(), nullptr);
      }
      FreeToken(token);
      token = nullptr;
      MIGRATELOG(DISKLIB_LOG_ERROR, "\"%s\" : failed to convert (%d) %s.\n", path, (int)err,
                 reason);
   }
   FreeTarget(&target);
   *tokenOut = token;
   return err;
}

DiskLibError DiskLib_ConvertStart(const char *path, KeySafeUserRing *oldRing,
                                  const DiskLibCreateParam *params, DiskLibProgressFunc progress,
                                  void *progressData, DiskLibConvertToken **token)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   // The output pointer is checked and cleared before the other arguments, so a caller that gets
   // DISKLIBERR_INVAL for a null path or params finds a null token.
   if (token == nullptr) {
      return DISKLIBERR_INVAL;
   }
   *token = nullptr;
   if (path == nullptr || params == nullptr) {
      return DISKLIBERR_INVAL;
   }
   return DiskLibConvert(path, oldRing, params, progress, progressData, token);
}

// Puts the converted disk in the source's place. The token is consumed on every path, including
// failure, so the caller must not use it or abort it afterwards.
DiskLibError DiskLib_ConvertCommit(DiskLibConvertToken *token)
{
   static const char fn[] = "DiskLib_ConvertCommit";
   if (token == nullptr || token->sourcePath == nullptr || token->tempPath == nullptr) {
      FreeToken(token);
      return DISKLIBERR_INVAL;
   }
   // The source goes first because the converted disk takes over its path. If this fails, the
   // abort removes the temporary disk and frees the token, and the caller gets the unlink's error
   // rather than the abort's.
   DiskLibError err = DiskLib_Unlink(token->sourcePath, token->oldRing);
   if (DISKLIB_FAILED(err)) {
      MIGRATELOG(DISKLIB_LOG_ERROR, "%s: Failed to unlink\n", fn);
      (void)DiskLib_ConvertAbort(token);
      return err;
   }
   if (token->moveDescriptorOnly) {
      const char *from = token->tempPath;
      const char *to = token->sourcePath;
      // A single name is moved, from the temporary path to the source's. The directory is then
      // synced so that the rename itself reaches the disk.
      err = DiskLibRenameFileSet(&from, &to, 1, false);
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLibSyncParentDirectory(to);
      }
   } else {
      // Other targets have files named after the temporary path, so the library's own rename is
      // used, with the ring that opens the new disk.
      err = DiskLib_Rename(token->tempPath, token->sourcePath, token->newRing);
   }
   if (DISKLIB_FAILED(err)) {
      /* The source is gone: the temporary disk is the only copy and stays. */
      MIGRATELOG(DISKLIB_LOG_ERROR, "%s: Failed to rename temp file\n", fn);
      MIGRATELOG(DISKLIB_LOG_ERROR, "%s: the converted disk stays at '%s': %s (%d).\n", fn,
                 token->tempPath, Msg(err), (int)err);
   }
   FreeToken(token);
   return err;
}

// Drops the converted disk and leaves the source as it was. The token is freed even when the
// unlink fails, and that error is returned; a token without a temporary path is simply freed with
// success.
DiskLibError DiskLib_ConvertAbort(DiskLibConvertToken *token)
{
   if (token == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (token->tempPath != nullptr) {
      err = DiskLib_Unlink(token->tempPath, token->newRing);
   }
   FreeToken(token);
   return err;
}

}  // extern "C"
