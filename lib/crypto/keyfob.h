/*
 * Key descriptions and the key-fob service that turns a key-locator text
 * into one.  No key-fob service exists on this platform: the stub always
 * refuses with a message, so every caller takes its "no key" path.
 */
#ifndef CRYPTO_KEYFOB_H
#define CRYPTO_KEYFOB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MsgList MsgList;

/* A malloc'd record owning its malloc'd fields; Keyfob_FreeKeyInfo wipes
 * the key bytes and frees it all. */
typedef struct DataTransformKeyInfo {
   char *keyInfo;      /* a key locator's text form, or NULL */
   char *cipherName;   /* a CryptoCipher_FromString name */
   uint8_t *keyData;
   size_t keyLength;
} DataTransformKeyInfo;

void Keyfob_FreeKeyInfo(DataTransformKeyInfo *info);

/* Appends "@&!*@*@(msg.keyfob.notOnThisPlatform)Not available on this
 * platform." to messages and returns FALSE with *info NULL. */
bool KeyfobStub_Unsupported(const char *locatorText, DataTransformKeyInfo **info,
                            MsgList **messages);

#ifdef __cplusplus
}
#endif

#endif
