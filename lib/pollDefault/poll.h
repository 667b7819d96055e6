/*
 * The poll loop: the event engine every program waits in.  Code registers a
 * PollerFunction with client data to run when a timer expires, when a file
 * descriptor becomes readable or writable, or on every turn of the loop; a
 * thread that wants to wait runs the loop for one poll class until its exit
 * flag reads 1 or a time-out passes.  A single-threaded program waits by
 * stepping the loop itself; a threaded one may run it on several threads at
 * once.
 *
 * Poll_* is a thin layer over an installable implementation table; the
 * default implementation (Poll_InitDefault) is built on poll(2) with one
 * process-wide state under one lock, released while waiting and while a
 * callback runs, so callbacks may register and remove callbacks freely.
 *
 * Callbacks must not throw.  One that does is stopped at the callback
 * boundary: the exception is logged and dropped and the loop carries on as if
 * the callback had returned, with its counts, flags and lock intact.
 */
#ifndef POLLDEFAULT_POLL_H
#define POLLDEFAULT_POLL_H

#include <stdbool.h>
#include <stdint.h>

#include "lock/userlock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PollerFunction)(void *clientData);

/* The queue of a callback. */
typedef enum PollEventType {
   POLL_REALTIME = 1,   /* timer; info is the delay in microseconds */
   POLL_DEVICE = 2,     /* file descriptor; info is the descriptor */
   POLL_MAIN_LOOP = 3,  /* every turn; info is the order increment (0: front) */
} PollEventType;

/* Poll classes: a loop serves one class; a registration names a set. */
typedef uint32_t PollClass;
typedef uint64_t PollClassSet;

#define POLL_NUM_CLASSES 6
#define POLL_CLASS_MAIN  0
#define POLL_CLASS_SET(c) ((PollClassSet)1 << (c))
#define POLL_CS_MAIN     POLL_CLASS_SET(POLL_CLASS_MAIN)

/* Callback flags. */
#define POLL_FLAG_PERIODIC     0x001   /* stays registered after firing */
#define POLL_FLAG_DEFAULT_CB   0x002   /* set by the convenience calls; not interpreted */
#define POLL_FLAG_READ         0x004   /* device: wait for readable */
#define POLL_FLAG_WRITE        0x008   /* device: wait for writable */
#define POLL_FLAG_SOCKET       0x010   /* used by asynchronous sockets; not interpreted */
#define POLL_FLAG_QUIET_BADFD  0x100   /* device: no warning for an invalid descriptor */

/* Registration results. */
typedef enum PollStatus {
   POLL_SUCCESS = 0,
   POLL_LIMIT = 3,      /* a class's descriptor table or the main-loop queue is full */
} PollStatus;

/* Most descriptors per class and most main-loop callbacks. */
#define POLL_MAX_ENTRIES 4095

/* Time-out of Poll_Loop, in microseconds. */
#define POLL_DEFAULT_TIMEOUT_US 1000000

/*
 * The implementation table.  info is the descriptor of a device callback,
 * the delay in microseconds of a timer and the order increment of a
 * main-loop callback.  lock, when given, is try-acquired around every firing;
 * a firing whose lock is busy is skipped and retried on a later turn.
 */
typedef struct PollImpl {
   void (*init)(void);
   void (*exit)(void);
   void (*loopTimeout)(bool loop, bool *exitFlag, PollClass cls, int timeoutUs);
   PollStatus (*callback)(PollClassSet classSet, uint32_t flags, PollerFunction f,
                          void *clientData, PollEventType type, intptr_t info,
                          MXUserRecLock *lock);
   bool (*callbackRemove)(PollClassSet classSet, uint32_t flags, PollerFunction f,
                          void *clientData, PollEventType type);
   bool (*callbackRemoveOneByCB)(PollClassSet classSet, uint32_t flags,
                                 PollerFunction f, PollEventType type,
                                 void **clientData);
   bool (*lockingEnabled)(void);
   void (*notifyChange)(PollClassSet classSet);
} PollImpl;

/* Calls every callback instead of the plain call f(clientData). */
typedef void (*PollCallbackInvoker)(PollerFunction f, void *clientData,
                                    void *invokerData);

/* Options of Poll_InitDefaultEx: six words, the middle two the invoker. */
typedef struct PollOptions {
   uintptr_t reserved0;
   uintptr_t reserved1;
   PollCallbackInvoker invoker;
   void *invokerData;
   uintptr_t reserved4;
   uintptr_t reserved5;
} PollOptions;

void Poll_InitWithImpl(const PollImpl *impl);
void Poll_InitDefault(void);
void Poll_InitDefaultEx(const PollOptions *options);
bool Poll_IsInitialized(void);
void Poll_Exit(void);
bool Poll_LockingEnabled(void);

/*
 * Runs the loop for one class.  With loop FALSE it makes one turn: main-loop
 * callbacks, due timers, then at most one wait of up to timeoutUs (0: no
 * wait; negative: no limit but the next timer) for ready descriptors, no wait
 * when the turn already ran a one-shot callback.  With
 * loop TRUE it turns until *exitFlag reads 1.  exitFlag may be NULL; a thread
 * other than the loop's that sets it should call Poll_NotifyChange so that
 * the loop looks at it at once.
 */
void Poll_LoopTimeout(bool loop, bool *exitFlag, PollClass cls, int timeoutUs);
void Poll_Loop(bool loop, bool *exitFlag, PollClass cls);

PollStatus Poll_Callback(PollClassSet classSet, uint32_t flags, PollerFunction f,
                         void *clientData, PollEventType type, intptr_t info,
                         MXUserRecLock *lock);
/* Removes the first matching registration; TRUE when one was removed. */
bool Poll_CallbackRemove(PollClassSet classSet, uint32_t flags, PollerFunction f,
                         void *clientData, PollEventType type);
/* Matches any client data and hands it back. */
bool Poll_CallbackRemoveOneByCB(PollClassSet classSet, uint32_t flags, PollerFunction f,
                                PollEventType type, void **clientData);
/* Wakes the threads waiting in the classes of the set. */
void Poll_NotifyChange(PollClassSet classSet);

/* Conveniences over class 0. */
PollStatus Poll_CB_Device(PollerFunction f, void *clientData, int fd, bool periodic);
bool Poll_CB_DeviceRemove(PollerFunction f, void *clientData, bool periodic);
PollStatus Poll_CB_RTime(PollerFunction f, void *clientData, int64_t delayUs,
                         bool periodic, MXUserRecLock *lock);
bool Poll_CB_RTimeRemove(PollerFunction f, void *clientData, bool periodic);

/*
 * Work a library keeps per thread outside the loop's queues (requests that
 * finished at once and wait for their completion): the default loop asks
 * the hook at every turn, with run FALSE whether the calling thread has such
 * work (a turn then does not wait), and with run TRUE, outside its lock, to
 * do it.  One hook per process; NULL removes it.
 */
typedef bool (*PollTurnHook)(bool run);
void Poll_SetTurnHook(PollTurnHook hook);

/*
 * Work a library has queued on the loop and still owns (a record holding
 * references) would be lost with the queues when the loop stops: Poll_Exit
 * runs every added hook, newest first, while the engine still serves calls,
 * so a hook can take its callbacks back (Poll_CallbackRemove) and finish or
 * free what they hold.  A hook stays added for the life of the process and
 * runs at every Poll_Exit; adding one twice adds it once.  FALSE when the
 * table of hooks is full.
 */
typedef void (*PollExitHook)(void);
bool Poll_AddExitHook(PollExitHook hook);

/*
 * TRUE when nothing waits to run in the classes of the set: no main-loop
 * callback, no timer due, no work of the turn hook for this thread.  Then
 * a callback that is about to hand on input it already holds may do so at
 * once instead of on the next turn, since that turn would run nothing
 * before it.  FALSE whenever that cannot be told (another poll engine).
 */
bool Poll_QueueIdle(PollClassSet classSet);

/* The default implementation's table, for Poll_InitWithImpl and wrappers. */
const PollImpl *Poll_DefaultImpl(void);

#ifdef __cplusplus
}
#endif

#endif
