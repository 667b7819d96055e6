/*
 * Fuzzes the automation message readers.  The first byte picks the reader:
 *   0  validators, header parsers, the three body parsers and the body cursor
 *   1  property-list deserialisation (the second byte: update, UTF-8 mode),
 *      then a serialise/deserialise round trip that must give the same bytes
 *   2  credential decoders, and encode/decode round trips
 *   3  XML finders (the second byte: tag length)
 * Parsers only see messages their validator accepted, in a buffer of exactly
 * totalLength bytes, so any read past it is caught.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tarnMsg/tarnMsg.h"

namespace {

// Takes the cursor by value, so the caller's copy stays where it was. The walk ends after 16 steps
// or when the body is used up, whichever comes first.
void WalkBody(TarnMsgBodyCursor cursor)
{
   // The body's own bytes choose the steps: each step reads one byte.
   for (int step = 0; step < 16 && cursor.position < cursor.end; step++) {
      // The low three bits pick the call and the high five give a size from 0 to 31: byte 0x1a is
      // op 2 with n = 3, a string of length 3.
      uint8_t op = (uint8_t)*cursor.position++;
      size_t n = (size_t)(op >> 3);
      const void *data = nullptr;
      const char *s = nullptr;
      size_t left = 0;
      TarnPropertyList list;
      TarnPropertyList_Initialize(&list);
      switch (op & 7) {
      case 0:
         TarnMsg_TakeBytes("fuzz", 0, &cursor, n, &data);
         break;
      case 1:
         TarnMsg_TakeStringOfSize("fuzz", 1, &cursor, n, &s);
         break;
      case 2:
         TarnMsg_TakeStringOfLength("fuzz", 2, &cursor, n, &s);
         break;
      case 3:
         TarnMsg_TakeStringArray("fuzz", 3, &cursor, n & 3, n, &s);
         break;
      case 4:
         // Scaling by four lets the five-bit size reach 124, as a list needs more room than a
         // short string.
         TarnMsg_TakePropertyList("fuzz", 4, &cursor, n * 4, &list);
         TarnPropertyList_FreeAllProperties(&list);
         break;
      default:
         TarnMsg_TakeRemainder(&cursor, &left);
         break;
      }
      // A returned string must end inside the body; strlen runs past the exact-size buffer if its
      // NUL is missing.
      if (s != nullptr) {
         (void)strlen(s);
      }
   }
}

// Runs the validators on the raw input, then hands an accepted message to the parsers for its
// kind. A message that passes both validators is handled as a request.
void Messages(const uint8_t *data, size_t size)
{
   TarnMsg_ValidateMessage(data, size);
   bool request = TarnMsg_ValidateRequest(data, size) == TARN_OK;
   bool response = TarnMsg_ValidateResponse(data, size) == TARN_OK;
   if (!request && !response) {
      return;
   }
   uint32_t total = ((const TarnMsgCommonHeader *)data)->totalLength;
   // totalLength comes from the message itself, so it has to be held against the input size before
   // that many bytes are copied.
   if (total > size) {
      return;
   }
   std::vector<char> exact(data, data + total);
   TarnMsgBodyCursor cursor;
   if (request) {
      const TarnMsgRequest *r = (const TarnMsgRequest *)exact.data();
      uint32_t options = 0;
      TarnPropertyList list;
      TarnPropertyList_Initialize(&list);
      TarnMsg_ParseGenericRequest(r, &options, &list);
      TarnPropertyList_FreeAllProperties(&list);
      const char *one = nullptr;
      const char *two = nullptr;
      if (TarnMsg_ParseTwoStringRequest(r, &one, &two) == TARN_OK) {
         (void)(strlen(one) + strlen(two));
      }
      VMAutomation_VerifyRequestLength(r, 59);
      // The header parser sets up the cursor, so the body is walked only if it succeeds.
      if (TarnMsgParseRequestHeader("fuzz", 0, &cursor, r, 51) == TARN_OK) {
         WalkBody(cursor);
      }
   } else {
      const TarnMsgResponse *r = (const TarnMsgResponse *)exact.data();
      const char *s = nullptr;
      if (TarnMsg_ParseSimpleResponseWithString(r, &s) == TARN_OK && s != nullptr) {
         (void)strlen(s);
      }
      if (TarnMsgParseResponseHeader("fuzz", 0, &cursor, r, 51) == TARN_OK) {
         WalkBody(cursor);
      }
   }
}

// Returns the list's bytes, or "!" when serialising fails, which the caller takes as the sign to
// skip the round trip. The string is built with an explicit length because the bytes may contain
// NULs.
std::string Serialized(TarnPropertyList *list)
{
   size_t n = 0;
   char *bytes = nullptr;
   if (TarnPropertyList_Serialize(list, false, &n, &bytes) != TARN_OK) {
      return "!";
   }
   std::string out(bytes, n);
   free(bytes);
   return out;
}

void PropertyLists(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return;
   }
   bool update = data[0] & 1;
   // Bit 0 is the update flag and the other seven bits are reduced to a mode from 0 to 2: a byte
   // of 5 gives update on and mode 2.
   int mode = (data[0] >> 1) % 3;
   std::vector<char> exact(data + 1, data + size);
   TarnPropertyList list;
   TarnPropertyList_Initialize(&list);
   TarnError err = TarnPropertyListDeserializeImpl(&list, exact.data(), exact.size(), update,
                                                   mode);
   if (err != TARN_OK) {
      // A failed read must leave the list empty, which is why this path returns without freeing
      // any properties.
      if (!TarnPropertyList_Empty(&list)) {
         abort();
      }
      return;
   }
   std::string once = Serialized(&list);
   if (once != "!") {
      TarnPropertyList again;
      TarnPropertyList_Initialize(&again);
      // The reference is the first serialisation and not the input, which may have been read in
      // another mode; reading it back and serialising again must give the same bytes.
      if (TarnPropertyList_Deserialize(&again, once.data(), once.size(), 0) != TARN_OK ||
          Serialized(&again) != once) {
         abort();
      }
      TarnPropertyList_FreeAllProperties(&again);
   }
   TarnPropertyList_FreeAllProperties(&list);
}

// First feeds the input to the decoders as if it were already encoded, ignoring their results,
// then encodes it and insists on getting it back.
void Credentials(const uint8_t *data, size_t size)
{
   std::string text((const char *)data, size);
   char *a = nullptr;
   char *b = nullptr;
   size_t n = 0;
   TarnMsg_DecodeCredential(text.c_str(), &a);
   free(a);
   TarnMsg_DecodeNamePassword(text.c_str(), &a, &b);
   free(a);
   free(b);
   TarnMsgDecode(text.c_str(), (size & 1) != 0, &a, &n);
   free(a);

   char *encoded = nullptr;
   // This pair carries a length, so all bytes including NULs must survive. Empty input only has to
   // succeed, whatever pointer and length come back.
   if (TarnMsgEncode(data, size, false, &encoded) != TARN_OK ||
       TarnMsgDecode(encoded, false, &a, &n) != TARN_OK ||
       (size > 0 && (a == nullptr || n != size || memcmp(a, data, size) != 0))) {
      abort();
   }
   free(a);
   free(encoded);
   // This pair works on C strings, so only the text before the first NUL takes part: "ab", NUL,
   // "c" is encoded and compared as "ab".
   if (TarnMsg_EncodeCredential(text.c_str(), &encoded) != TARN_OK ||
       TarnMsg_DecodeCredential(encoded, &a) != TARN_OK || a == nullptr ||
       strcmp(a, text.c_str()) != 0) {
      abort();
   }
   free(a);
   free(encoded);
}

void Xml(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return;
   }
   size_t tagLength = data[0] % 8;
   // The tag is cut to what is left after the length byte: with 4 bytes of input and a wanted
   // length of 6, the tag takes 3 and the buffer is empty.
   if (tagLength > size - 1) {
      tagLength = size - 1;
   }
   std::string tag((const char *)data + 1, tagLength);
   // Drops everything from the first NUL on, so the string's size agrees with what the finders see
   // through c_str().
   tag = tag.c_str();
   std::vector<char> buffer(data + 1 + tagLength, data + size);
   const char *start = buffer.data();
   const char *end = start + buffer.size();
   const char *from = nullptr;
   const char *to = nullptr;
   const char *after = start;
   int rounds = 0;
   // Each search resumes where the last one ended; the limit of 64 rounds stops the loop even if
   // the position does not move on.
   while (rounds++ < 64 && Tarn_XMLFindElement(tag.c_str(), after, end, &from, &to, &after)) {
      if (from < start || to > end || after > end || from > to) {
         abort();
      }
   }
   for (bool unescape : {false, true}) {
      // The finder gets writable pointers, so each pass works on a fresh copy and the second one
      // sees the original bytes.
      std::vector<char> copy = buffer;
      char *text = nullptr;
      char *textEnd = nullptr;
      char *next = nullptr;
      bool allocated = false;
      if (Tarn_XMLFindStringElementText(tag.c_str(), copy.data(), copy.data() + copy.size(),
                                        unescape, &text, &textEnd, &allocated, &next)) {
         (void)strlen(text);
         // The text belongs to the caller only when this flag is set; otherwise it must not be
         // passed to free.
         if (allocated) {
            free(text);
         }
      }
   }
   // This check takes no end pointer, so it needs a NUL-terminated string, which the buffer does
   // not provide.
   std::string terminated(buffer.begin(), buffer.end());
   Tarn_XMLIsEscaped(terminated.c_str(), tag.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   // The selector byte is removed before the call, so each reader can be handed a size of 0.
   switch (data[0] % 4) {
   case 0:
      Messages(data + 1, size - 1);
      break;
   case 1:
      PropertyLists(data + 1, size - 1);
      break;
   case 2:
      Credentials(data + 1, size - 1);
      break;
   default:
      Xml(data + 1, size - 1);
      break;
   }
   return 0;
}
