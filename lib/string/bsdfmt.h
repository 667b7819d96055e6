/*
 * The printf engine behind the Str_ formatting family and the message
 * formatter (misc/msgfmt).  Private to those two; everyone else formats
 * through string/str.h.
 *
 * Every entry takes a pointer to the output buffer pointer.  When it points to
 * NULL the engine allocates the buffer, grows it as needed and on success
 * stores it there (the caller frees it); on failure it frees it and stores
 * nothing.  Otherwise the caller's buffer of bufSize bytes receives at most
 * bufSize - 1 bytes and a NUL (nothing when bufSize is 0); bytes that do not
 * fit are counted but dropped.  The result is the length of the complete
 * output without the NUL, or -1 when formatting fails.
 */
#ifndef STRING_BSDFMT_H
#define STRING_BSDFMT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Numeric conventions of the C library's current locale, read when needed. */
int BsdFmt_LocaleVsnprintf(char **outbuf, size_t bufSize, const char *format, va_list args);
/* Decimal point ".", separator ",", no grouping. */
int BsdFmt_ClassicVsnprintf(char **outbuf, size_t bufSize, const char *format, va_list args);
/*
 * Explicit conventions.  grouping is a C-library grouping string (group sizes
 * in bytes from the right, the last repeating, CHAR_MAX ending grouping; ""
 * or NULL: none); thousandsSep and decimalPoint are whole strings (a
 * multi-byte separator is printed whole, so UTF-8 output stays whole).
 */
int BsdFmt_Engine(char **outbuf, const char *grouping, const char *thousandsSep,
                  const char *decimalPoint, size_t bufSize, const char *format,
                  va_list args);

/*
 * How many of the first n bytes of s to keep so that the text does not end
 * inside a UTF-8 character: n, or the index of the last lead byte when its
 * sequence is incomplete within the n bytes.
 */
size_t BsdFmt_Utf8WholeLength(const char *s, size_t n);

/*
 * Correctly rounded floating-point digits, in the shape of the C library's
 * fcvt_r (ndigit digits after the point) and ecvt_r (ndigit significant
 * digits), the digits being those printf's "%.*f" and "%.*e" write: the
 * value is 0.DIGITS times 10 to *decpt.  Digits past the end of a double's
 * exact expansion are not returned (they are zeros).  Non-finite values
 * give "inf", "-inf", "nan" or "-nan" with *negative 0.  digits must hold
 * BSDFMT_DIGITS_SIZE bytes.
 */
#define BSDFMT_DIGITS_SIZE 1400
void BsdFmt_FixedDigits(double value, int ndigit, int *decpt, int *negative, char *digits);
void BsdFmt_SignificantDigits(double value, int ndigit, int *decpt, int *negative, char *digits);

/* One byte to a wide character in the current locale; -1 for the NUL
 * byte or a byte that is not a character by itself. */
int BsdFmt_ByteToWide(char byte);

#ifdef __cplusplus
}

/*
 * Argument source for the engine variant that formats from pre-parsed
 * arguments.  pos is the 1-based argument position the engine computed ("n$"
 * or the next sequential one).  Every getter returns false when the position
 * does not exist or its argument does not fit the conversion; the call then
 * fails.
 */
enum BsdFmtLength {
   BSDFMT_LEN_NONE,
   BSDFMT_LEN_HH,
   BSDFMT_LEN_H,
   BSDFMT_LEN_L,
   BSDFMT_LEN_LL,      /* ll, q, L, I64 */
   BSDFMT_LEN_J,
   BSDFMT_LEN_T,
   BSDFMT_LEN_Z,       /* z, Z, I */
};

class BsdFmtArgSource {
public:
   /* Integer conversions: the value extended to 64 bits (sign-extended when
    * isSigned); the engine narrows it to the modifier's width. */
   virtual bool Int(int pos, BsdFmtLength length, bool isSigned, uint64_t *value) = 0;
   /* A '*' width or precision. */
   virtual bool Star(int pos, int *value) = 0;
   virtual bool Char(int pos, int *value) = 0;
   virtual bool WideChar(int pos, uint32_t *value) = 0;
   virtual bool Pointer(int pos, uint64_t *value) = 0;
   /* longDouble: an "L", "ll" or "q" floating-point conversion. */
   virtual bool Double(int pos, bool longDouble, double *value) = 0;
   /* *exactPrecision: a precision cuts at exactly that many bytes instead of
    * at a whole UTF-8 character. */
   virtual bool String(int pos, const char **value, bool *exactPrecision) = 0;
   virtual bool WideString(int pos, const uint32_t **value) = 0;

protected:
   ~BsdFmtArgSource() = default;
};

/*
 * The engine over an argument source; "%n" fails the call.  Conventions are
 * the current locale's.
 */
int BsdFmt_SourceVsnprintf(char **outbuf, size_t bufSize, const char *format,
                           BsdFmtArgSource *source);

/*
 * What a format takes from a variable argument list, by position, so that a
 * format from outside can be checked against a fixed argument list before it
 * is formatted.  kinds[i] receives the kind of position i + 1: 'i' an int (or
 * wint_t, or a position nothing names), 'l' a 64-bit integer, 'p' a pointer
 * printed as a number, 's' a string, 'w' a wide string, 'd' a double, 'D' a
 * long double.  Returns the highest position taken, or -1 when a position
 * beyond maxKinds is taken or one position is taken as two kinds.
 */
int BsdFmt_ArgumentKinds(const char *format, char *kinds, int maxKinds);
#endif

#endif
