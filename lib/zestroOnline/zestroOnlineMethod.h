/*
 * The one shape behind every generated remote method and field query of the
 * online handle.  gen_device_glue.py writes, per method, its descriptor (the
 * object, method and request names, its parameters in field order, whether
 * it is long) and two thunks that call a typed implementation slot with the
 * method's arguments: the mockup table's slot and the offline model's slot
 * of the same name.  Per object it writes the layout of the client field
 * record, which the codec (zestroTransport/zestroCodec.h) copies field
 * replies into (and, in the VM-process stand-in, out of).
 *
 * Roads of a method, chosen from the handle alone: the mockup (the handle
 * simulates a running VM over its offline handle), the Zestro transport
 * (an RPC frame; STATUS frames complete it) and, without a transport, a
 * command element in the VM's tree ("tqx/zestro/cmd/##/").
 */
#ifndef ZESTROONLINE_ZESTROONLINEMETHOD_H
#define ZESTROONLINE_ZESTROONLINEMETHOD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/uio.h>

#include "text/msgList.h"
#include "zestro/zestro.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOffline/zestroOfflineCall.h"
#include "zestroOnline/zestroOnline.h"
#include "zestroTransport/zestroCodec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The codec's kinds, arguments and parameters under the names the
 * generated methods use. */
enum {
   ZESTRO_ONLINE_KIND_BOOL = ZESTRO_CODEC_KIND_BOOL,
   ZESTRO_ONLINE_KIND_INT32 = ZESTRO_CODEC_KIND_INT32,
   ZESTRO_ONLINE_KIND_INT64 = ZESTRO_CODEC_KIND_INT64,
   ZESTRO_ONLINE_KIND_DOUBLE = ZESTRO_CODEC_KIND_DOUBLE,
   ZESTRO_ONLINE_KIND_STRING = ZESTRO_CODEC_KIND_STRING,
   ZESTRO_ONLINE_KIND_BYTES = ZESTRO_CODEC_KIND_BYTES,
   ZESTRO_ONLINE_KIND_MSGLIST = ZESTRO_CODEC_KIND_MSGLIST,
   ZESTRO_ONLINE_KIND_RECORD = ZESTRO_CODEC_KIND_RECORD,
};

typedef ZestroCodecArg ZestroOnlineArg;

static inline bool ZestroOnlineArgFlag(const ZestroOnlineArg *arg)
{
   return ZestroCodec_ArgFlag(arg);
}

typedef ZestroCodecParam ZestroOnlineParam;

/*
 * Calls a typed implementation slot: with offline NULL only answers
 * whether the slot is set; else calls it (the callback and its data go to a
 * long method's slot only) and answers TRUE.
 */
typedef bool (*ZestroOnlineSlotThunk)(ZestroOffline *offline, ZestroCallback callback,
                                      void *clientData, MsgList **messages,
                                      const ZestroOnlineArg *args);

typedef struct ZestroOnlineMethod {
   const char *object;            /* "Bootstrap" */
   const char *method;            /* "MessageReply" */
   const char *request;           /* "Bootstrap_MessageReply" */
   const char *inPath;            /* "op/Bootstrap_MessageReply/in/" */
   uint32_t numParams;
   const ZestroOnlineParam *params;
   bool isLong;
   ZestroOnlineSlotThunk mockup;  /* the mockup table's slot */
   ZestroOnlineSlotThunk offline; /* the offline model's slot; NULL without one */
} ZestroOnlineMethod;

/* Where a field of a record lives (zestroTransport/zestroCodec.h). */
typedef ZestroCodecFieldLayout ZestroOnlineFieldLayout;
typedef ZestroCodecRecordLayout ZestroOnlineRecordLayout;

/* The codec's view of a method's request. */
static inline ZestroCodecRequest ZestroOnlineMethodRequest(const ZestroOnlineMethod *method)
{
   ZestroCodecRequest request = {method->request, method->numParams, method->params};
   return request;
}

typedef struct ZestroOnlinePendingQuery ZestroOnlinePendingQuery;
typedef struct VmdbCtx VmdbCtx;
typedef void (*ZestroOnlineFieldsReplyFn)(ZestroOnlinePendingQuery *pending,
                                          const ZestroResult *result, uint64_t length,
                                          const uint8_t *payload);
typedef void (*ZestroOnlineQueryFn)(ZestroOnline *handle, ZestroCallback callback,
                                    void *clientData, void **out);
/* Fills a record through the offline model's query (offline NULL: whether
 * it has one). */
typedef bool (*ZestroOnlineOfflineQueryThunk)(ZestroOffline *offline, MsgList **messages,
                                              void *record);

typedef struct ZestroOnlineObject {
   const char *name;
   const ZestroOnlineRecordLayout *layout;
   ZestroOnlineFieldsReplyFn reply;          /* ZestroOnlineProtoFieldsCb_<Object> */
   ZestroOnlineQueryFn mockupQuery;          /* reads the object's mockup table */
   ZestroOnlineOfflineQueryThunk offlineQuery;
   uint32_t numMethods;
   const ZestroOnlineMethod *const *methods; /* byte order of the method names */
   ZestroOnlineQueryFn vmdbQuery;            /* the tree road's query */
   int (*vmdbCopy)(VmdbCtx *ctx, void **out);  /* the object's VmdbCopy */
} ZestroOnlineObject;

/* A transport query or registration waiting for its answer. */
struct ZestroOnlinePendingQuery {
   ZestroOnline *handle;          /* a reference */
   char *device;
   ZestroOnlineFieldsReplyFn reply;
   ZestroCallback callback;
   void *clientData;
   void **out;                    /* NULL for a registration */
};

/* ---- The generated tables ---- */

/* The objects, their layouts and methods are zero until the first
 * ZestroOnlineTablesFilled of the run (every generated entry point and
 * ZestroOnlineLookupObject make it), constant after: a program that never
 * goes online relocates none of them at load.  Thread-safe. */
void ZestroOnlineTablesFilled(void);
extern ZestroOnlineObject ZestroOnlineObjects[];
extern const uint32_t ZestroOnlineObjectCount;
/* By name (NULL for none). */
const ZestroOnlineObject *ZestroOnlineLookupObject(const char *name);
const ZestroOnlineMethod *ZestroOnlineLookupMethod(const ZestroOnlineObject *object,
                                                   const char *method);
/* Fills every object's mockup table (once, under the caller's lock). */
void ZestroOnlineMockupInitAll(void);

/* ---- The roads ---- */

void ZestroOnlineMethodRun(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                           const ZestroOnlineMethod *method, const ZestroOnlineArg *args);
void ZestroOnlineQueryRun(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                          void **out, const ZestroOnlineObject *object);
void ZestroOnlineFailNullClient(ZestroCallback callback, void *clientData);

/*
 * Runs a slot on an offline handle as the mockup road does: under its lock,
 * then the write-back when no message came and the handle is neither
 * read-only nor in a batch; messages make result an error.
 */
void ZestroOnlineRunSlot(ZestroOffline *offline, ZestroOnlineSlotThunk slot,
                         const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                         ZestroCallback callback, void *clientData, ZestroResult *result);

/* The body of every ZestroOnlineProtoFieldsCb_<Object>: a success with an
 * out pointer stores a new record of the payload (an empty one when there
 * is none); a payload that does not unpack stores nothing and turns the
 * success into a failure.  The callback runs without this thread's hold of
 * the handle lock. */
void ZestroOnlineProtoFieldsReply(ZestroOnlinePendingQuery *pending, const ZestroResult *result,
                                  uint64_t length, const uint8_t *payload,
                                  const ZestroOnlineRecordLayout *layout);
/* The codec under the method descriptors (zestroTransport/zestroCodec.h). */

/* A new client record from a packed field message: every member zero when
 * the bytes do not unpack.  Free with ZestroFields_Free. */
static inline void *ZestroOnlineUnpackFields(const ZestroOnlineRecordLayout *layout,
                                             uint64_t length, const uint8_t *payload)
{
   void *record = NULL;
   if (ZestroCodec_UnpackFields(layout, length, payload, &record) != ZESTRO_CODEC_OK) {
      (void)ZestroCodec_UnpackFields(layout, 0, NULL, &record);
   }
   return record;
}
/* The packed field message of a client record (required sub-messages
 * filled); malloc'ed, *length its size (NULL when it is 0). */
static inline uint8_t *ZestroOnlinePackFields(const ZestroOnlineRecordLayout *layout,
                                              const void *record, size_t *length)
{
   uint8_t *bytes = NULL;
   (void)ZestroCodec_PackFields(layout, record, &bytes, length);
   return bytes;
}
/* The arguments of a packed request: FALSE when it does not unpack.  The
 * texts and blobs point into *message, freed with ZestroOnlineFreeRequest. */
static inline bool ZestroOnlineUnpackRequest(const ZestroOnlineMethod *method, uint64_t length,
                                             const uint8_t *payload, ZestroOnlineArg *args,
                                             void **message)
{
   ZestroCodecRequest request = ZestroOnlineMethodRequest(method);
   return ZestroCodec_UnpackRequest(&request, length, payload, args, message) ==
          ZESTRO_CODEC_OK;
}
static inline void ZestroOnlineFreeRequest(void *message)
{
   ZestroCodec_FreeRequest(message);
}
/* The packed request of args; malloc'ed, NULL when the size is 0. */
static inline uint8_t *ZestroOnlinePackRequest(const ZestroOnlineMethod *method,
                                               const ZestroOnlineArg *args, size_t *length)
{
   ZestroCodecRequest request = ZestroOnlineMethodRequest(method);
   uint8_t *bytes = NULL;
   (void)ZestroCodec_PackRequest(&request, args, &bytes, length);
   return bytes;
}
/* Makes ready what packing a first request needs (the tables, the message
 * index, the protobuf library), as the first request would; for a caller
 * that has time to spare before it. */
static inline void ZestroOnlineWarmRequests(void)
{
   ZestroOnlineTablesFilled();
   ZestroCodec_Warm();
}
/* The packed size of args' request, and the request packed at at, which
 * has that size. */
static inline size_t ZestroOnlineRequestSize(const ZestroOnlineMethod *method,
                                             const ZestroOnlineArg *args)
{
   ZestroCodecRequest request = ZestroOnlineMethodRequest(method);
   return ZestroCodec_RequestSize(&request, args);
}
static inline void ZestroOnlinePackRequestAt(const ZestroOnlineMethod *method,
                                             const ZestroOnlineArg *args, uint8_t *at,
                                             size_t length)
{
   ZestroCodecRequest request = ZestroOnlineMethodRequest(method);
   (void)ZestroCodec_PackRequestAt(&request, args, at, length);
}
/* args' request packed for a send from where it lies (ZestroCodec_
 * PackRequestGathered); FALSE when the request packs other than so. */
static inline bool ZestroOnlinePackRequestGathered(const ZestroOnlineMethod *method,
                                                   const ZestroOnlineArg *args, size_t length,
                                                   const uint8_t *blob, size_t blobLength,
                                                   uint8_t *small, struct iovec *pieces,
                                                   int *count)
{
   ZestroCodecRequest request = ZestroOnlineMethodRequest(method);
   return ZestroCodec_PackRequestGathered(&request, args, length, blob, blobLength, small,
                                          pieces, count) == ZESTRO_CODEC_OK;
}
/* The bytes of args' packed request that need no wipe, and the wipe of the
 * others (ZestroCodec_SparedRange, ZestroCodec_WipeRequest). */
static inline void ZestroOnlineSparedRange(const ZestroOnlineMethod *method,
                                           const ZestroOnlineArg *args, size_t length,
                                           size_t *from, size_t *to)
{
   ZestroCodecRequest request = ZestroOnlineMethodRequest(method);
   (void)ZestroCodec_SparedRange(&request, args, length, from, to);
}
static inline void ZestroOnlineWipeRequest(const ZestroOnlineMethod *method,
                                           const ZestroOnlineArg *args, uint8_t *buffer,
                                           size_t length)
{
   ZestroCodecRequest request = ZestroOnlineMethodRequest(method);
   ZestroCodec_WipeRequest(&request, args, buffer, length);
}

#ifdef __cplusplus
}
#endif

#endif
