#include "norvane-tqx/tqxExecState.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "log/log.h"
#include "text/msgList.h"
#include "norvane-tqx/tqxAutomationPower.h"
#include "norvane-tqx/tqxDispatch.h"
#include "norvane-tqx/tqxGuest.h"
#include "norvane-tqx/tqxPower.h"
#include "pollDefault/poll.h"

namespace {

VmdbCtx *gCtx = nullptr;
ZestroOffline *gOffline = nullptr;
std::string gDrop;   // requests for this state are carried out, never answered

std::string Read(const std::string &path)
{
   char *text = nullptr;
   std::string value;
   if (Vmdb_AllocGet(gCtx, nullptr, path.c_str(), &text) >= 0 && text != nullptr) {
      value = text;
   }
   free(text);
   return value;
}

void EndLater(void *)
{
   TqxDispatch_End();
}

void Finish(const std::string &req, const MsgList *messages)
{
   Vmdb_BeginTransaction(gCtx);
   if (messages == nullptr) {
      Vmdb_Set(gCtx, (req + "status").c_str(), "done");
   } else {
      char *text = MsgList_ToString(messages);
      Vmdb_Set(gCtx, (req + "status/error/id").c_str(), "-1");
      Vmdb_Set(gCtx, (req + "status/error/text").c_str(), text != nullptr ? text : "");
      Vmdb_Set(gCtx, (req + "status").c_str(), "error");
      free(text);
   }
   Vmdb_Unset(gCtx, "tqx/execState/new");
   Vmdb_EndTransaction(gCtx, true);
}

void Serve(const std::string &value)
{
   size_t at = value.find("tqx/execState/req/");
   if (at == std::string::npos) {
      return;
   }
   std::string req = value.substr(at);
   if (req.back() != '/') {
      req += '/';
   }
   std::string target = Read(req + "val");
   std::string status = Read(req + "status");
   if (target.empty() || status == "done" || status == "error" || status == "canceled") {
      /* A request already served (or gone) named again, as when the host's
       * own copy of "new" arrives after the mount: nothing to do, and no
       * request is in progress. */
      Log("norvane-tqx: exec-state request %s already served\n", req.c_str());
      Vmdb_Unset(gCtx, "tqx/execState/new");
      return;
   }
   bool reset = Read(req + "param/reset") == "1";
   Log("norvane-tqx: exec-state request %s: %s%s, option %s\n", req.c_str(), target.c_str(),
       reset ? " (reset)" : "", Read(req + "param/softOption").c_str());
   const char *device = "PowerState";
   const char *command = nullptr;
   ZestroOnlineArg args[2] = {};
   if (target == "poweredOn") {
      if (TqxPower_IsOn()) {
         Finish(req, nullptr);
         return;
      }
      /* A question first, when asked for: the request waits for it. */
      if (TqxAutomationPower_AskFirst([value] { Serve(value); })) {
         return;
      }
      device = "Bootstrap";
      command = "PowerOn";
      args[0].flag = Read(req + "param/startPaused") == "1";
   } else if (target == "poweredOff") {
      command = reset ? "InitiateReset" : "InitiatePowerOff";
   } else if (target == "suspended" || target == "fastSuspended") {
      command = "InitiateSuspend";
   } else {
      return;
   }
   ZestroResult result;
   Zestro_InitResult(&result);
   TqxPowerOutcome outcome{};
   TqxPower_Method(gOffline, device, command, args, nullptr, nullptr, &result, &outcome);
   bool failed = result.msgList != nullptr;
   if (!failed && strcmp(device, "Bootstrap") == 0) {
      TqxGuest_PowerOn();
   }
   if (!failed && !reset && target != "poweredOn") {
      Vmdb_Set(gCtx, "tqx/execState/val", target.c_str());
   }
   if (!failed && target == gDrop) {
      /* Lost, as by a VM process that forgot it: the element goes first,
       * then "new". */
      Log("norvane-tqx: exec-state request %s dropped\n", req.c_str());
      Vmdb_Unset(gCtx, req.c_str());
      Vmdb_Unset(gCtx, "tqx/execState/new");
   } else {
      Finish(req, result.msgList);
   }
   if (!failed && outcome.changed) {
      TqxDispatch_PowerChanged();
   }
   Zestro_ClearResult(&result);
   if (!failed && outcome.end) {
      /* The status reaches the clients before their connections go. */
      Poll_CB_RTime(EndLater, nullptr, 100 * 1000, false, nullptr);
   }
}

}  // namespace

void TqxExecState_Changed(void *, void *, const VmdbChange *changes)
{
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->kind == 1 && c->value != nullptr && c->value[0] != '\0') {
         Serve(c->value);
         return;
      }
   }
}

void TqxExecState_DropRequestsFor(const std::string &state)
{
   gDrop = state;
}

int TqxExecState_Init(VmdbCtx *ctx, ZestroOffline *offline)
{
   gCtx = ctx;
   gOffline = offline;
   int ret = Vmdb_AddCallback(ctx, "tqx/execState/new", 0,
                              reinterpret_cast<void *>(TqxExecState_Changed));
   /* A client may have asked before the configuration was open (an
    * encrypted VM waits for its keys with the tree already served). */
   std::string pending = ret >= 0 ? Read("tqx/execState/new") : "";
   if (!pending.empty()) {
      Serve(pending);
   }
   return ret;
}
