/*
 * Asynchronous sockets: one armed receive, a queue of sends, and poll
 * callbacks that exist only while there is work for them.
 *
 * Invariants (under the socket's lock):
 *  - the read callback is registered exactly while a receive is armed on a
 *    connected socket (readReg), the write callback while sends are queued
 *    or a TLS read waits for writability (writeReg);
 *  - a reference is held for the user (dropped by Close) and for every
 *    callback in progress; the socket is freed when the count reaches 0;
 *  - every queued send completes exactly once, in queue order.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "asyncsocket/asyncsocket.h"
#include "asyncsocket/fdPass.h"
#include "log/log.h"
#include "system/hostinfo.h"
#include "text/msgList.h"

namespace {

struct SendEntry {
   void *buf;
   int len;
   int pos;
   int passFd;        // copy to send with one extra byte, or -1
   AsyncSocketSendFn fn;
   void *clientData;
};

} // namespace

struct AsyncSocket {
   int refCount;
   AsyncSocketState state;
   SSLSock *sslSock;
   int fd;
   MXUserRecLock *lock;
   PollClassSet pollClass;
   AsyncSocketPollIface poll;

   void *recvBuf;
   int recvLen;
   int recvPos;
   bool recvFdPassing;
   AsyncSocketRecvFn recvFn;
   void *recvData;
   int receivedFd;

   /* Bytes read past the armed receive, handed to the next ones first. */
   std::unique_ptr<char[]> ahead;
   int aheadCap;
   int aheadPos;
   int aheadLen;
   /* What came with the last byte read ahead: a descriptor, AHEAD_NO_FD, or
    * AHEAD_BAD_FD for descriptors that did not fit (already closed). */
   int aheadFd;

   std::deque<SendEntry> sends;
   bool sending;            // TrySend is on the stack
   bool reading;            // ServiceRead is on the stack
   bool readWantsWrite;

   bool readReg;
   bool writeReg;
   bool pendingReg;

   AsyncSocketErrorFn errorFn;
   void *errorData;
   int genericErrno;
};

namespace {

constexpr int AHEAD_NO_FD = -1;
constexpr int AHEAD_BAD_FD = -2;

constexpr uint32_t READ_FLAGS = POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_SOCKET;
constexpr uint32_t WRITE_FLAGS = POLL_FLAG_PERIODIC | POLL_FLAG_WRITE | POLL_FLAG_SOCKET;
constexpr uint32_t PENDING_FLAGS = POLL_FLAG_SOCKET;

const char UNKNOWN_TEXT[] = "@&!*@*@(msg.asyncsocket.unknown)Unknown error";

/* Holds the socket's lock for a scope. */
struct Locked {
   MXUserRecLock *lock;
   explicit Locked(AsyncSocket *s) : lock(s->lock) { MXUser_AcquireRecLock(lock); }
   ~Locked() { MXUser_ReleaseRecLock(lock); }
};

void
Ref(AsyncSocket *s)
{
   s->refCount++;
}

void
Unref(AsyncSocket *s)
{
   if (--s->refCount > 0) {
      return;
   }
   if (s->receivedFd >= 0) {
      close(s->receivedFd);
   }
   if (s->aheadFd >= 0) {
      close(s->aheadFd);
   }
   SSL_Shutdown(s->sslSock);
   delete s;
}

/* Holds a reference for a scope (inside the lock). */
struct Held {
   AsyncSocket *s;
   explicit Held(AsyncSocket *sock) : s(sock) { Ref(s); }
   ~Held() { Unref(s); }
};

int64_t
NowMs()
{
   return (int64_t)(Hostinfo_SystemTimerNS() / 1000000);
}

void ReadCallback(void *clientData);
void WriteCallback(void *clientData);
void PendingCallback(void *clientData);

bool
Register(AsyncSocket *s, bool *reg, uint32_t flags, PollerFunction f, PollEventType type,
         intptr_t info)
{
   if (*reg) {
      return true;
   }
   if (s->poll.callback(s->pollClass, flags, f, s, type, info, s->lock) != POLL_SUCCESS) {
      return false;
   }
   *reg = true;
   return true;
}

void
Unregister(AsyncSocket *s, bool *reg, uint32_t flags, PollerFunction f, PollEventType type)
{
   if (*reg) {
      s->poll.callbackRemove(s->pollClass, flags, f, s, type);
      *reg = false;
   }
}

void
UnregisterAll(AsyncSocket *s)
{
   Unregister(s, &s->readReg, READ_FLAGS, ReadCallback, POLL_DEVICE);
   Unregister(s, &s->writeReg, WRITE_FLAGS, WriteCallback, POLL_DEVICE);
   Unregister(s, &s->pendingReg, PENDING_FLAGS, PendingCallback, POLL_REALTIME);
}

void
ClearRecv(AsyncSocket *s)
{
   s->recvBuf = nullptr;
   s->recvLen = 0;
   s->recvPos = 0;
   s->recvFn = nullptr;
   s->recvData = nullptr;
   s->recvFdPassing = false;
}

/* Completes every queued send as dropped, in order; completions may queue
 * nothing more since the socket is no longer connected. */
void
DropSends(AsyncSocket *s)
{
   while (!s->sends.empty()) {
      SendEntry e = s->sends.front();
      s->sends.pop_front();
      if (e.passFd >= 0) {
         close(e.passFd);
      }
      if (e.fn != nullptr) {
         e.fn(e.buf, e.len, s, e.clientData);
      }
   }
}

/* The socket is finished: nothing more is transferred, the owner hears why. */
void
Fail(AsyncSocket *s, int error)
{
   if (s->state == ASYNCSOCKET_STATE_CLOSED) {
      return;
   }
   s->state = ASYNCSOCKET_STATE_CLOSED;
   UnregisterAll(s);
   ClearRecv(s);
   DropSends(s);
   if (s->errorFn != nullptr) {
      s->errorFn(error, s, s->errorData);
   }
}

int
ErrorOfErrno(AsyncSocket *s, int err)
{
   s->genericErrno = err;
   if (err == EPIPE || err == ECONNRESET) {
      return ASOCKERR_REMOTE_DISCONNECT;
   }
   if (err == EBADMSG) {
      return ASOCKERR_INVAL;
   }
   return ASOCKERR_GENERIC;
}

bool
HasAhead(const AsyncSocket *s)
{
   return s->aheadPos < s->aheadLen;
}

/* Takes up to len bytes of what was read ahead.  The descriptor that came
 * with the last byte goes where a read of that byte would have put it: to a
 * descriptor-passing receive, else it is closed (as the kernel does for a
 * plain read). */
ssize_t
TakeAhead(AsyncSocket *s, char *at, size_t len, bool fdPassing)
{
   size_t n = (size_t)(s->aheadLen - s->aheadPos);
   if (n > len) {
      n = len;
   }
   memcpy(at, s->ahead.get() + s->aheadPos, n);
   s->aheadPos += (int)n;
   if (s->aheadPos == s->aheadLen && s->aheadFd != AHEAD_NO_FD) {
      int fd = s->aheadFd;
      s->aheadFd = AHEAD_NO_FD;
      if (fdPassing && fd == AHEAD_BAD_FD) {
         errno = EBADMSG;
         return -1;
      }
      if (fdPassing && s->receivedFd < 0) {
         s->receivedFd = fd;
      } else if (fd >= 0) {
         close(fd);
      }
   }
   return (ssize_t)n;
}

/* Reads ahead what has arrived.  On a plain socket the read also takes the
 * descriptors a peer passed: the kernel ends a read at the byte they came
 * with, so they belong to the last byte read. */
ssize_t
ReadAhead(AsyncSocket *s)
{
   if (SSL_IsEncrypted(s->sslSock)) {
      return SSL_Read(s->sslSock, s->ahead.get(), (size_t)s->aheadCap);
   }
   constexpr size_t MAX_FDS = 8;   // as a descriptor-passing receive takes them
   union {
      char buf[CMSG_SPACE(MAX_FDS * sizeof(int))];
      struct cmsghdr align;
   } control;
   struct iovec iov = {s->ahead.get(), (size_t)s->aheadCap};
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.buf;
   msg.msg_controllen = sizeof control.buf;
   ssize_t n;
   do {
      n = recvmsg(s->fd, &msg, MSG_CMSG_CLOEXEC);
   } while (n < 0 && errno == EINTR);
   if (n < 0 || msg.msg_controllen == 0) {
      return n;
   }
   int fds[MAX_FDS];
   int found = FdPass_ParseRights(msg.msg_control, msg.msg_controllen, fds, MAX_FDS);
   int kept = found > (int)MAX_FDS ? (int)MAX_FDS : found;
   bool truncated = (msg.msg_flags & MSG_CTRUNC) != 0 || found < 0;
   for (int i = 0; i < kept; i++) {
      if (!truncated && i == 0) {
         s->aheadFd = fds[i];
      } else {
         close(fds[i]);
      }
   }
   if (truncated) {
      s->aheadFd = AHEAD_BAD_FD;
   }
   if (n == 0 && s->aheadFd >= 0) {
      close(s->aheadFd);
   }
   if (n == 0) {
      s->aheadFd = AHEAD_NO_FD;
   }
   return n;
}

/* One read for the armed receive: from what was read ahead, else, for a
 * short receive on a socket that reads ahead, a read of as much as has
 * arrived (the next frame's header and body come with it), else a read of
 * exactly what the receive lacks. */
ssize_t
ReadSome(AsyncSocket *s, char *at, size_t want)
{
   if (HasAhead(s)) {
      return TakeAhead(s, at, want, s->recvFdPassing);
   }
   if (s->recvFdPassing) {
      return FdPass_Recv(s->fd, at, want, &s->receivedFd);
   }
   if (want >= (size_t)s->aheadCap) {
      return SSL_Read(s->sslSock, at, want);
   }
   ssize_t n = ReadAhead(s);
   if (n <= 0) {
      return n;
   }
   s->aheadPos = 0;
   s->aheadLen = (int)n;
   return TakeAhead(s, at, want, false);
}

/* Buffered input for an armed receive is served on the next turn.  While
 * ServiceRead is on the stack it decides (TLS input it serves at once). */
void
SchedulePending(AsyncSocket *s)
{
   if (s->recvFn != nullptr && !s->reading && (SSL_Pending(s->sslSock) > 0 || HasAhead(s))) {
      Register(s, &s->pendingReg, PENDING_FLAGS, PendingCallback, POLL_REALTIME, 0);
   }
}

/* Reads for the armed receive until it waits or the socket is finished. */
void
ServiceRead(AsyncSocket *s)
{
   bool outer = !s->reading;
   s->reading = true;
   while (s->state == ASYNCSOCKET_STATE_CONNECTED && s->recvFn != nullptr) {
      char *at = (char *)s->recvBuf + s->recvPos;
      size_t want = (size_t)(s->recvLen - s->recvPos);
      ssize_t n = ReadSome(s, at, want);
      if (n == 0) {
         Fail(s, ASOCKERR_REMOTE_DISCONNECT);
         break;
      }
      if (n < 0) {
         if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (SSL_WantWrite(s->sslSock)) {
               s->readWantsWrite = true;
               Register(s, &s->writeReg, WRITE_FLAGS, WriteCallback, POLL_DEVICE, s->fd);
            }
            break;
         }
         Fail(s, ErrorOfErrno(s, errno));
         break;
      }
      s->recvPos += (int)n;
      if (s->recvPos < s->recvLen) {
         continue;
      }
      void *buf = s->recvBuf;
      int len = s->recvLen;
      AsyncSocketRecvFn fn = s->recvFn;
      void *data = s->recvData;
      ClearRecv(s);
      fn(buf, len, s, data);
      if (HasAhead(s)) {
         /* The next receive gets what was read ahead on the next turn, where
          * a read of it would have come: work its callback queued runs first.
          * With nothing queued that turn would run the receive first anyway,
          * so it gets the bytes now, without the turn's system calls. */
         if (s->recvFn != nullptr && s->state == ASYNCSOCKET_STATE_CONNECTED &&
             s->poll.callback == Poll_Callback && Poll_QueueIdle(s->pollClass)) {
            continue;
         }
         bool was = s->reading;
         s->reading = false;
         SchedulePending(s);
         s->reading = was;
         break;
      }
      if (SSL_Pending(s->sslSock) == 0) {
         break;   // the poll loop tells when more arrives
      }
   }
   if (outer) {
      s->reading = false;
   }
   if (s->recvFn == nullptr) {
      Unregister(s, &s->readReg, READ_FLAGS, ReadCallback, POLL_DEVICE);
   }
}

/* Writes queued sends until they wait; completions run as each finishes. */
void
TrySend(AsyncSocket *s)
{
   if (s->sending) {
      return;
   }
   s->sending = true;
   while (s->state == ASYNCSOCKET_STATE_CONNECTED && !s->sends.empty()) {
      SendEntry &e = s->sends.front();
      ssize_t n;
      if (e.pos < e.len) {
         n = SSL_Write(s->sslSock, (char *)e.buf + e.pos, (size_t)(e.len - e.pos));
      } else {
         static const char carrier = 0;
         n = FdPass_Send(s->fd, &carrier, 1, e.passFd);
      }
      if (n < 0) {
         if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
         }
         s->sending = false;
         Fail(s, ErrorOfErrno(s, errno));
         return;
      }
      if (e.pos < e.len) {
         e.pos += (int)n;
         if (e.pos < e.len || e.passFd >= 0) {
            continue;
         }
      } else {
         close(e.passFd);
         e.passFd = -1;
      }
      SendEntry done = e;
      s->sends.pop_front();
      if (done.fn != nullptr) {
         done.fn(done.buf, done.len, s, done.clientData);
      }
   }
   s->sending = false;
   if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
      return;
   }
   if (!s->sends.empty()) {
      if (!Register(s, &s->writeReg, WRITE_FLAGS, WriteCallback, POLL_DEVICE, s->fd)) {
         Fail(s, ASOCKERR_POLL);
      }
   } else if (!s->readWantsWrite) {
      Unregister(s, &s->writeReg, WRITE_FLAGS, WriteCallback, POLL_DEVICE);
   }
}

void
ReadCallback(void *clientData)
{
   AsyncSocket *s = (AsyncSocket *)clientData;
   Locked hold(s);
   Held ref(s);
   ServiceRead(s);
}

void
WriteCallback(void *clientData)
{
   AsyncSocket *s = (AsyncSocket *)clientData;
   Locked hold(s);
   Held ref(s);
   if (s->readWantsWrite) {
      s->readWantsWrite = false;
      ServiceRead(s);
   }
   TrySend(s);
}

void
PendingCallback(void *clientData)
{
   AsyncSocket *s = (AsyncSocket *)clientData;
   Locked hold(s);
   Held ref(s);
   s->pendingReg = false;   // a one-shot timer is gone once it fired
   ServiceRead(s);
}

int
ArmRecv(AsyncSocket *s, void *buf, int len, AsyncSocketRecvFn fn, void *clientData,
        bool fdPassing)
{
   if (s == nullptr || buf == nullptr || len <= 0 || fn == nullptr) {
      return ASOCKERR_INVAL;
   }
   Locked hold(s);
   if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
      return ASOCKERR_NOTCONNECTED;
   }
   if (s->recvFn != nullptr) {
      return ASOCKERR_BUSY;
   }
   if (fdPassing) {
      if (SSL_IsEncrypted(s->sslSock)) {
         return ASOCKERR_INVAL;
      }
      if (s->receivedFd >= 0) {   // never claimed
         close(s->receivedFd);
         s->receivedFd = -1;
      }
   }
   s->recvBuf = buf;
   s->recvLen = len;
   s->recvPos = 0;
   s->recvFn = fn;
   s->recvData = clientData;
   s->recvFdPassing = fdPassing;
   if (!Register(s, &s->readReg, READ_FLAGS, ReadCallback, POLL_DEVICE, s->fd)) {
      ClearRecv(s);
      return ASOCKERR_POLL;
   }
   SchedulePending(s);
   return ASOCKERR_SUCCESS;
}

/* The copy AsyncSocket_SendGathered queued, once written or dropped. */
void
FreeWipedCopy(void *buf, int len, AsyncSocket *, void *)
{
   explicit_bzero(buf, (size_t)len);
   free(buf);
}

int
QueueSend(AsyncSocket *s, void *buf, int len, int passFd, AsyncSocketSendFn fn,
          void *clientData)
{
   if (s == nullptr || buf == nullptr || len <= 0) {
      return ASOCKERR_INVAL;
   }
   Locked hold(s);
   if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
      return ASOCKERR_NOTCONNECTED;
   }
   int copy = -1;
   if (passFd != -1) {
      if (passFd < 0 || SSL_IsEncrypted(s->sslSock)) {
         return ASOCKERR_INVAL;
      }
      copy = fcntl(passFd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
         s->genericErrno = errno;
         return ASOCKERR_GENERIC;
      }
   }
   try {
      s->sends.push_back(SendEntry{buf, len, 0, copy, fn, clientData});
   } catch (const std::bad_alloc &) {
      if (copy >= 0) {
         close(copy);
      }
      s->genericErrno = ENOMEM;
      return ASOCKERR_GENERIC;
   }
   Held ref(s);
   TrySend(s);
   return ASOCKERR_SUCCESS;
}

AsyncSocket *
Attach(SSLSock *sslSock, const AsyncSocketPollParams *params, int *outError)
{
   int error = ASOCKERR_INVAL;
   AsyncSocket *s = nullptr;
   int fd = SSL_GetFd(sslSock);
   if (params != nullptr && params->lock != nullptr && fd >= 0) {
      int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
         error = ASOCKERR_GENERIC;
      } else {
         s = new (std::nothrow) AsyncSocket();
         error = s != nullptr ? ASOCKERR_SUCCESS : ASOCKERR_GENERIC;
      }
   }
   if (outError != nullptr) {
      *outError = error;
   }
   if (s == nullptr) {
      return nullptr;
   }
   s->refCount = 1;
   s->state = ASYNCSOCKET_STATE_CONNECTED;
   s->sslSock = sslSock;
   s->fd = fd;
   s->lock = params->lock;
   s->pollClass = params->pollClass != 0 ? params->pollClass : POLL_CS_MAIN;
   if (params->iPoll != nullptr) {
      s->poll = *params->iPoll;
   } else {
      s->poll.callback = Poll_Callback;
      s->poll.callbackRemove = Poll_CallbackRemove;
   }
   s->receivedFd = -1;
   s->aheadFd = AHEAD_NO_FD;
   return s;
}

} // namespace

extern "C" {

AsyncSocket *
AsyncSocket_AttachToSSLSock(SSLSock *sslSock, const AsyncSocketPollParams *params,
                            int *outError)
{
   return Attach(sslSock, params, outError);
}

AsyncSocket *
AsyncSocket_AttachToFd(int fd, const AsyncSocketPollParams *params, int *outError)
{
   SSLSock *sslSock = fd >= 0 ? SSL_New(fd, true) : nullptr;
   if (sslSock == nullptr) {
      if (outError != nullptr) {
         *outError = fd >= 0 ? ASOCKERR_GENERIC : ASOCKERR_INVAL;
      }
      return nullptr;
   }
   AsyncSocket *s = Attach(sslSock, params, outError);
   if (s == nullptr) {
      SSL_ReleaseFd(sslSock);   // a failed attach leaves the descriptor to the caller
      SSL_Shutdown(sslSock);
   }
   return s;
}

int
AsyncSocket_Recv(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn recvFn,
                 void *clientData)
{
   return ArmRecv(asock, buf, len, recvFn, clientData, false);
}

int
AsyncSocket_RecvPassedFd(AsyncSocket *asock, void *buf, int len, AsyncSocketRecvFn recvFn,
                         void *clientData)
{
   return ArmRecv(asock, buf, len, recvFn, clientData, true);
}

int
AsyncSocket_GetReceivedFd(AsyncSocket *asock)
{
   if (asock == nullptr) {
      return -1;
   }
   Locked hold(asock);
   int fd = asock->receivedFd;
   asock->receivedFd = -1;
   return fd;
}

int
AsyncSocket_CancelRecv(AsyncSocket *asock, int *partialRecvd, void **recvBuf,
                       AsyncSocketRecvFn *recvFn)
{
   if (asock == nullptr) {
      return ASOCKERR_INVAL;
   }
   Locked hold(asock);
   if (asock->state != ASYNCSOCKET_STATE_CONNECTED) {
      return ASOCKERR_NOTCONNECTED;
   }
   if (asock->recvFn == nullptr) {
      return ASOCKERR_INVAL;
   }
   if (HasAhead(asock)) {
      /* Bytes read ahead are the caller's to hand on with the partial
       * receive; more than its buffer holds would be lost with the socket. */
      int room = asock->recvLen - asock->recvPos;
      if (asock->recvFdPassing || asock->aheadLen - asock->aheadPos > room) {
         return ASOCKERR_BUSY;
      }
      asock->recvPos += (int)TakeAhead(asock, (char *)asock->recvBuf + asock->recvPos,
                                       (size_t)room, false);
   }
   if (partialRecvd != nullptr) {
      *partialRecvd = asock->recvPos;
   }
   if (recvBuf != nullptr) {
      *recvBuf = asock->recvBuf;
   }
   if (recvFn != nullptr) {
      *recvFn = asock->recvFn;
   }
   ClearRecv(asock);
   Unregister(asock, &asock->readReg, READ_FLAGS, ReadCallback, POLL_DEVICE);
   Unregister(asock, &asock->pendingReg, PENDING_FLAGS, PendingCallback, POLL_REALTIME);
   return ASOCKERR_SUCCESS;
}

int
AsyncSocket_Send(AsyncSocket *asock, void *buf, int len, AsyncSocketSendFn sendFn,
                 void *clientData)
{
   return QueueSend(asock, buf, len, -1, sendFn, clientData);
}

int
AsyncSocket_SendGathered(AsyncSocket *asock, const struct iovec *iov, int iovcnt)
{
   if (asock == nullptr || iov == nullptr || iovcnt <= 0 || iovcnt > IOV_MAX) {
      return ASOCKERR_INVAL;
   }
   size_t total = 0;
   for (int i = 0; i < iovcnt; i++) {
      if (iov[i].iov_len > 0 && iov[i].iov_base == nullptr) {
         return ASOCKERR_INVAL;
      }
      total += iov[i].iov_len;
      if (total > INT_MAX) {
         return ASOCKERR_INVAL;
      }
   }
   if (total == 0) {
      return ASOCKERR_INVAL;
   }
   Locked hold(asock);
   if (asock->state != ASYNCSOCKET_STATE_CONNECTED) {
      return ASOCKERR_NOTCONNECTED;
   }
   /* Written at once only where nothing waits before it; a failure is left
    * to the queued write, which reports it as any send's. */
   size_t written = 0;
   if (asock->sends.empty() && !asock->sending && !SSL_IsEncrypted(asock->sslSock)) {
      std::vector<struct iovec> left(iov, iov + iovcnt);
      size_t first = 0;
      while (written < total) {
         struct msghdr msg = {};
         msg.msg_iov = left.data() + first;
         msg.msg_iovlen = left.size() - first;
         ssize_t n = sendmsg(asock->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
         if (n < 0 && errno == EINTR) {
            continue;
         }
         if (n <= 0) {
            break;
         }
         written += (size_t)n;
         for (size_t put = (size_t)n; put > 0;) {
            size_t take = std::min(put, left[first].iov_len);
            left[first].iov_base = (char *)left[first].iov_base + take;
            left[first].iov_len -= take;
            put -= take;
            if (left[first].iov_len == 0) {
               first++;
            }
         }
      }
   }
   if (written == total) {
      return ASOCKERR_SUCCESS;
   }
   size_t rest = total - written;
   auto *copy = (char *)malloc(rest);
   if (copy == nullptr) {
      asock->genericErrno = ENOMEM;
      /* Part of it is on the wire: the stream cannot go on without the rest. */
      if (written > 0) {
         Fail(asock, ASOCKERR_GENERIC);
      }
      return ASOCKERR_GENERIC;
   }
   size_t at = 0;
   size_t skip = written;
   for (int i = 0; i < iovcnt; i++) {
      size_t len = iov[i].iov_len;
      if (skip >= len) {
         skip -= len;
         continue;
      }
      memcpy(copy + at, (const char *)iov[i].iov_base + skip, len - skip);
      at += len - skip;
      skip = 0;
   }
   try {
      asock->sends.push_back(SendEntry{copy, (int)rest, 0, -1, FreeWipedCopy, nullptr});
   } catch (const std::bad_alloc &) {
      explicit_bzero(copy, rest);
      free(copy);
      asock->genericErrno = ENOMEM;
      if (written > 0) {
         Fail(asock, ASOCKERR_GENERIC);
      }
      return ASOCKERR_GENERIC;
   }
   Held ref(asock);
   TrySend(asock);
   return ASOCKERR_SUCCESS;
}

int
AsyncSocket_SendWithFd(AsyncSocket *asock, void *buf, int len, int passFd,
                       AsyncSocketSendFn sendFn, void *clientData)
{
   if (passFd < 0) {
      return ASOCKERR_INVAL;
   }
   return QueueSend(asock, buf, len, passFd, sendFn, clientData);
}

int
AsyncSocket_Flush(AsyncSocket *asock, int timeoutMs)
{
   if (asock == nullptr) {
      return ASOCKERR_INVAL;
   }
   Locked hold(asock);
   Held ref(asock);
   int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
   for (;;) {
      if (asock->state != ASYNCSOCKET_STATE_CONNECTED) {
         return ASOCKERR_NOTCONNECTED;
      }
      TrySend(asock);
      if (asock->state != ASYNCSOCKET_STATE_CONNECTED) {
         return ASOCKERR_NOTCONNECTED;
      }
      if (asock->sends.empty()) {
         return ASOCKERR_SUCCESS;
      }
      int64_t left = deadline - NowMs();
      if (left <= 0) {
         return ASOCKERR_TIMEOUT;
      }
      struct pollfd p = {asock->fd, POLLOUT, 0};
      if (poll(&p, 1, (int)left) < 0 && errno != EINTR) {
         asock->genericErrno = errno;
         return ASOCKERR_GENERIC;
      }
   }
}

int
AsyncSocket_TCPDrainRecv(AsyncSocket *asock, int timeoutMs)
{
   if (asock == nullptr) {
      return ASOCKERR_INVAL;
   }
   Locked hold(asock);
   if (asock->state != ASYNCSOCKET_STATE_CONNECTED) {
      return ASOCKERR_NOTCONNECTED;
   }
   if (asock->recvFn != nullptr) {
      return ASOCKERR_BUSY;
   }
   int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
   asock->aheadPos = asock->aheadLen;
   if (asock->aheadFd >= 0) {
      close(asock->aheadFd);
   }
   asock->aheadFd = AHEAD_NO_FD;
   char sink[4096];
   for (;;) {
      ssize_t n = SSL_Read(asock->sslSock, sink, sizeof sink);
      if (n == 0) {
         return ASOCKERR_SUCCESS;
      }
      if (n < 0) {
         if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ASOCKERR_SUCCESS;
         }
         asock->genericErrno = errno;
         return ASOCKERR_GENERIC;
      }
      if (NowMs() >= deadline) {
         return ASOCKERR_TIMEOUT;
      }
   }
}

int
AsyncSocket_SetReadAhead(AsyncSocket *asock, int size)
{
   if (asock == nullptr || size < 0) {
      return ASOCKERR_INVAL;
   }
   Locked hold(asock);
   if (HasAhead(asock) || asock->recvFdPassing) {
      return ASOCKERR_BUSY;
   }
   std::unique_ptr<char[]> buf;
   if (size > 0) {
      buf.reset(new (std::nothrow) char[size]);
      if (buf == nullptr) {
         asock->genericErrno = ENOMEM;
         return ASOCKERR_GENERIC;
      }
   }
   asock->ahead = std::move(buf);
   asock->aheadCap = size;
   asock->aheadPos = asock->aheadLen = 0;
   return ASOCKERR_SUCCESS;
}

int
AsyncSocket_SetErrorFn(AsyncSocket *asock, AsyncSocketErrorFn errorFn, void *clientData)
{
   if (asock == nullptr) {
      return ASOCKERR_INVAL;
   }
   Locked hold(asock);
   asock->errorFn = errorFn;
   asock->errorData = clientData;
   return ASOCKERR_SUCCESS;
}

int
AsyncSocket_SetOption(AsyncSocket *asock, int level, int option, const void *value,
                      socklen_t size)
{
   if (asock == nullptr || value == nullptr) {
      return ASOCKERR_INVAL;
   }
   Locked hold(asock);
   if (setsockopt(asock->fd, level, option, value, size) != 0) {
      asock->genericErrno = errno;
      Log("SOCKET setsockopt(%d, %d) on descriptor %d failed: %d\n", level, option, asock->fd,
          errno);
      return ASOCKERR_GENERIC;
   }
   return ASOCKERR_SUCCESS;
}

int
AsyncSocket_GetFd(AsyncSocket *asock)
{
   return asock != nullptr ? asock->fd : -1;
}

int
AsyncSocket_GetState(AsyncSocket *asock)
{
   if (asock == nullptr) {
      return ASYNCSOCKET_STATE_CLOSED;
   }
   Locked hold(asock);
   return asock->state;
}

int
AsyncSocket_GetGenericErrno(AsyncSocket *asock)
{
   if (asock == nullptr) {
      return 0;
   }
   Locked hold(asock);
   return asock->genericErrno;
}

int
AsyncSocket_Close(AsyncSocket *asock)
{
   if (asock == nullptr) {
      return ASOCKERR_INVAL;
   }
   Locked hold(asock);
   asock->state = ASYNCSOCKET_STATE_CLOSED;
   UnregisterAll(asock);
   ClearRecv(asock);
   asock->errorFn = nullptr;
   Ref(asock);
   DropSends(asock);
   Unref(asock);
   Unref(asock);
   return ASOCKERR_SUCCESS;
}

const char *
AsyncSocket_MsgError(int error)
{
   switch (error) {
#define ASYNCSOCKET_ERROR(name, value, id, text) \
   case value:                                   \
      return "@&!*@*@(" id ")" text;
#include "asyncsocket/asyncsocketErrors.def"
   default:
      return UNKNOWN_TEXT;
   }
}

const char *
AsyncSocket_Err2String(int error)
{
   return MsgList_StripId(AsyncSocket_MsgError(error));
}

} // extern "C"
