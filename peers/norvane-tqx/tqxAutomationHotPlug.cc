/*
 * The stand-in's hardware-change and LAN-settings requests (see
 * tqxAutomationHotPlug.h).
 */
#include "norvane-tqx/tqxAutomationHotPlug.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarnMsg/tarnMsg.h"
#include "log/log.h"
#include "norvane-tqx/norvaneTqxVmdb.h"
#include "norvane-tqx/tqxFields.h"
#include "pollDefault/poll.h"
#include "vmdb/vmdb.h"

namespace {

constexpr uint32_t kOpReload = 31;
constexpr uint32_t kOpExtendDisk = 102;
constexpr uint32_t kOpCpu = 136;
constexpr uint32_t kOpMemory = 137;
constexpr uint32_t kOpAddDevice = 138;
constexpr uint32_t kOpRemoveDevice = 139;
constexpr uint32_t kOpBeginBatch = 158;
constexpr uint32_t kOpCommitBatch = 159;
constexpr uint32_t kOpMonitorType = 196;

constexpr const char kVmPath[] = "/vm/#_TQX/";
constexpr const char kDevices[] = "/vm/#_TQX/tqx/cfgState/val/dev/";

std::map<std::string, std::string> gKnobs;
uint32_t gAdds = 0;

/* A device change waiting for its turn in the tree. */
struct TreeChange {
   bool add;
   std::string bus;
   int32_t adapter;
   int32_t target;
};

std::string BusOf(int32_t controllerType)
{
   return controllerType == 0 ? "scsiDev" : controllerType == 12 ? "sataDev" : "ideDev";
}

/* The integer of a serialised list's property, or absent. */
int32_t ListInt(const uint8_t *bytes, uint32_t length, int32_t id, int32_t absent)
{
   if (length == 0) {
      return absent;
   }
   TarnPropertyList list;
   TarnPropertyList_Initialize(&list);
   int32_t v = absent;
   if (TarnPropertyList_Deserialize(&list, reinterpret_cast<const char *>(bytes), length,
                                    TARN_PROPLIST_STRICT_UTF8) != TARN_OK ||
       TarnPropertyList_GetInteger(&list, id, 0, &v) != TARN_OK) {
      v = absent;
   }
   TarnPropertyList_FreeAllProperties(&list);
   return v;
}

void ApplyChange(void *data)
{
   TreeChange *c = static_cast<TreeChange *>(data);
   VmdbDb *db = TqxVmdb_Database();
   VmdbCtx *ctx = nullptr;
   if (db != nullptr && Vmdb_AllocCtxAt(db, kVmPath, &ctx) >= 0) {
      Vmdb_BeginTransaction(ctx);
      bool ok = true;
      if (c->add) {
         char rel[VMDB_PATH_SIZE] = "";
         ok = Vmdb_SetCurrentPath(ctx, kDevices) >= 0 && Vmdb_NewArrayIndex(ctx, "#", rel) >= 0;
         std::string e = std::string(kDevices) + rel;
         ok = ok && Vmdb_SetCurrentPath(ctx, e.c_str()) >= 0 &&
              Vmdb_SetBool(ctx, "present", true) >= 0 &&
              Vmdb_Set(ctx, "class", c->bus.c_str()) >= 0 &&
              Vmdb_SetInt(ctx, ("class/" + c->bus + "/ctlrIx").c_str(), c->adapter) >= 0 &&
              Vmdb_SetInt(ctx, ("class/" + c->bus + "/ix").c_str(), c->target) >= 0;
      } else {
         char element[VMDB_PATH_SIZE] = "";
         Vmdb_SetCurrentPath(ctx, kVmPath);
         int walk = Vmdb_GetNextSibling(ctx, "tqx/cfgState/val/dev/#", element);
         while (walk == 0) {
            std::string e = element;
            char cls[VMDB_PATH_SIZE] = "";
            int32_t ctlr = -1, ix = -1;
            if (Vmdb_Get(ctx, (e + "class").c_str(), cls, sizeof cls) >= 0 && c->bus == cls &&
                Vmdb_GetInt(ctx, (e + "class/" + c->bus + "/ctlrIx").c_str(), &ctlr) >= 0 &&
                Vmdb_GetInt(ctx, (e + "class/" + c->bus + "/ix").c_str(), &ix) >= 0 &&
                ctlr == c->adapter && ix == c->target) {
               ok = Vmdb_Unset(ctx, e.c_str()) >= 0;
               break;
            }
            walk = Vmdb_GetNextSibling(ctx, e.c_str(), element);
         }
      }
      ok = Vmdb_EndTransaction(ctx, ok) >= 0 && ok;
      Log("automation: hot %s %s adapter=%d target=%d in the tree%s\n",
          c->add ? "added" : "removed", c->bus.c_str(), (int)c->adapter, (int)c->target,
          ok ? "" : " failed");
      Vmdb_FreeCtx(ctx);
   }
   delete c;
   TqxFields_WriteAll();
}

void Later(TreeChange *c)
{
   auto knob = gKnobs.find("hotPlug.treeDelayMs");
   long ms = knob != gKnobs.end() ? atol(knob->second.c_str()) : 200;
   if (Poll_Callback(POLL_CS_MAIN, 0, ApplyChange, c, POLL_REALTIME, (intptr_t)(ms * 1000),
                     nullptr) != POLL_SUCCESS) {
      delete c;
   }
}
constexpr uint32_t kErrorBadBody = 10001;
constexpr size_t kLanRecord = 117;

uint32_t Le32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

/* The request's body, cut to what its header vouches for. */
void BodyOf(const uint8_t *m, uint32_t total, const uint8_t **data, size_t *size)
{
   uint32_t length = Le32(m + 14);
   uint64_t have = total > TARN_MSG_HEADER_SIZE ? total - TARN_MSG_HEADER_SIZE : 0;
   *data = m + TARN_MSG_HEADER_SIZE;
   *size = (size_t)(length < have ? length : have);
}

uint32_t Reload(const uint8_t *m, uint32_t total)
{
   const uint8_t *data = nullptr;
   size_t size = 0;
   BodyOf(m, total, &data, &size);
   if (size % kLanRecord != 0) {
      Log("automation: reload with a body of %zu bytes refused\n", size);
      return kErrorBadBody;
   }
   char head[64];
   snprintf(head, sizeof head, "automation: reload flags=0x%x lan=%zu",
            (unsigned)(Le32(m + 27) & ~(uint32_t)TARN_MSG_REQUEST_AUTHENTICATED), size / kLanRecord);
   std::string line = head;
   for (size_t at = 0; at < size; at += kLanRecord) {
      const uint8_t *r = data + at;
      char id[64];
      memcpy(id, r + 13, sizeof id);
      id[sizeof id - 1] = '\0';
      line += std::string(" ") + id + " bandwidth=" + std::to_string(Le32(r + 77)) +
              " loss=" + std::to_string(Le32(r + 93));
   }
   Log("%s\n", line.c_str());
   return 0;
}

uint32_t Value(uint32_t op, const uint8_t *m, uint32_t total)
{
   const uint8_t *data = nullptr;
   size_t size = 0;
   BodyOf(m, total, &data, &size);
   if (size < 4) {
      return kErrorBadBody;
   }
   Log("automation: hot plug op=%u value=%u\n", (unsigned)op, (unsigned)Le32(data));
   return 0;
}

uint32_t ExtendDisk(const uint8_t *m, uint32_t total)
{
   const uint8_t *data = nullptr;
   size_t size = 0;
   BodyOf(m, total, &data, &size);
   if (size < 24) {
      return kErrorBadBody;
   }
   uint32_t length = Le32(data + 4);
   if (length == 0 || 24 + (uint64_t)length > size || data[24 + length - 1] != '\0') {
      return kErrorBadBody;
   }
   uint64_t newSize = 0;
   memcpy(&newSize, data + 16, sizeof newSize);
   Log("automation: hot extend disk %s adapter=%d target=%d size=%llu\n",
       (const char *)data + 24, (int)Le32(data + 8), (int)Le32(data + 12),
       (unsigned long long)newSize);
   return 0;
}

uint32_t AddDevice(const uint8_t *m, uint32_t total, std::vector<uint8_t> *body)
{
   const uint8_t *data = nullptr;
   size_t size = 0;
   BodyOf(m, total, &data, &size);
   if (size < 16 || 16 + (uint64_t)Le32(data + 4) + Le32(data + 12) > size) {
      return kErrorBadBody;
   }
   auto knob = gKnobs.find("hotPlug.adapter");
   uint32_t adapter = knob != gKnobs.end() ? (uint32_t)atoi(knob->second.c_str()) : 0;
   uint32_t target = ++gAdds;
   Log("automation: hot add device type=%u value=%u lists=%u+%u adapter=%u target=%u\n",
       (unsigned)Le32(data), (unsigned)Le32(data + 8), (unsigned)Le32(data + 4),
       (unsigned)Le32(data + 12), (unsigned)adapter, (unsigned)target);
   for (uint32_t v : {adapter, target}) {
      const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
      body->insert(body->end(), p, p + 4);
   }
   Later(new TreeChange{true, BusOf(ListInt(data + 16, Le32(data + 4), 1006, -1)),
                        (int32_t)adapter, (int32_t)target});
   return 0;
}

uint32_t RemoveDevice(const uint8_t *m, uint32_t total)
{
   const uint8_t *data = nullptr;
   size_t size = 0;
   BodyOf(m, total, &data, &size);
   if (size < 8 || 8 + (uint64_t)Le32(data + 4) > size) {
      return kErrorBadBody;
   }
   Log("automation: hot remove device type=%u list=%u\n", (unsigned)Le32(data),
       (unsigned)Le32(data + 4));
   const uint8_t *list = data + 8;
   uint32_t length = Le32(data + 4);
   Later(new TreeChange{false, BusOf(ListInt(list, length, 1006, -1)),
                        ListInt(list, length, 1005, -1), ListInt(list, length, 1004, -1)});
   return 0;
}

}  // namespace

void TqxAutomationHotPlug_ChangeTree(bool add, const uint8_t *list, uint32_t length,
                                     int32_t adapter, int32_t target)
{
   std::string bus = BusOf(ListInt(list, length, 1006, -1));
   if (add) {
      Later(new TreeChange{true, bus, adapter, target});
   } else {
      Later(new TreeChange{false, bus, ListInt(list, length, 1005, -1),
                           ListInt(list, length, 1004, -1)});
   }
}

void TqxAutomationHotPlug_Init(const std::map<std::string, std::string> &knobs)
{
   gKnobs = knobs;
   gAdds = 0;
}

bool TqxAutomationHotPlug_Serve(uint32_t op, const uint8_t *m, uint32_t total, uint32_t *error,
                                std::vector<uint8_t> *body)
{
   switch (op) {
   case kOpReload:
      *error = Reload(m, total);
      return true;
   case kOpBeginBatch:
   case kOpCommitBatch:
   case kOpCpu:
   case kOpMemory:
   case kOpMonitorType:
      *error = Value(op, m, total);
      return true;
   case kOpExtendDisk:
      *error = ExtendDisk(m, total);
      return true;
   case kOpAddDevice:
      *error = AddDevice(m, total, body);
      return true;
   case kOpRemoveDevice:
      *error = RemoveDevice(m, total);
      return true;
   default:
      return false;
   }
}
