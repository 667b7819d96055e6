// brennet speaks the user's language: the API's start loads the message
// catalogue of the language the environment names.
#include <stdlib.h>
#include <sys/stat.h>

#include "brennetRun.h"

namespace {

// Runs the same failing host connection twice, under LANG de_DE.UTF-8 and then C, and compares the
// first line printed, so the message language is the one thing that may differ. The German locale
// is built first because a machine without its sources has to skip the test, not fail it.
class BrennetLocale : public brennettest::World {
protected:
   void TearDown() override
   {
      unsetenv("LOCPATH");
      unsetenv("LANG");
      World::TearDown();
   }

   /* Builds the locale into the test's own directory; FALSE when this
    * machine cannot. */
   bool BuildLocale(const std::string &name)
   {
      size_t dot = name.find('.');
      // "de_DE.UTF-8" splits at the dot into the locale source "de_DE" and the character map
      // "UTF-8".
      std::string cmd = "localedef -i " + name.substr(0, dot) + " -f " + name.substr(dot + 1) +
                        " " + Path("locales/" + name) + " >/dev/null 2>&1";
      mkdir(Path("locales").c_str(), 0700);
      return system(cmd.c_str()) == 0;
   }
};

TEST_F(BrennetLocale, MessagesComeFromTheUsersCatalogue)
{
   if (!BuildLocale("de_DE.UTF-8")) {
      GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here";
   }
   for (const char *sub : {"root/usr", "root/usr/lib", "root/usr/lib/norvane",
                           "root/usr/lib/norvane/messages", "root/usr/lib/norvane/messages/de"}) {
      // mkdir makes one level at a time, so the list names parents before children.
      mkdir(Path(sub).c_str(), 0700);
   }
   testsupport::WriteAll(Path("root/usr/lib/norvane/messages/de/norvane.xlmq"),
                         "msg.brennet.err.failedHostConnect = "
                         "\"Keine Verbindung zum Host.\"\n");
   setenv("LOCPATH", Path("locales").c_str(), 1);

   setenv("LANG", "de_DE.UTF-8", 1);
   brennettest::Result german = Run({"-h", "somehost", "list"});
   EXPECT_EQ(german.status, 255);
   // Keeps the first line with its newline; without a newline, npos + 1 wraps to 0 and the empty
   // string fails the comparison.
   EXPECT_EQ(german.out.substr(0, german.out.find('\n') + 1), "Keine Verbindung zum Host.\n")
      << german.out << german.err;

   setenv("LANG", "C", 1);
   brennettest::Result english = Run({"-h", "somehost", "list"});
   EXPECT_EQ(english.out.substr(0, english.out.find('\n') + 1), "Unable to connect to host.\n")
      << english.out << english.err;
}

} // namespace
