/*
 * The process configuration getters over the preference store: formatted
 * keys, defaults that leave nothing behind, refused over-long keys, and the
 * VM-process operations that end the process.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "file/file.h"
#include "system/hostPath.h"
#include "preferences/preference.h"

namespace {

// Fills the preference store with non-persistent settings and checks what the process
// configuration getters make of them. SetUp points host paths at an empty temporary directory
// before it starts the store, so files of the real host do not affect the results; TearDown stops
// the store before it resets the root and deletes the directory.
class ConfigTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
      char pattern[] = "/tmp/configtest.XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      root_ = pattern;
      HostPath_SetRoot(root_.c_str());   /* no host file exists under it */
      Preference_InitNoUserFiles();
   }
   void TearDown() override
   {
      Preference_Exit();
      HostPath_SetRoot(nullptr);
      File_DeleteDirectoryTree(root_.c_str());
   }

   std::string root_;
};

TEST_F(ConfigTest, GettersFormatTheirKeys)
{
   EXPECT_FALSE(Config_GetBool(false, "msg.autoAnswer"));
   // Reading with a default must not create the entry, so the key still counts as not set.
   EXPECT_TRUE(Config_NotSet("msg.autoAnswer"));
   EXPECT_EQ(Config_GetString(nullptr, "answer.%s", "msg.id"), nullptr);

   Preference_SetNonPersistent("tarn.numPollThreads=3", true);
   Preference_SetNonPersistent("product.name=Norvane", true);
   Preference_SetNonPersistent("ratio=0.5", true);
   Preference_SetNonPersistent("mode=auto", true);
   EXPECT_EQ(Config_GetLong(1, "%s.%s", "tarn", "numPollThreads"), 3);
   EXPECT_EQ(Config_GetInt64(1, "tarn.numPollThreads"), 3);
   EXPECT_DOUBLE_EQ(Config_GetDouble(0, "ratio"), 0.5);
   // "auto" reads as -1, the state that Config_TriStateOr replaces with its default.
   EXPECT_EQ(Config_GetTriState(0, "mode"), -1);
   EXPECT_FALSE(Config_NotSet("%s.name", "product"));
   char *name = Config_GetStringPlain("x", "product.name");
   EXPECT_STREQ(name, "Norvane");
   free(name);
   char *path = Config_GetPathName(nullptr, "nothing.here");
   EXPECT_EQ(path, nullptr);
}

TEST_F(ConfigTest, TriStateOr)
{
   EXPECT_EQ(Config_TriStateOr(1, -1), 1);
   // 0 is an explicit choice and must not give way to the default 1.
   EXPECT_EQ(Config_TriStateOr(1, 0), 0);
   EXPECT_EQ(Config_TriStateOr(0, 1), 1);
}

TEST_F(ConfigTest, OverlongKeysAreRefused)
{
   std::string stem(CONFIG_KEY_SIZE, 'k');
   std::string text = stem + "a=1";
   Preference_SetNonPersistent(text.c_str(), true);
   /* Cut at the buffer, "...kb" would read the setting of "...ka". */
   EXPECT_EQ(Config_GetLong(9, "%sb", stem.c_str()), 9);
   // Even the exact name that was set to 1 answers 9: the key is refused before the store is
   // asked.
   EXPECT_EQ(Config_GetLong(9, "%sa", stem.c_str()), 9);
   EXPECT_TRUE(Config_NotSet("%sb", stem.c_str()));
   char *s = Config_GetString("d", "%s", stem.c_str());
   EXPECT_STREQ(s, "d");
   free(s);
}

TEST(ConfigDeathTest, VmProcessOperationsEndTheProcess)
{
   // This style runs the test program anew for each death check instead of only forking, which
   // matters once threads exist.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(Config_SetString("x", "a"), "NOT_IMPLEMENTED");
   EXPECT_DEATH(Config_SetBool(true, "a"), "NOT_IMPLEMENTED");
   EXPECT_DEATH(free(Config_GetStringEncrypted(nullptr, "a")), "NOT_IMPLEMENTED");
   EXPECT_DEATH(Config_Write(), "NOT_REACHED");
   EXPECT_DEATH(Config_GetDataFileKey(nullptr, nullptr), "NOT_REACHED");
}

}  // namespace
