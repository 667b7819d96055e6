/*
 * The client side of the Zestro transport: one connection of an online
 * handle to a VM process.
 *
 * Who owns what: the transport owns its socket, receive buffers and VM path;
 * it holds one reference of the online handle while connected and one of
 * its poll interface for its whole life.  Message lists and data handed to
 * the callbacks are borrowed for the call.
 *
 * Locking: the transport shares the online handle's recursive lock, which
 * is also its socket's lock, so every socket callback here runs with it
 * held.  The status, data and publish callbacks run with one level of it
 * released (when the poll loop has locking enabled); afterwards the
 * transport checks that it is still connected before it touches anything.
 * Connecting to the VM's socket may wait for the VM: it runs with the lock
 * released, and a second connect that won the race meanwhile keeps its
 * connection.
 *
 * Nothing here waits on the poll loop for long: a failed connection's input
 * is drained for at most ZESTRO_TRANSPORT_DRAIN_MS, and a fast
 * suspend-resume reconnect is tried only when the VM's "tqx-live-fd" answers
 * within "zestro.transport.reconnectTimeoutMs".
 */
#include "zestroTransport/zestroTransportInt.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <climits>

#include <algorithm>
#include <vector>

#include "connect/connect.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "preferences/preference.h"
#include "zestro/zestroSchema.h"

namespace {

const char kConnectionFail[] =
   MSGID(zestro.transport.connection.fail2) "Failed to establish transport connection.";
const char kInvalidHeader[] =
   MSGID(zestro.transport.header.invalid) "Received an invalid header from remote side.";
const char kInvalidResponse[] =
   MSGID(zestro.transport.response.invalid) "Received an invalid response from remote side.";
// Given to a start completion still unanswered when the connection ends for good; the reason of
// the close itself goes to the disconnect callback in the record's result.
const char kDisconnected[] =
   MSGID(zestro.transport.connection.error) "Disconnected from virtual machine.";

/* The start completion and the reconnect step, queued on the poll loop. */
struct ZestroTransportStartRecord {
   ZestroTransport *transport;
   // A counted reference taken in ProcessServerStarted, apart from the transport's own, so a
   // failed start can drop t->online before the queued step runs.
   ZestroOnline *online;
   ZestroResult result;
   // Moved here out of the transport, which then holds NULL, so that a later error or disconnect
   // cannot call it a second time.
   ZestroCallback completion;
   void *clientData;
};

// Made for each disconnect that ClientManageConnection handles, not just for those that will try
// to connect again. Reconnect frees it, or ZestroTransport_ClientDestroy when it claims it unrun.
struct ZestroTransportReconnectRecord {
   ZestroTransport *transport;
   ZestroOnline *online;
   // Why the connection closed. It holds no error text when the disconnect was asked for with
   // error 0.
   ZestroResult result;
   // False sends Reconnect straight to its final part: state 0 and a disconnect callback with
   // final set.
   bool reconnect;
};

// Declared ahead because ClaimQueued needs its address to take records off the loop and
// RunQueuedAtExit calls it directly.
void Reconnect(void *clientData);

/*
 * Reconnect records queued on the default poll loop.  A queued record holds
 * a reference of the online handle, so the handle cannot go before it runs;
 * were the loop stopped first, the record and the handle would be lost.
 * Whoever takes the record's callback off the loop owns the record: the
 * loop, by firing it; Poll_Exit's hook and ZestroTransport_ClientDestroy,
 * by a successful removal.
 */
MXUserExclLock *gQueuedLockStorage;
// Holds records of transports without a poll interface; those queued through an interface are not
// listed. Read and changed under QueuedHeld.
std::vector<ZestroTransportReconnectRecord *> gQueued;

/* Taken under a transport's lock; the poll loop's is taken under it. */
class QueuedHeld {
public:
   QueuedHeld()
      : lock_(MXUser_CreateSingletonExclLock(&gQueuedLockStorage, "zestroTransportQueuedLock",
                                             0xf0007040))
   {
      MXUser_AcquireExclLock(lock_);
   }
   ~QueuedHeld() { MXUser_ReleaseExclLock(lock_); }
   QueuedHeld(const QueuedHeld &) = delete;
   QueuedHeld &operator=(const QueuedHeld &) = delete;

private:
   MXUserExclLock *lock_;
};

// Does nothing for a record that is not listed, which is the case for one queued through a poll
// interface or already claimed, so Reconnect can call it for every record.
void Unlist(ZestroTransportReconnectRecord *rec)
{
   QueuedHeld held;
   gQueued.erase(std::remove(gQueued.begin(), gQueued.end(), rec), gQueued.end());
}

/* Under QueuedHeld: the listed records of t (every one for NULL) taken off
 * the loop. */
std::vector<ZestroTransportReconnectRecord *> ClaimQueued(const ZestroTransport *t)
{
   // With A and C of transport t1 and B of t2 listed, a call for t1 takes A and C off the list and
   // leaves B. A and C are returned only if their removal from the loop succeeded.
   std::vector<ZestroTransportReconnectRecord *> claimed;
   for (auto it = gQueued.begin(); it != gQueued.end();) {
      ZestroTransportReconnectRecord *rec = *it;
      if (t != nullptr && rec->transport != t) {
         ++it;
         continue;
      }
      /* A failed removal means the loop fires it now: it is the loop's. */
      if (Poll_IsInitialized() && Poll_CB_RTimeRemove(Reconnect, rec, false)) {
         claimed.push_back(rec);
      }
      // Dropped from the list whether claimed or not. A record the loop is firing now is not
      // touched again here, and the Unlist in Reconnect then finds nothing to remove.
      it = gQueued.erase(it);
   }
   return claimed;
}

/* The loop stops: the steps it still holds run now, as its next turn would
 * have run them, without a new connection (none could be served). */
void RunQueuedAtExit()
{
   std::vector<ZestroTransportReconnectRecord *> claimed;
   {
      QueuedHeld held;
      claimed = ClaimQueued(nullptr);
   }
   // Run after QueuedHeld is released: Reconnect takes the same exclusive lock in Unlist, and then
   // the transport's lock, which in the agreed order comes before the queue's.
   for (ZestroTransportReconnectRecord *rec : claimed) {
      rec->reconnect = false;
      Reconnect(rec);
   }
}

// Uses the caller's poll interface when there is one, otherwise a one-shot timer on the default
// loop. On false nothing was queued and data is still the caller's; the callers here then run the
// step directly so that its report is not lost.
bool Queue(ZestroTransport *t, PollerFunction f, void *data)
{
   if (t->pollInterface != nullptr) {
      return t->pollInterface->queue(t->pollInterface, f, data);
   }
   return Poll_CB_RTime(f, data, 1, false, nullptr) == POLL_SUCCESS;
}

// Called by a queued step at its start, to take its registration out of the caller's poll
// interface before the record is freed. The default loop's one-shot timer needs no such removal,
// so without an interface this does nothing.
void Dequeue(ZestroTransport *t, PollerFunction f, void *data)
{
   if (t->pollInterface != nullptr && t->pollInterface->dequeue != nullptr) {
      t->pollInterface->dequeue(t->pollInterface, f, data);
   }
}

// Needs the transport's lock. A socket pointer alone does not prove a usable connection, as a
// socket that failed stays in the transport until its error is handled.
bool Connected(ZestroTransport *t)
{
   return t->socket != nullptr && AsyncSocket_GetState(t->socket) == ASYNCSOCKET_STATE_CONNECTED;
}

// The generic error says only that a system call failed, so the errno kept by the socket is shown
// instead; without a socket the plain error name has to do.
const char *ErrorText(int error, AsyncSocket *socket)
{
   if (error == ASOCKERR_GENERIC && socket != nullptr) {
      return strerror(AsyncSocket_GetGenericErrno(socket));
   }
   return AsyncSocket_Err2String(error);
}

/* Releases one level of the lock around a user callback. */
class CallbackUnlock {
public:
   // Keeps NULL when there is nothing to release, so the destructor does not take a lock the
   // thread did not hold before. The lock is recursive: a thread that holds it twice still holds
   // it once while the callback runs.
   explicit CallbackUnlock(MXUserRecLock *lock)
      : lock_(Poll_LockingEnabled() && MXUser_IsCurThreadHoldingRecLock(lock) ? lock : nullptr)
   {
      if (lock_ != nullptr) {
         MXUser_ReleaseRecLock(lock_);
      }
   }
   // Takes the level back before the frame's clean-up looks at the transport again. What was true
   // of the transport before the callback has to be tested anew after this.
   ~CallbackUnlock()
   {
      if (lock_ != nullptr) {
         MXUser_AcquireRecLock(lock_);
      }
   }
   CallbackUnlock(const CallbackUnlock &) = delete;
   CallbackUnlock &operator=(const CallbackUnlock &) = delete;

private:
   MXUserRecLock *lock_;
};

/* The list the running status or data callback was handed, which it may
 * take over (innermost first: a callback can run a nested loop that
 * dispatches another frame). */
thread_local MsgList **tHanded = nullptr;

class Handing {
public:
   // Keeps the address of the dispatcher's own list variable, not the list, so that a callback
   // taking the list can set that variable to NULL. The earlier value is put back on leaving,
   // which makes nested callbacks work like a stack.
   explicit Handing(MsgList **msgs) : saved_(tHanded) { tHanded = msgs; }
   ~Handing() { tHanded = saved_; }
   Handing(const Handing &) = delete;
   Handing &operator=(const Handing &) = delete;

private:
   MsgList **saved_;
};

// Holds the lock for a scope. Because the lock is recursive, public calls that use this may also
// be made from socket callbacks, which hold it already.
class Held {
public:
   explicit Held(MXUserRecLock *lock) : lock_(lock) { MXUser_AcquireRecLock(lock_); }
   ~Held() { MXUser_ReleaseRecLock(lock_); }
   Held(const Held &) = delete;
   Held &operator=(const Held &) = delete;

private:
   MXUserRecLock *lock_;
};

// The receive functions form a circle: a header leads to a payload, the payload to the dispatch,
// and the dispatch arms the next header.
void ProcessServerHeader(void *buf, int len, AsyncSocket *asock, void *clientData);
void ProcessServerPayload(void *buf, int len, AsyncSocket *asock, void *clientData);
void ClientProcessError(int error, AsyncSocket *asock, void *clientData);

// Needs the transport's lock. May be called again once the socket is gone; it then just frees a
// payload buffer, if there is one. It reports nothing: state changes and callbacks are left to the
// caller.
void ClientCloseSocket(ZestroTransport *t)
{
   if (t->socket != nullptr) {
      if (t->pollInterface != nullptr && t->pollInterface->fdClosing != nullptr) {
         // Told before the close, while the descriptor number still belongs to this socket; after
         // it the system may give the same number to another file.
         t->pollInterface->fdClosing(t->pollInterface, AsyncSocket_GetFd(t->socket));
      }
      AsyncSocket *s = t->socket;
      // Cleared before the close, so that code reached from within AsyncSocket_Close finds the
      // transport without a socket.
      t->socket = nullptr;
      AsyncSocket_Close(s);
   }
   // Freed after the socket is closed, because a payload receive still under way writes into this
   // buffer.
   free(t->payload);
   t->payload = nullptr;
   t->payloadLength = 0;
}

// Returns a socket not yet tied to any transport, or NULL. The lock is just handed on as the new
// socket's lock, not taken here, so callers may run this without holding it.
AsyncSocket *ConnectPipe(ZestroResult *result, const char *vmPath, MXUserRecLock *lock)
{
   SSLSock *ssl = nullptr;
   MsgList *msgs = nullptr;
   if (CnxUtil_ConnectLocal(vmPath, ZESTRO_TRANSPORT_SOCKET_NAME, &ssl, &msgs) != CNX_SUCCESS) {
      // The connect layer's own messages go in first, then the general line, so the result keeps
      // the detailed cause.
      MsgList_AppendMsgList(&result->msgList, msgs);
      Zestro_AppendErrorText(result, kConnectionFail);
      return nullptr;
   }
   MsgList_Free(msgs);
   AsyncSocketPollParams params = {};
   params.lock = lock;
   params.pollClass = POLL_CS_MAIN;
   int err = ASOCKERR_SUCCESS;
   AsyncSocket *s = AsyncSocket_AttachToSSLSock(ssl, &params, &err);
   if (s == nullptr) {
      Log("%s: Failed to attach async socket to SSLSock (err=%d)\n", "ZestroTransportConnectPipe",
          err);
      // No socket took over ssl, so it is shut down here. The result gets no text on this path;
      // ZestroTransport_ClientConnectLocal sets its own message for any NULL.
      SSL_Shutdown(ssl);
   }
   return s;
}

// Bytes taken ahead in one read: a 48-byte header together with a payload of up to 16336 bytes
// fits.
constexpr int CLIENT_READ_AHEAD = 16384;

// Starts the wait for the next frame. On failure it has already begun the disconnect, so a caller
// has nothing left to clean up and must not touch the socket again.
bool ArmHeader(ZestroTransport *t, AsyncSocketRecvFn fn)
{
   memset(t->header, 0, sizeof t->header);
   int err = AsyncSocket_Recv(t->socket, t->header, ZESTRO_TRANSPORT_HEADER_SIZE, fn, t);
   if (err != ASOCKERR_SUCCESS) {
      Log("%s: Error registering recv header callback: %s\n", __func__,
          AsyncSocket_Err2String(err));
      ZestroTransport_ClientDisconnect(t, err);
      return false;
   }
   return true;
}

/* Room in the socket for a whole large request (a guest file's packet is
 * about 520 KB): it is written at once, from where its data lies, not in
 * pieces that each wait for the VM process to read the one before.  A host
 * that allows less keeps what it has. */
void WidenSendBuffer(AsyncSocket *s)
{
   constexpr int kWanted = 1 << 20;   /* the kernel doubles it for its books */
   int fd = AsyncSocket_GetFd(s);
   int current = 0;
   socklen_t length = sizeof current;
   // The kernel reports the doubled size, so the test is against 2 * 1048576 = 2097152. A buffer
   // reported as 212992 is widened; one reported as 4194304 stays, since setting it would shrink
   // it.
   if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 &&
       current < 2 * kWanted) {
      (void)AsyncSocket_SetOption(s, SOL_SOCKET, SO_SNDBUF, &kWanted, sizeof kWanted);
   }
}

/* Adopts a freshly connected socket: error handler, buffers, header receive. */
int AdoptSocket(ZestroTransport *t, AsyncSocket *s, AsyncSocketRecvFn fn)
{
   // Overwrites the pointer without closing anything, so the caller must make sure under the lock
   // that no live socket is held. On an error the new socket stays in t->socket, and each caller
   // decides whether to close it or give it back.
   t->socket = s;
   WidenSendBuffer(s);
   // Set before the first receive is armed, so that a failure of that receive already finds its
   // handler.
   AsyncSocket_SetErrorFn(s, ClientProcessError, t);
   /* A reply's header and body, and often the next reply, come in one read;
    * the client never takes descriptors nor hands its socket on. */
   AsyncSocket_SetReadAhead(s, CLIENT_READ_AHEAD);
   memset(t->header, 0, sizeof t->header);
   // A buffer left from an earlier connection must not be taken for part of the new stream.
   free(t->payload);
   t->payload = nullptr;
   t->payloadLength = 0;
   return AsyncSocket_Recv(s, t->header, ZESTRO_TRANSPORT_HEADER_SIZE, fn, t);
}

/* The start completion on the poll loop: the online handle finishes it
 * (state, disconnect on failure, the caller's callback); a client without
 * one has no state to report. */
void ZestroTransportStartedStep(void *clientData)
{
   // Runs on the poll loop without taking the transport's lock, so the completion may call back
   // into the transport from a thread that holds nothing.
   auto *rec = (ZestroTransportStartRecord *)clientData;
   ZestroTransport *t = rec->transport;
   Dequeue(t, ZestroTransportStartedStep, rec);
   if (!ZestroTransportOnlineStarted(t, rec->online, &rec->result, rec->completion,
                                     rec->clientData)) {
      // Without an online handle to do it, a failed start is reported here: first as a final
      // disconnect, then to the completion with the same result.
      if (rec->result.m_status == ZESTRO_STATUS_ERROR && t->disconnectCb != nullptr) {
         t->disconnectCb(t->clientData, &rec->result, true);
      }
      if (rec->completion != nullptr) {
         rec->completion(rec->clientData, &rec->result);
      }
   }
   Zestro_ClearResult(&rec->result);
   delete rec;
}

/* The START frame arrived (buf set) or the wait for it failed (buf NULL,
 * len the socket error). */
void ProcessServerStarted(void *buf, int len, AsyncSocket *asock, void *clientData)
{
   auto *t = (ZestroTransport *)clientData;
   auto *rec = new ZestroTransportStartRecord{};
   rec->transport = t;
   rec->completion = t->connectCompletion;
   rec->clientData = t->connectClientData;
   // A non-NULL completion is the mark that START is still awaited. Clearing it makes
   // ClientProcessError treat later errors as those of a running connection.
   t->connectCompletion = nullptr;
   t->connectClientData = nullptr;
   rec->online = ZestroTransportOnlineAddRef(t->online);
   Zestro_InitResult(&rec->result);

   bool failed = false;
   if (buf != nullptr) {
      // The pipe matters for explaining a failed start. Once bytes of the START frame arrive it is
      // closed unread.
      if (FileIO_IsValid(&t->errorPipe)) {
         FileIO_Close(&t->errorPipe);
      }
      ZestroTransportHeader h;
      ZestroTransportReadHeader(t->header, &h);
      if (buf != t->header || len != ZESTRO_TRANSPORT_HEADER_SIZE) {
         Log("%s: Invalid header received\n", "ZestroTransportProcessServerStarted");
         Zestro_AppendErrorText(&rec->result, kInvalidHeader);
         failed = true;
      } else if (h.opcode != 0 || h.sequence != 0 || h.deviceLength != 0 ||
                 h.commandLength != 0 || h.opIdLength != 0 || h.dataLength != 0) {
         Log("%s: Invalid start message received (op = %d, seq = %d)\n",
             "ZestroTransportProcessServerStarted", (int)h.opcode, (int)h.sequence);
         Zestro_AppendErrorText(&rec->result, kInvalidResponse);
         failed = true;
      }
   } else {
      if (FileIO_IsValid(&t->errorPipe)) {
         if (t->errorPipeReader != nullptr) {
            // Read before the socket error is looked at: what the VM process wrote about its own
            // failure explains more than a closed socket does.
            t->errorPipeReader(&t->errorPipe, t->vmPath, &rec->result);
         }
         FileIO_Close(&t->errorPipe);
      }
      // The socket's error text is the fallback, used when the pipe gave no error; len carries the
      // socket error in this case.
      if (rec->result.m_status != ZESTRO_STATUS_ERROR) {
         Zestro_AppendErrorText(&rec->result, AsyncSocket_MsgError(len));
      }
      failed = true;
   }
   if (failed) {
      // Closed directly and not through ClientManageConnection, so a failed start gives one
      // report, that of the start step, and no reconnect record besides.
      ClientCloseSocket(t);
      ZestroTransportOnlineRelease(t->online);
      t->online = nullptr;
   } else if (Connected(t)) {
      // From here on the connection works like any other: the same header buffer, now with
      // ProcessServerHeader as its receiver.
      memset(t->header, 0, sizeof t->header);
      int err = AsyncSocket_Recv(t->socket, t->header, ZESTRO_TRANSPORT_HEADER_SIZE,
                                 ProcessServerHeader, t);
      if (err != ASOCKERR_SUCCESS) {
         Log("%s: Error registering recv header callback: %s\n",
             "ZestroTransportProcessServerStarted", AsyncSocket_Err2String(err));
         // This queues a disconnect step of its own; the start step also gets the error, so its
         // completion does not report success for a connection already closed.
         ZestroTransport_ClientDisconnect(t, err);
         Zestro_AppendErrorText(&rec->result, AsyncSocket_MsgError(err));
      }
   }
   (void)asock;
   // The completion is put off to the loop because this function runs inside a socket callback
   // with the lock held. If queueing fails it runs here at once, as otherwise the caller would
   // wait for ever.
   if (!Queue(t, ZestroTransportStartedStep, rec)) {
      Warning("%s: cannot queue the start completion\n", "ZestroTransportProcessServerStarted");
      ZestroTransportStartedStep(rec);
   }
}

/* Hands one received frame to its callback; the payload is ours (may be NULL). */
void DispatchServerFrame(ZestroTransport *t, uint8_t *payload)
{
   // Reads the words from t->header again; they are still in place because the next header receive
   // is armed at the end of this function.
   ZestroTransportHeader h;
   ZestroTransportReadHeader(t->header, &h);
   ZestroTransportFields f = {};
   // Without a payload all fields stay NULL and 0. Of such frames only PUBLISH gets past the
   // checks below, with a NULL device meaning that none was named.
   if (payload != nullptr && !ZestroTransportLocateFields(&h, payload, &f)) {
      Log("%s: Malformed header received; closing connection\n",
          "ZestroTransportProcessServerPayload");
      free(payload);
      ZestroTransport_ClientDisconnect(t, ASOCKERR_INVAL);
      return;
   }
   // The callback may disconnect, and the transport may then drop its own reference. This one
   // keeps the handle alive until the function is done with it.
   ZestroOnline *ref = ZestroTransportOnlineAddRef(t->online);
   MsgList *msgs = nullptr;
   uint8_t *data = nullptr;
   size_t dataLength = 0;
   // Stays NULL until a callback has run, and then names it for the log if the connection was lost
   // meanwhile.
   const char *lost = nullptr;
   // A STATUS or DATA frame carries its message in the data field, so one with just a device says
   // nothing. It is dropped and logged, but the connection goes on.
   if (f.dataLength == 0 && h.opcode != ZESTRO_TRANSPORT_OP_PUBLISH) {
      if (h.opcode == ZESTRO_TRANSPORT_OP_STATUS || h.opcode == ZESTRO_TRANSPORT_OP_DATA) {
         Log("%s: dropping message with empty data.\n", "ZestroTransportProcessServerPayload");
      } else {
         Log("%s: Dropping message with invalid opcode from server %d\n",
             "ZestroTransportProcessServerPayload", (int)h.opcode);
      }
   } else if (h.opcode == ZESTRO_TRANSPORT_OP_STATUS) {
      int32_t cmdStatus;
      uint64_t current, maximum;
      if (t->statusCb == nullptr) {
         // If the data cannot be unpacked, ZestroTransportProcessStatus gives false and no
         // callback runs; the frame is dropped and the next header is still awaited.
         Log("%s: status cb not set. dropping message.\n", "ZestroTransportProcessServerPayload");
      } else if (ZestroTransportProcessStatus(f.dataLength, f.data, &cmdStatus, &current,
                                              &maximum, &msgs, nullptr, nullptr)) {
         // Lives to the end of this block, so the lock is held again before the lists are freed
         // and the connection is tested.
         CallbackUnlock unlock(t->lock);
         Handing handing(&msgs);
         t->statusCb(t->clientData, h.sequence, cmdStatus, current, maximum, msgs);
         lost = "status";
      }
   } else if (h.opcode == ZESTRO_TRANSPORT_OP_DATA) {
      int32_t cmdStatus;
      uint64_t current, maximum;
      if (t->dataCb == nullptr) {
         Log("%s: data cb not set. dropping message.\n", "ZestroTransportProcessServerPayload");
      } else if (ZestroTransportProcessStatus(f.dataLength, f.data, &cmdStatus, &current,
                                              &maximum, &msgs, &data, &dataLength)) {
         CallbackUnlock unlock(t->lock);
         Handing handing(&msgs);
         // msgs and data are freed after this returns. A callback that needs them longer copies
         // them, or takes the list with ZestroTransport_TakeHandedMessages; the data has no such
         // way.
         t->dataCb(t->clientData, h.sequence, cmdStatus, msgs, dataLength, data);
         lost = "data";
      }
   } else if (h.opcode == ZESTRO_TRANSPORT_OP_PUBLISH) {
      if (t->publishCb == nullptr) {
         Log("%s: publish cb not set. dropping message.\n", "ZestroTransportProcessServerPayload");
      } else {
         CallbackUnlock unlock(t->lock);
         t->publishCb(t->clientData, f.device);
         lost = "publish";
      }
   } else {
      Log("%s: Dropping message with invalid opcode from server %d\n",
          "ZestroTransportProcessServerPayload", (int)h.opcode);
   }
   // NULL when the callback took the list over, which leaves the freeing to that callback.
   MsgList_Free(msgs);
   free(data);
   free(payload);
   if (lost != nullptr && !Connected(t)) {
      Log("%s: disconnected during a %s callback.\n", "ZestroTransportProcessServerPayload",
          lost);
      ZestroTransportOnlineRelease(ref);
      return;
   }
   ZestroTransportOnlineRelease(ref);
   // The next header is asked for once the callback has returned, so a slow callback holds back
   // the frames behind it instead of having them pile up here.
   if (Connected(t)) {
      ArmHeader(t, ProcessServerHeader);
   }
}

void ProcessServerHeader(void *buf, int len, AsyncSocket *asock, void *clientData)
{
   auto *t = (ZestroTransport *)clientData;
   (void)asock;
   // The receive was armed with this buffer and this length; anything else means the stream
   // position is no longer known, so the connection cannot go on.
   if (buf != t->header || len != ZESTRO_TRANSPORT_HEADER_SIZE) {
      Log("%s: Invalid header received\n", "ZestroTransportProcessServerHeader");
      ZestroTransport_ClientDisconnect(t, ASOCKERR_INVAL);
      return;
   }
   ZestroTransportHeader h;
   uint32_t payloadLength;
   // Passes on a header whose lengths are within the limits. With device 8 and data 100,
   // payloadLength is 108. The limit of 64 MiB (67108864) is also why the length fits the int that
   // AsyncSocket_Recv takes.
   if (!ZestroTransportCheckHeader(t->header, &h, &payloadLength)) {
      Log("%s: Malformed header received; closing connection\n",
          "ZestroTransportProcessServerHeader");
      ZestroTransport_ClientDisconnect(t, ASOCKERR_INVAL);
      return;
   }
   if (payloadLength == 0) {
      // Nothing to receive (PUBLISH without a device); the opcode decides.
      DispatchServerFrame(t, nullptr);
      return;
   }
   // Kept in the transport while the receive runs, so that a disconnect in the meantime finds and
   // frees it.
   t->payload = (uint8_t *)malloc(payloadLength);
   if (t->payload == nullptr) {
      Log("%s: Error registering recv payload callback for %d bytes: %s\n",
          "ZestroTransportProcessServerHeader", (int)payloadLength, strerror(ENOMEM));
      ZestroTransport_ClientDisconnect(t, ASOCKERR_GENERIC);
      return;
   }
   // Set before the receive is armed, because ProcessServerPayload compares the received length
   // with it.
   t->payloadLength = payloadLength;
   int err = AsyncSocket_Recv(t->socket, t->payload, (int)payloadLength, ProcessServerPayload, t);
   if (err != ASOCKERR_SUCCESS) {
      Log("%s: Error registering recv payload callback for %d bytes: %s\n",
          "ZestroTransportProcessServerHeader", (int)payloadLength, AsyncSocket_Err2String(err));
      ZestroTransport_ClientDisconnect(t, err);
   }
}

void ProcessServerPayload(void *buf, int len, AsyncSocket *asock, void *clientData)
{
   auto *t = (ZestroTransport *)clientData;
   (void)asock;
   if (buf != t->payload || len < 0 || (uint32_t)len != t->payloadLength) {
      Log("%s: Invalid payload received\n", "ZestroTransportProcessServerPayload");
      ZestroTransport_ClientDisconnect(t, ASOCKERR_INVAL);
      return;
   }
   uint8_t *payload = t->payload;
   // The buffer now belongs to the dispatch. Left in the transport, it would be freed by
   // ClientCloseSocket if the callback disconnects, while the fields still point into it.
   t->payload = nullptr;
   t->payloadLength = 0;
   DispatchServerFrame(t, payload);
}

// The common way out of a connection: it closes the socket at once and leaves the report, or the
// new connection, to a queued step. Needs the lock and a transport that still has its socket; the
// callers test that, which keeps a second disconnect from queueing a second report.
void ClientManageConnection(ZestroTransport *t, int error, bool reconnect)
{
   auto *rec = new ZestroTransportReconnectRecord{};
   rec->transport = t;
   rec->online = ZestroTransportOnlineAddRef(t->online);
   rec->reconnect = reconnect;
   Zestro_InitResult(&rec->result);
   if (error != 0) {
      Zestro_AppendErrorText(&rec->result, AsyncSocket_MsgError(error));
   }
   // Done before the step is queued, so that Reconnect finds no old socket when it adopts a new
   // one.
   ClientCloseSocket(t);
   Log("%s: connection closed%s\n", "ZestroTransportClientManageConnection",
       reconnect ? "; will attempt to reconnect in case it is an FSR" : "");
   if (t->pollInterface == nullptr) {
      Poll_AddExitHook(RunQueuedAtExit);   // added once, however often asked
      QueuedHeld held;
      // Listed before it is queued. In the other order the loop could fire and free the record
      // first, and the list would then keep a dangling pointer.
      gQueued.push_back(rec);
   }
   if (!Queue(t, Reconnect, rec)) {
      Warning("%s: cannot queue the reconnect step\n", "ZestroTransportClientManageConnection");
      // Runs with the lock still held by the caller, which works because the lock is recursive.
      // The callbacks then run before this function returns.
      Reconnect(rec);
   }
}

void ClientProcessError(int error, AsyncSocket *asock, void *clientData)
{
   auto *t = (ZestroTransport *)clientData;
   Log("%s: %s\n", "ZestroTransportClientProcessError", ErrorText(error, asock));
   // The connection still waits for START, so the error belongs to the start. A NULL buffer tells
   // ProcessServerStarted that the wait failed, with the error in place of the length.
   if (t->connectCompletion != nullptr) {
      ProcessServerStarted(nullptr, error, asock, t);
      return;
   }
   // A socket can report an error while still connected; its remaining input is then drained
   // before the close.
   if (AsyncSocket_GetState(asock) == ASYNCSOCKET_STATE_CONNECTED) {
      ZestroTransportDrainRecv(asock);
   }
   // The transport may have let go of this socket already, and a connection made since must not be
   // closed for an old error. False: an error alone does not lead to a new connection; that takes
   // ZestroTransport_ClientDisconnectForFSR.
   if (asock == t->socket) {
      Log("%s: closing connection.\n", "ZestroTransportClientProcessError");
      ClientManageConnection(t, error, false);
   }
}

/* TRUE when the VM's liveness socket answers in time. */
bool VmAnswers(const char *vmPath)
{
   // Read for each attempt, so a changed preference counts for the next one. A negative value is
   // taken as 0: with -1 set, the connect gets a timeout of 0, not -1.
   int timeoutMs = Preference_GetLong(ZESTRO_TRANSPORT_RECONNECT_TIMEOUT_DEFAULT_MS,
                                      ZESTRO_TRANSPORT_RECONNECT_TIMEOUT_KEY);
   int fd = CnxUnixConnectToSocket(vmPath, ZESTRO_TRANSPORT_LIVE_NAME CNX_SOCKET_SUFFIX,
                                   timeoutMs > 0 ? timeoutMs : 0);
   if (fd < 0) {
      return false;
   }
   // Being able to connect is the whole answer; no bytes are exchanged.
   close(fd);
   return true;
}

// Ends a closed connection in one of two ways. Either a new socket is adopted and the disconnect
// callback gets final false, or the handle and path are let go and it gets final true. It owns the
// record and frees it on both ways; the user callbacks run after this function's hold on the lock
// is released.
void Reconnect(void *clientData)
{
   auto *rec = (ZestroTransportReconnectRecord *)clientData;
   ZestroTransport *t = rec->transport;
   // First of all, as the record is freed below and ClaimQueued must not come across it after
   // that.
   Unlist(rec);
   Dequeue(t, Reconnect, rec);
   MXUser_AcquireRecLock(t->lock);
   if (rec->reconnect && t->vmPath != nullptr) {
      AsyncSocket *s = nullptr;
      // Takes the messages of the attempt itself, which are thrown away: the callback is told why
      // the old connection closed, not why a new one failed.
      ZestroResult scratch;
      Zestro_InitResult(&scratch);
      if (VmAnswers(t->vmPath)) {
         s = ConnectPipe(&scratch, t->vmPath, t->lock);
      }
      Zestro_ClearResult(&scratch);
      bool ok = false;
      if (s == nullptr) {
         Log("%s: VM %s does not appear to be running\n", "ZestroTransportReconnect", t->vmPath);
      } else {
         int err = AdoptSocket(t, s, ProcessServerHeader);
         if (err != ASOCKERR_SUCCESS) {
            Log("%s: Error registering recv header callback: %s\n", "ZestroTransportReconnect",
                AsyncSocket_Err2String(err));
            // With ok still false, control goes on to the final part below, as if no VM had
            // answered.
            ClientCloseSocket(t);
         } else if (t->isUI &&
                    !ZestroTransport_ClientSendRequest(t, ZESTRO_TRANSPORT_OP_SETISUI,
                                                       ZESTRO_TRANSPORT_SEQ_NONE, nullptr,
                                                       nullptr, 0, nullptr)) {
            Log("%s: Error sending SETISUI message\n", "ZestroTransportReconnect");
            ClientCloseSocket(t);
         } else {
            ok = true;
         }
      }
      if (ok) {
         MXUser_ReleaseRecLock(t->lock);
         ZestroResult done;
         Zestro_InitResult(&done);
         // State 3 is what ZestroTransport_ClientConnectLocal also sets after success; 2 is set
         // before a connect and 0 when there is no connection.
         ZestroTransportOnlineSetState(rec->online, 3, &done);
         if (t->disconnectCb != nullptr) {
            t->disconnectCb(t->clientData, &rec->result, false);
         }
         Zestro_ClearResult(&done);
         // Drops the record's reference only; the transport keeps its own in t->online, as it is
         // connected again.
         ZestroTransportOnlineRelease(rec->online);
         Zestro_ClearResult(&rec->result);
         delete rec;
         return;
      }
   }
   free(t->vmPath);
   t->vmPath = nullptr;
   // The handle itself stays usable below through the reference in rec->online.
   ZestroTransportOnlineRelease(t->online);
   t->online = nullptr;
   // Taken out under the lock and called after its release. It is set when a disconnect came while
   // START was still awaited, and its caller must still get an answer.
   ZestroCallback pending = t->connectCompletion;
   void *pendingData = t->connectClientData;
   t->connectCompletion = nullptr;
   t->connectClientData = nullptr;
   MXUser_ReleaseRecLock(t->lock);
   ZestroTransportOnlineSetState(rec->online, 0, &rec->result);
   if (pending != nullptr) {
      ZestroResult r;
      Zestro_InitResult(&r);
      Zestro_AppendErrorText(&r, kDisconnected);
      pending(pendingData, &r);
      Zestro_ClearResult(&r);
   }
   if (t->disconnectCb != nullptr) {
      // Comes after the state change and the pending completion, so the handle already shows as
      // offline. Nothing below touches t any more, just the record.
      t->disconnectCb(t->clientData, &rec->result, true);
   }
   ZestroTransportOnlineRelease(rec->online);
   Zestro_ClearResult(&rec->result);
   delete rec;
}

// Runs once the frame and its descriptor are sent. buf is the frame from
// ZestroTransport_ClientSendConnection; the info had to live until now because it went along as
// client data.
void HandoffSent(void *buf, int len, AsyncSocket *asock, void *clientData)
{
   (void)len;
   (void)asock;
   free(buf);
   ZestroTransport_FreeHandoffInfo((ZestroTransportHandoffInfo *)clientData);
}

}  // namespace

extern "C" {

ZestroTransport *ZestroTransport_ClientCreate(ZestroTransportPollIface *poll,
                                              ZestroOnline *online, MXUserRecLock *lock)
{
   (void)online;   // recorded when a connection is made
   // Zeroed memory means no socket, no callbacks and no pending completion, which is how the other
   // functions recognise a transport not in use.
   auto *t = (ZestroTransport *)Util_SafeCalloc(1, sizeof(ZestroTransport));
   // Borrowed from the caller, who must keep it alive longer than the transport;
   // ZestroTransport_ClientDestroy does not free it.
   t->lock = lock;
   t->pollInterface = poll;
   if (poll != nullptr && poll->addRef != nullptr) {
      poll->addRef(poll);
   }
   // FileIO_IsValid decides later whether the pipe is read and closed, so the descriptor is marked
   // invalid explicitly and not left to the zeroed memory.
   FileIO_Invalidate(&t->errorPipe);
   return t;
}

void ZestroTransport_ClientSetCallbacks(ZestroTransport *transport,
                                        ZestroTransportDisconnectCb disconnectCb,
                                        ZestroTransportStatusCb statusCb,
                                        ZestroTransportDataCb dataCb,
                                        ZestroTransportPublishCb publishCb, void *clientData)
{
   // Changed together under the lock, so a frame being handled does not see a new function with
   // the old clientData. Any of them may be NULL: frames without a receiver are logged and
   // dropped.
   Held hold(transport->lock);
   transport->disconnectCb = disconnectCb;
   transport->statusCb = statusCb;
   transport->dataCb = dataCb;
   transport->publishCb = publishCb;
   transport->clientData = clientData;
}

MXUserRecLock *ZestroTransport_GetLock(ZestroTransport *transport)
{
   return transport->lock;
}

ZestroTransportPollIface *ZestroTransport_GetPollInterface(ZestroTransport *transport)
{
   return transport->pollInterface;
}

MsgList *ZestroTransport_TakeHandedMessages(const MsgList *msgs)
{
   // Compares with the innermost running callback on this thread. A list of an outer callback, or
   // one already taken, does not match and gives NULL.
   if (msgs == nullptr || tHanded == nullptr || *tHanded != msgs) {
      return nullptr;
   }
   MsgList *taken = *tHanded;
   *tHanded = nullptr;   /* given once; the frame's clean-up skips it */
   return taken;
}

bool ZestroTransport_IsConnected(ZestroTransport *transport)
{
   if (transport == nullptr) {
      return false;
   }
   Held hold(transport->lock);
   return Connected(transport);
}

// Works in three steps: report "connecting", connect without the lock, then adopt the socket under
// it. As others may connect in between, the socket is tested again after each time the lock was
// away. The completion gets the result on every path.
void ZestroTransport_ClientConnectLocal(ZestroTransport *transport, ZestroOnline *online,
                                        ZestroCallback completion, void *clientData,
                                        const char *vmPath)
{
   ZestroTransport *t = transport;
   ZestroResult result;
   Zestro_InitResult(&result);
   /* A connect refused because one is up changes no state: "connecting",
    * then "offline", would describe a live connection as gone. */
   MXUser_AcquireRecLock(t->lock);
   bool alreadyUp = t->socket != nullptr;
   MXUser_ReleaseRecLock(t->lock);
   if (!alreadyUp) {
      ZestroTransportOnlineSetState(online, 2, &result);
   }
   bool connectFailed = false;
   bool lostRace = false;
   MXUser_AcquireRecLock(t->lock);
   if (t->socket != nullptr) {
      Zestro_SetErrorMsg(&result,
                         MSGID(zestro.transport.connection.alreadyExists)
                         "Transport is already connected to virtual machine at '%s'.",
                         t->vmPath != nullptr ? t->vmPath : "");
      Log("%s: Error - transport already connected to VM '%s'\n", __func__,
          t->vmPath != nullptr ? t->vmPath : "");
      // If the socket was there at the first test, state 2 was not reported and there is nothing
      // to put right. If it came up since, the handle shows "connecting" and needs state 3 again.
      lostRace = !alreadyUp;
   } else {
      if (t->online != nullptr) {
         Log("%s: Already associated with a (disconnected) client\n", __func__);
      }
      Log("%s: Connecting to local VM %s\n", __func__, vmPath);
      // The connect may wait for the VM's socket: not under the lock.
      MXUser_ReleaseRecLock(t->lock);
      AsyncSocket *s = ConnectPipe(&result, vmPath, t->lock);
      MXUser_AcquireRecLock(t->lock);
      if (s == nullptr) {
         Zestro_SetErrorMsg(&result,
                            MSGID(zestro.transport.connect.local.open)
                            "Failed to open a local pipe to a local virtual machine '%s'.",
                            vmPath);
         Log("%s: Failed to connect to VM %s\n", __func__, vmPath);
         connectFailed = true;
      } else if (t->socket != nullptr) {
         /* Another connect won while this one waited: the state is its. */
         AsyncSocket_Close(s);
         lostRace = true;
         Zestro_SetErrorMsg(&result,
                            MSGID(zestro.transport.connection.alreadyExists)
                            "Transport is already connected to virtual machine at '%s'.",
                            t->vmPath != nullptr ? t->vmPath : "");
      } else {
         free(t->vmPath);
         t->vmPath = Util_SafeStrdup(vmPath);
         // Released before the new one is taken: when both are the same handle, the caller's own
         // reference is what keeps it alive in between.
         ZestroTransportOnlineRelease(t->online);
         t->online = ZestroTransportOnlineAddRef(online);
         int err = AdoptSocket(t, s, ProcessServerHeader);
         if (err != ASOCKERR_SUCCESS) {
            Log("%s: Error registering recv header callback: %s\n", __func__,
                AsyncSocket_Err2String(err));
            Zestro_AppendErrorText(&result, AsyncSocket_MsgError(err));
            // Queues the step that later reports state 0 and the final disconnect. That is why
            // neither connectFailed nor lostRace is set here and the state is not changed below.
            ZestroTransport_ClientDisconnect(t, err);
         }
      }
   }
   MXUser_ReleaseRecLock(t->lock);
   if (result.m_status != ZESTRO_STATUS_ERROR) {
      ZestroTransportOnlineSetState(online, 3, &result);
   } else if (connectFailed) {
      ZestroTransportOnlineSetState(online, 0, &result);
   } else if (lostRace) {
      // A fresh result, because the state is good for the connection that won, while result holds
      // this caller's error.
      ZestroResult up;
      Zestro_InitResult(&up);
      ZestroTransportOnlineSetState(online, 3, &up);
      Zestro_ClearResult(&up);
   }
   if (completion != nullptr) {
      completion(clientData, &result);
   }
   Zestro_ClearResult(&result);
}

bool ZestroTransport_ClientProcessConnect(ZestroTransport *transport, ZestroOnline *online,
                                          AsyncSocket *socket, FileIODescriptor *errorPipe,
                                          ZestroTransportErrorPipeReader reader,
                                          ZestroCallback completion, void *clientData,
                                          const char *vmPath, bool isUI)
{
   ZestroTransport *t = transport;
   ZestroResult result;
   Zestro_InitResult(&result);
   ZestroTransportOnlineSetState(online, 2, &result);
   MXUser_AcquireRecLock(t->lock);
   if (Connected(t)) {
      Log("%s: Already connected to virtual machine\n", __func__);
      MXUser_ReleaseRecLock(t->lock);
      ZestroTransportOnlineSetState(online, 0, &result);
      Zestro_ClearResult(&result);
      return false;
   }
   if (t->online != nullptr) {
      Log("%s: Already associated with a (disconnected) client\n", __func__);
      ZestroTransportOnlineRelease(t->online);
   }
   t->online = ZestroTransportOnlineAddRef(online);
   t->isUI = isUI;
   free(t->vmPath);
   t->vmPath = Util_SafeStrdup(vmPath != nullptr ? vmPath : "");
   if (errorPipe != nullptr && FileIO_IsValid(errorPipe)) {
      // The descriptor is copied, and from a successful return on the transport closes it.
      t->errorPipe = *errorPipe;
      t->errorPipeReader = reader;
   } else {
      FileIO_Invalidate(&t->errorPipe);
      t->errorPipeReader = nullptr;
   }
   int err = AdoptSocket(t, socket, ProcessServerStarted);
   if (err != ASOCKERR_SUCCESS) {
      Log("%s: Error registering recv started callback: %s\n", __func__,
          AsyncSocket_Err2String(err));
      // The socket goes back to the caller, so its error handler must not lead into this transport
      // any longer.
      AsyncSocket_SetErrorFn(socket, nullptr, nullptr);
      t->socket = nullptr;
      // Just forgets the copy without closing it, as the pipe is still the caller's after a
      // failure.
      FileIO_Invalidate(&t->errorPipe);
      ZestroTransportOnlineRelease(t->online);
      t->online = nullptr;
      MXUser_ReleaseRecLock(t->lock);
      ZestroTransportOnlineSetState(online, 0, &result);
      Zestro_ClearResult(&result);
      return false;
   }
   // Set after the receive is armed, but still under the lock that is also the socket's, so the
   // START callback cannot run before these are in place.
   t->connectCompletion = completion;
   t->connectClientData = clientData;
   MXUser_ReleaseRecLock(t->lock);
   Zestro_ClearResult(&result);
   return true;
}

bool ZestroTransport_ClientSendRequest(ZestroTransport *transport, uint32_t opcode,
                                       uint64_t sequence, const char *device,
                                       const char *command, size_t dataLength,
                                       const void *data)
{
   size_t length = 0;
   // Built before the lock is taken, so copying a large body does not hold up the connection. True
   // from this function means that the socket took the frame, not that the VM answered.
   uint8_t *frame = ZestroTransportBuildFrame(opcode, sequence, device, command, nullptr, data,
                                              dataLength, &length);
   if (frame == nullptr) {
      Warning("%s: failed to send request(%d) to conn %p (%s)\n", __func__, (int)opcode,
              (void *)transport, AsyncSocket_Err2String(ASOCKERR_INVAL));
      return false;
   }
   Held hold(transport->lock);
   int err = transport->socket == nullptr
                ? ASOCKERR_NOTCONNECTED
                : AsyncSocket_Send(transport->socket, frame, (int)length,
                                   ZestroTransportFreeSentFrame, nullptr);
   if (err != ASOCKERR_SUCCESS) {
      Warning("%s: failed to send request(%d) to conn %p (%s)\n", __func__, (int)opcode,
              (void *)transport, AsyncSocket_Err2String(err));
      // The socket refused the frame, so it was not taken over and its sent callback will not free
      // it.
      free(frame);
      return false;
   }
   if (opcode == ZESTRO_TRANSPORT_OP_SETISUI) {
      // Remembered once the message was taken by the socket; Reconnect reads it to repeat SETISUI
      // on a new connection.
      transport->isUI = true;
   }
   return true;
}

/* The requests made in place log as the one send of the request they are. */
static const char kSendRequest[] = "ZestroTransport_ClientSendRequest";

bool ZestroTransport_ClientSendFilledRequest(ZestroTransport *transport, uint32_t opcode,
                                             uint64_t sequence, const char *device,
                                             const char *command, size_t dataLength,
                                             ZestroTransportFillFn fill, void *fillData,
                                             size_t spareFrom, size_t spareTo)
{
   size_t length = 0;
   uint8_t *slot = nullptr;
   uint8_t *frame = fill != nullptr
                       ? ZestroTransportBuildFrameSlot(opcode, sequence, device, command,
                                                       nullptr, dataLength, &slot, &length)
                       : nullptr;
   if (frame == nullptr) {
      Warning("%s: failed to send request(%d) to conn %p (%s)\n", kSendRequest, (int)opcode,
              (void *)transport, AsyncSocket_Err2String(ASOCKERR_INVAL));
      return false;
   }
   // Writes straight into the frame, and before the lock is taken, so fill may take its time and
   // may use the transport itself.
   fill(slot, dataLength, fillData);
   auto *spare = new ZestroTransportSpare{0, 0};
   // Moves the range from data offsets to frame offsets. With device "disk0" and command "read"
   // the data starts at 48 + 6 + 5 = 59, so [100, 1100) becomes [159, 1159). A range that is empty
   // or runs past the data leaves 0, 0, and the whole frame is wiped.
   if (spareFrom < spareTo && spareTo <= dataLength) {
      spare->from = (size_t)(slot - frame) + spareFrom;
      spare->to = (size_t)(slot - frame) + spareTo;
   }
   Held hold(transport->lock);
   int err = transport->socket == nullptr
                ? ASOCKERR_NOTCONNECTED
                : AsyncSocket_Send(transport->socket, frame, (int)length,
                                   ZestroTransportFreeSentFrame, spare);
   if (err != ASOCKERR_SUCCESS) {
      Warning("%s: failed to send request(%d) to conn %p (%s)\n", kSendRequest, (int)opcode,
              (void *)transport, AsyncSocket_Err2String(err));
      delete spare;
      // The sent callback does not run for a refused frame, so the data written by fill is wiped
      // here before the memory goes back to the heap.
      explicit_bzero(frame, length);
      free(frame);
      return false;
   }
   return true;
}

bool ZestroTransport_ClientSendGatheredRequest(ZestroTransport *transport, uint32_t opcode,
                                               uint64_t sequence, const char *device,
                                               const char *command, const struct iovec *pieces,
                                               int count)
{
   size_t dataLength = 0;
   // Below IOV_MAX, not up to it, because the frame's head takes one more entry: with a limit of
   // 1024, 1023 pieces are the most.
   bool valid = count >= 0 && (count == 0 || pieces != nullptr) && count < IOV_MAX;
   for (int i = 0; valid && i < count; i++) {
      // The head must state the full data length before any piece is sent, so the pieces are
      // summed first.
      dataLength += pieces[i].iov_len;
   }
   size_t headLength = 0;
   uint8_t *head = valid ? ZestroTransportBuildFrameHead(opcode, sequence, device, command,
                                                         nullptr, dataLength, &headLength)
                         : nullptr;
   if (head == nullptr) {
      Warning("%s: failed to send request(%d) to conn %p (%s)\n", kSendRequest, (int)opcode,
              (void *)transport, AsyncSocket_Err2String(ASOCKERR_INVAL));
      return false;
   }
   std::vector<struct iovec> iov;
   iov.reserve((size_t)count + 1);
   iov.push_back({head, headLength});
   for (int i = 0; i < count; i++) {
      // Empty pieces add nothing to dataLength, so leaving them out does not change the frame.
      if (pieces[i].iov_len > 0) {
         iov.push_back(pieces[i]);
      }
   }
   Held hold(transport->lock);
   int err = transport->socket == nullptr
                ? ASOCKERR_NOTCONNECTED
                : AsyncSocket_SendGathered(transport->socket, iov.data(), (int)iov.size());
   // Can go at once, sent or not: the socket copied whatever it could not write, so no sent
   // callback is needed.
   explicit_bzero(head, headLength);
   free(head);
   if (err != ASOCKERR_SUCCESS) {
      Warning("%s: failed to send request(%d) to conn %p (%s)\n", kSendRequest, (int)opcode,
              (void *)transport, AsyncSocket_Err2String(err));
      return false;
   }
   return true;
}

bool ZestroTransport_ClientSendConnection(ZestroTransport *transport, uint64_t sequence,
                                          const char *opId, const char *device,
                                          ZestroTransportHandoffInfo *info)
{
   ZestroTransportHandoff msg = ZESTRO_TRANSPORT_HANDOFF__INIT;
   // The sequence of the request goes inside the message; the frame's own header carries the
   // reserved hand-off value instead.
   msg.seq = sequence;
   msg.opid = (char *)(opId != nullptr ? opId : "");
   msg.device = (char *)(device != nullptr ? device : "");
   msg.n_devstonotify = info->numDevices;
   msg.devstonotify = info->devices;
   msg.partialheader = info->partialHeader;
   // Left absent when no bytes were read ahead, so that the receiver does not see an empty partial
   // read.
   if (info->partialLength != 0) {
      msg.has_partialrecv = true;
      msg.partialrecv.len = info->partialLength;
      msg.partialrecv.data = info->partial;
   }
   Log("%s: Handing off fd=%d numDevs=%d partialLen=%d partialHeader=%d\n", __func__, info->fd,
       (int)info->numDevices, (int)info->partialLength, (int)info->partialHeader);
   size_t packed = zestro_transport_handoff__get_packed_size(&msg);
   size_t length = ZESTRO_TRANSPORT_HEADER_SIZE + packed;
   auto *frame = (uint8_t *)Util_SafeMalloc(length);
   ZestroTransportHeader h = {};
   h.opcode = ZESTRO_TRANSPORT_OP_HANDOFF;
   h.sequence = ZESTRO_TRANSPORT_SEQ_HANDOFF;
   h.dataLength = packed;
   // Six 64-bit words in the order of the wire make 48 bytes, so the struct is copied as it
   // stands, in host byte order.
   memcpy(frame, &h, sizeof h);
   zestro_transport_handoff__pack(&msg, frame + ZESTRO_TRANSPORT_HEADER_SIZE);
   Held hold(transport->lock);
   // A hand-off without a descriptor makes no sense, so a negative fd fails the same way as a
   // missing connection.
   int err = transport->socket == nullptr || info->fd < 0
                ? ASOCKERR_NOTCONNECTED
                : AsyncSocket_SendWithFd(transport->socket, frame, (int)length, info->fd,
                                         HandoffSent, info);
   if (err != ASOCKERR_SUCCESS) {
      Log("%s: failed to send connection handoff request (%s)\n", __func__,
          AsyncSocket_Err2String(err));
      free(frame);
      // On success HandoffSent does this. Either way the caller must not use info after the call.
      ZestroTransport_FreeHandoffInfo(info);
      return false;
   }
   return true;
}

void ZestroTransport_ClientFlush(ZestroTransport *transport, int timeoutMs)
{
   if (transport == nullptr) {
      return;
   }
   Held hold(transport->lock);
   // Holds the lock while it waits, for as long as timeoutMs allows. Messages that could not be
   // flushed are logged, and the caller is not told.
   if (transport->socket != nullptr &&
       AsyncSocket_Flush(transport->socket, timeoutMs) != ASOCKERR_SUCCESS) {
      Log("%s: Unable to flush all pending messages for transport %p.\n", __func__,
          (void *)transport);
   }
}

bool ZestroTransport_ClientDisconnect(ZestroTransport *transport, int error)
{
   Held hold(transport->lock);
   // Without a socket there is nothing to report, so repeated calls do no harm and also return
   // true. After the first one the socket is closed already, while the callback usually comes
   // later from the loop.
   if (transport->socket != nullptr) {
      ClientManageConnection(transport, error, false);
   }
   return true;
}

bool ZestroTransport_ClientDisconnectForFSR(ZestroTransport *transport, int error)
{
   Held hold(transport->lock);
   if (transport->socket != nullptr) {
      // The same close, but the record asks Reconnect to try the VM path again before it gives the
      // connection up.
      ClientManageConnection(transport, error, true);
   }
   return true;
}

void ZestroTransport_ClientDestroy(ZestroTransport *transport)
{
   if (transport == nullptr) {
      return;
   }
   /* A step still queued would run on a freed transport: it goes with it,
    * unrun, as the caller wants nothing more of this connection. */
   std::vector<ZestroTransportReconnectRecord *> queued;
   {
      QueuedHeld held;
      queued = ClaimQueued(transport);
   }
   for (ZestroTransportReconnectRecord *rec : queued) {
      // The record's reference would otherwise keep the online handle alive for good, as Reconnect
      // no longer runs for it.
      ZestroTransportOnlineRelease(rec->online);
      Zestro_ClearResult(&rec->result);
      delete rec;
   }
   MXUser_AcquireRecLock(transport->lock);
   ClientCloseSocket(transport);
   if (FileIO_IsValid(&transport->errorPipe)) {
      FileIO_Close(&transport->errorPipe);
   }
   ZestroTransportOnlineRelease(transport->online);
   // Released before the transport is freed, while its lock pointer can still be read.
   MXUser_ReleaseRecLock(transport->lock);
   if (transport->pollInterface != nullptr && transport->pollInterface->release != nullptr) {
      // Given back after ClientCloseSocket, which may still call the interface's fdClosing.
      transport->pollInterface->release(transport->pollInterface);
   }
   free(transport->vmPath);
   free(transport);
}

}  // extern "C"
