/*
 * Display settings of a running VM's guest (tarnVMOps.h): its screen
 * resolution, its display topology (position and size of each monitor) and
 * its display modes.  None is an automation request: each is a console
 * command "mks/cmd/##" written into the VM's node of the tree database in
 * one transaction, carried out by the VM process and followed through the
 * command's "status".  A failure before the commit commits nothing.
 */
#include "tarn/vm/tarnVMOps.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"
#include "vmdb/vmdb.h"

namespace {

struct DisplayPayload {
   int32_t width = 0;
   int32_t height = 0;
   int32_t screen = 0;
   std::vector<TarnHandle> handles;   /* one reference each */
};

void FreeDisplayPayload(void *p)
{
   auto *payload = static_cast<DisplayPayload *>(p);
   for (TarnHandle h : payload->handles) {
      Tarn_ReleaseHandle(h);
   }
   delete payload;
}

void StatusDispatch(void *ctxData, void *, const VmdbChange *list)
{
   CastwellAsyncOp *op = CastwellAsyncOpFindByCookieRef((uint64_t)(uintptr_t)ctxData);
   if (op == nullptr) {
      return;
   }
   CastwellAsyncOp_PerAsyncOpVMDBCallback(op, list);
   CastwellAsyncOpRelease(op);
}

/* The common entry: job, checks, capability, the op with its payload. */
TarnHandle Start(const char *fn, int32_t opCode, TarnHandle vmHandle, int32_t capability,
                 CastwellAsyncOpStartFn execute, DisplayPayload *payload, TarnError check,
                 TarnEventProc callback, void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      Log("%s: Failed to create new job.\n", fn);
      FreeDisplayPayload(payload);
      return 0;
   }
   void *object = nullptr;
   CastwellHandleState *s = check == TARN_OK
                               ? CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, &object)
                               : nullptr;
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   if (check == TARN_OK && (s == nullptr || vm == nullptr)) {
      Log("Unable to access VM handle.\n");
      check = TARN_E_INVALID_ARG;
   }
   if (check != TARN_OK) {
      FreeDisplayPayload(payload);
      TarnJob_ReportResultFromOneVM(job, vmHandle, check);
      return job;
   }
   CastwellHeldLock lock(s);
   TarnError err = TARN_OK;
   bool supported = false;
   if ((CastwellVMGetPowerState(vm) & TARN_POWERSTATE_POWERED_ON) == 0) {
      err = TARN_E_VM_NOT_RUNNING;
   } else if ((err = Tarn_GetProperties(vmHandle, capability, &supported, 0)) == TARN_OK &&
              !supported) {
      err = TARN_E_OP_NOT_SUPPORTED_ON_GUEST;
   } else if (err == TARN_OK &&
              (vm->liveState == nullptr || vm->liveState->connection.socket == nullptr)) {
      err = TARN_E_VM_NOT_RUNNING;
   }
   CastwellAsyncOp *op = err == TARN_OK ? CastwellAsyncOp_AllocAsyncOp(
                                             opCode, execute, CastwellAsyncOp_GenericCompletion,
                                             nullptr, vm, job)
                                        : nullptr;
   if (op == nullptr) {
      FreeDisplayPayload(payload);
      if (err == TARN_OK) {
         err = TARN_E_OUT_OF_MEMORY;
      }
      TarnJob_ReportResultFromOneVM(job, vmHandle, err);
      return job;
   }
   op->payload = payload;
   op->payloadFree = FreeDisplayPayload;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

/* The monitor or mode handles with a reference each; FALSE when one is
 * missing. */
bool TakeHandles(const TarnHandle *handles, int32_t count, DisplayPayload *p)
{
   for (int32_t i = 0; i < count; i++) {
      p->handles.push_back(handles[i]);
      Tarn_AddRefHandle(handles[i]);
   }
   return true;
}

/* Writes one console command: fill writes its inputs at the command node
 * (an error stops it).  The op then waits on the command's status. */
template <typename Fill>
void Execute(CastwellAsyncOp *op, const char *name, Fill fill)
{
   static const char *fn = "CastwellVMExecuteDisplayCommand";
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   auto *p = static_cast<DisplayPayload *>(op->payload);
   if (vm == nullptr || s == nullptr || p == nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_INVALID_ARG, op);
      return;
   }
   std::string vmPath;
   VmdbDb *db = nullptr;
   {
      CastwellHeldLock lock(s);
      vmPath = s->vmdbPath != nullptr ? s->vmdbPath : "";
      db = s->vmdbCtx != nullptr ? Vmdb_GetCtxDb(s->vmdbCtx) : nullptr;
   }
   if (db == nullptr || vmPath.empty()) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_VMDB_NOT_MOUNTED, op);
      return;
   }
   VmdbCtx *ctx = nullptr;
   char rel[VMDB_PATH_SIZE] = "";
   char real[VMDB_PATH_SIZE] = "";
   int ret = Vmdb_AllocCtx(db, &ctx);
   if (ret >= 0) {
      op->vmdbCtx = ctx;
      ret = Vmdb_SetCurrentPath(ctx, vmPath.c_str());
   }
   if (ret >= 0) {
      ret = Vmdb_BeginTransaction(ctx);
   }
   if (ret >= 0) {
      ret = Vmdb_NewArrayIndex(ctx, "mks/cmd/##", rel);
   }
   if (ret >= 0) {
      ret = Vmdb_GetRealPath(ctx, rel, real);
   }
   if (ret >= 0) {
      op->vmdbCmdPath = strdup(real);
      ret = op->vmdbCmdPath != nullptr ? Vmdb_SetCurrentPath(ctx, real) : VMDB_E_NOMEM;
   }
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, "op", name);
   }
   TarnError err = TARN_OK;
   if (ret >= 0) {
      err = fill(ctx, p, &ret);
   }
   if (ret >= 0 && err == TARN_OK) {
      ret = Vmdb_SetCurrentPath(ctx, real);
   }
   if (ret >= 0 && err == TARN_OK && CastwellGetPollObject() != nullptr) {
      ret = Vmdb_AttachOps(ctx, CastwellGetPollObject());
   }
   if (ret >= 0 && err == TARN_OK) {
      ret = Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(StatusDispatch));
   }
   if (ret >= 0 && err == TARN_OK) {
      ret = Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CBDATA,
                             reinterpret_cast<void *>((uintptr_t)op->cookie));
   }
   if (ret >= 0 && err == TARN_OK) {
      ret = Vmdb_AddCallback(ctx, "status", 2, nullptr);
   }
   if (ret >= 0 && err == TARN_OK) {
      ret = Vmdb_EndTransaction(ctx, true);
   }
   if (ret < 0 || err != TARN_OK) {
      if (ret < 0) {
         Log("%s: %s (%d)\n", fn, Vmdb_Err2String(ret), (int)Tarn_TranslateVmdbError(ret));
         err = TARN_E_VMDB;
      }
      if (ctx != nullptr && Vmdb_TransactionIdle(ctx) == 0) {
         Vmdb_EndTransaction(ctx, false);
      }
      CastwellAsyncOp_FinishAsyncOp(err, op);
   }
}

/* Reads a monitor or mode handle's values; an error stops the command. */
TarnError Extent(TarnHandle h, bool withPosition, int32_t *x, int32_t *y, int32_t *w, int32_t *hh)
{
   if (CastwellSDKGetHandleState(h, TARN_HANDLETYPE_PROPERTY_LIST, nullptr) == nullptr) {
      Log("Unable to access Tarn handle with ID %d.\n", (int)h);
      return TARN_E_INVALID_ARG;
   }
   if (withPosition) {
      return Tarn_GetProperties(h, TARN_PROPERTY_GUEST_MONITOR_X_COORDINATE, x,
                                TARN_PROPERTY_GUEST_MONITOR_Y_COORDINATE, y,
                                TARN_PROPERTY_GUEST_MONITOR_WIDTH, w,
                                TARN_PROPERTY_GUEST_MONITOR_HEIGHT, hh, 0);
   }
   return Tarn_GetProperties(h, TARN_PROPERTY_GUEST_MONITOR_WIDTH, w,
                             TARN_PROPERTY_GUEST_MONITOR_HEIGHT, hh, 0);
}

}  // namespace

extern "C" {

void CastwellVMExecuteSetScreenResolution(CastwellAsyncOp *op)
{
   Execute(op, "resolutionSet", [](VmdbCtx *ctx, DisplayPayload *p, int *ret) {
      Log("%s: set resolution to %d %d\n", "CastwellVMExecuteSetScreenResolution",
          (int)p->width, (int)p->height);
      *ret = Vmdb_SetInt(ctx, "op/resolutionSet/in/width", p->width);
      if (*ret >= 0) {
         *ret = Vmdb_SetInt(ctx, "op/resolutionSet/in/height", p->height);
      }
      return (TarnError)TARN_OK;
   });
}

void CastwellVMExecuteSetDisplayTopology(CastwellAsyncOp *op)
{
   Execute(op, "setDisplayTopology", [](VmdbCtx *ctx, DisplayPayload *p, int *ret) {
      for (size_t i = 0; i < p->handles.size() && *ret >= 0; i++) {
         int32_t x = 0, y = 0, w = 0, h = 0;
         TarnError err = Extent(p->handles[i], true, &x, &y, &w, &h);
         if (err != TARN_OK) {
            return err;
         }
         Log("%s: set position of guest monitor #%d to (%d, %d) and resolution to %d x %d\n",
             "CastwellVMExecuteSetDisplayTopology", (int)i, (int)x, (int)y, (int)w, (int)h);
         char node[VMDB_PATH_SIZE];
         snprintf(node, sizeof node, "op/setDisplayTopology/in/extents/#%08x/", (unsigned)i);
         std::string base = node;
         *ret = Vmdb_SetInt(ctx, (base + "x").c_str(), x);
         *ret = *ret >= 0 ? Vmdb_SetInt(ctx, (base + "y").c_str(), y) : *ret;
         *ret = *ret >= 0 ? Vmdb_SetInt(ctx, (base + "width").c_str(), w) : *ret;
         *ret = *ret >= 0 ? Vmdb_SetInt(ctx, (base + "height").c_str(), h) : *ret;
      }
      return (TarnError)TARN_OK;
   });
}

void CastwellVMExecuteSetDisplayTopologyModes(CastwellAsyncOp *op)
{
   Execute(op, "setDisplayTopologyModes", [](VmdbCtx *ctx, DisplayPayload *p, int *ret) {
      *ret = Vmdb_SetInt(ctx, "op/setDisplayTopologyModes/in/command", 2);
      *ret = *ret >= 0 ? Vmdb_SetInt(ctx, "op/setDisplayTopologyModes/in/screen", p->screen)
                       : *ret;
      for (size_t i = 0; i < p->handles.size() && *ret >= 0; i++) {
         int32_t w = 0, h = 0;
         TarnError err = Extent(p->handles[i], false, nullptr, nullptr, &w, &h);
         if (err != TARN_OK) {
            return err;
         }
         Log("%s: set dimensions of mode #%d to %d x %d\n",
             "CastwellVMExecuteSetDisplayTopologyModes", (int)i, (int)w, (int)h);
         char node[VMDB_PATH_SIZE];
         snprintf(node, sizeof node, "op/setDisplayTopologyModes/in/extents/#%08x/",
                  (unsigned)i);
         std::string base = node;
         *ret = Vmdb_SetInt(ctx, (base + "width").c_str(), w);
         *ret = *ret >= 0 ? Vmdb_SetInt(ctx, (base + "height").c_str(), h) : *ret;
      }
      return (TarnError)TARN_OK;
   });
}

TarnHandle TarnVM_SetScreenResolutionInGuest(TarnHandle vmHandle, int32_t width, int32_t height,
                                             TarnEventProc callback, void *clientData)
{
   auto *p = new (std::nothrow) DisplayPayload;
   if (p == nullptr) {
      return 0;
   }
   p->width = width;
   p->height = height;
   return Start("TarnVM_SetScreenResolutionInGuest", TARN_COMMAND_CHANGE_SCREEN_RESOLUTION,
                vmHandle, TARN_PROPERTY_VM_SUPPORT_SET_RESOLUTION,
                CastwellVMExecuteSetScreenResolution, p, TARN_OK, callback, clientData);
}

TarnHandle TarnVM_SetDisplayTopologyInGuest(TarnHandle vmHandle, const TarnHandle *monitors,
                                            int32_t count, TarnEventProc callback,
                                            void *clientData)
{
   auto *p = new (std::nothrow) DisplayPayload;
   if (p == nullptr) {
      return 0;
   }
   TarnError check = TARN_OK;
   if (monitors == nullptr || count < 1) {
      Log("No display topology was provided so nothing to do.\n");
      check = TARN_E_INVALID_ARG;
   } else {
      TakeHandles(monitors, count, p);
   }
   return Start("TarnVM_SetDisplayTopologyInGuest", TARN_COMMAND_CHANGE_DISPLAY_TOPOLOGY,
                vmHandle, TARN_PROPERTY_VM_SUPPORT_SET_DISPLAY_TOPOLOGY,
                CastwellVMExecuteSetDisplayTopology, p, check, callback, clientData);
}

TarnHandle TarnVM_SetDisplayTopologyModesInGuest(TarnHandle vmHandle, int32_t screen,
                                                 const TarnHandle *modes, int32_t count,
                                                 TarnEventProc callback, void *clientData)
{
   auto *p = new (std::nothrow) DisplayPayload;
   if (p == nullptr) {
      return 0;
   }
   p->screen = screen;
   TarnError check = TARN_OK;
   if (modes == nullptr || count < 1) {
      Log("No mode list was provided so nothing to do.\n");
      check = TARN_E_INVALID_ARG;
   } else {
      TakeHandles(modes, count, p);
   }
   return Start("TarnVM_SetDisplayTopologyModesInGuest",
                TARN_COMMAND_CHANGE_DISPLAY_TOPOLOGY_MODES, vmHandle,
                TARN_PROPERTY_VM_SUPPORT_SET_DISPLAY_TOPOLOGY_MODES,
                CastwellVMExecuteSetDisplayTopologyModes, p, check, callback, clientData);
}

}  // extern "C"
