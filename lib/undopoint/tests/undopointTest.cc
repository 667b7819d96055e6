// Undo points on VM directories with real disks and redo logs: making,
// committing and reverting one, numbered undo points, the state queries,
// legacy disk modes and their migration, and settling the undo points of
// legacy configurations.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "disklib/digest/diskLibDigest.h"
#include "testsupport/testDigest.h"
#include "undopoint/tests/undopointVm.h"
#include "undopoint/undopoint.h"

namespace {

using undotest::UndopointVmTest;

// Runs the undo-point calls against a directory laid out by each test and judges them by what they
// leave there. A test makes its disks, redo logs and configuration, opens an info or passes the
// configuration's path, and makes the call. It then compares the directory listing, configuration
// values and the letter in sector 1, which tells whose data survived. Where a call must refuse, a
// Files() snapshot taken beforehand has to equal one taken afterwards. The configuration is on
// disk, so tests free the info and open a new one after rewriting it.
const char kOneDisk7[] = "config.version = \"7\"\n"
                         "nvram = \"vm.nvram\"\n"
                         "ide0:0.present = \"TRUE\"\n"
                         "ide0:0.fileName = \"a.tqdk\"\n";

// The context must be the address of a std::vector<int> that outlives the call, because the cast
// cannot check it. The percentages are kept in the order they arrive, so the caller can look at
// the last one.
bool RecordProgress(void *context, int percent)
{
   static_cast<std::vector<int> *>(context)->push_back(percent);
   return true;
}

// Takes one disk through create, revert and commit. Sector 1 holds 'a' in the disk itself, 'b' in
// the redo log that the revert drops and 'c' in the one that the commit merges, so the letter read
// back from a.tqdk shows which of the two happened.
TEST_F(UndopointVmTest, MakeRevertAndCommitAnUndoPoint)
{
   MakeDisk("a.tqdk");
   WriteSector("a.tqdk", 1, 'a');
   // kOneDisk7 sets no disk mode, so the "undoable" found after the create was written by
   // Undopoint_Create.
   WriteConfig(kOneDisk7);
   filetest::WriteAll(Path("vm.nvram"), "nvram at the undo point");

   UndopointInfo *info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   EXPECT_FALSE(UndopointHasUndopoint(info));
   ASSERT_TRUE(Undopoint_Create(info, nullptr, nullptr, nullptr));
   UndopointInfoFree(info);
   // Creating the undo point only copies the nvram and the configuration to .sav files. It makes
   // no redo log, so the test adds one itself below to play the part of a running VM.
   EXPECT_EQ(Names(), "./a.tqdk ./vm.nvram ./vm.nvram.sav ./vm.tqx ./vm.tqx.sav ");
   EXPECT_EQ(ConfigValue("ide0:0.mode"), "undoable");
   // The current undo point's id is this number plus one: 0 here gives the id 1 that is listed,
   // reverted to and deleted below.
   EXPECT_EQ(ConfigValue("undopoints.seqNum"), "0");

   // The VM ran: its writes went into a redo log, its nvram changed.
   MakeRedo("a.tqdk", "a.tqdk.REDO_1");
   WriteSector("a.tqdk.REDO_1", 1, 'b');
   filetest::WriteAll(Path("vm.nvram"), "nvram later");

   info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   UndopointState st;
   // The asked bits select the answers wanted and have to be set before Undopoint_GetState is
   // called.
   st.asked = UNDOPOINT_STATE_SUSPEND | UNDOPOINT_STATE_REDO | UNDOPOINT_STATE_REDO_COMPLETE |
              UNDOPOINT_STATE_INDEPENDENT | UNDOPOINT_STATE_AUTO_REVERT |
              UNDOPOINT_STATE_BACKUP_TIME;
   Undopoint_GetState(info, &st);
   EXPECT_EQ(st.suspendKind, 0);
   EXPECT_TRUE(st.hasRedo);
   EXPECT_TRUE(st.redoComplete);
   EXPECT_FALSE(st.hasIndependent);
   EXPECT_FALSE(st.autoRevert);
   // The time differs from run to run, so the test only requires that it is not empty.
   EXPECT_NE(st.backupTime[0], '\0');
   uint32_t *ids = nullptr;
   uint32_t count = 0;
   ASSERT_TRUE(Undopoint_ListUndopoints(info, &ids, &count));
   ASSERT_EQ(count, 1u);
   EXPECT_EQ(ids[0], 1u);
   // The id array belongs to the caller, who releases it with free.
   free(ids);

   // Revert: the redo log goes, the copies come back, the undo point stays.
   ASSERT_TRUE(Undopoint_RevertToUndopoint(info, 1));
   UndopointInfoFree(info);
   EXPECT_EQ(Names(), "./a.tqdk ./vm.nvram ./vm.nvram.sav ./vm.tqx ./vm.tqx.sav ");
   EXPECT_EQ(filetest::ReadAll(Path("vm.nvram")), "nvram at the undo point");
   EXPECT_EQ(ReadSector("a.tqdk", 1), 'a');
   EXPECT_EQ(ConfigValue("ide0:0.mode"), "undoable");

   // Commit: the redo log is combined into its disk, the disk is persistent.
   MakeRedo("a.tqdk", "a.tqdk.REDO_2");
   WriteSector("a.tqdk.REDO_2", 1, 'c');
   info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   std::vector<int> progress;
   // Deleting the undo point is the commit: it keeps the later writes and drops the way back. The
   // .sav copies therefore disappear and the mode turns to persistent, whereas the revert above
   // left both the copies and the undoable mode in place.
   ASSERT_TRUE(Undopoint_DeleteUndopoint(info, 1, RecordProgress, &progress));
   UndopointInfoFree(info);
   EXPECT_EQ(Names(), "./a.tqdk ./vm.nvram ./vm.tqx ");
   EXPECT_EQ(ReadSector("a.tqdk", 1), 'c');
   EXPECT_EQ(ConfigValue("ide0:0.mode"), "persistent");
   ASSERT_FALSE(progress.empty());
   // Only the final report is fixed at 100; how many steps come before it is left open.
   EXPECT_EQ(progress.back(), 100);
}

TEST_F(UndopointVmTest, CommitRefusesAnUnreadableRedoLogAndChangesNothing)
{
   MakeDisk("a.tqdk");
   WriteConfig(std::string(kOneDisk7) + "ide0:0.mode = \"undoable\"\n"
                                        "ide0:0.redo = \"a.tqdk.REDO_1\"\n");
   filetest::WriteAll(Path("a.tqdk.REDO_1"), "not a disk");
   // The undo point is built by hand here: a .sav copy of the configuration is what
   // Undopoint_Create would have left. It has to be taken after WriteConfig, because it is read
   // from the file just written.
   filetest::WriteAll(Path("vm.tqx.sav"), filetest::ReadAll(tqx_));
   auto before = Files();
   UndopointInfo *info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   // The redo log exists but is not a disk, and that has to be noticed before the configuration or
   // the .sav copy is touched. A missing redo log is a different case and does not stop a commit,
   // as CommitKeepsTheWritesOfEveryDiskThatHasARedoLog shows.
   EXPECT_FALSE(Undopoint_DeleteUndopoint(info, 1, nullptr, nullptr));
   // A second undo point needs the first one committed.
   EXPECT_FALSE(Undopoint_Create(info, nullptr, nullptr, nullptr));
   UndopointInfoFree(info);
   EXPECT_EQ(Files(), before);
}

// Older undo points keep their files under a two-digit number in front of the name, while the
// current one has no numbered files. With undopoints.seqNum at 3 the current id is 3 + 1 = 4; 01_
// and 03_ exist and 02_ does not, so the list is 1, 3, 4.
TEST_F(UndopointVmTest, NumberedUndoPoints)
{
   WriteConfig("config.version = \"7\"\nundopoints.seqNum = \"3\"\nmemsize = \"4\"\n");
   filetest::WriteAll(Path("01_vm.tqx"), ".encoding = \"UTF-8\"\nconfig.version = \"7\"\n");
   // This copy carries the sequence number 2, so once it is restored the current id is 2 + 1 = 3,
   // the undo point that was reverted to.
   filetest::WriteAll(Path("03_vm.tqx"), ".encoding = \"UTF-8\"\nconfig.version = \"7\"\n"
                                         "undopoints.seqNum = \"2\"\nmemsize = \"3\"\n");
   filetest::WriteAll(Path("03_vm.tqsn"), "state 3");
   UndopointInfo *info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   uint32_t *ids = nullptr;
   uint32_t count = 0;
   ASSERT_TRUE(Undopoint_ListUndopoints(info, &ids, &count));
   ASSERT_EQ(count, 3u);
   EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{1, 3, 4}));
   free(ids);

   auto before = Files();
   // Id 5 lies above the current id 4. Id 2 is within the range but has no 02_vm.tqx, so the range
   // alone is not enough to accept an id.
   EXPECT_FALSE(Undopoint_RevertToUndopoint(info, 5));   // out of bounds
   EXPECT_FALSE(Undopoint_RevertToUndopoint(info, 2));   // no such backup
   EXPECT_EQ(Files(), before);

   ASSERT_TRUE(Undopoint_RevertToUndopoint(info, 3));
   UndopointInfoFree(info);
   // The files of undo point 3 have taken the plain names and their numbered copies are gone,
   // while those of undo point 1 are untouched.
   EXPECT_EQ(Names(), "./01_vm.tqx ./vm.tqsn ./vm.tqx ");
   EXPECT_EQ(ConfigValue("memsize"), "3");
   EXPECT_EQ(filetest::ReadAll(Path("vm.tqsn")), "state 3");
}

// migrated is the return value of Undopoint_MigrateLegacyModes; handled and needsUndopoint are its
// two outputs. version has a default, so only the row that is not legacy spells it out.
struct LegacyCase {
   const char *name;
   const char *config;   // after config.version and two disks (NULL: no disks)
   UndopointLegacyMode mode;
   bool migrated;
   bool handled;
   bool needsUndopoint;
   const char *version = "6";
};

TEST_F(UndopointVmTest, LegacyModesAndTheirMigration)
{
   // Mode names are matched without regard to case, and append counts as undoable. A disk without
   // a mode counts as persistent: in the mixed row ide0:0 has none and ide0:1 is undoable, which
   // makes two different modes. One independent disk is enough to make the whole configuration
   // invalid for migration.
   const LegacyCase cases[] = {
      {"no disks", nullptr, UNDOPOINT_LEGACY_NO_DISKS, true, false, false},
      {"nonpersistent", "ide0:0.mode = \"nonpersistent\"\nide0:1.mode = \"NonPersistent\"\n",
       UNDOPOINT_LEGACY_NONPERSISTENT, true, true, true},
      {"undoable and append", "ide0:0.mode = \"undoable\"\nide0:1.mode = \"Append\"\n",
       UNDOPOINT_LEGACY_UNDOABLE, true, true, true},
      {"persistent", "", UNDOPOINT_LEGACY_PERSISTENT, true, true, false},
      {"mixed", "ide0:1.mode = \"undoable\"\n", UNDOPOINT_LEGACY_MIXED, true, true, true},
      {"independent", "ide0:1.mode = \"independent-nonpersistent\"\n", UNDOPOINT_LEGACY_INVALID,
       false, true, false},
      {"not legacy", "", UNDOPOINT_LEGACY_NOT_LEGACY, false, true, false, "8"},
   };
   for (const LegacyCase &c : cases) {
      std::string version = std::string("config.version = \"") + c.version + "\"\n";
      // The two disks are named but never made, so the modes have to be judged from the
      // configuration text alone.
      WriteConfig(c.config == nullptr
                     ? version
                     : version + std::string(
                                   "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.tqdk\"\n"
                                   "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"b.tqdk\"\n") +
                          c.config);
      std::string before = filetest::ReadAll(tqx_);
      UndopointInfo *info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
      ASSERT_NE(info, nullptr) << c.name;
      EXPECT_EQ(Undopoint_GetLegacyMode(info), c.mode) << c.name;
      // A configuration without disks counts as protected as well, although it has no
      // nonpersistent disk.
      bool allNonpersistent = c.mode == UNDOPOINT_LEGACY_NONPERSISTENT ||
                              c.mode == UNDOPOINT_LEGACY_NO_DISKS;
      EXPECT_EQ(Undopoint_IsProtected(info), allNonpersistent) << c.name;
      UndopointInfoFree(info);
      // Both outputs start as the opposite of what is expected, so a call that leaves one
      // unwritten fails the test.
      bool handled = !c.handled;
      bool needs = !c.needsUndopoint;
      EXPECT_EQ(Undopoint_MigrateLegacyModes(tqx_.c_str(), &handled, &needs), c.migrated)
         << c.name;
      EXPECT_EQ(handled, c.handled) << c.name;
      EXPECT_EQ(needs, c.needsUndopoint) << c.name;
      EXPECT_EQ(filetest::ReadAll(tqx_), before) << c.name;   // never written
   }
}

TEST_F(UndopointVmTest, DiskParameters)
{
   MakeDisk("a.tqdk");
   MakeDisk("b.tqdk");
   WriteSector("a.tqdk", 1, 'a');   // their own content ids
   WriteSector("b.tqdk", 1, 'b');
   ASSERT_EQ(mkdir(Path("wd").c_str(), 0700), 0);
   // Named after a.tqdk but the child of b.tqdk, then a.tqdk's own.
   MakeRedo("b.tqdk", "wd/a.tqdk.REDO_0");
   // The redo log is chosen by its parent and not by its name or number. REDO_0 comes first and
   // bears a.tqdk's name, but it belongs to b.tqdk, so ide0:0 must report REDO_1. The sector
   // writes above matter for this: they give the two disks different content ids.
   MakeRedo("a.tqdk", "wd/a.tqdk.REDO_1");
   WriteConfig("config.version = \"7\"\nworkingDir = \"wd\"\n"
               "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.tqdk\"\n"
               "ide0:0.mode = \"undoable\"\n"
               "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"b.tqdk\"\n"
               "ide0:1.mode = \"Independent-Persistent\"\n"
               "ide1:0.fileName = \"c.tqdk\"\nide1:0.mode = \"sometimes\"\n");
   UndopointInfo *info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   char *wd = Undopoint_GetWorkingDir(info);
   // The working directory comes back as the configuration spells it, whereas the disk and redo
   // log names checked below come back with the test directory in front.
   EXPECT_EQ(filetest::Take(wd), "wd");

   // The mode column is compared only for rows that succeed; in the refused rows it is a filler.
   // An independent disk reports no redo log, even though a child of b.tqdk lies in the working
   // directory.
   struct {
      const char *dev;
      bool ok;
      const char *file;
      const char *redo;
      UndopointDiskMode mode;
   } const cases[] = {
      {"ide0:0", true, "a.tqdk", "wd/a.tqdk.REDO_1", UNDOPOINT_DISK_UNDOABLE},
      {"ide0:1", true, "b.tqdk", nullptr, UNDOPOINT_DISK_INDEPENDENT_PERSISTENT},
      {"ide1:0", false, nullptr, nullptr, UNDOPOINT_DISK_PERSISTENT},   // unknown mode
      {"ide1:1", false, nullptr, nullptr, UNDOPOINT_DISK_PERSISTENT},   // no file name
   };
   for (const auto &c : cases) {
      char *file = nullptr;
      char *redo = nullptr;
      UndopointDiskMode mode = UNDOPOINT_DISK_PERSISTENT;
      KeySafeUserRing *ring = nullptr;
      ASSERT_EQ(UndopointGetDataFileKey(info, c.dev, &file, &redo, &mode, &ring), c.ok) << c.dev;
      EXPECT_EQ(ring, nullptr);
      if (c.ok) {
         // A null redo name becomes the word "none" on both sides, so that an expected absence can
         // be compared as a string without passing a null pointer on.
         EXPECT_EQ(filetest::Take(file), Path(c.file)) << c.dev;
         EXPECT_EQ(redo != nullptr ? filetest::Take(redo) : "none",
                   c.redo != nullptr ? Path(c.redo) : "none")
            << c.dev;
         EXPECT_EQ(mode, c.mode) << c.dev;
      }
   }
   UndopointState st;
   st.asked = UNDOPOINT_STATE_INDEPENDENT;
   // Cleared first, so that the true checked below can only come from the call.
   st.hasIndependent = false;
   Undopoint_GetState(info, &st);
   EXPECT_TRUE(st.hasIndependent);
   UndopointInfoFree(info);

   EXPECT_EQ(Undopoint_InitInfo(nullptr, nullptr), nullptr);
   EXPECT_EQ(Undopoint_InitInfo(Path("missing.tqx").c_str(), nullptr), nullptr);
}

// An empty files string means that the whole directory must be unchanged; the loop then skips the
// remaining checks, and reads is not looked at.
struct SettleCase {
   const char *name;
   const char *modes;
   bool ok;
   bool reverted;
   char reads;          // sector 1 of a.tqdk afterwards
   const char *files;   // the directory afterwards ("" when unchanged)
};

TEST_F(UndopointVmTest, SettlingLegacyUndoPoints)
{
   // The disk holds 'a' and its redo log 'b', so reading 'a' means the log was thrown away and 'b'
   // that it was merged. Undoable disks are committed under the action "keep" and reverted under
   // "autoRevert"; nonpersistent disks are reverted without any action set. An independent disk
   // makes the call refuse.
   const SettleCase cases[] = {
      {"nonpersistent disks revert", "ide0:0.mode = \"nonpersistent\"\n", true, true, 'a',
       "./a.tqdk ./vm.tqx ./vm.tqx.sav "},
      {"undoable disks commit", "undopoint.action = \"keep\"\nide0:0.mode = \"undoable\"\n", true,
       false, 'b', "./a.tqdk ./vm.tqx "},
      {"undoable disks revert automatically",
       "undopoint.action = \"autoRevert\"\nide0:0.mode = \"undoable\"\n", true, true, 'a',
       "./a.tqdk ./vm.tqx ./vm.tqx.sav "},
      {"an independent disk", "ide0:0.mode = \"persistent\"\nide0:1.present = \"TRUE\"\n"
                              "ide0:1.fileName = \"a.tqdk\"\n"
                              "ide0:1.mode = \"independent-persistent\"\n",
       false, false, 'b', ""},
   };
   for (const SettleCase &c : cases) {
      // Each case starts from an empty directory, since the case before has changed the disk and
      // removed the redo log, and leftovers would show up in the listing.
      filetest::RemoveTree(dir_);
      ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
      MakeDisk("a.tqdk");
      WriteSector("a.tqdk", 1, 'a');
      MakeRedo("a.tqdk", "a.tqdk.REDO");
      WriteSector("a.tqdk.REDO", 1, 'b');
      WriteConfig(std::string("config.version = \"6\"\n"
                              "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.tqdk\"\n") +
                  c.modes);
      filetest::WriteAll(Path("vm.tqx.sav"), filetest::ReadAll(tqx_));
      auto before = Files();
      bool reverted = !c.reverted;
      EXPECT_EQ(Undopoint_SettleLegacy(tqx_.c_str(), nullptr, &reverted), c.ok) << c.name;
      EXPECT_EQ(reverted, c.reverted) << c.name;
      if (c.files[0] == '\0') {
         EXPECT_EQ(Files(), before) << c.name;
         continue;
      }
      EXPECT_EQ(Names(), c.files) << c.name;
      EXPECT_EQ(ReadSector("a.tqdk", 1), c.reads) << c.name;
      // A revert leaves vm.tqx.sav behind and Undopoint_Cleanup removes it afterwards. A commit
      // has removed it already, so there is nothing left to clean up.
      if (c.reverted) {
         EXPECT_TRUE(Undopoint_Cleanup(tqx_.c_str())) << c.name;
         EXPECT_EQ(Names(), "./a.tqdk ./vm.tqx ") << c.name;
      }
   }
}

TEST_F(UndopointVmTest, ResetAndSuspendFiles)
{
   MakeDisk("a.tqdk");
   WriteConfig(std::string(kOneDisk7) + "ide0:0.mode = \"persistent\"\n");
   filetest::WriteAll(Path("vm.tqss"), "suspended");
   filetest::WriteAll(Path("vm.cpt"), "old checkpoint");
   UndopointInfo *info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   EXPECT_TRUE(Undopoint_HasSuspendFile(info));
   // The old vm.cpt takes the name vm.tqsn, which is why the backup names below include a state
   // file. The configuration copy is reported as null because no vm.tqx.sav exists yet.
   ASSERT_TRUE(Undopoint_RenameOutdatedCheckpoint(info));
   char *tqsn = nullptr;
   char *sav = nullptr;
   Undopoint_GetBackupFileNames(info, &tqsn, &sav, nullptr, nullptr);
   EXPECT_EQ(filetest::Take(tqsn), Path("vm.tqsn"));
   EXPECT_EQ(sav, nullptr);
   UndopointInfoFree(info);

   // A fresh undo point throws away state files it cannot account for.
   ASSERT_TRUE(Undopoint_Reset(tqx_.c_str()));
   EXPECT_EQ(Names(), "./a.tqdk ./vm.tqx ./vm.tqx.sav ");
   EXPECT_EQ(ConfigValue("ide0:0.mode"), "undoable");
   EXPECT_EQ(ConfigValue("undopoint.restoreFromCheckpoint"), "FALSE");
}

}  // namespace

namespace {

TEST_F(UndopointVmTest, UndoPointsOfARunningOrSuspendedVM)
{
   MakeDisk("a.tqdk");
   // A legacy VM that is suspended gets no undo point; nothing changes.
   WriteConfig("config.version = \"6\"\nide0:0.present = \"TRUE\"\n"
               "ide0:0.fileName = \"a.tqdk\"\n");
   filetest::WriteAll(Path("vm.tqss"), "suspended");
   auto before = Files();
   UndopointInfo *info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   EXPECT_FALSE(Undopoint_Create(info, nullptr, nullptr, nullptr));
   UndopointInfoFree(info);
   EXPECT_TRUE(Files() == before) << Names();

   // Taken from a running VM, the undo point keeps its checkpoint.
   WriteConfig(kOneDisk7);
   // vm.tqss from the first half is still there on purpose. With both state files present, the
   // suspendKind check below shows which one wins.
   filetest::WriteAll(Path("vm.tqsn"), "checkpoint");
   info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   // The checkpoint file has to be in place before this call, which keeps it and records it by
   // setting undopoint.restoreFromCheckpoint to TRUE.
   ASSERT_TRUE(Undopoint_CreateWithCheckpoint(info, nullptr, nullptr));
   EXPECT_TRUE(Undopoint_IsCheckpointedOnline(info));
   UndopointInfoFree(info);
   EXPECT_EQ(ConfigValue("undopoint.restoreFromCheckpoint"), "TRUE");
   EXPECT_EQ(ConfigValue("ide0:0.mode"), "undoable");
   info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   UndopointState st;
   st.asked = UNDOPOINT_STATE_SUSPEND;
   Undopoint_GetState(info, &st);
   EXPECT_EQ(st.suspendKind, 1);   // the suspend file comes first
   // Committing it turns the checkpoint back into the suspended state.
   filetest::RemoveTree(Path("vm.tqss"));
   ASSERT_TRUE(Undopoint_DeleteUndopoint(info, 1, nullptr, nullptr));
   UndopointInfoFree(info);
   EXPECT_EQ(filetest::ReadAll(Path("vm.tqss")), "checkpoint");
   EXPECT_EQ(Names(), "./a.tqdk ./vm.tqss ./vm.tqx ");
}

}  // namespace

namespace {

TEST_F(UndopointVmTest, CommitKeepsTheWritesOfEveryDiskThatHasARedoLog)
{
   // b.tqdk was not written since the undo point: it has no redo log.
   MakeDisk("a.tqdk");
   MakeDisk("b.tqdk");
   WriteSector("a.tqdk", 1, 'a');
   WriteSector("b.tqdk", 1, 'x');
   WriteConfig(std::string(kOneDisk7) + "ide0:0.mode = \"undoable\"\n"
                                        "ide0:1.present = \"TRUE\"\n"
                                        "ide0:1.fileName = \"b.tqdk\"\n"
                                        "ide0:1.mode = \"undoable\"\n");
   filetest::WriteAll(Path("vm.tqx.sav"), filetest::ReadAll(tqx_));
   MakeRedo("a.tqdk", "a.tqdk.REDO_1");
   WriteSector("a.tqdk.REDO_1", 1, 'b');

   UndopointInfo *info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   // The set counts as incomplete because b.tqdk has no redo log, yet the commit goes ahead. The
   // writes to a.tqdk are merged, b.tqdk keeps its own data, and both disks become persistent.
   EXPECT_FALSE(UndopointRedoLogsComplete(info));
   ASSERT_TRUE(Undopoint_DeleteUndopoint(info, 1, nullptr, nullptr));
   UndopointInfoFree(info);
   EXPECT_EQ(Names(), "./a.tqdk ./b.tqdk ./vm.tqx ");
   EXPECT_EQ(ReadSector("a.tqdk", 1), 'b');
   EXPECT_EQ(ReadSector("b.tqdk", 1), 'x');
   EXPECT_EQ(ConfigValue("ide0:0.mode"), "persistent");
   EXPECT_EQ(ConfigValue("ide0:1.mode"), "persistent");
}

TEST_F(UndopointVmTest, ANumberedRevertKeepsADiskItHasNoCopyOf)
{
   // Undo point 1 holds a copy of a.tqdk but none of b.tqdk.
   MakeDisk("a.tqdk");
   MakeDisk("01_a.tqdk");
   MakeDisk("b.tqdk");
   WriteSector("a.tqdk", 1, 'n');
   WriteSector("01_a.tqdk", 1, 'o');
   WriteSector("b.tqdk", 1, 'b');
   // The current id is 1 + 1 = 2, so undo point 1 is an older one and is restored from its 01_
   // files.
   WriteConfig(std::string(kOneDisk7) + "undopoints.seqNum = \"1\"\n"
                                        "ide0:1.present = \"TRUE\"\n"
                                        "ide0:1.fileName = \"b.tqdk\"\n");
   // The saved configuration names only a.tqdk, and its memsize entry marks it as the restored
   // one.
   filetest::WriteAll(Path("01_vm.tqx"),
                      ".encoding = \"UTF-8\"\n" + std::string(kOneDisk7) + "memsize = \"1\"\n");
   UndopointInfo *info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   ASSERT_TRUE(Undopoint_RevertToUndopoint(info, 1));
   UndopointInfoFree(info);
   EXPECT_EQ(Names(), "./a.tqdk ./b.tqdk ./vm.tqx ");
   EXPECT_EQ(ConfigValue("memsize"), "1");
   EXPECT_EQ(ReadSector("a.tqdk", 1), 'o');
   // b.tqdk is not named in the restored configuration, but it is neither deleted nor altered.
   EXPECT_EQ(ReadSector("b.tqdk", 1), 'b');
}

}  // namespace

namespace {

TEST_F(UndopointVmTest, ARevertThatCannotRestoreTheConfigurationKeepsThePresentState)
{
   MakeDisk("a.tqdk");
   WriteConfig(std::string(kOneDisk7) + "ide0:0.mode = \"undoable\"\n");
   MakeRedo("a.tqdk", "a.tqdk.REDO_1");
   WriteSector("a.tqdk.REDO_1", 1, 'b');
   filetest::WriteAll(Path("vm.tqss"), "suspended");
   // A copy of the configuration that cannot be read back.
   ASSERT_EQ(mkdir(Path("vm.tqx.sav").c_str(), 0755), 0);
   auto before = Files();
   UndopointInfo *info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   // The restore has to be known to work before the redo log or the suspend file is discarded. In
   // the other order, a failure would lose the present state without bringing back the old one.
   EXPECT_FALSE(Undopoint_RevertToUndopoint(info, 1));
   UndopointInfoFree(info);
   EXPECT_TRUE(Files() == before) << Names();
   EXPECT_EQ(ReadSector("a.tqdk.REDO_1", 1), 'b');
}

TEST_F(UndopointVmTest, ACommitKeepsASuspendStateNewerThanTheUndoPoint)
{
   MakeDisk("a.tqdk");
   WriteConfig(std::string(kOneDisk7) + "ide0:0.mode = \"undoable\"\n"
                                        "undopoint.restoreFromCheckpoint = \"TRUE\"\n");
   filetest::WriteAll(Path("vm.tqx.sav"), filetest::ReadAll(tqx_));
   filetest::WriteAll(Path("vm.tqsn"), "state at the undo point");
   filetest::WriteAll(Path("vm.tqss"), "suspended since");
   UndopointInfo *info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   // Two saved states compete here. The suspend file is the later one and stays; the checkpoint of
   // the undo point goes, and the restore flag drops from TRUE to FALSE with it.
   ASSERT_TRUE(Undopoint_DeleteUndopoint(info, 1, nullptr, nullptr));
   UndopointInfoFree(info);
   EXPECT_EQ(Names(), "./a.tqdk ./vm.tqss ./vm.tqx ");
   EXPECT_EQ(filetest::ReadAll(Path("vm.tqss")), "suspended since");
   EXPECT_EQ(ConfigValue("undopoint.restoreFromCheckpoint"), "FALSE");
}

}  // namespace

namespace {

TEST_F(UndopointVmTest, DamagedSequenceNumbers)
{
   filetest::WriteAll(Path("01_vm.tqx"), ".encoding = \"UTF-8\"\nconfig.version = \"7\"\n");
   // Undo point 3 would be named 03_vm.tqx, so this three-digit name must not appear in the list.
   filetest::WriteAll(Path("003_vm.tqx"), "not a name the numbering makes");
   // A number far beyond the backups present is answered from the directory.
   WriteConfig("config.version = \"7\"\nundopoints.seqNum = \"2000000000\"\n");
   UndopointInfo *info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   uint32_t *ids = nullptr;
   uint32_t count = 0;
   ASSERT_TRUE(Undopoint_ListUndopoints(info, &ids, &count));
   // The current id is still the sequence number plus one, 2000000001, and 01_vm.tqx supplies the
   // other entry.
   EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{1, 2000000001u}));
   free(ids);
   UndopointInfoFree(info);
   // A negative one is refused and changes nothing.
   WriteConfig("config.version = \"7\"\nundopoints.seqNum = \"-5\"\n");
   auto before = Files();
   info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   EXPECT_FALSE(Undopoint_ListUndopoints(info, &ids, &count));
   // Id 1 does have its 01_vm.tqx, so this refusal comes from the negative sequence number and not
   // from a missing backup.
   EXPECT_FALSE(Undopoint_RevertToUndopoint(info, 1));
   UndopointInfoFree(info);
   EXPECT_TRUE(Files() == before) << Names();
}

/* An undo point over a disk with a digest: the redo log carries a digest of
 * its own; a revert throws both away and a commit merges both, and each
 * time the digest left agrees with its disk. */
TEST_F(UndopointVmTest, AnUndoPointOverADiskWithADigest)
{
   /* Three of the digest's 8 MiB chunks: writes into the first leave the
    * hashes of the others standing. */
   testsupport::CreateSparseDisk(Path("a.tqdk"), 2 * 16384 + 1004);
   // Written before the digest is enabled, so the digest covers the 'a' from the start. The disk
   // has 2 * 16384 + 1004 = 33772 sectors; sector 1 falls into the first chunk of 16384.
   WriteSector("a.tqdk", 1, 'a');
   ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_DigestEnable(Path("a.tqdk").c_str(), nullptr, nullptr,
                                                     nullptr)),
             0u);
   WriteConfig(kOneDisk7);
   filetest::WriteAll(Path("vm.nvram"), "nvram");
   UndopointInfo *info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   ASSERT_TRUE(Undopoint_Create(info, nullptr, nullptr, nullptr));
   UndopointInfoFree(info);
   const std::string undoPoint =
      "./a-digest.tqdk ./a.tqdk ./vm.nvram ./vm.nvram.sav ./vm.tqx ./vm.tqx.sav ";
   ASSERT_EQ(Names(), undoPoint);

   // Discard: the redo log and its digest go, the disk and its digest read
   // as at the undo point.
   MakeRedo("a.tqdk", "a.tqdk.REDO_1");
   WriteSector("a.tqdk.REDO_1", 1, 'b');
   EXPECT_NE(Names(), undoPoint) << "the redo log carries no digest";
   EXPECT_GT(testsupport::ExpectDigestMatches(Path("a.tqdk.REDO_1")), 0u);
   info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   ASSERT_TRUE(Undopoint_RevertToUndopoint(info, 1));
   UndopointInfoFree(info);
   // The same listing as right after the create: the revert has removed the redo log together with
   // its digest and kept a-digest.tqdk.
   EXPECT_EQ(Names(), undoPoint);
   EXPECT_EQ(ReadSector("a.tqdk", 1), 'a');
   EXPECT_GT(testsupport::ExpectDigestMatches(Path("a.tqdk")), 0u);

   // Commit: the redo log's data and digest are merged into the disk's.
   MakeRedo("a.tqdk", "a.tqdk.REDO_2");
   WriteSector("a.tqdk.REDO_2", 1, 'c');
   info = Undopoint_InitInfo(tqx_.c_str(), nullptr);
   ASSERT_NE(info, nullptr);
   ASSERT_TRUE(Undopoint_DeleteUndopoint(info, 1, nullptr, nullptr));
   UndopointInfoFree(info);
   // The disk's own digest outlives the commit, while the .sav copies, the redo log and the redo
   // log's digest are gone.
   EXPECT_EQ(Names(), "./a-digest.tqdk ./a.tqdk ./vm.nvram ./vm.tqx ");
   EXPECT_EQ(ReadSector("a.tqdk", 1), 'c');
   EXPECT_GT(testsupport::ExpectDigestMatches(Path("a.tqdk")), 0u);
}

}  // namespace
