/*
 * Internal interface of the host-information module, shared by its two
 * sources (hostinfo.cc: processor and OS-name front; hostinfoPosix.cc: the
 * rest) and its tests.  C++ only; nothing here is part of the library's
 * interface.
 *
 * The OS-name functions take the kernel identity as arguments instead of asking
 * uname, so that the distribution rules can be run over fixtures without
 * touching the process-wide caches.
 */
#ifndef MISC_HOSTINFOINT_H
#define MISC_HOSTINFOINT_H

#include <optional>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <sys/utsname.h>
#include <vector>

#define HOSTINFO_OS_NAME_LEN 128
#define HOSTINFO_OS_FULL_NAME_LEN 512
#define HOSTINFO_OS_DETAILED_DATA_LEN 10240
#define HOSTINFO_OS_DETAIL_FIELD_LEN 1024   /* value text plus NUL */

/* A fixed host path as it is to be opened (through the host-path seam). */
std::string HostinfoHostPath(const char *path);

/* Key lists of HostinfoReadDistroFile. */
extern const std::vector<const char *> hostinfoDistroKeys;     /* DISTRIB_ID= ... */
extern const std::vector<const char *> hostinfoOsReleaseKeys;  /* PRETTY_NAME= ... */
/* Distribution identification files, in the order they are tried. */
extern const std::vector<const char *> hostinfoDistroFiles;

/* One slot per key (empty when the key was not seen) and the long text. */
struct HostinfoDistroData {
   std::vector<std::string> slots;
   std::string longText;
   /* Plain mode only: no key matched and the long text is the file. */
   bool wholeFile = false;
};

/* Reads an identification or os-release file (a host path, opened through
 * the host-path seam).  Nothing when the file is missing or malformed, or, in
 * strict mode, when no key matched. */
std::optional<HostinfoDistroData> HostinfoReadDistroFile(bool strict, const char *path,
                                                         const std::vector<const char *> &keys);

/* The kernel identity the OS-name rules work from. */
struct HostinfoKernel {
   std::string sysname;
   std::string release;
   std::string machine;
   int32_t version[4] = {0, 0, 0, 0};
};

HostinfoKernel HostinfoKernelFromUname(const struct utsname &u);
/* Parses a kernel release ("5.15.0-91-generic" gives 5, 15, 0, 91); false when
 * not even the first number parses. */
bool HostinfoParseOSVersion(const char *release, int32_t version[4]);
int HostinfoBitnessOf(const char *machine);

bool HostinfoPickShortName(const HostinfoKernel &kernel, const char *description,
                           const char *version, char *out, size_t outSize);
void HostinfoDefaultLinux(const HostinfoKernel &kernel, char *longName, size_t longSize,
                          char *shortName, size_t shortSize);

struct HostinfoOSNames {
   char shortName[HOSTINFO_OS_NAME_LEN];
   char fullName[HOSTINFO_OS_FULL_NAME_LEN];
   char detailedData[HOSTINFO_OS_DETAILED_DATA_LEN];
};

/* Steps of the OS data run after uname: the names (true when they were made)
 * and, whatever the outcome, the detailed data. */
bool HostinfoOSDataFor(const HostinfoKernel &kernel, HostinfoOSNames *names);

/* Standard output of a shell command, lines joined without separators;
 * nothing when the command cannot start or prints no line. */
std::optional<std::string> HostinfoGetCmdOutput(const char *command);

/* One field of /proc/cpuinfo for processor n (the last one seen when there
 * are fewer); nothing when absent. */
std::optional<std::string> HostinfoGetCpuInfo(int32_t n, const char *field);
/* The "Cached:" value of /proc/meminfo in kB. */
bool HostinfoGetMemInfo(uint32_t *cachedKB);

/* The first number of /proc/uptime text in microseconds; 0 when it does not
 * parse. */
int64_t HostinfoParseUptime(const char *text);

/* The 64-bit hardware id: six address bytes in memory order, two zero bytes.
 * 0 on success, ENODEV when no interface has a usable address, or the error
 * of the interface query. */
int HostinfoObtainHardwareID(uint64_t *hardwareID);
/* djb2 over the bytes of a host name. */
uint32_t HostinfoHostNameHash(const char *name);

#endif
