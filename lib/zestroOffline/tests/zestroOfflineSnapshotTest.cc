/*
 * The Snapshot and SnapshotTree objects of a powered-off VM, through their
 * entry points on a VM whose snapshot database comes from the independent
 * fixture writer of the snapshot library's tests.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/testFiles.h"
#include "zestroOffline/tests/deviceTestUtil.h"

namespace {

using devicetest::Completion;
using devicetest::kRemoved;
using devicetest::SetterCase;

// The path is joined at compile time from adjacent literals, so the macro has to expand to a
// string literal.
const char kFixture[] = NORVANE_TEST_DATA "/../../snapshot/tests/snapshotFixture.py";

class SnapshotObjectTest : public devicetest::DeviceTest {
protected:
   void SetUp() override
   {
      DeviceTest::SetUp();
      ZestroOfflineRegisterSnapshot();
      ZestroOfflineRegisterSnapshotTree();
   }

   // Has the Python script write a complete VM with its snapshot database into the test's
   // directory, then opens it. Each call writes the files anew, which lets a test damage the
   // database and start over.
   void OpenSnapshotVm()
   {
      int status = 0;
      std::string out =
         testsupport::RunShell(std::string("python3 ") + kFixture + " write '" + dir_ + "'",
                               &status);
      ASSERT_EQ(status, 0) << out;
      path_ = Path("a/vm.tqx");
      ASSERT_TRUE(Open(path_));
   }
};

TEST_F(SnapshotObjectTest, QuerySnapshotTree)
{
   OpenSnapshotVm();
   SnapshotTreeFieldsShared *f = Query(ZestroOffline_QuerySnapshotTree);
   ASSERT_NE(f, nullptr) << done_.text;
   ASSERT_EQ(f->snapshotsCount, 7u);
   /* uid parent firstChild sibling type */
   const int32_t rows[7][5] = {
      {1, 0, 3, 7, 1}, {3, 1, 0, 5, 0}, {5, 1, 0, 10, 0}, {10, 1, 0, 0, 3},
      {7, 0, 8, 0, 2}, {8, 7, 0, 11, 0}, {11, 7, 0, 0, 3},
   };
   for (size_t i = 0; i < 7; i++) {
      const SnapshotTree_SnapshotInfo &s = f->snapshots[i];
      EXPECT_EQ(s.uid, rows[i][0]) << i;
      EXPECT_EQ(s.parentUID, rows[i][1]) << i;
      EXPECT_EQ(s.firstChildUID, rows[i][2]) << i;
      EXPECT_EQ(s.siblingUID, rows[i][3]) << i;
      EXPECT_EQ(s.type, rows[i][4]) << i;
   }
   const SnapshotTree_SnapshotInfo &a = f->snapshots[0];
   EXPECT_STREQ(a.displayName, "A");
   EXPECT_STREQ(a.description, "about A");
   // The time is made of two 32-bit halves, 1 and 0xF0000000, giving 8321499136. The low half has
   // its top bit set, so joining the halves goes wrong if it is treated as a signed number.
   EXPECT_EQ(a.createTime, (int64_t)((1ull << 32) | 0xF0000000ull));
   ASSERT_EQ(a.tiersCount, 3u);   /* 1, 2 and the closing 0; 42 is no tier */
   EXPECT_EQ(a.tiers[0], 1);
   EXPECT_EQ(a.tiers[1], 2);
   EXPECT_EQ(a.tiers[2], 0);
   ASSERT_EQ(a.clonesCount, 2u);
   EXPECT_STREQ(a.clones[1], "/vms/c2/c2.tqx");
   ASSERT_EQ(f->snapshots[1].filesCount, 4u);
   EXPECT_STREQ(f->snapshots[1].files[1], "sub/d.tqdk");
   EXPECT_TRUE(f->snapshots[1].hasIndependentDisks);
   EXPECT_EQ(f->currentUID, 3);
   // The list is as long as maxMRU: snapshots 5 and 7, then a 0 in the last place.
   ASSERT_EQ(f->mruItemsCount, 3u);
   EXPECT_EQ(f->maxMRU, 3);
   EXPECT_EQ(f->mruItems[0], 5);
   EXPECT_EQ(f->mruItems[1], 7);
   EXPECT_EQ(f->mruItems[2], 0);
   ASSERT_EQ(f->cloneOfCount, 1u);
   EXPECT_STREQ(f->cloneOf[0], "/vms/base/base.tqx");
   EXPECT_TRUE(f->hasIndependentDisks);
   EXPECT_EQ(f->helperUID, 0);
   ZestroFields_Free(f);
}

TEST_F(SnapshotObjectTest, QueryFailureCarriesTheErrorText)
{
   struct Row {
      const char *line;
      const char *text;
   };
   // Each line replaces one setting of the database with a value the query must refuse, and is
   // paired with the error text it should lead to.
   const Row rows[] = {
      {"snapshot.version = \"2\"\n", "Snapshots are not allowed on this virtual machine"},
      {"snapshot.current = \"4\"\n", "One of the parameters is invalid"},
      {"snapshot.numSnapshots = \"-1\"\n", "Configuration file problem"},
   };
   for (const Row &row : rows) {
      OpenSnapshotVm();
      std::string db = Path("a/vm.tqsd");
      std::string text = zestrotest::ReadAll(db);
      // Takes the characters up to the first space, so the first row gives "snapshot.version".
      std::string key(row.line, strchr(row.line, ' '));
      size_t at = text.find(key + " =");
      if (at != std::string::npos) {
         // Removes the old line together with its newline, so the replacement appended below is
         // the only entry for that key.
         text.erase(at, text.find('\n', at) - at + 1);
      }
      // The database changes after the VM was opened, so the query has to read the file itself to
      // notice.
      zestrotest::WriteAll(db, text + row.line);
      std::string before = zestrotest::ReadAll(db);
      SnapshotTreeFieldsShared *f = Query(ZestroOffline_QuerySnapshotTree);
      EXPECT_EQ(f, nullptr);   /* a failed query hands out no record */
      EXPECT_NE(done_.text.find(std::string("Failed to retrieve the snapshot tree: ") + row.text),
                std::string::npos)
         << done_.text;
      // A query must not repair or rewrite a database it cannot read.
      EXPECT_EQ(zestrotest::ReadAll(db), before);
      // The null check above does not stop the test, so a record handed out against expectation is
      // still released.
      ZestroFields_Free(f);
   }
}

/* The fixture's linked-clone parent is not there: reported, supplied at
 * a place that exists, and then no longer reported. */
TEST_F(SnapshotObjectTest, AMissingParentIsReportedAndSupplied)
{
   OpenSnapshotVm();
   Completion done;
   EXPECT_FALSE(ZestroOffline_SnapshotFilesMissing(handle_, Completion::Callback, &done, false));
   EXPECT_NE(done.text.find("File '/vms/base/base.tqx' (type config) is missing."),
             std::string::npos)
      << done.text;

   std::string parent = Path("base.tqx");
   zestrotest::WriteAll(parent, ".encoding = \"UTF-8\"\n");
   std::string db = zestrotest::ReadAll(Path("a/vm.tqsd"));
   // Both tries must fail and leave the database alone. The first has an unknown type; the second
   // has a valid type but gives the new place as a bare file name instead of a full path.
   for (const char *type : {"picture", "config"}) {
      done = Completion();
      EXPECT_FALSE(ZestroOffline_SnapshotSupplyMissingFile(handle_, Completion::Callback, &done,
                                                           "/vms/base/base.tqx", "base.tqx",
                                                           type));
      EXPECT_NE(done.text.find("Error while replacing a missing file"), std::string::npos)
         << done.text;
      EXPECT_EQ(zestrotest::ReadAll(Path("a/vm.tqsd")), db);
   }
   done = Completion();
   // Succeeds with the full path of a file that exists. The type is given in capitals, so its case
   // does not matter.
   ASSERT_TRUE(ZestroOffline_SnapshotSupplyMissingFile(handle_, Completion::Callback, &done,
                                                       "/vms/base/base.tqx", parent.c_str(),
                                                       "CONFIG"))
      << done.text;
   done = Completion();
   // The return value is not checked, since the test is just about the parent: its line must be
   // gone from the report.
   ZestroOffline_SnapshotFilesMissing(handle_, Completion::Callback, &done, false);
   EXPECT_EQ(done.text.find("(type config)"), std::string::npos) << done.text;
}

TEST_F(SnapshotObjectTest, SetInfoThenQuery)
{
   OpenSnapshotVm();
   Completion done;
   // Changes the snapshot with uid 5, which is the third record in the tree's order, hence index 2
   // in the checks below.
   ASSERT_TRUE(ZestroOffline_SnapshotSetInfo(handle_, Completion::Callback, &done, 5, "renamed",
                                             "text", 9, false))
      << done.text;
   SnapshotTreeFieldsShared *f = Query(ZestroOffline_QuerySnapshotTree);
   ASSERT_NE(f, nullptr);
   EXPECT_STREQ(f->snapshots[2].displayName, "renamed");
   EXPECT_EQ(f->snapshots[2].clientFlags, 9);
   ZestroFields_Free(f);
   done = Completion();
   // No snapshot in the fixture has the uid 42, so there is nothing to change and the call fails.
   EXPECT_FALSE(ZestroOffline_SnapshotSetInfo(handle_, Completion::Callback, &done, 42, "x",
                                              "y", 0, true));
   EXPECT_NE(done.text.find("An error occurred while setting snapshot info"), std::string::npos)
      << done.text;
}

/* Progress reports first, then the final result. */
struct Reports {
   int progress = 0;
   Completion final;
   static void Callback(void *data, const ZestroResult *result)
   {
      Reports *r = static_cast<Reports *>(data);
      // Progress results are counted and kept away from the completion, which then sees just the
      // final result.
      if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
         r->progress++;
         return;
      }
      Completion::Callback(&r->final, result);
   }
};

TEST_F(SnapshotObjectTest, TakeThenDeleteOnAPoweredOffVm)
{
   OpenText(std::string(devicetest::kMinimal) + "displayName = \"vm\"\n");
   Reports reports;
   ASSERT_TRUE(ZestroOffline_SnapshotTake(handle_, Reports::Callback, &reports, "first", "d", 0,
                                          0, false, false, ZestroBlob{nullptr, 0}))
      << reports.final.text;
   EXPECT_GE(reports.progress, 1);
   // The snapshot's file has to exist now and be gone after the delete, so both calls are checked
   // on disk as well as through the queries.
   EXPECT_TRUE(testsupport::Exists(Path("vm-Snapshot1.tqsn")));
   SnapshotFieldsShared *f = Query(ZestroOffline_QuerySnapshot);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->lastUID, 1);
   ZestroFields_Free(f);
   SnapshotTreeFieldsShared *t = Query(ZestroOffline_QuerySnapshotTree);
   ASSERT_NE(t, nullptr);
   EXPECT_EQ(t->snapshotsCount, 1u);
   EXPECT_EQ(t->currentUID, 1);
   ZestroFields_Free(t);

   /* No take runs: the cancel changes nothing. */
   Completion done;
   EXPECT_TRUE(ZestroOffline_SnapshotTakeCancel(handle_, Completion::Callback, &done));

   done = Completion();
   // A failed delete of an unknown uid comes first; the delete of snapshot 1 after it shows that
   // the failure did no harm.
   EXPECT_FALSE(ZestroOffline_SnapshotDelete(handle_, Completion::Callback, &done, 42, false));
   EXPECT_NE(done.text.find("An error occurred while deleting a snapshot"), std::string::npos)
      << done.text;
   done = Completion();
   ASSERT_TRUE(ZestroOffline_SnapshotDelete(handle_, Completion::Callback, &done, 1, false))
      << done.text;
   EXPECT_FALSE(testsupport::Exists(Path("vm-Snapshot1.tqsn")));
   t = Query(ZestroOffline_QuerySnapshotTree);
   ASSERT_NE(t, nullptr);
   EXPECT_EQ(t->snapshotsCount, 0u);
   // The tree is empty after the delete, and yet the VM is reported as needing consolidation.
   EXPECT_TRUE(t->needConsolidate);
   ZestroFields_Free(t);
}

TEST_F(SnapshotObjectTest, TakeRefusesBeforeAnyLibraryCall)
{
   OpenText(std::string(devicetest::kMinimal) + "displayName = \"vm\"\n");
   // The blob holds a pointer and a size, so the array has to live as long as the calls that use
   // it.
   const uint8_t quiesce[1] = {1};
   // Each row differs from a plain take in one argument, so the refusal can be put down to that
   // argument.
   struct Case {
      const char *name;
      bool saveDeviceState;
      bool lazy;
      ZestroBlob quiesceData;
   } cases[] = {
      {"lazy", false, true, {nullptr, 0}},
      {"quiesce data", false, false, {quiesce, 1}},
      {"no suspend file", true, false, {nullptr, 0}},
   };
   // All rows share one VM, which works because a refused take must create neither a snapshot file
   // nor a database, as the checks at the end of the loop confirm.
   for (const Case &c : cases) {
      Completion done;
      EXPECT_FALSE(ZestroOffline_SnapshotTake(handle_, Completion::Callback, &done, "x", "", 0, 0,
                                              c.saveDeviceState, c.lazy, c.quiesceData))
         << c.name;
      EXPECT_NE(done.text.find("One of the parameters is invalid"), std::string::npos)
         << c.name << done.text;
      EXPECT_FALSE(testsupport::Exists(Path("vm-Snapshot1.tqsn"))) << c.name;
      EXPECT_FALSE(testsupport::Exists(Path("vm.tqsd"))) << c.name;
   }
}

TEST_F(SnapshotObjectTest, PowerOffActionAndTemplate)
{
   // Action 1 is stored as "autoRevert", 2 as "autoCommit" and 3 as "prompt". Action 0 and a false
   // template flag are stored by removing the key.
   const std::vector<SetterCase> cases = {
      {"take", DEVICE_CALL(SnapshotSetPowerOffAction, 2), "snapshot.action", "autoCommit", {}},
      {"revert", DEVICE_CALL(SnapshotSetPowerOffAction, 1), "snapshot.action", "autoRevert", {}},
      {"prompt", DEVICE_CALL(SnapshotSetPowerOffAction, 3), "snapshot.action", "prompt", {}},
      {"none", DEVICE_CALL(SnapshotSetPowerOffAction, 0), "snapshot.action", kRemoved, {}},
      {"template", DEVICE_CALL(SnapshotSetIsTemplateVM, true), "templateVM", "TRUE", {}},
      {"no template", DEVICE_CALL(SnapshotSetIsTemplateVM, false), "templateVM", kRemoved, {}},
   };
   // Both keys are set at the start, so the rows that expect a removal do have something to
   // remove.
   RunCases(cases, [this]() {
      OpenText(std::string(devicetest::kMinimal) + "snapshot.action = \"prompt\"\n"
                                                   "templateVM = \"TRUE\"\n");
   });

   // The way back from the file: "autoCommit" is read as 2, the number the setter takes for it.
   // With no snapshot taken, the last uid is 0.
   OpenText(std::string(devicetest::kMinimal) + "snapshot.action = \"autoCommit\"\n"
                                                "templateVM = \"TRUE\"\n");
   SnapshotFieldsShared *f = Query(ZestroOffline_QuerySnapshot);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->powerOffAction, 2);
   EXPECT_TRUE(f->templateVM);
   EXPECT_EQ(f->lastUID, 0);
   EXPECT_EQ(f->consolidateSpaceInfoCount, 0u);
   ZestroFields_Free(f);
   // An unknown word is read as 0, no action, and does not make the query fail. A missing template
   // key reads as false.
   OpenText(std::string(devicetest::kMinimal) + "snapshot.action = \"sometimes\"\n");
   f = Query(ZestroOffline_QuerySnapshot);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->powerOffAction, 0);
   EXPECT_FALSE(f->templateVM);
   ZestroFields_Free(f);
}

}  // namespace
