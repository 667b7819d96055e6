/*
 * Key rings of a VM's data files and of key-server keys.  The data-file key
 * lives in the encrypted part of the configuration under "dataFileKey" as
 * the key's export text (crypto/crypto.h).
 */
#ifndef ZESTRO_ZESTROCRYPTO_H
#define ZESTRO_ZESTROCRYPTO_H

#include <stdbool.h>

#include "config/configOps.h"
#include "crypto/keyTypes.h"
#include "hostlog/hostlog.h"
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

/* Re-keys the pending tools package (pkgFileName, else the configured one)
 * from oldRing to newRing.  Until encrypted VMs can be opened it fails with
 * a message and changes nothing. */
bool Zestro_CryptoUpdatePendingPkg(ConfigOps *ops, Hostlog *hostLog, const char *cfgPath,
                                   const char *pkgFileName, KeySafeUserRing *oldRing,
                                   KeySafeUserRing *newRing, MsgList **messages);

#ifdef __cplusplus
}
#endif

#endif
