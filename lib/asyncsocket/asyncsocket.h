/*
 * Asynchronous sockets on the poll loop.
 *
 * An AsyncSocket wraps a connected descriptor, plain or switched to TLS
 * (ssl/ssl.h).  A receive asks for an exact number of bytes and calls its
 * callback once, when all of them have arrived; one receive is armed at a
 * time.  Sends are queued and written in order; each completion runs once,
 * when its bytes are written or, at an error or close, dropped.  A send
 * that can be written at once completes before AsyncSocket_Send returns.
 * The socket never frees a send buffer; a completion may.
 *
 * Every callback (receive, send completion, error handler) runs with the
 * lock of the poll parameters held, and every call here takes it.  The lock
 * must outlive the socket: it may be destroyed only after AsyncSocket_Close
 * returned, and not from inside one of the socket's callbacks.  A callback
 * may call AsyncSocket_Close on its own socket.
 *
 * Descriptor passing (plain Unix-domain sockets only): SendWithFd queues the
 * bytes and one more byte carrying a copy of the descriptor as SCM_RIGHTS;
 * RecvPassedFd receives the bytes and takes exactly one descriptor passed
 * with them, close-on-exec.  Further descriptors are closed; a truncated
 * control message is refused with ASOCKERR_INVAL through the error handler.
 *
 * When the peer goes or a transfer fails, the socket becomes CLOSED: the
 * armed receive is dropped without its callback, queued sends complete, and
 * the error handler gets the error.  The descriptor stays open until
 * AsyncSocket_Close.
 */
#ifndef ASYNCSOCKET_ASYNCSOCKET_H
#define ASYNCSOCKET_ASYNCSOCKET_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "lock/userlock.h"
#include "pollDefault/poll.h"
#include "ssl/ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AsyncSocket AsyncSocket;

/* Error codes (AsyncSocket_MsgError gives their texts). */
enum {
#define ASYNCSOCKET_ERROR(name, value, id, text) ASOCKERR_##name = value,
#include "asyncsocket/asyncsocketErrors.def"
};

/* States (AsyncSocket_GetState). */
typedef enum AsyncSocketState {
   ASYNCSOCKET_STATE_LISTENING = 0,
   ASYNCSOCKET_STATE_CONNECTING = 1,
   ASYNCSOCKET_STATE_CONNECTED = 2,
   ASYNCSOCKET_STATE_CLOSED = 4,
} AsyncSocketState;

typedef void (*AsyncSocketRecvFn)(void *buf, int len, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketSendFn)(void *buf, int len, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketErrorFn)(int error, AsyncSocket *asock, void *clientData);

/* The poll operations a socket registers through; NULL: Poll_Callback and
 * Poll_CallbackRemove. */
typedef struct AsyncSocketPollIface {
   PollStatus (*callback)(PollClassSet classSet, uint32_t flags, PollerFunction f,
                          void *clientData, PollEventType type, intptr_t info,
                          MXUserRecLock *lock);
   bool (*callbackRemove)(PollClassSet classSet, uint32_t flags, PollerFunction f,
                          void *clientData, PollEventType type);
} AsyncSocketPollIface;

typedef struct AsyncSocketPollParams {
   int flags;                          /* none defined; 0 */
   MXUserRecLock *lock;                /* required */
   PollClassSet pollClass;             /* 0: POLL_CS_MAIN */
   const AsyncSocketPollIface *iPoll;  /* or NULL */
} AsyncSocketPollParams;

/* Over a connected TLS-capable socket, which the AsyncSocket then owns.
 * NULL with *outError on failure (the SSLSock is left to the caller). */
AsyncSocket *AsyncSocket_AttachToSSLSock(SSLSock *sslSock, const AsyncSocketPollParams *params,
                                         int *outError);
/* Over a connected descriptor, which the AsyncSocket then owns. */
AsyncSocket *AsyncSocket_AttachToFd(int fd, const AsyncSocketPollParams *params, int *outError);

int AsyncSocket_Recv(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn recvFn,
                     void *clientData);
int AsyncSocket_RecvPassedFd(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn recvFn,
                             void *clientData);
/* The descriptor of the last RecvPassedFd, handed over to the caller; -1 when
 * none arrived or it was taken already. */
int AsyncSocket_GetReceivedFd(AsyncSocket *asock);
/* Cancels the armed receive: how many of its bytes arrived, its buffer (out
 * may be NULL) and its callback.  3 on a disconnected socket, 5 when none is armed. */
int AsyncSocket_CancelRecv(AsyncSocket *asock, int *partialRecvd, void **recvBuf,
                           AsyncSocketRecvFn *recvFn);

int AsyncSocket_Send(AsyncSocket *asock, void *buf, int len, AsyncSocketSendFn sendFn,
                     void *clientData);
/* Sends the bytes of iov, in order, after the sends queued, as one send of
 * them all would; the buffers stay the caller's and may change once it
 * returns.  What the descriptor takes at once goes straight from them (a
 * plain socket with nothing queued); the rest is copied into a buffer of
 * the socket's own, wiped when written or dropped.  No completion runs. */
int AsyncSocket_SendGathered(AsyncSocket *asock, const struct iovec *iov, int iovcnt);
/* passFd stays the caller's: the socket sends a copy. */
int AsyncSocket_SendWithFd(AsyncSocket *asock, void *buf, int len, int passFd,
                           AsyncSocketSendFn sendFn, void *clientData);
/* Writes the queued sends, waiting up to timeoutMs; 0, or an error code
 * (ASOCKERR_TIMEOUT when time ran out). */
int AsyncSocket_Flush(AsyncSocket *asock, int timeoutMs);
/* Reads and discards what is pending: 0 done, 2 when input kept coming past
 * timeoutMs, 1 operating-system error, else a socket error code. */
int AsyncSocket_TCPDrainRecv(AsyncSocket *asock, int timeoutMs);

/* Lets a receive shorter than size read as much as has arrived, up to size
 * bytes, and keep the rest for the receives after it: one read then takes
 * a frame's header, its body and what follows.  Callbacks, their order,
 * their bytes and passed descriptors stay as without it.  CancelRecv moves
 * bytes read ahead into the cancelled receive's buffer, and refuses with
 * ASOCKERR_BUSY when they do not fit.  0 turns it off; ASOCKERR_BUSY while
 * bytes read ahead wait. */
int AsyncSocket_SetReadAhead(AsyncSocket *asock, int size);

int AsyncSocket_SetErrorFn(AsyncSocket *asock, AsyncSocketErrorFn errorFn, void *clientData);
/* setsockopt on the descriptor; a refusal gives ASOCKERR_GENERIC and leaves
 * the socket as it was. */
int AsyncSocket_SetOption(AsyncSocket *asock, int level, int option, const void *value,
                          socklen_t size);

int AsyncSocket_GetFd(AsyncSocket *asock);
int AsyncSocket_GetState(AsyncSocket *asock);
int AsyncSocket_GetGenericErrno(AsyncSocket *asock);

/* Closes the descriptor and frees the socket; queued sends complete, the
 * armed receive is dropped. */
int AsyncSocket_Close(AsyncSocket *asock);

/* "@&!*@*@(msg.asyncsocket.<id>)<text>", and the text alone. */
const char *AsyncSocket_MsgError(int error);
const char *AsyncSocket_Err2String(int error);

#ifdef __cplusplus
}
#endif

#endif
