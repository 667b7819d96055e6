// The whole-disk copies under the copying rename and the monolithic grow,
// both made by the clone.
#include <stdlib.h>
#include <string.h>

#include "disklib/chain.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibUnlink.h"
#include "misc/safeAlloc.h"

extern "C" {

// Clones the disk into a monolithic sparse one of newCapacity, keeping the source's sector sizes
// and compression and the grain size of link 0's first extent. Info and chain are freed before the
// clone starts, so what it needs is copied into p first. An encrypted source without a key ring
// answers NEEDKEY before any cloning.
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
   // 128 is used when link 0 has no extents or its first extent reports a grain size of 0.
   p.u.sparse.grainSize =
      top->extentCount > 0 && top->extentInfo[0]->grainSize != 0 ? top->extentInfo[0]->grainSize
                                                                 : 128;
   p.u.sparse.compressionAlgorithm = (int32_t)info->compressAlgorithm;
   p.logicalSectorSize = info->logicalSectorSize;
   p.physicalSectorSize = info->physicalSectorSize;
   bool encrypted = info->isEncrypted;
   DiskLib_FreeInfo(info);
   DiskChainFreeInfo(chain);
   if (encrypted) {
      if (keyRing == nullptr) {
         DiskLib_FreeCreateParam(&p);
         return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
      }
      crypto.encrypt = true;
      crypto.keyRing = keyRing;
      // crypto lives in this stack frame and the key ring is the caller's, so p only borrows them;
      // DiskLib_FreeCreateParam frees neither.
      p.cryptoParams = &crypto;
   }
   bool encodingSpecified = false;
   int32_t encoding = 0;
   err = DiskLibGetEncoding(h, &encodingSpecified, &encoding);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibCloneGrow(h, nullptr, &p, progress, progressData, keyRing, true, true,
                             encodingSpecified, encoding);
   }
   p.cryptoParams = nullptr;
   DiskLib_FreeCreateParam(&p);
   return err;
}

// Each step runs only while err is still a success, so the first failure skips the rest and falls
// through to the common free and logging.
DiskLibError DiskLibRenameCopy(DiskHandle h, const char *destination,
                               struct KeySafeUserRing *keyRing, DiskLibProgressFunc progress,
                               void *progressData)
{
   static const char fn[] = "DiskLibCopyInt";
   uint32_t adapterType = 0;
   DiskLibError err = DiskLib_GetAdapterType(h, &adapterType);
   DiskLibCreateParam p;
   // Clearing comes before the first step: if the adapter type cannot be read, p is not filled,
   // and the free at the end must find null pointers.
   memset(&p, 0, sizeof p);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_CloneCreateParam(h, DISKLIB_CLONE_KIND_SAME_TYPE, destination, adapterType,
                                     DISKLIB_CREATETYPE_NONE, 0, nullptr, &p);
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
   DiskLib_FreeCreateParam(&p);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s failed: %s (%d)\n", fn, DiskLib_Err2String(err),
                     (int)err);
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: failed to copy disk '%s': %s (%d).\n",
                     "DiskLibRenameInt", destination, DiskLib_Err2String(err), (int)err);
   }
   return err;
}

}  // extern "C"
