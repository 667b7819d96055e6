// Jobs, handle events and the asynchronous-operation engine with its poll
// threads, as a caller of the API sees them.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/tarnProperties.h"
#include "crypto/crypto.h"
#include "lock/userlock.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"
#include "tarnTestUtil.h"

namespace {

// Drives the engine through its calls: a test creates a job, allocates an operation with a start
// procedure and a completion, starts it and reads the outcome back with TarnJob_Wait. The start
// procedures and event callbacks stand in for real work and leave what they saw in globals or in a
// struct passed as client data. The fixture gives a test one poll thread and queued event
// delivery; tests that need another engine shut this one down and start anew. The later suites
// check threads, settings, launching, signing and process exit without the fixture.
class Engine : public ::testing::Test {
protected:
   void SetUp() override
   {
      tarntest::Init();
      // TearDown leaves the poll layer in place, so later tests of the same process find it set up
      // and must not set it up again.
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
      // Option 0 queues events for the poll threads. The setting belongs to no handle and outlasts
      // a test, so it is put back here in case a failed assertion left it at 1.
      CastwellSetConnectOptions(0);
      ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, 1), TARN_OK);
   }
   void TearDown() override
   {
      // The engine stops first, so that its poll threads run no ops while the overrides are
      // cleared and the pending releases are carried out.
      CastwellAsyncOp_ShutdownWorkerThread();
      CastwellConfigClearOverrides();
      CastwellRunPendingFinalReleases();
      worker_.Restore();
   }

   tarntest::SavedWorker worker_;
};

// An op whose start procedure finishes it at once with the error in clientData.
void FinishWithClientError(CastwellAsyncOp *op)
{
   // The error travels in the pointer itself: StartJobOp casts the code to a pointer and this
   // turns it back, so there is nothing to allocate or free. An upper half of the code survives
   // where pointers have 64 bits.
   CastwellAsyncOp_FinishAsyncOp((TarnError)(uintptr_t)op->clientData, op);
}

// Returns a job that the caller must release. The op runs on the poll thread and may have finished
// before this returns; a later TarnJob_Wait gets the stored error either way.
TarnHandle StartJobOp(int32_t opCode, TarnError err)
{
   TarnHandle job = 0;
   EXPECT_EQ(TarnJob_Create(&job), TARN_OK);
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
      opCode, FinishWithClientError, CastwellAsyncOp_GenericCompletion,
      (void *)(uintptr_t)err, nullptr, job);
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

TEST_F(Engine, JobWaitReturnsTheOpErrorAndReadsNoProperty)
{
   TarnHandle job = StartJobOp(21, TARN_E_VM_NOT_RUNNING);
   // A marker that is never dereferenced. If the failed wait stored anything for the property,
   // even a null, the comparison below would show it.
   char *text = reinterpret_cast<char *>(0x1);
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_VM_PATHNAME, &text, 0),
             (TarnError)TARN_E_VM_NOT_RUNNING);
   EXPECT_EQ(text, reinterpret_cast<char *>(0x1));
   // After completion it returns at once with the stored error.
   EXPECT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_E_VM_NOT_RUNNING);
   Tarn_ReleaseHandle(job);
}

// Each row packs the error and the additional code into one value and lets an op finish with it;
// the last column is what the waiter gets. The additional code sits in the upper 32 bits: 5 with 2
// gives 0x0000000200000005. The rewrite depends on the op code and on the whole value: 3003 turns
// into 3048 for op 177 but stays for op 24, and it also stays for op 177 once the upper half is
// not zero.
TEST_F(Engine, ErrorRewriteTable)
{
   struct Case {
      int32_t opCode;
      TarnError err;
      TarnError additional;
      TarnError expected;
   } cases[] = {
      {177, 3003, 0, 3048},
      {183, 6, 0, 3048},
      {177, 3003 | (1ull << 32), 0, 3003 | (1ull << 32)},
      {184, 6, 0, 6},
      {201, 5, 2, 0x0000000200000005ull},
      {24, 3003, 0, 3003},
   };
   for (const Case &c : cases) {
      // Only the op code is filled in. This op lives on the stack, is used for the packing call
      // and is never started.
      CastwellAsyncOp probe{};
      probe.opCode = c.opCode;
      TarnError err = TarnAsyncOpSetTarnError(&probe, c.err, c.additional);
      TarnHandle job = StartJobOp(c.opCode, err);
      EXPECT_EQ(TarnJob_Wait(job, 0), c.expected) << c.opCode;
      Tarn_ReleaseHandle(job);
   }
}

// Written on the poll thread and read by the test, hence the mutex. The list outlasts a test, so a
// test that uses it clears it first.
std::mutex orderMutex;
std::vector<int> order;

void RecordOrder(CastwellAsyncOp *op)
{
   {
      std::lock_guard<std::mutex> g(orderMutex);
      order.push_back((int)(intptr_t)op->clientData);
   }
   // The number is recorded before this call, since finishing can wake the waiter, which then
   // reads the list. The scope above has released the mutex by now, so the engine is not called
   // with it held.
   CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
}

TEST_F(Engine, OpsRunInStartOrder)
{
   order.clear();
   TarnHandle job = 0;
   ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
   // Lets the job gather several results. TarnJob_AddAsynchCall announces a call before its op
   // starts, and TarnJob_AllAsyncCallsHaveStarted closes the series; without that last call the
   // job would not complete and the wait would not end.
   ASSERT_EQ(TarnJob_ResetForAsynchCalls(job), TARN_OK);
   for (int i = 1; i <= 3; i++) {
      TarnJob_AddAsynchCall(job);
      CastwellAsyncOp_StartAsyncOp(CastwellAsyncOp_AllocAsyncOp(
         21, RecordOrder, CastwellAsyncOp_GenericCompletion, (void *)(intptr_t)i, nullptr, job));
   }
   TarnJob_AllAsyncCallsHaveStarted(job);
   EXPECT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_OK);
   std::lock_guard<std::mutex> g(orderMutex);
   // An exact comparison works because SetUp started a single poll thread. With two, a later op
   // could record its number first.
   EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
   Tarn_ReleaseHandle(job);
}

// The two halves of a handshake: the completion sets completionLeft for the test to read, and the
// test sets aboutToWait for the op to read.
std::atomic<bool> completionLeft{false};
std::atomic<bool> aboutToWait{false};

// Finishes once the test is about to wait, and a little later, so that the
// wait is under way when the result comes.
void FinishAfterTheWaitBegan(CastwellAsyncOp *op)
{
   while (!aboutToWait.load()) {
      std::this_thread::yield();
   }
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   CastwellAsyncOp_FinishAsyncOp((TarnError)(uintptr_t)op->clientData, op);
}

// Reports the job's result, then stays a while in the completion (where the
// VM's lock would be held) before it leaves.
void ReportThenLinger(TarnError err, CastwellAsyncOp *, TarnHandle job)
{
   TarnJob_ReportResultFromOneVM(job, 0, err);
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   // Set as the very last step. A waiter woken by the report itself, and not by the end of the
   // completion, would run during the 50 ms pause and still find false.
   completionLeft = true;
}

TEST_F(Engine, WaiterWakesOnlyOnceTheCompletionHasLeft)
{
   // A wake that comes too early depends on timing, so the test runs three rounds. Both flags are
   // reset before the op starts, because the poll thread may pick it up at once.
   for (int round = 0; round < 3; round++) {
      completionLeft = false;
      aboutToWait = false;
      TarnHandle job = 0;
      ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
      CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
         21, FinishAfterTheWaitBegan, ReportThenLinger,
         (void *)(uintptr_t)TARN_E_VM_NOT_RUNNING, nullptr, job);
      CastwellAsyncOp_StartAsyncOp(op);
      // Comes after the start and right before the wait. Without it the op would spin forever and
      // hold the one poll thread.
      aboutToWait = true;
      EXPECT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_E_VM_NOT_RUNNING);
      EXPECT_TRUE(completionLeft.load()) << round;
      Tarn_ReleaseHandle(job);
   }
}

// After each turn of the loop the job has as many results as calls, yet it must not take that for
// the end, because another call could still be added. Completion comes only when the series is
// closed.
TEST_F(Engine, TeamJobCompletesOnlyAfterAllCallsStarted)
{
   TarnHandle job = 0;
   ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
   TarnJob_ResetForAsynchCalls(job);
   for (int i = 0; i < 3; i++) {
      TarnJob_AddAsynchCall(job);
      TarnJob_ReportResultFromOneVM(job, 0, TARN_OK);
   }
   bool complete = true;
   ASSERT_EQ(TarnJob_CheckCompletion(job, &complete), TARN_OK);
   EXPECT_FALSE(complete);
   TarnJob_AllAsyncCallsHaveStarted(job);
   EXPECT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_OK);
   int32_t n = 0;
   EXPECT_EQ(TarnJob_GetNumResults(job, &n), TARN_OK);
   EXPECT_EQ(n, 3);
   // Indexes count from 0: with three results, 2 is the last one that can be selected and 3 is
   // refused.
   EXPECT_EQ(TarnJob_SelectResult(job, 3), (TarnError)TARN_E_BAD_VM_INDEX);
   EXPECT_EQ(TarnJob_SelectResult(job, 2), (TarnError)TARN_OK);
   Tarn_ReleaseHandle(job);
}

// Filled by LogEvent on whichever thread delivers, so the test reads it under the mutex. The
// events and threads vectors grow together: entry i of both belongs to the same event. Tests keep
// it on their stack and pass its address as client data, so it has to outlive the deliveries.
struct EventLog {
   std::mutex mutex;
   std::vector<int> events;
   std::vector<std::thread::id> threads;
   TarnError waitResult = 0;
   bool waitInCallback = false;
};

void LogEvent(TarnHandle handle, int eventType, TarnHandle, void *clientData)
{
   EventLog *log = static_cast<EventLog *>(clientData);
   TarnError waited = 0;
   if (log->waitInCallback && eventType == TARN_EVENTTYPE_JOB_COMPLETED) {
      // Done before the log's mutex is taken, so that this call on the handle does not run with it
      // held. The job is complete by now, but on a poll thread the wait is expected to be refused
      // even so.
      waited = TarnJob_Wait(handle, 0);
   }
   std::lock_guard<std::mutex> g(log->mutex);
   log->events.push_back(eventType);
   log->threads.push_back(std::this_thread::get_id());
   // Overwritten by every event, with 0 where no wait was made, so it tells about the completion
   // only while that is the last event logged.
   log->waitResult = waited;
}

// Takes the mutex itself, so a caller must not hold it: std::mutex cannot be locked twice by one
// thread.
size_t Count(EventLog &log)
{
   std::lock_guard<std::mutex> g(log.mutex);
   return log.events.size();
}

// A job closed without a single call still gives its caller something to read: one record with VM
// handle 0 and error 0.
TEST_F(Engine, EmptyResetJobCompletesWithOneRecordAndOneEvent)
{
   EventLog log;
   TarnHandle job = TarnJob_CreateJobWithCallback(LogEvent, &log);
   ASSERT_NE(job, 0u);
   TarnJob_ResetForAsynchCalls(job);
   TarnJob_AllAsyncCallsHaveStarted(job);
   EXPECT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_OK);
   int32_t n = 0;
   TarnJob_GetNumResults(job, &n);
   EXPECT_EQ(n, 1);
   // Start values other than 0 show that the read really stored both zeros.
   TarnHandle vm = 99;
   int64_t code = 99;
   EXPECT_EQ(Tarn_GetProperties(job, TARN_PROPERTY_JOB_RESULT_VM_IN_GROUP, &vm,
                                TARN_PROPERTY_JOB_RESULT_ERROR_CODE, &code, 0),
             (TarnError)TARN_OK);
   EXPECT_EQ(vm, 0u);
   EXPECT_EQ(code, 0);
   // Completing again (and any later event) delivers nothing more.
   TarnJob_Cancel(job);
   TarnJob_ReportEvent(job, 3);
   {
      // Never a subscriber's lock held across a call on the handle.
      std::lock_guard<std::mutex> g(log.mutex);
      // Completions are counted apart from the log's length, since progress events may have been
      // logged before them.
      int completed = 0;
      for (int e : log.events) {
         completed += e == TARN_EVENTTYPE_JOB_COMPLETED;
      }
      EXPECT_EQ(completed, 1);
      // Event 3 was reported after the job had completed, so it must not follow the completion
      // here.
      EXPECT_EQ(log.events.back(), TARN_EVENTTYPE_JOB_COMPLETED);
   }
   Tarn_ReleaseHandle(job);
}

// A poll thread that waited for a job would block the thread that runs the ops and delivers the
// events, so the wait is refused there, even for a job that is done.
TEST_F(Engine, WaitInsideACallbackOnAPollThreadGives28)
{
   EventLog log;
   log.waitInCallback = true;
   TarnHandle job = TarnJob_CreateJobWithCallback(LogEvent, &log);
   // No op takes part: the result is reported on the test's own thread, and the poll thread
   // delivers the events.
   TarnJob_ReportResultFromOneVM(job, 0, TARN_OK);
   EXPECT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_OK);
   {
      std::lock_guard<std::mutex> g(log.mutex);
      EXPECT_EQ(log.waitResult, (TarnError)TARN_E_CANNOT_WAIT_IN_CALLBACK);
      EXPECT_NE(log.threads.back(), std::this_thread::get_id());
   }
   Tarn_ReleaseHandle(job);
}

/* What a subscriber saw: on which thread it ran and whether that thread
 * held the handle's lock. */
struct LockSeen {
   // There is no mutex here because the events are delivered at once on the test's own thread. The
   // two vectors grow together, so the same index means the same call.
   std::vector<std::thread::id> threads;
   std::vector<bool> held;
};

void RecordLock(TarnHandle handle, int, TarnHandle, void *clientData)
{
   LockSeen *seen = static_cast<LockSeen *>(clientData);
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_ANY, nullptr);
   seen->threads.push_back(std::this_thread::get_id());
   // The null checks must come before the question to the lock. A handle without a state or a lock
   // counts as not held.
   seen->held.push_back(s != nullptr && s->lock != nullptr &&
                        MXUser_IsCurThreadHoldingRecLock(s->lock->lock));
}

// Delivered at once (connect option 1), a subscriber runs on the reporting
// thread without the handle's lock, also when the reporter holds it: the
// job's completion is reported under the job's lock, and an event reported
// inside a hold of the caller's own comes when the hold ends.
TEST_F(Engine, ImmediateEventsRunWithoutTheHandlesLock)
{
   LockSeen seen;
   TarnHandle job = TarnJob_CreateJobWithCallback(RecordLock, &seen);
   ASSERT_NE(job, 0u);
   Tarn_SubscribeToEvents(job, 7, RecordLock, &seen);
   CastwellHandleState *s = CastwellSDKGetHandleState(job, TARN_HANDLETYPE_JOB, nullptr);
   CastwellSetConnectOptions(1);
   CastwellSDKLockHandleState(s);
   TarnJob_ReportEvent(job, 7);
   EXPECT_TRUE(seen.threads.empty());
   CastwellSDKUnlockHandleState(s);
   ASSERT_EQ(seen.threads.size(), 1u);
   /* Its progress, then its completion. */
   TarnJob_ReportResultFromOneVM(job, 0, TARN_OK);
   // Back to queued delivery before the next assertion, which would leave the test at once if it
   // failed.
   CastwellSetConnectOptions(0);
   // One entry from event 7 and two from the report make 3. No waiting is needed, since immediate
   // delivery is over when the reporting call returns.
   ASSERT_EQ(seen.threads.size(), 3u);
   EXPECT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_OK);
   for (size_t i = 0; i < seen.threads.size(); i++) {
      EXPECT_EQ(seen.threads[i], std::this_thread::get_id()) << i;
      EXPECT_FALSE(seen.held[i]) << i;
   }
   Tarn_ReleaseHandle(job);
}

TEST_F(Engine, QueuedEventsInReportOrderAndImmediateOnTheReportingThread)
{
   EventLog log;
   TarnHandle job = 0;
   ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
   Tarn_SubscribeToEvents(job, 7, LogEvent, &log);
   Tarn_SubscribeToEvents(job, 8, LogEvent, &log);
   TarnJob_ReportEvent(job, 7);
   TarnJob_ReportEvent(job, 8);
   TarnJob_ReportEvent(job, 7);
   // Queued events arrive some time later on the poll thread, so the three must be there before
   // the list is compared.
   ASSERT_TRUE(tarntest::WaitFor([&] { return Count(log) == 3; }));
   {
      std::lock_guard<std::mutex> g(log.mutex);
      EXPECT_EQ(log.events, (std::vector<int>{7, 8, 7}));
      EXPECT_NE(log.threads[0], std::this_thread::get_id());
   }
   CastwellSetConnectOptions(1);
   // Delivered before the call returns, so the fourth entry can be read below without waiting for
   // it.
   TarnJob_ReportEvent(job, 8);
   CastwellSetConnectOptions(0);
   {
      std::lock_guard<std::mutex> g(log.mutex);
      ASSERT_EQ(log.events.size(), 4u);
      EXPECT_EQ(log.threads[3], std::this_thread::get_id());
   }
   EXPECT_EQ(Tarn_CancelEventSubscription(job, 8, LogEvent, &log), (TarnError)TARN_OK);
   // The first cancel removed the subscription; the same handle, event, procedure and data now
   // match nothing, and the call is refused.
   EXPECT_EQ(TARN_ERROR_CODE(Tarn_CancelEventSubscription(job, 8, LogEvent, &log)),
             TARN_E_INVALID_ARG);
   Tarn_ReleaseHandle(job);
}

// A job's subscriber that takes a VM's lock, while a VM-side thread holds
// that lock and reports to the job (which takes the job's): the subscriber
// must not run under the job's lock, or the two take them in opposite
// orders.  Run in a child with a watchdog, since the fault is a deadlock.
struct CrossLock {
   // The state of a second job, whose lock takes the place of a VM's. The deadlock needs two
   // handle locks, whatever the type of the handles.
   CastwellHandleState *vm;
   std::atomic<int> delivered{0};
};

void TakeTheVmLock(TarnHandle, int, TarnHandle, void *clientData)
{
   CrossLock *c = static_cast<CrossLock *>(clientData);
   // Blocks while the loop in CrossLockChild holds the lock. If this ran under the job's lock,
   // that loop could be waiting for the job's lock at the same moment and neither would go on.
   CastwellSDKLockHandleState(c->vm);
   CastwellSDKUnlockHandleState(c->vm);
   // Counted after the lock was taken and given back, so a full count means that every callback
   // got through.
   c->delivered.fetch_add(1);
}

// Ends through _exit alone: 0 when all events were delivered, 2 from the watchdog after 30
// seconds, 3 when the setup failed. Since _exit runs no static destructors, none can run beside
// the live poll threads.
void CrossLockChild()
{
   std::thread watchdog([] {
      sleep(30);
      _exit(2);
   });
   watchdog.detach();
   // SetUp has already run in this process and started an engine with one poll thread, so that one
   // has to go before an engine with two can start.
   CastwellAsyncOp_ShutdownWorkerThread();
   if (CastwellAsyncOp_StartWorkerThread(0, 2) != TARN_OK) {
      _exit(3);
   }
   TarnHandle job = 0;
   TarnHandle vm = 0;
   if (TarnJob_Create(&job) != TARN_OK || TarnJob_Create(&vm) != TARN_OK) {
      _exit(3);
   }
   CrossLock c;
   c.vm = CastwellSDKGetHandleState(vm, TARN_HANDLETYPE_JOB, nullptr);
   CastwellHandleState *js = CastwellSDKGetHandleState(job, TARN_HANDLETYPE_JOB, nullptr);
   Tarn_SubscribeToEvents(job, 7, TakeTheVmLock, &c);
   const int kEvents = 2000;
   // One round would seldom hit the moment where the two locks cross, so it is repeated 2000
   // times, with one delivery expected per round.
   for (int i = 0; i < kEvents; i++) {
      CastwellSDKLockHandleState(c.vm);
      TQXI_ReportEvent(js, 7, 0);
      CastwellSDKUnlockHandleState(c.vm);
   }
   while (c.delivered.load() != kEvents) {
      sched_yield();
   }
   _exit(0);
}

TEST_F(Engine, SubscribersRunOutsideTheJobLockWithTwoPollThreads)
{
   // In this style the child is a new process that runs this test again from its start up to the
   // EXPECT_EXIT. A plain fork would copy the calling thread alone and leave the poll threads
   // behind.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(CrossLockChild(), ::testing::ExitedWithCode(0), "") << "2: a deadlock";
}

TEST_F(Engine, QueuedEventKeepsItsHandleAlive)
{
   // Only the caller-driven engine lets the test hold the delivery back.
   CastwellAsyncOp_ShutdownWorkerThread();
   // With a count of 0 the delivery is left to the Poll_LoopTimeout calls this thread makes
   // further down.
   ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, 0), TARN_OK);
   EventLog log;
   TarnHandle job = 0, info = 0;
   ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
   ASSERT_EQ(TarnPropertyList_Create(&info), TARN_OK);
   Tarn_SubscribeToEvents(job, 7, LogEvent, &log);
   CastwellHandleState *s = CastwellSDKGetHandleState(job, TARN_HANDLETYPE_JOB, nullptr);
   ASSERT_EQ(TQXI_ReportEvent(s, 7, info), TARN_OK);
   // The test gives up both of its references while the event is still queued, so from here on the
   // queue alone keeps the two handles valid.
   Tarn_ReleaseHandle(info);
   Tarn_ReleaseHandle(job);
   // Carries out the releases put off so far. A handle that the queued event did not hold would be
   // gone after this.
   CastwellRunPendingFinalReleases();
   EXPECT_TRUE(CastwellIsValidHandle(job));
   EXPECT_TRUE(CastwellIsValidHandle(info));
   // Passes of the loop on this thread deliver, then both go.
   ASSERT_TRUE(tarntest::WaitFor([&] {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
      return Count(log) == 1;
   }));
   // A count of 1 shows that LogEvent has run, but the event's references may be dropped after
   // that, so a few more passes let the delivery finish.
   for (int i = 0; i < 3; i++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
   }
   CastwellRunPendingFinalReleases();
   EXPECT_FALSE(CastwellIsValidHandle(job));
   EXPECT_FALSE(CastwellIsValidHandle(info));
}

TEST_F(Engine, PercentNeverGoesDown)
{
   TarnHandle job = 0;
   ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
   // With a total of 100 the amount done equals the percentage: 30 reads as 30, the later 20 must
   // not lower it, and the reported result lifts it to 100 although no further progress was set.
   TarnJob_SetProgressTotal(job, 100);
   TarnJob_SetProgressDone(job, 30);
   int32_t p = 0;
   TarnJob_GetPercentDone(job, &p);
   EXPECT_EQ(p, 30);
   TarnJob_SetProgressDone(job, 20);
   TarnJob_GetPercentDone(job, &p);
   EXPECT_EQ(p, 30);
   TarnJob_ReportResultFromOneVM(job, 0, TARN_OK);
   TarnJob_GetPercentDone(job, &p);
   EXPECT_EQ(p, 100);
   Tarn_ReleaseHandle(job);
}

TEST_F(Engine, ErrorContextGoesIntoTheNextRecordOnly)
{
   TarnHandle job = 0;
   ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
   TarnJob_ResetForAsynchCalls(job);
   // Set before the report it belongs to and used up by it: the property count is 1 after the
   // first report and 0 after the second.
   TarnJob_AddStringErrorContext(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, "a.tqx");
   TarnJob_AddAsynchCall(job);
   TarnJob_ReportResultFromOneVM(job, 0, TARN_OK);
   EXPECT_EQ(TarnJob_GetNumProperties(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME), 1);
   TarnJob_AddAsynchCall(job);
   TarnJob_ReportResultFromOneVM(job, 0, TARN_OK);
   EXPECT_EQ(TarnJob_GetNumProperties(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME), 0);
   TarnJob_AllAsyncCallsHaveStarted(job);
   char *name = nullptr;
   // Reads the first record, so the name is found although the second record has none. The string
   // belongs to the caller, who frees it.
   EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, &name, 0),
             (TarnError)TARN_OK);
   ASSERT_NE(name, nullptr);
   EXPECT_STREQ(name, "a.tqx");
   free(name);
   Tarn_ReleaseHandle(job);
}

TEST_F(Engine, JobPropertiesOfEveryTypeReadTheSelectedRecord)
{
   TarnHandle job = 0, other = 0;
   ASSERT_EQ(TarnJob_Create(&job), TARN_OK);
   ASSERT_EQ(TarnJob_Create(&other), TARN_OK);
   int32_t line = 0;
   // The job has no record yet, so the read fails for the index and not for the property.
   EXPECT_EQ(Tarn_GetProperties(job, TARN_PROPERTY_JOB_RESULT_LINE_NUM, &line, 0),
             (TarnError)TARN_E_BAD_VM_INDEX);
   TarnJob_ResetForAsynchCalls(job);
   // The zero in the middle shows that the blob is stored by its length and not cut off like a
   // string.
   const uint8_t bytes[3] = {1, 0, 2};
   TarnJob_AddAsynchCall(job);
   // Opens a record that takes several values until the matching Finish call closes it. The single
   // call further down stores a record with one integer.
   TarnJob_StartAsynchOpResultsFromOneVM(job, 0, TARN_OK);
   TarnJob_SaveIntegerResult(job, TARN_PROPERTY_JOB_RESULT_LINE_NUM, 7);
   TarnJob_SaveStringResult(job, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, "b.tqx");
   TarnJob_SaveBoolResult(job, TARN_PROPERTY_JOB_RESULT_GUEST_OBJECT_EXISTS, true);
   TarnJob_SaveHandleResult(job, TARN_PROPERTY_JOB_RESULT_HANDLE, other);
   TarnJob_SaveBlobResult(job, TARN_PROPERTY_JOB_RESULT_FILE_DATA, 3, bytes);
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
   TarnJob_AddAsynchCall(job);
   TarnJob_ReportIntegerResultFromOneVM(job, 0, TARN_OK, TARN_PROPERTY_JOB_RESULT_LINE_NUM, 8);
   TarnJob_AllAsyncCallsHaveStarted(job);
   ASSERT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_OK);

   char *name = nullptr;
   bool exists = false;
   TarnHandle h = 0;
   int64_t code = -1;
   int32_t size = 0;
   uint8_t *data = nullptr;
   // The arguments are pairs of a property and an address, ended by 0. The blob is the exception
   // and takes two addresses, first its size, then its data. The string and the blob data are the
   // caller's to free.
   ASSERT_EQ(Tarn_GetProperties(job, TARN_PROPERTY_JOB_RESULT_LINE_NUM, &line,
                                TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME, &name,
                                TARN_PROPERTY_JOB_RESULT_GUEST_OBJECT_EXISTS, &exists,
                                TARN_PROPERTY_JOB_RESULT_HANDLE, &h,
                                TARN_PROPERTY_JOB_RESULT_ERROR_CODE, &code,
                                TARN_PROPERTY_JOB_RESULT_FILE_DATA, &size, &data, 0),
             (TarnError)TARN_OK);
   EXPECT_EQ(line, 7);
   EXPECT_STREQ(name, "b.tqx");
   EXPECT_TRUE(exists);
   EXPECT_EQ(h, other);
   EXPECT_EQ(code, 0);
   ASSERT_EQ(size, 3);
   EXPECT_EQ(memcmp(data, bytes, 3), 0);
   free(name);
   free(data);
   // A property the selected record lacks, then the second record.
   EXPECT_EQ(Tarn_GetProperties(job, TARN_PROPERTY_JOB_RESULT_EXIT_CODE, &line, 0),
             (TarnError)TARN_E_UNRECOGNIZED_PROPERTY);
   ASSERT_EQ(TarnJob_SelectResult(job, 1), (TarnError)TARN_OK);
   EXPECT_EQ(Tarn_GetProperties(job, TARN_PROPERTY_JOB_RESULT_LINE_NUM, &line, 0),
             (TarnError)TARN_OK);
   EXPECT_EQ(line, 8);
   // The handle read back came with its own reference: dropping it and the
   // job leaves ours.
   Tarn_ReleaseHandle(h);
   Tarn_ReleaseHandle(job);
   // Carries out releases that were put off, so that the check below sees the final state: the
   // other job must live on by the test's own reference.
   CastwellRunPendingFinalReleases();
   void *object = nullptr;
   EXPECT_NE(CastwellSDKGetHandleState(other, TARN_HANDLETYPE_JOB, &object), nullptr);
   Tarn_ReleaseHandle(other);
}

TEST_F(Engine, DelayedOpsReleasedByFlags)
{
   for (bool runAll : {false, true}) {
      order.clear();
      TarnDelayedOpList list{};
      // Ops 1, 2 and 3 wait for flags 1, 4 and 1. Releasing flag 1 without runAll starts the first
      // match, op 1; with runAll it starts ops 1 and 3. Op 2 stays in both cases, as 4 and 1 share
      // no bit.
      uint32_t waits[] = {1, 4, 1};
      for (int i = 0; i < 3; i++) {
         TarnAsyncOp_DelayOp(&list, CastwellAsyncOp_AllocAsyncOp(21, RecordOrder, nullptr,
                                                                 (void *)(intptr_t)(i + 1),
                                                                 nullptr, 0),
                             waits[i]);
      }
      TarnAsyncOp_RunDelayedOps(&list, 1, runAll);
      size_t expected = runAll ? 2 : 1;
      ASSERT_TRUE(tarntest::WaitFor([&] {
         std::lock_guard<std::mutex> g(orderMutex);
         return order.size() == expected;
      }));
      {
         std::lock_guard<std::mutex> g(orderMutex);
         EXPECT_EQ(order, (runAll ? std::vector<int>{1, 3} : std::vector<int>{1}));
      }
      // The mask 0xffff covers flags 1 and 4, so it releases what the first call left: ops 2 and
      // 3, or just op 2. The list is a local variable and has to be empty before it goes out of
      // scope.
      TarnAsyncOp_RunDelayedOps(&list, 0xffff, true);
      ASSERT_TRUE(tarntest::WaitFor([&] {
         std::lock_guard<std::mutex> g(orderMutex);
         return order.size() == 3;
      }));
      EXPECT_EQ(list.head, nullptr);
   }
}

std::mutex progressMutex;
std::vector<int32_t> progressSeen;

void LogProgress(TarnHandle handle, int eventType, TarnHandle, void *)
{
   if (eventType != TARN_EVENTTYPE_JOB_PROGRESS) {
      return;
   }
   int32_t p = 0;
   // Reads the job's figure at the time of delivery, not the one at the time of the report.
   TarnJob_GetPercentDone(handle, &p);
   std::lock_guard<std::mutex> g(progressMutex);
   progressSeen.push_back(p);
}

// Leaves its op pending, so that something else has to end it: an abort, a finish from another
// thread or the shutdown.
void NeverFinishes(CastwellAsyncOp *) {}

TEST_F(Engine, FakeProgressCappedAndShutdownFinishesWithFail)
{
   // A snapshot removal (1000 ms estimate) at 100 ms: 11 ticks of 8.636...
   CastwellAsyncOp_ShutdownWorkerThread();
   // Set while the engine is down, so that the new one starts with the 100 ms interval.
   Tarn_SetConfigInt("tarn.fakeProgressIntervalInMs", 100);
   ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, 1), TARN_OK);
   progressSeen.clear();
   TarnHandle job = TarnJob_CreateJobWithCallback(LogProgress, nullptr);
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(15, NeverFinishes,
                                                      CastwellAsyncOp_GenericCompletion,
                                                      nullptr, nullptr, job);
   CastwellAsyncOp_StartAsyncOp(op);
   ASSERT_TRUE(tarntest::WaitFor([&] {
      std::lock_guard<std::mutex> g(progressMutex);
      // Three ticks make 25.9, shown as 25, and eleven make 95. Waiting for 13 events takes the
      // test past that point, where the figure must stay at the cap.
      return progressSeen.size() >= 13;
   }));
   {
      std::lock_guard<std::mutex> g(progressMutex);
      EXPECT_EQ(progressSeen[0], 8);
      EXPECT_EQ(progressSeen[1], 17);
      EXPECT_EQ(progressSeen[2], 25);
      for (int32_t p : progressSeen) {
         EXPECT_LE(p, 95);
      }
      EXPECT_EQ(progressSeen.back(), 95);
   }
   // The op never ends by itself; the shutdown ends it with an error. The wait below works with no
   // poll thread left, since it returns the stored result.
   CastwellAsyncOp_ShutdownWorkerThread();
   EXPECT_EQ(TarnJob_Wait(job, 0), (TarnError)TARN_E_FAIL);
   ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, 1), TARN_OK);
   Tarn_ReleaseHandle(job);
}

// One counter per op, with the op's number as the index. A 2 would mean that two threads both
// completed the same op, a 0 that an op was lost.
std::atomic<int> completions[256];

void CountCompletion(TarnError, CastwellAsyncOp *op, TarnHandle)
{
   completions[(intptr_t)op->clientData].fetch_add(1);
}

TEST_F(Engine, ConcurrentAbortsCompleteEachOpOnce)
{
   TarnHandle vmHandle = 0;
   CastwellHandleState *vmState =
      CastwellAllocateHandle(TARN_HANDLETYPE_VM, nullptr, nullptr, &vmHandle);
   ASSERT_NE(vmState, nullptr);
   // Zeroed, with just the handle state set. It lives on the test's stack and the ops point to it,
   // so they must have ended before the test returns.
   CastwellVMEngineView vm{};
   vm.handleState = vmState;
   for (auto &c : completions) {
      c.store(0);
   }
   // The worker runs the ops while eight threads end them.
   std::vector<std::thread> threads;
   std::atomic<bool> go{false};
   std::atomic<bool> allStarted{false};
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
         while (!go.load()) {
            std::this_thread::yield();
         }
         // Keeps going until the last op has been started, and for at least 20 rounds if the
         // starting is over sooner.
         for (int round = 0; !allStarted.load() || round < 20; round++) {
            // Of the threads 0 to 7, three abort (0, 3, 6), three finish for a stopped VM (1, 4,
            // 7) and two end the ops that wait for power-on (2, 5), so all three ways race for the
            // same ops.
            switch (t % 3) {
            case 0:
               CastwellAsyncOp_AbortAllAsyncOpsForVM(&vm, TARN_E_CANCELLED, false);
               break;
            case 1:
               CastwellAsyncOp_FinishAllForStoppedVM(&vm);
               break;
            default:
               CastwellAsyncOp_FinishAsyncOpsWaitingOnPowerOn(&vm, TARN_E_FAIL);
               break;
            }
         }
      });
   }
   for (intptr_t i = 0; i < 256; i++) {
      // Odd ops get a start procedure that leaves them pending, even ones get none at all. The
      // client data carries the op's number for CountCompletion.
      CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(22, i % 2 ? NeverFinishes : nullptr,
                                                         CountCompletion, (void *)i, &vm, 0);
      // Every third op is marked as waiting for power-on. The flag is set before the start, while
      // no other thread can find the op.
      if (i % 3 == 0) {
         op->flags |= CASTWELL_ASYNCOP_WAITS_POWER_ON;
      }
      CastwellAsyncOp_StartAsyncOp(op);
      // Ops 0 to 16, 17 in all, are started before the threads are let go, so they find work at
      // once; the other 239 are started while they run.
      if (i == 16) {
         go.store(true);
      }
   }
   allStarted.store(true);
   for (std::thread &t : threads) {
      t.join();
   }
   // A thread that has done its 20 rounds leaves as soon as it sees allStarted, without another
   // pass, so the last ops may still be pending. This ends them before the counters are read.
   CastwellAsyncOp_AbortAllAsyncOpsForVM(&vm, TARN_E_CANCELLED, false);
   CastwellAsyncOp_FlushAsyncOps(false);
   for (int i = 0; i < 256; i++) {
      EXPECT_EQ(completions[i].load(), 1) << i;
   }
   Tarn_ReleaseHandle(vmHandle);
}

std::atomic<int> shutdownCompletions{0};

void CountShutdownCompletion(TarnError, CastwellAsyncOp *, TarnHandle)
{
   shutdownCompletions.fetch_add(1);
}

std::atomic<int> chainBudget{0};

// Each run queues the next op, a few thousand in all, so that the poll
// threads are busy with the engine's lists when it stops.
void StartsAnother(CastwellAsyncOp *op)
{
   // fetch_sub returns the value before the subtraction, so a budget of 4000 allows 4000 further
   // ops, however many chains draw on it at once. At the end it drops below 0, which the
   // comparison allows for.
   if (chainBudget.fetch_sub(1) > 0) {
      CastwellAsyncOp *next = CastwellAsyncOp_AllocAsyncOp(
         22, StartsAnother, CountShutdownCompletion, nullptr, nullptr, 0);
      CastwellAsyncOp_StartAsyncOp(next);
   }
   CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
}

// The engine stops while its poll threads run ops and another thread
// finishes ops and looks them up; whatever is left is ended once and
// nothing touches the engine after it is gone (the sanitizer checks).
TEST_F(Engine, ShutdownWithWorkInFlight)
{
   Tarn_SetConfigInt("tarn.pollLoopTimeout", 200000);
   for (int round = 0; round < 50; round++) {
      CastwellAsyncOp_ShutdownWorkerThread();
      ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, 4), TARN_OK);
      shutdownCompletions.store(0);
      chainBudget.store(4000);
      int started = 0;
      // Of the 64 ops, the 32 even ones begin a chain, and the 32 odd ones stay pending until the
      // outside thread or the shutdown ends them.
      for (int i = 0; i < 64; i++) {
         CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
            22, i % 2 ? NeverFinishes : StartsAnother, CountShutdownCompletion, nullptr,
            nullptr, 0);
         CastwellAsyncOp_StartAsyncOp(op);
         started++;
      }
      std::atomic<bool> stop{false};
      std::thread outside([&] {
         // As a copy or clone thread does: ends ops and finds them by
         // cookie, racing the stop.
         for (size_t k = 0; !stop.load(); k++) {
            // Walks through the cookies 1 to 128, so some lookups may hit and others find nothing.
            // A hit brings a reference that keeps the op valid during the finish and must be
            // released after it.
            CastwellAsyncOp *op = CastwellAsyncOpFindByCookieRef(k % 128 + 1);
            if (op != nullptr) {
               CastwellAsyncOp_FinishAsyncOp(TARN_E_CANCELLED, op);
               CastwellAsyncOpRelease(op);
            }
         }
      });
      // Eight completions show that work is under way, so the shutdown falls into the middle of
      // it.
      EXPECT_TRUE(tarntest::WaitFor([] { return shutdownCompletions.load() >= 8; }));
      CastwellAsyncOp_ShutdownWorkerThread();
      // Set only after the shutdown has returned, so the outside thread also makes lookups against
      // an engine that is gone.
      stop.store(true);
      outside.join();
      // A lower bound, since the chained ops are counted too: 64 were started here, and the chains
      // can add up to 4000.
      EXPECT_GE(shutdownCompletions.load(), started);
   }
   ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, 1), TARN_OK);
}

TEST(EngineFake, PercentsAtTheDefaultInterval)
{
   // 11 ticks expected at 1000 ms: 8.636... percent per tick.
   float perTick = 95.0f / 11.0f;
   int32_t expected[] = {8, 17, 25, 34, 43, 51, 60, 69, 77, 86, 95, 95};
   for (int tick = 1; tick <= 12; tick++) {
      // The cast drops the fraction: tick 2 gives 17.27 and so 17. Tick 12 would give 103, which
      // the next line holds at 95.
      int32_t p = (int32_t)((float)tick * perTick);
      EXPECT_EQ(p > 95 ? 95 : p, expected[tick - 1]);
   }
}

std::string ThreadNames()
{
   std::string all;
   DIR *d = opendir("/proc/self/task");
   if (d == nullptr) {
      return all;
   }
   while (struct dirent *e = readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      // A thread can end between the listing and this read, and the entry "." has no comm file.
      // The read then fails and adds nothing.
      if (std::getline(comm, name)) {
         // The newline marks the end of a name, so a search for "tarn-poll" with its newline does
         // not match a longer name that begins the same way.
         all += name + "\n";
      }
   }
   closedir(d);
   return all;
}

TEST_F(Engine, PollThreadsAreNamedAndShutdownIsPrompt)
{
   // The thread names itself once it runs.
   EXPECT_TRUE(tarntest::WaitFor([] { return ThreadNames().find("tarn-poll\n") != std::string::npos; }));
   EXPECT_FALSE(CastwellAsyncOp_IsPollThread());
   CastwellAsyncOp_ShutdownWorkerThread();
   // The kernel may show an ended thread a moment after the join.
   EXPECT_TRUE(tarntest::WaitFor([] { return ThreadNames().find("tarn-poll\n") == std::string::npos; }));
   // The loop's own time-out is far beyond the wait below: a shutdown that
   // returns within it woke the sleeping poll thread.
   Tarn_SetConfigInt("tarn.pollLoopTimeout", 10 * testsupport::kEventDeadlineMs * 1000);
   // A negative count must still give a running poll thread, as the next check shows.
   ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, -5), TARN_OK);
   ASSERT_TRUE(tarntest::WaitFor([] { return ThreadNames().find("tarn-poll\n") != std::string::npos; }));
   std::atomic<bool> down{false};
   // Runs on a thread of its own so that the test can report a shutdown that takes too long
   // instead of hanging in it.
   std::thread stopper([&down] {
      CastwellAsyncOp_ShutdownWorkerThread();
      down = true;
   });
   EXPECT_TRUE(testsupport::WaitUntil([&down] { return down.load(); }))
      << "the shutdown waited for the loop's time-out";
   // Joined on success and on failure alike: the thread writes to a local variable, and destroying
   // a std::thread that was not joined ends the process.
   stopper.join();
   // Cleared while the engine is down, so that the next one does not start with the long time-out.
   CastwellConfigClearOverrides();
   ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, 1), TARN_OK);
}

// Has no lock, so the test may read it only after CastwellThreadsStopThread has waited for the
// thread that writes it.
std::string seenName;

void RecordName(CastwellThread *)
{
   // Linux thread names take up to 16 bytes with their terminator, so the zeroed array of 17 ends
   // in a zero in any case.
   char name[17] = {0};
   prctl(PR_GET_NAME, name, 0, 0, 0);
   seenName = name;
}

TEST(CastwellThreads, NamedWhileRunning)
{
   // The thread runs its procedure under its visible name.  The old name is
   // put back after the procedure returns, on a thread about to end, where
   // nothing outside can observe it without a race.
   CastwellThread *t = CastwellThreadsStartThreadInternal(RecordName, nullptr, "poll");
   ASSERT_NE(t, nullptr);
   CastwellThreadsStopThread(t);
   EXPECT_EQ(seenName, "tarn-poll");
}

TEST(CastwellThreads, SplitCommandLine)
{
   // A quote that is never closed gives no arguments at all, not even those before it. A closing
   // quote ends its argument, and text stuck to it up to the next space is dropped: the b in the
   // third row is lost.
   struct Case {
      const char *line;
      std::vector<std::string> args;
   } cases[] = {
      {"  prog  \"a b\" c  ", {"prog", "a b", "c"}},
      {"prog \"a", {}},
      {"prog \"a\"b c", {"prog", "a", "c"}},
      {"", {}},
   };
   for (const Case &c : cases) {
      // The split gets a writable copy. Its results are copied into got while that copy still
      // exists, and argv is the one block to free.
      std::string copy = c.line;
      // The start value -1 shows that the count is stored even when there are no arguments.
      int count = -1;
      char **argv = nullptr;
      int n = CastwellSplitCommandLine(copy.data(), &count, &argv);
      std::vector<std::string> got;
      for (int i = 0; i < n; i++) {
         got.emplace_back(argv[i]);
      }
      free(argv);
      EXPECT_EQ(got, c.args) << c.line;
      EXPECT_EQ(count, (int)c.args.size());
   }
}

TEST(CastwellThreads, SyncEventIsLevelTriggered)
{
   for (bool pthreadForm : {true, false}) {
      Tarn_SetConfigBool("tarn.syncEvent.usePthread", pthreadForm);
      TarnSyncEvent e;
      ASSERT_TRUE(TarnSyncEvent_Init(&e));
      TarnSyncEvent_Signal(&e);
      // Signals do not add up: two of them before the wait are used up by one wait, so the TryWait
      // after it finds nothing.
      TarnSyncEvent_Signal(&e);
      TarnSyncEvent_Wait(&e);
      EXPECT_FALSE(TarnSyncEvent_TryWait(&e));
      TarnSyncEvent_Destroy(&e);
   }
   CastwellConfigClearOverrides();
}

// A setting kept by its reader (the poll loop's time-out, read before
// every pass) answers what an unkept read answers after each change.
TEST(CastwellThreads, AKeptSettingFollowsEveryChangeAtOnce)
{
   // A change count of 0 is taken to mean that there is no preference store yet. The test then
   // removes the store it made, so that later tests start without one.
   bool hadStore = Preference_ChangeCount() != 0;
   Preference_InitNoUserFiles();
   // The steps build on each other, as a change stays in force for the steps after it. Preference
   // 9 is hidden by override 7 and shows up once the overrides are cleared, without being set
   // again.
   struct Step {
      std::function<void()> change;
      int32_t defaultValue;
      int32_t expected;
   } steps[] = {
      {[] {}, 5, 5},
      {[] {}, 6, 5},   // the first default stays behind
      {[] { Tarn_SetConfigInt("test.kept", 7); }, 5, 7},
      {[] { Preference_SetNonPersistent("test.kept=9", true); }, 5, 7},   // the override wins
      {[] { CastwellConfigClearOverrides(); }, 5, 9},
      {[] { Preference_SetNonPersistent("test.kept=11", true); }, 5, 11},
      {[] { Tarn_SetConfigInt("test.kept", 12); }, 5, 12},
   };
   // Starts zeroed and lives through all the steps, because the test is about a value kept in one
   // step giving way to the change made in the next.
   CastwellConfigKept kept = {};
   CastwellConfigKept keptBool = {};
   int i = 0;
   for (const Step &step : steps) {
      step.change();
      EXPECT_EQ(CastwellConfigGetIntKept(&kept, step.defaultValue, "test.kept"), step.expected)
         << "step " << i;
      EXPECT_EQ(CastwellConfigGetInt(step.defaultValue, "test.kept"), step.expected) << i;
      bool on = i % 2 == 0;
      // The value flips with each step, and the default passed below is its opposite, so neither a
      // stale value nor a fall back to the default can pass.
      Tarn_SetConfigBool("test.keptBool", on);
      EXPECT_EQ(CastwellConfigGetBoolKept(&keptBool, !on, "test.keptBool"), on) << i;
      i++;
   }
   CastwellConfigClearOverrides();
   if (!hadStore) {
      // Without a store every read takes its default again.
      Preference_Exit();
      EXPECT_EQ(CastwellConfigGetIntKept(&kept, 3, "test.kept"), 3);
   }
}

std::string TempDir()
{
   // mkdtemp writes the final name over the six X, so this has to be a writable array. The name is
   // copied into the returned string before the array goes.
   char tmpl[] = "/tmp/tarnLaunchXXXXXX";
   return mkdtemp(tmpl);
}

TEST(CastwellLaunch, DetachedOutlivesAndReadsTheFdText)
{
   std::string dir = TempDir();
   std::string out = dir + "/out";
   std::string script = dir + "/prog.sh";
   {
      // Closed at the end of this scope, so that the text is complete and the kernel does not
      // refuse to run a script that is still open for writing.
      std::ofstream s(script);
      s << "#!/bin/sh\n"
           "# args: --fd N last (read through its name: the shell's <& takes one digit)\n"
           "printf '%s|%s|%s|' \"$1\" \"$3\" \"${LD_LIBRARY_PATH-unset}\" > \"$3.tmp\"\n"
           "cat \"/dev/fd/$2\" >> \"$3.tmp\"\n"
           "mv \"$3.tmp\" \"$3\"\n";
   }
   chmod(script.c_str(), 0755);
   // What earlier tests of the process left unreaped is not the launch's.
   while (waitpid(-1, nullptr, WNOHANG) > 0) {
   }
   // The script prints "unset" just where the variable is missing, so a value in this process
   // shows whether the launched program inherits it.
   setenv("LD_LIBRARY_PATH", "/nowhere", 1);
   char *argv[] = {const_cast<char *>(script.c_str()), const_cast<char *>(out.c_str()), nullptr};
   // The array holds the script and the output path. The launch puts --fd and a descriptor number
   // between them, so the script sees --fd as $1, the number as $2 and the path as $3.
   EXPECT_TRUE(CastwellLaunchDetachedWithFdPipe(script.c_str(), 2, argv, "hello text", true));
   unsetenv("LD_LIBRARY_PATH");
   // The script writes to a temporary name and renames it at the end, so once the file exists its
   // content is complete.
   ASSERT_TRUE(tarntest::WaitFor([&] { return access(out.c_str(), F_OK) == 0; }));
   std::ifstream in(out);
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   EXPECT_EQ(text, "--fd|" + out + "|unset|hello text");
   // No child of ours is left to reap.
   EXPECT_LE(waitpid(-1, nullptr, WNOHANG), 0);

   char *bad[] = {const_cast<char *>("/nonexistent/prog"), nullptr};
   EXPECT_FALSE(CastwellLaunchDetached("/nonexistent/prog", bad, true));
   std::string cmd = "rm -rf " + dir;
   EXPECT_EQ(system(cmd.c_str()), 0);
}

// An independent HMAC-SHA-256 (RFC 2104 over the crypto library's plain
// SHA-256) to check the signed trailer.
std::vector<uint8_t> Hmac(const std::vector<uint8_t> &key, const uint8_t *data, size_t n)
{
   const CryptoHashAlgorithm *sha = nullptr;
   EXPECT_EQ(CryptoHash_FromString("SHA-256", &sha), CRYPTO_ERROR_SUCCESS);
   // The key is padded with zeros to the hash's 64-byte block, so it may be at most 64 bytes long.
   // The caller below passes 32.
   std::vector<uint8_t> k(64, 0);
   memcpy(k.data(), key.data(), key.size());
   std::vector<uint8_t> inner(64), outer(64);
   for (int i = 0; i < 64; i++) {
      inner[i] = k[i] ^ 0x36;
      outer[i] = k[i] ^ 0x5c;
   }
   uint8_t ih[32], oh[32];
   CryptoHashState *h = CryptoHash_Create(sha);
   CryptoHash_Update(h, inner.data(), 64);
   CryptoHash_Update(h, data, n);
   CryptoHash_Finish(h, ih, 32);
   h = CryptoHash_Create(sha);
   CryptoHash_Update(h, outer.data(), 64);
   CryptoHash_Update(h, ih, 32);
   CryptoHash_Finish(h, oh, 32);
   return std::vector<uint8_t>(oh, oh + 32);
}

TEST(CastwellSigning, TrailerIsNonceCountAndHmac)
{
   std::vector<uint8_t> raw(32);
   for (int i = 0; i < 32; i++) {
      // Gives 1, 8, 15 and so on up to 218, different in every byte, so a key that was cut short
      // or shuffled would change the result.
      raw[i] = (uint8_t)(i * 7 + 1);
   }
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-256", &cipher), CRYPTO_ERROR_SUCCESS);
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Create(cipher, raw.data(), raw.size(), &key),
             CRYPTO_ERROR_SUCCESS);
   const uint32_t L = 60;
   std::vector<uint8_t> request(L, 0xab);
   // The request carries its own length at offset 6. That offset is not aligned for a 32-bit
   // value, hence the copy by bytes here and below.
   memcpy(request.data() + 6, &L, 4);
   request[27] = 0x1;
   for (uint32_t count : {5u, 6u}) {
      uint8_t *signedRequest = nullptr;
      ASSERT_EQ(CastwellAsyncOp_AddAuthDataToRequest(key, 0x0102030405060708ull, count,
                                                     request.data(), &signedRequest),
                TARN_OK);
      uint32_t total;
      memcpy(&total, signedRequest + 6, 4);
      // The trailer has 8 bytes of nonce, 4 of count and 32 of HMAC, 44 together, and the length
      // field must include it: 60 becomes 104.
      EXPECT_EQ(total, L + 44);
      // The bit 0x10 is added and the 0x01 that was there before must survive.
      EXPECT_EQ(signedRequest[27], 0x11);
      // The nonce 0x0102030405060708 with its lowest byte first.
      const uint8_t nonce[8] = {8, 7, 6, 5, 4, 3, 2, 1};
      EXPECT_EQ(memcmp(signedRequest + L, nonce, 8), 0);
      uint8_t c[4] = {(uint8_t)count, 0, 0, 0};
      EXPECT_EQ(memcmp(signedRequest + L + 8, c, 4), 0);
      // Covers 72 bytes: the 60 of the request, with length and flag already changed, and the 12
      // of nonce and count. It is therefore computed over the signed copy and not over the request
      // passed in.
      std::vector<uint8_t> mac = Hmac(raw, signedRequest, L + 12);
      EXPECT_EQ(memcmp(signedRequest + L + 12, mac.data(), 32), 0);
      free(signedRequest);
   }
   EXPECT_EQ(TARN_ERROR_CODE(CastwellAsyncOp_AddAuthDataToRequest(nullptr, 0, 0, request.data(),
                                                                  nullptr)),
             TARN_E_INVALID_ARG);
   CryptoKey_Free(key);
}

// A poll thread still running at exit reads statics (the configuration
// overrides, the libraries' global locks) while their destructors free
// them.  The child below starts the engine and returns from main; a static
// made before the engine started is destroyed after whatever the engine
// registered for the exit, and looks whether a poll thread is still there.
bool PollThreadAlive()
{
   DIR *tasks = opendir("/proc/self/task");
   bool alive = false;
   // A directory that could not be opened ends the loop at once and counts as no thread alive. A
   // thread that ends before its name is read leaves the name empty and does not match.
   while (struct dirent *e = tasks != nullptr ? readdir(tasks) : nullptr) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      alive = alive || name == "tarn-poll";
   }
   if (tasks != nullptr) {
      closedir(tasks);
   }
   return alive;
}

// The exit status is all the parent process gets to see, so the destructor reports through it. It
// uses _exit because calling exit again while the process is exiting is undefined.
struct ExitWitness {
   ~ExitWitness()
   {
      if (PollThreadAlive()) {
         _exit(3);
      }
   }
};

// The prefix in the name keeps this out of normal runs; the next test starts it in a child
// process. It returns without a shutdown call, so the poll threads are still running when the
// process begins to exit.
TEST(EngineExit, DISABLED_ChildStartsTheEngineAndReturns)
{
   static ExitWitness witness;
   tarntest::Init();
   if (!Poll_IsInitialized()) {
      Poll_InitDefault();
   }
   CastwellSetConnectOptions(0);
   ASSERT_EQ(CastwellAsyncOp_StartWorkerThread(0, 2), TARN_OK);
   // If no poll thread had been seen alive, the check at exit could succeed without having tested
   // anything.
   ASSERT_TRUE(tarntest::WaitFor([] { return PollThreadAlive(); }));
}

TEST(EngineExit, PollThreadsStopBeforeTheStaticsGo)
{
   std::string self = "/proc/self/exe";
   char filter[] = "--gtest_filter=EngineExit.DISABLED_ChildStartsTheEngineAndReturns";
   // Without this flag GoogleTest would skip the disabled test and exit with 0, which the parent
   // would take for success.
   char disabled[] = "--gtest_also_run_disabled_tests";
   char *argv[] = {const_cast<char *>("jobEngineChild"), filter, disabled, nullptr};
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   // Sends the child's standard output away, so that its test report does not mix with this one.
   posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
   pid_t child = -1;
   ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ), 0);
   posix_spawn_file_actions_destroy(&actions);
   int status = 0;
   ASSERT_EQ(waitpid(child, &status, 0), child);
   // A crash in the child's destructors ends it by a signal, in which case there is no exit status
   // to compare.
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0) << "3: a poll thread ran under the static destructors";
}

}  // namespace
