/*
 * Wait queues, anonymous and named: a waiter's descriptor turns readable at
 * the wake-up and not before; a waiter added after a wake-up waits for the
 * next one; waking without waiters writes nothing; many threads racing adds
 * against wake-ups never miss a wake-up, nor touch a descriptor that another
 * thread opened after a wake-up closed the queue's old one.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "thread/waitQueue.h"
#include "testsupport/testFiles.h"

namespace {

bool
Readable(int fd, int timeoutMs = 0)
{
   struct pollfd pfd = {fd, POLLIN, 0};
   return poll(&pfd, 1, timeoutMs) == 1 && (pfd.revents & (POLLIN | POLLHUP));
}

class WaitQueueTest : public ::testing::TestWithParam<bool> {
protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/waitq.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      prefix_ = dir_ + "/queue";
      ASSERT_TRUE(SyncWaitQ_Init(&q_, GetParam() ? prefix_.c_str() : NULL));
   }
   void TearDown() override
   {
      SyncWaitQ_Destroy(&q_);
      ASSERT_TRUE(testsupport::RemoveTree(dir_));
   }
   bool Named() const { return GetParam(); }
   std::string Fifo(uint64_t seq) const
   {
      char buf[32];
      snprintf(buf, sizeof buf, ".%lx", (unsigned long)seq);
      return prefix_ + buf;
   }

   SyncWaitQ q_;
   std::string dir_;
   std::string prefix_;
};

TEST_P(WaitQueueTest, WakeUpMakesWaitersReadable)
{
   int a = SyncWaitQ_Add(&q_);
   int b = SyncWaitQ_Add(&q_);
   ASSERT_GE(a, 0);
   ASSERT_GE(b, 0);
   if (Named()) {
      struct stat st;
      ASSERT_EQ(stat(Fifo(0).c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
   }
   EXPECT_FALSE(Readable(a));
   EXPECT_FALSE(Readable(b));

   EXPECT_TRUE(SyncWaitQ_WakeUp(&q_));
   EXPECT_TRUE(Readable(a));
   EXPECT_TRUE(Readable(b));
   if (Named()) {
      struct stat st;
      EXPECT_NE(stat(Fifo(0).c_str(), &st), 0) << "woken FIFO is deleted";
   }

   /* Added after the wake-up: waits for the next one. */
   int c = SyncWaitQ_Add(&q_);
   ASSERT_GE(c, 0);
   EXPECT_FALSE(Readable(c));
   EXPECT_TRUE(SyncWaitQ_WakeUp(&q_));
   EXPECT_TRUE(Readable(c));

   EXPECT_TRUE(SyncWaitQ_Remove(&q_, a));
   EXPECT_TRUE(SyncWaitQ_Remove(&q_, b));
   EXPECT_TRUE(SyncWaitQ_Remove(&q_, c));
   EXPECT_FALSE(SyncWaitQ_Remove(&q_, c)) << "already closed";
}

TEST_P(WaitQueueTest, WakeUpWithoutWaitersDoesNothing)
{
   uint64_t seq = q_.seq;
   EXPECT_TRUE(SyncWaitQ_WakeUp(&q_));
   EXPECT_EQ(q_.seq, seq);
}

TEST_P(WaitQueueTest, ThreadsRacingAddsAgainstWakeUps)
{
   constexpr int kWaiters = 4;
   constexpr int kRounds = 200;
   std::atomic<bool> stop{false};
   std::atomic<int> missed{0};

   std::thread waker([&] {
      while (!stop) {
         SyncWaitQ_WakeUp(&q_);
         std::this_thread::yield();
      }
   });
   std::vector<std::thread> waiters;
   for (int w = 0; w < kWaiters; w++) {
      waiters.emplace_back([&] {
         for (int i = 0; i < kRounds; i++) {
            int fd = SyncWaitQ_Add(&q_);
            if (fd < 0 || !Readable(fd, 5000)) {
               missed++;
            }
            if (fd >= 0) {
               SyncWaitQ_Remove(&q_, fd);
            }
         }
      });
   }
   for (auto &t : waiters) {
      t.join();
   }
   stop = true;
   waker.join();
   EXPECT_EQ(missed.load(), 0);
}

/*
 * A wake-up closes the old eventfd; the number is free at once and the next
 * open in the process gets it.  An add that read the old number before the
 * close must not duplicate it afterwards: closing that duplicate would drop
 * this process's record lock on whatever file now has the number.  The lock
 * is watched through a second open of the file, whose own lock conflicts
 * with the process's record lock even inside one process.
 */
TEST(WaitQueue, AddsRacingWakeUpsLeaveOtherFilesLocksAlone)
{
   char tmpl[] = "/tmp/waitq.XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   std::string dir = tmpl;
   std::string file = dir + "/locked";
   int probe = open(file.c_str(), O_RDWR | O_CREAT, 0600);
   ASSERT_GE(probe, 0);

   SyncWaitQ q;
   ASSERT_TRUE(SyncWaitQ_Init(&q, NULL));
   std::atomic<bool> stop{false};
   std::vector<std::thread> others;
   others.emplace_back([&] {
      while (!stop) {
         SyncWaitQ_WakeUp(&q);
      }
   });
   for (int a = 0; a < 3; a++) {
      others.emplace_back([&] {
         while (!stop) {
            int fd = SyncWaitQ_Add(&q);
            if (fd >= 0) {
               SyncWaitQ_Remove(&q, fd);
            }
         }
      });
   }

   int lost = 0;
   for (int i = 0; i < 20000 && lost == 0; i++) {
      int fd = open(file.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      struct flock lk = {};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      ASSERT_EQ(fcntl(fd, F_SETLK, &lk), 0);
      for (int spin = 0; spin < 20; spin++) {
         std::this_thread::yield();
      }
      struct flock seen = {};
      seen.l_type = F_WRLCK;
      seen.l_whence = SEEK_SET;
      ASSERT_EQ(fcntl(probe, F_OFD_GETLK, &seen), 0);
      if (seen.l_type == F_UNLCK) {
         lost++;
      }
      close(fd);
   }
   stop = true;
   for (auto &t : others) {
      t.join();
   }
   SyncWaitQ_Destroy(&q);
   close(probe);
   EXPECT_EQ(lost, 0);
   EXPECT_TRUE(testsupport::RemoveTree(dir));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WaitQueueTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Named" : "Anonymous"; });

TEST(WaitQueue, NamedFifoWithoutReaderWakesFine)
{
   char tmpl[] = "/tmp/waitq.XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   std::string prefix = std::string(tmpl) + "/q";
   SyncWaitQ q;
   ASSERT_TRUE(SyncWaitQ_Init(&q, prefix.c_str()));
   int fd = SyncWaitQ_Add(&q);
   ASSERT_GE(fd, 0);
   SyncWaitQ_Remove(&q, fd);   // the FIFO stays but nobody reads it
   EXPECT_TRUE(SyncWaitQ_WakeUp(&q));
   SyncWaitQ_Destroy(&q);
   EXPECT_EQ(rmdir(tmpl), 0) << "no FIFO left behind";
}

TEST(WaitQueue, NonBlockingPipeHelper)
{
   int pair[2];
   ASSERT_FALSE(SyncWaitQCreateNonBlockingPipe(pair));
   char c;
   EXPECT_EQ(read(pair[0], &c, 1), -1);
   EXPECT_EQ(errno, EAGAIN);
   close(pair[0]);
   close(pair[1]);
   SyncWaitQPanicOnFdLimit(EINVAL);   // returns for other errors
}

TEST(WaitQueue, FdLimitPanics)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(SyncWaitQPanicOnFdLimit(EMFILE),
                "SyncWaitQPanicOnFdLimit: Too many file descriptors are in use by the process");
   EXPECT_DEATH(SyncWaitQPanicOnFdLimit(ENFILE),
                "The system limit on the total number of open files has been reached");
}

} // namespace
