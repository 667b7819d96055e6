/*
 * Shrinking the disks of a VM with a snapshot: the allocation map a
 * snapshot's state file recorded is used once (its chunks released, the
 * stored map zeroed), the recoverable space follows it, a map with an item
 * missing is refused, and bad input changes nothing.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpointdumper/dumper.h"
#include "disklib/diskLib.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "testsupport/testFiles.h"
#include "snapshotVmTest.h"

#ifdef TOLVIK_PATH

namespace {

using snapshottest::Key;
using testsupport::WriteAll;

struct MapItems {
   bool version, kbPerBit, length, map;
};

class SnapshotShrinkTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotShrinkTest() : SnapshotVmTest("shrink") {}

   /* d0 holds 'a' at sector 3 and 'q' in grains 2 and 3; one snapshot
    * (uid 1, marked powered on) owns d0 and d1, the VM runs on -000001. */
   void MakeVMWithSnapshot()
   {
      MakeDisks();
      WriteSector("d0.tqdk", 2 * 128 + 1, 'q');
      WriteSector("d0.tqdk", 3 * 128 + 1, 'q');
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                     "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                     "scsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                     "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n");
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
      int32_t uid = 0;
      ASSERT_EQ(Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "s", "", 0, 0, nullptr, 0, nullptr,
                              nullptr, &uid, nullptr)
                   .code,
                SNAPSHOT_SUCCESS);
      std::string db = Db();
      ASSERT_EQ(Key(db, "snapshot0.type"), "<absent>");
      WriteAll(Path("vm.tqsd"), db + "snapshot0.type = \"1\"\n");
   }

   /* The state file with scsi0:0's map (grains 2 and 3 unused, 64 KB per
    * bit) and a group for scsi0:1 without one. */
   void WriteStateFile(const MapItems &items, uint8_t bits = 0x0C)
   {
      Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
      ASSERT_TRUE(Dumper_BeginSaveDefault(d, 2, Path("vm-Snapshot1.tqsn").c_str()));
      ASSERT_TRUE(Dumper_BeginGroup(d, "scsi0:0"));
      uint32_t version = 1, kb = 64, length = 2;
      uint8_t map[2] = {bits, 0};
      if (items.version) {
         ASSERT_TRUE(Dumper_SaveItem(d, "allocMapVersion", -1, -1, &version, sizeof version));
      }
      if (items.kbPerBit) {
         ASSERT_TRUE(Dumper_SaveItem(d, "allocMapKbPerBit", -1, -1, &kb, sizeof kb));
      }
      if (items.length) {
         ASSERT_TRUE(Dumper_SaveItem(d, "allocMapLength", -1, -1, &length, sizeof length));
      }
      if (items.map) {
         ASSERT_TRUE(Dumper_BeginWriteBlock(d, "allocMap", -1, -1, sizeof map, 0));
         ASSERT_EQ(Dumper_WriteBlock(d, map, sizeof map), sizeof map);
         ASSERT_TRUE(Dumper_EndWriteBlock(d));
      }
      ASSERT_TRUE(Dumper_EndGroup(d, "scsi0:0", nullptr));
      ASSERT_TRUE(Dumper_BeginGroup(d, "scsi0:1"));
      uint32_t other = 7;
      ASSERT_TRUE(Dumper_SaveItem(d, "other", -1, -1, &other, sizeof other));
      ASSERT_TRUE(Dumper_EndGroup(d, "scsi0:1", nullptr));
      ASSERT_TRUE(Dumper_EndSave(d, 2));
      Dumper_Destroy(d);
   }

   /* The state file with a compressed map of `bytes` zero bytes for
    * scsi0:0: a few stored bytes a page. */
   void WriteLongMapStateFile(uint32_t bytes)
   {
      Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
      ASSERT_TRUE(Dumper_BeginSaveCompressed(d, 1, Path("vm-Snapshot1.tqsn").c_str(), 11, 1));
      ASSERT_TRUE(Dumper_BeginGroup(d, "scsi0:0"));
      uint32_t version = 1, kb = 64;
      ASSERT_TRUE(Dumper_SaveItem(d, "allocMapVersion", -1, -1, &version, sizeof version));
      ASSERT_TRUE(Dumper_SaveItem(d, "allocMapKbPerBit", -1, -1, &kb, sizeof kb));
      ASSERT_TRUE(Dumper_SaveItem(d, "allocMapLength", -1, -1, &bytes, sizeof bytes));
      ASSERT_TRUE(Dumper_BeginWriteBlock(d, "allocMap", -1, -1, bytes, 0));
      std::string zeros(1 << 20, '\0');
      for (uint32_t done = 0; done < bytes; done += (uint32_t)zeros.size()) {
         ASSERT_EQ(Dumper_WriteBlock(d, zeros.data(), zeros.size()), zeros.size());
      }
      ASSERT_TRUE(Dumper_EndWriteBlock(d));
      ASSERT_TRUE(Dumper_EndGroup(d, "scsi0:0", nullptr));
      ASSERT_TRUE(Dumper_EndSave(d, 1));
      Dumper_Destroy(d);
   }

   uint64_t Recoverable(uint32_t want = SNAPSHOT_SUCCESS)
   {
      uint64_t bytes = 77;
      EXPECT_EQ(Snapshot_GetRecoverableSpace(tqx_.c_str(), nullptr, nullptr, &bytes).code, want);
      return bytes;
   }
};

TEST_F(SnapshotShrinkTest, ShrinkUsesTheRecordedMapOnce)
{
   ASSERT_NO_FATAL_FAILURE(MakeVMWithSnapshot());
   ASSERT_NO_FATAL_FAILURE(WriteStateFile({true, true, true, true}));
   EXPECT_EQ(Recoverable(), 2u * 64 * 1024);

   int32_t handled = 0;
   ASSERT_EQ(Snapshot_ShrinkDisks(tqx_.c_str(), nullptr, nullptr, nullptr, nullptr, &handled).code,
             SNAPSHOT_SUCCESS);
   /* The snapshot's two disks and the VM's two deltas. */
   EXPECT_EQ(handled, 4);
   /* The guest said grains 2 and 3 were unused: released; the rest reads
    * as before through the VM's chain. */
   EXPECT_EQ(ReadSector("d0-000001.tqdk", 3), std::string(512, 'a'));
   EXPECT_EQ(ReadSector("d0-000001.tqdk", 2 * 128 + 1), std::string(512, '\0'));
   EXPECT_EQ(ReadSector("d1-000001.tqdk", 5), std::string(512, 'b'));
   /* The stored map is all zero now: nothing more to recover. */
   EXPECT_EQ(Recoverable(), 0u);
}

TEST_F(SnapshotShrinkTest, AMapLongerThanItsDiskNeedsSizesNothing)
{
   ASSERT_NO_FATAL_FAILURE(MakeVMWithSnapshot());
   /* 128 MiB of map in a state file of some 40 KiB, for a disk whose
    * chunks of 64 KB need a few bytes. */
   ASSERT_NO_FATAL_FAILURE(WriteLongMapStateFile(128u << 20));
   std::string state = filetest::ReadAll(Path("vm-Snapshot1.tqsn"));
   ASSERT_LT(state.size(), 1u << 20);
   long grown = disklibtest::PeakGrowthKiB([&] {
      EXPECT_EQ(Recoverable(SNAPSHOT_DUMPER), 0u);
      int32_t handled = 0;
      EXPECT_EQ(
         Snapshot_ShrinkDisks(tqx_.c_str(), nullptr, nullptr, nullptr, nullptr, &handled).code,
         SNAPSHOT_SUCCESS);
   });
   EXPECT_LT(grown, 64 * 1024) << "KiB";
   EXPECT_TRUE(Logged("longer than the"));
   EXPECT_EQ(filetest::ReadAll(Path("vm-Snapshot1.tqsn")), state);
   EXPECT_EQ(ReadSector("d0-000001.tqdk", 2 * 128 + 1), std::string(512, 'q'));
}

TEST_F(SnapshotShrinkTest, IncompleteMapIsRefusedAndBadInputChangesNothing)
{
   ASSERT_NO_FATAL_FAILURE(MakeVMWithSnapshot());
   ASSERT_NO_FATAL_FAILURE(WriteStateFile({true, true, false, true}));
   std::map<std::string, std::string> before = Files();
   EXPECT_EQ(Recoverable(SNAPSHOT_DUMPER), 0u);
   EXPECT_TRUE(Logged("(missing allocMapLength)"));
   EXPECT_EQ(Snapshot_GetRecoverableSpace(nullptr, nullptr, nullptr, nullptr).code,
             SNAPSHOT_INVAL);
   EXPECT_EQ(Snapshot_ShrinkDisks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr).code,
             SNAPSHOT_INVAL);
   EXPECT_EQ(Snapshot_ShrinkDisk(tqx_.c_str(), nullptr, nullptr, Path("none.tqdk").c_str(),
                                 nullptr, nullptr)
                .code,
             SNAPSHOT_NOTFOUND);
   EXPECT_EQ(Snapshot_DefragmentDisks(tqx_.c_str(), nullptr, nullptr, "scsi9:9", 0, nullptr,
                                      nullptr)
                .code,
             SNAPSHOT_NOTFOUND);
   EXPECT_EQ(Changed(before, Files()), "");

   /* Defragmenting above every link's fragmentation opens and closes them. */
   EXPECT_EQ(Snapshot_DefragmentDisks(tqx_.c_str(), nullptr, nullptr, "SCSI0:0", 101, nullptr,
                                      nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(ReadSector("d0-000001.tqdk", 3), std::string(512, 'a'));
}

}  // namespace

#endif
