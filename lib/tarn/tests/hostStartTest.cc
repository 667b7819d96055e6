// The API's one-time start with callback statistics on: every poll
// callback runs through the timing wrapper, and the periodic report
// reaches the API's log.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/tarnProperties.h"
#include "tarn/tests/tarnHostSetup.h"
#include "system/hostPath.h"
#include "testsupport/eventWait.h"
#include "testsupport/testFiles.h"

namespace {

// Points HOME, TMPDIR and the host root into a fresh temporary directory, sets the log and
// statistics options, then connects to the host and rereads the log file until the poll report
// shows up. The order matters: the environment and the overrides are in place before the connect,
// which is the call the test expects to start the API. TearDown drops the overrides even when an
// assertion has left the test early.
class HostStart : public testsupport::TempDirTest {
protected:
   void TearDown() override
   {
      CastwellConfigClearOverrides();
      TempDirTest::TearDown();
   }

   tarntest::SavedHome savedHome_;
};

TEST_F(HostStart, PollStatisticsReachTheLog)
{
   // A poll object that is already there means the start has run, and the settings below would
   // come after it.
   if (CastwellGetPollObject() != nullptr) {
      GTEST_SKIP() << "the API started earlier in this process";
   }
   for (const char *sub : {"home", "tmp", "root"}) {
      mkdir(Path(sub).c_str(), 0700);
   }
   setenv("HOME", Path("home").c_str(), 1);
   setenv("TMPDIR", Path("tmp").c_str(), 1);
   HostPath_SetRoot(Path("root").c_str());
   std::string log = Path("tmp/tarn.log");
   Tarn_SetConfigString("tarn.log.fileName", log.c_str());
   Tarn_SetConfigBool("tarn.stats.poll", true);
   Tarn_SetConfigInt("tarn.stats.period.seconds", 1);

   TarnHandle job =
      TarnHost_Connect(-1, 3, nullptr, 0, nullptr, nullptr, 512, 0, nullptr, nullptr);
   ASSERT_NE(job, 0u);
   TarnHandle host = 0;
   ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &host, 0), TARN_OK);
   Tarn_ReleaseHandle(job);

   /* A report every second, each ending with the collection's total. */
   auto deadline = std::chrono::steady_clock::now() + testsupport::kEventDeadline;
   // Kept outside the loop so that a failure prints the log content read last.
   std::string text;
   while (std::chrono::steady_clock::now() < deadline) {
      text = testsupport::ReadAll(log);
      if (text.find("PollDefault-ALL ") != std::string::npos) {
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   EXPECT_NE(text.find("PollDefault-ALL "), std::string::npos) << text;
   TarnHost_Disconnect(host);
   CastwellConfigClearOverrides();
}

} // namespace
