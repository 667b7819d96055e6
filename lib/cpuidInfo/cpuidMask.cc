/*
 * The mask-text test of cpuidMask.h.  Counting stops being meaningful past
 * 32 characters, so the walk ends there.
 */
#include "cpuidInfo/cpuidMask.h"

#include <string.h>

namespace {

const unsigned kMaskBits = 32;

bool IsMaskChar(char c)
{
   return c != '\0' && strchr("-01FHRTXfhrtx", c) != nullptr;
}

}  // namespace

extern "C" bool CPUID_IsValidMaskString(const char *text)
{
   if (text == nullptr) {
      return false;
   }
   unsigned count = 0;
   for (const char *p = text; *p != '\0'; p++) {
      if (IsMaskChar(*p) && ++count > kMaskBits) {
         return false;
      }
   }
   return count == kMaskBits;
}
