// Lines logged from several threads while outputs are attached and detached:
// which lines each output had to receive, and what it did receive.  Shared by
// the log's own tests and by those that run a library's road alongside.
#ifndef LOG_TESTS_LOGFLOW_H
#define LOG_TESTS_LOGFLOW_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "testsupport/eventWait.h"

namespace logflow {

constexpr int kThreads = 4;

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

// kThreads threads log lines "flow <thread> <n>", at least lines of them
// each and on until alongside has run cycles times on the caller's thread,
// while one thread attaches and detaches three outputs in turn (with exits:
// now and then Log_Exit drops them all).  Each output must have received
// each line logged while it was attached throughout, exactly once and in
// order; the number of such lines is returned.
inline int Run(int lines, bool exits, const std::function<void()> &alongside = nullptr,
               int cycles = 0)
{
   Tally tallies[3] = {{"flow-slow", true, false}, {"flow-lines", false, false},
                       {"flow-whole", false, true}};
   constexpr int kOutputs = 3;

   // required[k][t][n]: output k was attached throughout the call that
   // logged line n of thread t.
   std::vector<std::vector<std::vector<bool>>> required(
      kOutputs, std::vector<std::vector<bool>>(kThreads));
   std::atomic<bool> alongsideDone{!alongside || cycles <= 0};
   std::atomic<int> running{kThreads};
   std::atomic<int> logged{0};

   std::vector<std::thread> loggers;
   for (int t = 0; t < kThreads; t++) {
      loggers.emplace_back([&, t] {
         for (int n = 0; n < lines || !alongsideDone.load(); n++) {
            uint32_t before[kOutputs];
            for (int k = 0; k < kOutputs; k++) {
               before[k] = tallies[k].state.load();
            }
            Log("flow %d %d\n", t, n);
            for (int k = 0; k < kOutputs; k++) {
               uint32_t after = tallies[k].state.load();
               required[k][t].push_back(before[k] == after && (after & 1) != 0);
            }
            logged++;
         }
         running--;
      });
   }

   // Each step waits for some lines to be logged, so that every state is
   // seen.
   std::thread attacher([&] {
      for (int round = 0; running.load() > 0; round++) {
         int seen = logged.load();
         testsupport::WaitUntil([&] { return logged.load() >= seen + 50 || running.load() == 0; });
         Tally &t = tallies[round % kOutputs];
         if ((t.state.load() & 1) == 0) {
            EXPECT_TRUE(Log_AddOutput(&t.base));
            t.state++;
         } else if (exits && round % 7 == 0) {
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

   for (int i = 0; alongside && i < cycles && !::testing::Test::HasFatalFailure(); i++) {
      alongside();
   }
   alongsideDone = true;
   for (std::thread &l : loggers) {
      l.join();
   }
   attacher.join();
   for (Tally &t : tallies) {
      if ((t.state.load() & 1) != 0) {
         Log_ReplaceOutput(&t.base, nullptr, false);
      }
   }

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
         for (size_t n = 0; n < required[k][t].size(); n++) {
            if (required[k][t][n]) {
               requiredCount++;
               missing += !std::binary_search(got.begin(), got.end(), (int)n);
            }
         }
         EXPECT_EQ(missing, 0) << tallies[k].base.name << " thread " << t;
      }
   }
   return requiredCount;
}

}  // namespace logflow

#endif
