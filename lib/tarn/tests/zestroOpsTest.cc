// VM commands over Zestro: with the switch on, a running VM's commands
// reach the VM process as remote calls of its facets (the stand-in's log
// names the method) and no automation request is sent for them; with the
// switch off the same commands keep the automation socket.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/snapshot/tarnConsolidate.h"
#include "tarn/host/tarnHost.h"
#include "tarn/vm/tarnHotPlug.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/vm/tarnVMPower.h"
#include "tarn/vm/tarnZestro.h"
#include "tarn/vm/tarnZestroOps.h"
#include "tarn/tarnProperties.h"
#include "tarn/tests/automationPeer.h"
#include "tarn/tests/tarnHostSetup.h"
#include "tarn/tests/tarnTestUtil.h"
#include "tarnMsg/tarnTables.h"
#include "log/tests/logCapture.h"
#include "system/hostPath.h"
#include "snapshot/snapshot.h"
#include "testsupport/testFiles.h"
#include "zestro/zestro.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineRPC.h"

namespace {

// Holds none of the settings that the tests later look for, such as zestro.ops or
// checkpoint.vmState, so finding one of them in the file proves that a command wrote it.
const char kPlain[] = "config.version = \"8\"\nvirtualHW.version = \"19\"\nmemsize = \"256\"\n";

/* A command of a running VM and the Zestro method that should carry it. */
struct ZestroRow {
   const char *what;
   // A plain function pointer, so the rows can use only lambdas without captures; the VM handle
   // comes in as the argument.
   TarnHandle (*start)(TarnHandle vm);
   const char *object;
   const char *method;
   // Two rows may share a code: both kinds of variable write replace the same automation request
   // but go to different methods.
   int opCode;   // of the automation request it replaces
};

class ZestroOps : public testsupport::TempDirTest {
protected:
   // The directories are set up before the host connects. The mode 01777 makes the run directory
   // writable for everyone with the sticky bit set, as /tmp is. The connect job's result is a host
   // handle that TearDown has to disconnect.
   void SetUp() override
   {
      TempDirTest::SetUp();
      tarntest::UsePrivateDirs(dir_, {"home", "tmp", "root", "root/var", "root/var/run",
                                      "root/var/run/norvane", "vms"});
      chmod(Path("root/var/run/norvane").c_str(), 01777);
      TarnHandle job = TarnHost_Connect(-1, 3, nullptr, 0, nullptr, nullptr,
                                        512 | TARN_HOSTOPTION_ZESTRO, 0, nullptr, nullptr);
      ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &host_, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
   }
   void TearDown() override
   {
      if (vm_ != 0) {
         Tarn_ReleaseHandle(vm_);
      }
      tqx_.Stop(true);
      if (startup_ >= 0) {
         close(startup_);
      }
      // The switch belongs to no handle, so it would stay on for the next test if it were not
      // reset here.
      TarnZestro_SetEnabled(false);
      TarnHost_Disconnect(host_);
      HostPath_SetRoot(nullptr);
      saved_.Restore();
      TempDirTest::TearDown();
   }

   // Waits for a job whose result handle is of no interest and releases it, so a command can be
   // started and checked in one expression.
   static TarnError Done(TarnHandle job)
   {
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      return err;
   }

   /* Starts the stand-in on a new VM and opens it headless while it runs. */
   void OpenRunning(bool zestro)
   {
      // Set before the open, because the tests find the record that matches the switch on the
      // handle as soon as the VM is open.
      TarnZestro_SetEnabled(zestro);
      config_ = Path("vms/z.tqx");
      testsupport::WriteAll(config_, kPlain);
      ASSERT_TRUE(automationtest::StartStandIn(&tqx_, Path("root"), Path("vms"), config_, "", "",
                                               &startup_));
      TarnHandle job = TarnVM_OpenEx(host_, config_.c_str(),
                                     TARN_VMOPEN_MOUNT_VM_IN_VMDB | TARN_VMOPEN_HEADLESS |
                                        TARN_VMOPEN_DONT_CHECK_LOCKS,
                                     nullptr, 0, nullptr, 0, nullptr, nullptr);
      ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &vm_, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
      vm_object_ = CastwellVMOfHandle(vm_);
      ASSERT_NE(vm_object_, nullptr);
      if (zestro) {
         // The host services' power-on of a VM process ends with its
         // bootstrap; this one was started by hand.
         ZestroOnline *online = nullptr;
         ASSERT_EQ(TarnVM_GetZestroOnline(vm_, &online), TARN_OK);
         // Stays at -1 until the callback stores a final status; progress reports are passed over.
         // The variable is on this stack frame and the callback writes through its address, so the
         // wait below has to come before the return.
         std::atomic<int> status{-1};
         ZestroOnlineRPC_BootstrapPowerOn(
            online,
            [](void *data, const ZestroResult *r) {
               if (r->m_status != ZESTRO_STATUS_IN_PROGRESS) {
                  static_cast<std::atomic<int> *>(data)->store((int)r->m_status);
               }
            },
            &status, false, false);
         EXPECT_TRUE(automationtest::WaitUntil([&] { return status.load() >= 0; }));
         ZestroOnline_Release(online);
         // Checked after the release, so that a failed bootstrap does not keep the reference to
         // online.
         ASSERT_EQ(status.load(), (int)ZESTRO_STATUS_DONE) << Log();
      }
   }

   std::string Log() const { return automationtest::ReadFile(Path("vms/norvane-tqx.log")); }

   /* How often the stand-in's log names the method (a remote call over the
    * transport or a command in the VM's tree). */
   size_t Calls(const std::string &object, const std::string &method) const
   {
      std::string log = Log();
      size_t n = 0;
      for (const std::string &needle : {" " + object + "." + method + "\n", "tree command " + object + "_" + method + " at "}) {
         for (size_t at = log.find(needle); at != std::string::npos;
              at = log.find(needle, at + 1)) {
            n++;
         }
      }
      return n;
   }

   bool AutomationRequest(int opCode) const
   {
      return Log().find("automation: op=" + std::to_string(opCode) + " ") != std::string::npos;
   }

   /* Runs each row's command: it ends well through one call of its method
    * and no automation request; after then checks what is particular to it. */
   template <size_t N>
   void RunOverZestro(const ZestroRow (&rows)[N],
                      const std::function<void(const ZestroRow &)> &after = nullptr)
   {
      for (const ZestroRow &row : rows) {
         SCOPED_TRACE(row.what);
         size_t before = Calls(row.object, row.method);
         EXPECT_EQ(Done(row.start(vm_)), TARN_OK) << Log();
         EXPECT_EQ(Calls(row.object, row.method), before + 1) << Log();
         EXPECT_FALSE(AutomationRequest(row.opCode));
         if (after) {
            after(row);
         }
      }
   }

   TarnHandle host_ = 0;
   TarnHandle vm_ = 0;
   CastwellVM *vm_object_ = nullptr;
   std::string config_;
   automationtest::Child tqx_;
   int startup_ = -1;
   tarntest::SavedHome saved_;
};

TEST_F(ZestroOps, TheSwitchGivesEveryVMTheZestroRecord)
{
   ASSERT_NO_FATAL_FAILURE(OpenRunning(true));
   void *const *record = TarnZestro_GetVMClassOps();
   ASSERT_NE(record, nullptr);
   CastwellHandleState *s = CastwellVMHandleState(vm_object_);
   // The handle points at the record itself, not at a copy of it, so comparing the addresses is
   // enough.
   EXPECT_EQ(reinterpret_cast<void *const *>(s->ops), record);
   // The local record's slots are kept; the Zestro ones are written over it.
   void *const *local = TarnHalbrenVMClassOps();
   ASSERT_NE(local, nullptr);
   EXPECT_EQ(record[CASTWELL_VM_CLASS_RELEASE_OBJECT_SLOT],
             local[CASTWELL_VM_CLASS_RELEASE_OBJECT_SLOT]);
   // Slot 30 shows a local entry that was kept and slot 51 one that was replaced. Slot 24 is empty
   // in the local record, so its entry can come only from the Zestro side.
   EXPECT_EQ(record[30], local[30]);
   for (int slot : {24, 27, 51, 52, 53, 54, 55, 56, 57, 65}) {
      EXPECT_NE(record[slot], nullptr) << slot;
   }
   EXPECT_NE(record[51], local[51]);
   EXPECT_EQ(local[24], nullptr);
}

TEST_F(ZestroOps, CommandsOfARunningVMGoOverZestro)
{
   ASSERT_NO_FATAL_FAILURE(OpenRunning(true));
   // The order is part of the test: unpause needs the pause before it, the CPU, memory and disk
   // rows run inside the batch that "begin batch" opens, and the reset comes after the commit.
   const ZestroRow rows[] = {
      {"pause", [](TarnHandle vm) { return TarnVM_Pause(vm, 0, 0, nullptr, nullptr); },
       "VMAutomation", "PauseVM", TARN_COMMAND_VM_PAUSE},
      {"unpause", [](TarnHandle vm) { return TarnVM_Unpause(vm, 0, 0, nullptr, nullptr); },
       "VMAutomation", "UnpauseVM", TARN_COMMAND_VM_UNPAUSE},
      {"guest variable",
       [](TarnHandle vm) {
          return TarnVM_WriteVariable(vm, 1, "guest.color", "blue", 0, nullptr, nullptr);
       },
       "VMVariable", "WriteGuestVariable", TARN_COMMAND_WRITE_VARIABLE},
      {"configuration variable",
       [](TarnHandle vm) {
          return TarnVM_WriteVariable(vm, 2, "zestro.ops", "yes", 0, nullptr, nullptr);
       },
       "VMVariable", "SetConfig", TARN_COMMAND_WRITE_VARIABLE},
      {"begin batch",
       [](TarnHandle vm) { return TarnVM_HotPlugBeginBatch(vm, 0, nullptr, nullptr); },
       "HotPlugManager", "BeginBatch", TARN_COMMAND_HOT_PLUG_BEGIN_BATCH},
      {"CPUs", [](TarnHandle vm) { return TarnVM_HotPlugCPU(vm, 4, nullptr, nullptr); },
       "HotPlugManager", "UpdateNumVCPUs", TARN_COMMAND_HOT_PLUG_CPU},
      {"memory", [](TarnHandle vm) { return TarnVM_HotPlugMemory(vm, 1024, nullptr, nullptr); },
       "HotPlugManager", "ResizeMemory", TARN_COMMAND_HOT_PLUG_MEMORY},
      {"extend disk",
       [](TarnHandle vm) {
          return TarnVM_HotExtendDisk(vm, 0, "z.tqdk", 0, 1, 4096, nullptr, nullptr);
       },
       "HotPlugManager", "ExtendDisk", TARN_COMMAND_HOT_EXTEND_DISK},
      {"commit batch",
       [](TarnHandle vm) { return TarnVM_HotPlugCommitBatch(vm, 1, nullptr, nullptr); },
       "HotPlugManager", "EndBatch", TARN_COMMAND_HOT_PLUG_COMMIT_BATCH},
      {"reset", [](TarnHandle vm) { return TarnVM_Reset(vm, 0, nullptr, nullptr); },
       "PowerState", "InitiateReset", TARN_COMMAND_VM_RESET},
   };
   // The batch id has to be looked at between two rows, since the commit row sets it back to 0.
   // This is the reason RunOverZestro takes a callback.
   RunOverZestro(rows, [this](const ZestroRow &row) {
      if (row.opCode == TARN_COMMAND_HOT_PLUG_BEGIN_BATCH) {
         EXPECT_EQ(vm_object_->hotPlugBatchId, 1);   // the VM process's batch
      }
   });
   EXPECT_EQ(vm_object_->hotPlugBatchId, 0);
   EXPECT_NE(Log().find("hot plug batch 1 committed"), std::string::npos);
   // Adapter 0 and target 1 are the numbers passed in the "extend disk" row. The sector count is
   // left open.
   EXPECT_NE(Log().find("hot plug extend disk z.tqdk adapter=0 target=1 sectors="),
             std::string::npos);
   // The pause and unpause rows ran as a pair, so no paused bit may be left in the power state.
   EXPECT_EQ(CastwellVMGetPowerState(vm_object_) & TARN_POWERSTATE_PAUSED, 0);
   // The configuration variable reached the VM process's configuration.
   EXPECT_NE(testsupport::ReadAll(config_).find("zestro.ops = \"yes\""), std::string::npos);
}

TEST_F(ZestroOps, ToolsAndConsolidateGoOverZestro)
{
   ASSERT_NO_FATAL_FAILURE(OpenRunning(true));
   // The two install rows differ in the options: 0 waits on Install, while 0x2 goes to
   // InitiateInstall. Both replace the same automation request. Cancel follows the second one.
   const ZestroRow rows[] = {
      {"install tools",
       [](TarnHandle vm) { return TarnVM_InstallTools(vm, 0, "--quiet", nullptr, nullptr); },
       "ToolsInstallManager", "Install", TARN_COMMAND_INSTALL_TOOLS},
      {"start installing tools",
       [](TarnHandle vm) { return TarnVM_InstallTools(vm, 0x2, nullptr, nullptr, nullptr); },
       "ToolsInstallManager", "InitiateInstall", TARN_COMMAND_INSTALL_TOOLS},
      {"cancel installing tools",
       [](TarnHandle vm) { return TarnVM_CancelInstallToolsInGuest(vm, 0, nullptr, nullptr); },
       "ToolsInstallManager", "CancelInstall", TARN_COMMAND_CANCEL_INSTALL_TOOLS},
      {"consolidate",
       [](TarnHandle vm) { return TarnVM_ConsolidateDisks(vm, 0, nullptr, nullptr); },
       "Snapshot", "Consolidate", TARN_COMMAND_CONSOLIDATE_RUNNING_VM_SNAPSHOT},
   };
   RunOverZestro(rows);
}

// A powered-off VM opened over Zestro consolidates through its offline
// handle, without a VM process.
TEST_F(ZestroOps, AStoppedVMConsolidatesThroughItsOfflineHandle)
{
   TarnZestro_SetEnabled(true);
   config_ = Path("vms/z.tqx");
   testsupport::WriteAll(config_, kPlain);
   int32_t uid = 0;
   // Gives the VM a snapshot before it is opened, so the consolidation has a snapshot tree to work
   // on. The test later finds "base" still recorded in z.tqsd.
   ASSERT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, "base", "", 0, 0, nullptr, 0,
                           nullptr, nullptr, &uid, nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   TarnHandle job = TarnVM_OpenEx(host_, config_.c_str(), TARN_VMOPEN_MOUNT_VM_IN_VMDB, nullptr,
                                  0, nullptr, 0, nullptr, nullptr);
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &vm_, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   logtest::Capture capture("zestroOps");
   // The capture is attached after the open and before the consolidation, so the line it is
   // searched for comes from that call.
   ASSERT_TRUE(Log_AddOutput(&capture.base));
   EXPECT_EQ(Done(TarnVM_ConsolidateDisks(vm_, 0, nullptr, nullptr)), TARN_OK);
   EXPECT_TRUE(tarntest::Logged(capture, "CastwellAsyncOp_ConsolidateOfflineVmSnapshot. Call "
                                         "Zestro Snapshot Consolidate"));
   EXPECT_TRUE(testsupport::ReadAll(Path("vms/z.tqsd")).find("base") != std::string::npos);
   EXPECT_FALSE(testsupport::Exists(Path("vms/norvane-tqx.log")));
}

TEST_F(ZestroOps, AHotAddAndRemoveGoOverZestroAndEndWithTheTree)
{
   ASSERT_NO_FATAL_FAILURE(OpenRunning(true));
   // Builds the property list that names a device's place. A negative bus leaves bus and slot out,
   // so the add lets the other side choose; the removal gives both. The trailing 0 ends each
   // variable argument list. The caller releases the handle.
   auto list = [](int32_t bus, int32_t slot) {
      TarnHandle l = 0;
      EXPECT_EQ(Tarn_CreateTemporaryObject(TARN_HANDLETYPE_PROPERTY_LIST, &l), TARN_OK);
      EXPECT_EQ(TarnPropertyList_AppendProperties(l, TARN_PROPERTY_DEVICE_CONTROLLER_TYPE, 0, 0),
                TARN_OK);
      if (bus >= 0) {
         EXPECT_EQ(TarnPropertyList_AppendProperties(l, TARN_PROPERTY_DEVICE_CONTROLLER_BUSNUM,
                                                     bus, TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM,
                                                     slot, 0),
                   TARN_OK);
      }
      return l;
   };
   TarnHandle device = list(-1, -1);
   EXPECT_EQ(Done(TarnVM_HotAddDevice(vm_, TARN_DEVICE_TYPE_DISK, device, 5, 0, nullptr,
                                      nullptr)),
             TARN_OK)
      << Log();
   EXPECT_EQ(Calls("HotPlugManager", "AddDevice"), 1u);
   EXPECT_FALSE(AutomationRequest(TARN_COMMAND_HOT_ADD_DEVICE));
   // Logged by the stand-in after its commit: it may follow the job's end.
   EXPECT_TRUE(automationtest::WaitUntil([&] {
      return Log().find("hot added scsiDev adapter=0 target=1 in the tree") != std::string::npos;
   }));
   TarnHandle removal = list(0, 1);
   EXPECT_EQ(Done(TarnVM_HotRemoveDevice(vm_, TARN_DEVICE_TYPE_DISK, removal, nullptr, nullptr)),
             TARN_OK)
      << Log();
   EXPECT_EQ(Calls("HotPlugManager", "RemoveDevice"), 1u);
   EXPECT_FALSE(AutomationRequest(TARN_COMMAND_HOT_REMOVE_DEVICE));
   Tarn_ReleaseHandle(device);
   Tarn_ReleaseHandle(removal);
}

TEST_F(ZestroOps, ASnapshotOfARunningVMIsTakenOverZestro)
{
   ASSERT_NO_FATAL_FAILURE(OpenRunning(true));
   TarnHandle job = TarnVM_CreateSnapshot(vm_, "over zestro", "taken by the VM process", 0, 0,
                                          nullptr, nullptr);
   TarnHandle snapshot = 0;
   // The job's result is a snapshot handle of its own. It stays valid after the job is released
   // and needs its own release at the end.
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &snapshot, 0), TARN_OK) << Log();
   Tarn_ReleaseHandle(job);
   EXPECT_EQ(Calls("Snapshot", "Take"), 1u) << Log();
   EXPECT_FALSE(AutomationRequest(TARN_COMMAND_CREATE_RUNNING_VM_SNAPSHOT));
   ASSERT_NE(snapshot, 0);
   char *name = nullptr;
   EXPECT_EQ(Tarn_GetProperties(snapshot, TARN_PROPERTY_SNAPSHOT_DISPLAYNAME, &name, 0), TARN_OK);
   EXPECT_STREQ(name, "over zestro");
   // String properties come back as heap copies that the caller frees.
   free(name);
   Tarn_ReleaseHandle(snapshot);
}

TEST_F(ZestroOps, APowerOffGoesOverZestroAndEndsTheVM)
{
   ASSERT_NO_FATAL_FAILURE(OpenRunning(true));
   EXPECT_EQ(Done(TarnVM_PowerOff(vm_, 0, nullptr, nullptr)), TARN_OK);
   EXPECT_EQ(Calls("PowerState", "InitiatePowerOff"), 1u) << Log();
   EXPECT_FALSE(AutomationRequest(TARN_COMMAND_VM_POWEROFF));
   // The power state is polled because the VM object may learn of the change after the job has
   // ended.
   EXPECT_TRUE(automationtest::WaitUntil(
      [&] { return (CastwellVMGetPowerState(vm_object_) & TARN_POWERSTATE_POWERED_OFF) != 0; }));
}

TEST_F(ZestroOps, ASuspendGoesOverZestroAndLeavesTheSavedState)
{
   ASSERT_NO_FATAL_FAILURE(OpenRunning(true));
   EXPECT_EQ(Done(TarnVM_Suspend(vm_, 0, nullptr, nullptr)), TARN_OK) << Log();
   EXPECT_EQ(Calls("PowerState", "InitiateSuspend"), 1u) << Log();
   EXPECT_FALSE(AutomationRequest(TARN_COMMAND_VM_SUSPEND));
   EXPECT_TRUE(automationtest::WaitUntil(
      [&] { return (CastwellVMGetPowerState(vm_object_) & TARN_POWERSTATE_SUSPENDED) != 0; }));
   // A suspend leaves two traces: the state file, and the entry in the configuration that refers
   // to it.
   EXPECT_TRUE(testsupport::Exists(Path("vms/z.tqss")));
   EXPECT_NE(testsupport::ReadAll(config_).find("checkpoint.vmState = "), std::string::npos);
}

TEST_F(ZestroOps, WithTheSwitchOffAVMKeepsTheLocalRecord)
{
   TarnZestro_SetEnabled(false);
   std::string config = Path("vms/local.tqx");
   testsupport::WriteAll(config, kPlain);
   TarnHandle job = TarnVM_OpenEx(host_, config.c_str(), 0, nullptr, 0, nullptr, 0, nullptr,
                                  nullptr);
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &vm_, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   CastwellVM *object = CastwellVMOfHandle(vm_);
   ASSERT_NE(object, nullptr);
   // With the switch off the handle carries the local record's own address, the counterpart of the
   // first test's comparison.
   EXPECT_EQ(reinterpret_cast<void *const *>(CastwellVMHandleState(object)->ops),
             TarnHalbrenVMClassOps());
}

// Needs no host or VM, so it is a plain test without the fixture.
TEST(ZestroOpsCompletion, ACompletionOfAGoneOperationDoesNothing)
{
   ZestroResult result;
   Zestro_InitResult(&result);
   for (uint32_t status : {ZESTRO_STATUS_IN_PROGRESS, ZESTRO_STATUS_DONE, ZESTRO_STATUS_ERROR}) {
      result.m_status = status;
      // The cookie is a number that belongs to no operation. A completion has to look it up before
      // use; one that dereferenced it would crash here. Three statuses times three completions
      // make nine calls.
      void *cookie = (void *)(uintptr_t)0x7777123455ull;
      ZestroCmdCallbackCompleteAsyncOp(cookie, &result);
      ZestroPowerOpCompleteAsyncOp(cookie, &result);
      ZestroResetCompleteAsyncOp(cookie, &result);
   }
   Zestro_ClearResult(&result);
}

} // namespace
