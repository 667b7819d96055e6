/*
 * Fresh extents for the disk benchmarks, made by the tests' reference
 * writer (NORVANE_SPARSE_REF, set by the build for the targets that use it).
 */
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char **environ;

namespace benchutil {

/* Runs the reference writer on a JSON description; true on success. */
inline bool MakeExtent(const std::string &json, const std::string &path)
{
   std::string jsonPath = path + ".json";
   FILE *f = std::fopen(jsonPath.c_str(), "w");
   if (f == nullptr) {
      return false;
   }
   std::fputs(json.c_str(), f);
   std::fclose(f);
   const char *argv[] = {"python3", NORVANE_SPARSE_REF, "make", jsonPath.c_str(), path.c_str(),
                         nullptr};
   pid_t pid;
   int status = -1;
   bool ok = posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char **>(argv),
                          environ) == 0 &&
             waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
   unlink(jsonPath.c_str());
   return ok;
}

}  // namespace benchutil
