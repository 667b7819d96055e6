/*
 * Single-character helpers that ignore the locale: the one home of
 * hexadecimal digit values and ASCII case folding.  Whole strings fold with
 * Str_ToLower.
 */
#ifndef STRING_STRCHAR_H
#define STRING_STRCHAR_H

/* 0-15 for a hexadecimal digit of either case, -1 for any other byte. */
static inline int Str_HexDigitValue(int c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

/* c with A-Z folded to a-z; every other byte as it is. */
static inline char Str_AsciiToLower(char c)
{
   return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

#endif
