/*
 * Reverting a powered-off or suspended VM whose disks the user's own
 * command made, powering a suspended VM off and the sizes of a snapshot's
 * state: the files each leaves, what it refuses, what it never deletes, and
 * a VM that stays whole when the revert is killed.
 */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "file/file.h"
#include "file/fileLock.h"
#include "log/tests/logCapture.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "testsupport/testFiles.h"
#include "snapshotVmTest.h"

#ifdef TOLVIK_PATH

namespace {

using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

using snapshottest::CancelAfterFirst;
using snapshottest::Key;
using snapshottest::Shell;

/* text with key set to value (appended when absent). */
std::string SetKey(std::string text, const std::string &key, const std::string &value)
{
   // The new line has no newline of its own: the append below adds one, and the replacement keeps
   // the one already there.
   std::string line = key + " = \"" + value + "\"";
   // The added newline lets the first line match as well, and keeps a key from matching in the
   // middle of a longer one. It also shifts positions by one, so the match is the index of the key
   // in the unchanged text: with a = "1" on the first line and b on the second, searching for b
   // gives 8, which is where b starts.
   size_t at = ("\n" + text).find("\n" + key + " = \"");
   if (at == std::string::npos) {
      return text + line + "\n";
   }
   size_t end = text.find('\n', at);
   // Replaces up to the newline but not the newline itself. If the last line has none, end is npos
   // and replace() stops at the end of the text.
   return text.replace(at, end - at, line);
}

// The expected bytes of one 512-byte sector, all with the same value. kSector(0) stands for a
// sector that reads as zeros.
const std::string kSector(size_t fill)
{
   return std::string(512, (char)fill);
}

// The tests build a VM with MakeVM, then move it with Take and Revert. In a fresh VM the first
// snapshot has uid 1 and is snapshot0 in the database, so uid and index differ by one.
class SnapshotRevertTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotRevertTest() : SnapshotVmTest("revert") {}

   // extra goes after the disk entries as it is, so it must consist of whole lines, each with its
   // own newline.
   void MakeVM(const std::string &extra = "")
   {
      MakeDisks();
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                     "displayName = \"vm\"\nmemsize = \"256\"\nscsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                     "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n" +
                        extra);
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
   }

   // Points the call at a local when the caller has no use for the uid, so an output is passed in
   // either case.
   SnapshotError Take(int32_t *uid = nullptr)
   {
      int32_t ignored = 0;
      return Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "snap", "", 0, 0, nullptr, 0, nullptr,
                           nullptr, uid != nullptr ? uid : &ignored, nullptr);
   }

   // A null type is replaced by a local because Snapshot_Revert refuses a null type pointer, as
   // RefusalsChangeNothing checks. Without this, calls that do not care about the type would fail
   // with SNAPSHOT_INVAL.
   SnapshotError Revert(int32_t uid, int32_t *type = nullptr, uint32_t options = 0)
   {
      int32_t ignored = -1;
      return Snapshot_Revert(tqx_.c_str(), nullptr, nullptr, uid, options, nullptr, nullptr,
                             type != nullptr ? type : &ignored, nullptr);
   }

   // Reads the file again on each call and changes one entry, so what earlier takes and reverts
   // wrote is kept.
   void SetCfg(const std::string &key, const std::string &value)
   {
      WriteAll(tqx_, SetKey(Cfg(), key, value));
   }
   void SetDb(const std::string &key, const std::string &value)
   {
      WriteAll(Path("vm.tqsd"), SetKey(Db(), key, value));
   }
};

TEST_F(SnapshotRevertTest, RevertRestoresTheSnapshotsConfigurationAndDisks)
{
   MakeVM("nvram = \"vm.nvram\"\nfileSearchPath = \".\"\n");
   WriteAll(Path("vm.nvram"), "nvram-of-s1");
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   /* Between the takes: memory, NVRAM and data change. */
   SetCfg("memsize", "512");
   WriteAll(Path("vm.nvram"), "nvram-of-s2");
   // After the first take the VM runs on d0-000001.tqdk, so this write belongs to snapshot 2 and
   // must not show after a revert to 1.
   WriteSector("d0-000001.tqdk", 7, 'c');
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   SetCfg("memsize", "1024");
   // Unlike memsize, the display name is not taken back by the revert: it is still "renamed"
   // afterwards.
   SetCfg("displayName", "renamed");
   WriteSector("d0-000002.tqdk", 7, 'd');
   WriteSector("d1-000002.tqdk", 5, 'e');
   // The revert writes a new configuration, and the stat below checks that it still has this mode.
   ASSERT_EQ(chmod(tqx_.c_str(), 0640), 0);

   int32_t type = -1;
   ASSERT_EQ(Revert(1, &type).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(type, 0);
   std::string cfg = Cfg();
   EXPECT_EQ(Key(cfg, "memsize"), "256");
   EXPECT_EQ(Key(cfg, "displayName"), "renamed");
   EXPECT_EQ(Key(cfg, "nvram"), "vm.nvram");
   EXPECT_EQ(Key(cfg, "checkpoint.vmState"), "<absent>");
   EXPECT_EQ(ReadAll(Path("vm.nvram")), "nvram-of-s1");
   /* Each disk a new child of the snapshot's disk, reading its bytes. */
   EXPECT_EQ(Key(cfg, "scsi0:0.fileName"), "d0-000003.tqdk");
   EXPECT_EQ(Key(cfg, "scsi0:1.fileName"), "d1-000003.tqdk");
   EXPECT_NE(ReadAll(Path("d0-000003.tqdk")).find("parentFileNameHint=\"d0.tqdk\""),
             std::string::npos);
   EXPECT_EQ(ReadSector("d0-000003.tqdk", 3), kSector('a'));
   // Sector 7 was written only in the deltas, 'c' in 000001 and 'd' in 000002. A child of d0.tqdk
   // sees neither and reads zeros.
   EXPECT_EQ(ReadSector("d0-000003.tqdk", 7), kSector(0));
   EXPECT_EQ(ReadSector("d1-000003.tqdk", 5), kSector('b'));
   /* The abandoned deltas went; snapshot 2's stay and still read. */
   EXPECT_FALSE(Exists(Path("d0-000002.tqdk")));
   EXPECT_FALSE(Exists(Path("d1-000002.tqdk")));
   // d0-000001.tqdk is the disk of snapshot 2, which stays in the tree, so deleting it along with
   // the abandoned deltas would break that snapshot.
   EXPECT_EQ(ReadSector("d0-000001.tqdk", 7), kSector('c'));
   EXPECT_TRUE(Exists(Path("vm-Snapshot2.tqsn")));
   EXPECT_EQ(Key(Db(), "snapshot.current"), "1");
   EXPECT_EQ(Key(Db(), "snapshot.numSnapshots"), "2");
   // No temporary file of the revert may remain. grep -c prints 0 but exits with 1 when nothing
   // matches, and "|| true" hides that exit status.
   EXPECT_EQ(Shell("cd '" + dir_ + "' && ls | grep -c tmpRevert || true"), "0\n");
   struct stat st;
   ASSERT_EQ(stat(tqx_.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0640u);

   /* And back to 2: its configuration, a child of its delta. */
   ASSERT_EQ(Revert(2, &type).code, SNAPSHOT_SUCCESS);
   // Going forward works like going back: memory and NVRAM come from snapshot 2, and the disk is a
   // new child of d0-000001.tqdk, so sector 7 reads 'c' again.
   EXPECT_EQ(Key(Cfg(), "memsize"), "512");
   EXPECT_EQ(ReadAll(Path("vm.nvram")), "nvram-of-s2");
   EXPECT_EQ(ReadSector(Key(Cfg(), "scsi0:0.fileName"), 7), kSector('c'));
   // This was the running delta until the second revert, and no snapshot uses it, so it goes.
   EXPECT_FALSE(Exists(Path("d0-000003.tqdk")));
   EXPECT_EQ(Key(Db(), "snapshot.current"), "2");
}

TEST_F(SnapshotRevertTest, ASnapshotWithoutNvramDeletesTheVmsNvram)
{
   MakeVM("nvram = \"vm.nvram\"\n");
   // Taken while vm.nvram does not exist, so the snapshot records a VM without NVRAM. The file
   // written afterwards has no counterpart in it, and the revert removes it.
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   WriteAll(Path("vm.nvram"), "later");
   ASSERT_EQ(Revert(1).code, SNAPSHOT_SUCCESS);
   EXPECT_FALSE(Exists(Path("vm.nvram")));
}

/* NVDIMMs erased on revert come back empty, as flat files of their size. */
TEST_F(SnapshotRevertTest, ErasedNvdimmsAreRecreatedEmpty)
{
   MakeVM("nvdimm.mode = \"independent-eraseonrevert\"\nnvdimm0.present = \"TRUE\"\n"
          "nvdimm0:0.present = \"TRUE\"\nnvdimm0:0.fileName = \"nv.tqdk\"\n"
          "nvdimm0:0.size = \"1\"\n");
   CreateDisk("nv.tqdk");
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   // Marks the NVDIMM after the take, so that the zeros read below prove it was emptied.
   WriteSector("nv.tqdk", 9, 'n');
   ASSERT_EQ(Revert(1).code, SNAPSHOT_SUCCESS);
   // The device keeps its file name, where an ordinary disk would have moved on to a numbered
   // child.
   EXPECT_EQ(Key(Cfg(), "nvdimm0:0.fileName"), "nv.tqdk");
   EXPECT_EQ(ReadSector("nv.tqdk", 9), kSector(0));
   EXPECT_NE(ReadAll(Path("nv.tqdk")).find("monolithicFlat"), std::string::npos);
   // The configured size of "1" gives 1 * 1024 * 1024 = 1048576 bytes in the flat file that holds
   // the data.
   EXPECT_EQ(File_GetSizeByPath(Path("nv-flat.tqdk").c_str()), 1048576);
}

/* The snapshot lists its devices in another order than the configuration:
 * each device still gets a child of its own disk. */
TEST_F(SnapshotRevertTest, DisksAreMatchedByDeviceName)
{
   MakeVM();
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   std::string db = Db();
   // Both values of disk0 are saved first, since the swap overwrites them before disk1 is written.
   std::string n0 = Key(db, "snapshot0.disk0.node");
   std::string f0 = Key(db, "snapshot0.disk0.fileName");
   db = SetKey(db, "snapshot0.disk0.node", Key(db, "snapshot0.disk1.node"));
   db = SetKey(db, "snapshot0.disk0.fileName", Key(db, "snapshot0.disk1.fileName"));
   db = SetKey(db, "snapshot0.disk1.node", n0);
   db = SetKey(db, "snapshot0.disk1.fileName", f0);
   WriteAll(Path("vm.tqsd"), db);
   ASSERT_EQ(Revert(1).code, SNAPSHOT_SUCCESS);
   // The contents tell the disks apart: 'a' in sector 3 belongs to d0 and 'b' in sector 5 to d1.
   // Matching by position would put a child of d1 at scsi0:0 and fail here.
   EXPECT_EQ(ReadSector(Key(Cfg(), "scsi0:0.fileName"), 3), kSector('a'));
   EXPECT_EQ(ReadSector(Key(Cfg(), "scsi0:1.fileName"), 5), kSector('b'));
   EXPECT_EQ(Key(Cfg(), "scsi0:0.fileName").substr(0, 3), "d0-");
}

TEST_F(SnapshotRevertTest, RefusalsChangeNothing)
{
   MakeVM();
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   std::string state = ReadAll(Path("vm-Snapshot1.tqsn"));
   // Each case sets up the state file of snapshot 1, calls Revert with its uid and options, and
   // expects the code in want with no file changed.
   struct Case {
      const char *name;
      int32_t uid;
      uint32_t options;
      const char *stateBytes;   /* NULL: no state file; "": as taken */
      uint32_t want;
   } cases[] = {
      {"unknown uid", 7, 0, "", SNAPSHOT_UNKNOWNUID},
      {"uid 0", 0, 0, "", SNAPSHOT_INVAL},
      {"both native options", 1, 0x03, "", SNAPSHOT_INVAL},
      {"missing state file", 1, 0, nullptr, SNAPSHOT_NOTFOUND},
      {"damaged state file", 1, 0, "not a checkpoint at all", SNAPSHOT_DUMPER},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The state file is prepared before the files are recorded, so the comparison shows only
      // what the revert did. It is set up anew for each case, so a file deleted or damaged by one
      // case does not reach the next.
      if (c.stateBytes == nullptr) {
         unlink(Path("vm-Snapshot1.tqsn").c_str());
      } else {
         WriteAll(Path("vm-Snapshot1.tqsn"), c.stateBytes[0] != '\0' ? c.stateBytes : state);
      }
      std::map<std::string, std::string> before = Files();
      EXPECT_EQ(Revert(c.uid, nullptr, c.options).code, c.want);
      EXPECT_EQ(Changed(before, Files()), "");
   }
   WriteAll(Path("vm-Snapshot1.tqsn"), state);
   /* A database naming the running disk as a snapshot's disk too: the
    * revert cannot tell which files the VM leaves behind, and refuses
    * before the configuration changes. */
   std::string db = Db();
   // After two takes the VM runs on d0-000002.tqdk. Now snapshot 2, which is snapshot1 in the
   // database, claims that file as well, so it counts as both abandoned and still needed.
   SetDb("snapshot1.disk0.fileName", Key(Cfg(), "scsi0:0.fileName"));
   std::map<std::string, std::string> before = Files();
   EXPECT_EQ(Revert(1).code, SNAPSHOT_DUPLICATEDISK);
   EXPECT_EQ(Changed(before, Files()), "");
   // Puts the good database back, since otherwise the cancel below would meet the duplicate disk
   // first.
   WriteAll(Path("vm.tqsd"), db);
   /* A cancel from the progress function, after the first disk. */
   before = Files();
   int calls = 0;
   int32_t type = 0;
   SnapshotError err = Snapshot_Revert(tqx_.c_str(), nullptr, nullptr, 1, 0, CancelAfterFirst,
                                       &calls, &type, nullptr);
   EXPECT_EQ(err.code, SNAPSHOT_CANCELLED);
   // At least two calls mean that the revert went on after the first report, so the comparison
   // below covers a cancel in the middle of the work and not only at its start.
   EXPECT_GE(calls, 2);
   EXPECT_EQ(Changed(before, Files()), "");
   // The type pointer is required, as is the configuration path in the next call.
   EXPECT_EQ(Snapshot_Revert(tqx_.c_str(), nullptr, nullptr, 1, 0, nullptr, nullptr, nullptr,
                             nullptr)
                .code,
             SNAPSHOT_INVAL);
   EXPECT_EQ(Snapshot_Revert(nullptr, nullptr, nullptr, 1, 0, nullptr, nullptr, &type, nullptr)
                .code,
             SNAPSHOT_INVAL);
}

/* Memory state: snapshots of a suspended VM, reverts into and out of
 * them, power-off and the sizes. */
TEST_F(SnapshotRevertTest, SuspendedStatesRevertAndPowerOff)
{
   MakeVM("checkpoint.vmState = \"vm.tqss\"\n");
   /* The VM process's suspend state holds the configuration group. */
   ASSERT_EQ(Snapshot_CreateTqsnFile(tqx_.c_str(), nullptr, nullptr, tqx_.c_str(), nullptr,
                                     Path("vm.tqss").c_str())
                .code,
             SNAPSHOT_SUCCESS);
   // Kept as the reference for the whole test: the same bytes must be found later in
   // vm-Snapshot1.tqsn.
   const std::string suspended = ReadAll(Path("vm.tqss"));
   WriteAll(Path("vm.tqem"), "memory-1");
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);   /* 1: type 2, the VM suspended in it */
   ASSERT_EQ(Key(Db(), "snapshot0.type"), "2");

   // The first three start at 1 and disks at 0, values the checks below would not accept, so a
   // size that the call fails to set is noticed.
   uint64_t memory = 1, snapshot = 1, suspend = 1, disks = 0;
   ASSERT_EQ(Snapshot_GetStateSizes(tqx_.c_str(), nullptr, nullptr, 1, &memory, &snapshot,
                                    &suspend, &disks)
                .code,
             SNAPSHOT_SUCCESS);
   // While the VM is suspended in this snapshot's state, the bytes count as suspend and snapshot
   // is 0. After the power-off below, the same bytes count as snapshot and suspend is 0.
   EXPECT_EQ(snapshot, 0u);
   EXPECT_EQ(suspend, suspended.size());
   EXPECT_EQ(memory, strlen("memory-1"));
   EXPECT_GT(disks, 0u);
   /* The same from the two texts. */
   {
      SnapshotConfigInfo *info = nullptr;
      ASSERT_EQ(SnapshotConfigInfoRead(tqx_.c_str(), nullptr, nullptr, false, 1, &info).code,
                SNAPSHOT_SUCCESS);
      char *cfgText = nullptr, *dbText = nullptr;
      size_t cfgLength = 0, dbLength = 0;
      // Turns the configuration read from disk into its two texts, from which the sizes are worked
      // out again and must agree. The texts outlive info and are freed on their own.
      ASSERT_EQ(SnapshotConfigInfoWriteToBuffers(info, &cfgText, &cfgLength, &dbText, &dbLength)
                   .code,
                SNAPSHOT_SUCCESS);
      SnapshotConfigInfoFree(info);
      uint64_t m = 0, sn = 1, su = 0, d = 0;
      EXPECT_EQ(Snapshot_GetStateSizesFromBuffers(cfgText, dbText, 1, &m, &sn, &su, &d).code,
                SNAPSHOT_SUCCESS);
      EXPECT_EQ(m, memory);
      EXPECT_EQ(sn, 0u);
      EXPECT_EQ(su, suspend);
      EXPECT_EQ(d, disks);
      EXPECT_EQ(Snapshot_GetStateSizesFromBuffers(cfgText, nullptr, 1, &m, &sn, &su, &d).code,
                SNAPSHOT_INVAL);
      free(cfgText);
      free(dbText);
   }
   // An unknown uid is SNAPSHOT_NOTFOUND here, while the revert and the power-off report
   // SNAPSHOT_UNKNOWNUID. Callers cannot treat the codes alike.
   EXPECT_EQ(Snapshot_GetStateSizes(tqx_.c_str(), nullptr, nullptr, 9, nullptr, nullptr,
                                    nullptr, nullptr)
                .code,
             SNAPSHOT_NOTFOUND);
   EXPECT_EQ(Snapshot_GetStateSizes(tqx_.c_str(), nullptr, nullptr, 0, nullptr, nullptr,
                                    nullptr, nullptr)
                .code,
             SNAPSHOT_INVAL);

   /* Powered off in the snapshot's state: nothing deleted. */
   ASSERT_EQ(SnapshotPowerOffAction(tqx_.c_str(), nullptr, nullptr, 0).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "<absent>");
   // The state and memory files belong to snapshot 1, so the power-off only takes the entry out of
   // the configuration and leaves the files as they were.
   EXPECT_EQ(ReadAll(Path("vm-Snapshot1.tqsn")), suspended);
   EXPECT_EQ(ReadAll(Path("vm-Snapshot1.tqem")), "memory-1");
   ASSERT_EQ(Snapshot_GetStateSizes(tqx_.c_str(), nullptr, nullptr, 1, &memory, &snapshot,
                                    &suspend, nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(snapshot, suspended.size());
   EXPECT_EQ(suspend, 0u);
   EXPECT_EQ(memory, strlen("memory-1"));
   /* Already powered off: logged, written, success. */
   ASSERT_EQ(SnapshotPowerOffAction(tqx_.c_str(), nullptr, nullptr, 0).code, SNAPSHOT_SUCCESS);
   EXPECT_TRUE(Logged("is already powered off."));

   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);   /* 2: type 0 */
   int32_t type = -1;
   ASSERT_EQ(Revert(1, &type).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(type, 2);
   // The VM now points straight at the snapshot's own state file. The readOnly entry goes with it,
   // as the snapshot still needs that file.
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "vm-Snapshot1.tqsn");
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState.readOnly"), "TRUE");

   /* Out of the snapshot's state: it stays. */
   ASSERT_EQ(Revert(2, &type).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(type, 0);
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "<absent>");
   EXPECT_EQ(ReadAll(Path("vm-Snapshot1.tqsn")), suspended);
   EXPECT_EQ(ReadAll(Path("vm-Snapshot1.tqem")), "memory-1");

   /* Out of the VM's own state: it goes. */
   WriteAll(Path("vm.tqss"), "suspend-2");
   WriteAll(Path("vm.tqem"), "memory-2");
   // Makes the VM suspended again, this time in files that no snapshot uses. That is why the same
   // revert to 2 that kept the state files above deletes them here.
   ASSERT_EQ(Snapshot_SetVMState(tqx_.c_str(), nullptr, nullptr, "vm.tqss", false, false).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "vm.tqss");
   ASSERT_EQ(Revert(2).code, SNAPSHOT_SUCCESS);
   EXPECT_FALSE(Exists(Path("vm.tqss")));
   EXPECT_FALSE(Exists(Path("vm.tqem")));

   /* Hard power-off of the VM's own state deletes it. */
   WriteAll(Path("vm.tqss"), "suspend-3");
   WriteAll(Path("vm.tqem"), "memory-3");
   ASSERT_EQ(Snapshot_SetVMState(tqx_.c_str(), nullptr, nullptr, "vm.tqss", false, true).code,
             SNAPSHOT_SUCCESS);
   // The last argument of Snapshot_SetVMState ends up in this entry, and the power-off below must
   // clear it together with checkpoint.vmState.
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState.memXfer"), "TRUE");
   // uid 0 powers off the VM itself. A uid above 0 drops the memory state of that snapshot, as in
   // the last calls of this test.
   ASSERT_EQ(SnapshotPowerOffAction(tqx_.c_str(), nullptr, nullptr, 0).code, SNAPSHOT_SUCCESS);
   EXPECT_FALSE(Exists(Path("vm.tqss")));
   EXPECT_FALSE(Exists(Path("vm.tqem")));
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "<absent>");
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState.memXfer"), "<absent>");

   /* One snapshot's memory state dropped; a snapshot without one refused. */
   EXPECT_EQ(SnapshotPowerOffAction(tqx_.c_str(), nullptr, nullptr, 2).code, SNAPSHOT_INVAL);
   EXPECT_EQ(SnapshotPowerOffAction(tqx_.c_str(), nullptr, nullptr, 8).code,
             SNAPSHOT_UNKNOWNUID);
   ASSERT_EQ(SnapshotPowerOffAction(tqx_.c_str(), nullptr, nullptr, 1).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(Key(Db(), "snapshot0.type"), "<absent>");
   // The state file stays because the snapshot still exists without its memory. Only the memory
   // file and the type entry go.
   EXPECT_TRUE(Exists(Path("vm-Snapshot1.tqsn")));
   EXPECT_FALSE(Exists(Path("vm-Snapshot1.tqem")));
}

/* Another process holds a memory file: powering off keeps every file,
 * the configuration and the database as they were. */
class LockedMemoryTest : public SnapshotRevertTest {
protected:
   // Writes the files and the database by hand: a suspended VM, and one snapshot with memory of
   // its own. Each test can then lock the memory file of either.
   void SetUp() override
   {
      SnapshotRevertTest::SetUp();
      MakeVM("checkpoint.vmState = \"vm.tqss\"\n");
      WriteAll(Path("vm.tqss"), "suspend");
      WriteAll(Path("vm.tqem"), "memory");
      WriteAll(Path("vm-Snapshot1.tqsn"), "state");
      WriteAll(Path("vm-Snapshot1.tqem"), "memory-1");
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\nsnapshot.lastUID = \"1\"\n"
                                "snapshot.numSnapshots = \"1\"\nsnapshot0.uid = \"1\"\n"
                                "snapshot0.filename = \"vm-Snapshot1.tqsn\"\n"
                                "snapshot0.type = \"1\"\n");
   }
   void TearDown() override
   {
      // A positive pid_ means that HoldLock started a process. The byte ends its blocking read;
      // closing the pipe here would not, since the child holds a copy of the write end too. The
      // child is reaped before the base class cleans up.
      if (pid_ > 0) {
         char done = 'x';
         (void)!write(pipes_[1], &done, 1);
         int status = 0;
         waitpid(pid_, &status, 0);
         for (int fd : {pipes_[0], pipes_[1], ready_[0], ready_[1]}) {
            close(fd);
         }
      }
      SnapshotRevertTest::TearDown();
   }
   /* A second process takes the file's lock and keeps it until the end. */
   void HoldLock(const std::string &name)
   {
      // Both pipes must exist before the fork, so that the two processes share them.
      ASSERT_EQ(pipe(pipes_), 0);
      ASSERT_EQ(pipe(ready_), 0);
      pid_ = fork();
      ASSERT_GE(pid_, 0);
      // The child takes the lock, reports 'y' or 'n', and waits in read() with the lock held. It
      // leaves with _exit so that it runs neither the rest of the test nor the exit handlers
      // copied from the parent.
      if (pid_ == 0) {
         int error = 0;
         FileLockToken *token = FileLock_Lock(Path(name).c_str(), false, 0, &error, nullptr);
         char ready = token != nullptr ? 'y' : 'n';
         (void)!write(ready_[1], &ready, 1);
         char done = 0;
         (void)!read(pipes_[0], &done, 1);
         _exit(0);
      }
      char ready = 0;
      // Waits until the child has reported. Without this the power-off could run before the lock
      // is taken and succeed.
      ASSERT_EQ(read(ready_[0], &ready, 1), 1);
      ASSERT_EQ(ready, 'y');
   }
   // Stays -1 in a test that starts no holder, and TearDown then leaves the pipes alone.
   pid_t pid_ = -1;
   int pipes_[2] = {-1, -1};    /* the test to the holder */
   int ready_[2] = {-1, -1};    /* the holder to the test */
};

TEST_F(LockedMemoryTest, ASnapshotKeepsItsType)
{
   HoldLock("vm-Snapshot1.tqem");
   std::map<std::string, std::string> before = Files();
   SnapshotError err = SnapshotPowerOffAction(tqx_.c_str(), nullptr, nullptr, 1);
   EXPECT_EQ(err.code, SNAPSHOT_FILEIO);
   // The sub-error shows that the lock stopped the power-off and not some other file error.
   EXPECT_EQ(err.subError, (uint64_t)FILEIO_LOCK);
   EXPECT_EQ(Changed(before, Files()), "");
   EXPECT_EQ(Key(Db(), "snapshot0.type"), "1");
}

TEST_F(LockedMemoryTest, TheSuspendedVmStaysSuspended)
{
   // Here the locked file is the VM's own memory, so the power-off with uid 0 has to give up
   // before it changes vm.tqss or the configuration.
   HoldLock("vm.tqem");
   std::map<std::string, std::string> before = Files();
   EXPECT_EQ(SnapshotPowerOffAction(tqx_.c_str(), nullptr, nullptr, 0).code, SNAPSHOT_FILEIO);
   EXPECT_EQ(Changed(before, Files()), "");
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "vm.tqss");
}

/* Files the configuration names outside the VM's directory: neither a
 * revert nor a power-off deletes them. */
TEST_F(SnapshotRevertTest, FilesOutsideTheVmDirectoryAreKept)
{
   ASSERT_EQ(mkdir(Path("vm").c_str(), 0700), 0);
   ASSERT_EQ(mkdir(Path("out").c_str(), 0700), 0);
   // dir_ points at the subdirectory while MakeVM runs, so that the VM's files are made there. It
   // is then put back to make "out/..." resolve beside the VM, while tqx_ keeps naming the
   // configuration inside "vm".
   std::string dir = dir_;
   dir_ = Path("vm");
   ASSERT_EQ(mkdir(Path("home").c_str(), 0700), 0);
   tqx_ = Path("vm.tqx");
   MakeVM("nvram = \"../out/vm.nvram\"\nextendedConfigFile = \"../out/vm.tqxf\"\n"
          "dataSetsMgr.diskStoreFile = \"../out/disk.dsd\"\n"
          "dataSetsMgr.vmStoreFile = \"../out/vm.dsd\"\n"
          "namespaceMgr.dbFile = \"../out/ns.db\"\n");
   dir_ = dir;
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);   /* none of them existed */
   // The first five are named by the configuration, and the last two are the suspend state set
   // below with its memory file. Each gets its own name as content, so the final check also
   // notices a file that was overwritten.
   const char *outside[] = {"out/vm.nvram", "out/vm.tqxf", "out/disk.dsd", "out/vm.dsd",
                            "out/ns.db",    "out/vm.tqss", "out/vm.tqem"};
   for (const char *f : outside) {
      WriteAll(Path(f), f);
   }
   // Set after the take, so that snapshot 1 is not itself a suspended one and the revert has a
   // state to leave behind.
   WriteAll(tqx_, SetKey(ReadAll(tqx_), "checkpoint.vmState", "../out/vm.tqss"));
   ASSERT_EQ(Revert(1).code, SNAPSHOT_SUCCESS);
   // Set once more so that the power-off, too, finds a suspended VM whose state lies outside.
   WriteAll(tqx_, SetKey(ReadAll(tqx_), "checkpoint.vmState", "../out/vm.tqss"));
   ASSERT_EQ(SnapshotPowerOffAction(tqx_.c_str(), nullptr, nullptr, 0).code, SNAPSHOT_SUCCESS);
   for (const char *f : outside) {
      EXPECT_EQ(ReadAll(Path(f)), f) << f;
   }
   EXPECT_TRUE(Logged("because it's outside vmPath or workingDir"));
}

/* The VM opens with a whole tree whose disks read one of the expected
 * contents. */
void ExpectWhole(const std::string &tqx, const std::vector<std::string> &allowed)
{
   SnapshotConfigInfo *info = nullptr;
   // A fatal failure in the helper returns only from the helper. Without this wrapper the next
   // line could use info while it is still null.
   ASSERT_NO_FATAL_FAILURE(snapshottest::ReadWithDiskTree(tqx, &info));
   // Copies the name, because info is freed before the disk is opened.
   std::string current = info->currentState->disks[0].fileName;
   SnapshotConfigInfoFree(info);
   DiskHandle h = nullptr;
   // Filled with '?', so a read that delivers nothing matches none of the allowed contents.
   std::string buffer(512, '?');
   ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(current.c_str(),
                                             DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK |
                                                DISKLIB_OPEN_PARENT,
                                             nullptr, &h)),
             0u)
      << current;
   // Sector 7 is the one the kill test marks, '1' in the base disk and '2' in the first delta.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Read(h, 7, 1, &buffer[0], nullptr, nullptr)), 0u);
   DiskLib_Close(h);
   bool found = false;
   for (const std::string &a : allowed) {
      found |= buffer == a;
   }
   EXPECT_TRUE(found) << current << " reads '" << buffer.substr(0, 4) << "'";
}

TEST_F(SnapshotRevertTest, KilledRevertsLeaveAWholeVm)
{
   MakeVM("nvram = \"vm.nvram\"\n");
   WriteAll(Path("vm.nvram"), "n1");
   // Written before the take, so snapshot 1 reads '1' here. The '2' below goes to the delta that
   // becomes the disk of snapshot 2.
   WriteSector("d0.tqdk", 7, '1');
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   WriteSector("d0-000001.tqdk", 7, '2');
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   /* The current disk of either snapshot reads its bytes (or, just after
    * a take, the parent's, which is the same). */
   const std::vector<std::string> allowed = {kSector('1'), kSector('2')};
   /* Kill instants spread over a revert's whole lifetime, as measured
    * here (a revert to the current snapshot changes nothing the checks
    * see). */
   struct timespec t0, t1;
   clock_gettime(CLOCK_MONOTONIC, &t0);
   ASSERT_EQ(Revert(2).code, SNAPSHOT_SUCCESS);
   clock_gettime(CLOCK_MONOTONIC, &t1);
   // The nanosecond part may be negative and still gives the right sum: from 1.9 s to 2.1 s it is
   // 1000000 - 800000 = 200000 microseconds.
   int64_t lifetimeUs = (t1.tv_sec - t0.tv_sec) * 1000000 + (t1.tv_nsec - t0.tv_nsec) / 1000;
   // The fixed seed repeats the same random numbers in each run, but the delays still depend on
   // the measured lifetime.
   std::mt19937 rng(71);
   const int rounds = 30;
   for (int round = 0; round < rounds; round++) {
      SCOPED_TRACE(round);
      // Alternates the target, so that both directions of the revert get killed.
      int32_t target = round % 2 == 0 ? 1 : 2;
      // Gives each round its own slice of the lifetime plus a random part of one slice. With 30000
      // microseconds, round 10 waits 10000 plus 0 to 1000. The + 1 keeps the modulus above zero
      // when the lifetime is under 30 microseconds.
      int64_t delayUs = lifetimeUs * round / rounds + (int64_t)(rng() % (lifetimeUs / rounds + 1));
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         // The revert runs in the child alone, and _exit keeps the child from going on with the
         // loop.
         _exit(Revert(target).code == SNAPSHOT_SUCCESS ? 0 : 1);
      }
      usleep((useconds_t)delayUs);
      // A child that has already finished is not yet reaped, so its pid cannot belong to another
      // process. Its status is not checked, since a finished and a killed revert are both allowed.
      kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // Either content is accepted, because the kill can come before or after the switch to the
      // target.
      ExpectWhole(tqx_, allowed);
      SnapshotTreeInfo *tree = nullptr;
      ASSERT_EQ(Snapshot_GetTree(tqx_.c_str(), nullptr, nullptr, &tree).code, SNAPSHOT_SUCCESS);
      // However far the revert got, both snapshots must still be in the tree.
      EXPECT_EQ(tree->count, 2);
      Snapshot_FreeTree(tree);
   }
   /* A revert and a take succeed after it all. */
   ASSERT_EQ(Revert(2).code, SNAPSHOT_SUCCESS);
   // After a revert that ran to its end only the bytes of snapshot 2 are right, so the list
   // shrinks to '2'. The take that follows adds an empty delta, which must read the same through
   // its parent.
   ExpectWhole(tqx_, {kSector('2')});
   EXPECT_EQ(Take().code, SNAPSHOT_SUCCESS);
   ExpectWhole(tqx_, {kSector('2')});
}

}  // namespace

#endif
