// The host identity: SMBIOS structure walks and the firmware sources in their
// order of fallbacks, on fixture tables under a temporary host root.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/tests/logCapture.h"
#include "system/hostPath.h"
#include "testsupport/testFiles.h"
#include "uuid/uuid.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes UuidBytes(uint8_t first)
{
   Bytes u;
   for (int i = 0; i < UUID_SIZE; i++) {
      u.push_back((uint8_t)(first + i));
   }
   return u;
}

std::string Spaced(const Bytes &u)
{
   char *text = UUID_ConvertToText(u.data());
   std::string out = text;
   free(text);
   return out;
}

// One SMBIOS structure: header, formatted area (with the UUID at 8 for a
// long enough area), string set.
Bytes Structure(uint8_t type, uint8_t length, const Bytes &uuid = {},
                const std::vector<std::string> &strings = {})
{
   Bytes s(length, 0);
   s[0] = type;
   s[1] = length;
   if (!uuid.empty() && length >= 24) {
      memcpy(&s[8], uuid.data(), UUID_SIZE);
   }
   for (const std::string &str : strings) {
      s.insert(s.end(), str.begin(), str.end());
      s.push_back(0);
   }
   if (strings.empty()) {
      s.push_back(0);
   }
   s.push_back(0);
   return s;
}

Bytes Concat(const std::vector<Bytes> &parts)
{
   Bytes all;
   for (const Bytes &p : parts) {
      all.insert(all.end(), p.begin(), p.end());
   }
   return all;
}

std::string Walk(const Bytes &table, int32_t count, size_t cut = 0)
{
   uint8_t u[UUID_SIZE];
   if (!UUIDSmbiosWalk(table.data(), table.data() + table.size() - cut, count, u)) {
      return "none";
   }
   return Spaced(Bytes(u, u + UUID_SIZE));
}

TEST(UuidSmbios, Walks)
{
   const Bytes a = UuidBytes(0xa0);
   const Bytes b = UuidBytes(0xb0);
   const Bytes bios = Structure(0, 24, {}, {"vendor", "1.0"});
   const Bytes sysA = Structure(1, 27, a, {"maker"});
   const Bytes sysB = Structure(1, 27, b);
   const Bytes allFF = Structure(1, 27, Bytes(UUID_SIZE, 0xff));
   const Bytes shortSys = Structure(1, 8, {}, {});
   const Bytes end = Structure(127, 4);

   EXPECT_EQ(Walk(Concat({bios, sysA, end}), -1), Spaced(a));
   EXPECT_EQ(Walk(Concat({bios, sysA, end}), 3), Spaced(a));
   EXPECT_EQ(Walk(Concat({sysA, sysB}), -1), Spaced(b));       // the later one wins
   EXPECT_EQ(Walk(Concat({allFF, end}), -1), "none");
   EXPECT_EQ(Walk(Concat({sysA, allFF}), -1), Spaced(a));      // skipped, not replacing
   EXPECT_EQ(Walk(Concat({shortSys, end}), -1), "none");
   // The count used up before the end of the table: nothing.
   EXPECT_EQ(Walk(Concat({sysA, end}), 1), "none");
   EXPECT_EQ(Walk(Concat({sysA, end}), 0), "none");
   // The end inside the last string set keeps the candidate.
   EXPECT_EQ(Walk(Concat({sysA, end}), -1, 1), Spaced(a));
   // A formatted area reaching past the end: nothing.
   Bytes beyond = Concat({sysA, Structure(2, 30)});
   EXPECT_EQ(Walk(beyond, -1, 20), "none");
   // A type-1 area cut by the end of the table is not read.
   EXPECT_EQ(Walk(sysA, -1, sysA.size() - 20), "none");
   EXPECT_EQ(Walk(Bytes{1}, -1), "none");
}

void WriteAt(int fd, uint64_t offset, const Bytes &data)
{
   ASSERT_EQ(pwrite(fd, data.data(), data.size(), (off_t)offset), (ssize_t)data.size());
}

Bytes Le(uint64_t value, int size)
{
   Bytes out;
   for (int i = 0; i < size; i++) {
      out.push_back((uint8_t)(value >> (8 * i)));
   }
   return out;
}

class UuidHost : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      root_ = Path("root");
      Mkdir("etc");
      Mkdir("dev");
      HostPath_SetRoot(root_.c_str());
      UUIDHostSearchReset();
   }
   void TearDown() override
   {
      HostPath_SetRoot(nullptr);
      UUIDHostSearchReset();
      filetest::TempDirTest::TearDown();
   }

   void Mkdir(const std::string &rel)
   {
      ASSERT_EQ(system(("mkdir -p '" + root_ + "/" + rel + "'").c_str()), 0);
   }
   void Write(const std::string &rel, const std::string &data)
   {
      size_t slash = rel.rfind('/');
      if (slash != std::string::npos) {
         Mkdir(rel.substr(0, slash));
      }
      filetest::WriteAll(root_ + "/" + rel, data);
   }
   void HostId(uint32_t id) { Write("etc/hostid", std::string((const char *)&id, sizeof id)); }

   // A sparse 1 MiB stand-in for /dev/mem.
   int DevMem()
   {
      int fd = open((root_ + "/dev/mem").c_str(), O_RDWR | O_CREAT, 0600);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(ftruncate(fd, 0x100000), 0);
      return fd;
   }

   // An EFI entry point at entry for a table at table.
   void EfiEntry(int fd, uint64_t entry, uint32_t table, const Bytes &data, uint16_t count)
   {
      Bytes ep(31, 0);
      memcpy(&ep[0], "_SM_", 4);
      memcpy(&ep[16], "_DMI_", 5);
      Bytes len = Le(data.size(), 2), addr = Le(table, 4), cnt = Le(count, 2);
      std::copy(len.begin(), len.end(), ep.begin() + 22);
      std::copy(addr.begin(), addr.end(), ep.begin() + 24);
      std::copy(cnt.begin(), cnt.end(), ep.begin() + 28);
      WriteAt(fd, entry, ep);
      WriteAt(fd, table, data);
      char line[64];
      snprintf(line, sizeof line, "ACPI20=0x7fb7e000\nSMBIOS=0x%lx\n", (unsigned long)entry);
      Write("sys/firmware/efi/systab", line);
   }

   // A legacy entry point at entry (checksummed unless broken).
   void LegacyEntry(int fd, uint64_t entry, uint32_t table, const Bytes &data, uint16_t count,
                    bool broken = false)
   {
      Bytes ep(15, 0);
      memcpy(&ep[0], "_DMI_", 5);
      Bytes len = Le(data.size(), 2), addr = Le(table, 4), cnt = Le(count, 2);
      std::copy(len.begin(), len.end(), ep.begin() + 6);
      std::copy(addr.begin(), addr.end(), ep.begin() + 8);
      std::copy(cnt.begin(), cnt.end(), ep.begin() + 12);
      uint8_t sum = 0;
      for (uint8_t b : ep) {
         sum = (uint8_t)(sum + b);
      }
      ep[5] = (uint8_t)(0x100 - sum + (broken ? 1 : 0));
      WriteAt(fd, entry, ep);
      if (!data.empty()) {
         WriteAt(fd, table, data);
      }
   }

   std::string root_;
};

TEST_F(UuidHost, DmiEntryFileFirst)
{
   Bytes raw(8, 0);
   Bytes u = UuidBytes(0x20);
   raw.insert(raw.end(), u.begin(), u.end());
   Write("sys/firmware/dmi/entries/1-0/raw", std::string(raw.begin(), raw.end()));
   // The tables file would give another UUID; the entry file wins.
   Bytes table = Concat({Structure(1, 27, UuidBytes(0x30)), Structure(127, 4)});
   Write("sys/firmware/dmi/tables/DMI", std::string(table.begin(), table.end()));
   EXPECT_EQ(std::string(UUIDHostSearch(2)), Spaced(u));
}

TEST_F(UuidHost, DmiTablesFile)
{
   Write("sys/firmware/dmi/entries/1-0/raw", "short");
   Bytes table = Concat({Structure(0, 24, {}, {"bios"}), Structure(1, 27, UuidBytes(0x30)),
                         Structure(127, 4)});
   Write("sys/firmware/dmi/tables/DMI", std::string(table.begin(), table.end()));
   EXPECT_EQ(std::string(UUIDHostSearch(2)), Spaced(UuidBytes(0x30)));
}

TEST_F(UuidHost, EfiThenLegacyScan)
{
   int fd = DevMem();
   Bytes table = Concat({Structure(1, 27, UuidBytes(0x40)), Structure(127, 4)});
   EfiEntry(fd, 0x2010, 0x3000, table, 2);
   EXPECT_EQ(std::string(UUIDHostSearch(2)), Spaced(UuidBytes(0x40)));

   // A structure count used up 10 bytes before the end of the table: the
   // search goes on to the legacy scan.
   Bytes padded = Concat({Structure(1, 27, UuidBytes(0x40)), Structure(127, 4)});
   padded.insert(padded.end(), {2, 4, 0, 0, 0, 0, 0, 0, 0, 0});
   EfiEntry(fd, 0x2010, 0x3000, padded, 2);
   Bytes legacy = Concat({Structure(1, 27, UuidBytes(0x50)), Structure(127, 4)});
   LegacyEntry(fd, 0xF0000, 0, {}, 0, true);          // bad checksum, skipped
   LegacyEntry(fd, 0xF0100, 0x5000, legacy, 2);
   EXPECT_EQ(std::string(UUIDHostSearch(2)), Spaced(UuidBytes(0x50)));
   close(fd);
}

TEST_F(UuidHost, MappingsStayInsideAShortFixture)
{
   int fd = open((root_ + "/dev/mem").c_str(), O_RDWR | O_CREAT, 0600);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(ftruncate(fd, 0x4000), 0);
   Bytes table = Concat({Structure(1, 27, UuidBytes(0x40)), Structure(127, 4)});
   EfiEntry(fd, 0x2010, 0x3ff0, table, 2);
   ASSERT_EQ(ftruncate(fd, 0x4000), 0);      // the table runs past the file's end
   close(fd);
   HostId(0x12345678);
   EXPECT_EQ(std::string(UUIDHostSearch(2)), "12345678");
}

TEST_F(UuidHost, FallbacksWithoutFirmware)
{
   logtest::Capture out("uuid");
   ASSERT_TRUE(Log_AddOutput(&out.base));
   Log("flush the lines logged before any output\n");
   out.lines.clear();

   HostId(0x12345678);
   EXPECT_EQ(std::string(UUIDHostSearch(2)), "12345678");
   std::vector<std::string> first = out.Texts();
   auto has = [&](const std::vector<std::string> &lines, const std::string &prefix) {
      for (const std::string &l : lines) {
         if (l.compare(0, prefix.size(), prefix) == 0) {
            return true;
         }
      }
      return false;
   };
   EXPECT_TRUE(has(first, "UUID: Unable to open " + root_ +
                             "/sys/firmware/dmi/entries/1-0/raw: "));
   EXPECT_TRUE(has(first, "UUID: Unable to open /sys/firmware/efi/systab: "));
   EXPECT_TRUE(has(first, "UUIDHostSearch: UUID could not be located.\n"));
   EXPECT_TRUE(has(first, "UUID: Valid gethostid routine. Value = 12345678.\n"));

   // Later searches are quiet.
   out.lines.clear();
   EXPECT_EQ(std::string(UUIDHostSearch(0)), "12345678");
   EXPECT_TRUE(out.lines.empty());

   // An invalid host id: the machine-identifier UUID, or the host id itself
   // for a negative scheme control.
   for (uint32_t invalid : {0u, 0xFFFFFFFFu, 0x7F0100u, 0x7F0101u}) {
      UUIDHostSearchReset();
      HostId(invalid);
      std::string id = UUIDHostSearch(2);
      uint8_t bytes[UUID_SIZE];
      ASSERT_TRUE(UUID_ConvertToBin(bytes, id.c_str())) << id;
      EXPECT_EQ(bytes[0], 'R');
      char expected[16];
      snprintf(expected, sizeof expected, "%08x", invalid);
      EXPECT_EQ(std::string(UUIDHostSearch(-1)), expected);
   }
}

}  // namespace
