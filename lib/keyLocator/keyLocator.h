/*
 * Key locators say where the key of an encrypted object comes from: a pass
 * phrase, a raw key, a key server, a role; lists and pairs combine them
 * into the top locator of a key safe (crypto/keySafe.h).  A key-locator
 * state follows locators, asking its follow callback for keys it cannot
 * find itself, and caches the keys found.  The offline handle hands its
 * state to the snapshot and disk libraries so that they can open encrypted
 * disks.
 *
 * Invariants:
 * - A locator tree is owned by whoever holds its root; list members and a
 *   pair's inner locator belong to their parent.
 * - The full form of a raw-key locator holds key material: its text is a
 *   secret (wiped, never logged).  Key safes only ever hold the reference
 *   form.  No other locator text holds a secret.
 * - A state serialises itself with its own lock; it may be shared by
 *   threads.  Follow callbacks run with that lock released.
 *
 * Stored formats (in configuration files and key caches; never change them).
 * Every text is a CryptoDict text (crypto/cryptoDict.h) in its compact form
 * (entries separated by ";", with its escapes), the names in the order
 * shown; a locator nested in another is a value, escaped again.
 *
 *    1 null        type=null
 *    2 raw key     full form:      type=key;key=<CryptoKey export text>
 *                  reference form: type=key;cipher=<cipher name>;id=<key id>
 *                  key id = 32 lower-case hex digits: the first 16 bytes of
 *                  HKDF-SHA-256(IKM = the raw key bytes, no salt,
 *                  info = "norvane key id v1", 16 bytes)
 *    3 pass phrase type=passphrase;derivation=PBKDF2-HMAC-SHA-1;
 *                  rounds=<decimal>;salt=<base64>;cipher=<cipher name>
 *                  (one line; broken here for reading).  The key is
 *                  PBKDF2(pass phrase bytes without NUL, salt, rounds, the
 *                  cipher's key size).  New locators: KEYLOCATOR_SALT_SIZE
 *                  random bytes of salt, KEYLOCATOR_PASSPHRASE_ROUNDS rounds.
 *                  Import accepts 8 to 64 bytes of salt and 1 to
 *                  KEYLOCATOR_MAX_ROUNDS rounds.
 *    4 LDAP        type=ldap;url=<text>
 *    5 script      type=script;path=<text>
 *    6 role        type=role;role=<decimal 0-255> (0 obfuscation, 3 server)
 *    7 key server  type=fqid;keyServerId=<text>;keyId=<text>
 *    8 list        type=list;count=<n>;m0=<member text>;...;m<n-1>=<text>
 *    9 pair        type=pair;locator=<inner locator text>;
 *                  mac=<keyed-hash name>;data=<base64 of sealed bytes>
 *                  sealed bytes = CryptoKey_EncryptWithMAC(W, mac, material)
 *                  (crypto/crypto.h format 1), W = the inner locator's key
 *                  when it is of a CBC cipher, else the AES-256 key
 *                  HKDF-SHA-256(IKM = its raw bytes, no salt,
 *                  info = "norvane key safe wrap v1", 32 bytes).
 * Import refuses unknown types, a missing name or a bad value of a type
 * (other names are ignored), a list of more than KEYLOCATOR_MAX_LIST members
 * and nesting deeper than KEYLOCATOR_MAX_DEPTH.
 *
 * Unique id of a locator (the key cache's "uniqueId%d"): 64 lower-case hex
 * digits of SHA-256 over the locator's export text, a raw-key locator taken
 * in its reference form.
 *
 * Exported key cache (KeyLocatorState_ExportCache):
 *    size=<n>;uniqueId0=<id>;expKey0=<CryptoKey export text>;...;
 *    uniqueId<n-1>=<id>;expKey<n-1>=<text>
 * with 0 <= n <= KEYLOCATOR_CACHE_MAX; anything else imports as
 * KEYLOCATOR_ERROR_BAD_CACHE ("Exported cache is bad.").  The text holds
 * keys: a secret.
 */
#ifndef KEYLOCATOR_KEYLOCATOR_H
#define KEYLOCATOR_KEYLOCATOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "crypto/keyTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeyLocator KeyLocator;

typedef enum KeyLocatorType {
   KEYLOCATOR_TYPE_INVALID = 0,
   KEYLOCATOR_TYPE_NULL = 1,
   KEYLOCATOR_TYPE_KEY = 2,          /* raw key */
   KEYLOCATOR_TYPE_PASSPHRASE = 3,
   KEYLOCATOR_TYPE_LDAP = 4,
   KEYLOCATOR_TYPE_SCRIPT = 5,
   KEYLOCATOR_TYPE_ROLE = 6,
   KEYLOCATOR_TYPE_FQID = 7,         /* key-server link */
   KEYLOCATOR_TYPE_LIST = 8,
   KEYLOCATOR_TYPE_PAIR = 9,
} KeyLocatorType;

typedef int32_t KeyLocatorError;

#define KEYLOCATOR_ERROR_SUCCESS        0
#define KEYLOCATOR_ERROR_NOMEM          1
#define KEYLOCATOR_ERROR_FAILED         2
#define KEYLOCATOR_ERROR_CACHE_OFF      3
#define KEYLOCATOR_ERROR_BAD_FORMAT     4
#define KEYLOCATOR_ERROR_UNKNOWN_TYPE   5
#define KEYLOCATOR_ERROR_NOT_FOUND      6
#define KEYLOCATOR_ERROR_IO             7
#define KEYLOCATOR_ERROR_WRONG_KEY      8
#define KEYLOCATOR_ERROR_NO_FOLLOW      9    /* nothing can follow this type */
#define KEYLOCATOR_ERROR_BAD_CACHE      10
#define KEYLOCATOR_ERROR_PARAM          11
#define KEYLOCATOR_ERROR_CRYPTO         12
#define KEYLOCATOR_ERROR_CIPHER         13   /* none or several ciphers */
#define KEYLOCATOR_ERROR_NOT_ENCRYPTED  14
#define KEYLOCATOR_ERROR_COUNT          15

#define KEYLOCATOR_SALT_SIZE          16
#define KEYLOCATOR_PASSPHRASE_ROUNDS  100000
#define KEYLOCATOR_MAX_ROUNDS         10000000
#define KEYLOCATOR_MAX_LIST           1024
#define KEYLOCATOR_MAX_DEPTH          8
#define KEYLOCATOR_CACHE_MAX          50
#define KEYLOCATOR_UNIQUE_ID_LENGTH   64
#define KEYLOCATOR_DERIVATION         "PBKDF2-HMAC-SHA-1"

/* The error's text (static); out of range "Unknown KeyLocator error.". */
const char *KeyLocator_Err2String(KeyLocatorError error);

/* ---- Locators ---- */

KeyLocatorError KeyLocator_CreateNull(KeyLocator **locator);
/* The full form; holds a new reference to the key. */
KeyLocatorError KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **locator);
/* A new pass-phrase locator of the cipher with a fresh salt and the
 * default rounds; it holds no pass phrase. */
KeyLocatorError KeyLocator_CreatePassphrase(const char *cipherName, KeyLocator **locator);
/* serverId NULL is the empty text. */
KeyLocatorError KeyLocator_CreateFQID(const char *serverId, const char *keyId,
                                      KeyLocator **locator);
KeyLocatorError KeyLocator_CreateRole(uint32_t role, KeyLocator **locator);
KeyLocatorError KeyLocator_CreateList(KeyLocator **locator);
/* Takes inner; sealed bytes are copied. */
KeyLocatorError KeyLocator_CreatePair(KeyLocator *inner, const char *macName,
                                      const uint8_t *sealed, size_t sealedLength,
                                      KeyLocator **locator);
/* Frees a tree; NULL is accepted. */
void KeyLocator_Destroy(KeyLocator *locator);
KeyLocatorError KeyLocator_Clone(const KeyLocator *locator, KeyLocator **copy);

KeyLocatorType KeyLocator_GetType(const KeyLocator *locator);
/* The text form (a new NUL-terminated text; wipe and free it with
 * Crypto_FreeSecretString: a raw key's full form holds the key). */
KeyLocatorError KeyLocator_Export(const KeyLocator *locator, char **text);
/* length may count a NUL at the end. */
KeyLocatorError KeyLocator_Import(const char *text, size_t length, KeyLocator **locator);
/* Same type and same text form (raw keys compared by key id). */
bool KeyLocator_Equal(const KeyLocator *a, const KeyLocator *b);
/* The cache id (64 hex digits and a NUL). */
KeyLocatorError KeyLocator_GetUniqueId(const KeyLocator *locator,
                                       char id[KEYLOCATOR_UNIQUE_ID_LENGTH + 1]);

/* Lists: members in order; Append takes the member. */
KeyLocatorError KeyLocator_ListAppend(KeyLocator *list, KeyLocator *member);
KeyLocator *KeyLocator_ListFirst(const KeyLocator *list);
KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *member);
/* TRUE when unlinked; the member is not freed. */
bool KeyLocator_ListRemove(KeyLocator *list, KeyLocator *member);
size_t KeyLocator_ListCount(const KeyLocator *list);

/* Pairs: NULL for a locator of another type.  Sealed bytes are the pair's
 * own (not a copy). */
KeyLocator *KeyLocator_PairGetLocator(const KeyLocator *pair);
const char *KeyLocator_PairGetMacName(const KeyLocator *pair);
bool KeyLocator_PairGetData(const KeyLocator *pair, const uint8_t **sealed, size_t *length);

/* Raw keys: the key (not a new reference), NULL in the reference form. */
CryptoKey *KeyLocator_RawKeyGetKey(const KeyLocator *locator);
/* The reference form of a raw-key locator (a copy of any other locator). */
KeyLocatorError KeyLocator_ToReference(const KeyLocator *locator, KeyLocator **reference);
/* The key id of a key (33 bytes with the NUL). */
KeyLocatorError KeyLocator_KeyId(const CryptoKey *key, char id[33]);

/* Pass phrases: the cipher name (owned by the locator), and the key derived
 * from a pass phrase (a new key). */
const char *KeyLocator_PassphraseGetCipher(const KeyLocator *locator);
KeyLocatorError KeyLocator_DerivePassphrase(const KeyLocator *locator, const char *passphrase,
                                            CryptoKey **key);

/* Key servers and roles: texts owned by the locator; NULL / -1 for another
 * type. */
const char *KeyLocator_FQIDGetServerId(const KeyLocator *locator);
const char *KeyLocator_FQIDGetKeyId(const KeyLocator *locator);
int32_t KeyLocator_RoleGet(const KeyLocator *locator);

/* ---- Key-locator state ---- */

/*
 * Asked for the key of a locator the state cannot resolve itself (types 3
 * to 7).  TRUE when the locator was resolved: *keyData then holds a new
 * buffer (the caller wipes and frees it) with the text of a raw-key
 * locator in its full form, *keyLength its length.  TRUE with no data means
 * "not found", as does FALSE.  locatorRecord is NULL in this system.
 */
typedef bool (*KeyLocatorFollowFn)(KeyLocatorState *state, void *followData,
                                   KeyLocator *locator, uint8_t **keyData,
                                   size_t *keyLength, void *locatorRecord);

/* The follow routine asked after a state's own (or without a state); none
 * by default.  Set it before threads follow locators. */
void KeyLocator_SetDefaultFollow(KeyLocatorFollowFn follow, void *followData);

/* TRUE with a new state in *state; the cache starts off. */
bool KeyLocatorState_Create(KeyLocatorFollowFn follow, void *followData,
                            KeyLocatorState **state);
void KeyLocatorState_EnableCache(KeyLocatorState *state);
void KeyLocatorState_ClearCache(KeyLocatorState *state);
/* Clears the cache and frees the state; NULL is allowed. */
void KeyLocatorState_Destroy(KeyLocatorState *state);

/* The key cached for the locator (a new reference), NULL when none. */
CryptoKey *KeyLocatorState_FindKey(KeyLocatorState *state, const KeyLocator *locator);
/* Caches the key when the cache is on (the oldest entry goes beyond
 * KEYLOCATOR_CACHE_MAX); nothing otherwise. */
void KeyLocatorState_AddKey(KeyLocatorState *state, const KeyLocator *locator, CryptoKey *key);

/*
 * The key of a locator (a new reference): the state's cache, a raw key's
 * own key, else the follow routines (the state's, then the default one);
 * a key found by the routine is cached.  state may be NULL.  NOT_FOUND,
 * NO_FOLLOW when no routine exists for a type that needs one, PARAM for a
 * list, pair, null or reference-form locator.
 */
KeyLocatorError KeyLocator_Follow(KeyLocatorState *state, const KeyLocator *locator,
                                  CryptoKey **key);

#ifdef __cplusplus
}
#endif

#endif
