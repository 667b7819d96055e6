/*
 * The back-link file a clone of an encrypted VM carries: re-keyed from the
 * source's data-file key to the clone's, or, when either configuration
 * holds no usable key, refused with the copy removed.
 */
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "encFile/encFile.h"
#include "keySafe/keySafe.h"
#include "tarn/handles/tarnFile.h"
#include "tarn/snapshot/tarnClone.h"
#include "tarnMsg/tarnTables.h"
#include "testsupport/testFiles.h"

namespace {

// Each test lays out a source and a clone directory, seals a configuration in each with one shared
// key ring, puts an encrypted document beside the source and then runs the clone call. Data-file
// keys travel as exported text, the form the configurations store, and are imported again wherever
// a file call needs a key object. Results are judged by opening the documents with one key or the
// other and by comparing raw bytes on disk.
const char kPassword[] = "clone files password";
/* A location UUID: a random one, as a clone gets, never starts "56 4d". */
const char kSourceId[] = "56 4d 0a 1b 2c 3d 4e 5f-60 71 82 93 a4 b5 c6 d7";

// Generates a fresh key on each call, so two calls give the source and the clone different keys.
// The text is copied by its reported length before the exported buffer is freed.
std::string NewKeyText()
{
   const CryptoCipher *xts = nullptr;
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoCipher_FromString("XTS-AES-256", &xts), 0);
   EXPECT_EQ(CryptoKey_Generate(xts, &key), 0);
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoKey_Export(key, nullptr, &text, &length), 0);
   std::string out(text, length);
   Crypto_FreeSecret(text, length);
   CryptoKey_Free(key);
   return out;
}

// The caller owns the key returned and frees it. Only text from NewKeyText belongs here, since a
// failed import counts as a test failure.
CryptoKey *Import(const std::string &text)
{
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Import(text.c_str(), text.size(), nullptr, &key), 0);
   return key;
}

class TarnCloneFilesTest : public testsupport::TempDirTest {
protected:
   void TearDown() override
   {
      KeySafeUserRing_Destroy(ring_);
      TempDirTest::TearDown();
   }

   /* A configuration sealed for kPassword; key "" leaves "dataFileKey"
    * out. */
   void Seal(const std::string &path, const std::string &key)
   {
      // An empty key and a bad key take different paths: "" leaves the entry out altogether, while
      // "not a key" is stored encrypted like a real one and can fail only later, when it is
      // imported.
      Dictionary *dict = Dictionary_Create();
      Dictionary_SetInt(dict, 8, "config.version");
      ASSERT_TRUE(Dictionary_Rekey(dict, ring_));
      Dictionary_SetStringPlain(dict, "vm", "displayName");
      if (!key.empty()) {
         Dictionary_SetStringEncrypted(dict, key.c_str(), "dataFileKey");
      }
      ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
      Dictionary_Free(dict);
   }

   /* The source's back-link document, sealed under key. */
   void BackLink(const std::string &key)
   {
      // Reading the saved document back proves that the source's id really is in it, so its
      // absence from the clone's copy later means something. The text stays in doc_ as the
      // baseline for checking that the source is untouched.
      CryptoKey *k = Import(key);
      CastwellFile *file = nullptr;
      ASSERT_EQ(CastwellFile_Create(Path("src/vm.tqxf").c_str(), nullptr, 3, &file), TARN_OK);
      CastwellFileGroup group = nullptr;
      ASSERT_EQ(CastwellFile_GetOrAddValueGroup(file, CastwellFile_GetRootGroup(file), "VM",
                                                &group),
                TARN_OK);
      ASSERT_EQ(CastwellFile_SetStringValue(file, group, "VMId", 0, kSourceId), TARN_OK);
      ASSERT_EQ(CastwellFile_SetStringValue(file, group, "tqxPathName", 0, "vm.tqx"), TARN_OK);
      ASSERT_EQ(CastwellFile_SaveEx(file, k), TARN_OK);
      CastwellFile_Release(file);
      CryptoKey_Free(k);
      doc_ = Open(Path("src/vm.tqxf"), key);
      ASSERT_NE(doc_.find(kSourceId), std::string::npos);
   }

   /* The file's plain text under key, "" when it does not open so. */
   std::string Open(const std::string &path, const std::string &key)
   {
      // When the open fails n stays 0, so the result is the empty string, which the tests use as
      // the sign of a wrong key. At most 8192 bytes are returned.
      CryptoKey *k = Import(key);
      EncFileHandle *f = nullptr;
      std::string out(8192, '\0');
      size_t n = 0;
      if (EncFile_Open(&f, path.c_str(), 1, FILEIO_ACTION_OPEN_EXISTING, k) == 0) {
         EncFile_Read(f, out.data(), out.size(), &n);
         EncFile_Close(f);
      }
      CryptoKey_Free(k);
      return out.substr(0, n);
   }

   // The ring is made with the fixture object, so every test has its own, and TearDown destroys
   // it. The same ring seals both configurations and is handed to the clone call.
   KeySafeUserRing *ring_ = [] {
      KeySafeUserRing *r = nullptr;
      EXPECT_EQ(KeySafeUserRing_Create(&r), 0);
      EXPECT_EQ(KeySafeUserRing_AddPassphrase(r, kPassword, "AES-256", nullptr), 0);
      return r;
   }();
   // Plain text of the source's document as BackLink read it back.
   std::string doc_;
};

TEST_F(TarnCloneFilesTest, TheBackLinkCopyIsRekeyedToTheClonesKey)
{
   ASSERT_EQ(mkdir(Path("src").c_str(), 0700), 0);
   ASSERT_EQ(mkdir(Path("dst").c_str(), 0700), 0);
   std::string sourceKey = NewKeyText();
   std::string cloneKey = NewKeyText();
   Seal(Path("src/vm.tqx"), sourceKey);
   Seal(Path("dst/clone.tqx"), cloneKey);
   BackLink(sourceKey);
   ASSERT_EQ(CastwellCloneCastwellVMFiles(Path("src/vm.tqx").c_str(),
                                          Path("dst/clone.tqx").c_str(), ring_),
             TARN_OK);
   std::string copy = Open(Path("dst/clone.tqxf"), cloneKey);
   // The source's document named vm.tqx, so finding clone.tqx shows that the path was rewritten as
   // well as the key.
   EXPECT_NE(copy.find("clone.tqx"), std::string::npos) << copy;
   EXPECT_EQ(copy.find(kSourceId), std::string::npos) << copy;
   // The old key must no longer open the copy.
   EXPECT_EQ(Open(Path("dst/clone.tqxf"), sourceKey), "");
   // The raw bytes must not show a value name, so the copy is encrypted on disk and not merely
   // saved as text.
   EXPECT_EQ(testsupport::ReadAll(Path("dst/clone.tqxf")).find("tqxPathName"), std::string::npos);
   EXPECT_EQ(Open(Path("src/vm.tqxf"), sourceKey), doc_);
}

TEST_F(TarnCloneFilesTest, AKeyMissingOrNotImportingRemovesTheCopy)
{
   // One valid key serves every case, on whichever side is not being broken, so each row has a
   // single cause of failure.
   std::string good = NewKeyText();
   struct Case {
      const char *name;
      std::string sourceKey;
      std::string cloneKey;
      TarnError expected;
   } cases[] = {
      {"source key missing", "", good, TARN_E_CRYPTO_NOT_IN_DICTIONARY},
      {"source key not a key", "not a key", good, TARN_E_CRYPTO_ERROR},
      {"clone key missing", good, "", TARN_E_CRYPTO_NOT_IN_DICTIONARY},
      {"clone key not a key", good, "not a key", TARN_E_CRYPTO_ERROR},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      int status = 0;
      // Every case starts from empty directories, because creating the back-link document fails
      // when its path already exists.
      testsupport::RunShell("rm -rf '" + Path("src") + "' '" + Path("dst") + "'", &status);
      ASSERT_EQ(mkdir(Path("src").c_str(), 0700), 0);
      ASSERT_EQ(mkdir(Path("dst").c_str(), 0700), 0);
      Seal(Path("src/vm.tqx"), c.sourceKey);
      Seal(Path("dst/clone.tqx"), c.cloneKey);
      // The document is sealed with the valid key even where the source's configuration lacks it,
      // so the expected error comes from the configuration and not from an unreadable document.
      BackLink(good);
      std::string before = testsupport::ReadAll(Path("dst/clone.tqx"));
      EXPECT_EQ(CastwellCloneCastwellVMFiles(Path("src/vm.tqx").c_str(),
                                             Path("dst/clone.tqx").c_str(), ring_),
                c.expected);
      EXPECT_FALSE(testsupport::Exists(Path("dst/clone.tqxf")));
      // A refused clone takes away only the document copy; the clone's configuration must stay
      // byte for byte as it was sealed.
      EXPECT_EQ(testsupport::ReadAll(Path("dst/clone.tqx")), before);
   }
}

}  // namespace
