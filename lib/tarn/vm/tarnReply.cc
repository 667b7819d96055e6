/*
 * Reply reception from a VM process (see tarnReply.h).
 */
#include "tarn/vm/tarnReply.h"

#include <stdlib.h>
#include <string.h>

#include "asyncsocket/asyncsocket.h"
#include "tarn/handles/tarnHandle.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "tarn/handles/tarnWire.h"
#include "lock/userlock.h"
#include "log/log.h"

namespace {

constexpr uint8_t kEventFlag = 0x2;
constexpr uint32_t kResponseVmdbCompletion = 0x10;

int Post(CastwellVMConnection *cnx, void *buffer, int length)
{
   if (cnx->postRecv != nullptr) {
      return cnx->postRecv(cnx, buffer, length);
   }
   if (cnx->socket == nullptr) {
      return -1;
   }
   return AsyncSocket_Recv(cnx->socket, buffer, length, CastwellAsyncOp_ReceiveCallback, cnx);
}

/* The VM is gone, deleted or closing. */
bool VmGone(TarnHandle vm)
{
   if (vm == 0) {
      return false;
   }
   CastwellHandleState *s = CastwellSDKGetHandleState(vm, TARN_HANDLETYPE_ANY, nullptr);
   return s == nullptr || (s->flags.load() & 0x3u) != 0;
}

void PostHeader(CastwellVMConnection *cnx)
{
   MXUser_AcquireExclLock(cnx->connectionLock);
   free(cnx->receiving);
   cnx->receiving = nullptr;
   cnx->receivingLength = 0;
   MXUser_ReleaseExclLock(cnx->connectionLock);
   if (cnx->socket == nullptr && cnx->postRecv == nullptr) {
      return;
   }
   cnx->readingHeader = true;
   Post(cnx, cnx->currentHeader, TARN_MSG_HEADER_SIZE);
}

bool HandleReplyTo(CastwellVMConnection *cnx, CastwellAsyncOp *op, uint8_t *message,
                   size_t length, uint32_t responseFlags, TarnError error, TarnError extra);

/* TRUE when the reply asks for the automation connection to be closed. */
bool HandleReply(CastwellVMConnection *cnx, uint8_t *message, size_t length)
{
   static const char *fn = "CastwellReceiveReplyImpl";
   uint64_t cookie = CastwellLe64(message + 23);
   uint32_t responseFlags = CastwellLe32(message + 31);
   TarnError error = CastwellLe32(message + 39);
   TarnError extra = CastwellLe32(message + 43);
   CastwellAsyncOp *op = CastwellAsyncOpFindByCookieRef(cookie);
   if (op == nullptr) {
      Log("%s: no operation for cookie %lu; reply dropped.\n", fn, (unsigned long)cookie);
      return false;
   }
   bool close = HandleReplyTo(cnx, op, message, length, responseFlags, error, extra);
   CastwellAsyncOpRelease(op);
   return close;
}

bool HandleReplyTo(CastwellVMConnection *cnx, CastwellAsyncOp *op, uint8_t *message,
                   size_t length, uint32_t responseFlags, TarnError error, TarnError extra)
{
   static const char *fn = "CastwellReceiveReplyImpl";
   uint64_t cookie = op->cookie;
   Log("%s for %s (%d cookie %lu). Err = %d (%s)\n", fn, Tarn_GetCommandName(op->opCode),
       (int)op->opCode, (unsigned long)cookie, (int)TARN_ERROR_CODE(error),
       Tarn_GetErrorName(error));
   bool closeSocket = false;
   bool powerOp = op->opCode >= 1 && op->opCode <= 3;
   if (powerOp && op->vm != nullptr) {
      TarnVM_UpdatePowerStateAfterPowerOP(static_cast<CastwellVM *>(op->vm), op->opCode, message,
                                          &closeSocket);
   }
   /* Power off and suspend end with the power state, unless their options
    * (the payload's first word) say not to wait for it. */
   uint32_t options = 0;
   if (powerOp && op->payload != nullptr) {
      memcpy(&options, op->payload, sizeof options);
   }
   if (error == 0 && (op->opCode == 1 || op->opCode == 3) && (options & 0x8u) == 0) {
      op->replyReceived = true;
      return closeSocket;
   }
   op->replyReceived = true;
   if ((responseFlags & kResponseVmdbCompletion) != 0 && op->vmdbTracked &&
       !TarnAsyncOpIsCommandFinishedInVmdb(op)) {
      Log("%s: Delaying completion of snapshot command for VMDB.\n", fn);
      op->deferredError = (int32_t)error;
      if (op->opCode == TARN_COMMAND_CREATE_RUNNING_VM_SNAPSHOT && error == 0) {
         MXUser_AcquireExclLock(cnx->connectionLock);
         cnx->currentMessage = message;
         cnx->currentMessageLength = length;
         MXUser_ReleaseExclLock(cnx->connectionLock);
         op->deferredError = (int32_t)TarnVMSnapshotTakeFromReply(op);
         MXUser_AcquireExclLock(cnx->connectionLock);
         cnx->currentMessage = nullptr;
         cnx->currentMessageLength = 0;
         MXUser_ReleaseExclLock(cnx->connectionLock);
      }
      if (op->opCode == 38) {
         CastwellFinishWaitForToolsInGuestAsyncOp(op, error);
      }
      return closeSocket;
   }
   if (op->opCode == 38) {
      CastwellFinishWaitForToolsInGuestAsyncOp(op, error);
      return closeSocket;
   }
   TarnError err = TarnAsyncOpSetTarnError(op, error, extra);
   MXUser_AcquireExclLock(cnx->connectionLock);
   cnx->currentMessage = message;
   cnx->currentMessageLength = length;
   if (cnx->receiving == message) {
      cnx->receiving = nullptr;
      cnx->receivingLength = 0;
   }
   MXUser_ReleaseExclLock(cnx->connectionLock);
   CastwellAsyncOp_FinishAsyncOp(err, op);
   MXUser_AcquireExclLock(cnx->connectionLock);
   if (message != cnx->currentHeader) {
      free(message);
   }
   cnx->currentMessage = nullptr;
   cnx->currentMessageLength = 0;
   MXUser_ReleaseExclLock(cnx->connectionLock);
   return closeSocket;
}

}  // namespace

extern "C" {

void CastwellVMConnection_Init(CastwellVMConnection *cnx, struct AsyncSocket *socket,
                               TarnHandle vmHandle)
{
   memset(static_cast<void *>(cnx), 0, sizeof *cnx);
   cnx->socket = socket;
   cnx->vmHandle = vmHandle;
   cnx->connectionLock = MXUser_CreateExclLock("castwellCnxLock", 0);
}

void CastwellVMConnection_Destroy(CastwellVMConnection *cnx)
{
   free(cnx->receiving);
   cnx->receiving = nullptr;
   CastwellRequestSigner_Free(cnx->signer);
   cnx->signer = nullptr;
   if (cnx->connectionLock != nullptr) {
      MXUser_DestroyExclLock(cnx->connectionLock);
      cnx->connectionLock = nullptr;
   }
}

int CastwellVMConnection_StartReceiving(CastwellVMConnection *cnx)
{
   cnx->readingHeader = true;
   return Post(cnx, cnx->currentHeader, TARN_MSG_HEADER_SIZE);
}

void CastwellAsyncOp_ReceiveCallback(void *buffer, int length, struct AsyncSocket *socket,
                                     void *clientData)
{
   (void)socket;
   CastwellVMConnection *cnx = static_cast<CastwellVMConnection *>(clientData);
   if (VmGone(cnx->vmHandle) || buffer == cnx->drain) {
      /* Bytes for a dead VM are discarded; a closed socket is still seen. */
      Post(cnx, cnx->drain, sizeof cnx->drain);
      return;
   }
   CastwellReceiveReplyImpl(cnx, buffer, length);
}

void CastwellReceiveReplyImpl(CastwellVMConnection *cnx, void *buffer, int length)
{
   (void)buffer;
   if (VmGone(cnx->vmHandle)) {
      return;
   }
   CastwellHandleState *vm =
      cnx->vmHandle != 0 ? CastwellSDKGetHandleState(cnx->vmHandle, TARN_HANDLETYPE_ANY, nullptr)
                         : nullptr;
   CastwellSDKLockHandleState(vm);
   if (cnx->socket == nullptr && cnx->postRecv == nullptr) {
      CastwellSDKUnlockHandleState(vm);
      return;
   }
   uint8_t *message;
   size_t messageLength;
   if (cnx->readingHeader) {
      if (length != TARN_MSG_HEADER_SIZE ||
          TarnMsg_ValidateResponse(cnx->currentHeader, TARN_MSG_HEADER_SIZE) != TARN_OK) {
         Log("%s: invalid reply header dropped.\n", "CastwellReceiveReplyImpl");
         PostHeader(cnx);
         CastwellSDKUnlockHandleState(vm);
         return;
      }
      uint32_t total = CastwellLe32(cnx->currentHeader + 6);
      if (total > TARN_MSG_HEADER_SIZE) {
         uint8_t *rest = static_cast<uint8_t *>(malloc(total));
         if (rest == nullptr) {
            PostHeader(cnx);
            CastwellSDKUnlockHandleState(vm);
            return;
         }
         memcpy(rest, cnx->currentHeader, TARN_MSG_HEADER_SIZE);
         MXUser_AcquireExclLock(cnx->connectionLock);
         cnx->receiving = rest;
         cnx->receivingLength = total;
         MXUser_ReleaseExclLock(cnx->connectionLock);
         cnx->readingHeader = false;
         Post(cnx, rest + TARN_MSG_HEADER_SIZE, (int)(total - TARN_MSG_HEADER_SIZE));
         CastwellSDKUnlockHandleState(vm);
         return;
      }
      message = cnx->currentHeader;
      messageLength = TARN_MSG_HEADER_SIZE;
   } else {
      message = cnx->receiving;
      messageLength = cnx->receivingLength;
      if (message == nullptr ||
          (size_t)length != messageLength - TARN_MSG_HEADER_SIZE) {
         PostHeader(cnx);
         CastwellSDKUnlockHandleState(vm);
         return;
      }
   }
   if ((message[22] & kEventFlag) != 0) {
      MXUser_AcquireExclLock(cnx->connectionLock);
      cnx->currentMessage = message;
      cnx->currentMessageLength = messageLength;
      MXUser_ReleaseExclLock(cnx->connectionLock);
      if (cnx->processEvent != nullptr) {
         cnx->processEvent(cnx, message, messageLength);
      }
      MXUser_AcquireExclLock(cnx->connectionLock);
      cnx->currentMessage = nullptr;
      cnx->currentMessageLength = 0;
      MXUser_ReleaseExclLock(cnx->connectionLock);
   } else if (HandleReply(cnx, message, messageLength) && cnx->socket != nullptr) {
      /* The VM is going: the connection ends as when the VM process
       * closes it, so that the VM is seen off even without a tree. */
      Log("%s: Close VM socket for op.\n", "CastwellReceiveReplyImpl");
      CastwellOnSocketError(0, cnx->socket, reinterpret_cast<void *>((uintptr_t)cnx->vmHandle));
      if (cnx->socket == nullptr) {
         CastwellSDKUnlockHandleState(vm);
         return;
      }
   }
   PostHeader(cnx);
   CastwellSDKUnlockHandleState(vm);
}

void CastwellAsyncOp_ReportProgressFromMessage(CastwellAsyncOp *op, CastwellVMConnection *cnx)
{
   if (op == nullptr || cnx == nullptr) {
      return;
   }
   MXUser_AcquireExclLock(cnx->connectionLock);
   const uint8_t *m = cnx->currentMessage;
   bool fits = m != nullptr && cnx->currentMessageLength >= 71 && CastwellLe32(m + 6) >= 71;
   int64_t total = 0, done = 0;
   if (fits) {
      memcpy(&total, m + 55, sizeof total);
      memcpy(&done, m + 63, sizeof done);
   }
   MXUser_ReleaseExclLock(cnx->connectionLock);
   if (!fits || op->jobHandle == 0) {
      return;
   }
   if (total >= 0) {
      TarnJob_SetProgressTotal(op->jobHandle, total);
   }
   if (done >= 0) {
      TarnJob_SetProgressDone(op->jobHandle, done);
   }
}

}  // extern "C"
