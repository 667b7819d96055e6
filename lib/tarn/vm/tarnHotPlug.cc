/*
 * Hot plug and hot device operations (tarnHotPlug.h).
 */
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "tarn/vm/tarnDevice.h"
#include "tarn/host/tarnHost.h"
#include "tarn/vm/tarnHotPlug.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/vm/tarnVMOps.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"
#include "vmdb/vmdb.h"

struct CastwellHotDeviceRecord {
   int32_t opCode;
   int32_t deviceType;
   bool scsi;
   bool sata;
   int32_t adapter;
   int32_t target;
   TarnHandle job;          /* a reference; 0 once reported */
   bool replyArrived;
};

namespace {

using HeldLock = CastwellHeldLock;

constexpr const char kDevicePath[] = "tqx/cfgState/val/dev";

/* The fields of a hot device operation (its payload). */
struct HotDeviceFields {
   int32_t deviceType = 0;
   bool scsi = false;
   bool sata = false;
   int32_t adapter = -1;
   int32_t target = -1;
   bool waitInVMDB = false;
   CastwellHotDeviceRecord *record = nullptr;
   bool addressKnown = false;   /* set without a reply by the VM class */
};

/* The pending records of a VM, newest first. */
using RecordList = std::vector<CastwellHotDeviceRecord *>;

RecordList *Records(CastwellVM *vm, bool make)
{
   if (vm->hotDeviceOps == nullptr && make) {
      vm->hotDeviceOps = new RecordList();
   }
   return static_cast<RecordList *>(vm->hotDeviceOps);
}

bool OnList(CastwellVM *vm, const CastwellHotDeviceRecord *r)
{
   RecordList *list = Records(vm, false);
   if (list == nullptr || r == nullptr) {
      return false;
   }
   for (CastwellHotDeviceRecord *each : *list) {
      if (each == r) {
         return true;
      }
   }
   return false;
}

void PutLe32(std::vector<uint8_t> *out, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      out->push_back((uint8_t)(v >> (8 * i)));
   }
}

void PutLe64(std::vector<uint8_t> *out, uint64_t v)
{
   for (int i = 0; i < 8; i++) {
      out->push_back((uint8_t)(v >> (8 * i)));
   }
}

uint32_t Le32(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void FreeFields(void *payload)
{
   delete static_cast<HotDeviceFields *>(payload);
}

/* The property list behind a handle (0: none), or an error. */
TarnError ListOf(TarnHandle handle, TarnPropertyList **list, CastwellHandleState **state)
{
   *list = nullptr;
   *state = nullptr;
   if (handle == 0) {
      return TARN_OK;
   }
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_PROPERTY_LIST,
                                                      &object);
   if (s == nullptr || object == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *list = static_cast<TarnPropertyList *>(object);
   *state = s;
   return TARN_OK;
}

TarnError Serialize(TarnHandle handle, std::vector<uint8_t> *bytes)
{
   bytes->clear();
   TarnPropertyList *list = nullptr;
   CastwellHandleState *s = nullptr;
   TarnError err = ListOf(handle, &list, &s);
   if (err != TARN_OK || list == nullptr) {
      return err;
   }
   HeldLock l(s);
   char *buffer = nullptr;
   size_t size = 0;
   err = TarnPropertyList_Serialize(list, false, &size, &buffer);
   if (err == TARN_OK) {
      bytes->assign(buffer, buffer + size);
   }
   free(buffer);
   return err;
}

int32_t ListInt(TarnPropertyList *list, int32_t id, int32_t absent)
{
   int32_t v = absent;
   if (list == nullptr || TarnPropertyList_GetInteger(list, id, 0, &v) != TARN_OK) {
      return absent;
   }
   return v;
}

struct Request {
   const char *fn;
   int32_t opCode;
   std::vector<uint8_t> body;
   TarnError check = TARN_OK;
   CastwellAsyncOpStartFn execute = CastwellAsyncOp_SendViaVMClass;
   CastwellAsyncOpCompletionFn finish = CastwellAsyncOp_GenericCompletion;
   HotDeviceFields *fields = nullptr;   /* handed to the op */
};

/* The common entry: job, VM, the socket, the op and its request. */
TarnHandle Send(Request &r, TarnHandle vmHandle, TarnEventProc callbackProc, void *clientData)
{
   std::unique_ptr<HotDeviceFields> fields(r.fields);
   TarnHandle job = TarnJob_CreateJobWithCallback(callbackProc, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", r.fn);
      return 0;
   }
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, &object);
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   if (s == nullptr || vm == nullptr || vm->liveState == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_LOG_ERROR(TARN_E_INVALID_ARG, "%s", r.fn));
      return job;
   }
   HeldLock l(s);
   if (r.check != TARN_OK) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, r.check);
      return job;
   }
   CastwellVMLiveState *live = vm->liveState;
   if (live->connection.socket == nullptr) {
      Log("VM is not running, return TARN_E_VM_NOT_RUNNING\n");
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_VM_NOT_RUNNING);
      return job;
   }
   if (TARN_MSG_HEADER_SIZE + r.body.size() > TARN_MSG_MAX_REQUEST) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   CastwellAsyncOp *op =
      CastwellAsyncOp_AllocAsyncOp(r.opCode, r.execute, r.finish, nullptr, vm, job);
   if (op == nullptr) {
      return CastwellVMFailOutOfMemory(nullptr, job, vmHandle);
   }
   op->payload = fields.release();
   op->payloadFree = op->payload != nullptr ? FreeFields : nullptr;
   TarnMsgRequest *req =
      CastwellVMAllocLiveRequest(op, live, TARN_MSG_HEADER_SIZE + r.body.size(), r.opCode);
   if (req == nullptr) {
      return CastwellVMFailOutOfMemory(op, job, vmHandle);
   }
   if (!r.body.empty()) {
      memcpy(reinterpret_cast<uint8_t *>(req) + TARN_MSG_HEADER_SIZE, r.body.data(),
             r.body.size());
   }
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   if (r.opCode == TARN_COMMAND_HOT_PLUG_COMMIT_BATCH) {
      vm->remountComplete = 0;
   }
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

TarnHandle SendValue(const char *fn, int32_t opCode, TarnHandle vmHandle, uint32_t value,
                     CastwellAsyncOpCompletionFn finish, TarnEventProc callbackProc,
                     void *clientData)
{
   Request r;
   r.fn = fn;
   r.opCode = opCode;
   PutLe32(&r.body, value);
   r.finish = finish;
   return Send(r, vmHandle, callbackProc, clientData);
}

/* A request whose op watches the VM's device tree for the device's change:
 * the fields it returns are the request's. */
HotDeviceFields *DeviceRequest(Request &r, const char *fn, int32_t opCode, int32_t deviceType)
{
   r.fn = fn;
   r.opCode = opCode;
   r.execute = CastwellStartHotDeviceOp;
   r.finish = TarnVM_HotDeviceCompletion;
   HotDeviceFields *f = new HotDeviceFields();
   f->deviceType = deviceType;
   r.fields = f;
   return f;
}

/* Called with the list's lock held. */
void ReadControllerType(TarnPropertyList *list, HotDeviceFields *f)
{
   int32_t ctlr = ListInt(list, TARN_PROPERTY_DEVICE_CONTROLLER_TYPE, -1);
   f->scsi = ctlr == TARN_CTLR_TYPE_SCSI;
   f->sata = ctlr == TARN_CTLR_TYPE_SATA;
}

void LogOp(const char *what, const HotDeviceFields *f, const CastwellAsyncOp *op)
{
   const CastwellHotDeviceRecord *r = f->record;
   Log("Castwell: %s (%d). jobHandle=%d, deviceType=%d, scsiDevice=%d, sataDevice=%d, "
       "adapter#=%d, target#=%d, vmdbJobState=%p, waitForChangeInVMDB=%d\n",
       what, (int)op->opCode, (int)op->jobHandle, (int)f->deviceType, f->scsi ? 1 : 0,
       f->sata ? 1 : 0, (int)f->adapter, (int)f->target, (const void *)r, f->waitInVMDB ? 1 : 0);
}

void CompleteRecord(CastwellVM *vm, CastwellHotDeviceRecord *r, TarnError err)
{
   Log("Castwell: complete in VMDB for hot device op. jobHandle=%d, deviceType=%d, "
       "scsiDevice=%d, sataDevice=%d, adapter#=%d, target#=%d, vmdbJobState=%p, err=%d\n",
       (int)r->job, (int)r->deviceType, r->scsi ? 1 : 0, r->sata ? 1 : 0, (int)r->adapter,
       (int)r->target, (const void *)r, (int)err);
   if ((CastwellGetConnectOptions() & TARN_HOSTOPTION_HOT_DEVICE_OPS_DONT_UPDATE) == 0) {
      TarnVM_UpdateDevices(CastwellVMHandleState(vm)->id.load());
   }
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (r->job != 0) {
      TarnJob_ReportResultFromOneVM(r->job, s->id.load(), err);
      Tarn_ReleaseHandle(r->job);
   } else {
      TQXI_ReportEvent(s, TARN_EVENTTYPE_HOT_DEVICE_OP_DONE, 0);
   }
   delete r;
}

void RemoveWatch(CastwellVM *vm)
{
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s->vmdbCtx != nullptr && s->vmdbPath != nullptr &&
       Vmdb_SetCurrentPath(s->vmdbCtx, s->vmdbPath) >= 0) {
      Vmdb_RemoveCallback(s->vmdbCtx, kDevicePath,
                          reinterpret_cast<void *>(CastwellVMHotDeviceVMDBCallback));
   }
}

}  // namespace

extern "C" {

void CastwellAsyncOp_SendViaVMClass(CastwellAsyncOp *op)
{
   /* The VM class record's command slot when it has one, else the VM
    * process over the automation socket. */
   CastwellAsyncOp_SendViaBackend(op);
}

void CastwellHotDeviceSetAddress(CastwellAsyncOp *op, int32_t adapter, int32_t target)
{
   HotDeviceFields *f = op != nullptr ? static_cast<HotDeviceFields *>(op->payload) : nullptr;
   if (f != nullptr) {
      f->adapter = adapter;
      f->target = target;
      f->addressKnown = true;
   }
}

TarnHandle TarnVM_HotPlugBeginBatch(TarnHandle vmHandle, uint32_t options,
                                    TarnEventProc callbackProc, void *clientData)
{
   return SendValue("TarnVM_HotPlugBeginBatch", TARN_COMMAND_HOT_PLUG_BEGIN_BATCH, vmHandle,
                    options, CastwellAsyncOp_GenericCompletion, callbackProc, clientData);
}

TarnHandle TarnVM_HotPlugCommitBatch(TarnHandle vmHandle, uint8_t flag,
                                     TarnEventProc callbackProc, void *clientData)
{
   return SendValue("TarnVM_HotPlugCommitBatch", TARN_COMMAND_HOT_PLUG_COMMIT_BATCH, vmHandle,
                    flag != 0 ? 1 : 0, CastwellFinishFsrPossibleAsyncOp, callbackProc,
                    clientData);
}

TarnHandle TarnVM_HotPlugCPU(TarnHandle vmHandle, uint32_t value, TarnEventProc callbackProc,
                             void *clientData)
{
   return SendValue("TarnVM_HotPlugCPU", TARN_COMMAND_HOT_PLUG_CPU, vmHandle, value,
                    CastwellAsyncOp_GenericCompletion, callbackProc, clientData);
}

TarnHandle TarnVM_HotPlugMemory(TarnHandle vmHandle, uint32_t value,
                                TarnEventProc callbackProc, void *clientData)
{
   return SendValue("TarnVM_HotPlugMemory", TARN_COMMAND_HOT_PLUG_MEMORY, vmHandle, value,
                    CastwellAsyncOp_GenericCompletion, callbackProc, clientData);
}

TarnHandle TarnVM_HotChangeMonitorType(TarnHandle vmHandle, uint32_t value,
                                       TarnEventProc callbackProc, void *clientData)
{
   return SendValue("TarnVM_HotChangeMonitorType", TARN_COMMAND_HOT_CHANGE_MONITOR_TYPE,
                    vmHandle, value, CastwellAsyncOp_GenericCompletion, callbackProc, clientData);
}

TarnHandle TarnVM_HotExtendDisk(TarnHandle vmHandle, uint32_t options, const char *diskPath,
                                int32_t adapterNumber, int32_t targetNumber, uint64_t newSize,
                                TarnEventProc callbackProc, void *clientData)
{
   Request r;
   r.fn = "TarnVM_HotExtendDisk";
   r.opCode = TARN_COMMAND_HOT_EXTEND_DISK;
   r.finish = TarnVM_HotDeviceCompletion;
   if (diskPath == nullptr) {
      r.check = TARN_E_INVALID_ARG;
   } else if (!TarnMsg_IsValidString(diskPath)) {
      r.check = TARN_E_INVALID_UTF8_STRING;
   } else {
      size_t length = strlen(diskPath) + 1;
      PutLe32(&r.body, options);
      PutLe32(&r.body, (uint32_t)length);
      PutLe32(&r.body, (uint32_t)adapterNumber);
      PutLe32(&r.body, (uint32_t)targetNumber);
      PutLe64(&r.body, newSize);
      r.body.insert(r.body.end(), diskPath, diskPath + length);
   }
   HotDeviceFields *f = new HotDeviceFields();
   f->deviceType = CASTWELL_HOT_EXTEND_DISK_DEVICE_TYPE;
   f->scsi = true;
   f->adapter = adapterNumber;
   f->target = targetNumber;
   r.fields = f;
   return Send(r, vmHandle, callbackProc, clientData);
}

TarnHandle TarnVM_HotAddDevice(TarnHandle vmHandle, int32_t deviceType,
                               TarnHandle devicePropertyList, uint32_t value,
                               TarnHandle secondPropertyList, TarnEventProc callbackProc,
                               void *clientData)
{
   Request r;
   HotDeviceFields *f =
      DeviceRequest(r, "TarnVM_HotAddDevice", TARN_COMMAND_HOT_ADD_DEVICE, deviceType);
   TarnPropertyList *list = nullptr;
   CastwellHandleState *ls = nullptr;
   TarnPropertyList *second = nullptr;
   CastwellHandleState *ss = nullptr;
   std::vector<uint8_t> a, b;
   r.check = ListOf(devicePropertyList, &list, &ls);
   if (r.check == TARN_OK) {
      r.check = ListOf(secondPropertyList, &second, &ss);
   }
   if (r.check == TARN_OK && list != nullptr) {
      HeldLock l(ls);
      ReadControllerType(list, f);
   }
   if (r.check == TARN_OK) {
      r.check = Serialize(devicePropertyList, &a);
   }
   if (r.check == TARN_OK) {
      r.check = Serialize(secondPropertyList, &b);
   }
   PutLe32(&r.body, (uint32_t)deviceType);
   PutLe32(&r.body, (uint32_t)a.size());
   PutLe32(&r.body, value);
   PutLe32(&r.body, (uint32_t)b.size());
   r.body.insert(r.body.end(), a.begin(), a.end());
   r.body.insert(r.body.end(), b.begin(), b.end());
   return Send(r, vmHandle, callbackProc, clientData);
}

TarnHandle TarnVM_HotRemoveDevice(TarnHandle vmHandle, int32_t deviceType,
                                  TarnHandle devicePropertyList, TarnEventProc callbackProc,
                                  void *clientData)
{
   Request r;
   HotDeviceFields *f =
      DeviceRequest(r, "TarnVM_HotRemoveDevice", TARN_COMMAND_HOT_REMOVE_DEVICE, deviceType);
   TarnPropertyList *list = nullptr;
   CastwellHandleState *ls = nullptr;
   std::vector<uint8_t> a;
   r.check = ListOf(devicePropertyList, &list, &ls);
   if (r.check == TARN_OK && list != nullptr) {
      HeldLock l(ls);
      ReadControllerType(list, f);
      f->adapter = ListInt(list, TARN_PROPERTY_DEVICE_CONTROLLER_BUSNUM, -1);
      f->target = ListInt(list, TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM, -1);
   }
   if (r.check == TARN_OK) {
      r.check = Serialize(devicePropertyList, &a);
   }
   PutLe32(&r.body, (uint32_t)deviceType);
   PutLe32(&r.body, (uint32_t)a.size());
   r.body.insert(r.body.end(), a.begin(), a.end());
   return Send(r, vmHandle, callbackProc, clientData);
}

void CastwellStartHotDeviceOp(CastwellAsyncOp *op)
{
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   HotDeviceFields *f = static_cast<HotDeviceFields *>(op->payload);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (s != nullptr && f != nullptr) {
      HeldLock l(s);
      if (s->vmdbCtx != nullptr && s->vmdbPath != nullptr) {
         RecordList *list = Records(vm, true);
         bool watching = !list->empty();
         if (!watching && Vmdb_SetCurrentPath(s->vmdbCtx, s->vmdbPath) >= 0 &&
             Vmdb_AddCallback(s->vmdbCtx, kDevicePath, 3,
                              reinterpret_cast<void *>(CastwellVMHotDeviceVMDBCallback)) >= 0) {
            watching = true;
         }
         if (watching && op->jobHandle != 0) {
            CastwellHotDeviceRecord *r = new CastwellHotDeviceRecord{
               op->opCode, f->deviceType, f->scsi, f->sata, f->adapter, f->target, 0, false};
            Tarn_AddRefHandle(op->jobHandle);
            r->job = op->jobHandle;
            list->insert(list->begin(), r);
            f->record = r;
            f->waitInVMDB = true;
            LogOp("Start hot device op", f, op);
         }
      }
   }
   CastwellAsyncOp_SendViaVMClass(op);
}

void TarnVM_HotDeviceCompletion(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   static const char *fn = "TarnVM_HotDeviceCompletion";
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   HotDeviceFields *f = static_cast<HotDeviceFields *>(op->payload);
   CastwellHandleState *s = CastwellVMHandleState(vm);
   if (vm == nullptr || f == nullptr || s == nullptr) {
      CastwellAsyncOp_GenericCompletion(err, op, job);
      return;
   }
   HeldLock l(s);
   CastwellHotDeviceRecord *r = OnList(vm, f->record) ? f->record : nullptr;
   if (r != nullptr) {
      r->replyArrived = true;
      if (op->opCode == TARN_COMMAND_HOT_ADD_DEVICE && err == TARN_OK && f->addressKnown) {
         r->adapter = f->adapter;
         r->target = f->target;
      } else if (op->opCode == TARN_COMMAND_HOT_ADD_DEVICE && err == TARN_OK) {
         std::vector<uint8_t> m = castwellvm::Reply(op);
         if (m.size() < TARN_MSG_HEADER_SIZE + 8) {
            err = TARN_E_INVALID_MESSAGE_HEADER;
         } else {
            r->adapter = f->adapter = (int32_t)Le32(m.data() + TARN_MSG_HEADER_SIZE);
            r->target = f->target = (int32_t)Le32(m.data() + TARN_MSG_HEADER_SIZE + 4);
            Log("%s: Received from TQX targetNum = %d\n", fn, (int)r->target);
         }
      }
      Log("Castwell: tqx returned for hot device op (%d). jobHandle=%d, deviceType=%d, "
          "scsiDevice=%d, sataDevice=%d, adapter#=%d, target#=%d, vmdbJobState=%p, "
          "waitForChangeInVMDB=%d, err=%d\n",
          (int)op->opCode, (int)job, (int)f->deviceType, f->scsi ? 1 : 0, f->sata ? 1 : 0,
          (int)f->adapter, (int)f->target, (const void *)r, f->waitInVMDB ? 1 : 0, (int)err);
   }
   if (!f->waitInVMDB || r == nullptr) {
      if ((CastwellGetConnectOptions() & TARN_HOSTOPTION_HOT_DEVICE_OPS_DONT_UPDATE) == 0) {
         TarnVM_UpdateDevices(CastwellVMHandleState(vm)->id.load());
      }
      CastwellAsyncOp_GenericCompletion(err, op, job);
      return;
   }
   CastwellVMFinishHotDeviceOpInVMDB(vm, r, err);
   if (op->opCode == TARN_COMMAND_HOT_REMOVE_DEVICE && OnList(vm, r) && r->job != 0) {
      /* The reply is in but the device is still listed: the job completes
       * now, the record when the device has gone. */
      TarnJob_ReportResultFromOneVM(r->job, s->id.load(), err);
      Tarn_ReleaseHandle(r->job);
      r->job = 0;
   }
}

void CastwellVMFinishHotDeviceOpInVMDB(CastwellVM *vm, CastwellHotDeviceRecord *given,
                                       TarnError err)
{
   static const char *fn = "CastwellVMFinishHotDeviceOpInVMDB";
   RecordList *list = Records(vm, false);
   if (list == nullptr) {
      return;
   }
   RecordList all;
   all.swap(*list);
   for (CastwellHotDeviceRecord *r : all) {
      bool complete = false;
      if (!r->replyArrived) {
         complete = false;
      } else if (err == TARN_OK) {
         bool exists = TarnVM_IsDevicePresent(vm, r->deviceType, r->scsi, r->sata, r->adapter,
                                              r->target);
         Log("%s: deviceExists = %s, deviceType = %d, scsiDevice = %s, sataDevice = %s, "
             "adapterNum = %d, targetNum = %d\n",
             fn, exists ? "TRUE" : "FALSE", (int)r->deviceType, r->scsi ? "TRUE" : "FALSE",
             r->sata ? "TRUE" : "FALSE", (int)r->adapter, (int)r->target);
         complete = r->opCode == TARN_COMMAND_HOT_ADD_DEVICE ? exists : !exists;
      } else {
         complete = given == nullptr || given == r;
      }
      if (complete) {
         CompleteRecord(vm, r, err);
      } else {
         list->push_back(r);
      }
   }
   if (list->empty()) {
      RemoveWatch(vm);
   }
}

void CastwellVMHotDeviceVMDBCallback(void *object, void *)
{
   CastwellVM *vm = static_cast<CastwellVM *>(object);
   if (vm != nullptr) {
      CastwellVMFinishHotDeviceOpInVMDB(vm, nullptr, TARN_OK);
   }
}

void CastwellVMFreeHotDeviceOps(CastwellVM *vm)
{
   RecordList *list = Records(vm, false);
   if (list == nullptr) {
      return;
   }
   if (!list->empty()) {
      RemoveWatch(vm);
   }
   for (CastwellHotDeviceRecord *r : *list) {
      if (r->job != 0) {
         TarnJob_ReportResultFromOneVM(r->job, 0, TARN_E_CANCELLED);
         Tarn_ReleaseHandle(r->job);
      }
      delete r;
   }
   delete list;
   vm->hotDeviceOps = nullptr;
}

void CastwellFinishFsrPossibleAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   static const char *fn = "CastwellFinishFsrPossibleAsyncOp";
   CastwellVM *vm = static_cast<CastwellVM *>(op->vm);
   Log("%s: asyncOpType = %s (%d), jobHandle = %d, err = %ld\n", fn,
       Tarn_GetCommandName(op->opCode), (int)op->opCode, (int)job, (long)err);
   if (err != TARN_OK || vm == nullptr || vm->liveState == nullptr) {
      CastwellAsyncOp_GenericCompletion(err, op, job);
      return;
   }
   if (op->opCode == TARN_COMMAND_HOT_PLUG_COMMIT_BATCH) {
      /* Without a reply the VM class record said whether a remount follows. */
      std::vector<uint8_t> m;
      if (op->replyReceived) {
         m = castwellvm::Reply(op);
      }
      bool remount = (op->flags & CASTWELL_ASYNCOP_REMOUNT_FOLLOWS) != 0 ||
                     (m.size() >= TARN_MSG_HEADER_SIZE &&
                      (Le32(m.data() + 31) & CASTWELL_RESPONSE_REMOUNT_FOLLOWS) != 0);
      if (!remount) {
         CastwellAsyncOp_GenericCompletion(TARN_OK, op, job);
         return;
      }
   }
   CastwellHandleState *s = CastwellVMHandleState(vm);
   HeldLock l(s);
   if (!vm->remountComplete) {
      if (job != 0 && Tarn_AddRefHandle(job) == TARN_OK) {
         Tarn_ReleaseHandle(vm->remountJob);
         vm->remountJob = job;
      }
      Log("%s: delay the job completion for a FSRremount completion, asyncOpType = (%s) %d\n",
          fn, Tarn_GetCommandName(op->opCode), (int)op->opCode);
      return;
   }
   vm->remountComplete = 0;
   Log("%s: finish the job as a remount completion event is found, asyncOpType = (%s) %d\n", fn,
       Tarn_GetCommandName(op->opCode), (int)op->opCode);
   CastwellAsyncOp_GenericCompletion(TARN_OK, op, job);
}

}  // extern "C"
