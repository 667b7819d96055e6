/*
 * Loading the plug-in directory when the disk library starts.
 *
 * The programs ask for it (DiskLib_SetPluginLoadAtStart) before they touch
 * a disk; the library then loads "<libdir>/diskplugins" each time it starts
 * from nothing, so that the plug-ins its last exit unloaded are back for
 * the next user.  Library users that never ask (tests, embedders) see no
 * plug-in they did not load themselves.
 */
#include <stdlib.h>

#include <atomic>

#include "disklib/diskLib.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibPluginInt.h"
#include "file/file.h"

namespace {

std::atomic<bool> gLoadAtStart{false};

}  // namespace

extern "C" {

void DiskLib_SetPluginLoadAtStart(bool load)
{
   gLoadAtStart.store(load);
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
