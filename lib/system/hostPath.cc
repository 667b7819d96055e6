/*
 * Host path seam: see hostPath.h.  The prefix is read from the environment
 * once; tests that change it in process go through HostPath_SetRoot(), which
 * also puts it in the environment, so every process a test starts (a VM
 * process, a program under test, a helper) sees the host the test sees and
 * none of them touches the machine's own run directory or settings.
 */
#include "system/hostPath.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex gLock;
std::string gRoot;
bool gLoaded = false;

/* "/" and trailing slashes add nothing in front of an absolute path. */
std::string Normalise(const char *root)
{
   std::string r = root != nullptr ? root : "";
   while (!r.empty() && r.back() == '/') {
      r.pop_back();
   }
   return r;
}

void LoadLocked()
{
   if (!gLoaded) {
      gLoaded = true;
      gRoot = Normalise(secure_getenv(HOSTPATH_ENV));
   }
}

} // namespace

extern "C" void HostPath_SetRoot(const char *root)
{
   std::lock_guard<std::mutex> guard(gLock);
   gLoaded = true;
   gRoot = Normalise(root);
   if (gRoot.empty()) {
      unsetenv(HOSTPATH_ENV);
   } else {
      setenv(HOSTPATH_ENV, gRoot.c_str(), 1);
   }
}

extern "C" const char *HostPath_GetRoot(void)
{
   std::lock_guard<std::mutex> guard(gLock);
   LoadLocked();
   return gRoot.c_str();
}

extern "C" char *HostPath_Get(const char *path)
{
   std::lock_guard<std::mutex> guard(gLock);
   LoadLocked();
   std::string full = (path[0] == '/') ? gRoot + path : std::string(path);
   return strdup(full.c_str());
}
