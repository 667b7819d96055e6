/*
 * Read-write locks, semaphores and condition variables: holding queries, the
 * panics on re-entry, upgrade and unbalanced release, semaphore counting and
 * time-outs, and condition-variable waits that keep the recursion count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lock/userlock.h"
#include "testsupport/eventWait.h"
#include "testsupport/threadState.h"

namespace {

// Exercises each lock kind through its public calls and checks the returned state, the elapsed
// time or the panic text. Misuse that should panic is created and run inside EXPECT_DEATH, so the
// lock and the failure both live in a child process and the parent carries on. Where a test needs
// another thread to be asleep, that thread's id is known first and WaitUntilBlocked then watches
// it, so the order of events does not rest on a fixed sleep.
class LockKindsTest : public ::testing::Test {
protected:
   // Runs before each test body. With this style the child re-executes the test binary instead of
   // only forking, which matters because some of the dying statements start threads.
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LockKindsTest, RWHoldingQueries)
{
   MXUserRWLock *lock = MXUser_CreateRWLock("rwQuery", 0x10);

   EXPECT_FALSE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_LOCKED));
   MXUser_AcquireForRead(lock);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_FOR_READ));
   EXPECT_FALSE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_FOR_WRITE));
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_LOCKED));

   /* A second reader gets in at the same time; another thread is "others". */
   bool otherRead = false;
   // Both flags start at the opposite of the expected result, so a thread that never wrote them
   // would fail the test.
   bool otherHolds = true;
   // This thread still has its read hold here, so the join returns only if two readers can be in
   // together. The join also makes the plain bools readable afterwards.
   std::thread([&] {
      otherHolds = MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_LOCKED);
      MXUser_AcquireForRead(lock);
      otherRead = MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_FOR_READ);
      MXUser_ReleaseRWLock(lock);
   }).join();
   EXPECT_TRUE(otherRead);
   EXPECT_FALSE(otherHolds);
   // The read hold has to go first, since asking for write while holding read panics, as the
   // "upgrade" case below shows.
   MXUser_ReleaseRWLock(lock);

   MXUser_AcquireForWrite(lock);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_FOR_WRITE));
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_LOCKED));
   MXUser_ReleaseRWLock(lock);
   EXPECT_FALSE(MXUser_IsCurThreadHoldingRWLock(lock, MXUSER_RW_LOCKED));
   MXUser_DestroyRWLock(lock);
   MXUser_DestroyRWLock(NULL);
}

TEST_F(LockKindsTest, RWMisusePanics)
{
   // One row is one misuse: first sets up the hold and must succeed, second must panic with
   // message.
   struct Case {
      const char *name;
      // NULL when the misuse needs no earlier hold, as in releasing a lock nobody acquired.
      void (*first)(MXUserRWLock *);
      void (*second)(MXUserRWLock *);
      // A regular expression searched for in what the child writes to stderr, so a part of the
      // panic text is enough.
      const char *message;
   };
   static const Case cases[] = {
      {"upgrade", MXUser_AcquireForRead, MXUser_AcquireForWrite,
       "MXUserAcquisition: AcquireForWrite after AcquireForRead"},
      {"read twice", MXUser_AcquireForRead, MXUser_AcquireForRead,
       "MXUserAcquisition: AcquireForRead after AcquireForRead"},
      {"write twice", MXUser_AcquireForWrite, MXUser_AcquireForWrite,
       "MXUserAcquisition: AcquireForWrite after AcquireForWrite"},
      {"release unheld", NULL, MXUser_ReleaseRWLock,
       "MXUser_ReleaseRWLock: Release of an unacquired read-write lock"},
      {"destroy held", MXUser_AcquireForRead, MXUser_DestroyRWLock,
       "Destroy on an acquired read-write lock"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_DEATH(
         {
            MXUserRWLock *lock = MXUser_CreateRWLock(c.name, 1);
            if (c.first != NULL) {
               c.first(lock);
            }
            c.second(lock);
         },
         c.message);
   }
   // A query kind outside the known ones must panic and quote the value, not return false.
   EXPECT_DEATH(
      {
         MXUserRWLock *lock = MXUser_CreateRWLock("query", 1);
         MXUser_IsCurThreadHoldingRWLock(lock, 7);
      },
      "unknown query type 7");
}

TEST_F(LockKindsTest, WriterExcludesReaders)
{
   MXUserRWLock *lock = MXUser_CreateRWLock("rwExclusion", 0x10);
   std::atomic<bool> readerIn{false};

   MXUser_AcquireForWrite(lock);
   // Zero means the reader has not started yet; the loop below spins until a real thread id is
   // stored.
   std::atomic<pid_t> readerTid{0};
   std::thread reader([&] {
      readerTid = threadtest::CurrentTid();
      MXUser_AcquireForRead(lock);
      readerIn = true;
      MXUser_ReleaseRWLock(lock);
   });
   while (readerTid.load() == 0) {
      std::this_thread::yield();
   }
   /* The reader sleeps in its acquire, not past it. */
   EXPECT_TRUE(threadtest::WaitUntilBlocked(readerTid.load()));
   // This proves exclusion only because the reader is known to be blocked; earlier, false could
   // simply mean that it had not reached its acquire.
   EXPECT_FALSE(readerIn.load());
   // The release must precede the join, because the reader cannot finish while the write hold
   // lasts.
   MXUser_ReleaseRWLock(lock);
   reader.join();
   EXPECT_TRUE(readerIn.load());
   MXUser_DestroyRWLock(lock);
}

TEST_F(LockKindsTest, SemaphoreCountsAndTimesOut)
{
   MXUserSemaphore *sema = MXUser_CreateSemaphore("sema", 0x20);

   /* Nothing ups it here: a zero wait that waited would not come back. */
   EXPECT_FALSE(MXUser_TimedDownSemaphore(sema, 0));
   EXPECT_FALSE(MXUser_TryDownSemaphore(sema));

   MXUser_UpSemaphore(sema);
   EXPECT_TRUE(MXUser_TimedDownSemaphore(sema, 0));
   // Two ups bring the count to 2: the try takes it to 1, the plain down to 0 without sleeping,
   // and the next try fails.
   MXUser_UpSemaphore(sema);
   MXUser_UpSemaphore(sema);
   EXPECT_TRUE(MXUser_TryDownSemaphore(sema));
   MXUser_DownSemaphore(sema);
   EXPECT_FALSE(MXUser_TryDownSemaphore(sema));

   auto start = std::chrono::steady_clock::now();
   // The timeout is in nanoseconds, so this is 30 ms. The check below accepts 29 ms to leave room
   // for small clock differences.
   EXPECT_FALSE(MXUser_TimedDownSemaphoreNS(sema, 30 * 1000000ull));
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));

   /* The up comes once the waiter sleeps in its wait, and wakes it. */
   pid_t waiter = threadtest::CurrentTid();
   // The count is 0 here, so the main thread has to sleep in the timed down before this thread ups
   // it.
   std::thread upper([&] {
      EXPECT_TRUE(threadtest::WaitUntilBlocked(waiter));
      MXUser_UpSemaphore(sema);
   });
   // The long limit turns a lost wake-up into a failed expectation instead of a hang.
   EXPECT_TRUE(MXUser_TimedDownSemaphore(sema, testsupport::kEventDeadlineMs));
   upper.join();
   MXUser_DestroySemaphore(sema);
   MXUser_DestroySemaphore(NULL);
}

TEST_F(LockKindsTest, DestroyingAWaitedSemaphorePanics)
{
   // No up ever comes, so the waiter is detached and the child ends through the panic in destroy.
   // Destroy must not run before the waiter sleeps, or it could find the semaphore idle.
   EXPECT_DEATH(
      {
         MXUserSemaphore *sema = MXUser_CreateSemaphore(NULL, 1);
         std::atomic<pid_t> waiter{0};
         std::thread([&] {
            waiter = threadtest::CurrentTid();
            MXUser_DownSemaphore(sema);
         }).detach();
         while (waiter.load() == 0) {
            std::this_thread::yield();
         }
         threadtest::WaitUntilBlocked(waiter.load());
         MXUser_DestroySemaphore(sema);
      },
      "MXUser_DestroySemaphore: Attempted destroy on semaphore while in use");
}

TEST_F(LockKindsTest, SingletonSemaphoreAndRWLock)
{
   MXUserSemaphore *semaSlot = NULL;
   MXUserRWLock *rwSlot = NULL;
   MXUserSemaphore *s1 = MXUser_CreateSingletonSemaphore(&semaSlot, "s", 1);
   MXUserRWLock *r1 = MXUser_CreateSingletonRWLock(&rwSlot, "r", 1);
   // The slot was filled by the first call, so a second call must hand back the same object. That
   // is why each is destroyed only once below.
   EXPECT_EQ(MXUser_CreateSingletonSemaphore(&semaSlot, "s", 1), s1);
   EXPECT_EQ(MXUser_CreateSingletonRWLock(&rwSlot, "r", 1), r1);
   MXUser_DestroySemaphore(s1);
   MXUser_DestroyRWLock(r1);
}

TEST_F(LockKindsTest, CondVarWaitKeepsRecursionCount)
{
   MXUserRecLock *lock = MXUser_CreateRecLock("condRec", 0x30);
   MXUserCondVar *cv = MXUser_CreateCondVarRecLock(lock);
   // Needs no atomic: it is read and written only with the recursive lock held.
   bool ready = false;

   std::thread signaller([&] {
      MXUser_AcquireRecLock(lock);   // free while the waiter sleeps
      ready = true;
      MXUser_SignalCondVar(cv);
      MXUser_ReleaseRecLock(lock);
   });

   MXUser_AcquireRecLock(lock);
   // The second hold makes the count 2. The wait saves 2, sets 0 so that the signaller can get in,
   // and puts 2 back, so it takes exactly two releases below to free the lock.
   MXUser_AcquireRecLock(lock);
   // The loop covers a wake-up without a signal, and skips the wait if the signaller got the lock
   // first.
   while (!ready) {
      MXUser_WaitCondVarRecLock(lock, cv);
   }
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));
   MXUser_ReleaseRecLock(lock);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));
   MXUser_ReleaseRecLock(lock);
   EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(lock));
   signaller.join();

   MXUser_DestroyCondVar(cv);
   MXUser_DestroyRecLock(lock);
}

TEST_F(LockKindsTest, CondVarTimedWaitReturns)
{
   MXUserExclLock *lock = MXUser_CreateExclLock("condTimed", 0x30);
   MXUserCondVar *cv = MXUser_CreateCondVarExclLock(lock);

   MXUser_AcquireExclLock(lock);
   auto start = std::chrono::steady_clock::now();
   // Nobody signals, and the call returns nothing, so elapsed time is the evidence of the wait.
   // The lock must be held again afterwards even on a time-out.
   MXUser_TimedWaitCondVarExclLock(lock, cv, 20);
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
   EXPECT_TRUE(MXUser_IsCurThreadHoldingExclLock(lock));
   MXUser_BroadcastCondVar(cv);   // nobody waits: harmless
   MXUser_ReleaseExclLock(lock);

   MXUser_DestroyCondVar(cv);
   MXUser_DestroyCondVar(NULL);
   MXUser_DestroyExclLock(lock);
}

TEST_F(LockKindsTest, CondVarMisusePanics)
{
   // The thread does hold "other", so the only thing wrong is that the condition variable was
   // created for "mine". The panic must name both locks.
   EXPECT_DEATH(
      {
         MXUserExclLock *mine = MXUser_CreateExclLock("mine", 1);
         MXUserExclLock *other = MXUser_CreateExclLock("other", 1);
         MXUserCondVar *cv = MXUser_CreateCondVarExclLock(mine);
         MXUser_AcquireExclLock(other);
         MXUser_WaitCondVarExclLock(other, cv);
      },
      "MXUserWaitCondVar: invalid use of lock other with condVar \\(0x.*; mine\\)");
   EXPECT_DEATH(
      {
         MXUserExclLock *lock = MXUser_CreateExclLock("busy", 1);
         MXUserCondVar *cv = MXUser_CreateCondVarExclLock(lock);
         std::atomic<bool> holding{false};
         std::thread([&] {
            MXUser_AcquireExclLock(lock);
            // Set only after the acquire, so the main thread cannot take the lock before the
            // waiter has had it.
            holding = true;
            MXUser_WaitCondVarExclLock(lock, cv);
         }).detach();
         while (!holding) {
            std::this_thread::yield();
         }
         /* The lock is free again only once the waiter sleeps in the wait. */
         MXUser_AcquireExclLock(lock);
         MXUser_ReleaseExclLock(lock);
         MXUser_DestroyCondVar(cv);
      },
      "MXUser_DestroyCondVar: Attempted destroy on active condVar");
}

} // namespace
