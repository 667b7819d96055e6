/*
 * Obfuscation keys: a key kept in a small key file beside a file it seals
 * (a VM's policy file), so that the host can open that file without asking
 * anybody.  It hides the file's content from casual readers only: whoever
 * can read the key file can read the sealed file.
 *
 * Key file (written here; never change it): beside path P, with P's base
 * name and the extension "vmkey" (Util_SiblingPath), mode 0600, a
 * configuration text (user/dictLine.h) of two lines:
 *    .encoding = "UTF-8"
 *    obfuscation.key = "<CryptoKey export text (crypto/crypto.h), no password>"
 * Reading accepts any such configuration file that holds that entry.
 */
#ifndef OBFUSKEY_OBFUSKEY_H
#define OBFUSKEY_OBFUSKEY_H

#include <stdbool.h>

#include "keySafe/keySafe.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OBFUSKEY_EXTENSION "vmkey"
#define OBFUSKEY_CIPHER "AES-256"

/* A new random key of OBFUSKEY_CIPHER. */
bool ObfusKey_GenerateKey(CryptoKey **key);
/* Writes the key file beside path, replacing an old one. */
bool ObfusKey_Hide(const char *path, CryptoKey *key);
/* The key kept beside path (a new key), NULL with messages posted. */
CryptoKey *ObfusKey_Get(const char *path);
/* A new ring holding the key kept beside path. */
bool ObfusKey_CreateRing(const char *path, KeySafeUserRing **ring);
/* Deletes the key file beside path; TRUE when none is left. */
bool ObfusKey_RemoveFile(const char *path);

#ifdef __cplusplus
}
#endif

#endif
