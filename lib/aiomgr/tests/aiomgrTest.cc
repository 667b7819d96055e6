/*
 * AIO manager: queued requests complete once each from the poll loop with
 * the right bytes and results and no thread of their own, synchronous
 * requests finish on return, Close completes what is in flight, a locked
 * file is waited for, sizes agree with stat, direct I/O, and the messages.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aiomgr/aiomgr.h"
#include "file/fileIOVectoredInt.h"
#include "file/fileLock.h"
#include "testsupport/testFiles.h"
#include "testsupport/threadState.h"
#include "pollDefault/poll.h"

namespace {

// Runs the manager's public calls against real files and compares the answers with the file's
// content, its stat data or the message texts. In many tests a Recorder is passed as completion
// data: the test raises insideQueue around the queueing call, Record notes any completion that
// arrives meanwhile, and Wait, Close or turns of the loop then deliver the rest. Other tests bring
// in a second party, such as extra threads turning the loop, a forked process holding a lock, or
// replaced positional calls under the file library. The fixture pairs AIOMgr_Init with
// AIOMgr_Cleanup, and each test closes the handles it opened.
struct Completion {
   int calls = 0;
   uint32_t tag = 0;
   uint64_t bytes = 0;
   AIOMgrError result = ~0ULL;
};

struct Recorder {
   // An entry appears with the first completion of its tag, so an empty map means that nothing
   // ran. Looking up a tag that never completed creates an entry with calls 0, which fails the
   // count check without crashing.
   std::map<uint32_t, Completion> byTag;
   bool insideQueue = false;
   bool calledInsideQueue = false;
};

void Record(void *clientData, uint32_t tag, uint64_t bytes, AIOMgrError result)
{
   Recorder *rec = static_cast<Recorder *>(clientData);
   rec->calledInsideQueue |= rec->insideQueue;
   Completion &c = rec->byTag[tag];
   c.calls++;
   c.tag = tag;
   c.bytes = bytes;
   c.result = result;
}

// The kernel lists one entry per thread of the process there. The figure is only compared with an
// earlier one, so its absolute value does not matter.
int ThreadCount()
{
   return static_cast<int>(filetest::List("/proc/self/task").size());
}

class AIOMgrTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(AIOMgr_Init());
   }
   void TearDown() override
   {
      AIOMgr_Cleanup();
      filetest::TempDirTest::TearDown();
   }

   // EXPECT_EQ does not stop the test, so a failed open returns NULL from here and the caller has
   // to check before using the handle. A NULL mgr selects the default manager.
   AIOHandle *OpenRW(const std::string &name, const char *mgr = NULL)
   {
      AIOHandle *h = NULL;
      EXPECT_EQ(AIOMgr_Open(&h, Path(name).c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                            FILEIO_ACTION_OPEN_OR_CREATE, mgr),
                AIOMGR_SUCCESS);
      return h;
   }
};

TEST_F(AIOMgrTest, QueuedRequestsCompleteOnceFromThePollLoop)
{
   // Taken after SetUp has started the poll loop but before the open, so a thread started by the
   // open or by a request would show up in the comparison at the end.
   int threadsBefore = ThreadCount();
   AIOHandle *h = OpenRW("data");
   ASSERT_NE(h, nullptr);
   EXPECT_TRUE(AIOMgr_IsHandleAsync(h));

   Recorder rec;
   std::string a(3000, 'a'), b(5000, 'b');
   // 3000 + 5000 bytes make up the 8000 asked for. Written at offset 100, they end the file at
   // 8100 and leave a hole of 100 bytes that reads as zeros.
   struct iovec wv[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
   rec.insideQueue = true;
   EXPECT_EQ(AIOMgr_Queue(h, wv, 2, true, 100, 8000, 7, Record, &rec), AIOMGR_ASYNC);
   rec.insideQueue = false;
   EXPECT_TRUE(rec.byTag.empty());
   EXPECT_EQ(AIOMgr_Wait(h, AIOMGR_WAIT_ALL, NULL), AIOMGR_SUCCESS);
   ASSERT_EQ(rec.byTag[7].calls, 1);
   EXPECT_EQ(rec.byTag[7].bytes, 8000u);
   EXPECT_EQ(rec.byTag[7].result, AIOMGR_SUCCESS);

   /* Two reads, one crossing the end of the file. */
   std::vector<char> r1(8000), r2(200);
   struct iovec rv1 = {r1.data(), r1.size()};
   struct iovec rv2 = {r2.data(), r2.size()};
   rec.insideQueue = true;
   EXPECT_EQ(AIOMgr_Queue(h, &rv1, 1, false, 100, 8000, 8, Record, &rec), AIOMGR_ASYNC);
   // Only the bytes from 8000 to 8100 exist, so 100 of the 200 arrive and the result is end of
   // file.
   EXPECT_EQ(AIOMgr_Queue(h, &rv2, 1, false, 8000, 200, 9, Record, &rec), AIOMGR_ASYNC);
   rec.insideQueue = false;
   // Nothing ever sets this flag, so the wait on it can return only through its other condition,
   // that no request is in flight.
   bool done = false;
   EXPECT_EQ(AIOMgr_Wait(h, AIOMGR_WAIT_FLAG, &done), AIOMGR_SUCCESS);
   EXPECT_EQ(AIOMgr_Wait(h, AIOMGR_WAIT_ALL, NULL), AIOMGR_SUCCESS);
   EXPECT_EQ(rec.byTag[8].calls, 1);
   EXPECT_EQ(rec.byTag[8].result, AIOMGR_SUCCESS);
   EXPECT_EQ(std::string(r1.data(), 3000), a);
   EXPECT_EQ(std::string(r1.data() + 3000, 5000), b);
   EXPECT_EQ(rec.byTag[9].calls, 1);
   EXPECT_EQ(rec.byTag[9].bytes, 100u);
   EXPECT_EQ(AIOMGR_ERROR_CLASS(rec.byTag[9].result), (uint32_t)AIOMGR_CLASS_EOF);
   EXPECT_FALSE(rec.calledInsideQueue);

   /* Extra turns of the loop complete nothing twice. */
   for (int i = 0; i < 3; i++) {
      Poll_LoopTimeout(false, NULL, POLL_CLASS_MAIN, 0);
   }
   EXPECT_EQ(rec.byTag[7].calls + rec.byTag[8].calls + rec.byTag[9].calls, 3);
   EXPECT_EQ(ThreadCount(), threadsBefore);
   EXPECT_EQ(AIOMgr_Close(h), AIOMGR_SUCCESS);
   EXPECT_EQ(filetest::ReadAll(Path("data")), std::string(100, '\0') + a + b);
}

/* The thread that uses a handle runs its completions: a thread that only
 * turns the loop (a poll thread of the host services) runs none of them,
 * whatever the road (writes, reads the page cache misses, device controls,
 * reservations). */
struct Threads {
   // The mutex is there for the failing case: if a poller did run a completion, two threads could
   // append at once, and the test has to report that instead of corrupting the vector.
   std::mutex mutex;
   std::vector<std::thread::id> ids;
};

void RecordThread(void *clientData, uint32_t, uint64_t, AIOMgrError)
{
   Threads *t = static_cast<Threads *>(clientData);
   std::lock_guard<std::mutex> g(t->mutex);
   t->ids.push_back(std::this_thread::get_id());
}

TEST_F(AIOMgrTest, CompletionsRunOnTheQueueingThreadWhileOthersTurnTheLoop)
{
   AIOHandle *h = OpenRW("owned");
   ASSERT_NE(h, nullptr);
   std::atomic<bool> stop{false};
   std::vector<std::thread> pollers;
   for (int i = 0; i < 3; i++) {
      // These threads turn the same main class of the loop in which the requests are queued, so
      // each gets a chance to pick up a completion that is not its own.
      pollers.emplace_back([&stop] {
         while (!stop.load()) {
            Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 1000);
         }
      });
   }
   Threads seen;
   std::string data(4096, 'x');
   struct iovec v = {data.data(), data.size()};
   const int kRounds = 200;
   for (int i = 0; i < kRounds; i++) {
      ASSERT_EQ(AIOMgr_Queue(h, &v, 1, true, (uint64_t)i * 4096, 4096, (uint32_t)i, RecordThread,
                             &seen),
                AIOMGR_ASYNC);
      // True for i = 0, 50, 100 and 150, which gives the 4 extra completions in the count of 204
      // below.
      if (i % 50 == 0) {
         ASSERT_EQ(AIOMgr_SetAllocSize(h, (uint64_t)(i + 1) * 4096, RecordThread, &seen),
                   AIOMGR_ASYNC);
      }
      /* A moment for the pollers, as a caller's own work between requests
       * would give them. */
      std::this_thread::yield();
   }
   // Waits while the pollers are still turning the loop. Stopping them first would remove the
   // competition that the test is about.
   EXPECT_EQ(AIOMgr_Wait(h, AIOMGR_WAIT_ALL, nullptr), AIOMGR_SUCCESS);
   stop = true;
   for (std::thread &p : pollers) {
      p.join();
   }
   EXPECT_EQ(AIOMgr_Close(h), AIOMGR_SUCCESS);
   std::lock_guard<std::mutex> g(seen.mutex);
   EXPECT_EQ(seen.ids.size(), (size_t)kRounds + 4);
   size_t elsewhere = 0;
   for (std::thread::id id : seen.ids) {
      // The comparison adds 1 for each completion that ran on a thread other than this one.
      elsewhere += id != std::this_thread::get_id();
   }
   EXPECT_EQ(elsewhere, 0u);
}

TEST_F(AIOMgrTest, WithoutCompletionDoneOnReturn)
{
   AIOHandle *h = OpenRW("sync", "Generic");
   ASSERT_NE(h, nullptr);
   EXPECT_STREQ(AIOMgr_GetManagerName(h), "Generic");
   std::string text = "hello, synchronous world";
   struct iovec v = {text.data(), text.size()};
   // With no completion function the write has finished on return, so the file can be read
   // straight away without a Wait.
   EXPECT_EQ(AIOMgr_Queue(h, &v, 1, true, 0, text.size(), 1, NULL, NULL), AIOMGR_SUCCESS);
   EXPECT_EQ(filetest::ReadAll(Path("sync")), text);

   // Ten bytes more than the text, so one vector serves both reads: asking for text.size() fills
   // only part of it and succeeds, while asking for back.size() runs past the end of the file.
   std::vector<char> back(text.size() + 10);
   struct iovec rv = {back.data(), back.size()};
   EXPECT_EQ(AIOMgr_Queue(h, &rv, 1, false, 0, text.size(), 2, NULL, NULL), AIOMGR_SUCCESS);
   EXPECT_EQ(std::string(back.data(), text.size()), text);
   EXPECT_EQ(AIOMGR_ERROR_CLASS(AIOMgr_Queue(h, &rv, 1, false, 0, back.size(), 3, NULL, NULL)),
             (uint32_t)AIOMGR_CLASS_EOF);
   /* Vectors shorter than the length are refused. */
   EXPECT_EQ(AIOMgr_Queue(h, &v, 1, true, 0, text.size() + 1, 4, NULL, NULL),
             AIOMGR_MAKE_ERROR(AIOMGR_CLASS_ERRNO, EINVAL));

   /* Forced synchronous mode still completes from the loop, not inside. */
   AIOMgr_ForceSyncMode(h, true);
   EXPECT_FALSE(AIOMgr_IsHandleAsync(h));
   Recorder rec;
   rec.insideQueue = true;
   // The answer is still AIOMGR_ASYNC although the read is carried out inside the call; forced
   // mode moves the transfer, not the completion.
   EXPECT_EQ(AIOMgr_Queue(h, &rv, 1, false, 0, 5, 5, Record, &rec), AIOMGR_ASYNC);
   rec.insideQueue = false;
   EXPECT_EQ(std::string(back.data(), 5), "hello");
   EXPECT_EQ(AIOMgr_Wait(h, AIOMGR_WAIT_ALL, NULL), AIOMGR_SUCCESS);
   EXPECT_EQ(rec.byTag[5].calls, 1);
   EXPECT_FALSE(rec.calledInsideQueue);
   EXPECT_EQ(AIOMgr_Close(h), AIOMGR_SUCCESS);
}

/* What the next positional call of the file library's loop does. */
enum class Twist { NONE, EINTR_ONCE, FIRST_SEGMENT_ONLY, HALF_OF_FIRST_SEGMENT };
// Globals, because the replacement calls take no context argument through which a test could hand
// them its state.
Twist gTwist = Twist::NONE;
int gTwistCalls = 0;

// Only the first call after gTwistCalls is reset gets the twist. Later calls pass straight to the
// system, so whatever the library's loop does next is a real transfer.
ssize_t Twisted(bool write, int fd, const struct iovec *segments, int count, off_t offset)
{
   Twist twist = gTwistCalls++ == 0 ? gTwist : Twist::NONE;
   // With the 4096-byte segments used below this covers 2048 bytes. It has to live until the
   // system call at the end of the function, so it is declared outside the switch.
   struct iovec half = {segments[0].iov_base, segments[0].iov_len / 2};
   switch (twist) {
   case Twist::EINTR_ONCE:
      // Fails without touching the file, just as an interrupted system call that moved nothing
      // would.
      errno = EINTR;
      return -1;
   case Twist::FIRST_SEGMENT_ONLY:
      // Moves a whole segment and stops on the boundary: 4096 of 8192 bytes, leaving the second
      // segment for the next call.
      count = 1;
      break;
   case Twist::HALF_OF_FIRST_SEGMENT:
      segments = &half;
      count = 1;
      break;
   case Twist::NONE:
      break;
   }
   return write ? pwritev(fd, segments, count, offset) : preadv(fd, segments, count, offset);
}

ssize_t TwistedRead(int fd, const struct iovec *segments, int count, off_t offset)
{
   return Twisted(false, fd, segments, count, offset);
}

ssize_t TwistedWrite(int fd, const struct iovec *segments, int count, off_t offset)
{
   return Twisted(true, fd, segments, count, offset);
}

/* Requests move their bytes through the file library's loop and answer as
 * a FileIO call does: EINTR and a stop between segments go on, a stop inside
 * a segment ends the request (a short write as FILEIO_NOSPC, a short read as
 * end of file) with the bytes moved so far. */
TEST_F(AIOMgrTest, ShortTransfersAnswerAsTheFileLibrary)
{
   AIOHandle *h = OpenRW("short", "Generic");
   ASSERT_NE(h, nullptr);
   std::string a(4096, 'a'), b(4096, 'b');
   struct iovec wv[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
   // Fills the file before the calls are replaced, so the read cases have all 8192 bytes to find
   // whatever the write cases do.
   ASSERT_EQ(AIOMgr_Queue(h, wv, 2, true, 0, 8192, 1, NULL, NULL), AIOMGR_SUCCESS);

   const FileIOVectoredCalls twisted = {TwistedRead, TwistedWrite};
   FileIOVectoredSetCalls(&twisted);
   struct Case {
      Twist twist;
      bool write;
      AIOMgrError result;
      uint64_t bytes;
   } cases[] = {
      {Twist::EINTR_ONCE, true, AIOMGR_SUCCESS, 8192},
      {Twist::EINTR_ONCE, false, AIOMGR_SUCCESS, 8192},
      {Twist::FIRST_SEGMENT_ONLY, true, AIOMGR_SUCCESS, 8192},
      {Twist::FIRST_SEGMENT_ONLY, false, AIOMGR_SUCCESS, 8192},
      {Twist::HALF_OF_FIRST_SEGMENT, true, AIOMGR_MAKE_ERROR(AIOMGR_CLASS_FILEIO, FILEIO_NOSPC),
       2048},
      {Twist::HALF_OF_FIRST_SEGMENT, false, AIOMGR_MAKE_ERROR(AIOMGR_CLASS_EOF, 0), 2048},
   };
   for (const Case &c : cases) {
      gTwist = c.twist;
      // Arms the twist again for this case; without the reset only the first case would be
      // disturbed.
      gTwistCalls = 0;
      // A fresh zeroed buffer per case, so bytes left by an earlier read cannot satisfy the
      // comparison below.
      std::vector<char> back(8192);
      struct iovec rv[2] = {{back.data(), 4096}, {back.data() + 4096, 4096}};
      Recorder rec;
      AIOMgrError queued = AIOMgr_Queue(h, c.write ? wv : rv, 2, c.write, 0, 8192, 2, Record,
                                        &rec);
      EXPECT_EQ(queued, AIOMGR_ASYNC);
      EXPECT_EQ(AIOMgr_Wait(h, AIOMGR_WAIT_ALL, NULL), AIOMGR_SUCCESS);
      EXPECT_EQ(rec.byTag[2].result, c.result) << static_cast<int>(c.twist) << c.write;
      EXPECT_EQ(rec.byTag[2].bytes, c.bytes) << static_cast<int>(c.twist) << c.write;
      if (!c.write) {
         // Compares just the bytes reported as moved: 2048 for the read cut inside its first
         // segment, 8192 for the others.
         EXPECT_EQ(std::string(back.data(), c.bytes), (a + b).substr(0, c.bytes));
      }
   }
   FileIOVectoredSetCalls(NULL);
   EXPECT_EQ(AIOMgr_Close(h), AIOMGR_SUCCESS);
   // The cut write put down bytes equal to those already in place, so the file is still whole
   // after all the cases.
   EXPECT_EQ(filetest::ReadAll(Path("short")), a + b);
}

/* A full file system answers FILEIO_NOSPC, as a FileIO write does. */
TEST_F(AIOMgrTest, AFullFileSystemAnswersNoSpace)
{
   AIOHandle *h = NULL;
   // This device opens like any file but fails writes with ENOSPC, so no real file system has to
   // be filled. The error is expected in the FileIO class, not as a plain errno.
   ASSERT_EQ(AIOMgr_Open(&h, "/dev/full", FILEIO_ACCESS_WRITE, FILEIO_ACTION_OPEN_EXISTING,
                         "Generic"),
             AIOMGR_SUCCESS);
   std::string data(1000, 'x');
   struct iovec v = {data.data(), data.size()};
   EXPECT_EQ(AIOMgr_Queue(h, &v, 1, true, 0, data.size(), 1, NULL, NULL),
             AIOMGR_MAKE_ERROR(AIOMGR_CLASS_FILEIO, FILEIO_NOSPC));
   EXPECT_EQ(AIOMgr_Close(h), AIOMGR_SUCCESS);
}

TEST_F(AIOMgrTest, ManagersAndNullHandles)
{
   for (const char *name : {"Simple", "Generic", "TqxSimple"}) {
      AIOHandle *h = OpenRW("m", name);
      ASSERT_NE(h, nullptr) << name;
      EXPECT_STREQ(AIOMgr_GetManagerName(h), name);
      EXPECT_EQ(AIOMgr_Close(h), AIOMGR_SUCCESS);
   }
   AIOHandle *h = OpenRW("m", NULL);
   EXPECT_STREQ(AIOMgr_GetManagerName(h), "Simple");
   EXPECT_EQ(AIOMgr_Close(h), AIOMGR_SUCCESS);

   // A recognisable non-NULL value, so the check below proves that a failed open overwrites the
   // caller's pointer with NULL.
   h = reinterpret_cast<AIOHandle *>(1);
   // The name differs from a known one in case alone, which shows that names are matched exactly.
   EXPECT_EQ(AIOMgr_Open(&h, Path("m").c_str(), FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING,
                         "simple"),
             AIOMGR_MAKE_ERROR(AIOMGR_CLASS_UNKNOWN_MANAGER, 0));
   EXPECT_EQ(h, nullptr);
   EXPECT_EQ(AIOMgr_Open(&h, Path("absent").c_str(), FILEIO_ACCESS_READ,
                         FILEIO_ACTION_OPEN_EXISTING, NULL),
             AIOMGR_MAKE_ERROR(AIOMGR_CLASS_FILEIO, FILEIO_NOTFOUND));

   AIOMgrError unsupported = AIOMGR_MAKE_ERROR(AIOMGR_CLASS_UNSUPPORTED, 0);
   EXPECT_EQ(AIOMgr_Close(NULL), unsupported);
   // The vectors are NULL and the count is zero as well, yet the answer is the one for the missing
   // handle.
   EXPECT_EQ(AIOMgr_Queue(NULL, NULL, 0, false, 0, 0, 0, NULL, NULL), unsupported);
   EXPECT_EQ(AIOMgr_Sync(NULL), unsupported);
   EXPECT_FALSE(AIOMgr_IsHandleAsync(NULL));
}

TEST_F(AIOMgrTest, CloseCompletesEveryRequestInFlightOnce)
{
   AIOHandle *h = OpenRW("close");
   ASSERT_NE(h, nullptr);
   Recorder rec;
   std::vector<std::string> chunks;
   for (int i = 0; i < 5; i++) {
      // All chunks are built before the first request is queued and live until after Close,
      // because queued requests refer to this memory and not to a copy.
      chunks.push_back(std::string(512, static_cast<char>('0' + i)));
   }
   for (uint32_t i = 0; i < 5; i++) {
      // This vector ends with each turn of the loop while its request is still queued; only the
      // manager's copy of it is used later.
      struct iovec v = {chunks[i].data(), 512};
      EXPECT_EQ(AIOMgr_Queue(h, &v, 1, true, i * 512, 512, i, Record, &rec), AIOMGR_ASYNC);
   }
   EXPECT_EQ(AIOMgr_Close(h), AIOMGR_SUCCESS);
   // Nothing has turned the loop since the requests were queued, so the five completions must have
   // come from Close itself.
   ASSERT_EQ(rec.byTag.size(), 5u);
   for (auto &[tag, c] : rec.byTag) {
      EXPECT_EQ(c.calls, 1) << tag;
      EXPECT_EQ(c.result, AIOMGR_SUCCESS);
   }
   /* The loop runs nothing of the closed handle afterwards. */
   Poll_LoopTimeout(false, NULL, POLL_CLASS_MAIN, 0);
   for (auto &[tag, c] : rec.byTag) {
      EXPECT_EQ(c.calls, 1) << tag;
   }
   std::string all;
   for (auto &c : chunks) {
      all += c;
   }
   EXPECT_EQ(filetest::ReadAll(Path("close")), all);
}

struct CloseFromCompletion {
   AIOHandle *handle;
   int calls = 0;
   AIOMgrError closeResult = ~0ULL;
};

void CloseInside(void *clientData, uint32_t, uint64_t, AIOMgrError)
{
   CloseFromCompletion *c = static_cast<CloseFromCompletion *>(clientData);
   // Counting before closing stops the recursion: the first call sees 0 and closes, Close then
   // runs the second request's completion, and that one sees 1 and leaves the handle alone.
   if (c->calls++ == 0) {
      c->closeResult = AIOMgr_Close(c->handle);
   }
}

TEST_F(AIOMgrTest, CloseInsideACompletion)
{
   CloseFromCompletion c;
   c.handle = OpenRW("inner");
   ASSERT_NE(c.handle, nullptr);
   char buf[4] = {'a', 'b', 'c', 'd'};
   struct iovec v = {buf, 4};
   EXPECT_EQ(AIOMgr_Queue(c.handle, &v, 1, true, 0, 4, 1, CloseInside, &c), AIOMGR_ASYNC);
   EXPECT_EQ(AIOMgr_Queue(c.handle, &v, 1, true, 4, 4, 2, CloseInside, &c), AIOMGR_ASYNC);
   // The handle is closed by the completion, so the test does not close it afterwards and must not
   // use it once the loop has turned.
   for (int i = 0; i < 3 && c.calls < 2; i++) {
      Poll_LoopTimeout(false, NULL, POLL_CLASS_MAIN, 0);
   }
   EXPECT_EQ(c.calls, 2);
   EXPECT_EQ(c.closeResult, AIOMGR_SUCCESS);
   // Both 4-byte writes are in the file, so the request still in flight when Close was called was
   // carried out and not dropped.
   EXPECT_EQ(filetest::ReadAll(Path("inner")), "abcdabcd");
}

TEST_F(AIOMgrTest, OpenWithRetryWaitsForAnotherProcessLock)
{
   std::string path = Path("locked");
   filetest::WriteAll(path, "content");
   // One pipe for each direction: over ready the child reports whether it holds the lock, and over
   // release the parent tells it to let go.
   int ready[2], release[2];
   ASSERT_EQ(pipe(ready), 0);
   ASSERT_EQ(pipe(release), 0);
   // The lock has to belong to another process, so a second thread would not do as the holder.
   pid_t pid = fork();
   if (pid == 0) {
      int err = 0;
      FileLockToken *t = FileLock_Lock(path.c_str(), false, 1000, &err, NULL);
      char c = t != NULL ? 'y' : 'n';
      // The read parks the child with the lock held until the release byte arrives. It also
      // overwrites c, which is why the exit status below is taken from the token.
      if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) {
         _exit(2);
      }
      // Leaves by _exit so that the child runs none of the exit handlers or the rest of the test
      // it inherited. Status 0 means the lock was both taken and given back.
      _exit(t != NULL && FileLock_Unlock(t, &err, NULL) ? 0 : 1);
   }
   char c = 0;
   ASSERT_EQ(read(ready[0], &c, 1), 1);
   ASSERT_EQ(c, 'y');
   EXPECT_TRUE(FileLock_IsLocked(path.c_str(), NULL, NULL));

   /* The holder lets go once this thread waits inside the open. */
   std::atomic<pid_t> opener{0};
   // A separate thread must send the release byte, because this one is about to block inside the
   // open.
   std::thread releaser([&] {
      while (opener.load() == 0) {
         std::this_thread::yield();
      }
      // The result is not looked at, so the byte is sent in either case and neither the child nor
      // the open is left waiting for it.
      threadtest::WaitUntilBlocked(opener.load());
      EXPECT_EQ(write(release[1], "x", 1), 1);
   });
   AIOHandle *h = NULL;
   // Published right before the open; zero means not yet known, and no thread has that id.
   opener = threadtest::CurrentTid();
   EXPECT_EQ(AIOMgr_OpenWithRetry(&h, path.c_str(),
                                  FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_LOCK,
                                  FILEIO_ACTION_OPEN_EXISTING, "TqxSimple", 2),
             AIOMGR_SUCCESS);
   releaser.join();
   int status = 0;
   waitpid(pid, &status, 0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   ASSERT_NE(h, nullptr);
   uint32_t flags = 0;
   EXPECT_EQ(AIOMgr_GetOpenFlags(h, &flags), AIOMGR_SUCCESS);
   EXPECT_TRUE(flags & FILEIO_LOCK_ADVISORY);
   EXPECT_EQ(AIOMgr_Close(h), AIOMGR_SUCCESS);
   close(ready[0]);
   close(ready[1]);
   close(release[0]);
   close(release[1]);
}

TEST_F(AIOMgrTest, SizesAgreeWithStat)
{
   AIOHandle *h = OpenRW("sizes");
   ASSERT_NE(h, nullptr);
   int fd = -1;
   // Gives fstat the same open file to look at, so the manager's figures are checked against the
   // kernel's.
   EXPECT_EQ(AIOMgr_GetPosixFD(h, &fd), AIOMGR_SUCCESS);
   std::string data(10000, 'x');
   struct iovec v = {data.data(), data.size()};
   EXPECT_EQ(AIOMgr_Queue(h, &v, 1, true, 0, data.size(), 0, NULL, NULL), AIOMGR_SUCCESS);

   auto check = [&]() {
      struct stat st;
      ASSERT_EQ(fstat(fd, &st), 0);
      uint64_t logical = 0, allocated = 0;
      EXPECT_EQ(AIOMgr_GetAllocSize(h, &logical, &allocated), AIOMGR_SUCCESS);
      EXPECT_EQ(logical, (uint64_t)st.st_size);
      // st_blocks counts units of 512 bytes whatever the block size of the file system is.
      EXPECT_EQ(allocated, (uint64_t)st.st_blocks * 512);
   };
   check();

   Recorder rec;
   AIOMgrError r = AIOMgr_SetAllocSize(h, 1 << 20, Record, &rec);
   ASSERT_EQ(r, AIOMGR_ASYNC);
   EXPECT_EQ(AIOMgr_Wait(h, AIOMGR_WAIT_ALL, NULL), AIOMGR_SUCCESS);
   ASSERT_EQ(rec.byTag[0].calls, 1);
   // Some file systems cannot reserve space. That is a property of the machine running the test,
   // so the test is skipped there and not failed.
   if (rec.byTag[0].result == AIOMGR_MAKE_ERROR(AIOMGR_CLASS_ERRNO, EOPNOTSUPP)) {
      GTEST_SKIP() << "no fallocate here";
   }
   EXPECT_EQ(rec.byTag[0].result, AIOMGR_SUCCESS);
   uint64_t logical = 0, allocated = 0;
   EXPECT_EQ(AIOMgr_GetAllocSize(h, &logical, &allocated), AIOMGR_SUCCESS);
   // The reservation of 1 << 20 = 1048576 bytes raises the allocated size, while the length stays
   // at the 10000 bytes written.
   EXPECT_EQ(logical, 10000u);
   EXPECT_GE(allocated, (uint64_t)1 << 20);
   check();

   EXPECT_EQ(AIOMgr_Truncate(h, 4096), AIOMGR_SUCCESS);
   check();
   EXPECT_EQ(AIOMgr_Sync(h), AIOMGR_SUCCESS);
   EXPECT_EQ(AIOMgr_Close(h), AIOMGR_SUCCESS);
   EXPECT_EQ(filetest::ReadAll(Path("sizes")).size(), 4096u);
}

TEST_F(AIOMgrTest, IoctlQueuedAndSynchronous)
{
   filetest::WriteAll(Path("ioctl"), std::string(1234, 'q'));
   AIOHandle *h = NULL;
   ASSERT_EQ(AIOMgr_Open(&h, Path("ioctl").c_str(), FILEIO_ACCESS_READ,
                         FILEIO_ACTION_OPEN_EXISTING, NULL),
             AIOMGR_SUCCESS);
   int pending = -1;
   EXPECT_EQ(AIOMgr_Ioctl(h, FIONREAD, &pending, 0, NULL, NULL), AIOMGR_SUCCESS);
   // For a regular file FIONREAD tells the bytes between the file position and the end. Nothing
   // has moved the position, so that is the full 1234.
   EXPECT_EQ(pending, 1234);
   Recorder rec;
   pending = -1;
   EXPECT_EQ(AIOMgr_Ioctl(h, FIONREAD, &pending, 3, Record, &rec), AIOMGR_ASYNC);
   // Still the value set before the call, so the device control has not been carried out yet. The
   // variable must stay alive until the completion, which the Wait below delivers.
   EXPECT_EQ(pending, -1);
   EXPECT_EQ(AIOMgr_Wait(h, AIOMGR_WAIT_ALL, NULL), AIOMGR_SUCCESS);
   EXPECT_EQ(rec.byTag[3].calls, 1);
   EXPECT_EQ(pending, 1234);
   // A request number the file does not know is answered with the system's ENOTTY, passed on in
   // the errno class.
   EXPECT_EQ(AIOMgr_Ioctl(h, 0x7fffff01, NULL, 4, NULL, NULL),
             AIOMGR_MAKE_ERROR(AIOMGR_CLASS_ERRNO, ENOTTY));
   EXPECT_EQ(AIOMgr_Close(h), AIOMGR_SUCCESS);
}

TEST_F(AIOMgrTest, DirectIO)
{
   AIOHandle *h = NULL;
   ASSERT_EQ(AIOMgr_Open(&h, Path("direct").c_str(),
                         FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_DIRECT,
                         FILEIO_ACTION_OPEN_OR_CREATE, NULL),
             AIOMGR_SUCCESS);
   // The open succeeds even where direct I/O is refused, so these flags decide further down
   // whether the alignment rule can be tested.
   uint32_t flags = 0;
   EXPECT_EQ(AIOMgr_GetOpenFlags(h, &flags), AIOMGR_SUCCESS);
   const size_t size = 64 * 1024;
   // Aligned memory at an aligned offset, so the first pair of transfers meets the direct-I/O
   // rules. The size is a multiple of the alignment, as aligned_alloc expects.
   char *buf = static_cast<char *>(aligned_alloc(4096, size));
   char *back = static_cast<char *>(aligned_alloc(4096, size));
   for (size_t i = 0; i < size; i++) {
      // 13 is odd, so the pattern repeats only every 256 bytes, and data shifted by less than that
      // would not compare equal.
      buf[i] = static_cast<char>(i * 13);
   }
   struct iovec v = {buf, size};
   Recorder rec;
   EXPECT_EQ(AIOMgr_Queue(h, &v, 1, true, 4096, size, 1, Record, &rec), AIOMGR_ASYNC);
   EXPECT_EQ(AIOMgr_Wait(h, AIOMGR_WAIT_ALL, NULL), AIOMGR_SUCCESS);
   EXPECT_EQ(rec.byTag[1].result, AIOMGR_SUCCESS);
   struct iovec rv = {back, size};
   EXPECT_EQ(AIOMgr_Queue(h, &rv, 1, false, 4096, size, 2, NULL, NULL), AIOMGR_SUCCESS);
   EXPECT_EQ(memcmp(buf, back, size), 0);
   if (flags & FILEIO_ACCESS_DIRECT) {
      /* Misaligned requests are refused on a direct handle. */
      struct iovec odd = {buf + 1, 512};
      EXPECT_EQ(AIOMgr_Queue(h, &odd, 1, true, 1, 512, 3, NULL, NULL),
                AIOMGR_MAKE_ERROR(AIOMGR_CLASS_ERRNO, EINVAL));
   }
   /* Memory off the alignment at an aligned place in the file (a small
    * metadata buffer) is written and read whole through an aligned copy,
    * whether or not the handle is direct. */
   std::vector<char> small(4096 + 1);
   for (size_t i = 0; i < 4096; i++) {
      small[i + 1] = static_cast<char>(i * 7 + 1);
   }
   struct iovec sv = {small.data() + 1, 4096};
   EXPECT_EQ(AIOMgr_Queue(h, &sv, 1, true, 8192, 4096, 4, NULL, NULL), AIOMGR_SUCCESS);
   std::vector<char> got(4096 + 3, 0);
   // 100 + 3996 = 4096 bytes, starting 3 bytes into the buffer. With two vectors the data has to
   // be scattered to the right places and not just copied in one piece.
   struct iovec gv[2] = {{got.data() + 3, 100}, {got.data() + 103, 3996}};
   EXPECT_EQ(AIOMgr_Queue(h, gv, 2, false, 8192, 4096, 5, NULL, NULL), AIOMGR_SUCCESS);
   EXPECT_EQ(memcmp(small.data() + 1, got.data() + 3, 4096), 0);
   free(buf);
   free(back);
   EXPECT_EQ(AIOMgr_Close(h), AIOMGR_SUCCESS);
}

/* A durable write from unaligned memory (a header's buffer) lands whole, on
 * a buffered handle and on a direct one, and leaves the bytes around it. */
TEST_F(AIOMgrTest, DurableWritesLandWholeOnBufferedAndDirectHandles)
{
   for (uint32_t direct : {0u, (uint32_t)FILEIO_ACCESS_DIRECT}) {
      SCOPED_TRACE(direct != 0 ? "direct" : "buffered");
      std::string name = direct != 0 ? "durable-direct" : "durable";
      AIOHandle *h = NULL;
      ASSERT_EQ(AIOMgr_Open(&h, Path(name).c_str(),
                            FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | direct,
                            FILEIO_ACTION_OPEN_OR_CREATE, NULL),
                AIOMGR_SUCCESS);
      // Three blocks of 4096 bytes. The durable write replaces the middle one, so damage on either
      // side of it would show.
      std::string before(12288, 'o');
      struct iovec v = {before.data(), before.size()};
      ASSERT_EQ(AIOMgr_Queue(h, &v, 1, true, 0, before.size(), 1, NULL, NULL), AIOMGR_SUCCESS);
      // One spare byte lets the data start at an odd distance from the beginning of the
      // allocation, off any sector alignment.
      std::vector<char> header(4096 + 1, 'h');
      EXPECT_EQ(AIOMgr_WriteDurable(h, header.data() + 1, 4096, 4096), AIOMGR_SUCCESS);
      EXPECT_EQ(AIOMgr_Close(h), AIOMGR_SUCCESS);
      std::string want = before;
      want.replace(4096, 4096, std::string(4096, 'h'));
      EXPECT_EQ(filetest::ReadAll(Path(name)), want);
   }
   EXPECT_EQ(AIOMGR_ERROR_CLASS(AIOMgr_WriteDurable(NULL, "x", 1, 0)),
             (uint32_t)AIOMGR_CLASS_UNSUPPORTED);
}

// Uses no fixture: the message functions are called without AIOMgr_Init and without a handle.
TEST(AIOMgrMessages, IdsAndTexts)
{
   struct {
      AIOMgrError error;
      const char *message;
   } cases[] = {
      {AIOMGR_SUCCESS, "@&!*@*@(msg.aiomgr.success)Success"},
      {AIOMGR_ASYNC, "@&!*@*@(msg.aiomgr.async)Command completes asynchronously"},
      {AIOMGR_MAKE_ERROR(5, 0), "@&!*@*@(msg.aiomgr.unknownMgr)Unknown AIO manager"},
      {AIOMGR_MAKE_ERROR(6, 0), "@&!*@*@(msg.aiomgr.sectorSize)Sector size not known"},
      {AIOMGR_MAKE_ERROR(9, 0), "@&!*@*@(msg.aiomgr.eof)End of file"},
      {AIOMGR_MAKE_ERROR(14, 0), "@&!*@*@(msg.aiomgr.unsupported)Operation not supported"},
      {AIOMGR_MAKE_ERROR(77, 0), "@&!*@*@(msg.aiomgr.unknown)Unknown AIO manager error"},
   };
   // Class 77 belongs to no known error and must fall back to the unknown text.
   for (auto &c : cases) {
      EXPECT_STREQ(AIOMgr_MsgError(c.error), c.message);
   }
   EXPECT_STREQ(AIOMgr_Err2String(AIOMGR_ASYNC), "Command completes asynchronously");
   // For the FileIO class the whole message, id included, is the file library's own, and the
   // manager adds no prefix.
   EXPECT_STREQ(AIOMgr_MsgError(AIOMGR_MAKE_ERROR(3, FILEIO_NOTFOUND)),
                FileIO_MsgError(FILEIO_NOTFOUND));
   // The errno class keeps the manager's id and takes only the text from the system.
   EXPECT_EQ(std::string(AIOMgr_MsgError(AIOMGR_MAKE_ERROR(2, ENOENT))),
             std::string("@&!*@*@(msg.aiomgr.errno)") + strerror(ENOENT));
}

}  // namespace
