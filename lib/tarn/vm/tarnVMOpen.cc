/*
 * Opening, loading and closing VM handles (tarnVM.h, tarnVMOpen.h).
 *
 * An open runs on the calling thread until it has a VM handle (a new one,
 * or the live handle of the same path, which it reuses); the host back
 * end's OpenVM then runs on the engine's worker and ends the open through
 * CastwellVMFinishOpen, the connection or the mount.  The job's result is
 * the VM handle; a failed open frees the handle made for it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>

#include "tarn/vm/tarnDevice.h"
#include "tarn/host/tarnHost.h"
#include "tarn/vm/tarnHotPlug.h"
#include "tarn/handles/tarnMetaData.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMMessages.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/vm/tarnZestro.h"
#include "tarn/vm/tarnZestroOps.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "vmhostsvcs/vmhs.h"
#include "zestroOffline/zestroOffline.h"

namespace {

/* The arguments of an open waiting for another one to finish. */
struct DelayedOpen {
   // The struct holds its own references to the host, the property list and the offline object,
   // taken in NewDelayedOpen. The caller of the first open may release its own while this one
   // waits.
   TarnHandle host;
   std::string path;
   uint32_t options;
   void *zestroOffline;
   std::string preOpened;
   // Keeps a null pre-opened path apart from an empty one, which the string alone cannot do.
   // RunDelayedOpen passes null again when this is false.
   bool hasPreOpened;
   TarnHandle propertyList;
};

// Runs as the operation's payloadFree and gives back what NewDelayedOpen took, whether or not the
// open ever ran. The host and list must therefore not be used through the payload after this.
void FreeDelayedOpen(void *payload)
{
   DelayedOpen *d = static_cast<DelayedOpen *>(payload);
   Tarn_ReleaseHandle(d->host);
   Tarn_ReleaseHandle(d->propertyList);
   ZestroOffline_Release(static_cast<ZestroOffline *>(d->zestroOffline));
   delete d;
}

// Starts the whole open over with the saved arguments and the original job. The look-up is
// repeated, so it may now reuse a handle, make a new one or wait again.
void RunDelayedOpen(CastwellAsyncOp *op)
{
   DelayedOpen *d = static_cast<DelayedOpen *>(op->payload);
   TarnHandle job = op->jobHandle;
   TarnVM_OpenImpl(d->host, d->path.c_str(), d->options, d->zestroOffline,
                   d->hasPreOpened ? d->preOpened.c_str() : nullptr, 0, nullptr,
                   d->propertyList, job);
   // TARN_OK says that the step ran, not that the VM is open. The job's result comes from the
   // TarnVM_OpenImpl call above, and an error here would make DelayedOpenCompletion report the
   // same job again.
   CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
}

/* A delayed open that never ran (no engine, an abort) fails its job. */
void DelayedOpenCompletion(TarnError err, CastwellAsyncOp *, TarnHandle job)
{
   if (err != TARN_OK && job != 0) {
      TarnJob_ReportHandleResultFromOneVM(job, 0, err, TARN_PROPERTY_JOB_RESULT_HANDLE, 0);
   }
}

/* An open step that never ran ends the open with its error. */
void OpenStepCompletion(TarnError err, CastwellAsyncOp *op, TarnHandle)
{
   // On success nothing is done, because the step itself has arranged for CastwellVMFinishOpen,
   // which may come much later.
   if (err != TARN_OK) {
      CastwellVMFinishOpen(static_cast<CastwellVM *>(op->vm), err);
   }
}

// Packs the arguments of an open into an operation but does not start it; the caller queues it or
// starts it. The strings are copied, since TarnVM_OpenImpl frees its path soon after. The path
// must not be null.
CastwellAsyncOp *NewDelayedOpen(TarnHandle host, const char *path, uint32_t options,
                                void *zestroOffline, const char *preOpened,
                                TarnHandle propertyList, TarnHandle job)
{
   DelayedOpen *d = new DelayedOpen;
   d->host = host;
   Tarn_AddRefHandle(host);
   d->path = path;
   d->options = options;
   d->zestroOffline = ZestroOffline_AddRef(static_cast<ZestroOffline *>(zestroOffline));
   d->hasPreOpened = preOpened != nullptr;
   d->preOpened = preOpened != nullptr ? preOpened : "";
   d->propertyList = propertyList;
   if (propertyList != 0) {
      Tarn_AddRefHandle(propertyList);
   }
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_OPEN_VM, RunDelayedOpen,
                                                      DelayedOpenCompletion, nullptr, nullptr,
                                                      job);
   // From here the operation owns the payload, and FreeDelayedOpen is its counterpart. Both fields
   // must be set before the operation is queued or started.
   op->payload = d;
   op->payloadFree = FreeDelayedOpen;
   return op;
}

/* The step of the opcode-21 operation: the host back end's OpenVM. */
void RunHostOpen(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   CastwellHandleState *hs = CastwellSDKGetHandleState(vs->hostHandle, TARN_HANDLETYPE_HOST,
                                                       nullptr);
   const CastwellHostClassOps *hostOps =
      hs != nullptr ? reinterpret_cast<const CastwellHostClassOps *>(hs->ops) : nullptr;
   // The list's reference moves from the operation to this function. Clearing the field leaves one
   // owner, so the release after OpenVM is the one that counts.
   TarnHandle list = op->auxHandle;
   op->auxHandle = 0;
   if (hostOps == nullptr || hostOps->OpenVM == nullptr) {
      // A host without an OpenVM ends the open at once with an error. Otherwise OpenVM takes over
      // the duty to have the open finished, be it directly or after connecting or mounting.
      CastwellVMFinishOpen(vm, TARN_LOG_ERROR(TARN_E_NOT_SUPPORTED, "no OpenVM"));
   } else {
      hostOps->OpenVM(vm, list);
   }
   Tarn_ReleaseHandle(list);
   // The operation ends with TARN_OK even if the open failed, since the failure has its own way to
   // the job. An error here would reach OpenStepCompletion and finish the open a second time.
   CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
}

/* The step of a reused handle that is neither connected nor mounted. */
void RunReconnect(CastwellAsyncOp *op)
{
   TarnVM_AsyncOpenMessagePipeToVM(static_cast<CastwellVM *>(op->vm), true, false);
   CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
}

// Returns a copy for the caller to free, or null when memory runs out. The argument itself is left
// untouched.
char *NormalizedCopy(const char *path)
{
   char *copy = strdup(path);
   if (copy != nullptr) {
      CastwellSDKNormalizePathSlashes(copy);
   }
   return copy;
}

char *ReplaceExtension(const char *path, const char *extension)
{
   std::string p = path;
   size_t slash = p.rfind('/');
   size_t dot = p.rfind('.');
   // A dot counts as the start of an extension only after the last slash. With ".tqx",
   // "/vms/a.tqxf" becomes "/vms/a.tqx", while "/vms/b.1/disk" keeps its directory and becomes
   // "/vms/b.1/disk.tqx".
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      p.resize(dot);
   }
   p += extension;
   return NormalizedCopy(p.c_str());
}

/* The open options as their names joined by " | " (at most 1023 bytes). */
std::string OptionNames(uint32_t options)
{
   static const struct {
      uint32_t bit;
      const char *name;
   } names[] = {
      {TARN_VMOPEN_DONT_MOUNT_IN_VMDB, "DONT_MOUNT_IN_VMDB"},
      {TARN_VMOPEN_HEADLESS, "HEADLESS"},
      {TARN_VMOPEN_ENABLE_MSG_AUTOANSWER, "ENABLE_MSG_AUTOANSWER"},
      {TARN_VMOPEN_CONNECT_EXISTING_VMDB, "CONNECT_EXISTING_VMDB"},
      {TARN_VMOPEN_ADD_XML_FILE_TO_EXISTING_VM, "ADD_XML_FILE_TO_EXISTING_VM"},
      {TARN_VMOPEN_FAIL_ON_EXISTING_VM, "FAIL_ON_EXISTING_VM"},
      {TARN_VMOPEN_DISABLE_MSG_AUTOANSWER, "DISABLE_MSG_AUTOANSWER"},
      {TARN_VMOPEN_MOUNT_VM_IN_VMDB, "MOUNT_VM_IN_VMDB"},
      {TARN_VMOPEN_TEMP_VMDB_MOUNT, "TEMP_VMDB_MOUNT"},
      {TARN_VMOPEN_DONT_CHECK_LOCKS, "DONT_CHECK_LOCKS"},
      {TARN_VMOPEN_REQUIRES_VMDB, "REQUIRES_VMDB"},
   };
   std::string text;
   // Names come out in table order, whatever the bits' values, and a bit without an entry is left
   // out. Options of 0 give an empty text.
   for (const auto &n : names) {
      if ((options & n.bit) != 0) {
         text += text.empty() ? "" : " | ";
         text += n.name;
      }
   }
   if (text.size() > 1023) {
      text.resize(1023);
   }
   return text;
}

// Releases each handle and the array, then leaves the array empty, so a second call finds nothing
// to do. With markDeleted each handle is marked first, while its reference is still held.
void FreeIntArrayHandles(CastwellIntArray *a, bool markDeleted)
{
   for (size_t i = 0; i < a->count; i++) {
      if (markDeleted) {
         CastwellMarkHandleDeleted(a->items[i]);
      }
      Tarn_ReleaseHandle(a->items[i]);
   }
   free(a->items);
   *a = CastwellIntArray{};
}

} // namespace

extern "C" {

// Object stays null when the look-up does not fill it in, so callers test the result before use,
// as TarnVM_CancelOps does.
CastwellVM *CastwellVMOfHandle(TarnHandle handle)
{
   void *object = nullptr;
   CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_VM, &object);
   return static_cast<CastwellVM *>(object);
}

// Makes an empty VM record and the handle that owns it, tied to the given host. On failure the
// result and *out are both null. On success the handle's first reference belongs to the caller,
// which for an open is the one CastwellVMFinishOpenEx gives back.
CastwellHandleState *CastwellAllocateVMHandle(CastwellHandleState *hostState, CastwellVM **out)
{
   *out = nullptr;
   CastwellHostRecord *host =
      hostState != nullptr ? static_cast<CastwellHostRecord *>(hostState->typeObject) : nullptr;
   void *const *classOps = TarnHalbrenVMClassOps();
   if (host == nullptr || classOps == nullptr) {
      TARN_LOG_ERROR(TARN_E_INVALID_ARG, "no host back end");
      return nullptr;
   }
   // With this layer enabled the handle gets its operations table in place of the back end's. The
   // layer is initialised with the back end's table first, so that order must stay.
   if (TarnZestro_IsEnabled()) {
      TarnZestro_InitVMClassOps(classOps);
      classOps = TarnZestro_GetVMClassOps();
   }
   TarnHandle id = 0;
   CastwellHandleState *s = CastwellAllocateHandle(TARN_HANDLETYPE_VM, nullptr, nullptr, &id);
   if (s == nullptr) {
      return nullptr;
   }
   s->ops = reinterpret_cast<const CastwellHandleOps *>(classOps);
   CastwellVM *vm = static_cast<CastwellVM *>(calloc(1, sizeof(CastwellVM)));
   // The handle exists by now but has no object yet, so dropping its reference is all the clean-up
   // needed.
   if (vm == nullptr) {
      Tarn_ReleaseHandle(id);
      return nullptr;
   }
   // calloc supplies zeroed memory but runs no constructors, so the atomic is built in place
   // before anything loads or stores it.
   new (&vm->ownLiveState.powerState) CastwellAtomicInt32(0);
   vm->engine.handleState = s;
   // This pointer and liveState below point into the record itself. The record must therefore stay
   // at its address and cannot be duplicated by copying its bytes.
   vm->engine.connection = &vm->ownLiveState.connection;
   s->typeObject = vm;
   vm->liveState = &vm->ownLiveState;
   s->hostHandle = hostState->id.load();
   // The VM handle keeps its host alive through this reference, as RunHostOpen later finds the
   // host by that number.
   Tarn_AddRefHandle(s->hostHandle);
   vm->hostBackend = host;
   vm->snapshotTreeModTime = -1;
   vm->zestro = &vm->ownZestro;
   // The reset writes to the VM's runtime properties, so a new VM starts with the tools state at 1
   // and the guest texts empty, before any message has arrived.
   TarnVMResetToolState(vm);
   *out = vm;
   return s;
}

TarnHandle TarnVM_Open(TarnHandle host, const char *configPath, TarnEventProc callbackProc,
                       void *clientData)
{
   return TarnVM_OpenEx(host, configPath, 0, nullptr, 0, nullptr, 0, callbackProc, clientData);
}

TarnHandle TarnVM_OpenWithOptions(TarnHandle host, const char *configPath, uint32_t options,
                                  TarnHandle propertyList, TarnEventProc callbackProc,
                                  void *clientData)
{
   return TarnVM_OpenEx(host, configPath, options, nullptr, 0, nullptr, propertyList,
                        callbackProc, clientData);
}

TarnHandle TarnVM_OpenEx(TarnHandle host, const char *configPath, uint32_t options,
                         const char *preOpenedVmdbPath, int32_t reservedInt,
                         void *reservedPointer, TarnHandle propertyList,
                         TarnEventProc callbackProc, void *clientData)
{
   // Without a job there is no way to report a result, so 0 is returned. From then on the job is
   // returned in every case, and errors, bad arguments included, are found in it.
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      return 0;
   }
   if (CastwellConfigGetInt(0, "tarn.apiTraceLevel") > 0) {
      Log("TarnApiLog: %s (%d, %s, %s, %s, %d, %p, %d, %p, %p) = %d\n", "TarnVM_OpenEx",
          (int)host, configPath != nullptr ? configPath : "(null)", OptionNames(options).c_str(),
          preOpenedVmdbPath != nullptr ? preOpenedVmdbPath : "(null)", (int)reservedInt,
          reservedPointer, (int)propertyList, (void *)callbackProc, clientData, (int)job);
   }
   TarnVM_OpenImpl(host, configPath, options, nullptr, preOpenedVmdbPath, reservedInt,
                   reservedPointer, propertyList, job);
   return job;
}

TarnHandle TarnVM_Create(TarnHandle host, const char *configPath, uint32_t options,
                         TarnHandle propertyList, TarnEventProc callbackProc, void *clientData)
{
   static const char *fn = "TarnVM_Create";
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      return 0;
   }
   // These versions apply when the property list is absent or lacks the property. A list that sets
   // just the hardware version to 19 gives configuration version 8 and hardware version 19.
   int32_t configVersion = 8, hardwareVersion = 21;
   if (propertyList != 0) {
      for (auto [id, out] : {std::pair<int32_t, int32_t *>{TARN_PROPERTY_VM_CONFIG_VERSION,
                                                            &configVersion},
                             {TARN_PROPERTY_VM_HARDWARE_VERSION, &hardwareVersion}}) {
         int32_t value = 0;
         TarnError err = TarnPropertyList_GetProperties(propertyList, id, &value, 0);
         if (err == TARN_OK) {
            *out = value;
         } else if (err != TARN_E_UNRECOGNIZED_PROPERTY && err != TARN_E_NOT_FOUND) {
            TarnJob_ReportHandleResultFromOneVM(job, 0, err, TARN_PROPERTY_JOB_RESULT_HANDLE, 0);
            return job;
         }
      }
   }
   TarnError err = CastwellCreateNewVm(host, configPath, configVersion, hardwareVersion, nullptr);
   if (err != TARN_OK) {
      Log("%s: Failed to create VM. Error(%d).\n", fn, (int)err);
      TarnJob_ReportHandleResultFromOneVM(job, 0, err, TARN_PROPERTY_JOB_RESULT_HANDLE, 0);
      return job;
   }
   // The new VM is then opened like any other, with the created bit added. That bit makes
   // CastwellVMBackLinkSaved finish the open without trying to connect, and the end of the open
   // clears it.
   return TarnVM_OpenImpl(host, configPath, options | CASTWELL_VMOPEN_CREATED, nullptr, nullptr, 0,
                          nullptr, propertyList, job);
}

TarnHandle TarnVM_OpenImpl(TarnHandle host, const char *configPath, uint32_t options,
                           void *zestroOffline, const char *preOpenedVmdbPath, int32_t,
                           void *, TarnHandle propertyList, TarnHandle job)
{
   // Reports the error with a result handle of 0 and returns the job, so that each early exit is a
   // single return. It must not be used once vm->openJob holds the job, as the end of the open
   // reports then.
   auto fail = [&](TarnError err) {
      TarnJob_ReportHandleResultFromOneVM(job, 0, err, TARN_PROPERTY_JOB_RESULT_HANDLE, 0);
      return job;
   };
   if (configPath == nullptr) {
      return fail(TARN_LOG_ERROR(TARN_E_INVALID_ARG, "no configuration path"));
   }
   if (!TarnMsg_IsValidString(configPath) ||
       (preOpenedVmdbPath != nullptr && !TarnMsg_IsValidString(preOpenedVmdbPath))) {
      return fail(TARN_LOG_ERROR(TARN_E_INVALID_UTF8_STRING, nullptr));
   }
   CastwellHandleState *hs = CastwellSDKGetHandleState(host, TARN_HANDLETYPE_HOST, nullptr);
   if (hs == nullptr) {
      return fail(TARN_LOG_ERROR(TARN_E_INVALID_ARG, "not a host handle"));
   }
   // Not mounting is the default unless a mount is asked for, and a request to disable auto-answer
   // beats one to enable it. Both changes give the same result when repeated, so a delayed open
   // can pass its saved options through again.
   if ((options & TARN_VMOPEN_MOUNT_VM_IN_VMDB) == 0) {
      options |= TARN_VMOPEN_DONT_MOUNT_IN_VMDB;
   }
   if ((options & TARN_VMOPEN_DISABLE_MSG_AUTOANSWER) != 0) {
      options &= ~TARN_VMOPEN_ENABLE_MSG_AUTOANSWER;
   }
   CastwellHostRecord *record = static_cast<CastwellHostRecord *>(hs->typeObject);
   bool openOnce = record != nullptr &&
                   (record->options & TARN_HOSTOPTION_VMS_ALWAYS_OPEN_ONCE) != 0;
   // The look-ups below compare paths, so they get the normalised spelling. This function owns the
   // copy and frees it on every way out until a new VM takes it over.
   char *path = NormalizedCopy(configPath);
   if (path == nullptr) {
      return fail(TARN_E_OUT_OF_MEMORY);
   }
   // The host's lock is held from the look-up until the new handle has its path. Two opens of one
   // path on the same host thus cannot both miss an existing handle and each make their own.
   CastwellSDKLockHandleState(hs);
   TarnHandle existing = 0;
   // When the host has this option, live handles are not looked up, so an open does not reuse one.
   // The search for a closing handle further down still runs, with its last argument false.
   if (!openOnce &&
       Tarn_GetExistingHandleForPathName(host, path, CASTWELL_PATH_CONFIG, TARN_HANDLETYPE_VM,
                                         &existing) &&
       existing != 0) {
      TarnError err = TARN_OK;
      CastwellVM *vm = CastwellVMOfHandle(existing);
      if ((options & TARN_VMOPEN_FAIL_ON_EXISTING_VM) != 0) {
         err = TARN_LOG_ERROR(TARN_E_VM_ALREADY_LOADED, "%s", path);
      } else if (vm == nullptr) {
         err = TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
      }
      if (err != TARN_OK) {
         // The look-up gave out a reference along with the handle, which each path must deal with:
         // it is released here and for a delayed open, and kept for the length of the open when
         // the handle is reused.
         Tarn_ReleaseHandle(existing);
         CastwellSDKUnlockHandleState(hs);
         free(path);
         return fail(err);
      }
      CastwellHandleState *vs = CastwellVMHandleState(vm);
      CastwellSDKLockHandleState(vs);
      if (vm->openJob != 0) {
         /* Repeated when the open in progress finishes. */
         CastwellAsyncOp *op = NewDelayedOpen(host, path, options, zestroOffline,
                                              preOpenedVmdbPath, propertyList, job);
         TarnAsyncOp_DelayOp(&vm->engine.delayedOps, op, 1);
         CastwellSDKUnlockHandleState(vs);
         Tarn_ReleaseHandle(existing);
      } else {
         vm->openJob = job;
         // Marks the look-up's reference as the open's own, to be released at the end. The live VM
         // keeps the options it was first opened with; those of this call are not merged in.
         vm->openOptions |= CASTWELL_VMOPEN_REFERENCE_HELD;
         Tarn_AddRefHandle(job);
         // A VM that is already connected or mounted needs no further step. The VM's lock is
         // released first, because finishing the open takes it again and reports the job, which
         // may run the caller's callback.
         if (vm->liveState->connection.socket != nullptr || vs->vmdbCtx != nullptr) {
            CastwellSDKUnlockHandleState(vs);
            CastwellVMFinishOpen(vm, TARN_OK);
         } else {
            CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
               TARN_COMMAND_CALL_PROCEDURE, RunReconnect, OpenStepCompletion, nullptr, vm, 0);
            CastwellSDKUnlockHandleState(vs);
            CastwellAsyncOp_StartAsyncOp(op);
         }
      }
      CastwellSDKUnlockHandleState(hs);
      free(path);
      return job;
   }
   /* A handle of this path that is being released: the open waits for
    * its final release and then makes a new handle. */
   TarnHandle closing = CastwellFindPersistentVMHandleByConfigPath(
      host, path, CASTWELL_PATH_CONFIG, TARN_HANDLETYPE_VM, !openOnce);
   if (closing != 0) {
      CastwellAsyncOp *op = NewDelayedOpen(host, path, options, zestroOffline,
                                           preOpenedVmdbPath, propertyList, job);
      // False means the handle was freed between the two calls, so nothing would ever release the
      // waiting open. The operation is then still owned here and has to be started.
      if (!CastwellDelayOpUntilHandleFreed(closing, op)) {
         /* Freed since the look-up: the open starts over at once. */
         CastwellAsyncOp_StartAsyncOp(op);
      }
      CastwellSDKUnlockHandleState(hs);
      free(path);
      return job;
   }
   CastwellVM *vm = nullptr;
   CastwellHandleState *vs = CastwellAllocateVMHandle(hs, &vm);
   if (vs == nullptr) {
      CastwellSDKUnlockHandleState(hs);
      free(path);
      return fail(TARN_LOG_ERROR(TARN_E_TOO_MANY_HANDLES, nullptr));
   }
   // The path now belongs to the VM and is freed in TarnVM_FinalRelease, so it must not be freed
   // here from this point on.
   vm->path = path;
   vm->supportedFeatures = 0;
   // The flag stands for the reference that came with the new handle. A failed open gives it back
   // in CastwellVMFinishOpenEx, which is how the handle made for it goes away.
   vm->openOptions = options | CASTWELL_VMOPEN_REFERENCE_HELD;
   vm->openJob = job;
   Tarn_AddRefHandle(job);
   vm->preOpenedVmdbPath = preOpenedVmdbPath != nullptr ? strdup(preOpenedVmdbPath) : nullptr;
   vm->ownZestro.offline = ZestroOffline_AddRef(static_cast<ZestroOffline *>(zestroOffline));
   CastwellVMSetPowerState(vm, TARN_POWERSTATE_POWERED_OFF);
   // The handle gets its own copy of the path, separate from vm->path, for the look-ups by path.
   // The call hands back the former value, which is freed here.
   free(CastwellSwapConfigPath(vs, strdup(path)));
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
      TARN_COMMAND_CALL_PROCEDURE, RunHostOpen, OpenStepCompletion, nullptr, vm, 0);
   if (propertyList != 0) {
      // The caller may release the list as soon as this function returns, while the step runs
      // later on the worker. The operation therefore holds its own reference, which RunHostOpen
      // gives back.
      Tarn_AddRefHandle(propertyList);
      op->auxHandle = propertyList;
   }
   CastwellSDKUnlockHandleState(hs);
   // Started last, with the VM fully filled in and the host's lock released, since the step may
   // run on the worker at once.
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

// The common end of every open, successful or not. It takes the job out of the VM, reports the
// result, lets waiting opens run and gives back the open's reference, in that order.
void CastwellVMFinishOpenEx(CastwellVM *vm, TarnError error, const char *extraErrorText)
{
   if (vm == nullptr) {
      return;
   }
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   CastwellSDKLockHandleState(vs);
   vm->openOptions &= ~CASTWELL_VMOPEN_CREATED;
   // The job is read and cleared under the lock, so just one caller gets it. A second finish of
   // the same open sees 0 and neither reports a result nor releases the handle's reference again.
   TarnHandle job = vm->openJob;
   vm->openJob = 0;
   bool release = job != 0 && (vm->openOptions & CASTWELL_VMOPEN_REFERENCE_HELD) != 0;
   vm->openOptions &= ~CASTWELL_VMOPEN_REFERENCE_HELD;
   CastwellSDKUnlockHandleState(vs);
   TarnHandle handle = vs->id.load();
   if (job != 0) {
      // The result is started, filled in and then finished, so the handle and the extra text are
      // already stored when the job completes. After an error the handle result is 0.
      TarnJob_StartAsynchOpResultsFromOneVM(job, error == TARN_OK ? handle : 0, error);
      TarnJob_SaveHandleResult(job, TARN_PROPERTY_JOB_RESULT_HANDLE,
                               error == TARN_OK ? handle : 0);
      if (extraErrorText != nullptr) {
         TarnJob_SaveStringResult(job, TARN_PROPERTY_JOB_RESULT_EXTRA_ERROR_INFO,
                                  extraErrorText);
      }
      TarnJob_FinishAsynchOpResultsFromOneVM(job);
      Tarn_ReleaseHandle(job);
   }
   // Waiting opens run after openJob was cleared; before that they would find the VM busy and
   // queue themselves again. The open's own reference is still held, which keeps the VM alive
   // while they are started.
   TarnAsyncOp_RunDelayedOps(&vm->engine.delayedOps, 1, true);
   if (release) {
      /* The reference taken for the open; on error the caller's only one. */
      Tarn_ReleaseHandle(handle);
   }
}

void CastwellVMFinishOpen(CastwellVM *vm, TarnError error)
{
   CastwellVMFinishOpenEx(vm, error, nullptr);
}

// Gives the path of the XML file that goes with a configuration: "/vms/a.tqx" yields
// "/vms/a.tqxf". The caller frees the result. A null path gives the same error as a badly encoded
// one, with *xmlPath set to null.
TarnError TarnVM_GetXMLPath(const char *configPath, char **xmlPath)
{
   if (xmlPath == nullptr) {
      return TARN_E_FAIL;
   }
   *xmlPath = nullptr;
   if (configPath == nullptr || !TarnMsg_IsValidString(configPath)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   *xmlPath = ReplaceExtension(configPath, ".tqxf");
   return *xmlPath != nullptr ? (TarnError)TARN_OK : (TarnError)TARN_E_OUT_OF_MEMORY;
}

// The reverse of TarnVM_GetXMLPath, with the same ownership and errors: "/vms/a.tqxf" yields
// "/vms/a.tqx". Whatever extension is there gets replaced, without a check that it was the
// expected one.
TarnError TarnVM_ConvertXMLToTQXPath(const char *xmlPath, char **configPath)
{
   if (configPath == nullptr) {
      return TARN_E_FAIL;
   }
   *configPath = nullptr;
   if (xmlPath == nullptr || !TarnMsg_IsValidString(xmlPath)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   *configPath = ReplaceExtension(xmlPath, ".tqx");
   return *configPath != nullptr ? (TarnError)TARN_OK : (TarnError)TARN_E_OUT_OF_MEMORY;
}

// Finds the first "VM" group in the handle's XML file and loads its metadata. The file must
// already be set in s->xmlFile.
TarnError CastwellVMLoadFromFile(CastwellHandleState *s, CastwellVM *vm)
{
   if (s == nullptr || vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   CastwellFileGroup group = nullptr;
   TarnError err = CastwellFile_GetValueGroup(s->xmlFile, nullptr, "VM", 0, &group);
   if (err != TARN_OK) {
      return err;
   }
   s->xmlGroup = group;
   // A metadata handle from an earlier load is kept and refilled, so code that holds its number
   // goes on working. The first load makes a new one.
   if (s->metadataHandle != 0) {
      return TarnMetaData_Reload(s->metadataHandle, s->xmlFile, group);
   }
   return CastwellOpenMetaDataContainer(s->xmlFile, group, s, &s->metadataHandle);
}

// Reads hostType from the host record, whereas CastwellVMGetDetectedHostTypeOfVm below reads
// hostTypeCopy. On an error the output is not written.
TarnError CastwellVMGetHostTypeOfVm(CastwellVM *vm, int32_t *hostType)
{
   CastwellHostRecord *host =
      vm != nullptr ? static_cast<CastwellHostRecord *>(vm->hostBackend) : nullptr;
   if (host == nullptr || hostType == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *hostType = host->hostType;
   return TARN_OK;
}

TarnError CastwellVMGetDetectedHostTypeOfVm(CastwellVM *vm, int32_t *hostType)
{
   CastwellHostRecord *host =
      vm != nullptr ? static_cast<CastwellHostRecord *>(vm->hostBackend) : nullptr;
   if (host == nullptr || hostType == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *hostType = host->hostTypeCopy;
   return TARN_OK;
}

// Aborts the VM's pending operations with TARN_E_CANCELLED while holding its lock. A handle that
// is not a VM is logged, but the caller still gets TARN_OK.
TarnError TarnVM_CancelOps(TarnHandle vmHandle)
{
   CastwellVM *vm = CastwellVMOfHandle(vmHandle);
   if (vm == nullptr) {
      TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
      return TARN_OK;
   }
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   CastwellSDKLockHandleState(vs);
   CastwellAsyncOp_AbortAllAsyncOpsForVM(vm, TARN_E_CANCELLED, false);
   CastwellSDKUnlockHandleState(vs);
   return TARN_OK;
}

void TarnVM_DisconnectVM(CastwellHandleState *s, int)
{
   CastwellVM *vm = static_cast<CastwellVM *>(s->typeObject);
   VMHSInstance *services = CastwellGetHostServices();
   // The host services are asked to drop the tree just when this handle had them manage it. A
   // deleted tree, a working copy, an unmounted VM and a mount supplied by the caller all skip
   // this and go straight to the destroy at the end.
   if (vm != nullptr && (vm->vmFlags & CASTWELL_VM_DELETED_TREE) == 0 && !s->isWorkingCopy &&
       (vm->openOptions & TARN_VMOPEN_DONT_MOUNT_IN_VMDB) == 0 && s->vmdbPath != nullptr &&
       services != nullptr && (s->flags & CASTWELL_HANDLE_CALLER_MOUNT) == 0) {
      /* The VM-removed watch may run on another thread as soon as the
       * host services hear of this, and may free the handle: the wait is
       * announced before, and nothing of the handle is read after. */
      bool wait = (vm->vmFlags & CASTWELL_VM_WATCHES_REGISTERED) != 0;
      /* The path is copied first: the free that the removal may start
       * clears the handle's own. */
      char *vmdbPath = CastwellCopyVmdbPath(s);
      if (wait) {
         s->flags.fetch_or(CASTWELL_HANDLE_AWAIT_REMOVAL);
      }
      bool managed = VMHS_UnmanageVM(services, vmdbPath, 1) == 0;
      free(vmdbPath);
      // The removal is on its way and CastwellVMRemovedCallback will destroy the handle, if it has
      // not already done so.
      if (wait && managed) {
         return;
      }
      /* Not managed (any more): no removal is coming. */
      if (wait && (s->flags.fetch_and(~CASTWELL_HANDLE_AWAIT_REMOVAL) &
                   CASTWELL_HANDLE_AWAIT_REMOVAL) == 0) {
         // The bit is cleared and tested in one atomic step, here and in the callback, so one side
         // alone finds it set and destroys the handle. Finding it clear means the callback got
         // there first.
         return;
      }
      Log("%s: not waiting for UnmanageVM to complete.\n", "TarnVM_DisconnectVM");
   }
   CastwellDestroyHandleWithoutClose(s);
}

// Frees the VM record and what it owns, as the last step of its handle. A working copy shares keys
// and the database context with other records, so those parts are skipped for it.
void TarnVM_FinalRelease(void *object)
{
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   if (vm == nullptr) {
      return;
   }
   CastwellHandleState *s = CastwellVMHandleState(vm);
   bool workingCopy = s != nullptr && s->isWorkingCopy;
   CastwellVMFreeHotDeviceOps(vm);
   if (!workingCopy) {
      // The socket is closed when the live state is the VM's own, since liveState may also point
      // to another record's. Closing comes before the strings and the session key of that state
      // are freed.
      if (vm->liveState == &vm->ownLiveState &&
          vm->ownLiveState.connection.socket != nullptr) {
         Log("%s: Close VM socket.\n", "TarnVM_FinalRelease");
         TarnVMCloseAutomationSocket(vm);
      }
      int32_t state = CastwellVMGetPowerState(vm);
      CastwellVMSetPowerState(vm, state & ~(TARN_POWERSTATE_POWERED_ON | TARN_POWERSTATE_CONNECTED));
      CastwellVMLiveState *live = &vm->ownLiveState;
      free(live->lastUIMessageId);
      free(live->lastUIMessageText);
      free(live->sslPeerThumbprint);
      free(live->extraStrings[0]);
      free(live->extraStrings[1]);
      // The pointers are cleared after the frees, as steps further down still work with this VM
      // and its live state.
      live->lastUIMessageId = live->lastUIMessageText = live->sslPeerThumbprint = nullptr;
      live->extraStrings[0] = live->extraStrings[1] = nullptr;
      CastwellVMFreeMessageList(live);
      /* The session key and the credentials it protects outlive the
       * socket (a reconnect signs with them) and end with the handle. */
      CryptoKey_Free(live->sessionKey);
      live->sessionKey = nullptr;
      live->sessionKeyInUse = 0;
      if (live->requestCredentials != nullptr) {
         Crypto_FreeSecretString(live->requestCredentials);
         live->requestCredentials = nullptr;
      }
      KeySafeUserRing_Destroy(vm->keyRing);
      vm->keyRing = nullptr;
      if (TarnZestro_IsEnabled()) {
         TarnZestro_ClearRefreshFlag(vm);
      }
      TarnZestro_ReleaseHandles(vm);
   }
   vm->vmFlags &= ~0x3u;
   // The devices are marked as deleted as well as released, so a caller that still holds one has a
   // handle known to be dead. The two extra arrays below are just released.
   FreeIntArrayHandles(&vm->deviceHandles, true);
   if (workingCopy && vm->sharedVmdbContext != nullptr) {
      /* The context belongs to the shared record, not to the copy. */
      s->vmdbCtx = nullptr;
      // Both fields are cleared before the shared record is released below, so the handle's own
      // clean-up does not free a context that other users may still need.
      s->vmdbCtxLock = nullptr;
   }
   CastwellSharedVmdbContextRelease(static_cast<CastwellSharedVmdbContext *>(vm->sharedVmdbContext));
   vm->sharedVmdbContext = nullptr;
   FreeIntArrayHandles(&vm->extraHandles[0], false);
   FreeIntArrayHandles(&vm->extraHandles[1], false);
   Tarn_ReleaseHandle(vm->reserved3);
   // A working copy does not own this key, so for it the pointer is merely cleared. The const is
   // cast away because the owner has to free the key.
   if (!workingCopy && vm->engine.dataFileKey != nullptr) {
      CryptoKey_Free(const_cast<CryptoKey *>(vm->engine.dataFileKey));
   }
   vm->engine.dataFileKey = nullptr;
   TarnPropertyList_FreeAllProperties(&vm->runtimeProperties);
   free(vm->preOpenedVmdbPath);
   free(vm->path);
   free(vm->resourceGroup);
   Snapshot_FreeTree(static_cast<SnapshotTreeInfo *>(vm->snapshotTree));
   free(vm->configDictText);
   free(vm->snapshotDictText);
   // The record goes last, after everything reached through it.
   free(vm);
}

// Fills a raw table of CASTWELL_SLOT_COUNT pointers with the operations that all VM handles share.
// The caller's array must have room for all of them.
void CastwellVMInitClassOps(void **slots)
{
   // Operations not named below stay null. As the copy covers the full table, a null also replaces
   // whatever the caller had in that slot.
   CastwellHandleOps ops{};
   ops.GetStringProperty = TarnVM_GetStringProperty;
   ops.GetIntegerProperty = TarnVM_GetIntegerProperty;
   ops.SetIntegerProperty = TarnVM_SetIntegerProperty;
   ops.GetBoolProperty = TarnVM_GetBoolProperty;
   ops.SetBoolProperty = TarnVM_SetBoolProperty;
   ops.GetInt64Property = TarnVM_GetInt64Property;
   ops.GetPtrProperty = TarnVM_GetPtrProperty;
   ops.SetPtrProperty = TarnVM_SetPtrProperty;
   ops.ReloadAfterSave = TarnVM_ReloadState;
   ops.InitWorkingCopy = TarnVM_InitWorkingCopy;
   ops.DiscardWorkingCopy = TarnVM_DiscardWorkingCopy;
   ops.CommitWorkingCopy = TarnVM_Save;
   // This runs when a handle is being closed and, directly or through the removal watch, leads to
   // CastwellDestroyHandleWithoutClose. FreeObject is the step that frees the VM record itself.
   ops.CloseBeforeRelease = TarnVM_DisconnectVM;
   ops.FreeObject = TarnVM_FinalRelease;
   // The copy treats the struct as an array of pointers, which holds just as long as it has one
   // pointer-sized field per slot. Adding a field without raising the slot count stops the build
   // here.
   static_assert(sizeof ops == CASTWELL_SLOT_COUNT * sizeof(void *), "23 slots");
   memcpy(slots, &ops, sizeof ops);
}

} // extern "C"
