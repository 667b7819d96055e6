/*
 * Opening and closing a disk: the handle lives in the private area of the
 * disk's chain and is listed from the chain open until its close.
 *
 * Companions of a handle: a disk that names a digest disk opens it
 * (diskLibDigest.h; a digest that fails to open is only logged); a disk that
 * names I/O filters or sidecars is refused
 * for I/O rather than read or written past them; change tracking resumes
 * from the leaf's tracking file (diskLibBlockTrack.h).
 *
 * The public check and repair and the check-and-repair open live here too:
 * they only open and close disks around the chain's own check and repair.
 * The check opens the disk without I/O, so that no open-time check stands
 * between it and a damaged file; the repair opens it writable the same way.
 * The check-and-repair open repairs at most once per link: after a repair
 * the open is tried once more and then answers NEEDSREPAIR, so a repair
 * that cures nothing never loops.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "disklib/links/chain.h"
#include "disklib/links/chainCheck.h"
#include "disklib/handle/diskLibBlockTrack.h"
#include "disklib/handle/diskLibDevicePartitions.h"
#include "disklib/handle/diskLibDigest.h"
#include "disklib/handle/diskLibFilter.h"
#include "disklib/diskLibInt.h"
#include "disklib/nas/diskLibPluginInt.h"
#include "disklib/handle/diskLibSidecar.h"
#include "disklib/handle/diskLibVdfm.h"
#include "disklib/nas/nasPlugin.h"
#include "file/file.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "core/scopeGuard.h"

namespace {

/* The start and stop steps the core (diskLib.cc) runs but cannot name: they
 * are installed while the library is loaded, so every DiskLib_Init, which
 * comes later, runs them in their usual order. */
const DiskLibStartHooks kStartHooks = {DiskLibPluginInit, DiskLibPluginLoadAtStart,
                                       DiskLibPluginUnloadAll, DiskLibNasPluginCleanup,
                                       DiskChainPoll};
struct StartHooksInstaller {
   StartHooksInstaller() { DiskLibSetStartHooks(&kStartHooks); }
} gStartHooksInstaller;

/* The digest's side of the open, close, write, create, clone and grow paths,
 * installed by the digest when the library is loaded (diskLibDigest.h). */
const DiskLibDigestHooks *gDigestHooks = nullptr;

constexpr uint32_t kSpecialFlags = 0xff000000u;

uint64_t NowUS()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

DiskLibError CloseChain(DiskChainObject *chain)
{
   return DiskChainClose(chain);
}

/* Open steps 9 to 14: the handle's companions. */
DiskLibError AttachCompanions(DiskHandle h, const DiskLibOpenParams *params,
                              const ChainInfo *info, const char *safe)
{
   uint32_t flags = params->openFlags;
   if (!(flags & DISKLIB_OPEN_NOIO)) {
      DiskLibError partErr = DiskLibDevicePartitionsCheck(h, info);
      if (DISKLIB_FAILED(partErr)) {
         return partErr;
      }
   }
   const LinkInfo *top = info->links[0];
   if (top->digestFilename != nullptr && top->digestFilename[0] != '\0') {
      DiskLibDigestOpen(h, params, params->path, top->digestFilename, top->createType);
   }
   DiskLibError vdfmErr = DiskLibVDFMInit(h, info, params->vdfmParam);
   if (DISKLIB_FAILED(vdfmErr)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: DiskLibVDFMInit failed: %s (0x%x).\n", safe,
                     DiskLib_Err2String(vdfmErr), (unsigned)vdfmErr);
      return vdfmErr;
   }
   DiskLibError sidecarErr = DiskLibSidecarAddFromDDB(h, false);
   if (DISKLIB_FAILED(sidecarErr)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to create sidecar context: %s (%d).\n",
                     safe, DiskLib_Err2String(sidecarErr), (int)sidecarErr);
      return sidecarErr;
   }
   DiskLibError filtErr = DiskLibFiltLibInit(h, nullptr);
   if (DISKLIB_FAILED(filtErr)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to create filtLib context: %s (%d).\n",
                     safe, DiskLib_Err2String(filtErr), (int)filtErr);
      return filtErr;
   }
   return DiskLib_BlockTrackResume(h, params->path, flags, info);
}

/* The path as the chain opens it; false when it cannot be made absolute.
 * The caller's own disk keeps its last name as given: a link there is the
 * open's to refuse, not a path to follow. */
bool OpenPath(const char *given, bool ownName, std::string *out)
{
   const char *at = strchr(given, '@');
   if (strncmp(given, "fullpath://", 11) == 0) {
      *out = given + 11;
      return true;
   }
   if ((at != nullptr && strchr(at, ':') != nullptr) || strstr(given, "://") != nullptr) {
      *out = given;
      return true;
   }
   if (ownName) {
      char *dir = nullptr;
      char *base = nullptr;
      File_GetPathName(given, &dir, &base);
      char *fullDir = File_FullPath(dir != nullptr && *dir != '\0' ? dir : ".");
      bool ok = fullDir != nullptr && base != nullptr && *base != '\0';
      if (ok) {
         char *joined = File_PathJoin(fullDir, base);
         *out = joined;
         free(joined);
      }
      free(fullDir);
      free(dir);
      free(base);
      return ok;
   }
   char *full = File_FullPath(given);
   if (full == nullptr) {
      return false;
   }
   *out = full;
   free(full);
   return true;
}

DiskLibError OpenInt(const DiskLibOpenParams *given, DiskHandle *out, DiskLibInfo **infoOut)
{
   static const char fn[] = "DiskLibOpenInt";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (given->path == nullptr || out == nullptr) {
      return DISKLIBERR_INVAL;
   }
   uint64_t start = NowUS();
   DiskLibOpenParams params = *given;
   uint32_t flags = params.openFlags;
   if ((flags & DISKLIB_OPEN_DIRECT) && (flags & DISKLIB_OPEN_BUFFERED)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "OPEN_DIRECT and OPEN_BUFFERED are mutually exclusive.\n");
      return DISKLIBERR_INVAL;
   }
   if (flags & DISKLIB_OPEN_WRONLY) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "Removing obsolete flag OPEN_WRONLY.\n");
      flags &= ~DISKLIB_OPEN_WRONLY;
   }
   if (flags & DISKLIB_OPEN_BUFFERED) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "Removing obsolete flag OPEN_BUFFERED.\n");
      flags &= ~DISKLIB_OPEN_BUFFERED;
   }
   if (flags & DISKLIB_OPEN_INFOONLY) {
      flags |= DISKLIB_OPEN_NOIO | DISKLIB_OPEN_NOPARTITIONS;
   }
   if (flags & DISKLIB_OPEN_SESSION_LOCK) {
      flags |= DISKLIB_OPEN_LOCK;
   }
   if (flags & DISKLIB_OPEN_NOIO) {
      flags &= ~DISKLIB_OPEN_DIRECT;
   }
   if (!(flags & (DISKLIB_OPEN_LOCK | DISKLIB_OPEN_NOIO))) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "OPEN_LOCK required unless OPEN_NOIO!\n");
      return DISKLIBERR_INVAL;
   }
   std::string path;
   norvane::FreePtr<char> safe(DiskLibLogSafePath(given->path));
   if (!OpenPath(given->path, (given->openFlags & DISKLIB_OPEN_OWN_NAME) != 0, &path)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get full path for '%s'.\n", fn,
                     safe.get());
      return DISKLIBERR_INVALIDDISK;
   }
   params.path = path.c_str();
   params.openFlags = flags;
   DISKLIB_LIBLOG(DISKLIB_LOG_TRIVIA, "Opening \"%s\": flags \"0x%08x\"\n", safe.get(), flags);
   DiskChain *chain = nullptr;
   DiskLibError err = DiskChainOpen(&params, sizeof(DiskHandleRecord), &chain);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to open '%s' with flags %#x %s (%d).\n",
                     safe.get(), flags, DiskLib_Err2String(err), (int)err);
      return err;
   }
   DiskHandle h = static_cast<DiskHandle>(chain->privateArea);
   h->openFlags = flags;
   h->multiWriterHandoff = 0;
   h->closeChain = CloseChain;
   DiskLibHandleListAdd(h);
   DiskLibHandleIOContextPoolInit(h, (uint32_t)DiskLibIOContextSize());
   norvane::OwnedChainInfo info;
   err = DiskChainGetInfo(chain, norvane::Out(info));
   if (DISKLIB_SUCCEEDED(err)) {
      err = AttachCompanions(h, &params, info.get(), safe.get());
   }
   if (DISKLIB_FAILED(err)) {
      info.reset();
      DiskLib_Close(h);
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to open '%s' with flags %#x %s (%d).\n",
                     safe.get(), flags, DiskLib_Err2String(err), (int)err);
      return err;
   }
   DiskLibCreateType type = info->links[0]->createType;
   info.reset();
   if (infoOut != nullptr) {
      err = DiskLibGetInfo(h, infoOut, true, false, nullptr);
      if (DISKLIB_FAILED(err)) {
         DiskLib_Close(h);
         return err;
      }
   }
   *out = h;
   DISKLIB_LIBLOG(DISKLIB_LOG_TRIVIA,
                  "Opened \"%s\" (flags %#x, type %s, handle %p, latencyUS %lu).\n", safe.get(),
                  flags, DiskLib_CreateTypeNameChecked(type), (void *)h,
                  (unsigned long)(NowUS() - start));
   return DISKLIBERR_SUCCESS;
}

constexpr uint32_t kCheckFlags = DISKLIB_OPEN_HOSTEDIO | DISKLIB_OPEN_LOCK |
                                 DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_NOIO;
constexpr uint32_t kRepairFlags = DISKLIB_OPEN_HOSTEDIO | DISKLIB_OPEN_NOIO;
constexpr uint32_t kCheckRepairFlags = DISKLIB_OPEN_CHECKREPAIR | DISKLIB_OPEN_FORCE_REAPIR;

/* The parent's path from a hint relative to the child's directory. */
std::string ParentPathOf(const char *childPath, const char *hint)
{
   if (File_IsFullPath(hint)) {
      return hint;
   }
   std::string dir = childPath;
   size_t slash = dir.rfind('/');
   dir = slash == std::string::npos ? "." : dir.substr(0, slash);
   return dir + "/" + hint;
}

DiskLibError OpenPlain(const DiskLibOpenParams *params, uint32_t flags, DiskHandle *handle,
                       DiskLibInfo **info)
{
   DiskLibOpenParams p = *params;
   p.openFlags = flags & ~kCheckRepairFlags;
   return DiskLib_OpenWithParams(&p, handle, info);
}

DiskLibError OpenParentFirst(const DiskLibOpenParams *params, DiskHandle *handle,
                             DiskLibInfo **info)
{
   const char *path = params->path;
   DiskHandle child = nullptr;
   DiskLibError err = OpenPlain(params, params->openFlags & ~DISKLIB_OPEN_PARENT, &child, nullptr);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Cannot open child disk '%s' : %s.\n", path,
                     DiskLib_Err2String(err));
      return err;
   }
   ChainInfo *ci = nullptr;
   err = DiskChainGetInfo(child->chain, &ci);
   std::string parent;
   if (DISKLIB_SUCCEEDED(err) && ci->numLinks > 0 && ci->links[0]->parentFileNameHint != nullptr &&
       ci->links[0]->parentFileNameHint[0] != '\0') {
      const char *childPath = ci->links[0]->descriptorFileName != nullptr
                                 ? ci->links[0]->descriptorFileName
                                 : path;
      parent = ParentPathOf(childPath, ci->links[0]->parentFileNameHint);
   } else if (DISKLIB_SUCCEEDED(err)) {
      err = DISKLIBERR_INVALIDDISK;
   }
   DiskChainFreeInfo(ci);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to get parent full path for '%s' : '%s'.\n", path,
                     DiskLib_Err2String(err));
      DiskLib_Close(child);
      return err;
   }
   DiskLibOpenParams pp = *params;
   pp.path = parent.c_str();
   pp.openFlags = params->openFlags | DISKLIB_OPEN_RDONLY;
   DiskHandle parentHandle = nullptr;
   err = DiskLibCheckRepairOpen(&pp, &parentHandle, nullptr);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Cannot open parent disk '%s' : %s.\n", parent.c_str(),
                     DiskLib_Err2String(err));
      DiskLib_Close(child);
      return err;
   }
   DiskLib_Close(parentHandle);
   DiskLib_Close(child);
   return OpenPlain(params, params->openFlags, handle, info);
}

}  // namespace

extern "C" {

DiskLibError DiskLib_OpenWithParams(const DiskLibOpenParams *params, DiskHandle *handle,
                                    DiskLibInfo **info)
{
   if (handle != nullptr) {
      *handle = nullptr;
   }
   if (info != nullptr) {
      *info = nullptr;
   }
   if (params == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskLibOpenParams p = *params;
   if (p.openFlags & DISKLIB_OPEN_SPECIAL_FASTUPDATE) {
      p.openFlags &= ~DISKLIB_OPEN_SPECIAL_FASTUPDATE;
      DISKLIB_LIBLOG(DISKLIB_LOG_VERBOSE,
                     "Ignoring externally specified OPEN_SPECIAL_FASTUPDATE on \"%s\".\n",
                     p.path != nullptr ? p.path : "");
   }
   if (p.openFlags & kSpecialFlags) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Special flags overlap (0x%x)?\n", p.openFlags);
      return DISKLIBERR_INVAL;
   }
   if (p.openFlags & (DISKLIB_OPEN_CHECKREPAIR | DISKLIB_OPEN_FORCE_REAPIR)) {
      return DiskLibCheckRepairOpen(&p, handle, info);
   }
   return OpenInt(&p, handle, info);
}

DiskLibError DiskLib_Open(const char *path, uint32_t flags, KeySafeUserRing *ring,
                          DiskHandle *handle)
{
   return DiskLib_OpenWithInfo(path, flags, ring, handle, nullptr);
}

DiskLibError DiskLib_OpenWithInfo(const char *path, uint32_t flags, KeySafeUserRing *ring,
                                  DiskHandle *handle, DiskLibInfo **info)
{
   DiskLibOpenParams p = {};
   p.path = path;
   p.openFlags = flags;
   p.keyRing = ring;
   return DiskLib_OpenWithParams(&p, handle, info);
}

DiskLibError DiskLib_Close(DiskHandle h)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "%s(%p)\n", "DiskLib_Close", (void *)h);
   uint64_t start = NowUS();
   DiskLibError digestErr = DiskLibDigestClose(h);
   DiskLibBlockTrackShutdown(h, DISKLIB_BLOCKTRACK_SHUTDOWN_SUSPEND);
   (void)DiskLibFiltLibExit(h);
   DiskLibSidecarExit(h);
   DiskLibVDFMShutdown(h);
   DiskLibHandleIOContextPoolPurge(h);
   DiskLibHandleListRemove(h);
   DiskLibError err = DiskChainClose(h->chain);
   if (DISKLIB_SUCCEEDED(err)) {
      err = digestErr;
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to close handle \"%p\".\n", (void *)h);
      return err;
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "Closed %p (latencyUS %lu).\n", (void *)h,
                  (unsigned long)(NowUS() - start));
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_Check(const char *path, KeySafeUserRing *ring, DiskLibCheckResult **out)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (out == nullptr) {
      return DISKLIBERR_INVAL;
   }
   *out = nullptr;
   DiskHandle h = nullptr;
   DiskLibError err = DiskLib_Open(path, kCheckFlags, ring, &h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibCheckResult *result =
      static_cast<DiskLibCheckResult *>(Util_SafeCalloc(1, sizeof(DiskLibCheckResult)));
   err = h->chain->ops->Check(h->chain, false, result);
   DiskLibError closed = DiskLib_Close(h);
   if (DISKLIB_FAILED(closed)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to close disk '%s' after check: %s (%d).\n", path,
                     DiskLib_Err2String(closed), (int)closed);
   }
   if (DISKLIB_FAILED(err)) {
      DiskChainFreeCheckResult(result->chainResult);
      free(result);
      return err;
   }
   *out = result;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_Repair(const char *path, KeySafeUserRing *ring, DiskLibCheckResult *result)
{
   if (result == nullptr || result->chainResult == nullptr || !result->errorsFound) {
      return DISKLIBERR_SUCCESS;
   }
   if (result->unrepairable) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Can't repair unrepairable disk\n");
      return DISKLIBERR_INVAL;
   }
   DiskHandle h = nullptr;
   DiskLibError err = DiskLib_Open(path, kRepairFlags, ring, &h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = h->chain->ops->Repair(h->chain, result->chainResult);
   DiskLibError closed = DiskLib_Close(h);
   if (DISKLIB_FAILED(closed)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to close disk '%s' after repair : %s (%d).\n",
                     path, DiskLib_Err2String(closed), (int)closed);
   }
   return err;
}

DiskLibError
DiskLib_FreeCheckResult(DiskLibCheckResult *result)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (result != nullptr) {
      DiskChainFreeCheckResult(result->chainResult);
      free(result);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLibCheckRepairOpen(const DiskLibOpenParams *params, DiskHandle *handle, DiskLibInfo **info)
{
   const char *path = params->path;
   bool force = (params->openFlags & DISKLIB_OPEN_FORCE_REAPIR) != 0;
   for (bool repaired = false;; repaired = true) {
      DiskLibError err = OpenPlain(params, params->openFlags, handle, info);
      uint32_t code = DISKLIB_ERROR_CODE(err);
      if (code == DISKLIBERR_OPENPARENT) {
         return OpenParentFirst(params, handle, info);
      }
      if (code != DISKLIBERR_NEEDSREPAIR || repaired) {
         return err;
      }
      DiskLibCheckResult *result = nullptr;
      err = DiskLib_Check(path, params->keyRing, &result);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Cannot check disk '%s' : %s.\n", path,
                        DiskLib_Err2String(err));
         return err;
      }
      if (!result->errorsFound) {
         DiskLib_FreeCheckResult(result);
         return OpenPlain(params, params->openFlags, handle, info);
      }
      if (result->unrepairable) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "The disk %s has one or more internal errors that "
                        "cannot be fixed. Restore from a backup copy of this disk. This is bug "
                        "1683.\n", path);
         DiskLib_FreeCheckResult(result);
         return DISKLIBERR_NEEDSREPAIR;
      }
      if (result->dataLoss || result->sectorsLost != 0 || result->sectorsMaybeLost != 0) {
         if (!force) {
            DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Disk \"%s\" needs repair. Either restore from the "
                           "backup copy of the disk or pass OPEN_FORCE_REAPIR flag which might "
                           "cause data loss.\n", path);
            DiskLib_FreeCheckResult(result);
            return DISKLIBERR_NEEDSREPAIR;
         }
         DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "Attempting to repair the disk \"%s\"\n", path);
         if (result->sectorsLost != 0 || result->sectorsMaybeLost != 0) {
            DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "%ld sectors of data will be lost and an "
                           "additional %ld sectors might be lost in the recovery process.\n",
                           (long)result->sectorsLost, (long)result->sectorsMaybeLost);
         }
      }
      err = DiskLib_Repair(path, params->keyRing, result);
      DiskLib_FreeCheckResult(result);
      if (DISKLIB_FAILED(err)) {
         return DISKLIBERR_NEEDSREPAIR;
      }
   }
}

/* Whether the handle has its digest open: the handle's own field, so that the
 * filter and policy code need nothing of the digest itself. */
bool DiskLibHasDigestHandle(DiskHandle h) { return h != nullptr && h->digestHandle != nullptr; }

void DiskLibSetDigestHooks(const DiskLibDigestHooks *hooks)
{
   gDigestHooks = hooks;
}

DiskHandle DiskLib_GetDigestHandle(DiskHandle h)
{
   return gDigestHooks != nullptr ? gDigestHooks->getHandle(h) : nullptr;
}

DiskLibError DiskLibDigestInitAsMultiWriter(DiskHandle h)
{
   return gDigestHooks != nullptr ? gDigestHooks->initAsMultiWriter(h)
                                  : (DiskLibError)DISKLIBERR_SUCCESS;
}

void DiskLibDigestOpen(DiskHandle h, const DiskLibOpenParams *params, const char *diskPath,
                       const char *digestName, DiskLibCreateType createType)
{
   if (gDigestHooks != nullptr) {
      gDigestHooks->open(h, params, diskPath, digestName, createType);
   }
}

DiskLibError DiskLibDigestClose(DiskHandle h)
{
   return gDigestHooks != nullptr ? gDigestHooks->close(h)
                                  : (DiskLibError)DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibDigestBeforeWrite(DiskHandle h, uint64_t first, uint64_t count)
{
   return gDigestHooks != nullptr ? gDigestHooks->beforeWrite(h, first, count)
                                  : (DiskLibError)DISKLIBERR_SUCCESS;
}

void DiskLibDigestAfterWrite(DiskHandle h)
{
   if (gDigestHooks != nullptr) {
      gDigestHooks->afterWrite(h);
   }
}

DiskLibError DiskLibDigestCreateChild(DiskHandle parent, DiskLibCreateParam *param,
                                      DiskLibProgressFunc progress, void *data,
                                      DiskLibDigestChildFunc run)
{
   return gDigestHooks != nullptr ? gDigestHooks->createChild(parent, param, progress, data, run)
                                  : run(parent, param, progress, data);
}

DiskLibError DiskLibDigestAdjustChildOfDigest(DiskHandle parent, DiskLibCreateParam *param,
                                              ObjLibExtParams **madeObj)
{
   *madeObj = nullptr;
   return gDigestHooks != nullptr ? gDigestHooks->childOfDigest(parent, param, madeObj)
                                  : (DiskLibError)DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError DiskLibDigestClone(DiskHandle source, const char *parentPath,
                                DiskLibCreateParam *params, DiskLibProgressFunc progress,
                                void *data, KeySafeUserRing *keyRing, bool grow, bool full,
                                bool encodingSpecified, int32_t encoding,
                                DiskLibDigestCloneFunc clone)
{
   return gDigestHooks != nullptr
             ? gDigestHooks->clone(source, parentPath, params, progress, data, keyRing, grow,
                                   full, encodingSpecified, encoding, clone)
             : clone(source, parentPath, params, progress, data, keyRing, grow, full,
                     encodingSpecified, encoding);
}

DiskLibError DiskLibDigestAttach(DiskHandle parent, DiskHandle child)
{
   return gDigestHooks != nullptr ? gDigestHooks->attach(parent, child)
                                  : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
}

void DiskLibDigestHoldHeader(DiskHandle h)
{
   if (gDigestHooks != nullptr) {
      gDigestHooks->holdHeader(h);
   }
}

void DiskLibDigestReleaseHeader(DiskHandle h)
{
   if (gDigestHooks != nullptr) {
      gDigestHooks->releaseHeader(h);
   }
}

DiskLibError DiskLibDigestMarkCombine(DiskHandle h, uint32_t linkOffset, uint32_t numLinks,
                                      void **mark)
{
   *mark = nullptr;
   return gDigestHooks != nullptr ? gDigestHooks->markCombine(h, linkOffset, numLinks, mark)
                                  : (DiskLibError)DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibDigestEndCombineMark(DiskHandle h, void *mark, bool clear)
{
   return gDigestHooks != nullptr && mark != nullptr
             ? gDigestHooks->endCombineMark(h, mark, clear)
             : (DiskLibError)DISKLIBERR_SUCCESS;
}

void DiskLib_InvalidateDigestHashes(DiskHandle h)
{
   if (gDigestHooks != nullptr) {
      gDigestHooks->invalidate(h);
   }
}

DiskLibError DiskLib_ClearDigestDiskHandle(DiskHandle h)
{
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   return gDigestHooks != nullptr ? gDigestHooks->clearHandle(h)
                                  : (DiskLibError)DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibDigestDiskCreateAndProcess(const char *path, KeySafeUserRing *ring,
                                               DiskLibDigestProgressFunc progress, void *data)
{
   return gDigestHooks != nullptr ? gDigestHooks->createAndProcess(path, ring, progress, data)
                                  : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
}

DiskLibError DiskLibDigestGrow(DiskHandle h, KeySafeUserRing *keyRing, uint64_t newCapacity,
                               bool recomputeGeometry, DiskLibProgressFunc progress,
                               void *progressData, DiskHandle *newHandle, bool *handleClosed)
{
   return gDigestHooks != nullptr
             ? gDigestHooks->grow(h, keyRing, newCapacity, recomputeGeometry, progress,
                                  progressData, newHandle, handleClosed)
             : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
}

}  // extern "C"
