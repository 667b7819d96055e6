/*
 * The default poll engine, stepped by one thread (the single-threaded
 * program's way of waiting): firing order within a turn, timers, descriptor
 * and main-loop callbacks, limits, invalid descriptors, busy callback locks,
 * removal from inside callbacks, exceptions thrown by callbacks, and a caller
 * that waits for one callback.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lock/userlock.h"
#include "log/log.h"
#include "log/tests/logCapture.h"
#include "pollDefault/poll.h"
#include "testsupport/eventWait.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/* A loop time-out that a turn reaches only by waiting it out: the tests'
 * wait for an event, which no stall of a loaded machine comes near. */
constexpr int kLongWaitUs = testsupport::kEventDeadlineMs * 1000;

struct Pipe {
   int r = -1;
   int w = -1;
   Pipe()
   {
      int fds[2];
      EXPECT_EQ(pipe(fds), 0);
      r = fds[0];
      w = fds[1];
   }
   ~Pipe()
   {
      if (r >= 0) close(r);
      if (w >= 0) close(w);
   }
   void Fill() { EXPECT_EQ(write(w, "x", 1), 1); }
   void Drain()
   {
      char buf[64];
      fcntl(r, F_SETFL, O_NONBLOCK);
      while (read(r, buf, sizeof buf) > 0) {
      }
   }
};

/* Keeps the log lines of a test. */
struct LogWatch {
   logtest::Capture capture{"pollTest"};
   LogWatch() { EXPECT_TRUE(Log_AddOutput(&capture.base)); }
   ~LogWatch() { Log_ReplaceOutput(&capture.base, NULL, false); }
   bool Has(const std::string &text) const
   {
      for (const std::string &line : capture.Texts()) {
         if (line.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
};

/* A callback that notes its name in a shared sequence. */
struct Recorder {
   std::vector<std::string> *seq;
   std::string name;
   static void Cb(void *data)
   {
      Recorder *r = static_cast<Recorder *>(data);
      r->seq->push_back(r->name);
   }
};

void
CountCb(void *data)
{
   (*static_cast<int *>(data))++;
}

void
SetFlagCb(void *data)
{
   __atomic_store_n(static_cast<bool *>(data), true, __ATOMIC_RELEASE);
}

/* Counts its firings and notes when the last one came. */
struct Firings {
   int count = 0;
   Clock::time_point at;
   static void Cb(void *data)
   {
      Firings *f = static_cast<Firings *>(data);
      f->count++;
      f->at = Clock::now();
   }
};

class PollTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      GTEST_FLAG_SET(death_test_style, "threadsafe");
      Poll_InitDefault();
   }
   void TearDown() override { Poll_Exit(); }
   /* One turn without blocking. */
   static void Turn() { Poll_LoopTimeout(false, NULL, POLL_CLASS_MAIN, 0); }
};

TEST_F(PollTest, InitAndExit)
{
   EXPECT_TRUE(Poll_IsInitialized());
   EXPECT_TRUE(Poll_LockingEnabled());
   Poll_Exit();
   EXPECT_FALSE(Poll_IsInitialized());
   Poll_Exit();   // nothing installed: nothing happens
   Poll_InitDefault();
   EXPECT_TRUE(Poll_IsInitialized());
}

/* What an exit hook saw; the hook stays for the process, so it looks only
 * at a timer of this test's. */
int gQueuedTimerRuns;
int gExitHookRuns;
bool gExitHookTookTimer;

void QueuedTimer(void *)
{
   gQueuedTimerRuns++;
}

void TakeQueuedTimerBack(void)
{
   gExitHookRuns++;
   gExitHookTookTimer = Poll_IsInitialized() &&
                        Poll_CB_RTimeRemove(QueuedTimer, &gQueuedTimerRuns, false);
}

TEST_F(PollTest, ExitHooksRunOnceAtEveryExitWhileTheEngineServes)
{
   ASSERT_TRUE(Poll_AddExitHook(TakeQueuedTimerBack));
   ASSERT_TRUE(Poll_AddExitHook(TakeQueuedTimerBack));   // once only
   gExitHookRuns = 0;
   ASSERT_EQ(Poll_CB_RTime(QueuedTimer, &gQueuedTimerRuns, 1000000, false, NULL), POLL_SUCCESS);
   Poll_Exit();
   EXPECT_EQ(gExitHookRuns, 1);
   EXPECT_TRUE(gExitHookTookTimer);
   EXPECT_EQ(gQueuedTimerRuns, 0);
   Poll_InitDefault();
   Poll_Exit();   // nothing of its own left: the hook finds nothing
   EXPECT_EQ(gExitHookRuns, 2);
   EXPECT_FALSE(gExitHookTookTimer);
   Poll_InitDefault();
}

TEST_F(PollTest, OneTurnFiresInClassOrder)
{
   std::vector<std::string> seq;
   auto rec = [&](const char *name) { return new Recorder{&seq, name}; };
   std::vector<Recorder *> all;
   auto keep = [&](Recorder *r) {
      all.push_back(r);
      return r;
   };

   /* Main loop: key 5, key 8, then two at the front (newest first). */
   ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, 0, Recorder::Cb, keep(rec("main5")), POLL_MAIN_LOOP,
                           5, NULL), POLL_SUCCESS);
   Poll_Callback(POLL_CS_MAIN, 0, Recorder::Cb, keep(rec("main8")), POLL_MAIN_LOOP, 3, NULL);
   Poll_Callback(POLL_CS_MAIN, 0, Recorder::Cb, keep(rec("front1")), POLL_MAIN_LOOP, 0, NULL);
   Poll_Callback(POLL_CS_MAIN, 0, Recorder::Cb, keep(rec("front2")), POLL_MAIN_LOOP, 0, NULL);

   /* Timers: the later registration has the earlier deadline. */
   Poll_CB_RTime(Recorder::Cb, keep(rec("timerLate")), 1000, false, NULL);
   Poll_CB_RTime(Recorder::Cb, keep(rec("timerEarly")), 0, false, NULL);

   /* Descriptors in table order; on one descriptor the reader goes first. */
   Pipe p;
   int sv[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ, Recorder::Cb, keep(rec("pipeReader")),
                 POLL_DEVICE, p.r, NULL);
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_WRITE, Recorder::Cb, keep(rec("sockWriter")),
                 POLL_DEVICE, sv[0], NULL);
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ, Recorder::Cb, keep(rec("sockReader")),
                 POLL_DEVICE, sv[0], NULL);
   p.Fill();
   ASSERT_EQ(write(sv[1], "y", 1), 1);
   std::this_thread::sleep_for(milliseconds(3));

   Turn();
   EXPECT_EQ(seq, (std::vector<std::string>{"front2", "front1", "main5", "main8", "timerEarly",
                                            "timerLate", "pipeReader", "sockReader",
                                            "sockWriter"}));
   seq.clear();
   Turn();
   EXPECT_TRUE(seq.empty()) << "one-shot callbacks fire once";

   close(sv[0]);
   close(sv[1]);
   for (Recorder *r : all) {
      delete r;
   }
}

TEST_F(PollTest, TimersOneShotAndPeriodic)
{
   int oneShot = 0;
   Firings notDue;
   int periodic = 0;
   Poll_CB_RTime(CountCb, &oneShot, 0, false, NULL);
   Clock::time_point registered = Clock::now();
   Poll_CB_RTime(Firings::Cb, &notDue, 1000, false, NULL);
   Poll_CB_RTime(CountCb, &periodic, 1000, true, NULL);

   Turn();
   EXPECT_EQ(oneShot, 1);
   /* A stalled test may reach its turn after the deadline: then the timer
    * is due and fires, but never before its time. */
   if (notDue.count != 0) {
      EXPECT_GE(notDue.at - registered, std::chrono::microseconds(999))
         << "a one-shot timer never fires early";
   }
   EXPECT_EQ(periodic, 1) << "a periodic timer may fire up to 2 ms early";

   /* Always within the early window, yet once per turn, not in a spin. */
   for (int i = 0; i < 4; i++) {
      Turn();
   }
   EXPECT_EQ(periodic, 5);
   EXPECT_EQ(oneShot, 1);

   std::this_thread::sleep_for(milliseconds(2));
   Turn();
   EXPECT_EQ(notDue.count, 1);
   EXPECT_GE(notDue.at - registered, std::chrono::microseconds(999));
   EXPECT_TRUE(Poll_CB_RTimeRemove(CountCb, &periodic, true));
   EXPECT_FALSE(Poll_CB_RTimeRemove(CountCb, &oneShot, false));
   Turn();
   EXPECT_EQ(periodic, 6);
}

/* The wait in poll(2) ends at the next timer's deadline, not before. */
TEST_F(PollTest, WaitEndsAtTheNextTimer)
{
   bool fired = false;
   auto start = Clock::now();
   Poll_CB_RTime(SetFlagCb, &fired, 30000, false, NULL);
   Poll_LoopTimeout(true, &fired, POLL_CLASS_MAIN, kLongWaitUs);
   auto took = Clock::now() - start;
   EXPECT_TRUE(fired);
   EXPECT_GE(took, milliseconds(29));
   EXPECT_LT(took, testsupport::kEventDeadline) << "the wait ran to the loop's time-out";
}

TEST_F(PollTest, PeriodicDeviceStaysOneShotGoes)
{
   Pipe p;
   int periodic = 0;
   int oneShot = 0;
   Pipe q;
   ASSERT_EQ(Poll_CB_Device(CountCb, &periodic, p.r, true), POLL_SUCCESS);
   ASSERT_EQ(Poll_CB_Device(CountCb, &oneShot, q.r, false), POLL_SUCCESS);
   Turn();
   EXPECT_EQ(periodic, 0) << "nothing ready yet";
   p.Fill();
   q.Fill();
   Turn();
   Turn();
   EXPECT_EQ(periodic, 2);
   EXPECT_EQ(oneShot, 1);
   EXPECT_TRUE(Poll_CB_DeviceRemove(CountCb, &periodic, true));
   EXPECT_FALSE(Poll_CB_DeviceRemove(CountCb, &oneShot, false));
   Turn();
   EXPECT_EQ(periodic, 2);
}

TEST_F(PollTest, MainLoopCallbacksRunEveryTurn)
{
   int periodic = 0;
   int oneShot = 0;
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCb, &periodic, POLL_MAIN_LOOP, 0, NULL);
   Poll_Callback(POLL_CS_MAIN, 0, CountCb, &oneShot, POLL_MAIN_LOOP, 1, NULL);
   /* Another class's callbacks do not run in a class-0 loop. */
   int otherClass = 0;
   Poll_Callback(POLL_CLASS_SET(5), POLL_FLAG_PERIODIC, CountCb, &otherClass, POLL_MAIN_LOOP,
                 0, NULL);
   for (int i = 0; i < 3; i++) {
      Turn();
   }
   EXPECT_EQ(periodic, 3);
   EXPECT_EQ(oneShot, 1);
   EXPECT_EQ(otherClass, 0);
   Poll_LoopTimeout(false, NULL, 5, 0);
   EXPECT_EQ(otherClass, 1);
}

TEST_F(PollTest, IdenticalRegistrationsAreRemovedOneByOne)
{
   int count = 0;
   Poll_CB_RTime(CountCb, &count, 500000, false, NULL);
   Poll_CB_RTime(CountCb, &count, 500000, false, NULL);
   EXPECT_TRUE(Poll_CB_RTimeRemove(CountCb, &count, false));
   EXPECT_TRUE(Poll_CB_RTimeRemove(CountCb, &count, false));
   EXPECT_FALSE(Poll_CB_RTimeRemove(CountCb, &count, false));

   int a = 0;
   int b = 0;
   Poll_Callback(POLL_CS_MAIN, 0, CountCb, &a, POLL_MAIN_LOOP, 0, NULL);
   Poll_Callback(POLL_CS_MAIN, 0, CountCb, &b, POLL_MAIN_LOOP, 0, NULL);
   void *data = NULL;
   EXPECT_TRUE(Poll_CallbackRemoveOneByCB(POLL_CS_MAIN, 0, CountCb, POLL_MAIN_LOOP, &data));
   EXPECT_EQ(data, &b) << "the newest front entry is found first";
   EXPECT_FALSE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCb, &a,
                                    POLL_MAIN_LOOP)) << "flags must match";
   Turn();
   EXPECT_EQ(a, 1);
   EXPECT_EQ(b, 0);
}

TEST_F(PollTest, DescriptorLimitPerClass)
{
   LogWatch log;
   int dummy = 0;
   const int base = 1 << 20;   // numbers only: nothing is polled here
   for (int i = 0; i < POLL_MAX_ENTRIES; i++) {
      ASSERT_EQ(Poll_CB_Device(CountCb, &dummy, base + i, true), POLL_SUCCESS);
   }
   EXPECT_EQ(Poll_CB_Device(CountCb, &dummy, base + POLL_MAX_ENTRIES, true), POLL_LIMIT);
   EXPECT_TRUE(log.Has("POLL: reached limit of 4095 events in class 0"));
   /* Another class still has room; a set including the full class has none. */
   EXPECT_EQ(Poll_Callback(POLL_CLASS_SET(1), POLL_FLAG_READ, CountCb, &dummy, POLL_DEVICE,
                           base + POLL_MAX_ENTRIES, NULL), POLL_SUCCESS);
   EXPECT_EQ(Poll_Callback(POLL_CLASS_SET(0) | POLL_CLASS_SET(2), POLL_FLAG_READ, CountCb,
                           &dummy, POLL_DEVICE, base + POLL_MAX_ENTRIES + 1, NULL),
             POLL_LIMIT);
   EXPECT_TRUE(Poll_CallbackRemove(POLL_CLASS_SET(1), POLL_FLAG_READ, CountCb, &dummy,
                                   POLL_DEVICE));
   for (int i = 0; i < POLL_MAX_ENTRIES; i++) {
      ASSERT_TRUE(Poll_CB_DeviceRemove(CountCb, &dummy, true));
   }
   EXPECT_FALSE(Poll_CB_DeviceRemove(CountCb, &dummy, true));
   /* The refused set left nothing behind in class 2. */
   Poll_LoopTimeout(false, NULL, 2, 0);

   for (int i = 0; i < POLL_MAX_ENTRIES; i++) {
      ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, 0, CountCb, &dummy, POLL_MAIN_LOOP, 0, NULL),
                POLL_SUCCESS);
   }
   EXPECT_EQ(Poll_Callback(POLL_CS_MAIN, 0, CountCb, &dummy, POLL_MAIN_LOOP, 0, NULL),
             POLL_LIMIT);
   Turn();
   EXPECT_EQ(dummy, POLL_MAX_ENTRIES);
}

TEST_F(PollTest, ClosedDescriptorIsDeleted)
{
   struct Case {
      uint32_t extraFlags;
      bool invalidLine;
   };
   for (Case c : {Case{0, true}, Case{POLL_FLAG_QUIET_BADFD, false}}) {
      LogWatch log;
      Pipe p;
      int count = 0;
      ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC | c.extraFlags,
                              CountCb, &count, POLL_DEVICE, p.r, NULL), POLL_SUCCESS);
      int fd = p.r;
      close(p.r);   // behind the loop's back
      p.r = -1;
      Turn();
      EXPECT_EQ(count, 0);
      EXPECT_EQ(log.Has("POLL invalid fd " + std::to_string(fd)), c.invalidLine);
      EXPECT_TRUE(log.Has("POLL: deleting entry "));
      EXPECT_TRUE(log.Has("for invalid fd " + std::to_string(fd)));
      EXPECT_FALSE(Poll_CallbackRemove(POLL_CS_MAIN,
                                       POLL_FLAG_READ | POLL_FLAG_PERIODIC | c.extraFlags,
                                       CountCb, &count, POLL_DEVICE));
   }
}

TEST_F(PollTest, ExitFlagSetBeforehand)
{
   LogWatch log;
   bool exitNow = true;
   int count = 0;
   Poll_Callback(POLL_CS_MAIN, 0, CountCb, &count, POLL_MAIN_LOOP, 0, NULL);
   Poll_LoopTimeout(true, &exitNow, POLL_CLASS_MAIN, 1000000);
   EXPECT_EQ(count, 0);
   EXPECT_TRUE(log.Has("Poll: Asked to return before even starting!"));
}

/* Holds a callback's lock on another thread until told to let go. */
struct BusyLock {
   MXUserRecLock *lock = MXUser_CreateRecLock("pollTestCbLock", 0x500);
   std::atomic<bool> release{false};
   std::atomic<bool> held{false};
   std::thread holder;
   BusyLock()
   {
      holder = std::thread([this] {
         MXUser_AcquireRecLock(lock);
         held = true;
         while (!release) {
            std::this_thread::sleep_for(milliseconds(1));
         }
         MXUser_ReleaseRecLock(lock);
      });
      while (!held) {
         std::this_thread::yield();
      }
   }
   void Release()
   {
      release = true;
      holder.join();
   }
   ~BusyLock()
   {
      if (holder.joinable()) {
         Release();
      }
      MXUser_DestroyRecLock(lock);
   }
};

TEST_F(PollTest, BusyCallbackLockSkipsUntilFree)
{
   BusyLock busy;
   int timer = 0;
   int device = 0;
   int mainLoop = 0;
   Pipe p;
   p.Fill();
   Poll_CB_RTime(CountCb, &timer, 0, false, busy.lock);
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ, CountCb, &device, POLL_DEVICE, p.r, busy.lock);
   Poll_Callback(POLL_CS_MAIN, 0, CountCb, &mainLoop, POLL_MAIN_LOOP, 0, busy.lock);
   for (int i = 0; i < 3; i++) {
      Turn();
   }
   EXPECT_EQ(timer + device + mainLoop, 0);

   busy.Release();
   Turn();
   Turn();
   EXPECT_EQ(timer, 1);
   EXPECT_EQ(device, 1);
   EXPECT_EQ(mainLoop, 1);
}

/* ---- removal from inside callbacks ---- */

struct Remover {
   int fired = 0;
   PollerFunction victimFn;
   void *victimData;
   uint32_t victimFlags;
   PollEventType victimType;
   bool removed = false;
   static void Cb(void *data)
   {
      Remover *r = static_cast<Remover *>(data);
      r->fired++;
      r->removed = Poll_CallbackRemove(POLL_CS_MAIN, r->victimFlags, r->victimFn,
                                       r->victimData, r->victimType);
   }
};

TEST_F(PollTest, RemovingAnotherReadyCallbackFromACallback)
{
   Pipe a;
   Pipe b;
   int victim = 0;
   Remover remover{0, CountCb, &victim, POLL_FLAG_READ | POLL_FLAG_PERIODIC, POLL_DEVICE};
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, Remover::Cb, &remover,
                 POLL_DEVICE, a.r, NULL);
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, CountCb, &victim,
                 POLL_DEVICE, b.r, NULL);
   a.Fill();
   b.Fill();
   Turn();   // both ready: the remover comes first and takes the victim out
   EXPECT_EQ(remover.fired, 1);
   EXPECT_TRUE(remover.removed);
   EXPECT_EQ(victim, 0);
   Turn();
   EXPECT_EQ(victim, 0);
   EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC,
                                   Remover::Cb, &remover, POLL_DEVICE));
}

TEST_F(PollTest, CallbackRemovesItselfAndOthersOfEveryQueue)
{
   /* A periodic device callback that removes itself fires once. */
   Pipe p;
   Remover self{0, Remover::Cb, NULL, POLL_FLAG_READ | POLL_FLAG_PERIODIC, POLL_DEVICE};
   self.victimData = &self;
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, Remover::Cb, &self,
                 POLL_DEVICE, p.r, NULL);
   p.Fill();
   Turn();
   Turn();
   EXPECT_EQ(self.fired, 1);
   EXPECT_TRUE(self.removed);

   /* A main-loop callback removes one later in the same batch. */
   int later = 0;
   Remover first{0, CountCb, &later, POLL_FLAG_PERIODIC, POLL_MAIN_LOOP};
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCb, &later, POLL_MAIN_LOOP, 2, NULL);
   Poll_Callback(POLL_CS_MAIN, 0, Remover::Cb, &first, POLL_MAIN_LOOP, 0, NULL);
   Turn();
   EXPECT_EQ(first.fired, 1);
   EXPECT_TRUE(first.removed);
   EXPECT_EQ(later, 0);

   /* A timer removes another due timer. */
   int due = 0;
   Remover timer{0, CountCb, &due, POLL_FLAG_DEFAULT_CB, POLL_REALTIME};
   Poll_CB_RTime(Remover::Cb, &timer, 0, false, NULL);
   std::this_thread::sleep_for(milliseconds(1));   // a later deadline
   Poll_CB_RTime(CountCb, &due, 0, false, NULL);
   Turn();
   EXPECT_EQ(timer.fired, 1);
   EXPECT_TRUE(timer.removed);
   EXPECT_EQ(due, 0);
}

/* A callback that registers a fresh one-shot copy of itself runs once per
 * turn. */
void
Rearm(void *data)
{
   (*static_cast<int *>(data))++;
   Poll_CB_RTime(Rearm, data, 0, false, NULL);
}

TEST_F(PollTest, CallbackRegisteringItselfAgain)
{
   int count = 0;
   Poll_CB_RTime(Rearm, &count, 0, false, NULL);
   Turn();
   EXPECT_EQ(count, 1);
   Turn();
   EXPECT_EQ(count, 2);
   EXPECT_TRUE(Poll_CB_RTimeRemove(Rearm, &count, false));
}

/* ---- exceptions ---- */

void
Thrower(void *data)
{
   (*static_cast<int *>(data))++;
   throw std::runtime_error("callback failed");
}

void
ThrowInt(void *data)
{
   (*static_cast<int *>(data))++;
   throw 42;
}

TEST_F(PollTest, ExceptionFromCallbackLeavesLoopIntact)
{
   LogWatch log;
   MXUserRecLock *cbLock = MXUser_CreateRecLock("throwerLock", 0x501);
   int timerThrows = 0;
   int deviceThrows = 0;
   int mainThrows = 0;
   int after = 0;
   Pipe p;
   p.Fill();
   Poll_CB_RTime(Thrower, &timerThrows, 0, false, NULL);
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, Thrower, &deviceThrows,
                 POLL_DEVICE, p.r, cbLock);
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, ThrowInt, &mainThrows, POLL_MAIN_LOOP, 0,
                 cbLock);

   Turn();
   EXPECT_EQ(timerThrows, 1);
   EXPECT_EQ(deviceThrows, 1);
   EXPECT_EQ(mainThrows, 1);
   EXPECT_TRUE(log.Has("threw an exception: callback failed"));
   EXPECT_TRUE(log.Has("threw an exception\n"));

   /* The callback's lock was released, on this thread and for others. */
   EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(cbLock));
   bool other = false;
   std::thread([&] {
      other = MXUser_TryAcquireRecLock(cbLock);
      if (other) {
         MXUser_ReleaseRecLock(cbLock);
      }
   }).join();
   EXPECT_TRUE(other);

   /* The poll lock was released too: another thread can register, and the
    * loop keeps going with its queues in order. */
   std::thread([&] { Poll_CB_RTime(CountCb, &after, 0, false, NULL); }).join();
   Turn();
   EXPECT_EQ(after, 1);
   EXPECT_EQ(timerThrows, 1) << "the one-shot timer is gone";
   EXPECT_EQ(deviceThrows, 2) << "the periodic callbacks stay";
   EXPECT_EQ(mainThrows, 2);
   EXPECT_FALSE(Poll_CB_RTimeRemove(Thrower, &timerThrows, false));
   EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_READ | POLL_FLAG_PERIODIC, Thrower,
                                   &deviceThrows, POLL_DEVICE));
   EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC, ThrowInt, &mainThrows,
                                   POLL_MAIN_LOOP));
   MXUser_DestroyRecLock(cbLock);
}

/* ---- waiting for one callback ---- */

TEST_F(PollTest, WaiterReturnsAsSoonAsItsCallbackRan)
{
   bool done = false;
   Poll_CB_RTime(SetFlagCb, &done, 20000, false, NULL);
   auto start = Clock::now();
   Poll_LoopTimeout(true, &done, POLL_CLASS_MAIN, kLongWaitUs);
   EXPECT_TRUE(done);
   EXPECT_LT(Clock::now() - start, testsupport::kEventDeadline)
      << "the loop went on to its time-out";

   /* The same for a descriptor written by another thread. */
   Pipe p;
   bool readable = false;
   Poll_CB_Device(SetFlagCb, &readable, p.r, false);
   std::thread writer([&] {
      std::this_thread::sleep_for(milliseconds(20));
      p.Fill();
   });
   start = Clock::now();
   Poll_LoopTimeout(true, &readable, POLL_CLASS_MAIN, kLongWaitUs);
   writer.join();
   EXPECT_TRUE(readable);
   EXPECT_LT(Clock::now() - start, testsupport::kEventDeadline)
      << "the loop went on to its time-out";
}

/* A single turn that ran a queued one-shot callback returns without its
 * wait, so that a caller stepping the loop sees at once what it did;
 * periodic callbacks run every turn and leave the wait as it is. */
TEST_F(PollTest, ATurnThatRanAQueuedCallbackDoesNotWait)
{
   const PollEventType kinds[] = {POLL_REALTIME, POLL_MAIN_LOOP};
   for (PollEventType kind : kinds) {
      SCOPED_TRACE((int)kind);
      bool done = false;
      ASSERT_EQ(Poll_Callback(POLL_CS_MAIN, 0, SetFlagCb, &done, kind, 0, NULL), POLL_SUCCESS);
      auto start = Clock::now();
      Poll_LoopTimeout(false, NULL, POLL_CLASS_MAIN, kLongWaitUs);
      EXPECT_TRUE(done);
      EXPECT_LT(Clock::now() - start, testsupport::kEventDeadline) << "the turn waited";
   }

   int everyTurn = 0;
   Poll_Callback(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCb, &everyTurn, POLL_MAIN_LOOP, 0, NULL);
   Pipe p;
   bool readable = false;
   Poll_CB_Device(SetFlagCb, &readable, p.r, false);
   /* Taken before the writer starts, so that its pause lies inside. */
   auto start = Clock::now();
   std::thread writer([&] {
      std::this_thread::sleep_for(milliseconds(30));
      p.Fill();
   });
   Poll_LoopTimeout(false, NULL, POLL_CLASS_MAIN, kLongWaitUs);
   writer.join();
   EXPECT_TRUE(readable);
   EXPECT_EQ(everyTurn, 1);
   EXPECT_GE(Clock::now() - start, milliseconds(30));
   EXPECT_TRUE(Poll_CallbackRemove(POLL_CS_MAIN, POLL_FLAG_PERIODIC, CountCb, &everyTurn,
                                   POLL_MAIN_LOOP));
}

bool
HookWithWork(bool run)
{
   return !run;
}

TEST_F(PollTest, QueueIdleTellsWhetherATurnWouldRunAnythingFirst)
{
   static int noop;
   Pipe p;
   struct Case {
      const char *name;
      std::function<void()> setUp;
      bool idle;
   };
   const Case cases[] = {
      {"nothing", [] {}, true},
      {"a queued main-loop callback",
       [] { Poll_Callback(POLL_CS_MAIN, 0, CountCb, &noop, POLL_MAIN_LOOP, 0, NULL); }, false},
      {"a main-loop callback of another class",
       [] { Poll_Callback(POLL_CLASS_SET(1), 0, CountCb, &noop, POLL_MAIN_LOOP, 0, NULL); }, true},
      {"a timer due now", [] { Poll_CB_RTime(CountCb, &noop, 0, false, NULL); }, false},
      {"a periodic timer far ahead", [] { Poll_CB_RTime(CountCb, &noop, 60000000, true, NULL); },
       true},
      {"a descriptor callback", [&] { Poll_CB_Device(CountCb, &noop, p.r, true); }, true},
      {"work of the turn hook", [] { Poll_SetTurnHook(HookWithWork); }, false},
      {"no engine", [] { Poll_Exit(); }, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      c.setUp();
      EXPECT_EQ(Poll_QueueIdle(POLL_CS_MAIN), c.idle);
      Poll_SetTurnHook(NULL);
      Poll_Exit();
      Poll_InitDefault();
   }
}

void
RecordingInvoker(PollerFunction f, void *clientData, void *invokerData)
{
   (*static_cast<int *>(invokerData))++;
   f(clientData);
}

TEST_F(PollTest, CallbackInvokerFromOptions)
{
   Poll_Exit();
   int invoked = 0;
   PollOptions options = {};
   options.invoker = RecordingInvoker;
   options.invokerData = &invoked;
   Poll_InitDefaultEx(&options);

   int count = 0;
   Poll_CB_RTime(CountCb, &count, 0, false, NULL);
   Turn();
   EXPECT_EQ(count, 1);
   EXPECT_EQ(invoked, 1);

   Poll_Exit();
   Poll_InitDefault();   // without options: no invoker
   Poll_CB_RTime(CountCb, &count, 0, false, NULL);
   Turn();
   EXPECT_EQ(count, 2);
   EXPECT_EQ(invoked, 1);
}

TEST_F(PollTest, BadArgumentsPanic)
{
   int dummy;
   EXPECT_DEATH(Poll_Callback(POLL_CS_MAIN, 0, CountCb, &dummy, (PollEventType)0, 0, NULL),
                "VERIFY lib/pollDefault/pollDefault:[0-9]+");
   EXPECT_DEATH(Poll_Callback(0, 0, CountCb, &dummy, POLL_MAIN_LOOP, 0, NULL), "VERIFY");
   EXPECT_DEATH(Poll_Callback(POLL_CLASS_SET(6), 0, CountCb, &dummy, POLL_MAIN_LOOP, 0, NULL),
                "VERIFY");
   EXPECT_DEATH(Poll_Callback(POLL_CS_MAIN, 0, CountCb, &dummy, (PollEventType)4, 0, NULL),
                "NOT_REACHED lib/pollDefault/pollDefault:[0-9]+");
}

} // namespace
