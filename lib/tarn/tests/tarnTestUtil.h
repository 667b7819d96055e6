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

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnHandle.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnThreads.h"
#include "log/tests/logCapture.h"
#include "testsupport/eventWait.h"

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
   return testsupport::WaitUntil(condition);
}

// The worker and the connect options as the process had them when made.  A
// test that drives the worker itself stops it at its end; Restore (also run
// at the end of its life) starts again the worker the API started, if the
// API is up, so that the later tests of the process still have theirs.
class SavedWorker {
public:
   SavedWorker() : apiUp_(CastwellGetPollObject() != nullptr), options_(CastwellGetConnectOptions())
   {
   }
   ~SavedWorker() { Restore(); }
   SavedWorker(const SavedWorker &) = delete;
   SavedWorker &operator=(const SavedWorker &) = delete;

   void Restore() const
   {
      CastwellSetConnectOptions(options_);
      if (apiUp_ && (options_ & TARN_HOSTOPTION_DONT_CREATE_POLL_THREAD) == 0) {
         EXPECT_EQ(CastwellAsyncOp_StartWorkerThread(
                      options_, CastwellConfigGetInt(1, "tarn.numPollThreads")),
                   TARN_OK);
      }
   }

private:
   bool apiUp_;
   uint32_t options_;
};

// For a test that runs the final releases itself, as the worker would: the
// worker an earlier test's API started is stopped for the test's life, so
// that it does not run them at the same time, and started again after it.
class WithoutWorker : public SavedWorker {
public:
   WithoutWorker() { CastwellAsyncOp_ShutdownWorkerThread(); }
};

// Releases the handle and runs the final releases, as the worker would.
inline void ReleaseAndDrain(TarnHandle handle)
{
   Tarn_ReleaseHandle(handle);
   CastwellRunPendingFinalReleases();
}

}  // namespace tarntest

#endif
