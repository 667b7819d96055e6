// Fuzz target for the UTF-8 helpers and the code-set conversions.
//
// Input: the first byte picks a source encoding, a target encoding and a
// mode; the rest is the text.  Besides "no crash, no leak" it checks what
// must always hold: the validator and the decoder agree, substituted UTF-8 is
// valid UTF-8, the two back ends agree on UTF-8 input, and text converted
// into UTF-8 by the unicode layer is valid.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text/codeset.h"
#include "text/codesetInt.h"
#include "text/codesetUtf.h"
#include "unicode/unicodeBase.h"

namespace {

const char *const encodings[] = {
   "UTF-8", "UTF-16LE", "UTF-16BE", "UTF-32LE", "windows-1252", "ISO-8859-2",
   "KOI8-R", "Shift_JIS", "GB18030", "ISO-2022-JP", "ASCII", "Big5",
};
const size_t numEncodings = sizeof encodings / sizeof encodings[0];

void Check(bool cond)
{
   if (!cond) {
      abort();
   }
}

std::string Convert(const char *from, const std::string &in, const char *to, unsigned mode,
                    bool *ok)
{
   char *out = nullptr;
   size_t len = 0;
   *ok = CodeSet_GenericToGeneric(from, in.data(), in.size(), to, mode, &out, &len);
   std::string s = *ok ? std::string(out, len) : std::string();
   free(out);
   return s;
}

void Utf8Helpers(const std::string &text)
{
   bool valid = CodeSet_IsValidUtf8(text.data(), text.size());
   bool walked = true;
   const char *end = text.data() + text.size();
   for (const char *p = text.data(); p < end;) {
      uint32_t cp;
      int n = CodeSet_GetUtf8(p, end, &cp);
      if (n == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
         walked = false;
         break;
      }
      p += n;
   }
   Check(valid == walked);
   Check(CodeSet_IsValidUtf8String(text.data(), text.size()) ==
         (valid && memchr(text.data(), 0, text.size()) == nullptr));

   std::string cstr(text.c_str());   // up to the first NUL
   uint32_t *utf32 = nullptr;
   if (CodeSet_Utf8ToUtf32(cstr.c_str(), &utf32)) {
      char *back = nullptr;
      Check(CodeSet_Utf32ToUtf8(utf32, &back));
      Check(cstr == back);
      free(back);
      free(utf32);
   } else {
      Check(!CodeSet_IsStringValidUtf8(cstr.c_str()));
   }
   ssize_t cps = CodeSet_LengthInCodePoints(cstr.c_str());
   if (cps >= 0) {
      Check(CodeSet_CodePointOffsetToByteOffset(cstr.c_str(), cps) == (ssize_t)cstr.size());
   }

   Utf16 units[64];
   const Utf8 *src = (const Utf8 *)text.data();
   Utf16 *dst = units;
   Utf_Utf8ToUtf16(&src, (const Utf8 *)end, &dst, units + 64, UTF_STRICT);
   Check(src <= (const Utf8 *)end && dst <= units + 64);
   Utf8 bytes[256];
   const Utf16 *u = units;
   Utf8 *b = bytes;
   Check(Utf_Utf16ToUtf8(&u, dst, &b, bytes + sizeof bytes, UTF_STRICT) == UTF_CONVERSION_OK);
   Check(b - bytes == (const Utf8 *)src - (const Utf8 *)text.data());
   Check(memcmp(bytes, text.data(), (size_t)(b - bytes)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   unsigned selector = data[0];
   std::string text((const char *)data + 1, size - 1);
   const char *from = encodings[selector % numEncodings];
   const char *to = encodings[(selector / numEncodings) % numEncodings];
   unsigned mode = (selector >> 6) % 3;

   Utf8Helpers(text);

   for (bool icu : { true, false }) {
      CodeSet_SelectBackEnd(icu);
      bool ok;
      Convert(from, text, to, mode, &ok);
      std::string sub = Convert("UTF-8", text, "UTF-8", CODESET_SUBSTITUTE, &ok);
      Check(ok && CodeSet_IsValidUtf8(sub.data(), sub.size()));
      std::string skip = Convert("UTF-8", text, "UTF-8", CODESET_SKIP, &ok);
      Check(ok && CodeSet_IsValidUtf8(skip.data(), skip.size()));
      if (CodeSet_IsValidUtf8(text.data(), text.size())) {
         Check(sub == text && skip == text);
      }
   }

   // Both back ends treat bad UTF-8 alike.
   bool ok1, ok2;
   CodeSet_SelectBackEnd(true);
   std::string icu = Convert("UTF-8", text, "UTF-16LE", CODESET_SUBSTITUTE, &ok1);
   CodeSet_SelectBackEnd(false);
   std::string iconv = Convert("UTF-8", text, "UTF-16LE", CODESET_SUBSTITUTE, &ok2);
   CodeSet_SelectBackEnd(true);
   Check(ok1 && ok2 && icu == iconv);

   char *s = Unicode_AllocWithLength(text.data(), (ssize_t)text.size(),
                                     selector & 1 ? STRING_ENCODING_WINDOWS_1252
                                                  : STRING_ENCODING_UTF8);
   Check(s != nullptr && CodeSet_IsStringValidUtf8(s));
   free(s);
   return 0;
}
