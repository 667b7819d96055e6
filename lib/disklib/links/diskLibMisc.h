/*
 * Inside the disk library: the small queries that work on chain
 * information rather than on a handle or a path.
 */
#ifndef DISKLIB_DISKLIBMISC_H
#define DISKLIB_DISKLIBMISC_H

#include "disklib/links/chain.h"
#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DISKLIB_MISCLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_MISC   : " fmt, ##__VA_ARGS__)

/* The extents of a one-link chain, in order; a chain of other than one link
 * is INVAL and calls nothing. */
DiskLibError DiskLibEnumExtentsFromInfo(const ChainInfo *chainInfo, bool fileBackedOnly,
                                        DiskLibEnumExtentsFn callback, void *clientData);
DiskLibError DiskLibEnumExtents(const char *path, struct KeySafeUserRing *keyRing,
                                bool fileBackedOnly, DiskLibEnumExtentsFn callback,
                                void *clientData);

/* The standard unsigned conversion of a whole text, cut to 32 bits. */
bool DiskLibTextToUint(const char *text, uint32_t *number);
/* A delimited list with item added or removed: items trimmed, each once
 * (compared without case), joined in sorted order.  A new text; NULL when
 * the item holds the delimiter. */
char *DiskLibDelimitedEdit(const char *value, char delimiter, bool add, const char *item);

/* The chain's database rules: which link answers, which keys a partial
 * chain refuses. */
DiskLibError DiskChainDBGet(DiskChain *chain, const char *key, bool wholeChain, char **value);
DiskLibError DiskChainDBSet(DiskChain *chain, const char *key, const char *value,
                            bool wholeChain, bool delayWrite);
/* Every link's keys, top first, link-local keys of lower links left out;
 * NULL when there are none. */
char **DiskChainDBKeyList(DiskChain *chain);
DiskLibError DiskChainDBEntriesSet(DiskChain *chain, const DiskLibDBEntry *entries,
                                   uint32_t count, bool wholeChain);
/* Answered by the top link alone. */
bool DiskChainIsLinkLocalKey(const char *key);

/* A link's size record: four byte counts, a flags word, the low 32 bits of
 * the third count. */
typedef struct DiskLinkSize {
   uint64_t count[4];
   uint32_t flags;
   uint32_t low32;
} DiskLinkSize;

/* The space a link's files use: each extent's record, and the bytes per
 * file system (per device for raw disks; "remote" when the file system has
 * no identity). */
typedef struct DiskLinkSpaceNode {
   char *id;
   uint64_t bytes;
} DiskLinkSpaceNode;
typedef struct DiskLinkSpaceUsed {
   uint32_t numExtents;
   ExtentSpaceUsed **extents;
   uint32_t numNodes;
   DiskLinkSpaceNode *nodes;
} DiskLinkSpaceUsed;
DiskLibError DiskLinkGetSpaceUsedInfo(DiskLink *link, DiskLinkSpaceUsed **used);
void DiskLinkFreeSpaceUsedInfo(DiskLinkSpaceUsed *used);

char **DiskLinkDDBKeyList(DiskLink *link);
DiskLibError DiskLinkDDBEntriesSet(DiskLink *link, const DiskLibDBEntry *entries,
                                   uint32_t count);
DiskLibError DiskLinkDDBEntriesRemove(DiskLink *link, const char *const *keys, uint32_t count);
/* The descriptor records the last component only; "", "." and ".." are
 * INVAL. */
DiskLibError DiskLinkSetChangeTrackFileName(DiskLink *link, const char *path);
DiskLibError DiskLinkUpdateConsolidateInfo(DiskLink *link, const char *destFileName);
DiskLibError DiskLinkGetSize(DiskLink *link, uint32_t mode, DiskLinkSize *size);
DiskLibError DiskLinkGetKeySafe(DiskLink *link, struct KeySafe **keySafe);
DiskLibError DiskLinkRefreshDescriptor(DiskLink *link, struct KeySafeUserRing *keyRing);
DiskLibError DiskLinkSetEncryptionKey(DiskLink *link, const char *keySafeText, uint32_t keyId);
/* The same data key in a new key safe sealed with keyMaterial; dataKeys
 * gains the link's key. */
DiskLibError DiskLinkRekey(DiskLink *link, DiskLibDataKeyList *dataKeys,
                           struct KeySafeUserRing *keyMaterial);
/* With a ring the descriptor becomes an encrypted package sealed for it,
 * without one a normal text. */
DiskLibError DiskLinkReencryptDescriptor(DiskLink *link, struct KeySafeUserRing *userRing);
DiskLibError DiskLinkMoveDescriptor(DiskLink *link, void *moveArg, const char *newPath);
/* Tests: a failure the next descriptor writes of the multi-key calls
 * return (NULL: none). */
void DiskLinkTestSetWriteFault(DiskLibError (*fault)(DiskLink *link));

#ifdef __cplusplus
}
#endif

#endif
