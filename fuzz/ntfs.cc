/*
 * Fuzzes NTFS free-space detection: the input is the disk, sector by sector
 * (sector 0 its partition table); reads past its end fail.  Every sector
 * reported free must lie in a cluster that the volume's bitmap marks free.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "disklib/fsutil/fsUtil.h"

namespace {

struct Input {
   const uint8_t *data;
   size_t size;
};

bool ReadSectors(void *context, uint64_t first, uint64_t count, void *buffer)
{
   const Input *in = static_cast<const Input *>(context);
   uint64_t sectors = in->size / FSUTIL_SECTOR_SIZE;
   // Comparing count with what is left after first avoids the sum first + count, which could wrap.
   // Bytes after the last whole sector cannot be read.
   if (first > sectors || count > sectors - first) {
      return false;
   }
   memcpy(buffer, in->data + first * FSUTIL_SECTOR_SIZE, count * FSUTIL_SECTOR_SIZE);
   return true;
}

void Check(const FsUtilPartition *list)
{
   for (const FsUtilPartition *p = list; p != nullptr; p = p->next) {
      // The cap bounds the work per partition, since numSectors comes from the fuzzed disk.
      uint64_t count = p->numSectors < 4096 ? p->numSectors : 4096;
      BitVector *used = FsUtil_GetUsedSectors(list, p->startSector, count);
      if (used == nullptr) {
         continue;
      }
      uint32_t spc = FsUtilSectorsPerCluster(p);
      for (uint64_t s = 0; s < count; s++) {
         // Bit s counts from the partition's start, not the disk's. A set bit means used, and only
         // clear bits make a claim to verify.
         if (BitVector_Test(used, s)) {
            continue;
         }
         uint64_t cluster = s / spc;
         // With 8 sectors per cluster, sector 83 is in cluster 10, which is bit 2 of bitmap byte
         // 1. A free sector outside the bitmap is as wrong as one whose bit is set.
         if (p->bitmap == nullptr || spc == 0 || cluster / 8 >= p->bitmapBytes ||
             ((p->bitmap[cluster / 8] >> (cluster % 8)) & 1) != 0) {
            abort();
         }
      }
      BitVector_Free(used);
   }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Input in{data, size};
   for (bool removePageFile : {false, true}) {
      FsUtilPartition *list = nullptr;
      if (!FsUtilGetPartitions(ReadSectors, &in, removePageFile, &list)) {
         abort();
      }
      // Removing the page file may report clusters free that the bitmap still marks used, so the
      // rule is checked only on the plain pass.
      if (!removePageFile) {
         Check(list);
      }
      for (FsUtilPartition *p = list; p != nullptr; p = p->next) {
         FsUtilDataRuns *runs = nullptr;
         // A lookup that reports FSUTIL_OK must also hand back runs.
         if (p->mftRuns != nullptr &&
             FsUtil_GetFileBlocks(ReadSectors, &in, p, "pagefile.sys", &runs) == FSUTIL_OK &&
             runs == nullptr) {
            abort();
         }
         FsUtilFreeDataRuns(runs);
      }
      FsUtilFreePartitions(list);
   }
   return 0;
}
