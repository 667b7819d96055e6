/*
 * Rolling tiers, missing files and the small tree queries on a powered-off
 * VM whose disks the user's own command made: what a clean-up keeps and
 * deletes, which file a search reports, and that a relocated file is
 * found again once supplied.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
using testsupport::Exists;
using testsupport::ReadAll;
using testsupport::WriteAll;

/* Tier 1 keeps three members, tier 2 any number. */
const char kTiers[] = "snapshot.numRollingTiers = \"2\"\n"
                      "rollingTier0.uid = \"1\"\nrollingTier0.interval = \"60\"\n"
                      "rollingTier0.maximum = \"3\"\nrollingTier0.displayName = \"hourly\"\n"
                      "rollingTier1.uid = \"2\"\nrollingTier1.interval = \"600\"\n";

// Fixture for a VM with two disks on scsi0. Each test calls MakeVM first, because the helpers and
// the Snapshot calls all work on the configuration and database it writes. Tree then turns the
// snapshot tree into one string, so a test can compare the whole state before and after an
// operation.
class SnapshotTierTest : public snapshottest::SnapshotVmTest {
protected:
   SnapshotTierTest() : SnapshotVmTest("tier") {}

   // The extra text is appended verbatim after the disk lines, so it must consist of complete key
   // = "value" lines that each end in a newline, as kTiers does.
   void MakeVM(const std::string &extra = "")
   {
      MakeDisks();
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                     "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                     "scsi0.present = \"TRUE\"\n"
                     "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                     "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n" +
                        extra);
      // The database starts with no snapshots, which is why the tests can count on uids 1, 2, 3
      // and so on in the order of their Take calls.
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\n");
   }

   // Uses EXPECT because gtest's ASSERT macros need a void function. A failed take is therefore
   // recorded but the test goes on, with uid 0 if the call never set it.
   int32_t Take(const char *name)
   {
      int32_t uid = 0;
      EXPECT_EQ(Snapshot_Take(tqx_.c_str(), nullptr, nullptr, name, "", 0, 0, nullptr, 0,
                              nullptr, nullptr, &uid, nullptr)
                   .code,
                SNAPSHOT_SUCCESS);
      return uid;
   }

   /* uid -> (display name, tiers) of every snapshot, in uid order. */
   std::string Tree()
   {
      SnapshotTreeInfo *tree = nullptr;
      EXPECT_EQ(Snapshot_GetTree(tqx_.c_str(), nullptr, nullptr, &tree).code, SNAPSHOT_SUCCESS);
      // EXPECT above does not stop the function, so a failed call must be caught here before the
      // tree is read.
      if (tree == nullptr) {
         return "";
      }
      // Rows are indexed by uid, so the result does not depend on the order of the entries. Uids
      // up to 63 fit; a larger one makes at() throw, which fails the test instead of writing out
      // of bounds.
      std::vector<std::string> rows(64);
      for (int32_t i = 0; i < tree->count; i++) {
         const SnapshotTreeEntry &e = tree->entries[i];
         std::string row = std::to_string(e.uid) + ":" + (e.displayName ? e.displayName : "");
         // The tier list ends with a 0 and may be null. A snapshot "first" with uid 1 in tiers 1
         // and 2 becomes "1:first,1,2 ".
         for (const uint32_t *t = e.tiers; t != nullptr && *t != 0; t++) {
            row += "," + std::to_string(*t);
         }
         rows.at((size_t)e.uid) = row + " ";
      }
      Snapshot_FreeTree(tree);
      std::string out;
      // Slots without a snapshot are empty strings, so a deleted uid simply vanishes from the
      // text.
      for (const std::string &r : rows) {
         out += r;
      }
      return out;
   }

   // Gives SNAPSHOT_SUCCESS and a null report when every file is found, or SNAPSHOT_NOTFOUND and a
   // report that the caller frees with Snapshot_FreeMissingFile.
   SnapshotError Missing(SnapshotMissingFile **report)
   {
      return Snapshot_FindMissingFile(tqx_.c_str(), nullptr, nullptr,
                                      SNAPSHOT_DISKTREE_PERSISTENT_ONLY |
                                         SNAPSHOT_DISKTREE_SKIP_SENTINELS,
                                      report);
   }
};

TEST_F(SnapshotTierTest, CleanUpRetiresTheOldestAndPassesTheirNameOn)
{
   MakeVM(kTiers);
   // Five members against a maximum of three leave an overage of two for the clean-up to work on.
   for (const char *name : {"first", "second", "third", "fourth", "fifth"}) {
      int32_t uid = Take(name);
      ASSERT_EQ(Snapshot_AddSnapshotToTier(tqx_.c_str(), nullptr, nullptr, uid, 1).code,
                SNAPSHOT_SUCCESS);
      usleep(2000);   /* distinct creation times */
   }
   /* The oldest also belongs to tier 2: it leaves tier 1 but stays. */
   ASSERT_EQ(Snapshot_AddSnapshotToTier(tqx_.c_str(), nullptr, nullptr, 1, 2).code,
             SNAPSHOT_SUCCESS);
   // Three refusals follow: a membership that already exists, a uid with no snapshot, and tier 0,
   // the value that ends a tier list. The Tree check after them shows that none of them changed
   // anything.
   EXPECT_EQ(Snapshot_AddSnapshotToTier(tqx_.c_str(), nullptr, nullptr, 1, 2).code,
             SNAPSHOT_INVAL);
   EXPECT_EQ(Snapshot_AddSnapshotToTier(tqx_.c_str(), nullptr, nullptr, 42, 1).code,
             SNAPSHOT_INVAL);
   EXPECT_EQ(Snapshot_AddSnapshotToTier(tqx_.c_str(), nullptr, nullptr, 1, 0).code,
             SNAPSHOT_INVAL);
   ASSERT_EQ(Tree(), "1:first,1,2 2:second,1 3:third,1 4:fourth,1 5:fifth,1 ");

   int32_t deleted = -1;
   ASSERT_EQ(Snapshot_CleanUpTier(tqx_.c_str(), nullptr, nullptr, 1, false, &deleted).code,
             SNAPSHOT_SUCCESS);
   // The overage is 5 - 3 = 2, yet the count is 1, because it covers deleted snapshots and not
   // those that merely left the tier.
   EXPECT_EQ(deleted, 1);
   /* 1 left the tier (its name went to 2), 2 left its last tier and was
    * deleted (the name went on to 3). */
   EXPECT_EQ(Tree(), "1:first,2 3:first,1 4:fourth,1 5:fifth,1 ");
   EXPECT_FALSE(Exists(Path("vm-Snapshot2.tqsn")));
   EXPECT_TRUE(Exists(Path("vm-Snapshot1.tqsn")));
   EXPECT_TRUE(Logged("Snapshot overage 2 in tier 1"));

   /* Within its maximum a second clean-up changes nothing. */
   ASSERT_EQ(Snapshot_CleanUpTier(tqx_.c_str(), nullptr, nullptr, 1, false, &deleted).code,
             SNAPSHOT_SUCCESS);
   // The variable still held 1 from the first clean-up, so a 0 here was written by this call.
   EXPECT_EQ(deleted, 0);
   EXPECT_EQ(Tree(), "1:first,2 3:first,1 4:fourth,1 5:fifth,1 ");

   /* Killing a tier empties the lists, the definition stays. */
   ASSERT_EQ(Snapshot_KillTier(tqx_.c_str(), nullptr, nullptr, 1).code, SNAPSHOT_SUCCESS);
   // Snapshots 3, 4 and 5 now belong to no tier but still exist: unlike a clean-up, killing a tier
   // deletes no snapshot that loses its last one.
   EXPECT_EQ(Tree(), "1:first,2 3:first 4:fourth 5:fifth ");
   SnapshotRollingTier *tiers = nullptr;
   int32_t count = 0;
   ASSERT_EQ(Snapshot_ListRollingTiers(tqx_.c_str(), nullptr, nullptr, &tiers, &count).code,
             SNAPSHOT_SUCCESS);
   // Must stop the test on a mismatch, since tiers[0] is read next.
   ASSERT_EQ(count, 2);
   EXPECT_EQ(tiers[0].maximum, 3);
   EXPECT_STREQ(tiers[0].displayName, "hourly");
   Snapshot_FreeRollingTiers(tiers, count);
}

TEST_F(SnapshotTierTest, TimeStampsReachTheConfigurationOnlyWhenATierMatches)
{
   MakeVM(kTiers);
   // Neither configured tier has uid 7, so the call succeeds without touching the configuration.
   uint32_t unknown[] = {7};
   int32_t times[] = {123};
   int32_t counts[] = {4};
   std::string before = Cfg();
   ASSERT_EQ(Snapshot_TimeStampTiers(tqx_.c_str(), nullptr, nullptr, unknown, times, counts, 1)
                .code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(Cfg(), before);
   EXPECT_TRUE(Logged("Snapshot_TimeStampTiers no changes to write"));

   // Tiers are matched by uid, not by index: uid 2 is defined by rollingTier1, so the values land
   // under that prefix.
   uint32_t known[] = {2};
   ASSERT_EQ(
      Snapshot_TimeStampTiers(tqx_.c_str(), nullptr, nullptr, known, times, counts, 1).code,
      SNAPSHOT_SUCCESS);
   EXPECT_EQ(Key(Cfg(), "rollingTier1.timeSincelast"), "123");
   EXPECT_EQ(Key(Cfg(), "rollingTier1.baseTierSnapshotCount"), "4");
   EXPECT_EQ(
      Snapshot_TimeStampTiers(tqx_.c_str(), nullptr, nullptr, nullptr, times, counts, 1).code,
      SNAPSHOT_INVAL);
}

/* Each kind of missing file, reported, then supplied and found again. */
TEST_F(SnapshotTierTest, MissingFilesAreReportedAndSupplied)
{
   MakeVM();
   Take("one");
   SnapshotMissingFile *report = nullptr;
   // Baseline with everything in place, so that a later report can only come from the file a case
   // moved away.
   ASSERT_EQ(Missing(&report).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(report, nullptr);

   struct Case {
      const char *what;
      const char *file;      /* moved into a directory of its own */
      std::string extraDb;   /* database lines added */
      int32_t kind;
      const char *reported;  /* the path as the database names it ("" = the full path) */
   };
   // The cases share one VM and run in order. Each supplies its file again before the next begins,
   // so only one file is missing at a time.
   const Case cases[] = {
      {"state file", "vm-Snapshot1.tqsn", "", SNAPSHOT_MISSING_STATE, "vm-Snapshot1.tqsn"},
      {"running disk", "d1-000001.tqdk", "", SNAPSHOT_MISSING_DISK, "d1-000001.tqdk"},
      {"clone parent", "parent.tqx", "numCloneOf = \"1\"\ncloneOf0 = \"" + Path("parent.tqx") +
                                        "\"\n",
       SNAPSHOT_MISSING_CONFIG, ""},
   };
   WriteAll(Path("parent.tqx"), ".encoding = \"UTF-8\"\n");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      if (!c.extraDb.empty()) {
         WriteAll(Path("vm.tqsd"), Db() + c.extraDb);
      }
      /* Each into its own directory: a supplied file's directory joins
       * the search path. */
      std::string dir = Path(std::string("moved-") + c.file);
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      std::string moved = dir + "/" + c.file;
      ASSERT_EQ(rename(Path(c.file).c_str(), moved.c_str()), 0);
      // Read after extraDb was added, so the comparison below covers just the two refused
      // replacements.
      std::string before = Db();
      ASSERT_EQ(Missing(&report).code, SNAPSHOT_NOTFOUND);
      ASSERT_NE(report, nullptr);
      EXPECT_EQ(report->type, c.kind);
      // The clone parent is stored in the database with its full path and is reported that way;
      // the other two are reported by bare name.
      std::string want = c.reported[0] != '\0' ? c.reported : Path(c.file);
      EXPECT_EQ(report->path, want);

      /* Only an absolute path of an existing file is taken. */
      EXPECT_EQ(Snapshot_ReplaceMissingFile(tqx_.c_str(), nullptr, nullptr, report,
                                            (std::string("x/") + c.file).c_str())
                   .code,
                SNAPSHOT_NOTPATH);
      // This path is absolute but names no file, whereas the one before it was relative; both get
      // the same error.
      EXPECT_EQ(Snapshot_ReplaceMissingFile(tqx_.c_str(), nullptr, nullptr, report,
                                            (dir + "/none").c_str())
                   .code,
                SNAPSHOT_NOTPATH);
      EXPECT_EQ(Db(), before);

      // The report survives the two refusals and is used again here, so it may be freed only after
      // this call.
      ASSERT_EQ(
         Snapshot_ReplaceMissingFile(tqx_.c_str(), nullptr, nullptr, report, moved.c_str()).code,
         SNAPSHOT_SUCCESS);
      Snapshot_FreeMissingFile(report);
      // Cleared so that the null check below does not see the freed pointer.
      report = nullptr;
      EXPECT_EQ(Missing(&report).code, SNAPSHOT_SUCCESS);
      EXPECT_EQ(report, nullptr);
   }
   // rfind with position 0 is a prefix test: the directory supplied last must stand first in the
   // search path, followed by a semicolon.
   EXPECT_EQ(Key(Cfg(), "fileSearchPath").rfind(Path("moved-parent.tqx") + ";", 0), 0u) << Cfg();
}

TEST_F(SnapshotTierTest, TreeQueriesAnswerForSnapshotsAndRunningState)
{
   MakeVM();
   Take("one");
   struct Case {
      const char *disk;
      bool used;
      bool running;
   };
   for (const Case &c : {Case{"d0.tqdk", true, false}, Case{"d0-000001.tqdk", true, true},
                         Case{"other.tqdk", false, false}}) {
      SCOPED_TRACE(c.disk);
      // Both flags start as the opposite of the expected answer, so the checks pass only if the
      // call writes them.
      bool used = !c.used;
      bool running = !c.running;
      int32_t nodes = -1;
      ASSERT_EQ(Snapshot_FindDiskInTree(tqx_.c_str(), nullptr, nullptr, Path(c.disk).c_str(),
                                        &used, &running, &nodes)
                   .code,
                SNAPSHOT_SUCCESS);
      EXPECT_EQ(used, c.used);
      EXPECT_EQ(running, c.running);
      // The count is 2 for all three disks, even the one that is not found, so it does not depend
      // on the search result.
      EXPECT_EQ(nodes, 2);   /* the root and snapshot 1 */
   }

   SnapshotStringList *names = nullptr;
   SnapshotStringList *files = nullptr;
   int32_t count = 0;
   ASSERT_EQ(
      Snapshot_GetCurrentDisks(tqx_.c_str(), nullptr, nullptr, &names, &files, &count).code,
      SNAPSHOT_SUCCESS);
   ASSERT_EQ(count, 2);
   EXPECT_STREQ(names->str, "scsi0:0");
   // The running disk comes back as a full path, and the first name and the first file belong to
   // the same device.
   EXPECT_EQ(std::string(files->str), Path("d0-000001.tqdk"));
   Snapshot_FreeString(names);
   Snapshot_FreeString(files);

   /* The texts a running VM process hands out give the same tree. */
   char *cfgText = nullptr;
   char *dbText = nullptr;
   size_t cfgLen = 0;
   size_t dbLen = 0;
   ASSERT_EQ(Snapshot_GetInfoAsText(tqx_.c_str(), nullptr, nullptr, &cfgText, &cfgLen, &dbText,
                                    &dbLen)
                .code,
             SNAPSHOT_SUCCESS);
   EXPECT_GE(cfgLen, strlen(cfgText));
   // MakeVM writes no vmPath line, so the text holds more than the fixture's own. The closing
   // quote is left out of the pattern because only the start of the path is checked.
   EXPECT_NE(std::string(cfgText).find("vmPath = \"" + dir_), std::string::npos) << cfgText;
   SnapshotTreeInfo *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTreeFromBuffers(cfgText, dbText, &tree).code, SNAPSHOT_SUCCESS);
   // The root is not an entry here, unlike in the node count of 2 above.
   ASSERT_EQ(tree->count, 1);
   EXPECT_STREQ(tree->entries[0].displayName, "one");
   Snapshot_FreeTree(tree);
   /* A snapshot without memory state has no image. */
   SnapshotScreenshotList list = {};
   EXPECT_EQ(Snapshot_GetScreenshotsFromBuffers(cfgText, dbText, 1, &list).code,
             SNAPSHOT_SUCCESS);
   // Having no image is a success with an empty list, while uid 0 is refused as invalid.
   EXPECT_EQ(list.count, 0u);
   EXPECT_EQ(Snapshot_GetScreenshotsFromBuffers(cfgText, dbText, 0, &list).code, SNAPSHOT_INVAL);
   // The caller owns both texts and releases them with free, after the last call that reads them.
   free(cfgText);
   free(dbText);

   struct stat st;
   ASSERT_EQ(stat(Path("vm.tqsd").c_str(), &st), 0);
   int64_t mtime = Snapshot_GetModifiedTime(tqx_.c_str());
   EXPECT_GT(mtime, 0);
   EXPECT_EQ(Snapshot_GetModifiedTime(Path("nothere/vm.tqx").c_str()), -1);

   /* Plain files carry no object id: the search ends with the disk
    * library's refusal and finds nothing. */
   SnapshotConfigInfo *info = nullptr;
   ASSERT_EQ(SnapshotConfigInfoGet(tqx_.c_str(), nullptr, nullptr, 1, &info).code,
             SNAPSHOT_SUCCESS);
   SnapshotDiskInfo *found = nullptr;
   // The search walks info->root, so info must stay alive until it has returned.
   EXPECT_EQ(SnapshotFindObjectId(info->root, nullptr, "some-id", &found).code, SNAPSHOT_DISKLIB);
   EXPECT_EQ(found, nullptr);
   SnapshotConfigInfoFree(info);

   ASSERT_EQ(Snapshot_SetSingleEmptyScreenshot(&list).code, SNAPSHOT_SUCCESS);
   ASSERT_EQ(list.count, 1u);
   // The list holds one placeholder entry, marked primary and with an image length of zero.
   EXPECT_EQ(list.entries[0].isPrimary, 1);
   EXPECT_EQ(list.entries[0].imageLength, 0u);
   SnapshotScreenshotFree(&list);
}

}  // namespace

#endif
