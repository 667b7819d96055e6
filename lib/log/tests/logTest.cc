// The log as a caller sees it: filtering, line records and prefixes,
// cutting of long text, errno, the pre-output ring and the output rules.
#include "log/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/panic.h"
#include "string/str.h"
#include "log/tests/logCapture.h"
#include "thread/vthreadBase.h"

namespace {

using logtest::Capture;
using logtest::Line;

// Formats a record as a test expects to see it: time, milliseconds, level and thread name are
// always on, the operation id only on request. The formatter's return value must equal the length
// of the terminated text, so each use also checks that.
std::string Prefix(const LogLineRecord &record, bool opId = false)
{
   LogPrefixOptions options = {true, true, true, true, opId};
   char buffer[LOG_LINE_PREFIX_MAX];
   size_t n = Log_FormatLinePrefix(&record, &options, buffer, sizeof buffer);
   EXPECT_EQ(n, strlen(buffer));
   return buffer;
}

// Checks the shape of the encoding: a lead byte sets the length, and that many bytes less one must
// follow as continuation bytes. For example 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
// three. A continuation byte where a lead is due matches no case, gives 0 and fails.
bool IsValidUtf8(const std::string &s)
{
   size_t i = 0;
   while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      // The second half catches a sequence that runs past the end, which is what a cut in the
      // middle of a character leaves behind. It also keeps the loop below inside the string.
      if (n == 0 || i + n > s.size()) {
         return false;
      }
      for (size_t k = 1; k < n; k++) {
         if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            return false;
         }
      }
      i += n;
   }
   return true;
}

// Standard error, captured into a temporary file for the life of the object.
class StderrCapture {
 public:
   // Works on the descriptor rather than the stream, so direct writes to descriptor 2 are caught
   // as well. The flush comes first, or text buffered earlier would land in the capture.
   StderrCapture()
   {
      fflush(stderr);
      file_ = tmpfile();
      saved_ = dup(STDERR_FILENO);
      dup2(fileno(file_), STDERR_FILENO);
   }
   // Ends the capture and returns what was written during it. The object holds nothing afterwards,
   // so call it once.
   std::string Take()
   {
      // Must come before the descriptor is put back, or text still buffered would go to the real
      // standard error and be missing from the result.
      fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      // Tells the destructor that the capture is already over.
      saved_ = -1;
      std::string out;
      // Descriptor 2 was a duplicate of this one and shared its file offset, so the writes left
      // the position at the end; reading has to start from the beginning.
      rewind(file_);
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, file_)) > 0) {
         out.append(buf, n);
      }
      fclose(file_);
      file_ = nullptr;
      return out;
   }
   // Restores standard error when a test leaves early, for example on a failed ASSERT, without
   // having called Take.
   ~StderrCapture()
   {
      if (saved_ >= 0) {
         Take();
      }
   }

 private:
   FILE *file_ = nullptr;
   int saved_ = -1;
};

// The log's outputs, module levels, operation id function and ring are shared by the whole
// process, so the fixture brings them to a known state before each test and undoes the tests'
// changes afterwards. A test that changes another setting of this kind needs a matching line in
// TearDown.
class LogTest : public ::testing::Test {
 protected:
   void SetUp() override
   {
      // Empty whatever earlier tests left in the pre-output ring.
      Capture drain("drain");
      // Attaching does not by itself write out the waiting lines; they come with the next line
      // logged, which is why one is logged here.
      ASSERT_TRUE(Log_AddOutput(&drain.base));
      Log_Level(LOG_ROUTE(0, LOG_AUDIT), "drain\n");
      // Detaches the drain, so each test starts with no outputs. Some tests depend on that, such
      // as those that log before attaching anything.
      Log_Exit();
      // The prefix patterns in the tests below expect this thread name.
      VThreadBase_SetName("tst-main");
   }
   // Runs after the test body's own objects are gone; a Capture on the stack has by then detached
   // itself.
   void TearDown() override
   {
      Log_Exit();
      Log_RegisterOpIdFunction(nullptr);
      Log_SetModuleLevel(LOG_MODULE_DISKLIB, LOG_LEVEL_NONE);
      Log_SetModuleStderrLevel(LOG_MODULE_DISKLIB, LOG_LEVEL_NONE);
      VThreadBase_ForgetName();
   }
};

// Checks the prefix in two steps: a pattern fixes its shape, then the date and time in it are
// turned back into seconds and compared with clock reads taken around the logging calls.
TEST_F(LogTest, LinePrefixIsTimeLevelThreadAndOpId)
{
   Capture out("cap");
   ASSERT_TRUE(Log_AddOutput(&out.base));
   /* The stamp reads the real-time clock; time() may read a coarser copy
    * of it that lags by a tick, so the bounds come from the same clock. */
   auto now = [] {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      return ts.tv_sec;
   };
   time_t before = now();
   Log("hello %d\n", 7);
   Warning("careful");
   time_t after = now();
   // An ASSERT, because the lines are indexed below.
   ASSERT_EQ(out.lines.size(), 2u);

   EXPECT_EQ(out.lines[0].text, "hello 7\n");
   EXPECT_EQ(out.lines[1].text, "careful\n");   // a newline is added

   std::smatch m;
   std::string p = Prefix(out.lines[0].record);
   // The milliseconds are matched but not captured: the bounds are whole seconds, so only the
   // whole second of the stamp is compared.
   std::regex stamp(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z In\(05\) tst-main $)");
   ASSERT_TRUE(std::regex_match(p, m, stamp)) << p;
   // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
   struct tm tm = {};
   tm.tm_year = std::stoi(m[1]) - 1900;
   tm.tm_mon = std::stoi(m[2]) - 1;
   tm.tm_mday = std::stoi(m[3]);
   tm.tm_hour = std::stoi(m[4]);
   tm.tm_min = std::stoi(m[5]);
   tm.tm_sec = std::stoi(m[6]);
   // mktime would read the fields as local time and be off by the zone's offset.
   time_t stamped = timegm(&tm);   // the stamp is UTC
   EXPECT_GE(stamped, before);
   EXPECT_LE(stamped, after);

   EXPECT_TRUE(std::regex_match(Prefix(out.lines[1].record),
                                std::regex(R"(^\S+Z Wa\(03\) tst-main $)")));
   // Without an operation id the operation item is "-".
   EXPECT_TRUE(std::regex_match(Prefix(out.lines[1].record, true),
                                std::regex(R"(^\S+Z Wa\(03\) tst-main - $)")));

   // Returning true says that the buffer holds an id. Lines logged before this point keep the "-"
   // they were recorded with; TearDown removes the function again.
   Log_RegisterOpIdFunction([](size_t size, char *buffer) {
      snprintf(buffer, size, "op-%d", 42);
      return true;
   });
   Log("with id\n");
   ASSERT_EQ(out.lines.size(), 3u);
   EXPECT_TRUE(std::regex_match(Prefix(out.lines[2].record, true),
                                std::regex(R"(^\S+Z In\(05\) tst-main op-42 $)")));

   // Items switched off leave no blank behind.
   LogPrefixOptions onlyLevel = {false, false, true, false, false};
   char buffer[LOG_LINE_PREFIX_MAX];
   Log_FormatLinePrefix(&out.lines[2].record, &onlyLevel, buffer, sizeof buffer);
   EXPECT_STREQ(buffer, "In(05) ");
   LogPrefixOptions noMs = {true, false, false, false, false};
   Log_FormatLinePrefix(&out.lines[2].record, &noMs, buffer, sizeof buffer);
   EXPECT_TRUE(std::regex_match(buffer, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ $)")))
      << buffer;
}

/* Every switch, continuation and level gives the items in their order,
 * each followed by a blank, in a buffer that holds them; a smaller buffer
 * gets a cut prefix that ends within it. */
TEST_F(LogTest, LinePrefixForEveryCombinationAndSize)
{
   // Rows made up for the test, so that the formatter is seen to use whatever row the record
   // points to. The number has at least two digits but is not cut: 0 gives "No(00)", 123 gives
   // "Zz(123)" and -1 gives "Mi(-1)".
   const LogLevelInfo levels[] = {{0, "audit", "No"}, {5, "info", "In"},
                                  {15, "debug15", "Db"}, {123, "odd", "Zz"},
                                  {-1, "none", "Mi"}};
   // Built by hand rather than logged, so that the time and the thread name are fixed and the
   // whole prefix can be compared exactly.
   LogLineRecord record = {};
   Str_Strcpy(record.stamp.date, "2026-12-31T16:04:05", sizeof record.stamp.date);
   Str_Strcpy(record.stamp.msecs, ".042", sizeof record.stamp.msecs);
   Str_Strcpy(record.stamp.zone, "Z", sizeof record.stamp.zone);
   Str_Strcpy(record.threadName, "w\xC3\xB6rker-2", sizeof record.threadName);
   for (const LogLevelInfo &level : levels) {
      record.levelRow = &level;
      // Five bits for the switches and one for continuation. For example 37 is 1 + 4 + 32: time,
      // level and continuation, which for the audit row gives "2026-12-31T16:04:05Z No(00)+ ".
      for (int bits = 0; bits < 64; bits++) {
         LogPrefixOptions options = {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0,
                                     (bits & 8) != 0, (bits & 16) != 0};
         record.continuation = (bits & 32) != 0;
         for (const char *opId : {"", "op-7"}) {
            Str_Strcpy(record.opId, opId, sizeof record.opId);
            // The expected prefix is put together here independently of the formatter.
            // Milliseconds count only when the time is on, as they are part of it.
            std::string want;
            if (options.useTimeStamps) {
               want += std::string(record.stamp.date) +
                       (options.useMilliseconds ? record.stamp.msecs : "") + "Z ";
            }
            if (options.useLevelDesignator) {
               char text[32];
               snprintf(text, sizeof text, "%s(%02d)%s ", level.designator, level.level,
                        record.continuation ? "+" : "");
               want += text;
            }
            if (options.useThreadName) {
               want += std::string(record.threadName) + " ";
            }
            if (options.useOpID) {
               want += std::string(opId[0] != '\0' ? opId : "-") + " ";
            }
            // Ample room, an exact fit with the terminator, one byte too few, and two small sizes.
            // With all five items on, the audit row, no continuation and no id, the prefix is 44
            // bytes: size 45 holds it whole and size 44 must cut it.
            for (size_t size : {size_t{LOG_LINE_PREFIX_MAX + 1}, want.size() + 1, want.size(),
                                size_t{12}, size_t{1}}) {
               SCOPED_TRACE(testing::Message() << "level " << level.level << " bits " << bits
                                               << " opId '" << opId << "' size " << size);
               // With every item off the expected text is empty, so the "one byte too few" size is
               // 0.
               if (size == 0) {
                  continue;   // nothing asked, nothing written
               }
               char buffer[LOG_LINE_PREFIX_MAX + 1];
               // Filled with a visible character, so that a terminator the formatter failed to
               // write shows up as a wrong strlen.
               memset(buffer, 'x', sizeof buffer);
               size_t n = Log_FormatLinePrefix(&record, &options, buffer, size);
               // Strictly less, because the terminator must fit within size too. This holds for
               // cut prefixes as well, whose exact text is not checked.
               ASSERT_LT(n, size);
               EXPECT_EQ(n, strlen(buffer));
               if (size > want.size()) {
                  EXPECT_EQ(std::string(buffer), want);
               }
            }
         }
      }
   }
}

TEST_F(LogTest, UnnamedThreadAndLongNames)
{
   Capture out("cap");
   ASSERT_TRUE(Log_AddOutput(&out.base));
   // SetUp gave this thread a name. Without one the record carries "host-" followed by a number
   // instead.
   VThreadBase_ForgetName();
   Log("anonymous\n");
   ASSERT_EQ(out.lines.size(), 1u);
   EXPECT_TRUE(std::regex_match(out.lines[0].record.threadName, std::regex("host-[0-9]+")))
      << out.lines[0].record.threadName;
}

// Designators are not unique: audit and notice share "No", and info, verbose and trivia share
// "In". A level can therefore be looked up by name or number but not by designator.
TEST_F(LogTest, LevelTable)
{
   struct {
      uint32_t level;
      const char *name;
      const char *designator;
   } rows[] = {
      {0, "audit", "No"},   {1, "panic", "Cr"},   {2, "error", "Er"},    {3, "warning", "Wa"},
      {4, "notice", "No"},  {5, "info", "In"},    {6, "verbose", "In"},  {7, "trivia", "In"},
      {8, "debug", "Db"},   {9, "debug1", "Db"},  {23, "debug15", "Db"},
   };
   for (const auto &r : rows) {
      const LogLevelInfo *info = Log_LevelInfo(r.level);
      EXPECT_EQ(info->level, static_cast<int32_t>(r.level));
      EXPECT_STREQ(info->name, r.name);
      EXPECT_STREQ(info->designator, r.designator);
      // Compares pointers: both lookups must return the same row, not just equal contents.
      EXPECT_EQ(Log_LevelByName(r.name), info);
   }
   // 24 is the first number past the last row, debug15 at 23, and falls back to the info row. A
   // name lookup has no such fallback and gives null.
   EXPECT_EQ(Log_LevelInfo(24)->level, LOG_INFO);
   // Names are matched without regard to case, and debug3 is 8 + 3 = 11.
   EXPECT_EQ(Log_LevelByName("DEBUG3")->level, 11);
   EXPECT_EQ(Log_LevelByName("none"), nullptr);
   EXPECT_EQ(Log_LevelByName(nullptr), nullptr);
}

// Valid indexes run from 0, the default module with an empty name, up to and including
// LOG_MODULE_COUNT. Unlike level names, module names are matched with regard to case, so "DiskLib"
// is not found.
TEST_F(LogTest, ModuleTable)
{
   EXPECT_EQ(Log_ModuleIndex("digestlib"), 48);
   EXPECT_EQ(Log_ModuleIndex("disklib"), 51);
   EXPECT_EQ(Log_ModuleIndex("snapshot"), 223);
   EXPECT_EQ(Log_ModuleIndex("sparseChecker"), 225);
   EXPECT_EQ(Log_ModuleIndex("DiskLib"), -1);
   EXPECT_STREQ(Log_ModuleName(0), "");
   EXPECT_STREQ(Log_ModuleName(51), "disklib");
   EXPECT_NE(Log_ModuleName(LOG_MODULE_COUNT), nullptr);
   EXPECT_EQ(Log_ModuleName(LOG_MODULE_COUNT + 1), nullptr);
   EXPECT_EQ(Log_GetModuleLevel(LOG_MODULE_COUNT + 1), LOG_LEVEL_NONE);
   // Setting a level past the table is ignored and answers with the same value as reading one
   // there.
   EXPECT_EQ(Log_SetModuleLevel(LOG_MODULE_COUNT + 1, LOG_INFO), LOG_LEVEL_NONE);
   EXPECT_EQ(Log_GetModuleLevel(LOG_MODULE_COUNT + 1), LOG_LEVEL_NONE);
   // If two modules shared a name, the lookup could return only one of their indexes and the other
   // would fail here. Index 0 is left out, as it has no name to look up.
   for (int i = 1; i <= LOG_MODULE_COUNT; i++) {
      EXPECT_EQ(Log_ModuleIndex(Log_ModuleName(i)), i);   // names are unique
   }
}

// A level set for a module decides for that module's lines in place of the output's own level. The
// test also sets apart three questions: whether a line may show at all, whether it is on, and
// whether it arrives.
TEST_F(LogTest, ModuleFilterOverridesOutputLevel)
{
   Capture out("cap");   // the output itself takes info and above
   ASSERT_TRUE(Log_AddOutput(&out.base));
   LogRoutingWord debug = LOG_ROUTE(LOG_MODULE_DISKLIB, LOG_DEBUG_05);

   Log_Level(debug, "dropped\n");
   EXPECT_FALSE(Log_IsLevelOn(debug));
   EXPECT_FALSE(Log_LevelMayShow(debug));
   EXPECT_EQ(out.lines.size(), 0u);

   // The cheap test follows both levels of a module row.
   Log_SetModuleStderrLevel(LOG_MODULE_DISKLIB, LOG_DEBUG_05);
   // The level for standard error alone is enough for "may show", even though the level for
   // outputs still drops the line.
   EXPECT_TRUE(Log_LevelMayShow(debug));
   Log_SetModuleStderrLevel(LOG_MODULE_DISKLIB, LOG_LEVEL_NONE);
   EXPECT_FALSE(Log_LevelMayShow(debug));
   Log_SetModuleLevel(LOG_MODULE_DISKLIB, LOG_DEBUG_05);
   EXPECT_TRUE(Log_LevelMayShow(debug));
   EXPECT_FALSE(Log_LevelMayShow(LOG_ROUTE(LOG_MODULE_DISKLIB, LOG_DEBUG_06)));
   EXPECT_TRUE(Log_LevelMayShow(LOG_ROUTE(LOG_MODULE_DISKLIB, LOG_AUDIT)));
   EXPECT_TRUE(Log_IsLevelOn(debug));
   // Level 13 is above the output's own limit of 5, yet the line arrives because the module's
   // level now allows it.
   Log_Level(debug, "kept\n");
   Log_Level(LOG_ROUTE(LOG_MODULE_DISKLIB, LOG_DEBUG_06), "too verbose\n");
   ASSERT_EQ(out.Texts(), std::vector<std::string>{"kept\n"});
   EXPECT_EQ(out.lines[0].record.module, static_cast<uint32_t>(LOG_MODULE_DISKLIB));
   EXPECT_TRUE(std::regex_match(Prefix(out.lines[0].record),
                                std::regex(R"(^\S+Z Db\(13\) tst-main $)")));

   // The default module follows the outputs' level; a word past the table
   // logs as the default module but is never reported as on.
   EXPECT_TRUE(Log_IsLevelOn(LOG_ROUTE(0, LOG_INFO)));
   EXPECT_FALSE(Log_IsLevelOn(LOG_ROUTE(0, LOG_VERBOSE)));
   EXPECT_FALSE(Log_IsLevelOn(LOG_ROUTE(LOG_MODULE_COUNT + 1, LOG_INFO)));
   Log_Level(LOG_ROUTE(LOG_MODULE_COUNT + 1, LOG_INFO), "default\n");
   ASSERT_EQ(out.lines.size(), 2u);
   EXPECT_EQ(out.lines[1].record.module, 0u);
}

TEST_F(LogTest, NothingIsOnWithoutOutputs)
{
   EXPECT_FALSE(Log_HasOutputs());
   EXPECT_FALSE(Log_IsLevelOn(LOG_ROUTE(0, LOG_AUDIT)));
   EXPECT_FALSE(Log_IsLevelOn(LOG_ROUTE(0, LOG_PANIC)));
   // With no outputs the default module still stands at info. That is what lets info lines into
   // the ring before the first output while verbose ones are dropped.
   EXPECT_EQ(Log_GetModuleLevel(0), LOG_INFO);
   EXPECT_EQ(Log_GetModuleStderrLevel(0), LOG_LEVEL_NONE);
}

TEST_F(LogTest, AuditReachesOutputsButNeverStandardError)
{
   Capture out("cap", LOG_OUTPUT_KIND_3, LOG_AUDIT);   // only audit lines pass
   // Both outputs get the same level for standard error, since attaching outputs that differ in it
   // is fatal.
   out.base.minStderrLevel = LOG_INFO;
   Capture off("off", LOG_OUTPUT_KIND_3, LOG_LEVEL_NONE);
   off.base.minStderrLevel = LOG_INFO;
   ASSERT_TRUE(Log_AddOutput(&out.base));
   ASSERT_TRUE(Log_AddOutput(&off.base));

   StderrCapture err;
   // Audit is level 0, which a plain comparison with the limit of 5 would let through to standard
   // error. The expected echo shows that it is held back as a special case.
   Log_Level(LOG_ROUTE(0, LOG_AUDIT), "audit line\n");
   Log("info line\n");
   std::string echoed = err.Take();

   EXPECT_EQ(echoed, "info line\n");   // no prefix, no audit
   EXPECT_EQ(out.Texts(), std::vector<std::string>{"audit line\n"});
   EXPECT_EQ(off.lines.size(), 0u);   // an output at -1 takes nothing
}

// Logs the same messages to an output that takes single lines and to one that takes whole
// messages. The first gets one record per line, with continuation set from the second line of a
// message on; the second gets the message in one piece.
TEST_F(LogTest, MultiLineMessagesAreSplitForLineOutputs)
{
   Capture lines("lines");
   Capture whole("whole", LOG_OUTPUT_KIND_3, LOG_INFO, true);
   ASSERT_TRUE(Log_AddOutput(&lines.base));
   ASSERT_TRUE(Log_AddOutput(&whole.base));

   Log("first\nsecond\n");
   // An empty message is not dropped: it becomes a lone newline, and starts afresh without the
   // continuation mark.
   Log("%s", "");

   EXPECT_EQ(lines.Texts(), (std::vector<std::string>{"first\n", "second\n", "\n"}));
   EXPECT_FALSE(lines.lines[0].record.continuation);
   EXPECT_TRUE(lines.lines[1].record.continuation);
   EXPECT_FALSE(lines.lines[2].record.continuation);
   EXPECT_TRUE(std::regex_match(Prefix(lines.lines[1].record),
                                std::regex(R"(^\S+Z In\(05\)\+ tst-main $)")));
   EXPECT_EQ(whole.Texts(), (std::vector<std::string>{"first\nsecond\n", "\n"}));
}

TEST_F(LogTest, LongMessagesAreCutAtACharacterBoundary)
{
   Capture out("cap", LOG_OUTPUT_KIND_3, LOG_INFO, true);
   ASSERT_TRUE(Log_AddOutput(&out.base));

   // 'a' * 32765 then a two-byte character straddling the cut.
   std::string straddle = std::string(32765, 'a') + "\xc3\xa9" + std::string(100, 'b');
   std::string euros;
   for (int i = 0; i < 13334; i++) {
      euros += "\xe2\x82\xac";   // 40002 bytes
   }
   std::string fits = std::string(32000, 'c') + "\n";

   // The two-byte character would end at byte 32767 and leave no room for the newline within the
   // 32767-byte bound, so it goes as a whole: 32765 letters and a newline remain.
   Log("%s", straddle.c_str());
   Log("%s", euros.c_str());
   Log("%s", fits.c_str());
   ASSERT_EQ(out.lines.size(), 3u);

   EXPECT_EQ(out.lines[0].text, std::string(32765, 'a') + "\n");
   const std::string &cut = out.lines[1].text;
   // Of three-byte characters, 10922 make 32766 bytes, and the newline brings that to the upper
   // bound. The lower bound makes sure that no more is lost than the cut needs.
   EXPECT_LE(cut.size(), 32767u);
   EXPECT_GT(cut.size(), 32760u);
   EXPECT_EQ(cut.back(), '\n');
   EXPECT_TRUE(IsValidUtf8(cut));
   EXPECT_EQ(cut.substr(0, 3), "\xe2\x82\xac");
   EXPECT_EQ(out.lines[2].text, fits);
}

TEST_F(LogTest, LongMessageWhileTheSpareBufferIsLentKeepsTheShortCopy)
{
   Capture out("cap", LOG_OUTPUT_KIND_3, LOG_INFO, true);
   ASSERT_TRUE(Log_AddOutput(&out.base));
   // While the outer long line is being written (spare buffer lent), the
   // output logs another long line: it is queued cut to the stack buffer.
   out.onWrite = [](Capture *c) {
      // Cleared before logging, so that writing the inner line does not log yet another one.
      c->onWrite = nullptr;
      std::string inner = "inner " + std::string(600, 'i');
      Log("%s", inner.c_str());
   };
   Log("%s", ("outer " + std::string(600, 'o')).c_str());
   Log("next\n");   // writes out what was queued first

   ASSERT_EQ(out.lines.size(), 3u);
   // 6 + 600 characters and the added newline: the outer line is whole, as it got the spare
   // buffer.
   EXPECT_EQ(out.lines[0].text.size(), 607u);
   EXPECT_EQ(out.lines[1].text.substr(0, 6), "inner ");
   EXPECT_LE(out.lines[1].text.size(), 318u);
   EXPECT_EQ(out.lines[1].text.back(), '\n');
   EXPECT_EQ(out.lines[2].text, "next\n");
}

// Callers may log between a failing call and their look at errno, so no logging call may change
// it. The output sets errno to EIO after each write, so a call passes only if the log itself saves
// and restores the value.
TEST_F(LogTest, ErrnoSurvivesEveryLoggingCall)
{
   Capture out("cap");
   out.clobberErrno = EIO;
   out.base.minStderrLevel = LOG_INFO;
   ASSERT_TRUE(Log_AddOutput(&out.base));
   StderrCapture err;   // the stderr echo runs too
   // Handed to each call as an argument, because a lambda that converts to a plain function
   // pointer cannot capture it.
   uint32_t counter = 0;

   struct Case {
      const char *what;
      void (*call)(uint32_t *counter);
   } cases[] = {
      {"Log", [](uint32_t *) { Log("x %d\n", 1); }},
      {"Warning", [](uint32_t *) { Warning("x\n"); }},
      {"Log_Level", [](uint32_t *) { Log_Level(LOG_ROUTE(0, LOG_ERROR), "x\n"); }},
      {"Log_Level dropped", [](uint32_t *) { Log_Level(LOG_ROUTE(0, LOG_DEBUG), "x\n"); }},
      {"Log_Throttled", [](uint32_t *c) { Log_Throttled(c, "x\n"); }},
      {"Warning_Throttled", [](uint32_t *c) { Warning_Throttled(c, "x\n"); }},
      {"long", [](uint32_t *) { Log("%s", std::string(40000, 'z').c_str()); }},
   };
   for (const Case &c : cases) {
      // Set anew before each call and different from the output's EIO, so that a failure points at
      // the call that caused it.
      errno = EACCES;
      c.call(&counter);
      EXPECT_EQ(errno, EACCES) << c.what;
   }
   err.Take();
   // Seven calls but six lines, since the debug one is filtered out. Both throttled calls get
   // through, as the shared counter only reaches 2.
   EXPECT_EQ(out.lines.size(), 6u);
}

TEST_F(LogTest, LinesBeforeTheFirstOutputWaitInTheRing)
{
   // The level is checked when the line is logged, not when it is written out: the verbose line
   // below is gone for good, whatever the later output takes.
   Log("early one\n");
   Log_Level(LOG_ROUTE(0, LOG_VERBOSE), "too verbose before outputs\n");
   Warning("early two\n");

   Capture out("cap");
   ASSERT_TRUE(Log_AddOutput(&out.base));
   EXPECT_EQ(out.lines.size(), 0u);   // they come with the next line
   Log("now\n");
   EXPECT_EQ(out.Texts(), (std::vector<std::string>{"early one\n", "early two\n", "now\n"}));
   // A waiting line keeps its own record, so its level is the one it was logged with.
   EXPECT_EQ(out.lines[1].record.levelRow->level, LOG_WARNING);
}

// Walks through which kinds may be attached together. Order matters, as each answer depends on
// what is attached at that moment, and Log_Exit clears the table between the groups.
TEST_F(LogTest, AttachRules)
{
   std::vector<Capture *> made;
   auto make = [&](const char *name, uint32_t kind) {
      // Kept on the heap until the end of the test, since an attached output is used through its
      // pointer and must not move or go away.
      made.push_back(new Capture(name, kind));
      return &made.back()->base;
   };

   // At most five, and no two of one kind and name.
   EXPECT_TRUE(Log_AddOutput(make("a", LOG_OUTPUT_KIND_3)));
   EXPECT_FALSE(Log_AddOutput(make("a", LOG_OUTPUT_KIND_3)));
   EXPECT_TRUE(Log_AddOutput(make("a", LOG_OUTPUT_KIND_FILE)));
   EXPECT_FALSE(Log_AddOutput(make("a", LOG_OUTPUT_KIND_FILE)));
   EXPECT_TRUE(Log_AddOutput(make("b", LOG_OUTPUT_KIND_FILE)));
   // This is the fourth output. The three refusals that follow thus come from the rules on kinds,
   // with one place still free; only after "e" takes the fifth place does the limit itself refuse
   // one.
   EXPECT_TRUE(Log_AddOutput(make("x", LOG_OUTPUT_KIND_2)));
   EXPECT_FALSE(Log_AddOutput(make("y", LOG_OUTPUT_KIND_2)));   // one of this kind
   EXPECT_FALSE(Log_AddOutput(make("c", LOG_OUTPUT_KIND_4)));   // not beside a file
   EXPECT_FALSE(Log_AddOutput(make("d", LOG_OUTPUT_KIND_5)));   // not beside anything
   EXPECT_TRUE(Log_AddOutput(make("e", LOG_OUTPUT_KIND_3)));
   EXPECT_FALSE(Log_AddOutput(make("f", LOG_OUTPUT_KIND_3)));   // a sixth
   EXPECT_EQ(Log_GetFileName(), nullptr);   // no real file output here
   Log_Exit();

   EXPECT_TRUE(Log_AddOutput(make("d", LOG_OUTPUT_KIND_5)));
   EXPECT_FALSE(Log_AddOutput(make("e", LOG_OUTPUT_KIND_3)));
   Log_Exit();
   EXPECT_TRUE(Log_AddOutput(make("c", LOG_OUTPUT_KIND_4)));
   EXPECT_FALSE(Log_AddOutput(make("a", LOG_OUTPUT_KIND_FILE)));
   EXPECT_TRUE(Log_AddOutput(make("z", 0x99999)));   // unknown kinds attach ...
   Log_Exit();
   // The same kind as just before, but attached first: it could join a KIND_4 output, yet lets no
   // KIND_3 output join it.
   EXPECT_TRUE(Log_AddOutput(make("z", 0x99999)));
   EXPECT_FALSE(Log_AddOutput(make("a", LOG_OUTPUT_KIND_3)));   // ... and keep others out
   Log_Exit();

   // An output that cannot start is not attached and stays the caller's.
   Capture broken("broken");
   broken.base.start = [](LogOutput *) { return false; };
   EXPECT_FALSE(Log_AddOutput(&broken.base));
   EXPECT_FALSE(broken.freed);
   // Works because the output is not attached; ReplaceAndFreeOutputs shows the refusal for one
   // that is.
   EXPECT_TRUE(Log_FreeOutput(&broken.base));
   EXPECT_TRUE(broken.freed);
   EXPECT_TRUE(Log_FreeOutput(nullptr));

   // The destructor releases the name. Where the free operation has already run, the name is null
   // and releasing it does nothing.
   for (Capture *c : made) {
      delete c;
   }
}

TEST_F(LogTest, ReplaceAndFreeOutputs)
{
   Capture first("cap");
   Capture second("cap");
   Capture other("other");
   ASSERT_TRUE(Log_AddOutput(&first.base));
   EXPECT_FALSE(Log_FreeOutput(&first.base));   // attached: refused

   // A replacement must have the name of the output it replaces. None of these three refusals
   // changes anything: the first output is still attached for the replacement that succeeds below.
   EXPECT_FALSE(Log_ReplaceOutput(&first.base, &other.base, false));   // another name
   EXPECT_FALSE(Log_ReplaceOutput(&first.base, &second.base, true));   // copy: files only
   EXPECT_FALSE(Log_ReplaceOutput(&other.base, &second.base, false));  // not attached
   EXPECT_TRUE(Log_ReplaceOutput(&first.base, &second.base, false));
   EXPECT_TRUE(first.freed);
   Log("to second\n");
   EXPECT_EQ(second.Texts(), std::vector<std::string>{"to second\n"});
   EXPECT_EQ(first.lines.size(), 0u);

   EXPECT_FALSE(Log_ReplaceOutput(&second.base, nullptr, true));
   // A null replacement just detaches the output and frees it.
   EXPECT_TRUE(Log_ReplaceOutput(&second.base, nullptr, false));
   EXPECT_TRUE(second.freed);
   EXPECT_FALSE(Log_HasOutputs());
}

TEST_F(LogTest, OutputLevelsDriveTheDefaultFilter)
{
   Capture a("a", LOG_OUTPUT_KIND_3, LOG_WARNING);
   Capture b("b", LOG_OUTPUT_KIND_3, LOG_INFO);
   ASSERT_TRUE(Log_AddOutput(&a.base));
   ASSERT_TRUE(Log_AddOutput(&b.base));
   // Warning is 3 and info is 5, so the default module stands at 5. Each output still applies its
   // own level afterwards, which is why "a" gets only the warning.
   EXPECT_EQ(Log_GetModuleLevel(0), LOG_INFO);   // the largest of the outputs'

   Log("info\n");
   Warning("warning\n");
   EXPECT_EQ(a.Texts(), std::vector<std::string>{"warning\n"});
   EXPECT_EQ(b.Texts(), (std::vector<std::string>{"info\n", "warning\n"}));

   EXPECT_FALSE(Log_LevelMayShow(LOG_ROUTE(0, LOG_DEBUG)));
   // Returns the level it replaces. The default module's level is worked out again at once, so
   // debug lines may show from here on.
   EXPECT_EQ(Log_SetOutputLevel(&b.base, LOG_DEBUG), LOG_INFO);
   EXPECT_EQ(Log_GetModuleLevel(0), LOG_DEBUG);
   EXPECT_TRUE(Log_LevelMayShow(LOG_ROUTE(0, LOG_DEBUG)));
   EXPECT_FALSE(Log_LevelMayShow(LOG_ROUTE(0, LOG_DEBUG_01)));
   Log_DisableThrottling();
   // Turning throttling off reaches the outputs through their panic operation, although nothing
   // has panicked.
   EXPECT_TRUE(a.panicked);
   EXPECT_TRUE(b.panicked);
   EXPECT_FALSE(Log_SetOutputStats(&a.base, nullptr));   // no statistics operation
}

TEST_F(LogTest, DifferentStderrLevelsOnOutputsAreFatal)
{
   // In this style the child process runs the test program anew instead of going on from a fork,
   // so it does not inherit the state of threads or locks from earlier tests.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         Capture a("a");
         Capture b("b");
         b.base.minStderrLevel = LOG_INFO;
         Log_AddOutput(&a.base);
         Log_AddOutput(&b.base);
      },
      "LogUpdateFormatFilter: outputs do not have identical minStderrLevel!");
}

TEST_F(LogTest, ThrottledCallsLogOnTheRightCounts)
{
   Capture out("cap");
   ASSERT_TRUE(Log_AddOutput(&out.base));
   uint32_t counter = 0;
   for (int i = 0; i < 250; i++) {
      Log_Throttled(&counter, "n\n");
   }
   EXPECT_EQ(counter, 250u);
   // The first 99 calls each log, then only calls 100 and 200 of the rest. The counter counts the
   // calls that stay silent too, hence 250.
   EXPECT_EQ(out.lines.size(), 99u + 2u);   // 1..99, 100, 200

   // The call raises the counter before it decides, so starting one short makes this the millionth
   // call. It saves making a million calls to reach the sparser range.
   counter = 999999;
   Warning_Throttled(&counter, "million\n");   // 1000000
   counter = 1000000;
   Warning_Throttled(&counter, "no\n");        // 1000001
   counter = 1999999;
   Warning_Throttled(&counter, "two million\n");
   ASSERT_EQ(out.lines.size(), 103u);
   EXPECT_EQ(out.lines[101].text, "million\n");
   EXPECT_EQ(out.lines[102].text, "two million\n");
   EXPECT_EQ(out.lines[102].record.levelRow->level, LOG_WARNING);
}

TEST_F(LogTest, HexDumpHistogramElapsedAndBuilder)
{
   Capture out("cap", LOG_OUTPUT_KIND_3, LOG_INFO, true);
   ASSERT_TRUE(Log_AddOutput(&out.base));

   const char data[] = "ABCDEFGHIJKLMNO\x01\x7f" "xyz";
   Log_HexDumpInfo("pfx", data, 20);
   Log_HexDumpInfo("pfx", data, 0);
   ASSERT_EQ(out.lines.size(), 2u);
   // A row holds 16 bytes and its offset is in hexadecimal, so the second row is 010. Bytes that
   // cannot be printed, here 01 and 7f, show as a dot.
   EXPECT_EQ(out.lines[0].text,
             "pfx 000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 01 ABCDEFGHIJKLMNO.\n");
   // Twelve bytes are missing from the row at three columns each, which makes the 36 blanks that
   // keep the text column in line.
   EXPECT_EQ(out.lines[1].text, "pfx 010: 7f 78 79 7a " + std::string(36, ' ') + ".xyz\n");
   out.lines.clear();

   // Not cleared here: the sample count of 0 marks a new histogram, and the first call has to set
   // the buckets up.
   uint32_t buckets[6];
   int samples = 0;
   for (uint64_t v : {0u, 1u, 5u, 1000u}) {
      Log_Histogram(v, buckets, 6, "h", &samples, 4);
   }
   // The fourth sample reaches the limit, so the histogram is printed and the count starts again
   // from 0.
   EXPECT_EQ(samples, 0);
   ASSERT_EQ(out.lines.size(), 2u);
   // Each pair is a bucket's lower bound and its count. 0 and 1 share the first bucket, 5 falls
   // into 4 to 7, and 1000 goes into the last one, which takes everything from 32 up.
   EXPECT_EQ(out.lines[0].text, "h:        1,2            2,0            4,1            8,0    \n");
   EXPECT_EQ(out.lines[1].text, "h:       16,0           32,1    \n");
   out.lines.clear();

   uint64_t stamp = 0;
   // A count of 0 starts the timing and keeps the start in stamp. Later calls print the time since
   // then, and a count above 1 adds the time per operation.
   Log_ElapsedTime(&stamp, 0, "t");
   Log_ElapsedTime(&stamp, 1, "t");
   Log_ElapsedTime(&stamp, 4, "t");
   ASSERT_EQ(out.lines.size(), 3u);
   EXPECT_EQ(out.lines[0].text, "t: start timing\n");
   EXPECT_TRUE(std::regex_match(out.lines[1].text, std::regex("t: elapsed time [0-9]+us\n")));
   EXPECT_TRUE(std::regex_match(out.lines[2].text,
                                std::regex(R"(t: elapsed time [0-9]+us / 4 = [0-9]+\.[0-9]{2}us\n)")));
   out.lines.clear();

   LogAux *aux = LogAux_Create();
   LogAux_Printf(aux, "a=%d", 1);
   LogAux_Printf(aux, ", b=%s\n", "two");
   // The pieces reach the output as one line, and the level comes from the flush, not from the
   // calls that added text.
   LogAux_Flush(aux, LOG_ROUTE(0, LOG_WARNING));
   ASSERT_EQ(out.lines.size(), 1u);
   EXPECT_EQ(out.lines[0].text, "a=1, b=two\n");
   EXPECT_EQ(out.lines[0].record.levelRow->level, LOG_WARNING);
}

// In a signal handler the stamp repeats the last normal stamp's second and adds the time passed
// since then in brackets, such as "Z[+1.020]".
TEST_F(LogTest, StampsInsideASignalHandlerCountFromTheLastStamp)
{
   /* The clock the stamps read, around both: the elapsed time the signal
    * stamp shows lies within what passed, however long the pause took. */
   auto nowMs = [] {
      struct timespec t;
      clock_gettime(CLOCK_REALTIME, &t);
      return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
   };
   long before = nowMs();
   LogTimeStamp normal;
   Log_MakeTimeStamp(&normal);
   struct timespec pause = {0, 30 * 1000000};
   nanosleep(&pause, nullptr);

   LogTimeStamp inSignal;
   // Only the thread's flag is set; no signal is raised. It is cleared right after the stamp, so
   // that later calls on this thread take the normal path again.
   VThreadBase_SetIsInSignal(true);
   Log_MakeTimeStamp(&inSignal);
   VThreadBase_SetIsInSignal(false);
   long passed = nowMs() - before;

   std::cmatch m;
   ASSERT_TRUE(std::regex_match(inSignal.date, m, std::regex(R"((\S+)Z\[\+(\d+))")))
      << inSignal.date;
   EXPECT_EQ(m[1].str(), normal.date);   // the whole second of the last stamp
   EXPECT_STREQ(inSignal.zone, "]");
   ASSERT_EQ(strlen(inSignal.msecs), 4u);
   long elapsedMs = std::stol(m[2]) * 1000 + atol(inSignal.msecs + 1);
   // The elapsed time counts from the whole second, not from the moment of the last stamp. With a
   // normal stamp at .990 and a 30 ms pause the least value is 1020, shown as "+1" and ".020".
   long sinceSecond = atol(normal.msecs + 1) + 30;
   EXPECT_GE(elapsedMs, sinceSecond);
   // Taking the 30 off again leaves the milliseconds of the normal stamp. To these comes all the
   // time measured around both stamps, plus 1 for rounding down to whole milliseconds.
   EXPECT_LE(elapsedMs, sinceSecond - 30 + passed + 1);

   char text[64];
   Log_FormatTimeStamp(true, text, sizeof text);
   EXPECT_TRUE(std::regex_match(text, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")));
   Log_FormatTimeStamp(false, text, sizeof text);
   EXPECT_TRUE(std::regex_match(text, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")));
}

TEST_F(LogTest, AStampIsTheSecondItWasTakenInAsTheCalendarWritesIt)
{
   /* Taken between two reads of the clock in the same second, the stamp
    * names that second. */
   for (int attempt = 0; attempt < 5; attempt++) {
      struct timeval before, after;
      gettimeofday(&before, nullptr);
      LogTimeStamp stamp;
      Log_MakeTimeStamp(&stamp);
      gettimeofday(&after, nullptr);
      // The second changed between the two reads, so it is unclear which one the stamp should
      // name. Such a try is dropped and repeated.
      if (before.tv_sec != after.tv_sec) {
         continue;
      }
      struct tm tm;
      gmtime_r(&before.tv_sec, &tm);
      char expected[40];
      strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &tm);
      EXPECT_STREQ(stamp.date, expected);
      // Skips the dot, so ".042" reads as 42.
      long ms = atol(stamp.msecs + 1);
      EXPECT_EQ(strlen(stamp.msecs), 4u);
      EXPECT_GE(ms, before.tv_usec / 1000);
      EXPECT_LE(ms, after.tv_usec / 1000);
      EXPECT_STREQ(stamp.zone, "Z");
      return;
   }
   FAIL() << "the clock never stayed within one second";
}

// Takes stamps without a pause until the clock has passed into the next second. A date text kept
// from the old second and used again in the new one would fail the comparison.
TEST_F(LogTest, StampsTakenAcrossASecondsEndEachNameTheirOwnSecond)
{
   struct timeval start;
   gettimeofday(&start, nullptr);
   int checked = 0;
   for (;;) {
      struct timeval before, after;
      gettimeofday(&before, nullptr);
      LogTimeStamp stamp;
      Log_MakeTimeStamp(&stamp);
      gettimeofday(&after, nullptr);
      if (before.tv_sec == after.tv_sec) {
         struct tm tm;
         gmtime_r(&before.tv_sec, &tm);
         char expected[40];
         strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &tm);
         ASSERT_STREQ(stamp.date, expected) << checked;
         checked++;
      }
      // Tested after the comparison, so a stamp from the new second is normally checked before the
      // loop ends.
      if (before.tv_sec > start.tv_sec) {
         break;   /* a second's end behind */
      }
   }
   // Guards against a loop that ended having compared next to nothing.
   EXPECT_GT(checked, 2);
}

// Four threads log at once to an output that takes 20 microseconds or more per line, so that lines
// pile up behind the one being written. Each line must arrive once, in its thread's order and
// under its thread's name.
TEST_F(LogTest, ConcurrentLoggersLoseNothing)
{
   Capture out("cap");
   // A slow output: others queue behind it into the ring.
   out.onWrite = [](Capture *) {
      struct timespec t = {0, 20000};
      nanosleep(&t, nullptr);
   };
   ASSERT_TRUE(Log_AddOutput(&out.base));

   constexpr int kThreads = 4;
   constexpr int kLines = 50;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t] {
         char name[16];
         snprintf(name, sizeof name, "w%d", t);
         VThreadBase_SetName(name);
         for (int i = 0; i < kLines; i++) {
            Log("%d %d\n", t, i);
         }
      });
   }
   for (std::thread &th : threads) {
      th.join();
   }
   Log("end\n");   // writes out whatever still waits

   // 4 * 50 lines and the final one make 201. The threads have been joined, so the lines are read
   // here without their lock.
   ASSERT_EQ(out.lines.size(), static_cast<size_t>(kThreads * kLines + 1));
   int next[kThreads] = {};
   for (size_t k = 0; k + 1 < out.lines.size(); k++) {
      int t, i;
      ASSERT_EQ(sscanf(out.lines[k].text.c_str(), "%d %d", &t, &i), 2);
      // Each thread has its own expected number, as lines of different threads may mix freely. A
      // lost or repeated line breaks the sequence too.
      EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
      // The name belongs to the thread that logged the line, even where another thread wrote it
      // out of the ring.
      EXPECT_EQ(std::string(out.lines[k].record.threadName), "w" + std::to_string(t));
   }
   EXPECT_EQ(out.lines.back().text, "end\n");
}

// The panic logs through the log once the log library is loaded.
TEST_F(LogTest, PanicIsLogged)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The child's standard error is what the pattern is matched against, so the output echoes each
   // line it gets there. The capture is on the heap and is not deleted, so it stays usable until
   // the last line, "Exiting", is logged.
   EXPECT_EXIT(
      {
         static Capture *out = new Capture("cap", LOG_OUTPUT_KIND_3, LOG_INFO, true);
         out->onWrite = [](Capture *c) {
            // The hook runs after the line has been stored, so the last element is the one just
            // written.
            std::string line = "LOGGED<" + c->lines.back().text + ">";
            if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
               // Any status other than 255 fails the test, so a failed echo is not mistaken for a
               // missing log line.
               _exit(3);
            }
         };
         Log_AddOutput(&out->base);
         Panic_SetCoreDumpOnPanic(false);
         Panic_Fatal("boom %d\n", 5);
      },
      ::testing::ExitedWithCode(255), "LOGGED<PANIC: boom 5\n>(.|\n)*LOGGED<Exiting\n>");
}

}  // namespace
