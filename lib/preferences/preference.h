/*
 * The preference store: every process-wide setting of the programs
 * ("log.keepOld", "libdir", "tls.protocols", ...) answered from six layers
 * of configuration dictionaries, read once from fixed files at start-up.
 *
 * A getter asks the layers in PreferenceLayer order; the first layer that
 * defines the key (a default-holding entry counts) answers, otherwise the
 * USER PREFERENCES layer does with the caller's default.  Because an unset
 * key read with a non-zero default leaves that default behind, the first
 * default a key is read with stays in force for the life of the store.
 *
 * Invariants: one store per process, installed by compare-and-swap and taken
 * out by atomic exchange; every layer access holds "preferenceLock"; only
 * the NON PERSISTENT layer (and the default-holding entries getters leave)
 * changes after start-up.  Before Preference_Init and after Preference_Exit
 * the getters answer their defaults and log that they did.
 *
 * Host paths ("/etc/norvane/config", the library directory) are read through
 * misc/hostPath.h; the user files are "~/.norvane/config" and
 * "~/.norvane/preferences", expanded with Util_ExpandString.
 */
#ifndef PREFERENCES_PREFERENCE_H
#define PREFERENCES_PREFERENCE_H

#include <stdbool.h>
#include <stdint.h>

#include "dictionary/dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The layers in lookup order. */
typedef enum PreferenceLayer {
   PREFERENCE_GLOBAL_SETTINGS = 0,    /* "<libdir>/settings" */
   PREFERENCE_NON_PERSISTENT = 1,     /* memory only */
   PREFERENCE_USER_PREFERENCES = 2,   /* "~/.norvane/preferences" */
   PREFERENCE_USER_DEFAULTS = 3,      /* "~/.norvane/config" */
   PREFERENCE_HOST_DEFAULTS = 4,      /* "/etc/norvane/config", read first */
   PREFERENCE_SITE_DEFAULTS = 5,      /* "<libdir>/config" */
   PREFERENCE_LAYER_COUNT = 6,
} PreferenceLayer;

/* The library directory when "/etc/norvane/config" does not set "libdir"
 * (before the host-path root is put in front). */
#define PREFERENCE_DEFAULT_LIBDIR "/usr/lib/norvane"

/* Creates and installs the store unless one exists; always TRUE. */
bool Preference_Init(void);
/* The same, never reading the two user files. */
void Preference_InitNoUserFiles(void);
/* Takes the store out and frees it; getters answer defaults again. */
void Preference_Exit(void);

/*
 * The generic getter: type is a DictValueType without selector bits, and
 * defaultValue points to a value of that type (a char * for strings).  The
 * result points to the stored value, valid while that entry lives; before
 * initialisation it is defaultValue itself.
 */
const void *PreferenceGet(const void *defaultValue, DictValueType type, const char *key);

bool Preference_GetBool(bool defaultValue, const char *key);
int32_t Preference_GetTriState(int32_t defaultValue, const char *key);   /* -1, 0, 1 */
int32_t Preference_GetLong(int32_t defaultValue, const char *key);
int64_t Preference_GetInt64(int64_t defaultValue, const char *key);
double Preference_GetDouble(double defaultValue, const char *key);
/* A new copy (NULL stays NULL); the caller frees it. */
char *Preference_GetString(const char *defaultValue, const char *key);
/* The value expanded by Util_ExpandString, a new text; NULL for NULL. */
char *Preference_GetPathName(const char *defaultValue, const char *key);

/*
 * Defines one NON PERSISTENT entry from "name=value" (the name is all before
 * the first "=", untrimmed).  Without overwrite an existing entry keeps its
 * value.  The store must be initialised.
 */
void Preference_SetNonPersistent(const char *text, bool overwrite);
/* TRUE when no layer sets the key other than as a default (also before
 * initialisation). */
bool Preference_NotSet(const char *key);
/* TRUE when a layer holds a key starting with prefix (without regard to
 * case), even as a default; FALSE before initialisation. */
bool Preference_HasPrefix(const char *prefix);
/*
 * A number that moves on at every change that may alter an answer of the
 * store: its install and its end, a NON PERSISTENT entry, a default a
 * getter leaves behind.  0 while there is no store (every read then logs
 * that it took its default, so none may be kept).  One atomic load: a
 * caller that keeps an answer, read after taking the number, may use it
 * again while the number is unchanged and non-zero.
 */
uint64_t Preference_ChangeCount(void);
/* Writes every layer to the log (secret values hidden).  The store must be
 * initialised. */
void Preference_Log(void);

#ifdef __cplusplus
}
#endif

#endif
