/*
 * The key-locator state: its lock, its follow routine, and the cache of
 * keys found (by unique id, oldest first, at most KEYLOCATOR_CACHE_MAX),
 * with the cache's export text (keyLocator.h).  Also the cipher of an
 * encrypted configuration's pass-phrase locators.
 *
 * The follow routine runs without the state's lock, so that a routine may
 * use the state itself.  Cached keys are references; the cache drops them
 * (wiping the last) when cleared.
 */
#include "keyLocator/keyLocatorCache.h"
#include "keyLocator/keyLocatorInt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "crypto/crypto.h"
#include "lock/userlock.h"
#include "dictionary/dictionary.h"

struct KeyLocatorState {
   MXUserExclLock *lock;
   KeyLocatorFollowFn follow;
   void *followData;
   bool cacheEnabled;
   struct Entry {
      std::string id;
      CryptoKey *key;
   };
   std::vector<Entry> cache;
};

namespace {

#define KEYLOCATOR_STATE_LOCK_RANK 0xf0004420u

KeyLocatorFollowFn gDefaultFollow = nullptr;
void *gDefaultFollowData = nullptr;

class StateGuard {
public:
   explicit StateGuard(KeyLocatorState *state) : state_(state)
   {
      MXUser_AcquireExclLock(state_->lock);
   }
   ~StateGuard() { MXUser_ReleaseExclLock(state_->lock); }
   StateGuard(const StateGuard &) = delete;
   StateGuard &operator=(const StateGuard &) = delete;

private:
   KeyLocatorState *state_;
};

/* Adds or replaces; the lock is held. */
void CacheInsert(KeyLocatorState *state, const std::string &id, CryptoKey *key)
{
   for (KeyLocatorState::Entry &entry : state->cache) {
      if (entry.id == id) {
         CryptoKey_Free(entry.key);
         entry.key = CryptoKey_Clone(key);
         return;
      }
   }
   if (state->cache.size() >= KEYLOCATOR_CACHE_MAX) {
      CryptoKey_Free(state->cache.front().key);
      state->cache.erase(state->cache.begin());
   }
   state->cache.push_back({id, CryptoKey_Clone(key)});
}

void CacheClear(KeyLocatorState *state)
{
   for (KeyLocatorState::Entry &entry : state->cache) {
      CryptoKey_Free(entry.key);
   }
   state->cache.clear();
}

bool IsUniqueId(const char *text)
{
   if (std::strlen(text) != KEYLOCATOR_UNIQUE_ID_LENGTH) {
      return false;
   }
   return std::strspn(text, "0123456789abcdef") == KEYLOCATOR_UNIQUE_ID_LENGTH;
}

/* Asks one follow routine; the key of the raw-key locator text it answers. */
KeyLocatorError AskOne(KeyLocatorFollowFn follow, void *followData, KeyLocatorState *state,
                       const KeyLocator *locator, CryptoKey **key)
{
   uint8_t *data = nullptr;
   size_t length = 0;
   bool resolved = follow(state, followData, const_cast<KeyLocator *>(locator), &data, &length,
                          nullptr);
   if (!resolved || data == nullptr || length == 0) {
      Crypto_FreeSecret(data, length);
      return KEYLOCATOR_ERROR_NOT_FOUND;
   }
   KeyLocator *answer = nullptr;
   KeyLocatorError err =
      KeyLocator_Import(reinterpret_cast<const char *>(data), length, &answer);
   Crypto_FreeSecret(data, length);
   if (err != KEYLOCATOR_ERROR_SUCCESS) {
      return err;
   }
   *key = CryptoKey_Clone(KeyLocator_RawKeyGetKey(answer));
   KeyLocator_Destroy(answer);
   return *key != nullptr ? KEYLOCATOR_ERROR_SUCCESS : KEYLOCATOR_ERROR_NOT_FOUND;
}

/* The state's routine first, then the process-wide one. */
KeyLocatorError AskFollow(KeyLocatorState *state, const KeyLocator *locator, CryptoKey **key)
{
   KeyLocatorFollowFn own = state != nullptr ? state->follow : nullptr;
   if (own == nullptr && gDefaultFollow == nullptr) {
      return KEYLOCATOR_ERROR_NO_FOLLOW;
   }
   KeyLocatorError err = KEYLOCATOR_ERROR_NOT_FOUND;
   if (own != nullptr) {
      err = AskOne(own, state->followData, state, locator, key);
   }
   if (err != KEYLOCATOR_ERROR_SUCCESS && gDefaultFollow != nullptr && gDefaultFollow != own) {
      err = AskOne(gDefaultFollow, gDefaultFollowData, state, locator, key);
   }
   return err;
}

}  // namespace

extern "C" {

void KeyLocator_SetDefaultFollow(KeyLocatorFollowFn follow, void *followData)
{
   gDefaultFollow = follow;
   gDefaultFollowData = followData;
}

bool KeyLocatorState_Create(KeyLocatorFollowFn follow, void *followData,
                            KeyLocatorState **state)
{
   *state = nullptr;
   KeyLocatorState *made = new KeyLocatorState();
   made->lock = MXUser_CreateExclLock("keyLocatorState", KEYLOCATOR_STATE_LOCK_RANK);
   if (made->lock == nullptr) {
      delete made;
      return false;
   }
   made->follow = follow;
   made->followData = followData;
   made->cacheEnabled = false;
   *state = made;
   return true;
}

void KeyLocatorState_EnableCache(KeyLocatorState *state)
{
   StateGuard guard(state);
   state->cacheEnabled = true;
}

void KeyLocatorState_ClearCache(KeyLocatorState *state)
{
   StateGuard guard(state);
   CacheClear(state);
}

void KeyLocatorState_Destroy(KeyLocatorState *state)
{
   if (state == nullptr) {
      return;
   }
   CacheClear(state);
   MXUser_DestroyExclLock(state->lock);
   delete state;
}

CryptoKey *KeyLocatorState_FindKey(KeyLocatorState *state, const KeyLocator *locator)
{
   char id[KEYLOCATOR_UNIQUE_ID_LENGTH + 1];
   if (state == nullptr || KeyLocator_GetUniqueId(locator, id) != KEYLOCATOR_ERROR_SUCCESS) {
      return nullptr;
   }
   StateGuard guard(state);
   for (const KeyLocatorState::Entry &entry : state->cache) {
      if (entry.id == id) {
         return CryptoKey_Clone(entry.key);
      }
   }
   return nullptr;
}

void KeyLocatorState_AddKey(KeyLocatorState *state, const KeyLocator *locator, CryptoKey *key)
{
   char id[KEYLOCATOR_UNIQUE_ID_LENGTH + 1];
   if (state == nullptr || key == nullptr ||
       KeyLocator_GetUniqueId(locator, id) != KEYLOCATOR_ERROR_SUCCESS) {
      return;
   }
   StateGuard guard(state);
   if (state->cacheEnabled) {
      CacheInsert(state, id, key);
   }
}

KeyLocatorError KeyLocator_Follow(KeyLocatorState *state, const KeyLocator *locator,
                                  CryptoKey **key)
{
   *key = nullptr;
   switch (KeyLocator_GetType(locator)) {
   case KEYLOCATOR_TYPE_KEY:
      if (locator->key != nullptr) {
         *key = CryptoKey_Clone(locator->key);
         return KEYLOCATOR_ERROR_SUCCESS;
      }
      *key = KeyLocatorState_FindKey(state, locator);
      return *key != nullptr ? KEYLOCATOR_ERROR_SUCCESS : KEYLOCATOR_ERROR_NOT_FOUND;
   case KEYLOCATOR_TYPE_PASSPHRASE:
   case KEYLOCATOR_TYPE_LDAP:
   case KEYLOCATOR_TYPE_SCRIPT:
   case KEYLOCATOR_TYPE_ROLE:
   case KEYLOCATOR_TYPE_FQID: {
      *key = KeyLocatorState_FindKey(state, locator);
      if (*key != nullptr) {
         return KEYLOCATOR_ERROR_SUCCESS;
      }
      KeyLocatorError err = AskFollow(state, locator, key);
      if (err == KEYLOCATOR_ERROR_SUCCESS) {
         KeyLocatorState_AddKey(state, locator, *key);
      }
      return err;
   }
   default:
      return KEYLOCATOR_ERROR_PARAM;
   }
}

KeyLocatorError KeyLocatorState_ExportCache(KeyLocatorState *state, char **text,
                                            size_t *length)
{
   *text = nullptr;
   *length = 0;
   if (state == nullptr) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   CryptoDict *dict = nullptr;
   if (CryptoDict_Create(&dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   KeyLocatorError err = KEYLOCATOR_ERROR_SUCCESS;
   {
      StateGuard guard(state);
      if (!state->cacheEnabled) {
         CryptoDict_Free(dict);
         return KEYLOCATOR_ERROR_CACHE_OFF;
      }
      CryptoError cerr = CryptoDict_SetUint64(dict, "size", state->cache.size());
      char name[32];
      for (size_t i = 0; cerr == CRYPTO_ERROR_SUCCESS && i < state->cache.size(); i++) {
         std::snprintf(name, sizeof name, "uniqueId%zu", i);
         cerr = CryptoDict_Set(dict, name, state->cache[i].id.c_str());
         char *keyText = nullptr;
         size_t keyLength = 0;
         if (cerr == CRYPTO_ERROR_SUCCESS) {
            cerr = CryptoKey_Export(state->cache[i].key, nullptr, &keyText, &keyLength);
         }
         if (cerr == CRYPTO_ERROR_SUCCESS) {
            std::snprintf(name, sizeof name, "expKey%zu", i);
            cerr = CryptoDict_Set(dict, name, keyText);
         }
         Crypto_FreeSecret(keyText, keyLength);
      }
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         err = KEYLOCATOR_ERROR_CRYPTO;
      }
   }
   if (err == KEYLOCATOR_ERROR_SUCCESS &&
       CryptoDict_Export(dict, false, text, length) != CRYPTO_ERROR_SUCCESS) {
      err = KEYLOCATOR_ERROR_NOMEM;
   }
   CryptoDict_Free(dict);
   return err;
}

KeyLocatorError KeyLocatorState_ImportCache(KeyLocatorState *state, const char *text,
                                            size_t length)
{
   if (state == nullptr || text == nullptr) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   CryptoDict *dict = nullptr;
   if (CryptoDict_CreateAndImport(text, length, &dict) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_BAD_CACHE;
   }
   std::vector<KeyLocatorState::Entry> found;
   uint64_t size = 0;
   bool ok = CryptoDict_GetUint64(dict, "size", &size) == CRYPTO_ERROR_SUCCESS &&
             size <= KEYLOCATOR_CACHE_MAX;
   char name[32];
   for (uint64_t i = 0; ok && i < size; i++) {
      const char *id = nullptr;
      const char *keyText = nullptr;
      std::snprintf(name, sizeof name, "uniqueId%llu", static_cast<unsigned long long>(i));
      ok = CryptoDict_Lookup(dict, name, &id) && IsUniqueId(id);
      std::snprintf(name, sizeof name, "expKey%llu", static_cast<unsigned long long>(i));
      CryptoKey *key = nullptr;
      ok = ok && CryptoDict_Lookup(dict, name, &keyText) &&
           CryptoKey_Import(keyText, std::strlen(keyText), nullptr, &key) ==
              CRYPTO_ERROR_SUCCESS;
      if (ok) {
         found.push_back({id, key});
      }
   }
   CryptoDict_Free(dict);
   KeyLocatorError err = ok ? KEYLOCATOR_ERROR_SUCCESS : KEYLOCATOR_ERROR_BAD_CACHE;
   {
      StateGuard guard(state);
      if (ok && !state->cacheEnabled) {
         err = KEYLOCATOR_ERROR_CACHE_OFF;
      }
      for (KeyLocatorState::Entry &entry : found) {
         if (err == KEYLOCATOR_ERROR_SUCCESS) {
            CacheInsert(state, entry.id, entry.key);
         }
         CryptoKey_Free(entry.key);
      }
   }
   return err;
}

KeyLocatorError KeyLocator_ExtractCipherFromConfigFile(const char *path, char **cipherName)
{
   *cipherName = nullptr;
   if (path == nullptr) {
      return KEYLOCATOR_ERROR_PARAM;
   }
   Dictionary *dict = Dictionary_Create();
   MsgList *messages = nullptr;
   bool loaded = Dictionary_Load(dict, path, &messages);
   MsgList_Free(messages);
   if (!loaded) {
      Dictionary_Free(dict);
      return KEYLOCATOR_ERROR_IO;
   }
   char *safeText = Dictionary_GetStringPlain(dict, nullptr, "encryption.keySafe");
   Dictionary_Free(dict);
   if (safeText == nullptr) {
      return KEYLOCATOR_ERROR_NOT_ENCRYPTED;
   }
   KeyLocator *top = nullptr;
   KeyLocatorError err = KeyLocator_Import(safeText, std::strlen(safeText), &top);
   Crypto_FreeSecretString(safeText);
   if (err != KEYLOCATOR_ERROR_SUCCESS) {
      return err;
   }
   std::set<std::string> ciphers;
   for (KeyLocator *pair = KeyLocator_ListFirst(top); pair != nullptr;
        pair = KeyLocator_ListNext(top, pair)) {
      const char *cipher = KeyLocator_PassphraseGetCipher(KeyLocator_PairGetLocator(pair));
      if (cipher != nullptr) {
         ciphers.insert(cipher);
      }
   }
   KeyLocator_Destroy(top);
   if (ciphers.size() != 1) {
      return KEYLOCATOR_ERROR_CIPHER;
   }
   *cipherName = strdup(ciphers.begin()->c_str());
   return *cipherName != nullptr ? KEYLOCATOR_ERROR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
}

}  // extern "C"
