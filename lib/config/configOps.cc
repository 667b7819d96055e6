/*
 * The configuration accessor tables: one over a Dictionary (every slot hands
 * its key to the dictionary as a plain entry name, never read as a format)
 * and prefixed views that forward to a parent table.
 *
 * Invariant of a view: keyBuffer always starts with the view's own prefix;
 * a call writes its key behind it (or refuses a key that does not fit) and
 * hands the buffer to the parent, which puts its own prefix in front.
 */
#include "config/configOps.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <set>
#include <string>

#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "string/str.h"
#include "string/strutil.h"

namespace {

/* ---- The table over a dictionary ---- */

/* The key goes to the dictionary as the entry's name, whole: no format
 * reads it and no fixed buffer cuts it, so a long name is set, read and
 * removed like any other (a formatted-key call would drop it). */
template <typename T, DictValueType type>
T Get(ConfigOps *o, T defaultValue, const char *k)
{
   return *(const T *)Dictionary_Get(o->dict, &defaultValue, type, k);
}

template <DictValueType type>
char *GetText(ConfigOps *o, const char *defaultText, const char *k)
{
   const char *text = Get<const char *, type>(o, defaultText, k);
   return text != NULL ? Util_SafeStrdup(text) : NULL;
}

template <typename T, DictValueType type>
void Set(ConfigOps *o, T value, const char *k)
{
   Dictionary_Set(o->dict, &value, type, k);
}

char *GetChoice(ConfigOps *o, const char *defaultText, const char *const *choices,
                const char *k)
{
   const char *choice = DictionaryGetChoice(o->dict, defaultText, choices, k, NULL);
   return choice != NULL ? Util_SafeStrdup(choice) : NULL;
}

const ConfigOps kDictTable = {
   NULL,
   NULL,
   GetText<DICT_STRING>,
   GetText<DICT_STRING | DICT_PLAIN>,
   GetText<DICT_STRING | DICT_ENCRYPTED>,
   Set<const char *, DICT_STRING>,
   Set<const char *, DICT_STRING | DICT_PLAIN>,
   Set<const char *, DICT_STRING | DICT_ENCRYPTED>,
   GetChoice,
   Get<int32_t, DICT_INT32>,
   Set<int32_t, DICT_INT32>,
   Get<int64_t, DICT_INT64>,
   Set<int64_t, DICT_INT64>,
   Get<bool, DICT_BOOL>,
   Get<bool, DICT_BOOL | DICT_PLAIN>,
   Get<bool, DICT_BOOL | DICT_ENCRYPTED>,
   Set<bool, DICT_BOOL>,
   Set<bool, DICT_BOOL | DICT_PLAIN>,
   Set<bool, DICT_BOOL | DICT_ENCRYPTED>,
   Get<double, DICT_DOUBLE>,
   Set<double, DICT_DOUBLE>,
   Set<const char *, DICT_RAW>,
   [](ConfigOps *o, const char *k) { return Dictionary_IsUnset(o->dict, k); },
   [](ConfigOps *o, const char *k) { return Dictionary_IsDefined(o->dict, k); },
   [](ConfigOps *o, const char *k) { return Dictionary_Unset(o->dict, k); },
   [](ConfigOps *o, const char *p) { return Dictionary_UnsetPrefix(o->dict, p); },
   [](ConfigOps *o, DictionaryIterateFn fn, void *data, bool includeDefaults) {
      return Dictionary_Iterate(o->dict, fn, data, includeDefaults);
   },
   /* A table over a dictionary answers for the dictionary. */
   [](ConfigOps *o) { return Dictionary_IsModified(o->dict); },
};

/* ---- Views ---- */

/* The view's buffer holding prefix and key, or NULL (with a warning) when
 * the combination does not fit. */
const char *ViewKey(ConfigOps *ops, const char *key)
{
   ConfigOpsView *view = ops->view;
   size_t length = strlen(key);
   if (view->broken || view->prefixLength + length >= sizeof view->keyBuffer) {
      Warning("ConfigOps: key \"%.*s%.64s\" does not fit in %u bytes; refused.\n",
              (int)view->prefixLength, view->keyBuffer, key,
              (unsigned)sizeof view->keyBuffer);
      return NULL;
   }
   memcpy(view->keyBuffer + view->prefixLength, key, length + 1);
   return view->keyBuffer;
}

ConfigOps *Parent(ConfigOps *ops)
{
   return ops->view->parent;
}

char *CopyOf(const char *text)
{
   return text != NULL ? Util_SafeStrdup(text) : NULL;
}

/* The prefix every full entry name under this view starts with (the
 * prefixes of the views below it in front of its own). */
std::string FullPrefix(const ConfigOps *ops)
{
   std::string prefix;
   for (; ops != NULL && ops->view != NULL; ops = ops->view->parent) {
      prefix.insert(0, ops->view->keyBuffer, ops->view->prefixLength);
   }
   return prefix;
}

struct IterateFilter {
   DictionaryIterateFn fn;
   void *clientData;
   std::string prefix;   /* less its last byte */
   int count;
};

void FilterOne(const char *name, const char *value, bool encrypted, int, void *data)
{
   IterateFilter *filter = (IterateFilter *)data;
   if (strncasecmp(name, filter->prefix.c_str(), filter->prefix.size()) == 0) {
      filter->fn(name, value, encrypted, filter->count++, filter->clientData);
   }
}

#define VIEW_KEY_OR(fallback)                    \
   const char *full = ViewKey(o, k);             \
   if (full == NULL) {                           \
      return fallback;                           \
   }                                             \
   ConfigOps *p = Parent(o)

const ConfigOps kViewTable = {
   NULL,
   NULL,
   [](ConfigOps *o, const char *d, const char *k) {
      VIEW_KEY_OR(CopyOf(d));
      return p->GetString(p, d, full);
   },
   [](ConfigOps *o, const char *d, const char *k) {
      VIEW_KEY_OR(CopyOf(d));
      return p->GetStringPlain(p, d, full);
   },
   [](ConfigOps *o, const char *d, const char *k) {
      VIEW_KEY_OR(CopyOf(d));
      return p->GetStringEncrypted(p, d, full);
   },
   [](ConfigOps *o, const char *v, const char *k) {
      VIEW_KEY_OR();
      p->SetString(p, v, full);
   },
   [](ConfigOps *o, const char *v, const char *k) {
      VIEW_KEY_OR();
      p->SetStringPlain(p, v, full);
   },
   [](ConfigOps *o, const char *v, const char *k) {
      VIEW_KEY_OR();
      p->SetStringEncrypted(p, v, full);
   },
   [](ConfigOps *o, const char *d, const char *const *c, const char *k) {
      VIEW_KEY_OR(CopyOf(d));
      return p->GetChoice(p, d, c, full);
   },
   [](ConfigOps *o, int32_t d, const char *k) {
      VIEW_KEY_OR(d);
      return p->GetInt(p, d, full);
   },
   [](ConfigOps *o, int32_t v, const char *k) {
      VIEW_KEY_OR();
      p->SetInt(p, v, full);
   },
   [](ConfigOps *o, int64_t d, const char *k) {
      VIEW_KEY_OR(d);
      return p->GetInt64(p, d, full);
   },
   [](ConfigOps *o, int64_t v, const char *k) {
      VIEW_KEY_OR();
      p->SetInt64(p, v, full);
   },
   [](ConfigOps *o, bool d, const char *k) {
      VIEW_KEY_OR(d);
      return p->GetBool(p, d, full);
   },
   [](ConfigOps *o, bool d, const char *k) {
      VIEW_KEY_OR(d);
      return p->GetBoolPlain(p, d, full);
   },
   [](ConfigOps *o, bool d, const char *k) {
      VIEW_KEY_OR(d);
      return p->GetBoolEncrypted(p, d, full);
   },
   [](ConfigOps *o, bool v, const char *k) {
      VIEW_KEY_OR();
      p->SetBool(p, v, full);
   },
   [](ConfigOps *o, bool v, const char *k) {
      VIEW_KEY_OR();
      p->SetBoolPlain(p, v, full);
   },
   [](ConfigOps *o, bool v, const char *k) {
      VIEW_KEY_OR();
      p->SetBoolEncrypted(p, v, full);
   },
   [](ConfigOps *o, double d, const char *k) {
      VIEW_KEY_OR(d);
      return p->GetDouble(p, d, full);
   },
   [](ConfigOps *o, double v, const char *k) {
      VIEW_KEY_OR();
      p->SetDouble(p, v, full);
   },
   [](ConfigOps *o, const char *v, const char *k) {
      VIEW_KEY_OR();
      p->SetRaw(p, v, full);
   },
   [](ConfigOps *o, const char *k) {
      VIEW_KEY_OR(true);
      return p->IsUnset(p, full);
   },
   [](ConfigOps *o, const char *k) {
      VIEW_KEY_OR(false);
      return p->IsDefined(p, full);
   },
   [](ConfigOps *o, const char *k) {
      VIEW_KEY_OR(false);
      return p->Unset(p, full);
   },
   /* Whatever prefix is given, a view removes everything under itself. */
   [](ConfigOps *o, const char *) {
      const char *k = "";
      VIEW_KEY_OR(false);
      return p->UnsetPrefix(p, full);
   },
   [](ConfigOps *o, DictionaryIterateFn fn, void *data, bool includeDefaults) {
      if (o->view->broken) {
         return 0;
      }
      IterateFilter filter = {fn, data, FullPrefix(o), 0};
      if (!filter.prefix.empty()) {
         filter.prefix.pop_back();
      }
      ConfigOps *p = Parent(o);
      p->Iterate(p, FilterOne, &filter, includeDefaults);
      return filter.count;
   },
   [](ConfigOps *o) {
      ConfigOps *p = Parent(o);
      return p->IsModified(p);
   },
};

#undef VIEW_KEY_OR

void JoinedKey(std::string *out, const char *group, const char *key)
{
   *out = group != NULL ? std::string(group) + "." + key : std::string(key);
}

}  // namespace

extern "C" {

ConfigOps *ConfigOps_CreateForDict(Dictionary *dict)
{
   ConfigOps *ops = (ConfigOps *)Util_SafeMalloc(sizeof *ops);
   *ops = kDictTable;
   ops->dict = dict;
   return ops;
}

ConfigOps *ConfigOps_CreateDict(void)
{
   return ConfigOps_CreateForDict(Dictionary_Create());
}

ConfigOps *ConfigOps_CreatePrefixed(ConfigOps *parent, const char *prefixFormat, ...)
{
   ConfigOpsView *view = (ConfigOpsView *)Util_SafeCalloc(1, sizeof *view);
   view->parent = parent;
   va_list args;
   va_start(args, prefixFormat);
   int length = Str_Vsnprintf(view->keyBuffer, sizeof view->keyBuffer, prefixFormat, args);
   va_end(args);
   if (length < 0) {
      Warning("%s: prefix \"%.64s...\" does not fit in %u bytes; every key is refused.\n",
              "ConfigOps_CreatePrefixed", view->keyBuffer,
              (unsigned)sizeof view->keyBuffer);
      view->broken = true;
      view->keyBuffer[0] = '\0';
      length = 0;
   }
   view->prefixLength = (size_t)length;

   ConfigOps *ops = (ConfigOps *)Util_SafeMalloc(sizeof *ops);
   *ops = kViewTable;
   ops->view = view;
   return ops;
}

void ConfigOps_Free(ConfigOps *ops)
{
   VERIFY(ops != NULL);
   free(ops->view);
   free(ops);
}

void ConfigOps_FreeDict(ConfigOps *ops)
{
   VERIFY(ops != NULL && ops->view == NULL);
   Dictionary_Free(ops->dict);
   free(ops);
}

void ConfigOps_SetBoolOrRemove(ConfigOps *ops, const char *group, const char *key,
                               bool defaultValue, bool value)
{
   std::string k;
   JoinedKey(&k, group, key);
   if (value == defaultValue) {
      ops->Unset(ops, k.c_str());
   } else {
      ops->SetBool(ops, value, k.c_str());
   }
}

void ConfigOps_SetIntOrRemove(ConfigOps *ops, const char *group, const char *key,
                              int32_t defaultValue, int32_t value)
{
   std::string k;
   JoinedKey(&k, group, key);
   if (value == defaultValue) {
      ops->Unset(ops, k.c_str());
   } else {
      ops->SetInt(ops, value, k.c_str());
   }
}

void ConfigOps_SetInt64OrRemove(ConfigOps *ops, const char *group, const char *key,
                                int64_t defaultValue, int64_t value)
{
   std::string k;
   JoinedKey(&k, group, key);
   if (value == defaultValue) {
      ops->Unset(ops, k.c_str());
   } else {
      ops->SetInt64(ops, value, k.c_str());
   }
}

void ConfigOps_SetDoubleOrRemove(ConfigOps *ops, const char *group, const char *key,
                                 double defaultValue, double value)
{
   std::string k;
   JoinedKey(&k, group, key);
   if (value == defaultValue) {   /* ordered-equal: a NaN is stored */
      ops->Unset(ops, k.c_str());
   } else {
      ops->SetDouble(ops, value, k.c_str());
   }
}

void ConfigOps_SetStringOrRemoveEx(ConfigOps *ops, const char *group, const char *key,
                                   const char *defaultText, const char *value,
                                   ConfigOpsSetStringFn setter)
{
   std::string k;
   JoinedKey(&k, group, key);
   bool same = (value == NULL && defaultText == NULL) ||
               (value != NULL && defaultText != NULL && strcmp(value, defaultText) == 0);
   if (same) {
      ops->Unset(ops, k.c_str());
   } else {
      setter(ops, value != NULL ? value : "", k.c_str());
   }
}

void ConfigOps_SetStringOrRemove(ConfigOps *ops, const char *group, const char *key,
                                 const char *defaultText, const char *value)
{
   ConfigOps_SetStringOrRemoveEx(ops, group, key, defaultText, value, ops->SetString);
}

void ConfigOps_SetStringPlainOrRemove(ConfigOps *ops, const char *group, const char *key,
                                      const char *defaultText, const char *value)
{
   ConfigOps_SetStringOrRemoveEx(ops, group, key, defaultText, value, ops->SetStringPlain);
}

void ConfigOps_SetStringEncryptedOrRemove(ConfigOps *ops, const char *group,
                                          const char *key, const char *defaultText,
                                          const char *value)
{
   ConfigOps_SetStringOrRemoveEx(ops, group, key, defaultText, value,
                                 ops->SetStringEncrypted);
}

bool ConfigOps_Remove(ConfigOps *ops, const char *group, const char *key)
{
   std::string k;
   JoinedKey(&k, group, key);
   return ops->Unset(ops, k.c_str());
}

bool ConfigOps_RemoveGroup(ConfigOps *ops, const char *group)
{
   std::string prefix = std::string(group) + ".";
   return ops->UnsetPrefix(ops, prefix.c_str());
}

}  // extern "C"

namespace {

struct NumberedKeys {
   const char *word;
   const char *member;
   uint32_t last;
   int64_t below;
   std::set<uint32_t> numbers;
};

void CollectNumbered(const char *name, const char *, bool, int, void *data)
{
   NumberedKeys *keys = static_cast<NumberedKeys *>(data);
   size_t wordLength = strlen(keys->word);
   if (name == NULL || strncasecmp(name, keys->word, wordLength) != 0) {
      return;
   }
   const char *digits = name + wordLength;
   if (digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && digits[1] != '.')) {
      return;
   }
   uint64_t value = 0;
   const char *c = digits;
   for (; *c >= '0' && *c <= '9'; c++) {
      value = value * 10 + (uint64_t)(*c - '0');
      if (value > keys->last) {
         return;
      }
   }
   if (*c != '.' || strcasecmp(c + 1, keys->member) != 0 || (int64_t)value >= keys->below) {
      return;
   }
   keys->numbers.insert((uint32_t)value);
}

}  // namespace

extern "C" {

uint32_t *ConfigOps_NumberedKeys(ConfigOps *ops, const char *word, const char *member,
                                 uint32_t last, int64_t below, bool includeDefaults,
                                 size_t *count)
{
   *count = 0;
   NumberedKeys keys{word, member, last, below, {}};
   if (below > 0) {
      ops->Iterate(ops, CollectNumbered, &keys, includeDefaults);
   }
   if (keys.numbers.empty()) {
      return NULL;
   }
   uint32_t *numbers = (uint32_t *)Util_SafeMalloc(keys.numbers.size() * sizeof *numbers);
   for (uint32_t n : keys.numbers) {
      numbers[(*count)++] = n;
   }
   return numbers;
}

}  // extern "C"
