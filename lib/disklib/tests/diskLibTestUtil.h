// A temporary directory, the disk library started, and its log lines
// (module level 20) captured for the test.
#ifndef DISKLIB_TESTS_DISKLIBTESTUTIL_H
#define DISKLIB_TESTS_DISKLIBTESTUTIL_H

#include <gtest/gtest.h>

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

} // namespace disklibtest

#endif
