/*
 * Error-number texts and locale.  Each number's text is built once and
 * published through LookupOrInsert into atomic tables whose entries are never
 * removed before Err_Exit, which is what makes the returned pointers stable.
 */
#include "core/err.h"

#include <errno.h>
#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "core/hashTable.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

// Caches error texts by number and works out the user's locale from setlocale and the environment.
// Err_Errno2String builds an ErrInfo on the first request, publishes it in the number table and
// then files the same ErrInfo under its text's address, which is what Err_String2Errno looks up.
// The locale functions return fresh copies: Locale_GetCurrent finds a name, and
// Locale_GetUserLanguage maps it to a language through kLanguages. Both tables are created on
// first use. The bucket count has to be a power of two, or HashTable_Alloc panics.
constexpr uint32_t kBuckets = 2048;
constexpr size_t kTextSize = 2048;

// Owned by the number table once published; the text table merely points at it.
struct ErrInfo {
   int number;
   char *text;
};

HashTable *gNumberTable;
HashTable *gTextTable;

// Serves as the number table's free function and also discards an entry that lost the race to be
// published.
void FreeErrInfo(void *p)
{
   ErrInfo *info = static_cast<ErrInfo *>(p);
   free(info->text);
   free(info);
}

HashTable *NumberTable()
{
   return HashTable_AllocOnce(&gNumberTable, kBuckets,
                              HASHTABLE_KEY_INTEGER | HASHTABLE_ATOMIC, FreeErrInfo);
}

HashTable *TextTable()
{
   // No free function here: the values belong to the number table, and freeing them from both
   // would free each twice.
   return HashTable_AllocOnce(&gTextTable, kBuckets, HASHTABLE_KEY_INTEGER | HASHTABLE_ATOMIC,
                              nullptr);
}

// Drops a UTF-8 sequence left incomplete at the end of text.
void CutIncompleteUtf8(char *text)
{
   size_t len = strlen(text);
   size_t i = len;
   // Steps back over continuation bytes (10xxxxxx) to reach the byte that should lead them.
   while (i > 0 && ((unsigned char)text[i - 1] & 0xC0) == 0x80) {
      i--;
   }
   if (i == 0) {
      return;
   }
   unsigned char lead = (unsigned char)text[i - 1];
   size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
   // For "a" E2 82 the lead E2 sits at index 1 and needs 3 bytes, but 3 - 1 = 2 are there, so the
   // text is cut to "a".
   if (need > 1 && len - (i - 1) < need) {
      text[i - 1] = '\0';
   }
}

// Passing NULL for %s is undefined, and both getenv and setlocale can return it.
const char *OrNull(const char *s)
{
   return s != nullptr ? s : "(null)";
}

struct LanguagePair {
   const char *language;
   const char *locale;
};

// Row order decides when a short name fits several rows: "zh" matches zh_CN before zh_TW is
// reached.
const LanguagePair kLanguages[] = {
   {"de", "de_AT"}, {"de", "de_BE"}, {"de", "de_CH"}, {"de", "de_DE"}, {"de", "de_LI"},
   {"de", "de_LU"}, {"es", "es_AR"}, {"es", "es_BO"}, {"es", "es_CL"}, {"es", "es_CO"},
   {"es", "es_CR"}, {"es", "es_CU"}, {"es", "es_DO"}, {"es", "es_EC"}, {"es", "es_ES"},
   {"es", "es_GT"}, {"es", "es_HN"}, {"es", "es_MX"}, {"es", "es_NI"}, {"es", "es_PA"},
   {"es", "es_PE"}, {"es", "es_PR"}, {"es", "es_PY"}, {"es", "es_SV"}, {"es", "es_US"},
   {"es", "es_UY"}, {"es", "es_VE"}, {"fr", "fr_BE"}, {"fr", "fr_CA"}, {"fr", "fr_CH"},
   {"fr", "fr_FR"}, {"fr", "fr_LU"}, {"it", "it_CH"}, {"it", "it_IT"}, {"ja", "ja_JP"},
   {"ko", "ko_KR"}, {"nl", "nl_AW"}, {"nl", "nl_BE"}, {"nl", "nl_NL"}, {"pt_BR", "pt_BR"},
   {"ru", "ru_RU"}, {"ru", "ru_UA"}, {"zh_CN", "zh_CN"}, {"zh_TW", "zh_TW"},
};

bool IsCOrPosix(const char *name)
{
   return strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
}

std::atomic<bool> gLocalStringLogged{false};

}  // namespace

extern "C" {

const char *Err_Errno2String(int number)
{
   // Saved because the table, allocation and strerror_r calls below may change errno, and callers
   // often log before they test it.
   int savedErrno = errno;
   HashTable *numbers = NumberTable();
   const void *key = HASHTABLE_INT_KEY((intptr_t)number);
   void *found;
   if (HashTable_Lookup(numbers, key, &found)) {
      errno = savedErrno;
      return static_cast<ErrInfo *>(found)->text;
   }

   char buffer[kTextSize];
   // This form of strerror_r returns the text, which may lie outside buffer, so the returned
   // pointer is used and not the buffer.
   const char *text = strerror_r(number, buffer, sizeof buffer);
   ErrInfo *info = static_cast<ErrInfo *>(Util_SafeMalloc(sizeof *info));
   info->number = number;
   info->text = Util_SafeStrdup(text);
   CutIncompleteUtf8(info->text);

   ErrInfo *stored = static_cast<ErrInfo *>(HashTable_LookupOrInsert(numbers, key, info));
   // Another thread may have published this number meanwhile; its entry wins, so that all callers
   // get the same address.
   if (stored != info) {
      FreeErrInfo(info);
   }
   // Winner and loser both register the stored entry, so neither returns a text whose address is
   // still unknown; the second insert changes nothing.
   HashTable_LookupOrInsert(TextTable(), HASHTABLE_INT_KEY((uintptr_t)stored->text), stored);
   errno = savedErrno;
   return stored->text;
}

const char *Err_ErrString(void)
{
   return Err_Errno2String(errno);
}

// Compares the address, not the characters: a copy of a text gives -1.
int Err_String2Errno(const char *string)
{
   void *found;
   if (string == nullptr ||
       !HashTable_Lookup(TextTable(), HASHTABLE_INT_KEY((uintptr_t)string), &found)) {
      return -1;
   }
   return static_cast<ErrInfo *>(found)->number;
}

void Err_Exit(void)
{
   // The borrowing table goes before the owning one. HashTable_Free accepts NULL, so a table that
   // was never created does no harm.
   HashTable_Free(gTextTable);
   gTextTable = nullptr;
   HashTable_Free(gNumberTable);
   gNumberTable = nullptr;
}

char *Locale_GetCurrent(int category)
{
   const char *current = setlocale(category, nullptr);
   if (current == nullptr) {
      Panic_HookLog(PANIC_LOG_LEVEL_INFO, "LOCALE cannot get initial locale for category %d.",
                    category);
      return nullptr;
   }
   // A name other than C or POSIX means a locale has already been set, and it is reported as it
   // stands.
   if (!IsCOrPosix(current)) {
      return Util_SafeStrdup(current);
   }
   // Copied because the next setlocale call may overwrite the string; the copy is needed to
   // restore the locale below.
   char *saved = Util_SafeStrdup(current);
   // The empty name selects the locale the environment asks for. The switch affects the whole
   // process until it is undone below.
   const char *chosen = setlocale(category, "");
   char *result = nullptr;
   if (chosen == nullptr) {
      Panic_HookLog(PANIC_LOG_LEVEL_INFO, "LOCALE cannot set default locale for category %d.",
                    category);
   } else if (!IsCOrPosix(chosen)) {
      result = Util_SafeStrdup(chosen);
   }
   setlocale(category, saved);
   free(saved);
   return result;
}

char *Locale_GetUserLanguage(void)
{
   char *locale = Locale_GetCurrent(LC_MESSAGES);
   if (locale == nullptr) {
      return nullptr;
   }
   // Drops the encoding: "de_DE.UTF-8" leaves 5 characters, which miss "de" but match "de_DE",
   // giving "de".
   size_t prefixLen = strcspn(locale, ".");
   const char *language = nullptr;
   for (const LanguagePair &pair : kLanguages) {
      if (prefixLen == 0) {
         break;  // an empty prefix would match every row
      }
      if (strncasecmp(locale, pair.language, prefixLen) == 0 ||
          strncasecmp(locale, pair.locale, prefixLen) == 0) {
         language = pair.language;
         break;
      }
   }
   Panic_HookLog(PANIC_LOG_LEVEL_INFO, "LOCALE %s -> %s", locale,
                 language != nullptr ? language : "NULL");
   free(locale);
   return language != nullptr ? Util_SafeStrdup(language) : nullptr;
}

char *Locale_GetNumericLocale(void)
{
   return Locale_GetCurrent(LC_NUMERIC);
}

char *Locale_Errno2LocalString(int number)
{
   static const char kName[] = "Locale_Errno2LocalString";
   // The exchange lets exactly one caller see false, so the locale is logged once per process.
   if (!gLocalStringLogged.exchange(true)) {
      Panic_HookLog(PANIC_LOG_LEVEL_INFO, "%s: \"%s\" locale found. LC_ALL=%s, LANG=%s", kName,
                    OrNull(setlocale(LC_ALL, nullptr)), OrNull(getenv("LC_ALL")),
                    OrNull(getenv("LANG")));
      Panic_HookLog(PANIC_LOG_LEVEL_INFO, "%s: locale(LC_ALL)=%s locale(LC_MESSAGES)=%s",
                    kName, OrNull(setlocale(LC_ALL, nullptr)),
                    OrNull(setlocale(LC_MESSAGES, nullptr)));
   }
   // Builds a separate locale object from the environment, leaving the process locale untouched.
   locale_t loc = newlocale(LC_MESSAGES_MASK, "", (locale_t)0);
   if (loc != (locale_t)0) {
      int savedErrno = errno;
      const char *text = strerror_l(number, loc);
      // Copied before freelocale, since the text may belong to the locale object.
      char *copy = text != nullptr && text[0] != '\0' ? Util_SafeStrdup(text) : nullptr;
      freelocale(loc);
      errno = savedErrno;
      if (copy != nullptr) {
         return copy;
      }
   }
   // The cached text must not be freed by callers, so they get a copy.
   return Util_SafeStrdup(Err_Errno2String(number));
}

}  // extern "C"
