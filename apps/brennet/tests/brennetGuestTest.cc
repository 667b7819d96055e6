// The guest commands against a VM the stand-in runs: the stand-in's guest
// lives in a directory of the test's own (its file system) with one
// account; brennet logs in with -gu/-gp and runs programs, queries,
// changes and lists files and directories, copies files both ways and
// lists and kills processes.  Every test stops the VM and leaves no
// process behind.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brennetHostRoot.h"
#include "brennetRun.h"
#include "tarn/tests/automationPeer.h"
#include "system/hostPath.h"
#include "testsupport/testFiles.h"

namespace {

using automationtest::Lines;
using automationtest::ReadFile;
using automationtest::WaitUntil;
using brennettest::Result;

const char kConfig[] = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                       "memsize = \"512\"\n";
const char kUser[] = "abc";
const char kPassword[] = "guest-secret-7";

class BrennetGuest : public brennettest::World {
protected:
   void SetUp() override
   {
      World::SetUp();
      brennettest::UseHostRoot(Path("root"));
      mkdir(GuestPath("").c_str(), 0755);
      mkdir(GuestPath("bin").c_str(), 0755);
      Script("bin/ok.sh", "exit 0\n");
      Script("bin/three.sh", "exit 3\n");
      /* Outlives the slowest run of the steps between its start and its
       * kill on a loaded host; the kill ends it. */
      Script("bin/slow.sh", "sleep 600\n");
      testsupport::WriteAll(Vm(), kConfig);
   }

   void TearDown() override
   {
      brennettest::EndStandIn(Path("work/norvane-tqx.record"));
      HostPath_SetRoot(nullptr);
      World::TearDown();
   }

   std::string Vm() const { return Path("work/vm.tqx"); }
   std::string GuestPath(const std::string &path) const { return Path("guest/" + path); }

   void Script(const std::string &path, const std::string &body) const
   {
      testsupport::WriteAll(GuestPath(path), "#!/bin/sh\n" + body);
      chmod(GuestPath(path).c_str(), 0755);
   }

   pid_t StandInPid() const { return brennettest::StandInPid(Path("work/norvane-tqx.record")); }

   /* Starts the VM with the guest (and more settings). */
   void StartVm(const std::string &extra = "")
   {
      testsupport::WriteAll(Path("work/norvane-tqx.settings"),
                            "guest.root = " + GuestPath("") + "\nguest.account." + kUser + " = " +
                               kPassword + "\nguest.programTimeoutMs = 20000\n" + extra);
      Result r = Run({"-T", "halbr", "start", "vm.tqx", "nogui"});
      ASSERT_EQ(r.status, 0) << r.out;
   }

   void StopVm()
   {
      pid_t pid = StandInPid();
      EXPECT_EQ(Run({"-T", "halbr", "stop", "vm.tqx", "hard"}).status, 0);
      EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
   }

   /* tolvik on the VM, in the same private world as brennet. */
   Result Tolvik(const std::vector<std::string> &args) const
   {
      std::vector<std::string> words = args;
      words.insert(words.begin(), Vm());
      return Finish(StartProgram(TOLVIK_PATH, words, kKeepInput));
   }

   /* A guest command logged in as the guest's account. */
   Result Guest(const std::vector<std::string> &args, const char *password = kPassword)
   {
      std::vector<std::string> all = {"-T", "halbr", "-gu", kUser, "-gp", password};
      all.push_back(args[0]);
      all.push_back("vm.tqx");
      all.insert(all.end(), args.begin() + 1, args.end());
      return Run(all);
   }
};

TEST_F(BrennetGuest, ProgramsFilesAndDirectories)
{
   StartVm("automation.listChunk = 2\n");
   Result r = Guest({"runProgramInGuest", "/bin/ok.sh"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_EQ(r.out, "");
   r = Guest({"runProgramInGuest", "/bin/three.sh", "a", "b c"});
   EXPECT_EQ(r.out, "Guest program exited with non-zero exit code: 3\n");
   EXPECT_EQ(r.status, 3);
   r = Guest({"runScriptInGuest", "", "#!/bin/sh\nexit 5\n"});
   EXPECT_EQ(r.out, "Guest program exited with non-zero exit code: 5\n");
   EXPECT_EQ(r.status, 5);

   r = Guest({"createDirectoryInGuest", "/d/e"});
   EXPECT_EQ(r.status, 0) << r.out;
   struct stat st;
   EXPECT_EQ(stat(GuestPath("d/e").c_str(), &st), 0);
   EXPECT_EQ(Guest({"directoryExistsInGuest", "/d/e"}).out, "The directory exists.\n");
   r = Guest({"directoryExistsInGuest", "/d/nothing"});
   EXPECT_EQ(r.out, "The directory does not exist.\n");
   EXPECT_EQ(r.status, 255);

   testsupport::WriteAll(GuestPath("d/one"), "1");
   testsupport::WriteAll(GuestPath("d/two <&>"), "22");
   EXPECT_EQ(Guest({"fileExistsInGuest", "/d/one"}).out, "The file exists.\n");
   /* Three entries arrive in two replies of at most two. */
   r = Guest({"listDirectoryInGuest", "/d"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_EQ(r.out, "Directory list: 3\ne\none\ntwo <&>\n");

   EXPECT_EQ(Guest({"renameFileInGuest", "/d/one", "/d/three"}).status, 0);
   EXPECT_EQ(ReadFile(GuestPath("d/three")), "1");
   EXPECT_NE(stat(GuestPath("d/one").c_str(), &st), 0);
   EXPECT_EQ(Guest({"deleteFileInGuest", "/d/three"}).status, 0);
   EXPECT_NE(stat(GuestPath("d/three").c_str(), &st), 0);

   r = Guest({"CreateTempfileInGuest"});
   EXPECT_EQ(r.status, 0) << r.out;
   std::vector<std::string> lines = Lines(r.out);
   ASSERT_EQ(lines.size(), 1u) << r.out;
   EXPECT_EQ(stat(GuestPath(lines[0]).c_str(), &st), 0) << lines[0];

   EXPECT_EQ(Guest({"deleteDirectoryInGuest", "/d"}).status, 0);
   EXPECT_NE(stat(GuestPath("d").c_str(), &st), 0);

   /* The password went in no log. */
   EXPECT_EQ(ReadFile(Path("work/norvane-tqx.log")).find(kPassword), std::string::npos);
   EXPECT_EQ(ReadFile(LogPath()).find(kPassword), std::string::npos);
   StopVm();
}

TEST_F(BrennetGuest, CopiesBothWaysAndProcesses)
{
   StartVm();
   std::string bytes;
   for (int i = 0; i < 200000; i++) {
      bytes += (char)(i * 7 + i / 251);
   }
   testsupport::WriteAll(Path("work/host.bin"), bytes);
   Result r = Guest({"CopyFileFromHostToGuest", Path("work/host.bin"), "/copied.bin"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_EQ(ReadFile(GuestPath("copied.bin")), bytes);
   mkdir(Path("work/back").c_str(), 0700);
   r = Guest({"CopyFileFromGuestToHost", "/copied.bin", Path("work/back/")});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_EQ(ReadFile(Path("work/back/copied.bin")), bytes);

   /* With attribute options the copy streams the host file through a
    * reader and sets what was given. */
   r = Guest({"CopyFileFromHostToGuest", Path("work/host.bin"), "/attrs.bin", "-ap600",
              "-am10:20:30-6/15/2024"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_EQ(ReadFile(GuestPath("attrs.bin")), bytes);
   struct stat st;
   ASSERT_EQ(stat(GuestPath("attrs.bin").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   /* A program that has ended is no longer listed. */
   r = Guest({"runProgramInGuest", "/bin/ok.sh"});
   EXPECT_EQ(r.status, 0) << r.out;
   r = Guest({"runProgramInGuest", "-noWait", "/bin/slow.sh"});
   EXPECT_EQ(r.status, 0) << r.out;
   r = Guest({"listProcessesInGuest"});
   EXPECT_EQ(r.status, 0) << r.out;
   std::vector<std::string> lines = Lines(r.out);
   ASSERT_EQ(lines.size(), 2u) << r.out;
   EXPECT_EQ(lines[0], "Process list: 1");
   const std::string tail = std::string(", owner=") + kUser + ", cmd=/bin/slow.sh";
   ASSERT_GT(lines[1].size(), tail.size());
   EXPECT_EQ(lines[1].substr(lines[1].size() - tail.size()), tail) << lines[1];
   pid_t pid = (pid_t)atoi(lines[1].c_str() + strlen("pid="));
   ASSERT_GT(pid, 0);
   EXPECT_EQ(kill(pid, 0), 0);
   r = Guest({"killProcessInGuest", std::to_string(pid)});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
   StopVm();
}

TEST_F(BrennetGuest, TheErrorsTheUserSees)
{
   StartVm();
   Result r = Guest({"fileExistsInGuest", "/bin/ok.sh"}, "wrong");
   EXPECT_EQ(r.out, "Error: Invalid user name or password for the guest OS\n");
   EXPECT_EQ(r.status, 255);
   r = Guest({"deleteFileInGuest", "/missing"});
   EXPECT_EQ(r.out, "Error: A file was not found\n");
   EXPECT_EQ(r.status, 255);
   r = Guest({"CopyFileFromGuestToHost", "/missing", Path("work/out.bin")});
   EXPECT_EQ(r.status, 255) << r.out;
   struct stat st;
   EXPECT_NE(stat(Path("work/out.bin").c_str(), &st), 0);
   r = Guest({"CopyFileFromHostToGuest", Path("work/none.bin"), "/x"});
   EXPECT_EQ(r.out, "Error: A file was not found\n");
   EXPECT_EQ(r.status, 255);
   /* Escapes from the guest's file system are refused. */
   r = Guest({"fileExistsInGuest", "/../work/vm.tqx"});
   EXPECT_EQ(r.status, 255) << r.out;

   /* Credentials not on the command line are asked for, the password also
    * when the user went unanswered; piped answers log in. */
   r = Run({"-T", "halbr", "fileExistsInGuest", "vm.tqx", "/bin/ok.sh"});
   EXPECT_EQ(r.err, "Guest user: Guest password: ");
   EXPECT_EQ(r.out, "Error: Command requires valid user name and password for the guest OS\n");
   EXPECT_EQ(r.status, 255);
   int in[2];
   ASSERT_EQ(pipe(in), 0);
   std::string typed = std::string(kUser) + "\n" + kPassword + "\n";
   ASSERT_EQ(write(in[1], typed.data(), typed.size()), (ssize_t)typed.size());
   close(in[1]);
   pid_t pid = Start({"-T", "halbr", "fileExistsInGuest", "vm.tqx", "/bin/ok.sh"}, in[0]);
   close(in[0]);
   r = Finish(pid);
   EXPECT_EQ(r.err, "Guest user: Guest password: ");
   EXPECT_EQ(r.out, "The file exists.\n");
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(ReadFile(LogPath(pid)).find(kPassword), std::string::npos);
   StopVm();
}

/* A copy that fails says why and leaves the file it would have replaced
 * as it was, in either direction, with attribute options or without. */
TEST_F(BrennetGuest, AFailedCopyLeavesTheDestination)
{
   StartVm();
   mkdir(Path("work/adir").c_str(), 0700);
   mkdir(GuestPath("gdir").c_str(), 0755);
   const std::string none = Path("work/none.bin");
   const std::string adir = Path("work/adir");
   struct Row {
      std::vector<std::string> args;
      std::string out;
   } rows[] = {
      {{"CopyFileFromHostToGuest", none, "/kept"}, "Error: A file was not found\n"},
      {{"CopyFileFromHostToGuest", none, "/kept", "-ap600"}, "Error: A file was not found\n"},
      {{"CopyFileFromHostToGuest", none, "/kept", "-aw"}, "Error: A file was not found\n"},
      {{"CopyFileFromHostToGuest", adir, "/kept", "-ap600"},
       "Error: The object is not a file\n"},
      {{"CopyFileFromGuestToHost", "/missing", Path("work/kept")},
       "Error: A file was not found\n"},
      {{"CopyFileFromGuestToHost", "/gdir", Path("work/kept")},
       "Error: The file already exists\n"},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.args[0] + " " + row.args[1] +
                   (row.args.size() > 3 ? " " + row.args[3] : ""));
      testsupport::WriteAll(GuestPath("kept"), "guest's own");
      testsupport::WriteAll(Path("work/kept"), "host's own");
      Result r = Guest(row.args);
      EXPECT_EQ(r.out, row.out);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(ReadFile(GuestPath("kept")), "guest's own");
      EXPECT_EQ(ReadFile(Path("work/kept")), "host's own");
   }
   StopVm();
}

// The guest's environment through readVariable and writeVariable: the
// guest tools carry them, and what is written is read back, also in the
// guest's listing of its environment.
TEST_F(BrennetGuest, GuestEnvironmentVariablesRoundTrip)
{
   StartVm("guest.env.PATH = /bin:/usr/bin\n");
   Result r = Guest({"readVariable", "guestEnv", "PATH"});
   EXPECT_EQ(r.out, "/bin:/usr/bin\n");
   EXPECT_EQ(r.status, 0) << r.err;
   r = Guest({"writeVariable", "guestEnv", "GREETING", "hello there"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   r = Guest({"readVariable", "guestEnv", "GREETING"});
   EXPECT_EQ(r.out, "hello there\n");
   EXPECT_EQ(r.status, 0) << r.err;
   r = Tolvik({"Guest", "env", "-u", kUser, "-p", kPassword});
   EXPECT_EQ(r.out, "GREETING=hello there\nPATH=/bin:/usr/bin\n") << r.err;
   EXPECT_EQ(r.status, 0) << r.err;
   StopVm();
}

TEST_F(BrennetGuest, ToolsNotInstalledAndAVmThatIsOff)
{
   StartVm("guest.tools = none\n");
   Result r = Guest({"runProgramInGuest", "/bin/ok.sh"});
   EXPECT_EQ(r.out, "Error: The Norvane Tools are not running in the virtual machine: " + Vm() +
                       "\n");
   EXPECT_EQ(r.status, 255);
   /* A guest variable is the VM process's: no tools needed.  The guest's
    * environment is the tools'. */
   r = Run({"-T", "halbr", "readVariable", "vm.tqx", "guestVar", "ip"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   r = Guest({"readVariable", "guestEnv", "PATH"});
   EXPECT_EQ(r.status, 255) << r.out;
   StopVm();
   r = Guest({"runProgramInGuest", "/bin/ok.sh"});
   EXPECT_EQ(r.out, "Error: The virtual machine is not powered on: " + Vm() + "\n");
   EXPECT_EQ(r.status, 255);
}

}  // namespace
