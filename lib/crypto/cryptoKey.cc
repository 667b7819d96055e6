/*
 * Cipher descriptors and keys: the cipher table, reference-counted keys
 * (immutable, wiped at the last reference), their export text with or
 * without a password, CBC with an explicit IV, and the IV + CBC + MAC
 * sealing format.  The formats are written down in crypto.h.
 */
#include <openssl/crypto.h>

#include <climits>
#include <cstdlib>
#include <new>

#include "core/safeAlloc.h"
#include "crypto/cryptoInt.h"

using cryptoint::SecretBuffer;
using cryptoint::Wipe;

namespace {

// Builds keys on a fixed cipher table and moves them in and out of text. Export writes a key as
// dictionary text, and with a password seals that text under a key derived from the password;
// import reverses this and ends in the same plain parser either way. Sealing encrypts with CBC and
// then adds a MAC under a separately derived key, and opening checks the MAC before it decrypts.
// Ciphers are passed around as pointers into this table, whose row number also selects the OpenSSL
// handle.
const CryptoCipher ciphers[] = {
   {"AES-128", "AES-128-CBC", "AES-128-ECB", CipherMode::CBC, 16, 16, 16},
   {"AES-256", "AES-256-CBC", "AES-256-ECB", CipherMode::CBC, 32, 16, 16},
   {"XTS-AES-128", "AES-128-XTS", nullptr, CipherMode::XTS, 32, 16, 16},
   {"XTS-AES-256", "AES-256-XTS", nullptr, CipherMode::XTS, 64, 16, 16},
   {"AES-128-GCM", "AES-128-GCM", nullptr, CipherMode::GCM, 16, 12, 16},
   {"AES-256-GCM", "AES-256-GCM", nullptr, CipherMode::GCM, 32, 12, 16},
};
constexpr size_t cipherCount = sizeof ciphers / sizeof ciphers[0];

// Handles share the row numbers of ciphers. A null in data means the fetch failed; a null in ecb
// may also mean that the row names no ECB cipher.
struct CipherHandles {
   EVP_CIPHER *data[cipherCount];
   EVP_CIPHER *ecb[cipherCount];
   CipherHandles()
   {
      cryptoint::InitLibrary();
      for (size_t i = 0; i < cipherCount; i++) {
         data[i] = EVP_CIPHER_fetch(nullptr, ciphers[i].evpName, nullptr);
         ecb[i] = ciphers[i].evpEcbName == nullptr
                     ? nullptr
                     : EVP_CIPHER_fetch(nullptr, ciphers[i].evpEcbName, nullptr);
      }
   }
};

const CipherHandles &Handles()
{
   // Fetched at first use, with thread-safe initialisation, and never released: the handles that
   // Cipher and EcbCipher return are borrowed.
   static const CipherHandles handles;
   return handles;
}

// Input to the MAC key derivation. With any other text, MacKey would give different keys and data
// sealed earlier would fail its MAC check.
const char *const encryptWithMacInfo = "norvane EncryptWithMAC v1";
// These names are used for writing only. Import takes the algorithms from the text itself, so
// exports made with other supported names stay readable.
const char *const exportWrapCipher = "AES-256";
const char *const exportWrapMac = "HMAC-SHA-256";
const char *const exportWrapDerivation = "PBKDF2-HMAC-SHA-1";
const size_t exportSaltSize = 16;
// Limits what import accepts; export writes 16 bytes.
const size_t importMaxSalt = 1024;
const size_t macKeySize = 32;

/* Derives the MAC key of EncryptWithMAC from the key's bytes. */
CryptoError MacKey(const CryptoKey *key, uint8_t out[macKeySize])
{
   // CBC uses the key's bytes directly, while the MAC gets 32 bytes derived from them, so the two
   // steps do not share a key. The length is 32 whichever keyed hash is chosen.
   return cryptoint::Hkdf(key->bytes, key->length, encryptWithMacInfo, out, macKeySize);
}

bool IsCBC(const CryptoKey *key)
{
   return key->cipher->mode == CipherMode::CBC;
}

/* The parts of a sealed buffer: IV, whole blocks, MAC. */
struct SealLayout {
   // macSize follows the keyed hash, so the same key gives different layouts: 16 + blocks + 20
   // bytes with HMAC-SHA-1, 16 + blocks + 32 with HMAC-SHA-256.
   size_t ivSize, block, macSize;
   SealLayout(const CryptoKey *key, const CryptoKeyedHash *keyedHash)
      : ivSize(key->cipher->ivSize), block(key->cipher->blockSize),
        macSize(keyedHash->hash->size)
   {
   }
};

/* Runs the key's CBC cipher over in with PKCS#7 padding on (added when
 * encrypting, checked and removed when decrypting). */
CryptoError CbcPadded(const CryptoKey *key, bool encrypt, const uint8_t *iv,
                      const uint8_t *in, size_t length, uint8_t *out, size_t *outLength)
{
   // When encrypting, out needs room for length rounded up to the next whole block, plus a full
   // block if length is already a multiple of 16. When decrypting, length bytes are enough.
   // outLength is set only on success.
   const EVP_CIPHER *evp = cryptoint::Cipher(key->cipher);
   if (evp == nullptr) {
      return CRYPTO_ERROR_NO_CRYPTO;
   }
   cryptoint::CipherCtx c;
   if (c.ctx == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   if (EVP_CipherInit_ex2(c.ctx, evp, key->bytes, iv, encrypt ? 1 : 0, nullptr) != 1) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   size_t written = 0;
   if (!cryptoint::CipherUpdate(c.ctx, in, length, out, &written)) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   int w = 0;
   // Update holds back the last part of the data. Here encryption writes the final padded block,
   // and decryption checks the padding and releases the last 0 to 15 bytes.
   if (EVP_CipherFinal_ex(c.ctx, out + written, &w) != 1) {
      return CRYPTO_ERROR_OPERATION_FAILED;   /* bad padding on decryption */
   }
   *outLength = written + static_cast<size_t>(w);
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError ImportPlain(const CryptoDict *dict, CryptoKey **key)
{
   const char *type = nullptr;
   const char *cipherName = nullptr;
   const char *keyText = nullptr;
   // The type is tested here as well because ImportWrapped calls this directly with the decrypted
   // text. A wrapped key inside a wrapped key is therefore refused and never unpacked further.
   if (!CryptoDict_Lookup(dict, "type", &type) || std::strcmp(type, "key") != 0 ||
       !CryptoDict_Lookup(dict, "cipher", &cipherName) ||
       !CryptoDict_Lookup(dict, "key", &keyText)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   const CryptoCipher *cipher = nullptr;
   CryptoError err = CryptoCipher_FromString(cipherName, &cipher);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   uint8_t *bytes = nullptr;
   size_t length = 0;
   err = cryptoint::Base64Decode(keyText, &bytes, &length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // Compares the size first so that a key of the wrong length counts as malformed text;
   // CryptoKey_Create alone would answer BAD_BUFFER_SIZE.
   err = length == cipher->keySize ? CryptoKey_Create(cipher, bytes, length, key)
                                   : CRYPTO_ERROR_INVALID_OPERATION;
   // CryptoKey_Create made its own copy, so the decoded bytes are released whether or not it
   // succeeded.
   Crypto_FreeSecret(bytes, length);
   return err;
}

/* The wrapping key of a password export. */
CryptoError WrapKey(const CryptoPass2Key *derivation, const CryptoCipher *cipher,
                    uint64_t rounds, const char *password, uint8_t *salt, size_t saltLength,
                    CryptoKey **wrapKey)
{
   // The derivation takes the salt pointer and length by address. Passing locals keeps the
   // caller's own variables unchanged, which ImportWrapped needs for freeing its salt.
   uint8_t *saltIn = salt;
   size_t saltInLength = saltLength;
   uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoError err = CryptoPass2Key_Compute(derivation, cipher, static_cast<int>(rounds),
                                            password, std::strlen(password), &saltIn,
                                            &saltInLength, &bytes, &length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   err = CryptoKey_Create(cipher, bytes, length, wrapKey);
   Crypto_FreeSecret(bytes, length);
   return err;
}

CryptoError ImportWrapped(const CryptoDict *dict, const char *password, CryptoKey **key)
{
   // Tested before any field is read, so a missing password gives NEED_PASSWORD even if the rest
   // of the text is malformed.
   if (password == nullptr) {
      return CRYPTO_ERROR_NEED_PASSWORD;
   }
   const char *text = nullptr;
   const CryptoPass2Key *derivation = nullptr;
   const CryptoCipher *cipher = nullptr;
   const CryptoKeyedHash *mac = nullptr;
   uint64_t rounds = 0;
   CryptoError err;
   if (!CryptoDict_Lookup(dict, "derivation", &text)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if ((err = CryptoPass2Key_FromString(text, &derivation)) != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   if (!CryptoDict_Lookup(dict, "cipher", &text)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if ((err = CryptoCipher_FromString(text, &cipher)) != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // The wrapping key is used with CryptoKey_DecryptWithMAC, which takes CBC keys only. Refusing
   // here saves the costly derivation.
   if (cipher->mode != CipherMode::CBC) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if (!CryptoDict_Lookup(dict, "mac", &text)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   if ((err = CryptoKeyedHash_FromString(text, &mac)) != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // The text chooses the round count, so the cap bounds the time an import can take. It also has
   // to come before WrapKey, which narrows the value to int.
   if (CryptoDict_GetUint64(dict, "rounds", &rounds) != CRYPTO_ERROR_SUCCESS || rounds < 1 ||
       rounds > CRYPTO_IMPORT_MAX_ROUNDS) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // Everything released at done is declared and set to null or 0 before the first goto: C++
   // forbids jumping over an initialisation, and the cleanup must work from any stage.
   uint8_t *salt = nullptr;
   size_t saltLength = 0;
   uint8_t *data = nullptr;
   size_t dataLength = 0;
   CryptoKey *wrapKey = nullptr;
   uint8_t *inner = nullptr;
   size_t innerLength = 0;
   CryptoDict *innerDict = nullptr;
   if (CryptoDict_GetBase64(dict, "salt", &salt, &saltLength) != CRYPTO_ERROR_SUCCESS ||
       saltLength == 0 || saltLength > importMaxSalt ||
       CryptoDict_GetBase64(dict, "data", &data, &dataLength) != CRYPTO_ERROR_SUCCESS) {
      err = CRYPTO_ERROR_INVALID_OPERATION;
      goto done;
   }
   err = WrapKey(derivation, cipher, rounds, password, salt, saltLength, &wrapKey);
   if (err != CRYPTO_ERROR_SUCCESS) {
      goto done;
   }
   err = CryptoKey_DecryptWithMAC(wrapKey, mac, data, dataLength, &inner, &innerLength);
   // A wrong password derives another wrapping key, hence another MAC key, and shows up as a MAC
   // mismatch. Altered data fails in the same way, so BAD_PASSWORD covers both.
   if (err == CRYPTO_ERROR_OPERATION_FAILED) {
      err = CRYPTO_ERROR_BAD_PASSWORD;
      goto done;
   }
   // What remains, such as data that is too short or not whole blocks, is reported as malformed
   // text.
   if (err != CRYPTO_ERROR_SUCCESS) {
      err = CRYPTO_ERROR_INVALID_OPERATION;
      goto done;
   }
   // The decrypted bytes carry no terminating NUL, so the exact length goes with them.
   if (CryptoDict_CreateAndImport(reinterpret_cast<const char *>(inner), innerLength,
                                  &innerDict) != CRYPTO_ERROR_SUCCESS) {
      err = CRYPTO_ERROR_INVALID_OPERATION;
      goto done;
   }
   err = ImportPlain(innerDict, key);
done:
   // innerDict holds the unwrapped key as text and inner the same text in raw form, so both are
   // released on success too; the caller's key has its own copy.
   CryptoDict_Free(innerDict);
   Crypto_FreeSecret(inner, innerLength);
   CryptoKey_Free(wrapKey);
   Crypto_FreeSecret(data, dataLength);
   Crypto_FreeSecret(salt, saltLength);
   return err;
}

CryptoError ExportPlain(const CryptoKey *key, char **text, size_t *length)
{
   CryptoDict *dict = nullptr;
   // Each step runs only if all before it succeeded, so the first error is kept and control still
   // reaches CryptoDict_Free, which wipes the base64 copy of the key.
   CryptoError err = CryptoDict_Create(&dict);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_Set(dict, "type", "key");
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_Set(dict, "cipher", key->cipher->name);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_SetBase64(dict, "key", key->bytes, key->length);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_Export(dict, false, text, length);
   }
   CryptoDict_Free(dict);
   return err;
}

CryptoError ExportWrapped(const CryptoKey *key, const char *password, char **text,
                          size_t *length)
{
   const CryptoPass2Key *derivation = nullptr;
   const CryptoCipher *cipher = nullptr;
   const CryptoKeyedHash *mac = nullptr;
   // Nothing has been allocated yet, so this is the one early return; later failures go through
   // the cleanup at the end.
   if (CryptoPass2Key_FromString(exportWrapDerivation, &derivation) != CRYPTO_ERROR_SUCCESS ||
       CryptoCipher_FromString(exportWrapCipher, &cipher) != CRYPTO_ERROR_SUCCESS ||
       CryptoKeyedHash_FromString(exportWrapMac, &mac) != CRYPTO_ERROR_SUCCESS) {
      return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   uint8_t salt[exportSaltSize];
   char *plain = nullptr;
   size_t plainLength = 0;
   CryptoKey *wrapKey = nullptr;
   uint8_t *sealed = nullptr;
   size_t sealedLength = 0;
   CryptoDict *dict = nullptr;
   CryptoError err = CryptoRandom_GetBytes(salt, sizeof salt);
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The sealed content is the complete plain export, which is why ImportWrapped can hand the
      // decrypted text straight to ImportPlain.
      err = ExportPlain(key, &plain, &plainLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The same round count and salt are written to the dictionary below. If the two places
      // differed, import would derive another key and report a bad password.
      err = WrapKey(derivation, cipher, CRYPTO_EXPORT_ROUNDS, password, salt, sizeof salt,
                    &wrapKey);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_EncryptWithMAC(wrapKey, mac, reinterpret_cast<const uint8_t *>(plain),
                                     plainLength, &sealed, &sealedLength);
   }
   /* The names in the order crypto.h documents. */
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_Create(&dict);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_Set(dict, "type", "wrappedKey");
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_Set(dict, "derivation", exportWrapDerivation);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_SetUint64(dict, "rounds", CRYPTO_EXPORT_ROUNDS);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_SetBase64(dict, "salt", salt, sizeof salt);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_Set(dict, "cipher", exportWrapCipher);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_Set(dict, "mac", exportWrapMac);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_SetBase64(dict, "data", sealed, sealedLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_Export(dict, false, text, length);
   }
   CryptoDict_Free(dict);
   Crypto_FreeSecret(sealed, sealedLength);
   CryptoKey_Free(wrapKey);
   Crypto_FreeSecret(plain, plainLength);
   Wipe(salt, sizeof salt);
   return err;
}

}  // namespace

namespace cryptoint {

const EVP_CIPHER *Cipher(const CryptoCipher *cipher)
{
   // The cipher must point into the table, since its distance from the start is the index:
   // "AES-256" gives 1.
   return Handles().data[cipher - ciphers];
}

const EVP_CIPHER *EcbCipher(const CryptoCipher *cipher)
{
   // Null for the XTS and GCM rows, which name no ECB cipher.
   return Handles().ecb[cipher - ciphers];
}

}  // namespace cryptoint

extern "C" {

// Compares with the first column only, exactly and with case. "AES-128-CBC", an OpenSSL name from
// the second column, is not found.
CryptoError CryptoCipher_FromString(const char *name, const CryptoCipher **cipher)
{
   for (const CryptoCipher &c : ciphers) {
      if (name != nullptr && std::strcmp(name, c.name) == 0) {
         *cipher = &c;
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   *cipher = nullptr;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *CryptoCipher_GetName(const CryptoCipher *cipher)
{
   return cipher->name;
}

size_t CryptoCipher_GetKeySize(const CryptoCipher *cipher)
{
   // For XTS this covers both halves, so XTS-AES-128 gives 32 bytes and GetKeyBits gives 256.
   return cipher->keySize;
}

size_t CryptoCipher_GetKeyBits(const CryptoCipher *cipher)
{
   return cipher->keySize * 8;
}

size_t CryptoCipher_GetIVSize(const CryptoCipher *cipher)
{
   return cipher->ivSize;
}

size_t CryptoCipher_GetBlockSize(const CryptoCipher *cipher)
{
   return cipher->blockSize;
}

bool CryptoCipher_IsAEADClass(const CryptoCipher *cipher)
{
   return cipher->mode == CipherMode::GCM;
}

bool CryptoCipher_IsXTS(const CryptoCipher *cipher)
{
   return cipher->mode == CipherMode::XTS;
}

CryptoError CryptoCipher_GenerateIV(const CryptoCipher *cipher, uint32_t flags, size_t size,
                                    uint8_t **iv, size_t *ivLength)
{
   *iv = nullptr;
   *ivLength = 0;
   // No flag is supported, so any set bit is refused and not ignored.
   if (flags != 0) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // Size 0 asks for the cipher's own IV size, 12 bytes for GCM and 16 for the others. On success
   // the caller owns the buffer; on failure the outputs stay null and 0.
   size_t n = size == 0 ? cipher->ivSize : size;
   uint8_t *bytes = static_cast<uint8_t *>(malloc(n));
   if (bytes == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   if (CryptoRandom_GetBytes(bytes, n) != CRYPTO_ERROR_SUCCESS) {
      free(bytes);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *iv = bytes;
   *ivLength = n;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *keyData,
                             size_t length, CryptoKey **key)
{
   *key = nullptr;
   if (length != cipher->keySize) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   /* OpenSSL refuses XTS keys whose halves are equal; so do we, at once. */
   if (cipher->mode == CipherMode::XTS &&
       CRYPTO_memcmp(keyData, keyData + length / 2, length / 2) == 0) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // Both allocations are made before either is tested, so one branch covers every mix of
   // failures; free and delete accept null.
   uint8_t *bytes = static_cast<uint8_t *>(malloc(length));
   CryptoKey *k = new (std::nothrow) CryptoKey;
   if (bytes == nullptr || k == nullptr) {
      free(bytes);
      delete k;
      return CRYPTO_ERROR_NOMEM;
   }
   // The key keeps its own copy, so the caller may wipe keyData as soon as this returns.
   std::memcpy(bytes, keyData, length);
   Util_KeepOutOfCores(bytes, length);
   // This first reference belongs to the caller. No other thread can see the key yet, so the
   // fields need no further ordering.
   k->refCount.store(1);
   k->cipher = cipher;
   k->length = length;
   k->bytes = bytes;
   *key = k;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key)
{
   *key = nullptr;
   // EVP_MAX_KEY_LENGTH is 64 bytes, just enough for the largest row, XTS-AES-256.
   uint8_t bytes[EVP_MAX_KEY_LENGTH];
   CryptoError err;
   // The length always matches here, so INVALID_OPERATION can only mean equal XTS halves, and
   // fresh random bytes are drawn. Any other result ends the loop.
   do {
      err = CryptoRandom_GetBytes(bytes, cipher->keySize);
      if (err != CRYPTO_ERROR_SUCCESS) {
         break;
      }
      err = CryptoKey_Create(cipher, bytes, cipher->keySize, key);
   } while (err == CRYPTO_ERROR_INVALID_OPERATION);   /* equal XTS halves */
   Wipe(bytes, sizeof bytes);
   return err;
}

CryptoKey *CryptoKey_Clone(CryptoKey *key)
{
   if (key != nullptr) {
      // Returns the same object with one more reference, not a copy. Relaxed order is enough
      // because the caller must already hold a reference, which keeps the key alive.
      key->refCount.fetch_add(1, std::memory_order_relaxed);
   }
   return key;
}

void CryptoKey_Free(CryptoKey *key)
{
   // fetch_sub returns the count before the decrement. With two references the first call sees 2
   // and returns, and the second sees 1 and destroys the key. The acquire-release order makes
   // other threads' last uses of the key happen before the wipe.
   if (key == nullptr || key->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
   }
   // Must precede the wipe of the record, which clears the pointer and length used here.
   Crypto_FreeSecret(key->bytes, key->length);
   Wipe(key, sizeof *key);
   delete key;
}

const CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key)
{
   return key->cipher;
}

// Lends the key's own bytes. They must not be freed, and are valid only while the caller holds a
// reference.
void CryptoKey_GetKeyData(const CryptoKey *key, const uint8_t **bytes, size_t *length)
{
   *bytes = key->bytes;
   *length = key->length;
}

CryptoError CryptoKey_Export(const CryptoKey *key, const char *password, char **text,
                             size_t *length)
{
   *text = nullptr;
   *length = 0;
   // Only a null password selects the plain form; an empty string still wraps the key.
   return password == nullptr ? ExportPlain(key, text, length)
                              : ExportWrapped(key, password, text, length);
}

CryptoError CryptoKey_Import(const char *text, size_t length, const char *password,
                             CryptoKey **key)
{
   *key = nullptr;
   CryptoDict *dict = nullptr;
   if (text == nullptr ||
       CryptoDict_CreateAndImport(text, length, &dict) != CRYPTO_ERROR_SUCCESS) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // A missing type comes back as "", so strcmp is always given a string, and the text ends as
   // INVALID_OPERATION like one of an unknown type.
   const char *type = CryptoDict_Get(dict, "type");
   CryptoError err = CRYPTO_ERROR_INVALID_OPERATION;
   if (std::strcmp(type, "key") == 0) {
      // A password given for a plain key is not used and causes no error.
      err = ImportPlain(dict, key);
   } else if (std::strcmp(type, "wrappedKey") == 0) {
      err = ImportWrapped(dict, password, key);
   }
   CryptoDict_Free(dict);
   return err;
}

CryptoError CryptoKey_EncryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8_t *data, size_t size, uint8_t **out,
                                     size_t *outLength)
{
   *out = nullptr;
   *outLength = 0;
   if (!IsCBC(key)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   const SealLayout l(key, keyedHash);
   const size_t ivSize = l.ivSize, block = l.block, macSize = l.macSize;
   // Keeps the additions below from wrapping around, which would make the buffer too small for the
   // data.
   if (size > SIZE_MAX - ivSize - block - macSize) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   // Padding adds at least one byte, so whole blocks gain another: 20 bytes become 32, and 32
   // become 48. With HMAC-SHA-256 the totals are 16 + 32 + 32 = 80 and 16 + 48 + 32 = 96.
   size_t padded = (size / block + 1) * block;
   size_t total = ivSize + padded + macSize;
   uint8_t *buffer = static_cast<uint8_t *>(malloc(total));
   if (buffer == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   uint8_t macKey[macKeySize];
   size_t cipherLength = 0;
   // The random IV goes straight to the head of the output, where CbcPadded reads it and
   // DecryptWithMAC later finds it.
   CryptoError err = CryptoRandom_GetBytes(buffer, ivSize);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CbcPadded(key, true, buffer, data, size, buffer + ivSize, &cipherLength);
   }
   // The MAC position and the total were computed from padded, so a different cipher length would
   // not fit the layout.
   if (err == CRYPTO_ERROR_SUCCESS && cipherLength != padded) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = MacKey(key, macKey);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // Covers the IV as well as the ciphertext, so a change to either is detected.
      cryptoint::Piece piece = {buffer, ivSize + padded};
      err = cryptoint::Hmac(keyedHash->hash, macKey, sizeof macKey, &piece, 1,
                            buffer + ivSize + padded);
   }
   // Reached on every path after the buffer is allocated, so the derived key never outlives the
   // call.
   Wipe(macKey, sizeof macKey);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_FreeSecret(buffer, total);
      return err;
   }
   *out = buffer;
   *outLength = total;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoKey_DecryptWithMAC(const CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8_t *data, size_t size, uint8_t **out,
                                     size_t *outLength)
{
   *out = nullptr;
   *outLength = 0;
   if (!IsCBC(key)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   const SealLayout l(key, keyedHash);
   const size_t ivSize = l.ivSize, block = l.block, macSize = l.macSize;
   // Even empty data seals to one block, so with HMAC-SHA-256 the least size is 16 + 16 + 32 = 64.
   // Of larger sizes 80 passes, while 70 leaves 22 bytes, not whole blocks. The minimum is tested
   // first so that the subtraction cannot wrap.
   if (size < ivSize + block + macSize || (size - ivSize - macSize) % block != 0) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   size_t cipherLength = size - ivSize - macSize;
   uint8_t macKey[macKeySize];
   uint8_t mac[EVP_MAX_MD_SIZE];
   CryptoError err = MacKey(key, macKey);
   if (err == CRYPTO_ERROR_SUCCESS) {
      cryptoint::Piece piece = {data, ivSize + cipherLength};
      err = cryptoint::Hmac(keyedHash->hash, macKey, sizeof macKey, &piece, 1, mac);
   }
   Wipe(macKey, sizeof macKey);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // Runs before decryption, so altered data never reaches the padding check. CRYPTO_memcmp takes
   // the same time wherever the first difference lies.
   if (CRYPTO_memcmp(mac, data + ivSize + cipherLength, macSize) != 0) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   // Removing the padding only shortens the data, so the ciphertext length is always enough.
   // Sealed empty data yields a non-null buffer of length 0.
   uint8_t *plain = static_cast<uint8_t *>(malloc(cipherLength));
   if (plain == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   size_t plainLength = 0;
   err = CbcPadded(key, false, data, data + ivSize, cipherLength, plain, &plainLength);
   if (err != CRYPTO_ERROR_SUCCESS) {
      // Wipes the full allocation, since decryption may have written part of the plaintext before
      // it failed.
      Crypto_FreeSecret(plain, cipherLength);
      return err;
   }
   *out = plain;
   *outLength = plainLength;
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoError CbcExplicit(const CryptoKey *key, bool encrypt, const uint8_t *iv,
                               size_t ivLength, const uint8_t *in, uint8_t *out,
                               size_t length)
{
   if (!IsCBC(key)) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // No padding is applied here, so the caller must supply whole blocks and gets equally many
   // bytes back: 32 is accepted, 20 is refused. The result carries no MAC.
   if (ivLength != key->cipher->ivSize || length % key->cipher->blockSize != 0) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   return cryptoint::CipherOnce(cryptoint::Cipher(key->cipher), encrypt, key->bytes, iv, in,
                                out, length);
}

CryptoError CryptoKey_CBCEncrypt(const CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *in, uint8_t *out, size_t length)
{
   return CbcExplicit(key, true, iv, ivLength, in, out, length);
}

CryptoError CryptoKey_CBCDecrypt(const CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *in, uint8_t *out, size_t length)
{
   return CbcExplicit(key, false, iv, ivLength, in, out, length);
}

}  // extern "C"
