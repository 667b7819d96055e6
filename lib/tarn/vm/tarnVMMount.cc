/*
 * A VM handle after its open (see tarnVM.h): its node in the tree
 * database with the watches that follow the VM, the power-state word read
 * from "tqx/execState/val", the tool-state reset, and the events the VM
 * process sends on the automation connection.
 *
 * Watch callbacks arrive through the context's callback with the VM handle
 * id as context data and the VM handler as the watch's client data; the
 * handle's dispatcher (CastwellVMVmdbCallback) takes the VM's lock first.
 * Event messages are read at their fixed offsets only inside the message's
 * totalLength and its header plus body length.
 */
#include "tarn/vm/tarnDevice.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMMessages.h"
#include "tarn/vm/tarnVMOps.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "tarn/handles/tarnWire.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "vmdb/vmdb.h"

namespace {

// The values read this way start at offsets 55 and 63 of a byte buffer, where a direct 8-byte load
// could be misaligned, so the bytes are copied out in the machine's own order. The caller must
// already have checked that eight bytes are there.
int64_t Le64s(const uint8_t *p)
{
   int64_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

// Sends an event to the handle behind the VM and does nothing when there is none, so callers need
// no check of their own. The info handle stays the caller's: TarnVMProcessTQXEvent releases the
// list it passes after this returns.
void Report(CastwellVM *vm, int eventType, TarnHandle info = 0)
{
   if (CastwellHandleState *s = CastwellVMHandleState(vm)) {
      TQXI_ReportEvent(s, eventType, info);
   }
}

/* Sets the power state; a VM that is not powered on has no tools running,
 * and its tool state is reset. */
void StorePowerState(CastwellVM *vm, int32_t state)
{
   // The tools bit is cleared before the store, so a reader of the power word does not see tools
   // running on a VM that this call has just marked as not powered on. The property reset follows
   // the store, and its error is not passed on.
   if ((state & TARN_POWERSTATE_POWERED_ON) == 0) {
      state &= ~TARN_POWERSTATE_TOOLS_RUNNING;
      CastwellVMSetPowerState(vm, state);
      TarnVMResetToolState(vm);
   } else {
      CastwellVMSetPowerState(vm, state);
   }
}

// Tells the handle's dispatcher whether a change list holds a removal, which is kind 2, the same
// kind CastwellVMRemovedCallback acts on. An empty list gives false.
bool HasRemoval(void *changes)
{
   for (const VmdbChange *c = static_cast<const VmdbChange *>(changes); c != nullptr;
        c = c->next) {
      if (c->kind == 2) {
         return true;
      }
   }
   return false;
}

/* The context callback: context data the VM handle id, client data the
 * VM handler of the watch. */
void VmWatchDispatch(void *ctxData, void *clientData, const VmdbChange *list)
{
   // The context carries the handle's number, stored there by CastwellVMAttachVmdbPath, and not a
   // pointer to the VM. The dispatcher therefore has to look the handle up, and the callback
   // itself touches no VM memory.
   TarnHandle handle = (TarnHandle)(uintptr_t)ctxData;
   CastwellVmdbHandler handler = reinterpret_cast<CastwellVmdbHandler>(clientData);
   CastwellVMVmdbCallback(handle, handler, const_cast<VmdbChange *>(list),
                          CastwellVMRemovedCallback, HasRemoval);
}

// Turns a handler into the client data of a watch; VmWatchDispatch casts it back to the same
// function type before it is called.
void *Handler(CastwellVmdbHandler fn)
{
   return reinterpret_cast<void *>(fn);
}

// One watch to register. The path is relative to the VM's own node, so the empty path means that
// node itself, and kind is handed to Vmdb_AddCallback unchanged.
struct Watch {
   const char *path;
   uint32_t kind;
   CastwellVmdbHandler handler;
};

/* The power-state watch's callback is the power operations'. */
const Watch kWatches[] = {
   {"", 2, CastwellVMRemovedCallback},
   {"tqx/execState/val", 3, CastwellVMPowerStateChangeCallback},
   {"tqx/guestTools/runningStatus", 2, CastwellVMPowerStateChangeCallback},
   {"msg/event/#/type", 3, CastwellVMMsgNewMessageCallback},
   {"msg", 3, CastwellVMMsgListCallback},
   {"status/busy/progress", 3, CastwellVMMsgProgressCallback},
   {"mks/msg/event/#/type", 3, CastwellVMMsgNewMessageCallback},
   {"mks/msg", 3, CastwellVMMsgListCallback},
   {"tqx/runtimeState/dev/#_memory/class/memory/hotadd", 1, CastwellVMHotAddMemoryCallback},
};
// These are added after kWatches and are left out for a temporary mount, which therefore follows
// neither device changes nor the mount state.
const Watch kFullMountWatches[] = {
   {"tqx/cfgState/val/dev", 1, CastwellVMCfgStateDeviceChangeCallback},
   {"vmstate", 3, CastwellVMMountStateChangeCallback},
};

// Sets the current path anew for every watch because w.path is relative to it. A failure of either
// step gives the same TARN_E_VMDB, and watches added earlier stay in place.
TarnError AddWatch(CastwellHandleState *s, const Watch &w)
{
   if (Vmdb_SetCurrentPath(s->vmdbCtx, s->vmdbPath) < 0 ||
       Vmdb_AddCallback(s->vmdbCtx, w.path, w.kind, Handler(w.handler)) < 0) {
      return TARN_E_VMDB;
   }
   return TARN_OK;
}

// Completion of the query started by CastwellVMHotAddMemoryCallback. It takes the answer from the
// connection's current message, refreshes the property cache from it and then rebuilds the tool
// state.
void HotAddMemoryFinishGetDeviceProperties(TarnError err, CastwellAsyncOp *op, TarnHandle)
{
   static const char *fn = "HotAddMemoryFinishGetDeviceProperties";
   CastwellVM *vm = op != nullptr ? static_cast<CastwellVM *>(op->vm) : nullptr;
   Log("%s: asyncOpResult = %lu\n", fn, (unsigned long)err);
   if (vm == nullptr) {
      return;
   }
   if (err != TARN_OK) {
      Log("%s: asyncOp %s failed\n", fn, Tarn_GetCommandName(op->opCode));
      return;
   }
   CastwellHandleState *s = CastwellVMHandleState(vm);
   CastwellSDKLockHandleState(s);
   std::vector<uint8_t> m;
   CastwellVMConnection &cnx = vm->liveState->connection;
   // The message is copied while the connection lock is held and parsed after its release, so a
   // later message cannot change the bytes under the parser. With no lock or no message the copy
   // stays empty and is logged as a missing answer.
   if (cnx.connectionLock != nullptr) {
      MXUser_AcquireExclLock(cnx.connectionLock);
      if (cnx.currentMessage != nullptr) {
         m.assign(cnx.currentMessage, cnx.currentMessage + cnx.currentMessageLength);
      }
      MXUser_ReleaseExclLock(cnx.connectionLock);
   }
   if (m.empty()) {
      // The length word lies at 51 to 54, so 55 bytes are the least that can be read. The buffer
      // size is tested first, which keeps the reads at 6, 10 and 14 inside the copy, and the sum
      // is made in 64 bits so that two large lengths cannot wrap to a small one.
      Log("%s: unable to get device properties from TQX\n", fn);
   } else if (m.size() < 55 || (uint64_t)CastwellLe32(m.data() + 10) + CastwellLe32(m.data() + 14) < 55 ||
              CastwellLe32(m.data() + 6) < 55) {
      TARN_LOG_ERROR(TARN_E_INVALID_MESSAGE_BODY, "%s", fn);
   } else {
      uint64_t length = CastwellLe32(m.data() + 51);
      uint64_t limit = m.size();
      limit = CastwellLe32(m.data() + 6) < limit ? CastwellLe32(m.data() + 6) : limit;
      // The blob must end inside both the buffer and the stated total. With a limit of 100 a
      // length of 45 fits exactly, while 46 gives 101 and is refused. The 64-bit sum keeps a huge
      // length from wrapping past the test.
      if (55 + length > limit) {
         TARN_LOG_ERROR(TARN_E_INVALID_MESSAGE_BODY, "%s", fn);
      } else {
         TarnError uerr = TarnVMUpdatePropertyCache(
            vm, reinterpret_cast<const char *>(m.data() + 55), (size_t)length);
         if (uerr != TARN_OK) {
            Log("%s: TarnVMUpdatePropertyCache returned error %ld\n", fn, (long)uerr);
         }
         // The order matters: the cache is filled first, the reset then clears the runtime
         // properties, and the copy brings the new values over from the cache. A reset after the
         // copy would wipe them. An error from the cache update is logged and these steps still
         // run.
         TarnVMResetToolState(vm);
         CastwellVMCopyToolsProperties(vm);
         Report(vm, TARN_EVENTTYPE_TQX_CONNECTED);
      }
   }
   CastwellSDKUnlockHandleState(s);
}

}  // namespace

extern "C" {

// Reads the whole power word in one atomic load. A missing VM or live state reads as 0, the same
// as a word with no bits set.
int32_t CastwellVMGetPowerState(const CastwellVM *vm)
{
   return vm != nullptr && vm->liveState != nullptr ? vm->liveState->powerState.load() : 0;
}

// Replaces the whole power word and reports no event. A caller that changes one bit must read the
// word first and keep the others, as TarnVMProcessTQXEvent does for the paused bit.
void CastwellVMSetPowerState(CastwellVM *vm, int32_t state)
{
   if (vm != nullptr && vm->liveState != nullptr) {
      vm->liveState->powerState.store(state);
   }
}

TarnError CastwellVMAttachVmdbPath(CastwellHandleState *handleState, CastwellVM *vm,
                                   const char *vmdbPath)
{
   if (handleState == nullptr || vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   // A null path keeps the one the handle already has, and an equal path is not copied again. The
   // new copy is made before the old one is freed, so running out of memory leaves the handle's
   // path as it was.
   if (vmdbPath != nullptr &&
       (handleState->vmdbPath == nullptr || strcmp(handleState->vmdbPath, vmdbPath) != 0)) {
      char *copy = strdup(vmdbPath);
      if (copy == nullptr) {
         return TARN_E_OUT_OF_MEMORY;
      }
      free(handleState->vmdbPath);
      handleState->vmdbPath = copy;
   }
   // The first attach clones the host's database context, and later calls keep that clone. The
   // host must therefore have a context by the time its first VM is attached.
   if (handleState->vmdbCtx == nullptr) {
      CastwellHostRecord *host = CastwellGetHostRecord(handleState->hostHandle);
      VmdbCtx *clone = nullptr;
      if (host == nullptr || host->vmdbCtx == nullptr ||
          Vmdb_CloneCtx(host->vmdbCtx, VMDB_CLONE_ROOT, &clone) < 0) {
         return TARN_E_VMDB;
      }
      VmdbPollOps *ops = CastwellGetPollObject();
      // The clone is stored in the handle only once the poll operations are attached. Until then
      // this function owns it and must free it on failure; without a poll object the step is
      // skipped.
      if (ops != nullptr && Vmdb_AttachOps(clone, ops) < 0) {
         Vmdb_FreeCtx(clone);
         return TARN_E_VMDB;
      }
      handleState->vmdbCtx = clone;
   }
   // The callback and its data are set on every call, also for a context that existed before. The
   // null test catches a handle that had no path and was given none, before the path is made
   // current.
   if (Vmdb_SetCtxParam(handleState->vmdbCtx, VMDB_CTXPARAM_CALLBACK,
                        reinterpret_cast<void *>(VmWatchDispatch)) < 0 ||
       Vmdb_SetCtxParam(handleState->vmdbCtx, VMDB_CTXPARAM_CBDATA,
                        reinterpret_cast<void *>((uintptr_t)handleState->id.load())) < 0 ||
       handleState->vmdbPath == nullptr ||
       Vmdb_SetCurrentPath(handleState->vmdbCtx, handleState->vmdbPath) < 0) {
      return TARN_E_VMDB;
   }
   return TARN_OK;
}

TarnError CastwellVMFinishVMDBMount(CastwellHandleState *handleState, CastwellVM *vm,
                                    bool *asyncStarted)
{
   if (asyncStarted != nullptr) {
      *asyncStarted = false;
   }
   if (handleState == nullptr || vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   CastwellSDKLockHandleState(handleState);
   TarnError err = TARN_OK;
   bool temp = (vm->openOptions & TARN_VMOPEN_TEMP_VMDB_MOUNT) != 0;
   // A VM flagged this way counts as mounted without any database work: no watch is added, and
   // neither the power state nor the devices are read. The test comes before the context check, so
   // such a VM needs no context.
   if ((vm->vmFlags & CASTWELL_VM_NO_WATCHES) != 0) {
      CastwellSDKUnlockHandleState(handleState);
      return TARN_OK;
   }
   if (handleState->vmdbCtx == nullptr || handleState->vmdbPath == nullptr) {
      CastwellSDKUnlockHandleState(handleState);
      return TARN_E_VMDB;
   }
   // A normal mount registers its watches once, and a repeated call goes straight on to the
   // refresh below. A temporary mount registers them on each call, whatever the flag says.
   if ((vm->vmFlags & CASTWELL_VM_WATCHES_REGISTERED) == 0 || temp) {
      for (const Watch &w : kWatches) {
         if (AddWatch(handleState, w) != TARN_OK) {
            CastwellSDKUnlockHandleState(handleState);
            return TARN_LOG_ERROR(TARN_E_VMDB, "watch on \"%s\"", w.path);
         }
         // The flag records that the removal watch exists, and TarnVM_DisconnectVM relies on it
         // when it decides whether to wait for a removal. It is set right after that watch, the
         // first of the table, and not after the last one.
         if (w.handler == CastwellVMRemovedCallback) {
            vm->vmFlags |= CASTWELL_VM_WATCHES_REGISTERED;
         }
      }
      if (temp) {
         CastwellSDKUnlockHandleState(handleState);
         return TARN_OK;
      }
      for (const Watch &w : kFullMountWatches) {
         if (AddWatch(handleState, w) != TARN_OK) {
            CastwellSDKUnlockHandleState(handleState);
            return TARN_LOG_ERROR(TARN_E_VMDB, "watch on \"%s\"", w.path);
         }
      }
   }
   // With the watches in place the present state is read once, since a watch tells of later
   // changes. The results of the power-state read and the message search are dropped; the device
   // update alone decides the returned error.
   TarnVM_ReadVMPowerState(vm);
   CastwellVMMsgLookForNewMessages(vm, true);
   err = TarnVM_UpdateDevices(handleState->id.load());
   if ((vm->openOptions & CASTWELL_VMOPEN_WRITE_BACKLINK) != 0) {
      /* The configuration learns its back-link through the open's own
       * write-back under the configuration's lock (see the host back end);
       * the bit is left for it. */
   }
   CastwellSDKUnlockHandleState(handleState);
   return err;
}

// Mounts an existing VM handle and then connects to its VM process. Once the job exists, every
// failure is reported through it and the job is still returned, so a result of 0 means just that
// no job could be made.
TarnHandle TarnVM_UseVMDBMount(TarnHandle vmHandle, const char *vmdbPath,
                               TarnEventProc callbackProc, void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", "TarnVM_UseVMDBMount");
      return 0;
   }
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, &object);
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   TarnError err = TARN_OK;
   if (s == nullptr || vm == nullptr) {
      err = TARN_E_INVALID_ARG;
   } else if (vmdbPath != nullptr && !TarnMsg_IsValidString(vmdbPath)) {
      err = TARN_E_INVALID_UTF8_STRING;
   }
   if (err != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, 0, err);
      return job;
   }
   CastwellSDKLockHandleState(s);
   // A VM has one open at a time, marked by a non-zero openJob. A second request is turned down as
   // busy here, while TarnVM_OpenImpl queues its request in the same situation.
   if (vm->openJob != 0) {
      CastwellSDKUnlockHandleState(s);
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_OBJECT_IS_BUSY);
      return job;
   }
   // Marks the mount as the caller's. TarnVM_DisconnectVM then leaves the tree managed and
   // destroys the handle without waiting for a removal.
   s->flags.fetch_or(CASTWELL_HANDLE_CALLER_MOUNT);
   bool asyncStarted = false;
   err = CastwellVMAttachVmdbPath(s, vm, vmdbPath);
   if (err == TARN_OK) {
      err = CastwellVMFinishVMDBMount(s, vm, &asyncStarted);
   }
   if (err != TARN_OK) {
      CastwellSDKUnlockHandleState(s);
      TarnJob_ReportResultFromOneVM(job, 0, err);
      return job;
   }
   // openJob holds its own reference to the job, which CastwellVMFinishOpenEx drops when the open
   // ends. The caller's reference is the one returned below.
   Tarn_AddRefHandle(job);
   vm->openJob = job;
   CastwellSDKUnlockHandleState(s);
   if (!asyncStarted) {
      TarnVM_AsyncOpenMessagePipeToVM(vm, true, false);
   }
   return job;
}

// Brings the power word in line with the text in the database. Without a handle or a context it
// returns TARN_OK and changes nothing, so success does not prove that a value was read.
TarnError TarnVM_ReadVMPowerState(CastwellVM *vm)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr || s->vmdbCtx == nullptr) {
      return TARN_OK;
   }
   char value[256];
   if (s->vmdbPath == nullptr || Vmdb_SetCurrentPath(s->vmdbCtx, s->vmdbPath) < 0 ||
       Vmdb_Get(s->vmdbCtx, "tqx/execState/val", value, sizeof value) < 0) {
      return TARN_E_VMDB;
   }
   // The current word is the fallback: a text that matches none of the names below leaves it as it
   // is, though it still passes through StorePowerState. A match replaces the whole word, so bits
   // such as the paused one are dropped.
   int32_t state = CastwellVMGetPowerState(vm);
   if (strcasecmp(value, "poweredOn") == 0 || strcasecmp(value, "fastSuspended") == 0) {
      state = TARN_POWERSTATE_POWERED_ON;
   } else if (strcasecmp(value, "poweredOff") == 0) {
      // A live socket outweighs the text. When the database says "poweredOff" while the VM process
      // is still connected, the VM counts as powered on.
      state = vm->liveState->connection.socket != nullptr ? TARN_POWERSTATE_POWERED_ON
                                                          : TARN_POWERSTATE_POWERED_OFF;
   } else if (strcasecmp(value, "suspended") == 0) {
      state = TARN_POWERSTATE_SUSPENDED;
   }
   StorePowerState(vm, state);
   return TARN_OK;
}

// Puts the tool properties back to their starting values, which for the tools state is 1. It stops
// at the first error, and the properties set before that keep their new values. The guest OS
// family is not among them.
TarnError TarnVMResetToolState(CastwellVM *vm)
{
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnPropertyList *rp = &vm->runtimeProperties;
   TarnError err = TarnPropertyList_SetInteger(rp, TARN_PROPERTY_VM_TOOLS_STATE, 1);
   if (err != TARN_OK) {
      return err;
   }
   const int32_t strings[] = {TARN_PROPERTY_GUEST_TOOLS_PRODUCT_NAM,
                              TARN_PROPERTY_GUEST_TOOLS_VERSION};
   for (int32_t id : strings) {
      if ((err = TarnPropertyList_SetString(rp, id, "")) != TARN_OK) {
         return err;
      }
   }
   if ((err = TarnPropertyList_SetInteger(rp, TARN_PROPERTY_GUEST_TOOLS_API_OPTIONS, 0)) !=
       TARN_OK) {
      return err;
   }
   const int32_t rest[] = {TARN_PROPERTY_GUEST_NAME,          TARN_PROPERTY_GUEST_POWER_OFF_SCRIPT,
                           TARN_PROPERTY_GUEST_POWER_ON_SCRIPT, TARN_PROPERTY_GUEST_SUSPEND_SCRIPT,
                           TARN_PROPERTY_GUEST_RESUME_SCRIPT,
                           TARN_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH};
   for (int32_t id : rest) {
      if ((err = TarnPropertyList_SetString(rp, id, "")) != TARN_OK) {
         return err;
      }
   }
   return TARN_OK;
}

// Copies the tools state and guest OS family from the handle's property cache to the VM's runtime
// properties. Each is copied on its own, and one that cannot be read from the cache leaves the
// runtime value alone.
void CastwellVMCopyToolsProperties(CastwellVM *vm)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr) {
      return;
   }
   int32_t value = 0;
   if (TarnPropertyList_GetInteger(&s->propertyCache, TARN_PROPERTY_VM_TOOLS_STATE, 0, &value) ==
       TARN_OK) {
      TarnPropertyList_SetInteger(&vm->runtimeProperties, TARN_PROPERTY_VM_TOOLS_STATE, value);
   }
   if (TarnPropertyList_GetInteger(&s->propertyCache, TARN_PROPERTY_GUEST_OS_FAMILY, 0, &value) ==
       TARN_OK) {
      TarnPropertyList_SetInteger(&vm->runtimeProperties, TARN_PROPERTY_GUEST_OS_FAMILY, value);
   }
}

void TarnVM_UpdatePowerStateAfterPowerOP(CastwellVM *vm, int32_t op, const uint8_t *reply,
                                         bool *closeSocket)
{
   static const char *fn = "TarnVM_UpdatePowerStateAfterPowerOP";
   if (closeSocket != nullptr) {
      *closeSocket = false;
   }
   if (vm == nullptr) {
      return;
   }
   if (Tarn_GetDebugLevels().apiTraceLevel > 8) {
      Log("%s: updating power state after %s command.\n", fn, Tarn_GetCommandName(op));
   }
   CastwellHandleState *s = CastwellVMHandleState(vm);
   CastwellSDKLockHandleState(s);
   int32_t before = CastwellVMGetPowerState(vm);
   // A non-zero word at offset 39 of the reply ends the update with the power state unchanged and
   // the socket left open. A null reply is taken as success. The length is not passed in, so the
   // caller must supply at least 43 bytes.
   if (reply != nullptr && CastwellLe32(reply + 39) != 0) {
      CastwellSDKUnlockHandleState(s);
      return;
   }
   if (op == 2) {
      StorePowerState(vm, before & ~TARN_POWERSTATE_RESETTING);
   } else if (op == 1 || op == 3) {
      // The options are read back from the request that is still pending, at 51 to 54, hence the
      // length test of 55. When no such request is found they stay 0, which does not prevent the
      // close below.
      CastwellAsyncOp *pending = CastwellAsyncOp_FindAsyncOpForVM(vm, op);
      uint32_t options = 0;
      if (pending != nullptr && pending->requestMsg != nullptr &&
          pending->requestLength >= 55) {
         memcpy(&options, pending->requestMsg + 51, sizeof options);
      }
      uint32_t responseFlags = reply != nullptr ? CastwellLe32(reply + 31) : 0;
      // The socket is to be closed when option bits 0x1 and 0x4 and the reply's bit 0x1 are all
      // clear. Options of 0x2 with reply flags 0 ask for the close; options of 0x4 do not. The
      // caller does the closing, told through closeSocket.
      if ((options & 0x5u) == 0 && (responseFlags & 0x1u) == 0 && closeSocket != nullptr) {
         *closeSocket = true;
         Log("%s: Close VM socket for op: %d.\n", fn, (int)op);
      }
   }
   // The event is sent when the word really changed. A reset that finds the resetting bit already
   // clear reports nothing.
   if (CastwellVMGetPowerState(vm) != before) {
      Report(vm, TARN_EVENTTYPE_POWER_STATE);
   }
   CastwellSDKUnlockHandleState(s);
}

// Handles one event message from the VM process. A message with a cookie belongs to a pending
// operation and goes to its job; one without a cookie concerns the VM as a whole and becomes an
// event on its handle, after any state it carries has been taken over.
void TarnVMProcessTQXEvent(CastwellVM *vm)
{
   static const char *fn = "TarnVMProcessTQXEvent";
   if (vm == nullptr || vm->liveState == nullptr) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return;
   }
   CastwellVMConnection &cnx = vm->liveState->connection;
   std::vector<uint8_t> m;
   if (cnx.connectionLock != nullptr) {
      MXUser_AcquireExclLock(cnx.connectionLock);
      // Messages shorter than the header are not copied, so the fixed header reads further down
      // stay inside the vector. The copy also lets the handlers run without the connection lock.
      if (cnx.currentMessage != nullptr && cnx.currentMessageLength >= TARN_MSG_HEADER_SIZE) {
         m.assign(cnx.currentMessage, cnx.currentMessage + cnx.currentMessageLength);
      }
      MXUser_ReleaseExclLock(cnx.connectionLock);
   }
   if (m.empty()) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return;
   }
   /* Only what the header vouches for is read. */
   uint64_t limit = m.size();
   uint64_t total = CastwellLe32(m.data() + 6);
   uint64_t vouched = (uint64_t)CastwellLe32(m.data() + 10) + CastwellLe32(m.data() + 14);
   // The smallest of the three sizes wins. A 120-byte buffer with a stated total of 100 and header
   // plus body of 91 gives a limit of 91. At 54 or less the event type at 51 to 54 is incomplete
   // and the message is dropped.
   limit = total < limit ? total : limit;
   limit = vouched < limit ? vouched : limit;
   if (limit <= 54) {
      return;
   }
   uint32_t type = CastwellLe32(m.data() + 51);
   Log("%s: Received event %d for VM %s.\n", fn, (int)type, vm->path != nullptr ? vm->path : "");
   uint64_t cookie;
   memcpy(&cookie, m.data() + 23, sizeof cookie);
   if (cookie != 0) {
      // The look-up returns the operation with a reference, which is given back before the return
      // further down. An unknown cookie drops the event and does not turn it into one for the
      // whole VM.
      CastwellAsyncOp *op = CastwellAsyncOpFindByCookieRef(cookie);
      if (op == nullptr) {
         return;
      }
      if (type == 3) {
         // Two 8-byte counts at 55 and 63 end at 71. They are signed, and a negative one is
         // skipped on its own, so either the total or the done value can be updated without the
         // other.
         if (limit >= 71 && op->jobHandle != 0) {
            int64_t totalWork = Le64s(m.data() + 55);
            int64_t done = Le64s(m.data() + 63);
            if (totalWork >= 0) {
               TarnJob_SetProgressTotal(op->jobHandle, totalWork);
            }
            if (done >= 0) {
               TarnJob_SetProgressDone(op->jobHandle, done);
            }
         }
      } else if (op->jobHandle == 0 || TarnJob_ReportEvent(op->jobHandle, (int)type) != TARN_OK) {
         Log("%s: Could not find job handle to report event.\n", fn);
      }
      CastwellAsyncOpRelease(op);
      return;
   }
   TarnHandle list = 0;
   switch (type) {
   case TARN_EVENTTYPE_PROPERTIES_CHANGED: {
      // The blob's length is at 59 and its bytes start at 63. When they do not fit, or there is no
      // handle state, the cache stays as it was, but the event is still reported.
      if (limit >= 63) {
         uint64_t length = CastwellLe32(m.data() + 59);
         if (63 + length <= limit) {
            CastwellHandleState *s = CastwellVMHandleState(vm);
            if (s != nullptr) {
               TarnPropertyList_DeserializeUpdate(&s->propertyCache,
                                                  reinterpret_cast<const char *>(m.data() + 63),
                                                  (size_t)length, TARN_PROPLIST_STRICT_UTF8);
            }
         }
      }
      Report(vm, TARN_EVENTTYPE_PROPERTIES_CHANGED);
      break;
   }
   case TARN_EVENTTYPE_TOOLS_STATE: {
      /* The query's own finish merges the answer and reports event 9 on
       * the handle, which the requests and waits for the tools wait for. */
      CastwellVMGetToolsProperties(vm);
      int32_t tools = 0;
      // A missing tools state, or one other than 1, leads to the reset. A state of 1 needs none,
      // as that is the value the reset itself stores.
      if (TarnPropertyList_GetInteger(&vm->runtimeProperties, TARN_PROPERTY_VM_TOOLS_STATE, 0,
                                      &tools) != TARN_OK ||
          tools != 1) {
         TarnVMResetToolState(vm);
      }
      break;
   }
   case TARN_EVENTTYPE_DEBUGSTUB: {
      if (limit < 59) {
         break;
      }
      uint64_t length = CastwellLe32(m.data() + 55);
      if (59 + length > limit || TarnPropertyList_Create(&list) != TARN_OK) {
         break;
      }
      // The blob travels in a property list made for this one event. All ways out of this case
      // break to the release after the switch, which drops the list whether or not it was
      // reported.
      if (TarnPropertyList_AppendProperties(list, TARN_PROPERTY_DEBUGSTUB_EVENT_BLOB,
                                            (int)length, m.data() + 59, 0) == TARN_OK) {
         Report(vm, TARN_EVENTTYPE_DEBUGSTUB, list);
      }
      break;
   }
   case TARN_EVENTTYPE_PAUSE_STATE:
      // The new state is the single byte at 55, so the limit must be at least 56. Just the paused
      // bit changes and the rest of the word is kept. The event goes out even when the byte is
      // absent.
      if (vouched > 55 && limit > 55) {
         int32_t before = CastwellVMGetPowerState(vm);
         CastwellVMSetPowerState(vm, m[55] != 0 ? (before | TARN_POWERSTATE_PAUSED)
                                                : (before & ~TARN_POWERSTATE_PAUSED));
      }
      Report(vm, TARN_EVENTTYPE_PAUSE_STATE);
      break;
   case TARN_EVENTTYPE_SNAPSHOT_DATA: {
      if (limit < 63) {
         break;
      }
      uint64_t length = CastwellLe32(m.data() + 59);
      if (63 + length > limit) {
         break;
      }
      /* The event is reported only once the texts are taken, the tree is
       * rebuilt and a mounted VM's published state is asked for again. */
      CastwellHandleState *s = CastwellVMHandleState(vm);
      if (CastwellVMTakeSnapshotTexts(vm, reinterpret_cast<const char *>(m.data() + 63),
                                      (size_t)length) != TARN_OK ||
          (s != nullptr && s->vmdbCtx != nullptr && TarnVMReloadSnapshotStateInVMHS(vm) != TARN_OK)) {
         Log("%s: the snapshot data could not be taken.\n", fn);
         break;
      }
      Report(vm, TARN_EVENTTYPE_SNAPSHOT_DATA);
      break;
   }
   default:
      // A type without a case of its own is passed on to the handle with its number unchanged and
      // no data.
      Report(vm, (int)type);
      break;
   }
   if (list != 0) {
      Tarn_ReleaseHandle(list);
   }
}

// Reacts to the first removal in the list and then returns at once, because either branch may end
// with the handle and the VM being freed. The rest of the list must not be handled after that.
void CastwellVMRemovedCallback(void *object, void *changes)
{
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr) {
      return;
   }
   for (const VmdbChange *c = static_cast<const VmdbChange *>(changes); c != nullptr;
        c = c->next) {
      if (c->kind != 2) {
         continue;
      }
      // A pending operation 32 takes precedence over the close. The flag set here later stops
      // TarnVM_DisconnectVM from asking the host services to unmanage a tree that is already gone.
      if (CastwellAsyncOp *del = CastwellAsyncOp_FindAsyncOpForVM(vm, 32)) {
         /* The host services removed the tree: the delete removes the
          * files now. */
         vm->vmFlags |= CASTWELL_VM_DELETED_TREE;
         CastwellDeleteUnmanagedVM(del);
      } else if (s->refCount.load() <= 0 &&
                 (s->flags.fetch_and(~CASTWELL_HANDLE_AWAIT_REMOVAL) &
                  CASTWELL_HANDLE_AWAIT_REMOVAL) != 0) {
         /* Only a handle its close left waiting for this is finished here.
          * One whose last reference has just gone (a VM that stopped loses
          * nodes of its tree meanwhile) is finished by its own release. */
         CastwellDestroyHandleWithoutClose(s);
      }
      return;
   }
}

// Follows a remount: "unmount" sets a mark, and the next "online" or "offline" clears it and ends
// the remount. Either text without the mark is ignored, so a plain state change does not complete
// a remount that never began.
void CastwellVMMountStateChangeCallback(void *object, void *changes)
{
   static const char *fn = "CastwellVMMountStateChangeCallback";
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr) {
      return;
   }
   bool changed = false;
   TarnError jobError = TARN_OK;
   for (const VmdbChange *c = static_cast<const VmdbChange *>(changes); c != nullptr;
        c = c->next) {
      if (c->kind != 1) {
         continue;
      }
      const char *value = c->value != nullptr ? c->value : "";
      if (vm->unmounted && strcmp(value, "online") == 0) {
         vm->unmounted = 0;
         changed = true;
         jobError = TARN_OK;
      } else if (vm->unmounted && strcmp(value, "offline") == 0) {
         vm->unmounted = 0;
         changed = true;
         // Coming back offline still completes the remount, but the waiting job gets this error.
         // If a later "unmount" and "online" follow in the same list, the job's result turns back
         // to success.
         jobError = TARN_E_VM_NOT_RUNNING;
         int ret = Vmdb_SetCurrentPath(s->vmdbCtx, s->vmdbPath);
         if (ret < 0) {
            TARN_LOG_ERROR(Tarn_TranslateVmdbError(ret), "%s", fn);
         } else if (vm->liveState->connection.socket == nullptr) {
            char exec[256] = "";
            Vmdb_Get(s->vmdbCtx, "tqx/execState/val", exec, sizeof exec);
            int32_t state = CastwellVMGetPowerState(vm);
            // The masks skip a VM already recorded in that state. For "poweredOff" a word of 0x2
            // masks to 0x2 and nothing runs, whereas 0x1 masks to 0 and starts the power-off
            // handling. This is tried just when no socket is connected.
            if (strcmp(exec, "poweredOff") == 0 && (state & 0x6) != 0x2) {
               TarnVMOnPowerOffOrSuspend(vm, TARN_POWERSTATE_POWERED_OFF);
            } else if (strcmp(exec, "suspended") == 0 && (state & 0x24) != 0x20) {
               TarnVMOnPowerOffOrSuspend(vm, TARN_POWERSTATE_SUSPENDED);
            }
         }
      }
      if (strcmp(value, "unmount") == 0) {
         vm->unmounted = 1;
      }
   }
   if (!changed) {
      return;
   }
   // The job is taken out of the VM before its result is reported, so code run by the report finds
   // no remount pending. With no job waiting, remountComplete keeps the outcome for a later
   // request.
   if (vm->remountJob != 0) {
      TarnHandle job = vm->remountJob;
      vm->remountJob = 0;
      vm->remountComplete = 0;
      TarnJob_ReportResultFromOneVM(job, s->id.load(), jobError);
      Tarn_ReleaseHandle(job);
      Log("%s: remount complete, signal job, VM = %s\n", fn, vm->path != nullptr ? vm->path : "");
   } else {
      vm->remountComplete = 1;
      Log("%s: remount complete, set flag, VM = %s\n", fn, vm->path != nullptr ? vm->path : "");
   }
}

// The change list is not examined; any change below the device node refreshes the devices through
// TarnVM_UpdateDevices. An error is logged, as a watch has no caller to return it to.
void CastwellVMCfgStateDeviceChangeCallback(void *object, void *)
{
   CastwellHandleState *s = CastwellVMHandleState(static_cast<CastwellVM *>(object));
   if (s == nullptr) {
      return;
   }
   TarnError err = TarnVM_UpdateDevices(s->id.load());
   if (err != TARN_OK) {
      Log("%s. TarnVM_UpdateDevices returned error code %ld\n",
          "CastwellVMCfgStateDeviceChangeCallback", (long)err);
   }
}

void CastwellVMHotAddMemoryCallback(void *object, void *)
{
   static const char *fn = "CastwellVMHotAddMemoryCallback";
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   Log("%s: dispatching property update\n", fn);
   // Without a connection there is nobody to ask for the device state, so the change is just
   // logged.
   if (vm == nullptr || vm->liveState == nullptr || vm->liveState->connection.socket == nullptr) {
      Log("%s: hot added memory before connecting to TQX, this is fine.\n", fn);
      return;
   }
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
      TARN_COMMAND_GET_TQX_DEVICE_STATE, CastwellAsyncOp_SendMsgToTQX,
      HotAddMemoryFinishGetDeviceProperties, nullptr, vm, 0);
   if (op == nullptr) {
      return;
   }
   CastwellVMLiveState *ls = vm->liveState;
   // The operation's cookie goes into the request, which lets the answer be matched to it. If no
   // request can be made, the operation is finished with an error, so its completion still runs
   // and it is not left behind.
   TarnMsgRequest *req =
      TarnMsg_AllocRequest(TARN_MSG_HEADER_SIZE, TARN_COMMAND_GET_TQX_DEVICE_STATE, op->cookie,
                           (uint32_t)ls->requestCredentialType, ls->requestCredentials);
   if (req == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
      return;
   }
   req->common.commonFlags |= 0x40;
   // The request and its length must be in place before the operation is started, since the
   // sending step works from them.
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   CastwellAsyncOp_StartAsyncOp(op);
}

void CastwellVMBackLinkSaved(TarnHandle jobHandle, int eventType, TarnHandle, void *clientData)
{
   if (eventType != 2) {
      return;
   }
   CastwellVM *vm = static_cast<CastwellVM *>(clientData);
   // The job's error is read before its reference is released below. A VM just created, or a
   // failed save, ends the open here; any other VM goes on to connect, and the connection finishes
   // the open.
   TarnError err = TarnJob_GetError(jobHandle);
   if (err != TARN_OK || (vm->openOptions & CASTWELL_VMOPEN_CREATED) != 0) {
      CastwellVMFinishOpen(vm, err);
   } else {
      TarnVM_AsyncOpenMessagePipeToVM(vm, true, false);
   }
   Tarn_ReleaseHandle(jobHandle);
}

}  // extern "C"
