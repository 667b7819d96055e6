/*
 * Code-set layer, common front and ICU back end: the back-end choice, the
 * process's current code set, the UTF-8 code-point helpers and validators,
 * and the conversions, which go to ICU unless CodeSet_DontUseIcu chose iconv
 * (codesetOld.cc).
 *
 * Invariants: the back-end flag and the current code set are written once at
 * start-up (the code set by compare-and-swap, so racing first callers agree)
 * and read without locks afterwards; every conversion opens and closes its
 * own converters.
 */
#include "text/codeset.h"

#include <ctype.h>
#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <immintrin.h>

#include <atomic>
#include <string>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include "text/codesetInt.h"
#include "core/panic.h"
#include "core/utf.h"
#include "unicode/unicodeBase.h"

namespace {

std::atomic<bool> useIconv{false};
std::atomic<char *> currentCodeSet{nullptr};

/*
 * The UTF-8 automaton: byte classes, then transitions by (state, class).
 * States: 0 accept, 1 reject, 2 one continuation byte to go, 3 two to go,
 * 4 after E0 (A0-BF next), 5 after ED (80-9F next), 6 after F0 (90-BF next),
 * 7 after F1-F3, 8 after F4 (80-8F next).  It accepts exactly the
 * well-formed UTF-8 of the Unicode standard: no overlong forms, no encoded
 * surrogates, nothing above U+10FFFF.
 */
enum : uint8_t {
   C_ASCII, C_80_8F, C_90_9F, C_A0_BF, C_BAD, C_C2_DF, C_E0, C_E1_EF, C_ED, C_F0,
   C_F1_F3, C_F4, NUM_CLASSES
};
const uint8_t utf8Accept = 0;
const uint8_t utf8Reject = 1;

constexpr uint8_t ByteClass(unsigned b)
{
   return b < 0x80 ? C_ASCII : b < 0x90 ? C_80_8F : b < 0xA0 ? C_90_9F : b < 0xC0 ? C_A0_BF
        : b < 0xC2 ? C_BAD : b < 0xE0 ? C_C2_DF : b == 0xE0 ? C_E0 : b == 0xED ? C_ED
        : b < 0xF0 ? C_E1_EF : b == 0xF0 ? C_F0 : b < 0xF4 ? C_F1_F3 : b == 0xF4 ? C_F4
        : C_BAD;
}

struct Utf8Tables {
   uint8_t byteClass[256];
   uint8_t next[9][NUM_CLASSES];
};

constexpr Utf8Tables MakeUtf8Tables()
{
   Utf8Tables t{};
   for (unsigned b = 0; b < 256; b++) {
      t.byteClass[b] = ByteClass(b);
   }
   for (auto &row : t.next) {
      for (auto &cell : row) {
         cell = utf8Reject;
      }
   }
   t.next[0][C_ASCII] = 0;
   t.next[0][C_C2_DF] = 2;
   t.next[0][C_E0] = 4;
   t.next[0][C_E1_EF] = 3;
   t.next[0][C_ED] = 5;
   t.next[0][C_F0] = 6;
   t.next[0][C_F1_F3] = 7;
   t.next[0][C_F4] = 8;
   for (uint8_t c : { C_80_8F, C_90_9F, C_A0_BF }) {
      t.next[2][c] = 0;
      t.next[3][c] = 2;
      t.next[7][c] = 3;
   }
   t.next[4][C_A0_BF] = 2;
   t.next[5][C_80_8F] = 2;
   t.next[5][C_90_9F] = 2;
   t.next[6][C_90_9F] = 3;
   t.next[6][C_A0_BF] = 3;
   t.next[8][C_80_8F] = 3;
   return t;
}

constexpr Utf8Tables utf8Tables = MakeUtf8Tables();

inline uint8_t Utf8Step(uint8_t state, unsigned char byte)
{
   return utf8Tables.next[state][utf8Tables.byteClass[byte]];
}

std::string LocaleCodeSet()
{
   locale_t loc = newlocale(LC_CTYPE_MASK, "", (locale_t)0);
   if (loc == (locale_t)0) {
      loc = newlocale(LC_CTYPE_MASK, "C", (locale_t)0);
   }
   if (loc == (locale_t)0) {
      return nl_langinfo(CODESET);
   }
   std::string name = nl_langinfo_l(CODESET, loc);
   freelocale(loc);
   return name;
}

UConverterToUCallback ToUCallback(unsigned int mode)
{
   switch (mode) {
   case CODESET_STRICT: return UCNV_TO_U_CALLBACK_STOP;
   case CODESET_SUBSTITUTE: return UCNV_TO_U_CALLBACK_SUBSTITUTE;
   case CODESET_SKIP: return UCNV_TO_U_CALLBACK_SKIP;
   default: NOT_IMPLEMENTED();
   }
}

UConverterFromUCallback FromUCallback(unsigned int mode)
{
   switch (mode) {
   case CODESET_STRICT: return UCNV_FROM_U_CALLBACK_STOP;
   case CODESET_SUBSTITUTE: return UCNV_FROM_U_CALLBACK_SUBSTITUTE;
   case CODESET_SKIP: return UCNV_FROM_U_CALLBACK_SKIP;
   default: NOT_IMPLEMENTED();
   }
}

struct Converter {
   UConverter *cnv = nullptr;
   ~Converter() { if (cnv != nullptr) ucnv_close(cnv); }
};

bool IcuGenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                           const char *codeOut, unsigned int mode, DynBuf *db)
{
   UConverterToUCallback toU = ToUCallback(mode);
   UConverterFromUCallback fromU = FromUCallback(mode);
   UErrorCode err = U_ZERO_ERROR;
   Converter in, out;
   in.cnv = ucnv_open(codeIn, &err);
   if (U_FAILURE(err)) {
      return false;
   }
   out.cnv = ucnv_open(codeOut, &err);
   if (U_FAILURE(err)) {
      return false;
   }
   ucnv_setToUCallBack(in.cnv, toU, nullptr, nullptr, nullptr, &err);
   ucnv_setFromUCallBack(out.cnv, fromU, nullptr, nullptr, nullptr, &err);
   if (U_FAILURE(err)) {
      return false;
   }

   uint64_t start = db->length;
   if (db->capacity < start + sizeIn + 4 && !DynBuf_Enlarge(db, start + sizeIn + 4)) {
      return false;
   }
   UChar pivot[1024];
   UChar *pivotSource = pivot;
   UChar *pivotTarget = pivot;
   const char *src = bufIn;
   const char *srcLimit = bufIn + sizeIn;
   char *target = db->data + db->length;

   for (;;) {
      err = U_ZERO_ERROR;
      ucnv_convertEx(out.cnv, in.cnv, &target, db->data + db->capacity, &src, srcLimit,
                     pivot, &pivotSource, &pivotTarget, pivot + 1024, false, true, &err);
      if (err != U_BUFFER_OVERFLOW_ERROR) {
         break;
      }
      uint64_t used = (uint64_t)(target - db->data);
      if (!DynBuf_Enlarge(db, db->capacity * 2)) {
         db->length = start;
         return false;
      }
      target = db->data + used;
   }
   if (U_FAILURE(err)) {
      db->length = start;
      return false;
   }
   db->length = (uint64_t)(target - db->data);
   return true;
}

bool IcuValidate(const char *buffer, size_t size, const char *encodingName)
{
   UErrorCode err = U_ZERO_ERROR;
   Converter c;
   c.cnv = ucnv_open(encodingName, &err);
   VERIFY(U_SUCCESS(err));
   ucnv_setToUCallBack(c.cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
   VERIFY(U_SUCCESS(err));
   ucnv_toUChars(c.cnv, nullptr, 0, buffer, (int32_t)size, &err);
   /* Valid text would overflow the empty output; text that gives no output
    * at all (only a signature or escape) is valid too. */
   return err == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(err);
}

/* Fills a new buffer and hands it out as a conversion result. */
template <typename Fill>
bool IntoResult(Fill fill, char **bufOut, size_t *sizeOut)
{
   DynBuf db;
   DynBuf_Init(&db);
   bool ok = fill(&db);
   return CodeSetDbToResult(ok, &db, bufOut, sizeOut);
}

} // namespace

extern "C" char *
CodeSet_ComputeCurrentCodeSet(void)
{
   std::string name;
   const char *fileNameEncoding = getenv("G_FILENAME_ENCODING");
   if (fileNameEncoding != nullptr && *fileNameEncoding != '\0') {
      name.assign(fileNameEncoding, strcspn(fileNameEncoding, ","));
      if (name == "@locale") {
         name = LocaleCodeSet();
      }
   } else if (getenv("G_BROKEN_FILENAMES") == nullptr) {
      name = "UTF-8";
   } else {
      name = LocaleCodeSet();
   }
   return strdup(name.c_str());
}

extern "C" bool
CodeSetDbToResult(bool ok, DynBuf *db, char **bufOut, size_t *sizeOut)
{
   static const char zeros[4] = { 0, 0, 0, 0 };
   if (!ok || !DynBuf_Append(db, zeros, sizeof zeros)) {
      DynBuf_Destroy(db);
      *bufOut = nullptr;
      return false;
   }
   DynBuf_Trim(db);
   if (sizeOut != nullptr) {
      *sizeOut = db->length - sizeof zeros;
   }
   *bufOut = (char *)DynBuf_Detach(db);
   return true;
}

extern "C" bool
CodeSet_Init(const char *icuDataDir)
{
   /*
    * ICU's data is linked into the library, so there is no data file to
    * look for and the ICU back end is always available; a data directory
    * is accepted for the callers that pass one.
    */
   (void)icuDataDir;
   if (useIconv.load()) {
      return CodeSetOld_Init();
   }
   return true;
}

extern "C" void
CodeSet_DontUseIcu(void)
{
   useIconv.store(true);
}

extern "C" void
CodeSet_SelectBackEnd(bool useIcu)
{
   useIconv.store(!useIcu);
}

extern "C" bool
CodeSet_IsUsingIcu(void)
{
   return !useIconv.load();
}

extern "C" const char *
CodeSet_GetCurrentCodeSet(void)
{
   char *cur = currentCodeSet.load();
   if (cur != nullptr) {
      return cur;
   }
   char *mine = CodeSet_ComputeCurrentCodeSet();
   VERIFY(mine != nullptr);
   if (!currentCodeSet.compare_exchange_strong(cur, mine)) {
      free(mine);
      return cur;
   }
   return mine;
}

extern "C" bool
CodeSet_IsEncodingSupported(const char *name)
{
   if (useIconv.load()) {
      return Unicode_EncodingNameToEnum(name) != STRING_ENCODING_UNKNOWN;
   }
   UErrorCode err = U_ZERO_ERROR;
   UConverter *cnv = ucnv_open(name, &err);
   if (cnv != nullptr) {
      ucnv_close(cnv);
   }
   return U_SUCCESS(err);
}

extern "C" bool
CodeSet_Validate(const char *buffer, size_t size, const char *encodingName)
{
   if (size == 0) {
      return true;
   }
   VERIFY(size <= 2147483647u);
   if (useIconv.load()) {
      return CodeSetOld_Validate(buffer, size, encodingName);
   }
   return IcuValidate(buffer, size, encodingName);
}

namespace {

/* A code-set name as the converters match it: case and punctuation aside. */
std::string CodeSetKey(const char *name)
{
   std::string key;
   for (const char *p = name; *p != '\0'; p++) {
      if (isalnum((unsigned char)*p)) {
         key += (char)tolower((unsigned char)*p);
      }
   }
   return key;
}

/*
 * Every program start converts its arguments and environment from the
 * current code set, nearly always UTF-8 or ASCII, to UTF-8.  Where the
 * input is valid in the output code set the conversion is a copy in every
 * mode, and is made as one without opening (and loading) a converter.
 */
bool IsPlainCopy(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut)
{
   if (CodeSetKey(codeOut) != "utf8") {
      return false;
   }
   std::string in = CodeSetKey(codeIn);
   if (in == "utf8") {
      return CodeSet_IsValidUtf8(bufIn, sizeIn);
   }
   if (in == "usascii" || in == "ascii" || in == "ansix341968") {
      for (size_t i = 0; i < sizeIn; i++) {
         if ((unsigned char)bufIn[i] >= 0x80) {
            return false;
         }
      }
      return true;
   }
   return false;
}

}  // namespace

extern "C" bool
CodeSet_GenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                           const char *codeOut, unsigned int mode, DynBuf *db)
{
   if (mode > CODESET_SKIP) {
      NOT_IMPLEMENTED();
   }
   if (codeIn == nullptr || codeOut == nullptr) {
      return false;   /* ICU would take NULL for its default converter */
   }
   if (bufIn == nullptr || sizeIn == 0) {
      return true;
   }
   if (IsPlainCopy(codeIn, bufIn, sizeIn, codeOut)) {
      return DynBuf_Append(db, bufIn, sizeIn);
   }
   if (useIconv.load()) {
      return CodeSetOld_GenericToGenericDb(codeIn, bufIn, sizeIn, codeOut, mode, db);
   }
   return IcuGenericToGenericDb(codeIn, bufIn, sizeIn, codeOut, mode, db);
}

extern "C" bool
CodeSet_GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn,
                         const char *codeOut, unsigned int mode, char **bufOut,
                         size_t *sizeOut)
{
   return IntoResult([&](DynBuf *db) {
      return CodeSet_GenericToGenericDb(codeIn, bufIn, sizeIn, codeOut, mode, db);
   }, bufOut, sizeOut);
}

extern "C" bool
CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSet_GenericToGeneric(CodeSet_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-8",
                                   CODESET_STRICT, bufOut, sizeOut);
}

extern "C" bool
CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSet_GenericToGeneric("UTF-8", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(),
                                   CODESET_STRICT, bufOut, sizeOut);
}

extern "C" bool
CodeSet_Utf16leToUtf8Db(const char *bufIn, size_t sizeIn, DynBuf *db)
{
   if (useIconv.load()) {
      return CodeSetOld_Utf16leToUtf8Db(bufIn, sizeIn, db);
   }
   return CodeSet_GenericToGenericDb("UTF-16LE", bufIn, sizeIn, "UTF-8", CODESET_STRICT, db);
}

extern "C" bool
CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return IntoResult([&](DynBuf *db) { return CodeSet_Utf16leToUtf8Db(bufIn, sizeIn, db); },
                     bufOut, sizeOut);
}

extern "C" bool
CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   if (!useIconv.load()) {
      return CodeSet_GenericToGeneric("UTF-8", bufIn, sizeIn, "UTF-16LE", CODESET_STRICT,
                                      bufOut, sizeOut);
   }
   return IntoResult([&](DynBuf *db) { return CodeSetOld_Utf8ToUtf16leDb(bufIn, sizeIn, db); },
                     bufOut, sizeOut);
}

extern "C" bool
CodeSet_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSet_GenericToGeneric(CodeSet_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-16LE",
                                   CODESET_STRICT, bufOut, sizeOut);
}

extern "C" bool
CodeSet_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSet_GenericToGeneric("UTF-16LE", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(),
                                   CODESET_STRICT, bufOut, sizeOut);
}

extern "C" bool
CodeSet_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   return CodeSet_GenericToGeneric("UTF-16BE", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(),
                                   CODESET_STRICT, bufOut, sizeOut);
}

extern "C" bool
CodeSet_Utf16beToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut)
{
   if (sizeIn % 2 != 0) {
      *bufOut = nullptr;
      return false;
   }
   std::string swapped(bufIn == nullptr ? "" : std::string(bufIn, sizeIn));
   for (size_t i = 0; i + 1 < swapped.size(); i += 2) {
      std::swap(swapped[i], swapped[i + 1]);
   }
   return IntoResult([&](DynBuf *db) {
      return CodeSetOld_Utf16leToUtf8Db(swapped.data(), swapped.size(), db);
   }, bufOut, sizeOut);
}

extern "C" bool
CodeSet_AsciiToUtf8(const char *bufIn, size_t sizeIn, unsigned int mode, char **bufOut,
                    size_t *sizeOut)
{
   DynBuf db;
   DynBuf_Init(&db);
   bool ok = true;
   for (size_t i = 0; ok && i < sizeIn; i++) {
      unsigned char c = (unsigned char)bufIn[i];
      if (c < 0x80) {
         ok = DynBuf_Append(&db, &c, 1);
      } else if (mode == 0) {
         ok = false;
      } else if (mode & 1) {
         ok = DynBuf_Append(&db, "\xEF\xBF\xBD", 3);
      }
   }
   return CodeSetDbToResult(ok, &db, bufOut, sizeOut);
}

extern "C" bool
CodeSet_Utf8ToAscii(const char *bufIn, size_t sizeIn, unsigned int mode, char **bufOut,
                    size_t *sizeOut)
{
   DynBuf db;
   DynBuf_Init(&db);
   bool ok = true;
   const char *end = bufIn + sizeIn;
   for (const char *p = bufIn; ok && p < end;) {
      unsigned char c = (unsigned char)*p;
      if (c < 0x80) {
         ok = DynBuf_Append(&db, &c, 1);
         p++;
         continue;
      }
      if (mode == 0) {
         ok = false;
         break;
      }
      int n = CodeSet_GetUtf8(p, end, nullptr);
      p += n == 0 ? 1 : n;   /* a bad byte counts as one sequence */
      if (mode & 1) {
         ok = DynBuf_Append(&db, "\x1A", 1);
      }
   }
   return CodeSetDbToResult(ok, &db, bufOut, sizeOut);
}

extern "C" char *
CodeSet_Utf16ToAltName(const uint16_t *utf16)
{
   (void)utf16;
   return nullptr;
}

extern "C" int
CodeSet_GetUtf8(const char *string, const char *end, uint32_t *codePoint)
{
   const unsigned char *p = (const unsigned char *)string;
   const unsigned char *e = (const unsigned char *)end;
   if (p >= e) {
      return 0;
   }
   uint32_t c = *p;
   if (c < 0x80) {
      if (codePoint != nullptr) {
         *codePoint = c;
      }
      return 1;
   }
   int len;
   uint32_t min;
   if (c < 0xC2) {
      return 0;
   } else if (c < 0xE0) {
      len = 2, min = 0x80, c &= 0x1F;
   } else if (c < 0xF0) {
      len = 3, min = 0x800, c &= 0x0F;
   } else if (c < 0xF5) {
      len = 4, min = 0x10000, c &= 0x07;
   } else {
      return 0;
   }
   if (e - p < len) {
      return 0;
   }
   for (int i = 1; i < len; i++) {
      if ((p[i] & 0xC0) != 0x80) {
         return 0;
      }
      c = (c << 6) | (p[i] & 0x3F);
   }
   if (c < min) {
      return 0;
   }
   if (codePoint != nullptr) {
      *codePoint = c;
   }
   return len;
}

extern "C" ssize_t
CodeSet_LengthInCodePoints(const char *utf8)
{
   const char *end = utf8 + strlen(utf8);
   ssize_t count = 0;
   for (const char *p = utf8; p < end; count++) {
      int n = CodeSet_GetUtf8(p, end, nullptr);
      if (n == 0) {
         return -1;
      }
      p += n;
   }
   return count;
}

extern "C" ssize_t
CodeSet_CodePointOffsetToByteOffset(const char *utf8, ssize_t codePointOffset)
{
   const char *end = utf8 + strlen(utf8);
   const char *p = utf8;
   for (ssize_t i = 0; i < codePointOffset; i++) {
      if (p >= end) {
         return -1;
      }
      int n = CodeSet_GetUtf8(p, end, nullptr);
      if (n == 0) {
         return -1;
      }
      p += n;
   }
   return p - utf8;
}

extern "C" bool
CodeSet_Utf8ToUtf32(const char *utf8, uint32_t **utf32)
{
   *utf32 = nullptr;
   if (utf8 == nullptr) {
      return true;
   }
   if (!CodeSet_IsStringValidUtf8(utf8)) {
      return false;
   }
   size_t len = strlen(utf8);
   uint32_t *out = (uint32_t *)malloc((len + 1) * sizeof *out);
   if (out == nullptr) {
      return false;
   }
   const char *end = utf8 + len;
   size_t n = 0;
   for (const char *p = utf8; p < end; n++) {
      p += CodeSet_GetUtf8(p, end, &out[n]);
   }
   out[n] = 0;
   *utf32 = out;
   return true;
}

extern "C" bool
CodeSet_Utf32ToUtf8(const uint32_t *utf32, char **utf8)
{
   *utf8 = nullptr;
   if (utf32 == nullptr) {
      return true;
   }
   size_t n = 0;
   while (utf32[n] != 0) {
      n++;
   }
   char *out = (char *)malloc(n * 4 + 1);
   if (out == nullptr) {
      return false;
   }
   const Utf32 *src = utf32;
   Utf8 *dst = (Utf8 *)out;
   /* Surrogate values would make ill-formed UTF-8: strict refuses them. */
   if (Utf_Utf32ToUtf8(&src, utf32 + n, &dst, (Utf8 *)out + n * 4, UTF_STRICT) !=
       UTF_CONVERSION_OK) {
      free(out);
      return false;
   }
   *dst = '\0';
   *utf8 = out;
   return true;
}

namespace {

bool HasWide()
{
   static const bool has = __builtin_cpu_supports("avx2");
   return has;
}

/* The end of the run of ASCII from p, stepped sixty-four bytes at a time
 * with AVX2; it stops short of the end and of the block holding the first
 * other byte, which the caller's narrower steps take. */
__attribute__((target("avx2"))) const unsigned char *WideAsciiRun(const unsigned char *p,
                                                                   const unsigned char *end)
{
   while (end - p >= 64) {
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
      if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0) {
         break;
      }
      p += 64;
   }
   return p;
}

/* UTF-8 validity of [p, end).  Between characters, ASCII (the bulk of long
 * texts, such as a guest copy's encoded packets of several hundred
 * kilobytes) is stepped over sixty-four bytes (with AVX2), thirty-two, then
 * eight at a time. */
bool Utf8Valid(const unsigned char *p, const unsigned char *end)
{
   constexpr uint64_t kHighBits = 0x8080808080808080ull;
   const bool wide = HasWide();
   uint8_t state = utf8Accept;
   while (p < end) {
      if (state == utf8Accept) {
         uint64_t word;
         uint64_t words[4];
         if (wide) {
            p = WideAsciiRun(p, end);
         }
         while (end - p >= 32 && (memcpy(words, p, 32),
                                  ((words[0] | words[1] | words[2] | words[3]) & kHighBits) == 0)) {
            p += 32;
         }
         while (end - p >= 8 && (memcpy(&word, p, 8), (word & kHighBits) == 0)) {
            p += 8;
         }
         if (p == end) {
            break;
         }
         if (*p < 0x80) {
            p++;
            continue;
         }
      }
      state = Utf8Step(state, *p++);
      if (state == utf8Reject) {
         return false;
      }
   }
   return state == utf8Accept;
}

/* The first byte from p that ends a string or starts a character outside
 * ASCII, read in aligned blocks of thirty-two with AVX2.  An aligned block
 * never crosses a page, so the block holding the NUL is read whole though
 * the bytes after it may belong to no one: the sanitizers are told so. */
__attribute__((target("avx2"))) __attribute__((no_sanitize_address))
__attribute__((no_sanitize_thread)) const unsigned char *
WideStringRun(const unsigned char *p)
{
   while (((uintptr_t)p & 31) != 0) {
      if (*p == 0 || *p >= 0x80) {
         return p;
      }
      p++;
   }
   const __m256i zero = _mm256_setzero_si256();
   for (;; p += 64) {
      __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
      uint32_t stop = (uint32_t)_mm256_movemask_epi8(_mm256_or_si256(a, _mm256_cmpeq_epi8(a, zero)));
      if (stop != 0) {
         return p + __builtin_ctz(stop);
      }
      __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i *>(p + 32));
      stop = (uint32_t)_mm256_movemask_epi8(_mm256_or_si256(b, _mm256_cmpeq_epi8(b, zero)));
      if (stop != 0) {
         return p + 32 + __builtin_ctz(stop);
      }
   }
}

}  // namespace

extern "C" bool
CodeSet_IsStringValidUtf8Length(const char *string, size_t *length)
{
   const unsigned char *start = (const unsigned char *)string;
   const unsigned char *p = start;
   if (HasWide()) {
      p = WideStringRun(p);
      if (*p == 0) {
         *length = (size_t)(p - start);
         return true;
      }
   }
   const unsigned char *end = p + strlen((const char *)p);
   *length = (size_t)(end - start);
   return Utf8Valid(p, end);
}

extern "C" bool
CodeSet_IsValidUtf8(const char *bufIn, size_t sizeIn)
{
   const unsigned char *p = (const unsigned char *)bufIn;
   return Utf8Valid(p, p + sizeIn);
}

extern "C" bool
CodeSet_IsStringValidUtf8(const char *string)
{
   const unsigned char *p = (const unsigned char *)string;
   return Utf8Valid(p, p + strlen(string));
}

extern "C" bool
CodeSet_IsValidUtf8String(const char *bufIn, size_t sizeIn)
{
   if (sizeIn == 0) {
      return true;
   }
   return memchr(bufIn, '\0', sizeIn) == nullptr && CodeSet_IsValidUtf8(bufIn, sizeIn);
}
