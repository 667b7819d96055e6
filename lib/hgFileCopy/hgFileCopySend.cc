/*
 * Host-guest file copy: sending requests and checking their replies.
 */
#include "hgFileCopy/hgFileCopyInt.h"

namespace hgfc {

void HGFileCopyFinish(Session *s, uint32_t status);
void HGFileCopyProcessNextFileInfo(Session *s);
void RunStep(Session *s, Step step);

void PutName(uint8_t *at, const std::string &name)
{
   Sharefs_Put32(at, (uint32_t)name.size());
   memcpy(at + 4, name.data(), name.size());
   at[4 + name.size()] = 0;
}

/* Sends the legacy-form request of size bytes in the packet buffer. */
void HGFileCopySendPacket(Session *s, size_t size, HGFileCopyReplyFunc replyFunc)
{
   uint8_t *req = s->packet;
   s->expectedRequestId = Sharefs_Get32(req);
   s->expectedOp = Sharefs_Get32(req + 4);
   if (!s->useSessionHeader) {
      s->send(req, size, s->sendClientData, replyFunc, s, SHAREFS_TIMEOUT);
      return;
   }
   uint32_t op = s->expectedOp;
   const uint8_t *body = req;
   size_t bodySize = size;
   if (op >= 24 && op <= 40) {
      body = req + SHAREFS_LEGACY_HEADER_SIZE;
      bodySize = size > SHAREFS_LEGACY_HEADER_SIZE ? size - SHAREFS_LEGACY_HEADER_SIZE : 0;
   }
   /* Framed in place: the session header goes in the room before the body
    * (the packet has it before its start), over what lies there, which is
    * put back once the packet is sent (the send function keeps no pointer
    * to it and answers later). */
   uint8_t *framed = const_cast<uint8_t *>(body) - SHAREFS_HEADER_SIZE;
   uint8_t under[SHAREFS_HEADER_SIZE];
   memcpy(under, framed, sizeof under);
   size_t total = bodySize;
   SharefsPackHeader(s->headerVersion, op, s->sessionId, s->expectedRequestId, true, framed,
                     &total);
   s->send(framed, total, s->sendClientData, replyFunc, s, SHAREFS_TIMEOUT);
   memcpy(framed, under, sizeof under);
}

/* Starts a legacy request of op in the packet buffer; returns it. */
uint8_t *Request(Session *s, uint32_t op, size_t size)
{
   memset(s->packet, 0, size);
   Sharefs_Put32(s->packet, SHAREFS_REQUEST_ID);
   Sharefs_Put32(s->packet + 4, op);
   return s->packet;
}

/* FALSE when the copy ended; otherwise the reply's status and payload. */
bool HGFileCopyCheckReply(Session *s, uint32_t transportStatus, const uint8_t *reply, size_t length,
                uint32_t *status, const uint8_t **payload, size_t *payloadSize)
{
   if (transportStatus != 0) {
      HGFileCopyFinish(s, transportStatus);
      return false;
   }
   uint32_t r = SharefsValidateReply(s->useSessionHeader, reply, length, s->expectedOp,
                                     s->expectedRequestId, s->sessionId, status, payload,
                                     payloadSize);
   if (r != 0) {
      HGFileCopyFinish(s, r);
      return false;
   }
   return true;
}




/* Ends the copy with status, leaving message (if any) for the user first. */
void Abort(Session *s, uint32_t status, const char *message)
{
   if (message != nullptr) {
      StoreMessage(s, message);
   }
   HGFileCopyFinish(s, status);
}

void HGFileCopyCreateSessionCB(uint32_t transportStatus, Session *s, const uint8_t *reply,
                               size_t length)
{
   if (transportStatus != 0 || reply == nullptr || length < SHAREFS_LEGACY_HEADER_SIZE) {
      HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
      return;
   }
   if (length < SHAREFS_HEADER_SIZE) {
      uint32_t first = Sharefs_Get32(reply);
      uint32_t status = Sharefs_Get32(reply + 4);
      if (first != 1) {
         HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
         return;
      }
      if (status != SHAREFS_PROTOCOL_ERROR) {
         /* A short reply that claims success is no reply at all. */
         HGFileCopyFinish(s, status != 0 ? status : (uint32_t)SHAREFS_PROTOCOL_ERROR);
         return;
      }
      if (s->packetSize > SHAREFS_PACKET_LEGACY) {
         s->packetSize = SHAREFS_PACKET_LEGACY;
      }
      RunStep(s, s->afterCreate);
      return;
   }
   uint32_t status;
   const uint8_t *body;
   size_t bodySize;
   if (SharefsValidateReply(true, reply, length, SHAREFS_OP_CREATE_SESSION_V4,
                            SHAREFS_REQUEST_ID, 0, &status, &body, &bodySize) != 0) {
      HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
      return;
   }
   if (status != 0) {
      Log("%s: Error (%d)\n", "HGFileCopyCreateSessionCB", (int)status);
      HGFileCopyFinish(s, status);
      return;
   }
   uint32_t size = Sharefs_Get32(body + 12);
   if (size <= SHAREFS_PACKET_MIN) {
      HGFileCopyFinish(s, SHAREFS_PROTOCOL_ERROR);
      return;
   }
   Log("Successfully created the session.\n");
   s->sessionId = Sharefs_Get64(body);
   s->packetSize = size < s->bufferSize ? size : s->bufferSize;
   s->headerVersion = reply[0];
   s->useSessionHeader = true;
   s->sessionExists = true;
   RunStep(s, s->afterCreate);
}

void HGFileCopyCreateSession(Session *s)
{
   size_t size = 0;
   Sharefs_CreateSessionRequest(1, SHAREFS_REQUEST_ID, s->bufferSize, s->packet, &size);
   s->expectedOp = SHAREFS_OP_CREATE_SESSION_V4;
   s->expectedRequestId = SHAREFS_REQUEST_ID;
   s->send(s->packet, size, s->sendClientData, HGFileCopyCreateSessionCB, s, SHAREFS_TIMEOUT);
}

void HGFileCopyDestroySessionCB(uint32_t transportStatus, Session *s, const uint8_t *reply,
                                size_t length)
{
   if (transportStatus == 0) {
      uint32_t status;
      const uint8_t *body;
      size_t bodySize;
      if (SharefsValidateReply(true, reply, length, SHAREFS_OP_DESTROY_SESSION_V4,
                               SHAREFS_REQUEST_ID, s->sessionId, &status, &body,
                               &bodySize) == 0 &&
          status != 0) {
         Log("%s: Error (%d)\n", "HGFileCopyDestroySessionCB", (int)status);
      }
   }
   s->sessionExists = false;
   s->useSessionHeader = false;
   RunStep(s, s->afterDestroy);
}

void HGFileCopyDestroySession(Session *s, Step after)
{
   s->afterDestroy = after;
   size_t size = 0;
   Sharefs_DestroySessionRequest(s->headerVersion, s->sessionId, SHAREFS_REQUEST_ID,
                                 s->packet, &size);
   s->expectedOp = SHAREFS_OP_DESTROY_SESSION_V4;
   s->expectedRequestId = SHAREFS_REQUEST_ID;
   s->send(s->packet, size, s->sendClientData, HGFileCopyDestroySessionCB, s, SHAREFS_TIMEOUT);
}


}  // namespace hgfc
