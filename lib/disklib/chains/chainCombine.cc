/*
 * Combining a range of an open chain's links into the deepest one.
 *
 * The combine walks the range's top link with a read vector that carries
 * no memory and its own region handler: regions a source link holds are
 * read into aligned pieces and written into the destination; regions a
 * source lacks go on to its parent, down to the destination's child.
 *
 * Resume markers must never point past a piece that is not yet in the
 * destination: pieces of one link are issued in sector order but may finish
 * out of order, so a link's resume sector only moves up to the start of its
 * earliest unfinished piece (the contiguous prefix of finished pieces).
 *
 * The walk hands on regions far faster than they can be copied: regions
 * wait in a queue that carries no data, in the order they came, and pieces
 * leave it while their buffers stay within the copy window; a finished
 * piece gives its buffer to the next.  Completions that come while pieces
 * are being issued are handed on only after the issuing: the last of them
 * may end the combine and free its state.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "disklib/chains/chain.h"
#include "disklib/diskLibInt.h"
#include "disklib/links/linkData.h"
#include "disklib/chains/chainDB.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

// Copies what the upper links of a range hold into the range's deepest link, then moves the
// content ID of the top link onto it. DiskChainCombine copies the database entries, builds one
// CombineState with its CombineOverride and asks for the first chunk. Each chunk is one read on
// the top link, whose regions come back to DiskChainCombineRegion and are skipped, sent to the
// parent link or queued for Pump. A queued region becomes pieces that run through ReadDone,
// WriteDone and FinishPiece, and their bytes complete the chunk's token. NextChunkDone then asks
// for another chunk or calls End, which frees both records, so code that may have reached End
// compares chain->combine with its state before it touches that state again.
#define CHAINLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-CHAIN : " fmt, ##__VA_ARGS__)

namespace {

constexpr uint64_t kSectorSize = 512;
// Counted in sectors and compared with >, so the markers are written by the first region that
// arrives after at least 0x200000 sectors, which is 1 GiB at 512 bytes a sector.
constexpr uint64_t kMarkerEvery = 0x1fffff;
constexpr uint32_t kCancelledCode = 33;

// Entries CopyDDB leaves as the destination has them. The first two are the resume markers that
// WriteConsolidateInfo puts on source links; copied down, they would mark the destination itself
// as a half-copied source.
const char *const kNotCopied[] = {
   "resumeConsolidateSector", "consolidateDestFileName", "consolidateAbandonedFile",
   "digestFilename",          "digestType",              "grain",
   "backingDeletable",        "sidecars",
};

struct CombineState;

/* What one source link has in flight and has finished. */
struct SourceProgress {
   // A start goes in before its piece is issued and comes out only when the write succeeded. A
   // failed piece therefore stays here and holds the link's resume sector at or below its start
   // for the rest of the combine.
   std::multiset<uint64_t> inFlight;   /* starts of pieces not yet written */
   uint64_t finishedEnd = 0;           /* the furthest end written */
};

/* A region of source data (or of zeros) whose pieces are not issued yet. */
struct PendingRegion {
   // The queue owns iov until the region is issued. IssueRegion cuts iov down in place, so a
   // region that had to wait continues where it stopped.
   void *requester;
   DiskLink *link;
   DiskExtent *extent;
   IOVector *iov;
   DiskLibAsyncToken *token;
   bool zero;
   uint32_t flags;
};

/* A completion held back while pieces are issued. */
struct HeldCompletion {
   DiskLibAsyncToken *token;
   uint64_t bytes;
   DiskLibError err;
};

struct CombineOverride {
   // The walk is given the address of head, and the region handler casts that same pointer back to
   // the whole record, so head has to stay the first member.
   DiskChainOverride head;             /* {0, DiskChainCombineRegion} */
   DiskChainNode *destination;
   DiskChainNode *top;
   DiskLibProgressRecord *progress;
   char *destinationName;
   uint64_t sinceMarker;
   CombineState *state;
   std::map<DiskChainNode *, SourceProgress> sources;
   uint64_t window = 0;                /* buffer bytes in flight at most */
   uint64_t pieceSectors = 0;
   // Counts a full piece buffer for each piece that reads, even a short last one, so that adding
   // and subtracting match. Zero pieces have no buffer and are not counted.
   uint64_t inFlight = 0;              /* buffer bytes of pieces not finished */
   // Every buffer has the full piece size, so any spare one fits any piece. End frees them.
   std::vector<void *> spare;          /* buffers of pieceSectors */
   std::deque<PendingRegion> pending;
   std::vector<HeldCompletion> held;
   bool pumping = false;
};

struct CombineState {
   DiskChain *chain;
   DiskChainNode *top;
   // The first sector not yet handed to the walk. It moves before the chunk is issued, so reaching
   // the capacity means everything has been asked for, not that everything is written.
   uint64_t nextSector;
   DiskLibProgressRecord *progress;
   DiskChainDoneFunc done;
   void *doneData;
   void (*chunkFunc)(void *);
   void *chunkData;
   uint32_t topCID;
   CombineOverride *override;
   uint64_t chunkSize;
   // One token serves the chunks in turn, so a new chunk may start only after the one before it
   // has completed.
   DiskLibAsyncToken token;
   // Chunk requests that came while the chain was draining, made good by DiskChainCombinePoll.
   int32_t deferred;
   // True while DiskChainCombineNextChunk is issuing a chunk. NextChunkDone clears it when the
   // chunk completes inside that call, which tells the loop there to go on by itself.
   bool busy;
   bool cancelled;
   bool native;
};

struct Piece {
   CombineOverride *ov;
   DiskChainNode *source;
   DiskLibAsyncToken *outer;
   uint64_t startSector;
   uint64_t numSectors;
   void *buffer;
   bool zero;
   // Used twice: for the read from the source, then reset for the write to the destination.
   DiskLibAsyncToken token;
};

DiskChainNode *NodeOf(DiskLink *l)
{
   return static_cast<DiskChainNode *>(l->privateArea);
}

const char *Name(DiskChain *c)
{
   const char *p = DiskChainGetLeafDescriptorPath(c);
   return p != nullptr ? p : "";
}

bool StopKey(const char *key)
{
   for (const char *k : kNotCopied) {
      if (strcmp(k, key) == 0) {
         return true;
      }
   }
   return false;
}

/* The entries of the links above the destination, those nearer the leaf
 * winning, into the destination. */
DiskLibError CopyDDB(DiskChain *c, DiskChainNode *destination, DiskChainNode *top)
{
   static const char fn[] = "DiskChainCombineCopyDDB";
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Starts at the destination's child and climbs to top, so a value set by a deeper link is
   // overwritten by the same key of a link nearer the leaf. The start at previous needs a range of
   // at least two links.
   for (DiskChainNode *n = destination->previous; n != nullptr && DISKLIB_SUCCEEDED(err);
        n = n == top ? nullptr : n->previous) {
      char **keys = n->link->interface->DDBKeyList(n->link);
      for (char **k = keys; k != nullptr && *k != nullptr; k++) {
         // After a failure the loop still runs on, without copying, because each key and the list
         // itself must be freed here.
         if (DISKLIB_SUCCEEDED(err) && !StopKey(*k)) {
            char *value = nullptr;
            err = DiskLinkDDBGet(n->link, *k, &value);
            if (DISKLIB_SUCCEEDED(err) && value != nullptr) {
               err = DiskLinkDDBSet(destination->link, *k, value, true);
            }
            free(value);
            if (DISKLIB_FAILED(err)) {
               CHAINLOG(DISKLIB_LOG_ERROR, "%s: Failed to set DDB entry: %s\n", fn,
                        DiskLib_Err2String(err));
            }
         }
         free(*k);
      }
      free(keys);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // The entries above were set with delayed writing; this call without a key writes them out
   // together. It is not reached after a failed copy.
   err = DiskLinkDDBSet(destination->link, nullptr, nullptr, false);
   if (DISKLIB_FAILED(err)) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: Failed to flush delayed DDB entries: %s\n", fn,
               DiskLib_Err2String(err));
   }
   (void)c;
   return err;
}

DiskLibError UpdateCIDs(DiskChain *c, DiskChainNode *destination, DiskChainNode *top,
                        uint32_t topCID)
{
   static const char fn[] = "DiskChainUpdateCIDsAfterCombine";
   DiskChainNode *child = destination->previous;
   LinkInfo *ci = nullptr, *di = nullptr, *ti = nullptr;
   DiskLibError err = DiskLinkGetInfo(child->link, &ci);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLinkGetInfo(destination->link, &di);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLinkGetInfo(top->link, &ti);
   }
   // Equal IDs mean the destination already carries the top link's content ID, for instance
   // because an earlier run got this far, and no descriptor is touched.
   if (DISKLIB_SUCCEEDED(err) && di->contentId == ti->contentId) {
      CHAINLOG(DISKLIB_LOG_INFO, "%s: All relevant CIDS are already set to 0x%x. Not updating.\n",
               Name(c), di->contentId);
   } else if (DISKLIB_SUCCEEDED(err)) {
      char text[16];
      snprintf(text, sizeof text, "%08x", topCID);
      // The child records the coming ID before the destination takes it. If work stops between the
      // two steps, the child's parentCID no longer matches the destination, but alternateParentCID
      // does. The text is eight hex digits: 0x1a2b is stored as 00001a2b.
      err = DiskLinkDDBSet(child->link, "alternateParentCID", text, false);
      if (DISKLIB_FAILED(err)) {
         CHAINLOG(DISKLIB_LOG_ERROR,
                  "%s: Failed to update alternateParentCID of destination's child: %s\n", fn,
                  DiskLib_Err2String(err));
      }
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskChainUpdateCIDOrParentCID(destination, nullptr, false, topCID);
         if (DISKLIB_FAILED(err)) {
            CHAINLOG(DISKLIB_LOG_ERROR, "%s: Failed to update CID of the destination: %s\n", fn,
                     DiskLib_Err2String(err));
         }
      }
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLinkDDBRemove(child->link, "alternateParentCID", true);
         if (DISKLIB_FAILED(err)) {
            CHAINLOG(DISKLIB_LOG_ERROR,
                     "%s: Failed to remove alternateParentCID from destination's child: %s\n",
                     fn, DiskLib_Err2String(err));
         }
      }
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskChainUpdateCIDOrParentCID(child, nullptr, true, topCID);
         if (DISKLIB_FAILED(err)) {
            CHAINLOG(DISKLIB_LOG_ERROR,
                     "%s: Failed to update parentCID of destination's child: %s\n", fn,
                     DiskLib_Err2String(err));
         }
      }
   }
   DiskLinkFreeInfo(ci);
   DiskLinkFreeInfo(di);
   DiskLinkFreeInfo(ti);
   return err;
}

/* The resume sector a link may claim: every piece ending at or below it is
 * in the destination. */
uint64_t SafeResume(const SourceProgress &p)
{
   // Example with pieces of 128 sectors at 0, 128 and 256: if the second finishes first,
   // finishedEnd is 256 but sector 0 is still in flight, so the answer is 0. When the first
   // finishes, 256 is both the earliest start and the furthest end, and the answer is 256. After
   // the third nothing is in flight and it is 384.
   return p.inFlight.empty() ? p.finishedEnd : std::min(*p.inFlight.begin(), p.finishedEnd);
}

void WriteConsolidateInfo(CombineOverride *ov)
{
   static const char fn[] = "DiskChainWriteConsolidateInfo";
   DiskLink *dest = ov->destination->link;
   // A marker promises that the data below it is in the destination, so the destination's
   // outstanding I/O is waited for and its data synced before any marker is written.
   while (DiskLinkWait(dest) != 0) {
   }
   DiskLinkSyncData(dest);
   for (DiskChainNode *n = ov->top; n != nullptr && n != ov->destination; n = n->next) {
      uint64_t resume = n->link->interface->GetResumeSector(n->link);
      // Nothing of this link is known to be copied, so it gets no marker.
      if (resume == 0) {
         continue;
      }
      char text[32];
      snprintf(text, sizeof text, "%lu", (unsigned long)resume);
      // Set delayed, so that the file name's set below, which is not delayed, writes the pair.
      // Failures here are logged and do not stop the combine.
      DiskLibError err = DiskLinkDDBSet(n->link, "resumeConsolidateSector", text, true);
      if (DISKLIB_FAILED(err)) {
         CHAINLOG(DISKLIB_LOG_ERROR, "%s: set DDB_RESUME_CONSOLIDATE_SECTOR failed: %s\n", fn,
                  DiskLib_Err2String(err));
      }
      err = DiskLinkDDBSet(n->link, "consolidateDestFileName", ov->destinationName, false);
      if (DISKLIB_FAILED(err)) {
         CHAINLOG(DISKLIB_LOG_ERROR, "%s: set DDB_CONSOLIDATE_DEST_FILENAME failed: %s\n", fn,
                  DiskLib_Err2String(err));
      }
   }
}

void End(CombineState *s, DiskLibError err)
{
   CombineOverride *ov = s->override;
   // A cancelled combine leaves markers from which a later one can resume; a completed one gets
   // its content IDs updated, and a failure there becomes the outcome. Other errors pass through
   // unchanged.
   if (DISKLIB_ERROR_CODE(err) == kCancelledCode) {
      WriteConsolidateInfo(ov);
   } else if (DISKLIB_SUCCEEDED(err)) {
      err = UpdateCIDs(s->chain, ov->destination, ov->top, s->topCID);
   }
   // Cleared before done runs, so the callback finds the chain without a combine. The callback and
   // its data are copied out first because the state is freed before the call.
   s->chain->combine = nullptr;
   DiskChainDoneFunc done = s->done;
   void *doneData = s->doneData;
   free(ov->destinationName);
   for (void *b : ov->spare) {
      free(b);
   }
   delete ov;
   free(s->progress);
   delete s;
   if (done != nullptr) {
      done(doneData, err);
   }
}

void Skip(CombineOverride *ov, IOVector *iov, DiskLibAsyncToken *token)
{
   DiskLibProgressRecordUpdate(ov->progress, iov->numBytes);
   DiskChainCompleteIov(iov, token, DISKLIBERR_SUCCESS);
}

void Pump(CombineOverride *ov);

void FinishPiece(Piece *p, DiskLibError err)
{
   SourceProgress &sp = p->ov->sources[p->source];
   uint64_t bytes = p->numSectors * kSectorSize;
   // The resume sector moves only for a piece that was written. This comes before the cancel check
   // below, since data that reached the destination counts even when the user stops the combine.
   if (DISKLIB_SUCCEEDED(err)) {
      sp.inFlight.erase(sp.inFlight.find(p->startSector));
      sp.finishedEnd = std::max(sp.finishedEnd, p->startSector + p->numSectors);
      DiskLink *l = p->source->link;
      l->interface->SetResumeSector(l, SafeResume(sp));
   }
   DiskLibProgressRecordUpdate(p->ov->progress, bytes);
   // A progress callback that cancelled turns even a successful piece into an error. Once that
   // reaches the outer token, IssueRegion gives up the remaining pieces and the chunk ends as
   // cancelled.
   if (p->ov->progress != nullptr && p->ov->progress->cancelled) {
      err = DISKLIBERR_CANCELLED;
   }
   CombineOverride *ov = p->ov;
   if (p->buffer != nullptr) {
      ov->inFlight -= ov->pieceSectors * kSectorSize;
      ov->spare.push_back(p->buffer);
   }
   // Held rather than completed at once, because this may run inside Pump's issuing loop. Pump
   // must stay the last call here: it may end the combine and free ov.
   ov->held.push_back({p->outer, bytes, err});
   delete p;
   Pump(ov);
}

void WriteDone(void *data, DiskLibError err)
{
   Piece *p = static_cast<Piece *>(data);
   DiskLinkNoteFailedIO(p->ov->destination->link, false, err);
   FinishPiece(p, err);
}

void ReadDone(void *data, DiskLibError err)
{
   Piece *p = static_cast<Piece *>(data);
   // Nothing was read, so nothing is written; the piece finishes with the read's error. Zero
   // pieces never come this way, as they enter with success and without a read.
   if (DISKLIB_FAILED(err)) {
      DiskLinkNoteFailedIO(p->source->link, true, err);
      FinishPiece(p, err);
      return;
   }
   p->token = {};
   p->token.bytesRemaining = p->numSectors * kSectorSize;
   p->token.completion = WriteDone;
   p->token.clientData = p;
   IOVector v;
   struct iovec e;
   IOV_MakeSingle(&v, &e, p->startSector, p->numSectors, kSectorSize, p->buffer, false);
   DiskChain *chain = p->ov->state->chain;
   if (p->zero) {
      IOVector *z = DiskChainZeroVector(&v);
      // The write goes to the destination link without the override, so it takes the usual road
      // and not the combine's region handler. The zero vector remains this function's to free.
      DiskLinkRWv(p->ov->destination->link, chain, z, &p->token, nullptr, 0);
      IOV_Free(z);
   } else {
      DiskLinkRWv(p->ov->destination->link, chain, &v, &p->token, nullptr, 0);
   }
}

/* Issues pieces of r while the window has room; false when r must wait. */
bool IssueRegion(CombineOverride *ov, PendingRegion &r)
{
   DiskChainNode *node = NodeOf(r.link);
   for (;;) {
      // An earlier part of the same request failed. The rest of the region is reported in one go
      // with that error, so that the token's byte count still runs out.
      if (DISKLIB_FAILED(r.token->error)) {
         ov->held.push_back({r.token, r.iov->numBytes, r.token->error});
         IOV_Free(r.iov);
         return true;
      }
      uint64_t bytes = ov->pieceSectors * kSectorSize;
      // With nothing in flight a piece goes out whatever its size, because no completion would
      // come to run Pump again. With a 16 MiB window and pieces of 8192 sectors (4 MiB), four are
      // in flight and the fifth waits.
      if (!r.zero && ov->inFlight != 0 && ov->inFlight + bytes > ov->window) {
         return false;
      }
      uint64_t n = std::min(ov->pieceSectors, r.iov->numSectors);
      bool last = n == r.iov->numSectors;
      // A region of 20000 sectors with pieces of 8192 gives 8192, 8192 and 3616. The last piece
      // takes the region's own vector, so freeing part also frees what the queue owned.
      IOVector *part = last ? r.iov : IOV_Split(r.iov, n, kSectorSize);
      Piece *p = new Piece{};
      p->ov = ov;
      p->source = node;
      p->outer = r.token;
      p->startSector = part->startSector;
      p->numSectors = n;
      p->zero = r.zero;
      // Entered before the I/O starts: the piece may complete inside the call below, and
      // FinishPiece looks its start up to erase it.
      ov->sources[node].inFlight.insert(p->startSector);
      IOV_Free(part);
      p->token.bytesRemaining = n * kSectorSize;
      p->token.completion = ReadDone;
      p->token.clientData = p;
      if (r.zero) {
         // Zeros need no read and no buffer, so the piece goes straight to its write.
         ReadDone(p, DISKLIBERR_SUCCESS);
      } else {
         if (!ov->spare.empty()) {
            p->buffer = ov->spare.back();
            ov->spare.pop_back();
         } else {
            p->buffer = DiskChainAlignedBuffer(bytes);
         }
         ov->inFlight += bytes;
         IOVector *read = IOV_Allocate(1);
         read->startSector = p->startSector;
         read->numSectors = n;
         read->numBytes = n * kSectorSize;
         read->read = true;
         read->entries[0].iov_base = p->buffer;
         read->entries[0].iov_len = n * kSectorSize;
         // Reads from the extent that reported the region, not through the link again, so the
         // combine's handler is not asked a second time.
         DiskLinkExtentIO(r.requester, DiskChainParentView(node), r.extent, read, &p->token,
                          r.flags);
      }
      if (last) {
         return true;
      }
   }
}

/*
 * Issues what waits while the window has room, then hands on the
 * completions held meanwhile.  Reached again from a completion inside the
 * issuing, it only returns: the outer call goes on.
 */
void Pump(CombineOverride *ov)
{
   // The outer call's loop sees the room and the completions this one would have handled. Without
   // the check, pieces that complete at once would nest a call for each piece.
   if (ov->pumping) {
      return;
   }
   ov->pumping = true;
   // A region leaves the queue only when its last piece is issued; one that must wait stays at the
   // front with what remains of it, which keeps the pieces in sector order.
   while (!ov->pending.empty() && IssueRegion(ov, ov->pending.front())) {
      ov->pending.pop_front();
   }
   std::vector<HeldCompletion> held;
   // Moved to a local list, because handing one on may reach Pump again, which fills ov->held, or
   // may free ov. The flag is cleared first so that such a call can issue.
   held.swap(ov->held);
   ov->pumping = false;
   /* The last may end the combine and free ov. */
   for (const HeldCompletion &h : held) {
      DiskLibAsyncTokenDone(h.token, h.bytes, h.err);
   }
}

DiskLibError CopyRegion(CombineOverride *ov, void *requester, DiskLink *link,
                        DiskExtent *extent, IOVector *iov, DiskLibAsyncToken *token,
                        bool zero, uint32_t flags)
{
   ov->pending.push_back({requester, link, extent, iov, token, zero, flags});
   Pump(ov);
   return DISKLIBERR_ASYNC;
}

void NextChunkDone(void *data, DiskLibError err)
{
   CombineState *s = static_cast<CombineState *>(data);
   DiskChain *c = s->chain;
   if (c->combine != s) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: Combine state has already been torn apart.\n", Name(c));
      return;
   }
   if (DISKLIB_FAILED(err)) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: Combine failed: %s. Cancelling.\n", Name(c),
               DiskLib_Err2String(err));
      End(s, err);
      return;
   }
   // Chunks run one at a time, so when this one is done and no sector is left to ask for, the
   // whole capacity has been handled.
   if (s->nextSector >= c->capacity) {
      End(s, DISKLIBERR_SUCCESS);
      return;
   }
   // The chunk completed inside DiskChainCombineNextChunk. Its loop takes the next one, so neither
   // chunkFunc nor recursion is needed.
   if (s->busy) {
      s->busy = false;
      return;
   }
   // After a cancel no more work is asked for; DiskChainCombineCancel ends the combine once its
   // drain returns.
   if (!s->cancelled && s->chunkFunc != nullptr) {
      s->chunkFunc(s->chunkData);
   }
}

}  // namespace

extern "C" {

DiskLibError DiskChainCombineRegion(void *requester, DiskLink *link, DiskExtent *extent,
                                    IOVector *iov, DiskLibAsyncToken *token,
                                    ExtentDisposition kind, void *extra, uint32_t flags)
{
   CombineOverride *ov = static_cast<CombineOverride *>(extra);
   // Writes take the chain's normal region handler, with no override passed on.
   if (!iov->read) {
      return DiskChainRegionIO(requester, link, extent, iov, token, kind, nullptr, flags);
   }
   if (DISKLIB_FAILED(token->error)) {
      DiskChainCompleteIov(iov, token, token->error);
      return DISKLIBERR_ASYNC;
   }
   if (ov->sinceMarker > kMarkerEvery) {
      WriteConsolidateInfo(ov);
      ov->sinceMarker = 0;
   }
   ov->sinceMarker += iov->numSectors;
   DiskChainNode *node = NodeOf(link);
   if (kind == EXTENT_DISPOSITION_ABSENT) {
      // No source link holds this region, so what the destination has already is what the range
      // reads there. It counts as progress without any copying.
      if (node->next == ov->destination) {
         Skip(ov, iov, token);
         return DISKLIBERR_ASYNC;
      }
      if (node->next != nullptr) {
         // The same extra goes along, so the parent link's regions come back to this handler with
         // that link as the source. Both the skip test and the resume sector are then the parent's
         // own.
         DiskLinkRWv(node->next->link, requester, iov, token, extra, 1);
         IOV_Free(iov);
         return DISKLIBERR_ASYNC;
      }
      IOV_Zero(iov);
      DiskChainCompleteIov(iov, token, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   // Skips a region that ends before the resume sector. With resume at 4096, sectors 0 to 2047 are
   // skipped, while a region of 2048 sectors from 3072 ends at 5120 and is copied whole. One
   // ending exactly at 4096 is copied again, which only repeats the same data.
   if (iov->startSector + iov->numSectors < link->interface->GetResumeSector(link)) {
      Skip(ov, iov, token);
      return DISKLIBERR_ASYNC;
   }
   return CopyRegion(ov, requester, link, extent, iov, token,
                     kind == EXTENT_DISPOSITION_ZERO, flags);
}

// ASYNC means a chunk is under way or the request was put off; SUCCESS means the combine ended in
// this call or nothing more is to be started; INVAL means there was nothing to start.
DiskLibError DiskChainCombineNextChunk(DiskChain *c)
{
   CombineState *s = static_cast<CombineState *>(c->combine);
   if (s == nullptr) {
      CHAINLOG(DISKLIB_LOG_ERROR,
               "%s: either combine is not set up for asynchronous mode or has been completed or "
               "cancelled.\n",
               Name(c));
      return DISKLIBERR_INVAL;
   }
   if (s->native) {
      return DISKLIBERR_ASYNC;
   }
   if (c->draining) {
      s->deferred++;
      return DISKLIBERR_ASYNC;
   }
   if (s->nextSector >= c->capacity) {
      CHAINLOG(DISKLIB_LOG_VERBOSE,
               "%s: either combine has already been completed or enough work has been started "
               "to complete the operation.\n",
               Name(c));
      return DISKLIBERR_INVAL;
   }
   for (;;) {
      uint64_t n = std::min(s->chunkSize, c->capacity - s->nextSector);
      IOVector v;
      struct iovec marker;
      IOV_MakeSingle(&v, &marker, s->nextSector, n, kSectorSize, IOV_MARKER_BASE, true);
      // The vector covers n sectors but its one entry has no length: it only asks the links who
      // holds what, and the pieces bring their own buffers.
      marker.iov_len = 0;
      s->nextSector += n;
      s->token = {};
      s->token.bytesRemaining = n * kSectorSize;
      s->token.completion = NextChunkDone;
      s->token.clientData = s;
      s->busy = true;
      DiskLinkRWv(s->top->link, c, &v, &s->token, &s->override->head, 1);
      // The chunk's completion may have ended the combine and freed s, so the chain's pointer is
      // compared before any field of s is read.
      if (c->combine != s) {
         return DISKLIBERR_SUCCESS;
      }
      // Still set, so the chunk has not completed. Clearing it makes the later completion call
      // chunkFunc.
      if (s->busy) {
         s->busy = false;
         return DISKLIBERR_ASYNC;
      }
      if (s->cancelled || s->nextSector >= c->capacity) {
         return DISKLIBERR_SUCCESS;
      }
   }
}

void DiskChainCombinePoll(DiskChain *c)
{
   // The state is fetched afresh on each turn, since the chunk just issued may have ended the
   // combine.
   while (!c->draining && c->combine != nullptr &&
          static_cast<CombineState *>(c->combine)->deferred > 0) {
      static_cast<CombineState *>(c->combine)->deferred--;
      DiskChainCombineNextChunk(c);
   }
}

DiskLibError DiskChainCombine(DiskChain *c, uint32_t linkOffset, uint32_t numLinks, void *,
                              DiskLibProgressFunc progressFunc, void *progressData,
                              DiskChainDoneFunc doneFunc, void *doneData,
                              void (*chunkFunc)(void *), void *chunkData, bool chunked)
{
   static const char fn[] = "DiskChainCombine";
   if (c->combine != nullptr) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: combine is already in progress.\n", fn);
      return DISKLIBERR_INVAL;
   }
   uint32_t length = DiskChainLength(c);
   /* Fewer than two links have nothing to fold: refused before any entry,
    * content ID or marker changes. */
   if (numLinks < 2 || numLinks > length || linkOffset + numLinks > length) {
      CHAINLOG(DISKLIB_LOG_DEBUG1,
               "%s: bogus numLinks or linkOffset: %d %d, chainLen = %d\n", fn, (int)numLinks,
               (int)linkOffset, (int)length);
      return DISKLIBERR_INVAL;
   }
   DiskChainNode *top = DiskChainNodeAt(c, linkOffset);
   DiskChainNode *destination = DiskChainNodeAt(c, linkOffset + numLinks - 1);
   LinkInfo *ti = nullptr;
   DiskLibError err = DiskLinkGetInfo(top->link, &ti);
   if (DISKLIB_FAILED(err)) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: Failed to get link info of bottommost link: %s\n", fn,
               DiskLib_Err2String(err));
      return err;
   }
   // Read before anything changes and kept for the end, when the destination and its child take
   // it.
   uint32_t topCID = ti->contentId;
   DiskLinkFreeInfo(ti);
   err = CopyDDB(c, destination, top);
   if (DISKLIB_FAILED(err)) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: Failed to copy DDB: %s\n", fn, DiskLib_Err2String(err));
      return err;
   }
   LinkInfo *di = nullptr;
   err = DiskLinkGetInfo(destination->link, &di);
   if (DISKLIB_FAILED(err)) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: Failed to get link info of destination link: %s\n", fn,
               DiskLib_Err2String(err));
      return err;
   }
   const char *destPath = DiskLinkGetDescriptorPath(destination->link);
   char *destName = Util_SafeStrdup(destPath != nullptr ? destPath : "");
   DiskLinkFreeInfo(di);
   CombineOverride *ov = new CombineOverride{};
   ov->head.reserved = 0;
   ov->head.handler = DiskChainCombineRegion;
   ov->destination = destination;
   ov->top = top;
   ov->destinationName = destName;
   ov->window = std::max<uint64_t>(DiskChainCopyWindow(), kSectorSize);
   // A quarter of the window at most, and at least one sector: a 16 MiB window allows 8192
   // sectors, and a window of 512 bytes divides down to 0 and is raised to 1.
   ov->pieceSectors = std::max<uint64_t>(
      1, std::min(DiskChainPieceSectors(), ov->window / 4 / kSectorSize));
   for (DiskChainNode *n = top; n != destination; n = n->next) {
      DiskLinkUpdateConsolidateInfo(n->link, destName);
      SourceProgress &sp = ov->sources[n];
      // Starts from what an earlier, interrupted combine had already written for this link, so
      // progress is counted from there and not from 0.
      sp.finishedEnd = n->link->interface->GetResumeSector(n->link);
   }
   CombineState *s = new CombineState{};
   s->chain = c;
   s->top = top;
   s->done = doneFunc;
   s->doneData = doneData;
   s->chunkFunc = chunkFunc;
   s->chunkData = chunkData;
   s->topCID = topCID;
   s->override = ov;
   ov->state = s;
   uint64_t capacity = c->capacity;
   if (progressFunc != nullptr) {
      s->progress = static_cast<DiskLibProgressRecord *>(
         Util_SafeCalloc(1, sizeof(DiskLibProgressRecord)));
      s->progress->max = capacity != 0 ? capacity : 1;
      // Capacity 5000 gives a step of 5; capacities up to 999 use 1, since the division would give
      // 0.
      s->progress->step = capacity > 999 ? capacity / 1000 : 1;
      s->progress->callback = progressFunc;
      s->progress->callbackData = progressData;
   }
   ov->progress = s->progress;
   uint64_t combineSize = DiskLib_GetOptions()->combineSize;
   // Unchunked, the whole capacity is one chunk, and chunkFunc is never called because the
   // completion of that chunk ends the combine.
   s->chunkSize = chunked ? (combineSize != 0 ? combineSize : 1280) : capacity;
   c->combine = s;
   // DiskChainCombineNextChunk would refuse an empty disk with INVAL and done would never run, so
   // the combine is ended here.
   if (capacity == 0) {
      End(s, DISKLIBERR_SUCCESS);
      return DISKLIBERR_SUCCESS;
   }
   // The answer is dropped because the outcome goes to done, which may already have run when this
   // returns; s must not be used after it.
   DiskChainCombineNextChunk(c);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskChainCombineCancel(DiskChain *c)
{
   CombineState *s = static_cast<CombineState *>(c->combine);
   if (s == nullptr) {
      CHAINLOG(DISKLIB_LOG_ERROR,
               "%s: Either combine has already completed or was cancelled or is not "
               "cancellable.\n",
               Name(c));
      return DISKLIBERR_INVAL;
   }
   // Set before the drain, so a chunk that completes meanwhile does not ask for another.
   s->cancelled = true;
   DiskChainDrain(c);
   // If the last chunk finished or a piece failed during the drain, the combine has ended itself
   // and done has run; a second End would work on freed state.
   if (c->combine == s) {
      End(s, DISKLIBERR_CANCELLED);
   }
   return DISKLIBERR_SUCCESS;
}

// Copies no sectors: the caller must already have the sources' data in the destination, since
// afterwards the destination carries the top link's content ID.
DiskLibError DiskChainFixDescriptorAfterCombine(DiskChain *c, uint32_t linkOffset,
                                                uint32_t numLinks)
{
   static const char fn[] = "DiskChainFixDescriptorAfterCombine";
   uint32_t length = DiskChainLength(c);
   if (numLinks < 2 || numLinks > length || linkOffset + numLinks > length) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: Invalid numLinks=%d or linkOffset=%d; chainLen=%d\n", fn,
               (int)numLinks, (int)linkOffset, (int)length);
      return DISKLIBERR_INVAL;
   }
   DiskChainNode *top = DiskChainNodeAt(c, linkOffset);
   DiskChainNode *destination = DiskChainNodeAt(c, linkOffset + numLinks - 1);
   LinkInfo *ti = nullptr;
   DiskLibError err = DiskLinkGetInfo(top->link, &ti);
   if (DISKLIB_FAILED(err)) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: Failed to get link info of leaf link: %s\n", fn,
               DiskLib_Err2String(err));
      return err;
   }
   uint32_t topCID = ti->contentId;
   DiskLinkFreeInfo(ti);
   err = CopyDDB(c, destination, top);
   if (DISKLIB_FAILED(err)) {
      CHAINLOG(DISKLIB_LOG_ERROR,
               "%s: Failed to copy DDB entries from source link(s) to destination link: %s\n",
               fn, DiskLib_Err2String(err));
      return err;
   }
   err = UpdateCIDs(c, destination, top, topCID);
   if (DISKLIB_FAILED(err)) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: Failed to update content ID after combine: %s\n", fn,
               DiskLib_Err2String(err));
   }
   return err;
}

}  // extern "C"
