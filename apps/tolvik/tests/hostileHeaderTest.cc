/*
 * Disk files whose headers lie, each run through the tolvik command a user
 * would give it: a VHD parent locator whose length is 4 GiB, a digest whose
 * header says block size 0 or a journal bitmap of 2^40 sectors, and VHDX
 * logs made to cost the square of their size (a 16 MiB log of one-sector
 * entries, an entry of 16,382 descriptors).  Each file is written here from
 * its format's layout.  The command ends as it does on the file's benign
 * twin, its resident peak no more than 64 MiB above the twin's, and well
 * before a deadline that is there only to end a hang; the files it was not
 * asked to change stay as they were.
 */
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/checksum.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/digest/diskLibDigest.h"
#include "testsupport/testFiles.h"
#include "tolvikTestUtil.h"

namespace {

using tolvikTest::ReadFile;

const long kMostGrowthKiB = 64 * 1024;
const int kDeadlineSeconds = 60;

void PutLe(std::string &s, size_t at, uint64_t v, int bytes)
{
   for (int i = 0; i < bytes; i++) {
      s[at + i] = (char)(v >> (8 * i));
   }
}

void PutBe(std::string &s, size_t at, uint64_t v, int bytes)
{
   for (int i = 0; i < bytes; i++) {
      s[at + bytes - 1 - i] = (char)(v >> (8 * i));
   }
}

/* ---- VHD: a differencing image with one relative parent locator ---- */

std::string VhdFooter(uint32_t type, uint64_t bytes)
{
   std::string f(512, '\0');
   f.replace(0, 8, "conectix");
   PutBe(f, 16, 512, 8);
   PutBe(f, 40, bytes, 8);
   PutBe(f, 48, bytes, 8);
   PutBe(f, 60, type, 4);
   return f;
}

std::string VhdChild(uint32_t locatorLength)
{
   const uint64_t bytes = 32ull << 20;
   std::string foot = VhdFooter(4, bytes);
   std::string h(1024, '\0');
   h.replace(0, 8, "cxsparse");
   PutBe(h, 8, ~0ull, 8);
   PutBe(h, 16, 1536, 8);
   PutBe(h, 24, 0x00010000, 4);
   PutBe(h, 28, 16, 4);
   PutBe(h, 32, 2097152, 4);
   std::u16string name = u"parent.vhd";
   for (size_t i = 0; i < name.size(); i++) {
      PutBe(h, 64 + 2 * i, name[i], 2);
   }
   h.replace(576, 4, "W2ru");
   PutBe(h, 580, 512, 4);
   PutBe(h, 584, locatorLength, 4);
   PutBe(h, 592, 2048, 8);
   std::string bat(512, '\xff');
   std::string loc(512, '\0');
   std::u16string rel = u".\\parent.vhd";
   for (size_t i = 0; i < rel.size(); i++) {
      PutLe(loc, 2 * i, rel[i], 2);
   }
   return foot + h + bat + loc + foot;
}

std::string VhdParent()
{
   const uint64_t bytes = 32ull << 20;
   std::string h(1024, '\0');
   h.replace(0, 8, "cxsparse");
   PutBe(h, 8, ~0ull, 8);
   PutBe(h, 16, 1536, 8);
   PutBe(h, 24, 0x00010000, 4);
   PutBe(h, 28, 16, 4);
   PutBe(h, 32, 2097152, 4);
   return VhdFooter(3, bytes) + h + std::string(512, '\xff') + VhdFooter(3, bytes);
}

/* ---- VHDX: regions, metadata and a log ---- */

std::string Guid(const char *text)
{
   std::string hex;
   for (const char *p = text; *p; p++) {
      if (*p != '-') {
         hex += *p;
      }
   }
   std::string b;
   for (size_t i = 0; i < 32; i += 2) {
      b += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
   }
   return std::string{b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6]} + b.substr(8);
}

uint32_t Crc(const std::string &s, size_t at, size_t len)
{
   return Crc32c_Update(0, s.data() + at, len);
}

/* A structure at `at` of `len` bytes whose checksum field (at +4) is set. */
void Seal(std::string &f, size_t at, size_t len)
{
   PutLe(f, at + 4, 0, 4);
   PutLe(f, at + 4, Crc(f, at, len), 4);
}

const char kLogGuid[] = "6C1B6E1D-2B4A-4C3E-9D1F-0123456789AB";

/* A log entry at the start of `entry` (its length already set): header,
 * descriptors of kinds "zero" (count of them) and the checksum. */
void Entry(std::string &entry, uint64_t sequence, uint32_t tail, uint32_t zeros)
{
   entry.replace(0, 4, "loge");
   PutLe(entry, 8, entry.size(), 4);
   PutLe(entry, 12, tail, 4);
   PutLe(entry, 16, sequence, 8);
   PutLe(entry, 24, zeros, 4);
   entry.replace(32, 16, Guid(kLogGuid));
   PutLe(entry, 48, 0, 8);
   PutLe(entry, 56, 0, 8);
   for (uint32_t i = 0; i < zeros; i++) {
      size_t d = 64 + 32 * (size_t)i;
      entry.replace(d, 4, "zero");
      PutLe(entry, d + 8, 4096, 8);
      PutLe(entry, d + 16, (8ull << 20) + 8192 * (uint64_t)i, 8);   /* past the file */
      PutLe(entry, d + 24, sequence, 8);
   }
   Seal(entry, 0, entry.size());
}

/* An empty 8 MiB VHDX whose header names a log of logBytes at the end. */
std::string Vhdx(const std::string &log)
{
   const size_t metaAt = 256 << 10, batAt = 320 << 10, logAt = 1 << 20;
   std::string f(logAt + log.size(), '\0');
   f.replace(0, 8, "vhdxfile");
   for (int i = 0; i < 2; i++) {
      size_t at = 65536 * (i + 1);
      f.replace(at, 4, "head");
      PutLe(f, at + 8, 5 + 2 * i, 8);
      if (!log.empty()) {
         f.replace(at + 48, 16, Guid(kLogGuid));
      }
      PutLe(f, at + 64, 0, 2);
      PutLe(f, at + 66, 1, 2);
      PutLe(f, at + 68, log.empty() ? 1 << 20 : log.size(), 4);
      PutLe(f, at + 72, logAt, 8);
      Seal(f, at, 4096);
   }
   size_t r = 196608;
   f.replace(r, 4, "regi");
   PutLe(f, r + 8, 2, 4);
   f.replace(r + 16, 16, Guid("2DC27766-F623-4200-9D64-115E9BFD4A08"));
   PutLe(f, r + 32, batAt, 8);
   PutLe(f, r + 40, 65536, 4);
   PutLe(f, r + 44, 1, 4);
   f.replace(r + 48, 16, Guid("8B7CA206-4790-4B9A-B8FE-575F050F886E"));
   PutLe(f, r + 64, metaAt, 8);
   PutLe(f, r + 72, 65536, 4);
   PutLe(f, r + 76, 1, 4);
   Seal(f, r, 65536);
   struct Item {
      const char *guid;
      std::string value;
   };
   std::string params(8, '\0'), size(8, '\0'), logical(4, '\0'), physical(4, '\0');
   PutLe(params, 0, 1 << 20, 4);
   PutLe(size, 0, 8 << 20, 8);
   PutLe(logical, 0, 512, 4);
   PutLe(physical, 0, 512, 4);
   const Item items[] = {{"CAA16737-FA36-4D43-B3B6-33F0AA44E76B", params},
                         {"2FA54224-CD1B-4876-B211-5DBED83BF4B8", size},
                         {"8141BF1D-A96F-4709-BA47-F233A8FAAB5F", logical},
                         {"CDA348C7-445D-4471-9CC9-E9885251C556", physical}};
   f.replace(metaAt, 8, "metadata");
   PutLe(f, metaAt + 10, 4, 2);
   for (size_t i = 0; i < 4; i++) {
      size_t e = metaAt + 32 + 32 * i;
      uint32_t at = 8192 + 4096 * (uint32_t)i;
      f.replace(e, 16, Guid(items[i].guid));
      PutLe(f, e + 16, at, 4);
      PutLe(f, e + 20, items[i].value.size(), 4);
      PutLe(f, e + 24, 4, 4);
      f.replace(metaAt + at, items[i].value.size(), items[i].value);
   }
   f.replace(logAt, log.size(), log);
   return f;
}

/* A log of one-sector entries, one sequence from the first to the last,
 * its tail at the first: every sector starts a valid entry. */
std::string LongSequence(size_t bytes)
{
   std::string log;
   for (size_t k = 0; k < bytes / 4096; k++) {
      std::string e(4096, '\0');
      Entry(e, 100 + k, 0, 0);
      log += e;
   }
   return log;
}

/* One entry of `zeros` zero descriptors, alone in a 1 MiB log. */
std::string WideEntry(uint32_t zeros)
{
   std::string e(((64 + 32 * (size_t)zeros + 4095) / 4096) * 4096, '\0');
   Entry(e, 9, 0, zeros);
   return e + std::string((1 << 20) - e.size(), '\0');
}

struct Outcome {
   int status = -1;
   long peakKiB = 0;
   std::string out, err;
};

class HostileHeaderTest : public tolvikTest::BuiltProgramTest {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }

   std::string Path(const std::string &name) const { return dir_.path() + "/" + name; }

   /* tolvik on the arguments, its resident peak from the kernel; a run
    * past the deadline is killed (a hang, reported as status 2000). */
   Outcome Run(const std::vector<std::string> &args)
   {
      std::string outPath = Path("stdout"), errPath = Path("stderr");
      pid_t pid = fork();
      if (pid == 0) {
         setsid();
         FILE *o = freopen(outPath.c_str(), "w", stdout);
         FILE *e = freopen(errPath.c_str(), "w", stderr);
         if (o == nullptr || e == nullptr) {
            _exit(127);
         }
         for (const tolvikTest::EnvSetting &s : env_.Settings()) {
            setenv(s.first.c_str(), s.second.c_str(), 1);
         }
         std::vector<std::string> words = args;
         words.insert(words.begin(), TOLVIK_PATH);
         std::vector<char *> argv;
         for (std::string &w : words) {
            argv.push_back(w.data());
         }
         argv.push_back(nullptr);
         execv(TOLVIK_PATH, argv.data());
         _exit(127);
      }
      Outcome o;
      struct timespec start;
      clock_gettime(CLOCK_MONOTONIC, &start);
      int status = 0;
      struct rusage use = {};
      bool hung = false;
      for (;;) {
         pid_t got = wait4(pid, &status, WNOHANG, &use);
         if (got == pid) {
            break;
         }
         struct timespec now;
         clock_gettime(CLOCK_MONOTONIC, &now);
         if (!hung && now.tv_sec - start.tv_sec > kDeadlineSeconds) {
            kill(pid, SIGKILL);
            hung = true;
         }
         usleep(20000);
      }
      o.status = hung ? 2000 : WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      o.peakKiB = use.ru_maxrss;
      o.out = ReadFile(outPath);
      o.err = ReadFile(errPath);
      return o;
   }

   /* The command on the hostile file and on its benign twin: the same
    * exit, and a peak near the twin's. */
   Outcome Compare(const std::vector<std::string> &args, const std::string &file,
                   const std::string &hostile, const std::string &benign)
   {
      filetest::WriteAll(file, benign);
      Outcome twin = Run(args);
      filetest::WriteAll(file, hostile);
      Outcome o = Run(args);
      EXPECT_NE(o.status, 2000) << "hung";
      EXPECT_LT(o.status, 1000) << o.err;
      EXPECT_EQ(o.status, twin.status) << o.err << twin.err;
      EXPECT_LT(o.peakKiB - twin.peakKiB, kMostGrowthKiB) << o.peakKiB << " KiB, twin "
                                                         << twin.peakKiB << " KiB";
      return o;
   }

   std::string Vm(const std::string &disk)
   {
      return dir_.Write("vm.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                  "virtualHW.version = \"19\"\nscsi0.present = \"TRUE\"\n"
                                  "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"" +
                                     disk + "\"\n");
   }
};

TEST_F(HostileHeaderTest, AVhdLocatorLengthOf4GiBAllocatesNothingForIt)
{
   std::string vm = Vm("child.vhd");
   filetest::WriteAll(Path("parent.vhd"), VhdParent());
   std::string hostile = VhdChild(0xfffffff0u);
   Outcome o = Compare({vm, "Tools", "query"}, Path("child.vhd"), hostile, VhdChild(24));
   EXPECT_EQ(o.status, 0) << o.err;
   EXPECT_EQ(ReadFile(Path("child.vhd")), hostile);
}

TEST_F(HostileHeaderTest, VhdxLogsAreReplayedInTimeLinearInTheirSize)
{
   std::string vm = Vm("disk.vhdx");
   struct Case {
      const char *name;
      std::string log;
   };
   const Case cases[] = {
      {"16 MiB of one-sector entries", LongSequence(16 << 20)},
      {"16,382 descriptors in one entry", WideEntry(16382)},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string hostile = Vhdx(c.log);
      Outcome o = Compare({vm, "Tools", "query"}, Path("disk.vhdx"), hostile, Vhdx(""));
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(ReadFile(Path("disk.vhdx")), hostile);
   }
}

/* A sparse disk with a digest, and the digest's header as the library
 * wrote it. */
class HostileDigestTest : public HostileHeaderTest {
protected:
   void SetUp() override
   {
      HostileHeaderTest::SetUp();
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      std::string disk = Path("d.tqdk");
      p.fileName = strdup(disk.c_str());
      p.u.sparse.capacity = 16384;
      p.u.sparse.grainSize = 128;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      ASSERT_EQ(DiskLib_DigestEnable(disk.c_str(), nullptr, nullptr, nullptr), 0u);
      DiskHandle h = nullptr;
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr, &h),
                0u);
      ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
      ASSERT_NE(info->digestFilename, nullptr);
      digest_ = Path(info->digestFilename);
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
      header_ = Sectors(digest_, 0, 8);
   }

   /* Sectors of a disk, or written over them. */
   std::string Sectors(const std::string &path, uint64_t at, uint64_t n)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr, &h),
                0u);
      std::string s(n * 512, '\0');
      if (h != nullptr) {
         EXPECT_EQ(DiskLib_Read(h, at, n, &s[0], nullptr, nullptr), 0u);
         DiskLib_Close(h);
      }
      return s;
   }
   void Overwrite(const std::string &path, uint64_t at, const std::string &bytes)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
      EXPECT_EQ(DiskLib_Write(h, at, bytes.size() / 512, bytes.data(), nullptr, nullptr), 0u);
      DiskLib_Close(h);
   }

   std::string digest_, header_;
};

TEST_F(HostileDigestTest, AHeaderThatCannotHoldIsNeverProcessed)
{
   std::string vm = Vm("d.tqdk");
   /* The benign digest: the extend, for the peak it takes. */
   Outcome twin = Run({vm, "Disk", "Extend", "scsi0:0", "32768"});
   ASSERT_EQ(twin.status, 0) << twin.err;
   header_ = Sectors(digest_, 0, 8);
   struct Case {
      const char *name;
      size_t at;
      uint64_t value;
      int bytes;
   };
   const Case cases[] = {
      {"block size 0", 4, 0, 4},
      {"journal coverage 0", 32, 0, 4},
      {"journal bitmap of 2^40 sectors", 76, 1ull << 40, 8},
   };
   /* The data disk opens without the digest, the extend goes on, and the
    * digest's header is left as it was. */
   uint64_t sectors = 32768;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string header = header_;
      PutLe(header, c.at, c.value, c.bytes);
      ASSERT_NO_FATAL_FAILURE(Overwrite(digest_, 0, header));
      sectors += 2048;
      Outcome o = Run({vm, "Disk", "Extend", "scsi0:0", std::to_string(sectors)});
      EXPECT_NE(o.status, 2000) << "hung";
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_LT(o.peakKiB - twin.peakKiB, kMostGrowthKiB) << o.peakKiB << " KiB, twin "
                                                         << twin.peakKiB << " KiB";
      EXPECT_EQ(Sectors(digest_, 0, 8), header);
      ASSERT_NO_FATAL_FAILURE(Overwrite(digest_, 0, header_));
   }
}

}  // namespace
