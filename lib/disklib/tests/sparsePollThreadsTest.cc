// A sparse disk written while other threads turn the poll loop, as the host
// services' poll threads do.  The disk's file I/O completes only on the
// thread that queued it, never on a thread that merely turns the loop: were
// it otherwise, the extent's busy ranges, table pins and LRU list would be
// changed from two threads at once (a use after free in the busy ranges, a
// broken LRU list, or an unreference of a table already at 0).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "pollDefault/poll.h"
#include "testsupport/testDisks.h"

namespace {

class SparsePollThreadsTest : public disklibtest::ImageExtentTest {};

TEST_F(SparsePollThreadsTest, WritesWhileOtherThreadsTurnTheLoopKeepEveryGrain)
{
   std::atomic<bool> stop{false};
   std::vector<std::thread> pollers;
   for (int i = 0; i < 3; i++) {
      pollers.emplace_back([&stop] {
         while (!stop.load()) {
            Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
         }
      });
   }
   /* 1 GiB disks: 32 grain tables of 512 grains; one grain of every table
    * in flight at once. */
   const uint64_t kRounds = 12, kTables = 32, kPerTable = 24;
   auto fill = [](uint64_t t, uint64_t g) { return static_cast<char>('a' + (t + g) % 26); };
   auto sectorOf = [](uint64_t t, uint64_t g) { return t * 65536 + g * 128 + g % 7; };
   for (uint64_t round = 0; round < kRounds && !HasFatalFailure(); round++) {
      std::string path = Path("d" + std::to_string(round) + ".tqdk");
      testsupport::CreateSparseDisk(path, 2u << 20);
      DiskHandle h = OpenPath(path, DISKLIB_OPEN_LOCK);
      ASSERT_NE(h, nullptr);
      std::vector<std::string> data(kTables * kPerTable);
      std::atomic<uint32_t> failed{0};
      auto done = [](void *cd, DiskLibError err) {
         if (DISKLIB_ERROR_CODE(err) != 0) {
            static_cast<std::atomic<uint32_t> *>(cd)->fetch_add(1);
         }
      };
      for (uint64_t g = 0; g < kPerTable; g++) {
         for (uint64_t t = 0; t < kTables; t++) {
            std::string &d = data[g * kTables + t];
            d.assign(512, fill(t, g));
            EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Write(h, sectorOf(t, g), 1, d.data(), done,
                                                       &failed)),
                      (uint32_t)DISKLIBERR_ASYNC);
         }
         EXPECT_EQ(DiskLib_Wait(h), 0u);
      }
      EXPECT_EQ(failed.load(), 0u);
      for (uint64_t g = 0; g < kPerTable; g++) {
         for (uint64_t t = 0; t < kTables; t++) {
            EXPECT_EQ(Read(h, sectorOf(t, g), 1), std::string(512, fill(t, g)));
         }
      }
      DiskLib_Close(h);
   }
   stop = true;
   for (std::thread &p : pollers) {
      p.join();
   }
}

}  // namespace
