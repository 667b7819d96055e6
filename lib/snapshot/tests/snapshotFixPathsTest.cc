/*
 * Fixing paths after a VM's disks or state files were copied or moved: the
 * database, the configuration and the configurations stored inside state
 * files name the new places; bad input and failed fixes leave every file
 * as it was.
 */
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "testsupport/testFiles.h"
#include "snapshotVmTest.h"

#ifdef TOLVIK_PATH

namespace {

using snapshottest::Key;
using snapshottest::Shell;
using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Builds a VM with three disks and a chosen number of snapshots in a test directory, then copies,
// renames or damages its files and asks the library to fix the recorded paths. Most tests go
// through Alt, which turns short names into old and new path pairs; others pass maps or move lists
// directly to reach input that Alt cannot produce. Results are read back from the configuration,
// the database and the configuration stored in a state file. Where nothing may be written, the
// files are captured after the test's own changes and compared after the call.
class SnapshotFixPathsTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotFixPathsTest() : SnapshotVmTest("fixpaths") {}

   /* d0 (scsi0:0), d1 (scsi0:1) and s0 (sata0:0), then snapshots. */
   void MakeVM(int snapshots)
   {
      MakeDisks();
      CreateDisk("s0.tqdk");
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                     "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                     "scsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                     "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n"
                     "sata0.present = \"TRUE\"\n"
                     "sata0:0.present = \"TRUE\"\nsata0:0.fileName = \"s0.tqdk\"\n");
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
      // A take leaves the snapshot holding the disks as named above and moves the running state to
      // children: after one, scsi0:0 runs on d0-000001.tqdk while snapshot 1 keeps d0.tqdk.
      for (int i = 0; i < snapshots; i++) {
         int32_t uid = 0;
         ASSERT_EQ(Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "snap", "", 0, 0, nullptr, 0,
                                 nullptr, nullptr, &uid, nullptr)
                      .code,
                   SNAPSHOT_SUCCESS);
      }
      ASSERT_EQ(mkdir(Path("moved").c_str(), 0700), 0);
   }

   void Copy(const std::string &from, const std::string &to)
   {
      Shell("cp '" + Path(from) + "' '" + Path(to) + "'");
   }

   // Both lists are flat, old name then new name, relative to the test directory; Path makes them
   // absolute because relative entries are refused. An empty list gives a count of 0 for that
   // kind.
   SnapshotError Alt(const std::vector<std::string> &disks, const std::vector<std::string> &snaps,
                     bool readOnly = false)
   {
      std::vector<std::string> full;
      for (const std::string &p : disks) {
         full.push_back(Path(p));
      }
      for (const std::string &p : snaps) {
         full.push_back(Path(p));
      }
      // Pointers are collected after full has its final size, since a push_back that reallocates
      // would move the strings and leave earlier c_str() results dangling.
      std::vector<const char *> ptrs;
      for (const std::string &p : full) {
         ptrs.push_back(p.c_str());
      }
      const char **d = ptrs.data();
      // State file names follow the disk names in the same array: with four disk names and two
      // state names, s starts at entry 4.
      const char **s = ptrs.data() + disks.size();
      SnapshotFixPathsMoveList l = {};
      /* Pairs: even entries old, odd entries new. */
      std::vector<const char *> od, nd, os, ns;
      // Four names give the pairs (0,1) and (2,3). Writing the bound as i + 1 < size avoids the
      // unsigned wrap that size - 1 would have on an empty list.
      for (size_t i = 0; i + 1 < disks.size(); i += 2) {
         od.push_back(d[i]);
         nd.push_back(d[i + 1]);
      }
      for (size_t i = 0; i + 1 < snaps.size(); i += 2) {
         os.push_back(s[i]);
         ns.push_back(s[i + 1]);
      }
      // The list borrows these arrays, so the vectors must stay alive and unchanged until the call
      // below returns.
      l.oldDiskPaths = od.data();
      l.newDiskPaths = nd.data();
      l.numDisks = (uint32_t)od.size();
      l.oldSnapPaths = os.data();
      l.newSnapPaths = ns.data();
      l.numSnaps = (uint32_t)os.size();
      return Snapshot_FixPathsAlt(tqx_.c_str(), nullptr, nullptr, &l, readOnly);
   }

   std::string StoredConfig(int32_t uid)
   {
      // The text is handed over to this function, which frees it after copying. A null result
      // becomes an empty string, so a failed read shows up as failed comparisons and not as a
      // crash.
      char *text = nullptr;
      // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
      // used in a function that returns a string.
      EXPECT_EQ(Snapshot_GetConfigData(tqx_.c_str(), nullptr, nullptr, uid, &text).code,
                SNAPSHOT_SUCCESS);
      std::string out = text != nullptr ? text : "";
      free(text);
      return out;
   }
};

TEST_F(SnapshotFixPathsTest, IdentityMoveListSucceedsWithoutWriting)
{
   MakeVM(1);
   auto before = Files();
   EXPECT_EQ(Alt({"d0.tqdk", "d0.tqdk"}, {"vm-Snapshot1.tqsn", "vm-Snapshot1.tqsn"}).code,
             SNAPSHOT_SUCCESS);
   // Success and unchanged files could also come from a fix that found nothing to do; the log line
   // shows that the identical pairs themselves were recognised.
   EXPECT_TRUE(Logged("All identical disks and snapshot paths were passed"));
   EXPECT_EQ(Changed(before, Files()), "");
}

/* A SCSI and a SATA disk of snapshot 1 copied elsewhere: both records
 * move, the stored configuration only rewrites the SCSI key. */
TEST_F(SnapshotFixPathsTest, DiskMoveRewritesRecordsAndOnlyScsiKeysInsideSnapshot)
{
   MakeVM(1);
   // Copying keeps the old files in place, so the records change because the list says so and not
   // because a file is gone.
   Copy("d0.tqdk", "moved/d0.tqdk");
   Copy("s0.tqdk", "moved/s0.tqdk");
   std::string storedBefore = StoredConfig(1);
   ASSERT_EQ(Key(storedBefore, "sata0:0.fileName"), "s0.tqdk");
   ASSERT_EQ(Alt({"d0.tqdk", "moved/d0.tqdk", "s0.tqdk", "moved/s0.tqdk"}, {}).code,
             SNAPSHOT_SUCCESS);
   std::string db = Db();
   EXPECT_NE(Key(db, "snapshot0.disk0.fileName").find("moved/d0.tqdk"), std::string::npos);
   bool sataMoved = false;
   // The SATA disk's index in the database is not assumed: the VM has three disks, so records 0 to
   // 2 are searched for its new path.
   for (int k = 0; k < 3; k++) {
      std::string name = Key(db, "snapshot0.disk" + std::to_string(k) + ".fileName");
      sataMoved = sataMoved || name.find("moved/s0.tqdk") != std::string::npos;
   }
   EXPECT_TRUE(sataMoved) << db;
   std::string stored = StoredConfig(1);
   EXPECT_EQ(Key(stored, "scsi0:0.fileName"), Path("moved/d0.tqdk"));
   // scsi0:1 was not in the list, so its key must equal what was stored before the fix.
   EXPECT_EQ(Key(stored, "scsi0:1.fileName"), Key(storedBefore, "scsi0:1.fileName"));
   EXPECT_EQ(Key(stored, "sata0:0.fileName"), "s0.tqdk");
   /* The running state's disks are children, not moved. */
   EXPECT_EQ(Key(Cfg(), "scsi0:0.fileName"), "d0-000001.tqdk");
}

TEST_F(SnapshotFixPathsTest, StateFileMovedWithinVmDirectoryIsStoredByName)
{
   MakeVM(1);
   ASSERT_EQ(rename(Path("vm-Snapshot1.tqsn").c_str(), Path("renamed.tqsn").c_str()), 0);
   auto before = Files();
   // The read-only run takes the same list as the real one below, so it has to pass the checks and
   // still leave the old name in the database.
   ASSERT_EQ(Alt({}, {"vm-Snapshot1.tqsn", "renamed.tqsn"}, true).code, SNAPSHOT_SUCCESS);
   EXPECT_TRUE(Logged("Read-only test completed successfully"));
   EXPECT_EQ(Changed(before, Files()), "");

   ASSERT_EQ(Alt({}, {"vm-Snapshot1.tqsn", "renamed.tqsn"}).code, SNAPSHOT_SUCCESS);
   // The list held absolute paths, yet a state file in the VM's directory is recorded without its
   // directory.
   EXPECT_EQ(Key(Db(), "snapshot0.filename"), "renamed.tqsn");
   // Reading the stored configuration also proves that the new database entry leads to the renamed
   // file.
   EXPECT_EQ(Key(StoredConfig(1), "scsi0:0.fileName"), "d0.tqdk");
}

/* A VM suspended in the state of a snapshot whose file was renamed: the
 * suspend state follows the file; one that nothing supplies fails. */
TEST_F(SnapshotFixPathsTest, SuspendFileFollowsItsMovedStateFile)
{
   MakeVM(1);
   std::string cfg = Cfg();
   WriteAll(tqx_, cfg + "checkpoint.vmState = \"vm-Snapshot1.tqsn\"\n");
   ASSERT_EQ(rename(Path("vm-Snapshot1.tqsn").c_str(), Path("renamed.tqsn").c_str()), 0);
   ASSERT_EQ(Alt({}, {"vm-Snapshot1.tqsn", "renamed.tqsn"}).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "renamed.tqsn");

   // Starts again from the configuration saved before the first key was added, so there is a
   // single checkpoint.vmState, now naming a file that is neither on disk nor in the list.
   WriteAll(tqx_, cfg + "checkpoint.vmState = \"lost.tqsn\"\n");
   // The first fix made renamed.tqsn the recorded name, so the second move has to start from it.
   ASSERT_EQ(rename(Path("renamed.tqsn").c_str(), Path("again.tqsn").c_str()), 0);
   auto before = Files();
   EXPECT_EQ(Alt({}, {"renamed.tqsn", "again.tqsn"}).code, SNAPSHOT_NOTFOUND);
   EXPECT_TRUE(Logged("Can't find suspend file lost.tqsn"));
   EXPECT_EQ(Changed(before, Files()), "");
}

TEST_F(SnapshotFixPathsTest, StateFileOutsideVmDirectoriesFailsAndKeepsFiles)
{
   MakeVM(1);
   // The old file remains and the copy is good, so the destination alone causes the refusal: a
   // subdirectory of the VM's directory does not count as that directory.
   Copy("vm-Snapshot1.tqsn", "moved/vm-Snapshot1.tqsn");
   auto before = Files();
   EXPECT_EQ(Alt({}, {"vm-Snapshot1.tqsn", "moved/vm-Snapshot1.tqsn"}).code, SNAPSHOT_INVAL);
   EXPECT_TRUE(Logged("Snapshot file should be moved to VM dir or working dir"));
   EXPECT_EQ(Changed(before, Files()), "");
}

TEST_F(SnapshotFixPathsTest, UnmovedStateFileThatIsGoneFailsBeforeWriting)
{
   MakeVM(2);
   Copy("d1.tqdk", "moved/d1.tqdk");
   // The disk pair is valid by itself; the fix fails because snapshot 2's state file, which the
   // list does not mention, is no longer where it can be found.
   ASSERT_EQ(rename(Path("vm-Snapshot2.tqsn").c_str(), Path("home/gone.tqsn").c_str()), 0);
   auto before = Files();
   EXPECT_EQ(Alt({"d1.tqdk", "moved/d1.tqdk"}, {}).code, SNAPSHOT_NOTFOUND);
   EXPECT_TRUE(Logged("does not exist in fileSearchPath"));
   EXPECT_EQ(Changed(before, Files()), "");
}

/* Snapshot 1's stored configuration is rewritten before snapshot 2's
 * unreadable state file stops the fix: the old path is put back and the
 * database was never written. */
TEST_F(SnapshotFixPathsTest, FailedFixAfterWritingPutsOldPathsBack)
{
   MakeVM(2);
   Copy("d0.tqdk", "moved/d0.tqdk");
   // The file still exists, so the fix gets past the check for missing state files and fails
   // later, when it has to read the contents.
   WriteAll(Path("vm-Snapshot2.tqsn"), std::string(4096, 'x'));
   std::string db = Db();
   std::string cfg = Cfg();
   EXPECT_EQ(Alt({"d0.tqdk", "moved/d0.tqdk"}, {}).code, SNAPSHOT_DUMPER);
   // Without proof that snapshot 1 was really rewritten, finding the old path there afterwards
   // would say nothing about the restore.
   EXPECT_TRUE(Logged("Fixed path for 'scsi0:0.fileName' inside snapshot 1"));
   EXPECT_TRUE(Logged("Restoring old paths..."));
   EXPECT_EQ(Key(StoredConfig(1), "scsi0:0.fileName"), "d0.tqdk");
   EXPECT_EQ(Db(), db);
   EXPECT_EQ(Cfg(), cfg);
}

TEST_F(SnapshotFixPathsTest, NvdimmDescriptorNeedsNoFile)
{
   MakeDisks();
   WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                  "scsi0.present = \"TRUE\"\n"
                  "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                  "nvdimm0.present = \"TRUE\"\nnvdimm0:0.present = \"TRUE\"\n"
                  "nvdimm0:0.fileName = \"nv.tqdk\"\nnvdimm0:0.size = \"1\"\n");
   // This file is never created; for an NVDIMM the new path is accepted all the same, whereas a
   // missing disk file for scsi0:0 is refused in the bad map cases.
   std::string target = Path("moved-nv.tqdk");
   SnapshotFixPathsDiskDesc desc = {(char *)"nvdimm0:0", (char *)target.c_str(), false};
   // Uid 0 in a disk map addresses the running state, so the change lands in the VM's
   // configuration. In a snapshot map uid 0 is refused.
   SnapshotFixPathsDiskMap map = {0, &desc, 1};
   ASSERT_EQ(Snapshot_FixPaths(tqx_.c_str(), nullptr, nullptr, &map, 1, nullptr, 0).code,
             SNAPSHOT_SUCCESS);
   EXPECT_TRUE(desc.fixed);
   EXPECT_EQ(Key(Cfg(), "nvdimm0:0.fileName"), target);
}

/* Bad maps are refused with nothing written. */
TEST_F(SnapshotFixPathsTest, BadMapsLeaveEveryFileAsItWas)
{
   MakeVM(1);
   Copy("d0.tqdk", "moved/d0.tqdk");
   std::string moved = Path("moved/d0.tqdk");
   std::string missing = Path("moved/none.tqdk");
   std::string state = Path("vm-Snapshot1.tqsn");
   // A uid of -1 means that no map of that kind is passed. Zero cannot serve for this, because the
   // snapshot uid 0 row has to reach the library.
   struct Case {
      const char *what;
      int32_t diskUid;
      const char *node;
      const char *diskPath;
      int32_t snapUid;
      const char *snapPath;
      uint32_t code;
   } cases[] = {
      {"relative disk path", 1, "scsi0:0", "moved/d0.tqdk", -1, nullptr, SNAPSHOT_INVAL},
      {"missing disk file", 1, "scsi0:0", missing.c_str(), -1, nullptr, SNAPSHOT_INVAL},
      {"disk the snapshot lacks", 1, "scsi3:0", moved.c_str(), -1, nullptr, SNAPSHOT_INVAL},
      {"unknown snapshot", 7, "scsi0:0", moved.c_str(), -1, nullptr, SNAPSHOT_INVAL},
      {"snapshot uid 0", -1, nullptr, nullptr, 0, state.c_str(), SNAPSHOT_INVAL},
      {"unknown snapshot entry", -1, nullptr, nullptr, 9, state.c_str(), SNAPSHOT_INVAL},
      {"no maps", -1, nullptr, nullptr, -1, nullptr, SNAPSHOT_INVAL},
   };
   // Captured once for all rows, so a write by one row is reported with that row's name.
   auto before = Files();
   for (const Case &c : cases) {
      SnapshotFixPathsDiskDesc desc = {(char *)c.node, (char *)c.diskPath, false};
      SnapshotFixPathsDiskMap map = {c.diskUid, &desc, 1};
      SnapshotFixPathsSnapMap snap = {c.snapUid, (char *)c.snapPath, nullptr, false};
      SnapshotError err = SnapshotFixPathsInt(
         tqx_.c_str(), nullptr, nullptr, c.diskUid >= 0 ? &map : nullptr, c.diskUid >= 0 ? 1 : 0,
         c.snapUid >= 0 ? &snap : nullptr, c.snapUid >= 0 ? 1 : 0, false);
      EXPECT_EQ(err.code, c.code) << c.what;
      EXPECT_EQ(Changed(before, Files()), "") << c.what;
   }
}

TEST_F(SnapshotFixPathsTest, BadMoveListsAreRefused)
{
   MakeVM(1);
   std::string abs = Path("d0.tqdk");
   // These lists are built by hand because Alt would make the relative names absolute.
   const char *relative[] = {"d0.tqdk"};
   const char *absolute[] = {abs.c_str()};
   // One entry that is null, with a count of 1: the array is present but the new path is missing.
   const char *none[] = {nullptr};
   struct Case {
      const char *what;
      SnapshotFixPathsMoveList list;
   } cases[] = {
      {"relative old disk path", {relative, absolute, 1, nullptr, nullptr, 0}},
      {"missing new disk path", {absolute, none, 1, nullptr, nullptr, 0}},
      {"relative old state path", {nullptr, nullptr, 0, relative, absolute, 1}},
      {"both lists empty", {nullptr, nullptr, 0, nullptr, nullptr, 0}},
   };
   auto before = Files();
   for (const Case &c : cases) {
      EXPECT_EQ(Snapshot_FixPathsAlt(tqx_.c_str(), nullptr, nullptr, &c.list, false).code,
                SNAPSHOT_INVAL)
         << c.what;
   }
   EXPECT_EQ(Changed(before, Files()), "");
}

}  // namespace

#endif
