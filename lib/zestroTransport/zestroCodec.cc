/*
 * The codec over the schema's descriptors and the record layouts (see
 * zestroCodec.h for the encoding).  A message is found by its name in an
 * index built once; records are walked by their layouts, messages by their
 * protobuf-c field descriptors.
 */
#include "zestroTransport/zestroCodec.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/safeAlloc.h"
#include "zestro/zestroMessage.h"
#include "zestro/zestroSchema.h"
#include "zestroTransport/zestroRecordAt.h"
#include "zestroTransport/zestroTransport.h"

namespace {

using zestrocodec::At;

// Looks a schema message up by its exact name and gives nullptr if there is none. The name must
// not be null, since a string_view is made from it. The index is a function-local static, so the
// first caller builds it and concurrent first calls wait for that.
const ProtobufCMessageDescriptor *
FindMessage(const char *name)
{
   /* Keys are the descriptors' own names: a look-up allocates nothing.  The
    * index is never destroyed: freeing its hundreds of nodes one by one would
    * only lengthen the program's exit. */
   static const std::unordered_map<std::string_view, const ProtobufCMessageDescriptor *>
      &byName = *[] {
      auto *map = new std::unordered_map<std::string_view, const ProtobufCMessageDescriptor *>;
      // The keys view the descriptors' name strings without copying them, so the schema tables
      // must stay in place. With a repeated name, emplace keeps the first entry.
      for (uint32_t i = 0; i < ZestroSchemaMessageCount; i++) {
         map->emplace(ZestroSchemaMessages[i]->name, ZestroSchemaMessages[i]);
      }
      return map;
   }();
   auto it = byName.find(name);
   return it == byName.end() ? nullptr : it->second;
}

// The stride of one array element on the record side. Nested records lie in the array by value, so
// theirs is the whole record's size.
size_t
RecordElementSize(const ZestroCodecFieldLayout &f)
{
   switch (f.kind) {
   case ZESTRO_CODEC_KIND_BOOL:
      return sizeof(bool);
   case ZESTRO_CODEC_KIND_INT32:
      return sizeof(int32_t);
   case ZESTRO_CODEC_KIND_RECORD:
      return f.record->size;
   default:
      return 8;   // int64, double, char *
   }
}

// The stride on the protobuf-c side, which differs from the record's: a boolean there is an int
// and a nested message is a pointer. Three flags take 3 bytes in a record but 12 in a message, so
// the two strides must not be swapped.
size_t
MessageElementSize(const ZestroCodecFieldLayout &f)
{
   switch (f.kind) {
   case ZESTRO_CODEC_KIND_BOOL:
      return sizeof(protobuf_c_boolean);
   case ZESTRO_CODEC_KIND_INT32:
      return sizeof(int32_t);
   case ZESTRO_CODEC_KIND_BYTES:
      return sizeof(ProtobufCBinaryData);
   default:
      return 8;   // int64, double, char *, message pointer
   }
}

// Declared early because CopyIn and CopyValue call each other for nested records.
void CopyIn(const ZestroCodecRecordLayout *layout, void *record, const ProtobufCMessage *msg);

/* One value (an element of an array, or a plain member) into the record. */
void
CopyValue(const ZestroCodecFieldLayout &f, const void *src, void *dst)
{
   switch (f.kind) {
   case ZESTRO_CODEC_KIND_BOOL:
      // Converted instead of copied, because the two boolean types differ in size.
      At<bool>(dst, 0) = At<protobuf_c_boolean>(src, 0) != 0;
      break;
   case ZESTRO_CODEC_KIND_INT32:
      memcpy(dst, src, sizeof(int32_t));
      break;
   case ZESTRO_CODEC_KIND_INT64:
   case ZESTRO_CODEC_KIND_DOUBLE:
      memcpy(dst, src, 8);
      break;
   case ZESTRO_CODEC_KIND_STRING: {
      const char *text = At<char *>(src, 0);
      // Duplicated because UnpackFields frees the unpacked message as soon as the copy is done. A
      // null text stays null.
      At<char *>(dst, 0) = text != nullptr ? Util_SafeStrdup(text) : nullptr;
      break;
   }
   case ZESTRO_CODEC_KIND_RECORD: {
      const ProtobufCMessage *sub = At<ProtobufCMessage *>(src, 0);
      // An absent nested message leaves the target as it was, which is all zero because its memory
      // came from a zeroing allocation.
      if (sub != nullptr) {
         CopyIn(f.record, dst, sub);
      }
      break;
   }
   default:
      break;
   }
}

// Fills a record from an unpacked message, field by field. The record must be zeroed beforehand,
// since fields unknown to the message and absent nested messages are not written.
void
CopyIn(const ZestroCodecRecordLayout *layout, void *record, const ProtobufCMessage *msg)
{
   for (uint32_t i = 0; i < layout->numFields; i++) {
      const ZestroCodecFieldLayout &f = layout->fields[i];
      // Matched by field number, so the order of the layout need not follow the schema. A number
      // the message lacks is skipped.
      const ProtobufCFieldDescriptor *fd =
         protobuf_c_message_descriptor_get_field(msg->descriptor, f.number);
      if (fd == nullptr) {
         continue;
      }
      const void *src = reinterpret_cast<const char *>(msg) + fd->offset;
      void *dst = static_cast<char *>(record) + f.offset;
      if (f.kind == ZESTRO_CODEC_KIND_MSGLIST) {
         // For repeated fields, protobuf-c keeps the element count at the quantifier offset.
         size_t n = At<size_t>(msg, fd->quantifier_offset);
         At<MsgList *>(dst, 0) =
            n == 0 ? nullptr
                   : VTClientProtobufGetMsgList(n, At<ZestroTransportStatus__MsgList **>(src, 0));
      } else if (f.repeated) {
         size_t n = At<size_t>(msg, fd->quantifier_offset);
         // Written before the check for zero, so an empty array always reads as count 0 with a
         // null pointer.
         At<uint64_t>(record, f.countOffset) = n;
         if (n == 0) {
            At<void *>(dst, 0) = nullptr;
            continue;
         }
         size_t elem = RecordElementSize(f);
         size_t srcElem = MessageElementSize(f);
         // The zeroed memory matters for nested records, where CopyValue may leave an element
         // untouched.
         char *array = static_cast<char *>(Util_SafeCalloc(n, elem));
         const char *from = At<char *>(src, 0);
         for (size_t k = 0; k < n; k++) {
            CopyValue(f, from + k * srcElem, array + k * elem);
         }
         At<void *>(dst, 0) = array;
      } else if (f.kind == ZESTRO_CODEC_KIND_BYTES) {
         // The bytes are copied for the same reason as texts. Empty data becomes a null pointer
         // with count 0, whatever pointer the message held.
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
   // Kept apart from blocks because each status needs its own release call before it is deleted.
   std::vector<ZestroTransportStatus *> msgLists;

   void *Calloc(size_t n, size_t size)
   {
      // A count of zero still asks for one element.
      void *p = Util_SafeCalloc(n == 0 ? 1 : n, size);
      blocks.push_back(p);
      return p;
   }
   ~Arena()
   {
      // The built message points into these lists, so it must be packed before the arena goes out
      // of scope.
      for (ZestroTransportStatus *s : msgLists) {
         VTServerProtobufFreeMsgList(s);
         delete s;
      }
      for (void *p : blocks) {
         free(p);
      }
   }
};

// The result borrows texts and bytes from the record and the rest from the arena. It must not go
// to protobuf_c_message_free_unpacked, which would free memory it does not own.
ProtobufCMessage *Build(const ZestroCodecRecordLayout *layout, const void *record, Arena &arena);

// The reverse of CopyValue, but texts are not duplicated: the message only has to last until it is
// packed.
void
BuildValue(const ZestroCodecFieldLayout &f, const void *src, void *dst, Arena &arena)
{
   switch (f.kind) {
   case ZESTRO_CODEC_KIND_BOOL:
      At<protobuf_c_boolean>(dst, 0) = At<bool>(src, 0) ? 1 : 0;
      break;
   case ZESTRO_CODEC_KIND_INT32:
      memcpy(dst, src, sizeof(int32_t));
      break;
   case ZESTRO_CODEC_KIND_INT64:
   case ZESTRO_CODEC_KIND_DOUBLE:
   case ZESTRO_CODEC_KIND_STRING:
      // For a string these 8 bytes are the pointer itself, so the record's text must stay alive
      // until packing is done.
      memcpy(dst, src, 8);
      break;
   case ZESTRO_CODEC_KIND_RECORD:
      // The record holds the nested value inline and the message wants a pointer, so a new message
      // is built in the arena.
      At<ProtobufCMessage *>(dst, 0) = Build(f.record, src, arena);
      break;
   default:
      break;
   }
}

/* NULL for a message the schema does not hold. */
ProtobufCMessage *
Build(const ZestroCodecRecordLayout *layout, const void *record, Arena &arena)
{
   const ProtobufCMessageDescriptor *desc = FindMessage(layout->message);
   if (desc == nullptr) {
      return nullptr;
   }
   auto *msg = static_cast<ProtobufCMessage *>(arena.Calloc(1, desc->sizeof_message));
   // Sets the descriptor and the schema's default values, which fields missing from the layout
   // keep.
   protobuf_c_message_init(desc, msg);
   for (uint32_t i = 0; i < layout->numFields; i++) {
      const ZestroCodecFieldLayout &f = layout->fields[i];
      const ProtobufCFieldDescriptor *fd = protobuf_c_message_descriptor_get_field(desc, f.number);
      if (fd == nullptr) {
         continue;
      }
      void *dst = reinterpret_cast<char *>(msg) + fd->offset;
      const void *src = static_cast<const char *>(record) + f.offset;
      if (f.kind == ZESTRO_CODEC_KIND_MSGLIST) {
         const MsgList *list = At<MsgList *>(src, 0);
         if (list != nullptr) {
            auto *status = new ZestroTransportStatus;
            zestro_transport_status__init(status);
            // Handed to the arena before it is filled, so the arena releases it together with its
            // list.
            arena.msgLists.push_back(status);
            VTServerProtobufSetMsgList(list, status);
            // Only the count and the array pointer are taken over; the status keeps owning the
            // messages.
            At<size_t>(msg, fd->quantifier_offset) = status->n_msg;
            At<ZestroTransportStatus__MsgList **>(dst, 0) = status->msg;
         }
      } else if (f.repeated) {
         size_t n = (size_t)At<uint64_t>(record, f.countOffset);
         const char *from = At<char *>(src, 0);
         // An array counts only with both a pointer and a count; otherwise the field keeps its
         // initial state.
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
      } else if (f.kind == ZESTRO_CODEC_KIND_BYTES) {
         ProtobufCBinaryData &bin = At<ProtobufCBinaryData>(dst, 0);
         // Refers to the record's bytes without copying. A null pointer forces the length to 0,
         // even if the record's count says otherwise.
         bin.data = At<uint8_t *>(src, 0);
         bin.len = bin.data != nullptr ? (size_t)At<uint64_t>(record, f.countOffset) : 0;
      } else {
         BuildValue(f, src, dst, arena);
      }
      // Optional numbers, flags and bytes have a separate presence flag, and without it protobuf-c
      // leaves the value out. Setting it sends even a 0 explicitly. Strings and nested messages
      // show their presence by a non-null pointer.
      if (fd->label == PROTOBUF_C_LABEL_OPTIONAL && fd->quantifier_offset != 0 &&
          f.kind != ZESTRO_CODEC_KIND_STRING && f.kind != ZESTRO_CODEC_KIND_RECORD) {
         At<protobuf_c_boolean>(msg, fd->quantifier_offset) = 1;
      }
   }
   return msg;
}

// The buffer is allocated here and passes to the caller. A message that packs to nothing gives
// nullptr with length 0, which PackFields and PackRequest still report as success.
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

/* The request message of args, in storage; NULL for an unknown message. */
ProtobufCMessage *RequestMessage(const ZestroCodecRequest *request, const ZestroCodecArg *args,
                                 std::vector<uint64_t> *storage)
{
   const ProtobufCMessageDescriptor *desc = FindMessage(request->message);
   if (desc == nullptr) {
      return nullptr;
   }
   // Words of 8 bytes give the message its alignment, and the size is rounded up: a 60-byte
   // message takes (60 + 7) / 8 = 8 words, or 64 bytes. The vector must outlive the returned
   // pointer.
   storage->assign((desc->sizeof_message + 7) / 8, 0);
   auto *msg = reinterpret_cast<ProtobufCMessage *>(storage->data());
   protobuf_c_message_init(desc, msg);
   for (uint32_t i = 0; i < request->numParams; i++) {
      // Parameters carry no field numbers; their position decides, so params[0] is field 1.
      // Reordering the parameters therefore changes the wire format.
      const ProtobufCFieldDescriptor *fd = protobuf_c_message_descriptor_get_field(desc, i + 1);
      void *dst = reinterpret_cast<char *>(msg) + fd->offset;
      switch (request->params[i].kind) {
      case ZESTRO_CODEC_KIND_STRING:
         At<const char *>(dst, 0) = args[i].text;
         break;
      case ZESTRO_CODEC_KIND_INT32:
         At<int32_t>(dst, 0) = args[i].i32;
         break;
      case ZESTRO_CODEC_KIND_INT64:
         At<int64_t>(dst, 0) = args[i].i64;
         break;
      case ZESTRO_CODEC_KIND_BOOL:
         At<protobuf_c_boolean>(dst, 0) = ZestroCodec_ArgFlag(&args[i]) ? 1 : 0;
         break;
      case ZESTRO_CODEC_KIND_DOUBLE:
         At<double>(dst, 0) = args[i].real;
         break;
      case ZESTRO_CODEC_KIND_BYTES: {
         ProtobufCBinaryData &bin = At<ProtobufCBinaryData>(dst, 0);
         bin.len = (size_t)args[i].blob.length;
         // The message refers to the caller's bytes. The cast only drops const for protobuf-c's
         // struct, since packing reads the data.
         bin.data = (uint8_t *)args[i].blob.data;
         break;
      }
      default:
         break;
      }
   }
   return msg;
}

/* The request's arguments from the unpacked msg of desc. */
void ArgsOf(const ZestroCodecRequest *request, const ProtobufCMessageDescriptor *desc,
            const ProtobufCMessage *msg, ZestroCodecArg *args)
{
   // The reverse of RequestMessage, with the same rule of position plus one. Texts and blobs are
   // not copied, so args stay valid only as long as msg does.
   for (uint32_t i = 0; i < request->numParams; i++) {
      const ProtobufCFieldDescriptor *fd = protobuf_c_message_descriptor_get_field(desc, i + 1);
      const void *src = reinterpret_cast<const char *>(msg) + fd->offset;
      switch (request->params[i].kind) {
      case ZESTRO_CODEC_KIND_STRING:
         args[i].text = At<char *>(src, 0);
         break;
      case ZESTRO_CODEC_KIND_INT32:
         args[i].i32 = At<int32_t>(src, 0);
         break;
      case ZESTRO_CODEC_KIND_INT64:
         args[i].i64 = At<int64_t>(src, 0);
         break;
      case ZESTRO_CODEC_KIND_BOOL:
         args[i].flag = At<protobuf_c_boolean>(src, 0) != 0;
         break;
      case ZESTRO_CODEC_KIND_DOUBLE:
         args[i].real = At<double>(src, 0);
         break;
      case ZESTRO_CODEC_KIND_BYTES: {
         const ProtobufCBinaryData &bin = At<ProtobufCBinaryData>(src, 0);
         args[i].blob.data = bin.data;
         args[i].blob.length = bin.len;
         break;
      }
      default:
         break;
      }
   }
}

/* The guest packet's data of a request and the room the numbers after it
 * may take packed: found from the end, as only numbers may follow it.
 * NULL when the request carries none there. */
const ZestroBlob *FindSpared(const ZestroCodecRequest *request, const ZestroCodecArg *args,
                             size_t *tail)
{
   constexpr size_t kNumberTail = 12;   /* a two-byte tag and a ten-byte varint */
   *tail = 0;
   // Counts down without the unsigned index wrapping, and a request with no parameters skips the
   // loop. For a string, "dataBlob", an int32 and a flag, it passes the two numbers, sets tail to
   // 24 and returns the blob.
   for (uint32_t i = request->numParams; i-- > 0;) {
      const ZestroCodecParam &param = request->params[i];
      if (param.kind == ZESTRO_CODEC_KIND_BYTES && strcmp(param.name, "dataBlob") == 0) {
         return &args[i].blob;
      }
      bool number = param.kind == ZESTRO_CODEC_KIND_BOOL ||
                    param.kind == ZESTRO_CODEC_KIND_INT32 ||
                    param.kind == ZESTRO_CODEC_KIND_INT64 ||
                    param.kind == ZESTRO_CODEC_KIND_DOUBLE;
      if (!number) {
         // A text, or bytes of another name, after the data ends the search. The tail may be above
         // 0 by then, so it means something only with a non-null result.
         return nullptr;
      }
      *tail += kNumberTail;
   }
   return nullptr;
}

/* protobuf-c's pack of a request into pieces: the guest packet's data
 * referenced where it lies, every other byte copied into small. */
struct GatherBuffer {
   // Must stay the first member: protobuf-c passes a pointer to it, and GatherAppend casts that
   // back to the whole struct.
   ProtobufCBuffer base;
   const uint8_t *blob;
   size_t blobLength;
   uint8_t *small;
   // The packed length less the data, so small has room for exactly the bytes that are copied.
   size_t smallRoom;
   size_t smallUsed;
   struct iovec *pieces;
   int room;
   int used;
   // Once false it stays false and later appends do nothing.
   bool ok;
};

// Called by protobuf-c for each run of packed bytes. It has no return value, so a lack of room is
// recorded in ok and checked after the pack.
void GatherAppend(ProtobufCBuffer *buffer, size_t len, const uint8_t *data)
{
   auto *g = reinterpret_cast<GatherBuffer *>(buffer);
   if (!g->ok || len == 0) {
      return;
   }
   // The data is known by its address and length together. If a second argument named the same
   // bytes, both would be referenced and the check on smallUsed in PackRequestGathered would
   // refuse the result.
   bool referenced = data == g->blob && len == g->blobLength;
   if (!referenced && len > g->smallRoom - g->smallUsed) {
      g->ok = false;
      return;
   }
   uint8_t *at = referenced ? nullptr : g->small + g->smallUsed;
   if (!referenced) {
      // Copied because these runs may come from the packer's short-lived scratch memory.
      memcpy(at, data, len);
      g->smallUsed += len;
   }
   /* A copied run right after a copied run grows it. */
   if (!referenced && g->used > 0 &&
       (uint8_t *)g->pieces[g->used - 1].iov_base + g->pieces[g->used - 1].iov_len == at) {
      // Without this merge each tag and number would take a piece of its own. Usually three pieces
      // are enough: the bytes before the data, the data, and the bytes after it.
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

extern "C" {

// The cases come from the list in the .def file, so a new error needs an entry only there. A value
// outside the list falls through to the last line.
const char *ZestroCodec_Err2String(ZestroCodecError error)
{
   switch (error) {
#define ZESTRO_CODEC_ERROR(name, value, text) \
   case ZESTRO_CODEC_##name:                  \
      return text;
#include "zestroTransport/zestroCodecErrors.def"
   }
   return "Unknown codec error";
}

// Turns a payload into a newly allocated record that the caller owns. On failure *record stays
// null.
ZestroCodecError ZestroCodec_UnpackFields(const ZestroCodecRecordLayout *layout, uint64_t length,
                                          const uint8_t *payload, void **record)
{
   *record = nullptr;
   const ProtobufCMessageDescriptor *desc = FindMessage(layout->message);
   if (desc == nullptr) {
      return ZESTRO_CODEC_UNKNOWN_MESSAGE;
   }
   ProtobufCMessage *msg = nullptr;
   // An empty payload is no error: it gives a record of zeros with only its destroy function set.
   if (length != 0 && payload != nullptr) {
      // Checked before decoding, so an oversized length is refused without touching the payload.
      if (length > ZESTRO_TRANSPORT_MAX_PAYLOAD) {
         return ZESTRO_CODEC_TOO_LARGE;
      }
      msg = Zestro_UnpackMessage(desc, (size_t)length, payload);
      if (msg == nullptr) {
         return ZESTRO_CODEC_UNDECODABLE;
      }
   }
   void *out = Util_SafeCalloc(1, layout->size);
   if (msg != nullptr) {
      CopyIn(layout, out, msg);
      // Possible here because CopyIn duplicated the texts and bytes.
      protobuf_c_message_free_unpacked(msg, nullptr);
   }
   // The first member of each record is its destroy function, so a holder can release it without
   // knowing its layout.
   At<ZestroFieldsDestroyFn>(out, 0) = layout->destroy;
   *record = out;
   return ZESTRO_CODEC_OK;
}

ZestroCodecError ZestroCodec_PackFields(const ZestroCodecRecordLayout *layout, const void *record,
                                        uint8_t **bytes, size_t *length)
{
   *bytes = nullptr;
   *length = 0;
   // Lives until the function returns, which is after PackMessage has written everything into its
   // own buffer.
   Arena arena;
   /* A client record begins with its destroy function: the layout's offsets
    * already count it. */
   ProtobufCMessage *msg = Build(layout, record, arena);
   if (msg == nullptr) {
      return ZESTRO_CODEC_UNKNOWN_MESSAGE;
   }
   *bytes = PackMessage(msg, length);
   return ZESTRO_CODEC_OK;
}

// Packs into a new buffer that the caller frees. The arguments are only borrowed and need to last
// no longer than the call.
ZestroCodecError ZestroCodec_PackRequest(const ZestroCodecRequest *request,
                                         const ZestroCodecArg *args, uint8_t **bytes,
                                         size_t *length)
{
   std::vector<uint64_t> storage;
   ProtobufCMessage *msg = RequestMessage(request, args, &storage);
   *bytes = nullptr;
   *length = 0;
   if (msg == nullptr) {
      return ZESTRO_CODEC_UNKNOWN_MESSAGE;
   }
   *bytes = PackMessage(msg, length);
   return ZESTRO_CODEC_OK;
}

// Gives the length to reserve for PackRequestAt or PackRequestGathered. A result of 0 can mean an
// unknown message as well as an empty one; the pack call tells them apart.
size_t ZestroCodec_RequestSize(const ZestroCodecRequest *request, const ZestroCodecArg *args)
{
   std::vector<uint64_t> storage;
   ProtobufCMessage *msg = RequestMessage(request, args, &storage);
   return msg != nullptr ? protobuf_c_message_get_packed_size(msg) : 0;
}

// Packs into memory the caller has already reserved, with a length from RequestSize for the same
// arguments.
ZestroCodecError ZestroCodec_PackRequestAt(const ZestroCodecRequest *request,
                                           const ZestroCodecArg *args, uint8_t *at,
                                           size_t length)
{
   std::vector<uint64_t> storage;
   ProtobufCMessage *msg = RequestMessage(request, args, &storage);
   // protobuf_c_message_pack takes no buffer size, so the sizes must match exactly before it may
   // write. If an argument changed since the size was taken, the result is a size mismatch and a
   // zeroed buffer.
   if (msg != nullptr && protobuf_c_message_get_packed_size(msg) == length) {
      protobuf_c_message_pack(msg, at);
      return ZESTRO_CODEC_OK;
   }
   memset(at, 0, length);   // never the heap's old bytes on the wire
   return msg == nullptr ? ZESTRO_CODEC_UNKNOWN_MESSAGE : ZESTRO_CODEC_SIZE_MISMATCH;
}

// Packs without copying the large data: pieces refer to the caller's blob and to small, so both
// must stay unchanged until the pieces have been sent. On entry *count is the number of pieces
// available, on success the number used.
ZestroCodecError ZestroCodec_PackRequestGathered(const ZestroCodecRequest *request,
                                                 const ZestroCodecArg *args, size_t length,
                                                 const uint8_t *blob, size_t blobLength,
                                                 uint8_t *small, struct iovec *pieces,
                                                 int *count)
{
   // A blob longer than the whole request is refused here, which also keeps the subtraction for
   // smallRoom from wrapping.
   if (blob == nullptr || blobLength == 0 || blobLength > length || pieces == nullptr ||
       count == nullptr || *count <= 0) {
      return ZESTRO_CODEC_BAD_ARGUMENT;
   }
   std::vector<uint64_t> storage;
   ProtobufCMessage *msg = RequestMessage(request, args, &storage);
   if (msg == nullptr || protobuf_c_message_get_packed_size(msg) != length) {
      return msg == nullptr ? ZESTRO_CODEC_UNKNOWN_MESSAGE : ZESTRO_CODEC_SIZE_MISMATCH;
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
   // All three must hold. With length 70100 and a blob of 70000, small has to end up with exactly
   // 100 bytes; more or fewer means the blob was not referenced exactly once.
   bool whole = g.ok && packed == length && g.smallUsed == length - blobLength;
   *count = whole ? g.used : 0;
   return whole ? ZESTRO_CODEC_OK : ZESTRO_CODEC_BAD_ARGUMENT;
}

// The unpacked arguments point into *message, so the caller keeps it until it is done with them
// and then calls ZestroCodec_FreeRequest. On an error *message is null and args are left
// untouched.
ZestroCodecError ZestroCodec_UnpackRequest(const ZestroCodecRequest *request, uint64_t length,
                                           const uint8_t *payload, ZestroCodecArg *args,
                                           void **message)
{
   *message = nullptr;
   const ProtobufCMessageDescriptor *desc = FindMessage(request->message);
   if (desc == nullptr) {
      return ZESTRO_CODEC_UNKNOWN_MESSAGE;
   }
   if (length > ZESTRO_TRANSPORT_MAX_PAYLOAD) {
      return ZESTRO_CODEC_TOO_LARGE;
   }
   static const uint8_t kEmpty[1] = {0};
   // Unlike in UnpackFields, a length of 0 still goes through the decoder, with kEmpty as a valid
   // address when there is no payload.
   ProtobufCMessage *msg =
      Zestro_UnpackMessage(desc, (size_t)length, payload != nullptr ? payload : kEmpty);
   if (msg == nullptr) {
      return ZESTRO_CODEC_UNDECODABLE;
   }
   *message = msg;
   ArgsOf(request, desc, msg, args);
   return ZESTRO_CODEC_OK;
}

// Ends the life of each text and blob that UnpackRequest put into the arguments. Null is accepted,
// so it can follow a failed unpack.
void ZestroCodec_FreeRequest(void *message)
{
   if (message != nullptr) {
      protobuf_c_message_free_unpacked(static_cast<ProtobufCMessage *>(message), nullptr);
   }
}

/*
 * A request may copy a credential blob: no copy of it is left behind.  The
 * one exception to wiping every byte is a guest packet's data ("dataBlob",
 * the last length-delimited field, followed only by numbers): those are the
 * bytes of the file being copied, which the caller holds unwiped anyway,
 * and wiping them cost as much as packing them.  The packed fields before
 * the data lie in [0, length - n) and those after it in the last
 * kNumberTail bytes for each number after it, so both ranges are wiped and
 * at most the data is left.
 */
const ZestroBlob *ZestroCodec_SparedRange(const ZestroCodecRequest *request,
                                          const ZestroCodecArg *args, size_t length,
                                          size_t *from, size_t *to)
{
   // Below 64 KiB of data the whole buffer is wiped.
   constexpr size_t kWorthSparing = 64 * 1024;
   size_t tail;
   const ZestroBlob *blob = FindSpared(request, args, &tail);
   size_t keep = blob != nullptr ? (size_t)blob->length : 0;
   // The second test keeps both subtractions below from wrapping when the arguments do not fit the
   // given length. An empty range with nullptr means nothing is spared.
   if (keep < kWorthSparing || keep + tail > length) {
      *from = *to = 0;
      return nullptr;
   }
   *from = length - keep;
   *to = length - tail;
   // With length 70100, data of 70000 and two numbers after it, the range is 100 to 70076. The
   // numbers may pack to less than their 24 bytes, so the range stays inside the data wherever it
   // starts.
   return blob;
}

// Needs the same arguments as the pack, with their values unchanged, because the spared range is
// worked out again from the blob's length.
void ZestroCodec_WipeRequest(const ZestroCodecRequest *request, const ZestroCodecArg *args,
                             uint8_t *buffer, size_t length)
{
   if (buffer == nullptr) {
      return;
   }
   size_t from, to;
   (void)ZestroCodec_SparedRange(request, args, length, &from, &to);
   if (from >= to) {
      // explicit_bzero is used because a plain memset of a buffer about to be freed may be
      // optimised away.
      explicit_bzero(buffer, length);
      return;
   }
   // In the example of 70100 bytes this clears the first 100 and the last 24.
   explicit_bzero(buffer, from);
   explicit_bzero(buffer + to, length - to);
}

// Takes the one-time costs early. The look-up is made only to build the index and its result does
// not matter.
void ZestroCodec_Warm(void)
{
   (void)FindMessage("");
   /* The first call into protobuf-c loads it. */
   (void)protobuf_c_message_descriptor_get_field(ZestroSchemaMessages[0], 1);
}

}  // extern "C"
