/*
 * A scratch directory for targets that must go through real files: on a
 * memory file system when the host has one (/dev/shm), so that the syncs of
 * a durable write and the unlinks cost nothing per input and the fuzzer
 * measures the code rather than the disk.  Made once per process and
 * removed, with what is left in it, when the process ends.
 */
#ifndef FUZZ_FUZZSCRATCH_H
#define FUZZ_FUZZSCRATCH_H

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

inline const std::string &FuzzScratchDir(const char *name)
{
   static const std::string dir = [name] {
      struct stat st;
      const char *tmp = getenv("TMPDIR");
      std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                         : tmp != nullptr && *tmp != '\0'                 ? tmp
                                                                          : "/tmp";
      std::string tmpl = base + "/" + name + "-XXXXXX";
      if (mkdtemp(tmpl.data()) == nullptr) {
         abort();
      }
      static std::string made = tmpl;
      atexit([] {
         std::error_code ignored;
         std::filesystem::remove_all(made, ignored);
      });
      return tmpl;
   }();
   return dir;
}

#endif
