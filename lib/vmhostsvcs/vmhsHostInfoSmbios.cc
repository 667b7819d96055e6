/*
 * The SMBIOS reader behind the host information: the system manufacturer
 * and product name of the firmware's System Information structure, found
 * through the SMBIOS 2.x 32-bit entry point in the legacy BIOS area of
 * physical memory ("/dev/mem", through the host-path seam, so tests read a
 * fixture file).  Reading /dev/mem needs privileges an ordinary user lacks;
 * the reader then answers none.
 *
 * Entry point (little-endian): anchor "_SM_" (0), length L (5), checksum
 * over L bytes; intermediate anchor "_DMI_" (16) with a checksum over the
 * 15 bytes 16-30; structure table length (22, 16-bit) and physical address
 * (24, 32-bit).  A structure: type (0), formatted length (1), handle, the
 * rest of the formatted area, then NUL-terminated strings ended by an empty
 * one.  System Information (type 1): manufacturer string number (4),
 * product string number (5).  Nothing outside what was read is looked at.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "core/err.h"
#include "system/hostPath.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

constexpr uint64_t kAreaStart = 0xF0000;
constexpr size_t kAreaSize = 64 * 1024;
constexpr size_t kEntryMinimum = 31;   /* bytes the entry point's fields reach */

uint16_t Le16(const uint8_t *p)
{
   return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t Le32(const uint8_t *p)
{
   return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
          ((uint32_t)p[3] << 24);
}

uint8_t Sum(const uint8_t *p, size_t length)
{
   uint8_t sum = 0;
   for (size_t i = 0; i < length; i++) {
      sum = (uint8_t)(sum + p[i]);
   }
   return sum;
}

/* String number n of the structure whose string set starts at strings. */
std::string StringOf(const uint8_t *strings, const uint8_t *end, uint8_t n)
{
   if (n == 0) {
      return "Unknown";
   }
   const uint8_t *p = strings;
   for (uint8_t i = 1; p < end; i++) {
      const uint8_t *nul = static_cast<const uint8_t *>(memchr(p, 0, (size_t)(end - p)));
      if (nul == nullptr || nul == p) {
         return "Unknown";   /* unterminated, or the set ended before n */
      }
      if (i == n) {
         return std::string(reinterpret_cast<const char *>(p), (size_t)(nul - p));
      }
      p = nul + 1;
   }
   return "Unknown";
}

}  // namespace

extern "C" {

bool SMBIOSReadPhysical(void *destination, uint64_t address, size_t length)
{
   char *path = HostPath_Get("/dev/mem");
   int fd = path != nullptr ? Posix_Open(path, O_RDONLY | O_CLOEXEC, 0) : -1;
   free(path);
   if (fd < 0) {
      Warning("SMBIOS: can't open /dev/mem: %s\n", Err_ErrString());
      return false;
   }
   long page = sysconf(_SC_PAGESIZE);
   uint64_t start = address & ~(uint64_t)(page - 1);
   size_t span = length + (size_t)(address - start);
   void *map = mmap(nullptr, span, PROT_READ, MAP_PRIVATE, fd, (off_t)start);
   if (map == MAP_FAILED) {
      Warning("SMBIOS: can't mmap /dev/mem: %s\n", Err_ErrString());
      close(fd);
      return false;
   }
   /* A fixture shorter than the range would fault past its end. */
   struct stat st;
   bool inside = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                 (uint64_t)st.st_size >= address + length;
   if (inside) {
      memcpy(destination, static_cast<const uint8_t *>(map) + (address - start), length);
   } else {
      Warning("SMBIOS: can't mmap /dev/mem: %s\n", Err_Errno2String(ENXIO));
   }
   munmap(map, span);
   close(fd);
   return inside;
}

int64_t SMBIOSFindEntryPoint(const uint8_t *area, size_t size)
{
   for (size_t at = 0; at + kEntryMinimum <= size; at++) {
      const uint8_t *ep = area + at;
      if (memcmp(ep, "_SM_", 4) != 0) {
         continue;
      }
      uint8_t length = ep[5];
      if (at + length > size) {
         continue;
      }
      if (length != 0 && Sum(ep, length) != 0) {
         continue;
      }
      if (memcmp(ep + 16, "_DMI_", 5) != 0 || Sum(ep + 16, 15) != 0) {
         continue;
      }
      return (int64_t)at;
   }
   return -1;
}

SMBIOSSystemInfo *SMBIOSParseSystemInfo(const uint8_t *table, size_t length)
{
   const uint8_t *end = table + length;
   const uint8_t *p = table;
   while (end - p >= 2 && p[0] != 1) {
      const uint8_t *q = p + p[1] + 2;
      if (q > end) {
         return nullptr;
      }
      while (!(q[-1] == 0 && q[-2] == 0)) {
         if (++q > end) {
            return nullptr;
         }
      }
      p = q;
   }
   if (end - p < 2 || p[1] < 6 || p[1] > end - p) {
      return nullptr;
   }
   SMBIOSSystemInfo *info = static_cast<SMBIOSSystemInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->vendor = Util_SafeStrdup(StringOf(p + p[1], end, p[4]).c_str());
   info->model = Util_SafeStrdup(StringOf(p + p[1], end, p[5]).c_str());
   return info;
}

SMBIOSSystemInfo *SMBIOS_GetSystemInfo(void)
{
   std::vector<uint8_t> area(kAreaSize);
   if (!SMBIOSReadPhysical(area.data(), kAreaStart, area.size())) {
      return nullptr;
   }
   int64_t at = SMBIOSFindEntryPoint(area.data(), area.size());
   if (at < 0) {
      Warning("SMBIOS: can't find host SMBIOS entry point.\n");
      return nullptr;
   }
   const uint8_t *ep = area.data() + at;
   uint16_t length = Le16(ep + 22);
   uint32_t address = Le32(ep + 24);
   std::vector<uint8_t> table(length);
   if (length == 0 || !SMBIOSReadPhysical(table.data(), address, length)) {
      return nullptr;
   }
   return SMBIOSParseSystemInfo(table.data(), table.size());
}

void SMBIOS_FreeSystemInfo(SMBIOSSystemInfo *info)
{
   if (info != nullptr) {
      free(info->vendor);
      free(info->model);
      free(info);
   }
}

}  // extern "C"
