/*
 * ConfigOps: the table of typed accessors through which configuration back
 * ends read and change a VM configuration without knowing where it lives.
 * One builder wraps a Dictionary; another makes a view that puts a fixed key
 * prefix ("sound.", "ethernet0.") in front of every key and forwards to a
 * parent table, so that a device back end works with short keys.  Views
 * stack.
 *
 * Every slot takes the table first.  A key is a plain entry name, never a
 * format.  A view's key buffer is reused on every call: one caller at a time.
 * A key that does not fit a view's buffer (prefix and key, 131 bytes) is
 * refused, never cut: getters answer their default (texts as a new copy),
 * setters change nothing, IsUnset answers TRUE, IsDefined and Unset FALSE;
 * a warning is logged.  The same holds for every key of a view made with a
 * prefix that does not fit.
 *
 * The store-or-remove helpers keep configuration files free of defaults: a
 * value equal to its default removes the key instead of storing it.
 */
#ifndef CONFIG_CONFIGOPS_H
#define CONFIG_CONFIGOPS_H

#include <stdbool.h>
#include <stdint.h>

#include "dictionary/dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CONFIGOPS_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define CONFIGOPS_PRINTF(fmt, args)
#endif

typedef struct ConfigOps ConfigOps;

/* The prefix record of a view. */
#define CONFIGOPS_KEY_SIZE 132
typedef struct ConfigOpsView {
   size_t prefixLength;            /* bytes of the formatted prefix */
   char keyBuffer[CONFIGOPS_KEY_SIZE];   /* prefix, then the key of the call */
   ConfigOps *parent;              /* not owned */
   bool broken;                    /* the prefix did not fit: every key is refused */
} ConfigOpsView;

struct ConfigOps {
   Dictionary *dict;               /* NULL in a view */
   ConfigOpsView *view;            /* NULL in a table over a dictionary */

   char *(*GetString)(ConfigOps *ops, const char *defaultText, const char *key);
   char *(*GetStringPlain)(ConfigOps *ops, const char *defaultText, const char *key);
   char *(*GetStringEncrypted)(ConfigOps *ops, const char *defaultText, const char *key);
   void (*SetString)(ConfigOps *ops, const char *text, const char *key);
   void (*SetStringPlain)(ConfigOps *ops, const char *text, const char *key);
   void (*SetStringEncrypted)(ConfigOps *ops, const char *text, const char *key);
   char *(*GetChoice)(ConfigOps *ops, const char *defaultText, const char *const *choices,
                      const char *key);
   int32_t (*GetInt)(ConfigOps *ops, int32_t defaultValue, const char *key);
   void (*SetInt)(ConfigOps *ops, int32_t value, const char *key);
   int64_t (*GetInt64)(ConfigOps *ops, int64_t defaultValue, const char *key);
   void (*SetInt64)(ConfigOps *ops, int64_t value, const char *key);
   bool (*GetBool)(ConfigOps *ops, bool defaultValue, const char *key);
   bool (*GetBoolPlain)(ConfigOps *ops, bool defaultValue, const char *key);
   bool (*GetBoolEncrypted)(ConfigOps *ops, bool defaultValue, const char *key);
   void (*SetBool)(ConfigOps *ops, bool value, const char *key);
   void (*SetBoolPlain)(ConfigOps *ops, bool value, const char *key);
   void (*SetBoolEncrypted)(ConfigOps *ops, bool value, const char *key);
   double (*GetDouble)(ConfigOps *ops, double defaultValue, const char *key);
   void (*SetDouble)(ConfigOps *ops, double value, const char *key);
   void (*SetRaw)(ConfigOps *ops, const char *text, const char *key);
   bool (*IsUnset)(ConfigOps *ops, const char *key);
   bool (*IsDefined)(ConfigOps *ops, const char *key);
   bool (*Unset)(ConfigOps *ops, const char *key);
   bool (*UnsetPrefix)(ConfigOps *ops, const char *prefix);
   int (*Iterate)(ConfigOps *ops, DictionaryIterateFn fn, void *clientData,
                  bool includeDefaults);
   /* TRUE when the configuration has changes not yet written. */
   bool (*IsModified)(ConfigOps *ops);
};

/* A table over a new empty Dictionary; free it with ConfigOps_FreeDict. */
ConfigOps *ConfigOps_CreateDict(void);
/* A table over the caller's dictionary (not owned; ConfigOps_Free). */
ConfigOps *ConfigOps_CreateForDict(Dictionary *dict);
/* A view over parent with the formatted prefix in front of every key. */
ConfigOps *ConfigOps_CreatePrefixed(ConfigOps *parent, const char *prefixFormat, ...)
   CONFIGOPS_PRINTF(2, 3);
/* Frees the table (and a view's prefix record), never a dictionary or a
 * parent.  NULL is not allowed. */
void ConfigOps_Free(ConfigOps *ops);
/* Frees a ConfigOps_CreateDict table together with its dictionary. */
void ConfigOps_FreeDict(ConfigOps *ops);

/*
 * Store or remove: the key is "group.key" (or key alone without a group);
 * a value equal to the default removes it, any other value is stored.
 * Doubles: a NaN is never equal.  Texts: equal when both NULL or both the
 * same bytes; a NULL value with a non-NULL default is stored as empty.
 */
void ConfigOps_SetBoolOrRemove(ConfigOps *ops, const char *group, const char *key,
                               bool defaultValue, bool value);
void ConfigOps_SetIntOrRemove(ConfigOps *ops, const char *group, const char *key,
                              int32_t defaultValue, int32_t value);
void ConfigOps_SetInt64OrRemove(ConfigOps *ops, const char *group, const char *key,
                                int64_t defaultValue, int64_t value);
void ConfigOps_SetDoubleOrRemove(ConfigOps *ops, const char *group, const char *key,
                                 double defaultValue, double value);
void ConfigOps_SetStringOrRemove(ConfigOps *ops, const char *group, const char *key,
                                 const char *defaultText, const char *value);
void ConfigOps_SetStringPlainOrRemove(ConfigOps *ops, const char *group, const char *key,
                                      const char *defaultText, const char *value);
void ConfigOps_SetStringEncryptedOrRemove(ConfigOps *ops, const char *group,
                                          const char *key, const char *defaultText,
                                          const char *value);
typedef void (*ConfigOpsSetStringFn)(ConfigOps *ops, const char *text, const char *key);
void ConfigOps_SetStringOrRemoveEx(ConfigOps *ops, const char *group, const char *key,
                                   const char *defaultText, const char *value,
                                   ConfigOpsSetStringFn setter);

bool ConfigOps_Remove(ConfigOps *ops, const char *group, const char *key);
/* Removes every key under "group.". */
bool ConfigOps_RemoveGroup(ConfigOps *ops, const char *group);

/*
 * The numbers n below "below", ascending and each once, of every
 * "<word><n>.<member>" key the configuration holds (defaults too with
 * includeDefaults), spelt as a lookup of that name finds it: names compare
 * without case, n in its shortest decimal spelling and at most last.  Counts
 * come from files and may be huge: this reads the keys that are there
 * instead of trying every number below the count.  A malloc'ed array of
 * *count numbers, NULL when there is none.
 */
uint32_t *ConfigOps_NumberedKeys(ConfigOps *ops, const char *word, const char *member,
                                 uint32_t last, int64_t below, bool includeDefaults,
                                 size_t *count);

#ifdef __cplusplus
}
#endif

#endif
