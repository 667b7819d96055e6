/*
 * Key safes and user key rings: round trips for pass phrases, raw keys, XTS
 * and two-user rings, the error codes callers test, and the ring text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "keySafe/keySafe.h"
#include "crypto/tests/cryptoTestUtil.h"
#include "keyLocator/keyLocatorCache.h"
#include "core/base64.h"

namespace {

using cryptotest::Bytes;
using cryptotest::MakeKey;
using cryptotest::Pattern;

// Owns one user ring for the length of a scope, so the ring is destroyed even when an ASSERT
// leaves the test early. It must not be copied, as both copies would destroy the same ring.
struct Ring {
   KeySafeUserRing *ring = nullptr;
   // A googletest ASSERT returns from the function and cannot be used in a constructor, hence
   // EXPECT.
   Ring() { EXPECT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_ERROR_SUCCESS); }
   ~Ring() { KeySafeUserRing_Destroy(ring); }
};

// Seals a new data key for the users on the ring and returns the text. The data key goes to the
// caller, who must free it.
std::string SealText(KeySafeUserRing *ring, CryptoKey **dataKey)
{
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(KeySafe_Seal(ring, dataKey, nullptr, &text, &length), KEYSAFE_ERROR_SUCCESS);
   std::string s = text != nullptr ? text : "";
   // The reported length counts the terminating NUL, so a text of 100 characters gives 101.
   // Crypto_FreeSecret is passed this same length.
   EXPECT_EQ(length, s.size() + 1);
   Crypto_FreeSecret(text, length);
   return s;
}

/* Unlocks text with ring (and state) and compares the data key. */
KeySafeError Open(const std::string &text, KeySafeUserRing *ring, KeyLocatorState *state,
                  CryptoKey *expected)
{
   // Starts as null so that the failure branch can tell whether a key was handed out in spite of
   // the error.
   CryptoKey *key = nullptr;
   KeySafeError err =
      KeySafe_ImportAndUnlock(state, text.c_str(), text.size(), ring, nullptr, &key);
   // A null expected key means that the caller wants only the error code. Keys are compared by
   // their bytes, since the one unlocked from the text is a different object from the one sealed.
   if (err == KEYSAFE_ERROR_SUCCESS && expected != nullptr) {
      const uint8_t *a, *b;
      size_t la, lb;
      CryptoKey_GetKeyData(key, &a, &la);
      CryptoKey_GetKeyData(expected, &b, &lb);
      EXPECT_EQ(Bytes(a, a + la), Bytes(b, b + lb));
   } else if (err != KEYSAFE_ERROR_SUCCESS) {
      EXPECT_EQ(key, nullptr);
   }
   // Reached on both paths, so after a failed unlock it is called with null.
   CryptoKey_Free(key);
   return err;
}

TEST(KeySafe, PassphraseRoundTripAndWrongPassword)
{
   Ring seal;
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(seal.ring, "s3cret", "AES-256", nullptr), 0);
   CryptoKey *dataKey = nullptr;
   std::string text = SealText(seal.ring, &dataKey);
   ASSERT_NE(dataKey, nullptr);
   // The AES-256 named above belongs to the pass-phrase entry and does not decide the cipher of
   // the data key, which is AES-128 here.
   EXPECT_STREQ(CryptoCipher_GetName(CryptoKey_GetCipher(dataKey)), "AES-128");
   EXPECT_EQ(text.find("s3cret"), std::string::npos);

   // A separate ring that has just the phrase in common with the sealing one, as when a user types
   // it again later.
   Ring right;
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(right.ring, "s3cret", "AES-256", nullptr), 0);
   EXPECT_EQ(Open(text, right.ring, nullptr, dataKey), KEYSAFE_ERROR_SUCCESS);

   Ring wrong;
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(wrong.ring, "guess", "AES-256", nullptr), 0);
   // A wrong phrase and no ring at all give the same code, so a caller cannot tell the two apart
   // from the error.
   EXPECT_EQ(Open(text, wrong.ring, nullptr, nullptr), KEYSAFE_ERROR_NEED_KEY);
   EXPECT_EQ(Open(text, nullptr, nullptr, nullptr), KEYSAFE_ERROR_NEED_KEY);
   CryptoKey_Free(dataKey);
}

TEST(KeySafe, RawXtsAndTwoUserRings)
{
   CryptoKey *xts = MakeKey("XTS-AES-256", Pattern(64, 7));
   CryptoKey *aes = MakeKey("AES-128", Pattern(16, 9));
   Ring both;
   ASSERT_EQ(KeySafeUserRing_AddKey(both.ring, xts), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(both.ring, aes), 0);
   CryptoKey *dataKey = nullptr;
   std::string text = SealText(both.ring, &dataKey);
   /* A ring holding an XTS key gets an AES-256 data key. */
   EXPECT_STREQ(CryptoCipher_GetName(CryptoKey_GetCipher(dataKey)), "AES-256");

   // Each user alone must reach the same data key; the two entries are alternatives and are not
   // needed together.
   for (CryptoKey *one : {xts, aes}) {
      Ring user;
      ASSERT_EQ(KeySafeUserRing_AddKey(user.ring, one), 0);
      EXPECT_EQ(Open(text, user.ring, nullptr, dataKey), KEYSAFE_ERROR_SUCCESS);
   }
   Ring other;
   // Same cipher and length as the second user's key, but each byte is one higher, so the refusal
   // depends on the key bytes alone.
   CryptoKey *stranger = MakeKey("AES-128", Pattern(16, 10));
   ASSERT_EQ(KeySafeUserRing_AddKey(other.ring, stranger), 0);
   EXPECT_EQ(Open(text, other.ring, nullptr, nullptr), KEYSAFE_ERROR_NEED_KEY);
   /* The raw key itself never appears in the safe. */
   Bytes raw = Pattern(16, 9);
   char *base64 = nullptr;
   ASSERT_TRUE(Base64_EasyEncode(raw.data(), raw.size(), &base64));
   // The first 12 base64 characters stand for the first 9 key bytes. Stopping there leaves out the
   // end of the encoding, where a 16-byte key has its '=' padding.
   EXPECT_EQ(text.find(std::string(base64).substr(0, 12)), std::string::npos);
   free(base64);
   // The Ring objects are destroyed after these calls, at the end of the scope, so a ring may not
   // depend on the caller keeping its key references.
   CryptoKey_Free(stranger);
   CryptoKey_Free(dataKey);
   CryptoKey_Free(xts);
   CryptoKey_Free(aes);
}

TEST(KeySafe, EmptyLockedAndAddUserRing)
{
   KeySafe *safe = nullptr;
   // 17 is the length without the NUL. The import further down passes size() + 1 and so includes
   // it; both forms must be accepted.
   ASSERT_EQ(KeySafe_Import("type=list;count=0", 17, &safe), 0);
   // With no locators there is nothing that any key could open, which is reported as its own code
   // and not as a missing key.
   EXPECT_EQ(KeySafe_Unlock(nullptr, safe, nullptr), KEYSAFE_ERROR_EMPTY);
   // The hash name depends on the state of the safe: this empty one reports HMAC-SHA-1, while the
   // sealed one below reports HMAC-SHA-256 once unlocked.
   EXPECT_STREQ(KeySafe_GetKeyedHashName(safe), "HMAC-SHA-1");
   KeySafe_Destroy(safe);

   Ring first;
   CryptoKey *a = MakeKey("AES-128", Pattern(16, 1));
   CryptoKey *b = MakeKey("AES-256", Pattern(32, 2));
   ASSERT_EQ(KeySafeUserRing_AddKey(first.ring, a), 0);
   CryptoKey *dataKey = nullptr;
   std::string text = SealText(first.ring, &dataKey);
   ASSERT_EQ(KeySafe_Import(text.c_str(), text.size() + 1, &safe), 0);
   EXPECT_TRUE(KeySafe_IsLocked(safe));
   Ring second;
   ASSERT_EQ(KeySafeUserRing_AddKey(second.ring, b), 0);
   // Adding users means wrapping the data key for them, so the safe has to be unlocked first. The
   // same call succeeds after the unlock below.
   EXPECT_EQ(KeySafe_AddUserRing(safe, second.ring), KEYSAFE_ERROR_LOCKED);
   ASSERT_EQ(KeySafe_Unlock(nullptr, safe, first.ring), 0);
   EXPECT_STREQ(KeySafe_GetKeyedHashName(safe), "HMAC-SHA-256");
   ASSERT_EQ(KeySafe_AddUserRing(safe, second.ring), 0);
   // One locator for each ring added, first and second.
   EXPECT_EQ(KeyLocator_ListCount(KeySafe_GetLocator(safe)), 2u);
   char *again = nullptr;
   size_t againLength = 0;
   ASSERT_EQ(KeySafe_Export(safe, &again, &againLength), 0);
   std::string both(again);
   Crypto_FreeSecret(again, againLength);
   // The second user was not there when the safe was sealed, yet opens the exported text alone and
   // gets the original data key.
   EXPECT_EQ(Open(both, second.ring, nullptr, dataKey), 0);

   KeySafe *clone = nullptr;
   ASSERT_EQ(KeySafe_Clone(safe, &clone), 0);
   // A clone of an unlocked safe takes the unlocked state along; clearing its key then locks it
   // again.
   EXPECT_FALSE(KeySafe_IsLocked(clone));
   KeySafe_ClearKey(clone);
   EXPECT_TRUE(KeySafe_IsLocked(clone));
   KeySafe_Destroy(clone);
   KeySafe_Destroy(safe);
   CryptoKey_Free(dataKey);
   CryptoKey_Free(a);
   CryptoKey_Free(b);
}

TEST(KeySafe, MessagesTable)
{
   // The index is the error code, so the order must follow the numeric values: code 3 gives the
   // prefix "@&!*@*@(msg.keysafe.needKey)". A new code needs an entry here and a higher loop
   // limit.
   static const char *const ids[] = {"success", "mem",    "failed", "needKey",
                                     "badFormat", "unknown", "locked", "empty",
                                     "io",      "locator", "param"};
   for (int code = 0; code <= 10; code++) {
      std::string msg = KeySafe_MsgError(code);
      std::string prefix = std::string("@&!*@*@(msg.keysafe.") + ids[code] + ")";
      EXPECT_EQ(msg.compare(0, prefix.size(), prefix), 0) << msg;
      // Behind the message id comes the plain English text, which must be the same as what
      // KeySafe_Err2String returns.
      EXPECT_EQ(msg.substr(prefix.size()), KeySafe_Err2String(code));
   }
   // One below the range, the first one above it, and one far outside all share a single fallback
   // message.
   for (int code : {-1, 11, 1000}) {
      EXPECT_STREQ(KeySafe_MsgError(code), "@&!*@*@(msg.keysafe.inval)Unknown Key safe error");
   }
}

TEST(UserRing, TextNeverHoldsPassphraseAndRoundTrips)
{
   Ring ring;
   CryptoKey *xts = MakeKey("XTS-AES-256", Pattern(64, 3));
   // The phrase contains ';' and '%', which the ring text itself uses to separate fields and to
   // escape characters.
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring.ring, "pa;ss%word", "AES-256", nullptr), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(ring.ring, xts), 0);
   char *pass = nullptr;
   // Pass data can be asked for only when the ring has a single entry; this one has two.
   EXPECT_EQ(KeySafeUserRing_GetPassData(ring.ring, &pass), KEYSAFE_ERROR_PARAM);
   CryptoKey *dataKey = nullptr;
   std::string safe = SealText(ring.ring, &dataKey);

   char *text = nullptr;
   size_t length = 0;
   ASSERT_EQ(KeySafeUserRing_Export(ring.ring, 0, &text, &length), 0);
   std::string ringText(text, length);
   Crypto_FreeSecret(text, length);
   // Looks for the tail of the phrase because escaping would leave it intact. A search for the
   // whole phrase would miss an escaped copy such as pa%3Bss%25word.
   EXPECT_EQ(ringText.find("word"), std::string::npos);
   // The 23 characters end with the first letter of the l0 field, so the count is followed
   // directly by the list of locators.
   EXPECT_EQ(ringText.compare(0, 23, "type=userRing;count=2;l"), 0) << ringText;

   KeySafeUserRing *imported = nullptr;
   ASSERT_EQ(KeySafeUserRing_Import(ringText.c_str(), ringText.size(), &imported), 0);
   EXPECT_EQ(KeySafeUserRing_GetNumLocators(imported), 2u);
   /* The imported pass-phrase entry opens the safe sealed with its locator. */
   KeySafeUserRing *passOnly = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&passOnly), 0);
   KeyLocator *locator = nullptr;
   // Entry 0 is the pass phrase because it was added first; export and import keep the order.
   ASSERT_EQ(KeySafeUserRing_GetLocator(imported, 0, &locator), 0);
   EXPECT_EQ(KeyLocator_GetType(locator), KEYLOCATOR_TYPE_PASSPHRASE);
   CryptoKey *derived = nullptr;
   ASSERT_EQ(KeySafeUserRing_GetKey(imported, 0, &derived), 0);
   CryptoKey_Free(derived);
   EXPECT_EQ(Open(safe, imported, nullptr, dataKey), 0);
   KeySafeUserRing_Destroy(passOnly);

   KeySafeUserRing *clone = nullptr;
   ASSERT_EQ(KeySafeUserRing_Clone(imported, &clone), 0);
   // Appending adds the two entries again without merging duplicates, so 2 + 2 gives 4.
   ASSERT_EQ(KeySafeUserRing_Append(clone, imported), 0);
   EXPECT_EQ(KeySafeUserRing_GetNumLocators(clone), 4u);
   KeySafeUserRing_Destroy(clone);
   KeySafeUserRing_Destroy(imported);

   // Besides the empty text, these cover a missing count, a count of 1 without its l0 entry, a
   // wrong type even though it has no entries, and an entry that is not a complete locator. A
   // failed import must leave the output null.
   for (const char *bad : {"", "type=userRing", "type=userRing;count=1", "type=x;count=0",
                           "type=userRing;count=1;l0=type%3Dkey%3Bcipher%3DAES-128%3Bid%3D00"}) {
      KeySafeUserRing *r = nullptr;
      EXPECT_EQ(KeySafeUserRing_Import(bad, strlen(bad), &r), KEYSAFE_ERROR_BAD_FORMAT) << bad;
      EXPECT_EQ(r, nullptr);
   }
   CryptoKey_Free(dataKey);
   CryptoKey_Free(xts);
}

TEST(UserRing, PassDataOfOneEntry)
{
   Ring ring;
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring.ring, "only", "AES-128", nullptr), 0);
   char *pass = nullptr;
   // With one pass-phrase entry the phrase comes back in clear, in a buffer that the caller must
   // free.
   ASSERT_EQ(KeySafeUserRing_GetPassData(ring.ring, &pass), 0);
   EXPECT_STREQ(pass, "only");
   Crypto_FreeSecretString(pass);
   EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring.ring, "x", "NO-SUCH-CIPHER", nullptr),
             KEYSAFE_ERROR_LOCATOR);
   // The refused add above left the ring as it was, with its one entry.
   EXPECT_EQ(KeySafeUserRing_GetNumLocators(ring.ring), 1u);
}

/* Key-server keys come through a follow routine, here served from a table. */
std::map<std::string, CryptoKey *> *gServer = nullptr;

// Answers a locator with the text of a raw-key locator. False means that this routine does not
// handle the type; true with data left untouched means that the lookup was done but found no key.
bool ServeFromTable(KeyLocatorState *, void *, KeyLocator *locator, uint8_t **data,
                    size_t *length, void *)
{
   if (KeyLocator_GetType(locator) != KEYLOCATOR_TYPE_FQID) {
      return false;
   }
   // Table keys join server and key id with a slash, as in "kms1/key-7".
   auto it = gServer->find(std::string(KeyLocator_FQIDGetServerId(locator)) + "/" +
                           KeyLocator_FQIDGetKeyId(locator));
   if (it == gServer->end()) {
      return true;   /* resolved, nothing found */
   }
   KeyLocator *raw = nullptr;
   KeyLocator_CreateRawKey(it->second, &raw);
   char *text = nullptr;
   // The exported text outlives the raw locator destroyed next and is passed on through data
   // without being freed here, so the receiver takes it over.
   KeyLocator_Export(raw, &text);
   KeyLocator_Destroy(raw);
   *data = reinterpret_cast<uint8_t *>(text);
   *length = strlen(text);
   return true;
}

TEST(UserRing, KeyServerKeysOnlyThroughFollow)
{
   CryptoKey *served = MakeKey("AES-256", Pattern(32, 5));
   std::map<std::string, CryptoKey *> table = {{"kms1/key-7", served}};
   gServer = &table;

   Ring noFollow;
   // Without a state the add does not look the key up and succeeds; the missing follow routine is
   // noticed only when the locators are followed.
   ASSERT_EQ(KeySafeUserRing_AddFQID(noFollow.ring, "kms1", "key-7", nullptr), 0);
   EXPECT_EQ(KeySafeUserRing_FollowAllLocators(nullptr, noFollow.ring), KEYSAFE_ERROR_LOCATOR);

   KeyLocatorState *state = nullptr;
   ASSERT_TRUE(KeyLocatorState_Create(ServeFromTable, nullptr, &state));
   EXPECT_EQ(KeySafeUserRing_FollowAllLocators(state, noFollow.ring), 0);
   Ring missing;
   // With a state the key is looked up during the add, so an unknown id fails at once and nothing
   // is put on the ring.
   EXPECT_EQ(KeySafeUserRing_AddFQID(missing.ring, "kms1", "nope", state),
             KEYSAFE_ERROR_LOCATOR);
   EXPECT_TRUE(KeySafeUserRing_IsEmpty(missing.ring));

   CryptoKey *dataKey = nullptr;
   // SealText is given no state, so this relies on the follow above having already fetched the key
   // for the ring.
   std::string text = SealText(noFollow.ring, &dataKey);
   /* The safe names the key server; the state fetches the key to open it. */
   EXPECT_NE(text.find("kms1"), std::string::npos);
   EXPECT_EQ(Open(text, nullptr, nullptr, nullptr), KEYSAFE_ERROR_NEED_KEY);
   EXPECT_EQ(Open(text, nullptr, state, dataKey), 0);

   KeyLocator_SetDefaultFollow(ServeFromTable, nullptr);
   // The same arguments gave KEYSAFE_ERROR_NEED_KEY above; the default routine is what now
   // supplies the key when no state is passed.
   EXPECT_EQ(Open(text, nullptr, nullptr, dataKey), 0);
   // The default applies beyond this test, so it is removed again before the table it reads goes
   // out of scope.
   KeyLocator_SetDefaultFollow(nullptr, nullptr);

   KeyLocatorState_Destroy(state);
   CryptoKey_Free(dataKey);
   CryptoKey_Free(served);
   gServer = nullptr;
}

}  // namespace
