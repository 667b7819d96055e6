// A chain whose every link carries a digest, through every chain operation:
// attach, combine (top two, then down to the base), copy, reparent, rename
// (same folder, other folder, copying) and delete.  After each step the
// digest is judged by a reader written here from the digest file's layout
// alone (header, journal and hash bitmaps, records), which hashes every
// block of the disk's data again with OpenSSL, and the folder holds exactly
// the files it should: never a "-digest" disk without its disk.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "disklib/maint/diskLibChainModify.h"
#include "disklib/digest/diskLibDigest.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "datastruct/bitvector.h"
#include "file/file.h"
#include "testsupport/crashState.h"
#include "testsupport/testDigest.h"
#include "testsupport/testDisks.h"

namespace {

constexpr uint64_t kChunk = 16384;                 /* the digest's 8 MiB chunk, in sectors */
constexpr uint64_t kCapacity = 2 * kChunk + 1004;  /* a short last block */

using testsupport::ExpectDigestMatches;
using testsupport::ReadAll;

class DigestChainTest : public disklibtest::DiskFilesTest {
protected:
   /* base <- mid <- top, each written somewhere of its own, every link
    * with a digest. */
   void MakeChain()
   {
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "base.tqdk", kCapacity), 0u);
      testsupport::WriteDiskSector(Path("base.tqdk"), 0, 'a');
      testsupport::WriteDiskSector(Path("base.tqdk"), kChunk + 9, 'b');
      testsupport::WriteDiskSector(Path("base.tqdk"), kCapacity - 1, 'z');
      testsupport::CreateChildDisk(Path("base.tqdk"), Path("mid.tqdk"));
      testsupport::WriteDiskSector(Path("mid.tqdk"), 1, 'm');
      testsupport::WriteDiskSector(Path("mid.tqdk"), 2 * kChunk, 'n');
      testsupport::CreateChildDisk(Path("mid.tqdk"), Path("top.tqdk"));
      testsupport::WriteDiskSector(Path("top.tqdk"), kChunk + 9, 't');
      ASSERT_EQ(DiskLib_DigestEnable(Path("top.tqdk").c_str(), nullptr, nullptr, nullptr), 0u);
   }

   /* The files of the folder and of its "sub" folder. */
   std::set<std::string> Names()
   {
      std::set<std::string> out;
      for (const auto &f : Files()) {
         if (f.first != "sub") {
            out.insert(f.first);
         }
      }
      struct stat st;
      if (stat(Path("sub").c_str(), &st) == 0) {
         for (const std::string &f : filetest::List(Path("sub"))) {
            out.insert("sub/" + f);
         }
      }
      return out;
   }

   DiskHandle OpenChain(const std::string &name)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                             nullptr, &h),
                0u);
      return h;
   }

   /* The links opened one by one for writing, leaf first, and joined, as
    * a consolidation opens them. */
   DiskHandle OpenJoined(const std::vector<std::string> &names)
   {
      DiskHandle leaf = nullptr;
      EXPECT_EQ(DiskLib_Open(Path(names[0]).c_str(), DISKLIB_OPEN_LOCK, nullptr, &leaf), 0u);
      for (size_t i = 1; i < names.size(); i++) {
         DiskHandle parent = nullptr;
         EXPECT_EQ(DiskLib_Open(Path(names[i]).c_str(), DISKLIB_OPEN_LOCK, nullptr, &parent), 0u);
         EXPECT_EQ(DiskLib_Attach(parent, leaf), 0u);
      }
      return leaf;
   }

   /* Combines links [0, n) of the chain into the deepest of them and
    * drops the links above it, as a snapshot delete does. */
   void CombineInto(const std::vector<std::string> &chain, uint32_t n,
                    const std::vector<std::string> &gone)
   {
      DiskHandle h = OpenJoined(chain);
      ASSERT_NE(h, nullptr);
      uint64_t all = 0, digest = 0, precise = 0;
      ASSERT_EQ(DiskLib_SpaceNeededForCombine(h, 0, n, false, nullptr, nullptr, &all), 0u);
      ASSERT_EQ(DiskLib_SpaceNeededForCombine(DiskLib_GetDigestHandle(h), 0, n, false, nullptr,
                                              nullptr, &digest),
                0u);
      EXPECT_GT(digest, 0u) << "the estimate leaves out the digest";
      EXPECT_GT(all, digest);
      ASSERT_EQ(DiskLib_SpaceNeededForCombine(h, 0, n, true, nullptr, nullptr, &precise), 0u);
      EXPECT_GE(precise, 2 * DiskLib_GetOptions()->createSpaceSafetyMargin * 512)
         << "both halves carry the reserve";
      ASSERT_EQ(DiskLib_Combine(h, 0, n, nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
      for (const std::string &g : gone) {
         ASSERT_EQ(DiskLib_Unlink(Path(g).c_str(), nullptr), 0u) << g;
      }
   }
};

TEST_F(DigestChainTest, EveryChainOperationKeepsTheDigestMatchingItsDisk)
{
   MakeChain();
   std::string before;
   {
      uint32_t cid;
      std::string name;
      before = ReadAll(Path("top.tqdk"), &cid, &name);
   }
   struct Row {
      const char *what;
      std::function<void()> step;
      std::string disk;   /* the disk judged afterwards, relative */
      std::set<std::string> files;
   };
   const std::string other = "sub";
   std::vector<Row> rows = {
      {"attach",
       [&] {
          DiskHandle parent = nullptr, child = nullptr;
          ASSERT_EQ(DiskLib_Open(Path("mid.tqdk").c_str(),
                                 DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY,
                                 nullptr, &parent),
                    0u);
          ASSERT_EQ(DiskLib_Open(Path("top.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &child),
                    0u);
          ASSERT_EQ(DiskLib_Attach(parent, child), 0u);
          DiskLibInfo *info = nullptr;
          ASSERT_EQ(DiskLib_GetInfo(child, &info), 0u);
          EXPECT_EQ(info->numLinks, 3);
          DiskLibInfo *digestInfo = nullptr;
          ASSERT_EQ(DiskLib_GetInfo(DiskLib_GetDigestHandle(child), &digestInfo), 0u);
          EXPECT_EQ(digestInfo->numLinks, 3) << "the digest chain joined too";
          EXPECT_EQ(info->digestAllocBlockSize, digestInfo->allocBlockSize);
          DiskLib_FreeInfo(digestInfo);
          DiskLib_FreeInfo(info);
          std::string data(4096, '\0');
          ASSERT_EQ(DiskLib_Read(child, kChunk + 8, 8, &data[0], nullptr, nullptr), 0u);
          uint64_t offset = kChunk + 8;
          BitVector *found = BitVector_Alloc(1);
          uint8_t hash[20];
          ASSERT_EQ(DiskLib_DigestGetHashByOffset(child, 1, &offset, found, hash, sizeof hash),
                    0u);
          unsigned char sha[SHA_DIGEST_LENGTH];
          SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), sha);
          EXPECT_TRUE(BitVector_Test(found, 0));
          EXPECT_EQ(memcmp(hash, sha, sizeof sha), 0);
          BitVector_Free(found);
          ASSERT_EQ(DiskLib_Close(child), 0u);
       },
       "top.tqdk",
       {"base.tqdk", "base-digest.tqdk", "mid.tqdk", "mid-digest.tqdk", "top.tqdk",
        "top-digest.tqdk"}},
      {"combine the top two",
       [&] { CombineInto({"top.tqdk", "mid.tqdk", "base.tqdk"}, 2, {"top.tqdk"}); },
       "mid.tqdk",
       {"base.tqdk", "base-digest.tqdk", "mid.tqdk", "mid-digest.tqdk"}},
      {"copy the base",
       [&] {
          DiskHandle h = nullptr;
          ASSERT_EQ(DiskLib_Open(Path("base.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
          DiskLibCreateParam p;
          memset(&p, 0, sizeof p);
          ASSERT_EQ(DiskLib_CloneCreateParam(h, DISKLIB_CLONE_KIND_SAME_TYPE,
                                             Path("copy.tqdk").c_str(), 3,
                                             DISKLIB_CREATETYPE_NONE, 0, nullptr, &p),
                    0u);
          ASSERT_EQ(DiskLib_Clone(h, &p, nullptr, nullptr), 0u);
          DiskLib_FreeCreateParam(&p);
          ASSERT_EQ(DiskLib_Close(h), 0u);
          EXPECT_GT(ExpectDigestMatches(Path("copy.tqdk")), 0u);
       },
       "mid.tqdk",
       {"base.tqdk", "base-digest.tqdk", "mid.tqdk", "mid-digest.tqdk", "copy.tqdk",
        "copy-digest.tqdk"}},
      {"reparent onto the copy",
       [&] {
          ASSERT_EQ(DiskLib_Reparent(Path("mid.tqdk").c_str(), Path("copy.tqdk").c_str(),
                                     nullptr),
                    0u);
          ASSERT_EQ(DiskLib_Unlink(Path("base.tqdk").c_str(), nullptr), 0u);
       },
       "mid.tqdk",
       {"mid.tqdk", "mid-digest.tqdk", "copy.tqdk", "copy-digest.tqdk"}},
      {"combine down to the base",
       [&] { CombineInto({"mid.tqdk", "copy.tqdk"}, 2, {"mid.tqdk"}); },
       "copy.tqdk",
       {"copy.tqdk", "copy-digest.tqdk"}},
      {"rename in the folder",
       [&] {
          ASSERT_EQ(DiskLib_Rename(Path("copy.tqdk").c_str(), Path("named.tqdk").c_str(), nullptr),
                    0u);
       },
       "named.tqdk",
       {"named.tqdk", "named-digest.tqdk"}},
      {"rename into another folder",
       [&] {
          ASSERT_EQ(mkdir(Path(other).c_str(), 0755), 0);
          ASSERT_EQ(DiskLib_Rename(Path("named.tqdk").c_str(),
                                   Path(other + "/moved.tqdk").c_str(), nullptr),
                    0u);
       },
       other + "/moved.tqdk",
       {other + "/moved.tqdk", other + "/moved-digest.tqdk"}},
      {"rename by copying",
       [&] {
          ASSERT_EQ(DiskLib_RenameWithCopy(Path(other + "/moved.tqdk").c_str(),
                                           Path("back.tqdk").c_str(), nullptr, nullptr, nullptr),
                    0u);
       },
       "back.tqdk",
       {"back.tqdk", "back-digest.tqdk"}},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.what);
      row.step();
      if (HasFatalFailure()) {
         return;
      }
      EXPECT_GT(ExpectDigestMatches(Path(row.disk)), 0u);
      EXPECT_EQ(Names(), row.files);
      uint32_t cid;
      std::string name;
      EXPECT_TRUE(ReadAll(Path(row.disk), &cid, &name) == before) << "the data changed";
   }
   /* Deleted without disabling the digest first: nothing is left. */
   ASSERT_EQ(DiskLib_Unlink(Path("back.tqdk").c_str(), nullptr), 0u);
   EXPECT_TRUE(Names().empty());
}

/* A delete that cannot remove the digest stops there, with the disk whole. */
/* A rename onto another file system copies the disk and takes its digest
 * along: the copy's digest matches it and nothing stays behind. */
TEST_F(DigestChainTest, ARenameAcrossFileSystemsTakesTheDigestAlong)
{
   struct stat here {}, shm {};
   if (stat(Path("").c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 ||
       here.st_dev == shm.st_dev) {
      GTEST_SKIP() << "needs a second file system";
   }
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "alone.tqdk", kCapacity), 0u);
   testsupport::WriteDiskSector(Path("alone.tqdk"), kChunk + 9, 'c');
   ASSERT_EQ(DiskLib_DigestEnable(Path("alone.tqdk").c_str(), nullptr, nullptr, nullptr), 0u);
   uint32_t cid;
   std::string name;
   std::string before = ReadAll(Path("alone.tqdk"), &cid, &name);
   char far[] = "/dev/shm/digestRenameXXXXXX";
   ASSERT_NE(mkdtemp(far), nullptr);
   std::string dest = std::string(far) + "/far.tqdk";
   DiskLibError err =
      DiskLib_RenameWithCopy(Path("alone.tqdk").c_str(), dest.c_str(), nullptr, nullptr, nullptr);
   EXPECT_EQ(err, 0u) << DiskLib_Err2String(err);
   if (err == 0) {
      EXPECT_GT(ExpectDigestMatches(dest), 0u);
      EXPECT_TRUE(ReadAll(dest, &cid, &name) == before) << "the data changed";
      EXPECT_TRUE(Names().empty());
      std::vector<std::string> there = filetest::List(far);
      EXPECT_EQ(std::set<std::string>(there.begin(), there.end()),
                (std::set<std::string>{"far.tqdk", "far-digest.tqdk"}));
      EXPECT_EQ(DiskLib_Unlink(dest.c_str(), nullptr), 0u);
   }
   for (const std::string &f : filetest::List(far)) {
      unlink((std::string(far) + "/" + f).c_str());
   }
   rmdir(far);
}

TEST_F(DigestChainTest, ADeleteStoppedAtTheDigestLeavesTheDiskWhole)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "d.tqdk", kCapacity), 0u);
   testsupport::WriteDiskSector(Path("d.tqdk"), 3, 'q');
   ASSERT_EQ(DiskLib_DigestEnable(Path("d.tqdk").c_str(), nullptr, nullptr, nullptr), 0u);
   auto files = Files();
   /* Someone holds the digest disk: its lock refuses the delete. */
   DiskHandle holder = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("d-digest.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &holder),
             0u);
   EXPECT_NE(DiskLib_Unlink(Path("d.tqdk").c_str(), nullptr), 0u);
   ASSERT_EQ(DiskLib_Close(holder), 0u);
   EXPECT_TRUE(Files() == files) << "the delete went on past the digest";
   EXPECT_GT(ExpectDigestMatches(Path("d.tqdk")), 0u);
   ASSERT_EQ(DiskLib_Unlink(Path("d.tqdk").c_str(), nullptr), 0u);
   EXPECT_TRUE(Files().empty());
}

/* The data half of a combine that fails after the digest half went through
 * leaves a digest that claims nothing: never hashes of data its disk does
 * not hold.  The data half is stopped by its progress callback, the first
 * that reports against the data's size rather than the digest's. */
struct StopTheDataHalf {
   uint64_t firstMax = 0;
   bool stopped = false;
};

bool StopWhenTheDataHalfStarts(void *data, uint64_t, uint64_t max)
{
   StopTheDataHalf *s = static_cast<StopTheDataHalf *>(data);
   if (s->firstMax == 0) {
      s->firstMax = max;
   }
   s->stopped = s->stopped || max != s->firstMax;
   return !s->stopped;
}

TEST_F(DigestChainTest, ADataHalfFailedAfterTheDigestHalfDropsTheHashes)
{
   MakeChain();
   uint32_t cid;
   std::string name;
   std::string before = ReadAll(Path("top.tqdk"), &cid, &name);
   ASSERT_GT(ExpectDigestMatches(Path("top.tqdk")), 0u);
   DiskHandle h = OpenJoined({"top.tqdk", "mid.tqdk", "base.tqdk"});
   ASSERT_NE(h, nullptr);
   StopTheDataHalf stop;
   EXPECT_NE(DiskLib_Combine(h, 0, 2, StopWhenTheDataHalfStarts, &stop), 0u);
   EXPECT_TRUE(stop.stopped) << "the digest half never finished";
   ASSERT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(ExpectDigestMatches(Path("top.tqdk")), 0u) << "the digest still claims hashes";
   EXPECT_TRUE(ReadAll(Path("top.tqdk"), &cid, &name) == before) << "the data changed";
   /* Run again, the combine completes both halves. */
   CombineInto({"top.tqdk", "mid.tqdk", "base.tqdk"}, 2, {"top.tqdk"});
   EXPECT_TRUE(ReadAll(Path("mid.tqdk"), &cid, &name) == before);
   ExpectDigestMatches(Path("mid.tqdk"));
   EXPECT_EQ(Names(), (std::set<std::string>{"base.tqdk", "base-digest.tqdk", "mid.tqdk",
                                             "mid-digest.tqdk"}));
}

/* The kill loop: a combine of the top two links is killed (SIGKILL, in a
 * process of its own) at 30 points drawn from a fixed seed among its
 * progress reports, both halves.  After each kill a reopen reads the same
 * data, the digest agrees with it, and the combine run again completes
 * both halves. */
uint64_t gProgressCalls = 0;
uint64_t gKillAt = 0;

uint64_t gFirstMax = 0;
uint64_t gDigestHalfCalls = 0;   /* the reports made against the digest's size */

bool CountOrKill(void *, uint64_t, uint64_t max)
{
   gFirstMax = gFirstMax == 0 ? max : gFirstMax;
   gDigestHalfCalls += max == gFirstMax ? 1 : 0;
   if (++gProgressCalls == gKillAt) {
      raise(SIGKILL);
   }
   return true;
}

/* The killed process: runs only when the loop below starts it. */
TEST_F(DigestChainTest, KillLoopChild)
{
   const char *dir = getenv("NORVANE_DIGEST_KILL_DIR");
   const char *at = getenv("NORVANE_DIGEST_KILL_AT");
   if (dir == nullptr || at == nullptr) {
      GTEST_SKIP() << "started by KillLoop only";
   }
   gKillAt = strtoull(at, nullptr, 10);
   std::string d = dir;
   DiskHandle leaf = nullptr;
   ASSERT_EQ(DiskLib_Open((d + "/top.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &leaf), 0u);
   for (const char *name : {"mid.tqdk", "base.tqdk"}) {
      DiskHandle parent = nullptr;
      ASSERT_EQ(DiskLib_Open((d + "/" + name).c_str(), DISKLIB_OPEN_LOCK, nullptr, &parent), 0u);
      ASSERT_EQ(DiskLib_Attach(parent, leaf), 0u);
   }
   ASSERT_EQ(DiskLib_Combine(leaf, 0, 2, CountOrKill, nullptr), 0u);
   ASSERT_EQ(DiskLib_Close(leaf), 0u);
}

TEST_F(DigestChainTest, KillLoop)
{
   MakeChain();
   uint32_t cid;
   std::string name;
   std::string before = ReadAll(Path("top.tqdk"), &cid, &name);
   crashstate::Folder pristine = crashstate::Snapshot(Path(""));
   /* How many reports a whole combine makes, both halves. */
   {
      DiskHandle h = OpenJoined({"top.tqdk", "mid.tqdk", "base.tqdk"});
      ASSERT_NE(h, nullptr);
      gProgressCalls = 0;
      gKillAt = 0;
      ASSERT_EQ(DiskLib_Combine(h, 0, 2, CountOrKill, nullptr), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }
   const uint64_t calls = gProgressCalls;
   const uint64_t digestHalf = gDigestHalfCalls;
   ASSERT_GT(digestHalf, 0u);
   ASSERT_GT(calls, digestHalf);
   std::mt19937 rng(88);
   std::vector<uint64_t> points;
   for (int i = 0; i < 30; i++) {
      points.push_back(1 + rng() % calls);
   }
   auto inDigestHalf = [&](uint64_t p) { return p <= digestHalf; };
   ASSERT_TRUE(std::any_of(points.begin(), points.end(), inDigestHalf) &&
               !std::all_of(points.begin(), points.end(), inDigestHalf))
      << "the points miss a half";
   for (uint64_t at : points) {
      SCOPED_TRACE("killed at report " + std::to_string(at) + " of " + std::to_string(calls));
      crashstate::Materialize(Path(""), pristine);
      /* Everything the child needs is made before the fork: only exec after. */
      std::vector<std::string> env;
      for (char **e = environ; *e != nullptr; e++) {
         env.push_back(*e);
      }
      env.push_back("NORVANE_DIGEST_KILL_DIR=" + Path(""));
      env.push_back("NORVANE_DIGEST_KILL_AT=" + std::to_string(at));
      std::vector<char *> envp;
      for (std::string &e : env) {
         envp.push_back(&e[0]);
      }
      envp.push_back(nullptr);
      char self[4096] = {0};
      ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
      int quiet = open("/dev/null", O_WRONLY);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         dup2(quiet, 1);
         dup2(quiet, 2);
         execle(self, self, "--gtest_filter=DigestChainTest.KillLoopChild",
                (char *)nullptr, envp.data());
         _exit(127);
      }
      close(quiet);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      /* A link killed while open for writing is marked unclean: its next
       * open asks for the check and repair, the digest disks first (a disk
       * whose digest does not open opens without it). */
      for (const char *link : {"base-digest.tqdk", "mid-digest.tqdk", "top-digest.tqdk",
                               "base.tqdk", "mid.tqdk", "top.tqdk"}) {
         DiskHandle h = nullptr;
         DiskLibError err = DiskLib_Open(Path(link).c_str(), DISKLIB_OPEN_LOCK, nullptr, &h);
         if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_NEEDSREPAIR) {
            err = DiskLib_Open(Path(link).c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_FORCE_REAPIR,
                               nullptr, &h);
         }
         ASSERT_EQ(DISKLIB_ERROR_CODE(err), 0u) << link;
         ASSERT_EQ(DiskLib_Close(h), 0u);
      }
      EXPECT_TRUE(ReadAll(Path("top.tqdk"), &cid, &name) == before) << "the data changed";
      ExpectDigestMatches(Path("top.tqdk"));
      /* Every link's own digest: a hash it holds as valid matches that
       * link's data, or the digest marks it stale. */
      for (const char *link : {"base.tqdk", "mid.tqdk", "top.tqdk"}) {
         SCOPED_TRACE(link);
         testsupport::ExpectNoWrongHash(Path(link));
      }
      CombineInto({"top.tqdk", "mid.tqdk", "base.tqdk"}, 2, {"top.tqdk"});
      EXPECT_TRUE(ReadAll(Path("mid.tqdk"), &cid, &name) == before) << "the data changed";
      EXPECT_GT(ExpectDigestMatches(Path("mid.tqdk")), 0u) << "the digest half not completed";
      EXPECT_EQ(Names(), (std::set<std::string>{"base.tqdk", "base-digest.tqdk", "mid.tqdk",
                                                "mid-digest.tqdk"}));
      if (HasFailure()) {
         return;
      }
   }
}

/* A combine killed after any write it made: the writes of one whole
 * combine of the top two links (both halves, and the close) are recorded,
 * and the folder is put back as a kill after the first N of them leaves it,
 * for 30 points drawn from a fixed seed.  After the repair every opened disk
 * asks for, each link's own digest holds no valid hash that disagrees with
 * that link's data (a hash the journal marks stale, or a digest that is not
 * in force for the link's content, counts as none), the top reads as before,
 * and the combine run again completes. */
TEST_F(DigestChainTest, ACombineKilledAfterAnyWriteLeavesNoWrongHash)
{
   MakeChain();
   uint32_t cid;
   std::string name;
   std::string before = ReadAll(Path("top.tqdk"), &cid, &name);
   crashstate::Folder pristine = crashstate::Snapshot(Path(""));
   DiskHandle h = OpenJoined({"top.tqdk", "mid.tqdk", "base.tqdk"});
   ASSERT_NE(h, nullptr);
   crashstate::Start(Path(""));
   DiskLibError combined = DiskLib_Combine(h, 0, 2, nullptr, nullptr);
   DiskLibError closed = DiskLib_Close(h);
   crashstate::Record record = crashstate::Stop();
   ASSERT_EQ(combined, 0u);
   ASSERT_EQ(closed, 0u);
   ASSERT_GT(record.ops.size(), 4u);
   std::mt19937 rng(120);
   for (int i = 0; i < 30; i++) {
      size_t at = 1 + rng() % record.ops.size();
      SCOPED_TRACE("killed after write " + std::to_string(at) + " of " +
                   std::to_string(record.ops.size()));
      crashstate::Materialize(Path(""), crashstate::Replay(record, at));
      cap_.lines.clear();
      for (const char *link : {"base-digest.tqdk", "mid-digest.tqdk", "top-digest.tqdk",
                               "base.tqdk", "mid.tqdk", "top.tqdk"}) {
         DiskHandle l = nullptr;
         DiskLibError err = DiskLib_Open(Path(link).c_str(), DISKLIB_OPEN_LOCK, nullptr, &l);
         if (DISKLIB_ERROR_CODE(err) == DISKLIBERR_NEEDSREPAIR) {
            err = DiskLib_Open(Path(link).c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_FORCE_REAPIR,
                               nullptr, &l);
         }
         ASSERT_EQ(DISKLIB_ERROR_CODE(err), 0u) << link;
         ASSERT_EQ(DiskLib_Close(l), 0u);
      }
      for (const char *link : {"base.tqdk", "mid.tqdk", "top.tqdk"}) {
         SCOPED_TRACE(link);
         testsupport::ExpectNoWrongHash(Path(link));
      }
      EXPECT_TRUE(ReadAll(Path("top.tqdk"), &cid, &name) == before) << "the data changed";
      CombineInto({"top.tqdk", "mid.tqdk", "base.tqdk"}, 2, {"top.tqdk"});
      EXPECT_TRUE(ReadAll(Path("mid.tqdk"), &cid, &name) == before) << "the data changed";
      testsupport::ExpectNoWrongHash(Path("base.tqdk"));
      EXPECT_GT(testsupport::ExpectNoWrongHash(Path("mid.tqdk")), 0u)
         << "the combined digest is not in force";
      crashstate::Materialize(Path(""), pristine);
      if (HasFailure()) {
         PrintLogIfFailed();
         return;
      }
   }
}

/* A disk with a native parent whose digest has one too: removing the native
 * parent takes it from both. */
TEST_F(DigestChainTest, RemovingANativeParentTakesItFromTheDigestToo)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "np.tqdk", kCapacity), 0u);
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "d.tqdk", kCapacity), 0u);
   testsupport::WriteDiskSector(Path("d.tqdk"), 3, 'q');
   ASSERT_EQ(DiskLib_DigestEnable(Path("d.tqdk").c_str(), nullptr, nullptr, nullptr), 0u);
   auto keys = [&](const std::string &name, bool set) {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u) << name;
      if (h == nullptr) {
         return std::string("?");
      }
      if (set) {
         EXPECT_EQ(DiskLib_DBSet(h, "nativeParentHint", "np.tqdk"), 0u);
         EXPECT_EQ(DiskLib_DBSet(h, "nativeParentCID", "12345678"), 0u);
      }
      std::string out;
      for (const char *key : {"nativeParentHint", "nativeParentCID"}) {
         char *value = nullptr;
         EXPECT_EQ(DiskLib_DBGet(h, key, &value), 0u);
         out += value != nullptr ? value : "-";
         out += ";";
         free(value);
      }
      EXPECT_EQ(DiskLib_Close(h), 0u);
      return out;
   };
   ASSERT_EQ(keys("d.tqdk", true), "np.tqdk;12345678;");
   ASSERT_EQ(keys("d-digest.tqdk", true), "np.tqdk;12345678;");
   ASSERT_EQ(DiskLib_RemoveNativeParent(Path("d.tqdk").c_str(), nullptr, false), 0u);
   EXPECT_EQ(keys("d.tqdk", false), "-;-;");
   EXPECT_EQ(keys("d-digest.tqdk", false), "-;-;") << "the digest keeps its native parent";
   EXPECT_GT(ExpectDigestMatches(Path("d.tqdk")), 0u);
}

}  // namespace
