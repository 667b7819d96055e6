/*
 * The per-VM snapshot commands of a managed, powered-off VM and the tree
 * they publish under "snapshot/": take, set the information, revert,
 * remove, the disk usage query and the refusals; and on a running VM a
 * take through the VM process and a revert, which powers it off first.
 */
#include <malloc.h>
#include <stdio.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "snapshot/snapshot.h"
#include "testsupport/testFiles.h"
#include "vmhostsvcs/tests/vmhsTestUtil.h"

namespace {

using vmhstest::Get;
using vmhstest::Has;
using vmhstest::WaitFor;

class VmhsSnapshotTest : public vmhstest::VmTest {
protected:
   uint32_t Children(const std::string &array)
   {
      uint32_t n = 0;
      return Vmdb_GetNumChildren(client_, array.c_str(), &n) >= 0 ? n : 1000;
   }

   /* The display names of the published tree, in order. */
   std::string Names()
   {
      std::string names;
      char child[VMDB_PATH_SIZE];
      std::string at = vmPath_ + "snapshot/tree/#";
      Vmdb_SetCurrentPath(client_, "/");
      while (Vmdb_GetNextSibling(client_, at.c_str(), child) == 0) {
         at = child[0] == '/' ? child : std::string("/") + child;
         names += Get(client_, at + "displayName") + " ";
      }
      return names;
   }

   /* Whether the published tree comes to read as expected: a reload of
    * the configuration the take set off may republish it meanwhile. */
   testing::AssertionResult Published(const std::function<std::string()> &read,
                                      const std::string &expected)
   {
      std::string last;
      if (WaitFor([&] {
             last = read();
             return last == expected;
          })) {
         return testing::AssertionSuccess();
      }
      return testing::AssertionFailure() << "reads \"" << last << "\"";
   }

   std::string TopField(const std::string &field)
   {
      return Get(client_, Get(client_, vmPath_ + "snapshot/top") + field);
   }

   std::string Current()
   {
      std::string element = Get(client_, vmPath_ + "snapshot/current");
      return element.empty() ? "" : Get(client_, element + "displayName");
   }

   std::string Take(const std::string &name)
   {
      std::string cmd = Command("createSnapshot", {{"displayName", name}, {"description", "d"}});
      EXPECT_EQ(Outcome(cmd), "done");
      return Get(client_, cmd + "op/createSnapshot/out/snapshotUID");
   }
};

TEST_F(VmhsSnapshotTest, TakeSetInfoRevertAndRemoveAPoweredOffVm)
{
   Manage();
   EXPECT_EQ(Children(vmPath_ + "snapshot/tree/#"), 0u);
   EXPECT_FALSE(Has(client_, vmPath_ + "snapshot/top"));

   EXPECT_EQ(Take("s1"), "1");
   EXPECT_EQ(Take("s2"), "2");
   EXPECT_TRUE(Published([&] { return Names(); }, "s1 s2 "));
   EXPECT_TRUE(Published([&] { return Current(); }, "s2"));
   EXPECT_TRUE(Published([&] { return TopField("type"); }, "poweredOff"));
   EXPECT_TRUE(testsupport::Exists(cfg_.substr(0, cfg_.rfind('/')) + "/a-Snapshot1.tqsn"));

   std::string cmd = Command("snapshotSetInfo", {{"snapshotUID", "1"}, {"displayName", "first"},
                                                 {"clientFlags", "5"}});
   EXPECT_EQ(Outcome(cmd), "done");
   EXPECT_TRUE(Published([&] { return Names(); }, "first s2 "));
   /* Every publication builds the tree afresh. */
   EXPECT_TRUE(Published([&] { return TopField("clientFlags"); }, "5"));

   cmd = Command("revertToSnapshot", {{"snapshotUID", "1"}});
   EXPECT_EQ(Outcome(cmd), "done");
   EXPECT_EQ(Get(client_, cmd + "op/revertToSnapshot/out/snapshotType"), "poweredOff");
   EXPECT_TRUE(Published([&] { return Current(); }, "first"));

   cmd = Command("removeSnapshot", {}, [&](const std::string &op) {
      char rel[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_SetCurrentPath(client_, "/"), 0);
      ASSERT_EQ(Vmdb_NewArrayIndex(client_, (op + "in/list/#").c_str(), rel), 0);
      std::string element = "/" + std::string(rel);
      if (element.back() != '/') {
         element += "/";
      }
      ASSERT_EQ(Vmdb_SetInt(client_, (element + "snapshotUID").c_str(), 2), 0);
   });
   EXPECT_EQ(Outcome(cmd), "done");
   EXPECT_TRUE(Published([&] { return Names(); }, "first "));
   EXPECT_FALSE(testsupport::Exists(cfg_.substr(0, cfg_.rfind('/')) + "/a-Snapshot2.tqsn"));
   EXPECT_EQ(Children(vmPath_ + "vmhsBusy/#"), 0u);
}

TEST_F(VmhsSnapshotTest, RefusalsAndTheDiskUsageQuery)
{
   Manage();
   std::string dir = cfg_.substr(0, cfg_.rfind('/'));
   std::string before = testsupport::ReadAll(cfg_);
   EXPECT_EQ(Outcome(Command("removeSnapshot")), "error -6 " + std::string(Vmdb_Err2String(-6)));
   EXPECT_EQ(Outcome(Command("revertToSnapshot", {{"snapshotUID", "9"}})).substr(0, 9),
             "error -44");
   EXPECT_EQ(Outcome(Command("deleteSuspend")),
             "error -44 Error powering off: \nPower-off operation is not possible for a virtual "
             "machine that is already powered off.\n");
   EXPECT_EQ(testsupport::ReadAll(cfg_), before);
   EXPECT_FALSE(testsupport::Exists(dir + "/a.tqsd") &&
                testsupport::ReadAll(dir + "/a.tqsd").find("snapshot0") != std::string::npos);

   std::string cmd = Command("getSnapshotDiskUsage");
   EXPECT_EQ(Outcome(cmd), "done");
   EXPECT_EQ(Get(client_, cmd + "op/getSnapshotDiskUsage/out/sawError"), "1");
   EXPECT_EQ(Get(client_, cmd + "op/getSnapshotDiskUsage/out/memStateBytes"), "0");
   Take("s1");
   cmd = Command("getSnapshotDiskUsage", {{"uids", "1"}});
   EXPECT_EQ(Outcome(cmd), "done");
   EXPECT_EQ(Get(client_, cmd + "op/getSnapshotDiskUsage/out/sawError"), "0");
   EXPECT_NE(Get(client_, cmd + "op/getSnapshotDiskUsage/out/snapshotStateBytes"), "0");
}

/* A long-lived host answers query after query: each ended entry a client
 * posted goes with its inputs, outputs and status, so the heap stays where
 * it was once warmed up. */
TEST_F(VmhsSnapshotTest, QueriesKeepTheHeapFlat)
{
   Manage();
   Take("s1");
   int n = 0;
   auto query = [&] {
      /* Posted as a connected client posts: "##<client>A_<n>", which the
       * host removes once the answer is committed. */
      std::string entry = vmPath_ + "cmd/##1A_" + std::to_string(++n) + "/";
      ASSERT_EQ(Vmdb_BeginTransaction(client_), 0);
      ASSERT_EQ(Vmdb_Set(client_, (entry + "op/getSnapshotDiskUsage/in/uids").c_str(), "1"), 0);
      ASSERT_EQ(Vmdb_Set(client_, (entry + "op").c_str(), "getSnapshotDiskUsage"), 0);
      ASSERT_EQ(Vmdb_EndTransaction(client_, true), 0);
      /* A client in this process shares the host's tree: it sees the
       * entry go, a connected one sees "done" first. */
      std::string status;
      ASSERT_TRUE(WaitFor([&] {
         status = Get(client_, entry + "status");
         return !Has(client_, entry + "op") || status == "done" || status == "error";
      })) << entry;
      ASSERT_NE(status, "error") << Get(client_, entry + "status/error/errMsg");
   };
   for (int i = 0; i < 50; i++) {
      query();
   }
   size_t warm = mallinfo2().uordblks;
   const int kQueries = 200;
   for (int i = 0; i < kQueries; i++) {
      query();
   }
   size_t after = mallinfo2().uordblks;
   double perQuery = after > warm ? (double)(after - warm) / kQueries : 0.0;
   /* A leak of a few hundred bytes a query shows as tens of kilobytes. */
   EXPECT_LT(perQuery, 64.0) << "heap " << warm << " -> " << after << " bytes";
}

/* What the client's entry holds as its end is committed: the host removes
 * a client-tagged entry right after, in this process for the client too. */
std::string gShrinkAnswer;

void ReadShrinkAnswer(VmdbCtx *ctx, const char *entry, int)
{
   std::string at = std::string(entry) + "op/snapshotEstimateShrink/out/bytesRecoverable";
   if (Vmdb_Exists(ctx, at.c_str()) == 0) {
      gShrinkAnswer = Get(ctx, at);
   }
}

TEST_F(VmhsSnapshotTest, APoweredOffHalfIsPostedUnderTheClientsNumber)
{
   Manage();
   /* The client's own entry "##1A_2": the half goes to "##1A_u<n>"; its
    * answer comes back to the client's command, which then goes. */
   std::string entry = vmPath_ + "cmd/##1A_2/";
   gShrinkAnswer = "<none>";
   VMHSTest_SetBeforeStatusCommit(ReadShrinkAnswer);
   ASSERT_EQ(Vmdb_Set(client_, (entry + "op").c_str(), "snapshotEstimateShrink"), 0);
   EXPECT_TRUE(WaitFor([&] { return !Has(client_, entry + "op"); }));
   VMHSTest_SetBeforeStatusCommit(nullptr);
   EXPECT_EQ(gShrinkAnswer, "0");
   EXPECT_EQ(Children(vmPath_ + "vmhsBusy/#"), 0u);
}

/* The powered-off halves of consolidation and shrinking, reached through
 * the per-VM commands as a client sends them. */
TEST_F(VmhsSnapshotTest, ConsolidateAndShrinkOfAPoweredOffVmEnd)
{
   Manage();
   Take("s1");
   for (const char *op : {"snapshotConsolidate", "snapshotShrinkDiskTree"}) {
      SCOPED_TRACE(op);
      EXPECT_EQ(Outcome(Command(op)), "done");
   }
   EXPECT_TRUE(Published([&] { return Names(); }, "s1 "));
   EXPECT_EQ(Children(vmPath_ + "vmhsBusy/#"), 0u);
}

/* A state file moved away is reported, supplied at its new place, and
 * then found; the client's errors come back as such. */
TEST_F(VmhsSnapshotTest, AMissingStateFileIsReportedAndSupplied)
{
   Manage();
   Take("s1");
   std::string dir = cfg_.substr(0, cfg_.rfind('/'));
   ASSERT_EQ(mkdir((dir + "/moved").c_str(), 0700), 0);
   std::string moved = dir + "/moved/a-Snapshot1.tqsn";
   ASSERT_EQ(rename((dir + "/a-Snapshot1.tqsn").c_str(), moved.c_str()), 0);

   std::string cmd = Command("checkMissingFiles");
   EXPECT_EQ(Outcome(cmd), "done");
   EXPECT_EQ(Get(client_, cmd + "op/checkMissingFiles/out/filename"), "a-Snapshot1.tqsn");
   EXPECT_EQ(Get(client_, cmd + "op/checkMissingFiles/out/fileType"), "snapshot");

   EXPECT_EQ(Outcome(Command("supplyMissingFile", {{"filename", "a-Snapshot1.tqsn"},
                                                   {"fileType", "unknown"},
                                                   {"newFilename", moved}})),
             "error -6 " + std::string(Vmdb_Err2String(-6)));
   EXPECT_EQ(Outcome(Command("supplyMissingFile", {{"filename", "a-Snapshot1.tqsn"},
                                                   {"fileType", "snapshot"},
                                                   {"newFilename", "moved/a-Snapshot1.tqsn"}}))
                .substr(0, 40),
             "error -44 Cannot update snapshot data: \n");
   EXPECT_EQ(Outcome(Command("supplyMissingFile", {{"filename", "a-Snapshot1.tqsn"},
                                                   {"fileType", "snapshot"},
                                                   {"newFilename", moved}})),
             "done");
   cmd = Command("checkMissingFiles");
   EXPECT_EQ(Outcome(cmd), "done");
   EXPECT_FALSE(Has(client_, cmd + "op/checkMissingFiles/out/filename"));
}

TEST_F(VmhsSnapshotTest, ACloneGetsItsDirectoryAndAFailedOneLeavesNone)
{
   Manage();
   Take("s1");
   std::string vms = cfg_.substr(0, cfg_.rfind('/'));
   vms = vms.substr(0, vms.rfind('/'));
   std::string target = vms + "/b/deeper/b.tqx";
   EXPECT_EQ(Outcome(Command("snapshotClone", {{"newCfgFilename", target},
                                               {"newDisplayname", "b"},
                                               {"snapshotUID", "1"}})),
             "done");
   EXPECT_TRUE(testsupport::Exists(target));
   EXPECT_NE(testsupport::ReadAll(target).find("displayName = \"b\""), std::string::npos);

   EXPECT_EQ(Outcome(Command("snapshotClone", {{"newDisplayname", "c"}})),
             "error -6 " + std::string(Vmdb_Err2String(-6)));
   std::string failed = vms + "/c/c.tqx";
   EXPECT_EQ(Outcome(Command("snapshotClone", {{"newCfgFilename", failed},
                                               {"snapshotUID", "9"}}))
                .substr(0, 27),
             "error -44 Cloning failed: \n");
   EXPECT_FALSE(testsupport::Exists(vms + "/c"));
   EXPECT_EQ(Children(vmPath_ + "vmhsBusy/#"), 0u);
}

TEST_F(VmhsSnapshotTest, TheMostRecentListAndTheScreenImages)
{
   Manage();
   Take("s1");
   Take("s2");
   std::string cmd = Command("snapshotSetMRU", {{"maxItems", "3"}}, [&](const std::string &op) {
      for (auto [index, uid] : {std::pair<int, int>{0, 2}, {2, 1}}) {
         char rel[VMDB_PATH_SIZE];
         ASSERT_EQ(Vmdb_SetCurrentPath(client_, "/"), 0);
         ASSERT_EQ(Vmdb_NewArrayIndex(client_, (op + "in/item/#").c_str(), rel), 0);
         std::string element = "/" + std::string(rel);
         if (element.back() != '/') {
            element += "/";
         }
         ASSERT_EQ(Vmdb_SetInt(client_, (element + "index").c_str(), index), 0);
         ASSERT_EQ(Vmdb_SetInt(client_, (element + "snapshotUID").c_str(), uid), 0);
      }
   });
   EXPECT_EQ(Outcome(cmd), "done");
   /* The zero at index 1 ends the published list. */
   EXPECT_EQ(Get(client_, vmPath_ + "snapshot/mru/maxItems"), "3");
   EXPECT_EQ(Children(vmPath_ + "snapshot/mru/item/#"), 1u);
   std::string db = testsupport::ReadAll(cfg_.substr(0, cfg_.rfind('/')) + "/a.tqsd");
   EXPECT_NE(db.find("snapshot.mru0.uid = \"2\""), std::string::npos) << db;
   EXPECT_NE(db.find("snapshot.mru2.uid = \"1\""), std::string::npos) << db;

   /* Taken powered off, not suspended: no images. */
   cmd = Command("getScreenshot", {{"type", "snapshot"}, {"type/snapshot/snapshotUID", "1"}});
   EXPECT_EQ(Outcome(cmd), "done");
   EXPECT_EQ(Children(cmd + "op/getScreenshot/out/#"), 0u);
   cmd = Command("getScreenshot", {{"type", "suspend"}});
   EXPECT_EQ(Outcome(cmd), "done");
   cmd = Command("getScreenshot", {{"type", "snapshot"}, {"type/snapshot/snapshotUID", "7"}});
   EXPECT_EQ(Outcome(cmd).substr(0, 9), "error -55");
}

TEST_F(VmhsSnapshotTest, RevertOfARunningVmPowersItOffFirst)
{
   Manage();
   Take("s1");
   std::string on = Command("powerOn", {{"keepStdio", "0"}});
   ASSERT_EQ(Outcome(on), "done");
   ASSERT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "online"; }));
   /* Running: the VM process takes it, through its snapshot command array. */
   std::string take = Command("createSnapshot", {{"displayName", "r1"}});
   EXPECT_EQ(Outcome(take), "done");
   EXPECT_EQ(Get(client_, take + "op/createSnapshot/out/snapshotUID"), "2");
   EXPECT_TRUE(Published([&] { return Names(); }, "s1 r1 "));
   /* The sub-command's entry goes once its end reached the host, which may
    * come after the client's command reads "done". */
   EXPECT_TRUE(WaitFor([&] { return Children(vmPath_ + "tqx/snapshot/cmd/##") == 0u; }));
   std::string cmd = Command("revertToSnapshot", {{"snapshotUID", "1"}, {"suppressPowerOn", "1"}});
   EXPECT_EQ(Outcome(cmd), "done");
   EXPECT_EQ(Get(client_, cmd + "op/revertToSnapshot/out/snapshotType"), "poweredOff");
   EXPECT_TRUE(WaitFor([&] { return !StandInRunning(); }));
   EXPECT_EQ(Get(client_, vmPath_ + "tqx/execState/val"), "poweredOff");
   EXPECT_TRUE(Published([&] { return Current(); }, "s1"));
}

}  // namespace
