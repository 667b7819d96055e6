/*
 * Key locators and the key-locator state: the texts pinned by golden
 * vectors (computed independently with python3), their bounds, following,
 * and the cache with its export.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "keySafe/keySafe.h"
#include "testsupport/testFiles.h"
#include "keyLocator/keyLocatorCache.h"

namespace {

/* A key safe sealed for "pw" by an independent writer (python3, fixed salt
 * of 16 zero bytes, 1000 rounds, IV A0..AF); it holds the AES-128 data key
 * with the bytes 10..1F. */
const char kGoldenSafe[] =
   "type=list;count=1;m0=type=pair%3Blocator=type=passphrase%253Bderivation=PBKDF2-HMAC-SHA-1"
   "%253Brounds=1000%253Bsalt=AAAAAAAAAAAAAAAAAAAAAA==%253Bcipher=AES-256%3Bmac=HMAC-SHA-256"
   "%3Bdata=oKGio6SlpqeoqaqrrK2ur1DHaQHTNNxoJjxRJiouFKOxUxPDVvi4vTXAvFJ0vu8bkgtCjPcdj76/9GISj"
   "/NJ6x8rS1jj5qL5v1eV4GdX/Cg4MrprLDoOJEEIEpIe5aFJnpU43gYcH111mgkpyctfeg==";

// Copies the exported text and releases the library's buffer, so tests compare by value. A failed
// export gives an empty string besides the test failure.
std::string Export(const KeyLocator *locator)
{
   char *text = nullptr;
   EXPECT_EQ(KeyLocator_Export(locator, &text), KEYLOCATOR_ERROR_SUCCESS);
   std::string s = text != nullptr ? text : "";
   Crypto_FreeSecretString(text);
   return s;
}

std::string UniqueId(const KeyLocator *locator)
{
   char id[KEYLOCATOR_UNIQUE_ID_LENGTH + 1];
   EXPECT_EQ(KeyLocator_GetUniqueId(locator, id), KEYLOCATOR_ERROR_SUCCESS);
   return id;
}

// Builds a predictable key whose bytes count up from first: Aes128(0) has 00 to 0F, Aes128(1) has
// 01 to 10. The caller owns the key and frees it.
CryptoKey *Aes128(uint8_t first)
{
   const CryptoCipher *cipher = nullptr;
   EXPECT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0);
   uint8_t bytes[16];
   for (int i = 0; i < 16; i++) {
      bytes[i] = static_cast<uint8_t>(first + i);
   }
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Create(cipher, bytes, sizeof bytes, &key), 0);
   return key;
}

TEST(KeyLocator, GoldenTexts)
{
   KeyLocator *locator = nullptr;
   ASSERT_EQ(KeyLocator_CreateNull(&locator), 0);
   EXPECT_EQ(Export(locator), "type=null");
   EXPECT_EQ(KeyLocator_GetType(locator), KEYLOCATOR_TYPE_NULL);
   KeyLocator_Destroy(locator);

   ASSERT_EQ(KeyLocator_CreateFQID("kms1", "key-7", &locator), 0);
   EXPECT_EQ(Export(locator), "type=fqid;keyServerId=kms1;keyId=key-7");
   EXPECT_EQ(UniqueId(locator),
             "86af4e92da47a69895293e9c9b1c2a87a58743861044555eeea152ddc53070f5");
   KeyLocator_Destroy(locator);

   ASSERT_EQ(KeyLocator_CreateRole(3, &locator), 0);
   EXPECT_EQ(Export(locator), "type=role;role=3");
   KeyLocator_Destroy(locator);

   CryptoKey *key = Aes128(0);
   ASSERT_EQ(KeyLocator_CreateRawKey(key, &locator), 0);
   // The key's own text is nested as one field value, so its semicolons become %3B while its
   // equals signs stay as they are. The base64 part is the bytes 00 to 0F.
   EXPECT_EQ(Export(locator),
             "type=key;key=type=key%3Bcipher=AES-128%3Bkey=AAECAwQFBgcICQoLDA0ODw==");
   char id[33];
   ASSERT_EQ(KeyLocator_KeyId(key, id), 0);
   EXPECT_STREQ(id, "3b5ff5725bf019c1e17a71892fc8eaa8");
   EXPECT_EQ(UniqueId(locator),
             "15a7d6dd3c52034524e075747838bf06a2840d46265d405dde42eef9dc54f638");
   KeyLocator *reference = nullptr;
   // A reference names the key by cipher and id and drops the key bytes, yet must compare equal to
   // the full locator. OpenPair depends on this when it matches a ring entry against the reference
   // stored in a pair.
   ASSERT_EQ(KeyLocator_ToReference(locator, &reference), 0);
   EXPECT_EQ(Export(reference), "type=key;cipher=AES-128;id=3b5ff5725bf019c1e17a71892fc8eaa8");
   EXPECT_TRUE(KeyLocator_Equal(locator, reference));
   KeyLocator_Destroy(reference);
   KeyLocator_Destroy(locator);
   CryptoKey_Free(key);
}

TEST(KeyLocator, PassphraseDerivesWithItsParameters)
{
   const std::string text = "type=passphrase;derivation=PBKDF2-HMAC-SHA-1;rounds=1000;"
                            "salt=AAECAwQFBgcICQoLDA0ODw==;cipher=AES-256";
   KeyLocator *locator = nullptr;
   ASSERT_EQ(KeyLocator_Import(text.c_str(), text.size(), &locator), 0);
   EXPECT_EQ(Export(locator), text);
   CryptoKey *key = nullptr;
   ASSERT_EQ(KeyLocator_DerivePassphrase(locator, "pw", &key), 0);
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoKey_GetKeyData(key, &bytes, &length);
   ASSERT_EQ(length, 32u);
   static const uint8_t expected[32] = {
      0xfa, 0x6e, 0xff, 0xc6, 0x59, 0x9d, 0x67, 0x1a, 0xae, 0x4e, 0xa5, 0xf7, 0xdd, 0x4a, 0xf9, 0xb0,
      0xe8, 0x09, 0x48, 0x3a, 0x8e, 0x81, 0xca, 0x45, 0x9d, 0x27, 0x03, 0x5c, 0xf7, 0xb0, 0xfd, 0x7a};
   EXPECT_EQ(memcmp(bytes, expected, 32), 0);
   CryptoKey_Free(key);
   KeyLocator_Destroy(locator);

   ASSERT_EQ(KeyLocator_CreatePassphrase("AES-256", &locator), 0);
   std::string fresh = Export(locator);
   // New locators take 100000 rounds, whereas the imported one above kept its 1000. The count
   // travels in the text, so a changed default leaves older locators derivable.
   EXPECT_NE(fresh.find("derivation=PBKDF2-HMAC-SHA-1;rounds=100000;salt="), std::string::npos);
   KeyLocator *again = nullptr;
   ASSERT_EQ(KeyLocator_CreatePassphrase("AES-256", &again), 0);
   EXPECT_NE(Export(again), fresh);   /* a fresh salt each time */
   KeyLocator_Destroy(again);
   KeyLocator_Destroy(locator);
}

TEST(KeyLocator, GoldenSafeOpensWithItsPassword)
{
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   // The cipher name has to agree with the pair's locator for OpenPair to try the pass phrase on
   // it. The key is then derived with the rounds and salt written in the safe, here 1000 rounds
   // and 16 zero bytes.
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "pw", "AES-256", nullptr), 0);
   KeySafe *safe = nullptr;
   CryptoKey *dataKey = nullptr;
   ASSERT_EQ(KeySafe_ImportAndUnlock(nullptr, kGoldenSafe, strlen(kGoldenSafe), ring, &safe,
                                     &dataKey),
             0);
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoKey_GetKeyData(dataKey, &bytes, &length);
   ASSERT_EQ(length, 16u);
   for (size_t i = 0; i < 16; i++) {
      EXPECT_EQ(bytes[i], 0x10 + i);
   }
   char *text = nullptr;
   size_t textLength = 0;
   ASSERT_EQ(KeySafe_Export(safe, &text, &textLength), 0);
   // Unlocking stores material and remembered keys beside the list and leaves the list itself
   // alone, so the export equals the input.
   EXPECT_STREQ(text, kGoldenSafe);
   Crypto_FreeSecret(text, textLength);
   KeySafe_Destroy(safe);
   CryptoKey_Free(dataKey);
   KeySafeUserRing_Destroy(ring);
}

TEST(KeyLocator, ListsPairsAndBounds)
{
   KeyLocator *list = nullptr;
   // sizeof takes in the terminating null, while strlen in the test above does not; import has to
   // accept both lengths. KeySafe_Export reports a length of the first kind.
   ASSERT_EQ(KeyLocator_Import(kGoldenSafe, sizeof kGoldenSafe, &list), 0);
   EXPECT_EQ(KeyLocator_GetType(list), KEYLOCATOR_TYPE_LIST);
   KeyLocator *pair = KeyLocator_ListFirst(list);
   ASSERT_NE(pair, nullptr);
   EXPECT_EQ(KeyLocator_GetType(pair), KEYLOCATOR_TYPE_PAIR);
   EXPECT_EQ(KeyLocator_GetType(KeyLocator_PairGetLocator(pair)), KEYLOCATOR_TYPE_PASSPHRASE);
   EXPECT_EQ(KeyLocator_PairGetLocator(list), nullptr);
   EXPECT_EQ(KeyLocator_ListNext(list, pair), nullptr);
   // Removal hands the pair back to the caller, which is why pair and list are destroyed
   // separately below. A second removal finds nothing and returns false.
   EXPECT_TRUE(KeyLocator_ListRemove(list, pair));
   EXPECT_FALSE(KeyLocator_ListRemove(list, pair));
   EXPECT_EQ(KeyLocator_ListFirst(list), nullptr);
   KeyLocator_Destroy(pair);
   KeyLocator_Destroy(list);

   /* Nesting beyond the limit. */
   std::string deep = "type=null";
   // The bound is inclusive, so KEYLOCATOR_MAX_DEPTH + 1 lists end up around the null locator.
   // Each round escapes the previous text once more: a semicolon becomes %3B, then %253B, then
   // %25253B.
   for (int i = 0; i <= KEYLOCATOR_MAX_DEPTH; i++) {
      std::string escaped;
      for (char c : deep) {
         escaped += c == '%' ? "%25" : c == ';' ? "%3B" : std::string(1, c);
      }
      deep = "type=list;count=1;m0=" + escaped;
   }
   // The texts break the format in different ways, among them a missing server id, a count of 2
   // with m0 alone, an id that is not hexadecimal and zero rounds. An unknown type has its own
   // error code; the rest share BAD_FORMAT.
   struct Case {
      std::string text;
      KeyLocatorError error;
   } cases[] = {
      {"", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"type=magic", KEYLOCATOR_ERROR_UNKNOWN_TYPE},
      {"type=fqid;keyId=k", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"type=role;role=256", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"type=list;count=2;m0=type%3Dnull", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"type=list;count=1025", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"type=key;cipher=AES-128;id=xyz", KEYLOCATOR_ERROR_BAD_FORMAT},
      {"type=passphrase;derivation=PBKDF2-HMAC-SHA-1;rounds=0;salt=AAAAAAAAAAA=;cipher=AES-128",
       KEYLOCATOR_ERROR_BAD_FORMAT},
      {"type=passphrase;derivation=MD5;rounds=1;salt=AAAAAAAAAAA=;cipher=AES-128",
       KEYLOCATOR_ERROR_BAD_FORMAT},
      {deep, KEYLOCATOR_ERROR_BAD_FORMAT},
   };
   for (const Case &c : cases) {
      KeyLocator *locator = nullptr;
      EXPECT_EQ(KeyLocator_Import(c.text.c_str(), c.text.size(), &locator), c.error) << c.text;
      // A failed import must leave the output null, which lets KeySafe_Import pass it to
      // KeyLocator_Destroy on its error path.
      EXPECT_EQ(locator, nullptr);
   }
}

TEST(KeyLocator, ErrorTexts)
{
   EXPECT_STREQ(KeyLocator_Err2String(0), "No error.");
   EXPECT_STREQ(KeyLocator_Err2String(KEYLOCATOR_ERROR_BAD_CACHE), "Exported cache is bad.");
   // An error code added below the count without a text of its own fails here. Codes outside the
   // range, such as 15 and -1, get the fallback text.
   for (int code = 0; code < KEYLOCATOR_ERROR_COUNT; code++) {
      EXPECT_STRNE(KeyLocator_Err2String(code), "Unknown KeyLocator error.");
   }
   EXPECT_STREQ(KeyLocator_Err2String(15), "Unknown KeyLocator error.");
   EXPECT_STREQ(KeyLocator_Err2String(-1), "Unknown KeyLocator error.");
}

std::string ExportCache(KeyLocatorState *state, KeyLocatorError *error = nullptr)
{
   char *text = nullptr;
   size_t length = 0;
   KeyLocatorError err = KeyLocatorState_ExportCache(state, &text, &length);
   if (error != nullptr) {
      *error = err;
   }
   // This length leaves out the terminator, unlike the one from KeySafe_Export: a string with a
   // counted null would not equal literals such as size=0.
   std::string s = text != nullptr ? std::string(text, length) : "";
   Crypto_FreeSecret(text, length);
   return s;
}

TEST(KeyLocatorState, CacheExportImportAndBounds)
{
   KeyLocatorState *state = nullptr;
   ASSERT_TRUE(KeyLocatorState_Create(nullptr, nullptr, &state));
   KeyLocatorError err = KEYLOCATOR_ERROR_SUCCESS;
   // A new state has no cache until KeyLocatorState_EnableCache is called. Exporting before that
   // reports CACHE_OFF, which differs from the size=0 of an enabled but empty cache.
   EXPECT_EQ(ExportCache(state, &err), "");
   EXPECT_EQ(err, KEYLOCATOR_ERROR_CACHE_OFF);
   KeyLocatorState_EnableCache(state);
   EXPECT_EQ(ExportCache(state), "size=0");

   KeyLocator *fqid = nullptr;
   ASSERT_EQ(KeyLocator_CreateFQID("kms1", "key-7", &fqid), 0);
   CryptoKey *key = Aes128(0);
   KeyLocatorState_AddKey(state, fqid, key);
   EXPECT_EQ(ExportCache(state),
             "size=1;uniqueId0=86af4e92da47a69895293e9c9b1c2a87a58743861044555eeea152ddc53070f5;"
             "expKey0=type=key%3Bcipher=AES-128%3Bkey=AAECAwQFBgcICQoLDA0ODw==");
   std::string exported = ExportCache(state);

   KeyLocatorState *other = nullptr;
   ASSERT_TRUE(KeyLocatorState_Create(nullptr, nullptr, &other));
   KeyLocatorState_EnableCache(other);
   ASSERT_EQ(KeyLocatorState_ImportCache(other, exported.c_str(), exported.size()), 0);
   CryptoKey *found = nullptr;
   // The second state knows the key from the imported text alone. After ClearCache the same call
   // gives NO_FOLLOW, which shows that the cache supplied the answer here.
   EXPECT_EQ(KeyLocator_Follow(other, fqid, &found), 0);
   EXPECT_NE(found, nullptr);
   CryptoKey_Free(found);
   KeyLocatorState_ClearCache(other);
   EXPECT_EQ(KeyLocator_Follow(other, fqid, &found), KEYLOCATOR_ERROR_NO_FOLLOW);

   /* Fifty-one well-formed keys are one too many. */
   std::string many = "size=51";
   for (int i = 0; i < 51; i++) {
      char id[65];
      // Zero-padded to 64 digits, the length of a unique id: 50 becomes 62 zeros followed by 32,
      // its value in hexadecimal. The last byte of the array is for the terminator.
      snprintf(id, sizeof id, "%064x", i);
      many += ";uniqueId" + std::to_string(i) + "=" + id + ";expKey" + std::to_string(i) +
              "=type=key%3Bcipher=AES-128%3Bkey=AAECAwQFBgcICQoLDA0ODw==";
   }
   EXPECT_EQ(KeyLocatorState_ImportCache(other, many.c_str(), many.size()),
             KEYLOCATOR_ERROR_BAD_CACHE);
   EXPECT_STREQ(KeyLocator_Err2String(KEYLOCATOR_ERROR_BAD_CACHE), "Exported cache is bad.");
   // Both headers are seven characters long, so the swap leaves the entries untouched. The text
   // still carries the entry numbered 50, but the count now declares 0 to 49, and the extra one
   // does not make the import fail.
   std::string fifty = many.replace(0, 7, "size=50");
   EXPECT_EQ(KeyLocatorState_ImportCache(other, fifty.c_str(), fifty.size()), 0);
   KeyLocatorState_ClearCache(other);
   for (const char *bad : {"", "size=1", "size=1;uniqueId0=abc;expKey0=x", "size=x"}) {
      EXPECT_EQ(KeyLocatorState_ImportCache(other, bad, strlen(bad)), KEYLOCATOR_ERROR_BAD_CACHE)
         << bad;
   }
   EXPECT_EQ(ExportCache(other), "size=0");

   /* Fifty-one keys found: the oldest goes. */
   for (int i = 0; i < 51; i++) {
      KeyLocator *locator = nullptr;
      ASSERT_EQ(KeyLocator_CreateFQID("s", std::to_string(i).c_str(), &locator), 0);
      // The cache does not take over its arguments: the locator is destroyed right after, and the
      // one key serves all 51 entries and is freed at the end of the test.
      KeyLocatorState_AddKey(other, locator, key);
      KeyLocator_Destroy(locator);
   }
   std::string full = ExportCache(other);
   EXPECT_EQ(full.compare(0, 8, "size=50;"), 0);
   ASSERT_EQ(KeyLocatorState_ImportCache(state, full.c_str(), full.size()), 0);

   KeyLocatorState_Destroy(other);
   KeyLocatorState_Destroy(state);
   KeyLocator_Destroy(fqid);
   CryptoKey_Free(key);
}

TEST(KeyLocatorState, ThreadsShareAState)
{
   KeyLocatorState *state = nullptr;
   ASSERT_TRUE(KeyLocatorState_Create(nullptr, nullptr, &state));
   KeyLocatorState_EnableCache(state);
   CryptoKey *key = Aes128(1);
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([state, key, t] {
         for (int i = 0; i < 20; i++) {
            KeyLocator *locator = nullptr;
            // The ids repeat after ten rounds, so a thread adds ten distinct locators twice, such
            // as 2/0 to 2/9 for thread 2. Threads share the state and the key but no id.
            KeyLocator_CreateFQID("t", (std::to_string(t) + "/" + std::to_string(i % 10)).c_str(),
                                  &locator);
            KeyLocatorState_AddKey(state, locator, key);
            CryptoKey *found = KeyLocatorState_FindKey(state, locator);
            EXPECT_NE(found, nullptr);
            CryptoKey_Free(found);
            KeyLocator_Destroy(locator);
            std::string text = ExportCache(state);
            EXPECT_EQ(text.compare(0, 5, "size="), 0);
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   // Four threads with ten ids each make 40 entries: the repeated adds create no duplicates, and
   // 40 is under the limit of 50, so nothing was pushed out.
   EXPECT_EQ(ExportCache(state).compare(0, 8, "size=40;"), 0);
   KeyLocatorState_Destroy(state);
   CryptoKey_Free(key);
}

class ExtractCipher : public filetest::TempDirTest {};

TEST_F(ExtractCipher, NamesThePassphraseCipher)
{
   std::string path = Path("vm.tqx");
   filetest::WriteAll(path, std::string("config.version = \"8\"\nencryption.keySafe = \"") +
                               kGoldenSafe + "\"\nencryption.data = \"AAAA\"\n");
   char *cipher = nullptr;
   ASSERT_EQ(KeyLocator_ExtractCipherFromConfigFile(path.c_str(), &cipher), 0);
   // The safe holds an AES-128 data key, but the answer is the cipher of the pass phrase locator
   // inside its pair, the name a ring needs for KeySafeUserRing_AddPassphrase.
   EXPECT_STREQ(cipher, "AES-256");
   free(cipher);
   filetest::WriteAll(path, "config.version = \"8\"\n");
   // cipher still holds the freed pointer at this call, so the null check after it proves that the
   // function resets its output on failure.
   EXPECT_EQ(KeyLocator_ExtractCipherFromConfigFile(path.c_str(), &cipher),
             KEYLOCATOR_ERROR_NOT_ENCRYPTED);
   EXPECT_EQ(cipher, nullptr);
   EXPECT_EQ(KeyLocator_ExtractCipherFromConfigFile(Path("none.tqx").c_str(), &cipher),
             KEYLOCATOR_ERROR_IO);
}

}  // namespace
