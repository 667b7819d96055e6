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
 * handler as write regions of the destination.
 *
 * Every byte of the source is reported exactly once on the copy's token;
 * the state is freed by the token's completion, so nothing touches it after
 * the last byte has been handed on.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "disklib/links/chain.h"
#include "disklib/diskLibInt.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

constexpr uint64_t kSectorSize = 512;
constexpr size_t kAlign = 4096;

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
};

/* One piece of source data on its way to the destination. */
struct Piece {
   CopyState *state;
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

void CopyDone(void *data, DiskLibError err)
{
   CopyState *s = static_cast<CopyState *>(data);
   DiskChainDoneFunc done = s->done;
   void *doneData = s->doneData;
   free(s->progress);
   delete s;
   if (done != nullptr) {
      done(doneData, err);
   }
}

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
   free(p->buffer);
   delete p;
   DiskLibAsyncTokenDone(outer, bytes, err);
}

void ReadDone(void *data, DiskLibError err)
{
   Piece *p = static_cast<Piece *>(data);
   if (DISKLIB_FAILED(err)) {
      DiskLibAsyncToken *outer = p->outer;
      uint64_t bytes = p->numSectors * kSectorSize;
      free(p->buffer);
      delete p;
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
   p->buffer = DiskChainAlignedBuffer(n * kSectorSize);
   IOV_Free(part);
   return p;
}

/* Source data of this link: piece by piece into the destination. */
DiskLibError CopyAllocated(CopyState *s, void *requester, DiskLink *link, DiskExtent *extent,
                           IOVector *iov, DiskLibAsyncToken *token, uint32_t flags)
{
   uint64_t chunk = DiskChainPieceSectors();
   for (;;) {
      if (DISKLIB_FAILED(token->error)) {
         DiskChainCompleteIov(iov, token, token->error);
         return DISKLIBERR_ASYNC;
      }
      bool last = false;
      Piece *p = NextPiece(s, iov, token, chunk, &last);
      uint64_t n = p->numSectors;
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
      DiskLinkExtentIO(requester, DiskChainParentView(NodeOf(link)), extent, read, &p->token,
                       flags);
      if (last) {
         /* The copy may be complete now: nothing of it is touched again. */
         return DISKLIBERR_ASYNC;
      }
   }
}

/* A region the source reads as zeros whatever its parents hold: over a
 * destination with a parent it must hide that parent's data too, so the
 * zeros go in as data. */
DiskLibError CopyZeros(CopyState *s, IOVector *iov, DiskLibAsyncToken *token)
{
   uint64_t chunk = DiskChainPieceSectors();
   for (;;) {
      bool last = false;
      Piece *p = NextPiece(s, iov, token, chunk, &last);
      memset(p->buffer, 0, p->numSectors * kSectorSize);
      ReadDone(p, DISKLIBERR_SUCCESS);
      if (last) {
         return DISKLIBERR_ASYNC;
      }
   }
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
      return CopyAllocated(s, requester, link, extent, iov, token, flags);
   }
   DiskChainNode *node = NodeOf(link);
   if (kind == EXTENT_DISPOSITION_ABSENT && node->next != nullptr && s->wholeDisk) {
      DiskLinkRWv(node->next->link, requester, iov, token, extra, DISKLINK_IO_RENEW_CID);
      IOV_Free(iov);
      return DISKLIBERR_ASYNC;
   }
   if (s->wholeDisk && !DestinationHasParent(s)) {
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
      return CopyZeros(s, iov, token);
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
