#include "datastruct/fixedMath.h"

#include <cmath>

namespace {

struct Log2Table {
   uint32_t t[257];
   Log2Table()
   {
      for (int i = 0; i < 256; i++) {
         t[i] = (uint32_t)std::floor(std::log2(1.0 + i / 256.0) * 65536.0);
      }
      t[256] = 65536;  // the next power of two, for interpolation at the top
   }
};

/* Built on first use: most programs linking this never take a logarithm. */
const Log2Table &Table()
{
   static const Log2Table table;
   return table;
}

}  // namespace

extern "C" int32_t FixedMath_Log2(uint64_t value)
{
   if (value == 0) {
      return -65536;
   }
   int high = 63 - __builtin_clzll(value);
   uint32_t index;
   uint64_t fraction = 0;
   int lowBits = 0;
   if (high <= 8) {
      index = (uint32_t)((value << (8 - high)) & 0xff);
   } else {
      lowBits = high - 8;
      index = (uint32_t)((value >> lowBits) & 0xff);
      fraction = value & ((1ULL << lowBits) - 1);
   }
   const uint32_t *t = Table().t;
   uint64_t result = (uint64_t)high * 65536 + t[index];
   if (lowBits > 0) {
      uint64_t step = t[index + 1] - t[index];
      result += (step * fraction) >> lowBits;
   }
   return (int32_t)result;
}
