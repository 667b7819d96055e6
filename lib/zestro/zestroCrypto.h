/*
 * Key rings of a VM's data files and of key-server keys.  The data-file key
 * lives in the encrypted part of the configuration under "dataFileKey" as
 * the key's export text (crypto/crypto.h).
 */
#ifndef ZESTRO_ZESTROCRYPTO_H
#define ZESTRO_ZESTROCRYPTO_H

#include <stdbool.h>

#include "config/configOps.h"
#include "misc/msgList.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TRUE with the data-file key and a ring holding it (each out optional), or
 * with neither when the configuration has no data-file key. */
bool Zestro_GetDataFileRing(ConfigOps *ops, MsgList **messages, CryptoKey **key,
                            KeySafeUserRing **ring);
/* TRUE with a ring holding the key keyId of the key server serverId (NULL
 * is the empty text), fetched through the default follow routine. */
bool Zestro_CreateFQIDUserRing(const char *serverId, const char *keyId, MsgList **messages,
                               KeySafeUserRing **ring);

#ifdef __cplusplus
}
#endif

#endif
