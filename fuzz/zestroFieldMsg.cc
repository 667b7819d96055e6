/*
 * Fuzzes unpacking of what the VM process sends: the first byte picks one of
 * the 70 field messages or the transport status, the rest is unpacked as
 * the product unpacks it and, when it unpacks, packed again.  What the
 * product accepts is whole: its packing unpacks again, to a record that
 * packs to the same bytes.  A field message's bytes also go through the
 * object's field-reply unpacker into its client record (always a record),
 * and that record packs to bytes the unpacker reads back; and the bytes are
 * read as the request of a method (the second byte picks it among the
 * object's), as the VM-process stand-in reads a request.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "zestro/zestroFields.h"
#include "zestro/zestroMessage.h"
#include "zestro/zestroSchema.h"
#include "zestroOnline/zestroOnlineMethod.h"

namespace {

/* The field messages (top level, no '_') and the transport status. */
std::vector<const ProtobufCMessageDescriptor *>
Targets()
{
   std::vector<const ProtobufCMessageDescriptor *> out;
   for (uint32_t i = 0; i < ZestroSchemaMessageCount; i++) {
      const char *name = ZestroSchemaMessages[i]->name;
      if (strcmp(name, "ZestroTransportStatus") == 0 ||
          (strchr(name, '.') == nullptr && strchr(name, '_') == nullptr &&
           strncmp(name, "ZestroTransport", 15) != 0)) {
         out.push_back(ZestroSchemaMessages[i]);
      }
   }
   return out;
}

/* The field-reply unpacker and the request reading of the object. */
void
FuzzObject(const char *name, uint8_t pick, const uint8_t *data, size_t size)
{
   const ZestroOnlineObject *object = ZestroOnlineLookupObject(name);
   if (object == nullptr) {
      return;
   }
   void *record = ZestroOnlineUnpackFields(object->layout, size, data);
   if (record == nullptr) {
      abort();
   }
   size_t length = 0;
   uint8_t *packed = ZestroOnlinePackFields(object->layout, record, &length);
   void *again = ZestroOnlineUnpackFields(object->layout, length, packed);
   size_t againLength = 0;
   uint8_t *repacked = ZestroOnlinePackFields(object->layout, again, &againLength);
   if (againLength != length || (length != 0 && memcmp(packed, repacked, length) != 0)) {
      abort();
   }
   free(packed);
   free(repacked);
   ZestroFields_Free(again);
   ZestroFields_Free(record);
   if (object->numMethods != 0) {
      const ZestroOnlineMethod *method = object->methods[pick % object->numMethods];
      ZestroOnlineArg args[64];
      void *message = nullptr;
      if (method->numParams <= 64 &&
          ZestroOnlineUnpackRequest(method, size, data, args, &message)) {
         size_t n = 0;
         uint8_t *bytes = ZestroOnlinePackRequest(method, args, &n);
         free(bytes);
      }
      ZestroOnlineFreeRequest(message);
   }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const std::vector<const ProtobufCMessageDescriptor *> targets = Targets();
   if (size == 0 || targets.size() != 71) {
      return 0;
   }
   const ProtobufCMessageDescriptor *desc = targets[data[0] % targets.size()];
   if (size > 1) {
      FuzzObject(desc->name, data[1], data + 2, size - 2);
   }
   ProtobufCMessage *msg = Zestro_UnpackMessage(desc, size - 1, data + 1);
   if (msg == nullptr) {
      return 0;
   }
   std::vector<uint8_t> packed(protobuf_c_message_get_packed_size(msg));
   if (protobuf_c_message_pack(msg, packed.data()) != packed.size()) {
      abort();
   }
   protobuf_c_message_free_unpacked(msg, nullptr);
   msg = Zestro_UnpackMessage(desc, packed.size(), packed.data());
   if (msg == nullptr) {
      abort();
   }
   std::vector<uint8_t> again(protobuf_c_message_get_packed_size(msg));
   if (protobuf_c_message_pack(msg, again.data()) != again.size() || again != packed) {
      abort();
   }
   protobuf_c_message_free_unpacked(msg, nullptr);
   return 0;
}
