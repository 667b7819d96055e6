/*
 * CryptoDict: the pinned text form, round trips of awkward values, the
 * refusals of malformed text, and the typed accessors.  Also the crypto
 * error texts, the secret helpers, the DES key schedule and the key-fob
 * stub.
 */
#include <cerrno>
#include <memory>

#include "crypto/crypto.h"
#include "crypto/des.h"
#include "crypto/keyfob.h"
#include "cryptoTestUtil.h"
#include "text/msgList.h"

using namespace cryptotest;

namespace {

// Ties a dictionary's life to its scope. An ASSERT that fails returns from the test at once, and
// the dictionary is still freed; unique_ptr does not call the deleter for null, so a refused
// import needs no special case.
struct DictDeleter {
   void operator()(CryptoDict *d) const { CryptoDict_Free(d); }
};
using DictPtr = std::unique_ptr<CryptoDict, DictDeleter>;

// Expects the given result and hands over whatever dictionary came back. The check is an EXPECT
// because ASSERT macros only work in functions returning void. The size is passed explicitly, so
// text with zero bytes inside reaches the parser whole.
DictPtr Import(const std::string &text, int expected = CRYPTO_ERROR_SUCCESS)
{
   CryptoDict *d = nullptr;
   EXPECT_EQ(CryptoDict_CreateAndImport(text.data(), text.size(), &d), expected) << text;
   return DictPtr(d);
}

std::string Export(const CryptoDict *d, bool lineFeeds)
{
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoDict_Export(d, lineFeeds, &text, &length), CRYPTO_ERROR_SUCCESS);
   std::string s(text, length);
   // The exported text belongs to the caller, so it is copied into the string first and then wiped
   // and freed.
   Crypto_FreeSecret(text, length);
   return s;
}

}  // namespace

TEST(CryptoDict, TextFormIsPinned)
{
   CryptoDict *raw = nullptr;
   ASSERT_EQ(CryptoDict_Create(&raw), CRYPTO_ERROR_SUCCESS);
   DictPtr d(raw);
   EXPECT_EQ(Export(d.get(), false), "");
   ASSERT_EQ(CryptoDict_Set(d.get(), "cipher", "AES-128"), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoDict_Set(d.get(), "note", "a;b=c%\n"), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoDict_Set(d.get(), "we=ird;", ""), CRYPTO_ERROR_SUCCESS);
   // Setting a name again replaces its value and keeps its position: cipher is still first in the
   // text below, and four calls leave three entries.
   ASSERT_EQ(CryptoDict_Set(d.get(), "cipher", "AES-256"), CRYPTO_ERROR_SUCCESS);  /* in place */
   // A semicolon, a percent sign and a line feed are escaped wherever they stand, but an equals
   // sign only in a name. The first equals sign ends the name, so the one in the value of note can
   // stay as it is.
   EXPECT_EQ(Export(d.get(), false), "cipher=AES-256;note=a%3Bb=c%25%0A;we%3Dird%3B=");
   EXPECT_EQ(Export(d.get(), true), "cipher=AES-256\nnote=a%3Bb=c%25%0A\nwe%3Dird%3B=\n");
   EXPECT_EQ(CryptoDict_Count(d.get()), 3u);
   const char *name = nullptr;
   const char *value = nullptr;
   ASSERT_TRUE(CryptoDict_GetEntry(d.get(), 2, &name, &value));
   EXPECT_STREQ(name, "we=ird;");
   EXPECT_STREQ(value, "");
   EXPECT_FALSE(CryptoDict_GetEntry(d.get(), 3, &name, &value));
}

TEST(CryptoDict, AwkwardValuesRoundTrip)
{
   // A vector rather than a map, because entries are compared by index and must come back in the
   // order they were set. The percent entry would come back changed if its own percent signs were
   // not escaped: %41 would be read as the letter A.
   const std::vector<std::pair<std::string, std::string>> entries = {
      {"empty", ""},
      {"separator", ";;;"},
      {"equals", "=a==b="},
      {"lines", "one\ntwo\r\nthree\n"},
      {"percent", "%41%%"},
      {"utf8 \xc3\xa9", "\xe2\x82\xac \x01\x1f\x7f"},
      {"\n;=%", "tab\there"},
      {"base64", "AAECAw=="},
   };
   CryptoDict *raw = nullptr;
   ASSERT_EQ(CryptoDict_Create(&raw), CRYPTO_ERROR_SUCCESS);
   DictPtr d(raw);
   for (const auto &[n, v] : entries) {
      ASSERT_EQ(CryptoDict_Set(d.get(), n.c_str(), v.c_str()), CRYPTO_ERROR_SUCCESS);
   }
   for (bool lineFeeds : {false, true}) {
      std::string text = Export(d.get(), lineFeeds);
      DictPtr back = Import(text);
      ASSERT_NE(back, nullptr);
      ASSERT_EQ(CryptoDict_Count(back.get()), entries.size());
      for (size_t i = 0; i < entries.size(); i++) {
         const char *name = nullptr;
         const char *value = nullptr;
         ASSERT_TRUE(CryptoDict_GetEntry(back.get(), i, &name, &value));
         EXPECT_EQ(name, entries[i].first);
         EXPECT_EQ(value, entries[i].second);
      }
      // Exporting the imported copy must give the same bytes, so the order and the choice of
      // escapes are stable, not just the values.
      EXPECT_EQ(Export(back.get(), lineFeeds), text);
   }
}

TEST(CryptoDict, CarriesAnExportedKey)
{
   /* Disk key safes keep exported keys as values of a line-feed dictionary. */
   const std::string keyText = "type=key;cipher=AES-128;key=AAECAwQFBgcICQoLDA0ODw==";
   CryptoDict *raw = nullptr;
   ASSERT_EQ(CryptoDict_Create(&raw), CRYPTO_ERROR_SUCCESS);
   DictPtr d(raw);
   ASSERT_EQ(CryptoDict_Set(d.get(), "dataKey1.keyID", "0000002a"), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoDict_Set(d.get(), "dataKey1.key", keyText.c_str()), CRYPTO_ERROR_SUCCESS);
   std::string text = Export(d.get(), true);
   // The key text has separators of its own. Its two semicolons become %3B, which keeps it a
   // single entry, while its equals signs and the base64 padding pass through. Import removes
   // exactly this one layer, so the value can go straight to CryptoKey_Import.
   EXPECT_EQ(text, "dataKey1.keyID=0000002a\n"
                   "dataKey1.key=type=key%3Bcipher=AES-128%3Bkey=AAECAwQFBgcICQoLDA0ODw==\n");
   DictPtr back = Import(text);
   const char *value = CryptoDict_Get(back.get(), "dataKey1.key");
   EXPECT_EQ(value, keyText);
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Import(value, std::strlen(value), nullptr, &key), CRYPTO_ERROR_SUCCESS);
   CryptoKey_Free(key);
}

TEST(CryptoDict, ImportForms)
{
   // Both separators may be mixed in one text, empty entries are skipped, a carriage return before
   // a line feed is dropped, and hex digits may be in either case. Four entries remain.
   DictPtr d = Import("a=1;;b=2\r\nc=3\n;\nd=%3b%3D\n");
   ASSERT_NE(d, nullptr);
   EXPECT_STREQ(CryptoDict_Get(d.get(), "b"), "2");
   EXPECT_STREQ(CryptoDict_Get(d.get(), "c"), "3");
   EXPECT_STREQ(CryptoDict_Get(d.get(), "d"), ";=");
   // Get answers an empty string for a missing name, so it can't tell a missing entry from an
   // empty one.
   EXPECT_STREQ(CryptoDict_Get(d.get(), "missing"), "");
   EXPECT_EQ(CryptoDict_Count(d.get()), 4u);
   // Length 4 takes in the literal's terminator: a single zero byte at the very end is accepted,
   // while one in the middle is refused below.
   DictPtr withNul = Import(std::string("a=1", 4));
   EXPECT_STREQ(CryptoDict_Get(withNul.get(), "a"), "1");
   DictPtr empty = Import("");
   EXPECT_EQ(CryptoDict_Count(empty.get()), 0u);

   // In order: no equals sign, an empty name, a repeated name, a cut-off escape, a digit that is
   // not hex, an escaped zero byte, a carriage return without its line feed, a raw zero byte, and
   // a raw tab. The explicit length 7 keeps the string from ending at its zero byte.
   for (const std::string &bad :
        {std::string("novalue"), std::string("=x"), std::string("a=1;a=2"), std::string("a=%4"),
         std::string("a=%G1"), std::string("a=%00"), std::string("a=b\rc"),
         std::string("a=1\0b=2", 7), std::string("a\tb=1")}) {
      DictPtr none = Import(bad, CRYPTO_ERROR_INVALID_OPERATION);
      EXPECT_EQ(none, nullptr);
   }
   std::string huge(CRYPTODICT_MAX_TEXT + 1, 'a');
   DictPtr none = Import(huge, CRYPTO_ERROR_INVALID_OPERATION);
}

TEST(CryptoDict, TypedAccessors)
{
   CryptoDict *raw = nullptr;
   ASSERT_EQ(CryptoDict_Create(&raw), CRYPTO_ERROR_SUCCESS);
   DictPtr d(raw);
   Bytes blob = Pattern(33, 1);
   ASSERT_EQ(CryptoDict_SetBase64(d.get(), "blob", blob.data(), blob.size()),
             CRYPTO_ERROR_SUCCESS);
   // No bytes at all is a value too: it reads back below as success with length 0, whereas a name
   // never set gives CRYPTO_ERROR_NAME_NOT_FOUND.
   ASSERT_EQ(CryptoDict_SetBase64(d.get(), "nothing", nullptr, 0), CRYPTO_ERROR_SUCCESS);
   uint8_t *bytes = nullptr;
   size_t length = 0;
   ASSERT_EQ(CryptoDict_GetBase64(d.get(), "blob", &bytes, &length), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(Bytes(bytes, bytes + length), blob);
   Crypto_FreeSecret(bytes, length);
   ASSERT_EQ(CryptoDict_GetBase64(d.get(), "nothing", &bytes, &length), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(length, 0u);
   Crypto_FreeSecret(bytes, length);
   EXPECT_EQ(CryptoDict_GetBase64(d.get(), "absent", &bytes, &length),
             CRYPTO_ERROR_NAME_NOT_FOUND);
   ASSERT_EQ(CryptoDict_Set(d.get(), "text", "not base64!"), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(CryptoDict_GetBase64(d.get(), "text", &bytes, &length),
             CRYPTO_ERROR_INVALID_OPERATION);

   uint64_t v = 1;
   ASSERT_EQ(CryptoDict_SetUint64(d.get(), "n", UINT64_MAX), CRYPTO_ERROR_SUCCESS);
   EXPECT_STREQ(CryptoDict_Get(d.get(), "n"), "18446744073709551615");
   ASSERT_EQ(CryptoDict_GetUint64(d.get(), "n", &v), CRYPTO_ERROR_SUCCESS);
   EXPECT_EQ(v, UINT64_MAX);
   // The first is 2 to the 64th, one more than fits. The others are a sign, no digits, a leading
   // blank and trailing text; strtoull alone would let the sign and the blank through and stop
   // quietly at the x.
   for (const char *bad : {"18446744073709551616", "-1", "", " 1", "1x"}) {
      ASSERT_EQ(CryptoDict_Set(d.get(), "n", bad), CRYPTO_ERROR_SUCCESS);
      EXPECT_EQ(CryptoDict_GetUint64(d.get(), "n", &v), CRYPTO_ERROR_INVALID_OPERATION) << bad;
   }

   char *copy = CryptoDict_GetCopy(d.get(), "text");
   EXPECT_STREQ(copy, "not base64!");
   Crypto_FreeSecretString(copy);
   EXPECT_EQ(CryptoDict_GetCopy(d.get(), "absent"), nullptr);
   EXPECT_EQ(CryptoDict_Unset(d.get(), "text"), CRYPTO_ERROR_SUCCESS);
   // Removing a name that is already gone still counts as success.
   EXPECT_EQ(CryptoDict_Unset(d.get(), "text"), CRYPTO_ERROR_SUCCESS);
   EXPECT_FALSE(CryptoDict_Lookup(d.get(), "text", nullptr));
   EXPECT_EQ(CryptoDict_Set(d.get(), "", "x"), CRYPTO_ERROR_INVALID_OPERATION);
   EXPECT_EQ(CryptoDict_Set(d.get(), "x", nullptr), CRYPTO_ERROR_INVALID_OPERATION);
}

TEST(CryptoError, Texts)
{
   EXPECT_STREQ(Crypto_MsgError(CRYPTO_ERROR_SUCCESS), "@&!*@*@(msg.crypto.crypto.success)Success");
   EXPECT_STREQ(Crypto_MsgError(CRYPTO_ERROR_BAD_PASSWORD),
                "@&!*@*@(msg.crypto.crypto.badPass)Incorrect password");
   EXPECT_STREQ(Crypto_Err2String(CRYPTO_ERROR_NAME_NOT_FOUND), "Name not found");
   EXPECT_STREQ(Crypto_Err2String(CRYPTO_ERROR_LOCK_FAILURE), "Lock failure");
   // These two codes fall on either side of the table, so they test both halves of the range check
   // in Crypto_MsgError.
   EXPECT_STREQ(Crypto_MsgError(static_cast<CryptoError>(13)),
                "@&!*@*@(msg.crypto.crypto.inval)Unknown crypto error");
   EXPECT_STREQ(Crypto_Err2String(static_cast<CryptoError>(-1)), "Unknown crypto error");
   for (int code = 0; code < CRYPTO_ERROR_COUNT; code++) {
      std::string msg = Crypto_MsgError(static_cast<CryptoError>(code));
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(msg.rfind("@&!*@*@(msg.crypto.crypto.", 0), 0u) << code;
      EXPECT_EQ(msg.substr(msg.find(')') + 1),
                Crypto_Err2String(static_cast<CryptoError>(code)));
   }
}

TEST(CryptoSecret, Helpers)
{
   char *copy = Crypto_StrndupSafe("abc\0def", 7);
   // Comparing 8 bytes covers the zero inside the 7 copied ones and also the terminator added
   // after them.
   EXPECT_EQ(std::memcmp(copy, "abc\0def", 8), 0);
   errno = 42;
   Crypto_FreeSecret(copy, 7);
   EXPECT_EQ(errno, 42);
   Crypto_FreeSecret(nullptr, 10);
   Crypto_FreeSecretString(nullptr);
   Crypto_FreeSecretString(Crypto_StrndupSafe("secret", 6));

   Bytes a(64), b(64);
   ASSERT_EQ(CryptoRandom_GetBytes(a.data(), a.size()), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoRandom_GetBytes(b.data(), b.size()), CRYPTO_ERROR_SUCCESS);
   EXPECT_NE(a, b);
}

namespace {

/* A key in the usual most-significant-first bit order, as the RFB
 * convention of Des_SetKey wants it: every byte bit-reversed. */
std::vector<uint8_t> Reversed(const Bytes &key)
{
   Bytes out;
   for (uint8_t b : key) {
      uint8_t r = 0;
      for (int i = 0; i < 8; i++) {
         // Bits leave b lowest first and are pushed up in r, so the first one taken ends highest:
         // 0x13 (00010011) becomes 0xc8 (11001000).
         r = static_cast<uint8_t>(r << 1 | ((b >> i) & 1));
      }
      out.push_back(r);
   }
   return out;
}

// Packs the odd or even groups as Des_SetKey does; g[0] is g1. For k1, word 0 is 0x060b3f01 and
// word 1 is 0x302f0732.
uint32_t Cooked(const int g[8], int word)
{
   return word == 0 ? uint32_t(g[0] << 24 | g[2] << 16 | g[4] << 8 | g[6])
                    : uint32_t(g[1] << 24 | g[3] << 16 | g[5] << 8 | g[7]);
}

}  // namespace

TEST(CryptoDes, KeyScheduleOfTheClassicExample)
{
   /* The widely published worked example: key 133457799BBCDFF1, whose
    * subkeys K1, K2 and K16 are, in 6-bit groups:
    *   K1  000110 110000 001011 101111 111111 000111 000001 110010
    *   K2  011110 011010 111011 011001 110110 111100 100111 100101
    *   K16 110010 110011 110110 001011 000011 100001 011111 110101 */
   const int k1[8] = {0x06, 0x30, 0x0b, 0x2f, 0x3f, 0x07, 0x01, 0x32};
   const int k2[8] = {0x1e, 0x1a, 0x3b, 0x19, 0x36, 0x3c, 0x27, 0x25};
   const int k16[8] = {0x32, 0x33, 0x36, 0x0b, 0x03, 0x21, 0x1f, 0x35};
   Bytes key = Reversed(Unhex("133457799bbcdff1"));

   uint32_t enc[DES_SCHEDULE_WORDS];
   Des_SetKey(key.data(), DES_DIRECTION_ENCRYPT);
   // Copied out now because the next Des_SetKey on this thread overwrites the one schedule buffer.
   Des_CopyKeySchedule(enc);
   EXPECT_EQ(enc[0], Cooked(k1, 0));
   EXPECT_EQ(enc[1], Cooked(k1, 1));
   EXPECT_EQ(enc[2], Cooked(k2, 0));
   EXPECT_EQ(enc[3], Cooked(k2, 1));
   EXPECT_EQ(enc[30], Cooked(k16, 0));
   EXPECT_EQ(enc[31], Cooked(k16, 1));

   uint32_t dec[DES_SCHEDULE_WORDS];
   Des_SetKey(key.data(), DES_DIRECTION_DECRYPT);
   Des_CopyKeySchedule(dec);
   for (int pair = 0; pair < 16; pair++) {
      // Decryption uses the same subkeys in reverse order, with the words inside a pair unchanged:
      // dec[0] equals enc[30] and dec[1] equals enc[31].
      EXPECT_EQ(dec[2 * pair], enc[2 * (15 - pair)]);
      EXPECT_EQ(dec[2 * pair + 1], enc[2 * (15 - pair) + 1]);
   }
   /* The parity bits (FIPS bits 8, 16, ..., 64: bit 7 of each byte in this
    * convention) never reach the schedule. */
   Bytes flipped = key;
   for (uint8_t &b : flipped) {
      b ^= 0x80;
   }
   uint32_t same[DES_SCHEDULE_WORDS];
   Des_SetKey(flipped.data(), DES_DIRECTION_ENCRYPT);
   Des_CopyKeySchedule(same);
   EXPECT_EQ(std::memcmp(same, enc, sizeof enc), 0);
}

TEST(CryptoKeyfob, StubRefuses)
{
   MsgList *messages = nullptr;
   // A non-null start value that is never dereferenced: finding null afterwards proves that the
   // stub cleared it.
   DataTransformKeyInfo *info = reinterpret_cast<DataTransformKeyInfo *>(1);
   EXPECT_FALSE(KeyfobStub_Unsupported("locator", &info, &messages));
   EXPECT_EQ(info, nullptr);
   ASSERT_NE(messages, nullptr);
   EXPECT_STREQ(MsgList_GetMsgID(messages), "msg.keyfob.notOnThisPlatform");
   MsgList_Free(messages);

   // Built with calloc and malloc because Keyfob_FreeKeyInfo ends in free. keyInfo stays null,
   // which covers the unset field.
   DataTransformKeyInfo *k =
      static_cast<DataTransformKeyInfo *>(calloc(1, sizeof(DataTransformKeyInfo)));
   k->cipherName = Crypto_StrndupSafe("AES-128", 7);
   k->keyData = static_cast<uint8_t *>(malloc(16));
   std::memset(k->keyData, 7, 16);
   k->keyLength = 16;
   Keyfob_FreeKeyInfo(k);
   Keyfob_FreeKeyInfo(nullptr);
}
