// The log file as a program sees it: its name, header and lines, rotation
// keeping "log.keepOld" files, throttling, refusal of planted links, lost
// bytes on a full disk, old files of dead processes and the settings read
// through the preference store.
#include "logFile/logFile.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "file/file.h"
#include "logFile/logFileInt.h"
#include "log/tests/logCapture.h"
#include "system/hostPath.h"
#include "preferences/preference.h"
#include "testsupport/testFiles.h"

/* The settings read through the configuration live in the preference
 * store; a build without those libraries still links, and the tests that
 * need them are skipped. */
#pragma weak Preference_Init
#pragma weak Preference_Exit
#pragma weak Preference_SetNonPersistent
#pragma weak Config_GetString

namespace {

// A weak function that no library defines has a null address, so comparing the names with nullptr
// tells whether the preference store was linked in. Tests that call the Preference functions ask
// this first, because calling through a null address would crash instead of skipping.
bool HavePreferences()
{
   return Preference_Init != nullptr && Config_GetString != nullptr;
}

using filetest::ReadAll;
using filetest::WriteAll;

// Splits at newlines as std::getline does: a final newline adds no empty line, so "a\nb\n" gives
// two lines, and an empty text gives none. Callers that index the result rely on the text not
// being empty.
std::vector<std::string> Lines(const std::string &text)
{
   std::vector<std::string> lines;
   std::stringstream in(text);
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   return lines;
}

/* Lines of a file with the header (the first lines up to the UTC offset)
 * and the line prefixes taken off. */
std::vector<std::string> Body(const std::string &path)
{
   std::vector<std::string> body;
   bool inHeader = true;
   // The prefix is a stamp, a level such as In(05) with an optional "+", and one more word, the
   // thread name. A line that does not match is kept whole.
   std::regex prefix("^\\S+ [A-Z][a-z]\\(\\d\\d\\)\\+? \\S+ ");
   for (const std::string &line : Lines(ReadAll(path))) {
      // The line with the UTC offset ends the header and is itself left out, since the loop
      // continues either way. A file without that line yields an empty body, so tests of files
      // without a header use Lines instead.
      if (inHeader) {
         inHeader = line.find("Host offset from UTC is") == std::string::npos;
         continue;
      }
      body.push_back(std::regex_replace(line, prefix, ""));
   }
   return body;
}

// Compares whole lines, not parts of them, so the text must be exactly what Body leaves of a line.
size_t Count(const std::vector<std::string> &lines, const std::string &text)
{
   return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

// The stepped time in microseconds. It is a global because the clock is a plain function pointer:
// a lambda handed to LogFile_SetClock cannot capture a variable.
uint64_t gFakeNow;

// Moves everything the log derives a path from (HOME, TMPDIR and the host root) into the test's
// temporary directory, and attaches a capturing output so that the library's own warnings can be
// checked.
class LogFileTest : public filetest::TempDirTest {
 protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      // Both variables must be saved before the setenv calls below, or TearDown would put back the
      // test's own values.
      Save("HOME");
      Save("TMPDIR");
      mkdir(Path("root").c_str(), 0700);
      mkdir(Path("home").c_str(), 0700);
      mkdir(Path("tmp").c_str(), 0700);
      setenv("HOME", Path("home").c_str(), 1);
      setenv("TMPDIR", Path("tmp").c_str(), 1);   // the safe directory goes below it
      HostPath_SetRoot(Path("root").c_str());
      if (HavePreferences()) {
         Preference_Init();
      }
      // Lines logged while no output is attached wait in the log's ring. They are dropped before
      // the capture is added, so that it does not start with leftovers from earlier.
      Log_DiscardPending();
      ASSERT_TRUE(Log_AddOutput(&capture_.base));
   }

   void TearDown() override
   {
      // The log goes first, while the directories, the clock and the preference store it was
      // opened with are still there. This also lets go of capture_, which is destroyed with the
      // fixture.
      Log_Exit();
      LogFile_SetClock(nullptr);
      Log_SetModuleLevel(LOG_MODULE_DISKLIB, LOG_LEVEL_NONE);
      if (HavePreferences()) {
         Preference_Exit();
      }
      HostPath_SetRoot(nullptr);
      // An empty saved text stands for a variable that was not set, so it is removed again rather
      // than set to nothing.
      for (const auto &saved : env_) {
         if (saved.second.empty()) {
            unsetenv(saved.first.c_str());
         } else {
            setenv(saved.first.c_str(), saved.second.c_str(), 1);
         }
      }
      filetest::TempDirTest::TearDown();
   }

   // Copies the value into a string, because the pointer from getenv need not survive the setenv
   // calls that follow.
   void Save(const char *name)
   {
      const char *value = getenv(name);
      env_.push_back({name, value != nullptr ? value : ""});
   }

   /* Settings from "key=value" texts. */
   static Dictionary *Settings(const std::vector<std::string> &entries)
   {
      // The caller owns the dictionary and releases it with Dictionary_Free.
      Dictionary *dict = Dictionary_Create();
      for (const std::string &entry : entries) {
         Dictionary_DefineFromText(dict, entry.c_str(), nullptr);
      }
      return dict;
   }

   // Opens a log file from "key=value" texts, with the process configuration able to override
   // them. The result is nullptr when the file was refused, which several tests expect. The
   // dictionary is freed right after the call, so the tests also depend on the output not needing
   // it later.
   LogOutput *Open(const std::vector<std::string> &entries, const char *app = "tolvik",
                   bool cleanUp = false)
   {
      Dictionary *dict = Settings(entries);
      LogOutput *out = Log_InitWithFile(app, dict, Log_CfgInterface(), cleanUp);
      Dictionary_Free(dict);
      return out;
   }

   LogFileSettings SettingsOf(LogOutput *out)
   {
      // Starts from zeros, so that a failed query, which does not stop the test, still returns
      // defined values.
      LogFileSettings settings = {};
      EXPECT_TRUE(LogFile_GetSettings(out, &settings));
      return settings;
   }

   // Looks for a captured text equal to the whole of text, so the trailing newline of the warning
   // has to be given too.
   bool Warned(const std::string &text) const
   {
      std::vector<std::string> texts = capture_.Texts();
      return std::find(texts.begin(), texts.end(), text) != texts.end();
   }

   /* The per-user safe directory the generated names go into. */
   std::string SafeDir()
   {
      // The directory depends on TMPDIR, so this is of use only after SetUp has redirected it. An
      // empty result means that no safe directory could be had.
      char *dir = File_GetSafeTmpDir(true);
      std::string out = dir != nullptr ? dir : "";
      free(dir);
      return out;
   }

   logtest::Capture capture_{"cap"};
   // Name and former value of each changed variable, in the order saved.
   std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(LogFileTest, GeneratedAndConfiguredNames)
{
   if (!HavePreferences()) {
      GTEST_SKIP() << "built without the preference store";
   }
   std::string pid = std::to_string(getpid());
   // Each row is a set of settings and the path they must lead to: names built from suffix and
   // process id, then configured names with "$PID", "~" and "$HOME" replaced. In "vm$1" the dollar
   // sign starts no variable and must stay. In the last row the key that log.config names wins
   // over log.fileName.
   struct {
      std::vector<std::string> settings;
      std::string path;
   } cases[] = {
      {{"log.suffix=tolvik"}, SafeDir() + "/norvane-tolvik-" + pid + ".log"},
      {{}, SafeDir() + "/norvane-" + pid + ".log"},
      {{"log.suffix=tolvik", "log.systemAreaTemp=TRUE"},
       Path("root") + "/var/log/norvane/norvane-tolvik-" + pid + ".log"},
      {{"log.fileName=" + Path("my-$PID.log")}, Path("my-" + pid + ".log")},
      {{"log.fileName=~/my-$PID.log"}, Path("home") + "/my-" + pid + ".log"},
      {{"log.fileName=$HOME/my.log"}, Path("home") + "/my.log"},
      {{"log.fileName=" + Path("vm$1") + "/my.log"}, Path("vm$1") + "/my.log"},
      {{"log.config=tolvik.log.fileName", "log.fileName=" + Path("unused.log")},
       Path("configured.log")},
   };
   // The folder for the "vm$1" row and the preference for the log.config row have to be in place
   // before the loop opens those files.
   mkdir(Path("vm$1").c_str(), 0700);
   Preference_SetNonPersistent(("tolvik.log.fileName=" + Path("configured.log")).c_str(), true);
   for (const auto &c : cases) {
      LogOutput *out = Open(c.settings);
      ASSERT_NE(out, nullptr) << c.path;
      EXPECT_EQ(LogFile_GetPath(out), c.path);
      EXPECT_STREQ(Log_GetFileName(), c.path.c_str());
      EXPECT_TRUE(filetest::Exists(c.path)) << c.path;
      int fd = -1;
      EXPECT_TRUE(LogFile_GetDescriptor(out, &fd));
      EXPECT_GE(fd, 0);
      // Replacing the output with nothing takes it away, which makes room for the next row: a
      // second output named "file" would be refused.
      ASSERT_TRUE(Log_ReplaceOutput(out, nullptr, false));
   }

   // Neither the application nor the output name may be empty, and asking an output that is no
   // file output for its path gives nullptr.
   Dictionary *none = Settings({});
   EXPECT_EQ(LogFileVariables("", "file", none, nullptr), nullptr);   // empty application
   EXPECT_EQ(LogFileVariables("tolvik", "", none, nullptr), nullptr);
   Dictionary_Free(none);
   EXPECT_EQ(LogFile_GetPath(&capture_.base), nullptr);
}

TEST_F(LogFileTest, HeaderThenEveryLineWithItsPrefix)
{
   Log_SetProductInfo("Tolvik", "1.2.3", "4567", "debug");
   Log_SetProductInfo("Other", nullptr, nullptr, nullptr);   // the first one stays
   // Takes the capture away so that no output is left. Only then does the next line wait in the
   // ring and reach the file when it is opened.
   ASSERT_TRUE(Log_ReplaceOutput(&capture_.base, nullptr, false));
   Log("before the file\n");   // no output yet: waits in the log's ring

   LogOutput *out = Open({"log.fileName=" + Path("t.log"), "log.keepOld=0"});
   ASSERT_NE(out, nullptr);
   // The statistics record holds the addresses of these locals, so they must live until Log_Exit
   // has finished with the output. They are read only after that.
   uint64_t shortWrites = 0, notWritten = 0, written = 0, minMax[2] = {0, 0}, mean = 0;
   LogOutputStats stats = {&shortWrites, &notWritten, &written, minMax, &mean};
   EXPECT_TRUE(Log_SetOutputStats(out, &stats));
   Log("one\ntwo\n");
   Log_Level(LOG_ROUTE(0, LOG_DEBUG), "not at info\n");
   Log_Exit();
   EXPECT_GT(written, 0u);   // the waiting line and the two of the message
   EXPECT_EQ(shortWrites + notWritten, 0u);
   EXPECT_LE(minMax[0], minMax[1]);
   EXPECT_LE(mean, minMax[1]);

   std::vector<std::string> lines = Lines(ReadAll(Path("t.log")));
   // Five header lines and three body lines: the one that waited, "one" and "two".
   ASSERT_GE(lines.size(), 8u);
   std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z";
   // The pattern has to match the whole line after the stamp, not just occur in it.
   auto matches = [&](size_t i, const std::string &pattern) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex("^" + stamp + pattern + "$")))
         << lines[i];
   };
   matches(0, " In\\(05\\) \\S+ Log for Tolvik pid=" + std::to_string(getpid()) +
                 " version=1\\.2\\.3 build=4567 option=debug");
   matches(1, " In\\(05\\) \\S+ The host is x86_64\\.");
   matches(2, " In\\(05\\) \\S+ Host codepage=\\S+ encoding=\\S+");
   matches(3, " In\\(05\\) \\S+ Host is .+");
   matches(4, " In\\(05\\) \\S+ Host offset from UTC is [+-]\\d\\d:\\d\\d\\.");
   EXPECT_EQ(Body(Path("t.log")),
             (std::vector<std::string>{"before the file", "one", "two"}));
   // Index 7 is "two", the second line of a single message, and the "+" after its level marks it
   // as a continuation.
   EXPECT_NE(lines[7].find(" In(05)+ "), std::string::npos) << lines[7];

   // Without time stamps the creation time gets a line of its own.
   out = Open({"log.fileName=" + Path("plain.log"), "log.useTimeStamps=FALSE", "log.keepOld=0",
               "log.useThreadName=FALSE"});
   ASSERT_NE(out, nullptr);
   Log("plain\n");
   Log_Exit();
   lines = Lines(ReadAll(Path("plain.log")));
   // The five header lines, the extra one for the creation time and the message make seven. The
   // stamp that no longer starts each line appears inside the creation line.
   ASSERT_GE(lines.size(), 7u);
   EXPECT_TRUE(std::regex_match(lines[3], std::regex("^In\\(05\\) Log creation time is " +
                                                     stamp + "$")))
      << lines[3];
   // With both stamp and thread name switched off, only the level is left of the prefix.
   EXPECT_EQ(lines.back(), "In(05) plain");
}

TEST_F(LogFileTest, RotationAtStartKeepsOld)
{
   // Each file holds its own former name, so the content shows where it was moved. With three old
   // files kept, app.log becomes app-0.log, app-0 becomes app-1, app-1 becomes app-2, and what was
   // in app-2 is dropped.
   for (const char *name : {"app.log", "app-0.log", "app-1.log", "app-2.log"}) {
      WriteAll(Path(name), std::string(name) + "\n");
   }
   LogOutput *out = Open({"log.fileName=" + Path("app.log"), "log.keepOld=3"});
   ASSERT_NE(out, nullptr);
   Log_Exit();
   EXPECT_EQ(ReadAll(Path("app-0.log")), "app.log\n");
   EXPECT_EQ(ReadAll(Path("app-1.log")), "app-0.log\n");
   EXPECT_EQ(ReadAll(Path("app-2.log")), "app-1.log\n");
   EXPECT_FALSE(filetest::Exists(Path("app-3.log")));
   EXPECT_NE(ReadAll(Path("app.log")).find("Log for"), std::string::npos);
}

TEST_F(LogFileTest, AFileLeftAtTheNameStartsEmptyWithoutRotation)
{
   // 1000 lines of 11 bytes are 11000 bytes, far more than the header and one message. A file
   // written over from its start without being emptied would still show stale lines at its end.
   std::string stale;
   for (int i = 0; i < 1000; i++) {
      stale += "stale line\n";
   }
   WriteAll(Path("fixed.log"), stale);
   LogOutput *out = Open({"log.fileName=" + Path("fixed.log"), "log.keepOld=0"});
   ASSERT_NE(out, nullptr);
   Log("after\n");
   Log_Exit();
   const std::string text = ReadAll(Path("fixed.log"));
   EXPECT_EQ(text.find("stale"), std::string::npos);
   EXPECT_LT(text.find("Log for"), 100u);   /* the header opens the file */
   EXPECT_NE(text.find("after"), std::string::npos);
}

TEST_F(LogFileTest, RotationBySizeKeepsOld)
{
   LogOutput *out = Open({"log.fileName=" + Path("big.log"), "log.keepOld=2",
                          "log.rotateSize=50000", "log.throttleBytesPerSec=0"});
   ASSERT_NE(out, nullptr);
   EXPECT_TRUE(Warned("LogFileVariables: log.rotateSize (50000) is too small. Set to 100000.\n"));
   EXPECT_EQ(SettingsOf(out).rotateSize, 100000);
   EXPECT_EQ(SettingsOf(out).throttleBytesPerSec, -1);   // 0: never throttle

   // Each message is about 9 KB, so a 100000-byte file is full after some eleven of them. Three
   // rotations make three old files, of which keepOld=2 leaves two, so the list below has no
   // big-2.log.
   std::string chunk(9000, 'x');
   for (int i = 0; i < 40; i++) {   // about 360 KB: three rotations
      Log("%02d %s\n", i, chunk.c_str());
   }
   Log_Exit();
   EXPECT_EQ(filetest::List(dir_), (std::vector<std::string>{"big-0.log", "big-1.log",
                                                              "big.log", "home", "root",
                                                              "tmp"}));
   for (const char *name : {"big.log", "big-0.log", "big-1.log"}) {
      std::string text = ReadAll(Path(name));
      EXPECT_NE(Lines(text)[0].find(" Log for "), std::string::npos) << name;   // a header
      // A file may pass the limit by the one message that filled it: 9100 covers the 9000 letters,
      // the number and the line prefix.
      EXPECT_LE(text.size(), 100000u + 9100u) << name;
   }
   std::vector<std::string> last = Body(Path("big.log"));
   ASSERT_FALSE(last.empty());
   // The last message is number 39 and must be in the current file, not lost or left in a rotated
   // one.
   EXPECT_EQ(last.back().substr(0, 3), "39 ");

   // Log_Exit above also dropped the capture, so it is attached again to see the next warning.
   ASSERT_TRUE(Log_AddOutput(&capture_.base));
   out = Open({"log.fileName=" + Path("neg.log"), "log.rotateSize=-5"});
   ASSERT_NE(out, nullptr);
   EXPECT_TRUE(Warned("LogFileInt32: log.rotateSize (-5) is invalid. Set to 0.\n"));
   EXPECT_EQ(SettingsOf(out).rotateSize, 0);
}

TEST_F(LogFileTest, NothingAfterTheThresholdButOneMarker)
{
   LogOutput *out = Open({"log.fileName=" + Path("quiet.log"), "log.throttleThreshold=2000",
                          "log.noLogAfterThreshold=TRUE"});
   ASSERT_NE(out, nullptr);
   // Each message has 88 bytes before its prefix, so 40 of them are at least 3520 bytes and pass
   // the threshold of 2000. At most 22 whole messages fit below it, which with the marker stays
   // under the 25 checked further down.
   for (int i = 0; i < 40; i++) {
      Log("line %02d %s\n", i, std::string(80, 'y').c_str());
   }
   Log_Exit();
   std::vector<std::string> body = Body(Path("quiet.log"));
   EXPECT_EQ(Count(body, "<<< file Throttled >>>"), 1u);
   EXPECT_EQ(body.back(), "<<< file Throttled >>>");
   EXPECT_LT(body.size(), 25u);
   // The marker is written at level No(00), not at the level of the message it stands for.
   EXPECT_NE(ReadAll(Path("quiet.log")).find(" No(00) "), std::string::npos);
}

TEST_F(LogFileTest, ThrottlingByRateAndTheLinesKeptMeanwhile)
{
   // The clock is replaced before the file is opened, so that the output's own times start from
   // the stepped clock and no test run has to wait.
   gFakeNow = 1000000000;
   LogFile_SetClock([] { return gFakeNow; });
   LogOutput *out = Open({"log.fileName=" + Path("rate.log"), "log.throttleThreshold=100",
                          "log.throttleBytesPerSec=1000"});
   ASSERT_NE(out, nullptr);

   Log("fast but early\n");   // checked only every 5 seconds
   gFakeNow += 5000000;
   // 10000 bytes in the five seconds just stepped are twice the permitted 1000 bytes a second, and
   // the threshold of 100 bytes is passed as well.
   Log("burst %s\n", std::string(10000, 'b').c_str());   // 2000 bytes a second
   Log("meanwhile\n");
   // Only 30 of the 60 seconds have gone by, so the next message is held back. The second step of
   // 30 seconds completes them, and the rate is then low enough to end the throttling.
   gFakeNow += 30000000;
   Log("still throttled\n");   // a throttled output looks again after 60 seconds
   gFakeNow += 30000000;
   Log("calm again\n");
   Log_Exit();

   std::vector<std::string> body = Body(Path("rate.log"));
   // Five messages and one marker: nothing was lost, the end of throttling adds no line of its
   // own, and the replayed lines come before the one that ended it.
   ASSERT_EQ(body.size(), 6u);
   EXPECT_EQ(body[0], "fast but early");
   EXPECT_EQ(body[1], "<<< file Throttled >>>");
   EXPECT_EQ(body[2].substr(0, 6), "burst ");   // replayed when throttling ended
   EXPECT_EQ(body[3], "meanwhile");
   EXPECT_EQ(body[4], "still throttled");
   EXPECT_EQ(body[5], "calm again");
}

TEST_F(LogFileTest, AppendContinuesWithoutHeaderAndCountsTowardsTheThreshold)
{
   // The 16 bytes already in the file are above the threshold of 10, so the very first message is
   // replaced by the marker. If appending counted from zero, "dropped" would be let through.
   WriteAll(Path("cont.log"), "earlier content\n");
   LogOutput *out = Open({"log.fileName=" + Path("cont.log"), "log.append=TRUE",
                          "log.throttleThreshold=10", "log.noLogAfterThreshold=TRUE"});
   ASSERT_NE(out, nullptr);
   EXPECT_TRUE(SettingsOf(out).append);
   Log("dropped\n");
   Log_Exit();
   std::vector<std::string> lines = Lines(ReadAll(Path("cont.log")));
   // The old line and the marker, and no header between them. Body would find no header end here
   // and return nothing.
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0], "earlier content");
   EXPECT_NE(lines[1].find("<<< file Throttled >>>"), std::string::npos);
}

TEST_F(LogFileTest, PlantedLinksAndOddFilesAreRefused)
{
   // One link leads to an existing file and one to nothing. Following the first would damage the
   // victim, following the second would create "nowhere"; both outcomes are checked at the end.
   WriteAll(Path("victim"), "keep me\n");
   ASSERT_EQ(symlink(Path("victim").c_str(), Path("link.log").c_str()), 0);
   ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling.log").c_str()), 0);
   mkdir(Path("dir.log").c_str(), 0700);

   EXPECT_EQ(Open({"log.fileName=" + Path("link.log"), "log.keepOld=0"}), nullptr);
   EXPECT_TRUE(Warned("Log file '" + Path("link.log") + "' is a symbolic link.\n"));
   EXPECT_EQ(Open({"log.fileName=" + Path("dangling.log"), "log.keepOld=0"}), nullptr);
   // Appending takes a different path from starting afresh, so the link has to be refused there as
   // well.
   EXPECT_EQ(Open({"log.fileName=" + Path("link.log"), "log.append=TRUE", "log.keepOld=0"}),
             nullptr);
   EXPECT_EQ(Open({"log.fileName=" + Path("dir.log")}), nullptr);
   EXPECT_TRUE(
      Warned("Rejecting '" + Path("dir.log") + "' because it is not an acceptable type.\n"));

   EXPECT_EQ(ReadAll(Path("victim")), "keep me\n");
   EXPECT_FALSE(filetest::Exists(Path("nowhere")));
}

TEST_F(LogFileTest, NewFilesAreNeverWritableByOthers)
{
   // A umask of 0 takes nothing away, so the modes checked below are the library's own choice and
   // not the effect of the test's environment.
   mode_t old = umask(0);
   LogOutput *plain = Open({"log.fileName=" + Path("plain.log")});
   ASSERT_NE(plain, nullptr);
   Log_Exit();
   // 438 is the decimal form of 0666. The file ends up as 0664: the write bit for others is taken
   // out even when asked for.
   LogOutput *open = Open({"log.fileName=" + Path("open.log"), "log.permissions=438"});
   ASSERT_NE(open, nullptr);   // 0666 asked for
   Log_Exit();
   umask(old);
   EXPECT_EQ(filetest::ModeOf(Path("plain.log")), 0640u);
   EXPECT_EQ(filetest::ModeOf(Path("open.log")), 0664u);
}

TEST_F(LogFileTest, AFullDiskLosesLinesAndSaysHowMany)
{
   // Runs in a child process because the file size limit and the signal setting apply to the whole
   // process and would disturb other tests.
   int status = filetest::RunChild([this] {
      // Passing the size limit raises SIGXFSZ, which would end the child. Ignored, it lets the
      // write fail with an error that the log can report.
      signal(SIGXFSZ, SIG_IGN);
      if (Open({"log.fileName=" + Path("full.log")}) == nullptr) {
         return 1;
      }
      struct rlimit limit;
      getrlimit(RLIMIT_FSIZE, &limit);
      struct rlimit small = limit;
      // Leaves room for 10 more bytes, which the 200 letters below cannot fit into. Only the soft
      // limit is lowered, so the process may raise it again.
      small.rlim_cur = static_cast<rlim_t>(filetest::ReadAll(Path("full.log")).size() + 10);
      setrlimit(RLIMIT_FSIZE, &small);
      Log("%s\n", std::string(200, 'z').c_str());   // does not fit
      setrlimit(RLIMIT_FSIZE, &limit);
      Log("room again\n");
      Log_Exit();
      return 0;
   });
   ASSERT_EQ(status, 0);
   std::vector<std::string> body = Body(Path("full.log"));
   ASSERT_GE(body.size(), 2u);
   // The pattern allows text before ">>>", since the few bytes that still fitted may stand in
   // front of the report on the same line.
   EXPECT_TRUE(std::regex_match(body[body.size() - 2],
                                std::regex("^.*>>> Error writing log, \\d+ bytes discarded\\. "
                                           "Disk full\\?$")))
      << body[body.size() - 2];
   EXPECT_EQ(body.back(), "room again");
}

TEST_F(LogFileTest, OldFilesOfDeadProcessesBeyondKeepOldGo)
{
   std::string dir = SafeDir();
   ASSERT_FALSE(dir.empty());
   // Process ids above the kernel's limit never exist: those writers are dead.
   std::vector<std::string> dead;
   for (int i = 0; i < 5; i++) {
      std::string path = dir + "/norvane-tolvik-" + std::to_string(4194400 + i) + ".log";
      WriteAll(path, "old\n");
      // Modification times 100 seconds apart make dead[0] the oldest and dead[4] the newest, so it
      // is clear which ones have to go.
      struct timespec times[2] = {{1000000 + i * 100, 0}, {1000000 + i * 100, 0}};
      utimensat(AT_FDCWD, path.c_str(), times, 0);
      dead.push_back(path);
   }
   std::string live = dir + "/norvane-tolvik-1.log";   // init never dies
   WriteAll(live, "live\n");
   std::string other = dir + "/norvane-brennet-4194500.log";   // another prefix
   WriteAll(other, "other\n");
   // Names that only look like an old file of ours, and a folder that is
   // named like one: none of them is an old file.
   std::vector<std::string> lookAlikes;
   // The names differ from a real one by a letter before the number, a longer suffix, a letter in
   // front, a missing dash, a byte outside ASCII, and the process id 0.
   for (const char *name : {"norvane-tolvik-x4194410.log", "norvane-tolvikk-4194411.log",
                            "xnorvane-tolvik-4194412.log", "norvane-tolvik4194413.log",
                            "norvane-tolvik-\xff" "4194414.log", "norvane-tolvik-0.log"}) {
      lookAlikes.push_back(dir + "/" + name);
      WriteAll(lookAlikes.back(), "look-alike\n");
   }
   lookAlikes.push_back(dir + "/norvane-tolvik-4194415.log");
   ASSERT_EQ(mkdir(lookAlikes.back().c_str(), 0700), 0);

   // Five old files of dead processes against keepOld=3: the two oldest go during the opening
   // itself, because cleanUp is set.
   LogOutput *out = Open({"log.suffix=tolvik", "log.keepOld=3"}, "tolvik", true);
   ASSERT_NE(out, nullptr);
   EXPECT_FALSE(filetest::Exists(dead[0]));
   EXPECT_FALSE(filetest::Exists(dead[1]));
   for (int i = 2; i < 5; i++) {
      EXPECT_TRUE(filetest::Exists(dead[i])) << dead[i];
   }
   EXPECT_TRUE(filetest::Exists(live));
   EXPECT_TRUE(filetest::Exists(other));
   for (const std::string &path : lookAlikes) {
      EXPECT_TRUE(filetest::Exists(path)) << path;
   }
   EXPECT_FALSE(Log_RemoveOldLogFiles(out, nullptr, nullptr));   // nothing beyond 3 now

   // A matcher of the caller's decides what is an old file.
   EXPECT_TRUE(Log_RemoveOldLogFiles(
      out,
      [](const char *name, const char *prefix, int *pid) {
         if (strncmp(name, prefix, strlen(prefix)) != 0) {
            return false;
         }
         *pid = 4194500;
         return true;
      },
      "norvane-"));
   EXPECT_TRUE(filetest::Exists(LogFile_GetPath(out)));   // our own process lives
   Log_Exit();

   // A configured name is never cleaned up.
   out = Open({"log.fileName=" + Path("c.log"), "log.keepOld=1"});
   ASSERT_NE(out, nullptr);
   EXPECT_FALSE(Log_RemoveOldLogFiles(out, nullptr, nullptr));
}

TEST_F(LogFileTest, ConfigurationOverridesOnlyWhenItDiffersFromTheDefault)
{
   if (!HavePreferences()) {
      GTEST_SKIP() << "built without the preference store";
   }
   // The program's own 30 stands against a preference of the default 3.
   Preference_SetNonPersistent("log.keepOld=3", true);
   // The preference of 3 equals the built-in default and so does not count as a choice. That
   // leaves the program's 30 in force; a preference of 5, further down, does override it.
   LogOutput *out = Open({"log.fileName=" + Path("k.log"), "log.keepOld=30"});
   ASSERT_NE(out, nullptr);
   EXPECT_EQ(SettingsOf(out).keepOld, 30);
   Log_Exit();

   // Closing and reopening the store clears the preference set above.
   Preference_Exit();
   Preference_Init();
   Preference_SetNonPersistent("log.keepOld=5", true);
   Preference_SetNonPersistent("log.useOpID=TRUE", true);
   Preference_SetNonPersistent("tolvik.log.throttleThreshold=1234", true);
   Preference_SetNonPersistent("log.filter.minLogLevel.disklib=debug3", true);
   Preference_SetNonPersistent("tolvik.LOG.filter.minLogLevel.snapshot=warning", true);
   Preference_SetNonPersistent("tolvik.log.fileLevel=warning", true);
   out = Open({"log.fileName=" + Path("k.log"), "log.keepOld=30"});
   ASSERT_NE(out, nullptr);
   LogFileSettings settings = SettingsOf(out);
   EXPECT_EQ(settings.keepOld, 5);
   EXPECT_EQ(settings.throttleThreshold, 1234);
   EXPECT_TRUE(settings.useOpID);
   // The module level "debug3" is read as 11. The snapshot level is found although its key is
   // written with "LOG" in capitals and the application's name in front.
   EXPECT_EQ(Log_GetModuleLevel(LOG_MODULE_DISKLIB), 11);
   EXPECT_EQ(Log_GetModuleLevel(LOG_MODULE_SNAPSHOT), LOG_WARNING);

   Log("info is below the file's level\n");
   Warning("a warning\n");
   // The file's level is warning, yet this debug line is written, because the module's own level
   // of debug3 lets it through.
   Log_Level(LOG_ROUTE(LOG_MODULE_DISKLIB, LOG_DEBUG_03), "disk detail\n");
   Log_Exit();
   // With log.useOpID on, lines carry one more field after the thread name. It is "-" here and
   // remains after Body has taken off the prefix.
   EXPECT_EQ(Body(Path("k.log")), (std::vector<std::string>{"- a warning", "- disk detail"}));
}

/* Each setting, set alone in the preference store in its plain or its
 * application form (in any case), is read; keys that only look alike leave
 * every setting at its default. */
TEST_F(LogFileTest, ASettingSetAloneInEitherFormIsReadAndLookAlikesAreNot)
{
   if (!HavePreferences()) {
      GTEST_SKIP() << "built without the preference store";
   }
   struct Case {
      const char *preference;
      int32_t keepOld, threshold;
      bool useOpID, syncAfterWrite;
   };
   // The other columns of a row hold the defaults: 3 files, a threshold of 1000000 and both
   // switches off. The last four rows are the look-alikes: "logs" for "log", another application's
   // name, and a key without "log." in front.
   const Case cases[] = {
      {"log.keepOld=7", 7, 1000000, false, false},
      {"tolvik.log.keepOld=8", 8, 1000000, false, false},
      {"LOG.useOpID=TRUE", 3, 1000000, true, false},
      {"Tolvik.Log.syncAfterWrite=TRUE", 3, 1000000, false, true},
      {"log.throttleThreshold=99", 3, 99, false, false},
      {"tolvik.log.throttleThreshold=98", 3, 98, false, false},
      {"logs.keepOld=9", 3, 1000000, false, false},
      {"tolvik.logs.useOpID=TRUE", 3, 1000000, false, false},
      {"brennet.log.keepOld=6", 3, 1000000, false, false},
      {"keepOld=5", 3, 1000000, false, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.preference);
      // The store is emptied in each round, so that the one preference under test is alone in it.
      Preference_Exit();
      Preference_Init();
      Preference_SetNonPersistent(c.preference, true);
      LogOutput *out = Open({"log.fileName=" + Path("s.log")});
      ASSERT_NE(out, nullptr);
      LogFileSettings settings = SettingsOf(out);
      EXPECT_EQ(settings.keepOld, c.keepOld);
      EXPECT_EQ(settings.throttleThreshold, c.threshold);
      EXPECT_EQ(settings.useOpID, c.useOpID);
      EXPECT_EQ(settings.syncAfterWrite, c.syncAfterWrite);
      Log_Exit();
   }
}

TEST_F(LogFileTest, InitWithPathAndReplacingWithTheOldContent)
{
   LogOutput *first = Log_InitWithPath("tolvik", nullptr, Path("first.log").c_str());
   ASSERT_NE(first, nullptr);
   Log("kept across the replacement\n");

   Dictionary *dict = Settings({"log.fileName=" + Path("second.log"), "log.keepOld=0"});
   LogOutput *second = LogFileVariables("tolvik", "file", dict, nullptr);
   Dictionary_Free(dict);
   ASSERT_NE(second, nullptr);
   // The refusal leaves second usable: it is not attached, but the next call can still put it in
   // the place of first.
   EXPECT_FALSE(Log_AddOutput(second));   // a second "file" output is refused
   // With the last argument true, what first had written is carried over into second. The body
   // check expects the earlier message ahead of the later one, and first.log is gone afterwards.
   ASSERT_TRUE(Log_ReplaceOutput(first, second, true));
   Log("after\n");
   Log_Exit();

   EXPECT_FALSE(filetest::Exists(Path("first.log")));
   EXPECT_EQ(Body(Path("second.log")),
             (std::vector<std::string>{"kept across the replacement", "after"}));
}

}  // namespace
