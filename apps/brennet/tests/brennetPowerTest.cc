// Powering VMs on and off from the command line: start through the host
// services (which launch the stand-in VM process) or through the graphical
// program (the gui stand-in, installed as "<NORVANE_BINDIR>/norvane" in a
// directory of the test's own), then stop, reset, suspend and deleteVM.
// Every test leaves no process behind.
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
#include "dictionaryCrypto/tests/encryptedVm.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnline.h"

namespace {

using automationtest::Lines;
using automationtest::ReadFile;
using automationtest::WaitUntil;
using brennettest::Result;

const char kConfig[] = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                       "memsize = \"512\"\n";
const char kPassword[] = "opens-the-vm";

class BrennetPower : public brennettest::World {
protected:
   void SetUp() override
   {
      World::SetUp();
      /* The liveness check looks where the runs' VMs register. */
      brennettest::UseHostRoot(Path("root"));
      // An inherited value would reach the runs through the environment, so the tests start
      // without one.
      unsetenv("VIRIRAROR");
   }

   void TearDown() override
   {
      /* Whatever ran is ended, and gone before the directory goes. */
      brennettest::EndStandIn(Path("work/norvane-tqx.record"));
      // The graphical tests set these two with setenv, which lasts as long as the process; without
      // this a later test in the same process would find a program and a display it did not ask
      // for.
      unsetenv("NORVANE_BINDIR");
      unsetenv("DISPLAY");
      HostPath_SetRoot(nullptr);
      World::TearDown();
   }

   std::string Vm() const { return Path("work/vm.tqx"); }

   // Valid once a start has succeeded. Before that it gives -1, and kill(-1, 0) asks about all
   // processes instead of one, so a wait for the VM's end would not finish early on it.
   pid_t StandInPid() const { return brennettest::StandInPid(Path("work/norvane-tqx.record")); }

   bool Alive() const { return ZestroOnline_IsTqxAlive(Vm().c_str()); }

   /* The stand-in's log lines (both files of a rotated log) holding text. */
   std::vector<std::string> StandIn(const std::string &text) const
   {
      std::vector<std::string> out;
      // The rotated file is read first, which keeps the result in log order across both files;
      // LastPowerRequest relies on this when it takes the last entry as the newest.
      for (const char *name : {"work/norvane-tqx-0.log", "work/norvane-tqx.log"}) {
         for (const std::string &l : Lines(ReadFile(Path(name)))) {
            size_t at = l.find(text);
            if (at != std::string::npos) {
               // Cutting off whatever precedes the text lets callers compare whole lines, such as
               // "automation: op=1 flags=0x1 signed=0 options=0x20", without knowing the log's
               // line prefix.
               out.push_back(l.substr(at));
            }
         }
      }
      return out;
   }

   /* The stand-in's lines holding text once there are at least count of
    * them: a line may reach its log after the reply that ended a command. */
   std::vector<std::string> StandInAtLeast(const std::string &text, size_t count) const
   {
      std::vector<std::string> lines;
      // Each poll replaces the lines, and the outcome of the wait is dropped. After a timeout the
      // caller gets the last reading with fewer than count lines, so it has to check the size
      // before indexing.
      WaitUntil([&] {
         lines = StandIn(text);
         return lines.size() >= count;
      });
      return lines;
   }

   /* The opcodes of the automation requests the stand-in has logged. */
   std::vector<int> Ops() const
   {
      std::vector<int> ops;
      for (const std::string &l : StandIn("automation: op=")) {
         // Other lines may start with the same text; only those with a flags field are counted as
         // requests. atoi stops at the blank, so "automation: op=174 flags=..." yields 174.
         if (l.find(" flags=") != std::string::npos) {
            ops.push_back(atoi(l.c_str() + strlen("automation: op=")));
         }
      }
      return ops;
   }

   /* Whether the last power request the stand-in logged becomes the one
    * expected (its line may trail the reply). */
   testing::AssertionResult PowerRequestIs(const std::string &expected) const
   {
      // Declared outside the wait so that the failure message can show what was seen at the last
      // poll.
      std::string last;
      if (WaitUntil([&] {
             last = LastPowerRequest();
             return last == expected;
          })) {
         return testing::AssertionSuccess();
      }
      return testing::AssertionFailure() << "the last power request is \"" << last << "\"";
   }

   std::string LastPowerRequest() const
   {
      std::vector<std::string> ops;
      for (const std::string &l : StandIn("automation: op=")) {
         // The options field tells power requests from the other automation requests, which would
         // otherwise hide the last power request behind a later query. The result is empty while
         // none is logged.
         if (l.find("options=") != std::string::npos) {
            ops.push_back(l);
         }
      }
      return ops.empty() ? "" : ops.back();
   }

   Result Brennet(const std::vector<std::string> &args)
   {
      // The host type goes in front of the caller's arguments, so these may begin with further
      // options, as in {"-vp", kPassword, "stop", "vm.tqx"}.
      std::vector<std::string> all = {"-T", "halbr"};
      all.insert(all.end(), args.begin(), args.end());
      return Run(all);
   }

   /* The gui stand-in as "<dir>/norvane" in a directory of the test's. */
   std::string InstallGui()
   {
      std::string dir = Path("bin");
      mkdir(dir.c_str(), 0700);
      // symlink fails when the name exists, so a test can install the program once only. The
      // directory returned is meant for NORVANE_BINDIR.
      EXPECT_EQ(symlink(GUI_STANDIN_PATH, (dir + "/norvane").c_str()), 0);
      return dir;
   }
};

// Follows one VM through its whole life without a window: start, a second start that must change
// nothing, stop, and a second stop that must be refused.
TEST_F(BrennetPower, StartThroughTheHostServicesThenStop)
{
   testsupport::WriteAll(Vm(), kConfig);
   Result r = Brennet({"start", "vm.tqx", "nogui"});
   ASSERT_EQ(r.status, 0) << r.out;
   EXPECT_EQ(r.out, "");
   EXPECT_TRUE(Alive());
   /* The host services' request came from "powerOn": soft option
    * "default", not paused, not keeping the standard streams. */
   std::vector<std::string> requests = StandInAtLeast("exec-state request", 1);
   // Ends the test here on an empty list, since the next line reads requests[0].
   ASSERT_FALSE(requests.empty());
   EXPECT_NE(requests[0].find(": poweredOn, option default"), std::string::npos) << requests[0];
   EXPECT_EQ(ReadFile(Path("work/norvane-tqx.record")).find("\"-P\""), std::string::npos);
   pid_t pid = StandInPid();
   // getsid(0) is the session of the test itself. A different one for the VM shows that it was
   // detached from the session of the command that started it.
   EXPECT_NE(getsid(pid), getsid(0));
   EXPECT_EQ(Brennet({"list"}).out, "Total running VMs: 1\n" + Vm() + "\n");

   /* Already on: nothing more is started. */
   r = Brennet({"start", "vm.tqx", "nogui"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_EQ(StandInPid(), pid);
   // The pid alone would not reveal a second power-on request sent to the same process, so the
   // number of requests is compared as well.
   EXPECT_EQ(StandIn("exec-state request").size(), requests.size());

   r = Brennet({"stop", "vm.tqx"});
   EXPECT_EQ(r.status, 0) << r.out;
   // A stop without a mode sends options=0x20; the next test shows 0x1 for "soft" and 0x2 for
   // "hard". The op tells the command: 1 for stop, 2 for reset, 3 for suspend.
   EXPECT_TRUE(PowerRequestIs("automation: op=1 flags=0x1 signed=0 options=0x20"));
   // Signal 0 delivers nothing and only asks whether the process exists. The command may return
   // before the VM has exited, hence the wait; the list that follows would otherwise race with it.
   EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
   EXPECT_EQ(Brennet({"list"}).out, "Total running VMs: 0\n");
   r = Brennet({"stop", "vm.tqx"});
   EXPECT_EQ(r.out, "Error: The virtual machine is not powered on: " + Vm() + "\n");
   EXPECT_EQ(r.status, 255);
}

// A reset must reach the running process and leave it in place, so the pid is compared after both
// resets and only the final hard stop may end it.
TEST_F(BrennetPower, ResetKeepsItOnAndHardStopSendsHard)
{
   testsupport::WriteAll(Vm(), kConfig);
   ASSERT_EQ(Brennet({"start", "vm.tqx", "nogui"}).status, 0);
   pid_t pid = StandInPid();
   Result r = Brennet({"reset", "vm.tqx"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(PowerRequestIs("automation: op=2 flags=0x1 signed=0 options=0x20"));
   EXPECT_TRUE(Alive());
   EXPECT_EQ(StandInPid(), pid);
   /* "soft" waits for the guest's tools first and sends the soft option. */
   EXPECT_TRUE(StandIn("vm op=38 timeout").empty());
   // The line about op=38 was shown to be absent just before, so the single one counted below can
   // only come from this soft reset.
   r = Brennet({"reset", "vm.tqx", "soft"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(PowerRequestIs("automation: op=2 flags=0x1 signed=0 options=0x1"));
   EXPECT_EQ(StandInAtLeast("vm op=38 timeout", 1).size(), 1u);
   EXPECT_EQ(StandInPid(), pid);
   r = Brennet({"stop", "vm.tqx", "hard"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(PowerRequestIs("automation: op=1 flags=0x1 signed=0 options=0x2"));
   EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
}

// Suspending ends the process but leaves a state file, named in the configuration; the next start
// must use that file up.
TEST_F(BrennetPower, SuspendThenStartResumes)
{
   testsupport::WriteAll(Vm(), kConfig);
   ASSERT_EQ(Brennet({"start", "vm.tqx", "nogui"}).status, 0);
   pid_t pid = StandInPid();
   Result r = Brennet({"suspend", "vm.tqx"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(PowerRequestIs("automation: op=3 flags=0x1 signed=0 options=0x20"));
   EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
   struct stat st;
   EXPECT_EQ(stat(Path("work/vm.tqss").c_str(), &st), 0);
   EXPECT_NE(ReadFile(Vm()).find("checkpoint.vmState"), std::string::npos);

   /* A later start resumes it. */
   r = Brennet({"start", "vm.tqx", "nogui"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(Alive());
   EXPECT_FALSE(StandInAtLeast("resumed from", 1).empty());
   // The same stat succeeded after the suspend; its failure now shows that resuming removed the
   // state file.
   EXPECT_NE(stat(Path("work/vm.tqss").c_str(), &st), 0);
   // The suspended process is gone, so the resumed VM has a pid of its own and the old one must
   // not be reused for the last wait.
   pid = StandInPid();
   EXPECT_EQ(Brennet({"stop", "vm.tqx"}).status, 0);
   EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
}

// Takes the checks of a graphical start in turn: no program, a program without a display, then
// both present. A parameter that is neither "gui" nor "nogui" is refused at the end.
TEST_F(BrennetPower, TheGraphicalRoad)
{
   testsupport::WriteAll(Vm(), kConfig);
   /* No program: the lookup comes before the display check. */
   Result r = Brennet({"start", "vm.tqx"});
   EXPECT_EQ(r.out, "Error: Cannot connect to the virtual machine\n");
   EXPECT_EQ(r.status, 255);

   // From here the lookup succeeds, so the next failure can come from the missing display alone.
   setenv("NORVANE_BINDIR", InstallGui().c_str(), 1);
   r = Brennet({"start", "vm.tqx", "gui"});
   EXPECT_EQ(r.out, "Error: Cannot launch the UI because no display server is present in the "
                    "current environment\n");
   EXPECT_EQ(r.status, 255);
   // An empty log shows that the program was not run before the display check turned the start
   // down.
   EXPECT_EQ(ReadFile(Path("work/gui-standin.log")), "");

   setenv("DISPLAY", ":70", 1);
   r = Brennet({"start", "vm.tqx"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_EQ(ReadFile(Path("work/gui-standin.log")),
             "argv: " + Path("bin/norvane") + " -q -x " + Vm() + "\n");
   /* The command ended with the automation socket up, once the connection's
    * steps up to the device state were answered.  The tools-state request
    * (62) is started as the power-on ends: a command that ends at once may
    * take it down unsent, so it is not looked for. */
   EXPECT_TRUE(Alive());
   std::vector<int> ops;
   EXPECT_TRUE(WaitUntil([&] {
      ops = Ops();
      return ops.size() >= 4;
   }));
   // Drops whatever came after the fourth request, so {174, 50, 83, 151, 62} and {174, 50, 83,
   // 151} both pass. Had the wait ended with fewer, resize would pad with zeros and the comparison
   // would fail.
   ops.resize(4);
   EXPECT_EQ(ops, (std::vector<int>{174, 50, 83, 151}));

   pid_t pid = StandInPid();
   EXPECT_EQ(Brennet({"stop", "vm.tqx"}).status, 0);
   EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
   r = Brennet({"start", "vm.tqx", "other"});
   EXPECT_EQ(r.out, "Error: One of the parameters was invalid\n");
   EXPECT_EQ(r.status, 255);
}

// The graphical program gets the number of an open descriptor as an argument and reads the
// password from there. The test checks that route, then searches the places where the password
// could have leaked.
TEST_F(BrennetPower, AnEncryptedVmGetsItsPasswordOverTheDescriptorOnly)
{
   dicttest::WriteEncryptedVm(Vm(), kPassword);
   setenv("NORVANE_BINDIR", InstallGui().c_str(), 1);
   setenv("DISPLAY", ":70", 1);
   Result r = Brennet({"-vp", kPassword, "start", "vm.tqx"});
   ASSERT_EQ(r.status, 0) << r.out;
   std::vector<std::string> log = Lines(ReadFile(Path("work/gui-standin.log")));
   ASSERT_EQ(log.size(), 2u);
   std::string prefix = "argv: " + Path("bin/norvane") + " -q -x --fd ";
   ASSERT_EQ(log[0].compare(0, prefix.size(), prefix), 0) << log[0];
   // The descriptor number between the prefix and the path varies, so only the two ends of the
   // line are compared.
   EXPECT_EQ(log[0].substr(log[0].size() - Vm().size() - 1), " " + Vm());
   EXPECT_EQ(log[1], "fd: length=" + std::to_string(strlen(kPassword)));
   EXPECT_FALSE(StandInAtLeast("signed=1", 1).empty());
   /* The password in no log, record or command line. */
   for (const char *file : {"work/gui-standin.log", "work/norvane-tqx.log",
                            "work/norvane-tqx.record"}) {
      EXPECT_EQ(ReadFile(Path(file)).find(kPassword), std::string::npos) << file;
   }
   EXPECT_EQ(ReadFile(LogPath()).find(kPassword), std::string::npos);
   pid_t pid = StandInPid();
   // The process files exist only while the VM runs, so they are read before the stop. Arguments
   // and variables are parted there by NUL bytes, which a std::string search passes over.
   EXPECT_EQ(ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find(kPassword),
             std::string::npos);
   EXPECT_EQ(ReadFile("/proc/" + std::to_string(pid) + "/environ").find(kPassword),
             std::string::npos);
   r = Brennet({"-vp", kPassword, "stop", "vm.tqx"});
   EXPECT_EQ(r.status, 0) << r.out;
   // With an encrypted VM the request is logged as signed=1, where the plain VMs of the other
   // tests show signed=0.
   EXPECT_TRUE(PowerRequestIs("automation: op=1 flags=0x1 signed=1 options=0x20"));
   EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
}

// Covers the same password-protected VM without the graphical program, up to the file it leaves
// behind after the stop.
TEST_F(BrennetPower, AnEncryptedVmStartsHeadlessThroughTheHostServices)
{
   dicttest::WriteEncryptedVm(Vm(), kPassword);
   Result r = Brennet({"-vp", kPassword, "start", "vm.tqx", "nogui"});
   ASSERT_EQ(r.status, 0) << r.out << ReadFile(Path("work/norvane-tqx.log"));
   EXPECT_EQ(r.out, "");
   EXPECT_TRUE(Alive());
   EXPECT_EQ(Brennet({"list"}).out, "Total running VMs: 1\n" + Vm() + "\n");
   /* The keys came over the tree, after the mount: not on the command line. */
   EXPECT_EQ(ReadFile(Path("work/norvane-tqx.record")).find("\"-K\""), std::string::npos);
   EXPECT_FALSE(StandInAtLeast("opening the configuration", 1).empty());
   std::vector<std::string> requests = StandInAtLeast("exec-state request", 1);
   ASSERT_FALSE(requests.empty());
   EXPECT_NE(requests[0].find(": poweredOn, option default"), std::string::npos) << requests[0];
   r = Brennet({"-vp", kPassword, "checkToolsState", "vm.tqx"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_EQ(r.out, "running\n");
   for (const char *file : {"work/norvane-tqx.log", "work/norvane-tqx.record"}) {
      EXPECT_EQ(ReadFile(Path(file)).find(kPassword), std::string::npos) << file;
   }
   pid_t pid = StandInPid();
   r = Brennet({"-vp", kPassword, "stop", "vm.tqx"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(PowerRequestIs("automation: op=1 flags=0x1 signed=1 options=0x20"));
   EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
   EXPECT_EQ(Brennet({"list"}).out, "Total running VMs: 0\n");
   /* What the VM wrote back is sealed still, and opens with the password. */
   std::string after = ReadFile(Vm());
   // A readable memsize would mean the settings had been written out in the clear, while the key
   // safe entry shows that the file still carries its encryption data.
   EXPECT_NE(after.find("encryption.keySafe"), std::string::npos) << after;
   EXPECT_EQ(after.find("memsize"), std::string::npos) << after;
   // Opening the file in this process proves that the password still fits. The callback does
   // nothing because only the return value of the call is judged.
   ZestroOffline *o = ZestroOffline_New();
   EXPECT_TRUE(ZestroOffline_Init(o, [](void *, const ZestroResult *) {}, nullptr, Vm().c_str(),
                                  false, kPassword, nullptr, nullptr));
   ZestroOffline_Release(o);
}

TEST_F(BrennetPower, DeleteRefusesARunningVmAndARefusedStartSaysSo)
{
   testsupport::WriteAll(Vm(), kConfig);
   ASSERT_EQ(Brennet({"start", "vm.tqx", "nogui"}).status, 0);
   // Read after the start, so that changes made by powering on are not blamed on the refused
   // delete.
   std::string before = ReadFile(Vm());
   Result r = Brennet({"deleteVM", "vm.tqx"});
   EXPECT_EQ(r.out, "Error: The virtual machine should not be powered on. It is already "
                    "running.\n");
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(ReadFile(Vm()), before);
   pid_t pid = StandInPid();
   ASSERT_EQ(Brennet({"stop", "vm.tqx"}).status, 0);
   EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));

   /* The VM process refuses to start. */
   testsupport::WriteAll(Path("work/norvane-tqx.settings"),
                         "startError = -46 The VM process could not start\n");
   // The settings were written once the first VM was gone, so they affect this start alone. The
   // comparison is exact: the user sees brennet's own sentence and not the text given with the
   // error.
   r = Brennet({"start", "vm.tqx", "nogui"});
   EXPECT_EQ(r.out, "Error: The virtual machine could not start\n");
   EXPECT_EQ(r.status, 255);
   EXPECT_FALSE(Alive());
}

TEST_F(BrennetPower, CloneRefusesARunningVm)
{
   testsupport::WriteAll(Vm(), kConfig);
   ASSERT_EQ(Brennet({"start", "vm.tqx", "nogui"}).status, 0);
   std::string before = ReadFile(Vm());
   Result r = Brennet({"clone", "vm.tqx", "copy/c.tqx", "full"});
   EXPECT_EQ(r.out, "Error: The virtual machine should not be powered on. It is already "
                    "running.\n");
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(ReadFile(Vm()), before);
   // The refusal has to come before the target is prepared, so not even its directory may exist.
   EXPECT_FALSE(testsupport::Exists(Path("work/copy")));
   pid_t pid = StandInPid();
   ASSERT_EQ(Brennet({"stop", "vm.tqx"}).status, 0);
   EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
}

// Nobody is there to answer at the command line, so the start must get past the question by
// itself. Two lines are awaited, the posting and the answer, and the answer must carry the default
// of 1.
TEST_F(BrennetPower, AQuestionAtPowerOnIsAnsweredWithItsDefault)
{
   testsupport::WriteAll(Vm(), kConfig);
   testsupport::WriteAll(Path("work/norvane-tqx.settings"),
                         "automation.question = 1\nautomation.questionDefault = 1\n");
   Result r = Brennet({"start", "vm.tqx", "nogui"});
   ASSERT_EQ(r.status, 0) << r.out;
   EXPECT_EQ(StandInAtLeast("automation: question", 2),
             (std::vector<std::string>{"automation: question posted (default 1)",
                                       "automation: question answered choice=1"}));
   pid_t pid = StandInPid();
   EXPECT_EQ(Brennet({"stop", "vm.tqx"}).status, 0);
   EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
}

TEST_F(BrennetPower, APolicyFileOfAnotherVmOrNoneStopsTheStart)
{
   // The configuration expects the identifier "mine-1", while the policy file below carries
   // "other-2", so the two do not belong together.
   const std::string cfg = std::string(kConfig) + "policy.vm.zuvavi = \"mine-1\"\n";
   const std::string foreign = ".encoding = \"UTF-8\"\nheader.support.version = \"11\"\n"
                               "header.support.restrictedVM = \"1\"\n"
                               "header.support.zuvavi = \"other-2\"\n";
   // The empty string stands for a VM without a policy file. That case comes second, so the unlink
   // below has the first round's file to remove.
   for (const std::string &policy : {foreign, std::string()}) {
      SCOPED_TRACE(policy.empty() ? "no policy file" : "another VM's policy file");
      testsupport::WriteAll(Vm(), cfg);
      unlink(Path("work/vm.tqpl").c_str());
      if (!policy.empty()) {
         testsupport::WriteAll(Path("work/vm.tqpl"), policy);
      }
      Result r = Run({"-T", "halbr", "start", "vm.tqx", "nogui"});
      EXPECT_EQ(r.out, "Error: Cannot read the virtual machine configuration file\n");
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(testsupport::ReadAll(LogPath()).find("Error while loading this virtual "
                                                     "machine's policies"),
                std::string::npos);
      EXPECT_FALSE(Alive());
      EXPECT_FALSE(testsupport::Exists(Path("work/norvane-tqx.record")));
      EXPECT_NE(testsupport::ReadAll(Vm()).find("policy.vm.zuvavi = \"mine-1\"\n"),
                std::string::npos);
      if (!policy.empty()) {
         // A policy file that does not match is left as it was, neither rewritten for this VM nor
         // removed.
         EXPECT_EQ(testsupport::ReadAll(Path("work/vm.tqpl")), policy);
      }
   }
}

}  // namespace
