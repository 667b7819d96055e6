// The host information the host services publish under "info", from a
// fake root: /proc/cpuinfo and a physical-memory image holding SMBIOS
// tables; and the SMBIOS reader on its own.
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/hostinfo.h"
#include "vmhostsvcs/tests/vmhsTestUtil.h"

namespace {

using vmhstest::Get;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kTableAddress = 0x100000;

// A structure: type, formatted area of the given length (string numbers
// at 4 and 5 for type 1), then its strings.
Bytes Structure(uint8_t type, uint8_t length, uint8_t vendor, uint8_t model,
                const std::vector<std::string> &strings)
{
   Bytes s(length, 0);
   s[0] = type;
   s[1] = length;
   if (length > 5) {
      s[4] = vendor;
      s[5] = model;
   }
   for (const std::string &text : strings) {
      s.insert(s.end(), text.begin(), text.end());
      s.push_back(0);
   }
   if (strings.empty()) {
      s.push_back(0);
   }
   s.push_back(0);
   return s;
}

// An SMBIOS 2.x entry point for a table of length bytes at kTableAddress.
Bytes EntryPoint(uint16_t length, bool goodChecksum = true)
{
   Bytes ep(31, 0);
   memcpy(ep.data(), "_SM_", 4);
   ep[5] = 31;
   memcpy(ep.data() + 16, "_DMI_", 5);
   ep[22] = (uint8_t)length;
   ep[23] = (uint8_t)(length >> 8);
   ep[24] = (uint8_t)kTableAddress;
   ep[25] = (uint8_t)(kTableAddress >> 8);
   ep[26] = (uint8_t)(kTableAddress >> 16);
   uint8_t sum = 0;
   for (int i = 16; i < 31; i++) {
      sum = (uint8_t)(sum + ep[i]);
   }
   ep[21] = (uint8_t)(0x100 - sum);   // intermediate checksum over 16-30
   sum = 0;
   for (uint8_t b : ep) {
      sum = (uint8_t)(sum + b);
   }
   ep[4] = (uint8_t)(0x100 - sum + (goodChecksum ? 0 : 1));
   return ep;
}

Bytes SystemTable(uint8_t vendor = 1, uint8_t model = 2)
{
   Bytes table = Structure(0, 24, 0, 0, {"BIOS Vendor", "1.0"});
   Bytes system = Structure(1, 27, vendor, model, {"Norvane Labs", "Model Q"});
   table.insert(table.end(), system.begin(), system.end());
   return table;
}

// "/dev/mem" under the root: the entry point at area offset 'at' of the
// legacy area, the table at kTableAddress.
void WriteMemory(const std::string &root, const Bytes &entry, size_t at, const Bytes &table)
{
   mkdir((root + "/dev").c_str(), 0755);
   int fd = open((root + "/dev/mem").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(ftruncate(fd, (off_t)(kTableAddress + table.size())), 0);
   ASSERT_EQ(pwrite(fd, entry.data(), entry.size(), (off_t)(0xF0000 + at)),
             (ssize_t)entry.size());
   ASSERT_EQ(pwrite(fd, table.data(), table.size(), (off_t)kTableAddress), (ssize_t)table.size());
   close(fd);
}

std::string Info(SMBIOSSystemInfo *info)
{
   if (info == nullptr) {
      return "none";
   }
   std::string out = std::string(info->vendor) + "|" + info->model;
   SMBIOS_FreeSystemInfo(info);
   return out;
}

class VmhsHostInfoTest : public vmhstest::HostTest {};

TEST_F(VmhsHostInfoTest, SmbiosReaderFindsTheSystemStrings)
{
   struct Case {
      const char *what;
      Bytes entry;
      size_t at;
      Bytes table;
      const char *expected;
   } cases[] = {
      {"a table with both strings", EntryPoint(0), 0x40, SystemTable(), "Norvane Labs|Model Q"},
      {"no product name", EntryPoint(0), 0x40, SystemTable(1, 0), "Norvane Labs|Unknown"},
      {"a string number beyond the set", EntryPoint(0), 0x40, SystemTable(3, 2),
       "Unknown|Model Q"},
      {"a bad checksum", EntryPoint(0, false), 0x40, SystemTable(), "none"},
      {"an entry point 30 bytes before the end", EntryPoint(0), 65536 - 30, SystemTable(),
       "none"},
      {"a table without system information", EntryPoint(0), 0x40,
       Structure(0, 24, 0, 0, {"BIOS Vendor"}), "none"},
   };
   for (Case &c : cases) {
      uint16_t length = (uint16_t)c.table.size();
      c.entry[22] = (uint8_t)length;
      c.entry[23] = (uint8_t)(length >> 8);
      // Fix both checksums for the new length (a bad one stays bad).
      Bytes fixed = EntryPoint(length, strcmp(c.what, "a bad checksum") != 0);
      Bytes entry(fixed.begin(), fixed.begin() + std::min<size_t>(fixed.size(), 65536 - c.at));
      WriteMemory(root_, entry, c.at, c.table);
      EXPECT_EQ(Info(SMBIOS_GetSystemInfo()), c.expected) << c.what;
   }

   unlink((root_ + "/dev/mem").c_str());
   vmhstest::LogLines log;
   EXPECT_EQ(SMBIOS_GetSystemInfo(), nullptr);
   EXPECT_TRUE(log.Contains("SMBIOS: can't open /dev/mem: "));
}

TEST_F(VmhsHostInfoTest, KernelReleases)
{
   struct {
      const char *release;
      int major, minor, build;
      const char *servicePack;
   } cases[] = {
      {"5.15.0-91-generic", 5, 15, 0, "-91-generic"},
      {"6.1", 6, 1, 0, ""},
      {"6.12.8", 6, 12, 8, ""},
      {"weird", 0, 0, 0, ""},
   };
   for (const auto &c : cases) {
      VMHSHostRelease r;
      VMHSParseHostRelease(c.release, &r);
      EXPECT_EQ(r.major, c.major) << c.release;
      EXPECT_EQ(r.minor, c.minor) << c.release;
      EXPECT_EQ(r.build, c.build) << c.release;
      EXPECT_STREQ(r.servicePack, c.servicePack) << c.release;
   }
}

TEST_F(VmhsHostInfoTest, StartPublishesTheHostInformation)
{
   mkdir((root_ + "/proc").c_str(), 0755);
   filetest::WriteAll(root_ + "/proc/cpuinfo",
                      "processor\t: 0\nmodel name\t: Test CPU A\ncpu MHz\t\t: 2399.6\n\n"
                      "processor\t: 1\nmodel name\t: Test CPU B\ncpu MHz\t\t: 1200.0\n\n");
   WriteMemory(root_, EntryPoint((uint16_t)SystemTable().size()), 0x40, SystemTable());
   ASSERT_EQ(Start(), 0);
   std::string info = Root() + "info/";
   EXPECT_EQ(Get(client_, info + "system/vendor"), "Norvane Labs");
   EXPECT_EQ(Get(client_, info + "system/model"), "Model Q");
   EXPECT_NE(Get(client_, info + "system/uuid"), "");
   EXPECT_EQ(Get(client_, info + "os/type"), "linux");
   EXPECT_EQ(Get(client_, info + "os/name"), "Linux");
   struct utsname u;
   ASSERT_EQ(uname(&u), 0);
   EXPECT_EQ(Get(client_, info + "os/version/string"), u.release);
   VMHSHostRelease release;
   VMHSParseHostRelease(u.release, &release);
   EXPECT_EQ(Get(client_, info + "os/version/major"), std::to_string(release.major));
   EXPECT_EQ(Get(client_, info + "os/servicePack"), release.servicePack);

   uint32_t minimum, maximum, current;
   ASSERT_TRUE(Hostinfo_GetMemoryInfoInPages(&minimum, &maximum, &current));
   EXPECT_EQ(Get(client_, info + "memory/sizeMb"), std::to_string(maximum / 256));

   HostinfoCpuIdInfo cpuid;
   ASSERT_TRUE(Hostinfo_GetCpuid(&cpuid));
   bool intel = cpuid.vendor == CPUID_VENDOR_INTEL;
   std::string vendor = intel ? "intel" : cpuid.vendor == CPUID_VENDOR_AMD ? "amd" : "unknown";
   EXPECT_EQ(Get(client_, info + "logCpuNum"), "2");
   EXPECT_EQ(Get(client_, info + "supportsVBS"), intel ? "1" : "0");
   std::string cpu0 = info + "cpu/#00000000/";
   std::string cpu1 = info + "cpu/#00000001/";
   EXPECT_EQ(Get(client_, cpu0 + "desc"), "Test CPU A");
   EXPECT_EQ(Get(client_, cpu0 + "mhz"), "2400");
   EXPECT_EQ(Get(client_, cpu1 + "id"), "1");
   EXPECT_EQ(Get(client_, cpu1 + "desc"), "Test CPU B");
   EXPECT_EQ(Get(client_, cpu1 + "mhz"), "1200");
   EXPECT_EQ(Get(client_, cpu1 + "vendor"), vendor);
   EXPECT_EQ(Get(client_, cpu1 + "family"), std::to_string(cpuid.family));
   EXPECT_NE(Get(client_, info + "cpuidStr"), "");
}

// Without firmware tables the schema's defaults stay and the start succeeds.
TEST_F(VmhsHostInfoTest, NoFirmwareLeavesTheDefaults)
{
   vmhstest::LogLines log;
   ASSERT_EQ(Start(), 0);
   EXPECT_EQ(Get(client_, Root() + "info/system/vendor"), "Unknown");
   EXPECT_EQ(Get(client_, Root() + "info/system/model"), "Unknown");
   EXPECT_TRUE(log.Contains("VmhsHostInfoPopulateSystem:  Could not get information from "
                            "smbios to populate VMDB.\n"));
}

}  // namespace
