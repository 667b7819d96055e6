/*
 * Internals shared by the lock kinds: the common lock header, the owner-aware
 * mutex under exclusive and recursive locks, the process-wide list of locks,
 * signatures, serial numbers and the misuse panic.
 *
 * Invariants: a lock's acquisition count and owner are changed only by the
 * thread holding its mutex; a header is on the list of locks from its creation to its
 * destruction, except bound recursive locks and condition variables, which
 * never are.
 */
#ifndef LOCK_ULINT_H
#define LOCK_ULINT_H

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "lock/userlock.h"
#include "thread/vthreadBase.h"

struct MXUserHeader;
typedef void (*MXUserDumpFunc)(MXUserHeader *header);
typedef void (*MXUserStatsFunc)(MXUserHeader *header);

struct MXUserHeader {
   char *name;
   uint32_t signature;
   MXUserLockRank rank;
   MXUserDumpFunc dumpFunc;
   MXUserStatsFunc statsFunc;   // NULL while statistics are off (always here)
   MXUserHeader *prev;
   MXUserHeader *next;
   uint64_t serialNumber;
   bool badHeader;              // dump the raw fields instead of dumpFunc
};

#define MXUSER_NO_OWNER ((pthread_t)-1)

/*
 * A POSIX mutex that knows its owner and counts re-entry by it.  Count and
 * owner are written only by the thread holding the mutex; other threads read
 * them (is-held queries, misuse checks, dumps), so both are atomics used with
 * relaxed ordering, which costs nothing over plain loads and stores.
 */
struct MXRecLock {
   pthread_mutex_t mutex;
   std::atomic<int32_t> count;
   std::atomic<pthread_t> owner;
};

static inline int32_t
MXRecLockCount(const MXRecLock *lock)
{
   return lock->count.load(std::memory_order_relaxed);
}

/* Only by the thread holding the mutex. */
static inline void
MXRecLockSetCount(MXRecLock *lock, int32_t count)
{
   lock->count.store(count, std::memory_order_relaxed);
}

static inline bool
MXRecLockInit(MXRecLock *lock)
{
   MXRecLockSetCount(lock, 0);
   lock->owner.store(MXUSER_NO_OWNER, std::memory_order_relaxed);
   return pthread_mutex_init(&lock->mutex, NULL) == 0;
}

/*
 * The calling thread's id, remembered per thread (0 until first asked: no
 * live thread has that id).  Every hold and release asks for it, and the
 * call out of the library it saves costs about as much as the rest of an
 * uncontended hold.  Initial-exec: read straight from the thread block.
 */
extern __thread pthread_t MXUserCurThread
   __attribute__((tls_model("initial-exec"), visibility("hidden")));

static inline pthread_t
MXRecLockSelf(void)
{
   pthread_t self = MXUserCurThread;
   if (__builtin_expect(self == 0, 0)) {
      self = pthread_self();
      MXUserCurThread = self;
   }
   return self;
}

/* The owner is set to a thread only by that thread, so a thread that finds
 * itself recorded holds the lock. */
static inline bool
MXRecLockIsOwnedBy(const MXRecLock *lock, pthread_t self)
{
   return pthread_equal(lock->owner.load(std::memory_order_relaxed), self) != 0;
}

static inline bool
MXRecLockIsOwner(const MXRecLock *lock)
{
   return MXRecLockIsOwnedBy(lock, MXRecLockSelf());
}

/* Under the mutex, just taken by self. */
static inline void
MXRecLockEnterAs(MXRecLock *lock, pthread_t self)
{
   int32_t count = MXRecLockCount(lock);
   MXRecLockSetCount(lock, count + 1);
   if (count == 0) {
      lock->owner.store(self, std::memory_order_relaxed);
   }
}

static inline void
MXRecLockEnter(MXRecLock *lock)
{
   MXRecLockEnterAs(lock, MXRecLockSelf());
}

static inline void
MXRecLockAcquire(MXRecLock *lock)
{
   pthread_t self = MXRecLockSelf();
   if (MXRecLockIsOwnedBy(lock, self)) {
      MXRecLockSetCount(lock, MXRecLockCount(lock) + 1);
      return;
   }
   pthread_mutex_lock(&lock->mutex);
   MXRecLockEnterAs(lock, self);
}

static inline bool
MXRecLockTryAcquire(MXRecLock *lock)
{
   if (MXRecLockIsOwner(lock)) {
      MXRecLockSetCount(lock, MXRecLockCount(lock) + 1);
      return true;
   }
   if (pthread_mutex_trylock(&lock->mutex) != 0) {
      return false;
   }
   MXRecLockEnter(lock);
   return true;
}

/* The caller has checked that it owns the lock. */
static inline void
MXRecLockRelease(MXRecLock *lock)
{
   int32_t count = MXRecLockCount(lock) - 1;
   MXRecLockSetCount(lock, count);
   if (count == 0) {
      lock->owner.store(MXUSER_NO_OWNER, std::memory_order_relaxed);
      pthread_mutex_unlock(&lock->mutex);
   }
}

struct MXUserExclLock {
   MXUserHeader header;
   MXRecLock recursor;
};

struct MXUserRecLock {
   MXUserHeader header;
   MXRecLock recursor;
   std::atomic<uint32_t> refCount;
   void *vmmLock;               // external mutex of a bound lock, else NULL
};

uint32_t MXUserGetSignature(uint32_t type);
uint64_t MXUserAllocSerialNumber(void);
void MXUserDumpAndPanic(MXUserHeader *header, const char *format, ...)
   __attribute__((noreturn, format(printf, 2, 3)));
void MXUserAddToList(MXUserHeader *header);
void MXUserRemoveFromList(MXUserHeader *header);
/* "<prefix>-<address>" as a heap string. */
char *MXUserDefaultName(const char *prefix, const void *address);
/* Fills the common header fields of a new lock of the given type (a NULL
 * name gives "<prefix>-<creator>"), sets up its statistics and enters it into
 * the list of locks. */
void MXUserInitHeader(MXUserHeader *header, const char *name, const char *prefix,
                      const void *creator, uint32_t type, MXUserLockRank rank,
                      MXUserDumpFunc dumpFunc);
/* The first line of a dump ("<function>: <kind> @ <address>") and the common
 * header fields. */
void MXUserDumpHeader(const char *function, const char *kind, MXUserHeader *header);

void MXUserDumpExclLock(MXUserHeader *header);
void MXUserDumpRecLock(MXUserHeader *header);
void MXUserCondDestroyRecLock(MXUserRecLock *lock);

/* Hooks installed through MXUser_InstallHooks. */
struct MXUserHooks {
   MXUserAcquireHook acquire;
   MXUserReleaseHook release;
   MXUserTryAcquireHook tryAcquire;
   MXUserIsHeldHook isHeld;
   MXUserNameHook name;
   MXUserPanicHook panic;
   MXUserInPanicHook inPanic;
};
extern MXUserHooks MXUserHookTable;

/* Absolute CLOCK_REALTIME time that lies nsec from now. */
struct timespec MXUserDeadline(uint64_t nsec);

/*
 * The singleton pattern: returns the lock at *location, creating one and
 * installing it by compare-and-swap; a thread that loses the race destroys
 * its own lock and returns the winner's.
 */
template <typename Lock, typename Create, typename Destroy>
static inline Lock *
MXUserSingleton(Lock **location, Create create, Destroy destroy)
{
   Lock *lock = __atomic_load_n(location, __ATOMIC_ACQUIRE);
   if (lock != NULL) {
      return lock;
   }
   Lock *mine = create();
   Lock *expected = NULL;
   if (__atomic_compare_exchange_n(location, &expected, mine, false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      return mine;
   }
   destroy(mine);
   return expected;
}

#endif
