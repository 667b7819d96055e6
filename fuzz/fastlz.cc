/*
 * Fuzzes the FastLZ expander with arbitrary blocks into exactly sized
 * outputs (any overrun shows under the address sanitizer), and checks that
 * the input compressed at either level expands back to itself.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fastlz/fastlz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   for (size_t maxOut : {(size_t)1, size, size * 4 + 16, (size_t)70000}) {
      std::vector<uint8_t> out(maxOut);
      if (FastLZ_Decompress(data, size, out.data(), maxOut) > maxOut) {
         abort();
      }
   }
   if (size == 0) {
      return 0;
   }
   for (int level : {1, 2}) {
      std::vector<uint8_t> packed(FASTLZ_BOUND(size));
      size_t n = FastLZ_Compress(level, data, size, packed.data(), packed.size());
      if (n == 0 || n > packed.size()) {
         abort();
      }
      std::vector<uint8_t> back(size);
      if (FastLZ_Decompress(packed.data(), n, back.data(), size) != size ||
          memcmp(back.data(), data, size) != 0) {
         abort();
      }
   }
   return 0;
}
