/*
 * Key locators say where the key of an encrypted object comes from; a
 * key-locator state follows them, asking its follow callback for keys it
 * cannot find itself, and caches the keys found.  The offline handle hands
 * its state to the snapshot and disk libraries so that they can open
 * encrypted disks.
 *
 * This build has the state's life only (create, cache switch, destroy): no
 * locator can be followed yet, so the cache stays empty.
 */
#ifndef KEYLOCATOR_KEYLOCATOR_H
#define KEYLOCATOR_KEYLOCATOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "user/dictionary.h"   /* KeyLocatorState */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeyLocator KeyLocator;

/*
 * Asked for the key of a locator the state cannot resolve itself: TRUE with
 * a new key buffer (the caller wipes and frees it) when resolved.
 * locatorRecord is the locator library's own record of the look-up.
 */
typedef bool (*KeyLocatorFollowFn)(KeyLocatorState *state, void *followData,
                                   KeyLocator *locator, uint8_t **keyData,
                                   size_t *keyLength, void *locatorRecord);

/* TRUE with a new state in *state. */
bool KeyLocatorState_Create(KeyLocatorFollowFn follow, void *followData,
                            KeyLocatorState **state);
void KeyLocatorState_EnableCache(KeyLocatorState *state);
/* Clears the cache and frees the state; NULL is allowed. */
void KeyLocatorState_Destroy(KeyLocatorState *state);

#ifdef __cplusplus
}
#endif

#endif
