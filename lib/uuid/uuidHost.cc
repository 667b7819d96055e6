/*
 * The host's identity for location UUIDs: the SMBIOS system UUID, read from
 * the Linux firmware interfaces in a fixed order of fallbacks (the DMI entry
 * file, the DMI tables file, the EFI system table, a scan of legacy BIOS
 * memory), else the host id, else a digest of the machine identifier.
 *
 * Every firmware path goes through the host-path seam, so tests search
 * fixture tables under a temporary root.  Every source closes what it opened
 * on every path and reads nothing outside what it mapped or read: mappings
 * of a regular file (a fixture) must lie inside the file.
 *
 * SMBIOS structure: type (byte 0), length of the formatted area (byte 1),
 * handle (bytes 2-3), the rest of the formatted area, then a string set that
 * ends in two NUL bytes.  System Information (type 1) holds the system UUID
 * in bytes 8-23 when its length is at least 24.  Multi-byte fields of the
 * entry points are little-endian, as the firmware writes them on x86.
 */
#include "uuid/uuid.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file/fileIO.h"
#include "log/log.h"
#include "core/err.h"
#include "system/hostPath.h"
#include "system/hostinfo.h"
#include "system/posix.h"
#include "string/str.h"
#include "uuid/uuidInt.h"

namespace {

/* Process-wide state of the searches (see the header: one thread at a time). */
char gHostField[UUID_HOST_FIELD_SIZE];
bool gSearched;
bool gNotFoundReported;
bool gFoundReported;
bool gHostIdKnown;
bool gHostIdValid;
uint32_t gHostId;

constexpr size_t kMaxTablesFileSize = 16u << 20;   /* far above any real table */
constexpr size_t kReadChunk = 4096;
constexpr size_t kLegacyAreaStart = 0xF0000;
constexpr size_t kLegacyAreaEnd = 0x100000;

/* Diagnostics of the first search only. */
class SearchLog {
public:
   explicit SearchLog(bool quiet) : quiet_(quiet) {}

   [[gnu::format(printf, 2, 3)]] void operator()(const char *format, ...) const
   {
      if (quiet_) {
         return;
      }
      va_list args;
      va_start(args, format);
      LogV(LOG_ROUTE(0, LOG_INFO), format, args);
      va_end(args);
   }

private:
   bool quiet_;
};

class Fd {
public:
   explicit Fd(int fd) : fd_(fd) {}
   ~Fd()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   Fd(const Fd &) = delete;
   Fd &operator=(const Fd &) = delete;
   int get() const { return fd_; }

private:
   int fd_;
};

/* A read-only mapping of [address, address + length) of a memory device or
 * a fixture file; unmapped on destruction. */
class Mapping {
public:
   Mapping(int fd, uint64_t address, size_t length)
   {
      long page = sysconf(_SC_PAGESIZE);
      uint64_t start = address & ~(uint64_t)(page - 1);
      size_t offset = (size_t)(address - start);
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
          (uint64_t)st.st_size < address + length) {
         errno = ENXIO;   /* a fixture that ends early: no bytes to see */
         return;
      }
      void *base = mmap(nullptr, offset + length, PROT_READ, MAP_SHARED, fd, (off_t)start);
      if (base == MAP_FAILED) {
         return;
      }
      base_ = base;
      size_ = offset + length;
      data_ = static_cast<const uint8_t *>(base) + offset;
   }
   ~Mapping()
   {
      if (base_ != nullptr) {
         munmap(base_, size_);
      }
   }
   Mapping(const Mapping &) = delete;
   Mapping &operator=(const Mapping &) = delete;

   const uint8_t *data() const { return data_; }

private:
   void *base_ = nullptr;
   size_t size_ = 0;
   const uint8_t *data_ = nullptr;
};

uint16_t Le16(const uint8_t *p)
{
   return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t Le32(const uint8_t *p)
{
   return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
          ((uint32_t)p[3] << 24);
}

std::string Host(const char *path)
{
   char *hostPath = HostPath_Get(path);
   std::string out = hostPath != nullptr ? hostPath : path;
   free(hostPath);
   return out;
}

int OpenPrivileged(const std::string &path)
{
   return FileIO_PrivilegedPosixOpen(path.c_str(), O_RDONLY | O_CLOEXEC);
}

/* The firmware entry the search reads first. */
constexpr char kDmiEntry[] = "/sys/firmware/dmi/entries/1-0/raw";

bool FromDmiEntry(const SearchLog &log, uint8_t uuid[UUID_SIZE])
{
   std::string path = Host(kDmiEntry);
   Fd fd(OpenPrivileged(path));
   if (fd.get() < 0) {
      log("UUID: Unable to open %s: %s\n", path.c_str(), Err_ErrString());
      return false;
   }
   if (lseek(fd.get(), 8, SEEK_SET) != 8) {
      log("UUID: lseek failed on %s: %s\n", path.c_str(), Err_ErrString());
      return false;
   }
   ssize_t n = read(fd.get(), uuid, UUID_SIZE);
   if (n != UUID_SIZE) {
      log("UUID: read failed on %s: %s\n", path.c_str(),
          n < 0 ? Err_ErrString() : "short read");
      return false;
   }
   return true;
}

bool FromDmiTables(const SearchLog &log, uint8_t uuid[UUID_SIZE])
{
   std::string path = Host("/sys/firmware/dmi/tables/DMI");
   Fd fd(OpenPrivileged(path));
   if (fd.get() < 0) {
      log("UUID: Unable to open %s: %s\n", path.c_str(), Err_ErrString());
      return false;
   }
   struct stat st;
   if (fstat(fd.get(), &st) != 0) {
      log("UUID: Unable to stat %s: %s\n", path.c_str(), Err_ErrString());
      return false;
   }
   size_t size = (size_t)st.st_size;
   if (st.st_size < 0 || size > kMaxTablesFileSize) {
      log("UUID: Unable to stat %s: %s\n", path.c_str(), Err_Errno2String(EFBIG));
      return false;
   }
   std::vector<uint8_t> table(size);
   size_t got = 0;
   while (got < size) {
      ssize_t n = read(fd.get(), table.data() + got, std::min(kReadChunk, size - got));
      if (n < 0) {
         log("UUID: Unable to read %s: %s\n", path.c_str(), Err_ErrString());
         return false;
      }
      if (n == 0) {
         log("UUID: Short read on %s: expected %zu observed %zu\n", path.c_str(), size, got);
         return false;
      }
      got += (size_t)n;
   }
   return UUIDSmbiosWalk(table.data(), table.data() + size, -1, uuid);
}

/* The SMBIOS entry point address from the EFI system table, 0 when none. */
uint64_t EfiSmbiosAddress(const SearchLog &log)
{
   std::string path = Host("/sys/firmware/efi/systab");
   int rawFd = OpenPrivileged(path);
   FILE *file = rawFd >= 0 ? fdopen(rawFd, "r") : nullptr;
   if (file == nullptr) {
      log("UUID: Unable to open /sys/firmware/efi/systab: %s\n", Err_ErrString());
      if (rawFd >= 0) {
         close(rawFd);
      }
      return 0;
   }
   uint64_t address = 0;
   char *line = nullptr;
   while (StdIO_ReadNextLine(file, &line, 511, nullptr) == STDIO_READ_LINE) {
      unsigned long value = 0;
      bool match = sscanf(line, "SMBIOS=0x%lx", &value) == 1;
      free(line);
      line = nullptr;
      if (match) {
         address = value;
         break;
      }
   }
   fclose(file);
   if (address == 0) {
      log("UUID: Unable to locate SMBIOS header offset.\n");
   }
   return address;
}

bool FromEfi(const SearchLog &log, uint8_t uuid[UUID_SIZE])
{
   uint64_t entryAddress = EfiSmbiosAddress(log);
   if (entryAddress == 0) {
      return false;
   }
   Fd fd(OpenPrivileged(Host("/dev/mem")));
   if (fd.get() < 0) {
      log("UUID: Unable to open /dev/mem: %s\n", Err_ErrString());
      return false;
   }
   Mapping entry(fd.get(), entryAddress, 4096);
   if (entry.data() == nullptr) {
      log("UUID: SMBIOS Structure Table Entry Point mmap failed: %s\n", Err_ErrString());
      return false;
   }
   const uint8_t *ep = entry.data();
   if (memcmp(ep, "_SM_", 4) != 0 || memcmp(ep + 16, "_DMI_", 5) != 0) {
      log("UUID: failed to find _DMI_ signature.\n");
      return false;
   }
   uint16_t length = Le16(ep + 22);
   uint32_t address = Le32(ep + 24);
   uint16_t count = Le16(ep + 28);

   Mapping table(fd.get(), address, length);
   if (table.data() == nullptr) {
      log("UUID: SMBIOS table data mmap failed: %s\n", Err_ErrString());
      return false;
   }
   return UUIDSmbiosWalk(table.data(), table.data() + length, count, uuid);
}

bool FromLegacyScan(const SearchLog &log, uint8_t uuid[UUID_SIZE])
{
   Fd fd(OpenPrivileged(Host("/dev/mem")));
   if (fd.get() < 0) {
      log("UUID: Unable to open /dev/mem: %s\n", Err_ErrString());
      return false;
   }
   Mapping area(fd.get(), 0, kLegacyAreaEnd);
   if (area.data() == nullptr) {
      log("UUID: mem search area mmap failed: %s\n", Err_ErrString());
      return false;
   }

   unsigned int length = 0;
   uint32_t address = 0;
   uint16_t count = 0;
   for (size_t at = kLegacyAreaStart; at + 15 <= kLegacyAreaEnd; at += 16) {
      const uint8_t *ep = area.data() + at;
      if (memcmp(ep, "_DMI_", 5) != 0) {
         continue;
      }
      log("UUID: Found _DMI_ signature.\n");
      uint8_t sum = 0;
      for (int i = 0; i < 15; i++) {
         sum = (uint8_t)(sum + ep[i]);
      }
      if (sum != 0) {
         log("UUID: Checksum validation failed.\n");
         continue;
      }
      length = Le16(ep + 6);
      address = Le32(ep + 8);
      count = Le16(ep + 12);
      break;
   }
   if (length == 0) {
      log("UUID: len (%u) validation failed.\n", length);
      return false;
   }

   Mapping table(fd.get(), address, length);
   if (table.data() == nullptr) {
      log("UUID: SMBIOS memory mmap failed: %s\n", Err_ErrString());
      return false;
   }
   return UUIDSmbiosWalk(table.data(), table.data() + length, count, uuid);
}

/* What gethostid() answers, reading its file through the host-path seam
 * first. */
uint32_t HostId()
{
   Fd fd(Posix_Open(Host("/etc/hostid").c_str(), O_RDONLY | O_CLOEXEC));
   int32_t id = 0;
   if (fd.get() >= 0 && read(fd.get(), &id, sizeof id) == (ssize_t)sizeof id) {
      return (uint32_t)id;
   }
   return (uint32_t)gethostid();
}

bool HostIdIsValid(uint32_t id)
{
   return id != 0 && id != 0xFFFFFFFFu && id != 0x7F0100u && id != 0x7F0101u;
}

/* The spaced form of the machine-identifier UUID. */
std::string MachineIdUuid()
{
   uint32_t nameHash = 0;
   uint64_t hardwareId = 0;
   Hostinfo_MachineID(&nameHash, &hardwareId);

   uint8_t digest[UUID_SHA1_SIZE];
   const void *part = hardwareId != 0 ? (const void *)&hardwareId : (const void *)&nameHash;
   size_t length = hardwareId != 0 ? sizeof hardwareId : sizeof nameHash;
   if (!UUIDSha1(&part, &length, 1, digest)) {
      return "";
   }
   digest[0] = 'R';
   char *text = UUID_ConvertToText(digest);
   std::string out = text;
   free(text);
   return out;
}

}  // namespace

bool UUIDSmbiosWalk(const uint8_t *start, const uint8_t *end, int32_t count,
                    uint8_t uuid[UUID_SIZE])
{
   uint8_t candidate[UUID_SIZE];
   bool have = false;
   const uint8_t *p = start;

   if (start == nullptr || end <= start || count == 0) {
      return false;
   }
   for (;;) {
      if (end - p < 2) {
         break;   /* the end falls inside a structure header */
      }
      uint8_t type = p[0];
      uint8_t length = p[1];
      if (type == 1 && length >= 24 && length <= end - p) {
         const uint8_t *bytes = p + 8;
         bool allEqual = true;
         for (int i = 1; i < UUID_SIZE; i++) {
            allEqual = allEqual && bytes[i] == bytes[0];
         }
         if (!allEqual) {
            memcpy(candidate, bytes, UUID_SIZE);
            have = true;
         }
      }
      if (length > end - p) {
         return false;   /* lands beyond the table */
      }
      const uint8_t *q = p + length;
      while (q + 1 < end && !(q[0] == 0 && q[1] == 0)) {
         q++;
      }
      if (q + 1 >= end) {
         break;   /* the end falls inside the string set */
      }
      q += 2;
      if (q == end) {
         break;
      }
      if (count > 0 && --count == 0) {
         return false;   /* the count is used up before the end */
      }
      p = q;
   }
   if (have) {
      memcpy(uuid, candidate, UUID_SIZE);
   }
   return have;
}

void UUIDHostSearchReset(void)
{
   gSearched = false;
   gNotFoundReported = false;
   gFoundReported = false;
   gHostIdKnown = false;
   gHostIdValid = false;
   gHostId = 0;
}

/* Whether the search will likely end in the machine identifier's digest, as
 * far as the firmware entry it reads first tells; reads nothing else. */
bool UUIDHostSearchMayDigest(void)
{
   return access(Host(kDmiEntry).c_str(), F_OK) != 0;
}

const char *UUIDHostSearch(int schemeControl)
{
   SearchLog log(gSearched);
   gSearched = true;

   uint8_t uuid[UUID_SIZE];
   std::string result;
   if (FromDmiEntry(log, uuid) || FromDmiTables(log, uuid) || FromEfi(log, uuid) ||
       FromLegacyScan(log, uuid)) {
      char *text = UUID_ConvertToText(uuid);
      result = text;
      free(text);
      if (!gFoundReported) {
         gFoundReported = true;
         Log("%s: UUID is reported as '%s'.\n", __func__, result.c_str());
      }
   } else {
      if (!gNotFoundReported) {
         gNotFoundReported = true;
         Log("%s: UUID could not be located.\n", __func__);
      }
      if (!gHostIdKnown) {
         gHostId = HostId();
         gHostIdValid = HostIdIsValid(gHostId);
         gHostIdKnown = true;
         Log("UUID: %s gethostid routine. Value = %X.\n", gHostIdValid ? "Valid" : "Invalid",
             gHostId);
      }
      if (schemeControl < 0 || gHostIdValid) {
         char text[16];
         Str_Sprintf(text, sizeof text, "%08x", gHostId);
         result = text;
      } else {
         result = MachineIdUuid();
      }
   }
   Str_Strncpy(gHostField, sizeof gHostField, result.c_str(), sizeof gHostField - 1);
   return gHostField;
}
