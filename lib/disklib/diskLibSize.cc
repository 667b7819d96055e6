// Space accounting of open disks and the limits of creates and grows.
#include "disklib/diskLibSize.h"

#include <string.h>

#include "disklib/chain.h"
#include "disklib/diskLibInt.h"

// Answers how much space a range of a disk's links takes, by asking the chain's own GetSize
// operation and adding the figures of a digest disk if the handle carries one. The other two calls
// are narrower forms that end in DiskLib_GetSize, so its checks of library and handle cover them
// as well. Nothing is kept between calls.
#define SIZELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_SIZE   : " fmt, ##__VA_ARGS__)

extern "C" {

DiskLibError DiskLib_GetSize(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                             uint32_t flags, DiskLinkSize *size)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (handle == nullptr || size == nullptr || handle->chain == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskChain *chain = handle->chain;
   DiskLinkSize digest = {};
   DiskHandle digestHandle = static_cast<DiskHandle>(handle->digestHandle);
   // The digest disk is measured first, over the same range, so a failure there returns before
   // size is written.
   if (digestHandle != nullptr) {
      DiskLibError err = DiskLib_GetSize(digestHandle, linkOffset, numLinks, flags, &digest);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   DiskLibError err = chain->ops->GetSize(chain, linkOffset, numLinks, flags, size);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Only the counts are summed; the rest of size stays as the disk's own links reported it.
   for (int k = 0; k < 4; k++) {
      size->count[k] += digest.count[k];
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_GetSizeAll(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                                DiskLinkSize *size)
{
   return DiskLib_GetSize(handle, linkOffset, numLinks, 0, size);
}

DiskLibError DiskLib_GetLinkSpaceUsed(DiskHandle handle, uint32_t linkOffset,
                                      uint32_t numLinks, uint64_t figures[4])
{
   if (figures == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskLinkSize size = {};
   DiskLibError err = DiskLib_GetSizeAll(handle, linkOffset, numLinks, &size);
   // On failure the caller's figures keep their old contents.
   if (DISKLIB_SUCCEEDED(err)) {
      memcpy(figures, size.count, sizeof size.count);
   }
   return err;
}

}  // extern "C"
