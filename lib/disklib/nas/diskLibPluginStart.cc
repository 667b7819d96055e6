/*
 * Loading the plug-in directory when the disk library starts, and loading
 * plug-ins from a path (a file, or every file of a directory).
 *
 * The programs ask for it (DiskLib_SetPluginLoadAtStart) before they touch
 * a disk; the library then loads "<libdir>/diskplugins" each time it starts
 * from nothing, so that the plug-ins its last exit unloaded are back for
 * the next user.  Library users that never ask (tests, embedders) see no
 * plug-in they did not load themselves.
 */
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "disklib/diskLib.h"
#include "disklib/diskLibInt.h"
#include "disklib/nas/diskLibPluginInt.h"
#include "file/file.h"

namespace {

std::atomic<bool> gLoadAtStart{false};

/* Nothing is loaded from a place others could have written to: the file
 * and its directory must belong to the caller or root and be writable by
 * no one else. */
bool TrustedForLoading(const char *path)
{
   struct stat st;
   if (stat(path, &st) != 0) {
      return false;
   }
   uid_t me = geteuid();
   return (st.st_uid == me || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

extern "C" {

void DiskLib_SetPluginLoadAtStart(bool load)
{
   gLoadAtStart.store(load);
}

DiskLibError DiskLib_PluginLoadFromPath(const char *path)
{
   static const char fn[] = "DiskLib_PluginLoadFromPath";
   if (path == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR, "%s: Invalid (null) path\n", fn);
      return DISKLIBERR_INVAL;
   }
   if (!File_IsDirectory(path)) {
      return DiskLibPluginLoadFile(path);
   }
   if (!TrustedForLoading(path)) {
      DISKLIB_MISCLOG(DISKLIB_LOG_ERROR,
                      "%s: '%s' may be written by others; not loading any plugins.\n", fn, path);
      return DISKLIBERR_SUCCESS;
   }
   DIR *d = opendir(path);
   if (d == nullptr) {
      DISKLIB_MISCLOG(DISKLIB_LOG_INFO,
                      "%s: Plugin dir not found or not accessible. Not loading any plugins.\n",
                      fn);
      return DISKLIBERR_SUCCESS;
   }
   for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
         continue;
      }
      std::string entry = std::string(path) + "/" + e->d_name;
      (void)DiskLibPluginLoadFile(entry.c_str());
   }
   int saved = errno;
   closedir(d);
   errno = saved;
   return DISKLIBERR_SUCCESS;
}

void DiskLibPluginLoadAtStart(void)
{
   if (!gLoadAtStart.load()) {
      return;
   }
   char *dir = DiskLibPluginDirectory();
   /* A host without the directory simply has no plug-ins; a path there that
    * is no directory is handed to the loader, which refuses and logs it. */
   if (File_Exists(dir)) {
      (void)DiskLib_PluginLoadFromPath(dir);
   }
   free(dir);
}

}  // extern "C"
