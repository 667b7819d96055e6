/*
 * The power path end to end: a client writes power commands into a managed
 * VM's "cmd/##"; the host services launch the built stand-in VM process
 * ("<libdir>/bin/norvane-tqx"), mount its tree, hand the exec-state
 * request over and copy its status back.  Every test leaves no process.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/testFiles.h"
#include "zestroOnline/zestroOnline.h"
#include "vmhostsvcs/tests/vmhsTestUtil.h"

namespace {

using vmhstest::Get;
using vmhstest::Has;
using vmhstest::WaitFor;

class VmhsPowerTest : public vmhstest::HostTest {
protected:
   void SetUp() override
   {
      HostTest::SetUp();
      HostConfig(std::string("libdir = \"") + NORVANE_BINARY_ROOT +
                 "\"\nzestro.offline.lockWaitMsec = \"50\"\n");
      UserConfig("hostId = \"host-one\"\n");
      ASSERT_EQ(Start(), 0);
   }
   void TearDown() override
   {
      if (!vmPath_.empty() && Get(client_, vmPath_ + "vmstate") == "online") {
         VMHSManagedVM *vm = instance_->vms->at(vmPath_);
         ZestroOnline_Disconnect(vm->online);
         WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "offline"; });
      }
      Stop();
      EndStandIn();
      HostTest::TearDown();
   }

   void Manage(const std::string &extra = "")
   {
      cfg_ = MakeVm("a", extra);
      char vmPath[VMDB_PATH_SIZE];
      ASSERT_EQ(VMHS_ManageVM(instance_, cfg_.c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                              vmPath, nullptr),
                0);
      vmPath_ = vmPath;
   }

   std::string Command(const std::string &op, const std::map<std::string, std::string> &in = {})
   {
      // The previous request is handed back only once "new" is gone.
      WaitFor([&] { return !Has(client_, vmPath_ + "tqx/execState/new"); });
      std::string array = vmPath_ + "cmd/";
      EXPECT_EQ(Vmdb_SetCurrentPath(client_, array.c_str()), 0);
      EXPECT_EQ(Vmdb_BeginTransaction(client_), 0);
      char rel[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_NewArrayIndex(client_, "##", rel), 0);
      std::string entry = array + rel;
      if (entry.back() != '/') {
         entry += "/";
      }
      EXPECT_EQ(Vmdb_Set(client_, (entry + "op").c_str(), op.c_str()), 0);
      for (const auto &i : in) {
         EXPECT_EQ(Vmdb_Set(client_, (entry + "op/" + op + "/in/" + i.first).c_str(),
                            i.second.c_str()),
                   0);
      }
      EXPECT_EQ(Vmdb_EndTransaction(client_, true), 0);
      Vmdb_SetCurrentPath(client_, "/");
      return entry;
   }

   /* The command's final status ("done", or "error <code> <text>"). */
   std::string Outcome(const std::string &entry, int ms = 20000)
   {
      std::string s;
      WaitFor(
         [&] {
            s = Get(client_, entry + "status");
            return s == "done" || s == "error";
         },
         ms);
      if (s == "error") {
         s += " " + Get(client_, entry + "status/error/errCode") + " " +
              Get(client_, entry + "status/error/errMsg");
      }
      return s;
   }

   std::string StandInLog()
   {
      return filetest::ReadAll(cfg_.substr(0, cfg_.rfind('/')) + "/norvane-tqx.log");
   }

   bool StandInRunning() { return !cfg_.empty() && ZestroOnline_IsTqxAlive(cfg_.c_str()); }

   /* The stand-in ends once it is powered off; a failed test may leave it. */
   void EndStandIn()
   {
      if (StandInRunning()) {
         std::string record =
            filetest::ReadAll(cfg_.substr(0, cfg_.rfind('/')) + "/norvane-tqx.record");
         size_t at = record.find("\"pid\":");
         if (at != std::string::npos) {
            pid_t pid = atoi(record.c_str() + at + 6);
            if (pid > 1) {
               kill(pid, SIGTERM);
            }
         }
         WaitFor([&] { return !StandInRunning(); });
      }
   }

   std::string cfg_;
   std::string vmPath_;
};

TEST_F(VmhsPowerTest, PowerOnLaunchesMountsAndHandsTheRequestOver)
{
   vmhstest::LogLines log;
   Manage();
   const char *args[] = {"-s", "test.marker=hostArgs", nullptr};
   ASSERT_EQ(VMHS_SetTqxArgs(instance_, args), 0);
   std::string on = Command("powerOn", {{"keepStdio", "0"}});
   ASSERT_EQ(Outcome(on), "done") << StandInLog();
   EXPECT_EQ(Get(client_, vmPath_ + "tqx/execState/val"), "poweredOn");
   EXPECT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "online"; }));
   EXPECT_TRUE(log.Contains("Mounting VM begun"));
   EXPECT_TRUE(log.Contains("Mounting VM complete"));
   EXPECT_TRUE(WaitFor([&] { return !Has(client_, vmPath_ + "tqx/execState/new"); }));
   uint32_t requests = 1;
   EXPECT_TRUE(WaitFor([&] {
      return Vmdb_GetNumChildren(client_, (vmPath_ + "tqx/execState/req/#").c_str(),
                                 &requests) >= 0 &&
             requests == 0;
   }));
   EXPECT_EQ(VMHSIsBusy(client_, vmPath_.c_str()), 1);
   std::string record =
      filetest::ReadAll(cfg_.substr(0, cfg_.rfind('/')) + "/norvane-tqx.record");
   EXPECT_NE(record.find("test.marker=hostArgs"), std::string::npos) << record;

   // Powered on twice: refused, nothing launched.
   EXPECT_EQ(Outcome(Command("powerOn", {{"keepStdio", "0"}})),
             "error -43 @&!*@*@(msg.vmhsvm.powerOpAlreadyOn)The virtual machine is already powered on.");

   // Off: the stand-in ends, the VM is offline, and on again works.
   std::string off = Command("powerOff");
   ASSERT_EQ(Outcome(off), "done") << StandInLog();
   EXPECT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "offline"; }));
   EXPECT_TRUE(WaitFor([&] { return !StandInRunning(); }));
   EXPECT_EQ(Get(client_, vmPath_ + "tqx/execState/val"), "poweredOff");
   EXPECT_EQ(Outcome(Command("powerOff")), "error -43 @&!*@*@(msg.vmhsvm.powerOpNotOn)The virtual machine is not powered on.");
   ASSERT_EQ(Outcome(Command("powerOn", {{"keepStdio", "0"}})), "done") << StandInLog();
   EXPECT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "online"; }));

   // Reset keeps it on; suspend ends it, and powerOn resumes.
   ASSERT_EQ(Outcome(Command("reset")), "done");
   EXPECT_NE(StandInLog().find("(reset)"), std::string::npos);
   EXPECT_EQ(Get(client_, vmPath_ + "vmstate"), "online");
   ASSERT_EQ(Outcome(Command("suspend")), "done") << StandInLog();
   EXPECT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "offline"; }));
   EXPECT_TRUE(WaitFor([&] { return !StandInRunning(); }));
   ASSERT_EQ(Outcome(Command("powerOn", {{"keepStdio", "0"}})), "done") << StandInLog();
   ASSERT_EQ(Outcome(Command("powerOff")), "done");
   EXPECT_TRUE(WaitFor([&] { return !StandInRunning(); }));
   // The reload after the last unmount is over before the instance goes.
   EXPECT_TRUE(WaitFor([&] { return log.Count("Offline state reloaded.") >= 3; }));
}

}  // namespace
