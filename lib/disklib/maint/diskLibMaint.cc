// Whole-disk jobs, key operations and combine checks over the chain.
#include "disklib/maint/diskLibMaint.h"

#include "keySafe/keySafe.h"
#include "disklib/chains/chain.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/diskLibInt.h"
#include "disklib/handle/diskLibSize.h"
#include "file/file.h"

namespace {

// These bits are tested against the handle's openFlags in DiskLib_Unmap, so they must match the
// values stored there at open.
constexpr uint32_t kOpenNoIO = 0x1u;
constexpr uint32_t kOpenRdonly = 0x4u;

// Receives the outcome of a job that a caller waits for. It lives on that caller's stack, so the
// caller must not return while the job can still complete. The initial ASYNC means no completion
// has run yet.
struct SyncResult {
   DiskLibError err = DISKLIBERR_ASYNC;
};

// Stands in for the caller's completion when none is given; data must point to a SyncResult.
void StoreResult(void *data, DiskLibError err)
{
   static_cast<SyncResult *>(data)->err = err;
}

// Shared entry test: NOINIT takes precedence over INVAL, and success means that h->chain may be
// dereferenced.
DiskLibError Check(DiskHandle h)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   return h == nullptr || h->chain == nullptr ? (DiskLibError)DISKLIBERR_INVAL
                                              : (DiskLibError)DISKLIBERR_SUCCESS;
}

/* The answer of a job started with StoreResult as its completion. */
DiskLibError Finish(DiskHandle h, DiskLibError started, const SyncResult &result)
{
   // Any code other than ASYNC is already the final answer and the job's completion is not waited
   // for. Only the code part is compared, since an error value can carry a second code beside it.
   if (DISKLIB_ERROR_CODE(started) != DISKLIBERR_ASYNC) {
      return started;
   }
   // The result is read only after the wait; read earlier, it could still hold the initial ASYNC.
   DiskLib_Wait(h);
   return result.err;
}

DiskLibError SetHint(DiskHandle h, uint32_t hint)
{
   return h->chain->ops->SetPerformanceHint(h->chain, hint);
}

// Puts hint 0 back after a job. A failure here is always logged, but it replaces *err only when
// the job itself succeeded, so the job's own error is never hidden.
void RestoreHint(DiskHandle h, DiskLibError *err)
{
   DiskLibError hintErr = SetHint(h, 0);
   if (DISKLIB_FAILED(hintErr)) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING),
                "DISKLIB-LIB_MISC   : %s: Failed to restore normal disk performance hint.\n",
                "DiskLibRestoreDiskPolicyCB");
      if (DISKLIB_SUCCEEDED(*err)) {
         *err = hintErr;
      }
   }
}

// Context for an asynchronous shrink, allocated on the heap because DiskLib_Shrink may return
// before the job ends. Exactly one side frees it: ShrinkFinished when the job completes, or
// DiskLib_Shrink when the chain answers at once.
struct ShrinkDone {
   DiskHandle handle;
   DiskLibAsyncCompletion completion;
   void *completionData;
};

// Completion handed to the chain for every shrink. It resets the hints first, so the error passed
// on can include a failed restore, and calls the real completion last.
void ShrinkFinished(void *data, DiskLibError err)
{
   ShrinkDone *d = static_cast<ShrinkDone *>(data);
   RestoreHint(d->handle, &err);
   SetHint(d->handle, 2);
   // The callback and its data are copied out so the context can be freed before the callback
   // runs; nothing here touches the context or the handle afterwards.
   DiskLibAsyncCompletion completion = d->completion;
   void *completionData = d->completionData;
   delete d;
   completion(completionData, err);
}

}  // namespace

extern "C" {

// Runs a shrink with or without a completion through the same path: without one, StoreResult takes
// its place and the call waits. The completion gets the final result only if ASYNC was returned;
// any other code comes back directly and the completion is not called.
DiskLibError DiskLib_Shrink(DiskHandle h, DiskLibProgressFunc progress, void *progressData,
                            DiskLibAsyncCompletion completion, void *completionData,
                            uint32_t arg1, uint32_t arg2)
{
   DiskLibError err = Check(h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // A chain that refuses this hint ends the call before any work starts. The result of the later
   // hint 3 is not examined.
   err = SetHint(h, 1);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_INFO, "Shrink (%s) chain %p.\n",
                  completion != nullptr ? "Asynchronous" : "Synchronous", (void *)h->chain);
   SetHint(h, 3);
   SyncResult result;
   // In the synchronous case the context points at the local result, which stays valid because
   // Finish waits before this function returns.
   ShrinkDone *done = new ShrinkDone{h, completion != nullptr ? completion : StoreResult,
                                     completion != nullptr ? completionData : &result};
   err = h->chain->ops->Shrink(h->chain, progress, progressData, ShrinkFinished, done, arg1,
                               arg2);
   if (DISKLIB_ERROR_CODE(err) != DISKLIBERR_ASYNC) {
      /* The chain answered at once: its completion will not run. */
      delete done;
      RestoreHint(h, &err);
      return err;
   }
   return completion != nullptr ? err : Finish(h, err, result);
}

// With a completion, returns what the chain answers; without one, waits through Finish and returns
// the stored result.
DiskLibError DiskLib_ShrinkCancel(DiskHandle h, DiskLibAsyncCompletion completion,
                                  void *completionData)
{
   DiskLibError err = Check(h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_INFO, "Shrink cancel (%s) chain %p.\n",
                  completion != nullptr ? "Asynchronous" : "Synchronous", (void *)h->chain);
   SyncResult result;
   err = h->chain->ops->ShrinkCancel(h->chain, completion != nullptr ? completion : StoreResult,
                                     completion != nullptr ? completionData : &result);
   return completion != nullptr ? err : Finish(h, err, result);
}

// start and count are in sectors and go to the chain unchanged. As with the other jobs here,
// leaving out the completion makes the call wait for the outcome.
DiskLibError DiskLib_Unmap(DiskHandle h, uint64_t start, uint64_t count,
                           DiskLibProgressFunc progress, void *progressData,
                           DiskLibAsyncCompletion completion, void *completionData)
{
   DiskLibError err = Check(h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Tested before the chain is called, so a handle opened with either flag gets RDONLY and
   // nothing is unmapped.
   if ((h->openFlags & (kOpenNoIO | kOpenRdonly)) != 0) {
      return DISKLIBERR_RDONLY;
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_VERBOSE, "(%s) unmap from sector %lu for %lu sectors chain %p.\n",
                  completion != nullptr ? "Asynchronous" : "Synchronous", (unsigned long)start,
                  (unsigned long)count, (void *)h->chain);
   SyncResult result;
   err = h->chain->ops->Unmap(h->chain, start, count, progress, progressData,
                              completion != nullptr ? completion : StoreResult,
                              completion != nullptr ? completionData : &result);
   return completion != nullptr ? err : Finish(h, err, result);
}

// Always synchronous: the job reports through StoreResult and the call waits when the chain
// answers ASYNC.
DiskLibError DiskLib_Defragment(DiskHandle h, DiskLibProgressFunc progress, void *progressData,
                                uint32_t arg)
{
   DiskLibError err = Check(h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = SetHint(h, 1);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_INFO, "Defragment chain %p.\n", (void *)h->chain);
   SyncResult result;
   /* The argument names no directory on this host: the rewritten files go
    * beside the old ones. */
   (void)arg;
   err = h->chain->ops->Defragment(h->chain, progress, progressData, StoreResult, &result,
                                   nullptr);
   if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_ASYNC) {
      DiskLib_Wait(h);
      err = result.err;
   }
   // Reached whether the job succeeded, failed at once or failed later, so the hint set above
   // never outlasts the call.
   RestoreHint(h, &err);
   return err;
}

// Needs a ring with at least one key; a null or empty ring gives NOKEY and leaves the chain alone.
// The ring's locators are followed first, and a failure there is returned as KEYSAFE with the key
// library's own code attached.
DiskLibError DiskLib_Rekey(DiskHandle h, KeySafeUserRing *ring)
{
   DiskLibError err = Check(h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (ring != nullptr) {
      KeySafeError kerr = KeySafeUserRing_FollowAllLocators(nullptr, ring);
      if (kerr != KEYSAFE_ERROR_SUCCESS) {
         return DiskLib_MakeError(DISKLIBERR_KEYSAFE, kerr);
      }
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_INFO, "Shallow rekey chain %p.\n", (void *)h->chain);
   if (ring == nullptr || KeySafeUserRing_IsEmpty(ring)) {
      return DISKLIBERR_NOKEY;
   }
   return h->chain->ops->Rekey(h->chain, nullptr, ring);
}

// Builds a temporary ring holding one key and passes it to DiskLib_Rekey. The ring belongs to this
// function and is destroyed whether adding the key or the rekey fails.
DiskLibError DiskLib_RekeyWithFQID(DiskHandle h, const char *keyId, KeyLocatorState *state)
{
   // A null state goes on with a null ring, so the handle checks still run and a valid handle gets
   // NOKEY.
   if (state == nullptr) {
      return DiskLib_Rekey(h, nullptr);
   }
   KeySafeUserRing *ring = nullptr;
   if (KeySafeUserRing_Create(&ring) != KEYSAFE_ERROR_SUCCESS) {
      return DISKLIBERR_KEYSAFE;
   }
   KeySafeError kerr =
      KeySafeUserRing_AddFQID(ring, nullptr, keyId != nullptr ? keyId : "", state);
   DiskLibError err = kerr != KEYSAFE_ERROR_SUCCESS ? DiskLib_MakeError(DISKLIBERR_KEYSAFE, kerr)
                                                    : DiskLib_Rekey(h, ring);
   KeySafeUserRing_Destroy(ring);
   return err;
}

// Makes its own checks instead of using Check: an uninitialized library answers INVAL here, not
// NOINIT. The ring is passed to the chain without being examined.
DiskLibError DiskLib_ReencryptDescriptor(DiskHandle h, KeySafeUserRing *ring)
{
   if (!DiskLib_IsInitialized()) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING),
                "DiskLib_ReencryptDescriptor called on uninitialized DiskLib\n");
      return DISKLIBERR_INVAL;
   }
   if (h == nullptr || h->chain == nullptr) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "incorrect ReencryptDescriptor operation\n");
      return DISKLIBERR_INVAL;
   }
   return h->chain->ops->ReencryptDescriptor(h->chain, ring);
}

// Checks the link range and then the free space where the destination link is stored. A cheap
// estimate is tried first; the precise count, the only part that reports progress, runs only when
// the estimate does not fit. No links are combined here.
DiskLibError DiskLib_IsCombinePossible(DiskHandle h, uint32_t linkOffset, uint32_t numLinks,
                                       DiskLibProgressFunc progress, void *progressData)
{
   static const char fn[] = "DiskLib_IsCombinePossible";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   // At least two links are required, so the 0 that DiskLib_SpaceNeededForCombine takes as every
   // link is refused here.
   if (numLinks < 2 || h == nullptr || h->chain == nullptr) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: Invalid handle or numLinksToCombine: %u.\n", fn,
                     numLinks);
      return DISKLIBERR_INVAL;
   }
   ChainInfo *info = nullptr;
   DiskLibError err = DiskChainGetInfo(h->chain, &info);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: Failed to get disk info : %s (%d).\n", fn,
                     DiskLib_Err2String(err), (int)err);
      return err;
   }
   // The length is copied out because the info is freed on the next line.
   uint32_t length = (uint32_t)info->numLinks;
   DiskChainFreeInfo(info);
   // The first two tests keep the sum from wrapping. In a chain of 5 links, offset 2 with 3 links
   // ends at index 4 and passes; offset 3 with 3 links ends at index 5 and is refused.
   if (linkOffset >= length || numLinks > length || linkOffset + numLinks - 1 >= length) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING,
                     "Invalid numLinks, linkOffset or their sum:%d %d, chainLen = %d\n",
                     (int)numLinks, (int)linkOffset, (int)length);
      return DISKLIBERR_INVAL;
   }
   // The destination is the last link of the range, counted from the head of the list: offset 2
   // with 3 links takes 4 steps to index 4. The range check above guarantees that the walk stays
   // inside the list.
   DiskChainNode *destination = h->chain->links;
   for (uint32_t i = 0; i < linkOffset + numLinks - 1; i++) {
      destination = destination->next;
   }
   const char *destPath = DiskLinkGetDescriptorPath(destination->link);
   uint64_t freeBytes = DiskLibFreeBytes(destPath);
   // All bits set is the failure value, so it must be caught before the comparison below, where it
   // would look like ample space.
   if (freeBytes == ~0ull) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: Could not get free space on disk using %s.\n", fn,
                     destPath);
      /* A FILEIO result with no file error under it would read as success. */
      return DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_GENERIC);
   }
   uint64_t need = 0;
   err = DiskLib_SpaceNeededForCombine(h, linkOffset, numLinks, false, nullptr, nullptr, &need);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: Failed to get (imprecise) space requirements.\n",
                     fn);
      return err;
   }
   if (freeBytes < need) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING,
                     "%s: Free disk space is less than imprecise space neeeded for combine "
                     "(0x%lx < 0x%lx, in sectors). Getting precise space needed for combine...\n",
                     fn, (unsigned long)(freeBytes / 512), (unsigned long)(need / 512));
      err = DiskLib_SpaceNeededForCombine(h, linkOffset, numLinks, true, progress, progressData,
                                          &need);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: Failed to get (precise) space requirements.\n",
                        fn);
         return err;
      }
      // Free space is read again so that the precise need is compared with a figure taken after
      // the count, not before it.
      freeBytes = DiskLibFreeBytes(destPath);
      if (freeBytes < need) {
         DISKLIB_LIBLOG(DISKLIB_LOG_WARNING,
                        "%s: Insufficient space for combine. Have %lu bytes, need %lu bytes.\n",
                        fn, (unsigned long)freeBytes, (unsigned long)need);
         // The second code carries the need in units of 64 KiB, rounded up: 100000 bytes become 2.
         return DiskLib_MakeError(DISKLIBERR_NOSPACE, (uint32_t)((need + 65535) / 65536));
      }
   }
   DISKLIB_LIBLOG(DISKLIB_LOG_INFO,
                  "%s: Combine %u links at %u. Need %lu MB of free space (%lu MB available)\n",
                  fn, numLinks, linkOffset, (unsigned long)(need >> 20),
                  (unsigned long)(freeBytes >> 20));
   return DISKLIBERR_SUCCESS;
}

// Checks only the library state and the handle; the link range goes to the chain as given, and its
// error is logged and returned unchanged.
DiskLibError DiskLib_FixDescriptorAfterCombine(DiskHandle h, uint32_t linkOffset,
                                               uint32_t numLinks)
{
   static const char fn[] = "DiskLib_FixDescriptorAfterCombine";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (h == nullptr || h->chain == nullptr) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: Invalid handle or offset: %d.\n", fn,
                     (int)linkOffset);
      return DISKLIBERR_INVAL;
   }
   DiskLibError err = h->chain->ops->FixDescriptorAfterCombine(h->chain, linkOffset, numLinks);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING,
                     "%s: Failed to update descriptor after combine: %s (%d).\n", fn,
                     DiskLib_Err2String(err), (int)err);
   }
   return err;
}

// Turns byte counts into whole sectors, rounding down, so 1000 bytes count as 1. The record is
// updated even without a callback. Returns false only when the callback does; a missing record or
// callback means carry on.
bool DiskLibProgressBytes(DiskLibProgressRecord *r, uint64_t doneBytes, uint64_t totalBytes)
{
   if (r == nullptr) {
      return true;
   }
   r->cur = doneBytes / 512;
   r->max = totalBytes / 512;
   return r->callback == nullptr || r->callback(r->callbackData, r->cur, r->max);
}

bool DiskLibFileSizeSupported(const char *path, uint64_t bytes, bool useDirectory)
{
   return DiskLib_IsSizeSupported(path, bytes, useDirectory);
}

}  // extern "C"
