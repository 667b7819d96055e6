/*
 * Asynchronous sockets against blocking I/O, with the ratios printed:
 *  - 100,000 round trips of 64-byte messages between two asynchronous
 *    sockets on a socket pair through the poll loop on one thread, against
 *    the same ping-pong with blocking send/recv of both ends on one thread
 *    (goal: within 2x);
 *  - 256 MiB over TLS received through an asynchronous socket, against the
 *    same received with plain blocking reads of the TLS socket (goal:
 *    within 1.3x).
 * The TLS certificate is made at start with the openssl command in a
 * temporary directory that is removed at the end.
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asyncsocket/asyncsocket.h"
#include "benchUtil.h"
#include "pollDefault/poll.h"
#include "preferences/preference.h"
#include "ssl/ssl.h"

namespace {

// Runs two pairs of benchmarks, small round trips on a socket pair and a bulk TLS transfer on
// loopback, each once through AsyncSocket callbacks and once with blocking calls. On the
// asynchronous side a callback handles one receive and arms the next, while the benchmark turns
// the poll loop until the callback sets a done flag in the shared struct. main sets up the
// certificate, preferences and SSL before any benchmark runs and takes them down afterwards. The
// ratios are computed last from the times the reporter kept.
constexpr int ROUND_TRIPS = 100000;
constexpr int MESSAGE = 64;
constexpr size_t TLS_TOTAL = 256u << 20;
constexpr int TLS_CHUNK = 64 << 10;

std::string g_dir;

// Uses _exit, so no static destructors or exit handlers run; this matters because sender and
// connector threads call it while others are still working.
[[noreturn]] void
Die(const char *what)
{
   perror(what);
   _exit(1);
}

/* ---- round trips ---- */

struct PingPong {
   AsyncSocket *a = nullptr;
   AsyncSocket *b = nullptr;
   char msg[MESSAGE] = {};
   char bufA[MESSAGE];
   char bufB[MESSAGE];
   // Holds the reply apart from bufB, because the next receive into bufB is armed without waiting
   // for the send to complete.
   char echo[MESSAGE];
   int left = ROUND_TRIPS;
   bool done = false;
};

// Serves one message per call and must arm itself again, or the exchange would stop after the
// first ping.
void
OnB(void *, int, AsyncSocket *, void *data)
{
   PingPong *p = (PingPong *)data;
   memcpy(p->echo, p->bufB, MESSAGE);
   AsyncSocket_Send(p->b, p->echo, MESSAGE, nullptr, nullptr);
   AsyncSocket_Recv(p->b, p->bufB, MESSAGE, OnB, p);
}

void
OnA(void *, int, AsyncSocket *, void *data)
{
   PingPong *p = (PingPong *)data;
   // Counts replies. The benchmark sends the first ping and this callback the other 99999; the
   // last reply brings left to 0 and sends nothing.
   if (--p->left == 0) {
      p->done = true;
      return;
   }
   AsyncSocket_Send(p->a, p->msg, MESSAGE, nullptr, nullptr);
   AsyncSocket_Recv(p->a, p->bufA, MESSAGE, OnA, p);
}

void
BM_AsyncRoundTrips(benchmark::State &state)
{
   Poll_InitDefault();
   MXUserRecLock *lock = MXUser_CreateRecLock("benchAsyncLock", 0x700);
   AsyncSocketPollParams params = {};
   // Both ends are attached with the same params and so share one lock.
   params.lock = lock;
   for (auto _ : state) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
         Die("socketpair");
      }
      // Made afresh in each iteration, which resets left and done.
      PingPong p;
      int error;
      p.a = AsyncSocket_AttachToFd(fds[0], &params, &error);
      p.b = AsyncSocket_AttachToFd(fds[1], &params, &error);
      // Both receives are armed before the first ping goes out.
      AsyncSocket_Recv(p.b, p.bufB, MESSAGE, OnB, &p);
      AsyncSocket_Recv(p.a, p.bufA, MESSAGE, OnA, &p);
      AsyncSocket_Send(p.a, p.msg, MESSAGE, nullptr, nullptr);
      // The callbacks run inside this loop on the same thread, so done needs no atomic.
      while (!p.done) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, POLL_DEFAULT_TIMEOUT_US);
      }
      // OnB has armed one more receive that points into p, so both sockets are closed before p
      // goes out of scope.
      AsyncSocket_Close(p.a);
      AsyncSocket_Close(p.b);
   }
   MXUser_DestroyRecLock(lock);
   Poll_Exit();
}

/* Both ends on one thread, as the asynchronous side has them: each message
 * is sent on one end and received on the other with blocking calls (a
 * socket pair holds 64 bytes without a reader), there and back. */
void
BM_BlockingRoundTrips(benchmark::State &state)
{
   for (auto _ : state) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
         Die("socketpair");
      }
      char msg[MESSAGE] = {};
      char buf[MESSAGE];
      char echo[MESSAGE];
      for (int i = 0; i < ROUND_TRIPS; i++) {
         // A stream socket may hand over part of a message; MSG_WAITALL makes recv wait for all 64
         // bytes.
         if (send(fds[0], msg, MESSAGE, MSG_NOSIGNAL) != MESSAGE ||
             recv(fds[1], buf, MESSAGE, MSG_WAITALL) != MESSAGE) {
            Die("ping");
         }
         memcpy(echo, buf, MESSAGE);
         if (send(fds[1], echo, MESSAGE, MSG_NOSIGNAL) != MESSAGE ||
             recv(fds[0], buf, MESSAGE, MSG_WAITALL) != MESSAGE) {
            Die("pong");
         }
      }
      close(fds[0]);
      close(fds[1]);
   }
}

/* ---- TLS ---- */

struct TlsPair {
   SSLSock *server = nullptr;
   SSLSock *client = nullptr;
};

// Both handshakes block until the peer answers, so the client side runs on a second thread.
TlsPair
MakeTlsPair()
{
   int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof a;
   // No port was set, so bind picks a free one and getsockname writes it back into a, where the
   // connector finds it.
   if (bind(lfd, (struct sockaddr *)&a, sizeof a) != 0 || listen(lfd, 1) != 0 ||
       getsockname(lfd, (struct sockaddr *)&a, &len) != 0) {
      Die("listen");
   }
   TlsPair pair;
   // Started after listen, so the connection can queue before accept4 is called. The lambda uses a
   // and pair by reference, which is sound only because it is joined before the return.
   std::thread connector([&] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
         Die("connect");
      }
      pair.client = SSL_New(fd, true);
      if (!SSL_Connect(pair.client, "localhost")) {
         fprintf(stderr, "client handshake failed\n");
         _exit(1);
      }
   });
   int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
   pair.server = SSL_New(fd, true);
   if (!SSL_Accept(pair.server)) {
      fprintf(stderr, "server handshake failed\n");
      _exit(1);
   }
   // After the join, pair.client is set and can be read from this thread.
   connector.join();
   close(lfd);
   return pair;
}

/* Writes TLS_TOTAL bytes in chunks on the client. */
std::thread
StartSender(SSLSock *client)
{
   return std::thread([client] {
      std::vector<char> chunk(TLS_CHUNK, 'z');
      size_t sent = 0;
      while (sent < TLS_TOTAL) {
         // A partial write needs no special care, as every byte of the chunk is the same and only
         // the count matters.
         ssize_t n = SSL_Write(client, chunk.data(), chunk.size());
         if (n <= 0) {
            Die("SSL_Write");
         }
         sent += (size_t)n;
      }
   });
}

struct Sink {
   AsyncSocket *asock;
   // A default member initializer cannot use plain parentheses, and braces would mean a list of
   // elements instead of a size.
   std::vector<char> buf = std::vector<char>(TLS_CHUNK);
   size_t got = 0;
   bool done = false;
};

void
OnChunk(void *, int len, AsyncSocket *, void *data)
{
   Sink *s = (Sink *)data;
   s->got += (size_t)len;
   // With full 64 KiB chunks the total is reached on callback 4096, as 4096 * 65536 = 268435456.
   // No further receive is armed then, since no more data would come to complete it.
   if (s->got >= TLS_TOTAL) {
      s->done = true;
      return;
   }
   AsyncSocket_Recv(s->asock, s->buf.data(), TLS_CHUNK, OnChunk, s);
}

void
BM_TlsAsyncReceive(benchmark::State &state)
{
   Poll_InitDefault();
   MXUserRecLock *lock = MXUser_CreateRecLock("benchTlsLock", 0x700);
   AsyncSocketPollParams params = {};
   params.lock = lock;
   for (auto _ : state) {
      // Connecting and the handshake stay out of the measured time.
      state.PauseTiming();
      TlsPair pair = MakeTlsPair();
      state.ResumeTiming();
      // Needs its own thread: 256 MiB does not fit in the socket buffers, so SSL_Write blocks
      // until the receiving side reads.
      std::thread sender = StartSender(pair.client);
      Sink sink;
      int error;
      sink.asock = AsyncSocket_AttachToSSLSock(pair.server, &params, &error);
      AsyncSocket_Recv(sink.asock, sink.buf.data(), TLS_CHUNK, OnChunk, &sink);
      while (!sink.done) {
         Poll_LoopTimeout(false, nullptr, POLL_CLASS_MAIN, POLL_DEFAULT_TIMEOUT_US);
      }
      // The sender uses pair.client until it returns, so it is joined before that socket is shut
      // down.
      sender.join();
      AsyncSocket_Close(sink.asock);
      // Only the client is shut down here; the server socket was attached to sink.asock and is
      // closed through it.
      SSL_Shutdown(pair.client);
   }
   MXUser_DestroyRecLock(lock);
   Poll_Exit();
}

void
BM_TlsPlainReceive(benchmark::State &state)
{
   for (auto _ : state) {
      state.PauseTiming();
      TlsPair pair = MakeTlsPair();
      state.ResumeTiming();
      std::thread sender = StartSender(pair.client);
      std::vector<char> buf(TLS_CHUNK);
      size_t got = 0;
      while (got < TLS_TOTAL) {
         // May return less than the buffer holds, as a TLS record carries at most 16 KiB of data,
         // so the loop adds up what really arrived.
         ssize_t n = SSL_Read(pair.server, buf.data(), buf.size());
         if (n <= 0) {
            Die("SSL_Read");
         }
         got += (size_t)n;
      }
      sender.join();
      SSL_Shutdown(pair.server);
      SSL_Shutdown(pair.client);
   }
}

// Real time is reported because waiting, and work done on the sender thread, would not show in the
// main thread's CPU time.
BENCHMARK(BM_AsyncRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BlockingRoundTrips)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TlsAsyncReceive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TlsPlainReceive)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void
SetUpTls()
{
   // A writable array, because mkdtemp replaces the X's in place.
   char tmpl[] = "/tmp/bench-asyncsocket-XXXXXX";
   if (mkdtemp(tmpl) == nullptr) {
      Die("mkdtemp");
   }
   g_dir = tmpl;
   // The key is left unencrypted by -nodes, so no passphrase is asked for; localhost is the name
   // the client passes to SSL_Connect.
   std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                     "-keyout '" + g_dir + "/key.pem' -out '" + g_dir + "/cert.pem' "
                     "-subj /CN=localhost -addext subjectAltName=DNS:localhost -days 1 "
                     ">/dev/null 2>&1";
   if (system(cmd.c_str()) != 0) {
      fprintf(stderr, "openssl req failed\n");
      _exit(1);
   }
   Preference_InitNoUserFiles();
   // The certificate and key paths are set before SSL_Init and after the preferences are
   // initialized.
   Preference_SetNonPersistent(("tls.serverCertificateFile=" + g_dir + "/cert.pem").c_str(),
                               true);
   Preference_SetNonPersistent(("tls.serverKeyFile=" + g_dir + "/key.pem").c_str(), true);
   SSL_Init(nullptr, nullptr, nullptr);
   // The certificate is self-signed, so it is also the authority the client checks it against.
   SSL_SetCALocation((g_dir + "/cert.pem").c_str(), nullptr);
}

void
TearDownTls()
{
   SSL_Exit();
   Preference_Exit();
   // rmdir removes only an empty directory, so both files go first.
   for (const char *name : {"/key.pem", "/cert.pem"}) {
      unlink((g_dir + name).c_str());
   }
   rmdir(g_dir.c_str());
}

void
PrintRatio(const benchutil::TimeReporter &r, const char *what, const char *slow,
           const char *fast, double goal)
{
   std::optional<double> a = r.TimeByPrefix(slow);
   std::optional<double> b = r.TimeByPrefix(fast);
   // A time is absent when its benchmark was filtered out on the command line; the check also
   // prevents a division by zero.
   if (!a || !b || *b <= 0) {
      printf("%s: both benchmarks must run\n", what);
      return;
   }
   double ratio = *a / *b;
   // 150 ms against 100 ms prints 1.50x, OK for a goal of 2.0. The unrounded ratio is compared, so
   // 1.304 shows as 1.30x yet is OVER a goal of 1.3.
   printf("%s: %.2fx (goal: within %.1fx) %s\n", what, ratio, goal,
          ratio <= goal ? "OK" : "OVER");
}

} // namespace

int
main(int argc, char **argv)
{
   // Writing to a closed peer then returns an error instead of ending the process.
   signal(SIGPIPE, SIG_IGN);
   SetUpTls();
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   TearDownTls();
   // A missed goal changes only the printed word; the exit status stays 0.
   PrintRatio(reporter, "asynchronous / blocking round trips", "BM_AsyncRoundTrips",
              "BM_BlockingRoundTrips", 2.0);
   PrintRatio(reporter, "TLS through an asynchronous socket / plain TLS reads",
              "BM_TlsAsyncReceive", "BM_TlsPlainReceive", 1.3);
   return 0;
}
