/*
 * The "sparse" extent operations table over the open sparse extent.  Grain
 * I/O is asynchronous: the token hears of every piece as it completes.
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
   DiskLibError err = SparseExtent_OpenFile(line, descDir, params->openFlags,
                                            params->startSector, &core);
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

void HandRun(const SparseMapCaller *c, IOVector *run, DiskLibAsyncToken *token,
             SparseGrainState state)
{
   Extent_HandRun(c->link, c->clientData, static_cast<DiskExtent *>(c->self), run, token,
                  Disposition(state), c->extra, c->flags);
}

/* Runs of one state, never crossing a grain table's range. */
DiskLibError SparseProcessBlock(DiskExtent *e, void *link, void *clientData, IOVector *v,
                                DiskLibAsyncToken *token, void *extra, uint32_t requestFlags)
{
   SparseMapCaller caller = {HandRun, link, clientData, e, extra, requestFlags};
   SparseExtentMapRWv(Table(e)->core, v, token, &caller);
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError SparseDoRWv(DiskExtent *e, void *caller, IOVector *v, DiskLibAsyncToken *token)
{
   SparseExtentRWv(Table(e)->core, static_cast<const ExtentParent *>(caller), v, token);
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

DiskLibError SparseGetInfo(DiskExtent *e, ExtentInfo **out)
{
   SparseExtent *core = Table(e)->core;
   ExtentInfo *info = static_cast<ExtentInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->fileName = Util_SafeStrdup(SparseExtent_FileName(core));
   info->sectors = SparseExtent_Capacity(core);
   info->type = EXTENT_TYPE_SPARSE;
   info->grainSize = (uint32_t)SparseExtent_GrainSize(core);
   *out = info;
   return DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
}

uint32_t SparseWait(DiskExtent *e) { return SparseExtentWait(Table(e)->core); }

DiskLibError SparseSetSyncMode(DiskExtent *e, uint32_t mode)
{
   return SparseExtentSetSyncMode(Table(e)->core, mode);
}

void SparseFlushTableChanges(DiskExtent *e) { SparseExtentFlushIfDeferred(Table(e)->core); }

DiskLibError SparseSyncData(DiskExtent *e) { return SparseExtent_SyncData(Table(e)->core); }

/* Until the checker exists a check finds nothing to trust either way. */
DiskLibError SparseCheck(DiskExtent *, uint32_t, void **result)
{
   *result = nullptr;
   return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0);
}

DiskLibError SparseRepair(DiskExtent *, void *) { return DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0); }

DiskLibError SparseGetSize(DiskExtent *e, uint32_t, ExtentSizeInfo *size)
{
   uint64_t bytes = SparseExtentSizeSectors(Table(e)->core) * 512;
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
   ExtentDefault_ComposeExtentLine,
   ExtentDefault_ComposeExtentArgs,
   ExtentDefault_GetMetadataSectors,
   SparseGetInfo,
   ExtentDefault_SetFileName,
   ExtentDefault_GetFragmentation,
   ExtentDefault_Defragment,
   ExtentDefault_Shrink,
   ExtentDefault_GetDataSectors,
   SparseCheck,
   SparseRepair,
   ExtentDefault_FreeCheckResult,
   ExtentDefault_GetNativeInfo,
   ExtentDefault_SetNativeInfo,
   SparseWait,
   SparseSetSyncMode,
   SparseFlushTableChanges,
   ExtentDefault_InvalidateSectorChunks,
   ExtentDefault_GetAllocatedSectorChunks,
   ExtentDefault_GetAllocatedSectorChunksLinked,
   SparseSyncData,
   SparseGetSize,
   ExtentDefault_GetSpaceUsed,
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
