/*
 * Fuzzes the sparse extent open with arbitrary files: a read-only open and a
 * read of every grain (the first 2^20 sectors) never crash, overrun or
 * allocate without bound.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/sparse/sparseExtent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool started = DiskLib_Init();
   if (!started) {
      abort();
   }
   const char *base = getenv("TMPDIR");
   // The process id keeps parallel fuzzing processes from overwriting each other's file; an unset
   // or empty TMPDIR falls back to /tmp.
   std::string path = std::string(base != nullptr && *base ? base : "/tmp") +
                      "/fuzz-sparse-" + std::to_string(getpid()) + ".tqdk";
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      return 0;
   }
   fwrite(data, 1, size, f);
   fclose(f);
   // The same file is opened twice, with only the text after the quoted path changed. A refused
   // open moves on to the next form, so the unlink below is still reached.
   for (const char *tail : {"", "dunfsSparse"}) {
      std::string line = "\"" + path + "\"" + tail;
      SparseExtent *e = nullptr;
      if (DISKLIB_FAILED(SparseExtent_OpenFile(line.c_str(), "", DISKLIB_OPEN_RDONLY, 0, &e))) {
         continue;
      }
      uint64_t grain = SparseExtent_GrainSize(e);
      uint64_t end = SparseExtent_Capacity(e) < (1u << 20) ? SparseExtent_Capacity(e) : 1u << 20;
      std::vector<uint8_t> buf(grain * 512);
      for (uint64_t s = 0; s < end; s += grain) {
         // The last read is cut to the end: with 100 sectors and a grain of 64, the reads are 64
         // and 36 sectors.
         uint64_t n = end - s < grain ? end - s : grain;
         SparseExtent_ReadSync(e, s, n, buf.data());
      }
      SparseExtent_CloseFile(e);
   }
   unlink(path.c_str());
   return 0;
}
