// Helpers of the Tarn core tests: the API brought up once per process with
// its log captured, the final releases the worker would run, and waiting on
// a condition with a deadline.
#ifndef CASTWELL_TESTS_TARNTESTUTIL_H
#define CASTWELL_TESTS_TARNTESTUTIL_H

#include <stdio.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "castwell/castwellHandle.h"
#include "castwell/castwellProperty.h"
#include "log/tests/logCapture.h"

namespace tarntest {

// True when this call brought the API up (nothing was allocated before).
inline bool Init()
{
   bool fresh = !CastwellIsInitialized();
   CastwellInitHandleTypes();
   return fresh;
}

inline void Attach(logtest::Capture &capture)
{
   ASSERT_TRUE(Log_AddOutput(&capture.base));
   Log("tarn test\n");
   capture.lines.clear();
}

inline bool Logged(const logtest::Capture &capture, const std::string &text)
{
   for (const logtest::Line &l : capture.lines) {
      if (l.text.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}

inline bool WaitFor(const std::function<bool()> &condition)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::yield();
   }
   return true;
}

// Releases the handle and runs the final releases, as the worker would.
inline void ReleaseAndDrain(TarnHandle handle)
{
   Tarn_ReleaseHandle(handle);
   CastwellRunPendingFinalReleases();
}

}  // namespace tarntest

#endif
