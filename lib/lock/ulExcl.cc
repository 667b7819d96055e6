/*
 * Exclusive locks: a named, ranked mutex whose owner may re-enter it.  The
 * acquisition count is changed only by the owner; releasing a lock the
 * calling thread does not hold would unlock another thread's mutex, so it
 * panics like every other misuse.
 */
#include "lock/ulInt.h"
#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

// Wraps the owner-aware mutex of ulInt.h in a heap-allocated lock with the common header. Creation
// readies the mutex before MXUserInitHeader enters the lock into the process-wide list. Acquire,
// try and query go straight to the MXRecLock helpers, while release and destroy first test the
// owner or the count and panic on misuse.
void
MXUserDumpExclLock(MXUserHeader *header)
{
   MXUserExclLock *lock = (MXUserExclLock *)header;

   MXUserDumpHeader("MXUserDumpExclLock", "Exclusive lock", header);
   Warning("\tlock count %d\n", MXRecLockCount(&lock->recursor));
   Warning("\taddress of owner data %p\n", (void *)&lock->recursor.owner);
}

static MXUserExclLock *
MXUserCreateExclLockAt(const char *name, MXUserLockRank rank, const void *creator)
{
   MXUserExclLock *lock = (MXUserExclLock *)Util_SafeCalloc(1, sizeof *lock);

   if (!MXRecLockInit(&lock->recursor)) {
      Panic_Fatal("%s: native lock initialization routine failed\n",
                  "MXUser_CreateExclLock");
   }
   MXUserInitHeader(&lock->header, name, "X", creator, MXUSER_TYPE_EXCL, rank,
                    MXUserDumpExclLock);
   return lock;
}

extern "C" {

MXUserExclLock *
MXUser_CreateExclLock(const char *name, MXUserLockRank rank)
{
   // Taken in the exported function itself, so it is an address in the caller's code; with a NULL
   // name it ends up in the lock's name.
   return MXUserCreateExclLockAt(name, rank, __builtin_return_address(0));
}

void
MXUser_DestroyExclLock(MXUserExclLock *lock)
{
   if (lock == NULL) {
      return;
   }
   // The caller's own holds count too: after two acquires and one release the count is 1 and this
   // panics.
   if (MXRecLockCount(&lock->recursor) > 0) {
      MXUserDumpAndPanic(&lock->header, "%s: Destroy of an acquired exclusive lock\n",
                         "MXUser_DestroyExclLock");
   }
   pthread_mutex_destroy(&lock->recursor.mutex);
   // Unlinked before the memory goes, or the list would keep pointers into freed storage.
   MXUserRemoveFromList(&lock->header);
   lock->header.signature = 0;
   free(lock->header.name);
   free(lock);
}

void
MXUser_AcquireExclLock(MXUserExclLock *lock)
{
   MXRecLockAcquire(&lock->recursor);
}

bool
MXUser_TryAcquireExclLock(MXUserExclLock *lock)
{
   // For the owner this succeeds and raises the count, so each true result needs its own release.
   return MXRecLockTryAcquire(&lock->recursor);
}

void
MXUser_ReleaseExclLock(MXUserExclLock *lock)
{
   if (!MXRecLockIsOwner(&lock->recursor)) {
      MXUserDumpAndPanic(&lock->header, "%s: Release of an unacquired exclusive lock\n",
                         "MXUser_ReleaseExclLock");
   }
   MXRecLockRelease(&lock->recursor);
}

bool
MXUser_IsCurThreadHoldingExclLock(MXUserExclLock *lock)
{
   return MXRecLockIsOwner(&lock->recursor);
}

MXUserExclLock *
MXUser_CreateSingletonExclLock(MXUserExclLock **location, const char *name,
                               MXUserLockRank rank)
{
   // Read outside the lambda, where it would yield the lambda's caller instead of the code asking
   // for the singleton.
   const void *creator = __builtin_return_address(0);
   return MXUserSingleton(location,
                          [&] { return MXUserCreateExclLockAt(name, rank, creator); },
                          MXUser_DestroyExclLock);
}

} // extern "C"
