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
#include "disklib/extent/extentInterface.h"
#include "disklib/sparse/sparseCreate.h"
#include "disklib/sparse/sparseExtent.h"
#include "disklib/sparse/sparseMaintenance.h"
#include "disklib/sparse/sparseExtentInt.h"
#include "disklib/sparse/sparseExtentTable.h"
#include "datastruct/iovector.h"
#include "core/safeAlloc.h"

namespace {

// Adapts the open sparse extent to the disk library's generic operations table. Open builds the
// core and wraps it in a record whose first member is the generic DiskExtent, so the entries here
// get from the handle they are given back to the core with a cast. Block requests are split by the
// core into runs of one state and handed back to the generic layer through HandRun; reads and
// writes of a run then come in through DoRWv. Both report through the token, while the other
// entries answer directly. Close ends the core and the record together.
struct SparseTableExtent {
   DiskExtent head;
   SparseExtent *core;
};

// Valid only for extents that SparseOpen made, and only while head stays the first member.
SparseTableExtent *Table(DiskExtent *e) { return reinterpret_cast<SparseTableExtent *>(e); }

/* SparseExtentOf for this file's every request: no call. */
SparseExtent *Core(const DiskExtent *e)
{
   return reinterpret_cast<const SparseTableExtent *>(e)->core;
}

// On failure *out is left untouched and nothing stays open. The cipher may be null, which means an
// unencrypted link.
DiskLibError SparseOpen(const ExtentOpenParams *params, const char *line, const char *descDir,
                        size_t nodeRoom, CryptoSector *cipher, DiskExtent **out)
{
   SparseExtent *core = nullptr;
   DiskLibError err = SparseExtent_OpenFileWithBackend(line, descDir, params->openFlags,
                                                       params->startSector, params->aioMgrName,
                                                       &core);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (cipher != nullptr) {
      /* Legacy images open without a key. */
      if (core->legacy) {
         // No wrapper owns the core yet, so it must be closed here. The cipher's reference has not
         // been taken, so there is none to give back.
         SparseExtent_CloseFile(core);
         return DISKLIBERR_NOTSUPPORTED;
      }
      // The core keeps its own reference, apart from the caller's. Nothing after this point can
      // return an error, so no path has to undo it.
      CryptoSector_AddRef(cipher);
      core->cipher = cipher;
   }
   // One zeroed block holds the record and, right behind it, nodeRoom bytes for the caller's list
   // node. The node must not be freed by itself: it goes with the record in SparseClose.
   SparseTableExtent *t =
      static_cast<SparseTableExtent *>(Util_SafeCalloc(1, sizeof(SparseTableExtent) + nodeRoom));
   t->head.iface = &SparseExtentInterface;
   t->head.node = nodeRoom != 0 ? reinterpret_cast<ExtentListNode *>(t + 1) : nullptr;
   t->head.params = *params;
   // Zero sectors in the parameters stands for the whole extent: with a capacity of 2048 the field
   // becomes 2048, while a given 1000 stays 1000.
   if (t->head.params.sectors == 0) {
      t->head.params.sectors = SparseExtent_Capacity(core);
   }
   t->core = core;
   *out = &t->head;
   return DISKLIBERR_SUCCESS;
}

DiskLibError SparseClose(DiskExtent *e)
{
   SparseTableExtent *t = Table(e);
   /* No core: a rewrite could not open its new file again. */
   DiskLibError err = t->core != nullptr ? SparseExtent_CloseFile(t->core)
                                         : (DiskLibError)DISKLIBERR_SUCCESS;
   // The record goes even when closing the core failed, so the handle is dead whatever error is
   // returned.
   free(t);
   return err;
}

// A state other than allocated or zero is reported as absent, the default for values added later
// too.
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

/* What every request returns, made once. */
const DiskLibError kAsync = DISKLIBERR_ASYNC;

/* Runs of one state, never crossing a grain table's range. */
DiskLibError SparseProcessBlock(DiskExtent *e, void *link, void *clientData, IOVector *v,
                                DiskLibAsyncToken *token, void *extra, uint32_t requestFlags)
{
   // Filled by position, so it must follow the field order of SparseMapCaller. A parked request
   // stores this record by value, not a pointer into this frame.
   SparseMapCaller caller = {HandRun, link, clientData, e, extra, requestFlags};
   SparseExtentMapRWv(Core(e), v, token, &caller);
   return kAsync;
}

DiskLibError SparseDoRWv(DiskExtent *e, void *caller, IOVector *v, DiskLibAsyncToken *token)
{
   SparseExtentRWv(Core(e), static_cast<const ExtentParent *>(caller), v, token);
   return kAsync;
}

uint32_t SparseWait(DiskExtent *e) { return SparseExtentWait(Core(e)); }

int SparseDirectIO(DiskExtent *e, uint64_t sector, uint64_t sectors, bool read,
                   ExtentDirectPlace *place)
{
   // Without a core the answer is that there is no direct road, not an error.
   SparseExtent *core = Core(e);
   return core != nullptr ? SparseExtentDirectIO(core, sector, sectors, read, place)
                          : EXTENT_DIRECT_NONE;
}

DiskLibError SparseSetSyncMode(DiskExtent *e, uint32_t mode)
{
   return SparseExtentSetSyncMode(SparseExtentOf(e), mode);
}

void SparseFlushTableChanges(DiskExtent *e) { SparseExtentFlushIfDeferred(SparseExtentOf(e)); }

DiskLibError SparseSyncData(DiskExtent *e) { return SparseExtent_SyncData(SparseExtentOf(e)); }

DiskLibError SparseGetSize(DiskExtent *e, uint32_t, ExtentSizeInfo *size)
{
   // The three byte counts are the same figure: 2048 sectors give 1048576 in each.
   uint64_t bytes = SparseExtentSizeSectors(SparseExtentOf(e)) * 512;
   size->logicalBytes = bytes;
   size->allocatedBytes = bytes;
   size->uniqueBytes = bytes;
   return DISKLIBERR_SUCCESS;
}

DiskLibError SparseCreate(ExtentCreateParam *param, CryptoSector *, uint64_t,
                          DiskLibProgressRecord *, ObjLibHandle)
{
   return SparseExtentCreateFile(param);
}

DiskLibError SparseShrinkCancel(DiskExtent *, DiskLibAsyncToken *)
{
   return DISKLIBERR_NOTSUPPORTED;
}

}  // namespace

SparseExtent *SparseExtentOf(const DiskExtent *e)
{
   return Core(e);
}

// Hands out the slot, not the core, so a rewrite can swap the core while the DiskExtent pointer
// others hold stays the same.
SparseExtent **SparseExtentCoreOf(DiskExtent *e) { return &Table(e)->core; }

extern "C" {

// Direct I/O has no entry here; it is registered for this table by the initializer at the end.
const ExtentInterface SparseExtentInterface = {
   .name = "sparse",
   .Open = SparseOpen,
   .Close = SparseClose,
   .ProcessBlock = SparseProcessBlock,
   .DoRWv = SparseDoRWv,
   .IsCreateParamValid = SparseExtentIsCreateParamValid,
   .GetCreateSpace = SparseExtentGetCreateSpace,
   .Create = SparseCreate,
   .ComposeExtentLine = SparseExtentComposeLine,
   .ComposeExtentArgs = SparseExtentQuotedFileName,
   .GetMetadataSectors = SparseExtentHeaderSectors,
   .GetInfo = SparseExtentGetInfo,
   .SetFileName = SparseExtentSetFileName,
   .GetFragmentation = SparseExtentGetFragmentation,
   .Defragment = SparseExtentDefragment,
   .Shrink = SparseExtentShrink,
   .GetDataSectors = SparseExtentDataSectors,
   .Check = SparseExtentCheck,
   .Repair = SparseExtentRepair,
   .FreeCheckResult = SparseExtentFreeCheckResult,
   .GetNativeInfo = SparseExtentGetLegacyInfo,
   .SetNativeInfo = SparseExtentSetLegacyInfo,
   .Wait = SparseWait,
   .SetPerformanceHint = SparseSetSyncMode,
   .FlushTableChanges = SparseFlushTableChanges,
   .InvalidateSectorChunks = SparseExtentInvalidateSectorChunks,
   .GetAllocatedSectorChunks = SparseExtentGetAllocatedSectorChunks,
   .SyncData = SparseSyncData,
   .GetSize = SparseGetSize,
   .GetSpaceUsed = SparseExtentGetSpaceUsed,
   .ShrinkCancel = SparseShrinkCancel,
};

}  // extern "C"

namespace {

/* The table's road from the start, before any extent opens. */
const bool kDirectRoadSet = (Extent_SetDirectIO(&SparseExtentInterface, SparseDirectIO), true);

}  // namespace
