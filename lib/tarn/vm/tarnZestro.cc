/*
 * The Zestro road of a VM handle (see tarnZestro.h).  The handles are
 * opened by the host back end's open; the host services then manage the
 * VM over the online handle, whose tree node is the VM's own.  Runtime
 * values of a running VM arrive as VMAutomation change notifications, each
 * of which registers the next one and reads the facet once.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnZestro.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnTables.h"
#include "file/file.h"
#include "log/log.h"
#include "text/msgfmt.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"
#include "zestro/zestroFields.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineRPC.h"

namespace {

std::atomic<bool> gEnabled{false};

void KeepResult(void *data, const ZestroResult *result)
{
   Zestro_MergeResult(static_cast<ZestroResult *>(data), result);
}

/* The API error of a failed offline open, by its first message. */
TarnError OfflineOpenError(const MsgList *messages)
{
   const char *id = messages != nullptr ? messages->id : nullptr;
   if (id == nullptr) {
      return TARN_E_CANNOT_READ_VM_CONFIG;
   }
   if (strcmp(id, "msg.zestro.tqx.lock.filename") == 0) {
      return TARN_E_FILE_ALREADY_LOCKED;
   }
   if (strcmp(id, "msg.zestro.tqx.encrypted.missing") == 0) {
      return TARN_E_CRYPTO_NEED_PASSWORD;
   }
   if (strcmp(id, "msg.zestro.tqx.encrypted.wrong") == 0) {
      return TARN_E_CRYPTO_BAD_PASSWORD;
   }
   return TARN_E_CANNOT_READ_VM_CONFIG;
}

CastwellVM *VMOfId(void *vmHandleId)
{
   TarnHandle id = (TarnHandle)(uintptr_t)vmHandleId;
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(id, TARN_HANDLETYPE_VM, &object);
   if (s == nullptr ||
       (s->flags.load() & (CASTWELL_HANDLE_DELETED | CASTWELL_HANDLE_RELEASE_QUEUED)) != 0) {
      return nullptr;
   }
   return static_cast<CastwellVM *>(object);
}

/* Writes the facet's fields into the VM's property cache in the facet's
 * order; the first failure. */
TarnError WriteFields(CastwellVM *vm, const ZestroClientFieldsVMAutomation *f)
{
   TarnPropertyList *cache = &CastwellVMHandleState(vm)->propertyCache;
   TarnError first = TARN_OK;
   auto keep = [&](TarnError err) {
      if (first == TARN_OK) {
         first = err;
      }
   };
   keep(TarnPropertyList_SetString(cache, TARN_PROPERTY_TQX_VERSION,
                                   f->productFullVersion != nullptr ? f->productFullVersion : ""));
   keep(TarnPropertyList_SetString(cache, TARN_PROPERTY_TQX_PRODUCT_NAME,
                                   f->productName != nullptr ? f->productName : ""));
   keep(TarnPropertyList_SetInteger(cache, TARN_PROPERTY_VM_TOOLS_STATE, f->toolsRunningState));
   keep(TarnPropertyList_SetBool(cache, TARN_PROPERTY_VM_IS_HEADLESS, f->isHeadless));
   /* The start time, counted from now; an uptime the clock cannot hold
    * counts from now. */
   int64_t now = (int64_t)time(nullptr);
   int64_t start = f->vmUptime >= 0 && f->vmUptime <= now ? now - f->vmUptime : now;
   keep(TarnPropertyList_SetInt64(cache, TARN_PROPERTY_VM_UPTIME, start));
   TarnVMUpdatePausedState(vm, f->pauseState);
   keep(TarnPropertyList_SetBool(cache, TARN_PROPERTY_VM_PANEMO_IS_ACTIVE, f->panemoActive));
   keep(TarnPropertyList_SetInt64(cache, TARN_PROPERTY_VM_GUEST_MEMORY_SIZE, f->guestMemory));
   keep(TarnPropertyList_SetBool(cache, TARN_PROPERTY_VM_DEVICE_HOT_PLUG_ACTIVE,
                                 f->hotplugDevice));
   keep(TarnPropertyList_SetBool(cache, TARN_PROPERTY_VM_MEMORY_HOT_ADD_ACTIVE, f->hotAddMemory));
   keep(TarnPropertyList_SetBool(cache, TARN_PROPERTY_VM_MEMORY_HOT_REMOVE_ACTIVE,
                                 f->hotRemoveMemory));
   keep(TarnPropertyList_SetInt64(cache, TARN_PROPERTY_VM_MAX_GUEST_MEMORY_SIZE,
                                  f->hotAddMaxMemoryMB));
   keep(TarnPropertyList_SetInteger(cache, TARN_PROPERTY_VM_GUEST_MEMORY_GROW_STEP,
                                    f->hotAddMemoryStepMB));
   keep(TarnPropertyList_SetBool(cache, TARN_PROPERTY_VM_CPU_HOT_ADD_ACTIVE, f->hotAddCPU));
   keep(TarnPropertyList_SetBool(cache, TARN_PROPERTY_VM_CPU_HOT_REMOVE_ACTIVE,
                                 f->hotRemoveCPU));
   return first;
}

char *CopyBlob(const uint8_t *data, uint64_t length)
{
   char *copy = static_cast<char *>(malloc(length + 1));
   if (copy != nullptr) {
      memcpy(copy, data, length);
      copy[length] = '\0';
   }
   return copy;
}

/* A one-shot read of the facet, after a change. */
struct FacetRead {
   void *vmHandleId;
   ZestroClientFieldsVMAutomation *fields;
};

void OnFacetRead(void *data, const ZestroResult *result)
{
   FacetRead *read = static_cast<FacetRead *>(data);
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   if (result->m_status == ZESTRO_STATUS_DONE && read->fields != nullptr) {
      CastwellVMApplyVMAutomation(read->vmHandleId, read->fields);
   }
   if (read->fields != nullptr) {
      ZestroFields_Free(read->fields);
   }
   delete read;
}

} // namespace

extern "C" {

void TarnZestro_SetEnabled(bool enabled)
{
   gEnabled.store(enabled);
}

bool TarnZestro_IsEnabled(void)
{
   return gEnabled.load();
}

CastwellZestroPair *CastwellVMZestro(CastwellVM *vm)
{
   return vm != nullptr ? static_cast<CastwellZestroPair *>(vm->zestro) : nullptr;
}

TarnError TarnZestro_InitZestro(CastwellVM *vm)
{
   static const char *fn = "TarnZestro_InitZestro";
   CastwellZestroPair *pair = CastwellVMZestro(vm);
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   if (pair == nullptr || vs == nullptr || pair->online != nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   }
   const CastwellHostRecord *host = static_cast<const CastwellHostRecord *>(vm->hostBackend);
   bool lock = (host == nullptr || (host->options & TARN_HOSTOPTION_START_AS_DAEMON) == 0) &&
               (vm->openOptions &
                (TARN_VMOPEN_DONT_MOUNT_IN_VMDB | TARN_VMOPEN_DONT_CHECK_LOCKS)) == 0;
   if (vs->vmdbPath == nullptr) {
      char *full = File_FullPath(vm->path);
      if (full == nullptr) {
         Log("%s: %s, cannot allocate a full path.\n", fn, vm->path);
         return TARN_LOG_ERROR(TARN_E_OUT_OF_MEMORY, nullptr);
      }
      char node[VMDB_PATH_SIZE] = "";
      int ret = VMHS_GetVMPath(CastwellGetHostServices(), full, node);
      free(full);
      if (ret != 0) {
         Log("%s: %s, cannot resolve VMDB path.\n", fn, vm->path);
         return TARN_LOG_ERROR(TARN_E_VMDB, nullptr);
      }
      vs->vmdbPath = strdup(node);
      if (vs->vmdbPath == nullptr) {
         return TARN_LOG_ERROR(TARN_E_OUT_OF_MEMORY, nullptr);
      }
   }
   Log("%s. vmdbPath = %s\n", fn, vs->vmdbPath);
   if (pair->offline == nullptr) {
      Log("%s. Creating ZestroOffline (%s)\n", fn, vm->path);
      ZestroOffline *offline = ZestroOffline_New();
      if (offline == nullptr) {
         return TARN_LOG_ERROR(TARN_E_OUT_OF_MEMORY, nullptr);
      }
      ZestroResult result;
      Zestro_InitResult(&result);
      if (!ZestroOffline_Init(offline, KeepResult, &result, vm->path, lock, nullptr,
                              vm->keyRing, nullptr)) {
         Log("%s: failed to initialize the zestro offline object\n", fn);
         TarnError err = OfflineOpenError(result.msgList);
         Zestro_ClearResult(&result);
         ZestroOffline_Release(offline);
         return TARN_LOG_ERROR(err, nullptr);
      }
      Zestro_ClearResult(&result);
      pair->offline = offline;
   }
   pair->online =
      ZestroOnline_NewOnDb(CastwellGetVmdb(), CastwellGetPollObject(), vs->vmdbPath,
                           pair->offline);
   if (pair->online == nullptr) {
      Log("%s: %s, cannot allocate the ZestroOnline object for VMHS.\n", fn, vm->path);
      return TARN_LOG_ERROR(TARN_E_VMDB, nullptr);
   }
   return TARN_OK;
}

TarnError TarnZestroTranslateError(const ZestroResult *result)
{
   if (result == nullptr) {
      return TARN_E_FAIL;
   }
   const MsgList *m = result->msgList;
   /* The VM process refuses a power operation on a VM that is no longer on
    * with its own message; the caller is told the VM is not running, not
    * that something unknown failed. */
   if (result->code == -44 && m != nullptr && m->id != nullptr &&
       strcmp(m->id, "msg.bootstrap.notOn") == 0) {
      return TARN_E_VM_NOT_RUNNING;
   }
   if (result->code == -44 && m != nullptr && m->id != nullptr &&
       strcmp(m->id, "msg.tarn.zestro.error") == 0 && m->numArgs > 0 && m->args != nullptr) {
      const MsgFmtArg &a = m->args[0];
      if (a.type == MSGFMT_ARG_INT32) {
         return (TarnError)a.v.signed32;
      }
      if (a.type == MSGFMT_ARG_INT64) {
         return (TarnError)a.v.signed64;
      }
   }
   return Tarn_TranslateVmdbError(result->code);
}

void CastwellVMApplyVMAutomation(void *vmHandleId, const ZestroClientFieldsVMAutomation *f)
{
   static const char *fn = "TarnZestroUpdateVMProperties";
   CastwellVM *vm = f != nullptr ? VMOfId(vmHandleId) : nullptr;
   if (vm == nullptr) {
      return;
   }
   CastwellHandleState *s = CastwellVMHandleState(vm);
   CastwellSDKLockHandleState(s);
   TarnError err = WriteFields(vm, f);
   bool pending = vm->liveState->pendingConnect != nullptr;
   if (err != TARN_OK) {
      TARN_LOG_ERROR(err, "%s", fn);
   } else if (f->vmIsRunning) {
      TarnVMMarkAndReportAsPoweredOn(vm);
   } else {
      Log("%s: TQX reports the VM is powering on.\n", fn);
   }
   bool texts = f->tqxDict != nullptr && f->tqxDictLength > 0 && f->tqsdDict != nullptr &&
                f->tqsdDictLength > 0;
   if (texts) {
      char *config = CopyBlob(f->tqxDict, f->tqxDictLength);
      char *snapshots = CopyBlob(f->tqsdDict, f->tqsdDictLength);
      if (config != nullptr && snapshots != nullptr) {
         free(vm->configDictText);
         free(vm->snapshotDictText);
         vm->configDictText = config;
         vm->snapshotDictText = snapshots;
      } else {
         free(config);
         free(snapshots);
         texts = false;
      }
   }
   CastwellSDKUnlockHandleState(s);
   if (err != TARN_OK && pending) {
      TarnVMSetConnectResultAndFinish(vm, err);
   } else if (err == TARN_OK && f->vmIsRunning) {
      TarnVMOnTqxInitFinished(vm);
   }
   if (texts) {
      TQXI_ReportEvent(s, TARN_EVENTTYPE_SNAPSHOT_DATA, 0);
   }
}

void TarnZestroUpdateVMProperties(void *vmHandleId, const ZestroResult *result)
{
   static const char *fn = "TarnZestroUpdateVMProperties";
   if (result != nullptr && result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   if (result != nullptr && result->m_status == ZESTRO_STATUS_ERROR) {
      /* A registration that failed at once would fail again: registering
       * anew would never end. */
      Log("%s: the VMAutomation subscription failed: %s\n", fn,
          result->errMsg != nullptr ? result->errMsg : "");
      return;
   }
   CastwellVM *vm = VMOfId(vmHandleId);
   CastwellZestroPair *pair = CastwellVMZestro(vm);
   if (pair == nullptr || pair->online == nullptr) {
      return;
   }
   /* Each registration fires once: the next change needs a new one. */
   ZestroOnlineQuery_VMAutomation(pair->online, TarnZestroUpdateVMProperties, vmHandleId,
                                  nullptr);
   FacetRead *read = new FacetRead{vmHandleId, nullptr};
   ZestroOnlineQuery_VMAutomation(pair->online, OnFacetRead, read, &read->fields);
}

bool TarnZestro_StartPropertyRefresh(CastwellVM *vm)
{
   CastwellZestroPair *pair = CastwellVMZestro(vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   TarnZestro_ClearRefreshFlag(vm);
   if (pair != nullptr && pair->online != nullptr && s != nullptr) {
      ZestroOnlineQuery_VMAutomation(pair->online, TarnZestroUpdateVMProperties,
                                     (void *)(uintptr_t)s->id.load(), nullptr);
   }
   return true;
}

void TarnZestro_ClearRefreshFlag(CastwellVM *vm)
{
   if (vm != nullptr) {
      vm->vmFlags &= ~CASTWELL_VM_ZESTRO_REFRESHED;
   }
}

void TarnZestro_ReleaseHandles(CastwellVM *vm)
{
   CastwellZestroPair *pair = CastwellVMZestro(vm);
   if (pair == nullptr || pair != &vm->ownZestro) {
      return;
   }
   ZestroOnline_Release(pair->online);
   ZestroOffline_Release(pair->offline);
   pair->online = nullptr;
   pair->offline = nullptr;
}

TarnError TarnVM_GetZestroOnline(TarnHandle vmHandle, ZestroOnline **online)
{
   CastwellVM *vm = CastwellVMOfHandle(vmHandle);
   if (vm == nullptr || online == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   CastwellHandleState *s = CastwellVMHandleState(vm);
   CastwellSDKLockHandleState(s);
   CastwellZestroPair *pair = CastwellVMZestro(vm);
   *online = pair != nullptr ? ZestroOnline_AddRef(pair->online) : nullptr;
   CastwellSDKUnlockHandleState(s);
   return *online != nullptr ? (TarnError)TARN_OK : (TarnError)TARN_E_NOT_SUPPORTED;
}

TarnError TarnVM_GetZestroOffline(TarnHandle vmHandle, ZestroOffline **offline)
{
   CastwellVM *vm = CastwellVMOfHandle(vmHandle);
   if (vm == nullptr || offline == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   CastwellHandleState *s = CastwellVMHandleState(vm);
   CastwellSDKLockHandleState(s);
   CastwellZestroPair *pair = CastwellVMZestro(vm);
   *offline = pair != nullptr ? ZestroOffline_AddRef(pair->offline) : nullptr;
   CastwellSDKUnlockHandleState(s);
   return *offline != nullptr ? (TarnError)TARN_OK : (TarnError)TARN_E_NOT_SUPPORTED;
}

TarnHandle TarnVM_OpenZestro(TarnHandle host, ZestroOffline *offline, uint32_t options,
                             TarnEventProc callbackProc, void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      return 0;
   }
   char *path = offline != nullptr ? ZestroOffline_GetTqxPath(offline) : nullptr;
   if (CastwellConfigGetInt(0, "tarn.apiTraceLevel") > 0) {
      char names[1024];
      Log("TarnApiLog: %s (%d, %s, %s, %p, %p) = %d\n", "TarnVM_OpenZestro", (int)host,
          path != nullptr ? path : "(null)", Tarn_VMOpenOptionsToString(names, sizeof names,
                                                                         options),
          (void *)callbackProc, clientData, (int)job);
   }
   TarnVM_OpenImpl(host, path, options, offline, nullptr, 0, nullptr, 0, job);
   free(path);
   return job;
}

} // extern "C"
