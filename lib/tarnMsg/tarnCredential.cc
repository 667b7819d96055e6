/*
 * Credential encoding (tarnMsg.h): base64 made safe for line- and
 * quote-oriented transports by a backslash escape of seven characters.  It
 * hides nothing; it only keeps the text in one piece.
 *
 * Every buffer that held credential bytes in clear (the base64 text, the
 * unescaped copy, the decoded bytes) is wiped before it is freed, errno kept.
 * Exhaustion comes back as TARN_E_OUT_OF_MEMORY.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "tarnMsg/tarnMsg.h"
#include "core/base64.h"
#include "core/panic.h"

namespace {

/* Escape digit i + 1 stands for escaped[i]. */
const char escaped[] = {'\\', '\'', '"', ' ', '\r', '\n', '\t'};

void WipeAndFree(void *block, size_t length)
{
   if (block == nullptr) {
      return;
   }
   int saved = errno;
   explicit_bzero(block, length);
   free(block);
   errno = saved;
}

int EscapeDigit(char c)
{
   for (size_t i = 0; i < sizeof escaped; i++) {
      if (escaped[i] == c) {
         return (int)i + 1;
      }
   }
   return 0;
}

/* Undoes the escape in place; false when a backslash is not followed by a
 * digit 1 to 7. */
bool Unescape(char *text)
{
   char *out = text;
   for (const char *in = text; *in != '\0'; in++) {
      if (*in != '\\') {
         *out++ = *in;
         continue;
      }
      char digit = in[1];
      if (digit < '1' || digit > '7') {
         return false;
      }
      *out++ = escaped[digit - '1'];
      in++;
   }
   *out = '\0';
   return true;
}

}  // namespace

extern "C" {

TarnError TarnMsgEncode(const void *bytes, size_t length, bool withPrefix, char **text)
{
   *text = nullptr;
   size_t b64Size = Base64_EncodedLength((const uint8_t *)bytes, length);
   char *b64 = (char *)TarnMsgAlloc(b64Size);
   if (b64 == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   size_t b64Length = 0;
   if (!Base64_Encode((const uint8_t *)bytes, length, b64, b64Size, &b64Length)) {
      WipeAndFree(b64, b64Size);
      return TARN_E_FAIL;
   }
   size_t outSize = 2 * b64Length + 1 + (withPrefix ? 1 : 0);
   char *out = (char *)TarnMsgAlloc(outSize);
   if (out == nullptr) {
      WipeAndFree(b64, b64Size);
      return TARN_E_OUT_OF_MEMORY;
   }
   char *at = out;
   if (withPrefix) {
      *at++ = 'a';
   }
   for (size_t i = 0; i < b64Length; i++) {
      int digit = EscapeDigit(b64[i]);
      if (digit != 0) {
         *at++ = '\\';
         *at++ = (char)('0' + digit);
      } else {
         *at++ = b64[i];
      }
   }
   *at = '\0';
   VERIFY((size_t)(at - out) < outSize);
   WipeAndFree(b64, b64Size);
   *text = out;
   return TARN_OK;
}

TarnError TarnMsg_EncodeCredential(const char *credential, char **text)
{
   if (text == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   const char *c = credential != nullptr ? credential : "";
   return TarnMsgEncode(c, strlen(c), true, text);
}

TarnError TarnMsg_EncodeNamePassword(const char *name, const char *password, char **text)
{
   if (text == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *text = nullptr;
   const char *n = name != nullptr ? name : "";
   const char *p = password != nullptr ? password : "";
   size_t nameLength = strlen(n);
   size_t passwordLength = strlen(p);
   size_t length = nameLength + 1 + passwordLength + 1;
   char *pair = (char *)TarnMsgAlloc(length);
   if (pair == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   memcpy(pair, n, nameLength + 1);
   memcpy(pair + nameLength + 1, p, passwordLength + 1);
   TarnError err = TarnMsgEncode(pair, length, false, text);
   WipeAndFree(pair, length);
   return err;
}

TarnError TarnMsgDecode(const char *text, bool withNul, char **bytes, size_t *length)
{
   *bytes = nullptr;
   if (length != nullptr) {
      *length = 0;
   }
   if (text == nullptr) {
      return TARN_OK;
   }
   size_t copySize = strlen(text) + 1;
   char *copy = (char *)TarnMsgAlloc(copySize);
   if (copy == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   memcpy(copy, text, copySize);
   if (!Unescape(copy)) {
      WipeAndFree(copy, copySize);
      return TARN_OK;
   }
   size_t b64Length = strlen(copy);
   size_t room = Base64_DecodedLength(copy, b64Length);
   size_t decodedSize = room + 1;   /* the NUL, when wanted */
   uint8_t *out = (uint8_t *)TarnMsgAlloc(decodedSize);
   if (out == nullptr) {
      WipeAndFree(copy, copySize);
      return TARN_E_OUT_OF_MEMORY;
   }
   size_t decoded = 0;
   if (!Base64_Decode(copy, out, room, &decoded)) {
      WipeAndFree(out, decodedSize);
      WipeAndFree(copy, copySize);
      return TARN_OK;
   }
   if (withNul) {
      out[decoded] = '\0';
   }
   WipeAndFree(copy, copySize);
   if (length != nullptr) {
      *length = decoded;
   }
   *bytes = (char *)out;
   return TARN_OK;
}

TarnError TarnMsg_DecodeCredential(const char *encoded, char **credential)
{
   if (credential == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *credential = nullptr;
   if (encoded == nullptr || encoded[0] != 'a') {
      return TARN_E_INVALID_ARG;
   }
   return TarnMsgDecode(encoded + 1, true, credential, nullptr);
}

TarnError TarnMsg_DecodeNamePassword(const char *encoded, char **name, char **password)
{
   if (name != nullptr) {
      *name = nullptr;
   }
   if (password != nullptr) {
      *password = nullptr;
   }
   char *bytes = nullptr;
   size_t length = 0;
   TarnError err = TarnMsgDecode(encoded, false, &bytes, &length);
   if (err != TARN_OK || bytes == nullptr) {
      return err;
   }
   const char *end = bytes + length;
   const char *nul = (const char *)memchr(bytes, '\0', length);
   size_t nameLength = nul != nullptr ? (size_t)(nul - bytes) : length;
   char *n = nullptr;
   char *p = nullptr;
   bool failed = false;
   if (name != nullptr) {
      n = (char *)TarnMsgAlloc(nameLength + 1);
      failed = n == nullptr;
      if (n != nullptr) {
         memcpy(n, bytes, nameLength);
         n[nameLength] = '\0';
      }
   }
   if (!failed && password != nullptr && nul != nullptr) {
      const char *start = nul + 1;
      const char *stop = (const char *)memchr(start, '\0', (size_t)(end - start));
      size_t passwordLength = (size_t)((stop != nullptr ? stop : end) - start);
      p = (char *)TarnMsgAlloc(passwordLength + 1);
      failed = p == nullptr;
      if (p != nullptr) {
         memcpy(p, start, passwordLength);
         p[passwordLength] = '\0';
      }
   }
   WipeAndFree(bytes, length);
   if (failed) {
      WipeAndFree(n, n != nullptr ? nameLength : 0);
      return TARN_E_OUT_OF_MEMORY;
   }
   if (name != nullptr) {
      *name = n;
   }
   if (password != nullptr) {
      *password = p;
   }
   return TARN_OK;
}

}  /* extern "C" */
