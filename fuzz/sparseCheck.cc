/*
 * Fuzzes the sparse and legacy checkers with arbitrary files: the full check
 * of an extent opened without I/O never crashes or reads past the end, and a
 * repair of what it found writes only inside the file and never grows it.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "disklib/diskLib.h"
#include "disklib/sparse/sparseExtentTable.h"

namespace {

long long SizeOf(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool started = DiskLib_Init();
   if (!started) {
      abort();
   }
   const char *base = getenv("TMPDIR");
   std::string dir = base != nullptr && *base ? base : "/tmp";
   std::string name = "fuzz-sparsecheck-" + std::to_string(getpid()) + ".tqdk";
   std::string path = dir + "/" + name;
   for (const char *tail : {"", "dunfsSparse"}) {
      FILE *f = fopen(path.c_str(), "wb");
      if (f == nullptr) {
         return 0;
      }
      fwrite(data, 1, size, f);
      fclose(f);
      std::string line = "\"" + name + "\"" + tail;
      ExtentOpenParams p = {};
      p.extentType = EXTENT_TYPE_SPARSE;
      p.openFlags = DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY;
      DiskExtent *e = nullptr;
      if (DISKLIB_FAILED(SparseExtentInterface.Open(&p, line.c_str(), dir.c_str(), 0, nullptr,
                                                    &e))) {
         continue;
      }
      DiskLibCheckResult summary = {};
      void *result = nullptr;
      DiskLibError err = SparseExtentInterface.Check(e, false, &summary, &result);
      SparseExtentInterface.Close(e);
      if (DISKLIB_FAILED(err) || result == nullptr) {
         SparseExtentInterface.FreeCheckResult(result);
         continue;
      }
      p.openFlags = DISKLIB_OPEN_NOIO;
      if (DISKLIB_SUCCEEDED(SparseExtentInterface.Open(&p, line.c_str(), dir.c_str(), 0, nullptr,
                                                       &e))) {
         SparseExtentInterface.Repair(e, result);
         SparseExtentInterface.Close(e);
      }
      SparseExtentInterface.FreeCheckResult(result);
      if (SizeOf(path) > (long long)size) {
         abort();   /* a repair must never grow the file */
      }
   }
   unlink(path.c_str());
   return 0;
}
