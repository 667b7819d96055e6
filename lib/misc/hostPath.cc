/*
 * Host path seam: see hostPath.h.  The prefix is read from the environment
 * once; tests that change it in process go through HostPath_SetRoot().
 */
#include "misc/hostPath.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex gLock;
std::string gRoot;
bool gLoaded = false;

// The caller holds gLock. Trailing slashes go, so "/r//" becomes "/r", and "/" alone becomes
// empty.
void LoadLocked()
{
   if (gLoaded) {
      return;
   }
   gLoaded = true;
   const char *env = secure_getenv(HOSTPATH_ENV);
   if (env != nullptr) {
      gRoot = env;
   }
   while (gRoot.size() > 1 && gRoot.back() == '/') {
      gRoot.pop_back();
   }
   if (gRoot == "/") {
      gRoot.clear();
   }
}

} // namespace

extern "C" void HostPath_SetRoot(const char *root)
{
   std::lock_guard<std::mutex> guard(gLock);
   // The value loaded here is replaced at once, but loading leaves gLoaded true, so later calls
   // keep this root instead of the environment's.
   gLoaded = false;
   LoadLocked();
   gRoot = root != nullptr ? root : "";
   while (gRoot.size() > 1 && gRoot.back() == '/') {
      gRoot.pop_back();
   }
   if (gRoot == "/") {
      gRoot.clear();
   }
}

extern "C" const char *HostPath_GetRoot(void)
{
   std::lock_guard<std::mutex> guard(gLock);
   LoadLocked();
   // Points into gRoot, so it holds only until the next HostPath_SetRoot.
   return gRoot.c_str();
}

// With root "/r", "/etc" gives "/r/etc"; a relative path is copied unchanged. The caller frees the
// result.
extern "C" char *HostPath_Get(const char *path)
{
   std::lock_guard<std::mutex> guard(gLock);
   LoadLocked();
   std::string full = (path[0] == '/') ? gRoot + path : std::string(path);
   return strdup(full.c_str());
}
