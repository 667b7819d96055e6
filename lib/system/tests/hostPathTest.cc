#include "system/hostPath.h"

#include <gtest/gtest.h>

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

} // namespace
