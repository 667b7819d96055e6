/*
 * Host information, processor and OS-name front: the CPUID queries and the
 * names of the operating system and distribution (full name for log headers,
 * short guest-type style name, detailed key='value' data).
 *
 * The names are made once: the first successful run stores them under a spin
 * lock and they never change afterwards; a failed run leaves them unset so a
 * later call tries again.  Distribution files are read through the host-path
 * seam, so fixtures stand in for /etc in tests.
 */
#include "system/hostinfo.h"
#include "system/hostinfoInt.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "log/log.h"
#include "core/escape.h"
#include "system/hostPath.h"
#include "system/idLinux.h"
#include "core/panic.h"
#include "system/posix.h"
#include "core/safeAlloc.h"
#include "core/scopeGuard.h"
#include "string/str.h"

/* ---------------------------------------------------------------- CPUID */

namespace {

// Reads processor identity through CPUID and works out what the running operating system is
// called. For the names, the uname data picks a branch by system; on Linux, os-release is weighed
// against lsb_release or older release files, and the source with more filled values wins. The
// winning description goes through a pattern table to a short name, with a name made from the
// kernel version as the fallback. The result is copied into one process-wide cache, from which the
// public getters hand out heap copies. Gathering runs outside the cache's lock, so two threads may
// both do the work, but only the first success is kept.
struct CpuidRegs {
   uint32_t eax, ebx, ecx, edx;
};

// Asks for subleaf 0 in every case. The callers here ignore the return value and look at eax
// instead, which works because the registers are zeroed where the instruction does not exist.
bool Cpuid(uint32_t leaf, CpuidRegs *r)
{
#if defined(__x86_64__) || defined(__i386__)
   __cpuid_count(leaf, 0, r->eax, r->ebx, r->ecx, r->edx);
   return true;
#else
   (void)leaf;
   *r = {0, 0, 0, 0};
   return false;
#endif
}

// The base leaf reports in eax the highest leaf of its range. The leaves must be in ascending
// order, because the reader stops at the first one above that limit.
struct CpuidRange {
   uint32_t base;
   uint32_t leaves[2];
};

const CpuidRange kCpuidRanges[] = {
   {0x0, {0x1, 0xA}},
   {0x80000000, {0x80000001, 0x80000008}},
};

} // namespace

// Joins one "leaf:eax ebx ecx edx" group per leaf, with the four registers as 32 hex digits
// without spaces and a '-' between groups. The caller frees the result, which may be an empty
// string but not null.
extern "C" char *Hostinfo_GetCpuidStr(void)
{
   std::string out;
   // A group is 8 digits, a colon, 32 digits and a dash: 42 characters and a NUL, so 64 bytes are
   // enough.
   char chunk[64];

   for (const CpuidRange &range : kCpuidRanges) {
      CpuidRegs r;
      Cpuid(range.base, &r);
      // Saved now, because r is reused for the leaves below.
      uint32_t maxLeaf = r.eax;
      // A highest leaf below the range's own base means the range is not there. With zeroed
      // registers the extended range is skipped here, while the basic range still passes, since 0
      // is not below 0.
      if (maxLeaf < range.base) {
         Log("HOSTINFO: No CPUID information available. Based = %08X.\n", range.base);
         continue;
      }
      snprintf(chunk, sizeof chunk, "%08X:%08X%08X%08X%08X-", range.base, r.eax, r.ebx,
               r.ecx, r.edx);
      out += chunk;
      for (uint32_t leaf : range.leaves) {
         if (leaf > maxLeaf) {
            break;
         }
         Cpuid(leaf, &r);
         snprintf(chunk, sizeof chunk, "%08X:%08X%08X%08X%08X-", leaf, r.eax, r.ebx, r.ecx,
                  r.edx);
         out += chunk;
      }
   }
   // Each group ends in a dash, so the last one is removed once the number of groups is settled.
   if (!out.empty() && out.back() == '-') {
      out.pop_back();
   }
   return Util_SafeStrdup(out.c_str());
}

// Fills info from leaves 0 and 1. On false, info has not been touched.
extern "C" bool Hostinfo_GetCpuid(HostinfoCpuIdInfo *info)
{
   CpuidRegs r;
   Cpuid(0, &r);
   if (r.eax == 0) {
      Warning("HOSTINFO: No CPUID information available.\n");
      return false;
   }

   char vendor[13];
   // The vendor text is spread over the registers in the order ebx, edx, ecx, not in alphabetical
   // order. "GenuineIntel" comes as "Genu", "ineI" and "ntel".
   memcpy(vendor, &r.ebx, 4);
   memcpy(vendor + 4, &r.edx, 4);
   memcpy(vendor + 8, &r.ecx, 4);
   vendor[12] = '\0';
   if (strcmp(vendor, "GenuineIntel") == 0) {
      info->vendor = CPUID_VENDOR_INTEL;
   } else if (strcmp(vendor, "AuthenticAMD") == 0) {
      info->vendor = CPUID_VENDOR_AMD;
   } else if (strcmp(vendor, "HygonGenuine") == 0) {
      info->vendor = CPUID_VENDOR_HYGON;
   } else {
      info->vendor = CPUID_VENDOR_UNKNOWN;
   }

   Cpuid(1, &r);
   info->version = r.eax;
   // These are the base fields only; the extended family and model bits stay in version. For eax
   // 0x000906EA this gives family 6, model 0xE, stepping 0xA and type 0.
   info->family = (uint8_t)((r.eax >> 8) & 0xF);
   info->model = (uint8_t)((r.eax >> 4) & 0xF);
   info->stepping = (uint8_t)(r.eax & 0xF);
   info->type = (uint8_t)((r.eax >> 12) & 0x3);
   info->features = r.edx;
   info->extfeatures = r.ecx;
   return true;
}

/* ------------------------------------------------- distribution files */

std::string HostinfoHostPath(const char *path)
{
   // HostPath_Get returns a malloc'd string, so it is copied and freed here and callers have
   // nothing to release. Running out of memory ends the process at the check.
   char *p = HostPath_Get(path);
   VERIFY(p != nullptr);
   std::string s(p);
   free(p);
   return s;
}

// The position of a key is the position of its value in slots, and other code uses those numbers
// directly: 0 for the id, 1 for the release, 3 for the description. Reordering the keys means
// changing GatherDistroData and HostinfoLinux as well.
const std::vector<const char *> hostinfoDistroKeys = {
   "DISTRIB_ID=", "DISTRIB_RELEASE=", "DISTRIB_CODENAME=", "DISTRIB_DESCRIPTION=",
};

// The '=' belongs to the key, so "VERSION=" does not match a VERSION_ID line, and "NAME=" does not
// match PRETTY_NAME because matching starts at the line's first byte. HostinfoLinux reads the
// slots by these positions.
const std::vector<const char *> hostinfoOsReleaseKeys = {
   "PRETTY_NAME=", "NAME=", "VERSION_ID=", "BUILD_ID=", "VERSION=", "CPE_NAME=",
};

// Tried from the top, and the first file that yields data ends the search. A system with both
// centos-release and redhat-release is therefore described by the former.
const std::vector<const char *> hostinfoDistroFiles = {
   "/etc/altlinux-release",   "/etc/annvix-release",     "/etc/arch-release",
   "/etc/arklinux-release",   "/etc/asianux-release",    "/etc/aurox-release",
   "/etc/blackcat-release",   "/etc/cobalt-release",     "/etc/centos-release",
   "/etc/conectiva-release",  "/etc/debian_release",     "/etc/debian_version",
   "/etc/fedora-release",     "/etc/gentoo-release",     "/etc/immunix-release",
   "/etc/knoppix_version",    "/etc/lfs-release",        "/etc/linuxppc-release",
   "/etc/mandrakelinux-release", "/etc/mandrake-release", "/etc/mandriva-release",
   "/etc/mklinux-release",    "/etc/nld-release",        "/etc/oracle-release",
   "/etc/lsb-release",        "/etc/pld-release",        "/etc/redhat-release",
   "/etc/redhat_version",     "/etc/slackware-release",  "/etc/slackware-version",
   "/etc/e-smith-release",    "/etc/release",            "/etc/sun-release",
   "/etc/novell-release",     "/etc/sles-release",       "/etc/SuSE-release",
   "/etc/tinysofa-release",   "/etc/turbolinux-release", "/etc/lsb-release",
   "/etc/ultrapenguin-release", "/etc/UnitedLinux-release", "/etc/va-release",
   "/etc/yellowdog-release",
};

namespace {

/* Identification files are a few hundred bytes; anything much larger is not
 * one and is not read whole. */
constexpr off_t kMaxDistroFileSize = 64 * 1024;
constexpr size_t kDistroLineLen = 1024;   /* 1,023 bytes and a NUL */

using norvane::ErrnoKeeper;

std::string TrimTrailingSpace(std::string s)
{
   // The cast matters: isspace is undefined for negative values, which a plain char can hold for
   // bytes above 127.
   while (!s.empty() && isspace((unsigned char)s.back())) {
      s.pop_back();
   }
   return s;
}

} // namespace

// Gives the value of each key in its slot, and in longText the values joined by spaces in file
// order. A file with NAME="Ubuntu" and then VERSION_ID="22.04" yields "Ubuntu 22.04". When no key
// is found, strict returns nothing, while otherwise the whole text is handed back with wholeFile
// set. One malformed or overlong value rejects the entire file, including values already
// collected.
std::optional<HostinfoDistroData> HostinfoReadDistroFile(bool strict, const char *path,
                                                         const std::vector<const char *> &keys)
{
   static const char fn[] = "HostinfoReadDistroFile";
   ErrnoKeeper keepErrno;
   std::string hostPath = HostinfoHostPath(path);

   int fd = Posix_Open(hostPath.c_str(), O_RDONLY, 0);
   if (fd < 0) {
      return std::nullopt;
   }
   struct stat st;
   if (fstat(fd, &st) != 0) {
      Warning("%s: could not stat file '%s': %d\n", fn, path, errno);
      close(fd);
      return std::nullopt;
   }
   // An empty file is turned away here, so the buffer below has at least one byte.
   if (st.st_size == 0) {
      Warning("%s: Cannot work with empty file.\n", fn);
      close(fd);
      return std::nullopt;
   }
   if (st.st_size > kMaxDistroFileSize) {
      Warning("%s: file '%s' is too large: %lld bytes.\n", fn, path, (long long)st.st_size);
      close(fd);
      return std::nullopt;
   }
   std::string whole((size_t)st.st_size, '\0');
   ssize_t got = pread(fd, whole.data(), whole.size(), 0);
   // A short read counts as a failure too, because the parser relies on the buffer holding the
   // complete file.
   if (got != (ssize_t)whole.size()) {
      Warning("%s: could not read file '%s': %d\n", fn, path, errno);
      close(fd);
      return std::nullopt;
   }
   close(fd);

   /*
    * The lines are taken from the bytes read, in the pieces a line reader
    * with a buffer of kDistroLineLen gives: up to and with a newline, at
    * most kDistroLineLen - 1 bytes.  A piece that ends neither at a newline
    * nor at the end of the file is a line too long.
    */
   HostinfoDistroData data;
   data.slots.resize(keys.size());
   bool matched = false;
   char line[kDistroLineLen];
   size_t at = 0;

   while (at < whole.size()) {
      // Leaves one byte of the line buffer for the NUL that the string functions below depend on.
      size_t room = std::min(whole.size() - at, kDistroLineLen - 1);
      const char *start = whole.data() + at;
      const char *newline = static_cast<const char *>(memchr(start, '\n', room));
      size_t n = newline != nullptr ? (size_t)(newline - start) + 1 : room;
      memcpy(line, start, n);
      line[n] = '\0';
      at += n;
      /* The reader meets the end of the file only when it asks for more. */
      bool atEnd = newline == nullptr && n < kDistroLineLen - 1;
      for (size_t k = 0; k < keys.size(); k++) {
         size_t keyLen = strlen(keys[k]);
         if (strncmp(line, keys[k], keyLen) != 0) {
            continue;
         }
         const char *v = line + keyLen;
         std::string value;
         if (*v == '"') {
            // Searching from the right keeps quotes inside the value and drops anything after the
            // closing one. With only the opening quote there is no match, and the file is
            // rejected.
            const char *last = strrchr(v + 1, '"');
            if (last == nullptr) {
               Warning("%s: Invalid os-release file.", fn);
               return std::nullopt;
            }
            value.assign(v + 1, last);
         } else {
            const char *nl = strchr(v, '\n');
            if (nl == nullptr && !atEnd) {
               Warning("%s: os-release file line too long.", fn);
               return std::nullopt;
            }
            /* The last line of a file need not end in a newline. */
            value = nl != nullptr ? std::string(v, nl) : std::string(v);
         }
         // A key that occurs twice keeps its last value in the slot, while longText collects both.
         data.slots[k] = value;
         if (!data.longText.empty()) {
            data.longText += ' ';
         }
         data.longText += value;
         // Set even when the value is empty, so a file holding just "NAME=" passes strict mode
         // with no filled slot.
         matched = true;
         break;
      }
   }

   if (!matched) {
      if (strict) {
         return std::nullopt;
      }
      data.longText = whole;
      data.wholeFile = true;
   }
   return data;
}

/* ------------------------------------------------------------- names */

namespace {

// Copy takes the row's shortName as it is. The other rules compute the name, and their rows hold a
// null shortName, so changing such a row to Copy also needs a name filled in.
enum class ShortNameRule { Copy, Amazon, Asianux, Centos, Debian, RedHat, Oracle, Suse, Kernel };

struct ShortNameRow {
   const char *pattern;
   const char *shortName;
   ShortNameRule rule;
};

/* Order matters: the first row whose pattern occurs wins. */
const ShortNameRow kShortNameRows[] = {
   {"almalinux", "almaLinux", ShortNameRule::Copy},
   {"amazon", nullptr, ShortNameRule::Amazon},
   {"annvix", "Annvix", ShortNameRule::Copy},
   {"arch", "Arch", ShortNameRule::Copy},
   {"arklinux", "Arklinux", ShortNameRule::Copy},
   {"asianux", nullptr, ShortNameRule::Asianux},
   {"aurox", "Aurox", ShortNameRule::Copy},
   {"bigcloud", nullptr, ShortNameRule::Kernel},
   {"black cat", "BlackCat", ShortNameRule::Copy},
   {"centos", nullptr, ShortNameRule::Centos},
   {"cobalt", "Cobalt", ShortNameRule::Copy},
   {"conectiva", "Conectiva", ShortNameRule::Copy},
   {"debian", nullptr, ShortNameRule::Debian},
   {"red hat", nullptr, ShortNameRule::RedHat},
   {"enterprise linux", nullptr, ShortNameRule::Oracle},
   {"fedora", "Fedora", ShortNameRule::Copy},
   {"flatcar", "flatcar", ShortNameRule::Copy},
   {"fusionos", "fusionos", ShortNameRule::Copy},
   {"gentoo", "Gentoo", ShortNameRule::Copy},
   {"immunix", "Immunix", ShortNameRule::Copy},
   {"kylin linux", "kylinlinux", ShortNameRule::Copy},
   {"linux-from-scratch", "Linux-From-Scratch", ShortNameRule::Copy},
   {"linux-ppc", "Linux-PPC", ShortNameRule::Copy},
   {"mandrake", "mandrake", ShortNameRule::Copy},
   {"mandriva", "mandriva", ShortNameRule::Copy},
   {"miracle linux", "miraclelinux", ShortNameRule::Copy},
   {"mklinux", "MkLinux", ShortNameRule::Copy},
   {"opensuse", "opensuse", ShortNameRule::Copy},
   {"oracle", nullptr, ShortNameRule::Oracle},
   {"pardus", "pardus", ShortNameRule::Copy},
   {"pld", "PLD", ShortNameRule::Copy},
   {"prolinux", "prolinux", ShortNameRule::Copy},
   {"rocky linux", "rockyLinux", ShortNameRule::Copy},
   {"slackware", "Slackware", ShortNameRule::Copy},
   {"sme server", "SMEServer", ShortNameRule::Copy},
   {"suse", nullptr, ShortNameRule::Suse},
   {"tiny sofa", "Tiny Sofa", ShortNameRule::Copy},
   {"turbolinux", "turbolinux", ShortNameRule::Copy},
   {"ubuntu", "ubuntu", ShortNameRule::Copy},
   {"ultra penguin", "UltraPenguin", ShortNameRule::Copy},
   {"united linux", "UnitedLinux", ShortNameRule::Copy},
   {"va linux", "VALinux", ShortNameRule::Copy},
   {"norvane aurel", "norvane-aurel", ShortNameRule::Copy},
   {"yellow dog", "Yellow Dog", ShortNameRule::Copy},
};

// Adding or removing a row means changing this number. Where one pattern contains another, the
// longer must come first: "opensuse" stands above "suse", which would otherwise claim it.
static_assert(sizeof kShortNameRows / sizeof kShortNameRows[0] == 44,
              "44 distribution rows");

struct PatternName {
   const char *pattern;
   const char *shortName;
};

// Consulted only when the description also contains "enterprise". Desktop and server editions
// share a name, and the SAP edition needs its own row because "server 12" does not occur in
// "server for sap applications 12".
const PatternName kSuseEnterprise[] = {
   {"desktop 10", "sles10"}, {"desktop 11", "sles11"}, {"desktop 12", "sles12"},
   {"desktop 15", "sles15"}, {"desktop 16", "sles16"}, {"server 10", "sles10"},
   {"server 11", "sles11"},  {"server 12", "sles12"},  {"server 15", "sles15"},
   {"server 16", "sles16"},  {"server for sap applications 12", "sles12"},
};

const PatternName kSuseOther[] = {
   {"sun", "sjds"},
   {"novell", "nld9"},
};

// Patterns are lower case, so lower must be converted beforehand. The returned pointer is a string
// literal or the fallback, and the caller does not free it.
template <size_t N>
const char *FirstMatch(const std::string &lower, const PatternName (&table)[N],
                       const char *fallback)
{
   for (const PatternName &row : table) {
      if (lower.find(row.pattern) != std::string::npos) {
         return row.shortName;
      }
   }
   return fallback;
}

// For example, "rhel" and 8 become "rhel8".
void WithNumber(char *out, size_t outSize, const char *prefix, int32_t v)
{
   Str_Sprintf(out, outSize, "%s%d", prefix, v);
}

} // namespace

// Names a Linux system by its kernel version alone. Either output may be null when the caller
// wants just one of them, and its size is then not used.
void HostinfoDefaultLinux(const HostinfoKernel &kernel, char *longName, size_t longSize,
                          char *shortName, size_t shortSize)
{
   int32_t major = kernel.version[0];
   int32_t minor = kernel.version[1];
   char longBuf[128];
   char shortBuf[HOSTINFO_OS_NAME_LEN];

   if (major == 1 || (major == 2 && minor <= 3)) {
      Str_Strcpy(longBuf, "Other OSes", sizeof longBuf);
      Str_Strcpy(shortBuf, "other", sizeof shortBuf);
   } else if (major == 2) {
      // Odd development series count towards the stable series that followed them: 2.5 and below
      // are named 2.4, anything later 2.6. Kernel 2.6 gives "Other Linux 2.6.x kernel" and
      // "other26xlinux".
      const char *series = minor <= 5 ? "4" : "6";
      Str_Sprintf(longBuf, sizeof longBuf, "Other Linux 2.%s.x kernel", series);
      Str_Sprintf(shortBuf, sizeof shortBuf, "other2%sxlinux", series);
   } else if (major >= 3 && major <= 6) {
      Str_Sprintf(longBuf, sizeof longBuf, "Other Linux %d.x kernel", major);
      Str_Sprintf(shortBuf, sizeof shortBuf, "other%dxlinux", major);
   } else {
      Str_Snprintf(longBuf, sizeof longBuf, "Other Linux %d.%d kernel", major, minor);
      Str_Strcpy(shortBuf, "other5xlinux", sizeof shortBuf);
   }
   if (longName != nullptr) {
      Str_Strcpy(longName, longBuf, longSize);
   }
   if (shortName != nullptr) {
      Str_Strcpy(shortName, shortBuf, shortSize);
   }
}

// Maps a distribution description to a short name and returns false, with out untouched, when no
// row matches. The version text supplies the number if given; otherwise the first digits in the
// description do. "CentOS release 6.10 (Final)" without a version gives 6, and so "centos6".
bool HostinfoPickShortName(const HostinfoKernel &kernel, const char *description,
                           const char *version, char *out, size_t outSize)
{
   unsigned int parsed = 0;
   if (version != nullptr) {
      // Reads the leading whole number only, so "22.04" gives 22. Text that does not start with a
      // number leaves 0, which the rules below treat as no version.
      if (sscanf(version, "%u", &parsed) != 1) {
         parsed = 0;
      }
   } else {
      const char *digit = description;
      while (*digit != '\0' && !isdigit((unsigned char)*digit)) {
         digit++;
      }
      if (*digit == '\0' || sscanf(digit, "%u", &parsed) != 1) {
         parsed = 0;
      }
   }
   int32_t v = (int32_t)parsed;

   // Matching works on a lower-case copy, and the table's patterns are lower case as well.
   std::string lower(description);
   Str_ToLower(lower.data());
   // Tells Red Hat Enterprise Linux from the older Red Hat releases, and SUSE's enterprise
   // products from its others.
   bool enterprise = lower.find("enterprise") != std::string::npos;

   for (const ShortNameRow &row : kShortNameRows) {
      if (lower.find(row.pattern) == std::string::npos) {
         continue;
      }
      switch (row.rule) {
      case ShortNameRule::Copy:
         Str_Strcpy(out, row.shortName, outSize);
         break;
      case ShortNameRule::Amazon:
         // The lowest name issued is "amazonlinux2", which also covers a missing version.
         WithNumber(out, outSize, "amazonlinux", v < 2 ? 2 : v);
         break;
      case ShortNameRule::Asianux:
         if (v > 2) {
            WithNumber(out, outSize, "asianux", v);
         } else {
            Str_Strcpy(out, "asianux", outSize);
         }
         break;
      case ShortNameRule::Centos:
         // Versions up to 5 share the plain name: 7 gives "centos7" and 5 gives "centos".
         if (v > 5) {
            WithNumber(out, outSize, "centos", v);
         } else {
            Str_Strcpy(out, "centos", outSize);
         }
         break;
      case ShortNameRule::Debian:
         // Version 4, anything older and an unknown version all end up as "debian4".
         if (v > 4) {
            WithNumber(out, outSize, "debian", v);
         } else {
            Str_Strcpy(out, "debian4", outSize);
         }
         break;
      case ShortNameRule::RedHat:
         // "Red Hat Enterprise Linux 8.4" gives "rhel8"; without "enterprise" the number is
         // ignored and the name is "redhat".
         if (!enterprise) {
            Str_Strcpy(out, "redhat", outSize);
         } else if (v != 0) {
            WithNumber(out, outSize, "rhel", v);
         } else {
            Str_Strcpy(out, "rhel", outSize);
         }
         break;
      case ShortNameRule::Oracle:
         if (v != 0) {
            WithNumber(out, outSize, "oraclelinux", v);
         } else {
            Str_Strcpy(out, "oraclelinux", outSize);
         }
         break;
      case ShortNameRule::Suse:
         // "SUSE Linux Enterprise Server 15 SP4" contains "server 15" and gives "sles15". An
         // enterprise release that is not in the table falls back to plain "sles".
         Str_Strcpy(out,
                    enterprise ? FirstMatch(lower, kSuseEnterprise, "sles")
                               : FirstMatch(lower, kSuseOther, "suse"),
                    outSize);
         break;
      case ShortNameRule::Kernel:
         // This distribution gets no name of its own. The null long name asks for the short form
         // alone.
         HostinfoDefaultLinux(kernel, nullptr, 0, out, outSize);
         break;
      }
      // Leaving after the first hit is what gives the table its order of precedence.
      return true;
   }
   return false;
}

namespace {

/* The detail fields, in the order of the detailed-data text. */
enum DetailField {
   DETAIL_ARCHITECTURE,
   DETAIL_BITNESS,
   DETAIL_BUILD_NUMBER,
   DETAIL_CPE_STRING,
   DETAIL_DISTRO_ADDL_VERSION,
   DETAIL_DISTRO_NAME,
   DETAIL_DISTRO_VERSION,
   DETAIL_FAMILY_NAME,
   DETAIL_KERNEL_VERSION,
   DETAIL_PRETTY_NAME,
   DETAIL_COUNT,
};

// Indexed by DetailField, so both lists must keep the same order and change together.
const char *const kDetailNames[DETAIL_COUNT] = {
   "architecture", "bitness",     "buildNumber", "cpeString",     "distroAddlVersion",
   "distroName",   "distroVersion", "familyName", "kernelVersion", "prettyName",
};

// Collects the detail values by field; a field never set stays empty and is left out of the text.
struct DetailFields {
   std::string value[DETAIL_COUNT];

   /* Values are bounded like the fields that hold them; a cut never splits a
    * UTF-8 character. */
   void Set(DetailField f, const std::string &v)
   {
      std::string s = v;
      if (s.size() >= HOSTINFO_OS_DETAIL_FIELD_LEN) {
         size_t cut = HOSTINFO_OS_DETAIL_FIELD_LEN - 1;
         // Bytes of the form 10xxxxxx continue a character. Stepping back to its lead byte and
         // cutting there drops the whole character instead of leaving half of it.
         while (cut > 0 && ((unsigned char)s[cut] & 0xC0) == 0x80) {
            cut--;
         }
         s.resize(cut);
      }
      value[f] = s;
   }
};

// Writes the filled fields as name='value' pairs separated by single spaces, or an empty string
// when a pair does not fit its buffer.
void BuildDetailedData(const DetailFields &fields, char *out, size_t outSize)
{
   std::string text;
   for (int i = 0; i < DETAIL_COUNT; i++) {
      if (fields.value[i].empty()) {
         continue;
      }
      std::string escaped;
      for (char c : fields.value[i]) {
         // Quotes and backslashes get a backslash in front so that a reader can find the closing
         // quote: the value Bob's becomes 'Bob\'s'.
         if (c == '\'' || c == '\\') {
            escaped += '\\';
         }
         escaped += c;
      }
      escaped = TrimTrailingSpace(escaped);

      char chunk[HOSTINFO_OS_DETAIL_FIELD_LEN];
      if (Str_Snprintf(chunk, sizeof chunk, "%s='%s'", kDetailNames[i], escaped.c_str()) <
          0) {
         Warning("%s: Error: detailed data field too large\n", "HostinfoOSDetailedData");
         // One oversized pair discards the whole text, including the pairs already built, so a
         // partial list is not passed on.
         out[0] = '\0';
         return;
      }
      if (!text.empty()) {
         text += ' ';
      }
      text += chunk;
   }
   // Strictly less, because the copy below also writes the terminating NUL.
   VERIFY(text.size() < outSize);
   memcpy(out, text.c_str(), text.size() + 1);
}

/* lsb_release prints a value, possibly in double quotes. */
std::string Unquote(const std::string &s)
{
   if (s.empty() || s[0] != '"') {
      return s;
   }
   size_t end = s.find('"', 1);
   // Without a closing quote everything after the opening one is kept.
   return s.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

// The counts it returns decide which source HostinfoLinux believes. A slot vector shorter than n
// is fine.
size_t CountNonEmpty(const std::vector<std::string> &slots, size_t n)
{
   size_t c = 0;
   for (size_t i = 0; i < n && i < slots.size(); i++) {
      c += slots[i].empty() ? 0 : 1;
   }
   return c;
}

/* Distribution data from lsb_release, or else from the identification files. */
std::optional<HostinfoDistroData> GatherDistroData()
{
   std::string lsb = HostinfoHostPath("/usr/bin/lsb_release");
   if (Posix_Access(lsb.c_str(), X_OK) == 0) {
      // The path goes into a shell command line and may carry a host root prefix with spaces or
      // other special characters, so it is quoted first.
      char *quoted = Escape_Sh(lsb.c_str(), lsb.size(), nullptr);
      VERIFY(quoted != nullptr);
      std::string base(quoted);
      free(quoted);

      std::optional<std::string> description =
         HostinfoGetCmdOutput((base + " -sd 2>/dev/null").c_str());
      // The description decides whether lsb_release counts as having answered. Without it the
      // other two queries are not run, and the release files are tried instead.
      if (description.has_value()) {
         HostinfoDistroData d;
         d.slots.resize(hostinfoDistroKeys.size());
         d.longText = Unquote(*description);
         // A failed query for the id or the release just leaves that slot empty. The codename slot
         // is not asked for and stays empty too.
         d.slots[0] = Unquote(HostinfoGetCmdOutput((base + " -si 2>/dev/null").c_str())
                                 .value_or(""));
         d.slots[1] = Unquote(HostinfoGetCmdOutput((base + " -sr 2>/dev/null").c_str())
                                 .value_or(""));
         d.slots[3] = d.longText;
         return d;
      }
   }

   /*
    * No answer from lsb_release (not installed, or silent): the older
    * identification files.  A file without keys names the distribution on
    * its first line ("CentOS release 6.10 (Final)"), which then serves as
    * its description.
    */
   for (const char *file : hostinfoDistroFiles) {
      // Not strict, because many of these files hold one line of free text and no keys.
      std::optional<HostinfoDistroData> d = HostinfoReadDistroFile(false, file,
                                                                   hostinfoDistroKeys);
      if (!d.has_value()) {
         continue;
      }
      if (d->wholeFile) {
         // Only the first line is kept, and find returning npos keeps the whole text when there is
         // no newline. Filling slot 3 makes such a file count as one value in the comparison of
         // sources.
         d->longText = TrimTrailingSpace(d->longText.substr(0, d->longText.find('\n')));
         d->slots[3] = d->longText;
      }
      return d;
   }
   return std::nullopt;
}

// Writes the full and short names, adding "-64" to the short one on 64-bit machines: "ubuntu"
// becomes "ubuntu-64". A name that does not fit makes the result false, and the caller's names are
// then not to be used.
bool StoreNames(const char *fn, const HostinfoKernel &kernel, const std::string &fullName,
                const char *shortName, HostinfoOSNames *names)
{
   bool is64 = HostinfoBitnessOf(kernel.machine.c_str()) == 64;
   int r1 = Str_Snprintf(names->fullName, sizeof names->fullName, "%s", fullName.c_str());
   int r2 = is64 ? Str_Snprintf(names->shortName, sizeof names->shortName, "%s%s", shortName,
                                "-64")
                 : Str_Snprintf(names->shortName, sizeof names->shortName, "%s", shortName);
   if (r1 < 0 || r2 < 0) {
      Warning("%s: Error: buffer too small\n", fn);
      return false;
   }
   return true;
}

// Chooses the source of the Linux names, fills the detail fields from it and stores the names. It
// still succeeds when no source answers, because the kernel version then provides both names.
bool HostinfoLinux(const HostinfoKernel &kernel, DetailFields *fields, HostinfoOSNames *names)
{
   std::optional<HostinfoDistroData> os =
      HostinfoReadDistroFile(true, "/etc/os-release", hostinfoOsReleaseKeys);
   // The copy under /usr/lib is used when the one in /etc is missing, unreadable or has none of
   // the keys.
   if (!os.has_value()) {
      os = HostinfoReadDistroFile(true, "/usr/lib/os-release", hostinfoOsReleaseKeys);
   }
   // -1 marks a source that gave nothing at all, as opposed to 0 for one whose values are all
   // empty.
   int o = os.has_value() ? (int)CountNonEmpty(os->slots, 6) : -1;

   /*
    * lsb_release fills at most three of its four slots and the files at most
    * four, so os-release with four names wins whatever they say: spare the
    * processes lsb_release costs.
    */
   std::optional<HostinfoDistroData> distro;
   if (o < 4) {
      distro = GatherDistroData();
   }
   int c = distro.has_value() ? (int)CountNonEmpty(distro->slots, 4) : -1;

   enum { USE_DEFAULTS, USE_OS_RELEASE, USE_DISTRO } choice;
   // A tie goes to os-release. With 3 values against 3 os-release is used; with 1 against 3 the
   // distribution data is. If neither has a filled value, the kernel defaults apply.
   if (os.has_value() && std::max(o, 0) >= c) {
      choice = o > 0 ? USE_OS_RELEASE : USE_DEFAULTS;
   } else {
      choice = c >= 1 ? USE_DISTRO : USE_DEFAULTS;
   }

   std::string description;
   char shortName[HOSTINFO_OS_NAME_LEN];
   bool picked = false;

   // Empty values are skipped so that they do not wipe what HostinfoOSDataFor put in beforehand,
   // such as the system name as distroName.
   auto setIf = [fields](DetailField f, const std::string &v) {
      if (!v.empty()) {
         fields->Set(f, v);
      }
   };

   if (choice == USE_OS_RELEASE) {
      const std::vector<std::string> &s = os->slots;
      setIf(DETAIL_PRETTY_NAME, s[0]);
      setIf(DETAIL_DISTRO_NAME, s[1]);
      setIf(DETAIL_DISTRO_VERSION, s[2]);
      setIf(DETAIL_BUILD_NUMBER, s[3]);
      setIf(DETAIL_DISTRO_ADDL_VERSION, s[4]);
      setIf(DETAIL_CPE_STRING, s[5]);
      description = os->longText;
      // Slot 2 is VERSION_ID. It is preferred to digits in the description, which joins several
      // values and may have another number first; null asks for that search instead.
      picked = HostinfoPickShortName(kernel, description.c_str(),
                                     s[2].empty() ? nullptr : s[2].c_str(), shortName,
                                     sizeof shortName);
   } else if (choice == USE_DISTRO) {
      const std::vector<std::string> &s = distro->slots;
      setIf(DETAIL_DISTRO_NAME, s[0]);
      setIf(DETAIL_DISTRO_VERSION, s[1]);
      setIf(DETAIL_PRETTY_NAME, s[3]);
      description = distro->longText;
      picked = HostinfoPickShortName(kernel, description.c_str(),
                                     s[1].empty() ? nullptr : s[1].c_str(), shortName,
                                     sizeof shortName);
   }
   if (choice == USE_DEFAULTS) {
      char longName[128];
      HostinfoDefaultLinux(kernel, longName, sizeof longName, shortName, sizeof shortName);
      description = longName;
   } else if (!picked) {
      // The distribution is unknown to the table, so only the short name comes from the kernel;
      // the description found stays in the full name.
      HostinfoDefaultLinux(kernel, nullptr, 0, shortName, sizeof shortName);
   }

   std::string fullName = kernel.sysname + " " + kernel.release + " " + description;
   return StoreNames("HostinfoLinux", kernel, fullName, shortName, names);
}

// The major version is added from 11 on: release 13 gives "freeBSD13", release 10 plain "freeBSD".
bool HostinfoBSD(const HostinfoKernel &kernel, HostinfoOSNames *names)
{
   char shortName[HOSTINFO_OS_NAME_LEN];
   if (kernel.version[0] > 10) {
      Str_Sprintf(shortName, sizeof shortName, "freeBSD%d", kernel.version[0]);
   } else {
      Str_Strcpy(shortName, "freeBSD", sizeof shortName);
   }
   std::string fullName = kernel.sysname + " " + kernel.release;
   return StoreNames("HostinfoBSD", kernel, fullName, shortName, names);
}

bool HostinfoSun(const HostinfoKernel &kernel, HostinfoOSNames *names)
{
   // Room for two digits and a NUL, matching the width in the scan format. Release "5.11" gives
   // "11" and so "solaris11"; a release that does not start with "5." and a digit is refused.
   char minor[3] = "";
   if (sscanf(kernel.release.c_str(), "5.%2[0-9]", minor) != 1) {
      return false;
   }
   std::string shortName = std::string("solaris") + minor;
   std::string fullName = kernel.sysname + " " + kernel.release;
   return StoreNames("HostinfoSun", kernel, fullName, shortName.c_str(), names);
}

} // namespace

// Looks for the name anywhere in the machine text; "i686", for instance, gives 32.
int HostinfoBitnessOf(const char *machine)
{
   return strstr(machine, "x86_64") != nullptr || strstr(machine, "aarch64") != nullptr ? 64
                                                                                       : 32;
}

// Splits a kernel release into four numbers, with 0 for those not present. "5.15.0-91-generic"
// gives 5, 15, 0 and 91. Without a leading number it returns false and leaves version as it was.
bool HostinfoParseOSVersion(const char *release, int32_t version[4])
{
   int n[3] = {0, 0, 0};
   // The width of 255 in the scan format leaves the last byte for the NUL. The text stays empty if
   // scanning stops before the third number, and the fourth is then 0.
   char rest[256] = "";
   int parsed = sscanf(release, "%d.%d.%d%255s", &n[0], &n[1], &n[2], rest);
   if (parsed < 1) {
      return false;
   }
   version[0] = n[0];
   version[1] = n[1];
   version[2] = n[2];
   version[3] = 0;
   const char *p = rest;
   // Skips separators and letters up to the next digit, so "-91-generic" is read from "91".
   while (*p != '\0' && !isdigit((unsigned char)*p)) {
      p++;
   }
   if (*p != '\0') {
      int fourth = 0;
      if (sscanf(p, "%d", &fourth) == 1) {
         version[3] = fourth;
      }
   }
   return true;
}

HostinfoKernel HostinfoKernelFromUname(const struct utsname &u)
{
   HostinfoKernel k;
   k.sysname = u.sysname;
   k.release = u.release;
   k.machine = u.machine;
   HostinfoParseOSVersion(u.release, k.version);
   return k;
}

// Works from the kernel data passed in and not from uname, so other systems can be described by
// passing different values. An unrecognised system name returns false, yet the detailed text is
// still written.
bool HostinfoOSDataFor(const HostinfoKernel &kernel, HostinfoOSNames *names)
{
   DetailFields fields;
   // General values go in first. Only the Linux branch receives the fields and may replace some of
   // them, so the other systems report exactly these.
   fields.Set(DETAIL_ARCHITECTURE, "X86");
   fields.Set(DETAIL_FAMILY_NAME, kernel.sysname);
   fields.Set(DETAIL_DISTRO_NAME, kernel.sysname);
   fields.Set(DETAIL_KERNEL_VERSION, kernel.release);
   fields.Set(DETAIL_BITNESS, HostinfoBitnessOf(kernel.machine.c_str()) == 64 ? "64" : "32");

   bool ok = false;
   if (kernel.sysname.find("Linux") != std::string::npos) {
      ok = HostinfoLinux(kernel, &fields, names);
   } else if (kernel.sysname.find("FreeBSD") != std::string::npos) {
      ok = HostinfoBSD(kernel, names);
   } else if (kernel.sysname.find("SunOS") != std::string::npos) {
      ok = HostinfoSun(kernel, names);
   }
   BuildDetailedData(fields, names->detailedData, sizeof names->detailedData);
   return ok;
}

/* ------------------------------------------------- OS identity cache */

namespace {

// The texts are written under the spin lock and only while set is false. Once set is true it is
// not cleared, and the contents stay fixed for the rest of the process.
struct OSIdentityCache {
   char shortName[HOSTINFO_OS_NAME_LEN];
   char fullName[HOSTINFO_OS_FULL_NAME_LEN];
   std::atomic<bool> set{false};
   char detailedData[HOSTINFO_OS_DETAILED_DATA_LEN];
};

OSIdentityCache gOSIdentity;
std::atomic<bool> gOSIdentityLock{false};

// Holds the lock for the length of a scope. The acquire and release pair makes texts written by
// one holder visible to the next. It is not recursive: taking it twice in one thread would spin
// forever.
struct SpinGuard {
   SpinGuard()
   {
      while (gOSIdentityLock.exchange(true, std::memory_order_acquire)) {
      }
   }
   ~SpinGuard() { gOSIdentityLock.store(false, std::memory_order_release); }
};

/* The text in from (at most size - 1 bytes) and its NUL. */
void CopyText(char *to, const char *from, size_t size)
{
   // size must be at least 1, since size - 1 would otherwise wrap around. The bound also keeps the
   // NUL inside the target.
   size_t n = strnlen(from, size - 1);
   memcpy(to, from, n);
   to[n] = '\0';
}

// Gathers the names and puts them in the cache unless another thread was quicker. The result tells
// whether this run succeeded, not whether the cache is filled.
bool HostinfoOSData()
{
   struct utsname u;
   if (uname(&u) < 0) {
      Warning("%s: uname failed %d\n", "HostinfoOSData", errno);
      return false;
   }
   /*
    * The texts are a few hundred bytes of records sized for 11 KB: only
    * what they hold is written and copied, so that a start that asks for
    * the OS name touches no page for the rest.
    */
   HostinfoOSNames *names = static_cast<HostinfoOSNames *>(Util_SafeMalloc(sizeof *names));
   // The memory comes uncleared, and a failed run may leave a name unwritten, so each text starts
   // as a valid empty string.
   names->shortName[0] = '\0';
   names->fullName[0] = '\0';
   names->detailedData[0] = '\0';
   bool ok = HostinfoOSDataFor(HostinfoKernelFromUname(u), names);
   {
      // Taken only after the gathering, which may read files and start processes; threads that
      // spin wait just for the copying.
      SpinGuard guard;
      /* The detailed data only changes while the names are not yet set. */
      if (!gOSIdentity.set.load()) {
         CopyText(gOSIdentity.detailedData, names->detailedData,
                  sizeof gOSIdentity.detailedData);
         if (ok) {
            CopyText(gOSIdentity.shortName, names->shortName, sizeof gOSIdentity.shortName);
            CopyText(gOSIdentity.fullName, names->fullName, sizeof gOSIdentity.fullName);
            // Comes last, because CopyOSField tests the flag without the lock and takes true to
            // mean that all three texts are in place.
            gOSIdentity.set.store(true);
         }
      }
   }
   free(names);
   return ok;
}

char *CopyOSField(const char *field)
{
   // The flag is tested again after a failed run, because another thread may have filled the cache
   // meanwhile. Null is returned only if it is still unset.
   if (!gOSIdentity.set.load() && !HostinfoOSData() && !gOSIdentity.set.load()) {
      return nullptr;
   }
   // Taken after HostinfoOSData has returned, since that function takes the same lock itself.
   SpinGuard guard;
   return Util_SafeStrdup(field);
}

} // namespace

// The text is system name, release and description, and the caller frees it. Null means the names
// could not be determined, and a later call tries again.
extern "C" char *Hostinfo_GetOSFullName(void)
{
   return CopyOSField(gOSIdentity.fullName);
}

extern "C" char *Hostinfo_GetOSShortName(void)
{
   return CopyOSField(gOSIdentity.shortName);
}

// Depends on the same flag as the names: after a failed run this gives null, even though some
// detailed text may have been stored.
extern "C" char *Hostinfo_GetOSDetailedData(void)
{
   return CopyOSField(gOSIdentity.detailedData);
}
