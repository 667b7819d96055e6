/*
 * Host information from Linux interfaces: kernel version, processors,
 * memory, load, up time, clocks, the machine identifier, host and user
 * names, program and library paths, process liveness, and the fork/exec
 * helpers (clean process state, run a program, daemonize).
 *
 * Caches are filled without a lock: a compare-and-swap installs the value and
 * the loser discards its own.  /proc, /sys and the other fixed paths are
 * opened through the host-path seam.  Code that runs in a child between fork
 * and exec neither logs nor allocates: the log's descriptors are gone there
 * and its lock may be held by a thread that did not survive the fork.
 */
#include "system/hostinfo.h"
#include "system/hostinfoInt.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "core/err.h"
#include "system/hostPath.h"
#include "system/idLinux.h"
#include "core/panic.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "core/scopeGuard.h"
#include "unicode/unicode.h"

namespace {

// Strips white space from both ends, line ends included. Text that is all white space brings b up
// to e and gives an empty string. The casts to unsigned char matter: isspace is undefined for a
// negative char, which bytes above 127 would be.
std::string Trim(const std::string &s)
{
   size_t b = 0;
   size_t e = s.size();
   while (b < e && isspace((unsigned char)s[b])) {
      b++;
   }
   while (e > b && isspace((unsigned char)s[e - 1])) {
      e--;
   }
   return s.substr(b, e - b);
}

/* Reads the lines of a stream; false on a reader error. */
template <typename Fn>
bool ForEachLine(FILE *f, Fn fn)
{
   // fn answers false to stop early, and that still counts as success; only a reader error makes
   // the result false. Each line is copied into a string and the reader's buffer freed here, so fn
   // must not free anything.
   for (;;) {
      char *line = nullptr;
      size_t len = 0;
      int r = StdIO_ReadNextLine(f, &line, 0, &len);
      if (r == STDIO_READ_EOF) {
         return true;
      }
      if (r != STDIO_READ_LINE) {
         return false;
      }
      bool more = fn(std::string(line, len));
      free(line);
      if (!more) {
         return true;
      }
   }
}

} // namespace

/* ------------------------------------------------------ kernel version */

namespace {

// Once published through gOSVersion an instance is neither changed nor freed, which is why
// Hostinfo_OSVersionString can hand out its versionString without a copy.
struct HostinfoOSVersion {
   int32_t version[4];
   char *versionString;
};

std::atomic<HostinfoOSVersion *> gOSVersion{nullptr};

// Returns the kept version record, building it on the first call. Several threads may build one at
// the same time; a single record is installed and each caller gets that one, so pointers handed
// out earlier stay good.
HostinfoOSVersion *HostinfoOSVersionInit()
{
   HostinfoOSVersion *v = gOSVersion.load();
   if (v != nullptr) {
      return v;
   }
   struct utsname u;
   if (uname(&u) < 0) {
      Warning("%s: unable to get host OS version (uname): %s\n", "HostinfoOSVersionInit",
              Err_Errno2String(errno));
      NOT_IMPLEMENTED();
   }
   HostinfoOSVersion *mine = static_cast<HostinfoOSVersion *>(Util_SafeCalloc(1, sizeof *mine));
   // The limit of 65 is the size of the release field in Linux's utsname, so the copy stays inside
   // the array.
   mine->versionString = Util_SafeStrndup(u.release, 65);
   if (!HostinfoParseOSVersion(mine->versionString, mine->version)) {
      Warning("%s: unable to parse host OS version string: %s\n", "HostinfoOSVersionInit",
              mine->versionString);
      NOT_IMPLEMENTED();
   }
   // The record is complete before the swap makes it visible to other threads. When the swap
   // fails, compare_exchange_strong stores the winner's pointer in expected, and that is returned
   // after the local record is freed.
   HostinfoOSVersion *expected = nullptr;
   if (gOSVersion.compare_exchange_strong(expected, mine)) {
      return mine;
   }
   free(mine->versionString);
   free(mine);
   return expected;
}

} // namespace

extern "C" int32_t Hostinfo_OSVersion(unsigned int index)
{
   HostinfoOSVersion *v = HostinfoOSVersionInit();
   // Only 0 to 3 index the array; a larger number gives 0, the same answer as a version part that
   // is zero.
   return index < 4 ? v->version[index] : 0;
}

extern "C" const char *Hostinfo_OSVersionString(void)
{
   return HostinfoOSVersionInit()->versionString;
}

extern "C" int Hostinfo_GetSystemBitness(void)
{
   struct utsname u;
   if (uname(&u) < 0) {
      return -1;
   }
   return HostinfoBitnessOf(u.machine);
}

extern "C" bool Hostinfo_OSIsBasalt(void)
{
   static std::atomic<int> answer{0};   /* 0 unknown, 1 no, 2 yes */
   // Two threads may both find 0 and both ask uname, but they store the same answer, so a plain
   // store is enough. A failing uname is kept as "no".
   int a = answer.load();
   if (a == 0) {
      struct utsname u;
      a = uname(&u) == 0 && strcmp(u.sysname, "Basalt") == 0 ? 2 : 1;
      answer.store(a);
   }
   return a == 2;
}

/* ------------------------------------------------- processors, memory */

namespace {

/* Calls fn with each line of text as StdIO_ReadNextLine splits a file: a
 * line ends at LF, CR LF or a lone CR, the end bytes not given; a last line
 * without an end is a line.  Stops when fn answers false. */
template <typename Fn>
void ForEachTextLine(const std::string &text, Fn fn)
{
   // Views, not copies: /proc/cpuinfo has a few dozen lines per processor.
   std::string_view rest(text);
   // Trace for "a\r\nb": the LF is at 2 and the CR at 1, so fn gets "a"; the CR is followed by LF,
   // end moves to 2, and three bytes are dropped, leaving "b".
   while (!rest.empty()) {
      const void *nl = memchr(rest.data(), '\n', rest.size());
      size_t end = nl != nullptr ? (size_t)(static_cast<const char *>(nl) - rest.data())
                                 : rest.size();
      // The search for CR covers only the bytes before the LF, so the earlier of the two ends the
      // line. In "a\rb\n" that gives "a" first and "b" on the next round.
      if (const void *cr = memchr(rest.data(), '\r', end); cr != nullptr) {
         end = (size_t)(static_cast<const char *>(cr) - rest.data());
      }
      bool more = fn(rest.substr(0, end));
      if (!more) {
         return;
      }
      if (end < rest.size() && rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') {
         end++;
      }
      // The minimum covers a last line without an end: there end equals the size, and end + 1
      // would ask for one byte more than is left.
      rest.remove_prefix(std::min(end + 1, rest.size()));
   }
}

/* The whole of /proc/cpuinfo in one read: a line at a time through stdio
 * costs far more for a file of a few hundred lines per processor.  The
 * text of the last read for the processor count is kept for the one
 * look-up of every processor that follows it at start (within a second:
 * the clock rates move), so that the file is read once. */
std::mutex gCpuInfoMu;
// These four values belong together and are read and written under gCpuInfoMu. gCpuInfoKept tells
// whether the other three mean anything.
std::string gCpuInfoPath;
std::string gCpuInfoText;
uint64_t gCpuInfoAt = 0;
bool gCpuInfoKept = false;
constexpr uint64_t kCpuInfoFreshNS = 1000000000ull;

// Fills text with the file and returns false when it cannot be opened or read. keep leaves a copy
// for a later call, takeKept accepts such a copy instead of reading, and a null caller keeps a
// failed open out of the log. Hostinfo_NumCPUs keeps and Hostinfo_GetCpuInfoAll takes.
bool ReadCpuInfo(const char *caller, std::string *text, bool keep, bool takeKept)
{
   std::string path = HostinfoHostPath("/proc/cpuinfo");
   if (takeKept) {
      std::lock_guard<std::mutex> hold(gCpuInfoMu);
      // The path is compared as well as the age, since the host-path seam decides what file the
      // name leads to, and text from another file must not be served.
      if (gCpuInfoKept && gCpuInfoPath == path &&
          Hostinfo_SystemTimerNS() - gCpuInfoAt < kCpuInfoFreshNS) {
         // The copy is handed out once: the flag is cleared and the text moved out by swap, so the
         // next caller reads the file again and the memory is not held on to.
         gCpuInfoKept = false;
         text->swap(gCpuInfoText);
         gCpuInfoText.clear();
         return true;
      }
   }
   int fd = Posix_Open(path.c_str(), O_RDONLY, 0);
   if (fd < 0) {
      if (caller != nullptr) {
         Warning("HOSTINFO: %s: Unable to open /proc/cpuinfo\n", caller);
      }
      return false;
   }
   text->clear();
   char chunk[16384];
   bool ok = true;
   for (;;) {
      ssize_t got = read(fd, chunk, sizeof chunk);
      // A signal during the read is not an error, so the read is repeated. A count of 0 is the end
      // of the file; a negative one makes the result false even though text may already hold a
      // part.
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got <= 0) {
         ok = got == 0;
         break;
      }
      text->append(chunk, (size_t)got);
   }
   close(fd);
   // Only a complete read is kept, and the lock is taken after the file work is done, so another
   // thread is not held up by the read.
   if (ok && keep) {
      std::lock_guard<std::mutex> hold(gCpuInfoMu);
      gCpuInfoPath = path;
      gCpuInfoText = *text;
      gCpuInfoAt = Hostinfo_SystemTimerNS();
      gCpuInfoKept = true;
   }
   return ok;
}

}  // namespace

// Walks the lines that contain field and remembers the value of the latest one, stopping at match
// number n counted from 0. With two processors and n = 5 the text runs out first and the second
// processor's value is returned. A negative n gives nothing.
std::optional<std::string> HostinfoGetCpuInfo(int32_t n, const char *field)
{
   std::string text;
   if (!ReadCpuInfo("HostinfoGetCpuInfo", &text, false, false)) {
      return std::nullopt;
   }
   if (n < 0) {
      return std::nullopt;
   }
   std::optional<std::string> value;
   int32_t seen = 0;
   size_t fieldLen = strlen(field);
   ForEachTextLine(text, [&](std::string_view line) {
      size_t at = line.find(field);
      if (at == std::string::npos) {
         return true;
      }
      // The colon is looked for after the field name, and everything behind it is the value:
      // "model name : X" gives "X". A line that has the name but no colon after it is passed over
      // and not counted.
      size_t colon = line.find(':', at + fieldLen);
      if (colon == std::string::npos) {
         return true;
      }
      value = Trim(std::string(line.substr(colon + 1)));
      // The count goes up before the comparison: for n = 0 the first match gives 1 <= 0, which is
      // false and ends the walk; for n = 1 the walk ends at the second match.
      return ++seen <= n;
   });
   return value;
}

namespace {

/* The text after the colon of a line that names field, or FALSE. */
bool CpuInfoValue(std::string_view line, size_t lastColon, const char *field, size_t fieldLen,
                  std::string *value)
{
   // A name is found only before a colon: the search stops at the last one,
   // not at the end of a line of a thousand flags.
   size_t at = lastColon == std::string::npos ? std::string::npos
                                               : line.substr(0, lastColon).find(field);
   if (at == std::string::npos) {
      return false;
   }
   // The first colon after the name ends the label, not the last one on the line, so a value that
   // has a colon itself is kept whole: "model name : A: B" gives "A: B".
   size_t colon = line.find(':', at + fieldLen);
   if (colon == std::string::npos) {
      return false;
   }
   *value = Trim(std::string(line.substr(colon + 1)));
   return true;
}

// Rounds to the nearest whole number by adding a half before the cut: 2399.75 becomes 2400 and
// 2400.25 stays 2400. Text that is not a number gives 0.
uint32_t CpuMHzOf(const std::string &value)
{
   float f;
   return sscanf(value.c_str(), "%f", &f) == 1 ? (uint32_t)(f + 0.5f) : 0;
}

}  // namespace

// Collects the two kinds of value in file order in one pass, then deals them out by index. The
// arrays must have room for count entries; the strings in desc are the caller's to free.
extern "C" bool Hostinfo_GetCpuInfoAll(int32_t count, uint32_t *mhz, char **desc)
{
   // The outputs are cleared before anything can fail, so a caller that gets false can still walk
   // and free desc.
   for (int32_t i = 0; i < count; i++) {
      mhz[i] = 0;
      desc[i] = nullptr;
   }
   std::string text;
   if (!ReadCpuInfo("Hostinfo_GetCpuInfoAll", &text, false, true)) {
      return false;
   }
   static const char kMHz[] = "cpu MHz";
   static const char kModel[] = "model name";
   // The two lists are separate because a file may have one field and not the other; a missing one
   // leaves just its own output at 0 or NULL.
   std::vector<std::string> mhzValues;
   std::vector<std::string> modelValues;
   std::string value;
   ForEachTextLine(text, [&](std::string_view line) {
      const void *colon = memrchr(line.data(), ':', line.size());
      size_t lastColon = colon == nullptr
                            ? std::string::npos
                            : (size_t)(static_cast<const char *>(colon) - line.data());
      if (CpuInfoValue(line, lastColon, kMHz, sizeof kMHz - 1, &value)) {
         mhzValues.push_back(value);
      }
      if (CpuInfoValue(line, lastColon, kModel, sizeof kModel - 1, &value)) {
         modelValues.push_back(value);
      }
      return true;
   });
   /* As the one-processor look-ups: past the file's last processor, its
    * last value stands. */
   for (int32_t i = 0; i < count; i++) {
      if (!mhzValues.empty()) {
         // With two values in the file and a count of 4, processors 0 and 1 take their own and 2
         // and 3 take index 1. The check for an empty list has to come first, as size() - 1 would
         // wrap around.
         mhz[i] = CpuMHzOf(mhzValues[std::min<size_t>(i, mhzValues.size() - 1)]);
      }
      if (!modelValues.empty()) {
         desc[i] = Util_SafeStrdup(modelValues[std::min<size_t>(i, modelValues.size() - 1)].c_str());
      }
   }
   return true;
}

// Counts the lines that begin with "processor" and keeps the count for the life of the process.
// Failures return -1 and are not kept, so a later call tries again.
extern "C" int Hostinfo_NumCPUs(void)
{
   static std::atomic<int> cached{0};
   int c = cached.load();
   if (c > 0) {
      return c;
   }
   std::string text;
   // The text read here is left for Hostinfo_GetCpuInfoAll, which can use it if it is called
   // within a second. The null caller means a failed open goes unlogged.
   if (!ReadCpuInfo(nullptr, &text, true, false)) {
      return -1;
   }
   int count = 0;
   ForEachTextLine(text, [&](std::string_view line) {
      // Only the start of the line is compared, so a model name that contains the word is not
      // counted. A line shorter than nine characters simply compares unequal.
      if (line.compare(0, 9, "processor") == 0) {
         count++;
      }
      return true;
   });
   if (count == 0) {
      return -1;
   }
   cached.store(count);
   return count;
}

extern "C" bool Hostinfo_GetCpuMHz(int32_t cpuNumber, uint32_t *mhz)
{
   std::optional<std::string> value = HostinfoGetCpuInfo(cpuNumber, "cpu MHz");
   if (!value.has_value()) {
      return false;
   }
   float f;
   if (sscanf(value->c_str(), "%f", &f) == 1) {
      *mhz = (uint32_t)(f + 0.5f);
   }
   return true;
}

extern "C" char *Hostinfo_GetCpuDescription(int32_t cpuNumber)
{
   std::optional<std::string> value = HostinfoGetCpuInfo(cpuNumber, "model name");
   return value.has_value() ? Util_SafeStrdup(value->c_str()) : nullptr;
}

bool HostinfoGetMemInfo(uint32_t *cachedKB)
{
   static const char fn[] = "HostinfoGetMemInfo";
   *cachedKB = 0;
   std::string path = HostinfoHostPath("/proc/meminfo");
   int fd = Posix_Open(path.c_str(), O_RDONLY, 0);
   if (fd < 0) {
      Warning("HOSTINFO: %s: Unable to open /proc/meminfo\n", fn);
      return false;
   }
   char buf[4096];
   size_t got = 0;
   // A read may return less than asked for, so it is repeated until the end of the file or a full
   // buffer. One byte is held back for the NUL that strstr and strtoull depend on; text beyond
   // 4095 bytes is not looked at.
   while (got < sizeof buf - 1) {
      ssize_t r = read(fd, buf + got, sizeof buf - 1 - got);
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r <= 0) {
         break;
      }
      got += (size_t)r;
   }
   close(fd);
   buf[got] = '\0';

   /* The label at the start of a line: "SwapCached:" is another value. */
   const char *p = buf;
   for (;;) {
      p = strstr(p, "Cached:");
      if (p == nullptr) {
         return false;
      }
      // A match counts only at the start of the text or right after a line end. Inside
      // "SwapCached:" the byte before the match is "p", so the search moves on by one and
      // continues.
      if (p == buf || p[-1] == '\n') {
         break;
      }
      p++;
   }
   p += strlen("Cached:");
   while (*p == ' ' || *p == '\t') {
      p++;
   }
   // strtoull would accept a sign and turn "-1" into a huge number, so the first character has to
   // be a digit.
   if (!isdigit((unsigned char)*p)) {
      return false;
   }
   errno = 0;
   char *end;
   unsigned long long v = strtoull(p, &end, 10);
   // The value has to fit the 32-bit result: strtoull reports its own overflow by ERANGE, and the
   // comparison catches numbers between 32 and 64 bits. In both cases the output stays 0.
   if (errno == ERANGE || v > UINT32_MAX) {
      return false;
   }
   *cachedKB = (uint32_t)v;
   return true;
}

extern "C" bool Hostinfo_GetMemoryInfoInPages(uint32_t *minSize, uint32_t *maxSize,
                                              uint32_t *currentSize)
{
   struct sysinfo si;
   if (sysinfo(&si) < 0) {
      return false;
   }
   // sysinfo gives its amounts in multiples of mem_unit. A unit of 0 is taken as bytes, as
   // otherwise all the amounts would come out as 0.
   uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
   uint64_t total = (uint64_t)si.totalram * unit;
   const uint64_t mib = 1024 * 1024;
   // Memory is rounded up to a multiple of 8 MiB below 128 MiB and of 32 MiB from there on. 100
   // MiB becomes 104 MiB, or 26624 pages of 4096 bytes; 1000 MiB becomes 1024 MiB, or 262144
   // pages.
   uint64_t round = total < 128 * mib ? 8 * mib : 32 * mib;
   total = (total + round - 1) / round * round;

   *minSize = 128;
   *maxSize = (uint32_t)(total / 4096);
   // The current size is free memory plus the page cache, and is worked out only on request. The
   // cache comes in kB, so dividing by 4 gives pages of 4 KiB; if it cannot be read it counts as 0
   // and the call still succeeds.
   if (currentSize != nullptr) {
      uint32_t cachedKB = 0;
      HostinfoGetMemInfo(&cachedKB);
      *currentSize = (uint32_t)(cachedKB / 4 + (uint64_t)si.freeram * unit / 4096);
   }
   return true;
}

extern "C" bool Hostinfo_GetSwapInfoInPages(uint32_t *totalSwap, uint32_t *freeSwap)
{
   struct sysinfo si;
   if (sysinfo(&si) < 0) {
      return false;
   }
   // The amounts are widened to 64 bits before the multiplication and turned into pages of 4096
   // bytes. Either output pointer may be null when the caller wants only the other.
   uint64_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
   if (totalSwap != nullptr) {
      *totalSwap = (uint32_t)((uint64_t)si.totalswap * unit / 4096);
   }
   if (freeSwap != nullptr) {
      *freeSwap = (uint32_t)((uint64_t)si.freeswap * unit / 4096);
   }
   return true;
}

extern "C" bool Hostinfo_GetLoadAverage(uint32_t *avg)
{
   double loads[3];
   if (getloadavg(loads, 3) < 3) {
      return false;
   }
   // The one-minute average is given in hundredths, the rest cut off: a load of 1.5 is reported as
   // 150. The other two averages are fetched but not used.
   float one = (float)loads[0];
   *avg = (uint32_t)(one * 100.0f);
   return true;
}

extern "C" void Hostinfo_LogLoadAverage(void)
{
   double loads[3];
   if (getloadavg(loads, 3) == 3) {
      Log("LOADAVG: %.2f %.2f %.2f\n", loads[0], loads[1], loads[2]);
   }
}

extern "C" void Hostinfo_LogMemUsage(void)
{
   std::string path = HostinfoHostPath("/proc/self/statm");
   int fd = Posix_Open(path.c_str(), O_RDONLY, 0);
   if (fd < 0) {
      return;
   }
   char buf[64];
   // The size passed to read leaves a byte for the NUL that sscanf needs.
   ssize_t r = read(fd, buf, sizeof buf - 1);
   close(fd);
   if (r <= 0) {
      return;
   }
   buf[r] = '\0';
   int v[7] = {0, 0, 0, 0, 0, 0, 0};
   /* Fields that do not parse stay 0. */
   (void)sscanf(buf, "%d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
   Log("RUSAGE size=%d resident=%d share=%d trs=%d lrs=%d drs=%d dt=%d\n", v[0], v[1], v[2],
       v[3], v[4], v[5], v[6]);
}

/* ------------------------------------------------------------- time */

namespace {

// The descriptor of /proc/uptime, opened on first use and kept open for the life of the process;
// -1 means not opened yet.
std::atomic<int> gUptimeFd{-1};
std::atomic<bool> gUptimeWarnOnce{true};

} // namespace

/* Internal: parses the first number of /proc/uptime text into microseconds;
 * 0 when it does not parse. */
int64_t HostinfoParseUptime(const char *text)
{
   double seconds;
   if (sscanf(text, "%lf", &seconds) != 1) {
      Warning("HOSTINFO: Failed to parse /proc/uptime\n");
      return 0;
   }
   // Text that begins with "12.50" gives 12500000. Only the first number is read; whatever follows
   // it is ignored.
   return (int64_t)(seconds * 1000 * 1000);
}

extern "C" int64_t Hostinfo_SystemUpTime(void)
{
   std::string path = HostinfoHostPath("/proc/uptime");
   int fd = gUptimeFd.load();
   if (fd == -1) {
      int mine = Posix_Open(path.c_str(), O_RDONLY, 0);
      if (mine == -1) {
         Warning("HOSTINFO: Failed to open /proc/uptime: %s\n", Err_Errno2String(errno));
         return 0;
      }
      int expected = -1;
      // If another thread has installed its descriptor first, this one is closed and the installed
      // one used, so that just one stays open.
      if (gUptimeFd.compare_exchange_strong(expected, mine)) {
         fd = mine;
      } else {
         close(mine);
         fd = expected;
      }
   }

   char buf[256];
   // pread at offset 0 neither uses nor moves the file position, so threads can share the
   // descriptor, and each call gets the text from its start.
   ssize_t r = pread(fd, buf, sizeof buf - 1, 0);
   if (r == -1) {
      // exchange lets only the first failure through to the log; a descriptor that keeps failing
      // would otherwise add this line on every call. The call then goes on with a fresh
      // descriptor, while the kept one is left in place.
      if (gUptimeWarnOnce.exchange(false)) {
         Warning("HOSTINFO: Failed to pread /proc/uptime: %s\n", Err_Errno2String(errno));
      }
      int retry = Posix_Open(path.c_str(), O_RDONLY, 0);
      if (retry == -1) {
         Warning("HOSTINFO: Failed to retry open /proc/uptime: %s\n", Err_Errno2String(errno));
         return 0;
      }
      r = read(retry, buf, sizeof buf - 1);
      // errno is saved before close, which may change it.
      int readErr = errno;
      close(retry);
      if (r == -1) {
         Warning("HOSTINFO: Failed to read /proc/uptime: %s\n", Err_Errno2String(readErr));
         return 0;
      }
   }
   buf[r] = '\0';
   return HostinfoParseUptime(buf);
}

extern "C" void Hostinfo_GetTimeOfDay(int64_t *time)
{
   struct timeval tv;
   gettimeofday(&tv, nullptr);
   *time = (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

extern "C" uint64_t Hostinfo_SystemTimerNS(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

/* -------------------------------------------------- machine identifier */

namespace {

constexpr unsigned int kEthProbeCount = 8;

bool IsZeroAddress(const uint8_t mac[6])
{
   for (int i = 0; i < 6; i++) {
      if (mac[i] != 0) {
         return false;
      }
   }
   return true;
}

// The address is copied byte for byte, so the number depends on the machine's byte order while its
// bytes in memory do not. 00:11:22:33:44:55 on a little-endian machine is 0x0000554433221100.
uint64_t PackHardwareID(const uint8_t mac[6])
{
   uint8_t bytes[8] = {mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], 0, 0};
   uint64_t id;
   memcpy(&id, bytes, sizeof id);
   return id;
}

// Makes a single read of at most 127 bytes, enough for the short attribute files it is used for. A
// file that opens but is empty gives an empty string, not nothing.
std::optional<std::string> ReadSmallFile(const std::string &path)
{
   int fd = Posix_Open(path.c_str(), O_RDONLY, 0);
   if (fd < 0) {
      return std::nullopt;
   }
   char buf[128];
   ssize_t r = read(fd, buf, sizeof buf - 1);
   close(fd);
   if (r < 0) {
      return std::nullopt;
   }
   return std::string(buf, (size_t)r);
}

/* "aa:bb:cc:dd:ee:ff": exactly six bytes; other address kinds do not fit the
 * identifier's layout. */
bool ParseMac(const std::string &text, uint8_t mac[6])
{
   std::string t = Trim(text);
   unsigned int b[6];
   char tail;
   // The length of 17 rules out single-digit groups and longer hardware addresses. The extra %c
   // has to stay unmatched: six conversions mean the text ended after the sixth byte, seven mean
   // something followed.
   if (t.size() != 17 ||
       sscanf(t.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
              &tail) != 6) {
      return false;
   }
   for (int i = 0; i < 6; i++) {
      mac[i] = (uint8_t)b[i];
   }
   return true;
}

/*
 * The interfaces of /sys/class/net in the order they are tried: eth0 to eth7
 * first (the identifier hosts with such names always had), then interfaces
 * backed by a device, then the rest, each group by name.  Virtual interfaces
 * come and go, so they are the last resort for a stable identifier.
 */
std::optional<std::vector<std::string>> SysNetInterfaces(const std::string &dir)
{
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return std::nullopt;
   }
   std::vector<std::string> eth, physical, other;
   while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") {
         continue;
      }
      bool isEth = false;
      // Only eth0 to eth7 belong to the first group; a name such as eth8 is sorted with the others
      // by whether it has a device link. HardwareIDFromIoctl probes the same eight names first.
      for (unsigned int i = 0; i < kEthProbeCount; i++) {
         isEth = isEth || name == "eth" + std::to_string(i);
      }
      struct stat st;
      if (isEth) {
         eth.push_back(name);
      } else if (stat((dir + "/" + name + "/device").c_str(), &st) == 0) {
         physical.push_back(name);
      } else {
         other.push_back(name);
      }
   }
   closedir(d);
   // readdir gives names in no particular order. Sorting makes the choice of interface the same
   // from one run to the next, which a stable identifier needs.
   std::sort(eth.begin(), eth.end());
   std::sort(physical.begin(), physical.end());
   std::sort(other.begin(), other.end());
   std::vector<std::string> all = eth;
   all.insert(all.end(), physical.begin(), physical.end());
   all.insert(all.end(), other.begin(), other.end());
   return all;
}

// Takes the first interface in the given order that is not a loopback and has a six-byte address
// that is not all zeros. Attributes that are missing or do not parse just move it on to the next
// name; ENODEV means none was left.
int HardwareIDFromSys(const std::string &dir, const std::vector<std::string> &names,
                      uint64_t *id)
{
   for (const std::string &name : names) {
      std::string base = dir + "/" + name;
      std::optional<std::string> type = ReadSmallFile(base + "/type");
      if (name == "lo" || (type.has_value() && atoi(type->c_str()) == ARPHRD_LOOPBACK)) {
         continue;
      }
      std::optional<std::string> address = ReadSmallFile(base + "/address");
      uint8_t mac[6];
      if (!address.has_value() || !ParseMac(*address, mac) || IsZeroAddress(mac)) {
         continue;
      }
      *id = PackHardwareID(mac);
      return 0;
   }
   return ENODEV;
}

/* Without /sys: ask the kernel by interface name. */
int HardwareIDFromIoctl(uint64_t *id)
{
   int sock = socket(AF_INET, SOCK_DGRAM, 0);
   if (sock < 0) {
      return errno;
   }
   std::vector<std::string> names;
   for (unsigned int i = 0; i < kEthProbeCount; i++) {
      names.push_back("eth" + std::to_string(i));
   }
   // The eight fixed names are asked for whether they exist or not; the list adds the remaining
   // interfaces behind them. If the list cannot be had, the fixed names are still tried.
   if (struct if_nameindex *list = if_nameindex()) {
      std::vector<std::string> rest;
      for (struct if_nameindex *p = list; p->if_index != 0; p++) {
         if (std::find(names.begin(), names.end(), p->if_name) == names.end()) {
            rest.push_back(p->if_name);
         }
      }
      if_freenameindex(list);
      std::sort(rest.begin(), rest.end());
      names.insert(names.end(), rest.begin(), rest.end());
   }

   int result = ENODEV;
   for (const std::string &name : names) {
      struct ifreq ifr;
      memset(&ifr, 0, sizeof ifr);
      // Names that would not fit with their NUL are passed over, which keeps the copy of size() +
      // 1 bytes inside ifr_name.
      if (name.size() >= sizeof ifr.ifr_name) {
         continue;
      }
      memcpy(ifr.ifr_name, name.c_str(), name.size() + 1);
      if (ioctl(sock, SIOCGIFHWADDR, &ifr) < 0) {
         // ENODEV only says that there is no interface of this name, which is expected for most of
         // the fixed ones. Another error ends the search and becomes the result.
         if (errno == ENODEV) {
            continue;
         }
         result = errno;
         Warning("%s unexpected failure: %d.\n", "ObtainHardwareID", result);
         break;
      }
      uint8_t mac[6];
      memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
      if (ifr.ifr_hwaddr.sa_family == ARPHRD_LOOPBACK || IsZeroAddress(mac)) {
         continue;
      }
      *id = PackHardwareID(mac);
      result = 0;
      break;
   }
   close(sock);
   return result;
}

std::atomic<uint32_t *> gHostNameHash{nullptr};
std::atomic<uint64_t *> gHardwareID{nullptr};

// Publishes value through the cell, or returns the value another thread published first, so
// callers in a race all report the same one. The installed copy is not freed, which lets readers
// use the pointer without a lock.
template <typename T>
T InstallValue(std::atomic<T *> &cell, T value)
{
   T *mine = static_cast<T *>(Util_SafeMalloc(sizeof(T)));
   *mine = value;
   T *expected = nullptr;
   if (cell.compare_exchange_strong(expected, mine)) {
      return value;
   }
   free(mine);
   return *expected;
}

} // namespace

int HostinfoObtainHardwareID(uint64_t *hardwareID)
{
   *hardwareID = 0;
   std::string dir = HostinfoHostPath("/sys/class/net");
   std::optional<std::vector<std::string>> names = SysNetInterfaces(dir);
   // The ioctl route is taken only when the directory cannot be opened. A readable directory
   // without a usable address ends in ENODEV and is not asked about a second time.
   if (names.has_value()) {
      return HardwareIDFromSys(dir, *names, hardwareID);
   }
   return HardwareIDFromIoctl(hardwareID);
}

uint32_t HostinfoHostNameHash(const char *name)
{
   // Each step multiplies by 33 and adds a byte, wrapping at 32 bits. "a" gives 5381 * 33 + 97 =
   // 177670. The bytes are read as unsigned so that the result does not depend on whether char is
   // signed.
   uint32_t h = 5381;
   for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
      h = h * 33 + *p;
   }
   return h;
}

// Fills the two halves of the identifier, each from its own cache. A half that cannot be found is
// 0, and that 0 is kept like a real value, so the identifier does not change while the process
// runs.
extern "C" void Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hostHardwareID)
{
   static const char fn[] = "Hostinfo_MachineID";
   uint32_t *hash = gHostNameHash.load();
   if (hash != nullptr) {
      *hostNameHash = *hash;
   } else {
      char *name = Hostinfo_HostName();
      uint32_t h = 0;
      if (name == nullptr) {
         Warning("%s Hostinfo_HostName failure; providing default.\n", fn);
      } else {
         h = HostinfoHostNameHash(name);
         free(name);
      }
      *hostNameHash = InstallValue(gHostNameHash, h);
   }

   uint64_t *hw = gHardwareID.load();
   if (hw != nullptr) {
      *hostHardwareID = *hw;
   } else {
      uint64_t id = 0;
      int err = HostinfoObtainHardwareID(&id);
      // ENODEV is an ordinary answer on a host without a usable interface, so it is not logged;
      // the id is then the 0 that HostinfoObtainHardwareID stored at its start.
      if (err != 0 && err != ENODEV) {
         Warning("%s ObtainHardwareID failure (%s); providing default.\n", fn,
                 Err_Errno2String(err));
         id = 0;
      }
      *hostHardwareID = InstallValue(gHardwareID, id);
   }
}

/* -------------------------------------------- host, process and user */

extern "C" char *Hostinfo_HostName(void)
{
   struct utsname u;
   if (uname(&u) < 0 || u.nodename[0] == '\0') {
      return nullptr;
   }
   const char *name = u.nodename;
   struct hostent he;
   struct hostent *found = nullptr;
   char buf[1024];
   int herr = 0;
   // The resolver's name is preferred to the kernel's node name. A failed look-up, including one
   // whose answer does not fit buf, is no error: the node name stands. found points into he and
   // buf, so the name is copied before returning.
   if (gethostbyname_r(u.nodename, &he, buf, sizeof buf, &found, &herr) == 0 &&
       found != nullptr && found->h_name != nullptr && found->h_name[0] != '\0') {
      name = found->h_name;
   }
   if (!Unicode_IsValidUtf8(name)) {
      return nullptr;
   }
   return Util_SafeStrdup(name);
}

extern "C" const char *Hostinfo_NameGet(void)
{
   static std::atomic<char *> cached{nullptr};
   char *name = cached.load();
   if (name != nullptr) {
      return name;
   }
   // A failure is not kept: the cell stays null and the next call tries again. After a success the
   // pointer is never freed, so it stays good for the caller.
   char *mine = Hostinfo_HostName();
   if (mine == nullptr) {
      return nullptr;
   }
   char *expected = nullptr;
   if (cached.compare_exchange_strong(expected, mine)) {
      return mine;
   }
   free(mine);
   return expected;
}

extern "C" char *Hostinfo_GetUser(void)
{
   struct passwd pw;
   struct passwd *found = nullptr;
   char *buf = static_cast<char *>(Util_SafeMalloc(8192));
   char *user = nullptr;
   // An id without an entry makes the call succeed with found left null, so both are checked. The
   // name lies inside buf and has to be copied before buf is freed.
   if (Posix_Getpwuid_r(getuid(), &pw, buf, 8192, &found) == 0 && found != nullptr &&
       found->pw_name != nullptr) {
      user = Util_SafeStrdup(found->pw_name);
   }
   free(buf);
   if (user == nullptr) {
      user = Util_SafeStrdup(Posix_Getenv("USER"));
   }
   return user;
}

extern "C" char *Hostinfo_GetModulePath(uint32_t privilege)
{
   static const char fn[] = "Hostinfo_GetModulePath";
   if (privilege != HOSTINFO_PRIV_SUPERUSER && privilege != HOSTINFO_PRIV_CURRENT) {
      Warning("%s: invalid privilege parameter\n", fn);
      return nullptr;
   }
   std::string exe = HostinfoHostPath("/proc/self/exe");
   uid_t uid = (uid_t)-1;
   if (privilege == HOSTINFO_PRIV_SUPERUSER) {
      uid = Id_BeginSuperUser();
   }
   char *path = Posix_ReadLink(exe.c_str());
   // errno is saved before the ids are put back, since that may change it and the warning below
   // would then give the wrong reason.
   int err = errno;
   if (privilege == HOSTINFO_PRIV_SUPERUSER) {
      Id_EndSuperUser(uid);
   }
   if (path == nullptr) {
      Warning("HOSTINFO: %s: readlink failed: %s\n", fn, Err_Errno2String(err));
   }
   return path;
}

extern "C" char *Hostinfo_GetLibraryPath(void *addr)
{
   Dl_info info;
   // The loader may know an object by a relative name, which says nothing without the directory it
   // was loaded from. Only an absolute name is accepted here; otherwise the process's own mappings
   // are searched.
   if (dladdr(addr, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] == '/') {
      return Unicode_Alloc(info.dli_fname, STRING_ENCODING_DEFAULT);
   }

   std::string dir = HostinfoHostPath("/proc/self/map_files");
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return nullptr;
   }
   uintptr_t a = (uintptr_t)addr;
   char *result = nullptr;
   while (struct dirent *e = readdir(d)) {
      if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) {
         continue;
      }
      unsigned long start, end;
      int used = 0;
      // Entries are named by their address range in hex, such as "7f00-7fff". %n records how many
      // characters were used, and the check for NUL there refuses names with anything after the
      // second number.
      if (sscanf(e->d_name, "%lx-%lx%n", &start, &end, &used) != 2 ||
          e->d_name[used] != '\0') {
         continue;
      }
      if (a < start || a > end) {
         continue;
      }
      char target[4096];
      ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
      // readlink adds no NUL and does not report a cut. A result that fills the whole buffer may
      // be a cut path and is dropped; a shorter one leaves room for the NUL.
      if (n >= 0 && (size_t)n < sizeof target) {
         target[n] = '\0';
         result = Unicode_Alloc(target, STRING_ENCODING_DEFAULT);
      }
      break;
   }
   closedir(d);
   return result;
}

/* Liveness needs no per-query state: the handle is one fixed token. */
struct HostinfoProcessQueryToken {
   int unused;
};

static HostinfoProcessQueryToken gProcessQueryToken;

extern "C" HostinfoProcessQuery Hostinfo_ProcessQueryBegin(void)
{
   return &gProcessQueryToken;
}

extern "C" HostinfoProcessState Hostinfo_ProcessQueryIsAlive(HostinfoProcessQuery query,
                                                             int pid)
{
   (void)query;
   return Hostinfo_ProcessIsAlive(pid);
}

extern "C" void Hostinfo_ProcessQueryEnd(HostinfoProcessQuery query)
{
   VERIFY(query == &gProcessQueryToken);
}

extern "C" HostinfoProcessState Hostinfo_ProcessIsAlive(int pid)
{
   /* kill() reads 0 and negative numbers as process groups. */
   if (pid <= 0) {
      return HOSTINFO_PROCESS_QUERY_UNKNOWN;
   }
   // Signal 0 delivers nothing and only checks that the process can be signalled. EPERM means it
   // exists but belongs to someone else, so it counts as alive; so does a process that has ended
   // but has not been waited for.
   if (kill(pid, 0) == 0 || errno == EPERM) {
      return HOSTINFO_PROCESS_QUERY_ALIVE;
   }
   return errno == ESRCH ? HOSTINFO_PROCESS_QUERY_DEAD : HOSTINFO_PROCESS_QUERY_UNKNOWN;
}

/* ------------------------------------------------- process management */

namespace {

/* More output than any identification command prints is dropped. */
constexpr size_t kMaxCmdOutput = 64 * 1024;

} // namespace

std::optional<std::string> HostinfoGetCmdOutput(const char *command)
{
   /* A root process runs the command with the real user's rights. */
   bool wasRoot = geteuid() == 0;
   // The rights are dropped before the command starts, since the child takes over the ids of the
   // moment. Each way on from here has to call Id_BeginSuperUser again, both after a failed start
   // and after pclose.
   if (wasRoot) {
      Id_EndSuperUser(getuid());
   }
   FILE *stream = Posix_Popen(command, "r");
   if (stream == nullptr) {
      Warning("Unable to get output of command \"%s\"\n", command);
      if (wasRoot) {
         Id_BeginSuperUser();
      }
      return std::nullopt;
   }
   std::string out;
   bool anyLine = false;
   bool ok = ForEachLine(stream, [&](const std::string &line) {
      anyLine = true;
      // A line that would pass the limit is left out whole, and reading goes on. The command can
      // so run to its end instead of writing into a closed pipe.
      if (out.size() + line.size() <= kMaxCmdOutput) {
         out += line;
      }
      return true;
   });
   pclose(stream);
   if (wasRoot) {
      Id_BeginSuperUser();
   }
   if (!ok) {
      NOT_IMPLEMENTED();
   }
   // anyLine tells a command that printed an empty line, which gives an empty string, from one
   // that printed nothing. The command's exit status is not looked at.
   if (!anyLine) {
      return std::nullopt;
   }
   return out;
}

namespace {

bool IsKept(int fd, const int *keepFds, size_t numKeepFds)
{
   for (size_t i = 0; i < numKeepFds; i++) {
      if (keepFds[i] == fd) {
         return true;
      }
   }
   return false;
}

/* Closes every descriptor from 3 up that is not kept, one range at a time;
 * no allocation (this runs between fork and exec). */
void CloseInheritedFds(const int *keepFds, size_t numKeepFds)
{
   // keepFds need not be sorted and may hold duplicates or numbers below 3. For {7, 5} the rounds
   // close 3 to 4, then 6, then 8 and up. The standard descriptors 0 to 2 are left alone.
   unsigned int from = 3;
   for (;;) {
      /* The lowest kept descriptor at or above from. */
      long next = -1;
      for (size_t i = 0; i < numKeepFds; i++) {
         if (keepFds[i] >= (int)from && (next == -1 || keepFds[i] < next)) {
            next = keepFds[i];
         }
      }
      // Both ends of the range are closed by close_range, so it stops one short of the kept
      // descriptor. When the kept one is from itself the range is empty and the call is skipped.
      unsigned int to = next == -1 ? ~0U : (unsigned int)next - 1;
      if (next == -1 || (unsigned int)next > from) {
         if (close_range(from, to, 0) != 0) {
            /* Kernels without close_range: one descriptor at a time. */
            long max = sysconf(_SC_OPEN_MAX);
            long last = next == -1 ? max - 1 : next - 1;
            for (long fd = last; fd >= (long)from; fd--) {
               if (!IsKept((int)fd, keepFds, numKeepFds)) {
                  close((int)fd);
               }
            }
         }
      }
      if (next == -1) {
         return;
      }
      from = (unsigned int)next + 1;
   }
}

} // namespace

extern "C" void Hostinfo_ResetProcessState(const int *keepFds, size_t numKeepFds)
{
   // A zero value disarms a timer. Interval timers live on through an exec, so one left running
   // would send its signal to a program that knows nothing of it.
   struct itimerval zero;
   memset(&zero, 0, sizeof zero);
   setitimer(ITIMER_REAL, &zero, nullptr);
   setitimer(ITIMER_VIRTUAL, &zero, nullptr);
   setitimer(ITIMER_PROF, &zero, nullptr);

   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   sa.sa_handler = SIG_DFL;
   sigfillset(&sa.sa_mask);
   sa.sa_flags = SA_RESTART;
   // An exec resets caught signals to the default but leaves ignored ones ignored, so the default
   // is set here by hand. The calls for SIGKILL, SIGSTOP and numbers the system does not accept
   // fail, and the results are not checked.
   for (int sig = 1; sig <= 65; sig++) {
      sigaction(sig, &sa, nullptr);
   }

   CloseInheritedFds(keepFds, numKeepFds);

   struct rlimit rlim;
   if (getrlimit(RLIMIT_AS, &rlim) == 0) {
      // Raising the soft address-space limit as far as the hard one needs no privilege, so a limit
      // this process set for itself is not passed on.
      rlim.rlim_cur = rlim.rlim_max;
      setrlimit(RLIMIT_AS, &rlim);
   }

   /*
    * Drop any raised I/O privilege level.  Kernels built without iopl, and
    * containers that deny it, refuse the call; the level is then 0 already,
    * so a failure is nothing to stop for.
    */
#if defined(SYS_iopl)
   uid_t euid = geteuid();
   // Only the effective id is changed, as -1 leaves the real and saved ids as they are. The line
   // after the call puts the old effective id back whatever the call returned.
   Id_SetRESUid((uid_t)-1, 0, (uid_t)-1);
   (void)syscall(SYS_iopl, 0);
   Id_SetRESUid((uid_t)-1, euid, (uid_t)-1);
#endif
}

// Returns 0 without waiting, or the raw status of waitpid with wait set, which the caller must
// take apart with WIFEXITED and its kin: a program that ends with 1 gives 256. A null path gives
// 1, a failed fork or wait -1.
extern "C" int Hostinfo_Execute(const char *path, char * const *args, bool wait,
                                const int *keepFds, size_t numKeepFds)
{
   if (path == nullptr) {
      return 1;
   }
   pid_t pid = fork();
   if (pid == -1) {
      return -1;
   }
   if (pid == 0) {
      Hostinfo_ResetProcessState(keepFds, numKeepFds);
      Posix_Execvp(path, args);
      // Reached only when the program could not be started. _exit leaves out the exit handlers and
      // the flush of stdio buffers copied from the parent, which would otherwise run or be written
      // twice.
      _exit(127);
   }
   if (!wait) {
      return 0;
   }
   int status;
   while (waitpid(pid, &status, 0) == -1) {
      // With SIGCHLD ignored the kernel discards the status of ended children, and waitpid fails
      // with ECHILD once the child is gone. The program did run, so this counts as success.
      if (errno == ECHILD) {
         return 0;
      }
      if (errno != EINTR) {
         return -1;
      }
   }
   return status;
}

namespace {

/* In the grandchild: report err to the parent and end. */
[[noreturn]] void DaemonChildFail(int pipeFd, int err)
{
   // The four bytes go into the pipe as one piece, since writes this small are not split.
   // WaitForDaemon relies on it: a full value is an error code, and an empty pipe means that the
   // exec worked.
   uint32_t value = (uint32_t)err;
   ssize_t r;
   do {
      r = write(pipeFd, &value, sizeof value);
   } while (r == -1 && errno == EINTR);
   close(pipeFd);
   _exit(1);
}

int ReopenOnDevNull(int target, int flags)
{
   int fd = open("/dev/null", flags);
   if (fd < 0) {
      return -1;
   }
   // If target was closed before, open may return that very number; it must then stay open.
   // Otherwise dup2 puts the device in its place and the spare descriptor is closed.
   if (fd != target) {
      if (dup2(fd, target) < 0) {
         close(fd);
         return -1;
      }
      close(fd);
   }
   return 0;
}

[[noreturn]] void DaemonGrandchild(const char *path, char * const *args, int flags,
                                   int pidFd, int pipeFd)
{
   if (!(flags & HOSTINFO_DAEMONIZE_NOCHDIR) && chdir("/") != 0) {
      DaemonChildFail(pipeFd, errno);
   }
   if (!(flags & HOSTINFO_DAEMONIZE_NOCLOSE)) {
      if (ReopenOnDevNull(STDIN_FILENO, O_RDONLY) != 0 ||
          ReopenOnDevNull(STDOUT_FILENO, O_WRONLY) != 0 ||
          ReopenOnDevNull(STDERR_FILENO, O_WRONLY) != 0) {
         DaemonChildFail(pipeFd, errno);
      }
   }
   if (pidFd >= 0) {
      // The file has to be written from here: this process's number becomes the daemon's, as an
      // exec keeps it. The steps are finished before the exec, so a parent that sees success can
      // count on a filled file.
      char text[32];
      int n = snprintf(text, sizeof text, "%ld\n", (long)getpid());
      if (n < 0 || (size_t)n >= sizeof text) {
         DaemonChildFail(pipeFd, EINVAL);
      }
      // Without the cut a shorter number would leave the tail of an older one: "99\n" written over
      // "12345\n" would be followed by "45\n".
      if (ftruncate(pidFd, 0) != 0) {
         DaemonChildFail(pipeFd, errno);
      }
      if (pwrite(pidFd, text, (size_t)n, 0) != n) {
         // A short write need not set errno, so EIO stands in when it is 0.
         DaemonChildFail(pipeFd, errno != 0 ? errno : EIO);
      }
      if (fsync(pidFd) != 0) {
         DaemonChildFail(pipeFd, errno);
      }
      if (flags & HOSTINFO_DAEMONIZE_LOCKPID) {
         /* The daemon keeps the locked PID file past its exec. */
         if (fcntl(pidFd, F_SETFD, 0) != 0) {
            DaemonChildFail(pipeFd, errno);
         }
      } else {
         close(pidFd);
      }
   }
   // execv takes the path as given, without a search through PATH. On success the close-on-exec
   // flag shuts the pipe and the parent reads its end; the next line runs only when the exec has
   // failed.
   execv(path, args);
   DaemonChildFail(pipeFd, errno);
}

// Frees the strings and then the array that holds them. The list must end with a null pointer.
void FreeList(char **list)
{
   if (list == nullptr) {
      return;
   }
   for (char **p = list; *p != nullptr; p++) {
      free(*p);
   }
   free(list);
}

constexpr char kDaemonizeFn[] = "Hostinfo_Daemonize";

/* What the first child needs, in the default encoding; its fds and
 * memory are released on every path out. */
struct DaemonLaunch {
   // PrepareLaunch fills the members before the fork because the children must not allocate. After
   // the fork each process has its own copies of the descriptors, so closing one in the parent
   // does not close it in the child.
   norvane::FdGuard pipeRead;
   norvane::FdGuard pipeWrite;
   norvane::FreePtr<int> keep;
   size_t numKeep = 0;
   norvane::FreePtr<char> path;
   std::unique_ptr<char *, void (*)(char **)> args{nullptr, FreeList};
};

/* Opens (and with HOSTINFO_DAEMONIZE_LOCKPID locks) the PID file; 0 or an
 * errno value. */
int OpenPidFile(const char *pidPath, int flags, norvane::FdGuard *pidFd)
{
   *pidFd->Out() = Posix_Open(pidPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
   // The file is opened without O_TRUNC because at this point it may still belong to a running
   // daemon, whose number must survive a refused lock. The contents are replaced only later, by
   // the grandchild.
   if (pidFd->Get() == -1) {
      int err = errno;
      Warning("%s: Couldn't open PID path [%s], error %u.\n", kDaemonizeFn, pidPath, err);
      return err;
   }
   /* flock: the lock belongs to the open file, so the daemon inherits it. */
   if ((flags & HOSTINFO_DAEMONIZE_LOCKPID) && flock(pidFd->Get(), LOCK_EX | LOCK_NB) != 0) {
      // LOCK_NB makes the call fail at once when another process holds the lock, instead of
      // waiting for that daemon to end. errno is saved before the warning can change it.
      int err = errno;
      Warning("%s: Lock held on PID path [%s], error %u, not daemonizing.\n", kDaemonizeFn,
              pidPath, err);
      pidFd->Close();
      return err;
   }
   return 0;
}

/* The report pipe, the descriptors the children keep and the converted
 * path and arguments; 0 or an errno value. */
int PrepareLaunch(const char *path, char * const *args, int pidFd, const int *keepFds,
                  size_t numKeepFds, DaemonLaunch *launch)
{
   static const char *const fn = kDaemonizeFn;
   int pipeFds[2];
   if (pipe(pipeFds) != 0) {
      int err = errno;
      Warning("%s: Couldn't create pipe, error %u.\n", fn, err);
      return err;
   }
   *launch->pipeRead.Out() = pipeFds[0];
   *launch->pipeWrite.Out() = pipeFds[1];
   // The two extra places are for the write end of the pipe and the PID file. The PID file's place
   // stays unused when there is none, and numKeep counts only what was filled.
   launch->keep.reset(static_cast<int *>(malloc((numKeepFds + 2) * sizeof(int))));
   if (launch->keep == nullptr) {
      int err = errno;
      Warning("%s: Couldn't allocate memory, error %u.\n", fn, err);
      return err;
   }
   int *keep = launch->keep.get();
   for (size_t i = 0; i < numKeepFds; i++) {
      keep[launch->numKeep++] = keepFds[i];
   }
   // The write end has to be on the list: if the reset in the child closed it, the parent would
   // read an empty pipe and take a failed exec for success. The read end is left out, so the
   // children drop it.
   keep[launch->numKeep++] = pipeFds[1];
   if (pidFd >= 0) {
      keep[launch->numKeep++] = pidFd;
   }
   // This flag is what reports success: a working exec closes the grandchild's write end without a
   // byte written. Without it the daemon would hold the pipe open and the parent's read would not
   // return.
   if (fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC) != 0) {
      int err = errno;
      Warning("%s: Couldn't set close-on-exec for fd %d, error %u.\n", fn, pipeFds[1], err);
      return err;
   }
   launch->path.reset(static_cast<char *>(Unicode_GetAllocBytes(path, STRING_ENCODING_DEFAULT)));
   if (launch->path == nullptr) {
      Warning("%s: Couldn't convert path [%s] to default encoding.\n", fn, path);
      return ERANGE;
   }
   launch->args.reset(Unicode_GetAllocList(args, -1, STRING_ENCODING_DEFAULT));
   if (launch->args == nullptr) {
      Warning("%s: Couldn't convert arguments to default encoding.\n", fn);
      return ERANGE;
   }
   return 0;
}

/* Waits for the first child and reads what the grandchild reported
 * before its exec (nothing: the exec worked); 0 or an errno value. */
int WaitForDaemon(pid_t child, int pipeRead, const char *path)
{
   static const char *const fn = kDaemonizeFn;
   int status = 0;
   pid_t w;
   do {
      w = waitpid(child, &status, 0);
   } while (w == -1 && errno == EINTR);
   if (w == -1) {
      return errno;
   }
   // The first child ends with a status other than 0 when setsid or the second fork failed.
   // Neither is written to the pipe, so the caller gets the general EINVAL.
   if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      Warning("%s: Child %d exited with error %d.\n", fn, (int)child, WEXITSTATUS(status));
      return EINVAL;
   }
   if (WIFSIGNALED(status)) {
      Warning("%s: Child %d exited with signal %d.\n", fn, (int)child, WTERMSIG(status));
      return EINVAL;
   }
   // The read waits until the grandchild has either reported an error or dropped its write end
   // through the exec. It comes after waitpid, so the first child's copy of the write end is gone
   // by then.
   uint32_t childErr = 0;
   ssize_t r;
   do {
      r = read(pipeRead, &childErr, sizeof childErr);
   } while (r == -1 && errno == EINTR);
   if (r == (ssize_t)sizeof childErr) {
      Warning("%s: Child could not exec %s, read %d, error %u.\n", fn, path, (int)r,
              childErr);
      return (int)childErr;
   }
   if (r == -1) {
      return errno;
   }
   // No bytes at all is success; one to three bytes are no complete report and give EIO.
   return r != 0 ? EIO : 0;
}

/* Forks the first child, which leaves the caller's session and forks the
 * daemon; 0 or an errno value. */
int LaunchDaemon(const char *path, int flags, int pidFd, DaemonLaunch *launch)
{
   pid_t child = fork();
   if (child == -1) {
      int err = errno;
      Warning("%s: Couldn't fork first child, error %u.\n", kDaemonizeFn, err);
      return err;
   }
   if (child == 0) {
      Hostinfo_ResetProcessState(launch->keep.get(), launch->numKeep);
      // The signal mask is inherited through fork and exec, so the daemon would start with
      // whatever the caller had blocked. It is opened only after the reset, so that a waiting
      // signal meets the default action and not a handler of the caller.
      sigset_t all;
      sigfillset(&all);
      sigprocmask(SIG_UNBLOCK, &all, nullptr);
      if (!(flags & HOSTINFO_DAEMONIZE_NOCLOSE) && setsid() == -1) {
         _exit(1);
      }
      // The second fork leaves a daemon that does not lead its session and so cannot gain a
      // controlling terminal by opening one. The first child ends at once, which lets the parent's
      // waitpid return while the daemon runs on.
      pid_t grandchild = fork();
      if (grandchild == -1) {
         _exit(1);
      }
      if (grandchild != 0) {
         _exit(0);
      }
      // This call does not return, so the child cannot fall through into the parent's code below.
      DaemonGrandchild(launch->path.get(), launch->args.get(), flags, pidFd,
                       launch->pipeWrite.Get());
   }
   // The parent has to give up its own write end before it reads, or the read would wait for
   // itself and not see the end of the pipe.
   launch->pipeWrite.Close();
   return WaitForDaemon(child, launch->pipeRead.Get(), path);
}

} // namespace

extern "C" bool Hostinfo_Daemonize(const char *path, char * const *args, int flags,
                                   const char *pidPath, const int *keepFds, size_t numKeepFds)
{
   norvane::FdGuard pidFd;
   if (pidPath != nullptr) {
      int err = OpenPidFile(pidPath, flags, &pidFd);
      // The return comes before the clean-up further down on purpose: when the lock is refused the
      // PID file is another daemon's and must not be unlinked.
      if (err != 0) {
         errno = err;
         return false;
      }
   }

   int err;
   {
      // The inner block ends the launch data's life before the clean-up and before exit, which
      // does not run the destructors of local objects.
      DaemonLaunch launch;
      err = PrepareLaunch(path, args, pidFd.Get(), keepFds, numKeepFds, &launch);
      if (err == 0) {
         err = LaunchDaemon(path, flags, pidFd.Get(), &launch);
      }
   }

   if (err != 0) {
      // From here on the PID file is this call's own, so a failed launch removes it. errno is set
      // last, since the unlink, the warning and the close may all change it.
      if (pidPath != nullptr && Posix_Unlink(pidPath) != 0) {
         Warning("%s: Unable to unlink %s: %u\n", kDaemonizeFn, pidPath, errno);
      }
      pidFd.Close();
      errno = err;
      return false;
   }
   // Closing the parent's copy does not release the lock: it belongs to the open file, which the
   // daemon still holds when HOSTINFO_DAEMONIZE_LOCKPID is set.
   pidFd.Close();
   if (flags & HOSTINFO_DAEMONIZE_EXIT) {
      exit(0);
   }
   return true;
}
