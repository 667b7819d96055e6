/*
 * Whole-link jobs handed to every extent of a link: shrink and its cancel,
 * defragment and chunk invalidation.  The asynchronous ones always answer
 * ASYNC and report through one token whose byte count covers the whole
 * link, so the completion runs exactly once whatever each extent answers.
 */
#include <stdlib.h>

#include "disklib/descriptors/descriptor.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInt.h"
#include "disklib/links/link.h"
#include "core/safeAlloc.h"

// The prefix is joined to fmt by literal concatenation, so fmt must be a string literal and not a
// variable. The ## lets a call pass no arguments after it.
#define LINKLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LINK  : " fmt, ##__VA_ARGS__)

namespace {

constexpr uint64_t kSectorSize = 512;

// The extents hang on a list through their nodes. An extent with no node and the last one on the
// list both give null, which ends the walks below.
DiskExtent *NextExtent(DiskExtent *e)
{
   return e->node != nullptr && e->node->next != nullptr ? e->node->next->extent : nullptr;
}

bool CannotWrite(const DiskLink *l)
{
   return (l->openFlags & (DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY)) != 0;
}

const char *PathOf(DiskLink *l)
{
   return DiskLinkGetDescriptorPath(l);
}

/* The caller's completion behind a token, with the progress record the
 * job reported through. */
struct Wrapper {
   DiskLibAsyncCompletion completion;
   void *completionData;
   DiskLibProgressRecord *progress;
   DiskLibAsyncToken token;
};

// Token and wrapper are one allocation, so the callback and its data are copied out before the
// delete. The caller's completion runs last, when nothing of the job is left to touch. The
// progress record is null for defragment and cancel, and free takes that.
void WrapperDone(void *data, DiskLibError err)
{
   Wrapper *w = static_cast<Wrapper *>(data);
   DiskLibAsyncCompletion completion = w->completion;
   void *completionData = w->completionData;
   free(w->progress);
   delete w;
   if (completion != nullptr) {
      completion(completionData, err);
   }
}

// The wrapper lives on the heap until WrapperDone deletes it. Callers answer a job of 0 bytes
// through Complete instead, so the count given here is above 0.
Wrapper *NewWrapper(DiskLibAsyncCompletion completion, void *data, uint64_t bytes)
{
   Wrapper *w = new Wrapper{};
   w->completion = completion;
   w->completionData = data;
   w->token.bytesRemaining = bytes;
   w->token.completion = WrapperDone;
   w->token.clientData = w;
   return w;
}

// For answers given before a token exists. The completion then runs inside the caller's own call,
// before that call returns ASYNC.
void Complete(DiskLibAsyncCompletion completion, void *data, DiskLibError err)
{
   if (completion != nullptr) {
      completion(data, err);
   }
}

/*
 * An extent that answered at once reports its own length; when even its
 * length cannot be told, everything not yet reported goes with the answer
 * and the walk ends (false).
 */
bool ReportExtent(DiskLink *l, DiskExtent *e, DiskLibAsyncToken *token, DiskLibError result,
                  uint64_t *reported, uint64_t total)
{
   ExtentInfo *info = nullptr;
   DiskLibError err = e->iface->GetInfo != nullptr ? e->iface->GetInfo(e, &info)
                                                   : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to get extent info: %s\n", PathOf(l),
              DiskLib_Err2String(err));
      // The rest of the total goes out under this extent's result. Setting *reported to the total
      // then stops the caller's walk and leaves shrink no remainder to report.
      DiskLibAsyncTokenDone(token, total - *reported, result);
      *reported = total;
      return false;
   }
   uint64_t bytes = info->sectors * kSectorSize;
   Extent_FreeInfo(info);
   // Clipped so that the reports never add up to more than the total. With a total of 512000 and
   // 409600 already reported, an extent of 300 sectors (153600 bytes) reports just 102400.
   bytes = bytes < total - *reported ? bytes : total - *reported;
   *reported += bytes;
   DiskLibAsyncTokenDone(token, bytes, result);
   return true;
}

/* What an asynchronous extent reports itself is counted by its length,
 * so an answer at once from a later extent knows what is left. */
uint64_t ExtentBytes(DiskExtent *e)
{
   ExtentInfo *info = nullptr;
   if (e->iface->GetInfo == nullptr || DISKLIB_FAILED(e->iface->GetInfo(e, &info))) {
      return 0;
   }
   uint64_t bytes = info->sectors * kSectorSize;
   Extent_FreeInfo(info);
   return bytes;
}

struct CancelOne {
   DiskLibAsyncToken token;
   DiskLibAsyncToken *outer;
};

void CancelOneDone(void *data, DiskLibError err)
{
   CancelOne *one = static_cast<CancelOne *>(data);
   // The outer token is read before the delete, since the inner token is part of the same
   // allocation. One finished extent takes one unit off the link's count.
   DiskLibAsyncToken *outer = one->outer;
   delete one;
   DiskLibAsyncTokenDone(outer, 1, err);
}

}  // namespace

extern "C" {

DiskLibError DiskLinkShrink(DiskLink *l, DiskLibProgressFunc progressFn, void *progressData,
                            DiskLibAsyncCompletion completion, void *data, uint32_t mode,
                            const char *tmpDir)
{
   Descriptor *d = l->descriptor;
   // A parentCid other than 0xffffffff marks the link as a child, both here and for childLink
   // below. Links without a descriptor pass this test.
   if (d != nullptr && d->kind == DESC_KIND_LEGACY_COW && d->parentCid != 0xffffffffu) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot shrink legacy child.\n", PathOf(l));
      Complete(completion, data, DISKLIBERR_CANTSHRINK);
      return DISKLIBERR_ASYNC;
   }
   if (CannotWrite(l)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot shrink read-only disk.\n", PathOf(l));
      Complete(completion, data, DISKLIBERR_RDONLY);
      return DISKLIBERR_ASYNC;
   }
   if (l->capacity == 0) {
      LINKLOG(DISKLIB_LOG_TRIVIA, "%s: Nothing to do.\n", PathOf(l));
      Complete(completion, data, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   // Two measures run side by side: units feed the progress display, while the token counts the
   // bytes of the link's capacity and decides when the job is over.
   uint64_t units = 0;
   DiskLinkWorkEstimate(1, l, 0, l->capacity, &units);
   uint64_t total = l->capacity * kSectorSize;
   Wrapper *w = NewWrapper(completion, data, total);
   w->progress = DiskLibProgressRecordNew(units, progressFn, progressData);
   bool childLink = d != nullptr && d->parentCid != 0xffffffffu;
   uint64_t reported = 0;
   // The walk stops once all bytes are accounted for. From then on the token may have completed
   // and the wrapper may be freed, so w must not be handed to another extent.
   for (DiskExtent *e = l->extents; e != nullptr && reported < total; e = NextExtent(e)) {
      uint64_t bytes = ExtentBytes(e);
      DiskLibError err = e->iface->Shrink != nullptr
                            ? e->iface->Shrink(e, &w->token, w->progress, childLink, mode, tmpDir)
                            : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
      if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_ASYNC) {
         // This extent will report through the token itself. Its bytes are just noted here, so
         // that later extents and the remainder below do not claim them again.
         reported += bytes < total - reported ? bytes : total - reported;
         continue;
      }
      // A failed extent does not end the walk. Its error travels with its bytes in the token, and
      // the next extent still gets its turn.
      if (!ReportExtent(l, e, &w->token, err, &reported, total)) {
         break;
      }
   }
   if (reported < total) {
      /* Extents shorter than the link: the rest has nothing to shrink. */
      DiskLibAsyncTokenDone(&w->token, total - reported, DISKLIBERR_SUCCESS);
   }
   return DISKLIBERR_ASYNC;
}

DiskLibError DiskLinkDefragment(DiskLink *l, DiskLibProgressRecord *progress,
                                DiskLibAsyncCompletion completion, void *data,
                                const char *tmpDir)
{
   // A read-only link counts as success here, whereas shrink answers RDONLY for it.
   if (CannotWrite(l)) {
      LINKLOG(DISKLIB_LOG_VERBOSE, "%s: Link is read-only.\n", PathOf(l));
      Complete(completion, data, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   // The lengths are summed before the wrapper is made, so a GetInfo failure can be answered
   // directly with no extent started. Extents of 2048 and 1024 sectors give 3072 sectors, or
   // 1572864 bytes.
   uint64_t total = 0;
   for (DiskExtent *e = l->extents; e != nullptr; e = NextExtent(e)) {
      ExtentInfo *info = nullptr;
      DiskLibError err = e->iface->GetInfo != nullptr ? e->iface->GetInfo(e, &info)
                                                      : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get extent info: %s\n", PathOf(l),
                 DiskLib_Err2String(err));
         Complete(completion, data, err);
         return DISKLIBERR_ASYNC;
      }
      total += info->sectors;
      Extent_FreeInfo(info);
   }
   if (total == 0) {
      LINKLOG(DISKLIB_LOG_TRIVIA, "%s: Nothing to do.\n", PathOf(l));
      Complete(completion, data, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   total *= kSectorSize;
   // The progress record belongs to the caller and is not stored in the wrapper, so WrapperDone
   // does not free it.
   Wrapper *w = NewWrapper(completion, data, total);
   uint64_t reported = 0;
   for (DiskExtent *e = l->extents; e != nullptr && reported < total; e = NextExtent(e)) {
      uint64_t bytes = ExtentBytes(e);
      DiskLibError err = e->iface->Defragment != nullptr
                            ? e->iface->Defragment(e, &w->token, progress, tmpDir)
                            : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
      if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_ASYNC) {
         reported += bytes < total - reported ? bytes : total - reported;
         continue;
      }
      if (!ReportExtent(l, e, &w->token, err, &reported, total)) {
         break;
      }
   }
   return DISKLIBERR_ASYNC;
}

DiskLibError DiskLinkShrinkCancel(DiskLink *l, DiskLibAsyncCompletion completion, void *data)
{
   /* Each extent reports its cancel (0 bytes) through a token of its own,
    * which counts one unit of the link's token: one shared token of 0 bytes
    * would complete once per extent. */
   uint64_t count = 0;
   for (DiskExtent *e = l->extents; e != nullptr; e = NextExtent(e)) {
      count++;
   }
   if (count == 0) {
      Complete(completion, data, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   Wrapper *w = NewWrapper(completion, data, count);
   // Units of the link's token not yet given to an extent. With three extents, one going ASYNC
   // leaves 2; if the second then fails, both units are reported with its error and the third is
   // not asked.
   uint64_t left = count;
   for (DiskExtent *e = l->extents; e != nullptr; e = NextExtent(e)) {
      CancelOne *one = new CancelOne{};
      one->outer = &w->token;
      one->token.completion = CancelOneDone;
      one->token.clientData = one;
      DiskLibError err = e->iface->ShrinkCancel != nullptr
                            ? e->iface->ShrinkCancel(e, &one->token)
                            : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
      if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_ASYNC) {
         left--;
         continue;
      }
      // An answer other than ASYNC means the extent's own token will not be used, so CancelOneDone
      // cannot free it and it is freed here.
      delete one;
      if (DISKLIB_SUCCEEDED(err)) {
         left--;
         DiskLibAsyncTokenDone(&w->token, 1, err);
         continue;
      }
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to cancel shrink: %s\n", PathOf(l),
              DiskLib_Err2String(err));
      DiskLibAsyncTokenDone(&w->token, left, err);
      break;
   }
   return DISKLIBERR_ASYNC;
}

DiskLibError DiskLinkGetExtendedInfo(DiskLink *l, void *record32)
{
   // The first extent answers for the whole link. A link without extents is treated like a format
   // without the slot.
   DiskExtent *e = l->extents;
   if (e == nullptr || e->iface->GetAttributes == nullptr) {
      return DISKLIBERR_NOTSUPPORTED;
   }
   return e->iface->GetAttributes(e, record32);
}

DiskLibError DiskLinkInvalidateSectorChunks(DiskLink *l, uint64_t chunkSize,
                                            const BitVector *chunks,
                                            DiskLibProgressRecord *progress)
{
   if (CannotWrite(l)) {
      return DISKLIBERR_INVAL;
   }
   // Works synchronously, with the same chunk map handed to the extents in turn. It stops at the
   // first failure, and extents already done stay invalidated.
   for (DiskExtent *e = l->extents; e != nullptr; e = NextExtent(e)) {
      DiskLibError err = e->iface->InvalidateSectorChunks != nullptr
                            ? e->iface->InvalidateSectorChunks(e, chunkSize, chunks, progress)
                            : (DiskLibError)DISKLIBERR_INVAL;
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to invalidate extent sector chunks: %s\n",
                 PathOf(l), DiskLib_Err2String(err));
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

}  // extern "C"
