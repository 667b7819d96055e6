/*
 * The VM-process stand-in as the transport benchmarks start it: its
 * configuration under a private host root, the duplex road on descriptor 3
 * of a socket pair, the root handed over in the environment.
 */
#pragma once

#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "misc/hostPath.h"

extern char **environ;

namespace benchutil {

[[noreturn]] inline void Die(const char *what)
{
   perror(what);
   _exit(1);
}

/* Starts tqx on config; *pid is the child. Returns the client's end. */
inline int SpawnStandin(const char *tqx, const std::string &root, const std::string &config,
                        pid_t *pid)
{
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      Die("socketpair");
   }
   std::vector<std::string> args = {tqx, "-@", "transport=3;msgs=ui", config};
   std::vector<char *> argv;
   for (std::string &a : args) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);
   std::string rootVar = std::string(HOSTPATH_ENV) + "=" + root;
   std::vector<char *> envp;
   for (char **e = environ; *e != nullptr; e++) {
      envp.push_back(*e);
   }
   envp.push_back(rootVar.data());
   envp.push_back(nullptr);
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
   if (posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      Die("posix_spawn");
   }
   posix_spawn_file_actions_destroy(&actions);
   close(pair[1]);
   return pair[0];
}

}  // namespace benchutil
