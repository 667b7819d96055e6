/*
 * The process configuration: settings read by a key built from a printf
 * format ("answer.%s", "%s.log.fileName") without knowing where settings
 * live.  In these programs the process configuration is the preference
 * store, so every getter formats its key and asks it; the getters never fail
 * (before the store is initialised they answer their defaults).
 *
 * Keys are formatted into a 1024-byte buffer.  A key that does not fit is
 * refused rather than cut (two long keys must not read one setting): the
 * getter answers its default (texts as a new copy), Config_NotSet TRUE, and
 * a warning is logged.
 *
 * The operations that only a VM process has (changing, sealing and writing
 * its own configuration file) are declared here for the library code that
 * names them; reaching one in these programs is an internal error that ends
 * the process.
 */
#ifndef CONFIG_CONFIG_H
#define CONFIG_CONFIG_H

#include <stdbool.h>
#include <stdint.h>

#include "crypto/keyTypes.h"
#include "dictionary/dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CONFIG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define CONFIG_PRINTF(fmt, args)
#endif

#define CONFIG_KEY_SIZE 1024

/* A new copy (NULL stays NULL); the caller frees it. */
char *Config_GetString(const char *defaultText, const char *keyFormat, ...)
   CONFIG_PRINTF(2, 3);
/* As Config_GetString: preferences have no encrypted part. */
char *Config_GetStringPlain(const char *defaultText, const char *keyFormat, ...)
   CONFIG_PRINTF(2, 3);
bool Config_GetBool(bool defaultValue, const char *keyFormat, ...) CONFIG_PRINTF(2, 3);
int32_t Config_GetLong(int32_t defaultValue, const char *keyFormat, ...) CONFIG_PRINTF(2, 3);
int64_t Config_GetInt64(int64_t defaultValue, const char *keyFormat, ...) CONFIG_PRINTF(2, 3);
/* -1 (DEFAULT), 0 or 1. */
int32_t Config_GetTriState(int32_t defaultValue, const char *keyFormat, ...)
   CONFIG_PRINTF(2, 3);
double Config_GetDouble(double defaultValue, const char *keyFormat, ...) CONFIG_PRINTF(2, 3);
/* A new expanded path, or NULL. */
char *Config_GetPathName(const char *defaultText, const char *keyFormat, ...)
   CONFIG_PRINTF(2, 3);
/* TRUE when no layer sets the key. */
bool Config_NotSet(const char *keyFormat, ...) CONFIG_PRINTF(1, 2);
/* value, or defaultValue when value is -1 (DEFAULT). */
int32_t Config_TriStateOr(int32_t defaultValue, int32_t value);

/* ---- Operations of the VM process: each ends the process here ---- */

void Config_SetString(const char *text, const char *keyFormat, ...) CONFIG_PRINTF(2, 3);
void Config_SetStringPlain(const char *text, const char *keyFormat, ...) CONFIG_PRINTF(2, 3);
void Config_SetStringEncrypted(const char *text, const char *keyFormat, ...)
   CONFIG_PRINTF(2, 3);
char *Config_GetStringEncrypted(const char *defaultText, const char *keyFormat, ...)
   CONFIG_PRINTF(2, 3);
void Config_SetBool(bool value, const char *keyFormat, ...) CONFIG_PRINTF(2, 3);
void Config_SetLong(int32_t value, const char *keyFormat, ...) CONFIG_PRINTF(2, 3);
void Config_SetInt64(int64_t value, const char *keyFormat, ...) CONFIG_PRINTF(2, 3);
bool Config_Write(void);
bool Config_GetDataFileKey(CryptoKey **dataFileKey, KeySafeUserRing **userRing);

#ifdef __cplusplus
}
#endif

#endif
