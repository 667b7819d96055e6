/*
 * The disk chain: the open links of one disk, leaf first, down to a base
 * without parent (a complete chain) or to the last link that was opened (a
 * partial chain).  The disk handle lives in the chain's private area.  The
 * chain's record and its operations table are in chainRecord.h.
 */
#ifndef DISKLIB_CHAIN_H
#define DISKLIB_CHAIN_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>
#include <unistd.h>

#include "disklib/diskLib.h"
#include "disklib/links/link.h"
#include "disklib/links/chainRecord.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const DiskChainInterface DiskChainInterfaceTable;

DiskLibError DiskChainOpen(const DiskLibOpenParams *params, size_t privateSize,
                           DiskChain **chain);
DiskLibError DiskChainClose(DiskChain *chain);
/* Through the leaf; ASYNC, the outcome in the token. */
DiskLibError DiskChainRWv(DiskChain *chain, IOVector *iov, DiskLibAsyncToken *token,
                          uint32_t flags);
/*
 * The direct road of a request that one link's extent answers on the
 * calling thread (see ExtentDirectFn): a write the leaf holds, a read of the
 * first link down from the leaf that holds it, or zeros.  TRUE when the
 * request is done, with the answer the usual road would give (success);
 * FALSE leaves it to DiskChainRWv, nothing having changed.  Asked only
 * while the disk library's debug lines cannot show (the roads write none of
 * the usual road's) and while file transfers make the system's own calls
 * (FileIOVectoredUsesSystemCalls, FileBE_UsesRealPlatform: the roads move a
 * file's bytes around those layers): the caller's checks, once a request
 * rather than once a link.
 */
bool DiskChainDirectRWv(DiskChain *chain, IOVector *iov, uint32_t flags);
/*
 * The same road in two steps, so that the caller's own frame makes the one
 * system call (a system call's return costs for every frame it returns
 * through): DISKCHAIN_DIRECT_MOVE when iov's bytes lie at place, to be moved
 * by DiskChainDirectMove; DISKCHAIN_DIRECT_DONE when a read was answered
 * with zeros; DISKCHAIN_DIRECT_NONE for the usual road, nothing changed.
 */
#define DISKCHAIN_DIRECT_NONE 0
#define DISKCHAIN_DIRECT_DONE 1
#define DISKCHAIN_DIRECT_MOVE 2
int DiskChainDirectPlace(DiskChain *chain, IOVector *iov, uint32_t flags,
                         ExtentDirectPlace *place);
/* One pread/pwrite (preadv/pwritev for several entries) of iov at place;
 * FALSE unless every byte moved, which leaves the request to the usual
 * road (it does it all again and reports what it always reported). */
static inline bool DiskChainDirectMove(const ExtentDirectPlace *place, const IOVector *iov)
{
   ssize_t moved;
   off_t at = (off_t)place->offset;
   if (iov->numEntries == 1 && iov->entries[0].iov_len == iov->numBytes) {
      moved = iov->read ? pread(place->fd, iov->entries[0].iov_base, iov->numBytes, at)
                        : pwrite(place->fd, iov->entries[0].iov_base, iov->numBytes, at);
   } else {
      moved = iov->read ? preadv(place->fd, iov->entries, (int)iov->numEntries, at)
                        : pwritev(place->fd, iov->entries, (int)iov->numEntries, at);
   }
   if (moved < 0 || (uint64_t)moved != iov->numBytes) {
      return false;
   }
   if (!iov->read) {
      *place->written = true;
   }
   return true;
}
DiskLibError DiskChainRegionIO(void *chain, DiskLink *link, DiskExtent *extent, IOVector *iov,
                               DiskLibAsyncToken *token, ExtentDisposition kind, void *extra,
                               uint32_t flags);
/* Passes of waiting on each link, leaf first, until a pass finds no link
 * with outstanding I/O (a completion in one link may issue I/O in another). */
void DiskChainDrain(DiskChain *chain);
DiskLibError DiskChainSyncData(DiskChain *chain);
DiskLibError DiskChainGetInfo(DiskChain *chain, ChainInfo **info);
void DiskChainFreeInfo(ChainInfo *info);
/* The first link that has the key answers (value NULL when none has). */
DiskLibError DiskChainDBGet(DiskChain *chain, const char *key, bool wholeChain, char **value);
DiskLibError DiskChainDBSet(DiskChain *chain, const char *key, const char *value,
                            bool wholeChain, bool delayWrite);

/* iov's range as a write over the shared zero buffer, the first entry the
 * short one; iov stays the caller's. */
IOVector *DiskChainZeroVector(const IOVector *iov);
/* What a link's extents read their parent through: NULL for a base. */
void *DiskChainParentView(DiskChainNode *node);

/* NOTSUPPORTED, whatever it is given. */
DiskLibError DiskChainNotSupported(void *first, ...);
/* Success, whatever it is given. */
DiskLibError DiskChainNoOp(void *first, ...);
/* May the parent chain's leaf be the parent of the child chain's base? */
DiskLibError DiskChainIsAttachPossible(DiskChain *parent, DiskChain *child);
/* Joins the child chain onto the parent chain; on success the parent chain
 * record is gone and the child chain holds every link. */
DiskLibError DiskChainAttach(DiskChain *parent, DiskChain *child);
DiskLibError DiskChainSetInfo(DiskChain *chain, const ChainInfo *info);
/* Revert flags: bit 0 takes the snapshot's native parent hint, bit 1 keeps
 * the link's hints and IDs; both together are INVAL. */
#define DISKLIB_REVERT_NATIVE_HINT 0x1u
#define DISKLIB_REVERT_KEEP_IDS 0x2u
/* The chain's revert: its only link onto the source chain's leaf. */
DiskLibError DiskChainRevert(DiskChain *chain, DiskChain *source, DiskLibProgressFunc progress,
                             void *progressData, uint32_t revertFlags);

/* A new content ID (0: drawn) and "longContentID" for the leaf. */
DiskLibError DiskChainUpdateContentID(DiskChain *chain, uint32_t newCID);
/* Sets the CID (or, with isParent, the parentCID) of one link; info is the
 * link's record or NULL to read it. */
DiskLibError DiskChainUpdateCIDOrParentCID(DiskChainNode *node, LinkInfo *info, bool isParent,
                                           uint32_t value);
/* The links to the log, base first. */
void DiskChainDump(DiskChain *chain);
/* Pending table changes of every link out. */
void DiskChainPoll(DiskChain *chain);
DiskLibError DiskChainGetFragmentation(DiskChain *chain, int32_t *percent);
DiskLibError DiskChainSetPerformanceHint(DiskChain *chain, uint32_t hint);
DiskLibError DiskChainSetTrackFileName(DiskChain *chain, uint32_t linkOffsetFromBottom,
                                       const char *name);
DiskLibError DiskChainUnmap(DiskChain *chain, uint64_t start, uint64_t count,
                            DiskLibProgressFunc progress, void *progressData,
                            DiskLibAsyncCompletion completion, void *completionData);
DiskLibError DiskChainGetBlockSizes(DiskChain *chain, uint32_t *minBytes,
                                    uint32_t *preferredBytes);
/* Grows the leaf link by the extents; the chain
 * takes the leaf's new capacity. */
DiskLibError DiskChainGrow(DiskChain *chain, void *cryptoInput, ExtentCreateParam *newExtents,
                           int32_t newExtentCount, uint32_t adapterType, bool extendLast,
                           bool preGrow, DiskLibProgressFunc progress, void *progressData);
/* The four counts of each link of the range added up, their flags ANDed;
 * a range outside the chain is INVAL. */
DiskLibError DiskChainGetSize(DiskChain *chain, uint32_t linkOffset, uint32_t numLinks,
                              uint32_t flags, struct DiskLinkSize *size);
DiskLibError DiskChainSetCallback(DiskChain *chain, void *callback, void *clientData);
DiskLibError DiskChainExtentOp(DiskChain *chain);
/* Every link's descriptor sealed for userRing (NULL: in the clear), leaf
 * first; the first failure stops it. */
DiskLibError DiskChainReencryptDescriptor(DiskChain *chain, struct KeySafeUserRing *userRing);
/* A new key safe around the leaf's data key (and, without keyList, the
 * parents' keys), sealed with keyMaterial. */
DiskLibError DiskChainRekey(DiskChain *chain, DiskLibDataKeyList *keyList,
                            struct KeySafeUserRing *keyMaterial);
const char *DiskChainGetLeafDescriptorPath(const DiskChain *chain);
/*
 * Defragments every link in turn, leaf first; done runs once (RDONLY when
 * no link can write) and the answer is ASYNC.  tmpDir goes to the extents.
 */
DiskLibError DiskChainDefragment(DiskChain *chain, DiskLibProgressFunc progress,
                                 void *progressData, DiskChainDoneFunc done, void *doneData,
                                 const char *tmpDir);
/* The leaf's shrink (mode to its extents; extra is not used). */
DiskLibError DiskChainShrink(DiskChain *chain, DiskLibProgressFunc progress, void *progressData,
                             DiskChainDoneFunc done, void *doneData, uint32_t mode,
                             uint32_t extra);
DiskLibError DiskChainShrinkCancel(DiskChain *chain, DiskLibAsyncCompletion completion,
                                   void *data);
/* Invalidates the chunks of links linkOffset .. linkOffset+numLinks-1;
 * the first failure stops. */
DiskLibError DiskChainInvalidateSectorChunks(DiskChain *chain, uint32_t linkOffset,
                                             uint32_t numLinks, uint64_t chunkSize,
                                             const BitVector *chunks,
                                             DiskLibProgressFunc progress, void *progressData);
/*
 * Copies the source's content into the destination chain; done runs once
 * with the outcome (ASYNC is the normal answer).  With wholeDisk every
 * parent of the source is flattened in and zeros are written where the
 * source reads zeros, into a destination without parent; a progress
 * callback answering false ends the copy with CANCELLED.
 */
DiskLibError DiskChainCopy(DiskChain *source, DiskChain *destination,
                           DiskLibProgressFunc progress, void *progressData,
                           DiskChainDoneFunc done, void *doneData, bool wholeDisk);
/*
 * Folds links linkOffset .. linkOffset+numLinks-1 into the deepest of them.
 * SUCCESS once started (done then runs exactly once with the outcome); an
 * error when it could not start.  Chunked: chunks of combineSize sectors,
 * chunkFunc after each one that completed asynchronously while sectors
 * remain, each answered by one DiskChainCombineNextChunk.
 */
DiskLibError DiskChainCombine(DiskChain *chain, uint32_t linkOffset, uint32_t numLinks,
                              void *ignored, DiskLibProgressFunc progress, void *progressData,
                              DiskChainDoneFunc done, void *doneData, void (*chunkFunc)(void *),
                              void *chunkData, bool chunked);
DiskLibError DiskChainCombineNextChunk(DiskChain *chain);
/* Chunks asked for while the chain drained, issued once it does not. */
void DiskChainCombinePoll(DiskChain *chain);
DiskLibError DiskChainCombineCancel(DiskChain *chain);
/* The entry and content-ID steps of a combine alone. */
DiskLibError DiskChainFixDescriptorAfterCombine(DiskChain *chain, uint32_t linkOffset,
                                                uint32_t numLinks);
DiskLibError DiskChainCombineRegion(void *requester, DiskLink *link, DiskExtent *extent,
                                    IOVector *iov, DiskLibAsyncToken *token,
                                    ExtentDisposition kind, void *extra, uint32_t flags);
/* The copy's region handler (its override record's handler). */
DiskLibError DiskChainCopyRegion(void *requester, DiskLink *link, DiskExtent *extent,
                                 IOVector *iov, DiskLibAsyncToken *token,
                                 ExtentDisposition kind, void *extra, uint32_t flags);
/* The copy's and the combine's piece size: the library's chunkSectors, else 16384. */
uint64_t DiskChainPieceSectors(void);
/* The copy's window: the bytes its pieces have in flight at most (16 MiB
 * unless set; 0 sets that again).  Its pieces are at most a quarter of it. */
uint64_t DiskChainCopyWindow(void);
void DiskChainSetCopyWindow(uint64_t bytes);
/* What the last finished copy had in flight at most, and the buffers it
 * made for that. */
void DiskChainCopyLastStats(uint64_t *peakBytes, uint64_t *buffers);
/* A buffer of bytes rounded up to 4096, 4096-aligned; freed with free(). */
void *DiskChainAlignedBuffer(size_t bytes);
/* Frees iov and completes token with its byte count and err. */
void DiskChainCompleteIov(IOVector *iov, DiskLibAsyncToken *token, DiskLibError err);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/scopeGuard.h"

namespace norvane {

/* A chain's information, freed with DiskChainFreeInfo. */
using OwnedChainInfo = Owned<ChainInfo, DiskChainFreeInfo>;

} // namespace norvane
#endif

#endif
