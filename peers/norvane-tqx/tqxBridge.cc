/*
 * Publishes a VM's configuration in its tree and carries edits made there back to the
 * configuration file. TqxBridge_Serve makes the first mapping, with generation 0. TqxBridge_Method
 * then takes requests that name a node below the VM, and Apply edits the handle's configuration
 * from that node, writes it and maps it again under the next generation. All of that happens under
 * the handle's lock and in one tree transaction. Errors gather in the result's message list, and
 * an empty list is what lets the write and the transaction go through.
 */
#include "norvane-tqx/tqxBridge.h"

#include <stdlib.h>
#include <string.h>

#include "config/configOps.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "norvane-tqx/norvaneTqxVmdb.h"
#include "norvane-tqx/tqxExecState.h"
#include "vmdb/vmdb.h"
#include "vmdbvmcfg/vmdbvmcfg.h"

namespace {

// How many configuration requests are still to be turned away as "in progress"; TqxBridge_Method
// counts it down.
int gReconfigAnswers = 0;
bool gHoldBootstrap = false;

const char kVmPath[] = "/vm/#_TQX/";
const char kGeneration[] = "/vm/#_TQX/tqx/cfgState/val/generationNo";
const char kConcurrentEdit[] =
   "@&!*@*@(msg.vmhs.zestro.concurrentEdit)The virtual machine's configuration cannot be "
   "saved because the virtual machine state changed while it was being edited.";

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

// Vmdb_Exists answers 0 for a node that is there, so a missing node and one that cannot be read as
// a number both give the fallback.
int32_t ReadInt(VmdbCtx *ctx, const std::string &path, int32_t fallback)
{
   int32_t value = fallback;
   if (Vmdb_Exists(ctx, path.c_str()) != 0 || Vmdb_GetInt(ctx, path.c_str(), &value) < 0) {
      return fallback;
   }
   return value;
}

/* The configuration into the tree with that generation, in the caller's
 * transaction and under the handle's lock. */
int Map(VmdbCtx *ctx, ZestroOffline *offline, int32_t generation)
{
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   char *cfgPath = ZestroOffline_GetTqxPath(offline);
   KeySafeUserRing *ring = nullptr;
   ZestroOffline_CloneKeySafeUserRing(offline, &ring);
   char *text = nullptr;
   // The old mapping is removed first, or entries that have left the configuration would stay in
   // the tree. On the first mapping there is nothing to remove, so "not found" is no failure. The
   // generation number lives below the same node and is lost with it, hence the write after the
   // mapping.
   int ret = Vmdb_Unset(ctx, (std::string(kVmPath) + "tqx/cfgState/val").c_str());
   if (ret >= 0 || ret == VMDB_E_NOTFOUND) {
      ret = VmdbVmCfg_ReadConfig(ctx, kVmPath, cfgPath, ops->dict,
                                 ZestroOffline_GetKeyLocatorState(offline), ring, &text);
   }
   if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, kGeneration, generation);
   }
   if (ret < 0) {
      Log("norvane-tqx: cannot map the configuration: %s %s\n", Vmdb_Err2String(ret),
          text != nullptr ? text : "");
   }
   free(text);
   free(cfgPath);
   // The ring is this function's own clone, and the texts are its own too, so they are released on
   // success and failure alike.
   if (ring != nullptr) {
      KeySafeUserRing_Destroy(ring);
   }
   return ret;
}

/* Writes the handle's configuration and maps it again with the next
 * generation; the handle is locked, ctx in a transaction. */
void WriteAndMap(VmdbCtx *ctx, ZestroOffline *offline, ZestroResult *result, bool *changed)
{
   // The generation has to be read before Map runs, because Map removes the node that holds it.
   int32_t generation = ReadInt(ctx, kGeneration, 0);
   *changed = ZestroOfflineWrite(offline, &result->msgList);
   // The message list tells whether the write worked. If it did not, the tree keeps its old
   // mapping and generation.
   if (result->msgList != nullptr) {
      Zestro_NormalizeError(result);
      return;
   }
   if (Map(ctx, offline, generation + 1) < 0) {
      Zestro_AppendErrorText(result, "@&!*@*@(msg.tqx.bridge.map)The configuration was "
                                     "written but could not be mapped again.");
   }
}

// A raw request sets or removes single keys; the other kind is a full edited configuration that is
// checked against the published generation. Either way the edit first changes only the handle's
// configuration, and the file follows at the end when something was edited and no error was
// recorded. The early return for a missing tree comes before the lock and the transaction, so it
// has nothing to undo.
void Apply(ZestroOffline *offline, const std::string &req, bool raw, ZestroResult *result,
           bool *changed)
{
   VmdbCtx *ctx = nullptr;
   VmdbDb *db = TqxVmdb_Database();
   if (db == nullptr || Vmdb_AllocCtx(db, &ctx) < 0) {
      Zestro_AppendErrorText(result, "@&!*@*@(msg.tqx.bridge.noTree)The VM's tree is not "
                                     "available.");
      return;
   }
   Vmdb_SetCurrentPath(ctx, "/");
   ZestroOfflineLock(offline);
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   Vmdb_BeginTransaction(ctx);
   int ret = 0;
   bool edited = false;
   if (raw) {
      char child[VMDB_PATH_SIZE];
      std::string at = req + "val/all/#";
      int count = 0;
      while (Vmdb_GetNextSibling(ctx, at.c_str(), child) == 0) {
         // The sibling may come back without its leading slash. It is made absolute because it
         // serves both as the start of the next step and as the base of the reads below.
         at = child[0] == '/' ? child : std::string("/") + child;
         std::string element = at.back() == '/' ? at : at + "/";
         std::string key = Read(ctx, element + "key");
         if (key.empty()) {
            continue;
         }
         // An element with a value sets its key, even to an empty string; an element with a key
         // but no value removes that key from the configuration.
         if (Vmdb_Exists(ctx, (element + "value").c_str()) == 0) {
            ops->SetString(ops, Read(ctx, element + "value").c_str(), key.c_str());
         } else {
            ops->Unset(ops, key.c_str());
         }
         count++;
      }
      // Counts keys handled, not values that differ, so a raw request repeating the present values
      // is still written and raises the generation.
      edited = count > 0;
      Log("norvane-tqx: raw configuration request %s: %d keys\n", req.c_str(), count);
   } else {
      int32_t asked = ReadInt(ctx, req + "in/val/generationNo", -1);
      int32_t published = ReadInt(ctx, kGeneration, 0);
      // A request without a generation reads as -1 and skips the check. Otherwise it must match
      // exactly: an edit begun at generation 3 is refused once 4 is published, as it would
      // overwrite the change in between.
      if (asked != -1 && asked != published) {
         Log("norvane-tqx: configuration request %s of generation %d, published %d\n",
             req.c_str(), asked, published);
         Zestro_AppendErrorText(result, kConcurrentEdit);
      } else {
         char *cfgPath = ZestroOffline_GetTqxPath(offline);
         int32_t cfgVersion = ReadInt(ctx, std::string(kVmPath) + "tqx/cfgVersion", 1);
         int32_t hwVersion = ReadInt(ctx, std::string(kVmPath) + "tqx/hwVersion", 1);
         // The edited configuration is found through the context's current path, so that is moved
         // to the request's node for the call and set back to the root afterwards.
         if ((ret = Vmdb_SetCurrentPath(ctx, (req + "in/val").c_str())) >= 0) {
            ret = VmdbVmCfg_CfgWrite(ctx, cfgPath, ops, cfgVersion, hwVersion, &edited);
         }
         if (ret >= 0 && edited) {
            VmdbVmCfg_PruneAbsentDevices(ops->dict);
         }
         Vmdb_SetCurrentPath(ctx, "/");
         free(cfgPath);
         Log("norvane-tqx: configuration request %s: %s\n", req.c_str(),
             ret < 0 ? Vmdb_Err2String(ret) : edited ? "changed" : "unchanged");
         // This puts the tree's error into the message list, which stops the write below and ends
         // the transaction as failed.
         if (ret < 0) {
            Zestro_ErrorTransportVmdb(result, ret);
         }
      }
   }
   if (edited && result->msgList == nullptr) {
      WriteAndMap(ctx, offline, result, changed);
   }
   // The transaction ends while the handle is still locked, so the tree and the handle change
   // together for anyone who takes the lock.
   Vmdb_EndTransaction(ctx, result->msgList == nullptr);
   ZestroOfflineUnlock(offline);
   Vmdb_FreeCtx(ctx);
}

}  // namespace

// Has to run before TqxBridge_Serve, which reads gHoldBootstrap once. A missing entry means no
// refused requests, no held entry and an empty text for TqxExecState_DropRequestsFor.
void TqxBridge_Init(const std::map<std::string, std::string> &knobs)
{
   auto it = knobs.find("vmhsBridge.reconfigInProgress");
   gReconfigAnswers = it != knobs.end() ? atoi(it->second.c_str()) : 0;
   it = knobs.find("vmhs.holdBootstrapPowerOn");
   gHoldBootstrap = it != knobs.end() && atoi(it->second.c_str()) == 1;
   it = knobs.find("vmhs.dropExecState");
   TqxExecState_DropRequestsFor(it != knobs.end() ? it->second : "");
}

int TqxBridge_Serve(VmdbCtx *ctx, ZestroOffline *offline)
{
   int ret = Vmdb_BeginTransaction(ctx);
   if (ret < 0) {
      return ret;
   }
   ZestroOfflineLock(offline);
   /* A configuration the mapping does not take is still served. */
   Map(ctx, offline, 0);
   ZestroOfflineUnlock(offline);
   if (gHoldBootstrap) {
      char rel[VMDB_PATH_SIZE];
      // Adds a power-on command that is already "inProgress". Each step runs only if the one
      // before succeeded, and a failure here ends the whole transaction as failed, the mapping
      // included.
      ret = Vmdb_NewArrayIndex(ctx, "tqx/zestro/cmd/##", rel);
      std::string entry = rel;
      if (!entry.empty() && entry.back() != '/') {
         entry += '/';
      }
      if (ret >= 0) {
         ret = Vmdb_Set(ctx, (entry + "op").c_str(), "Bootstrap_PowerOn");
      }
      if (ret >= 0) {
         ret = Vmdb_Set(ctx, (entry + "status").c_str(), "inProgress");
      }
      if (ret >= 0) {
         Log("norvane-tqx: holding a Bootstrap_PowerOn entry at %s\n", entry.c_str());
      }
   }
   int end = Vmdb_EndTransaction(ctx, ret >= 0);
   // The earlier error is the one reported; the result of ending the transaction counts only when
   // all went well before.
   return ret < 0 ? ret : end;
}

bool TqxBridge_Method(ZestroOffline *offline, const ZestroOnlineMethod *method,
                      const ZestroOnlineArg *args, ZestroResult *result, bool *changed)
{
   // FALSE tells the caller that the method is for another object. For this object the answer is
   // TRUE even on failure, with the error in result.
   if (strcmp(method->object, "VmhsBridge") != 0) {
      return false;
   }
   *changed = false;
   // The count drops before the method's name is looked at, so any request to this object uses one
   // up: with a setting of 2, the first two are refused and the third is served.
   if (gReconfigAnswers > 0) {
      gReconfigAnswers--;
      Zestro_AppendErrorText(result, "@&!*@*@(msg.vmhsbridge.reconfig.inprogress)A "
                                     "reconfiguration of the virtual machine is in progress.");
      return true;
   }
   // The argument is a path relative to the VM's node and may lack its closing slash: "a/#1"
   // becomes "/vm/#_TQX/a/#1/". The slash is needed because Apply appends "val/all/#" or "in/val"
   // directly.
   std::string req = kVmPath;
   req += args[0].text != nullptr ? args[0].text : "";
   if (req.back() != '/') {
      req += '/';
   }
   bool raw = strcmp(method->method, "SetRawCfgState") == 0;
   if (offline == nullptr || (!raw && strcmp(method->method, "SetCfgState") != 0)) {
      Zestro_AppendErrorText(result, "@&!*@*@(msg.tqx.bridge.method)This VM process has no "
                                     "such configuration request.");
   } else {
      Apply(offline, req, raw, result, changed);
   }
   return true;
}
