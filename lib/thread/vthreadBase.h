/*
 * Thread identity: every thread's POSIX id, its cached kernel thread id, the
 * name its log lines carry and its signal-handler depth.  All of it lives in
 * thread-local storage, so no call takes a lock.  The kernel id is re-read
 * after fork (when the process id changed).
 */
#ifndef MISC_VTHREADBASE_H
#define MISC_VTHREADBASE_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest thread name kept, without the NUL. */
#define VTHREADBASE_MAX_NAME 31

pthread_t VThreadBase_CurPthread(void);
/* The kernel thread id (gettid). */
uint32_t VThreadBase_CurID(void);
/* The thread's name; a thread never named is first named "host-<kernel id>". */
const char *VThreadBase_CurName(void);
/* Longer names are cut to VTHREADBASE_MAX_NAME characters. */
void VThreadBase_SetName(const char *name);
/* Names the thread "<prefix>-<kernel id>". */
void VThreadBase_SetNamePrefix(const char *prefix);
void VThreadBase_ForgetName(void);
bool VThreadBase_IsInSignal(void);
/* TRUE when entering a signal handler, FALSE when leaving it. */
void VThreadBase_SetIsInSignal(bool entering);
/* Keeps a thread just made by this one off the processor this one runs on,
 * where the scheduler often puts a new thread: work handed to a thread so
 * that it runs beside the caller's then does.  Nothing when the process may
 * run on one processor only. */
void VThreadBase_KeepOffCurrentProcessor(pthread_t thread);

#ifdef __cplusplus
}
#endif

#endif
