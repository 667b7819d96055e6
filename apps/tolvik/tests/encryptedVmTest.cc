/*
 * tolvik on an encrypted VM: a fixture sealed through the library for a
 * password (with a data-file key), opened by the program run as a child
 * without a terminal, the password on standard input.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "keySafe/keySafe.h"
#include "tolvikTestUtil.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"

using tolvikTest::ReadFile;
using tolvikTest::RunProgram;
using tolvikTest::RunResult;
using tolvikTest::TempDir;

namespace {

const char kPassword[] = "correct horse";

/* The disk key of the last sealed fixture, as exported. */
std::string gDataFileKey;

/* Seals a small VM for kPassword and writes it to path. */
void SealFixture(const std::string &path)
{
   Dictionary *dict = Dictionary_Create();
   Dictionary_SetInt(dict, 8, "config.version");
   Dictionary_SetInt(dict, 19, "virtualHW.version");
   Dictionary_SetInt(dict, 2048, "memsize");
   Dictionary_SetInt(dict, 2, "numvcpus");
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, kPassword, "AES-256", nullptr), 0);
   ASSERT_TRUE(Dictionary_Rekey(dict, ring));
   Dictionary_SetStringPlain(dict, "Sealed VM", "displayName");
   KeySafeUserRing_Destroy(ring);
   const CryptoCipher *xts = nullptr;
   CryptoKey *dataFileKey = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("XTS-AES-256", &xts), 0);
   ASSERT_EQ(CryptoKey_Generate(xts, &dataFileKey), 0);
   char *keyText = nullptr;
   size_t keyLength = 0;
   ASSERT_EQ(CryptoKey_Export(dataFileKey, nullptr, &keyText, &keyLength), 0);
   Dictionary_SetStringEncrypted(dict, keyText, "dataFileKey");
   gDataFileKey.assign(keyText, keyLength);
   Crypto_FreeSecret(keyText, keyLength);
   CryptoKey_Free(dataFileKey);
   ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
   Dictionary_Free(dict);
}

struct FileFacts {
   std::string bytes;
   ino_t inode;
   struct timespec mtime;
};

FileFacts Facts(const std::string &path)
{
   struct stat st = {};
   EXPECT_EQ(stat(path.c_str(), &st), 0);
   return {ReadFile(path), st.st_ino, st.st_mtim};
}

void ExpectUnchanged(const FileFacts &before, const std::string &path)
{
   FileFacts after = Facts(path);
   EXPECT_EQ(after.bytes, before.bytes);
   EXPECT_EQ(after.inode, before.inode);
   EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
   EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
}

/* Every file below dir, concatenated. */
std::string AllFiles(const std::string &dir)
{
   std::string all;
   for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) {
         all += ReadFile(entry.path().string());
      }
   }
   return all;
}

class EncryptedVmTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      std::string written = dir_.path() + "/sealed.tqx";
      SealFixture(written);
      char *real = realpath(written.c_str(), nullptr);
      path_ = real;
      free(real);
   }

   RunResult Tolvik(const std::vector<std::string> &args, const std::string &input)
   {
      return RunProgram(TOLVIK_PATH, args, input, env_.Settings());
   }

   TempDir dir_;
   tolvikTest::IsolatedEnv env_;
   std::string path_;
};

TEST_F(EncryptedVmTest, TheRightPasswordOpensIt)
{
   std::string text = ReadFile(path_);
   EXPECT_NE(text.find("encryption.keySafe"), std::string::npos);
   EXPECT_EQ(text.find("memsize"), std::string::npos);
   EXPECT_EQ(text.find("dataFileKey"), std::string::npos);
   FileFacts before = Facts(path_);

   RunResult r = Tolvik({"--verbose", path_, "Chipset", "query", "-f", "json"},
                        std::string(kPassword) + "\n");
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.out.find("\"memorySize\" : 2048"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("\"vcpuCount\" : 2"), std::string::npos) << r.out;
   ExpectUnchanged(before, path_);
   EXPECT_EQ(r.err.find(kPassword), std::string::npos);
   std::string logs = AllFiles(env_.TmpDir());
   EXPECT_NE(logs.find("Chipset"), std::string::npos);   /* the verbose log was written */
   EXPECT_EQ(logs.find(kPassword), std::string::npos);
}

TEST_F(EncryptedVmTest, WrongOrMissingPasswordFailsAndLeavesTheFile)
{
   FileFacts before = Facts(path_);
   RunResult wrong = Tolvik({path_, "Chipset", "query"}, "incorrect horse\n");
   EXPECT_EQ(wrong.status, 255);
   EXPECT_NE(wrong.err.find("Decryption key does not decrypt configuration file '" + path_ +
                            "'."),
             std::string::npos)
      << wrong.err;
   EXPECT_EQ(wrong.out, "");
   ExpectUnchanged(before, path_);

   RunResult none = Tolvik({path_, "Chipset", "SetMemSize", "4096"}, "");
   EXPECT_EQ(none.status, 255);
   EXPECT_NE(none.err.find("Something went wrong while getting password from stdin."),
             std::string::npos)
      << none.err;
   ExpectUnchanged(before, path_);
   EXPECT_EQ(AllFiles(env_.TmpDir()).find("incorrect horse"), std::string::npos);
}

TEST_F(EncryptedVmTest, ASetterReseals)
{
   std::string oldData = ReadFile(path_);
   RunResult set = Tolvik({path_, "Chipset", "SetMemSize", "4096"}, std::string(kPassword) + "\n");
   ASSERT_EQ(set.status, 0) << set.err;
   std::string text = ReadFile(path_);
   EXPECT_NE(text, oldData);
   EXPECT_NE(text.find("encryption.data"), std::string::npos);
   EXPECT_EQ(text.find("memsize"), std::string::npos);
   EXPECT_EQ(text.find("4096"), std::string::npos);
   EXPECT_NE(text.find("displayName = \"Sealed VM\""), std::string::npos);
   struct stat st = {};
   ASSERT_EQ(stat(path_.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   RunResult query = Tolvik({path_, "Chipset", "query", "-f", "json"},
                            std::string(kPassword) + "\n");
   ASSERT_EQ(query.status, 0) << query.err;
   EXPECT_NE(query.out.find("\"memorySize\" : 4096"), std::string::npos) << query.out;
   EXPECT_EQ(AllFiles(env_.TmpDir()).find(kPassword), std::string::npos);
}

}  // namespace

/* The disk key is a secret like the key safe: no output format shows it. */
TEST_F(EncryptedVmTest, TheConfigurationQueryNeverPrintsTheDiskKey)
{
   std::string key = gDataFileKey;
   ASSERT_GT(key.size(), 16u);
   for (const char *format : {"text", "json", "yaml", "toml"}) {
      SCOPED_TRACE(format);
      std::vector<std::string> args = {path_, "ConfigParams", "query"};
      if (std::string(format) != "text") {
         args.insert(args.end(), {"-f", format});
      }
      RunResult r = Tolvik(args, std::string(kPassword) + "\n");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("memsize"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(key), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find(key.substr(0, 16)), std::string::npos) << r.out;
   }
}
