/*
 * Envelope keys and chains of dataTransformEnvelope.h: encryption of a new
 * envelope, the read key, small-block encryption, and the write and read
 * chains built from an attribute set.  Re-keying is in
 * dataTransformRecrypt.cc.
 */
#include "datatransform/dataTransformEnvelope.h"

#include <unistd.h>

#include <string>

#include "crypto/crypto.h"
#include "datatransform/dataTransformEnvInt.h"
#include "datatransform/dataTransformInt.h"
#include "text/msgList.h"
#include "core/safeAlloc.h"
#include "core/scopeGuard.h"

using namespace datatransform;

namespace datatransform {

const char *GetString(const DataTransformAttrs *set, const char *name)
{
   uint32_t type = 0;
   const void *data = nullptr;
   uint64_t size = 0;
   if (!DataTransformAttrs_Get(set, name, &type, nullptr, &data, &size, nullptr) ||
       type != DATATRANSFORM_TYPE_STRING || data == nullptr || size == 0) {
      return nullptr;
   }
   return static_cast<const char *>(data);
}

bool GetBytes(const DataTransformAttrs *set, const char *name, const uint8_t **data,
              size_t *size)
{
   uint32_t type = 0;
   const void *p = nullptr;
   uint64_t n = 0;
   if (!DataTransformAttrs_Get(set, name, &type, nullptr, &p, &n, nullptr) ||
       type != DATATRANSFORM_TYPE_BYTES) {
      return false;
   }
   *data = static_cast<const uint8_t *>(p);
   *size = static_cast<size_t>(n);
   return true;
}

bool Has(const DataTransformAttrs *set, const char *name)
{
   return DataTransformAttrs_Get(set, name, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool SameHash(const uint8_t *a, size_t aLength, const uint8_t *b, size_t bLength)
{
   return aLength == bLength && aLength != 0 && !Util_ConstantTimeMemDiff(a, b, aLength);
}

}  // namespace datatransform

namespace {

#define DT_MSG_MEMORY MSGID(e.memoryFailure) "Memory allocation failure."
#define DT_MSG_UNKNOWN_CIPHER MSGID(e.unknownCipher) "The '%s' cipher is unknown."
#define DT_MSG_KEY_ERROR MSGID(e.keyError) "Key creation failed (%d)."
#define DT_MSG_CRYPTO_ERROR MSGID(e.cryptoError) "A crypto error (%d) has occured."
#define DT_MSG_CIPHER_MISMATCH MSGID(e.cipherMismatch) \
   "The cipher and/or key differs from the established cipher and key."
#define DT_MSG_UNKNOWN_COMPRESSION MSGID(e.unknownCompression) \
   "The '%s' compression method is unknown."
#define DT_MSG_AAD_INAPPROPRIATE MSGID(e.aadInappropriate) \
   "An AAD is inappropriate for the specified cipher."

/* Owned results of a key look-up, released together. */
struct KeyAndIV {
   CryptoKey *key = nullptr;
   uint8_t *iv = nullptr;
   size_t ivLength = 0;

   ~KeyAndIV()
   {
      CryptoKey_Free(key);
      Crypto_FreeSecret(iv, ivLength);
   }
};

/* A buffer from a library call, wiped and freed when it goes. */
struct OwnedBytes {
   uint8_t *data = nullptr;
   size_t length = 0;

   ~OwnedBytes() { Crypto_FreeSecret(data, length); }
};

DataTransform *AadStreamOf(const DataTransformAttrs *set)
{
   const uint8_t *data = nullptr;
   size_t size = 0;
   DataTransform *stage = nullptr;
   if (GetBytes(set, DT_ATTR_AAD_STREAM, &data, &size) && size == sizeof stage) {
      memcpy(&stage, data, sizeof stage);
   }
   return stage;
}

bool IsAead(const CryptoKey *key)
{
   return key != nullptr && CryptoCipher_IsAEADClass(CryptoKey_GetCipher(key));
}

/* The serialised header, kept wiped. */
bool HeaderOf(const DataTransformAttrs *set, OwnedBytes *header, MsgList **messages)
{
   if (!DataTransformEnvelope_SerializeHeader(set, &header->data, &header->length)) {
      MsgList_Append(messages, DT_MSG_MEMORY);
      return false;
   }
   return true;
}

bool AeadCryptBlock(const CryptoKey *key, const uint8_t *iv, bool encrypt, const uint8_t *in,
                    size_t length, uint8_t **out, size_t *outLength, MsgList **messages)
{
   CryptoAEAD *aead =
      CryptoAEAD_Create(encrypt ? CRYPTO_DIRECTION_ENCRYPT : CRYPTO_DIRECTION_DECRYPT, key, iv);
   if (aead == nullptr) {
      MsgList_Append(messages, DT_MSG_MEMORY);
      return false;
   }
   norvane::Owned<CryptoAEAD, CryptoAEAD_Free> freeAead(aead);
   CryptoError err;
   if (encrypt) {
      SecretBuffer cipher;
      if (!cipher.Allocate(length)) {
         MsgList_Append(messages, DT_MSG_MEMORY);
         return false;
      }
      uint8_t *tag = nullptr;
      size_t tagLength = 0;
      if ((err = CryptoAEAD_Encrypt(aead, in, length, cipher.Data())) != CRYPTO_ERROR_SUCCESS ||
          (err = CryptoAEAD_EncryptFinalize(aead, &tag, &tagLength)) != CRYPTO_ERROR_SUCCESS) {
         MsgList_Append(messages, DT_MSG_CRYPTO_ERROR, static_cast<int>(err));
         return false;
      }
      size_t total = 8 + length + tagLength;
      uint8_t *block = static_cast<uint8_t *>(malloc(total));
      if (block == nullptr) {
         free(tag);
         MsgList_Append(messages, DT_MSG_MEMORY);
         return false;
      }
      PutU32(block, static_cast<uint32_t>(tagLength));
      PutU32(block + 4, static_cast<uint32_t>(length));
      memcpy(block + 8, cipher.Data(), length);
      memcpy(block + 8 + length, tag, tagLength);
      free(tag);
      *out = block;
      *outLength = total;
      return true;
   }
   if (length < 9) {
      MsgList_Append(messages, DT_MSG_MEMORY);
      return false;
   }
   uint32_t tagLength = GetU32(in);
   uint32_t dataLength = GetU32(in + 4);
   if (tagLength == 0 || dataLength == 0 || tagLength >= length || dataLength >= length ||
       length != 8 + static_cast<uint64_t>(dataLength) + tagLength) {
      MsgList_Append(messages, DT_MSG_MEMORY);
      return false;
   }
   uint8_t *plain = static_cast<uint8_t *>(calloc(dataLength, 1));
   if (plain == nullptr) {
      MsgList_Append(messages, DT_MSG_MEMORY);
      return false;
   }
   if ((err = CryptoAEAD_Decrypt(aead, in + 8, dataLength, plain)) != CRYPTO_ERROR_SUCCESS ||
       (err = CryptoAEAD_DecryptFinalize(aead, in + 8 + dataLength, tagLength)) !=
          CRYPTO_ERROR_SUCCESS) {
      Crypto_FreeSecret(plain, dataLength);
      MsgList_Append(messages, DT_MSG_CRYPTO_ERROR, static_cast<int>(err));
      return false;
   }
   *out = plain;
   *outLength = dataLength;
   return true;
}

struct CompressionMethod {
   const char *name;
   bool gzipFraming;
};

const CompressionMethod kMethods[] = {
   {"gzip", false},
   {"zlib", false},
   {"gzipHeader", true},
};

}  // namespace

extern "C" {

bool DataTransformEnvelope_KeyHash(const char *text, const uint8_t *bytes, size_t length,
                                   uint8_t **digest, size_t *digestLength, MsgList **messages)
{
   *digest = nullptr;
   *digestLength = 0;
   uint8_t *out = static_cast<uint8_t *>(calloc(DT_KEY_HASH_SIZE, 1));
   CryptoHashState *hash = out != nullptr ? CryptoHash_Create(CryptoHash_SHA256()) : nullptr;
   if (hash == nullptr) {
      free(out);
      MsgList_Append(messages, DT_MSG_MEMORY);
      return false;
   }
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (text != nullptr) {
      err = CryptoHash_Update(hash, text, strlen(text));
   }
   if (err == CRYPTO_ERROR_SUCCESS && length != 0) {
      err = CryptoHash_Update(hash, bytes, length);
   }
   CryptoError finish = CryptoHash_Finish(hash, out, DT_KEY_HASH_SIZE);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = finish;
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_FreeSecret(out, DT_KEY_HASH_SIZE);
      MsgList_Append(messages, DT_MSG_CRYPTO_ERROR, static_cast<int>(err));
      return false;
   }
   *digest = out;
   *digestLength = DT_KEY_HASH_SIZE;
   return true;
}

bool DataTransformEnvelope_SetEncryptionKey(DataTransformAttrs *set, bool wrap,
                                            const DataTransformKeyInfo *key,
                                            MsgList **messages)
{
   if (Has(set, DT_ATTR_KEY_HASH)) {
      MsgList_Append(messages, MSGID(e.encryptionEstablished)
                     "Encryption has already been established.");
      return false;
   }
   const char *cipherName = key->cipherName != nullptr ? key->cipherName : "";
   if (!DataTransformAttrs_Set(set, DT_ATTR_CIPHER_NAME, DATATRANSFORM_TYPE_STRING, 0,
                               cipherName, strlen(cipherName) + 1, messages) ||
       !DataTransformAttrs_Set(set, DT_ATTR_CRYPTO_KEY, DATATRANSFORM_TYPE_BYTES, 0,
                               key->keyData, key->keyLength, messages) ||
       (key->keyInfo != nullptr &&
        !DataTransformAttrs_Set(set, DT_ATTR_KEY_INFO, DATATRANSFORM_TYPE_STRING, 0,
                                key->keyInfo, strlen(key->keyInfo) + 1, messages))) {
      return false;
   }
   const CryptoCipher *cipher = nullptr;
   if (CryptoCipher_FromString(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS) {
      MsgList_Append(messages, DT_MSG_UNKNOWN_CIPHER, cipherName);
      return false;
   }
   OwnedBytes iv;
   if (CryptoCipher_GenerateIV(cipher, 0, 0, &iv.data, &iv.length) != CRYPTO_ERROR_SUCCESS) {
      MsgList_Append(messages, DT_MSG_MEMORY);
      return false;
   }
   if (!DataTransformAttrs_Set(set, DT_ATTR_IV, DATATRANSFORM_TYPE_BYTES, 0, iv.data, iv.length,
                               messages)) {
      return false;
   }
   if (wrap) {
      const CryptoCipher *inner = nullptr;
      CryptoCipher_FromString(DT_WRAPPED_KEY_CIPHER, &inner);
      CryptoKey *dataKey = nullptr;
      CryptoError err = CryptoKey_Generate(inner, &dataKey);
      if (err != CRYPTO_ERROR_SUCCESS) {
         MsgList_Append(messages, DT_MSG_KEY_ERROR, static_cast<int>(err));
         return false;
      }
      const uint8_t *dataKeyBytes = nullptr;
      size_t dataKeyLength = 0;
      CryptoKey_GetKeyData(dataKey, &dataKeyBytes, &dataKeyLength);
      OwnedBytes innerIv;
      DataTransformAttrs *innerSet = DataTransformAttrs_Create(DataTransformAttrs_GetVersion(set));
      bool ok = innerSet != nullptr;
      if (!ok) {
         MsgList_Append(messages, DT_MSG_MEMORY);
      }
      ok = ok && DataTransformAttrs_Set(innerSet, DT_ATTR_CIPHER_NAME, DATATRANSFORM_TYPE_STRING,
                                        0, DT_WRAPPED_KEY_CIPHER,
                                        sizeof DT_WRAPPED_KEY_CIPHER, messages);
      ok = ok && DataTransformAttrs_Set(innerSet, DT_ATTR_KEY_DATA, DATATRANSFORM_TYPE_BYTES, 0,
                                        dataKeyBytes, dataKeyLength, messages);
      if (ok && CryptoCipher_GenerateIV(inner, 0, 0, &innerIv.data, &innerIv.length) !=
                   CRYPTO_ERROR_SUCCESS) {
         MsgList_Append(messages, DT_MSG_MEMORY);
         ok = false;
      }
      ok = ok && DataTransformAttrs_Set(innerSet, DT_ATTR_IV, DATATRANSFORM_TYPE_BYTES, 0,
                                        innerIv.data, innerIv.length, messages);
      CryptoKey_Free(dataKey);
      OwnedBytes block;
      if (ok && !DataTransformEnvelope_Serialize(innerSet, DT_WRAPPED_KEY_ALIGNMENT, false,
                                                 &block.data, &block.length)) {
         MsgList_Append(messages, DT_MSG_MEMORY);
         ok = false;
      }
      DataTransformAttrs_Destroy(innerSet);
      OwnedBytes hash;
      OwnedBytes wrapped;
      ok = ok && DataTransformEnvelope_KeyHash(nullptr, block.data, block.length, &hash.data,
                                               &hash.length, messages);
      ok = ok && DataTransformEnvelope_CryptBlock(set, true, block.data, block.length,
                                                  &wrapped.data, &wrapped.length, messages);
      ok = ok && DataTransformAttrs_Set(set, DT_ATTR_INTERNAL_KEY_HASH, DATATRANSFORM_TYPE_BYTES,
                                        0, hash.data, hash.length, messages);
      ok = ok && DataTransformAttrs_Set(set, DT_ATTR_INTERNAL_KEY, DATATRANSFORM_TYPE_BYTES, 0,
                                        wrapped.data, wrapped.length, messages);
      if (!ok) {
         return false;
      }
   }
   OwnedBytes keyHash;
   return DataTransformEnvelope_KeyHash(cipherName, key->keyData, key->keyLength, &keyHash.data,
                                        &keyHash.length, messages) &&
          DataTransformAttrs_Set(set, DT_ATTR_KEY_HASH, DATATRANSFORM_TYPE_BYTES, 0,
                                 keyHash.data, keyHash.length, messages);
}

bool DataTransformEnvelope_SetDecryptionKey(DataTransformAttrs *set,
                                            const DataTransformKeyInfo *key,
                                            MsgList **messages)
{
   const char *cipherName = key->cipherName != nullptr ? key->cipherName : "";
   OwnedBytes hash;
   if (!DataTransformEnvelope_KeyHash(cipherName, key->keyData, key->keyLength, &hash.data,
                                      &hash.length, messages)) {
      return false;
   }
   const uint8_t *established = nullptr;
   size_t establishedLength = 0;
   if (GetBytes(set, DT_ATTR_KEY_HASH, &established, &establishedLength)) {
      if (!SameHash(established, establishedLength, hash.data, hash.length)) {
         MsgList_Append(messages, DT_MSG_CIPHER_MISMATCH);
         return false;
      }
   } else if ((!Has(set, DT_ATTR_CIPHER_NAME) &&
               !DataTransformAttrs_Set(set, DT_ATTR_CIPHER_NAME, DATATRANSFORM_TYPE_STRING, 0,
                                       cipherName, strlen(cipherName) + 1, messages)) ||
              !DataTransformAttrs_Set(set, DT_ATTR_KEY_HASH, DATATRANSFORM_TYPE_BYTES, 0,
                                      hash.data, hash.length, messages)) {
      return false;
   }
   if (Has(set, DT_ATTR_CRYPTO_KEY)) {
      MsgList_Append(messages, MSGID(e.decryptionEstablished)
                     "Decryption has already been established.");
      return false;
   }
   return DataTransformAttrs_Set(set, DT_ATTR_CRYPTO_KEY, DATATRANSFORM_TYPE_BYTES, 0,
                                 key->keyData, key->keyLength, messages);
}

bool DataTransformEnvelope_GetDirectKey(const DataTransformAttrs *set, CryptoKey **key,
                                        uint8_t **iv, size_t *ivLength, MsgList **messages)
{
   *key = nullptr;
   *iv = nullptr;
   *ivLength = 0;
   const uint8_t *ivBytes = nullptr;
   size_t ivSize = 0;
   if (!GetBytes(set, DT_ATTR_IV, &ivBytes, &ivSize) || ivSize == 0) {
      MsgList_Append(messages, MSGID(e.ivRequired) "An initialization vector (IV) is required.");
      return false;
   }
   const char *cipherName = GetString(set, DT_ATTR_CIPHER_NAME);
   if (cipherName == nullptr) {
      MsgList_Append(messages, MSGID(e.cipherNameRequired) "A cipher name is required.");
      return false;
   }
   const uint8_t *keyBytes = nullptr;
   size_t keyLength = 0;
   if (!GetBytes(set, DT_ATTR_CRYPTO_KEY, &keyBytes, &keyLength) &&
       !GetBytes(set, DT_ATTR_KEY_DATA, &keyBytes, &keyLength)) {
      MsgList_Append(messages, MSGID(e.keyRequired) "Cipher key bits are required.");
      return false;
   }
   const CryptoCipher *cipher = nullptr;
   if (CryptoCipher_FromString(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS) {
      MsgList_Append(messages, DT_MSG_UNKNOWN_CIPHER, cipherName);
      return false;
   }
   CryptoKey *made = nullptr;
   CryptoError err = CryptoKey_Create(cipher, keyBytes, keyLength, &made);
   if (err != CRYPTO_ERROR_SUCCESS) {
      MsgList_Append(messages, DT_MSG_KEY_ERROR, static_cast<int>(err));
      return false;
   }
   uint8_t *copy = static_cast<uint8_t *>(malloc(ivSize));
   if (copy == nullptr) {
      CryptoKey_Free(made);
      MsgList_Append(messages, DT_MSG_MEMORY);
      return false;
   }
   memcpy(copy, ivBytes, ivSize);
   *key = made;
   *iv = copy;
   *ivLength = ivSize;
   return true;
}

bool DataTransformEnvelope_GetKey(const DataTransformAttrs *set, CryptoKey **key,
                                  uint8_t **iv, size_t *ivLength, MsgList **messages)
{
   *key = nullptr;
   *iv = nullptr;
   *ivLength = 0;
   if (!Has(set, DT_ATTR_CIPHER_NAME)) {
      return true;
   }
   const uint8_t *wrapped = nullptr;
   size_t wrappedLength = 0;
   if (!GetBytes(set, DT_ATTR_INTERNAL_KEY, &wrapped, &wrappedLength)) {
      return DataTransformEnvelope_GetDirectKey(set, key, iv, ivLength, messages);
   }
   OwnedBytes plain;
   if (!DataTransformEnvelope_CryptBlock(set, false, wrapped, wrappedLength, &plain.data,
                                         &plain.length, messages)) {
      return false;
   }
   OwnedBytes hash;
   const uint8_t *expected = nullptr;
   size_t expectedLength = 0;
   if (!DataTransformEnvelope_KeyHash(nullptr, plain.data, plain.length, &hash.data,
                                      &hash.length, messages)) {
      return false;
   }
   if (!GetBytes(set, DT_ATTR_INTERNAL_KEY_HASH, &expected, &expectedLength) ||
       !SameHash(expected, expectedLength, hash.data, hash.length)) {
      MsgList_Append(messages, DT_MSG_CIPHER_MISMATCH);
      return false;
   }
   DataTransformAttrs *inner = DataTransformAttrs_Create(DataTransformAttrs_GetVersion(set));
   if (inner == nullptr) {
      MsgList_Append(messages, DT_MSG_MEMORY);
      return false;
   }
   bool ok = DataTransformEnvelope_ParseAttributes(plain.data, plain.length, inner, messages) &&
             DataTransformEnvelope_GetDirectKey(inner, key, iv, ivLength, messages);
   DataTransformAttrs_Destroy(inner);
   return ok;
}

bool DataTransformEnvelope_CryptBlock(const DataTransformAttrs *set, bool encrypt,
                                      const uint8_t *bytes, size_t length, uint8_t **out,
                                      size_t *outLength, MsgList **messages)
{
   *out = nullptr;
   *outLength = 0;
   KeyAndIV k;
   if (!DataTransformEnvelope_GetDirectKey(set, &k.key, &k.iv, &k.ivLength, messages)) {
      return false;
   }
   if (IsAead(k.key)) {
      return AeadCryptBlock(k.key, k.iv, encrypt, bytes, length, out, outLength, messages);
   }
   uint8_t *result = static_cast<uint8_t *>(calloc(length != 0 ? length : 1, 1));
   if (result == nullptr) {
      MsgList_Append(messages, DT_MSG_MEMORY);
      return false;
   }
   auto crypt = encrypt ? CryptoKey_CBCEncrypt : CryptoKey_CBCDecrypt;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (DataTransformAttrs_GetVersion(set) >= 2) {
      err = crypt(k.key, k.iv, k.ivLength, bytes, result, length);
   } else if (length % k.ivLength != 0) {
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
   } else {
      for (size_t off = 0; off < length && err == CRYPTO_ERROR_SUCCESS; off += k.ivLength) {
         err = crypt(k.key, k.iv, k.ivLength, bytes + off, result + off, k.ivLength);
      }
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_FreeSecret(result, length != 0 ? length : 1);
      MsgList_Append(messages, DT_MSG_CRYPTO_ERROR, static_cast<int>(err));
      return false;
   }
   *out = result;
   *outLength = length;
   return true;
}

bool DataTransformEnvelope_PushCompression(const char *method, bool write,
                                           DataTransform **chain, MsgList **messages)
{
   const char *paren = strchr(method, '(');
   size_t nameLength = paren != nullptr ? static_cast<size_t>(paren - method) : strlen(method);
   const CompressionMethod *found = nullptr;
   for (const CompressionMethod &m : kMethods) {
      if (strlen(m.name) == nameLength && strncmp(m.name, method, nameLength) == 0) {
         found = &m;
      }
   }
   if (found == nullptr) {
      MsgList_Append(messages, DT_MSG_UNKNOWN_COMPRESSION, method);
      return false;
   }
   DataTransform *stage;
   if (write) {
      int level = -1;
      if (paren != nullptr) {
         char *end = nullptr;
         errno = 0;
         long parsed = strtol(paren + 1, &end, 10);
         if (end == paren + 1 || errno != 0 || strcmp(end, ")") != 0 || parsed < INT32_MIN ||
             parsed > INT32_MAX) {
            MsgList_Append(messages, DT_MSG_UNKNOWN_COMPRESSION, method);
            return false;
         }
         level = static_cast<int>(parsed);
      }
      stage = DataTransform_CreateDeflate(level, found->gzipFraming, *chain, messages);
   } else {
      stage = DataTransform_CreateInflate(found->gzipFraming, *chain, messages);
   }
   if (stage == nullptr) {
      return false;
   }
   *chain = stage;
   return true;
}

DataTransform *DataTransformEnvelope_OpenWriter(const char *path, mode_t mode,
                                                const DataTransformAttrs *set,
                                                MsgList **messages)
{
   OwnedBytes header;
   KeyAndIV k;
   if (!DataTransformAttrs_Validate(set, messages) || !HeaderOf(set, &header, messages) ||
       !DataTransformEnvelope_GetKey(set, &k.key, &k.iv, &k.ivLength, messages)) {
      return nullptr;
   }
   DataTransform *aad = AadStreamOf(set);
   DataTransform *chain;
   if (IsAead(k.key)) {
      chain = DataTransform_CreateFileSink(path, nullptr, 0, mode, messages);
      if (chain == nullptr) {
         return nullptr;
      }
      DataTransform *w = DataTransform_CreateAeadWriter(k.key, k.iv, header.data, header.length,
                                                        aad, chain, messages);
      if (w == nullptr) {
         DataTransform_Destroy(chain);
         return nullptr;
      }
      chain = w;
   } else {
      if (aad != nullptr) {
         MsgList_Append(messages, DT_MSG_AAD_INAPPROPRIATE);
         return nullptr;
      }
      chain = DataTransform_CreateFileSink(path, header.data, header.length, mode, messages);
      if (chain == nullptr) {
         return nullptr;
      }
      if (k.key != nullptr) {
         DataTransform *w = DataTransform_CreateCipherWriter(k.key, k.iv, chain, messages);
         if (w == nullptr) {
            DataTransform_Destroy(chain);
            return nullptr;
         }
         chain = w;
      }
   }
   const char *method = GetString(set, DT_ATTR_COMPRESSION);
   if (method != nullptr && !DataTransformEnvelope_PushCompression(method, true, &chain,
                                                                   messages)) {
      DataTransform_Destroy(chain);
      return nullptr;
   }
   return chain;
}

DataTransform *DataTransformEnvelope_OpenReaderFd(int fd, const DataTransformAttrs *set,
                                                  MsgList **messages)
{
   DataTransform *chain = DataTransform_CreateFdSource(fd, messages);
   if (chain == nullptr) {
      close(fd);
      return nullptr;
   }
   KeyAndIV k;
   if (!DataTransformEnvelope_GetKey(set, &k.key, &k.iv, &k.ivLength, messages)) {
      DataTransform_Destroy(chain);
      return nullptr;
   }
   DataTransform *aad = AadStreamOf(set);
   DataTransform *stage = nullptr;
   if (IsAead(k.key)) {
      OwnedBytes header;
      if (HeaderOf(set, &header, messages)) {
         stage = DataTransform_CreateAeadReader(k.key, k.iv, header.data, header.length, aad,
                                                chain, messages);
      }
   } else if (aad != nullptr) {
      MsgList_Append(messages, DT_MSG_AAD_INAPPROPRIATE);
   } else if (k.key != nullptr) {
      const char *content = GetString(set, DT_ATTR_CONTENT_TYPE);
      bool lenient = content != nullptr && (strcmp(content, DT_CONTENT_USERWORLD_DUMP) == 0 ||
                                            strcmp(content, DT_CONTENT_BASALT_DUMP) == 0);
      stage = DataTransform_CreateCipherReader(lenient, k.key, k.iv, chain, messages);
   } else {
      stage = chain;
   }
   if (stage == nullptr) {
      DataTransform_Destroy(chain);
      return nullptr;
   }
   chain = stage;
   const char *method = GetString(set, DT_ATTR_COMPRESSION);
   if (method != nullptr && !DataTransformEnvelope_PushCompression(method, false, &chain,
                                                                   messages)) {
      DataTransform_Destroy(chain);
      return nullptr;
   }
   return chain;
}

DataTransform *DataTransformEnvelope_OpenReader(const char *path, int64_t offset,
                                                const DataTransformAttrs *set,
                                                MsgList **messages)
{
   OwnedBytes header;
   if (!HeaderOf(set, &header, messages)) {
      return nullptr;
   }
   if (offset < 0 || offset > INT64_MAX - static_cast<int64_t>(header.length)) {
      offset = -1;   /* refused with the invalid-offset message */
   } else {
      offset += static_cast<int64_t>(header.length);
   }
   int fd = DataTransform_OpenInput(path, offset, messages);
   if (fd < 0) {
      return nullptr;
   }
   return DataTransformEnvelope_OpenReaderFd(fd, set, messages);
}

}  // extern "C"
