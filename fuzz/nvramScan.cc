/*
 * Fuzzes opening NVRAM files: the input is the file.  A file that opens must
 * take a write and a delete, and open again with the entry's value.  The
 * files live in a memory scratch directory: the write's syncs are the
 * product's, their cost is not what is measured.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "fuzzScratch.h"
#include "nvram/nvram.h"
#include "objlib/objlib.h"

namespace {

const std::string &Dir()
{
   static const std::string dir = [] {
      if (!ObjLib_Init()) {
         abort();
      }
      return FuzzScratchDir("nvramScan");
   }();
   return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string path = Dir() + "/vm.nvram";
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
      abort();
   }
   for (bool readOnly : {true, false}) {
      NvramMgr *h = nullptr;
      if (Nvrammgr_Open(path.c_str(), readOnly, nullptr, nullptr, nullptr, nullptr, &h) != 0) {
         continue;
      }
      size_t length = 0;
      Nvrammgr_GetEntrySize(h, "CMOS", &length);
      uint8_t value[64] = {};
      Nvrammgr_ReadEntry(h, "CMOS", value, sizeof value);
      if (!readOnly) {
         static const char text[] = "fuzz";
         if (Nvrammgr_WriteEntry(h, "FUZZ", text, sizeof text) != 0 ||
             Nvrammgr_DeleteEntry(h, "CMOStimB") == (ObjLibError)OBJLIB_CLASS_READONLY) {
            abort();
         }
         Nvrammgr_Close(h);
         h = nullptr;
         char back[sizeof text] = {};
         if (Nvrammgr_Open(path.c_str(), true, nullptr, nullptr, nullptr, nullptr, &h) != 0 ||
             Nvrammgr_ReadEntry(h, "FUZZ", back, sizeof back) != 0 ||
             memcmp(back, text, sizeof text) != 0) {
            abort();
         }
      }
      Nvrammgr_Close(h);
   }
   unlink(path.c_str());
   unlink((path + ".invalid").c_str());
   return 0;
}
