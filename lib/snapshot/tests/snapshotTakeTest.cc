/*
 * Taking and deleting snapshots of a powered-off VM whose disks the user's
 * own command made: the state file, the children, the tree, the bytes the
 * chains read, admission, undo, and what a delete removes and keeps.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpointdumper/dumper.h"
#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/fileLock.h"
#include "log/tests/logCapture.h"
#include "preferences/preference.h"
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

const char kCheckpointReader[] = NORVANE_TEST_DATA "/../../checkpointdumper/tests/checkpointReference.py";

using snapshottest::CancelAfterFirst;
using snapshottest::Key;
using snapshottest::Shell;

class SnapshotTakeTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotTakeTest() : SnapshotVmTest("take") {}

   void MakeVM(const std::string &extra = "", const std::string &disks = "")
   {
      MakeDisks();
      WriteAll(Path("vm.nvram"), std::string(100, 'N'));
      std::string cfg = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                        "virtualHW.version = \"21\"\ndisplayName = \"vm\"\nnvram = \"vm.nvram\"\n"
                        "scsi0.present = \"TRUE\"\n";
      cfg += disks.empty() ? "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                             "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n"
                           : disks;
      WriteAll(tqx_, cfg + extra);
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
   }

   SnapshotError Take(uint32_t options = 0, int32_t *uid = nullptr,
                      SnapshotProgressFn progress = nullptr, void *data = nullptr)
   {
      int32_t ignored = 0;
      return Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "snap", "desc", 0, options, nullptr, 0,
                           progress, data, uid != nullptr ? uid : &ignored, nullptr);
   }

   SnapshotError Delete(std::vector<int32_t> uids, bool children = false)
   {
      return Snapshot_Delete(tqx_.c_str(), nullptr, nullptr, uids.data(), (uint32_t)uids.size(),
                             children, false);
   }

   /* What a revert to snapshot 1 leaves: a fresh child of base as the VM's
    * disk and the old current delta gone, so the delta of snapshot 2 has no
    * child any more. */
   void RevertByHand(const std::string &base, const std::string &oldCurrent,
                     const std::string &fresh, const std::string &from = "2",
                     const std::string &to = "1")
   {
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Unlink(Path(oldCurrent).c_str(), nullptr)), 0u);
      ASSERT_NO_FATAL_FAILURE(CreateChild(base, fresh));
      std::string cfg = Cfg();
      size_t at = cfg.find("scsi0:0.fileName = \"");
      ASSERT_NE(at, std::string::npos);
      size_t end = cfg.find('\n', at);
      cfg.replace(at, end - at, "scsi0:0.fileName = \"" + fresh + "\"");
      WriteAll(tqx_, cfg);
      std::string db = Db();
      std::string current = "snapshot.current = \"" + from + "\"";
      at = db.find(current);
      ASSERT_NE(at, std::string::npos);
      db.replace(at, current.size(), "snapshot.current = \"" + to + "\"");
      WriteAll(Path("vm.tqsd"), db);
   }

   void KillFromTwoSnapshots(const std::vector<struct KillKind> &kinds);

   /* Moves the test's directory to memory where the host has one: what a
    * kill leaves is in the page cache either way, and without the disk's
    * syncs the many runs take less than half the time. */
   void InMemory()
   {
      char tmpl[] = "/dev/shm/filetest-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         return;
      }
      testsupport::RemoveTree(dir_);
      char *real = realpath(tmpl, nullptr);
      dir_ = real;
      free(real);
      tqx_ = Path("vm.tqx");
      ASSERT_EQ(mkdir(Path("home").c_str(), 0700), 0);
   }

};

TEST_F(SnapshotTakeTest, PoweredOffTakeMakesStateFileChildrenAndNode)
{
   MakeVM();
   ASSERT_EQ(ReadSector("d0.tqdk", 3), std::string(512, 'a'));
   std::string before = Cfg();
   int32_t uid = 0;
   ASSERT_EQ(Take(0, &uid).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(uid, 1);

   std::string db = Db();
   EXPECT_EQ(Key(db, "snapshot.lastUID"), "1");
   EXPECT_EQ(Key(db, "snapshot.current"), "1");
   EXPECT_EQ(Key(db, "snapshot0.uid"), "1");
   EXPECT_EQ(Key(db, "snapshot0.filename"), "vm-Snapshot1.tqsn");
   EXPECT_EQ(Key(db, "snapshot0.type"), "<absent>");  /* 0, the default */
   EXPECT_EQ(Key(db, "snapshot0.displayName"), "snap");
   EXPECT_NE(Key(db, "snapshot0.disk0.fileName").find("d0.tqdk"), std::string::npos);
   EXPECT_NE(Key(db, "snapshot0.disk1.fileName").find("d1.tqdk"), std::string::npos);

   std::string cfg = Cfg();
   EXPECT_EQ(Key(cfg, "scsi0:0.fileName"), "d0-000001.tqdk");
   EXPECT_EQ(Key(cfg, "scsi0:1.fileName"), "d1-000001.tqdk");
   for (const char *d : {"d0", "d1"}) {
      std::string desc = ReadAll(Path(std::string(d) + "-000001.tqdk"));
      EXPECT_NE(desc.find(std::string("parentFileNameHint=\"") + d + ".tqdk\""),
                std::string::npos)
         << desc;
      std::string parent = ReadAll(Path(std::string(d) + ".tqdk"));
      size_t at = parent.find("\nCID=");
      ASSERT_NE(at, std::string::npos);
      std::string cid = parent.substr(at + 5, 8);
      EXPECT_NE(desc.find("parentCID=" + cid), std::string::npos) << desc;
   }
   /* The chains read the bytes written before the take. */
   EXPECT_EQ(ReadSector("d0-000001.tqdk", 3), std::string(512, 'a'));
   EXPECT_EQ(ReadSector("d1-000001.tqdk", 5), std::string(512, 'b'));

   /* The state file holds the configuration before the take and the
    * NVRAM, as an independent reader sees them. */
   std::string dump = Shell(std::string("python3 ") + kCheckpointReader + " '" +
                            Path("vm-Snapshot1.tqsn") + "'");
   EXPECT_NE(dump.find("group Snapshot"), std::string::npos) << dump;
   EXPECT_NE(dump.find("cfgFile"), std::string::npos) << dump;
   EXPECT_NE(dump.find("nvramFile"), std::string::npos) << dump;
   char *text = nullptr;
   ASSERT_EQ(Snapshot_GetConfigFromFile(Path("vm-Snapshot1.tqsn").c_str(), nullptr, &text).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(std::string(text), before);
   free(text);

   /* A second take branches the children. */
   ASSERT_EQ(Take(0, &uid).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(uid, 2);
   EXPECT_EQ(Key(Cfg(), "scsi0:0.fileName"), "d0-000002.tqdk");
   EXPECT_EQ(Key(Cfg(), "scsi0:1.fileName"), "d1-000002.tqdk");
   EXPECT_EQ(ReadSector("d0-000002.tqdk", 3), std::string(512, 'a'));
}

struct AdmissionCase {
   const char *name;
   const char *extra;        /* configuration lines */
   const char *disks;        /* "" keeps the two plain disks */
   int preTakes;
   const char *database;     /* database lines added after them */
   uint32_t options;
   uint32_t want;
};

/* A screenshot below snapshot 2, its image present. */
const char kScreenshot[] = "screenshot.numScreenshots = \"1\"\n"
                           "screenshot0.uid = \"9\"\n"
                           "screenshot0.filename = \"vm-Screenshot9.png\"\n"
                           "screenshot0.type = \"3\"\nscreenshot0.parent = \"2\"\n";

TEST_F(SnapshotTakeTest, AdmissionRefusesAndChangesNothing)
{
   const AdmissionCase cases[] = {
      /* A screenshot is no snapshot: it neither counts nor lifts the limit. */
      {"maxSnapshots 2 with two and a screenshot", "snapshot.maxSnapshots = \"2\"\n", "", 2,
       kScreenshot, 0, SNAPSHOT_MAXSNAPSHOTS},
      {"maxSnapshots 0", "snapshot.maxSnapshots = \"0\"\n", "", 0, "", 0,
       SNAPSHOT_MAXSNAPSHOTS},
      {"minFreeSpace", "snapshot.minFreeSpace = \"9223372036854775807\"\n", "", 0, "", 0,
       SNAPSHOT_MINFREESPACE},
      {"duplicate", "",
       "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
       "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d0.tqdk\"\n",
       0, "", 0, SNAPSHOT_DUPLICATEDISK},
      {"multi-writer", "",
       "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
       "scsi0:0.sharing = \"multi-writer\"\n",
       0, "", 0, SNAPSHOT_SHAREDDISK},
      {"second helper", "", "", 1, "", SNAPSHOT_TAKE_HELPER, SNAPSHOT_INVAL},
   };
   for (const AdmissionCase &c : cases) {
      SCOPED_TRACE(c.name);
      Shell("cd '" + dir_ + "' && rm -f *.tqdk *.tqsd *.tqsn *.tqx *.nvram *.png");
      MakeVM(c.extra, c.disks);
      for (int i = 0; i < c.preTakes; i++) {
         ASSERT_EQ(Take(c.options).code, SNAPSHOT_SUCCESS);
      }
      if (*c.database != '\0') {
         WriteAll(Path("vm.tqsd"), Db() + c.database);
         WriteAll(Path("vm-Screenshot9.png"), "png");
      }
      std::map<std::string, std::string> before = Files();
      EXPECT_EQ(Take(c.options).code, c.want);
      EXPECT_EQ(Changed(before, Files()), "");
   }
}

TEST_F(SnapshotTakeTest, AdmissionPassesUnlimitedAndIndependentDuplicates)
{
   MakeVM("snapshot.maxSnapshots = \"-1\"\n",
          "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
          "scsi0:0.mode = \"independent-persistent\"\n"
          "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d0.tqdk\"\n"
          "scsi0:1.mode = \"independent-persistent\"\n");
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   }
   /* Independent disks are not branched. */
   EXPECT_EQ(Key(Cfg(), "scsi0:0.fileName"), "d0.tqdk");
}

TEST_F(SnapshotTakeTest, UidSkipsAnExistingStateFile)
{
   MakeVM();
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   WriteAll(Path("vm-Snapshot2.tqsn"), "someone else's");
   int32_t uid = 0;
   ASSERT_EQ(Take(0, &uid).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(uid, 3);
   EXPECT_EQ(ReadAll(Path("vm-Snapshot2.tqsn")), "someone else's");
}

/* I/O filters are not supported here: the disk database refuses the key
 * (written, the disk would no longer open), and a disk another host gave
 * filters does not open, so the take fails plainly and undoes the first
 * disk's child. */
/* A take opens the leaf of each disk alone: a link below it held by a
 * writer does not stop it, and the new child reads what the chain read. */
TEST_F(SnapshotTakeTest, ATakeOpensOnlyTheLeafOfEachDisk)
{
   MakeVM();
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   }
   WriteSector("d0-000003.tqdk", 7, 'z');
   for (const char *held : {"d0.tqdk", "d0-000002.tqdk"}) {
      DiskHandle writer = nullptr;
      ASSERT_EQ(DISKLIB_ERROR_CODE(
                   DiskLib_Open(Path(held).c_str(), DISKLIB_OPEN_LOCK, nullptr, &writer)),
                0u)
         << held;
      int32_t uid = 0;
      SnapshotError err = Take(0, &uid);
      EXPECT_EQ(DiskLib_Close(writer), 0u);
      ASSERT_EQ(err.code, SNAPSHOT_SUCCESS) << held;
   }
   EXPECT_EQ(Key(Cfg(), "scsi0:0.fileName"), "d0-000005.tqdk");
   std::string desc = ReadAll(Path("d0-000005.tqdk"));
   EXPECT_NE(desc.find("parentFileNameHint=\"d0-000004.tqdk\""), std::string::npos) << desc;
   EXPECT_EQ(ReadSector("d0-000005.tqdk", 3), std::string(512, 'a'));
   EXPECT_EQ(ReadSector("d0-000005.tqdk", 7), std::string(512, 'z'));
   EXPECT_EQ(ReadSector("d1-000005.tqdk", 5), std::string(512, 'b'));
}

/* Disks reached through a linked folder, and a disk that is itself a link:
 * the first records name the files the links lead to; children go beside
 * the VM. */
TEST_F(SnapshotTakeTest, TakesFollowLinkedFoldersAndLinkedDisks)
{
   ASSERT_EQ(mkdir(Path("real").c_str(), 0700), 0);
   CreateDisk("real/d0.tqdk");
   CreateDisk("real/d1.tqdk");
   WriteSector("real/d0.tqdk", 3, 'a');
   ASSERT_EQ(symlink(Path("real").c_str(), Path("lnk").c_str()), 0);
   ASSERT_EQ(symlink(Path("real/d1.tqdk").c_str(), Path("d1.tqdk").c_str()), 0);
   WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                  "scsi0.present = \"TRUE\"\n"
                  "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"lnk/d0.tqdk\"\n"
                  "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n");
   WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   }
   const std::string db = Db();
   EXPECT_EQ(Key(db, "snapshot0.disk0.fileName"), "real/d0.tqdk") << db;
   EXPECT_EQ(Key(db, "snapshot0.disk1.fileName"), "d1.tqdk") << db;
   EXPECT_EQ(Key(db, "snapshot2.disk0.fileName"), "d0-000002.tqdk") << db;
   EXPECT_EQ(Key(db, "snapshot2.disk1.fileName"), "d1-000002.tqdk") << db;
   EXPECT_EQ(Key(Cfg(), "scsi0:0.fileName"), "d0-000003.tqdk");
   EXPECT_EQ(Key(Cfg(), "scsi0:1.fileName"), "d1-000003.tqdk");
   EXPECT_EQ(ReadSector("d0-000003.tqdk", 3), std::string(512, 'a'));
   std::string desc = ReadAll(Path("d1-000001.tqdk"));
   EXPECT_NE(desc.find("parentFileNameHint=\"real/d1.tqdk\""), std::string::npos)
      << desc;
}

/* With nothing left over in the folder, the sweep before a take still
 * clears what a killed lock holder left beside a disk the VM names. */
TEST_F(SnapshotTakeTest, ATakeClearsADeadHoldersLockMemberWithNothingElseLeftOver)
{
   MakeVM();
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   const std::string disk = Path("d0.tqdk");
   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      /* Holds the lock and dies with it. */
      _exit(FileLock_Lock(disk.c_str(), true, 0, nullptr, nullptr) != nullptr ? 0 : 1);
   }
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   auto members = [&] {
      int n = 0;
      std::error_code none;
      for (const auto &e : std::filesystem::directory_iterator(disk + ".lck", none)) {
         n += e.path().filename().string().rfind("M", 0) == 0;
      }
      return n;
   };
   ASSERT_EQ(members(), 1);
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(members(), 0);
   EXPECT_EQ(Key(Cfg(), "scsi0:0.fileName"), "d0-000002.tqdk");
   EXPECT_EQ(ReadSector("d0-000002.tqdk", 3), std::string(512, 'a'));
}

TEST_F(SnapshotTakeTest, ADiskWithIoFiltersFailsTheTake)
{
   MakeVM();
   DiskHandle h = nullptr;
   ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path("d0.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr,
                                             &h)),
             0u);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_DBSet(h, "iofilters", "filterA")),
             (uint32_t)DISKLIBERR_INVAL);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_DBSet(h, "someKey", "someValue")), 0u);
   DiskLib_Close(h);
   EXPECT_EQ(ReadSector("d0.tqdk", 3), std::string(512, 'a'));

   /* The descriptor sits in the sparse file's embedded area, NUL-padded:
    * the key goes in at the end of its text. */
   std::string bytes = ReadAll(Path("d1.tqdk"));
   size_t text = bytes.find("# Disk DescriptorFile");
   ASSERT_NE(text, std::string::npos);
   size_t end = bytes.find('\0', text);
   const std::string line = "ddb.iofilters = \"filterA\"\n";
   ASSERT_EQ(bytes.substr(end, line.size()), std::string(line.size(), '\0'));
   bytes.replace(end, line.size(), line);
   WriteAll(Path("d1.tqdk"), bytes);

   std::map<std::string, std::string> before = Files();
   SnapshotError err = Take();
   EXPECT_EQ(err.code, SNAPSHOT_DISKLIB);
   EXPECT_EQ(DISKLIB_ERROR_CODE(err.subError), (uint32_t)DISKLIBERR_INVALIDDISK);
   EXPECT_EQ(Changed(before, Files()), "");
}

/* The VM process's own take: the process configuration is the VM's, the
 * state file its own.  An end that fails (a disk gone, or a database that
 * cannot be written once the children are made) keeps the take, and
 * abandoning it deletes the state file and leaves every other file as it
 * was. */
TEST_F(SnapshotTakeTest, AnAbandonedTwoPhaseTakeDeletesItsStateFile)
{
   MakeVM();
   const std::string cfg = Cfg();
   std::map<std::string, std::string> before = Files();
   std::string tqx = tqx_;
   std::string d1 = Path("d1.tqdk");
   std::string db = Path("vm.tqsd");
   int status = testsupport::RunChild([&]() {
      Snapshot_Exit();
      Preference_InitNoUserFiles();
      for (size_t at = 0; at < cfg.size();) {
         size_t eol = cfg.find('\n', at);
         std::string l = cfg.substr(at, eol - at);
         at = eol + 1;
         size_t eq = l.find(" = \"");
         if (eq != std::string::npos && l[0] != '.') {
            std::string kv = l.substr(0, eq) + "=" + l.substr(eq + 4, l.size() - eq - 5);
            Preference_SetNonPersistent(kv.c_str(), true);
         }
      }
      Snapshot_Init(true);
      int failures = 0;
      for (int round = 0; round < 3; round++) {
         char *state = nullptr;
         SnapshotTakeContext *ctx = nullptr;
         SnapshotError err = Snapshot_BeginTake(tqx.c_str(), nullptr, nullptr, "s", "d", 0, 0, 0,
                                                &state, &ctx);
         if (err.code != SNAPSHOT_SUCCESS || Snapshot_GetTakeUID(ctx) != 1) {
            return 100 + (int)err.code;
         }
         WriteAll(state, "the VM process's checkpoint");
         if (round == 1) {
            /* The second disk is gone when the take ends. */
            rename(d1.c_str(), (d1 + ".away").c_str());
            int32_t uid = 0;
            failures += Snapshot_EndTake(ctx, true, nullptr, 0, nullptr, nullptr, &uid, nullptr)
                           .code == SNAPSHOT_SUCCESS;
            failures += !Exists(state);
            rename((d1 + ".away").c_str(), d1.c_str());
         }
         if (round == 2) {
            /* The children are made, then the database cannot be
             * replaced: its temporary's name is taken by a directory. */
            std::string blocker = db + "~";
            mkdir(blocker.c_str(), 0700);
            int32_t uid = 0;
            SnapshotError end =
               Snapshot_EndTake(ctx, true, nullptr, 0, nullptr, nullptr, &uid, nullptr);
            rmdir(blocker.c_str());
            if (end.code == SNAPSHOT_SUCCESS) {
               return 200;   /* the context is gone with the take */
            }
            failures += end.code != SNAPSHOT_DICTIONARY;
            failures += !Exists(state);
         }
         failures += Snapshot_EndTake(ctx, false, nullptr, 0, nullptr, nullptr, nullptr, nullptr)
                        .code != SNAPSHOT_SUCCESS;
         failures += Exists(state);
         free(state);
      }
      Snapshot_Exit();
      Preference_Exit();
      return failures;
   });
   EXPECT_EQ(status, 0);
   EXPECT_EQ(Changed(before, Files()), "");
}

TEST_F(SnapshotTakeTest, FailuresUndoEverything)
{
   MakeVM();
   std::map<std::string, std::string> before = Files();
   int calls = 0;
   SnapshotError err = Take(0, nullptr, CancelAfterFirst, &calls);
   EXPECT_EQ(err.code, SNAPSHOT_CANCELLED);
   EXPECT_TRUE(Snapshot_IsCancelled(err));
   EXPECT_GE(calls, 2);
   EXPECT_EQ(Changed(before, Files()), "");

   /* A second disk that cannot be opened. */
   std::string cfg = Cfg();
   size_t at = cfg.find("\"d1.tqdk\"");
   cfg.replace(at, 9, "\"gone.tqdk\"");
   WriteAll(tqx_, cfg);
   before = Files();
   EXPECT_NE(Take().code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(Changed(before, Files()), "");
}

/* The children are made, then the configuration cannot be replaced (its
 * temporary's name is taken by a directory): every link the take made goes,
 * the extra redo log's intermediate one too. */
TEST_F(SnapshotTakeTest, AConfigurationThatCannotBeWrittenUndoesTheTake)
{
   MakeVM();
   const std::map<std::string, std::string> before = Files();
   for (uint32_t options : {0u, SNAPSHOT_TAKE_EXTRA_REDO}) {
      SCOPED_TRACE(options);
      std::string blocker = tqx_ + "~";
      ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
      EXPECT_EQ(Take(options).code, SNAPSHOT_CONFIGWRITE);
      ASSERT_EQ(rmdir(blocker.c_str()), 0);
      EXPECT_EQ(Changed(before, Files()), "");
   }
}

TEST_F(SnapshotTakeTest, SuspendedTakeAdoptsTheSuspendState)
{
   MakeVM("checkpoint.vmState = \"vm.tqss\"\n");
   WriteAll(Path("vm.tqss"), "suspend-state-bytes");
   WriteAll(Path("vm.tqem"), "memory-bytes");
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(ReadAll(Path("vm-Snapshot1.tqsn")), "suspend-state-bytes");
   EXPECT_EQ(ReadAll(Path("vm-Snapshot1.tqem")), "memory-bytes");
   EXPECT_FALSE(Exists(Path("vm.tqss")));
   EXPECT_FALSE(Exists(Path("vm.tqem")));
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "vm-Snapshot1.tqsn");
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState.readOnly"), "TRUE");
   EXPECT_EQ(Key(Db(), "snapshot0.type"), "2");

   std::map<std::string, std::string> before = Files();
   EXPECT_EQ(Take().code, SNAPSHOT_NOCHANGE);
   EXPECT_EQ(Changed(before, Files()), "");

   /* Without the memory state: a powered-off snapshot. */
   ASSERT_EQ(Take(SNAPSHOT_TAKE_NO_MEMORY).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(Key(Db(), "snapshot1.type"), "<absent>");
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "vm-Snapshot1.tqsn");

   /* Deleting the snapshot the VM is suspended in keeps its state. */
   ASSERT_EQ(Delete({1}).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(ReadAll(Path("vm-Snapshot1.tqsn")), "suspend-state-bytes");
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState.readOnly"), "<absent>");
}

TEST_F(SnapshotTakeTest, DeleteKeepsNeededDisksAndRemovesUnneededOnes)
{
   MakeVM();
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   }
   /* 1 <- 2 <- 3 (current); disks d-000001 (2's), d-000002 (3's),
    * d-000003 (the VM's). */
   WriteSector("d0-000003.tqdk", 7, 'z');
   ASSERT_EQ(Delete({2}).code, SNAPSHOT_SUCCESS);
   EXPECT_FALSE(Exists(Path("vm-Snapshot2.tqsn")));
   /* Every delta still has a child: none goes. */
   for (const char *d : {"d0.tqdk", "d0-000001.tqdk", "d0-000002.tqdk", "d0-000003.tqdk"}) {
      EXPECT_TRUE(Exists(Path(d))) << d;
   }
   EXPECT_EQ(Key(Db(), "snapshot.needConsolidate"), "TRUE");
   EXPECT_EQ(Key(Db(), "snapshot.numSnapshots"), "2");
   EXPECT_EQ(Key(Db(), "snapshot2.uid"), "<absent>");
   EXPECT_EQ(ReadSector("d0-000003.tqdk", 3), std::string(512, 'a'));
   EXPECT_EQ(ReadSector("d0-000003.tqdk", 7), std::string(512, 'z'));

   /* One unknown uid deletes nothing. */
   std::map<std::string, std::string> before = Files();
   EXPECT_EQ(Delete({1, 77}).code, SNAPSHOT_UNKNOWNUID);
   EXPECT_EQ(Delete({0}).code, SNAPSHOT_INVAL);
   EXPECT_EQ(Changed(before, Files()), "");
   EXPECT_EQ(Delete({}).code, SNAPSHOT_INVAL);
}

/* A database may name any path: nothing outside the VM's directories is
 * deleted, however it is named. */
TEST_F(SnapshotTakeTest, DeleteNeverReachesOutsideTheVmDirectory)
{
   ASSERT_EQ(mkdir(Path("vm").c_str(), 0700), 0);
   ASSERT_EQ(mkdir(Path("shared").c_str(), 0700), 0);
   ASSERT_EQ(mkdir(Path("out").c_str(), 0700), 0);
   ASSERT_EQ(symlink(Path("out").c_str(), Path("vm/link").c_str()), 0);
   CreateDisk("shared/d0.tqdk");
   WriteSector("shared/d0.tqdk", 3, 'a');
   tqx_ = Path("vm/vm.tqx");
   WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                  "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                  "scsi0:0.fileName = \"../shared/d0.tqdk\"\n"
                  "snapshot.redoNotWithParent = \"FALSE\"\n");
   WriteAll(Path("vm/vm.tqsd"), ".encoding = \"UTF-8\"\n");
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   /* The deltas went beside their shared base. */
   ASSERT_TRUE(Exists(Path("shared/d0-000002.tqdk")));
   std::string db = ReadAll(Path("vm/vm.tqsd"));
   WriteAll(Path("out/abs.tqsn"), "absolute");
   WriteAll(Path("out/rel.zip"), "manifest");
   WriteAll(Path("out/linked.tqsn"), "linked");
   auto setKey = [&db](const std::string &key, const std::string &value) {
      size_t at = db.find(key + " = \"");
      if (at == std::string::npos) {
         db += key + " = \"" + value + "\"\n";
         return;
      }
      size_t end = db.find('\n', at);
      db.replace(at, end - at, key + " = \"" + value + "\"");
   };
   setKey("snapshot1.filename", Path("out/abs.tqsn"));
   setKey("snapshot1.backupManifest", "../out/rel.zip");
   setKey("snapshot0.filename", "link/linked.tqsn");
   WriteAll(Path("vm/vm.tqsd"), db);
   /* Snapshot 2 (index 1) loses its only child to a revert by hand. */
   std::string dir = dir_;
   dir_ = Path("vm");
   RevertByHand("../shared/d0.tqdk", "../shared/d0-000002.tqdk", "../shared/d0-000003.tqdk");
   dir_ = dir;
   ASSERT_EQ(Delete({2, 1}).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(ReadAll(Path("out/abs.tqsn")), "absolute");
   EXPECT_EQ(ReadAll(Path("out/rel.zip")), "manifest");
   EXPECT_EQ(ReadAll(Path("out/linked.tqsn")), "linked");
   EXPECT_TRUE(Exists(Path("shared/d0-000001.tqdk")));
   EXPECT_TRUE(Exists(Path("shared/d0.tqdk")));
   EXPECT_EQ(ReadSector("shared/d0-000003.tqdk", 3), std::string(512, 'a'));
   bool logged = false;
   for (const std::string &t : cap_.Texts()) {
      logged |= t.find("Not deleting disk '") != std::string::npos &&
                t.find("because it's outside vmPath or workingDir") != std::string::npos;
   }
   EXPECT_TRUE(logged);
}

TEST_F(SnapshotTakeTest, UncommittedTakeCommitAndRollback)
{
   MakeVM();
   int32_t uid = 0;
   ASSERT_EQ(Take(SNAPSHOT_TAKE_UNCOMMITTED, &uid).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(uid, 1);
   std::string mirror = ReadAll(Path("vm.tqsd.usd"));
   EXPECT_EQ(Key(mirror, "snapshot0.uid"), "1");
   EXPECT_EQ(Key(Db(), "snapshot.uncommittedUID"), "1");
   EXPECT_EQ(Key(Db(), "snapshot0.uid"), "<absent>");
   /* Pending: the tree stays as it is. */
   EXPECT_EQ(Take().code, SNAPSHOT_UNCOMMITTED);
   EXPECT_EQ(Delete({1}).code, SNAPSHOT_UNCOMMITTED);
   EXPECT_EQ(Snapshot_SetInfo(tqx_.c_str(), nullptr, nullptr, 1, "n", "d", 0, -1, nullptr).code,
             SNAPSHOT_UNCOMMITTED);
   ASSERT_EQ(Snapshot_CommitSnapshot(tqx_.c_str(), nullptr, nullptr, 1).code, SNAPSHOT_SUCCESS);
   EXPECT_FALSE(Exists(Path("vm.tqsd.usd")));
   EXPECT_EQ(Key(Db(), "snapshot0.uid"), "1");
   EXPECT_EQ(Key(Db(), "snapshot.uncommittedUID"), "<absent>");

   /* A second one rolled back leaves no trace of itself. */
   ASSERT_EQ(Take(SNAPSHOT_TAKE_UNCOMMITTED, &uid).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(uid, 2);
   ASSERT_TRUE(Exists(Path("vm-Snapshot2.tqsn")));
   ASSERT_TRUE(Exists(Path("d0-000002.tqdk")));
   ASSERT_EQ(Snapshot_RollbackSnapshot(tqx_.c_str(), nullptr, nullptr, 2).code, SNAPSHOT_SUCCESS);
   EXPECT_FALSE(Exists(Path("vm-Snapshot2.tqsn")));
   EXPECT_FALSE(Exists(Path("vm.tqsd.usd")));
   EXPECT_EQ(Key(Db(), "snapshot.uncommittedUID"), "<absent>");
   EXPECT_EQ(Key(Db(), "snapshot.numSnapshots"), "1");
   EXPECT_EQ(Snapshot_RollbackSnapshot(tqx_.c_str(), nullptr, nullptr, 2).code, SNAPSHOT_INVAL);
   ASSERT_EQ(Take(0, &uid).code, SNAPSHOT_SUCCESS);
}

/* The VM opens with a whole tree whose every disk reads: d0's chains hold
 * 'a' at sector 3, d1's 'b' at sector 5. */
void ExpectConsistent(const std::string &tqx)
{
   SnapshotConfigInfo *info = nullptr;
   ASSERT_NO_FATAL_FAILURE(snapshottest::ReadWithDiskTree(tqx, &info));
   std::vector<std::string> disks;
   for (int32_t k = 0; k < info->currentState->numDisks; k++) {
      disks.push_back(info->currentState->disks[k].fileName);
   }
   std::vector<SnapshotTreeNode *> stack{info->root};
   while (!stack.empty()) {
      SnapshotTreeNode *n = stack.back();
      stack.pop_back();
      for (int32_t k = 0; n != info->root && k < n->numDisks; k++) {
         disks.push_back(n->disks[k].fileName);
      }
      if (n != info->root && n->fileName != nullptr && n->type != 3) {
         EXPECT_TRUE(SnapshotFindFile(info, n->fileName, nullptr)) << n->fileName;
      }
      for (SnapshotTreeNode *c = n->child; c != nullptr; c = c->sibling) {
         stack.push_back(c);
      }
   }
   SnapshotConfigInfoFree(info);
   for (const std::string &d : disks) {
      bool first = d.find("/d0") != std::string::npos;
      /* Opening the chain checks every parent's content id. */
      DiskHandle h = nullptr;
      std::string buffer(512, '?');
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(d.c_str(),
                                                DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK |
                                                   DISKLIB_OPEN_PARENT,
                                                nullptr, &h)),
                0u)
         << d;
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Read(h, first ? 3 : 5, 1, &buffer[0], nullptr, nullptr)),
                0u);
      DiskLib_Close(h);
      EXPECT_EQ(buffer, std::string(512, first ? 'a' : 'b')) << d;
   }
}

using DirFiles = std::map<std::string, std::string>;

/* The VM directory's own files (lock directories aside). */
DirFiles Snap(const std::string &dir)
{
   DirFiles out;
   for (const std::string &n : testsupport::List(dir)) {
      struct stat st;
      if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
         out[n] = ReadAll(dir + "/" + n);
      }
   }
   return out;
}

void Restore(const std::string &dir, const DirFiles &files)
{
   DirFiles now = Snap(dir);
   for (const auto &[name, bytes] : now) {
      if (files.find(name) == files.end()) {
         unlink((dir + "/" + name).c_str());
      }
   }
   for (const auto &[name, bytes] : files) {
      auto it = now.find(name);
      if (it == now.end() || it->second != bytes) {
         WriteAll(dir + "/" + name, bytes);
      }
   }
}

/* Runs op in a child and kills it at a random instant of its run; an
 * unkilled run first measures how long the run is. */
class Killer {
public:
   explicit Killer(unsigned seed) : rng_(seed) {}

   void Measure(const std::function<void()> &op) { lengthUs_ = RunUs(op, -1); }

   /* The instant it was killed at, in microseconds. */
   int64_t Kill(const std::function<void()> &op)
   {
      int64_t at = std::uniform_int_distribution<int64_t>(0, lengthUs_)(rng_);
      RunUs(op, at);
      return at;
   }

   int64_t LengthUs() const { return lengthUs_; }

private:
   static int64_t NowUs()
   {
      struct timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
   }

   static int64_t RunUs(const std::function<void()> &op, int64_t killAt)
   {
      int64_t start = NowUs();
      pid_t pid = fork();
      if (pid == 0) {
         op();
         _exit(0);
      }
      if (killAt >= 0) {
         /* The child may be done before the instant comes: then the kill
          * finds a finished operation, which must be consistent too. */
         usleep((useconds_t)killAt);
         kill(pid, SIGKILL);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      return NowUs() - start;
   }

   std::mt19937 rng_;
   int64_t lengthUs_ = 0;
};

unsigned KillSeed()
{
   const char *env = getenv("NORVANE_KILL_SEED");
   return env != nullptr ? (unsigned)strtoul(env, nullptr, 10) : std::random_device()();
}

const char kDeleteModel[] = NORVANE_TEST_DATA "/deleteModel.py";

/* Keys of snapshot indexes the count no longer reaches ("" when none). */
std::string StaleKeys(const std::string &db)
{
   std::string count = Key(db, "snapshot.numSnapshots");
   int n = count == "<absent>" ? 0 : atoi(count.c_str());
   std::string out;
   for (size_t at = 0; (at = db.find("\nsnapshot", at)) != std::string::npos; at++) {
      const char *digits = db.c_str() + at + 9;
      char *end = nullptr;
      long index = strtol(digits, &end, 10);
      if (end != digits && *end == '.' && index >= n) {
         out += db.substr(at + 1, db.find('\n', at + 1) - at - 1) + "; ";
      }
   }
   return out;
}

struct DeleteCase {
   const char *name;
   std::function<void()> setup;
   std::vector<int32_t> uids;
   bool children;
   std::function<void()> check;  /* or none */
};

/* What a delete removes, against a model that reads the VM's files on its
 * own; and what every delete leaves in the database. */
TEST_F(SnapshotTakeTest, DeleteRemovesWhatTheModelSays)
{
   InMemory();
   MakeVM("snapshot.maxSnapshots = \"-1\"\n");
   const DirFiles vm = Snap(dir_);
   const std::string cfg = Cfg();
   auto takes = [this](int n) {
      for (int i = 0; i < n; i++) {
         ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
      }
   };
   auto suspended = [this, &cfg]() {
      WriteAll(tqx_, cfg + "checkpoint.vmState = \"vm.tqss\"\n");
      WriteAll(Path("vm.tqss"), "suspend-state-bytes");
      WriteAll(Path("vm.tqem"), "memory-bytes");
      ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   };
   const DeleteCase cases[] = {
      {"disks with children stay", [&]() { takes(3); }, {2}, false, nullptr},
      {"a leaf's childless delta goes",
       [&]() {
          takes(2);
          RevertByHand("d0.tqdk", "d0-000002.tqdk", "d0-000003.tqdk");
       },
       {2}, false, nullptr},
      {"unowned childless deltas above it go too",
       [&]() {
          takes(3);
          ASSERT_EQ(Delete({2}).code, SNAPSHOT_SUCCESS);
          RevertByHand("d0.tqdk", "d0-000003.tqdk", "d0-000004.tqdk", "3", "1");
       },
       {3}, false, nullptr},
      {"a disk marked not deletable stops the walk",
       [&]() {
          takes(3);
          ASSERT_EQ(Delete({2}).code, SNAPSHOT_SUCCESS);
          RevertByHand("d0.tqdk", "d0-000003.tqdk", "d0-000004.tqdk", "3", "1");
          DiskHandle h = nullptr;
          ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path("d0-000001.tqdk").c_str(),
                                                    DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                                                    nullptr, &h)),
                    0u);
          EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_DBSet(h, "deletable", "false")), 0u);
          DiskLib_Close(h);
       },
       {3}, false, nullptr},
      {"a 3-level subtree, a listed descendant skipped",
       [&]() {
          takes(4);
          RevertByHand("d0.tqdk", "d0-000004.tqdk", "d0-000005.tqdk", "4", "1");
       },
       {2, 4}, true,
       [&]() {
          EXPECT_EQ(Key(Db(), "snapshot.numSnapshots"), "1");
          EXPECT_EQ(Key(Db(), "snapshot.current"), "1");
       }},
      {"the whole tree with its children", [&]() { takes(3); }, {1, 3}, true,
       [&]() { EXPECT_EQ(Key(Db(), "snapshot0.uid"), "<absent>"); }},
      {"one unknown uid deletes nothing", [&]() { takes(2); }, {1, 77}, false, nullptr},
      {"a screenshot without its image stays",
       [&]() {
          takes(1);
          WriteAll(Path("vm.tqsd"),
                   Db() + "screenshot.numScreenshots = \"2\"\n"
                          "screenshot0.uid = \"5\"\nscreenshot0.filename = \"vm-Screenshot5.png\"\n"
                          "screenshot0.type = \"3\"\nscreenshot0.parent = \"1\"\n"
                          "screenshot1.uid = \"6\"\nscreenshot1.filename = \"vm-Screenshot6.png\"\n"
                          "screenshot1.type = \"3\"\nscreenshot1.parent = \"1\"\n");
          WriteAll(Path("vm-Screenshot6.png"), "png");
       },
       {5, 6}, false,
       [&]() {
          EXPECT_EQ(Key(Db(), "screenshot0.uid"), "5");
          EXPECT_EQ(Key(Db(), "screenshot1.uid"), "<absent>");
       }},
      {"the snapshot the VM is suspended in keeps its state",
       [&]() {
          suspended();
          ASSERT_EQ(Take(SNAPSHOT_TAKE_NO_MEMORY).code, SNAPSHOT_SUCCESS);
       },
       {1}, false,
       [&]() {
          EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "vm-Snapshot1.tqsn");
          EXPECT_EQ(Key(Cfg(), "checkpoint.vmState.readOnly"), "<absent>");
       }},
      {"a state not resumed from goes with its memory",
       [&]() {
          suspended();
          WriteAll(tqx_, Cfg().substr(0, Cfg().find("checkpoint.vmState")));
       },
       {1}, false, nullptr},
      {"a stale hint is repaired",
       [&]() {
          WriteAll(tqx_, cfg + "fileSearchPath = \"moved;.\"\n");
          takes(2);
          ASSERT_EQ(mkdir(Path("moved").c_str(), 0700), 0);
          ASSERT_EQ(rename(Path("d0-000001.tqdk").c_str(), Path("moved/d0-000001.tqdk").c_str()),
                    0);
       },
       {1}, false,
       [&]() {
          std::string hint = ReadAll(Path("d0-000002.tqdk"));
          EXPECT_NE(hint.find("moved/d0-000001.tqdk\""), std::string::npos);
       }},
   };
   for (const DeleteCase &c : cases) {
      SCOPED_TRACE(c.name);
      Restore(dir_, vm);
      testsupport::RemoveTree(Path("moved"));
      c.setup();
      std::string uids;
      for (int32_t u : c.uids) {
         uids += std::to_string(u) + ",";
      }
      std::string model = Shell("python3 " + std::string(kDeleteModel) + " '" + tqx_ + "' " + uids +
                                (c.children ? " 1" : " 0"));
      DirFiles before = Snap(dir_);
      SnapshotError err = Delete(c.uids, c.children);
      DirFiles after = Snap(dir_);
      std::string removed;
      for (const auto &[name, bytes] : before) {
         if (after.find(name) == after.end()) {
            removed += name + "\n";
         }
      }
      if (model == "error UNKNOWNUID\n") {
         EXPECT_EQ(err.code, SNAPSHOT_UNKNOWNUID);
         EXPECT_EQ(Changed(before, after), "");
         continue;
      }
      ASSERT_EQ(err.code, SNAPSHOT_SUCCESS);
      EXPECT_EQ(removed, model);
      EXPECT_EQ(Key(Db(), "snapshot.needConsolidate"), "TRUE");
      EXPECT_EQ(StaleKeys(Db()), "");
      if (c.check) {
         c.check();
      }
      ExpectConsistent(tqx_);
   }
}

struct KillKind {
   const char *name;
   std::function<void()> op;
   int rounds;
};

/* Operations killed at random instants, each from the same VM: two
 * snapshots, the second's delta left childless by a revert, so a delete
 * removes state files and a delta. */
void SnapshotTakeTest::KillFromTwoSnapshots(const std::vector<KillKind> &kinds)
{
   InMemory();
   MakeVM("snapshot.maxSnapshots = \"-1\"\n");
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   RevertByHand("d0.tqdk", "d0-000002.tqdk", "d0-000003.tqdk");
   ExpectConsistent(tqx_);
   const DirFiles vm = Snap(dir_);
   unsigned seed = KillSeed();
   SCOPED_TRACE("NORVANE_KILL_SEED=" + std::to_string(seed));
   Killer killer(seed);
   for (const KillKind &k : kinds) {
      killer.Measure(k.op);
      Restore(dir_, vm);
      for (int round = 0; round < k.rounds; round++) {
         int64_t at = killer.Kill(k.op);
         SCOPED_TRACE(std::string(k.name) + " killed at " + std::to_string(at) + " of " +
                      std::to_string(killer.LengthUs()) + " us");
         ExpectConsistent(tqx_);
         EXPECT_EQ(Take().code, SNAPSHOT_SUCCESS);
         Restore(dir_, vm);
      }
   }
}

TEST_F(SnapshotTakeTest, KilledTakesLeaveAConsistentVm)
{
   KillFromTwoSnapshots({{"take", [this]() { Take(); }, 15}});
}

/* Thirty deletes in two tests of fifteen, so that they run side by side. */
TEST_F(SnapshotTakeTest, KilledDeletesOfALeafLeaveAConsistentVm)
{
   KillFromTwoSnapshots({{"delete 2", [this]() { Delete({2}); }, 15}});
}

TEST_F(SnapshotTakeTest, KilledDeletesOfTheRootLeaveAConsistentVm)
{
   KillFromTwoSnapshots({{"delete 1", [this]() { Delete({1}); }, 8},
                         {"delete 1 and children", [this]() { Delete({1}, true); }, 7}});
}

/* 15 takes of a suspended VM killed at random instants: the suspend state
 * stays named and whole wherever the kill falls. */
TEST_F(SnapshotTakeTest, KilledSuspendedTakesKeepTheSuspendStateNamedAndWhole)
{
   InMemory();
   MakeVM("checkpoint.vmState = \"vm.tqss\"\n");
   WriteAll(Path("vm.tqss"), "suspend-state-bytes");
   WriteAll(Path("vm.tqem"), "memory-bytes");
   const DirFiles vm = Snap(dir_);
   unsigned seed = KillSeed();
   SCOPED_TRACE("NORVANE_KILL_SEED=" + std::to_string(seed));
   Killer killer(seed);
   auto op = [this]() { Take(); };
   killer.Measure(op);
   Restore(dir_, vm);
   for (int round = 0; round < 15; round++) {
      int64_t at = killer.Kill(op);
      SCOPED_TRACE("killed at " + std::to_string(at) + " of " + std::to_string(killer.LengthUs()) +
                   " us");
      ExpectConsistent(tqx_);
      std::string state = Key(Cfg(), "checkpoint.vmState");
      ASSERT_NE(state, "<absent>");
      EXPECT_EQ(ReadAll(Path(state)), "suspend-state-bytes") << state;
      std::string mem = state.substr(0, state.size() - 4) + "tqem";
      EXPECT_EQ(ReadAll(Path(mem)), "memory-bytes") << mem;
      /* A take succeeds: it adopts the suspend state unless a snapshot
       * already holds it. */
      SnapshotError err = Take();
      if (Key(Cfg(), "checkpoint.vmState.readOnly") == "TRUE" && err.code == SNAPSHOT_NOCHANGE) {
         err = Take(SNAPSHOT_TAKE_NO_MEMORY);
      }
      EXPECT_EQ(err.code, SNAPSHOT_SUCCESS);
      Restore(dir_, vm);
   }
}

/* A file storage whose writes stop reaching the file after the first
 * `allowed` (negative: none stop), as a save's do when its process is
 * killed there; the save itself goes on as if they had. */
struct StoppingStore {
   int allowed = -1;
   int steps = 0;
   int fd = -1;

   static StoppingStore *Of(Dumper *d)
   {
      return static_cast<StoppingStore *>(Dumper_GetStorageHandle(d));
   }
   bool Reaches() { return ++steps <= allowed || allowed < 0; }

   static void *Open(Dumper *d, const char *path, bool, int, void *arg)
   {
      StoppingStore *s = static_cast<StoppingStore *>(arg);
      s->fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (s->fd < 0) {
         return nullptr;
      }
      Dumper_SetStorageOps(d, Close, nullptr, Write, nullptr, Truncate, nullptr, nullptr);
      return s;
   }
   static bool Close(Dumper *d) { return close(Of(d)->fd) == 0; }
   static uint64_t Write(Dumper *d, const void *bytes, uint64_t n)
   {
      StoppingStore *s = Of(d);
      if (s->Reaches() && pwrite(s->fd, bytes, n, (off_t)Dumper_GetPos(d)) != (ssize_t)n) {
         return 0;
      }
      return n;
   }
   static bool Truncate(Dumper *d, uint64_t size)
   {
      StoppingStore *s = Of(d);
      return !s->Reaches() || ftruncate(s->fd, (off_t)size) == 0;
   }
};

/* The VM's state saved at path as a take saves it, its file left as a kill
 * after `allowed` writes leaves it; the number of writes the save made. */
int SaveStoppedAfter(const std::string &path, const std::string &cfg, const std::string &nvram,
                     int allowed)
{
   std::string text = cfg, bytes = nvram;
   SnapshotConfigData data = {};
   data.cfg = &text[0];
   data.cfgLength = text.size();
   data.nvram = reinterpret_cast<uint8_t *>(&bytes[0]);
   data.nvramLength = (int64_t)bytes.size();
   data.extLength = -1;
   data.dataSetsLength = -1;
   StoppingStore store;
   store.allowed = allowed;
   Dumper *d = Dumper_Create(StoppingStore::Open, &store, 8192);
   EXPECT_EQ(SnapshotDumperSave(nullptr, d, path.c_str(), &data, false).code, SNAPSHOT_SUCCESS);
   Dumper_Destroy(d);
   return store.steps;
}

/* A take killed after any write of its state file: the next take removes
 * what it left, by its name and bytes, and gets its uid back.  Files of the
 * user's under such names stay, one that differs from a stopped save by a
 * byte included. */
TEST_F(SnapshotTakeTest, AStateFileKilledAfterAnyWriteGoesWithTheNextTake)
{
   MakeVM();
   ASSERT_EQ(Take().code, SNAPSHOT_SUCCESS);
   const std::string cfg = Cfg(), nvram = ReadAll(Path("vm.nvram"));
   int writes = SaveStoppedAfter(Path("whole"), cfg, nvram, -1);
   ASSERT_GE(writes, 3);
   unlink(Path("whole").c_str());
   SaveStoppedAfter(Path("first"), cfg, nvram, 1);
   std::string oneByteOff = ReadAll(Path("first"));
   unlink(Path("first").c_str());
   const uint64_t start = Dumper_FirstGroupOffset(Dumper_ChooseVersion(true, false, 1), 1);
   ASSERT_GT(oneByteOff.size(), start);
   ASSERT_EQ(oneByteOff.substr(0, start), std::string(start, '\0'));
   oneByteOff[start / 2] = 1;
   const std::map<std::string, std::string> users = {
      {"vm-Snapshot5.tqsn", std::string(4096, '\0')},
      {"vm-Snapshot6.tqsn", std::string(start, '\0') + "the user's own notes"},
      {"vm-Snapshot7.tqsn", oneByteOff},
      {"vm-Snapshot8.tqsn", "the user's own notes"},
   };
   for (const auto &[name, bytes] : users) {
      WriteAll(Path(name), bytes);
   }
   const DirFiles vm = Snap(dir_);
   for (int allowed = 0; allowed <= writes; allowed++) {
      SCOPED_TRACE("killed after " + std::to_string(allowed) + " of " + std::to_string(writes) +
                   " writes");
      SaveStoppedAfter(Path("vm-Snapshot2.tqsn"), cfg, nvram, allowed);
      int32_t uid = 0;
      ASSERT_EQ(Take(0, &uid).code, SNAPSHOT_SUCCESS);
      EXPECT_EQ(uid, 2);
      EXPECT_FALSE(Exists(Path("vm-Snapshot3.tqsn")));
      for (const auto &[name, bytes] : users) {
         EXPECT_EQ(ReadAll(Path(name)), bytes) << name;
      }
      Restore(dir_, vm);
   }
}

TEST_F(SnapshotTakeTest, ABranchWorkItemBranchesOneDiskAndWritesTheDatabase)
{
   MakeVM();
   const std::string cfg = Cfg();
   std::string tqx = tqx_;
   std::string dir = dir_;
   int status = testsupport::RunChild([&]() {
      Snapshot_Exit();
      Preference_InitNoUserFiles();
      for (size_t at = 0; at < cfg.size();) {
         size_t eol = cfg.find('\n', at);
         std::string l = cfg.substr(at, eol - at);
         at = eol + 1;
         size_t eq = l.find(" = \"");
         if (eq != std::string::npos && l[0] != '.') {
            std::string kv = l.substr(0, eq) + "=" + l.substr(eq + 4, l.size() - eq - 5);
            Preference_SetNonPersistent(kv.c_str(), true);
         }
      }
      Snapshot_Init(true);
      int result = 0;
      SnapshotConfigInfo *info = nullptr;
      if (Snapshot_EnableInfoCache(tqx.c_str(), nullptr, nullptr).code != 0 ||
          SnapshotConfigInfoGet(tqx.c_str(), nullptr, nullptr, 1, &info).code != 0) {
         return 100;
      }
      SnapshotBranchWorkItem item = {&info->currentState->disks[0],
                                     SnapshotConfigInfoCacheGeneration()};
      SnapshotConfigInfoFree(info);
      SnapshotError err = Snapshot_BranchWorkItem(tqx.c_str(), nullptr, nullptr, 0, &item, "");
      if (err.code != SNAPSHOT_SUCCESS) {
         result = 101;
      } else if (!testsupport::Exists(dir + "/d0-000001.tqdk") ||
                 testsupport::Exists(dir + "/d1-000001.tqdk")) {
         result = 102;
      } else if (SnapshotConfigInfoGet(tqx.c_str(), nullptr, nullptr, 1, &info).code != 0 ||
                 std::string(info->currentState->disks[0].fileName) !=
                    dir + "/d0-000001.tqdk") {
         result = 106;
      }
      /* The cache again: the item is of an older generation. */
      Snapshot_DisableInfoCache();
      if (result == 0 && Snapshot_EnableInfoCache(tqx.c_str(), nullptr, nullptr).code != 0) {
         result = 103;
      }
      std::map<std::string, std::string> before = testsupport::FilesBelow(dir, "home");
      if (result == 0 &&
          Snapshot_BranchWorkItem(tqx.c_str(), nullptr, nullptr, 0, &item, "").code !=
             SNAPSHOT_INVAL) {
         result = 104;
      }
      if (result == 0 && testsupport::FilesBelow(dir, "home") != before) {
         result = 105;
      }
      Snapshot_DisableInfoCache();
      Snapshot_Exit();
      Preference_Exit();
      return result;
   });
   EXPECT_EQ(status, 0);
   EXPECT_EQ(ReadSector("d0-000001.tqdk", 3), std::string(512, 'a'));
}

/* Chains the VM could not run on: a take refuses each before it makes
 * anything, although the leaf alone opens. */
TEST_F(SnapshotTakeTest, ATakeRefusesAChainThatDoesNotOpenWhole)
{
   const std::string writer = std::string("python3 ") + NORVANE_TEST_DATA + "/vmFilesFixture.py";
   auto link = [&](const std::string &name, const char *cid, const char *parentCid,
                   const std::string &hint) {
      Shell(writer + " link '" + Path(name) + "' " + cid + " " + parentCid +
            (hint.empty() ? "" : " '" + hint + "'"));
   };
   struct Case {
      const char *what;
      std::function<void()> make;
   };
   const std::vector<Case> cases = {
      {"a loop", [&] {
          link("a.tqdk", "00000001", "00000002", "b.tqdk");
          link("b.tqdk", "00000002", "00000001", "a.tqdk");
       }},
      {"a 1000-deep chain", [&] {
          Shell(writer + " chain '" + dir_ + "' c 1000");
          ASSERT_EQ(rename(Path("c999.tqdk").c_str(), Path("a.tqdk").c_str()), 0);
       }},
      {"a text file as parent", [&] {
          WriteAll(Path("passwd"), "root:x:0:0:root:/root:/bin/bash\n");
          link("a.tqdk", "00000002", "00000001", "passwd");
       }},
      {"a FIFO as parent", [&] {
          ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
          link("a.tqdk", "00000002", "00000001", "pipe");
       }},
      {"a device as parent", [&] { link("a.tqdk", "00000002", "00000001", "/dev/zero"); }},
      {"a missing parent", [&] { link("a.tqdk", "00000002", "00000001", "gone.tqdk"); }},
      {"a parent with a damaged header", [&] {
          link("p.tqdk", "00000001", "ffffffff", "");
          std::string bytes = ReadAll(Path("p.tqdk"));
          bytes.replace(0, 4, "XXXX");
          WriteAll(Path("p.tqdk"), bytes);
          link("a.tqdk", "00000002", "00000001", "p.tqdk");
       }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
         if (entry.path().filename() != "home") {
            std::filesystem::remove_all(entry.path());
         }
      }
      ASSERT_NO_FATAL_FAILURE(c.make());
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                     "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                     "scsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"a.tqdk\"\n");
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
      const auto before = Files();
      /* The leaf alone opens: only its chain is broken. */
      DiskHandle leaf = nullptr;
      ASSERT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path("a.tqdk").c_str(),
                                                DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY,
                                                nullptr, &leaf)),
                0u);
      DiskLib_Close(leaf);
      EXPECT_EQ(Take().code, SNAPSHOT_DISKLIB);
      EXPECT_EQ(Changed(before, Files()), "");
   }
}

}  // namespace

#endif
