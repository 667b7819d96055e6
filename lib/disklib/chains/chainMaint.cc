/*
 * The chain's whole-disk jobs: defragment of every link in turn, the
 * leaf's shrink and its cancel, chunk invalidation over a range of links,
 * and the link's and the chain's revert.
 */
#include <stdlib.h>

#include "disklib/chains/chain.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInt.h"
#include "disklib/links/link.h"
#include "disklib/links/linkNative.h"
#include "core/safeAlloc.h"

#define CHAINLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-CHAIN : " fmt, ##__VA_ARGS__)

namespace {

/* The chain's only link, or NULL when it has more. */
DiskLink *OnlyLink(DiskChain *chain)
{
   return chain->links != nullptr && chain->links->next == nullptr ? chain->links->link : nullptr;
}

struct DefragState {
   DiskChainNode *node;
   DiskLibProgressRecord *progress;
   DiskChainDoneFunc done;
   void *doneData;
   const char *tmpDir;
};

void DefragNext(void *data, DiskLibError err)
{
   DefragState *s = static_cast<DefragState *>(data);
   if (DISKLIB_SUCCEEDED(err) && s->node != nullptr) {
      DiskChainNode *n = s->node;
      s->node = n->next;
      DiskLinkDefragment(n->link, s->progress, DefragNext, s, s->tmpDir);
      return;
   }
   DiskChainDoneFunc done = s->done;
   void *doneData = s->doneData;
   free(s->progress);
   delete s;
   done(doneData, err);
}

}  // namespace

extern "C" {

DiskLibError DiskChainDefragment(DiskChain *c, DiskLibProgressFunc progress, void *progressData,
                                 DiskChainDoneFunc done, void *doneData, const char *tmpDir)
{
   uint64_t work = 0;
   bool any = false;
   for (DiskChainNode *n = c->links; n != nullptr; n = n->next) {
      uint64_t units = 0;
      if (DiskLinkWorkEstimate(0, n->link, 0, n->link->capacity, &units)) {
         any = true;
         work += units;
      }
   }
   if (!any) {
      done(doneData, DISKLIBERR_RDONLY);
      return DISKLIBERR_ASYNC;
   }
   DefragState *s = new DefragState{c->links, DiskLibProgressRecordNew(work, progress, progressData), done,
                                    doneData, tmpDir};
   DefragNext(s, DISKLIBERR_SUCCESS);
   return DISKLIBERR_ASYNC;
}

DiskLibError DiskChainShrink(DiskChain *c, DiskLibProgressFunc progress, void *progressData,
                             DiskChainDoneFunc done, void *doneData, uint32_t mode, uint32_t)
{
   return DiskLinkShrink(c->links->link, progress, progressData, done, doneData, mode, nullptr);
}

DiskLibError DiskChainShrinkCancel(DiskChain *c, DiskLibAsyncCompletion completion, void *data)
{
   return DiskLinkShrinkCancel(c->links->link, completion, data);
}

DiskLibError DiskChainInvalidateSectorChunks(DiskChain *c, uint32_t linkOffset,
                                             uint32_t numLinks, uint64_t chunkSize,
                                             const BitVector *chunks,
                                             DiskLibProgressFunc progress, void *progressData)
{
   DiskChainNode *n = DiskChainNodeAt(c, linkOffset);
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint32_t i = 0; i < numLinks && n != nullptr && DISKLIB_SUCCEEDED(err);
        i++, n = n->next) {
      DiskLibProgressRecord *record = DiskLibProgressRecordNew(n->link->capacity, progress, progressData);
      err = DiskLinkInvalidateSectorChunks(n->link, chunkSize, chunks, record);
      free(record);
   }
   return err;
}

/* The chain's revert: the link's (linkNative.cc) of its only link. */
DiskLibError DiskChainRevert(DiskChain *chain, DiskChain *source, DiskLibProgressFunc progress,
                             void *progressData, uint32_t revertFlags)
{
   static const char fn[] = "DiskChainRevert";
   DiskLink *link = OnlyLink(chain);
   if (link == nullptr || source->links == nullptr) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: source chain length != 1\n", fn);
      return DISKLIBERR_INVAL;
   }
   return DiskLinkRevert(link, source->links->link, progress, progressData, revertFlags);
}

}  // extern "C"
