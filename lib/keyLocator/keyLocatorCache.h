/*
 * What a key-locator state exports of the keys it found (the text format
 * is in keyLocator/keyLocator.h), and the cipher an encrypted
 * configuration's pass-phrase locators use.  Every function answers a
 * key-locator error (0 success).
 */
#ifndef KEYLOCATOR_KEYLOCATORCACHE_H
#define KEYLOCATOR_KEYLOCATORCACHE_H

#include <stddef.h>
#include <stdint.h>

#include "keyLocator/keyLocator.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The cached keys as key-export text in a new string (the caller wipes and
 * frees it with Crypto_FreeSecret); length without the NUL.  CACHE_OFF when
 * the cache is off. */
KeyLocatorError KeyLocatorState_ExportCache(KeyLocatorState *state, char **text,
                                            size_t *length);
/* Adds the keys of such a text (length may count a NUL) to the cache, which
 * must be on; BAD_CACHE for a malformed text or more than
 * KEYLOCATOR_CACHE_MAX keys.  Nothing is added on failure. */
KeyLocatorError KeyLocatorState_ImportCache(KeyLocatorState *state, const char *text,
                                            size_t length);
/* The one cipher the pass-phrase locators of the configuration at path use,
 * as a new string.  NOT_ENCRYPTED without "encryption.keySafe", CIPHER when
 * they use none or several. */
KeyLocatorError KeyLocator_ExtractCipherFromConfigFile(const char *path, char **cipherName);

#ifdef __cplusplus
}
#endif

#endif
