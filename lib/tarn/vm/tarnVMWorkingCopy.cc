/*
 * The VM type's working-copy hooks (class-record slots 14-16 and 18): a
 * working copy of a mounted VM owns one "setCfgState" command in the VM's
 * tree ("cmd/#<k>/op/setCfgState"), written inside the copy's transaction;
 * the save commits it, the host services apply it and write the command's
 * status, and the status watch ends the request and continues the save.
 *
 * The request is a whole configuration: the VM's published
 * "tqx/cfgState/val" is copied into "in/val" when the copy is made and the
 * property writes overlay it (the owner of the configuration refuses a
 * partial one).  The copy reads the tree through a context of its own (a
 * clone of its original's), so the two never share one context.
 *
 * With the Zestro road on, the request is a node "tmp/setCfgStateReq/#<k>"
 * instead: a VM process that runs applies a copy of it through its
 * VmhsBridge facet (its completion continues the save), otherwise the VM's
 * offline handle applies it at once.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "tarn/vm/tarnDevice.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/vm/tarnZestro.h"
#include "tarn/handles/tarnTranslate.h"
#include "log/log.h"
#include "text/msgList.h"
#include "text/msgfmt.h"
#include "msg/msg.h"
#include "vmdb/vmdb.h"
#include "zestro/zestro.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineRPC.h"

namespace {

std::atomic<int32_t> workingCopiesMade{0};


/* Host-services form of the request node: a new command below the VM. */
TarnError SetupRequestVmhs(CastwellHandleState *c)
{
   VmdbCtx *ctx = c->workingVmdbCtx;
   char rel[VMDB_PATH_SIZE];
   char real[VMDB_PATH_SIZE];
   int ret = Vmdb_NewArrayIndex(ctx, "cmd/##", rel);
   if (ret >= 0) {
      ret = Vmdb_GetRealPath(ctx, rel, real);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(ctx, real);
   }
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, "op", "setCfgState");
   }
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(ctx, "op/setCfgState");
   }
   char request[VMDB_PATH_SIZE];
   if (ret >= 0) {
      ret = Vmdb_GetCurrentPath(ctx, request);
   }
   if (ret >= 0) {
      c->setCfgStatePath = strdup(request);
      ret = c->setCfgStatePath != nullptr ? 0 : VMDB_E_NOMEM;
   }
   if (ret >= 0) {
      ret = Vmdb_AddCallback(ctx, "../../status", 3,
                             reinterpret_cast<void *>(CastwellVMSetConfigVMDBCallback));
   }
   if (ret < 0) {
      Log("%s: failed to setup working copy, %s.\n", "TarnSetupVmWorkingCopyVmhs",
          Vmdb_Err2String(ret));
      return TARN_E_VMDB;
   }
   return TARN_OK;
}

/* The Zestro road's copies of working-copy requests, by copy handle. */
std::mutex zestroCopiesLock;
std::map<TarnHandle, std::string> zestroCopies;

bool ZestroRoad(CastwellVM *vm)
{
   return TarnZestro_IsEnabled() && CastwellVMZestro(vm) != nullptr;
}

/* Zestro form of the request node: a node of its own below the VM. */
TarnError SetupRequestZestro(CastwellHandleState *c)
{
   VmdbCtx *ctx = c->workingVmdbCtx;
   char rel[VMDB_PATH_SIZE];
   char real[VMDB_PATH_SIZE];
   int ret = Vmdb_NewArrayIndex(ctx, "tmp/setCfgStateReq/#", rel);
   if (ret >= 0) {
      ret = Vmdb_GetRealPath(ctx, rel, real);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(ctx, real);
   }
   if (ret >= 0) {
      c->setCfgStatePath = strdup(real);
      ret = c->setCfgStatePath != nullptr ? 0 : VMDB_E_NOMEM;
   }
   if (ret < 0) {
      Log("%s: failed to setup working copy, %s.\n", "TarnSetupVmWorkingCopyZestro",
          Vmdb_Err2String(ret));
      return TARN_E_VMDB;
   }
   return TARN_OK;
}

/* The outcome of the offline handle's bridge call. */
struct OfflineOutcome {
   bool called = false;
   int32_t code = 0;
   uint32_t status = 0;
   std::string text;
};

void KeepOfflineOutcome(void *clientData, const ZestroResult *result)
{
   auto *o = static_cast<OfflineOutcome *>(clientData);
   if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   o->called = true;
   o->status = result->m_status;
   o->code = result->code;
   if (result->m_status == ZESTRO_STATUS_ERROR) {
      char *text = Msg_FormatList(result->msgList);
      o->text = text != nullptr ? text : "";
      free(text);
   }
}

}  // namespace

extern "C" {

void TarnDiscardVmWorkingCopyZestro(CastwellHandleState *c)
{
   if (c == nullptr) {
      return;
   }
   std::string copy;
   {
      std::lock_guard<std::mutex> g(zestroCopiesLock);
      auto it = zestroCopies.find(c->id.load());
      if (it != zestroCopies.end()) {
         copy = it->second;
         zestroCopies.erase(it);
      }
   }
   VmdbCtx *ctx = c->workingVmdbCtx;
   for (const std::string &path : {std::string(c->setCfgStatePath != nullptr ? c->setCfgStatePath : ""), copy}) {
      if (path.empty() || ctx == nullptr) {
         continue;
      }
      int ret = Vmdb_Unset(ctx, path.c_str());
      if (ret < 0) {
         Log("%s: %s\n", "TarnDiscardVmWorkingCopyZestro", Vmdb_Err2String(ret));
      }
   }
   free(c->setCfgStatePath);
   c->setCfgStatePath = nullptr;
}

void TarnVmZestroSetCfgStateOnlineCompleteReq(void *copyHandle, const ZestroResult *result)
{
   static const char *fn = "TarnVmZestroSetCfgStateOnlineCompleteReq";
   if (result == nullptr || result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   TarnHandle id = (TarnHandle)(uintptr_t)copyHandle;
   CastwellHandleState *c = CastwellSDKGetHandleState(id, TARN_HANDLETYPE_VM, nullptr);
   if (c == nullptr) {
      return;
   }
   CastwellSDKLockHandleState(c);
   TarnError err = TARN_OK;
   if (result->m_status == ZESTRO_STATUS_ERROR) {
      char *text = Msg_FormatList(result->msgList);
      if (text != nullptr && text[0] != '\0') {
         Log("%s: %s\n", fn, text);
      }
      free(text);
      const MsgList *m = result->msgList;
      if (result->code == -44 && m != nullptr && m->id != nullptr &&
          strcmp(m->id, "msg.zestro.transport.vmdb") == 0 && m->numArgs > 0 && m->args != nullptr &&
          m->args[0].type == MSGFMT_ARG_INT32) {
         Log("%s: %s\n", fn, Vmdb_Err2String(m->args[0].v.signed32));
      }
      err = TARN_E_VMDB;
   }
   TarnDiscardVmWorkingCopyZestro(c);
   TQXI_ContinueHandleAsyncSave(c, err);
   CastwellSDKUnlockHandleState(c);
   Tarn_ReleaseHandle(id);
}

int TarnVmZestroSetCfgStateOnline(CastwellHandleState *c)
{
   static const char *fn = "TarnVmZestroSetCfgStateOnline";
   CastwellVM *vm = CastwellVMOfHandleState(c);
   CastwellZestroPair *pair = CastwellVMZestro(vm);
   if (pair == nullptr || pair->online == nullptr) {
      Log("%s: Zestro online subsystem down!\n", fn);
      return -14;
   }
   char vmNode[VMDB_PATH_SIZE];
   char rel[VMDB_PATH_SIZE];
   int ret = VmdbUtil_InstantiatePath(c->setCfgStatePath, "/vm/#/", vmNode);
   if (ret >= 0) {
      ret = VmdbUtil_GetRelPath(c->setCfgStatePath, vmNode, rel);
   }
   VmdbCtx *first = nullptr;
   VmdbCtx *second = nullptr;
   if (ret >= 0) {
      ret = Vmdb_CloneCtx(c->workingVmdbCtx, 15, &first);
   }
   if (ret >= 0) {
      ret = Vmdb_CloneCtx(c->workingVmdbCtx, 15, &second);
   }
   if (ret >= 0) {
      ret = Vmdb_BeginTransaction(second);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(first, vmNode);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(second, vmNode);
   }
   char node[VMDB_PATH_SIZE] = "";
   char real[VMDB_PATH_SIZE] = "";
   if (ret >= 0) {
      ret = Vmdb_NewArrayIndex(second, "tqx/zestro/setCfgStateReq/#", node);
   }
   if (ret >= 0) {
      ret = Vmdb_GetRealPath(second, node, real);
   }
   std::string copy = real;
   if (ret >= 0) {
      if (copy.empty() || copy.back() != '/') {
         copy += '/';
      }
      std::string source = std::string(rel);
      if (!source.empty() && source.back() != '/') {
         source += '/';
      }
      ret = Vmdb_CopyTree(first, second, (source + "in").c_str(), (copy + "in").c_str());
   }
   if (ret >= 0) {
      ret = Vmdb_EndTransaction(second, true);
   }
   if (ret < 0) {
      Log("%s: failed to set config state, %s.\n", fn, Vmdb_Err2String(ret));
      if (second != nullptr && Vmdb_TransactionIdle(second) == 0) {
         Vmdb_EndTransaction(second, false);
      }
      Vmdb_FreeCtx(first);
      Vmdb_FreeCtx(second);
      return ret;
   }
   {
      std::lock_guard<std::mutex> g(zestroCopiesLock);
      zestroCopies[c->id.load()] = copy;
   }
   Vmdb_FreeCtx(first);
   Vmdb_FreeCtx(second);
   /* The completion's reference on the copy. */
   Tarn_AddRefHandle(c->id.load());
   std::string relative = copy.substr(strlen(vmNode));
   ZestroOnlineRPC_VmhsBridgeSetCfgState(pair->online, TarnVmZestroSetCfgStateOnlineCompleteReq,
                                         (void *)(uintptr_t)c->id.load(), relative.c_str());
   return 0;
}

void TarnDiscardVmWorkingCopyVmhs(CastwellHandleState *c)
{
   if (c == nullptr || c->setCfgStatePath == nullptr) {
      return;
   }
   VmdbCtx *ctx = c->workingVmdbCtx;
   int ret = ctx != nullptr ? Vmdb_SetCurrentPath(ctx, c->setCfgStatePath) : VMDB_E_INVALIDARG;
   if (ret >= 0) {
      Vmdb_RemoveCallback(ctx, "../../status",
                          reinterpret_cast<void *>(CastwellVMSetConfigVMDBCallback));
      char command[VMDB_PATH_SIZE];
      ret = Vmdb_GetRealPath(ctx, "../..", command);
      if (ret >= 0) {
         ret = Vmdb_LocalArrayUnset(ctx, command, true);
      }
   }
   if (ret < 0) {
      Log("%s: %s\n", "TarnDiscardVmWorkingCopyVmhs", Vmdb_Err2String(ret));
   }
   free(c->setCfgStatePath);
   c->setCfgStatePath = nullptr;
}

static TarnError InitWorkingCopy(CastwellHandleState *o, CastwellHandleState *c);

TarnError TarnVM_InitWorkingCopy(CastwellHandleState *o, CastwellHandleState *c, void *)
{
   TarnError err = InitWorkingCopy(o, c);
   CastwellVM *vm = err != TARN_OK ? CastwellVMOfHandleState(c) : nullptr;
   if (vm != nullptr) {
      /* A copy that failed is released as a handle of its own: it must not
       * take the shared objects of its original with it. */
      vm->keyRing = nullptr;
      vm->engine.dataFileKey = nullptr;
      vm->engine.connection = &vm->ownLiveState.connection;
      vm->liveState = &vm->ownLiveState;
      vm->zestro = &vm->ownZestro;
      vm->hostBackend = nullptr;
   }
   return err;
}

static TarnError InitWorkingCopy(CastwellHandleState *o, CastwellHandleState *c)
{
   static const char *fn = "TarnVM_InitWorkingCopy";
   CastwellVM *source = CastwellVMOfHandleState(o);
   if (source == nullptr || c == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   Log("%s. originalHandle = %d, handleId = %d\n", fn, (int)o->id.load(), (int)c->id.load());
   Log("countCreateVMWorkingCopy = %d\n", (int)(workingCopiesMade.fetch_add(1) + 1));

   CastwellVM *vm = static_cast<CastwellVM *>(calloc(1, sizeof(CastwellVM)));
   if (vm == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   new (&vm->ownLiveState.powerState) CastwellAtomicInt32(0);
   vm->engine.handleState = c;
   vm->engine.connection = source->engine.connection;
   vm->engine.dataFileKey = source->engine.dataFileKey;
   vm->engine.nonce = source->engine.nonce;
   vm->engine.signedRequestCount = source->engine.signedRequestCount;
   vm->openOptions = source->openOptions;
   vm->supportedFeatures = source->supportedFeatures;
   vm->encryptionType = source->encryptionType;
   vm->hostBackend = source->hostBackend;
   vm->keyRing = source->keyRing;
   vm->liveState = source->liveState;
   vm->zestro = source->zestro;
   vm->snapshotCacheMode = source->snapshotCacheMode;
   vm->snapshotTreeModTime = -1;
   c->typeObject = vm;
   if (o->hostHandle != 0 && c->hostHandle == 0) {
      c->hostHandle = o->hostHandle;
      Tarn_AddRefHandle(c->hostHandle);
   }
   TarnPropertyList_Clone(&source->runtimeProperties, &vm->runtimeProperties, false);
   if (source->path != nullptr && (vm->path = strdup(source->path)) == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   if (c->configPath == nullptr && o->configPath != nullptr) {
      free(CastwellSwapConfigPath(c, strdup(o->configPath)));
   }
   if (c->xmlFile != nullptr) {
      TarnError err = CastwellVMLoadFromFile(c, vm);
      if (err != TARN_OK) {
         return err;
      }
   }

   /* The copy reads the VM's configuration as the last device refresh
    * froze it, through the record it shares with its original. */
   if (o->vmdbCtx != nullptr && o->vmdbPath != nullptr && c->vmdbCtx == nullptr) {
      if (CastwellVMSharedVmdbContext(o) == nullptr &&
          CastwellVMCreateSharedVmdbContext(o) != TARN_OK) {
         return TARN_E_VMDB;
      }
      auto *shared = CastwellVMSharedVmdbContext(o);
      CastwellSharedVmdbContextAddRef(shared);
      vm->sharedVmdbContext = shared;
      c->vmdbCtx = shared->ctx;
      c->vmdbCtxLock = shared->lock;
   }
   if (c->vmdbCtx != nullptr && c->workingVmdbCtx != nullptr && c->vmdbPath != nullptr) {
      VmdbCtx *working = c->workingVmdbCtx;
      if (Vmdb_SetCtxParam(working, VMDB_CTXPARAM_CBDATA,
                           reinterpret_cast<void *>((uintptr_t)c->id.load())) < 0) {
         return TARN_E_VMDB;
      }
      if (VmdbPollOps *ops = CastwellGetPollObject()) {
         /* The status watch runs on the API's poll threads. */
         if (Vmdb_AttachOps(working, ops) < 0) {
            return TARN_E_VMDB;
         }
      }
      if (Tarn_GetDebugLevels().apiTraceLevel > 8) {
         Log("%s : snapshoted read vmdb tree %stqx/cfgState\n", fn, c->vmdbPath);
      }
      int32_t generation = -1;
      std::string vmPath = c->vmdbPath;
      if (Vmdb_SetCurrentPath(working, vmPath.c_str()) < 0 ||
          Vmdb_SetCurrentPath(o->vmdbCtx, vmPath.c_str()) < 0 ||
          Vmdb_GetInt(o->vmdbCtx, "tqx/cfgState/val/generationNo", &generation) < 0) {
         return TARN_E_VMDB;
      }
      TarnError err = ZestroRoad(vm) ? SetupRequestZestro(c) : SetupRequestVmhs(c);
      if (err != TARN_OK) {
         return err;
      }
      std::string request = c->setCfgStatePath;
      if (Vmdb_CopyTree(o->vmdbCtx, working, (vmPath + "tqx/cfgState/val").c_str(),
                        (request + "in/val").c_str()) < 0 ||
          Vmdb_SetCurrentPath(working, request.c_str()) < 0 ||
          Vmdb_SetInt(working, "in/val/generationNo", generation) < 0) {
         return TARN_E_VMDB;
      }
   }

   for (size_t i = 0; i < source->deviceHandles.count; i++) {
      TarnHandle device = 0;
      TarnError err = TQXI_CreateLocalWorkingCopyOfHandle(source->deviceHandles.items[i], 0,
                                                          nullptr, c, &device);
      if (err != TARN_OK) {
         Log("%s: failed to TQXI_CreateLocalWorkingCopyOfHandle() of a device, err %lu\n", fn,
             (unsigned long)err);
         return err;
      }
      CastwellIntArray &a = vm->deviceHandles;
      if (a.count == a.capacity) {
         size_t capacity = a.capacity == 0 ? 4 : a.capacity * 2;
         void *grown = realloc(a.items, capacity * sizeof(int32_t));
         if (grown == nullptr) {
            Tarn_ReleaseHandle(device);
            return TARN_E_OUT_OF_MEMORY;
         }
         a.items = static_cast<int32_t *>(grown);
         a.capacity = capacity;
      }
      a.items[a.count++] = (int32_t)device;
   }
   return TARN_OK;
}

TarnError TarnVM_DiscardWorkingCopy(CastwellHandleState *c)
{
   CastwellVM *vm = CastwellVMOfHandleState(c);
   if (vm == nullptr) {
      return TARN_OK;
   }
   Tarn_ReleaseHandle(c->hostHandle);
   c->hostHandle = 0;
   vm->hostBackend = nullptr;
   for (size_t i = 0; i < vm->deviceHandles.count; i++) {
      TarnHandle device = (TarnHandle)vm->deviceHandles.items[i];
      if (CastwellIsValidHandle(device)) {
         TarnError err = Tarn_DiscardWorkingCopy(device);
         if (err != TARN_OK) {
            return err;
         }
      }
      Tarn_ReleaseHandle(device);
   }
   vm->deviceHandles.count = 0;
   for (size_t i = 0; i < vm->extraHandles[0].count; i++) {
      Tarn_ReleaseHandle((TarnHandle)vm->extraHandles[0].items[i]);
   }
   vm->extraHandles[0].count = 0;
   for (size_t i = 0; i < vm->extraHandles[1].count; i++) {
      TarnHandle h = (TarnHandle)vm->extraHandles[1].items[i];
      CastwellMarkHandleDeleted(h);
      Tarn_ReleaseHandle(h);
   }
   vm->extraHandles[1].count = 0;
   for (CastwellIntArray *a : {&vm->deviceHandles, &vm->extraHandles[0], &vm->extraHandles[1]}) {
      free(a->items);
      a->items = nullptr;
      a->capacity = 0;
   }
   if (c->workingVmdbCtx != nullptr && Vmdb_TransactionIdle(c->workingVmdbCtx) == 0) {
      Vmdb_EndTransaction(c->workingVmdbCtx, false);
   }
   return TARN_OK;
}

TarnError TarnVM_Save(CastwellHandleState *c, int commit, bool *pending)
{
   static const char *fn = "TarnVM_Save";
   *pending = false;
   if (CastwellVMOfHandleState(c) == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (!commit) {
      return TARN_OK;
   }
   if (c->workingVmdbCtx == nullptr || c->setCfgStatePath == nullptr) {
      /* Nothing was collected in the tree: the commit step has nothing to
       * wait for. */
      return TARN_OK;
   }
   CastwellVM *vm = CastwellVMOfHandleState(c);
   bool zestro = ZestroRoad(vm);
   Log("%s. Call Vmdb_EndTransaction\n", fn);
   int ret = Vmdb_EndTransaction(c->workingVmdbCtx, true);
   if (ret < 0) {
      Log("%s: %s\n", fn, Vmdb_Err2String(ret));
      if (zestro) {
         TarnDiscardVmWorkingCopyZestro(c);
      } else {
         TarnDiscardVmWorkingCopyVmhs(c);
      }
      return TARN_E_VMDB;
   }
   if (!zestro) {
      /* The host services run the command; its status watch finishes. */
      *pending = true;
      return TARN_OK;
   }
   CastwellZestroPair *pair = CastwellVMZestro(vm);
   if (pair->online != nullptr && ZestroOnline_IsConnected(pair->online)) {
      if (TarnVmZestroSetCfgStateOnline(c) >= 0) {
         *pending = true;
         return TARN_OK;
      }
      if (c->workingVmdbCtx != nullptr && c->setCfgStatePath != nullptr) {
         TarnDiscardVmWorkingCopyZestro(c);
      }
      return TARN_E_VMDB;
   }
   OfflineOutcome outcome;
   std::string request = c->setCfgStatePath;
   if (pair->offline == nullptr ||
       !ZestroOffline_VmhsBridgeSetCfgState(pair->offline, KeepOfflineOutcome, &outcome,
                                            request.c_str()) ||
       !outcome.called || outcome.status != ZESTRO_STATUS_DONE) {
      if (!outcome.text.empty()) {
         Log("%s: %s\n", "TarnVmZestroSetCfgStateOffline", outcome.text.c_str());
      }
      TarnDiscardVmWorkingCopyZestro(c);
      return !outcome.called || outcome.code < 0 || pair->offline == nullptr
                ? (TarnError)TARN_E_VMDB
                : (TarnError)TARN_OK;
   }
   TarnDiscardVmWorkingCopyZestro(c);
   return TARN_OK;
}

void CastwellVMSetConfigVMDBCallback(void *object, void *changes)
{
   static const char *fn = "CastwellVMSetConfigVMDBCallback";
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   CastwellHandleState *c = CastwellVMHandleState(vm);
   if (c == nullptr || c->workingVmdbCtx == nullptr || c->setCfgStatePath == nullptr) {
      return;
   }
   VmdbCtx *ctx = c->workingVmdbCtx;
   for (const VmdbChange *ch = static_cast<const VmdbChange *>(changes); ch != nullptr;
        ch = ch->next) {
      if (ch->kind != 1) {
         continue;
      }
      char status[256] = "";
      if (Vmdb_SetCurrentPath(ctx, c->setCfgStatePath) < 0 ||
          Vmdb_Get(ctx, "../../status", status, sizeof status) < 0) {
         continue;
      }
      TarnError result;
      if (strcasecmp(status, "done") == 0) {
         if (Tarn_GetDebugLevels().apiTraceLevel > 8) {
            Log("%s: setConfig operation completed.\n", fn);
         }
         bool warnings = false;
         if (Vmdb_GetBool(ctx, "../../status/done/warningsPosted", &warnings) >= 0 && warnings) {
            c->warningsPosted = 1;
         }
         result = TARN_OK;
      } else if (strcasecmp(status, "error") == 0) {
         char message[512] = "";
         if (Vmdb_Get(ctx, "../../status/error/errMsg", message, sizeof message) < 0) {
            message[0] = '\0';
         }
         Log("%s: setConfig operation failed (%s).\n", fn, message);
         result = TARN_E_VMDB;
      } else {
         continue;
      }
      TarnDiscardVmWorkingCopyVmhs(c);
      TQXI_ContinueHandleAsyncSave(c, result);
      return;
   }
}

TarnError TarnVM_ReloadState(CastwellHandleState *s, bool *pending)
{
   if (pending != nullptr) {
      *pending = false;
   }
   CastwellVM *vm = CastwellVMOfHandleState(s);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   CastwellHandleState *copy = s->workingCopy;
   if (copy != nullptr && copy->changeState != 0 && copy->changeState != 6) {
      Log("%s. Ignore call while we are in the middle of saving state\n", "TarnVM_ReloadState");
      return TARN_OK;
   }
   CastwellHostRecord *host = CastwellGetHostRecord(s->hostHandle);
   if (host == nullptr || host->inUse == 0) {
      return TARN_OK;
   }
   if (s->xmlFile == nullptr) {
      return TARN_OK;
   }
   TarnError err = CastwellVMLoadFromFile(s, vm);
   return err != TARN_OK ? err : TarnVM_UpdateDevices(s->id.load());
}

}  // extern "C"
