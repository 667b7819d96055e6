// The log under threads: lines logged from several threads while outputs
// come and go reach each output that was attached while they were logged,
// once and in order; outputs are never freed under a write, and an output
// may replace itself from inside its own write.
#include "log/log.h"

#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/tests/logFlow.h"
#include "testsupport/eventWait.h"

namespace {

TEST(LogFlow, EveryLineLoggedWhileAttachedArrivesOnceAndInOrder)
{
   Log_Exit();
   Log_DiscardPending();
   int required = logflow::Run(3000, true);
   Log_Exit();
   // Lines logged while an output was attached, or nothing was shown.
   EXPECT_GT(required, 100);
}

// A line queued while another thread writes is written before that thread
// lets go: it does not wait for a later line to carry it out.
TEST(LogFlow, ALineQueuedDuringAWriteArrivesWithoutAnotherLine)
{
   Log_Exit();
   Log_DiscardPending();
   struct Gate {
      LogOutput base;
      std::atomic<bool> entered{false};
      std::atomic<bool> open{false};
      std::mutex lock;
      std::vector<std::string> lines;
   } gate;
   memset(&gate.base, 0, sizeof gate.base);
   memset(gate.base.version, 1, sizeof gate.base.version);
   gate.base.kind = LOG_OUTPUT_KIND_3;
   gate.base.name = strdup("flow-gate");
   gate.base.minLogLevel = LOG_INFO;
   gate.base.minStderrLevel = LOG_LEVEL_NONE;
   gate.base.write = [](LogOutput *out, const LogLineRecord *, size_t length,
                        const char *text) {
      Gate *g = reinterpret_cast<Gate *>(out);
      {
         std::lock_guard<std::mutex> guard(g->lock);
         g->lines.emplace_back(text, length);
      }
      g->entered = true;
      while (!g->open.load()) {
         std::this_thread::yield();
      }
   };
   ASSERT_TRUE(Log_AddOutput(&gate.base));

   std::thread writer([] { Log("first, held in the write\n"); });
   ASSERT_TRUE(testsupport::WaitUntil([&] { return gate.entered.load(); }));
   // The writer is inside the output: this line can only be queued.
   Log("second, queued behind it\n");
   gate.open = true;
   writer.join();
   EXPECT_TRUE(testsupport::WaitUntil([&] {
      std::lock_guard<std::mutex> guard(gate.lock);
      return std::find(gate.lines.begin(), gate.lines.end(), "second, queued behind it\n") !=
             gate.lines.end();
   }));
   Log_Exit();
   free(gate.base.name);
}

// An output that replaces itself from inside its own write (as a file
// output that rolls over would) is not waited for by itself, and is freed
// once its write is over.
TEST(LogFlow, AnOutputReplacesItselfFromInsideItsWrite)
{
   Log_Exit();
   Log_DiscardPending();
   struct Rolling {
      LogOutput base;
      Rolling *next = nullptr;
      std::atomic<bool> inWrite{false};
      std::atomic<bool> freed{false};
      std::atomic<bool> freedInWrite{false};
      std::atomic<int> lines{0};
   } first, second;
   for (Rolling *r : {&first, &second}) {
      memset(&r->base, 0, sizeof r->base);
      memset(r->base.version, 1, sizeof r->base.version);
      r->base.kind = LOG_OUTPUT_KIND_3;
      r->base.name = const_cast<char *>("flow-rolling");
      r->base.minLogLevel = LOG_INFO;
      r->base.minStderrLevel = LOG_LEVEL_NONE;
      r->base.write = [](LogOutput *out, const LogLineRecord *, size_t, const char *text) {
         Rolling *r = reinterpret_cast<Rolling *>(out);
         r->inWrite = true;
         r->lines++;
         if (r->next != nullptr && strstr(text, "roll over") != nullptr) {
            EXPECT_TRUE(Log_ReplaceOutput(&r->base, &r->next->base, false));
         }
         r->inWrite = false;
      };
      r->base.free = [](LogOutput *out) {
         Rolling *r = reinterpret_cast<Rolling *>(out);
         r->freedInWrite = r->inWrite.load();
         r->freed = true;
      };
   }
   first.next = &second;
   ASSERT_TRUE(Log_AddOutput(&first.base));

   std::atomic<bool> done{false};
   std::thread logger([&] {
      Log("roll over now\n");
      Log("after the roll-over\n");
      done = true;
   });
   bool finished = testsupport::WaitUntil([&] { return done.load(); });
   EXPECT_TRUE(finished) << "the replacing write waits for itself";
   if (!finished) {
      logger.detach();
      return;
   }
   logger.join();
   EXPECT_TRUE(first.freed.load());
   EXPECT_FALSE(first.freedInWrite.load());
   EXPECT_EQ(first.lines.load(), 1);
   EXPECT_EQ(second.lines.load(), 1);
   Log_Exit();
}

}  // namespace
