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

#include "testsupport/eventWait.h"

namespace {

constexpr int kThreads = 4;
constexpr int kLines = 3000;

// An output that keeps, per logging thread, the numbers of the "flow" lines
// it is given, and notices a free while one of its writes runs.
struct Tally {
   LogOutput base;
   std::mutex lock;
   std::vector<std::vector<int>> got = std::vector<std::vector<int>>(kThreads);
   std::atomic<int> inWrite{0};
   std::atomic<int> freedUnderWrite{0};
   // Even: detached; odd: attached.  Raised after an attach returns and
   // before a detach starts.
   std::atomic<uint32_t> state{0};
   bool slow = false;

   Tally(const char *name, bool slowWrites, bool whole)
   {
      memset(&base, 0, sizeof base);
      memset(base.version, 1, sizeof base.version);
      base.kind = LOG_OUTPUT_KIND_3;
      base.wholeMessage = whole;
      base.name = strdup(name);
      base.minLogLevel = LOG_INFO;
      base.minStderrLevel = LOG_LEVEL_NONE;
      base.write = Write;
      base.free = [](LogOutput *out) {
         Tally *t = reinterpret_cast<Tally *>(out);
         if (t->inWrite.load() != 0) {
            t->freedUnderWrite++;
         }
      };
      slow = slowWrites;
   }
   ~Tally()
   {
      Log_ReplaceOutput(&base, nullptr, false);
      free(base.name);
   }
   Tally(const Tally &) = delete;
   Tally &operator=(const Tally &) = delete;

   static void Write(LogOutput *out, const LogLineRecord *, size_t length, const char *text)
   {
      Tally *t = reinterpret_cast<Tally *>(out);
      t->inWrite++;
      int thread = -1;
      int n = -1;
      std::string line(text, length);
      if (sscanf(line.c_str(), "flow %d %d", &thread, &n) == 2 && thread >= 0 &&
          thread < kThreads) {
         {
            std::lock_guard<std::mutex> guard(t->lock);
            t->got[static_cast<size_t>(thread)].push_back(n);
         }
         if (t->slow && n % 16 == 0) {
            // Keep the write busy long enough for others to queue behind it.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
         }
         if (n % 97 == 0) {
            Log("an output logs from inside its write\n");
         }
      }
      t->inWrite--;
   }
};

TEST(LogFlow, EveryLineLoggedWhileAttachedArrivesOnceAndInOrder)
{
   Log_Exit();
   Log_DiscardPending();
   Tally tallies[3] = {{"flow-slow", true, false}, {"flow-lines", false, false},
                       {"flow-whole", false, true}};
   constexpr int kOutputs = 3;

   // required[k][t][n]: output k was attached throughout the call that
   // logged line n of thread t.
   std::vector<std::vector<std::vector<bool>>> required(
      kOutputs, std::vector<std::vector<bool>>(kThreads, std::vector<bool>(kLines)));
   std::atomic<int> running{kThreads};
   std::atomic<int> logged{0};

   std::vector<std::thread> loggers;
   for (int t = 0; t < kThreads; t++) {
      loggers.emplace_back([&, t] {
         for (int n = 0; n < kLines; n++) {
            uint32_t before[kOutputs];
            for (int k = 0; k < kOutputs; k++) {
               before[k] = tallies[k].state.load();
            }
            Log("flow %d %d\n", t, n);
            for (int k = 0; k < kOutputs; k++) {
               uint32_t after = tallies[k].state.load();
               required[k][t][n] = before[k] == after && (after & 1) != 0;
            }
            logged++;
         }
         running--;
      });
   }

   // Attaches and detaches the outputs in turn, by replacement with nothing
   // and now and then by Log_Exit, until the loggers are done; each step
   // waits for some lines to be logged, so that every state is seen.
   std::thread attacher([&] {
      for (int round = 0; running.load() > 0; round++) {
         int seen = logged.load();
         testsupport::WaitUntil([&] { return logged.load() >= seen + 50 || running.load() == 0; });
         Tally &t = tallies[round % kOutputs];
         if ((t.state.load() & 1) == 0) {
            EXPECT_TRUE(Log_AddOutput(&t.base));
            t.state++;
         } else if (round % 7 == 0) {
            for (Tally &each : tallies) {
               if ((each.state.load() & 1) != 0) {
                  each.state++;
               }
            }
            Log_Exit();
         } else {
            t.state++;
            EXPECT_TRUE(Log_ReplaceOutput(&t.base, nullptr, false));
         }
      }
   });

   for (std::thread &l : loggers) {
      l.join();
   }
   attacher.join();
   Log_Exit();

   int requiredCount = 0;
   for (int k = 0; k < kOutputs; k++) {
      std::lock_guard<std::mutex> guard(tallies[k].lock);
      EXPECT_EQ(tallies[k].freedUnderWrite.load(), 0) << tallies[k].base.name;
      for (int t = 0; t < kThreads; t++) {
         const std::vector<int> &got = tallies[k].got[static_cast<size_t>(t)];
         EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) &&
                     std::adjacent_find(got.begin(), got.end()) == got.end())
            << tallies[k].base.name << " thread " << t << ": a line twice or out of order";
         int missing = 0;
         for (int n = 0; n < kLines; n++) {
            if (required[k][t][n]) {
               requiredCount++;
               missing += !std::binary_search(got.begin(), got.end(), n);
            }
         }
         EXPECT_EQ(missing, 0) << tallies[k].base.name << " thread " << t;
      }
   }
   // Lines logged while an output was attached, or nothing was shown.
   EXPECT_GT(requiredCount, 100);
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
