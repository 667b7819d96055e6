/*
 * Rotation of numbered files, the safe per-user temporary directory and
 * temporary files.  TMPDIR points every test at its own directory.
 */
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <climits>

#include "file/file.h"
#include "testsupport/testFiles.h"

using filetest::Take;
using filetest::Exists;
using filetest::List;
using filetest::ReadAll;
using filetest::WriteAll;

namespace {

// Looks the account up by effective uid, the id that also owns files the process creates, and
// falls back to the number when there is no passwd entry: uid 1000 without one gives "uid_1000".
// The result must match the suffix the library puts on its directory name, or every comparison
// with shared_ fails.
std::string UserName()
{
   struct passwd *pw = getpwuid(geteuid());
   return pw != nullptr ? pw->pw_name : "uid_" + std::to_string(geteuid());
}

class FileTempTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      tmp_ = Path("tmp");
      // TMPDIR will name this directory, so it has to exist before any test asks for a temporary
      // path.
      mkdir(tmp_.c_str(), 0777);
      const char *old = getenv("TMPDIR");
      // Copied into a string because setenv below may invalidate the pointer getenv returned.
      oldTmp_ = old != nullptr ? old : "";
      // Tells an unset TMPDIR from one set to the empty string; oldTmp_ is empty in both cases,
      // and TearDown must unset only the first.
      hadTmp_ = old != nullptr;
      setenv("TMPDIR", tmp_.c_str(), 1);
      // Only the expected name is built here. The directory is not created, so a test can first
      // put something unsuitable in its place.
      shared_ = tmp_ + "/norvane-" + UserName();
   }

   void TearDown() override
   {
      if (hadTmp_) {
         setenv("TMPDIR", oldTmp_.c_str(), 1);
      } else {
         unsetenv("TMPDIR");
      }
      TempDirTest::TearDown();
   }

   std::string tmp_;
   std::string shared_;
   std::string oldTmp_;
   bool hadTmp_ = false;
};

TEST_F(FileTempTest, RotateByRename)
{
   std::string log = Path("app.log");
   WriteAll(log, "current");
   WriteAll(Path("app-0.log"), "zero");
   WriteAll(Path("app-1.log"), "one");
   WriteAll(Path("app-2.log"), "two");
   char *newName = nullptr;
   // Without renumbering, copy 0 is the newest. Each copy moves up by one (0 to 1, 1 to 2) and the
   // live file becomes 0; with three copies kept, the old number 2 is overwritten and no number 3
   // appears.
   File_Rotate(log.c_str(), 3, false, &newName);
   EXPECT_EQ(Take(newName), Path("app-0.log"));
   EXPECT_FALSE(Exists(log));
   EXPECT_EQ(ReadAll(Path("app-0.log")), "current");
   EXPECT_EQ(ReadAll(Path("app-1.log")), "zero");
   EXPECT_EQ(ReadAll(Path("app-2.log")), "one");
   EXPECT_FALSE(Exists(Path("app-3.log")));

   /* Only the copies that exist move, however many may be kept. */
   WriteAll(log, "newest");
   File_Rotate(log.c_str(), INT_MAX, false, &newName);
   EXPECT_EQ(Take(newName), Path("app-0.log"));
   EXPECT_EQ(ReadAll(Path("app-0.log")), "newest");
   EXPECT_EQ(ReadAll(Path("app-1.log")), "current");
   // The limit of three no longer applies, so "one" moved from 2 to 3 instead of being dropped.
   EXPECT_EQ(ReadAll(Path("app-3.log")), "one");

   /* A dot in a directory name is not an extension. */
   mkdir(Path("logs.d").c_str(), 0777);
   WriteAll(Path("logs.d/app"), "x");
   File_Rotate(Path("logs.d/app").c_str(), 2, false, &newName);
   EXPECT_EQ(Take(newName), Path("logs.d/app-0"));
}

TEST_F(FileTempTest, RotateByRenumber)
{
   std::string log = Path("app.log");
   WriteAll(log, "current");
   WriteAll(Path("app-1.log"), "1");
   WriteAll(Path("app-7.log"), "7");
   // Neither a number with a leading zero nor a non-numeric suffix counts as a numbered copy, so
   // such files neither affect the next number nor get deleted.
   WriteAll(Path("app-07.log"), "ignored");
   WriteAll(Path("app-x.log"), "ignored");
   char *newName = nullptr;
   // With renumbering on, the new copy takes the highest number plus one, here 7 + 1 = 8. Two
   // copies are kept, so 7 and 8 stay and 1 is removed.
   File_Rotate(log.c_str(), 2, true, &newName);
   EXPECT_EQ(Take(newName), Path("app-8.log"));
   EXPECT_EQ(ReadAll(Path("app-8.log")), "current");
   EXPECT_FALSE(Exists(Path("app-1.log")));
   EXPECT_TRUE(Exists(Path("app-7.log")));
   EXPECT_TRUE(Exists(Path("app-07.log")));

   /* No numbered copy yet: number 1. */
   WriteAll(Path("other.txt"), "x");
   File_Rotate(Path("other.txt").c_str(), 5, true, &newName);
   EXPECT_EQ(Take(newName), Path("other-1.txt"));

   /* Out of numbers: the copies are renumbered from 1 first. */
   WriteAll(Path("full.log"), "new");
   WriteAll(Path("full-5.log"), "old");
   // The largest 32-bit unsigned value, which has no successor. The copies are therefore packed in
   // numeric order, 5 to 1 and 4294967295 to 2, and the new one becomes 3.
   WriteAll(Path("full-4294967295.log"), "older?");
   File_Rotate(Path("full.log").c_str(), 10, true, &newName);
   EXPECT_EQ(Take(newName), Path("full-3.log"));
   EXPECT_EQ(ReadAll(Path("full-1.log")), "old");
   EXPECT_EQ(ReadAll(Path("full-2.log")), "older?");
}

TEST_F(FileTempTest, SafeTmpDirIsPrivate)
{
   std::string dir = Take(File_GetSafeTmpDir(false));
   EXPECT_EQ(dir, shared_);
   struct stat st;
   ASSERT_EQ(lstat(dir.c_str(), &st), 0);
   EXPECT_TRUE(S_ISDIR(st.st_mode));
   // The mask takes in the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
   EXPECT_EQ(st.st_mode & 07777, 0700u);
   EXPECT_EQ(st.st_uid, geteuid());
   // A directory that passes the checks is reused; a second call must not make a numbered sibling.
   EXPECT_EQ(Take(File_GetSafeTmpDir(false)), dir);

   std::string process = Take(File_GetSafeProcessTmpDir(false));
   EXPECT_TRUE(std::regex_match(process, std::regex(shared_ + "_" +
                                                    std::to_string(getpid()) +
                                                    "-[0-9]+")))
      << process;
   EXPECT_EQ(filetest::ModeOf(process), 0700u);
}

TEST_F(FileTempTest, SafeTmpDirRefusesLoosePermissions)
{
   ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
   // mkdir's mode is cut by the umask, so chmod sets the exact bits the test relies on.
   chmod(shared_.c_str(), 0755);
   std::string dir = Take(File_GetSafeTmpDir(false));
   EXPECT_NE(dir, shared_);
   EXPECT_TRUE(std::regex_match(dir, std::regex(shared_ + "-[0-9]+"))) << dir;
   EXPECT_EQ(filetest::ModeOf(dir), 0700u);
   // The refused directory is left as it was found; its mode is not tightened to make it usable.
   EXPECT_EQ(filetest::ModeOf(shared_), 0755u);

   /* When the one in use turns unsafe it is not handed out again. */
   chmod(dir.c_str(), 0777);
   std::string next = Take(File_GetSafeTmpDir(false));
   EXPECT_NE(next, dir);
   EXPECT_NE(next, shared_);
   EXPECT_EQ(filetest::ModeOf(next), 0700u);
}

TEST_F(FileTempTest, SafeTmpDirTakesAnExistingSafeSibling)
{
   ASSERT_EQ(mkdir(shared_.c_str(), 0777), 0);
   chmod(shared_.c_str(), 0777);
   std::string loose = shared_ + "-1";
   std::string safe = shared_ + "-42";
   ASSERT_EQ(mkdir(loose.c_str(), 0777), 0);
   chmod(loose.c_str(), 0777);
   ASSERT_EQ(mkdir(safe.c_str(), 0700), 0);
   // The plain name and "-1" are both open to everyone, so the existing "-42" is the only
   // acceptable candidate. Three entries afterwards show that it was found and not newly made.
   EXPECT_EQ(Take(File_GetSafeTmpDir(false)), safe);
   EXPECT_EQ(List(tmp_).size(), 3u);
}

TEST_F(FileTempTest, SafeTmpDirRefusesSymbolicLink)
{
   std::string real = Path("real");
   ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
   // The target has the right owner and mode, so the link itself is the only ground for refusal. A
   // check that followed links would accept it.
   ASSERT_EQ(symlink(real.c_str(), shared_.c_str()), 0);
   std::string dir = Take(File_GetSafeTmpDir(false));
   EXPECT_NE(dir, shared_);
   EXPECT_TRUE(filetest::Exists(dir));
   EXPECT_TRUE(File_IsSymLink(shared_.c_str()));
   // Nothing may have been created through the link either.
   EXPECT_TRUE(List(real).empty());
}

TEST_F(FileTempTest, SafeTmpDirRefusesOtherOwner)
{
   // Only a privileged process can give a directory away with chown.
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs to create a directory for another user";
   }
   ASSERT_EQ(mkdir(shared_.c_str(), 0700), 0);
   // The mode is already 0700, which leaves the owner as the only thing wrong.
   ASSERT_EQ(chown(shared_.c_str(), 65534, 65534), 0);
   EXPECT_NE(Take(File_GetSafeTmpDir(false)), shared_);
}

TEST_F(FileTempTest, PreferenceHookComesFirst)
{
   // Static because a lambda that converts to a plain function pointer cannot capture, so it can
   // reach only variables with static storage.
   static std::string pref;
   pref = Path("pref");
   mkdir(pref.c_str(), 0777);
   File_SetTmpDirPreferenceHook([]() -> char * { return strdup(pref.c_str()); });
   std::string dir = Take(File_GetSafeTmpDir(true));
   // Passing false leaves the hook out, so this path must still start with TMPDIR's directory
   // although the hook is set.
   std::string unconfigured = Take(File_GetSafeProcessTmpDir(false));
   // Removed before the checks so that the hook does not stay installed for later tests.
   File_SetTmpDirPreferenceHook(nullptr);
   EXPECT_EQ(dir, pref + "/norvane-" + UserName());
   EXPECT_EQ(unconfigured.rfind(tmp_, 0), 0u) << unconfigured;
}

TEST_F(FileTempTest, TemporaryFilesAndDirectories)
{
   char *path = nullptr;
   int fd = File_MakeTempInDir(dir_.c_str(), "pre", &path);
   ASSERT_GE(fd, 0);
   close(fd);
   std::string name = Take(path);
   std::smatch m;
   ASSERT_TRUE(std::regex_match(name, m, std::regex(dir_ + "/pre([0-9]+)"))) << name;
   // Temporary files get odd numbers and the directories made further down get even ones, so the
   // two kinds cannot clash on a number.
   EXPECT_EQ(std::stoul(m[1].str()) % 2, 1u);
   EXPECT_EQ(filetest::ModeOf(name), 0600u);

   // A tag that contains a directory is used as a full path prefix. A NULL or bare tag, as in the
   // next two calls, lands in the safe per-user directory instead.
   fd = File_MakeTemp((dir_ + "/.probe").c_str(), &path);
   ASSERT_GE(fd, 0);
   close(fd);
   EXPECT_EQ(Take(path).rfind(dir_ + "/.probe", 0), 0u);

   fd = File_MakeTemp(NULL, &path);
   ASSERT_GE(fd, 0);
   close(fd);
   EXPECT_EQ(Take(path).rfind(shared_ + "/norvane", 0), 0u);

   fd = File_MakeTemp("tag", &path);
   ASSERT_GE(fd, 0);
   close(fd);
   EXPECT_EQ(Take(path).rfind(shared_ + "/tag", 0), 0u);

   std::string sub = Take(File_MakeSafeTempSubdir(NULL));
   EXPECT_EQ(sub.rfind(shared_ + "/safeDir", 0), 0u) << sub;
   EXPECT_EQ(filetest::ModeOf(sub), 0700u);
   std::smatch s;
   ASSERT_TRUE(std::regex_match(sub, s, std::regex(".*safeDir([0-9]+)")));
   EXPECT_EQ(std::stoul(s[1].str()) % 2, 0u);

   // Failure is -1 with the cause in errno: EFAULT for a missing directory argument, ENOENT for a
   // directory that does not exist.
   EXPECT_EQ(File_MakeTempInDir(NULL, "x", &path), -1);
   EXPECT_EQ(errno, EFAULT);
   EXPECT_EQ(File_MakeTempInDir(Path("none").c_str(), "x", &path), -1);
   EXPECT_EQ(errno, ENOENT);

   // Ignores the number and offers the same name at each call, so the call can succeed only
   // because "fixed" does not exist yet.
   auto nameFunc = [](uint32_t num, void *data) -> char * {
      (void)num;
      return strdup(static_cast<const char *>(data));
   };
   EXPECT_EQ(File_MakeTempWithNameFunc(dir_.c_str(), false, nameFunc,
                                       const_cast<char *>("fixed"), &path),
             0);
   EXPECT_EQ(Take(path), dir_ + "/fixed");
}

TEST_F(FileTempTest, RandomSleepStaysInRange)
{
   // Equal bounds leave a single possible result, which makes this case exact; the loop below can
   // only check the range.
   EXPECT_EQ(FileRandomSleep(1, 1), 1u);
   for (int i = 0; i < 5; i++) {
      uint32_t slept = FileRandomSleep(1, 4);
      EXPECT_GE(slept, 1u);
      EXPECT_LE(slept, 4u);
   }
   EXPECT_NE(FileRandomNumber(), FileRandomNumber());
}

} // namespace
