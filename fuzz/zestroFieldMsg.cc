/*
 * Fuzzes unpacking of what the VM process sends: the first byte picks one of
 * the 70 field messages or the transport status, the rest is unpacked as
 * the product unpacks it and, when it unpacks, packed again.  What the
 * product accepts is whole: its packing unpacks again, to a record that
 * packs to the same bytes.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "zestro/zestroMessage.h"
#include "zestro/zestroSchema.h"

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

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const std::vector<const ProtobufCMessageDescriptor *> targets = Targets();
   if (size == 0 || targets.size() != 71) {
      return 0;
   }
   const ProtobufCMessageDescriptor *desc = targets[data[0] % targets.size()];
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
