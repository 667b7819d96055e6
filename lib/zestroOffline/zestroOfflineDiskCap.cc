/*
 * Scheduling cap texts, both ways; see zestroOfflineDiskCap.h.  Writing picks
 * the largest unit that keeps the value exact, then, while the number does
 * not fit in 32 bits, a larger one that drops the remainder.
 */
#include "zestroOffline/zestroOfflineDiskCap.h"

#include <ctype.h>
#include <stdio.h>
#include <strings.h>

#include "log/log.h"
#include "string/str.h"

namespace {

// Indexed by power of 1024: the blank at 0 means no letter, k is 1 and E is 6, so a shift of 10
// starts at k.
const char kUnits[] = " kMGTPE";
const int kUnitCount = 7;

int64_t ShiftLeftSaturating(uint64_t number, int bits)
{
   if (bits <= 0) {
      return (int64_t)number;
   }
   // Compared before shifting, so no high bit is lost: at shift 0, 7e gives 7 << 60, while 8e
   // exceeds INT64_MAX >> 60, which is 7, and saturates.
   if (bits >= 63 || number > ((uint64_t)INT64_MAX >> bits)) {
      return number == 0 ? 0 : INT64_MAX;
   }
   return (int64_t)(number << bits);
}

}  // namespace

extern "C" {

int64_t ZestroOfflineDiskReadCap(const char *text, int shift, const char *key)
{
   if (text == NULL || text[0] == '\0' || strcasecmp(text, "none") == 0) {
      return -1;
   }
   if (strcasecmp(text, "off") == 0) {
      return -2;
   }
   const char *p = text;
   uint64_t number = 0;
   while (isdigit((unsigned char)*p)) {
      number = number * 10 + (uint64_t)(*p - '0');
      // Checked after each digit, so the 64-bit product cannot wrap however long the digits run;
      // the value left above the limit makes the test after the loop reject the text.
      if (number > UINT32_MAX) {
         break;
      }
      p++;
   }
   if (p == text || number > UINT32_MAX) {
      Log("%s: Ignoring invalid value %s for %s.\n", "DiskGetSchedCap", text, key);
      return -1;
   }
   while (*p == ' ' || *p == '\t') {
      p++;
   }
   int letter = tolower((unsigned char)*p);
   switch (letter) {
   case '\0':
      return number == 0 ? -2 : (int64_t)number;
   case 'k':
      return ShiftLeftSaturating(number, 10 - shift);
   case 'm':
      return ShiftLeftSaturating(number, 20 - shift);
   case 'g':
      return ShiftLeftSaturating(number, 30 - shift);
   case 't':
      return ShiftLeftSaturating(number, 40 - shift);
   case 'p':
      return ShiftLeftSaturating(number, 50 - shift);
   case 'e':
      return ShiftLeftSaturating(number, 60 - shift);
   case 'j':
      return (int64_t)(number >> shift);
   default:
      Log("%s: Ignoring unknown multiplier %s for %s.\n", "DiskGetSchedCap", p, key);
      return (int64_t)number;
   }
}

void ZestroOfflineDiskCapText(int64_t value, int shift, char *out, size_t outSize)
{
   if (value == 0) {
      // A plain 0 would read back as off (-2).
      Str_Snprintf(out, outSize, "0k");
      return;
   }
   if (value == -2) {
      Str_Snprintf(out, outSize, "off");
      return;
   }
   if (value < 0) {
      Str_Snprintf(out, outSize, "none");
      return;
   }
   uint64_t number = (uint64_t)value;
   int unit = shift / 10;
   // Exact steps only: at shift 0, 3145728 becomes 3072, then 3, written 3M.
   while (number % 1024 == 0 && unit + 1 < kUnitCount) {
      number /= 1024;
      unit++;
   }
   // The reader rejects numbers above UINT32_MAX, so precision is given up here: 4294967297 at
   // shift 0 becomes 4194304k.
   while (number > UINT32_MAX && unit + 1 < kUnitCount) {
      number /= 1024;
      unit++;
   }
   // Reached only when the units run out first; at shift 0 even INT64_MAX stops earlier, at
   // 8388607T.
   if (number > UINT32_MAX) {
      number = UINT32_MAX;
   }
   if (kUnits[unit] == ' ') {
      Str_Snprintf(out, outSize, "%llu", (unsigned long long)number);
   } else {
      Str_Snprintf(out, outSize, "%llu%c", (unsigned long long)number, kUnits[unit]);
   }
}

}  // extern "C"
