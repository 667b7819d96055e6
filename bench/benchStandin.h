/*
 * The VM-process stand-in as the transport benchmarks start it: its
 * configuration in a scratch directory, the duplex road on descriptor 3 of a
 * socket pair, on the real host root.
 */
#pragma once

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zestroOffline/zestroOffline.h"


extern char **environ;

namespace benchutil {

[[noreturn]] inline void Die(const char *what)
{
   perror(what);
   _exit(1);
}

/* The host finds the VM process where its "/etc/norvane/config" says, as a
 * user's run does; bench/installStandin.sh names this build there. */
inline void RequireInstalledStandin()
{
   char *path = ZestroOffline_GetTqxBinaryPath(0);
   bool found = path != nullptr && access(path, X_OK) == 0;
   if (!found) {
      fprintf(stderr, "the VM process is not where this host looks for it (%s): "
                      "run bash bench/installStandin.sh first\n",
              path != nullptr ? path : "?");
      free(path);
      _exit(1);
   }
   free(path);
}

/* The stand-in makes the host's run folder for its sockets; a run that
 * found none leaves none (an empty one left behind fails the run-folder
 * check).  Made before the first stand-in, kept to the end of main. */
class RunFolderAsFound {
public:
   RunFolderAsFound() : existed_(access(kFolder, F_OK) == 0) {}
   ~RunFolderAsFound()
   {
      if (!existed_) {
         rmdir(kFolder);   // only when empty: what another run keeps there stays
      }
   }
   RunFolderAsFound(const RunFolderAsFound &) = delete;
   RunFolderAsFound &operator=(const RunFolderAsFound &) = delete;

private:
   static constexpr const char *kFolder = "/var/run/norvane";
   bool existed_;
};

/* A scratch directory holding "bench.tqx" with text; *dir is the directory,
 * removed by the caller.  Returns the configuration's path. */
inline std::string WriteScratchVm(const char *prefix, const std::string &text, std::string *dir)
{
   std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
   if (mkdtemp(&tmpl[0]) == nullptr) {
      Die("mkdtemp");
   }
   *dir = tmpl;
   std::string config = tmpl + "/bench.tqx";
   FILE *f = fopen(config.c_str(), "w");
   if (f == nullptr || fputs(text.c_str(), f) < 0 || fclose(f) != 0) {
      Die("config");
   }
   return config;
}

/* Starts tqx on config; *pid is the child. Returns the client's end. */
inline int SpawnStandin(const char *tqx, const std::string &config, pid_t *pid)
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
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
   if (posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      Die("posix_spawn");
   }
   posix_spawn_file_actions_destroy(&actions);
   close(pair[1]);
   return pair[0];
}

}  // namespace benchutil
