// What the automation tests of the API and of brennet share: a child
// process (the independent peer automationPeer.py or the stand-in VM
// process) with its standard input as a pipe and "ready" read from its
// standard output, and reading the files they leave.
#ifndef CASTWELL_TESTS_AUTOMATIONPEER_H
#define CASTWELL_TESTS_AUTOMATIONPEER_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "keyLocator/keyLocatorCache.h"
#include "system/hostPath.h"
#include "testsupport/eventWait.h"
#include "zestroOffline/zestroOffline.h"

extern char **environ;

namespace automationtest {

inline std::string ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

inline std::vector<std::string> Lines(const std::string &text)
{
   std::vector<std::string> out;
   std::stringstream s(text);
   for (std::string line; std::getline(s, line);) {
      out.push_back(line);
   }
   return out;
}

inline std::string FieldOf(const std::string &line, const std::string &name)
{
   size_t at = line.find(" " + name + "=");
   if (at == std::string::npos) {
      return "";
   }
   at += name.size() + 2;
   return line.substr(at, line.find(' ', at) - at);
}

inline bool WaitUntil(const std::function<bool()> &condition,
                      int ms = testsupport::kEventDeadlineMs)
{
   return testsupport::WaitUntil(condition, std::chrono::milliseconds(ms));
}

// The pid a VM process wrote into its record file; -1 when there is none.
inline pid_t RecordedPid(const std::string &record)
{
   std::string text = ReadFile(record);
   size_t at = text.find("\"pid\": ");
   return at == std::string::npos ? -1 : (pid_t)atoi(text.c_str() + at + 7);
}

// A VM process the test's host services started outlives the host
// connection: ends the one of the record file, if it still runs.
inline void StopRecordedProcess(const std::string &record)
{
   pid_t pid = RecordedPid(record);
   if (pid > 0 && kill(pid, 0) == 0) {
      kill(pid, SIGTERM);
      EXPECT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
   }
}

/* A child process with its standard input as our pipe (closing it ends
 * the peers) and its standard output read for "ready". */
struct Child {
   pid_t pid = -1;
   int in = -1;
   int out = -1;

   bool Spawn(const std::vector<std::string> &args, const std::string &root, int fd3 = -1,
              int fd4 = -1)
   {
      int inPipe[2], outPipe[2];
      if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
         return false;
      }
      std::vector<std::string> a = args;
      std::vector<char *> argv;
      for (std::string &s : a) {
         argv.push_back(s.data());
      }
      argv.push_back(nullptr);
      std::string rootVar = std::string(HOSTPATH_ENV) + "=" + root;
      std::vector<char *> envp;
      for (char **e = environ; *e != nullptr; e++) {
         if (strncmp(*e, HOSTPATH_ENV "=", strlen(HOSTPATH_ENV) + 1) != 0) {
            envp.push_back(*e);
         }
      }
      envp.push_back(rootVar.data());
      envp.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
      if (fd3 >= 0) {
         posix_spawn_file_actions_adddup2(&actions, fd3, 3);
      }
      if (fd4 >= 0) {
         posix_spawn_file_actions_adddup2(&actions, fd4, 4);
      }
      int ret = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
      posix_spawn_file_actions_destroy(&actions);
      close(inPipe[0]);
      close(outPipe[1]);
      in = inPipe[1];
      out = outPipe[0];
      return ret == 0;
   }

   bool ReadReady()
   {
      std::string got;
      char c;
      while (got.find("ready") == std::string::npos && read(out, &c, 1) == 1) {
         got += c;
      }
      return got.find("ready") != std::string::npos;
   }

   void Kill()
   {
      if (pid > 0) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
         pid = -1;
      }
   }

   void Stop(bool term = false)
   {
      if (term && pid > 0) {
         kill(pid, SIGTERM);
      }
      if (in >= 0) {
         close(in);
         in = -1;
      }
      if (pid > 0) {
         int status;
         pid_t r = 0;
         for (int i = 0; i < 500 && (r = waitpid(pid, &status, WNOHANG)) == 0; i++) {
            usleep(10000);
         }
         // A reaped child's number may already be another process's.
         if (r == pid) {
            pid = -1;
         }
         Kill();
      }
      if (out >= 0) {
         close(out);
         out = -1;
      }
   }
};

/* The key cache of an open encrypted VM, the one a client hands the
 * stand-in, in *cache. */
inline void ExportKeyCache(ZestroOffline *o, std::string *cache)
{
   char *exported = nullptr;
   size_t exportedLength = 0;
   ASSERT_EQ(KeyLocatorState_ExportCache(ZestroOffline_GetKeyLocatorState(o), &exported,
                                         &exportedLength),
             0);
   cache->assign(exported, exportedLength);
   Crypto_FreeSecret(exported, exportedLength);
}

/* Starts the stand-in VM process for config, whose directory dir gets its
 * settings: its start-up socket is a pair's end on descriptor 3 (ours in
 * *startup), keyCache (when given) goes over descriptor 4 with -K, as a
 * client hands it; returns once that socket has its start frame, sent once
 * all it serves is up, or its end. */
inline bool SpawnStandIn(Child *tqx, const std::string &root, const std::string &dir,
                         const std::string &config, const std::string &settings,
                         const std::string &keyCache, int *startup)
{
   std::ofstream(dir + "/norvane-tqx.settings", std::ios::binary | std::ios::trunc) << settings;
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return false;
   }
   *startup = pair[0];
   std::vector<std::string> args = {std::string(NORVANE_BINARY_ROOT) + "/bin/norvane-tqx", "-@",
                                    "transport=3;msgs=no"};
   int keys[2] = {-1, -1};
   if (!keyCache.empty()) {
      if (pipe2(keys, O_CLOEXEC) != 0 ||
          write(keys[1], keyCache.data(), keyCache.size()) != (ssize_t)keyCache.size()) {
         close(pair[1]);
         return false;
      }
      close(keys[1]);
      args.insert(args.end(), {"-K", "4"});
   }
   args.push_back(config);
   bool spawned = tqx->Spawn(args, root, pair[1], keys[0]);
   if (keys[0] >= 0) {
      close(keys[0]);
   }
   close(pair[1]);
   if (!spawned) {
      return false;
   }
   /* Readable with the frame, or at the end of a process that failed. */
   struct pollfd started = {*startup, POLLIN, 0};
   int polled;
   while ((polled = poll(&started, 1, testsupport::kEventDeadlineMs)) < 0 && errno == EINTR) {
   }
   return polled > 0;
}

/* SpawnStandIn, then returns once it listens for automation.  The log a
 * stand-in before it left in dir says "listening" too, until the new one
 * opens its own: so first its start frame and only then its log. */
inline bool StartStandIn(Child *tqx, const std::string &root, const std::string &dir,
                         const std::string &config, const std::string &settings,
                         const std::string &keyCache, int *startup)
{
   return SpawnStandIn(tqx, root, dir, config, settings, keyCache, startup) && WaitUntil([&] {
             return ReadFile(dir + "/norvane-tqx.log").find("automation: listening") !=
                    std::string::npos;
          });
}

}  // namespace automationtest

#endif
