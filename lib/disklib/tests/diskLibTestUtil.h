// A temporary directory, the disk library started, and its log lines
// (module level 20) captured for the test.
#ifndef DISKLIB_TESTS_DISKLIBTESTUTIL_H
#define DISKLIB_TESTS_DISKLIBTESTUTIL_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "disklib/diskLib.h"
#include "log/tests/logCapture.h"
#include "testsupport/testFiles.h"

namespace disklibtest {

class LoggedDiskLibTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      Log_DiscardPending();
      oldLevel_ = Log_SetModuleLevel(LOG_MODULE_DISKLIB, 20);
      ASSERT_TRUE(Log_AddOutput(&cap_.base));
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      DiskLib_Exit();
      Log_SetModuleLevel(LOG_MODULE_DISKLIB, oldLevel_);
      filetest::TempDirTest::TearDown();
   }

   logtest::Capture cap_{"cap", LOG_OUTPUT_KIND_3, 20};
   int32_t oldLevel_ = 0;
};

// Opening, reading and log checks the image format tests all make.
class ImageExtentTest : public LoggedDiskLibTest {
protected:
   DiskHandle OpenPath(const std::string &path, uint32_t flags, DiskLibError *err = nullptr)
   {
      DiskHandle h = nullptr;
      DiskLibError e = DiskLib_Open(path.c_str(), flags, nullptr, &h);
      if (err != nullptr) {
         *err = e;
      } else {
         EXPECT_EQ(e, 0u) << path << ": " << DiskLib_Err2String(e) << Dump();
      }
      return h;
   }

   std::string Read(DiskHandle h, uint64_t first, uint64_t count)
   {
      std::string buf(count * 512, '?');
      EXPECT_EQ(DiskLib_Read(h, first, count, &buf[0], nullptr, nullptr), 0u);
      return buf;
   }

   std::string Dump() const
   {
      std::string all;
      for (const std::string &t : cap_.Texts()) {
         all += t;
      }
      return all;
   }

   bool Logged(const std::string &text) const
   {
      for (const std::string &t : cap_.Texts()) {
         if (t.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
};

/* A kB figure of /proc/self/status ("VmRSS:", "VmHWM:"), or -1. */
inline long StatusKiB(const char *field)
{
   FILE *f = fopen("/proc/self/status", "r");
   long value = -1;
   char line[256];
   while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
      if (strncmp(line, field, strlen(field)) == 0) {
         value = strtol(line + strlen(field), nullptr, 10);
         break;
      }
   }
   if (f != nullptr) {
      fclose(f);
   }
   return value;
}

/* How far fn raised the process's resident peak above where it started, in
 * KiB: the kernel's high-water mark is reset to the current size first. */
inline long PeakGrowthKiB(const std::function<void()> &fn)
{
   FILE *reset = fopen("/proc/self/clear_refs", "w");
   if (reset != nullptr) {
      fputs("5", reset);
      fclose(reset);
   }
   long before = StatusKiB("VmRSS:");
   fn();
   return StatusKiB("VmHWM:") - before;
}

} // namespace disklibtest

#endif
