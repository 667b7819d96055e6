/*
 * The frames of vmdbcnx.h as records: the encoder, and the decoder that
 * bounds every length and count before it allocates anything.
 */
#ifndef VMDBCNX_VMDBCNXFRAME_H
#define VMDBCNX_VMDBCNXFRAME_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vmdbcnx {

struct Value {
   std::string path;
   bool hasValue = false;
   std::string text;
};

struct Update {
   int action = 1;                       /* 1 set, 2 unset */
   Value v;
};

struct MountEntry {
   std::string remote;
   std::string local;
   bool present = true;
};

struct Frame {
   int type = 0;
   /* HELLO */
   uint16_t version = 0;
   uint32_t maxFrame = 0;
   std::string tag;
   /* COMMIT */
   std::vector<Update> updates;
   /* MOUNT, SNAPSHOT, RESULT */
   uint32_t reqId = 0;
   std::vector<MountEntry> mounts;
   std::vector<Value> values;            /* MOUNT's values, SNAPSHOT's */
   std::string remote;                   /* SNAPSHOT */
   int32_t code = 0;                     /* RESULT, CLOSE */
};

/* The whole frame, header included. */
std::string Encode(const Frame &f);
/* One frame from the front of data: 1 and *used when whole, 0 when more
 * bytes are needed, VMDB_E_PIPEERROR (-33) when malformed. */
int Decode(const uint8_t *data, size_t size, Frame *f, size_t *used);

}  // namespace vmdbcnx

#endif
