/*
 * Several threads hammering each lock kind for a bounded number of rounds;
 * plain (non-atomic) shared data shows whether mutual exclusion holds, and
 * the sanitizers watch for races and memory misuse.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "lock/userlock.h"

namespace {

// Runs the same body on eight threads per test and compares the totals with exact expected values
// once they are done. RunThreads returns only after every thread is joined, so the main thread may
// then read plain counters and destroy the locks without locking. The bodies take their role, such
// as writer, reader, producer or consumer, from the thread's id, and the expected totals depend on
// how this count divides among those roles.
constexpr int kThreads = 8;

// Each thread gets its own copy of body and its index as id. The lambdas that share data capture
// by reference, so the copies still work on the same locks and counters.
template <typename Body>
void
RunThreads(int n, Body body)
{
   std::vector<std::thread> threads;
   for (int i = 0; i < n; i++) {
      threads.emplace_back(body, i);
   }
   // Every thread must be joined before the vector goes away, as destroying a joinable std::thread
   // terminates the process.
   for (auto &t : threads) {
      t.join();
   }
}

TEST(LockStress, ExclusiveAndRecursiveCountersStayExact)
{
   constexpr int kRounds = 20000;
   MXUserExclLock *excl = MXUser_CreateExclLock("stressExcl", 0x100);
   MXUserRecLock *rec = MXUser_CreateRecLock("stressRec", 0x101);
   long exclCounter = 0;
   long recCounter = 0;

   RunThreads(kThreads, [&](int id) {
      for (int i = 0; i < kRounds; i++) {
         // About a third of the rounds spin on the try call, shifted by id so that threads mix
         // both ways in: thread 0 tries in rounds 0, 3, 6 and thread 1 in rounds 2, 5, 8.
         if ((i + id) % 3 == 0) {
            while (!MXUser_TryAcquireExclLock(excl)) {
               std::this_thread::yield();
            }
         } else {
            MXUser_AcquireExclLock(excl);
         }
         MXUser_AcquireExclLock(excl);   // re-entry by the owner
         exclCounter++;
         // Drops only the inner hold; the lock becomes free at the second release.
         MXUser_ReleaseExclLock(excl);
         MXUser_ReleaseExclLock(excl);

         // Depth cycles through 1 to 4, so round 6 acquires three times. The lock opens to others
         // only after as many releases.
         int depth = 1 + (i % 4);
         for (int d = 0; d < depth; d++) {
            MXUser_AcquireRecLock(rec);
         }
         recCounter++;
         for (int d = 0; d < depth; d++) {
            MXUser_ReleaseRecLock(rec);
         }
      }
   });

   EXPECT_EQ(exclCounter, (long)kThreads * kRounds);
   EXPECT_EQ(recCounter, (long)kThreads * kRounds);
   MXUser_DestroyExclLock(excl);
   MXUser_DestroyRecLock(rec);
}

TEST(LockStress, ReadWriteLockKeepsInvariant)
{
   constexpr int kRounds = 5000;
   MXUserRWLock *rw = MXUser_CreateRWLock("stressRW", 0x102);
   long a = 0;
   long b = 0;
   std::atomic<long> torn{0};
   std::atomic<int> maxReaders{0};
   std::atomic<int> readers{0};

   RunThreads(kThreads, [&](int id) {
      // With eight threads, ids 0 and 4 write and the other six read.
      bool writer = id % 4 == 0;
      for (int i = 0; i < kRounds; i++) {
         if (writer) {
            MXUser_AcquireForWrite(rw);
            EXPECT_TRUE(MXUser_IsCurThreadHoldingRWLock(rw, MXUSER_RW_FOR_WRITE));
            a++;
            b++;
            MXUser_ReleaseRWLock(rw);
         } else {
            MXUser_AcquireForRead(rw);
            int now = ++readers;
            int seen = maxReaders.load();
            // Raises the maximum without a lock. A failed exchange reloads seen: with now 3 and
            // seen 2, if another thread stores 4 first, seen becomes 4 and the loop ends.
            while (now > seen && !maxReaders.compare_exchange_weak(seen, now)) {
            }
            // Writers change both values under one write hold, so a reader sees a difference only
            // if it got in halfway through.
            if (a != b) {
               torn++;
            }
            readers--;
            MXUser_ReleaseRWLock(rw);
         }
      }
   });

   EXPECT_EQ(torn.load(), 0);
   // Two writers of 5000 rounds give 10000. The division matches the number of writer ids only
   // while kThreads is a multiple of 4.
   EXPECT_EQ(a, (long)(kThreads / 4) * kRounds);
   EXPECT_EQ(a, b);
   MXUser_DestroyRWLock(rw);
}

/* A bounded queue with two condition variables, and a semaphore hand-off. */
TEST(LockStress, CondVarQueueAndSemaphoreHandOff)
{
   constexpr int kItems = 20000;
   constexpr size_t kCapacity = 16;
   MXUserExclLock *lock = MXUser_CreateExclLock("stressQueue", 0x103);
   MXUserCondVar *notEmpty = MXUser_CreateCondVarExclLock(lock);
   MXUserCondVar *notFull = MXUser_CreateCondVarExclLock(lock);
   MXUserSemaphore *done = MXUser_CreateSemaphore("stressDone", 0x104);
   std::deque<int> queue;
   long consumedSum = 0;
   const int producers = kThreads / 2;

   RunThreads(kThreads, [&](int id) {
      if (id < producers) {
         // Four producers push 5000 items each. kItems must divide evenly, or the consumers would
         // wait for a total that never comes.
         for (int i = 0; i < kItems / producers; i++) {
            MXUser_AcquireExclLock(lock);
            while (queue.size() >= kCapacity) {
               MXUser_TimedWaitCondVarExclLock(lock, notFull, 100);
            }
            queue.push_back(1);
            MXUser_SignalCondVar(notEmpty);
            MXUser_ReleaseExclLock(lock);
         }
         MXUser_UpSemaphore(done);
         return;
      }
      for (;;) {
         MXUser_AcquireExclLock(lock);
         // An empty queue is not the end while producers may still push; only the consumed total
         // says that all items have gone through.
         while (queue.empty() && consumedSum < kItems) {
            MXUser_TimedWaitCondVarExclLock(lock, notEmpty, 10);
         }
         if (queue.empty()) {
            // Wakes the other consumers so that they see the final total and leave too.
            MXUser_BroadcastCondVar(notEmpty);
            MXUser_ReleaseExclLock(lock);
            return;
         }
         queue.pop_front();
         consumedSum++;
         MXUser_BroadcastCondVar(notFull);
         MXUser_ReleaseExclLock(lock);
      }
   });

   for (int i = 0; i < producers; i++) {
      // Each producer upped once and all are joined, so exactly four tries succeed without waiting
      // and the fifth must fail.
      EXPECT_TRUE(MXUser_TryDownSemaphore(done));
   }
   EXPECT_FALSE(MXUser_TryDownSemaphore(done));
   EXPECT_EQ(consumedSum, kItems);
   // The condition variables point into the lock, so they are destroyed before it.
   MXUser_DestroyCondVar(notEmpty);
   MXUser_DestroyCondVar(notFull);
   MXUser_DestroyExclLock(lock);
   MXUser_DestroySemaphore(done);
}

TEST(LockStress, CreateAndDestroyFromManyThreads)
{
   RunThreads(kThreads, [](int) {
      for (int i = 0; i < 500; i++) {
         // Each thread uses only its own locks, so what the threads contend for is the state that
         // creating and destroying share, such as the list of locks.
         MXUserExclLock *e = MXUser_CreateExclLock(NULL, 1);
         MXUserRWLock *rw = MXUser_CreateRWLock(NULL, 1);
         MXUser_AcquireExclLock(e);
         MXUser_ReleaseExclLock(e);
         MXUser_AcquireForRead(rw);
         MXUser_ReleaseRWLock(rw);
         MXUser_DestroyRWLock(rw);
         MXUser_DestroyExclLock(e);
      }
   });
}

} // namespace
