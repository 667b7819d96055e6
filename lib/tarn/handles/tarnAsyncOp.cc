/*
 * The asynchronous-operation engine and its poll threads (see
 * tarnAsyncOp.h).
 */
#include "tarn/handles/tarnAsyncOp.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "asyncsocket/asyncsocket.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/vm/tarnReply.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnTables.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "crypto/crypto.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "vmdb/vmdb.h"

namespace {

// Three seconds, in the microseconds NowUs returns. The worker callback compares its running time
// with this after an op has run, so a single slow op can run past it.
constexpr int64_t kYieldAfterUs = 3000000;
// These flags and the class set below are passed both when the worker callback is registered and
// when it is removed, so that the removal names the same registration.
constexpr uint32_t kWorkerFlags = POLL_FLAG_PERIODIC | POLL_FLAG_DEFAULT_CB | POLL_FLAG_READ;
constexpr PollClassSet kWorkerClasses = 0x3;

// Statistics of one opcode, guarded by the list lock once the engine is published. hasEstimate and
// estimateMs come from the small table in CastwellAsyncOp_StartWorkerThread; averageTicks is
// sumTicks / count and replaces the estimate as soon as one op of that opcode has finished.
struct Timing {
   bool hasEstimate;
   int32_t estimateMs;
   int64_t count;
   int64_t sumTicks;
   int64_t totalMs;
   int32_t averageTicks;
};

struct ThreadPool {
   // Bit 0 selects the mode without poll threads: CastwellAsyncOp_WakeWorker then runs the queue
   // in the calling thread instead of signalling workEvent.
   uint32_t options;
   SyncEvent workEvent;
   SyncEvent opsChangedEvent;
   // Counted under the list lock by the flush functions; Claim signals opsChangedEvent just when
   // this is above zero.
   int32_t numFlushWaiters;
   int32_t numPollThreads;
   CastwellThread **pollThreads;
   MXUserRecLock *listLock;
   // Both lists are singly linked through op->next, so an op can be on one of them at a time;
   // CASTWELL_ASYNCOP_ACTIVE in its flags tells which. Pending is a first-in, first-out queue
   // whose head and tail are null together; active takes new ops at its head.
   CastwellAsyncOp *pendingHead;
   CastwellAsyncOp *pendingTail;
   CastwellAsyncOp *activeHead;
   std::atomic<uint32_t> nextCookie;
   Timing timing[CASTWELL_ASYNCOP_MAX_OPCODE + 1];
   bool recordTimes;
   bool logTimes;
   bool fakeProgress;
   int32_t fakeIntervalMs;
   // Guarded by the list lock. It keeps a second progress timer from being registered while one is
   // outstanding.
   bool timerArmed;
   // Set once the poll threads are gone. From then on CastwellAsyncOp_StartAsyncOp no longer
   // queues an op but ends it, or runs it if it is a procedure call, in the caller's thread.
   bool stopping;
};

std::atomic<ThreadPool *> engine{nullptr};

/* Threads outside the pool (copy, clone and connect threads, the caller's)
 * reach the engine too; each holds a pin while it uses it, and the stop
 * waits for the pins of other threads before it frees the engine. */
std::atomic<int> enginePins{0};
// Pins held by the current thread. The stop holds one itself and may be reached with others on its
// stack, so it waits until the total equals its own count rather than zero: with 3 pins in total
// and 1 of its own, it waits for the other 2.
thread_local int ownPins = 0;

class EnginePin {
public:
   EnginePin()
   {
      // The pin is counted before the pointer is read. The other way round, a stop could clear the
      // pointer, see no foreign pin and free the engine between the two steps, leaving this thread
      // with a dangling pool.
      enginePins.fetch_add(1);
      ownPins++;
      pool = engine.load();
   }
   ~EnginePin()
   {
      ownPins--;
      enginePins.fetch_sub(1);
   }
   EnginePin(const EnginePin &) = delete;
   EnginePin &operator=(const EnginePin &) = delete;

   ThreadPool *pool;
};

// Monotonic, so durations and the yield check are not disturbed when the wall clock is set.
int64_t NowUs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int DebugLevel()
{
   return Tarn_GetDebugLevels().logLevel;
}

const char *OpName(const CastwellAsyncOp *op)
{
   return Tarn_GetCommandName(op->opCode);
}

bool HasTiming(int32_t opCode)
{
   return opCode >= 0 && opCode <= CASTWELL_ASYNCOP_MAX_OPCODE;
}

// Scoped hold of the list lock. The lock order is VM and job locks first, then this one, so code
// inside such a scope must not complete an op or take those locks.
class ListLock {
public:
   explicit ListLock(ThreadPool *p) : p_(p) { MXUser_AcquireRecLock(p_->listLock); }
   ~ListLock() { MXUser_ReleaseRecLock(p_->listLock); }
   ListLock(const ListLock &) = delete;
   ListLock &operator=(const ListLock &) = delete;

private:
   ThreadPool *p_;
};

CastwellHandleState *VmState(const CastwellAsyncOp *op)
{
   return op->vm != nullptr ? static_cast<CastwellVMEngineView *>(op->vm)->handleState : nullptr;
}

/* Unlinks op from the list that holds it; TRUE when it was on one. */
bool Unlink(ThreadPool *p, CastwellAsyncOp *op)
{
   // The flag picks the list to search, so it has to change together with the list membership,
   // under the list lock. An op that is on neither list, such as a delayed or detached one, is
   // simply not found and false comes back.
   if ((op->flags & CASTWELL_ASYNCOP_ACTIVE) != 0) {
      for (CastwellAsyncOp **link = &p->activeHead; *link != nullptr; link = &(*link)->next) {
         if (*link == op) {
            *link = op->next;
            op->next = nullptr;
            return true;
         }
      }
      return false;
   }
   CastwellAsyncOp *prev = nullptr;
   for (CastwellAsyncOp *o = p->pendingHead; o != nullptr; prev = o, o = o->next) {
      if (o == op) {
         if (prev == nullptr) {
            p->pendingHead = op->next;
         } else {
            prev->next = op->next;
         }
         // Removing the last op moves the tail back to its predecessor, which is null when the op
         // was also the head; the next append relies on a null tail to see an empty queue.
         if (p->pendingTail == op) {
            p->pendingTail = prev;
         }
         op->next = nullptr;
         return true;
      }
   }
   return false;
}

// Runs when the last reference goes. The op owns everything released here: its database context,
// its references on handles, the malloc'ed texts and request, and the payload if a free function
// came with it.
void DeleteOp(CastwellAsyncOp *op)
{
   if (op->vmdbCtx != nullptr) {
      if (op->vmdbTracked && op->vmdbCmdPath != nullptr) {
         // The watch is removed with the same name and cookie it was added with, and the command's
         // node is unset after it, so the removal of the node does not report to this op. Both
         // need the context, which is therefore freed last.
         Vmdb_RemoveCallback(op->vmdbCtx, "done", (void *)(uintptr_t)op->cookie);
         if (op->vmdbCmdIsPlainNode) {
            Vmdb_Unset(op->vmdbCtx, op->vmdbCmdPath);
         } else {
            Vmdb_LocalArrayUnset(op->vmdbCtx, op->vmdbCmdPath, false);
         }
      }
      Vmdb_FreeCtx(op->vmdbCtx);
      op->vmdbCtx = nullptr;
   }
   Tarn_ReleaseHandle(op->auxHandle);
   Tarn_ReleaseHandle(op->jobHandle);
   Tarn_ReleaseHandle(op->vmHandle);
   Tarn_ReleaseHandle(op->auxHandle2);
   free(op->auxText);
   free(op->vmdbCmdPath);
   if (op->requestMsg != nullptr) {
      /* A request may carry a credential. */
      memset(op->requestMsg, 0, op->requestLength);
      free(op->requestMsg);
   }
   free(op->extraErrorInfo);
   if (op->payloadFree != nullptr) {
      op->payloadFree(op->payload);
   }
   op->signature = 0;
   delete op;
}

// References come from CastwellAsyncOp_AllocAsyncOp (one, dropped by CompleteClaimed), from the
// worker while it runs the op, from the long-op thread, from the progress timer and from
// CastwellAsyncOpFindByCookieRef.
void OpRef(CastwellAsyncOp *op)
{
   op->refs.fetch_add(1);
}

void OpUnref(CastwellAsyncOp *op)
{
   if (op->refs.fetch_sub(1) == 1) {
      DeleteOp(op);
   }
}

/* Under the list lock: TRUE for the one finish that completes the op; it
 * is unlinked then. */
bool Claim(ThreadPool *p, CastwellAsyncOp *op)
{
   if (op->finished) {
      return false;
   }
   op->finished = true;
   Unlink(p, op);
   if (p->numFlushWaiters > 0) {
      SyncEvent_Signal(&p->opsChangedEvent);
   }
   return true;
}

void CompleteClaimed(TarnError err, CastwellAsyncOp *op);

// An op taken off its list while the list lock was held, with the error to report once that lock
// is free. The bulk aborts collect these because a completion takes VM and job locks.
struct Claimed {
   CastwellAsyncOp *op;
   TarnError err;
};

void CompleteAll(const std::vector<Claimed> &claimed)
{
   for (const Claimed &c : claimed) {
      CompleteClaimed(c.err, c.op);
   }
}

void FakeProgressTimer(void *clientData);

// Called with the list lock held, which makes the test and the setting of timerArmed one step. The
// timer is one-shot; FakeProgressTimer arms it again while there is something to report.
void ArmTimer(ThreadPool *p)
{
   if (!p->fakeProgress || p->timerArmed) {
      return;
   }
   p->timerArmed = true;
   // The interval is widened before it is multiplied into microseconds: 1000 ms becomes 1000000,
   // and an interval above 2147483 ms would overflow a 32-bit product.
   Poll_Callback(0x1, 0, FakeProgressTimer, p, POLL_REALTIME,
                 (intptr_t)p->fakeIntervalMs * 1000, nullptr);
}

// One tick of made-up progress. Under the list lock it advances the flagged ops on both lists and
// notes a percentage for each; after the lock is released it passes these to the jobs.
void FakeProgressTimer(void *clientData)
{
   ThreadPool *p = static_cast<ThreadPool *>(clientData);
   std::vector<std::pair<CastwellAsyncOp *, int32_t>> reports;
   {
      ListLock l(p);
      p->timerArmed = false;
      for (CastwellAsyncOp *head : {p->activeHead, p->pendingHead}) {
         for (CastwellAsyncOp *op = head; op != nullptr; op = op->next) {
            if ((op->flags & CASTWELL_ASYNCOP_FAKE_PROGRESS) == 0) {
               continue;
            }
            op->ticksSoFar++;
            // An op estimated at 11 ticks gets 95 / 11 = 8.64 percent per tick, so its third tick
            // gives 25.9, cut to 25. Tick 12 would give 103 and is held at 95, which leaves the
            // rest to the real completion.
            int32_t percent = (int32_t)((float)op->ticksSoFar * op->percentPerTick);
            // Keeps the op, and through it the job handle, alive after the lock is let go, since
            // another thread may finish it before the report is made.
            OpRef(op);
            reports.emplace_back(op, percent > 95 ? 95 : percent);
         }
      }
      // With no flagged op left the timer lapses. The worker arms it again when it moves the next
      // flagged op to the active list.
      if (!reports.empty()) {
         ArmTimer(p);
      }
   }
   /* Reported without the list lock: a job's lock is taken before it. */
   for (auto &r : reports) {
      TarnJob_SetEstimatedProgress(r.first->jobHandle, 1, r.second);
      OpUnref(r.first);
   }
}

void ExecAsyncOp(CastwellAsyncOp *op);

void LongOpMain(CastwellThread *thread)
{
   CastwellAsyncOp *op = static_cast<CastwellAsyncOp *>(thread->data);
   // Read once, because an abort may clear op->vm while the start function runs; the unlock below
   // has to name the state that was locked.
   CastwellHandleState *vm = VmState(op);
   CastwellSDKLockHandleState(vm);
   op->startProc(op);
   CastwellSDKUnlockHandleState(vm);
   // Gives back the reference ExecAsyncOp took for this thread. The op may be gone after this
   // line, and the thread record is freed last because it is this thread's own.
   OpUnref(op);
   CastwellThreadsFreeThread(thread);
}

// Runs an op's start function under the VM's lock, either here or in a thread of its own. The
// start function usually just begins the work; the op ends when someone calls
// CastwellAsyncOp_FinishAsyncOp, perhaps much later. A finish made in here locks the same VM again
// in CompleteClaimed, so that lock has to be re-entrant.
void ExecAsyncOp(CastwellAsyncOp *op)
{
   static const char *fn = "CastwellAsyncOpExecAsyncOp";
   CastwellHandleState *vm = VmState(op);
   CastwellSDKLockHandleState(vm);
   if (op->signature != CASTWELL_ASYNCOP_SIGNATURE) {
      Log("%s: Invalid signature found. Drop operation %p.\n", fn, (void *)op);
   } else if (op->startProc == nullptr) {
      Log("%s: Cancelling op for %s (cookie %lu).\n", fn, OpName(op), (unsigned long)op->cookie);
      CastwellAsyncOp_FinishAsyncOp(TARN_E_FAIL, op);
   } else if (op->isLongOp) {
      // Taken before the thread exists, as LongOpMain drops it and may do so at once. If the
      // thread cannot be started, the reference is returned and the op fails.
      OpRef(op);   /* the long-op thread's */
      op->longOpThread = CastwellThreadsStartThreadInternal(LongOpMain, op, "longop");
      if (op->longOpThread == nullptr) {
         OpUnref(op);
         Log("%s: Unable to start long op thread for %s (cookie %lu).\n", fn, OpName(op),
             (unsigned long)op->cookie);
         CastwellAsyncOp_FinishAsyncOp(TARN_E_FAIL, op);
      }
   } else {
      if (DebugLevel() > 0) {
         Log("%s: executing asyncOp %s (cookie %lu).\n", fn, OpName(op),
             (unsigned long)op->cookie);
      }
      op->startProc(op);
   }
   CastwellSDKUnlockHandleState(vm);
}

void DrainFinalReleases()
{
   CastwellRunPendingFinalReleases();
}

}  // namespace

extern "C" {

int32_t CastwellAsyncOp_FakeProgressIntervalMs(void)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   return p != nullptr ? p->fakeIntervalMs : 0;
}

CastwellAsyncOp *CastwellAsyncOp_AllocAsyncOp(int32_t opCode, CastwellAsyncOpStartFn startProc,
                                              CastwellAsyncOpCompletionFn completionProc,
                                              void *clientData, void *vm, TarnHandle jobHandle)
{
   CastwellAsyncOp *op = new CastwellAsyncOp();
   op->opCode = opCode;
   op->startProc = startProc;
   op->completionProc = completionProc;
   op->clientData = clientData;
   op->vm = vm;
   op->signature = CASTWELL_ASYNCOP_SIGNATURE;
   op->refs.store(1);
   EnginePin pin;
   ThreadPool *p = pin.pool;
   // The widening comes before the addition, so a cookie made with an engine is never 0: the
   // counter values 0 and 4294967295 give the cookies 1 and 4294967296. Cookie 0 marks an op made
   // without an engine.
   op->cookie = p != nullptr ? (uint64_t)p->nextCookie.fetch_add(1) + 1 : 0;
   CastwellHandleState *vs = VmState(op);
   if (vs != nullptr) {
      // The op holds references on the VM's and the job's handles, so both outlive it; DeleteOp
      // gives them back.
      op->vmHandle = vs->id.load();
      Tarn_AddRefHandle(op->vmHandle);
   }
   if (jobHandle != 0) {
      op->jobHandle = jobHandle;
      Tarn_AddRefHandle(jobHandle);
   }
   if (DebugLevel() >= 3) {
      Log("%s for %s (%d cookie %lu). jobHandle = %d, vmHandle = %d\n",
          "CastwellAsyncOp_AllocAsyncOp", OpName(op), (int)opCode, (unsigned long)op->cookie,
          (int)jobHandle, (int)op->vmHandle);
   }
   return op;
}

// Hands the op over to the engine. In the mode without threads, without an engine and during the
// stop, the op may run, finish and be deleted before this returns, so a caller without its own
// reference must not touch it afterwards.
void CastwellAsyncOp_StartAsyncOp(CastwellAsyncOp *op)
{
   if (op == nullptr) {
      return;
   }
   EnginePin pin;
   ThreadPool *p = pin.pool;
   if (p == nullptr) {
      /* No engine to run it: it ends at once instead of being lost. */
      CastwellAsyncOp_FinishAsyncOp(TARN_E_FAIL, op);
      return;
   }
   bool stopping;
   {
      ListLock l(p);
      stopping = p->stopping;
   }
   if (stopping) {
      /* Started by an op finishing during shutdown. */
      if (op->opCode == TARN_COMMAND_CALL_PROCEDURE && op->startProc != nullptr) {
         ExecAsyncOp(op);
      } else {
         CastwellAsyncOp_FinishAsyncOp(TARN_E_FAIL, op);
      }
      return;
   }
   {
      ListLock l(p);
      if (HasTiming(op->opCode)) {
         if (p->recordTimes) {
            op->startTimeUs = NowUs();
         }
         const Timing &t = p->timing[op->opCode];
         if (p->fakeProgress && t.hasEstimate) {
            op->flags |= CASTWELL_ASYNCOP_FAKE_PROGRESS;
            // The + 1 keeps the divisor below from being zero. An estimate of 10000 ms with a 1000
            // ms interval gives 10 + 1 = 11 ticks; 1000 ms with a 5000 ms interval gives 0 + 1 = 1
            // tick, worth the full 95 percent. Once ops of this opcode have finished, their
            // average takes the estimate's place.
            op->estimatedTicks =
               t.count > 0 ? t.averageTicks + 1 : t.estimateMs / p->fakeIntervalMs + 1;
            op->ticksSoFar = 0;
            op->percentPerTick = 95.0f / (float)op->estimatedTicks;
            // Reached when more than 9500 ticks are expected, since 95 / 9500 is 0.01.
            if (op->percentPerTick < 0.01f) {
               op->percentPerTick = 0.01f;
            }
         }
      }
      op->next = nullptr;
      if (p->pendingTail == nullptr) {
         p->pendingHead = op;
      } else {
         p->pendingTail->next = op;
      }
      p->pendingTail = op;
   }
   // Called after the list lock is released, because in the mode without threads it runs the queue
   // right here, and with it start functions that take VM locks.
   CastwellAsyncOp_WakeWorker();
}

// Also installed as the hook for final releases, so it can be called with nothing pending; the
// worker callback then just runs those releases and returns.
void CastwellAsyncOp_WakeWorker(void)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   if (p == nullptr) {
      return;
   }
   if ((p->options & 1u) != 0) {
      CastwellAsyncOp_WorkerPollCallback(p);
   } else {
      SyncEvent_Signal(&p->workEvent);
   }
}

// Drains the pending queue, one op per round: move it to the active list under the list lock, run
// it without that lock, drop the worker's reference. Final handle releases are run before each op
// and before returning. In the mode without threads a start function that starts another op enters
// this again, which works because no lock of the engine is held around ExecAsyncOp.
void CastwellAsyncOp_WorkerPollCallback(void *clientData)
{
   ThreadPool *p = static_cast<ThreadPool *>(clientData);
   int64_t start = NowUs();
   for (;;) {
      DrainFinalReleases();
      CastwellAsyncOp *op;
      {
         ListLock l(p);
         op = p->pendingHead;
         if (op == nullptr) {
            // The event is reset under the list lock while the queue is known to be empty. An op
            // appended later is signalled after its append, so its wake-up is not swallowed here.
            SyncEvent_TryWait(&p->workEvent);
         } else {
            p->pendingHead = op->next;
            if (p->pendingHead == nullptr) {
               p->pendingTail = nullptr;
            }
            // Flag and list change in one hold of the lock, since Unlink trusts the flag. The op
            // stays on the active list after its start function returns, until a finish claims it,
            // which is how replies find it by cookie.
            op->flags |= CASTWELL_ASYNCOP_ACTIVE;
            op->next = p->activeHead;
            p->activeHead = op;
            OpRef(op);   /* an abort may finish it while it runs */
            if ((op->flags & CASTWELL_ASYNCOP_FAKE_PROGRESS) != 0) {
               ArmTimer(p);
            }
         }
      }
      if (op == nullptr) {
         DrainFinalReleases();
         return;
      }
      ExecAsyncOp(op);
      OpUnref(op);
      bool more;
      {
         ListLock l(p);
         more = p->pendingHead != nullptr;
      }
      if (more && NowUs() - start > kYieldAfterUs) {
         if (DebugLevel() > 0) {
            Log("%s: Yielding poll worker callback, %d ops remaining.\n",
                "CastwellAsyncOp_WorkerPollCallback", 1);
         }
         // Signals the event again so that the poll loop calls back for the remaining ops; in
         // between, the loop can serve its other callbacks.
         SyncEvent_Signal(&p->workEvent);
         DrainFinalReleases();
         return;
      }
   }
}

// Packs a second error into the upper 32 bits for opcodes 201 to 206: error 3 with additional
// error 7 becomes 0x700000003. For other opcodes, a null op or error 0, the error is returned
// unchanged.
TarnError TarnAsyncOpSetTarnError(CastwellAsyncOp *op, TarnError error,
                                  TarnError additionalError)
{
   if (op != nullptr && op->opCode >= 201 && op->opCode <= 206 && error != 0) {
      return additionalError << 32 | error;
   }
   return error;
}

// The common end of an op, callable from any thread and more than once: Claim lets the first call
// through and later ones do nothing. The caller must not hold the list lock. The op may be deleted
// on return unless the caller has a reference of its own.
void CastwellAsyncOp_FinishAsyncOp(TarnError err, CastwellAsyncOp *op)
{
   if (op == nullptr) {
      return;
   }
   EnginePin pin;
   ThreadPool *p = pin.pool;
   bool claimed;
   if (p != nullptr) {
      ListLock l(p);
      claimed = Claim(p, op);
   } else {
      claimed = !op->finished;
      op->finished = true;
   }
   if (claimed) {
      CompleteClaimed(err, op);
   }
}

}  // extern "C"

namespace {

/* The rest of a finish, by the one that claimed the op; never with the list
 * lock held (completions take VM and job locks, which are taken before it). */
void CompleteClaimed(TarnError err, CastwellAsyncOp *op)
{
   static const char *fn = "CastwellAsyncOp_FinishAsyncOp";
   EnginePin pin;
   ThreadPool *p = pin.pool;
   // Two opcode ranges, 177 to 183 and 185 to 195, get their own error in place of the two general
   // not-supported ones; 184 lies between them and keeps what it was given.
   if (((op->opCode >= 177 && op->opCode <= 183) || (op->opCode >= 185 && op->opCode <= 195)) &&
       (err == TARN_E_NOT_SUPPORTED || err == TARN_E_OP_NOT_SUPPORTED_ON_GUEST)) {
      if (DebugLevel() >= 3) {
         Log("%s: rewrote error %lu to %lu\n", "TarnAsyncOpRewriteError", (unsigned long)err,
             (unsigned long)TARN_E_RENDIK_OP_NOT_SUPPORTED_ON_GUEST);
      }
      err = TARN_E_RENDIK_OP_NOT_SUPPORTED_ON_GUEST;
   }
   if (DebugLevel() >= 1) {
      Log("%s for %s (%d cookie %lu). Err = %d (%s)\n", fn, OpName(op), (int)op->opCode,
          (unsigned long)op->cookie, (int)TARN_ERROR_CODE(err), Tarn_GetErrorName(err));
   }
   if (p != nullptr) {
      ListLock l(p);
      if (HasTiming(op->opCode)) {
         Timing &t = p->timing[op->opCode];
         if (p->recordTimes) {
            int64_t ms = (NowUs() - op->startTimeUs) / 1000;
            t.totalMs += ms;
            // A negative sum means the counter overflowed; the statistics start again from zero
            // instead of carrying on with it. The tick sum below is treated the same way, together
            // with its count.
            if (t.totalMs < 0) {
               t.totalMs = 0;
            }
            if (p->logTimes && DebugLevel() > 0) {
               Log("%s. Op %s (%d, cookie %lu) duration %ld ms.\n", fn, OpName(op),
                   (int)op->opCode, (unsigned long)op->cookie, (long)ms);
            }
         }
         t.count++;
         if (p->fakeProgress && (op->flags & CASTWELL_ASYNCOP_FAKE_PROGRESS) != 0) {
            if (op->estimatedTicks < op->ticksSoFar) {
               Log("%s. Op %s (%d cookie %lu) exceeded estimated estimate.\n", fn, OpName(op),
                   (int)op->opCode, (unsigned long)op->cookie);
               Log("%s. Estimated %d, Actual %d.\n", fn, (int)op->estimatedTicks,
                   (int)op->ticksSoFar);
            }
            t.sumTicks += op->ticksSoFar;
            if (t.sumTicks < 0 || t.count < 0) {
               t.sumTicks = 0;
               t.count = 0;
            }
            // Two ops that took 11 and 13 ticks give 24 / 2 = 12, so the next one is planned with
            // 13.
            t.averageTicks = t.count > 0 ? (int32_t)(t.sumTicks / t.count) : 0;
         }
      }
   }
   CastwellHandleState *vm = VmState(op);
   // For opcodes 1 and 3 the completion runs without the VM's lock being taken here.
   // CastwellAsyncOp_FinishAllForStoppedVM leaves the same two opcodes out.
   bool lockVm = vm != nullptr && op->opCode != 1 && op->opCode != 3;
   /* The waiter is woken after the VM's and the job's locks are let go, so
    * that it runs on at once instead of blocking on one of them. */
   TarnJob_BeginDeferredWakeUps();
   if (lockVm) {
      CastwellSDKLockHandleState(vm);
   }
   /* A mount made for this op goes before its outcome is reported. */
   if ((op->flags & CASTWELL_ASYNCOP_UNMOUNT_VMDB) != 0 && op->vm != nullptr) {
      op->flags &= ~CASTWELL_ASYNCOP_UNMOUNT_VMDB;
      TarnVMRemoveTemporaryVMDBMount(static_cast<CastwellVM *>(op->vm));
   }
   // Runs before the op's first reference is dropped at the end, so the completion may read the op
   // and its payload but must not keep the pointer without a reference.
   if (op->completionProc != nullptr) {
      op->completionProc(err, op, op->jobHandle);
   }
   // Stored after the completion has reported. The deferral begun above keeps a waiter asleep
   // until this text is in the job as well.
   if (op->extraErrorInfo != nullptr) {
      TarnJob_SaveStringResult(op->jobHandle, TARN_PROPERTY_JOB_RESULT_EXTRA_ERROR_INFO,
                               op->extraErrorInfo);
   }
   // An op marked this way lets go those that were delayed on the same VM. It happens while the
   // VM's lock is still held, except for opcodes 1 and 3.
   if (vm != nullptr && (op->flags & CASTWELL_ASYNCOP_RUN_DELAYED) != 0) {
      TarnAsyncOp_RunDelayedOps(&static_cast<CastwellVMEngineView *>(op->vm)->delayedOps,
                                op->delayReleaseFlags, op->delayRunAll);
   }
   if (lockVm) {
      CastwellSDKUnlockHandleState(vm);
   }
   /* The waiter runs on while the op is deleted: nothing it can reach is
    * the op's (it is off every list), and the job it holds outlives it. */
   TarnJob_EndDeferredWakeUps();
   OpUnref(op);
}

}  // namespace

extern "C" {

// A completion for ops with nothing of their own to add: it passes the error to the job as the
// result for the op's VM. Without a job the result is dropped.
void CastwellAsyncOp_GenericCompletion(TarnError err, CastwellAsyncOp *op, TarnHandle jobHandle)
{
   if (jobHandle != 0) {
      TarnJob_ReportResultFromOneVM(jobHandle, op->vmHandle, err);
   }
}

CastwellAsyncOp *CastwellAsyncOp_FindAsyncOpByCookie(uint64_t cookie)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   if (p == nullptr) {
      return nullptr;
   }
   ListLock l(p);
   for (CastwellAsyncOp *op = p->activeHead; op != nullptr; op = op->next) {
      if (op->cookie == cookie) {
         return op;
      }
   }
   return nullptr;
}

// The reference is taken under the list lock, so the op cannot be freed between the lookup and its
// use. Pair a non-null result with CastwellAsyncOpRelease. Pending ops are not searched, so a
// cookie is found from the moment the worker picks its op up until the op is claimed.
CastwellAsyncOp *CastwellAsyncOpFindByCookieRef(uint64_t cookie)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   if (p == nullptr) {
      return nullptr;
   }
   ListLock l(p);
   for (CastwellAsyncOp *op = p->activeHead; op != nullptr; op = op->next) {
      if (op->cookie == cookie) {
         OpRef(op);
         return op;
      }
   }
   return nullptr;
}

void CastwellAsyncOpRelease(CastwellAsyncOp *op)
{
   if (op != nullptr) {
      OpUnref(op);
   }
}

// An opCode of -1 matches any op of the VM. As new ops go to the head of the active list, the one
// activated last is returned if several match.
CastwellAsyncOp *CastwellAsyncOp_FindAsyncOpForVM(void *vm, int32_t opCode)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   if (p == nullptr) {
      return nullptr;
   }
   ListLock l(p);
   for (CastwellAsyncOp *op = p->activeHead; op != nullptr; op = op->next) {
      if (op->vm == vm && (opCode == -1 || op->opCode == opCode)) {
         return op;
      }
   }
   return nullptr;
}

// Parks an op on a caller's list until TarnAsyncOp_RunDelayedOps finds a common bit in waitFlags.
// The list uses op->next, the same link as the engine's lists, so the op must not be pending or
// active.
void TarnAsyncOp_DelayOp(TarnDelayedOpList *list, CastwellAsyncOp *op, uint32_t waitFlags)
{
   if (list == nullptr || op == nullptr) {
      return;
   }
   op->delayWaitFlags = waitFlags;
   op->next = nullptr;
   if (list->tail == nullptr) {
      list->head = op;
   } else {
      list->tail->next = op;
   }
   list->tail = op;
   Log("%s. Delay an op opCode %d\n", "TarnAsyncOp_DelayOp", (int)op->opCode);
}

// Starts the delayed ops whose wait flags share a bit with flags; 0xffff matches all, even those
// waiting on no bit. Without runAll the first match ends the search. With waits of 1, 2, 1 and
// flags 1, the first op starts and 2, 1 go back in their old order.
void TarnAsyncOp_RunDelayedOps(TarnDelayedOpList *list, uint32_t flags, bool runAll)
{
   if (list == nullptr) {
      return;
   }
   CastwellAsyncOp *op = list->head;
   // The whole list is detached first, because starting an op can run it at once and that may
   // delay further ops on this same list; they must not be walked in this pass.
   list->head = list->tail = nullptr;
   bool stopped = false;
   while (op != nullptr) {
      // Read before the op is started or delayed again, since both change the link and a started
      // op may already be deleted.
      CastwellAsyncOp *next = op->next;
      op->next = nullptr;
      bool match = !stopped && (flags == 0xffff || (op->delayWaitFlags & flags) != 0);
      if (!match) {
         TarnAsyncOp_DelayOp(list, op, op->delayWaitFlags);
      } else {
         op->delayWaitFlags = 0;
         Log("%s. Start a delayed op opCode %d\n", "TarnAsyncOp_RunDelayedOps", (int)op->opCode);
         CastwellAsyncOp_StartAsyncOp(op);
         stopped = !runAll;
      }
      op = next;
   }
}

// Ends the ops of a VM on both lists, apart from those flagged to survive. Ordinarily each is
// completed with err. With detach, or when the VM's handle is already deleted, the op is dropped
// instead: no completion runs and its job hears nothing from here.
void CastwellAsyncOp_AbortAllAsyncOpsForVM(void *vm, TarnError err, bool detach)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   if (p == nullptr || vm == nullptr) {
      return;
   }
   std::vector<Claimed> claimed;
   std::vector<CastwellAsyncOp *> dropped;
   MXUser_AcquireRecLock(p->listLock);
   for (;;) {
      CastwellAsyncOp *found = nullptr;
      bool active = false;
      // The search starts afresh after each hit, as Claim has just unlinked the op and its next
      // pointer is gone.
      for (CastwellAsyncOp *op = p->activeHead; op != nullptr && found == nullptr; op = op->next) {
         if (op->vm == vm && VmState(op) != nullptr &&
             (op->flags & CASTWELL_ASYNCOP_SURVIVES_ABORT) == 0) {
            found = op;
            active = true;
         }
      }
      for (CastwellAsyncOp *op = p->pendingHead; op != nullptr && found == nullptr;
           op = op->next) {
         if (op->vm == vm && VmState(op) != nullptr &&
             (op->flags & CASTWELL_ASYNCOP_SURVIVES_ABORT) == 0) {
            found = op;
         }
      }
      if (found == nullptr) {
         break;
      }
      Log(active ? "%s. Cancelling active op for %s (cookie %lu)\n"
                 : "%s. Cancelling pending op for %s (cookie %lu)\n",
          "CastwellAsyncOp_AbortAllAsyncOpsForVM", OpName(found), (unsigned long)found->cookie);
      bool deleted = CastwellIsHandleDeleted(found->vmHandle);
      if (detach || deleted) {
         if (!Claim(p, found)) {
            continue;
         }
         if (!detach || deleted) {
            found->vmHandle = 0;   /* the deleted handle's reference goes with it */
         }
         // Cuts the op's tie to the VM. Code that still holds a reference, such as the worker
         // running it, then sees no VM state through the op.
         found->vm = nullptr;
         dropped.push_back(found);
      } else if (Claim(p, found)) {
         claimed.push_back({found, err});
      }
   }
   MXUser_ReleaseRecLock(p->listLock);
   // Made after the list lock is released. The claims already took the ops off their lists, so
   // nobody else can finish them in between.
   CompleteAll(claimed);
   for (CastwellAsyncOp *op : dropped) {
      OpUnref(op);
   }
}

void CastwellAsyncOp_FinishAllForStoppedVM(void *vm)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   if (p == nullptr || vm == nullptr) {
      return;
   }
   std::vector<Claimed> claimed;
   MXUser_AcquireRecLock(p->listLock);
   // Active ops first, then pending ones. Both passes run in one hold of the list lock, so the
   // worker cannot move an op from one list to the other between them.
   for (int pass = 0; pass < 2; pass++) {
      for (;;) {
         CastwellAsyncOp *found = nullptr;
         for (CastwellAsyncOp *op = pass == 0 ? p->activeHead : p->pendingHead;
              op != nullptr && found == nullptr; op = op->next) {
            if (op->vm == vm && (op->flags & CASTWELL_ASYNCOP_SURVIVES_ABORT) == 0 &&
                op->opCode != 1 && op->opCode != 3) {
               found = op;
            }
         }
         if (found == nullptr) {
            break;
         }
         Log(pass == 0 ? "Cancelled active op %s (cookie %lu)\n"
                       : "Cancelled pending op %s (cookie %lu)\n",
             OpName(found), (unsigned long)found->cookie);
         if (Claim(p, found)) {
            claimed.push_back({found, TARN_E_VM_NOT_RUNNING});
         }
      }
   }
   MXUser_ReleaseRecLock(p->listLock);
   CompleteAll(claimed);
}

// Looks at active ops alone; a pending op has not run its start function and is left in the queue.
void CastwellAsyncOp_FinishAsyncOpsWaitingOnPowerOn(void *vm, TarnError err)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   if (p == nullptr) {
      return;
   }
   std::vector<Claimed> claimed;
   MXUser_AcquireRecLock(p->listLock);
   for (;;) {
      CastwellAsyncOp *found = nullptr;
      for (CastwellAsyncOp *op = p->activeHead; op != nullptr && found == nullptr; op = op->next) {
         if (op->vm == vm && (op->flags & CASTWELL_ASYNCOP_WAITS_POWER_ON) != 0) {
            found = op;
         }
      }
      if (found == nullptr) {
         break;
      }
      if (Claim(p, found)) {
         claimed.push_back({found, err});
      }
   }
   MXUser_ReleaseRecLock(p->listLock);
   CompleteAll(claimed);
}

// Waits until both lists are empty, so it must not be called by a thread whose own progress the
// remaining ops need. In the mode without threads it returns at once.
void CastwellAsyncOp_FlushAsyncOps(bool cancelToolsWaits)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   if (p == nullptr) {
      return;
   }
   ListLock l(p);
   if ((p->options & 1u) != 0) {
      if (p->activeHead != nullptr) {
         Log("CastwellAsyncOp_FlushAsyncOps: Ignoring active commands\n");
      }
      return;
   }
   while (p->pendingHead != nullptr || p->activeHead != nullptr) {
      CastwellAsyncOp *head = p->activeHead;
      // With cancelToolsWaits, opcodes 62 and 38 are cancelled when they reach the head of the
      // active list instead of being waited for. The lock is let go around the completion and
      // taken again before the loop looks at the lists, which may have changed meanwhile.
      if (cancelToolsWaits && head != nullptr && (head->opCode == 62 || head->opCode == 38)) {
         if (Claim(p, head)) {
            MXUser_ReleaseRecLock(p->listLock);
            CompleteClaimed(TARN_E_CANCELLED, head);
            MXUser_AcquireRecLock(p->listLock);
         }
         continue;
      }
      // Counted before the lock is released, so a Claim made from here on sees the waiter and
      // signals. The lock is taken again afterwards because the scope above will release it once
      // more.
      p->numFlushWaiters++;
      MXUser_ReleaseRecLock(p->listLock);
      SyncEvent_Wait(&p->opsChangedEvent);
      MXUser_AcquireRecLock(p->listLock);
      p->numFlushWaiters--;
   }
}

void CastwellAsyncOp_AbortAllCommandsOnHost(TarnHandle hostHandle, TarnError err)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   void *host = nullptr;
   if (p == nullptr ||
       CastwellSDKGetHandleState(hostHandle, TARN_HANDLETYPE_HOST, &host) == nullptr) {
      return;
   }
   std::vector<Claimed> claimed;
   MXUser_AcquireRecLock(p->listLock);
   for (;;) {
      CastwellAsyncOp *found = nullptr;
      for (CastwellAsyncOp *head : {p->activeHead, p->pendingHead}) {
         for (CastwellAsyncOp *op = head; op != nullptr && found == nullptr; op = op->next) {
            // Ops are matched to the host by clientData, compared as a plain pointer; an op that
            // keeps something else there is not seen as the host's.
            if (op->clientData == host) {
               found = op;
            }
         }
      }
      if (found == nullptr) {
         break;
      }
      Log("%s. Cancelling op for %s (cookie %lu)\n", "CastwellAsyncOp_AbortAllCommandsOnHost",
          OpName(found), (unsigned long)found->cookie);
      /* The host type of the connection is not known here yet: ops that
       * only wait for a VM's reply, and file copies, end now. */
      if (found->startProc == CastwellAsyncOp_SendMsgToTQX || found->opCode == 12 ||
          found->opCode == 13) {
         if (Claim(p, found)) {
            claimed.push_back({found, err});
         }
      } else {
         // Other ops are taken off their list without being finished, which also lets this loop
         // come to an end. A later finish can still claim such an op, since finished is unset;
         // Unlink then finds it on no list, which does no harm.
         Unlink(p, found);
         found->flags |= CASTWELL_ASYNCOP_DETACHED;
         found->flags &= ~CASTWELL_ASYNCOP_ACTIVE;
      }
   }
   MXUser_ReleaseRecLock(p->listLock);
   CompleteAll(claimed);
}

// Waits for the ops that carry this host in clientData, pending and active, and cancels those with
// opcode 62 or 38 instead of waiting for them. Ops detached by
// CastwellAsyncOp_AbortAllCommandsOnHost are on no list and are not waited for.
void CastwellAsyncOp_FlushHostOps(CastwellHandleState *hostHandleState)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   if (p == nullptr || hostHandleState == nullptr) {
      return;
   }
   void *host = hostHandleState->typeObject;
   ListLock l(p);
   for (;;) {
      CastwellAsyncOp *found = nullptr;
      for (CastwellAsyncOp *head : {p->pendingHead, p->activeHead}) {
         for (CastwellAsyncOp *op = head; op != nullptr && found == nullptr; op = op->next) {
            if (op->clientData == host) {
               found = op;
            }
         }
      }
      if (found == nullptr) {
         return;
      }
      if (found->opCode == 62 || found->opCode == 38) {
         if (Claim(p, found)) {
            MXUser_ReleaseRecLock(p->listLock);
            CompleteClaimed(TARN_E_CANCELLED, found);
            MXUser_AcquireRecLock(p->listLock);
         }
         continue;
      }
      p->numFlushWaiters++;
      MXUser_ReleaseRecLock(p->listLock);
      SyncEvent_Wait(&p->opsChangedEvent);
      MXUser_AcquireRecLock(p->listLock);
      p->numFlushWaiters--;
   }
}

// Appends to what *array and *count already describe, so the caller sets them to null and 0 first,
// or passes an earlier malloc'ed result to extend it. The caller frees the array. If it cannot
// grow, the entries gathered so far stay valid and the rest are left out.
void CastwellAsyncOp_GetAsyncOpsForVM(void *vm, int32_t opCode, CastwellAsyncOp ***array,
                                      size_t *count)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   if (p == nullptr || array == nullptr || count == nullptr) {
      return;
   }
   ListLock l(p);
   for (CastwellAsyncOp *op = p->activeHead; op != nullptr; op = op->next) {
      if (op->vm == vm && op->opCode == opCode) {
         CastwellAsyncOp **grown = static_cast<CastwellAsyncOp **>(
            realloc(*array, (*count + 1) * sizeof(CastwellAsyncOp *)));
         if (grown == nullptr) {
            return;
         }
         *array = grown;
         (*array)[(*count)++] = op;
      }
   }
}

namespace {

// The bytes of one send, owned by the socket layer until SendDone wipes and frees them together
// with this record.
struct SendCopy {
   uint8_t *bytes;
   size_t length;
};

void SendDone(void *, int, AsyncSocket *, void *clientData)
{
   SendCopy *c = static_cast<SendCopy *>(clientData);
   memset(c->bytes, 0, c->length);
   free(c->bytes);
   delete c;
}

}  // namespace

}  // extern "C"

namespace {

std::atomic<VmdbDb *> apiVmdb{nullptr};
std::atomic<VmdbPollOps *> apiVmdbOps{nullptr};

/* The VM's tree root joined with the command node of the cookie, made
 * absolute; FALSE when it does not fit. */
bool CommandPath(const CastwellAsyncOp *op, const char *leaf, char *out)
{
   CastwellHandleState *vm = VmState(op);
   if (vm == nullptr || vm->vmdbPath == nullptr) {
      return false;
   }
   char relative[128];
   // For cookie 42 and leaf "done" this gives tqx/tarn/cmds/##42/done below the VM's root. An
   // empty leaf names the command's node itself.
   snprintf(relative, sizeof relative, "tqx/tarn/cmds/##%lu/%s", (unsigned long)op->cookie,
            leaf);
   return VmdbUtil_GetAbsPath(vm->vmdbPath, relative, out) >= 0;
}

void CommandStatusCallback(void *, void *clientData, const VmdbChange *list)
{
   // The watch carries the cookie and not a pointer, so a callback that arrives after the op has
   // ended just finds nothing.
   uint64_t cookie = (uint64_t)(uintptr_t)clientData;
   for (const VmdbChange *c = list; c != nullptr; c = c->next) {
      if (c->value == nullptr || strcmp(c->value, "1") != 0) {
         continue;
      }
      Log("%s: VMDB reports completion for asyncOp %lu.\n", "TarnAsyncOpCommandStatusVmdbCallback",
          (unsigned long)cookie);
      CastwellAsyncOp *op = CastwellAsyncOpFindByCookieRef(cookie);
      if (op != nullptr) {
         // A tracked command ends when both its reply and its "done" mark have come. If the reply
         // came first, its error was kept in deferredError and is reported now; if not, the op
         // stays open for the reply.
         if (op->replyReceived) {
            CastwellAsyncOp_FinishAsyncOp((TarnError)(uint32_t)op->deferredError, op);
         }
         CastwellAsyncOpRelease(op);
      }
      return;
   }
}

}  // namespace

extern "C" {

void CastwellAsyncOp_SetVmdb(struct VmdbDb *db, struct VmdbPollOps *ops)
{
   apiVmdb.store(db);
   apiVmdbOps.store(ops);
}

// Creates the command's node in the tree and watches its "done" leaf. False means the op is not
// tracked and ends with its reply as usual.
bool TarnVMTrackCommandInVmdb(CastwellAsyncOp *op)
{
   static const char *fn = "TarnVMTrackCommandInVmdb";
   VmdbDb *db = apiVmdb.load();
   char path[VMDB_PATH_SIZE];
   if (op == nullptr || db == nullptr || !CommandPath(op, "", path)) {
      return false;
   }
   VmdbCtx *ctx = nullptr;
   int ret = Vmdb_AllocCtx(db, &ctx);
   VmdbPollOps *ops = apiVmdbOps.load();
   if (ret >= 0 && ops != nullptr) {
      ret = Vmdb_AttachOps(ctx, ops);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK,
                             reinterpret_cast<void *>(CommandStatusCallback));
   }
   char cookieText[32];
   snprintf(cookieText, sizeof cookieText, "%lu", (unsigned long)op->cookie);
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(ctx, path);
   }
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, "id", cookieText);
   }
   if (ret >= 0) {
      // From here the op owns the context and DeleteOp frees it, even if the watch below fails;
      // the error branch tells the two cases apart by comparing the pointers. The fields are set
      // before the watch is added, because its callback reads replyReceived.
      op->vmdbCtx = ctx;
      op->vmdbTracked = true;
      op->vmdbCmdPath = strdup(path);
      op->replyReceived = false;
      ret = Vmdb_AddCallback(ctx, "done", 0, (void *)(uintptr_t)op->cookie);
   }
   if (ret < 0) {
      Log("%s: %s\n", fn, Tarn_GetErrorName(Tarn_TranslateVmdbError(ret)));
      if (op->vmdbCtx != ctx && ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
      return false;
   }
   return true;
}

// Every case in which the mark cannot be read counts as finished, so that a caller does not wait
// for a "done" that would not be seen.
bool TarnAsyncOpIsCommandFinishedInVmdb(CastwellAsyncOp *op)
{
   CastwellHandleState *vm = op != nullptr ? VmState(op) : nullptr;
   if (vm == nullptr || vm->vmdbCtx == nullptr) {
      return true;
   }
   char path[VMDB_PATH_SIZE];
   if (!CommandPath(op, "done", path)) {
      return true;
   }
   bool done = false;
   int ret = Vmdb_GetBool(vm->vmdbCtx, path, &done);
   if (ret < 0) {
      Log("%s: %s\n", "TarnAsyncOpIsCommandFinishedInVmdb",
          Tarn_GetErrorName(Tarn_TranslateVmdbError(ret)));
      return true;
   }
   return done;
}

// A start function that sends the op's prepared request to the VM's process, signed first if the
// VM has a data file key. Success leaves the op active to wait for its reply; each failure
// finishes it here, so the op must not be used after those returns.
void CastwellAsyncOp_SendMsgToTQX(CastwellAsyncOp *op)
{
   static const char *fn = "CastwellAsyncOp_SendMsgToTQX";
   CastwellVMEngineView *vm = static_cast<CastwellVMEngineView *>(op->vm);
   if (vm == nullptr || op->requestMsg == nullptr || op->requestLength < TARN_MSG_HEADER_SIZE) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   if (vm->dataFileKey != nullptr) {
      Log("%s: Adding authentication data to the command request\n", fn);
      uint8_t *signedRequest = nullptr;
      /* The connection's signer goes with its socket. */
      CastwellVMConnection *cnx = vm->connection;
      // The signer kept with the connection spares setting up the MAC for each request. Without a
      // live socket a null is passed and the hash is computed in one go.
      TarnError err = CastwellAsyncOpSignRequest(
         cnx != nullptr && cnx->socket != nullptr ? &cnx->signer : nullptr, vm->dataFileKey,
         vm->nonce, vm->signedRequestCount, op->requestMsg, &signedRequest);
      if (err != TARN_OK) {
         Log("CastwellAsyncOp_AddAuthDataToRequest failed.\n");
         CastwellAsyncOp_FinishAsyncOp(err, op);
         return;
      }
      memset(op->requestMsg, 0, op->requestLength);
      free(op->requestMsg);
      op->requestMsg = signedRequest;
      // Has to grow by exactly what the signing appended, since this length decides how much is
      // copied and sent below.
      op->requestLength += TARN_MSG_AUTH_TRAILER_SIZE;
      // Advanced after each successful signing, under the VM's lock held by ExecAsyncOp, so
      // consecutive requests are signed with different counts.
      vm->signedRequestCount++;
   }
   TarnMsgRequest *request = reinterpret_cast<TarnMsgRequest *>(op->requestMsg);
   if ((request->requestFlags & 0x20u) != 0 &&
       (VmState(op) == nullptr || VmState(op)->vmdbCtx == nullptr ||
        CastwellConfigGetBool(false, "tarn.vmdbCmdTracking.disable") ||
        !TarnVMTrackCommandInVmdb(op))) {
      request->requestFlags &= ~0x20u;
   }
   AsyncSocket *socket = vm->connection != nullptr ? vm->connection->socket : nullptr;
   if (socket == nullptr) {
      Log("%s: no connection, send message of %s (%d) failed\n", fn, OpName(op),
          (int)op->opCode);
      CastwellAsyncOp_FinishAsyncOp(TARN_E_CANNOT_CONNECT_TO_VM, op);
      return;
   }
   /* The socket keeps its own copy: the op may end before the bytes go. */
   SendCopy *copy = new SendCopy{static_cast<uint8_t *>(malloc(op->requestLength)),
                                 op->requestLength};
   memcpy(copy->bytes, op->requestMsg, op->requestLength);
   int ret = AsyncSocket_Send(socket, copy->bytes, (int)copy->length, SendDone, copy);
   Log("%s for %s (%d cookie %lu). ret(%d). vm: %s.\n", fn, OpName(op), (int)op->opCode,
       (unsigned long)op->cookie, ret,
       VmState(op)->configPath != nullptr ? VmState(op)->configPath : "");
   if (ret != 0) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_CANNOT_CONNECT_TO_VM, op);
   }
}

namespace {

/* The translation of a posted message text, or 1 without one. */
TarnError TranslatedText(CastwellAsyncOp *op, const char *text)
{
   TarnError err = TARN_E_FAIL;
   if (text != nullptr && *text != '\0') {
      TarnJob_TranslateMsgPostErrorWithContext(text, &err, op->jobHandle);
   }
   return err;
}

}  // namespace

// Reads the outcome of a job from a list of tree changes. True means the job is over and *err
// holds its result; false means no change told of an end, and *err is untouched. States other than
// done, canceled and error are passed over.
bool CastwellAsyncOpVMDBCheckStatus(CastwellAsyncOp *op, const struct VmdbChange *changes,
                                    TarnError *err)
{
   if (op == nullptr || op->vmdbCtx == nullptr || err == nullptr) {
      return false;
   }
   VmdbCtx *ctx = op->vmdbCtx;
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->kind != 1 || c->path == nullptr) {
         continue;
      }
      char status[256];
      // From the changed path it goes one level up and reads "status" there. The op's own context
      // is used, and its current path stays moved, which the relative error paths below depend on.
      if (Vmdb_SetCurrentPath(ctx, c->path) < 0 || Vmdb_SetCurrentPath(ctx, "..") < 0 ||
          Vmdb_Get(ctx, "status", status, sizeof status) < 0) {
         /* The job's node may be gone by the time its watch runs: a reload
          * of the VM's state after a failed launch replaces the whole
          * "tqx" subtree right after the job's status was set.  The
          * change itself still holds that status; without it the
          * operation would wait for ever. */
         size_t length = strlen(c->path);
         static const char kLeaf[] = "/status/";
         // The change's own value is used just when its path ends in /status/, as in
         // job/1/status/; a change to another leaf says nothing about the state.
         if (c->value == nullptr || length < sizeof kLeaf - 1 ||
             strcmp(c->path + length - (sizeof kLeaf - 1), kLeaf) != 0) {
            continue;
         }
         snprintf(status, sizeof status, "%s", c->value);
      }
      if (strcasecmp(status, "done") == 0) {
         *err = TARN_OK;
         return true;
      }
      if (strcasecmp(status, "canceled") == 0) {
         *err = TARN_E_CANCELLED;
         return true;
      }
      if (strcasecmp(status, "error") != 0) {
         continue;
      }
      char message[1024] = "";
      // Upgrade jobs keep their error as a text under another name and have no code here; the text
      // is translated, and without one the result is TARN_E_FAIL.
      if (strstr(c->path, "upgradeJob") != nullptr) {
         *err = TARN_E_FAIL;
         if (Vmdb_Get(ctx, "status/error/text", message, sizeof message) >= 0) {
            *err = TranslatedText(op, message);
         }
         return true;
      }
      bool haveMessage = Vmdb_Get(ctx, "status/error/errMsg", message, sizeof message) >= 0;
      int32_t code = 0;
      bool haveCode = Vmdb_GetInt(ctx, "status/error/errCode", &code) >= 0;
      if (strstr(c->path, "guest/cmd") != nullptr || strstr(c->path, "mks/cmd") != nullptr) {
         Log("%s: command error %d: %s\n", "CastwellAsyncOpVMDBCheckStatus",
             haveCode ? (int)code : 0, haveMessage ? message : "");
         *err = TARN_E_FAIL;
         return true;
      }
      // A code is preferred to a message, as it can be translated directly. The text decides when
      // there is no code, or when the code is one of the two named in the next branch.
      if (!haveCode) {
         *err = haveMessage ? TranslatedText(op, message) : (TarnError)TARN_E_FAIL;
      } else if (code == -57 || code == -44) {
         /* The VM's last posted message is not kept yet: its text decides. */
         *err = haveMessage ? TranslatedText(op, message) : (TarnError)TARN_E_FAIL;
      } else {
         *err = Tarn_TranslateVmdbError(code);
      }
      return true;
   }
   return false;
}

void CastwellAsyncOp_PerAsyncOpVMDBCallback(CastwellAsyncOp *op,
                                            const struct VmdbChange *changes)
{
   TarnError err = TARN_OK;
   if (CastwellAsyncOpVMDBCheckStatus(op, changes, &err)) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
   }
}

void CastwellAsyncOp_PerAsyncOpVMDBCallbackForUpgradeVirtualHW(
   CastwellAsyncOp *op, const struct VmdbChange *changes)
{
   TarnError err = TARN_OK;
   if (!CastwellAsyncOpVMDBCheckStatus(op, changes, &err)) {
      return;
   }
   uint32_t *payloadFlags = static_cast<uint32_t *>(op->payload);
   // The upgrade comes in two halves that meet in the payload's flags. With flags 0, a success
   // here sets bit 0x2 and leaves the op open; with bit 0x1 already set, it finishes the op. An
   // error finishes it at once, and so does a missing payload.
   if (err != TARN_OK || payloadFlags == nullptr || (*payloadFlags & 0x1u) != 0) {
      CastwellAsyncOp_FinishAsyncOp(err, op);
   } else {
      /* The second half of the upgrade finishes it. */
      *payloadFlags |= 0x2u;
   }
}

/* The VM class record's slot for a command, or -1 for none. */
static int BackendSlotOfOpcode(const CastwellAsyncOp *op)
{
   switch (op->opCode) {
   case TARN_COMMAND_INSTALL_TOOLS: return 56;
   case TARN_COMMAND_CANCEL_INSTALL_TOOLS: return 57;
   case TARN_COMMAND_CONSOLIDATE_RUNNING_VM_SNAPSHOT: return 54;
   case TARN_COMMAND_HOT_EXTEND_DISK: return 60;
   case TARN_COMMAND_VM_PAUSE: return 52;
   case TARN_COMMAND_VM_UNPAUSE: return 53;
   case TARN_COMMAND_HOT_PLUG_CPU: return 61;
   case TARN_COMMAND_HOT_PLUG_MEMORY: return 62;
   case TARN_COMMAND_HOT_ADD_DEVICE: return 63;
   case TARN_COMMAND_HOT_REMOVE_DEVICE: return 64;
   case TARN_COMMAND_HOT_PLUG_BEGIN_BATCH: return 58;
   case TARN_COMMAND_HOT_PLUG_COMMIT_BATCH: return 59;
   case TARN_COMMAND_WRITE_VARIABLE: {
      /* Only guest and configuration variables have a back-end road. */
      uint32_t kind = 0;
      if (op->requestMsg == nullptr || op->requestLength < TARN_MSG_HEADER_SIZE + 4) {
         return -1;
      }
      memcpy(&kind, op->requestMsg + TARN_MSG_HEADER_SIZE, sizeof kind);
      // The kind is the first 32-bit field after the message header. Kinds 1 and 2 give slot 65;
      // kind 3, for instance, gives -1 and so travels as a message.
      return kind == 1 || kind == 2 ? 65 : -1;
   }
   default: return -1;
   }
}

// A start function that prefers the method the VM's class offers for this opcode. With no slot, no
// class record or an empty entry, it sends the request as a message instead. Whichever is called
// takes over the duty of finishing the op.
void CastwellAsyncOp_SendViaBackend(CastwellAsyncOp *op)
{
   int slot = BackendSlotOfOpcode(op);
   const CastwellVMEngineView *vm = static_cast<const CastwellVMEngineView *>(op->vm);
   const CastwellHandleOps *ops =
      slot >= 0 && vm != nullptr && vm->handleState != nullptr ? vm->handleState->ops : nullptr;
   void *method = ops != nullptr ? reinterpret_cast<void *const *>(ops)[slot] : nullptr;
   if (method != nullptr) {
      CastwellAsyncOpStartFn start = nullptr;
      // Copies the bits, because a cast from an object pointer to a function pointer is not
      // guaranteed by C++.
      memcpy(&start, &method, sizeof start);
      start(op);
      return;
   }
   CastwellAsyncOp_SendMsgToTQX(op);
}

// False in the mode without threads, where the array is never made. Entries are null until their
// thread has been started.
bool CastwellAsyncOp_IsPollThread(void)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   if (p == nullptr || p->pollThreads == nullptr) {
      return false;
   }
   for (int32_t i = 0; i < p->numPollThreads; i++) {
      if (p->pollThreads[i] != nullptr &&
          CastwellThreadsIsCurrentThread(p->pollThreads[i]->threadId)) {
         return true;
      }
   }
   return false;
}

void CastwellAsyncOp_ThreadMainLoop(CastwellThread *thread)
{
   ThreadPool *p = static_cast<ThreadPool *>(thread->data);
   if (p == nullptr) {
      return;
   }
   Log("%s: Tarn poll thread started.\n", "CastwellAsyncOp_ThreadMainLoop");
   /* Read before every pass, looked up again only after a change. */
   CastwellConfigKept timeout = {};
   // The flag is read between passes, so a thread notices a stop when its current poll pass
   // returns; the stop functions call Poll_NotifyChange to bring that about sooner than the
   // timeout.
   while (!thread->stopRequested.load()) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN,
                       CastwellConfigGetIntKept(&timeout, 1000000, "tarn.pollLoopTimeout"));
   }
   SyncEvent_Signal(&p->workEvent);
}

static void WakeForFinalRelease(void)
{
   CastwellAsyncOp_WakeWorker();
}

/*
 * At exit the poll threads stop before the statics they reach go (the
 * configuration overrides, the libraries' global locks): this handler is
 * registered after those statics were made, so it runs before their
 * destructors.  The wait is bounded, so that a callback stuck in a peer
 * cannot hold the exit; such a thread is logged and left.  Pending ops are
 * left alone: no completion of the caller's runs while it exits.
 */
static void StopPollThreadsAtExit(void)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   if (p == nullptr) {
      return;
   }
   std::vector<CastwellThread *> threads;
   {
      ListLock l(p);
      for (int32_t i = 0; i < p->numPollThreads && p->pollThreads != nullptr; i++) {
         CastwellThread *t = p->pollThreads[i];
         // The exit may have been called on a poll thread, which cannot join itself.
         if (t != nullptr && !CastwellThreadsIsCurrentThread(t->threadId)) {
            t->stopRequested.store(true);
            threads.push_back(t);
         }
      }
   }
   if (threads.empty()) {
      return;
   }
   if (Poll_IsInitialized()) {
      Poll_NotifyChange(POLL_CS_MAIN);
   }
   struct timespec deadline;
   clock_gettime(CLOCK_REALTIME, &deadline);
   // One absolute time shared by all joins, so the whole wait is bounded by about 5 seconds and
   // not by 5 for each thread. It is taken from the realtime clock because pthread_timedjoin_np
   // measures against that one.
   deadline.tv_sec += 5;
   for (CastwellThread *t : threads) {
      if (!t->joinable || pthread_timedjoin_np(t->threadId, nullptr, &deadline) != 0) {
         Log("%s: a poll thread did not stop at exit.\n", "CastwellAsyncOp");
         continue;
      }
      t->joinable = false;
   }
}

// Builds the engine, publishes it and then starts the poll threads. A call while an engine exists
// returns TARN_OK and ignores its arguments. Starting is not guarded against another start at the
// same time, so callers have to do it one at a time.
TarnError CastwellAsyncOp_StartWorkerThread(uint32_t options, int32_t numPollThreads)
{
   if (engine.load() != nullptr) {
      return TARN_OK;
   }
   ThreadPool *p = new ThreadPool();
   p->options = options;
   p->nextCookie.store(0);
   if (!SyncEvent_Init(&p->workEvent) || !SyncEvent_Init(&p->opsChangedEvent)) {
      SyncEvent_Destroy(&p->workEvent);
      SyncEvent_Destroy(&p->opsChangedEvent);
      delete p;
      return TARN_E_OUT_OF_MEMORY;
   }
   p->listLock = MXUser_CreateRecLock("threadPoolListLock", 0);
   p->logTimes = CastwellConfigGetBool(false, "tarn.logAsyncOpTimes");
   // Logging a duration needs the start time, so asking for the log switches the recording on too.
   p->recordTimes = CastwellConfigGetBool(true, "tarn.recordAsyncOpTimes") || p->logTimes;
   p->fakeProgress = CastwellConfigGetBool(true, "tarn.fakeProgressEvents");
   p->fakeIntervalMs = CastwellConfigGetInt(1000, "tarn.fakeProgressIntervalInMs");
   // The interval is a divisor when ticks are estimated, so zero and negative settings fall back
   // to one second.
   if (p->fakeIntervalMs <= 0) {
      p->fakeIntervalMs = 1000;
   }
   static const struct {
      int32_t opCode;
      int32_t ms;
   } estimates[] = {{15, 1000}, {16, 1000}, {24, 10000}, {102, 5000}};
   for (const auto &e : estimates) {
      p->timing[e.opCode].hasEstimate = true;
      p->timing[e.opCode].estimateMs = e.ms;
   }
   // A negative count means one thread. Zero is kept as zero: the worker callback is then served
   // by whoever else drives the poll loop.
   if (numPollThreads < 0) {
      numPollThreads = 1;
   }
   // Published before the callback and the threads exist, since these may run ops at once and the
   // functions they call look the engine up through this pointer.
   engine.store(p);
   CastwellSetFinalReleaseWakeHook(WakeForFinalRelease);
   static std::atomic<bool> exitHandler{false};
   // The handler stays registered when an engine is stopped and started again, so it is added just
   // once per process.
   if (!exitHandler.exchange(true)) {
      atexit(StopPollThreadsAtExit);
   }
   if ((options & 1u) != 0) {
      p->numPollThreads = 0;
      return TARN_OK;
   }
   p->numPollThreads = numPollThreads;
   if (Poll_Callback(kWorkerClasses, kWorkerFlags, CastwellAsyncOp_WorkerPollCallback, p,
                     POLL_DEVICE, SyncEvent_GetHandle(&p->workEvent), nullptr) != POLL_SUCCESS) {
      return TARN_E_OUT_OF_MEMORY;
   }
   {
      ListLock l(p);
      // Zeroed on creation, so the stop functions skip the entries of threads that were not
      // started if the loop below fails part-way.
      p->pollThreads = new CastwellThread *[numPollThreads > 0 ? numPollThreads : 1]();
   }
   for (int32_t i = 0; i < numPollThreads; i++) {
      CastwellThread *t = CastwellThreadsStartThreadInternal(CastwellAsyncOp_ThreadMainLoop, p,
                                                             "poll");
      if (t == nullptr) {
         return TARN_LOG_ERROR(TARN_E_OUT_OF_MEMORY, "Failed to start poll thread %d.", i + 1);
      }
      ListLock l(p);
      p->pollThreads[i] = t;
   }
   return TARN_OK;
}

// The order matters: the worker callback and poll threads go first, so that nothing takes new ops
// from the queue; then the remaining ops are ended; then the pointer is cleared and foreign pins
// are waited for; the memory goes last.
void CastwellAsyncOp_ShutdownWorkerThread(void)
{
   EnginePin pin;
   ThreadPool *p = pin.pool;
   if (p == nullptr) {
      return;
   }
   if ((p->options & 1u) == 0) {
      Poll_CallbackRemove(kWorkerClasses, kWorkerFlags, CastwellAsyncOp_WorkerPollCallback, p,
                          POLL_DEVICE);
   }
   for (int32_t i = 0; i < p->numPollThreads; i++) {
      CastwellThread *t;
      {
         ListLock l(p);
         t = p->pollThreads[i];
      }
      if (t != nullptr) {
         t->stopRequested.store(true);
         // Wakes the poll loop, so that the join below need not wait for the loop's timeout to run
         // out.
         Poll_NotifyChange(POLL_CS_MAIN);
         CastwellThreadsStopThread(t);
      }
   }
   {
      ListLock l(p);
      delete[] p->pollThreads;
      p->pollThreads = nullptr;
      p->numPollThreads = 0;
      p->stopping = true;
   }
   /* Ends them without the list lock; ops started meanwhile end at once. */
   for (bool pending : {true, false}) {
      for (;;) {
         CastwellAsyncOp *op;
         {
            ListLock l(p);
            op = pending ? p->pendingHead : p->activeHead;
            if (op == nullptr) {
               break;
            }
            if (pending && op->opCode == TARN_COMMAND_CALL_PROCEDURE &&
                op->startProc != nullptr) {
               // Unlinked without being claimed, so finished stays false; that is what the test
               // after this block uses to tell the ops it must run from those it must complete.
               Unlink(p, op);
            } else {
               Log(pending ? "%s. Cancelling pending op for %s (cookie %lu)\n"
                           : "%s. Cancelling active op for %s (cookie %lu)\n",
                   "CastwellAsyncOp_ShutdownWorkerThread", OpName(op),
                   (unsigned long)op->cookie);
               if (!Claim(p, op)) {
                  continue;
               }
            }
         }
         if (!op->finished) {
            /* A queued event delivery still delivers: a job counts its
             * undelivered events and would never complete. */
            ExecAsyncOp(op);
         } else {
            CompleteClaimed(TARN_E_FAIL, op);
         }
      }
   }
   {
      ListLock l(p);
      if (p->timerArmed) {
         Poll_CallbackRemove(0x1, 0, FakeProgressTimer, p, POLL_REALTIME);
         p->timerArmed = false;
      }
   }
   CastwellSetFinalReleaseWakeHook(nullptr);
   engine.store(nullptr);
   // The pointer is already null, so new pins get no pool and the wait is just for those taken
   // earlier. This thread's own pins are allowed for, or it would wait for itself.
   while (enginePins.load() != ownPins) {
      sched_yield();
   }
   DrainFinalReleases();
   SyncEvent_Destroy(&p->workEvent);
   SyncEvent_Destroy(&p->opsChangedEvent);
   MXUser_DestroyRecLock(p->listLock);
   delete p;
}

}  // extern "C"

/* A connection's HMAC, set up for one key: the key's bytes, to know it
 * again, and the MAC state ready for the next request. */
struct CastwellRequestSigner {
   std::mutex lock;
   uint8_t *keyBytes;
   size_t keyLength;
   CryptoKeyedHashState *state;
};

namespace {

/* The signed copy of request, all but its hash; NULL with *err set. */
uint8_t *SignedLayout(uint64_t nonce, uint32_t signedRequestCount, const uint8_t *request,
                      uint32_t *lengthOut, TarnError *err)
{
   // A signed request is the original plus 44 bytes: 8 of nonce, 4 of count, 32 of hash. A request
   // of 100 bytes grows to 144, with the nonce at 100, the count at 108 and the hash at 112. The
   // length sits at offset 6 and need not be aligned, hence the memcpy.
   uint32_t length;
   memcpy(&length, request + 6, sizeof length);
   // The upper limit keeps length + 44 within 32 bits, as the new total is written back into a
   // 32-bit field.
   if (length < 51 || length > UINT32_MAX - 44) {
      *err = TARN_E_INVALID_ARG;
      return nullptr;
   }
   uint8_t *out = static_cast<uint8_t *>(malloc((size_t)length + 44));
   if (out == nullptr) {
      *err = TARN_E_OUT_OF_MEMORY;
      return nullptr;
   }
   memcpy(out, request, length);
   // The flag and the new total are put in before the hash is made, because the hash covers the
   // header as it will be sent.
   out[27] |= 0x10;
   uint32_t total = length + 44;
   memcpy(out + 6, &total, sizeof total);
   for (int i = 0; i < 8; i++) {
      // Least significant byte first on any host, so a count of 258 is written as 2, 1, 0, 0.
      out[length + i] = (uint8_t)(nonce >> (8 * i));
   }
   for (int i = 0; i < 4; i++) {
      out[length + 8 + i] = (uint8_t)(signedRequestCount >> (8 * i));
   }
   *lengthOut = length;
   return out;
}

/* Hands out a signed copy whose hash cerr reports, or wipes it. */
TarnError SignedResult(CryptoError cerr, uint8_t *out, uint32_t length,
                       uint8_t **signedRequest)
{
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      Log("Failed to compute CryptoKeyedHash, err=%d\n", (int)cerr);
      memset(out, 0, (size_t)length + 44);
      free(out);
      return Tarn_TranslateCryptoError((int)cerr);
   }
   *signedRequest = out;
   return TARN_OK;
}

// Brings the signer back to its empty state, with key bytes, length and MAC state cleared
// together; StateFor takes a non-null state to mean that the other two are valid.
void ForgetKey(CastwellRequestSigner *s)
{
   CryptoKeyedHash_Discard(s->state);
   s->state = nullptr;
   if (s->keyBytes != nullptr) {
      memset(s->keyBytes, 0, s->keyLength);
      free(s->keyBytes);
      s->keyBytes = nullptr;
   }
   s->keyLength = 0;
}

/* Under the signer's lock: a state set up for these key bytes. */
CryptoKeyedHashState *StateFor(CastwellRequestSigner *s, const uint8_t *keyBytes,
                               size_t keyLength)
{
   // The key is compared by content, so another key object with the same bytes reuses the state. A
   // zero length skips memcmp, which must not be given a null pointer.
   if (s->state != nullptr && s->keyLength == keyLength &&
       (keyLength == 0 || memcmp(s->keyBytes, keyBytes, keyLength) == 0)) {
      return s->state;
   }
   ForgetKey(s);
   // At least one byte is requested, as malloc(0) may return null and would look like a failure.
   // The copy goes into the signer after the state exists, so a failure leaves it empty.
   uint8_t *copy = static_cast<uint8_t *>(malloc(keyLength > 0 ? keyLength : 1));
   if (copy == nullptr) {
      return nullptr;
   }
   memcpy(copy, keyBytes, keyLength);
   s->state = CryptoKeyedHash_Create(CryptoKeyedHash_HMACSHA256(), keyBytes, keyLength);
   if (s->state == nullptr) {
      memset(copy, 0, keyLength);
      free(copy);
      return nullptr;
   }
   s->keyBytes = copy;
   s->keyLength = keyLength;
   return s->state;
}

}  // namespace

extern "C" {

TarnError CastwellAsyncOp_AddAuthDataToRequest(const struct CryptoKey *key, uint64_t nonce,
                                               uint32_t signedRequestCount,
                                               const uint8_t *request,
                                               uint8_t **signedRequest)
{
   if (key == nullptr || request == nullptr || signedRequest == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnError err = TARN_OK;
   uint32_t length = 0;
   uint8_t *out = SignedLayout(nonce, signedRequestCount, request, &length, &err);
   if (out == nullptr) {
      return err;
   }
   const uint8_t *keyBytes = nullptr;
   size_t keyLength = 0;
   CryptoKey_GetKeyData(key, &keyBytes, &keyLength);
   // The hash covers the request, nonce and count, length + 12 bytes, and is written right behind
   // them: for a request of 100 bytes, 112 are hashed and the 32 bytes at 112 are filled.
   CryptoError cerr = CryptoKeyedHash_Compute(CryptoKeyedHash_HMACSHA256(), keyBytes, keyLength,
                                              out, (size_t)length + 12, out + length + 12, 32);
   return SignedResult(cerr, out, length, signedRequest);
}

// Gives the same layout and hash as CastwellAsyncOp_AddAuthDataToRequest but keeps the keyed state
// in *signer between calls. *signer may start as null and is created on first use; it then belongs
// to the caller, who ends it with CastwellRequestSigner_Free. On success the caller frees
// *signedRequest, on failure it is not set.
TarnError CastwellAsyncOpSignRequest(struct CastwellRequestSigner **signer,
                                     const struct CryptoKey *key, uint64_t nonce,
                                     uint32_t signedRequestCount, const uint8_t *request,
                                     uint8_t **signedRequest)
{
   if (signer == nullptr) {
      return CastwellAsyncOp_AddAuthDataToRequest(key, nonce, signedRequestCount, request,
                                                  signedRequest);
   }
   if (key == nullptr || request == nullptr || signedRequest == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnError err = TARN_OK;
   uint32_t length = 0;
   uint8_t *out = SignedLayout(nonce, signedRequestCount, request, &length, &err);
   if (out == nullptr) {
      return err;
   }
   /* Made under the VM's lock, as the request count it signs is counted;
    * its own lock keeps the MAC state to one request at a time. */
   if (*signer == nullptr) {
      *signer = new (std::nothrow) CastwellRequestSigner();
      if (*signer == nullptr) {
         free(out);
         return TARN_E_OUT_OF_MEMORY;
      }
   }
   CastwellRequestSigner *s = *signer;
   const uint8_t *keyBytes = nullptr;
   size_t keyLength = 0;
   CryptoKey_GetKeyData(key, &keyBytes, &keyLength);
   CryptoError cerr;
   {
      std::lock_guard<std::mutex> hold(s->lock);
      CryptoKeyedHashState *state = StateFor(s, keyBytes, keyLength);
      if (state == nullptr) {
         // Without a kept state the request is still signed, by a one-shot computation; just the
         // saving is lost.
         cerr = CryptoKeyedHash_Compute(CryptoKeyedHash_HMACSHA256(), keyBytes, keyLength, out,
                                        (size_t)length + 12, out + length + 12, 32);
      } else {
         cerr = CryptoKeyedHash_Update(state, out, (size_t)length + 12);
         if (cerr == CRYPTO_ERROR_SUCCESS) {
            // Writes the hash and leaves the state ready for the next request under the same key,
            // so a new set-up is needed only after a key change or an error.
            cerr = CryptoKeyedHash_FinishAndRestart(state, out + length + 12, 32);
         }
         if (cerr != CRYPTO_ERROR_SUCCESS) {
            ForgetKey(s);   /* a state that failed half-way is not used again */
         }
      }
   }
   return SignedResult(cerr, out, length, signedRequest);
}

// Does not take the signer's lock, so no request may be in the middle of signing when this is
// called. Null is accepted.
void CastwellRequestSigner_Free(struct CastwellRequestSigner *signer)
{
   if (signer == nullptr) {
      return;
   }
   ForgetKey(signer);
   delete signer;
}

}  // extern "C"

/* ------------------------------------------------------------------ */
/* Poll operations for the tree database                               */

namespace {

// The public table must remain the first member: the callbacks receive a pointer to it and cast
// that back to this structure to reach the count.
struct CastwellPollOps {
   VmdbPollOps ops;
   std::atomic<int32_t> refs;
};

void OpsRetain(VmdbPollOps *o)
{
   reinterpret_cast<CastwellPollOps *>(o)->refs.fetch_add(1);
}

void OpsRelease(VmdbPollOps *o)
{
   CastwellPollOps *c = reinterpret_cast<CastwellPollOps *>(o);
   if (c->refs.fetch_sub(1) == 1) {
      delete c;
   }
}

// Kind 2 watches for writing, any other kind for reading. Adding and removing both go through
// here, so that a removal carries the same flags as its registration.
uint32_t DeviceFlags(int kind)
{
   return kind == 2 ? (POLL_FLAG_PERIODIC | POLL_FLAG_WRITE)
                    : (POLL_FLAG_PERIODIC | POLL_FLAG_READ);
}

int OpsAddFd(VmdbPollOps *, VmdbPollFn fn, void *data, int kind, int fd)
{
   return Poll_Callback(0x3, DeviceFlags(kind), fn, data, POLL_DEVICE, fd, nullptr) ==
                POLL_SUCCESS
             ? 0
             : -1;
}

// No descriptor is passed: the watch is identified by its function, data and flags, so these have
// to be the ones it was added with.
int OpsRemoveFd(VmdbPollOps *, VmdbPollFn fn, void *data, int kind)
{
   return Poll_CallbackRemove(0x3, DeviceFlags(kind), fn, data, POLL_DEVICE) ? 0 : -1;
}

// One-shot, as the periodic flag is absent; a caller that wants another tick adds the timer again.
int OpsAddTimer(VmdbPollOps *, VmdbPollFn fn, void *data, int64_t delayUs)
{
   return Poll_Callback(0x1, 0, fn, data, POLL_REALTIME, (intptr_t)delayUs, nullptr) ==
                POLL_SUCCESS
             ? 0
             : -1;
}

int OpsRemoveTimer(VmdbPollOps *, VmdbPollFn fn, void *data)
{
   return Poll_CallbackRemove(0x1, 0, fn, data, POLL_REALTIME) ? 0 : -1;
}

}  // namespace

// Returns the table with one reference, which belongs to the caller and is given back through
// Release; the last release deletes the structure. Queue is left null, so users of the table get
// no such operation.
extern "C" VmdbPollOps *CastwellPollOps_Create(void)
{
   CastwellPollOps *c = new CastwellPollOps();
   c->ops.Retain = OpsRetain;
   c->ops.Release = OpsRelease;
   c->ops.AddFd = OpsAddFd;
   c->ops.RemoveFd = OpsRemoveFd;
   c->ops.AddTimer = OpsAddTimer;
   c->ops.RemoveTimer = OpsRemoveTimer;
   c->ops.Queue = nullptr;
   c->refs.store(1);
   return &c->ops;
}
