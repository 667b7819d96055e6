/*
 * Envelope keys, chains and re-keying: establishing the encryption of a
 * new envelope, supplying the key to read one, the write and read chains
 * of an attribute set, re-keying by copy or in place, checking a key, and
 * the best-effort re-keying of a VM's crash dumps when its key changes.
 *
 * Attributes of an encrypted envelope (dataTransformAttrs.h has the
 * format):
 *    "norvane.cipherName"         the key's cipher (CryptoCipher_FromString)
 *    "norvane.keyInfo"            the key-info text of the caller's key
 *    "norvane.keyHash"            SHA-256(cipher name characters || key bytes)
 *    "norvane.iv"                 random, the cipher's IV size
 *    "norvane.internal.key"       optional wrapped data key (below)
 *    "norvane.internal.key.hash"  SHA-256 of the wrapped key's plaintext
 *    "_envelope.cryptoKey"        in memory only: the caller's key bytes
 * Wrapped data key: an attribute area without header, aligned to 128, of a
 * set holding "norvane.cipherName" = "XTS-AES-256", "norvane.key.data" = a
 * fresh key and "norvane.iv" = a fresh IV; the payload is encrypted with
 * that key, so a re-key only re-encrypts this block (CryptBlock below).
 *
 * Small blocks (DataTransformEnvelope_CryptBlock) under the envelope's own
 * cipher, IV and key:
 *    AEAD ciphers: u32 tag length, u32 data length, ciphertext, tag.
 *    Other ciphers (CBC with the explicit IV): version 2 one CBC pass over
 *    the block; version 1 every IV-sized piece on its own from the same IV.
 *
 * The payload of an envelope whose key is of an AEAD cipher is an
 * authenticated stream whose AAD is the serialised header; otherwise the
 * header is written in clear and the payload is a sector-cipher stream
 * (lenient for crash dumps) or plain.  The compression stage, when there is
 * one, is outermost.
 *
 * Functions returning a MsgList give NULL when all went well.  Key bytes,
 * IVs, serialised headers and plaintext blocks are wiped before release.
 */
#ifndef DATATRANSFORM_DATATRANSFORMENVELOPE_H
#define DATATRANSFORM_DATATRANSFORMENVELOPE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "crypto/keyTypes.h"
#include "crypto/keyfob.h"
#include "datatransform/dataTransform.h"
#include "datatransform/dataTransformAttrs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DT_WRAPPED_KEY_CIPHER "XTS-AES-256"
#define DT_WRAPPED_KEY_ALIGNMENT 128
#define DT_KEY_HASH_SIZE 32

/* SHA-256 over text's characters (none when NULL) then the bytes; the 32
 * bytes are new (Crypto_FreeSecret). */
bool DataTransformEnvelope_KeyHash(const char *text, const uint8_t *bytes, size_t length,
                                   uint8_t **digest, size_t *digestLength, MsgList **messages);

bool DataTransformEnvelope_SetEncryptionKey(DataTransformAttrs *set, bool wrap,
                                            const DataTransformKeyInfo *key,
                                            MsgList **messages);
bool DataTransformEnvelope_SetDecryptionKey(DataTransformAttrs *set,
                                            const DataTransformKeyInfo *key,
                                            MsgList **messages);

/*
 * The payload key (a new reference, CryptoKey_Free) and a new copy of its
 * IV (Crypto_FreeSecret).  Success with *key NULL: the envelope is not
 * encrypted.  GetKey unwraps a wrapped data key; GetDirectKey takes the
 * key bytes of the set itself.
 */
bool DataTransformEnvelope_GetKey(const DataTransformAttrs *set, CryptoKey **key,
                                  uint8_t **iv, size_t *ivLength, MsgList **messages);
bool DataTransformEnvelope_GetDirectKey(const DataTransformAttrs *set, CryptoKey **key,
                                        uint8_t **iv, size_t *ivLength, MsgList **messages);

/* The output is new (Crypto_FreeSecret). */
bool DataTransformEnvelope_CryptBlock(const DataTransformAttrs *set, bool encrypt,
                                      const uint8_t *bytes, size_t length, uint8_t **out,
                                      size_t *outLength, MsgList **messages);

/* The outermost stage of the write chain of a new envelope at path. */
DataTransform *DataTransformEnvelope_OpenWriter(const char *path, mode_t mode,
                                                const DataTransformAttrs *set,
                                                MsgList **messages);
/* The outermost stage of the read chain; fd is positioned at the payload
 * and is owned by the chain (closed on failure too). */
DataTransform *DataTransformEnvelope_OpenReaderFd(int fd, const DataTransformAttrs *set,
                                                  MsgList **messages);
/* offset: where the envelope's header starts. */
DataTransform *DataTransformEnvelope_OpenReader(const char *path, int64_t offset,
                                                const DataTransformAttrs *set,
                                                MsgList **messages);
/* Makes the compression stage of method ("name" or "name(level)") the
 * chain's outermost stage. */
bool DataTransformEnvelope_PushCompression(const char *method, bool write,
                                           DataTransform **chain, MsgList **messages);

/* The attributes of the envelope re-keyed from oldKey to newKey; shallow
 * keeps the payload's wrapped data key.  oldSet receives oldKey as its
 * decryption key. */
DataTransformAttrs *DataTransformEnvelope_RecryptAttrs(DataTransformAttrs *oldSet,
                                                       const DataTransformKeyInfo *oldKey,
                                                       const DataTransformKeyInfo *newKey,
                                                       bool shallow, MsgList **messages);
/*
 * The chains of a re-key by copy from the envelope at source/offset to a
 * new file at destination: the caller copies every byte of *sourceChain
 * into *sinkChain (DataTransformEnvelope_Copy does), final call included,
 * and destroys both.
 */
MsgList *DataTransformEnvelope_Recrypt(const char *source, int64_t offset,
                                       const DataTransformKeyInfo *oldKey,
                                       const char *destination,
                                       const DataTransformKeyInfo *newKey, bool shallow,
                                       DataTransform **sourceChain, DataTransform **sinkChain);
/* Copies source to its end into sink and makes the final call. */
bool DataTransformEnvelope_Copy(DataTransform *source, DataTransform *sink, MsgList **messages);
/* Rewrites the header of an envelope with a wrapped key under newKey. */
MsgList *DataTransformEnvelope_RecryptInPlace(const char *path, int64_t offset,
                                              const DataTransformKeyInfo *oldKey,
                                              const DataTransformKeyInfo *newKey);
bool DataTransformEnvelope_VerifyKey(const DataTransformAttrs *set,
                                     const DataTransformKeyInfo *key, bool *matches,
                                     MsgList **messages);

/* ---- Crash dumps ---- */

/* The text of the ring's last key-server (FQID) locator, new (free), or
 * NULL (with a message on failure). */
char *CoreDump_GetRingLocatorText(const KeySafeUserRing *ring, MsgList **messages);

/*
 * The key-fob service of the crash-dump re-keying: the key description of
 * a key-locator text (a new record, Keyfob_FreeKeyInfo), its key found
 * through the key-locator follow routines (keyLocator.h).  A locator that
 * nothing can follow gets the platform's "not available" message.
 */
bool DataTransformKeyfob_FromLocator(const char *locatorText, DataTransformKeyInfo **info,
                                     MsgList **messages);

/*
 * Re-keys, in place, every crash dump of directory sealed for the old
 * locator text ("vmmcores*.ve" at offset 0, "*-zdump*" at offset 4096).
 * FALSE when a dump could not be re-keyed (a message names each).
 */
bool CoreDump_RecryptDirectory(const char *directory, const char *oldLocatorText,
                               const char *newLocatorText, MsgList **messages);

#ifdef __cplusplus
}
#endif

#endif
