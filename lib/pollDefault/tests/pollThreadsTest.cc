/*
 * The poll engine run on poll threads (the threaded program's way): threads
 * that register while another sleeps in poll(2) wake it, stopping a loop
 * from another thread, several loops of one class at once, and a bounded
 * stress of registrations, removals and firings from many threads.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "lock/userlock.h"
#include "pollDefault/poll.h"
#include "testsupport/eventWait.h"
#include "testsupport/threadState.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/* The loop's own time-out: ten times the tests' wait for an event, so that a
 * loop that answers within that wait was woken, not timed out. */
constexpr int kLoopTimeoutUs = 10 * testsupport::kEventDeadlineMs * 1000;
static_assert(10LL * testsupport::kEventDeadlineMs * 1000 <= INT_MAX, "the time-out fits an int");

/* A thread running the loop of one class until stopped. */
class PollThread {
public:
   explicit PollThread(PollClass cls = POLL_CLASS_MAIN, int timeoutUs = kLoopTimeoutUs)
      : thread_([this, cls, timeoutUs] {
           tid_ = threadtest::CurrentTid();
           Poll_LoopTimeout(true, &stop_, cls, timeoutUs);
           returned_ = true;
        })
   {
   }
   /* Returns once the loop sleeps in poll(2) (FALSE: it did not). */
   bool WaitUntilAsleep()
   {
      while (tid_.load() == 0) {
         std::this_thread::yield();
      }
      return threadtest::WaitUntilBlocked(tid_.load());
   }
   /* Asks the loop to stop and waits for it; FALSE when it did not return
    * before the tests' wait for an event ran out (still sleeping). */
   bool Stop()
   {
      __atomic_store_n(&stop_, true, __ATOMIC_RELEASE);
      Poll_NotifyChange(POLL_CLASS_SET(0) | POLL_CLASS_SET(5));
      bool returned = testsupport::WaitUntil([this] { return returned_.load(); });
      thread_.join();
      return returned;
   }
   ~PollThread()
   {
      if (thread_.joinable()) {
         Stop();
      }
   }

private:
   bool stop_ = false;
   std::atomic<bool> returned_{false};
   std::atomic<pid_t> tid_{0};
   std::thread thread_;
};

void
UpCb(void *data)
{
   MXUser_UpSemaphore(static_cast<MXUserSemaphore *>(data));
}

class PollThreadsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Poll_InitDefault();
      sema_ = MXUser_CreateSemaphore("pollThreadsTest", 0x600);
   }
   void TearDown() override
   {
      MXUser_DestroySemaphore(sema_);
      Poll_Exit();
   }
   /* Waits for one callback; the loop's own time-out is far longer, so an
    * answer at all means the registration woke the sleeping poll thread. */
   bool Answered() { return MXUser_TimedDownSemaphore(sema_, testsupport::kEventDeadlineMs); }

   MXUserSemaphore *sema_;
};

TEST_F(PollThreadsTest, RegistrationsWakeASleepingLoop)
{
   PollThread poller;
   ASSERT_TRUE(poller.WaitUntilAsleep());

   Poll_CB_RTime(UpCb, sema_, 0, false, NULL);
   EXPECT_TRUE(Answered()) << "timer";
   Poll_Callback(POLL_CS_MAIN, 0, UpCb, sema_, POLL_MAIN_LOOP, 0, NULL);
   EXPECT_TRUE(Answered()) << "main loop";
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   ASSERT_EQ(write(fds[1], "x", 1), 1);
   Poll_CB_Device(UpCb, sema_, fds[0], false);
   EXPECT_TRUE(Answered()) << "device";

   EXPECT_TRUE(poller.Stop()) << "stop wakes the loop";
   close(fds[0]);
   close(fds[1]);
}

TEST_F(PollThreadsTest, ClassFiveHasItsOwnLoop)
{
   PollThread mainPoller(POLL_CLASS_MAIN);
   PollThread classFive(5);
   ASSERT_TRUE(mainPoller.WaitUntilAsleep());
   ASSERT_TRUE(classFive.WaitUntilAsleep());
   Poll_Callback(POLL_CLASS_SET(5), 0, UpCb, sema_, POLL_REALTIME, 0, NULL);
   EXPECT_TRUE(Answered());
   Poll_Callback(POLL_CLASS_SET(5), 0, UpCb, sema_, POLL_MAIN_LOOP, 0, NULL);
   EXPECT_TRUE(Answered());
}

/* A caller steps the loop for its own callback while a poll thread runs the
 * same class. */
TEST_F(PollThreadsTest, SteppingWaiterBesideAPollThread)
{
   PollThread poller;
   for (int i = 0; i < 20; i++) {
      bool done = false;
      Poll_CB_RTime([](void *d) { __atomic_store_n((bool *)d, true, __ATOMIC_RELEASE); },
                    &done, 1000, false, NULL);
      auto start = Clock::now();
      while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE) &&
             Clock::now() - start < testsupport::kEventDeadline) {
         Poll_LoopTimeout(false, &done, POLL_CLASS_MAIN, 100000);
      }
      ASSERT_TRUE(__atomic_load_n(&done, __ATOMIC_ACQUIRE));
   }
}

struct Slot {
   std::atomic<int> fired{0};
   std::atomic<bool> removed{false};
};

void
FireSlot(void *data)
{
   static_cast<Slot *>(data)->fired++;
}

/* Bounded: a fixed number of registrations, each fired or removed once. */
TEST_F(PollThreadsTest, StressRegistrationsRemovalsAndFirings)
{
   constexpr int kWorkers = 4;
   constexpr int kPerWorker = 600;
   std::vector<std::unique_ptr<Slot[]>> slots;
   for (int w = 0; w < kWorkers; w++) {
      slots.emplace_back(new Slot[kPerWorker]);
   }
   MXUserRecLock *cbLock = MXUser_CreateRecLock("stressCbLock", 0x601);

   {
      PollThread a;
      PollThread b(POLL_CLASS_MAIN, 1000);
      std::vector<std::thread> workers;
      for (int w = 0; w < kWorkers; w++) {
         workers.emplace_back([&, w] {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            ASSERT_EQ(write(fds[1], "x", 1), 1);   // stays readable
            Slot *lastDevice = NULL;
            auto waitDone = [](Slot *s) {
               auto start = Clock::now();
               while (s != NULL && !s->removed && s->fired == 0 &&
                      Clock::now() - start < testsupport::kEventDeadline) {
                  std::this_thread::sleep_for(milliseconds(1));
               }
            };
            for (int i = 0; i < kPerWorker; i++) {
               Slot *s = &slots[w][i];
               MXUserRecLock *lock = (i % 5 == 0) ? cbLock : NULL;
               switch (i % 3) {
               case 0:
                  Poll_CB_RTime(FireSlot, s, i % 200, false, lock);
                  if (i % 2 == 0 && Poll_CB_RTimeRemove(FireSlot, s, false)) {
                     s->removed = true;
                  }
                  break;
               case 1:
                  Poll_Callback(POLL_CS_MAIN, 0, FireSlot, s, POLL_MAIN_LOOP, i % 4, lock);
                  if (i % 2 == 0 &&
                      Poll_CallbackRemove(POLL_CS_MAIN, 0, FireSlot, s, POLL_MAIN_LOOP)) {
                     s->removed = true;
                  }
                  break;
               case 2:
                  /* One reader per descriptor: the next waits for the last. */
                  waitDone(lastDevice);
                  lastDevice = s;
                  Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ, FireSlot, s, POLL_DEVICE, fds[0],
                                lock);
                  if (i % 2 == 0 && Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_READ,
                                                        FireSlot, s, POLL_DEVICE)) {
                     s->removed = true;
                  }
                  break;
               }
               if (i % 50 == 0) {
                  MXUser_AcquireRecLock(cbLock);   // make some firings skip
                  std::this_thread::yield();
                  MXUser_ReleaseRecLock(cbLock);
               }
            }
            /* Wait until everything of this worker has fired or gone. */
            for (int i = 0; i < kPerWorker; i++) {
               waitDone(&slots[w][i]);
            }
            close(fds[0]);
            close(fds[1]);
         });
      }
      for (auto &t : workers) {
         t.join();
      }
   }

   int fired = 0;
   int removed = 0;
   for (int w = 0; w < kWorkers; w++) {
      for (int i = 0; i < kPerWorker; i++) {
         Slot &s = slots[w][i];
         EXPECT_EQ(s.fired + (s.removed ? 1 : 0), 1) << "worker " << w << " item " << i;
         fired += s.fired;
         removed += s.removed;
      }
   }
   EXPECT_GT(fired, 0);
   EXPECT_GT(removed, 0);
   MXUser_DestroyRecLock(cbLock);
}

} // namespace
