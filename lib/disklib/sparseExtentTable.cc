/*
 * The "sparse" extent operations table over the open sparse extent.  Grain
 * I/O completes before DoRWv returns; the token hears of it the same way as
 * of an asynchronous request.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "disklib/diskLibAsync.h"
#include "disklib/diskLibInt.h"
#include "disklib/extentInterface.h"
#include "disklib/sparseExtent.h"
#include "disklib/sparseExtentInt.h"
#include "disklib/sparseExtentTable.h"
#include "misc/iovector.h"
#include "misc/safeAlloc.h"

namespace {

struct SparseTableExtent {
   DiskExtent head;
   SparseExtent *core;
};

SparseTableExtent *Table(DiskExtent *e) { return reinterpret_cast<SparseTableExtent *>(e); }

DiskLibError SparseOpen(const ExtentOpenParams *params, const char *line, const char *descDir,
                        size_t nodeRoom, CryptoSector *cipher, DiskExtent **out)
{
   if (cipher != nullptr) {
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
   }
   SparseExtent *core = nullptr;
   DiskLibError err = SparseExtent_OpenFileWithBackend(line, descDir, params->openFlags,
                                                       params->startSector, params->aioMgrName,
                                                       &core);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   SparseTableExtent *t =
      static_cast<SparseTableExtent *>(Util_SafeCalloc(1, sizeof(SparseTableExtent) + nodeRoom));
   t->head.iface = &SparseExtentInterface;
   t->head.node = nodeRoom != 0 ? reinterpret_cast<ExtentListNode *>(t + 1) : nullptr;
   t->head.params = *params;
   if (t->head.params.sectors == 0) {
      t->head.params.sectors = SparseExtent_Capacity(core);
   }
   t->core = core;
   *out = &t->head;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError SparseClose(DiskExtent *e)
{
   SparseTableExtent *t = Table(e);
   DiskLibError err = SparseExtent_CloseFile(t->core);
   free(t);
   return err;
}

ExtentDisposition Disposition(SparseGrainState state)
{
   switch (state) {
   case SPARSE_GRAIN_ALLOCATED:
      return EXTENT_DISPOSITION_PRESENT;
   case SPARSE_GRAIN_ZERO:
      return EXTENT_DISPOSITION_ZERO;
   default:
      return EXTENT_DISPOSITION_ABSENT;
   }
}

/* Runs of one state, never crossing a grain table's range. */
DiskLibError SparseProcessBlock(DiskExtent *e, void *link, void *clientData, IOVector *v,
                                DiskLibAsyncToken *token, void *extra, uint32_t requestFlags)
{
   SparseExtent *core = Table(e)->core;
   uint64_t grainSize = SparseExtent_GrainSize(core);
   uint64_t tableSpan = grainSize * SparseExtent_GTEsPerGT(core);
   DiskLibError result = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
   while (v != nullptr && v->numSectors > 0) {
      uint64_t s = v->startSector;
      SparseGrainState first;
      DiskLibError err = SparseExtent_GetGrainState(core, s, &first);
      if (DISKLIB_FAILED(err)) {
         DiskLibAsyncTokenDone(token, v->numBytes, err);
         IOV_Free(v);
         return result;
      }
      uint64_t end = s + v->numSectors;
      uint64_t next = (s / grainSize + 1) * grainSize;
      uint64_t tableEnd = (s / tableSpan + 1) * tableSpan;
      while (next < end && next < tableEnd) {
         SparseGrainState state;
         if (DISKLIB_FAILED(SparseExtent_GetGrainState(core, next, &state)) || state != first) {
            break;
         }
         next += grainSize;
      }
      uint64_t n = (next < end ? next : end) - s;
      IOVector *run = n == v->numSectors ? v : IOV_Split(v, n, 512);
      if (run == v) {
         v = nullptr;
      }
      SPARSE_LOG(DISKLIB_LOG_DEBUG1, "\"%s\" : processing %lu sectors.\n",
                 SparseExtent_FileName(core), (unsigned long)n);
      Extent_HandRun(link, clientData, e, run, token, Disposition(first), extra, requestFlags);
   }
   return result;
}

DiskLibError SparseDoRWv(DiskExtent *e, void *caller, IOVector *v, DiskLibAsyncToken *token)
{
   SparseExtent *core = Table(e)->core;
   std::vector<uint8_t> buf(v->numSectors * 512);
   DiskLibError err = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   if (v->read) {
      err = SparseExtent_ReadSync(core, v->startSector, v->numSectors, buf.data());
      if (DISKLIB_SUCCEEDED(err)) {
         IOV_WriteBufToIov(buf.data(), buf.size(), v->entries, v->numEntries);
      }
   } else {
      uint64_t grainSize = SparseExtent_GrainSize(core);
      uint64_t s = v->startSector, end = s + v->numSectors;
      /* Parent data for a partly written grain needs the chain's parent read. */
      for (uint64_t g = s / grainSize * grainSize; caller != nullptr && g < end; g += grainSize) {
         SparseGrainState state;
         err = SparseExtent_GetGrainState(core, g, &state);
         if (DISKLIB_SUCCEEDED(err) && state == SPARSE_GRAIN_UNALLOCATED &&
             (g < s || g + grainSize > end)) {
            err = DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
         }
         if (DISKLIB_FAILED(err)) {
            break;
         }
      }
      if (DISKLIB_SUCCEEDED(err)) {
         IOV_WriteIovToBuf(v->entries, v->numEntries, buf.data(), buf.size());
         err = SparseExtent_WriteSync(core, v->startSector, v->numSectors, buf.data());
      }
   }
   uint64_t bytes = v->numBytes;
   IOV_Free(v);
   DiskLibAsyncTokenDone(token, bytes, err);
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

/* Grain I/O has completed by the time DoRWv returns. */
uint32_t SparseWait(DiskExtent *) { return 0; }

DiskLibError SparseSyncData(DiskExtent *e) { return SparseExtent_SyncData(Table(e)->core); }

DiskLibError SparseGetSize(DiskExtent *e, uint32_t, ExtentSizeInfo *size)
{
   uint64_t bytes = SparseExtent_DataEnd(Table(e)->core) * 512;
   size->logicalBytes = bytes;
   size->allocatedBytes = bytes;
   size->uniqueBytes = bytes;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

DiskLibError NotSupported() { return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0); }
DiskLibError SparseIsCreateParamValid(const ExtentCreateParam *) { return NotSupported(); }
DiskLibError SparseCreate(ExtentCreateParam *, CryptoSector *, uint64_t, DiskLibProgressRecord *,
                          ObjLibHandle)
{
   return NotSupported();
}

}  // namespace

SparseExtent *SparseExtentOf(const DiskExtent *e)
{
   return reinterpret_cast<const SparseTableExtent *>(e)->core;
}

extern "C" {

const ExtentInterface SparseExtentInterface = {
   "sparse",
   SparseOpen,
   SparseClose,
   SparseProcessBlock,
   SparseDoRWv,
   SparseIsCreateParamValid,
   ExtentDefault_GetCreateSpace,
   SparseCreate,
   SparseExtentComposeLine,
   SparseExtentQuotedFileName,
   SparseExtentHeaderSectors,
   SparseExtentGetInfo,
   SparseExtentSetFileName,
   ExtentDefault_GetFragmentation,
   ExtentDefault_Defragment,
   ExtentDefault_Shrink,
   SparseExtentDataSectors,
   SparseExtentCheck,
   SparseExtentRepair,
   SparseExtentFreeCheckResult,
   SparseExtentGetLegacyInfo,
   SparseExtentSetLegacyInfo,
   SparseWait,
   ExtentDefault_SetPerformanceHint,
   ExtentDefault_FlushTableChanges,
   ExtentDefault_InvalidateSectorChunks,
   ExtentDefault_GetAllocatedSectorChunks,
   ExtentDefault_GetAllocatedSectorChunksLinked,
   SparseSyncData,
   SparseGetSize,
   SparseExtentGetSpaceUsed,
   ExtentDefault_CloneFileCopy,
   ExtentDefault_ShrinkCancel,
   ExtentDefault_Unmap,
   nullptr, nullptr, nullptr, nullptr, nullptr,
   ExtentDefault_GetAttributes,
   nullptr, nullptr,
   nullptr,
   nullptr,
};

}  // extern "C"
