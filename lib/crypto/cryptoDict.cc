/*
 * CryptoDict: ordered name=value texts and their escaped text form (the
 * grammar is in cryptoDict.h).  Entries keep insertion order; a name occurs
 * once.  Every name and value text is wiped before it is freed, since values
 * carry keys.  Lookups are linear: dictionaries hold a handful of entries.
 */
#include <cstdlib>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "crypto/cryptoInt.h"
#include "string/strChar.h"

using cryptoint::SecretBuffer;

namespace {

// Keeps a list of owned name and value strings and converts it to and from text. Import runs
// Parse, which splits the text into entries, decodes both halves with Unescape and hands the
// strings to Append; Export walks the list and writes it back through AppendEscaped. The Base64
// and decimal accessors are layers over Lookup and Set. Values returned by Lookup, Get and
// GetEntry still belong to the dictionary and are gone once that name is set again or unset, or
// the dictionary is freed.
struct Entry {
   char *name;
   char *value;
};

char *CopyText(const char *text, size_t length)
{
   char *copy = static_cast<char *>(malloc(length + 1));
   if (copy != nullptr) {
      std::memcpy(copy, text, length);
      copy[length] = '\0';
   }
   return copy;
}

void FreeEntry(Entry &e)
{
   Crypto_FreeSecretString(e.name);
   Crypto_FreeSecretString(e.value);
   e.name = nullptr;
   e.value = nullptr;
}

// Takes an unsigned byte so that bytes from 0x80 up, as in UTF-8 text, count as ordinary; as
// signed characters they would be negative and fall below 0x20.
bool IsControl(uint8_t c)
{
   return c < 0x20 || c == 0x7f;
}

// '=' needs an escape only in names, because Parse splits at the first one: "a=b=c" reads as name
// "a" and value "b=c".
bool NeedsEscape(uint8_t c, bool isName)
{
   return c == '%' || c == ';' || IsControl(c) || (isName && c == '=');
}

bool AppendEscaped(SecretBuffer &out, const char *text, bool isName)
{
   static const char hex[] = "0123456789ABCDEF";
   for (const uint8_t *p = reinterpret_cast<const uint8_t *>(text); *p != '\0'; p++) {
      if (!NeedsEscape(*p, isName)) {
         if (!out.AppendByte(*p)) {
            return false;
         }
         continue;
      }
      // The high digit comes first: ';' is 0x3B and becomes "%3B".
      uint8_t escaped[3] = {'%', static_cast<uint8_t>(hex[*p >> 4]),
                            static_cast<uint8_t>(hex[*p & 0xf])};
      if (!out.Append(escaped, sizeof escaped)) {
         return false;
      }
   }
   return true;
}

/* Decodes one escaped name or value; raw "%" must start an escape, raw
 * control bytes and escaped NULs are refused. */
CryptoError Unescape(const char *text, size_t length, char **out)
{
   *out = nullptr;
   SecretBuffer buffer;
   for (size_t i = 0; i < length; i++) {
      uint8_t c = static_cast<uint8_t>(text[i]);
      // This tests the raw byte only; a control character written as an escape, such as "%0A", is
      // accepted below.
      if (IsControl(c)) {
         return CRYPTO_ERROR_INVALID_OPERATION;
      }
      if (c == '%') {
         // An escape takes three characters with its '%', so a text ending in "%4" is refused
         // before anything past length is read.
         if (length - i < 3) {
            return CRYPTO_ERROR_INVALID_OPERATION;
         }
         int h = Str_HexDigitValue(text[i + 1]);
         int l = Str_HexDigitValue(text[i + 2]);
         // "%00" is refused because the result is a NUL-terminated string and would be cut short
         // there.
         if (h < 0 || l < 0 || (h == 0 && l == 0)) {
            return CRYPTO_ERROR_INVALID_OPERATION;
         }
         // "%3D" gives h = 3 and l = 13, so 0x3D, which is '='. Adding 2 to i, plus the loop's own
         // step, moves past all three characters.
         c = static_cast<uint8_t>(h << 4 | l);
         i += 2;
      }
      if (!buffer.AppendByte(c)) {
         return CRYPTO_ERROR_NOMEM;
      }
   }
   *out = buffer.DetachString(nullptr);
   return *out == nullptr ? CRYPTO_ERROR_NOMEM : CRYPTO_ERROR_SUCCESS;
}

}  // namespace

struct CryptoDict {
   std::vector<Entry> entries;

   ~CryptoDict()
   {
      for (Entry &e : entries) {
         FreeEntry(e);
      }
   }

   Entry *Find(const char *name)
   {
      for (Entry &e : entries) {
         if (std::strcmp(e.name, name) == 0) {
            return &e;
         }
      }
      return nullptr;
   }

   const Entry *Find(const char *name) const
   {
      return const_cast<CryptoDict *>(this)->Find(name);
   }

   /* Takes ownership of both texts, also on failure. */
   CryptoError Append(char *name, char *value)
   {
      try {
         // Growing the vector moves the Entry records but not the strings they point at, so
         // pointers from Lookup and the views held by Parse stay valid.
         entries.push_back(Entry{name, value});
      } catch (const std::bad_alloc &) {
         Entry e{name, value};
         FreeEntry(e);
         return CRYPTO_ERROR_NOMEM;
      }
      return CRYPTO_ERROR_SUCCESS;
   }
};

namespace {

/* Parses the text into an empty dictionary. */
CryptoError Parse(CryptoDict *dict, const char *text, size_t length)
{
   // One terminating NUL may be counted in length; a NUL anywhere else makes the import fail.
   if (length > 0 && text[length - 1] == '\0') {
      length--;
   }
   if (length > CRYPTODICT_MAX_TEXT) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   std::unordered_set<std::string_view> seen;
   size_t i = 0;
   while (i < length) {
      size_t end = i;
      while (end < length && text[end] != ';' && text[end] != '\n') {
         end++;
      }
      size_t next = end + 1;
      // A CR is dropped only right before a line feed. Before ';' or at the end of the text it
      // stays in the entry, which is then refused. next was computed first and still points past
      // the line feed.
      if (end < length && text[end] == '\n' && end > i && text[end - 1] == '\r') {
         end--;
      }
      // Empty pieces are skipped, so "a=1;;b=2;" gives two entries.
      if (end > i) {
         const char *eq = static_cast<const char *>(std::memchr(text + i, '=', end - i));
         // An entry needs '=' and a non-empty name; an empty value, as in "a=", is allowed.
         if (eq == nullptr || eq == text + i) {
            return CRYPTO_ERROR_INVALID_OPERATION;
         }
         char *name = nullptr;
         char *value = nullptr;
         CryptoError err = Unescape(text + i, static_cast<size_t>(eq - (text + i)), &name);
         if (err == CRYPTO_ERROR_SUCCESS) {
            err = Unescape(eq + 1, static_cast<size_t>(text + end - (eq + 1)), &value);
         }
         if (err == CRYPTO_ERROR_SUCCESS) {
            try {
               // Names are compared after decoding, so "a" and "%61" are duplicates and the import
               // fails. The set spares a linear search of the dictionary for each entry.
               if (!seen.insert(std::string_view(name)).second) {
                  err = CRYPTO_ERROR_INVALID_OPERATION;
               }
            } catch (const std::bad_alloc &) {
               err = CRYPTO_ERROR_NOMEM;
            }
         }
         if (err != CRYPTO_ERROR_SUCCESS) {
            Crypto_FreeSecretString(name);
            Crypto_FreeSecretString(value);
            return err;
         }
         /* The set holds views of names the dictionary owns from here on. */
         err = dict->Append(name, value);
         // Append has already freed both strings on failure; freeing them here again would be a
         // double free.
         if (err != CRYPTO_ERROR_SUCCESS) {
            return err;
         }
      }
      i = next;
   }
   return CRYPTO_ERROR_SUCCESS;
}

}  // namespace

extern "C" {

CryptoError CryptoDict_Create(CryptoDict **dict)
{
   *dict = new (std::nothrow) CryptoDict;
   return *dict == nullptr ? CRYPTO_ERROR_NOMEM : CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDict_CreateAndImport(const char *text, size_t length, CryptoDict **dict)
{
   *dict = nullptr;
   // A null text of length 0 is accepted and gives an empty dictionary.
   if (text == nullptr && length > 0) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   CryptoDict *d = new (std::nothrow) CryptoDict;
   if (d == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = Parse(d, text, length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      // The destructor also wipes and frees the entries parsed before the failure.
      delete d;
      return err;
   }
   *dict = d;
   return CRYPTO_ERROR_SUCCESS;
}

void CryptoDict_Free(CryptoDict *dict)
{
   delete dict;
}

bool CryptoDict_Lookup(const CryptoDict *dict, const char *name, const char **value)
{
   const Entry *e = name == nullptr ? nullptr : dict->Find(name);
   if (e == nullptr) {
      return false;
   }
   if (value != nullptr) {
      *value = e->value;
   }
   return true;
}

// A missing name and an empty value both give ""; use CryptoDict_Lookup to tell them apart.
const char *CryptoDict_Get(const CryptoDict *dict, const char *name)
{
   const char *value = nullptr;
   return CryptoDict_Lookup(dict, name, &value) ? value : "";
}

char *CryptoDict_GetCopy(const CryptoDict *dict, const char *name)
{
   const char *value = nullptr;
   if (!CryptoDict_Lookup(dict, name, &value)) {
      return nullptr;
   }
   return CopyText(value, std::strlen(value));
}

CryptoError CryptoDict_Set(CryptoDict *dict, const char *name, const char *value)
{
   if (name == nullptr || name[0] == '\0' || value == nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // Copied before the old value is freed, so value may point into the entry being replaced, and a
   // failed allocation leaves the old value in place.
   char *copy = CopyText(value, std::strlen(value));
   if (copy == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   Entry *e = dict->Find(name);
   if (e != nullptr) {
      Crypto_FreeSecretString(e->value);
      e->value = copy;
      return CRYPTO_ERROR_SUCCESS;
   }
   char *nameCopy = CopyText(name, std::strlen(name));
   if (nameCopy == nullptr) {
      Crypto_FreeSecretString(copy);
      return CRYPTO_ERROR_NOMEM;
   }
   return dict->Append(nameCopy, copy);
}

// Removing a name that is not there counts as success. Later entries move down one index and keep
// their order.
CryptoError CryptoDict_Unset(CryptoDict *dict, const char *name)
{
   if (name == nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   for (auto it = dict->entries.begin(); it != dict->entries.end(); ++it) {
      if (std::strcmp(it->name, name) == 0) {
         FreeEntry(*it);
         dict->entries.erase(it);
         // erase invalidates the iterator, so the loop has to stop here; names are unique, so
         // there is no second match to find.
         break;
      }
   }
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDict_GetBase64(const CryptoDict *dict, const char *name, uint8_t **bytes,
                                 size_t *length)
{
   *bytes = nullptr;
   *length = 0;
   const char *value = nullptr;
   if (!CryptoDict_Lookup(dict, name, &value)) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   return cryptoint::Base64Decode(value, bytes, length);
}

CryptoError CryptoDict_SetBase64(CryptoDict *dict, const char *name, const uint8_t *bytes,
                                 size_t length)
{
   char *text = cryptoint::Base64Encode(bytes, length);
   if (text == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = CryptoDict_Set(dict, name, text);
   // Set made its own copy, so this one is wiped whether or not Set succeeded; it can encode key
   // bytes.
   Crypto_FreeSecretString(text);
   return err;
}

CryptoError CryptoDict_GetUint64(const CryptoDict *dict, const char *name, uint64_t *value)
{
   *value = 0;
   const char *text = nullptr;
   if (!CryptoDict_Lookup(dict, name, &text)) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   if (*text == '\0') {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   uint64_t v = 0;
   for (const char *p = text; *p != '\0'; p++) {
      if (*p < '0' || *p > '9') {
         return CRYPTO_ERROR_INVALID_OPERATION;
      }
      uint64_t digit = static_cast<uint64_t>(*p - '0');
      // Tests for overflow before multiplying. With v = 1844674407370955161 a last digit of 5
      // gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and
      // is refused.
      if (v > (UINT64_MAX - digit) / 10) {
         return CRYPTO_ERROR_INVALID_OPERATION;
      }
      v = v * 10 + digit;
   }
   *value = v;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoDict_SetUint64(CryptoDict *dict, const char *name, uint64_t value)
{
   // UINT64_MAX has 20 digits, so 24 bytes hold them and the NUL. The digits are filled in from
   // the end, lowest first.
   char text[24];
   char *p = text + sizeof text - 1;
   *p = '\0';
   // The body runs at least once, so that 0 is written as "0" and not as an empty text.
   do {
      *--p = static_cast<char>('0' + value % 10);
      value /= 10;
   } while (value != 0);
   return CryptoDict_Set(dict, name, p);
}

size_t CryptoDict_Count(const CryptoDict *dict)
{
   return dict->entries.size();
}

bool CryptoDict_GetEntry(const CryptoDict *dict, size_t index, const char **name,
                         const char **value)
{
   if (index >= dict->entries.size()) {
      return false;
   }
   *name = dict->entries[index].name;
   *value = dict->entries[index].value;
   return true;
}

CryptoError CryptoDict_Export(const CryptoDict *dict, bool lineFeeds, char **text, size_t *length)
{
   *text = nullptr;
   *length = 0;
   SecretBuffer out;
   bool first = true;
   for (const Entry &e : dict->entries) {
      // The compact form puts ';' between entries, the other form ends each entry with a line
      // feed: a = "1" and b = "x;y" give "a=1;b=x%3By", or two lines. Parse reads both.
      if (!lineFeeds && !first && !out.AppendByte(';')) {
         return CRYPTO_ERROR_NOMEM;
      }
      first = false;
      if (!AppendEscaped(out, e.name, true) || !out.AppendByte('=') ||
          !AppendEscaped(out, e.value, false) || (lineFeeds && !out.AppendByte('\n'))) {
         return CRYPTO_ERROR_NOMEM;
      }
   }
   *text = out.DetachString(length);
   return *text == nullptr ? CRYPTO_ERROR_NOMEM : CRYPTO_ERROR_SUCCESS;
}

}  // extern "C"
