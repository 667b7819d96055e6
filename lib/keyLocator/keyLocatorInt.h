/*
 * The locator record, shared by the locator and state modules.  One record
 * serves every type; the fields a type does not use stay empty.
 */
#ifndef KEYLOCATOR_KEYLOCATORINT_H
#define KEYLOCATOR_KEYLOCATORINT_H

#include <cstdint>
#include <string>
#include <vector>

#include "keyLocator/keyLocator.h"

struct KeyLocator {
   KeyLocatorType type = KEYLOCATOR_TYPE_INVALID;
   CryptoKey *key = nullptr;          /* raw key, full form */
   std::string cipher;                /* raw key, pass phrase */
   std::string keyId;                 /* raw key */
   std::string derivation;            /* pass phrase */
   uint32_t rounds = 0;               /* pass phrase */
   std::vector<uint8_t> bytes;        /* pass-phrase salt, pair's sealed bytes */
   std::string text;                  /* LDAP url, script path, key-server key id */
   std::string serverId;              /* key server */
   uint32_t role = 0;
   std::vector<KeyLocator *> members; /* list */
   KeyLocator *inner = nullptr;       /* pair */
   std::string mac;                   /* pair */
};

/* Sets keyId and cipher from key. */
KeyLocatorError KeyLocatorFillKeyFacts(KeyLocator *locator);

#endif
