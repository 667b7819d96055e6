/*
 * Key safes and user key rings.
 *
 * A key safe holds secret material (for a configuration: the export text of
 * its data key) sealed once for every key that may open it: its top
 * locator is a list of pair locators, each pairing the locator of one key
 * with the material encrypted by that key (the pair format is in
 * keyLocator/keyLocator.h).  The text form of a key safe is the export text
 * of that list locator.  Unlocking finds one pair whose key is available
 * (the key-locator state's cache, a key of the user ring, a pass phrase of
 * the ring, or the state's follow routine) and keeps the material.
 *
 * A user key ring is the set of keys a user holds: entries of a locator,
 * its key when known, and for pass phrases the pass phrase itself (kept
 * only in memory, wiped, never exported).
 *
 * Invariants:
 * - A safe is locked until unlocked; only an unlocked safe can be sealed
 *   for more keys (KEYSAFE_ERROR_LOCKED) or yield its material.
 * - Key safes wrap only with CBC keys: a key of another cipher (the
 *   XTS-AES-256 keys of data-file rings) wraps through the AES-256 key
 *   derived from its bytes (keyLocator.h, pair).  A data key made for a ring
 *   holding such a key is AES-256, else AES-128.
 * - Pass phrases, material, key-safe and ring texts are wiped before they
 *   are freed and never logged.
 *
 * User ring text (KeySafeUserRing_Export / _Import), a CryptoDict compact
 * text (crypto/cryptoDict.h), the names in this order:
 *    type=userRing;count=<n>;l0=<locator text>;k0=<CryptoKey export text>;
 *    ...;l<n-1>=<locator text>;k<n-1>=<CryptoKey export text>
 * (one line; broken here for reading).  A raw-key entry's locator is in its
 * reference form; k<i> is absent for an entry whose key is not known yet (a
 * key-server link not followed).  A pass-phrase entry is written with its
 * locator and derived key, never with its pass phrase.  At most
 * KEYLOCATOR_MAX_LIST entries.  The text holds keys: a secret.
 *
 * Every function answers a key-safe error (0 success) unless noted.
 */
#ifndef CRYPTO_KEYSAFE_H
#define CRYPTO_KEYSAFE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "crypto/crypto.h"
#include "keyLocator/keyLocator.h"
#include "crypto/keyTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KeySafeError;

#define KEYSAFE_ERROR_SUCCESS     0
#define KEYSAFE_ERROR_NOMEM       1
#define KEYSAFE_ERROR_FAILED      2
#define KEYSAFE_ERROR_NEED_KEY    3   /* no locator could be satisfied */
#define KEYSAFE_ERROR_BAD_FORMAT  4
#define KEYSAFE_ERROR_UNKNOWN     5   /* unknown cipher or keyed hash */
#define KEYSAFE_ERROR_LOCKED      6
#define KEYSAFE_ERROR_EMPTY       7   /* no locators */
#define KEYSAFE_ERROR_IO          8
#define KEYSAFE_ERROR_LOCATOR     9   /* a locator or its key cannot be had */
#define KEYSAFE_ERROR_PARAM       10
#define KEYSAFE_ERROR_COUNT       11

/* Keyed hash of new pairs. */
#define KEYSAFE_MAC_NAME "HMAC-SHA-256"

/* "@&!*@*@(msg.keysafe.<id>)<text>" for 0-10, ids success, mem, failed,
 * needKey, badFormat, unknown, locked, empty, io, locator, param; any other
 * code "@&!*@*@(msg.keysafe.inval)Unknown Key safe error".  Static. */
const char *KeySafe_MsgError(KeySafeError error);
/* The same text without the id. */
const char *KeySafe_Err2String(KeySafeError error);

/* ---- User key rings ---- */

KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring);
/* NULL is allowed; key material and pass phrases are wiped. */
void KeySafeUserRing_Destroy(KeySafeUserRing *ring);
KeySafeError KeySafeUserRing_Clone(const KeySafeUserRing *ring, KeySafeUserRing **copy);
/* Adds copies of every entry of other. */
KeySafeError KeySafeUserRing_Append(KeySafeUserRing *ring, const KeySafeUserRing *other);
/* length may count a NUL at the end. */
KeySafeError KeySafeUserRing_Import(const char *text, size_t length, KeySafeUserRing **ring);
/* flags must be 0.  A new text (Crypto_FreeSecret), length without the NUL;
 * pass-phrase keys not derived yet are derived first. */
KeySafeError KeySafeUserRing_Export(KeySafeUserRing *ring, uint32_t flags, char **text,
                                    size_t *length);
/* Adds the key (a new reference) as a raw-key entry. */
KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key);
/*
 * Adds a pass-phrase entry for the cipher (a new locator with a fresh salt)
 * and keeps the pass phrase for unlocking safes sealed with other salts.
 * With a state the entry's key is derived now through it (and cached when
 * its cache is on); without one it is derived when first needed.  1 out of
 * memory, 9 when the locator or the key cannot be made, 2 otherwise.
 */
KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passphrase,
                                           const char *cipherName, KeyLocatorState *state);
/* Adds a link to the key keyId of the key server serverId (NULL is the
 * empty text); the key is fetched through state when given, else later. */
KeySafeError KeySafeUserRing_AddFQID(KeySafeUserRing *ring, const char *serverId,
                                     const char *keyId, KeyLocatorState *state);
/* Follows every entry whose key is not known yet (state may be NULL: the
 * default follow routine); 9 when one cannot be followed. */
KeySafeError KeySafeUserRing_FollowAllLocators(KeyLocatorState *state, KeySafeUserRing *ring);
bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring);
uint32_t KeySafeUserRing_GetNumLocators(const KeySafeUserRing *ring);
/* The entry's locator (owned by the ring); 10 out of range. */
KeySafeError KeySafeUserRing_GetLocator(const KeySafeUserRing *ring, uint32_t index,
                                        KeyLocator **locator);
/* The entry's key as a new reference (CryptoKey_Free); 10 out of range, 9
 * when its key is not known and cannot be derived. */
KeySafeError KeySafeUserRing_GetKey(KeySafeUserRing *ring, uint32_t index, CryptoKey **key);
/* The cipher for new data keys of the ring (static descriptor). */
KeySafeError KeySafeUserRing_GetAppropriateCipher(const KeySafeUserRing *ring,
                                                  const CryptoCipher **cipher);
/* A new copy of the pass phrase of the ring's only entry (NULL when it has
 * none; Crypto_FreeSecretString); 10 unless the ring has exactly one
 * entry. */
KeySafeError KeySafeUserRing_GetPassData(const KeySafeUserRing *ring, char **text);

/* ---- Key safes ---- */

/* A new unlocked safe holding a copy of the material, sealed for every
 * key of the ring (7 for an empty ring). */
KeySafeError KeySafe_Create(KeySafeUserRing *ring, const uint8_t *material, size_t length,
                            KeySafe **safe);
/* Parses the text form (length may count a NUL); the safe is locked. */
KeySafeError KeySafe_Import(const char *text, size_t length, KeySafe **safe);
/* A new NUL-terminated text, the length counting the NUL (wipe it). */
KeySafeError KeySafe_Export(const KeySafe *safe, char **text, size_t *length);
/* A deep copy, the unlocked material included. */
KeySafeError KeySafe_Clone(const KeySafe *safe, KeySafe **copy);
/* NULL is accepted; material is wiped. */
void KeySafe_Destroy(KeySafe *safe);
/* Wipes and drops the material: the safe is locked again. */
void KeySafe_ClearKey(KeySafe *safe);
bool KeySafe_IsLocked(const KeySafe *safe);
/* 0 at once for an unlocked safe; 7 without locators; 3 when no locator
 * could be satisfied.  state and ring may be NULL. */
KeySafeError KeySafe_Unlock(KeyLocatorState *state, KeySafe *safe, KeySafeUserRing *ring);
/* The material (the safe's own bytes); 6 while locked. */
KeySafeError KeySafe_GetKey(const KeySafe *safe, const uint8_t **material, size_t *length);
/* Import, unlock, and the material imported as a CryptoKey.  safe may be
 * NULL (the safe is then freed).  Both outputs NULL on failure. */
KeySafeError KeySafe_ImportAndUnlock(KeyLocatorState *state, const char *text, size_t length,
                                     KeySafeUserRing *ring, KeySafe **safe,
                                     CryptoKey **dataKey);
/* With *dataKey NULL a new key of the ring's cipher is made (and handed
 * out); the safe seals its export text for every key of the ring.  safe,
 * text and length may be NULL.  Outputs NULL on failure (a key made here is
 * freed again). */
KeySafeError KeySafe_Seal(KeySafeUserRing *ring, CryptoKey **dataKey, KeySafe **safe,
                          char **text, size_t *length);
/* Seals the unlocked material for every key of the ring too (one pair per
 * key); 6 while locked. */
KeySafeError KeySafe_AddUserRing(KeySafe *safe, KeySafeUserRing *ring);
/* The top locator, a list of pairs (owned by the safe). */
KeyLocator *KeySafe_GetLocator(const KeySafe *safe);
/* The keyed hash of the first pair (static text), "HMAC-SHA-1" for a safe
 * without locators, NULL when a pair names none. */
const char *KeySafe_GetKeyedHashName(const KeySafe *safe);
/* The ring of the keys the safe's locators yield (those found unlocking
 * it, and those the state holds); an empty ring when none. */
KeySafeError KeySafe_GetUserRing(KeySafe *safe, KeyLocatorState *state,
                                 KeySafeUserRing **ring);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/scopeGuard.h"

namespace norvane {

/* A user ring destroyed with KeySafeUserRing_Destroy. */
using OwnedUserRing = Owned<KeySafeUserRing, KeySafeUserRing_Destroy>;

} // namespace norvane
#endif

#endif
