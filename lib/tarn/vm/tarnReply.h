/*
 * Receiving replies from a VM process: the receive state of a VM's automation
 * connection and the state machine that reads a 51-byte header, then the rest
 * of the message, and hands a reply to the operation whose cookie it names.
 *
 * A header is judged before anything is allocated (a totalLength above
 * 16 MiB or below the header is refused); reads at fixed offsets of a
 * message are bounded by its totalLength.  One receive is always posted
 * while the socket is open.  The socket's poll lock is the VM handle's
 * lock: the reply path takes that lock, and sends are made under it.
 */
#ifndef CASTWELL_CASTWELLREPLY_H
#define CASTWELL_CASTWELLREPLY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarnMsg/tarnMsg.h"

#ifdef __cplusplus
extern "C" {
#endif

struct AsyncSocket;
struct MXUserExclLock;
typedef struct CastwellVMConnection CastwellVMConnection;

/* Posts a receive of length bytes into buffer; 0 on success. */
typedef int (*CastwellPostRecvFn)(CastwellVMConnection *cnx, void *buffer, int length);
/* An event message from the VM process (common flag 0x2), while it is
 * the connection's currentMessage. */
typedef void (*CastwellVMEventFn)(CastwellVMConnection *cnx, const uint8_t *message,
                                  size_t length);

struct CastwellVMConnection {
   struct AsyncSocket *socket;          /* NULL: no connection */
   TarnHandle vmHandle;                 /* the VM the replies belong to */
   uint8_t currentHeader[TARN_MSG_HEADER_SIZE];
   bool readingHeader;
   uint8_t *receiving;                  /* the message being received */
   size_t receivingLength;
   uint8_t *currentMessage;             /* the last complete message */
   size_t currentMessageLength;
   uint8_t drain[2];
   struct MXUserExclLock *connectionLock;   /* "castwellCnxLock": the two buffers */
   CastwellPostRecvFn postRecv;         /* NULL: AsyncSocket_Recv */
   CastwellVMEventFn processEvent;      /* NULL: events are dropped */
   struct CastwellRequestSigner *signer;   /* the session's HMAC set-up, or NULL */
};

void CastwellVMConnection_Init(CastwellVMConnection *cnx, struct AsyncSocket *socket,
                               TarnHandle vmHandle);
/* Frees the buffers, the signer and the lock (the socket stays the
 * caller's). */
void CastwellVMConnection_Destroy(CastwellVMConnection *cnx);
/* Posts the first header receive. */
int CastwellVMConnection_StartReceiving(CastwellVMConnection *cnx);

/* The socket's receive callback; clientData is the connection. */
void CastwellAsyncOp_ReceiveCallback(void *buffer, int length, struct AsyncSocket *socket,
                                     void *clientData);
void CastwellReceiveReplyImpl(CastwellVMConnection *cnx, void *buffer, int length);
/* Progress of the op's job from the connection's currentMessage (total at
 * 55, done at 63); nothing when the message is shorter. */
void CastwellAsyncOp_ReportProgressFromMessage(CastwellAsyncOp *op, CastwellVMConnection *cnx);

/* The completion of a tools wait (tarnVMGuestMisc.cc). */
void CastwellFinishWaitForToolsInGuestAsyncOp(CastwellAsyncOp *op, TarnError err);

#ifdef __cplusplus
}
#endif

#endif
