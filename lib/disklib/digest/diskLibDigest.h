/*
 * Content digest disks of the disk library: the digest disk's name, its
 * disk-database keys, enabling digests on a chain (one digest disk per link,
 * hashes computed), disabling, recomputing and the queries; the hooks the
 * open, close, write and child-create paths call are in diskLibDigestHooks.h.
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
#include "disklib/handle/diskLibDigestHooks.h"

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

/* Recovery: when the disk's own digest file exists, the disk names it
 * again (type text), the digest may take the parent digest's file name as
 * its native parent hint, and an incremental recompute follows. */
DiskLibError DiskLibDigestDiskRecover(const char *path, const char *parentDigestPath,
                                      struct KeySafeUserRing *ring, const char *typeText,
                                      bool setParentHint);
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

/* After a clone: the destination names its digest ("digestFilename", and
 * "digestType" "file"); nothing when the source has none or the clone
 * excludes digests. */
DiskLibError DiskLib_DigestPostClone(DiskHandle destination,
                                     const struct DiskLibCreateParam *params,
                                     const DiskLibInfo *sourceInfo);

#ifdef __cplusplus
}
#endif

#endif
