// Snapshot changes of a powered-off VM through jobs: a revert leaves the VM
// in the snapshot's power state with the guest tools forgotten; a remove
// consolidates the disks (job event 10) unless asked not to; a bulk remove
// needs a running VM and a list of uids.
#include <stdlib.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "text/msgList.h"
#include "snapshot/snapshot.h"
#include "tarnHostSetup.h"
#include "testsupport/testFiles.h"

namespace {

class SnapshotOps : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      tarntest::UsePrivateDirs(dir_, {"home", "tmp", "root", "vms"});
      Snapshot_Init(false);
      config_ = Path("vms/a.tqx");
      tarntest::WriteSmallVM(config_);
      for (const char *name : {"a", "b"}) {
         int32_t uid = 0;
         ASSERT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, name, "", 0, 0, nullptr, 0,
                                 nullptr, nullptr, &uid, nullptr)
                      .code,
                   SNAPSHOT_SUCCESS);
      }
      ASSERT_EQ(tarntest::ConnectLocalHost(&host_), TARN_OK);
      ASSERT_EQ(tarntest::OpenVM(host_, config_, &vm_), TARN_OK);
   }

   void TearDown() override
   {
      Tarn_ReleaseHandle(vm_);
      TarnHost_Disconnect(host_);
      Snapshot_Exit();
      TempDirTest::TearDown();
   }

   TarnHandle Named(const char *name)
   {
      TarnHandle s = 0;
      EXPECT_EQ(TarnVM_GetNamedSnapshot(vm_, name, &s), TARN_OK) << name;
      return s;
   }

   static TarnError Wait(TarnHandle job)
   {
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      return err;
   }

   static void CountConsolidate(TarnHandle, int eventType, TarnHandle, void *clientData)
   {
      if (eventType == 10) {
         static_cast<std::atomic<int> *>(clientData)->fetch_add(1);
      }
   }

   TarnHandle host_ = 0;
   TarnHandle vm_ = 0;
   std::string config_;
   tarntest::SavedHome savedHome_;
};

TEST_F(SnapshotOps, ARevertLeavesThePowerStateOfTheSnapshotAndForgetsTheTools)
{
   CastwellVM *vm = CastwellVMOfHandle(vm_);
   ASSERT_NE(vm, nullptr);
   /* As the tools of the last run left it. */
   ASSERT_EQ(TarnPropertyList_SetInteger(&vm->runtimeProperties, TARN_PROPERTY_VM_TOOLS_STATE, 2),
             TARN_OK);
   ASSERT_EQ(TarnPropertyList_SetString(&vm->runtimeProperties, TARN_PROPERTY_GUEST_TOOLS_VERSION,
                                        "12.1"),
             TARN_OK);
   TarnHandle a = Named("a");
   ASSERT_EQ(Wait(TarnVMRevertToSnapshotImpl(vm_, a, 0, 0, nullptr, nullptr)), TARN_OK);
   Tarn_ReleaseHandle(a);

   TarnHandle current = 0;
   ASSERT_EQ(TarnVM_GetCurrentSnapshot(vm_, &current), TARN_OK);
   int32_t uid = 0;
   EXPECT_EQ(Tarn_GetProperties(current, TARN_PROPERTY_SNAPSHOT_UID, &uid, 0), TARN_OK);
   EXPECT_EQ(uid, 1);
   Tarn_ReleaseHandle(current);
   EXPECT_EQ(CastwellVMGetPowerState(vm) & (TARN_POWERSTATE_POWERED_OFF |
                                            TARN_POWERSTATE_POWERED_ON |
                                            TARN_POWERSTATE_SUSPENDED),
             TARN_POWERSTATE_POWERED_OFF);
   int32_t tools = 0;
   EXPECT_EQ(Tarn_GetProperties(vm_, TARN_PROPERTY_VM_TOOLS_STATE, &tools, 0), TARN_OK);
   EXPECT_EQ(tools, 1);
   char *version = nullptr;
   EXPECT_EQ(TarnPropertyList_GetString(&vm->runtimeProperties,
                                        TARN_PROPERTY_GUEST_TOOLS_VERSION, 0, &version),
             TARN_OK);
   EXPECT_STREQ(version, "");
   free(version);
}

TEST_F(SnapshotOps, ARemoveConsolidatesTheDisksUnlessAskedNotTo)
{
   const struct {
      const char *name;
      int32_t options;
      int events;
   } kRows[] = {{"b", TARN_SNAPSHOT_REMOVE_NO_CONSOLIDATE, 0}, {"a", 0, 1}};
   for (const auto &row : kRows) {
      SCOPED_TRACE(row.name);
      std::atomic<int> events{0};
      TarnHandle s = Named(row.name);
      EXPECT_EQ(Wait(TarnVM_RemoveSnapshot(vm_, s, row.options, CountConsolidate, &events)),
                TARN_OK);
      EXPECT_EQ(events.load(), row.events);
      EXPECT_TRUE(CastwellIsHandleDeleted(s));
      Tarn_ReleaseHandle(s);
      TarnHandle gone = 0;
      EXPECT_EQ(TarnVM_GetNamedSnapshot(vm_, row.name, &gone), TARN_E_SNAPSHOT_NOTFOUND);
   }
}

TEST_F(SnapshotOps, ABulkRemoveNeedsARunningVMAndUids)
{
   const uint32_t uids[] = {1, 2};
   EXPECT_EQ(Wait(TarnVM_RemoveBulkSnapshotsInternal(vm_, uids, 2, 0, nullptr, nullptr)),
             TARN_E_VM_NOT_RUNNING);
   EXPECT_EQ(Wait(TarnVM_RemoveBulkSnapshotsInternal(vm_, uids, 0, 0, nullptr, nullptr)),
             TARN_E_INVALID_ARG);
   EXPECT_EQ(Wait(TarnVM_RemoveBulkSnapshotsInternal(vm_, nullptr, 2, 0, nullptr, nullptr)),
             TARN_E_INVALID_ARG);
   /* Nothing was removed. */
   for (const char *name : {"a", "b"}) {
      Tarn_ReleaseHandle(Named(name));
   }
}

}  // namespace
