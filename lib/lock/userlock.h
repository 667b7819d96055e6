/*
 * Named locks over POSIX threads: exclusive and recursive locks, read-write
 * locks, counting semaphores and condition variables.
 *
 * Every lock (condition variables excepted) carries a name, a rank, a type
 * signature and a serial number and sits in one process-wide list of locks.
 * Ranks are recorded and shown in dumps; no operation compares them, so lock
 * order stays the callers' discipline.  Misuse (destroying a held lock,
 * releasing a lock the calling thread does not hold, re-entering or upgrading
 * a read-write lock, a failing native call) is never reported to the caller:
 * the lock is described in the log and the process panics.
 *
 * An exclusive lock may be re-entered by its owner (re-entry is counted); a
 * recursive lock is the same plus a reference count, and may instead be bound
 * to a mutex of a host environment through the hooks of MXUser_InstallHooks.
 * Locks that must exist once are made by the CreateSingleton* calls, which
 * install the lock at a location by compare-and-swap.
 *
 * The library also keeps the process's in-panic flag (set first by every
 * panic).
 */
#ifndef LOCK_USERLOCK_H
#define LOCK_USERLOCK_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t MXUserLockRank;

typedef struct MXUserExclLock MXUserExclLock;
typedef struct MXUserRecLock MXUserRecLock;
typedef struct MXUserRWLock MXUserRWLock;
typedef struct MXUserSemaphore MXUserSemaphore;
typedef struct MXUserCondVar MXUserCondVar;

/* Lock types, the top four bits of a lock's signature. */
#define MXUSER_TYPE_RW      1
#define MXUSER_TYPE_REC     2
#define MXUSER_TYPE_EXCL    4
#define MXUSER_TYPE_SEMA    5
#define MXUSER_TYPE_CONDVAR 6

/* Queries of MXUser_IsCurThreadHoldingRWLock. */
#define MXUSER_RW_FOR_READ  0
#define MXUSER_RW_FOR_WRITE 1
#define MXUSER_RW_LOCKED    2

/* Exclusive lock.  A NULL name gives "X-<address of the creating code>". */
MXUserExclLock *MXUser_CreateExclLock(const char *name, MXUserLockRank rank);
void MXUser_DestroyExclLock(MXUserExclLock *lock);
void MXUser_AcquireExclLock(MXUserExclLock *lock);
bool MXUser_TryAcquireExclLock(MXUserExclLock *lock);
void MXUser_ReleaseExclLock(MXUserExclLock *lock);
bool MXUser_IsCurThreadHoldingExclLock(MXUserExclLock *lock);
MXUserExclLock *MXUser_CreateSingletonExclLock(MXUserExclLock **location,
                                               const char *name, MXUserLockRank rank);

/* Recursive lock.  A NULL name gives "R-<address of the creating code>";
 * the lock starts with one reference, dropped by MXUser_DestroyRecLock. */
MXUserRecLock *MXUser_CreateRecLock(const char *name, MXUserLockRank rank);
void MXUser_DestroyRecLock(MXUserRecLock *lock);
void MXUser_IncRefRecLock(MXUserRecLock *lock);
void MXUser_DecRefRecLock(MXUserRecLock *lock);
void MXUser_AcquireRecLock(MXUserRecLock *lock);
bool MXUser_TryAcquireRecLock(MXUserRecLock *lock);
void MXUser_ReleaseRecLock(MXUserRecLock *lock);
bool MXUser_IsCurThreadHoldingRecLock(MXUserRecLock *lock);
MXUserRecLock *MXUser_CreateSingletonRecLock(MXUserRecLock **location,
                                             const char *name, MXUserLockRank rank);
MXUserLockRank MXUser_GetRecLockRank(MXUserRecLock *lock);
void *MXUser_GetRecLockExternal(MXUserRecLock *lock);
/* NULL unless the five external-mutex hooks are installed. */
MXUserRecLock *MXUser_BindExternalRecLock(void *externalMutex, MXUserLockRank rank);

/* Read-write lock.  A thread can neither re-enter nor upgrade it.
 * A NULL name gives "RW-<address of the creating code>". */
MXUserRWLock *MXUser_CreateRWLock(const char *name, MXUserLockRank rank);
void MXUser_DestroyRWLock(MXUserRWLock *lock);
void MXUser_AcquireForRead(MXUserRWLock *lock);
void MXUser_AcquireForWrite(MXUserRWLock *lock);
void MXUser_ReleaseRWLock(MXUserRWLock *lock);
bool MXUser_IsCurThreadHoldingRWLock(MXUserRWLock *lock, uint32_t queryType);
MXUserRWLock *MXUser_CreateSingletonRWLock(MXUserRWLock **location,
                                           const char *name, MXUserLockRank rank);

/* Counting semaphore, starting at 0.  A NULL name gives "Sema-<address>". */
MXUserSemaphore *MXUser_CreateSemaphore(const char *name, MXUserLockRank rank);
void MXUser_DestroySemaphore(MXUserSemaphore *sema);
void MXUser_DownSemaphore(MXUserSemaphore *sema);
/* FALSE when the time ran out, TRUE when one was taken. */
bool MXUser_TimedDownSemaphore(MXUserSemaphore *sema, uint32_t msecWait);
bool MXUser_TimedDownSemaphoreNS(MXUserSemaphore *sema, uint64_t nsecWait);
bool MXUser_TryDownSemaphore(MXUserSemaphore *sema);
void MXUser_UpSemaphore(MXUserSemaphore *sema);
MXUserSemaphore *MXUser_CreateSingletonSemaphore(MXUserSemaphore **location,
                                                 const char *name, MXUserLockRank rank);

/* Condition variable tied to one lock; waits keep the lock's recursion count.
 * A timed wait does not tell whether it was woken or timed out. */
MXUserCondVar *MXUser_CreateCondVarExclLock(MXUserExclLock *lock);
MXUserCondVar *MXUser_CreateCondVarRecLock(MXUserRecLock *lock);
void MXUser_WaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar);
void MXUser_WaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar);
void MXUser_TimedWaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar,
                                     uint32_t msecWait);
void MXUser_TimedWaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar,
                                    uint32_t msecWait);
void MXUser_SignalCondVar(MXUserCondVar *condVar);
void MXUser_BroadcastCondVar(MXUserCondVar *condVar);
void MXUser_DestroyCondVar(MXUserCondVar *condVar);

/*
 * Hooks of a host environment: external mutexes behind bound recursive locks,
 * a panic routine and an in-panic query.  Installed once; a second call (or a
 * call after any hook is in place) changes nothing.
 */
typedef void (*MXUserAcquireHook)(void *externalMutex);
typedef void (*MXUserReleaseHook)(void *externalMutex);
typedef bool (*MXUserTryAcquireHook)(void *externalMutex);
typedef bool (*MXUserIsHeldHook)(void *externalMutex);
typedef const char *(*MXUserNameHook)(void *externalMutex);
typedef void (*MXUserPanicHook)(const char *format, va_list args);
typedef bool (*MXUserInPanicHook)(void);

void MXUser_InstallHooks(void *context, uintptr_t contextValue,
                         MXUserAcquireHook acquire, MXUserReleaseHook release,
                         MXUserTryAcquireHook tryAcquire, MXUserIsHeldHook isHeld,
                         MXUserNameHook name, MXUserPanicHook panic,
                         MXUserInPanicHook inPanic);

bool MXUser_InPanic(void);
/* Called first by every panic: sets the in-panic flag, then runs the panic
 * hook (when installed) with the same arguments. */
void MXUser_SetInPanic(const char *format, va_list args);

/* Statistics are off in this system; the mode stays 0. */
#define MXUSER_STAT_CLASS_NONE 0

#ifdef __cplusplus
}
#endif

#endif
