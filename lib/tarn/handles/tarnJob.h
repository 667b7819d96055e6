/*
 * Handle events and jobs.
 *
 * Any handle carries event subscriptions.  A reported event is delivered at
 * once on the reporting thread (event 4, or caller-driven mode) or queued on
 * the handle and delivered by an asynchronous operation of op code 21 on a
 * poll thread; queued callbacks run with the handle's lock held once by the
 * delivering thread.  Event 2 is delivered once and nothing after it.
 *
 * A job (handle type 6) gathers one result record per VM (a property list
 * that starts with 3001 the VM handle and 3000 the error) and completes once:
 * when no more calls are being added, every expected result has arrived and
 * its queued events have been delivered.  TarnJob_Wait blocks for that,
 * except on a poll thread (28).
 *
 * Rule for callers: never call TarnJob_* on another handle while holding a
 * VM or team lock that a subscriber takes.
 */
#ifndef CASTWELL_CASTWELLJOB_H
#define CASTWELL_CASTWELLJOB_H

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "tarn/handles/tarnHandle.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_EVENTTYPE_JOB_COMPLETED 2
#define TARN_EVENTTYPE_JOB_PROGRESS  3
#define TARN_EVENTTYPE_CALLBACK_SIGNALLED 4

typedef void (*TarnEventProc)(TarnHandle handle, int eventType, TarnHandle moreEventInfo,
                              void *clientData);

/* Events. */
TarnError Tarn_SubscribeToEvents(TarnHandle handle, int eventType, TarnEventProc proc,
                                 void *clientData);
TarnError Tarn_CancelEventSubscription(TarnHandle handle, int eventType, TarnEventProc proc,
                                       void *clientData);
TarnError TQXI_ReportEvent(CastwellHandleState *state, int eventType, TarnHandle moreEventInfo);
int CastwellCountEventSubscribers(CastwellHandleState *state, int eventType);
/* Delivers the events queued for the last unlock of the handle's lock
 * (CASTWELL_HANDLE_DELIVER_AT_UNLOCK), on the unlocking thread, with the
 * lock given back; gives back the reference the queueing took. */
void CastwellDeliverEventsAfterUnlock(CastwellHandleState *state);
/* Frees the subscribers and the undelivered events of a handle being freed. */
void CastwellFreeHandleEvents(CastwellHandleState *state);

/* Jobs: creation and completion. */
TarnError TarnJob_Create(TarnHandle *out);
TarnHandle TarnJob_CreateJobWithCallback(TarnEventProc proc, void *clientData);
void TarnJob_StartAsynchOpResultsFromOneVM(TarnHandle job, TarnHandle vmHandle, TarnError err);
TarnError TarnJob_FinishAsynchOpResultsFromOneVM(TarnHandle job);
TarnError TarnJob_ReportResultFromOneVM(TarnHandle job, TarnHandle vmHandle, TarnError err);
TarnError TarnJob_ReportIntegerResultFromOneVM(TarnHandle job, TarnHandle vmHandle,
                                               TarnError err, int32_t propertyId,
                                               int32_t value);
TarnError TarnJob_ReportStringResultFromOneVM(TarnHandle job, TarnHandle vmHandle,
                                              TarnError err, int32_t propertyId,
                                              const char *value);
TarnError TarnJob_ReportBoolResultFromOneVM(TarnHandle job, TarnHandle vmHandle, TarnError err,
                                            int32_t propertyId, bool value);
TarnError TarnJob_ReportHandleResultFromOneVM(TarnHandle job, TarnHandle vmHandle,
                                              TarnError err, int32_t propertyId,
                                              TarnHandle value);
TarnError TarnJob_ResetForAsynchCalls(TarnHandle job);
TarnError TarnJob_AddAsynchCall(TarnHandle job);
TarnError TarnJob_AllAsyncCallsHaveStarted(TarnHandle job);
TarnError TarnJob_Cancel(TarnHandle job);
TarnError TarnJob_ReportEvent(TarnHandle job, int eventType);

/* Waiting and state. */
TarnError TarnJob_Wait(TarnHandle job, int32_t firstPropertyId, ...);
TarnError TarnJob_WaitVargs(TarnHandle job, int32_t firstPropertyId, va_list args);
TarnError TarnJob_CheckCompletion(TarnHandle job, bool *complete);
TarnError TarnJob_GetError(TarnHandle job);
TarnError TarnJob_GetNumResults(TarnHandle job, int32_t *count);
TarnError TarnJob_SelectResult(TarnHandle job, int32_t index);
TarnError TarnJob_GetPercentDone(TarnHandle job, int32_t *percent);

/* Results, on the last opened record. */
void TarnJob_SaveIntegerResult(TarnHandle job, int32_t propertyId, int32_t value);
void TarnJob_SaveStringResult(TarnHandle job, int32_t propertyId, const char *value);
void TarnJob_SaveBoolResult(TarnHandle job, int32_t propertyId, bool value);
void TarnJob_SaveHandleResult(TarnHandle job, int32_t propertyId, TarnHandle value);
void TarnJob_SaveInt64Result(TarnHandle job, int32_t propertyId, int64_t value);
void TarnJob_SaveBlobResult(TarnHandle job, int32_t propertyId, int32_t length,
                            const uint8_t *bytes);
void TarnJob_AppendStringResult(TarnHandle job, int32_t propertyId, const char *value);
void TarnJob_AppendBoolResult(TarnHandle job, int32_t propertyId, bool value);
void TarnJob_AppendIntegerResult(TarnHandle job, int32_t propertyId, int32_t value);
void TarnJob_AppendInt64Result(TarnHandle job, int32_t propertyId, int64_t value);
int TarnJob_GetNumProperties(TarnHandle job, int32_t propertyId);
TarnError TarnJob_GetNthProperties(TarnHandle job, int index, int32_t propertyId, ...);
TarnError TarnJob_GetNthPropertiesVargs(TarnHandle job, int index, int32_t propertyId,
                                        va_list args);
TarnError TarnJob_TransferResults(TarnHandle fromJob, int32_t propertyId, TarnHandle toJob);
TarnError TarnJob_DeserializePropertyListToJob(TarnHandle job, const char *buffer,
                                               size_t length);
void TarnJob_AddStringErrorContext(TarnHandle job, int32_t propertyId, const char *text);
bool TarnJob_TranslateMsgPostErrorWithContext(const char *messageText, TarnError *error,
                                              TarnHandle job);

/* Progress. */
void TarnJob_SetProgressTotal(TarnHandle job, int64_t total);
void TarnJob_SetProgressDone(TarnHandle job, int64_t done);
void TarnJob_SetEstimatedProgress(TarnHandle job, int32_t flags, int32_t percent);

/* The job type's property getters: occurrence 0 of the id in the selected
 * result record (8000 when none is selected); strings and blobs are copies the
 * caller frees, a handle comes with a reference of its own. */
TarnError TarnJob_GetIntegerProperty(CastwellHandleState *state, int32_t propertyId,
                                     int32_t *value);
TarnError TarnJob_GetStringProperty(CastwellHandleState *state, int32_t propertyId,
                                    char **value);
TarnError TarnJob_GetBoolProperty(CastwellHandleState *state, int32_t propertyId, bool *value);
TarnError TarnJob_GetHandleProperty(CastwellHandleState *state, int32_t propertyId,
                                    TarnHandle *value);
TarnError TarnJob_GetInt64Property(CastwellHandleState *state, int32_t propertyId,
                                   int64_t *value);
TarnError TarnJob_GetBlobProperty(CastwellHandleState *state, int32_t propertyId,
                                  int32_t *length, uint8_t **value);
/* Called when the job's queued events have all been delivered: wakes a waiter. */
void TarnJob_EventsDelivered(CastwellHandleState *state);

/* Between these two (nested, per thread) a job completed on this thread
 * wakes its waiter only at the outermost TarnJob_EndDeferredWakeUps, once
 * the caller has let go of the locks the woken thread takes next: it then
 * runs at once instead of waking only to block on one of them. */
void TarnJob_BeginDeferredWakeUps(void);
void TarnJob_EndDeferredWakeUps(void);

/* The job type's operation slots (installed by CastwellInitHandleTypes). */
void CastwellJobFillTypeOps(CastwellHandleOps *ops);

#ifdef __cplusplus
}
#endif

#endif
