/*
 * The disk chain: the open links of one disk, leaf first, down to a base
 * without parent (a complete chain) or to the last link that was opened (a
 * partial chain).  The disk handle lives in the chain's private area.
 */
#ifndef DISKLIB_CHAIN_H
#define DISKLIB_CHAIN_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/link.h"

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
};
typedef struct DiskChainObject DiskChain;

/* Its head is a DiskLinkRequesterHead. */
struct DiskChainInterface {
   const char *name;
   DiskLibError (*Open)(const DiskLibOpenParams *params, size_t privateSize, DiskChain **chain);
   DiskLibError (*Close)(DiskChain *chain);
   DiskLibError (*RWv)(DiskChain *chain, IOVector *iov, DiskLibAsyncToken *token,
                       uint32_t flags);
   DiskLinkRegionFunc RegionIO;
};

extern const DiskChainInterface DiskChainInterfaceTable;

DiskLibError DiskChainOpen(const DiskLibOpenParams *params, size_t privateSize,
                           DiskChain **chain);
DiskLibError DiskChainClose(DiskChain *chain);
/* Through the leaf; ASYNC, the outcome in the token. */
DiskLibError DiskChainRWv(DiskChain *chain, IOVector *iov, DiskLibAsyncToken *token,
                          uint32_t flags);
DiskLibError DiskChainRegionIO(void *chain, DiskLink *link, DiskExtent *extent, IOVector *iov,
                               DiskLibAsyncToken *token, ExtentDisposition kind, void *extra,
                               uint32_t flags);
/* One pass waiting for each link's outstanding I/O, leaf first; I/O that a
 * completion issues in another link may need another pass. */
void DiskChainDrain(DiskChain *chain);
DiskLibError DiskChainSyncData(DiskChain *chain);
DiskLibError DiskChainGetInfo(DiskChain *chain, ChainInfo **info);
void DiskChainFreeInfo(ChainInfo *info);
/* The first link that has the key answers (value NULL when none has). */
DiskLibError DiskChainDBGet(DiskChain *chain, const char *key, bool wholeChain, char **value);
DiskLibError DiskChainDBSet(DiskChain *chain, const char *key, const char *value,
                            bool wholeChain, bool delayWrite);

#ifdef __cplusplus
}
#endif

#endif
