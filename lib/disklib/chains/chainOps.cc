/*
 * The chain's operations table and the operations that fan out to its
 * links: joining two chains, writing link information back, renewing the
 * leaf's content ID, unmap, hints, callbacks and the chain dump.  Entries
 * whose link operation is not offered answer NOTSUPPORTED through
 * DiskChainNotSupported.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <x86intrin.h>

#include "disklib/chains/chain.h"
#include "disklib/links/linkNative.h"
#include "disklib/links/chainCheck.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/diskLibInt.h"
#include "core/checksum.h"
#include "core/panic.h"
#include "core/scopeGuard.h"

#define CHAINLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-CHAIN : " fmt, ##__VA_ARGS__)

namespace {

constexpr uint32_t kNoParentCID = 0xffffffffu;

DiskChainNode *BaseOf(DiskChain *c)
{
   DiskChainNode *n = c->links;
   while (n != nullptr && n->next != nullptr) {
      n = n->next;
   }
   return n;
}

uint32_t TscFold()
{
   uint64_t t = __rdtsc();
   return (uint32_t)t ^ (uint32_t)(t >> 32);
}

}  // namespace

extern "C" {

DiskLibError DiskChainNotSupported(void *, ...)
{
   return DISKLIBERR_NOTSUPPORTED;
}

DiskLibError DiskChainNoOp(void *, ...)
{
   return DISKLIBERR_SUCCESS;
}

/* The storage's own children and clones: the leaf link's, or the only
 * link's where the operation needs a chain of one. */
static DiskLink *LeafLink(DiskChain *c)
{
   return c != nullptr && c->links != nullptr ? c->links->link : nullptr;
}

static bool SingleLink(DiskChain *c)
{
   return c->links != nullptr && c->links->next == nullptr;
}

/* A longer chain only for a Kovas object that can snapshot itself. */
static bool NativeSnapAllowed(DiskChain *c, const DiskLibCreateParam *param)
{
   return SingleLink(c) || (param != nullptr && param->objParams != nullptr &&
                            param->objParams->objType == OBJLIB_TYPE_KOVAS &&
                            param->nativeSnapshotCapable);
}

DiskLibError DiskChainNativeDunfsClone(DiskChain *source, DiskChain *destination,
                                       const char *destinationPath, uint32_t cloneKind,
                                       const DiskLibCryptoParam *crypto,
                                       DiskLibProgressFunc progress, void *progressData)
{
   return DiskLinkNativeDunfsClone(LeafLink(source), LeafLink(destination), destinationPath,
                                   cloneKind, crypto, progress, progressData);
}

DiskLibError DiskChainCloneFileCopy(DiskChain *source, DiskChain *destination, uint64_t a,
                                    uint64_t b, uint64_t c, uint64_t d)
{
   return DiskLinkCloneFileCopy(LeafLink(source), LeafLink(destination), a, b, c, d);
}

DiskLibError DiskChainNativeClone(DiskChain *chain, DiskLibCreateParam *param,
                                  DiskLibProgressFunc progress, void *progressData)
{
   if (!SingleLink(chain) || param == nullptr) {
      return DISKLIBERR_INVAL;
   }
   return DiskLinkNativeClone(LeafLink(chain), param, progress, progressData);
}

DiskLibError DiskChainNativeSnap(DiskChain *chain, DiskLibCreateParam *param,
                                 DiskLibProgressFunc progress, void *progressData)
{
   if (param == nullptr || !NativeSnapAllowed(chain, param)) {
      return DISKLIBERR_INVAL;
   }
   return DiskLinkNativeSnap(LeafLink(chain), param, progress, progressData);
}

DiskLibError DiskChainPrepareNativeSnap(DiskChain *chain, DiskLibCreateParam *param,
                                        DiskLibAsyncCompletion completion, void *completionData,
                                        DiskLibProgressFunc progress, void *progressData)
{
   if (param == nullptr || !NativeSnapAllowed(chain, param)) {
      return DISKLIBERR_INVAL;
   }
   return DiskLinkPrepareNativeSnap(LeafLink(chain), param, completion, completionData,
                                    progress, progressData);
}

DiskLibError DiskChainCopyDiffs(DiskChain *chain, DiskChain *other, DiskLibProgressFunc progress,
                                void *progressData)
{
   return DiskLinkCopyDiffs(LeafLink(chain), LeafLink(other), progress, progressData);
}

DiskLibError DiskChainFinalizeCreateNativeChild(DiskChain *chain, uint32_t createFlags,
                                                DiskLibProgressFunc progress,
                                                void *progressData)
{
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (DiskChainNode *n = chain->links; n != nullptr && DISKLIB_SUCCEEDED(err); n = n->next) {
      err = DiskLinkFinalizeCreateNativeChild(n->link, createFlags, progress, progressData);
   }
   return err;
}

const char *DiskChainGetLeafDescriptorPath(const DiskChain *c)
{
   return c->links != nullptr ? DiskLinkGetDescriptorPath(c->links->link) : nullptr;
}

DiskLibError DiskChainIsAttachPossible(DiskChain *parent, DiskChain *child)
{
   if (parent->links == nullptr || child->links == nullptr) {
      return DISKLIBERR_INVAL;
   }
   return DiskLinkIsAttachPossible(parent->links->link, BaseOf(child)->link);
}

DiskLibError DiskChainAttach(DiskChain *parent, DiskChain *child)
{
   static const char fn[] = "DiskChainAttach";
   DiskLibError err = DiskChainIsAttachPossible(parent, child);
   if (DISKLIB_FAILED(err)) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: Failed to attach: %s-- %s\n", fn,
               DiskChainGetLeafDescriptorPath(parent) != nullptr
                  ? DiskChainGetLeafDescriptorPath(parent)
                  : "",
               DiskLib_Err2String(err));
      return err;
   }
   DiskChainNode *base = BaseOf(child);
   base->next = parent->links;
   parent->links->previous = base;
   for (DiskChainNode *n = parent->links; n != nullptr; n = n->next) {
      n->chain = child;
   }
   child->complete = parent->complete;
   parent->links = nullptr;
   CHAINLOG(DISKLIB_LOG_VERBOSE, "%s: Successfully attached %p to %p.\n", fn, (void *)child,
            (void *)parent);
   free(parent);
   if (Log_GetModuleLevel(LOG_MODULE_DISKLIB) >= DISKLIB_LOG_DEBUG1) {
      DiskChainDump(child);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskChainSetInfo(DiskChain *c, const ChainInfo *info)
{
   static const char fn[] = "DiskChainSetInfo";
   CHAINLOG(DISKLIB_LOG_DEBUG1, "%s: numLinks = %d\n", fn, (int)info->numLinks);
   int32_t i = 0;
   for (DiskChainNode *n = c->links; n != nullptr && i < info->numLinks; n = n->next, i++) {
      DiskLibError err = DiskLinkSetInfo(n->link, info->links[i]);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   if (info->numLinks > 0) {
      c->capacity = info->links[0]->capacity;
      c->complete = info->links[info->numLinks - 1]->parentContentId == kNoParentCID;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskChainUpdateContentID(DiskChain *c, uint32_t newCID)
{
   static const char fn[] = "DiskChainUpdateContentID";
   DiskLink *leaf = c->links->link;
   norvane::OwnedLinkInfo info;
   DiskLibError err = DiskLinkGetInfo(leaf, norvane::Out(info));
   if (DISKLIB_FAILED(err)) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: failed to get info: %s\n", fn, DiskLib_Err2String(err));
      return err;
   }
   /* A drawn value never means "no parent" or "unset". */
   if (newCID == 0) {
      newCID = DiskLinkDrawContentID();
   }
   uint32_t words[3];
   if (!Random_Bytes(sizeof words, words)) {
      CHAINLOG(DISKLIB_LOG_WARNING, "%s: Random_Crypto() failed\n",
               "DiskLibGenerateLongContentID");
      for (uint32_t &w : words) {
         w = TscFold();
      }
   }
   char text[33];
   snprintf(text, sizeof text, "%08x%08x%08x%08x", words[0], words[1], words[2], newCID);
   err = DiskLinkDDBSet(leaf, "longContentID", text, true);
   if (DISKLIB_FAILED(err)) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: set DDB_LONG_CONTENT_ID failed: %s\n", fn,
               DiskLib_Err2String(err));
      return err;
   }
   uint32_t old = info->contentId;
   info->contentId = newCID;
   norvane::FreePtr<char> resume;
   err = DiskLinkDDBGet(leaf, "resumeConsolidateSector", norvane::Out(resume));
   if (DISKLIB_FAILED(err)) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: Get DDB_RESUME_CONSOLIDATE_SECTOR failed: %s\n", fn,
               DiskLib_Err2String(err));
      return err;
   }
   if (resume != nullptr) {
      if (strtoull(resume.get(), nullptr, 0) != 0) {
         err = DiskLinkDDBSet(leaf, "resumeConsolidateSector", "0", true);
         if (DISKLIB_FAILED(err)) {
            CHAINLOG(DISKLIB_LOG_ERROR, "%s: Reset DDB_RESUME_CONSOLIDATE_SECTOR failed: %s\n",
                     fn, DiskLib_Err2String(err));
            return err;
         }
      }
      leaf->interface->SetResumeSector(leaf, 0);
   }
   err = DiskLinkSetInfo(leaf, info.get());
   info.reset();
   if (DISKLIB_FAILED(err)) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: link set info failed: %s\n", fn, DiskLib_Err2String(err));
      return err;
   }
   CHAINLOG(DISKLIB_LOG_INFO, "%s: old=0x%x, new=0x%x (%s)\n", fn, old, newCID, text);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskChainUpdateCIDOrParentCID(DiskChainNode *node, LinkInfo *given, bool isParent,
                                           uint32_t value)
{
   static const char fn[] = "DiskChainUpdateCIDOrParentCID";
   LinkInfo *info = given;
   if (info == nullptr) {
      DiskLibError err = DiskLinkGetInfo(node->link, &info);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   if (isParent) {
      info->parentContentId = value;
      CHAINLOG(DISKLIB_LOG_VERBOSE, "%s: Updated parentCID of %s to 0x%x.\n", fn,
               info->descriptorFileName, value);
   } else {
      info->contentId = value;
      CHAINLOG(DISKLIB_LOG_VERBOSE, "%s: Updated CID of %s to 0x%x.\n", fn,
               info->descriptorFileName, value);
   }
   DiskLibError err = DiskLinkSetInfo(node->link, info);
   if (given == nullptr) {
      DiskLinkFreeInfo(info);
   }
   return err;
}

void DiskChainDump(DiskChain *c)
{
   static const char fn[] = "DiskChainDump";
   DiskChainNode *n = BaseOf(c);
   for (; n != nullptr; n = n->previous) {
      CHAINLOG(DISKLIB_LOG_DEBUG1, "%s/----------------------------------------\n", fn);
      n->link->interface->DumpLine(n->link);
      CHAINLOG(DISKLIB_LOG_DEBUG1, "%s\\----------------------------------------\n", fn);
      if (n->previous != nullptr) {
         CHAINLOG(DISKLIB_LOG_DEBUG1, "|\n");
      }
   }
}

void DiskChainPoll(DiskChain *c)
{
   for (DiskChainNode *n = c->links; n != nullptr; n = n->next) {
      DiskLinkFlush(n->link);
   }
   DiskChainCombinePoll(c);
}

DiskLibError DiskChainGetFragmentation(DiskChain *c, int32_t *percent)
{
   *percent = 0;
   int64_t fragmented = 0, allocated = 0;
   for (DiskChainNode *n = c->links; n != nullptr; n = n->next) {
      int32_t f = 0, a = 0;
      DiskLibError err = DiskLinkGetFragmentation(n->link, &f, &a);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      fragmented += f;
      allocated += a;
   }
   *percent = allocated != 0 ? (int32_t)(fragmented * 100 / allocated) : 0;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskChainSetPerformanceHint(DiskChain *c, uint32_t hint)
{
   for (DiskChainNode *n = c->links; n != nullptr; n = n->next) {
      DiskLibError err = DiskLinkSetPerformanceHint(n->link, hint);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskChainSetTrackFileName(DiskChain *c, uint32_t linkOffsetFromBottom,
                                       const char *name)
{
   static const char fn[] = "DiskChainSetTrackFileName";
   DiskChainNode *n = DiskChainNodeAt(c, linkOffsetFromBottom);
   if (n == nullptr) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: linkOffsetFromBottom parameter is too large\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (n->link->interface->SetChangeTrackFileName == nullptr) {
      CHAINLOG(DISKLIB_LOG_ERROR, "%s: SetTrackFileName method undefined\n", fn);
      return DISKLIBERR_NOTSUPPORTED;
   }
   return n->link->interface->SetChangeTrackFileName(n->link, name);
}

DiskLibError DiskChainGrow(DiskChain *c, void *cryptoInput, ExtentCreateParam *newExtents,
                           int32_t newExtentCount, uint32_t adapterType, bool extendLast,
                           bool preGrow, DiskLibProgressFunc progress, void *progressData)
{
   DiskLink *leaf = c->links->link;
   DiskLibError err = leaf->interface->Grow(leaf, cryptoInput, newExtents, newExtentCount,
                                            adapterType, extendLast, preGrow, progress,
                                            progressData);
   if (DISKLIB_SUCCEEDED(err) && !preGrow) {
      c->capacity = leaf->capacity;
   }
   return err;
}

DiskLibError DiskChainUnmap(DiskChain *c, uint64_t start, uint64_t count,
                            DiskLibProgressFunc progress, void *progressData,
                            DiskLibAsyncCompletion completion, void *completionData)
{
   return DiskLinkUnmap(c->links->link, start, count, progress, progressData, completion,
                        completionData);
}

DiskLibError DiskChainGetBlockSizes(DiskChain *c, uint32_t *minBytes, uint32_t *preferredBytes)
{
   DiskLink *leaf = c->links->link;
   return leaf->interface->GetBlockSizes(leaf, minBytes, preferredBytes);
}

DiskLibError DiskChainSetCallback(DiskChain *c, void *callback, void *clientData)
{
   for (DiskChainNode *n = c->links; n != nullptr; n = n->next) {
      DiskLinkSetExtentCallback(n->link, callback, clientData);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskChainExtentOp(DiskChain *c)
{
   DiskLink *leaf = c->links->link;
   return leaf->interface->FirstExtentProgress(leaf, 0, nullptr, nullptr);
}

DiskLibError DiskChainReencryptDescriptor(DiskChain *c, KeySafeUserRing *userRing)
{
   for (DiskChainNode *n = c->links; n != nullptr; n = n->next) {
      DiskLibError err = n->link->interface->ReencryptDescriptor(n->link, userRing);
      if (DISKLIB_FAILED(err)) {
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                   "DISKLIB-CHAIN :%s: link ReencryptDescriptor failed: %s\n",
                   "DiskChainReencryptDescriptor", DiskLib_Err2String(err));
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

/*
 * Only the key safe of the leaf is renewed; its data key stays, so no
 * sector is rewritten.  The keys of the parents go into the new safe too,
 * because a child's safe is what opens the chain below it.
 */
DiskLibError DiskChainRekey(DiskChain *chain, DiskLibDataKeyList *keyList,
                            KeySafeUserRing *keyMaterial)
{
   static const char fn[] = "DiskChainRekey";
   DiskLink *leaf = chain->links->link;
   if (keyList != nullptr) {
      return leaf->interface->Rekey(leaf, keyList, keyMaterial);
   }
   if (!chain->complete) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_ERROR),
                "DISKLIB-CHAIN : %s: cannot apply to partial chain\n", fn);
      return DISKLIBERR_PARTIALCHAIN;
   }
   DiskLibDataKeyList *list = DiskLibDataKeyListNew();
   for (DiskChainNode *n = chain->links->next; n != nullptr; n = n->next) {
      const Descriptor *d = n->link->descriptor;
      VERIFY(d != nullptr);
      if (d->dataKeySafe != nullptr && d->dataKey == nullptr) {
         DiskLibDataKeyListFree(list);
         return DISKLIBERR_NOIO;
      }
      if (d->dataKey != nullptr) {
         DiskLibDataKeyListAdd(list, d->keyId, static_cast<CryptoSector *>(d->dataKey));
      }
   }
   DiskLibError err = leaf->interface->Rekey(leaf, list, keyMaterial);
   DiskLibDataKeyListFree(list);
   return err;
}

constexpr DiskChainOp kNotYet = DiskChainNotSupported;

const DiskChainInterface DiskChainInterfaceTable = {
   .name = "chain",
   .Open = DiskChainOpen,
   .Close = DiskChainClose,
   .RWv = DiskChainRWv,
   .RegionIO = DiskChainRegionIO,
   .IsCreateParamValid = kNotYet,
   .CreateSpaceOK = kNotYet,
   .Create = kNotYet,
   .Grow = DiskChainGrow,
   .IsAttachPossible = DiskChainIsAttachPossible,
   .Attach = DiskChainAttach,
   .Combine = DiskChainCombine,
   .CombineNextChunk = DiskChainCombineNextChunk,
   .CombineCancel = DiskChainCombineCancel,
   .Copy = DiskChainCopy,
   .NativeDunfsClone = DiskChainNativeDunfsClone,
   .GetInfo = DiskChainGetInfo,
   .SetInfo = DiskChainSetInfo,
   .FreeInfo = DiskChainFreeInfo,
   .DBGet = DiskChainDBGet,
   .DBSet = DiskChainDBSet,
   .DBRemove = kNotYet,
   .GetFragmentation = DiskChainGetFragmentation,
   .Defragment = DiskChainDefragment,
   .Shrink = DiskChainShrink,
   .Rekey = DiskChainRekey,
   .ReencryptDescriptor = DiskChainReencryptDescriptor,
   .DBKeys = kNotYet,
   .Check = DiskChainCheck,
   .Repair = DiskChainRepair,
   .FreeCheckResult = DiskChainFreeCheckResult,
   .Drain = DiskChainDrain,
   .SetPerformanceHint = DiskChainSetPerformanceHint,
   .Poll = DiskChainPoll,
   .UpdateContentID = DiskChainUpdateContentID,
   .InvalidateSectorChunks = DiskChainInvalidateSectorChunks,
   .GetAllocatedSectorChunks = DiskChainGetAllocatedSectorChunksEx,
   .SetTrackFileName = DiskChainSetTrackFileName,
   .RefreshDescriptor = kNotYet,
   .GetSize = DiskChainGetSize,
   .SyncData = DiskChainSyncData,
   .GetSpaceUsedInfo = kNotYet,
   .FreeSpaceUsedInfo = kNotYet,
   .CloneFileCopy = DiskChainCloneFileCopy,
   .ShrinkCancel = DiskChainShrinkCancel,
   .Unmap = DiskChainUnmap,
   .NativeClone = DiskChainNativeClone,
   .NativeSnap = DiskChainNativeSnap,
   .PrepareNativeSnap = DiskChainPrepareNativeSnap,
   .Revert = DiskChainRevert,
   .CopyDiffs = DiskChainCopyDiffs,
   .ExtentQuery = kNotYet,
   .NotSupported = DiskChainNotSupported,
   .FixDescriptorAfterCombine = DiskChainFixDescriptorAfterCombine,
   .FinalizeCreateNativeChild = DiskChainFinalizeCreateNativeChild,
   .GetKeySafe = kNotYet,
   .SetEncryptionKey = kNotYet,
   .GetBlockSizes = DiskChainGetBlockSizes,
   .DBEntriesSet = kNotYet,
   .DBEntriesRemove = kNotYet,
   .SetCallback = DiskChainSetCallback,
   .NoOp = DiskChainNoOp,
   .ExtentOp = DiskChainExtentOp,
};

}  // extern "C"
