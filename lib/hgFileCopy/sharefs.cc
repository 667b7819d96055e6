/*
 * SHAREFS packet layer: header packing and unpacking, reply validation,
 * the session requests, conversions and the process-wide size limits.
 */
#include "hgFileCopy/sharefs.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "config/config.h"

namespace {

struct SizeLimits {
   uint32_t maxPacket;
   uint32_t dataCap;
};

const SizeLimits &Limits()
{
   static std::once_flag once;
   static SizeLimits limits;
   std::call_once(once, [] {
      bool large = Config_GetBool(true, "sharefs.packetSize.large");
      limits.maxPacket = large ? SHAREFS_PACKET_LARGE : SHAREFS_PACKET_LEGACY;
      limits.dataCap = limits.maxPacket - SHAREFS_PACKET_MIN;
   });
   return limits;
}

} // namespace

extern "C" {

void SharefsAttr_Pack(const SharefsAttr *a, uint8_t *out)
{
   memset(out, 0, SHAREFS_ATTR_SIZE);
   Sharefs_Put64(out + 0, a->mask);
   Sharefs_Put32(out + 8, a->type);
   Sharefs_Put64(out + 12, a->size);
   Sharefs_Put64(out + 20, a->creationTime);
   Sharefs_Put64(out + 28, a->accessTime);
   Sharefs_Put64(out + 36, a->writeTime);
   Sharefs_Put64(out + 44, a->attrChangeTime);
   out[52] = a->specialPerms;
   out[53] = a->ownerPerms;
   out[54] = a->groupPerms;
   out[55] = a->otherPerms;
   Sharefs_Put64(out + 56, a->flags);
   Sharefs_Put64(out + 64, a->unused);
   Sharefs_Put32(out + 72, a->userId);
   Sharefs_Put32(out + 76, a->groupId);
   memcpy(out + 80, a->reserved, sizeof a->reserved);
}

void SharefsAttr_Unpack(const uint8_t *in, SharefsAttr *a)
{
   a->mask = Sharefs_Get64(in + 0);
   a->type = Sharefs_Get32(in + 8);
   a->size = Sharefs_Get64(in + 12);
   a->creationTime = Sharefs_Get64(in + 20);
   a->accessTime = Sharefs_Get64(in + 28);
   a->writeTime = Sharefs_Get64(in + 36);
   a->attrChangeTime = Sharefs_Get64(in + 44);
   a->specialPerms = in[52];
   a->ownerPerms = in[53];
   a->groupPerms = in[54];
   a->otherPerms = in[55];
   a->flags = Sharefs_Get64(in + 56);
   a->unused = Sharefs_Get64(in + 64);
   a->userId = Sharefs_Get32(in + 72);
   a->groupId = Sharefs_Get32(in + 76);
   memcpy(a->reserved, in + 80, sizeof a->reserved);
}

void SharefsAttr_PackV1(const SharefsAttr *a, uint8_t *out)
{
   Sharefs_Put32(out + 0, a->type);
   Sharefs_Put64(out + 4, a->size);
   Sharefs_Put64(out + 12, a->creationTime);
   Sharefs_Put64(out + 20, a->accessTime);
   Sharefs_Put64(out + 28, a->writeTime);
   Sharefs_Put64(out + 36, a->attrChangeTime);
   out[44] = a->ownerPerms;
}

void SharefsAttr_UnpackV1(const uint8_t *in, SharefsAttr *a)
{
   memset(a, 0, sizeof *a);
   a->mask = SHAREFS_ATTR_V1_MASK;
   a->type = Sharefs_Get32(in + 0);
   a->size = Sharefs_Get64(in + 4);
   a->creationTime = Sharefs_Get64(in + 12);
   a->accessTime = Sharefs_Get64(in + 20);
   a->writeTime = Sharefs_Get64(in + 28);
   a->attrChangeTime = Sharefs_Get64(in + 36);
   a->ownerPerms = in[44];
}

void SharefsPackHeader(uint8_t version, uint32_t op, uint64_t sessionId, uint32_t requestId,
                       bool withSession, uint8_t *packet, size_t *size)
{
   if (!withSession) {
      Sharefs_Put32(packet, requestId);
      Sharefs_Put32(packet + 4, op);
      *size += SHAREFS_LEGACY_HEADER_SIZE;
      return;
   }
   memset(packet, 0, SHAREFS_HEADER_SIZE);
   packet[0] = version;
   packet[4] = SHAREFS_MARKER;
   Sharefs_Put32(packet + 8, (uint32_t)(*size + SHAREFS_HEADER_SIZE));
   Sharefs_Put32(packet + 12, SHAREFS_HEADER_SIZE);
   Sharefs_Put32(packet + 16, requestId);
   Sharefs_Put32(packet + 20, op);
   Sharefs_Put32(packet + 28, SHAREFS_REQUEST_FLAG);
   Sharefs_Put64(packet + 36, sessionId);
   *size += SHAREFS_HEADER_SIZE;
}

uint32_t SharefsUnpackHeader(const uint8_t *reply, size_t length, uint8_t *version,
                             uint64_t *sessionId, uint32_t *requestId, uint32_t *op,
                             uint32_t *status, uint32_t *flags, uint32_t *information,
                             const uint8_t **payload, size_t *payloadSize)
{
   if (reply == nullptr || length < SHAREFS_HEADER_SIZE ||
       Sharefs_Get32(reply + 4) != SHAREFS_MARKER) {
      return SHAREFS_PROTOCOL_ERROR;
   }
   uint32_t packetSize = Sharefs_Get32(reply + 8);
   uint32_t headerSize = Sharefs_Get32(reply + 12);
   if (packetSize > length || packetSize < headerSize) {
      return SHAREFS_PROTOCOL_ERROR;
   }
   *version = reply[0];
   *requestId = Sharefs_Get32(reply + 16);
   *op = Sharefs_Get32(reply + 20);
   *status = Sharefs_Get32(reply + 24);
   *flags = Sharefs_Get32(reply + 28);
   *information = Sharefs_Get32(reply + 32);
   *sessionId = Sharefs_Get64(reply + 36);
   *payloadSize = packetSize - headerSize;
   *payload = *payloadSize != 0 ? reply + headerSize : nullptr;
   return SHAREFS_SUCCESS;
}

size_t SharefsMinReplySize(uint32_t op)
{
   switch (op) {
   case SHAREFS_OP_OPEN:
   case SHAREFS_OP_READ:
   case SHAREFS_OP_WRITE:
   case SHAREFS_OP_SEARCH_OPEN:
   case SHAREFS_OP_READ_V3:
   case SHAREFS_OP_WRITE_V3:
   case SHAREFS_OP_WRITE_STREAM_V3:
      return 12;
   case SHAREFS_OP_SEARCH_READ:
      return 58;
   case SHAREFS_OP_GETATTR:
      return 53;
   case SHAREFS_OP_GETATTR_V2:
   case SHAREFS_OP_SEARCH_READ_V2:
      return 117;
   case SHAREFS_OP_OPEN_V3:
      return 16;
   case SHAREFS_OP_CREATE_SESSION_V4:
      return 36;
   case SHAREFS_OP_DESTROY_SESSION_V4:
      return 0;
   default:
      return 8;
   }
}

uint32_t SharefsValidateReply(bool withSession, const uint8_t *reply, size_t length,
                              uint32_t expectedOp, uint32_t expectedRequestId,
                              uint64_t sessionId, uint32_t *status, const uint8_t **payload,
                              size_t *payloadSize)
{
   *status = SHAREFS_SUCCESS;
   *payload = nullptr;
   *payloadSize = 0;
   if (reply == nullptr || length < SHAREFS_LEGACY_HEADER_SIZE) {
      return SHAREFS_GENERIC_ERROR;
   }
   const uint8_t *body = nullptr;
   size_t bodySize = 0;
   if (withSession) {
      uint8_t version;
      uint64_t replySession;
      uint32_t requestId, op, flags, information;
      if (SharefsUnpackHeader(reply, length, &version, &replySession, &requestId, &op, status,
                              &flags, &information, &body, &bodySize) != 0) {
         return SHAREFS_PROTOCOL_ERROR;
      }
      if ((flags != 0 && (flags & SHAREFS_REPLY_FLAG) == 0) || op != expectedOp ||
          requestId != expectedRequestId) {
         return SHAREFS_PROTOCOL_ERROR;
      }
      if (op != SHAREFS_OP_CREATE_SESSION_V4 && *status == 0 && replySession != sessionId) {
         return SHAREFS_STALE_SESSION;
      }
   } else {
      if (expectedOp <= 23) {
         body = reply;
         bodySize = length;
      } else if (expectedOp <= 41) {
         bodySize = length - SHAREFS_LEGACY_HEADER_SIZE;
         body = bodySize != 0 ? reply + SHAREFS_LEGACY_HEADER_SIZE : nullptr;
      } else {
         return SHAREFS_PROTOCOL_ERROR;
      }
      *status = Sharefs_Get32(reply + 4);
      if (Sharefs_Get32(reply) != expectedRequestId) {
         return SHAREFS_PROTOCOL_ERROR;
      }
   }
   if (*status != SHAREFS_SUCCESS) {
      return SHAREFS_SUCCESS;
   }
   if (bodySize < SharefsMinReplySize(expectedOp)) {
      return SHAREFS_PROTOCOL_ERROR;
   }
   *payload = body;
   *payloadSize = bodySize;
   return SHAREFS_SUCCESS;
}

void Sharefs_CreateSessionRequest(uint8_t version, uint32_t requestId, uint32_t bufferSize,
                                  uint8_t *packet, size_t *size)
{
   uint32_t max = HGFileCopyGetMaxPacketSize();
   uint8_t *body = packet + SHAREFS_HEADER_SIZE;
   memset(body, 0, 24);
   Sharefs_Put32(body + 4, bufferSize != 0 && bufferSize < max ? bufferSize : max);
   *size = 24;
   SharefsPackHeader(version, SHAREFS_OP_CREATE_SESSION_V4, 0, requestId, true, packet, size);
}

void Sharefs_DestroySessionRequest(uint8_t version, uint64_t sessionId, uint32_t requestId,
                                   uint8_t *packet, size_t *size)
{
   memset(packet + SHAREFS_HEADER_SIZE, 0, 8);
   *size = 8;
   SharefsPackHeader(version, SHAREFS_OP_DESTROY_SESSION_V4, sessionId, requestId, true, packet,
                     size);
}

uint32_t SharefsErrnoToStatus(int err)
{
   switch (err) {
   case 0: return SHAREFS_SUCCESS;
   case EPERM: return SHAREFS_NOT_PERMITTED;
   case ENOENT: return SHAREFS_NO_SUCH_FILE;
   case EBADF: return SHAREFS_INVALID_HANDLE;
   case EACCES: return SHAREFS_ACCESS_DENIED;
   case EEXIST: return SHAREFS_FILE_EXISTS;
   case EXDEV: return SHAREFS_NOT_SAME_DEVICE;
   case ENOTDIR: return SHAREFS_NOT_DIRECTORY;
   case EISDIR: return SHAREFS_FILE_EXISTS;
   case EINVAL: return SHAREFS_INVALID_NAME;
   case ENOSPC: return SHAREFS_NO_SPACE;
   case ENAMETOOLONG: return SHAREFS_NAME_TOO_LONG;
   case ENOTEMPTY: return SHAREFS_NOT_EMPTY;
   case EPROTO: return SHAREFS_PROTOCOL_ERROR;
   case EOPNOTSUPP: return SHAREFS_NOT_SUPPORTED;
   case 102: return SHAREFS_STALE_SESSION;
   case 111: return SHAREFS_TOO_MANY_SESSIONS;
   case 0x7FFFFFFE: return SHAREFS_INVALID_PARAMETER;
   default: return SHAREFS_GENERIC_ERROR;
   }
}

uint64_t Sharefs_TimeToNtTime(int64_t seconds, int64_t nanoseconds)
{
   return (uint64_t)seconds * 10000000u + (uint64_t)(nanoseconds / 100) +
          SHAREFS_NT_EPOCH_OFFSET;
}

int Sharefs_NtTimeToTimespec(struct timespec *out, uint64_t ntTime)
{
   if (ntTime < SHAREFS_NT_EPOCH_OFFSET) {
      out->tv_sec = 0;
      out->tv_nsec = 0;
      return -1;
   }
   uint64_t units = ntTime - SHAREFS_NT_EPOCH_OFFSET;
   out->tv_sec = (time_t)(units / 10000000u);
   out->tv_nsec = (long)(units % 10000000u * 100);
   return 0;
}

int64_t Sharefs_NtTimeToSeconds(uint64_t ntTime)
{
   struct timespec ts;
   Sharefs_NtTimeToTimespec(&ts, ntTime);
   return ts.tv_sec;
}

uint32_t HGFileCopyGetMaxPacketSize(void)
{
   return Limits().maxPacket;
}

uint32_t HGFileCopyGetMaxDataSize(uint32_t packetSize)
{
   uint32_t cap = Limits().dataCap;
   if (packetSize <= SHAREFS_PACKET_MIN) {
      return cap;
   }
   uint32_t data = packetSize - SHAREFS_PACKET_MIN;
   return data < cap ? data : cap;
}

} // extern "C"
