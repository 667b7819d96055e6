/*
 * tolvik's Disk Extend on a powered-off VM: a monolithicSparse disk made
 * by the independent writer, a twoGbMaxExtentSparse and a thin
 * monolithicFlat disk, each holding a pattern (the monolithic ones a GPT
 * made by sgdisk).  After the grow the independent readers find the new
 * capacity, the old sectors unchanged and the new ones zero, every disk
 * database key kept, the geometry recomputed and the backup GPT at the new
 * end, which sgdisk finds clean.  Refusals exit 255 with the files as they
 * were.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "testsupport/testFiles.h"
#include "tolvikTestUtil.h"

namespace {

using tolvikTest::ReadFile;
using tolvikTest::RunResult;

const std::string kRefs = std::string(NORVANE_SOURCE_ROOT) + "/lib/disklib/tests/";
const uint64_t kOld = 8192;

uint64_t U64(const std::string &b, size_t at)
{
   uint64_t v = 0;
   memcpy(&v, b.data() + at, 8);
   return v;
}

std::string Sh(const std::string &command, int *status)
{
   return testsupport::RunShell(command + " 2>&1", status);
}

struct Case {
   const char *label, *name;
   bool gpt;
   uint64_t capacity;
};

const uint64_t kAsked = 20000, kGrown = 20096;   /* rounded to the 128-sector grain */

class DiskExtendTest : public tolvikTest::BuiltProgramTest {
protected:
   void Grow(const Case &c);

   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      std::string vm =
         ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"19\"\n"
         "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n"
         "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"mono.tqdk\"\n"
         "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"split.tqdk\"\n"
         "scsi0:2.present = \"TRUE\"\nscsi0:2.fileName = \"flat.tqdk\"\n"
         "scsi0:3.present = \"TRUE\"\nscsi0:3.deviceType = \"cdrom-image\"\n"
         "scsi0:3.fileName = \"setup.iso\"\n"
         "scsi0:4.present = \"TRUE\"\nscsi0:4.fileName = \"flat.tqdk\"\n"
         "scsi0:4.readOnly = \"TRUE\"\n"
         "scsi0:5.present = \"TRUE\"\nscsi0:5.fileName = \"child.tqdk\"\n";
      vm_ = dir_.Write("vm.tqx", vm);
      MakeMono();
      Make(DISKLIB_CREATETYPE_2GB_SPARSE, "split.tqdk");
      Make(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "flat.tqdk");
      Gpt(Path("flat-flat.tqdk"));
      MakeChild();
   }
   void TearDown() override { DiskLib_Exit(); }

   std::string Path(const std::string &name) { return dir_.path() + "/" + name; }

   /* On the real host root: the mount table tells whether two files share
    * a file system. */
   RunResult TolvikOnHost(const std::vector<std::string> &args)
   {
      std::vector<tolvikTest::EnvSetting> env = env_.Settings();
      for (tolvikTest::EnvSetting &e : env) {
         if (e.first == "NORVANE_HOST_ROOT") {
            e.second.clear();
         }
      }
      return tolvikTest::RunProgram(TOLVIK_PATH, args, "", env);
   }

   /* The independent writer's disk: a pattern in a few grains, then a GPT
    * written onto it through the library. */
   void MakeMono()
   {
      std::string desc =
         "# Disk DescriptorFile\nversion=1\nCID=0000000a\nparentCID=ffffffff\n"
         "createType=\"monolithicSparse\"\nRW " + std::to_string(kOld) +
         " SPARSE \"mono.tqdk\"\n# The Disk Data Base\n#DDB\n"
         "ddb.adapterType = \"lsilogic\"\nddb.geometry.cylinders = \"4\"\n"
         "ddb.geometry.heads = \"64\"\nddb.geometry.sectors = \"32\"\n"
         "ddb.uuid = \"60 00 c2 9a 11 22 33 44-55 66 77 88 99 aa bb cc\"\n"
         "ddb.deletable = \"false\"\nddb.thinProvisioned = \"1\"\n"
         "ddb.fcd.id = \"abc\"\nddb.virtualHWVersion = \"19\"\n";
      std::string json = "{\"capacity\": " + std::to_string(kOld) +
                         ", \"grainSize\": 128, \"descriptorSize\": 20, \"descriptor\": " +
                         Quoted(desc) + ", \"grains\": [[1, 7], [30, 9], [63, 11]]}";
      dir_.Write("mono.json", json);
      int status = 0;
      std::string out = Sh("python3 '" + kRefs + "sparseRef.py' make '" + Path("mono.json") +
                              "' '" + Path("mono.tqdk") + "'",
                           &status);
      ASSERT_EQ(status, 0) << out;
      unlink(Path("mono.json").c_str());
      std::string raw = Path("gpt.raw");
      Gpt(raw);
      std::string image = ReadFile(raw);
      unlink(raw.c_str());
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("mono.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
      ASSERT_EQ(DiskLib_Write(h, 0, 34, image.data(), nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_Write(h, kOld - 33, 33, image.data() + (kOld - 33) * 512, nullptr,
                              nullptr),
                0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }

   static std::string Quoted(const std::string &text)
   {
      std::string out = "\"";
      for (char c : text) {
         out += c == '\n' ? std::string("\\n") : c == '"' ? std::string("\\\"") : std::string(1, c);
      }
      return out + "\"";
   }

   /* A GPT over a file of the old capacity, two partitions. */
   void Gpt(const std::string &file)
   {
      int status = 0;
      std::string out = Sh("truncate -s " + std::to_string(kOld * 512) + " '" + file +
                              "' && sgdisk -n 1:2048:4095 -n 2:4096:6143 '" + file + "'",
                           &status);
      ASSERT_EQ(status, 0) << out;
   }

   void Make(DiskLibCreateType type, const std::string &name)
   {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = type;
      p.fileName = strdup(Path(name).c_str());
      if (type == DISKLIB_CREATETYPE_MONOLITHIC_FLAT) {
         p.u.monoFlat.capacity = kOld;
         p.u.monoFlat.allocateType = 1;
      } else {
         p.u.sparse.capacity = kOld;
         p.u.sparse.grainSize = 128;
         p.u.sparse.splitSize = 4096;
      }
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
      std::string data(64 * 512, 'p');
      ASSERT_EQ(DiskLib_Write(h, 3000, 64, data.data(), nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_DBSet(h, "uuid", "60 00 c2 9a 11 22 33 44-55 66 77 88 99 aa bb dd"), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }

   void MakeChild()
   {
      DiskHandle parent = nullptr;
      ASSERT_EQ(DiskLib_Open(Path("split.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                             nullptr, &parent),
                0u);
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup(Path("child.tqdk").c_str());
      ASSERT_EQ(DiskLib_CreateChild(parent, &p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      ASSERT_EQ(DiskLib_Close(parent), 0u);
   }

   /* The disk's virtual bytes, read by the independent reader for the
    * sparse kinds and straight from the file for the flat one. */
   std::string Raw(const std::string &name)
   {
      if (name == "flat.tqdk") {
         return ReadFile(Path("flat-flat.tqdk"));
      }
      std::string raw = Path("read.raw");
      std::string image;
      if (name == "split.tqdk") {
         std::string desc = ReadFile(Path(name));
         std::istringstream lines(desc);
         std::string line;
         while (std::getline(lines, line)) {
            size_t q = line.find('"');
            if (line.rfind("RW ", 0) != 0 || q == std::string::npos) {
               continue;
            }
            std::string file = line.substr(q + 1, line.rfind('"') - q - 1);
            int status = 0;
            Sh("python3 '" + kRefs + "sparseRef.py' read '" + Path(file) + "' '" + raw + "'",
               &status);
            EXPECT_EQ(status, 0) << file;
            image += ReadFile(raw);
         }
      } else {
         int status = 0;
         std::string out = Sh("python3 '" + kRefs + "sparseRef.py' read '" + Path(name) + "' '" +
                                 raw + "'",
                              &status);
         EXPECT_EQ(status, 0) << out;
         image = ReadFile(raw);
      }
      unlink(raw.c_str());
      return image;
   }

   /* The disk-database lines of the descriptor, by the independent reader. */
   std::map<std::string, std::string> Keys(const std::string &name)
   {
      std::map<std::string, std::string> keys;
      int status = 0;
      std::string out = Sh("python3 '" + std::string(NORVANE_SOURCE_ROOT) +
                              "/apps/tolvik/tests/diskFilesRef.py' '" + Path(name) + "'",
                           &status);
      std::istringstream lines(out);
      std::string line;
      while (std::getline(lines, line)) {
         size_t eq = line.find('=');
         if (line.rfind("ddb.", 0) == 0 && eq != std::string::npos) {
            keys[line.substr(4, eq - 4)] = line.substr(eq + 1);
         }
      }
      return keys;
   }

   std::map<std::string, std::string> Files()
   {
      std::map<std::string, std::string> out;
      for (const std::string &f : filetest::List(dir_.path())) {
         struct stat st;
         if (f == "vm.tqx") {
            continue;
         }
         /* A FIFO is never read: it would wait for a writer. */
         out[f] = lstat(Path(f).c_str(), &st) == 0 && !S_ISREG(st.st_mode)
                     ? "not a file, mode " + std::to_string(st.st_mode)
                     : ReadFile(Path(f));
      }
      return out;
   }

   std::string vm_;
};

void ExpectRisingProgress(const std::string &out)
{
   std::istringstream lines(out);
   std::string line;
   int last = -1, count = 0;
   while (std::getline(lines, line)) {
      if (line.rfind("Progress: ", 0) != 0) {
         continue;
      }
      /* Each line a new percentage: the figure rises with the copy. */
      int percent = std::stoi(line.substr(10));
      EXPECT_GT(percent, last) << out;
      last = percent;
      count++;
   }
   EXPECT_GE(count, 2) << out;
   EXPECT_EQ(last, 100) << out;
}

/* Both GPT headers name the new end. */
void ExpectGptAtEnd(const std::string &image, uint64_t n)
{
   ASSERT_EQ(image.size(), n * 512);
   std::string primary = image.substr(512, 512);
   std::string backup = image.substr((n - 1) * 512, 512);
   ASSERT_EQ(primary.compare(0, 8, "EFI PART"), 0);
   ASSERT_EQ(backup.compare(0, 8, "EFI PART"), 0);
   EXPECT_EQ(U64(primary, 32), n - 1);
   EXPECT_EQ(U64(primary, 48), n - 34);
   EXPECT_EQ(U64(backup, 24), n - 1);
   EXPECT_EQ(U64(backup, 48), n - 34);
   EXPECT_EQ(U64(backup, 72), n - 33);
}

void DiskExtendTest::Grow(const Case &c)
{
   SCOPED_TRACE(c.name);
   std::string before = Raw(c.name);
   std::map<std::string, std::string> keys = Keys(c.name);
   ASSERT_FALSE(keys.empty());
   RunResult r = TolvikOnHost({vm_, "Disk", "Extend", c.label, std::to_string(kAsked)});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   ExpectRisingProgress(r.out);
   std::string after = Raw(c.name);
   ASSERT_EQ(after.size(), c.capacity * 512);
   /* Old sectors as they were, except the GPT's own (its headers and
    * the old backup area); new sectors zero up to the new backup. */
   uint64_t oldEnd = c.gpt ? kOld - 33 : kOld;
   uint64_t from = c.gpt ? 34 : 0;
   EXPECT_TRUE(after.compare(from * 512, (oldEnd - from) * 512, before, from * 512,
                             (oldEnd - from) * 512) == 0);
   uint64_t newEnd = c.gpt ? c.capacity - 33 : c.capacity;
   EXPECT_EQ(after.substr(kOld * 512, (newEnd - kOld) * 512),
             std::string((newEnd - kOld) * 512, '\0'));
   std::map<std::string, std::string> now = Keys(c.name);
   for (const auto &kv : keys) {
      /* The content identity follows the GPT written at the new end. */
      if (kv.first.rfind("geometry.", 0) != 0 && kv.first != "longContentID") {
         EXPECT_EQ(now[kv.first], kv.second) << kv.first;
      }
   }
   uint64_t heads = std::stoull(now["geometry.heads"]);
   uint64_t sectors = std::stoull(now["geometry.sectors"]);
   EXPECT_EQ(now["geometry.cylinders"], std::to_string(c.capacity / heads / sectors));
   if (c.gpt) {
      ExpectGptAtEnd(after, c.capacity);
      std::string raw = dir_.Write("check.raw", after);
      int status = 0;
      std::string out = Sh("sgdisk -v '" + raw + "'", &status);
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(out.find("No problems found."), std::string::npos) << out;
      unlink(raw.c_str());
   }
}

TEST_F(DiskExtendTest, GrowsAMonolithicSparseDiskWithItsGpt)
{
   Grow({"scsi0:0", "mono.tqdk", true, kGrown});
}

TEST_F(DiskExtendTest, GrowsASplitSparseDisk)
{
   Grow({"scsi0:1", "split.tqdk", false, kGrown});
}

TEST_F(DiskExtendTest, GrowsAThinFlatDiskWithItsGpt)
{
   Grow({"scsi0:2", "flat.tqdk", true, kAsked});
}

TEST_F(DiskExtendTest, RefusalsLeaveTheFilesAsTheyWere)
{
   /* A disk whose extent is a file outside the VM's folder, and one whose
    * extent is a FIFO in it. */
   tolvikTest::TempDir elsewhere;
   std::string thesis = elsewhere.Write("thesis.odt", std::string(16 * 512, 't'));
   auto flat = [&](const std::string &name, const std::string &extent) {
      dir_.Write(name, "# Disk DescriptorFile\nversion=1\nCID=0000000a\nparentCID=ffffffff\n"
                       "createType=\"monolithicFlat\"\n\n# Extent description\nRW 16 FLAT \"" +
                          extent + "\" 0\n\n#DDB\n\nddb.adapterType = \"lsilogic\"\n");
   };
   flat("out.tqdk", thesis);
   flat("fifo.tqdk", "fifo-flat.tqdk");
   ASSERT_EQ(mkfifo(Path("fifo-flat.tqdk").c_str(), 0600), 0);
   dir_.Write("vm.tqx", ReadFile(vm_) +
                           "scsi0:6.present = \"TRUE\"\nscsi0:6.fileName = \"out.tqdk\"\n"
                           "scsi0:7.present = \"TRUE\"\nscsi0:7.fileName = \"fifo.tqdk\"\n");
   std::map<std::string, std::string> files = Files();
   struct Case {
      const char *label, *sectors, *message;
   } cases[] = {
      {"scsi0:3", "20000", "Cannot modify 'scsi0:3' because it is not a virtual disk."},
      {"scsi0:4", "20000", "Cannot extend a read-only disk."},
      {"scsi0:2", "8191", "The disk extend operation failed: "},
      {"scsi0:5", "20000", "The disk extend operation failed: "},
      {"scsi0:6", "20000", "lies outside the folder of its disk"},
      {"scsi0:7", "20000", "is a FIFO, not a disk file"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      RunResult r = TolvikOnHost({vm_, "Disk", "Extend", c.label, c.sectors});
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
      EXPECT_EQ(Files(), files);
   }
   EXPECT_EQ(ReadFile(thesis), std::string(16 * 512, 't'));
}

}  // namespace
