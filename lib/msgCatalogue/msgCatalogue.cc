/*
 * Message catalogues: the localised texts of the message ids, one
 * configuration dictionary per locale ("<libdir>/messages/<locale>/<name>.xlmq"),
 * installed into the message module, which looks texts up through it.
 */
#include "msgCatalogue/msgCatalogue.h"

#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "system/hostPath.h"
#include "text/msgList.h"
#include "core/safeAlloc.h"
#include "preferences/preference.h"
#include "string/str.h"
#include "unicode/unicodeBase.h"
#include "dictionary/dictionary.h"
#include "msg/msgCatalogueHooks.h"

namespace {

constexpr char kCatalogueExtension[] = "xlmq";

const char *DictionaryLookup(void *catalogue, const char *id)
{
   const char *none = nullptr;
   const char *const *value = static_cast<const char *const *>(
      Dictionary_Get(static_cast<Dictionary *>(catalogue), &none, DICT_STRING, id));
   return value != nullptr ? *value : nullptr;
}

void DictionaryRelease(void *catalogue)
{
   Dictionary_Free(static_cast<Dictionary *>(catalogue));
}

constexpr MsgCatalogueOps kDictionaryCatalogue = {DictionaryLookup, DictionaryRelease};

class CatalogueLock {
 public:
   CatalogueLock() { MsgCatalogue_Lock(); }
   ~CatalogueLock() { MsgCatalogue_Unlock(); }
   CatalogueLock(const CatalogueLock &) = delete;
   CatalogueLock &operator=(const CatalogueLock &) = delete;
};

void WarnCannotLoad(MsgList *messages, const char *path)
{
   MsgList_Log(messages);
   Warning("Cannot load message dictionary \"%s\".\n", path);
}

/* The built-in library directory, under the host-path root. */
char *DefaultLibdir()
{
   char *path = HostPath_Get(PREFERENCE_DEFAULT_LIBDIR);
   return path != nullptr ? path : Util_SafeStrdup(PREFERENCE_DEFAULT_LIBDIR);
}

}  // namespace

extern "C" {

void Msg_SetLocaleEx(const char *locale, const char *name, const char *dir)
{
   Log("%s: HostLocale=%s UserLocale=%s\n", "Msg_SetLocaleEx",
       Unicode_EncodingEnumToName(Unicode_GetCurrentEncoding()),
       locale != nullptr ? locale : "NULL");

   Dictionary *catalogue = nullptr;
   if (locale != nullptr) {
      char *libdir = nullptr;
      if (dir == nullptr) {
         char *fallback = DefaultLibdir();
         MsgPreferencePathFn preferenceGetPathName = MsgCatalogue_PreferencePath();
         if (preferenceGetPathName != nullptr) {
            libdir = preferenceGetPathName(fallback, "libdir");
            free(fallback);
         } else {
            libdir = fallback;
         }
         if (libdir == nullptr || libdir[0] == '\0') {
            Warning("Cannot determine message file path for locale \"%s\".\n", locale);
            free(libdir);
            return;
         }
         dir = libdir;
      }
      char *path = Str_SafeAsprintf(nullptr, "%s%smessages%s%s%s%s.%s", dir, "/", "/", locale,
                                    "/", name, kCatalogueExtension);
      free(libdir);

      catalogue = Dictionary_Create();
      MsgList *messages = nullptr;
      bool loaded = Dictionary_LoadFixedEncoding(catalogue, path, &messages);
      if (!loaded && strncmp(locale, "en", 2) != 0) {
         WarnCannotLoad(messages, path);
      }
      MsgList_Free(messages);
      free(path);
      if (!loaded) {
         Dictionary_Free(catalogue);
         return;
      }
   }
   MsgCatalogue_Install(catalogue, &kDictionaryCatalogue, locale);
}

void Msg_SetLocale(const char *locale, const char *name)
{
   Msg_SetLocaleEx(locale, name, nullptr);
}

bool Msg_LoadMessageFile(const char *locale, const char *path)
{
   if (path == nullptr) {
      return false;
   }
   CatalogueLock hold;
   MsgList *messages = nullptr;
   bool loaded;
   Dictionary *current = static_cast<Dictionary *>(MsgCatalogue_Current());
   if (current != nullptr) {
      loaded = Dictionary_LoadAppend(current, path, &messages);
   } else {
      Dictionary *catalogue = Dictionary_Create();
      loaded = Dictionary_LoadFixedEncoding(catalogue, path, &messages);
      if (loaded) {
         MsgCatalogue_Install(catalogue, &kDictionaryCatalogue, locale);
      } else {
         Dictionary_Free(catalogue);
      }
   }
   if (!loaded) {
      WarnCannotLoad(messages, path);
   }
   MsgList_Free(messages);
   return loaded;
}

}  // extern "C"
