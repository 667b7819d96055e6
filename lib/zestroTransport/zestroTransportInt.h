/*
 * The transport record shared by the client and the serving side, and the
 * few steps both use.  Private to lib/zestroTransport.
 */
#ifndef ZESTROTRANSPORT_ZESTROTRANSPORTINT_H
#define ZESTROTRANSPORT_ZESTROTRANSPORTINT_H

#include "zestroTransport/zestroTransport.h"

struct ZestroTransport {
   ZestroOnline *online;
   MXUserRecLock *lock;
   ZestroTransportPollIface *pollInterface;
   AsyncSocket *socket;
   bool isUI;
   bool receiving;                  /* server */
   FileIODescriptor errorPipe;
   ZestroTransportErrorPipeReader errorPipeReader;
   uint8_t header[ZESTRO_TRANSPORT_HEADER_SIZE];
   uint8_t *payload;
   uint32_t payloadLength;
   uint32_t partialOffset;          /* server */
   bool headerPending;              /* server */
   char *vmPath;
   ZestroCallback connectCompletion;
   ZestroTransportDisconnectCb disconnectCb;
   ZestroTransportStatusCb statusCb;
   ZestroTransportDataCb dataCb;
   ZestroTransportPublishCb publishCb;
   void *connectClientData;
   void *clientData;
   ZestroTransport *next;           /* server */
   uint64_t serial;                 /* server: never reused, unlike the address */
};

#ifdef __cplusplus
extern "C" {
#endif

/* The header words of a received header buffer. */
void ZestroTransportReadHeader(const uint8_t *bytes, ZestroTransportHeader *header);

/* Validates the header in buf and gives its payload length (fits 32 bits). */
bool ZestroTransportCheckHeader(const uint8_t *buf, ZestroTransportHeader *header,
                                uint32_t *payloadLength);

/* A sent frame's bytes [from, to) that hold no secret. */
struct ZestroTransportSpare {
   size_t from;
   size_t to;
};

/* Wipes len bytes of a frame but for spare's span when it lies inside
 * (all of them when spare is NULL or empty). */
void ZestroTransportWipeFrame(void *buf, size_t len, const ZestroTransportSpare *spare);

/* Send completion that wipes and frees the frame; clientData is NULL (all
 * wiped) or a ZestroTransportSpare made with new, deleted here. */
void ZestroTransportFreeSentFrame(void *buf, int len, AsyncSocket *asock, void *clientData);

/* Reads and discards the socket's input for at most ZESTRO_TRANSPORT_DRAIN_MS. */
void ZestroTransportDrainRecv(AsyncSocket *socket);

/* The online handle through the installed operations. */
ZestroOnline *ZestroTransportOnlineAddRef(ZestroOnline *online);
void ZestroTransportOnlineRelease(ZestroOnline *online);
void ZestroTransportOnlineSetState(ZestroOnline *online, int32_t state, ZestroResult *result);
/* FALSE when there is no handle to finish a start (nothing was called). */
bool ZestroTransportOnlineStarted(ZestroTransport *transport, ZestroOnline *online,
                                  ZestroResult *result, ZestroCallback completion,
                                  void *clientData);

/* Unpacks a status: FALSE when it does not unpack or its cmdStatus is unknown. */
bool ZestroTransportProcessStatus(size_t dataLength, const uint8_t *data, int32_t *cmdStatus,
                                  uint64_t *current, uint64_t *maximum, MsgList **msgs,
                                  uint8_t **replyData, size_t *replyLength);

#ifdef __cplusplus
}
#endif

#endif
