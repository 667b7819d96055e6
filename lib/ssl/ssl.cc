/*
 * TLS sockets: contexts from the settings, handshakes with a deadline, and
 * non-blocking transfer for plain and encrypted descriptors alike.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "log/log.h"
#include "system/hostinfo.h"
#include "preferences/preference.h"
#include "ssl/ssl.h"

// Carries bytes over a descriptor, in plain form until a handshake attaches a TLS session.
// Accepting and connecting each obtain a context reference and pass it to StartSession, which puts
// a session on a BIO that raises no SIGPIPE and runs Handshake against a deadline. Success alone
// stores the session in ssl, and that pointer then decides which path reads, writes and shutdown
// take. The server context is cached in the globals until SSL_Exit, while a client context is
// built for each connection. The mutex covers those globals and not the sockets, so callers must
// keep two threads from using one socket at once.
struct SSLSockStruct {
   int fd;
   bool closeOnShutdown;
   SSL *ssl;          // NULL until a handshake succeeded
   bool wantWrite;
};

namespace {

// Process-wide state, guarded by lock. Users copy what they need or take a reference while holding
// it, then let go, so no handshake runs under the lock.
struct SSLGlobals {
   std::mutex lock;
   int initCount = 0;
   SSLLibDirFn libDirFn = nullptr;
   std::string caFile;
   std::string caDir;
   SSL_CTX *serverCtx = nullptr;
};

SSLGlobals &G()
{
   // Constructed at the first call, once even when threads race for it, so the order of static
   // initialisation between source files does not matter.
   static SSLGlobals g;
   return g;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro, Clang through __has_feature, hence the two
// branches that define the same name.
#define SSL_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SSL_LEAK_CHECKED 1
#endif
#endif

#if defined(SSL_LEAK_CHECKED)
// Leak checkers want OpenSSL's tables freed at exit.  OpenSSL's own handler
// would be registered at the first context, perhaps on a worker thread after
// the handler that stops such threads at exit, and so run while they live:
// their error and random state would never be freed.  This one, registered
// while the library loads, runs after those; it calls nothing in a run that
// made no context (a call would load the library), and a second call is
// harmless.
std::atomic<bool> started{false};

const struct CleanUpAtExit {
   CleanUpAtExit()
   {
      // Handlers run in the reverse order of their registration, so one registered this early runs
      // late.
      atexit([] {
         if (started.load()) {
            OPENSSL_cleanup();
         }
      });
   }
} cleanUpAtExit;
#endif

/* Logs and empties OpenSSL's error queue. */
void
LogSSLErrors(const char *what)
{
   unsigned long e;
   bool any = false;
   // ERR_get_error removes the oldest entry of this thread's queue, so the loop prints the errors
   // in the order they arose and leaves nothing behind to mislead a later SSL_get_error.
   while ((e = ERR_get_error()) != 0) {
      char text[256];
      ERR_error_string_n(e, text, sizeof text);
      Warning("SSL: %s: %s\n", what, text);
      any = true;
   }
   if (!any) {
      Warning("SSL: %s failed\n", what);
   }
}

// Maps one token to OpenSSL's version number, or 0 when unknown. Case is folded first and a "tlsv"
// prefix shortened, so "TLSv1.2" becomes "tlsv1.2", then "tls1.2", and gives TLS1_2_VERSION.
int
VersionOf(const std::string &token)
{
   std::string t;
   for (char c : token) {
      t += (char)((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
   }
   if (t.rfind("tlsv", 0) == 0) {
      t = "tls" + t.substr(4);
   }
   if (t == "tls1" || t == "tls1.0") {
      return TLS1_VERSION;
   }
   if (t == "tls1.1") {
      return TLS1_1_VERSION;
   }
   if (t == "tls1.2") {
      return TLS1_2_VERSION;
   }
   if (t == "tls1.3") {
      return TLS1_3_VERSION;
   }
   return 0;
}

/* The lowest version "tls.protocols" lists; TLS 1.2 when unset or unknown. */
int
MinimumVersion()
{
   char *value = Preference_GetString(nullptr, "tls.protocols");
   if (value == nullptr) {
      return TLS1_2_VERSION;
   }
   std::string text = value;
   free(value);
   int lowest = 0;
   size_t pos = 0;
   // Splits at commas, blanks and tabs. For "TLSv1.2, tls1.3" the first token ends at 7; the blank
   // at 8 gives an empty token, which is skipped; the second runs from 9 to 15. The version
   // constants grow with the version, so a plain comparison finds the lowest, here TLS 1.2.
   while (pos < text.size()) {
      size_t end = text.find_first_of(", \t", pos);
      if (end == std::string::npos) {
         end = text.size();
      }
      if (end > pos) {
         int v = VersionOf(text.substr(pos, end - pos));
         if (v != 0 && (lowest == 0 || v < lowest)) {
            lowest = v;
         }
      }
      pos = end + 1;
   }
   if (lowest == 0) {
      Warning("SSL: \"tls.protocols\" names no known version; using TLS 1.2\n");
      return TLS1_2_VERSION;
   }
   return lowest;
}

// Creates a context with the settings common to both sides. The caller owns the one reference
// returned, or gets NULL with the errors logged.
SSL_CTX *
NewContext(const SSL_METHOD *method)
{
   // Set up here rather than in SSL_Init: most runs never make a TLS
   // connection, and the set-up is a large share of a short command's start.
   // It runs once however often called, and loads the error strings before
   // any error of this library can be formatted.  No exit handler of
   // OpenSSL's own: see CleanUpAtExit.
#if defined(SSL_LEAK_CHECKED)
   started.store(true);
#endif
   OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
   SSL_CTX *ctx = SSL_CTX_new(method);
   if (ctx == nullptr) {
      LogSSLErrors("context");
      return nullptr;
   }
   // Only a lower bound is set: a list of just "tls1.2" still lets both ends agree on TLS 1.3.
   SSL_CTX_set_min_proto_version(ctx, MinimumVersion());
   // Partial writes let SSL_Write report a count below len once some records are out. The
   // moving-buffer mode lets a caller retry after EAGAIN from another address, provided the bytes
   // are the same; without it OpenSSL rejects such a retry.
   SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
   SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
   return ctx;
}

/*
 * The server context from the two settings.  Without both the context has
 * no certificate, so every handshake on it ends in a handshake failure
 * alert: the peer learns why, and nothing stands in for the missing key.
 */
SSL_CTX *
BuildServerContext()
{
   SSL_CTX *ctx = NewContext(TLS_server_method());
   if (ctx == nullptr) {
      return nullptr;
   }
   // Both names are new strings owned here; free() below accepts NULL, so one exit serves all the
   // branches.
   char *cert = Preference_GetPathName(nullptr, "tls.serverCertificateFile");
   char *key = Preference_GetPathName(nullptr, "tls.serverKeyFile");
   if (cert == nullptr || key == nullptr || *cert == '\0' || *key == '\0') {
      Warning("SSL: no server certificate configured (\"tls.serverCertificateFile\", "
              "\"tls.serverKeyFile\")\n");
   } else if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
              SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1 ||
              SSL_CTX_check_private_key(ctx) != 1) {
      LogSSLErrors("server certificate");
      SSL_CTX_free(ctx);
      // The failed load may have left a certificate without its key in the context, so an empty
      // one takes its place.
      ctx = NewContext(TLS_server_method());
   }
   free(cert);
   free(key);
   return ctx;
}

// Returns the shared server context with an extra reference for the caller, or NULL. Building
// under the lock makes simultaneous first accepts share one context. A context without a
// certificate is cached too, so settings changed after the first accept take effect only after
// SSL_Exit.
SSL_CTX *
ServerContext()
{
   SSLGlobals &g = G();
   std::lock_guard<std::mutex> hold(g.lock);
   if (g.serverCtx == nullptr) {
      g.serverCtx = BuildServerContext();
   }
   if (g.serverCtx != nullptr) {
      // Taken before the lock is released; otherwise SSL_Exit on another thread could free the
      // context before the caller uses it.
      SSL_CTX_up_ref(g.serverCtx);
   }
   return g.serverCtx;
}

// Builds a verifying context for one connection, so a new CA location or "tls.protocols" value
// applies from the next connect. The caller owns the result.
SSL_CTX *
ClientContext()
{
   SSL_CTX *ctx = NewContext(TLS_client_method());
   if (ctx == nullptr) {
      return nullptr;
   }
   // With this mode a chain or name that fails verification aborts the handshake itself, so no
   // check has to follow a successful SSL_connect.
   SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
   SSLGlobals &g = G();
   std::string file, dir;
   {
      // The strings are copied so that the CA files are read without holding the lock.
      std::lock_guard<std::mutex> hold(g.lock);
      file = g.caFile;
      dir = g.caDir;
   }
   int ok;
   if (file.empty() && dir.empty()) {
      ok = SSL_CTX_set_default_verify_paths(ctx);
   } else {
      // OpenSSL takes NULL as "not given", so an empty string must not be passed. A location that
      // fails to load ends the connect; the host's default store is not tried instead.
      ok = SSL_CTX_load_verify_locations(ctx, file.empty() ? nullptr : file.c_str(),
                                         dir.empty() ? nullptr : dir.c_str());
   }
   if (ok != 1) {
      LogSSLErrors("CA location");
      SSL_CTX_free(ctx);
      return nullptr;
   }
   return ctx;
}

/* The socket BIO with its writes made through send(MSG_NOSIGNAL): a peer
 * that went away gives EPIPE instead of killing the process. */
int
NoSignalWrite(BIO *bio, const char *in, int inl)
{
   int fd = -1;
   BIO_get_fd(bio, &fd);
   // Cleared so that an errno left by an earlier call is not taken for this write's result.
   errno = 0;
   ssize_t n = send(fd, in, (size_t)inl, MSG_NOSIGNAL);
   // send works on sockets only; for another kind of descriptor, such as a pipe, plain write takes
   // over.
   if (n < 0 && errno == ENOTSOCK) {
      n = write(fd, in, (size_t)inl);
   }
   BIO_clear_retry_flags(bio);
   // The retry flag turns a temporary failure such as EAGAIN into SSL_ERROR_WANT_WRITE; without it
   // the session would see a hard error.
   if (n <= 0 && BIO_sock_should_retry((int)n)) {
      BIO_set_retry_write(bio);
   }
   return (int)n;
}

// Builds the method table once and keeps it for the life of the process, since sessions refer to
// it. Apart from the write, it borrows the operations of the standard socket BIO. Should creation
// fail, the NULL is kept and StartSession refuses each session.
const BIO_METHOD *
NoSignalSocketMethod()
{
   static BIO_METHOD *method = [] {
      const BIO_METHOD *base = BIO_s_socket();
      BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK |
                                      BIO_TYPE_DESCRIPTOR,
                                   "socket without SIGPIPE");
      if (m != nullptr) {
         BIO_meth_set_write(m, NoSignalWrite);
         BIO_meth_set_read(m, BIO_meth_get_read(base));
         BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
         BIO_meth_set_create(m, BIO_meth_get_create(base));
         BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
      }
      return m;
   }();
   return method;
}

int64_t
NowMs()
{
   return (int64_t)(Hostinfo_SystemTimerNS() / 1000000);
}

/* Drives a handshake on a non-blocking descriptor until done or the deadline. */
bool
Handshake(SSLSock *sock, SSL *ssl, bool server)
{
   // The original flags are kept and put back below, so a blocking descriptor blocks again once
   // the handshake is over.
   int flags = fcntl(sock->fd, F_GETFL);
   if (flags < 0 || fcntl(sock->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      return false;
   }
   int32_t timeoutMs = Preference_GetLong(SSL_HANDSHAKE_TIMEOUT_DEFAULT_MS,
                                          SSL_HANDSHAKE_TIMEOUT_KEY);
   // One fixed deadline covers the whole handshake, so a peer sending a byte now and then does not
   // extend it. Zero or a negative setting allows a first attempt but no waiting.
   int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
   bool done = false;
   for (;;) {
      // SSL_get_error consults this thread's error queue, so a stale entry would make a mere wait
      // look like a failure.
      ERR_clear_error();
      int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
      if (r == 1) {
         done = true;
         break;
      }
      int err = SSL_get_error(ssl, r);
      short events;
      if (err == SSL_ERROR_WANT_READ) {
         events = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
         events = POLLOUT;
      } else {
         if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            Warning("SSL: handshake: peer closed the connection (errno %d)\n", errno);
         } else {
            LogSSLErrors("handshake");
         }
         break;
      }
      int64_t left = deadline - NowMs();
      if (left <= 0) {
         Warning("SSL: handshake did not finish within %d ms\n", (int)timeoutMs);
         break;
      }
      struct pollfd p = {sock->fd, events, 0};
      // A timeout or EINTR simply goes round again: the handshake is tried once more, and the time
      // left is worked out afresh. With 200 ms allowed and a signal after 50, the next poll waits
      // about 150.
      int n = poll(&p, 1, (int)left);
      if (n < 0 && errno != EINTR) {
         break;
      }
   }
   fcntl(sock->fd, F_SETFL, flags);
   return done;
}

// Consumes the caller's context reference on every path. On failure sock->ssl stays NULL and the
// descriptor stays open, still the business of sock.
bool
StartSession(SSLSock *sock, SSL_CTX *ctx, bool server, const char *hostName)
{
   SSL *ssl = SSL_new(ctx);
   // SSL_new took its own reference, so the session keeps the context alive from here on.
   SSL_CTX_free(ctx);
   const BIO_METHOD *method = NoSignalSocketMethod();
   BIO *bio = ssl != nullptr && method != nullptr ? BIO_new(method) : nullptr;
   if (bio == nullptr) {
      LogSSLErrors("session");
      SSL_free(ssl);
      return false;
   }
   // BIO_NOCLOSE leaves closing to SSL_Shutdown, which knows whether the descriptor is owned.
   BIO_set_fd(bio, sock->fd, BIO_NOCLOSE);
   // The session now owns the BIO, so the later error paths free ssl alone.
   SSL_set_bio(ssl, bio, bio);
   if (!server) {
      struct in6_addr addr;
      bool isIp = inet_pton(AF_INET, hostName, &addr) == 1 ||
                  inet_pton(AF_INET6, hostName, &addr) == 1;
      X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
      // Refuses wildcards that cover part of a label, such as "w*.example.org"; "*.example.org"
      // still matches.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      bool ok = isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, hostName) == 1
                     : (X509_VERIFY_PARAM_set1_host(param, hostName, 0) == 1 &&
                        SSL_set_tlsext_host_name(ssl, hostName) == 1);
      if (!ok) {
         LogSSLErrors("host name");
         SSL_free(ssl);
         return false;
      }
   }
   if (!Handshake(sock, ssl, server)) {
      SSL_free(ssl);
      return false;
   }
   sock->ssl = ssl;
   return true;
}

} // namespace

extern "C" {

void
SSL_Init(SSLLibDirFn libDirFn, const char *defaultLibDir, const char *reserved)
{
   (void)defaultLibDir;
   (void)reserved;
   SSLGlobals &g = G();
   std::lock_guard<std::mutex> hold(g.lock);
   if (g.initCount++ == 0) {
      g.libDirFn = libDirFn;
   }
}

void
SSL_Exit(void)
{
   SSLGlobals &g = G();
   std::lock_guard<std::mutex> hold(g.lock);
   if (g.initCount > 0) {
      g.initCount--;
   }
   // Sessions still open hold their own references, so freeing here does not pull the context from
   // under them. The next accept builds a new one from the settings of that time.
   if (g.serverCtx != nullptr) {
      SSL_CTX_free(g.serverCtx);
      g.serverCtx = nullptr;
   }
   g.caFile.clear();
   g.caDir.clear();
   g.libDirFn = nullptr;
}

bool
SSL_SetCALocation(const char *caFile, const char *caDir)
{
   SSLGlobals &g = G();
   std::lock_guard<std::mutex> hold(g.lock);
   g.caFile = caFile != nullptr ? caFile : "";
   g.caDir = caDir != nullptr ? caDir : "";
   return true;
}

SSLSock *
SSL_New(int fd, bool closeOnShutdown)
{
   if (fd < 0) {
      return nullptr;
   }
   // Zeroed memory leaves ssl NULL and wantWrite false, the plain state. When NULL is returned the
   // descriptor remains the caller's, whatever closeOnShutdown said.
   SSLSock *sock = (SSLSock *)calloc(1, sizeof *sock);
   if (sock == nullptr) {
      return nullptr;
   }
   sock->fd = fd;
   sock->closeOnShutdown = closeOnShutdown;
   return sock;
}

bool
SSL_Accept(SSLSock *sock)
{
   // A socket takes one session at most; a second handshake would lose the first session's
   // pointer.
   if (sock == nullptr || sock->ssl != nullptr) {
      return false;
   }
   SSL_CTX *ctx = ServerContext();
   return ctx != nullptr && StartSession(sock, ctx, true, nullptr);
}

bool
SSL_Connect(SSLSock *sock, const char *hostName)
{
   // An empty name is refused because it would leave the certificate's name unchecked.
   if (sock == nullptr || sock->ssl != nullptr || hostName == nullptr || *hostName == '\0') {
      return false;
   }
   SSL_CTX *ctx = ClientContext();
   return ctx != nullptr && StartSession(sock, ctx, false, hostName);
}

ssize_t
SSL_Read(SSLSock *sock, void *buf, size_t len)
{
   sock->wantWrite = false;
   if (sock->ssl == nullptr) {
      ssize_t n;
      do {
         n = read(sock->fd, buf, len);
      } while (n < 0 && errno == EINTR);
      return n;
   }
   ERR_clear_error();
   size_t got = 0;
   int r = SSL_read_ex(sock->ssl, buf, len, &got);
   if (r == 1) {
      return (ssize_t)got;
   }
   // Maps OpenSSL's outcome to the read() convention. A TLS read may have to write protocol data
   // first, which is why WANT_WRITE can occur here and is recorded before falling through to
   // EAGAIN.
   switch (SSL_get_error(sock->ssl, r)) {
   case SSL_ERROR_WANT_WRITE:
      sock->wantWrite = true;
      /* fall through */
   case SSL_ERROR_WANT_READ:
      errno = EAGAIN;
      return -1;
   case SSL_ERROR_ZERO_RETURN:
      return 0;
   case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0 && errno == 0) {
         return 0;
      }
      if (errno == 0) {
         errno = EIO;
      }
      ERR_clear_error();
      return -1;
   default:
      // A peer that closed without close_notify is reported as this reason; the caller sees the
      // same 0 as after an orderly close.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
         ERR_clear_error();
         return 0;
      }
      LogSSLErrors("read");
      errno = EIO;
      return -1;
   }
}

ssize_t
SSL_Write(SSLSock *sock, const void *buf, size_t len)
{
   sock->wantWrite = false;
   if (sock->ssl == nullptr) {
      ssize_t n;
      do {
         n = send(sock->fd, buf, len, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && errno == ENOTSOCK) {
         do {
            n = write(sock->fd, buf, len);
         } while (n < 0 && errno == EINTR);
      }
      return n;
   }
   ERR_clear_error();
   size_t put = 0;
   // May accept fewer bytes than len; the caller sends the rest with another call.
   int r = SSL_write_ex(sock->ssl, buf, len, &put);
   if (r == 1) {
      return (ssize_t)put;
   }
   switch (SSL_get_error(sock->ssl, r)) {
   case SSL_ERROR_WANT_WRITE:
      sock->wantWrite = true;
      /* fall through */
   case SSL_ERROR_WANT_READ:
      errno = EAGAIN;
      return -1;
   case SSL_ERROR_SYSCALL:
      // Keeps the promise that -1 comes with a nonzero errno.
      if (errno == 0) {
         errno = EPIPE;
      }
      ERR_clear_error();
      return -1;
   default:
      LogSSLErrors("write");
      errno = EIO;
      return -1;
   }
}

bool
SSL_WantWrite(const SSLSock *sock)
{
   // Refers to the latest SSL_Read or SSL_Write, both of which reset the flag first, so ask before
   // the next transfer.
   return sock->wantWrite;
}

int
SSL_Pending(const SSLSock *sock)
{
   // A caller that polls must check this too: reading 64 bytes of a 100-byte record leaves 36 in
   // the session, and poll does not report them.
   return sock->ssl != nullptr ? SSL_pending(sock->ssl) : 0;
}

int
SSL_GetFd(const SSLSock *sock)
{
   return sock != nullptr ? sock->fd : -1;
}

bool
SSL_IsEncrypted(const SSLSock *sock)
{
   return sock != nullptr && sock->ssl != nullptr;
}

void
SSL_ReleaseFd(SSLSock *sock)
{
   // The number stays readable through SSL_GetFd, and SSL_Shutdown is still needed to free the
   // socket.
   sock->closeOnShutdown = false;
}

void
SSL_Shutdown(SSLSock *sock)
{
   if (sock == nullptr) {
      return;
   }
   if (sock->ssl != nullptr) {
      ERR_clear_error();
      // Must come before the close below, since the notification travels over the descriptor.
      SSL_shutdown(sock->ssl);   // one close_notify, no wait for the peer's
      SSL_free(sock->ssl);
      ERR_clear_error();
   }
   if (sock->closeOnShutdown && sock->fd >= 0) {
      close(sock->fd);
   }
   free(sock);
}

} // extern "C"
