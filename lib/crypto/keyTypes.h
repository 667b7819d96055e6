/*
 * The names of key safes, key-locator states and keys, for headers that pass
 * them by pointer without standing on the crypto library's functions.
 */
#ifndef CRYPTO_KEYTYPES_H
#define CRYPTO_KEYTYPES_H

typedef struct KeySafe KeySafe;
typedef struct KeySafeUserRing KeySafeUserRing;
typedef struct KeyLocatorState KeyLocatorState;
typedef struct CryptoKey CryptoKey;

#endif
