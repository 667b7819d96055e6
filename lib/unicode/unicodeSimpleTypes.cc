/*
 * Encoding names and StringEncoding values: the lookup over the encoding
 * table (unicodeEncodingTable.cc), its name cache, the preferred names, and
 * the encoding of the current locale.
 *
 * Invariants: the name cache is an atomic hash table created once; entries
 * are never removed until Unicode_Shutdown, so a row pointer read from it
 * stays valid.  The current encoding is computed at most a few times and
 * always to the same value.
 */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <atomic>
#include <string>

#include "log/log.h"
#include "text/codeset.h"
#include "core/hashTable.h"
#include "core/panic.h"
#include "string/strChar.h"
#include "unicode/unicodeBase.h"
#include "unicode/unicodeInt.h"
#include "unicode/unicodeTables.h"

namespace {

HashTable *nameCache = nullptr;
std::atomic<StringEncoding> currentEncoding{STRING_ENCODING_UNKNOWN};

const int numValues = STRING_ENCODING_MAX_SPECIFIED + 1;

/* The first row of each value. */
const std::array<const UnicodeEncodingRow *, numValues> &RowsByValue()
{
   static const std::array<const UnicodeEncodingRow *, numValues> rows = [] {
      std::array<const UnicodeEncodingRow *, numValues> r{};
      for (int i = 0; i < UnicodeEncodingTableRows; i++) {
         const UnicodeEncodingRow *row = &UnicodeEncodingTable[i];
         if (row->encoding >= 0 && row->encoding < numValues && r[row->encoding] == nullptr) {
            r[row->encoding] = row;
         }
      }
      return r;
   }();
   return rows;
}

std::string Normalise(const char *name)
{
   std::string out;
   for (const char *p = name; *p != '\0'; p++) {
      unsigned char c = (unsigned char)*p;
      if (isascii(c) && isalnum(c)) {
         out += Str_AsciiToLower((char)c);
      }
   }
   return out;
}

const UnicodeEncodingRow *FindByCodePage(const char *name)
{
   if (strncmp(name, "windows-", 8) != 0 && strncmp(name, "Windows-", 8) != 0) {
      return nullptr;
   }
   const char *digits = name + 8;
   if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits) ||
       strlen(digits) > 9) {
      return nullptr;
   }
   int32_t cp = (int32_t)strtol(digits, nullptr, 10);
   for (int i = 0; i < UnicodeEncodingTableRows; i++) {
      if (UnicodeEncodingTable[i].winCodePage == cp) {
         return &UnicodeEncodingTable[i];
      }
   }
   return nullptr;
}

const UnicodeEncodingRow *FindByName(const char *name)
{
   for (int i = 0; i < UnicodeEncodingTableRows; i++) {
      const UnicodeEncodingRow *row = &UnicodeEncodingTable[i];
      for (int j = 0; j < row->nameCount; j++) {
         if (strcmp(UnicodeEncodingRow_Name(row, j), name) == 0) {
            return row;
         }
      }
   }
   return nullptr;
}

const UnicodeEncodingRow *FindByNormalisedName(const char *name)
{
   std::string wanted = Normalise(name);
   if (wanted.empty()) {
      return nullptr;
   }
   for (int i = 0; i < UnicodeEncodingTableRows; i++) {
      const UnicodeEncodingRow *row = &UnicodeEncodingTable[i];
      for (int j = 0; j < row->nameCount; j++) {
         if (Normalise(UnicodeEncodingRow_Name(row, j)) == wanted) {
            return row;
         }
      }
   }
   return nullptr;
}

} // namespace

extern "C" const char *
UnicodeConversionName(StringEncoding encoding)
{
   /* The host-order forms carry no byte-order mark: name the order. */
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
   if (encoding == STRING_ENCODING_UTF16) {
      return "UTF-16LE";
   }
   if (encoding == STRING_ENCODING_UTF32) {
      return "UTF-32LE";
   }
#else
   if (encoding == STRING_ENCODING_UTF16) {
      return "UTF-16BE";
   }
   if (encoding == STRING_ENCODING_UTF32) {
      return "UTF-32BE";
   }
#endif
   return Unicode_EncodingEnumToName(encoding);
}

extern "C" void
UnicodeFreeNameCache(void)
{
   HashTable_Free(nameCache);
   nameCache = nullptr;
}

extern "C" StringEncoding
Unicode_EncodingNameToEnum(const char *encodingName)
{
   if (encodingName == nullptr) {
      return STRING_ENCODING_UNKNOWN;
   }
   /* Keyed by the exact name: the exact match comes first and tells case
    * apart ("iso-8859-8-i" is not "ISO-8859-8-I"), so a caseless key would
    * answer one with the row found for the other. */
   HashTable *cache = HashTable_AllocOnce(&nameCache, 128,
                                          HASHTABLE_KEY_STRING | HASHTABLE_ATOMIC |
                                          HASHTABLE_COPY_KEY, nullptr);
   void *value = nullptr;
   const UnicodeEncodingRow *row = nullptr;
   if (HashTable_Lookup(cache, encodingName, &value)) {
      row = (const UnicodeEncodingRow *)value;
   } else {
      row = FindByCodePage(encodingName);
      if (row == nullptr) {
         row = FindByName(encodingName);
      }
      if (row == nullptr) {
         row = FindByNormalisedName(encodingName);
      }
      if (row == nullptr) {
         Log("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup",
             encodingName);
         return STRING_ENCODING_UNKNOWN;
      }
      HashTable_Insert(cache, encodingName, (void *)row);
   }
   return row->supported ? row->encoding : STRING_ENCODING_UNKNOWN;
}

extern "C" const char *
Unicode_EncodingEnumToName(StringEncoding encoding)
{
   encoding = Unicode_ResolveEncoding(encoding);
   if (encoding >= 0 && encoding < numValues) {
      const UnicodeEncodingRow *row = RowsByValue()[encoding];
      if (row != nullptr) {
         return UnicodeEncodingRow_Name(row, row->preferredName);
      }
   }
   Log("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", encoding);
   NOT_REACHED();
}

extern "C" StringEncoding
Unicode_GetCurrentEncoding(void)
{
   StringEncoding enc = currentEncoding.load();
   if (enc != STRING_ENCODING_UNKNOWN) {
      return enc;
   }
   enc = Unicode_EncodingNameToEnum(CodeSet_GetCurrentCodeSet());
   currentEncoding.store(enc);
   return enc;
}

extern "C" StringEncoding
Unicode_ResolveEncoding(StringEncoding encoding)
{
   return encoding == STRING_ENCODING_DEFAULT ? Unicode_GetCurrentEncoding() : encoding;
}

extern "C" bool
Unicode_IsEncodingValid(StringEncoding encoding)
{
   return encoding >= STRING_ENCODING_FIRST && encoding <= STRING_ENCODING_MAX_SPECIFIED;
}
