/*
 * The records of user key rings and key safes, shared by their two modules.
 */
#ifndef CRYPTO_KEYSAFEINT_H
#define CRYPTO_KEYSAFEINT_H

#include <vector>

#include "keySafe/keySafe.h"

struct KeySafeRingEntry {
   KeyLocator *locator = nullptr;   /* raw keys in reference form */
   CryptoKey *key = nullptr;        /* NULL until known */
   char *passphrase = nullptr;      /* pass-phrase entries added here; wiped */
};

struct KeySafeUserRing {
   std::vector<KeySafeRingEntry> entries;
};

/* The entry's key (a new reference), derived or followed when not known
 * yet and then kept; state may be NULL. */
KeySafeError KeySafeRingEntryKey(KeySafeRingEntry *entry, KeyLocatorState *state,
                                 CryptoKey **key);
/* Adds an entry: takes the locator and a new reference to key (may be NULL). */
void KeySafeRingAdd(KeySafeUserRing *ring, KeyLocator *locator, CryptoKey *key,
                    const char *passphrase);

#endif
