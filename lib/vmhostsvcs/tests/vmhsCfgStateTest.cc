/*
 * A managed VM's configuration picture: the configuration commands offline
 * (through the offline handle's bridge back end) and online (through the
 * stand-in VM process), the reload and hardware-change commands, and the
 * write probe of a configuration the user may not write.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testsupport/testFiles.h"
#include "vmhostsvcs/tests/vmhsTestUtil.h"

namespace {

using vmhstest::Get;
using vmhstest::Has;
using vmhstest::WaitFor;

class VmhsCfgStateTest : public vmhstest::VmTest {
protected:
   int32_t Generation()
   {
      int32_t g = -100;
      Vmdb_GetInt(client_, (vmPath_ + "tqx/cfgState/val/generationNo").c_str(), &g);
      return g;
   }

   /* A setCfgState of the published configuration with memsize changed. */
   std::string SetMemory(int memory, int32_t generation)
   {
      return Command("setCfgState", {}, [&](const std::string &op) {
         ASSERT_EQ(Vmdb_CopyTree(client_, client_, (vmPath_ + "tqx/cfgState/val").c_str(),
                                 (op + "in/val").c_str()),
                   0);
         ASSERT_EQ(Vmdb_SetInt(client_, (op + "in/val/dev/#_memory/class/memory/sizeMb").c_str(), memory),
                   0);
         ASSERT_EQ(Vmdb_SetInt(client_, (op + "in/val/generationNo").c_str(), generation), 0);
      });
   }

   uint32_t Children(const std::string &array)
   {
      uint32_t n = 0;
      return Vmdb_GetNumChildren(client_, array.c_str(), &n) >= 0 ? n : 1000;
   }

   void NoRequestLeft()
   {
      EXPECT_EQ(Children(vmPath_ + "tqx/cfgState/req/#"), 0u);
      EXPECT_EQ(Children(vmPath_ + "tqx/rawCfgState/req/#"), 0u);
      EXPECT_EQ(Children(vmPath_ + "tqx/zestro/setCfgStateReq/#"), 0u);
   }
};

TEST_F(VmhsCfgStateTest, OfflineSetCfgStateChecksTheGeneration)
{
   vmhstest::LogLines log;
   Manage();
   int32_t g = Generation();
   ASSERT_GE(g, 0);

   // The published generation: written, and the generation grows by one.
   ASSERT_EQ(Outcome(SetMemory(2048, g)), "done");
   EXPECT_NE(filetest::ReadAll(cfg_).find("memsize = \"2048\""), std::string::npos);
   EXPECT_EQ(Generation(), g + 1);
   EXPECT_EQ(Get(client_, vmPath_ + "tqx/cfgState/val/dev/#_memory/class/memory/sizeMb"), "2048");
   NoRequestLeft();

   // An older one: the concurrent-edit message, the file byte for byte.
   std::string before = filetest::ReadAll(cfg_);
   std::string stale = Outcome(SetMemory(4096, g));
   EXPECT_EQ(stale.rfind("error -44 ", 0), 0u) << stale;
   EXPECT_NE(stale.find("state changed while it was being edited"), std::string::npos) << stale;
   EXPECT_EQ(filetest::ReadAll(cfg_), before);
   EXPECT_EQ(Generation(), g + 1);
   EXPECT_TRUE(log.Contains("[VMHS] The virtual machine's configuration cannot be saved"));
   NoRequestLeft();

   // -1 skips the check.
   ASSERT_EQ(Outcome(SetMemory(512, -1)), "done");
   EXPECT_NE(filetest::ReadAll(cfg_).find("memsize = \"512\""), std::string::npos);
   EXPECT_EQ(Generation(), g + 2);

   // A raw request carries no generation at all.
   std::string raw = Command("setRawCfgState", {}, [&](const std::string &op) {
      ASSERT_EQ(Vmdb_Set(client_, (op + "in/val/all/#1/key").c_str(), "guestinfo.marker"), 0);
      ASSERT_EQ(Vmdb_Set(client_, (op + "in/val/all/#1/value").c_str(), "raw"), 0);
   });
   ASSERT_EQ(Outcome(raw), "done");
   EXPECT_NE(filetest::ReadAll(cfg_).find("guestinfo.marker = \"raw\""), std::string::npos);
   NoRequestLeft();
}

TEST_F(VmhsCfgStateTest, ReloadEndsTheOtherCommandAndHardwareChangeNamesThePlatform)
{
   vmhstest::LogLines log;
   // The stand-in never connects: the powerOn stays open.
   Manage();
   std::string on;
   ASSERT_NO_FATAL_FAILURE(PowerOnStalled(&on));
   waitForHandBack_ = false;
   EXPECT_EQ(Outcome(Command("powerOn", {{"keepStdio", "0"}})), "error -48 " +
             std::string(Vmdb_Err2String(-48)));
   EXPECT_EQ(Outcome(Command("powerOff")),
             "error -43 @&!*@*@(msg.vmhsvm.powerOpInProgress)A power state change is already "
             "in progress.");

   std::string reload = Command("reloadCfgState", {{"cmd", on}, {"cmdRet", "-5"}});
   // The reload's own entry goes; the other command ends with -5 and its text.
   EXPECT_EQ(Outcome(on), "error -5 " + std::string(Vmdb_Err2String(-5)));
   EXPECT_TRUE(WaitFor([&] { return !Has(client_, reload); }));
   EndStandIn();
   EXPECT_TRUE(WaitFor([&] { return log.Contains("VMHSStartTqxZestroCb"); }));
   EXPECT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "offline"; }));
   waitForHandBack_ = true;

   ASSERT_EQ(Outcome(Command("changeVirtualHW", {{"hwVersion", "19"}, {"cfgVersion", "8"},
                                                 {"product", "brakk"}})),
             "done");
   EXPECT_TRUE(log.Contains("VMHSVMChangeVirtualHW: newHW:19 newCFG:8 platform:ZOLK"));
}

TEST_F(VmhsCfgStateTest, OnlineSetCfgStateGoesThroughTheVmProcess)
{
   Manage();
   filetest::WriteAll(cfg_.substr(0, cfg_.rfind('/')) + "/norvane-tqx.settings",
                      "vmhsBridge.reconfigInProgress = 1\n");
   ASSERT_EQ(Outcome(Command("powerOn", {{"keepStdio", "0"}})), "done") << StandInLog();
   ASSERT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "online"; }));
   ASSERT_TRUE(WaitFor([&] { return !Has(client_, vmPath_ + "tqx/execState/new"); }));
   auto raw = [&](const char *value) {
      return Command("setRawCfgState", {}, [&](const std::string &op) {
         ASSERT_EQ(Vmdb_Set(client_, (op + "in/val/all/#1/key").c_str(), "guestinfo.online"),
                   0);
         ASSERT_EQ(Vmdb_Set(client_, (op + "in/val/all/#1/value").c_str(), value), 0);
      });
   };

   // The VM process is reconfiguring: -20 with its text, the file unchanged.
   std::string before = filetest::ReadAll(cfg_);
   std::string busy = Outcome(raw("first"));
   EXPECT_EQ(busy.rfind("error -20 ", 0), 0u) << busy << StandInLog();
   EXPECT_NE(busy.find("reconfiguration of the virtual machine is in progress"),
             std::string::npos)
      << busy;
   EXPECT_EQ(filetest::ReadAll(cfg_), before);

   // Then the VM process applies the request to its configuration.
   EXPECT_EQ(Outcome(raw("second")), "done") << StandInLog();
   EXPECT_NE(filetest::ReadAll(cfg_).find("guestinfo.online = \"second\""), std::string::npos);
   EXPECT_NE(StandInLog().find("raw configuration request"), std::string::npos);
   NoRequestLeft();

   // The configuration as the VM process has it, edited and handed back.
   int32_t g = Generation();
   ASSERT_GE(g, 0);
   ASSERT_EQ(Get(client_, vmPath_ + "tqx/cfgState/val/dev/#_memory/class/memory/sizeMb"),
             "1024");
   EXPECT_EQ(Outcome(SetMemory(2048, g)), "done") << StandInLog();
   EXPECT_NE(filetest::ReadAll(cfg_).find("memsize = \"2048\""), std::string::npos);
   EXPECT_EQ(Get(client_, vmPath_ + "tqx/cfgState/val/dev/#_memory/class/memory/sizeMb"),
             "2048");
   EXPECT_EQ(Generation(), g + 1);
   before = filetest::ReadAll(cfg_);
   std::string stale = Outcome(SetMemory(4096, g));
   EXPECT_EQ(stale.rfind("error -44 ", 0), 0u) << stale;
   EXPECT_NE(stale.find("state changed while it was being edited"), std::string::npos) << stale;
   EXPECT_EQ(filetest::ReadAll(cfg_), before);
   EXPECT_EQ(Outcome(SetMemory(512, -1)), "done") << StandInLog();
   EXPECT_NE(filetest::ReadAll(cfg_).find("memsize = \"512\""), std::string::npos);
   NoRequestLeft();

   ASSERT_EQ(Outcome(Command("powerOff")), "done");
   EXPECT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "offline"; }));
   EXPECT_TRUE(WaitFor([&] { return !StandInRunning(); }));
}

TEST_F(VmhsCfgStateTest, AClientsOfflineRequestIsWrittenAndGoes)
{
   Manage();
   int32_t g = Generation();
   std::string req = vmPath_ + "tqx/cfgState/req/#5/";
   ASSERT_EQ(Vmdb_BeginTransaction(client_), 0);
   ASSERT_EQ(Vmdb_CopyTree(client_, client_, (vmPath_ + "tqx/cfgState/val").c_str(),
                           (req + "val").c_str()),
             0);
   ASSERT_EQ(Vmdb_SetInt(client_, (req + "val/dev/#_memory/class/memory/sizeMb").c_str(), 3072),
             0);
   ASSERT_EQ(Vmdb_SetInt(client_, (req + "val/generationNo").c_str(), g), 0);
   ASSERT_EQ(Vmdb_Set(client_, (vmPath_ + "tqx/cfgState/new").c_str(), req.c_str()), 0);
   ASSERT_EQ(Vmdb_EndTransaction(client_, true), 0);
   EXPECT_TRUE(WaitFor([&] { return Generation() == g + 1; }));
   EXPECT_NE(filetest::ReadAll(cfg_).find("memsize = \"3072\""), std::string::npos);
   EXPECT_TRUE(WaitFor([&] { return Children(vmPath_ + "tqx/cfgState/req/#") == 0; }));
}

TEST_F(VmhsCfgStateTest, TheSnapshotGateAndTheRefresh)
{
   Manage();
   EXPECT_EQ(Outcome(Command("createSnapshot")), "done");
   EXPECT_TRUE(Has(client_, vmPath_ + "snapshot/current"));
   ASSERT_EQ(Vmdb_SetBool(client_, (vmPath_ + "tqx/cfgState/val/undopoint/disabled").c_str(),
                          true),
             0);
   EXPECT_EQ(Outcome(Command("removeSnapshot")),
             "error -43 @&!*@*@(msg.vmhsvm.snapshotDisabled)Snapshots are currently disabled.");
   // Offline and not busy: the picture is loaded again.
   EXPECT_EQ(Outcome(Command("refreshSnapshotState")), "done");
   EXPECT_NE(Get(client_, vmPath_ + "tqx/cfgState/val/undopoint/disabled"), "1");
}

TEST_F(VmhsCfgStateTest, TheErrorStatusWriterEndsALocalEntry)
{
   Manage();
   ASSERT_EQ(Vmdb_SetCurrentPath(client_, vmPath_.c_str()), 0);
   auto entry = [&] {
      char rel[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_NewArrayIndex(client_, "cmd/##", rel), 0);
      std::string path = rel[0] == '/' ? std::string(rel) : vmPath_ + rel;
      if (path.back() != '/') {
         path += '/';
      }
      EXPECT_EQ(Vmdb_SetBool(client_, (path + "allowCancel").c_str(), false), 0);
      EXPECT_TRUE(Has(client_, path));
      return path;
   };
   // In a transaction of its own: the status written, then the element gone.
   std::string first = entry();
   ASSERT_EQ(VMHSVMCmdSetErrorStatus(client_, first.c_str(), true, -6, "bad %s", "input"), 0);
   EXPECT_FALSE(Has(client_, first));
   char at[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_GetCurrentPath(client_, at), 0);
   EXPECT_EQ(std::string(at), vmPath_);

   // Not while the caller has one open, unless it writes in that one.
   std::string second = entry();
   ASSERT_EQ(Vmdb_BeginTransaction(client_), 0);
   EXPECT_EQ(VMHSVMCmdSetErrorStatus(client_, second.c_str(), true, -1, "x"),
             VMDB_E_INTRANSACTION);
   EXPECT_EQ(VMHSVMCmdSetErrorStatus(client_, second.c_str(), false, -1, "%s",
                                     std::string(2000, 'x').c_str()),
             0);
   ASSERT_EQ(Vmdb_EndTransaction(client_, true), 0);
   EXPECT_FALSE(Has(client_, second));
   Vmdb_SetCurrentPath(client_, "/");
}

/* Run as the child of ReadOnlyConfigurationForAnotherUser, at uid 65534. */
TEST_F(VmhsCfgStateTest, ChildManagesAReadOnlyConfiguration)
{
   const char *cfg = getenv("VMHS_TEST_READONLY_CFG");
   if (cfg == nullptr) {
      GTEST_SKIP() << "only as the child of ReadOnlyConfigurationForAnotherUser";
   }
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VMHS_ManageVM(instance_, cfg, nullptr, 0, nullptr, nullptr, nullptr, vmPath,
                           nullptr),
             0);
   EXPECT_EQ(Get(client_, std::string(vmPath) + "tqx/readOnlyCfg"), "1");
}

TEST_F(VmhsCfgStateTest, ReadOnlyConfigurationForAnotherUser)
{
   if (getenv("VMHS_TEST_READONLY_CFG") != nullptr) {
      GTEST_SKIP();
   }
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to become another user";
   }
   // Everything the child reads must be readable by it.
   std::string dir = Path("");
   chmod(dir.c_str(), 0755);
   std::string cfg = MakeVm("ro");
   struct stat before;
   ASSERT_EQ(stat(cfg.c_str(), &before), 0);
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      setenv("VMHS_TEST_READONLY_CFG", cfg.c_str(), 1);
      std::string home = Path("childHome");
      mkdir(home.c_str(), 0777);
      chmod(home.c_str(), 0777);
      if (setgid(65534) != 0 || setuid(65534) != 0) {
         _exit(3);
      }
      setenv("TMPDIR", home.c_str(), 1);
      execl("/proc/self/exe", "vmhostsvcs_tests",
            "--gtest_filter=VmhsCfgStateTest.ChildManagesAReadOnlyConfiguration", nullptr);
      _exit(4);
   }
   int status = 0;
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
   struct stat after;
   ASSERT_EQ(stat(cfg.c_str(), &after), 0);
   EXPECT_EQ(after.st_size, before.st_size);
   EXPECT_EQ(after.st_ino, before.st_ino);
   EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
   EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
