/*
 * Test helpers of the data-transform tests: stages over memory, keys,
 * message texts and whole-stream copies.
 */
#ifndef DATATRANSFORM_TESTS_DTTESTUTIL_H
#define DATATRANSFORM_TESTS_DTTESTUTIL_H

#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto/keyfob.h"
#include "datatransform/dataTransform.h"
#include "text/msgList.h"

namespace dttest {

/* A source over a string, delivering at most piece bytes a call. */
struct MemSource : DataTransform {
   std::string data;
   size_t pos = 0;
   // A piece of 0 sets no limit, so the size of the caller's buffer alone decides how much a call
   // delivers.
   size_t piece = 0;
};

inline bool MemSourceRead(DataTransform *stage, void *destination, size_t size, size_t *count,
                          MsgList **)
{
   MemSource *s = static_cast<MemSource *>(stage);
   // The end is reported by a call of its own, never together with bytes. With 10 bytes, a piece
   // of 4 and room for 8, the calls give 4, 4, 2 and then DATATRANSFORM_END; an empty string gives
   // the end at once.
   if (s->pos == s->data.size()) {
      *count = DATATRANSFORM_END;
      return true;
   }
   size_t n = std::min(size, s->data.size() - s->pos);
   if (s->piece != 0) {
      n = std::min(n, s->piece);
   }
   memcpy(destination, s->data.data() + s->pos, n);
   s->pos += n;
   *count = n;
   return true;
}

inline DataTransform *NewMemSource(const std::string &data, size_t piece = 0)
{
   MemSource *s = new MemSource;
   s->read = MemSourceRead;
   s->write = nullptr;
   // The cast back to MemSource is needed so that delete runs the destructor of the string member.
   s->destroy = [](DataTransform *t) { delete static_cast<MemSource *>(t); };
   s->next = nullptr;
   s->data = data;
   s->piece = piece;
   return s;
}

/* A sink that appends to a string the test owns. */
struct MemSink : DataTransform {
   std::string *out = nullptr;
   int finals = 0;
   int *finalsOut = nullptr;
};

inline bool MemSinkWrite(DataTransform *stage, int final, const void *bytes, size_t length,
                         MsgList **)
{
   MemSink *s = static_cast<MemSink *>(stage);
   s->out->append(static_cast<const char *>(bytes), length);
   // Only calls marked final are counted, so a test can tell whether the end of the stream
   // arrived, and how often.
   if (final && s->finalsOut != nullptr) {
      ++*s->finalsOut;
   }
   return true;
}

inline DataTransform *NewMemSink(std::string *out, int *finals = nullptr)
{
   MemSink *s = new MemSink;
   s->read = nullptr;
   s->write = MemSinkWrite;
   s->destroy = [](DataTransform *t) { delete static_cast<MemSink *>(t); };
   s->next = nullptr;
   s->out = out;
   s->finalsOut = finals;
   return s;
}

/* All messages, newest first; "" for none.  Frees the list. */
inline std::string Text(MsgList *list)
{
   char *s = MsgList_ToString(list);
   std::string out = s != nullptr ? s : "";
   free(s);
   // The list is gone after this call, so a caller has to set its pointer back to nullptr before
   // collecting messages in it again.
   MsgList_Free(list);
   return out;
}

/* The ids of the messages, newest first, separated by spaces. */
inline std::string Ids(MsgList *list)
{
   std::string out;
   for (const MsgList *m = list; m != nullptr; m = m->next) {
      out += (out.empty() ? "" : " ") + std::string(m->id);
   }
   MsgList_Free(list);
   return out;
}

/* Writes data in pieces, then the final call. */
inline bool WriteStream(DataTransform *chain, const std::string &data, size_t piece,
                        MsgList **messages)
{
   // 10 bytes in pieces of 4 go out as 4, 4 and 2, then the final call with no bytes. Empty data
   // makes the final call alone. The piece must not be 0, or off would never advance.
   for (size_t off = 0; off < data.size(); off += piece) {
      size_t n = std::min(piece, data.size() - off);
      if (!DataTransform_Write(chain, 0, data.data() + off, n, messages)) {
         return false;
      }
   }
   return DataTransform_Write(chain, 1, nullptr, 0, messages);
}

/* Reads to the end in pieces of piece bytes. */
inline bool ReadStream(DataTransform *chain, std::string *out, size_t piece,
                       MsgList **messages)
{
   std::string buffer(piece, '\0');
   for (;;) {
      size_t count = 0;
      if (!DataTransform_Read(chain, buffer.data(), piece, &count, messages)) {
         return false;
      }
      // The end mark is no byte count, so it has to be tested before the append. Bytes appended
      // before a failing read stay in out.
      if (count == DATATRANSFORM_END) {
         return true;
      }
      out->append(buffer.data(), count);
   }
}

/* Bytes that deflate only partly: runs of text and of noise. */
inline std::string Payload(size_t size, uint32_t seed = 1)
{
   std::string s(size, '\0');
   uint32_t x = seed * 2654435761u + 1;
   for (size_t i = 0; i < size; i++) {
      // The generator steps on text bytes too, so the content depends only on seed and position:
      // bytes 0 to 63 are letters, 64 to 127 noise, and so on. The noise uses the top byte because
      // the low bits of such a generator repeat quickly.
      x = x * 1103515245u + 12345u;
      s[i] = (i / 64) % 2 == 0 ? static_cast<char>('a' + i % 26) : static_cast<char>(x >> 24);
   }
   return s;
}

// The key bytes count up from fill: 40 gives 40, 41, 42 and so on, for as many bytes as the cipher
// wants. Equal arguments therefore give equal keys. The caller frees the result with
// CryptoKey_Free.
inline CryptoKey *MakeKey(const char *cipherName, uint8_t fill)
{
   const CryptoCipher *cipher = nullptr;
   EXPECT_EQ(CryptoCipher_FromString(cipherName, &cipher), CRYPTO_ERROR_SUCCESS);
   std::string bytes(CryptoCipher_GetKeySize(cipher), '\0');
   for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = static_cast<char>(fill + i);
   }
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Create(cipher, reinterpret_cast<const uint8_t *>(bytes.data()),
                              bytes.size(), &key),
             CRYPTO_ERROR_SUCCESS);
   return key;
}

/* A key description owning its fields (freed with Keyfob_FreeKeyInfo). */
inline DataTransformKeyInfo *MakeKeyInfo(const char *cipherName, uint8_t fill,
                                         const char *keyInfo)
{
   CryptoKey *key = MakeKey(cipherName, fill);
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoKey_GetKeyData(key, &bytes, &length);
   DataTransformKeyInfo *info =
      static_cast<DataTransformKeyInfo *>(calloc(1, sizeof(DataTransformKeyInfo)));
   info->keyInfo = keyInfo != nullptr ? strdup(keyInfo) : nullptr;
   info->cipherName = strdup(cipherName);
   info->keyData = static_cast<uint8_t *>(malloc(length));
   // The bytes are copied before the CryptoKey is freed, so the description does not depend on it.
   memcpy(info->keyData, bytes, length);
   info->keyLength = length;
   CryptoKey_Free(key);
   return info;
}

struct KeyInfoDeleter {
   void operator()(DataTransformKeyInfo *info) const { Keyfob_FreeKeyInfo(info); }
};

// Little-endian: the bytes 01 02 03 04 give 0x04030201. The top byte is widened to unsigned before
// the shift, since 0x80 or more would not fit a signed int. The caller makes sure that four bytes
// exist at off.
inline uint32_t U32At(const std::string &s, size_t off)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data()) + off;
   return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace dttest

#endif
