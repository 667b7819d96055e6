/*
 * Read-write locks: many readers or one writer.  Each thread's way of holding
 * the lock (not, for read, for write) is kept in a per-lock table keyed by the
 * thread, so that re-entry, upgrades and releases without a hold are caught
 * and panic.  When the POSIX read-write lock cannot be set up, one owner-aware
 * mutex serves readers and writers alike.
 *
 * A thread's record is written only by that thread; the table is an atomic
 * hash table, so inserting a record needs no lock.  Records live until the
 * lock is destroyed.
 */
#include <errno.h>

#include "lock/ulInt.h"
#include "log/log.h"
#include "core/hashTable.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

// Grants a POSIX read-write lock, or one mutex in its place, and tracks each thread's hold beside
// it. Acquire and release first fetch the calling thread's HolderContext and check its state, then
// make the native call and record the new state; the query answers from that state alone.
// holderCount sums the holds of all threads, which destroy and the dump need because a record
// tells only about its own thread.
enum HolderState : uint32_t { RW_UNLOCKED = 0, RW_LOCKED_FOR_READ = 1, RW_LOCKED_FOR_WRITE = 2 };

struct HolderContext {
   HolderState state;
};

} // namespace

struct MXUserRWLock {
   // Has to stay the first member: the dump routine gets a MXUserHeader pointer and casts it to
   // the whole lock.
   MXUserHeader header;
   // Settled once at creation. Acquire and release both branch on it, so changing it during a hold
   // would unlock a primitive that was never locked.
   bool useNative;
   pthread_rwlock_t nativeLock;
   // Initialized for every lock, but locked only when useNative is false.
   MXRecLock recursor;
   std::atomic<uint32_t> holderCount;
   HashTable *holderTable;
};

static void
MXUserDumpRWLock(MXUserHeader *header)
{
   MXUserRWLock *lock = (MXUserRWLock *)header;

   MXUserDumpHeader("MXUserDumpRWLock", "Read-write lock", header);
   Warning("\tnative lock %s\n", lock->useNative ? "usable" : "not usable");
   Warning("\tholder count %u\n", lock->holderCount.load());
   if (!lock->useNative) {
      Warning("\tlock count %d\n", MXRecLockCount(&lock->recursor));
      Warning("\taddress of owner data %p\n", (void *)&lock->recursor.owner);
   }
}

// Finds the calling thread's record, adding one in state RW_UNLOCKED on the thread's first use of
// this lock. Even a plain query can therefore allocate and grow the table.
static HolderContext *
MXUserGetHolderContext(MXUserRWLock *lock)
{
   const void *key = (const void *)(uintptr_t)VThreadBase_CurPthread();
   void *found;

   if (HashTable_Lookup(lock->holderTable, key, &found)) {
      return (HolderContext *)found;
   }
   HolderContext *mine = (HolderContext *)Util_SafeCalloc(1, sizeof *mine);
   mine->state = RW_UNLOCKED;
   HolderContext *stored = (HolderContext *)HashTable_LookupOrInsert(lock->holderTable,
                                                                      key, mine);
   // A different pointer means the table already had a record for this key and did not take the
   // new one, which is then still ours to free.
   if (stored != mine) {
      free(mine);
   }
   return stored;
}

static MXUserRWLock *
MXUserCreateRWLockAt(const char *name, MXUserLockRank rank, const void *creator)
{
   MXUserRWLock *lock = (MXUserRWLock *)Util_SafeCalloc(1, sizeof *lock);

   // Failure here is not fatal, it only selects the mutex; failure to set up the mutex below is.
   lock->useNative = pthread_rwlock_init(&lock->nativeLock, NULL) == 0;
   if (!MXRecLockInit(&lock->recursor)) {
      Panic_Fatal("%s: native lock initialization routine failed\n",
                  "MXUser_CreateRWLock");
   }
   lock->holderCount.store(0);
   // The thread id itself is the key, and Util_Free is handed over so that the table can free the
   // records it owns.
   lock->holderTable = HashTable_Alloc(256, HASHTABLE_KEY_INTEGER | HASHTABLE_ATOMIC,
                                       Util_Free);
   MXUserInitHeader(&lock->header, name, "RW", creator, MXUSER_TYPE_RW, rank,
                    MXUserDumpRWLock);
   return lock;
}

// Anything but read comes out as "Write", so it must not be given RW_UNLOCKED; the caller passes
// only the wanted state and a state it has just found to be held.
static const char *
MXUserStateName(HolderState state)
{
   return state == RW_LOCKED_FOR_READ ? "Read" : "Write";
}

static void
MXUserAcquisition(MXUserRWLock *lock, HolderState want)
{
   HolderContext *ctx = MXUserGetHolderContext(lock);

   // Checked before any native call, because a thread waiting for its own hold could block
   // forever. A reader asking to write gets "AcquireForWrite after AcquireForRead" in the panic
   // text.
   if (ctx->state != RW_UNLOCKED) {
      MXUserDumpAndPanic(&lock->header, "%s: AcquireFor%s after AcquireFor%s\n",
                         "MXUserAcquisition", MXUserStateName(want),
                         MXUserStateName(ctx->state));
   }

   if (lock->useNative) {
      bool forRead = want == RW_LOCKED_FOR_READ;
      // Tries without blocking first and waits only on EBUSY. Any other error, from the try or
      // from the wait, reaches the panic below.
      int err = forRead ? pthread_rwlock_tryrdlock(&lock->nativeLock)
                        : pthread_rwlock_trywrlock(&lock->nativeLock);
      if (err == EBUSY) {
         err = forRead ? pthread_rwlock_rdlock(&lock->nativeLock)
                       : pthread_rwlock_wrlock(&lock->nativeLock);
      }
      if (err != 0) {
         MXUserDumpAndPanic(&lock->header, "%s: Error %d\n", "MXUserAcquisition", err);
      }
   } else {
      // The mutex alone would let its owner re-enter; the state check above prevents that, so its
      // count never exceeds 1 here.
      MXRecLockAcquire(&lock->recursor);
   }

   // Counted and recorded only once the lock is granted, so threads still waiting are not part of
   // holderCount.
   lock->holderCount.fetch_add(1);
   ctx->state = want;
}

extern "C" {

MXUserRWLock *
MXUser_CreateRWLock(const char *name, MXUserLockRank rank)
{
   return MXUserCreateRWLockAt(name, rank, __builtin_return_address(0));
}

void
MXUser_DestroyRWLock(MXUserRWLock *lock)
{
   if (lock == NULL) {
      return;
   }
   if (lock->holderCount.load() != 0) {
      MXUserDumpAndPanic(&lock->header, "%s: Destroy on an acquired read-write lock\n",
                         "MXUser_DestroyRWLock");
   }
   if (lock->useNative) {
      int err = pthread_rwlock_destroy(&lock->nativeLock);
      if (err != 0) {
         MXUserDumpAndPanic(&lock->header, "%s: Internal error (%d)\n",
                            "MXUser_DestroyRWLock", err);
      }
   }
   // Done in both modes, since creation initializes this mutex even when the native lock is in
   // use.
   pthread_mutex_destroy(&lock->recursor.mutex);
   MXUserRemoveFromList(&lock->header);
   HashTable_Free(lock->holderTable);
   lock->header.signature = 0;
   free(lock->header.name);
   free(lock);
}

void
MXUser_AcquireForRead(MXUserRWLock *lock)
{
   MXUserAcquisition(lock, RW_LOCKED_FOR_READ);
}

void
MXUser_AcquireForWrite(MXUserRWLock *lock)
{
   MXUserAcquisition(lock, RW_LOCKED_FOR_WRITE);
}

void
MXUser_ReleaseRWLock(MXUserRWLock *lock)
{
   HolderContext *ctx = MXUserGetHolderContext(lock);

   // Guards both branches below: MXRecLockRelease does not check the owner itself and relies on
   // its caller for that.
   if (ctx->state == RW_UNLOCKED) {
      MXUserDumpAndPanic(&lock->header, "%s: Release of an unacquired read-write lock\n",
                         "MXUser_ReleaseRWLock");
   }
   lock->holderCount.fetch_sub(1);
   if (lock->useNative) {
      int err = pthread_rwlock_unlock(&lock->nativeLock);
      if (err != 0) {
         MXUserDumpAndPanic(&lock->header, "%s: Internal error (%d)\n",
                            "MXUser_ReleaseRWLock", err);
      }
   } else {
      MXRecLockRelease(&lock->recursor);
   }
   ctx->state = RW_UNLOCKED;
}

bool
MXUser_IsCurThreadHoldingRWLock(MXUserRWLock *lock, uint32_t queryType)
{
   HolderContext *ctx = MXUserGetHolderContext(lock);

   // Read and write match exactly: a writer gets false for MXUSER_RW_FOR_READ, but true for
   // MXUSER_RW_FOR_WRITE and MXUSER_RW_LOCKED.
   switch (queryType) {
   case MXUSER_RW_FOR_READ:
      return ctx->state == RW_LOCKED_FOR_READ;
   case MXUSER_RW_FOR_WRITE:
      return ctx->state == RW_LOCKED_FOR_WRITE;
   case MXUSER_RW_LOCKED:
      return ctx->state != RW_UNLOCKED;
   default:
      Panic_Fatal("%s: unknown query type %d\n", "MXUser_IsCurThreadHoldingRWLock",
                  (int)queryType);
   }
}

MXUserRWLock *
MXUser_CreateSingletonRWLock(MXUserRWLock **location, const char *name,
                             MXUserLockRank rank)
{
   // Captured here because inside the lambda it would no longer be the address of the code that
   // called this function.
   const void *creator = __builtin_return_address(0);
   return MXUserSingleton(location,
                          [&] { return MXUserCreateRWLockAt(name, rank, creator); },
                          MXUser_DestroyRWLock);
}

} // extern "C"
