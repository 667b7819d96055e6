/*
 * Base64 with the standard alphabet.  The decoder checks the output index
 * before every alphabet character, so it can never write past the size it is
 * given, whatever the text.
 */
#include "core/base64.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

enum : signed char { kSkip = -1, kEnd = -2, kBad = -3 };

struct DecodeTable {
   signed char v[256];
   constexpr DecodeTable() : v()
   {
      for (int i = 0; i < 256; i++) {
         v[i] = kBad;
      }
      for (int i = 0; i < 64; i++) {
         v[(unsigned char)kAlphabet[i]] = (signed char)i;
      }
      const char blanks[] = " \t\n\v\f\r";
      for (int i = 0; blanks[i] != '\0'; i++) {
         v[(unsigned char)blanks[i]] = kSkip;
      }
      v[(unsigned char)'='] = kEnd;
      v[0] = kEnd;
   }
};

constexpr DecodeTable kDecode;

/* Each character's six bits already in their place within a quantum of
 * four, or kNotAlphabet for anything outside the alphabet. */
constexpr uint32_t kNotAlphabet = 0x80000000u;

struct QuantumTable {
   uint32_t v[4][256];
   constexpr QuantumTable() : v()
   {
      for (int pos = 0; pos < 4; pos++) {
         for (int c = 0; c < 256; c++) {
            signed char d = kDecode.v[c];
            v[pos][c] = d < 0 ? kNotAlphabet : (uint32_t)d << (18 - 6 * pos);
         }
      }
   }
};

constexpr QuantumTable kQuanta;

/* The two characters of every 12-bit group, in output order. */
struct PairTable {
   char v[4096][2];
   constexpr PairTable() : v()
   {
      for (int i = 0; i < 4096; i++) {
         v[i][0] = kAlphabet[i >> 6];
         v[i][1] = kAlphabet[i & 63];
      }
   }
};

constexpr PairTable kPairs;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BASE64_WIDE 1

/*
 * 32 characters or 24 bytes a step with AVX2, for the half-megabyte texts
 * that carry file data; both stop short of the ends and leave the rest, and
 * any block holding a character outside the alphabet, to the byte loops.
 * The decoder's store is 32 bytes wide, so it needs that much room.
 */
bool HasWide()
{
   static const bool has = __builtin_cpu_supports("avx2");
   return has;
}

__attribute__((target("avx2"))) size_t WideEncode(const uint8_t *src, size_t srcLen, char *dst)
{
   const __m256i shuffle = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
   const __m256i shift = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16,
                                          65, 0, 0, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4,
                                          -19, -16, 65, 0, 0);
   size_t i = 0;
   size_t out = 0;
   /* Each step reads 28 bytes: 12 for each half and 4 past them. */
   for (; i + 28 <= srcLen; i += 24, out += 32) {
      __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
      __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 12));
      __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
      in = _mm256_shuffle_epi8(in, shuffle);
      __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
      __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
      __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
      __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
      __m256i indices = _mm256_or_si256(t1, t3);
      __m256i sel = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
      __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
      sel = _mm256_or_si256(sel, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
      __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(shift, sel), indices);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + out), chars);
   }
   return i;
}

/* A byte is outside the alphabet when its entries in the two tables,
 * by its low and by its high nibble, share a bit. */
__attribute__((target("avx2"))) inline __m256i AlphabetLutLo()
{
   return _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                           0x1b, 0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                           0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
}
__attribute__((target("avx2"))) inline __m256i AlphabetLutHi()
{
   return _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
}

/* Whole quanta decoded; *written gets the bytes.  With toNul the text's
 * length is not known: a block is read only when it lies within one page,
 * or the text goes on into the next, and the block holding the NUL, read
 * whole, may reach bytes past the text that belong to no one (the
 * sanitizers are told so); it holds a character outside the alphabet, so
 * none of it is decoded here. */
__attribute__((target("avx2"))) __attribute__((no_sanitize_address))
__attribute__((no_sanitize_thread)) size_t WideDecode(const unsigned char *src, size_t srcLen,
                                                      uint8_t *dst, size_t dstSize,
                                                      size_t *written, bool toNul = false)
{
   const __m256i lutLo = AlphabetLutLo();
   const __m256i lutHi = AlphabetLutHi();
   const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0,
                                            0, 0, 0, 0);
   const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
   const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
   const __m256i nibble = _mm256_set1_epi8(0x0f);
   size_t i = 0;
   size_t n = 0;
   for (; i + 32 <= srcLen && n + 32 <= dstSize; i += 32, n += 24) {
      /* A block into the next page only when the text goes on there. */
      size_t inPage = 4096 - ((uintptr_t)(src + i) & 4095);
      if (toNul && inPage < 32 && memchr(src + i, 0, inPage) != nullptr) {
         break;
      }
      __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + i));
      __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
      __m256i lo = _mm256_shuffle_epi8(lutLo, _mm256_and_si256(in, nibble));
      __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
      if (!_mm256_testz_si256(lo, hi)) {
         break;
      }
      __m256i slash = _mm256_cmpeq_epi8(in, _mm256_set1_epi8('/'));
      __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(slash, hiNibbles));
      __m256i values = _mm256_add_epi8(in, roll);
      __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
      __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
      __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + n), bytes);
   }
   *written = n;
   return i;
}
/* Nonzero in the bytes of the block at src outside the alphabet. */
__attribute__((target("avx2"))) __attribute__((no_sanitize_address))
__attribute__((no_sanitize_thread)) inline __m256i Outside(const unsigned char *src, __m256i lutLo,
                                                          __m256i lutHi, __m256i nibble)
{
   __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src));
   __m256i lo = _mm256_shuffle_epi8(lutLo, _mm256_and_si256(in, nibble));
   __m256i hi = _mm256_shuffle_epi8(lutHi, _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble));
   return _mm256_and_si256(lo, hi);
}

/* The alphabet characters at src's start in whole blocks, read as
 * WideDecode reads a text to its NUL. */
__attribute__((target("avx2"))) __attribute__((no_sanitize_address))
__attribute__((no_sanitize_thread)) size_t WideAlphabetRun(const unsigned char *src)
{
   const __m256i lutLo = AlphabetLutLo();
   const __m256i lutHi = AlphabetLutHi();
   const __m256i nibble = _mm256_set1_epi8(0x0f);
   size_t i = 0;
   for (;;) {
      size_t inPage = 4096 - ((uintptr_t)(src + i) & 4095);
      /* Four blocks at once while they lie in the page; the block that
       * ends the run is found one at a time. */
      if (inPage >= 128) {
         __m256i any =
            _mm256_or_si256(_mm256_or_si256(Outside(src + i, lutLo, lutHi, nibble),
                                            Outside(src + i + 32, lutLo, lutHi, nibble)),
                            _mm256_or_si256(Outside(src + i + 64, lutLo, lutHi, nibble),
                                            Outside(src + i + 96, lutLo, lutHi, nibble)));
         if (_mm256_testz_si256(any, any)) {
            i += 128;
            continue;
         }
      }
      if (inPage < 32 && memchr(src + i, 0, inPage) != nullptr) {
         return i;
      }
      __m256i one = Outside(src + i, lutLo, lutHi, nibble);
      if (!_mm256_testz_si256(one, one)) {
         return i;
      }
      i += 32;
   }
}
#endif

/* Base64_ChunkDecode; with toNul srcLen is unbounded and the text ends at
 * its NUL, which is never read past but by the wide steps' whole blocks. */
bool Decode(const char *src, size_t srcLen, uint8_t *dst, size_t dstSize, size_t *dstLen,
            bool toNul, size_t *stop)
{
   uint32_t bits = 0;
   int numBits = 0;
   size_t n = 0;
   *dstLen = 0;
   for (size_t i = 0; i < srcLen; i++) {
      /* Whole quanta of four alphabet characters on a byte boundary, the
       * bulk of any text, go three bytes at a time; anything else (blanks,
       * the end, a bad character, a full output) takes the step below. */
      if (numBits == 0) {
         /* Quanta that fit both the text and the output. */
         const unsigned char *q = reinterpret_cast<const unsigned char *>(src + i);
#ifdef BASE64_WIDE
         if (HasWide() && srcLen - i >= 32) {
            size_t written = 0;
            size_t used = WideDecode(q, srcLen - i, dst + n, dstSize - n, &written, toNul);
            i += used;
            n += written;
            q += used;
         }
#endif
         /* Four characters are read before any is looked at: not where the
          * NUL may be among them. */
         size_t quanta = toNul ? 0 : std::min((srcLen - i) / 4, (dstSize - n) / 3);
         size_t k = 0;
         for (; k < quanta; k++, q += 4) {
            uint32_t w = kQuanta.v[0][q[0]] | kQuanta.v[1][q[1]] | kQuanta.v[2][q[2]] |
                         kQuanta.v[3][q[3]];
            if ((w & kNotAlphabet) != 0) {
               break;
            }
            dst[n] = (uint8_t)(w >> 16);
            dst[n + 1] = (uint8_t)(w >> 8);
            dst[n + 2] = (uint8_t)w;
            n += 3;
         }
         i += 4 * k;
      }
      if (i >= srcLen) {
         break;
      }
      signed char v = kDecode.v[(unsigned char)src[i]];
      if (v == kSkip) {
         continue;
      }
      if (v == kEnd) {
         *stop = i;
         break;
      }
      if (v == kBad) {
         return false;
      }
      if (n >= dstSize) {
         return false;
      }
      bits = (bits << 6) | (uint32_t)v;
      numBits += 6;
      if (numBits >= 8) {
         numBits -= 8;
         dst[n++] = (uint8_t)(bits >> numBits);
         bits &= (1u << numBits) - 1;
      }
   }
   *dstLen = n;
   return true;
}

}  // namespace

extern "C" {

bool Base64_Encode(const uint8_t *src, size_t srcLen, char *dst, size_t dstSize,
                   size_t *dstLen)
{
   if (dstLen != nullptr) {
      *dstLen = 0;
   }
   // dstSize 0 would wrap the size test below.
   if (dstSize == 0 || srcLen > SIZE_MAX - 2 || (dstSize - 1) / 4 < (srcLen + 2) / 3) {
      return false;
   }
   char *out = dst;
   size_t i = 0;
#ifdef BASE64_WIDE
   if (HasWide()) {
      i = WideEncode(src, srcLen, dst);
      out += i / 3 * 4;
   }
#endif
   for (; i + 3 <= srcLen; i += 3) {
      uint32_t w = (uint32_t)src[i] << 16 | (uint32_t)src[i + 1] << 8 | src[i + 2];
      memcpy(out, kPairs.v[w >> 12], 2);
      memcpy(out + 2, kPairs.v[w & 4095], 2);
      out += 4;
   }
   size_t rest = srcLen - i;
   if (rest > 0) {
      uint32_t w = (uint32_t)src[i] << 16 | (rest == 2 ? (uint32_t)src[i + 1] << 8 : 0);
      *out++ = kAlphabet[w >> 18];
      *out++ = kAlphabet[(w >> 12) & 63];
      *out++ = rest == 2 ? kAlphabet[(w >> 6) & 63] : '=';
      *out++ = '=';
   }
   *out = '\0';
   if (dstLen != nullptr) {
      *dstLen = (size_t)(out - dst);
   }
   return true;
}


bool Base64_ChunkDecode(const char *src, size_t srcLen, uint8_t *dst, size_t dstSize,
                        size_t *dstLen)
{
   size_t stop = srcLen;
   return Decode(src, srcLen, dst, dstSize, dstLen, false, &stop);
}

bool Base64_DecodeString(const char *src, uint8_t *dst, size_t dstSize, size_t *dstLen,
                         size_t *srcLen)
{
   size_t stop = 0;
   if (!Decode(src, SIZE_MAX, dst, dstSize, dstLen, true, &stop)) {
      return false;
   }
   /* The text ends at its NUL or, after padding, a few characters on. */
   *srcLen = stop + strlen(src + stop);
   return true;
}

bool Base64_MeasureQuanta(const char *src, size_t *srcLen)
{
   const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
   size_t i = 0;
#ifdef BASE64_WIDE
   if (HasWide()) {
      i = WideAlphabetRun(s);
   }
#endif
   while (kDecode.v[s[i]] >= 0) {
      i++;
   }
   size_t end = i;
   while (end - i < 2 && s[end] == '=') {
      end++;
   }
   if (s[end] != '\0' || end == 0 || end % 4 != 0) {
      return false;
   }
   *srcLen = end;
   return true;
}

bool Base64_Decode(const char *src, uint8_t *dst, size_t dstSize, size_t *dstLen)
{
   return Base64_ChunkDecode(src, strlen(src), dst, dstSize, dstLen);
}

bool Base64_ValidEncoding(const char *src, size_t srcLen)
{
   for (size_t i = 0; i < srcLen; i++) {
      unsigned char c = (unsigned char)src[i];
      if (kDecode.v[c] < 0 && c != '=') {
         return false;
      }
   }
   return true;
}

size_t Base64_EncodedLength(const uint8_t *, size_t srcLen)
{
   return (srcLen + 2) / 3 * 4 + 1;
}

size_t Base64_DecodedLength(const char *src, size_t srcLen)
{
   size_t len = srcLen / 4 * 3;
   if (srcLen > 3) {
      if (src[srcLen - 1] == '=') {
         len--;
         if (src[srcLen - 2] == '=') {
            len--;
         }
      }
   }
   return len;
}

bool Base64_EasyEncode(const uint8_t *src, size_t srcLen, char **target)
{
   *target = nullptr;
   if (srcLen > (SIZE_MAX - 1) / 4 * 3 - 2) {
      return false;
   }
   size_t size = Base64_EncodedLength(src, srcLen);
   char *out = static_cast<char *>(malloc(size));
   if (out == nullptr) {
      return false;
   }
   if (!Base64_Encode(src, srcLen, out, size, nullptr)) {
      free(out);
      return false;
   }
   *target = out;
   return true;
}

bool Base64_EasyDecode(const char *src, uint8_t **target, size_t *targetLen)
{
   *target = nullptr;
   *targetLen = 0;
   size_t srcLen = strlen(src);
   size_t size = Base64_DecodedLength(src, srcLen);
   uint8_t *out = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
   if (out == nullptr) {
      return false;
   }
   size_t len;
   if (!Base64_ChunkDecode(src, srcLen, out, size, &len)) {
      free(out);
      return false;
   }
   *target = out;
   *targetLen = len;
   return true;
}

bool Base64_DecodeToBuffer(const char *src, uint8_t *bin, size_t *binSize)
{
   uint8_t *decoded;
   size_t len;
   if (!Base64_EasyDecode(src, &decoded, &len)) {
      return false;
   }
   bool fits = len <= *binSize;
   if (fits) {
      if (len > 0) {
         memcpy(bin, decoded, len);
      }
      *binSize = len;
   }
   explicit_bzero(decoded, len);  // the text may have carried a secret
   free(decoded);
   return fits;
}

}  // extern "C"
