/*
 * The on-disk lock between processes: shared holders coexist, an exclusive
 * request behind a shared holder times out, dead holders are removed, member
 * files are exactly what other hosts read, members written by another host
 * are honoured, and the lock never deletes or loosens what is not its own.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "file/fileLock.h"
#include "text/msgList.h"
#include "testsupport/testFiles.h"

using filetest::List;
using filetest::ReadAll;
using filetest::WriteAll;

namespace {

const uid_t kNobody = 65534;

uint32_t Djb2(const std::string &text)
{
   uint32_t h = 5381;
   for (char c : text) {
      h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
   }
   return h;
}

int64_t MsecSince(std::chrono::steady_clock::time_point start)
{
   return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now() - start)
      .count();
}

/* The file clock made simulated while in scope: a sleep moves it on at once
 * (a real millisecond passes, so that other processes still get to run). */
class SimulatedClock {
public:
   SimulatedClock() { File_SetClock(&kClock); }
   ~SimulatedClock() { File_SetClock(NULL); }
   uint64_t Now() const { return gNow.load(); }

private:
   static inline std::atomic<uint64_t> gNow{1000000};
   static uint64_t NowMsec() { return gNow.load(); }
   static void SleepMsec(uint32_t msec)
   {
      gNow += msec;
      usleep(1000);
   }
   static constexpr FileClock kClock = {NowMsec, SleepMsec};
};

/* A child that holds a lock until told to let go (or to die holding it). */
class Holder {
public:
   Holder(const std::string &path, bool readOnly)
   {
      EXPECT_EQ(pipe(toChild_), 0);
      EXPECT_EQ(pipe(toParent_), 0);
      pid_ = fork();
      if (pid_ == 0) {
         int err = 0;
         FileLockToken *token = FileLock_Lock(path.c_str(), readOnly, 1000, &err, NULL);
         char state = token != NULL ? 'L' : 'F';
         if (write(toParent_[1], &state, 1) != 1) {
            _exit(3);
         }
         char cmd = 0;
         if (read(toChild_[0], &cmd, 1) != 1 || cmd == 'd') {
            _exit(4);   /* dies holding the lock */
         }
         _exit(token != NULL && FileLock_Unlock(token, NULL, NULL) ? 0 : 1);
      }
      char state = 0;
      EXPECT_EQ(read(toParent_[0], &state, 1), 1);
      locked_ = state == 'L';
   }

   ~Holder()
   {
      if (pid_ > 0) {
         Finish('u');
      }
   }

   bool locked() const { return locked_; }
   pid_t pid() const { return pid_; }

   int Finish(char cmd)
   {
      EXPECT_EQ(write(toChild_[1], &cmd, 1), 1);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      close(toChild_[0]);
      close(toChild_[1]);
      close(toParent_[0]);
      close(toParent_[1]);
      return WEXITSTATUS(status);
   }

private:
   int toChild_[2];
   int toParent_[2];
   pid_t pid_ = -1;
   bool locked_ = false;
};

class FileLockTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      file_ = Path("vm.tqx");
      lockDir_ = file_ + ".lck";
      WriteAll(file_, "config");
   }

   std::vector<std::string> Members()
   {
      std::vector<std::string> members;
      for (const auto &n : List(lockDir_)) {
         if (n[0] == 'M') {
            members.push_back(n);
         }
      }
      return members;
   }

   /* A member as another host would write it. */
   void WriteMember(const std::string &name, const std::string &text, size_t size = 512)
   {
      mkdir(lockDir_.c_str(), 0777);
      std::string data = text;
      data.resize(size, '\0');
      WriteAll(lockDir_ + "/" + name, data);
   }

   std::string file_;
   std::string lockDir_;
};

TEST_F(FileLockTest, SharedHoldersCoexistExclusiveTimesOut)
{
   Holder holder(file_, true);
   ASSERT_TRUE(holder.locked());

   /* A second shared lock is granted at once: the lock's clock never moves. */
   SimulatedClock clock;
   uint64_t start = clock.Now();
   int err = -1;
   FileLockToken *shared = FileLock_Lock(file_.c_str(), true, 2000, &err, NULL);
   ASSERT_NE(shared, nullptr);
   EXPECT_EQ(err, 0);
   EXPECT_EQ(clock.Now(), start);
   EXPECT_EQ(Members().size(), 2u);
   EXPECT_TRUE(FileLock_IsLocked(file_.c_str(), NULL, NULL));
   EXPECT_TRUE(FileLock_Unlock(shared, &err, NULL));
   EXPECT_EQ(Members().size(), 1u);

   /* An exclusive request waits for the shared holder, then gives up. */
   start = clock.Now();
   MsgList *msgs = NULL;
   EXPECT_EQ(FileLock_Lock(file_.c_str(), false, 400, &err, &msgs), nullptr);
   EXPECT_EQ(err, EAGAIN);
   EXPECT_GE(clock.Now() - start, 400u);
   ASSERT_NE(msgs, nullptr);
   EXPECT_STREQ(msgs->id, "msg.fileLock.posix");
   MsgList_Free(msgs);
   EXPECT_EQ(List(lockDir_).size(), 1u);   /* nothing of ours left behind */

   /* Without waiting the refusal is immediate. */
   start = clock.Now();
   EXPECT_EQ(FileLock_Lock(file_.c_str(), false, 0, &err, NULL), nullptr);
   EXPECT_EQ(err, EAGAIN);
   EXPECT_EQ(clock.Now(), start);
   EXPECT_EQ(List(lockDir_).size(), 1u);

   /* The descriptor layer: shared opens pass, a writer gets the lock result. */
   FileIODescriptor fd;
   ASSERT_EQ(FileIO_Open(&fd, file_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_LOCK,
                         FILEIO_ACTION_OPEN_EXISTING),
             FILEIO_SUCCESS);
   EXPECT_NE(fd.lockToken, nullptr);
   EXPECT_EQ(fd.flags & FILEIO_LOCK_ADVISORY, FILEIO_LOCK_ADVISORY);
   EXPECT_EQ(Members().size(), 2u);
   FileIO_Close(&fd);
   EXPECT_EQ(Members().size(), 1u);

   {
      SimulatedClock clock;
      uint64_t waitStart = clock.Now();
      EXPECT_EQ(FileIO_Open(&fd, file_.c_str(),
                            FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_LOCK,
                            FILEIO_ACTION_OPEN_EXISTING),
                FILEIO_LOCK);
      EXPECT_GE(clock.Now() - waitStart, 3500u);
   }
   EXPECT_EQ(fd.fd, -1);
   EXPECT_EQ(fd.fileName, nullptr);

   EXPECT_EQ(holder.Finish('u'), 0);
   EXPECT_FALSE(filetest::Exists(lockDir_));

   FileLockToken *excl = FileLock_Lock(file_.c_str(), false, 0, &err, NULL);
   ASSERT_NE(excl, nullptr);
   EXPECT_TRUE(FileLock_Unlock(excl, NULL, NULL));
}

TEST_F(FileLockTest, ExclusiveHoldersExcludeEachOther)
{
   /* Read, pause, write back: lost updates show any overlap of holders. */
   const std::string counter = Path("counter");
   WriteAll(counter, "0");
   const int kProcs = 3;
   const int kRounds = 5;
   std::vector<pid_t> pids;
   for (int p = 0; p < kProcs; p++) {
      pid_t pid = fork();
      if (pid == 0) {
         for (int i = 0; i < kRounds; i++) {
            FileLockToken *token = FileLock_Lock(file_.c_str(), false, 20000, NULL, NULL);
            if (token == NULL) {
               _exit(1);
            }
            int value = std::stoi(ReadAll(counter));
            usleep(5000);
            WriteAll(counter, std::to_string(value + 1));
            if (!FileLock_Unlock(token, NULL, NULL)) {
               _exit(2);
            }
         }
         _exit(0);
      }
      pids.push_back(pid);
   }
   for (pid_t pid : pids) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   }
   EXPECT_EQ(ReadAll(counter), std::to_string(kProcs * kRounds));
   EXPECT_FALSE(filetest::Exists(lockDir_));
}

TEST_F(FileLockTest, DeadHolderIsRemoved)
{
   Holder holder(file_, false);
   ASSERT_TRUE(holder.locked());
   pid_t pid = holder.pid();
   EXPECT_EQ(holder.Finish('d'), 4);   /* exited without unlocking, reaped */
   auto members = Members();
   ASSERT_EQ(members.size(), 1u);
   std::string text = ReadAll(lockDir_ + "/" + members[0]);
   EXPECT_NE(text.find(" " + std::to_string(pid) + "-"), std::string::npos);

   int err = -1;
   FileLockToken *token = FileLock_Lock(file_.c_str(), false, 1000, &err, NULL);
   ASSERT_NE(token, nullptr);
   auto now = Members();
   ASSERT_EQ(now.size(), 1u);
   EXPECT_NE(now[0], members[0]);
   EXPECT_TRUE(FileLock_Unlock(token, NULL, NULL));
   EXPECT_FALSE(filetest::Exists(lockDir_));
}

TEST_F(FileLockTest, MemberFileLayout)
{
   FileLockToken *token = FileLock_Lock(file_.c_str(), false, 0, NULL, NULL);
   ASSERT_NE(token, nullptr);
   char *locked = FileLock_LockedPath(token);
   EXPECT_EQ(std::string(locked), file_);
   free(locked);

   auto names = List(lockDir_);
   ASSERT_EQ(names.size(), 1u);
   EXPECT_TRUE(std::regex_match(names[0], std::regex("M[0-9]{5}\\.lck")));

   std::string data = ReadAll(lockDir_ + "/" + names[0]);
   ASSERT_EQ(data.size(), 512u);
   std::string text = data.c_str();
   EXPECT_EQ(data.find_first_not_of('\0', text.size()), std::string::npos);

   std::smatch m;
   ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("([A-Za-z0-9+=-]{16}) ([0-9]+)-([0-9]+)(\\(.*\\)) ([0-9]+) X ([0-9]+) "
                 "lc=([0-9]+)")))
      << text;
   EXPECT_EQ(m[1].str(), FileLockGetMachineID());
   EXPECT_EQ(std::string(FileLockGetMachineID()).find('/'), std::string::npos);
   EXPECT_EQ(m[2].str(), std::to_string(getpid()));
   EXPECT_EQ(m[3].str(), m[6].str());    /* the start time, twice */
   EXPECT_LE(m[4].str().size(), 64u);
   EXPECT_EQ(m[4].str().find(' '), std::string::npos);
   EXPECT_EQ(m[5].str(), "1");           /* first in the bakery */
   EXPECT_EQ(m[7].str(), std::to_string(Djb2(lockDir_)));

   /* My own execution id is alive; a made-up one of a dead pid is not. */
   std::string execID = m[2].str() + "-" + m[3].str() + m[4].str();
   EXPECT_TRUE(FileLockValidExecutionID(execID.c_str()));
   EXPECT_FALSE(FileLockValidExecutionID((m[2].str() + "-1" + m[4].str()).c_str()));
   EXPECT_TRUE(FileLockValidExecutionID("garbage"));
   EXPECT_TRUE(OldMachineIDMatch(FileLockGetMachineID(), FileLockGetMachineID()));
   EXPECT_FALSE(OldMachineIDMatch(FileLockGetMachineID(), "uuid=abc"));

   /* Not reentrant: a second request waits for our own exclusive member. */
   FileLockToken *second = FileLock_Lock(file_.c_str(), true, 0, NULL, NULL);
   EXPECT_EQ(second, nullptr);
   EXPECT_TRUE(FileLock_Unlock(token, NULL, NULL));
}

TEST_F(FileLockTest, RelativePathUsesDotSlash)
{
   char *old = getcwd(NULL, 0);
   ASSERT_EQ(chdir(dir_.c_str()), 0);
   FileLockToken *token = FileLock_Lock("vm.tqx", false, 0, NULL, NULL);
   ASSERT_NE(token, nullptr);
   char *locked = FileLock_LockedPath(token);
   EXPECT_STREQ(locked, "./vm.tqx");
   free(locked);
   auto members = Members();
   ASSERT_EQ(members.size(), 1u);
   std::string text = ReadAll(lockDir_ + "/" + members[0]).c_str();
   EXPECT_NE(text.find(" lc=" + std::to_string(Djb2("./vm.tqx.lck"))), std::string::npos);
   EXPECT_TRUE(FileLock_Unlock(token, NULL, NULL));
   EXPECT_EQ(chdir(old), 0);
   free(old);
}

TEST_F(FileLockTest, OtherHostMembersAreHonoured)
{
   /* An exclusive member of another host with a lower number. */
   WriteMember("M00017.lck", "Zm9yZWlnbkhvc3Qx 4321-99(other) 1 X 99 lc=1");
   int err = 0;
   EXPECT_EQ(FileLock_Lock(file_.c_str(), true, 200, &err, NULL), nullptr);
   EXPECT_EQ(err, EAGAIN);
   EXPECT_TRUE(filetest::Exists(lockDir_ + "/M00017.lck"));
   EXPECT_TRUE(FileLock_IsLocked(file_.c_str(), &err, NULL));

   /* Its shared member lets shared requests in, not exclusive ones. */
   WriteMember("M00017.lck", "Zm9yZWlnbkhvc3Qx 4321-99(other) 1 S 99 lc=1");
   FileLockToken *token = FileLock_Lock(file_.c_str(), true, 0, &err, NULL);
   ASSERT_NE(token, nullptr);
   FileLock_Unlock(token, NULL, NULL);
   EXPECT_EQ(FileLock_Lock(file_.c_str(), false, 0, &err, NULL), nullptr);

   /* The older six-field form (no start time in the id) is still read. */
   WriteMember("M00017.lck", "Zm9yZWlnbkhvc3Qx 4321 1 X 99 extra=1");
   EXPECT_EQ(FileLock_Lock(file_.c_str(), true, 0, &err, NULL), nullptr);
   EXPECT_EQ(err, EAGAIN);

   /* Stale-lock clean-up removes members of other hosts by machine id. */
   EXPECT_TRUE(FileLock_CleanupStaleLocks(file_.c_str(), &err, NULL));
   EXPECT_FALSE(filetest::Exists(lockDir_));
}

TEST_F(FileLockTest, ReusedMemberNameEndsTheWait)
{
   /* The holder ahead goes away and a later member takes its name. */
   WriteMember("M00017.lck", "Zm9yZWlnbkhvc3Qx 4321-99(other) 1 X 99 lc=1");
   auto start = std::chrono::steady_clock::now();
   pid_t pid = fork();
   if (pid == 0) {
      FileLockToken *token = FileLock_Lock(file_.c_str(), false, 5000, NULL, NULL);
      _exit(token != NULL ? 0 : 1);
   }
   /* The child waits once its own member stands behind the foreign one. */
   while (Members().size() < 2 && MsecSince(start) < 4000) {
      usleep(1000);
   }
   ASSERT_EQ(Members().size(), 2u);
   std::string later(512, '\0');
   later.replace(0, 44, "Zm9yZWlnbkhvc3Qx 4322-77(other) 90 X 77 lc=1");
   WriteAll(Path("staged"), later);
   ASSERT_EQ(rename(Path("staged").c_str(), (lockDir_ + "/M00017.lck").c_str()), 0);
   int status = 0;
   waitpid(pid, &status, 0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   EXPECT_LT(MsecSince(start), 4000);
}

TEST_F(FileLockTest, ProblematicMembersAreDeleted)
{
   WriteMember("M00001.lck", "Zm9yZWlnbkhvc3Qx 4321-99(other) 1 X 99 lc=1", 511);
   WriteMember("M00002.lck", "Zm9yZWlnbkhvc3Qx 4321-99(other) 1 Q 99 lc=1");
   WriteMember("M00003.lck", "Zm9yZWlnbkhvc3Qx 4321-99(other) one X 99 lc=1");
   WriteMember("M00004.lck", "Zm9yZWlnbkhvc3Qx 4321-99(other) 1 X 99 =bad");
   WriteMember("junk", "not an entry");
   FileLockToken *token = FileLock_Lock(file_.c_str(), false, 0, NULL, NULL);
   ASSERT_NE(token, nullptr);
   EXPECT_EQ(Members().size(), 1u);
   /* A name of another form is not the lock's to delete. */
   EXPECT_EQ(List(lockDir_).size(), 2u);
   FileLock_Unlock(token, NULL, NULL);
}

TEST_F(FileLockTest, RegularFileInPlaceOfLockDirectoryIsKept)
{
   WriteAll(lockDir_, "a user's own file");
   int err = 0;
   EXPECT_EQ(FileLock_Lock(file_.c_str(), false, 0, &err, NULL), nullptr);
   EXPECT_EQ(err, ENOTDIR);
   EXPECT_EQ(FileLock_Lock(file_.c_str(), true, 0, &err, NULL), nullptr);
   EXPECT_FALSE(FileLock_RemoveLockFiles(file_.c_str(), &err, NULL));
   EXPECT_FALSE(FileLock_CleanupStaleLocks(file_.c_str(), &err, NULL));
   EXPECT_EQ(ReadAll(lockDir_), "a user's own file");

   FileIODescriptor fd;
   EXPECT_EQ(FileIO_Open(&fd, file_.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_LOCK,
                         FILEIO_ACTION_OPEN_EXISTING),
             FILEIO_GENERIC);
   EXPECT_EQ(ReadAll(lockDir_), "a user's own file");
}

TEST_F(FileLockTest, LinkedLockDirectoryIsNeverFollowed)
{
   /* Through a link a scan would judge, and delete, another directory's files. */
   std::string other = Path("docs");
   ASSERT_EQ(mkdir(other.c_str(), 0777), 0);
   WriteAll(other + "/notes.txt", "a user's notes");
   WriteAll(other + "/M00001.lck", "not a member at all");
   ASSERT_EQ(mkdir((other + "/D00002.lck").c_str(), 0777), 0);
   ASSERT_EQ(symlink(other.c_str(), lockDir_.c_str()), 0);

   for (bool readOnly : {false, true}) {
      int err = 0;
      EXPECT_EQ(FileLock_Lock(file_.c_str(), readOnly, 0, &err, NULL), nullptr);
      EXPECT_EQ(err, ELOOP);
   }
   int err = 0;
   EXPECT_FALSE(FileLock_RemoveLockFiles(file_.c_str(), &err, NULL));
   EXPECT_FALSE(FileLock_CleanupStaleLocks(file_.c_str(), &err, NULL));
   EXPECT_FALSE(FileLock_IsLocked(file_.c_str(), &err, NULL));
   EXPECT_EQ(List(other), (std::vector<std::string>{"D00002.lck", "M00001.lck", "notes.txt"}));
   EXPECT_EQ(ReadAll(other + "/notes.txt"), "a user's notes");
   EXPECT_EQ(ReadAll(other + "/M00001.lck"), "not a member at all");
   EXPECT_TRUE(File_IsSymLink(lockDir_.c_str()));
}

TEST_F(FileLockTest, SpecialMembersAreWaitedForNotOpened)
{
   /* A FIFO would block an open for ever; a link would lead elsewhere. */
   std::string outside = Path("outside.txt");
   WriteAll(outside, "kept");
   ASSERT_EQ(mkdir(lockDir_.c_str(), 0777), 0);
   struct Case {
      const char *name;
      bool fifo;
   } cases[] = {{"M00001.lck", true}, {"M00002.lck", false}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::string member = lockDir_ + "/" + c.name;
      ASSERT_EQ(c.fifo ? mkfifo(member.c_str(), 0666) : symlink(outside.c_str(),
                                                                member.c_str()),
                0);
      for (bool readOnly : {false, true}) {
         SimulatedClock clock;
         uint64_t start = clock.Now();
         int err = -1;
         EXPECT_EQ(FileLock_Lock(file_.c_str(), readOnly, 3500, &err, NULL), nullptr);
         EXPECT_EQ(err, EAGAIN);
         EXPECT_GE(clock.Now() - start, 3500u);
      }
      struct stat st;
      ASSERT_EQ(lstat(member.c_str(), &st), 0);
      EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
      ASSERT_EQ(unlink(member.c_str()), 0);
   }
   EXPECT_EQ(ReadAll(outside), "kept");
   FileLockToken *token = FileLock_Lock(file_.c_str(), false, 0, NULL, NULL);
   ASSERT_NE(token, nullptr);
   FileLock_Unlock(token, NULL, NULL);
}

TEST_F(FileLockTest, LockDirectoriesRespectTheUmask)
{
   mode_t old = umask(027);
   FileLockToken *token = FileLock_Lock(file_.c_str(), false, 0, NULL, NULL);
   umask(old);
   ASSERT_NE(token, nullptr);
   EXPECT_EQ(filetest::ModeOf(lockDir_), 0750u);
   EXPECT_EQ(filetest::ModeOf(lockDir_ + "/" + Members()[0]), 0640u);
   FileLock_Unlock(token, NULL, NULL);
}

TEST_F(FileLockTest, ReadOnlyLocationGrantsSharedButHonoursExclusive)
{
   ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
   auto asNobody = [&](bool readOnly, uint32_t wait) {
      return filetest::RunChild([&] {
         if (setresgid(kNobody, kNobody, kNobody) != 0 ||
             setresuid(kNobody, kNobody, kNobody) != 0) {
            return 99;
         }
         int err = 0;
         FileLockToken *token = FileLock_Lock(file_.c_str(), readOnly, wait, &err, NULL);
         if (token != NULL) {
            return FileLock_Unlock(token, NULL, NULL) ? 0 : 98;
         }
         return err;
      });
   };
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs to switch to another user";
   }

   /* Nothing there: shared is granted without files, exclusive fails. */
   EXPECT_EQ(asNobody(true, 0), 0);
   EXPECT_FALSE(filetest::Exists(lockDir_));
   EXPECT_EQ(asNobody(false, 0), EACCES);

   /* An exclusive holder is honoured even though we cannot add a member. */
   FileLockToken *excl = FileLock_Lock(file_.c_str(), false, 0, NULL, NULL);
   ASSERT_NE(excl, nullptr);
   EXPECT_EQ(asNobody(true, 300), EAGAIN);
   EXPECT_EQ(asNobody(true, 0), EAGAIN);
   FileLock_Unlock(excl, NULL, NULL);

   /* A shared holder does not stand in the way. */
   FileLockToken *shared = FileLock_Lock(file_.c_str(), true, 0, NULL, NULL);
   ASSERT_NE(shared, nullptr);
   EXPECT_EQ(asNobody(true, 0), 0);
   FileLock_Unlock(shared, NULL, NULL);
}

TEST_F(FileLockTest, AbandonedEntryDirectoryDoesNotBlockForever)
{
   /* A locker that crashed while choosing leaves D, E and M of one number. */
   mkdir(lockDir_.c_str(), 0777);
   mkdir((lockDir_ + "/D00042.lck").c_str(), 0777);
   WriteAll(lockDir_ + "/E00042.lck", "partial");
   int err = 0;
   SimulatedClock clock;
   uint64_t start = clock.Now();
   FileLockToken *token = FileLock_Lock(file_.c_str(), false, 20000, &err, NULL);
   ASSERT_NE(token, nullptr);
   EXPECT_GE(clock.Now() - start, 8000u);
   EXPECT_FALSE(filetest::Exists(lockDir_ + "/D00042.lck"));
   EXPECT_FALSE(filetest::Exists(lockDir_ + "/E00042.lck"));
   FileLock_Unlock(token, NULL, NULL);
}

TEST_F(FileLockTest, RemoveAndCleanup)
{
   int err = -1;
   EXPECT_TRUE(FileLock_RemoveLockFiles(file_.c_str(), &err, NULL));
   EXPECT_EQ(err, 0);
   EXPECT_FALSE(FileLock_IsLocked(file_.c_str(), &err, NULL));
   EXPECT_EQ(err, 0);

   /* A live local holder stops the stale clean-up; a full removal does not. */
   FileLockToken *token = FileLock_Lock(file_.c_str(), true, 0, NULL, NULL);
   ASSERT_NE(token, nullptr);
   EXPECT_FALSE(FileLock_CleanupStaleLocks(file_.c_str(), &err, NULL));
   EXPECT_EQ(err, EBUSY);
   EXPECT_TRUE(FileLock_RemoveLockFiles(file_.c_str(), &err, NULL));
   EXPECT_FALSE(filetest::Exists(lockDir_));
   EXPECT_FALSE(FileLock_Unlock(token, &err, NULL));
   EXPECT_EQ(err, ENOENT);

   /* A dead local holder is cleaned up. */
   Holder holder(file_, false);
   ASSERT_TRUE(holder.locked());
   holder.Finish('d');
   EXPECT_TRUE(FileLock_IsLocked(file_.c_str(), NULL, NULL));
   EXPECT_TRUE(FileLock_CleanupStaleLocks(file_.c_str(), &err, NULL));
   EXPECT_TRUE(Members().empty());
}

} // namespace
