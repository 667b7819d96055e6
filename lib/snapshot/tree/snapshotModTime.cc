/*
 * When a VM's snapshot database last changed: callers that keep a parsed
 * tree compare it with the time they read it at and skip the re-read.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "file/file.h"
#include "log/log.h"
#include "snapshot/snapshot.h"

extern "C" {

int64_t Snapshot_GetModifiedTime(const char *cfgPath)
{
   static const char *fn = "Snapshot_GetModifiedTime";
   char *full = cfgPath != nullptr ? File_FullPath(cfgPath) : nullptr;
   if (full == nullptr) {
      Log("SNAPSHOT: %s: Unable to get full path name for '%s'.\n", fn,
          cfgPath != nullptr ? cfgPath : "");
      return -1;
   }
   char *directory = nullptr, *base = nullptr;
   File_GetPathName(full, &directory, &base);
   free(full);
   std::string name = base != nullptr ? base : "";
   size_t dot = name.rfind('.');
   if (dot != std::string::npos && strcasecmp(name.c_str() + dot, ".tqx") == 0) {
      name.erase(dot);
   }
   std::string db = std::string(directory != nullptr ? directory : "") + "/" + name + ".tqsd";
   free(directory);
   free(base);
   return File_GetModTime(db.c_str());
}

}  // extern "C"
