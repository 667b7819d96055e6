/*
 * Content digest disks of the disk library: the digest disk's name, its
 * disk-database keys, enabling digests on a chain (one digest disk per link,
 * hashes computed), disabling, recomputing, the queries, and the hooks the
 * open, close, write and child-create paths call.
 *
 * The data disk names its digest disk in "digestFilename" (a file name in
 * the data disk's directory) and "digestType" ("file"); the digest disk
 * carries "isDigest" = "true".  The digest disk of "a.ext" is "a-digest.ext".
 * A handle's digestHandle is the digest library's DigestLibFile; the digest
 * disk's own DiskHandle comes from DiskLib_GetDigestHandle.
 *
 * Writes through a handle with a digest first mark the chunks they touch in
 * the digest's journal; once the data disk's content ID is renewed by the
 * first write, the digest's header follows it.  A reopen after a clean or
 * an unclean close then drops the hashes of exactly those chunks.
 */
#ifndef DISKLIB_DISKLIBDIGEST_H
#define DISKLIB_DISKLIBDIGEST_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

struct BitVector;
struct DigestInfo;
struct DigestMismatch;
struct DiskLibCreateParam;

typedef struct DigestOptions {
   uint32_t journalCoverage;  /* bytes */
   uint32_t blockSize;        /* bytes */
   uint8_t algorithm;         /* 1 SHA-1, 2 SHA-256 */
   uint8_t flags[2];          /* dual hash, create option */
} DigestOptions;

/* Enable flags. */
#define DISKLIB_DIGEST_ACCEPT_EXISTING 0x1u
#define DISKLIB_DIGEST_NO_HASHES       0x2u

/* Attach options. */
#define DISKLIB_DIGEST_ATTACH_REFUSE_EXISTING 0x1u
#define DISKLIB_DIGEST_ATTACH_REPLACE         0x2u
#define DISKLIB_DIGEST_ATTACH_CREATE          0x4u

/* Names: new heap texts. */
char *DiskLib_DigestFileName(const char *path);
char *DiskLibDigestFullPath(const char *dataPath, const char *digestName);

void DiskLib_DigestGetDefaultConfigOptions(DigestOptions *options);
DiskLibError DiskLibVerifyDigestOptions(const char *path, const DigestOptions *options);
DiskLibError DiskLibSetDigestDDBEntry(DiskHandle digestDisk);

typedef bool (*DiskLibDigestProgressFunc)(void *data, uint64_t done, uint64_t total);

DiskLibError DiskLib_DigestEnable(const char *path, struct KeySafeUserRing *ring,
                                  DiskLibDigestProgressFunc progress, void *data);
DiskLibError DiskLib_DigestEnableWithOptions(const char *path, struct KeySafeUserRing *ring,
                                             DiskLibDigestProgressFunc progress, void *data,
                                             const DigestOptions *options);
DiskLibError DiskLib_DigestEnableAcceptExisting(const char *path, struct KeySafeUserRing *ring,
                                                DiskLibDigestProgressFunc progress, void *data);
DiskLibError DiskLibDigestEnableInt(const char *path, struct KeySafeUserRing *ring,
                                    DiskLibDigestProgressFunc progress, void *data,
                                    const DigestOptions *options, uint32_t flags);

DiskLibError DiskLib_DigestDisable(const char *path, struct KeySafeUserRing *ring,
                                   bool allLinks);
DiskLibError DiskLib_DigestRecompute(const char *path, struct KeySafeUserRing *ring,
                                     DiskLibDigestProgressFunc progress, void *data, bool full);
DiskLibError DiskLib_DigestRecomputeWithOptions(const char *path, struct KeySafeUserRing *ring,
                                                DiskLibDigestProgressFunc progress, void *data,
                                                const DigestOptions *options);
DiskLibError DiskLib_DigestNeedRecompute(const char *path, struct KeySafeUserRing *ring,
                                         bool *need);
/* Attaches digestPath (or, with ATTACH_CREATE and no path, creates the
 * digest chain without hashes) to the disk at path. */
DiskLibError DiskLib_DigestDiskAttach(const char *path, const char *digestPath,
                                      struct KeySafeUserRing *ring, uint32_t options,
                                      DiskLibDigestProgressFunc progress, void *data);
DiskLibError DiskLib_DigestCheck(const char *path, struct KeySafeUserRing *ring, bool repair,
                                 DiskLibDigestProgressFunc progress, void *data,
                                 uint32_t *count, struct DigestMismatch **details);

/* Queries on an open disk. */
DiskLibError DiskLib_DigestGetInfo(DiskHandle disk, DiskLibInfo **diskInfo,
                                   struct DigestInfo **digestInfo);
DiskLibError DiskLib_DigestGetHashByOffset(DiskHandle disk, uint32_t count, uint64_t *offsets,
                                           struct BitVector *found, uint8_t *hashes,
                                           uint32_t bufferSize);
DiskLibError DiskLib_DigestGetFormatVersion(DiskHandle disk, uint8_t *version);
DiskLibError DiskLib_HasDigestAndOpened(DiskHandle disk, bool *opened);
bool DiskLibHasDigestHandle(DiskHandle disk);
DiskHandle DiskLib_GetDigestHandle(DiskHandle disk);
/* Closes the handle's digest and forgets it (the disk keeps naming it). */
DiskLibError DiskLib_ClearDigestDiskHandle(DiskHandle disk);
/* Creates and fills the digest of the disk at path (an enable without
 * options); for callers that stand below the digest. */
DiskLibError DiskLibDigestDiskCreateAndProcess(const char *path, struct KeySafeUserRing *ring,
                                               DiskLibDigestProgressFunc progress, void *data);
void DiskLib_InvalidateDigestHashes(DiskHandle disk);

/* Recovery: when the disk's own digest file exists, the disk names it
 * again (type text), the digest may take the parent digest's file name as
 * its native parent hint, and an incremental recompute follows. */
DiskLibError DiskLibDigestDiskRecover(const char *path, const char *parentDigestPath,
                                      struct KeySafeUserRing *ring, const char *typeText,
                                      bool setParentHint);
DiskLibError DiskLibDigestInitAsMultiWriter(DiskHandle disk);
DiskLibError DiskLib_DigestSetMultiWriterFlag(DiskHandle digestDisk, uint8_t flag);
/* "digestFid=%lx persistent=%x isSBD=%x base=%lx" into text (128 bytes). */
DiskLibError DiskLib_GetDigestAttachOptions(DiskHandle disk, uint64_t digestFileId, char *text);

/* Progress of an operation made of two passes of equal size. */
typedef struct DiskLibTwoPhaseProgressRecord {
   DiskLibProgressFunc progress;
   void *clientData;
   bool phase;
   bool swap;
} DiskLibTwoPhaseProgressRecord;
bool DiskLibTwoPhaseProgress(void *record, uint64_t done, uint64_t total);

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
/* After a clone: the destination names its digest ("digestFilename", and
 * "digestType" "file"); nothing when the source has none or the clone
 * excludes digests. */
DiskLibError DiskLib_DigestPostClone(DiskHandle destination,
                                     const struct DiskLibCreateParam *params,
                                     const DiskLibInfo *sourceInfo);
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
