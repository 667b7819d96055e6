/*
 * Recursive locks: an exclusive lock plus a reference count, or a lock bound
 * to an external mutex of a host environment, whose every operation goes to
 * the hooks.  The lock is freed when its last reference is dropped; bound
 * locks never enter the list of locks.
 */
#include "lock/ulInt.h"
#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "string/str.h"

// Gives a re-entrant lock shared ownership by counting references, and lets the same type stand
// for an external mutex. A non-NULL vmmLock marks the bound kind, and acquire, try, release and
// query test it first to choose between MXUserHookTable and the built-in recursor. Destroy and
// DecRef both end in MXUserCondDestroyRecLock, which frees the lock with the last reference.
void
MXUserDumpRecLock(MXUserHeader *header)
{
   MXUserRecLock *lock = (MXUserRecLock *)header;

   MXUserDumpHeader("MXUserDumpRecLock", "Recursive lock", header);
   Warning("\treference count %u\n", lock->refCount.load());
   if (lock->vmmLock != NULL) {
      Warning("\tvmmLock %p\n", lock->vmmLock);
   } else {
      Warning("\tlock count %d\n", MXRecLockCount(&lock->recursor));
      Warning("\taddress of owner data %p\n", (void *)&lock->recursor.owner);
   }
}

static MXUserRecLock *
MXUserCreateRecLockAt(const char *name, MXUserLockRank rank, const void *creator)
{
   MXUserRecLock *lock = (MXUserRecLock *)Util_SafeCalloc(1, sizeof *lock);

   if (!MXRecLockInit(&lock->recursor)) {
      Panic_Fatal("%s: native lock initialization routine failed\n",
                  "MXUser_CreateRecLock");
   }
   lock->vmmLock = NULL;
   // The creator's reference, which MXUser_DestroyRecLock gives back.
   lock->refCount.store(1);
   MXUserInitHeader(&lock->header, name, "R", creator, MXUSER_TYPE_REC, rank,
                    MXUserDumpRecLock);
   return lock;
}

void
MXUserCondDestroyRecLock(MXUserRecLock *lock)
{
   // fetch_sub returns the value before the subtraction: with two references it yields 2 and the
   // lock lives on, with one it yields 1 and this thread alone goes on to free it.
   if (lock->refCount.fetch_sub(1) != 1) {
      return;
   }
   // A bound lock never had its recursor mutex initialized and was never put on the list, so both
   // steps must be skipped for it.
   if (lock->vmmLock == NULL) {
      if (MXRecLockCount(&lock->recursor) > 0) {
         MXUserDumpAndPanic(&lock->header, "%s: Destroy of an acquired recursive lock\n",
                            "MXUserCondDestroyRecLock");
      }
      pthread_mutex_destroy(&lock->recursor.mutex);
      MXUserRemoveFromList(&lock->header);
   }
   lock->header.signature = 0;
   free(lock->header.name);
   free(lock);
}

extern "C" {

MXUserRecLock *
MXUser_CreateRecLock(const char *name, MXUserLockRank rank)
{
   return MXUserCreateRecLockAt(name, rank, __builtin_return_address(0));
}

void
MXUser_DestroyRecLock(MXUserRecLock *lock)
{
   if (lock != NULL) {
      MXUserCondDestroyRecLock(lock);
   }
}

void
MXUser_IncRefRecLock(MXUserRecLock *lock)
{
   // The caller must already have a reference that keeps the lock alive during this call.
   lock->refCount.fetch_add(1);
}

void
MXUser_DecRefRecLock(MXUserRecLock *lock)
{
   MXUserCondDestroyRecLock(lock);
}

void
MXUser_AcquireRecLock(MXUserRecLock *lock)
{
   // The hook needs no NULL test here, since MXUser_BindExternalRecLock refuses to make a bound
   // lock while one of the five hooks is absent.
   if (lock->vmmLock != NULL) {
      MXUserHookTable.acquire(lock->vmmLock);
      return;
   }
   MXRecLockAcquire(&lock->recursor);
}

bool
MXUser_TryAcquireRecLock(MXUserRecLock *lock)
{
   if (lock->vmmLock != NULL) {
      return MXUserHookTable.tryAcquire(lock->vmmLock);
   }
   return MXRecLockTryAcquire(&lock->recursor);
}

void
MXUser_ReleaseRecLock(MXUserRecLock *lock)
{
   if (lock->vmmLock != NULL) {
      MXUserHookTable.release(lock->vmmLock);
      return;
   }
   // Tested only for built-in locks; for a bound lock the release above goes to the hook without
   // an ownership check here.
   if (!MXRecLockIsOwner(&lock->recursor)) {
      MXUserDumpAndPanic(&lock->header, "%s: Release of an unacquired recursive lock\n",
                         "MXUser_ReleaseRecLock");
   }
   MXRecLockRelease(&lock->recursor);
}

bool
MXUser_IsCurThreadHoldingRecLock(MXUserRecLock *lock)
{
   if (lock->vmmLock != NULL) {
      return MXUserHookTable.isHeld(lock->vmmLock);
   }
   return MXRecLockIsOwner(&lock->recursor);
}

MXUserRecLock *
MXUser_CreateSingletonRecLock(MXUserRecLock **location, const char *name,
                              MXUserLockRank rank)
{
   const void *creator = __builtin_return_address(0);
   // A lock already at the location is returned without a new reference, so its users share one
   // unless they call MXUser_IncRefRecLock. A thread that loses the race drops the sole reference
   // of its own lock, which frees it.
   return MXUserSingleton(location,
                          [&] { return MXUserCreateRecLockAt(name, rank, creator); },
                          MXUser_DestroyRecLock);
}

MXUserLockRank
MXUser_GetRecLockRank(MXUserRecLock *lock)
{
   return lock->header.rank;
}

void *
MXUser_GetRecLockExternal(MXUserRecLock *lock)
{
   return lock->vmmLock;
}

MXUserRecLock *
MXUser_BindExternalRecLock(void *externalMutex, MXUserLockRank rank)
{
   const MXUserHooks *h = &MXUserHookTable;
   // The panic and in-panic hooks are not required, as no operation on a bound lock uses them.
   if (externalMutex == NULL || h->acquire == NULL || h->release == NULL ||
       h->tryAcquire == NULL || h->isHeld == NULL || h->name == NULL) {
      return NULL;
   }

   MXUserRecLock *lock = (MXUserRecLock *)Util_SafeCalloc(1, sizeof *lock);
   const char *extName = h->name(externalMutex);
   // An external name "disk" becomes "disk *"; without a name the mutex address is used. The
   // string belongs to the lock and is freed with it.
   lock->header.name = extName != NULL ? Str_SafeAsprintf(NULL, "%s *", extName)
                                       : Str_SafeAsprintf(NULL, "MX_%p", externalMutex);
   // The header is filled in by hand because MXUserInitHeader would also enter the lock into the
   // list.
   lock->header.signature = MXUserGetSignature(MXUSER_TYPE_REC);
   lock->header.rank = rank;
   lock->header.serialNumber = MXUserAllocSerialNumber();
   lock->header.dumpFunc = MXUserDumpRecLock;
   lock->vmmLock = externalMutex;
   lock->refCount.store(1);
   // Zeroed memory is not the no-owner mark, so that is stored explicitly; the mutex beside it
   // stays uninitialized and must not be locked.
   lock->recursor.owner.store(MXUSER_NO_OWNER);
   return lock;
}

} // extern "C"
