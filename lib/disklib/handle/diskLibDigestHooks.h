/*
 * The digest's entry points on the disk handle's own paths: the open,
 * close, write, create, clone and grow paths and the chain changes call
 * these, and they forward to the table the digest installs when the
 * library is loaded (the digest stands above the handle and opens, writes
 * and creates disks through it).  The digest itself is in diskLibDigest.h.
 */
#ifndef DISKLIB_DISKLIBDIGESTHOOKS_H
#define DISKLIB_DISKLIBDIGESTHOOKS_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DiskLibCreateParam;

typedef bool (*DiskLibDigestProgressFunc)(void *data, uint64_t done, uint64_t total);

bool DiskLibHasDigestHandle(DiskHandle disk);
DiskHandle DiskLib_GetDigestHandle(DiskHandle disk);
/* Closes the handle's digest and forgets it (the disk keeps naming it). */
DiskLibError DiskLib_ClearDigestDiskHandle(DiskHandle disk);
/* Creates and fills the digest of the disk at path (an enable without
 * options); for callers that stand below the digest. */
DiskLibError DiskLibDigestDiskCreateAndProcess(const char *path, struct KeySafeUserRing *ring,
                                               DiskLibDigestProgressFunc progress, void *data);
void DiskLib_InvalidateDigestHashes(DiskHandle disk);
DiskLibError DiskLibDigestInitAsMultiWriter(DiskHandle disk);
/* Hooks of the disk library's own paths. */
/* Open: opens the digest the top link names (a failure is only logged). */
void DiskLibDigestOpen(DiskHandle disk, const DiskLibOpenParams *params, const char *diskPath,
                       const char *digestName, DiskLibCreateType createType);
/* Close: closes the digest; DIGEST when that fails (the handle drops it). */
DiskLibError DiskLibDigestClose(DiskHandle disk);
/* Write: journal the chunks before the data goes out; after the write was
 * issued, let the digest follow the renewed content ID. */
DiskLibError DiskLibDigestBeforeWrite(DiskHandle disk, uint64_t first, uint64_t count);
void DiskLibDigestAfterWrite(DiskHandle disk);
/* Child create: the digest child of a digest-carrying parent is made from
 * the parent's digest before run makes the child itself, and initialised
 * from it afterwards; a failure leaves neither. */
struct DiskLibCreateParam;
typedef DiskLibError (*DiskLibDigestChildFunc)(DiskHandle parent,
                                              struct DiskLibCreateParam *param,
                                              DiskLibProgressFunc progress, void *data);
DiskLibError DiskLibDigestCreateChild(DiskHandle parent, struct DiskLibCreateParam *param,
                                      DiskLibProgressFunc progress, void *data,
                                      DiskLibDigestChildFunc run);
/* Child create of a parent that is itself a digest disk: the child takes
 * a digest's create type for that parent, and the digest's object
 * parameters when the caller gave none (*madeObj: those, for the caller
 * to free once the child is made).  NOTSUPPORTED without the digest. */
DiskLibError DiskLibDigestAdjustChildOfDigest(DiskHandle parent, struct DiskLibCreateParam *param,
                                              ObjLibExtParams **madeObj);
/* Clone: the digest disk is cloned beside the clone first (under the
 * clone's digest name), then the disk itself (clone), then the clone names
 * its digest; a failure leaves neither. */
typedef DiskLibError (*DiskLibDigestCloneFunc)(DiskHandle source, const char *parentPath,
                                              struct DiskLibCreateParam *params,
                                              DiskLibProgressFunc progress, void *data,
                                              struct KeySafeUserRing *keyRing, bool grow,
                                              bool full, bool encodingSpecified,
                                              int32_t encoding);
DiskLibError DiskLibDigestClone(DiskHandle source, const char *parentPath,
                                struct DiskLibCreateParam *params, DiskLibProgressFunc progress,
                                void *data, struct KeySafeUserRing *keyRing, bool grow,
                                bool full, bool encodingSpecified, int32_t encoding,
                                DiskLibDigestCloneFunc clone);
/* Grow: the data disk (and the digest disk when it must) grow, then the
 * digest covers the new capacity; the arguments are DiskLibGrowInt's. */
DiskLibError DiskLibDigestGrow(DiskHandle disk, struct KeySafeUserRing *keyRing,
                               uint64_t newCapacity, bool recomputeGeometry,
                               DiskLibProgressFunc progress, void *progressData,
                               DiskHandle *newHandle, bool *handleClosed);

/* Chain changes: the digest half of an attach (both digest disks joined
 * as their disks are; the parent's digest handle is gone afterwards,
 * whatever the answer), the header held back while the digest chain is
 * combined and written again after it, and the hashes dropped when the
 * data half of a combine failed. */
DiskLibError DiskLibDigestAttach(DiskHandle parent, DiskHandle child);
void DiskLibDigestHoldHeader(DiskHandle disk);
void DiskLibDigestReleaseHeader(DiskHandle disk);

/* The digest's side of the disk library's own paths above: the open, close,
 * write, create, clone and grow paths stand below the digest, which opens,
 * writes and creates disks through them, so the entry points above forward
 * to this table.  The digest installs it when the library is loaded; until
 * then each entry point answers as for a disk without a digest (a grow or
 * a digest's creation answers NOTSUPPORTED). */
typedef struct DiskLibDigestHooks {
   DiskHandle (*getHandle)(DiskHandle disk);
   DiskLibError (*initAsMultiWriter)(DiskHandle disk);
   void (*open)(DiskHandle disk, const DiskLibOpenParams *params, const char *diskPath,
                const char *digestName, DiskLibCreateType createType);
   DiskLibError (*close)(DiskHandle disk);
   DiskLibError (*beforeWrite)(DiskHandle disk, uint64_t first, uint64_t count);
   void (*afterWrite)(DiskHandle disk);
   DiskLibError (*createChild)(DiskHandle parent, struct DiskLibCreateParam *param,
                               DiskLibProgressFunc progress, void *data,
                               DiskLibDigestChildFunc run);
   DiskLibError (*clone)(DiskHandle source, const char *parentPath,
                         struct DiskLibCreateParam *params, DiskLibProgressFunc progress,
                         void *data, struct KeySafeUserRing *keyRing, bool grow, bool full,
                         bool encodingSpecified, int32_t encoding, DiskLibDigestCloneFunc clone);
   DiskLibError (*grow)(DiskHandle disk, struct KeySafeUserRing *keyRing, uint64_t newCapacity,
                        bool recomputeGeometry, DiskLibProgressFunc progress,
                        void *progressData, DiskHandle *newHandle, bool *handleClosed);
   DiskLibError (*attach)(DiskHandle parent, DiskHandle child);
   void (*holdHeader)(DiskHandle disk);
   void (*releaseHeader)(DiskHandle disk);
   void (*invalidate)(DiskHandle disk);
   DiskLibError (*clearHandle)(DiskHandle disk);
   DiskLibError (*createAndProcess)(const char *path, struct KeySafeUserRing *ring,
                                    DiskLibDigestProgressFunc progress, void *data);
   DiskLibError (*childOfDigest)(DiskHandle parent, struct DiskLibCreateParam *param,
                                 ObjLibExtParams **madeObj);
   DiskLibError (*markCombine)(DiskHandle disk, uint32_t linkOffset, uint32_t numLinks,
                               void **mark);
   DiskLibError (*endCombineMark)(DiskHandle disk, void *mark, bool clear);
} DiskLibDigestHooks;
void DiskLibSetDigestHooks(const DiskLibDigestHooks *hooks);

/*
 * A combine of links linkOffset .. linkOffset+numLinks-1 of a disk with a
 * digest changes the hashes and the data of the deepest of them in two
 * halves that reach the disk apart.  Before the first write of either half
 * the chunks the combine changes are marked stale in the journal of that
 * link's digest and of the top link's (whose journal the digest half copies
 * down), durably; the marks go again only after both halves are durable.
 * A kill in between leaves those hashes stale, never wrong.  *mark is NULL
 * when there is nothing to mark; the end always frees it, and clears the
 * marks only when asked.
 */
DiskLibError DiskLibDigestMarkCombine(DiskHandle h, uint32_t linkOffset, uint32_t numLinks,
                                      void **mark);
DiskLibError DiskLibDigestEndCombineMark(DiskHandle h, void *mark, bool clear);

#ifdef __cplusplus
}
#endif

#endif
