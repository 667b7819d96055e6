/*
 * The Zestro class record (see tarnZestroOps.h).  Remote calls never
 * block: each completion runs later on a poll thread and looks its
 * operation up again by cookie, holding a reference while it works so that
 * a concurrent abort cannot free the operation under it.
 */
#include "tarn/vm/tarnZestroOps.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>

#include "tarn/snapshot/tarnConsolidate.h"
#include "tarn/host/tarnHost.h"
#include "tarn/vm/tarnHotPlug.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMPower.h"
#include "tarn/vm/tarnZestro.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnShared.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"
#include "zestro/zestroFields.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineCall.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineRPC.h"

namespace {

// Starts as a copy of the local class record, with some slots then replaced by Zestro steps.
// Function pointers are kept here as plain void pointers.
void *gRecord[CASTWELL_VM_CLASS_SLOT_COUNT];
// The first record handed in wins; a later init call with another record changes nothing.
std::once_flag gRecordOnce;
bool gRecordBuilt;

// A remote call carries the operation's cookie, not its address. A completion that arrives after
// the operation has ended then looks up nothing instead of touching freed memory.
void *CookieData(const CastwellAsyncOp *op)
{
   return (void *)(uintptr_t)op->cookie;
}

/* The operation of a completion's cookie with a reference, or NULL. */
class OpRef {
public:
   // The lookup takes a reference, so the operation stays valid until this object goes out of
   // scope, even if the completion finishes it on the way.
   explicit OpRef(void *cookie) : op_(CastwellAsyncOpFindByCookieRef((uint64_t)(uintptr_t)cookie))
   {
   }
   // Runs after a failed lookup too, so the release is then given NULL.
   ~OpRef() { CastwellAsyncOpRelease(op_); }
   // A copy would give the single reference back twice.
   OpRef(const OpRef &) = delete;
   OpRef &operator=(const OpRef &) = delete;
   CastwellAsyncOp *get() const { return op_; }

private:
   CastwellAsyncOp *op_;
};

CastwellVM *VMOf(const CastwellAsyncOp *op)
{
   return op != nullptr ? static_cast<CastwellVM *>(op->vm) : nullptr;
}

// NULL at every gap in the chain: no operation, no VM, no pair or no online handle. The pointer
// still belongs to the VM's pair; no reference is taken for the caller.
ZestroOnline *OnlineOf(const CastwellAsyncOp *op)
{
   CastwellZestroPair *pair = CastwellVMZestro(VMOf(op));
   return pair != nullptr ? pair->online : nullptr;
}

// A VM handle may have no live state at all, so both levels are tested before the socket is.
bool HasSocket(const CastwellVM *vm)
{
   return vm != nullptr && vm->liveState != nullptr &&
          vm->liveState->connection.socket != nullptr;
}

// For log lines: gives an empty text instead of NULL, which %s must not be passed.
const char *VmName(const CastwellVM *vm)
{
   return vm != nullptr && vm->path != nullptr ? vm->path : "";
}

// An operation without a job is legal here. Its progress is only logged as dropped, and the
// operation carries on.
void ReportProgress(const char *fn, CastwellAsyncOp *op, const ZestroResult *result)
{
   if (op->jobHandle == 0) {
      Log("%s: No job handle to report progress!\n", fn);
      return;
   }
   TarnJob_SetProgressTotal(op->jobHandle, result->maximum);
   TarnJob_SetProgressDone(op->jobHandle, result->current);
}

// This ends the operation, so a caller must return afterwards and not finish it a second time.
void FinishWithError(const char *fn, CastwellAsyncOp *op, const ZestroResult *result)
{
   Log("%s: asyncOpType = %s, error = %d, %s\n", fn, Tarn_GetCommandName(op->opCode),
       (int)result->code, result->errMsg != nullptr ? result->errMsg : "");
   CastwellAsyncOp_FinishAsyncOp(TarnZestroTranslateError(result), op);
}

/* A progress report or an error is all some completions make of a result;
 * TRUE when it was one of those and the result is taken care of. */
bool ProgressOrError(const char *fn, CastwellAsyncOp *op, const ZestroResult *result)
{
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      ReportProgress(fn, op, result);
      return true;
   }
   if (result->m_status == ZESTRO_STATUS_ERROR) {
      FinishWithError(fn, op, result);
      return true;
   }
   return false;
}

/* An operation waiting for its VM's online handle to connect, and the
 * step that starts it again once it has. */
struct PendingConnect {
   // The waiting connect keeps no reference, so the operation can end in the meantime; the cookie
   // shows whether it did.
   uint64_t cookie;
   // Called from its beginning again, so the step parses its request a second time and must not
   // have sent anything before it asked for the connect.
   CastwellAsyncOpStartFn again;
};

void OnConnectedForOp(void *data, const ZestroResult *result)
{
   static const char *fn = "TarnZestroConnect";
   // The data is left alone here because the final result still needs it.
   if (result != nullptr && result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   // From the final result on the record is owned here and freed on every way out, including when
   // the operation is gone.
   std::unique_ptr<PendingConnect> pending(static_cast<PendingConnect *>(data));
   OpRef ref((void *)(uintptr_t)pending->cookie);
   CastwellAsyncOp *op = ref.get();
   if (op == nullptr) {
      return;
   }
   /* Only a handle that is really connected now is handed back to the step,
    * so that it cannot ask for another connect. */
   if (result != nullptr && result->m_status == ZESTRO_STATUS_DONE &&
       ZestroOnline_IsConnected(OnlineOf(op))) {
      Log("%s: connected to the VM process of %s\n", fn, VmName(VMOf(op)));
      pending->again(op);
      return;
   }
   Log("%s: cannot connect to the VM process of %s: %s\n", fn, VmName(VMOf(op)),
       result != nullptr && result->errMsg != nullptr ? result->errMsg : "");
   CastwellAsyncOp_FinishAsyncOp(TARN_E_CANNOT_CONNECT_TO_VM, op);
}

/*
 * A remote call needs the VM's online handle; without one the operation
 * cannot reach the VM process.  The handle of a VM that is not mounted
 * (every open without a mount, brennet's included) has nothing that
 * connects it, so a step that passes again connects it to the running VM
 * process first and runs again from the connect's end; NULL then too.
 */
ZestroOnline *OnlineOrFinish(CastwellAsyncOp *op, CastwellAsyncOpStartFn again = nullptr)
{
   ZestroOnline *online = OnlineOf(op);
   // No handle at all is final: there is nothing to connect, so the operation ends here.
   if (online == nullptr) {
      Log("%s: the VM %s has no Zestro connection.\n", "TarnZestro", VmName(VMOf(op)));
      CastwellAsyncOp_FinishAsyncOp(TARN_E_VM_NOT_RUNNING, op);
      return nullptr;
   }
   // Cannot be NULL at this point, since the online handle was reached through it.
   CastwellVM *vm = VMOf(op);
   if (again != nullptr && (vm->openOptions & TARN_VMOPEN_DONT_MOUNT_IN_VMDB) != 0 &&
       !ZestroOnline_IsConnected(online)) {
      Log("%s: connecting to the VM process of %s\n", "TarnZestroConnect", VmName(vm));
      // NULL is returned although the operation is still open: OnConnectedForOp either runs the
      // step again or finishes it. Callers must therefore just return on NULL. The second run
      // finds the handle connected and passes this test, so there is no loop.
      ZestroOnline_ConnectOnlineLocal(online, OnConnectedForOp,
                                      new PendingConnect{op->cookie, again}, vm->path);
      return nullptr;
   }
   return online;
}

/* Bounded reads of the operation's request message. */
class Request {
public:
   // A missing message counts as length 0, so every bounded read below fails instead of following
   // a NULL pointer.
   explicit Request(const CastwellAsyncOp *op)
      : bytes_(op->requestMsg), length_(op->requestMsg != nullptr ? op->requestLength : 0)
   {
   }
   // Copied bytewise because a field may sit at any offset, where a direct 32-bit load could be
   // misaligned. The output is untouched on failure.
   bool U32(size_t offset, uint32_t *out) const
   {
      if (offset + 4 > length_) {
         return false;
      }
      memcpy(out, bytes_ + offset, 4);
      return true;
   }
   /* length bytes at offset followed by a NUL. */
   bool Text(size_t offset, uint32_t length, std::string *out) const
   {
      // The first test keeps the subtraction from wrapping. Using >= leaves room for the NUL: in a
      // 10-byte message at offset 4, length 5 passes and byte 9 must be the NUL, while length 6 is
      // refused.
      if (offset > length_ || length >= length_ - offset || bytes_[offset + length] != '\0') {
         return false;
      }
      out->assign(reinterpret_cast<const char *>(bytes_ + offset), length);
      return true;
   }

   bool I64(size_t offset, int64_t *out) const
   {
      if (offset + 8 > length_) {
         return false;
      }
      memcpy(out, bytes_ + offset, 8);
      return true;
   }
   /* A NUL-terminated text at offset. */
   bool CText(size_t offset, std::string *out) const
   {
      // The search stops at the end of the message, so a text without its NUL is refused rather
      // than read past the end.
      const void *end =
         offset < length_ ? memchr(bytes_ + offset, '\0', length_ - offset) : nullptr;
      if (end == nullptr) {
         return false;
      }
      out->assign(reinterpret_cast<const char *>(bytes_ + offset),
                  static_cast<const uint8_t *>(end) - (bytes_ + offset));
      return true;
   }
   bool Blob(size_t offset, uint32_t length, ZestroBlob *out) const
   {
      // No terminator is wanted here, so a blob may end exactly at the end of the message: at
      // offset 4 of 10 bytes, length 6 is accepted and 7 is not.
      if (offset > length_ || length > length_ - offset) {
         return false;
      }
      // Points into the request message itself, so the blob is valid only as long as the
      // operation's request is.
      out->data = bytes_ + offset;
      out->length = length;
      return true;
   }

private:
   const uint8_t *bytes_;
   size_t length_;
};

/* ---- Hot plug ---- */

constexpr size_t kBody = TARN_MSG_HEADER_SIZE;

void FinishBadRequest(CastwellAsyncOp *op)
{
   Log("%s: asyncOpType = %s: the request is too short.\n", "TarnZestro",
       Tarn_GetCommandName(op->opCode));
   CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
}

// The batch id is not in this call's result. The completion reads the HotPlugManager facet,
// OnHotPlugRead stores the id in the VM, and HotPlugCommitBatch sends it back.
void HotPlugBeginBatch(CastwellAsyncOp *op)
{
   if (ZestroOnline *online = OnlineOrFinish(op, HotPlugBeginBatch)) {
      ZestroOnlineRPC_HotPlugManagerBeginBatch(online, ZestroCmdCallbackBeginBatch,
                                               CookieData(op), -1);
   }
}

void HotPlugCommitBatch(CastwellAsyncOp *op)
{
   uint32_t commit = 0;
   // Parsed before the online handle is asked for, so a malformed request fails without starting a
   // connect.
   if (!Request(op).U32(kBody, &commit)) {
      FinishBadRequest(op);
      return;
   }
   ZestroOnline *online = OnlineOrFinish(op, HotPlugCommitBatch);
   if (online == nullptr) {
      return;
   }
   CastwellVM *vm = VMOf(op);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   // OnHotPlugRead and ForgetBatch write the id on other threads under this lock. It is copied out
   // so that the lock is not held over the remote call.
   CastwellSDKLockHandleState(s);
   int64_t batchId = vm->hotPlugBatchId;
   CastwellSDKUnlockHandleState(s);
   // Only the value 1 commits. Its completion goes on to read the facet, because whether a remount
   // follows (fsrPending) is found there and not in the result.
   ZestroOnlineRPC_HotPlugManagerEndBatch(
      online, commit == 1 ? ZestroCmdCallbackCommitBatch : ZestroCmdCallbackCompleteAsyncOp,
      CookieData(op), batchId, commit == 1);
}

void HotExtendDisk(CastwellAsyncOp *op)
{
   Request req(op);
   uint32_t adapter = 0;
   uint32_t target = 0;
   int64_t sectors = 0;
   std::string type;
   // Body layout as read here: adapter at 8, target at 12, the 64-bit sector count at 16, then the
   // disk type as a text up to its NUL at 24. A body shorter than 25 bytes can never pass.
   if (!req.U32(kBody + 8, &adapter) || !req.U32(kBody + 12, &target) ||
       !req.I64(kBody + 16, &sectors) || !req.CText(kBody + 24, &type)) {
      FinishBadRequest(op);
      return;
   }
   if (ZestroOnline *online = OnlineOrFinish(op, HotExtendDisk)) {
      ZestroOnlineRPC_HotPlugManagerExtendDisk(online, ZestroCmdCallbackCompleteAsyncOp,
                                               CookieData(op), type.c_str(), (int32_t)adapter,
                                               (int32_t)target, sectors);
   }
}

// For commands whose body is a single 32-bit value. As the remote call is a template argument,
// each instance is an ordinary step function that fits a record slot and can name itself as the
// step to run again after a connect.
template <void (*call)(ZestroOnline *, ZestroCallback, void *, int32_t)>
void HotPlugValue(CastwellAsyncOp *op)
{
   uint32_t value = 0;
   if (!Request(op).U32(kBody, &value)) {
      FinishBadRequest(op);
      return;
   }
   if (ZestroOnline *online = OnlineOrFinish(op, HotPlugValue<call>)) {
      call(online, ZestroCmdCallbackCompleteAsyncOp, CookieData(op), (int32_t)value);
   }
}

void HotAddDevice(CastwellAsyncOp *op)
{
   Request req(op);
   uint32_t deviceType = 0;
   uint32_t deviceLength = 0;
   uint32_t backingType = 0;
   uint32_t backingLength = 0;
   ZestroBlob device{nullptr, 0};
   ZestroBlob backing{nullptr, 0};
   // The order matters: each length is read before the blob that uses it, and || stops at the
   // first failure. The backing follows the device data directly: with deviceLength 12 and
   // backingLength 20 it starts at kBody + 28 and the message must reach kBody + 48.
   if (!req.U32(kBody, &deviceType) || !req.U32(kBody + 4, &deviceLength) ||
       !req.U32(kBody + 8, &backingType) || !req.U32(kBody + 12, &backingLength) ||
       !req.Blob(kBody + 16, deviceLength, &device) ||
       !req.Blob(kBody + 16 + (size_t)deviceLength, backingLength, &backing)) {
      FinishBadRequest(op);
      return;
   }
   if (ZestroOnline *online = OnlineOrFinish(op, HotAddDevice)) {
      ZestroOnlineRPC_HotPlugManagerAddDevice(online, ZestroCmdCallbackHotAddDevice,
                                              CookieData(op), (int32_t)deviceType, device,
                                              (int32_t)backingType, backing);
   }
}

// One blob, starting at kBody + 8. A removal has no value to bring back, so the plain completion
// ends it without the facet reading that an added device needs.
void HotRemoveDevice(CastwellAsyncOp *op)
{
   Request req(op);
   uint32_t deviceType = 0;
   uint32_t deviceLength = 0;
   ZestroBlob device{nullptr, 0};
   if (!req.U32(kBody, &deviceType) || !req.U32(kBody + 4, &deviceLength) ||
       !req.Blob(kBody + 8, deviceLength, &device)) {
      FinishBadRequest(op);
      return;
   }
   if (ZestroOnline *online = OnlineOrFinish(op, HotRemoveDevice)) {
      ZestroOnlineRPC_HotPlugManagerRemoveDevice(online, ZestroCmdCallbackCompleteAsyncOp,
                                                 CookieData(op), (int32_t)deviceType, device);
   }
}

/* What a completion does with the HotPlugManager facet once it is read. */
enum class HotPlugStep { BeginBatch, CommitBatch, AddDevice };

// Lives on the heap from the completion of the remote call until the final result of the facet
// query.
struct HotPlugRead {
   uint64_t cookie;
   HotPlugStep step;
   // Filled in by the query through the address given to it, and then freed by OnHotPlugRead.
   ZestroClientFieldsHotPlugManager *fields;
};

// Sets the id to 0 under the handle lock, the same value a successful commit leaves behind.
void ForgetBatch(CastwellAsyncOp *op)
{
   CastwellVM *vm = VMOf(op);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr) {
      return;
   }
   CastwellSDKLockHandleState(s);
   vm->hotPlugBatchId = 0;
   CastwellSDKUnlockHandleState(s);
}

// A failed begin or commit drops the batch id. A failed device add keeps it, so the batch it
// belongs to can still be ended.
void HotPlugFailed(const char *fn, CastwellAsyncOp *op, HotPlugStep step,
                   const ZestroResult *result)
{
   if (step != HotPlugStep::AddDevice) {
      ForgetBatch(op);
   }
   FinishWithError(fn, op, result);
}

void OnHotPlugRead(void *data, const ZestroResult *result)
{
   static const char *fn = "ZestroHotPlugManagerRead";
   HotPlugRead *read = static_cast<HotPlugRead *>(data);
   // The record must outlive progress reports, as the final result comes with the same pointer.
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   // Everything needed is taken out of the record before it is deleted below.
   ZestroClientFieldsHotPlugManager *fields = read->fields;
   HotPlugStep step = read->step;
   OpRef ref((void *)(uintptr_t)read->cookie);
   delete read;
   CastwellAsyncOp *op = ref.get();
   if (op != nullptr) {
      if (result->m_status == ZESTRO_STATUS_ERROR) {
         HotPlugFailed(fn, op, step, result);
      } else if (fields == nullptr) {
         // A query that succeeded but delivered no fields is treated like a failure: the batch is
         // dropped for the two batch steps and the operation ends with a general error.
         if (step != HotPlugStep::AddDevice) {
            ForgetBatch(op);
         }
         CastwellAsyncOp_FinishAsyncOp(TARN_E_FAIL, op);
      } else {
         CastwellVM *vm = VMOf(op);
         CastwellHandleState *s = CastwellVMHandleState(vm);
         // Covers the batch id as well as the flag and the device address stored on the operation.
         // It is released before the finish call, so finishing does not run under the handle lock.
         CastwellSDKLockHandleState(s);
         if (step == HotPlugStep::BeginBatch) {
            vm->hotPlugBatchId = fields->batchID;
         } else if (step == HotPlugStep::CommitBatch) {
            // Must be set before the operation is finished, since it is meant for what happens at
            // its end.
            if (fields->fsrPending) {
               op->flags |= CASTWELL_ASYNCOP_REMOUNT_FOLLOWS;
            }
            vm->hotPlugBatchId = 0;
         } else {
            // The VM process chooses where the new device goes, so the adapter and target numbers
            // are only known now. They are recorded before the finish so that the result is
            // complete.
            CastwellHotDeviceSetAddress(op, fields->newDeviceAdapterNum,
                                        fields->newDeviceTargetNum);
         }
         CastwellSDKUnlockHandleState(s);
         CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
      }
   }
   // Outside the test for the operation: the fields belong to this callback and would leak if the
   // operation had gone away.
   if (fields != nullptr) {
      ZestroFields_Free(fields);
   }
}

// First half of a two-stage completion. Success of the remote call does not finish the operation;
// it starts a query of the HotPlugManager facet, and OnHotPlugRead finishes it.
void HotPlugCompletion(const char *fn, void *cookie, const ZestroResult *result,
                       HotPlugStep step)
{
   OpRef ref(cookie);
   CastwellAsyncOp *op = ref.get();
   if (op == nullptr) {
      return;
   }
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      if (step == HotPlugStep::BeginBatch) {
         Log("%s: unexpected progress message\n", fn);
      }
      return;
   }
   if (result->m_status == ZESTRO_STATUS_ERROR) {
      HotPlugFailed(fn, op, step, result);
      return;
   }
   // No step to run again is passed: the command has already been carried out, and a restart after
   // a connect would carry it out twice.
   ZestroOnline *online = OnlineOrFinish(op);
   if (online == nullptr) {
      return;
   }
   // Created first and completed in the next call, because the query needs the address of the
   // record's own fields member. It holds the cookie and not the reference, which ends with this
   // function.
   HotPlugRead *read = new HotPlugRead{op->cookie, step, nullptr};
   ZestroOnlineQuery_HotPlugManager(online, OnHotPlugRead, read, &read->fields);
}

/* Starts a command whose remote call takes nothing but the completion. */
using PlainCall = void (*)(ZestroOnline *, ZestroCallback, void *);

// Each instance is a distinct step function, so it can be put in a slot and also passes itself as
// the step to repeat after a connect.
template <PlainCall call>
void PlainCommand(CastwellAsyncOp *op)
{
   if (ZestroOnline *online = OnlineOrFinish(op, PlainCommand<call>)) {
      call(online, ZestroCmdCallbackCompleteAsyncOp, CookieData(op));
   }
}

void ToolsInstall(CastwellAsyncOp *op)
{
   Request req(op);
   uint32_t options = 0;
   uint32_t length = 0;
   std::string cmdline;
   // Options, text length, then the command line, which must be followed by a NUL that the length
   // does not count.
   if (!req.U32(TARN_MSG_HEADER_SIZE, &options) || !req.U32(TARN_MSG_HEADER_SIZE + 4, &length) ||
       !req.Text(TARN_MSG_HEADER_SIZE + 8, length, &cmdline)) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   ZestroOnline *online = OnlineOrFinish(op, ToolsInstall);
   if (online == nullptr) {
      return;
   }
   bool isUpgrade = (options & 0x1u) != 0;
   // Two independent bits: 0x2 picks the initiate call over the plain install, 0x1 marks an
   // upgrade in either. Options 3 thus gives InitiateInstall with isUpgrade true, options 1 gives
   // Install with isUpgrade true.
   if ((options & 0x2u) != 0) {
      ZestroOnlineRPC_ToolsInstallManagerInitiateInstall(online, ZestroCmdCallbackCompleteAsyncOp,
                                                         CookieData(op), isUpgrade,
                                                         cmdline.c_str(), 0, nullptr);
   } else {
      ZestroOnlineRPC_ToolsInstallManagerInstall(online, ZestroCmdCallbackCompleteAsyncOp,
                                                 CookieData(op), isUpgrade, cmdline.c_str(), 0,
                                                 nullptr);
   }
}

/* The Zestro operation type of a power operation's options. */
int32_t ZestroOpType(uint32_t options)
{
   // The tests are in order of precedence: with both REQUIRE_SCRIPTS and RUN_SCRIPTS set the
   // result is 1, not 0. With none of the three bits set it is 2.
   if ((options & TARN_VMPOWEROP_REQUIRE_SCRIPTS) != 0) {
      return 1;
   }
   if ((options & TARN_VMPOWEROP_RUN_SCRIPTS) != 0) {
      return 0;
   }
   if ((options & TARN_VMPOWEROP_USE_POWERTYPE_CONFIG) != 0) {
      return 3;
   }
   return 2;
}

/* A one-shot reading of the PowerState facet after a reset. */
struct ResetPoll {
   uint64_t cookie;
   ZestroClientFieldsPowerState *fields;
};

// The record is freed by ZestroResetPollPowerState once the final result is in.
void StartResetPoll(ZestroOnline *online, uint64_t cookie)
{
   ResetPoll *poll = new ResetPoll{cookie, nullptr};
   ZestroOnlineQuery_PowerState(online, ZestroResetPollPowerState, poll, &poll->fields);
}

/* The change notification a reset in progress waits on. */
void ResetPowerStateChanged(void *holder, const ZestroResult *result)
{
   ResetPoll *poll = static_cast<ResetPoll *>(holder);
   // The holder is still needed for the final notification, so it is not freed yet.
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   // Copied out because the holder is deleted before the cookie is used.
   uint64_t cookie = poll->cookie;
   delete poll;
   OpRef ref((void *)(uintptr_t)cookie);
   CastwellAsyncOp *op = ref.get();
   if (op == nullptr) {
      return;
   }
   ZestroOnline *online = OnlineOf(op);
   if (result->m_status == ZESTRO_STATUS_ERROR || online == nullptr) {
      /* Nothing more will tell us: the reset was carried out. */
      CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
      return;
   }
   // The notification is used only as a wake-up, so the state is read afresh. Poll and
   // notification alternate this way until the poll finds the reset over.
   StartResetPoll(online, cookie);
}

/* The one-shot reading of the Snapshot facet after a take: the new
 * snapshot is the facet's last uid. */
struct SnapshotRead {
   uint64_t cookie;
   ZestroClientFieldsSnapshot *fields;
};

// Second half of a snapshot take: turns the uid reported by the VM process into a snapshot handle
// and makes that the operation's result.
void OnSnapshotRead(void *data, const ZestroResult *result)
{
   static const char *fn = "ZestroSnapshotTakeCompleteAsyncOp";
   SnapshotRead *read = static_cast<SnapshotRead *>(data);
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   ZestroClientFieldsSnapshot *fields = read->fields;
   OpRef ref((void *)(uintptr_t)read->cookie);
   delete read;
   CastwellAsyncOp *op = ref.get();
   if (op != nullptr) {
      if (result->m_status != ZESTRO_STATUS_DONE || fields == nullptr) {
         if (result->m_status == ZESTRO_STATUS_ERROR) {
            FinishWithError(fn, op, result);
         } else {
            CastwellAsyncOp_FinishAsyncOp(TARN_E_FAIL, op);
         }
      } else {
         CastwellVM *vm = VMOf(op);
         CastwellHandleState *s = CastwellVMHandleState(vm);
         TarnHandle snapshot = 0;
         // Held for the refresh only. The refresh must come before the lookup by uid, which
         // otherwise would search a tree from before the take.
         CastwellSDKLockHandleState(s);
         /* The VM process changed the snapshot database: the cached tree
          * is old. */
         CastwellVMRefreshSnapshotTree(vm, true);
         CastwellSDKUnlockHandleState(s);
         // An operation that carries no VM handle falls back to the id in the VM's own handle
         // state.
         TarnError err = TarnVM_GetSnapshotByUid(op->vmHandle != 0 ? op->vmHandle : s->id.load(),
                                                 (uint32_t)fields->lastUID, &snapshot);
         // The result is stored before the finish below, so it is there when the operation ends. A
         // failed lookup becomes the operation's error although the snapshot itself was taken.
         if (err == TARN_OK) {
            CastwellSnapshotCreateSetResult(op, snapshot);
         }
         CastwellAsyncOp_FinishAsyncOp(err, op);
      }
   }
   if (fields != nullptr) {
      ZestroFields_Free(fields);
   }
}

} // namespace

extern "C" {

// Needs a record of at least CASTWELL_VM_CLASS_SLOT_COUNT entries, because that many are copied.
// With NULL nothing is built, and a later call can still do it.
void TarnZestro_InitVMClassOps(void *const *localClassRecord)
{
   if (localClassRecord == nullptr) {
      return;
   }
   std::call_once(gRecordOnce, [localClassRecord] {
      // Copied first, then overwritten slot by slot, so every slot not named below keeps the local
      // implementation.
      memcpy(gRecord, localClassRecord, sizeof gRecord);
      // Copies the bits of the function pointer, which avoids a direct cast between function and
      // object pointers.
      auto put = [](int slot, CastwellAsyncOpStartFn fn) {
         memcpy(&gRecord[slot], &fn, sizeof fn);
      };
      // The numbers are positions in the class record and must follow its layout; a wrong one
      // would replace an unrelated operation without any complaint from the compiler, as all slots
      // have the same type.
      put(24, TarnZestroPowerOp);
      put(27, TarnZestroSnapshotTake);
      put(51, TarnZestroSuspendAndResume);
      put(52, PlainCommand<ZestroOnlineRPC_VMAutomationPauseVM>);
      put(53, PlainCommand<ZestroOnlineRPC_VMAutomationUnpauseVM>);
      put(54, PlainCommand<ZestroOnlineRPC_SnapshotConsolidate>);
      put(55, CastwellAsyncOp_ConsolidateOfflineVmSnapshot);
      put(56, ToolsInstall);
      put(57, PlainCommand<ZestroOnlineRPC_ToolsInstallManagerCancelInstall>);
      put(58, HotPlugBeginBatch);
      put(59, HotPlugCommitBatch);
      put(60, HotExtendDisk);
      put(61, HotPlugValue<ZestroOnlineRPC_HotPlugManagerUpdateNumVCPUs>);
      put(62, HotPlugValue<ZestroOnlineRPC_HotPlugManagerResizeMemory>);
      put(63, HotAddDevice);
      put(64, HotRemoveDevice);
      put(65, CastwellAsyncOp_VMVariableWrite);
      // Set last, after every slot is filled.
      gRecordBuilt = true;
   });
}

// Callers must expect NULL until TarnZestro_InitVMClassOps has run with a record.
void *const *TarnZestro_GetVMClassOps(void)
{
   return gRecordBuilt ? gRecord : nullptr;
}

// The shared completion for commands that yield nothing but success or failure. Progress keeps the
// operation open, so this can run several times for one call.
void ZestroCmdCallbackCompleteAsyncOp(void *cookie, const ZestroResult *result)
{
   static const char *fn = "ZestroCmdCallbackCompleteAsyncOp";
   OpRef ref(cookie);
   CastwellAsyncOp *op = ref.get();
   if (op == nullptr) {
      return;
   }
   if (!ProgressOrError(fn, op, result)) {
      CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
   }
}

void TarnZestroPowerOp(CastwellAsyncOp *op)
{
   static const char *fn = "TarnZestroPowerOp";
   CastwellVM *vm = VMOf(op);
   if (vm == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   // Powering off a VM that is already off succeeds. This has to come before OnlineOrFinish, which
   // would otherwise try to connect to a process that is not there or end with an error. Reset and
   // suspend do not get this shortcut.
   if (op->opCode == TARN_COMMAND_VM_POWEROFF && !HasSocket(vm)) {
      Log("%s: The VM %s is not running (no socket).\n", fn, VmName(vm));
      // Set before the finish, so the end of the operation can see that the VM was found off.
      op->flags |= CASTWELL_ASYNCOP_VM_SEEN_OFF;
      CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
      return;
   }
   ZestroOnline *online = OnlineOrFinish(op, TarnZestroPowerOp);
   if (online == nullptr) {
      return;
   }
   uint32_t options = CastwellPowerOpOptions(op);
   int32_t opType = ZestroOpType(options);
   switch (op->opCode) {
   case TARN_COMMAND_VM_POWEROFF: {
      int32_t snapshotUid = -1;
      TarnHandle list = CastwellPowerOpPropertyList(op);
      // The snapshot uid is optional. Without a property list, or when the property cannot be
      // read, -1 is sent; it is assigned again in case the failed read changed the variable.
      if (list == 0 ||
          TarnPropertyList_GetProperties(list, TARN_PROPERTY_VM_POWER_OFF_TO_SNAPSHOT_UID,
                                         &snapshotUid, 0) != TARN_OK) {
         snapshotUid = -1;
      }
      ZestroOnlineRPC_PowerStateInitiatePowerOff(online, ZestroPowerOpCompleteAsyncOp,
                                                 CookieData(op), opType,
                                                 (options & 0x8000u) != 0, snapshotUid);
      break;
   }
   // A reset gets its own completion, which polls the power state; power off and suspend share one
   // that relies on the power-state watch.
   case TARN_COMMAND_VM_RESET:
      ZestroOnlineRPC_PowerStateInitiateReset(online, ZestroResetCompleteAsyncOp, CookieData(op),
                                              opType);
      break;
   case TARN_COMMAND_VM_SUSPEND:
      ZestroOnlineRPC_PowerStateInitiateSuspend(online, ZestroPowerOpCompleteAsyncOp,
                                                CookieData(op), opType);
      break;
   default:
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      break;
   }
}

void ZestroPowerOpCompleteAsyncOp(void *cookie, const ZestroResult *result)
{
   static const char *fn = "ZestroPowerOpCompleteAsyncOp";
   OpRef ref(cookie);
   CastwellAsyncOp *op = ref.get();
   if (op == nullptr) {
      return;
   }
   if (ProgressOrError(fn, op, result)) {
      return;
   }
   Log("%s: Received power op completion callback.\n", fn);
   const uint32_t both = TARN_VMPOWEROP_RUN_SCRIPTS | TARN_VMPOWEROP_DONT_WAIT_FOR_SCRIPTS;
   // Both bits are required. With RUN_SCRIPTS alone the masked value differs from both, and the
   // operation stays open after a successful call.
   if ((CastwellPowerOpOptions(op) & both) == both) {
      CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
   }
   /* Otherwise the power-state watch finishes it when the VM gets there. */
}

void ZestroResetCompleteAsyncOp(void *cookie, const ZestroResult *result)
{
   static const char *fn = "ZestroResetCompleteAsyncOp";
   OpRef ref(cookie);
   CastwellAsyncOp *op = ref.get();
   if (op == nullptr || result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   if (result->m_status == ZESTRO_STATUS_ERROR) {
      FinishWithError(fn, op, result);
      return;
   }
   // OnlineOf instead of OnlineOrFinish: the reset has already been accepted, so a handle lost
   // since then must not turn it into an error.
   ZestroOnline *online = OnlineOf(op);
   if (online == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
      return;
   }
   StartResetPoll(online, op->cookie);
}

// Decides whether a reset is still under way. If so it waits for the next change; otherwise,
// including after a failed reading, it finishes the operation with success.
void ZestroResetPollPowerState(void *holder, const ZestroResult *result)
{
   ResetPoll *poll = static_cast<ResetPoll *>(holder);
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   ZestroClientFieldsPowerState *fields = poll->fields;
   uint64_t cookie = poll->cookie;
   delete poll;
   OpRef ref((void *)(uintptr_t)cookie);
   CastwellAsyncOp *op = ref.get();
   bool going = false;
   if (op != nullptr && result->m_status == ZESTRO_STATUS_DONE && fields != nullptr) {
      bool dontWait = (CastwellPowerOpOptions(op) & TARN_VMPOWEROP_DONT_WAIT_FOR_SCRIPTS) != 0;
      // A soft reset is under way until the guest has rebooted, unless the caller asked not to
      // wait. Any other reset is under way while powerState is 5. For example, isSoftReset true,
      // isGuestRebooted false and no DONT_WAIT bit means another round.
      going = fields->isSoftReset ? !fields->isGuestRebooted && !dontWait
                                  : fields->powerState == 5;
   }
   // Freed only after the decision above has read them, and also when the operation is gone.
   if (fields != nullptr) {
      ZestroFields_Free(fields);
   }
   if (op == nullptr) {
      return;
   }
   ZestroOnline *online = OnlineOf(op);
   if (!going || online == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
      return;
   }
   // No place for fields is given, because this query is for the change notification only. It
   // takes a new holder, as the one for this poll has been deleted.
   ZestroOnlineQuery_PowerState(online, ResetPowerStateChanged, new ResetPoll{cookie, nullptr},
                                nullptr);
}

void ZestroCmdCallbackBeginBatch(void *cookie, const ZestroResult *result)
{
   HotPlugCompletion("ZestroCmdCallbackBeginBatch", cookie, result, HotPlugStep::BeginBatch);
}

void ZestroCmdCallbackCommitBatch(void *cookie, const ZestroResult *result)
{
   HotPlugCompletion("ZestroCmdCallbackCommitBatch", cookie, result, HotPlugStep::CommitBatch);
}

void ZestroCmdCallbackHotAddDevice(void *cookie, const ZestroResult *result)
{
   HotPlugCompletion("ZestroCmdCallbackHotAddDevice", cookie, result, HotPlugStep::AddDevice);
}

// Uses the plain completion, so success of the call finishes the operation directly and not by way
// of the power-state watch.
void TarnZestroSuspendAndResume(CastwellAsyncOp *op)
{
   if (ZestroOnline *online = OnlineOrFinish(op, TarnZestroSuspendAndResume)) {
      ZestroOnlineRPC_PowerStateInitiateSuspendAndResume(online, ZestroCmdCallbackCompleteAsyncOp,
                                                         CookieData(op));
   }
}

void TarnZestroSnapshotTake(CastwellAsyncOp *op)
{
   CastwellVM *vm = VMOf(op);
   CastwellSnapshotCreateArgs args{};
   if (vm == nullptr || !CastwellSnapshotCreateGetArgs(op, &args)) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   // Without a running VM there is no process to ask, so the snapshot is made locally. That path
   // takes over the operation, including its finish.
   if ((CastwellVMGetPowerState(vm) & TARN_POWERSTATE_POWERED_ON) == 0) {
      CastwellExecuteCreateSnapshotImpl(op);
      return;
   }
   ZestroOnline *online = OnlineOrFinish(op, TarnZestroSnapshotTake);
   if (online == nullptr) {
      return;
   }
   // Bit 0x80 has precedence over 0x200: options 0x280 give 2, 0x200 alone gives 1, neither gives
   // 0.
   int32_t nsType = (args.options & 0x80u) != 0 ? 2 : (args.options & 0x200u) != 0 ? 1 : 0;
   ZestroBlob noQuiesceData{nullptr, 0};
   ZestroOnlineRPC_SnapshotTake(online, ZestroSnapshotTakeCompleteAsyncOp, CookieData(op),
                                args.name, args.description, (int32_t)args.clientFlags, nsType,
                                args.saveDeviceState, args.saveDeviceState, noQuiesceData);
}

void ZestroSnapshotTakeCompleteAsyncOp(void *cookie, const ZestroResult *result)
{
   static const char *fn = "ZestroSnapshotTakeCompleteAsyncOp";
   OpRef ref(cookie);
   CastwellAsyncOp *op = ref.get();
   if (op == nullptr) {
      return;
   }
   if (ProgressOrError(fn, op, result)) {
      return;
   }
   // No step is passed for a reconnect, since running the take again would create a second
   // snapshot.
   ZestroOnline *online = OnlineOrFinish(op);
   if (online == nullptr) {
      return;
   }
   // The operation stays open until OnSnapshotRead has found the handle of the new snapshot.
   SnapshotRead *read = new SnapshotRead{op->cookie, nullptr};
   ZestroOnlineQuery_Snapshot(online, OnSnapshotRead, read, &read->fields);
}

void CastwellAsyncOp_ConsolidateOfflineVmSnapshot(CastwellAsyncOp *op)
{
   static const char *fn = "CastwellAsyncOp_ConsolidateOfflineVmSnapshot";
   CastwellVM *vm = VMOf(op);
   if (vm == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   CastwellZestroPair *pair = CastwellVMZestro(vm);
   // Works on the configuration through the offline handle; the online handle plays no part and no
   // connect is made.
   if (pair == nullptr || pair->offline == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_NOT_SUPPORTED, op);
      return;
   }
   Log("%s. Call Zestro Snapshot Consolidate\n", fn);
   // Called without a callback, so the return value alone decides here and the operation is
   // finished by this same function.
   if (!ZestroOffline_SnapshotConsolidate(pair->offline, nullptr, nullptr)) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_FAIL, op);
      return;
   }
   Log("%s. Call Reload\n", fn);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   // The reload needs the handle lock, as it replaces the VM's view of what the consolidation
   // changed. Its error becomes the operation's result, and the finish runs after the unlock.
   CastwellSDKLockHandleState(s);
   TarnError err = CastwellReloadVMAfterSnapshotOp(vm);
   CastwellSDKUnlockHandleState(s);
   CastwellAsyncOp_FinishAsyncOp(err, op);
}

void CastwellAsyncOp_VMVariableWrite(CastwellAsyncOp *op)
{
   /* The request: type, options, the two lengths, then both texts. */
   Request req(op);
   uint32_t kind = 0;
   uint32_t nameLength = 0;
   uint32_t valueLength = 0;
   std::string name;
   std::string value;
   const size_t body = TARN_MSG_HEADER_SIZE;
   // The value starts one byte past the name's NUL, hence 17: with nameLength 3 the name is at
   // body + 16, its NUL at body + 19 and the value at body + 20. The options at body + 4 are not
   // read.
   if (!req.U32(body, &kind) || !req.U32(body + 8, &nameLength) ||
       !req.U32(body + 12, &valueLength) || !req.Text(body + 16, nameLength, &name) ||
       !req.Text(body + 17 + (size_t)nameLength, valueLength, &value) ||
       (kind != 1 && kind != 2)) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   ZestroOnline *online = OnlineOrFinish(op, CastwellAsyncOp_VMVariableWrite);
   if (online == nullptr) {
      return;
   }
   // Kind 1 writes a guest variable and kind 2 a configuration entry. Other kinds were refused
   // above, so the else branch can only mean 2.
   if (kind == 1) {
      ZestroOnlineRPC_VMVariableWriteGuestVariable(online, ZestroCmdCallbackCompleteAsyncOp,
                                                   CookieData(op), name.c_str(), value.c_str());
   } else {
      ZestroOnlineRPC_VMVariableSetConfig(online, ZestroCmdCallbackCompleteAsyncOp,
                                          CookieData(op), name.c_str(), value.c_str());
   }
}

} // extern "C"
