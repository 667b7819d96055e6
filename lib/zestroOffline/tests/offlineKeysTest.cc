/*
 * The offline handle on encrypted configurations: opening with a password,
 * a ring or an exported key cache, the failures (the file unchanged), the
 * locked test for password and key-server safes, resealing for a
 * key-server key, the key state, and copies of the ring and configuration.
 */
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "keySafe/keySafe.h"
#include "keyLocator/keyLocatorCache.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "zestroOffline/tests/offlineTestUtil.h"

namespace {

using offlinetest::Completion;
using zestrotest::ReadAll;

/* Key-server keys served from a table through the default follow routine. */
std::map<std::string, CryptoKey *> gServed;

// Small configurations are sealed for a password or a key-server key and then opened with various
// credentials, to see which ones work and what the others report. Serve plays the key server: it
// looks keys up in gServed under "server/key", so a test makes a key unavailable by erasing its
// entry. The fixture installs Serve as the default follow routine and creates fresh keys for each
// test. The Seal helpers write the file, and OpenWith tries it on a new handle, so no attempt
// inherits keys from the one before.
bool Serve(KeyLocatorState *, void *, KeyLocator *locator, uint8_t **data, size_t *length,
           void *)
{
   // False is kept for locator types that are not served here. A key-server locator whose key is
   // unknown gets true below, with data and length left untouched.
   if (KeyLocator_GetType(locator) != KEYLOCATOR_TYPE_FQID) {
      return false;
   }
   auto it = gServed.find(std::string(KeyLocator_FQIDGetServerId(locator)) + "/" +
                          KeyLocator_FQIDGetKeyId(locator));
   if (it == gServed.end()) {
      return true;
   }
   // The key travels as the exported text of a raw-key locator. Only that wrapper is destroyed
   // here; the text is handed to the caller, and the key itself stays in gServed for later
   // look-ups.
   KeyLocator *raw = nullptr;
   KeyLocator_CreateRawKey(it->second, &raw);
   char *text = nullptr;
   KeyLocator_Export(raw, &text);
   KeyLocator_Destroy(raw);
   *data = reinterpret_cast<uint8_t *>(text);
   *length = strlen(text);
   return true;
}

// The caller owns the key and frees it with CryptoKey_Free. The checks are EXPECT because a fatal
// ASSERT cannot be used in a function that returns a value.
CryptoKey *NewKey(const char *cipherName)
{
   const CryptoCipher *cipher = nullptr;
   EXPECT_EQ(CryptoCipher_FromString(cipherName, &cipher), 0);
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Generate(cipher, &key), 0);
   return key;
}

std::string ExportKey(CryptoKey *key)
{
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoKey_Export(key, nullptr, &text, &length), 0);
   // The text is copied by its length, and the buffer then goes back through Crypto_FreeSecret,
   // which needs that length too.
   std::string s(text, length);
   Crypto_FreeSecret(text, length);
   return s;
}

class OfflineKeysTest : public offlinetest::OfflineTest {
protected:
   void SetUp() override
   {
      OfflineTest::SetUp();
      KeyLocator_SetDefaultFollow(Serve, nullptr);
      gServed["kms/k1"] = NewKey("AES-256");
      gServed["kms/k2"] = NewKey("AES-256");
   }
   // The follow routine is withdrawn before the keys are freed, so no look-up can reach a freed
   // key. gServed outlives a single test and must be emptied for the next one.
   void TearDown() override
   {
      KeyLocator_SetDefaultFollow(nullptr, nullptr);
      for (auto &entry : gServed) {
         CryptoKey_Free(entry.second);
      }
      gServed.clear();
      OfflineTest::TearDown();
   }

   /* Writes a VM sealed for ring, with a data-file key unless told not to. */
   std::string Seal(KeySafeUserRing *ring, bool dataFileKey = true)
   {
      Dictionary *dict = Dictionary_Create();
      Dictionary_SetInt(dict, 8, "config.version");
      Dictionary_SetInt(dict, 19, "virtualHW.version");
      Dictionary_SetInt(dict, 2048, "memsize");
      // The values above are set as plain entries; rekeying for the ring is what makes the written
      // file a sealed one. The data-file key is added afterwards as an encrypted entry.
      EXPECT_TRUE(Dictionary_Rekey(dict, ring));
      if (dataFileKey) {
         CryptoKey *key = NewKey("XTS-AES-256");
         Dictionary_SetStringEncrypted(dict, ExportKey(key).c_str(), "dataFileKey");
         CryptoKey_Free(key);
      }
      std::string path = Path("sealed.tqx");
      // Each sealed file uses the same path, so one left by an earlier call in the same test is
      // removed first. The result is ignored because the file need not exist yet.
      unlink(path.c_str());
      EXPECT_TRUE(Dictionary_Write(dict, path.c_str()));
      Dictionary_Free(dict);
      return path;
   }

   std::string SealPassword(const char *password, bool dataFileKey = true)
   {
      KeySafeUserRing *ring = nullptr;
      KeySafeUserRing_Create(&ring);
      KeySafeUserRing_AddPassphrase(ring, password, "AES-256", nullptr);
      std::string path = Seal(ring, dataFileKey);
      KeySafeUserRing_Destroy(ring);
      return path;
   }

   // The key must be in gServed already: following the locators resolves the id through Serve
   // before anything is sealed. With keyId "k1" the entry looked up is "kms/k1".
   std::string SealKeyServer(const char *keyId)
   {
      KeySafeUserRing *ring = nullptr;
      KeySafeUserRing_Create(&ring);
      EXPECT_EQ(KeySafeUserRing_AddFQID(ring, "kms", keyId, nullptr), 0);
      EXPECT_EQ(KeySafeUserRing_FollowAllLocators(nullptr, ring), 0);
      std::string path = Seal(ring);
      KeySafeUserRing_Destroy(ring);
      return path;
   }

   bool OpenWith(const std::string &path, const char *password, KeySafeUserRing *ring,
                 const char *cache)
   {
      ZestroOffline_Release(handle_);
      handle_ = ZestroOffline_New();
      // The completion is reset so that the counts, ids and text of an earlier attempt do not mix
      // with this one.
      init_ = Completion();
      return ZestroOffline_Init(handle_, Completion::Callback, &init_, path.c_str(), false,
                                password, ring, cache);
   }
};

TEST_F(OfflineKeysTest, PasswordOpensAndWrongOrMissingFails)
{
   std::string path = SealPassword("pw");
   std::string before = ReadAll(path);
   ASSERT_TRUE(OpenWith(path, "pw", nullptr, nullptr)) << init_.text;
   EXPECT_FALSE(handle_->locked);
   EXPECT_FALSE(handle_->readOnly);
   EXPECT_NE(handle_->userRing, nullptr);
   EXPECT_FALSE(ZestroOffline_IsLocked(handle_));
   EXPECT_EQ(Ops()->GetInt(Ops(), 0, "memsize"), 2048);
   MsgList *messages = nullptr;
   ZestroOfflineLock(handle_);
   // The reload is given no password, so it has to manage with the keys the handle kept from its
   // opening.
   EXPECT_TRUE(ZestroOfflineReload(handle_, &messages));
   ZestroOfflineUnlock(handle_);
   MsgList_Free(messages);
   EXPECT_FALSE(handle_->locked);

   EXPECT_FALSE(OpenWith(path, "wrong", nullptr, nullptr));
   EXPECT_EQ(init_.ids.back(), "msg.zestro.tqx.encrypted.wrong");
   EXPECT_NE(init_.text.find("Decryption key does not decrypt configuration file '" + path +
                             "'."),
             std::string::npos);
   EXPECT_TRUE(handle_->locked);
   EXPECT_TRUE(ZestroOffline_IsLocked(handle_));

   EXPECT_FALSE(OpenWith(path, nullptr, nullptr, nullptr));
   EXPECT_EQ(init_.ids.back(), "msg.zestro.tqx.encrypted.missing");
   // The comparison covers the successful open, the reload and both failures at once.
   EXPECT_EQ(ReadAll(path), before);
}

TEST_F(OfflineKeysTest, RingWinsOverPasswordAndACacheAloneOpens)
{
   std::string path = SealPassword("pw");
   KeySafeUserRing *ring = nullptr;
   KeySafeUserRing_Create(&ring);
   KeySafeUserRing_AddPassphrase(ring, "pw", "AES-256", nullptr);
   // The password is wrong on purpose, so the open can succeed only through the ring. The ring
   // remains the caller's and is destroyed right after.
   ASSERT_TRUE(OpenWith(path, "wrong", ring, nullptr)) << init_.text;
   KeySafeUserRing_Destroy(ring);

   char *cache = nullptr;
   size_t length = 0;
   // The cache has to be exported while this handle is open, because the next OpenWith releases
   // it. That open then gets neither password nor ring.
   ASSERT_EQ(KeyLocatorState_ExportCache(ZestroOffline_GetKeyLocatorState(handle_), &cache,
                                         &length),
             0);
   std::string text(cache, length);
   Crypto_FreeSecret(cache, length);
   ASSERT_TRUE(OpenWith(path, nullptr, nullptr, text.c_str())) << init_.text;
   EXPECT_EQ(Ops()->GetInt(Ops(), 0, "memsize"), 2048);

   // Two useless caches fail in different ways: "size=51" gives the passphrase error, while
   // "size=0" gives the message for a key that does not decrypt the file.
   EXPECT_FALSE(OpenWith(path, nullptr, nullptr, "size=51"));
   EXPECT_EQ(init_.ids.back(), "msg.zestro.crypto.passphrase.error");
   EXPECT_FALSE(OpenWith(path, nullptr, nullptr, "size=0"));
   EXPECT_EQ(init_.ids.back(), "msg.zestro.tqx.encrypted.wrong");
}

TEST_F(OfflineKeysTest, AnEncryptedVmNeedsItsDataFileKey)
{
   // The password is right and only the data-file key is left out, so the corruption message must
   // come from that gap.
   std::string path = SealPassword("pw", false);
   EXPECT_FALSE(OpenWith(path, "pw", nullptr, nullptr));
   EXPECT_EQ(init_.ids.back(), "msg.zestro.offline.corruptTqxFile");
}

TEST_F(OfflineKeysTest, LockedForPlainPasswordAndKeyServerSafes)
{
   ASSERT_TRUE(Open(Fixture("vm.tqx")));
   EXPECT_FALSE(ZestroOffline_IsLocked(handle_));
   KeySafeUserRing *ring = nullptr;
   // A configuration that is not encrypted has no ring to copy. The call still returns 0 and
   // leaves ring null, so callers must test the pointer as well as the result.
   EXPECT_EQ(ZestroOffline_CloneKeySafeUserRing(handle_, &ring), 0);
   EXPECT_EQ(ring, nullptr);
   EXPECT_FALSE(ZestroOffline_UpdateDictFQID(handle_, "kms", "k2", nullptr));

   std::string path = SealKeyServer("k1");
   ASSERT_TRUE(OpenWith(path, nullptr, nullptr, nullptr)) << init_.text;
   EXPECT_FALSE(ZestroOffline_IsLocked(handle_));
   char *serverId = nullptr;
   char *keyId = nullptr;
   EXPECT_TRUE(ZestroOfflineFindFQIDLocator(handle_->dict, &serverId, &keyId));
   EXPECT_STREQ(serverId, "kms");
   EXPECT_STREQ(keyId, "k1");
   free(serverId);
   free(keyId);
   EXPECT_EQ(ZestroOffline_CloneKeySafeUserRing(handle_, &ring), 0);
   EXPECT_FALSE(KeySafeUserRing_IsEmpty(ring));
   KeySafeUserRing_Destroy(ring);

   /* The key server lost the key: the configuration counts as locked. */
   CryptoKey_Free(gServed["kms/k1"]);
   // Erasing the entry also keeps TearDown from freeing the key a second time. The open handle is
   // not touched, so IsLocked must ask for the key again instead of relying on the earlier
   // successful open.
   gServed.erase("kms/k1");
   EXPECT_TRUE(ZestroOffline_IsLocked(handle_));

   std::string password = SealPassword("pw");
   ASSERT_TRUE(OpenWith(password, "pw", nullptr, nullptr));
   EXPECT_FALSE(ZestroOffline_IsLocked(handle_));
   // Key k2 is being served, so the refusal is due to the password safe, which has no key-server
   // locator to replace.
   EXPECT_FALSE(ZestroOffline_UpdateDictFQID(handle_, "kms", "k2", nullptr));
}

TEST_F(OfflineKeysTest, UpdateDictFQIDResealsForTheNewKey)
{
   std::string path = SealKeyServer("k1");
   ASSERT_TRUE(OpenWith(path, nullptr, nullptr, nullptr)) << init_.text;
   MsgList *messages = nullptr;
   // An id that Serve does not know fails with its own message, and the handle stays usable for
   // the valid change to k2 that follows.
   EXPECT_FALSE(ZestroOffline_UpdateDictFQID(handle_, "kms", "missing", &messages));
   EXPECT_EQ(std::string(MsgList_GetMsgID(messages)), "msg.zestro.enc.keyNotFound");
   MsgList_Free(messages);
   ASSERT_TRUE(ZestroOffline_UpdateDictFQID(handle_, "kms", "k2", nullptr));
   char *keyId = nullptr;
   EXPECT_TRUE(ZestroOfflineFindFQIDLocator(handle_->dict, nullptr, &keyId));
   EXPECT_STREQ(keyId, "k2");
   free(keyId);
   // UpdateDictFQID is followed by an explicit write under the handle's lock, which brings the
   // file in line with the resealed dictionary. The search for "memsize" then checks that the
   // entry's name does not show in plain text.
   ZestroOfflineLock(handle_);
   EXPECT_TRUE(ZestroOfflineWrite(handle_, nullptr));
   ZestroOfflineUnlock(handle_);
   EXPECT_EQ(ReadAll(path).find("memsize"), std::string::npos);

   // With k1 gone the file can open only if it was really resealed for k2.
   CryptoKey_Free(gServed["kms/k1"]);
   gServed.erase("kms/k1");
   ASSERT_TRUE(OpenWith(path, nullptr, nullptr, nullptr)) << init_.text;
   EXPECT_EQ(Ops()->GetInt(Ops(), 0, "memsize"), 2048);

   // The copy belongs to the caller and carries the key safe along, so its encrypted entries can
   // still be read.
   Dictionary *copy = ZestroOffline_CopyDict(handle_);
   EXPECT_NE(Dictionary_GetKeySafe(copy), nullptr);
   EXPECT_EQ(Dictionary_GetIntEncrypted(copy, 0, "memsize"), 2048);
   Dictionary_Free(copy);
}

TEST_F(OfflineKeysTest, SetKeyStateNeedsACache)
{
   std::string path = SealPassword("pw");
   ASSERT_TRUE(OpenWith(path, "pw", nullptr, nullptr));
   KeyLocatorState *state = nullptr;
   ASSERT_TRUE(KeyLocatorState_Create(nullptr, nullptr, &state));
   KeySafeUserRing *ring = nullptr;
   KeySafeUserRing_Create(&ring);
   KeySafeUserRing_AddPassphrase(ring, "pw", "AES-256", nullptr);
   MsgList *messages = nullptr;
   // The same ring and state are passed twice, and only KeyLocatorState_EnableCache comes between
   // the calls. The refusal is therefore due to the missing cache and not to the password.
   EXPECT_FALSE(ZestroOfflineSetKeyState(handle_, ring, state, &messages));
   EXPECT_EQ(std::string(MsgList_GetMsgID(messages)), "msg.zestro.offline.rekeyFailure");
   MsgList_Free(messages);

   KeyLocatorState_EnableCache(state);
   messages = nullptr;
   EXPECT_TRUE(ZestroOfflineSetKeyState(handle_, ring, state, &messages));
   MsgList_Free(messages);
   EXPECT_FALSE(handle_->locked);
   KeySafeUserRing_Destroy(ring);
   KeyLocatorState_Destroy(state);
}

TEST_F(OfflineKeysTest, DataFileRingTakesTheAncestors)
{
   std::string path = SealPassword("pw");
   ASSERT_TRUE(OpenWith(path, "pw", nullptr, nullptr));
   KeySafeUserRing *ancestors = nullptr;
   KeySafeUserRing_Create(&ancestors);
   CryptoKey *old = NewKey("XTS-AES-256");
   KeySafeUserRing_AddKey(ancestors, old);
   // The test gives up its own hold on the key once it is in the ring, and the export below still
   // has to work.
   CryptoKey_Free(old);
   char *text = nullptr;
   size_t length = 0;
   ASSERT_EQ(KeySafeUserRing_Export(ancestors, 0, &text, &length), 0);
   KeySafeUserRing_Destroy(ancestors);
   // The lock is held to the end of the test because the handle's dictionary is changed directly
   // and the ring is built from it.
   ZestroOfflineLock(handle_);
   Dictionary_SetStringEncrypted(handle_->dict, text, "ancestorDataFileKeys");
   Crypto_FreeSecret(text, length);
   KeySafeUserRing *ring = nullptr;
   MsgList *messages = nullptr;
   EXPECT_TRUE(ZestroOfflineGetDataFileRing(handle_, &messages, &ring));
   // The two locators are the data-file key that Seal stored and the single ancestor added above.
   EXPECT_EQ(KeySafeUserRing_GetNumLocators(ring), 2u);
   KeySafeUserRing_Destroy(ring);

   // This text announces nine entries and lists none. An unreadable ancestor list must make the
   // whole call fail rather than yield a ring with the current key alone.
   Dictionary_SetStringEncrypted(handle_->dict, "type=userRing;count=9", "ancestorDataFileKeys");
   EXPECT_FALSE(ZestroOfflineGetDataFileRing(handle_, &messages, &ring));
   EXPECT_EQ(std::string(MsgList_GetMsgID(messages)), "msg.zestro.enc.opFailedArg");
   MsgList_Free(messages);
   ZestroOfflineUnlock(handle_);
}

TEST_F(OfflineKeysTest, APlatformAnswersKeyLookUps)
{
   std::string path = SealKeyServer("k1");
   // Without the default routine nothing answers for k1, so the first open fails as if no key had
   // been given. It also shows that the later success comes from the platform.
   KeyLocator_SetDefaultFollow(nullptr, nullptr);
   ASSERT_FALSE(OpenWith(path, nullptr, nullptr, nullptr));
   EXPECT_EQ(init_.ids.back(), "msg.zestro.tqx.encrypted.missing");

   ZestroOffline_Release(handle_);
   handle_ = ZestroOffline_New();
   // Serve ignores its client data, so any address will do here.
   int data = 0;
   ZestroOfflinePlatform platform = {};
   platform.clientData = &data;
   platform.keyLocatorCallback = Serve;
   // The callbacks must be in place before the init that needs the key. OpenWith creates the
   // handle and initializes it in one go, so the steps are spelled out here.
   ZestroOffline_SetPlatformCallbacks(handle_, &platform);
   init_ = Completion();
   ASSERT_TRUE(ZestroOffline_Init(handle_, Completion::Callback, &init_, path.c_str(), false,
                                  nullptr, nullptr, nullptr))
      << init_.text;
   EXPECT_EQ(Ops()->GetInt(Ops(), 0, "memsize"), 2048);
}

}  // namespace
