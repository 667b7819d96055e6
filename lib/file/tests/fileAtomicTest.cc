/*
 * Atomic replacement under a writer that is killed at random points: the
 * file is at every instant either the complete old or the complete new
 * content, whenever it is looked at and however the writer ended.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/fileIO.h"
#include "testsupport/testFiles.h"

using filetest::ReadAll;
using filetest::WriteAll;

namespace {

class FileAtomicTest : public filetest::TempDirTest {};

/* Rewrites path for ever, alternating two contents, in small writes. */
[[noreturn]] void Rewriter(const std::string &path, const std::string &a,
                           const std::string &b)
{
   for (unsigned round = 0;; round++) {
      const std::string &next = (round % 2) ? a : b;
      FileIODescriptor target;
      if (FileIO_Open(&target, path.c_str(), FILEIO_ACCESS_READ,
                      FILEIO_ACTION_OPEN_EXISTING) != FILEIO_SUCCESS) {
         _exit(2);
      }
      FileIODescriptor temp;
      if (FileIO_AtomicTempFile(&target, &temp) != FILEIO_SUCCESS) {
         _exit(3);
      }
      for (size_t off = 0; off < next.size(); off += 512) {
         size_t len = std::min<size_t>(512, next.size() - off);
         if (FileIO_Write(&temp, next.data() + off, len, NULL) != FILEIO_SUCCESS) {
            _exit(4);
         }
      }
      if (!FileIO_AtomicUpdate(&temp, &target)) {
         _exit(5);
      }
      FileIO_Close(&target);
   }
}

TEST_F(FileAtomicTest, KilledWriterLeavesOldOrNewContent)
{
   std::string path = Path("vm.tqx");
   const std::string a(6000, 'a');
   const std::string b = std::string(2500, 'b') + "\nend\n";
   WriteAll(path, a);

   std::mt19937 rng(12345);
   std::uniform_int_distribution<int> delayUs(0, 3000);
   int looks = 0;

   /*
    * A count of writers, not a time budget: a writer killed inside its fsync
    * only dies once the sync ends, which on a busy disk takes far longer than
    * the look before it.
    */
   const int kWriters = 40;
   for (int kills = 0; kills < kWriters; kills++) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         Rewriter(path, a, b);
      }
      /* Look while it writes, then kill it somewhere in the middle. */
      auto until = std::chrono::steady_clock::now() +
                   std::chrono::microseconds(delayUs(rng));
      do {
         std::string seen = ReadAll(path);
         ASSERT_TRUE(seen == a || seen == b) << "size " << seen.size();
         looks++;
      } while (std::chrono::steady_clock::now() < until);
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);

      std::string after = ReadAll(path);
      ASSERT_TRUE(after == a || after == b) << "size " << after.size();
   }
   EXPECT_GT(looks, kWriters);
}


TEST_F(FileAtomicTest, ReplacingThroughALinkUpdatesItsTargetAndKeepsTheLink)
{
   ASSERT_EQ(0, mkdir(Path("store").c_str(), 0700));
   std::string real = Path("store/vm.tqx");
   std::string link = Path("vm.tqx");
   WriteAll(real, "old\n");
   ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));

   FileIODescriptor target;
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Open(&target, link.c_str(), FILEIO_ACCESS_READ,
                                         FILEIO_ACTION_OPEN_EXISTING));
   FileIODescriptor temp;
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_AtomicTempFile(&target, &temp));
   ASSERT_EQ(FILEIO_SUCCESS, FileIO_Write(&temp, "new\n", 4, NULL));
   ASSERT_TRUE(FileIO_AtomicUpdate(&temp, &target));
   FileIO_Close(&target);

   struct stat st;
   ASSERT_EQ(0, lstat(link.c_str(), &st));
   EXPECT_TRUE(S_ISLNK(st.st_mode));
   EXPECT_EQ("new\n", ReadAll(real));
   EXPECT_EQ(std::vector<std::string>{"vm.tqx"}, filetest::List(Path("store")));
}

} // namespace
