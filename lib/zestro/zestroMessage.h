/*
 * Unpacking what a peer sends: protobuf-c's unpack with the product's own
 * rule on top.  A field number 0 is invalid on the wire, yet protobuf-c
 * 1.4.1 keeps an over-long varint tag of field 0 as an unknown field and
 * then cannot pack the record again the way it read it; such a message is
 * refused at unpack, in the record or in any sub-message.  Every message
 * this accepts packs to bytes that unpack to the same record.
 */
#ifndef ZESTRO_ZESTROMESSAGE_H
#define ZESTRO_ZESTROMESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include <protobuf-c/protobuf-c.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The record of desc in data, or NULL when it does not unpack or carries a
 * field number 0.  Freed with protobuf_c_message_free_unpacked. */
ProtobufCMessage *Zestro_UnpackMessage(const ProtobufCMessageDescriptor *desc, size_t length,
                                       const uint8_t *data);

#ifdef __cplusplus
}
#endif

#endif
