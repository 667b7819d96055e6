/*
 * The serving side of the Zestro transport (one per process, in the VM
 * process): it adopts the start-up socket and announces itself on it with
 * START, listens on "tqx-zestro-fd", receives client frames, hands requests
 * to one callback, answers with STATUS and DATA, publishes, and gives a
 * connection to another serving process or takes one over.
 *
 * One recursive lock, "zestroTransportListLock", guards the list of
 * connections, the counters, the flags, the hand-off slot and every server
 * transport; it is also the lock of every server socket, so the socket
 * callbacks here run with it held.  The request callback runs with it
 * released; afterwards the connection is looked up again before it is used.
 *
 * A local client connects through lib/connect: after the pid answer it
 * passes one end of a socket pair with the word "local", and that end is the
 * transport.  The pass is awaited by a read callback with a deadline of
 * ZESTRO_TRANSPORT_ACCEPT_PASS_MS, never blocking the loop; local sockets
 * never use TLS.  A handed-over descriptor is taken only when exactly one
 * came, it is a socket, and it belongs to this process's user.
 *
 * Each frame's payload may be 64 MiB, and a payload buffer is held from its
 * header until its request was handled, so the payloads held by all
 * connections together are capped (ZESTRO_TRANSPORT_SERVER_PAYLOAD_TOTAL):
 * a header that would pass the cap is answered with CMD_ERROR saying so and
 * its connection is closed, the others keep their service.
 */
#include "zestroTransport/zestroTransportInt.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connect/connect.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "zestro/zestroMessage.h"
#include "zestro/zestroSchema.h"

namespace {

// Poll registrations and their removals below pass this same set, and the sockets get it through
// ServerParams. A removal with a different set might miss the callback it is meant to end.
const PollClassSet kServerClasses = 0xf;
const char kNoMemory[] = MSGID(zestro.no.memory) "Out of memory.";
const char kInvalidHeader[] =
   MSGID(zestro.transport.header.invalid) "Received an invalid header from remote side.";
const char kInvalidResponse[] =
   MSGID(zestro.transport.response.invalid) "Received an invalid response from remote side.";
// The three numbers are, in order, the bytes held now, the bytes announced and the cap. Both users
// cast each to unsigned long to match %lu, so a changed format has to be followed in AddAcceptedEx
// and RefusePayload.
const char kPayloadTotal[] = MSGID(zestro.transport.payload.total)
   "The VM process already holds %lu bytes of requests from its clients; a request of %lu "
   "bytes would pass its limit of %lu bytes and is refused.";

// An accepted connection that has not yet passed its descriptor. The entry owns fd and is also the
// client data of two poll callbacks, the readable one and the deadline, so both must have fired or
// been removed before DropPending deletes it.
struct PendingAccept {
   int fd;
   PendingAccept *next;
};

// The default values are the state of a process without a server. ZestroTransport_ServerDestroy
// assigns a fresh ServerState to get back to them, so a new field needs a default that means "not
// started".
struct ServerState {
   // Null until ZestroTransport_ServerInit creates it. The public functions that lock therefore
   // test initialized before they construct a Held.
   MXUserRecLock *lock = nullptr;
   ZestroTransport *list = nullptr;
   uint32_t count = 0;
   // A descriptor of -1 means that there is no listener. StartListen refuses to run while it is 0
   // or more, so each path that closes the listener sets it back to -1.
   CnxListener listener = {-1, nullptr};
   bool initialized = false;
   bool listening = false;
   // Set by the first ZestroTransport_ServerResumeListen and kept until destroy. AcceptHandoff
   // reads it to decide whether a connection it took over starts receiving at once or waits for
   // that first resume.
   bool resumed = false;
   ZestroTransportRequestCb requestCb = nullptr;
   ZestroTransportUIErrorCb uiErrorCb = nullptr;
   // The transport between ZestroTransport_ServerPrepareHandoff and
   // ZestroTransport_ServerFinishHandoff. It is off the list meanwhile, so publishes and lookups
   // do not find it, and CloseTransport leaves it alone. There is room for one hand-off at a time.
   ZestroTransport *handoffSlot = nullptr;
   // Receives the single byte that carries a passed descriptor. Its value is not looked at, so the
   // connections can share it.
   uint8_t handoffByte = 0;
   PendingAccept *pending = nullptr;
   uint64_t heldPayload = 0;   // bytes of all transports' payload buffers
};

/* Outlives a server's destroy, so no serial is ever given twice. */
uint64_t gLastSerial = 0;

ServerState gServer;

// Holds the list lock for a scope. The lock is recursive, so public functions that use this may
// call each other and may be called from socket callbacks that hold it already. The pointer is
// copied, so the release goes to the lock that was acquired.
class Held {
public:
   Held() : lock_(gServer.lock) { MXUser_AcquireRecLock(lock_); }
   ~Held() { MXUser_ReleaseRecLock(lock_); }
   Held(const Held &) = delete;
   Held &operator=(const Held &) = delete;

private:
   MXUserRecLock *lock_;
};

// The reverse of Held: one release for the scope and one acquire at its end. After such a scope a
// transport pointer may be stale and has to be looked up again before it is dereferenced.
class Unheld {
public:
   // The decision is made once and kept as lock_. With poll locking off, or on a thread that does
   // not hold the lock, it is null and the destructor acquires nothing, so release and acquire
   // stay paired.
   Unheld()
      : lock_(Poll_LockingEnabled() && MXUser_IsCurThreadHoldingRecLock(gServer.lock)
                 ? gServer.lock
                 : nullptr)
   {
      if (lock_ != nullptr) {
         MXUser_ReleaseRecLock(lock_);
      }
   }
   ~Unheld()
   {
      if (lock_ != nullptr) {
         MXUser_AcquireRecLock(lock_);
      }
   }
   Unheld(const Unheld &) = delete;
   Unheld &operator=(const Unheld &) = delete;

private:
   MXUserRecLock *lock_;
};

// Declared ahead because the functions form a cycle: ResetRecv registers ProcessClientHeader,
// which leads to ProcessClientPayload, which ends in ResetRecv again.
void ProcessClientHeader(void *buf, int len, AsyncSocket *asock, void *clientData);
void ProcessClientPayload(void *buf, int len, AsyncSocket *asock, void *clientData);
void ServerProcessError(int error, AsyncSocket *asock, void *clientData);
void AcceptHandoff(void *buf, int len, AsyncSocket *asock, void *clientData);

/* A request's header and body come in one read.  A descriptor passed with
 * a hand-off stays with its byte, and a hand-off of the connection whose
 * input was read past the cancelled receive is refused, not cut short. */
constexpr int SERVER_READ_AHEAD = 16384;

AsyncSocketPollParams ServerParams()
{
   AsyncSocketPollParams p = {};
   p.lock = gServer.lock;
   p.pollClass = kServerClasses;
   return p;
}

// Compares addresses and does not dereference t, so it may be asked about a transport that has
// been freed. It cannot tell an old transport from a new one at the same address; the serial
// serves for that.
bool InList(ZestroTransport *t)
{
   for (ZestroTransport *i = gServer.list; i != nullptr; i = i->next) {
      if (i == t) {
         return true;
      }
   }
   return false;
}

/* The live transports as they are now. A send can close the transport it
 * writes to (its socket reports a peer that went away at once, and the error
 * handler frees the transport), so a walk that sends never follows a link
 * after a send: it walks a copy and skips what has left the list. */
std::vector<ZestroTransport *> LiveTransports()
{
   std::vector<ZestroTransport *> out;
   for (ZestroTransport *i = gServer.list; i != nullptr; i = i->next) {
      out.push_back(i);
   }
   return out;
}

// Walks the links themselves rather than the nodes, so the head needs no special case. FALSE means
// t was not listed, and t has not been dereferenced then; CloseTransport relies on both.
bool Unlink(ZestroTransport *t)
{
   for (ZestroTransport **at = &gServer.list; *at != nullptr; at = &(*at)->next) {
      if (*at == t) {
         *at = t->next;
         t->next = nullptr;
         gServer.count--;
         return true;
      }
   }
   return false;
}

// The caller holds the lock, and t must not be listed already, or the links would form a loop and
// count would be wrong.
void PushFront(ZestroTransport *t)
{
   t->next = gServer.list;
   gServer.list = t;
   gServer.count++;
}

// Returns a transport that is not yet listed and has no socket. It starts out waiting for a header
// at offset 0. The serial is incremented before use, so the first one is 1 and 0 stays free to
// mean "no transport".
ZestroTransport *NewServerTransport(bool isUI)
{
   auto *t = (ZestroTransport *)Util_SafeCalloc(1, sizeof(ZestroTransport));
   t->lock = gServer.lock;
   t->isUI = isUI;
   t->headerPending = true;
   t->serial = ++gLastSerial;
   FileIO_Invalidate(&t->errorPipe);
   return t;
}

/* Gives t a payload buffer of length bytes when all buffers together stay
 * within the cap; FALSE (nothing allocated) otherwise. */
bool HoldPayload(ZestroTransport *t, uint32_t length)
{
   // An empty payload takes no buffer and counts nothing against the cap. A null payload pointer
   // with length 0 is thus a normal state.
   if (length == 0) {
      t->payload = nullptr;
      t->payloadLength = 0;
      return true;
   }
   // The sum is made in 64 bits, so a 32-bit length cannot wrap it past the test. A request that
   // lands exactly on the cap is still accepted.
   if (gServer.heldPayload + length > ZESTRO_TRANSPORT_SERVER_PAYLOAD_TOTAL) {
      return false;
   }
   // A failed allocation reaches the callers as the same FALSE as the cap, and they end just the
   // one connection.
   t->payload = (uint8_t *)malloc(length);
   if (t->payload == nullptr) {
      return false;
   }
   // The length and the total are raised together because DropPayload subtracts payloadLength.
   // Changing payloadLength while the buffer is held would leave the total wrong for good.
   t->payloadLength = length;
   gServer.heldPayload += length;
   return true;
}

// Leaves the pointer null and the length 0, so a second call neither frees nor subtracts again.
// ResetRecv calls it after a handled frame and FreeServerTransport at the end of a connection.
void DropPayload(ZestroTransport *t)
{
   /* The request may have carried a guest's credentials. */
   if (t->payload != nullptr && t->payloadLength > 0) {
      // A plain memset just before free may be dropped by the compiler as a dead store;
      // explicit_bzero is not.
      explicit_bzero(t->payload, t->payloadLength);
      gServer.heldPayload -= t->payloadLength;
   }
   free(t->payload);
   t->payload = nullptr;
   t->payloadLength = 0;
}

// Does not unlink, so the caller must already have taken t off the list or out of the hand-off
// slot.
void FreeServerTransport(ZestroTransport *t)
{
   // The socket is closed before the buffers go, because an outstanding receive writes into
   // t->header or t->payload.
   if (t->socket != nullptr) {
      AsyncSocket_Close(t->socket);
   }
   DropPayload(t);
   free(t);
}

/* Unlinks, closes and frees one transport. */
void CloseTransport(ZestroTransport *t, int error)
{
   if (t == gServer.handoffSlot) {
      return;   // its hand-off finishes it
   }
   // A transport that is no longer listed was closed before, so a second close does nothing. Error
   // paths use this: they may call CloseTransport after a send whose error handler has already
   // closed t.
   if (!Unlink(t)) {
      return;
   }
   Log("%s: Closing transport %p (err = %d)\n", "ZestroTransport_ServerCloseClient", (void *)t,
       error);
   FreeServerTransport(t);
}

// Ends one frame and waits for the next header. The payload is kept until here because the fields
// handed to the request callback point into it. When the receive cannot be registered t is closed
// and freed, so callers do this as their last use of t.
void ResetRecv(ZestroTransport *t)
{
   DropPayload(t);
   memset(t->header, 0, sizeof t->header);
   t->partialOffset = 0;
   t->headerPending = true;
   int err = AsyncSocket_Recv(t->socket, t->header, ZESTRO_TRANSPORT_HEADER_SIZE,
                              ProcessClientHeader, t);
   if (err != ASOCKERR_SUCCESS) {
      Log("%s: Error registering recv header callback: %s\n", "ZestroTransportServerResetRecv",
          AsyncSocket_Err2String(err));
      t->receiving = false;
      CloseTransport(t, err);
      return;
   }
   t->receiving = true;
}

// Takes over frame whatever the result: on success the send callback frees it, on failure it is
// freed here. The caller must not touch it afterwards. TRUE means the socket accepted the bytes,
// not that the peer has them or that t is still open.
bool Send(ZestroTransport *t, uint8_t *frame, size_t length, int *error)
{
   *error = AsyncSocket_Send(t->socket, frame, (int)length, ZestroTransportFreeSentFrame, nullptr);
   if (*error != ASOCKERR_SUCCESS) {
      free(frame);
      return false;
   }
   return true;
}

/* Room in the socket for a whole large answer (a guest file's packet is
 * about 700 KB of text): it goes out in one write, not in pieces that each
 * wait for the client to read the one before.  A descriptor that is no
 * socket, or a host that allows less, keeps what it has. */
void WidenSendBuffer(int fd)
{
   constexpr int kWanted = 1 << 20;   /* the kernel doubles it for its books */
   int current = 0;
   socklen_t length = sizeof current;
   // Linux reports twice the size that was asked for, so the comparison uses 2 * kWanted. A socket
   // reporting 212992 is widened, while one reporting 2097152 already has the full size and is
   // left alone.
   if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 && current < 2 * kWanted) {
      (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kWanted, sizeof kWanted);
   }
}

// Serves two cases. With armAndAnnounce it starts a fresh connection: it arms the header receive,
// sends START and ignores the partial arguments. Without it, it restores a handed-over connection
// from the bytes its former owner had read, and receiving stays false until ResumeRecv. The
// descriptor belongs to this function from the call on, so a caller does not close it after NULL.
// Each failure adds its reason to msgs.
ZestroTransport *AddAcceptedEx(int fd, bool isUI, bool armAndAnnounce, bool partialHeader,
                               uint32_t partialLength, const uint8_t *partial, MsgList **msgs)
{
   const char *fn = "ZestroTransportAddAcceptedEx";
   WidenSendBuffer(fd);
   SSLSock *ssl = SSL_New(fd, true);
   if (ssl == nullptr) {
      Warning("%s: Failed to create new SSL socket\n", fn);
      MsgList_AppendStr(msgs, kNoMemory);
      close(fd);
      return nullptr;
   }
   ZestroTransport *t = NewServerTransport(isUI);
   AsyncSocketPollParams params = ServerParams();
   int err = ASOCKERR_SUCCESS;
   t->socket = AsyncSocket_AttachToSSLSock(ssl, &params, &err);
   if (t->socket == nullptr) {
      Warning("%s: Failed to attach asyncsocket to SSL socket (%s)\n", fn,
              AsyncSocket_Err2String(err));
      MsgList_AppendStr(msgs, AsyncSocket_MsgError(err));
      // The descriptor is now reached through ssl, so it is shut down through it. The transport is
      // not listed yet and holds no payload, so a plain free is enough.
      SSL_Shutdown(ssl);
      free(t);
      return nullptr;
   }
   Held hold;
   PushFront(t);
   AsyncSocket_SetErrorFn(t->socket, ServerProcessError, t);
   AsyncSocket_SetReadAhead(t->socket, SERVER_READ_AHEAD);
   if (armAndAnnounce) {
      err = AsyncSocket_Recv(t->socket, t->header, ZESTRO_TRANSPORT_HEADER_SIZE,
                             ProcessClientHeader, t);
      if (err != ASOCKERR_SUCCESS) {
         Log("%s: Failed to register recv callback (%s)\n", fn, AsyncSocket_Err2String(err));
         MsgList_AppendStr(msgs, AsyncSocket_MsgError(err));
         CloseTransport(t, err);
         return nullptr;
      }
      // Set before START is sent: if the peer has gone by then, ServerProcessError looks at this
      // flag to decide whether to drain the socket first.
      t->receiving = true;
      // START is a bare header left at the zeros calloc gives it.
      auto *start = (uint8_t *)Util_SafeCalloc(1, ZESTRO_TRANSPORT_HEADER_SIZE);
      if (!Send(t, start, ZESTRO_TRANSPORT_HEADER_SIZE, &err)) {
         Log("%s: Failed to send tqx started msg to client (%s)\n", fn,
             AsyncSocket_Err2String(err));
         MsgList_AppendStr(msgs, AsyncSocket_MsgError(err));
         CloseTransport(t, err);
         return nullptr;
      }
      if (!InList(t)) {
         /* The announcement found the peer gone; the error handler closed it. */
         Log("%s: Failed to send tqx started msg to client (%s)\n", fn,
             AsyncSocket_Err2String(ASOCKERR_REMOTE_DISCONNECT));
         MsgList_AppendStr(msgs, AsyncSocket_MsgError(ASOCKERR_REMOTE_DISCONNECT));
         return nullptr;
      }
      return t;
   }
   // A partial header must be shorter than a header, and anything else must contain a whole one. A
   // hand-over without partial bytes has length 0, which passes as an unstarted header and fails
   // as a complete one, so the null pointer that comes with it is not read below.
   bool fits = partialHeader ? partialLength < ZESTRO_TRANSPORT_HEADER_SIZE
                             : partialLength >= ZESTRO_TRANSPORT_HEADER_SIZE;
   ZestroTransportHeader h;
   uint32_t payloadLength = 0;
   if (fits && !partialHeader) {
      memcpy(t->header, partial, ZESTRO_TRANSPORT_HEADER_SIZE);
      // Bounds the copy into the payload further down. For a header announcing 100 bytes, 100
      // bytes after it are accepted and 101 are refused. The subtraction cannot wrap, since the
      // length was just found to be at least a header.
      fits = ZestroTransportCheckHeader(t->header, &h, &payloadLength) &&
             partialLength - ZESTRO_TRANSPORT_HEADER_SIZE <= payloadLength;
   }
   if (!fits) {
      Log("%s: Failing handoff due to malformed header\n", fn);
      MsgList_AppendStr(msgs, kInvalidHeader);
      CloseTransport(t, ASOCKERR_INVAL);
      return nullptr;
   }
   if (partialHeader) {
      if (partialLength > 0) {
         memcpy(t->header, partial, partialLength);
      }
      t->partialOffset = partialLength;
      t->headerPending = true;
      return t;
   }
   if (!HoldPayload(t, payloadLength)) {
      Log("%s: Failing handoff: %lu bytes of requests held, %u more would pass the limit\n", fn,
          (unsigned long)gServer.heldPayload, payloadLength);
      MsgList_Append(msgs, kPayloadTotal, (unsigned long)gServer.heldPayload,
                     (unsigned long)payloadLength,
                     (unsigned long)ZESTRO_TRANSPORT_SERVER_PAYLOAD_TOTAL);
      CloseTransport(t, ASOCKERR_GENERIC);
      return nullptr;
   }
   t->headerPending = false;
   // The offset counts payload bytes alone. If the former owner had read the header and 40 bytes
   // more, it becomes 40 and ResumeRecv continues at payload + 40.
   t->partialOffset = partialLength - ZESTRO_TRANSPORT_HEADER_SIZE;
   if (t->partialOffset > 0) {
      memcpy(t->payload, partial + ZESTRO_TRANSPORT_HEADER_SIZE, t->partialOffset);
   }
   return t;
}

// Continues reading from headerPending and partialOffset, as left by CancelRecv, AddAcceptedEx or
// NewServerTransport. It can close t, also on the way through ProcessClientPayload, so a caller
// must not use t afterwards without looking it up, even after TRUE.
bool ResumeRecv(ZestroTransport *t)
{
   int err;
   if (t->headerPending) {
      err = AsyncSocket_Recv(t->socket, t->header + t->partialOffset,
                             (int)(ZESTRO_TRANSPORT_HEADER_SIZE - t->partialOffset),
                             ProcessClientHeader, t);
   } else if (t->partialOffset == t->payloadLength) {
      // The whole payload came with the hand-over: process it now.
      t->receiving = true;
      t->partialOffset = 0;
      // The full buffer and length are passed, as if one receive had delivered them, to satisfy
      // the end check in ProcessClientPayload. With a payload length of 0 the pointer is null,
      // which that function takes as a frame without payload.
      ProcessClientPayload(t->payload, (int)t->payloadLength, t->socket, t);
      return true;
   } else {
      err = AsyncSocket_Recv(t->socket, t->payload + t->partialOffset,
                             (int)(t->payloadLength - t->partialOffset), ProcessClientPayload, t);
   }
   if (err != ASOCKERR_SUCCESS) {
      Log("%s: Failed to resume recv for transport %p: %d\n", "ZestroTransportServerResumeRecv",
          (void *)t, err);
      CloseTransport(t, err);
      return false;
   }
   t->receiving = true;
   // The offset now lives in the buffer pointer of the armed receive. CancelRecv computes it again
   // from there, so a stale value must not remain here.
   t->partialOffset = 0;
   return true;
}

// Withdraws the outstanding receive and records how far the frame had come, so that ResumeRecv or
// another process can go on from there without losing bytes. After FALSE receiving is unchanged.
bool CancelRecv(ZestroTransport *t)
{
   int partial = 0;
   void *buf = nullptr;
   AsyncSocketRecvFn fn = nullptr;
   int err = AsyncSocket_CancelRecv(t->socket, &partial, &buf, &fn);
   if (err != ASOCKERR_SUCCESS) {
      Log("%s: Error canceling recv for transport %p: %d\n", "ZestroTransportServerCancelRecv",
          (void *)t, err);
      return false;
   }
   if (fn == ProcessClientHeader) {
      t->headerPending = true;
      // A resumed receive starts in the middle of the buffer, so its start offset is added to what
      // it has read. If it was resumed at byte 6 and 4 bytes came since, the new offset is 10. The
      // payload case works the same way.
      t->partialOffset = (uint32_t)((uint8_t *)buf - t->header) + (uint32_t)partial;
   } else if (fn == ProcessClientPayload) {
      t->headerPending = false;
      t->partialOffset = (uint32_t)((uint8_t *)buf - t->payload) + (uint32_t)partial;
   } else {
      // The passed descriptor of a hand-off is awaited: keep waiting for it.
      AsyncSocket_RecvPassedFd(t->socket, buf, 1, fn, t);
      return false;
   }
   t->receiving = false;
   return true;
}

/* A header whose payload would pass the cap: the client hears why (for
 * the frame's own sequence) and the connection ends, since the payload
 * already on its way cannot be taken. */
void RefusePayload(ZestroTransport *t, const ZestroTransportHeader *h, uint32_t payloadLength)
{
   const char *fn = "ZestroTransportProcessClientHeader";
   unsigned long held = (unsigned long)gServer.heldPayload;
   Warning("%s: transport %p announced %u bytes while %lu are held; refused\n", fn, (void *)t,
           payloadLength, held);
   MsgList *msgs = nullptr;
   MsgList_Append(&msgs, kPayloadTotal, held, (unsigned long)payloadLength,
                  (unsigned long)ZESTRO_TRANSPORT_SERVER_PAYLOAD_TOTAL);
   // No receive is outstanding inside the header callback. With the flag cleared, an error raised
   // by the send below closes the connection without trying to drain it.
   t->receiving = false;
   ZestroTransport_ServerSendResponse(t, h->sequence, nullptr, nullptr, nullptr,
                                      ZESTRO_TRANSPORT_CMD_ERROR, 0, 0, msgs, -1, 0, nullptr);
   MsgList_Free(msgs);
   CloseTransport(t, ASOCKERR_GENERIC);
}

void ProcessClientHeader(void *buf, int len, AsyncSocket *asock, void *clientData)
{
   auto *t = (ZestroTransport *)clientData;
   (void)asock;
   const char *fn = "ZestroTransportProcessClientHeader";
   // The end address is compared rather than the length because a resumed receive asks just for
   // the missing bytes. If 6 header bytes were there already, len is 6 short of a header but buf
   // starts 6 bytes in, so the sum still meets the end.
   if ((uint8_t *)buf + len != t->header + ZESTRO_TRANSPORT_HEADER_SIZE) {
      Log("%s: Invalid header received\n", fn);
      CloseTransport(t, ASOCKERR_INVAL);
      return;
   }
   t->partialOffset = 0;
   ZestroTransportHeader h;
   uint32_t payloadLength;
   if (!ZestroTransportCheckHeader(t->header, &h, &payloadLength)) {
      Log("%s: Malformed header received; closing connection\n", fn);
      CloseTransport(t, ASOCKERR_INVAL);
      return;
   }
   if (payloadLength == 0) {
      // A frame without payload is complete now. The null buffer tells ProcessClientPayload so.
      ProcessClientPayload(nullptr, 0, asock, t);
      return;
   }
   if (!HoldPayload(t, payloadLength)) {
      RefusePayload(t, &h, payloadLength);
      return;
   }
   t->headerPending = false;
   int err = AsyncSocket_Recv(t->socket, t->payload, (int)payloadLength, ProcessClientPayload, t);
   if (err != ASOCKERR_SUCCESS) {
      Log("%s: Error registering recv payload callback: %s\n", fn, AsyncSocket_Err2String(err));
      CloseTransport(t, err);
   }
}

// Handles one complete frame, with its header in t->header and its body in t->payload. It is
// reached from the socket, straight from ProcessClientHeader for an empty frame, or from
// ResumeRecv. It ends by waiting for the next header, by waiting for a passed descriptor, or with
// the connection closed.
void ProcessClientPayload(void *buf, int len, AsyncSocket *asock, void *clientData)
{
   auto *t = (ZestroTransport *)clientData;
   (void)asock;
   const char *fn = "ZestroTransportProcessClientPayload";
   ZestroTransportHeader h;
   ZestroTransportReadHeader(t->header, &h);
   // SETISUI is the one request accepted without a payload. Another opcode is logged and dropped,
   // and the connection goes on.
   if (buf == nullptr) {
      if (h.opcode == ZESTRO_TRANSPORT_OP_SETISUI) {
         t->isUI = true;
      } else {
         Log("%s: Dropping message with invalid opcode from client %d\n", fn, (int)h.opcode);
      }
      ResetRecv(t);
      return;
   }
   if ((uint8_t *)buf + len != t->payload + t->payloadLength) {
      Log("%s: Invalid payload received\n", fn);
      CloseTransport(t, ASOCKERR_INVAL);
      return;
   }
   ZestroTransportFields f;
   if (!ZestroTransportLocateFields(&h, t->payload, &f)) {
      Log("%s: Malformed header received; closing connection\n", fn);
      CloseTransport(t, ASOCKERR_INVAL);
      return;
   }
   // The descriptor follows this frame with a byte of its own. Header and payload are left in
   // place, without a ResetRecv, because AcceptHandoff reads both again when that byte arrives.
   if (h.opcode == ZESTRO_TRANSPORT_OP_HANDOFF) {
      t->receiving = true;
      int err = AsyncSocket_RecvPassedFd(t->socket, &gServer.handoffByte, 1, AcceptHandoff, t);
      if (err == ASOCKERR_SUCCESS) {
         Log("%s: Receiving passed fd\n", fn);
         return;
      }
      Log("%s: Error setting up recv for passed fd: %s\n", fn, AsyncSocket_Err2String(err));
      MsgList *msgs = nullptr;
      MsgList_AppendStr(&msgs, AsyncSocket_MsgError(err));
      ZestroTransport_ServerSendResponse(t, h.sequence, nullptr, nullptr, nullptr,
                                         ZESTRO_TRANSPORT_CMD_ERROR, 0, 0, msgs, -1, 0, nullptr);
      MsgList_Free(msgs);
      ResetRecv(t);
      return;
   }
   // kind stays null for a frame that is to be dropped. Such a frame gets a log line but no
   // answer, and the connection goes on to its next header.
   const char *kind = nullptr;
   const char *command = nullptr;
   if (h.opcode != ZESTRO_TRANSPORT_OP_RPC && h.opcode != ZESTRO_TRANSPORT_OP_QUERY &&
       h.opcode != ZESTRO_TRANSPORT_OP_NOTIFY) {
      Log("%s: Dropping message with invalid opcode from client %d\n", fn, (int)h.opcode);
   } else if (gServer.requestCb == nullptr) {
      Log("%s: request cb not set. dropping message.\n", fn);
   } else if (f.device == nullptr) {
      Log("%s: dropping message with empty device name.\n", fn);
   } else if (h.opcode == ZESTRO_TRANSPORT_OP_QUERY) {
      kind = "QUERY";
      command = "queryFields";
   } else if (h.opcode == ZESTRO_TRANSPORT_OP_NOTIFY) {
      kind = "NOTIFY";
   } else if (f.command == nullptr) {
      Log("%s: dropping message with empty cmd name.\n", fn);
   } else {
      kind = "RPC";
      command = f.command;
      if (f.opId != nullptr) {
         Log("%s: opID=%s seq=%ld: Receiving %s.%s request.\n", fn, f.opId, (long)h.sequence,
             f.device, f.command);
      }
   }
   if (kind != nullptr) {
      bool rpc = h.opcode == ZESTRO_TRANSPORT_OP_RPC;
      // No receive is armed while the callback runs. ZestroTransport_ServerStopListen goes by this
      // flag and does not try to cancel one here.
      t->receiving = false;
      {
         // The braces end the unlocked part before the lookup below, which therefore runs with the
         // lock taken back.
         Unheld unlock;
         // The strings and data lead into t->payload, which ResetRecv wipes and frees after the
         // callback returns. A callback that answers later has to copy what it needs. The
         // operation id and the data are passed for RPC alone.
         gServer.requestCb(t, (uint32_t)h.opcode, h.sequence, f.device, command,
                           rpc ? f.opId : nullptr, rpc ? (size_t)f.dataLength : 0,
                           rpc ? f.data : nullptr);
      }
      // The callback may have closed and freed t, so it is looked up by address before anything in
      // it is read. Without this the ResetRecv below could write to freed memory.
      if (!ZestroTransportServerIsValid(t)) {
         Warning("%s: The recent %s callback disconnected the transport.\n", fn, kind);
         return;
      }
   }
   ResetRecv(t);
}

// A descriptor of -1 makes fstat fail, so one that did not come is refused by the same test.
bool HandoffSocketOk(int fd)
{
   struct stat st;
   return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

// Runs when the byte with the descriptor has arrived on t, the connection to the process giving
// the client away. Two parties are answered: the client, on the connection just taken over and
// with the sequence from the message, and the giving process, on t with the sequence of its
// HANDOFF frame.
void AcceptHandoff(void *buf, int len, AsyncSocket *asock, void *clientData)
{
   auto *t = (ZestroTransport *)clientData;
   (void)buf;
   (void)len;
   const char *fn = "ZestroTransportServerAcceptHandoff";
   ZestroTransportHeader h;
   ZestroTransportReadHeader(t->header, &h);
   ZestroTransportFields f = {};
   // The result is not tested because ProcessClientPayload accepted the same header and payload
   // before it asked for the descriptor.
   ZestroTransportLocateFields(&h, t->payload, &f);
   ZestroTransportHandoff *msg =
      (ZestroTransportHandoff *)Zestro_UnpackMessage(&zestro_transport_handoff__descriptor,
                                                     (size_t)f.dataLength,
                                                     (const uint8_t *)f.data);
   int fd = AsyncSocket_GetReceivedFd(asock);
   MsgList *msgs = nullptr;
   ZestroTransport *taken = nullptr;
   if (fd < 0 || msg == nullptr || !HandoffSocketOk(fd)) {
      Log("%s: Failed to receive fd from source\n", fn);
      MsgList_AppendStr(&msgs, kInvalidResponse);
      // AddAcceptedEx has not been called on this path, so the descriptor still has to be closed
      // here.
      if (fd >= 0) {
         close(fd);
      }
   } else {
      // A connection taken over counts as a UI client. It is neither announced nor armed here: its
      // receive waits until the answers and publishes below are out.
      taken = AddAcceptedEx(fd, true, false, msg->partialheader,
                            msg->has_partialrecv ? (uint32_t)msg->partialrecv.len : 0,
                            msg->has_partialrecv ? msg->partialrecv.data : nullptr, &msgs);
   }
   if (taken != nullptr) {
      Log("%s: Handoff (fd %d, transport %p) accepted: opId=%s seq=%lu numDevs=%zu\n", fn, fd,
          (void *)taken, msg->opid, (unsigned long)msg->seq, msg->n_devstonotify);
      // An empty string is turned into null, so that LogCompleted and the frame treat the name as
      // absent. The operation id gets the same treatment.
      const char *device = msg->device != nullptr && msg->device[0] != '\0' ? msg->device
                                                                             : nullptr;
      const char *opId = msg->opid != nullptr && msg->opid[0] != '\0' ? msg->opid : nullptr;
      ZestroTransport_ServerSendResponse(taken, msg->seq, device, nullptr, opId,
                                         ZESTRO_TRANSPORT_CMD_DONE, 0, 0, nullptr, -1, 0,
                                         nullptr);
      ZestroTransport_ServerSendResponse(t, h.sequence, nullptr, nullptr, nullptr,
                                         ZESTRO_TRANSPORT_CMD_DONE, 0, 0, nullptr, -1, 0,
                                         nullptr);
      for (size_t i = 0; i < msg->n_devstonotify; i++) {
         Log("%s: Sending notification for device %s\n", fn, msg->devstonotify[i]);
         ZestroTransport_ServerSendPublish(msg->devstonotify[i]);
      }
      // The sends above may have closed the new connection, hence the lookup. Before the first
      // ZestroTransport_ServerResumeListen it stays listed with receiving false, and that call
      // then starts it.
      if (gServer.resumed && InList(taken)) {
         ResumeRecv(taken);
      }
   } else {
      ZestroTransport_ServerSendResponse(t, h.sequence, nullptr, nullptr, nullptr,
                                         ZESTRO_TRANSPORT_CMD_ERROR, 0, 0, msgs, -1, 0,
                                         nullptr);
      Log("%s: Failed to process handoff\n", fn);
      MsgList_Log(msgs);
   }
   if (msg != nullptr) {
      zestro_transport_handoff__free_unpacked(msg, nullptr);
   }
   MsgList_Free(msgs);
   // The answer on t or one of the publishes may have found its peer gone and freed t.
   if (InList(t)) {
      ResetRecv(t);
   }
}

// The error handler of each server socket. It ends by freeing the transport, which is why code
// that sends looks its transport up again. The UI callback is told before the close and, unlike
// the request callback, without an Unheld around it.
void ServerProcessError(int error, AsyncSocket *asock, void *clientData)
{
   auto *t = (ZestroTransport *)clientData;
   bool drain = t->receiving && error == ASOCKERR_REMOTE_DISCONNECT;
   Log("%s: asyncsocket error %s; %sclosing connection.\n", "ZestroTransportServerProcessError",
       AsyncSocket_Err2String(error), drain ? "draining read and " : "");
   if (drain && AsyncSocket_GetState(asock) == ASYNCSOCKET_STATE_CONNECTED) {
      ZestroTransportDrainRecv(asock);
   }
   if (t->isUI && gServer.uiErrorCb != nullptr) {
      gServer.uiErrorCb(error);
   }
   CloseTransport(t, error);
}

/* A connection whose passed descriptor is awaited. */
void DropPending(PendingAccept *p);
void PendingTimeout(void *clientData);

// Second half of accepting a local client: receives the descriptor the client passes and turns it
// into a transport. The connection it came over is dropped whatever the result, since just the
// passed socket is used from then on.
void PendingReadable(void *clientData)
{
   auto *p = (PendingAccept *)clientData;
   const char *fn = "ZestroTransportAccept";
   char word[CNX_TYPE_WORD_MAX + 1];
   int passed = -1;
   int rc = CnxUnix_RecvFD(p->fd, 0, word, sizeof word, &passed);
   if (rc != 0 && (errno == EAGAIN || errno == ETIMEDOUT)) {
      // The read callback is not periodic, so it is registered again for the rest of the message.
      // The deadline set in Accept keeps running, so repeated attempts share one limit.
      Poll_Callback(kServerClasses, POLL_FLAG_READ, PendingReadable, p, POLL_DEVICE, p->fd,
                    gServer.lock);
      return;
   }
   // The deadline must go before DropPending deletes p, or it would fire with a dangling pointer.
   // The read callback has just fired and needs no removal.
   Poll_CallbackRemove(kServerClasses, 0, PendingTimeout, p, POLL_REALTIME);
   DropPending(p);
   if (rc != 0) {
      Warning("%s: Failed to complete connection\n", fn);
      return;
   }
   if (strcmp(word, "local") != 0 || !HandoffSocketOk(passed)) {
      Warning("%s: Failed to complete connection\n", fn);
      close(passed);
      return;
   }
   WidenSendBuffer(passed);
   SSLSock *ssl = SSL_New(passed, true);
   if (ssl == nullptr) {
      Warning("%s: Failed to create new SSL socket\n", fn);
      close(passed);
      return;
   }
   // A local client starts as a plain one and becomes a UI client when it sends SETISUI. No START
   // is sent to it, unlike on the start-up socket.
   ZestroTransport *t = NewServerTransport(false);
   AsyncSocketPollParams params = ServerParams();
   int err = ASOCKERR_SUCCESS;
   t->socket = AsyncSocket_AttachToSSLSock(ssl, &params, &err);
   if (t->socket == nullptr) {
      Warning("%s: Failed to attach asyncsocket to SSL socket (%s)\n", fn,
              AsyncSocket_Err2String(err));
      SSL_Shutdown(ssl);
      free(t);
      return;
   }
   Held hold;
   PushFront(t);
   Log("%s: transport %p established\n", fn, (void *)t);
   AsyncSocket_SetErrorFn(t->socket, ServerProcessError, t);
   AsyncSocket_SetReadAhead(t->socket, SERVER_READ_AHEAD);
   err = AsyncSocket_Recv(t->socket, t->header, ZESTRO_TRANSPORT_HEADER_SIZE, ProcessClientHeader,
                          t);
   if (err != ASOCKERR_SUCCESS) {
      Log("%s: Failed to register recv header callback (%s)\n", fn, AsyncSocket_Err2String(err));
      CloseTransport(t, err);
      return;
   }
   t->receiving = true;
}

// Unlinks the entry, closes its connection and frees it. The caller sees to it that neither poll
// callback can still run with p.
void DropPending(PendingAccept *p)
{
   for (PendingAccept **at = &gServer.pending; *at != nullptr; at = &(*at)->next) {
      if (*at == p) {
         *at = p->next;
         break;
      }
   }
   close(p->fd);
   delete p;
}

void PendingTimeout(void *clientData)
{
   auto *p = (PendingAccept *)clientData;
   // The deadline has fired by itself, but the read callback is still registered and would
   // otherwise run with the deleted entry.
   Poll_CallbackRemove(kServerClasses, POLL_FLAG_READ, PendingReadable, p, POLL_DEVICE);
   Warning("%s: no connection was passed in time\n", "ZestroTransportAccept");
   DropPending(p);
}

void Accept(void *clientData)
{
   (void)clientData;
   const char *fn = "ZestroTransportAccept";
   CnxConnection *cnx = Cnx_NewConnection();
   if (cnx == nullptr) {
      Warning("%s: Failed to allocate new connection\n", fn);
      return;
   }
   if (!Cnx_Accept(&gServer.listener, cnx)) {
      // Nothing to accept is no error worth a log line: a client can give up between the wakeup
      // and the accept.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
         Warning("%s: Failed to complete connection\n", fn);
      }
      Cnx_FreeConnection(cnx);
      return;
   }
   if (Cnx_GetUseSSL(cnx)) {
      Warning("%s: Failed to accept new SSL socket\n", fn);
      Cnx_FreeConnection(cnx);
      return;
   }
   // The descriptor is taken out of cnx, because it has to outlive the Cnx_FreeConnection on the
   // next line. From here the entry owns it.
   auto *p = new PendingAccept{Cnx_GetFd(cnx, true), gServer.pending};
   Cnx_FreeConnection(cnx);
   gServer.pending = p;
   // The deadline is converted from milliseconds to microseconds, so 5000 ms would become 5000000.
   // If the second registration fails the first is already in place, so it is removed before the
   // entry is deleted.
   if (Poll_Callback(kServerClasses, POLL_FLAG_READ, PendingReadable, p, POLL_DEVICE, p->fd,
                     gServer.lock) != POLL_SUCCESS ||
       Poll_Callback(kServerClasses, 0, PendingTimeout, p, POLL_REALTIME,
                     (intptr_t)ZESTRO_TRANSPORT_ACCEPT_PASS_MS * 1000, gServer.lock) !=
          POLL_SUCCESS) {
      Poll_CallbackRemove(kServerClasses, POLL_FLAG_READ, PendingReadable, p, POLL_DEVICE);
      Warning("%s: Failed to complete connection\n", fn);
      DropPending(p);
   }
}

// Used by the start-up and by ZestroTransport_ServerResumeListen. A failure leaves the descriptor
// at -1 and listening false, so a later resume can try again.
bool StartListen()
{
   const char *fn = "ZestroTransportStartListen";
   if (gServer.listener.fd >= 0) {
      Warning("%s: a listener was already existing\n", fn);
      return false;
   }
   if (!Cnx_PrepareToListen(ZESTRO_TRANSPORT_SOCKET_NAME, &gServer.listener)) {
      Log("%s: failed to prepare to listen on the listener: %s\n", fn, Cnx_ErrorText(errno));
      Cnx_CloseListener(&gServer.listener);
      gServer.listener.fd = -1;
      return false;
   }
   int fd = Cnx_GetListenerFd(&gServer.listener, false);
   // Periodic, so one registration serves each new client until ZestroTransport_ServerStopListen
   // removes it with the same flags.
   if (Poll_Callback(kServerClasses, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Accept, nullptr,
                     POLL_DEVICE, fd, gServer.lock) != POLL_SUCCESS) {
      Log("Error registering callback for zestroTransport server connection: %d\n", 3);
      CnxUnlinkFdSocket(ZESTRO_TRANSPORT_SOCKET_NAME);
      Cnx_CloseListener(&gServer.listener);
      gServer.listener.fd = -1;
      return false;
   }
   Log("ZestroTransport listening on fd %d\n", fd);
   gServer.listening = true;
   return true;
}

}  // namespace

extern "C" {

// A second call returns at once and does not take startFd. A negative startFd means there is no
// start-up socket. Neither a failed start-up socket nor a failed listener stops the
// initialization; the failures are logged, and listening can be tried again with
// ZestroTransport_ServerResumeListen.
void ZestroTransport_ServerInit(int startFd, bool isUI, ZestroTransportRequestCb requestCb,
                                ZestroTransportUIErrorCb uiErrorCb)
{
   if (gServer.initialized) {
      return;
   }
   // Created before the Held below and before any socket is attached, since both take the lock
   // from gServer.
   gServer.lock = MXUser_CreateRecLock("zestroTransportListLock", 0xf0007010);
   gServer.requestCb = requestCb;
   gServer.uiErrorCb = uiErrorCb;
   Held hold;
   if (startFd >= 0) {
      MsgList *msgs = nullptr;
      AddAcceptedEx(startFd, isUI, true, false, 0, nullptr, &msgs);
      MsgList_Log(msgs);
      MsgList_Free(msgs);
   }
   StartListen();
   gServer.initialized = true;
}

bool ZestroTransport_ServerIsInitialized(void)
{
   return gServer.initialized;
}

// Closes the listener and, with cancelReceives, also pauses reading on the open connections, which
// stay listed with their position in the current frame. When the server is not listening it
// returns TRUE without touching the receives.
bool ZestroTransport_ServerStopListen(bool cancelReceives)
{
   if (!gServer.initialized) {
      return true;
   }
   Held hold;
   if (!gServer.listening) {
      return true;
   }
   bool ok = true;
   int fd = Cnx_GetListenerFd(&gServer.listener, false);
   if (!Poll_CallbackRemove(kServerClasses, POLL_FLAG_PERIODIC | POLL_FLAG_READ, Accept, nullptr,
                            POLL_DEVICE)) {
      Log("%s: Accept callback for ZestroTransport connection not found (fd %d)\n", __func__, fd);
      ok = false;
   }
   CnxUnlinkFdSocket(ZESTRO_TRANSPORT_SOCKET_NAME);
   Cnx_CloseListener(&gServer.listener);
   gServer.listener.fd = -1;
   gServer.listening = false;
   if (cancelReceives) {
      // CancelRecv closes no transport, so this walk may follow the links directly. One that fails
      // does not keep the others from being cancelled.
      for (ZestroTransport *t = gServer.list; t != nullptr; t = t->next) {
         if (t->receiving && !CancelRecv(t)) {
            ok = false;
         }
      }
   }
   return ok;
}

bool ZestroTransport_ServerResumeListen(void)
{
   if (!gServer.initialized) {
      return false;
   }
   Held hold;
   bool ok = true;
   if (!gServer.listening) {
      if (StartListen()) {
         Log("%s: Resumed listening for new Zestro connections\n", __func__);
      } else {
         ok = false;
      }
   }
   ZestroTransport *t = gServer.list;
   while (t != nullptr) {
      // Read beforehand because ResumeRecv frees t when its receive cannot be registered.
      ZestroTransport *next = t->next;
      // Covers connections paused by ZestroTransport_ServerStopListen and those taken over before
      // the first resume. One that fails makes the result FALSE, but the walk goes on.
      if (!t->receiving) {
         if (ResumeRecv(t)) {
            Log("%s: Resumed receiving on transport %p\n", __func__, (void *)t);
         } else {
            ok = false;
         }
      }
      t = next;
   }
   gServer.resumed = true;
   return ok;
}

namespace {

/* The line a completed request's answer leaves; an answer made ahead of its
 * request leaves the same one when it is sent. */
void LogCompleted(uint64_t sequence, const char *device, const char *command, const char *opId,
                  int32_t cmdStatus, int64_t elapsedUs)
{
   const char *fn = "ZestroTransport_ServerSendResponse";
   const char *suffix = cmdStatus == ZESTRO_TRANSPORT_CMD_ERROR ? " with messages" : "";
   const char *dev = device != nullptr ? device : "";
   const char *cmd = command != nullptr ? command : "";
   if (opId != nullptr && elapsedUs < 0) {
      Log("%s opID=%s seq=%ld: Completed %s request%s.\n", fn, opId, (long)sequence, dev,
          suffix);
   } else if (opId != nullptr) {
      Log("%s opID=%s seq=%ld: Completed %s.%s request%s in %ld US.\n", fn, opId,
          (long)sequence, dev, cmd, suffix, (long)elapsedUs);
   } else if (elapsedUs > 1000000) {
      Log("%s seq=%ld: Completed %s.%s request%s in %ld US.\n", fn, (long)sequence, dev, cmd,
          suffix, (long)elapsedUs);
   }
}

/* The STATUS (or, with data, DATA) frame of status, whose message list is
 * set (and freed here), packed straight into the frame: a large reply is
 * copied once.  NULL when it cannot be made. */
uint8_t *PackStatusFrame(uint64_t sequence, const char *device, ZestroTransportStatus *status,
                         size_t dataLength, const void *data, size_t *length)
{
   uint32_t opcode = ZESTRO_TRANSPORT_OP_STATUS;
   if (dataLength != 0 && data != nullptr) {
      status->has_data = true;
      status->data.len = dataLength;
      status->data.data = (uint8_t *)data;
      opcode = ZESTRO_TRANSPORT_OP_DATA;
   }
   // Computed after the data is attached, since the size has to include it. The status refers to
   // the caller's data, and the pack below makes the one copy, into the frame.
   size_t packed = zestro_transport_status__get_packed_size(status);
   uint8_t *slot = nullptr;
   uint8_t *frame = ZestroTransportBuildFrameSlot(opcode, sequence, device, nullptr, nullptr,
                                                  packed, &slot, length);
   if (frame != nullptr) {
      zestro_transport_status__pack(status, slot);
   }
   // Runs also when no frame could be built, so a caller has nothing of the status left to free.
   VTServerProtobufFreeMsgList(status);
   return frame;
}

} // namespace

// May be called with or without the lock held. TRUE says that the frame was handed to the socket;
// the transport may have been closed by then, so a caller that goes on using it looks it up again.
bool ZestroTransport_ServerSendResponse(ZestroTransport *transport, uint64_t sequence,
                                        const char *device, const char *command,
                                        const char *opId, int32_t cmdStatus, uint64_t current,
                                        uint64_t maximum, const MsgList *msgs,
                                        int64_t elapsedUs, size_t dataLength,
                                        const void *data)
{
   if (!gServer.initialized) {
      return false;
   }
   Held hold;
   if (!ZestroTransportServerIsValid(transport)) {
      Warning("%s: could not find valid transport %p to send status for device %s\n", __func__,
              (void *)transport, device != nullptr ? device : "");
      return false;
   }
   ZestroTransportStatus status = ZESTRO_TRANSPORT_STATUS__INIT;
   // status keeps a pointer to this, so it lives at function level and not in the case below,
   // until the frame is packed.
   ZestroTransportStatus__ProgressInfo progress = ZESTRO_TRANSPORT_STATUS__PROGRESS_INFO__INIT;
   switch (cmdStatus) {
   case ZESTRO_TRANSPORT_CMD_INPROGRESS:
      progress.current = current;
      progress.maximum = maximum;
      status.progress = &progress;
      break;
   case ZESTRO_TRANSPORT_CMD_DONE:
   case ZESTRO_TRANSPORT_CMD_ERROR:
      break;
   default:
      Warning("%s: invalid cmdStatus (%d) for transport %p\n", __func__, cmdStatus,
              (void *)transport);
      return false;
   }
   status.cmdstatus = (ZestroTransportStatus__CmdStatus)cmdStatus;
   // Progress reports are not logged, because the request is still running.
   if (cmdStatus != ZESTRO_TRANSPORT_CMD_INPROGRESS) {
      LogCompleted(sequence, device, command, opId, cmdStatus, elapsedUs);
   }
   if (!VTServerProtobufSetMsgList(msgs, &status)) {
      Warning("%s: failed to send status to conn %p (%s)\n", __func__, (void *)transport,
              strerror(ENOMEM));
      return false;
   }
   size_t length = 0;
   uint8_t *frame = PackStatusFrame(sequence, device, &status, dataLength, data, &length);
   // Preset so that the warning below has a code to print when no frame was built and Send did not
   // run.
   int err = ASOCKERR_INVAL;
   if (frame == nullptr || !Send(transport, frame, length, &err)) {
      Warning("%s: failed to send status to conn %p (%s)\n", __func__, (void *)transport,
              AsyncSocket_Err2String(err));
      return false;
   }
   return true;
}

// Makes an answer before its request is known, with sequence 0 to be filled in by
// ZestroTransport_ServerSendStatusFrame. It uses no server state of this file and takes no lock.
// INPROGRESS is refused, as there are no progress figures to put in. The caller owns the frame
// until it is sent.
uint8_t *ZestroTransport_ServerBuildStatusFrame(const char *device, int32_t cmdStatus,
                                                const MsgList *msgs, size_t *length)
{
   *length = 0;
   if (cmdStatus != ZESTRO_TRANSPORT_CMD_DONE && cmdStatus != ZESTRO_TRANSPORT_CMD_ERROR) {
      return nullptr;
   }
   ZestroTransportStatus status = ZESTRO_TRANSPORT_STATUS__INIT;
   status.cmdstatus = (ZestroTransportStatus__CmdStatus)cmdStatus;
   if (!VTServerProtobufSetMsgList(msgs, &status)) {
      return nullptr;
   }
   return PackStatusFrame(0, device, &status, 0, nullptr, length);
}

// Takes over frame on each path: it is freed when the send is refused and belongs to Send
// otherwise. It is good for one request, and the caller must not use it again.
bool ZestroTransport_ServerSendStatusFrame(ZestroTransport *transport, uint64_t sequence,
                                           const char *device, const char *command,
                                           const char *opId, int32_t cmdStatus,
                                           int64_t elapsedUs, uint8_t *frame, size_t length)
{
   const char *fn = "ZestroTransport_ServerSendResponse";
   if (!gServer.initialized || frame == nullptr) {
      free(frame);
      return false;
   }
   Held hold;
   if (!ZestroTransportServerIsValid(transport)) {
      Warning("%s: could not find valid transport %p to send status for device %s\n", fn,
              (void *)transport, device != nullptr ? device : "");
      free(frame);
      return false;
   }
   LogCompleted(sequence, device, command, opId, cmdStatus, elapsedUs);
   // The sequence sits in the header alone, so the packed status behind it needs no change. The
   // other header fields are read out and written back as they were.
   ZestroTransportHeader h;
   ZestroTransportReadHeader(frame, &h);
   h.sequence = sequence;
   memcpy(frame, &h, sizeof h);
   int err = ASOCKERR_INVAL;
   if (!Send(transport, frame, length, &err)) {
      Warning("%s: failed to send status to conn %p (%s)\n", fn, (void *)transport,
              AsyncSocket_Err2String(err));
      return false;
   }
   return true;
}

bool ZestroTransport_ServerSendPublish(const char *device)
{
   if (!gServer.initialized) {
      return false;
   }
   Held hold;
   /* The name may live in a transport's receive buffer, freed with it. */
   std::string name = device != nullptr ? device : "";
   // Points at the copy from here on. A null name stays null and does not become an empty string.
   device = device != nullptr ? name.c_str() : nullptr;
   for (ZestroTransport *t : LiveTransports()) {
      if (!InList(t)) {
         continue;   // closed by a failed send to an earlier one
      }
      if (!ZestroTransportServerIsValid(t)) {
         Warning("%s: not publishing to invalid transport %p\n", __func__, (void *)t);
         continue;
      }
      size_t length = 0;
      // Built anew for each transport because Send gives the frame away. The sequence is 0, as a
      // publish answers no request.
      uint8_t *frame = ZestroTransportBuildFrame(ZESTRO_TRANSPORT_OP_PUBLISH, 0, device, nullptr,
                                                 nullptr, nullptr, 0, &length);
      int err = ASOCKERR_INVAL;
      if (frame == nullptr || !Send(t, frame, length, &err)) {
         Warning("%s: failed to publish for device %s to conn %p (%s)\n", __func__,
                 device != nullptr ? device : "", (void *)t, AsyncSocket_Err2String(err));
         return false;
      }
   }
   return true;
}

// Sends the bytes as they are, without adding a header. They are copied, so the caller keeps its
// own buffer. A length of 0 is refused.
bool ZestroTransport_ServerSendRaw(ZestroTransport *transport, const void *bytes, size_t length)
{
   if (!gServer.initialized || length == 0) {
      return false;
   }
   Held hold;
   if (!ZestroTransportServerIsValid(transport)) {
      return false;
   }
   auto *copy = (uint8_t *)Util_SafeMalloc(length);
   memcpy(copy, bytes, length);
   int err;
   return Send(transport, copy, length, &err);
}

void ZestroTransport_ServerFlush(int timeoutMs)
{
   if (!gServer.initialized) {
      return;
   }
   Held hold;
   for (ZestroTransport *t : LiveTransports()) {
      // The timeout applies to each transport in turn, so three slow clients with 500 ms can take
      // about 1500 ms, with the lock held by this function.
      if (InList(t) && AsyncSocket_Flush(t->socket, timeoutMs) != ASOCKERR_SUCCESS) {
         Log("%s: Unable to flush all pending messages for transport %p.\n", __func__, (void *)t);
      }
   }
}

// A null transport means the whole list. A connection in the hand-off slot is not listed and is
// not closed by either form.
void ZestroTransport_ServerCloseClient(ZestroTransport *transport, int error)
{
   if (!gServer.initialized) {
      return;
   }
   Held hold;
   if (transport != nullptr && gServer.list == nullptr) {
      Warning("%s: request to close transport %p in empty list (transportList = %p, "
              "transportListCount = %d)\n",
              __func__, (void *)transport, (void *)gServer.list, (int)gServer.count);
      return;
   }
   if (transport != nullptr) {
      CloseTransport(transport, error);
      return;
   }
   // Starts from the head each time, because closing frees it. The loop ends because a listed
   // transport is not in the hand-off slot, so CloseTransport does unlink it.
   while (gServer.list != nullptr) {
      CloseTransport(gServer.list, error);
   }
}

bool ZestroTransportServerIsValid(ZestroTransport *transport)
{
   if (!gServer.initialized || transport == nullptr) {
      return false;
   }
   Held hold;
   // The order matters: transport is dereferenced just after the list has shown that it still
   // exists.
   return InList(transport) && transport->socket != nullptr &&
          AsyncSocket_GetState(transport->socket) == ASYNCSOCKET_STATE_CONNECTED;
}

/* A request answered later keeps this with its transport: a connection
 * closed meanwhile may have left its address to a new one, which must not
 * get the old one's answer. */
uint64_t ZestroTransport_ServerGetSerial(ZestroTransport *transport)
{
   if (!gServer.initialized) {
      return 0;
   }
   Held hold;
   return ZestroTransportServerIsValid(transport) ? transport->serial : 0;
}

uint32_t ZestroTransport_ServerGetNumTransports(void)
{
   if (!gServer.initialized) {
      return 0;
   }
   Held hold;
   // Leaves out a transport in the hand-off slot, which is off the list.
   return gServer.count;
}

uint64_t ZestroTransport_ServerGetHeldPayload(void)
{
   if (!gServer.initialized) {
      return 0;
   }
   Held hold;
   // Still includes the payload of a transport in the hand-off slot, as its buffer is kept until
   // the hand-off is finished.
   return gServer.heldPayload;
}

uint32_t ZestroTransport_ServerGetNumUIClients(void)
{
   if (!gServer.initialized) {
      return 0;
   }
   Held hold;
   uint32_t n = 0;
   for (ZestroTransport *t = gServer.list; t != nullptr; t = t->next) {
      // Counts a UI client just while a receive is armed, so one that is paused, or whose request
      // is in the callback, is left out.
      n += t->isUI && t->receiving ? 1 : 0;
   }
   return n;
}

// Takes a connection out of service and describes it for another process: its descriptor and the
// bytes read of the unfinished frame. After TRUE the caller must call
// ZestroTransport_ServerFinishHandoff, since the slot admits no other hand-off until then. After
// FALSE no hand-off is under way and info->fd is -1.
bool ZestroTransport_ServerPrepareHandoff(ZestroTransport *transport,
                                          ZestroTransportHandoffInfo *info)
{
   info->fd = -1;
   info->partial = nullptr;
   info->partialLength = 0;
   if (!gServer.initialized) {
      return false;
   }
   Held hold;
   if (!InList(transport) || gServer.handoffSlot != nullptr) {
      return false;
   }
   // Answers already queued here have to leave before the other process starts writing on the same
   // connection.
   if (AsyncSocket_Flush(transport->socket, 5000) != ASOCKERR_SUCCESS) {
      return false;
   }
   if (!CancelRecv(transport)) {
      if (!transport->receiving) {
         ResumeRecv(transport);
      }
      return false;
   }
   Unlink(transport);
   gServer.handoffSlot = transport;
   info->fd = AsyncSocket_GetFd(transport->socket);
   info->partialHeader = transport->headerPending;
   if (transport->headerPending) {
      info->partialLength = transport->partialOffset;
      info->partial = ZestroTransportCopyBytes(transport->header, transport->partialOffset);
   } else {
      // The header goes along in front of the payload bytes. With 40 payload bytes read, the
      // length is the header size plus 40, which AddAcceptedEx splits again in the same way. With
      // an unfinished header just the bytes read so far are copied.
      info->partialLength = ZESTRO_TRANSPORT_HEADER_SIZE + transport->partialOffset;
      info->partial = (uint8_t *)Util_SafeMalloc(info->partialLength);
      memcpy(info->partial, transport->header, ZESTRO_TRANSPORT_HEADER_SIZE);
      if (transport->partialOffset > 0) {
         memcpy(info->partial + ZESTRO_TRANSPORT_HEADER_SIZE, transport->payload,
                transport->partialOffset);
      }
   }
   return true;
}

// On success this process gives up its side, and the connection lives on through the descriptor
// the other process holds. On failure the transport returns to the list and reads on from where
// CancelRecv stopped it.
void ZestroTransport_ServerFinishHandoff(bool success)
{
   if (!gServer.initialized) {
      return;
   }
   Held hold;
   ZestroTransport *t = gServer.handoffSlot;
   // Cleared before anything else, because CloseTransport ignores the transport in the slot.
   // ResumeRecv could otherwise not close it when its receive fails.
   gServer.handoffSlot = nullptr;
   if (t == nullptr) {
      return;
   }
   if (success) {
      FreeServerTransport(t);
      return;
   }
   PushFront(t);
   ResumeRecv(t);
}

void ZestroTransport_ServerDestroy(void)
{
   if (!gServer.initialized) {
      Log("%s: server has never been initialized before.\n", __func__);
      return;
   }
   {
      Held hold;
      if (gServer.listening) {
         ZestroTransport_ServerStopListen(false);
      }
      while (gServer.pending != nullptr) {
         PendingAccept *p = gServer.pending;
         // Both callbacks are removed before the entry goes, since either may still be registered
         // and would get the deleted pointer.
         Poll_CallbackRemove(kServerClasses, POLL_FLAG_READ, PendingReadable, p, POLL_DEVICE);
         Poll_CallbackRemove(kServerClasses, 0, PendingTimeout, p, POLL_REALTIME);
         DropPending(p);
      }
      // Puts a transport still in the slot back on the list, so that the loop below closes it too.
      // After that loop it would be left behind.
      ZestroTransport_ServerFinishHandoff(false);
      while (gServer.list != nullptr) {
         CloseTransport(gServer.list, 0);
      }
   }
   // The scope above has ended, so the lock is released before it is destroyed.
   MXUser_DestroyRecLock(gServer.lock);
   // Clears initialized with the rest, so the public functions return early again and
   // ZestroTransport_ServerInit can start a new server.
   gServer = ServerState{};
   Log("%s: server destroyed.\n", __func__);
}

}  // extern "C"
