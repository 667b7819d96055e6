/*
 * Obfuscation key files: hidden beside a file, read back into a ring that
 * opens what the key sealed, 0600, removed again; bad files post messages.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "testsupport/testFiles.h"
#include "obfuskey/obfusKey.h"
#include "msg/msg.h"

namespace {

// Runs the key file calls on real files in a temporary directory and checks the results from
// outside: file mode, file text, unlocking and posted messages. The first test follows one key
// from generation to removal; the second covers a missing and a malformed key file.
class ObfusKeyTest : public filetest::TempDirTest {};

TEST_F(ObfusKeyTest, HideGetRingAndRemove)
{
   std::string policy = Path("vm.tqpl");
   CryptoKey *key = nullptr;
   ASSERT_TRUE(ObfusKey_GenerateKey(&key));
   ASSERT_TRUE(ObfusKey_Hide(policy.c_str(), key));
   std::string file = Path("vm.vmkey");
   ASSERT_TRUE(filetest::Exists(file));
   EXPECT_EQ(filetest::ModeOf(file) & 0777, 0600u);
   std::string text = filetest::ReadAll(file);
   const std::string head = ".encoding = \"UTF-8\"\nobfuscation.key = \"type=key;cipher=AES-256;key=";
   EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
   EXPECT_EQ(text.find("encryption"), std::string::npos);

   KeySafeUserRing *ring = nullptr;
   ASSERT_TRUE(ObfusKey_CreateRing(policy.c_str(), &ring));
   // This ring gets the key from memory, while ring got it from the file. Unlocking with ring what
   // was sealed for sealFor shows that both are the same key.
   KeySafeUserRing *sealFor = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&sealFor), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(sealFor, key), 0);
   CryptoKey *dataKey = nullptr;
   char *safe = nullptr;
   size_t length = 0;
   ASSERT_EQ(KeySafe_Seal(sealFor, &dataKey, nullptr, &safe, &length), 0);
   CryptoKey *opened = nullptr;
   EXPECT_EQ(KeySafe_ImportAndUnlock(nullptr, safe, length, ring, nullptr, &opened), 0);
   CryptoKey_Free(opened);
   CryptoKey_Free(dataKey);
   Crypto_FreeSecret(safe, length);
   KeySafeUserRing_Destroy(sealFor);
   KeySafeUserRing_Destroy(ring);

   /* The configuration path finds the same key file. */
   CryptoKey *again = ObfusKey_Get(Path("vm.tqx").c_str());
   EXPECT_NE(again, nullptr);
   CryptoKey_Free(again);

   EXPECT_TRUE(ObfusKey_RemoveFile(policy.c_str()));
   EXPECT_FALSE(filetest::Exists(file));
   // A second removal also succeeds, because a key file that is already absent counts as removed.
   EXPECT_TRUE(ObfusKey_RemoveFile(policy.c_str()));
   CryptoKey_Free(key);
}

TEST_F(ObfusKeyTest, MissingOrBadKeyFilesPostMessages)
{
   std::string policy = Path("vm.tqpl");
   // Clears messages posted earlier, so that the text checked below comes from this test.
   Msg_Reset(false);
   EXPECT_EQ(ObfusKey_Get(policy.c_str()), nullptr);
   KeySafeUserRing *ring = nullptr;
   EXPECT_FALSE(ObfusKey_CreateRing(policy.c_str(), &ring));
   EXPECT_EQ(ring, nullptr);
   filetest::WriteAll(Path("vm.vmkey"), "obfuscation.key = \"not a key\"\n");
   EXPECT_EQ(ObfusKey_Get(policy.c_str()), nullptr);
   const char *posted = Msg_GetMessages();
   ASSERT_NE(posted, nullptr);
   EXPECT_NE(std::string(posted).find("holds no usable key"), std::string::npos) << posted;
   // The message names the file but must not repeat the key text it holds.
   EXPECT_EQ(std::string(posted).find("not a key"), std::string::npos);
   Msg_Reset(false);
}

}  // namespace
