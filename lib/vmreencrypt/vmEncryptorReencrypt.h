/*
 * Changing the encryption of a whole powered-off VM on disk: encrypting a
 * plain VM, decrypting an encrypted one, or moving an encrypted VM to a
 * fresh data-file key.
 *
 * The work has two phases.  The start phase writes every file and disk that
 * changes (NVRAM, suspend files, the snapshots' files, the virtual disks) to
 * a temporary beside it and may still be cancelled: a failure or a cancel
 * abandons every temporary and the VM's files stay as they were, except
 * that a VM moving to a new key already holds that key as its second
 * data-file key ("oldNewDataFileKey"), so files under either key stay
 * readable.  The commit phase puts the temporaries in place and rewrites the
 * keys of the configuration and the snapshot database; it cannot be
 * cancelled and stops at its first failure.
 *
 * The caller makes sure the VM is not running.  Every function returns a
 * VMEncryptorError.
 */
#ifndef VMENCRYPTOR_VMENCRYPTORREENCRYPT_H
#define VMENCRYPTOR_VMENCRYPTORREENCRYPT_H

#include <stdbool.h>
#include <stdint.h>

#include "keySafe/keySafe.h"
#include "keyLocator/keyLocator.h"
#include "vmencryptor/vmencryptor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* percent: 0 to 100; noCancel: the answer is ignored (commit phase).
 * FALSE asks to cancel. */
typedef bool (*VMEncryptorProgressFn)(void *data, uint32_t percent, bool noCancel);

/*
 * Encrypts (desiredState 1, newRing: the ring the configuration is sealed
 * for) or decrypts (desiredState 0, unlockRing opens it) the VM.  diskData:
 * the virtual disks change too.  klState, when given, lends its cached keys.
 * A VM already in the desired state succeeds without touching a file.
 */
VMEncryptorError VMEncryptor_SetVMCryptoState(const char *configPath, int32_t desiredState,
                                              KeyLocatorState *klState, bool diskData,
                                              KeySafeUserRing *unlockRing,
                                              KeySafeUserRing *newRing,
                                              VMEncryptorProgressFn progress, void *data);

/*
 * Moves an encrypted VM to a new data-file key of the cipher (NULL: the
 * one the ring suggests).  diskData: the disks' data is copied under the new
 * key as well (else only their keys are re-wrapped).  currentRing opens the
 * configuration (NULL: the key-locator state must); newConfigRing, when
 * given, replaces the ring the configuration is sealed for.  A plain VM
 * succeeds with nothing done.
 */
VMEncryptorError VMEncryptor_ReencryptVM(const char *configPath, const char *cipherName,
                                         bool diskData, KeyLocatorState *klState,
                                         KeySafeUserRing *currentRing,
                                         KeySafeUserRing *newConfigRing,
                                         VMEncryptorProgressFn progress, void *data);

/* The bytes a change to desiredState would copy; no file is touched. */
VMEncryptorError VMEncryptor_GetReencryptSize(const char *configPath, int32_t desiredState,
                                              KeyLocatorState *klState,
                                              KeySafeUserRing *unlockRing,
                                              KeySafeUserRing *newRing, uint64_t *totalBytes);

#ifdef __cplusplus
}
#endif

#endif
