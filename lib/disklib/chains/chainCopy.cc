/*
 * Copying one chain's content into another (the data path of a clone).
 *
 * The copy walks the source's allocation with one read vector that carries
 * no memory and puts its own region handler in place of the chain's
 * decision.  Data the source holds is read in pieces of at most chunkSectors
 * into aligned buffers and written through the destination chain's normal
 * write path, so all-zero pieces over unallocated, parent-less destination
 * regions stay unallocated.  With wholeDisk, regions a link does not hold go
 * on to its parent, and regions that read as zeros everywhere become zero
 * writes into a parent-less destination; those come back to the same
 * handler as write regions of the destination.  A destination its opener
 * has just made reads zeros wherever the copy does not write, so there
 * they are left out: the copy of an empty disk writes nothing.
 *
 * Every byte of the source is reported exactly once on the copy's token;
 * the state is freed by the token's completion, so nothing touches it after
 * the last byte has been handed on.
 *
 * The walk hands on regions far faster than they can be copied, so pieces
 * are not issued as regions come: regions wait in a queue that carries no
 * data, and pieces leave it while the bytes in flight stay within the copy
 * window.  Each finished piece gives its buffer back for the next one, so a
 * copy holds at most a window's worth of buffers whatever the disk's size.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>
#include <vector>

#include "disklib/chains/chain.h"
#include "disklib/links/link.h"
#include "disklib/diskLibInt.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

constexpr uint64_t kSectorSize = 512;
constexpr size_t kAlign = 4096;
constexpr uint64_t kDefaultWindow = 16ull << 20;

std::atomic<uint64_t> gWindow{kDefaultWindow};
std::atomic<uint64_t> gLastPeak{0};
std::atomic<uint64_t> gLastBuffers{0};

/* A region of source data (or of zeros) whose pieces are not issued yet. */
struct Pending {
   void *requester;
   DiskLink *link;
   DiskExtent *extent;
   IOVector *iov;
   DiskLibAsyncToken *token;
   uint32_t flags;
   bool zeros;
};

struct CopyState {
   DiskChainOverride head;         /* {1, DiskChainCopyRegion} */
   DiskChain *destination;
   DiskLink *destinationLeaf;
   DiskLibProgressRecord *progress;
   bool wholeDisk;
   uint64_t grainSectors;          /* the destination's allocation unit; 0: none */
   DiskChainDoneFunc done;
   void *doneData;
   DiskLibAsyncToken token;        /* the whole copy */
   uint64_t window = 0;            /* bytes in flight at most (one piece at least) */
   uint64_t pieceSectors = 0;
   /* The buffers of the pieces issued and not finished, in bytes: a short
    * piece holds a whole buffer too. */
   uint64_t inFlight = 0;
   uint64_t peak = 0;
   uint64_t buffersMade = 0;
   std::vector<void *> spare;      /* buffers of pieceSectors, free for a piece */
   std::deque<Pending> pending;
   /* Pump is issuing: a completion reached from it leaves the issuing and
    * the end of the copy to it. */
   bool pumping = false;
   bool finished = false;
   DiskLibError finalErr = DISKLIBERR_SUCCESS;
};

/* One piece of source data on its way to the destination. */
struct Piece {
   CopyState *state;
   DiskLink *source;               /* the link read from; NULL for zeros */
   DiskLibAsyncToken *outer;
   uint64_t startSector;
   uint64_t numSectors;
   void *buffer;                   /* NULL for a zero write */
   DiskLibAsyncToken token;
};

DiskChainNode *NodeOf(DiskLink *l)
{
   return static_cast<DiskChainNode *>(l->privateArea);
}

bool DestinationHasParent(const CopyState *s)
{
   return s->destination->links->next != nullptr || !s->destination->complete;
}

uint32_t DestinationFlags(const CopyState *s)
{
   return (s->destination->openFlags & DISKLIB_OPEN_KEEP_CID) ? 0u : DISKLINK_IO_RENEW_CID;
}

void EndCopy(CopyState *s, DiskLibError err)
{
   DiskChainDoneFunc done = s->done;
   void *doneData = s->doneData;
   gLastPeak.store(s->peak);
   gLastBuffers.store(s->buffersMade);
   for (void *b : s->spare) {
      free(b);
   }
   free(s->progress);
   delete s;
   if (done != nullptr) {
      done(doneData, err);
   }
}

void CopyDone(void *data, DiskLibError err)
{
   CopyState *s = static_cast<CopyState *>(data);
   if (s->pumping) {
      s->finished = true;
      s->finalErr = err;
      return;
   }
   EndCopy(s, err);
}

void *TakeBuffer(CopyState *s)
{
   if (!s->spare.empty()) {
      void *b = s->spare.back();
      s->spare.pop_back();
      return b;
   }
   s->buffersMade++;
   return DiskChainAlignedBuffer(s->pieceSectors * kSectorSize);
}

/* The piece is over: its buffer leaves the window, free for the next. */
void ReleasePiece(CopyState *s, void *buffer)
{
   s->inFlight -= s->pieceSectors * kSectorSize;
   s->spare.push_back(buffer);
}

void Pump(CopyState *s);

void WriteDone(void *data, DiskLibError err)
{
   Piece *p = static_cast<Piece *>(data);
   DiskLibProgressRecord *progress = p->state->progress;
   uint64_t bytes = p->numSectors * kSectorSize;
   DiskLibProgressRecordUpdate(progress, bytes);
   if (progress != nullptr && progress->cancelled) {
      err = DISKLIBERR_CANCELLED;
   }
   DiskLibAsyncToken *outer = p->outer;
   CopyState *s = p->state;
   DiskLinkNoteFailedIO(s->destinationLeaf, false, err);
   bool windowed = p->buffer != nullptr;
   if (windowed) {
      ReleasePiece(s, p->buffer);
   }
   delete p;
   if (windowed) {
      /* The piece's bytes still hold the copy open while more are issued. */
      Pump(s);
   }
   DiskLibAsyncTokenDone(outer, bytes, err);
}

void ReadDone(void *data, DiskLibError err)
{
   Piece *p = static_cast<Piece *>(data);
   if (DISKLIB_FAILED(err)) {
      DiskLinkNoteFailedIO(p->source, true, err);
      DiskLibAsyncToken *outer = p->outer;
      uint64_t bytes = p->numSectors * kSectorSize;
      CopyState *s = p->state;
      ReleasePiece(s, p->buffer);
      delete p;
      Pump(s);
      DiskLibAsyncTokenDone(outer, bytes, err);
      return;
   }
   p->token = {};
   p->token.bytesRemaining = p->numSectors * kSectorSize;
   p->token.completion = WriteDone;
   p->token.clientData = p;
   /* Whole zero grains of a piece are left out over a parent-less
    * destination: they read as zeros there already, and writing them in one
    * run with data would allocate them. */
   CopyState *s = p->state;
   uint64_t g = DestinationHasParent(s) ? 0 : s->grainSectors;
   std::vector<std::pair<uint64_t, uint64_t>> runs;   /* {first, count}, data only */
   uint64_t skipped = 0;
   for (uint64_t at = 0; at < p->numSectors;) {
      uint64_t n = p->numSectors - at;
      if (g != 0) {
         n = std::min(n, g - (p->startSector + at) % g);
      }
      const char *bytes = static_cast<const char *>(p->buffer) + at * kSectorSize;
      bool zero = g != 0 && bytes[0] == 0 && memcmp(bytes, bytes + 1, n * kSectorSize - 1) == 0;
      if (zero) {
         skipped += n;
      } else if (!runs.empty() && runs.back().first + runs.back().second == at) {
         runs.back().second += n;
      } else {
         runs.push_back({at, n});
      }
      at += n;
   }
   if (runs.empty()) {
      DiskLibAsyncTokenDone(&p->token, p->token.bytesRemaining, DISKLIBERR_SUCCESS);
      return;
   }
   /* The runs report the rest; the last one may free the piece. */
   p->token.bytesRemaining -= skipped * kSectorSize;
   DiskChain *destination = s->destination;
   for (const auto &r : runs) {
      IOVector v;
      struct iovec e;
      IOV_MakeSingle(&v, &e, p->startSector + r.first, r.second, kSectorSize,
                     static_cast<char *>(p->buffer) + r.first * kSectorSize, false);
      DiskChainRWv(destination, &v, &p->token, 0);
   }
}

/*
 * The next piece of iov, at most chunk sectors, with its aligned buffer; the
 * piece's sectors leave iov.  *last when it was the rest of iov, which is
 * then freed.
 */
Piece *NextPiece(CopyState *s, IOVector *iov, DiskLibAsyncToken *token, uint64_t chunk,
                 bool *last)
{
   uint64_t n = std::min(chunk, iov->numSectors);
   *last = n == iov->numSectors;
   IOVector *part = *last ? iov : IOV_Split(iov, n, kSectorSize);
   Piece *p = new Piece{};
   p->state = s;
   p->outer = token;
   p->startSector = part->startSector;
   p->numSectors = n;
   p->buffer = TakeBuffer(s);
   s->inFlight += s->pieceSectors * kSectorSize;
   s->peak = std::max(s->peak, s->inFlight);
   IOV_Free(part);
   return p;
}

/* The next piece of a pending region: a read of source data, or zeros
 * over a destination with a parent (they must hide that parent's data, so
 * they go in as data).  *last when it was the region's rest. */
void IssuePiece(CopyState *s, Pending *w, bool *last)
{
   Piece *p = NextPiece(s, w->iov, w->token, s->pieceSectors, last);
   if (w->zeros) {
      memset(p->buffer, 0, p->numSectors * kSectorSize);
      ReadDone(p, DISKLIBERR_SUCCESS);
      return;
   }
   uint64_t n = p->numSectors;
   p->source = w->link;
   IOVector *read = IOV_Allocate(1);
   read->startSector = p->startSector;
   read->numSectors = n;
   read->numBytes = n * kSectorSize;
   read->read = true;
   read->entries[0].iov_base = p->buffer;
   read->entries[0].iov_len = n * kSectorSize;
   p->token.bytesRemaining = n * kSectorSize;
   p->token.completion = ReadDone;
   p->token.clientData = p;
   DiskLinkExtentIO(w->requester, DiskChainParentView(NodeOf(w->link)), w->extent, read,
                    &p->token, w->flags);
}

/* Issues pieces of the pending regions, oldest first, while the window has
 * room; one piece goes whatever its size when nothing is in flight. */
void Pump(CopyState *s)
{
   if (s->pumping) {
      return;
   }
   s->pumping = true;
   while (!s->pending.empty() && !s->finished &&
          (s->inFlight == 0 || s->inFlight + s->pieceSectors * kSectorSize <= s->window)) {
      Pending w = s->pending.front();
      if (DISKLIB_FAILED(w.token->error)) {
         s->pending.pop_front();
         DiskChainCompleteIov(w.iov, w.token, w.token->error);
         continue;
      }
      /* A last piece frees the region's vector: it leaves the queue first. */
      bool last = std::min(s->pieceSectors, w.iov->numSectors) == w.iov->numSectors;
      if (last) {
         s->pending.pop_front();
      }
      IssuePiece(s, &w, &last);
   }
   s->pumping = false;
   if (s->finished) {
      EndCopy(s, s->finalErr);
   }
}

/* Source data of this link (or zeros): into the queue, piece by piece out
 * of it into the destination. */
DiskLibError Enqueue(CopyState *s, void *requester, DiskLink *link, DiskExtent *extent,
                     IOVector *iov, DiskLibAsyncToken *token, uint32_t flags, bool zeros)
{
   s->pending.push_back(Pending{requester, link, extent, iov, token, flags, zeros});
   Pump(s);
   return DISKLIBERR_ASYNC;
}

/* Zeros the destination's allocated blocks under a zero write. */
DiskLibError ZeroAllocated(void *requester, DiskLink *link, DiskExtent *extent, IOVector *iov,
                           DiskLibAsyncToken *token, uint32_t flags)
{
   uint64_t chunk = DiskChainPieceSectors();
   for (;;) {
      uint64_t n = std::min(chunk, iov->numSectors);
      bool last = n == iov->numSectors;
      IOVector *part = last ? iov : IOV_Split(iov, n, kSectorSize);
      IOVector *zeros = DiskChainZeroVector(part);
      IOV_Free(part);
      DiskLinkExtentIO(requester, DiskChainParentView(NodeOf(link)), extent, zeros, token,
                       flags);
      if (last) {
         return DISKLIBERR_ASYNC;
      }
   }
}

}  // namespace

extern "C" {

DiskLibError DiskChainCopyRegion(void *requester, DiskLink *link, DiskExtent *extent,
                                 IOVector *iov, DiskLibAsyncToken *token,
                                 ExtentDisposition kind, void *extra, uint32_t flags)
{
   CopyState *s = static_cast<CopyState *>(extra);
   if (!iov->read) {
      /* A zero write of this copy, now in the destination. */
      if (kind == EXTENT_DISPOSITION_PRESENT && iov->numEntries > 0 &&
          iov->entries[0].iov_base == IOV_MARKER_BASE) {
         return ZeroAllocated(requester, link, extent, iov, token, flags);
      }
      return DiskChainRegionIO(requester, link, extent, iov, token, kind, nullptr, flags);
   }
   if (DISKLIB_FAILED(token->error)) {
      DiskChainCompleteIov(iov, token, token->error);
      return DISKLIBERR_ASYNC;
   }
   if (kind == EXTENT_DISPOSITION_PRESENT) {
      return Enqueue(s, requester, link, extent, iov, token, flags, false);
   }
   DiskChainNode *node = NodeOf(link);
   if (kind == EXTENT_DISPOSITION_ABSENT && node->next != nullptr && s->wholeDisk) {
      DiskLinkRWv(node->next->link, requester, iov, token, extra, DISKLINK_IO_RENEW_CID);
      IOV_Free(iov);
      return DISKLIBERR_ASYNC;
   }
   if (s->wholeDisk && !DestinationHasParent(s) && !s->destination->readsZerosUnwritten) {
      Piece *p = new Piece{};
      p->state = s;
      p->outer = token;
      p->startSector = iov->startSector;
      p->numSectors = iov->numSectors;
      p->token.bytesRemaining = iov->numBytes;
      p->token.completion = WriteDone;
      p->token.clientData = p;
      iov->read = false;
      DiskLinkRWv(s->destinationLeaf, s->destination, iov, &p->token, extra,
                  DestinationFlags(s));
      IOV_Free(iov);
      return DISKLIBERR_ASYNC;
   }
   if (kind == EXTENT_DISPOSITION_ZERO && DestinationHasParent(s)) {
      return Enqueue(s, requester, link, extent, iov, token, flags, true);
   }
   DiskLibProgressRecordUpdate(s->progress, iov->numBytes);
   DiskChainCompleteIov(iov, token, DISKLIBERR_SUCCESS);
   return DISKLIBERR_ASYNC;
}

DiskLibError DiskChainCopy(DiskChain *source, DiskChain *destination,
                           DiskLibProgressFunc progress, void *progressData,
                           DiskChainDoneFunc done, void *doneData, bool wholeDisk)
{
   uint64_t capacity = source->capacity;
   if (capacity == 0) {
      if (done != nullptr) {
         done(doneData, DISKLIBERR_SUCCESS);
      }
      return DISKLIBERR_ASYNC;
   }
   CopyState *s = new CopyState{};
   s->head.reserved = 1;
   s->head.handler = DiskChainCopyRegion;
   s->destination = destination;
   s->destinationLeaf = destination->links->link;
   s->wholeDisk = wholeDisk;
   s->done = done;
   s->doneData = doneData;
   s->window = std::max<uint64_t>(DiskChainCopyWindow(), kSectorSize);
   s->pieceSectors = std::max<uint64_t>(
      1, std::min(DiskChainPieceSectors(), s->window / 4 / kSectorSize));
   LinkInfo *info = nullptr;
   if (DISKLIB_SUCCEEDED(DiskLinkGetInfo(s->destinationLeaf, &info)) && info->extentCount > 0) {
      s->grainSectors = info->extentInfo[0]->grainSize;
   }
   DiskLinkFreeInfo(info);
   if (progress != nullptr) {
      s->progress = static_cast<DiskLibProgressRecord *>(
         Util_SafeCalloc(1, sizeof(DiskLibProgressRecord)));
      s->progress->max = capacity;
      s->progress->step = capacity >= 1000 ? capacity / 1000 : 1;
      s->progress->callback = progress;
      s->progress->callbackData = progressData;
   }
   s->token.bytesRemaining = capacity * kSectorSize;
   s->token.completion = CopyDone;
   s->token.clientData = s;
   IOVector whole;
   struct iovec marker;
   IOV_MakeSingle(&whole, &marker, 0, capacity, kSectorSize, IOV_MARKER_BASE, true);
   marker.iov_len = 0;
   return DiskLinkRWv(source->links->link, source, &whole, &s->token, s, 0);
}

}  // extern "C"

/* Shared by the copy and the combine: both move data in pieces of the
 * library's chunk size through aligned buffers. */
uint64_t DiskChainPieceSectors(void)
{
   int32_t c = DiskLib_GetOptions()->chunkSectors;
   return c > 0 ? (uint64_t)c : 16384u;
}

uint64_t DiskChainCopyWindow(void)
{
   return gWindow.load();
}

void DiskChainSetCopyWindow(uint64_t bytes)
{
   gWindow.store(bytes != 0 ? bytes : kDefaultWindow);
}

void DiskChainCopyLastStats(uint64_t *peakBytes, uint64_t *buffers)
{
   if (peakBytes != nullptr) {
      *peakBytes = gLastPeak.load();
   }
   if (buffers != nullptr) {
      *buffers = gLastBuffers.load();
   }
}

void *DiskChainAlignedBuffer(size_t bytes)
{
   void *p = nullptr;
   if (posix_memalign(&p, kAlign, (bytes + kAlign - 1) / kAlign * kAlign) != 0) {
      Panic_Fatal("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   return p;
}

void DiskChainCompleteIov(IOVector *iov, DiskLibAsyncToken *token, DiskLibError err)
{
   uint64_t bytes = iov->numBytes;
   IOV_Free(iov);
   DiskLibAsyncTokenDone(token, bytes, err);
}
