/*
 * The configuration interface handed to the log file's initialisation: the
 * process configuration's string, integer and bool getters and its not-set
 * query behind the record's fixed slots; the other slots do what the
 * record's other users expect of them and are never consulted by the log.
 */
#include "logFile/logFile.h"
#include "core/safeAlloc.h"

namespace {

/* Filled in by the configuration library (Log_SetConfigHooks). */
LogConfigHooks gConfig;
/* The prefix test came with the string, integer and bool getters it
 * answers for, and none was replaced by another source since. */
bool gPrefixCoversAll;

char *CfgCopy(LogCfgInterface *, const char *text)
{
   return text != nullptr ? Util_SafeStrdup(text) : nullptr;
}

char *CfgGetString(LogCfgInterface *cfg, const char *defaultValue, const char *key)
{
   if (gConfig.getString == nullptr) {
      return CfgCopy(cfg, defaultValue);
   }
   return gConfig.getString(defaultValue, key);
}

int32_t CfgGetLong(LogCfgInterface *, int32_t defaultValue, const char *key)
{
   return gConfig.getLong != nullptr ? gConfig.getLong(defaultValue, key) : defaultValue;
}

bool CfgGetBool(LogCfgInterface *, bool defaultValue, const char *key)
{
   return gConfig.getBool != nullptr ? gConfig.getBool(defaultValue, key) : defaultValue;
}

bool CfgNotSet(LogCfgInterface *, const char *key)
{
   return gConfig.notSet == nullptr || gConfig.notSet(key);
}

void CfgNoOp(LogCfgInterface *) {}

intptr_t CfgIdentity(LogCfgInterface *, intptr_t value)
{
   return value;
}

int CfgZero(LogCfgInterface *)
{
   return 0;
}

LogCfgInterface gCfgInterface = {
   nullptr,     nullptr,     CfgGetString, CfgCopy,   CfgCopy,  CfgNoOp, CfgNoOp,
   CfgNoOp,     CfgCopy,     CfgGetLong,   CfgNoOp,   CfgIdentity, CfgNoOp, CfgGetBool,
   CfgIdentity, CfgIdentity, CfgNoOp,      CfgNoOp,   CfgNoOp,  CfgNoOp, CfgNoOp,
   CfgNoOp,     CfgNotSet,   CfgZero,      CfgZero,   CfgZero,  CfgZero, CfgZero,
};

static_assert(sizeof(LogCfgInterface) == 28 * sizeof(void *),
              "the configuration interface is a record of 28 words");

}  // namespace

extern "C" LogCfgInterface *Log_CfgInterface(void)
{
   return &gCfgInterface;
}

extern "C" bool LogCfgMayHold(LogCfgInterface *cfg, const char *prefix)
{
   return cfg != &gCfgInterface || gConfig.hasPrefix == nullptr || gConfig.hasPrefix(prefix);
}

extern "C" bool LogCfgMayHoldSetting(LogCfgInterface *cfg, const char *prefix)
{
   return !gPrefixCoversAll || LogCfgMayHold(cfg, prefix);
}

extern "C" void Log_SetConfigHooks(const LogConfigHooks *hooks)
{
   if (hooks == nullptr) {
      return;
   }
   if (hooks->hasPrefix != nullptr && hooks->getString != nullptr &&
       hooks->getLong != nullptr && hooks->getBool != nullptr) {
      gPrefixCoversAll = true;
   } else if (hooks->getString != nullptr || hooks->getLong != nullptr ||
              hooks->getBool != nullptr) {
      gPrefixCoversAll = false;
   }
   if (hooks->getString != nullptr) {
      /* The prefix test answers for the strings of its own source only. */
      gConfig.getString = hooks->getString;
      gConfig.hasPrefix = hooks->hasPrefix;
   } else if (hooks->hasPrefix != nullptr) {
      gConfig.hasPrefix = hooks->hasPrefix;
   }
   if (hooks->getLong != nullptr) {
      gConfig.getLong = hooks->getLong;
   }
   if (hooks->getBool != nullptr) {
      gConfig.getBool = hooks->getBool;
   }
   if (hooks->notSet != nullptr) {
      gConfig.notSet = hooks->notSet;
   }
}
