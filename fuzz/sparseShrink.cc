/*
 * Fuzzes the in-place shrink and the copying defragment with arbitrary
 * files: whatever the tables say, neither crashes, reads past the file or
 * allocates without bound.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "disklib/diskLib.h"
#include "disklib/sparseExtent.h"
#include "disklib/sparseExtentInt.h"
#include "disklib/sparseMaintenance.h"
#include "fuzzScratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool started = DiskLib_Init();
   if (!started) {
      abort();
   }
   const std::string path = FuzzScratchDir("fuzz-sparse-shrink") + "/x.tqdk";
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      return 0;
   }
   fwrite(data, 1, size, f);
   fclose(f);
   std::string line = "\"" + path + "\"";
   SparseExtent *e = nullptr;
   /* Big capacities only cost time: the walk is per grain. */
   if (DISKLIB_SUCCEEDED(SparseExtent_OpenFile(line.c_str(), "", 0, 0, &e))) {
      bool small = SparseExtent_Capacity(e) <= (1u << 20);
      if (small) {
         SparseExtentShrinkInPlace(e, false, nullptr);
      }
      SparseExtent_CloseFile(e);
      if (small) {
         SparseExtentCopyCompact(path.c_str(), 0, false, nullptr, nullptr);
         SparseExtentCopyCompact(path.c_str(), 1, true, nullptr, nullptr);
      }
   }
   unlink(path.c_str());
   unlink((path + "-dfgshkgrw-tmp").c_str());
   return 0;
}
