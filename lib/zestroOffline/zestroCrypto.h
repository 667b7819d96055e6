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
#include "text/msgList.h"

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

/*
 * Re-keying of the VM's side files from oldRing to newRing (NULL: the copy
 * is written unencrypted).  Each copy gets a new name beside the
 * configuration, the host log notes the replacement (old file deleted on
 * success, new one on failure) and the configuration is pointed at the
 * copy.  TRUE when there was nothing to do or the file was replaced.
 */
bool Zestro_CryptoUpdateNvram(ConfigOps *ops, Hostlog *hostLog, const char *cfgPath,
                              KeySafeUserRing *oldRing, KeySafeUserRing *newRing,
                              MsgList **messages);
/* pkgFileName, else the configured "tools.deployPkg.fileName". */
bool Zestro_CryptoUpdatePendingPkg(ConfigOps *ops, Hostlog *hostLog, const char *cfgPath,
                                   const char *pkgFileName, KeySafeUserRing *oldRing,
                                   KeySafeUserRing *newRing, MsgList **messages);
/* This host cannot re-key these: TRUE only when the files do not exist
 * (the two pointers are not read). */
bool Zestro_CryptoUpdateNamespaceDB(ConfigOps *ops, Hostlog *hostLog, const char *cfgPath,
                                    void *unused1, void *unused2, MsgList **messages);
bool Zestro_CryptoUpdateDataSetsFiles(ConfigOps *ops, Hostlog *hostLog, const char *cfgPath,
                                      void *unused1, void *unused2, MsgList **messages);
bool ZestroCryptoUpdateDataSetsFile(ConfigOps *ops, const char *key,
                                    const char *defaultExtension, Hostlog *hostLog,
                                    const char *cfgPath, MsgList **messages);

/* A free "<dir>/<stem>[_N].<ext>" beside the configuration (the old file's
 * extension, else defaultExtension); FALSE after 999999 taken names. */
bool ZestroMakeUniqueFileName(const char *cfgPath, const char *oldPath,
                              const char *defaultExtension, char **newBase, char **newPath);
/* Copies oldPath (read with oldRing) to the new file newPath under newRing. */
bool ZestroCryptoRecryptFile(const char *cfgPath, const char *oldPath, KeySafeUserRing *oldRing,
                             const char *newPath, KeySafeUserRing *newRing, MsgList **messages);
/* The old data-file ring (NULL without a data-file key) and, unless the VM
 * is being decrypted (newUserRing NULL), a ring with a new XTS-AES-256 key. */
bool Zestro_CryptoPrepareDataFileRings(KeySafeUserRing *newUserRing, ConfigOps *ops,
                                       MsgList **messages, KeySafeUserRing **oldRing,
                                       KeySafeUserRing **newRing);
/* TRUE when the VM may not be decrypted. */
bool ZestroCheckTpmEncryption(ConfigOps *ops, MsgList **messages);

#ifdef __cplusplus
}
#endif

#endif
