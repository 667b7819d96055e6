/*
 * Signals: immediate callbacks in the handler, queued signals through the
 * poll loop (one instance at a time, dropping after a return to default),
 * the rules of type changes, chaining, default crash handling, fault
 * recovery, thread masks, core-file naming from a fixture core pattern, and
 * core dumps: refused unless allowed, and with excluded regions kept out of
 * the file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "system/hostPath.h"
#include "datastruct/tests/sysmiscTestUtil.h"
#include "thread/vthreadBase.h"
#include "pollDefault/poll.h"
#include "sig/sig.h"
#include "sig/sigInt.h"
#include "testsupport/testFiles.h"

namespace {

using sysmisctest::AttachedCapture;

// Filled in by Record, which gets it as the callback's data pointer, so an instance must stay
// alive until its signal goes back to SIG_TYPE_DEFAULT.
struct Seen {
   std::atomic<int> calls{0};
   int signum = 0;
   int code = 0;
   bool hadContext = false;
   bool inSignal = false;
   // When false, Record leaves the signal unfinished and the test has to call Sig_Continue itself.
   bool continueAfter = true;
};

void Record(int s, siginfo_t *info, void *context, void *data)
{
   Seen *seen = static_cast<Seen *>(data);
   seen->signum = s;
   seen->code = info != nullptr ? info->si_code : 0;
   seen->hadContext = context != nullptr;
   seen->inSignal = VThreadBase_IsInSignal();
   // Counted last, so a test that waits for the count finds the other fields already filled in.
   seen->calls++;
   if (seen->continueAfter) {
      Sig_Continue(s);
   }
}

// Turns of the loop until pred holds (at most a few seconds).
template <typename Pred>
bool StepUntil(Pred pred, int turns = 200)
{
   // The predicate is tried before every turn, so a condition that already holds costs no turn.
   for (int i = 0; i < turns && !pred(); i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
   }
   // Asked once more, so that something delivered in the very last turn still counts.
   return pred();
}

// For showing that something does not happen: there is no condition to wait for, so a fixed number
// of turns has to pass.
void StepTurns(int turns)
{
   for (int i = 0; i < turns; i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
   }
}

// A log capture that also echoes every line to standard error, for children
// that end before anything can be looked at.
struct EchoCapture : AttachedCapture {
   EchoCapture()
   {
      // The death tests match against the child's standard error, so a line that stayed in the
      // capture would be lost with the child.
      onWrite = [](logtest::Capture *c) { fputs(c->lines.back().text.c_str(), stderr); };
   }
};

// One page without access rights: reading it raises SIGSEGV. The caller owns the mapping.
void *ProtNonePage()
{
   void *p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   EXPECT_NE(p, MAP_FAILED);
   return p;
}

class SigTest : public ::testing::Test {
protected:
   // Runs once for each suite, and CoreFileTest inherits it, so Sig_Init can be called twice in
   // one process; SecondInitChangesNothing covers that case.
   static void SetUpTestSuite()
   {
      // This style starts the test program afresh for each death statement and runs the test again
      // up to it, so code before the statement also runs in the child.
      GTEST_FLAG_SET(death_test_style, "threadsafe");
      Poll_InitDefault();
      Sig_Init();
   }
};

TEST_F(SigTest, ImmediateCallbackRunsInsideTheHandler)
{
   Seen seen;
   Sig_SetCallback(SIGUSR2, SIG_TYPE_IMMEDIATE, Record, &seen);
   // raise returns only after the handler has run on this thread, so no turn of the loop is needed
   // before the checks.
   raise(SIGUSR2);
   EXPECT_EQ(seen.calls, 1);
   EXPECT_EQ(seen.signum, SIGUSR2);
   EXPECT_TRUE(seen.hadContext);
   EXPECT_TRUE(seen.inSignal);
   EXPECT_FALSE(VThreadBase_IsInSignal());
   // Seen lives on this stack frame; a callback left installed would write into it after the test
   // has returned.
   Sig_SetCallback(SIGUSR2, SIG_TYPE_DEFAULT, nullptr, nullptr);
}

TEST_F(SigTest, QueuedSignalReachesThePollLoop)
{
   Seen seen;
   Sig_SetCallback(SIGUSR1, SIG_TYPE_QUEUED, Record, &seen);
   raise(SIGUSR1);
   EXPECT_EQ(seen.calls, 0);  // nothing runs in the handler
   ASSERT_TRUE(StepUntil([&] { return seen.calls == 1; }));
   EXPECT_EQ(seen.signum, SIGUSR1);
   // raise signals a single thread, which gives SI_TKILL; the kill further down gives SI_USER. The
   // differing codes show that each callback got its own record.
   EXPECT_EQ(seen.code, SI_TKILL);  // the siginfo record made the trip
   EXPECT_FALSE(seen.hadContext);
   EXPECT_FALSE(seen.inSignal);

   // From another thread too: the loop's thread runs the callback.
   std::thread([] { kill(getpid(), SIGUSR1); }).join();
   ASSERT_TRUE(StepUntil([&] { return seen.calls == 2; }));
   EXPECT_EQ(seen.code, SI_USER);
   Sig_SetCallback(SIGUSR1, SIG_TYPE_DEFAULT, nullptr, nullptr);
}

TEST_F(SigTest, ABusySlotHoldsTheNextInstanceUntilContinue)
{
   Seen seen;
   // Record now returns without Sig_Continue, so the slot stays busy after the first callback.
   // Both raises are queued at once: calls reaches 1, stays there for 30 turns, and reaches 2 only
   // after the explicit Sig_Continue.
   seen.continueAfter = false;
   Sig_SetCallback(SIGUSR1, SIG_TYPE_QUEUED, Record, &seen);
   raise(SIGUSR1);
   raise(SIGUSR1);
   ASSERT_TRUE(StepUntil([&] { return seen.calls == 1; }));
   StepTurns(30);
   EXPECT_EQ(seen.calls, 1);  // the second record circulates
   Sig_Continue(SIGUSR1);
   ASSERT_TRUE(StepUntil([&] { return seen.calls == 2; }));
   // The second callback left the slot busy as well, so it is released too; the turns that follow
   // show that no third call comes.
   Sig_Continue(SIGUSR1);
   StepTurns(5);
   EXPECT_EQ(seen.calls, 2);
   Sig_SetCallback(SIGUSR1, SIG_TYPE_DEFAULT, nullptr, nullptr);
}

TEST_F(SigTest, ARecordLeftAfterReturnToDefaultIsDropped)
{
   Seen seen;
   Sig_SetCallback(SIGUSR1, SIG_TYPE_QUEUED, Record, &seen);
   raise(SIGUSR1);
   // No turn of the loop has run since the raise, so the record is still waiting when its callback
   // is taken away.
   Sig_SetCallback(SIGUSR1, SIG_TYPE_DEFAULT, nullptr, nullptr);
   AttachedCapture log;
   // Signal 10 is SIGUSR1 on common Linux platforms; the log texts in these tests rely on that
   // number.
   ASSERT_TRUE(StepUntil([&] { return log.Count("Dropping unhandled signal 10.") == 1; }));
   EXPECT_EQ(seen.calls, 0);
}

TEST_F(SigTest, IgnoredCallbackLogsAndContinues)
{
   // The data pointer is a label here, which the log line shows in parentheses.
   Sig_SetCallback(SIGUSR1, SIG_TYPE_QUEUED, Sig_IgnoredCallback, (void *)"reload");
   AttachedCapture log;
   raise(SIGUSR1);
   ASSERT_TRUE(StepUntil([&] { return log.Count("Ignored signal 10 -- tid ") == 1; }));
   EXPECT_EQ(log.Count(" (reload)."), 1);
   // A second line can appear only if the callback released the slot itself; the test never calls
   // Sig_Continue.
   raise(SIGUSR1);
   ASSERT_TRUE(StepUntil([&] { return log.Count("Ignored signal 10 -- tid ") == 2; }));
   Sig_SetCallback(SIGUSR1, SIG_TYPE_DEFAULT, nullptr, nullptr);

   Sig_SetCallback(SIGUSR1, SIG_TYPE_IGNORED, nullptr, nullptr);
   raise(SIGUSR1);  // nothing at all happens
   Sig_SetCallback(SIGUSR1, SIG_TYPE_QUEUED, Sig_IgnoredCallback, nullptr);
   raise(SIGUSR1);
   // Two lines from before plus one for the last raise make 3; a null label is accepted.
   ASSERT_TRUE(StepUntil([&] { return log.Count("Ignored signal 10 -- tid ") == 3; }));
   Sig_SetCallback(SIGUSR1, SIG_TYPE_DEFAULT, nullptr, nullptr);
}

TEST_F(SigTest, SecondInitChangesNothing)
{
   AttachedCapture log;
   EXPECT_TRUE(Sig_Init());
   EXPECT_EQ(log.Count("Sig_Init already initialized "), 1);
}

TEST_F(SigTest, TypeChangesOutsideTheRulesEndTheProcess)
{
   EXPECT_DEATH(Sig_SetCallback(SIGCHLD, SIG_TYPE_DEFAULT, nullptr, nullptr),
                "NOT_REACHED lib/sig/sigPosix:[0-9]+");
   // The counterpart to the check above: SIGCHLD may be queued though it may not be set to
   // default. Exit code 0 shows that the call returned.
   EXPECT_EXIT(
      {
         Sig_SetCallback(SIGCHLD, SIG_TYPE_QUEUED, Sig_IgnoredCallback, nullptr);
         _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
   // Going straight from queued to immediate is refused. The other tests pass through
   // SIG_TYPE_DEFAULT between a queued callback and another type.
   EXPECT_DEATH(
      {
         Sig_SetCallback(SIGUSR1, SIG_TYPE_QUEUED, Record, nullptr);
         Sig_SetCallback(SIGUSR1, SIG_TYPE_IMMEDIATE, Record, nullptr);
      },
      "VERIFY lib/sig/sigPosix:[0-9]+ bugNr=5516");
   EXPECT_DEATH(Sig_SetCallback(SIGUSR1, 3, Record, nullptr), "VERIFY lib/sig/sigPosix:");
}

// Global because a handler installed with sigaction gets no data pointer.
std::atomic<int> gPreviousCalls{0};
void PreviousWithInfo(int, siginfo_t *, void *) { gPreviousCalls++; }
void PreviousPlain(int) {}

// Not a SigTest, since that fixture would call Sig_Init before the earlier handler is in place.
TEST(SigChainTest, ChainingCallsTheEarlierThreeArgumentHandler)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(
      {
         struct sigaction sa;
         memset(&sa, 0, sizeof sa);
         sa.sa_sigaction = PreviousWithInfo;
         sa.sa_flags = SA_SIGINFO;
         sigaction(SIGUSR2, &sa, nullptr);
         Sig_Init();
         static Seen seen;
         Sig_SetCallback(SIGUSR2, SIG_TYPE_IMMEDIATE | SIG_FLAG_CHAIN, Record, &seen);
         raise(SIGUSR2);
         _exit(gPreviousCalls == 1 && seen.calls == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
   // A handler installed through signal takes one argument and has no SA_SIGINFO. Asking to chain
   // to it fails a VERIFY, without any signal being raised.
   EXPECT_DEATH(
      {
         signal(SIGUSR2, PreviousPlain);
         Sig_Init();
         Sig_SetCallback(SIGUSR2, SIG_TYPE_IMMEDIATE | SIG_FLAG_CHAIN, Record, nullptr);
      },
      "VERIFY lib/sig/sigPosix:");
}

TEST_F(SigTest, TerminationSignalLogsAndTakesTheDefaultAction)
{
   // KilledBySignal demands that the process really dies of SIGTERM, so a parent sees the true
   // cause; reaching _exit would fail the test.
   EXPECT_EXIT(
      {
         EchoCapture echo;
         raise(SIGTERM);
         _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "Caught signal 15 -- tid [0-9]+ \\(eip 0x[0-9a-f]+\\)");
}

TEST_F(SigTest, FaultLogsTheMachineStateAndPanics)
{
   // The volatile read keeps the compiler from dropping the access. The pattern also fixes the
   // order: signal line, registers, stack, backtrace, panic, core refusal. A panic ends with exit
   // code 255, not with the signal.
   EXPECT_EXIT(
      {
         EchoCapture echo;
         volatile char *p = static_cast<volatile char *>(ProtNonePage());
         (void)*p;
      },
      ::testing::ExitedWithCode(255),
      "Caught signal 11 -- tid [0-9]+ \\(addr [0-9A-Fa-fx]+\\).*SIGNAL: rip 0x.*"
      "SIGNAL: stack [0-9A-Fa-fx]+ : 0x[0-9a-f]{16} 0x[0-9a-f]{16}.*Backtrace.*"
      "Unexpected signal: 11\\..*no core file written");
}

TEST_F(SigTest, FaultRecoveryReturnsToTheCaller)
{
   volatile char *p = static_cast<volatile char *>(ProtNonePage());
   // Two rounds, because the recovery has to be armed again each time, and a SIGSEGV left blocked
   // by the first jump would kill the process in the second.
   for (int round = 0; round < 2; round++) {
      jmp_buf buffer;
      // Returns 0 when called and the signal number after the jump. Neither p nor round changes in
      // between, so both keep defined values.
      int got = setjmp(buffer);
      if (got == 0) {
         Sig_SetFaultRecovery(&buffer);
         (void)*p;
         ADD_FAILURE() << "the access did not fault";
      }
      EXPECT_EQ(got, SIGSEGV);
      EXPECT_FALSE(VThreadBase_IsInSignal());
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      // The kernel normally blocks a signal while its handler runs, and a plain setjmp in glibc
      // does not save the mask, so the jump alone would not unblock it.
      EXPECT_FALSE(sigismember(&mask, SIGSEGV));
   }
   // Disarmed by the jump: the next fault is a crash again.
   EXPECT_EXIT((void)*p, ::testing::ExitedWithCode(255), "Unexpected signal: 11");
   munmap((void *)p, 4096);
}

TEST_F(SigTest, ThreadBlockSignalsLeavesAsynchronousSignalsToOthers)
{
   bool blocked = false, faultsOpen = false;
   // A thread of its own keeps the blocked mask away from the main thread; the join makes the
   // plain bools readable afterwards.
   std::thread([&] {
      Sig_ThreadBlockSignals();
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      blocked = sigismember(&mask, SIGTERM) && sigismember(&mask, SIGUSR1) &&
                sigismember(&mask, SIGIO) && sigismember(&mask, SIGHUP);
      // Faults must stay open: a SIGSEGV raised by a bad access while blocked kills the process
      // without running the handler.
      faultsOpen = !sigismember(&mask, SIGSEGV) && !sigismember(&mask, SIGCHLD);
   }).join();
   EXPECT_TRUE(blocked);
   EXPECT_TRUE(faultsOpen);
}

TEST_F(SigTest, QueuedSignalAfterExitIsLogged)
{
   EXPECT_EXIT(
      {
         EchoCapture echo;
         Sig_SetCallback(SIGUSR1, SIG_TYPE_QUEUED, Sig_IgnoredCallback, nullptr);
         Sig_Exit();
         raise(SIGUSR1);
         _exit(0);
      },
      ::testing::ExitedWithCode(0), "Could not queue signal 10 \\(error 9\\)");
}

// A temporary directory that is also the host root of the kernel settings.
class CoreFileTest : public SigTest {
protected:
   // Holds root, which stands for the host's root directory, and work, the current directory
   // during a test.
   std::string dir_;
   std::string oldCwd_;

   void SetUp() override
   {
      char tmpl[] = "/tmp/sigtest-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      // The current directory is reported with symbolic links resolved, so the expected names have
      // to start from the resolved path too.
      char *real = realpath(tmpl, nullptr);
      dir_ = real;
      free(real);
      ASSERT_EQ(mkdir((dir_ + "/root").c_str(), 0700), 0);
      ASSERT_EQ(system(("mkdir -p '" + dir_ + "/root/proc/sys/kernel' '" + dir_ + "/work'").c_str()), 0);
      char cwd[4096];
      ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
      oldCwd_ = cwd;
      ASSERT_EQ(chdir((dir_ + "/work").c_str()), 0);
      HostPath_SetRoot((dir_ + "/root").c_str());
   }
   void TearDown() override
   {
      // The root is reset for later tests, and the process leaves the directory before it is
      // removed.
      HostPath_SetRoot(nullptr);
      EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
      EXPECT_TRUE(testsupport::RemoveTree(dir_));
   }
   // Replaces any earlier content; the temporary stream is closed by the end of the statement, so
   // the setting can be read at once.
   void Kernel(const std::string &name, const std::string &content)
   {
      std::ofstream(dir_ + "/root/proc/sys/kernel/" + name) << content;
   }
   void Touch(const std::string &name) { std::ofstream(dir_ + "/work/" + name) << "x"; }
   std::string Name(int pid)
   {
      char *n = SigGetCoreFileName(pid);
      std::string s = n != nullptr ? n : "<none>";
      free(n);
      return s;
   }
   std::string Work() const { return dir_ + "/work/"; }
};

TEST_F(CoreFileTest, NameFromThePattern)
{
   std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
   // With pid 77, core_uses_pid adds ".77" only where the pattern has no %p. An absolute pattern
   // gets no directory in front. In the fourth row %s gives 6, which is SIGABRT, %% gives a
   // percent sign and the unknown %z gives nothing. A pipe falls back to "core", and a setting
   // that is not a number counts as off.
   struct {
      const char *pattern;
      const char *usesPid;
      std::string expect;
   } cases[] = {
      {"core\n", "0\n", Work() + "core"},
      {"core", "1\n", Work() + "core.77"},
      {"core.%p", "1", Work() + "core.77"},
      {"/cores/%u-%g-%s-%%-%z.x", "0", "/cores/" + uid + "-" + gid + "-6-%-.x"},
      {"|/usr/lib/handler %p", "0", Work() + "core"},
      {"core", "yes", Work() + "core"},
   };
   for (const auto &c : cases) {
      Kernel("core_pattern", c.pattern);
      Kernel("core_uses_pid", c.usesPid);
      EXPECT_EQ(Name(77), c.expect) << c.pattern;
   }

   // Unreadable settings: "core" without the pid.
   for (const std::string &name : testsupport::List(dir_ + "/root/proc/sys/kernel")) {
      ASSERT_TRUE(testsupport::RemoveTree(dir_ + "/root/proc/sys/kernel/" + name));
   }
   EXPECT_EQ(Name(77), Work() + "core");
   // A pattern that fills the 66-byte buffer is not trusted.
   Kernel("core_pattern", "/" + std::string(70, 'a'));
   EXPECT_EQ(Name(77), Work() + "core");
   // The expansion keeps at most 64 bytes after the directory.
   Kernel("core_pattern", std::string(60, 'b') + "%p");
   // 60 letters and the six digits of 123456 make 66 bytes; the cut at 64 leaves "1234".
   EXPECT_EQ(Name(123456), Work() + std::string(60, 'b') + "1234");
}

TEST_F(CoreFileTest, PipePatternIsLogged)
{
   Kernel("core_pattern", "|/usr/lib/handler %p");
   AttachedCapture log;
   Name(1);
   EXPECT_EQ(log.Count("Core dump pipes to process /usr/lib/handler %p, core file unreliable"), 1);
}

TEST_F(CoreFileTest, GlobbedPatternNeedsExactlyOneFile)
{
   // The program name is not filled in: %e becomes "*", and the result is matched against the
   // files present.
   Kernel("core_pattern", "core.%e.%p");
   Kernel("core_uses_pid", "0");
   EXPECT_EQ(Name(1234), Work() + "core.*.1234");  // nothing matches: the pattern itself
   Touch("core.prog.1234");
   Touch("core.prog.999");
   // core.prog.999 does not match core.*.1234, so one candidate is left.
   EXPECT_EQ(Name(1234), Work() + "core.prog.1234");
   Touch("core.other.1234");
   // Two files now match, and no name is returned rather than a guess.
   EXPECT_EQ(Name(1234), "<none>");
}

TEST_F(CoreFileTest, ReadProcFileDropsOneNewline)
{
   Kernel("x", "abc\n\n");
   char buf[8];
   ASSERT_TRUE(SigReadProcFile("/proc/sys/kernel/x", buf, sizeof buf));
   EXPECT_STREQ(buf, "abc\n");
   Kernel("x", "1234567");
   // Seven characters need eight bytes with the terminator. A full buffer cannot be told from a
   // cut-off file, so it counts as failure.
   EXPECT_FALSE(SigReadProcFile("/proc/sys/kernel/x", buf, 7));  // fills the buffer
   EXPECT_TRUE(SigReadProcFile("/proc/sys/kernel/x", buf, 8));
   EXPECT_FALSE(SigReadProcFile("/proc/sys/kernel/none", buf, 8));
}

TEST_F(CoreFileTest, NoCoreFileUnlessAllowed)
{
   ASSERT_FALSE(Sig_CoreDumpAllowed());  // nothing configured: off
   AttachedCapture log;
   Sig_CoreDump();
   EXPECT_EQ(log.Count("no core file written: the process may hold passwords and keys"), 1);
   EXPECT_EQ(log.Count("Attempting a core dump"), 0);
   EXPECT_EQ(log.Count("ZERO"), 0);
}

TEST_F(CoreFileTest, ZeroLimitWritesNothing)
{
   // In a child, because a lowered hard limit cannot be raised again without privilege and the
   // permission to dump would carry over to later tests. The log is checked there and reported
   // through the exit code.
   int rc = filetest::RunChild([] {
      AttachedCapture log;
      struct rlimit none = {0, 0};
      setrlimit(RLIMIT_CORE, &none);
      Sig_AllowCoreDump(true);
      Sig_CoreDump();
      return log.Count("The core dump limit is set to ZERO; no core dump should be expected") == 1 &&
                   log.Count("A core file") == 0
                ? 0
                : 1;
   });
   EXPECT_EQ(rc, 0);
   EXPECT_EQ(access((Work() + "core").c_str(), F_OK), -1);
}

// Whether the bytes occur in the file, looking only at its data (a core file
// is mostly holes).
bool FileHolds(const std::string &path, const std::string &needle)
{
   int fd = open(path.c_str(), O_RDONLY);
   if (fd < 0) {
      return false;
   }
   off_t end = lseek(fd, 0, SEEK_END);
   off_t at = 0;
   std::vector<char> chunk(1 << 20);
   bool found = false;
   while (!found && at < end) {
      // Fails when no data follows the offset, which means the rest of the file is a hole.
      off_t data = lseek(fd, at, SEEK_DATA);
      if (data < 0) {
         break;
      }
      // The end of the file counts as a hole, so the last run of data has an end too.
      off_t hole = lseek(fd, data, SEEK_HOLE);
      // Windows overlap by 64 bytes: with chunks of 1048576 the second starts at 1048512. A short
      // needle that crosses the end of one window is therefore whole in the next.
      for (off_t pos = data; pos < hole && !found; pos += (off_t)chunk.size() - 64) {
         ssize_t n = pread(fd, chunk.data(), chunk.size(), pos);
         if (n <= 0) {
            break;
         }
         found = memmem(chunk.data(), (size_t)n, needle.data(), needle.size()) != nullptr;
      }
      at = hole;
   }
   close(fd);
   return found;
}

// Writes text into memory without a plain copy of it anywhere else: each
// byte is stored shifted by one in the program.
void PlantShifted(char *to, const char *shifted)
{
   // No terminator is written; the mappings used here start out filled with zeros.
   for (; *shifted != '\0'; shifted++, to++) {
      *to = (char)(*shifted - 1);
   }
}

// Makes the plain text in ordinary memory, so call it only after the dump; an earlier copy could
// end up in the core and spoil the check.
std::string Unshift(const char *shifted)
{
   std::string s;
   for (; *shifted != '\0'; shifted++) {
      s += (char)(*shifted - 1);
   }
   return s;
}

TEST_F(CoreFileTest, CoreLeavesExcludedRegionsOutAndCopiesSharedOnes)
{
   // Read directly and not through the fixture root: the kernel follows its own setting when it
   // writes the file, whatever the fixture says.
   std::ifstream real("/proc/sys/kernel/core_pattern");
   std::string pattern;
   std::getline(real, pattern);
   if (pattern != "core") {
      GTEST_SKIP() << "the kernel writes cores elsewhere (" << pattern << ")";
   }
   Kernel("core_pattern", "core");
   Kernel("core_uses_pid", "0");
   const char *secret = "TFDSFU.LFZ.NBUFSJBM.8s5q";   // shifted texts, see PlantShifted
   const char *visible = "WJTJCMF.NBSLFS.8s5q";
   const char *shared = "TIBSFE.GJMF.NBSLFS.8s5q";
   std::string sharedFile = dir_ + "/mapped";

   // A child of this process dumps, so that it shares this test's directory.
   std::string expectLine = "A core file is available in \"" + Work() + "core\"";
   int rc = filetest::RunChild([&] {
      struct rlimit all = {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_CORE, &all);
      char *keys = static_cast<char *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      char *plain = static_cast<char *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      int fd = open(sharedFile.c_str(), O_RDWR | O_CREAT, 0600);
      // The file needs its full length first, since touching a mapped page beyond the end of a
      // file raises SIGBUS. Exit code 2 means the preparation failed, 3 that the log was not as
      // expected.
      if (keys == MAP_FAILED || plain == MAP_FAILED || fd < 0 || ftruncate(fd, 4096) != 0) {
         return 2;
      }
      char *file = static_cast<char *>(
         mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      if (file == MAP_FAILED) {
         return 2;
      }
      PlantShifted(keys + 100, secret);
      PlantShifted(plain + 100, visible);
      PlantShifted(file + 100, shared);
      // Covers offsets 100 to 4100, so it reaches into both pages of the mapping.
      Sig_CoreDumpRegion(true, true, keys + 100, 4000);  // not page-aligned
      // The second argument is false here: the region is to be included. By default Linux leaves
      // shared file mappings out of a core.
      Sig_CoreDumpRegion(true, false, file, 4096);
      Sig_AllowCoreDump(true);
      AttachedCapture log;
      Sig_CoreDump();
      return log.Count("Core dumped.") == 1 && log.Count(expectLine) == 1 ? 0 : 3;
   });
   ASSERT_EQ(rc, 0);

   std::string core = Work() + "core";
   // FileHolds also returns false for a file it cannot open, which would let the last check pass
   // without a core.
   ASSERT_EQ(access(core.c_str(), F_OK), 0);
   EXPECT_TRUE(FileHolds(core, Unshift(visible)));
   EXPECT_TRUE(FileHolds(core, Unshift(shared)));  // a file mapping, copied in
   EXPECT_FALSE(FileHolds(core, Unshift(secret)));
}

TEST_F(SigTest, ExcludedRegionsAreMarkedNotToBeDumped)
{
   char *page = static_cast<char *>(mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
   ASSERT_NE(page, MAP_FAILED);
   // Ten bytes are enough to mark the whole middle page. Its flags then differ from its
   // neighbours', so the kernel lists it as a mapping of its own.
   Sig_CoreDumpRegion(true, true, page + 4096, 10);
   std::ifstream smaps("/proc/self/smaps");
   std::string line, flags;
   bool inRange = false;
   char range[64];
   // A mapping's line in smaps begins with its start address in hex and a dash, so this prefix
   // fits only a mapping that starts exactly at the middle page.
   snprintf(range, sizeof range, "%lx-", (unsigned long)(page + 4096));
   while (std::getline(smaps, line)) {
      if (line.rfind(range, 0) == 0) {
         inRange = true;
      } else if (inRange && line.rfind("VmFlags:", 0) == 0) {
         flags = line;
         break;
      }
   }
   // "dd" is the kernel's flag for memory left out of dumps. If the mapping was not found, flags
   // is empty and the check fails.
   EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
   // Taken back before munmap, so that no region stays registered for an address that may be
   // reused.
   Sig_CoreDumpRegion(false, true, page + 4096, 0);
   munmap(page, 3 * 4096);
}

}  // namespace
