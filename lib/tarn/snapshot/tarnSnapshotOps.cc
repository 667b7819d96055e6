/*
 * The snapshot operations of a VM handle (tarnSnapshot.h): create,
 * revert, remove (one or many), the most-recently-used snapshot, the
 * look-ups by name, uid, root and current, the list, and the reload after
 * a change.
 *
 * Road per call: with an automation socket the request goes to the VM
 * process, which changes its own snapshot database; without one the
 * snapshot library runs here on the configuration file and the VM is
 * reloaded.  A revert of a running VM powers it off with the snapshot's
 * uid in the power-off's property list (the VM process reverts as it goes
 * down), then, for a snapshot taken powered on and unless asked not to,
 * powers it on again.
 *
 * Request bodies (little-endian, after the 51-byte header):
 *    39  u32 options, u8 0, u8 save-device-state, u32 name length,
 *        u32 description length, name NUL, description NUL, u32 client
 *        flags; the reply's body starts with the new uid
 *    15  u32 options, u32 uid
 *    172 u32 options, u32 count, count x u32 uid
 *    156 u32 uid, u32 maximum length of the list
 */
#include "tarn/vm/tarnDevice.h"
#include "tarn/snapshot/tarnSnapshot.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/vm/tarnVMPower.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnTables.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "text/msgList.h"
#include "snapshot/snapshot.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"

namespace {

using HeldLock = CastwellHeldLock;
constexpr auto FromSnapshotError = CastwellFromSnapshotError;

// Index into the handle's ops table, read as an array of pointers. A filled slot takes creation
// over from the code here, whether or not the VM has a socket.
constexpr int kSlotCreateSnapshot = 27;
constexpr uint32_t kRequestFlagSnapshot = 0x20;
constexpr uint32_t kSingleSnapshotFlag = 0x800;
constexpr int32_t kPavlenHost = 4;
constexpr int32_t kHalbrenHost = 3;
constexpr int32_t kJobEventConsolidate = 10;

// Writes *state in either case, null when the handle does not resolve to a VM. Callers test the VM
// and then lock through the state.
CastwellVM *VmOfHandle(TarnHandle handle, CastwellHandleState **state)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_VM, &object);
   *state = s;
   return s != nullptr ? static_cast<CastwellVM *>(object) : nullptr;
}

TarnHandle NewJob(TarnEventProc callback, void *clientData, const char *fn)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
   }
   return job;
}

/* A removal's job: its callback also hears the consolidation's events.
 * False when the caller is done: no job, or the failed subscription
 * reported on it. */
bool NewRemoveJob(TarnHandle vmHandle, TarnEventProc callback, void *clientData, const char *fn,
                  TarnHandle *job)
{
   *job = NewJob(callback, clientData, fn);
   if (*job == 0) {
      return false;
   }
   // Without a callback there is no one to hear the events, so the subscription is skipped.
   if (callback != nullptr) {
      TarnError err = Tarn_SubscribeToEvents(*job, kJobEventConsolidate, callback, clientData);
      if (err != TARN_OK) {
         // The job exists and already carries its result: the caller returns *job as it is and
         // must not report on it again.
         TarnJob_ReportResultFromOneVM(*job, vmHandle, err);
         return false;
      }
   }
   return true;
}

bool HasSocket(const CastwellVM *vm)
{
   return vm->liveState != nullptr && vm->liveState->connection.socket != nullptr;
}

// 0 when the VM has no handle state, so the completions can still report on their job in that
// case.
TarnHandle VmId(const CastwellVM *vm)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   return s != nullptr ? s->id.load() : 0;
}

// False when the host's record cannot be found; *type is then left untouched, so callers set it
// beforehand.
bool HostType(const CastwellVM *vm, int32_t *type)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   CastwellHostRecord *host = s != nullptr ? CastwellGetHostRecord(s->hostHandle) : nullptr;
   if (host == nullptr) {
      return false;
   }
   *type = host->hostType;
   return true;
}

const SnapshotTreeInfo *TreeOf(const CastwellVM *vm)
{
   return static_cast<const SnapshotTreeInfo *>(vm->snapshotTree);
}

// A parent of -1 marks a root: parents -1, 0, 1, -1 give 2. A null tree counts as no roots.
int32_t CountRoots(const SnapshotTreeInfo *tree)
{
   int32_t n = 0;
   for (int32_t i = 0; tree != nullptr && i < tree->count; i++) {
      n += tree->entries[i].parent == -1 ? 1 : 0;
   }
   return n;
}

/* Snapshots exist on every host but the Pavlen one, which keeps at most
 * one root when the VM allows a single snapshot. */
TarnError CheckSnapshotSupport(const CastwellVM *vm)
{
   int32_t type = 0;
   if (!HostType(vm, &type)) {
      return TARN_E_INVALID_ARG;
   }
   // Bit 0x800 of vmFlags has to be set on this host type. The limit to one root is not tested
   // here but in TarnVM_CreateSnapshot, so removing and looking up still work once that root
   // exists.
   if (type == kPavlenHost && (vm->vmFlags & kSingleSnapshotFlag) == 0) {
      return TARN_E_NOT_SUPPORTED;
   }
   return TARN_OK;
}

void Put32(std::vector<uint8_t> *b, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      b->push_back((uint8_t)(v >> (8 * i)));
   }
}

uint32_t Le32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The op's request: header with the VM's credential, then body. */
bool BuildRequest(CastwellAsyncOp *op, const std::vector<uint8_t> &body, bool snapshotFlag)
{
   // Needs a live state, so callers test HasSocket first. False means out of memory, and the
   // caller must then finish the op itself.
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellVMLiveState *live = vm->liveState;
   TarnMsgRequest *req =
      TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE + body.size(), op->opCode, op->cookie,
                           (uint32_t)live->requestCredentialType, live->requestCredentials);
   if (req == nullptr) {
      return false;
   }
   if (snapshotFlag) {
      req->requestFlags |= kRequestFlagSnapshot;
   }
   uint8_t *bytes = reinterpret_cast<uint8_t *>(req);
   if (!body.empty()) {
      memcpy(bytes + TARN_MSG_HEADER_SIZE, body.data(), body.size());
   }
   // The op owns its request: an older buffer is freed, and the length is taken from the header
   // the allocation filled in.
   free(op->requestMsg);
   op->requestMsg = bytes;
   op->requestLength = req->common.totalLength;
   return true;
}

/* The body of the reply being completed, cut to what its header vouches
 * for; empty when there is none. */
std::vector<uint8_t> ReplyBody(CastwellVM *vm)
{
   std::vector<uint8_t> m;
   if (vm == nullptr || vm->liveState == nullptr) {
      return m;
   }
   CastwellVMConnection &cnx = vm->liveState->connection;
   if (cnx.connectionLock == nullptr) {
      return m;
   }
   // The connection owns the buffer and may replace it, so it is copied under the connection's
   // lock and read from the copy afterwards.
   MXUser_AcquireExclLock(cnx.connectionLock);
   if (cnx.currentMessage != nullptr && cnx.currentMessageLength >= TARN_MSG_HEADER_SIZE) {
      m.assign(cnx.currentMessage, cnx.currentMessage + cnx.currentMessageLength);
   }
   MXUser_ReleaseExclLock(cnx.connectionLock);
   if (m.empty()) {
      return m;
   }
   uint64_t total = Le32(m.data() + 6);
   uint64_t vouched = (uint64_t)TARN_MSG_HEADER_SIZE + Le32(m.data() + 14);
   uint64_t keep = m.size();
   keep = total < keep ? total : keep;
   keep = vouched < keep ? vouched : keep;
   return std::vector<uint8_t>(m.begin() + TARN_MSG_HEADER_SIZE, m.begin() + (long)keep);
}

/* ---- Payloads ---- */

struct CreatePayload {
   std::string name;
   std::string description;
   bool saveDeviceState = false;
   // One reference to the new snapshot's handle, held here until the completion has given it to
   // the job, then zeroed.
   TarnHandle result = 0;
   uint32_t clientFlags = 0;
   uint32_t options = 0;
};

struct RemovePayload {
   TarnHandle snapshot = 0;
   uint32_t options = 0;
};

struct BulkPayload {
   uint32_t options = 0;
   std::vector<uint32_t> uids;
};

struct RevertPayload {
   TarnHandle snapshot = 0;
   uint32_t options = 0;
   // The power state the VM should be left in; powered on means a power-on follows the revert.
   int32_t expectedState = 0;
   // One reference, released with the payload. The list carries the snapshot's uid and goes to
   // both the power-off and the power-on.
   TarnHandle propertyList = 0;
   uint32_t uid = 0;
   // 0 while the power-off is awaited, 1 once the state is reverted and the power-on is awaited.
   // The power callback uses it to tell the two jobs apart.
   int phase = 0;
   // Set when the VM was running: the power-off does the reverting, and CompleteRevert must not do
   // it a second time.
   bool revertedByPowerOff = false;
   TarnHandle powerJob = 0;
};

struct MruPayload {
   uint32_t uid = 0;
   uint32_t maximum = 0;
};

template <typename T>
void FreePayload(void *p)
{
   // Deleting through the real type runs its destructor, which deleting a void pointer would not;
   // T must be the type the payload was created as.
   delete static_cast<T *>(p);
}

void FreeRemovePayload(void *p)
{
   auto *r = static_cast<RemovePayload *>(p);
   Tarn_ReleaseHandle(r->snapshot);
   delete r;
}

// Releases the three handles the revert may hold. powerJob is 0 until a power operation has been
// started.
void FreeRevertPayload(void *p)
{
   auto *r = static_cast<RevertPayload *>(p);
   Tarn_ReleaseHandle(r->snapshot);
   Tarn_ReleaseHandle(r->propertyList);
   Tarn_ReleaseHandle(r->powerJob);
   delete r;
}

template <typename T>
T *PayloadOf(CastwellAsyncOp *op)
{
   // An unchecked cast: the op code decides which payload type is right, and the caller has to ask
   // for that one.
   return static_cast<T *>(op->payload);
}

// Takes over the payload in either outcome: it is freed here when no op can be allocated,
// otherwise by the op. After a null result the caller reports the error but must not free
// anything.
CastwellAsyncOp *NewOp(int32_t opCode, CastwellAsyncOpStartFn start,
                       CastwellAsyncOpCompletionFn completion, CastwellVM *vm, TarnHandle job,
                       void *payload, CastwellAsyncOpPayloadFreeFn payloadFree)
{
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(opCode, start, completion, nullptr, vm, job);
   if (op == nullptr) {
      payloadFree(payload);
      return nullptr;
   }
   op->payload = payload;
   op->payloadFree = payloadFree;
   return op;
}

/* The configuration lock from the graphical program around a local-road
 * change; the first error stands. */
class ConfigLock {
public:
   explicit ConfigLock(CastwellAsyncOp *op) : op_(op), taken_(TarnGetTqxLockFromUI(op, &lock_)) {}
   ConfigLock(const ConfigLock &) = delete;
   ConfigLock &operator=(const ConfigLock &) = delete;
   ~ConfigLock() { Release(TARN_OK); }
   /* TARN_OK when the change may go on. */
   TarnError Taken() const { return taken_; }
   // Returns the first error: with err set, an unlock failure is dropped; with TARN_OK, the
   // unlock's own result is returned. The token is cleared, so the destructor's later call passes
   // null instead of the same token.
   TarnError Release(TarnError err)
   {
      TarnError unlock = TarnUnlockTqxFileTakenFromUI(op_, lock_);
      lock_ = nullptr;
      return err != TARN_OK ? err : unlock;
   }

private:
   CastwellAsyncOp *op_;
   FileLockToken *lock_ = nullptr;
   // Has to stay declared after lock_. Members are initialised in that order, and the constructor
   // stores the token in lock_ while computing taken_; the other way round, lock_'s initialiser
   // would wipe the token out.
   TarnError taken_;
};

// Adds the configuration file's path to the job, so that its caller can tell which file the error
// is about.
void AttachPath(CastwellAsyncOp *op, const CastwellVM *vm)
{
   if (op->jobHandle != 0 && vm->path != nullptr) {
      TarnJob_AddStringErrorContext(op->jobHandle, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME,
                                    vm->path);
   }
}

/* Which disk file a take could not read, and why, for the job's caller. */
void AttachDiskCause(CastwellAsyncOp *op, SnapshotError se)
{
   char *cause = Tarn_SnapshotErrorCauseLine((int)se.code, (int)se.subError);
   if (cause != nullptr && op->jobHandle != 0) {
      TarnJob_AddStringErrorContext(op->jobHandle, TARN_PROPERTY_JOB_RESULT_EXTRA_ERROR_INFO,
                                    cause);
   }
   // The text belongs to this function: the job was handed it above, and it is freed here whether
   // or not there was a job.
   free(cause);
}

/* ---- Create ---- */

void SnapshotAsyncCompletion(TarnError err, CastwellAsyncOp *op, TarnHandle jobHandle)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   TarnHandle result = 0;
   // The payload's type follows the op code: a CreatePayload for the local road, a bare TarnHandle
   // for the running-VM road. Both hold the new handle, or 0.
   if (op->opCode == TARN_COMMAND_CREATE_SNAPSHOT) {
      result = PayloadOf<CreatePayload>(op)->result;
   } else if (op->payload != nullptr) {
      result = *static_cast<TarnHandle *>(op->payload);
   }
   // On the running-VM road the reply carries a uid, not a handle. It is turned into one here
   // unless that has been done already, which a non-zero result shows.
   if (err == TARN_OK && op->opCode == TARN_COMMAND_CREATE_RUNNING_VM_SNAPSHOT && s != nullptr &&
       result == 0 && op->payload != nullptr) {
      err = TarnVMSnapshotTakeFromReply(op);
      result = *static_cast<TarnHandle *>(op->payload);
   }
   TarnJob_ReportHandleResultFromOneVM(jobHandle, VmId(vm), err,
                                       TARN_PROPERTY_JOB_RESULT_HANDLE, err == TARN_OK ? result : 0);
   // The payload's copy is cleared before the reference is released below, so the handle is not
   // left behind in the op.
   if (op->opCode == TARN_COMMAND_CREATE_SNAPSHOT) {
      PayloadOf<CreatePayload>(op)->result = 0;
   } else if (op->payload != nullptr) {
      *static_cast<TarnHandle *>(op->payload) = 0;
   }
   /* The job holds its own reference to the reported handle. */
   Tarn_ReleaseHandle(result);
}

// Takes the snapshot on the configuration file itself, under the VM's lock and then the
// configuration lock. Afterwards the VM is reloaded and its tree rebuilt before a handle is made
// from the new uid, since the old tree does not know that uid.
void ExecuteCreateSnapshotImpl(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   auto *p = PayloadOf<CreatePayload>(op);
   HeldLock l(s);
   ConfigLock lock(op);
   if (lock.Taken() != TARN_OK) {
      CastwellAsyncOp_FinishAsyncOp(lock.Taken(), op);
      return;
   }
   int32_t uid = 0;
   MsgList *messages = nullptr;
   /* Causes left by earlier calls are not this one's. */
   DiskLibSetLastFailedCause(nullptr);
   DiskLibSetLastFailedPath(nullptr);
   // The shift and mask move two option bits to where the library expects them: 0x80 becomes 0x4
   // and 0x200 becomes 0x10, so options 0x280 give 0x14. Other bits are dropped.
   SnapshotError se = Snapshot_Take(vm->path, nullptr, vm->keyRing, p->name.c_str(),
                                    p->description.c_str(), p->clientFlags,
                                    (p->options >> 5) & 0x14u, nullptr, 0, nullptr, nullptr, &uid,
                                    &messages);
   MsgList_Free(messages);
   TarnError err = FromSnapshotError(se);
   if (err != TARN_OK) {
      // Path and disk cause are added before the op is finished, because the job may be completed
      // by then.
      AttachPath(op, vm);
      AttachDiskCause(op, se);
   } else {
      err = CastwellReloadVMAfterSnapshotOp(vm);
      CastwellVMRefreshSnapshotTree(vm, true);
      if (err == TARN_OK) {
         err = TarnSnapshot_Create(s, (uint32_t)uid, &p->result);
      }
   }
   // Released before the op finishes, so an unlock failure can still become the job's error when
   // nothing else went wrong.
   err = lock.Release(err);
   CastwellAsyncOp_FinishAsyncOp(err, op);
}

void ExecuteCreateSnapshot(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   if (vm == nullptr || CastwellVMHandleState(vm) == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   void *slot = reinterpret_cast<void *const *>(CastwellVMHandleState(vm)->ops)[kSlotCreateSnapshot];
   // The table entry is a plain pointer, so its bytes are copied into a function pointer of the
   // right type. That function takes the op over, including finishing it; this code must not touch
   // the op afterwards.
   if (slot != nullptr) {
      CastwellAsyncOpStartFn backend = nullptr;
      memcpy(&backend, &slot, sizeof backend);
      backend(op);
      return;
   }
   ExecuteCreateSnapshotImpl(op);
}

void ExecuteCreateOnRunningVM(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   HeldLock l(s);
   // The socket was there when the op was made but may have closed before the op started, so it is
   // tested again. The request itself was built in TarnVM_CreateSnapshot.
   if (!HasSocket(vm) || op->requestMsg == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_VM_NOT_RUNNING, op);
      return;
   }
   CastwellAsyncOp_SendMsgToTQX(op);
}

}  // namespace

// Turns the VM process's reply into a snapshot handle, once: for other op codes, without a
// payload, or when the handle is there already, it returns TARN_OK and changes nothing. That makes
// a second call harmless, for instance the one from the completion.
extern "C" TarnError TarnVMSnapshotTakeFromReply(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (op->opCode != TARN_COMMAND_CREATE_RUNNING_VM_SNAPSHOT || s == nullptr ||
       op->payload == nullptr) {
      return TARN_OK;
   }
   TarnHandle *result = static_cast<TarnHandle *>(op->payload);
   if (*result != 0) {
      return TARN_OK;
   }
   // The first four bytes of the body are the new snapshot's uid; a shorter body cannot name one.
   std::vector<uint8_t> body = ReplyBody(vm);
   if (body.size() < 4) {
      return TARN_E_INVALID_MESSAGE_BODY;
   }
   HeldLock l(s);
   uint32_t uid = Le32(body.data());
   /* The VM process changed the database: the cached tree is old. */
   CastwellVMRefreshSnapshotTree(vm, true);
   TarnError err = TarnSnapshot_Create(s, uid, result);
   TarnVMSendSimpleCmdToGUI(vm, TARN_GUI_COMMAND_RELOAD);
   return err;
}

extern "C" {

void CastwellExecuteCreateSnapshotImpl(CastwellAsyncOp *op)
{
   ExecuteCreateSnapshotImpl(op);
}

// Lets a backend read the creation's arguments. The two texts point into the payload, so they are
// valid just as long as the op keeps it; false leaves args untouched.
bool CastwellSnapshotCreateGetArgs(const CastwellAsyncOp *op, CastwellSnapshotCreateArgs *args)
{
   if (op == nullptr || op->opCode != TARN_COMMAND_CREATE_SNAPSHOT || op->payload == nullptr) {
      return false;
   }
   const CreatePayload *p = static_cast<const CreatePayload *>(op->payload);
   args->name = p->name.c_str();
   args->description = p->description.c_str();
   args->clientFlags = p->clientFlags;
   args->options = p->options;
   args->saveDeviceState = p->saveDeviceState;
   return true;
}

// Takes over the caller's reference in each case: it is stored for the completion to report, or
// released when the op is not a creation. A handle stored earlier is released, so the last one
// counts.
void CastwellSnapshotCreateSetResult(CastwellAsyncOp *op, TarnHandle snapshot)
{
   CreatePayload *p = op != nullptr && op->opCode == TARN_COMMAND_CREATE_SNAPSHOT
                         ? static_cast<CreatePayload *>(op->payload)
                         : nullptr;
   if (p == nullptr) {
      Tarn_ReleaseHandle(snapshot);
      return;
   }
   if (p->result != 0) {
      Tarn_ReleaseHandle(p->result);
   }
   p->result = snapshot;
}

// Returns 0 just when no job could be made; otherwise errors, argument errors included, arrive on
// the job. Both op kinds end in SnapshotAsyncCompletion, which reports the handle.
TarnHandle TarnVM_CreateSnapshot(TarnHandle vmHandle, const char *name, const char *description,
                                 int32_t options, TarnHandle propertyList,
                                 TarnEventProc callback, void *clientData)
{
   static const char *fn = "TarnVM_CreateSnapshot";
   TarnHandle job = NewJob(callback, clientData, fn);
   if (job == 0) {
      return 0;
   }
   auto fail = [&](TarnError err) {
      TarnJob_ReportHandleResultFromOneVM(job, vmHandle, err, TARN_PROPERTY_JOB_RESULT_HANDLE, 0);
      return job;
   };
   if (!TarnMsg_IsValidString(name) || !TarnMsg_IsValidString(description)) {
      return fail(TARN_E_INVALID_UTF8_STRING);
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   if (vm == nullptr) {
      return fail(TARN_E_INVALID_ARG);
   }
   HeldLock l(s);
   TarnError err = CheckSnapshotSupport(vm);
   if (err != TARN_OK) {
      return fail(err);
   }
   int32_t hostType = 0;
   // This host type keeps one root at most, so creation stops as soon as there is one.
   // TarnVM_GetNumRootSnapshots takes the VM's lock again while it is held here, so the code
   // relies on that lock nesting within a thread.
   if (HostType(vm, &hostType) && hostType == kPavlenHost) {
      int32_t roots = 0;
      err = TarnVM_GetNumRootSnapshots(vmHandle, &roots);
      if (err != TARN_OK) {
         return fail(err);
      }
      if (roots >= 1) {
         return fail(TARN_E_SNAPSHOT_MAXSNAPSHOTS);
      }
   }
   bool saveDeviceState = (options & TARN_SNAPSHOT_INCLUDE_MEMORY) != 0;
   // The flags are optional: without a list, or when the list does not have them, 0 is used and
   // the creation goes on.
   int32_t clientFlags = 0;
   if (propertyList != 0 &&
       TarnPropertyList_GetProperties(propertyList, TARN_PROPERTY_SNAPSHOT_CLIENT_FLAGS,
                                      &clientFlags, 0) != TARN_OK) {
      clientFlags = 0;
   }
   std::string nameText = name != nullptr ? name : "";
   std::string descriptionText = description != nullptr ? description : "";
   // A backend's own creation wins over the message to the VM process, even when a socket is open.
   bool backendTakes =
      s->ops != nullptr && reinterpret_cast<void *const *>(s->ops)[kSlotCreateSnapshot] != nullptr;
   CastwellAsyncOp *op = nullptr;
   if (!backendTakes && HasSocket(vm)) {
      // The payload on this road is a single handle, starting at 0 to mean "not taken from the
      // reply yet".
      auto *result = new TarnHandle(0);
      op = NewOp(TARN_COMMAND_CREATE_RUNNING_VM_SNAPSHOT, ExecuteCreateOnRunningVM,
                 SnapshotAsyncCompletion, vm, job, result, FreePayload<TarnHandle>);
      if (op == nullptr) {
         return fail(TARN_E_OUT_OF_MEMORY);
      }
      // Here the two lengths leave out the closing NULs, though the NULs are sent. Name "a"
      // without a description gives 4 + 2 + 4 + 4 + 2 + 1 + 4 = 21 bytes.
      std::vector<uint8_t> body;
      Put32(&body, (uint32_t)options);
      body.push_back(0);
      body.push_back(saveDeviceState ? 1 : 0);
      Put32(&body, (uint32_t)nameText.size());
      Put32(&body, (uint32_t)descriptionText.size());
      body.insert(body.end(), nameText.begin(), nameText.end());
      body.push_back(0);
      body.insert(body.end(), descriptionText.begin(), descriptionText.end());
      body.push_back(0);
      Put32(&body, (uint32_t)clientFlags);
      if (!BuildRequest(op, body, true)) {
         // The op exists by now and owns the job's outcome, so the error goes through the op;
         // calling fail as well would report twice.
         CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
         return job;
      }
   } else {
      auto *p = new CreatePayload;
      p->name = nameText;
      p->description = descriptionText;
      p->saveDeviceState = saveDeviceState;
      p->clientFlags = (uint32_t)clientFlags;
      p->options = (uint32_t)options;
      op = NewOp(TARN_COMMAND_CREATE_SNAPSHOT, ExecuteCreateSnapshot, SnapshotAsyncCompletion, vm,
                 job, p, FreePayload<CreatePayload>);
      if (op == nullptr) {
         return fail(TARN_E_OUT_OF_MEMORY);
      }
   }
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

}  // extern "C"

/* ---- Remove ---- */

namespace {

// The local road of a removal, also used when the VM process does not know the command. It removes
// the snapshot first and then, unless the options say not to, consolidates the disks under the
// configuration lock.
TarnError RemoveDirectly(CastwellAsyncOp *op, TarnHandle snapshot, uint32_t options)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   TarnError err = TarnSnapshot_Remove(snapshot, options);
   if (err != TARN_OK) {
      AttachPath(op, vm);
      return err;
   }
   if ((options & TARN_SNAPSHOT_REMOVE_NO_CONSOLIDATE) == 0) {
      ConfigLock lock(op);
      if (lock.Taken() != TARN_OK) {
         return lock.Taken();
      }
      // Tells a subscribed caller that the consolidation begins; the subscription was made in
      // NewRemoveJob.
      if (op->jobHandle != 0) {
         TarnJob_ReportEvent(op->jobHandle, kJobEventConsolidate);
      }
      MsgList *messages = nullptr;
      err = FromSnapshotError(
         Snapshot_Consolidate(vm->path, nullptr, vm->keyRing, nullptr, nullptr, &messages));
      MsgList_Free(messages);
      if (err != TARN_OK) {
         AttachPath(op, vm);
      }
      // An error of the consolidation stands; otherwise the result of the unlocking is what the
      // removal returns.
      err = lock.Release(err);
   }
   return err;
}

// Sends options and uid when the VM process is connected, and otherwise removes the snapshot here
// and finishes the op at once. The choice is made when the op runs, not when the caller asked, so
// it follows the socket's state at that moment.
void ExecuteRemoveSnapshot(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   auto *p = PayloadOf<RemovePayload>(op);
   if (s == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   HeldLock l(s);
   if (HasSocket(vm)) {
      int32_t uid = 0;
      if (Tarn_GetProperties(p->snapshot, TARN_PROPERTY_SNAPSHOT_UID, &uid, 0) != TARN_OK) {
         CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
         return;
      }
      std::vector<uint8_t> body;
      Put32(&body, p->options);
      Put32(&body, (uint32_t)uid);
      if (!BuildRequest(op, body, true)) {
         CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
         return;
      }
      CastwellAsyncOp_SendMsgToTQX(op);
      return;
   }
   CastwellAsyncOp_FinishAsyncOp(RemoveDirectly(op, p->snapshot, p->options), op);
}

void FinishRemoveSnapshot(TarnError err, CastwellAsyncOp *op, TarnHandle jobHandle)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   auto *p = PayloadOf<RemovePayload>(op);
   // The VM process answered that it does not know the command, so the removal is done here
   // instead and its result replaces the error.
   if (TARN_ERROR_CODE(err) == TARN_E_UNRECOGNIZED_COMMAND && s != nullptr) {
      HeldLock l(s);
      err = RemoveDirectly(op, p->snapshot, p->options);
   }
   // On success the snapshot's handle is marked as deleted, because others may still hold it. Then
   // the cached tree is rebuilt and the VM reloaded, whichever road did the removal.
   if (err == TARN_OK && s != nullptr) {
      HeldLock l(s);
      CastwellHandleState *snap =
         CastwellSDKGetHandleState(p->snapshot, TARN_HANDLETYPE_SNAPSHOT, nullptr);
      if (snap != nullptr) {
         snap->flags.fetch_or(CASTWELL_HANDLE_DELETED);
      }
      CastwellVMRefreshSnapshotTree(vm, true);
      err = CastwellReloadVMAfterSnapshotOp(vm);
   }
   TarnJob_ReportResultFromOneVM(jobHandle, VmId(vm), err);
}

}  // namespace

extern "C" {

TarnHandle TarnVM_RemoveSnapshot(TarnHandle vmHandle, TarnHandle snapshotHandle, int32_t options,
                                 TarnEventProc callback, void *clientData)
{
   static const char *fn = "TarnVM_RemoveSnapshot";
   TarnHandle job = 0;
   // A non-zero job on this path already carries its error, so it goes back to the caller
   // unchanged.
   if (!NewRemoveJob(vmHandle, callback, clientData, fn, &job)) {
      return job;
   }
   auto fail = [&](TarnError err) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, err);
      return job;
   };
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   if (vm == nullptr) {
      return fail(TARN_E_INVALID_ARG);
   }
   HeldLock l(s);
   TarnError err = CheckSnapshotSupport(vm);
   if (err == TARN_OK) {
      // The snapshot handle comes from the caller and could belong to a different VM, whose uid
      // might also exist in this one.
      err = CastwellSnapshotBelongsToVM(vmHandle, snapshotHandle);
   }
   if (err != TARN_OK) {
      return fail(err);
   }
   auto *p = new RemovePayload;
   // The payload's own reference, given back by FreeRemovePayload; NewOp calls that too when it
   // fails.
   Tarn_AddRefHandle(snapshotHandle);
   p->snapshot = snapshotHandle;
   p->options = (uint32_t)options;
   CastwellAsyncOp *op = NewOp(TARN_COMMAND_REMOVE_SNAPSHOT, ExecuteRemoveSnapshot,
                               FinishRemoveSnapshot, vm, job, p, FreeRemovePayload);
   if (op == nullptr) {
      return fail(TARN_E_OUT_OF_MEMORY);
   }
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

}  // extern "C"

/* ---- Bulk remove and the most recent snapshot ---- */

namespace {

void ExecuteRemoveBulk(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   auto *p = PayloadOf<BulkPayload>(op);
   if (s == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   HeldLock l(s);
   // There is no local road for many snapshots at once: without a connected VM process the op
   // fails.
   if (!HasSocket(vm)) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_VM_NOT_RUNNING, op);
      return;
   }
   std::vector<uint8_t> body;
   // Options, count, then the uids: three uids make a body of 8 + 12 = 20 bytes. The count must
   // match what follows it.
   Put32(&body, p->options);
   Put32(&body, (uint32_t)p->uids.size());
   for (uint32_t uid : p->uids) {
      Put32(&body, uid);
   }
   if (!BuildRequest(op, body, true)) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
      return;
   }
   CastwellAsyncOp_SendMsgToTQX(op);
}

// Shared completion of the bulk removal and the most-recent setting. On success it rebuilds the
// tree and reloads the VM, and a failing reload becomes the job's error.
void FinishReload(TarnError err, CastwellAsyncOp *op, TarnHandle jobHandle)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   // When the VM process does not know the command, or is not running, the setting is written here
   // instead. The op code is tested first because it alone tells that the payload is a MruPayload.
   if (op->opCode == TARN_COMMAND_SNAPSHOT_SET_MRU && s != nullptr &&
       (TARN_ERROR_CODE(err) == TARN_E_UNRECOGNIZED_COMMAND ||
        TARN_ERROR_CODE(err) == TARN_E_VM_NOT_RUNNING)) {
      auto *p = PayloadOf<MruPayload>(op);
      err = TarnVMPushSnapshotMRU(vm, p->uid, (int32_t)p->maximum);
   }
   if (err == TARN_OK && s != nullptr) {
      HeldLock l(s);
      CastwellVMRefreshSnapshotTree(vm, true);
      err = CastwellReloadVMAfterSnapshotOp(vm);
   }
   TarnJob_ReportResultFromOneVM(jobHandle, VmId(vm), err);
}

// Sends uid and maximum to a connected VM process, or writes the setting here. Host types other
// than kHalbrenHost are turned down before either road.
void ExecuteSetMostRecent(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   auto *p = PayloadOf<MruPayload>(op);
   int32_t type = 0;
   if (s == nullptr || !HostType(vm, &type)) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   if (type != kHalbrenHost) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_NOT_SUPPORTED, op);
      return;
   }
   HeldLock l(s);
   if (HasSocket(vm)) {
      std::vector<uint8_t> body;
      Put32(&body, p->uid);
      Put32(&body, p->maximum);
      // Unlike the create and remove requests, this one goes without the snapshot request flag.
      if (!BuildRequest(op, body, false)) {
         CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
         return;
      }
      CastwellAsyncOp_SendMsgToTQX(op);
      return;
   }
   TarnError err = TarnVMPushSnapshotMRU(vm, p->uid, (int32_t)p->maximum);
   if (err == TARN_OK) {
      err = CastwellVMRefreshSnapshotTree(vm, true);
   }
   CastwellAsyncOp_FinishAsyncOp(err, op);
}

}  // namespace

extern "C" {

TarnHandle TarnVM_RemoveBulkSnapshotsInternal(TarnHandle vmHandle, const uint32_t *uids,
                                              uint32_t count, int32_t options,
                                              TarnEventProc callback, void *clientData)
{
   static const char *fn = "TarnVM_RemoveBulkSnapshotsInternal";
   TarnHandle job = 0;
   if (!NewRemoveJob(vmHandle, callback, clientData, fn, &job)) {
      return job;
   }
   auto fail = [&](TarnError err) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, err);
      return job;
   };
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   // An empty list is an argument error rather than a removal of nothing. The upper limit keeps
   // the body at 8 + 4 x 65536 = 262152 bytes or less.
   if (vm == nullptr || count == 0 || count > 65536 || uids == nullptr) {
      return fail(TARN_E_INVALID_ARG);
   }
   HeldLock l(s);
   auto *p = new BulkPayload;
   p->options = (uint32_t)options;
   // Copied, since the op may run after the caller has freed its array.
   p->uids.assign(uids, uids + count);
   CastwellAsyncOp *op = NewOp(TARN_COMMAND_REMOVE_BULK_SNAPSHOT, ExecuteRemoveBulk, FinishReload,
                               vm, job, p, FreePayload<BulkPayload>);
   if (op == nullptr) {
      return fail(TARN_E_OUT_OF_MEMORY);
   }
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

TarnHandle TarnVM_SetMostRecentSnapshotUID(TarnHandle vmHandle, uint32_t uid, uint32_t maximum,
                                           TarnEventProc callback, void *clientData)
{
   static const char *fn = "TarnVM_SetMostRecentSnapshotUID";
   TarnHandle job = NewJob(callback, clientData, fn);
   if (job == 0) {
      return 0;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   if (vm == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   HeldLock l(s);
   // Host type and road are not judged here but when the op runs, in ExecuteSetMostRecent; those
   // errors reach the caller through the job.
   auto *p = new MruPayload{uid, maximum};
   CastwellAsyncOp *op = NewOp(TARN_COMMAND_SNAPSHOT_SET_MRU, ExecuteSetMostRecent, FinishReload,
                               vm, job, p, FreePayload<MruPayload>);
   if (op == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_OUT_OF_MEMORY);
      return job;
   }
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

}  // extern "C"

/* ---- Revert ---- */

namespace {

// Declared ahead because the two functions need each other: CompleteRevert passes this callback to
// the power-on, and the callback calls CompleteRevert after the power-off.
void OnSnapshotPowerOpFinished(TarnHandle job, int eventType, TarnHandle, void *clientData);

// Second half of a revert, entered directly when the VM was off or from the power callback after
// the power-off. It changes the snapshot state if that is still to be done, reloads the VM, and
// then either finishes the op or starts the power-on that will finish it.
void CompleteRevert(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   auto *p = PayloadOf<RevertPayload>(op);
   TarnError err = TARN_OK;
   {
      HeldLock l(s);
      /* A VM process that powered off to the snapshot has reverted it
       * already: the configuration is left alone. */
      std::unique_ptr<ConfigLock> lock;
      if (!p->revertedByPowerOff) {
         lock = std::make_unique<ConfigLock>(op);
         err = lock->Taken();
         if (err == TARN_OK) {
            err = TarnSnapshot_RevertTo(p->snapshot);
            if (err != TARN_OK) {
               AttachPath(op, vm);
            }
         }
      }
      // The tree is rebuilt before the power-on, because the power callback compares its current
      // entry with the uid asked for.
      if (err == TARN_OK) {
         CastwellVMRefreshSnapshotTree(vm, true);
         err = CastwellReloadVMAfterSnapshotOp(vm);
      }
      if (lock != nullptr) {
         // There is a lock just on the local road. It is released before the op finishes or the VM
         // powers on, and an unlock failure counts as the revert's error.
         err = lock->Release(err);
      }
      if (err != TARN_OK) {
         CastwellAsyncOp_FinishAsyncOp(err, op);
         return;
      }
      // Nothing is to be started: the expected state, off or suspended, is recorded and the op
      // ends here.
      if (p->expectedState != TARN_POWERSTATE_POWERED_ON) {
         /* The guest the tools ran in is gone with the reverted state. */
         CastwellVMSetPowerState(vm, p->expectedState);
         TarnVMResetToolState(vm);
         CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
         return;
      }
      // Must be set before the power-on starts: its callback would otherwise see phase 0 and run
      // the revert again.
      p->phase = 1;
      Tarn_ReleaseHandle(p->powerJob);
      p->powerJob = 0;
   }
   // The block above has ended, so neither the VM's lock nor the configuration lock taken in it is
   // held during this sleep.
   int32_t delay = CastwellConfigGetInt(1, "tarn.revertDelayInSeconds");
   if (delay > 0) {
      sleep((unsigned)delay);
   }
   // The op goes along as client data and is finished by the callback. A 0 job means the power-on
   // was not started, so the op must be finished here.
   TarnHandle power = TarnVM_PowerOn(VmId(vm), (int32_t)p->options, p->propertyList,
                                     OnSnapshotPowerOpFinished, op);
   if (power == 0) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
      return;
   }
   HeldLock l(s);
   p->powerJob = power;
}

// Hears the end of both power jobs. A successful power-off leads on to CompleteRevert; a
// successful power-on leads to a check of the result; a failure of either finishes the op with its
// error.
void OnSnapshotPowerOpFinished(TarnHandle job, int eventType, TarnHandle, void *clientData)
{
   static const char *fn = "CastwellVMOnSnapshotPowerOpFinished";
   // Other events of the job say nothing about its outcome, and acting on them could finish the op
   // early.
   if (eventType != TARN_EVENTTYPE_JOB_COMPLETED) {
      return;
   }
   auto *op = static_cast<CastwellAsyncOp *>(clientData);
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   auto *p = PayloadOf<RevertPayload>(op);
   TarnError err = TarnJob_GetError(job);
   if (err == TARN_OK && p->phase == 0) {
      CompleteRevert(op);
      return;
   }
   if (err == TARN_OK) {
      CastwellHandleState *s = CastwellVMHandleState(vm);
      HeldLock l(s);
      const SnapshotTreeInfo *tree = TreeOf(vm);
      // Compares the tree's current snapshot with the one asked for. Without a valid current entry
      // there is nothing to compare, and the revert counts as done.
      if (tree != nullptr && tree->currentIndex >= 0 && tree->currentIndex < tree->count &&
          (uint32_t)tree->entries[tree->currentIndex].uid != p->uid) {
         Log("%s: expected to revert to uid %d but got %d instead\n", fn, (int)p->uid,
             (int)tree->entries[tree->currentIndex].uid);
         err = TARN_E_SNAPSHOT_INCONSISTENT;
      }
   } else if (TARN_ERROR_CODE(err) == TARN_E_FAIL &&
              (CastwellVMGetPowerState(vm) & TARN_POWERSTATE_SUSPENDED) != 0 && p->phase == 1) {
      // A general failure of the power-on that leaves the VM suspended is reported as a
      // cancellation. A failed power-off keeps its own error, since phase is still 0 then.
      err = TARN_E_CANCELLED;
   }
   CastwellAsyncOp_FinishAsyncOp(err, op);
}

void ExecuteRevertToSnapshot(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   auto *p = PayloadOf<RevertPayload>(op);
   if (s == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   // A VM that is still powering on counts as running and goes through the power-off as well.
   bool on = (CastwellVMGetPowerState(vm) &
              (TARN_POWERSTATE_POWERING_ON | TARN_POWERSTATE_POWERED_ON)) != 0;
   if (!on) {
      CompleteRevert(op);
      return;
   }
   {
      // Both fields are set before the power-off is asked for, because its callback reads them and
      // may run before the call below returns.
      HeldLock l(s);
      p->phase = 0;
      p->revertedByPowerOff = true;
   }
   TarnHandle power =
      TarnVM_PowerOffEx(VmId(vm), 0x8002, p->propertyList, OnSnapshotPowerOpFinished, op);
   // No job means no callback will come, so the op is finished here.
   if (power == 0) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
      return;
   }
   HeldLock l(s);
   p->powerJob = power;
}

}  // namespace

extern "C" {

// Checks the arguments, puts the snapshot's uid in a property list for the power-off, works out
// the power state to end in, and queues the revert. It returns 0 just when no job could be made.
TarnHandle TarnVMRevertToSnapshotImpl(TarnHandle vmHandle, TarnHandle snapshotHandle,
                                      int32_t options, TarnHandle propertyList,
                                      TarnEventProc callback, void *clientData)
{
   static const char *fn = "TarnVMRevertToSnapshotImpl";
   TarnHandle job = NewJob(callback, clientData, fn);
   if (job == 0) {
      return 0;
   }
   auto fail = [&](TarnError err) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, err);
      return job;
   };
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   if (vm == nullptr) {
      return fail(TARN_E_INVALID_ARG);
   }
   if (CastwellSDKGetHandleState(snapshotHandle, TARN_HANDLETYPE_SNAPSHOT, nullptr) == nullptr) {
      return fail(TARN_E_SNAPSHOT_NOTFOUND);
   }
   HeldLock l(s);
   int32_t uid = 0;
   TarnError err = Tarn_GetProperties(snapshotHandle, TARN_PROPERTY_SNAPSHOT_UID, &uid, 0);
   if (err == TARN_OK) {
      err = CheckSnapshotSupport(vm);
   }
   if (err == TARN_OK) {
      err = CastwellSnapshotBelongsToVM(vmHandle, snapshotHandle);
   }
   if (err != TARN_OK) {
      return fail(err);
   }
   TarnHandle list = propertyList;
   // The uid is appended to the caller's own list, and a reference is added so that the payload
   // can release it like one made here. The failing append returns before that reference is taken,
   // so nothing has to be undone.
   if (list != 0) {
      err = TarnPropertyList_AppendProperties(list, TARN_PROPERTY_VM_POWER_OFF_TO_SNAPSHOT_UID,
                                              uid, 0);
      if (err != TARN_OK) {
         Log("%s: could not append to property list\n", fn);
         return fail(err);
      }
      Tarn_AddRefHandle(list);
   } else {
      // With no list given, a temporary one carries the uid; the payload takes over its reference.
      err = Tarn_CreateTemporaryObject(TARN_HANDLETYPE_PROPERTY_LIST, &list);
      if (err == TARN_OK) {
         err = TarnPropertyList_AppendProperties(list, TARN_PROPERTY_VM_POWER_OFF_TO_SNAPSHOT_UID,
                                                 uid, 0);
      }
      if (err != TARN_OK) {
         Log("%s: could not create property list\n", fn);
         Tarn_ReleaseHandle(list);
         return fail(err);
      }
   }
   int32_t snapshotState = 0;
   // An error here is kept in err and not reported yet: it is looked at once the op exists and
   // then goes out through the op.
   err = Tarn_GetProperties(snapshotHandle, TARN_PROPERTY_SNAPSHOT_POWERSTATE, &snapshotState, 0);
   // From here the payload owns the list and its own snapshot reference, and NewOp frees both when
   // it fails.
   auto *p = new RevertPayload;
   Tarn_AddRefHandle(snapshotHandle);
   p->snapshot = snapshotHandle;
   p->options = (uint32_t)options;
   p->propertyList = list;
   p->uid = (uint32_t)uid;
   CastwellAsyncOp *op = NewOp(TARN_COMMAND_REVERT_TO_SNAPSHOT, ExecuteRevertToSnapshot,
                               CastwellAsyncOp_GenericCompletion, vm, job, p, FreeRevertPayload);
   if (op == nullptr) {
      return fail(TARN_E_OUT_OF_MEMORY);
   }
   if (err == TARN_OK) {
      // A snapshot taken off or suspended leaves the VM in that same state. One taken powered on
      // leads to a power-on, or with the suppress option to a suspended VM. Any other state is an
      // argument error.
      if (snapshotState == TARN_POWERSTATE_POWERED_OFF ||
          snapshotState == TARN_POWERSTATE_SUSPENDED) {
         p->expectedState = snapshotState;
      } else if (snapshotState == TARN_POWERSTATE_POWERED_ON) {
         p->expectedState = (options & TARN_VMPOWEROP_SUPPRESS_SNAPSHOT_POWERON_REVERT) != 0
                               ? TARN_POWERSTATE_SUSPENDED
                               : TARN_POWERSTATE_POWERED_ON;
      } else {
         err = TARN_E_INVALID_ARG;
      }
   }
   if (err != TARN_OK) {
      // The op is finished without having been started, which lets its completion report on the
      // job and its payload be freed in the usual way.
      CastwellAsyncOp_FinishAsyncOp(err, op);
      return job;
   }
   op->flags |= CASTWELL_ASYNCOP_SURVIVES_ABORT;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

}  // extern "C"

/* ---- Look-ups ---- */

namespace {

/* Under the VM's lock, after the tree load. */
TarnError LookUp(TarnHandle vmHandle, TarnHandle *out, bool checkSupport,
                 TarnError (*find)(CastwellVM *vm, const void *arg, int32_t *index),
                 const void *arg)
{
   // The look-ups share this frame: resolve the VM, lock it, load the tree, optionally test the
   // host's support, let find choose an entry, and make a handle for it. *out is 0 on the failures
   // reported before the handle is made.
   if (out == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *out = 0;
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   // False asks for the tree without forcing a rebuild; the operations that change snapshots pass
   // true.
   TarnError err = CastwellVMRefreshSnapshotTree(vm, false);
   if (err == TARN_OK && checkSupport) {
      err = CheckSnapshotSupport(vm);
   }
   int32_t index = -1;
   if (err == TARN_OK) {
      // A find function that returns TARN_OK must have set index to a valid entry of a non-null
      // tree, because both are used below without another test.
      err = find(vm, arg, &index);
   }
   if (err != TARN_OK) {
      return err;
   }
   return TarnSnapshot_Create(s, (uint32_t)TreeOf(vm)->entries[index].uid, out);
}

// Compares a counted piece of a path, which has no NUL after it, so the lengths must match first:
// "base" does not match "base2". Case is ignored.
bool SameName(const char *displayName, const char *name, size_t length)
{
   return displayName != nullptr && strlen(displayName) == length &&
          strncasecmp(displayName, name, length) == 0;
}

bool IsSeparator(char c)
{
   return c == '/' || c == '\\';
}

/* The entry the rest of the path names below parent (-1: any entry). */
TarnError FindByPath(const SnapshotTreeInfo *tree, const char *path, int32_t parent,
                     int32_t *found)
{
   // Leading and repeated separators are skipped, so "/a//b" names the same entry as "a/b".
   while (IsSeparator(*path)) {
      path++;
   }
   // The path is used up, so the entry reached is the answer. With parent still -1 no component
   // was ever read, as for "" or "/", and nothing is found.
   if (*path == '\0') {
      if (parent == -1) {
         return TARN_E_SNAPSHOT_NOTFOUND;
      }
      *found = parent;
      return TARN_OK;
   }
   size_t length = 0;
   while (path[length] != '\0' && !IsSeparator(path[length])) {
      length++;
   }
   int32_t answer = -1;
   // The first component may match an entry at any depth, later ones just direct children of the
   // entry before. With entries base (0), a (1, below 0) and b (2, below 1), "a/b" matches entry
   // 1, then entry 2 below it, and returns 2.
   for (int32_t i = 0; i < tree->count; i++) {
      const SnapshotTreeEntry &e = tree->entries[i];
      if ((parent != -1 && e.parent != parent) || !SameName(e.displayName, path, length)) {
         continue;
      }
      int32_t below = -1;
      // Each level uses up at least one character of the path, so the recursion ends.
      TarnError err = FindByPath(tree, path + length, i, &below);
      if (TARN_ERROR_CODE(err) == TARN_E_SNAPSHOT_NONUNIQUE_NAME) {
         return err;
      }
      // This branch leads nowhere, but another entry of the same name may: with two entries "a" of
      // which one has a child "b", "a/b" is still unique.
      if (err != TARN_OK) {
         continue;
      }
      // A second branch that reaches an entry makes the path ambiguous, and the search ends with
      // that error instead of picking one.
      if (answer != -1) {
         return TARN_E_SNAPSHOT_NONUNIQUE_NAME;
      }
      answer = below;
   }
   if (answer == -1) {
      return TARN_E_SNAPSHOT_NOTFOUND;
   }
   *found = answer;
   return TARN_OK;
}

// Tries the whole text as a display name first and as a path second, so a snapshot whose name
// contains a separator can still be found by that name.
TarnError FindNamed(CastwellVM *vm, const void *arg, int32_t *index)
{
   const char *name = static_cast<const char *>(arg);
   const SnapshotTreeInfo *tree = TreeOf(vm);
   if (tree == nullptr) {
      return TARN_E_SNAPSHOT_NOTFOUND;
   }
   int32_t matches = 0;
   for (int32_t i = 0; i < tree->count; i++) {
      if (tree->entries[i].displayName != nullptr &&
          strcasecmp(tree->entries[i].displayName, name) == 0) {
         // Keeps the last match; the index counts just when there is exactly one, since several
         // are an error.
         matches++;
         *index = i;
      }
   }
   if (matches > 1) {
      return TARN_E_SNAPSHOT_NONUNIQUE_NAME;
   }
   if (matches == 1) {
      return TARN_OK;
   }
   return FindByPath(tree, name, -1, index);
}

TarnError FindUid(CastwellVM *vm, const void *arg, int32_t *index)
{
   int32_t type = 0;
   if (!HostType(vm, &type)) {
      return TARN_E_INVALID_ARG;
   }
   // Looking up by uid is limited to one host type, and this is tested before the tree is
   // searched.
   if (type != kHalbrenHost) {
      return TARN_E_NOT_SUPPORTED;
   }
   uint32_t uid = *static_cast<const uint32_t *>(arg);
   const SnapshotTreeInfo *tree = TreeOf(vm);
   for (int32_t i = 0; tree != nullptr && i < tree->count; i++) {
      if ((uint32_t)tree->entries[i].uid == uid) {
         *index = i;
         return TARN_OK;
      }
   }
   return TARN_E_SNAPSHOT_NOTFOUND;
}

TarnError FindRoot(CastwellVM *vm, const void *arg, int32_t *index)
{
   int32_t want = *static_cast<const int32_t *>(arg);
   const SnapshotTreeInfo *tree = TreeOf(vm);
   for (int32_t i = 0; tree != nullptr && i < tree->count; i++) {
      // The count goes down at roots alone, because && skips it for other entries. With roots at 0
      // and 3 and want = 1, entry 0 lowers it to 0 and entry 3 is the answer. An index past the
      // last root finds nothing.
      if (tree->entries[i].parent == -1 && want-- == 0) {
         *index = i;
         return TARN_OK;
      }
   }
   return TARN_E_SNAPSHOT_NOTFOUND;
}

TarnError FindCurrent(CastwellVM *vm, const void *, int32_t *index)
{
   const SnapshotTreeInfo *tree = TreeOf(vm);
   // The current index may be negative or otherwise outside the entries; that is reported as "not
   // found" rather than used.
   if (tree == nullptr || tree->currentIndex < 0 || tree->currentIndex >= tree->count) {
      return TARN_E_SNAPSHOT_NOTFOUND;
   }
   *index = tree->currentIndex;
   return TARN_OK;
}

}  // namespace

extern "C" {

TarnError TarnVM_GetNamedSnapshot(TarnHandle vmHandle, const char *name,
                                  TarnHandle *snapshotHandle)
{
   // Cleared before the other checks, so the caller sees 0 after an early error as well.
   if (snapshotHandle != nullptr) {
      *snapshotHandle = 0;
   }
   if (name == nullptr || snapshotHandle == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (!TarnMsg_IsValidString(name)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   return LookUp(vmHandle, snapshotHandle, true, FindNamed, name);
}

TarnError TarnVM_GetSnapshotByUid(TarnHandle vmHandle, uint32_t uid, TarnHandle *snapshotHandle)
{
   // Passes false for the support check, as FindUid makes its own and stricter test of the host
   // type. The address of uid is good for the whole call, which is synchronous.
   return LookUp(vmHandle, snapshotHandle, false, FindUid, &uid);
}

TarnError TarnVM_GetNumRootSnapshots(TarnHandle vmHandle, int32_t *count)
{
   if (count == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *count = 0;
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   TarnError err = CastwellVMRefreshSnapshotTree(vm, false);
   // The count stays 0 when the tree cannot be loaded or the host does not support snapshots, so
   // the error tells that apart from a VM without any.
   if (err == TARN_OK) {
      err = CheckSnapshotSupport(vm);
   }
   if (err == TARN_OK) {
      *count = CountRoots(TreeOf(vm));
   }
   return err;
}

TarnError TarnVM_GetRootSnapshot(TarnHandle vmHandle, int32_t index, TarnHandle *snapshotHandle)
{
   if (snapshotHandle != nullptr) {
      *snapshotHandle = 0;
   }
   // Checked here because FindRoot counts down from the index and expects to start at 0 or above.
   if (index < 0) {
      return TARN_E_INVALID_ARG;
   }
   return LookUp(vmHandle, snapshotHandle, true, FindRoot, &index);
}

TarnError TarnVM_GetCurrentSnapshot(TarnHandle vmHandle, TarnHandle *snapshotHandle)
{
   return LookUp(vmHandle, snapshotHandle, true, FindCurrent, nullptr);
}

// Works synchronously on a job the caller made, and closes the job's results on the error path
// too, since the caller would otherwise wait for them.
void TarnVM_ListSnapshots(TarnHandle vmHandle, TarnHandle job)
{
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   if (vm == nullptr) {
      TarnJob_StartAsynchOpResultsFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      TarnJob_FinishAsynchOpResultsFromOneVM(job);
      return;
   }
   HeldLock l(s);
   TarnError err = CastwellVMRefreshSnapshotTree(vm, false);
   TarnJob_StartAsynchOpResultsFromOneVM(job, vmHandle, err);
   const SnapshotTreeInfo *tree = TreeOf(vm);
   for (int32_t i = 0; err == TARN_OK && tree != nullptr && i < tree->count; i++) {
      const char *name = tree->entries[i].displayName;
      // An entry without a name gives an empty string, so the results stay one per entry and in
      // the tree's order.
      TarnJob_AppendStringResult(job, TARN_PROPERTY_JOB_RESULT_SNAPSHOT_NAME,
                                 name != nullptr ? name : "");
   }
   TarnJob_FinishAsynchOpResultsFromOneVM(job);
}

// Tells the graphical program to reload in each case. The rest is for the local road: with a
// socket the VM process made the change, and without a database context there is nothing to reload
// here.
TarnError CastwellReloadVMAfterSnapshotOp(CastwellVM *vm)
{
   TarnVMSendSimpleCmdToGUI(vm, TARN_GUI_COMMAND_RELOAD);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr || s->vmdbCtx == nullptr || HasSocket(vm)) {
      return TARN_OK;
   }
   VMHSInstance *services = CastwellGetHostServices();
   if (services != nullptr) {
      int ret;
      // A stale database answer is temporary, so the reload is repeated until it gives another
      // result; a negative one then counts as a failure.
      do {
         ret = VMHS_ReloadConfig(services, vm->path, nullptr);
      } while (ret == VMDB_E_STALE);
      if (ret < 0) {
         return TARN_E_FAIL;
      }
   }
   // Devices and power state are read again after the host services have reloaded the
   // configuration, as the snapshot operation may have changed both.
   TarnError err = TarnVM_UpdateDevices(s->id.load());
   if (err != TARN_OK) {
      return err;
   }
   return TarnVM_ReadVMPowerState(vm);
}

// The form for callers that hold a handle: it takes the VM's lock, which the callers in this file
// already hold when they use the function above.
TarnError TarnVM_ReloadAfterSnapshotOp(TarnHandle vmHandle)
{
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   return CastwellReloadVMAfterSnapshotOp(vm);
}

}  // extern "C"
