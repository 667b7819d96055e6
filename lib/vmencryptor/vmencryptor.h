/*
 * Helpers for encrypted virtual machines: the VMEncryptor result codes and
 * their messages, a VM's data-file keys (the XTS-AES-256 keys of the files
 * around its configuration, kept in the encrypted part of the
 * configuration), its crypto state, checking a ring against a VM's files,
 * and changing the password of a configuration.
 *
 * Configuration entries (all in the encrypted part):
 *    "dataFileKey"           the current data-file key, its CryptoKey_Export
 *                            text without a password
 *    "oldNewDataFileKey"     the second key while a re-encryption runs
 *    "ancestorDataFileKeys"  a user ring text (KeySafeUserRing_Export) of the
 *                            keys of files inherited from ancestors
 *    "cryptoState"           "none" or "encrypted"
 *
 * Every function returns a VMEncryptorError unless noted.
 */
#ifndef VMENCRYPTOR_VMENCRYPTOR_H
#define VMENCRYPTOR_VMENCRYPTOR_H

#include <stdbool.h>
#include <stdint.h>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "dictionary/dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t VMEncryptorError;

#define VMENCRYPTOR_SUCCESS           0
#define VMENCRYPTOR_NOMEM             1
#define VMENCRYPTOR_NOT_ENCRYPTED     2
#define VMENCRYPTOR_DICTIONARY        3
#define VMENCRYPTOR_ALREADY_ENCRYPTED 4
#define VMENCRYPTOR_KEYSAFE           5
#define VMENCRYPTOR_FILEIO            6
#define VMENCRYPTOR_OBJLIB            7
#define VMENCRYPTOR_KEYLOCATOR        8
#define VMENCRYPTOR_BAD_PARAMETER     9
#define VMENCRYPTOR_CRYPTO            10
#define VMENCRYPTOR_DISKLIB           11
#define VMENCRYPTOR_NOT_SUPPORTED     12
#define VMENCRYPTOR_CANCELLED         13
#define VMENCRYPTOR_BAD_STATE         14
#define VMENCRYPTOR_NO_KEY            15
#define VMENCRYPTOR_ENCFILE           16
#define VMENCRYPTOR_BAD_PASSWORD      17
#define VMENCRYPTOR_UNLOCK_FAILED     18
#define VMENCRYPTOR_SNAPSHOTLIB       19
#define VMENCRYPTOR_HASCLONE          20
#define VMENCRYPTOR_DISKSPACE         21
#define VMENCRYPTOR_POWERED_ON        22
#define VMENCRYPTOR_FILE_LOCKED       23
#define VMENCRYPTOR_NEEDSREPAIR       24
#define VMENCRYPTOR_ERROR_COUNT       25

/* Crypto states. */
#define VMENCRYPTOR_CRYPTO_STATE_NONE      0
#define VMENCRYPTOR_CRYPTO_STATE_ENCRYPTED 1
#define VMENCRYPTOR_CRYPTO_STATE_UNKNOWN   (-1)

/* Which data-file key entry. */
#define VMENCRYPTOR_DATA_FILE_KEY         0   /* "dataFileKey" */
#define VMENCRYPTOR_OLD_NEW_DATA_FILE_KEY 1   /* "oldNewDataFileKey" */

/* The cipher of new data-file keys. */
#define VMENCRYPTOR_DATA_FILE_CIPHER "XTS-AES-256"

/* "@&!*@*@(msg.vmencryptor.error-<NAME>)<text>"; codes outside the table
 * give "@&!*@*@(msg.vmencryptor.error-INVALID)Invalid VM encryptor error".
 * Static texts. */
const char *VMEncryptor_MsgError(VMEncryptorError error);
/* The same text without the id. */
const char *VMEncryptor_Err2String(VMEncryptorError error);

/* TRUE for names ending in ".tqdk". */
bool VMEncryptor_IsDiskFile(const char *name);
/* TRUE for the crypto-state text "encrypted". */
bool VMEncryptor_IsEncryptedState(const char *state);

/* The "cryptoState" entry: 0 when absent or "none", 1 for "encrypted",
 * VMENCRYPTOR_CRYPTO_STATE_UNKNOWN for anything else (and for NULL). */
int32_t VMEncryptor_GetCryptoState(Dictionary *config);
/* Writes "none" or "encrypted" into the encrypted part; 9 for another
 * state. */
VMEncryptorError VMEncryptor_SetCryptoState(Dictionary *config, int32_t state);

/* A new key of the cipher (NULL: VMENCRYPTOR_DATA_FILE_CIPHER) and a new
 * ring holding it; both NULL on failure. */
VMEncryptorError VMEncryptor_CreateDataFileKey(const char *cipherName, CryptoKey **key,
                                               KeySafeUserRing **ring);
/*
 * Exports the key into the entry (which: VMENCRYPTOR_DATA_FILE_KEY or
 * _OLD_NEW_) of the encrypted part, or removes the entry when key is NULL.
 * A key is only ever written into an encrypted, unlocked configuration (9
 * otherwise: it would be stored in clear); 10 when the export fails.
 */
VMEncryptorError VMEncryptor_StoreDataFileKey(Dictionary *config, int which, CryptoKey *key);
/* The key of the entry and a ring holding it; both NULL (and success) when
 * the entry is absent; 10 when its text does not import.  key or ring may
 * be NULL when not wanted. */
VMEncryptorError VMEncryptor_ImportDataFileKey(Dictionary *config, int which, CryptoKey **key,
                                               KeySafeUserRing **ring);
/* The ancestors' ring ("ancestorDataFileKeys"; NULL when absent), and a ring
 * of every data-file key: "dataFileKey", "oldNewDataFileKey" and the
 * ancestors' (NULL when there is none).  5 when the ancestors' text does
 * not import. */
VMEncryptorError VMEncryptor_GetAllDataFileRings(Dictionary *config,
                                                 KeySafeUserRing **ancestorRings,
                                                 KeySafeUserRing **allRings);

/*
 * Checks that the ring opens the VM: the configuration at path is loaded
 * and unlocked with it (and its data-file key imported).  0; 17 when the
 * ring does not unlock it (a wrong password); 3 when it cannot be loaded;
 * 10 when its data-file key is damaged.  reserved must be NULL.
 */
VMEncryptorError VMEncryptor_ValidateVMEncryptedFiles(const char *configPath,
                                                      KeySafeUserRing *ring, void *reserved);

/*
 * Replaces the pass-phrase locks of the configuration at path with one for
 * newPassword (cipherName: the pass-phrase key's cipher, NULL "AES-256");
 * other locks (keys, key servers) stay.  The configuration is unlocked with
 * oldRing (18 when it does not open), sealed anew in memory, then written
 * atomically: on any failure the file is as it was and the old password
 * still works.  9 for a plain configuration or bad arguments.
 */
VMEncryptorError VMEncryptor_ChangeDictPassword(const char *configPath,
                                                KeyLocatorState *state,
                                                KeySafeUserRing *oldRing,
                                                const char *newPassword,
                                                const char *cipherName);

/*
 * The capacity in bytes of the disk at path opened for information only
 * with the ring; 11 (VMENCRYPTOR_DISKLIB) and *size 0 for a disk that does
 * not open.  The four reserved arguments must be NULL.
 */
VMEncryptorError VMEncryptor_GetDiskInfo(const char *path, KeySafeUserRing *ring,
                                         void *reserved1, void *reserved2, void *reserved3,
                                         void *reserved4, uint64_t *size);

#ifdef __cplusplus
}
#endif

#endif
