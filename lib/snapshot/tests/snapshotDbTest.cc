/*
 * The snapshot database end to end: fixtures written by an independent
 * writer (snapshotFixture.py) are read, queried, changed and written back
 * by the library, then read again by the independent reader.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keySafe/keySafe.h"
#include "file/file.h"
#include "text/msgList.h"
#include "log/tests/logCapture.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "testsupport/eventWait.h"
#include "testsupport/testFiles.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "vmencryptor/vmencryptor.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

// The path is joined at compile time from the test data macro and this literal. SetUp runs the
// script with "write" to lay out the VM files, and Reader() runs it with "read" to print them
// back.
const char kFixture[] = NORVANE_TEST_DATA "/snapshotFixture.py";

// Uses EXPECT, not ASSERT, because a function that returns a value cannot contain a fatal
// assertion. A failed command is therefore recorded with its output and the test goes on with
// whatever was printed.
std::string Shell(const std::string &command)
{
   int status = 0;
   std::string out = testsupport::RunShell(command, &status);
   EXPECT_EQ(status, 0) << command << "\n" << out;
   return out;
}

// What is needed to tell an untouched file from one rewritten with the same bytes: replacing the
// file by a rename gives a new inode, and writing it in place moves the modification time, down to
// the nanosecond.
struct FileStamp {
   std::string bytes;
   ino_t inode;
   struct timespec mtime;
};

FileStamp Stamp(const std::string &path)
{
   struct stat st = {};
   EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
   return {ReadAll(path), st.st_ino, st.st_mtim};
}

void ExpectSame(const FileStamp &a, const FileStamp &b)
{
   EXPECT_EQ(a.bytes, b.bytes);
   EXPECT_EQ(a.inode, b.inode);
   EXPECT_EQ(a.mtime.tv_sec, b.mtime.tv_sec);
   EXPECT_EQ(a.mtime.tv_nsec, b.mtime.tv_nsec);
}

// Parent, child and sibling links in the exported tree are indices into entries, with a negative
// value for no link. Turning them into uids keeps the expected rows readable: index 0 prints as
// "1", -1 as "-".
std::string Uids(const SnapshotTreeInfo *tree, int32_t index)
{
   return index < 0 ? "-" : std::to_string(tree->entries[index].uid);
}

// Each test gets a temporary directory with a freshly written fixture, so tests may damage the
// files freely. The VM under test lives in the subdirectory "a"; the fixture also has disks
// outside it, which matters for how paths are stored.
class SnapshotDbTest : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      Shell(std::string("python3 ") + kFixture + " write '" + dir_ + "'");
      vm_ = Path("a");
      tqx_ = vm_ + "/vm.tqx";
      tqsd_ = vm_ + "/vm.tqsd";
   }

   // Text of both files as the script sees them, without going through the library. Taken before
   // and after a change, the two texts can be compared whole, so a bug shared by the library's own
   // reader and writer does not hide.
   std::string Reader()
   {
      return Shell(std::string("python3 ") + kFixture + " read '" + tqx_ + "' '" + tqsd_ + "'");
   }

   // The caller owns the returned dictionary and must pass it to Dictionary_Free, also when the
   // load failed, since the failure is recorded without stopping the test.
   Dictionary *Load(const std::string &path)
   {
      Dictionary *d = Dictionary_Create();
      EXPECT_TRUE(Dictionary_LoadNoMsgs(d, path.c_str()));
      return d;
   }

   // Loads the database from disk on each call, so it shows what the last command really wrote.
   // The key goes through "%s" because the parameter is a format string. A key that is absent
   // yields the text "(null)", which the tier check further down relies on.
   std::string DbString(const std::string &key)
   {
      Dictionary *d = Load(tqsd_);
      std::string out = testsupport::Take(Dictionary_GetString(d, nullptr, "%s", key.c_str()));
      Dictionary_Free(d);
      return out;
   }

   std::string vm_;
   std::string tqx_;
   std::string tqsd_;
};

// The rows come parent first, then each child in sibling order: 1, its children 3, 5 and 10, then
// the second top-level snapshot 7 with 8 and 11. The two entries of type 3, uids 10 and 11, are
// the screenshots, which hang in the same tree as the snapshots.
TEST_F(SnapshotDbTest, TreeExportsInPreOrder)
{
   SnapshotTreeInfo *tree = nullptr;
   SnapshotError err = Snapshot_GetTree(tqx_.c_str(), nullptr, nullptr, &tree);
   ASSERT_EQ(err.code, SNAPSHOT_SUCCESS);
   ASSERT_EQ(tree->count, 7);
   /* uid, parent, first child, next sibling, type. */
   const char *const expected[] = {
      "1 - 3 7 1", "3 1 - 5 0", "5 1 - 10 0", "10 1 - - 3", "7 - 8 - 2", "8 7 - 11 0",
      "11 7 - - 3",
   };
   for (int32_t i = 0; i < tree->count; i++) {
      const SnapshotTreeEntry &e = tree->entries[i];
      std::string row = std::to_string(e.uid) + " " + Uids(tree, e.parent) + " " +
                        Uids(tree, e.firstChild) + " " + Uids(tree, e.nextSibling) + " " +
                        std::to_string(e.type);
      EXPECT_EQ(row, expected[i]) << i;
   }
   const SnapshotTreeEntry &a = tree->entries[0];
   EXPECT_STREQ(a.displayName, "A");
   EXPECT_STREQ(a.description, "about A");
   // The low half has its top bit set on purpose. Joined as unsigned it gives 4294967296 +
   // 4026531840 = 8321499136; if the low half were sign-extended first, the high half would be
   // overwritten and the time would turn negative.
   EXPECT_EQ(a.createTime, (int64_t)((1ull << 32) | 0xF0000000ull));
   ASSERT_NE(a.tiers, nullptr);
   EXPECT_EQ(a.tiers[0], 1u);   /* configuration order; 42 is no tier */
   EXPECT_EQ(a.tiers[1], 2u);
   EXPECT_EQ(a.tiers[2], 0u);
   ASSERT_NE(a.clones, nullptr);
   EXPECT_STREQ(a.clones->str, "/vms/c1/c1.tqx");
   EXPECT_EQ(tree->entries[1].hasIndependentDisks, true);
   // This is an index, so 1 means the second entry, uid 3.
   EXPECT_EQ(tree->currentIndex, 1);
   ASSERT_EQ(tree->mruCount, 3);
   // Unlike currentIndex, the MRU list holds uids: 7 could not be an index, as seven entries end
   // at index 6. The last slot, 0, names no snapshot.
   EXPECT_EQ(tree->mru[0], 5);
   EXPECT_EQ(tree->mru[1], 7);
   EXPECT_EQ(tree->mru[2], 0);
   ASSERT_NE(tree->cloneOf, nullptr);
   EXPECT_STREQ(tree->cloneOf->str, "/vms/base/base.tqx");
   EXPECT_TRUE(tree->hasIndependentDisks);
   Snapshot_FreeTree(tree);
}

TEST_F(SnapshotDbTest, SetInfoRewritesInEmissionOrderAndOnlyOnce)
{
   std::string before = Reader();
   // Renames uid 3, sets its client flags to 77 and passes -1 to leave its tiers alone.
   SnapshotError err =
      Snapshot_SetInfo(tqx_.c_str(), nullptr, nullptr, 3, "A1 renamed", "new text", 77, -1,
                       nullptr);
   ASSERT_EQ(err.code, SNAPSHOT_SUCCESS) << Snapshot_Err2String(err);

   /* Indices in emission order: A, B, B1, A1, A2; screenshots apart. */
   const char *const uids[] = {"1", "7", "8", "3", "5"};
   // The writer numbers a snapshot, then its later siblings with all below them, and then its own
   // children: 1, sibling 7, 7's child 8, then 3 and 5. A parent still gets a lower number than
   // its children, which the reader demands. The screenshots follow the same walk, so 11 under 7
   // comes before 10 under 1.
   for (int i = 0; i < 5; i++) {
      EXPECT_EQ(DbString("snapshot" + std::to_string(i) + ".uid"), uids[i]) << i;
   }
   EXPECT_EQ(DbString("screenshot0.uid"), "11");
   EXPECT_EQ(DbString("screenshot1.uid"), "10");
   EXPECT_EQ(DbString("snapshot3.displayName"), "A1 renamed");
   EXPECT_EQ(DbString("snapshot3.clientFlags"), "77");
   /* Paths: base name, below the VM directory, base name, full path. */
   EXPECT_EQ(DbString("snapshot3.disk0.fileName"), "d0.tqdk");
   EXPECT_EQ(DbString("snapshot3.disk1.fileName"), "sub/d.tqdk");
   EXPECT_EQ(DbString("snapshot3.disk2.fileName"), "full.tqdk");
   // The VM directory ends in "/a" and this disk lies in "/ab", so the two paths share their
   // leading characters. The comparison has to stop at a separator; a bare prefix test would take
   // the disk for one inside the VM directory and cut its path.
   EXPECT_EQ(DbString("snapshot3.disk3.fileName"), Path("ab/x.tqdk"));
   Dictionary *db = Load(tqsd_);
   // Five snapshots use the numbers 0 to 4, so a key starting with "snapshot5." would be a
   // leftover or a screenshot numbered among the snapshots.
   EXPECT_FALSE(Dictionary_HasPrefix(db, "snapshot5."));
   Dictionary_Free(db);
   Dictionary *cfg = Load(tqx_);
   // The change also rewrites the configuration: the script prints this interval as 3 before and
   // 10 after, which is why the expected text is adjusted for it below.
   EXPECT_EQ(Dictionary_GetInt(cfg, 0, "rollingTier1.baseTierInterval"), 10);
   Dictionary_Free(cfg);

   /* The independent reader sees the same tree with the new values. */
   std::string expected = before;
   // The expected text is the earlier output with just the intended differences patched in, so any
   // other change to either file makes the final comparison fail.
   size_t at = expected.find("name=A1 desc=about A1");
   ASSERT_NE(at, std::string::npos);
   expected.replace(at, strlen("name=A1 desc=about A1"), "name=A1 renamed desc=new text");
   // The blank after the number keeps the search from stopping at a longer value that starts with
   // 6.
   at = expected.find("flags=6 ");
   expected.replace(at, strlen("flags=6 "), "flags=77 ");
   std::string after = Reader();
   /* Disk names were normalised by the rewrite. */
   std::string fullBefore = "scsi0:2=" + vm_ + "/full.tqdk/0";
   at = expected.find(fullBefore);
   ASSERT_NE(at, std::string::npos);
   expected.replace(at, fullBefore.size(), "scsi0:2=full.tqdk/0");
   at = expected.find("baseInterval=3");
   expected.replace(at, strlen("baseInterval=3"), "baseInterval=10");
   EXPECT_EQ(after, expected);

   /* The same change again changes neither file. */
   FileStamp cfgStamp = Stamp(tqx_);
   FileStamp dbStamp = Stamp(tqsd_);
   // The stamps were taken right before this call. Equal inodes and times show that the write was
   // skipped, which equal bytes alone would not prove.
   err = Snapshot_SetInfo(tqx_.c_str(), nullptr, nullptr, 3, "A1 renamed", "new text", 77, -1,
                          nullptr);
   ASSERT_EQ(err.code, SNAPSHOT_SUCCESS);
   ExpectSame(cfgStamp, Stamp(tqx_));
   ExpectSame(dbStamp, Stamp(tqsd_));

   /* Tier count 0 empties the tiers, -1 keeps them. */
   err = Snapshot_SetInfo(tqx_.c_str(), nullptr, nullptr, 1, "A", "about A", 2, 0, nullptr);
   ASSERT_EQ(err.code, SNAPSHOT_SUCCESS);
   // An emptied tier list removes the key instead of storing a count of 0.
   EXPECT_EQ(DbString("snapshot0.numTiers"), "(null)");
   err = Snapshot_SetInfo(tqx_.c_str(), nullptr, nullptr, 99, "x", "y", 0, -1, nullptr);
   EXPECT_EQ(err.code, SNAPSHOT_UNKNOWNUID);

   /* Full expansion opens every disk for its extents: a disk whose extent
    * is gone does not enumerate, and the change fails. */
   ASSERT_EQ(unlink(Path("ab/x-flat.tqdk").c_str()), 0);
   // The stamps are taken again because the tier change above has rewritten the database since the
   // last ones.
   cfgStamp = Stamp(tqx_);
   dbStamp = Stamp(tqsd_);
   err = Snapshot_SetInfo(tqx_.c_str(), nullptr, nullptr, 3, "y", "z", 0, -1, nullptr);
   EXPECT_EQ(err.code, SNAPSHOT_DISKLIB);
   ExpectSame(cfgStamp, Stamp(tqx_));
   ExpectSame(dbStamp, Stamp(tqsd_));
}

/* One malformed file per row: the read fails with the code, the query's
 * message carries its text, and both files stay as they were. */
TEST_F(SnapshotDbTest, ReadErrors)
{
   // A row holds a list of keys because some faults need two or more settings to arise, such as a
   // base tier together with its interval, or an NVDIMM that is present and named but has no size.
   struct Row {
      const char *what;
      const char *file;   /* "db" or "cfg" */
      std::vector<std::pair<std::string, std::string>> set;
      uint32_t code;
   };
   // The expected code differs by kind of fault: an unsupported version gives SNAPSHOT_VERSION, a
   // current uid that matches no snapshot gives SNAPSHOT_INVAL, and the other inconsistencies give
   // SNAPSHOT_CONFIG. Uid 4 serves as the missing one, since the fixture has 1, 3, 5, 7 and 8 as
   // snapshots and 10 and 11 as screenshots.
   const Row rows[] = {
      {"version 2", "db", {{"snapshot.version", "2"}}, SNAPSHOT_VERSION},
      {"child before parent", "db", {{"snapshot0.parent", "3"}}, SNAPSHOT_CONFIG},
      {"screenshot of a missing snapshot", "db", {{"screenshot0.snapshot", "4"}},
       SNAPSHOT_CONFIG},
      {"missing current", "db", {{"snapshot.current", "4"}}, SNAPSHOT_INVAL},
      {"malformed tier", "cfg", {{"rollingTier0.interval", "0"}}, SNAPSHOT_CONFIG},
      {"base tier with a base", "cfg", {{"rollingTier0.baseTier", "2"},
                                        {"rollingTier0.baseTierInterval", "1"}},
       SNAPSHOT_CONFIG},
      {"two tiers one uid", "cfg", {{"rollingTier1.uid", "1"}, {"rollingTier1.baseTier", "0"}},
       SNAPSHOT_CONFIG},
      {"illegal disk mode", "cfg", {{"scsi0:0.mode", "sometimes"}}, SNAPSHOT_CONFIG},
      {"unknown nvdimm mode", "cfg", {{"nvdimm.mode", "volatile"}}, SNAPSHOT_CONFIG},
      {"nvdimm size 0", "cfg", {{"nvdimm0.present", "TRUE"}, {"nvdimm0:0.present", "TRUE"},
                                {"nvdimm0:0.fileName", "n.tqnv"}},
       SNAPSHOT_CONFIG},
      {"screenshot uid 0", "db", {{"screenshot1.uid", "0"}}, SNAPSHOT_CONFIG},
      {"config version 7", "cfg", {{"config.version", "7"}}, SNAPSHOT_VERSION},
   };
   std::string cfgText = ReadAll(tqx_);
   std::string dbText = ReadAll(tqsd_);
   for (const Row &row : rows) {
      std::string path = std::string(row.file) == "db" ? tqsd_ : tqx_;
      // Both files go back to their original text before each row, whichever one the row damages,
      // so that faults do not add up and a code can be put down to its own row.
      WriteAll(tqx_, cfgText);
      WriteAll(tqsd_, dbText);
      Dictionary *d = Load(path);
      for (const auto &kv : row.set) {
         Dictionary_SetString(d, kv.second.c_str(), "%s", kv.first.c_str());
      }
      ASSERT_TRUE(Dictionary_Write(d, path.c_str()));
      Dictionary_Free(d);
      // Stamped after the damage is written, so the comparison below covers just the two library
      // calls.
      FileStamp cfg = Stamp(tqx_);
      FileStamp db = Stamp(tqsd_);
      SnapshotTreeInfo *tree = nullptr;
      SnapshotError err = Snapshot_GetTree(tqx_.c_str(), nullptr, nullptr, &tree);
      EXPECT_EQ(err.code, row.code) << row.what;
      EXPECT_EQ(tree, nullptr) << row.what;
      // A change has to read the files first, so it must fail with the same code as the query and
      // leave the damaged file alone.
      err = Snapshot_SetInfo(tqx_.c_str(), nullptr, nullptr, 3, "x", "y", 0, -1, nullptr);
      EXPECT_EQ(err.code, row.code) << row.what;
      ExpectSame(cfg, Stamp(tqx_));
      ExpectSame(db, Stamp(tqsd_));
   }
   /* Version 0 passes. */
   WriteAll(tqx_, cfgText);
   // The database needs no restoring here because the last row damages the configuration. If a
   // database row is ever put last, its damage would still be in the file at this point.
   Dictionary *d = Load(tqsd_);
   Dictionary_SetInt(d, 0, "snapshot.version");
   ASSERT_TRUE(Dictionary_Write(d, tqsd_.c_str()));
   Dictionary_Free(d);
   SnapshotTreeInfo *tree = nullptr;
   EXPECT_EQ(Snapshot_GetTree(tqx_.c_str(), nullptr, nullptr, &tree).code, SNAPSHOT_SUCCESS);
   Snapshot_FreeTree(tree);
}

/* Counts that no writer makes are refused before anything is sized by
 * them; a uid above lastUID raises it. */
TEST_F(SnapshotDbTest, Bounds)
{
   // Three kinds of bad value: negative counts, counts far larger than the file could back, and
   // uids that are zero or already taken. The last row gives a screenshot the uid of snapshot 1,
   // so snapshots and screenshots draw from one set of uids.
   const std::vector<std::pair<std::string, std::string>> rows[] = {
      {{"snapshot.numSnapshots", "-1"}},
      {{"screenshot.numScreenshots", "-5"}},
      {{"snapshot.numSnapshots", "2147483647"}},
      {{"snapshot.mru.maxNum", "-2"}},
      {{"snapshot.mru.maxNum", "2000000000"}},
      {{"snapshot0.numDisks", "-1"}},
      {{"snapshot0.numDisks", "100000000"}},
      {{"snapshot0.numClones", "-3"}},
      {{"snapshot4.uid", "3"}},
      {{"snapshot4.uid", "0"}},
      {{"screenshot0.uid", "1"}},
   };
   std::string dbText = ReadAll(tqsd_);
   for (const auto &row : rows) {
      Dictionary *d = Load(tqsd_);
      for (const auto &kv : row) {
         Dictionary_SetString(d, kv.second.c_str(), "%s", kv.first.c_str());
      }
      ASSERT_TRUE(Dictionary_Write(d, tqsd_.c_str()));
      Dictionary_Free(d);
      /* A read that sized anything by such a count would not come back. */
      SnapshotConfigInfo *info = nullptr;
      SnapshotError err = SnapshotConfigInfoRead(tqx_.c_str(), nullptr, nullptr, false, 1, &info);
      EXPECT_EQ(err.code, SNAPSHOT_CONFIG) << row[0].first << "=" << row[0].second;
      SnapshotConfigInfoFree(info);
      // Puts the database back, so the next row starts from a good file.
      WriteAll(tqsd_, dbText);
   }
   Dictionary *cfg = Load(tqx_);
   // The same rule for a count kept in the configuration instead of the database.
   Dictionary_SetInt(cfg, 2000, "snapshot.numRollingTiers");
   ASSERT_TRUE(Dictionary_Write(cfg, tqx_.c_str()));
   Dictionary_Free(cfg);
   SnapshotConfigInfo *info = nullptr;
   EXPECT_EQ(SnapshotConfigInfoRead(tqx_.c_str(), nullptr, nullptr, false, 1, &info).code,
             SNAPSHOT_CONFIG);
   // Lays the whole fixture out again, as the configuration was changed in place and its text was
   // not kept.
   Shell(std::string("python3 ") + kFixture + " write '" + dir_ + "'");

   Dictionary *db = Load(tqsd_);
   // 4 is below the largest uid in use, 11. That one belongs to a screenshot, so the raise must
   // look at screenshots too; otherwise the next uid handed out could collide with an existing
   // one.
   Dictionary_SetInt(db, 4, "snapshot.lastUID");
   ASSERT_TRUE(Dictionary_Write(db, tqsd_.c_str()));
   Dictionary_Free(db);
   ASSERT_EQ(SnapshotConfigInfoRead(tqx_.c_str(), nullptr, nullptr, false, 1, &info).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(info->lastUID, 11);
   SnapshotConfigInfoFree(info);
}

/* A rewritten configuration names its suspend state so that the next read
 * finds it: by base name in the VM's directory, by path elsewhere. */
TEST_F(SnapshotDbTest, SuspendStateOutsideTheVmDirectoryKeepsItsPath)
{
   ASSERT_EQ(mkdir(Path("s").c_str(), 0700), 0);
   ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0700), 0);
   std::string tqx = Path("s/vm.tqx");
   struct Row {
      // What the configuration says at first, where the state file really is, and what the
      // configuration should say after a rewrite.
      std::string stored, file, expected;
   };
   const Row rows[] = {
      {"vm-1.tqss", Path("s/vm-1.tqss"), "vm-1.tqss"},
      {Path("s/vm-2.tqss"), Path("s/vm-2.tqss"), "vm-2.tqss"},
      {Path("elsewhere/vm-3.tqss"), Path("elsewhere/vm-3.tqss"), Path("elsewhere/vm-3.tqss")},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.stored);
      WriteAll(row.file, "state");
      WriteAll(tqx, "config.version = \"8\"\ncheckpoint.vmState = \"" + row.stored + "\"\n");
      SnapshotConfigInfo *info = nullptr;
      ASSERT_EQ(SnapshotConfigInfoGet(tqx.c_str(), nullptr, nullptr, 2, &info).code,
                SNAPSHOT_SUCCESS);
      // Nothing in the configuration has changed, so the flag is set by hand to make the commit
      // write it. The second row then shows the shortening, from a full path in the VM's directory
      // to "vm-2.tqss", and the third shows a path elsewhere left whole.
      info->config.modified = true;
      ASSERT_EQ(SnapshotConfigInfoCommit(info).code, SNAPSHOT_SUCCESS);
      SnapshotConfigInfoFree(info);
      Dictionary *d = Load(tqx);
      EXPECT_EQ(testsupport::Take(Dictionary_GetString(d, nullptr, "checkpoint.vmState")),
                row.expected);
      Dictionary_Free(d);
      info = nullptr;
      ASSERT_EQ(SnapshotConfigInfoGet(tqx.c_str(), nullptr, nullptr, 1, &info).code,
                SNAPSHOT_SUCCESS);
      ASSERT_NE(info->vmState, nullptr);
      // Compared as files, not as text, since the path resolved from a bare name may be spelled
      // differently from the one in the row.
      EXPECT_TRUE(File_IsSameFile(info->vmState, row.file.c_str()));
      SnapshotConfigInfoFree(info);
   }
}

TEST_F(SnapshotDbTest, DatabaseFileAndModes)
{
   std::string tqx = Path("plain.tqx");
   std::string tqsd = Path("plain.tqsd");
   struct Row {
      mode_t cfgMode;
      mode_t umaskBits;
      mode_t expected;
   };
   // The first row has a umask that would cut 0666 down to 0600. Expecting 0666 shows that the
   // database gets the configuration's mode whatever the umask is.
   const Row rows[] = {{0666, 077, 0666}, {0640, 022, 0640}, {0600, 022, 0600}};
   for (const Row &row : rows) {
      for (int32_t lockMode : {0, 1, 2}) {
         // Each lap must start without a database, or the file and mode left by the previous lap
         // would be checked instead.
         unlink(tqsd.c_str());
         WriteAll(tqx, "config.version = \"8\"\n");
         chmod(tqx.c_str(), row.cfgMode);
         // The umask belongs to the whole process, so it is changed just around the read and put
         // back before the first ASSERT, which could otherwise leave the test with it still set.
         mode_t old = umask(row.umaskBits);
         SnapshotConfigInfo *info = nullptr;
         SnapshotError err =
            SnapshotConfigInfoRead(tqx.c_str(), nullptr, nullptr, false, lockMode, &info);
         umask(old);
         ASSERT_EQ(err.code, SNAPSHOT_SUCCESS);
         // With no database there is a bare root, which is also the current position, and the MRU
         // list gets its default of 4 slots.
         EXPECT_EQ(info->root, info->current);
         EXPECT_EQ(info->mruCount, 4);
         // Mode 0 reads without a lock and must not leave a file behind.
         if (lockMode == 0) {
            SnapshotConfigInfoFree(info);
            EXPECT_FALSE(testsupport::Exists(tqsd));
            continue;
         }
         /* A locked read makes the database file, of the configuration's
          * mode, and leaves it there once the read is let go, empty. */
         ASSERT_TRUE(testsupport::Exists(tqsd));
         EXPECT_EQ(ReadAll(tqsd), "");
         EXPECT_EQ(testsupport::ModeOf(tqsd) & 0777, row.expected)
            << std::oct << row.cfgMode << " lockMode " << lockMode;
         SnapshotConfigInfoFree(info);
         ASSERT_TRUE(testsupport::Exists(tqsd));
         EXPECT_EQ(ReadAll(tqsd), "");
         EXPECT_EQ(testsupport::ModeOf(tqsd) & 0777, row.expected)
            << std::oct << row.cfgMode << " lockMode " << lockMode << " after the free";
      }
   }
}

TEST_F(SnapshotDbTest, ExclusiveLockWaitsThenFails)
{
   SnapshotConfigInfo *held = nullptr;
   ASSERT_EQ(SnapshotConfigInfoRead(tqx_.c_str(), nullptr, nullptr, false, 2, &held).code,
             SNAPSHOT_SUCCESS);
   std::string tqx = tqx_;
   // The second attempt runs in a child process, so holder and waiter are separate processes. The
   // exit status tells the failures apart: 1 if the child got the lock, 2 if it gave up too early
   // or too late, 0 if the wait fell within the bounds.
   int status = testsupport::RunChild([&tqx]() {
      auto start = std::chrono::steady_clock::now();
      SnapshotConfigInfo *info = nullptr;
      SnapshotError err = SnapshotConfigInfoRead(tqx.c_str(), nullptr, nullptr, false, 2, &info);
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (err.code == SNAPSHOT_SUCCESS) {
         return 1;
      }
      // It waits out the lock wait, then gives up instead of waiting on.
      return s >= 3.0 && s < std::chrono::duration<double>(testsupport::kEventDeadline).count()
                ? 0
                : 2;
   });
   EXPECT_EQ(status, 0);
   SnapshotConfigInfoFree(held);
}

TEST_F(SnapshotDbTest, PvscsiTargets)
{
   struct Row {
      const char *maxTargets;
      int32_t units;
      bool found;
   };
   // The configured count is brought into range: 300 comes out as 255 and 8 as 16. The added disk
   // sits at unit 200, so it is scanned in the first case and lies beyond the last unit looked at
   // in the second.
   const Row rows[] = {{"300", 255, true}, {"8", 16, false}};
   std::string base = ReadAll(tqx_);
   for (const Row &row : rows) {
      WriteAll(tqx_, base + "scsi0.virtualDev = \"pvscsi\"\nscsi0.maxTargets = \"" +
                        row.maxTargets +
                        "\"\nscsi0:200.present = \"TRUE\"\nscsi0:200.fileName = \"d0.tqdk\"\n");
      // Wraps the loaded dictionary in the struct the function takes; the dictionary is still
      // freed by hand.
      SnapshotConfigDict cfg = {Load(tqx_), false};
      EXPECT_EQ(SnapshotMaxSCSITargets(&cfg, 0), row.units);
      Dictionary_Free(cfg.dict);
      SnapshotConfigInfo *info = nullptr;
      ASSERT_EQ(SnapshotConfigInfoRead(tqx_.c_str(), nullptr, nullptr, false, 1, &info).code,
                SNAPSHOT_SUCCESS);
      bool found = false;
      for (int32_t k = 0; k < info->currentState->numDisks; k++) {
         found |= std::string(info->currentState->disks[k].node) == "scsi0:200";
      }
      EXPECT_EQ(found, row.found) << row.maxTargets;
      SnapshotConfigInfoFree(info);
   }
}

TEST_F(SnapshotDbTest, Cache)
{
   uint32_t generation = SnapshotConfigInfoCacheGeneration();
   // Switching the cache on twice shows that the calls are counted: the first CacheOff below
   // leaves it on and the second ends it.
   ASSERT_EQ(SnapshotConfigInfoCacheOn(tqx_.c_str(), nullptr, nullptr).code, SNAPSHOT_SUCCESS);
   ASSERT_EQ(SnapshotConfigInfoCacheOn(tqx_.c_str(), nullptr, nullptr).code, SNAPSHOT_SUCCESS);
   SnapshotConfigInfo *a = nullptr;
   SnapshotConfigInfo *b = nullptr;
   ASSERT_EQ(SnapshotConfigInfoRead(tqx_.c_str(), nullptr, nullptr, false, 1, &a).code,
             SNAPSHOT_SUCCESS);
   ASSERT_EQ(SnapshotConfigInfoRead(tqx_.c_str(), nullptr, nullptr, false, 2, &b).code,
             SNAPSHOT_SUCCESS);
   // Both reads return the one cached object, even though they ask for different lock modes.
   EXPECT_EQ(a, b);
   SnapshotConfigInfoFree(a);   /* no effect while cached */
   // Reads through b after a was freed, which works because both point to the object the cache
   // still holds.
   EXPECT_EQ(b->current->uid, 3);
   SnapshotConfigInfo *c = nullptr;
   // While the cache is on, a read that does not match it is refused instead of replacing it: here
   // the same VM's uncommitted mirror, below another VM.
   EXPECT_EQ(SnapshotConfigInfoReadEx(tqx_.c_str(), nullptr, nullptr, false, 1, true, false, &c)
                .code,
             SNAPSHOT_LOCKED);
   WriteAll(Path("other.tqx"), "config.version = \"8\"\n");
   EXPECT_EQ(SnapshotConfigInfoRead(Path("other.tqx").c_str(), nullptr, nullptr, false, 1, &c)
                .code,
             SNAPSHOT_LOCKED);
   SnapshotConfigInfoCacheOff();
   EXPECT_TRUE(SnapshotConfigInfoIsCached());
   // The generation moves when the cached object is really dropped, not on each CacheOff, so a
   // caller can compare it to learn whether its pointer is stale. The extra call at zero must
   // neither move it nor take the count below zero.
   EXPECT_EQ(SnapshotConfigInfoCacheGeneration(), generation);
   SnapshotConfigInfoCacheOff();
   EXPECT_FALSE(SnapshotConfigInfoIsCached());
   EXPECT_EQ(SnapshotConfigInfoCacheGeneration(), generation + 1);
   SnapshotConfigInfoCacheOff();   /* at zero: nothing */
   EXPECT_EQ(SnapshotConfigInfoCacheGeneration(), generation + 1);
}

TEST_F(SnapshotDbTest, SealedVmKeepsItsKeysEncrypted)
{
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "secret words", "AES-256", nullptr), 0);
   Dictionary *cfg = Load(tqx_);
   ASSERT_TRUE(Dictionary_Rekey(cfg, ring));
   CryptoKey *dataKey = nullptr;
   KeySafeUserRing *dataRing = nullptr;
   ASSERT_EQ(VMEncryptor_CreateDataFileKey(nullptr, &dataKey, &dataRing), VMENCRYPTOR_SUCCESS);
   // The key is wanted here, not the ring made along with it.
   KeySafeUserRing_Destroy(dataRing);
   ASSERT_EQ(VMEncryptor_StoreDataFileKey(cfg, VMENCRYPTOR_DATA_FILE_KEY, dataKey),
             VMENCRYPTOR_SUCCESS);
   ASSERT_TRUE(Dictionary_Write(cfg, tqx_.c_str()));
   Dictionary_Free(cfg);
   char *keyText = nullptr;
   size_t keyLength = 0;
   ASSERT_EQ(CryptoKey_Export(dataKey, nullptr, &keyText, &keyLength), CRYPTO_ERROR_SUCCESS);
   // Kept as a plain string so that the log lines and both files can be searched for it. The
   // exported buffer is released with its terminator counted in.
   std::string secret(keyText, keyLength);
   Crypto_FreeSecret(keyText, keyLength + 1);
   CryptoKey_Free(dataKey);

   // Captures up to the highest log level, so that debug output is searched for the key as well.
   logtest::Capture cap{"cap", LOG_OUTPUT_KIND_3, LOG_LEVEL_COUNT - 1};
   ASSERT_TRUE(Log_AddOutput(&cap.base));
   ASSERT_EQ(Snapshot_SetInfo(tqx_.c_str(), nullptr, ring, 3, "sealed", "d", 0, -1, nullptr)
                .code,
             SNAPSHOT_SUCCESS);
   // Without any captured line the loop below would pass without checking anything.
   ASSERT_FALSE(cap.lines.empty());
   for (const std::string &line : cap.Texts()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
   }
   std::string db = ReadAll(tqsd_);
   EXPECT_EQ(db.find("sealed"), std::string::npos);
   EXPECT_EQ(db.find("snapshot0.uid"), std::string::npos);
   // Finding the key safe entry shows that the database was written encrypted, so the two searches
   // above did not succeed merely on an empty file.
   EXPECT_NE(db.find("encryption.keySafe"), std::string::npos);
   std::string cfgText = ReadAll(tqx_);
   EXPECT_EQ(cfgText.find("dataFileKey"), std::string::npos);
   EXPECT_EQ(cfgText.find(secret), std::string::npos);
   char *name = nullptr;
   ASSERT_EQ(Snapshot_GetInfo(tqx_.c_str(), nullptr, ring, 3, &name, nullptr, nullptr).code,
             SNAPSHOT_SUCCESS);
   EXPECT_STREQ(name, "sealed");
   free(name);

   /* Without the key the configuration does not open. */
   SnapshotConfigInfo *locked = nullptr;
   EXPECT_EQ(SnapshotConfigInfoRead(tqx_.c_str(), nullptr, nullptr, false, 1, &locked).code,
             SNAPSHOT_DICTIONARY);

   /* A new data key: the old one joins the ancestors, both written to the
    * encrypted part only, and the database follows the new key. */
   SnapshotConfigInfo *info = nullptr;
   ASSERT_EQ(SnapshotConfigInfoGet(tqx_.c_str(), nullptr, ring, 2, &info).code,
             SNAPSHOT_SUCCESS);
   ASSERT_EQ(SnapshotConfigGenNewDataKeys(info).code, SNAPSHOT_SUCCESS);
   // The key change by itself concerns the configuration; marking the database modified makes the
   // commit write it again under the new key.
   info->database.modified = true;
   ASSERT_EQ(SnapshotConfigInfoCommit(info).code, SNAPSHOT_SUCCESS);
   SnapshotConfigInfoFree(info);
   cfgText = ReadAll(tqx_);
   EXPECT_EQ(cfgText.find("ancestorDataFileKeys"), std::string::npos);
   ASSERT_EQ(SnapshotConfigInfoRead(tqx_.c_str(), nullptr, ring, false, 1, &info).code,
             SNAPSHOT_SUCCESS);
   EXPECT_NE(info->ancestorKeys, nullptr);
   EXPECT_NE(info->dataKey, nullptr);
   // The name given before the key change must still be readable through the new key.
   EXPECT_STREQ(SnapshotTreeFindUID(info->root, 3)->displayName, "sealed");
   SnapshotConfigInfoFree(info);

   /* A key that cannot be exported fails the write; nothing is written. */
   FileStamp cfgStamp = Stamp(tqx_);
   FileStamp dbStamp = Stamp(tqsd_);
   // The fault switch is global, so it is turned off right after the call, before any check can
   // end the test.
   SnapshotConfigSetExportFault(true);
   SnapshotError err =
      Snapshot_SetInfo(tqx_.c_str(), nullptr, ring, 3, "other", "d", 0, -1, nullptr);
   SnapshotConfigSetExportFault(false);
   EXPECT_EQ(err.code, SNAPSHOT_CRYPTO);
   ExpectSame(cfgStamp, Stamp(tqx_));
   ExpectSame(dbStamp, Stamp(tqsd_));
   KeySafeUserRing_Destroy(ring);
}

TEST_F(SnapshotDbTest, UncommittedMirrorAndCopiedSettings)
{
   SnapshotConfigInfo *info = nullptr;
   ASSERT_EQ(SnapshotConfigInfoReadEx(tqx_.c_str(), nullptr, nullptr, false, 2, true, false, &info)
                .code,
             SNAPSHOT_SUCCESS);
   // The sixth argument selects the mirror, which lies beside the database under an added ".usd".
   // The real database is not used in its place when the mirror is missing.
   EXPECT_EQ(std::string(info->tqsdPath), tqsd_ + ".usd");
   EXPECT_EQ(info->root->child, nullptr);   /* no mirror yet: an empty tree */
   info->lastUID = 12;
   ASSERT_EQ(SnapshotConfigInfoWrite(info, true).code, SNAPSHOT_SUCCESS);
   // The path in info already ends in ".usd", so the write must not add the suffix a second time.
   EXPECT_FALSE(testsupport::Exists(tqsd_ + ".usd.usd"));
   SnapshotConfigInfoFree(info);
   EXPECT_NE(ReadAll(tqsd_ + ".usd").find("snapshot.lastUID = \"12\""), std::string::npos);

   /* Settings of the running VM carried into another configuration. */
   WriteAll(tqx_, ReadAll(tqx_) + "snapshot.action = \"autoRevert\"\nvm.genid = \"5\"\n");
   std::string other = Path("b/vm.tqx");
   mkdir(Path("b").c_str(), 0700);
   // Both configurations hold the same vm.genid, yet it must be gone from the destination
   // afterwards: the copy drops it instead of keeping or carrying it over.
   WriteAll(other, "config.version = \"8\"\nvm.genid = \"5\"\n");
   SnapshotConfigInfo *source = nullptr;
   SnapshotConfigInfo *destination = nullptr;
   ASSERT_EQ(SnapshotConfigInfoRead(tqx_.c_str(), nullptr, nullptr, false, 1, &source).code,
             SNAPSHOT_SUCCESS);
   ASSERT_EQ(SnapshotConfigInfoRead(other.c_str(), nullptr, nullptr, false, 2, &destination)
                .code,
             SNAPSHOT_SUCCESS);
   // The test calls no commit after this, so the values loaded from the file below must have been
   // written without one.
   ASSERT_EQ(SnapshotConfigCopySettings(source, destination).code, SNAPSHOT_SUCCESS);
   SnapshotConfigInfoFree(source);
   SnapshotConfigInfoFree(destination);
   Dictionary *d = Load(other);
   EXPECT_EQ(testsupport::Take(Dictionary_GetString(d, nullptr, "snapshot.action")),
             "autoRevert");
   EXPECT_TRUE(Dictionary_GetBool(d, false, "cleanShutdown"));
   EXPECT_FALSE(Dictionary_IsDefined(d, "vm.genid"));
   /* The source's tiers as the mirror's write normalised them. */
   EXPECT_EQ(Dictionary_GetInt(d, 0, "rollingTier1.baseTierInterval"), 10);
   Dictionary_Free(d);
}

TEST(SnapshotUtil, Table)
{
   struct Names {
      const char *in;
      const char *mainMem;
   };
   // The extensions .tqsn and .tqss are replaced, while any other name gets .tqem added at its
   // end, so "a.bin" becomes "a.bin.tqem".
   for (const Names &n : {Names{"a.tqsn", "a.tqem"}, Names{"a.bin", "a.bin.tqem"},
                          Names{"a", "a.tqem"}, Names{"dir/b.tqss", "dir/b.tqem"}}) {
      EXPECT_EQ(testsupport::Take(SnapshotMainMemFileName(n.in)), n.mainMem) << n.in;
   }
   struct Split {
      const char *in;
      const char *rest;
      const char *ext;
   };
   // The function shortens the path in place and returns the extension, hence the writable copy.
   // Without an extension it returns "tqdk". A dot in a directory name does not count, so "a.b/c"
   // stays whole, and the last dot decides, so "x.tar.gz" splits into "x.tar" and "gz".
   for (const Split &s : {Split{"disk", "disk", "tqdk"}, Split{"d.tqdk", "d", "tqdk"},
                          Split{"a.b/c", "a.b/c", "tqdk"}, Split{"x.tar.gz", "x.tar", "gz"}}) {
      char *path = strdup(s.in);
      EXPECT_EQ(testsupport::Take(SnapshotSplitExtension(path)), s.ext) << s.in;
      EXPECT_STREQ(path, s.rest);
      free(path);
   }
   struct Strip {
      const char *in;
      const char *out;
   };
   // The match is case-sensitive, so "vm.TQX" is left alone, and the database's extension does not
   // count as a configuration's.
   for (const Strip &s : {Strip{"vm.tqx", "vm"}, Strip{"vm.cfg", "vm"}, Strip{"vm.ruru", "vm"},
                          Strip{"vm.tqxa", "vm"}, Strip{"vm.TQX", "vm.TQX"},
                          Strip{"vm.tqsd", "vm.tqsd"}}) {
      EXPECT_EQ(testsupport::Take(SnapshotStripConfigExtension(s.in)), s.out) << s.in;
   }
   // The first argument is the working directory: null or "." means the second argument, an
   // absolute path replaces it, and a relative one is appended to it.
   EXPECT_EQ(testsupport::Take(Snapshot_MakeFullPath(nullptr, "/vms/a", "x")), "/vms/a/x");
   EXPECT_EQ(testsupport::Take(Snapshot_MakeFullPath(".", "/vms/a", "x")), "/vms/a/x");
   EXPECT_EQ(testsupport::Take(Snapshot_MakeFullPath("/w", "/vms/a", "x")), "/w/x");
   EXPECT_EQ(testsupport::Take(Snapshot_MakeFullPath("w", "/vms/a", "x")), "/vms/a/w/x");
   struct Errno {
      int in;
      uint32_t code;
      uint64_t sub;
   };
   // Inputs 1, 13 and 30 share sub-error 7. Input 5 is the row that leaves SNAPSHOT_FILEIO, and it
   // carries no sub-error.
   for (const Errno &e : {Errno{1, SNAPSHOT_FILEIO, 7}, Errno{13, SNAPSHOT_FILEIO, 7},
                          Errno{30, SNAPSHOT_FILEIO, 7}, Errno{2, SNAPSHOT_FILEIO, 6},
                          Errno{36, SNAPSHOT_FILEIO, 8}, Errno{5, SNAPSHOT_NOPERM, 0}}) {
      SnapshotError err = SnapshotMapErrno(e.in);
      EXPECT_EQ(err.code, e.code) << e.in;
      EXPECT_EQ(err.subError, e.sub) << e.in;
   }
   struct Mode {
      int32_t cls;
      const char *name;
      int mode;
   };
   // The class sets the base mode and the name may widen it: in class 1 a plain name gets 0600, a
   // database 0644 and a configuration 0755. "vm.TQSD" shows that case is ignored here, and a null
   // name counts as a plain one.
   for (const Mode &m : {Mode{1, "vm.tqx", 0755}, Mode{1, "vm.TQSD", 0644}, Mode{1, "x", 0600},
                         Mode{1, nullptr, 0600}, Mode{2, "vm.tqx", 0711}, Mode{2, "x", 0600},
                         Mode{3, "vm.tqx", 0771}, Mode{3, "x", 0660}, Mode{4, "vm.tqx", 0777},
                         Mode{4, nullptr, 0666}}) {
      EXPECT_EQ(SnapshotPermissionMode(m.cls, m.name), m.mode) << m.cls << " " << m.name;
   }
}

TEST_F(SnapshotDbTest, ClassesAndQueries)
{
   struct Cls {
      mode_t mode;
      int32_t cls;
   };
   std::string f = Path("cls.tqx");
   WriteAll(f, "");
   // Write access decides first: for others it gives class 4, for the group class 3. Without
   // either, 0600 gives class 2 because nobody else may read, while 0640 and 0644 give class 1.
   // The mode is set with chmod, so the umask has no say.
   for (const Cls &c : {Cls{0666, 4}, Cls{0664, 3}, Cls{0660, 3}, Cls{0600, 2}, Cls{0644, 1},
                        Cls{0640, 1}}) {
      chmod(f.c_str(), c.mode);
      EXPECT_EQ(SnapshotPermissionClass(f.c_str()), c.cls) << std::oct << c.mode;
   }
   // A missing file falls into class 1 instead of failing.
   EXPECT_EQ(SnapshotPermissionClass(Path("missing").c_str()), 1);

   bool redo = false;
   ASSERT_EQ(Snapshot_HasRedoLogs(tqx_.c_str(), nullptr, nullptr, &redo).code, SNAPSHOT_SUCCESS);
   EXPECT_TRUE(redo);
   SnapshotStringList *names = nullptr;
   SnapshotStringList *paths = nullptr;
   int32_t count = 0;
   // Uid -1 asks for the VM's current state; a positive uid, as in the calls below, asks for that
   // snapshot.
   ASSERT_EQ(Snapshot_GetDiskInfo(tqx_.c_str(), nullptr, nullptr, -1, false, &names, &paths,
                                  &count)
                .code,
             SNAPSHOT_SUCCESS);
   ASSERT_EQ(count, 1);   /* the independent disk is left out */
   EXPECT_STREQ(names->str, "scsi0:0");
   EXPECT_EQ(std::string(paths->str), vm_ + "/d0.tqdk");
   Snapshot_FreeString(names);
   Snapshot_FreeString(paths);
   ASSERT_EQ(Snapshot_GetDiskInfo(tqx_.c_str(), nullptr, nullptr, 3, true, &names, &paths,
                                  &count)
                .code,
             SNAPSHOT_SUCCESS);
   // With independent disks asked for, snapshot 3 has four; the next call leaves them out and gets
   // three.
   EXPECT_EQ(count, 4);
   Snapshot_FreeString(names);
   Snapshot_FreeString(paths);
   int64_t *epochs = nullptr;
   int32_t total = 0;
   ASSERT_EQ(Snapshot_GetDiskInfoEx(tqx_.c_str(), nullptr, nullptr, 3, false, &names, &paths,
                                    &epochs, &count, &total)
                .code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(count, 3);   /* the independent disk is neither collected nor counted */
   EXPECT_EQ(total, 3);
   EXPECT_EQ(epochs[0], 100);
   EXPECT_EQ(epochs[2], 103);
   // The epochs are one plain array in step with the names, so it goes to free() and not to
   // Snapshot_FreeString like the two lists.
   free(epochs);
   Snapshot_FreeString(names);
   Snapshot_FreeString(paths);
   // A query for an unknown uid gives SNAPSHOT_INVAL, unlike Snapshot_SetInfo, which gives
   // SNAPSHOT_UNKNOWNUID.
   EXPECT_EQ(Snapshot_GetDiskInfo(tqx_.c_str(), nullptr, nullptr, 42, false, &names, &paths,
                                  &count)
                .code,
             SNAPSHOT_INVAL);
   // Starts at -1 so that the 0 expected below must have come from the call.
   int32_t helper = -1;
   ASSERT_EQ(Snapshot_GetHelperUID(tqx_.c_str(), nullptr, nullptr, &helper).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(helper, 0);
   EXPECT_EQ(Snapshot_PrintInfo(tqx_.c_str(), nullptr, nullptr).code, SNAPSHOT_SUCCESS);
   MsgList *messages = nullptr;
   EXPECT_EQ(Snapshot_CheckEncryptionChange(tqx_.c_str(), nullptr, nullptr, &messages).code,
             SNAPSHOT_FAILED);
   EXPECT_STREQ(MsgList_GetMsgID(messages), "msg.snapshot.enc.safeClone");
   MsgList_Free(messages);

   SnapshotTreeNode *root = SnapshotTreeNodeAlloc();
   root->uid = 1;
   SnapshotTreeNode *two = SnapshotTreeAddChild(root);
   two->uid = 2;
   SnapshotTreeAddChild(two)->uid = 4;
   SnapshotTreeAddChild(root)->uid = 3;
   char *text = nullptr;
   SnapshotPrintTree(root, &text, 0);
   // Each uid is padded to eight columns. A first child continues its parent's line, so 1, 2 and 4
   // share one, and a later sibling starts a new line with an eight-column arrow filling the space
   // under its parent.
   EXPECT_EQ(testsupport::Take(text), "1       2       4       \n+------>3       \n");
   // Removing a node with children lifts them into its place: 4 becomes the first child of the
   // root, ahead of 3, and its parent link moves to the root.
   SnapshotTreeRemoveNode(two);
   EXPECT_EQ(root->child->uid, 4);
   EXPECT_EQ(root->child->sibling->uid, 3);
   EXPECT_EQ(root->child->parent, root);
   SnapshotTreeNodeFree(root);
}

}  // namespace
