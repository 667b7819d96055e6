// Hot plug on a running VM (the host services launch the stand-in VM
// process, whose tree is the VM's): the single-value requests and the disk
// extension go out as the stand-in logs them; a device add completes only
// once the VM's tree shows the device, a removal at its reply while the
// device is still listed and with event 28 once it has gone; a VM that is
// not running and arguments of the wrong kind are refused.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/host/tarnHost.h"
#include "tarn/vm/tarnHotPlug.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMPower.h"
#include "tarn/tarnProperties.h"
#include "tarn/tests/automationPeer.h"
#include "tarnMsg/tarnTables.h"
#include "system/hostPath.h"
#include "testsupport/testFiles.h"
#include "tarnHostSetup.h"

namespace {

using automationtest::Lines;
using automationtest::ReadFile;
using automationtest::WaitUntil;

std::atomic<int> deviceOpsDone{0};

void OnVMEvent(TarnHandle, int eventType, TarnHandle, void *)
{
   if (eventType == TARN_EVENTTYPE_HOT_DEVICE_OP_DONE) {
      deviceOpsDone++;
   }
}

class TarnHotPlug : public testsupport::TempDirTest {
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
      Tarn_SubscribeToEvents(vm_, TARN_EVENTTYPE_HOT_DEVICE_OP_DONE, OnVMEvent, nullptr);
   }

   void TearDown() override
   {
      if (vm_ != 0) {
         Tarn_CancelEventSubscription(vm_, TARN_EVENTTYPE_HOT_DEVICE_OP_DONE, OnVMEvent, nullptr);
         Tarn_ReleaseHandle(vm_);
      }
      for (TarnHandle h : handles_) {
         Tarn_ReleaseHandle(h);
      }
      CastwellRunPendingFinalReleases();
      automationtest::StopRecordedProcess(Path("vm/norvane-tqx.record"));
      TarnHost_Disconnect(host_);
      HostPath_SetRoot(nullptr);
      unsetenv(HOSTPATH_ENV);
      TempDirTest::TearDown();
      home_.Restore();
   }

   TarnError Wait(TarnHandle job)
   {
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      return err;
   }

   bool Complete(TarnHandle job)
   {
      bool done = false;
      return TarnJob_CheckCompletion(job, &done) == TARN_OK && done;
   }

   bool Logged(const std::string &text)
   {
      for (const std::string &l : Lines(ReadFile(Path("vm/norvane-tqx.log")))) {
         if (l.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   TarnHandle DeviceList(int32_t controllerType, int32_t bus, int32_t slot)
   {
      TarnHandle list = 0;
      EXPECT_EQ(Tarn_CreateTemporaryObject(TARN_HANDLETYPE_PROPERTY_LIST, &list), TARN_OK);
      EXPECT_EQ(TarnPropertyList_AppendProperties(list, TARN_PROPERTY_DEVICE_CONTROLLER_TYPE,
                                                  controllerType, 0),
                TARN_OK);
      if (bus >= 0) {
         EXPECT_EQ(TarnPropertyList_AppendProperties(list, TARN_PROPERTY_DEVICE_CONTROLLER_BUSNUM,
                                                     bus, TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM,
                                                     slot, 0),
                   TARN_OK);
      }
      handles_.push_back(list);
      return list;
   }

   bool Present(bool scsi, int32_t adapter, int32_t target)
   {
      CastwellVM *vm = CastwellVMOfHandle(vm_);
      CastwellHandleState *s = CastwellVMHandleState(vm);
      CastwellHeldLock l(s);
      return TarnVM_IsDevicePresent(vm, TARN_DEVICE_TYPE_DISK, scsi, !scsi, adapter, target);
   }

   TarnHandle host_ = 0;
   TarnHandle vm_ = 0;
   std::string config_;
   std::vector<TarnHandle> handles_;
   tarntest::SavedHome home_;
};

TEST_F(TarnHotPlug, RequestsNeedARunningVMAndGoOutAsTheyAreGiven)
{
   EXPECT_EQ(TARN_ERROR_CODE(Wait(TarnVM_HotPlugCPU(vm_, 4, nullptr, nullptr))),
             TARN_E_VM_NOT_RUNNING);
   EXPECT_EQ(TARN_ERROR_CODE(Wait(TarnVM_HotPlugCPU(0x123456, 4, nullptr, nullptr))),
             TARN_E_INVALID_ARG);
   ASSERT_EQ(Wait(TarnVM_PowerOn(vm_, 0, 0, nullptr, nullptr)), TARN_OK);

   const struct {
      TarnHandle (*call)(TarnHandle, uint32_t, TarnEventProc, void *);
      uint32_t value;
      const char *line;
   } kRows[] = {
      {TarnVM_HotPlugBeginBatch, 3, "automation: hot plug op=158 value=3"},
      {TarnVM_HotPlugCPU, 4, "automation: hot plug op=136 value=4"},
      {TarnVM_HotPlugMemory, 2048, "automation: hot plug op=137 value=2048"},
      {TarnVM_HotChangeMonitorType, 2, "automation: hot plug op=196 value=2"},
   };
   for (const auto &row : kRows) {
      EXPECT_EQ(Wait(row.call(vm_, row.value, nullptr, nullptr)), TARN_OK) << row.line;
      EXPECT_TRUE(WaitUntil([&] { return Logged(row.line); })) << row.line;
   }
   // A commit whose reply does not announce a remount completes at once.
   EXPECT_EQ(Wait(TarnVM_HotPlugCommitBatch(vm_, 7, nullptr, nullptr)), TARN_OK);
   EXPECT_TRUE(WaitUntil([&] { return Logged("automation: hot plug op=159 value=1"); }));

   EXPECT_EQ(TARN_ERROR_CODE(Wait(TarnVM_HotExtendDisk(vm_, 0, nullptr, 0, 1, 1, nullptr,
                                                       nullptr))),
             TARN_E_INVALID_ARG);
   EXPECT_EQ(TARN_ERROR_CODE(Wait(TarnVM_HotExtendDisk(vm_, 0, "\xff.tqdk", 0, 1, 1, nullptr,
                                                       nullptr))),
             TARN_E_INVALID_UTF8_STRING);
   std::string disk = Path("vm/disk.tqdk");
   EXPECT_EQ(Wait(TarnVM_HotExtendDisk(vm_, 1, disk.c_str(), 0, 2, 1ull << 33, nullptr,
                                       nullptr)),
             TARN_OK);
   EXPECT_TRUE(WaitUntil([&] {
      return Logged("automation: hot extend disk " + disk + " adapter=0 target=2 size=8589934592");
   }));

   // A handle that is no property list.
   TarnHandle job = 0;
   ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
   handles_.push_back(job);
   EXPECT_EQ(TARN_ERROR_CODE(Wait(
                TarnVM_HotAddDevice(vm_, TARN_DEVICE_TYPE_DISK, job, 0, 0, nullptr, nullptr))),
             TARN_E_INVALID_ARG);
   EXPECT_EQ(TARN_ERROR_CODE(Wait(
                TarnVM_HotRemoveDevice(vm_, TARN_DEVICE_TYPE_DISK, job, nullptr, nullptr))),
             TARN_E_INVALID_ARG);
}

TEST_F(TarnHotPlug, AddsCompleteWhenTheTreeShowsTheDeviceRemovalsAtTheReply)
{
   // The tree changes well after the replies, also on a loaded host.
   testsupport::WriteAll(Path("vm/norvane-tqx.settings"), "hotPlug.treeDelayMs = 1000\n");
   ASSERT_EQ(Wait(TarnVM_PowerOn(vm_, 0, 0, nullptr, nullptr)), TARN_OK);
   // Two adds at once, each tracked until its own device is there.
   TarnHandle scsi = TarnVM_HotAddDevice(vm_, TARN_DEVICE_TYPE_DISK, DeviceList(0, -1, -1), 5, 0,
                                         nullptr, nullptr);
   TarnHandle sata = TarnVM_HotAddDevice(vm_, TARN_DEVICE_TYPE_DISK, DeviceList(12, -1, -1), 6, 0,
                                         nullptr, nullptr);
   handles_.push_back(scsi);
   handles_.push_back(sata);
   ASSERT_TRUE(WaitUntil([&] { return Complete(scsi) && Complete(sata); }));
   EXPECT_EQ(TarnJob_GetError(scsi), TARN_OK);
   EXPECT_EQ(TarnJob_GetError(sata), TARN_OK);
   // The replies came first; the jobs ended with the devices in the tree.
   // The stand-in logs a tree change after its commit, so the line may
   // follow the job's end.
   EXPECT_TRUE(Logged("automation: hot add device type=50 value=5"));
   EXPECT_TRUE(WaitUntil([&] { return Logged("automation: hot added scsiDev adapter=0 target=1 in the tree"); }));
   EXPECT_TRUE(WaitUntil([&] { return Logged("automation: hot added sataDev adapter=0 target=2 in the tree"); }));
   EXPECT_TRUE(Present(true, 0, 1));
   EXPECT_TRUE(Present(false, 0, 2));

   // The device is still listed when the reply comes: the job completes
   // then, event 28 once the device has gone.
   int before = deviceOpsDone.load();
   TarnHandle removal =
      TarnVM_HotRemoveDevice(vm_, TARN_DEVICE_TYPE_DISK, DeviceList(0, 0, 1), nullptr, nullptr);
   handles_.push_back(removal);
   ASSERT_TRUE(WaitUntil([&] { return Complete(removal); }));
   EXPECT_EQ(TarnJob_GetError(removal), TARN_OK);
   ASSERT_TRUE(WaitUntil([&] { return deviceOpsDone.load() > before; }));
   EXPECT_TRUE(WaitUntil([&] { return Logged("automation: hot removed scsiDev adapter=0 target=1 in the tree"); }));
   EXPECT_FALSE(Present(true, 0, 1));
   EXPECT_TRUE(Present(false, 0, 2));
}

}  // namespace
