/*
 * Frames and the messages inside them, the part both sides share: one
 * header check, one field locator, one frame builder, and the conversion
 * between message lists and the msg field of ZestroTransportStatus.
 *
 * Every received header is checked by ZestroTransportValidateHeader before
 * a byte of payload is allocated; the lengths are summed in 64 bits, so a
 * sum that would wrap in 32 bits cannot slip under the cap.
 */
#include "zestroTransport/zestroTransportInt.h"

#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "text/msgfmt.h"
#include "core/safeAlloc.h"
#include "zestro/zestroMessage.h"
#include "zestro/zestroSchema.h"

namespace {

ZestroTransportOnlineOps gOnlineOps;

}  // namespace

extern "C" {

void ZestroTransport_SetOnlineOps(const ZestroTransportOnlineOps *ops)
{
   if (ops == nullptr) {
      gOnlineOps = ZestroTransportOnlineOps{};
   } else {
      gOnlineOps = *ops;
   }
}

ZestroOnline *ZestroTransportOnlineAddRef(ZestroOnline *online)
{
   if (online != nullptr && gOnlineOps.addRef != nullptr) {
      return gOnlineOps.addRef(online);
   }
   return online;
}

void ZestroTransportOnlineRelease(ZestroOnline *online)
{
   if (online != nullptr && gOnlineOps.release != nullptr) {
      gOnlineOps.release(online);
   }
}

void ZestroTransportOnlineSetState(ZestroOnline *online, int32_t state, ZestroResult *result)
{
   if (online != nullptr && gOnlineOps.setConnectionState != nullptr) {
      gOnlineOps.setConnectionState(online, state, result);
   }
}

bool ZestroTransportOnlineStarted(ZestroTransport *transport, ZestroOnline *online,
                                  ZestroResult *result, ZestroCallback completion,
                                  void *clientData)
{
   if (online == nullptr || gOnlineOps.transportStarted == nullptr) {
      return false;
   }
   gOnlineOps.transportStarted(transport, online, result, completion, clientData);
   return true;
}

uint64_t ZestroTransportPayloadLength(const ZestroTransportHeader *header)
{
   uint64_t sum = 0;
   const uint64_t lengths[] = {header->deviceLength, header->commandLength, header->opIdLength,
                               header->dataLength};
   for (uint64_t length : lengths) {
      if (__builtin_add_overflow(sum, length, &sum)) {
         return UINT64_MAX;
      }
   }
   return sum;
}

bool ZestroTransportValidateHeader(const ZestroTransportHeader *header, uint64_t payloadLength)
{
   if (header->opcode > ZESTRO_TRANSPORT_OP_MAX) {
      Warning("ZestroTransport: op type (%lu) is out of range\n", (unsigned long)header->opcode);
      return false;
   }
   if (header->deviceLength > ZESTRO_TRANSPORT_MAX_DEVICE) {
      Warning("ZestroTransport: device field length (%lu) is too long\n",
              (unsigned long)header->deviceLength);
      return false;
   }
   if (header->commandLength > ZESTRO_TRANSPORT_MAX_COMMAND) {
      Warning("ZestroTransport: cmd field length (%lu) is too long\n",
              (unsigned long)header->commandLength);
      return false;
   }
   if (header->opIdLength > ZESTRO_TRANSPORT_MAX_OPID) {
      Warning("ZestroTransport: opID field length (%lu) is too long\n",
              (unsigned long)header->opIdLength);
      return false;
   }
   if (header->dataLength > payloadLength) {
      Warning("ZestroTransport: data field length (%lu) is too long\n",
              (unsigned long)header->dataLength);
      return false;
   }
   if (payloadLength > ZESTRO_TRANSPORT_MAX_PAYLOAD) {
      Warning("ZestroTransport: payload length (%lu) is too long\n",
              (unsigned long)payloadLength);
      return false;
   }
   return true;
}

void ZestroTransportReadHeader(const uint8_t *bytes, ZestroTransportHeader *header)
{
   memcpy(header, bytes, sizeof *header);
}

bool ZestroTransportCheckHeader(const uint8_t *buf, ZestroTransportHeader *header,
                                uint32_t *payloadLength)
{
   ZestroTransportReadHeader(buf, header);
   uint64_t length = ZestroTransportPayloadLength(header);
   if (!ZestroTransportValidateHeader(header, length)) {
      return false;
   }
   *payloadLength = (uint32_t)length;
   return true;
}

bool ZestroTransportLocateFields(const ZestroTransportHeader *header, const uint8_t *payload,
                                 ZestroTransportFields *fields)
{
   *fields = ZestroTransportFields{};
   const uint8_t *at = payload;
   const char **texts[] = {&fields->device, &fields->command, &fields->opId};
   const uint64_t lengths[] = {header->deviceLength, header->commandLength, header->opIdLength};
   for (size_t i = 0; i < 3; i++) {
      if (lengths[i] == 0) {
         continue;
      }
      if (at[lengths[i] - 1] != '\0') {
         return false;
      }
      *texts[i] = (const char *)at;
      at += lengths[i];
   }
   if (header->dataLength > 0) {
      fields->data = at;
      fields->dataLength = header->dataLength;
   }
   return true;
}

uint8_t *ZestroTransportBuildFrame(uint64_t opcode, uint64_t sequence, const char *device,
                                   const char *command, const char *opId, const void *data,
                                   size_t dataLength, size_t *frameLength)
{
   uint8_t *slot = nullptr;
   uint8_t *frame = ZestroTransportBuildFrameSlot(opcode, sequence, device, command, opId,
                                                  data != nullptr ? dataLength : 0, &slot,
                                                  frameLength);
   if (frame != nullptr && data != nullptr && dataLength > 0) {
      memcpy(slot, data, dataLength);
   }
   return frame;
}

namespace {

/* A frame of dataLength bytes of data: its header and the bytes before the
 * data (header, device, command, opId) written into a buffer of room bytes
 * more than those; NULL when the frame would break a limit. */
uint8_t *BuildHead(uint64_t opcode, uint64_t sequence, const char *device, const char *command,
                   const char *opId, size_t dataLength, size_t room, size_t *headLength,
                   size_t *frameLength)
{
   ZestroTransportHeader header = {};
   header.opcode = opcode;
   header.sequence = sequence;
   header.deviceLength = device != nullptr ? strlen(device) + 1 : 0;
   header.commandLength = command != nullptr ? strlen(command) + 1 : 0;
   header.opIdLength = opId != nullptr ? strlen(opId) + 1 : 0;
   header.dataLength = dataLength;
   uint64_t payload = ZestroTransportPayloadLength(&header);
   if (payload > ZESTRO_TRANSPORT_MAX_PAYLOAD ||
       header.deviceLength > ZESTRO_TRANSPORT_MAX_DEVICE ||
       header.commandLength > ZESTRO_TRANSPORT_MAX_COMMAND ||
       header.opIdLength > ZESTRO_TRANSPORT_MAX_OPID) {
      return nullptr;
   }
   size_t total = ZESTRO_TRANSPORT_HEADER_SIZE + (size_t)payload;
   size_t head = total - dataLength;
   uint8_t *frame = (uint8_t *)malloc(head + room);
   if (frame == nullptr) {
      return nullptr;
   }
   memcpy(frame, &header, sizeof header);
   uint8_t *at = frame + ZESTRO_TRANSPORT_HEADER_SIZE;
   const void *parts[] = {device, command, opId};
   const uint64_t lengths[] = {header.deviceLength, header.commandLength, header.opIdLength};
   for (size_t i = 0; i < 3; i++) {
      if (lengths[i] > 0) {
         memcpy(at, parts[i], (size_t)lengths[i]);
         at += lengths[i];
      }
   }
   *headLength = head;
   *frameLength = total;
   return frame;
}

}  // namespace

uint8_t *ZestroTransportBuildFrameSlot(uint64_t opcode, uint64_t sequence, const char *device,
                                       const char *command, const char *opId, size_t dataLength,
                                       uint8_t **dataSlot, size_t *frameLength)
{
   size_t head = 0;
   uint8_t *frame = BuildHead(opcode, sequence, device, command, opId, dataLength, dataLength,
                              &head, frameLength);
   if (frame != nullptr) {
      *dataSlot = frame + head;
   }
   return frame;
}

uint8_t *ZestroTransportBuildFrameHead(uint64_t opcode, uint64_t sequence, const char *device,
                                       const char *command, const char *opId, size_t dataLength,
                                       size_t *headLength)
{
   size_t frameLength = 0;
   return BuildHead(opcode, sequence, device, command, opId, dataLength, 0, headLength,
                    &frameLength);
}

void ZestroTransportWipeFrame(void *buf, size_t len, const ZestroTransportSpare *spare)
{
   if (buf == nullptr || len == 0) {
      return;
   }
   if (spare != nullptr && spare->from < spare->to && spare->to <= len) {
      explicit_bzero(buf, spare->from);
      explicit_bzero((uint8_t *)buf + spare->to, len - spare->to);
   } else {
      explicit_bzero(buf, len);
   }
}

void ZestroTransportFreeSentFrame(void *buf, int len, AsyncSocket *asock, void *clientData)
{
   (void)asock;
   /* A request may carry a guest's credentials: the frame leaves no copy,
    * but for the span its sender said holds none. */
   auto *spare = (ZestroTransportSpare *)clientData;
   ZestroTransportWipeFrame(buf, len > 0 ? (size_t)len : 0, spare);
   delete spare;
   free(buf);
}

void ZestroTransportDrainRecv(AsyncSocket *socket)
{
   Log("%s: draining read.\n", __func__);
   int err = AsyncSocket_TCPDrainRecv(socket, ZESTRO_TRANSPORT_DRAIN_MS);
   if (err == ASOCKERR_TIMEOUT) {
      Warning("%s: could not drain socket buffer in reasonable time\n", __func__);
   } else if (err != ASOCKERR_SUCCESS) {
      Log("%s: encountered unexpected error %s\n", __func__, AsyncSocket_Err2String(err));
   }
}

bool VTServerProtobufSetMsgList(const MsgList *list, ZestroTransportStatus *status)
{
   size_t count = 0;
   for (const MsgList *m = list; m != nullptr; m = m->next) {
      count++;
   }
   status->n_msg = 0;
   status->msg = nullptr;
   if (count == 0) {
      return true;
   }
   typedef ZestroTransportStatus__MsgList Msg;
   typedef ZestroTransportStatus__MsgList__MsgFmtArg Arg;
   Msg **msgs = (Msg **)calloc(count, sizeof *msgs);
   if (msgs == nullptr) {
      return false;
   }
   status->msg = msgs;
   status->n_msg = count;
   size_t slot = count;
   for (const MsgList *m = list; m != nullptr; m = m->next) {
      Msg *out = (Msg *)malloc(sizeof *out);
      if (out == nullptr) {
         VTServerProtobufFreeMsgList(status);
         return false;
      }
      zestro_transport_status__msg_list__init(out);
      msgs[--slot] = out;
      out->id = m->id;
      out->format = m->format;
      if (m->numArgs <= 0) {
         continue;
      }
      out->args = (Arg **)calloc((size_t)m->numArgs, sizeof *out->args);
      if (out->args == nullptr) {
         VTServerProtobufFreeMsgList(status);
         return false;
      }
      for (int i = 0; i < m->numArgs; i++) {
         Arg *arg = (Arg *)malloc(sizeof *arg);
         if (arg == nullptr) {
            VTServerProtobufFreeMsgList(status);
            return false;
         }
         zestro_transport_status__msg_list__msg_fmt_arg__init(arg);
         out->args[i] = arg;
         out->n_args = (size_t)i + 1;
         const MsgFmtArg &in = m->args[i];
         arg->type = in.type;
         switch (in.type) {
         case MSGFMT_ARG_INT32:
            arg->has_signed32 = true;
            arg->signed32 = in.v.signed32;
            break;
         case MSGFMT_ARG_INT64:
            arg->has_signed64 = true;
            arg->signed64 = in.v.signed64;
            break;
         case MSGFMT_ARG_PTR32:
            arg->has_unsigned32 = true;
            arg->unsigned32 = in.v.unsigned32;
            break;
         case MSGFMT_ARG_PTR64:
            arg->has_unsigned64 = true;
            arg->unsigned64 = in.v.unsigned64;
            break;
         case MSGFMT_ARG_FLOAT64:
            arg->has_float64 = true;
            arg->float64 = in.v.float64;
            break;
         case MSGFMT_ARG_STRING8:
            arg->string8 = in.v.string8;
            break;
         case MSGFMT_ARG_ERRNO:
            arg->has_number = true;
            arg->number = in.e.number;
            arg->has_platform = true;
            arg->platform = (uint32_t)in.e.platform;
            arg->string8 = in.v.string8;
            break;
         default:
            Warning("%s: Unsupported MSG FMT ARG TYPE (%d)\n", "VTServerProtobufSetMsgList",
                    in.type);
            break;
         }
      }
   }
   return true;
}

void VTServerProtobufFreeMsgList(ZestroTransportStatus *status)
{
   for (size_t i = 0; i < status->n_msg; i++) {
      ZestroTransportStatus__MsgList *m = status->msg[i];
      if (m == nullptr) {
         continue;
      }
      for (size_t a = 0; a < m->n_args; a++) {
         free(m->args[a]);
      }
      free(m->args);
      free(m);
   }
   free(status->msg);
   status->msg = nullptr;
   status->n_msg = 0;
}

/* The unpacked message's own copy of a string argument, taken over rather
 * than copied again (an argument may carry half a megabyte of packet).  The
 * field has no default, so an absent one is NULL and nothing is shared. */
static char *TakeString(char **field)
{
   char *text = *field;
   *field = nullptr;
   return text != nullptr ? text : Util_SafeStrdup("");
}

MsgList *VTClientProtobufGetMsgList(size_t count, ZestroTransportStatus__MsgList **msg)
{
   MsgList *list = nullptr;
   for (size_t i = 0; i < count; i++) {
      const ZestroTransportStatus__MsgList *in = msg[i];
      MsgList *node = (MsgList *)Util_SafeCalloc(1, sizeof *node);
      node->id = Util_SafeStrdup(in->id != nullptr ? in->id : MSG_LITERAL_ID);
      node->format = Util_SafeStrdup(in->format != nullptr ? in->format : "");
      if (in->n_args > 0) {
         node->args = (MsgFmtArg *)Util_SafeCalloc(in->n_args, sizeof *node->args);
         node->numArgs = (int)in->n_args;
      }
      for (size_t a = 0; a < in->n_args; a++) {
         ZestroTransportStatus__MsgList__MsgFmtArg *arg = in->args[a];
         MsgFmtArg &out = node->args[a];
         out.type = arg->type;
         switch (arg->type) {
         case MSGFMT_ARG_INT32:
            out.v.signed32 = arg->signed32;
            break;
         case MSGFMT_ARG_INT64:
            out.v.signed64 = arg->signed64;
            break;
         case MSGFMT_ARG_PTR32:
            out.v.unsigned32 = arg->unsigned32;
            break;
         case MSGFMT_ARG_PTR64:
            out.v.unsigned64 = arg->unsigned64;
            break;
         case MSGFMT_ARG_FLOAT64:
            out.v.float64 = arg->float64;
            break;
         case MSGFMT_ARG_STRING8:
            out.v.string8 = TakeString(&arg->string8);
            break;
         case MSGFMT_ARG_ERRNO:
            out.v.string8 = TakeString(&arg->string8);
            out.e.number = arg->number;
            out.e.platform = (int32_t)arg->platform;
            break;
         default:
            Warning("%s: Unsupported MSGFMT ARG TYPE (%d) in status msg\n",
                    "VTClientProtobufGetMsgList", arg->type);
            break;
         }
      }
      node->next = list;
      list = node;
   }
   return list;
}

bool ZestroTransportProcessStatus(size_t dataLength, const uint8_t *data, int32_t *cmdStatus,
                                  uint64_t *current, uint64_t *maximum, MsgList **msgs,
                                  uint8_t **replyData, size_t *replyLength)
{
   *current = 0;
   *maximum = 0;
   *msgs = nullptr;
   if (replyData != nullptr) {
      *replyData = nullptr;
      *replyLength = 0;
   }
   ZestroTransportStatus *status = (ZestroTransportStatus *)Zestro_UnpackMessage(
      &zestro_transport_status__descriptor, dataLength, data);
   if (status == nullptr) {
      Warning("%s: status message does not unpack. Drop it.\n", __func__);
      return false;
   }
   // The unpacker stores whatever number came; read it as the integer it
   // is, not as the enumeration it may not be.
   int32_t wire;
   static_assert(sizeof wire == sizeof status->cmdstatus, "enumerations are int-sized");
   memcpy(&wire, &status->cmdstatus, sizeof wire);
   switch (wire) {
   case ZESTRO_TRANSPORT_CMD_INPROGRESS:
      *cmdStatus = ZESTRO_STATUS_IN_PROGRESS;
      if (status->progress != nullptr) {
         *current = status->progress->current;
         *maximum = status->progress->maximum;
      }
      break;
   case ZESTRO_TRANSPORT_CMD_ERROR:
      *cmdStatus = ZESTRO_STATUS_ERROR;
      break;
   case ZESTRO_TRANSPORT_CMD_DONE:
      *cmdStatus = ZESTRO_STATUS_DONE;
      break;
   default:
      Warning("%s: invalid cmdStatus (%d) in status message. Drop it.\n", __func__, wire);
      zestro_transport_status__free_unpacked(status, nullptr);
      return false;
   }
   if (status->n_msg > 0) {
      *msgs = VTClientProtobufGetMsgList(status->n_msg, status->msg);
   }
   if (replyData != nullptr && status->has_data && status->data.len > 0) {
      /* The unpacked copy is taken over, as TakeString does: the field has
       * no default, so nothing is shared with the descriptor. */
      *replyData = status->data.data;
      *replyLength = status->data.len;
      status->data.data = nullptr;
      status->data.len = 0;
   }
   zestro_transport_status__free_unpacked(status, nullptr);
   return true;
}

int32_t *ZestroTransportCopyInt32Array(const int32_t *array, size_t count)
{
   if (count == 0) {
      return nullptr;
   }
   int32_t *copy = (int32_t *)Util_SafeMalloc(count * sizeof *copy);
   memcpy(copy, array, count * sizeof *copy);
   return copy;
}

void **ZestroTransportCopyPtrArray(void *const *array, size_t count)
{
   if (count == 0) {
      return nullptr;
   }
   void **copy = (void **)Util_SafeMalloc(count * sizeof *copy);
   memcpy(copy, array, count * sizeof *copy);
   return copy;
}

uint8_t *ZestroTransportCopyBytes(const uint8_t *bytes, size_t count)
{
   if (count == 0) {
      return nullptr;
   }
   auto *copy = (uint8_t *)Util_SafeMalloc(count);
   memcpy(copy, bytes, count);
   return copy;
}

char **ZestroTransportCopyStringArray(const char *const *array, size_t count)
{
   if (count == 0) {
      return nullptr;
   }
   char **copy = (char **)Util_SafeCalloc(count, sizeof *copy);
   for (size_t i = 0; i < count; i++) {
      copy[i] = Util_SafeStrdup(array[i] != nullptr ? array[i] : "");
   }
   return copy;
}

void ZestroTransportFreeStringArray(char **array, size_t count)
{
   if (array == nullptr) {
      return;
   }
   for (size_t i = 0; i < count; i++) {
      free(array[i]);
   }
   free(array);
}

void ZestroTransport_FreeHandoffInfo(ZestroTransportHandoffInfo *info)
{
   if (info == nullptr) {
      return;
   }
   free(info->partial);
   ZestroTransportFreeStringArray(info->devices, info->numDevices);
   free(info);
}

}  // extern "C"
