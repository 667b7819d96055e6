/*
 * The snapshot calls of the API that report through jobs or the tree
 * database rather than the snapshot operations' engine steps
 * (tarnSnapshot.h): changing a snapshot's information (through the VM
 * process when it runs), reading a snapshot's screen image, taking the
 * VM process's configuration and snapshot texts, and asking the host
 * services to publish a VM's snapshot state again ("refreshSnapshotState",
 * fire and forget: the command's element is removed once it has ended).
 *
 * The information request (op 155), after the 51-byte header:
 *    51 u32 uid, 55 u32 client flags, 59 u32 count of values, 63 u32 name
 *    length with its NUL, 67 u32 description length with its NUL, 71 u32
 *    0, 75 u32 byte length of the values, 79 name, description, values.
 * Its reply's body: u32 length of a property list (0: none), the list
 * (the two texts, 4228 and 4229).
 */
#include "tarn/snapshot/tarnSnapshot.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnTables.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "vmdb/vmdb.h"

namespace {

using HeldLock = CastwellHeldLock;
constexpr auto FromSnapshotError = CastwellFromSnapshotError;

constexpr int32_t kHalbrenHost = 3;

// Works byte by byte, so p needs no alignment and the host's byte order does not matter: the bytes
// 2C 01 00 00 give 300. The caller has to know that four bytes are there.
uint32_t Le32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Appends the low byte first, the reverse of Le32: 300 goes out as 2C 01 00 00.
void Put32(std::vector<uint8_t> *b, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      b->push_back((uint8_t)(v >> (8 * i)));
   }
}

// Null when the handle does not resolve to a snapshot. The op payloads keep a reference on the
// snapshot's handle, so the start functions can repeat this look-up when the op runs instead of
// carrying a raw pointer.
CastwellSnapshot *SnapshotOf(TarnHandle handle)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_SNAPSHOT, &object);
   return s != nullptr ? static_cast<CastwellSnapshot *>(object) : nullptr;
}

// Goes from the snapshot to its VM through the stored VM handle. A null snapshot is accepted, so a
// caller can pass on what SnapshotOf returned and test just the VM.
CastwellVM *VmOfSnapshot(const CastwellSnapshot *snap, CastwellHandleState **state)
{
   *state = nullptr;
   if (snap == nullptr) {
      return nullptr;
   }
   void *object = nullptr;
   *state = CastwellSDKGetHandleState(snap->vmHandle, TARN_HANDLETYPE_VM, &object);
   return *state != nullptr ? static_cast<CastwellVM *>(object) : nullptr;
}

// Chooses the road for an information change: with a socket the request goes to the VM process,
// without one the change is made here.
bool HasSocket(const CastwellVM *vm)
{
   return vm->liveState != nullptr && vm->liveState->connection.socket != nullptr;
}

/* The reply being completed: header and body, cut to what the header
 * vouches for. */
std::vector<uint8_t> Reply(CastwellVM *vm)
{
   std::vector<uint8_t> m;
   if (vm == nullptr || vm->liveState == nullptr ||
       vm->liveState->connection.connectionLock == nullptr) {
      return m;
   }
   CastwellVMConnection &cnx = vm->liveState->connection;
   // The buffer belongs to the connection, so it is copied under the connection's lock and parsed
   // from the copy once the lock is released.
   MXUser_AcquireExclLock(cnx.connectionLock);
   if (cnx.currentMessage != nullptr && cnx.currentMessageLength >= TARN_MSG_HEADER_SIZE) {
      m.assign(cnx.currentMessage, cnx.currentMessage + cnx.currentMessageLength);
   }
   MXUser_ReleaseExclLock(cnx.connectionLock);
   if (!m.empty()) {
      // Keeps the smallest of three lengths: bytes received, the header's total, and header plus
      // the header's body length. With 100 bytes received, a total of 90 and a body length of 20,
      // that is min(100, 90, 51 + 20) = 71. The 64-bit sum cannot wrap.
      uint64_t keep = m.size();
      uint64_t total = Le32(m.data() + 6);
      uint64_t vouched = (uint64_t)TARN_MSG_HEADER_SIZE + Le32(m.data() + 14);
      keep = total < keep ? total : keep;
      keep = vouched < keep ? vouched : keep;
      m.resize((size_t)keep);
   }
   return m;
}

// Holds copies of the caller's texts and values, because the op may run after the caller's
// pointers are gone. The two "has" flags keep a null text (leave as it is) apart from an empty one
// (set to empty).
struct SetInfoPayload {
   TarnHandle snapshot = 0;
   bool hasName = false;
   std::string name;
   bool hasDescription = false;
   std::string description;
   bool setClientFlags = false;
   int32_t clientFlags = 0;
   std::vector<uint32_t> values;
};

// Gives back the snapshot reference taken when the payload was filled. It runs as the op's
// payloadFree, or directly when no op could be allocated.
void FreeSetInfo(void *p)
{
   auto *s = static_cast<SetInfoPayload *>(p);
   Tarn_ReleaseHandle(s->snapshot);
   delete s;
}

// Start step of an information change. The snapshot is looked up again, since its handle may have
// stopped resolving since the job was made. Each path ends either by finishing the op or by
// sending its request, so a new early return must do one of the two as well.
void StartSetInfo(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   auto *p = static_cast<SetInfoPayload *>(op->payload);
   CastwellSnapshot *snap = SnapshotOf(p->snapshot);
   if (vs == nullptr || snap == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   HeldLock l(vs);
   // On this road the change is made synchronously and no request is built; FinishSetInfo uses
   // op->requestMsg to tell the roads apart and then looks for no reply. Null texts mean "not
   // given" to the call below.
   if (!HasSocket(vm)) {
      TarnError err = TarnSnapshot_InternalOnlyChangeProperties(
         p->snapshot, p->hasName ? p->name.c_str() : nullptr,
         p->hasDescription ? p->description.c_str() : nullptr, p->setClientFlags,
         p->clientFlags, (int32_t)p->values.size(), p->values.data());
      CastwellAsyncOp_FinishAsyncOp(err, op);
      return;
   }
   // The message has no way to leave a field out, so whatever the caller did not give is filled in
   // from the snapshot's own fields. They are therefore updated before being read; old values
   // would otherwise be sent back as if they were new.
   CastwellUpdateDynamicSnapshotState(snap);
   std::string name = p->hasName ? p->name : (snap->displayName != nullptr ? snap->displayName : "");
   std::string description =
      p->hasDescription ? p->description : (snap->description != nullptr ? snap->description : "");
   // Seven fixed words, then the texts and values. Name "a", an empty description and two values
   // give 28 + 2 + 1 + 8 = 39 bytes, and 90 with the header.
   std::vector<uint8_t> body;
   Put32(&body, snap->uid);
   Put32(&body, (uint32_t)(p->setClientFlags ? p->clientFlags : snap->clientFlags));
   Put32(&body, (uint32_t)p->values.size());
   // The text lengths count the closing NUL, so an empty text has length 1. The order of the words
   // must match the order in which the data is appended below.
   Put32(&body, (uint32_t)name.size() + 1);
   Put32(&body, (uint32_t)description.size() + 1);
   Put32(&body, 0);
   Put32(&body, (uint32_t)(4 * p->values.size()));
   body.insert(body.end(), name.begin(), name.end());
   body.push_back(0);
   body.insert(body.end(), description.begin(), description.end());
   body.push_back(0);
   for (uint32_t v : p->values) {
      Put32(&body, v);
   }
   CastwellVMLiveState *live = vm->liveState;
   TarnMsgRequest *req =
      TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE + body.size(), op->opCode, op->cookie,
                           (uint32_t)live->requestCredentialType, live->requestCredentials);
   if (req == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
      return;
   }
   memcpy(reinterpret_cast<uint8_t *>(req) + TARN_MSG_HEADER_SIZE, body.data(), body.size());
   // The op owns its request buffer: an earlier one is freed before the new one takes its place,
   // and the length comes from the header that the allocation filled in.
   free(op->requestMsg);
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   CastwellAsyncOp_SendMsgToTQX(op);
}

// Completion of both roads. After a request it takes the two texts out of the reply and stores
// them in the VM, which also rebuilds the snapshot tree; then the final error goes to the job.
void FinishSetInfo(TarnError err, CastwellAsyncOp *op, TarnHandle jobHandle)
{
   static const char *fn = "TarnSnapshotSetInfoCompletion";
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   TarnHandle vmId = vs != nullptr ? vs->id.load() : 0;
   // A request buffer shows that the VM process was asked. Without one the change was made locally
   // and there is no reply to read.
   if (err == TARN_OK && op->requestMsg != nullptr && vs != nullptr) {
      std::vector<uint8_t> m = Reply(vm);
      // Success without a reply message is logged and stays a success; a reply too short to hold
      // the list's length is an error.
      if (m.empty()) {
         Log("%s: Finishing snapshot SetInfo without receiving a response from the TQX\n", fn);
      } else if (m.size() < TARN_MSG_HEADER_SIZE + 4) {
         err = TARN_E_INVALID_MESSAGE_BODY;
      } else {
         uint64_t length = Le32(m.data() + TARN_MSG_HEADER_SIZE);
         // Summed in 64 bits, so a huge length cannot wrap past the test. A length of 100 needs 51
         // + 4 + 100 = 155 bytes in the message. Length 0 is valid and leaves the VM's texts
         // alone.
         if (TARN_MSG_HEADER_SIZE + 4 + length > m.size()) {
            err = TARN_E_INVALID_MESSAGE_BODY;
         } else if (length > 0) {
            // Replacing the texts and the tree changes state shared through the VM handle, so the
            // handle's lock is held from here; Reply needed just the connection's lock.
            HeldLock l(vs);
            err = CastwellVMTakeSnapshotTexts(
               vm, reinterpret_cast<const char *>(m.data() + TARN_MSG_HEADER_SIZE + 4),
               (size_t)length);
            // Publishing is an extra: if the request to the host services cannot be queued, that
            // is logged and the job still reports success.
            if (err == TARN_OK && vs->vmdbCtx != nullptr &&
                TarnVMReloadSnapshotStateInVMHS(vm) != TARN_OK) {
               Log("%s: Unable to refresh snapshot tree after SetInfo.\n", fn);
            }
         }
      }
   }
   TarnJob_ReportResultFromOneVM(jobHandle, vmId, err);
}

// The image is released with free() in FreeScreenshot, so whatever fills it must hand over malloc
// memory. It lives until the payload is freed, after the completion has used it.
struct ScreenshotPayload {
   TarnHandle snapshot = 0;
   uint8_t *image = nullptr;
   uint64_t length = 0;
};

void FreeScreenshot(void *p)
{
   auto *s = static_cast<ScreenshotPayload *>(p);
   Tarn_ReleaseHandle(s->snapshot);
   free(s->image);
   delete s;
}

// Reads the image here, without asking the VM process, and finishes the op before returning. A
// missing VM state also leaves host null, so the one test below covers both cases.
void StartScreenshot(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   auto *p = static_cast<ScreenshotPayload *>(op->payload);
   CastwellSnapshot *snap = SnapshotOf(p->snapshot);
   CastwellHostRecord *host = vs != nullptr ? CastwellGetHostRecord(vs->hostHandle) : nullptr;
   if (snap == nullptr || host == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   if (host->hostType != kHalbrenHost) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_NOT_SUPPORTED, op);
      return;
   }
   TarnError err;
   {
      HeldLock l(vs);
      /* The VM process keeps its state files where the configuration is:
       * the image is read from them, texts or not. */
      err = FromSnapshotError(Snapshot_GetSnapshotScreenshot(
         vm->path, nullptr, vm->keyRing, (int32_t)snap->uid, &p->image, &p->length));
   }
   // The completion hands the length to the job as a signed 32-bit number, so an image above
   // 2147483647 bytes is refused here.
   if (err == TARN_OK && p->length > 0x7fffffffu) {
      err = TARN_E_INVALID_ARG;
   }
   CastwellAsyncOp_FinishAsyncOp(err, op);
}

void FinishScreenshot(TarnError err, CastwellAsyncOp *op, TarnHandle jobHandle)
{
   CastwellHandleState *vs = CastwellVMHandleState(static_cast<CastwellVM *>(op->vm));
   auto *p = static_cast<ScreenshotPayload *>(op->payload);
   // The start and finish calls bracket the job's results and run on failure too; on failure the
   // job gets the error and no image properties.
   TarnJob_StartAsynchOpResultsFromOneVM(jobHandle, vs != nullptr ? vs->id.load() : 0, err);
   if (err == TARN_OK && p != nullptr) {
      TarnJob_SaveBlobResult(jobHandle, TARN_PROPERTY_JOB_RESULT_SCREEN_IMAGE_DATA,
                             (int32_t)p->length, p->image);
      TarnJob_SaveIntegerResult(jobHandle, TARN_PROPERTY_JOB_RESULT_SCREEN_IMAGE_SIZE,
                                (int32_t)p->length);
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(jobHandle);
}

// Watches the "status" value of queued refresh commands and removes a command's element once it
// has ended. It walks the whole chain of changes, since several may arrive in one call.
void RefreshDone(void *vmObject, void *changes)
{
   static const char *fn = "TarnVMReloadSnapshotStateInVMHSCallback";
   CastwellVM *vm = static_cast<CastwellVM *>(vmObject);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr || s->vmdbCtx == nullptr) {
      return;
   }
   for (const VmdbChange *c = static_cast<const VmdbChange *>(changes); c != nullptr;
        c = c->next) {
      // Values other than "done" and "error" mean the command has not ended, so its callback and
      // element stay in place.
      if (c->value == nullptr || c->path == nullptr ||
          (strcmp(c->value, "done") != 0 && strcmp(c->value, "error") != 0)) {
         continue;
      }
      // Cuts the last component off to get the element's path: x/cmd/#1/status/ loses its final
      // slash, then "status", and leaves x/cmd/#1/.
      std::string path = c->path;
      if (!path.empty() && path.back() == '/') {
         path.pop_back();
      }
      std::string entry = path.substr(0, path.rfind('/') + 1);
      // "status" is relative, so the element must become the current path first, and the callback
      // is dropped before the element that carries it. The first failing step skips the rest and
      // is logged.
      if (Vmdb_SetCurrentPath(s->vmdbCtx, entry.c_str()) < 0 ||
          Vmdb_RemoveCallback(s->vmdbCtx, "status", reinterpret_cast<void *>(RefreshDone)) < 0 ||
          Vmdb_LocalArrayUnset(s->vmdbCtx, entry.c_str(), true) < 0) {
         Log("%s: %s\n", fn, Tarn_GetErrorText(TARN_E_VMDB));
      }
      // Other code here uses paths relative to the VM's own, so the current path is put back after
      // each element, whether its removal worked or not.
      if (s->vmdbPath != nullptr) {
         Vmdb_SetCurrentPath(s->vmdbCtx, s->vmdbPath);
      }
   }
}

}  // namespace

extern "C" {

// Replaces both texts or neither. They are copied out of the parsed list first, and the VM's old
// ones are freed once both copies exist, so a malformed list leaves the VM as it was. The tree is
// then rebuilt by force.
TarnError CastwellVMTakeSnapshotTexts(CastwellVM *vm, const char *list, size_t length)
{
   TarnPropertyList parsed;
   TarnPropertyList_Initialize(&parsed);
   bool ok = TarnPropertyList_Deserialize(&parsed, list, length, TARN_PROPLIST_STRICT_UTF8) ==
             TARN_OK;
   char *texts[2] = {nullptr, nullptr};
   const int32_t ids[2] = {TARN_PROPERTY_SNAPSHOT_TQX_CONFIG_DICT_TEXT,
                           TARN_PROPERTY_SNAPSHOT_TQSD_DICT_TEXT};
   for (int i = 0; ok && i < 2; i++) {
      int size = 0;
      uint8_t *blob = nullptr;
      ok = TarnPropertyList_GetBlob(&parsed, ids[i], 0, &size, &blob) == TARN_OK && size >= 0;
      if (ok) {
         // The blob is counted rather than terminated, so one byte more is allocated for the NUL
         // that turns it into a C string.
         texts[i] = static_cast<char *>(malloc((size_t)size + 1));
         ok = texts[i] != nullptr;
         if (ok) {
            memcpy(texts[i], blob, (size_t)size);
            texts[i][size] = '\0';
         }
      }
      // Runs on each pass, failed ones too; blob starts as null and free accepts that.
      free(blob);
   }
   TarnPropertyList_FreeAllProperties(&parsed);
   if (!ok) {
      free(texts[0]);
      free(texts[1]);
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   free(vm->configDictText);
   free(vm->snapshotDictText);
   vm->configDictText = texts[0];
   vm->snapshotDictText = texts[1];
   return CastwellVMRefreshSnapshotTree(vm, true);
}

// Queues a "refreshSnapshotState" command under the VM's database path and returns without
// waiting. TARN_OK means the command was queued; its outcome arrives later in RefreshDone.
TarnError TarnVMReloadSnapshotStateInVMHS(CastwellVM *vm)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr || s->vmdbCtx == nullptr || s->vmdbPath == nullptr) {
      return TARN_E_VMDB;
   }
   VmdbCtx *ctx = s->vmdbCtx;
   // The new element, its callback and its "op" value go in as one transaction. The && chain stops
   // at the first failure, and ok then tells the closing call how to end it.
   bool opened = Vmdb_BeginTransaction(ctx) >= 0;
   char rel[VMDB_PATH_SIZE];
   char real[VMDB_PATH_SIZE];
   bool ok = opened && Vmdb_SetCurrentPath(ctx, s->vmdbPath) >= 0 &&
             Vmdb_NewArrayIndex(ctx, "cmd/##", rel) >= 0 && Vmdb_GetRealPath(ctx, rel, real) >= 0 &&
             Vmdb_SetCurrentPath(ctx, real) >= 0;
   // The callback is in place before "op" is set, so a quick answer to the command cannot be
   // missed.
   bool watched = ok && Vmdb_AddCallback(ctx, "status", 3, reinterpret_cast<void *>(RefreshDone)) >= 0;
   ok = watched && Vmdb_Set(ctx, "op", "refreshSnapshotState") >= 0;
   // The watch was added but the command was not, so no status will come to make RefreshDone
   // remove the callback; it is removed here.
   if (watched && !ok) {
      Vmdb_RemoveCallback(ctx, "status", reinterpret_cast<void *>(RefreshDone));
   }
   if (opened && Vmdb_EndTransaction(ctx, ok) < 0) {
      ok = false;
   }
   // Put back on failure too, since the chain above may have stopped with the new element as the
   // current path.
   Vmdb_SetCurrentPath(ctx, s->vmdbPath);
   return ok ? (TarnError)TARN_OK : (TarnError)TARN_E_VMDB;
}

// Returns 0 just when no job could be made; any later failure is reported on the returned job. A
// null name or description leaves that text unchanged.
TarnHandle TarnSnapshot_InternalOnlyChangePropertiesAsync(TarnHandle snapshotHandle,
                                                          const char *name,
                                                          const char *description,
                                                          bool setClientFlags,
                                                          int32_t clientFlags, int32_t count,
                                                          const uint32_t *values,
                                                          TarnEventProc callback,
                                                          void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      Log("%s: no job\n", "TarnSnapshot_InternalOnlyChangePropertiesAsync");
      return 0;
   }
   if (!TarnMsg_IsValidString(name) || !TarnMsg_IsValidString(description)) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_UTF8_STRING);
      return job;
   }
   CastwellSnapshot *snap = SnapshotOf(snapshotHandle);
   CastwellHandleState *vs = nullptr;
   CastwellVM *vm = VmOfSnapshot(snap, &vs);
   // Null values are accepted when count is 0. A bad snapshot handle also ends here, because
   // VmOfSnapshot passes its null on.
   if (vm == nullptr || count < 0 || (count > 0 && values == nullptr)) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_ARG);
      return job;
   }
   auto *p = new SetInfoPayload;
   p->hasName = name != nullptr;
   p->name = name != nullptr ? name : "";
   p->hasDescription = description != nullptr;
   p->description = description != nullptr ? description : "";
   p->setClientFlags = setClientFlags;
   p->clientFlags = clientFlags;
   if (count > 0) {
      p->values.assign(values, values + count);
   }
   // This reference belongs to the payload and keeps the handle until FreeSetInfo, even if the
   // caller releases its own meanwhile.
   Tarn_AddRefHandle(snapshotHandle);
   p->snapshot = snapshotHandle;
   HeldLock l(vs);
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_SET_SNAPSHOT_INFO,
                                                      StartSetInfo, FinishSetInfo, nullptr, vm,
                                                      job);
   if (op == nullptr) {
      FreeSetInfo(p);
      TarnJob_ReportResultFromOneVM(job, snap->vmHandle, TARN_E_OUT_OF_MEMORY);
      return job;
   }
   // From here the op owns the payload, so the code below must not free it.
   op->payload = p;
   op->payloadFree = FreeSetInfo;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

// Queues a job that delivers the snapshot's image as a blob and its size. Whether the host type
// supports this is checked in StartScreenshot, so that error arrives through the job.
TarnHandle TarnSnapshot_GetScreenshot(TarnHandle snapshotHandle, TarnEventProc callback,
                                      void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      return 0;
   }
   CastwellSnapshot *snap = SnapshotOf(snapshotHandle);
   CastwellHandleState *vs = nullptr;
   CastwellVM *vm = VmOfSnapshot(snap, &vs);
   if (vm == nullptr) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_ARG);
      return job;
   }
   auto *p = new ScreenshotPayload;
   Tarn_AddRefHandle(snapshotHandle);
   p->snapshot = snapshotHandle;
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_GET_SNAPSHOT_SCREENSHOT,
                                                      StartScreenshot, FinishScreenshot, nullptr,
                                                      vm, job);
   if (op == nullptr) {
      FreeScreenshot(p);
      TarnJob_ReportResultFromOneVM(job, snap->vmHandle, TARN_E_OUT_OF_MEMORY);
      return job;
   }
   op->payload = p;
   op->payloadFree = FreeScreenshot;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

// The synchronous form: it fills the caller's list under the VM's lock, with no job, and does not
// test the host type as StartScreenshot does.
TarnError TarnSnapshot_GetScreenshotEx(TarnHandle snapshotHandle,
                                       SnapshotScreenshotList *screenshot)
{
   CastwellSnapshot *snap = SnapshotOf(snapshotHandle);
   CastwellHandleState *vs = nullptr;
   CastwellVM *vm = VmOfSnapshot(snap, &vs);
   if (vm == nullptr) {
      return TARN_E_INVALID_HANDLE;
   }
   HeldLock l(vs);
   if (vm->path == nullptr || screenshot == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   return FromSnapshotError(
      Snapshot_GetScreenshot(vm->path, nullptr, vm->keyRing, (int32_t)snap->uid, screenshot));
}

}  // extern "C"
