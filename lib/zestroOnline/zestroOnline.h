/*
 * The online handle: the client side of one running VM process, reached over
 * its Zestro transport or its vmdb tree.  It holds one reference of the VM's
 * offline handle, a connection state (0 offline, 1 launching, 2 connecting,
 * 3 online, 4 disconnecting) and the listeners told of every change of it.
 *
 * A transport handle reaches its VM process over the Zestro transport: it
 * starts the process (ZestroOnline_StartAndConnect) or attaches to a running
 * one by its local sockets (ZestroOnline_ConnectOnlineLocal).  Requests sent
 * through ZestroOnlineSendRequest are answered by sequence number.
 *
 * A tree-database handle (ZestroOnline_NewLocal) keeps the VM in a local
 * tree database at "/vm/#TQX/": it joins the VM process's own tree over
 * "tqx-vmdb" (or the start descriptor) and mounts "tqx", "msg", "led",
 * "guest", "status", "ruz" (and "mks" first, for a start with detach) of
 * "/vm/#_TQX/" there.  It is connected while the mount stands; the VM's
 * "tqx/execState/val" turning "fastSuspended" as the connection drops makes
 * it reconnect by itself once the unmount is over, waits for shutdown
 * moving to the new connection.  Its deliveries run through the poll table
 * given at creation.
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
#include "vmdb/vmdb.h"
#include "vmdbcnx/vmdbcnx.h"
#include "zestro/zestro.h"
#include "zestroOffline/zestroOffline.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZestroOnline ZestroOnline;
typedef struct ZestroTransport ZestroTransport;
typedef struct ZestroTransportHandoffInfo ZestroTransportHandoffInfo;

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

/* The poll table of a tree-database handle (a reference is taken) and the
 * word its contexts carry as parameter 4 (see ZestroOnlineCallCtxHook). */
typedef struct ZestroOnlinePollPair {
   VmdbPollOps *ops;
   void *ctxHook;
} ZestroOnlinePollPair;

/* A tree-database handle at vmPath of db (the handle's contexts hold the
 * database); NULL, with a log line, when a context cannot be made. */
ZestroOnline *ZestroOnlineNew(ZestroOffline *offline, const ZestroOnlinePollPair *pair,
                              VmdbDb *db, const char *vmPath);
/* A tree-database handle at "/vm/#TQX/" of a new in-process database. */
ZestroOnline *ZestroOnline_NewLocal(const ZestroOnlinePollPair *pair, ZestroOffline *offline);
ZestroOnline *ZestroOnline_NewOnDb(VmdbDb *db, VmdbPollOps *ops, const char *vmPath,
                                   ZestroOffline *offline);
/* A database holding the VM tree; NULL on failure. */
VmdbDb *ZestroOnlineNewVmdbDb(void);
/* A context on the handle's database at its VM path (the caller frees it);
 * NULL for a transport handle. */
VmdbCtx *ZestroOnlineCloneCmdCtx(ZestroOnline *handle, uint32_t cloneFlags);
/* Calls parameter 4 of the handle's command context, when set, as
 * int (*)(int *) with value; 0 otherwise. */
int ZestroOnlineCallCtxHook(ZestroOnline *handle, int value);

/* One established tree-database connection (opaque). */
typedef struct ZestroOnlineMount ZestroOnlineMount;

/*
 * The mount sequence over an opened pipe (a reference is taken for the
 * connection): adds it to the handle's database, mounts the VM's subtrees
 * and publishes the offline handle's key cache.  errPipe (may be NULL) is
 * the VM process's standard error, read when the pipe breaks, and closed.
 * Reports through callback once.
 */
void ZestroOnlineConnect(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                         VmdbPipe *pipe, FileIODescriptor *errPipe, bool detach, bool ui,
                         bool mks, const char *configPath, const char *security);
/* A pipe over the VM's "tqx-vmdb" socket with one reference, or NULL with
 * the error in result. */
VmdbPipe *ZestroOnlineConnectVmdbPipe(ZestroResult *result, const char *configPath);

/* ---- The tree-database reads and writes of the generated online code ----
 * path is relative to the context's current path; tree-database codes. */

typedef struct ZestroBinary {
   uint8_t *data;     /* owned (free()) */
   uint64_t length;
} ZestroBinary;
typedef int (*ZestroOnlineVmdbReader)(VmdbCtx *ctx, const char *path, void *element);

int ZestroOnlineVmdbGetU32(VmdbCtx *ctx, const char *path, uint32_t *value);
int ZestroOnlineVmdbGetInt64(VmdbCtx *ctx, const char *path, int64_t *value);
int ZestroOnlineVmdbGetBool(VmdbCtx *ctx, const char *path, uint8_t *value);
/* *text: a new string ("" for a value-less node), NULL for no value. */
int ZestroOnlineVmdbGetString(VmdbCtx *ctx, const char *path, char **text);
/* NULL text unsets the node. */
int ZestroOnlineVmdbSetString(VmdbCtx *ctx, const char *path, const char *text);
int ZestroOnlineVmdbGetBinary(VmdbCtx *ctx, const char *path, ZestroBinary *out);
int ZestroOnlineVmdbSetBinary(VmdbCtx *ctx, const char *path, const void *data,
                              uint32_t length);
/* Every element "<path>/#<i>/val" through reader into a new array of
 * count elements of elementSize bytes (NULL for none); on a failure the
 * error and no array. */
int ZestroOnlineVmdbGetArray(VmdbCtx *ctx, const char *path, ZestroOnlineVmdbReader reader,
                             size_t elementSize, void **array, uint32_t *count);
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
/* Sends the transport's queued frames, waiting up to timeoutMs. */
void ZestroOnline_FlushTransport(ZestroOnline *handle, int timeoutMs);
/*
 * For a completion callback: the messages of the VM's answer it was handed,
 * for the callback to keep instead of copying them (a data answer can be a
 * megabyte of text).  Only an answer this handle made for the call, and
 * frees once the callback returns, gives them up; it keeps its other fields.
 * NULL for any other result.
 */
MsgList *ZestroOnline_TakeReplyMessages(const ZestroResult *result);
/*
 * Names the one completion callback that reads an error answer through its
 * message list alone, never its errMsg: a handle's error answers to it come
 * with the list escaped as always but errMsg NULL, rendered for nobody (a
 * guest file's packet makes a text of several hundred kilobytes).  Field
 * queries are answered as before.  NULL names none.  Returns the callback
 * named before.
 */
ZestroCallback ZestroOnline_SetListReader(ZestroCallback callback);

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

/* Hands a client connection (info, malloc'ed, the transport's from here on)
 * over to the VM process; info's completion gets the VM's answer.  FALSE
 * when it cannot be sent (the completion is then never called). */
bool ZestroOnline_SendConnection(ZestroOnline *handle, uint64_t sequence, const char *opId,
                                 const char *device, ZestroTransportHandoffInfo *info);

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
