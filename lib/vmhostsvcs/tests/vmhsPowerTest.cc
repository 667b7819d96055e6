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
#include <mutex>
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

TEST_F(VmhsPowerTest, AnAnswersPasswordLeavesTheCommandAtOnceAndNeverTheLog)
{
   vmhstest::LogLines log;
   Manage();
   std::string event = vmPath_ + "msg/event/#1/";
   ASSERT_EQ(Vmdb_Set(client_, (event + "type").c_str(), "question"), 0);
   ASSERT_EQ(Vmdb_Set(client_, (event + "text").c_str(), "Password?"), 0);
   std::string entry = Command("answerMsg", {{"choice", "1"},
                                             {"data", "s3cret-answer"},
                                             {"password", "1"},
                                             {"msgPath", event}});
   ASSERT_EQ(Outcome(entry), "done");
   EXPECT_EQ(Get(client_, event + "input/choice"), "1");
   EXPECT_EQ(Get(client_, event + "input/data"), "s3cret-answer");
   EXPECT_EQ(Get(client_, event + "input/password"), "1");
   std::string in = entry + "op/answerMsg/in/";
   EXPECT_NE(Get(client_, in + "data"), "s3cret-answer");
   EXPECT_NE(Get(client_, in + "password"), "1");
   for (const logtest::Line &l : log.capture.Lines()) {
      EXPECT_EQ(l.text.find("s3cret-answer"), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find("keyLocatorCache"), std::string::npos) << l.text;
   }

   // An answer to a message that is not there ends with the error.
   std::string lost = Command("answerMsg", {{"choice", "1"}, {"msgPath", vmPath_ + "msg/event/#9/"}});
   EXPECT_EQ(Outcome(lost).rfind("error ", 0), 0u);
}

TEST_F(VmhsPowerTest, ConnectToAVmThatIsNotRunningTriesThreeTimes)
{
   vmhstest::LogLines log;
   Manage();
   std::string outcome = Outcome(Command("connect"));
   EXPECT_EQ(outcome.rfind("error -44 ", 0), 0u) << outcome;
   EXPECT_EQ(log.Count("Unable to connect to authd"), 3);
   EXPECT_TRUE(log.Contains("retries left: 0"));
   EXPECT_NE(Get(client_, vmPath_ + "vmstate"), "online");
   EXPECT_FALSE(log.Contains("Starting tqx"));
}

TEST_F(VmhsPowerTest, ALockedOutRequestIsLeftAlone)
{
   vmhstest::LogLines log;
   Manage();
   std::string req = vmPath_ + "tqx/execState/req/#7/";
   ASSERT_EQ(Vmdb_BeginTransaction(client_), 0);
   ASSERT_EQ(Vmdb_Set(client_, (req + "val").c_str(), "poweredOn"), 0);
   ASSERT_EQ(Vmdb_SetBool(client_, (req + "param/lockOut").c_str(), true), 0);
   ASSERT_EQ(Vmdb_Set(client_, (vmPath_ + "tqx/execState/new").c_str(), req.c_str()), 0);
   ASSERT_EQ(Vmdb_EndTransaction(client_, true), 0);
   // Watchers run in order: once a later command is done, the request was seen.
   waitForHandBack_ = false;
   ASSERT_EQ(Outcome(Command("refreshSnapshotState")), "done");
   EXPECT_FALSE(log.Contains("Starting tqx"));
   EXPECT_NE(Get(client_, vmPath_ + "vmstate"), "launch");
}

TEST_F(VmhsPowerTest, ARequestRemovedUnderAnOpenCommandEndsIt)
{
   vmhstest::LogLines log;
   Manage();
   std::string on;
   ASSERT_NO_FATAL_FAILURE(PowerOnStalled(&on));
   std::string req = Get(client_, vmPath_ + "tqx/execState/new");
   ASSERT_EQ(Vmdb_Unset(client_, req.c_str()), 0);
   EXPECT_EQ(Outcome(on).rfind("error -51", 0), 0u);
   EndStandIn();
   // The launch has completed before the instance goes.
   EXPECT_TRUE(WaitFor([&] { return log.Contains("VMHSStartTqxZestroCb"); }));
   EXPECT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "offline"; }));
}

TEST_F(VmhsPowerTest, AutoRevertWithACurrentSnapshotPowersOffHard)
{
   Manage("snapshot.action = \"autoRevert\"\n");
   ASSERT_EQ(Get(client_, vmPath_ + "tqx/cfgState/val/undopoint/action"), "autoRevert");
   ASSERT_EQ(Outcome(Command("powerOn", {{"keepStdio", "0"}})), "done") << StandInLog();
   ASSERT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "online"; }));
   ASSERT_EQ(Vmdb_BeginTransaction(client_), 0);
   ASSERT_EQ(Vmdb_Set(client_, (vmPath_ + "snapshot/tree/#1/displayName").c_str(), "s"), 0);
   ASSERT_EQ(Vmdb_Set(client_, (vmPath_ + "snapshot/current").c_str(),
                      (vmPath_ + "snapshot/tree/#1/").c_str()),
             0);
   ASSERT_EQ(Vmdb_EndTransaction(client_, true), 0);
   ASSERT_EQ(Outcome(Command("powerOff", {{"softOption", "soft"}})), "done") << StandInLog();
   EXPECT_NE(StandInLog().find("poweredOff, option hard"), std::string::npos) << StandInLog();
   EXPECT_TRUE(WaitFor([&] { return !StandInRunning(); }));
}

TEST_F(VmhsPowerTest, APowerOffWhoseRequestTheVmProcessLostEndsDone)
{
   vmhstest::LogLines log;
   Manage();
   filetest::WriteAll(cfg_.substr(0, cfg_.rfind('/')) + "/norvane-tqx.settings",
                      "vmhs.dropExecState = poweredOff\n");
   ASSERT_EQ(Outcome(Command("powerOn", {{"keepStdio", "0"}})), "done") << StandInLog();
   ASSERT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "online"; }));
   // The request goes without a status while the VM has powered off.
   EXPECT_EQ(Outcome(Command("powerOff")), "done") << StandInLog();
   // The loss is seen by the request's unset watcher or, when the VM process
   // has gone before that change reached the host (a loaded machine), by the
   // reload that completes the pending request: either ends it done.
   EXPECT_TRUE(log.Contains("VMHSVMCbReqUnset: Treating powerOff cmd as completed.") ||
               log.Contains("Pending power op found, completing."));
   EXPECT_NE(StandInLog().find("dropped"), std::string::npos);
   EXPECT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "offline"; }));
   EXPECT_TRUE(WaitFor([&] { return !StandInRunning(); }));
   EXPECT_TRUE(WaitFor([&] { return log.Contains("Offline state reloaded."); }));
}

/* What the disconnect check finds once a powerOff is done. */
struct DisconnectCase {
   const char *settings;
   const char *logged;   // the check's verdict
   const char *never;    // what it never says
};

class VmhsDisconnectTest : public vmhstest::VmTest,
                           public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(VmhsDisconnectTest, TheCheckAfterAPowerOff)
{
   vmhstest::LogLines log;
   Manage();
   filetest::WriteAll(cfg_.substr(0, cfg_.rfind('/')) + "/norvane-tqx.settings",
                      GetParam().settings);
   ASSERT_EQ(Outcome(Command("powerOn", {{"keepStdio", "0"}})), "done") << StandInLog();
   ASSERT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "online"; }));
   ASSERT_EQ(Outcome(Command("powerOff")), "done") << StandInLog();
   // Either way the VM process ends, and with it the connection.
   EXPECT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "offline"; }));
   EXPECT_TRUE(WaitFor([&] { return !StandInRunning(); }));
   EXPECT_TRUE(WaitFor([&] { return log.Contains("Offline state reloaded."); }));
   EXPECT_TRUE(log.Contains(GetParam().logged));
   EXPECT_FALSE(log.Contains(GetParam().never));
}

INSTANTIATE_TEST_SUITE_P(
   Reasons, VmhsDisconnectTest,
   ::testing::Values(
      DisconnectCase{"", "Disconnect check: no reasons to stay connected.",
                     "Zestro power op in progress."},
      // The VM process still runs its own power-on: stay.
      DisconnectCase{"vmhs.holdBootstrapPowerOn = 1\n", "Zestro power op in progress.",
                     "no reasons to stay connected"}));

/* A launch that fails with a line on the VM process's standard error. */
struct LaunchFailure {
   const char *line;
   const char *expected;   // the command's outcome starts so ("%s": the configuration)
   bool thenPowerOn;       // the next powerOn, with a VM process that starts, works
};

class VmhsLaunchFailureTest : public vmhstest::VmTest,
                              public ::testing::WithParamInterface<LaunchFailure> {};

TEST_P(VmhsLaunchFailureTest, ReportsItsTextAndLeavesTheVmOffline)
{
   Manage();
   std::string settings = cfg_.substr(0, cfg_.rfind('/')) + "/norvane-tqx.settings";
   filetest::WriteAll(settings, std::string("startError = ") + GetParam().line + "\n");
   std::string expected = GetParam().expected;
   size_t at = expected.find("%s");
   if (at != std::string::npos) {
      expected.replace(at, 2, cfg_);
   }
   std::string outcome = Outcome(Command("powerOn", {{"keepStdio", "0"}}));
   EXPECT_EQ(outcome.rfind(expected, 0), 0u) << outcome;
   EXPECT_EQ(outcome.find("Transport (VMDB) error"), std::string::npos) << outcome;
   EXPECT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "offline"; }));
   EXPECT_EQ(Get(client_, vmPath_ + "tqx/execState/val"), "poweredOff");
   if (!GetParam().thenPowerOn) {
      return;
   }
   unlink(settings.c_str());
   ASSERT_EQ(Outcome(Command("powerOn", {{"keepStdio", "0"}})), "done") << StandInLog();
   ASSERT_EQ(Outcome(Command("powerOff")), "done");
   EXPECT_TRUE(WaitFor([&] { return !StandInRunning(); }));
}

INSTANTIATE_TEST_SUITE_P(
   Codes, VmhsLaunchFailureTest,
   ::testing::Values(
      LaunchFailure{"-46 cannot start", "error -46 @&!*@*@(msg.vmhs.vmCannotStart)The virtual "
                                        "machine could not start. Make sure ", false},
      LaunchFailure{"-45 cannot connect", "error -45 @&!*@*@(msg.vmhs.vmCannotConnect)", false},
      LaunchFailure{"-62 no resources", "error -62 @&!*@*@(msg.vmhs.vmRLimit)The virtual "
                                        "machine could not start due to a host resource "
                                        "limitation.", false},
      // Any other tree-database code: that code, the transport message left out.
      LaunchFailure{"-60 locked", "error -60 ", false},
      // Not a tree-database failure: the launch's own messages.
      LaunchFailure{"-11 not found", "error -44 Failed to power on '%s'.\nCould not find the "
                                     "file", true}));

struct Completion {
   std::mutex mu;
   int calls = 0;
   int result = 1;
   std::string message;
   static void Done(void *data, const char *message, int result)
   {
      auto *c = static_cast<Completion *>(data);
      std::lock_guard<std::mutex> l(c->mu);
      c->calls++;
      c->result = result;
      c->message = message != nullptr ? message : "";
   }
   int Calls()
   {
      std::lock_guard<std::mutex> l(mu);
      return calls;
   }
};

TEST_F(VmhsPowerTest, TheLaunchOfACallerCompletesThroughItsCallback)
{
   vmhstest::LogLines log;
   Manage();
   Completion started;
   ASSERT_EQ(VMHS_LaunchTQXProcess(instance_, vmPath_.c_str(), false, Completion::Done, &started),
             0);
   ASSERT_TRUE(WaitFor([&] { return started.Calls() == 1; })) << StandInLog();
   EXPECT_EQ(started.result, 0);
   EXPECT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "online"; }));
   EXPECT_TRUE(log.Contains("Mount VM Complete"));
   EXPECT_EQ(Get(client_, vmPath_ + "tqxMounted"), "1");

   // Not offline: refused at once, through the callback too.
   Completion again;
   EXPECT_EQ(VMHS_LaunchTQXProcess(instance_, vmPath_.c_str(), false, Completion::Done, &again),
             -43);
   EXPECT_EQ(again.Calls(), 1);
   EXPECT_EQ(again.result, -43);
}

TEST_F(VmhsPowerTest, AnUpgradeJobLaunchesTheVmAndRunsAfterTheMount)
{
   vmhstest::LogLines log;
   Manage();
   std::string array = vmPath_ + "tqx/upgradeJob/";
   ASSERT_EQ(Vmdb_SetCurrentPath(client_, array.c_str()), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(client_), 0);
   char rel[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_NewArrayIndex(client_, "#", rel), 0);
   std::string job = array + rel;
   if (job.back() != '/') {
      job += "/";
   }
   ASSERT_EQ(Vmdb_SetInt(client_, (job + "targetHwVersion").c_str(), 21), 0);
   ASSERT_EQ(Vmdb_SetBool(client_, (job + "force").c_str(), true), 0);
   ASSERT_EQ(Vmdb_SetBool(client_, (job + "run").c_str(), true), 0);
   ASSERT_EQ(Vmdb_EndTransaction(client_, true), 0);
   Vmdb_SetCurrentPath(client_, "/");
   ASSERT_TRUE(WaitFor([&] { return log.Contains("Mount VM Complete"); })) << StandInLog();
   // The VM went online for the job (the state is set as this is logged);
   // reading the state now would race with the stand-in, which ends once
   // the job has run.
   EXPECT_TRUE(WaitFor([&] { return log.Contains("Mounting VM complete."); }));
   // The job is handed to the VM process's tree as it was asked for.  The
   // stand-in runs it at once and, started for it alone, ends: what it read
   // is in its log.
   EXPECT_TRUE(WaitFor([&] {
      return StandInLog().find(" target 21 force 1\n") != std::string::npos;
   })) << StandInLog();
}

}  // namespace
