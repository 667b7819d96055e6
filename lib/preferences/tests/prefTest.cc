// The preference store: the six layers answer in their order from files
// found through the host-path seam and HOME, defaults stick, the
// non-persistent layer, the user-file switches and the dump.
#include "preferences/preference.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log/tests/logCapture.h"
#include "system/hostPath.h"
#include "testsupport/testFiles.h"

namespace {

using filetest::Take;

const std::string kLayers = std::string(NORVANE_TEST_DATA) + "/layers";

bool HasLine(const logtest::Capture &out, const std::string &text)
{
   std::vector<std::string> texts = out.Texts();
   return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class PreferenceTest : public filetest::TempDirTest {
 protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      const char *home = getenv("HOME");
      savedHome_ = home != nullptr ? home : "";
      Log_DiscardPending();
      ASSERT_TRUE(Log_AddOutput(&log_.base));
   }

   void TearDown() override
   {
      Preference_Exit();
      Log_Exit();
      HostPath_SetRoot(nullptr);
      setenv("HOME", savedHome_.c_str(), 1);
      unsetenv("TEST_PREF_VAR");
      filetest::TempDirTest::TearDown();
   }

   /* The committed fixture tree: every layer file present. */
   void UseFixtureTree()
   {
      HostPath_SetRoot((kLayers + "/host").c_str());
      setenv("HOME", (kLayers + "/home").c_str(), 1);
   }

   /* An empty root and home below the test's directory; files added with
    * Write. */
   void UseTempTree()
   {
      mkdir(Path("root").c_str(), 0700);
      mkdir(Path("home").c_str(), 0700);
      HostPath_SetRoot(Path("root").c_str());
      setenv("HOME", Path("home").c_str(), 1);
   }

   void Write(const std::string &relative, const std::string &text)
   {
      std::string path = Path(relative);
      std::string dir = path.substr(0, path.rfind('/'));
      ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
      filetest::WriteAll(path, text);
   }

   logtest::Capture log_{"cap"};
   std::string savedHome_;
};

TEST_F(PreferenceTest, SixLayersAnswerInTheirOrder)
{
   UseFixtureTree();
   ASSERT_TRUE(Preference_Init());
   Preference_SetNonPersistent("test.layer0=nonPersistent", true);
   Preference_SetNonPersistent("test.layer1=nonPersistent", true);

   // test.layerN is set in layer N and every layer after it.
   const char *expected[PREFERENCE_LAYER_COUNT] = {
      "global", "nonPersistent", "userPreferences", "userDefaults", "hostDefaults",
      "siteDefaults",
   };
   for (int layer = 0; layer < PREFERENCE_LAYER_COUNT; layer++) {
      std::string key = "test.layer" + std::to_string(layer);
      EXPECT_EQ(Take(Preference_GetString("unset", key.c_str())), expected[layer]) << key;
      EXPECT_FALSE(Preference_NotSet(key.c_str())) << key;
   }

   // Typed reads of raw file values, and the library directory the files
   // were found under.
   EXPECT_EQ(Preference_GetLong(0, "test.number"), 42);
   EXPECT_EQ(Preference_GetInt64(0, "test.big"), 8589934592LL);
   EXPECT_DOUBLE_EQ(Preference_GetDouble(0, "test.ratio"), 2.5);
   EXPECT_EQ(Preference_GetTriState(1, "test.tri"), -1);
   EXPECT_TRUE(Preference_GetBool(false, "test.flag"));
   EXPECT_EQ(Take(Preference_GetString(nullptr, "libdir")), kLayers + "/host/usr/lib/norvane");

   setenv("TEST_PREF_VAR", "tolvik", 1);
   EXPECT_EQ(Take(Preference_GetPathName(nullptr, "test.path")),
             kLayers + "/home/logs/tolvik.log");
   EXPECT_EQ(Preference_GetPathName(nullptr, "test.absent"), nullptr);
}

TEST_F(PreferenceTest, WithoutUserFilesTheHostAnswers)
{
   UseFixtureTree();
   Preference_InitNoUserFiles();
   EXPECT_EQ(Take(Preference_GetString(nullptr, "test.layer2")), "hostDefaults");
   EXPECT_EQ(Take(Preference_GetString(nullptr, "test.layer3")), "hostDefaults");
   EXPECT_EQ(Preference_GetPathName(nullptr, "test.path"), nullptr);
   Preference_Init();   // a store exists: nothing happens
   EXPECT_EQ(Take(Preference_GetString(nullptr, "test.layer2")), "hostDefaults");
}

TEST_F(PreferenceTest, WithoutFilesTheFirstDefaultSticks)
{
   UseTempTree();
   Preference_Init();
   EXPECT_TRUE(HasLine(log_, "PREF Optional preferences file not found at " + Path("root") +
                                "/etc/norvane/config. Using default values.\n"));
   EXPECT_TRUE(HasLine(log_, "PREF Optional preferences file not found at " + Path("home") +
                                "/.norvane/preferences. Using default values.\n"));

   EXPECT_EQ(Preference_GetLong(30, "log.keepOld"), 30);
   EXPECT_EQ(Preference_GetLong(40, "log.keepOld"), 30);
   EXPECT_TRUE(Preference_NotSet("log.keepOld"));   // a default is no setting

   EXPECT_FALSE(Preference_GetBool(false, "test.bool"));   // leaves nothing behind
   EXPECT_TRUE(Preference_GetBool(true, "test.bool"));
   EXPECT_EQ(Take(Preference_GetString("first", "test.text")), "first");
   EXPECT_EQ(Take(Preference_GetString("second", "test.text")), "first");
   EXPECT_EQ(Take(Preference_GetString(nullptr, "libdir")), Path("root") + "/usr/lib/norvane");
}

TEST_F(PreferenceTest, DisabledUserPreferencesAreNotRead)
{
   UseTempTree();
   Write("root/etc/norvane/config", "disableUserPreferences = \"TRUE\"\n");
   Write("home/.norvane/preferences", "test.user = \"read\"\n");
   Write("home/.norvane/config", "test.user = \"read\"\n");
   Preference_Init();
   EXPECT_TRUE(HasLine(
      log_, "PREF Disabling user preferences because disableUserPreferences is set.\n"));
   EXPECT_EQ(Take(Preference_GetString("not read", "test.user")), "not read");
}

TEST_F(PreferenceTest, WithoutAHomeNoUserFileIsRead)
{
   UseTempTree();
   Write("cwd/~/.norvane/preferences", "test.user = \"read\"\n");
   Write("cwd/~/.norvane/config", "test.user = \"read\"\n");
   char *cwd = getcwd(nullptr, 0);
   ASSERT_EQ(chdir(Path("cwd").c_str()), 0);
   unsetenv("HOME");
   Preference_Init();
   EXPECT_EQ(Take(Preference_GetString("not read", "test.user")), "not read");
   EXPECT_TRUE(HasLine(log_, "PREF Not reading ~/.norvane/preferences: there is no home "
                             "directory.\n"));
   EXPECT_EQ(chdir(cwd), 0);
   free(cwd);
}

TEST_F(PreferenceTest, LibdirAndBrokenFiles)
{
   UseTempTree();
   // libdir moves the global and site files; the broken user file keeps
   // what was read before its bad line.
   Write("root/etc/norvane/config", "libdir = \"" + Path("lib") + "\"\n");
   Write("lib/settings", "test.where = \"global\"\n");
   Write("lib/config", "test.site = \"site\"\n");
   Write("home/.norvane/preferences", "test.good = \"1\"\nthis is not a line\n");
   Preference_Init();
   EXPECT_EQ(Take(Preference_GetString(nullptr, "test.where")), "global");
   EXPECT_EQ(Take(Preference_GetString(nullptr, "test.site")), "site");
   EXPECT_EQ(Preference_GetLong(0, "test.good"), 1);
   EXPECT_TRUE(HasLine(log_, "PREF Optional preferences file not found at " + Path("home") +
                                "/.norvane/preferences. Using default values.\n"));
}

TEST_F(PreferenceTest, NonPersistentEntries)
{
   UseTempTree();
   Preference_Init();
   Preference_SetNonPersistent("a=2", false);
   Preference_SetNonPersistent("a=1", false);
   EXPECT_EQ(Preference_GetLong(0, "a"), 2);
   Preference_SetNonPersistent("a=1", true);
   EXPECT_EQ(Preference_GetLong(0, "a"), 1);

   Preference_SetNonPersistent("b = 3", true);   // the name is not trimmed
   EXPECT_EQ(Take(Preference_GetString(nullptr, "b ")), " 3");
   EXPECT_TRUE(Preference_NotSet("b"));
}

TEST_F(PreferenceTest, EarlyReadsAnswerTheirDefault)
{
   int32_t fallback = 7;
   EXPECT_EQ(PreferenceGet(&fallback, DICT_INT32, "test.early"), &fallback);
   EXPECT_EQ(Preference_GetLong(8, "test.early"), 8);
   EXPECT_EQ(Take(Preference_GetString("x", "test.early")), "x");
   EXPECT_TRUE(Preference_NotSet("test.early"));
   EXPECT_TRUE(HasLine(log_, "PREF early PreferenceGet(test.early), using default\n"));

   UseTempTree();
   Preference_Init();
   Preference_Exit();   // after the exit, defaults again
   EXPECT_EQ(Preference_GetLong(9, "test.early"), 9);
}

// The change count moves on whenever an answer may have changed, and only
// then: a reader that keeps an answer under it never misses a change.
TEST_F(PreferenceTest, TheChangeCountMovesOnWhenAnAnswerMayChange)
{
   EXPECT_EQ(Preference_ChangeCount(), 0u);
   UseTempTree();
   struct Step {
      const char *what;
      std::function<void()> act;
      bool moves;
   } steps[] = {
      {"init", [] { Preference_Init(); }, true},
      {"bool default", [] { Preference_GetBool(true, "test.b"); }, false},
      {"zero default", [] { Preference_GetLong(0, "test.n"); }, false},
      {"default left", [] { Preference_GetLong(5, "test.n"); }, true},
      {"read again", [] { Preference_GetLong(6, "test.n"); }, false},
      {"text left", [] { free(Preference_GetString("x", "test.t")); }, true},
      {"entry", [] { Preference_SetNonPersistent("test.n=8", true); }, true},
      {"kept entry", [] { Preference_SetNonPersistent("test.n=9", false); }, false},
      {"read entry", [] { Preference_GetLong(0, "test.n"); }, false},
      {"dump", [] { Preference_Log(); }, false},
   };
   uint64_t before = Preference_ChangeCount();
   for (const Step &step : steps) {
      step.act();
      uint64_t now = Preference_ChangeCount();
      EXPECT_NE(now, 0u) << step.what;
      EXPECT_EQ(now != before, step.moves) << step.what;
      before = now;
   }
   EXPECT_EQ(Preference_GetLong(0, "test.n"), 8);
   Preference_Exit();
   EXPECT_EQ(Preference_ChangeCount(), 0u);
   Preference_Init();
   EXPECT_NE(Preference_ChangeCount(), before);
}

// Threads that keep reading (as a poll thread does on every turn) while
// the store is taken out and made again: no read meets a freed store or
// lock, and each answers either the file's value or its default.
TEST_F(PreferenceTest, ReadersRaceRestarts)
{
   UseTempTree();
   Write("root/etc/norvane/config", "test.number = \"42\"\n");
   Preference_Init();
   std::atomic<bool> stop{false};
   std::atomic<int> wrong{0};
   std::atomic<int> reads{0};
   std::vector<std::thread> readers;
   for (int i = 0; i < 2; i++) {
      readers.emplace_back([&] {
         while (!stop.load()) {
            reads++;
            std::this_thread::yield();
            // Typed reads without a store log that they answered the
            // default: they wait for the next one.
            if (Preference_NotSet("test.number") || !Preference_HasPrefix("test.")) {
               continue;
            }
            int32_t n = Preference_GetLong(7, "test.number");
            std::string text = Take(Preference_GetString("7", "test.number"));
            wrong += (n != 42 && n != 7) || (text != "42" && text != "7");
         }
      });
   }
   for (int round = 0; round < 200; round++) {
      int before = reads.load();
      while (reads.load() < before + 3) {
         std::this_thread::yield();
      }
      Preference_Exit();
      Preference_Init();
   }
   stop = true;
   for (std::thread &t : readers) {
      t.join();
   }
   EXPECT_EQ(wrong.load(), 0);
   EXPECT_EQ(Preference_GetLong(0, "test.number"), 42);
}

TEST_F(PreferenceTest, TheDumpNamesEachLayerAndHidesNothingElse)
{
   UseFixtureTree();
   Preference_InitNoUserFiles();
   Preference_SetNonPersistent("test.np=1", true);
   log_.lines.clear();
   Preference_Log();

   std::vector<std::string> headers;
   for (const std::string &text : log_.Texts()) {
      if (text.rfind("DICT --- ", 0) == 0) {
         headers.push_back(text);
      }
   }
   std::string root = kLayers + "/host";
   EXPECT_EQ(headers, (std::vector<std::string>{
                         "DICT --- GLOBAL SETTINGS " + root + "/usr/lib/norvane/settings\n",
                         "DICT --- NON PERSISTENT \n",
                         "DICT --- HOST DEFAULTS " + root + "/etc/norvane/config\n",
                         "DICT --- SITE DEFAULTS " + root + "/usr/lib/norvane/config\n",
                      }));
   bool sawEntry = false;
   for (const std::string &text : log_.Texts()) {
      sawEntry |= text.find("test.np") != std::string::npos;
   }
   EXPECT_TRUE(sawEntry);
}

}  // namespace
