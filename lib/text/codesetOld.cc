/*
 * Code-set layer, iconv back end and the layer's own UTF-16LE coding.
 *
 * Strict conversions run one iconv descriptor from the source to the target.
 * Substituting and skipping conversions run in two steps through UTF-32, so
 * that an invalid input sequence (first step) is told apart from a character
 * the target cannot hold (second step): invalid input becomes U+FFFD
 * (substitute) or is dropped (skip) and the conversion goes on; a character
 * the target cannot hold is transliterated ("//TRANSLIT") and, failing that,
 * becomes '?' or is dropped.  Text is never silently cut at a bad sequence.
 *
 * Every run ends with iconv's flush call, so stateful targets get their
 * closing shift sequence.
 */
#include "text/codesetInt.h"

#include <errno.h>
#include <iconv.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "text/codeset.h"
#include "core/utf.h"
#include "string/strChar.h"

namespace {

const char pivotName[] = "UTF-32LE";

struct Iconv {
   iconv_t cd = (iconv_t)-1;
   bool Open(const char *to, const char *from)
   {
      cd = iconv_open(to, from);
      return cd != (iconv_t)-1;
   }
   bool Close()
   {
      if (cd == (iconv_t)-1) {
         return true;
      }
      int r = iconv_close(cd);
      cd = (iconv_t)-1;
      return r == 0;
   }
   ~Iconv() { Close(); }
};

/*
 * What to do with the bytes at which iconv stopped (EILSEQ, or EINVAL for an
 * incomplete sequence at the end): the number of bytes to step over, after
 * appending any stand-in to db, or -1 to fail the conversion.
 */
typedef ssize_t (*BadInputFn)(void *ctx, const char *at, size_t left, bool incomplete,
                              DynBuf *db);

bool EnsureRoom(DynBuf *db, uint64_t room)
{
   if (db->capacity - db->length >= room) {
      return true;
   }
   return DynBuf_Enlarge(db, db->length + room);
}

/* Runs cd over the whole input, appending to db. */
bool IconvRun(iconv_t cd, const char *in, size_t inLen, DynBuf *db, BadInputFn onBad,
              void *ctx)
{
   char *inp = const_cast<char *>(in);
   size_t left = inLen;
   bool flushing = false;

   for (;;) {
      if (!EnsureRoom(db, 4)) {
         return false;
      }
      char *outp = db->data + db->length;
      size_t outLeft = db->capacity - db->length;
      size_t r = flushing ? iconv(cd, nullptr, nullptr, &outp, &outLeft)
                          : iconv(cd, &inp, &left, &outp, &outLeft);
      int savedErrno = errno;
      db->length = (uint64_t)(outp - db->data);
      if (r != (size_t)-1) {
         if (flushing) {
            return true;
         }
         if (left == 0) {
            flushing = true;
         }
         continue;
      }
      if (savedErrno == E2BIG) {
         /* Grow even when some room is left: the next unit may need more. */
         if (!DynBuf_Enlarge(db, db->capacity * 2)) {
            return false;
         }
         continue;
      }
      if (!flushing && (savedErrno == EILSEQ || savedErrno == EINVAL)) {
         ssize_t skip = onBad(ctx, inp, left, savedErrno == EINVAL, db);
         if (skip < 0 || (size_t)skip > left) {
            return false;
         }
         inp += skip;
         left -= (size_t)skip;
         if (left == 0) {
            flushing = true;
         }
         continue;
      }
      return false;
   }
}

ssize_t FailOnBad(void *, const char *, size_t, bool, DynBuf *)
{
   return -1;
}

std::string Normalise(const char *name)
{
   std::string out;
   for (const char *p = name; *p != '\0'; p++) {
      unsigned char c = (unsigned char)*p;
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
         out += Str_AsciiToLower((char)c);
      }
   }
   return out;
}

/* The length of the maximal ill-formed part of UTF-8 at p (at least 1). */
size_t Utf8BadLength(const unsigned char *p, size_t left)
{
   unsigned char lead = p[0];
   if (lead < 0xC2 || lead > 0xF4) {
      return 1;
   }
   size_t need = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
   unsigned char lo = 0x80, hi = 0xBF;
   if (lead == 0xE0) {
      lo = 0xA0;
   } else if (lead == 0xED) {
      hi = 0x9F;
   } else if (lead == 0xF0) {
      lo = 0x90;
   } else if (lead == 0xF4) {
      hi = 0x8F;
   }
   size_t i = 1;
   if (i < left && p[i] >= lo && p[i] <= hi) {
      i++;
      while (i < need && i < left && (p[i] & 0xC0) == 0x80) {
         i++;
      }
   }
   return i;
}

struct SourceRules {
   unsigned int mode;
   size_t unit;        /* code unit size of the source */
   bool utf8;
};

SourceRules RulesFor(const char *codeIn, unsigned int mode)
{
   std::string n = Normalise(codeIn);
   SourceRules rules{mode, 1, false};
   if (n.compare(0, 5, "utf16") == 0 || n.compare(0, 4, "ucs2") == 0 ||
       n == "iso10646ucs2" || n == "unicode") {
      rules.unit = 2;
   } else if (n.compare(0, 5, "utf32") == 0 || n.compare(0, 4, "ucs4") == 0 ||
              n == "iso10646ucs4") {
      rules.unit = 4;
   } else if (n == "utf8") {
      rules.utf8 = true;
   }
   return rules;
}

const char replacementUtf32[4] = { (char)0xFD, (char)0xFF, 0, 0 };

/* First step: invalid input becomes U+FFFD or is dropped. */
ssize_t InvalidInput(void *ctx, const char *at, size_t left, bool incomplete, DynBuf *db)
{
   const SourceRules *rules = (const SourceRules *)ctx;
   size_t skip;
   if (rules->utf8) {
      /* iconv calls a bad sequence at the end incomplete even when its
       * second byte already rules it out: measure it the same way anyway. */
      skip = Utf8BadLength((const unsigned char *)at, left);
   } else if (incomplete) {
      skip = left;   /* one truncated character */
   } else {
      skip = rules->unit < left ? rules->unit : left;
   }
   if (rules->mode == CODESET_SUBSTITUTE &&
       !DynBuf_Append(db, replacementUtf32, sizeof replacementUtf32)) {
      return -1;
   }
   return (ssize_t)skip;
}

struct TargetCtx {
   unsigned int mode;
   iconv_t cd;
};

/* Second step: a character the target cannot hold (even transliterated)
 * becomes '?' or is dropped. */
ssize_t Unconvertible(void *ctx, const char *at, size_t left, bool incomplete, DynBuf *db)
{
   (void)at;
   const TargetCtx *t = (const TargetCtx *)ctx;
   if (incomplete || left < 4) {
      return -1;   /* the pivot holds whole characters only */
   }
   if (t->mode == CODESET_SUBSTITUTE) {
      char question[4] = { '?', 0, 0, 0 };
      char *inp = question;
      size_t inLeft = sizeof question;
      if (EnsureRoom(db, 16)) {
         char *outp = db->data + db->length;
         size_t outLeft = db->capacity - db->length;
         if (iconv(t->cd, &inp, &inLeft, &outp, &outLeft) != (size_t)-1) {
            db->length = (uint64_t)(outp - db->data);
         }
      }
   }
   return 4;
}

bool OpenTarget(Iconv *cd, const char *codeOut, const char *codeIn, unsigned int mode)
{
   if (mode != CODESET_STRICT) {
      std::string translit = std::string(codeOut) + "//TRANSLIT";
      if (cd->Open(translit.c_str(), codeIn)) {
         return true;
      }
   }
   return cd->Open(codeOut, codeIn);
}

} // namespace

extern "C" bool
CodeSetOld_Init(void)
{
   return true;
}

extern "C" bool
CodeSetOld_GenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                              const char *codeOut, unsigned int mode, DynBuf *db)
{
   uint64_t start = db->length;
   bool ok;
   if (mode == CODESET_STRICT) {
      Iconv cd;
      if (!cd.Open(codeOut, codeIn)) {
         return false;
      }
      ok = IconvRun(cd.cd, bufIn, sizeIn, db, FailOnBad, nullptr);
      ok = cd.Close() && ok;
   } else {
      Iconv toPivot, fromPivot;
      if (!toPivot.Open(pivotName, codeIn) || !OpenTarget(&fromPivot, codeOut, pivotName, mode)) {
         return false;
      }
      SourceRules rules = RulesFor(codeIn, mode);
      DynBuf pivot;
      DynBuf_Init(&pivot);
      ok = IconvRun(toPivot.cd, bufIn, sizeIn, &pivot, InvalidInput, &rules);
      if (ok) {
         TargetCtx target{mode, fromPivot.cd};
         ok = IconvRun(fromPivot.cd, pivot.data, pivot.length, db, Unconvertible, &target);
      }
      DynBuf_Destroy(&pivot);
      ok = toPivot.Close() && ok;
      ok = fromPivot.Close() && ok;
   }
   if (!ok) {
      db->length = start;
   }
   return ok;
}

extern "C" bool
CodeSetOld_Validate(const char *buffer, size_t size, const char *encodingName)
{
   DynBuf db;
   DynBuf_Init(&db);
   bool ok = CodeSetOld_GenericToGenericDb(encodingName, buffer, size, "UTF-8",
                                           CODESET_STRICT, &db);
   DynBuf_Destroy(&db);
   return ok;
}

extern "C" bool
CodeSetOld_Utf16leToUtf8Db(const char *bufIn, size_t sizeIn, DynBuf *db)
{
   if (sizeIn % 2 != 0) {
      return false;
   }
   uint64_t start = db->length;
   const unsigned char *p = (const unsigned char *)bufIn;
   size_t units = sizeIn / 2;
   for (size_t i = 0; i < units; i++) {
      uint32_t c = p[2 * i] | (p[2 * i + 1] << 8);
      if (c >= 0xD800 && c <= 0xDBFF) {
         uint32_t low = i + 1 < units ? (p[2 * i + 2] | (p[2 * i + 3] << 8)) : 0;
         if (low < 0xDC00 || low > 0xDFFF) {
            db->length = start;
            return false;
         }
         c = ((c - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
         i++;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
         db->length = start;
         return false;
      }
      Utf8 out[4];
      Utf8 *end = out;
      const Utf32 *src = &c;
      Utf_Utf32ToUtf8(&src, &c + 1, &end, out + sizeof out, UTF_STRICT);
      size_t n = (size_t)(end - out);
      if (!DynBuf_Append(db, out, n)) {
         db->length = start;
         return false;
      }
   }
   return true;
}

extern "C" bool
CodeSetOld_Utf8ToUtf16leDb(const char *bufIn, size_t sizeIn, DynBuf *db)
{
   uint64_t start = db->length;
   const char *end = bufIn + sizeIn;
   for (const char *p = bufIn; p < end;) {
      uint32_t c;
      int n = CodeSet_GetUtf8(p, end, &c);
      if (n == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
         db->length = start;
         return false;
      }
      p += n;
      unsigned char out[4];
      size_t len;
      if (c < 0x10000) {
         out[0] = (unsigned char)c;
         out[1] = (unsigned char)(c >> 8);
         len = 2;
      } else {
         uint32_t v = c - 0x10000;
         uint32_t high = 0xD800 + (v >> 10);
         uint32_t low = 0xDC00 + (v & 0x3FF);
         out[0] = (unsigned char)high;
         out[1] = (unsigned char)(high >> 8);
         out[2] = (unsigned char)low;
         out[3] = (unsigned char)(low >> 8);
         len = 4;
      }
      if (!DynBuf_Append(db, out, len)) {
         db->length = start;
         return false;
      }
   }
   return true;
}
