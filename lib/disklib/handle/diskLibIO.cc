/*
 * Sector I/O of an open disk: every transfer takes an I/O context from the
 * handle's pool, travels down the chain under the context's completion
 * token, and completes exactly once: through the caller's completion, or
 * into the result slot of a synchronous caller waiting in DiskLib_Wait.
 * The one exception is a synchronous transfer the chain carries out at once
 * (TransferAtOnce), which needs neither a context nor a wait.
 *
 * The completion writes the trace of the option traceLevel (1: one line per
 * transfer, 2: per entry, 3: a checksum, 4: per sector, 5: a hex dump),
 * counts the transfer and tells the change tracker which range was written.
 * Contexts hold up to 128 vector entries inline, so ordinary transfers
 * allocate nothing once the pool is warm.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/chains/chain.h"
#include "disklib/diskLibChangeTracker.h"
#include "disklib/handle/diskLibDigestHooks.h"
#include "disklib/diskLibInt.h"
#include "file/fileIO.h"
#include "file/fileIOVectored.h"
#include "objlib/fileBackend.h"
#include "core/checksum.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "partition/partition.h"

namespace {

constexpr uint64_t kSectorSize = 512;
/* Sector counts above this would wrap when turned into bytes. */
constexpr uint64_t kMaxSectors = 1ull << 55;
constexpr uint32_t kInlineEntries = 128;
constexpr uint32_t kStatsEvery = 50000;
constexpr int kDebug5 = DISKLIB_LOG_DEBUG1 + 4;
constexpr int kDebug10 = DISKLIB_LOG_DEBUG1 + 9;
/* Levels past the last count as info, which would break the one test of
 * the first debug level for all of them. */
static_assert(kDebug10 < LOG_LEVEL_COUNT, "debug levels must stay real levels");

}  // namespace

/* One transfer in flight. */
struct DiskLibIOContext {
   DiskLibCompletionFn callback;
   void *clientData;
   IOVector vector;
   struct iovec entries[kInlineEntries];
   DiskLibError *syncResult;
   uint32_t id;
   DiskLibAsyncToken token;
   bool split;
   bool merged;
   DiskHandle handle;
};

namespace {

void HexDump(const unsigned char *sector)
{
   for (uint32_t line = 0; line < 32; line++) {
      const unsigned char *p = sector + line * 16;
      char hex[16 * 3 + 1];
      char text[17];
      for (uint32_t i = 0; i < 16; i++) {
         static const char digits[] = "0123456789abcdef";
         hex[i * 3] = digits[p[i] >> 4];
         hex[i * 3 + 1] = digits[p[i] & 15];
         hex[i * 3 + 2] = ' ';
         text[i] = p[i] >= 32 && p[i] <= 126 ? (char)p[i] : '.';
      }
      hex[48] = '\0';
      text[16] = '\0';
      DISKLIB_LIBLOG(DISKLIB_LOG_INFO, "%s%s\n", hex, text);
   }
}

void Trace(const IOVector *v, int level)
{
   const char *kind = v->read ? "read " : "write";
   DISKLIB_LIBLOG(DISKLIB_LOG_INFO, "TRACE: %s s: %lu    n: %lu : %d\n", kind,
                  (unsigned long)v->startSector, (unsigned long)v->numSectors,
                  (int)v->numEntries);
   if (level >= 2) {
      for (uint32_t i = 0; i < v->numEntries; i++) {
         DISKLIB_LIBLOG(DISKLIB_LOG_INFO, "TRACE: [%d]: %p:%zu\n", (int)i, v->entries[i].iov_base,
                        v->entries[i].iov_len);
      }
   }
   if (level < 3) {
      return;
   }
   size_t bytes = v->numSectors * kSectorSize;
   unsigned char *flat = static_cast<unsigned char *>(Util_SafeCalloc(1, bytes != 0 ? bytes : 1));
   IOV_WriteIovToBuf(v->entries, v->numEntries, flat, bytes);
   DISKLIB_LIBLOG(DISKLIB_LOG_INFO, "CHECKSUM: %s s: %lu    n: %lu : %#08x\n", kind,
                  (unsigned long)v->startSector, (unsigned long)v->numSectors,
                  Util_XorChecksumWords(flat, bytes));
   for (uint64_t s = 0; level >= 4 && s < v->numSectors; s++) {
      DISKLIB_LIBLOG(DISKLIB_LOG_INFO, "CHECKSUM:  sector: %lu     :     %#08x\n",
                     (unsigned long)(v->startSector + s),
                     Util_XorChecksumWords(flat + s * kSectorSize, kSectorSize));
      if (level >= 5) {
         HexDump(flat + s * kSectorSize);
      }
   }
   free(flat);
}

/* Trace, counters and the failure line of one finished transfer; quiet:
 * the debug lines were just found not to show. */
void Bookkeeping(DiskLibIOContext *c, DiskLibError err, bool quiet)
{
   int level = DiskLib_GetOptions()->traceLevel;
   if (level >= 1 && level <= 5) {
      Trace(&c->vector, level);
   }
   DiskLibCountCompletedIO();
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "RWv failed ioId: #%d (%d) (%d) %s.\n", (int)c->id,
                     (int)err, (int)DISKLIB_ERROR_CODE(err), "");
   } else if (!quiet) {
      DISKLIB_LIBLOG(kDebug10, "I/O #%d completed successfully (%d ops Qed).\n", (int)c->id,
                     (int)(c->handle->inFlight - 1));
   }
}

void ReleaseContext(DiskLibIOContext *c)
{
   free(c->vector.allocEntries);
   FreeList_Release(c);
}

/* The end of a transfer, with or without a context: what the change
 * tracker, the counters and the trace hear of it. */
void Account(DiskHandle h, DiskLibIOContext *c, DiskLibError err, bool quiet = false)
{
   uint32_t code = DISKLIB_ERROR_CODE(err);
   if (!c->vector.read && code != DISKLIBERR_RDONLY && code != DISKLIBERR_OUTOFRANGE &&
       h->changeTracker != nullptr) {
      DiskLibChangeTrackerOpsOf(h->changeTracker)
         ->Record(h->changeTracker, c->vector.startSector, c->vector.numSectors);
   }
   Bookkeeping(c, err, quiet);
   h->inFlight--;
   h->numIOs++;
   if (c->split) {
      h->numSplitIOs++;
   } else if (c->merged) {
      h->numMergedIOs++;
   }
   if (h->numIOs % kStatsEvery == 0) {
      DISKLIB_LIBLOG(DISKLIB_LOG_INFO, "numIOs = %d numMergedIOs = %d numSplitIOs = %d\n",
                     (int)h->numIOs, (int)h->numMergedIOs, (int)h->numSplitIOs);
   }
}

void Completed(void *data, DiskLibError err)
{
   DiskLibIOContext *c = static_cast<DiskLibIOContext *>(data);
   Account(c->handle, c, err);
   DiskLibCompletionFn cb = c->callback;
   void *cd = c->clientData;
   DiskLibError *slot = c->syncResult;
   ReleaseContext(c);
   if (cb != nullptr) {
      cb(cd, err);
      return;
   }
   *slot = err;
}

/* What the usual road's completion does at the end of a transfer done at
 * once: kept out of TransferAtOnce, which stays small enough to sit in its
 * caller's frame. */
__attribute__((noinline)) DiskLibError FinishAtOnce(DiskHandle h, const IOVector *v, uint32_t id)
{
   if (!v->read && h->digestHandle != nullptr) {
      DiskLibDigestAfterWrite(h);
   }
   DiskLibIOContext c;
   c.vector = *v;
   c.id = id;
   c.split = false;
   c.merged = false;
   c.handle = h;
   DiskLibError result = DISKLIBERR_SUCCESS;
   Account(h, &c, result, true);
   if (h->changeTracker != nullptr) {
      DiskLibChangeTrackerOpsOf(h->changeTracker)->Flush(h->changeTracker);
   }
   return result;
}

/*
 * A synchronous transfer with nothing else of the handle in flight that one
 * link's extent carries out at once (one grain of a loaded table, most 4 KiB
 * requests): done on the calling thread, with the same answer, trace,
 * counters and change-tracker steps as the usual road, whose wait would
 * find nothing else of this transfer to complete.  FALSE: the usual road.
 * Asynchronous callers always take the usual road, so their completions
 * run where they always ran.  Asked only while the debug lines cannot show.
 * Inlined: the system call returns into the caller's frame, not through one
 * more (every frame a system call returns through costs).
 */
inline __attribute__((always_inline)) bool TransferAtOnce(DiskHandle h, const IOVector *v,
                                                          uint32_t id, DiskLibError *result)
{
   /* The roads move a file's bytes around the file layers: only while those
    * would make the system's own calls. */
   if (!FileIOVectoredUsesSystemCalls() || !FileBE_UsesRealPlatform()) {
      return false;
   }
   /* Only the header is copied: a zero read fills the caller's buffers. */
   IOVector work = *v;
   h->inFlight++;
   ExtentDirectPlace place;
   int found = DiskChainDirectPlace(h->chain, &work, 0, &place);
   if (found == DISKCHAIN_DIRECT_NONE ||
       (found == DISKCHAIN_DIRECT_MOVE && !DiskChainDirectMove(&place, &work))) {
      h->inFlight--;
      return false;
   }
   *result = FinishAtOnce(h, &work, id);
   return true;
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

DiskLibError Transfer(DiskHandle h, uint64_t first, uint64_t count, void *buffer, bool read,
                      DiskLibCompletionFn completion, void *clientData)
{
   if (buffer == nullptr || count > kMaxSectors) {
      return Deliver(completion, clientData, DISKLIBERR_INVAL);
   }
   IOVector v;
   struct iovec entry;
   IOV_MakeSingle(&v, &entry, first, count, kSectorSize, buffer, read);
   return DiskLibRWv(h, &v, completion, clientData);
}

/* The partition code's sector callbacks over a handle, synchronous. */
bool ReadSectors(void *handle, uint64_t first, uint64_t count, void *buffer)
{
   return DISKLIB_SUCCEEDED(
      DiskLib_Read(static_cast<DiskHandle>(handle), first, count, buffer, nullptr, nullptr));
}

bool WriteSectors(void *handle, uint64_t first, uint64_t count, const void *buffer)
{
   return DISKLIB_SUCCEEDED(
      DiskLib_Write(static_cast<DiskHandle>(handle), first, count, buffer, nullptr, nullptr));
}

}  // namespace

extern "C" {

DiskLibError DiskLib_UpdateGptHeader(DiskHandle h, bool *changed)
{
   static const char fn[] = "DiskLib_UpdateGptHeader";
   if (changed != nullptr) {
      *changed = false;
   }
   if (h == nullptr) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid disk handle passed.\n", fn);
      return DISKLIBERR_INVAL;
   }
   ChainInfo *info = nullptr;
   DiskLibError err = DiskChainGetInfo(h->chain, &info);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk info : %s (%d).\n", fn,
                     DiskLib_Err2String(err), (int)err);
      return err;
   }
   uint64_t capacity = info->links[0]->capacity;
   DiskChainFreeInfo(info);
   bool moved = false;
   if (!Partition_UpdateBackupGpt(ReadSectors, h, WriteSectors, h, kSectorSize, capacity,
                                  &moved)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to rewrite the GPT headers.\n", fn);
      return DiskLib_MakeErrorFromFileIO(FILEIO_GENERIC);
   }
   if (changed != nullptr) {
      *changed = moved;
   }
   return DISKLIBERR_SUCCESS;
}

size_t DiskLibIOContextSize(void)
{
   return sizeof(DiskLibIOContext);
}

DiskLibError DiskLibRWv(DiskHandle h, const IOVector *v, DiskLibCompletionFn completion,
                        void *clientData)
{
   DiskLibError syncResult = DISKLIBERR_ASYNC;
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
   if (!v->read && h->digestHandle != nullptr) {
      DiskLibError journalErr = DiskLibDigestBeforeWrite(h, v->startSector, v->numSectors);
      if (DISKLIB_FAILED(journalErr)) {
         return Deliver(completion, clientData, journalErr);
      }
   }
   /* Every debug level shows only where the first does: one test answers
    * for the whole request. */
   bool quiet = !Log_LevelMayShow(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1));
   if (!quiet) {
      DISKLIB_LIBLOG(kDebug5,
                     "(#%d) RWv - %s, numEntries: %d, numBytes %lu, startSector: %lu, "
                     "numSectors: %lu\n",
                     (int)id, v->read ? "read" : "write", (int)v->numEntries,
                     (unsigned long)v->numBytes, (unsigned long)v->startSector,
                     (unsigned long)v->numSectors);
   }
   DiskLibError atOnce;
   if (completion == nullptr && h->inFlight == 0 && quiet && TransferAtOnce(h, v, id, &atOnce)) {
      return atOnce;
   }
   DiskLibIOContext *c = static_cast<DiskLibIOContext *>(FreeList_Alloc(&h->ioContextPool));
   c->callback = completion;
   c->clientData = clientData;
   c->syncResult = &syncResult;
   c->id = id;
   c->handle = h;
   c->split = false;
   c->merged = false;
   IOV_Clone(v, kInlineEntries, c->entries, &c->vector);
   c->token = {};
   c->token.bytesRemaining = v->numBytes;
   c->token.completion = Completed;
   c->token.clientData = c;
   h->inFlight++;
   DiskLibError err = DiskChainRWv(h->chain, &c->vector, &c->token, 0);
   if (!v->read && h->digestHandle != nullptr) {
      DiskLibDigestAfterWrite(h);
   }
   if (DISKLIB_ERROR_CODE(err) != DISKLIBERR_ASYNC) {
      /* Finished without the token: complete it here, once. */
      Completed(c, err);
      return completion != nullptr ? (DiskLibError)DISKLIBERR_ASYNC : syncResult;
   }
   if (completion != nullptr) {
      return DISKLIBERR_ASYNC;
   }
   /* A completion may issue I/O in another link: wait until the slot
    * holds the answer. */
   for (uint32_t turn = 0; syncResult == DISKLIBERR_ASYNC && turn < 1000; turn++) {
      DiskLib_Wait(h);
   }
   if (syncResult == DISKLIBERR_ASYNC) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "no answer. numBytes didn't reach 0. Dumping iov.\n");
      IOV_Log(v);
      Panic_Fatal("VERIFY %s:%d bugNr=%d\n", "lib/disklib/diskLib", 4408, 24092);
   }
   return syncResult;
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
   if (h->changeTracker != nullptr) {
      DiskLibChangeTrackerOpsOf(h->changeTracker)->Flush(h->changeTracker);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_SetCallback(DiskHandle h, void *callback, void *clientData)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (h == nullptr) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to set callback on invalid handle: %s (%d).\n",
                     DiskLib_Err2String(DISKLIBERR_INVAL), (int)DISKLIBERR_INVAL);
      return DISKLIBERR_INVAL;
   }
   DiskChainSetCallback(h->chain, callback, clientData);
   return DISKLIBERR_SUCCESS;
}

bool DiskLib_IsValidIOV(const IOVector *v)
{
   uint64_t sum = 0;
   bool valid = true;
   for (uint32_t i = 0; i < v->numEntries; i++) {
      if (v->entries[i].iov_base == nullptr) {
         valid = false;
         break;
      }
      if (v->entries[i].iov_base == IOV_MARKER_BASE && v->entries[i].iov_len == 0) {
         return true;
      }
      sum += v->entries[i].iov_len;
   }
   valid = valid && sum == v->numBytes &&
           (v->numBytes + kSectorSize - 1) / kSectorSize == v->numSectors;
   if (!valid) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "iov not valid:\n");
      IOV_Log(v);
   }
   return valid;
}

}  // extern "C"
