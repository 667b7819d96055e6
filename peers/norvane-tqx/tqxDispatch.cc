/*
 * The stand-in's dispatcher (see tqxDispatch.h).  Everything runs on the
 * poll loop's thread, one request at a time.
 */
#include "norvane-tqx/tqxDispatch.h"
#include "norvane-tqx/tqxBridge.h"
#include "norvane-tqx/tqxAutomationSnapshot.h"
#include "norvane-tqx/tqxFields.h"
#include "norvane-tqx/tqxGuest.h"
#include "norvane-tqx/tqxLongOps.h"
#include "norvane-tqx/tqxPower.h"
#include "norvane-tqx/tqxHotPlugManager.h"
#include "norvane-tqx/tqxVariables.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>

#include "log/log.h"
#include "text/msgList.h"
#include "core/safeAlloc.h"
#include "zestro/zestro.h"
#include "zestro/zestroFields.h"
#include "zestro/zestroRegistry.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "zestroOnline/zestroOnlineMethod.h"

namespace {

ZestroOffline *gOffline = nullptr;   // the process's handle, locked while it runs
void (*gEnd)(void) = nullptr;
/* Devices a client registered for since their last change. */
std::set<std::string> gRegistered;

/* The simulated VM's power state changed since the last PUBLISH. */
bool gPowerChanged = false;

/* A change of device: its registrations hear of it, once; those of
 * "PowerState" too when the power state changed with it. */
void Changed(const char *device)
{
   if (gRegistered.erase(device) != 0) {
      ZestroTransport_ServerSendPublish(device);
   }
   if (gPowerChanged) {
      gPowerChanged = false;
      if (gRegistered.erase("PowerState") != 0) {
         ZestroTransport_ServerSendPublish("PowerState");
      }
   }
}

/* The objects whose fields follow the power state. */
void WritePowerFields()
{
   TqxFields_Write("PowerState");
   TqxFields_Write("VMAutomation");
}

ZestroOffline *Offline()
{
   return gOffline;
}

struct Request {
   ZestroTransport *transport;
   uint64_t sequence;
   const char *device;
   const char *opId;
};

void Send(const Request &r, int32_t status, const MsgList *msgs, uint64_t current = 0,
          uint64_t maximum = 0, const uint8_t *data = nullptr, size_t length = 0)
{
   ZestroTransport_ServerSendResponse(r.transport, r.sequence, r.device, nullptr, r.opId, status,
                                      current, maximum, msgs, -1, length, data);
}

void SendText(const Request &r, int32_t status, const char *text)
{
   MsgList *msgs = nullptr;
   MsgList_AppendStr(&msgs, text);
   Send(r, status, msgs);
   MsgList_Free(msgs);
}

/* A long method's progress goes out as it comes. */
void Progress(void *data, const ZestroResult *result)
{
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      Send(*static_cast<const Request *>(data), ZESTRO_TRANSPORT_CMD_INPROGRESS, result->msgList,
           (uint64_t)result->current, (uint64_t)result->maximum);
   }
}

/* A request a worker answers: what its answers need, kept. */
struct Later {
   ZestroTransport *transport;
   uint64_t sequence;
   std::string device, opId;
   bool hasOpId;

   Request Now() const
   {
      return Request{transport, sequence, device.c_str(), hasOpId ? opId.c_str() : nullptr};
   }
};

void LaterProgress(void *data, const ZestroResult *result)
{
   auto *l = static_cast<Later *>(data);
   if (ZestroTransportServerIsValid(l->transport)) {
      Request r = l->Now();
      Progress(&r, result);
   }
}

void LaterDone(void *data, const ZestroResult *result, bool changed)
{
   auto *l = static_cast<Later *>(data);
   if (ZestroTransportServerIsValid(l->transport)) {
      bool failed = result->m_status == ZESTRO_STATUS_ERROR;
      Send(l->Now(), failed ? ZESTRO_TRANSPORT_CMD_ERROR : ZESTRO_TRANSPORT_CMD_DONE,
           result->msgList);
   }
   if (changed) {
      Changed(l->device.c_str());
   }
   delete l;
}

/* FALSE for a name the schema does not know: the settings' default answers. */
bool ServeMethod(const Request &r, const char *command, size_t length, const uint8_t *data)
{
   const ZestroOnlineObject *object = ZestroOnlineLookupObject(r.device);
   const ZestroOnlineMethod *method = ZestroOnlineLookupMethod(object, command);
   if (method == nullptr || Zestro_LookupMethod(r.device, command) == nullptr) {
      return false;
   }
   ZestroOnlineArg args[64];
   void *message = nullptr;
   if (method->numParams > 64 ||
       !ZestroOnlineUnpackRequest(method, length, data, args, &message)) {
      ZestroOnlineFreeRequest(message);
      SendText(r, ZESTRO_TRANSPORT_CMD_ERROR,
               MSGID(zestro.method.badRequest) "The request could not be read.");
      return true;
   }
   if (TqxLong_IsLong(method)) {
      auto *later = new Later{r.transport, r.sequence, r.device,
                              r.opId != nullptr ? r.opId : "", r.opId != nullptr};
      if (TqxLong_Start(method, args, LaterProgress, LaterDone, later)) {
         ZestroOnlineFreeRequest(message);
         return true;
      }
      delete later;
   }
   bool end = false;
   bool changed = false;   // the VM's state changed: its registrations hear of it
   ZestroResult result;
   Zestro_InitResult(&result);
   TqxDispatch_Run(method, args, Progress, (void *)&r, &result, &changed, &end);
   ZestroOnlineFreeRequest(message);
   bool failed = result.m_status == ZESTRO_STATUS_ERROR;
   Send(r, failed ? ZESTRO_TRANSPORT_CMD_ERROR : ZESTRO_TRANSPORT_CMD_DONE, result.msgList);
   Zestro_ClearResult(&result);
   if (changed && !failed) {
      Changed(r.device);
   }
   if (end) {
      TqxDispatch_End();
   }
   return true;
}

/* What only a running VM knows, from the simulated state. */
void FillOnlineOnly(const char *device, void *record)
{
   if (strcmp(device, "Bootstrap") == 0) {
      auto *r = static_cast<ZestroClientFieldsBootstrap *>(record);
      r->tqxState = TqxPower_IsOn() ? 2 : 0;
      r->pid = (int32_t)getpid();
   } else {
      /* The guest's view first: the power state's own members win. */
      if (TqxGuest_ReportsFields(device)) {
         TqxGuest_FillFields(device, record);
      }
      TqxPower_FillQuery(Offline(), device, record);
      TqxHotPlug_FillQuery(device, record);
   }
}

void ServeQuery(const Request &r)
{
   void *record = nullptr;
   ZestroResult result;
   Zestro_InitResult(&result);
   if (!TqxDispatch_Record(r.device, &record, &result)) {
      SendText(r, ZESTRO_TRANSPORT_CMD_ERROR,
               MSGID(zestro.method.send) "Command not implemented.");
   } else if (result.msgList != nullptr) {
      Send(r, ZESTRO_TRANSPORT_CMD_ERROR, result.msgList);
   } else {
      size_t length = 0;
      uint8_t *packed =
         ZestroOnlinePackFields(ZestroOnlineLookupObject(r.device)->layout, record, &length);
      Send(r, ZESTRO_TRANSPORT_CMD_DONE, nullptr, 0, 0, packed, length);
      free(packed);
   }
   Zestro_ClearResult(&result);
   ZestroFields_Free(record);
}

}  // namespace

void TqxDispatch_Run(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                     ZestroCallback progress, void *progressData, ZestroResult *result,
                     bool *changed, bool *end)
{
   TqxDispatch_RunSlot(method, args, progress, progressData, result, changed, end);
   TqxLong_Ran(method);
   if (*changed) {
      /* The tree's picture of the object follows before the answer goes. */
      TqxFields_Write(method->object);
      TqxAutomationSnapshot_Changed(method->object);
      if (gPowerChanged) {
         WritePowerFields();
      }
   }
}

void TqxDispatch_RunSlot(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                         ZestroCallback progress, void *progressData, ZestroResult *result,
                         bool *changed, bool *end)
{
   *changed = false;
   *end = false;
   TqxPowerOutcome power;
   if (TqxBridge_Method(Offline(), method, args, result, changed)) {
      return;
   }
   if (TqxVariables_Method(Offline(), method, args, result, changed)) {
      return;
   }
   if (TqxHotPlug_Method(method, args, result, changed)) {
      return;
   }
   if (TqxPower_Method(Offline(), method->object, method->method, args, progress, progressData,
                       result, &power)) {
      *changed = result->m_status != ZESTRO_STATUS_ERROR;
      gPowerChanged = power.changed;
      *end = power.end;
      if (strcmp(method->object, "Bootstrap") == 0 && strcmp(method->method, "PowerOn") == 0 &&
          *changed) {
         TqxGuest_PowerOn();
      }
   } else if (Offline() == nullptr || method->offline == nullptr ||
              !method->offline(nullptr, nullptr, nullptr, nullptr, args)) {
      Log("norvane-tqx: %s.%s has no implementation; answered done\n", method->object,
          method->method);
   } else if (strcmp(method->request, "Snapshot_Take") == 0 && method->numParams == 7 &&
              (ZestroOnlineArgFlag(&args[4]) || ZestroOnlineArgFlag(&args[5]))) {
      /* With memory (or lazily, which is the same here): taken as the
       * offline model takes one, then marked as taken powered on. */
      ZestroOnlineArg plain[7];
      memcpy(plain, args, sizeof plain);
      plain[4].flag = false;
      plain[5].flag = false;
      ZestroOnlineRunSlot(Offline(), method->offline, method, plain, progress, progressData,
                          result);
      if (result->msgList == nullptr) {
         ZestroOfflineLock(Offline());
         ZestroMockupMarkTakenPoweredOn(Offline(), &result->msgList);
         ZestroOfflineUnlock(Offline());
         if (result->msgList != nullptr) {
            Zestro_NormalizeError(result);
         }
      }
      *changed = true;
   } else {
      ZestroOnlineRunSlot(Offline(), method->offline, method, args, progress, progressData,
                          result);
      *changed = true;
   }
}

bool TqxDispatch_Record(const char *device, void **record, ZestroResult *result)
{
   *record = nullptr;
   const ZestroOnlineObject *object = ZestroOnlineLookupObject(device);
   ZestroOffline *offline = Offline();
   if (object == nullptr || offline == nullptr) {
      return false;
   }
   if (!object->offlineQuery(nullptr, nullptr, nullptr) && strcmp(device, "Bootstrap") != 0 &&
       !TqxPower_Answers(device) && !TqxGuest_ReportsFields(device) &&
       !TqxHotPlug_Answers(device)) {
      return false;
   }
   *record = Util_SafeCalloc(1, object->layout->size);
   *static_cast<ZestroFieldsDestroyFn *>(*record) = object->layout->destroy;
   if (object->offlineQuery(nullptr, nullptr, nullptr)) {
      ZestroOfflineLock(offline);
      object->offlineQuery(offline, &result->msgList, *record);
      ZestroOfflineUnlock(offline);
   }
   if (result->msgList == nullptr) {
      FillOnlineOnly(device, *record);
   }
   return true;
}

void TqxDispatch_Changed(const char *device)
{
   Changed(device);
}

void TqxDispatch_PowerChanged(void)
{
   WritePowerFields();
   gPowerChanged = true;
   Changed("PowerState");
}

void TqxDispatch_RefreshUptime(void)
{
   if (TqxPower_IsOn()) {
      TqxFields_Write("VMAutomation");
   }
}

void TqxDispatch_End(void)
{
   ZestroTransport_ServerFlush(1000);
   if (gEnd != nullptr) {
      gEnd();
   }
}

void TqxDispatch_Init(ZestroOffline *offline, void (*end)(void))
{
   gOffline = ZestroOffline_AddRef(offline);
   gEnd = end;
}

bool TqxDispatch_Serve(ZestroTransport *transport, uint32_t opcode, uint64_t sequence,
                       const char *device, const char *command, const char *opId,
                       size_t dataLength, const uint8_t *data)
{
   /* The frame's fields live in the transport's receive buffer, which goes
    * with the transport when a send to it finds the client gone. */
   std::string deviceCopy = device != nullptr ? device : "";
   std::string commandCopy = command != nullptr ? command : "";
   std::string opIdCopy = opId != nullptr ? opId : "";
   Request r{transport, sequence, deviceCopy.c_str(), opId != nullptr ? opIdCopy.c_str() : nullptr};
   command = command != nullptr ? commandCopy.c_str() : nullptr;
   switch (opcode) {
   case ZESTRO_TRANSPORT_OP_RPC:
      if (TqxGuest_Serve(transport, sequence, r.device, command, opId, dataLength, data)) {
         return true;
      }
      return ServeMethod(r, command != nullptr ? command : "", dataLength, data);
   case ZESTRO_TRANSPORT_OP_QUERY:
      ServeQuery(r);
      return true;
   case ZESTRO_TRANSPORT_OP_NOTIFY:
      gRegistered.insert(r.device);   // PUBLISH answers it after the next change
      return true;
   default:
      return false;
   }
}

void TqxDispatch_Exit(void)
{
   TqxLong_Exit();
   TqxPower_Exit();
   TqxGuest_Exit();
   ZestroOffline_Release(gOffline);
   gOffline = nullptr;
}
