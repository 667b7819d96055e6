// Consolidating a powered-off VM's disks through its handle: the run a
// snapshot delete left is combined and the VM reads its disk from the
// surviving link; with nothing to merge the job succeeds; a broken chain
// fails with the snapshot library's error and leaves every file as it was.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tarn/snapshot/tarnConsolidate.h"
#include "tarn/host/tarnHost.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/tarnProperties.h"
#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "snapshot/snapshot.h"
#include "tarnHostSetup.h"
#include "testsupport/testFiles.h"

namespace {

// Each test gets private directories below the temp directory and a connection to the local host;
// nothing is opened until the test asks for it. MakeVmWithRun builds the configuration and disk
// chain on disk, OpenVm turns the configuration into a VM handle, and ConsolidateVm runs the job
// and hands back its error. The test owns the VM handle and releases it itself, before TearDown
// disconnects the host.
class Consolidate : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      tarntest::UsePrivateDirs(dir_, {"home", "tmp", "root", "vms"});
      ASSERT_TRUE(DiskLib_Init());
      ASSERT_EQ(tarntest::ConnectLocalHost(&host_), TARN_OK);
      config_ = Path("vms/a.tqx");
   }
   void TearDown() override
   {
      TarnHost_Disconnect(host_);
      DiskLib_Exit();
      TempDirTest::TearDown();
   }

   /* vms/d.tqdk <- d-000001 (no snapshot after the delete) <- d-000002 (the
    * VM's); sector 2 written into -000001. */
   void MakeVmWithRun()
   {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup(Path("vms/d.tqdk").c_str());
      p.u.sparse.capacity = 2048;
      p.u.sparse.grainSize = 128;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      testsupport::WriteAll(config_, "config.version = \"8\"\nvirtualHW.version = \"19\"\n"
                                     "displayName = \"A\"\nscsi0.present = \"TRUE\"\n"
                                     "scsi0:0.present = \"TRUE\"\n"
                                     "scsi0:0.fileName = \"d.tqdk\"\n");
      // The first take makes d-000001 the writable link, so the sector has to go in while i is 0;
      // after the second take that link is the parent of d-000002. The delete below names snapshot
      // 2, the one that pinned d-000001, and leaves the link without a snapshot.
      for (int i = 0; i < 2; i++) {
         int32_t uid = 0;
         ASSERT_EQ(Snapshot_Take(config_.c_str(), nullptr, nullptr, "s", "", 0,
                                 SNAPSHOT_TAKE_NO_MEMORY, nullptr, 0, nullptr, nullptr, &uid,
                                 nullptr)
                      .code,
                   SNAPSHOT_SUCCESS);
         if (i == 0) {
            WriteSector("vms/d-000001.tqdk", 2, 'b');
         }
      }
      int32_t uid = 2;
      ASSERT_EQ(Snapshot_Delete(config_.c_str(), nullptr, nullptr, &uid, 1, false, false).code,
                SNAPSHOT_SUCCESS);
   }

   // The path is relative to the temp directory. A failed open returns from here, so the null
   // handle never reaches the write. The link is closed again before the caller takes the next
   // snapshot of it.
   void WriteSector(const std::string &disk, uint64_t sector, char fill)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path(disk).c_str(),
                                                DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr,
                                                &h)),
                0u);
      std::string data(512, fill);
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Write(h, sector, 1, data.data(), nullptr, nullptr)),
                0u);
      DiskLib_Close(h);
   }

   // On success the caller owns the handle put into vm; it is zeroed first so that a failed job
   // leaves 0. The job handle is separate and is released here.
   TarnError OpenVm(TarnHandle *vm)
   {
      TarnHandle job = TarnVM_OpenEx(host_, config_.c_str(), 0, nullptr, 0, nullptr, 0, nullptr,
                                     nullptr);
      *vm = 0;
      TarnError err = TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, vm, 0);
      Tarn_ReleaseHandle(job);
      return err;
   }

   TarnError ConsolidateVm(TarnHandle vm)
   {
      TarnHandle job = TarnVM_ConsolidateDisks(vm, 0, nullptr, nullptr);
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      return err;
   }

   /* The VM's own files (the host's logs and caches elsewhere may change). */
   std::map<std::string, std::string> VmFiles()
   {
      // moved.bin lies outside vms, where the broken-chain test puts the renamed link, so it is
      // added by hand; otherwise a change to that link would go unseen.
      std::map<std::string, std::string> files = testsupport::FilesBelow(Path("vms"), "");
      files["moved.bin"] = testsupport::ReadAll(Path("moved.bin"));
      return files;
   }

   TarnHandle host_ = 0;
   std::string config_;
   tarntest::SavedHome savedHome_;
};

TEST_F(Consolidate, PoweredOffVmIsCombinedInProcessAndReloaded)
{
   // An ASSERT inside the helper only returns from the helper; this wrapper ends the test too,
   // instead of going on with half a chain.
   ASSERT_NO_FATAL_FAILURE(MakeVmWithRun());
   TarnHandle vm = 0;
   ASSERT_EQ(OpenVm(&vm), TARN_OK);
   ASSERT_EQ(ConsolidateVm(vm), TARN_OK);
   std::string cfg = testsupport::ReadAll(config_);
   // The run d-000001 <- d-000002 collapses into its lower link: the configuration now names
   // d-000001 and the upper file is gone.
   EXPECT_NE(cfg.find("scsi0:0.fileName = \"d-000001.tqdk\""), std::string::npos) << cfg;
   EXPECT_FALSE(testsupport::Exists(Path("vms/d-000002.tqdk")));
   EXPECT_EQ(testsupport::ReadAll(Path("vms/a.tqsd")).find("needConsolidate = \"TRUE\""),
             std::string::npos);
   /* Nothing left to merge: the job succeeds again. */
   EXPECT_EQ(ConsolidateVm(vm), TARN_OK);
   EXPECT_EQ(ConsolidateVm(0), TARN_E_INVALID_ARG);
   Tarn_ReleaseHandle(vm);
}

TEST_F(Consolidate, BrokenChainFailsAndChangesNothing)
{
   ASSERT_NO_FATAL_FAILURE(MakeVmWithRun());
   TarnHandle vm = 0;
   ASSERT_EQ(OpenVm(&vm), TARN_OK);
   // The link is moved after the VM was opened, so the failure belongs to the consolidation, and
   // before the files are recorded, so the broken state is the one to be preserved.
   ASSERT_EQ(rename(Path("vms/d-000001.tqdk").c_str(), Path("moved.bin").c_str()), 0);
   std::map<std::string, std::string> before = VmFiles();
   EXPECT_NE(ConsolidateVm(vm), TARN_OK);
   std::map<std::string, std::string> after = VmFiles();
   EXPECT_EQ(after.size(), before.size());
   for (const auto &[name, bytes] : before) {
      // Equal sizes plus every old name found means the same set of files. The count is tested
      // first because after[name] would insert a missing name.
      EXPECT_TRUE(after.count(name) == 1 && after[name] == bytes) << name;
   }
   Tarn_ReleaseHandle(vm);
}

}  // namespace
