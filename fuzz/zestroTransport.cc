/*
 * Fuzz target: both receive paths of the Zestro transport.  The first
 * byte's low bit picks the side: 0 the client (the bytes follow a START on
 * its socket), 1 the serving side (the bytes arrive on its start-up
 * connection).  The rest goes through a socket pair, then the sender
 * closes; the receiver must take whatever comes, answer or drop it, and end
 * the connection without reading past a frame or leaking.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "pollDefault/poll.h"
#include "zestroTransport/zestroTransport.h"

namespace {

bool gDone = false;

void OnDisconnect(void *, const ZestroResult *, bool final)
{
   gDone |= final;
}

void OnStatus(void *, uint64_t, int32_t, uint64_t, uint64_t, const MsgList *msgs)
{
   free(MsgList_ToString(msgs));
}

void OnData(void *, uint64_t, int32_t, const MsgList *, size_t length, const uint8_t *data)
{
   if (length > 0 && data == nullptr) {
      abort();
   }
}

void OnPublish(void *, const char *) {}

void OnRequest(ZestroTransport *t, uint32_t, uint64_t seq, const char *device, const char *,
               const char *opId, size_t, const uint8_t *)
{
   ZestroTransport_ServerSendResponse(t, seq, device, nullptr, opId, ZESTRO_TRANSPORT_CMD_DONE, 0,
                                      0, nullptr, -1, 0, nullptr);
}

/* Writes what fits, then closes the sending direction. */
void Feed(int fd, const std::vector<uint8_t> &bytes)
{
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   size_t done = 0;
   while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
         break;
      }
      done += (size_t)n;
   }
   shutdown(fd, SHUT_WR);
}

void Discard(int fd)
{
   char sink[4096];
   while (read(fd, sink, sizeof sink) > 0) {
   }
}

void Turn(const std::function<bool()> &finished, int peer)
{
   for (int turn = 0; turn < 4000 && !finished(); turn++) {
      Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, 0);
      Discard(peer);
   }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = [] {
      signal(SIGPIPE, SIG_IGN);
      Poll_InitDefault();
      return true;
   }();
   (void)ready;
   if (size == 0) {
      return 0;
   }
   bool server = (data[0] & 1) != 0;
   std::vector<uint8_t> bytes(data + 1, data + size);
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return 0;
   }
   if (server) {
      ZestroTransport_ServerInit(pair[1], true, OnRequest, nullptr);
      Feed(pair[0], bytes);
      Turn([] { return ZestroTransport_ServerGetNumTransports() == 0; }, pair[0]);
      ZestroTransport_ServerDestroy();
      close(pair[0]);
      return 0;
   }
   MXUserRecLock *lock = MXUser_CreateRecLock("fuzzTransportLock", 0xf0004400);
   ZestroTransport *t = ZestroTransport_ClientCreate(nullptr, nullptr, lock);
   ZestroTransport_ClientSetCallbacks(t, OnDisconnect, OnStatus, OnData, OnPublish, nullptr);
   AsyncSocketPollParams params = {};
   params.lock = lock;
   int err = 0;
   AsyncSocket *s = AsyncSocket_AttachToFd(pair[0], &params, &err);
   gDone = false;
   if (s != nullptr &&
       ZestroTransport_ClientProcessConnect(t, nullptr, s, nullptr, nullptr, nullptr, nullptr,
                                            "fuzz", false)) {
      bytes.insert(bytes.begin(), ZESTRO_TRANSPORT_HEADER_SIZE, 0);
      Feed(pair[1], bytes);
      Turn([] { return gDone; }, pair[1]);
   }
   ZestroTransport_ClientDestroy(t);
   close(pair[1]);
   MXUser_DestroyRecLock(lock);
   return 0;
}
