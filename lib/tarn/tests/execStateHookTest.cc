// An old configuration (version 7) has no exec state of its own in its
// tree: a configuration reload takes it from the open VM handle's power
// state, through the hook the Tarn core gives the host services.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "tarn/host/tarnHost.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMPower.h"
#include "tarn/tarnProperties.h"
#include "tarn/tests/automationPeer.h"
#include "system/hostPath.h"
#include "testsupport/testFiles.h"
#include "lock/userlock.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhsInt.h"
#include "tarnHostSetup.h"

namespace {

using automationtest::WaitUntil;

class ExecStateHook : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      tarntest::UseHostRoot(dir_, {"vm"});
      config_ = Path("vm/vm.tqx");
      testsupport::WriteAll(config_, ".encoding = \"UTF-8\"\nconfig.version = \"7\"\n"
                                     "virtualHW.version = \"4\"\nmemsize = \"256\"\n");
      ASSERT_EQ(tarntest::ConnectLocalHost(&host_), TARN_OK);
      TarnHandle job = TarnVM_OpenEx(host_, config_.c_str(),
                                     TARN_VMOPEN_MOUNT_VM_IN_VMDB | TARN_VMOPEN_ENABLE_MSG_AUTOANSWER,
                                     nullptr, 0, nullptr, 0, nullptr, nullptr);
      ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &vm_, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
      CastwellHandleState *s = CastwellVMHandleState(CastwellVMOfHandle(vm_));
      ASSERT_NE(s->vmdbPath, nullptr);
      vmPath_ = s->vmdbPath;
      ASSERT_GE(Vmdb_AllocCtx(CastwellGetVmdb(), &ctx_), 0);
      ASSERT_GE(Vmdb_AllocCtx(CastwellGetVmdb(), &watch_), 0);
      ASSERT_GE(Vmdb_AttachOps(watch_, CastwellGetPollObject()), 0);
      ASSERT_GE(Vmdb_SetCtxParam(watch_, VMDB_CTXPARAM_CALLBACK,
                                 reinterpret_cast<void *>(Heard)),
                0);
      ASSERT_GE(Vmdb_SetCtxParam(watch_, VMDB_CTXPARAM_CBDATA, &heard_), 0);
      ASSERT_GE(Vmdb_SetCurrentPath(watch_, vmPath_.c_str()), 0);
      ASSERT_GE(Vmdb_AddCallback(watch_, "tqx/execState/val", 0, nullptr), 0);
   }

   struct HeardState {
      std::mutex lock;
      std::string last;
   };

   static void Heard(void *ctxData, void *, const VmdbChange *list)
   {
      auto *h = static_cast<HeardState *>(ctxData);
      for (const VmdbChange *c = list; c != nullptr; c = c->next) {
         if (c->value != nullptr) {
            std::lock_guard<std::mutex> l(h->lock);
            h->last = c->value;
         }
      }
   }

   void TearDown() override
   {
      Vmdb_FreeCtx(watch_);
      Vmdb_FreeCtx(ctx_);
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

   TarnError Wait(TarnHandle job)
   {
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      return err;
   }

   std::string Get(const std::string &path)
   {
      char value[256] = "";
      Vmdb_Get(ctx_, path.c_str(), value, sizeof value);
      return value;
   }

   /* Reloads the configuration as a client asks for it; the exec state
    * after. */
   std::string Reload()
   {
      char rel[VMDB_PATH_SIZE];
      char real[VMDB_PATH_SIZE];
      EXPECT_GE(Vmdb_SetCurrentPath(ctx_, vmPath_.c_str()), 0);
      EXPECT_GE(Vmdb_NewArrayIndex(ctx_, "cmd/##", rel), 0);
      EXPECT_GE(Vmdb_GetRealPath(ctx_, rel, real), 0);
      std::string element = std::string(real) + "/";
      if (element.size() > 1 && element[element.size() - 2] == '/') {
         element.pop_back();
      }
      EXPECT_GE(Vmdb_Set(ctx_, (element + "op").c_str(), "reloadCfgState"), 0);
      EXPECT_TRUE(WaitUntil([&] { return Get(element + "status") == "done"; }))
         << Get(element + "status");
      return Get(vmPath_ + "tqx/execState/val");
   }

   TarnHandle host_ = 0;
   TarnHandle vm_ = 0;
   std::string config_;
   std::string vmPath_;
   VmdbCtx *ctx_ = nullptr;
   VmdbCtx *watch_ = nullptr;
   HeardState heard_;
   tarntest::SavedHome home_;
};

/* Such a VM's process cannot be started here: the host services' record
 * says whether one runs (its mount state), the handle's power state what it
 * is doing.  A VM the record knows to be offline is never "poweredOn". */
TEST_F(ExecStateHook, AReloadWritesThePowerStateOfTheOpenHandle)
{
   VMHSInstance *services = CastwellGetHostServices();
   ASSERT_NE(services, nullptr);
   CastwellVM *vm = CastwellVMOfHandle(vm_);
   struct Case {
      int32_t mount;
      int32_t power;
      const char *execState;
   };
   for (const Case &c : {Case{VMHS_VM_ONLINE, TARN_POWERSTATE_POWERED_ON, "poweredOn"},
                         Case{VMHS_VM_OFFLINE, TARN_POWERSTATE_SUSPENDED, "suspended"},
                         Case{VMHS_VM_OFFLINE, TARN_POWERSTATE_POWERED_OFF, "poweredOff"},
                         Case{VMHS_VM_ONLINE, TARN_POWERSTATE_SUSPENDED, "suspended"},
                         Case{VMHS_VM_OFFLINE, TARN_POWERSTATE_POWERED_ON, "poweredOff"}}) {
      MXUser_AcquireRecLock(services->tableLock);
      int32_t was = services->vms->at(vmPath_)->mountState;
      services->vms->at(vmPath_)->mountState = c.mount;
      MXUser_ReleaseRecLock(services->tableLock);
      CastwellVMSetPowerState(vm, c.power);
      EXPECT_EQ(Reload(), c.execState) << c.mount << " " << c.power;
      /* The API has heard of the new state before the next case sets the
       * handle's: its watch comes before this one, on the same poll loop. */
      EXPECT_TRUE(WaitUntil([&] {
         std::lock_guard<std::mutex> l(heard_.lock);
         return heard_.last == c.execState;
      }));
      MXUser_AcquireRecLock(services->tableLock);
      services->vms->at(vmPath_)->mountState = was;
      MXUser_ReleaseRecLock(services->tableLock);
   }
}

}  // namespace
