/*
 * SyncEvent: an event one thread sets and another waits for, which a poll
 * loop can also watch as a descriptor.  A flag is the truth; a byte written
 * to a pipe on each clear-to-set change makes the read end readable, so
 * several signals before a wait collapse into one.  One consumer at a time.
 *
 * No Part of the system names a home for it; it lives in the foundation
 * beside the other thread helpers so that the automation core and the host
 * services can share it.
 */
#ifndef MISC_SYNCEVENT_H
#define MISC_SYNCEVENT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SyncEvent {
   uint32_t initialized;   /* 1 between a successful Init and Destroy */
   uint32_t signaled;      /* changed with atomic exchanges only */
   int32_t readFd;         /* non-blocking, close-on-exec; -1 when closed */
   int32_t writeFd;
} SyncEvent;

/* FALSE, with the event destroyed, when the pipe cannot be made. */
bool SyncEvent_Init(SyncEvent *event);
/* Harmless on an event whose Init failed or that was destroyed before. */
void SyncEvent_Destroy(SyncEvent *event);
/* The previous flag when it was set, else the result of write(). */
int SyncEvent_Signal(SyncEvent *event);
/* TRUE when the event was set; it is cleared. */
bool SyncEvent_TryWait(SyncEvent *event);
/* Blocks until the event is set and consumes it.  FALSE, at once, on an
 * event that is not initialised, and when poll() keeps failing on the read
 * end (a closed or invalid descriptor). */
bool SyncEvent_Wait(SyncEvent *event);
/* The read end, to be watched for readability. */
int SyncEvent_GetHandle(const SyncEvent *event);

#ifdef __cplusplus
}
#endif

#endif
