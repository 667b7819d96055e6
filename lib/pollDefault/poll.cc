/*
 * The Poll_ interface: a thin layer that forwards every call to the
 * installed implementation table, plus the convenience calls over class 0.
 * The table pointer is set by Poll_InitWithImpl and cleared by Poll_Exit; it
 * is read atomically so that a thread asking Poll_IsInitialized sees a
 * complete table or none.
 */
#include "pollDefault/poll.h"
#include "pollDefault/pollDefaultInt.h"

#include <stddef.h>

#include "log/log.h"
#include "core/panic.h"

namespace {

const PollImpl *installedImpl;
// Kept apart from the implementation table: it can be set before an engine is installed, and
// Poll_Exit leaves it in place.
PollTurnHook turnHook;

/* Few libraries queue work they own; a fixed table needs no allocation. */
constexpr int MAX_EXIT_HOOKS = 8;
constexpr MXUserLockRank EXIT_HOOKS_LOCK_RANK = 0xf0007060;
// Filled in on first use, so hooks can be added before any Poll_Init call.
MXUserExclLock *exitHooksLockStorage;
PollExitHook exitHooks[MAX_EXIT_HOOKS];
// Slots 0 to exitHookCount - 1 are in use, in the order added; both are touched only under the
// lock above.
int exitHookCount;

/* Holds the table's lock for a scope. */
class ExitHooksHeld {
public:
   ExitHooksHeld()
      : lock_(MXUser_CreateSingletonExclLock(&exitHooksLockStorage, "pollExitHooksLock",
                                             EXIT_HOOKS_LOCK_RANK))
   {
      MXUser_AcquireExclLock(lock_);
   }
   ~ExitHooksHeld() { MXUser_ReleaseExclLock(lock_); }
   // A copy would release the same lock a second time in its destructor.
   ExitHooksHeld(const ExitHooksHeld &) = delete;
   ExitHooksHeld &operator=(const ExitHooksHeld &) = delete;

private:
   MXUserExclLock *lock_;
};

/* Under no lock while they run: a hook calls back into the loop. */
void
RunExitHooks(void)
{
   // The hooks run from this copy, so one added by a running hook waits for the next Poll_Exit.
   // With three hooks the order is 2, 1, 0.
   PollExitHook hooks[MAX_EXIT_HOOKS];
   int n;
   {
      ExitHooksHeld held;
      n = exitHookCount;
      for (int i = 0; i < n; i++) {
         hooks[i] = exitHooks[i];
      }
   }
   for (int i = n - 1; i >= 0; i--) {
      hooks[i]();
   }
}

// For calls that need an engine: using them before initialisation or after Poll_Exit fails the
// VERIFY instead of calling through a null pointer.
const PollImpl *
Impl(void)
{
   const PollImpl *impl = __atomic_load_n(&installedImpl, __ATOMIC_ACQUIRE);
   VERIFY(impl != NULL);
   return impl;
}

// The default engine compares flags exactly on removal, so the add and remove calls both build
// them here. A periodic device gives 0x007 and a one-shot one 0x006; removing with the other
// periodic value finds nothing.
uint32_t
ConvenienceFlags(bool periodic)
{
   return POLL_FLAG_DEFAULT_CB | (periodic ? POLL_FLAG_PERIODIC : 0);
}

} // namespace

PollTurnHook
PollDefaultTurnHook(void)
{
   return __atomic_load_n(&turnHook, __ATOMIC_ACQUIRE);
}

extern "C" {

// The default loop reads the hook once on entry, so a change made while a loop runs takes effect
// at the next loop call on that thread.
void
Poll_SetTurnHook(PollTurnHook hook)
{
   __atomic_store_n(&turnHook, hook, __ATOMIC_RELEASE);
}

void
Poll_InitWithImpl(const PollImpl *impl)
{
   VERIFY(impl != NULL);
   // A second call leaves the first engine running and does not run the new table's init.
   if (__atomic_load_n(&installedImpl, __ATOMIC_ACQUIRE) != NULL) {
      Warning("POLL: already initialised; the first poll engine stays\n");
      return;
   }
   __atomic_store_n(&installedImpl, impl, __ATOMIC_RELEASE);
   impl->init();
}

void
Poll_InitDefault(void)
{
   Poll_InitDefaultEx(NULL);
}

void
Poll_InitDefaultEx(const PollOptions *options)
{
   // The default engine takes its options during init, so they must be stored before
   // Poll_InitWithImpl. The structure is copied, but whatever invokerData points to must stay
   // valid while callbacks run.
   if (__atomic_load_n(&installedImpl, __ATOMIC_ACQUIRE) == NULL) {
      PollDefaultSetOptions(options);
   }
   Poll_InitWithImpl(Poll_DefaultImpl());
}

bool
Poll_AddExitHook(PollExitHook hook)
{
   VERIFY(hook != NULL);
   ExitHooksHeld held;
   // Duplicates are looked for before the limit, so adding a known hook again succeeds even when
   // all eight slots are taken.
   for (int i = 0; i < exitHookCount; i++) {
      if (exitHooks[i] == hook) {
         return true;
      }
   }
   if (exitHookCount == MAX_EXIT_HOOKS) {
      return false;
   }
   exitHooks[exitHookCount++] = hook;
   return true;
}

bool
Poll_IsInitialized(void)
{
   return __atomic_load_n(&installedImpl, __ATOMIC_ACQUIRE) != NULL;
}

void
Poll_Exit(void)
{
   const PollImpl *impl = __atomic_load_n(&installedImpl, __ATOMIC_ACQUIRE);
   if (impl == NULL) {
      return;
   }
   // Hooks run while the table is still installed, because their Poll_ calls go through Impl().
   // The pointer is cleared last. Without an engine the function has already returned and no hook
   // runs.
   RunExitHooks();
   impl->exit();
   __atomic_store_n(&installedImpl, (const PollImpl *)NULL, __ATOMIC_RELEASE);
}

bool
Poll_QueueIdle(PollClassSet classSet)
{
   const PollImpl *impl = __atomic_load_n(&installedImpl, __ATOMIC_ACQUIRE);
   // The default table is never null, so this comparison also turns away the case of no engine,
   // and the default engine's state is not consulted when another one is installed.
   return impl == Poll_DefaultImpl() && PollDefaultQueueIdle(classSet);
}

bool
Poll_LockingEnabled(void)
{
   return Impl()->lockingEnabled();
}

void
Poll_LoopTimeout(bool loop, bool *exitFlag, PollClass cls, int timeoutUs)
{
   Impl()->loopTimeout(loop, exitFlag, cls, timeoutUs);
}

void
Poll_Loop(bool loop, bool *exitFlag, PollClass cls)
{
   Poll_LoopTimeout(loop, exitFlag, cls, POLL_DEFAULT_TIMEOUT_US);
}

PollStatus
Poll_Callback(PollClassSet classSet, uint32_t flags, PollerFunction f, void *clientData,
              PollEventType type, intptr_t info, MXUserRecLock *lock)
{
   return Impl()->callback(classSet, flags, f, clientData, type, info, lock);
}

bool
Poll_CallbackRemove(PollClassSet classSet, uint32_t flags, PollerFunction f,
                    void *clientData, PollEventType type)
{
   return Impl()->callbackRemove(classSet, flags, f, clientData, type);
}

bool
Poll_CallbackRemoveOneByCB(PollClassSet classSet, uint32_t flags, PollerFunction f,
                           PollEventType type, void **clientData)
{
   return Impl()->callbackRemoveOneByCB(classSet, flags, f, type, clientData);
}

void
Poll_NotifyChange(PollClassSet classSet)
{
   Impl()->notifyChange(classSet);
}

PollStatus
Poll_CB_Device(PollerFunction f, void *clientData, int fd, bool periodic)
{
   // The descriptor travels as info, and no lock is passed, so the callback fires without taking
   // one.
   return Poll_Callback(POLL_CS_MAIN, ConvenienceFlags(periodic) | POLL_FLAG_READ, f,
                        clientData, POLL_DEVICE, fd, NULL);
}

// The descriptor is not part of the match. If the same function and client data were registered
// for several descriptors, the default engine removes the newest, since its device queue is newest
// first.
bool
Poll_CB_DeviceRemove(PollerFunction f, void *clientData, bool periodic)
{
   return Poll_CallbackRemove(POLL_CS_MAIN, ConvenienceFlags(periodic) | POLL_FLAG_READ,
                              f, clientData, POLL_DEVICE);
}

PollStatus
Poll_CB_RTime(PollerFunction f, void *clientData, int64_t delayUs, bool periodic,
              MXUserRecLock *lock)
{
   // The delay also serves as the period: with 5000 and periodic set, the default engine re-arms
   // the timer 5000 microseconds after the time at which it fires, not after the old deadline.
   return Poll_Callback(POLL_CS_MAIN, ConvenienceFlags(periodic), f, clientData,
                        POLL_REALTIME, (intptr_t)delayUs, lock);
}

// Neither delay nor lock is compared. Among equal timers the default engine removes the one with
// the earliest deadline, as its queue is sorted that way.
bool
Poll_CB_RTimeRemove(PollerFunction f, void *clientData, bool periodic)
{
   return Poll_CallbackRemove(POLL_CS_MAIN, ConvenienceFlags(periodic), f, clientData,
                              POLL_REALTIME);
}

} // extern "C"
