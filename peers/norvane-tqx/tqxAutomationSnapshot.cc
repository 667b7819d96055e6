/*
 * The stand-in's snapshot requests (see tqxAutomationSnapshot.h).  Every
 * change goes through the offline model of the VM's configuration, whose
 * operations complete before they return; everything runs on the poll
 * loop's thread.
 */
#include "norvane-tqx/tqxAutomationSnapshot.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "tarnMsg/tarnMsg.h"
#include "log/log.h"
#include "vmdb/vmdb.h"
#include "text/msgList.h"
#include "norvane-tqx/tqxFields.h"
#include "norvane-tqx/tqxPower.h"
#include "snapshot/snapshot.h"
#include "zestro/zestro.h"
#include "zestro/zestroFields.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOnline/zestroOnlineMockup.h"

namespace {

constexpr uint32_t kErrorFail = 1;
constexpr uint32_t kErrorInvalidArg = 3;
constexpr uint32_t kErrorNotRunning = 3006;
constexpr int32_t kPowerOffToSnapshotUid = 5102;
/* Options of a remove (15, 172). */
constexpr uint32_t kRemoveChildren = 0x1;
constexpr uint32_t kRemoveNoConsolidate = 0x2;

ZestroOffline *gOffline = nullptr;
/* The snapshot database as this process holds it, for its VMAutomation
 * facet: taken at start and after each change it makes. */
std::string gCfgPath;
std::string gConfigText;
std::string gDatabaseText;

void Wipe(std::string *text)
{
   std::fill(text->begin(), text->end(), '\0');
   text->clear();
}

void CaptureDatabase(bool publish)
{
   Wipe(&gConfigText);
   Wipe(&gDatabaseText);
   char *config = nullptr;
   char *database = nullptr;
   size_t configLength = 0;
   size_t databaseLength = 0;
   SnapshotError se = Snapshot_GetInfoAsText(gCfgPath.c_str(), nullptr, nullptr, &config,
                                             &configLength, &database, &databaseLength);
   if (se.code == SNAPSHOT_SUCCESS && config != nullptr && database != nullptr) {
      gConfigText.assign(config, configLength);
      gDatabaseText.assign(database, databaseLength);
   } else {
      Log("automation: the snapshot database cannot be read: %s\n", Snapshot_Err2String(se));
   }
   if (config != nullptr) {
      memset(config, 0, configLength);
      free(config);
   }
   if (database != nullptr) {
      memset(database, 0, databaseLength);
      free(database);
   }
   if (publish) {
      TqxFields_WriteAll();
   }
}

uint8_t *CopyText(const std::string &text)
{
   uint8_t *copy = static_cast<uint8_t *>(malloc(text.size() + 1));
   if (copy != nullptr) {
      memcpy(copy, text.data(), text.size());
      copy[text.size()] = 0;
   }
   return copy;
}

uint32_t Le32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

void Put32(std::vector<uint8_t> *out, uint32_t v)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
   out->insert(out->end(), p, p + 4);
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

struct Outcome {
   bool done = false;
   bool failed = false;
   std::string text;
};

void Completed(void *data, const ZestroResult *result)
{
   auto *o = static_cast<Outcome *>(data);
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   o->done = true;
   o->failed = result->m_status == ZESTRO_STATUS_ERROR || result->msgList != nullptr;
   if (o->failed && result->errMsg != nullptr) {
      o->text = result->errMsg;
   }
}

/* TRUE when the offline call went through; its failure is logged. */
template <typename Call>
bool Run(const char *what, Call call)
{
   Outcome o;
   bool started = call(&o);
   if (!started || !o.done || o.failed) {
      Log("automation: snapshot %s failed: %s\n", what, o.text.c_str());
      return false;
   }
   return true;
}

int32_t LastUid()
{
   SnapshotFieldsShared *f = nullptr;
   Outcome o;
   ZestroOffline_QuerySnapshot(gOffline, Completed, &o, &f);
   int32_t uid = f != nullptr ? f->lastUID : 0;
   ZestroFields_Free(f);
   return uid;
}

uint32_t Take(const uint8_t *b, size_t length, std::vector<uint8_t> *body)
{
   if (length < 20) {
      return kErrorInvalidArg;
   }
   bool memory = b[5] != 0;
   uint64_t nameLength = Le32(b + 6);
   uint64_t descriptionLength = Le32(b + 10);
   if (20 + nameLength + descriptionLength > length || b[14 + nameLength] != '\0' ||
       b[15 + nameLength + descriptionLength] != '\0') {
      return kErrorInvalidArg;
   }
   std::string name(reinterpret_cast<const char *>(b + 14), (size_t)nameLength);
   std::string description(reinterpret_cast<const char *>(b + 15 + nameLength),
                           (size_t)descriptionLength);
   int32_t clientFlags = (int32_t)Le32(b + 16 + nameLength + descriptionLength);
   bool ok = Run("take", [&](Outcome *o) {
      return ZestroOffline_SnapshotTake(gOffline, Completed, o, name.c_str(),
                                        description.c_str(), clientFlags, 0, false, false,
                                        ZestroBlob{nullptr, 0});
   });
   if (!ok) {
      return kErrorFail;
   }
   if (memory) {
      MsgList *messages = nullptr;
      ZestroOfflineLock(gOffline);
      ZestroMockupMarkTakenPoweredOn(gOffline, &messages);
      ZestroOfflineUnlock(gOffline);
      if (messages == nullptr) {
         TqxPower_SaveTakenState(gOffline, &messages);
      }
      if (messages != nullptr) {
         MsgList_Free(messages);
         return kErrorFail;
      }
   }
   int32_t uid = LastUid();
   Log("automation: snapshot op=39 uid=%d\n", (int)uid);
   Put32(body, (uint32_t)uid);
   return 0;
}

bool Delete(uint32_t uid, bool children)
{
   Log("automation: snapshot op=15 uid=%u\n", (unsigned)uid);
   return Run("delete", [&](Outcome *o) {
      return ZestroOffline_SnapshotDelete(gOffline, Completed, o, (int32_t)uid, children);
   });
}

/* Merges what removed snapshots left in the disk chains. */
bool Consolidate()
{
   Log("automation: snapshot consolidate\n");
   return Run("consolidate", [&](Outcome *o) {
      return ZestroOffline_SnapshotConsolidate(gOffline, Completed, o);
   });
}

/* A delete is over once the chains it left are merged, as a powered-off
 * VM's delete merges them, unless the request asks to leave them. */
bool ConsolidateAfterDelete(uint32_t options)
{
   return (options & kRemoveNoConsolidate) != 0 || Consolidate();
}

/* ---- The snapshot commands in the VM's tree ---- */

const char kTreeCommandOp[] = "tqx/snapshot/cmd/##/op";

struct TreeServer {
   VmdbCtx *ctx = nullptr;
   VmdbPollOps *ops = nullptr;
   std::string vmPath;
} gTree;

std::string ReadText(VmdbCtx *ctx, const std::string &path)
{
   char *text = nullptr;
   std::string out;
   if (Vmdb_AllocGet(ctx, nullptr, path.c_str(), &text) >= 0 && text != nullptr) {
      out = text;
   }
   free(text);
   return out;
}

bool ReadFlag(VmdbCtx *ctx, const std::string &path, bool fallback)
{
   bool value = fallback;
   if (Vmdb_Exists(ctx, path.c_str()) != 0 || Vmdb_GetBool(ctx, path.c_str(), &value) < 0) {
      return fallback;
   }
   return value;
}

/* The element's answer: "done" with the out node, or "error". */
void Answer(VmdbCtx *ctx, const std::string &element, const std::string &op, int32_t uid,
            int code, const char *message)
{
   int rc = Vmdb_BeginTransaction(ctx);
   if (rc >= 0 && code == 0 && uid > 0) {
      rc = Vmdb_SetInt(ctx, (element + "op/" + op + "/out/snapshotUID").c_str(), uid);
   }
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, (element + "status").c_str(), code == 0 ? "done" : "error");
   }
   if (rc >= 0 && code != 0 &&
       (rc = Vmdb_SetInt(ctx, (element + "status/error/errCode").c_str(), code)) >= 0) {
      rc = Vmdb_Set(ctx, (element + "status/error/errMsg").c_str(), message);
   }
   rc = Vmdb_EndTransaction(ctx, rc >= 0) < 0 && rc >= 0 ? -1 : rc;
   if (rc < 0) {
      Log("automation: cannot answer %s: %s\n", element.c_str(), Vmdb_Err2String(rc));
   }
}

void ServeTreeCommand(VmdbCtx *ctx, const std::string &element, const std::string &op)
{
   Log("automation: snapshot tree command %s at %s\n", op.c_str(), element.c_str());
   if (!TqxPower_IsOn()) {
      Answer(ctx, element, op, 0, VMDB_E_BADSTATE, Vmdb_Err2String(VMDB_E_BADSTATE));
      return;
   }
   if (op == "stun" || op == "unstun") {
      Vmdb_SetBool(ctx, (gTree.vmPath + "tqx/snapshot/stunned").c_str(), op == "stun");
      Answer(ctx, element, op, 0, 0, nullptr);
      return;
   }
   if (op == "consolidate") {
      bool merged = Consolidate();
      CaptureDatabase(true);
      Answer(ctx, element, op, 0, merged ? 0 : VMDB_E_FAIL,
             merged ? nullptr : "The disks could not be consolidated.");
      return;
   }
   if (op != "take") {
      Answer(ctx, element, op, 0, VMDB_E_NOTIMPL, "Not implemented");
      return;
   }
   std::string in = element + "op/take/in/";
   std::string name = ReadText(ctx, in + "displayName");
   std::string description = ReadText(ctx, in + "description");
   bool memory = ReadFlag(ctx, in + "saveDeviceState", true);
   bool ok = Run("take", [&](Outcome *o) {
      return ZestroOffline_SnapshotTake(gOffline, Completed, o, name.c_str(),
                                        description.c_str(), 0, 0, false, false,
                                        ZestroBlob{nullptr, 0});
   });
   if (ok && memory) {
      MsgList *messages = nullptr;
      ZestroOfflineLock(gOffline);
      ZestroMockupMarkTakenPoweredOn(gOffline, &messages);
      ZestroOfflineUnlock(gOffline);
      if (messages == nullptr) {
         TqxPower_SaveTakenState(gOffline, &messages);
      }
      ok = messages == nullptr;
      MsgList_Free(messages);
   }
   if (!ok) {
      Answer(ctx, element, op, 0, VMDB_E_FAIL, "The snapshot could not be taken.");
      return;
   }
   CaptureDatabase(true);
   Answer(ctx, element, op, LastUid(), 0, nullptr);
}

/* Each new command element ("op" set in its commit) is served once. */
void TreeDelivered(void *, void *, const VmdbChange *list)
{
   for (const VmdbChange *c = list; c != nullptr; c = c->next) {
      std::string path = c->path != nullptr ? c->path : "";
      if (c->kind != 1 || c->value == nullptr || path.size() < 3 ||
          path.compare(path.size() - 3, 3, "op/") != 0) {
         continue;
      }
      ServeTreeCommand(gTree.ctx, path.substr(0, path.size() - 3), c->value);
   }
}

}  // namespace

bool TqxAutomationSnapshot_ServeTree(VmdbDb *db, const char *vmPath)
{
   gTree.vmPath = vmPath;
   gTree.ops = VmdbPollOps_CreateDefault();
   int rc = Vmdb_AllocCtxAt(db, vmPath, &gTree.ctx);
   if (rc >= 0) {
      rc = Vmdb_AttachOps(gTree.ctx, gTree.ops);
   }
   if (rc >= 0) {
      rc = Vmdb_SetCtxParam(gTree.ctx, VMDB_CTXPARAM_CALLBACK,
                            reinterpret_cast<void *>(TreeDelivered));
   }
   if (rc >= 0) {
      rc = Vmdb_AddCallback(gTree.ctx, kTreeCommandOp, 0, nullptr);
   }
   if (rc < 0) {
      Log("automation: cannot serve the snapshot commands: %s\n", Vmdb_Err2String(rc));
      TqxAutomationSnapshot_StopTree();
      return false;
   }
   return true;
}

void TqxAutomationSnapshot_StopTree(void)
{
   Vmdb_FreeCtx(gTree.ctx);
   gTree.ctx = nullptr;
   if (gTree.ops != nullptr) {
      gTree.ops->Release(gTree.ops);
      gTree.ops = nullptr;
   }
}

void TqxAutomationSnapshot_Init(ZestroOffline *offline)
{
   gOffline = offline;
   char *path = offline != nullptr ? ZestroOffline_GetTqxPath(offline) : nullptr;
   gCfgPath = path != nullptr ? path : "";
   free(path);
   if (!gCfgPath.empty()) {
      CaptureDatabase(false);
   }
}

void TqxAutomationSnapshot_Changed(const char *object)
{
   if (object != nullptr && strncmp(object, "Snapshot", 8) == 0 && !gCfgPath.empty()) {
      CaptureDatabase(true);
   }
}

void TqxAutomationSnapshot_FillFacet(ZestroClientFieldsVMAutomation *r)
{
   free(r->tqxDict);
   free(r->tqsdDict);
   r->tqxDict = r->tqsdDict = nullptr;
   r->tqxDictLength = r->tqsdDictLength = 0;
   if (gConfigText.empty() || gDatabaseText.empty()) {
      return;
   }
   r->tqxDict = CopyText(gConfigText);
   r->tqsdDict = CopyText(gDatabaseText);
   r->tqxDictLength = r->tqxDict != nullptr ? gConfigText.size() : 0;
   r->tqsdDictLength = r->tqsdDict != nullptr ? gDatabaseText.size() : 0;
}

static bool ServeChange(uint32_t op, const uint8_t *b, size_t length, uint32_t *error,
                        std::vector<uint8_t> *body);

bool TqxAutomationSnapshot_Serve(uint32_t op, const uint8_t *m, uint32_t total, uint32_t *error,
                                 std::vector<uint8_t> *body)
{
   if (op != 39 && op != 15 && op != 172 && op != 156 && op != 40) {
      return false;
   }
   *error = 0;
   body->clear();
   if (gOffline == nullptr || !TqxPower_IsOn()) {
      *error = kErrorNotRunning;
      return true;
   }
   const uint8_t *b = m + TARN_MSG_HEADER_SIZE;
   size_t length = BodyLength(m, total);
   bool served = ServeChange(op, b, length, error, body);
   CaptureDatabase(true);
   return served;
}

static bool ServeChange(uint32_t op, const uint8_t *b, size_t length, uint32_t *error,
                        std::vector<uint8_t> *body)
{
   switch (op) {
   case 39:
      *error = Take(b, length, body);
      return true;
   case 15:
      if (length < 8) {
         *error = kErrorInvalidArg;
      } else if (!Delete(Le32(b + 4), (Le32(b) & kRemoveChildren) != 0) ||
                 !ConsolidateAfterDelete(Le32(b))) {
         *error = kErrorFail;
      }
      return true;
   case 40:
      if (length < 8) {
         *error = kErrorInvalidArg;
      } else if (!Consolidate()) {
         *error = kErrorFail;
      }
      return true;
   case 172: {
      uint64_t count = length >= 8 ? Le32(b + 4) : 0;
      if (count == 0 || 8 + 4 * count > length) {
         *error = kErrorInvalidArg;
         return true;
      }
      for (uint64_t i = 0; i < count; i++) {
         if (!Delete(Le32(b + 8 + 4 * i), (Le32(b) & kRemoveChildren) != 0)) {
            *error = kErrorFail;
            return true;
         }
      }
      if (!ConsolidateAfterDelete(Le32(b))) {
         *error = kErrorFail;
      }
      return true;
   }
   default:
      if (length < 8) {
         *error = kErrorInvalidArg;
         return true;
      }
      Log("automation: snapshot op=156 uid=%u\n", (unsigned)Le32(b));
      if (!Run("most recent", [&](Outcome *o) {
             return ZestroOffline_SnapshotTreeSetMostRecent(gOffline, Completed, o,
                                                             (int32_t)Le32(b),
                                                             (int32_t)Le32(b + 4));
          })) {
         *error = kErrorFail;
      }
      return true;
   }
}

bool TqxAutomationSnapshot_PoweredOff(const uint8_t *m, uint32_t total)
{
   size_t length = BodyLength(m, total);
   if (gOffline == nullptr || length < 4) {
      return true;
   }
   /* The property list after the options: id, type, length, value. */
   const uint8_t *p = m + TARN_MSG_HEADER_SIZE + 4;
   size_t left = length - 4;
   while (left >= 12) {
      int32_t id = (int32_t)Le32(p);
      uint32_t valueLength = Le32(p + 8);
      if (valueLength > left - 12) {
         return true;
      }
      if (id == kPowerOffToSnapshotUid && valueLength == 4) {
         int32_t uid = (int32_t)Le32(p + 12);
         if (Run("revert", [&](Outcome *o) {
                return ZestroOffline_SnapshotRevert(gOffline, Completed, o, uid, 0);
             })) {
            Log("automation: reverted to uid %d\n", (int)uid);
            return true;
         }
         return false;
      }
      p += 12 + valueLength;
      left -= 12 + valueLength;
   }
   return true;
}
