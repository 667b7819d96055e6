/*
 * Exclusive and recursive locks: re-entry counting, names, ranks, singletons,
 * external binding, and the panics that misuse ends in (with the lock's
 * description logged first).
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <thread>
#include <vector>

#include "lock/userlock.h"
#include "log/log.h"
#include "core/panic.h"
#include "testsupport/testFiles.h"

namespace {

// The threadsafe style runs each death test in a freshly started copy of the test program instead
// of a plain fork, which matters because tests in this program start threads. Code placed before a
// death statement in the same test runs again in that copy.
class LockTest : public ::testing::Test {
protected:
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

/* Warnings echoed to standard error, so a death test sees the lock dump. */
void
EchoWarnings()
{
   // Called inside the death statements, so the level changes in the dying child and not for the
   // other tests.
   Log_SetModuleStderrLevel(0, LOG_WARNING);
}

// Tells whether the lock is refused to another thread. The probe needs a thread of its own because
// a try by the owner succeeds as a re-entry. A successful probe releases the lock again in the
// same thread, so the lock's state is unchanged afterwards.
bool
HeldElsewhere(MXUserExclLock *lock)
{
   bool got = true;
   std::thread t([&] {
      got = MXUser_TryAcquireExclLock(lock);
      if (got) {
         MXUser_ReleaseExclLock(lock);
      }
   });
   // The join also makes the read of got below well defined.
   t.join();
   return !got;
}

// The count goes 1, 2, then 3 with the successful try. Two releases bring it to 1, where the lock
// must still be held and refused to others; the third frees it.
TEST_F(LockTest, ExclusiveReentryIsCounted)
{
   MXUserExclLock *lock = MXUser_CreateExclLock("exclReentry", 0x1000);

   EXPECT_FALSE(MXUser_IsCurThreadHoldingExclLock(lock));
   MXUser_AcquireExclLock(lock);
   MXUser_AcquireExclLock(lock);
   EXPECT_TRUE(MXUser_TryAcquireExclLock(lock));   // owner re-enters
   EXPECT_TRUE(MXUser_IsCurThreadHoldingExclLock(lock));

   MXUser_ReleaseExclLock(lock);
   MXUser_ReleaseExclLock(lock);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingExclLock(lock));
   EXPECT_TRUE(HeldElsewhere(lock));

   MXUser_ReleaseExclLock(lock);
   EXPECT_FALSE(MXUser_IsCurThreadHoldingExclLock(lock));
   EXPECT_FALSE(HeldElsewhere(lock));
   MXUser_DestroyExclLock(lock);
}

TEST_F(LockTest, RecursiveReentryIsCounted)
{
   MXUserRecLock *lock = MXUser_CreateRecLock("recReentry", 0x2000);
   const int depth = 5;

   // Five acquisitions are followed by four releases, each of which must leave the lock held, and
   // the last comes only after another thread has been refused.
   for (int i = 0; i < depth; i++) {
      MXUser_AcquireRecLock(lock);
   }
   for (int i = 0; i < depth - 1; i++) {
      MXUser_ReleaseRecLock(lock);
      EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock)) << "after release " << i;
   }
   bool other = true;
   // Starting from true, the variable turns false only if the try really ran and was refused.
   std::thread([&] { other = MXUser_TryAcquireRecLock(lock); }).join();
   EXPECT_FALSE(other);

   MXUser_ReleaseRecLock(lock);
   EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(lock));
   // The release stays in the thread that took the lock, since ownership belongs to that thread.
   std::thread([&] {
      other = MXUser_TryAcquireRecLock(lock);
      MXUser_ReleaseRecLock(lock);
   }).join();
   EXPECT_TRUE(other);
   MXUser_DestroyRecLock(lock);
}

TEST_F(LockTest, RanksAreRecordedNotOrdered)
{
   MXUserRecLock *high = MXUser_CreateRecLock("high", 0xf0007100);
   MXUserRecLock *low = MXUser_CreateRecLock("low", 0x10);

   EXPECT_EQ(MXUser_GetRecLockRank(high), 0xf0007100u);
   EXPECT_EQ(MXUser_GetRecLockRank(low), 0x10u);
   /* Lock order is the callers' discipline: both orders are accepted. */
   MXUser_AcquireRecLock(high);
   MXUser_AcquireRecLock(low);
   MXUser_ReleaseRecLock(low);
   MXUser_ReleaseRecLock(high);
   // The same pair again in the opposite order; a library that enforced ranks would have to object
   // to one of the two rounds.
   MXUser_AcquireRecLock(low);
   MXUser_AcquireRecLock(high);
   MXUser_ReleaseRecLock(high);
   MXUser_ReleaseRecLock(low);

   MXUser_DestroyRecLock(high);
   MXUser_DestroyRecLock(low);
}

TEST_F(LockTest, DestroyHeldExclusiveLockDumpsAndPanics)
{
   // The pattern fixes the order of the output: the dump with name, rank and count comes first,
   // the panic message after it. The rank is expected in upper-case hex, so 0xf0007050 is matched
   // as 0xF0007050.
   EXPECT_DEATH(
      {
         EchoWarnings();
         MXUserExclLock *lock = MXUser_CreateExclLock("heldExcl", 0xf0007050);
         MXUser_AcquireExclLock(lock);
         MXUser_DestroyExclLock(lock);
      },
      "Exclusive lock @ [0-9A-Fa-fx]+\n(.|\n)*name heldExcl\n(.|\n)*rank 0xF0007050\n"
      "(.|\n)*lock count 1\n(.|\n)*"
      "MXUser_DestroyExclLock: Destroy of an acquired exclusive lock");
}

TEST_F(LockTest, DestroyHeldRecursiveLockPanics)
{
   // The dump is expected to show reference count 0, because destroying gives up the creator's
   // only reference before the held lock is reported. The message names the inner function that
   // does the work.
   EXPECT_DEATH(
      {
         EchoWarnings();
         MXUserRecLock *lock = MXUser_CreateRecLock("heldRec", 0x77);
         MXUser_AcquireRecLock(lock);
         MXUser_DestroyRecLock(lock);
      },
      "Recursive lock @(.|\n)*rank 0x77\n(.|\n)*reference count 0\n(.|\n)*"
      "MXUserCondDestroyRecLock: Destroy of an acquired recursive lock");
}

/* Releasing someone else's lock would unlock a mutex this thread does not
 * own; it is misuse like any other. */
TEST_F(LockTest, ReleaseWithoutHoldingPanics)
{
   EXPECT_DEATH(
      {
         MXUserExclLock *lock = MXUser_CreateExclLock("neverHeld", 1);
         MXUser_ReleaseExclLock(lock);
      },
      "MXUser_ReleaseExclLock: Release of an unacquired exclusive lock");
   // Here the lock really is held, by a thread that has already ended, so a check of the count
   // alone would let this release through; the owner has to be compared.
   EXPECT_DEATH(
      {
         MXUserRecLock *lock = MXUser_CreateRecLock("otherThread", 1);
         std::thread([&] { MXUser_AcquireRecLock(lock); }).join();
         MXUser_ReleaseRecLock(lock);
      },
      "MXUser_ReleaseRecLock: Release of an unacquired recursive lock");
}

TEST_F(LockTest, PanicExitsWith255)
{
   // EXPECT_DEATH accepts any failing end, including a signal; this form requires a normal exit
   // with exactly this status.
   EXPECT_EXIT(
      {
         MXUserExclLock *lock = MXUser_CreateExclLock("status", 1);
         MXUser_AcquireExclLock(lock);
         MXUser_DestroyExclLock(lock);
      },
      ::testing::ExitedWithCode(255), "Destroy of an acquired exclusive lock");
}

TEST_F(LockTest, ReferencesKeepRecursiveLockAlive)
{
   // References go from 1 at creation to 2, back to 1 at the destroy, and to 0 at the last DecRef.
   // The lock must stay fully usable in between.
   MXUserRecLock *lock = MXUser_CreateRecLock("refs", 3);
   MXUser_IncRefRecLock(lock);
   MXUser_DestroyRecLock(lock);   // one reference left
   MXUser_AcquireRecLock(lock);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));
   MXUser_ReleaseRecLock(lock);
   MXUser_DecRefRecLock(lock);    // freed here (ASan would see a later use)
   MXUser_DestroyRecLock(NULL);
   MXUser_DestroyExclLock(NULL);
}

TEST_F(LockTest, DefaultNamesCarryTheCreatorsAddress)
{
   // The address differs between builds and runs, so only the prefix, X for exclusive and R for
   // recursive, and the hex form are matched.
   EXPECT_DEATH(
      {
         EchoWarnings();
         MXUserExclLock *lock = MXUser_CreateExclLock(NULL, 5);
         MXUser_AcquireExclLock(lock);
         MXUser_DestroyExclLock(lock);
      },
      "name X-[0-9A-Fa-fx]+\n");
   EXPECT_DEATH(
      {
         EchoWarnings();
         MXUserRecLock *lock = MXUser_CreateRecLock(NULL, 5);
         MXUser_AcquireRecLock(lock);
         MXUser_DestroyRecLock(lock);
      },
      "name R-[0-9A-Fa-fx]+\n");
}

TEST_F(LockTest, SingletonIsSharedByRacingThreads)
{
   // Every round starts with empty slots, because only the first creation can race; 20 rounds of 8
   // threads give 20 chances to catch two creators.
   for (int round = 0; round < 20; round++) {
      MXUserExclLock *exclSlot = NULL;
      MXUserRecLock *recSlot = NULL;
      const int n = 8;
      std::vector<MXUserExclLock *> excl(n);
      std::vector<MXUserRecLock *> rec(n);
      std::vector<std::thread> threads;
      for (int i = 0; i < n; i++) {
         // The index is captured by value since the loop goes on changing it. Each thread writes
         // only its own vector elements, and the vectors are sized beforehand, so the shared slots
         // are the only contended data.
         threads.emplace_back([&, i] {
            excl[i] = MXUser_CreateSingletonExclLock(&exclSlot, "singleExcl", 9);
            rec[i] = MXUser_CreateSingletonRecLock(&recSlot, "singleRec", 9);
         });
      }
      for (auto &t : threads) {
         t.join();
      }
      for (int i = 0; i < n; i++) {
         EXPECT_EQ(excl[i], exclSlot);
         EXPECT_EQ(rec[i], recSlot);
      }
      // All threads were given the same pointer, so one destroy for each slot releases everything.
      MXUser_DestroyExclLock(exclSlot);
      MXUser_DestroyRecLock(recSlot);
   }
}

/* A host environment's mutex behind a recursive lock. */
struct FakeMutex {
   int depth = 0;
};
// Counts acquire and release calls only; a try is counted through FakeAcquire, while the held,
// name and panic queries leave it alone.
int hookCalls;

void FakeAcquire(void *m) { hookCalls++; ((FakeMutex *)m)->depth++; }
void FakeRelease(void *m) { hookCalls++; ((FakeMutex *)m)->depth--; }
bool FakeTry(void *m) { FakeAcquire(m); return true; }
// Looks at the depth and not at the thread, which is enough because the binding test uses one
// thread.
bool FakeIsHeld(void *m) { return ((FakeMutex *)m)->depth > 0; }
const char *FakeName(void *) { return "hostMutex"; }
bool FakeInPanic(void) { return false; }

/* The hooks are the process's for good (a second installation changes
 * nothing), so the test installs them in a child of its own: it starts
 * without them however often and in whatever order the tests run, and
 * leaves none behind for the others. */
void
BindExternalLock()
{
   FakeMutex mutex;
   hookCalls = 0;

   // Must come before the installation: without hooks, binding has to answer null.
   EXPECT_EQ(MXUser_BindExternalRecLock(&mutex, 0x42), nullptr);
   MXUser_InstallHooks(NULL, 0, FakeAcquire, FakeRelease, FakeTry, FakeIsHeld, FakeName,
                       NULL, FakeInPanic);
   /* A second installation changes nothing. */
   MXUser_InstallHooks(NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL);

   // Bound after the second installation, whose hooks are all null, so the forwarding checked
   // below shows that the first set is still in force.
   MXUserRecLock *lock = MXUser_BindExternalRecLock(&mutex, 0x42);
   // A fatal assertion leaves this function early, so the null lock is not used; the caller still
   // sees the failure through HasFailure.
   ASSERT_NE(lock, nullptr);
   EXPECT_EQ(MXUser_GetRecLockExternal(lock), &mutex);
   EXPECT_EQ(MXUser_GetRecLockRank(lock), 0x42u);

   MXUser_AcquireRecLock(lock);
   EXPECT_EQ(mutex.depth, 1);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));
   EXPECT_TRUE(MXUser_TryAcquireRecLock(lock));
   MXUser_ReleaseRecLock(lock);
   MXUser_ReleaseRecLock(lock);
   EXPECT_EQ(mutex.depth, 0);
   // One acquire, one try and two releases make four; the held queries in between add nothing.
   EXPECT_EQ(hookCalls, 4);
   EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(lock));
   EXPECT_FALSE(MXUser_InPanic());
   MXUser_DestroyRecLock(lock);

   // Installed hooks do not turn ordinary locks into external ones: a lock created by name has no
   // host mutex.
   MXUserRecLock *plain = MXUser_CreateRecLock("plain", 1);
   EXPECT_EQ(MXUser_GetRecLockExternal(plain), nullptr);
   MXUser_DestroyRecLock(plain);
}

TEST_F(LockTest, ExternalBindingNeedsHooksAndForwards)
{
   // The child's failures are printed where the parent's are.
   EXPECT_EQ(testsupport::RunChild([] {
                BindExternalLock();
                fflush(stdout);
                // Failures recorded in the child do not reach the parent's test result, so the
                // exit status carries them: 1 for any failure, 0 for none.
                return ::testing::Test::HasFailure() ? 1 : 0;
             }),
             0);
}

void
ReportInPanic(void)
{
   fprintf(stderr, "inPanic=%d\n", (int)MXUser_InPanic());
}

/* The panic tells the lock library before anything else of its body runs. */
TEST_F(LockTest, PanicSetsTheInPanicFlag)
{
   // The child prints the flag before and during the panic. The pattern wants 0 first, then the
   // panic text, then 1 from the core dump hook, so a flag that was set from the start would fail
   // as well.
   EXPECT_DEATH(
      {
         fprintf(stderr, "before=%d\n", (int)MXUser_InPanic());
         PanicHooks hooks = {};
         hooks.coreDump = ReportInPanic;   // runs late in the panic body
         Panic_SetHooks(&hooks);
         Panic_SetCoreDumpOnPanic(true);
         Panic_Fatal("boom\n");
      },
      "before=0\n(.|\n)*boom\n(.|\n)*inPanic=1\n");
}

} // namespace
