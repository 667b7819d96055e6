/*
 * Panic, the check macros and the backtrace: the texts on standard error, the
 * exit statuses, the order in which the hooks are called, and the nested
 * panic.  Each death test installs its hooks inside the child, so no hook
 * outlives its test.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/panic.h"

namespace {

// Hooks that echo what the panic hands them to standard error, tagged, so the
// death tests can check what reached each library and in what order.
void EchoLog(uint32_t routing, const char *format, va_list args)
{
   // A text longer than 2047 bytes is cut and still terminated. The panic message itself is cut to
   // 1023 bytes, so it fits here with its "PANIC: " prefix.
   char line[2048];
   vsnprintf(line, sizeof line, format, args);
   fprintf(stderr, "[log %u]%s", routing, line);
}

void EchoAppend(const char *format, va_list args)
{
   char line[2048];
   vsnprintf(line, sizeof line, format, args);
   fprintf(stderr, "[msg]%s", line);
}

// The severity goes into the tag, so a pattern can demand the exact value, such as "[post 3]".
void EchoPost(int severity, const char *format, va_list args)
{
   char line[2048];
   vsnprintf(line, sizeof line, format, args);
   fprintf(stderr, "[post %d]%s", severity, line);
}

// These write nothing at all, which lets a test anchor its pattern with ^ and $ and see only what
// the panic itself puts on standard error.
void DropLog(uint32_t, const char *, va_list) {}
void DropAppend(const char *, va_list) {}
void DropPost(int, const char *, va_list) {}
void NoCoreDump() {}
void EchoCoreDump() { fprintf(stderr, "[core]"); }
const char *NoLogFile() { return nullptr; }
bool NothingPending() { return false; }
const char *ProductName() { return "Norvane Halbren"; }
bool NotProduct(uint64_t) { return false; }
// True for mask 1 alone, so exactly one product question is answered with yes.
bool IsProduct(uint64_t mask) { return mask == 1; }

// Whatever the libraries linked into this program have registered, the death
// tests see these: nothing logged, posted or dumped unless echoed.
void InstallQuietHooks()
{
   // Members left null must not disturb hooks set earlier: the tests layer several partial
   // Panic_SetHooks calls and still expect, for example, the product name installed here.
   PanicHooks h = {};
   h.logV = DropLog;
   h.logFileName = NoLogFile;
   h.msgAppendV = DropAppend;
   h.msgHasPending = NothingPending;
   h.msgPostV = DropPost;
   h.coreDump = NoCoreDump;
   h.productName = ProductName;
   h.productIsProduct = NotProduct;
   Panic_SetHooks(&h);
}

void InstallEchoHooks()
{
   // The quiet set has to come first. It fills the hooks that have no echo, and the echoing ones
   // then replace their silent counterparts; the other way round nothing would be echoed.
   InstallQuietHooks();
   PanicHooks h = {};
   h.logV = EchoLog;
   h.msgAppendV = EchoAppend;
   h.msgPostV = EchoPost;
   h.coreDump = EchoCoreDump;
   Panic_SetHooks(&h);
}

// googletest runs suites whose name ends in DeathTest before the others, so the children are
// started before the plain tests touch this process.
class PanicDeathTest : public ::testing::Test {
protected:
   // In this style the child is a fresh run of the test program that goes through the test again
   // up to its death statement. Code ahead of EXPECT_EXIT therefore runs in the child as well.
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PanicDeathTest, FatalWritesMessageAndExits255)
{
   EXPECT_EXIT(
      {
         InstallQuietHooks();
         Panic_Fatal("disk %s is gone (%d)\n", "sda", 7);
      },
               ::testing::ExitedWithCode(255), "^disk sda is gone \\(7\\)\n");
}

// The check macros, each with the text it hands to the panic.  The source is
// named below the source root, without extension.
const int kVerifyLine = __LINE__ + 1;
void FailVerify() { VERIFY(1 + 1 == 3); }
const int kVerifyBugLine = __LINE__ + 1;
void FailVerifyBug() { VERIFY_BUG(4242, false); }
const int kNotReachedLine = __LINE__ + 1;
void FailNotReached() { NOT_REACHED(); }
const int kNotImplementedLine = __LINE__ + 1;
void FailNotImplemented() { NOT_IMPLEMENTED(); }
const int kNotImplementedBugLine = __LINE__ + 1;
void FailNotImplementedBug() { NOT_IMPLEMENTED_BUG(77); }
const int kMemAllocLine = __LINE__ + 1;
void FailMemAlloc() { VERIFY_MEM_ALLOC(false); }

TEST_F(PanicDeathTest, CheckMacrosNameTheirPlace)
{
   // Tied to the place and name of this source, so moving or renaming it means changing this
   // string too.
   const std::string file = "lib/core/tests/corePanicTest";
   struct Case {
      void (*fn)();
      std::string text;
   } cases[] = {
      {FailVerify, "VERIFY " + file + ":" + std::to_string(kVerifyLine) + "\n"},
      {FailVerifyBug, "VERIFY " + file + ":" + std::to_string(kVerifyBugLine) + " bugNr=4242\n"},
      {FailNotReached, "NOT_REACHED " + file + ":" + std::to_string(kNotReachedLine) + "\n"},
      {FailNotImplemented,
       "NOT_IMPLEMENTED " + file + ":" + std::to_string(kNotImplementedLine) + "\n"},
      {FailNotImplementedBug,
       "NOT_IMPLEMENTED " + file + ":" + std::to_string(kNotImplementedBugLine) + " bugNr=77\n"},
      {FailMemAlloc, "MEM_ALLOC " + file + ":" + std::to_string(kMemAllocLine) + "\n"},
   };
   // Each text is used as a regular expression without escaping, which works because it holds only
   // letters, digits and characters such as / : = _ that stand for themselves. With both anchors,
   // any further output fails the case.
   for (const Case &c : cases) {
      EXPECT_EXIT(
         {
            InstallQuietHooks();
            c.fn();
         },
         ::testing::ExitedWithCode(255), "^" + c.text + "$")
         << c.text;
   }
}

TEST_F(PanicDeathTest, PassingChecksDoNothing)
{
   // Each condition is evaluated once; nothing is written and the test goes on.
   int evaluated = 0;
   ::testing::internal::CaptureStderr();
   // The counter shows up a macro that evaluates its condition twice: the first check leaves 1 and
   // the second 2. ASSERT's condition has no side effect, so the final count does not depend on
   // whether ASSERT evaluates it.
   VERIFY(++evaluated == 1);
   VERIFY_BUG(1, ++evaluated == 2);
   ASSERT(evaluated == 2);
   EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
   EXPECT_EQ(evaluated, 2);
}

// Both ends are anchored, so a missing, extra or reordered step fails. The ".*" after rbx= must
// run across all the remaining frames, which relies on a dot matching a newline, as in POSIX
// regular expressions. The null log file name leads to the withoutLog text, and the product hook's
// constant false to the tqx86 one.
TEST_F(PanicDeathTest, BodyLogsBacktraceAndPostsMessageInOrder)
{
   // PANIC line at level 1, backtrace at level 5, core dump, user message,
   // Exiting.
   EXPECT_EXIT(
      {
         InstallEchoHooks();
         Panic_Fatal("wheels fell off\n");
      },
      ::testing::ExitedWithCode(255),
      "^wheels fell off\n"
      "\\[log 1\\]PANIC: wheels fell off\n"
      "\\[log 5\\]Backtrace:\n"
      "\\[log 5\\]Backtrace\\[0\\] [0-9a-f]{16} rip=[0-9a-f]{16} rbx=.*"
      "\\[log 5\\]SymBacktrace\\[0\\] .*"
      "\\[core\\]"
      "\\[msg\\]@&!\\*@\\*@\\(msg.log.error.unrecoverable\\)Norvane Halbren unrecoverable "
      "error: \\([^)]*\\)\nwheels fell off\n"
      "\\[msg\\]@&!\\*@\\*@\\(msg.panic.requestSupport.withoutLog\\)You can request support.  "
      "\\[msg\\]@&!\\*@\\*@\\(msg.panic.requestSupport.sysBundle.tqx86\\)\n"
      "To collect data to submit to Norvane technical support, run \"sysbundle\".\n"
      "\\[post 3\\]@&!\\*@\\*@\\(msg.panic.response\\)We will respond on the basis of your "
      "support entitlement.\n"
      "\\[log 5\\]Exiting\n$");
}

const char *FakeLogFile() { return "/tmp/x/vm.log"; }
bool AlwaysPending() { return true; }

// With a message already pending, a newline stands between the message identifier and "Norvane
// Halbren"; in the test above, with nothing pending, the text follows the identifier directly.
TEST_F(PanicDeathTest, UserMessageNamesLogFileAndKeepsPendingApart)
{
   EXPECT_EXIT(
      {
         InstallEchoHooks();
         PanicHooks h = {};
         h.logFileName = FakeLogFile;
         h.msgHasPending = AlwaysPending;
         Panic_SetHooks(&h);
         Panic_Fatal("x\n");
      },
      ::testing::ExitedWithCode(255),
      "\\[msg\\]@&!\\*@\\*@\\(msg.log.error.unrecoverable\\)\nNorvane Halbren unrecoverable.*"
      "\\[msg\\]@&!\\*@\\*@\\(msg.panic.haveLog\\)A log file is available in "
      "\"/tmp/x/vm.log\".  \\[msg\\]");
}

TEST_F(PanicDeathTest, SupportTextFollowsTheProduct)
{
   EXPECT_EXIT(
      {
         InstallEchoHooks();
         PanicHooks h = {};
         h.productIsProduct = IsProduct;
         Panic_SetHooks(&h);
         Panic_Fatal("x\n");
      },
      ::testing::ExitedWithCode(255),
      "\\(msg.panic.requestSupport.sysBundle.windowsOrLinux\\)\n"
      "To collect data to submit to Norvane support, choose \"Collect Support Data\" from the "
      "Help menu.\nYou can also run the \"sysbundle\" script in the Halbren folder directly.\n");
}

// Turning posting off removes only the [msg] and [post] output; the log lines and the core dump
// remain. The repeated group accepts whole level 5 lines only, so a user message between them
// would not match.
TEST_F(PanicDeathTest, NoUserMessageWhenPostingIsOff)
{
   EXPECT_EXIT(
      {
         InstallEchoHooks();
         Panic_SetPostMsg(false);
         Panic_Fatal("quiet\n");
      },
      ::testing::ExitedWithCode(255),
      "^quiet\n\\[log 1\\]PANIC: quiet\n(\\[log 5\\][^\n]*\n)*\\[core\\](\\[log 5\\]Exiting\n)$");
}

// A log hook that panics: the second entry logs once more and ends with 1.
void PanickingLog(uint32_t routing, const char *format, va_list args)
{
   EchoLog(routing, format, args);
   // Looks at the format, since EchoLog has already consumed args. The entry count limits this to
   // the first panic: "PANIC: first" arrives with count 1 and panics again, while "PANIC: log
   // write failed" arrives with a higher count and returns, letting the nested panic reach its
   // "Panic loop" ending.
   if (routing == PANIC_LOG_LEVEL_PANIC && strncmp(format, "PANIC", 5) == 0 &&
       Panic_GetEntryCount() == 1) {
      Panic_Fatal("log write failed\n");
   }
}

TEST_F(PanicDeathTest, PanicInsidePanicExitsWithOne)
{
   EXPECT_EXIT(
      {
         InstallQuietHooks();
         PanicHooks h = {};
         h.logV = PanickingLog;
         Panic_SetHooks(&h);
         Panic_Fatal("first\n");
      },
      ::testing::ExitedWithCode(1),
      "^first\n\\[log 1\\]PANIC: first\nlog write failed\n"
      "\\[log 1\\]PANIC: log write failed\n\\[log 1\\]Panic loop\nPanic loop\n$");
}

TEST_F(PanicDeathTest, LongMessageIsCutTo1023Bytes)
{
   // Passed through "%s", so the cut applies to the expanded text and not to the format. The
   // closing $ also shows that no newline is added after the cut.
   std::string longText(3000, 'z');
   EXPECT_EXIT(
      {
         InstallQuietHooks();
         Panic_Fatal("%s", longText.c_str());
      },
      ::testing::ExitedWithCode(255),
               "^" + std::string(1023, 'z') + "$");
}

// Ignores the default: false for the core dump key and true for every other one, so both settings
// read by the test below differ from their built-in values.
bool ConfigBool(const char *key, bool) { return strcmp(key, "coreDumpOnPanic") != 0; }
int32_t ConfigInt(const char *key, int32_t def)
{
   if (strcmp(key, "panic.breakOnPanic") == 0) {
      return 3;
   }
   if (strcmp(key, "coreDumpFlags") == 0) {
      return 9;
   }
   if (strcmp(key, "panic.addrSpaceReservedKB") == 0) {
      return 100000;
   }
   return def;
}

// The hook asks for 100000 KB, but the reservation must come out as 20480 KB, or 20971520 bytes.
// Status 42 stands for success because a panic ends with 255 or 1 and could not be mistaken for
// it.
TEST_F(PanicDeathTest, InitReadsSettingsAndReservationIsCappedOnce)
{
   // Runs in a child so the settings and the mapping stay out of this process.
   EXPECT_EXIT(
      {
         PanicHooks h = {};
         h.configGetBool = ConfigBool;
         h.configGetInt32 = ConfigInt;
         Panic_SetHooks(&h);
         Panic_Init();
         bool ok = !Panic_GetCoreDumpOnPanic() && Panic_GetLoopOnPanic() &&
                   Panic_GetBreakOnPanic() == 3 && Panic_BreakOnPanicIsTrap() &&
                   Panic_GetCoreDumpFlags() == 9;
         Panic_ReserveAddressSpace();
         void *start;
         size_t length;
         Panic_GetReservedAddressSpace(&start, &length);
         ok = ok && start != nullptr && length == 20480u * 1024;
         Panic_ReserveAddressSpace();  // once per process
         void *again;
         Panic_GetReservedAddressSpace(&again, &length);
         ok = ok && again == start;
         _exit(ok ? 42 : 43);
      },
      ::testing::ExitedWithCode(42), "");
}

// Runs in the test process itself and expects untouched settings, so any other test that changes
// them has to do so in a child.
TEST(Panic, SettingsKeepBuiltInValuesAndSetters)
{
   EXPECT_TRUE(Panic_GetPostMsg());
   EXPECT_TRUE(Panic_GetCoreDumpOnPanic());
   EXPECT_FALSE(Panic_GetLoopOnPanic());
   EXPECT_EQ(0, Panic_GetBreakOnPanic());
   EXPECT_FALSE(Panic_BreakOnPanicIsTrap());
   Panic_BreakOnPanic();  // 0: returns
   Panic_SetBreakOnPanic(1);
   Panic_BreakOnPanic();  // no debugger: the ignored SIGTRAP does nothing
   // Puts the built-in value back for whatever runs later in this process.
   Panic_SetBreakOnPanic(0);
   Panic_LoopOnPanic();   // loop off: returns at once
   EXPECT_EQ(0u, Panic_GetEntryCount());
}

struct Collected {
   std::vector<std::string> lines;
};

// Gets the Collected object back through clientData and stores one entry per call, newline
// included.
void Collect(void *clientData, const char *format, ...)
{
   char line[1024];
   va_list args;
   va_start(args, format);
   vsnprintf(line, sizeof line, format, args);
   va_end(args);
   static_cast<Collected *>(clientData)->lines.push_back(line);
}

// Adding 1 after the call, together with noinline, keeps one stack frame per level, so the depth
// asked for is the depth the walk finds.
__attribute__((noinline)) int Recurse(int depth, Collected *out)
{
   if (depth == 0) {
      Util_Backtrace(12, Collect, out);
      return 0;
   }
   int r = Recurse(depth - 1, out);
   __asm__ volatile("" ::: "memory");  // keeps the recursion a real one
   return r + 1;
}

TEST(Panic, BacktraceWritesBothWalksWithinTheFrameLimit)
{
   Collected out;
   // 600 levels are more than the 500 frames each walk may report, so the limit is what ends both.
   Recurse(600, &out);
   ASSERT_FALSE(out.lines.empty());
   EXPECT_EQ("Backtrace for bugNr=12\n", out.lines[0]);
   size_t regs = 0;
   size_t syms = 0;
   for (const std::string &l : out.lines) {
      // rfind with position 0 is a prefix test, so "SymBacktrace[" lines are not counted here as
      // well. The title is entry 0, the register walk fills 1 to 500, and the symbolic walk starts
      // at 501.
      regs += l.rfind("Backtrace[", 0) == 0;
      syms += l.rfind("SymBacktrace[", 0) == 0;
   }
   EXPECT_EQ(500u, regs);
   EXPECT_EQ(500u, syms);
   EXPECT_EQ(0u, out.lines[1].find("Backtrace[0] "));
   EXPECT_EQ(0u, out.lines[501].find("SymBacktrace[0] "));

   // From a shallow stack the walk reaches exported functions (the test
   // framework's), which the symbolic form names with their object.
   Collected shallow;
   Recurse(2, &shallow);
   bool named = false;
   for (const std::string &l : shallow.lines) {
      // Both parts must be on the same line; one such frame is enough.
      named |= l.find(" in function ") != std::string::npos &&
               l.find(" in object ") != std::string::npos;
   }
   EXPECT_TRUE(named);
}

TEST(Panic, LoadedObjectsListing)
{
   // Only checks that the walk runs and logs through the hook bracket lines.
   struct Seen {
      static void Log(uint32_t, const char *format, va_list args)
      {
         char line[1024];
         vsnprintf(line, sizeof line, format, args);
         lines().push_back(line);
      }
      // A local class cannot have static data members, so the list lives in a function. The hook
      // is a plain function pointer without client data and needs storage it can reach by itself.
      static std::vector<std::string> &lines()
      {
         static std::vector<std::string> l;
         return l;
      }
   };
   // The lines are collected in the child's memory, so they are checked there and only the verdict
   // leaves, as the exit status. The size test comes first and guards l[1]; three lines mean the
   // two brackets and at least one object.
   EXPECT_EXIT(
      {
         PanicHooks h = {};
         h.logV = Seen::Log;
         Panic_SetHooks(&h);
         Panic_LogLoadedObjects(true);
         const auto &l = Seen::lines();
         bool ok = l.size() >= 3 && l.front() == "Printing loaded objects\n" &&
                   l.back() == "End printing loaded objects\n" && l[1].rfind("[0x", 0) == 0;
         _exit(ok ? 42 : 43);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
