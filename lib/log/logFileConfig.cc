/*
 * The configuration interface handed to the log file's initialisation: the
 * process configuration's string, integer and bool getters and its not-set
 * query behind the record's fixed slots; the other slots do what the
 * record's other users expect of them and are never consulted by the log.
 */
#include "config/config.h"
#include "log/logFile.h"
#include "misc/safeAlloc.h"

/* The process configuration sits above the log: reached through weak
 * references, so that a build without it links and answers defaults. */
#pragma weak Config_GetString
#pragma weak Config_GetLong
#pragma weak Config_GetBool
#pragma weak Config_NotSet

namespace {

char *CfgCopy(LogCfgInterface *, const char *text)
{
   return text != nullptr ? Util_SafeStrdup(text) : nullptr;
}

char *CfgGetString(LogCfgInterface *cfg, const char *defaultValue, const char *key)
{
   if (Config_GetString == nullptr) {
      return CfgCopy(cfg, defaultValue);
   }
   return Config_GetString(defaultValue, "%s", key);
}

int32_t CfgGetLong(LogCfgInterface *, int32_t defaultValue, const char *key)
{
   return Config_GetLong != nullptr ? Config_GetLong(defaultValue, "%s", key) : defaultValue;
}

bool CfgGetBool(LogCfgInterface *, bool defaultValue, const char *key)
{
   return Config_GetBool != nullptr ? Config_GetBool(defaultValue, "%s", key) : defaultValue;
}

bool CfgNotSet(LogCfgInterface *, const char *key)
{
   return Config_NotSet == nullptr || Config_NotSet("%s", key);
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
