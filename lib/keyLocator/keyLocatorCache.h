/*
 * What a key-locator state exports of the keys it found, and the cipher an
 * encrypted configuration's pass-phrase locators use.  Every function
 * answers a key-locator error (0 success).
 *
 * This build cannot read key safes yet: naming the cipher of a
 * configuration fails with KEYLOCATOR_ERROR_UNSUPPORTED, and so does the
 * export of a cache that never holds a key.
 */
#ifndef KEYLOCATOR_KEYLOCATORCACHE_H
#define KEYLOCATOR_KEYLOCATORCACHE_H

#include <stddef.h>
#include <stdint.h>

#include "keyLocator/keyLocator.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KeyLocatorError;

#define KEYLOCATOR_ERROR_SUCCESS     0
#define KEYLOCATOR_ERROR_CACHE_OFF   3
#define KEYLOCATOR_ERROR_UNSUPPORTED 14

/* The cached keys as key-export text in a new string (the caller wipes and
 * frees it). */
KeyLocatorError KeyLocatorState_ExportCache(KeyLocatorState *state, char **text,
                                            size_t *length);
/* The one cipher the pass-phrase locators of the configuration at path use,
 * as a new string. */
KeyLocatorError KeyLocator_ExtractCipherFromConfigFile(const char *path, char **cipherName);
/* The error's text (static); out of range "Unknown KeyLocator error.". */
const char *KeyLocator_Err2String(KeyLocatorError error);

#ifdef __cplusplus
}
#endif

#endif
