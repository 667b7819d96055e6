// The power operations of a VM handle: power on through the tree (the host
// services in process launch the built stand-in VM process), power off,
// reset, suspend and resume over its automation socket, with the power
// state seen at every event 5; the options as they go out; and power
// requests of a VM that is marked on but has no socket.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/vm/tarnVMPower.h"
#include "tarn/tarnProperties.h"
#include "tarn/tests/automationPeer.h"
#include "tarnMsg/tarnTables.h"
#include "system/hostPath.h"
#include "testsupport/testFiles.h"
#include "zestroOnline/zestroOnline.h"
#include "tarnHostSetup.h"

namespace {

using automationtest::Lines;
using automationtest::ReadFile;
using automationtest::WaitUntil;

constexpr int32_t kOff = TARN_POWERSTATE_POWERED_OFF;
constexpr int32_t kPoweringOn = TARN_POWERSTATE_POWERING_ON;
constexpr int32_t kOn = TARN_POWERSTATE_POWERED_ON;
constexpr int32_t kSuspended = TARN_POWERSTATE_SUSPENDED;
constexpr int32_t kResuming = TARN_POWERSTATE_RESUMING;
/* Bits these sequences leave to the connection (CONNECTED comes with the
 * device state, reported with event 26), the tools and the pause state. */
constexpr int32_t kIgnored =
   TARN_POWERSTATE_CONNECTED | TARN_POWERSTATE_TOOLS_RUNNING | TARN_POWERSTATE_PAUSED;

struct Seen {
   std::mutex lock;
   CastwellVM *vm = nullptr;
   std::vector<int32_t> states;   /* at each event 5, repeats folded */
};

void OnPowerEvent(TarnHandle, int eventType, TarnHandle, void *clientData)
{
   Seen *seen = static_cast<Seen *>(clientData);
   if (eventType != TARN_EVENTTYPE_POWER_STATE) {
      return;
   }
   std::lock_guard<std::mutex> l(seen->lock);
   int32_t state = CastwellVMGetPowerState(seen->vm) & ~kIgnored;
   if (seen->states.empty() || seen->states.back() != state) {
      seen->states.push_back(state);
   }
}

class TarnPower : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      tarntest::UseHostRoot(dir_, {"vm"});
      config_ = Path("vm/vm.tqx");
      testsupport::WriteAll(config_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                     "virtualHW.version = \"19\"\nmemsize = \"512\"\n");
      TarnHandle job = tarntest::StartHostConnect();
      ASSERT_NE(job, 0u);
      ASSERT_EQ(tarntest::WaitForHost(job, &host_), TARN_OK);
   }

   void TearDown() override
   {
      if (vmHandle_ != 0) {
         Tarn_CancelEventSubscription(vmHandle_, TARN_EVENTTYPE_POWER_STATE, OnPowerEvent,
                                      &seen_);
         Tarn_ReleaseHandle(vmHandle_);
         CastwellRunPendingFinalReleases();
      }
      automationtest::StopRecordedProcess(Path("vm/norvane-tqx.record"));
      if (host_ != 0) {
         TarnHost_Disconnect(host_);
      }
      HostPath_SetRoot(nullptr);
      unsetenv(HOSTPATH_ENV);
      TempDirTest::TearDown();
   }

   pid_t StandInPid() const
   {
      return automationtest::RecordedPid(Path("vm/norvane-tqx.record"));
   }

   /* Opens the VM as brennet does (not kept mounted, questions answered). */
   CastwellVM *Open()
   {
      TarnHandle job = TarnVM_OpenEx(host_, config_.c_str(), 9, nullptr, 0, nullptr, 0,
                                     nullptr, nullptr);
      EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &vmHandle_, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
      seen_.vm = CastwellVMOfHandle(vmHandle_);
      Tarn_SubscribeToEvents(vmHandle_, TARN_EVENTTYPE_POWER_STATE, OnPowerEvent, &seen_);
      return seen_.vm;
   }

   TarnError Wait(TarnHandle job)
   {
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      return err;
   }

   /* Events are delivered after their change, so one delivery may already
    * see the next change: what is seen is the sequence or a part of it, and
    * always its first and last state. */
   void ExpectSequence(const std::vector<int32_t> &expected)
   {
      std::vector<int32_t> seen = SeenUntil(expected.back());
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.front(), expected.front()) << Text(seen);
      size_t at = 0;
      for (int32_t state : seen) {
         while (at < expected.size() && expected[at] != state) {
            at++;
         }
         EXPECT_LT(at, expected.size()) << "unexpected " << state << " in " << Text(seen);
      }
   }

   static std::string Text(const std::vector<int32_t> &states)
   {
      std::string s;
      for (int32_t v : states) {
         s += std::to_string(v) + " ";
      }
      return s;
   }

   /* The states seen from now on, once the last one is final. */
   std::vector<int32_t> SeenUntil(int32_t final)
   {
      EXPECT_TRUE(WaitUntil([&] {
         std::lock_guard<std::mutex> l(seen_.lock);
         return !seen_.states.empty() && seen_.states.back() == final;
      })) << Dump();
      std::lock_guard<std::mutex> l(seen_.lock);
      std::vector<int32_t> out = seen_.states;
      seen_.states.clear();
      return out;
   }

   std::string Dump()
   {
      std::lock_guard<std::mutex> l(seen_.lock);
      std::string s;
      for (int32_t v : seen_.states) {
         s += std::to_string(v) + " ";
      }
      return s;
   }

   std::string LastPowerRequest() const
   {
      std::string last;
      for (const std::string &l : Lines(ReadFile(Path("vm/norvane-tqx.log")))) {
         size_t at = l.find("automation: op=");
         if (at != std::string::npos && l.find("options=") != std::string::npos) {
            last = l.substr(at);
         }
      }
      return last;
   }

   TarnHandle host_ = 0;
   TarnHandle vmHandle_ = 0;
   std::string config_;
   Seen seen_;
   tarntest::SavedHome savedHome_;
};

TEST_F(TarnPower, OnThroughTheTreeThenOffWithEventFiveAtEachChange)
{
   CastwellVM *vm = Open();
   ASSERT_NE(vm, nullptr);
   ASSERT_EQ(CastwellVMGetPowerState(vm), kOff);
   /* Twice in a row: the second finds the first under way and ends at
    * once; one VM process. */
   TarnHandle first = TarnVM_PowerOn(vmHandle_, 0, 0, nullptr, nullptr);
   TarnHandle second = TarnVM_PowerOn(vmHandle_, 0, 0, nullptr, nullptr);
   ASSERT_EQ(Wait(second), TARN_OK);
   ASSERT_EQ(Wait(first), TARN_OK);
   ExpectSequence({kOff | kPoweringOn, kPoweringOn, kOn});
   int started = 0;
   for (const std::string &l : Lines(ReadFile(Path("vm/norvane-tqx.log")))) {
      started += l.find("norvane-tqx: serving") != std::string::npos;
   }
   EXPECT_EQ(started, 1);
   EXPECT_NE(CastwellVMGetPowerState(vm) & TARN_POWERSTATE_CONNECTED, 0);
   EXPECT_TRUE(ZestroOnline_IsTqxAlive(config_.c_str()));

   /* On already: nothing is started. */
   ASSERT_EQ(Wait(TarnVM_PowerOn(vmHandle_, 0, 0, nullptr, nullptr)), TARN_OK);

   /* REQUIRE_SCRIPTS with DONT_RUN_SCRIPTS goes out as RUN_SCRIPTS with
    * REQUIRE_SCRIPTS. */
   pid_t pid = StandInPid();
   ASSERT_EQ(Wait(TarnVM_PowerOff(vmHandle_,
                                  TARN_VMPOWEROP_REQUIRE_SCRIPTS |
                                     TARN_VMPOWEROP_DONT_RUN_SCRIPTS,
                                  nullptr, nullptr)),
             TARN_OK);
   EXPECT_EQ(LastPowerRequest(), "automation: op=1 flags=0x1 signed=0 options=0x5");
   ExpectSequence({kOn | TARN_POWERSTATE_POWERING_OFF, kOff});
   EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
   EXPECT_EQ(vm->liveState->connection.socket, nullptr);

   /* Off: power off, reset and suspend are refused. */
   EXPECT_EQ(TARN_ERROR_CODE(Wait(TarnVM_PowerOff(vmHandle_, 0, nullptr, nullptr))),
             TARN_E_VM_NOT_RUNNING);
   EXPECT_EQ(TARN_ERROR_CODE(Wait(TarnVM_Reset(vmHandle_, 0, nullptr, nullptr))),
             TARN_E_VM_NOT_RUNNING);
   EXPECT_EQ(TARN_ERROR_CODE(Wait(TarnVM_Suspend(vmHandle_, 0, nullptr, nullptr))),
             TARN_E_VM_NOT_RUNNING);
   EXPECT_EQ(TARN_ERROR_CODE(Wait(TarnVM_PowerOn(
                vmHandle_, TARN_VMPOWEROP_CONNECT_TO_RUNNING_VM, 0, nullptr, nullptr))),
             TARN_E_VM_NOT_RUNNING);
}

TEST_F(TarnPower, ResetSuspendAndResume)
{
   CastwellVM *vm = Open();
   ASSERT_NE(vm, nullptr);
   ASSERT_EQ(Wait(TarnVM_PowerOn(vmHandle_, 0, 0, nullptr, nullptr)), TARN_OK);
   SeenUntil(kOn);

   ASSERT_EQ(Wait(TarnVM_Reset(vmHandle_, TARN_VMPOWEROP_USE_POWERTYPE_CONFIG, nullptr,
                               nullptr)),
             TARN_OK);
   EXPECT_EQ(LastPowerRequest(), "automation: op=2 flags=0x1 signed=0 options=0x20");
   ExpectSequence({kOn | TARN_POWERSTATE_RESETTING, kOn});

   /* RUN_SCRIPTS clears USE_POWERTYPE_CONFIG. */
   pid_t pid = StandInPid();
   ASSERT_EQ(Wait(TarnVM_Suspend(vmHandle_,
                                 TARN_VMPOWEROP_RUN_SCRIPTS |
                                    TARN_VMPOWEROP_USE_POWERTYPE_CONFIG,
                                 nullptr, nullptr)),
             TARN_OK);
   EXPECT_EQ(LastPowerRequest(), "automation: op=3 flags=0x1 signed=0 options=0x1");
   ExpectSequence({kOn | TARN_POWERSTATE_SUSPENDING, kSuspended});
   EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));

   ASSERT_EQ(Wait(TarnVM_PowerOn(vmHandle_, 0, 0, nullptr, nullptr)), TARN_OK);
   ExpectSequence({kSuspended | kPoweringOn | kResuming, kPoweringOn | kResuming, kOn});
   ASSERT_EQ(Wait(TarnVM_PowerOff(vmHandle_, 0, nullptr, nullptr)), TARN_OK);
   SeenUntil(kOff);
}

TEST_F(TarnPower, AnUnmountedVmIsMountedForItsUpgradeAndUnmountedAfter)
{
   CastwellVM *vm = Open();
   ASSERT_NE(vm, nullptr);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   ASSERT_EQ(s->vmdbPath, nullptr);
   ASSERT_EQ(Wait(TarnVM_UpgradeVirtualHardware(vmHandle_, 0, nullptr, nullptr)), TARN_OK);
   EXPECT_NE(ReadFile(config_).find("virtualHW.version = \"21\""), std::string::npos)
      << ReadFile(config_);
   CastwellSDKLockHandleState(s);
   EXPECT_EQ(s->vmdbPath, nullptr);
   EXPECT_EQ(vm->openOptions & TARN_VMOPEN_TEMP_VMDB_MOUNT, 0u);
   CastwellSDKUnlockHandleState(s);
   /* The VM process started for the upgrade ends with it. */
   pid_t pid = StandInPid();
   EXPECT_TRUE(WaitUntil([&] { return pid <= 0 || kill(pid, 0) != 0; }));
}

TEST(TarnPowerOptions, NormalisedAsTheyGoOut)
{
   const struct {
      int32_t in, out;
   } kRows[] = {
      {TARN_VMPOWEROP_REQUIRE_SCRIPTS | TARN_VMPOWEROP_DONT_RUN_SCRIPTS,
       TARN_VMPOWEROP_REQUIRE_SCRIPTS | TARN_VMPOWEROP_RUN_SCRIPTS},
      {TARN_VMPOWEROP_REQUIRE_SCRIPTS | TARN_VMPOWEROP_USE_POWERTYPE_CONFIG,
       TARN_VMPOWEROP_REQUIRE_SCRIPTS | TARN_VMPOWEROP_RUN_SCRIPTS},
      {TARN_VMPOWEROP_RUN_SCRIPTS | TARN_VMPOWEROP_USE_POWERTYPE_CONFIG,
       TARN_VMPOWEROP_RUN_SCRIPTS},
      {TARN_VMPOWEROP_DONT_RUN_SCRIPTS | TARN_VMPOWEROP_USE_POWERTYPE_CONFIG | 0x40,
       TARN_VMPOWEROP_DONT_RUN_SCRIPTS | 0x40},
      {TARN_VMPOWEROP_USE_POWERTYPE_CONFIG, TARN_VMPOWEROP_USE_POWERTYPE_CONFIG},
      {0, 0},
   };
   for (const auto &row : kRows) {
      EXPECT_EQ(CastwellVMNormalizePowerOptions(row.in), row.out) << row.in;
   }
}

class TarnGuiProgram : public testsupport::TempDirTest {
protected:
   void TearDown() override
   {
      unsetenv("NORVANE_BINDIR");
      testsupport::TempDirTest::TearDown();
   }
};

TEST_F(TarnGuiProgram, OnlyARegularFileIsTakenAlsoThroughALink)
{
   ASSERT_EQ(mkdir(Path("real").c_str(), 0755), 0);
   testsupport::WriteAll(Path("real/program"), "#!/bin/sh\n");
   const struct {
      const char *what;
      void (*make)(const std::string &dir, const std::string &at);
      bool found;
   } kCases[] = {
      {"a file", [](const std::string &, const std::string &at) {
          testsupport::WriteAll(at, "#!/bin/sh\n");
       }, true},
      {"a link to a file", [](const std::string &dir, const std::string &at) {
          ASSERT_EQ(symlink((dir + "/real/program").c_str(), at.c_str()), 0);
       }, true},
      {"a link to nothing", [](const std::string &dir, const std::string &at) {
          ASSERT_EQ(symlink((dir + "/real/none").c_str(), at.c_str()), 0);
       }, false},
      {"a link to a directory", [](const std::string &dir, const std::string &at) {
          ASSERT_EQ(symlink((dir + "/real").c_str(), at.c_str()), 0);
       }, false},
      {"a directory", [](const std::string &, const std::string &at) {
          ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
       }, false},
   };
   int n = 0;
   for (const auto &c : kCases) {
      SCOPED_TRACE(c.what);
      std::string bin = Path("bin" + std::to_string(n++));
      ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
      c.make(dir_, bin + "/norvane");
      setenv("NORVANE_BINDIR", bin.c_str(), 1);
      int32_t type = 0;
      char *program = CastwellVMBuildGUIPathName(3, &type);
      EXPECT_EQ(program != nullptr, c.found);
      EXPECT_EQ(type, c.found ? 3 : 1);
      if (program != nullptr) {
         EXPECT_EQ(std::string(program), bin + "/norvane");
      }
      free(program);
   }
}

TEST_F(TarnPower, MarkedOnWithoutASocketPowerOffAndSuspendSendNothing)
{
   CastwellVM *vm = Open();
   ASSERT_NE(vm, nullptr);
   /* Marked on, no socket: the state the open leaves, by hand. */
   CastwellVMSetPowerState(vm, TARN_POWERSTATE_POWERED_ON);
   ASSERT_EQ(Wait(TarnVM_Suspend(vmHandle_, 0, nullptr, nullptr)), TARN_OK);
   EXPECT_EQ(CastwellVMGetPowerState(vm), TARN_POWERSTATE_POWERED_ON);
   ASSERT_EQ(Wait(TarnVM_PowerOff(vmHandle_, TARN_VMPOWEROP_USE_POWERTYPE_CONFIG, nullptr,
                                  nullptr)),
             TARN_OK);
   /* POWERING_OFF stays until the tree or the socket reports the VM off. */
   EXPECT_EQ(CastwellVMGetPowerState(vm),
             TARN_POWERSTATE_POWERED_ON | TARN_POWERSTATE_POWERING_OFF);
   EXPECT_EQ(ReadFile(Path("vm/norvane-tqx.log")), "");
   /* Reset needs the socket. */
   EXPECT_EQ(TARN_ERROR_CODE(Wait(TarnVM_Reset(vmHandle_, 0, nullptr, nullptr))),
             TARN_E_CANNOT_CONNECT_TO_VM);
   EXPECT_EQ(CastwellVMGetPowerState(vm) & TARN_POWERSTATE_RESETTING, 0);
}

}  // namespace
