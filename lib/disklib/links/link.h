/*
 * A disk link: one descriptor and the extents it lists, reached by the
 * chain through the table "link" whose head the extents see as
 * ExtentLinkTableHead.  Records are in their documented field order.
 */
#ifndef DISKLIB_LINK_H
#define DISKLIB_LINK_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/descriptors/descriptor.h"
#include "disklib/diskLib.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/extent/extentInterface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DiskLinkInterface DiskLinkInterface;
struct DiskLinkSize;
struct DiskLibCreateParam;
struct DiskLibCryptoParam;
struct DiskLinkSpaceUsed;
struct KeySafe;
struct KeySafeUserRing;

typedef struct DiskLink {
   const DiskLinkInterface *interface;  /* always the first word */
   void *privateArea;                   /* its first word holds the link */
   DiskExtent *extents;                 /* the first; the rest through the nodes */
   uint64_t capacity;                   /* sectors */
   Descriptor *descriptor;
   char *changeTrackPath;
   uint32_t openFlags;
   uint32_t openOptions;
   bool longContentIdDone;
   void *remoteDdb;
   void *pluginSession;
   void *ioVectorCache;
   uint64_t resumeConsolidateSector;
} DiskLink;

typedef struct LinkInfo {
   char *descriptorFileName;
   char *changeTrackPath;
   bool encodingSpecified;
   StringEncoding encoding;
   uint64_t capacity;
   uint32_t createType;
   char *parentFileNameHint;
   ObjLibExtParams objParams;           /* policy owned; no backend keys */
   char *nativeParentHint;
   char *digestFilename;
   char *digestType;
   uint32_t contentId;
   uint32_t parentContentId;
   uint32_t nativeParentContentId;
   bool deletable;
   uint64_t immutableLength;
   uint32_t keyId;
   int32_t extentCount;
   ExtentInfo **extentInfo;
   CryptoSector *sectorCrypto;          /* one reference */
   ObjLibExtParams *firstExtentObject;  /* the first extent's, inside extentInfo */
   bool isEncryptedPackage;
   bool isEncrypted;
   uint32_t descriptorVersion;
} LinkInfo;

struct DiskLinkInterface {
   const char *name;
   DiskLibError (*Open)(const DiskLibOpenParams *params, size_t privateSize,
                        DiskLibKeyRing *dataKeys, DiskLink **link);
   DiskLibError (*Close)(DiskLink *link);
   ExtentRunHandler ExtentToLink;
   DiskLibError (*RWv)(DiskLink *link, void *requester, IOVector *iov, DiskLibAsyncToken *token,
                       void *extra, uint32_t requestFlags);
   DiskLibError (*LinkToExtent)(void *requester, void *parent, DiskExtent *extent, IOVector *iov,
                                DiskLibAsyncToken *token, uint32_t requestFlags);
   /* The create slots take the create record, not a link. */
   DiskLibError (*IsCreateParamValid)(const struct DiskLibCreateParam *param);
   DiskLibError (*CreateSpaceCheck)(const struct DiskLibCreateParam *param,
                                    DiskLibFSSpace **target, bool *enough);
   DiskLibError (*Create)(struct DiskLibCreateParam *param, DiskLibProgressFunc progressFn,
                          void *progressData);
   DiskLibError (*Grow)(struct DiskLink *link, void *cryptoInput, ExtentCreateParam *newExtents,
                        int32_t newExtentCount, uint32_t adapterType, bool extendLast,
                        bool preGrow, DiskLibProgressFunc progressFn, void *progressData);
   void (*DumpLine)(DiskLink *link);
   DiskLibError (*IsAttachPossible)(DiskLink *parent, DiskLink *child);
   DiskLibError (*GetInfo)(DiskLink *link, LinkInfo **info);
   DiskLibError (*SetInfo)(DiskLink *link, const LinkInfo *info);
   void (*FreeInfo)(LinkInfo *info);
   DiskLibError (*DDBGet)(DiskLink *link, const char *key, char **value);
   DiskLibError (*DDBSet)(DiskLink *link, const char *key, const char *value, bool delayWrite);
   DiskLibError (*DDBRemove)(DiskLink *link, const char *key, bool delayWrite);
   DiskLibError (*GetFragmentation)(DiskLink *link, int32_t *fragmented, int32_t *allocated);
   DiskLibError (*Defragment)(DiskLink *link, DiskLibProgressRecord *progress,
                              DiskLibAsyncCompletion completion, void *data,
                              const char *tmpDir);
   DiskLibError (*Shrink)(DiskLink *link, DiskLibProgressFunc progressFn, void *progressData,
                          DiskLibAsyncCompletion completion, void *data, uint32_t mode,
                          const char *tmpDir);
   DiskLibError (*Rekey)(DiskLink *link, DiskLibDataKeyList *dataKeys,
                         struct KeySafeUserRing *keyMaterial);
   DiskLibError (*ReencryptDescriptor)(DiskLink *link, struct KeySafeUserRing *userRing);
   bool (*WorkEstimate)(uint32_t kind, DiskLink *link, uint64_t start, uint64_t count,
                        uint64_t *units);
   char **(*DDBKeyList)(DiskLink *link);
   DiskLibError (*Check)(DiskLink *link, bool quick, DiskLibCheckResult *summary, void **list);
   DiskLibError (*Repair)(DiskLink *link, void *list);
   void (*FreeCheckResult)(void *list);
   uint32_t (*Wait)(DiskLink *link);
   DiskLibError (*SetPerformanceHint)(DiskLink *link, uint32_t hint);
   void (*Flush)(DiskLink *link);
   DiskLibError (*InvalidateSectorChunks)(DiskLink *link, uint64_t chunkSize,
                                          const BitVector *chunks,
                                          DiskLibProgressRecord *progress);
   DiskLibError (*GetAllocatedSectorChunks)(DiskLink *link, uint64_t chunk, uint64_t start,
                                            uint64_t count, uint32_t flags, BitVector *out);
   DiskLibError (*NativeDunfsClone)(DiskLink *source, DiskLink *destination,
                                    const char *destinationPath, uint32_t cloneKind,
                                    const struct DiskLibCryptoParam *crypto,
                                    DiskLibProgressFunc progressFn, void *progressData);
   DiskLibError (*SetChangeTrackFileName)(DiskLink *link, const char *path);
   DiskLibError (*RefreshDescriptor)(DiskLink *link, struct KeySafeUserRing *keyRing);
   DiskLibError (*SyncData)(DiskLink *link);
   DiskLibError (*UpdateConsolidateInfo)(DiskLink *link, const char *destFileName);
   uint64_t (*GetResumeSector)(DiskLink *link);
   void (*SetResumeSector)(DiskLink *link, uint64_t sector);
   DiskLibError (*GetSize)(DiskLink *link, uint32_t mode, struct DiskLinkSize *size);
   DiskLibError (*GetSpaceUsedInfo)(DiskLink *link, struct DiskLinkSpaceUsed **used);
   void (*FreeSpaceUsedInfo)(struct DiskLinkSpaceUsed *used);
   DiskLibError (*CloneFileCopy)(DiskLink *source, DiskLink *destination, uint64_t a,
                                 uint64_t b, uint64_t c, uint64_t d);
   DiskLibError (*ShrinkCancel)(DiskLink *link, DiskLibAsyncCompletion completion, void *data);
   DiskLibError (*Unmap)(DiskLink *link, uint64_t start, uint64_t count,
                         DiskLibProgressFunc progress, void *progressData,
                         DiskLibAsyncCompletion completion, void *completionData);
   DiskLibError (*NativeClone)(DiskLink *source, struct DiskLibCreateParam *createParam,
                               DiskLibProgressFunc progressFn, void *progressData);
   DiskLibError (*NativeSnap)(DiskLink *source, struct DiskLibCreateParam *createParam,
                              DiskLibProgressFunc progressFn, void *progressData);
   DiskLibError (*PrepareNativeSnap)(DiskLink *source, struct DiskLibCreateParam *createParam,
                                     DiskLibAsyncCompletion completion, void *completionData,
                                     DiskLibProgressFunc progressFn, void *progressData);
   DiskLibError (*Revert)(DiskLink *link, DiskLink *snapshot, DiskLibProgressFunc progressFn,
                          void *progressData, uint32_t revertFlags);
   DiskLibError (*CopyDiffs)(DiskLink *source, DiskLink *destination,
                             DiskLibProgressFunc progressFn, void *progressData);
   /* The first extent's 32-byte extended information record. */
   DiskLibError (*GetExtendedInfo)(DiskLink *link, void *record32);
   DiskLibError (*FinalizeCreateNativeChild)(DiskLink *link, uint32_t createFlags,
                                             DiskLibProgressFunc progressFn,
                                             void *progressData);
   DiskLibError (*GetKeySafe)(DiskLink *link, struct KeySafe **keySafe);
   DiskLibError (*SetEncryptionKey)(DiskLink *link, const char *keySafeText, uint32_t keyId);
   DiskLibError (*GetBlockSizes)(DiskLink *link, uint32_t *minBytes, uint32_t *preferredBytes);
   DiskLibError (*DDBEntriesSet)(DiskLink *link, const DiskLibDBEntry *entries, uint32_t count);
   DiskLibError (*DDBEntriesRemove)(DiskLink *link, const char *const *keys, uint32_t count);
   DiskLibError (*SetExtentCallback)(DiskLink *link, void *callback, void *clientData);
   DiskLibError (*MoveDescriptor)(DiskLink *link, void *moveArg, const char *newPath);
   DiskLibError (*FirstExtentProgress)(DiskLink *link, uint64_t value,
                                       DiskLibProgressFunc progressFn, void *progressData);
};

extern const DiskLinkInterface DiskLinkInterfaceTable;

/* The private area is privateSize zeroed bytes behind the record.  With
 * OPEN_LINKONLY a descriptor probe: success and no link for a text. */
DiskLibError DiskLinkOpen(const DiskLibOpenParams *params, size_t privateSize,
                          DiskLibKeyRing *dataKeys, DiskLink **link);
DiskLibError DiskLinkClose(DiskLink *link);
DiskLibError DiskLinkGetInfo(DiskLink *link, LinkInfo **info);
void DiskLinkFreeInfo(LinkInfo *info);
DiskLibError DiskLinkSetInfo(DiskLink *link, const LinkInfo *info);
DiskLibError DiskLinkIsAttachPossible(DiskLink *parent, DiskLink *child);
DiskLibError DiskLinkDDBGet(DiskLink *link, const char *key, char **value);
DiskLibError DiskLinkDDBSet(DiskLink *link, const char *key, const char *value,
                            bool delayWrite);
DiskLibError DiskLinkDDBRemove(DiskLink *link, const char *key, bool delayWrite);
const char *DiskLinkGetDescriptorPath(const DiskLink *link);
/* A copy or combine whose read from (or write into) the link failed names
 * the link's file as the cause, unless one is set already or it was
 * cancelled: the clean-up after it must not be what the user is told. */
void DiskLinkNoteFailedIO(const DiskLink *link, bool read, DiskLibError err);

/*
 * Sector I/O of a link.  The requester (the chain) passes itself as the
 * client data; its first word points to a table whose head is
 * DiskLinkRequesterHead, and every region an extent cannot settle alone goes
 * to its regionIO with a link-relative vector it then owns.  A NULL
 * requester serves the link alone: holes read as zeros.
 */
typedef DiskLibError (*DiskLinkRegionFunc)(void *requester, DiskLink *link, DiskExtent *extent,
                                           IOVector *iov, DiskLibAsyncToken *token,
                                           ExtentDisposition kind, void *extra,
                                           uint32_t requestFlags);
typedef struct DiskLinkRequesterHead {
   const char *name;
   void (*open)(void);
   void (*close)(void);
   void (*rwv)(void);
   DiskLinkRegionFunc regionIO;
} DiskLinkRequesterHead;

/* Request flag bit 0: the write changes content, so the first one of an
 * open renews the link's content ID. */
#define DISKLINK_IO_RENEW_CID 0x1u

/* Always ASYNC; the outcome arrives through the token, which must count
 * iov's bytes.  iov stays the caller's. */
DiskLibError DiskLinkRWv(DiskLink *link, void *requester, IOVector *iov,
                         DiskLibAsyncToken *token, void *extra, uint32_t requestFlags);
/* The extent's direct road (Extent_DirectIOOf) for a request lying inside
 * one extent of the link, after the checks DiskLinkRWv makes; an
 * EXTENT_DIRECT_ answer (DONE: where the caller moves the bytes), NONE
 * whenever DiskLinkRWv would do more than transfer (a refusal, a content ID
 * to renew, a resume point to clear). */
int DiskLinkDirectIO(DiskLink *link, const IOVector *iov, uint32_t requestFlags,
                     ExtentDirectPlace *place);
/* The extent's own I/O for a link-relative vector it takes over; parent is
 * an ExtentParent or NULL. */
DiskLibError DiskLinkExtentIO(void *requester, void *parent, DiskExtent *extent, IOVector *iov,
                              DiskLibAsyncToken *token, uint32_t requestFlags);
/* The table's extent-to-link forward: makes the run link-relative and
 * hands it to the requester. */
DiskLibError DiskLinkExtentToLink(void *requester, void *link, DiskExtent *extent,
                                  IOVector *run, DiskLibAsyncToken *token,
                                  ExtentDisposition kind, void *extra, uint32_t requestFlags);
/* Rounds of waiting on every extent until a round finds no outstanding
 * I/O; nonzero when any extent had some. */
uint32_t DiskLinkWait(DiskLink *link);
/* The extents' data-sector counts for an operation kind (1 shrink, 4
 * unmap); false for kind 0 on a link that cannot write. */
bool DiskLinkWorkEstimate(uint32_t kind, DiskLink *link, uint64_t start, uint64_t count,
                          uint64_t *units);
/* Every extent's pending table changes out. */
void DiskLinkFlush(DiskLink *link);
DiskLibError DiskLinkGetFragmentation(DiskLink *link, int32_t *fragmented, int32_t *allocated);
DiskLibError DiskLinkSetPerformanceHint(DiskLink *link, uint32_t hint);
DiskLibError DiskLinkSetExtentCallback(DiskLink *link, void *callback, void *clientData);
/* The first extent's storage block sizes; UNSUPPORTEDFEATURE (logged) for
 * a format that keeps none, which is every format of this library. */
DiskLibError DiskLinkGetBlockSizes(DiskLink *link, uint32_t *minBytes, uint32_t *preferredBytes);
/* The first extent's progress call, with a progress record over the link's
 * capacity when a function is given; UNSUPPORTEDFEATURE without the slot. */
DiskLibError DiskLinkFirstExtentProgress(DiskLink *link, uint64_t value,
                                         DiskLibProgressFunc progressFn, void *progressData);
/* ASYNC once taken (the completion then runs once); RDONLY or INVAL at
 * once, without the completion, when refused. */
DiskLibError DiskLinkUnmap(DiskLink *link, uint64_t start, uint64_t count,
                           DiskLibProgressFunc progress, void *progressData,
                           DiskLibAsyncCompletion completion, void *completionData);
/*
 * The whole-link jobs.  Shrink, its cancel and defragment always answer
 * ASYNC and run the completion exactly once (a refusal runs it before the
 * return).  A link that cannot write shrinks to RDONLY and defragments to
 * success; mode and tmpDir go to every extent as they are.
 */
DiskLibError DiskLinkShrink(DiskLink *link, DiskLibProgressFunc progressFn, void *progressData,
                            DiskLibAsyncCompletion completion, void *data, uint32_t mode,
                            const char *tmpDir);
DiskLibError DiskLinkDefragment(DiskLink *link, DiskLibProgressRecord *progress,
                                DiskLibAsyncCompletion completion, void *data,
                                const char *tmpDir);
DiskLibError DiskLinkShrinkCancel(DiskLink *link, DiskLibAsyncCompletion completion, void *data);
/* The first extent's extended information (32 bytes); NOTSUPPORTED
 * without an extent or a format that has none. */
DiskLibError DiskLinkGetExtendedInfo(DiskLink *link, void *record32);
/* Drops the chunks set in chunks (chunkSize sectors each, counted from
 * sector 0 of the disk) from every extent; INVAL for a link that cannot
 * write. */
DiskLibError DiskLinkInvalidateSectorChunks(DiskLink *link, uint64_t chunkSize,
                                            const BitVector *chunks,
                                            DiskLibProgressRecord *progress);
/* Every extent's data to stable storage; the last failure. */
DiskLibError DiskLinkSyncData(DiskLink *link);
/* The content ID a link draws: the time-stamp fold, never the two values
 * that mean "no parent" and "unset". */
uint32_t DiskLinkDrawContentID(void);
/* One line per extent from its table's ComposeExtentLine: the whole line
 * ("ACCESS size " and the text), or from its first quote on, less the line
 * feed.  A NULL-ended array of *count strings; free each and the array. */
char **DescriptorGetExtentNames(DiskLink *link, const char *dir, bool namesOnly,
                                uint32_t *count);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/scopeGuard.h"

namespace norvane {

/* A link's information, freed with DiskLinkFreeInfo. */
using OwnedLinkInfo = Owned<LinkInfo, DiskLinkFreeInfo>;
/* An open link, closed with DiskLinkClose. */
using OwnedLink = Owned<DiskLink, DiskLinkClose>;

} // namespace norvane
#endif

#endif
