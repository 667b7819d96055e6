/*
 * Checks that the event's flag and its pipe agree, first on one thread and then across several.
 * The fixture makes a new event for each of its tests and destroys it afterwards, while the test
 * of destroyed events manages its own. Readability of the handle stands for what a poll loop would
 * see. The stress test relies on the order in which its counters and signals are written.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "thread/syncEvent.h"

namespace {

// The zero time-out makes this a snapshot that never blocks.
bool Readable(int fd)
{
   struct pollfd p = {fd, POLLIN, 0};
   return poll(&p, 1, 0) == 1;
}

class SyncEventTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(SyncEvent_Init(&event_)); }
   void TearDown() override { SyncEvent_Destroy(&event_); }
   SyncEvent event_;
};

TEST_F(SyncEventTest, SignalsCollapseIntoOne)
{
   SyncEvent_Signal(&event_);
   // The flag is already 1, so the old value is returned and no second byte is written.
   EXPECT_EQ(SyncEvent_Signal(&event_), 1);
   EXPECT_TRUE(SyncEvent_TryWait(&event_));
   EXPECT_FALSE(SyncEvent_TryWait(&event_));
   EXPECT_FALSE(Readable(SyncEvent_GetHandle(&event_)));
}

TEST_F(SyncEventTest, PipeIsNonBlockingAndCloseOnExec)
{
   for (int fd : {event_.readFd, event_.writeFd}) {
      EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
   }
}

TEST_F(SyncEventTest, WaitAfterSignalReturnsAtOnce)
{
   SyncEvent_Signal(&event_);
   EXPECT_TRUE(Readable(SyncEvent_GetHandle(&event_)));
   EXPECT_TRUE(SyncEvent_Wait(&event_));
   EXPECT_FALSE(Readable(SyncEvent_GetHandle(&event_)));
}

TEST_F(SyncEventTest, WaitBlocksUntilAnotherThreadSignals)
{
   std::atomic<bool> signalled{false};
   std::thread signaller([&] {
      usleep(50 * 1000);
      // Set before the signal, so a wait that returned too early would find it still false.
      signalled = true;
      SyncEvent_Signal(&event_);
   });
   EXPECT_TRUE(SyncEvent_Wait(&event_));
   EXPECT_TRUE(signalled.load());
   signaller.join();
}

TEST(SyncEvent, DestroyedOrFailedEventsAreHarmless)
{
   SyncEvent event;
   ASSERT_TRUE(SyncEvent_Init(&event));
   SyncEvent_Destroy(&event);
   EXPECT_EQ(event.readFd, -1);
   EXPECT_EQ(event.writeFd, -1);
   SyncEvent_Destroy(&event);
   EXPECT_FALSE(SyncEvent_Wait(&event));   // would wait for ever on descriptor -1

   // The same state a failed Init leaves: not initialised, both descriptors -1.
   SyncEvent never = {0, 0, -1, -1};
   SyncEvent_Destroy(&never);
   EXPECT_FALSE(SyncEvent_Wait(&never));
}

// Many signallers, one consumer: it never consumes more events than were
// signalled, and it never hangs once the last signal is in.
TEST_F(SyncEventTest, StressNeverHangsNorOverConsumes)
{
   constexpr int kThreads = 8;
   constexpr int kRounds = 2000;
   std::atomic<int> signals{0};
   std::atomic<bool> done{false};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < kRounds; i++) {
            // Counted before signalling, so the consumer cannot get ahead of the count.
            signals++;
            SyncEvent_Signal(&event_);
         }
      });
   }
   std::thread closer([&] {
      for (auto &t : threads) {
         t.join();
      }
      // Must precede the last signal: a consumer that still reads false then has that signal to
      // wake it. In the reverse order it could consume the last signal, read false and wait for
      // ever.
      done = true;
      SyncEvent_Signal(&event_);
   });
   /* At least one wait: on a slow machine every signal may be in before
    * the consumer first looks, and the event holds them. */
   int consumed = 0;
   do {
      ASSERT_TRUE(SyncEvent_Wait(&event_));
      consumed++;
      // The extra one allows for the closer's signal, which is not counted.
      ASSERT_LE(consumed, signals.load() + 1);
   } while (!done.load());
   closer.join();
   EXPECT_GT(consumed, 0);
}

}  // namespace
