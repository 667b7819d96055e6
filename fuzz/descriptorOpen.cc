/*
 * Fuzzes the opening of a link's descriptor from a file of arbitrary bytes:
 * recognition, the legacy readers, the sparse header peeks and the package
 * reader.  No crash or overrun; a success returns a descriptor, a failure
 * none.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "disklib/descriptors/descriptor.h"
#include "disklib/diskLib.h"
#include "disklib/extent/extentInterface.h"
#include "fuzzScratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool started = DiskLib_Init();
   /* One file for every input, in a scratch directory that goes with the
    * process. */
   static const std::string path = FuzzScratchDir("norvane-fuzz-descopen") + "/input";
   if (!started) {
      abort();
   }
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      abort();
   }
   fwrite(data, 1, size, f);
   fclose(f);
   DiskLibOpenParams p = {};
   p.path = path.c_str();
   p.openFlags = DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY;
   Descriptor *d = nullptr;
   DiskExtent *first = nullptr;
   DiskLibError err = DescriptorOpen(&p, &d, nullptr, &first);
   if (DISKLIB_SUCCEEDED(err) != (d != nullptr)) {
      abort();
   }
   DescriptorCloseExtents(first);
   DescriptorFree(d);
   return 0;
}
