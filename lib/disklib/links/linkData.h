/*
 * A link's data beyond its sectors: its size and space records, its
 * descriptor's database entries, change-tracking name and keys.
 */
#ifndef DISKLIB_LINKDATA_H
#define DISKLIB_LINKDATA_H

#include "disklib/diskLib.h"
#include "disklib/links/link.h"

#ifdef __cplusplus
extern "C" {
#endif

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
