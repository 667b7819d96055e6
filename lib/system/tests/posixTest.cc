/*
 * Tests of the POSIX wrappers: conversion failures, the environment cache,
 * the line reader, records, and spawning with a descriptor map.
 *
 * The spawn tests start this test program itself as the child: with
 * POSIX_TEST_REPORT_FDS=<n> in its environment it writes one line per open
 * descriptor ("fd device inode") to descriptor n and exits before any test
 * runs, so the parent can check that the child got exactly the descriptors
 * of the map.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "system/posix.h"

namespace {

// Shared by childReport, which looks for it, and SpawnReporter, which puts it in the child's
// environment.
const char reportVar[] = "POSIX_TEST_REPORT_FDS";

// As a namespace-scope initializer this runs before main, so the reporting child exits before
// gtest starts. In an ordinary run the variable is unset and the value is 0.
const int childReport = [] {
   const char *fdText = getenv(reportVar);
   if (fdText == nullptr) {
      return 0;
   }
   int out = atoi(fdText);
   std::string report;
   // Descriptors from 1024 up are not looked at, so one leaked there would not be reported.
   for (int fd = 0; fd < 1024; fd++) {
      struct stat st;
      // F_GETFD fails on a closed descriptor, so gaps in the range are skipped rather than
      // reported.
      if (fcntl(fd, F_GETFD) >= 0 && fstat(fd, &st) == 0) {
         report += std::to_string(fd) + " " + std::to_string(st.st_dev) + " " +
                   std::to_string(st.st_ino) + "\n";
      }
   }
   ssize_t ignored = write(out, report.data(), report.size());
   (void)ignored;
   // _exit skips atexit handlers and static destructors, which must not run while static
   // initialization is still under way. SpawnReporter requires the status 0.
   _exit(0);
}();

// Gives the same "device inode" text as a report line has after its descriptor number, so a
// parent's descriptor compares equal to the child's copy of it. The "?" of a failed fstat equals
// no reported identity.
std::string Identity(int fd)
{
   struct stat st;
   if (fstat(fd, &st) != 0) {
      return "?";
   }
   return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}

std::string SelfPath()
{
   char buf[4096];
   // readlink adds no terminator, so one byte is kept back for it. On failure n is -1 and the
   // result is an empty string.
   ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
   EXPECT_GT(n, 0);
   buf[n > 0 ? n : 0] = '\0';
   return buf;
}

std::string ReadAll(int fd)
{
   std::string out;
   char buf[4096];
   ssize_t n;
   // End of file comes only once every write end of a pipe is closed, so callers close their own
   // write end first, or this loop would wait forever.
   while ((n = read(fd, buf, sizeof buf)) > 0) {
      out.append(buf, (size_t)n);
   }
   return out;
}

/* The descriptors the child reported: fd -> identity. */
std::map<int, std::string> ParseReport(const std::string &text)
{
   // For the line "1 23 456", sp is 1, the key is 1 and the value is "23 456". The loop relies on
   // each line ending in a newline, which is how the child writes them.
   std::map<int, std::string> fds;
   size_t pos = 0;
   while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      size_t sp = line.find(' ');
      fds[atoi(line.substr(0, sp).c_str())] = line.substr(sp + 1);
      pos = end + 1;
   }
   return fds;
}

// Creates an empty file and returns its path. The process id in the name keeps simultaneous runs
// apart; the caller opens the file as it needs and unlinks it.
std::string TempFile(const char *name)
{
   std::string path = ::testing::TempDir() + "/posix-" + name + "-" + std::to_string(getpid());
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   EXPECT_GE(fd, 0);
   close(fd);
   return path;
}

/* Runs this program as the reporting child with the map; returns the
 * report read from the pipe at slot reportSlot. */
std::map<int, std::string> SpawnReporter(std::vector<int> map, size_t reportSlot,
                                         int pipeRead)
{
   // self and var own the characters that argv and envp point to, so they have to live until the
   // spawn call returns.
   std::string self = SelfPath();
   std::string var = std::string(reportVar) + "=" + std::to_string(reportSlot);
   char *argv[] = { const_cast<char *>(self.c_str()), nullptr };
   // The child's environment holds nothing but the report variable, whose value is the slot
   // number, because slot n of the map becomes descriptor n in the child.
   char *envp[] = { const_cast<char *>(var.c_str()), nullptr };
   pid_t pid = -1;
   int r = Posix_SpawnWithFds(argv, envp, -1, map.data(), map.size(), (uid_t)-1, (gid_t)-1,
                              false, &pid);
   EXPECT_EQ(r, 0) << strerror(errno);
   // Closes the caller's own write end, since map holds the same descriptor number. Without this
   // ReadAll would never see end of file, and the caller must not close it again.
   close(map[reportSlot]);
   // Reading comes before waitpid: a child blocked on a full pipe could not exit while the parent
   // only waited for it.
   std::string text = ReadAll(pipeRead);
   int status = -1;
   EXPECT_EQ(waitpid(pid, &status, 0), pid);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   return ParseReport(text);
}

bool NoChildLeft()
{
   int status;
   // With WNOHANG, waitpid returns 0 when children are still running and a pid when it reaps one,
   // so only -1 with ECHILD proves that there are none.
   return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

} // namespace

TEST(PosixSpawn, ChildHasExactlyTheMappedDescriptors)
{
   // A nonzero or missing value here would mean the initializer had not taken its ordinary path.
   ASSERT_EQ(childReport, 0);
   std::string a = TempFile("a");
   std::string b = TempFile("b");
   // One mapped descriptor is close-on-exec and the other is not. Both must be open in the child,
   // so the map decides and not the flag.
   int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
   int fb = open(b.c_str(), O_RDONLY);   /* inheritable: must still not leak */
   // Left out of the map, and inheritable, so it would show up in the report if the spawn let it
   // through.
   int extra = open(a.c_str(), O_RDONLY);
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   // Taken now because SpawnReporter closes p[1].
   std::string pipeId = Identity(p[1]);

   // Slot 0 is fb, slot 1 the pipe and slot 2 fa. Comparing whole maps also catches surplus
   // descriptors, such as extra or p[0].
   std::map<int, std::string> got = SpawnReporter({ fb, p[1], fa }, 1, p[0]);
   std::map<int, std::string> want = { { 0, Identity(fb) }, { 1, pipeId }, { 2, Identity(fa) } };
   EXPECT_EQ(got, want);

   close(p[0]);
   close(fa);
   close(fb);
   close(extra);
   unlink(a.c_str());
   unlink(b.c_str());
}

TEST(PosixSpawn, MapOneZeroSwapsTheDescriptors)
{
   std::string a = TempFile("swap-a");
   std::string b = TempFile("swap-b");
   int fa = open(a.c_str(), O_RDONLY);
   int fb = open(b.c_str(), O_RDONLY);
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   std::string idA = Identity(fa), idB = Identity(fb), pipeId = Identity(p[1]);

   /* Put the two files at 0 and 1 for the call, then ask for [1, 0]. */
   int saved0 = dup(0), saved1 = dup(1);
   // Buffered output has to reach the real stdout before descriptor 1 is replaced by a file opened
   // read-only.
   fflush(stdout);
   dup2(fa, 0);
   dup2(fb, 1);
   // The child's 0 must be the parent's 1 (file b) and its 1 the parent's 0 (file a). Copying in
   // place, 1 to 0 and then 0 to 1, would leave b at both, so the sources must be kept aside
   // first.
   std::map<int, std::string> got = SpawnReporter({ 1, 0, p[1] }, 2, p[0]);
   // Put back before the comparison below, so that its failure message goes to the real stdout.
   dup2(saved0, 0);
   dup2(saved1, 1);
   close(saved0);
   close(saved1);

   std::map<int, std::string> want = { { 0, idB }, { 1, idA }, { 2, pipeId } };
   EXPECT_EQ(got, want);
   close(p[0]);
   close(fa);
   close(fb);
   unlink(a.c_str());
   unlink(b.c_str());
}

TEST(PosixSpawn, MissingProgramGivesEnoentAndNoChild)
{
   char prog[] = "/nonexistent/program";
   char *argv[] = { prog, nullptr };
   int map[] = { 0, 1, 2 };
   // An arbitrary marker: a failed spawn must leave the caller's pid variable untouched.
   pid_t pid = 12345;
   errno = 0;
   EXPECT_EQ(Posix_SpawnWithFds(argv, nullptr, -1, map, 3, (uid_t)-1, (gid_t)-1, false, &pid),
             -1);
   EXPECT_EQ(errno, ENOENT);
   EXPECT_EQ(pid, 12345);
   // Any process made for the failed attempt must already have been reaped by the call.
   EXPECT_TRUE(NoChildLeft());

   errno = 0;
   // The same failure must be reported when the caller passes no place for a pid.
   EXPECT_EQ(Posix_SpawnWithFds(argv, nullptr, -1, map, 3, (uid_t)-1, (gid_t)-1, false,
                                nullptr), -1);
   EXPECT_EQ(errno, ENOENT);
   EXPECT_TRUE(NoChildLeft());
}

TEST(PosixSpawn, DetachedChildRunsAndIsNotOurs)
{
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   int devNull = open("/dev/null", O_RDWR);
   char sh[] = "/bin/sh";
   char dashC[] = "-c";
   char script[] = "echo detached";
   char *argv[] = { sh, dashC, script, nullptr };
   // One descriptor may fill several slots: devNull becomes both 0 and 2.
   int map[] = { devNull, p[1], devNull };
   ASSERT_EQ(Posix_SpawnWithFds(argv, nullptr, -1, map, 3, (uid_t)-1, (gid_t)-1, true,
                                nullptr), 0);
   close(p[1]);
   // With no pid to wait for, the output is the evidence that the program ran, and end of file
   // that it has let go of the pipe.
   EXPECT_EQ(ReadAll(p[0]), "detached\n");
   // A detached program must not be left for the caller to reap, nor may any helper process used
   // to start it.
   EXPECT_TRUE(NoChildLeft());
   close(p[0]);
   close(devNull);
}

TEST(PosixSpawn, WorkingDirectory)
{
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   int dir = open("/", O_RDONLY | O_DIRECTORY);
   char sh[] = "/bin/sh";
   char dashC[] = "-c";
   char script[] = "pwd";
   char *argv[] = { sh, dashC, script, nullptr };
   int map[] = { 0, p[1], 2 };
   pid_t pid;
   // The third argument is an open directory descriptor, and the program must start in that
   // directory; the other tests pass -1 there.
   ASSERT_EQ(Posix_SpawnWithFds(argv, nullptr, dir, map, 3, (uid_t)-1, (gid_t)-1, false,
                                &pid), 0);
   close(p[1]);
   EXPECT_EQ(ReadAll(p[0]), "/\n");
   int status;
   EXPECT_EQ(waitpid(pid, &status, 0), pid);
   close(p[0]);
   close(dir);
}

namespace {

// Atomic because the signal handler changes it while interrupting the test's own code.
std::atomic<int> usr1Seen{0};

void CountUsr1(int)
{
   usr1Seen++;
}

/* A "Sig..." line of /proc/<pid>/status, e.g. "SigBlk:\t0000000000000800". */
std::string StatusLine(const std::string &status, const char *name)
{
   // The colon makes the whole field name match. The result runs up to the newline without
   // including it, and is empty when the field is absent.
   size_t at = status.find(std::string(name) + ":");
   return at == std::string::npos ? "" : status.substr(at, status.find('\n', at) - at);
}

} // namespace

/* The program starts with the caller's blocked signals and every action at
 * its default (an ignored one too), and the caller keeps its handlers and
 * its mask, attached or detached. */
TEST(PosixSpawn, TheProgramGetsTheCallersMaskAndDefaultActionsAndTheCallerKeepsItsOwn)
{
   struct sigaction sa = {};
   sa.sa_handler = CountUsr1;
   struct sigaction oldUsr1, oldPipe;
   ASSERT_EQ(sigaction(SIGUSR1, &sa, &oldUsr1), 0);
   // An exec resets handled signals to their default but keeps ignored ones ignored, so SIGPIPE
   // tests the case that needs an explicit reset.
   sa.sa_handler = SIG_IGN;
   ASSERT_EQ(sigaction(SIGPIPE, &sa, &oldPipe), 0);
   sigset_t usr2, before;
   sigemptyset(&usr2);
   sigaddset(&usr2, SIGUSR2);
   // A blocked signal stays blocked across exec, so SIGUSR2 must show in the program's mask as
   // well as in the caller's.
   ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &before), 0);
   // Read after the mask is changed, so the SigBlk line used for comparison includes SIGUSR2.
   std::string own = ReadAll(open("/proc/self/status", O_RDONLY | O_CLOEXEC));

   for (bool detach : {false, true}) {
      SCOPED_TRACE(detach ? "detached" : "attached");
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      int devNull = open("/dev/null", O_RDWR);
      char cat[] = "/bin/cat";
      // /proc/self is resolved by the process that opens it, so cat prints its own status and not
      // the test's.
      char self[] = "/proc/self/status";
      char *argv[] = { cat, self, nullptr };
      int map[] = { devNull, p[1], devNull };
      pid_t pid = -1;
      ASSERT_EQ(Posix_SpawnWithFds(argv, nullptr, -1, map, 3, (uid_t)-1, (gid_t)-1, detach,
                                   detach ? nullptr : &pid), 0);
      close(p[1]);
      std::string status = ReadAll(p[0]);
      close(p[0]);
      close(devNull);
      if (!detach) {
         EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
      }
      EXPECT_EQ(StatusLine(status, "SigBlk"), StatusLine(own, "SigBlk")) << status;
      // All zeros means that no signal is ignored, SIGPIPE included.
      EXPECT_EQ(StatusLine(status, "SigIgn"), "SigIgn:\t0000000000000000") << status;

      sigset_t now;
      // A null new set only reads the mask; the first argument then has no effect.
      ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
      EXPECT_TRUE(sigismember(&now, SIGUSR2));
      // Would fail if the call blocked signals while spawning and did not unblock them afterwards.
      EXPECT_FALSE(sigismember(&now, SIGUSR1));
      int seen = usr1Seen;
      // SIGUSR1 is unblocked, so raise returns only after the handler has run and the count has
      // gone up by one.
      raise(SIGUSR1);
      EXPECT_EQ(usr1Seen, seen + 1);
      struct sigaction pipeNow;
      ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipeNow), 0);
      EXPECT_EQ(pipeNow.sa_handler, SIG_IGN);
   }
   // Handlers and mask belong to the whole test process or thread, so they are restored for the
   // tests that follow.
   pthread_sigmask(SIG_SETMASK, &before, nullptr);
   sigaction(SIGUSR1, &oldUsr1, nullptr);
   sigaction(SIGPIPE, &oldPipe, nullptr);
}

/* Spawns from many threads at once, among threads that allocate and free:
 * each program runs with its own descriptors, each failure is its own. */
TEST(PosixSpawn, ManyThreadsSpawnAtOnce)
{
   constexpr int kThreads = 8;
   constexpr int kEach = 12;
   std::atomic<bool> stop{false};
   std::atomic<int> wrong{0};
   // Keeps the heap in constant use, so that spawns happen while another thread may be in the
   // middle of an allocation.
   std::thread churn([&] {
      while (!stop) {
         std::vector<std::string> v(64, std::string(200, 'x'));
         v.clear();
      }
   });
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < kEach; i++) {
            // The two remainders give every combination within six rounds: 0 is attached and
            // missing, 1 detached and present, 2 attached and present, 3 detached and missing.
            // Twelve rounds cover this twice.
            bool detach = (i % 2) != 0;
            bool missing = (i % 3) == 0;
            int p[2];
            if (pipe(p) != 0) {
               // Failures in the threads are only counted; the main thread checks the total after
               // the joins.
               wrong++;
               return;
            }
            // Unique to each spawn, such as "3-7", so output that ended up in another thread's
            // pipe is noticed.
            std::string text = std::to_string(t) + "-" + std::to_string(i);
            std::string echo = "echo " + text;
            char sh[] = "/bin/sh";
            char nowhere[] = "/nonexistent/program";
            char dashC[] = "-c";
            char *argv[] = { missing ? nowhere : sh, dashC, echo.data(), nullptr };
            int map[] = { 0, p[1], 2 };
            pid_t pid = -1;
            errno = 0;
            int r = Posix_SpawnWithFds(argv, nullptr, -1, map, 3, (uid_t)-1, (gid_t)-1, detach,
                                       detach ? nullptr : &pid);
            // Saved at once, because the close and read calls below may change errno.
            int err = errno;
            close(p[1]);
            // Ends only when no process holds the write end, so programs started by other threads
            // must not keep a copy of it.
            std::string got = ReadAll(p[0]);
            close(p[0]);
            if (missing) {
               // The whole condition is one bool, so a round adds at most 1 here however many of
               // its parts fail.
               wrong += r != -1 || err != ENOENT || !got.empty();
            } else {
               wrong += r != 0 || got != text + "\n";
               if (!detach && r == 0) {
                  int status = -1;
                  wrong += waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
                           WEXITSTATUS(status) != 0;
               }
            }
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   // Set after the spawning threads are joined, so the allocations go on through all the spawns.
   stop = true;
   churn.join();
   EXPECT_EQ(wrong, 0);
   EXPECT_TRUE(NoChildLeft());
}

TEST(PosixDescriptors, CloseOnExec)
{
   int fd = open("/dev/null", O_RDONLY);
   // The second argument means "inheritable": true clears FD_CLOEXEC and false sets it. Asking for
   // the state already in force must succeed too.
   EXPECT_EQ(Posix_SetCloseOnExec(fd, true), 0);        /* already inheritable */
   EXPECT_EQ(Posix_SetCloseOnExec(fd, false), 0);       /* set */
   EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
   EXPECT_EQ(Posix_SetCloseOnExec(fd, false), 0);
   EXPECT_EQ(Posix_SetCloseOnExec(fd, true), 0);
   EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
   close(fd);
   EXPECT_LT(Posix_SetCloseOnExec(fd, true), 0);
   int p[2];
   ASSERT_EQ(Posix_Pipe2CloExec(p), 0);
   EXPECT_EQ(fcntl(p[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
   close(p[0]);
   close(p[1]);
}

namespace {

/* Runs in a fresh process whose current encoding is Latin-1. */
[[noreturn]] void ConvertUnderLatin1()
{
   setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
   std::string dir = ::testing::TempDir() + "/posix-latin1-" + std::to_string(getpid());
   bool made = mkdir(dir.c_str(), 0700) == 0;
   // The UTF-8 pair C3 A9 is U+00E9, a character that Latin-1 holds in the single byte E9, so this
   // path can be converted.
   std::string cafe = dir + "/caf\xC3\xA9";
   int fd = Posix_Open(cafe.c_str(), O_WRONLY | O_CREAT, 0600);
   bool ok = fd >= 0;
   close(fd);
   /* The Latin-1 name is what the system saw. */
   ok = ok && access((dir + "/caf\xE9").c_str(), F_OK) == 0;
   ok = ok && Posix_Unlink(cafe.c_str()) == 0;
   // A three-byte UTF-8 sequence encodes a character above U+00FF, which has no Latin-1 form, so
   // each path call with it must fail.
   std::string han = dir + "/\xE4\xB8\xAD";
   errno = 0;
   ok = ok && Posix_Open(han.c_str(), O_WRONLY | O_CREAT, 0600) == -1 && errno == ERANGE;
   // The unconverted bytes must not have been used as a file name either.
   ok = ok && access(han.c_str(), F_OK) != 0;
   errno = 0;
   ok = ok && Posix_Rename(han.c_str(), cafe.c_str()) == -1 && errno == ERANGE;
   gid_t groups[1];
   int count = 1;
   // With a name that cannot be converted, the list holds just the group passed in, 77.
   ok = ok && Posix_GetGroupList("\xE4\xB8\xAD", 77, groups, &count) == 1 &&
        groups[0] == 77 && count == 1 && errno == ERANGE;
   // With room for no entries even that one group does not fit, so the result is -1.
   count = 0;
   ok = ok && Posix_GetGroupList("\xE4\xB8\xAD", 77, groups, &count) == -1;
   char sh[] = "/bin/sh";
   char bad[] = "\xE4\xB8\xAD";
   char *argv[] = { sh, bad, nullptr };
   errno = 0;
   // An argument that cannot be converted gives EILSEQ, unlike the ERANGE for paths.
   ok = ok && Posix_SpawnWithFds(argv, nullptr, -1, nullptr, 0, (uid_t)-1, (gid_t)-1, false,
                                 nullptr) == -1 && errno == EILSEQ;
   // rmdir comes before ok in the chain so that the directory is removed even after a failed
   // check. It succeeds only on an empty directory, so a stray file also fails the test.
   ok = made && rmdir(dir.c_str()) == 0 && ok;
   exit(ok ? 0 : 1);
}

} // namespace

TEST(PosixConvert, UnrepresentablePathsGiveErange)
{
   // The threadsafe style runs the test program afresh for the child, so the encoding is set in a
   // process where no other test has run.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(ConvertUnderLatin1(), ::testing::ExitedWithCode(0), "");
}

TEST(PosixConvert, ErrnoIsTheSystemsAndSurvivesCleanUp)
{
   errno = 0;
   EXPECT_EQ(Posix_Unlink("/nonexistent/dir/file"), -1);
   EXPECT_EQ(errno, ENOENT);
   struct stat st;
   errno = 0;
   EXPECT_EQ(Posix_Stat("/", &st), 0);
   EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(PosixPaths, ReadLinkRealPathMktemp)
{
   std::string dir = ::testing::TempDir() + "/posix-links-" + std::to_string(getpid());
   ASSERT_EQ(Posix_Mkdir(dir.c_str(), 0700), 0);
   // The target need not exist for a symlink. Its length makes the wrapper return a long result
   // whole, not cut to a small buffer.
   std::string target(3000, 'x');
   std::string link = dir + "/long";
   ASSERT_EQ(Posix_Symlink(target.c_str(), link.c_str()), 0);
   char *got = Posix_ReadLink(link.c_str());
   ASSERT_NE(got, nullptr);
   EXPECT_EQ(std::string(got), target);
   free(got);
   errno = 0;
   EXPECT_EQ(Posix_ReadLink(dir.c_str()), nullptr);
   EXPECT_EQ(errno, EINVAL);

   char *real = Posix_RealPath((dir + "/.").c_str());
   ASSERT_NE(real, nullptr);
   // Compared with the system's own answer and not with dir, because the temporary directory's
   // path may itself contain links or a doubled slash.
   char *expected = realpath(dir.c_str(), nullptr);
   EXPECT_STREQ(real, expected);
   free(real);
   free(expected);

   char *name = Posix_Mktemp((dir + "/tmpXXXXXX").c_str());
   ASSERT_NE(name, nullptr);
   // The length covers dir and the four characters of "/tmp"; the part that replaces the X's is
   // unpredictable.
   EXPECT_EQ(strncmp(name, (dir + "/tmp").c_str(), dir.size() + 4), 0);
   EXPECT_NE(access(name, F_OK), 0);   /* made and removed */
   free(name);

   EXPECT_EQ(Posix_Unlink(link.c_str()), 0);
   // Succeeds only if the directory is empty, so it also confirms that Posix_Mktemp left nothing
   // behind.
   EXPECT_EQ(Posix_Rmdir(dir.c_str()), 0);
}

TEST(PosixEnv, CacheKeepsValuesReadable)
{
   ASSERT_EQ(Posix_Setenv("POSIX_TEST_VAR", "one", 1), 0);
   const char *first = Posix_Getenv("POSIX_TEST_VAR");
   ASSERT_NE(first, nullptr);
   EXPECT_STREQ(first, "one");
   EXPECT_EQ(Posix_Getenv("POSIX_TEST_VAR"), first);   /* unchanged: same pointer */

   ASSERT_EQ(Posix_Setenv("POSIX_TEST_VAR", "two", 1), 0);
   const char *second = Posix_Getenv("POSIX_TEST_VAR");
   EXPECT_STREQ(second, "two");
   EXPECT_STREQ(first, "one");   /* still readable after one change */

   ASSERT_EQ(Posix_Unsetenv("POSIX_TEST_VAR"), 0);
   EXPECT_EQ(Posix_Getenv("POSIX_TEST_VAR"), nullptr);
   EXPECT_EQ(Posix_Getenv("POSIX_TEST_NEVER_SET"), nullptr);
}

TEST(PosixRecords, PasswordEntries)
{
   struct passwd pw;
   struct passwd *found = nullptr;
   std::vector<char> buf(8192);
   ASSERT_EQ(Posix_Getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found), 0);
   ASSERT_EQ(found, &pw);
   struct passwd *sys = getpwuid(getuid());
   ASSERT_NE(sys, nullptr);
   EXPECT_STREQ(pw.pw_name, sys->pw_name);
   EXPECT_STREQ(pw.pw_dir, sys->pw_dir);
   // The strings must lie inside the caller's buffer, between its start and its end.
   EXPECT_GE(pw.pw_name, buf.data());
   EXPECT_LT(pw.pw_shell, buf.data() + buf.size());

   // Copied because pw_name points into buf, which the next call overwrites.
   std::string name = pw.pw_name;
   ASSERT_EQ(Posix_Getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found), 0);
   EXPECT_EQ(pw.pw_uid, getuid());
   char tiny[4];
   // The error is the return value itself, not -1 with errno, and found is set to null.
   EXPECT_EQ(Posix_Getpwnam_r(name.c_str(), &pw, tiny, sizeof tiny, &found), ERANGE);
   EXPECT_EQ(found, nullptr);

   struct passwd *st = Posix_Getpwnam(name.c_str());
   ASSERT_NE(st, nullptr);
   EXPECT_EQ(st->pw_uid, getuid());
   EXPECT_EQ(Posix_Getpwnam("no-such-user-here"), nullptr);
}

/* A user's entry looked up again, after one read, answers as the system
 * does: the same fields, the same buffer errors, and other users (found or
 * not) in between change nothing. */
TEST(PosixRecords, RepeatedUserLookupsAnswerAsTheSystem)
{
   const uid_t missing = 0x7ffffff1;
   struct Row {
      uid_t uid;
      // The order matters: the same user is asked for twice, then with other users, a missing one
      // and buffers too small in between.
      size_t size;
   } rows[] = {{getuid(), 8192}, {getuid(), 8192}, {0, 8192},  {getuid(), 4},
               {missing, 8192},  {getuid(), 64},   {getuid(), 16384}, {0, 4},
               {getuid(), 1024}, {missing, 8},    {getuid(), 8192}};
   // In the second pass every row, the small buffers included, comes after the user has been read
   // successfully.
   for (int pass = 0; pass < 2; pass++) {
      for (const Row &row : rows) {
         SCOPED_TRACE(testing::Message() << "uid " << row.uid << " size " << row.size);
         std::vector<char> mine(row.size), theirs(row.size);
         struct passwd pw, sys;
         // The two pointers start out different, so a lookup without a result must really set
         // found to null to match the system.
         struct passwd *found = &pw, *sysFound = nullptr;
         int r = Posix_Getpwuid_r(row.uid, &pw, mine.data(), mine.size(), &found);
         int sysR = getpwuid_r(row.uid, &sys, theirs.data(), theirs.size(), &sysFound);
         ASSERT_EQ(r, sysR);
         ASSERT_EQ(found != nullptr, sysFound != nullptr);
         // Either there is no such user or the buffer was too small; the equal return codes above
         // have already covered both.
         if (found == nullptr) {
            continue;
         }
         EXPECT_EQ(found, &pw);
         EXPECT_EQ(pw.pw_uid, sys.pw_uid);
         EXPECT_EQ(pw.pw_gid, sys.pw_gid);
         EXPECT_STREQ(pw.pw_name, sys.pw_name);
         EXPECT_STREQ(pw.pw_passwd, sys.pw_passwd);
         EXPECT_STREQ(pw.pw_gecos, sys.pw_gecos);
         EXPECT_STREQ(pw.pw_dir, sys.pw_dir);
         EXPECT_STREQ(pw.pw_shell, sys.pw_shell);
         EXPECT_GE(pw.pw_name, mine.data());
         EXPECT_LT(pw.pw_shell, mine.data() + mine.size());
      }
   }
}

TEST(PosixRecords, GroupEntries)
{
   struct group *g = Posix_Getgrnam("root");
   ASSERT_NE(g, nullptr);
   EXPECT_EQ(g->gr_gid, 0u);
   // The member list must be a real array even when the group has no members.
   ASSERT_NE(g->gr_mem, nullptr);
   struct group gr;
   struct group *found = nullptr;
   std::vector<char> buf(4096);
   ASSERT_EQ(Posix_Getgrnam_r("root", &gr, buf.data(), buf.size(), &found), 0);
   EXPECT_EQ(found, &gr);
   EXPECT_STREQ(gr.gr_name, "root");
   ASSERT_NE(gr.gr_mem, nullptr);
}

namespace {

std::vector<std::pair<int, std::string>> ReadLines(const std::string &bytes, size_t max)
{
   FILE *f = tmpfile();
   fwrite(bytes.data(), 1, bytes.size(), f);
   // Switches the stream from writing to reading and returns it to the first byte.
   rewind(f);
   std::vector<std::pair<int, std::string>> out;
   for (;;) {
      char *line = nullptr;
      size_t len = 0;
      errno = 0;
      int r = StdIO_ReadNextLine(f, &line, max, &len);
      // Only a line carries text. An error carries the errno message, taken before free is called,
      // and end of file an empty string.
      out.push_back({ r, r == STDIO_READ_LINE ? std::string(line, len)
                                              : r == STDIO_READ_ERROR ? strerror(errno) : "" });
      free(line);
      // End of file or an error stops the loop, so each result ends with exactly one entry that is
      // not a line.
      if (r != STDIO_READ_LINE) {
         break;
      }
   }
   fclose(f);
   return out;
}

} // namespace

TEST(PosixStdIO, ReadNextLine)
{
   typedef std::vector<std::pair<int, std::string>> Lines;
   // Code 2 is a line, 1 end of file and 0 an error. A lone CR and a lone LF each end a line, so
   // the second LF gives an empty one.
   EXPECT_EQ(ReadLines("a\rb\n\n", 0),
             (Lines{ { 2, "a" }, { 2, "b" }, { 2, "" }, { 1, "" } }));
   // CR LF counts as one ending, or an empty line would stand between x and y. The unterminated y
   // is still a line.
   EXPECT_EQ(ReadLines("x\r\ny", 0), (Lines{ { 2, "x" }, { 2, "y" }, { 1, "" } }));
   // After a final CR there is no LF to look for, and no extra empty line may appear.
   EXPECT_EQ(ReadLines("tail\r", 0), (Lines{ { 2, "tail" }, { 1, "" } }));
   EXPECT_EQ(ReadLines("", 0), (Lines{ { 1, "" } }));
   // With a limit of 4, a line of four characters is refused and one of three is accepted.
   EXPECT_EQ(ReadLines("abcd\n", 4), (Lines{ { 0, strerror(E2BIG) } }));
   EXPECT_EQ(ReadLines("abc\n", 4), (Lines{ { 2, "abc" }, { 1, "" } }));
}
