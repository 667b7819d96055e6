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

class VmhsPowerTest : public vmhstest::VmTest {};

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
