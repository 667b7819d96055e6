/*
 * Link sector I/O: a request is checked, cut at extent boundaries and handed
 * to each extent, whose regions come back through the requester (the chain).
 * Every outcome travels in the token: DiskLinkRWv itself always answers
 * ASYNC.  The first content-changing write of an open gives the link a new
 * content ID before any data moves, so that a child made from an older state
 * can never pass the attach check against changed data.
 */
#include <stdio.h>
#include <stdlib.h>
#include <x86intrin.h>

#include "disklib/diskLibInt.h"
#include "disklib/links/link.h"
#include "core/checksum.h"
#include "core/safeAlloc.h"

#define LINKLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LINK  : " fmt, ##__VA_ARGS__)

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kNoParentCID = 0xffffffffu;
constexpr uint32_t kUnsetCID = 0xfffffffeu;

DiskExtent *NextExtent(DiskExtent *e)
{
   return e->node != nullptr && e->node->next != nullptr ? e->node->next->extent : nullptr;
}

uint32_t TscFold()
{
   uint64_t t = __rdtsc();
   return (uint32_t)t ^ (uint32_t)(t >> 32);
}

void Fail(DiskLink *l, IOVector *iov, DiskLibAsyncToken *token, DiskLibError err)
{
   (void)l;
   if (Log_GetModuleLevel(LOG_MODULE_DISKLIB) >= 8) {
      IOV_Log(iov);
   }
   DiskLibAsyncTokenDone(token, iov->numBytes, err);
}

/* A new content ID and "longContentID" ending in it, written at once
 * unless a consolidation resume point is pending. */
DiskLibError RenewContentID(DiskLink *l)
{
   static const char fn[] = "DiskLinkRWv";
   Descriptor *d = l->descriptor;
   l->longContentIdDone = true;
   d->cid = DiskLinkDrawContentID();
   uint32_t words[3];
   if (!Random_Bytes(sizeof words, words)) {
      LINKLOG(DISKLIB_LOG_WARNING, "%s: Random_Crypto() failed\n",
              "DiskLibGenerateLongContentID");
      for (uint32_t &w : words) {
         w = TscFold();
      }
   }
   char text[33];
   snprintf(text, sizeof text, "%08x%08x%08x%08x", words[0], words[1], words[2], d->cid);
   DDB_Set(d->ddb, "longContentID", "%s", text);
   d->changed = true;
   if (l->resumeConsolidateSector != 0) {
      return DISKLIBERR_SUCCESS;
   }
   /* The new ID must be stable before the data it guards moves; what the
    * file holds dirty from before is not its to wait for, so an embedded
    * descriptor is made durable over its own area, not by a sync of the
    * whole file. */
   DiskLibError err = DescriptorWriteAreaAlone(d, l->extents);
   if (DISKLIB_FAILED(err)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to write: %s\n", fn, DiskLib_Err2String(err));
   }
   return err;
}

/* The extents answer their object's wait result, not a count: a few rounds
 * at most. */
constexpr uint32_t kMaxWaitRounds = 4;

/* An unmap in flight: the requester's completion behind the link's token. */
struct UnmapWrapper {
   DiskLibAsyncCompletion completion;
   void *completionData;
   DiskLibProgressRecord *progress;
   DiskLibAsyncToken token;
};

void UnmapDone(void *data, DiskLibError err)
{
   UnmapWrapper *w = static_cast<UnmapWrapper *>(data);
   if (w->completion != nullptr) {
      w->completion(w->completionData, err);
   }
   free(w->progress);
   delete w;
}

}  // namespace

extern "C" {

uint32_t DiskLinkDrawContentID(void)
{
   uint32_t cid;
   do {
      cid = TscFold();
   } while (cid == kNoParentCID || cid == kUnsetCID);
   return cid;
}

DiskLibError DiskLinkExtentToLink(void *requester, void *link, DiskExtent *extent,
                                  IOVector *run, DiskLibAsyncToken *token,
                                  ExtentDisposition kind, void *extra, uint32_t requestFlags)
{
   DiskLink *l = static_cast<DiskLink *>(link);
   run->startSector += extent->params.startSector;
   if (requester != nullptr) {
      const DiskLinkRequesterHead *head =
         *static_cast<const DiskLinkRequesterHead *const *>(requester);
      return head->regionIO(requester, l, extent, run, token, kind, extra, requestFlags);
   }
   if (kind != EXTENT_DISPOSITION_PRESENT && run->read) {
      IOV_Zero(run);
      uint64_t bytes = run->numBytes;
      IOV_Free(run);
      DiskLibAsyncTokenDone(token, bytes, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   return DiskLinkExtentIO(nullptr, nullptr, extent, run, token, requestFlags);
}

DiskLibError DiskLinkExtentIO(void *, void *parent, DiskExtent *extent, IOVector *iov,
                              DiskLibAsyncToken *token, uint32_t)
{
   iov->startSector -= extent->params.startSector;
   if (extent->iface->DoRWv == nullptr) {
      uint64_t bytes = iov->numBytes;
      IOV_Free(iov);
      DiskLibAsyncTokenDone(token, bytes, DISKLIBERR_NOTSUPPORTED);
      return DISKLIBERR_ASYNC;
   }
   DiskLibError err = extent->iface->DoRWv(extent, parent, iov, token);
   if (DISKLIB_ERROR_CODE(err) != DISKLIBERR_ASYNC) {
      /* The extent took the vector and finished it; a plain answer is only
       * its summary. */
      return DISKLIBERR_ASYNC;
   }
   return err;
}

DiskLibError DiskLinkRWv(DiskLink *l, void *requester, IOVector *iov, DiskLibAsyncToken *token,
                         void *extra, uint32_t requestFlags)
{
   static const char fn[] = "DiskLinkRWv";
   if (l->openFlags & DISKLIB_OPEN_NOIO) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Disk not open for I/O.\n", fn);
      Fail(l, iov, token, DISKLIBERR_NOIO);
      return DISKLIBERR_ASYNC;
   }
   if (!iov->read && (l->openFlags & DISKLIB_OPEN_RDONLY)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Disk not open for writing.\n", fn);
      Fail(l, iov, token, DISKLIBERR_RDONLY);
      return DISKLIBERR_ASYNC;
   }
   if (iov->startSector >= l->capacity || iov->numSectors > l->capacity - iov->startSector) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: I/O out of range.\n", fn);
      Fail(l, iov, token, DISKLIBERR_OUTOFRANGE);
      return DISKLIBERR_ASYNC;
   }
   if (!iov->read && (requestFlags & DISKLINK_IO_RENEW_CID) && !l->longContentIdDone) {
      DiskLibError err = RenewContentID(l);
      if (DISKLIB_FAILED(err)) {
         Fail(l, iov, token, err);
         return DISKLIBERR_ASYNC;
      }
      requestFlags &= ~DISKLINK_IO_RENEW_CID;
   }
   if (!iov->read && l->resumeConsolidateSector != 0) {
      l->resumeConsolidateSector = 0;
      DDB_Set(l->descriptor->ddb, "resumeConsolidateSector", "%s", "0");
      l->descriptor->changed = true;
      DiskLibError err = DescriptorWrite(l->descriptor, l->extents);
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to write destriptor: %s\n", fn,
                 DiskLib_Err2String(err));
         Fail(l, iov, token, err);
         return DISKLIBERR_ASYNC;
      }
   }
   bool ignoreAccess = DiskLib_GetOptions()->ignorePermissions != 0;
   /* The last piece is the rest of the working copy itself: a request
    * inside one extent costs one copy of its vector. */
   IOVector *work = IOV_Duplicate(iov);
   for (DiskExtent *e = l->extents; e != nullptr && work != nullptr && work->numSectors > 0;
        e = NextExtent(e)) {
      uint64_t end = e->params.startSector + e->params.sectors;
      if (end <= work->startSector) {
         continue;
      }
      uint64_t n = end - work->startSector;
      if (n > work->numSectors) {
         n = work->numSectors;
      }
      IOVector *piece = work;
      if (n == work->numSectors) {
         work = nullptr;
      } else {
         piece = IOV_Split(work, n, kSectorSize);
      }
      piece->startSector -= e->params.startSector;
      DiskLibError err = DISKLIBERR_ASYNC;
      bool called = false;
      if (!ignoreAccess && (e->params.access == EXTENT_ACCESS_NOACCESS ||
                            (!iov->read && e->params.access == EXTENT_ACCESS_RDONLY))) {
         err = DISKLIBERR_PERMISSIONS;
      } else if (e->iface->ProcessBlock == nullptr) {
         err = DISKLIBERR_NOTSUPPORTED;
      } else {
         called = true;
         err = e->iface->ProcessBlock(e, l, requester, piece, token, extra, requestFlags);
      }
      if (DISKLIB_ERROR_CODE(err) != DISKLIBERR_ASYNC) {
         uint64_t bytes = work != nullptr ? work->numBytes : 0;
         if (!called) {
            bytes += piece->numBytes;
            IOV_Free(piece);
         }
         if (work != nullptr) {
            IOV_Free(work);
         }
         DiskLibAsyncTokenDone(token, bytes, err);
         return DISKLIBERR_ASYNC;
      }
   }
   if (work != nullptr) {
      /* Sectors beyond the last extent were refused by the range check. */
      IOV_Free(work);
   }
   return DISKLIBERR_ASYNC;
}

int DiskLinkDirectIO(DiskLink *l, const IOVector *iov, uint32_t requestFlags,
                     ExtentDirectPlace *place)
{
   uint64_t s = iov->startSector, n = iov->numSectors;
   if ((l->openFlags & DISKLIB_OPEN_NOIO) ||
       (!iov->read && ((l->openFlags & DISKLIB_OPEN_RDONLY) ||
                       ((requestFlags & DISKLINK_IO_RENEW_CID) && !l->longContentIdDone) ||
                       l->resumeConsolidateSector != 0)) ||
       s >= l->capacity || n > l->capacity - s) {
      return EXTENT_DIRECT_NONE;
   }
   for (DiskExtent *e = l->extents; e != nullptr; e = NextExtent(e)) {
      uint64_t start = e->params.startSector, end = start + e->params.sectors;
      if (end <= s) {
         continue;
      }
      ExtentDirectFn direct = Extent_DirectIOOf(e->iface);
      bool ignoreAccess = DiskLib_GetOptions()->ignorePermissions != 0;
      if (s < start || s + n > end || direct == nullptr ||
          (!ignoreAccess && (e->params.access == EXTENT_ACCESS_NOACCESS ||
                             (!iov->read && e->params.access == EXTENT_ACCESS_RDONLY)))) {
         return EXTENT_DIRECT_NONE;
      }
      return direct(e, s - start, n, iov->read, place);
   }
   return EXTENT_DIRECT_NONE;
}

uint32_t DiskLinkWait(DiskLink *l)
{
   /* A completion may issue more I/O in the same link: another round. */
   uint32_t any = 0;
   for (uint32_t round = 0; round < kMaxWaitRounds; round++) {
      uint32_t moved = 0;
      for (DiskExtent *e = l->extents; e != nullptr; e = NextExtent(e)) {
         if (e->iface->Wait != nullptr && e->iface->Wait(e) != 0) {
            moved = 1;
         }
      }
      if (moved == 0) {
         break;
      }
      any = 1;
   }
   return any;
}

bool DiskLinkWorkEstimate(uint32_t kind, DiskLink *l, uint64_t start, uint64_t count,
                          uint64_t *units)
{
   if (kind == 0 && (l->openFlags & (DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY))) {
      return false;
   }
   uint64_t sum = 0;
   for (DiskExtent *e = l->extents; e != nullptr; e = NextExtent(e)) {
      uint64_t n = 0;
      if (e->iface->GetDataSectors != nullptr &&
          e->iface->GetDataSectors(kind, e, start, count, &n)) {
         sum += n;
      }
   }
   *units = sum;
   return true;
}

void DiskLinkFlush(DiskLink *l)
{
   for (DiskExtent *e = l->extents; e != nullptr; e = NextExtent(e)) {
      if (e->iface->FlushTableChanges != nullptr) {
         e->iface->FlushTableChanges(e);
      }
   }
}

DiskLibError DiskLinkGetFragmentation(DiskLink *l, int32_t *fragmented, int32_t *allocated)
{
   static const char fn[] = "DiskLinkGetFragmentation";
   *fragmented = 0;
   *allocated = 0;
   for (DiskExtent *e = l->extents; e != nullptr; e = NextExtent(e)) {
      int32_t f = 0, a = 0;
      DiskLibError err = e->iface->GetFragmentation != nullptr
                            ? e->iface->GetFragmentation(e, &f, &a)
                            : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to get extent fragmentation: %s\n", fn,
                 DiskLib_Err2String(err));
         return err;
      }
      *fragmented += f;
      *allocated += a;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkSetPerformanceHint(DiskLink *l, uint32_t hint)
{
   static const char fn[] = "DiskLinkSetPerformanceHint";
   for (DiskExtent *e = l->extents; e != nullptr; e = NextExtent(e)) {
      if (e->iface->SetPerformanceHint == nullptr) {
         continue;
      }
      DiskLibError err = e->iface->SetPerformanceHint(e, hint);
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to set extent performance hint: %s\n", fn,
                 DiskLib_Err2String(err));
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkSetExtentCallback(DiskLink *l, void *callback, void *clientData)
{
   for (DiskExtent *e = l->extents; e != nullptr; e = NextExtent(e)) {
      if (e->iface->SetCallback != nullptr) {
         e->iface->SetCallback(e, callback, clientData);
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLinkSyncData(DiskLink *l)
{
   static const char fn[] = "DiskLinkSyncData";
   DiskLibError result = DISKLIBERR_SUCCESS;
   for (DiskExtent *e = l->extents; e != nullptr; e = NextExtent(e)) {
      if (e->iface->SyncData == nullptr) {
         continue;
      }
      DiskLibError err = e->iface->SyncData(e);
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to sync extent: %s\n", fn,
                 DiskLib_Err2String(err));
         result = err;
      }
   }
   return result;
}

DiskLibError DiskLinkUnmap(DiskLink *l, uint64_t start, uint64_t count,
                           DiskLibProgressFunc progress, void *progressData,
                           DiskLibAsyncCompletion completion, void *completionData)
{
   static const char fn[] = "DiskLinkUnmap";
   if (l->openFlags & (DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY)) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot unmap read-only disk.\n", fn);
      return DISKLIBERR_RDONLY;
   }
   if (count == 0) {
      if (completion != nullptr) {
         completion(completionData, DISKLIBERR_SUCCESS);
      }
      return DISKLIBERR_ASYNC;
   }
   if (start >= l->capacity || count > l->capacity - start) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot unmap beyond disk size.\n", fn);
      return DISKLIBERR_INVAL;
   }
   UnmapWrapper *w = new UnmapWrapper{};
   w->completion = completion;
   w->completionData = completionData;
   if (progress != nullptr) {
      uint64_t units = 0;
      DiskLinkWorkEstimate(4, l, start, count, &units);
      w->progress = static_cast<DiskLibProgressRecord *>(
         Util_SafeCalloc(1, sizeof(DiskLibProgressRecord)));
      w->progress->max = units != 0 ? units : 1;
      w->progress->step = w->progress->max < 1000 ? 1 : w->progress->max / 1000;
      w->progress->callback = progress;
      w->progress->callbackData = progressData;
   }
   w->token.bytesRemaining = count * kSectorSize;
   w->token.completion = UnmapDone;
   w->token.clientData = w;
   /* Every overlap reports its bytes, so the token completes exactly once
    * even when an extent refuses. */
   uint64_t end = start + count;
   for (DiskExtent *e = l->extents; e != nullptr; e = NextExtent(e)) {
      uint64_t eStart = e->params.startSector;
      uint64_t eEnd = eStart + e->params.sectors;
      if (eEnd <= start || eStart >= end) {
         continue;
      }
      uint64_t from = start > eStart ? start : eStart;
      uint64_t to = end < eEnd ? end : eEnd;
      DiskLibError err = e->iface->Unmap != nullptr
                            ? e->iface->Unmap(e, from - eStart, to - from)
                            : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_WARNING, "%s: Failed to unmap extent: %s\n", fn,
                 DiskLib_Err2String(err));
      }
      if (DISKLIB_SUCCEEDED(err)) {
         DiskLibProgressRecordUpdate(w->progress, (to - from) * kSectorSize);
      }
      DiskLibAsyncTokenDone(&w->token, (to - from) * kSectorSize, err);
   }
   return DISKLIBERR_ASYNC;
}

}  // extern "C"
