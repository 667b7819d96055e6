/*
 * What storage back ends report around a take, on a powered-off VM whose
 * disks the user's own command made: native completions reparent the
 * completed disks only, a promote reparents its disk, platform hints on
 * plain files need nothing, and the VM process's prepare phase reports
 * once, with the first error.
 */
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "preferences/preference.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "testsupport/testFiles.h"
#include "snapshotVmTest.h"

#ifdef TOLVIK_PATH

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

class SnapshotNativeTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotNativeTest() : SnapshotVmTest("native") {}

   /* scsi0:0 runs on d0-000001.tqdk (a child of d0), scsi0:1 on d1. */
   void MakeVM()
   {
      MakeDisks();
      CreateChild("d0.tqdk", "d0-000001.tqdk");
      /* A copy of the base: what a back end's new parent holds. */
      WriteAll(Path("other.tqdk"), ReadAll(Path("d0.tqdk")));
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                     "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                     "scsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0-000001.tqdk\"\n"
                     "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n");
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
   }

   std::string ParentHint(const std::string &disk)
   {
      std::string desc = ReadAll(Path(disk));
      size_t at = desc.find("parentFileNameHint=\"");
      if (at == std::string::npos) {
         return "<none>";
      }
      at += 20;
      return desc.substr(at, desc.find('"', at) - at);
   }
};

TEST_F(SnapshotNativeTest, CompletionReparentsOnlyTheCompletedDisks)
{
   MakeVM();
   std::string other = Path("other.tqdk");
   SnapshotNativeCompletion records[] = {
      {"scsi0:0", "d0-000001.tqdk", other.c_str(), false},
      {"scsi0:1", "d1.tqdk", nullptr, false},   /* its native snapshot failed */
   };
   std::string db = Db();
   ASSERT_EQ(Snapshot_CompleteNativeSnapshot(tqx_.c_str(), nullptr, nullptr, records, 2).code,
             SNAPSHOT_SUCCESS);
   EXPECT_TRUE(records[0].completed);
   EXPECT_FALSE(records[1].completed);
   EXPECT_NE(ParentHint("d0-000001.tqdk").find("other.tqdk"), std::string::npos);
   EXPECT_EQ(ReadSector("d0-000001.tqdk", 3), std::string(512, 'a'));
   EXPECT_EQ(Db(), db);   /* not written */

   /* A device the VM does not have stops the walk before later records. */
   SnapshotNativeCompletion bad[] = {
      {"scsi0:5", "gone.tqdk", other.c_str(), false},
      {"scsi0:1", "d1.tqdk", other.c_str(), false},
   };
   EXPECT_EQ(Snapshot_CompleteNativeSnapshot(tqx_.c_str(), nullptr, nullptr, bad, 2).code,
             SNAPSHOT_INCONSISTENT);
   EXPECT_FALSE(bad[1].completed);
   EXPECT_TRUE(Logged("Disk scsi0:5 is not configured. Failed to reparent 'gone.tqdk'."));
}

/* After a promote folded the running link into a new disk, the VM runs
 * on that disk and the folded link is gone. */
TEST_F(SnapshotNativeTest, PromoteLeavesTheVmOnTheNewDisk)
{
   MakeVM();
   std::string child = Path("d0-000001.tqdk");
   std::string other = Path("other.tqdk");
   std::map<std::string, std::string> before = Files();
   EXPECT_EQ(Snapshot_FixDisksAfterPromote(tqx_.c_str(), "scsi0:0", Path("none.tqdk").c_str(),
                                           other.c_str())
                .code,
             SNAPSHOT_DISKLIB);
   EXPECT_EQ(Changed(before, Files()), "");

   ASSERT_EQ(
      Snapshot_FixDisksAfterPromote(tqx_.c_str(), "scsi0:0", child.c_str(), other.c_str()).code,
      SNAPSHOT_SUCCESS);
   EXPECT_NE(snapshottest::Key(Cfg(), "scsi0:0.fileName").find("other.tqdk"), std::string::npos)
      << Cfg();
   EXPECT_FALSE(testsupport::Exists(child));
   EXPECT_TRUE(testsupport::Exists(Path("d0.tqdk")));
   EXPECT_EQ(ReadSector("other.tqdk", 3), std::string(512, 'a'));
}

TEST_F(SnapshotNativeTest, PlatformHintsNeedAnAbsolutePathAndNothingElseOnFiles)
{
   MakeVM();
   EXPECT_EQ(Snapshot_PlatformHintBegin("vm.tqx", nullptr, nullptr, 1).code, SNAPSHOT_INVAL);
   EXPECT_EQ(Snapshot_PlatformHintBegin(tqx_.c_str(), nullptr, nullptr, 1).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(Snapshot_PlatformHintEnd(tqx_.c_str(), nullptr, nullptr, 1).code, SNAPSHOT_SUCCESS);
}

struct PrepareOutcome {
   int calls = 0;
   uint32_t code = 99;
   uint64_t sub = 0;
   int32_t numDisks = -1;
   bool names = false;
};

void RecordDone(void *data, char **names, int32_t numDisks, uint32_t code, uint64_t sub)
{
   PrepareOutcome *o = static_cast<PrepareOutcome *>(data);
   o->calls++;
   o->code = code;
   o->sub = sub;
   o->numDisks = numDisks;
   o->names = names != nullptr;
   for (int32_t i = 0; names != nullptr && i < numDisks; i++) {
      free(names[i]);
   }
   free(names);
}

DiskHandle NothingOpen(void *, const char *)
{
   return nullptr;
}

/* The VM process's prepare phase (configuration mode, the process
 * configuration is the VM's): reported exactly once, with no names after
 * a failure. */
TEST_F(SnapshotNativeTest, PrepareReportsOnceWithTheFirstError)
{
   MakeVM();
   const std::string cfg = Cfg();
   std::string tqx = tqx_;
   int status = testsupport::RunChild([&]() {
      Snapshot_Exit();
      Preference_InitNoUserFiles();
      for (const char *kv : {"config.version=8", "virtualHW.version=21", "scsi0.present=TRUE",
                             "scsi0:0.present=TRUE", "scsi0:0.fileName=d0-000001.tqdk",
                             "scsi0:1.present=TRUE", "scsi0:1.fileName=d1.tqdk"}) {
         Preference_SetNonPersistent(kv, true);
      }
      Snapshot_Init(true);
      int failures = 0;
      PrepareOutcome o;
      Snapshot_PrepareTake(tqx.c_str(), nullptr, nullptr, 0, nullptr, NothingOpen, nullptr,
                           nullptr, RecordDone, &o);
      failures += o.calls != 1;
      failures += o.code != SNAPSHOT_DISKLIB ||
                  (o.sub & 0xff) != (uint64_t)DISKLIBERR_INVAL;
      failures += o.names || o.numDisks != 0;

      PrepareOutcome one;
      Snapshot_PrepareDiskBranch("scsi0:1", tqx.c_str(), nullptr, nullptr, NothingOpen, nullptr,
                                 nullptr, RecordDone, &one);
      failures += 10 * (one.calls != 1 || one.code != SNAPSHOT_DISKLIB);
      PrepareOutcome unknown;
      Snapshot_PrepareDiskBranch("scsi0:7", tqx.c_str(), nullptr, nullptr, NothingOpen,
                                 nullptr, nullptr, RecordDone, &unknown);
      failures += 100 * (unknown.calls != 1 || unknown.code == SNAPSHOT_SUCCESS);
      Snapshot_Exit();
      Preference_Exit();
      return failures;
   });
   EXPECT_EQ(status, 0);
   EXPECT_FALSE(testsupport::Exists(Path("d0-000002.tqdk")));
}

/* An NVDIMM has no open disk to prepare: its preparation is skipped and
 * the phase completes with success, no child name for it. */
TEST_F(SnapshotNativeTest, PrepareSkipsAnNvdimmWithoutAnOpenDisk)
{
   WriteAll(Path("nv.tqnv"), std::string(4096, '\0'));
   WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n");
   WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
   std::string tqx = tqx_;
   int status = testsupport::RunChild([&]() {
      Snapshot_Exit();
      Preference_InitNoUserFiles();
      for (const char *kv : {"config.version=8", "virtualHW.version=21", "nvdimm0.present=TRUE",
                             "nvdimm0:0.present=TRUE", "nvdimm0:0.fileName=nv.tqnv",
                             "nvdimm0:0.size=4"}) {
         Preference_SetNonPersistent(kv, true);
      }
      Snapshot_Init(true);
      PrepareOutcome o;
      int progressCalls = 0;
      Snapshot_PrepareTake(
         tqx.c_str(), nullptr, nullptr, 0, nullptr, NothingOpen,
         [](void *data, uint64_t, uint64_t) {
            (*static_cast<int *>(data))++;
            return true;
         },
         &progressCalls, RecordDone, &o);
      int failures = 0;
      failures += o.calls != 1;
      failures += 10 * (o.code != SNAPSHOT_SUCCESS);
      failures += 100 * (o.numDisks != 1 || !o.names);
      failures += 1000 * (progressCalls < 1);
      Snapshot_Exit();
      Preference_Exit();
      return failures;
   });
   EXPECT_EQ(status, 0);
}

}  // namespace

#endif
