/*
 * User key rings (format in crypto/keySafe.h) and the key-safe error texts.
 * A pass phrase lives only in its entry, wiped when the entry goes; export
 * writes its derived key instead.
 */
#include "keySafe/keySafeInt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/msgList.h"

namespace {

// Releases what the entry owns and resets it to empty, so a second call finds no stale pointers.
// The record has no destructor of its own, so dropping an entry from the vector without coming
// through here would leak the locator and key and leave the pass phrase unwiped in memory.
void FreeEntry(KeySafeRingEntry *entry)
{
   KeyLocator_Destroy(entry->locator);
   CryptoKey_Free(entry->key);
   Crypto_FreeSecretString(entry->passphrase);
   *entry = KeySafeRingEntry();
}

// A null text stays null, which is how an entry without a pass phrase is told from one with an
// empty pass phrase.
char *CopySecret(const char *text)
{
   return text != nullptr ? Crypto_StrndupSafe(text, std::strlen(text)) : nullptr;
}

// The copy gets its own locator and pass phrase, while the key is shared through a new reference.
// A failed clone is reported as out of memory whatever its cause, and nothing is added to the ring
// then.
KeySafeError CopyEntry(const KeySafeRingEntry &from, KeySafeUserRing *to)
{
   KeyLocator *locator = nullptr;
   if (KeyLocator_Clone(from.locator, &locator) != KEYLOCATOR_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_NOMEM;
   }
   KeySafeRingAdd(to, locator, from.key, from.passphrase);
   return KEYSAFE_ERROR_SUCCESS;
}

}  // namespace

// Ownership differs by argument. The locator is taken over and the caller must not destroy it; the
// caller keeps its own key reference and must still free it; the pass phrase is copied. Pushing
// the entry may move the vector's storage, so pointers to entries held from before the call must
// not be used after it.
void KeySafeRingAdd(KeySafeUserRing *ring, KeyLocator *locator, CryptoKey *key,
                    const char *passphrase)
{
   KeySafeRingEntry entry;
   entry.locator = locator;
   // A null key marks an entry whose key is derived or followed on first need.
   entry.key = CryptoKey_Clone(key);
   entry.passphrase = CopySecret(passphrase);
   ring->entries.push_back(entry);
}

// The one place where a missing key is obtained. The first success stores the key in the entry, so
// later calls skip the costly derivation or the fetch and only hand out another reference. The
// caller frees that reference; the entry keeps its own. On failure the output stays null.
KeySafeError KeySafeRingEntryKey(KeySafeRingEntry *entry, KeyLocatorState *state,
                                 CryptoKey **key)
{
   *key = nullptr;
   if (entry->key == nullptr) {
      KeyLocatorError err;
      // A stored pass phrase decides the route: with one, the key is derived from it and the
      // locator's parameters; without one, the locator has to be followed.
      if (entry->passphrase != nullptr) {
         err = KeyLocator_DerivePassphrase(entry->locator, entry->passphrase, &entry->key);
         if (err == KEYLOCATOR_ERROR_SUCCESS) {
            // Offers the derived key to the state as well, so that later lookups through the same
            // state can find it without deriving again.
            KeyLocatorState_AddKey(state, entry->locator, entry->key);
         }
      } else {
         err = KeyLocator_Follow(state, entry->locator, &entry->key);
      }
      // Only lack of memory keeps its meaning; every other locator failure becomes the one error
      // for a key that cannot be had.
      if (err != KEYLOCATOR_ERROR_SUCCESS) {
         return err == KEYLOCATOR_ERROR_NOMEM ? KEYSAFE_ERROR_NOMEM : KEYSAFE_ERROR_LOCATOR;
      }
   }
   *key = CryptoKey_Clone(entry->key);
   return KEYSAFE_ERROR_SUCCESS;
}

extern "C" {

const char *KeySafe_MsgError(KeySafeError error)
{
   // Each KEYSAFE_ERROR line of the .def list expands to one case, and the adjacent literals join
   // at compile time. The result is therefore static text that nobody frees, and two lines with
   // the same code would not compile.
   switch (error) {
#define KEYSAFE_ERROR(code, id, text) \
   case code:                         \
      return "@&!*@*@(" id ")" text;
#include "keySafe/keySafeErrors.def"
   default:
      return "@&!*@*@(msg.keysafe.inval)Unknown Key safe error";
   }
}

const char *KeySafe_Err2String(KeySafeError error)
{
   return MsgList_StripId(KeySafe_MsgError(error));
}

KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring)
{
   *ring = new KeySafeUserRing();
   return KEYSAFE_ERROR_SUCCESS;
}

void KeySafeUserRing_Destroy(KeySafeUserRing *ring)
{
   if (ring == nullptr) {
      return;
   }
   // Entries are freed by hand before the ring is deleted, since the vector would drop only the
   // bare pointers.
   for (KeySafeRingEntry &entry : ring->entries) {
      FreeEntry(&entry);
   }
   delete ring;
}

KeySafeError KeySafeUserRing_Clone(const KeySafeUserRing *ring, KeySafeUserRing **copy)
{
   *copy = nullptr;
   if (ring == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   KeySafeUserRing *made = new KeySafeUserRing();
   // Built by appending to an empty ring; if an entry fails to copy, the partly filled ring is
   // destroyed and the caller sees only null.
   KeySafeError err = KeySafeUserRing_Append(made, ring);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      KeySafeUserRing_Destroy(made);
      return err;
   }
   *copy = made;
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafeUserRing_Append(KeySafeUserRing *ring, const KeySafeUserRing *other)
{
   if (ring == nullptr || other == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   // Checked before anything is copied, so a refusal for size leaves the ring unchanged. Appending
   // a ring to itself counts its entries twice.
   if (ring->entries.size() + other->entries.size() > KEYLOCATOR_MAX_LIST) {
      return KEYSAFE_ERROR_PARAM;
   }
   /* Copy first: appending a ring to itself must not walk its own growth. */
   std::vector<KeySafeRingEntry> from = other->entries;
   // The vector copied above holds only borrowed pointers; they stay valid because the ring grows
   // here but frees no entry, and they must not be freed through it.
   for (const KeySafeRingEntry &entry : from) {
      KeySafeError err = CopyEntry(entry, ring);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         return err;
      }
   }
   return KEYSAFE_ERROR_SUCCESS;
}

// Rebuilds the ring entry by entry and hands it out only when every entry is valid; one bad entry
// rejects the whole text. Only names below count are looked up: with count=2 these are l0, k0, l1
// and k1.
KeySafeError KeySafeUserRing_Import(const char *text, size_t length, KeySafeUserRing **ring)
{
   *ring = nullptr;
   if (text == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   norvane::OwnedCryptoDict holder;
   uint64_t count = 0;
   bool imported = CryptoDict_CreateAndImport(text, length, norvane::Out(holder)) ==
                   CRYPTO_ERROR_SUCCESS;
   // The order matters: the dictionary is read only once the import has succeeded, and count is
   // compared only after it has been parsed. The limit also bounds the loop below for a text with
   // a huge count.
   if (!imported ||
       std::strcmp(CryptoDict_Get(holder.get(), "type"), "userRing") != 0 ||
       CryptoDict_GetUint64(holder.get(), "count", &count) != CRYPTO_ERROR_SUCCESS ||
       count > KEYLOCATOR_MAX_LIST) {
      return KEYSAFE_ERROR_BAD_FORMAT;
   }
   KeySafeUserRing *made = new KeySafeUserRing();
   char name[32];
   for (uint64_t i = 0; i < count; i++) {
      const char *locatorText = nullptr;
      const char *keyText = nullptr;
      // Both start null on each pass, so the failure branch releases just what this entry
      // obtained; earlier entries go with the ring.
      KeyLocator *locator = nullptr;
      CryptoKey *key = nullptr;
      // 32 bytes are enough for any index: one letter, at most 20 digits of a 64-bit number and
      // the NUL make 22.
      std::snprintf(name, sizeof name, "l%llu", static_cast<unsigned long long>(i));
      bool ok = CryptoDict_Lookup(holder.get(), name, &locatorText) &&
                KeyLocator_Import(locatorText, std::strlen(locatorText), &locator) ==
                   KEYLOCATOR_ERROR_SUCCESS;
      std::snprintf(name, sizeof name, "k%llu", static_cast<unsigned long long>(i));
      // A missing k<i> is no error at this point; the entry is then kept without a key. Raw-key
      // entries are stricter, see the next check.
      if (ok && CryptoDict_Lookup(holder.get(), name, &keyText)) {
         ok = CryptoKey_Import(keyText, std::strlen(keyText), nullptr, &key) ==
              CRYPTO_ERROR_SUCCESS;
      }
      KeyLocatorType type = KeyLocator_GetType(locator);
      if (ok && type == KEYLOCATOR_TYPE_KEY) {
         /* The entry must name the key it carries. */
         char id[33];
         // A raw-key locator must be a bare reference, with the key supplied by k<i>. One that
         // carries its key inside, or comes without k<i>, is refused.
         ok = key != nullptr && KeyLocator_RawKeyGetKey(locator) == nullptr &&
              KeyLocator_KeyId(key, id) == KEYLOCATOR_ERROR_SUCCESS;
         if (ok) {
            KeyLocator *named = nullptr;
            KeyLocator_CreateRawKey(key, &named);
            KeyLocator *reference = nullptr;
            KeyLocator_ToReference(named, &reference);
            // The reference form is made afresh from the imported key and compared with the stored
            // locator, so a text pairing one key's locator with another key's bytes fails.
            ok = KeyLocator_Equal(reference, locator);
            KeyLocator_Destroy(named);
            KeyLocator_Destroy(reference);
         }
      }
      // An entry has to stand for one key, so containers and the null locator are refused.
      if (ok && (type == KEYLOCATOR_TYPE_LIST || type == KEYLOCATOR_TYPE_PAIR ||
                 type == KEYLOCATOR_TYPE_NULL)) {
         ok = false;
      }
      if (!ok) {
         KeyLocator_Destroy(locator);
         CryptoKey_Free(key);
         KeySafeUserRing_Destroy(made);
         return KEYSAFE_ERROR_BAD_FORMAT;
      }
      // The ring takes the locator but makes its own key reference, which is why only the key is
      // released afterwards. No pass phrase is set, because the text never holds one.
      KeySafeRingAdd(made, locator, key, nullptr);
      CryptoKey_Free(key);
   }
   *ring = made;
   return KEYSAFE_ERROR_SUCCESS;
}

// Takes a ring that can change, since deriving a pending pass-phrase key stores it in the entry.
// The outputs are cleared first and stay so on the early errors.
KeySafeError KeySafeUserRing_Export(KeySafeUserRing *ring, uint32_t flags, char **text,
                                    size_t *length)
{
   *text = nullptr;
   *length = 0;
   if (ring == nullptr || flags != 0) {
      return KEYSAFE_ERROR_PARAM;
   }
   norvane::OwnedCryptoDict holder;
   bool created = CryptoDict_Create(norvane::Out(holder)) == CRYPTO_ERROR_SUCCESS;
   if (!created ||
       CryptoDict_Set(holder.get(), "type", "userRing") != CRYPTO_ERROR_SUCCESS ||
       CryptoDict_SetUint64(holder.get(), "count", ring->entries.size()) !=
          CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_NOMEM;
   }
   char name[32];
   for (size_t i = 0; i < ring->entries.size(); i++) {
      KeySafeRingEntry &entry = ring->entries[i];
      // Only pass-phrase entries are completed here. A link that has not been followed is left
      // alone and written without its k<i>, so exporting does not go to a key server.
      if (entry.key == nullptr && entry.passphrase != nullptr) {
         CryptoKey *key = nullptr;
         KeySafeError err = KeySafeRingEntryKey(&entry, nullptr, &key);
         // The call was made for its effect on the entry; the extra reference it hands out is
         // dropped at once, also on failure.
         CryptoKey_Free(key);
         if (err != KEYSAFE_ERROR_SUCCESS) {
            return err;
         }
      }
      char *locatorText = nullptr;
      if (KeyLocator_Export(entry.locator, &locatorText) != KEYLOCATOR_ERROR_SUCCESS) {
         return KEYSAFE_ERROR_FAILED;
      }
      // The number is the entry's position, so import restores the same order. A ring with a known
      // key and then an unfollowed link gives l0, k0 and l1.
      std::snprintf(name, sizeof name, "l%zu", i);
      CryptoError cerr = CryptoDict_Set(holder.get(), name, locatorText);
      Crypto_FreeSecretString(locatorText);
      if (cerr == CRYPTO_ERROR_SUCCESS && entry.key != nullptr) {
         char *keyText = nullptr;
         size_t keyLength = 0;
         cerr = CryptoKey_Export(entry.key, nullptr, &keyText, &keyLength);
         std::snprintf(name, sizeof name, "k%zu", i);
         if (cerr == CRYPTO_ERROR_SUCCESS) {
            cerr = CryptoDict_Set(holder.get(), name, keyText);
         }
         Crypto_FreeSecret(keyText, keyLength);
      }
      if (cerr != CRYPTO_ERROR_SUCCESS) {
         return KEYSAFE_ERROR_FAILED;
      }
   }
   return CryptoDict_Export(holder.get(), false, text, length) == CRYPTO_ERROR_SUCCESS
             ? KEYSAFE_ERROR_SUCCESS
             : KEYSAFE_ERROR_NOMEM;
}

// Builds the locator with the key inside, then keeps only its reference form. The key itself sits
// beside it in the entry, which is the shape that import insists on.
KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key)
{
   if (ring == nullptr || key == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   KeyLocator *full = nullptr;
   KeyLocator *reference = nullptr;
   if (KeyLocator_CreateRawKey(key, &full) != KEYLOCATOR_ERROR_SUCCESS ||
       KeyLocator_ToReference(full, &reference) != KEYLOCATOR_ERROR_SUCCESS) {
      KeyLocator_Destroy(full);
      return KEYSAFE_ERROR_LOCATOR;
   }
   KeyLocator_Destroy(full);
   KeySafeRingAdd(ring, reference, key, nullptr);
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passphrase,
                                           const char *cipherName, KeyLocatorState *state)
{
   if (ring == nullptr || passphrase == nullptr) {
      return KEYSAFE_ERROR_FAILED;
   }
   KeyLocator *locator = nullptr;
   KeyLocatorError err = KeyLocator_CreatePassphrase(cipherName, &locator);
   if (err != KEYLOCATOR_ERROR_SUCCESS) {
      return err == KEYLOCATOR_ERROR_NOMEM ? KEYSAFE_ERROR_NOMEM : KEYSAFE_ERROR_LOCATOR;
   }
   // The entry is added before its key is derived, because the derivation reads the pass phrase
   // from the entry and stores the key there.
   KeySafeRingAdd(ring, locator, nullptr, passphrase);
   if (state == nullptr) {
      return KEYSAFE_ERROR_SUCCESS;
   }
   CryptoKey *key = nullptr;
   KeySafeError ksErr = KeySafeRingEntryKey(&ring->entries.back(), state, &key);
   CryptoKey_Free(key);
   if (ksErr != KEYSAFE_ERROR_SUCCESS) {
      // A failed derivation takes the new entry out again, leaving the ring as it was. It must be
      // freed before the pop, which would otherwise lose the pass phrase unwiped.
      FreeEntry(&ring->entries.back());
      ring->entries.pop_back();
   }
   return ksErr;
}

KeySafeError KeySafeUserRing_AddFQID(KeySafeUserRing *ring, const char *serverId,
                                     const char *keyId, KeyLocatorState *state)
{
   if (ring == nullptr || keyId == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   KeyLocator *locator = nullptr;
   if (KeyLocator_CreateFQID(serverId, keyId, &locator) != KEYLOCATOR_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   KeySafeRingAdd(ring, locator, nullptr, nullptr);
   // Without a state the link is stored unfollowed. With one it is followed at once, and a link
   // that fails is removed again.
   if (state == nullptr) {
      return KEYSAFE_ERROR_SUCCESS;
   }
   CryptoKey *key = nullptr;
   KeySafeError err = KeySafeRingEntryKey(&ring->entries.back(), state, &key);
   CryptoKey_Free(key);
   if (err != KEYSAFE_ERROR_SUCCESS) {
      FreeEntry(&ring->entries.back());
      ring->entries.pop_back();
   }
   return err;
}

KeySafeError KeySafeUserRing_FollowAllLocators(KeyLocatorState *state, KeySafeUserRing *ring)
{
   if (ring == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   // Pass-phrase entries without a key are derived on the way too, and entries with a key cost
   // only a reference. The walk stops at the first failure; keys found before it stay in their
   // entries.
   for (KeySafeRingEntry &entry : ring->entries) {
      CryptoKey *key = nullptr;
      KeySafeError err = KeySafeRingEntryKey(&entry, state, &key);
      CryptoKey_Free(key);
      if (err != KEYSAFE_ERROR_SUCCESS) {
         return err;
      }
   }
   return KEYSAFE_ERROR_SUCCESS;
}

bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring)
{
   return ring == nullptr || ring->entries.empty();
}

uint32_t KeySafeUserRing_GetNumLocators(const KeySafeUserRing *ring)
{
   return ring != nullptr ? static_cast<uint32_t>(ring->entries.size()) : 0;
}

KeySafeError KeySafeUserRing_GetLocator(const KeySafeUserRing *ring, uint32_t index,
                                        KeyLocator **locator)
{
   *locator = nullptr;
   if (ring == nullptr || index >= ring->entries.size()) {
      return KEYSAFE_ERROR_PARAM;
   }
   *locator = ring->entries[index].locator;
   return KEYSAFE_ERROR_SUCCESS;
}

KeySafeError KeySafeUserRing_GetKey(KeySafeUserRing *ring, uint32_t index, CryptoKey **key)
{
   *key = nullptr;
   if (ring == nullptr || index >= ring->entries.size()) {
      return KEYSAFE_ERROR_PARAM;
   }
   // May derive or follow the key, without a state, and keeps it in the ring, hence the ring
   // parameter that is not const.
   return KeySafeRingEntryKey(&ring->entries[index], nullptr, key);
}

KeySafeError KeySafeUserRing_GetAppropriateCipher(const KeySafeUserRing *ring,
                                                  const CryptoCipher **cipher)
{
   *cipher = nullptr;
   if (ring == nullptr) {
      return KEYSAFE_ERROR_PARAM;
   }
   // One known XTS key anywhere in the ring is enough to choose AES-256. Entries without a known
   // key are passed over, so the answer can change once their keys have been followed.
   const char *name = CRYPTO_CIPHER_DEFAULT_NAME;
   for (const KeySafeRingEntry &entry : ring->entries) {
      if (entry.key != nullptr && CryptoCipher_IsXTS(CryptoKey_GetCipher(entry.key))) {
         name = "AES-256";
      }
   }
   return CryptoCipher_FromString(name, cipher) == CRYPTO_ERROR_SUCCESS
             ? KEYSAFE_ERROR_SUCCESS
             : KEYSAFE_ERROR_UNKNOWN;
}

KeySafeError KeySafeUserRing_GetPassData(const KeySafeUserRing *ring, char **text)
{
   *text = nullptr;
   if (ring == nullptr || ring->entries.size() != 1) {
      return KEYSAFE_ERROR_PARAM;
   }
   *text = CopySecret(ring->entries[0].passphrase);
   return KEYSAFE_ERROR_SUCCESS;
}

}  // extern "C"
