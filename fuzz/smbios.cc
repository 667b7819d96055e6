/*
 * Fuzzes the SMBIOS reader's parsing of firmware memory: the input is both
 * a legacy BIOS area searched for the entry point and a structure table
 * walked for the System Information strings.  Nothing outside the input is
 * read; found strings are NUL-terminated texts.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "vmhostsvcs/vmhsInt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // Exact-size copies, so a read past the end is seen by the sanitizers.
   std::vector<uint8_t> area(data, data + size);
   int64_t at = SMBIOSFindEntryPoint(area.data(), area.size());
   if (at >= 0 && (size_t)at + 31 > size) {
      abort();
   }
   SMBIOSSystemInfo *info = SMBIOSParseSystemInfo(area.data(), area.size());
   if (info != nullptr) {
      if (strlen(info->vendor) > size + 7 || strlen(info->model) > size + 7) {
         abort();
      }
      SMBIOS_FreeSystemInfo(info);
   }
   return 0;
}
