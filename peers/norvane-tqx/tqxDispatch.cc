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
#include <strings.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/configOps.h"
#include "log/log.h"
#include "text/msgList.h"
#include "core/safeAlloc.h"
#include "zestro/zestro.h"
#include "zestro/zestroFields.h"
#include "zestro/zestroRegistry.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnlineMethod.h"
#include "zestroOnline/zestroOnlineMockup.h"
#include "zestroTransport/zestroCodec.h"

namespace {

ZestroOffline *gOffline = nullptr;   // the process's handle, locked while it runs
void (*gEnd)(void) = nullptr;
/* Devices a client registered for since their last change. */
std::set<std::string> gRegistered;

/* Per object, the packed record its offline query gave, kept while nothing
 * but queries came: a query of an unchanged configuration unpacks it instead
 * of reading the configuration again.  What only the running VM knows is
 * filled in afresh on every query. */
struct Kept {
   std::vector<uint8_t> bytes;
   /* The answer is these bytes as they are: the device has nothing only the
    * running VM knows, and filling it in was seen to change nothing. */
   bool plain = false;
};
std::map<std::string, Kept, std::less<>> gKept;

/* The devices whose answers the simulated VM fills in (power state, guest,
 * hot plug, probes): never answered from the kept bytes as they are. */
bool FilledOnline(const char *device)
{
   return strcmp(device, "Bootstrap") == 0 || strcmp(device, "Moltra") == 0 ||
          TqxGuest_ReportsFields(device) || TqxPower_Answers(device) ||
          TqxHotPlug_Answers(device);
}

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

ZestroOffline *Offline()
{
   return gOffline;
}

bool Record(const char *device, void **record, ZestroResult *result, bool keep);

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
   uint64_t serial;   // the connection asked, not another at its address
   uint64_t sequence;
   std::string device, opId;
   bool hasOpId;

   bool Asker() const
   {
      return serial != 0 && ZestroTransport_ServerGetSerial(transport) == serial;
   }

   Request Now() const
   {
      return Request{transport, sequence, device.c_str(), hasOpId ? opId.c_str() : nullptr};
   }
};

void LaterProgress(void *data, const ZestroResult *result)
{
   auto *l = static_cast<Later *>(data);
   if (l->Asker()) {
      Request r = l->Now();
      Progress(&r, result);
   }
}

void LaterDone(void *data, const ZestroResult *result, bool changed)
{
   TqxDispatch_Stale();
   auto *l = static_cast<Later *>(data);
   if (l->Asker()) {
      bool failed = result->m_status == ZESTRO_STATUS_ERROR;
      Send(l->Now(), failed ? ZESTRO_TRANSPORT_CMD_ERROR : ZESTRO_TRANSPORT_CMD_DONE,
           result->msgList);
   }
   if (changed) {
      Changed(l->device.c_str());
   }
   delete l;
}

/* The snapshot database's and the tree's picture of a change: every
 * object, since one setting shows in several.  A change of the simulated
 * VM's own state that shows in the method's object alone rewrites that
 * object only: rebuilding every record reads the configuration, the
 * snapshot database (under its lock) and the process's figures again,
 * which made each such call many times slower than its round trip. */
void FollowChange(const ZestroOnlineMethod *method)
{
   TqxAutomationSnapshot_Changed(method->object);
   if (TqxPower_ChangesItselfOnly(method->object, method->method)) {
      TqxFields_Write(method->object);
   } else {
      TqxFields_WriteAll();
   }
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
   ZestroCodecRequest request = ZestroOnlineMethodRequest(method);
   if (method->numParams > 64 ||
       ZestroCodec_UnpackRequest(&request, length, data, args, &message) != ZESTRO_CODEC_OK) {
      ZestroCodec_FreeRequest(message);
      SendText(r, ZESTRO_TRANSPORT_CMD_ERROR,
               MSGID(zestro.method.badRequest) "The request could not be read.");
      return true;
   }
   if (TqxLong_IsLong(method)) {
      auto *later = new Later{r.transport, ZestroTransport_ServerGetSerial(r.transport),
                              r.sequence, r.device,
                              r.opId != nullptr ? r.opId : "", r.opId != nullptr};
      if (TqxLong_Start(method, args, LaterProgress, LaterDone, later)) {
         ZestroCodec_FreeRequest(message);
         return true;
      }
      delete later;
   }
   bool end = false;
   bool changed = false;   // the VM's state changed: its registrations hear of it
   ZestroResult result;
   Zestro_InitResult(&result);
   TqxDispatch_RunSlot(method, args, Progress, (void *)&r, &result, &changed, &end);
   TqxLong_Ran(method);
   ZestroCodec_FreeRequest(message);
   bool failed = result.m_status == ZESTRO_STATUS_ERROR;
   Send(r, failed ? ZESTRO_TRANSPORT_CMD_ERROR : ZESTRO_TRANSPORT_CMD_DONE, result.msgList);
   Zestro_ClearResult(&result);
   /* The tree follows right behind the answer: this thread serves every
    * reader of it, so none can read it in between, and the asker need not
    * wait for the rewrite. */
   if (changed) {
      FollowChange(method);
   }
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

/* What nobody set reads as the tree's default: -1 for an integer, zero
 * (false, none, empty) for the rest. */
void Unset(const ZestroOnlineRecordLayout *layout, void *record)
{
   for (uint32_t i = 0; i < layout->numFields; i++) {
      const ZestroOnlineFieldLayout &f = layout->fields[i];
      char *at = static_cast<char *>(record) + f.offset;
      if (f.repeated) {
         continue;
      }
      if (f.kind == ZESTRO_ONLINE_KIND_INT32) {
         int32_t unset = -1;
         memcpy(at, &unset, sizeof unset);
      } else if (f.kind == ZESTRO_ONLINE_KIND_INT64) {
         int64_t unset = -1;
         memcpy(at, &unset, sizeof unset);
      } else if (f.kind == ZESTRO_ONLINE_KIND_RECORD && f.record != nullptr) {
         Unset(f.record, at);
      }
   }
}

/* What the configuration says of the objects a powered-off VM has no query
 * for, as the running VM takes it from there. */
void FromConfig(const char *device, void *record)
{
   ZestroOffline *offline = Offline();
   if (offline == nullptr) {
      return;
   }
   ZestroOfflineLock(offline);
   ConfigOps *ops = ZestroOfflineGetConfigOps(offline);
   if (strcmp(device, "Sched") == 0) {
      auto *r = static_cast<ZestroClientFieldsSched *>(record);
      r->group = ops->GetString(ops, nullptr, "sched.group");
      r->cpuMin = ops->GetInt(ops, -1, "sched.cpu.min");
      r->cpuMax = ops->GetInt(ops, -1, "sched.cpu.max");
      r->cpuUnits = ops->GetString(ops, nullptr, "sched.cpu.units");
      r->cpuAffinity = ops->GetString(ops, nullptr, "sched.cpu.affinity");
      r->cpuShares = ops->GetInt(ops, -1, "sched.cpu.shares");
      r->memMin = ops->GetInt(ops, -1, "sched.mem.min");
      r->memMax = ops->GetInt(ops, -1, "sched.mem.max");
      r->memShares = ops->GetInt(ops, -1, "sched.mem.shares");
      r->memAffinity = ops->GetString(ops, nullptr, "sched.mem.affinity");
      r->memPin = ops->GetBool(ops, false, "sched.mem.pin");
   } else if (strcmp(device, "FaultTolerance") == 0) {
      auto *r = static_cast<ZestroClientFieldsFaultTolerance *>(record);
      r->lockFile = ops->GetString(ops, nullptr, "ft.lockFile");
      r->metadataFile = ops->GetString(ops, nullptr, "ft.metadataFile");
   } else if (strcmp(device, "NVDimm") == 0) {
      auto *r = static_cast<ZestroClientFieldsNVDimm *>(record);
      char *mode = ops->GetString(ops, "persistent", "nvdimm.mode");
      r->mode = mode == nullptr ? -1
                : strcasecmp(mode, "persistent") == 0 ? 0
                : strcasecmp(mode, "independent-persistent") == 0 ? 1
                : strcasecmp(mode, "independent-eraseonrevert") == 0 ? 2
                : -1;
      free(mode);
   }
   ZestroOfflineUnlock(offline);
}

void ServeQuery(const Request &r)
{
   void *record = nullptr;
   ZestroResult result;
   Zestro_InitResult(&result);
   auto kept = gKept.find(r.device);
   if (kept != gKept.end() && kept->second.plain) {
      Send(r, ZESTRO_TRANSPORT_CMD_DONE, nullptr, 0, 0, kept->second.bytes.data(),
           kept->second.bytes.size());
      return;
   }
   if (!Record(r.device, &record, &result, true)) {
      SendText(r, ZESTRO_TRANSPORT_CMD_ERROR,
               MSGID(zestro.method.send) "Command not implemented.");
   } else if (result.msgList != nullptr) {
      Send(r, ZESTRO_TRANSPORT_CMD_ERROR, result.msgList);
   } else {
      size_t length = 0;
      uint8_t *packed = nullptr;
      (void)ZestroCodec_PackFields(ZestroOnlineLookupObject(r.device)->layout, record, &packed,
                                   &length);
      Send(r, ZESTRO_TRANSPORT_CMD_DONE, nullptr, 0, 0, packed, length);
      kept = gKept.find(r.device);
      if (kept != gKept.end() && !FilledOnline(r.device)) {
         kept->second.plain = kept->second.bytes.size() == length &&
                              (length == 0 || memcmp(kept->second.bytes.data(), packed, length) == 0);
      }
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
      FollowChange(method);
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
         if (result->msgList == nullptr) {
            TqxPower_SaveTakenState(Offline(), &result->msgList);
         }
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
   return Record(device, record, result, false);
}

namespace {

/* TqxDispatch_Record; keep: a record built from the configuration is kept
 * for the next query (a query keeps, the field subtrees' writes after a
 * change, which the next change drops again, do not). */
bool Record(const char *device, void **record, ZestroResult *result, bool keep)
{
   *record = nullptr;
   const ZestroOnlineObject *object = ZestroOnlineLookupObject(device);
   ZestroOffline *offline = Offline();
   if (object == nullptr || offline == nullptr) {
      return false;
   }
   auto kept = gKept.find(device);
   if (kept != gKept.end()) {
      *record = ZestroOnlineUnpackFields(object->layout, kept->second.bytes.size(),
                                         kept->second.bytes.data());
   } else {
      *record = Util_SafeCalloc(1, object->layout->size);
      *static_cast<ZestroFieldsDestroyFn *>(*record) = object->layout->destroy;
      /* A running VM answers for every object, also those a powered-off
       * configuration cannot: what it has nothing of (no crash detector, no
       * data sets, no guest memory maps) is a record of unset fields. */
      if (!object->offlineQuery(nullptr, nullptr, nullptr) && strcmp(device, "Bootstrap") != 0 &&
          !TqxPower_Answers(device) && !TqxGuest_ReportsFields(device) &&
          !TqxHotPlug_Answers(device)) {
         Unset(object->layout, *record);
         FromConfig(device, *record);
      }
      if (object->offlineQuery(nullptr, nullptr, nullptr)) {
         ZestroOfflineLock(offline);
         object->offlineQuery(offline, &result->msgList, *record);
         ZestroOfflineUnlock(offline);
         /* A long method's worker changes the configuration under the
          * lock while it runs: nothing is kept meanwhile. */
         if (keep && result->msgList == nullptr && !TqxLong_Busy()) {
            size_t length = 0;
            uint8_t *packed = nullptr;
            (void)ZestroCodec_PackFields(object->layout, *record, &packed, &length);
            gKept[device].bytes.assign(packed, packed + length);
            free(packed);
         }
      }
   }
   if (result->msgList == nullptr) {
      FillOnlineOnly(device, *record);
   }
   return true;
}

}  // namespace

void TqxDispatch_Stale(void)
{
   gKept.clear();
}

void TqxDispatch_Changed(const char *device)
{
   TqxDispatch_Stale();
   Changed(device);
}

void TqxDispatch_PowerChanged(void)
{
   TqxDispatch_Stale();
   TqxFields_WriteAll();
   gPowerChanged = true;
   Changed("PowerState");
}

void TqxDispatch_Tick(void)
{
   TqxPower_Tick();
   TqxGuest_Tick();
   TqxFields_Write("VMAutomation");
   TqxFields_Write("GuestPeriodic");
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
   if (opcode != ZESTRO_TRANSPORT_OP_QUERY && opcode != ZESTRO_TRANSPORT_OP_NOTIFY) {
      TqxDispatch_Stale();
   }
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
   gKept.clear();
}
