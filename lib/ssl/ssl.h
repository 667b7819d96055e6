/*
 * TLS-capable sockets over OpenSSL 3.
 *
 * An SSLSock wraps a connected descriptor.  Until SSL_Accept or SSL_Connect
 * succeeds it carries plain bytes; afterwards every read and write goes
 * through the TLS session.  The asynchronous sockets and the connection
 * library use it for both kinds, so one code path serves plain and
 * encrypted peers.
 *
 * Rules this layer keeps:
 *  - the server side has no certificate of its own: the default server
 *    context is built only from the settings "tls.serverCertificateFile"
 *    and "tls.serverKeyFile" (PEM); without them SSL_Accept fails and the
 *    peer gets a handshake failure alert;
 *  - the client side always verifies the peer's chain against the CA
 *    location (SSL_SetCALocation; neither set: the host's default store)
 *    and the host name it was given;
 *  - the lowest protocol version is "tls.protocols" (default TLS 1.2);
 *  - every handshake has a deadline, "tls.handshakeTimeoutMs" (default
 *    30000), so a silent peer cannot hold the caller;
 *  - writes to a socket never raise SIGPIPE: a peer that went away gives
 *    EPIPE.
 *
 * "tls.protocols" is a list of versions separated by commas or blanks
 * ("tls1.2", "tls1.3"; "tlsv1.2" and upper case are accepted too); the
 * lowest one listed is the lowest version allowed.  A value that names no
 * known version is ignored with a warning.
 */
#ifndef SSL_SSL_H
#define SSL_SSL_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SSLSockStruct SSLSock;

/* Gives the program's library directory as a new string (freed with free()). */
typedef char *(*SSLLibDirFn)(void);

#define SSL_HANDSHAKE_TIMEOUT_KEY "tls.handshakeTimeoutMs"
#define SSL_HANDSHAKE_TIMEOUT_DEFAULT_MS 30000

/*
 * Starts the layer once per process (later calls only count).  The library
 * directory procedure and the two texts are kept for callers that pass them;
 * nothing is read from the library directory.
 */
void SSL_Init(SSLLibDirFn libDirFn, const char *defaultLibDir, const char *reserved);
/* Drops the default server context and the CA location. */
void SSL_Exit(void);

/* The CA file and/or directory the client side verifies against; NULL for
 * both goes back to the host's default store.  TRUE on success. */
bool SSL_SetCALocation(const char *caFile, const char *caDir);

/* Wraps a descriptor without a TLS session; NULL on failure. */
SSLSock *SSL_New(int fd, bool closeOnShutdown);

/* The server handshake with the default server context; FALSE on failure. */
bool SSL_Accept(SSLSock *sock);
/* The verifying client handshake; hostName (a DNS name or an IP literal)
 * must match the peer's certificate.  FALSE on failure. */
bool SSL_Connect(SSLSock *sock, const char *hostName);

/*
 * Non-blocking transfer: the byte count, 0 at the end of the stream, or -1
 * with errno (EAGAIN when the transfer must wait; SSL_WantWrite() then tells
 * whether it waits for the descriptor to become writable).
 */
ssize_t SSL_Read(SSLSock *sock, void *buf, size_t len);
ssize_t SSL_Write(SSLSock *sock, const void *buf, size_t len);
bool SSL_WantWrite(const SSLSock *sock);
/* Bytes the TLS session holds that the descriptor no longer shows. */
int SSL_Pending(const SSLSock *sock);

int SSL_GetFd(const SSLSock *sock);
bool SSL_IsEncrypted(const SSLSock *sock);
/* Forgets the descriptor: SSL_Shutdown will not close it. */
void SSL_ReleaseFd(SSLSock *sock);

/* Ends the TLS session if any, closes the descriptor when owned, frees the
 * socket.  NULL is allowed. */
void SSL_Shutdown(SSLSock *sock);

#ifdef __cplusplus
}
#endif

#endif
