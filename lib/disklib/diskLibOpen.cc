/*
 * Opening and closing a disk: the handle lives in the private area of the
 * disk's chain and is listed from the chain open until its close.
 *
 * Companions of a handle: a disk that names a digest disk opens it
 * (diskLibDigest.h; a digest that fails to open is only logged); a disk that
 * names I/O filters or sidecars is refused
 * for I/O rather than read or written past them; change tracking resumes
 * from the leaf's tracking file (diskLibBlockTrack.h).
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "disklib/chain.h"
#include "disklib/chainCheck.h"
#include "disklib/diskLibBlockTrack.h"
#include "disklib/diskLibDevicePartitions.h"
#include "disklib/diskLibDigest.h"
#include "disklib/diskLibFilter.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibSidecar.h"
#include "disklib/diskLibVdfm.h"
#include "file/file.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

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

/* The path as the chain opens it; false when it cannot be made absolute. */
bool OpenPath(const char *given, std::string *out)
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
   char *safe = DiskLibLogSafePath(given->path);
   if (!OpenPath(given->path, &path)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get full path for '%s'.\n", fn, safe);
      free(safe);
      return DISKLIBERR_INVALIDDISK;
   }
   params.path = path.c_str();
   params.openFlags = flags;
   DISKLIB_LIBLOG(DISKLIB_LOG_TRIVIA, "Opening \"%s\": flags \"0x%08x\"\n", safe, flags);
   DiskChain *chain = nullptr;
   DiskLibError err = DiskChainOpen(&params, sizeof(DiskHandleRecord), &chain);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to open '%s' with flags %#x %s (%d).\n", safe,
                     flags, DiskLib_Err2String(err), (int)err);
      free(safe);
      return err;
   }
   DiskHandle h = static_cast<DiskHandle>(chain->privateArea);
   h->openFlags = flags;
   h->multiWriterHandoff = 0;
   h->closeChain = CloseChain;
   DiskLibHandleListAdd(h);
   DiskLibHandleIOContextPoolInit(h, (uint32_t)DiskLibIOContextSize());
   ChainInfo *info = nullptr;
   err = DiskChainGetInfo(chain, &info);
   if (DISKLIB_SUCCEEDED(err)) {
      err = AttachCompanions(h, &params, info, safe);
      if (DISKLIB_FAILED(err)) {
         DiskChainFreeInfo(info);
      }
   }
   if (DISKLIB_FAILED(err)) {
      DiskLib_Close(h);
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to open '%s' with flags %#x %s (%d).\n", safe,
                     flags, DiskLib_Err2String(err), (int)err);
      free(safe);
      return err;
   }
   DiskLibCreateType type = info->links[0]->createType;
   DiskChainFreeInfo(info);
   if (infoOut != nullptr) {
      err = DiskLibGetInfo(h, infoOut, true, false, nullptr);
      if (DISKLIB_FAILED(err)) {
         DiskLib_Close(h);
         free(safe);
         return err;
      }
   }
   *out = h;
   DISKLIB_LIBLOG(DISKLIB_LOG_TRIVIA,
                  "Opened \"%s\" (flags %#x, type %s, handle %p, latencyUS %lu).\n", safe, flags,
                  DiskLib_CreateTypeNameChecked(type), (void *)h,
                  (unsigned long)(NowUS() - start));
   free(safe);
   return DISKLIBERR_SUCCESS;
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

}  // extern "C"
