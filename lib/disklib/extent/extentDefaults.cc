// The operations a format takes when it does not bring its own.
#include <stdlib.h>
#include <string.h>

#include "disklib/extent/extentInterface.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

extern "C" {

// Passes a run on to the link's own handler. The link is opaque here: its first word must point to
// a table that begins with the ExtentLinkTableHead fields.
DiskLibError Extent_HandRun(void *link, void *clientData, DiskExtent *extent, IOVector *run,
                            DiskLibAsyncToken *token, ExtentDisposition disposition,
                            void *extra, uint32_t requestFlags)
{
   const ExtentLinkTableHead *table = *static_cast<const ExtentLinkTableHead *const *>(link);
   // The handler takes clientData before link, the reverse of this function's own order. Both are
   // void pointers, so the compiler would not notice a swap.
   return table->handleRun(clientData, link, extent, run, token, disposition, extra,
                           requestFlags);
}

DiskLibError ExtentDefault_OpenNotReached(const ExtentOpenParams *, const char *,
                                          const char *, size_t, CryptoSector *,
                                          DiskExtent **)
{
   NOT_REACHED();
}

// Does not split the vector: the whole of it goes to the link as one run marked present, so the
// chain is never asked to serve or allocate part of it. A format with holes needs its own version.
DiskLibError ExtentDefault_ProcessBlock(DiskExtent *extent, void *link, void *clientData,
                                        IOVector *vector, DiskLibAsyncToken *token,
                                        void *extra, uint32_t requestFlags)
{
   return Extent_HandRun(link, clientData, extent, vector, token,
                         EXTENT_DISPOSITION_PRESENT, extra, requestFlags);
}

DiskLibError ExtentDefault_IsCreateParamValid(const ExtentCreateParam *)
{
   return DISKLIBERR_SUCCESS;
}

// Adds nothing to the space list and reports that the create fits, so a format that takes space at
// create time must fill this slot itself.
DiskLibError ExtentDefault_GetCreateSpace(const ExtentCreateParam *, DiskLibFSSpace **,
                                          bool *fits)
{
   *fits = true;
   return DISKLIBERR_SUCCESS;
}

DiskLibError ExtentDefault_Create(ExtentCreateParam *, CryptoSector *, uint64_t,
                                  DiskLibProgressRecord *, ObjLibHandle)
{
   return DISKLIBERR_SUCCESS;
}

DiskLibError ExtentDefault_ComposeExtentLine(const void *, const char *, char **)
{
   NOT_REACHED();
}

char *ExtentDefault_ComposeExtentArgs(DiskExtent *)
{
   return Util_SafeStrdup("");
}

DiskLibError ExtentDefault_GetMetadataSectors(const ExtentCreateParam *, uint64_t *)
{
   NOT_REACHED();
}

DiskLibError ExtentDefault_SetFileName(DiskExtent *, const char *const *)
{
   return DISKLIBERR_SUCCESS;
}

DiskLibError ExtentDefault_GetFragmentation(DiskExtent *, int32_t *fragmented,
                                            int32_t *allocated)
{
   *fragmented = 0;
   *allocated = 0;
   return DISKLIBERR_SUCCESS;
}

// Nothing to rewrite: the whole extent counts as processed at once.
static DiskLibError CompleteWithSize(DiskExtent *extent, DiskLibAsyncToken *token)
{
   ExtentInfo *info = nullptr;
   // info starts as null and is freed on both paths, which works because Extent_FreeInfo accepts
   // null.
   DiskLibError err = extent->iface->GetInfo(extent, &info);
   if (DISKLIB_SUCCEEDED(err)) {
      // The token counts bytes: an extent of 2048 sectors completes with 1048576.
      DiskLibAsyncTokenDone(token, info->sectors * 512, DISKLIBERR_SUCCESS);
   } else {
      DiskLibAsyncTokenDone(token, 0, err);
   }
   Extent_FreeInfo(info);
   // A GetInfo failure also travels through the token. Callers see ASYNC either way, and the token
   // is already done by the time this returns.
   return DISKLIBERR_ASYNC;
}

DiskLibError ExtentDefault_Defragment(DiskExtent *extent, DiskLibAsyncToken *token,
                                      DiskLibProgressRecord *, const char *)
{
   return CompleteWithSize(extent, token);
}

DiskLibError ExtentDefault_Shrink(DiskExtent *extent, DiskLibAsyncToken *token,
                                  DiskLibProgressRecord *, bool, uint32_t, const char *)
{
   return CompleteWithSize(extent, token);
}

// Returning true marks the zero as a valid count, so the extent adds nothing to a progress
// estimate.
bool ExtentDefault_GetDataSectors(uint32_t, DiskExtent *, uint64_t, uint64_t,
                                  uint64_t *sectors)
{
   *sectors = 0;
   return true;
}

// The null result says nothing was found, and the summary is left as it came. The default Repair
// and FreeCheckResult rely on this; a format whose Check allocates a record needs its own
// FreeCheckResult.
DiskLibError ExtentDefault_Check(DiskExtent *, bool, DiskLibCheckResult *, void **result)
{
   *result = nullptr;
   return DISKLIBERR_SUCCESS;
}

DiskLibError ExtentDefault_Repair(DiskExtent *, void *)
{
   return DISKLIBERR_SUCCESS;
}

void ExtentDefault_FreeCheckResult(void *) {}

DiskLibError ExtentDefault_GetNativeInfo(DiskExtent *, ExtentNativeInfo **)
{
   NOT_REACHED();
}

DiskLibError ExtentDefault_SetNativeInfo(DiskExtent *, const void *)
{
   NOT_REACHED();
}

DiskLibError ExtentDefault_SetPerformanceHint(DiskExtent *, uint32_t)
{
   return DISKLIBERR_SUCCESS;
}

void ExtentDefault_FlushTableChanges(DiskExtent *) {}

DiskLibError ExtentDefault_InvalidateSectorChunks(DiskExtent *, uint64_t, const BitVector *,
                                                  DiskLibProgressRecord *)
{
   return DISKLIBERR_INVAL;
}

DiskLibError ExtentDefault_GetAllocatedSectorChunks(DiskExtent *, uint64_t chunkSize,
                                                    uint64_t, uint64_t count, uint64_t,
                                                    uint64_t, BitVector *bits)
{
   if (chunkSize == 0) {
      return DISKLIBERR_INVAL;
   }
   // Rounds up so that a partial last chunk counts: 100 sectors in chunks of 64 give 1 + 1 = 2.
   // Adding the remainder test, instead of chunkSize - 1 before dividing, cannot overflow for a
   // large count.
   uint64_t chunks = count / chunkSize + (count % chunkSize != 0);
   if (chunks != 0) {
      // Reports every chunk as allocated. Bits are set from 0 whatever the start sector is.
      BitVector_SetRange(bits, 0, chunks, true);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError ExtentDefault_GetAllocatedSectorChunksLinked(DiskExtent *extent, DiskExtent *,
                                                          uint64_t chunkSize,
                                                          uint64_t start, uint64_t count,
                                                          BitVector *bits)
{
   // The base is ignored, so all chunks count as allocated even where both extents agree. As this
   // does not answer NOTSUPPORTED, the caller is not sent to the unlinked query.
   return ExtentDefault_GetAllocatedSectorChunks(extent, chunkSize, start, count, 0, 0,
                                                 bits);
}

DiskLibError ExtentDefault_SyncData(DiskExtent *)
{
   return DISKLIBERR_SUCCESS;
}

DiskLibError ExtentDefault_GetSize(DiskExtent *, uint32_t, ExtentSizeInfo *)
{
   return DISKLIBERR_INVAL;
}

DiskLibError ExtentDefault_GetSpaceUsed(DiskExtent *, ExtentSpaceUsed **)
{
   return DISKLIBERR_INVAL;
}

DiskLibError ExtentDefault_CloneFileCopy(DiskExtent *, DiskExtent *, const void *)
{
   NOT_IMPLEMENTED();
}

// The default Shrink finishes its token before it returns, so nothing is left to cancel; this only
// completes the cancel's own token with 0 bytes.
DiskLibError ExtentDefault_ShrinkCancel(DiskExtent *, DiskLibAsyncToken *token)
{
   DiskLibAsyncTokenDone(token, 0, DISKLIBERR_SUCCESS);
   return DISKLIBERR_ASYNC;
}

DiskLibError ExtentDefault_Unmap(DiskExtent *, uint64_t, uint64_t)
{
   return DISKLIBERR_NOTSUPPORTED;
}

DiskLibError ExtentDefault_GetAttributes(DiskExtent *, void *record32)
{
   // The caller's record must have room for all 32 bytes.
   memset(record32, 0, EXTENT_ATTRIBUTES_SIZE);
   return DISKLIBERR_SUCCESS;
}

void Extent_FreeInfo(ExtentInfo *info)
{
   if (info == nullptr) {
      return;
   }
   // The members go before the record, since their pointers live in it.
   free(info->fileName);
   ObjLib_FreeExtParams(&info->extParams);
   free(info);
}

void Extent_FreeNativeInfo(ExtentNativeInfo *info)
{
   if (info == nullptr) {
      return;
   }
   free(info->parentFileName);
   free(info);
}

void Extent_FreeSpaceUsed(ExtentSpaceUsed *used)
{
   if (used == nullptr) {
      return;
   }
   free(used->fileName);
   free(used);
}

}  // extern "C"

namespace {

/* Few formats have a road: a short table, read without a lock (a format
 * registers before its first open, on the thread that starts the library). */
struct DirectRoad {
   const ExtentInterface *table;
   ExtentDirectFn fn;
};
// Limits how many tables can have a road at one time; removing one frees its place.
constexpr int kDirectRoads = 4;
DirectRoad gDirectRoads[kDirectRoads];

}  // namespace

extern "C" {

void Extent_SetDirectIO(const ExtentInterface *table, ExtentDirectFn fn)
{
   DirectRoad *free = nullptr;
   for (DirectRoad &r : gDirectRoads) {
      // Registering a table again replaces its function in place. A null function clears both
      // fields, which makes the entry free for another table.
      if (r.table == table) {
         r.table = fn != nullptr ? table : nullptr;
         r.fn = fn;
         return;
      }
      // Remembers the first free entry but keeps scanning, because a removal can leave a gap in
      // front of the table's own entry. With A and B registered and A removed, setting B again
      // must find entry 1, not fill entry 0 with a duplicate.
      if (r.table == nullptr && free == nullptr) {
         free = &r;
      }
   }
   // Removing a table that was not registered does nothing, even with no free entry. Adding a
   // fifth table fails here.
   VERIFY(fn == nullptr || free != nullptr);
   if (fn != nullptr) {
      *free = {table, fn};
   }
}

ExtentDirectFn Extent_DirectIOOf(const ExtentInterface *table)
{
   for (const DirectRoad &r : gDirectRoads) {
      // A null table can match only a free entry, whose function is null too, so the answer is
      // still no road.
      if (r.table == table) {
         return r.fn;
      }
   }
   return nullptr;
}

}  // extern "C"
