/*
 * The password a host keeps for an encrypted VM in "encryption.encryptedKey"
 * of its clear part, sealed by the host's VM encryptor.  No host key source
 * exists on this platform and nothing here writes that entry, so there is
 * never such a password to give.
 */
#ifndef VMENCRYPTOR_VMENCRYPTORPASSWORD_H
#define VMENCRYPTOR_VMENCRYPTORPASSWORD_H

#ifdef __cplusplus
extern "C" {
#endif

/* A new text (wipe it) or NULL; failures only log. */
char *VMEncryptor_GetEncryptedPassword(const char *configPath);

#ifdef __cplusplus
}
#endif

#endif
