/*
 * VM variables of the stand-in (see tqxVariables.h).  Everything runs on
 * the poll loop's thread.
 */
#include "norvane-tqx/tqxVariables.h"

#include <string.h>

#include <map>
#include <string>

#include "config/configOps.h"
#include "log/log.h"

namespace {

std::map<std::string, std::string> gGuest;

const char kNoKey[] = "@&!*@*@(msg.tqx.variable.key)A variable needs a name.";

}  // namespace

bool TqxVariables_Method(ZestroOffline *offline, const ZestroOnlineMethod *method,
                         const ZestroOnlineArg *args, ZestroResult *result, bool *changed)
{
   if (strcmp(method->object, "VMVariable") != 0 || method->numParams != 2) {
      return false;
   }
   *changed = false;
   const char *key = args[0].text != nullptr ? args[0].text : "";
   const char *value = args[1].text != nullptr ? args[1].text : "";
   bool guest = strcmp(method->method, "WriteGuestVariable") == 0;
   if (!guest && strcmp(method->method, "SetConfig") != 0) {
      return false;
   }
   if (key[0] == '\0') {
      Zestro_AppendErrorText(result, kNoKey);
      return true;
   }
   if (guest) {
      gGuest[key] = value;
      Log("norvane-tqx: guest variable %s written\n", key);
      return true;
   }
   if (offline == nullptr) {
      Zestro_AppendErrorText(result, "@&!*@*@(msg.tqx.variable.config)This VM process has no "
                                     "configuration.");
      return true;
   }
   ZestroOfflineLock(offline);
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   ops->SetString(ops, value, key);
   *changed = ZestroOfflineWrite(offline, &result->msgList);
   ZestroOfflineUnlock(offline);
   Log("norvane-tqx: configuration variable %s set\n", key);
   return true;
}

const char *TqxVariables_Guest(const char *key)
{
   auto it = gGuest.find(key != nullptr ? key : "");
   return it != gGuest.end() ? it->second.c_str() : nullptr;
}
