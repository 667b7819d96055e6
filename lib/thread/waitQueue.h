/*
 * SyncWaitQ: a wait queue whose waiters get a descriptor that becomes
 * readable when the queue is woken, so that waiting fits into a poll loop.
 * An anonymous queue works over an eventfd (or a non-blocking pipe where
 * eventfds are missing); a named queue over FIFOs "<prefix>.<sequence in hex>"
 * in the file system.
 *
 * Every wake-up advances the sequence number; a waiter that raced with a
 * wake-up still gets a descriptor that is readable at once.  Any thread may
 * add, remove and wake.
 */
#ifndef MISC_WAITQUEUE_H
#define MISC_WAITQUEUE_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SyncWaitQ {
   bool initialized;
   bool usesEventFd;
   uint32_t waiters;        /* atomic: set by Add, cleared by WakeUp */
   uint64_t seq;            /* atomic: advanced by every wake-up */
   char *pathName;          /* named queue: the prefix; NULL when anonymous */
   /* Anonymous queue: the eventfd in the low word, or the pipe's read end in
    * the low and write end in the high word; exchanged as one word. */
   uint64_t fds;
   /* Anonymous queue: held by an add from reading fds until its duplicate
    * exists, and by a wake-up for the exchange, so that a wake-up never
    * closes the descriptor an add is about to duplicate. */
   pthread_mutex_t fdsLock;
} SyncWaitQ;

/* pathName NULL makes an anonymous queue.  FALSE when no descriptor could be
 * made. */
bool SyncWaitQ_Init(SyncWaitQ *queue, const char *pathName);
void SyncWaitQ_Destroy(SyncWaitQ *queue);
/* A descriptor that becomes readable at the next wake-up, or -1. */
int SyncWaitQ_Add(SyncWaitQ *queue);
/* Closes a descriptor from SyncWaitQ_Add. */
bool SyncWaitQ_Remove(SyncWaitQ *queue, int fd);
/* Wakes every waiter; TRUE on success or when nobody waits. */
bool SyncWaitQ_WakeUp(SyncWaitQ *queue);

/* Panics for ENFILE and EMFILE; returns for any other error. */
void SyncWaitQPanicOnFdLimit(int error);
/* TRUE on failure (both ends closed), as the system call convention. */
bool SyncWaitQCreateNonBlockingPipe(int pair[2]);

#ifdef __cplusplus
}
#endif

#endif
