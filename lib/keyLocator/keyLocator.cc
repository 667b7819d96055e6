/*
 * Key locators: the tree, its text form (keyLocator.h) and the keys a
 * locator yields by itself (raw keys, pass phrases).  Texts are parsed
 * through CryptoDict, bounded in depth and width before anything is built.
 */
#include "keyLocator/keyLocatorInt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"

namespace {

const char kKeyIdInfo[] = "norvane key id v1";

const char *TypeName(KeyLocatorType type)
{
   switch (type) {
   case KEYLOCATOR_TYPE_NULL: return "null";
   case KEYLOCATOR_TYPE_KEY: return "key";
   case KEYLOCATOR_TYPE_PASSPHRASE: return "passphrase";
   case KEYLOCATOR_TYPE_LDAP: return "ldap";
   case KEYLOCATOR_TYPE_SCRIPT: return "script";
   case KEYLOCATOR_TYPE_ROLE: return "role";
   case KEYLOCATOR_TYPE_FQID: return "fqid";
   case KEYLOCATOR_TYPE_LIST: return "list";
   case KEYLOCATOR_TYPE_PAIR: return "pair";
   default: return nullptr;
   }
}

KeyLocatorType TypeFromName(const char *name)
{
   for (int t = KEYLOCATOR_TYPE_NULL; t <= KEYLOCATOR_TYPE_PAIR; t++) {
      if (std::strcmp(name, TypeName(static_cast<KeyLocatorType>(t))) == 0) {
         return static_cast<KeyLocatorType>(t);
      }
   }
   return KEYLOCATOR_TYPE_INVALID;
}

KeyLocatorError FromCrypto(CryptoError err)
{
   switch (err) {
   case CRYPTO_ERROR_SUCCESS: return KEYLOCATOR_ERROR_SUCCESS;
   case CRYPTO_ERROR_NOMEM: return KEYLOCATOR_ERROR_NOMEM;
   case CRYPTO_ERROR_INVALID_OPERATION:
   case CRYPTO_ERROR_NAME_NOT_FOUND: return KEYLOCATOR_ERROR_BAD_FORMAT;
   default: return KEYLOCATOR_ERROR_CRYPTO;
   }
}

void Hex(const uint8_t *bytes, size_t length, char *out)
{
   static const char digits[] = "0123456789abcdef";
   for (size_t i = 0; i < length; i++) {
      out[2 * i] = digits[bytes[i] >> 4];
      out[2 * i + 1] = digits[bytes[i] & 0xF];
   }
   out[2 * length] = '\0';
}

KeyLocator *NewLocator(KeyLocatorType type)
{
   KeyLocator *locator = new KeyLocator();
   locator->type = type;
   return locator;
}

KeyLocatorError ExportInto(const KeyLocator *locator, bool reference, CryptoDict *dict);

/* The text of a locator, its raw keys in reference form when asked. */
KeyLocatorError ExportText(const KeyLocator *locator, bool reference, char **text)
{
   norvane::OwnedCryptoDict holder;
   CryptoError cerr = CryptoDict_Create(norvane::Out(holder));
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return FromCrypto(cerr);
   }
   KeyLocatorError err = ExportInto(locator, reference, holder.get());
   if (err != KEYLOCATOR_ERROR_SUCCESS) {
      return err;
   }
   size_t length = 0;
   return FromCrypto(CryptoDict_Export(holder.get(), false, text, &length));
}

/* Sets name to the text of a nested locator. */
KeyLocatorError SetNested(CryptoDict *dict, const char *name, const KeyLocator *locator,
                          bool reference)
{
   char *text = nullptr;
   KeyLocatorError err = ExportText(locator, reference, &text);
   if (err != KEYLOCATOR_ERROR_SUCCESS) {
      return err;
   }
   err = FromCrypto(CryptoDict_Set(dict, name, text));
   Crypto_FreeSecretString(text);
   return err;
}

KeyLocatorError ExportInto(const KeyLocator *locator, bool reference, CryptoDict *dict)
{
   const char *typeName = TypeName(locator->type);
   if (typeName == nullptr) {
      return KEYLOCATOR_ERROR_UNKNOWN_TYPE;
   }
   CryptoError cerr = CryptoDict_Set(dict, "type", typeName);
   char number[32];
   switch (locator->type) {
   case KEYLOCATOR_TYPE_NULL:
      break;
   case KEYLOCATOR_TYPE_KEY:
      if (locator->key != nullptr && !reference) {
         char *keyText = nullptr;
         size_t keyLength = 0;
         cerr = CryptoKey_Export(locator->key, nullptr, &keyText, &keyLength);
         if (cerr == CRYPTO_ERROR_SUCCESS) {
            cerr = CryptoDict_Set(dict, "key", keyText);
            Crypto_FreeSecret(keyText, keyLength);
         }
      } else {
         if (cerr == CRYPTO_ERROR_SUCCESS) {
            cerr = CryptoDict_Set(dict, "cipher", locator->cipher.c_str());
         }
         if (cerr == CRYPTO_ERROR_SUCCESS) {
            cerr = CryptoDict_Set(dict, "id", locator->keyId.c_str());
         }
      }
      break;
   case KEYLOCATOR_TYPE_PASSPHRASE:
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         cerr = CryptoDict_Set(dict, "derivation", locator->derivation.c_str());
      }
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         cerr = CryptoDict_SetUint64(dict, "rounds", locator->rounds);
      }
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         cerr = CryptoDict_SetBase64(dict, "salt", locator->bytes.data(), locator->bytes.size());
      }
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         cerr = CryptoDict_Set(dict, "cipher", locator->cipher.c_str());
      }
      break;
   case KEYLOCATOR_TYPE_LDAP:
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         cerr = CryptoDict_Set(dict, "url", locator->text.c_str());
      }
      break;
   case KEYLOCATOR_TYPE_SCRIPT:
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         cerr = CryptoDict_Set(dict, "path", locator->text.c_str());
      }
      break;
   case KEYLOCATOR_TYPE_ROLE:
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         cerr = CryptoDict_SetUint64(dict, "role", locator->role);
      }
      break;
   case KEYLOCATOR_TYPE_FQID:
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         cerr = CryptoDict_Set(dict, "keyServerId", locator->serverId.c_str());
      }
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         cerr = CryptoDict_Set(dict, "keyId", locator->text.c_str());
      }
      break;
   case KEYLOCATOR_TYPE_LIST:
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         cerr = CryptoDict_SetUint64(dict, "count", locator->members.size());
      }
      for (size_t i = 0; cerr == CRYPTO_ERROR_SUCCESS && i < locator->members.size(); i++) {
         std::snprintf(number, sizeof number, "m%zu", i);
         KeyLocatorError err = SetNested(dict, number, locator->members[i], reference);
         if (err != KEYLOCATOR_ERROR_SUCCESS) {
            return err;
         }
      }
      break;
   case KEYLOCATOR_TYPE_PAIR: {
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         break;
      }
      /* A pair never carries key material in the clear. */
      KeyLocatorError err = SetNested(dict, "locator", locator->inner, true);
      if (err != KEYLOCATOR_ERROR_SUCCESS) {
         return err;
      }
      cerr = CryptoDict_Set(dict, "mac", locator->mac.c_str());
      if (cerr == CRYPTO_ERROR_SUCCESS) {
         cerr = CryptoDict_SetBase64(dict, "data", locator->bytes.data(), locator->bytes.size());
      }
      break;
   }
   default:
      return KEYLOCATOR_ERROR_UNKNOWN_TYPE;
   }
   return FromCrypto(cerr);
}

bool GetText(const CryptoDict *dict, const char *name, std::string *out)
{
   const char *value = nullptr;
   if (!CryptoDict_Lookup(dict, name, &value)) {
      return false;
   }
   *out = value;
   return true;
}

KeyLocatorError ImportDepth(const char *text, size_t length, int depth, KeyLocator **out);

KeyLocatorError ImportNested(const CryptoDict *dict, const char *name, int depth,
                             KeyLocator **out)
{
   const char *value = nullptr;
   if (!CryptoDict_Lookup(dict, name, &value)) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   return ImportDepth(value, std::strlen(value), depth + 1, out);
}

KeyLocatorError ParseInto(const CryptoDict *dict, int depth, KeyLocator *locator)
{
   uint64_t number = 0;
   switch (locator->type) {
   case KEYLOCATOR_TYPE_NULL:
      return KEYLOCATOR_ERROR_SUCCESS;
   case KEYLOCATOR_TYPE_KEY: {
      const char *keyText = nullptr;
      if (CryptoDict_Lookup(dict, "key", &keyText)) {
         CryptoKey *key = nullptr;
         CryptoError cerr = CryptoKey_Import(keyText, std::strlen(keyText), nullptr, &key);
         if (cerr != CRYPTO_ERROR_SUCCESS) {
            return KEYLOCATOR_ERROR_BAD_FORMAT;
         }
         locator->key = key;
         return KeyLocatorFillKeyFacts(locator);
      }
      const CryptoCipher *cipher = nullptr;
      if (!GetText(dict, "cipher", &locator->cipher) || !GetText(dict, "id", &locator->keyId) ||
          CryptoCipher_FromString(locator->cipher.c_str(), &cipher) != CRYPTO_ERROR_SUCCESS ||
          locator->keyId.size() != 32 ||
          locator->keyId.find_first_not_of("0123456789abcdef") != std::string::npos) {
         return KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      return KEYLOCATOR_ERROR_SUCCESS;
   }
   case KEYLOCATOR_TYPE_PASSPHRASE: {
      const CryptoCipher *cipher = nullptr;
      const CryptoPass2Key *derivation = nullptr;
      uint8_t *salt = nullptr;
      size_t saltLength = 0;
      if (!GetText(dict, "derivation", &locator->derivation) ||
          CryptoPass2Key_FromString(locator->derivation.c_str(), &derivation) !=
             CRYPTO_ERROR_SUCCESS ||
          CryptoDict_GetUint64(dict, "rounds", &number) != CRYPTO_ERROR_SUCCESS ||
          number < 1 || number > KEYLOCATOR_MAX_ROUNDS ||
          !GetText(dict, "cipher", &locator->cipher) ||
          CryptoCipher_FromString(locator->cipher.c_str(), &cipher) != CRYPTO_ERROR_SUCCESS ||
          CryptoDict_GetBase64(dict, "salt", &salt, &saltLength) != CRYPTO_ERROR_SUCCESS) {
         return KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      locator->rounds = static_cast<uint32_t>(number);
      locator->bytes.assign(salt, salt + saltLength);
      Crypto_FreeSecret(salt, saltLength);
      return saltLength >= 8 && saltLength <= 64 ? KEYLOCATOR_ERROR_SUCCESS
                                                 : KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   case KEYLOCATOR_TYPE_LDAP:
      return GetText(dict, "url", &locator->text) ? KEYLOCATOR_ERROR_SUCCESS
                                                   : KEYLOCATOR_ERROR_BAD_FORMAT;
   case KEYLOCATOR_TYPE_SCRIPT:
      return GetText(dict, "path", &locator->text) ? KEYLOCATOR_ERROR_SUCCESS
                                                    : KEYLOCATOR_ERROR_BAD_FORMAT;
   case KEYLOCATOR_TYPE_ROLE:
      if (CryptoDict_GetUint64(dict, "role", &number) != CRYPTO_ERROR_SUCCESS || number > 255) {
         return KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      locator->role = static_cast<uint32_t>(number);
      return KEYLOCATOR_ERROR_SUCCESS;
   case KEYLOCATOR_TYPE_FQID:
      return GetText(dict, "keyServerId", &locator->serverId) &&
                   GetText(dict, "keyId", &locator->text)
                ? KEYLOCATOR_ERROR_SUCCESS
                : KEYLOCATOR_ERROR_BAD_FORMAT;
   case KEYLOCATOR_TYPE_LIST: {
      if (CryptoDict_GetUint64(dict, "count", &number) != CRYPTO_ERROR_SUCCESS ||
          number > KEYLOCATOR_MAX_LIST) {
         return KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      char name[32];
      for (uint64_t i = 0; i < number; i++) {
         std::snprintf(name, sizeof name, "m%llu", static_cast<unsigned long long>(i));
         KeyLocator *member = nullptr;
         KeyLocatorError err = ImportNested(dict, name, depth, &member);
         if (err != KEYLOCATOR_ERROR_SUCCESS) {
            return err;
         }
         locator->members.push_back(member);
      }
      return KEYLOCATOR_ERROR_SUCCESS;
   }
   case KEYLOCATOR_TYPE_PAIR: {
      const CryptoKeyedHash *mac = nullptr;
      uint8_t *data = nullptr;
      size_t dataLength = 0;
      KeyLocatorError err = ImportNested(dict, "locator", depth, &locator->inner);
      if (err != KEYLOCATOR_ERROR_SUCCESS) {
         return err;
      }
      if (!GetText(dict, "mac", &locator->mac) ||
          CryptoKeyedHash_FromString(locator->mac.c_str(), &mac) != CRYPTO_ERROR_SUCCESS ||
          CryptoDict_GetBase64(dict, "data", &data, &dataLength) != CRYPTO_ERROR_SUCCESS) {
         return KEYLOCATOR_ERROR_BAD_FORMAT;
      }
      locator->bytes.assign(data, data + dataLength);
      Crypto_FreeSecret(data, dataLength);
      return KEYLOCATOR_ERROR_SUCCESS;
   }
   default:
      return KEYLOCATOR_ERROR_UNKNOWN_TYPE;
   }
}

KeyLocatorError ImportDepth(const char *text, size_t length, int depth, KeyLocator **out)
{
   *out = nullptr;
   if (text == nullptr) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   if (depth > KEYLOCATOR_MAX_DEPTH) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   norvane::OwnedCryptoDict holder;
   if (CryptoDict_CreateAndImport(text, length, norvane::Out(holder)) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   const char *typeName = nullptr;
   if (!CryptoDict_Lookup(holder.get(), "type", &typeName)) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   KeyLocatorType type = TypeFromName(typeName);
   if (type == KEYLOCATOR_TYPE_INVALID) {
      return KEYLOCATOR_ERROR_UNKNOWN_TYPE;
   }
   KeyLocator *locator = NewLocator(type);
   KeyLocatorError err = ParseInto(holder.get(), depth, locator);
   if (err != KEYLOCATOR_ERROR_SUCCESS) {
      KeyLocator_Destroy(locator);
      return err;
   }
   *out = locator;
   return KEYLOCATOR_ERROR_SUCCESS;
}

}  // namespace

KeyLocatorError KeyLocatorFillKeyFacts(KeyLocator *locator)
{
   char id[33];
   KeyLocatorError err = KeyLocator_KeyId(locator->key, id);
   if (err != KEYLOCATOR_ERROR_SUCCESS) {
      return err;
   }
   locator->keyId = id;
   locator->cipher = CryptoCipher_GetName(CryptoKey_GetCipher(locator->key));
   return KEYLOCATOR_ERROR_SUCCESS;
}

extern "C" {

const char *KeyLocator_Err2String(KeyLocatorError error)
{
   switch (error) {
#define KEYLOCATOR_ERROR(code, text) \
   case code:                        \
      return text;
#include "keyLocator/keyLocatorErrors.def"
   default:
      return "Unknown KeyLocator error.";
   }
}

KeyLocatorError KeyLocator_CreateNull(KeyLocator **locator)
{
   *locator = NewLocator(KEYLOCATOR_TYPE_NULL);
   return KEYLOCATOR_ERROR_SUCCESS;
}

KeyLocatorError KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **locator)
{
   *locator = nullptr;
   if (key == nullptr) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   KeyLocator *made = NewLocator(KEYLOCATOR_TYPE_KEY);
   made->key = CryptoKey_Clone(key);
   KeyLocatorError err = KeyLocatorFillKeyFacts(made);
   if (err != KEYLOCATOR_ERROR_SUCCESS) {
      KeyLocator_Destroy(made);
      return err;
   }
   *locator = made;
   return KEYLOCATOR_ERROR_SUCCESS;
}

KeyLocatorError KeyLocator_CreatePassphrase(const char *cipherName, KeyLocator **locator)
{
   *locator = nullptr;
   const CryptoCipher *cipher = nullptr;
   if (cipherName == nullptr ||
       CryptoCipher_FromString(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   KeyLocator *made = NewLocator(KEYLOCATOR_TYPE_PASSPHRASE);
   made->derivation = KEYLOCATOR_DERIVATION;
   made->rounds = KEYLOCATOR_PASSPHRASE_ROUNDS;
   made->cipher = CryptoCipher_GetName(cipher);
   made->bytes.resize(KEYLOCATOR_SALT_SIZE);
   if (CryptoRandom_GetBytes(made->bytes.data(), made->bytes.size()) != CRYPTO_ERROR_SUCCESS) {
      KeyLocator_Destroy(made);
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   *locator = made;
   return KEYLOCATOR_ERROR_SUCCESS;
}

KeyLocatorError KeyLocator_CreateFQID(const char *serverId, const char *keyId,
                                      KeyLocator **locator)
{
   *locator = nullptr;
   if (keyId == nullptr) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   KeyLocator *made = NewLocator(KEYLOCATOR_TYPE_FQID);
   made->serverId = serverId != nullptr ? serverId : "";
   made->text = keyId;
   *locator = made;
   return KEYLOCATOR_ERROR_SUCCESS;
}

KeyLocatorError KeyLocator_CreateRole(uint32_t role, KeyLocator **locator)
{
   *locator = nullptr;
   if (role > 255) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   KeyLocator *made = NewLocator(KEYLOCATOR_TYPE_ROLE);
   made->role = role;
   *locator = made;
   return KEYLOCATOR_ERROR_SUCCESS;
}

KeyLocatorError KeyLocator_CreateList(KeyLocator **locator)
{
   *locator = NewLocator(KEYLOCATOR_TYPE_LIST);
   return KEYLOCATOR_ERROR_SUCCESS;
}

KeyLocatorError KeyLocator_CreatePair(KeyLocator *inner, const char *macName,
                                      const uint8_t *sealed, size_t sealedLength,
                                      KeyLocator **locator)
{
   *locator = nullptr;
   const CryptoKeyedHash *mac = nullptr;
   if (inner == nullptr || macName == nullptr || (sealed == nullptr && sealedLength != 0) ||
       CryptoKeyedHash_FromString(macName, &mac) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   KeyLocator *made = NewLocator(KEYLOCATOR_TYPE_PAIR);
   made->inner = inner;
   made->mac = macName;
   made->bytes.assign(sealed, sealed + sealedLength);
   *locator = made;
   return KEYLOCATOR_ERROR_SUCCESS;
}

void KeyLocator_Destroy(KeyLocator *locator)
{
   if (locator == nullptr) {
      return;
   }
   for (KeyLocator *member : locator->members) {
      KeyLocator_Destroy(member);
   }
   KeyLocator_Destroy(locator->inner);
   CryptoKey_Free(locator->key);
   delete locator;
}

KeyLocatorError KeyLocator_Clone(const KeyLocator *locator, KeyLocator **copy)
{
   *copy = nullptr;
   if (locator == nullptr) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   KeyLocator *made = new KeyLocator(*locator);
   made->members.clear();
   made->inner = nullptr;
   made->key = CryptoKey_Clone(locator->key);
   for (const KeyLocator *member : locator->members) {
      KeyLocator *memberCopy = nullptr;
      KeyLocator_Clone(member, &memberCopy);
      made->members.push_back(memberCopy);
   }
   if (locator->inner != nullptr) {
      KeyLocator_Clone(locator->inner, &made->inner);
   }
   *copy = made;
   return KEYLOCATOR_ERROR_SUCCESS;
}

KeyLocatorType KeyLocator_GetType(const KeyLocator *locator)
{
   return locator != nullptr ? locator->type : KEYLOCATOR_TYPE_INVALID;
}

KeyLocatorError KeyLocator_Export(const KeyLocator *locator, char **text)
{
   *text = nullptr;
   if (locator == nullptr) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   return ExportText(locator, false, text);
}

KeyLocatorError KeyLocator_Import(const char *text, size_t length, KeyLocator **locator)
{
   return ImportDepth(text, length, 0, locator);
}

bool KeyLocator_Equal(const KeyLocator *a, const KeyLocator *b)
{
   if (a == nullptr || b == nullptr || a->type != b->type) {
      return false;
   }
   char idA[KEYLOCATOR_UNIQUE_ID_LENGTH + 1];
   char idB[KEYLOCATOR_UNIQUE_ID_LENGTH + 1];
   return KeyLocator_GetUniqueId(a, idA) == KEYLOCATOR_ERROR_SUCCESS &&
          KeyLocator_GetUniqueId(b, idB) == KEYLOCATOR_ERROR_SUCCESS &&
          std::strcmp(idA, idB) == 0;
}

KeyLocatorError KeyLocator_GetUniqueId(const KeyLocator *locator,
                                       char id[KEYLOCATOR_UNIQUE_ID_LENGTH + 1])
{
   id[0] = '\0';
   if (locator == nullptr) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   char *text = nullptr;
   KeyLocatorError err = ExportText(locator, true, &text);
   if (err != KEYLOCATOR_ERROR_SUCCESS) {
      return err;
   }
   uint8_t digest[32];
   CryptoError cerr = CryptoHash_Compute(CryptoHash_SHA256(), text, std::strlen(text), digest,
                                         sizeof digest);
   Crypto_FreeSecretString(text);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   Hex(digest, sizeof digest, id);
   return KEYLOCATOR_ERROR_SUCCESS;
}

KeyLocatorError KeyLocator_ListAppend(KeyLocator *list, KeyLocator *member)
{
   if (list == nullptr || member == nullptr || list->type != KEYLOCATOR_TYPE_LIST ||
       list->members.size() >= KEYLOCATOR_MAX_LIST) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   list->members.push_back(member);
   return KEYLOCATOR_ERROR_SUCCESS;
}

KeyLocator *KeyLocator_ListFirst(const KeyLocator *list)
{
   if (list == nullptr || list->type != KEYLOCATOR_TYPE_LIST || list->members.empty()) {
      return nullptr;
   }
   return list->members.front();
}

KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *member)
{
   if (list == nullptr || list->type != KEYLOCATOR_TYPE_LIST) {
      return nullptr;
   }
   auto it = std::find(list->members.begin(), list->members.end(), member);
   if (it == list->members.end() || ++it == list->members.end()) {
      return nullptr;
   }
   return *it;
}

bool KeyLocator_ListRemove(KeyLocator *list, KeyLocator *member)
{
   if (list == nullptr || list->type != KEYLOCATOR_TYPE_LIST) {
      return false;
   }
   auto it = std::find(list->members.begin(), list->members.end(), member);
   if (it == list->members.end()) {
      return false;
   }
   list->members.erase(it);
   return true;
}

size_t KeyLocator_ListCount(const KeyLocator *list)
{
   return list != nullptr && list->type == KEYLOCATOR_TYPE_LIST ? list->members.size() : 0;
}

KeyLocator *KeyLocator_PairGetLocator(const KeyLocator *pair)
{
   return pair != nullptr && pair->type == KEYLOCATOR_TYPE_PAIR ? pair->inner : nullptr;
}

const char *KeyLocator_PairGetMacName(const KeyLocator *pair)
{
   return pair != nullptr && pair->type == KEYLOCATOR_TYPE_PAIR ? pair->mac.c_str() : nullptr;
}

bool KeyLocator_PairGetData(const KeyLocator *pair, const uint8_t **sealed, size_t *length)
{
   if (pair == nullptr || pair->type != KEYLOCATOR_TYPE_PAIR) {
      return false;
   }
   *sealed = pair->bytes.data();
   *length = pair->bytes.size();
   return true;
}

CryptoKey *KeyLocator_RawKeyGetKey(const KeyLocator *locator)
{
   return locator != nullptr && locator->type == KEYLOCATOR_TYPE_KEY ? locator->key : nullptr;
}

KeyLocatorError KeyLocator_ToReference(const KeyLocator *locator, KeyLocator **reference)
{
   KeyLocatorError err = KeyLocator_Clone(locator, reference);
   if (err == KEYLOCATOR_ERROR_SUCCESS && (*reference)->type == KEYLOCATOR_TYPE_KEY) {
      CryptoKey_Free((*reference)->key);
      (*reference)->key = nullptr;
   }
   return err;
}

KeyLocatorError KeyLocator_KeyId(const CryptoKey *key, char id[33])
{
   id[0] = '\0';
   if (key == nullptr) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoKey_GetKeyData(key, &bytes, &length);
   uint8_t digest[16];
   if (CryptoHKDF_SHA256(bytes, length, kKeyIdInfo, digest, sizeof digest) !=
       CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   Hex(digest, sizeof digest, id);
   return KEYLOCATOR_ERROR_SUCCESS;
}

const char *KeyLocator_PassphraseGetCipher(const KeyLocator *locator)
{
   return locator != nullptr && locator->type == KEYLOCATOR_TYPE_PASSPHRASE
             ? locator->cipher.c_str()
             : nullptr;
}

KeyLocatorError KeyLocator_DerivePassphrase(const KeyLocator *locator, const char *passphrase,
                                            CryptoKey **key)
{
   *key = nullptr;
   if (locator == nullptr || passphrase == nullptr ||
       locator->type != KEYLOCATOR_TYPE_PASSPHRASE) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   const CryptoPass2Key *derivation = nullptr;
   const CryptoCipher *cipher = nullptr;
   if (CryptoPass2Key_FromString(locator->derivation.c_str(), &derivation) !=
          CRYPTO_ERROR_SUCCESS ||
       CryptoCipher_FromString(locator->cipher.c_str(), &cipher) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_BAD_FORMAT;
   }
   /* The derivation may hand back a salt of its own; ours is kept. */
   uint8_t *salt = static_cast<uint8_t *>(std::malloc(locator->bytes.size()));
   if (salt == nullptr) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   std::memcpy(salt, locator->bytes.data(), locator->bytes.size());
   size_t saltLength = locator->bytes.size();
   CryptoError cerr = CryptoPass2Key_ComputeKey(derivation, cipher,
                                                static_cast<int>(locator->rounds), passphrase,
                                                std::strlen(passphrase), &salt, &saltLength,
                                                key);
   std::free(salt);
   return cerr == CRYPTO_ERROR_SUCCESS ? KEYLOCATOR_ERROR_SUCCESS : KEYLOCATOR_ERROR_CRYPTO;
}

const char *KeyLocator_FQIDGetServerId(const KeyLocator *locator)
{
   return locator != nullptr && locator->type == KEYLOCATOR_TYPE_FQID
             ? locator->serverId.c_str()
             : nullptr;
}

const char *KeyLocator_FQIDGetKeyId(const KeyLocator *locator)
{
   return locator != nullptr && locator->type == KEYLOCATOR_TYPE_FQID ? locator->text.c_str()
                                                                        : nullptr;
}

int32_t KeyLocator_RoleGet(const KeyLocator *locator)
{
   return locator != nullptr && locator->type == KEYLOCATOR_TYPE_ROLE
             ? static_cast<int32_t>(locator->role)
             : -1;
}

}  // extern "C"
