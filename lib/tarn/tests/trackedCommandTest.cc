// Commands the VM process reports done in its tree: a VM mounted through
// the host services and powered on (the stand-in VM process, which marks a
// tracked command done "automation.doneDelayMs" after its answer).  A
// snapshot taken or removed asks to be tracked, ends once the mark is there
// and fails with 3006 when the VM stops before it; a request that does not
// ask goes without the flag.  The host tree lists the snapshots the running
// VM process holds.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/host/tarnHost.h"
#include "tarn/snapshot/tarnConsolidate.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "tarn/vm/tarnDevice.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMPower.h"
#include "tarn/tarnProperties.h"
#include "tarn/tests/automationPeer.h"
#include "system/hostPath.h"
#include "testsupport/testFiles.h"
#include "vmdb/vmdb.h"
#include "tarnHostSetup.h"

namespace {

using automationtest::ReadFile;
using automationtest::WaitUntil;

class TrackedCommands : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      tarntest::UseHostRoot(dir_, {"vm"});
      config_ = Path("vm/vm.tqx");
      testsupport::WriteAll(config_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                     "virtualHW.version = \"19\"\nmemsize = \"512\"\n");
      ASSERT_EQ(tarntest::ConnectLocalHost(&host_), TARN_OK);
      TarnHandle job = TarnVM_OpenEx(host_, config_.c_str(),
                                     TARN_VMOPEN_MOUNT_VM_IN_VMDB | TARN_VMOPEN_ENABLE_MSG_AUTOANSWER,
                                     nullptr, 0, nullptr, 0, nullptr, nullptr);
      ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &vm_, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
   }

   void TearDown() override
   {
      if (vm_ != 0) {
         Tarn_ReleaseHandle(vm_);
      }
      CastwellRunPendingFinalReleases();
      automationtest::StopRecordedProcess(Path("vm/norvane-tqx.record"));
      TarnHost_Disconnect(host_);
      HostPath_SetRoot(nullptr);
      unsetenv(HOSTPATH_ENV);
      TempDirTest::TearDown();
      home_.Restore();
   }

   void PowerOnWithDoneDelay(long ms)
   {
      testsupport::WriteAll(Path("vm/norvane-tqx.settings"),
                            "automation.doneDelayMs = " + std::to_string(ms) + "\n");
      TarnHandle job = TarnVM_PowerOn(vm_, 0, 0, nullptr, nullptr);
      ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
   }

   std::string Log() { return ReadFile(Path("vm/norvane-tqx.log")); }

   size_t Count(const std::string &text)
   {
      std::string log = Log();
      size_t n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
         n++;
      }
      return n;
   }

   bool Logged(const std::string &text) { return Count(text) > 0; }

   /* Asks the host services to publish the VM's snapshots again: the name
    * of the first one then ("" for none). */
   std::string Refresh(VmdbCtx *ctx, const std::string &vmPath)
   {
      char rel[VMDB_PATH_SIZE];
      char real[VMDB_PATH_SIZE];
      EXPECT_GE(Vmdb_SetCurrentPath(ctx, vmPath.c_str()), 0);
      EXPECT_GE(Vmdb_NewArrayIndex(ctx, "cmd/##", rel), 0);
      EXPECT_GE(Vmdb_GetRealPath(ctx, rel, real), 0);
      std::string element = real;
      if (element.empty() || element.back() != '/') {
         element += '/';
      }
      EXPECT_GE(Vmdb_Set(ctx, (element + "op").c_str(), "refreshSnapshotState"), 0);
      EXPECT_TRUE(WaitUntil([&] { return Text(ctx, element + "status") == "done"; }))
         << Text(ctx, element + "status");
      std::string top = Text(ctx, vmPath + "snapshot/top");
      if (top.empty()) {
         return "";
      }
      if (top.back() != '/') {
         top += '/';
      }
      return Text(ctx, top + "displayName");
   }

   std::string Text(VmdbCtx *ctx, const std::string &path)
   {
      char value[256] = "";
      Vmdb_Get(ctx, path.c_str(), value, sizeof value);
      return value;
   }

   /* The VM's own handling of its stop (the host services' reload, the
    * device list read again) ends before its handle goes. */
   void SettleAfterStop()
   {
      CastwellVM *vm = CastwellVMOfHandle(vm_);
      EXPECT_TRUE(WaitUntil([&] {
         return (CastwellVMGetPowerState(vm) & TARN_POWERSTATE_POWERED_OFF) != 0;
      }));
      VmdbCtx *ctx = nullptr;
      ASSERT_GE(Vmdb_AllocCtx(CastwellGetVmdb(), &ctx), 0);
      std::string vmPath = CastwellVMHandleState(vm)->vmdbPath;
      EXPECT_TRUE(WaitUntil([&] {
         return Text(ctx, vmPath + "vmstate") == "offline" &&
                Text(ctx, vmPath + "tqx/execState/val") == "poweredOff";
      }));
      Vmdb_FreeCtx(ctx);
      EXPECT_EQ(TarnVM_UpdateDevices(vm_), TARN_OK);
      CastwellRunPendingFinalReleases();
   }

   bool Complete(TarnHandle job)
   {
      bool done = false;
      return TarnJob_CheckCompletion(job, &done) == TARN_OK && done;
   }

   TarnHandle host_ = 0;
   TarnHandle vm_ = 0;
   std::string config_;
   tarntest::SavedHome home_;
};

TEST_F(TrackedCommands, TakeAndRemoveEndWhenTheVmMarksThemDone)
{
   ASSERT_NO_FATAL_FAILURE(PowerOnWithDoneDelay(2000));
   TarnHandle job = TarnVM_CreateSnapshot(vm_, "r1", "", 0, 0, nullptr, nullptr);
   TarnHandle snapshot = 0;
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &snapshot, 0), TARN_OK) << Log();
   Tarn_ReleaseHandle(job);
   // The stand-in logs the mark before it writes it: at the job's end the
   // line is there, two seconds after the answer.
   EXPECT_EQ(Count("tracked, done in 2000 ms"), 1u) << Log();
   EXPECT_EQ(Count(" done\n"), 1u) << Log();
   EXPECT_EQ(Count("automation: request 39 requestFlags=0x20\n"), 1u) << Log();
   // What does not ask to be tracked goes without the flag.
   EXPECT_GE(Count("automation: request 50 requestFlags=0x0\n"), 1u) << Log();
   EXPECT_NE(snapshot, 0);

   job = TarnVM_RemoveSnapshot(vm_, snapshot, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   Tarn_ReleaseHandle(snapshot);
   EXPECT_EQ(Count("automation: request 15 requestFlags=0x20\n"), 1u) << Log();
   EXPECT_EQ(Count(" done\n"), 2u) << Log();
}

TEST_F(TrackedCommands, AMarkThatNeverComesFailsTheCommandWhenTheVmStops)
{
   ASSERT_NO_FATAL_FAILURE(PowerOnWithDoneDelay(-1));
   TarnHandle job = TarnVM_CreateSnapshot(vm_, "r1", "", 0, 0, nullptr, nullptr);
   ASSERT_TRUE(WaitUntil([&] { return Count("tracked, done in -1 ms") == 1; })) << Log();
   EXPECT_FALSE(Complete(job));
   pid_t pid = automationtest::RecordedPid(Path("vm/norvane-tqx.record"));
   ASSERT_GT(pid, 0);
   kill(pid, SIGTERM);
   EXPECT_EQ(TARN_ERROR_CODE(TarnJob_Wait(job, 0)), TARN_E_VM_NOT_RUNNING);
   Tarn_ReleaseHandle(job);
   SettleAfterStop();
}

/* A running VM's snapshots in the host tree are those its process holds,
 * whatever the files say; once it is off they are those of the files. */
TEST_F(TrackedCommands, TheHostTreeListsTheSnapshotsOfTheRunningVmProcess)
{
   std::string database = Path("vm/vm.tqsd");
   ASSERT_NO_FATAL_FAILURE(PowerOnWithDoneDelay(0));
   std::string before = testsupport::ReadAll(database);
   TarnHandle job = TarnVM_CreateSnapshot(vm_, "r1", "", 0, 0, nullptr, nullptr);
   TarnHandle snapshot = 0;
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &snapshot, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   Tarn_ReleaseHandle(snapshot);
   // The files do not show the snapshot (yet); the VM process does.
   testsupport::WriteAll(database, before);
   VmdbCtx *ctx = nullptr;
   ASSERT_GE(Vmdb_AllocCtx(CastwellGetVmdb(), &ctx), 0);
   std::string vmPath = CastwellVMHandleState(CastwellVMOfHandle(vm_))->vmdbPath;
   EXPECT_EQ(Refresh(ctx, vmPath), "r1");
   EXPECT_TRUE(Logged("automation: snapshot op=39 uid=1"));

   job = TarnVM_PowerOff(vm_, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   SettleAfterStop();
   EXPECT_EQ(Refresh(ctx, vmPath), "");
   Vmdb_FreeCtx(ctx);
}

/* A running VM's consolidation goes to its process (op 40, tracked) and
 * merges what a removal left behind. */
TEST_F(TrackedCommands, ARunningVmsConsolidationIsDoneByItsProcess)
{
   ASSERT_NO_FATAL_FAILURE(PowerOnWithDoneDelay(500));
   TarnHandle job = TarnVM_CreateSnapshot(vm_, "r1", "", 0, 0, nullptr, nullptr);
   TarnHandle snapshot = 0;
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &snapshot, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   // Without consolidating: the removal leaves the chain to merge.
   job = TarnVM_RemoveSnapshot(vm_, snapshot, 2, nullptr, nullptr);
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   Tarn_ReleaseHandle(snapshot);
   std::string database = Path("vm/vm.tqsd");
   EXPECT_NE(testsupport::ReadAll(database).find("snapshot.needConsolidate = \"TRUE\""),
             std::string::npos)
      << testsupport::ReadAll(database);

   job = TarnVM_ConsolidateDisks(vm_, 0, nullptr, nullptr);
   EXPECT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(Count("automation: request 40 requestFlags=0x20\n"), 1u) << Log();
   EXPECT_EQ(Count("automation: snapshot consolidate\n"), 1u) << Log();
   EXPECT_EQ(Count(" done\n"), 3u) << Log();
   EXPECT_EQ(testsupport::ReadAll(database).find("snapshot.needConsolidate = \"TRUE\""),
             std::string::npos)
      << testsupport::ReadAll(database);
}

/* The last handle of a VM may go while the VM's stop is still being
 * handled: the handling meets the handle's release, never its remains,
 * and the handle is finished once the host services let the VM go. */
TEST_F(TrackedCommands, TheLastHandleMayGoRightAfterTheVmProcessDies)
{
   ASSERT_NO_FATAL_FAILURE(PowerOnWithDoneDelay(0));
   pid_t pid = automationtest::RecordedPid(Path("vm/norvane-tqx.record"));
   ASSERT_GT(pid, 0);
   TarnHandle vm = vm_;
   vm_ = 0;
   kill(pid, SIGKILL);
   Tarn_ReleaseHandle(vm);
   EXPECT_TRUE(WaitUntil([&] {
      CastwellRunPendingFinalReleases();
      return !CastwellIsValidHandle(vm);
   }));
}

}  // namespace
