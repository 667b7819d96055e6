// The whole-disk copies under the copying rename and the monolithic grow,
// both made by the clone.
#include <stdlib.h>
#include <string.h>

#include "disklib/chains/chain.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/diskLibInt.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "core/safeAlloc.h"

namespace {

/* For an encrypted disk, the disk's cipher, the caller's user ring and the
 * data key of every link; nothing for a plain one. */
DiskLibError CopyKeyRing(DiskHandle h, KeySafeUserRing *userRing, DiskLibKeyRing **out)
{
   *out = nullptr;
   DiskLibInfo *info = nullptr;
   ChainInfo *chain = nullptr;
   DiskLibError err = DiskLibGetInfo(h, &info, false, true, &chain);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // A plain disk leaves the result null with success, and DiskLibRenameCopy reads that null as
   // the sign to make an unencrypted copy.
   if (info->isEncrypted) {
      if (userRing == nullptr) {
         // The missing ring is recorded in err rather than returned, so that the info and chain
         // fetched above are still freed below.
         err = DISKLIBERR_NEEDKEY;
      } else {
         DiskLibKeyRing *ring = DiskLibKeyRingNew(0);
         DiskLibKeyRingSetUserRing(ring, userRing);
         if (info->cipher != nullptr) {
            DiskLibKeyRingSetCipher(ring, info->cipher);
         }
         // Each link has its own key ID and sector crypto, so the walk goes over the chain and
         // skips links that have no crypto. In a chain of three whose link 1 is plain, the list
         // gets the keys of links 0 and 2.
         for (int32_t i = 0; i < chain->numLinks; i++) {
            const LinkInfo *link = chain->links[i];
            if (link->sectorCrypto != nullptr) {
               DiskLibDataKeyListAdd(ring->dataKeys, link->keyId, link->sectorCrypto);
            }
         }
         *out = ring;
      }
   }
   DiskLib_FreeInfo(info);
   DiskChainFreeInfo(chain);
   return err;
}

}  // namespace

extern "C" {

// Makes a monolithic sparse disk of newCapacity at destination and has DiskLibCloneGrow fill it
// from h. Grain size, compression and sector sizes follow the source, while the adapter type is
// the caller's choice.
DiskLibError DiskLibGrowClone(DiskHandle h, struct KeySafeUserRing *keyRing,
                              const char *destination, uint64_t newCapacity,
                              uint32_t adapterType, DiskLibProgressFunc progress,
                              void *progressData)
{
   DiskLibInfo *info = nullptr;
   ChainInfo *chain = nullptr;
   DiskLibError err = DiskLibGetInfo(h, &info, false, true, &chain);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   const LinkInfo *top = chain->links[0];
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   DiskLibCryptoParam crypto = {};
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.adapterType = adapterType;
   p.fileName = Util_SafeStrdup(destination);
   p.u.sparse.capacity = newCapacity;
   // The grain size is that of the first extent of link 0. A link without extents, or one whose
   // first extent reports 0, gets 128 instead.
   p.u.sparse.grainSize =
      top->extentCount > 0 && top->extentInfo[0]->grainSize != 0 ? top->extentInfo[0]->grainSize
                                                                 : 128;
   p.u.sparse.compressionAlgorithm = (int32_t)info->compressAlgorithm;
   p.logicalSectorSize = info->logicalSectorSize;
   p.physicalSectorSize = info->physicalSectorSize;
   // Saved before the info is freed, because the test comes after. So far p has taken plain values
   // from info and chain, no pointers, so both can go here.
   bool encrypted = info->isEncrypted;
   DiskLib_FreeInfo(info);
   DiskChainFreeInfo(chain);
   if (encrypted) {
      if (keyRing == nullptr) {
         DiskLib_FreeCreateParam(&p);
         return DISKLIBERR_NEEDKEY;
      }
      // The crypto record lives in this stack frame and the ring is the caller's; p borrows them
      // until the clone returns.
      crypto.encrypt = true;
      crypto.keyRing = keyRing;
      p.cryptoParams = &crypto;
   }
   bool encodingSpecified = false;
   int32_t encoding = 0;
   err = DiskLibGetEncoding(h, &encodingSpecified, &encoding);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibCloneGrow(h, nullptr, &p, progress, progressData, keyRing, true, true,
                             encodingSpecified, encoding);
   }
   // The borrowed crypto record is detached first, so that freeing p cannot reach a stack object.
   p.cryptoParams = nullptr;
   DiskLib_FreeCreateParam(&p);
   return err;
}

// Every step runs only while err is still success, so control always reaches the one cleanup at
// the end. Zeroing p before it is filled lets that cleanup free it even when the adapter type
// could not be read.
DiskLibError DiskLibRenameCopy(DiskHandle h, const char *destination,
                               struct KeySafeUserRing *keyRing, DiskLibProgressFunc progress,
                               void *progressData)
{
   static const char fn[] = "DiskLibCopyInt";
   uint32_t adapterType = 0;
   DiskLibError err = DiskLib_GetAdapterType(h, &adapterType);
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_CloneCreateParam(h, DISKLIB_CLONE_KIND_SAME_TYPE, destination, adapterType,
                                     DISKLIB_CREATETYPE_NONE, 0, nullptr, &p);
   }
   /* The copy of an encrypted disk is encrypted too, under a key safe that
    * holds the data key of every link, so nothing the source could read is
    * lost to the copy. */
   DiskLibKeyRing *ring = nullptr;
   DiskLibCryptoParam crypto = {};
   if (DISKLIB_SUCCEEDED(err)) {
      err = CopyKeyRing(h, keyRing, &ring);
   }
   if (DISKLIB_SUCCEEDED(err) && ring != nullptr) {
      crypto.encrypt = true;
      // Cipher, user ring and data keys are borrowed from ring, so ring has to outlive the clone
      // and is freed only after it.
      crypto.cipher = ring->cipher;
      crypto.keyRing = ring->userRing;
      crypto.dataKeys = ring->dataKeys;
      p.cryptoParams = &crypto;
   }
   bool encodingSpecified = false;
   int32_t encoding = 0;
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibGetEncoding(h, &encodingSpecified, &encoding);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibCloneGrow(h, nullptr, &p, progress, progressData, keyRing, false, true,
                             encodingSpecified, encoding);
   }
   p.cryptoParams = nullptr;
   DiskLib_FreeCreateParam(&p);
   DiskLibKeyRingFree(ring);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s failed: %s (%d)\n", fn, DiskLib_Err2String(err),
                     (int)err);
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: failed to copy disk '%s': %s (%d).\n",
                     "DiskLibRenameInt", destination, DiskLib_Err2String(err), (int)err);
   }
   return err;
}

}  // extern "C"
