/*
 * The disk chain's record: the open links of one disk, leaf first, each in
 * its node.  The links' own checks and allocation queries walk it; the
 * chain's operations are in chain.h.
 */
#ifndef DISKLIB_CHAINRECORD_H
#define DISKLIB_CHAINRECORD_H

#include <stdbool.h>
#include <stdint.h>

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

#ifdef __cplusplus
}
#endif

#endif
