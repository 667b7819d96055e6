/*
 * VM operations that change the configuration outside a working copy
 * (tarnVMOps.h).
 *
 * The offline edits (shared folders on or off) hold the configuration's
 * file lock from the load to the write-back, unlock the dictionary with the
 * VM's key ring, and write through the dictionary's atomic write-back, so
 * a failure leaves the file as it was.  A delete removes the back-link file
 * only once the VM's own files are gone.
 */
#include "tarn/vm/tarnVMOps.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMPower.h"
#include "tarn/tarnProperties.h"
#include "disklib/diskLib.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnTables.h"
#include "file/fileLock.h"
#include "log/log.h"
#include "snapshot/ops/snapshotDeleteVM.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "msg/msg.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"

/* Handle-state flag: a delete of the VM is in progress. */
#define CASTWELL_HANDLE_DELETE_IN_PROGRESS 0x10u

extern "C" int CastwellLegacyVMDeleteVM(VmdbCtx *ctx, const char *vmPath, int deleteDisks);
extern "C" void CastwellLegacyVMMountForDelete(CastwellVM *vm);
extern "C" void CastwellLegacyVMDeleteLeftDirectory(const char *cfgPath);

namespace {

constexpr uint32_t kConfigLockWaitMs = 3500;

using HeldLock = CastwellHeldLock;

CastwellVM *VmOfHandle(TarnHandle handle, CastwellHandleState **state, bool allowDeleted = false)
{
   void *object = nullptr;
   uint32_t type = TARN_HANDLETYPE_VM | (allowDeleted ? CASTWELL_HANDLE_ALLOW_DELETED : 0u);
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, type, &object);
   if (state != nullptr) {
      *state = s;
   }
   return s != nullptr ? static_cast<CastwellVM *>(object) : nullptr;
}

/* The path is copied out under the lock so the VMDB calls that follow can run
   without holding it. */
int AllocVmCtx(CastwellHandleState *s, std::string *vmPath, VmdbCtx **ctx)
{
   {
      HeldLock l(s);
      *vmPath = s->vmdbPath != nullptr ? s->vmdbPath : "";
   }
   VmdbDb *db = CastwellGetVmdb();
   return db != nullptr && !vmPath->empty() ? Vmdb_AllocCtx(db, ctx) : VMDB_E_INVALIDARG;
}

bool HostConnected(CastwellHandleState *s)
{
   CastwellHostRecord *host = s != nullptr ? CastwellGetHostRecord(s->hostHandle) : nullptr;
   return host != nullptr && host->inUse != 0;
}

TarnHandle NewJob(TarnEventProc callback, void *clientData, const char *fn)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
   }
   return job;
}

/* ---- Delete ---- */

struct DeletePayload {
   uint32_t options = 0;
   bool treeDone = false;
   bool hasList = false;
   std::vector<std::string> files;
};

void FreeDeletePayload(void *p)
{
   delete static_cast<DeletePayload *>(p);
}

bool Zombie(CastwellHandleState *s, const char *fn)
{
   if ((s->flags.load() & CASTWELL_HANDLE_DELETED) == 0) {
      return false;
   }
   Log("%s() trying to delete a VM that zombied out from under us\n", fn);
   return true;
}

/* Loads the VM's configuration and unlocks it with the VM's key ring. */
TarnError LoadConfig(CastwellVM *vm, Dictionary **out)
{
   *out = nullptr;
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   if (!Dictionary_LoadNoMsgs(dict, vm->path)) {
      Msg_Reset(false);
      Dictionary_Free(dict);
      return TARN_E_CANNOT_READ_VM_CONFIG;
   }
   if (Dictionary_IsEncrypted(dict)) {
      if (vm->keyRing == nullptr) {
         Dictionary_Free(dict);
         return TARN_E_CRYPTO_NEED_PASSWORD;
      }
      if (!Dictionary_Unlock(dict, nullptr, vm->keyRing, nullptr)) {
         Msg_Reset(false);
         Dictionary_Free(dict);
         return TARN_E_CRYPTO_BAD_PASSWORD;
      }
   }
   *out = dict;
   return TARN_OK;
}

bool VmNodeExists(CastwellHandleState *s)
{
   return s->vmdbCtx != nullptr && s->vmdbPath != nullptr &&
          Vmdb_SetCurrentPath(s->vmdbCtx, "/") >= 0 && Vmdb_Exists(s->vmdbCtx, s->vmdbPath) == 0;
}

/* ---- Hardware change ---- */

struct HardwarePayload {
   int32_t version;
   uint32_t options;
};

void FreeHardwarePayload(void *p)
{
   delete static_cast<HardwarePayload *>(p);
}

/* The command's "status" watch: context data the op's cookie. */
void HardwareStatusDispatch(void *ctxData, void *, const VmdbChange *list)
{
   CastwellAsyncOp *op = CastwellAsyncOpFindByCookieRef((uint64_t)(uintptr_t)ctxData);
   if (op == nullptr) {
      return;
   }
   CastwellAsyncOp_PerAsyncOpVMDBCallback(op, list);
   CastwellAsyncOpRelease(op);
}

/* ---- Shared folders ---- */

TarnError EnableSharedFoldersOffline(CastwellVM *vm, bool enabled)
{
   static const char *fn = "TarnVM_EnableSharedFolders";
   int lockErr = 0;
   FileLockToken *token = FileLock_Lock(vm->path, false, kConfigLockWaitMs, &lockErr, nullptr);
   if (token == nullptr) {
      Log("%s: %s is locked.\n", fn, vm->path);
      return lockErr == EAGAIN ? TARN_E_FILE_ALREADY_LOCKED : TARN_E_FILE_ERROR;
   }
   TarnError err = TARN_OK;
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      Log("%s: failed to create dictionary.\n", fn);
      err = TARN_E_FAIL;
   } else if (!Dictionary_LoadNoMsgs(dict, vm->path)) {
      Msg_Reset(false);
      Log("%s: failed to load dictionary from %s.\n", fn, vm->path);
      err = TARN_E_CANNOT_READ_VM_CONFIG;
   } else if (!Dictionary_Unlock(dict, nullptr, vm->keyRing, nullptr)) {
      Msg_Reset(false);
      Log("%s: failed to unlock the dictionary from %s.\n", fn, vm->path);
      err = TARN_E_CANNOT_READ_VM_CONFIG;
   } else {
      Dictionary_SetBool(dict, !enabled, "isolation.tools.sharefs.disable");
      if (!Dictionary_Write(dict, vm->path)) {
         Msg_Reset(false);
         Log("%s: failed to write the dictionary to %s.\n", fn, vm->path);
         err = TARN_E_FILE_ERROR;
      }
   }
   Dictionary_Free(dict);
   FileLock_Unlock(token, nullptr, nullptr);
   return err;
}

/* The op's payload; NULL, with the op finished with 3, when the VM's state
 * or the payload is missing. */
template <typename Payload>
Payload *PayloadOrFinish(CastwellAsyncOp *op, CastwellHandleState *s)
{
   auto *payload = static_cast<Payload *>(op->payload);
   if (s == nullptr || payload == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return nullptr;
   }
   return payload;
}

/* The path a configuration's disk name stands for: relative names live in
 * the VM's directory; an existing file by its canonical path. */
std::string DiskPathOf(const std::string &vmDir, const std::string &name)
{
   std::string path =
      name.empty() || name[0] == '/' || vmDir.empty() ? name : vmDir + "/" + name;
   char *real = realpath(path.c_str(), nullptr);
   if (real != nullptr) {
      path = real;
      free(real);
   }
   return path;
}

/* The caller's list names the files to keep; the snapshot library selects
 * the disks to delete by device name.  So the selection is every disk
 * device of the running state whose file the list does not name. */
SnapshotError DevicesNotListed(const char *cfgPath, KeySafeUserRing *ring,
                               const std::vector<std::string> &keep,
                               std::vector<std::string> *devices)
{
   std::string cfg = DiskPathOf("", cfgPath);
   std::string vmDir = cfg.substr(0, cfg.rfind('/'));
   std::set<std::string> kept;
   for (const std::string &k : keep) {
      kept.insert(DiskPathOf(vmDir, k));
   }
   SnapshotStringList *names = nullptr;
   SnapshotStringList *files = nullptr;
   int32_t count = 0;
   SnapshotError err =
      Snapshot_GetDiskFileNames(cfgPath, nullptr, ring, -1, 0, &names, &files, &count);
   for (SnapshotStringList *n = names, *f = files; err.code == SNAPSHOT_SUCCESS && n != nullptr;
        n = n->next, f = f != nullptr ? f->next : nullptr) {
      std::string file = f != nullptr && f->str != nullptr ? f->str : "";
      if (n->str != nullptr && kept.count(DiskPathOf(vmDir, file)) == 0) {
         devices->emplace_back(n->str);
      }
   }
   Snapshot_FreeString(names);
   Snapshot_FreeString(files);
   return err;
}

}  // namespace

extern "C" {

/* ---- Delete ---- */

TarnHandle TarnVMDeleteInt(TarnHandle vmHandle, uint32_t options, const TarnFileList *fileList,
                           TarnEventProc callback, void *clientData)
{
   static const char *fn = "TarnVMDeleteInt";
   TarnHandle job = NewJob(callback, clientData, fn);
   if (job == 0) {
      return 0;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s, true);
   TarnError err = TARN_OK;
   if (vm == nullptr) {
      err = TARN_E_INVALID_ARG;
   } else if (Zombie(s, fn)) {
      err = TARN_E_INVALID_ARG;
   } else if ((CastwellVMGetPowerState(vm) & 0x9d) != 0) {
      err = TARN_E_VM_IS_RUNNING;
   }
   if (err != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, 0, err);
      return job;
   }
   DeletePayload *payload = new DeletePayload;
   payload->options = options;
   if (fileList != nullptr) {
      payload->hasList = true;
      for (int32_t i = 0; i < fileList->count; i++) {
         payload->files.emplace_back(fileList->files[i] != nullptr ? fileList->files[i] : "");
      }
   }
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(TARN_COMMAND_DELETE_VM,
                                                      CastwellExecuteDeleteVM,
                                                      CastwellAsyncOp_GenericCompletion,
                                                      nullptr, vm, job);
   if (op == nullptr) {
      delete payload;
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_OUT_OF_MEMORY);
      return job;
   }
   op->payload = payload;
   op->payloadFree = FreeDeletePayload;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

TarnHandle TarnVM_Delete(TarnHandle vmHandle, uint32_t options, TarnEventProc callback,
                         void *clientData)
{
   return TarnVMDeleteInt(vmHandle, options, nullptr, callback, clientData);
}

TarnHandle TarnVM_DeleteWithFileList(TarnHandle vmHandle, const TarnFileList *fileList,
                                     TarnEventProc callback, void *clientData)
{
   return TarnVMDeleteInt(vmHandle, 0, fileList, callback, clientData);
}

void CastwellExecuteDeleteVM(CastwellAsyncOp *op)
{
   static const char *fn = "CastwellExecuteDeleteVM";
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   auto *payload = PayloadOrFinish<DeletePayload>(op, s);
   if (payload == nullptr) {
      return;
   }
   bool runFileStep = true;
   CastwellLegacyVMMountForDelete(vm);
   {
      HeldLock l(s);
      if (Zombie(s, fn)) {
         CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
         return;
      }
      s->flags.fetch_or(CASTWELL_HANDLE_DELETE_IN_PROGRESS);
      Dictionary *dict = nullptr;
      TarnError err = LoadConfig(vm, &dict);
      if (err == TARN_E_CRYPTO_NEED_PASSWORD || err == TARN_E_CRYPTO_BAD_PASSWORD) {
         CastwellAsyncOp_FinishAsyncOp(err, op);
         return;
      }
      if (dict != nullptr) {
         int32_t version = Dictionary_GetInt(dict, 1, "config.version");
         Dictionary_Free(dict);
         if (version <= 7 && VmNodeExists(s)) {
            int ret = CastwellLegacyVMDeleteVM(s->vmdbCtx, s->vmdbPath, 1);
            if (ret < 0) {
               TarnVMRemoveTemporaryVMDBMount(vm);
               CastwellAsyncOp_FinishAsyncOp(Tarn_TranslateVmdbError(ret), op);
               return;
            }
            payload->treeDone = true;
         }
      }
      VMHSInstance *services = CastwellGetHostServices();
      if (services != nullptr && s->vmdbPath != nullptr &&
          (s->flags.load() & CASTWELL_HANDLE_CALLER_MOUNT) == 0) {
         int ret = VMHS_UnmanageVM(services, s->vmdbPath, 1);
         if (ret == 0 && (vm->vmFlags & CASTWELL_VM_WATCHES_REGISTERED) != 0 &&
             (vm->vmFlags & CASTWELL_VM_DELETED_TREE) == 0) {
            /* The VM-removed watch runs the file step once the host
             * services have removed the VM's tree. */
            runFileStep = false;
         } else if (ret != 0) {
            Log("%s: VMHS_UnmanageVM failed (%d).\n", fn, ret);
         }
      }
   }
   if (runFileStep) {
      CastwellDeleteUnmanagedVM(op);
   }
}

void CastwellDeleteUnmanagedVM(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   auto *payload = PayloadOrFinish<DeletePayload>(op, s);
   if (payload == nullptr) {
      return;
   }
   if (payload->treeDone) {
      CastwellLegacyVMDeleteLeftDirectory(vm->path);
      CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
      return;
   }
   HeldLock l(s);
   auto fail = [&](TarnError err) {
      if (op->jobHandle != 0 && vm->path != nullptr) {
         TarnJob_AddStringErrorContext(op->jobHandle, TARN_PROPERTY_JOB_RESULT_ERROR_FILENAME,
                                       vm->path);
      }
      s->flags.fetch_and(~CASTWELL_HANDLE_DELETE_IN_PROGRESS);
      CastwellAsyncOp_FinishAsyncOp(err, op);
   };
   Dictionary *dict = nullptr;
   TarnError err = LoadConfig(vm, &dict);
   if (err != TARN_OK) {
      fail(err == TARN_E_CANNOT_READ_VM_CONFIG ? (TarnError)TARN_E_FAIL : err);
      return;
   }
   int32_t version = Dictionary_GetInt(dict, 1, "config.version");
   Dictionary_Free(dict);
   bool treeGone = (vm->vmFlags & CASTWELL_VM_DELETED_TREE) != 0 || !VmNodeExists(s);
   if (treeGone && version < 8) {
      fail(TARN_LOG_ERROR(TARN_E_NOT_SUPPORTED, "configuration version %d", (int)version));
      return;
   }
   if (!treeGone && version <= 7) {
      int ret = CastwellLegacyVMDeleteVM(s->vmdbCtx, s->vmdbPath, 1);
      if (ret < 0) {
         fail(TARN_E_VMDB);
         return;
      }
      CastwellAsyncOp_FinishAsyncOp(TARN_OK, op);
      return;
   }
   /* Causes left by earlier calls are not this one's. */
   DiskLibSetLastFailedCause(nullptr);
   SnapshotError se;
   if (payload->hasList) {
      std::vector<std::string> devices;
      se = DevicesNotListed(vm->path, vm->keyRing, payload->files, &devices);
      if (se.code == SNAPSHOT_SUCCESS) {
         std::vector<char *> names;
         for (std::string &d : devices) {
            names.push_back(&d[0]);
         }
         SnapshotDiskList list{names.data(), (uint32_t)names.size()};
         se = Snapshot_DeleteVM(vm->path, nullptr, vm->keyRing, 0,
                                payload->files.empty() ? nullptr : &list);
      }
   } else {
      char *remaining = nullptr;
      se = Snapshot_DeleteVMEx(vm->path, (payload->options & TARN_VMDELETE_DISK_FILES) == 0,
                               nullptr, vm->keyRing, &remaining);
      free(remaining);
   }
   if (se.code != SNAPSHOT_SUCCESS) {
      TarnError serr = Tarn_TranslateSnapshotError((int)se.code, (int)se.subError);
      if (TARN_ERROR_CODE(serr) == TARN_E_SNAPSHOT_LOCKED) {
         serr = TARN_E_FILE_ALREADY_LOCKED;
      }
      char *cause = Tarn_SnapshotErrorCauseLine((int)se.code, (int)se.subError);
      if (cause != nullptr) {
         /* Which file stopped the delete, and why (a link refused). */
         TarnJob_AddStringErrorContext(op->jobHandle, TARN_PROPERTY_JOB_RESULT_EXTRA_ERROR_INFO,
                                       cause);
         free(cause);
      }
      fail(serr);
      return;
   }
   /* The VM's files are gone: its back-link file goes with them. */
   TarnError result = TARN_OK;
   if (s->xmlFile != nullptr) {
      result = CastwellFile_Delete(s->xmlFile);
      CastwellFile_Release(CastwellSwapXmlFile(s, nullptr));
   }
   free(vm->path);
   vm->path = nullptr;
   s->flags.fetch_or(CASTWELL_HANDLE_DELETED);
   s->flags.fetch_and(~CASTWELL_HANDLE_DELETE_IN_PROGRESS);
   CastwellAsyncOp_FinishAsyncOp(result, op);
}

/* ---- Hardware change ---- */

TarnHandle TarnVM_ChangeVirtualHardware(TarnHandle vmHandle, int32_t hardwareVersion,
                                        uint32_t options, TarnEventProc callback,
                                        void *clientData)
{
   static const char *fn = "TarnVM_ChangeVirtualHardware";
   if (options == 0x2u) {
      return TarnVMUpgradeVirtualHardware(vmHandle, hardwareVersion, 0, callback, clientData);
   }
   TarnHandle job = NewJob(callback, clientData, fn);
   if (job == 0) {
      return 0;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   TarnError err = TARN_OK;
   if ((options & 0x2u) != 0 || vm == nullptr) {
      err = TARN_E_INVALID_ARG;
   } else if ((vm->supportedFeatures & 0x8) == 0) {
      err = TARN_E_NOT_SUPPORTED;
   }
   if (err != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, 0, err);
      return job;
   }
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
      TARN_COMMAND_CHANGE_VIRTUAL_HARDWARE, CastwellExecuteChangeVirtualHardware,
      CastwellAsyncOp_GenericCompletion, nullptr, vm, job);
   if (op == nullptr) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_OUT_OF_MEMORY);
      return job;
   }
   op->payload = new HardwarePayload{hardwareVersion, options};
   op->payloadFree = FreeHardwarePayload;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

void CastwellExecuteChangeVirtualHardware(CastwellAsyncOp *op)
{
   static const char *fn = "CastwellExecuteChangeVirtualHardware";
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   auto *payload = PayloadOrFinish<HardwarePayload>(op, s);
   if (payload == nullptr) {
      return;
   }
   int32_t version = payload->version;
   if (version != 3 && (version < 4 || version > 21)) {
      CastwellAsyncOp_FinishAsyncOp(TARN_LOG_ERROR(TARN_E_INVALID_ARG, "hardware version %d",
                                                   (int)version),
                                    op);
      return;
   }
   int32_t cfgVersion = version == 3 ? 7 : 8;
   op->vmdbTracked = true;
   std::string vmPath;
   VmdbCtx *ctx = nullptr;
   int ret = AllocVmCtx(s, &vmPath, &ctx);
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(ctx, vmPath.c_str());
   }
   if (ret >= 0) {
      ret = Vmdb_BeginTransaction(ctx);
   }
   char rel[VMDB_PATH_SIZE];
   char real[VMDB_PATH_SIZE];
   if (ret >= 0) {
      ret = Vmdb_NewArrayIndex(ctx, "cmd/##", rel);
   }
   if (ret >= 0) {
      ret = Vmdb_GetRealPath(ctx, rel, real);
   }
   if (ret >= 0) {
      op->vmdbCtx = ctx;
      op->vmdbCmdPath = strdup(real);
      ret = op->vmdbCmdPath != nullptr ? Vmdb_SetCurrentPath(ctx, real) : VMDB_E_NOMEM;
   }
   if (ret >= 0 && CastwellGetPollObject() != nullptr) {
      ret = Vmdb_AttachOps(ctx, CastwellGetPollObject());
   }
   if (ret >= 0) {
      ret = Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK,
                             reinterpret_cast<void *>(HardwareStatusDispatch));
   }
   if (ret >= 0) {
      ret = Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CBDATA,
                             reinterpret_cast<void *>((uintptr_t)op->cookie));
   }
   if (ret >= 0) {
      ret = Vmdb_AddCallback(ctx, "status", 2, nullptr);
   }
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, "op", "changeVirtualHW");
   }
   if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, "op/changeVirtualHW/in/hwVersion", version);
   }
   if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, "op/changeVirtualHW/in/cfgVersion", cfgVersion);
   }
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, "op/changeVirtualHW/in/product",
                     (payload->options & 0x1u) != 0 ? "brakk" : "hosted");
   }
   if (ret >= 0) {
      ret = Vmdb_EndTransaction(ctx, true);
   }
   if (ret < 0) {
      Log("%s: %s\n", fn, Vmdb_Err2String(ret));
      if (ctx != nullptr && Vmdb_TransactionIdle(ctx) == 0) {
         Vmdb_EndTransaction(ctx, false);
      }
      if (op->vmdbCtx == nullptr) {
         Vmdb_FreeCtx(ctx);
      }
      /* Nothing was committed: nothing to remove at the end. */
      op->vmdbTracked = false;
      CastwellAsyncOp_FinishAsyncOp(TARN_E_VMDB, op);
   }
}

/* ---- Shared folders ---- */

TarnHandle TarnVM_EnableSharedFolders(TarnHandle vmHandle, bool enabled, uint32_t options,
                                      TarnEventProc callback, void *clientData)
{
   static const char *fn = "TarnVM_EnableSharedFolders";
   TarnHandle job = NewJob(callback, clientData, fn);
   if (job == 0) {
      return 0;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   if (vm == nullptr) {
      TarnJob_ReportResultFromOneVM(job, 0, TARN_E_INVALID_ARG);
      return job;
   }
   CastwellSDKLockHandleState(s);
   CastwellVMLiveState *live = vm->liveState;
   if (live != nullptr && live->connection.socket != nullptr) {
      CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(
         TARN_COMMAND_ENABLE_SHARED_FOLDERS, CastwellAsyncOp_SendMsgToTQX,
         CastwellAsyncOp_GenericCompletion, nullptr, vm, job);
      TarnMsgRequest *req =
         op != nullptr ? TarnMsg_AllocRequest(56, TARN_COMMAND_ENABLE_SHARED_FOLDERS, op->cookie,
                                              (uint32_t)live->requestCredentialType,
                                              live->requestCredentials)
                       : nullptr;
      CastwellSDKUnlockHandleState(s);
      if (req == nullptr) {
         if (op != nullptr) {
            CastwellAsyncOp_FinishAsyncOp(TARN_E_OUT_OF_MEMORY, op);
         } else {
            TarnJob_ReportResultFromOneVM(job, 0, TARN_E_OUT_OF_MEMORY);
         }
         return job;
      }
      uint8_t *bytes = reinterpret_cast<uint8_t *>(req);
      bytes[51] = enabled ? 1 : 0;
      bytes[52] = (uint8_t)(options & 0xffu);
      op->requestMsg = bytes;
      op->requestLength = req->common.totalLength;
      CastwellAsyncOp_StartAsyncOp(op);
      return job;
   }
   TarnError err = EnableSharedFoldersOffline(vm, enabled);
   if (err == TARN_OK) {
      TarnVMSendSimpleCmdToGUI(vm, TARN_GUI_COMMAND_RELOAD);
   }
   CastwellSDKUnlockHandleState(s);
   TarnJob_ReportResultFromOneVM(job, vmHandle, err);
   return job;
}

/* ---- Resource group, last message ---- */

TarnError TarnVM_SetResourceGroup(TarnHandle vmHandle, const char *groupName)
{
   if (groupName == nullptr || !TarnMsg_IsValidString(groupName)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = VmOfHandle(vmHandle, &s);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   char *copy = strdup(groupName);
   if (copy == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   free(vm->resourceGroup);
   vm->resourceGroup = copy;
   std::string argument = std::string("-s") + "sched.group" + "=" + groupName;
   VMHSInstance *services = CastwellGetHostServices();
   if (services != nullptr && vm->path != nullptr) {
      const char *args[] = {argument.c_str(), nullptr};
      const char *none[] = {nullptr};
      int ret = VMHS_SetVMTqxArgs(services, vm->path, none, args);
      if (ret < 0) {
         return TARN_LOG_ERROR(Tarn_TranslateVmdbError(ret), "%s", "TarnVM_SetResourceGroup");
      }
   }
   if (vm->liveState != nullptr && vm->liveState->connection.socket != nullptr) {
      TarnHandle job =
         TarnVM_WriteVariable(vmHandle, 2, "sched.group", groupName, 0, nullptr, nullptr);
      if (job == 0) {
         return TARN_E_FAIL;
      }
      Tarn_ReleaseHandle(job);
   }
   return TARN_OK;
}

TarnError TarnVM_SetLastUIMessage(CastwellHandleState *s, const char *messageId,
                                  const char *messageText)
{
   CastwellVM *vm = CastwellVMOfHandleState(s);
   if (vm == nullptr || vm->liveState == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   CastwellVMLiveState *live = vm->liveState;
   char *id = messageId != nullptr ? strdup(messageId) : nullptr;
   char *text = messageText != nullptr ? strdup(messageText) : nullptr;
   free(live->lastUIMessageId);
   free(live->lastUIMessageText);
   live->lastUIMessageId = id;
   live->lastUIMessageText = text;
   return TARN_OK;
}

/* ---- The graphical program ---- */

void TarnVMSendSimpleCmdToGUI(CastwellVM *vm, int32_t command)
{
   static const char *fn = "TarnVMSendSimpleCmdToGUI";
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr || vm->path == nullptr ||
       (command != TARN_GUI_COMMAND_RELOAD && command != TARN_GUI_COMMAND_UNMOUNT)) {
      return;
   }
   int32_t hostType = 0;
   if (CastwellVMGetHostTypeOfVm(vm, &hostType) != TARN_OK || hostType != 3 ||
       !HostConnected(s) || (CastwellGetConnectOptions() & 0x2000u) != 0) {
      return;
   }
   int32_t foundType = 1;
   char *program = CastwellVMBuildGUIPathName(3, &foundType);
   if (program == nullptr) {
      return;
   }
   std::vector<char *> argv;
   std::string commandArg = command == TARN_GUI_COMMAND_RELOAD ? "--reload" : "--unmount";
   std::string display = "--display=:0.0";
   std::string path = vm->path;
   argv.push_back(program);
   argv.push_back(&commandArg[0]);
   argv.push_back(&path[0]);
   if (getenv("DISPLAY") == nullptr) {
      argv.push_back(&display[0]);
   }
   argv.push_back(nullptr);
   if (!CastwellLaunchDetached(program, argv.data(), true)) {
      Log("%s: failed to start %s.\n", fn, program);
   }
   free(program);
}

/* The graphical program may hold the configuration's lock while it shows
 * the VM: it lets go when told to unmount the VM. */
TarnError TarnGetTqxLockFromUI(CastwellAsyncOp *op, FileLockToken **lock)
{
   static const char *fn = "TarnGetTqxLockFromUI";
   *lock = nullptr;
   if ((CastwellGetConnectOptions() & 0x2000u) != 0) {
      return TARN_OK;
   }
   CastwellVM *vm = op != nullptr ? static_cast<CastwellVM *>(op->vm) : nullptr;
   if (vm == nullptr || vm->path == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   int32_t attempts = CastwellConfigGetInt(3, "tarn.maxRevertTqxLockCount");
   int lockErr = 0;
   for (int32_t i = 0; i < attempts; i++) {
      int err = 0;
      if (FileLock_IsLocked(vm->path, &err, nullptr)) {
         TarnVMSendSimpleCmdToGUI(vm, TARN_GUI_COMMAND_UNMOUNT);
      }
      *lock = FileLock_Lock(vm->path, false, kConfigLockWaitMs, &lockErr, nullptr);
      if (*lock != nullptr) {
         return TARN_OK;
      }
   }
   Log("%s: unable to lock %s, errno %d\n", fn, vm->path, lockErr);
   return TARN_E_FILE_ALREADY_LOCKED;
}

TarnError TarnUnlockTqxFileTakenFromUI(CastwellAsyncOp *, FileLockToken *lock)
{
   static const char *fn = "TarnUnlockTqxFileTakenFromUI";
   if (lock == nullptr) {
      return TARN_OK;
   }
   char *path = FileLock_LockedPath(lock);
   int err = 0;
   TarnError result = TARN_OK;
   if (!FileLock_Unlock(lock, &err, nullptr)) {
      Log("%s: unable to unlock %s, errno %d\n", fn, path != nullptr ? path : "", err);
      result = Tarn_TranslateErrno(err);
   }
   free(path);
   return result;
}

/* ---- The configuration from the tree ---- */

TarnError TarnVMCreateConfigDictionaryFromVmdb(CastwellVM *vm, Dictionary **dictionary)
{
   static const char *fn = "TarnVMCreateConfigDictionaryFromVmdb";
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s == nullptr || dictionary == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *dictionary = nullptr;
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   std::string vmPath;
   VmdbCtx *ctx = nullptr;
   int ret = AllocVmCtx(s, &vmPath, &ctx);
   if (ret >= 0) {
      ret = Vmdb_BeginTransaction(ctx);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(ctx, vmPath.c_str());
   }
   if (ret >= 0) {
      ret = Vmdb_ReadSubtreeInTransaction(ctx, "tqx/rawCfgState/val/all");
   }
   char element[VMDB_PATH_SIZE];
   if (ret >= 0) {
      ret = Vmdb_GetNextSibling(ctx, "tqx/rawCfgState/val/all/#", element);
   }
   while (ret == 0) {
      std::string e = element;
      char *key = nullptr;
      char *value = nullptr;
      ret = Vmdb_AllocGet(ctx, nullptr, (e + "key").c_str(), &key);
      if (ret >= 0) {
         ret = Vmdb_AllocGet(ctx, "", (e + "value").c_str(), &value);
      }
      if (ret >= 0 && key != nullptr && key[0] != '\0') {
         Dictionary_SetRaw(dict, value != nullptr ? value : "", "%s", key);
      }
      free(key);
      free(value);
      if (ret >= 0) {
         ret = Vmdb_GetNextSibling(ctx, e.c_str(), element);
      }
   }
   if (ctx != nullptr) {
      if (Vmdb_TransactionIdle(ctx) == 0) {
         Vmdb_EndTransaction(ctx, false);
      }
      Vmdb_FreeCtx(ctx);
   }
   if (ret < 0) {
      Dictionary_Free(dict);
      return TARN_LOG_ERROR(Tarn_TranslateVmdbError(ret), "%s", fn);
   }
   *dictionary = dict;
   return TARN_OK;
}

}  // extern "C"
