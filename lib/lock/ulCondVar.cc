/*
 * Condition variables tied to one exclusive or recursive lock.  A wait saves
 * the lock's recursion count and clears count and owner, so the mutex is free
 * to others while the caller sleeps, then restores both.  The waiter count is
 * atomic so that a destroy can see, without a lock, that someone still waits.
 * Condition variables are not on the list of locks.
 */
#include <errno.h>

#include "lock/ulInt.h"
#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

// Lets a thread give up a lock while it sleeps on a pthread condition and get it back at the same
// recursion depth. The public create and wait calls pick the header and recursor out of either
// lock kind and pass them to one shared create and one shared wait. The object only borrows those
// two pointers, so the lock must outlive it, and the caller owns it until destroy.
struct MXUserCondVar {
   uint32_t signature;
   MXUserHeader *header;
   MXRecLock *ownerRecLock;
   std::atomic<uint32_t> waiterCount;
   pthread_cond_t condObject;
};

static MXUserCondVar *
MXUserCreateCondVar(MXUserHeader *header, MXRecLock *lock)
{
   MXUserCondVar *condVar = (MXUserCondVar *)Util_SafeCalloc(1, sizeof *condVar);

   // Default attributes make timed waits use the realtime clock, which matches the gettimeofday
   // base of MXUserDeadline.
   if (pthread_cond_init(&condVar->condObject, NULL) != 0) {
      Panic_Fatal("%s: native lock initialization routine failed\n",
                  "MXUserCreateCondVar");
   }
   condVar->signature = MXUserGetSignature(MXUSER_TYPE_CONDVAR);
   condVar->header = header;
   condVar->ownerRecLock = lock;
   condVar->waiterCount.store(0);
   return condVar;
}

// The caller must hold lock, as the pthread waits require. Nothing tells it why the wait ended, so
// callers recheck their condition in a loop.
static void
MXUserWaitInternal(MXUserHeader *header, MXRecLock *lock, MXUserCondVar *condVar,
                   bool timed, uint32_t msecWait)
{
   if (condVar->ownerRecLock != lock) {
      MXUserDumpAndPanic(header, "%s: invalid use of lock %s with condVar (0x%p; %s)\n",
                         "MXUserWaitCondVar", header->name, (void *)condVar,
                         condVar->header->name);
   }

   // Counted while the mutex is still held, so a thread that acquires the lock afterwards and
   // calls destroy sees this waiter.
   condVar->waiterCount.fetch_add(1);
   int32_t savedCount = MXRecLockCount(lock);
   MXRecLockSetCount(lock, 0);
   lock->owner.store(MXUSER_NO_OWNER, std::memory_order_relaxed);

   int err;
   if (timed) {
      // Widened before multiplying: 5000 ms is 5000000000 ns, which would overflow 32 bits.
      struct timespec deadline = MXUserDeadline((uint64_t)msecWait * 1000000);
      err = pthread_cond_timedwait(&condVar->condObject, &lock->mutex, &deadline);
   } else {
      err = pthread_cond_wait(&condVar->condObject, &lock->mutex);
   }

   // The mutex is held again here, after a time-out too. A lock held twice went to 0 before the
   // sleep, so 0 + 2 restores 2.
   int32_t count = MXRecLockCount(lock) + savedCount;
   MXRecLockSetCount(lock, count);
   // True when the count was 0 on return, so ownership has to be recorded anew for this thread.
   if (count == savedCount) {
      lock->owner.store(VThreadBase_CurPthread(), std::memory_order_relaxed);
   }

   // A time-out is a normal end of a timed wait; other errors are fatal.
   if (err != 0 && err != ETIMEDOUT) {
      Panic_Fatal("%s: failure %d on condVar (0x%p; %s)\n", "MXUserWaitInternal", err,
                  (void *)condVar, header->name);
   }
   condVar->waiterCount.fetch_sub(1);
}

extern "C" {

MXUserCondVar *
MXUser_CreateCondVarExclLock(MXUserExclLock *lock)
{
   return MXUserCreateCondVar(&lock->header, &lock->recursor);
}

MXUserCondVar *
MXUser_CreateCondVarRecLock(MXUserRecLock *lock)
{
   return MXUserCreateCondVar(&lock->header, &lock->recursor);
}

void
MXUser_WaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar)
{
   MXUserWaitInternal(&lock->header, &lock->recursor, condVar, false, 0);
}

void
MXUser_WaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar)
{
   MXUserWaitInternal(&lock->header, &lock->recursor, condVar, false, 0);
}

void
MXUser_TimedWaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar,
                                uint32_t msecWait)
{
   MXUserWaitInternal(&lock->header, &lock->recursor, condVar, true, msecWait);
}

void
MXUser_TimedWaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar,
                               uint32_t msecWait)
{
   MXUserWaitInternal(&lock->header, &lock->recursor, condVar, true, msecWait);
}

void
MXUser_SignalCondVar(MXUserCondVar *condVar)
{
   // With nobody waiting this has no effect and is not remembered, so the condition itself must
   // live in data guarded by the lock.
   int err = pthread_cond_signal(&condVar->condObject);
   if (err != 0) {
      Panic_Fatal("%s: failure %d on condVar (0x%p; %s) \n", "MXUser_SignalCondVar",
                  err, (void *)condVar, condVar->header->name);
   }
}

void
MXUser_BroadcastCondVar(MXUserCondVar *condVar)
{
   int err = pthread_cond_broadcast(&condVar->condObject);
   if (err != 0) {
      Panic_Fatal("%s: failure %d on condVar (0x%p; %s) \n", "MXUser_BroadcastCondVar",
                  err, (void *)condVar, condVar->header->name);
   }
}

void
MXUser_DestroyCondVar(MXUserCondVar *condVar)
{
   if (condVar == NULL) {
      return;
   }
   // Checked before pthread_cond_destroy, whose behaviour is undefined while threads are blocked
   // on the condition.
   if (condVar->waiterCount.load() != 0) {
      MXUserDumpAndPanic(condVar->header,
                         "%s: Attempted destroy on active condVar (0x%p; %s)\n",
                         "MXUser_DestroyCondVar", (void *)condVar, condVar->header->name);
   }
   condVar->signature = 0;
   pthread_cond_destroy(&condVar->condObject);
   free(condVar);
}

} // extern "C"
