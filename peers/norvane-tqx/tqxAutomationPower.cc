/*
 * The stand-in's power requests and its power-on question (see
 * tqxAutomationPower.h).  Everything runs on the poll loop's thread.
 */
#include "norvane-tqx/tqxAutomationPower.h"

#include <stdlib.h>
#include <string.h>

#include "tarnMsg/tarnMsg.h"
#include "log/log.h"
#include "text/msgList.h"
#include "norvane-tqx/norvaneTqxVmdb.h"
#include "norvane-tqx/tqxDispatch.h"
#include "norvane-tqx/tqxAutomationSnapshot.h"
#include "norvane-tqx/tqxGuest.h"
#include "norvane-tqx/tqxPower.h"
#include "vmdb/vmdb.h"
#include "vmdbcnx/vmdbcnx.h"

namespace {

constexpr uint32_t kErrorFail = 1;
constexpr uint32_t kErrorNotRunning = 3006;
constexpr const char *kVmPath = "/vm/#_TQX/";

ZestroOffline *gOffline = nullptr;
std::map<std::string, std::string> gKnobs;
VmdbPollOps *gOps = nullptr;
VmdbCtx *gCtx = nullptr;
bool gAsked = false;
std::string gQuestion;             /* the question's element, while it waits */
std::function<void()> gThen;

uint32_t Le32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

std::string Knob(const char *name, const char *fallback)
{
   auto it = gKnobs.find(name);
   return it != gKnobs.end() ? it->second : fallback;
}

/* A context on the VM's tree, made when first needed. */
VmdbCtx *Tree()
{
   if (gCtx != nullptr) {
      return gCtx;
   }
   VmdbDb *db = TqxVmdb_Database();
   if (db == nullptr) {
      return nullptr;
   }
   if (gOps == nullptr) {
      gOps = VmdbPollOps_CreateDefault();
   }
   if (Vmdb_AllocCtxAt(db, kVmPath, &gCtx) < 0) {
      gCtx = nullptr;
      return nullptr;
   }
   if (gOps != nullptr) {
      Vmdb_AttachOps(gCtx, gOps);
   }
   return gCtx;
}

void SetExecState(const char *value)
{
   if (VmdbCtx *ctx = Tree()) {
      Vmdb_SetCurrentPath(ctx, kVmPath);
      Vmdb_Set(ctx, "tqx/execState/val", value);
   }
}

/* The body inside the header's body length (credential and trailer
 * excluded). */
size_t BodyLength(const uint8_t *m, uint32_t total)
{
   uint64_t body = Le32(m + 14);
   if (TARN_MSG_HEADER_SIZE + body > total) {
      body = total - TARN_MSG_HEADER_SIZE;
   }
   return (size_t)body;
}

/* Runs one method of the power simulation; TRUE when it held. */
bool Simulate(const char *device, const char *command, bool flag)
{
   ZestroOnlineArg args[2] = {};
   args[0].flag = flag;
   ZestroResult result;
   Zestro_InitResult(&result);
   TqxPowerOutcome outcome{};
   TqxPower_Method(gOffline, device, command, args, nullptr, nullptr, &result, &outcome);
   bool ok = result.msgList == nullptr;
   if (ok && outcome.changed) {
      TqxDispatch_PowerChanged();
   }
   if (!ok) {
      char *text = MsgList_ToString(result.msgList);
      Log("automation: %s.%s failed: %s\n", device, command, text != nullptr ? text : "");
      free(text);
   }
   Zestro_ClearResult(&result);
   return ok;
}

void QuestionChanged(void *, void *, const VmdbChange *changes)
{
   if (gQuestion.empty()) {
      return;
   }
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->kind != 1 || c->value == nullptr || c->path == nullptr ||
          strstr(c->path, "input/choice") == nullptr) {
         continue;
      }
      int choice = atoi(c->value);
      if (choice < 0) {
         continue;
      }
      Log("automation: question answered choice=%d\n", choice);
      Vmdb_SetCurrentPath(gCtx, gQuestion.c_str());
      Vmdb_RemoveCallback(gCtx, "input/choice", nullptr);
      gQuestion.clear();
      std::function<void()> then = std::move(gThen);
      gThen = nullptr;
      if (then) {
         then();
      }
      return;
   }
}

}  // namespace

void TqxAutomationPower_Init(ZestroOffline *offline,
                             const std::map<std::string, std::string> &knobs)
{
   gOffline = offline;
   gKnobs = knobs;
}

int64_t TqxAutomationPower_Options(uint32_t op, const uint8_t *m, uint32_t total,
                                   std::string *extra)
{
   size_t body = BodyLength(m, total);
   if (op >= 1 && op <= 3 && body >= 4) {
      return Le32(m + TARN_MSG_HEADER_SIZE);
   }
   if (op == 100 && body >= 5) {
      *extra = std::string(" enabled=") + (m[TARN_MSG_HEADER_SIZE] != 0 ? "1" : "0");
      return Le32(m + TARN_MSG_HEADER_SIZE + 1);
   }
   return -1;
}

bool TqxAutomationPower_Serve(uint32_t op, const uint8_t *m, uint32_t total, uint32_t *error,
                              std::vector<uint8_t> *body, bool *end)
{
   *error = 0;
   *end = false;
   body->clear();
   if (op == 100) {
      return true;
   }
   if (op < 1 || op > 3) {
      return false;
   }
   size_t length = BodyLength(m, total);
   if (length > 4) {
      Log("automation: op=%u carries a property list of %zu bytes\n", (unsigned)op, length - 4);
   }
   if (!TqxPower_IsOn()) {
      *error = kErrorNotRunning;
      return true;
   }
   if (op == 2) {
      *error = Simulate("PowerState", "InitiateReset", false) ? 0 : kErrorFail;
      return true;
   }
   bool off = op == 1;
   if (!Simulate("PowerState", off ? "InitiatePowerOff" : "InitiateSuspend", false)) {
      *error = kErrorFail;
      return true;
   }
   SetExecState(off ? "poweredOff" : "suspended");
   if (off && !TqxAutomationSnapshot_PoweredOff(m, total)) {
      *error = kErrorFail;
   }
   *end = true;
   return true;
}

void TqxAutomationPower_Standalone(void)
{
   Log("automation: standalone, powering on\n");
   if (Simulate("Bootstrap", "PowerOn", false)) {
      TqxGuest_PowerOn();
   }
}

bool TqxAutomationPower_AskFirst(std::function<void()> then)
{
   if (gAsked || Knob("automation.question", "0") != "1") {
      return false;
   }
   gAsked = true;
   VmdbCtx *ctx = Tree();
   if (ctx == nullptr) {
      return false;
   }
   std::string array = std::string(kVmPath) + "msg/event/";
   char rel[VMDB_PATH_SIZE] = "";
   bool ok = Vmdb_SetCurrentPath(ctx, array.c_str()) >= 0 &&
             Vmdb_NewArrayIndex(ctx, "#", rel) >= 0;
   std::string element = array + rel;
   if (!element.empty() && element.back() != '/') {
      element += '/';
   }
   int defaultChoice = atoi(Knob("automation.questionDefault", "0").c_str());
   ok = ok && Vmdb_SetCurrentPath(ctx, element.c_str()) >= 0 &&
        Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK,
                         reinterpret_cast<void *>(QuestionChanged)) >= 0 &&
        Vmdb_AddCallback(ctx, "input/choice", 0, nullptr) >= 0;
   if (ok) {
      Vmdb_BeginTransaction(ctx);
      Vmdb_Set(ctx, "id", "msg.automation.question");
      Vmdb_Set(ctx, "text", "The stand-in asks: go on powering on?");
      Vmdb_SetInt(ctx, "defaultChoice", defaultChoice);
      Vmdb_SetInt(ctx, "cancelChoice", -1);
      Vmdb_Set(ctx, "choiceType", "yesNo");
      Vmdb_Set(ctx, "type", "question");
      ok = Vmdb_EndTransaction(ctx, true) >= 0;
   }
   if (!ok) {
      Log("automation: the question could not be posted\n");
      return false;
   }
   gQuestion = element;
   gThen = std::move(then);
   Log("automation: question posted (default %d)\n", defaultChoice);
   return true;
}

void TqxAutomationPower_Exit(void)
{
   gQuestion.clear();
   gThen = nullptr;
   if (gCtx != nullptr) {
      Vmdb_FreeCtx(gCtx);
      gCtx = nullptr;
   }
   if (gOps != nullptr) {
      gOps->Release(gOps);
      gOps = nullptr;
   }
}
