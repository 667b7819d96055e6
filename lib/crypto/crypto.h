/*
 * Crypto primitives: error codes and their messages, secret memory, random
 * bytes, hashes, keyed hashes, cipher descriptors, reference-counted keys
 * with their export text, password-derived keys, authenticated encryption
 * (GCM) and the per-sector disk cipher.  Every primitive is OpenSSL 3 (EVP);
 * this library only chooses, combines and documents.  Key safes, key
 * locators, user key rings and encrypted files build on it.
 *
 * Invariants:
 * - Descriptors (CryptoCipher, CryptoHashAlgorithm, CryptoKeyedHash,
 *   CryptoPass2Key) are static and never freed.
 * - A CryptoKey never changes after it is made; its bytes are wiped when the
 *   last reference goes.  Clones are new references.
 * - Every buffer handed out that holds key material or plaintext is
 *   released by the caller with Crypto_FreeSecret.
 * - MACs and tags are compared in constant time (CRYPTO_memcmp).
 *
 * Stored formats (these bytes are in files; never change them):
 *
 * 1. CryptoKey_EncryptWithMAC (key K of a CBC cipher, keyed hash H):
 *       output = IV || C || T
 *       IV = fresh random bytes, the cipher's IV size (16)
 *       C  = AES-CBC(K, IV, P || pad), pad = k bytes of value k, 1 <= k <= 16
 *            (a whole block of 16 when the size of P is a multiple of 16)
 *       T  = H(Km, IV || C), the full output of H (20 or 32 bytes)
 *       Km = HKDF-SHA-256(IKM = the raw bytes of K, no salt,
 *                         info = "norvane EncryptWithMAC v1", 32 bytes)
 *    CryptoKey_DecryptWithMAC checks the sizes, then T, then the padding.
 *
 * 2. Key export text (CryptoKey_Export), a CryptoDict text (cryptoDict.h),
 *    compact form, the names in this order:
 *    without a password:
 *       type=key;cipher=<cipher name>;key=<base64 of the raw key bytes>
 *    with a password P:
 *       type=wrappedKey;derivation=PBKDF2-HMAC-SHA-1;rounds=<decimal>;
 *       salt=<base64, 16 random bytes>;cipher=AES-256;mac=HMAC-SHA-256;
 *       data=<base64 of EncryptWithMAC(W, HMAC-SHA-256, the text above)>
 *       (one line; broken here for reading), W = PBKDF2(P, salt, rounds,
 *       32 bytes).  Export uses CRYPTO_EXPORT_ROUNDS rounds; import accepts
 *       1 to CRYPTO_IMPORT_MAX_ROUNDS.  Names other than these are ignored
 *       on import.
 *
 * 3. Sector cipher (CryptoSector), 512-byte sectors numbered s:
 *       XTS ciphers: the tweak is s as 8 little-endian bytes, then 8 zero
 *         bytes; the IV material is kept but not used.
 *       CBC ciphers: IV(s) = AES-ECB(K, M xor (s as 8 big-endian bytes,
 *         then 8 zero bytes)), M the 16-byte IV material; the sector is
 *         AES-CBC(K, IV(s)) without padding.
 *    MAC-protected runs (CryptoSector_HMACEncrypt), a run of n bytes at
 *    disk sector d, with extra data X:
 *       the run is padded with zero bytes to a multiple of 16 (p pad bytes),
 *       cut into 512-byte pieces (the last one shorter) and piece i is
 *       encrypted as sector d + i above (XTS or CBC); then
 *       T = HMAC-SHA-256(Ks, le64(d) || le64(n) || le64(|X|) || X || C)
 *       Ks = HKDF-SHA-256(IKM = the raw key bytes, no salt,
 *                         info = "norvane sector MAC v1", 32 bytes)
 *       stored: C (n + p bytes) || T (32 bytes); overhead = p + 32, at most
 *       CRYPTO_SECTOR_MAX_OVERHEAD.
 */
#ifndef CRYPTO_CRYPTO_H
#define CRYPTO_CRYPTO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "crypto/cryptoDict.h"
#include "crypto/cryptoError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Secret memory and random bytes                                      */

/* Overwrites length bytes with zeros and frees the buffer; errno is kept.
 * NULL is accepted. */
void Crypto_FreeSecret(void *buffer, size_t length);
/* The same for a NUL-terminated string (its whole length). */
void Crypto_FreeSecretString(char *string);
/* A new NUL-terminated copy of exactly length bytes; never NULL (an
 * allocation failure ends the process). */
char *Crypto_StrndupSafe(const char *bytes, size_t length);
/* Cryptographic random bytes; 0, or CRYPTO_ERROR_OPERATION_FAILED. */
CryptoError CryptoRandom_GetBytes(void *buffer, size_t length);

/* ------------------------------------------------------------------ */
/* Hashes                                                              */

typedef struct CryptoHashAlgorithm CryptoHashAlgorithm;  /* static */
typedef struct CryptoHashState CryptoHashState;          /* one digest in progress */

const CryptoHashAlgorithm *CryptoHash_SHA1(void);
const CryptoHashAlgorithm *CryptoHash_SHA256(void);
/* "SHA-1", "SHA-256"; CRYPTO_ERROR_UNKNOWN_ALGORITHM otherwise. */
CryptoError CryptoHash_FromString(const char *name, const CryptoHashAlgorithm **hash);
const char *CryptoHash_GetName(const CryptoHashAlgorithm *hash);
size_t CryptoHash_GetOutputSize(const CryptoHashAlgorithm *hash);
/* One-shot digest.  outSize must be the digest size, else "hash outputs
 * %zu bytes but buffer is %zu bytes" is logged and BAD_BUFFER_SIZE given. */
CryptoError CryptoHash_Compute(const CryptoHashAlgorithm *hash, const void *data,
                               size_t length, uint8_t *out, size_t outSize);
/* SHA-256 of a name derived from a path (a run link's name), for lookups
 * only: nothing keyed or checked.  It needs no initialisation of the
 * library, so a command that only looks such a name up never loads
 * OpenSSL's configuration. */
#define CRYPTO_NAME_SHA256_SIZE 32
CryptoError CryptoHash_NameSHA256(const void *data, size_t length,
                                  uint8_t out[CRYPTO_NAME_SHA256_SIZE]);
/* Streaming: Create, Update..., Finish.  Finish always frees the state. */
CryptoHashState *CryptoHash_Create(const CryptoHashAlgorithm *hash);
CryptoError CryptoHash_Update(CryptoHashState *state, const void *data, size_t length);
CryptoError CryptoHash_Finish(CryptoHashState *state, uint8_t *out, size_t outSize);

/* ------------------------------------------------------------------ */
/* Keyed hashes (HMAC)                                                 */

typedef struct CryptoKeyedHash CryptoKeyedHash;            /* static */
typedef struct CryptoKeyedHashState CryptoKeyedHashState;

/* "HMAC-SHA-1", "HMAC-SHA-256"; CRYPTO_ERROR_UNKNOWN_ALGORITHM otherwise. */
CryptoError CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **keyedHash);
const CryptoKeyedHash *CryptoKeyedHash_HMACSHA1(void);
const CryptoKeyedHash *CryptoKeyedHash_HMACSHA256(void);
const char *CryptoKeyedHash_GetName(const CryptoKeyedHash *keyedHash);
size_t CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *keyedHash);
/* Computes the MAC into out; it compares nothing.  outSize must be the
 * output size, else "keyedHash outputs %zu bytes but buffer is %zu bytes" is
 * logged and BAD_BUFFER_SIZE given; NOMEM when no context can be made. */
CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash *keyedHash, const void *key,
                                    size_t keyLength, const void *data, size_t dataLength,
                                    uint8_t *out, size_t outSize);
/* Streaming form; Finish always frees the state. */
CryptoKeyedHashState *CryptoKeyedHash_Create(const CryptoKeyedHash *keyedHash,
                                             const void *key, size_t keyLength);
CryptoError CryptoKeyedHash_Update(CryptoKeyedHashState *state, const void *data,
                                   size_t length);
CryptoError CryptoKeyedHash_Finish(CryptoKeyedHashState *state, uint8_t *out, size_t outSize);
/* Finishes as Finish does but keeps the state, ready for the next message
 * under the same key without setting the key up again.  On failure the
 * state is left unusable: Discard it. */
CryptoError CryptoKeyedHash_FinishAndRestart(CryptoKeyedHashState *state, uint8_t *out,
                                             size_t outSize);
/* Frees a state without a result; NULL is ignored. */
void CryptoKeyedHash_Discard(CryptoKeyedHashState *state);

/* HKDF-SHA-256 without salt: outLength bytes from ikm and the label info
 * (a NUL-terminated text).  The key wraps and key ids of the key-locator
 * and key-safe formats use it. */
CryptoError CryptoHKDF_SHA256(const uint8_t *ikm, size_t ikmLength, const char *info,
                              uint8_t *out, size_t outLength);

/* ------------------------------------------------------------------ */
/* Ciphers                                                             */

typedef struct CryptoCipher CryptoCipher;   /* static */

/*
 * Names, key size, IV size (bytes):
 *    "AES-128"      CBC  16  16         "XTS-AES-128"  XTS  32  16
 *    "AES-256"      CBC  32  16         "XTS-AES-256"  XTS  64  16
 *    "AES-128-GCM"  GCM  16  12         "AES-256-GCM"  GCM  32  12
 * The block size of all of them is 16.
 */
#define CRYPTO_CIPHER_DEFAULT_NAME "AES-128"

CryptoError CryptoCipher_FromString(const char *name, const CryptoCipher **cipher);
const char *CryptoCipher_GetName(const CryptoCipher *cipher);
size_t CryptoCipher_GetKeySize(const CryptoCipher *cipher);   /* bytes */
size_t CryptoCipher_GetKeyBits(const CryptoCipher *cipher);
size_t CryptoCipher_GetIVSize(const CryptoCipher *cipher);
size_t CryptoCipher_GetBlockSize(const CryptoCipher *cipher);
bool CryptoCipher_IsAEADClass(const CryptoCipher *cipher);
bool CryptoCipher_IsXTS(const CryptoCipher *cipher);
/* A new buffer of random bytes: size bytes, or the cipher's IV size when
 * size is 0.  flags must be 0.  NOMEM, or OPERATION_FAILED when the random
 * source fails.  Free with Crypto_FreeSecret. */
CryptoError CryptoCipher_GenerateIV(const CryptoCipher *cipher, uint32_t flags, size_t size,
                                    uint8_t **iv, size_t *ivLength);

/* ------------------------------------------------------------------ */
/* Keys                                                                */

typedef struct CryptoKey CryptoKey;

/* Copies the bytes.  BAD_BUFFER_SIZE when length is not the cipher's key
 * size; INVALID_OPERATION for an XTS key whose two halves are equal. */
CryptoError CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *keyData,
                             size_t length, CryptoKey **key);
CryptoError CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key);
/* A new reference (keys are immutable); NULL for NULL. */
CryptoKey *CryptoKey_Clone(CryptoKey *key);
/* Drops one reference; the last wipes and frees.  NULL is accepted. */
void CryptoKey_Free(CryptoKey *key);
const CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key);
/* The key's own bytes (not a copy). */
void CryptoKey_GetKeyData(const CryptoKey *key, const uint8_t **bytes, size_t *length);

/* The export text (format 2 above), NUL-terminated, length without the
 * NUL; free with Crypto_FreeSecret.  password may be NULL. */
CryptoError CryptoKey_Export(const CryptoKey *key, const char *password, char **text,
                             size_t *length);
/* Parses an export text (a NUL at its end is allowed).  NEED_PASSWORD for a
 * wrapped key without password, BAD_PASSWORD when it does not unwrap,
 * UNKNOWN_ALGORITHM for an unknown cipher, INVALID_OPERATION for anything
 * malformed. */
#define CRYPTO_EXPORT_ROUNDS 100000
#define CRYPTO_IMPORT_MAX_ROUNDS 10000000
CryptoError CryptoKey_Import(const char *text, size_t length, const char *password,
                             CryptoKey **key);

/* Format 1 above.  The key must be of a CBC cipher (else INVALID_OPERATION).
 * The output is new; free it with Crypto_FreeSecret. */
CryptoError CryptoKey_EncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8_t *data, size_t size, uint8_t **out,
                                     size_t *outLength);
/* BAD_BUFFER_SIZE for an impossible length, OPERATION_FAILED when the MAC or
 * the padding does not verify (a wrong key or damaged data). */
CryptoError CryptoKey_DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8_t *data, size_t size, uint8_t **out,
                                     size_t *outLength);
/* CBC with an explicit IV, no padding: length must be a multiple of 16
 * (else BAD_BUFFER_SIZE), ivLength the IV size.  in and out may be equal. */
CryptoError CryptoKey_CBCEncrypt(const CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *in, uint8_t *out, size_t length);
CryptoError CryptoKey_CBCDecrypt(const CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *in, uint8_t *out, size_t length);

/* ------------------------------------------------------------------ */
/* Password-derived keys                                               */

typedef struct CryptoPass2Key CryptoPass2Key;   /* static */

/* "PBKDF2-HMAC-SHA-1", "PBKDF2-HMAC-SHA-256"; UNKNOWN_ALGORITHM otherwise. */
CryptoError CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **derivation);
const char *CryptoPass2Key_GetName(const CryptoPass2Key *derivation);
/*
 * Derives the cipher's key size of bytes from the password.  *salt and
 * *saltLength are in/out: with *salt NULL, 8 random bytes are made and
 * returned there (the caller frees them with free).  Fewer than one
 * iteration logs "%s: at least one round required (%d requested)" and gives
 * INVALID_OPERATION.  The key bytes are new (Crypto_FreeSecret); on failure
 * every output is wiped and cleared.
 */
#define CRYPTO_PASS2KEY_SALT_SIZE 8
CryptoError CryptoPass2Key_Compute(const CryptoPass2Key *derivation, const CryptoCipher *cipher,
                                   int iterations, const char *password, size_t passwordLength,
                                   uint8_t **salt, size_t *saltLength, uint8_t **keyData,
                                   size_t *keyLength);
CryptoError CryptoPass2Key_ComputeKey(const CryptoPass2Key *derivation,
                                      const CryptoCipher *cipher, int iterations,
                                      const char *password, size_t passwordLength,
                                      uint8_t **salt, size_t *saltLength, CryptoKey **key);

/* ------------------------------------------------------------------ */
/* Authenticated encryption (GCM)                                      */

typedef struct CryptoAEAD CryptoAEAD;

#define CRYPTO_DIRECTION_DECRYPT 0
#define CRYPTO_DIRECTION_ENCRYPT 1
#define CRYPTO_AEAD_TAG_SIZE 16

/* iv holds the cipher's IV size (12) bytes.  NULL when the key is not of
 * an AEAD cipher or no context can be made. */
CryptoAEAD *CryptoAEAD_Create(int direction, const CryptoKey *key, const uint8_t *iv);
/* Additional authenticated data; only before the first Encrypt/Decrypt. */
CryptoError CryptoAEAD_AddAad(CryptoAEAD *aead, const uint8_t *bytes, size_t length);
/* length bytes in, length bytes out (in and out may be equal). */
CryptoError CryptoAEAD_Encrypt(CryptoAEAD *aead, const uint8_t *in, size_t length,
                               uint8_t *out);
CryptoError CryptoAEAD_Decrypt(CryptoAEAD *aead, const uint8_t *in, size_t length,
                               uint8_t *out);
/* The 16-byte tag in a new buffer (free with free). */
CryptoError CryptoAEAD_EncryptFinalize(CryptoAEAD *aead, uint8_t **tag, size_t *tagLength);
/* OPERATION_FAILED when the tag does not match; only a full 16-byte tag is
 * accepted (a shorter one is BAD_BUFFER_SIZE), so a damaged footer cannot
 * shrink the check. */
CryptoError CryptoAEAD_DecryptFinalize(CryptoAEAD *aead, const uint8_t *tag, size_t tagLength);
/* Starts a new message in the same direction under the same key with iv
 * (the cipher's IV size): AAD, data and one finalize follow as after
 * Create, whatever state the last message was left in.  The key schedule
 * is kept, so a stream of short messages is not re-keyed each time. */
CryptoError CryptoAEAD_Restart(CryptoAEAD *aead, const uint8_t *iv);
void CryptoAEAD_Free(CryptoAEAD *aead);

/* ------------------------------------------------------------------ */
/* Sector cipher                                                       */

typedef struct CryptoSector CryptoSector;

#define CRYPTO_SECTOR_SIZE 512
#define CRYPTO_SECTOR_MAC_SIZE 32
#define CRYPTO_SECTOR_MAX_OVERHEAD (15 + CRYPTO_SECTOR_MAC_SIZE)

/* Holds a new reference to the key and a copy of the IV material, which is
 * the cipher's IV size (16) of bytes.  NULL for an AEAD key, a wrong IV
 * length or an allocation failure.  The caller holds one reference. */
CryptoSector *CryptoSector_Create(const CryptoKey *key, const uint8_t *ivMaterial,
                                  size_t ivLength);
/* A new sector cipher of XTS-AES-256 with a fresh key and IV material. */
CryptoError CryptoSector_Generate(CryptoSector **sector);
void CryptoSector_AddRef(CryptoSector *sector);
/* Drops one reference; the last frees the cipher and drops its key. */
void CryptoSector_Release(CryptoSector *sector);
/* Not owned by the caller (Clone it to keep it). */
CryptoKey *CryptoSector_GetKey(const CryptoSector *sector);
void CryptoSector_GetIV(const CryptoSector *sector, const uint8_t **iv, size_t *ivLength);
/* One 512-byte sector; in and out may be equal.  Safe to call from several
 * threads on one sector cipher. */
CryptoError CryptoSector_Crypt(int direction, CryptoSector *sector, uint64_t sectorNumber,
                               const uint8_t *in, uint8_t *out);
/* Bytes a MAC-protected run of that length grows by (format 3 above). */
size_t CryptoSector_GetOverhead(size_t length);
size_t CryptoSector_GetMaxOverhead(void);
/* data holds length bytes and room for overhead more; overhead must be
 * CryptoSector_GetOverhead(length) (else BAD_BUFFER_SIZE).  Encrypts in
 * place and appends the MAC. */
CryptoError CryptoSector_HMACEncrypt(CryptoSector *sector, uint64_t diskSector, uint8_t *data,
                                     size_t length, size_t overhead, const uint8_t *extra,
                                     size_t extraLength);
/* Checks the MAC over length + overhead bytes, then decrypts the first
 * length bytes in place; OPERATION_FAILED when the MAC does not match (the
 * data is then left as it was). */
CryptoError CryptoSector_HMACDecrypt(CryptoSector *sector, uint64_t diskSector, uint8_t *data,
                                     size_t length, size_t overhead, const uint8_t *extra,
                                     size_t extraLength);

#ifdef __cplusplus
}
#endif

#endif
