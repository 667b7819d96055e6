/*
 * Fuzzes the reply reception of a VM connection: the input is cut into
 * chunks (a length byte, then that many bytes) that arrive as the socket
 * would deliver them into the receive the state machine has posted.  With
 * bit 0 of the first byte set, every header's cookie is made the one of
 * the operation waiting for a reply, so replies reach a completion that
 * reads progress from the message.
 */
#include <stdint.h>
#include <string.h>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/vm/tarnReply.h"

#include "tarnFuzz.h"

namespace {

uint8_t *wanted = nullptr;
int wantedLength = 0;

int RecordPost(CastwellVMConnection *, void *buffer, int length)
{
   wanted = static_cast<uint8_t *>(buffer);
   wantedLength = length;
   return 0;
}

void Waits(CastwellAsyncOp *) {}

void Complete(TarnError err, CastwellAsyncOp *op, TarnHandle job)
{
   CastwellAsyncOp_ReportProgressFromMessage(op,
                                             static_cast<CastwellVMConnection *>(op->clientData));
   CastwellAsyncOp_GenericCompletion(err, op, job);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CastwellFuzzStartOnce();
   if (size == 0) {
      return 0;
   }
   bool patchCookie = (data[0] & 1) != 0;
   data++;
   size--;
   CastwellVMConnection cnx;
   CastwellVMConnection_Init(&cnx, nullptr, 0);
   cnx.postRecv = RecordPost;
   TarnHandle job = 0;
   CastwellAsyncOp *op = nullptr;
   uint64_t cookie = 0;
   auto startOp = [&] {
      Tarn_ReleaseHandle(job);
      job = 0;
      TarnJob_Create(&job);
      op = CastwellAsyncOp_AllocAsyncOp(22, Waits, Complete, &cnx, nullptr, job);
      cookie = op->cookie;
      CastwellAsyncOp_StartAsyncOp(op);
   };
   startOp();
   CastwellVMConnection_StartReceiving(&cnx);
   int filled = 0;
   while (size > 0) {
      size_t chunk = data[0];
      data++;
      size--;
      if (chunk > size) {
         chunk = size;
      }
      while (chunk > 0 && wanted != nullptr) {
         size_t n = (size_t)(wantedLength - filled);
         if (n > chunk) {
            n = chunk;
         }
         memcpy(wanted + filled, data, n);
         filled += (int)n;
         data += n;
         size -= n;
         chunk -= n;
         if (filled == wantedLength) {
            uint8_t *buffer = wanted;
            int length = wantedLength;
            wanted = nullptr;
            filled = 0;
            if (patchCookie && buffer == cnx.currentHeader) {
               memcpy(buffer + 23, &cookie, sizeof cookie);
            }
            CastwellReceiveReplyImpl(&cnx, buffer, length);
            if (CastwellAsyncOp_FindAsyncOpByCookie(cookie) == nullptr) {
               startOp();
            }
         }
      }
      data += chunk;
      size -= chunk;
   }
   wanted = nullptr;
   CastwellAsyncOp_FlushAsyncOps(false);
   if (CastwellAsyncOp_FindAsyncOpByCookie(cookie) != nullptr) {
      CastwellAsyncOp_FinishAsyncOp(TARN_E_CANCELLED, op);
   }
   Tarn_ReleaseHandle(job);
   CastwellVMConnection_Destroy(&cnx);
   CastwellRunPendingFinalReleases();
   return 0;
}
