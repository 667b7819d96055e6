/*
 * The one shape behind every generated remote method and field query of the
 * online handle.  gen_device_glue.py writes, per method, its descriptor (the
 * object, method and request names, its parameters in field order, whether
 * it is long) and two thunks that call a typed implementation slot with the
 * method's arguments: the mockup table's slot and the offline model's slot
 * of the same name.  Per object it writes the layout of the client field
 * record, which the field replies are copied into (and, in the VM-process
 * stand-in, out of) over the protobuf descriptors of the schema.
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

#ifdef __cplusplus
extern "C" {
#endif

/* Parameter and field kinds. */
enum {
   ZESTRO_ONLINE_KIND_BOOL = 0,
   ZESTRO_ONLINE_KIND_INT32,
   ZESTRO_ONLINE_KIND_INT64,
   ZESTRO_ONLINE_KIND_DOUBLE,
   ZESTRO_ONLINE_KIND_STRING,
   ZESTRO_ONLINE_KIND_BYTES,
   ZESTRO_ONLINE_KIND_MSGLIST,
   ZESTRO_ONLINE_KIND_RECORD,
};

/* One argument of a method call as the generated function received it. */
typedef union ZestroOnlineArg {
   const char *text;
   int32_t i32;
   int64_t i64;
   bool flag;
   double real;
   ZestroBlob blob;
} ZestroOnlineArg;

/* A bool argument as its byte: any non-zero byte is true, whatever a
 * caller put in it. */
static inline bool ZestroOnlineArgFlag(const ZestroOnlineArg *arg)
{
   unsigned char byte;
   memcpy(&byte, &arg->flag, 1);
   return byte != 0;
}

typedef struct ZestroOnlineParam {
   const char *name;
   uint8_t kind;
} ZestroOnlineParam;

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

/* Where a field of a record lives; field numbers are the message's. */
typedef struct ZestroOnlineRecordLayout ZestroOnlineRecordLayout;
typedef struct ZestroOnlineFieldLayout {
   uint32_t number;
   uint8_t kind;
   bool repeated;
   size_t offset;
   size_t countOffset;            /* repeated: the count; bytes: the length */
   const ZestroOnlineRecordLayout *record;   /* KIND_RECORD */
   const char *name;              /* the field's name: its node in the VM's tree */
} ZestroOnlineFieldLayout;

struct ZestroOnlineRecordLayout {
   const char *message;           /* the field message's full name */
   size_t size;
   uint32_t numFields;
   const ZestroOnlineFieldLayout *fields;
   ZestroFieldsDestroyFn destroy; /* client records only */
};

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
/* A new client record from a packed field message: every member zero when
 * the bytes do not unpack.  Free with ZestroFields_Free. */
void *ZestroOnlineUnpackFields(const ZestroOnlineRecordLayout *layout, uint64_t length,
                               const uint8_t *payload);
/* The packed field message of a client record (required sub-messages
 * filled); malloc'ed, *length its size (NULL when it is 0). */
uint8_t *ZestroOnlinePackFields(const ZestroOnlineRecordLayout *layout, const void *record,
                                size_t *length);
/* The arguments of a packed request: FALSE when it does not unpack.  The
 * texts and blobs point into *message, which the caller frees with
 * protobuf_c_message_free_unpacked after use. */
bool ZestroOnlineUnpackRequest(const ZestroOnlineMethod *method, uint64_t length,
                               const uint8_t *payload, ZestroOnlineArg *args,
                               void **message);
void ZestroOnlineFreeRequest(void *message);
/* The packed request of args; malloc'ed, NULL when the size is 0. */
uint8_t *ZestroOnlinePackRequest(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                                 size_t *length);
/* Makes ready what packing a first request needs (the tables, the message
 * index, the protobuf library), as the first request would; for a caller
 * that has time to spare before it. */
void ZestroOnlineWarmRequests(void);
/* The packed size of args' request, and the request packed at at, which
 * has that size. */
size_t ZestroOnlineRequestSize(const ZestroOnlineMethod *method, const ZestroOnlineArg *args);
void ZestroOnlinePackRequestAt(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                               uint8_t *at, size_t length);
/* args' request of length bytes packed for a send from where it lies: the
 * dataBlob's count bytes at blob are referenced, never copied; every other
 * byte is written to small (room for length - count bytes; the caller
 * wipes it).  Fills up to *count pieces in order and sets *count; FALSE
 * when the request packs other than so. */
bool ZestroOnlinePackRequestGathered(const ZestroOnlineMethod *method,
                                     const ZestroOnlineArg *args, size_t length,
                                     const uint8_t *blob, size_t blobLength, uint8_t *small,
                                     struct iovec *pieces, int *count);
/* The bytes [*from, *to) of args' packed request of length bytes that hold
 * no credential and need no wipe (a guest packet's data); none when
 * *from == *to. */
void ZestroOnlineSparedRange(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                             size_t length, size_t *from, size_t *to);
/* Wipes the packed request args made before it is freed: every byte that
 * may hold a credential (all but a guest packet's data). */
void ZestroOnlineWipeRequest(const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                             uint8_t *buffer, size_t length);

#ifdef __cplusplus
}
#endif

#endif
