// growDisk with a resize-tool directory, as a client writes it: two disks
// made by the disk library (an MBR one whose NTFS partition is the second
// entry, a GPT one), each grown to twice its size.  The file system really
// grows (the stand-in tool runs the system's ntfsresize on the partition),
// and a tool that fails or stays silent leaves the table as it was.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "partition/partition.h"
#include "testsupport/testDisks.h"
#include "vmhsTestUtil.h"

namespace {

using vmhstest::Get;

constexpr uint64_t kSectors = 32768;     // 16 MiB before, 32 MiB after
constexpr uint64_t kNtfsStart = 4096;
constexpr uint64_t kNtfsSectors = 28672;  // leaves room for the GPT backup
const char *const kToolDir = NORVANE_BINARY_ROOT "/resizetool";

const std::map<std::string, std::string> &Files()
{
   static const std::map<std::string, std::string> files = [] {
      std::map<std::string, std::string> f;
      f["readme.txt"] = "hello from the guest\n";
      std::string big;
      for (int i = 0; i < 30000; i++) {
         big += std::to_string(i * 7919 % 10007) + ",";
      }
      f["numbers.csv"] = big;
      return f;
   }();
   return files;
}

bool HaveTools()
{
   for (const char *t : {"/usr/sbin/mkntfs", "/usr/sbin/ntfsresize", "/usr/sbin/ntfscp",
                         "/usr/bin/ntfscat", "/usr/bin/ntfsinfo", "/usr/bin/ntfsfix"}) {
      if (access(t, X_OK) != 0) {
         return false;
      }
   }
   return true;
}

/* The command's output and exit code (a shell line). */
int Shell(const std::string &command, std::string *output = nullptr)
{
   FILE *p = popen((command + " 2>&1").c_str(), "r");
   if (p == nullptr) {
      return -1;
   }
   std::string out;
   char buffer[4096];
   size_t n;
   while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) {
      out.append(buffer, n);
   }
   int status = pclose(p);
   if (output != nullptr) {
      *output = out;
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Put32(uint8_t *p, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}
void Put64(uint8_t *p, uint64_t v)
{
   for (int i = 0; i < 8; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}
uint64_t Get64(const uint8_t *p)
{
   uint64_t v = 0;
   for (int i = 7; i >= 0; i--) {
      v = v << 8 | p[i];
   }
   return v;
}

void MbrEntry(uint8_t *sector, int slot, uint8_t type, uint32_t start, uint32_t count)
{
   uint8_t *e = sector + 446 + 16 * slot;
   e[1] = 0xfe;
   e[2] = 0xff;
   e[3] = 0xff;
   e[4] = type;
   e[5] = 0xfe;
   e[6] = 0xff;
   e[7] = 0xff;
   Put32(e + 8, start);
   Put32(e + 12, count);
}

/* Sectors 0..33 (protective MBR, header, entries) and the backup (entries,
 * header) of a GPT with one Basic Data partition. */
void GptTables(std::vector<uint8_t> *primary, std::vector<uint8_t> *backup)
{
   static const uint8_t kBasicData[16] = {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                                          0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};
   primary->assign(34 * 512, 0);
   uint8_t *mbr = primary->data();
   MbrEntry(mbr, 0, PARTITION_TYPE_GPT, 1, (uint32_t)(kSectors - 1));
   mbr[510] = 0x55;
   mbr[511] = 0xaa;
   uint8_t *entries = mbr + 2 * 512;
   memcpy(entries, kBasicData, 16);
   for (int i = 0; i < 16; i++) {
      entries[16 + i] = (uint8_t)(0x11 * (i + 1));
   }
   Put64(entries + 32, kNtfsStart);
   Put64(entries + 40, kNtfsStart + kNtfsSectors - 1);
   uint32_t entryCrc = Partition_Crc32(entries, 128 * 128);
   auto header = [&](uint8_t *h, uint64_t mine, uint64_t other, uint64_t entryLba) {
      memcpy(h, "EFI PART", 8);
      Put32(h + 8, 0x00010000);
      Put32(h + 12, 92);
      Put64(h + 24, mine);
      Put64(h + 32, other);
      Put64(h + 40, 34);
      Put64(h + 48, kSectors - 34);
      for (int i = 0; i < 16; i++) {
         h[56 + i] = (uint8_t)(0xa0 + i);
      }
      Put64(h + 72, entryLba);
      Put32(h + 80, 128);
      Put32(h + 84, 128);
      Put32(h + 88, entryCrc);
      Put32(h + 16, 0);
      Put32(h + 16, Partition_Crc32(h, 92));
   };
   header(mbr + 512, 1, kSectors - 1, 2);
   backup->assign(33 * 512, 0);
   memcpy(backup->data(), entries, 32 * 512);
   header(backup->data() + 32 * 512, kSectors - 1, 1, kSectors - 33);
}

bool ReadSectors(void *disk, uint64_t first, uint64_t count, void *buffer)
{
   return DISKLIB_SUCCEEDED(
      DiskLib_Read(static_cast<DiskHandle>(disk), first, count, buffer, nullptr, nullptr));
}

struct Table {
   uint64_t capacity = 0;
   std::vector<std::pair<uint64_t, uint64_t>> parts;  // start, sectors
   std::string lastEntry;  // the raw bytes of the last partition's record
   std::vector<uint8_t> primary;  // sectors 0..33
   std::vector<uint8_t> lastSector;
};

class VmhsGrowDiskTest : public vmhstest::StartedHostTest {
protected:
   void SetUp() override
   {
      vmhstest::StartedHostTest::SetUp();
      if (!HaveTools()) {
         GTEST_SKIP() << "ntfs-3g's programs are not installed";
      }
      // A tool directory of the test's own: its record and knobs stay here.
      tools_ = Path("tools");
      mkdir(tools_.c_str(), 0755);
      for (const char *p : {"ntfsresize", "norvane-tqdkserver"}) {
         ASSERT_EQ(symlink((std::string(kToolDir) + "/" + p).c_str(), (tools_ + "/" + p).c_str()),
                   0);
      }
   }

   /* A disk of kSectors with its last partition NTFS holding Files(). */
   std::string MakeDisk(const std::string &name, bool gpt)
   {
      std::string disk = Path(name + ".tqdk");
      testsupport::CreateSparseDisk(disk, kSectors);
      std::string image = Path(name + ".ntfs");
      filetest::WriteAll(image, "");
      EXPECT_EQ(truncate(image.c_str(), (off_t)(kNtfsSectors * 512)), 0);
      std::string out;
      EXPECT_EQ(Shell("/usr/sbin/mkntfs -F -q -f -H 16 -S 63 -s 512 -p " +
                       std::to_string(kNtfsStart) + " '" + image + "'",
                    &out),
                0)
         << out;
      for (const auto &[file, data] : Files()) {
         std::string local = Path(file);
         filetest::WriteAll(local, data);
         EXPECT_EQ(Shell("/usr/sbin/ntfscp -f '" + image + "' '" + local + "' '/" + file + "'",
                       &out),
                   0)
            << out;
      }
      std::string bytes = filetest::ReadAll(image);
      DiskHandle h = nullptr;
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)),
                0u);
      if (h == nullptr) {
         return disk;
      }
      std::vector<uint8_t> primary;
      std::vector<uint8_t> backup;
      if (gpt) {
         GptTables(&primary, &backup);
         EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Write(h, kSectors - 33, 33, backup.data(), nullptr,
                                                    nullptr)),
                   0u);
      } else {
         primary.assign(512, 0);
         MbrEntry(primary.data(), 0, 0x83, 2048, 1024);
         MbrEntry(primary.data(), 1, PARTITION_TYPE_NTFS, kNtfsStart,
                  (uint32_t)(kSectors - kNtfsStart));
         primary[510] = 0x55;
         primary[511] = 0xaa;
      }
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Write(h, 0, primary.size() / 512, primary.data(),
                                                 nullptr, nullptr)),
                0u);
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Write(h, kNtfsStart, bytes.size() / 512, bytes.data(),
                                                 nullptr, nullptr)),
                0u);
      DiskLib_Close(h);
      unlink(image.c_str());
      return disk;
   }

   Table ReadTable(const std::string &disk)
   {
      Table t;
      DiskHandle h = nullptr;
      DiskLibInfo *info = nullptr;
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_OpenWithInfo(disk.c_str(),
                                                        DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK,
                                                        nullptr, &h, &info)),
                0u);
      if (h == nullptr) {
         return t;
      }
      t.capacity = info->capacity;
      DiskLib_FreeInfo(info);
      PartitionList *list = Partition_GetList(ReadSectors, h, t.capacity, 512);
      for (const Partition *p = list != nullptr ? list->partitions : nullptr; p != nullptr;
           p = p->next) {
         t.parts.emplace_back(p->startSector, p->numSectors);
      }
      Partition_FreeList(list);
      t.primary.resize(34 * 512);
      t.lastSector.resize(512);
      EXPECT_TRUE(ReadSectors(h, 0, 34, t.primary.data()));
      EXPECT_TRUE(ReadSectors(h, t.capacity - 1, 1, t.lastSector.data()));
      DiskLib_Close(h);
      return t;
   }

   /* The last partition's bytes as a raw image file. */
   std::string Export(const std::string &disk, const std::string &image)
   {
      Table t = ReadTable(disk);
      EXPECT_FALSE(t.parts.empty());
      if (t.parts.empty()) {
         return image;
      }
      DiskHandle h = nullptr;
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(disk.c_str(),
                                                DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK, nullptr,
                                                &h)),
                0u);
      std::string bytes(t.parts.back().second * 512, '\0');
      EXPECT_TRUE(ReadSectors(h, t.parts.back().first, t.parts.back().second, &bytes[0]));
      DiskLib_Close(h);
      filetest::WriteAll(image, bytes);
      return image;
   }

   std::string Grow(const std::string &disk, int ms = testsupport::kEventDeadlineMs)
   {
      std::string entry = vmhstest::BeginEntry(
         client_, Root() + "util/disk/cmd/", "growDisk",
         {{"file", disk}, {"capacity", std::to_string(2 * kSectors)}, {"resizeToolDir", tools_}});
      vmhstest::EndEntry(client_);
      std::string outcome = vmhstest::CommandOutcome(client_, entry, ms);
      resized_ = Get(client_, entry + "op/growDisk/out/didResizePartition");
      return outcome;
   }

   bool Resized() const { return resized_ == "1" || resized_ == "true"; }

   /* The stand-in's runs: each its argument line (without "run") and its
    * environment line (without "env"), and its pid. */
   struct ToolRun {
      std::string args;
      std::string env;
      int pid = 0;
   };
   std::vector<ToolRun> Runs()
   {
      std::vector<ToolRun> runs;
      std::istringstream in(filetest::ReadAll(tools_ + "/ntfsresize.record"));
      std::string line;
      while (std::getline(in, line)) {
         if (line.rfind("run\t", 0) == 0) {
            runs.push_back({line.substr(4), "", 0});
         } else if (line.rfind("env", 0) == 0 && !runs.empty()) {
            runs.back().env = line.size() > 4 ? line.substr(4) : "";
         } else if (line.rfind("pid\t", 0) == 0 && !runs.empty()) {
            runs.back().pid = atoi(line.c_str() + 4);
         }
      }
      return runs;
   }

   std::string tools_;
   std::string resized_;
};

TEST_F(VmhsGrowDiskTest, GrowsTheLastNtfsPartitionAndItsFileSystem)
{
   struct Case {
      const char *name;
      bool gpt;
      uint64_t newSectors;   // the partition's size after the command
      const char *suffix;    // after the disk in the tool's partition argument
   } cases[] = {
      // An MBR partition ends on the last whole cylinder of its boot record's
      // geometry (16 heads, 63 sectors).
      {"mbr", false, (2 * kSectors / 1008) * 1008 - kNtfsStart, ":2"},
      {"gpt", true, 2 * kSectors - 34 - kNtfsStart + 1, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      unlink((tools_ + "/ntfsresize.record").c_str());
      std::string disk = MakeDisk(c.name, c.gpt);
      EXPECT_EQ(Grow(disk), "done");
      EXPECT_TRUE(Resized()) << resized_;

      Table t = ReadTable(disk);
      EXPECT_EQ(t.capacity, 2 * kSectors);
      ASSERT_FALSE(t.parts.empty());
      EXPECT_EQ(t.parts.back(), std::make_pair(kNtfsStart, c.newSectors));
      if (c.gpt) {
         // The backup header sits at the new end, and the primary points at it.
         EXPECT_EQ(memcmp(t.lastSector.data(), "EFI PART", 8), 0);
         EXPECT_EQ(Get64(t.primary.data() + 512 + 32), 2 * kSectors - 1);
      }

      // The tool was run as the host runs it: a dry run, then the real one.
      std::string size = std::to_string(c.newSectors * 512 / 1024) + "ki";
      std::string part = "/dev/null/tqdk/" + disk + c.suffix;
      std::vector<ToolRun> runs = Runs();
      ASSERT_EQ(runs.size(), 2u);
      EXPECT_EQ(runs[0].args, "ntfsresize\t-n\t-f\t-s\t" + size + "\t" + part);
      EXPECT_EQ(runs[1].args, "ntfsresize\t-f\t-s\t" + size + "\t" + part);
      for (const ToolRun &r : runs) {
         EXPECT_EQ(r.env, "LIBNTFS_PIPEDSERVER_PATH=" + tools_ + "/norvane-tqdkserver");
      }

      // The file system fills the partition, holds every file, and is whole:
      // ntfsresize leaves it marked for the check it schedules, after which
      // nothing is left to fix.
      std::string image = Export(disk, Path(std::string(c.name) + ".part"));
      std::string out;
      EXPECT_EQ(Shell("/usr/bin/ntfsinfo -f -m '" + image + "'", &out), 0) << out;
      uint64_t clusters = (c.newSectors - 1) * 512 / 4096;
      EXPECT_NE(out.find("Volume Size in Clusters: " + std::to_string(clusters)),
                std::string::npos)
         << out;
      Shell("/usr/bin/ntfsfix -n '" + image + "'", &out);
      EXPECT_NE(out.find("Processing of $MFT and $MFTMirr completed successfully"),
                std::string::npos)
         << out;
      for (const auto &[file, data] : Files()) {
         EXPECT_EQ(Shell("/usr/bin/ntfscat -f '" + image + "' '/" + file + "'", &out), 0);
         EXPECT_EQ(out.substr(out.size() - std::min(out.size(), data.size())), data) << file;
      }
      EXPECT_EQ(Shell("/usr/bin/ntfsfix -d '" + image + "'", &out), 0) << out;
      EXPECT_EQ(Shell("/usr/bin/ntfsfix -n '" + image + "'", &out), 0) << out;
   }
}

TEST_F(VmhsGrowDiskTest, AToolThatFailsOrHangsLeavesTheTableAsItWas)
{
   struct Case {
      const char *name;
      bool gpt;
      const char *knob;
      int ms;
   } cases[] = {
      {"mbr dry run fails", false, "fail-dry-run", testsupport::kEventDeadlineMs},
      {"gpt dry run fails", true, "fail-dry-run", testsupport::kEventDeadlineMs},
      // Killed after 30 silent seconds.
      {"mbr tool hangs", false, "hang", 60000 + testsupport::kEventDeadlineMs},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      unlink((tools_ + "/ntfsresize.record").c_str());
      filetest::WriteAll(tools_ + "/ntfsresize.knobs", std::string(c.knob) + "\n");
      std::string disk = MakeDisk(c.gpt ? "gpt" : "mbr", c.gpt);
      Table before = ReadTable(disk);
      EXPECT_EQ(Grow(disk, c.ms), "done");
      EXPECT_FALSE(Resized()) << resized_;
      Table after = ReadTable(disk);
      EXPECT_EQ(after.capacity, 2 * kSectors);
      EXPECT_EQ(after.parts, before.parts);
      if (c.gpt) {
         // The entries as they were; the headers moved with the grow only.
         EXPECT_EQ(std::vector<uint8_t>(after.primary.begin() + 1024, after.primary.end()),
                   std::vector<uint8_t>(before.primary.begin() + 1024, before.primary.end()));
         EXPECT_EQ(memcmp(after.lastSector.data(), "EFI PART", 8), 0);
      } else {
         EXPECT_EQ(std::vector<uint8_t>(after.primary.begin(), after.primary.begin() + 512),
                   std::vector<uint8_t>(before.primary.begin(), before.primary.begin() + 512));
      }
      // Only the dry run ran, and nothing of it is left.
      std::vector<ToolRun> runs = Runs();
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].args.rfind("ntfsresize\t-n\t", 0), 0u) << runs[0].args;
      ASSERT_GT(runs[0].pid, 0);
      EXPECT_EQ(kill(runs[0].pid, 0), -1);
      EXPECT_EQ(errno, ESRCH);
      unlink(disk.c_str());
   }
}

}  // namespace
