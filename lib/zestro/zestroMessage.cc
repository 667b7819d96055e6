/*
 * See zestroMessage.h: unpack, then walk the record and its sub-messages for
 * an unknown field of number 0.
 */
#include "zestro/zestroMessage.h"

namespace {

bool HasFieldZero(const ProtobufCMessage *msg)
{
   for (unsigned i = 0; i < msg->n_unknown_fields; i++) {
      if (msg->unknown_fields[i].tag == 0) {
         return true;
      }
   }
   const ProtobufCMessageDescriptor *desc = msg->descriptor;
   const char *base = reinterpret_cast<const char *>(msg);
   for (unsigned i = 0; i < desc->n_fields; i++) {
      const ProtobufCFieldDescriptor &field = desc->fields[i];
      if (field.type != PROTOBUF_C_TYPE_MESSAGE) {
         continue;
      }
      if (field.label == PROTOBUF_C_LABEL_REPEATED) {
         size_t count = *reinterpret_cast<const size_t *>(base + field.quantifier_offset);
         ProtobufCMessage *const *items =
            *reinterpret_cast<ProtobufCMessage *const *const *>(base + field.offset);
         for (size_t j = 0; j < count; j++) {
            if (items[j] != nullptr && HasFieldZero(items[j])) {
               return true;
            }
         }
         continue;
      }
      if ((field.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0 &&
          *reinterpret_cast<const uint32_t *>(base + field.quantifier_offset) != field.id) {
         continue;
      }
      const ProtobufCMessage *sub =
         *reinterpret_cast<const ProtobufCMessage *const *>(base + field.offset);
      if (sub != nullptr && HasFieldZero(sub)) {
         return true;
      }
   }
   return false;
}

} // namespace

extern "C" ProtobufCMessage *
Zestro_UnpackMessage(const ProtobufCMessageDescriptor *desc, size_t length, const uint8_t *data)
{
   ProtobufCMessage *msg = protobuf_c_message_unpack(desc, nullptr, length, data);
   if (msg != nullptr && HasFieldZero(msg)) {
      protobuf_c_message_free_unpacked(msg, nullptr);
      return nullptr;
   }
   return msg;
}
