/*
 * Answers the VmhsBridge methods by copying a request out of the VM's tree into the offline
 * configuration. TqxBridge_Method first spends any "in progress" answers that TqxBridge_Init read
 * from the knobs, then builds the request's path and hands a raw request to ApplyRaw. That walks
 * the request's elements, sets or removes each key and writes the configuration once at the end,
 * all under the offline lock. Errors go into the caller's result, and a true return means the
 * method was the bridge's, not that it succeeded.
 */
#include "norvane-tqx/tqxBridge.h"

#include <stdlib.h>
#include <string.h>

#include "config/configOps.h"
#include "log/log.h"
#include "norvane-tqx/norvaneTqxVmdb.h"
#include "vmdb/vmdb.h"

namespace {

// Counts down by one for each bridge call it refuses; at 0 or below, calls are served.
int gReconfigAnswers = 0;

const char kVmPath[] = "/vm/#_TQX/";

// A failed read and an empty value both come back as the empty text. The text is allocated by the
// tree and freed here.
std::string Read(VmdbCtx *ctx, const std::string &path)
{
   char *text = nullptr;
   std::string value;
   if (Vmdb_AllocGet(ctx, nullptr, path.c_str(), &text) >= 0 && text != nullptr) {
      value = text;
   }
   free(text);
   return value;
}

void ApplyRaw(ZestroOffline *offline, const std::string &req, ZestroResult *result,
              bool *changed)
{
   VmdbCtx *ctx = nullptr;
   VmdbDb *db = TqxVmdb_Database();
   if (db == nullptr || Vmdb_AllocCtx(db, &ctx) < 0) {
      Zestro_AppendErrorText(result, "@&!*@*@(msg.tqx.bridge.noTree)The VM's tree is not "
                                     "available.");
      return;
   }
   // Held from the first change to the write, so that no other user of the lock sees or writes a
   // half-applied request.
   ZestroOfflineLock(offline);
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   char child[VMDB_PATH_SIZE];
   std::string at = req + "val/all/#";
   int count = 0;
   Vmdb_SetCurrentPath(ctx, "/");
   // Each round passes the element found last to get the next one, starting from the "#" pattern.
   // A path returned without its leading slash is given one to make it absolute.
   while (Vmdb_GetNextSibling(ctx, at.c_str(), child) == 0) {
      at = child[0] == '/' ? child : std::string("/") + child;
      std::string element = at.back() == '/' ? at : at + "/";
      std::string key = Read(ctx, element + "key");
      if (key.empty()) {
         continue;
      }
      // A return of 0 is taken as "there". Asking separately from Read is what tells an empty
      // value, which is set, from an absent one, which removes the key.
      if (Vmdb_Exists(ctx, (element + "value").c_str()) == 0) {
         ops->SetString(ops, Read(ctx, element + "value").c_str(), key.c_str());
      } else {
         ops->Unset(ops, key.c_str());
      }
      count++;
   }
   Vmdb_FreeCtx(ctx);
   // A request without usable keys writes nothing and leaves *changed false, as TqxBridge_Method
   // set it.
   if (count > 0) {
      *changed = ZestroOfflineWrite(offline, &result->msgList);
      if (result->msgList != nullptr) {
         Zestro_NormalizeError(result);
      }
   }
   ZestroOfflineUnlock(offline);
   Log("norvane-tqx: raw configuration request %s: %d keys\n", req.c_str(), count);
}

}  // namespace

void TqxBridge_Init(const std::map<std::string, std::string> &knobs)
{
   auto it = knobs.find("vmhsBridge.reconfigInProgress");
   gReconfigAnswers = it != knobs.end() ? atoi(it->second.c_str()) : 0;
}

bool TqxBridge_Method(ZestroOffline *offline, const ZestroOnlineMethod *method,
                      const ZestroOnlineArg *args, ZestroResult *result, bool *changed)
{
   if (strcmp(method->object, "VmhsBridge") != 0) {
      return false;
   }
   *changed = false;
   // Tested before the method name, so either kind of request uses up an answer. With the knob at
   // 2, two calls are refused and the third is handled.
   if (gReconfigAnswers > 0) {
      gReconfigAnswers--;
      Zestro_AppendErrorText(result, "@&!*@*@(msg.vmhsbridge.reconfig.inprogress)A "
                                     "reconfiguration of the virtual machine is in progress.");
      return true;
   }
   std::string req = kVmPath;
   req += args[0].text != nullptr ? args[0].text : "";
   // The path cannot be empty here since it starts with kVmPath, which makes back() valid even for
   // a null argument.
   if (req.back() != '/') {
      req += '/';
   }
   if (strcmp(method->method, "SetRawCfgState") == 0 && offline != nullptr) {
      ApplyRaw(offline, req, result, changed);
   } else {
      Zestro_AppendErrorText(result, "@&!*@*@(msg.tqx.bridge.cfgState)This VM process applies "
                                     "raw configuration requests only.");
   }
   return true;
}
