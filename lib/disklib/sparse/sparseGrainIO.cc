/*
 * Grain I/O of an open sparse extent: the grain-table cache and its write
 * policies, table loads and creation, runs by grain state, allocation of new
 * grains (zero pads or parent data), appends and pregrow.  Everything runs in
 * the caller's thread and in the object library's completions, which the
 * poll loop runs on the thread that waits; nothing here takes a lock.
 */
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "disklib/diskLibAsync.h"
#include "thread/idleRecords.h"
#include "disklib/diskLibInt.h"
#include "disklib/sparse/sparseExtent.h"
#include "disklib/sparse/sparseExtentInt.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "datastruct/iovector.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

// Upper bound, in sectors, on how many dirty tables FlushDirtyGTs gathers into one write. With
// tables of 4 sectors, a batch holds at most 128 / 4 = 32 of them; a table larger than the whole
// bound still goes out, one per write.
const uint32_t kFlushBatchSectors = 128;
// Compared with a strict greater-than in SparseExtentWriteGT: 100 dirty tables on a list are
// tolerated, and the next table change that finds 101 starts a flush without waiting for it. This
// bounds how many tables stay pinned in the cache by a deferring policy.
const uint32_t kDirtyFlushThreshold = 100;
const uint32_t kWaitAll = 0;

DiskLibError Err(uint32_t code) { return DiskLib_MakeError(code, 0); }
DiskLibError IoErr() { return DiskLib_MakeErrorFromObjLib(ObjLib_MakeErrnoError(5)); }
DiskLibError EofErr() { return DiskLib_MakeErrorFromObjLib(OBJLIB_CLASS_READ_EOF); }

const char *Name(const SparseExtent *e) { return e->fileName.c_str(); }

// Raises the number of bytes the token still waits for. It has to run before the extra I/O is
// started, because a completion may arrive within the call that starts it. A NULL token means
// nobody is counting.
void AddOutstanding(DiskLibAsyncToken *token, uint64_t bytes)
{
   if (token != nullptr) {
      __atomic_add_fetch(&token->bytesRemaining, bytes, __ATOMIC_ACQ_REL);
   }
}

void Report(DiskLibAsyncToken *token, uint64_t bytes, DiskLibError err)
{
   if (token != nullptr) {
      DiskLibAsyncTokenDone(token, bytes, err);
   }
}

/* Reports the whole piece and frees it. */
void Finish(IOVector *v, DiskLibAsyncToken *token, DiskLibError err)
{
   uint64_t bytes = v->numBytes;
   IOV_Free(v);
   Report(token, bytes, err);
}

/* n sectors off the front of *v; *v becomes NULL when it is all taken. */
IOVector *Take(IOVector **v, uint64_t n)
{
   if (n >= (*v)->numSectors) {
      IOVector *all = *v;
      *v = nullptr;
      return all;
   }
   return IOV_Split(*v, n, SPARSE_SECTOR_SIZE);
}

DiskLibError FromObj(ObjLibError err)
{
   /* Success, the usual answer, needs no call. */
   if (err == OBJLIB_SUCCESS) {
      return DISKLIBERR_SUCCESS;
   }
   // An error value whose class is 0 counts as success even when it is not literally
   // OBJLIB_SUCCESS, so callers must test the converted result and not compare the raw one.
   return ObjLib_GetErrorClass(err) == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                         : DiskLib_MakeErrorFromObjLib(err);
}

// Virtual sectors covered by one grain table. With 128-sector grains and 512 entries that is 65536
// sectors, so virtual sector 70000 belongs to table 1.
uint64_t TableSpan(const SparseExtent *e)
{
   return e->geo.grainSize * e->geo.numGTEsPerGT;
}

/* The grain table of virtual sector s. */
uint32_t TableOf(const SparseExtent *e, uint64_t s)
{
   return (uint32_t)SparseDivide(s, TableSpan(e));
}

// The redundant tables are taken to lie behind their directory exactly as the primary ones lie
// behind theirs, so one shift maps any table. With gdOffset 1045, rgdOffset 21 and gd[t] 1049 the
// copy is at 1049 + 21 - 1045 = 25. Adding before subtracting keeps the unsigned arithmetic from
// dropping below zero on the way.
uint64_t RedundantSector(const SparseExtent *e, uint32_t t)
{
   return (uint64_t)e->gd[t] + e->header.rgdOffset - e->header.gdOffset;
}

// The limit that table and grain positions are checked against. dataEnd is included because
// appended space is handed out before its write completes, and fileSize alone may not cover it.
uint64_t FileSectors(const SparseExtent *e)
{
   return std::max<uint64_t>(e->fileSize / SPARSE_SECTOR_SIZE, e->dataEnd);
}

// Entry 0 means no grain, MAGIC_GTE means a grain of zeros without space in the file, and anything
// else is the file sector where the grain or its compressed record starts.
SparseGrainState StateOf(uint32_t v)
{
   return v == 0 ? SPARSE_GRAIN_UNALLOCATED : v == MAGIC_GTE ? SPARSE_GRAIN_ZERO
                                                           : SPARSE_GRAIN_ALLOCATED;
}

// Three conditions, because a slot can exist in the cache without valid contents: TakeSlot puts a
// table in place and clears its loaded mark before the read that fills it has finished.
bool TableReady(SparseExtent *e, uint32_t t)
{
   return e->tablesLoading.count(t) == 0 && GTCache_Contains(e->gtCache, t) &&
          GTCache_IsLoaded(e->gtCache, t);
}

/* Unreferenced, a table may leave the cache: a run mapped on it must look
 * again. */
void UnrefTable(SparseExtent *e, uint32_t t)
{
   SparseExtentForgetMapped(e);
   GTCache_Unref(e->gtCache, t);
}

// Sends a parked piece back through the entry point it was parked in. One from MapRWv must be
// mapped again, since its state was not known yet and its caller still has to be told; one from
// RWv already has its parent and goes straight on. The piece's vector is handed over with the
// call.
void Reenter(SparseExtent *e, const SparseParked &p)
{
   if (p.map) {
      SparseExtentMapRWv(e, p.v, p.token, &p.caller);
   } else {
      SparseExtentRWv(e, p.parent, p.v, p.token);
   }
}

void ParkOnTable(SparseExtent *e, uint32_t t, const SparseParked &p)
{
   e->tableWaiters[t].push_back(p);
}

/* Oldest first; on failure every parked request fails with the table. */
void FireTableWaiters(SparseExtent *e, uint32_t t, DiskLibError err)
{
   auto it = e->tableWaiters.find(t);
   if (it == e->tableWaiters.end()) {
      return;
   }
   // The queue is detached and its map entry erased before anything runs: a re-entered request may
   // find the table gone again and park on the same t, which would otherwise change the queue
   // being walked.
   std::deque<SparseParked> waiters;
   waiters.swap(it->second);
   e->tableWaiters.erase(it);
   for (const SparseParked &p : waiters) {
      if (DISKLIB_FAILED(err)) {
         Finish(p.v, p.token, err);
      } else {
         Reenter(e, p);
      }
   }
}

/* ---- Dirty lists and write policies ---- */

SparseDirtyList &List(SparseExtent *e, bool redundant)
{
   return redundant ? e->dirtyRGT : e->dirtyGT;
}

bool IsDirty(const SparseDirtyList &l, uint32_t t) { return t < l.bits.size() && l.bits[t]; }

// Sets or clears one table's dirty mark and keeps count and lowest in step with the bits. Setting
// takes a cache reference, but clearing does not drop it: whoever clears the mark takes that
// reference over. Setting a mark that is already set returns early, so a table changed many times
// is still pinned once per list.
void SetDirty(SparseExtent *e, bool redundant, uint32_t t, bool dirty)
{
   SparseDirtyList &l = List(e, redundant);
   if (IsDirty(l, t) == dirty) {
      return;
   }
   uint32_t before = l.count;
   l.bits[t] = dirty;
   if (dirty) {
      l.count++;
      l.lowest = std::min(l.lowest, t);
      /* A dirty table stays in the cache until it is written. */
      GTCache_Ref(e->gtCache, t);
   } else {
      l.count--;
      if (l.count == 0) {
         l.lowest = UINT32_MAX;
      } else if (t == l.lowest) {
         // Ends because count is above zero, so another bit is set, and it must be higher than the
         // one that was lowest. With tables 3 and 7 dirty, clearing 3 walks from 3 up to 7.
         while (!l.bits[l.lowest]) {
            l.lowest++;
         }
      }
   }
   SPARSE_LOG(DISKLIB_LOG_DEBUG1, "UpdateDirtyGT: %d dirty: %d:%d --> %d\n", (int)t,
              (int)before, (int)!dirty, (int)l.count);
}

// One table write on its way to disk. It covers count tables from first on, holding one cache
// reference for each. Immediate writes point buffer at the cache's own copy of a single table;
// flushes use a private copy of a batch, which owned marks for freeing.
struct TableWrite {
   SparseExtent *e;
   bool redundant;
   uint32_t first;
   uint32_t count;
   uint64_t bytes;
   DiskLibAsyncToken *token;
   void *buffer;   /* owned when not a cache buffer */
   bool owned;
};

// Completion of a table write, for immediate writes and flushed batches alike. A success that
// moved fewer bytes than asked is turned into an end-of-file error first, so a partly written
// batch is treated as failed for all its tables.
void TableWriteDone(void *data, uint32_t, uint64_t bytes, ObjLibError objErr)
{
   TableWrite *w = static_cast<TableWrite *>(data);
   SparseExtent *e = w->e;
   const char *r = w->redundant ? "R" : "";
   DiskLibError err = FromObj(objErr);
   if (DISKLIB_SUCCEEDED(err) && bytes != w->bytes) {
      err = EofErr();
   }
   for (uint32_t k = 0; k < w->count; k++) {
      uint32_t t = w->first + k;
      if (DISKLIB_FAILED(err)) {
         SPARSE_LOG(DISKLIB_LOG_WARNING,
                    "\"%s\" : Failed to write %sGT %d. Requested %lu bytes, returned %lu "
                    "byte(s). %s (%lx).\n",
                    Name(e), r, (int)t, (unsigned long)w->bytes, (unsigned long)bytes,
                    ObjLib_Err2String(objErr), (unsigned long)objErr);
         if (w->owned) {
            /* Kept dirty: the next flush tries again. */
            SetDirty(e, w->redundant, t, true);
         }
      } else {
         SPARSE_LOG(DISKLIB_LOG_DEBUG1, "%sGT #%d %s.\n", r, (int)t, "written to disk");
      }
      UnrefTable(e, t);
   }
   Report(w->token, w->bytes, err);
   if (w->owned) {
      free(w->buffer);
   }
   delete w;
}

bool QueueTableWrite(TableWrite *w, uint64_t sector)
{
   SparseExtent *e = w->e;
   if (e->handle == 0) {
      SPARSE_LOG(DISKLIB_LOG_ERROR, "Obj handle closed unexpectedly at %s\n",
                 "SparseExtentFlushDirtyGTs");
      TableWriteDone(w, 0, 0, ObjLib_MakeErrnoError(5));
      return false;
   }
   struct iovec iov = {w->buffer, (size_t)w->bytes};
   // Counted before the write is queued, so the token cannot reach zero between the data's report
   // and the table's. The request is thus complete only when the table write it caused is done as
   // well.
   AddOutstanding(w->token, w->bytes);
   e->written = true;
   ObjLibError err = DiskLibEncryptSectors(nullptr, e->handle, &iov, 1, true,
                                           sector * SPARSE_SECTOR_SIZE, w->bytes,
                                           TableWriteDone, w, 0);
   if (!OBJLIB_IS_PENDING(err)) {
      // When the call did not go pending, no completion will come, so it is run by hand here.
      // Success is passed on as a full transfer, a failure as zero bytes. The other I/O starts in
      // this code follow the same pattern.
      TableWriteDone(w, 0, ObjLib_GetErrorClass(err) == 0 ? w->bytes : 0, err);
   }
   return true;
}

// Applies one write policy to one changed table. Policy 0 writes it now, straight from the cache
// buffer, and charges the bytes to the request's token. Policies 1 and 2 both merely mark it
// dirty, so the request does not wait for it; they differ in that SparseExtentFlushIfDeferred acts
// for 2 alone.
void WriteOne(SparseExtent *e, uint32_t t, bool redundant, uint32_t policy,
              DiskLibAsyncToken *token)
{
   const char *r = redundant ? "R" : "";
   SPARSE_LOGNB(DISKLIB_LOG_DEBUG1, "GTPolicy %d: %sGT %d: write %d\n", (int)policy, r, (int)t,
                (int)(policy == 0));
   switch (policy) {
   case 0: {
      // The write reads from the cache's own buffer, so the table has to stay in the cache until
      // TableWriteDone drops this reference.
      GTCache_Ref(e->gtCache, t);
      TableWrite *w = new TableWrite{e, redundant, t, 1, e->geo.gtBytes, token,
                                     GTCache_Get(e->gtCache, t), false};
      QueueTableWrite(w, redundant ? RedundantSector(e, t) : e->gd[t]);
      break;
   }
   case 1:
   case 2:
      SetDirty(e, redundant, t, true);
      SPARSE_LOG(DISKLIB_LOG_DEBUG1, "%sGT #%d %s.\n", r, (int)t, "deferred");
      break;
   default:
      NOT_REACHED();
   }
}

/* One write per run of dirty tables lying back to back on disk. */
uint32_t FlushDirtyGTs(SparseExtent *e, bool redundant)
{
   static const char fn[] = "SparseExtentFlushDirtyGTs";
   SparseDirtyList &l = List(e, redundant);
   // At least 1, so that a table bigger than the batch limit still gets written and the loop makes
   // progress.
   uint32_t per = std::max<uint32_t>(1, kFlushBatchSectors / e->geo.gtSectors);
   uint32_t writes = 0;
   while (l.count > 0) {
      uint32_t first = l.lowest;
      uint64_t at = redundant ? RedundantSector(e, first) : e->gd[first];
      uint32_t n = 1;
      // Neighbours join the batch only while each is dirty and lies exactly where the previous one
      // ends on disk. With 4-sector tables and table 5 at sector 40, table 6 must be at 44 and
      // table 7 at 48; a table elsewhere starts a write of its own in a later round.
      while (n < per && first + n < l.bits.size() && l.bits[first + n] &&
             (redundant ? RedundantSector(e, first + n) : e->gd[first + n]) ==
                at + (uint64_t)n * e->geo.gtSectors) {
         n++;
      }
      uint64_t stride = (uint64_t)e->geo.gtSectors * SPARSE_SECTOR_SIZE;
      // Tables are a whole number of sectors apart, but the last one contributes just its own
      // bytes. Three tables of 2048 bytes in 4 sectors give 2 * 2048 + 2048 = 6144 bytes.
      uint64_t bytes = (n - 1) * stride + e->geo.gtBytes;
      // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to
      // 4096.
      void *buf = aligned_alloc(4096, (bytes + 4095) & ~4095ull);
      VERIFY_MEM_ALLOC(buf != nullptr);
      memset(buf, 0, bytes);
      for (uint32_t k = 0; k < n; k++) {
         // Copying lets the cached tables change again while the batch is under way: such a change
         // marks the table dirty anew and goes out with a later flush.
         memcpy(static_cast<uint8_t *>(buf) + k * stride, GTCache_Get(e->gtCache, first + k),
                e->geo.gtBytes);
         /* The dirty pin moves to the write. */
         SetDirty(e, redundant, first + k, false);
      }
      SPARSE_LOGNB(DISKLIB_LOG_DEBUG1, "%s: %s: write %d Dirty%sGTs, %d remaining\n", fn,
                   Name(e), (int)n, redundant ? "R" : "", (int)l.count);
      if (n > 1) {
         SPARSE_LOG(DISKLIB_LOG_DEBUG1,
                    "Flushing multiple grains at once. %d bytes starting at grain %d.\n",
                    (int)bytes, (int)first);
      }
      TableWrite *w = new TableWrite{e, redundant, first, n, bytes, nullptr, buf, true};
      writes++;
      if (!QueueTableWrite(w, at)) {
         // With the handle gone, the completion has just put these tables back on the dirty list,
         // so another round would find the same ones and the loop would not end.
         break;
      }
   }
   return writes;
}

// Lists the dirty table numbers, starting a new log line once the current one reaches 70
// characters. A remainder is logged only if it holds more than the title, so an empty list logs
// nothing.
void LogDirtyList(const char *title, const SparseDirtyList &l)
{
   std::string line = title;
   for (uint32_t t = 0; t < l.bits.size(); t++) {
      if (!l.bits[t]) {
         continue;
      }
      line += std::to_string(t) + " ";
      if (line.size() >= 70) {
         SPARSE_LOG(DISKLIB_LOG_DEBUG1, "%s\n", line.c_str());
         line = title;
      }
   }
   if (line.size() > strlen(title)) {
      SPARSE_LOG(DISKLIB_LOG_DEBUG1, "%s\n", line.c_str());
   }
}

/* ---- Appends and pregrow ---- */

typedef void (*GrowDone)(void *data, DiskLibError err);

// One append in flight: how many bytes must arrive, and whom to tell.
struct Grow {
   SparseExtent *e;
   uint64_t bytes;
   GrowDone done;
   void *data;
};

void GrowWriteDone(void *data, uint32_t, uint64_t bytes, ObjLibError objErr)
{
   Grow *g = static_cast<Grow *>(data);
   DiskLibError err = FromObj(objErr);
   if (DISKLIB_SUCCEEDED(err) && bytes != g->bytes) {
      // A short append is reported with the same code that PregrowDone treats as out of space.
      err = DiskLib_MakeErrorFromObjLib(ObjLib_MakeErrnoError(28));
   }
   // The callback and its data are copied out so the record can be deleted first; the callback may
   // well start the next append.
   GrowDone done = g->done;
   void *cd = g->data;
   delete g;
   done(cd, err);
}

// Ends one pregrow and picks the mode for the next. A success brings a preempting extent back to
// that mode if a full volume had reduced it. Running out of space falls back to growing on demand,
// and any other failure turns pregrow off. The data itself is not affected: the appends write
// their space whether or not it was reserved.
void PregrowDone(void *data, uint32_t, uint64_t, ObjLibError objErr)
{
   SparseExtent *e = static_cast<SparseExtent *>(data);
   e->pregrowInProgress = false;
   if (ObjLib_GetErrorClass(objErr) == 0) {
      if (e->pregrowPreempt) {
         e->pregrowMode = SPARSE_PREGROW_PREEMPT;
      }
      return;
   }
   SPARSE_LOG(DISKLIB_LOG_WARNING, "\"%s\" : Disk Pregrow failed: %s.\n", Name(e),
              ObjLib_Err2String(objErr));
   bool noSpace = OBJLIB_ERROR_SUB(objErr) == 28;
   e->pregrowMode = noSpace ? SPARSE_PREGROW_ONDEMAND : SPARSE_PREGROW_OFF;
   ObjLibSizeInfo info = {};
   if (e->handle != 0 && ObjLib_GetErrorClass(ObjLib_GetAllocSize(e->handle, 0, &info)) == 0) {
      // pregrownSectors was raised to the target before the call, so after a failure it is reset
      // to what the file really has allocated.
      e->pregrownSectors = info.allocatedBytes / SPARSE_SECTOR_SIZE;
   }
}

// Reserves file space ahead of the append GrowDisk is about to make; it is called before dataEnd
// moves. On-demand mode reserves once the data has caught up with the reservation, preempt mode
// keeps a full step in hand. At most one reservation runs at a time, and none reaches beyond the
// extent's capacity in sectors.
void Pregrow(SparseExtent *e)
{
   const DiskLibOptions *o = DiskLib_GetOptions();
   uint64_t size = o->sparsePreallocSectors;
   if (size == 0 || e->pregrowMode == SPARSE_PREGROW_OFF || e->pregrowInProgress ||
       e->handle == 0) {
      return;
   }
   uint64_t passed = e->pregrownSectors;
   e->pregrownSectors = std::max(e->pregrownSectors, e->dataEnd);
   if (e->pregrowMode == SPARSE_PREGROW_ONDEMAND) {
      if (e->dataEnd < e->pregrownSectors) {
         return;
      }
   } else {
      if (e->pregrownSectors >= e->dataEnd + size) {
         return;
      }
      // The data ran past the last reservation, so one step was too little. With a step of 2048,
      // an earlier reservation up to 9000 and dataEnd at 10000, the step doubles and the target
      // becomes 10000 + 4096 = 14096.
      if (e->dataEnd > passed) {
         size *= 2;
      }
   }
   if (e->pregrownSectors >= e->capacity) {
      return;
   }
   uint64_t target = std::min(e->pregrownSectors + size, e->capacity);
   SPARSE_LOG(DISKLIB_LOG_VERBOSE, "\"%s\" : Disk pregrowing to size %lu.\n", Name(e),
              (unsigned long)(target * SPARSE_SECTOR_SIZE));
   // Set before the call, because the completion clears it and may run at once in synchronous
   // mode.
   e->pregrowInProgress = true;
   e->pregrownSectors = target;
   e->written = true;
   if (o->sparseDoSyncPrealloc) {
      PregrowDone(e, 0, 0, ObjLib_SetAllocSize(e->handle, target * SPARSE_SECTOR_SIZE,
                                               nullptr, nullptr));
      return;
   }
   ObjLibError err = ObjLib_SetAllocSize(e->handle, target * SPARSE_SECTOR_SIZE, PregrowDone, e);
   if (!OBJLIB_IS_PENDING(err)) {
      PregrowDone(e, 0, 0, err);
   }
}

/*
 * Appends n sectors of iov (zero-filled past its end) at the allocation
 * point; *at tells where.  done runs exactly once.
 */
void GrowDisk(SparseExtent *e, std::vector<struct iovec> iov, uint64_t n, uint64_t *at,
              GrowDone done, void *data, CryptoSector *cipher = nullptr,
              uint64_t diskSector = 0)
{
   // Every way out of GrowDisk goes through done, including the early failures, and done may run
   // before GrowDisk returns. Callers therefore must not touch their record after the call, and
   // both the memory behind iov and the place *at points to must live until then.
   if (e->handle == 0) {
      SPARSE_LOG(DISKLIB_LOG_ERROR, "Obj handle closed unexpectedly at %s\n",
                 "SparseExtentGrowDisk");
      done(data, IoErr());
      return;
   }
   SPARSE_LOG(DISKLIB_LOG_VERBOSE, "\"%s\" : Growing disk by %lu sectors.\n", Name(e),
              (unsigned long)n);
   *at = SparseExtentAllocationPoint(e);
   // In an uncompressed extent that is not legacy, grains start on grain boundaries of the file,
   // and CreateGT rounds its tables up to keep it so. An unaligned end means that rule is already
   // broken, and appending would carry the misalignment into each later grain.
   if (!e->legacy && !SparseExtentCompressed(e) && *at % e->geo.grainSize != 0) {
      SPARSE_LOG(DISKLIB_LOG_WARNING, "Last sector has become invalid: %lu vs. %lu\n",
                 (unsigned long)*at, (unsigned long)e->geo.grainSize);
      done(data, Err(DISKLIBERR_NEEDSREPAIR));
      return;
   }
   // Directory and table entries are 32 bits wide, so a sector beyond that range could not be
   // recorded.
   if (*at + n > UINT32_MAX) {
      done(data, Err(DISKLIBERR_NOSPACE));
      return;
   }
   uint64_t have = 0;
   for (const struct iovec &v : iov) {
      have += v.iov_len;
   }
   uint64_t bytes = n * SPARSE_SECTOR_SIZE;
   // Fills up from the shared zero buffer, in as many entries as its size requires. CreateGT
   // passes no data at all and gets its whole table written as zeros this way.
   while (have < bytes) {
      size_t fill = (size_t)std::min<uint64_t>(bytes - have, DISKLIB_ZERO_BUFFER_SIZE);
      iov.push_back({const_cast<void *>(DiskLib_GetZeroBuffer()), fill});
      have += fill;
   }
   if (e->dunfsSparse) {
      if (*at + n > e->dataEnd) {
         e->written = true;
         // This kind of extent grows its file in steps of 0x8000 sectors. With *at 1000, n 128 and
         // dataEnd 1100, 28 sectors are lacking, which rounds up to 32768 and moves dataEnd to
         // 33868. The allocation point is freeSector, here 1128, and not the end of the file.
         uint64_t grow = (*at + n - e->dataEnd + 0x7fff) / 0x8000 * 0x8000;
         if (ObjLib_GetErrorClass(ObjLib_Truncate(e->handle, (e->dataEnd + grow) *
                                                  SPARSE_SECTOR_SIZE, nullptr)) == 0) {
            e->dataEnd += grow;
         }
      }
      e->cowd.freeSector = (uint32_t)(*at + n);
      e->headerModified = true;
   } else {
      Pregrow(e);
      // Moved before the write is queued, so another append started meanwhile gets space behind
      // this one. It is not moved back if the write fails: that space is simply not used.
      e->dataEnd += n;
      /* A legacy header records the new end as its freeSector. */
      e->headerModified |= e->legacy;
      if (SparseExtentMarkers(e)) {
         e->eosPending = true;
      }
   }
   Grow *g = new Grow{e, bytes, done, data};
   e->written = true;
   ObjLibError err = DiskLibEncryptSectors(cipher, e->handle, iov.data(), (uint32_t)iov.size(),
                                           true, *at * SPARSE_SECTOR_SIZE, bytes, GrowWriteDone,
                                           g, diskSector);
   if (!OBJLIB_IS_PENDING(err)) {
      GrowWriteDone(g, 0, ObjLib_GetErrorClass(err) == 0 ? bytes : 0, err);
   }
}

/* ---- Table loads and creation ---- */

struct TableOp {
   SparseExtent *e;
   uint32_t t;
   SparseParked piece;
   uint64_t at;
   void *gdBuffer;
   uint64_t gdBytes;
};

// Gives up a table that could not be loaded or created. Its marks are cleared and its reference
// dropped before the piece and the waiters fail, so a request made in response to the failure
// starts a fresh attempt instead of parking on this one. Callers creating a table must zero its
// directory entry first.
void TableFailed(TableOp *op, DiskLibError err)
{
   SparseExtent *e = op->e;
   SparseExtentForgetMapped(e);
   e->tablesLoading.erase(op->t);
   e->tablesCreating.erase(op->t);
   GTCache_ClearLoaded(e->gtCache, op->t);
   UnrefTable(e, op->t);
   Finish(op->piece.v, op->piece.token, err);
   FireTableWaiters(e, op->t, err);
}

void TableValid(TableOp *op)
{
   SparseExtent *e = op->e;
   SparseExtentForgetMapped(e);
   // Cleared before Reenter, which would otherwise see the table as still loading and park the
   // piece again, with nothing left to wake it.
   e->tablesLoading.erase(op->t);
   e->tablesCreating.erase(op->t);
   GTCache_SetLoaded(e->gtCache, op->t);
   /* Pinned until its waiters have used it: a full cache could drop it. */
   Reenter(e, op->piece);
   FireTableWaiters(e, op->t, DISKLIBERR_SUCCESS);
   UnrefTable(e, op->t);
}

// Completion of a table read. The table counts as loaded only if all of its bytes arrived; after a
// shorter read the slot would hold entries that do not come from the file.
void LoadDone(void *data, uint32_t, uint64_t bytes, ObjLibError objErr)
{
   TableOp *op = static_cast<TableOp *>(data);
   SparseExtent *e = op->e;
   DiskLibError err = FromObj(objErr);
   if (DISKLIB_SUCCEEDED(err) && bytes != e->geo.gtBytes) {
      err = EofErr();
   }
   if (DISKLIB_FAILED(err)) {
      SPARSE_LOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to load GT cache entry %d.\n", Name(e),
                 (int)op->t);
      TableFailed(op, err);
   } else {
      SPARSE_LOG(DISKLIB_LOG_DEBUG1, "\"%s\" : GT loaded (%lu bytes)\n", Name(e),
                 (unsigned long)bytes);
      TableValid(op);
   }
   delete op;
}

// Gets a cache buffer for table t and marks it as being filled. An existing slot is reused and
// referenced, and TableValid or TableFailed later drops one reference on either path. Clearing the
// loaded mark and entering tablesLoading together keep readers off the buffer: they park on the
// table instead.
void *TakeSlot(SparseExtent *e, uint32_t t)
{
   /* Adding may drop another table from the cache. */
   SparseExtentForgetMapped(e);
   void *buf;
   if (GTCache_Contains(e->gtCache, t)) {
      buf = GTCache_Get(e->gtCache, t);
      GTCache_Ref(e->gtCache, t);
   } else {
      buf = GTCache_Add(e->gtCache, t);
   }
   GTCache_ClearLoaded(e->gtCache, t);
   e->tablesLoading.insert(t);
   return buf;
}

/* Reads table t for the piece, which re-enters once the table is valid. */
void LoadGT(SparseExtent *e, uint32_t t, const SparseParked &piece)
{
   void *buf = TakeSlot(e, t);
   TableOp *op = new TableOp{e, t, piece, 0, nullptr, 0};
   SPARSE_LOG(DISKLIB_LOG_DEBUG1, "\"%s\" : loading GT #%d located at offset %d\n", Name(e),
              (int)t, (int)e->gd[t]);
   if (e->handle == 0) {
      SPARSE_LOG(DISKLIB_LOG_ERROR, "Obj handle closed unexpectedly at %s\n",
                 "SparseExtentLoadGT");
      LoadDone(op, 0, 0, ObjLib_MakeErrnoError(5));
      return;
   }
   // A directory entry pointing past the file is answered as end of file without issuing the read.
   if ((uint64_t)e->gd[t] + e->geo.gtSectors > FileSectors(e)) {
      LoadDone(op, 0, 0, OBJLIB_CLASS_READ_EOF);
      return;
   }
   struct iovec iov = {buf, e->geo.gtBytes};
   ObjLibError err = DiskLibEncryptSectors(nullptr, e->handle, &iov, 1, false,
                                           (uint64_t)e->gd[t] * SPARSE_SECTOR_SIZE,
                                           e->geo.gtBytes, LoadDone, op, 0);
   if (!OBJLIB_IS_PENDING(err)) {
      LoadDone(op, 0, ObjLib_GetErrorClass(err) == 0 ? e->geo.gtBytes : 0, err);
   }
}

// Last step of creating a table. Only when the directory is down is the table declared valid and
// the waiting requests let in. On failure the entry returns to 0, so the table is absent again and
// the next write to its range creates it anew.
void GDWriteDone(void *data, uint32_t, uint64_t bytes, ObjLibError objErr)
{
   TableOp *op = static_cast<TableOp *>(data);
   SparseExtent *e = op->e;
   DiskLibError err = FromObj(objErr);
   if (DISKLIB_SUCCEEDED(err) && bytes != op->gdBytes) {
      err = EofErr();
   }
   free(op->gdBuffer);
   if (DISKLIB_FAILED(err)) {
      SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : failed to write GD to disk. %lu byte(s) "
                 "processed. %s (%lx).\n", Name(e), (unsigned long)bytes,
                 DiskLib_Err2String(err), (unsigned long)err);
      SparseExtentForgetMapped(e);
      e->gd[op->t] = 0;
      TableFailed(op, err);
   } else {
      SPARSE_LOG(DISKLIB_LOG_DEBUG1, "GD written to disk. (%lu bytesProcessed)\n",
                 (unsigned long)bytes);
      TableValid(op);
   }
   delete op;
}

// Second step of creating a table, run when its zeros are on disk. Writing the directory only now
// means that the entry for this table goes to disk after the table itself. The extent is marked
// unclean before the directory write, and failing to do so abandons the table.
void CreateDone(void *data, DiskLibError err)
{
   TableOp *op = static_cast<TableOp *>(data);
   SparseExtent *e = op->e;
   if (DISKLIB_SUCCEEDED(err)) {
      err = SparseExtentMarkUnclean(e);
   }
   if (DISKLIB_FAILED(err)) {
      SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : failed to create GT #%d.\n", Name(e), (int)op->t);
      SparseExtentForgetMapped(e);
      e->gd[op->t] = 0;
      TableFailed(op, err);
      delete op;
      return;
   }
   SPARSE_LOG(DISKLIB_LOG_VERBOSE, "\"%s\" : GT #%d created\n", Name(e), (int)op->t);
   SparseExtentForgetMapped(e);
   e->gd[op->t] = (uint32_t)op->at;
   uint64_t sector = e->legacy ? e->cowd.rootOffset : e->header.gdOffset;
   op->gdBytes = (uint64_t)e->geo.gdSectors * SPARSE_SECTOR_SIZE;
   op->gdBuffer = aligned_alloc(4096, (op->gdBytes + 4095) & ~4095ull);
   VERIFY_MEM_ALLOC(op->gdBuffer != nullptr);
   memset(op->gdBuffer, 0, op->gdBytes);
   // The directory is written from a copy, so entries can change in memory while the write is
   // under way. The rest of its last sector goes out as zeros.
   memcpy(op->gdBuffer, e->gd.data(), e->gd.size() * 4);
   struct iovec iov = {op->gdBuffer, (size_t)op->gdBytes};
   e->written = true;
   ObjLibError oerr = e->handle == 0 ? ObjLib_MakeErrnoError(5)
                                     : DiskLibEncryptSectors(nullptr, e->handle, &iov, 1, true,
                                                             sector * SPARSE_SECTOR_SIZE,
                                                             op->gdBytes, GDWriteDone, op, 0);
   if (!OBJLIB_IS_PENDING(oerr)) {
      GDWriteDone(op, 0, ObjLib_GetErrorClass(oerr) == 0 ? op->gdBytes : 0, oerr);
   }
}

// First step of creating a table: an all-zero table in the cache, in which each grain is
// unallocated, and the same zeros appended to the file. CreateDone and GDWriteDone carry on from
// there, and the piece re-enters at the end. Reads do not get here, since they are answered with
// zeros without a table.
void CreateGT(SparseExtent *e, uint32_t t, const SparseParked &piece)
{
   memset(TakeSlot(e, t), 0, e->geo.gtBytes);
   e->tablesCreating.insert(t);
   TableOp *op = new TableOp{e, t, piece, 0, nullptr, 0};
   /* Marks the table as taken while its zeros go out. */
   e->gd[t] = (uint32_t)SparseExtentAllocationPoint(e);
   SPARSE_LOG(DISKLIB_LOG_VERBOSE, "Creating GT #%d.\n", (int)t);
   uint64_t sectors = e->geo.gtSectors;
   if (!e->legacy && !SparseExtentCompressed(e)) {
      /* Grains stay grain-aligned behind a new table. */
      sectors = (sectors + e->geo.grainSize - 1) / e->geo.grainSize * e->geo.grainSize;
   }
   GrowDisk(e, {}, sectors, &op->at, CreateDone, op);
}

/* ---- Runs ---- */

uint32_t Entry(SparseExtent *e, uint32_t t, uint64_t sector)
{
   return GTCache_GetValue(e->gtCache, t,
                           (uint32_t)SparseRemainder(SparseDivide(sector, e->geo.grainSize),
                                                     e->geo.numGTEsPerGT));
}

void LogMerged(uint64_t s, uint32_t first, uint64_t runEnd, int32_t grains)
{
   SPARSE_LOG(DISKLIB_LOG_DEBUG1, "Merged %lu:%d to %lu:%d\n", (unsigned long)s, (int)first,
              (unsigned long)runEnd, (int)grains);
}

/* The entry of virtual sector s in the loaded table holding it. */
uint32_t EntryIn(const SparseExtent *e, const uint32_t *table, uint64_t sector)
{
   return table[SparseRemainder(SparseDivide(sector, e->geo.grainSize), e->geo.numGTEsPerGT)];
}

/* Sectors from s, at most up to end, within one table (t, loaded: its
 * entries) and of one state; *entry is the table entry of s. */
uint64_t RunLength(SparseExtent *e, uint32_t t, const uint32_t *table, uint64_t s, uint64_t end,
                   bool merge, SparseGrainState *state, uint32_t *entry)
{
   // A first run ends at the next grain boundary: for s 200 and 128-sector grains that is 200 - 72
   // + 128 = 256. Further grains are added while they have the same state and, if allocated,
   // follow each other in the file too, so that one I/O can serve the run.
   uint64_t g = e->geo.grainSize;
   uint64_t tableEnd = (uint64_t)(t + 1) * TableSpan(e);
   end = std::min(end, tableEnd);
   uint32_t first = EntryIn(e, table, s);
   *entry = first;
   *state = StateOf(first);
   uint64_t runEnd = std::min(end, s - SparseRemainder(s, g) + g);
   /* Within one grain (most small requests) there is nothing to merge. */
   if (!merge || runEnd >= end) {
      return runEnd - s;
   }
   const DiskLibOptions *o = DiskLib_GetOptions();
   int32_t maxGrains = o->maxNumGrainsCoalesced > 0 ? o->maxNumGrainsCoalesced : 1;
   if (!o->grainCoalescing) {
      return runEnd - s;
   }
   int32_t grains = 1;
   uint32_t prev = first;
   while (runEnd < end && grains < maxGrains) {
      uint32_t v = EntryIn(e, table, runEnd);
      if (StateOf(v) != *state) {
         break;
      }
      // Grain 1 at file sector 1000 is continued by grain 2 only if that lies at 1128. Unallocated
      // and zero grains have no place in the file, so for them the same state is enough.
      if (*state == SPARSE_GRAIN_ALLOCATED && v != prev + g) {
         SPARSE_LOG(DISKLIB_LOG_DEBUG1, "Split %lu:%d to %lu:%d\n", (unsigned long)s,
                    (int)grains, (unsigned long)runEnd, (int)v);
         break;
      }
      prev = v;
      grains++;
      runEnd = std::min(end, runEnd + g);
   }
   if (*state == SPARSE_GRAIN_ALLOCATED && grains > 1 && runEnd == end) {
      LogMerged(s, first, runEnd, grains);
   }
   return runEnd - s;
}

/* Table t's entries when it is loaded and no load of it is under way (a
 * reader's look-up, which counts as a use of the table), else NULL.
 * debug FALSE: the debug lines were just found off. */
const uint32_t *ReadyTable(SparseExtent *e, uint32_t t, bool debug = true)
{
   if (!e->tablesLoading.empty() && e->tablesLoading.count(t) != 0) {
      return nullptr;
   }
   return static_cast<const uint32_t *>(GTCache_GetLoaded(e->gtCache, t, debug));
}

// Finds a range under allocation or rewrite that shares a grain with [s, end). The request is
// widened to whole grains first, because a busy grain is busy as a whole. With from 1024 and
// busyLongest 256 the search starts at 769: a range starting at 768 ends at 1024 at the latest and
// cannot overlap.
SparseBusyRange *FindBusy(SparseExtent *e, uint64_t s, uint64_t end)
{
   if (e->busy.empty()) {
      return nullptr;
   }
   uint64_t g = e->geo.grainSize;
   uint64_t from = s / g * g, to = (end + g - 1) / g * g;
   /* A range reaching into [from, to) starts after from - busyLongest. */
   uint64_t back = from > e->busyLongest ? from - e->busyLongest + 1 : 0;
   for (auto it = e->busy.lower_bound(back); it != e->busy.end() && it->first < to; ++it) {
      SparseBusyRange &b = it->second;
      if (from < b.start + b.length) {
         return &b;
      }
   }
   return nullptr;
}

// Marks whole grains as being allocated or rewritten, so overlapping requests wait. The start must
// not be busy yet, which RWvRuns ensures by calling FindBusy for the run first.
SparseBusyRange *EnterBusy(SparseExtent *e, uint64_t start, uint64_t length)
{
   SPARSE_LOGNB(DISKLIB_LOG_DEBUG1, "### setting grains busy at: %lu %lu\n",
                (unsigned long)start, (unsigned long)length);
   auto placed = e->busy.emplace(start, SparseBusyRange{start, length, {}});
   VERIFY(placed.second);
   e->busyLongest = std::max(e->busyLongest, length);
   return &placed.first->second;
}

void ReleaseBusy(SparseExtent *e, uint64_t start)
{
   auto it = e->busy.find(start);
   VERIFY(it != e->busy.end());
   SPARSE_LOGNB(DISKLIB_LOG_DEBUG1, "### setting grains cool at: %lu %lu\n",
                (unsigned long)start, (unsigned long)it->second.length);
   // The range is removed before its waiters run: they look the grains up again, may find them
   // allocated now, or may mark the same range busy themselves. After a failed allocation the
   // first waiting write thus tries again.
   std::deque<SparseParked> waiters;
   waiters.swap(it->second.waiters);
   e->busy.erase(it);
   if (e->busy.empty()) {
      // busyLongest only grows while ranges exist, which makes FindBusy look a little further back
      // than needed but not miss one. An empty map is the point where it can start over.
      e->busyLongest = 0;
   }
   for (const SparseParked &p : waiters) {
      SPARSE_LOGNB(DISKLIB_LOG_DEBUG1, "### firing waiter :\n");
      Reenter(e, p);
   }
}

/* ---- Allocation ---- */

struct Alloc {
   SparseExtent *e;
   uint32_t t;
   uint64_t spanStart;      /* virtual sector, grain-aligned */
   uint64_t grains;
   IOVector *v;             /* the run, freed at the end */
   DiskLibAsyncToken *token;
   // Buffers the append may still be reading from, so they are freed only in AllocEnd.
   std::vector<void *> owned;
   uint64_t at;
   /* parent reads */
   uint32_t readsLeft;
   DiskLibError readErr;
   // Either whole is set, one buffer for the full span, or head and tail each hold the parent's
   // data before and after the written sectors; NULL there means zeros or nothing to pad.
   void *whole;
   void *head;
   void *tail;
   uint64_t headSectors;
   uint64_t tailSectors;
   uint64_t wholeSectors;
   const ExtentParent *parent;
};

// Ends an allocation, well or badly. ReleaseBusy lets waiting requests run at once, so on success
// the entries must have been set by then. The run's vector and the owned buffers are freed only
// here, after the append that reads them is over.
void AllocEnd(Alloc *a, DiskLibError err)
{
   SparseExtent *e = a->e;
   UnrefTable(e, a->t);
   ReleaseBusy(e, a->spanStart);
   Finish(a->v, a->token, err);
   for (void *p : a->owned) {
      free(p);
   }
   delete a;
}

void AllocWritten(void *data, DiskLibError err)
{
   Alloc *a = static_cast<Alloc *>(data);
   SparseExtent *e = a->e;
   if (DISKLIB_FAILED(err)) {
      /* The entries were never set: nothing points at the lost space. */
      SPARSE_LOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to grow disk: %s (%lx).\n", Name(e),
                 DiskLib_Err2String(err), (unsigned long)err);
   } else {
      /* Only now that the data is down may a table point at it. */
      SparseExtentForgetMapped(e);
      for (uint64_t k = 0; k < a->grains; k++) {
         uint64_t sector = a->spanStart + k * e->geo.grainSize;
         uint32_t index = (uint32_t)((sector / e->geo.grainSize) % e->geo.numGTEsPerGT);
         // Plain grains lie one after another: with a->at 5120 and 128-sector grains the entries
         // become 5120, 5248 and so on. Compressed extents do not merge runs, so their span is a
         // single grain and its entry is the start of its record.
         uint64_t value = SparseExtentCompressed(e) ? a->at : a->at + k * e->geo.grainSize;
         SPARSE_LOG(DISKLIB_LOG_TRIVIA, "fixing up GT %d %lu %lu %u\n", (int)a->t,
                    (unsigned long)index, (unsigned long)value, 0u);
         // The busy mark kept other writers out, so an entry that has become allocated meanwhile
         // would mean two allocations of one grain.
         VERIFY(StateOf(GTCache_GetValue(e->gtCache, a->t, index)) != SPARSE_GRAIN_ALLOCATED);
         GTCache_SetValue(e->gtCache, a->t, index, (uint32_t)value);
      }
      // Called before AllocEnd reports the data, so an immediate table write is added to the token
      // while the token still waits for that data.
      SparseExtentWriteGT(e, a->t, a->token);
   }
   AllocEnd(a, err);
}

/* Allocates the span from iov (head pad, data, tail pad). */
void AllocateSpan(Alloc *a, std::vector<struct iovec> iov, bool allZero)
{
   SparseExtent *e = a->e;
   // Comes before any change to tables or file, so a failure here ends the request with the extent
   // as it was.
   DiskLibError err = SparseExtentMarkUnclean(e);
   if (DISKLIB_FAILED(err)) {
      AllocEnd(a, err);
      return;
   }
   // Zeros need no space when the format has a mark for them: the entries are set to MAGIC_GTE and
   // only the table has to be written. Legacy extents and those without the flag get real grains
   // of zeros instead.
   if (!e->legacy && (e->header.flags & SPARSEFLAG_MAGIC_GTE) && allZero) {
      SparseExtentForgetMapped(e);
      for (uint64_t k = 0; k < a->grains; k++) {
         uint64_t sector = a->spanStart + k * e->geo.grainSize;
         GTCache_SetValue(e->gtCache, a->t,
                          (uint32_t)((sector / e->geo.grainSize) % e->geo.numGTEsPerGT),
                          MAGIC_GTE);
      }
      SparseExtentWriteGT(e, a->t, a->token);
      AllocEnd(a, DISKLIBERR_SUCCESS);
      return;
   }
   uint64_t n = a->grains * e->geo.grainSize;
   if (SparseExtentCompressed(e)) {
      // A record holds one complete grain, so the pads and the data are first laid out in a single
      // buffer. The record then replaces the scattered pieces, and n becomes its length in sectors
      // instead of the grain's.
      std::vector<uint8_t> flat(n * SPARSE_SECTOR_SIZE);
      IOV_WriteIovToBuf(iov.data(), (uint32_t)iov.size(), flat.data(), flat.size());
      std::vector<uint8_t> rec =
         SparseExtentMakeRecord(e, a->spanStart / e->geo.grainSize, flat.data());
      if (rec.empty()) {
         AllocEnd(a, Err(DISKLIBERR_INVAL));
         return;
      }
      void *own = Util_SafeMalloc(rec.size());
      memcpy(own, rec.data(), rec.size());
      a->owned.push_back(own);
      iov.assign(1, {own, rec.size()});
      n = rec.size() / SPARSE_SECTOR_SIZE;
   }
   /* Data grains (not records) are sealed sector by sector. */
   CryptoSector *cipher = SparseExtentCompressed(e) ? nullptr : e->cipher;
   GrowDisk(e, std::move(iov), n, &a->at, AllocWritten, a, cipher,
            e->startSector + a->spanStart);
}

bool AllZeroIov(const std::vector<struct iovec> &iov)
{
   const void *zero = DiskLib_GetZeroBuffer();
   for (const struct iovec &v : iov) {
      // Entries pointing at the shared zero buffer, as the pads do, are recognised by address and
      // not scanned.
      if (v.iov_base == zero) {
         continue;
      }
      const uint8_t *p = static_cast<const uint8_t *>(v.iov_base);
      for (size_t i = 0; i < v.iov_len; i++) {
         if (p[i] != 0) {
            return false;
         }
      }
   }
   return true;
}

void PushZeros(std::vector<struct iovec> &iov, uint64_t bytes)
{
   while (bytes > 0) {
      size_t n = (size_t)std::min<uint64_t>(bytes, DISKLIB_ZERO_BUFFER_SIZE);
      iov.push_back({const_cast<void *>(DiskLib_GetZeroBuffer()), n});
      bytes -= n;
   }
}

// Builds the span's I/O list in order: head, the caller's data, tail, more zeros. The data entries
// are references to the run's memory and not copies, which is why the run must live until
// AllocEnd. Without a head or tail buffer, the same number of bytes is taken from the shared
// zeros.
std::vector<struct iovec> WithPads(Alloc *a, void *head, uint64_t headBytes, void *tail,
                                   uint64_t tailBytes, uint64_t zeroTail)
{
   std::vector<struct iovec> iov;
   if (head != nullptr) {
      iov.push_back({head, (size_t)headBytes});
   } else {
      PushZeros(iov, headBytes);
   }
   for (uint32_t i = 0; i < a->v->numEntries; i++) {
      iov.push_back(a->v->entries[i]);
   }
   if (tail != nullptr) {
      iov.push_back({tail, (size_t)tailBytes});
   } else {
      PushZeros(iov, tailBytes);
   }
   PushZeros(iov, zeroTail);
   return iov;
}

void *AlignedZero(uint64_t bytes)
{
   void *p = aligned_alloc(4096, (bytes + 4095) & ~4095ull);
   VERIFY_MEM_ALLOC(p != nullptr);
   memset(p, 0, bytes);
   return p;
}

// Called once for each parent read and once by Allocate itself; the last call goes on with the
// allocation. An error is only noted until then, since another read may still be writing into its
// buffer. After that last call the record may be gone.
void ParentReadDone(void *data, DiskLibError err)
{
   Alloc *a = static_cast<Alloc *>(data);
   SparseExtent *e = a->e;
   if (DISKLIB_FAILED(err)) {
      a->readErr = err;
   }
   if (--a->readsLeft > 0) {
      return;
   }
   uint64_t s = a->v->startSector, n = a->v->numSectors;
   SPARSE_LOG(DISKLIB_LOG_DEBUG1, "%s: ReadFromParentDone %lu:%lu %lu:%lu: error %d.\n",
              "ReadFromParent", (unsigned long)s, (unsigned long)n,
              (unsigned long)a->spanStart, (unsigned long)(a->grains * e->geo.grainSize),
              (int)a->readErr);
   if (DISKLIB_FAILED(a->readErr)) {
      SPARSE_LOG(DISKLIB_LOG_WARNING, "Failed to read grain from parent: %s (%d)\n",
                 DiskLib_Err2String(a->readErr), (int)a->readErr);
      AllocEnd(a, a->readErr);
      return;
   }
   uint64_t spanSectors = a->grains * e->geo.grainSize;
   std::vector<struct iovec> iov;
   if (a->whole != nullptr) {
      // The write's own data goes over what the parent supplied. With a span starting at 256 and a
      // write at 300 it lands 44 sectors into the buffer; the rest keeps the parent's data, or
      // zeros where the parent had none.
      IOV_WriteIovToBuf(a->v->entries, a->v->numEntries,
                        static_cast<uint8_t *>(a->whole) + (s - a->spanStart) * SPARSE_SECTOR_SIZE,
                        n * SPARSE_SECTOR_SIZE);
      iov.push_back({a->whole, (size_t)(spanSectors * SPARSE_SECTOR_SIZE)});
   } else {
      uint64_t headBytes = (s - a->spanStart) * SPARSE_SECTOR_SIZE;
      uint64_t tailBytes = (spanSectors - (s - a->spanStart) - n) * SPARSE_SECTOR_SIZE;
      uint64_t readTail = a->tailSectors * SPARSE_SECTOR_SIZE;
      iov = WithPads(a, a->head, headBytes, a->tail, readTail, tailBytes - readTail);
   }
   // Checked on the complete span with the parent's data in it: a write of zeros beside parent
   // data that is not zero still needs a real grain.
   bool allZero = AllZeroIov(iov);
   AllocateSpan(a, std::move(iov), allZero);
}

void IssueParentRead(Alloc *a, uint64_t sector, uint64_t count, void *buf)
{
   a->readsLeft++;
   // The parent is addressed by disk sector, hence the extent's start is added. A refusal at once
   // is fed to the completion here; the asynchronous answer and success leave that call to the
   // parent.
   DiskLibError err = a->parent->ops->Read(a->parent->parent, a->e->startSector + sector, count,
                                           buf, ParentReadDone, a);
   if (DISKLIB_FAILED(err) && DISKLIB_ERROR_CODE(err) != DISKLIBERR_ASYNC) {
      ParentReadDone(a, err);
   }
}

/* A write of state 1 or 2: the grains around it from zeros or the parent. */
void Allocate(SparseExtent *e, uint32_t t, const ExtentParent *parent, IOVector *run,
              DiskLibAsyncToken *token)
{
   uint64_t g = e->geo.grainSize;
   uint64_t s = run->startSector, end = s + run->numSectors;
   // For a write of sectors 300 to 399 with 128-sector grains the span is 256 to 512, two grains,
   // with 44 sectors to supply in front and 112 behind.
   uint64_t spanStart = s / g * g, spanEnd = (end + g - 1) / g * g;
   EnterBusy(e, spanStart, spanEnd - spanStart);
   GTCache_Ref(e->gtCache, t);
   Alloc *a = new Alloc{e, t, spanStart, (spanEnd - spanStart) / g, run, token, {}, 0,
                        0, DISKLIBERR_SUCCESS, nullptr, nullptr, nullptr, 0, 0, 0, parent};
   uint64_t headBytes = (s - spanStart) * SPARSE_SECTOR_SIZE;
   uint64_t tailBytes = (spanEnd - end) * SPARSE_SECTOR_SIZE;
   // Only unallocated grains show the parent through. A grain marked zero hides it, so its pads
   // are zeros even if there is a parent.
   bool fromParent = parent != nullptr && parent->ops != nullptr &&
                     StateOf(Entry(e, t, s)) == SPARSE_GRAIN_UNALLOCATED;
   if (!fromParent) {
      std::vector<struct iovec> iov = WithPads(a, nullptr, headBytes, nullptr, tailBytes, 0);
      AllocateSpan(a, iov, AllZeroIov(iov));
      return;
   }
   static const char fn[] = "ReadFromParent";
   if (!e->parentCapacityKnown) {
      e->parentCapacity = parent->ops->Capacity(parent->parent);
      e->parentCapacityKnown = true;
   }
   /* Parent capacity in this extent's sectors. */
   uint64_t cap = e->parentCapacity > e->startSector ? e->parentCapacity - e->startSector : 0;
   uint64_t readEnd = std::min(spanEnd, std::max(cap, spanStart));
   bool cut = readEnd < spanEnd;
   uint64_t headRead = std::min(s, readEnd) - spanStart;
   uint64_t tailRead = readEnd > end ? readEnd - end : 0;
   if (headRead == 0 && tailRead == 0) {
      SPARSE_LOG(DISKLIB_LOG_DEBUG1, "%s: ReadFromParent W(%lu:%lu): no RFP.\n", fn,
                 (unsigned long)s, (unsigned long)run->numSectors);
      std::vector<struct iovec> iov = WithPads(a, nullptr, headBytes, nullptr, tailBytes, 0);
      AllocateSpan(a, iov, AllZeroIov(iov));
      return;
   }
   const DiskLibOptions *o = DiskLib_GetOptions();
   bool unalignedBoth = s != spanStart && end != spanEnd;
   a->readsLeft = 1;   /* held until every read is issued */
   // Short writes with gaps on both sides take one read across the whole span instead of two small
   // ones, at the price of reading sectors that are then overwritten. A span cut by the parent's
   // end goes this way too: the buffer starts zeroed, so whatever lies beyond the read needs no
   // pad of its own.
   if ((run->numSectors < o->sparseRFPWriteSizeThreshold && unalignedBoth) || cut) {
      a->wholeSectors = readEnd - spanStart;
      a->whole = AlignedZero((spanEnd - spanStart) * SPARSE_SECTOR_SIZE);
      a->owned.push_back(a->whole);
      SPARSE_LOG(DISKLIB_LOG_DEBUG1, "%s: ReadFromParent W(%lu:%lu) --> RFP(%lu:%lu),(%lu:%lu)\n",
                 fn, (unsigned long)s, (unsigned long)run->numSectors,
                 (unsigned long)spanStart, (unsigned long)a->wholeSectors, 0ul, 0ul);
      IssueParentRead(a, spanStart, a->wholeSectors, a->whole);
   } else {
      a->headSectors = headRead;
      a->tailSectors = tailRead;
      SPARSE_LOG(DISKLIB_LOG_DEBUG1, "%s: ReadFromParent W(%lu:%lu) --> RFP(%lu:%lu),(%lu:%lu)\n",
                 fn, (unsigned long)s, (unsigned long)run->numSectors,
                 (unsigned long)spanStart, (unsigned long)headRead, (unsigned long)end,
                 (unsigned long)tailRead);
      if (headRead > 0) {
         a->head = AlignedZero(headRead * SPARSE_SECTOR_SIZE);
         a->owned.push_back(a->head);
         IssueParentRead(a, spanStart, headRead, a->head);
      }
      if (tailRead > 0) {
         a->tail = AlignedZero(tailRead * SPARSE_SECTOR_SIZE);
         a->owned.push_back(a->tail);
         IssueParentRead(a, end, tailRead, a->tail);
      }
   }
   // Gives back the hold taken above. If the reads have all completed already, this call continues
   // the allocation, so the record must not be used after it.
   ParentReadDone(a, DISKLIBERR_SUCCESS);
}

/* ---- Allocated grains ---- */

struct GrainIO {
   DiskLibAsyncToken *token;
   IOVector *v;
   uint64_t bytes;
};

void GrainIODone(void *data, uint32_t, uint64_t bytes, ObjLibError objErr)
{
   GrainIO *io = static_cast<GrainIO *>(data);
   DiskLibError err = FromObj(objErr);
   if (DISKLIB_SUCCEEDED(err) && bytes != io->bytes) {
      err = EofErr();
   }
   IOVector *v = io->v;
   DiskLibAsyncToken *token = io->token;
   // The fields were copied out first, because a released record can be taken again by the next
   // request.
   IdleRecords<GrainIO>::Release(io);
   Finish(v, token, err);
}

/* A compressed grain: its record read, then delivered or rewritten. */
struct CompressedIO {
   SparseExtent *e;
   uint32_t entry;
   IOVector *v;
   DiskLibAsyncToken *token;
   std::vector<uint8_t> rec;
   bool busy;
   uint64_t at;
};

void CompressedEnd(CompressedIO *io, DiskLibError err)
{
   if (io->busy) {
      // Has to come before Finish, which frees the vector the grain's start is computed from.
      ReleaseBusy(io->e, io->v->startSector / io->e->geo.grainSize * io->e->geo.grainSize);
   }
   Finish(io->v, io->token, err);
   delete io;
}

void CompressedRewritten(void *data, DiskLibError err)
{
   CompressedEnd(static_cast<CompressedIO *>(data), err);
}

// Runs when the record has been read. The whole grain is unpacked even for a single sector, since
// the record can only be decoded as a unit. A read copies its part out and is done; a write puts
// its data in, makes a new record and appends that.
void CompressedRead(void *data, uint32_t, uint64_t bytes, ObjLibError objErr)
{
   CompressedIO *io = static_cast<CompressedIO *>(data);
   SparseExtent *e = io->e;
   IOVector *run = io->v;
   uint64_t g = e->geo.grainSize;
   uint64_t grain = run->startSector / g;
   uint64_t inGrain = run->startSector % g;
   DiskLibError err = FromObj(objErr);
   if (DISKLIB_SUCCEEDED(err) && bytes != io->rec.size()) {
      err = EofErr();
   }
   std::vector<uint8_t> grainData;
   uint64_t recSectors = 0;
   if (DISKLIB_SUCCEEDED(err)) {
      err = SparseExtentDecodeRecord(e, io->rec, grain, grainData, &recSectors);
      if (DISKLIB_FAILED(err)) {
         std::string cause = "compressed grain " + std::to_string(grain) + " at sector " +
                             std::to_string(io->entry) + " does not decode";
         DiskLibNoteFailedCause(Name(e), cause.c_str());
      }
   }
   if (DISKLIB_FAILED(err) || run->read) {
      if (DISKLIB_SUCCEEDED(err)) {
         IOV_WriteBufToIov(grainData.data() + inGrain * SPARSE_SECTOR_SIZE, run->numBytes,
                           run->entries, run->numEntries);
      }
      CompressedEnd(io, err);
      return;
   }
   // A new record may be longer than the old one, so only the last record of the file can be
   // replaced. With an entry of 1000 and 5 sectors, dataEnd must be 1005; if anything follows, the
   // write is refused as read-only.
   if (io->entry + recSectors != e->dataEnd) {
      SPARSE_LOG(DISKLIB_LOG_ERROR, "\"%s\" : can't RMW interior of compressed sparse disk.\n",
                 Name(e));
      CompressedEnd(io, DiskLib_MakeErrorFromObjLib(OBJLIB_CLASS_READONLY));
      return;
   }
   IOV_WriteIovToBuf(run->entries, run->numEntries, grainData.data() + inGrain * SPARSE_SECTOR_SIZE,
                     run->numBytes);
   io->rec = SparseExtentMakeRecord(e, grain, grainData.data());
   if (io->rec.empty()) {
      CompressedEnd(io, Err(DISKLIBERR_INVAL));
      return;
   }
   /* The last record is appended again at its own place: its entry stays. */
   e->dataEnd = io->entry;
   GrowDisk(e, {{io->rec.data(), io->rec.size()}}, io->rec.size() / SPARSE_SECTOR_SIZE, &io->at,
            CompressedRewritten, io);
}

void CompressedRWv(SparseExtent *e, uint32_t entry, IOVector *run, DiskLibAsyncToken *token)
{
   CompressedIO *io = new CompressedIO{e, entry, run, token, {}, false, 0};
   uint64_t n = SparseExtentRecordSectors(e, entry);
   if (n == 0) {
      CompressedEnd(io, EofErr());
      return;
   }
   if (!run->read) {
      /* Two rewrites of one grain would both find it last. */
      uint64_t g = e->geo.grainSize;
      EnterBusy(e, run->startSector / g * g, g);
      io->busy = true;
   }
   io->rec.assign(n * SPARSE_SECTOR_SIZE, 0);
   struct iovec iov = {io->rec.data(), io->rec.size()};
   ObjLibError err = DiskLibEncryptSectors(nullptr, e->handle, &iov, 1, false,
                                           (uint64_t)entry * SPARSE_SECTOR_SIZE, io->rec.size(),
                                           CompressedRead, io, 0);
   if (!OBJLIB_IS_PENDING(err)) {
      CompressedRead(io, 0, ObjLib_GetErrorClass(err) == 0 ? io->rec.size() : 0, err);
   }
}

/* debug: the disk library's debug lines show.  Inlined into RWv: the
 * usual read passes straight through it, and a frame of its own costs as
 * much as its checks. */
[[gnu::always_inline]] inline void AllocatedRWv(SparseExtent *e, uint32_t entry, IOVector *run,
                                               DiskLibAsyncToken *token, bool debug)
{
   if (debug) {
      SPARSE_LOG(DISKLIB_LOG_DEBUG1, "DoGrainRWv Processing %lu sectors (%s).\n",
                 (unsigned long)run->numSectors, run->read ? "read" : "write");
   }
   if (SparseExtentCompressed(e)) {
      CompressedRWv(e, entry, run, token);
      return;
   }
   // The grain's place plus the offset in it: entry 5120 and virtual sector 300 with 128-sector
   // grains give 5120 + 44 = 5164. It holds for a merged run as well, because RunLength joins only
   // grains that follow each other in the file.
   uint64_t at = entry + SparseRemainder(run->startSector, e->geo.grainSize);
   /* An entry inside the metadata would overwrite it; one past the end
    * points at nothing. */
   if ((!run->read && !e->legacy && entry < e->header.overHead) ||
       at + run->numSectors > FileSectors(e)) {
      Finish(run, token, Err(DISKLIBERR_NEEDSREPAIR));
      return;
   }
   GrainIO *io = IdleRecords<GrainIO>::Take();
   *io = {token, run, run->numBytes};
   if (!run->read) {
      e->written = true;
   }
   ObjLibError err;
   if (e->cipher == nullptr) {
      /* What the sector layer does without a cipher, one call shorter. */
      ObjLibIORequest q = {run->entries, run->numEntries, run->read ? 0u : 1u,
                           at * SPARSE_SECTOR_SIZE, run->numBytes, 0, 0, GrainIODone, io};
      err = ObjLib_Queue(e->handle, &q);
   } else {
      // Encrypted sectors are tied to their place on the disk, not in the file, so reading must
      // pass the same disk sector as the allocation did.
      err = DiskLibEncryptSectors(e->cipher, e->handle, run->entries, run->numEntries,
                                  !run->read, at * SPARSE_SECTOR_SIZE, run->numBytes,
                                  GrainIODone, io, e->startSector + run->startSector);
   }
   if (!OBJLIB_IS_PENDING(err)) {
      GrainIODone(io, 0, ObjLib_GetErrorClass(err) == 0 ? run->numBytes : 0, err);
   }
}

}  // namespace

/* ---- Metadata set-up and upkeep ---- */

uint64_t SparseExtentAllocationPoint(const SparseExtent *e)
{
   return e->dunfsSparse ? e->cowd.freeSector : e->dataEnd;
}

// Sets up the table cache, empty dirty lists and the configured write policies. It needs geo to be
// filled in, since the cache and the lists are sized by the number of tables.
DiskLibError SparseExtentInitMetadata(SparseExtent *e)
{
   e->gtCache = GTCache_Create(e->geo.numGTs, e->geo.gtBytes);
   e->dirtyGT.bits.assign(e->geo.numGTs, 0);
   e->dirtyRGT.bits.assign(e->geo.numGTs, 0);
   const DiskLibOptions *o = DiskLib_GetOptions();
   e->gtPolicy = o->gtWritePolicy;
   e->rgtPolicy = o->rgtWritePolicy;
   return DISKLIBERR_SUCCESS;
}

void SparseExtentFreeMetadata(SparseExtent *e)
{
   SparseExtentForgetMapped(e);
   GTCache_Destroy(e->gtCache);
   e->gtCache = nullptr;
}

// Starts over with an empty cache, so tables are read from the file again when next needed.
// Changed tables are written first, and the call is refused while a table is loading or being
// created, because that operation still refers to its slot.
DiskLibError SparseExtentDropCachedTables(SparseExtent *e)
{
   if (e->gtCache == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   DiskLibError err = SparseExtentFlushTableChanges(e, true);
   if (DISKLIB_FAILED(err) || !e->tablesLoading.empty() || !e->tablesCreating.empty()) {
      return DISKLIB_FAILED(err) ? err : Err(DISKLIBERR_INVAL);
   }
   SparseExtentForgetMapped(e);
   GTCache_Destroy(e->gtCache);
   e->gtCache = GTCache_Create(e->geo.numGTs, e->geo.gtBytes);
   return DISKLIBERR_SUCCESS;
}

// Changes the cached copy alone and neither writes nor marks the table dirty. If the table is not
// loaded nothing happens, and a later load takes whatever the file holds.
void SparseExtentSetCachedGTE(SparseExtent *e, uint32_t t, uint32_t index, uint32_t value)
{
   SparseExtentForgetMapped(e);
   if (e->gtCache != nullptr && TableReady(e, t)) {
      GTCache_SetValue(e->gtCache, t, index, value);
   }
}

// Chooses the pregrow mode from the options. A missing mode counts as "auto", which never goes
// further than growing on demand; preempting must be asked for by name. An unknown mode, a step
// size of 0 or a file that does not support preallocation leaves pregrow off.
void SparseExtentChoosePregrow(SparseExtent *e)
{
   const DiskLibOptions *o = DiskLib_GetOptions();
   const char *mode = o->sparsePreallocMode != nullptr ? o->sparsePreallocMode : "auto";
   e->pregrowMode = SPARSE_PREGROW_OFF;
   e->pregrowPreempt = false;
   if (o->sparsePreallocSectors == 0 || strcmp(mode, "off") == 0) {
      return;
   }
   if (strcmp(mode, "auto") == 0) {
      if (FileIO_SupportsPrealloc(e->fileName.c_str(), true)) {
         e->pregrowMode = SPARSE_PREGROW_ONDEMAND;
      }
   } else if (strcmp(mode, "ondemand") == 0 || strcmp(mode, "preempt") == 0) {
      if (FileIO_SupportsPrealloc(e->fileName.c_str(), false)) {
         e->pregrowPreempt = strcmp(mode, "preempt") == 0;
         e->pregrowMode = e->pregrowPreempt ? SPARSE_PREGROW_PREEMPT : SPARSE_PREGROW_ONDEMAND;
      }
   }
}

// Fetches one table for a caller that wants to wait for it, without putting it into the cache. A
// loaded copy is preferred, as it may hold changes not yet on disk. The caller's array must have
// room for numGTEsPerGT entries, and absent tables come back as all zeros.
DiskLibError SparseExtentReadGTSync(SparseExtent *e, uint32_t t, uint32_t *entries)
{
   if (t >= e->gd.size()) {
      return Err(DISKLIBERR_INVAL);
   }
   size_t bytes = (size_t)e->geo.numGTEsPerGT * 4;
   if (e->gtCache != nullptr && TableReady(e, t)) {
      memcpy(entries, GTCache_Get(e->gtCache, t), bytes);
      return DISKLIBERR_SUCCESS;
   }
   memset(entries, 0, bytes);
   /* A table being read in is still as the file has it; a new one is empty. */
   if (e->gd[t] == 0 || e->tablesCreating.count(t) != 0) {
      return DISKLIBERR_SUCCESS;
   }
   if ((uint64_t)e->gd[t] + e->geo.gtSectors > FileSectors(e)) {
      SPARSE_LOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to load GT cache entry %d.\n", Name(e),
                 (int)t);
      return Err(DISKLIBERR_NEEDSREPAIR);
   }
   std::vector<uint8_t> buf((uint64_t)e->geo.gtSectors * SPARSE_SECTOR_SIZE);
   DiskLibError err = SparseExtentReadAt(e, buf.data(), buf.size(), e->gd[t]);
   if (DISKLIB_SUCCEEDED(err)) {
      memcpy(entries, buf.data(), std::min<size_t>(bytes, e->geo.gtBytes));
   }
   return err;
}

void SparseExtentWriteGT(SparseExtent *e, uint32_t t, DiskLibAsyncToken *token)
{
   SparseExtentMarkUnclean(e);
   // Checked before this table is marked, so a full list is on its way out first. Without such a
   // limit a long run of deferred changes would pin more and more tables.
   if (e->dirtyGT.count > kDirtyFlushThreshold || e->dirtyRGT.count > kDirtyFlushThreshold) {
      SparseExtentFlushTableChanges(e, false);
   }
   // Both copies are written from the same cached table, each under its own policy, so one can go
   // out at once while the other is deferred.
   WriteOne(e, t, false, e->gtPolicy, token);
   if (SparseExtentRedundant(e)) {
      WriteOne(e, t, true, e->rgtPolicy, token);
   }
}

// Writes all dirty tables, the redundant copies before the primary ones. Queuing a write already
// takes its tables off the list, so without wait a success only says that the writes are under
// way. With wait the completions have run, and any table whose write failed is dirty again and
// makes the result an error.
DiskLibError SparseExtentFlushTableChanges(SparseExtent *e, bool wait)
{
   static const char fn[] = "SparseExtentFlushTableChanges";
   if (e->gtCache == nullptr || (e->dirtyGT.count == 0 && e->dirtyRGT.count == 0)) {
      return DISKLIBERR_SUCCESS;
   }
   SPARSE_LOGNB(DISKLIB_LOG_VERBOSE, "%s: %s: %d DirtyGTs, %d DirtyRGTs, %swait.\n", fn, Name(e),
                (int)e->dirtyGT.count, (int)e->dirtyRGT.count, wait ? "" : "no ");
   if (Log_IsLevelOn(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1))) {
      LogDirtyList("DirtyGTList:  ", e->dirtyGT);
      LogDirtyList("DirtyRGTList: ", e->dirtyRGT);
   }
   uint32_t writes = FlushDirtyGTs(e, true);
   writes += FlushDirtyGTs(e, false);
   if (wait && writes > 0 && e->handle != 0) {
      ObjLib_Wait(e->handle, kWaitAll, nullptr);
   }
   return e->dirtyGT.count == 0 && e->dirtyRGT.count == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                                          : IoErr();
}

DiskLibError SparseExtentSetSyncMode(SparseExtent *e, uint32_t mode)
{
   if (e->handle == 0) {
      return Err(DISKLIBERR_INVAL);
   }
   // Tables deferred under the old policy are written out before it changes.
   SparseExtentFlushTableChanges(e, true);
   const DiskLibOptions *o = DiskLib_GetOptions();
   switch (mode) {
   case 0:
      e->gtPolicy = o->gtWritePolicy;
      e->rgtPolicy = o->rgtWritePolicy;
      break;
   case 1:
      e->gtPolicy = o->bigJobGTWritePolicy;
      e->rgtPolicy = o->bigJobRGTWritePolicy;
      break;
   case 2:
   case 3:
      // Modes 2 and 3 switch the handle's synchronous mode off and on and leave the table policies
      // as they are.
      ObjLib_ForceSyncMode(e->handle, mode == 3);
      break;
   default:
      return Err(DISKLIBERR_INVAL);
   }
   return DISKLIBERR_SUCCESS;
}

uint32_t SparseExtentWait(SparseExtent *e)
{
   if (e->handle == 0) {
      return 0;
   }
   // Deferred tables are queued first so that the wait below covers them as well.
   if (e->gtPolicy != 0 || e->rgtPolicy != 0) {
      SparseExtentFlushTableChanges(e, false);
   }
   /* Even a handle in synchronous mode completes from the poll loop. */
   return ObjLib_Wait(e->handle, kWaitAll, nullptr);
}

void SparseExtentFlushIfDeferred(SparseExtent *e)
{
   if ((e->gtPolicy == 2 || e->rgtPolicy == 2) && e->handle != 0) {
      SparseExtentFlushTableChanges(e, false);
   }
}

// Includes space reserved by pregrow, so the result can be larger than the end of the data.
uint64_t SparseExtentSizeSectors(const SparseExtent *e)
{
   return std::max(e->dataEnd, e->pregrownSectors);
}

/* ---- MapRWv and RWv ---- */

namespace {

/* MapRWv's runs, one by one. */
__attribute__((noinline)) void MapRuns(SparseExtent *e, IOVector *v, DiskLibAsyncToken *token,
                                       const SparseMapCaller *caller, bool carry)
{
   uint64_t span = TableSpan(e);
   while (v != nullptr && v->numSectors > 0) {
      uint64_t s = v->startSector;
      uint32_t t = TableOf(e, s);
      // With a span of 65536 and s 65000 the current table ends 536 sectors further on. Pieces
      // that need no table or must wait for one are cut there, since the next table may be in
      // another condition.
      uint64_t toTableEnd = (uint64_t)(t + 1) * span - s;
      if (s >= e->capacity || t >= e->gd.size()) {
         Finish(v, token, Err(DISKLIBERR_OUTOFRANGE));
         return;
      }
      // Without a table the whole stretch is unallocated, so the caller learns that at once and
      // nothing is read or created. While a creation is under way the table counts as loading, and
      // the piece waits below instead.
      if (e->gd[t] == 0 && e->tablesLoading.count(t) == 0) {
         IOVector *run = Take(&v, toTableEnd);
         caller->fn(caller, run, token, SPARSE_GRAIN_UNALLOCATED);
         continue;
      }
      const uint32_t *table = ReadyTable(e, t);
      if (table == nullptr) {
         IOVector *piece = Take(&v, toTableEnd);
         SparseParked p{true, piece, token, nullptr, *caller};
         if (e->tablesLoading.count(t) != 0) {
            ParkOnTable(e, t, p);
         } else {
            LoadGT(e, t, p);
         }
         continue;
      }
      SparseGrainState state;
      uint32_t entry;
      uint64_t n = RunLength(e, t, table, s, s + v->numSectors, true, &state, &entry);
      IOVector *run = Take(&v, n);
      bool debug = Log_LevelMayShow(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1));
      if (debug) {
         SPARSE_LOG(DISKLIB_LOG_DEBUG1, "\"%s\" : processing %lu sectors.\n", Name(e),
                    (unsigned long)n);
      }
      if (carry) {
         // Leaves the finding for RWv in case the caller passes this same run on. It is set right
         // before the call and dropped right after it, so it cannot be mistaken for a later
         // request that happens to reuse the vector.
         e->mapped = SparseMappedRun{run, run->startSector, run->numSectors, entry, state, debug};
      }
      caller->fn(caller, run, token, state);
      /* Whatever reaches RWv later looks for itself. */
      SparseExtentForgetMapped(e);
   }
   if (v != nullptr) {
      IOV_Free(v);
   }
}

}  // namespace

void SparseExtentMapRWv(SparseExtent *e, IOVector *v, DiskLibAsyncToken *token,
                        const SparseMapCaller *caller)
{
   /* RWv merges runs alike only where grains are not compressed. */
   bool carry = !SparseExtentCompressed(e);
   /* The usual request: within one grain of a loaded table, one run, as
    * the loop below would find it. */
   if (v != nullptr && v->numSectors > 0) {
      uint64_t s = v->startSector, g = e->geo.grainSize;
      uint32_t t = TableOf(e, s);
      const uint32_t *table;
      bool debug = Log_LevelMayShow(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1));
      if (s < e->capacity && t < e->gd.size() && e->gd[t] != 0 &&
          SparseDivide(s + v->numSectors - 1, g) == SparseDivide(s, g) &&
          (table = ReadyTable(e, t, debug)) != nullptr) {
         uint32_t entry = EntryIn(e, table, s);
         SparseGrainState state = StateOf(entry);
         if (debug) {
            SPARSE_LOG(DISKLIB_LOG_DEBUG1, "\"%s\" : processing %lu sectors.\n", Name(e),
                       (unsigned long)v->numSectors);
         }
         if (carry) {
            e->mapped = SparseMappedRun{v, s, v->numSectors, entry, state, debug};
         }
         caller->fn(caller, v, token, state);
         SparseExtentForgetMapped(e);
         return;
      }
   }
   MapRuns(e, v, token, caller, carry);
}

namespace {

/* RWv's runs, one by one: mapped is what MapRWv found, if anything. */
__attribute__((noinline)) void RWvRuns(SparseExtent *e, const ExtentParent *parent, IOVector *v,
                                       DiskLibAsyncToken *token, SparseMappedRun mapped)
{
   uint64_t span = TableSpan(e);
   bool merge = !SparseExtentCompressed(e);
   while (v != nullptr && v->numSectors > 0) {
      uint64_t s = v->startSector;
      uint32_t t = TableOf(e, s);
      uint64_t toTableEnd = (uint64_t)(t + 1) * span - s;
      // Checked again in each round for what is left of the request. Unlike the mapping step,
      // which looks at the start alone, this also refuses a request that reaches past the end of
      // the extent. The comparison is a subtraction from capacity, which cannot overflow because s
      // is known to be below it.
      if (s >= e->capacity || t >= e->gd.size() || v->numSectors > e->capacity - s) {
         Finish(v, token, Err(DISKLIBERR_OUTOFRANGE));
         return;
      }
      if (!v->read && SparseExtentReadOnly(e)) {
         Finish(v, token, Err(DISKLIBERR_RDONLY));
         return;
      }
      SparseGrainState state;
      uint32_t entry;
      uint64_t n;
      const uint32_t *table;
      /* Whether the debug lines show, when MapRWv already asked. */
      int debug = -1;
      if (mapped.v == v && merge && mapped.start == s && mapped.sectors == v->numSectors) {
         // Used once: if the busy check below sends the loop round again, the run must be measured
         // afresh without merging.
         mapped.v = nullptr;
         state = mapped.state;
         entry = mapped.entry;
         n = mapped.sectors;
         debug = mapped.debug ? 1 : 0;
         uint64_t g = e->geo.grainSize;
         /* As RunLength reports a run of several grains (MapRWv made it so
          * only with coalescing on). */
         if (state == SPARSE_GRAIN_ALLOCATED && SparseDivide(s + n - 1, g) != SparseDivide(s, g)) {
            LogMerged(s, entry, s + n, (int32_t)((s + n - 1) / g - s / g + 1));
         }
      } else if (e->gd[t] == 0 && e->tablesLoading.count(t) == 0) {
         IOVector *piece = Take(&v, toTableEnd);
         if (piece->read) {
            // A read in a range without a table gets zeros here and does not look at the parent.
            // Only a write makes a table.
            IOV_Zero(piece);
            Finish(piece, token, DISKLIBERR_SUCCESS);
         } else {
            CreateGT(e, t, SparseParked{false, piece, token, parent, {}});
         }
         continue;
      } else if ((table = ReadyTable(e, t)) == nullptr) {
         IOVector *piece = Take(&v, toTableEnd);
         SparseParked p{false, piece, token, parent, {}};
         if (e->tablesLoading.count(t) != 0) {
            ParkOnTable(e, t, p);
         } else {
            /* The cache dropped it since MapRWv: read it again. */
            LoadGT(e, t, p);
         }
         continue;
      } else {
         n = RunLength(e, t, table, s, s + v->numSectors, merge, &state, &entry);
      }
      SparseBusyRange *b = FindBusy(e, s, s + n);
      if (b != nullptr && merge) {
         SPARSE_LOGNB(DISKLIB_LOG_DEBUG1, "### busy grains: %lu %lu\n",
                      (unsigned long)b->start, (unsigned long)b->length);
         // The merged run touches a busy grain somewhere. Going round again without merging cuts
         // it grain by grain, so the free ones proceed and only pieces in busy grains wait.
         merge = false;
         continue;
      }
      IOVector *run = Take(&v, n);
      if (b != nullptr) {
         SPARSE_LOGNB(DISKLIB_LOG_DEBUG1, "### adding a waiter for grains at: %lu %lu\n",
                      (unsigned long)b->start, (unsigned long)b->length);
         // Reads wait here too: the grain's entry does not change before its data is on disk, so
         // going ahead could return the old contents.
         b->waiters.push_back(SparseParked{false, run, token, parent, {}});
         continue;
      }
      if (state == SPARSE_GRAIN_ALLOCATED) {
         AllocatedRWv(e, entry, run, token,
                      debug >= 0 ? debug != 0
                                 : Log_LevelMayShow(DISKLIB_ROUTE(DISKLIB_LOG_DEBUG1)));
      } else if (run->read) {
         IOV_Zero(run);
         Finish(run, token, DISKLIBERR_SUCCESS);
      } else {
         // The parent is passed on only for unallocated grains; for a zero grain it would supply
         // data that the grain is meant to hide.
         Allocate(e, t, state == SPARSE_GRAIN_UNALLOCATED ? parent : nullptr, run, token);
      }
   }
   if (v != nullptr) {
      IOV_Free(v);
   }
}

}  // namespace

void SparseExtentRWv(SparseExtent *e, const ExtentParent *parent, IOVector *v,
                     DiskLibAsyncToken *token)
{
   /* What MapRWv found, good for this very run only: no table changed
    * since, or it would have been forgotten. */
   SparseMappedRun mapped = e->mapped;
   SparseExtentForgetMapped(e);
   /* The usual run: the very one MapRWv handed on, over allocated grains,
    * with no grain busy.  MapRWv checked its start against the disk and the
    * directory; what is left to check is its end and the access. */
   if (mapped.v == v && v != nullptr && mapped.state == SPARSE_GRAIN_ALLOCATED &&
       v->numSectors > 0 && mapped.start == v->startSector && mapped.sectors == v->numSectors &&
       v->numSectors <= e->capacity - v->startSector && (v->read || !SparseExtentReadOnly(e)) &&
       e->busy.empty()) {
      uint64_t s = v->startSector, n = v->numSectors, g = e->geo.grainSize;
      if (SparseDivide(s + n - 1, g) != SparseDivide(s, g)) {
         LogMerged(s, mapped.entry, s + n, (int32_t)((s + n - 1) / g - s / g + 1));
      }
      AllocatedRWv(e, mapped.entry, v, token, mapped.debug);
      return;
   }
   RWvRuns(e, parent, v, token, mapped);
}

/* ---- The direct road ---- */

namespace {

// The descriptor is looked up once: -2 means not asked yet, -1 means there is none to use. One
// opened with O_DIRECT is turned down, since such transfers place alignment demands on buffers,
// offsets and lengths that a plain request need not meet.
int DirectFd(SparseExtent *e)
{
   if (e->directFd == -2) {
      int fd = ObjLib_GetPosixFD(e->handle);
      int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
      e->directFd = flags >= 0 && (flags & O_DIRECT) == 0 ? fd : -1;
   }
   return e->directFd;
}

}  // namespace

/*
 * What the usual road would do for a request inside one grain whose table
 * is loaded, with nothing of the extent under way (no load, allocation,
 * pregrow or table write pending, no grain busy) and tables written as they
 * change (so no wait of the usual road would have flushed one): an
 * allocated grain's bytes lie at one place of the file's own descriptor,
 * which the caller moves by one system call, as the AIO manager would move
 * them; for a read of an unallocated or zero grain the answer says where
 * the bytes come from.  Anything else, or a transfer that did not move
 * every byte, is left to the usual road, which then does it all again and
 * reports what it always reported.  The usual road's debug lines are not
 * written here: the chain asks only while they cannot show, and only while
 * files move through the platform's own system calls (it checks both once
 * for every link).
 */
int SparseExtentDirectIO(SparseExtent *e, uint64_t s, uint64_t n, bool read,
                         ExtentDirectPlace *place)
{
   uint64_t g = e->geo.grainSize;
   if (e->handle == 0 || n == 0 || s >= e->capacity || n > e->capacity - s ||
       SparseDivide(s + n - 1, g) != SparseDivide(s, g) || (!read && SparseExtentReadOnly(e)) ||
       SparseExtentCompressed(e) || e->cipher != nullptr || !e->busy.empty() ||
       !e->tablesLoading.empty() || e->pregrowInProgress || e->gtPolicy != 0 ||
       e->rgtPolicy != 0 || e->dirtyGT.count != 0 || e->dirtyRGT.count != 0) {
      return EXTENT_DIRECT_NONE;
   }
   uint32_t t = TableOf(e, s);
   if (t >= e->gd.size()) {
      return EXTENT_DIRECT_NONE;
   }
   if (e->gd[t] == 0) {
      // Without a table a read can be answered as absent, so the caller knows to look elsewhere
      // for the bytes. A write would have to create the table and takes the usual road.
      return read ? EXTENT_DIRECT_ABSENT : EXTENT_DIRECT_NONE;
   }
   /* No table is loading (above): the cache's loaded copy is the table. */
   const uint32_t *table = static_cast<const uint32_t *>(GTCache_GetLoaded(e->gtCache, t, false));
   if (table == nullptr) {
      return EXTENT_DIRECT_NONE;
   }
   uint32_t entry = EntryIn(e, table, s);
   switch (StateOf(entry)) {
   case SPARSE_GRAIN_UNALLOCATED:
      return read ? EXTENT_DIRECT_ABSENT : EXTENT_DIRECT_NONE;
   case SPARSE_GRAIN_ZERO:
      return read ? EXTENT_DIRECT_ZERO : EXTENT_DIRECT_NONE;
   default:
      break;
   }
   // The same place and the same limits as in AllocatedRWv, but a violation only declines the
   // request here; the usual road then meets it again and reports the error.
   uint64_t at = entry + SparseRemainder(s, g);
   if ((!read && !e->legacy && entry < e->header.overHead) || at + n > FileSectors(e)) {
      return EXTENT_DIRECT_NONE;
   }
   int fd = DirectFd(e);
   if (fd < 0) {
      return EXTENT_DIRECT_NONE;
   }
   place->fd = fd;
   place->offset = at * SPARSE_SECTOR_SIZE;
   // The caller gets the address of the extent's flag because the transfer happens outside this
   // code, where writes otherwise set it. It is valid only as long as the extent exists.
   place->written = &e->written;
   // Says that place is filled in; no byte has been moved yet.
   return EXTENT_DIRECT_DONE;
}
