#include <gtest/gtest.h>

#include "floppylib/floppyLib.h"

TEST(FloppyLibTest, DefaultDevicesPerUnit)
{
   const struct {
      uint32_t index;
      const char *device;
   } cases[] = {
      {0, "/dev/fd0"}, {1, "/dev/fd1"}, {2, "/dev/fd2"}, {3, "/dev/fd3"},
      {4, "/dev/fd0"}, {7, "/dev/fd0"}, {UINT32_MAX, "/dev/fd0"},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(FloppyLib_DefaultDevice(c.index), c.device) << c.index;
   }
}
