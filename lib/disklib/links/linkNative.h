/*
 * Children and clones made by the storage itself (an extent format's own
 * snapshot or clone, an object store's snapshot of its object, a file
 * clone through the NAS layer) rather than by writing a sparse delta.
 *
 * Every operation checks its links first (information, one extent, the
 * target not there yet) and answers its "not supported" error for a format
 * without the slot it needs, with nothing created.
 */
#ifndef DISKLIB_LINKS_LINKNATIVE_H
#define DISKLIB_LINKS_LINKNATIVE_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLibCreateParam.h"
#include "disklib/links/link.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Create flags these operations read. */
#define DISKLINK_NATIVE_NO_FINISH 0x4u           /* prepare: keep no prepare ID */
#define DISKLINK_NATIVE_LINKED_CLONE 0x20u
#define DISKLINK_NATIVE_NO_SWIZZLE 0x40u
#define DISKLINK_NATIVE_NOT_DELETABLE 0x80u
#define DISKLINK_NATIVE_NESTED 0x200u
#define DISKLINK_NATIVE_NESTED_LOOKUP 0x800u
#define DISKLINK_NATIVE_RESUME 0x2000u
#define DISKLINK_NATIVE_KOVAS_TEMP 0x10000u
#define DISKLINK_NATIVE_PARENT_CANDIDATE 0x40000u

/* A copy of the source's disk database for newPath, marked changed, with
 * the native parent keys of a child of source. */
DiskLibError DiskLinkCreateNativeDesc(DiskLink *source, const LinkInfo *sourceInfo,
                                      const char *newPath, const DiskLibCreateParam *createParam,
                                      bool linkedClone, Descriptor **out);
/* "digestFilename" follows the descriptor's own name. */
void DiskLinkNativeUpdateDigest(Descriptor *desc);
bool DiskLinkIsPotentialNativeParent(const ObjLibExtParams *objParams, uint32_t createFlags);
/* Points the link's first extent at newBackingId (NULL: its name stays) and
 * tells the extent where its descriptor is; without a link the one at path
 * is opened for the call. */
DiskLibError DiskLinkUpdateBackendInfo(DiskLink *link, const char *path, const char *newBackingId,
                                       const char *descriptorPath);

/* Nothing without crypto (or without encrypt); without a key ID a new
 * data key is made, given an ID and added to crypto's data keys; the keys
 * are then sealed for crypto's ring into *keySafe (replacing the old). */
DiskLibError DiskLinkNativeUpdateCrypto(const DiskLibCryptoParam *crypto, uint32_t *keyId,
                                        KeySafe **keySafe);
/* Names the record's new object (its createdName, else its file) on the
 * first extent line, and writes the descriptor; frees it when asked. */
DiskLibError DiskLinkWriteNativeDesc(const DiskLibCreateParam *createParam, Descriptor *desc,
                                     bool freeAfter);
/* Whether link's format turns its extent back onto another;
 * UNSUPPORTEDDEVICE (logged) when it cannot. */
DiskLibError DiskLinkNativeRevertSupported(DiskLink *link);
/* The storage's revert of link onto snapshot, after the link checks. */
DiskLibError DiskLinkNativeRevert(DiskLink *link, DiskLink *snapshot,
                                  DiskLibProgressFunc progressFn, void *progressData,
                                  uint32_t revertFlags);

/* Whether link can revert onto snapshot: the checks of a link revert
 * without its work. */
DiskLibError DiskLinkRevertCheck(DiskLink *link, DiskLink *snapshot, uint32_t revertFlags);
DiskLibError DiskLinkRevert(DiskLink *link, DiskLink *snapshot, DiskLibProgressFunc progress,
                            void *progressData, uint32_t revertFlags);

DiskLibError DiskLinkNativeDunfsClone(DiskLink *source, DiskLink *destination,
                                      const char *destinationPath, uint32_t cloneKind,
                                      const DiskLibCryptoParam *crypto,
                                      DiskLibProgressFunc progressFn, void *progressData);
DiskLibError DiskLinkCloneFileCopy(DiskLink *source, DiskLink *destination, uint64_t a,
                                   uint64_t b, uint64_t c, uint64_t d);
DiskLibError DiskLinkNativeClone(DiskLink *source, DiskLibCreateParam *createParam,
                                 DiskLibProgressFunc progressFn, void *progressData);
DiskLibError DiskLinkNativeSnap(DiskLink *source, DiskLibCreateParam *createParam,
                                DiskLibProgressFunc progressFn, void *progressData);
DiskLibError DiskLinkPrepareNativeSnap(DiskLink *source, DiskLibCreateParam *createParam,
                                       DiskLibAsyncCompletion completion, void *completionData,
                                       DiskLibProgressFunc progressFn, void *progressData);
DiskLibError DiskLinkCopyDiffs(DiskLink *source, DiskLink *destination,
                               DiskLibProgressFunc progressFn, void *progressData);
DiskLibError DiskLinkFinalizeCreateNativeChild(DiskLink *link, uint32_t createFlags,
                                               DiskLibProgressFunc progressFn,
                                               void *progressData);

#ifdef __cplusplus
}
#endif
#endif
