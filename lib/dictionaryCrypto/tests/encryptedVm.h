/*
 * A small VM configuration sealed for a pass phrase, with the data-file key
 * an encrypted VM keeps: what tests of every layer above the dictionary
 * open, start or manage as "the encrypted VM".
 */
#ifndef USER_TESTS_ENCRYPTEDVM_H
#define USER_TESTS_ENCRYPTEDVM_H

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"

namespace dicttest {

/* Writes the configuration to path (replacing a file there) and returns path. */
inline std::string WriteEncryptedVm(const std::string &path, const char *password)
{
   Dictionary *dict = Dictionary_Create();
   Dictionary_SetInt(dict, 8, "config.version");
   Dictionary_SetInt(dict, 19, "virtualHW.version");
   Dictionary_SetInt(dict, 1024, "memsize");
   KeySafeUserRing *ring = nullptr;
   KeySafeUserRing_Create(&ring);
   KeySafeUserRing_AddPassphrase(ring, password, "AES-256", nullptr);
   EXPECT_TRUE(Dictionary_Rekey(dict, ring));
   KeySafeUserRing_Destroy(ring);
   const CryptoCipher *cipher = nullptr;
   CryptoKey *key = nullptr;
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoCipher_FromString("XTS-AES-256", &cipher), 0);
   EXPECT_EQ(CryptoKey_Generate(cipher, &key), 0);
   EXPECT_EQ(CryptoKey_Export(key, nullptr, &text, &length), 0);
   Dictionary_SetStringEncrypted(dict, std::string(text, length).c_str(), "dataFileKey");
   Crypto_FreeSecret(text, length);
   CryptoKey_Free(key);
   unlink(path.c_str());
   EXPECT_TRUE(Dictionary_Write(dict, path.c_str()));
   Dictionary_Free(dict);
   return path;
}

}  // namespace dicttest

#endif
