/*
 * Key safes: sealing material for the keys of a ring and unlocking it with
 * whichever key is at hand (formats in keyLocator/keyLocator.h and
 * crypto/keySafe.h).  A safe remembers the key that opened each pair it
 * opened, so that the ring it yields opens it again without a pass phrase.
 */
#include "keySafe/keySafeInt.h"

#include <cstring>
#include <string>

// Unlocked means that material is not null; nothing else records the state. The safe owns the
// list, the material and the remembered locators and keys. KeySafe_ClearKey drops material and
// found together, while top stays so that the safe can be unlocked again.
struct KeySafe {
   KeyLocator *top = nullptr;                /* a list of pairs */
   uint8_t *material = nullptr;              /* NULL while locked */
   size_t materialLength = 0;
   struct Found {
      KeyLocator *locator;                   /* reference form */
      CryptoKey *key;
   };
   std::vector<Found> found;
};

namespace {

// Part of the format: another text derives another wrapping key, and pairs already sealed for XTS
// or AEAD keys would no longer open.
const char kWrapInfo[] = "norvane key safe wrap v1";

void DropFound(KeySafe *safe)
{
   for (KeySafe::Found &found : safe->found) {
      KeyLocator_Destroy(found.locator);
      CryptoKey_Free(found.key);
   }
   safe->found.clear();
}

// Stores the reference form and a clone, so the caller keeps ownership of both arguments. When no
// reference can be made, nothing is stored.
void Remember(KeySafe *safe, const KeyLocator *locator, CryptoKey *key)
{
   KeyLocator *copy = nullptr;
   if (KeyLocator_ToReference(locator, &copy) == KEYLOCATOR_ERROR_SUCCESS) {
      safe->found.push_back({copy, CryptoKey_Clone(key)});
   }
}

// Releases the old material before copying, so the source must not be the safe's own buffer. On
// failure the pointer is null and the length 0, which leaves the safe locked.
bool SetMaterial(KeySafe *safe, const uint8_t *material, size_t length)
{
   Crypto_FreeSecret(safe->material, safe->materialLength);
   // malloc may return null for size 0, and null means locked; asking for one byte keeps a safe
   // with empty material unlocked.
   safe->material = static_cast<uint8_t *>(malloc(length > 0 ? length : 1));
   safe->materialLength = length;
   if (safe->material == nullptr) {
      safe->materialLength = 0;
      return false;
   }
   if (length > 0) {
      std::memcpy(safe->material, material, length);
   }
   return true;
}

/* The CBC key that wraps for key: key itself, or the AES-256 key derived
 * from the bytes of a key of another cipher. */
KeySafeError WrapKey(CryptoKey *key, CryptoKey **wrap)
{
   const CryptoCipher *cipher = CryptoKey_GetCipher(key);
   // Other ciphers wrap with the key itself. Cloning it lets the caller free wrap in the same way
   // whichever branch made it.
   if (!CryptoCipher_IsXTS(cipher) && !CryptoCipher_IsAEADClass(cipher)) {
      *wrap = CryptoKey_Clone(key);
      return KEYSAFE_ERROR_SUCCESS;
   }
   const CryptoCipher *aes256 = nullptr;
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   uint8_t derived[32];
   CryptoKey_GetKeyData(key, &bytes, &length);
   if (CryptoCipher_FromString("AES-256", &aes256) != CRYPTO_ERROR_SUCCESS ||
       CryptoHKDF_SHA256(bytes, length, kWrapInfo, derived, sizeof derived) !=
          CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_FAILED;
   }
   CryptoError err = CryptoKey_Create(aes256, derived, sizeof derived, wrap);
   // The stack copy of the wrapping key is wiped whether or not the key object could be made.
   explicit_bzero(derived, sizeof derived);
   return err == CRYPTO_ERROR_SUCCESS ? KEYSAFE_ERROR_SUCCESS : KEYSAFE_ERROR_FAILED;
}

/* A pair sealing the material for one key. */
KeySafeError MakePair(const KeyLocator *locator, CryptoKey *key, const uint8_t *material,
                      size_t length, KeyLocator **pair)
{
   *pair = nullptr;
   CryptoKey *wrap = nullptr;
   KeySafeError err = WrapKey(key, &wrap);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      return err;
   }
   const CryptoKeyedHash *mac = nullptr;
   uint8_t *sealed = nullptr;
   size_t sealedLength = 0;
   CryptoError cerr = CryptoKeyedHash_FromString(KEYSAFE_MAC_NAME, &mac);
   if (cerr == CRYPTO_ERROR_SUCCESS) {
      cerr = CryptoKey_EncryptWithMAC(wrap, mac, material, length, &sealed, &sealedLength);
   }
   CryptoKey_Free(wrap);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return cerr == CRYPTO_ERROR_NOMEM ? KEYSAFE_ERROR_NOMEM : KEYSAFE_ERROR_FAILED;
   }
   KeyLocator *inner = nullptr;
   // The reference form keeps a raw key out of the exported safe, which names it by cipher and id
   // instead. On success the pair takes over inner; on failure inner still belongs here and is
   // destroyed. sealed is freed on both paths.
   if (KeyLocator_ToReference(locator, &inner) != KEYLOCATOR_ERROR_SUCCESS ||
       KeyLocator_CreatePair(inner, KEYSAFE_MAC_NAME, sealed, sealedLength, pair) !=
          KEYLOCATOR_ERROR_SUCCESS) {
      KeyLocator_Destroy(inner);
      Crypto_FreeSecret(sealed, sealedLength);
      return KEYSAFE_ERROR_LOCATOR;
   }
   Crypto_FreeSecret(sealed, sealedLength);
   return KEYSAFE_ERROR_SUCCESS;
}

/* Seals for every key of the ring into the safe's list. */
KeySafeError SealForRing(KeySafe *safe, KeySafeUserRing *ring)
{
   if (KeySafeUserRing_IsEmpty(ring)) {
      return KEYSAFE_ERROR_EMPTY;
   }
   // Each entry gets its own pair around the same material, so a ring of three keys gives three
   // pairs, and one of those keys is enough to open the safe. The material must be set beforehand.
   for (KeySafeRingEntry &entry : ring->entries) {
      CryptoKey *key = nullptr;
      KeySafeError err = KeySafeRingEntryKey(&entry, nullptr, &key);
      KeyLocator *pair = nullptr;
      if (err == KEYSAFE_ERROR_SUCCESS) {
         err = MakePair(entry.locator, key, safe->material, safe->materialLength, &pair);
      }
      // The list owns the pair once it is appended; if the list refuses it, the pair must be
      // destroyed here.
      if (err == KEYSAFE_ERROR_SUCCESS &&
          KeyLocator_ListAppend(safe->top, pair) != KEYLOCATOR_ERROR_SUCCESS) {
         KeyLocator_Destroy(pair);
         err = KEYSAFE_ERROR_PARAM;
      }
      if (err == KEYSAFE_ERROR_SUCCESS) {
         // Keys used for sealing count as found, so KeySafe_GetUserRing can offer them on a new
         // safe without an unlock.
         Remember(safe, entry.locator, key);
      }
      CryptoKey_Free(key);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         return err;
      }
   }
   return KEYSAFE_ERROR_SUCCESS;
}

/* Opens one pair with one key; TRUE and the material set on success. */
bool TryPair(KeySafe *safe, const KeyLocator *pair, CryptoKey *key)
{
   const CryptoKeyedHash *mac = nullptr;
   const uint8_t *sealed = nullptr;
   size_t sealedLength = 0;
   CryptoKey *wrap = nullptr;
   // The null test comes first so that callers may pass on the result of a failed lookup. WrapKey
   // comes last: when an earlier test fails, there is no wrap to release.
   if (key == nullptr ||
       CryptoKeyedHash_FromString(KeyLocator_PairGetMacName(pair), &mac) !=
          CRYPTO_ERROR_SUCCESS ||
       !KeyLocator_PairGetData(pair, &sealed, &sealedLength) ||
       WrapKey(key, &wrap) != KEYSAFE_ERROR_SUCCESS) {
      return false;
   }
   uint8_t *material = nullptr;
   size_t length = 0;
   // The MAC decides whether the key fits: a wrong key fails here, before the safe's material is
   // touched.
   CryptoError cerr = CryptoKey_DecryptWithMAC(wrap, mac, sealed, sealedLength, &material,
                                               &length);
   CryptoKey_Free(wrap);
   if (cerr != CRYPTO_ERROR_SUCCESS) {
      return false;
   }
   bool ok = SetMaterial(safe, material, length);
   Crypto_FreeSecret(material, length);
   return ok;
}

/* Every way to the key of one pair, cheapest first. */
bool OpenPair(KeySafe *safe, const KeyLocator *pair, KeyLocatorState *state,
              KeySafeUserRing *ring)
{
   const KeyLocator *inner = KeyLocator_PairGetLocator(pair);
   // Takes ownership of key and frees it whether or not it opens the pair. Success records it
   // twice: in the safe for KeySafe_GetUserRing, and in the state so that another pair with the
   // same locator can be opened from the cache.
   auto attempt = [&](CryptoKey *key) {
      bool opened = TryPair(safe, pair, key);
      if (opened) {
         Remember(safe, inner, key);
         KeyLocatorState_AddKey(state, inner, key);
      }
      CryptoKey_Free(key);
      return opened;
   };
   if (attempt(KeyLocatorState_FindKey(state, inner))) {
      return true;
   }
   if (ring != nullptr) {
      for (KeySafeRingEntry &entry : ring->entries) {
         if (KeyLocator_Equal(entry.locator, inner)) {
            CryptoKey *key = nullptr;
            // The result needs no check: key starts as null, and attempt treats a null key as a
            // miss.
            KeySafeRingEntryKey(&entry, state, &key);
            if (attempt(key)) {
               return true;
            }
         }
      }
      // A ring pass phrase can fit a pair whose locator differs from the entry's, since new
      // locators get a fresh salt. It is enough that the ciphers agree; entries without a pass
      // phrase are skipped.
      const char *cipher = KeyLocator_PassphraseGetCipher(inner);
      for (KeySafeRingEntry &entry : ring->entries) {
         const char *entryCipher = KeyLocator_PassphraseGetCipher(entry.locator);
         if (cipher == nullptr || entry.passphrase == nullptr || entryCipher == nullptr ||
             std::strcmp(cipher, entryCipher) != 0) {
            continue;
         }
         CryptoKey *key = nullptr;
         // Derives with the parameters of the pair's locator, not those of the entry, because that
         // is the key the pair was sealed with.
         KeyLocator_DerivePassphrase(inner, entry.passphrase, &key);
         if (attempt(key)) {
            return true;
         }
      }
   }
   KeyLocatorType type = KeyLocator_GetType(inner);
   // Depends on the order of the KeyLocatorType values: moving or inserting a type can change
   // which locators are followed.
   if (type >= KEYLOCATOR_TYPE_PASSPHRASE && type <= KEYLOCATOR_TYPE_FQID) {
      CryptoKey *key = nullptr;
      KeyLocator_Follow(state, inner, &key);
      return attempt(key);
   }
   return false;
}

}  // namespace

extern "C" {

KeySafeError KeySafe_Create(KeySafeUserRing *ring, const uint8_t *material, size_t length,
                            KeySafe **safe)
{
   *safe = nullptr;
   if (ring == nullptr || (material == nullptr && length != 0)) {
      return KEYSAFE_ERROR_PARAM;
   }
   KeySafe *made = new KeySafe();
   KeyLocator_CreateList(&made->top);
   // SealForRing reads the material from the safe, so SetMaterial has to run first. If sealing
   // stops halfway, KeySafe_Destroy below also releases the pairs made so far.
   KeySafeError err =
      SetMaterial(made, material, length) ? SealForRing(made, ring) : KEYSAFE_ERROR_NOMEM;
   if (err != KEYSAFE_ERROR_SUCCESS) {
      KeySafe_Destroy(made);
      return err;
   }
   *safe = made;
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafe_Import(const char *text, size_t length, KeySafe **safe)
{
   *safe = nullptr;
   KeyLocator *top = nullptr;
   if (text == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   if (KeyLocator_Import(text, length, &top) != KEYLOCATOR_ERROR_SUCCESS ||
       KeyLocator_GetType(top) != KEYLOCATOR_TYPE_LIST) {
      KeyLocator_Destroy(top);
      return KEYSAFE_ERROR_BAD_FORMAT;
   }
   // Checked here because OpenPair and KeySafe_GetUserRing treat the members as pairs without
   // asking for their type. An empty list passes; KeySafe_Unlock answers it with
   // KEYSAFE_ERROR_EMPTY.
   for (KeyLocator *pair = KeyLocator_ListFirst(top); pair != nullptr;
        pair = KeyLocator_ListNext(top, pair)) {
      if (KeyLocator_GetType(pair) != KEYLOCATOR_TYPE_PAIR) {
         KeyLocator_Destroy(top);
         return KEYSAFE_ERROR_BAD_FORMAT;
      }
   }
   KeySafe *made = new KeySafe();
   made->top = top;
   *safe = made;
   return KEYSAFE_ERROR_SUCCESS;
}

// Writes the list alone, so a locked safe can be exported too. The length counts the terminator: a
// text of 9 characters gives 10.
KeySafeError KeySafe_Export(const KeySafe *safe, char **text, size_t *length)
{
   *text = nullptr;
   *length = 0;
   if (safe == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   if (KeyLocator_Export(safe->top, text) != KEYLOCATOR_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_FAILED;
   }
   *length = std::strlen(*text) + 1;
   return KEYSAFE_ERROR_SUCCESS;
}

// Keeps the lock state: a locked safe gives a locked copy, while an unlocked one passes on its
// material and remembered keys as separate copies.
KeySafeError KeySafe_Clone(const KeySafe *safe, KeySafe **copy)
{
   *copy = nullptr;
   if (safe == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   KeySafe *made = new KeySafe();
   KeyLocator_Clone(safe->top, &made->top);
   if (safe->material != nullptr && !SetMaterial(made, safe->material, safe->materialLength)) {
      KeySafe_Destroy(made);
      return KEYSAFE_ERROR_NOMEM;
   }
   for (const KeySafe::Found &found : safe->found) {
      Remember(made, found.locator, found.key);
   }
   *copy = made;
   return KEYSAFE_ERROR_SUCCESS;
}

void KeySafe_Destroy(KeySafe *safe)
{
   if (safe == nullptr) {
      return;
   }
   KeySafe_ClearKey(safe);
   KeyLocator_Destroy(safe->top);
   delete safe;
}

void KeySafe_ClearKey(KeySafe *safe)
{
   if (safe == nullptr) {
      return;
   }
   Crypto_FreeSecret(safe->material, safe->materialLength);
   safe->material = nullptr;
   safe->materialLength = 0;
   DropFound(safe);
}

bool KeySafe_IsLocked(const KeySafe *safe)
{
   return safe == nullptr || safe->material == nullptr;
}

KeySafeError KeySafe_Unlock(KeyLocatorState *state, KeySafe *safe, KeySafeUserRing *ring)
{
   if (safe == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   // Returns before ring and state are looked at, so a repeated unlock needs no key and adds no
   // second entry to found.
   if (safe->material != nullptr) {
      return KEYSAFE_ERROR_SUCCESS;
   }
   if (KeyLocator_ListCount(safe->top) == 0) {
      return KEYSAFE_ERROR_EMPTY;
   }
   for (KeyLocator *pair = KeyLocator_ListFirst(safe->top); pair != nullptr;
        pair = KeyLocator_ListNext(safe->top, pair)) {
      if (OpenPair(safe, pair, state, ring)) {
         return KEYSAFE_ERROR_SUCCESS;
      }
   }
   return KEYSAFE_ERROR_NEED_KEY;
}

// Lends a pointer into the safe, which is valid until the material is cleared or replaced or the
// safe is destroyed.
KeySafeError KeySafe_GetKey(const KeySafe *safe, const uint8_t **material, size_t *length)
{
   *material = nullptr;
   *length = 0;
   if (safe == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   if (safe->material == nullptr) {
      return KEYSAFE_ERROR_LOCKED;
   }
   *material = safe->material;
   *length = safe->materialLength;
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafe_ImportAndUnlock(KeyLocatorState *state, const char *text, size_t length,
                                     KeySafeUserRing *ring, KeySafe **safe,
                                     CryptoKey **dataKey)
{
   if (safe != nullptr) {
      *safe = nullptr;
   }
   *dataKey = nullptr;
   KeySafe *made = nullptr;
   KeySafeError err = KeySafe_Import(text, length, &made);
   if (err == KEYSAFE_ERROR_SUCCESS) {
      err = KeySafe_Unlock(state, made, ring);
   }
   // Expects the material to be a data key in the text form that KeySafe_Seal exports.
   // KeySafe_Create accepts other bytes as well; such a safe can unlock and still end here as
   // BAD_FORMAT.
   if (err == KEYSAFE_ERROR_SUCCESS &&
       CryptoKey_Import(reinterpret_cast<const char *>(made->material), made->materialLength,
                        nullptr, dataKey) != CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_BAD_FORMAT;
   }
   // safe is optional, dataKey is not. The safe is destroyed on error and also when the caller
   // wants just the key; made is still null after a failed import, which KeySafe_Destroy accepts.
   if (err != KEYSAFE_ERROR_SUCCESS || safe == nullptr) {
      KeySafe_Destroy(made);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         return err;
      }
   } else {
      *safe = made;
   }
   return KEYSAFE_ERROR_SUCCESS;
}

// With *dataKey null it generates a key and hands it to the caller, otherwise it seals the given
// one. safe, text and length are optional outputs.
KeySafeError KeySafe_Seal(KeySafeUserRing *ring, CryptoKey **dataKey, KeySafe **safe,
                          char **text, size_t *length)
{
   if (safe != nullptr) {
      *safe = nullptr;
   }
   if (text != nullptr) {
      *text = nullptr;
   }
   if (length != nullptr) {
      *length = 0;
   }
   if (ring == nullptr || dataKey == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   // Following the ring's locators up front makes a failure there surface before a data key is
   // generated.
   KeySafeError err = KeySafeUserRing_FollowAllLocators(nullptr, ring);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      return err;
   }
   // Records who owns the key: on failure a key generated here is freed and *dataKey reset to
   // null, while a key from the caller is left alone.
   bool made = false;
   if (*dataKey == nullptr) {
      const CryptoCipher *cipher = nullptr;
      err = KeySafeUserRing_GetAppropriateCipher(ring, &cipher);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         return err;
      }
      if (CryptoKey_Generate(cipher, dataKey) != CRYPTO_ERROR_SUCCESS) {
         return KEYSAFE_ERROR_FAILED;
      }
      made = true;
   }
   char *material = nullptr;
   size_t materialLength = 0;
   KeySafe *sealed = nullptr;
   if (CryptoKey_Export(*dataKey, nullptr, &material, &materialLength) != CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_FAILED;
   } else {
      err = KeySafe_Create(ring, reinterpret_cast<const uint8_t *>(material), materialLength,
                           &sealed);
      Crypto_FreeSecret(material, materialLength);
   }
   if (err == KEYSAFE_ERROR_SUCCESS && text != nullptr) {
      size_t textLength = 0;
      err = KeySafe_Export(sealed, text, &textLength);
      if (length != nullptr) {
         *length = textLength;
      }
   }
   if (err != KEYSAFE_ERROR_SUCCESS) {
      KeySafe_Destroy(sealed);
      if (made) {
         CryptoKey_Free(*dataKey);
         *dataKey = nullptr;
      }
      return err;
   }
   if (safe != nullptr) {
      *safe = sealed;
   } else {
      KeySafe_Destroy(sealed);
   }
   return KEYSAFE_ERROR_SUCCESS;
}

// New pairs need the unsealed material, so the safe must be unlocked first. Existing pairs stay: a
// safe with one pair and a ring of two entries ends up with three.
KeySafeError KeySafe_AddUserRing(KeySafe *safe, KeySafeUserRing *ring)
{
   if (safe == nullptr || ring == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   if (safe->material == nullptr) {
      return KEYSAFE_ERROR_LOCKED;
   }
   return SealForRing(safe, ring);
}

// The list still belongs to the safe: the caller must not destroy it or use it after the safe is
// gone.
KeyLocator *KeySafe_GetLocator(const KeySafe *safe)
{
   return safe != nullptr ? safe->top : nullptr;
}

const char *KeySafe_GetKeyedHashName(const KeySafe *safe)
{
   if (safe == nullptr) {
      return nullptr;
   }
   // The first pair speaks for the whole safe. Its MAC is looked up rather than returned as
   // stored, so a name the lookup does not know gives null.
   KeyLocator *first = KeyLocator_ListFirst(safe->top);
   if (first == nullptr) {
      return "HMAC-SHA-1";
   }
   const CryptoKeyedHash *mac = nullptr;
   if (CryptoKeyedHash_FromString(KeyLocator_PairGetMacName(first), &mac) !=
       CRYPTO_ERROR_SUCCESS) {
      return nullptr;
   }
   return CryptoKeyedHash_GetName(mac);
}

KeySafeError KeySafe_GetUserRing(KeySafe *safe, KeyLocatorState *state, KeySafeUserRing **ring)
{
   *ring = nullptr;
   if (safe == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   KeySafeUserRing *made = new KeySafeUserRing();
   // The ring takes over the copied locator but not the key, which found still owns. A safe that
   // was neither sealed nor unlocked contributes nothing here.
   for (const KeySafe::Found &found : safe->found) {
      KeyLocator *copy = nullptr;
      KeyLocator_Clone(found.locator, &copy);
      KeySafeRingAdd(made, copy, found.key, nullptr);
   }
   // Adds pairs that were not opened but whose key is in the state's cache; pairs with neither are
   // left out. With three pairs, the second opened and the third cached, the ring gets two
   // entries.
   for (KeyLocator *pair = KeyLocator_ListFirst(safe->top); pair != nullptr;
        pair = KeyLocator_ListNext(safe->top, pair)) {
      const KeyLocator *inner = KeyLocator_PairGetLocator(pair);
      bool known = false;
      for (const KeySafeRingEntry &entry : made->entries) {
         known = known || KeyLocator_Equal(entry.locator, inner);
      }
      CryptoKey *key = known ? nullptr : KeyLocatorState_FindKey(state, inner);
      if (key != nullptr) {
         KeyLocator *copy = nullptr;
         KeyLocator_ToReference(inner, &copy);
         KeySafeRingAdd(made, copy, key, nullptr);
         CryptoKey_Free(key);
      }
   }
   *ring = made;
   return KEYSAFE_ERROR_SUCCESS;
}

}  // extern "C"
