/*
 * Data-file rings from "dataFileKey" and rings of key-server keys, with
 * their messages.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/configOpsDict.h"
#include "keySafe/keySafe.h"
#include "zestroOffline/zestroCrypto.h"

namespace {

std::string FirstId(MsgList *messages)
{
   std::string id = messages != nullptr ? MsgList_GetMsgID(messages) : "";
   MsgList_Free(messages);
   return id;
}

TEST(ZestroCrypto, DataFileRing)
{
   Dictionary *dict = Dictionary_Create();
   ConfigOps ops;
   ConfigOps_InitDict(&ops, dict);
   CryptoKey *key = nullptr;
   KeySafeUserRing *ring = nullptr;
   MsgList *messages = nullptr;
   EXPECT_TRUE(Zestro_GetDataFileRing(&ops, &messages, &key, &ring));
   EXPECT_EQ(key, nullptr);
   EXPECT_EQ(ring, nullptr);

   Dictionary_SetStringEncrypted(dict, "type=key;cipher=NOPE;key=AAAA", "dataFileKey");
   EXPECT_FALSE(Zestro_GetDataFileRing(&ops, &messages, &key, &ring));
   EXPECT_EQ(FirstId(messages), "msg.zestro.enc.opFailedArg");
   EXPECT_EQ(ring, nullptr);

   const CryptoCipher *xts = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("XTS-AES-256", &xts), 0);
   CryptoKey *made = nullptr;
   ASSERT_EQ(CryptoKey_Generate(xts, &made), 0);
   char *text = nullptr;
   size_t length = 0;
   ASSERT_EQ(CryptoKey_Export(made, nullptr, &text, &length), 0);
   Dictionary_SetStringEncrypted(dict, text, "dataFileKey");
   Crypto_FreeSecret(text, length);
   messages = nullptr;
   ASSERT_TRUE(Zestro_GetDataFileRing(&ops, &messages, &key, &ring));
   EXPECT_EQ(KeySafeUserRing_GetNumLocators(ring), 1u);
   CryptoKey *inRing = nullptr;
   ASSERT_EQ(KeySafeUserRing_GetKey(ring, 0, &inRing), 0);
   const uint8_t *a, *b;
   size_t la, lb;
   CryptoKey_GetKeyData(inRing, &a, &la);
   CryptoKey_GetKeyData(made, &b, &lb);
   EXPECT_TRUE(la == lb && memcmp(a, b, la) == 0);
   CryptoKey_Free(inRing);
   CryptoKey_Free(key);
   CryptoKey_Free(made);
   KeySafeUserRing_Destroy(ring);
   Dictionary_Free(dict);
}

CryptoKey *gServed = nullptr;

bool ServeOne(KeyLocatorState *, void *, KeyLocator *locator, uint8_t **data, size_t *length,
              void *)
{
   if (strcmp(KeyLocator_FQIDGetKeyId(locator), "k1") != 0) {
      return false;
   }
   KeyLocator *raw = nullptr;
   KeyLocator_CreateRawKey(gServed, &raw);
   char *text = nullptr;
   KeyLocator_Export(raw, &text);
   KeyLocator_Destroy(raw);
   *data = reinterpret_cast<uint8_t *>(text);
   *length = strlen(text);
   return true;
}

TEST(ZestroCrypto, KeyServerRing)
{
   KeySafeUserRing *ring = nullptr;
   MsgList *messages = nullptr;
   EXPECT_FALSE(Zestro_CreateFQIDUserRing(nullptr, "k1", &messages, &ring));
   EXPECT_EQ(FirstId(messages), "msg.zestro.enc.keyNotFound");
   EXPECT_EQ(ring, nullptr);

   const CryptoCipher *aes = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-256", &aes), 0);
   ASSERT_EQ(CryptoKey_Generate(aes, &gServed), 0);
   KeyLocator_SetDefaultFollow(ServeOne, nullptr);
   messages = nullptr;
   ASSERT_TRUE(Zestro_CreateFQIDUserRing(nullptr, "k1", &messages, &ring));
   EXPECT_EQ(messages, nullptr);
   KeyLocator *locator = nullptr;
   ASSERT_EQ(KeySafeUserRing_GetLocator(ring, 0, &locator), 0);
   EXPECT_STREQ(KeyLocator_FQIDGetServerId(locator), "");
   KeySafeUserRing_Destroy(ring);
   EXPECT_FALSE(Zestro_CreateFQIDUserRing("kms", "other", &messages, &ring));
   EXPECT_EQ(FirstId(messages), "msg.zestro.enc.keyNotFound");
   KeyLocator_SetDefaultFollow(nullptr, nullptr);
   CryptoKey_Free(gServed);
}

}  // namespace
