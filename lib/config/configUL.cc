/*
 * The process configuration of a user-level program: every getter formats
 * its key and asks the preference store.  The panic path reads its settings
 * through the hooks registered below, so that it too sees the preferences
 * once they are loaded.
 *
 * Writing the process configuration is something only a VM process does;
 * reaching it here is an internal error.
 */
#include "config/config.h"

#include <stdarg.h>

#include "logFile/logFile.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "preferences/preference.h"
#include "msg/msg.h"

namespace {

bool FormatKey(char *key, const char *function, const char *format, va_list args)
{
   return Dictionary_FormatKeyV(key, CONFIG_KEY_SIZE, function, format, args);
}

char *CopyOf(const char *text)
{
   return text != NULL ? Util_SafeStrdup(text) : NULL;
}

/* The getters differ only in the preference getter they call. */
#define CONFIG_GETTER(Name, CType, Default, Lookup, Refused)                 \
   CType Name(Default defaultValue, const char *keyFormat, ...)              \
   {                                                                         \
      char key[CONFIG_KEY_SIZE];                                             \
      va_list args;                                                          \
      va_start(args, keyFormat);                                             \
      bool ok = FormatKey(key, #Name, keyFormat, args);                      \
      va_end(args);                                                          \
      return ok ? Lookup(defaultValue, key) : Refused;                       \
   }

bool HookGetBool(const char *key, bool defaultValue)
{
   return Preference_GetBool(defaultValue, key);
}

int32_t HookGetInt32(const char *key, int32_t defaultValue)
{
   return Preference_GetLong(defaultValue, key);
}

char *HookGetString(const char *defaultValue, const char *key)
{
   return Config_GetString(defaultValue, "%s", key);
}

int32_t HookGetLong(int32_t defaultValue, const char *key)
{
   return Config_GetLong(defaultValue, "%s", key);
}

bool HookGetBoolByKey(bool defaultValue, const char *key)
{
   return Config_GetBool(defaultValue, "%s", key);
}

bool HookNotSet(const char *key)
{
   return Config_NotSet("%s", key);
}

/* The panic path, the log file and the message module sit below this
 * library and read the configuration through these. */
const struct RegisterHooks {
   RegisterHooks()
   {
      PanicHooks hooks = {};
      hooks.configGetBool = HookGetBool;
      hooks.configGetInt32 = HookGetInt32;
      Panic_SetHooks(&hooks);

      LogConfigHooks logHooks = {HookGetString, HookGetLong, HookGetBoolByKey, HookNotSet,
                                 Preference_HasPrefix};
      Log_SetConfigHooks(&logHooks);

      MsgConfigHooks msgHooks = {};
      msgHooks.configGetString = HookGetString;
      msgHooks.configGetBool = HookGetBoolByKey;
      Msg_SetConfigHooks(&msgHooks);
   }
} registerHooks;

}  // namespace

extern "C" {

CONFIG_GETTER(Config_GetString, char *, const char *, Preference_GetString,
              CopyOf(defaultValue))
CONFIG_GETTER(Config_GetStringPlain, char *, const char *, Preference_GetString,
              CopyOf(defaultValue))
CONFIG_GETTER(Config_GetBool, bool, bool, Preference_GetBool, defaultValue)
CONFIG_GETTER(Config_GetLong, int32_t, int32_t, Preference_GetLong, defaultValue)
CONFIG_GETTER(Config_GetInt64, int64_t, int64_t, Preference_GetInt64, defaultValue)
CONFIG_GETTER(Config_GetTriState, int32_t, int32_t, Preference_GetTriState, defaultValue)
CONFIG_GETTER(Config_GetDouble, double, double, Preference_GetDouble, defaultValue)
CONFIG_GETTER(Config_GetPathName, char *, const char *, Preference_GetPathName,
              CopyOf(defaultValue))

bool Config_NotSet(const char *keyFormat, ...)
{
   char key[CONFIG_KEY_SIZE];
   va_list args;
   va_start(args, keyFormat);
   bool ok = FormatKey(key, "Config_NotSet", keyFormat, args);
   va_end(args);
   return !ok || Preference_NotSet(key);
}

int32_t Config_TriStateOr(int32_t defaultValue, int32_t value)
{
   return value == DICT_TRISTATE_DEFAULT ? defaultValue : value;
}

bool Config_Write(void)
{
   NOT_REACHED();
}

bool Config_GetDataFileKey(CryptoKey **dataFileKey, KeySafeUserRing **userRing)
{
   (void)dataFileKey;
   (void)userRing;
   NOT_REACHED();
}

}  // extern "C"
