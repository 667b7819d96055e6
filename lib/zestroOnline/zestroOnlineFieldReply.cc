/*
 * Field records and requests to and from their protobuf messages, over the
 * schema's descriptors and the generated record layouts: the field-reply
 * unpacker of every object, the request packing of every method and, for
 * the VM-process stand-in, the reverse of both.
 *
 * A field is found in its message by number; protobuf-c keeps a repeated
 * field as a count (at the quantifier offset) and an array, a required
 * sub-message as a pointer, bytes as {length, data}.  Records hold what
 * zestro/zestroFields.h declares: arrays with a 64-bit count, bytes with a
 * 64-bit length, embedded records by value.
 */
#include "zestroOnline/zestroOnlineMethod.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lock/userlock.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "zestro/zestroMessage.h"
#include "zestro/zestroSchema.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "zestroOnline/zestroOnlineRPC.h"
#include "zestroOnline/zestroOnlineRecordAt.h"
#include "zestroTransport/zestroTransport.h"

namespace {

const ProtobufCMessageDescriptor *
FindMessage(const char *name)
{
   /* Keys are the descriptors' own names: a look-up allocates nothing.  The
    * index is never destroyed: freeing its hundreds of nodes one by one would
    * only lengthen the program's exit. */
   static const std::unordered_map<std::string_view, const ProtobufCMessageDescriptor *>
      &byName = *[] {
      auto *map = new std::unordered_map<std::string_view, const ProtobufCMessageDescriptor *>;
      for (uint32_t i = 0; i < ZestroSchemaMessageCount; i++) {
         map->emplace(ZestroSchemaMessages[i]->name, ZestroSchemaMessages[i]);
      }
      return map;
   }();
   auto it = byName.find(name);
   return it == byName.end() ? nullptr : it->second;
}

size_t
RecordElementSize(const ZestroOnlineFieldLayout &f)
{
   switch (f.kind) {
   case ZESTRO_ONLINE_KIND_BOOL:
      return sizeof(bool);
   case ZESTRO_ONLINE_KIND_INT32:
      return sizeof(int32_t);
   case ZESTRO_ONLINE_KIND_RECORD:
      return f.record->size;
   default:
      return 8;   // int64, double, char *
   }
}

size_t
MessageElementSize(const ZestroOnlineFieldLayout &f)
{
   switch (f.kind) {
   case ZESTRO_ONLINE_KIND_BOOL:
      return sizeof(protobuf_c_boolean);
   case ZESTRO_ONLINE_KIND_INT32:
      return sizeof(int32_t);
   case ZESTRO_ONLINE_KIND_BYTES:
      return sizeof(ProtobufCBinaryData);
   default:
      return 8;   // int64, double, char *, message pointer
   }
}

using zestroonline::At;

void CopyIn(const ZestroOnlineRecordLayout *layout, void *record, const ProtobufCMessage *msg);

/* One value (an element of an array, or a plain member) into the record. */
void
CopyValue(const ZestroOnlineFieldLayout &f, const void *src, void *dst)
{
   switch (f.kind) {
   case ZESTRO_ONLINE_KIND_BOOL:
      At<bool>(dst, 0) = At<protobuf_c_boolean>(src, 0) != 0;
      break;
   case ZESTRO_ONLINE_KIND_INT32:
      memcpy(dst, src, sizeof(int32_t));
      break;
   case ZESTRO_ONLINE_KIND_INT64:
   case ZESTRO_ONLINE_KIND_DOUBLE:
      memcpy(dst, src, 8);
      break;
   case ZESTRO_ONLINE_KIND_STRING: {
      const char *text = At<char *>(src, 0);
      At<char *>(dst, 0) = text != nullptr ? Util_SafeStrdup(text) : nullptr;
      break;
   }
   case ZESTRO_ONLINE_KIND_RECORD: {
      const ProtobufCMessage *sub = At<ProtobufCMessage *>(src, 0);
      if (sub != nullptr) {
         CopyIn(f.record, dst, sub);
      }
      break;
   }
   default:
      break;
   }
}

void
CopyIn(const ZestroOnlineRecordLayout *layout, void *record, const ProtobufCMessage *msg)
{
   for (uint32_t i = 0; i < layout->numFields; i++) {
      const ZestroOnlineFieldLayout &f = layout->fields[i];
      const ProtobufCFieldDescriptor *fd =
         protobuf_c_message_descriptor_get_field(msg->descriptor, f.number);
      if (fd == nullptr) {
         continue;
      }
      const void *src = reinterpret_cast<const char *>(msg) + fd->offset;
      void *dst = static_cast<char *>(record) + f.offset;
      if (f.kind == ZESTRO_ONLINE_KIND_MSGLIST) {
         size_t n = At<size_t>(msg, fd->quantifier_offset);
         At<MsgList *>(dst, 0) =
            n == 0 ? nullptr
                   : VTClientProtobufGetMsgList(n, At<ZestroTransportStatus__MsgList **>(src, 0));
      } else if (f.repeated) {
         size_t n = At<size_t>(msg, fd->quantifier_offset);
         At<uint64_t>(record, f.countOffset) = n;
         if (n == 0) {
            At<void *>(dst, 0) = nullptr;
            continue;
         }
         size_t elem = RecordElementSize(f);
         size_t srcElem = MessageElementSize(f);
         char *array = static_cast<char *>(Util_SafeCalloc(n, elem));
         const char *from = At<char *>(src, 0);
         for (size_t k = 0; k < n; k++) {
            CopyValue(f, from + k * srcElem, array + k * elem);
         }
         At<void *>(dst, 0) = array;
      } else if (f.kind == ZESTRO_ONLINE_KIND_BYTES) {
         const ProtobufCBinaryData &bin = At<ProtobufCBinaryData>(src, 0);
         uint8_t *copy = bin.len == 0 ? nullptr : static_cast<uint8_t *>(Util_SafeMalloc(bin.len));
         if (copy != nullptr) {
            memcpy(copy, bin.data, bin.len);
         }
         At<uint8_t *>(dst, 0) = copy;
         At<uint64_t>(record, f.countOffset) = copy != nullptr ? bin.len : 0;
      } else {
         CopyValue(f, src, dst);
      }
   }
}

/* What a built message owns besides the record's own texts and bytes. */
struct Arena {
   std::vector<void *> blocks;
   std::vector<ZestroTransportStatus *> msgLists;

   void *Calloc(size_t n, size_t size)
   {
      void *p = Util_SafeCalloc(n == 0 ? 1 : n, size);
      blocks.push_back(p);
      return p;
   }
   ~Arena()
   {
      for (ZestroTransportStatus *s : msgLists) {
         VTServerProtobufFreeMsgList(s);
         delete s;
      }
      for (void *p : blocks) {
         free(p);
      }
   }
};

ProtobufCMessage *Build(const ZestroOnlineRecordLayout *layout, const void *record, Arena &arena);

void
BuildValue(const ZestroOnlineFieldLayout &f, const void *src, void *dst, Arena &arena)
{
   switch (f.kind) {
   case ZESTRO_ONLINE_KIND_BOOL:
      At<protobuf_c_boolean>(dst, 0) = At<bool>(src, 0) ? 1 : 0;
      break;
   case ZESTRO_ONLINE_KIND_INT32:
      memcpy(dst, src, sizeof(int32_t));
      break;
   case ZESTRO_ONLINE_KIND_INT64:
   case ZESTRO_ONLINE_KIND_DOUBLE:
   case ZESTRO_ONLINE_KIND_STRING:
      memcpy(dst, src, 8);
      break;
   case ZESTRO_ONLINE_KIND_RECORD:
      At<ProtobufCMessage *>(dst, 0) = Build(f.record, src, arena);
      break;
   default:
      break;
   }
}

ProtobufCMessage *
Build(const ZestroOnlineRecordLayout *layout, const void *record, Arena &arena)
{
   const ProtobufCMessageDescriptor *desc = FindMessage(layout->message);
   auto *msg = static_cast<ProtobufCMessage *>(arena.Calloc(1, desc->sizeof_message));
   protobuf_c_message_init(desc, msg);
   for (uint32_t i = 0; i < layout->numFields; i++) {
      const ZestroOnlineFieldLayout &f = layout->fields[i];
      const ProtobufCFieldDescriptor *fd = protobuf_c_message_descriptor_get_field(desc, f.number);
      if (fd == nullptr) {
         continue;
      }
      void *dst = reinterpret_cast<char *>(msg) + fd->offset;
      const void *src = static_cast<const char *>(record) + f.offset;
      if (f.kind == ZESTRO_ONLINE_KIND_MSGLIST) {
         const MsgList *list = At<MsgList *>(src, 0);
         if (list != nullptr) {
            auto *status = new ZestroTransportStatus;
            zestro_transport_status__init(status);
            arena.msgLists.push_back(status);
            VTServerProtobufSetMsgList(list, status);
            At<size_t>(msg, fd->quantifier_offset) = status->n_msg;
            At<ZestroTransportStatus__MsgList **>(dst, 0) = status->msg;
         }
      } else if (f.repeated) {
         size_t n = (size_t)At<uint64_t>(record, f.countOffset);
         const char *from = At<char *>(src, 0);
         if (n == 0 || from == nullptr) {
            continue;
         }
         size_t elem = RecordElementSize(f);
         size_t dstElem = MessageElementSize(f);
         char *array = static_cast<char *>(arena.Calloc(n, dstElem));
         for (size_t k = 0; k < n; k++) {
            BuildValue(f, from + k * elem, array + k * dstElem, arena);
         }
         At<size_t>(msg, fd->quantifier_offset) = n;
         At<void *>(dst, 0) = array;
      } else if (f.kind == ZESTRO_ONLINE_KIND_BYTES) {
         ProtobufCBinaryData &bin = At<ProtobufCBinaryData>(dst, 0);
         bin.data = At<uint8_t *>(src, 0);
         bin.len = bin.data != nullptr ? (size_t)At<uint64_t>(record, f.countOffset) : 0;
      } else {
         BuildValue(f, src, dst, arena);
      }
      if (fd->label == PROTOBUF_C_LABEL_OPTIONAL && fd->quantifier_offset != 0 &&
          f.kind != ZESTRO_ONLINE_KIND_STRING && f.kind != ZESTRO_ONLINE_KIND_RECORD) {
         At<protobuf_c_boolean>(msg, fd->quantifier_offset) = 1;
      }
   }
   return msg;
}

uint8_t *
PackMessage(const ProtobufCMessage *msg, size_t *length)
{
   size_t size = protobuf_c_message_get_packed_size(msg);
   *length = size;
   if (size == 0) {
      return nullptr;
   }
   /* Packing writes every byte of the packed size. */
   auto *buffer = static_cast<uint8_t *>(Util_SafeMalloc(size));
   protobuf_c_message_pack(msg, buffer);
   return buffer;
}

/* A new client record of the payload (every member zero when there is
 * none); NULL when bytes were given and they do not unpack. */
void *UnpackFields(const ZestroOnlineRecordLayout *layout, uint64_t length,
                   const uint8_t *payload)
{
   ProtobufCMessage *msg = nullptr;
   if (length != 0 && payload != nullptr) {
      msg = Zestro_UnpackMessage(FindMessage(layout->message), (size_t)length, payload);
      if (msg == nullptr) {
         return nullptr;
      }
   }
   void *record = Util_SafeCalloc(1, layout->size);
   if (msg != nullptr) {
      CopyIn(layout, record, msg);
      protobuf_c_message_free_unpacked(msg, nullptr);
   }
   At<ZestroFieldsDestroyFn>(record, 0) = layout->destroy;
   return record;
}

}  // namespace

extern "C" {

void *ZestroOnlineUnpackFields(const ZestroOnlineRecordLayout *layout, uint64_t length,
                               const uint8_t *payload)
{
   void *record = UnpackFields(layout, length, payload);
   return record != nullptr ? record : UnpackFields(layout, 0, nullptr);
}

uint8_t *ZestroOnlinePackFields(const ZestroOnlineRecordLayout *layout, const void *record,
                                size_t *length)
{
   Arena arena;
   /* A client record begins with its destroy function: the layout's offsets
    * already count it. */
   ProtobufCMessage *msg = Build(layout, record, arena);
   return PackMessage(msg, length);
}

void ZestroOnlineProtoFieldsReply(ZestroOnlinePendingQuery *pending, const ZestroResult *result,
                                  uint64_t length, const uint8_t *payload,
                                  const ZestroOnlineRecordLayout *layout)
{
   MXUserRecLock *lock = ZestroOnlineGetLock(pending->handle);
   bool held = lock != nullptr && MXUser_IsCurThreadHoldingRecLock(lock);
   if (held) {
      MXUser_ReleaseRecLock(lock);
   }
   /* An answer whose fields cannot be read is no answer: handing on an
    * empty record would let the caller print "nothing found" or write an
    * empty file as a success.  The caller's pointer stays as it was, as for
    * any failure. */
   ZestroResult undecodable;
   Zestro_InitResult(&undecodable);
   const ZestroResult *answer = result;
   if (result->m_status == ZESTRO_STATUS_DONE && pending->out != nullptr) {
      void *record = UnpackFields(layout, length, payload);
      if (record != nullptr) {
         *pending->out = record;
      } else {
         Log("%s: the %lu-byte answer does not decode as %s\n", "ZestroOnlineProtoFieldsReply",
             (unsigned long)length, layout->message);
         if (result->msgList != nullptr) {
            Zestro_PrependMsgList(&undecodable, result->msgList);
         }
         Zestro_SetErrorMsg(&undecodable, MSGID(zestro.transport.reply.undecodable)
                            "The virtual machine sent an answer that could not be decoded.");
         answer = &undecodable;
      }
   }
   if (pending->callback != nullptr) {
      pending->callback(pending->clientData, answer);
   }
   Zestro_ClearResult(&undecodable);
   if (held) {
      MXUser_AcquireRecLock(lock);
   }
}

namespace {

/* The request message of args, in storage. */
ProtobufCMessage *RequestMessage(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                                 std::vector<uint64_t> *storage)
{
   const ProtobufCMessageDescriptor *desc = FindMessage(method->request);
   storage->assign((desc->sizeof_message + 7) / 8, 0);
   auto *msg = reinterpret_cast<ProtobufCMessage *>(storage->data());
   protobuf_c_message_init(desc, msg);
   for (uint32_t i = 0; i < method->numParams; i++) {
      const ProtobufCFieldDescriptor *fd = protobuf_c_message_descriptor_get_field(desc, i + 1);
      void *dst = reinterpret_cast<char *>(msg) + fd->offset;
      switch (method->params[i].kind) {
      case ZESTRO_ONLINE_KIND_STRING:
         At<const char *>(dst, 0) = args[i].text;
         break;
      case ZESTRO_ONLINE_KIND_INT32:
         At<int32_t>(dst, 0) = args[i].i32;
         break;
      case ZESTRO_ONLINE_KIND_INT64:
         At<int64_t>(dst, 0) = args[i].i64;
         break;
      case ZESTRO_ONLINE_KIND_BOOL:
         At<protobuf_c_boolean>(dst, 0) = ZestroOnlineArgFlag(&args[i]) ? 1 : 0;
         break;
      case ZESTRO_ONLINE_KIND_DOUBLE:
         At<double>(dst, 0) = args[i].real;
         break;
      case ZESTRO_ONLINE_KIND_BYTES: {
         ProtobufCBinaryData &bin = At<ProtobufCBinaryData>(dst, 0);
         bin.len = (size_t)args[i].blob.length;
         bin.data = (uint8_t *)args[i].blob.data;
         break;
      }
      default:
         break;
      }
   }
   return msg;
}

}  // namespace

uint8_t *ZestroOnlinePackRequest(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                                 size_t *length)
{
   std::vector<uint64_t> storage;
   return PackMessage(RequestMessage(method, args, &storage), length);
}

void ZestroOnlineWarmRequests(void)
{
   ZestroOnlineTablesFilled();
   (void)FindMessage("");
   /* The first call into protobuf-c loads it. */
   (void)protobuf_c_message_descriptor_get_field(ZestroSchemaMessages[0], 1);
}

size_t ZestroOnlineRequestSize(const ZestroOnlineMethod *method, const ZestroOnlineArg *args)
{
   std::vector<uint64_t> storage;
   return protobuf_c_message_get_packed_size(RequestMessage(method, args, &storage));
}

void ZestroOnlinePackRequestAt(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                               uint8_t *at, size_t length)
{
   std::vector<uint64_t> storage;
   ProtobufCMessage *msg = RequestMessage(method, args, &storage);
   if (protobuf_c_message_get_packed_size(msg) == length) {
      protobuf_c_message_pack(msg, at);
   } else {
      memset(at, 0, length);   // never the heap's old bytes on the wire
   }
}

namespace {

/* protobuf-c's pack of a request into pieces: the guest packet's data
 * referenced where it lies, every other byte copied into small. */
struct GatherBuffer {
   ProtobufCBuffer base;
   const uint8_t *blob;
   size_t blobLength;
   uint8_t *small;
   size_t smallRoom;
   size_t smallUsed;
   struct iovec *pieces;
   int room;
   int used;
   bool ok;
};

void GatherAppend(ProtobufCBuffer *buffer, size_t len, const uint8_t *data)
{
   auto *g = reinterpret_cast<GatherBuffer *>(buffer);
   if (!g->ok || len == 0) {
      return;
   }
   bool referenced = data == g->blob && len == g->blobLength;
   if (!referenced && len > g->smallRoom - g->smallUsed) {
      g->ok = false;
      return;
   }
   uint8_t *at = referenced ? nullptr : g->small + g->smallUsed;
   if (!referenced) {
      memcpy(at, data, len);
      g->smallUsed += len;
   }
   /* A copied run right after a copied run grows it. */
   if (!referenced && g->used > 0 &&
       (uint8_t *)g->pieces[g->used - 1].iov_base + g->pieces[g->used - 1].iov_len == at) {
      g->pieces[g->used - 1].iov_len += len;
      return;
   }
   if (g->used == g->room) {
      g->ok = false;
      return;
   }
   g->pieces[g->used].iov_base = referenced ? const_cast<uint8_t *>(data) : at;
   g->pieces[g->used].iov_len = len;
   g->used++;
}

}  // namespace

bool ZestroOnlinePackRequestGathered(const ZestroOnlineMethod *method,
                                     const ZestroOnlineArg *args, size_t length,
                                     const uint8_t *blob, size_t blobLength, uint8_t *small,
                                     struct iovec *pieces, int *count)
{
   if (blob == nullptr || blobLength == 0 || blobLength > length || pieces == nullptr ||
       count == nullptr || *count <= 0) {
      return false;
   }
   std::vector<uint64_t> storage;
   ProtobufCMessage *msg = RequestMessage(method, args, &storage);
   if (protobuf_c_message_get_packed_size(msg) != length) {
      return false;
   }
   GatherBuffer g = {};
   g.base.append = GatherAppend;
   g.blob = blob;
   g.blobLength = blobLength;
   g.small = small;
   g.smallRoom = length - blobLength;
   g.pieces = pieces;
   g.room = *count;
   g.ok = true;
   size_t packed = protobuf_c_message_pack_to_buffer(msg, &g.base);
   bool whole = g.ok && packed == length && g.smallUsed == length - blobLength;
   *count = whole ? g.used : 0;
   return whole;
}

bool ZestroOnlineUnpackRequest(const ZestroOnlineMethod *method, uint64_t length,
                               const uint8_t *payload, ZestroOnlineArg *args, void **message)
{
   const ProtobufCMessageDescriptor *desc = FindMessage(method->request);
   static const uint8_t kEmpty[1] = {0};
   ProtobufCMessage *msg =
      Zestro_UnpackMessage(desc, (size_t)length, payload != nullptr ? payload : kEmpty);
   *message = msg;
   if (msg == nullptr) {
      return false;
   }
   for (uint32_t i = 0; i < method->numParams; i++) {
      const ProtobufCFieldDescriptor *fd = protobuf_c_message_descriptor_get_field(desc, i + 1);
      const void *src = reinterpret_cast<const char *>(msg) + fd->offset;
      switch (method->params[i].kind) {
      case ZESTRO_ONLINE_KIND_STRING:
         args[i].text = At<char *>(src, 0);
         break;
      case ZESTRO_ONLINE_KIND_INT32:
         args[i].i32 = At<int32_t>(src, 0);
         break;
      case ZESTRO_ONLINE_KIND_INT64:
         args[i].i64 = At<int64_t>(src, 0);
         break;
      case ZESTRO_ONLINE_KIND_BOOL:
         args[i].flag = At<protobuf_c_boolean>(src, 0) != 0;
         break;
      case ZESTRO_ONLINE_KIND_DOUBLE:
         args[i].real = At<double>(src, 0);
         break;
      case ZESTRO_ONLINE_KIND_BYTES: {
         const ProtobufCBinaryData &bin = At<ProtobufCBinaryData>(src, 0);
         args[i].blob.data = bin.data;
         args[i].blob.length = bin.len;
         break;
      }
      default:
         break;
      }
   }
   return true;
}

void ZestroOnlineFreeRequest(void *message)
{
   if (message != nullptr) {
      protobuf_c_message_free_unpacked(static_cast<ProtobufCMessage *>(message), nullptr);
   }
}

const ZestroOnlineObject *ZestroOnlineLookupObject(const char *name)
{
   if (name == nullptr) {
      return nullptr;
   }
   ZestroOnlineTablesFilled();
   uint32_t lo = 0, hi = ZestroOnlineObjectCount;
   while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      int c = strcmp(name, ZestroOnlineObjects[mid].name);
      if (c == 0) {
         return &ZestroOnlineObjects[mid];
      }
      if (c < 0) {
         hi = mid;
      } else {
         lo = mid + 1;
      }
   }
   return nullptr;
}

const ZestroOnlineMethod *ZestroOnlineLookupMethod(const ZestroOnlineObject *object,
                                                   const char *method)
{
   if (object == nullptr || method == nullptr) {
      return nullptr;
   }
   uint32_t lo = 0, hi = object->numMethods;
   while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      int c = strcmp(method, object->methods[mid]->method);
      if (c == 0) {
         return object->methods[mid];
      }
      if (c < 0) {
         hi = mid;
      } else {
         lo = mid + 1;
      }
   }
   return nullptr;
}

ZestroFunction ZestroOnline_LookupApi(const char *name)
{
   return Zestro_LookupNameTable(ZestroOnlineAPI, ZestroOnlineAPICount, name);
}

}  // extern "C"
