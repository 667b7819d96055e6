/*
 * Local connections between programs and a running VM process.
 *
 * A VM process serves named Unix-domain sockets in a socket directory of
 * its own; programs find that directory from the VM's configuration path.
 *
 * The per-VM layout
 * -----------------
 *   R = "/var/run/norvane" through the host-path seam (misc/hostPath.h); in
 *       an installation it is world-writable with the sticky bit, as /tmp.
 *   R/<H>           symbolic link to the socket directory D, where H is the
 *                   SHA-256 of the configuration file's real path (its bytes,
 *                   no terminator) in 64 lower-case hexadecimal digits.
 *   D = R/tqx-XXXXXX  the socket directory, made with mkdtemp, mode 0700,
 *                   owned by the VM process's user.
 *   D/configFile    symbolic link to the configuration file's real path.
 *   D/<name>-fd     listening stream sockets, mode 0600.
 *
 * The serving process holds an exclusive flock on D from its making to its
 * removal: a D whose lock is free and whose sockets refuse connections
 * belongs to a process that has ended, and the next start of the same VM
 * (or its deletion) removes it with the link.  A socket whose path is too
 * long for a socket address is bound and reached through a handle of D
 * ("/proc/self/fd/<n>/<name>-fd"); the files and their modes are the same.
 *
 * A client follows R/<H> only when the link belongs to the caller or to
 * root and leads to a real directory (not a link) of the link's owner that
 * neither group nor others may write.
 *
 * The wire, byte by byte
 * ----------------------
 *   Pid answer: as soon as it accepts a connection, the listener writes 4
 *   bytes, its process id as an unsigned 32-bit little-endian number (not 0).
 *   The client takes it only when it equals the peer's SO_PEERCRED process
 *   id; the peer's user must be the caller's or root (both sides check).
 *
 *   Descriptor pass (CnxUnix_PassFD): one sendmsg of 1 + n bytes
 *     byte 0        n, the length of the type word, 1 to CNX_TYPE_WORD_MAX
 *     bytes 1..n    the type word, printable ASCII without blanks ("local")
 *   with exactly one descriptor attached as SCM_RIGHTS.
 *
 * Results: descriptors or -1 with errno; CnxUnixConnectToSocket gives -2
 * when the peer did not announce its process id in time.
 */
#ifndef CONNECT_CONNECT_H
#define CONNECT_CONNECT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "text/msgList.h"
#include "ssl/ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CNX_RUN_DIRECTORY "/var/run/norvane"
#define CNX_CONFIG_FILE_LINK "configFile"
#define CNX_SOCKET_SUFFIX "-fd"
#define CNX_TYPE_WORD_MAX 31
#define CNX_PID_ANSWER_SIZE 4
#define CNX_LISTEN_BACKLOG 32

/* How long CnxUtil_ConnectLocal waits for the VM's socket and answer. */
#define CNX_CONNECT_LOCAL_TIMEOUT_KEY "cnx.connectLocalTimeoutMs"
#define CNX_CONNECT_LOCAL_TIMEOUT_DEFAULT_MS 90000

/* CnxUtil_ConnectLocal's results. */
#define CNX_SUCCESS 0
#define CNX_ERROR 15

/* ---- The wire (pure; the fuzz target drives these) ---- */

/* Writes the pid answer into out[CNX_PID_ANSWER_SIZE]. */
void CnxMsg_FormatPid(uint32_t pid, uint8_t *out);
/* TRUE with *pid for exactly CNX_PID_ANSWER_SIZE bytes holding a pid > 0. */
bool CnxMsg_ParsePid(const uint8_t *bytes, size_t len, uint32_t *pid);
/* The pass message for a word into out (size at least 1 + CNX_TYPE_WORD_MAX);
 * its length, or 0 for a word that is not allowed. */
size_t CnxMsg_FormatPass(const char *word, uint8_t *out, size_t outSize);
/*
 * Checks the bytes of a pass message: the length of the whole message when
 * bytes hold one and its word (NUL-terminated) fits wordSize; 0 when more
 * bytes are needed; -1 when the bytes are not a pass message.
 */
int CnxMsg_ParsePass(const uint8_t *bytes, size_t len, char *word, size_t wordSize);

/* ---- Clients ---- */

/* The hexadecimal run-directory link name of a configuration path (new
 * string), or NULL with errno. */
char *CnxUnix_RunLinkName(const char *configPath);
/* The VM's socket directory, checked as above (new string), or NULL with errno. */
char *CnxUnix_SocketDirectory(const char *configPath);
/* "<directory>/configFile" as a new string in *path; FALSE when memory runs out. */
bool CnxUnixConfigFilePath(const char *directory, char **path);

/* A non-blocking connection to D/<socketName>: the descriptor (also while it
 * is still in progress) or -1 with errno (ENAMETOOLONG when no address can be
 * made for it: see Cnx_ErrorText). */
int CnxUnix_Connect(const char *configPath, const char *socketName);
/* Connects to D/<socketName> and waits up to timeoutMs for the pid answer:
 * the descriptor, -1 with errno, or -2 when no answer came. */
int CnxUnixConnectToSocket(const char *configPath, const char *socketName, int timeoutMs);

/* A non-blocking, close-on-exec Unix-domain stream socket pair. */
bool CnxSocketPair(int fds[2]);
/* Passes fd over sock with the type word; 0, or -1 with errno. */
int CnxUnix_PassFD(int sock, int fd, const char *typeWord);
/* The serving side of a pass: waits up to timeoutMs, stores the word and the
 * descriptor (close-on-exec); 0, or -1 with errno. */
int CnxUnix_RecvFD(int sock, int timeoutMs, char *word, size_t wordSize, int *fd);

/*
 * Connects to "<name>-fd" of the VM (waiting up to the setting
 * "cnx.connectLocalTimeoutMs" for its socket to appear and answer), makes
 * a socket pair, passes one end with "local" and hands the other over as a
 * socket object.  CNX_SUCCESS, or CNX_ERROR with messages appended to *msgs.
 */
int CnxUtil_ConnectLocal(const char *configPath, const char *name, SSLSock **sock,
                         MsgList **msgs);

/* ---- Serving (the VM process) ---- */

/* Makes D, its "configFile" link and the run-directory link for this
 * process's configuration, and remembers D; FALSE with errno. */
bool Cnx_CreateSocketDirectory(const char *configPath);
/* Removes what Cnx_CreateSocketDirectory made and the sockets left in D. */
void Cnx_RemoveSocketDirectory(void);
/*
 * Removes the configuration's run-directory link and the D it names when the
 * process that served D has ended (checked as above: D is ours, private, of
 * this configuration, unlocked, its sockets dead); a live VM's stay.  TRUE
 * when the configuration has no link left.
 */
bool Cnx_RemoveEndedSocketDirectory(const char *configPath);
/* D, or NULL before Cnx_CreateSocketDirectory; valid until its removal. */
const char *Cnx_GetSocketDirectory(void);

typedef struct CnxListener {
   int fd;          /* -1 when none */
   char *path;      /* the socket file */
} CnxListener;

typedef struct CnxConnection CnxConnection;

/* Listens (backlog 32) on the non-blocking socket D/<name>-fd, made 0600.
 * A stale file of that name is replaced only when it is a socket. */
bool Cnx_PrepareToListen(const char *name, CnxListener *listener);
/* The listening descriptor; with take the caller owns it. */
int Cnx_GetListenerFd(CnxListener *listener, bool take);
/* Closes the listener's descriptor (the socket file stays; see
 * CnxUnlinkFdSocket) and frees its path. */
void Cnx_CloseListener(CnxListener *listener);
/* Removes D/<name>-fd when it is a socket. */
void CnxUnlinkFdSocket(const char *name);

CnxConnection *Cnx_NewConnection(void);
void Cnx_FreeConnection(CnxConnection *cnx);
/* Accepts one pending connection, checks its user and answers with the pid. */
bool Cnx_Accept(CnxListener *listener, CnxConnection *cnx);
/* The connection's descriptor; with take the caller owns it and the record
 * forgets it. */
int Cnx_GetFd(CnxConnection *cnx, bool take);
/*
 * The text for err after a failed call of this library on this thread: for
 * ENAMETOOLONG from an address that cannot be made, the socket's path, its
 * length and the limit; else strerror(err).  Valid until the thread's next
 * call.
 */
const char *Cnx_ErrorText(int err);

/* Local connections are never switched to TLS: always FALSE. */
bool Cnx_GetUseSSL(const CnxConnection *cnx);

#ifdef __cplusplus
}
#endif

#endif
