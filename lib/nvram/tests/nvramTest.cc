#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/configOps.h"
#include "testsupport/testFiles.h"
#include "log/tests/logCapture.h"
#include "nvram/nvram.h"
#include "objlib/objlib.h"

namespace {

using filetest::ReadAll;
using filetest::WriteAll;

std::string RunCommand(const std::string &cmd)
{
   std::string out;
   FILE *p = popen(cmd.c_str(), "r");
   char buf[512];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   int rc = pclose(p);
   return rc == 0 ? out : "failed: " + out;
}

std::string Header()
{
   return std::string("MRVN\x01\0\0\0", 8);
}

std::string Entry(const std::string &name, const std::string &data)
{
   std::string e = name;
   e.resize(8, '\0');
   uint32_t n = (uint32_t)data.size();
   e.append(reinterpret_cast<const char *>(&n), 4);
   return e + data;
}

class NvramTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      ASSERT_TRUE(ObjLib_Init());
      config_ = ConfigOps_CreateDict();
   }
   void TearDown() override
   {
      ConfigOps_FreeDict(config_);
      ObjLib_Exit();
      TempDirTest::TearDown();
   }

   /* The reader's listing of a file, one block per line. */
   std::string Blocks(const std::string &path)
   {
      return RunCommand("python3 " NORVANE_TEST_DATA "/nvram_reader.py '" + path + "'");
   }

   NvramMgr *Open(const std::string &path, bool readOnly = false)
   {
      NvramMgr *h = nullptr;
      EXPECT_EQ(Nvrammgr_Open(path.c_str(), readOnly, nullptr, nullptr, nullptr, config_, &h),
                0u);
      return h;
   }

   ConfigOps *config_ = nullptr;
};

const char kNewFile[] =
   "CMOStimA 8 4 00000080\n"
   "CMOStimB 24 8 00000080ffffffff\n"
   "CMOS 44 128 0000000000000000\n"
   "CMOS440 184 128 0000000000000000\n"
   "CMOS440v 324 4 01000000\n"
   "CMOS440x 340 128 0000000000000000\n"
   "ESCD 480 8192 00000000ffffffff\n"
   "end 8684\n";

TEST_F(NvramTest, AMissingFileIsCreatedFromTheDefaultImage)
{
   logtest::Capture out("nvram");
   ASSERT_TRUE(Log_AddOutput(&out.base));
   std::string path = Path("vm.nvram");
   NvramMgr *h = Open(path);
   ASSERT_NE(h, nullptr);
   /* 8,664 bytes of image, minus its clock, plus both clocks. */
   EXPECT_EQ(Blocks(path), kNewFile);
   EXPECT_EQ(filetest::ModeOf(path) & 0777, 0600u);
   size_t size = 0;
   EXPECT_EQ(Nvrammgr_GetEntrySize(h, "ESCD", &size), 0u);
   EXPECT_EQ(size, 8192u);
   EXPECT_EQ(Nvrammgr_GetEntrySize(h, "VTPM NVM", &size), NVRAM_ERR_NOT_FOUND);
   Nvrammgr_Close(h);
   bool logged = false;
   for (const std::string &t : out.Texts()) {
      logged |= t.find("NVRAMMGR: No valid NVRAM file found, will create default NVRAM.") !=
                std::string::npos;
   }
   EXPECT_TRUE(logged);
}

TEST_F(NvramTest, EntriesAreRewrittenInPlaceMovedAndFreed)
{
   std::string path = Path("vm.nvram");
   NvramMgr *h = Open(path);
   ASSERT_NE(h, nullptr);
   std::string a(100, 'a'), b(100, 'b'), c(300, 'c');
   ASSERT_EQ(Nvrammgr_WriteEntry(h, "VTPM NVM", a.data(), a.size()), 0u);
   ASSERT_EQ(Nvrammgr_WriteEntry(h, "X", "x", 1), 0u);
   std::string before = Blocks(path);
   EXPECT_NE(before.find("VTPM NVM 8684 100 6161616161616161\n"), std::string::npos) << before;
   /* Same length: same place. */
   ASSERT_EQ(Nvrammgr_WriteEntry(h, "VTPM NVM", b.data(), b.size()), 0u);
   EXPECT_NE(Blocks(path).find("VTPM NVM 8684 100 6262626262626262\n"), std::string::npos);
   /* Longer: moves to the end, its old place becomes free. */
   ASSERT_EQ(Nvrammgr_WriteEntry(h, "VTPM NVM", c.data(), c.size()), 0u);
   std::string moved = Blocks(path);
   EXPECT_NE(moved.find("FREE 8684 100 "), std::string::npos) << moved;
   EXPECT_NE(moved.find("VTPM NVM 8809 300 6363636363636363\n"), std::string::npos) << moved;
   /* A smaller value takes the free block, splitting it. */
   ASSERT_EQ(Nvrammgr_WriteEntry(h, "Y", "yyyy", 4), 0u);
   EXPECT_NE(Blocks(path).find("Y 8684 4 79797979\nFREE 8700 84 "), std::string::npos);
   /* Deleting the last entry cuts the file at its start. */
   ASSERT_EQ(Nvrammgr_DeleteEntry(h, "VTPM NVM"), 0u);
   EXPECT_EQ(filetest::ReadAll(path).size(), 8809u);
   EXPECT_EQ(Nvrammgr_DeleteEntry(h, "VTPM NVM"), NVRAM_ERR_NOT_FOUND);
   /* Growing a last entry that sits before free space at the end. */
   ASSERT_EQ(Nvrammgr_DeleteEntry(h, "X"), 0u);
   std::string bytes(16, '\x55');
   ASSERT_EQ(Nvrammgr_ReadEntry(h, "Y", &bytes[0], bytes.size()), 0u);
   EXPECT_EQ(bytes, std::string("yyyy") + std::string(12, '\0'));
   Nvrammgr_Close(h);

   h = Open(path);
   ASSERT_EQ(Nvrammgr_ReadEntry(h, "Y", &bytes[0], 4), 0u);
   EXPECT_EQ(bytes.substr(0, 4), "yyyy");
   EXPECT_EQ(Nvrammgr_GetEntrySize(h, "X", nullptr), OBJLIB_CLASS_INVALID);
   Nvrammgr_Close(h);
   std::string last = Blocks(path);
   EXPECT_EQ(last.substr(last.rfind("Y ")), "Y 8684 4 79797979\nend 8700\n");
}

struct OpenCase {
   const char *what;
   std::string bytes;
   std::string listing;     // after the open; empty: a new default file
   std::string aside;       // bytes kept beside it, if any
};

TEST_F(NvramTest, OpeningExistingFiles)
{
   std::string dup = Header() + Entry("A", "11") + Entry("A", "22") + Entry("B", "3");
   std::string frees = Header() + Entry("A", "1") + Entry(std::string("\0FREESPC", 8), "xx") +
                       Entry(std::string("\0FREESPC", 8), "yyy") + Entry("B", "2");
   const OpenCase cases[] = {
      {"header only", Header(), "end 8\n", ""},
      {"duplicate", dup, "A 8 2 3131\nFREE 22 2 3232\nB 36 1 33\nend 49\n", ""},
      {"adjacent free blocks", frees, "A 8 1 31\nFREE 21 17 7878004652454553\nB 50 1 32\nend 63\n", ""},
      {"trailing bytes", Header() + Entry("A", "1") + "zz", "A 8 1 31\nend 21\n", ""},
      {"entry past the end", Header() + Entry("A", "1") + Entry("B", "22").substr(0, 13),
       "A 8 1 31\nend 21\n", ""},
      {"free block last", Header() + Entry("A", "1") + Entry(std::string("\0FREESPC", 8), "z"),
       "A 8 1 31\nend 21\n", ""},
      {"wrong magic", "XRVN" + Header().substr(4) + Entry("A", "1"), "", "XRVN"},
      {"wrong version", std::string("MRVN\x02\0\0\0", 8), "", "MRVN\x02"},
      {"empty", "", "", "-"},
   };
   for (const OpenCase &c : cases) {
      SCOPED_TRACE(c.what);
      std::string path = Path(std::string(c.what) + ".nvram");
      WriteAll(path, c.bytes);
      NvramMgr *h = Open(path);
      ASSERT_NE(h, nullptr);
      Nvrammgr_Close(h);
      EXPECT_EQ(Blocks(path), c.listing.empty() ? kNewFile : c.listing);
      if (!c.aside.empty()) {
         EXPECT_EQ(ReadAll(path + ".invalid"), c.bytes);
      } else {
         EXPECT_FALSE(filetest::Exists(path + ".invalid"));
      }
   }
}

TEST_F(NvramTest, AReadOnlyHandleNeverWrites)
{
   std::string path = Path("ro.nvram");
   std::string bytes = Header() + Entry("A", "11") + Entry("A", "22") + "zz";
   WriteAll(path, bytes);
   NvramMgr *h = Open(path, true);
   ASSERT_NE(h, nullptr);
   EXPECT_TRUE(Nvrammgr_IsReadOnly(h));
   char v[2];
   ASSERT_EQ(Nvrammgr_ReadEntry(h, "A", v, 2), 0u);
   EXPECT_EQ(std::string(v, 2), "11");
   EXPECT_EQ(Nvrammgr_WriteEntry(h, "A", "33", 2), (ObjLibError)OBJLIB_CLASS_READONLY);
   EXPECT_EQ(Nvrammgr_DeleteEntry(h, "A"), (ObjLibError)OBJLIB_CLASS_READONLY);
   Nvrammgr_Close(h);
   EXPECT_EQ(ReadAll(path), bytes);
}

TEST_F(NvramTest, AFileThatCannotBeOpenedStaysAsItWas)
{
   NvramMgr *h = nullptr;
   ASSERT_EQ(mkdir(Path("dir.nvram").c_str(), 0700), 0);
   EXPECT_NE(Nvrammgr_Open(Path("dir.nvram").c_str(), false, nullptr, nullptr, nullptr, config_,
                           &h), 0u);
   EXPECT_EQ(h, nullptr);
   EXPECT_EQ(filetest::List(dir_), std::vector<std::string>{"dir.nvram"});
   if (geteuid() == 0) {
      GTEST_SKIP() << "root reads every file";
   }
   std::string path = Path("locked.nvram");
   std::string bytes = Header() + Entry("A", "1");
   WriteAll(path, bytes);
   chmod(path.c_str(), 0);
   EXPECT_NE(Nvrammgr_Open(path.c_str(), false, nullptr, nullptr, nullptr, config_, &h), 0u);
   EXPECT_EQ(h, nullptr);
   chmod(path.c_str(), 0600);
   EXPECT_EQ(ReadAll(path), bytes);
   EXPECT_EQ(filetest::List(dir_).size(), 2u);

   /* Not writable: read-only use of the file as it is. */
   chmod(path.c_str(), 0400);
   h = Open(path);
   ASSERT_NE(h, nullptr);
   EXPECT_TRUE(Nvrammgr_IsReadOnly(h));
   Nvrammgr_Close(h);
   chmod(path.c_str(), 0600);
}

TEST_F(NvramTest, AFailedCreationLeavesNothing)
{
   NvramMgr *h = nullptr;
   std::string path = Path("missing/dir/vm.nvram");
   EXPECT_NE(Nvrammgr_Open(path.c_str(), false, nullptr, nullptr, nullptr, config_, &h), 0u);
   EXPECT_EQ(h, nullptr);
   auto failing = [](void *, const char *, ObjLibHandle *) -> ObjLibError {
      return NVRAM_ERR_IO;
   };
   path = Path("vm.nvram");
   EXPECT_EQ(Nvrammgr_Open(path.c_str(), false, nullptr, failing, nullptr, config_, &h),
             NVRAM_ERR_IO);
   EXPECT_TRUE(filetest::List(dir_).empty());
}

TEST_F(NvramTest, ADefaultFileFromTheConfiguration)
{
   std::string model = Path("model.nvram");
   WriteAll(model, Header() + Entry("CMOStimA", "zzzz") + Entry("OWN", "abc") +
                      Entry("CMOS", std::string(4, '\x07')) + "tail");
   config_->SetString(config_, model.c_str(), "nvram_default");
   std::string path = Path("vm.nvram");
   NvramMgr *h = Open(path);
   ASSERT_NE(h, nullptr);
   Nvrammgr_Close(h);
   EXPECT_EQ(Blocks(path), "CMOStimA 8 4 00000080\nCMOStimB 24 8 00000080ffffffff\n"
                           "OWN 44 3 616263\nCMOS 59 4 07070707\nend 75\n");
   /* A default file that is not one falls back to the built-in image. */
   WriteAll(model, "nonsense");
   std::string other = Path("other.nvram");
   h = Open(other);
   Nvrammgr_Close(h);
   EXPECT_EQ(Blocks(other), kNewFile);
}

TEST_F(NvramTest, FileSizeLimit)
{
   std::string path = Path("big.nvram");
   WriteAll(path, Header());
   EXPECT_TRUE(Nvrammgr_IsFileValid(path.c_str()));
   ASSERT_EQ(truncate(path.c_str(), 0x1400000), 0);
   EXPECT_TRUE(Nvrammgr_IsFileValid(path.c_str()));
   ASSERT_EQ(truncate(path.c_str(), 0x1400001), 0);
   EXPECT_FALSE(Nvrammgr_IsFileValid(path.c_str()));
   EXPECT_FALSE(Nvrammgr_IsFileValid(Path("none").c_str()));
}

TEST_F(NvramTest, ReleasedHandlesReopenOnUse)
{
   std::string path = Path("vm.nvram");
   NvramMgr *h = Open(path);
   Nvrammgr_Release(h, true);
   EXPECT_TRUE(Nvrammgr_IsReleasedAndClosed(h));
   EXPECT_EQ(Nvrammgr_WriteEntry(h, "Z", "z", 1), 0u);
   EXPECT_FALSE(Nvrammgr_IsReleased(h));
   EXPECT_NE(Nvrammgr_GetObjHandle(h), 0u);
   Nvrammgr_Close(h);
}

/* A value that names its generation in every byte group: whole or not. */
std::string Value(uint32_t gen)
{
   std::string v(40 + (gen * 37) % 500, '\0');
   for (size_t i = 0; i + 4 <= v.size(); i += 4) {
      memcpy(&v[i], &gen, 4);
   }
   return v;
}

TEST_F(NvramTest, AKilledWriterLeavesEachEntryOldOrNew)
{
   std::string path = Path("crash.nvram");
   NvramMgr *h = Open(path);
   ASSERT_NE(h, nullptr);
   Nvrammgr_Close(h);
   const char *names[] = {"E0", "E1", "E2"};
   std::mt19937 rng(1234);
   uint32_t gen = 1;
   std::map<int, uint32_t> last;     // entry -> last generation known on disk
   for (int round = 0; round < 40; round++) {
      int report[2];
      ASSERT_EQ(pipe(report), 0);
      uint32_t first = gen;
      pid_t pid = fork();
      if (pid == 0) {
         close(report[0]);
         NvramMgr *c = nullptr;
         if (Nvrammgr_Open(path.c_str(), false, nullptr, nullptr, nullptr, nullptr, &c) != 0) {
            _exit(2);
         }
         for (uint32_t g = first;; g++) {
            std::string v = Value(g);
            if (Nvrammgr_WriteEntry(c, names[g % 3], v.data(), v.size()) != 0 ||
                write(report[1], &g, 4) != 4) {
               _exit(3);
            }
         }
      }
      close(report[1]);
      int wanted = 1 + (int)(rng() % 12);
      uint32_t done = 0;
      for (int i = 0; i < wanted && read(report[0], &done, 4) == 4; i++) {
         last[done % 3] = done;
      }
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      while (read(report[0], &done, 4) == 4) {
         last[done % 3] = done;
      }
      close(report[0]);
      ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
      uint32_t inFlight = done + 1;
      gen = inFlight + 1;

      h = Open(path);
      ASSERT_NE(h, nullptr) << "round " << round;
      for (int e = 0; e < 3; e++) {
         size_t size = 0;
         ObjLibError err = Nvrammgr_GetEntrySize(h, names[e], &size);
         if (last.count(e) == 0) {
            if (err == 0) {
               EXPECT_EQ(inFlight % 3, (uint32_t)e);
            }
            continue;
         }
         ASSERT_EQ(err, 0u) << names[e];
         std::string v(size, '\0');
         ASSERT_EQ(Nvrammgr_ReadEntry(h, names[e], &v[0], size), 0u);
         uint32_t g = 0;
         memcpy(&g, v.data(), 4);
         EXPECT_TRUE(g == last[e] || (g == inFlight && inFlight % 3 == (uint32_t)e))
            << "round " << round << " entry " << e << " holds " << g;
         EXPECT_EQ(v, Value(g)) << "round " << round;
         last[e] = g;
      }
      Nvrammgr_Close(h);
      ASSERT_EQ(Blocks(path).find("failed"), std::string::npos) << Blocks(path);
   }
}

}  // namespace
