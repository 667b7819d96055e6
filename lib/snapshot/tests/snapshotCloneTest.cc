/*
 * Cloning a powered-off VM whose disks the user's own command made: full
 * and linked clones of a snapshot and of the running state, the files each
 * leaves in the new directory and in the source's, and what is refused
 * (leaving every file as it was).
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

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

using snapshottest::Key;

std::string Sector(char fill)
{
   return std::string(512, fill);
}

bool Continue(void *data, uint64_t current, uint64_t maximum)
{
   (void)current;
   (void)maximum;
   (*static_cast<int *>(data))++;
   return true;
}

/* Cancels once the second disk's copy has begun. */
bool CancelInSecondDisk(void *data, uint64_t current, uint64_t maximum)
{
   (void)maximum;
   (*static_cast<int *>(data))++;
   return current <= 512;
}

class SnapshotCloneTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotCloneTest() : SnapshotVmTest("clone") {}

   void SetUp() override
   {
      SnapshotVmTest::SetUp();
      ASSERT_EQ(mkdir(Path("c").c_str(), 0700), 0);
   }

   /* Two disks, NVRAM "s1" and memsize 256 in snapshot 1; afterwards the
    * running state has memsize 512, NVRAM "now" and 'z' at d0's sector 3. */
   void MakeVMWithSnapshot()
   {
      MakeDisks();
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                     "displayName = \"vm\"\nmemsize = \"256\"\nnvram = \"vm.nvram\"\n"
                     "uuid.bios = \"56 4d 01\"\nscsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                     "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n");
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
      WriteAll(Path("vm.nvram"), "s1");
      int32_t uid = 0;
      ASSERT_EQ(Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "snap", "", 0, 0, nullptr, 0,
                              nullptr, nullptr, &uid, nullptr)
                   .code,
                SNAPSHOT_SUCCESS);
      ASSERT_EQ(uid, 1);
      std::string cfg = Cfg();
      cfg.replace(cfg.find("memsize = \"256\""), 15, "memsize = \"512\"");
      WriteAll(tqx_, cfg);
      WriteAll(Path("vm.nvram"), "now");
      WriteSector(Key(Cfg(), "scsi0:0.fileName"), 3, 'z');
   }

   SnapshotError Clone(int32_t uid, uint32_t type, const std::string &target,
                       uint32_t flags = SNAPSHOT_CLONE_RECORD,
                       SnapshotProgressFn progress = Continue)
   {
      calls_ = 0;
      return Snapshot_CloneWithFlags(tqx_.c_str(), nullptr, nullptr, uid, type, flags,
                                     Path(target).c_str(), "the clone", progress, &calls_);
   }

   int calls_ = 0;
};

TEST_F(SnapshotCloneTest, FullCloneOfASnapshotCopiesItsDisksAndState)
{
   MakeVMWithSnapshot();
   std::map<std::string, std::string> before = Files();
   ASSERT_EQ(Clone(1, SNAPSHOT_CLONE_FULL, "c/copy.tqx").code, SNAPSHOT_SUCCESS);
   EXPECT_GT(calls_, 0);

   std::string cfg = ReadAll(Path("c/copy.tqx"));
   EXPECT_EQ(Key(cfg, "memsize"), "256");
   EXPECT_EQ(Key(cfg, "displayName"), "the clone");
   EXPECT_EQ(Key(cfg, "nvram"), "copy.nvram");
   EXPECT_EQ(Key(cfg, "uuid.bios"), "");
   EXPECT_EQ(Key(cfg, "scsi0:0.fileName"), "d0-cl1.tqdk");
   EXPECT_EQ(Key(cfg, "scsi0:1.fileName"), "d1-cl1.tqdk");
   EXPECT_EQ(ReadAll(Path("c/copy.nvram")), "s1");
   struct stat st;
   ASSERT_EQ(stat(Path("c/copy.tqx").c_str(), &st), 0);
   EXPECT_NE(st.st_mode & S_IXUSR, 0u);
   /* Whole disks of their own, with the snapshot's bytes. */
   for (const char *disk : {"c/d0-cl1.tqdk", "c/d1-cl1.tqdk"}) {
      EXPECT_EQ(ReadAll(Path(disk)).find("parentFileNameHint"), std::string::npos) << disk;
   }
   EXPECT_EQ(ReadSector("c/d0-cl1.tqdk", 3), Sector('a'));
   EXPECT_EQ(ReadSector("c/d1-cl1.tqdk", 5), Sector('b'));
   /* The clone opens as a VM without snapshots; the source is untouched. */
   SnapshotConfigInfo *info = nullptr;
   ASSERT_EQ(SnapshotConfigInfoGetEx(Path("c/copy.tqx").c_str(), nullptr, nullptr, false, false,
                                     1, false, &info)
                .code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(info->root->child, nullptr);
   EXPECT_EQ(std::string(snapshotint::Str(info->fileSearchPath)), ".");
   SnapshotConfigInfoFree(info);
   std::map<std::string, std::string> after = Files();
   for (auto it = after.begin(); it != after.end();) {
      it = it->first.rfind("./c/", 0) == 0 ? after.erase(it) : std::next(it);
   }
   EXPECT_EQ(Changed(before, after), "");

   /* The running state, a second time into the same directory: the next
    * clone names, the running state's bytes and NVRAM. */
   ASSERT_EQ(Clone(0, SNAPSHOT_CLONE_FULL, "c/now.tqx").code, SNAPSHOT_SUCCESS);
   cfg = ReadAll(Path("c/now.tqx"));
   EXPECT_EQ(Key(cfg, "memsize"), "512");
   EXPECT_EQ(Key(cfg, "scsi0:0.fileName"), "d0-cl2.tqdk");
   EXPECT_EQ(ReadAll(Path("c/now.nvram")), "now");
   EXPECT_EQ(ReadSector("c/d0-cl2.tqdk", 3), Sector('z'));
}

TEST_F(SnapshotCloneTest, LinkedCloneRunsOnChildrenOfTheSnapshotsDisks)
{
   MakeVMWithSnapshot();
   ASSERT_EQ(Clone(1, SNAPSHOT_CLONE_LINKED, "c/linked.tqx").code, SNAPSHOT_SUCCESS);
   std::string cfg = ReadAll(Path("c/linked.tqx"));
   EXPECT_EQ(Key(cfg, "scsi0:0.fileName"), "d0-cl1.tqdk");
   std::string child = ReadAll(Path("c/d0-cl1.tqdk"));
   EXPECT_NE(child.find("parentFileNameHint=\"" + Path("d0.tqdk") + "\""), std::string::npos)
      << child;
   EXPECT_EQ(ReadSector("c/d0-cl1.tqdk", 3), Sector('a'));
   EXPECT_EQ(ReadSector("c/d1-cl1.tqdk", 5), Sector('b'));
   /* Both databases know of the relation; the clone's own links stop a
    * delete of the clone at them. */
   std::string db = ReadAll(Path("c/linked.tqsd"));
   EXPECT_EQ(Key(db, "cloneOf0"), tqx_);
   EXPECT_EQ(Key(db, "sentinel0"), "d0-cl1.tqdk");
   EXPECT_EQ(Key(db, "sentinel1"), "d1-cl1.tqdk");
   EXPECT_EQ(Key(Db(), "snapshot0.numClones"), "1");
   EXPECT_EQ(Key(Db(), "snapshot0.clone0"), Path("c/linked.tqx"));
   /* Writing the clone leaves the source's snapshot disk as it was. */
   WriteSector("c/d0-cl1.tqdk", 3, 'q');
   EXPECT_EQ(ReadSector("d0.tqdk", 3), Sector('a'));
}

TEST_F(SnapshotCloneTest, ALinkedCloneOutlivesItsSnapshotsDeleteAndConsolidation)
{
   MakeVMWithSnapshot();
   ASSERT_EQ(Clone(1, SNAPSHOT_CLONE_LINKED, "c/linked.tqx").code, SNAPSHOT_SUCCESS);
   int32_t uid = 1;
   ASSERT_EQ(Snapshot_Delete(tqx_.c_str(), nullptr, nullptr, &uid, 1, false, false).code,
             SNAPSHOT_SUCCESS);
   ASSERT_EQ(Snapshot_Consolidate(tqx_.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr).code,
             SNAPSHOT_SUCCESS);
   /* The clone still reads the snapshot's bytes through its parents, and
    * the source's running state keeps its own. */
   EXPECT_EQ(ReadSector("c/d0-cl1.tqdk", 3), Sector('a'));
   EXPECT_EQ(ReadSector("c/d1-cl1.tqdk", 5), Sector('b'));
   EXPECT_EQ(ReadSector(Key(Cfg(), "scsi0:0.fileName"), 3), Sector('z'));
   /* Its disks stay when the source VM goes: they are marked as kept. */
   for (const char *disk : {"d0.tqdk", "d1.tqdk"}) {
      EXPECT_NE(ReadAll(Path(disk)).find("ddb.deletable = \"false\""), std::string::npos)
         << disk;
   }
}

TEST_F(SnapshotCloneTest, ACloneOfASuspendedSnapshotStartsInItsStateReadOnly)
{
   MakeDisks();
   WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                  "checkpoint.vmState = \"vm.tqss\"\nscsi0.present = \"TRUE\"\n"
                  "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n");
   ASSERT_EQ(Snapshot_CreateTqsnFile(tqx_.c_str(), nullptr, nullptr, tqx_.c_str(), nullptr,
                                     Path("vm.tqss").c_str())
                .code,
             SNAPSHOT_SUCCESS);
   WriteAll(Path("vm.tqem"), "memory");
   int32_t uid = 0;
   ASSERT_EQ(Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "s", "", 0, 0, nullptr, 0, nullptr,
                           nullptr, &uid, nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   ASSERT_EQ(Key(Db(), "snapshot0.type"), "2");
   ASSERT_EQ(Clone(uid, SNAPSHOT_CLONE_LINKED, "c/s.tqx").code, SNAPSHOT_SUCCESS);
   /* Found along the clone's search path, which holds the source's
    * directory; a full clone searches only its own, so it names the file
    * in full. */
   std::string cfg = ReadAll(Path("c/s.tqx"));
   EXPECT_EQ(Key(cfg, "checkpoint.vmState"), "vm-Snapshot1.tqsn");
   EXPECT_EQ(Key(cfg, "fileSearchPath"), ".;" + dir_);
   EXPECT_EQ(Key(cfg, "checkpoint.vmState.readOnly"), "TRUE");
   ASSERT_EQ(Clone(uid, SNAPSHOT_CLONE_FULL, "c/full.tqx").code, SNAPSHOT_SUCCESS);
   cfg = ReadAll(Path("c/full.tqx"));
   EXPECT_EQ(Key(cfg, "checkpoint.vmState"), Path("vm-Snapshot1.tqsn"));
   EXPECT_EQ(Key(cfg, "checkpoint.vmState.readOnly"), "TRUE");
   /* The running state's clone is powered off. */
   ASSERT_EQ(Clone(0, SNAPSHOT_CLONE_FULL, "c/off.tqx").code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(Key(ReadAll(Path("c/off.tqx")), "checkpoint.vmState"), "<absent>");
}

TEST_F(SnapshotCloneTest, RefusedClonesLeaveEveryFileAsItWas)
{
   MakeVMWithSnapshot();
   WriteAll(Path("c/taken.tqsd"), "keep");
   struct Case {
      int32_t uid;
      uint32_t type;
      uint32_t flags;
      const char *target;
      uint32_t code;
      const char *logged;
   } cases[] = {
      {1, SNAPSHOT_CLONE_FULL, SNAPSHOT_CLONE_RECORD, "c/taken.tqx", SNAPSHOT_EXISTS,
       "won't overwrite existing file"},
      {1, SNAPSHOT_CLONE_FULL, SNAPSHOT_CLONE_REPLACE, "c/x.tqx", SNAPSHOT_INVAL, ""},
      {0, SNAPSHOT_CLONE_LINKED, SNAPSHOT_CLONE_RECORD, "c/x.tqx", SNAPSHOT_INVAL, ""},
      {7, SNAPSHOT_CLONE_FULL, SNAPSHOT_CLONE_RECORD, "c/x.tqx", SNAPSHOT_UNKNOWNUID, ""},
      {7, SNAPSHOT_CLONE_LINKED, SNAPSHOT_CLONE_RECORD, "c/x.tqx", SNAPSHOT_UNKNOWNUID,
       "Couldn't find snapshot with UID 7"},
      {1, SNAPSHOT_CLONE_FULL, SNAPSHOT_CLONE_RECORD, "vm.tqx", SNAPSHOT_EXISTS, ""},
   };
   std::map<std::string, std::string> before = Files();
   for (const Case &k : cases) {
      SCOPED_TRACE(std::string(k.target) + " uid " + std::to_string(k.uid));
      EXPECT_EQ(Clone(k.uid, k.type, k.target, k.flags).code, k.code);
      if (k.logged[0] != '\0') {
         EXPECT_TRUE(Logged(k.logged));
      }
      EXPECT_EQ(Changed(before, Files()), "");
   }
   /* A cancel in the second disk's copy removes the first disk's copy and
    * the new configuration, NVRAM and database. */
   EXPECT_EQ(Clone(1, SNAPSHOT_CLONE_FULL, "c/x.tqx", SNAPSHOT_CLONE_RECORD, CancelInSecondDisk)
                .code,
             SNAPSHOT_CANCELLED);
   EXPECT_EQ(Changed(before, Files()), "");
   /* Replacing is for linked clones: the old files go, the clone comes. */
   EXPECT_EQ(Clone(1, SNAPSHOT_CLONE_LINKED, "c/taken.tqx",
                   SNAPSHOT_CLONE_RECORD | SNAPSHOT_CLONE_REPLACE)
                .code,
             SNAPSHOT_SUCCESS);
   EXPECT_NE(ReadAll(Path("c/taken.tqsd")), "keep");
}

TEST_F(SnapshotCloneTest, SpaceRequiredIsWhatTheDisksNeed)
{
   MakeVMWithSnapshot();
   uint64_t bytes = 0;
   ASSERT_EQ(Snapshot_GetSpaceRequiredForClone(tqx_.c_str(), nullptr, nullptr, 1, &bytes).code,
             SNAPSHOT_SUCCESS);
   EXPECT_GT(bytes, 0u);
   EXPECT_EQ(Snapshot_GetSpaceRequiredForClone(tqx_.c_str(), nullptr, nullptr, 9, &bytes).code,
             SNAPSHOT_UNKNOWNUID);
}

/* New disks (a take's children, a clone's copies and children) take the
 * mode of the VM's class, as its state files do: never the bits of the
 * configuration or of a parent copied, and the classes that share with
 * the group or everyone are set whatever the umask. */
TEST_F(SnapshotCloneTest, NewDisksTakeTheModeOfTheirVmsClass)
{
   MakeVMWithSnapshot();
   auto mode = [this](const std::string &path) {
      struct stat st = {};
      EXPECT_EQ(stat((path[0] == '/' ? path : Path(path)).c_str(), &st), 0) << path;
      return st.st_mode & 0777;
   };
   ASSERT_EQ(chmod(Path("d0.tqdk").c_str(), 0644), 0);
   struct Case {
      mode_t cfg;
      mode_t umask;
      mode_t disk;
   };
   const Case cases[] = {
      {0600, 0022, 0600}, {0644, 0000, 0600}, {0640, 0002, 0600},
      {0660, 0022, 0660}, {0664, 0077, 0660}, {0666, 0077, 0666},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.cfg) + " umask " + std::to_string(c.umask));
      ASSERT_EQ(chmod(tqx_.c_str(), c.cfg), 0);
      mode_t old = umask(c.umask);
      int32_t uid = 0;
      SnapshotError err = Snapshot_Take(tqx_.c_str(), nullptr, nullptr, "m", "", 0, 0, nullptr,
                                        0, nullptr, nullptr, &uid, nullptr);
      EXPECT_EQ(err.code, SNAPSHOT_SUCCESS);
      EXPECT_EQ(mode(Key(Cfg(), "scsi0:0.fileName")), c.disk);
      EXPECT_EQ(mode(Key(Cfg(), "scsi0:1.fileName")), c.disk);
      EXPECT_EQ(mode("vm-Snapshot" + std::to_string(uid) + ".tqsn"), c.disk);
      for (uint32_t type : {SNAPSHOT_CLONE_FULL, SNAPSHOT_CLONE_LINKED}) {
         std::string target =
            "c/" + std::to_string(c.cfg) + "-" + std::to_string(type) + ".tqx";
         EXPECT_EQ(Clone(uid, type, target).code, SNAPSHOT_SUCCESS);
         std::string disk = Key(ReadAll(Path(target)), "scsi0:0.fileName");
         EXPECT_EQ(mode("c/" + disk), c.disk) << disk;
      }
      umask(old);
   }
}

/* A clone held for its caller stands whole in its place; until it is
 * settled a clone to the same place (the retry of a command killed before
 * it reported) removes it and makes it again.  A settled clone, a settle
 * cut short and a place whose configuration is another file are never
 * taken. */
TEST_F(SnapshotCloneTest, AnUnsettledCloneIsRemovedByItsRetryAndNothingElseIs)
{
   MakeVMWithSnapshot();
   const uint32_t hold = SNAPSHOT_CLONE_RECORD | SNAPSHOT_CLONE_HOLD;
   auto placeNames = [this](const std::string &prefix) {
      std::string names;
      for (const auto &[name, bytes] : Files()) {
         if (name.rfind("./c/" + prefix, 0) == 0 || name.rfind("./c/d", 0) == 0) {
            names += name + " ";
         }
      }
      return names;
   };
   for (uint32_t type : {SNAPSHOT_CLONE_FULL, SNAPSHOT_CLONE_LINKED}) {
      SCOPED_TRACE(type);
      testsupport::RemoveTree(Path("c"));
      ASSERT_EQ(mkdir(Path("c").c_str(), 0700), 0);
      ASSERT_EQ(Clone(1, type, "c/h.tqx", hold).code, SNAPSHOT_SUCCESS);
      EXPECT_TRUE(Exists(Path("c/.cloning-h.tqx")));
      const std::string whole = placeNames("h.");
      EXPECT_NE(whole.find("./c/h.tqx "), std::string::npos) << whole;
      /* The retry: the same clone again, under the same names. */
      ASSERT_EQ(Clone(1, type, "c/h.tqx").code, SNAPSHOT_SUCCESS);
      EXPECT_FALSE(Exists(Path("c/.cloning-h.tqx")));
      EXPECT_EQ(placeNames("h."), whole);
      EXPECT_EQ(ReadSector("c/d0-cl1.tqdk", 3), Sector('a'));
      if (type == SNAPSHOT_CLONE_LINKED) {
         EXPECT_EQ(Key(Db(), "snapshot0.numClones"), "1");
      }
      /* Settled now: refused. */
      EXPECT_EQ(Clone(1, type, "c/h.tqx").code, SNAPSHOT_EXISTS);
      EXPECT_EQ(placeNames("h."), whole);
   }

   /* A settle cut short after its first step, and a place whose
    * configuration was replaced: the place keeps every file. */
   for (bool cutShort : {true, false}) {
      SCOPED_TRACE(cutShort ? "settle cut short" : "another configuration");
      testsupport::RemoveTree(Path("c"));
      ASSERT_EQ(mkdir(Path("c").c_str(), 0700), 0);
      ASSERT_EQ(Clone(0, SNAPSHOT_CLONE_FULL, "c/h.tqx", hold).code, SNAPSHOT_SUCCESS);
      if (cutShort) {
         ASSERT_EQ(unlink(Path("c/.cloning-h.tqx/h.tqx").c_str()), 0);
      } else {
         WriteAll(Path("c/other.tqx"), ReadAll(Path("c/h.tqx")));
         ASSERT_EQ(rename(Path("c/other.tqx").c_str(), Path("c/h.tqx").c_str()), 0);
      }
      const auto before = Files();
      EXPECT_EQ(Clone(0, SNAPSHOT_CLONE_FULL, "c/h.tqx").code, SNAPSHOT_EXISTS);
      auto after = Files();
      for (auto it = before.begin(); it != before.end(); ++it) {
         if (it->first.rfind("./c/.cloning-", 0) != 0) {
            EXPECT_EQ(after[it->first], it->second) << it->first;
         }
      }
      EXPECT_FALSE(Exists(Path("c/.cloning-h.tqx")));
   }

   /* The caller's files join the clone before its names appear; a caller
    * that fails fails the clone, which leaves nothing. */
   struct Staged {
      static SnapshotError Write(void *data, const char *stagedConfig)
      {
         std::string cfg = stagedConfig;
         WriteAll(cfg.substr(0, cfg.rfind('.')) + ".extra", "extra");
         bool fail = *static_cast<bool *>(data);
         return SnapshotMakeError(fail ? SNAPSHOT_CANCELLED : SNAPSHOT_SUCCESS, 0);
      }
   };
   for (bool fail : {true, false}) {
      SCOPED_TRACE(fail ? "caller fails" : "caller writes");
      testsupport::RemoveTree(Path("c"));
      ASSERT_EQ(mkdir(Path("c").c_str(), 0700), 0);
      SnapshotError err = Snapshot_CloneWithFlagsEx(
         tqx_.c_str(), nullptr, nullptr, 0, SNAPSHOT_CLONE_FULL, SNAPSHOT_CLONE_RECORD,
         Path("c/x.tqx").c_str(), "x", Continue, &calls_, Staged::Write, &fail);
      EXPECT_EQ(err.code, fail ? SNAPSHOT_CANCELLED : SNAPSHOT_SUCCESS);
      EXPECT_EQ(Exists(Path("c/x.extra")), !fail);
      EXPECT_EQ(Exists(Path("c/x.tqx")), !fail);
      EXPECT_FALSE(Exists(Path("c/.cloning-x.tqx")));
   }
}

}  // namespace

#endif
