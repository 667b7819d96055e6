/*
 * The online handle: the client side of one running VM process, reached over
 * its Zestro transport or its vmdb tree.  It holds one reference of the VM's
 * offline handle, a connection state (0 offline, 1 launching, 2 connecting,
 * 3 online, 4 disconnecting) and the listeners told of every change of it.
 *
 * A transport handle reaches its VM process over the Zestro transport: it
 * starts the process (ZestroOnline_StartAndConnect) or attaches to a running
 * one by its local sockets (ZestroOnline_ConnectOnlineLocal).  Requests sent
 * through ZestroOnlineSendRequest are answered by sequence number.  The tree
 * database road is not built yet: its calls complete with "Command not
 * implemented.".
 *
 * A handle is reference counted; the last ZestroOnline_Release frees it,
 * its listeners and its reference of the offline handle.  Completion
 * callbacks are called exactly once, with a result that lives only during
 * the call.
 */
#ifndef ZESTROONLINE_ZESTROONLINE_H
#define ZESTROONLINE_ZESTROONLINE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "file/fileIO.h"
#include "zestro/zestro.h"
#include "zestroOffline/zestroOffline.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZestroOnline ZestroOnline;
typedef struct ZestroTransport ZestroTransport;

/* Connection states. */
#define ZESTRO_ONLINE_STATE_OFFLINE       0
#define ZESTRO_ONLINE_STATE_LAUNCHING     1
#define ZESTRO_ONLINE_STATE_CONNECTING    2
#define ZESTRO_ONLINE_STATE_ONLINE        3
#define ZESTRO_ONLINE_STATE_DISCONNECTING 4

/* How long a request waits for its answer (restarted by each progress
 * report) before it fails with a timeout. */
#define ZESTRO_REPLY_TIMEOUT_KEY "zestro.replyTimeoutMs"
#define ZESTRO_REPLY_TIMEOUT_DEFAULT_MS 300000

/* How long a start waits for the VM process's START before it fails. */
#define ZESTRO_START_TIMEOUT_KEY "zestro.startTimeoutMs"
#define ZESTRO_START_TIMEOUT_DEFAULT_MS 60000

/* How the VM process is started (read by name). */
typedef struct ZestroStartOptions {
   bool instance, paused, keepStdio, autoAnswer;
   const char *const *extraArgs;             /* NULL-terminated or NULL */
   const char *schedGroup;                   /* NULL: no "sched.group" */
   const uint8_t *secret; uint8_t secretLength;   /* 0: no "-D" */
} ZestroStartOptions;

/* A transport handle (reference count 1) holding its own reference of
 * offline (may be NULL); poll NULL: the process poll loop.  The transport
 * gets poll only when withPoll.  Never NULL. */
ZestroOnline *ZestroOnlineNewWithTransport(void *poll, ZestroOffline *offline, bool withPoll);
ZestroOnline *ZestroOnline_New(void *poll, ZestroOffline *offline);
/* NULL is allowed (and returned). */
ZestroOnline *ZestroOnline_AddRef(ZestroOnline *handle);
/* NULL is allowed. */
void ZestroOnline_Release(ZestroOnline *handle);

/* The offline handle with one reference taken for the caller; NULL for a
 * NULL handle or one without. */
ZestroOffline *ZestroOnline_GetOfflineClient(ZestroOnline *handle);
int32_t ZestroOnline_GetConnectionState(ZestroOnline *handle);
/* FALSE for NULL. */
bool ZestroOnline_IsConnected(ZestroOnline *handle);
/* FALSE for NULL and when nothing was connected. */
bool ZestroOnline_Disconnect(ZestroOnline *handle);
/* Tells the VM process that this client is a user interface. */
void ZestroOnline_SetIsUI(ZestroOnline *handle);

/*
 * With add, registers the listener for every change of the connection state;
 * without, removes every registration of the same callback and data.
 * Listeners are called under the handle's lock.
 */
void ZestroOnline_AddStateListener(ZestroOnline *handle, bool add, ZestroCallback callback,
                                   void *data);

/* TRUE when the VM process of the configuration at path is running. */
bool ZestroOnline_IsTqxAlive(const char *path);

/* Attaches to the running VM process of path; reports through callback. */
void ZestroOnline_ConnectOnlineLocal(ZestroOnline *handle, ZestroCallback callback,
                                     void *clientData, const char *path);
/*
 * Starts the VM process of the offline handle's configuration and connects
 * to it; reports through callback (once).  detach: the process gets its own
 * session, /dev/null for its standard streams and outlives the caller; ui:
 * this client is a user interface.  pid (optional) gets the process id; the
 * process is then the caller's child.
 */
void ZestroOnline_StartAndConnect(ZestroOnline *handle, ZestroCallback callback,
                                  void *clientData, const char *security, bool detach, bool ui,
                                  const ZestroStartOptions *options);
void ZestroOnline_StartAndConnectEx(ZestroOnline *handle, ZestroCallback callback,
                                    void *clientData, const char *security, bool detach,
                                    bool ui, const ZestroStartOptions *options, int32_t *pid);

/* Turns what a VM process wrote on its standard error before it connected
 * into the result's error (at most 4095 bytes read, within 2 s). */
void ZestroOnlineReadTqxStderr(FileIODescriptor *pipe, const char *vmPath, ZestroResult *result);

/*
 * Sends one request (opcode of the transport: RPC, QUERY, NOTIFY) and
 * routes its answers by sequence: callback gets every in-progress status
 * (ZESTRO_STATUS_IN_PROGRESS with the progress in percent) and the final
 * one.  FALSE (callback called with the error) when it cannot be sent.
 */
bool ZestroOnlineSendRequest(ZestroOnline *handle, uint32_t opcode, const char *device,
                             const char *command, const void *data, size_t dataLength,
                             ZestroCallback callback, void *clientData);

/* Completes (once) when the VM process goes away for good; FALSE, and no
 * call, when the handle is not connected or callback is NULL. */
bool ZestroOnline_WaitForShutdown(ZestroOnline *handle, ZestroCallback callback,
                                  void *clientData);

/* The progress in percent: 0 for maximum 0, at most 100. */
uint32_t ZestroOnlineProgressPercent(uint64_t current, uint64_t maximum);

#ifdef __cplusplus
}
#endif

#endif
