// Callback statistics: the poll wrapper and the tree database's wrapped
// callbacks still call what they wrap.
#include <atomic>

#include <gtest/gtest.h>

#include "tarn/host/tarnStats.h"
#include "tarn/handles/tarnThreads.h"
#include "vmdb/vmdb.h"

namespace {

// Two counters record whether wrapped callbacks reach their targets. The poll half calls the
// installed invoker directly, and the database half sets a watched path and counts the change
// lists delivered. Both counters are shared by the whole process, so the test zeroes them before
// it starts.
std::atomic<int> pollCalls{0};

void CountPoll(void *data)
{
   static_cast<std::atomic<int> *>(data)->fetch_add(1);
}

std::atomic<int> vmdbCalls{0};

void CountVmdb(void *, void *, const VmdbChange *list)
{
   // A call without a change list is not counted, so the total stands for deliveries that carried
   // changes.
   if (list != nullptr) {
      vmdbCalls.fetch_add(1);
   }
}

TEST(CastwellStats, WrappersCallWhatTheyWrap)
{
   pollCalls = 0;
   vmdbCalls = 0;
   Tarn_SetConfigBool("tarn.stats.poll", true);
   Tarn_SetConfigBool("tarn.stats.vmdb", true);
   Tarn_SetConfigInt("tarn.stats.period.seconds", 0);
   PollOptions options{};
   CastwellStatsInitPoll(&options);
   ASSERT_NE(options.invoker, nullptr);
   CastwellStatsInit();
   options.invoker(CountPoll, &pollCalls, options.invokerData);
   EXPECT_EQ(pollCalls.load(), 1);

   VmdbDb *db = nullptr;
   ASSERT_EQ(VmdbDb_Alloc(&db), 0);
   ASSERT_EQ(CastwellStatsInitVmdb(db), 0);
   EXPECT_NE(CastwellStatsInitVmdb(db), 0);   // one hook per database
   VmdbCtx *writer = nullptr, *watcher = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &writer), 0);
   ASSERT_EQ(Vmdb_AllocCtx(db, &watcher), 0);
   Vmdb_SetCtxParam(watcher, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(CountVmdb));
   ASSERT_EQ(Vmdb_AddCallback(watcher, "/db/info/cmdEnabled/", 0, nullptr), 0);
   ASSERT_EQ(Vmdb_Set(writer, "/db/info/cmdEnabled/", "1"), 0);
   // The count is read straight after the set with no wait, so the callback must have run by then.
   EXPECT_EQ(vmdbCalls.load(), 1);
   ASSERT_EQ(Vmdb_RemoveCallback(watcher, "/db/info/cmdEnabled/", nullptr), 0);
   Vmdb_FreeCtx(watcher);
   Vmdb_FreeCtx(writer);
   VmdbDb_Release(db);
   CastwellStatsExit();
   // The options outlive the statistics: after the exit the same invoker must still run the
   // callback, taking the count from 1 to 2.
   options.invoker(CountPoll, &pollCalls, options.invokerData);
   EXPECT_EQ(pollCalls.load(), 2);
   CastwellConfigClearOverrides();
}

}  // namespace
