/*
 * Helpers of the offline-handle tests: fixture configurations copied into a
 * private directory, and handles loaded from them.
 */
#ifndef ZESTROOFFLINE_TESTS_OFFLINETESTUTIL_H
#define ZESTROOFFLINE_TESTS_OFFLINETESTUTIL_H

#include <string>

#include <gtest/gtest.h>

#include "zestro/tests/zestroTestUtil.h"
#include "zestroOffline/zestroOfflineInt.h"

namespace offlinetest {

using zestrotest::Completion;

class OfflineTest : public zestrotest::TempDirTest {
protected:
   void TearDown() override
   {
      ZestroOffline_Release(handle_);
      handle_ = nullptr;
      TempDirTest::TearDown();
   }

   /* Copies the fixture into the private directory; returns the copy's path. */
   std::string Fixture(const std::string &name, const std::string &as = "")
   {
      std::string to = Path(as.empty() ? name : as);
      zestrotest::WriteAll(to, zestrotest::ReadAll(std::string(NORVANE_TEST_DATA) + "/" + name));
      return to;
   }

   /* A new handle loaded from path; the completion is kept in init_. */
   bool Open(const std::string &path, bool lockFile = false)
   {
      ZestroOffline_Release(handle_);
      handle_ = ZestroOffline_New();
      EXPECT_NE(handle_, nullptr);
      init_ = Completion();
      return ZestroOffline_Init(handle_, Completion::Callback, &init_, path.c_str(), lockFile,
                                nullptr, nullptr, nullptr);
   }

   ConfigOps *Ops() { return ZestroOfflineGetConfigOps(handle_); }

   ZestroOffline *handle_ = nullptr;
   Completion init_;
};

}  // namespace offlinetest

#endif
