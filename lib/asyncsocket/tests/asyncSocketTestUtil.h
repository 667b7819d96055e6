/*
 * The asynchronous socket tests' fixture: a poll loop, a lock, a socket
 * pair whose far end belongs to the Python peer (tests/peer.py), and a
 * recorder of callbacks.
 */
#ifndef ASYNCSOCKET_TESTS_ASYNCSOCKETTESTUTIL_H
#define ASYNCSOCKET_TESTS_ASYNCSOCKETTESTUTIL_H

#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asyncsocket/asyncsocket.h"
#include "testsupport/testFiles.h"
#include "pollDefault/poll.h"
#include "ssl/tests/sslTestUtil.h"

namespace asocktest {

struct Recorder {
   std::vector<std::string> received;
   std::vector<int> errors;
   std::vector<int> completed;   // client data of each send completion, as an int
};

inline void OnRecv(void *buf, int len, AsyncSocket *, void *data)
{
   ((Recorder *)data)->received.emplace_back((const char *)buf, (size_t)len);
}

inline void OnError(int error, AsyncSocket *, void *data)
{
   ((Recorder *)data)->errors.push_back(error);
}

class AsyncSocketTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      signal(SIGPIPE, SIG_IGN);
      Poll_InitDefault();
      lock_ = MXUser_CreateRecLock("asyncSocketTestLock", 0x700);
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
   }

   void TearDown() override
   {
      if (asock_ != nullptr) {
         AsyncSocket_Close(asock_);
      }
      for (int fd : pair_) {
         if (fd >= 0) {
            close(fd);
         }
      }
      if (peer_.pid > 0) {
         ssltest::Finish(peer_, true);
      }
      MXUser_DestroyRecLock(lock_);
      Poll_Exit();
      filetest::TempDirTest::TearDown();
   }

   AsyncSocketPollParams Params() const
   {
      AsyncSocketPollParams p = {};
      p.lock = lock_;
      p.pollClass = POLL_CS_MAIN;
      return p;
   }

   /* Attaches our end and hands the other to the peer with these steps. */
   void Start(const std::vector<std::string> &steps)
   {
      int error = -1;
      AsyncSocketPollParams p = Params();
      asock_ = AsyncSocket_AttachToFd(pair_[0], &p, &error);
      ASSERT_NE(asock_, nullptr);
      ASSERT_EQ(error, 0);
      pair_[0] = -1;
      StartPeer(steps);
      ASSERT_EQ(AsyncSocket_SetErrorFn(asock_, OnError, &rec_), 0);
   }

   void StartPeer(const std::vector<std::string> &steps)
   {
      std::vector<std::string> args = {"python3", std::string(NORVANE_TEST_DATA) + "/peer.py"};
      args.insert(args.end(), steps.begin(), steps.end());
      peer_ = ssltest::Spawn(args, pair_[1]);
      ASSERT_GT(peer_.pid, 0);
      close(pair_[1]);
      pair_[1] = -1;
   }

   /* The peer's next line of output. */
   std::string PeerLine() { return ssltest::ReadUntil(peer_.out, "\n"); }
   void PeerGo() { ASSERT_EQ(write(peer_.in, "\n", 1), 1); }

   /* Turns the poll loop until done() holds or ten seconds pass. */
   bool Pump(const std::function<bool()> &done)
   {
      struct timespec t0;
      clock_gettime(CLOCK_MONOTONIC, &t0);
      while (!done()) {
         struct timespec t;
         clock_gettime(CLOCK_MONOTONIC, &t);
         if (t.tv_sec - t0.tv_sec > 10) {
            return false;
         }
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 20000);
      }
      return true;
   }

   /* A few turns, for checking that nothing happens. */
   void Turns(int n)
   {
      for (int i = 0; i < n; i++) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
      }
   }

   MXUserRecLock *lock_ = nullptr;
   int pair_[2] = {-1, -1};
   AsyncSocket *asock_ = nullptr;
   ssltest::Child peer_;
   Recorder rec_;
};

} // namespace asocktest

#endif
