/*
 * The Tarn core's small thread services: named API threads, launching a
 * program fully detached from this process, splitting a command line, the
 * level-triggered done event of a job, and the configuration lookups with
 * the API's own overrides.
 *
 * A thread started here shows "tarn-<name>" as its kernel name while its
 * main procedure runs and gets its previous name back afterwards.
 */
#ifndef CASTWELL_CASTWELLTHREADS_H
#define CASTWELL_CASTWELLTHREADS_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "thread/syncEvent.h"

#ifdef __cplusplus
#include <atomic>
extern "C" {
typedef std::atomic<bool> CastwellAtomicBool;
#else
typedef _Atomic bool CastwellAtomicBool;
#endif

typedef struct CastwellThread CastwellThread;
typedef void (*CastwellThreadMainFn)(CastwellThread *thread);

/* Owned by the starter; freed by CastwellThreadsStopThread, or by
 * CastwellThreadsFreeThread once a thread that ended by itself is done. */
struct CastwellThread {
   pthread_t threadId;               /* stored before the thread runs */
   CastwellThreadMainFn mainProc;
   CastwellAtomicBool stopRequested; /* polled by the main procedure */
   void *data;
   char name[32];
   bool joinable;
};

CastwellThread *CastwellThreadsStartThreadInternal(CastwellThreadMainFn mainProc, void *data,
                                                   const char *name);
void CastwellThreadsStopThread(CastwellThread *thread);
void CastwellThreadsFreeThread(CastwellThread *thread);
bool CastwellThreadsIsCurrentThread(pthread_t threadId);

/* The program runs without a parent in this process and without
 * LD_LIBRARY_PATH.  FALSE when it could not be started. */
bool CastwellLaunchDetached(const char *path, char *const argv[], bool quiet);
/* As above; the program gets "--fd" N before its last argument (argv[argIndex - 1])
 * and reads text from descriptor N. */
bool CastwellLaunchDetachedWithFdPipe(const char *path, int argIndex, char *const argv[],
                                      const char *text, bool quiet);

/* Splits line in place; *argv (heap, the caller frees the array) points into
 * it.  0 arguments for an empty line or an unclosed quote. */
int CastwellSplitCommandLine(char *line, int *count, char ***argv);

/* The done event: a signal is remembered until consumed. */
typedef struct TarnSyncEvent {
   bool usePipe;
   bool initialized;
   pthread_mutex_t mutex;
   pthread_cond_t cond;
   bool signalled;
   SyncEvent pipeEvent;
} TarnSyncEvent;

bool TarnSyncEvent_Init(TarnSyncEvent *event);
void TarnSyncEvent_Destroy(TarnSyncEvent *event);
void TarnSyncEvent_Signal(TarnSyncEvent *event);
bool TarnSyncEvent_TryWait(TarnSyncEvent *event);
void TarnSyncEvent_Wait(TarnSyncEvent *event);

/* Configuration: the override's value when one was set, else the
 * preference, else the default.  The string is the caller's (free()). */
int32_t CastwellConfigGetInt(int32_t defaultValue, const char *key);
bool CastwellConfigGetBool(bool defaultValue, const char *key);
char *CastwellConfigGetString(const char *defaultValue, const char *key);
/*
 * One reader's kept answer for one key (zeroed before its first use; a
 * thread's own): the Get functions below answer from it while neither the
 * preferences nor the overrides changed since it was read, else read again.
 */
typedef struct CastwellConfigKept {
   uint64_t preferences;   /* Preference_ChangeCount when read; 0 for none */
   uint64_t overrides;
   int32_t defaultValue;
   int32_t value;
} CastwellConfigKept;

int32_t CastwellConfigGetIntKept(CastwellConfigKept *kept, int32_t defaultValue,
                                 const char *key);
bool CastwellConfigGetBoolKept(CastwellConfigKept *kept, bool defaultValue, const char *key);
void Tarn_SetConfigInt(const char *key, int32_t value);
void Tarn_SetConfigBool(const char *key, bool value);
void Tarn_SetConfigString(const char *key, const char *value);
/* Forgets every override. */
void CastwellConfigClearOverrides(void);

#ifdef __cplusplus
}
#endif

#endif
