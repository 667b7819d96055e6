/*
 * AIO manager, requests that finish at once: a read the page cache answers
 * whole and a request that takes the queued road each complete exactly once,
 * on the thread that queued them, after the queueing call has returned, from
 * Wait, a plain loop turn or Close (also in synchronous mode, and a Close
 * from inside such a completion); a Close on another thread waits for them.
 */
#include <pthread.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aiomgr/aiomgr.h"
#include "pollDefault/poll.h"
#include "testsupport/testFiles.h"
#include "testsupport/threadState.h"

namespace {

// Puts a fixed trio of requests on one small file and checks what reaches the completion function,
// whichever way they are driven to their end. QueueThree raises a flag in the Record while it
// queues, OnDone files each answer under its tag, and ExpectEachOnceHere reads the slots back; the
// tests that use them differ in what runs in between. Two further tests close the handle from
// inside a completion and from a second thread, with completion functions of their own. A test
// that gives up the handle sets h_ to NULL, because TearDown closes whatever is left there.
struct Seen {
   int calls = 0;
   pthread_t thread{};
   uint64_t bytes = 0;
   AIOMgrError result = ~0ULL;
   bool duringQueue = false;
};

struct Record {
   std::vector<Seen> byTag = std::vector<Seen>(8);
   bool queueing = false;
};

void OnDone(void *clientData, uint32_t tag, uint64_t bytes, AIOMgrError result)
{
   Record *rec = static_cast<Record *>(clientData);
   Seen &s = rec->byTag.at(tag);
   s.calls++;
   s.thread = pthread_self();
   s.bytes = bytes;
   s.result = result;
   // Sticky on purpose: one early call stays visible even if a later call for the same tag arrives
   // properly.
   s.duringQueue |= rec->queueing;
}

class AIOMgrReadyTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(AIOMgr_Init());
      /* Written just now: the bytes are in the page cache. */
      filetest::WriteAll(Path("data"), std::string(8192, 'c'));
      ASSERT_EQ(AIOMgr_Open(&h_, Path("data").c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                            FILEIO_ACTION_OPEN_EXISTING, NULL),
                AIOMGR_SUCCESS);
   }
   void TearDown() override
   {
      if (h_ != NULL) {
         EXPECT_EQ(AIOMgr_Close(h_), AIOMGR_SUCCESS);
      }
      AIOMgr_Cleanup();
      filetest::TempDirTest::TearDown();
   }

   /* A cached read (tag 0), a read across the end of the file (tag 1) and
    * a write (tag 2): the last two cannot finish at once. */
   void QueueThree(Record *rec)
   {
      rec->queueing = true;
      // The vectors are locals that die when this function returns, which works because the
      // manager copies them; the buffers they point to are members and outlive the requests.
      struct iovec v0 = {cached_, sizeof cached_};
      struct iovec v1 = {tail_, sizeof tail_};
      struct iovec v2 = {(void *)"w", 1};
      // 4096 + 4096 ends exactly at the file's 8192 bytes, so this read is full and not an end of
      // file.
      EXPECT_EQ(AIOMgr_Queue(h_, &v0, 1, false, 4096, sizeof cached_, 0, OnDone, rec),
                AIOMGR_ASYNC);
      // 8000 + 512 runs past 8192, which leaves 192 bytes to read and an end-of-file result.
      EXPECT_EQ(AIOMgr_Queue(h_, &v1, 1, false, 8000, sizeof tail_, 1, OnDone, rec),
                AIOMGR_ASYNC);
      // Byte 0 lies outside both read ranges, so the expected 'c' bytes hold in whatever order the
      // requests are carried out.
      EXPECT_EQ(AIOMgr_Queue(h_, &v2, 1, true, 0, 1, 2, OnDone, rec), AIOMGR_ASYNC);
      rec->queueing = false;
      for (const Seen &s : rec->byTag) {
         EXPECT_EQ(s.calls, 0);
      }
   }

   // Call it on the thread that queued the requests, since it compares each recorded thread with
   // its caller.
   void ExpectEachOnceHere(const Record &rec)
   {
      for (int tag = 0; tag < 3; tag++) {
         const Seen &s = rec.byTag[tag];
         EXPECT_EQ(s.calls, 1) << tag;
         EXPECT_TRUE(pthread_equal(s.thread, pthread_self())) << tag;
         EXPECT_FALSE(s.duringQueue) << tag;
      }
      EXPECT_EQ(rec.byTag[0].result, AIOMGR_SUCCESS);
      EXPECT_EQ(rec.byTag[0].bytes, sizeof cached_);
      EXPECT_EQ(std::string(cached_, sizeof cached_), std::string(sizeof cached_, 'c'));
      EXPECT_EQ(AIOMGR_ERROR_CLASS(rec.byTag[1].result), (uint32_t)AIOMGR_CLASS_EOF);
      EXPECT_EQ(rec.byTag[1].bytes, 192u);
      EXPECT_EQ(rec.byTag[2].result, AIOMGR_SUCCESS);
   }

   AIOHandle *h_ = NULL;
   char cached_[4096];
   char tail_[512];
};

TEST_F(AIOMgrReadyTest, WaitCompletesBothRoadsOnceOnTheCallersThread)
{
   Record rec;
   QueueThree(&rec);
   EXPECT_EQ(AIOMgr_Wait(h_, AIOMGR_WAIT_ALL, NULL), AIOMGR_SUCCESS);
   ExpectEachOnceHere(rec);
   for (int i = 0; i < 3; i++) {
      Poll_LoopTimeout(false, NULL, POLL_CLASS_MAIN, 0);
   }
   EXPECT_EQ(AIOMgr_Wait(h_, AIOMGR_WAIT_ALL, NULL), AIOMGR_SUCCESS);
   ExpectEachOnceHere(rec);
}

TEST_F(AIOMgrReadyTest, LoopTurnsAloneCompleteThem)
{
   Record rec;
   QueueThree(&rec);
   // Bounded, so a lost completion fails the checks below instead of hanging the test.
   for (int i = 0; i < 100 && rec.byTag[0].calls + rec.byTag[1].calls + rec.byTag[2].calls < 3;
        i++) {
      Poll_LoopTimeout(false, NULL, POLL_CLASS_MAIN, 10000);
   }
   ExpectEachOnceHere(rec);
}

TEST_F(AIOMgrReadyTest, CloseCompletesThem)
{
   Record rec;
   QueueThree(&rec);
   EXPECT_EQ(AIOMgr_Close(h_), AIOMGR_SUCCESS);
   h_ = NULL;
   ExpectEachOnceHere(rec);
   Poll_LoopTimeout(false, NULL, POLL_CLASS_MAIN, 0);
   ExpectEachOnceHere(rec);
}

TEST_F(AIOMgrReadyTest, SynchronousModeAnswersAsTheQueuedRoad)
{
   AIOMgr_ForceSyncMode(h_, true);
   Record rec;
   QueueThree(&rec);
   EXPECT_EQ(AIOMgr_Wait(h_, AIOMGR_WAIT_ALL, NULL), AIOMGR_SUCCESS);
   ExpectEachOnceHere(rec);
   EXPECT_EQ(filetest::ReadAll(Path("data")), "w" + std::string(8191, 'c'));
}

struct Closer {
   AIOHandle *handle;
   int calls = 0;
   AIOMgrError closed = ~0ULL;
};

void CloseOnFirst(void *clientData, uint32_t, uint64_t, AIOMgrError result)
{
   Closer *c = static_cast<Closer *>(clientData);
   EXPECT_EQ(result, AIOMGR_SUCCESS);
   // The count goes up before Close runs. Close delivers the other request from inside itself, and
   // that nested call must see 1 and not close again.
   if (c->calls++ == 0) {
      c->closed = AIOMgr_Close(c->handle);
   }
}

TEST_F(AIOMgrReadyTest, CloseInsideAReadyCompletion)
{
   Closer c;
   c.handle = h_;
   struct iovec v0 = {cached_, 512};
   struct iovec v1 = {tail_, 512};
   EXPECT_EQ(AIOMgr_Queue(h_, &v0, 1, false, 0, 512, 0, CloseOnFirst, &c), AIOMGR_ASYNC);
   EXPECT_EQ(AIOMgr_Queue(h_, &v1, 1, false, 512, 512, 1, CloseOnFirst, &c), AIOMGR_ASYNC);
   h_ = NULL;
   for (int i = 0; i < 100 && c.calls < 2; i++) {
      Poll_LoopTimeout(false, NULL, POLL_CLASS_MAIN, 10000);
   }
   EXPECT_EQ(c.calls, 2);
   EXPECT_EQ(c.closed, AIOMGR_SUCCESS);
   Poll_LoopTimeout(false, NULL, POLL_CLASS_MAIN, 0);
   EXPECT_EQ(c.calls, 2);
}

struct Watched {
   // Set by the closing thread and read by the completion, hence atomic; the other two fields are
   // touched by the queueing thread alone.
   std::atomic<bool> closeReturned{false};
   int calls = 0;
   bool closedFirst = false;
};

void NoteClose(void *clientData, uint32_t, uint64_t, AIOMgrError)
{
   Watched *w = static_cast<Watched *>(clientData);
   w->calls++;
   w->closedFirst |= w->closeReturned.load();
}

TEST_F(AIOMgrReadyTest, CloseOnAnotherThreadWaitsForThisThreadsReadyRequests)
{
   Watched w;
   struct iovec v = {cached_, sizeof cached_};
   EXPECT_EQ(AIOMgr_Queue(h_, &v, 1, false, 0, sizeof cached_, 0, NoteClose, &w),
             AIOMGR_ASYNC);
   std::promise<pid_t> started;
   AIOMgrError closed = ~0ULL;
   AIOHandle *h = h_;
   h_ = NULL;
   std::thread closer([&] {
      started.set_value(threadtest::CurrentTid());
      closed = AIOMgr_Close(h);
      w.closeReturned = true;
   });
   // The request is still undelivered here, so a blocked closer shows that Close is waiting for
   // this thread. Turning the loop earlier could leave Close nothing to wait for.
   EXPECT_TRUE(threadtest::WaitUntilBlocked(started.get_future().get()));
   for (int i = 0; i < 100 && w.calls == 0; i++) {
      Poll_LoopTimeout(false, NULL, POLL_CLASS_MAIN, 10000);
   }
   // The join also makes the plain variable closed readable here, as the other thread wrote it.
   closer.join();
   EXPECT_EQ(w.calls, 1);
   EXPECT_FALSE(w.closedFirst);
   EXPECT_EQ(closed, AIOMGR_SUCCESS);
}

}  // namespace
