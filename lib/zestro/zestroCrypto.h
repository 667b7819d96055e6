/*
 * Key rings of a VM's data files.  The data-file key lives in the encrypted
 * part of the configuration under "dataFileKey" as the key's export text.
 *
 * In this build no key ring can be made yet: a configuration without a
 * data-file key is answered (no key, no ring), one with a key fails with a
 * message saying so.  Key texts read here are wiped before they are freed.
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

#ifdef __cplusplus
}
#endif

#endif
