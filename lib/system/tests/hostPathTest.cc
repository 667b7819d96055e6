/*
 * Checks that a root set for this process goes in front of absolute paths, while relative paths
 * stay as they are, and that a shell started afterwards finds the same root in its environment.
 */
#include "system/hostPath.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <cstdlib>
#include <string>

namespace {

std::string Get(const char *path)
{
   char *p = HostPath_Get(path);
   std::string s(p);
   free(p);
   return s;
}

TEST(HostPath, PrefixesAbsolutePathsOnly)
{
   HostPath_SetRoot("/tmp/root/");
   EXPECT_EQ(Get("/etc/norvane/config"), "/tmp/root/etc/norvane/config");
   EXPECT_EQ(Get("relative/file"), "relative/file");
   EXPECT_STREQ(HostPath_GetRoot(), "/tmp/root");
   HostPath_SetRoot(nullptr);
   EXPECT_EQ(Get("/proc/self/stat"), "/proc/self/stat");
   EXPECT_STREQ(HostPath_GetRoot(), "");
}

/* What a process started now reads as its host root. */
std::string ChildRoot()
{
   // The ${NAME-unset} form yields "unset" for a variable that does not exist; one set to nothing
   // would print nothing.
   FILE *p = popen("printf %s \"${" HOSTPATH_ENV "-unset}\"", "r");
   std::string out;
   char buf[256];
   size_t n;
   while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
   }
   if (p != nullptr) {
      pclose(p);
   }
   return out;
}

TEST(HostPath, ProcessesStartedAfterASetSeeTheSameRoot)
{
   HostPath_SetRoot("/tmp/root/");
   EXPECT_EQ(ChildRoot(), "/tmp/root");
   HostPath_SetRoot(nullptr);
   EXPECT_EQ(ChildRoot(), "unset");
}

} // namespace
