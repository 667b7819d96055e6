/*
 * Opening and closing a disk, and its sector I/O: the handle lives in the
 * private area of the disk's chain, every transfer travels down the chain
 * under a completion token, and a synchronous caller waits for its token.
 *
 * Companions of a handle that other layers provide (digest disk, filters,
 * sidecars, change tracking, the partition check) are not attached yet:
 * their open steps do nothing.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "disklib/chain.h"
#include "disklib/diskLibInt.h"
#include "file/file.h"
#include "misc/panic.h"
#include "misc/safeAlloc.h"

namespace {

constexpr uint64_t kSectorSize = 512;
/* Sector counts above this would wrap when turned into bytes. */
constexpr uint64_t kMaxSectors = 1ull << 55;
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
   ChainInfo *info = nullptr;
   err = DiskChainGetInfo(chain, &info);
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

/* One transfer in flight. */
struct IOContext {
   DiskHandle handle;
   DiskLibCompletionFn callback;
   void *clientData;
   IOVector *vector;
   DiskLibAsyncToken token;
   uint32_t id;
   bool done;
   DiskLibError result;
};

void Bookkeeping(IOContext *c, DiskLibError err)
{
   DiskLibCountCompletedIO();
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "RWv failed ioId: #%d (%d) (%d) %s.\n", (int)c->id,
                     (int)err, (int)DISKLIB_ERROR_CODE(err), "");
   }
}

void Completed(void *data, DiskLibError err)
{
   IOContext *c = static_cast<IOContext *>(data);
   DiskHandle h = c->handle;
   Bookkeeping(c, err);
   h->inFlight--;
   h->numIOs++;
   if (h->numIOs % 50000 == 0) {
      DISKLIB_LIBLOG(DISKLIB_LOG_INFO, "numIOs = %d numMergedIOs = %d numSplitIOs = %d\n",
                     (int)h->numIOs, (int)h->numMergedIOs, (int)h->numSplitIOs);
   }
   IOV_Free(c->vector);
   if (c->callback != nullptr) {
      DiskLibCompletionFn cb = c->callback;
      void *cd = c->clientData;
      delete c;
      cb(cd, err);
      return;
   }
   c->result = err;
   c->done = true;
}

/* A result known before the chain is asked. */
DiskLibError Deliver(DiskLibCompletionFn completion, void *clientData, DiskLibError err)
{
   if (completion == nullptr) {
      return err;
   }
   completion(clientData, err);
   return DISKLIBERR_ASYNC;
}

DiskLibError RWv(DiskHandle h, const IOVector *v, DiskLibCompletionFn completion,
                 void *clientData)
{
   uint32_t id = DiskLibNextIOId();
   if (!DiskLib_IsInitialized()) {
      return Deliver(completion, clientData, DISKLIBERR_NOINIT);
   }
   if (v->numSectors == 0) {
      return Deliver(completion, clientData, DISKLIBERR_SUCCESS);
   }
   if (h == nullptr) {
      return Deliver(completion, clientData, DISKLIBERR_INVAL);
   }
   IOContext *c = new IOContext{};
   c->handle = h;
   c->callback = completion;
   c->clientData = clientData;
   c->vector = IOV_Duplicate(v);
   c->id = id;
   c->token.bytesRemaining = v->numBytes;
   c->token.completion = Completed;
   c->token.clientData = c;
   h->inFlight++;
   DiskChainRWv(h->chain, c->vector, &c->token, 0);
   if (completion != nullptr) {
      return DISKLIBERR_ASYNC;
   }
   for (uint32_t turn = 0; !c->done && turn < 1000; turn++) {
      DiskChainDrain(h->chain);
   }
   if (!c->done) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "no answer. numBytes didn't reach 0. Dumping iov.\n");
      IOV_Log(v);
      Panic_Fatal("VERIFY %s:%d bugNr=%d\n", "lib/disklib/diskLib", 4408, 24092);
   }
   DiskLibError err = c->result;
   delete c;
   return err;
}

DiskLibError Transfer(DiskHandle h, uint64_t first, uint64_t count, void *buffer, bool read,
                      DiskLibCompletionFn completion, void *clientData)
{
   if (buffer == nullptr || count > kMaxSectors) {
      return Deliver(completion, clientData, DISKLIBERR_INVAL);
   }
   IOVector v;
   struct iovec entry;
   IOV_MakeSingle(&v, &entry, first, count, kSectorSize, buffer, read);
   return RWv(h, &v, completion, clientData);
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
   DiskLibHandleListRemove(h);
   DiskLibError err = DiskChainClose(h->chain);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to close handle \"%p\".\n", (void *)h);
      return err;
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "Closed %p (latencyUS %lu).\n", (void *)h,
                  (unsigned long)(NowUS() - start));
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_Read(DiskHandle h, uint64_t first, uint64_t count, void *buffer,
                          DiskLibCompletionFn completion, void *clientData)
{
   return Transfer(h, first, count, buffer, true, completion, clientData);
}

DiskLibError DiskLib_Write(DiskHandle h, uint64_t first, uint64_t count, const void *buffer,
                           DiskLibCompletionFn completion, void *clientData)
{
   return Transfer(h, first, count, const_cast<void *>(buffer), false, completion, clientData);
}

DiskLibError DiskLib_Sync(DiskHandle h, DiskLibCompletionFn completion, void *)
{
   if (h == nullptr) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Invalid disk handle.\n");
      return DISKLIBERR_INVAL;
   }
   if (completion != nullptr) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Asynchronous mode not implemented yet.");
      return DISKLIBERR_INVAL;
   }
   DiskLibError err = DiskChainSyncData(h->chain);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to flush disk: %s(%d).\n",
                     DiskLib_Err2String(err), (int)err);
   }
   return err;
}

DiskLibError DiskLib_Wait(DiskHandle h)
{
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   /* A completion in one link may issue I/O in another: drain until every
    * transfer of the handle has completed. */
   for (uint32_t turn = 0; turn == 0 || (h->inFlight > 0 && turn < 1000); turn++) {
      DiskChainDrain(h->chain);
   }
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"
