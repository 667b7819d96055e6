// The POSIX utility pieces on fixtures behind the host-path seam, the
// console password prompt over a pseudo-terminal, and sealed secrets.
#include "utilPosix/utilPosix.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/file.h"
#include "testsupport/testFiles.h"
#include "log/tests/logCapture.h"
#include "system/hostPath.h"
#include "string/strutil.h"
#include "msg/msg.h"

namespace {

// Log lines are kept in the memory of the process that made them, so tests that log in a child
// build this inside the child and report through its exit code.
struct Attached : logtest::Capture {
   Attached() : logtest::Capture("utilposix")
   {
      Log_AddOutput(&base);
      Log("attached\n");
      lines.clear();
   }
   // Counts lines, not hits: a line that holds needle twice adds 1.
   int Count(const std::string &needle) const
   {
      int n = 0;
      for (const auto &l : lines) {
         n += l.text.find(needle) != std::string::npos;
      }
      return n;
   }
};

// Gives each test a temporary directory that can also stand in for the host's root, so that /proc,
// /sys and /dev can be made up from plain files.
class UtilPosixTest : public filetest::TempDirTest {
protected:
   void TearDown() override
   {
      // The root is global to the process. Resetting it here also covers a test that left early on
      // a failed ASSERT, which would otherwise leave later tests looking into a directory that is
      // gone.
      HostPath_SetRoot(nullptr);
      filetest::TempDirTest::TearDown();
   }
   // A failed ASSERT in a helper returns from the helper only; the test itself goes on, marked as
   // failed.
   void MakeDirs(const std::string &name)
   {
      ASSERT_TRUE(File_CreateDirectoryHierarchy(Path(name).c_str(), nullptr)) << name;
   }
   // The target is stored as given and, when relative, is resolved from the directory of the link.
   // name must contain a slash, since everything before the last one is created first.
   void Link(const std::string &target, const std::string &name)
   {
      std::string path = Path(name);
      MakeDirs(name.substr(0, name.rfind('/')));
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << name;
   }
};

// Reading also clears, so each call gives just the messages added since the one before. The text
// is copied out at once.
std::string Messages()
{
   const char *m = Msg_GetMessagesAndReset();
   return m != nullptr ? m : "";
}

TEST_F(UtilPosixTest, EnsureDirectoryCreatesUnderHomeAndRefusesFiles)
{
   Msg_Reset(false);
   // The override decides what "~" expands to and is global, so it is taken back as soon as the
   // home cases are done.
   Util_SetHomeDirectoryOverride(dir_.c_str());
   EXPECT_TRUE(Util_EnsureDirectory("~/.norvane", 0755));
   struct stat st;
   ASSERT_EQ(stat(Path(".norvane").c_str(), &st), 0);
   EXPECT_TRUE(S_ISDIR(st.st_mode));
   EXPECT_TRUE(Util_EnsureDirectory("~/.norvane", 0755));   // exists already
   Util_SetHomeDirectoryOverride(nullptr);

   filetest::WriteAll(Path("file"), "x");
   EXPECT_FALSE(Util_EnsureDirectory(Path("file").c_str(), 0755));
   EXPECT_NE(Messages().find("exists, but it is not a directory"), std::string::npos);
   // The refusal must leave the file as it was.
   EXPECT_EQ(filetest::ReadAll(Path("file")), "x");

   // Only the last component is ever created. With "missing" absent the call fails, and it must
   // not leave the parent behind either.
   EXPECT_FALSE(Util_EnsureDirectory(Path("missing/child").c_str(), 0755));
   EXPECT_NE(Messages().find("Cannot create directory \"" + Path("missing/child") + "\": "),
             std::string::npos);
   EXPECT_FALSE(filetest::Exists(Path("missing")));
}

TEST_F(UtilPosixTest, EnsureDirectoryReportsNoAccess)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to drop to another user";
   }
   // Root owns this directory with mode 0700, while the one around it is opened to everyone. The
   // other user can therefore stat it, and the failure comes from the access check, not from the
   // attempt to create it.
   ASSERT_EQ(mkdir(Path("private").c_str(), 0700), 0);
   chmod(dir_.c_str(), 0755);
   // The ids are dropped in a child so that the test process keeps its rights. The exit code tells
   // which step went wrong: 2 for the drop, 3 for an unexpected success, 4 for the wrong message.
   int rc = filetest::RunChild([&] {
      // The group has to go first: once the user id is dropped, the process may no longer change
      // its group.
      if (setgid(65534) != 0 || setuid(65534) != 0) {
         return 2;
      }
      Msg_Reset(false);
      if (Util_EnsureDirectory(Path("private").c_str(), 0755)) {
         return 3;
      }
      return Messages().find("is not accessible: ") != std::string::npos ? 0 : 4;
   });
   EXPECT_EQ(rc, 0);
}

// Limits belong to a process, and a lowered hard limit cannot be raised again without privilege,
// so each case runs in a child of its own.
TEST(UtilPosix, RaiseFileDescriptorLimitRoads)
{
   // Enough already: nothing changes.
   EXPECT_EQ(filetest::RunChild([] {
      Attached capture;
      struct rlimit r = {64, 128};
      setrlimit(RLIMIT_NOFILE, &r);
      uint32_t cur = 0;
      // The soft limit of 64 already covers 32, so the call only reports it.
      uint32_t wanted = 32;
      int rc = Util_RaiseFileDescriptorLimit(&cur, &wanted);
      return rc == 0 && cur == 64 &&
                   capture.Count("UTIL: Current file descriptor limit: soft 64, hard 128.") == 1
                ? 0
                : 1;
   }), 0);
   // Raised within the hard limit; 0 asks for the default.
   EXPECT_EQ(filetest::RunChild([] {
      Attached capture;
      struct rlimit r = {64, 20000};
      setrlimit(RLIMIT_NOFILE, &r);
      // The default is written back through the pointer, hence the check that wanted has become
      // 16384. The hard limit of 20000 leaves room for it.
      uint32_t wanted = 0;
      int rc = Util_RaiseFileDescriptorLimit(nullptr, &wanted);
      getrlimit(RLIMIT_NOFILE, &r);
      return rc == 0 && wanted == 16384 && r.rlim_cur == 16384 &&
                   capture.Count("UTIL: Change file descriptor limit from soft 64,hard 20000 "
                                 "to soft 16384,hard 20000.") == 1
                ? 0
                : 1;
   }), 0);
   // Above the hard limit without privilege: both end at the old hard limit.
   EXPECT_EQ(filetest::RunChild([] {
      // The hard limit is set while the process may still be root; then the ids are dropped, so
      // that asking for 100000 cannot succeed even through the superuser path. What is left is the
      // fallback, with soft and hard both at 256.
      struct rlimit r = {64, 256};
      setrlimit(RLIMIT_NOFILE, &r);
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
         return 2;
      }
      Attached capture;
      uint32_t wanted = 100000;
      int rc = Util_RaiseFileDescriptorLimit(nullptr, &wanted);
      getrlimit(RLIMIT_NOFILE, &r);
      return rc == 0 && r.rlim_cur == 256 && r.rlim_max == 256 &&
                   capture.Count("to soft 256,hard 256.") == 1
                ? 0
                : 1;
   }), 0);
}

TEST_F(UtilPosixTest, ProcessNameFromTheStatusFile)
{
   MakeDirs("proc/77");
   // In the file itself the name reads my\040tool\\x, an octal escape for the blank and a doubled
   // backslash. It has to come back as "my tool\x".
   filetest::WriteAll(Path("proc/77/status"), "Name:\tmy\\040tool\\\\x\nUmask:\t0022\n");
   // The longest name that is read in full, which takes a buffer of 129 bytes with the terminator.
   std::string long128(128, 'n');
   MakeDirs("proc/78");
   filetest::WriteAll(Path("proc/78/status"), "Name:\t" + long128 + "\nState:\tS\n");
   MakeDirs("proc/79");
   filetest::WriteAll(Path("proc/79/status"), "Nonsense\n");
   HostPath_SetRoot(dir_.c_str());
   Attached capture;
   char buffer[129];
   ASSERT_TRUE(Util_GetProcessName(77, buffer, sizeof buffer));
   EXPECT_STREQ(buffer, "my tool\\x");
   ASSERT_TRUE(Util_GetProcessName(78, buffer, 129));
   EXPECT_EQ(std::string(buffer), long128);
   // One byte short for 128 characters and the terminator, so the call refuses instead of cutting
   // the name.
   EXPECT_FALSE(Util_GetProcessName(78, buffer, 128));
   EXPECT_EQ(capture.Count("process name (128 bytes) is larger than output buffer"), 1);
   EXPECT_FALSE(Util_GetProcessName(79, buffer, sizeof buffer));
   EXPECT_EQ(capture.Count("Error, could not parse contents of"), 1);
   // No directory was made for 80, so the open fails.
   EXPECT_FALSE(Util_GetProcessName(80, buffer, sizeof buffer));
   EXPECT_EQ(capture.Count("Util_GetProcessName: Error: cannot open"), 1);
   // Back to the real /proc for the test's own process. Linux keeps at most 15 bytes of a process
   // name and "utilPosix_tests" has just that many, so a test program with another name fails
   // here.
   HostPath_SetRoot(nullptr);
   ASSERT_TRUE(Util_GetProcessName(getpid(), buffer, sizeof buffer));
   EXPECT_STREQ(buffer, "utilPosix_tests");
}

TEST(UtilPosix, SingleUseNamesAreExclusiveAcrossProcesses)
{
   // The process id keeps test runs at the same time from taking each other's name.
   std::string name = "test-" + std::to_string(getpid());
   uintptr_t token = Util_ReserveSingleUse(name.c_str());
   ASSERT_NE(token, 0U);
   // The token is the descriptor plus 1. It must be closed on exec, or a program started later
   // would go on holding the name.
   EXPECT_NE(fcntl((int)token - 1, F_GETFD) & FD_CLOEXEC, 0);
   // While this process holds the name, another one must get 0.
   EXPECT_EQ(filetest::RunChild([&] { return Util_ReserveSingleUse(name.c_str()) == 0 ? 0 : 1; }),
             0);
   Util_ReleaseSingleUse(token);
   // After the release the name is free again. The child lets go of it simply by exiting.
   EXPECT_EQ(filetest::RunChild([&] {
      uintptr_t t = Util_ReserveSingleUse(name.c_str());
      return t != 0 ? 0 : 1;
   }), 0);
   // 0 is what a failed reservation returns, and releasing it does nothing.
   Util_ReleaseSingleUse(0);
}

TEST_F(UtilPosixTest, SingleUseIsANamedSocketOnTheHypervisorKernel)
{
   // The working directory and the probe are both global to a process, so they are changed in a
   // child only.
   int rc = filetest::RunChild([&] {
      if (chdir(dir_.c_str()) != 0) {
         return 2;
      }
      // With this probe the leading "@" stays in the address, which makes it a relative file name.
      // The socket then appears in the current directory, where lstat looks for it.
      Util_SetHypervisorKernelProbe([] { return true; });
      uintptr_t token = Util_ReserveSingleUse("named");
      struct stat st;
      bool socketFile = lstat("@org.norvane.eng.singleuse-named", &st) == 0 && S_ISSOCK(st.st_mode);
      return token != 0 && socketFile ? 0 : 1;
   });
   EXPECT_EQ(rc, 0);
}

TEST_F(UtilPosixTest, SolidStateDetection)
{
   // The made-up disks: sda reads 0 and has the partition sda1 without a queue directory, sdb
   // reads 1, dm-0 reads 0, dm-1 holds no number, and loop9 has no queue at all.
   MakeDirs("sys/devices/pci0/block/sda/queue");
   filetest::WriteAll(Path("sys/devices/pci0/block/sda/queue/rotational"), "0\n");
   MakeDirs("sys/devices/pci0/block/sda/sda1");
   MakeDirs("sys/devices/pci0/block/sdb/queue");
   filetest::WriteAll(Path("sys/devices/pci0/block/sdb/queue/rotational"), "1\n");
   MakeDirs("sys/devices/virtual/block/dm-0/queue");
   filetest::WriteAll(Path("sys/devices/virtual/block/dm-0/queue/rotational"), "0\n");
   MakeDirs("sys/devices/virtual/block/dm-1/queue");
   filetest::WriteAll(Path("sys/devices/virtual/block/dm-1/queue/rotational"), "garbage\n");
   MakeDirs("sys/devices/virtual/block/loop9");
   for (const char *dev : {"sda", "sda1", "sdb", "dm-0", "dm-1", "loop9"}) {
      std::string d = dev;
      // The targets are relative to sys/class/block, so "../../devices" leads to sys/devices
      // within the fixture. sda1 points into the directory of sda, which is what lets the lookup
      // step up to the disk.
      std::string target = d.rfind("dm-", 0) == 0 || d == "loop9"
                              ? "../../devices/virtual/block/" + d
                              : d == "sda1" ? "../../devices/pci0/block/sda/sda1"
                                            : "../../devices/pci0/block/" + d;
      Link(target, "sys/class/block/" + d);
   }
   MakeDirs("dev/disk/by-id");
   // Resolving the link below needs a target that exists; its contents are not read.
   filetest::WriteAll(Path("dev/dm-0"), "");
   Link("../../dm-0", "dev/disk/by-id/dm-name-vg-fast");
   HostPath_SetRoot(dir_.c_str());
   Attached capture;
   EXPECT_TRUE(Util_IsPhysicalSSD("/dev/sda"));
   EXPECT_TRUE(Util_IsPhysicalSSD("/dev/sda1"));   // judged by its disk
   EXPECT_FALSE(Util_IsPhysicalSSD("/dev/sdb"));
   // The name goes through dm-name-vg-fast to dev/dm-0, then by way of sys/class/block/dm-0 to the
   // file that reads 0.
   EXPECT_TRUE(Util_IsPhysicalSSD("/dev/mapper/vg-fast"));
   EXPECT_FALSE(Util_IsPhysicalSSD("/dev/mapper/vg-none"));
   EXPECT_EQ(capture.Count("Failed to get block device path for logical volume "
                           "/dev/mapper/vg-none"), 1);
   // There is no link of this name under sys/class/block.
   EXPECT_FALSE(Util_IsPhysicalSSD("/dev/nvme7n1"));
   EXPECT_EQ(capture.Count("Failed to follow the device sys path symlink"), 1);
   EXPECT_FALSE(Util_IsPhysicalSSD("/dev/dm-1"));
   EXPECT_EQ(capture.Count("Failed to read device's block rotational property from"), 1);
   // Neither loop9 nor the directory above it has queue/rotational, so both tries fail, with one
   // log line for the two.
   EXPECT_FALSE(Util_IsPhysicalSSD("/dev/loop9"));
   EXPECT_EQ(capture.Count("Failed to open device's block rotational property file"), 1);
}

// Runs GetPasswordConfirmed in a child whose standard input is the slave of
// a pseudo-terminal; typed is written to the master after each prompt.
struct PtyRun {
   std::string result;    // "(none)" when NULL
   std::string stderrText;
   // Stays true only while every sample taken at a prompt finds echo off; with no prompt seen it
   // keeps this value.
   bool echoOffWhileReading = true;
   // Sampled once, after the child has ended.
   bool echoBackOn = false;
};

// The child's standard error and its result come back over two pipes. The parent answers each new
// prompt with the next line of typed, then waits for the child and collects what is left. With
// fewer lines than prompts the child would go on waiting for input, so typed must match the
// dialogue.
PtyRun RunOnPty(bool confirm, const std::vector<std::string> &typed)
{
   PtyRun run;
   int master = -1;
   int slave = -1;
   EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
   int err[2];
   int out[2];
   EXPECT_EQ(pipe(err), 0);
   EXPECT_EQ(pipe(out), 0);
   pid_t pid = fork();
   if (pid == 0) {
      dup2(slave, STDIN_FILENO);
      dup2(err[1], STDERR_FILENO);
      close(master);
      char *p = GetPasswordConfirmed("Password: ", confirm);
      // NULL cannot travel through the pipe, so it is sent as a text of its own, apart from an
      // empty password.
      std::string r = p != nullptr ? p : "(none)";
      free(p);
      ssize_t w = write(out[1], r.data(), r.size());
      (void)w;
      // Leaves without the exit handlers and stream buffers that the child copied from the test
      // program.
      _exit(0);
   }
   // The parent gives up its copies of the child's ends; otherwise the reads below would never see
   // the end of the pipes.
   close(slave);
   close(err[1]);
   close(out[1]);
   size_t next = 0;
   std::string seen;
   char buf[256];
   int prompts = 0;
   while (next < typed.size()) {
      ssize_t n = read(err[0], buf, sizeof buf);
      if (n <= 0) {
         break;
      }
      seen.append(buf, (size_t)n);
      int now = 0;
      // Both "Password: " and "again: " end in these two characters. The whole text is counted
      // anew after each read, as one read may bring half a prompt or several.
      for (size_t at = 0; (at = seen.find(": ", at)) != std::string::npos; at += 2) {
         now++;
      }
      while (prompts < now && next < typed.size()) {
         // On Linux the master side reports the settings of the slave. They are sampled before the
         // answer is typed, while the child waits at its prompt.
         struct termios t;
         tcgetattr(master, &t);
         run.echoOffWhileReading = run.echoOffWhileReading && (t.c_lflag & ECHO) == 0;
         std::string line = typed[next++];
         ssize_t w = write(master, line.data(), line.size());
         (void)w;
         prompts++;
      }
   }
   int status = 0;
   // Waiting before the pipes are drained works because these texts are far smaller than a pipe's
   // buffer, so the child does not block on writing.
   waitpid(pid, &status, 0);
   ssize_t n;
   while ((n = read(err[0], buf, sizeof buf)) > 0) {
      seen.append(buf, (size_t)n);
   }
   while ((n = read(out[0], buf, sizeof buf)) > 0) {
      run.result.append(buf, (size_t)n);
   }
   struct termios t;
   tcgetattr(master, &t);
   run.echoBackOn = (t.c_lflag & ECHO) != 0;
   run.stderrText = seen;
   close(master);
   close(err[0]);
   close(out[0]);
   return run;
}

// The expected error text ends in a line break that GetPassword writes itself, as the one typed is
// not echoed.
TEST(GetPassword, ReadsWithoutEchoAndStripsLineEnds)
{
   PtyRun lf = RunOnPty(false, {"s3cret\n"});
   EXPECT_EQ(lf.result, "s3cret");
   EXPECT_EQ(lf.stderrText, "Password: \n");
   EXPECT_TRUE(lf.echoOffWhileReading);
   EXPECT_TRUE(lf.echoBackOn);
   PtyRun crlf = RunOnPty(false, {"two words\r\n"});
   EXPECT_EQ(crlf.result, "two words");
}

TEST(GetPassword, ConfirmedAsksAgainUntilTheyMatch)
{
   // An empty first answer is returned at once: a single prompt, and no "again: ".
   PtyRun empty = RunOnPty(true, {"\n"});
   EXPECT_EQ(empty.result, "");
   EXPECT_EQ(empty.stderrText, "Password: \n");
   // "one" and "two" differ, so both questions are asked anew; the pair of "same" ends the loop.
   // This uses up exactly four lines.
   PtyRun retry = RunOnPty(true, {"one\n", "two\n", "same\n", "same\n"});
   EXPECT_EQ(retry.result, "same");
   EXPECT_EQ(retry.stderrText,
             "Password: \nagain: \nno match\nPassword: \nagain: \n");
}

TEST(GetPassword, NonTerminalInputWarnsAndGivesNone)
{
   int rc = filetest::RunChild([] {
      // A pipe has no terminal settings to read, so GetPassword gives up before it reads a line.
      int fds[2];
      if (pipe(fds) != 0) {
         return 2;
      }
      dup2(fds[0], STDIN_FILENO);
      Attached capture;
      char *p = GetPassword("x: ");
      return p == nullptr &&
                   capture.Count("GetPassword: couldn't get console attributes") == 1
                ? 0
                : 1;
   });
   EXPECT_EQ(rc, 0);
}

TEST(SecretBuf, SealUnsealAndTamper)
{
   // sizeof counts the terminator too, so 22 bytes are sealed and 22 have to come back.
   const char secret[] = "correct horse battery";
   SecretBuf a;
   SecretBuf b;
   SecretBuf_Init(&a);
   SecretBuf_Init(&b);
   ASSERT_TRUE(SecretBuf_Seal(secret, sizeof secret, &a));
   ASSERT_TRUE(SecretBuf_Seal(secret, sizeof secret, &b));
   // Each seal makes a new key, so the same secret sealed twice must not give the same bytes.
   EXPECT_TRUE(a.length != b.length || memcmp(a.sealed, b.sealed, a.length) != 0);
   EXPECT_EQ(std::string((const char *)a.sealed, a.length).find("horse"), std::string::npos);

   size_t size = 0;
   void *plain = SecretBuf_Unseal(&a, &size);
   ASSERT_NE(plain, nullptr);
   EXPECT_EQ(size, sizeof secret);
   EXPECT_EQ(memcmp(plain, secret, size), 0);
   free(plain);

   // One flipped bit is enough for the MAC check to fail. size still holds the length from the
   // call above and must go back to 0.
   b.sealed[b.length / 2] ^= 1;
   EXPECT_EQ(SecretBuf_Unseal(&b, &size), nullptr);
   EXPECT_EQ(size, 0U);

   // Clearing also resets the pointers, so a later unseal finds nothing to work on and returns
   // NULL.
   SecretBuf_Clear(&a);
   EXPECT_EQ(a.sealed, nullptr);
   EXPECT_EQ(a.key, nullptr);
   EXPECT_EQ(SecretBuf_Unseal(&a, &size), nullptr);
   SecretBuf_Clear(&b);
}

}  // namespace
