/*
 * What an open disk is: the information record built from the chain's
 * link records, its write-back, the geometry keys and the queries of one
 * link by its offset from the leaf.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "disklib/handle/diskLibDevicePartitions.h"
#include "disklib/diskLibInt.h"
#include "disklib/handle/diskLibDigestHooks.h"
#include "disklib/handle/diskLibMisc.h"
#include "core/safeAlloc.h"
#include "objlib/objlib.h"

namespace {

constexpr uint32_t kNoParentCID = 0xffffffffu;
constexpr uint32_t kFreshBaseCID = 0xfffffffeu;

uint64_t NowUS()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

char *Dup(const char *s)
{
   return s != nullptr ? Util_SafeStrdup(s) : nullptr;
}

bool IsRawDeviceType(DiskLibCreateType t)
{
   return t == DISKLIB_CREATETYPE_LEGACY_SAFERAW || t == DISKLIB_CREATETYPE_FULL_DEVICE ||
          t == DISKLIB_CREATETYPE_DUNFS_RAW;
}

/* Splits a filter list at ","; empty names are dropped. */
void SplitFilters(const char *value, DiskLibInfo *info)
{
   std::vector<std::string> names;
   std::string cur;
   for (const char *p = value;; p++) {
      if (*p == ',' || *p == '\0') {
         if (!cur.empty()) {
            names.push_back(cur);
         }
         cur.clear();
         if (*p == '\0') {
            break;
         }
      } else {
         cur += *p;
      }
   }
   info->numIOFilters = (uint32_t)names.size();
   info->ioFilters = static_cast<char **>(Util_SafeCalloc(names.size() + 1, sizeof(char *)));
   for (size_t i = 0; i < names.size(); i++) {
      info->ioFilters[i] = Util_SafeStrdup(names[i].c_str());
   }
}

DiskLibError Fail(DiskLibInfo *info, ChainInfo *chain, DiskLibError err)
{
   DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to get info : %s (%d).\n", DiskLib_Err2String(err),
                  (int)err);
   DiskLib_FreeInfo(info);
   DiskChainFreeInfo(chain);
   return err;
}

/* The chain information of a link-offset query, or the logged failure. */
DiskLibError OffsetInfo(const char *fn, DiskHandle h, int32_t offset, ChainInfo **out)
{
   if (h == nullptr || offset < 0) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid handle or offset: %d.\n", fn, (int)offset);
      return DISKLIBERR_INVAL;
   }
   DiskLibError err = DiskChainGetInfo(h->chain, out);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk info : %s (%d).\n", fn,
                     DiskLib_Err2String(err), (int)err);
      return err;
   }
   if (offset >= (*out)->numLinks) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid handle or offset: %d.\n", fn, (int)offset);
      DiskChainFreeInfo(*out);
      *out = nullptr;
      return DISKLIBERR_INVAL;
   }
   return DISKLIBERR_SUCCESS;
}

const char *const kGeometryKeys[2][3] = {
   {"geometry.cylinders", "geometry.heads", "geometry.sectors"},
   {"geometry.biosCylinders", "geometry.biosHeads", "geometry.biosSectors"},
};

}  // namespace

extern "C" {

DiskLibError DiskLibGetInfo(DiskHandle h, DiskLibInfo **out, bool partitionsWanted,
                            bool skipObjParams, ChainInfo **chainOut)
{
   static const char fn[] = "DiskLibGetInfo";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (h == nullptr || out == nullptr) {
      return DISKLIBERR_INVAL;
   }
   uint64_t start = NowUS();
   ChainInfo *chain = nullptr;
   DiskLibError err = DiskChainGetInfo(h->chain, &chain);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to get info : %s (%d).\n",
                     DiskLib_Err2String(err), (int)err);
      return err;
   }
   const LinkInfo *top = chain->links[0];
   const LinkInfo *last = chain->links[chain->numLinks - 1];
   DiskLibInfo *info = static_cast<DiskLibInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->capacity = top->capacity;
   info->createType = last->createType;
   info->encodingSpecified = top->encodingSpecified;
   info->encoding = top->encoding;
   info->numLinks = chain->numLinks;
   info->linkNames =
      static_cast<char **>(Util_SafeCalloc((size_t)chain->numLinks + 1, sizeof(char *)));
   info->maxDescriptorVersion = 0;
   for (int32_t i = 0; i < chain->numLinks; i++) {
      info->linkNames[i] = Dup(chain->links[i]->descriptorFileName);
      if ((int32_t)chain->links[i]->descriptorVersion > info->maxDescriptorVersion) {
         info->maxDescriptorVersion = (int32_t)chain->links[i]->descriptorVersion;
      }
   }
   info->contentId = top->contentId;
   info->keyId = top->keyId;
   info->contentUnchanged = top->contentId == top->parentContentId ||
                            top->contentId == top->nativeParentContentId ||
                            top->contentId == kFreshBaseCID;
   info->openFlags = h->openFlags;
   /* The hosted extent formats report no backing-object parameters. */
   info->allocParam4 = -1;
   info->numIOs = h->numIOs;
   info->numMergedIOs = h->numMergedIOs;
   info->numSplitIOs = h->numSplitIOs;
   if (!skipObjParams && top->firstExtentObject != nullptr) {
      ObjLibError oerr = ObjLib_CopyExtParams(top->firstExtentObject, &info->objParams);
      if (oerr != OBJLIB_SUCCESS) {
         return Fail(info, chain, DiskLib_MakeErrorFromObjLib(oerr));
      }
   }
   if (h->digestHandle != nullptr) {
      uint64_t digestStart = NowUS();
      DiskHandle digest = DiskLib_GetDigestHandle(h);
      if (digest == nullptr) {
         DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "Invalid digest handle %p.\n", h->digestHandle);
      } else {
         DiskLibInfo *digestInfo = nullptr;
         err = DiskLibGetInfo(digest, &digestInfo, false, true, nullptr);
         if (DISKLIB_FAILED(err)) {
            DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to get info for digest disk.\n");
            return Fail(info, chain, err);
         }
         info->digestAllocBlockSize = digestInfo->allocBlockSize;
         DiskLib_FreeInfo(digestInfo);
      }
      DISKLIB_LIBLOG(DISKLIB_LOG_TRIVIA, "%s: Get digest disk info took %lu us.\n", fn,
                     (unsigned long)(NowUS() - digestStart));
   }
   info->parentContentId = chain->complete ? kNoParentCID : last->parentContentId;
   if (!chain->complete) {
      info->parentFileNameHint = Dup(last->parentFileNameHint);
   }
   info->nativeParentHint = Dup(last->nativeParentHint);
   info->nativeParentContentId = last->nativeParentContentId;
   info->immutableLength = last->immutableLength;
   info->digestFilename = Dup(top->digestFilename);
   info->digestType = Dup(top->digestType);
   info->isEncryptedPackage = top->isEncryptedPackage;
   info->isEncrypted = top->isEncrypted;
   info->deletable = top->deletable;
   info->compressAlgorithm = top->extentCount > 0 ? top->extentInfo[0]->compressionAlgorithm : 0;
   if (top->sectorCrypto != nullptr) {
      CryptoKey *key = CryptoSector_GetKey(top->sectorCrypto);
      info->cipher = key != nullptr ? CryptoKey_GetCipher(key) : nullptr;
   }
   info->topCreateType = top->createType;
   if (IsRawDeviceType(last->createType) && last->extentCount > 0) {
      info->deviceName = Dup(last->extentInfo[0]->fileName);
   }
   if (last->createType == DISKLIB_CREATETYPE_PARTITIONED_DEVICE && partitionsWanted &&
       !(h->openFlags & DISKLIB_OPEN_NOPARTITIONS)) {
      DiskLibDevicePartitions *list = nullptr;
      err = DiskLibDevicePartitionsForDisk(last, &list);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to get partition list\n");
         return Fail(info, chain, err);
      }
      info->partitions = list;
      info->deviceName = Dup(list->devicePath);
   }

   char *value = nullptr;
   err = DiskLibDBGet(h, "iofilters", false, &value);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to get the IO filter list.\n");
      return Fail(info, chain, err);
   }
   if (value != nullptr) {
      SplitFilters(value, info);
      free(value);
   }
   uint32_t size = 0;
   info->logicalSectorSize = DiskLibDBGetUint(h, "logicalSectorSize", false, &size) ? size : 512;
   info->physicalSectorSize =
      DiskLibDBGetUint(h, "physicalSectorSize", false, &size) ? size : 512;
   err = DiskLibDBGet(h, "isNativeLinkedClone", false, &value);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to get DDB entry DDB_NATIVE_LINKED_CLONE_FLAG.\n");
      return Fail(info, chain, err);
   }
   info->isNativeLinkedClone = value != nullptr && strcasecmp(value, "true") == 0;
   free(value);
   DISKLIB_LIBLOG(DISKLIB_LOG_TRIVIA, "%s: Get chain disk info took %lu us.\n", fn,
                  (unsigned long)(NowUS() - start));
   if (chainOut != nullptr) {
      *chainOut = chain;
   } else {
      DiskChainFreeInfo(chain);
   }
   *out = info;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_GetInfo(DiskHandle h, DiskLibInfo **info)
{
   return DiskLibGetInfo(h, info, true, false, nullptr);
}

DiskLibError DiskLib_SetInfo(DiskHandle h, const DiskLibInfo *info)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (h == nullptr || info == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskChainNode *top = h->chain->links;
   DiskChainNode *last = top;
   while (last->next != nullptr) {
      last = last->next;
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (DiskChainNode *n : {last, top}) {
      LinkInfo *li = nullptr;
      err = DiskLinkGetInfo(n->link, &li);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      if (n == last) {
         li->createType = info->createType;
         free(li->parentFileNameHint);
         li->parentFileNameHint = Dup(info->parentFileNameHint);
         free(li->nativeParentHint);
         li->nativeParentHint = Dup(info->nativeParentHint);
         li->parentContentId = info->parentContentId;
         li->nativeParentContentId = info->nativeParentContentId;
         li->immutableLength = info->immutableLength;
      }
      if (n == top) {
         li->contentId = info->contentId;
         li->keyId = info->keyId;
      }
      err = DiskLinkSetInfo(n->link, li);
      DiskLinkFreeInfo(li);
      if (DISKLIB_FAILED(err) || top == last) {
         break;
      }
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to set info : %s (%d).\n",
                     DiskLib_Err2String(err), (int)err);
   }
   return err;
}

void DiskLib_FreeInfo(DiskLibInfo *info)
{
   if (info == nullptr) {
      return;
   }
   if (info->linkNames != nullptr) {
      for (int32_t i = 0; i < info->numLinks; i++) {
         free(info->linkNames[i]);
      }
      free(info->linkNames);
   }
   if (info->ioFilters != nullptr) {
      for (uint32_t i = 0; i < info->numIOFilters; i++) {
         free(info->ioFilters[i]);
      }
      free(info->ioFilters);
   }
   free(info->parentFileNameHint);
   free(info->deviceName);
   DiskLib_FreeDevicePartitions(static_cast<DiskLibDevicePartitions *>(info->partitions));
   free(info->extraText);
   free(info->nativeParentHint);
   free(info->digestFilename);
   free(info->digestType);
   ObjLib_FreeExtParams(&info->objParams);
   free(info);
}

DiskLibError DiskLib_GetGeometry(DiskHandle h, DiskLibGeometry *g, bool bios)
{
   uint32_t v[3] = {0, 0, 0};
   bool read = true;
   for (int i = 0; i < 3; i++) {
      read = DiskLib_DBGetUint(h, kGeometryKeys[bios ? 1 : 0][i], &v[i]) && read;
   }
   if (read && v[1] >= 1 && v[1] <= 256 && v[2] >= 1 && v[2] <= 63 && v[0] != 0) {
      g->cylinders = (v[0] & 0x80000000u) ? 0x7fffffffu : v[0];
      g->heads = v[1];
      g->sectors = v[2];
   } else {
      g->cylinders = g->heads = g->sectors = 0;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_SetGeometry(DiskHandle h, const DiskLibGeometry *g, bool bios,
                                 bool wholeChain, bool delayLastWrite)
{
   const uint32_t v[3] = {g->cylinders, g->heads, g->sectors};
   for (int i = 0; i < 3; i++) {
      std::string text = std::to_string(v[i]);
      DiskLibError err = DiskLibDBSet(h, kGeometryKeys[bios ? 1 : 0][i], text.c_str(),
                                      wholeChain, i < 2 ? true : delayLastWrite);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_GetDiskPathAtOffset(DiskHandle h, int32_t offset, char **path)
{
   ChainInfo *chain = nullptr;
   DiskLibError err = OffsetInfo("DiskLib_GetDiskPathAtOffset", h, offset, &chain);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   *path = Dup(chain->links[offset]->descriptorFileName);
   DiskChainFreeInfo(chain);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_GetDiskFHIDAtOffset(DiskHandle h, int32_t offset, char **objectId,
                                         uint32_t *objectKind)
{
   static const char fn[] = "DiskLib_GetDiskFHIDAtOffset";
   ChainInfo *chain = nullptr;
   DiskLibError err = OffsetInfo(fn, h, offset, &chain);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const LinkInfo *top = chain->links[0];
   const LinkInfo *link = chain->links[offset];
   if (top->extentCount > 1) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                     "%s: Failed to get disk FHID. Number of extents(%d) exceeds the supported "
                     "limit(1).\n",
                     fn, (int)top->extentCount);
      DiskChainFreeInfo(chain);
      return DISKLIBERR_NOTSUPPORTED;
   }
   const ExtentInfo *first = link->extentCount > 0 ? link->extentInfo[0] : nullptr;
   const ObjLibExtParams *p = first != nullptr ? first->extParams : nullptr;
   *objectId = Dup(p != nullptr && p->objectId != nullptr ? p->objectId
                                                          : first != nullptr ? first->fileName
                                                                             : nullptr);
   *objectKind = p != nullptr ? p->objType : OBJLIB_TYPE_FILE;
   DiskChainFreeInfo(chain);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_GetFileAllocTypeAtOffset(DiskHandle h, int32_t offset,
                                              uint32_t *allocType)
{
   ChainInfo *chain = nullptr;
   DiskLibError err = OffsetInfo("DiskLib_GetFileAllocTypeAtOffset", h, offset, &chain);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const LinkInfo *link = chain->links[offset];
   const ExtentInfo *first = link->extentCount > 0 ? link->extentInfo[0] : nullptr;
   *allocType = first != nullptr && first->extParams != nullptr ? first->extParams->allocType : 0;
   DiskChainFreeInfo(chain);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_OpenCOWNodeAtOffset(DiskHandle h, int32_t offset, void *)
{
   static const char fn[] = "DiskLib_OpenCOWNodeAtOffset";
   ChainInfo *chain = nullptr;
   DiskLibError err = OffsetInfo(fn, h, offset, &chain);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskChainFreeInfo(chain);
   /* The chain has no such operation. */
   err = DISKLIBERR_NOTSUPPORTED;
   DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get sparse disk FHID: %s (%d).\n", fn,
                  DiskLib_Err2String(err), (int)err);
   return err;
}

DiskLibError DiskLib_IsPromoteAllowed(DiskHandle h, int32_t offset, int32_t count,
                                      bool *allowed)
{
   static const char fn[] = "DiskLib_IsPromoteAllowed";
   if (h == nullptr) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid handle: %d.\n", fn, 0);
      return DISKLIBERR_INVAL;
   }
   ChainInfo *chain = nullptr;
   DiskLibError err = DiskChainGetInfo(h->chain, &chain);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk info : %s (%d).\n", fn,
                     DiskLib_Err2String(err), (int)err);
      return err;
   }
   int32_t n = chain->numLinks;
   if (offset < 0 || offset >= n || count < 0 || (int64_t)offset + count - 1 >= n) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                     "%s: Invalid offset %d or number of links to be deleted %d. Total number "
                     "of links in the chain %d.\n",
                     fn, (int)offset, (int)count, (int)n);
      DiskChainFreeInfo(chain);
      return DISKLIBERR_INVAL;
   }
   auto noNative = [&](int32_t i) {
      const char *hint = chain->links[i]->nativeParentHint;
      return hint == nullptr || hint[0] == '\0';
   };
   if (noNative(offset)) {
      *allowed = true;
   } else if (count < 2) {
      *allowed = offset == 0 || noNative(offset - 1);
   } else {
      *allowed = false;
   }
   DiskChainFreeInfo(chain);
   return DISKLIBERR_SUCCESS;
}

bool DiskLib_IsShrinkable(DiskHandle h)
{
   static const char fn[] = "DiskLib_IsShrinkable";
   DiskLibInfo *info = nullptr;
   DiskLibError err = DiskLibGetInfo(h, &info, false, true, nullptr);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get DiskLibInfo: %s.\n", fn,
                     DiskLib_Err2String(err));
      return false;
   }
   bool grained = DiskLib_CreateTypeIsGrained(info->createType);
   DiskLib_FreeInfo(info);
   return grained;
}

}  // extern "C"
