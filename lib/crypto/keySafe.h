/*
 * User key rings: the keys a user holds for encrypted VMs (pass phrases and
 * raw keys, each with the locator it unlocks), handed to the configuration
 * loader and the disk library.  Every function answers a key-safe error
 * (0 success).
 *
 * This build holds the ring's life only: a ring can be made and freed, but
 * no key can be derived into it yet, so adding a pass phrase fails with
 * KEYSAFE_ERROR_LOCATOR and a ring stays empty.
 */
#ifndef CRYPTO_KEYSAFE_H
#define CRYPTO_KEYSAFE_H

#include <stdint.h>

#include "user/dictionary.h"   /* KeySafeUserRing, KeyLocatorState */

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KeySafeError;

#define KEYSAFE_ERROR_SUCCESS 0
#define KEYSAFE_ERROR_NOMEM   1
#define KEYSAFE_ERROR_FAILED  2
#define KEYSAFE_ERROR_LOCATOR 9   /* the locator or the key cannot be made */

KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring);
/* NULL is allowed; key material is wiped. */
void KeySafeUserRing_Destroy(KeySafeUserRing *ring);
/* Adds a pass-phrase entry for the cipher, its key derived through state
 * (which caches it when its cache is on) when state is given. */
KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passphrase,
                                           const char *cipherName, KeyLocatorState *state);
/* The error's text (static). */
const char *KeySafe_Err2String(KeySafeError error);

#ifdef __cplusplus
}
#endif

#endif
