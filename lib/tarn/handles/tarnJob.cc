/*
 * Handle events and jobs (see tarnJob.h).
 */
#include "tarn/handles/tarnJob.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <vector>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "log/log.h"

namespace {

// Node of the list that hangs off a handle state's subscribers field. Nodes are read and linked
// under the handle's lock; a delivery works on copies of proc and clientData, so a node can be
// deleted while its callback runs.
struct Subscriber {
   int32_t eventType;
   TarnEventProc proc;
   void *clientData;
   Subscriber *next;
};

// One undelivered event. It owns a reference on moreEventInfo, taken in Enqueue and given back
// after delivery, or in CastwellFreeHandleEvents when the handle goes first.
struct QueuedEvent {
   int32_t eventType;
   TarnHandle moreEventInfo;
   QueuedEvent *next;
};

// One record of results, normally for one VM: the VM, its error code, any gathered error context
// and whatever the Save and Append calls add.
struct TarnJobResult {
   TarnPropertyList list;
   TarnJobResult *next;
};

// The object behind a job handle, guarded by that handle's lock. Results are written to lastResult
// and read through currentResult, so a reader can stay on one record while new ones are appended.
struct TarnJob {
   CastwellHandleState *handleState;
   TarnJobResult *firstResult;
   TarnJobResult *lastResult;
   // Set to the first record opened and moved afterwards by TarnJob_SelectResult. NULL means that
   // no record has been opened since creation or the last reset.
   TarnJobResult *currentResult;
   // True while further calls may still be added. It holds back completion even when the two
   // counts already match, as they do at 0 and 0 right after a reset.
   bool waitingForAsynchCalls;
   int32_t numExpectedCalls;
   int32_t numCallbacksReceived;
   // Entries gathered before their record exists. The next TarnJob_StartAsynchOpResultsFromOneVM
   // moves them into the record it opens.
   TarnPropertyList errorContext;
   // The event is created by the first waiter, so a job that nobody waits for has none.
   // Signalling, resetting and destroying it must check this flag first.
   bool doneEventReady;
   TarnSyncEvent doneEvent;
   int32_t progressFlags;
   int64_t progressTotal;
   int64_t progressDone;
   // The highest percentage handed out so far, which keeps TarnJob_GetPercentDone from going
   // backwards.
   int32_t maxPercentReported;
};

/* The jobs whose waiters this thread wakes at the end of its deferral,
 * each pinned so that its event outlives a waiter that saw it complete. */
struct DeferredWakeUp {
   TarnSyncEvent *event;
   TarnHandle id;
};
// Nesting depth of the Begin/End pairs on this thread. Both variables are thread-local, so they
// need no lock and one thread's deferral does not hold back wake-ups made by another.
thread_local int tDeferDepth = 0;
thread_local std::vector<DeferredWakeUp> tDeferred;

bool ApiLogOn()
{
   return Tarn_GetDebugLevels().logLevel > 0;
}

// Scoped hold of a handle's lock. Holds nest on one thread, and the code relies on that: job
// methods call each other, and TQXI_ReportEvent, while they already hold the lock.
class Locked {
public:
   explicit Locked(CastwellHandleState *s) : s_(s) { CastwellSDKLockHandleState(s_); }
   ~Locked() { CastwellSDKUnlockHandleState(s_); }
   Locked(const Locked &) = delete;
   Locked &operator=(const Locked &) = delete;

private:
   CastwellHandleState *s_;
};

/* The job's state and object, or NULL with the failure logged. */
CastwellHandleState *LookupJob(TarnHandle job, TarnJob **out, const char *fn, int line)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(job, TARN_HANDLETYPE_JOB, &object);
   // A job handle whose object has not been attached yet is treated like a bad handle. The lookup
   // takes no reference, so the caller's own reference must keep the job alive while the result is
   // used.
   if (s == nullptr || object == nullptr) {
      TarnLogError(TARN_E_INVALID_ARG, fn, line, "tarnJob.cc", "Invalid job handle: %d.",
                   (int)job);
      return nullptr;
   }
   *out = static_cast<TarnJob *>(object);
   return s;
}

// A macro so that __func__ and __LINE__ name the calling method in the log, not LookupJob.
#define LOOKUP_JOB(job, out) LookupJob((job), (out), __func__, __LINE__)

void FreeResults(TarnJob *j)
{
   TarnJobResult *r = j->firstResult;
   while (r != nullptr) {
      TarnJobResult *next = r->next;
      CastwellFreePropertyListEntries(&r->list);
      delete r;
      r = next;
   }
   // All three pointers go together, since currentResult and lastResult point into the list just
   // deleted.
   j->firstResult = j->lastResult = j->currentResult = nullptr;
}

// The FreeObject slot of the job type. It deletes the records, the unused error context and the
// event if one was made; subscribers and queued events belong to the handle state and are freed by
// CastwellFreeHandleEvents.
void FreeJob(void *object)
{
   TarnJob *j = static_cast<TarnJob *>(object);
   FreeResults(j);
   CastwellFreePropertyListEntries(&j->errorContext);
   if (j->doneEventReady) {
      TarnSyncEvent_Destroy(&j->doneEvent);
   }
   delete j;
}

// Example: a new job expects 1 call and has received 0, so it is open; one finish makes it 1 of 1
// and complete. The test is >= because a result may be reported with no call expected, giving 1 of
// 0.
bool CompleteByCounts(const TarnJob *j)
{
   return !j->waitingForAsynchCalls && j->numCallbacksReceived >= j->numExpectedCalls;
}

// What a waiter waits for: the counts are met and the handle's queued events have been delivered,
// so TarnJob_Wait does not return while a queued completion callback is still running.
bool Complete(const TarnJob *j)
{
   return CompleteByCounts(j) && j->handleState->pendingEvents.load() == 0;
}

// Runs under the job's lock after each change that may complete the job, and does nothing until
// the counts are met. Calling it again is harmless to subscribers: the completed event closes the
// handle to later events, so a repeat merely signals the waiters again.
void ReportCompletion(CastwellHandleState *s, TarnJob *j)
{
   if (!CompleteByCounts(j)) {
      return;
   }
   if (Tarn_GetDebugLevels().logLevel > 0) {
      Log("%s. jobHandle = %d, numCallbacksReceived = %d\n", "CastwellJobReportCompletion",
          (int)s->id.load(), (int)j->numCallbacksReceived);
   }
   // Progress must be reported before completion, because reporting JOB_COMPLETED sets
   // CASTWELL_HANDLE_NO_MORE_EVENTS and later events are dropped. Setting done to the total lets
   // subscribers see a finished bar.
   if (CastwellCountEventSubscribers(s, TARN_EVENTTYPE_JOB_PROGRESS) > 0) {
      j->progressDone = j->progressTotal;
      TQXI_ReportEvent(s, TARN_EVENTTYPE_JOB_PROGRESS, 0);
   }
   TQXI_ReportEvent(s, TARN_EVENTTYPE_JOB_COMPLETED, 0);
   if (j->doneEventReady) {
      TarnHandle id = s->id.load();
      bool deferred = false;
      // Inside a deferral the wake-up is put off to TarnJob_EndDeferredWakeUps. If the pin or the
      // list entry cannot be had, the event is signalled at once instead, so no waiter is left
      // asleep.
      if (tDeferDepth > 0 && CastwellTryPinHandle(s, id)) {
         try {
            tDeferred.push_back(DeferredWakeUp{&j->doneEvent, id});
            deferred = true;
         } catch (const std::bad_alloc &) {
            Tarn_ReleaseHandle(id);
         }
      }
      if (!deferred) {
         TarnSyncEvent_Signal(&j->doneEvent);
      }
   }
}

TarnPropertyList *CurrentList(CastwellHandleState *s, TarnError *err)
{
   TarnJob *j = static_cast<TarnJob *>(s->typeObject);
   // Reading a property before any record exists gives TARN_E_BAD_VM_INDEX, the same error as
   // selecting a record that is not there.
   if (j == nullptr || j->currentResult == nullptr) {
      *err = TARN_E_BAD_VM_INDEX;
      return nullptr;
   }
   return &j->currentResult->list;
}

// Shared body of the property getters: it checks the out pointer, finds the current record and
// runs get on its list, with the lock held until get has returned.
template <typename T, typename Fn>
TarnError GetFromCurrent(CastwellHandleState *s, T *out, Fn get)
{
   if (out == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked l(s);
   TarnError err = TARN_OK;
   TarnPropertyList *list = CurrentList(s, &err);
   if (list == nullptr) {
      return err;
   }
   return get(list);
}

}  // namespace

extern "C" {

// Must be paired with TarnJob_EndDeferredWakeUps on the same thread. Between the two, jobs
// completed by this thread report their events as usual but their waiters sleep on.
void TarnJob_BeginDeferredWakeUps(void)
{
   tDeferDepth++;
}

void TarnJob_EndDeferredWakeUps(void)
{
   // Only the outermost end wakes anyone: from depth 2 the count drops to 1 and the call returns.
   // An end without a begin stops at the first test, so the depth does not go below zero.
   if (tDeferDepth <= 0 || --tDeferDepth > 0 || tDeferred.empty()) {
      return;
   }
   std::vector<DeferredWakeUp> due;
   // The list is moved out before the loop, so an entry added to tDeferred while handles are
   // signalled and released cannot disturb the vector being walked.
   due.swap(tDeferred);
   for (const DeferredWakeUp &w : due) {
      /* The pin keeps the job, and with it the event. */
      TarnSyncEvent_Signal(w.event);
      // Released after the signal, since this may be the job's last reference and the event lives
      // inside the job.
      Tarn_ReleaseHandle(w.id);
   }
   if (tDeferred.empty()) {
      due.clear();
      due.swap(tDeferred);   /* keeps the capacity for the next round */
   }
}

// The EventsDelivered slot, called by DeliverQueue when the pending count falls to zero. A waiter
// woken by the completion itself may have found events pending and gone back to sleep; this second
// signal lets it check again.
void TarnJob_EventsDelivered(CastwellHandleState *s)
{
   Locked l(s);
   TarnJob *j = static_cast<TarnJob *>(s->typeObject);
   if (j != nullptr && j->doneEventReady) {
      TarnSyncEvent_Signal(&j->doneEvent);
   }
}

TarnError TarnJob_GetIntegerProperty(CastwellHandleState *s, int32_t id, int32_t *v)
{
   return GetFromCurrent(s, v, [&](TarnPropertyList *l) {
      // The 0 is the index among the entries with this id, so the getters read the first one.
      // Further entries are reached with TarnJob_GetNthProperties.
      return TarnPropertyList_GetInteger(l, id, 0, v);
   });
}

TarnError TarnJob_GetStringProperty(CastwellHandleState *s, int32_t id, char **v)
{
   return GetFromCurrent(s, v, [&](TarnPropertyList *l) {
      return TarnPropertyList_GetString(l, id, 0, v);
   });
}

TarnError TarnJob_GetBoolProperty(CastwellHandleState *s, int32_t id, bool *v)
{
   return GetFromCurrent(s, v, [&](TarnPropertyList *l) {
      return TarnPropertyList_GetBool(l, id, 0, v);
   });
}

TarnError TarnJob_GetHandleProperty(CastwellHandleState *s, int32_t id, TarnHandle *v)
{
   return GetFromCurrent(s, v, [&](TarnPropertyList *l) {
      return TarnPropertyList_GetHandle(l, id, 0, v);
   });
}

TarnError TarnJob_GetInt64Property(CastwellHandleState *s, int32_t id, int64_t *v)
{
   return GetFromCurrent(s, v, [&](TarnPropertyList *l) {
      return TarnPropertyList_GetInt64(l, id, 0, v);
   });
}

TarnError TarnJob_GetBlobProperty(CastwellHandleState *s, int32_t id, int32_t *length, uint8_t **v)
{
   if (length == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   return GetFromCurrent(s, v, [&](TarnPropertyList *l) {
      // The size goes through a local that starts at 0, so *length is written on failure too.
      int size = 0;
      TarnError e = TarnPropertyList_GetBlob(l, id, 0, &size, v);
      *length = size;
      return e;
   });
}

}  // extern "C"

namespace {

/* Runs fn on the last opened record, under the job's lock. */
template <typename Fn>
void WithLastResult(TarnHandle job, Fn fn)
{
   TarnJob *j;
   CastwellHandleState *s = LookupJob(job, &j, "TarnJob_SaveResult", __LINE__);
   if (s == nullptr) {
      return;
   }
   Locked l(s);
   // With no record open, fn is not run and the caller is not told. Values therefore have to be
   // saved after TarnJob_StartAsynchOpResultsFromOneVM has opened a record.
   if (j->lastResult != nullptr) {
      fn(&j->lastResult->list);
   }
}

// Adds a new entry and returns it for the caller to fill in, or NULL when the append fails.
// Repeated ids are how one record carries a list of values.
TarnPropertyValue *Appended(TarnPropertyList *list, int32_t id, int32_t type)
{
   TarnPropertyValue *v = nullptr;
   if (TarnPropertyList_AppendProperty(list, id, type, &v) != TARN_OK) {
      return nullptr;
   }
   return v;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* Events                                                              */

namespace {

// Calls the subscribers of one event type on the current thread. The matches are copied under the
// lock and called without it, so a callback may subscribe or cancel on the same handle. One
// cancelled after the copy can still be called this once.
void ReportEventImpl(CastwellHandleState *s, int eventType, TarnHandle moreEventInfo)
{
   struct Copy {
      TarnEventProc proc;
      void *clientData;
   };
   // Up to 15 matches are copied on the stack and a 16th moves them all to the heap. The count and
   // the copy share one hold of the lock, so the number cannot change between the two passes.
   Copy onStack[15];
   std::vector<Copy> onHeap;
   Copy *copies = onStack;
   size_t n = 0;
   TarnHandle id;
   {
      Locked l(s);
      id = s->id.load();
      size_t matches = 0;
      for (Subscriber *sub = static_cast<Subscriber *>(s->subscribers); sub != nullptr;
           sub = sub->next) {
         matches += sub->eventType == eventType;
      }
      if (matches == 0) {
         return;
      }
      if (ApiLogOn()) {
         Log("%s: handleId=%d, eventType=%d, handleState=%p\n", "CastwellReportEventImpl",
             (int)id, eventType, (void *)s);
      }
      if (matches > 15) {
         onHeap.resize(matches);
         copies = onHeap.data();
      }
      for (Subscriber *sub = static_cast<Subscriber *>(s->subscribers); sub != nullptr;
           sub = sub->next) {
         if (sub->eventType == eventType) {
            copies[n++] = Copy{sub->proc, sub->clientData};
         }
      }
   }
   for (size_t i = 0; i < n; i++) {
      copies[i].proc(id, eventType, moreEventInfo, copies[i].clientData);
   }
}

/*
 * The subscribers run without the handle's lock: a job's subscriber takes
 * the VM's or the team's lock, and the VM side holds its own while it
 * reports to the job, so a subscriber run under the job's lock would take
 * the two in the other order.  One thread at a time delivers a handle's
 * queue (CASTWELL_HANDLE_DELIVERING, under the lock), so its events keep
 * their report order; a delivery op that finds another thread at it leaves
 * the queue to it, which looks again under the lock before it lets go.
 */
/* Under the handle's lock: the event waits on the handle's queue, its
 * handle held, and counts as pending until delivered. */
void Enqueue(CastwellHandleState *s, int eventType, TarnHandle moreEventInfo)
{
   // Matched by the release after delivery in DeliverQueue, or by the one in
   // CastwellFreeHandleEvents.
   Tarn_AddRefHandle(moreEventInfo);
   QueuedEvent *e = new QueuedEvent{eventType, moreEventInfo, nullptr};
   if (s->eventQueueTail == nullptr) {
      s->eventQueueHead = e;
   } else {
      static_cast<QueuedEvent *>(s->eventQueueTail)->next = e;
   }
   s->eventQueueTail = e;
   s->pendingEvents.fetch_add(1);
}

// Empties the handle's queue, oldest event first. The caller must not hold the handle's lock: one
// level is given up around each callback, and an outer hold would leave the callbacks running
// under it.
void DeliverQueue(CastwellHandleState *s)
{
   CastwellSDKLockHandleState(s);
   // fetch_or returns the flags as they were, so mine is true just for the thread that set the
   // bit. Any other thread skips the loop and leaves the flag alone.
   bool mine = (s->flags.fetch_or(CASTWELL_HANDLE_DELIVERING) & CASTWELL_HANDLE_DELIVERING) == 0;
   while (mine && s->eventQueueHead != nullptr) {
      QueuedEvent *e = static_cast<QueuedEvent *>(s->eventQueueHead);
      // The event is unlinked before the unlock, and the tail cleared with the last one, so that
      // an Enqueue made during the callback links to a live node.
      s->eventQueueHead = e->next;
      if (s->eventQueueHead == nullptr) {
         s->eventQueueTail = nullptr;
      }
      CastwellSDKUnlockHandleState(s);
      ReportEventImpl(s, e->eventType, e->moreEventInfo);
      Tarn_ReleaseHandle(e->moreEventInfo);
      delete e;
      CastwellSDKLockHandleState(s);
      // Counted down after the callback, not when the event is unlinked, so Complete stays false
      // while a subscriber runs. fetch_sub returns the old value: 1 means that this was the last
      // pending event.
      if (s->pendingEvents.fetch_sub(1) == 1 && s->ops != nullptr &&
          s->ops->EventsDelivered != nullptr) {
         s->ops->EventsDelivered(s);
      }
   }
   if (mine) {
      // Cleared under the same hold of the lock that found the queue empty. An event queued later
      // then finds the bit clear, and its own delivery handles it.
      s->flags.fetch_and(~CASTWELL_HANDLE_DELIVERING);
   }
   CastwellSDKUnlockHandleState(s);
}

// Body of the operation that TQXI_ReportEvent starts for each event it queues this way. The first
// to run may deliver several events, and those after it then find the queue empty and just finish.
void DeliverQueuedEvents(CastwellAsyncOp *op)
{
   CastwellHandleState *s = static_cast<CastwellHandleState *>(op->clientData);
   TarnHandle held = op->auxHandle2;
   DeliverQueue(s);
   CastwellSDKLockHandleState(s);
   /* The reference is given back here, not by the op's deletion.  The op's
    * clientData stays as it is while the op is listed: the host's abort
    * walks the list and reads it under the pool's lock, not this one; the
    * handle is released only once the op has left the list. */
   op->auxHandle2 = 0;
   CastwellSDKUnlockHandleState(s);
   CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
   Tarn_ReleaseHandle(held);
}

}  // namespace

extern "C" {

TarnError Tarn_SubscribeToEvents(TarnHandle handle, int eventType, TarnEventProc proc,
                                 void *clientData)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_ANY, nullptr);
   if (proc == nullptr || s == nullptr) {
      return TARN_OK;
   }
   Locked l(s);
   // Pushed at the front, so the newest subscriber is called first. The same triple added twice is
   // called twice and takes two cancels to remove.
   s->subscribers = new Subscriber{eventType, proc, clientData,
                                   static_cast<Subscriber *>(s->subscribers)};
   return TARN_OK;
}

// Removes one subscription whose type, proc and clientData all match, the newest if there are
// several. A delivery that has already copied the list may still call proc after this returns, so
// clientData must outlive it.
TarnError Tarn_CancelEventSubscription(TarnHandle handle, int eventType, TarnEventProc proc,
                                       void *clientData)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_ANY, nullptr);
   if (s == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "Invalid handle: %d.", (int)handle);
   }
   Locked l(s);
   // link points at the pointer that leads to the current node, so the head is removed in the same
   // way as a node further down.
   Subscriber **link = reinterpret_cast<Subscriber **>(&s->subscribers);
   for (; *link != nullptr; link = &(*link)->next) {
      Subscriber *sub = *link;
      if (sub->eventType == eventType && sub->proc == proc && sub->clientData == clientData) {
         *link = sub->next;
         delete sub;
         return TARN_OK;
      }
   }
   return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "No matching event subscription found.");
}

int CastwellCountEventSubscribers(CastwellHandleState *state, int eventType)
{
   if (state == nullptr) {
      return 0;
   }
   Locked l(state);
   // A deleted handle counts as having no subscribers, so callers skip the work of preparing an
   // event for it.
   if ((state->flags.load() & CASTWELL_HANDLE_DELETED) != 0) {
      return 0;
   }
   int n = 0;
   for (Subscriber *sub = static_cast<Subscriber *>(state->subscribers); sub != nullptr;
        sub = sub->next) {
      n += sub->eventType == eventType;
   }
   return n;
}

// Sends an event along one of three paths: at once on this thread, queued until the caller's last
// unlock, or queued for an asynchronous operation. With no subscriber, or once the handle is
// closed to events, it is dropped and TARN_OK returned.
TarnError TQXI_ReportEvent(CastwellHandleState *state, int eventType, TarnHandle moreEventInfo)
{
   if (state == nullptr) {
      return TARN_OK;
   }
   Locked l(state);
   if (ApiLogOn()) {
      Log("%s. Send event %d to handle %d.\n", "TQXI_ReportEvent", eventType,
          (int)state->id.load());
   }
   uint32_t flags = state->flags.load();
   if ((flags & (CASTWELL_HANDLE_DELETED | CASTWELL_HANDLE_NO_MORE_EVENTS)) != 0) {
      return TARN_OK;
   }
   // The handle is closed to later events before the subscribers are counted, so completion is
   // final even when nobody listens. The completed event itself passes, since flags was tested
   // above.
   if (eventType == TARN_EVENTTYPE_JOB_COMPLETED) {
      state->flags.fetch_or(CASTWELL_HANDLE_NO_MORE_EVENTS);
   }
   if (CastwellCountEventSubscribers(state, eventType) == 0) {
      return TARN_OK;
   }
   if (eventType == TARN_EVENTTYPE_CALLBACK_SIGNALLED || (CastwellGetConnectOptions() & 1u) != 0) {
      /*
       * Subscribers run without the handle's lock.  Held by the caller as
       * well (a job reports its completion under its own), the events wait
       * on the handle's queue for the caller's last unlock, on this thread.
       * A question from the VM is answered before the report returns: its
       * reporter reads the answer at once.
       */
      if (eventType != TARN_EVENTTYPE_CALLBACK_SIGNALLED && state->lockDepth > 1) {
         // Only the first event queued in a hold takes the reference. Example: progress and then
         // completion reported under one lock give two queued events, one reference and one
         // delivery.
         if ((state->flags.fetch_or(CASTWELL_HANDLE_DELIVER_AT_UNLOCK) &
              CASTWELL_HANDLE_DELIVER_AT_UNLOCK) == 0) {
            /* Given back by the delivery: the handle outlives its queue. */
            Tarn_AddRefHandle(state->id.load());
         }
         Enqueue(state, eventType, moreEventInfo);
         return TARN_OK;
      }
      CastwellSDKUnlockHandleState(state);
      ReportEventImpl(state, eventType, moreEventInfo);
      // Taken again so that l has a hold to give back when it goes out of scope.
      CastwellSDKLockHandleState(state);
      return TARN_OK;
   }
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_CALL_PROCEDURE,
                                                      DeliverQueuedEvents, nullptr, nullptr,
                                                      nullptr, 0);
   if (op == nullptr) {
      Log("%s: unable to allocate the delivery of event %d.\n", "TQXI_ReportEvent", eventType);
      return TARN_E_FAIL;
   }
   /* The op's reference keeps the handle (and its queue) until delivery. */
   Tarn_AddRefHandle(state->id.load());
   op->clientData = state;
   op->auxHandle2 = state->id.load();
   // Queued before the operation is started, so that the operation finds the event even if it runs
   // at once.
   Enqueue(state, eventType, moreEventInfo);
   CastwellAsyncOp_StartAsyncOp(op);
   return TARN_OK;
}

// Delivers what was queued under the caller's lock and gives back the single reference taken in
// TQXI_ReportEvent. That may be the last one, so state is not touched after the release.
void CastwellDeliverEventsAfterUnlock(CastwellHandleState *state)
{
   TarnHandle held = state->id.load();
   DeliverQueue(state);
   Tarn_ReleaseHandle(held);
}

// Drops the subscribers and the undelivered events without calling anyone, releasing the handle
// each event held. It takes no lock, so it is for a state that no other thread can still reach.
void CastwellFreeHandleEvents(CastwellHandleState *state)
{
   Subscriber *sub = static_cast<Subscriber *>(state->subscribers);
   while (sub != nullptr) {
      Subscriber *next = sub->next;
      delete sub;
      sub = next;
   }
   state->subscribers = nullptr;
   QueuedEvent *e = static_cast<QueuedEvent *>(state->eventQueueHead);
   while (e != nullptr) {
      QueuedEvent *next = e->next;
      Tarn_ReleaseHandle(e->moreEventInfo);
      delete e;
      e = next;
   }
   state->eventQueueHead = state->eventQueueTail = nullptr;
   state->pendingEvents.store(0);
}

/* ------------------------------------------------------------------ */
/* Jobs                                                                */

TarnError TarnJob_Create(TarnHandle *out)
{
   if (out == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "No out pointer.");
   }
   TarnHandle id = 0;
   CastwellHandleState *s = CastwellAllocateHandle(TARN_HANDLETYPE_JOB, nullptr, nullptr, &id);
   if (s == nullptr) {
      return TARN_LOG_ERROR(TARN_E_TOO_MANY_HANDLES, "Unable to allocate a job handle.");
   }
   TarnJob *j = new TarnJob();
   j->handleState = s;
   // A plain job stands for one operation, so one finish completes it. Jobs covering several calls
   // go through TarnJob_ResetForAsynchCalls, which sets this to 0 and counts up.
   j->numExpectedCalls = 1;
   TarnPropertyList_Initialize(&j->errorContext);
   {
      Locked l(s);
      s->typeObject = j;
   }
   *out = id;
   return TARN_OK;
}

// Subscribes proc to both completion and progress, so it has to tell them apart by the event type.
// A NULL proc gives a job without subscribers; a failure returns 0 and gives back the new job.
TarnHandle TarnJob_CreateJobWithCallback(TarnEventProc proc, void *clientData)
{
   TarnHandle job = 0;
   if (TarnJob_Create(&job) != TARN_OK) {
      return 0;
   }
   if (proc != nullptr &&
       (Tarn_SubscribeToEvents(job, TARN_EVENTTYPE_JOB_COMPLETED, proc, clientData) != TARN_OK ||
        Tarn_SubscribeToEvents(job, TARN_EVENTTYPE_JOB_PROGRESS, proc, clientData) != TARN_OK)) {
      Tarn_ReleaseHandle(job);
      return 0;
   }
   return job;
}

void TarnJob_StartAsynchOpResultsFromOneVM(TarnHandle job, TarnHandle vmHandle, TarnError err)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return;
   }
   Locked l(s);
   TarnJobResult *r = new TarnJobResult();
   TarnPropertyList_Initialize(&r->list);
   // A record without its VM and error code is not linked in, so the readers of the list do not
   // meet a half-filled one.
   if (TarnPropertyList_SetHandle(&r->list, TARN_PROPERTY_JOB_RESULT_VM_IN_GROUP, vmHandle) !=
          TARN_OK ||
       TarnPropertyList_SetInt64(&r->list, TARN_PROPERTY_JOB_RESULT_ERROR_CODE, (int64_t)err) !=
          TARN_OK) {
      CastwellFreePropertyListEntries(&r->list);
      delete r;
      return;
   }
   CastwellPropertyListMoveEntries(&j->errorContext, 0, &r->list);
   if (j->lastResult == nullptr) {
      j->firstResult = r;
   } else {
      j->lastResult->next = r;
   }
   j->lastResult = r;
   // The first record becomes the current one, so a job with a single result can be read without
   // selecting it.
   if (j->currentResult == nullptr) {
      j->currentResult = r;
   }
}

// Counts one call as finished, whether or not a record was opened for it, and completes the job
// when it was the last. Example: with 3 expected calls the third finish reports completion.
TarnError TarnJob_FinishAsynchOpResultsFromOneVM(TarnHandle job)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked l(s);
   j->numCallbacksReceived++;
   ReportCompletion(s, j);
   return TARN_OK;
}

TarnError TarnJob_ReportResultFromOneVM(TarnHandle job, TarnHandle vmHandle, TarnError err)
{
   TarnJob_StartAsynchOpResultsFromOneVM(job, vmHandle, err);
   return TarnJob_FinishAsynchOpResultsFromOneVM(job);
}

TarnError TarnJob_ReportIntegerResultFromOneVM(TarnHandle job, TarnHandle vmHandle,
                                               TarnError err, int32_t propertyId, int32_t value)
{
   // The order matters here and in the variants below: open the record, save the value, then
   // finish. The finish may wake a waiter, which reads the record at once.
   TarnJob_StartAsynchOpResultsFromOneVM(job, vmHandle, err);
   TarnJob_SaveIntegerResult(job, propertyId, value);
   return TarnJob_FinishAsynchOpResultsFromOneVM(job);
}

TarnError TarnJob_ReportStringResultFromOneVM(TarnHandle job, TarnHandle vmHandle,
                                              TarnError err, int32_t propertyId,
                                              const char *value)
{
   TarnJob_StartAsynchOpResultsFromOneVM(job, vmHandle, err);
   TarnJob_SaveStringResult(job, propertyId, value);
   return TarnJob_FinishAsynchOpResultsFromOneVM(job);
}

TarnError TarnJob_ReportBoolResultFromOneVM(TarnHandle job, TarnHandle vmHandle, TarnError err,
                                            int32_t propertyId, bool value)
{
   TarnJob_StartAsynchOpResultsFromOneVM(job, vmHandle, err);
   TarnJob_SaveBoolResult(job, propertyId, value);
   return TarnJob_FinishAsynchOpResultsFromOneVM(job);
}

TarnError TarnJob_ReportHandleResultFromOneVM(TarnHandle job, TarnHandle vmHandle,
                                              TarnError err, int32_t propertyId,
                                              TarnHandle value)
{
   TarnJob_StartAsynchOpResultsFromOneVM(job, vmHandle, err);
   TarnJob_SaveHandleResult(job, propertyId, value);
   return TarnJob_FinishAsynchOpResultsFromOneVM(job);
}

TarnError TarnJob_ResetForAsynchCalls(TarnHandle job)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked l(s);
   FreeResults(j);
   CastwellFreePropertyListEntries(&j->errorContext);
   if (j->doneEventReady) {
      // Takes back a signal left over from the earlier round, without blocking.
      TarnSyncEvent_TryWait(&j->doneEvent);
   }
   // From here the order is TarnJob_AddAsynchCall for each call and then
   // TarnJob_AllAsyncCallsHaveStarted, which clears this flag. Until then the job cannot complete
   // by its counts.
   j->waitingForAsynchCalls = true;
   j->numExpectedCalls = 0;
   j->numCallbacksReceived = 0;
   return TARN_OK;
}

TarnError TarnJob_AddAsynchCall(TarnHandle job)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked l(s);
   j->numExpectedCalls++;
   return TARN_OK;
}

TarnError TarnJob_AllAsyncCallsHaveStarted(TarnHandle job)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked l(s);
   // Calls may have finished while others were still being started. Example: one added and
   // finished gives 1 of 1, yet the job stayed open; with the flag cleared, the check below
   // completes it.
   j->waitingForAsynchCalls = false;
   // With nothing started and no result, an OK record is added so that TarnJob_GetError has
   // something to read instead of returning TARN_E_UNFINISHED_JOB. This completes the job at 1 of
   // 0, and the report below then sends no second event.
   if (j->numExpectedCalls == 0 && j->currentResult == nullptr) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_OK);
   }
   ReportCompletion(s, j);
   return TARN_OK;
}

TarnError TarnJob_Cancel(TarnHandle job)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked l(s);
   j->waitingForAsynchCalls = false;
   // Completes the job by making the counts equal. Running operations are not told to stop, and no
   // record is added, so TarnJob_GetError still gives TARN_E_UNFINISHED_JOB if none was opened.
   j->numCallbacksReceived = j->numExpectedCalls;
   ReportCompletion(s, j);
   return TARN_OK;
}

TarnError TarnJob_ReportEvent(TarnHandle job, int eventType)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   return TQXI_ReportEvent(s, eventType, 0);
}

// Uses the same test as a waiter, so it stays false after the last finish until the queued events
// have been delivered.
TarnError TarnJob_CheckCompletion(TarnHandle job, bool *complete)
{
   if (complete == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "No out pointer.");
   }
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked l(s);
   *complete = Complete(j);
   return TARN_OK;
}

TarnError TarnJob_GetError(TarnHandle job)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked l(s);
   // The error is that of the selected record, not a summary of all of them. After a job over
   // several VMs, the caller selects each record and asks again.
   if (j->currentResult == nullptr) {
      return TARN_E_UNFINISHED_JOB;
   }
   int64_t value = 0;
   TarnError err = TarnPropertyList_GetInt64(&j->currentResult->list,
                                             TARN_PROPERTY_JOB_RESULT_ERROR_CODE, 0, &value);
   // A failure to read the stored code is returned in its place; otherwise the 64-bit entry is
   // converted back to the error type it was saved from.
   return err != TARN_OK ? err : (TarnError)value;
}

TarnError TarnJob_WaitVargs(TarnHandle job, int32_t firstPropertyId, va_list args)
{
   static const char *fn = "TarnJob_WaitVargs";
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   TarnError result;
   va_list traceArgs;
   // The properties are read by walking args, which uses it up. The trace at the end has to walk
   // the same out pointers again and so needs its own copy.
   va_copy(traceArgs, args);
   if (s == nullptr) {
      result = TARN_E_INVALID_ARG;
      if (Tarn_GetDebugLevels().apiTraceLevel > 0) {
         Log("TarnApiLog: %s (%d, <BAD JOB HANDLE>) = %ld\n", "TarnJob_Wait", (int)job,
             (long)result);
      }
      va_end(traceArgs);
      return result;
   }
   {
      Locked l(s);
      // With this option bit clear, events are delivered by asynchronous operations. A wait on the
      // poll thread could hold up the very delivery it is waiting for, so it is refused.
      if ((CastwellGetConnectOptions() & 1u) == 0 && CastwellAsyncOp_IsPollThread()) {
         result = TARN_E_CANNOT_WAIT_IN_CALLBACK;
      } else if (!j->doneEventReady && !(j->doneEventReady = TarnSyncEvent_Init(&j->doneEvent))) {
         Log("Failed to initialize event for job handle %d\n", (int)job);
         result = TARN_E_FAIL;
      } else {
         if (Tarn_GetDebugLevels().logLevel > 0) {
            Log("%s. Start waiting. jobHandle = %d\n", fn, (int)job);
         }
         while (!Complete(j)) {
            // An old signal is cleared while the lock is held and the job is known to be
            // unfinished. Completion needs the lock, so a signal that comes after this belongs to
            // a newer state and ends the wait below. The loop then checks again, since events may
            // still be pending.
            TarnSyncEvent_TryWait(&j->doneEvent);
            CastwellSDKUnlockHandleState(s);
            TarnSyncEvent_Wait(&j->doneEvent);
            CastwellSDKLockHandleState(s);
         }
         result = TarnJob_GetError(job);
         if (Tarn_GetDebugLevels().logLevel > 0) {
            Log("%s. Finished waiting. jobHandle = %d, err = %ld (%s)\n", fn, (int)job,
                (long)result, Tarn_GetErrorName(result));
         }
         // Properties are read only when the job succeeded; on an error the caller's out pointers
         // are not filled in here.
         if (result == TARN_OK && firstPropertyId != 0) {
            result = Tarn_GetPropertiesImpl(s, firstPropertyId, args);
         }
      }
      if (Tarn_GetDebugLevels().apiTraceLevel > 0) {
         char buffer[2048];
         CastwellFormatPropertyListForTrace(buffer, sizeof buffer, result == TARN_OK, s,
                                            firstPropertyId, traceArgs);
         Log("TarnApiLog: %s (%d, %s) = %ld\n", "TarnJob_Wait", (int)job, buffer, (long)result);
      }
   }
   va_end(traceArgs);
   return result;
}

TarnError TarnJob_Wait(TarnHandle job, int32_t firstPropertyId, ...)
{
   va_list args;
   va_start(args, firstPropertyId);
   TarnError err = TarnJob_WaitVargs(job, firstPropertyId, args);
   va_end(args);
   return err;
}

TarnError TarnJob_GetNumResults(TarnHandle job, int32_t *count)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr || count == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked l(s);
   *count = j->numCallbacksReceived;
   return TARN_OK;
}

TarnError TarnJob_SelectResult(TarnHandle job, int32_t index)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked l(s);
   TarnJobResult *r = j->firstResult;
   // With two records, index 2 walks off the end to NULL. A negative index skips the loop and is
   // caught by the test below. Either way the current record stays selected.
   for (int32_t i = 0; r != nullptr && i < index; i++) {
      r = r->next;
   }
   if (r == nullptr || index < 0) {
      return TARN_E_BAD_VM_INDEX;
   }
   j->currentResult = r;
   return TARN_OK;
}

TarnError TarnJob_GetPercentDone(TarnHandle job, int32_t *percent)
{
   if (percent == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "No out pointer.");
   }
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked l(s);
   // 100 is given as soon as the counts are met, even if events are still pending.
   int32_t p = 100;
   if (!CompleteByCounts(j)) {
      p = 0;
      // A total of 0 would divide by zero and leaves 0. Example: 50 done of 200 gives 25. Done at
      // or past the total while calls are open also gives 0 here, and the maximum below then
      // decides.
      if (j->progressTotal != 0 && j->progressDone < j->progressTotal) {
         p = (int32_t)((float)j->progressDone / (float)j->progressTotal * 100.0f);
      }
   }
   // Example: after 25 was returned, a total raised to 400 with 50 done works out at 12, and 25 is
   // returned again.
   if (j->maxPercentReported > p) {
      p = j->maxPercentReported;
   }
   j->maxPercentReported = p;
   *percent = p;
   return TARN_OK;
}

// This and the other Save methods write to the record opened last, whichever one is selected for
// reading. They return nothing, so a failed set or a missing record goes unreported.
void TarnJob_SaveIntegerResult(TarnHandle job, int32_t propertyId, int32_t value)
{
   WithLastResult(job, [&](TarnPropertyList *l) { TarnPropertyList_SetInteger(l, propertyId, value); });
}

void TarnJob_SaveStringResult(TarnHandle job, int32_t propertyId, const char *value)
{
   WithLastResult(job, [&](TarnPropertyList *l) { TarnPropertyList_SetString(l, propertyId, value); });
}

void TarnJob_SaveBoolResult(TarnHandle job, int32_t propertyId, bool value)
{
   WithLastResult(job, [&](TarnPropertyList *l) { TarnPropertyList_SetBool(l, propertyId, value); });
}

void TarnJob_SaveHandleResult(TarnHandle job, int32_t propertyId, TarnHandle value)
{
   WithLastResult(job, [&](TarnPropertyList *l) { TarnPropertyList_SetHandle(l, propertyId, value); });
}

void TarnJob_SaveInt64Result(TarnHandle job, int32_t propertyId, int64_t value)
{
   WithLastResult(job, [&](TarnPropertyList *l) { TarnPropertyList_SetInt64(l, propertyId, value); });
}

void TarnJob_SaveBlobResult(TarnHandle job, int32_t propertyId, int32_t length,
                            const uint8_t *bytes)
{
   WithLastResult(job, [&](TarnPropertyList *l) {
      TarnPropertyList_SetBlob(l, propertyId, length, bytes);
   });
}

// The Append methods add a further entry under the id. TarnJob_GetNumProperties counts such
// entries and TarnJob_GetNthProperties reads them by index.
void TarnJob_AppendStringResult(TarnHandle job, int32_t propertyId, const char *value)
{
   WithLastResult(job, [&](TarnPropertyList *l) {
      TarnPropertyValue *v = Appended(l, propertyId, TARN_PROPERTYTYPE_STRING);
      if (v != nullptr) {
         TarnPropertySetStringValue(v, value, false);
      }
   });
}

void TarnJob_AppendBoolResult(TarnHandle job, int32_t propertyId, bool value)
{
   WithLastResult(job, [&](TarnPropertyList *l) {
      TarnPropertyValue *v = Appended(l, propertyId, TARN_PROPERTYTYPE_BOOL);
      if (v != nullptr) {
         v->value.boolValue = value;
      }
   });
}

void TarnJob_AppendIntegerResult(TarnHandle job, int32_t propertyId, int32_t value)
{
   WithLastResult(job, [&](TarnPropertyList *l) {
      TarnPropertyValue *v = Appended(l, propertyId, TARN_PROPERTYTYPE_INTEGER);
      if (v != nullptr) {
         v->value.intValue = value;
      }
   });
}

void TarnJob_AppendInt64Result(TarnHandle job, int32_t propertyId, int64_t value)
{
   WithLastResult(job, [&](TarnPropertyList *l) {
      TarnPropertyValue *v = Appended(l, propertyId, TARN_PROPERTYTYPE_INT64);
      if (v != nullptr) {
         v->value.int64Value = value;
      }
   });
}

int TarnJob_GetNumProperties(TarnHandle job, int32_t propertyId)
{
   // Stays 0 when the job is bad or has no record, so a loop over the count simply does not run.
   int n = 0;
   WithLastResult(job, [&](TarnPropertyList *l) { n = CastwellPropertyListCount(l, propertyId); });
   return n;
}

// Reads the index-th entry of each listed id from the last record, not the selected one. The
// arguments alternate id and out pointer and end with id 0, for example: id, &value, id, &value,
// 0.
TarnError TarnJob_GetNthPropertiesVargs(TarnHandle job, int index, int32_t propertyId,
                                        va_list args)
{
   if (index < 0) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "Negative index %d.", index);
   }
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked l(s);
   // Stands in for the missing record, so the lookups below report the absence through their own
   // error path.
   TarnPropertyList empty;
   TarnPropertyList_Initialize(&empty);
   TarnPropertyList *list = j->lastResult != nullptr ? &j->lastResult->list : &empty;
   for (int32_t id = propertyId; id != 0; id = va_arg(args, int32_t)) {
      const CastwellPropertyDefinition *d = CastwellFindPropertyDefinition(s, id);
      // The property's type decides how many arguments follow and what they point to. For an
      // unknown id the rest of the list cannot be read, so the method stops.
      if (d == nullptr || d->propertyType == 0 || d->propertyType > 6) {
         return TARN_E_UNRECOGNIZED_PROPERTY;
      }
      TarnError err;
      switch (d->propertyType) {
      case TARN_PROPERTYTYPE_INTEGER:
         err = TarnPropertyList_GetInteger(list, id, index, va_arg(args, int32_t *));
         break;
      case TARN_PROPERTYTYPE_STRING:
         err = TarnPropertyList_GetString(list, id, index, va_arg(args, char **));
         break;
      case TARN_PROPERTYTYPE_BOOL:
         err = TarnPropertyList_GetBool(list, id, index, va_arg(args, bool *));
         break;
      case TARN_PROPERTYTYPE_HANDLE:
         err = TarnPropertyList_GetHandle(list, id, index, va_arg(args, TarnHandle *));
         break;
      case TARN_PROPERTYTYPE_INT64:
         err = TarnPropertyList_GetInt64(list, id, index, va_arg(args, int64_t *));
         break;
      // A blob takes two arguments, the size pointer first and then the data pointer. Both must be
      // fetched to keep the walk in step, even when the size pointer is NULL.
      default: {
         int32_t *size = va_arg(args, int32_t *);
         uint8_t **data = va_arg(args, uint8_t **);
         int n = 0;
         err = TarnPropertyList_GetBlob(list, id, index, &n, data);
         if (size != nullptr) {
            *size = n;
         }
         break;
      }
      }
      // Stops at the first failure; the values read before it stay in the caller's variables.
      if (err != TARN_OK) {
         return err;
      }
   }
   return TARN_OK;
}

TarnError TarnJob_GetNthProperties(TarnHandle job, int index, int32_t propertyId, ...)
{
   va_list args;
   va_start(args, propertyId);
   TarnError err = TarnJob_GetNthPropertiesVargs(job, index, propertyId, args);
   va_end(args);
   return err;
}

TarnError TarnJob_TransferResults(TarnHandle fromJob, int32_t propertyId, TarnHandle toJob)
{
   TarnJob *from, *to;
   CastwellHandleState *fs = LOOKUP_JOB(fromJob, &from);
   CastwellHandleState *ts = LOOKUP_JOB(toJob, &to);
   if (fs == nullptr || ts == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked lf(fs);
   Locked lt(ts);
   // Entries move from the last record of one job to the last record of the other, so each job
   // must have opened at least one.
   if (from->firstResult == nullptr || to->firstResult == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   CastwellPropertyListMoveEntries(&from->lastResult->list, propertyId, &to->lastResult->list);
   return TARN_OK;
}

TarnError TarnJob_DeserializePropertyListToJob(TarnHandle job, const char *buffer,
                                               size_t length)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Locked l(s);
   // Without a record there is nowhere to put the entries: the buffer is ignored and TARN_OK
   // returned.
   if (j->lastResult == nullptr) {
      return TARN_OK;
   }
   return TarnPropertyList_Deserialize(&j->lastResult->list, buffer, length,
                                       TARN_PROPLIST_STRICT_UTF8);
}

void TarnJob_AddStringErrorContext(TarnHandle job, int32_t propertyId, const char *text)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return;
   }
   Locked l(s);
   // Kept with the job until the next record is opened, so the context has to be added before the
   // result it belongs to is reported. With a NULL text the entry is still appended, just with no
   // text set.
   TarnPropertyValue *v = Appended(&j->errorContext, propertyId, TARN_PROPERTYTYPE_STRING);
   if (v != nullptr && text != nullptr) {
      TarnPropertySetStringValue(v, text, false);
   }
}

// Turns a message text into an error code and, for a missing or locked file, attaches the file's
// name to the job. Call it before reporting the result, which picks the name up.
bool TarnJob_TranslateMsgPostErrorWithContext(const char *messageText, TarnError *error,
                                              TarnHandle job)
{
   if (error == nullptr) {
      TARN_LOG_ERROR(TARN_E_INVALID_ARG, "No error pointer.");
      return false;
   }
   char *fileName = nullptr;
   bool translated = Tarn_TranslateMsgPostError(messageText, error, &fileName);
   uint16_t code = TARN_ERROR_CODE(*error);
   if (translated && fileName != nullptr && job != 0 &&
       (code == TARN_E_FILE_NOT_FOUND || code == TARN_E_FILE_ALREADY_LOCKED)) {
      TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, fileName);
   }
   // The translated file name belongs to this method, whether or not it was added to the job; free
   // accepts NULL.
   free(fileName);
   return translated;
}

void TarnJob_SetProgressTotal(TarnHandle job, int64_t total)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return;
   }
   Locked l(s);
   // Changes the scale without reporting an event; subscribers hear of it with the next progress
   // report.
   j->progressTotal = total;
}

void TarnJob_SetProgressDone(TarnHandle job, int64_t done)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return;
   }
   Locked l(s);
   // A negative value leaves the figure as it was and still sends the event below, which makes it
   // a way to announce progress without new numbers.
   if (done >= 0) {
      j->progressDone = done;
   }
   TQXI_ReportEvent(s, TARN_EVENTTYPE_JOB_PROGRESS, 0);
}

void TarnJob_SetEstimatedProgress(TarnHandle job, int32_t flags, int32_t percent)
{
   TarnJob *j;
   CastwellHandleState *s = LOOKUP_JOB(job, &j);
   if (s == nullptr) {
      return;
   }
   Locked l(s);
   // Flags add up over the calls and are not cleared here. The total becomes 100, so percent is
   // stored directly as the amount done.
   j->progressFlags |= flags;
   j->progressTotal = 100;
   if (percent >= 0) {
      j->progressDone = percent;
   }
   TQXI_ReportEvent(s, TARN_EVENTTYPE_JOB_PROGRESS, 0);
}

// Fills the job type's operation slots. No setter is installed, so job properties are changed
// through the methods above; slots not named here keep what the caller put in them.
void CastwellJobFillTypeOps(CastwellHandleOps *ops)
{
   ops->GetIntegerProperty = TarnJob_GetIntegerProperty;
   ops->GetStringProperty = TarnJob_GetStringProperty;
   ops->GetBoolProperty = TarnJob_GetBoolProperty;
   ops->GetHandleProperty = TarnJob_GetHandleProperty;
   ops->GetInt64Property = TarnJob_GetInt64Property;
   ops->GetBlobProperty = TarnJob_GetBlobProperty;
   ops->EventsDelivered = TarnJob_EventsDelivered;
   ops->FreeObject = FreeJob;
}

}  // extern "C"
