/*
 * Named devices of a running VM: connecting, disconnecting and asking
 * whether one is connected (tarnVMOps.h).  Each is one automation
 * request the VM process answers; the guest tools are not involved.
 */
#include "tarn/vm/tarnVMOps.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnMsg.h"
#include "tarnMsg/tarnShared.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"

namespace {

/* Capability bit of a VM object that connecting named devices needs. */
constexpr int32_t kNamedDevicesSupported = 8;

void Put32(std::vector<uint8_t> *out, uint32_t v)
{
   const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
   out->insert(out->end(), p, p + 4);
}

/* The common road: job, name checks, VM, capability, request.  */
TarnHandle Send(const char *fn, int32_t opCode, TarnHandle vmHandle, const char *name,
                const std::vector<uint8_t> &body, bool needsCapability,
                CastwellAsyncOpCompletionFn finish, TarnEventProc callback, void *clientData)
{
   TarnHandle job = TarnJob_CreateJobWithCallback(callback, clientData);
   if (job == 0) {
      TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
      return 0;
   }
   if (name == nullptr) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   if (!TarnMsg_IsValidString(name)) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_UTF8_STRING);
      return job;
   }
   CastwellHandleState *s = nullptr;
   CastwellVM *vm = CastwellVMResolveForJob(job, vmHandle, &s);
   if (vm == nullptr) {
      return job;
   }
   CastwellHeldLock lock(s);
   if (needsCapability && (vm->supportedFeatures & kNamedDevicesSupported) == 0) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_NOT_SUPPORTED);
      return job;
   }
   if (body.size() > TARN_MSG_MAX_REQUEST) {
      TarnJob_ReportResultFromOneVM(job, vmHandle, TARN_E_INVALID_ARG);
      return job;
   }
   CastwellAsyncOp *op = CastwellAsyncOp_AllocAsyncOp(opCode, CastwellAsyncOp_SendMsgToTQX,
                                                      finish, nullptr, vm, job);
   CastwellVMLiveState *live = vm->liveState;
   TarnMsgRequest *req =
      CastwellVMAllocLiveRequest(op, live, TARN_MSG_HEADER_SIZE + body.size(), opCode);
   if (req == nullptr) {
      return CastwellVMFailOutOfMemory(op, job, vmHandle);
   }
   memcpy(reinterpret_cast<uint8_t *>(req) + TARN_MSG_HEADER_SIZE, body.data(), body.size());
   op->requestMsg = reinterpret_cast<uint8_t *>(req);
   op->requestLength = req->common.totalLength;
   CastwellAsyncOp_StartAsyncOp(op);
   return job;
}

}  // namespace

extern "C" {

TarnHandle TarnVM_ConnectNamedDevice(TarnHandle vmHandle, const char *deviceName, bool connect,
                                     TarnEventProc callback, void *clientData)
{
   std::vector<uint8_t> body;
   if (deviceName != nullptr) {
      Put32(&body, 0);
      body.push_back(connect ? 1 : 0);
      Put32(&body, (uint32_t)strlen(deviceName));
      body.insert(body.end(), deviceName, deviceName + strlen(deviceName) + 1);
   }
   return Send("TarnVM_ConnectNamedDevice", TARN_COMMAND_CONNECT_DEVICE, vmHandle, deviceName,
               body, true, CastwellAsyncOp_GenericCompletion, callback, clientData);
}

TarnHandle TarnVM_IsNamedDeviceConnected(TarnHandle vmHandle, const char *deviceName,
                                         TarnEventProc callback, void *clientData)
{
   std::vector<uint8_t> body;
   if (deviceName != nullptr) {
      Put32(&body, 0);
      Put32(&body, (uint32_t)strlen(deviceName));
      body.insert(body.end(), deviceName, deviceName + strlen(deviceName) + 1);
   }
   return Send("TarnVM_IsNamedDeviceConnected", TARN_COMMAND_IS_DEVICE_CONNECTED, vmHandle,
               deviceName, body, false, CastwellFinishIsNamedDeviceConnected, callback,
               clientData);
}

void CastwellFinishIsNamedDeviceConnected(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   bool connected = false;
   if (err == TARN_OK) {
      uint8_t *bytes = nullptr;
      size_t length = 0;
      if (op->vm == nullptr ||
          !CastwellVMCopyCurrentReply(static_cast<CastwellVM *>(op->vm), &bytes, &length) ||
          length < 56) {
         err = TARN_E_INVALID_MESSAGE_HEADER;
      } else {
         connected = bytes[TARN_MSG_HEADER_SIZE] != 0;
      }
      free(bytes);
   }
   TarnJob_ReportBoolResultFromOneVM(job, op->vmHandle, err,
                                     TARN_PROPERTY_JOB_RESULT_DEVICE_CONNECTED,
                                     err == TARN_OK && connected);
}

}  // extern "C"
