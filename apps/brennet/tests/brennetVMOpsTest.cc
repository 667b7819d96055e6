// Operations on a running VM from the command line, against the stand-in
// VM process that the host services start: pause and unpause, writing and
// reading variables, the guest's IP address.  A powered-off VM and bad input
// get their errors and leave every file as it was.  Every test leaves no
// process behind.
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

class BrennetVMOps : public brennettest::World {
protected:
   void SetUp() override
   {
      World::SetUp();
      brennettest::UseHostRoot(Path("root"));
      testsupport::WriteAll(Vm(), kConfig);
   }

   void TearDown() override
   {
      brennettest::EndStandIn(Path("work/norvane-tqx.record"));
      HostPath_SetRoot(nullptr);
      World::TearDown();
   }

   std::string Vm() const { return Path("work/vm.tqx"); }

   pid_t StandInPid() const { return brennettest::StandInPid(Path("work/norvane-tqx.record")); }

   /* The stand-in's log lines holding text, once there are count of them. */
   std::vector<std::string> StandIn(const std::string &text, size_t count = 1) const
   {
      std::vector<std::string> out;
      WaitUntil([&] {
         out.clear();
         for (const char *name : {"work/norvane-tqx-0.log", "work/norvane-tqx.log"}) {
            for (const std::string &l : Lines(ReadFile(Path(name)))) {
               size_t at = l.find(text);
               if (at != std::string::npos) {
                  out.push_back(l.substr(at));
               }
            }
         }
         return out.size() >= count;
      });
      return out;
   }

   Result Brennet(const std::vector<std::string> &args)
   {
      std::vector<std::string> all = {"-T", "halbr"};
      all.insert(all.end(), args.begin(), args.end());
      return Run(all);
   }

   /* Powers the VM on; *config: the configuration as the power-on left
    * it. */
   void Start(std::string *config)
   {
      Result r = Brennet({"start", "vm.tqx", "nogui"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      *config = ReadFile(Vm());
   }
};

TEST_F(BrennetVMOps, PauseAndUnpauseARunningVm)
{
   std::string config;
   ASSERT_NO_FATAL_FAILURE(Start(&config));
   Result r = Brennet({"pause", "vm.tqx"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(StandIn("automation: vm op=122"),
             (std::vector<std::string>{"automation: vm op=122 options=0x0"}));
   /* The next open sees the VM paused: a command that needs the guest
    * refuses it. */
   r = Brennet({"enableSharedFolders", "vm.tqx"});
   EXPECT_EQ(r.out, "Error: The virtual machine is paused: " + Vm() + "\n");
   EXPECT_EQ(r.status, 255);

   r = Brennet({"unpause", "vm.tqx"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(StandIn("automation: the VM is", 2),
             (std::vector<std::string>{"automation: the VM is paused",
                                       "automation: the VM is running again"}));
   EXPECT_EQ(ReadFile(Vm()), config);
}

TEST_F(BrennetVMOps, VariablesAreWrittenAndReadBack)
{
   testsupport::WriteAll(Path("work/norvane-tqx.settings"), "guest.ip = 10.1.2.3\n");
   std::string config;
   ASSERT_NO_FATAL_FAILURE(Start(&config));
   Result r = Brennet({"writeVariable", "vm.tqx", "guestVar", "color", "deep blue"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   r = Brennet({"readVariable", "vm.tqx", "GUESTVAR", "color"});
   EXPECT_EQ(r.out, "deep blue\n");
   EXPECT_EQ(r.status, 0) << r.err;
   /* A runtime value nobody wrote is the configuration's; a written one
    * lives in the running VM, not in its file. */
   r = Brennet({"readVariable", "vm.tqx", "runtimeConfig", "memsize"});
   EXPECT_EQ(r.out, "512\n");
   EXPECT_EQ(Brennet({"writeVariable", "vm.tqx", "runtimeConfig", "memsize", "1024"}).status, 0);
   EXPECT_EQ(Brennet({"readVariable", "vm.tqx", "runtimeConfig", "memsize"}).out, "1024\n");
   EXPECT_EQ(ReadFile(Vm()), config);
   r = Brennet({"readVariable", "vm.tqx", "guestVar", "never-written"});
   EXPECT_EQ(r.out, "\n");
   EXPECT_EQ(r.status, 0);

   r = Brennet({"getGuestIPAddress", "vm.tqx"});
   EXPECT_EQ(r.out, "10.1.2.3\n");
   EXPECT_EQ(r.status, 0) << r.err;

   /* Bad input: refused before anything is sent. */
   size_t writes = StandIn("automation: vm op=89", 2).size();
   EXPECT_EQ(writes, 2u);
   r = Brennet({"writeVariable", "vm.tqx", "guestVar", "a=b", "c"});
   EXPECT_EQ(r.out, "Error: One of the parameters was invalid\n");
   EXPECT_EQ(r.status, 255);
   r = Brennet({"writeVariable", "vm.tqx", "colour", "a", "b"});
   EXPECT_EQ(r.out, "Error: Invalid command line parameters\n");
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(StandIn("automation: vm op=89").size(), writes);
   EXPECT_EQ(ReadFile(Vm()), config);
}

TEST_F(BrennetVMOps, SharedFoldersAreAddedEditedListedAndRemoved)
{
   std::string config;
   ASSERT_NO_FATAL_FAILURE(Start(&config));
   mkdir(Path("photos").c_str(), 0700);
   mkdir(Path("music").c_str(), 0700);
   Result r = Brennet({"addSharedFolder", "vm.tqx", "photos", Path("photos")});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(Brennet({"addSharedFolder", "vm.tqx", "music", Path("music")}).status, 0);
   r = Brennet({"setSharedFolderState", "vm.tqx", "PHOTOS", Path("music"), "readonly"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(Brennet({"removeSharedFolder", "vm.tqx", "music"}).status, 0);
   EXPECT_EQ(StandIn("automation: shared folders:", 4),
             (std::vector<std::string>{
                "automation: shared folders: photos=" + Path("photos") + " (writable)",
                "automation: shared folders: photos=" + Path("photos") + " (writable), music=" +
                   Path("music") + " (writable)",
                "automation: shared folders: photos=" + Path("music") + ", music=" +
                   Path("music") + " (writable)",
                "automation: shared folders: photos=" + Path("music"),
             }));
   EXPECT_EQ(Brennet({"enableSharedFolders", "vm.tqx", "runtime"}).status, 0);
   EXPECT_EQ(StandIn("automation: op=100").back(),
             "automation: op=100 flags=0x1 signed=0 enabled=1 options=0x8");

   /* Errors: a folder the VM does not have, a host path that does not
    * exist (refused before anything is sent); the folders stay. */
   r = Brennet({"removeSharedFolder", "vm.tqx", "music"});
   EXPECT_EQ(r.out, "Error: Invalid file. A required section of the file is missing\n");
   EXPECT_EQ(r.status, 255);
   size_t sent = StandIn("automation: vm op=4", 5).size();
   r = Brennet({"addSharedFolder", "vm.tqx", "films", Path("no-such-dir")});
   EXPECT_EQ(r.out, "Error: A file was not found\n");
   EXPECT_EQ(r.status, 255);
   r = Brennet({"setSharedFolderState", "vm.tqx", "photos", Path("photos")});
   EXPECT_EQ(r.out, "Error: Invalid command line parameters\n");
   EXPECT_EQ(StandIn("automation: vm op=4").size(), sent);
   EXPECT_EQ(StandIn("automation: shared folders:").size(), 4u);
   EXPECT_EQ(ReadFile(Vm()), config);
}

TEST_F(BrennetVMOps, KeystrokesToolsAndNamedDevices)
{
   testsupport::WriteAll(Vm(), std::string(kConfig) +
                                  "ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"cdrom-image\"\n");
   std::string config;
   ASSERT_NO_FATAL_FAILURE(Start(&config));
   Result r = Brennet({"typeKeystrokesInGuest", "vm.tqx", "aB<control>c</control><F10><return>"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(StandIn("automation: keystrokes"),
             (std::vector<std::string>{"automation: keystrokes options=0x0 count=5: 0x3:0x1e "
                                       "0xb:0x30 0x7:0x2e 0x3:0x44 0x3:0x1c"}));
   /* A key no row knows: refused whole, nothing sent. */
   r = Brennet({"typeKeystrokesInGuest", "vm.tqx", "a\xc3\xa9"});
   EXPECT_EQ(r.out, "Error: One of the parameters was invalid\n");
   EXPECT_EQ(r.status, 255);

   EXPECT_EQ(Brennet({"installTools", "vm.tqx"}).status, 0);
   EXPECT_EQ(Brennet({"upgradeTools", "vm.tqx", "--quiet"}).status, 0);
   EXPECT_EQ(StandIn("automation: tools", 2),
             (std::vector<std::string>{"automation: tools install options=0x0 arguments=",
                                       "automation: tools upgrade options=0x1 arguments=--quiet"}));

   r = Brennet({"disconnectNamedDevice", "vm.tqx", "ide1:0"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(Brennet({"connectNamedDevice", "vm.tqx", "ide1:0"}).status, 0);
   EXPECT_EQ(StandIn("automation: device ", 2),
             (std::vector<std::string>{"automation: device ide1:0 disconnected",
                                       "automation: device ide1:0 connected"}));
   r = Brennet({"connectNamedDevice", "vm.tqx", "ide0:1"});
   EXPECT_EQ(r.out, "Error: One of the parameters was invalid\n");
   EXPECT_EQ(r.status, 255);
   r = Brennet({"connectNamedDevice", "vm.tqx"});
   EXPECT_EQ(r.out, "Error: Invalid command line parameters\n");
   EXPECT_EQ(StandIn("automation: keystrokes").size(), 1u);
   EXPECT_EQ(StandIn("automation: device ").size(), 2u);
   EXPECT_EQ(ReadFile(Vm()), config);
}

TEST_F(BrennetVMOps, CaptureScreenWritesTheImage)
{
   std::string config;
   ASSERT_NO_FATAL_FAILURE(Start(&config));
   Result r = Brennet({"captureScreen", "vm.tqx", Path("screen.png")});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   std::string png = ReadFile(Path("screen.png"));
   ASSERT_GT(png.size(), 33u);
   EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
   /* IHDR: 64 x 48. */
   EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x40\0\0\0\x30", 8));
   EXPECT_EQ(StandIn("automation: screen captured"),
             (std::vector<std::string>{"automation: screen captured, " +
                                       std::to_string(png.size()) + " bytes"}));
   /* A new file is made as a create would make it; a file that was there
    * keeps its permissions. */
   mode_t mask = umask(022);
   umask(mask);
   struct stat st;
   ASSERT_EQ(stat(Path("screen.png").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
   ASSERT_EQ(chmod(Path("screen.png").c_str(), 0640), 0);
   r = Brennet({"captureScreen", "vm.tqx", Path("screen.png")});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   ASSERT_EQ(stat(Path("screen.png").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0640u);
   EXPECT_EQ(ReadFile(Path("screen.png")), png);

   /* No file name: refused after the open; a place that cannot take the
    * file fails and leaves it as it was, with no temporary behind. */
   r = Brennet({"captureScreen", "vm.tqx"});
   EXPECT_EQ(r.out, "Error: Invalid command line parameters\n");
   EXPECT_EQ(r.status, 255);
   mkdir(Path("shots").c_str(), 0700);
   testsupport::WriteAll(Path("shots/keep"), "kept");
   std::vector<std::string> before = testsupport::List(Path(""));
   r = Brennet({"captureScreen", "vm.tqx", Path("shots")});
   EXPECT_EQ(r.out, "Error: A file access error occurred on the host or guest operating system\n");
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(ReadFile(Path("shots/keep")), "kept");
   EXPECT_EQ(testsupport::List(Path("")).size(), before.size());
   EXPECT_EQ(ReadFile(Vm()), config);
}

TEST_F(BrennetVMOps, UpgradevmRaisesTheHardwareVersion)
{
   std::string old = kConfig;
   old.replace(old.find("\"21\""), 4, "\"19\"");
   testsupport::WriteAll(Vm(), old);
   Result r = Brennet({"upgradevm", "vm.tqx"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_NE(ReadFile(Vm()).find("virtualHW.version = \"21\""), std::string::npos)
      << ReadFile(Vm());
   EXPECT_EQ(StandIn("automation: upgrade from"),
             (std::vector<std::string>{"automation: upgrade from 19 to 21"}));

   /* The VM process started for the upgrade ends with it. */
   pid_t pid = StandInPid();
   EXPECT_TRUE(WaitUntil([&] { return pid <= 0 || kill(pid, 0) != 0; }));
}

/* The VM process cannot be started for the upgrade (its binary is not
 * where the installation says): the command ends with an error, Zestro on
 * or off, and the hardware version stays.  A run that never ends is
 * stopped and reported rather than left to hang the suite. */
TEST_F(BrennetVMOps, UpgradevmWhoseVmProcessCannotStartEnds)
{
   std::string prefs = testsupport::ReadAll(Path("home/.norvane/preferences"));
   testsupport::WriteAll(Path("root/etc/norvane/config"),
                         "libdir = \"" + Path("nolib") + "\"\n");
   std::string old = kConfig;
   old.replace(old.find("\"21\""), 4, "\"19\"");
   for (const char *zestro : {"FALSE", "TRUE"}) {
      SCOPED_TRACE(std::string("tarn.enableZestro = ") + zestro);
      testsupport::WriteAll(Path("home/.norvane/preferences"),
                            prefs + "tarn.enableZestro = \"" + zestro + "\"\n");
      testsupport::WriteAll(Vm(), old);
      pid_t pid = World::Start({"-T", "halbr", "upgradevm", "vm.tqx"});
      int status = 0;
      bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
      if (!ended) {
         kill(pid, SIGKILL);
         waitpid(pid, &status, 0);
      }
      ASSERT_TRUE(ended) << "upgradevm did not end";
      EXPECT_EQ(ReadFile(Path("stdout")), "Error: Command failed: Unknown error\n\n");
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
      EXPECT_NE(ReadFile(Vm()).find("virtualHW.version = \"19\""), std::string::npos)
         << ReadFile(Vm());
   }
}

/* The VM process holds its configuration: an upgrade says the VM is in
 * use and changes nothing, and the VM runs on. */
TEST_F(BrennetVMOps, UpgradevmOfARunningVmSaysItIsInUse)
{
   std::string config;
   ASSERT_NO_FATAL_FAILURE(Start(&config));
   Result r = Brennet({"upgradevm", "vm.tqx"});
   EXPECT_EQ(r.out, "Error: Cannot open VM: " + Vm() + ", The file is already in use\n");
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(ReadFile(Vm()), config);
   EXPECT_EQ(Brennet({"checkToolsState", "vm.tqx"}).out, "running\n");
   EXPECT_EQ(Brennet({"stop", "vm.tqx", "hard"}).status, 0);
}

TEST_F(BrennetVMOps, APoweredOffVmIsRefused)
{
   /* Opening the VM adds its back-link entry once; nothing else changes. */
   Brennet({"checkToolsState", "vm.tqx"});
   std::string config = ReadFile(Vm());
   for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"pause", "vm.tqx"},
           {"unpause", "vm.tqx"},
           {"writeVariable", "vm.tqx", "guestVar", "a", "b"},
           {"readVariable", "vm.tqx", "guestVar", "ip"},
           {"getGuestIPAddress", "vm.tqx"},
           {"addSharedFolder", "vm.tqx", "photos", "."},
           {"removeSharedFolder", "vm.tqx", "photos"},
           {"typeKeystrokesInGuest", "vm.tqx", "abc"},
           {"connectNamedDevice", "vm.tqx", "ide1:0"},
           {"captureScreen", "vm.tqx", "screen.png"},
           {"installTools", "vm.tqx"},
        }) {
      Result r = Brennet(args);
      EXPECT_EQ(r.out, "Error: The virtual machine is not powered on: " + Vm() + "\n") << args[0];
      EXPECT_EQ(r.status, 255) << args[0];
   }
   EXPECT_EQ(ReadFile(Vm()), config);
   EXPECT_EQ(StandInPid(), -1);
}

}  // namespace

/* With the Zestro back end switched on, brennet's commands on a running VM
 * reach the VM process as commands in its tree, though brennet does not
 * mount the VM: the VM's own Zestro connection is made when a command
 * needs it. */
TEST_F(BrennetVMOps, WithZestroOnCommandsOfARunningVmGoOverZestro)
{
   testsupport::WriteAll(Path("home/.norvane/preferences"),
                         testsupport::ReadAll(Path("home/.norvane/preferences")) +
                            "tarn.enableZestro = \"TRUE\"\n");
   std::string config;
   ASSERT_NO_FATAL_FAILURE(Start(&config));
   struct Row {
      std::vector<std::string> args;
      const char *method;
   } rows[] = {
      {{"pause", "vm.tqx"}, "VMAutomation_PauseVM"},
      {{"unpause", "vm.tqx"}, "VMAutomation_UnpauseVM"},
      {{"writeVariable", "vm.tqx", "runtimeConfig", "zestro.ops", "yes"}, "VMVariable_SetConfig"},
      {{"writeVariable", "vm.tqx", "guestVar", "color", "blue"},
       "VMVariable_WriteGuestVariable"},
      {{"snapshot", "vm.tqx", "s1"}, "Snapshot_Take"},
      {{"reset", "vm.tqx"}, "PowerState_InitiateReset"},
      {{"stop", "vm.tqx"}, "PowerState_InitiatePowerOff"},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.args[0] + " " + row.method);
      Result r = Brennet(row.args);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(StandIn(std::string("tree command ") + row.method + " at ").size(), 1u);
   }
   // None of them went over the automation socket.
   EXPECT_EQ(StandIn("automation: vm op=", 0), std::vector<std::string>{});
   Result r = Brennet({"listSnapshots", "vm.tqx"});
   EXPECT_EQ(r.out, "Total snapshots: 1\ns1\n");
   EXPECT_NE(ReadFile(Vm()).find("zestro.ops = \"yes\""), std::string::npos);
}

/* A running VM process whose Zestro socket cannot be reached: the command
 * says that brennet cannot connect, and leaves the VM as it was. */
TEST_F(BrennetVMOps, WithZestroOnAnUnreachableVmProcessSaysSo)
{
   testsupport::WriteAll(Path("home/.norvane/preferences"),
                         testsupport::ReadAll(Path("home/.norvane/preferences")) +
                            "tarn.enableZestro = \"TRUE\"\n"
                            "cnx.connectLocalTimeoutMs = \"200\"\n");
   std::string config;
   ASSERT_NO_FATAL_FAILURE(Start(&config));
   ASSERT_EQ(system(("find " + Path("root") + " -name 'tqx-vmdb*' -delete").c_str()), 0);
   Result r = Brennet({"pause", "vm.tqx"});
   EXPECT_EQ(r.out, "Error: Cannot connect to the virtual machine\n");
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(StandIn("tree command ", 0), std::vector<std::string>{});
   EXPECT_EQ(ReadFile(Vm()), config);
   EXPECT_EQ(kill(StandInPid(), 0), 0);
}
