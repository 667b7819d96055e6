/*
 * The Zestro transport: the framed message stream between the client
 * library (an online handle driving a running VM) and the serving side in
 * the VM process, over a Unix-domain stream socket: the VM's "tqx-zestro-fd"
 * socket (reached through lib/connect, which hands over a socket-pair end)
 * or the socket-pair end a VM process was started with.
 *
 * The frame, byte by byte
 * -----------------------
 *   48-byte header, six unsigned 64-bit words in host byte order:
 *      0 opcode        8 sequence      16 device length   24 command length
 *     32 opID length  40 data length
 *   then the payload: device, command, opID, data, each exactly as long as
 *   its header word says, no padding.  Text fields are UTF-8 ending with a
 *   NUL that their length counts; a length of 0 means absent.
 *
 *   Limits (both sides, checked before anything is allocated): opcode <= 8,
 *   device <= 32, command <= 64, opID <= 129, and the four lengths summed in
 *   64 bits at most ZESTRO_TRANSPORT_MAX_PAYLOAD (64 MiB).  A present text
 *   field whose last byte is not NUL makes the frame malformed.  A malformed
 *   frame closes the connection with the asynchronous-socket error 5.
 *
 *   START    0  server  all six words 0, nothing else; on the start-up socket only
 *   RPC      1  client  device = object, command = method, data = packed request
 *   STATUS   2  server  device (optional), data = packed ZestroTransportStatus
 *   QUERY    3  client  device; served as the command "queryFields"
 *   DATA     4  server  device (optional), data = ZestroTransportStatus with data
 *   NOTIFY   5  client  device; sequence all ones
 *   PUBLISH  6  server  device or nothing; sequence 0
 *   SETISUI  7  client  header only; sequence all ones
 *   HANDOFF  8  client  data = packed ZestroTransportHandoff; sequence all
 *                        ones minus one; followed by one byte carrying the
 *                        handed descriptor as SCM_RIGHTS
 *
 *   The msg field of a status lists the sender's MsgList in reverse order
 *   (the list's head is the last element); the receiver rebuilds the list by
 *   putting each element in front of those read before.
 *
 *   An RPC's data (the method's request) and the data of a field reply are
 *   packed and unpacked by the codec, zestroTransport/zestroCodec.h, which
 *   writes their encoding down.
 *
 * One ZestroTransport record serves either side.  The client side shares the
 * online handle's recursive lock; the serving side (one per process) keeps
 * its connections under "zestroTransportListLock".  No call waits for a
 * peer's answer; completions run on the poll loop.
 */
#ifndef ZESTROTRANSPORT_ZESTROTRANSPORT_H
#define ZESTROTRANSPORT_ZESTROTRANSPORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "asyncsocket/asyncsocket.h"
#include "file/fileIO.h"
#include "lock/userlock.h"
#include "text/msgList.h"
#include "zestro/zestro.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZestroOnline ZestroOnline;
typedef struct ZestroTransport ZestroTransport;

typedef enum ZestroTransportOp {
   ZESTRO_TRANSPORT_OP_START = 0,
   ZESTRO_TRANSPORT_OP_RPC = 1,
   ZESTRO_TRANSPORT_OP_STATUS = 2,
   ZESTRO_TRANSPORT_OP_QUERY = 3,
   ZESTRO_TRANSPORT_OP_DATA = 4,
   ZESTRO_TRANSPORT_OP_NOTIFY = 5,
   ZESTRO_TRANSPORT_OP_PUBLISH = 6,
   ZESTRO_TRANSPORT_OP_SETISUI = 7,
   ZESTRO_TRANSPORT_OP_HANDOFF = 8,
   ZESTRO_TRANSPORT_OP_MAX = 8,
} ZestroTransportOp;

/* cmdStatus values of ZestroTransportStatus. */
#define ZESTRO_TRANSPORT_CMD_DONE       0
#define ZESTRO_TRANSPORT_CMD_INPROGRESS 1
#define ZESTRO_TRANSPORT_CMD_ERROR      2

#define ZESTRO_TRANSPORT_HEADER_SIZE   48
#define ZESTRO_TRANSPORT_MAX_DEVICE    32
#define ZESTRO_TRANSPORT_MAX_COMMAND   64
#define ZESTRO_TRANSPORT_MAX_OPID      129
#define ZESTRO_TRANSPORT_MAX_PAYLOAD   (64ull << 20)
#define ZESTRO_TRANSPORT_SEQ_NONE      UINT64_MAX         /* NOTIFY, SETISUI */
#define ZESTRO_TRANSPORT_SEQ_HANDOFF   (UINT64_MAX - 1)   /* HANDOFF */

#define ZESTRO_TRANSPORT_SOCKET_NAME   "tqx-zestro"
#define ZESTRO_TRANSPORT_LIVE_NAME     "tqx-live"

/* How long a fast suspend-resume reconnect waits for "tqx-live" to answer. */
#define ZESTRO_TRANSPORT_RECONNECT_TIMEOUT_KEY "zestro.transport.reconnectTimeoutMs"
#define ZESTRO_TRANSPORT_RECONNECT_TIMEOUT_DEFAULT_MS 5000
/* Longest drain of a failed connection's input, on the poll loop. */
#define ZESTRO_TRANSPORT_DRAIN_MS 2000
/* How long the serving side waits for a connection's passed descriptor. */
#define ZESTRO_TRANSPORT_ACCEPT_PASS_MS 2000
/* Most payload bytes the serving side holds for all its connections at once:
 * four frames of the largest size. */
#define ZESTRO_TRANSPORT_SERVER_PAYLOAD_TOTAL (4 * ZESTRO_TRANSPORT_MAX_PAYLOAD)

typedef struct ZestroTransportHeader {
   uint64_t opcode;
   uint64_t sequence;
   uint64_t deviceLength;
   uint64_t commandLength;
   uint64_t opIdLength;
   uint64_t dataLength;
} ZestroTransportHeader;

/* The four lengths summed; UINT64_MAX when the sum does not fit 64 bits. */
uint64_t ZestroTransportPayloadLength(const ZestroTransportHeader *header);
/* Whether a received header may be followed (logs the first broken limit). */
bool ZestroTransportValidateHeader(const ZestroTransportHeader *header, uint64_t payloadLength);

/* The fields of a received payload; NULL when absent. */
typedef struct ZestroTransportFields {
   const char *device;
   const char *command;
   const char *opId;
   const uint8_t *data;
   uint64_t dataLength;
} ZestroTransportFields;

/* Locates the fields of a validated header's payload; FALSE when a present
 * text field does not end with its NUL. */
bool ZestroTransportLocateFields(const ZestroTransportHeader *header, const uint8_t *payload,
                                 ZestroTransportFields *fields);

/* One heap block: header and fields (text fields with their NUL); NULL when
 * a field breaks a limit.  *frameLength gets its size. */
uint8_t *ZestroTransportBuildFrame(uint64_t opcode, uint64_t sequence, const char *device,
                                   const char *command, const char *opId, const void *data,
                                   size_t dataLength, size_t *frameLength);
/* The same frame with its dataLength bytes of data left for the caller to
 * write at *dataSlot, so that a large body is made in place. */
uint8_t *ZestroTransportBuildFrameSlot(uint64_t opcode, uint64_t sequence, const char *device,
                                       const char *command, const char *opId, size_t dataLength,
                                       uint8_t **dataSlot, size_t *frameLength);
/* The bytes of that frame before its data (malloc'ed; *headLength of them),
 * for a body sent from where it lies. */
uint8_t *ZestroTransportBuildFrameHead(uint64_t opcode, uint64_t sequence, const char *device,
                                       const char *command, const char *opId, size_t dataLength,
                                       size_t *headLength);

/* ---- Messages inside frames (ZestroTransportStatus.msg) ---- */

struct ZestroTransportStatus;
struct ZestroTransportStatus__MsgList;

/* Fills status->msg from list (ids and formats referenced, not copied). */
bool VTServerProtobufSetMsgList(const MsgList *list, struct ZestroTransportStatus *status);
/* Frees what VTServerProtobufSetMsgList allocated. */
void VTServerProtobufFreeMsgList(struct ZestroTransportStatus *status);
/* A new MsgList in the sender's order from a received msg array. */
MsgList *VTClientProtobufGetMsgList(size_t count, struct ZestroTransportStatus__MsgList **msg);

/* Counted copies for repeated fields; NULL for a count of 0 or no memory. */
int32_t *ZestroTransportCopyInt32Array(const int32_t *array, size_t count);
void **ZestroTransportCopyPtrArray(void *const *array, size_t count);
uint8_t *ZestroTransportCopyBytes(const uint8_t *bytes, size_t count);
char **ZestroTransportCopyStringArray(const char *const *array, size_t count);
void ZestroTransportFreeStringArray(char **array, size_t count);

/* ---- Connection hand-off ---- */

typedef struct ZestroTransportHandoffInfo {
   ZestroCallback completion;   /* called by the online handle when answered */
   void *clientData;
   int32_t fd;                  /* -1 when none */
   uint32_t partialLength;
   uint8_t *partial;            /* heap, owned */
   bool partialHeader;
   uint32_t numDevices;
   char **devices;              /* heap array of heap strings, owned */
} ZestroTransportHandoffInfo;

/* Frees an info record allocated with malloc, its bytes and device names. */
void ZestroTransport_FreeHandoffInfo(ZestroTransportHandoffInfo *info);

/* ---- The online handle, as the transport reaches it ---- */

/*
 * The online core installs these; until then (and for a NULL handle)
 * references are not counted and no state is reported.
 */
typedef struct ZestroTransportOnlineOps {
   ZestroOnline *(*addRef)(ZestroOnline *online);
   void (*release)(ZestroOnline *online);
   void (*setConnectionState)(ZestroOnline *online, int32_t state, ZestroResult *result);
   /* The wait for START ended (result done or failed): the handle reports
    * its state, disconnects on failure, calls completion and drops the
    * reference the start record held. */
   void (*transportStarted)(ZestroTransport *transport, ZestroOnline *online,
                            ZestroResult *result, ZestroCallback completion, void *clientData);
} ZestroTransportOnlineOps;

void ZestroTransport_SetOnlineOps(const ZestroTransportOnlineOps *ops);

/* ---- Client ---- */

/* A reference-counted poll implementation chosen by the caller. */
typedef struct ZestroTransportPollIface ZestroTransportPollIface;
struct ZestroTransportPollIface {
   void (*addRef)(ZestroTransportPollIface *iface);
   void (*release)(ZestroTransportPollIface *iface);
   bool (*queue)(ZestroTransportPollIface *iface, PollerFunction f, void *clientData);
   bool (*dequeue)(ZestroTransportPollIface *iface, PollerFunction f, void *clientData);
   void (*fdClosing)(ZestroTransportPollIface *iface, int fd);   /* optional */
};

typedef void (*ZestroTransportDisconnectCb)(void *clientData, const ZestroResult *result,
                                            bool final);
typedef void (*ZestroTransportStatusCb)(void *clientData, uint64_t sequence, int32_t cmdStatus,
                                        uint64_t current, uint64_t maximum,
                                        const MsgList *msgs);
typedef void (*ZestroTransportDataCb)(void *clientData, uint64_t sequence, int32_t cmdStatus,
                                      const MsgList *msgs, size_t dataLength,
                                      const uint8_t *data);
typedef void (*ZestroTransportPublishCb)(void *clientData, const char *device);
/* Adds what the VM process reported on its error pipe to result. */
typedef void (*ZestroTransportErrorPipeReader)(FileIODescriptor *pipe, const char *vmPath,
                                               ZestroResult *result);

ZestroTransport *ZestroTransport_ClientCreate(ZestroTransportPollIface *poll,
                                              ZestroOnline *online, MXUserRecLock *lock);
void ZestroTransport_ClientSetCallbacks(ZestroTransport *transport,
                                        ZestroTransportDisconnectCb disconnectCb,
                                        ZestroTransportStatusCb statusCb,
                                        ZestroTransportDataCb dataCb,
                                        ZestroTransportPublishCb publishCb, void *clientData);
/* From inside a status or data callback: takes over msgs, the list that
 * callback was handed, which the transport then does not free (the caller
 * frees it with MsgList_Free).  NULL for any other list, outside the
 * callback, or when it was taken already. */
MsgList *ZestroTransport_TakeHandedMessages(const MsgList *msgs);
MXUserRecLock *ZestroTransport_GetLock(ZestroTransport *transport);
ZestroTransportPollIface *ZestroTransport_GetPollInterface(ZestroTransport *transport);
bool ZestroTransport_IsConnected(ZestroTransport *transport);

/* Connects through the VM's "tqx-zestro-fd"; completion runs before return. */
void ZestroTransport_ClientConnectLocal(ZestroTransport *transport, ZestroOnline *online,
                                        ZestroCallback completion, void *clientData,
                                        const char *vmPath);
/* Adopts the connected socket of a VM process just started and waits for its
 * START frame; TRUE when the completion will be called from the poll loop.
 * On FALSE the socket and the error pipe stay the caller's. */
bool ZestroTransport_ClientProcessConnect(ZestroTransport *transport, ZestroOnline *online,
                                          AsyncSocket *socket, FileIODescriptor *errorPipe,
                                          ZestroTransportErrorPipeReader reader,
                                          ZestroCallback completion, void *clientData,
                                          const char *vmPath, bool isUI);
bool ZestroTransport_ClientSendRequest(ZestroTransport *transport, uint32_t opcode,
                                       uint64_t sequence, const char *device,
                                       const char *command, size_t dataLength,
                                       const void *data);
/* Writes a request's dataLength bytes of data at data, in the frame. */
typedef void (*ZestroTransportFillFn)(uint8_t *data, size_t dataLength, void *clientData);
/* As ZestroTransport_ClientSendRequest, the data written by fill straight
 * into the frame.  Once sent the frame is wiped but for the data's bytes
 * [spareFrom, spareTo) (none when spareFrom >= spareTo), which the caller
 * knows to hold no secret. */
bool ZestroTransport_ClientSendFilledRequest(ZestroTransport *transport, uint32_t opcode,
                                             uint64_t sequence, const char *device,
                                             const char *command, size_t dataLength,
                                             ZestroTransportFillFn fill, void *fillData,
                                             size_t spareFrom, size_t spareTo);
/* As ZestroTransport_ClientSendRequest, the data the count pieces in order,
 * sent from where they lie (what the socket cannot take at once is copied,
 * and wiped once sent); they may change once it returns. */
bool ZestroTransport_ClientSendGatheredRequest(ZestroTransport *transport, uint32_t opcode,
                                               uint64_t sequence, const char *device,
                                               const char *command, const struct iovec *pieces,
                                               int count);
/* The info (malloc'ed) is the transport's from here on, sent or not. */
bool ZestroTransport_ClientSendConnection(ZestroTransport *transport, uint64_t sequence,
                                          const char *opId, const char *device,
                                          ZestroTransportHandoffInfo *info);
void ZestroTransport_ClientFlush(ZestroTransport *transport, int timeoutMs);
bool ZestroTransport_ClientDisconnect(ZestroTransport *transport, int error);
bool ZestroTransport_ClientDisconnectForFSR(ZestroTransport *transport, int error);
/* Only once the last disconnect was reported (nothing of it is still queued). */
void ZestroTransport_ClientDestroy(ZestroTransport *transport);

/* ---- Serving side (one per process) ---- */

typedef void (*ZestroTransportRequestCb)(ZestroTransport *transport, uint32_t opcode,
                                         uint64_t sequence, const char *device,
                                         const char *command, const char *opId,
                                         size_t dataLength, const uint8_t *data);
typedef void (*ZestroTransportUIErrorCb)(int error);

void ZestroTransport_ServerInit(int startFd, bool isUI, ZestroTransportRequestCb requestCb,
                                ZestroTransportUIErrorCb uiErrorCb);
bool ZestroTransport_ServerIsInitialized(void);
bool ZestroTransport_ServerStopListen(bool cancelReceives);
bool ZestroTransport_ServerResumeListen(void);
bool ZestroTransport_ServerSendResponse(ZestroTransport *transport, uint64_t sequence,
                                        const char *device, const char *command,
                                        const char *opId, int32_t cmdStatus, uint64_t current,
                                        uint64_t maximum, const MsgList *msgs,
                                        int64_t elapsedUs, size_t dataLength,
                                        const void *data);
/*
 * The frame ZestroTransport_ServerSendResponse would send for a final
 * status (DONE or ERROR, with msgs, no data) to device, made before its
 * request came: it touches no transport, so any thread may make it.  Its
 * sequence is set when it is sent.  NULL when it cannot be made; the caller
 * frees an unsent one with free().
 */
uint8_t *ZestroTransport_ServerBuildStatusFrame(const char *device, int32_t cmdStatus,
                                                const MsgList *msgs, size_t *length);
/*
 * Sends such a frame for the request of this sequence, leaving the lines
 * ZestroTransport_ServerSendResponse leaves for the same answer.  The frame
 * is taken whatever the outcome.
 */
bool ZestroTransport_ServerSendStatusFrame(ZestroTransport *transport, uint64_t sequence,
                                           const char *device, const char *command,
                                           const char *opId, int32_t cmdStatus,
                                           int64_t elapsedUs, uint8_t *frame, size_t length);
bool ZestroTransport_ServerSendPublish(const char *device);
void ZestroTransport_ServerFlush(int timeoutMs);
void ZestroTransport_ServerCloseClient(ZestroTransport *transport, int error);
bool ZestroTransportServerIsValid(ZestroTransport *transport);
/* 0 for a transport that is not valid; otherwise never the same for two. */
uint64_t ZestroTransport_ServerGetSerial(ZestroTransport *transport);
uint32_t ZestroTransport_ServerGetNumTransports(void);
uint32_t ZestroTransport_ServerGetNumUIClients(void);
/* Bytes of payload buffers all connections hold now (at most
 * ZESTRO_TRANSPORT_SERVER_PAYLOAD_TOTAL). */
uint64_t ZestroTransport_ServerGetHeldPayload(void);
bool ZestroTransport_ServerPrepareHandoff(ZestroTransport *transport,
                                          ZestroTransportHandoffInfo *info);
void ZestroTransport_ServerFinishHandoff(bool success);
void ZestroTransport_ServerDestroy(void);
/* Unframed bytes on a server connection (for peers that test receivers). */
bool ZestroTransport_ServerSendRaw(ZestroTransport *transport, const void *bytes, size_t length);

#ifdef __cplusplus
}
#endif

#endif
