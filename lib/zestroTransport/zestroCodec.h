/*
 * The Zestro codec: the bytes of an RPC frame's request and of a field
 * reply (QUERY's DATA, PUBLISH), both ways.  The client packs requests and
 * unpacks field replies; the serving side unpacks requests and packs field
 * records.  Both sides use these functions, so that they cannot disagree.
 *
 * The encoding
 * ------------
 *   A request is the protobuf message of the schema named "<Object>_<Method>"
 *   whose fields 1..n are the method's parameters in order: bool and the
 *   integers as varints, double as 64-bit, text as a length-delimited UTF-8
 *   string, a blob as length-delimited bytes.  A field reply is the object's
 *   field message; a record describes it by a layout: each member found in
 *   the message by its field number.  protobuf-c keeps a repeated field as a
 *   count and an array, a sub-message as a pointer, bytes as {length, data};
 *   a record holds arrays with a 64-bit count, bytes with a 64-bit length,
 *   embedded records by value, a message list as a MsgList (on the wire the
 *   msg field of zestroTransport.h's status).  An optional number is always
 *   present on the wire once packed from a record.  Every byte a pack writes
 *   comes from the record or the arguments: never the heap's old bytes.
 *
 *   A payload of more than ZESTRO_TRANSPORT_MAX_PAYLOAD bytes is never read:
 *   no frame can carry one.
 */
#ifndef ZESTROTRANSPORT_ZESTROCODEC_H
#define ZESTROTRANSPORT_ZESTROCODEC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/uio.h>

#include "zestro/zestro.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ZestroCodecError {
#define ZESTRO_CODEC_ERROR(name, value, text) ZESTRO_CODEC_##name = value,
#include "zestroTransport/zestroCodecErrors.def"
} ZestroCodecError;

const char *ZestroCodec_Err2String(ZestroCodecError error);

/* Parameter and field kinds. */
enum {
   ZESTRO_CODEC_KIND_BOOL = 0,
   ZESTRO_CODEC_KIND_INT32,
   ZESTRO_CODEC_KIND_INT64,
   ZESTRO_CODEC_KIND_DOUBLE,
   ZESTRO_CODEC_KIND_STRING,
   ZESTRO_CODEC_KIND_BYTES,
   ZESTRO_CODEC_KIND_MSGLIST,
   ZESTRO_CODEC_KIND_RECORD,
};

/* One argument of a request. */
typedef union ZestroCodecArg {
   const char *text;
   int32_t i32;
   int64_t i64;
   bool flag;
   double real;
   ZestroBlob blob;
} ZestroCodecArg;

/* A bool argument as its byte: any non-zero byte is true, whatever a
 * caller put in it. */
static inline bool ZestroCodec_ArgFlag(const ZestroCodecArg *arg)
{
   unsigned char byte;
   memcpy(&byte, &arg->flag, 1);
   return byte != 0;
}

typedef struct ZestroCodecParam {
   const char *name;
   uint8_t kind;
} ZestroCodecParam;

/* A request's message and its parameters, field i + 1 for params[i]. */
typedef struct ZestroCodecRequest {
   const char *message;           /* "Bootstrap_MessageReply" */
   uint32_t numParams;
   const ZestroCodecParam *params;
} ZestroCodecRequest;

/* Where a field of a record lives; field numbers are the message's. */
typedef struct ZestroCodecRecordLayout ZestroCodecRecordLayout;
typedef struct ZestroCodecFieldLayout {
   uint32_t number;
   uint8_t kind;
   bool repeated;
   size_t offset;
   size_t countOffset;            /* repeated: the count; bytes: the length */
   const ZestroCodecRecordLayout *record;   /* KIND_RECORD */
   const char *name;              /* the field's name: its node in the VM's tree */
} ZestroCodecFieldLayout;

struct ZestroCodecRecordLayout {
   const char *message;           /* the field message's full name */
   size_t size;
   uint32_t numFields;
   const ZestroCodecFieldLayout *fields;
   ZestroFieldsDestroyFn destroy; /* client records only */
};

/* ---- Field records ---- */

/* A new client record (its destroy function set; free it with it) of the
 * payload, every member zero when there is none; *record NULL and an error
 * when bytes were given and they do not unpack. */
ZestroCodecError ZestroCodec_UnpackFields(const ZestroCodecRecordLayout *layout, uint64_t length,
                                          const uint8_t *payload, void **record);
/* The packed field message of a client record (required sub-messages
 * filled); malloc'ed, *length its size (*bytes NULL when it is 0). */
ZestroCodecError ZestroCodec_PackFields(const ZestroCodecRecordLayout *layout, const void *record,
                                        uint8_t **bytes, size_t *length);

/* ---- Requests ---- */

/* The packed request of args; malloc'ed, *bytes NULL when the size is 0. */
ZestroCodecError ZestroCodec_PackRequest(const ZestroCodecRequest *request,
                                         const ZestroCodecArg *args, uint8_t **bytes,
                                         size_t *length);
/* The packed size of args' request (0 for an unknown message). */
size_t ZestroCodec_RequestSize(const ZestroCodecRequest *request, const ZestroCodecArg *args);
/* args' request packed at at, which has room for length bytes; when it
 * does not pack to exactly length, the room is zeroed and the error says
 * why. */
ZestroCodecError ZestroCodec_PackRequestAt(const ZestroCodecRequest *request,
                                           const ZestroCodecArg *args, uint8_t *at,
                                           size_t length);
/* args' request of length bytes packed for a send from where it lies: the
 * blobLength bytes at blob (a blob argument's data) are referenced, never
 * copied; every other byte is written to small (room for length -
 * blobLength bytes; the caller wipes it).  Fills up to *count pieces in
 * order and sets *count (0 on an error). */
ZestroCodecError ZestroCodec_PackRequestGathered(const ZestroCodecRequest *request,
                                                 const ZestroCodecArg *args, size_t length,
                                                 const uint8_t *blob, size_t blobLength,
                                                 uint8_t *small, struct iovec *pieces,
                                                 int *count);
/* The arguments of a packed request.  The texts and blobs point into
 * *message, which the caller frees with ZestroCodec_FreeRequest after use
 * (*message NULL on an error). */
ZestroCodecError ZestroCodec_UnpackRequest(const ZestroCodecRequest *request, uint64_t length,
                                           const uint8_t *payload, ZestroCodecArg *args,
                                           void **message);
/* NULL is ignored. */
void ZestroCodec_FreeRequest(void *message);

/* The bytes [*from, *to) of args' packed request of length bytes that hold
 * no credential and need no wipe (a guest packet's data, the "dataBlob"
 * blob followed only by numbers, of 64 KiB or more); none when
 * *from == *to.  The blob argument they are the data of, NULL for none. */
const ZestroBlob *ZestroCodec_SparedRange(const ZestroCodecRequest *request,
                                          const ZestroCodecArg *args, size_t length,
                                          size_t *from, size_t *to);
/* Wipes the packed request args made before it is freed: every byte that
 * may hold a credential (all but the spared range).  NULL is ignored. */
void ZestroCodec_WipeRequest(const ZestroCodecRequest *request, const ZestroCodecArg *args,
                             uint8_t *buffer, size_t length);

/* Makes ready what packing a first request needs (the message index, the
 * protobuf library), as the first request would. */
void ZestroCodec_Warm(void);

#ifdef __cplusplus
}
#endif

#endif
