/*
 * Feature switches: the rows the system reads, look-up by exact name, and
 * the once-only initialisation under concurrent callers.
 */
#include "featureState/featureState.h"
#include "featureState/featureStateInt.h"
#include "testsupport/eventWait.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct KnownRow {
   FeatureStateSwitch sw;
   unsigned row;
   const char *name;
};

// Rows and names are spelled out here instead of being included from featureState.def, so moving
// or renaming a switch there fails the test.
const KnownRow kRows[] = {
   {FEATURE_DigestCacheV3, 13, "DIGEST_CACHE_V3"},
   {FEATURE_EndToEnd4Kn, 41, "END_TO_END_4KN"},
   {FEATURE_HwVersionFuture, 83, "HW_VERSION_FUTURE"},
   {FEATURE_RealtimeNetworking, 144, "REALTIME_NETWORKING"},
   {FEATURE_SeSparseForAllRedo, 194, "SE_SPARSE_FOR_ALL_REDO"},
   {FEATURE_ConsolidateProgress, 195, "CONSOLIDATE_PROGRESS"},
   {FEATURE_UsbMassStorage, 207, "USB_MASS_STORAGE"},
   {FEATURE_ObjectStore2Conversion, 213, "OBJECT_STORE2_CONVERSION"},
   {FEATURE_ObjectStoreDp20, 236, "OBJECT_STORE_DP20"},
   {FEATURE_ConfigGeneration, 307, "CONFIG_GENERATION"},
};

TEST(FeatureState, SwitchesSitAtTheirRowsAndAreOff)
{
   FeatureState_Init();
   for (const KnownRow &k : kRows) {
      SCOPED_TRACE(k.name);
      EXPECT_EQ(static_cast<unsigned>(k.sw), k.row);
      EXPECT_STREQ(featureStateTable[k.row].name, k.name);
      EXPECT_FALSE(FeatureState_IsOn(k.sw));
      const uint8_t *state = FeatureState_Lookup(k.name);
      ASSERT_NE(state, nullptr);
      // Lookup hands out the table's own pointer. Rows that are off share one constant byte, so
      // equality proves the same state, not the same row.
      EXPECT_EQ(state, featureStateTable[k.row].state);
      EXPECT_EQ(*state, 0);
   }
}

TEST(FeatureState, EveryRowHasAUniqueUpperCaseName)
{
   std::set<std::string> names;
   for (unsigned row = 0; row < FEATURE_STATE_COUNT; row++) {
      std::string name = featureStateTable[row].name;
      ASSERT_FALSE(name.empty());
      for (char c : name) {
         ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') << name;
      }
      ASSERT_NE(featureStateTable[row].state, nullptr);
      EXPECT_LE(*featureStateTable[row].state, 1);
      names.insert(name);
   }
   // A duplicate name would leave the set smaller than the table. Placeholders differ by their
   // three-digit row, as in UNUSED_SWITCH_007.
   EXPECT_EQ(names.size(), static_cast<size_t>(FEATURE_STATE_COUNT));
}

TEST(FeatureState, LookupIsExactAndCaseSensitive)
{
   EXPECT_EQ(FeatureState_Lookup("usb_mass_storage"), nullptr);
   EXPECT_EQ(FeatureState_Lookup("USB_MASS_STORAGE "), nullptr);
   EXPECT_EQ(FeatureState_Lookup("UsbMassStorage"), nullptr);
   EXPECT_EQ(FeatureState_Lookup(""), nullptr);
   EXPECT_EQ(FeatureState_Lookup(nullptr), nullptr);
}

TEST(FeatureState, ConcurrentInitElectsExactlyOne)
{
   for (int round = 0; round < 20; round++) {
      // Each round needs a new word, because one that has reached 2 never elects again.
      std::atomic<uint32_t> word{0};
      std::atomic<int> winners{0};
      std::atomic<int> sawUnfinished{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; t++) {
         threads.emplace_back([&] {
            if (FeatureStateInitOnce(&word)) {
               winners++;
            }
            // Winner and losers alike look after their call returns; a loser that came back while
            // the word was still 1 would be counted.
            if (word.load() != 2) {
               sawUnfinished++;
            }
         });
      }
      for (std::thread &t : threads) {
         t.join();
      }
      EXPECT_EQ(winners.load(), 1);
      EXPECT_EQ(sawUnfinished.load(), 0);
      EXPECT_EQ(word.load(), 2u);
   }
}

// The pause hook is a plain function pointer and cannot carry captured state, so the count lives
// at namespace scope.
std::atomic<int> gPauses{0};

void CountPause()
{
   gPauses++;
   std::this_thread::yield();
}

TEST(FeatureState, WaiterReturnsOnlyWhenDone)
{
   // Starting at 1 makes the waiter's exchange from 0 fail, which sends it into the waiting loop.
   std::atomic<uint32_t> word{1};   // someone else is initialising
   std::atomic<bool> returned{false};
   gPauses = 0;
   FeatureStateSetPause(CountPause);
   std::thread waiter([&] {
      EXPECT_FALSE(FeatureStateInitOnce(&word));
      returned = true;
   });
   /* The waiter has looked at the word and paused twice: it is waiting. */
   auto deadline = std::chrono::steady_clock::now() + testsupport::kEventDeadline;
   // The loop also ends on an early return or at the deadline, so a broken wait fails the checks
   // below instead of hanging here.
   while (gPauses.load() < 2 && !returned.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
   }
   // These checks must not leave the function: destroying a thread that has not been joined ends
   // the process.
   EXPECT_GE(gPauses.load(), 2);
   EXPECT_FALSE(returned.load());
   word.store(2);
   waiter.join();
   EXPECT_TRUE(returned.load());
   // The sleep is restored after the join, when the waiter can no longer call the hook, so that
   // later tests do not inherit CountPause.
   FeatureStateSetPause(nullptr);
}

} // namespace
