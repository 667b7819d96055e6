/*
 * The disk chain's record: the open links of one disk, leaf first, each in
 * its node, and the table of the chain's operations.  The links' own
 * checks and allocation queries walk it and call through the table; the
 * chain's operations themselves are in chain.h.
 */
#ifndef DISKLIB_CHAINRECORD_H
#define DISKLIB_CHAINRECORD_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>

#include "disklib/diskLib.h"
#include "disklib/links/link.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most links one chain may hold. */
#define DISKCHAIN_MAX_LINKS 255u

/* A link's place in the chain, kept in the link's private area.  parentView
 * is what the link's extents read their parent through. */
typedef struct DiskChainNode {
   DiskLink *link;
   struct DiskChainNode *next;      /* toward the base */
   struct DiskChainNode *previous;  /* toward the leaf */
   DiskChainObject *chain;
   ExtentParent parentView;
} DiskChainNode;

typedef struct ChainInfo {
   int32_t numLinks;
   bool complete;
   LinkInfo **links;                /* leaf first */
} ChainInfo;

typedef struct DiskChainInterface DiskChainInterface;

struct DiskChainObject {
   const DiskChainInterface *ops;
   void *privateArea;               /* its first word points back here */
   DiskChainNode *links;            /* the leaf */
   uint64_t capacity;
   bool complete;
   void *combine;
   bool draining;
   uint32_t openFlags;
   /* The chain is a disk its opener has just made and nothing but a copy
    * into it writes: every sector no write reached reads as zeros, so a
    * copy leaves the source's zeros out instead of writing them. */
   bool readsZerosUnwritten;
};
typedef struct DiskChainObject DiskChain;

/* The number of links of the chain. */
static inline uint32_t DiskChainLength(const DiskChain *c)
{
   uint32_t n = 0;
   for (const DiskChainNode *x = c->links; x != NULL; x = x->next) {
      n++;
   }
   return n;
}

/* The chain's node at offset (0: the leaf), NULL when the chain is shorter. */
static inline DiskChainNode *DiskChainNodeAt(const DiskChain *c, uint32_t offset)
{
   DiskChainNode *n = c->links;
   for (uint32_t i = 0; i < offset && n != NULL; i++) {
      n = n->next;
   }
   return n;
}

/* What a request may carry in place of the chain's own region decision:
 * every region of that request goes to the handler, given this record as
 * its extra argument.  Handlers put their own fields behind it. */
typedef struct DiskChainOverride {
   uintptr_t reserved;
   DiskLinkRegionFunc handler;
} DiskChainOverride;

/* Entries the chain does not offer yet take DiskChainNotSupported. */
typedef DiskLibError (*DiskChainOp)(void *first, ...);

typedef void (*DiskChainDoneFunc)(void *data, DiskLibError err);

/* The table "chain", entry by entry in its fixed order.  Its head is a
 * DiskLinkRequesterHead. */
struct DiskChainInterface {
   const char *name;
   DiskLibError (*Open)(const DiskLibOpenParams *params, size_t privateSize, DiskChain **chain);
   DiskLibError (*Close)(DiskChain *chain);
   DiskLibError (*RWv)(DiskChain *chain, IOVector *iov, DiskLibAsyncToken *token,
                       uint32_t flags);
   DiskLinkRegionFunc RegionIO;
   DiskChainOp IsCreateParamValid;
   DiskChainOp CreateSpaceOK;
   DiskChainOp Create;
   DiskLibError (*Grow)(DiskChain *chain, void *cryptoInput, ExtentCreateParam *newExtents,
                        int32_t newExtentCount, uint32_t adapterType, bool extendLast,
                        bool preGrow, DiskLibProgressFunc progress, void *progressData);
   DiskLibError (*IsAttachPossible)(DiskChain *parent, DiskChain *child);
   DiskLibError (*Attach)(DiskChain *parent, DiskChain *child);
   DiskLibError (*Combine)(DiskChain *chain, uint32_t linkOffset, uint32_t numLinks,
                           void *ignored, DiskLibProgressFunc progress, void *progressData,
                           DiskChainDoneFunc done, void *doneData, void (*chunkFunc)(void *),
                           void *chunkData, bool chunked);
   DiskLibError (*CombineNextChunk)(DiskChain *chain);
   DiskLibError (*CombineCancel)(DiskChain *chain);
   DiskLibError (*Copy)(DiskChain *source, DiskChain *destination,
                        DiskLibProgressFunc progress, void *progressData,
                        DiskChainDoneFunc done, void *doneData, bool wholeDisk);
   DiskLibError (*NativeDunfsClone)(DiskChain *source, DiskChain *destination,
                                    const char *destinationPath, uint32_t cloneKind,
                                    const struct DiskLibCryptoParam *crypto,
                                    DiskLibProgressFunc progress, void *progressData);
   DiskLibError (*GetInfo)(DiskChain *chain, struct ChainInfo **info);
   DiskLibError (*SetInfo)(DiskChain *chain, const struct ChainInfo *info);
   void (*FreeInfo)(struct ChainInfo *info);
   DiskLibError (*DBGet)(DiskChain *chain, const char *key, bool wholeChain, char **value);
   DiskLibError (*DBSet)(DiskChain *chain, const char *key, const char *value,
                         bool wholeChain, bool delayWrite);
   DiskChainOp DBRemove;
   DiskLibError (*GetFragmentation)(DiskChain *chain, int32_t *percent);
   DiskLibError (*Defragment)(DiskChain *chain, DiskLibProgressFunc progress, void *progressData,
                              DiskChainDoneFunc done, void *doneData, const char *tmpDir);
   DiskLibError (*Shrink)(DiskChain *chain, DiskLibProgressFunc progress, void *progressData,
                          DiskChainDoneFunc done, void *doneData, uint32_t mode,
                          uint32_t extra);
   DiskLibError (*Rekey)(DiskChain *chain, DiskLibDataKeyList *keyList,
                         struct KeySafeUserRing *keyMaterial);
   DiskLibError (*ReencryptDescriptor)(DiskChain *chain, struct KeySafeUserRing *userRing);
   DiskChainOp DBKeys;
   DiskLibError (*Check)(DiskChain *chain, bool quick, DiskLibCheckResult *summary);
   DiskLibError (*Repair)(DiskChain *chain, void *chainResult);
   void (*FreeCheckResult)(void *chainResult);
   void (*Drain)(DiskChain *chain);
   DiskLibError (*SetPerformanceHint)(DiskChain *chain, uint32_t hint);
   void (*Poll)(DiskChain *chain);
   DiskLibError (*UpdateContentID)(DiskChain *chain, uint32_t newCID);
   DiskLibError (*InvalidateSectorChunks)(DiskChain *chain, uint32_t linkOffset,
                                          uint32_t numLinks, uint64_t chunkSize,
                                          const BitVector *chunks, DiskLibProgressFunc progress,
                                          void *progressData);
   DiskLibError (*GetAllocatedSectorChunks)(DiskChain *chain, uint32_t linkOffset,
                                            uint32_t numLinks, uint64_t chunk, uint64_t start,
                                            uint64_t count, uint32_t flags, BitVector *out);
   DiskLibError (*SetTrackFileName)(DiskChain *chain, uint32_t linkOffsetFromBottom,
                                    const char *name);
   DiskChainOp RefreshDescriptor;
   DiskLibError (*GetSize)(DiskChain *chain, uint32_t linkOffset, uint32_t numLinks,
                           uint32_t flags, struct DiskLinkSize *size);
   DiskLibError (*SyncData)(DiskChain *chain);
   DiskChainOp GetSpaceUsedInfo;
   DiskChainOp FreeSpaceUsedInfo;
   DiskLibError (*CloneFileCopy)(DiskChain *source, DiskChain *destination, uint64_t a,
                                 uint64_t b, uint64_t c, uint64_t d);
   DiskLibError (*ShrinkCancel)(DiskChain *chain, DiskLibAsyncCompletion completion,
                                void *data);
   DiskLibError (*Unmap)(DiskChain *chain, uint64_t start, uint64_t count,
                         DiskLibProgressFunc progress, void *progressData,
                         DiskLibAsyncCompletion completion, void *completionData);
   DiskLibError (*NativeClone)(DiskChain *chain, struct DiskLibCreateParam *param,
                               DiskLibProgressFunc progress, void *progressData);
   DiskLibError (*NativeSnap)(DiskChain *chain, struct DiskLibCreateParam *param,
                              DiskLibProgressFunc progress, void *progressData);
   DiskLibError (*PrepareNativeSnap)(DiskChain *chain, struct DiskLibCreateParam *param,
                                     DiskLibAsyncCompletion completion, void *completionData,
                                     DiskLibProgressFunc progress, void *progressData);
   DiskLibError (*Revert)(DiskChain *chain, DiskChain *source, DiskLibProgressFunc progress,
                          void *progressData, uint32_t revertFlags);
   DiskLibError (*CopyDiffs)(DiskChain *chain, DiskChain *other, DiskLibProgressFunc progress,
                             void *progressData);
   DiskChainOp ExtentQuery;
   DiskChainOp NotSupported;
   DiskLibError (*FixDescriptorAfterCombine)(DiskChain *chain, uint32_t linkOffset,
                                             uint32_t numLinks);
   DiskLibError (*FinalizeCreateNativeChild)(DiskChain *chain, uint32_t createFlags,
                                             DiskLibProgressFunc progress, void *progressData);
   DiskChainOp GetKeySafe;
   DiskChainOp SetEncryptionKey;
   DiskLibError (*GetBlockSizes)(DiskChain *chain, uint32_t *minBytes, uint32_t *preferredBytes);
   DiskChainOp DBEntriesSet;
   DiskChainOp DBEntriesRemove;
   DiskLibError (*SetCallback)(DiskChain *chain, void *callback, void *clientData);
   DiskChainOp NoOp;
   DiskLibError (*ExtentOp)(DiskChain *chain);
};

#ifdef __cplusplus
}
#endif

#endif
