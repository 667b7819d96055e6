/*
 * The transport tests' fixture: a temporary host root with its run
 * directory, the poll loop, a client lock, stand-in VM processes
 * (norvane-tqx) started as the product starts them, raw frames, and a
 * recorder of the client callbacks.  A test that leaves a stand-in running
 * fails.
 */
#ifndef ZESTROTRANSPORT_TESTS_ZESTROTRANSPORTTESTUTIL_H
#define ZESTROTRANSPORT_TESTS_ZESTROTRANSPORTTESTUTIL_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connect/connect.h"
#include "system/hostPath.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"
#include "testsupport/eventWait.h"
#include "testsupport/testFiles.h"
#include "zestroTransport/zestroTransport.h"

// Start copies this environment for the child and puts the test's own host root in it.
extern char **environ;

namespace tqxtest {

// The full path is needed because posix_spawn does not search PATH.
inline std::string TqxBinary()
{
   return std::string(NORVANE_BINARY_ROOT) + "/bin/norvane-tqx";
}

// Start allocates one for each child and TearDown deletes it, so a reference from Start is good
// only until the test ends. A pid of -1 means there is nothing to wait for; WaitExit sets it back
// once the child is reaped.
struct Tqx {
   pid_t pid = -1;
   int sock = -1;   // our end of the start-up socket pair, or -1
   int err = -1;    // read end of its standard error
   std::string config;
};

// Lays out the header's raw bytes, then device, command, opId and data. The text lengths count the
// closing NUL, so "abc" gives 4 and an empty string 1, while nullptr gives 0 and adds no bytes.
inline std::string Frame(uint64_t op, uint64_t seq, const char *device, const char *command,
                         const std::string &data = "", const char *opId = nullptr)
{
   ZestroTransportHeader h = {};
   h.opcode = op;
   h.sequence = seq;
   h.deviceLength = device != nullptr ? strlen(device) + 1 : 0;
   h.commandLength = command != nullptr ? strlen(command) + 1 : 0;
   h.opIdLength = opId != nullptr ? strlen(opId) + 1 : 0;
   h.dataLength = data.size();
   std::string out((const char *)&h, sizeof h);
   for (const char *s : {device, command, opId}) {
      if (s != nullptr) {
         out.append(s, strlen(s) + 1);
      }
   }
   return out + data;
}

// Loops because write may take only part of the bytes; a full non-blocking descriptor is polled
// and tried again. In a TransportTest a closed peer gives false instead of ending the process,
// because SetUp ignores SIGPIPE.
inline bool WriteAll(int fd, const std::string &bytes)
{
   size_t done = 0;
   while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EAGAIN) {
         struct pollfd p = {fd, POLLOUT, 0};
         poll(&p, 1, 1000);
         continue;
      }
      if (n <= 0) {
         return false;
      }
      done += (size_t)n;
   }
   return true;
}

/* Exactly n bytes within ms; shorter at the end of the stream or time. */
inline std::string ReadExact(int fd, size_t n, int ms = testsupport::kEventDeadlineMs)
{
   std::string out;
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
   while (out.size() < n) {
      // The time left is worked out again on each turn, so many small reads share one deadline.
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
      struct pollfd p = {fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) {
         break;
      }
      char buf[4096];
      // Asks for no more than is still missing, so the bytes of a following frame stay in the
      // descriptor.
      ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) {
         break;
      }
      out.append(buf, (size_t)got);
   }
   return out;
}

/* One frame: false when none came whole in time. */
inline bool ReadFrame(int fd, ZestroTransportHeader *h, std::string *payload,
                      int ms = testsupport::kEventDeadlineMs)
{
   // Header and payload are read with ms each, so a slow frame can take up to twice that.
   std::string head = ReadExact(fd, sizeof *h, ms);
   if (head.size() != sizeof *h) {
      return false;
   }
   memcpy(h, head.data(), sizeof *h);
   // The payload comes back as one run of all four parts; the caller splits it by the lengths in
   // h.
   uint64_t n = h->deviceLength + h->commandLength + h->opIdLength + h->dataLength;
   *payload = ReadExact(fd, (size_t)n, ms);
   return payload->size() == n;
}

/* TRUE when the peer closed fd (end of stream) within ms. */
inline bool ClosedWithin(int fd, int ms = testsupport::kEventDeadlineMs)
{
   // Queued bytes are drained first, since the end of the stream only shows after them. A peer
   // that stays open and silent costs the whole ms.
   std::string rest = ReadExact(fd, 1 << 20, ms);
   (void)rest;
   // The poll with no timeout keeps the read from blocking. Only a read of 0 counts as closed; a
   // byte or an error gives false.
   struct pollfd p = {fd, POLLIN, 0};
   char c;
   return poll(&p, 1, 0) == 1 && read(fd, &c, 1) == 0;
}

// One OnStatus or OnData call, copied out so that it can be checked after the callback's arguments
// are gone. Only OnData sets data and bytes, and it leaves current and maximum at 0.
struct StatusEvent {
   uint64_t sequence;
   int32_t cmdStatus;
   uint64_t current, maximum;
   std::string msgs;   // rendered, newest first
   std::vector<std::string> ids;
   bool data;
   std::string bytes;
};

// Passed as the data pointer of the client callbacks, so it must outlive the transport it is
// registered with. Tests turn the loop with RunUntil and then look at what was collected here.
struct Recorder {
   std::vector<StatusEvent> statuses;
   std::vector<std::string> publishes;   // "(null)" for none
   std::vector<std::pair<bool, std::string>> disconnects;   // final, rendered result
   // Optional hook that OnStatus runs after storing the event; OnData does not run it.
   std::function<void(Recorder *, const StatusEvent &)> onStatus;
   ZestroTransport *transport = nullptr;
   int completions = 0;
   std::string completion;   // rendered result of the last completion, "" when done
   bool completionFailed = false;
};

// Shared by OnStatus and OnData. The rendered text is a heap string that is freed here, and the
// ids are gathered in list order.
inline StatusEvent Event(uint64_t seq, int32_t cmdStatus, uint64_t cur, uint64_t max,
                         const MsgList *msgs)
{
   StatusEvent e{seq, cmdStatus, cur, max, "", {}, false, ""};
   char *text = MsgList_ToString(msgs);
   e.msgs = text != nullptr ? text : "";
   free(text);
   for (const MsgList *m = msgs; m != nullptr; m = m->next) {
      e.ids.push_back(m->id);
   }
   return e;
}

inline void OnStatus(void *data, uint64_t seq, int32_t cmdStatus, uint64_t cur, uint64_t max,
                     const MsgList *msgs)
{
   auto *r = (Recorder *)data;
   r->statuses.push_back(Event(seq, cmdStatus, cur, max, msgs));
   if (r->onStatus) {
      // The hook gets a reference into statuses, which another stored event may invalidate; a hook
      // that causes more events must copy what it needs first.
      r->onStatus(r, r->statuses.back());
   }
}

inline void OnData(void *data, uint64_t seq, int32_t cmdStatus, const MsgList *msgs,
                   size_t length, const uint8_t *bytes)
{
   auto *r = (Recorder *)data;
   StatusEvent e = Event(seq, cmdStatus, 0, 0, msgs);
   e.data = true;
   e.bytes.assign((const char *)bytes, length);
   r->statuses.push_back(e);
}

inline void OnPublish(void *data, const char *device)
{
   ((Recorder *)data)->publishes.push_back(device != nullptr ? device : "(null)");
}

// Gives an empty string when there is no text, which is how a completion without messages reads in
// Recorder.
inline std::string Rendered(const ZestroResult *result)
{
   char *text = MsgList_ToString(result->msgList);
   std::string s = text != nullptr ? text : "";
   free(text);
   return s;
}

inline void OnDisconnect(void *data, const ZestroResult *result, bool final)
{
   ((Recorder *)data)->disconnects.emplace_back(final, Rendered(result));
}

// The text and the failed flag describe the latest completion only, while the counter shows
// whether it was reported more than once.
inline void OnCompletion(void *data, const ZestroResult *result)
{
   auto *r = (Recorder *)data;
   r->completions++;
   r->completionFailed = result->m_status == ZESTRO_STATUS_ERROR;
   r->completion = Rendered(result);
}

class TransportTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      // The base class goes first because the host root and the directories below are built on its
      // dir_.
      filetest::TempDirTest::SetUp();
      signal(SIGPIPE, SIG_IGN);
      HostPath_SetRoot(dir_.c_str());
      Preference_InitNoUserFiles();
      Preference_SetNonPersistent(CNX_CONNECT_LOCAL_TIMEOUT_KEY "=5000", true);
      // Parents come before children, as mkdir makes one level at a time.
      for (const char *d : {"/var", "/var/run", "/var/run/norvane"}) {
         ASSERT_EQ(mkdir((dir_ + d).c_str(), 0755), 0);
      }
      Poll_InitDefault();
      lock_ = MXUser_CreateRecLock("zestroTransportTestLock", 0xf0004400);
   }

   void TearDown() override
   {
      // A waitpid result of 0 means the child still runs, which fails the test before the child is
      // killed and reaped. A child that has already ended is reaped by the same call without a
      // failure.
      for (Tqx *t : started_) {
         if (t->pid > 0 && waitpid(t->pid, nullptr, WNOHANG) == 0) {
            ADD_FAILURE() << "a stand-in was left running for " << t->config;
            kill(t->pid, SIGKILL);
            waitpid(t->pid, nullptr, 0);
         }
         t->pid = -1;
         for (int *fd : {&t->sock, &t->err}) {
            if (*fd >= 0) {
               close(*fd);
               *fd = -1;
            }
         }
      }
      for (Tqx *t : started_) {
         delete t;
      }
      started_.clear();
      // The server goes down while the lock and the poll loop still exist; both are taken away
      // further below.
      if (ZestroTransport_ServerIsInitialized()) {
         ZestroTransport_ServerDestroy();
      }
      Cnx_RemoveSocketDirectory();
      MXUser_DestroyRecLock(lock_);
      Poll_Exit();
      Preference_Exit();
      HostPath_SetRoot(nullptr);
      filetest::TempDirTest::TearDown();
   }

   // The name serves for both the directory and the file: "a" gives a/a.tqx under the test root,
   // with the settings file beside it. The returned path is what Start takes as config.
   std::string MakeVm(const std::string &name, const std::string &settings)
   {
      std::string vm = dir_ + "/" + name;
      mkdir(vm.c_str(), 0755);
      filetest::WriteAll(vm + "/" + name + ".tqx",
                         "config.version = \"8\"\nvirtualHW.version = \"19\"\n");
      filetest::WriteAll(vm + "/norvane-tqx.settings", settings);
      return vm + "/" + name + ".tqx";
   }

   /* Starts a stand-in with its start-up socket pair (ours in ->sock). */
   Tqx &Start(const std::string &config, const char *msgs = "ui")
   {
      Tqx *t = new Tqx;
      // Registered before the spawn, so TearDown closes the descriptors and frees the entry even
      // if a later step fails.
      started_.push_back(t);
      t->config = config;
      int pair[2];
      int errPipe[2];
      EXPECT_TRUE(CnxSocketPair(pair));
      EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
      // The 3 is the descriptor number that the dup2 below gives the child's end of the pair;
      // change both together.
      std::string transport = std::string("transport=3;msgs=") + msgs;
      std::vector<std::string> args = {TqxBinary(), "-#", "product=norvane", "-@", transport,
                                       config};
      // The pointers lead into the strings of args, so args must not change or go away before the
      // spawn.
      std::vector<char *> argv;
      for (std::string &a : args) {
         argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      std::string root = std::string(HOSTPATH_ENV) + "=" + dir_;
      std::vector<char *> envp;
      for (char **e = environ; *e != nullptr; e++) {
         // Comparing one character past the name takes in the "=", so only this exact variable is
         // dropped and the child sees a single root.
         if (strncmp(*e, HOSTPATH_ENV "=", strlen(HOSTPATH_ENV) + 1) != 0) {
            envp.push_back(*e);
         }
      }
      envp.push_back(root.data());
      envp.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
      posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
      EXPECT_EQ(posix_spawn(&t->pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
      posix_spawn_file_actions_destroy(&actions);
      // With the parent's copies closed, our ends can reach the end of the stream once the child's
      // own copies are gone.
      close(pair[1]);
      close(errPipe[1]);
      t->sock = pair[0];
      t->err = errPipe[0];
      return *t;
   }

   /* Waits up to ms for the stand-in to end; its exit status or -1. */
   int WaitExit(Tqx &t, int ms = testsupport::kEventDeadlineMs)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (t.pid > 0) {
         int status = 0;
         pid_t got = waitpid(t.pid, &status, WNOHANG);
         if (got == t.pid) {
            // Clearing the pid stops Stop and TearDown from signalling or waiting on a reaped
            // process. After a timeout the pid stays, so TearDown still reports the child.
            t.pid = -1;
            // A death by signal is told apart by adding 128: SIGTERM, 15, gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
         }
         if (std::chrono::steady_clock::now() > deadline) {
            return -1;
         }
         usleep(5000);
      }
      return -1;
   }

   // Returns 143 if the signal itself ended the child and the child's own exit code if it exited
   // by itself. A child already reaped gives -1.
   int Stop(Tqx &t)
   {
      if (t.pid > 0) {
         kill(t.pid, SIGTERM);
      }
      return WaitExit(t);
   }

   /* Waits until the stand-in's "tqx-zestro-fd" and "tqx-live-fd" are there. */
   bool WaitListening(const Tqx &t, int ms = testsupport::kEventDeadlineMs)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (std::chrono::steady_clock::now() < deadline) {
         // Asked again on each turn, because the directory may only appear once the child is up.
         char *dir = CnxUnix_SocketDirectory(t.config.c_str());
         std::string d = dir != nullptr ? dir : "";
         free(dir);
         if (!d.empty() && filetest::Exists(d + "/tqx-zestro-fd") &&
             filetest::Exists(d + "/tqx-live-fd")) {
            return true;
         }
         usleep(5000);
      }
      return false;
   }

   /* Turns the poll loop until cond holds or ms pass. */
   bool RunUntil(const std::function<bool()> &cond, int ms = testsupport::kEventDeadlineMs)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      // The condition is tested before the loop turns, so one that already holds returns true at
      // once, even with ms at 0.
      while (!cond()) {
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 10000);
      }
      return true;
   }

   /* A client transport over our end of a stand-in's start-up socket. */
   ZestroTransport *AdoptStartSocket(Tqx &t, Recorder *r, FileIODescriptor *errPipe = nullptr,
                                     ZestroTransportErrorPipeReader reader = nullptr)
   {
      ZestroTransport *c = NewClient(r);
      AsyncSocketPollParams params = {};
      params.lock = lock_;
      int err = 0;
      AsyncSocket *s = AsyncSocket_AttachToFd(t.sock, &params, &err);
      EXPECT_NE(s, nullptr);
      // The descriptor now belongs to the async socket; clearing it here keeps TearDown from
      // closing it a second time.
      t.sock = -1;
      EXPECT_TRUE(ZestroTransport_ClientProcessConnect(c, nullptr, s, errPipe, reader,
                                                       OnCompletion, r, t.config.c_str(), true));
      return c;
   }

   // Creates the client with the fixture's lock, the same one AdoptStartSocket gives the socket,
   // and registers r for every callback.
   ZestroTransport *NewClient(Recorder *r)
   {
      ZestroTransport *c = ZestroTransport_ClientCreate(nullptr, nullptr, lock_);
      ZestroTransport_ClientSetCallbacks(c, OnDisconnect, OnStatus, OnData, OnPublish, r);
      r->transport = c;
      return c;
   }

   /* Disconnects (when connected), waits for the final report, destroys. */
   void Finish(ZestroTransport *c, Recorder *r)
   {
      // Counted before disconnecting, so that an earlier report is not taken for the one awaited
      // here.
      size_t before = r->disconnects.size();
      if (ZestroTransport_IsConnected(c)) {
         ZestroTransport_ClientDisconnect(c, 0);
         EXPECT_TRUE(RunUntil([&] { return r->disconnects.size() > before; }));
      }
      ZestroTransport_ClientDestroy(c);
   }

   // Clients hold this lock, so a test must destroy them, for example with Finish, before TearDown
   // destroys it.
   MXUserRecLock *lock_ = nullptr;
   // Owning pointers: Start hands out references to these entries, and growing the vector does not
   // move them.
   std::vector<Tqx *> started_;
};

}  // namespace tqxtest

#endif
