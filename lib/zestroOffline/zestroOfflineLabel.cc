#include "zestroOffline/zestroOfflineLabel.h"

#include <string.h>

extern "C" bool ZestroOfflineParseLabel(const char *label, const char *word, uint32_t last,
                                        uint32_t *number)
{
   if (label == nullptr) {
      return false;
   }
   size_t wordLength = strlen(word);
   if (strncmp(label, word, wordLength) != 0) {
      return false;
   }
   const char *digits = label + wordLength;
   if (digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && digits[1] != '\0')) {
      return false;
   }
   uint64_t value = 0;
   for (const char *c = digits; *c != '\0'; c++) {
      if (*c < '0' || *c > '9') {
         return false;
      }
      value = value * 10 + (uint64_t)(*c - '0');
      if (value > last) {
         return false;
      }
   }
   if (number != nullptr) {
      *number = (uint32_t)value;
   }
   return true;
}
