// Callback statistics sets and the symbolisation of code addresses.
#include "utilPosix/callbackStats.h"

#include <dlfcn.h>
#include <cstring>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/tests/logCapture.h"

namespace {

// Collects log lines from its construction on. The line logged here is dropped again, so lines
// starts out empty for the test.
struct Attached : logtest::Capture {
   Attached() : logtest::Capture("stats")
   {
      Log_AddOutput(&base);
      Log("attached\n");
      lines.clear();
   }
   // Each hit is cut to start at needle, so whatever the log puts in front of a message does not
   // matter and the tests can match from position 0.
   std::vector<std::string> With(const std::string &needle) const
   {
      std::vector<std::string> out;
      for (const auto &l : lines) {
         size_t at = l.text.find(needle);
         if (at != std::string::npos) {
            out.push_back(l.text.substr(at));
         }
      }
      return out;
   }
};

TEST(CallbackStats, RecordsPerNameAndAllThenDumps)
{
   Attached capture;
   CallbackStats *stats = CallbackStats_Create("VmdbFunc");
   CallbackStats_Record(stats, "cbA", 0);        // counts as 1
   CallbackStats_Record(stats, "CBA", 3);        // names are caseless
   CallbackStats_Record(stats, "cbB", 50000000);
   CallbackStats_Dump(stats, 2);
   std::vector<std::string> lines = capture.With("VmdbFunc-");
   // One line per bucket in use: cbA has one, with 1 and 3 both below 10, cbB has one, and the
   // set's own histogram has two.
   ASSERT_EQ(lines.size(), 4U);
   // Every per-name line first, then the set's own.
   EXPECT_EQ(lines[2].rfind("VmdbFunc-ALL 2     3 [      1 -      10 ) count:    2", 0), 0U)
      << lines[2];
   EXPECT_EQ(lines[3].rfind("VmdbFunc-ALL 2     3 [1000000 -10000000+) count:    1", 0), 0U)
      << lines[3];
   // The order of names within the table is not fixed, so the first two lines are compared as a
   // set. "CBA" must not show up, since the first spelling is kept.
   std::set<std::string> names;
   for (size_t i = 0; i < 2; i++) {
      names.insert(lines[i].substr(0, lines[i].find(' ')));
   }
   EXPECT_EQ(names, (std::set<std::string>{"VmdbFunc-cbA", "VmdbFunc-cbB"}));
   CallbackStats_Destroy(stats);
   CallbackStats_Destroy(nullptr);
}

TEST(CallbackStats, LongNamesAreCutAt512)
{
   Attached capture;
   CallbackStats *stats = CallbackStats_Create("PollDefault");
   std::string name(2000, 'x');
   CallbackStats_Record(stats, name.c_str(), 5);
   CallbackStats_Dump(stats, 1);
   // The x in the needle leaves out the "PollDefault-ALL" line.
   std::vector<std::string> lines = capture.With("PollDefault-x");
   ASSERT_EQ(lines.size(), 1U);
   // The first blank ends the name: 12 characters of "PollDefault-" and 500 of the 2000 x make
   // 512.
   EXPECT_EQ(lines[0].find(' '), 512U);
   CallbackStats_Destroy(stats);
}

TEST(Backtrace, StylesDescribeAnExportedFunction)
{
   // dladdr sees only dynamic symbols, so the test program must export this function for its name
   // to be found.
   const void *address = (const void *)&CallbackStats_Create;
   uintptr_t base = 0;
   const char *object = nullptr;
   const char *symbol = nullptr;
   uintptr_t symbolAddress = 0;
   ASSERT_TRUE(BacktraceDladdr(address, &base, &object, &symbolAddress, &symbol));
   EXPECT_STREQ(symbol, "CallbackStats_Create");
   EXPECT_EQ(symbolAddress, (uintptr_t)address);

   char baseText[64];
   // The expected base is built with the same width as the module style, 18 with its "0x"; the
   // object style below has 16 digits and no prefix.
   snprintf(baseText, sizeof baseText, "%#0*lx", 18, (unsigned long)base);
   char *module = BacktraceDescribeAddr(address, nullptr);
   EXPECT_EQ(std::string(module),
             "[" + std::string(object) + " base " + baseText + "] CallbackStats_Create");
   free(module);
   char *brief = BacktraceDescribeAddr(address, &BacktraceStyleShort);
   EXPECT_STREQ(brief, "CallbackStats_Create");
   free(brief);
   snprintf(baseText, sizeof baseText, "%0*lx", 16, (unsigned long)base);
   char *obj = BacktraceDescribeAddr(address, &BacktraceStyleObject);
   EXPECT_EQ(std::string(obj), "function CallbackStats_Create in object " +
                                  std::string(object) + " loaded at " + baseText);
   free(obj);
}

TEST(Backtrace, UnknownAddress)
{
   // An address in the very first page, where no object is loaded.
   const void *nowhere = (const void *)(uintptr_t)0x10;
   char *text = BacktraceDescribeAddr(nowhere, nullptr);
   EXPECT_STREQ(text, "[no module data] ???");
   free(text);
   // This text belongs to the cache and must not be freed, unlike the one from
   // BacktraceDescribeAddr above.
   EXPECT_STREQ(BacktraceSymbolize(nowhere, &BacktraceStyleShort), "???");
}

TEST(Backtrace, SymbolizeCachesOneTextPerAddressAcrossThreads)
{
   const void *address = (const void *)&CallbackStats_Create;
   // Sized before the threads start, so each writes its own slot and the vector never moves.
   std::vector<const char *> seen(8);
   std::vector<std::thread> threads;
   for (int i = 0; i < 8; i++) {
      threads.emplace_back([&, i] { seen[i] = BacktraceSymbolize(address, nullptr); });
   }
   for (auto &t : threads) {
      t.join();
   }
   const char *once = BacktraceSymbolize(address, nullptr);
   ASSERT_NE(once, nullptr);
   // Pointers are compared, not texts: threads that raced to describe the address must all end
   // with the one kept copy.
   for (const char *s : seen) {
      EXPECT_EQ(s, once);
   }
   EXPECT_EQ(BacktraceSymbolize(address, nullptr), once);
   // Each style has its own table, so the same address gives another object here.
   EXPECT_NE(BacktraceSymbolize(address, &BacktraceStyleShort), once);
}

}  // namespace
