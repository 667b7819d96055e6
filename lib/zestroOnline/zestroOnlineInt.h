/*
 * The online core's own side of the connection state: the one place that
 * changes it.  A change is reported to the offline handle (which stops
 * trusting its loaded configuration while the VM runs and reloads it when
 * the VM is back in state 0) and then to every state listener, under the
 * handle's lock, with the result of the change.
 */
#ifndef ZESTROONLINE_ZESTROONLINEINT_H
#define ZESTROONLINE_ZESTROONLINEINT_H

#include "lock/userlock.h"
#include "zestroOnline/zestroOnline.h"

#ifdef __cplusplus
extern "C" {
#endif

/* result (never NULL) may gain the offline handle's messages. */
void ZestroOnlineSetConnectionState(ZestroOnline *handle, int32_t state, ZestroResult *result);

/* Completes a call that would need a VM process: the null-client error
 * without a handle, else "Command not implemented."; returns FALSE. */
bool ZestroOnlineCompleteUnreachable(ZestroOnline *handle, ZestroCallback callback,
                                     void *clientData);

/* Finishes a transport start once the wait for START ended (the transport
 * queued it on the poll loop); drops the start's handle reference. */
void ZestroOnlineTransportStarted(ZestroTransport *transport, ZestroOnline *handle,
                                  ZestroResult *result, ZestroCallback completion,
                                  void *clientData);

/* Whether a command answered "msg.zestro.migrationSuccess". */
bool ZestroOnlineGetMigrated(ZestroOnline *handle);
ZestroTransport *ZestroOnlineGetTransport(ZestroOnline *handle);
MXUserRecLock *ZestroOnlineGetLock(ZestroOnline *handle);

/* "zestro.startTimeoutMs": how long a new VM process has to answer. */
int ZestroOnlineStartTimeoutMs(void);

/* What a VM process is started with. */
typedef struct KeyLocatorState KeyLocatorState;
typedef struct ZestroExecArgs {
   bool detach, ui, instance;
   const char *binary;
   const char *const *argList;      /* NULL-terminated, may be NULL */
   const char *configPath;
   const char *kind;                /* "transport" or "duplex" */
   const uint8_t *secret;
   uint8_t secretLength;
   KeyLocatorState *keyState;       /* exported ("-K") for "transport" only; may be NULL */
} ZestroExecArgs;

/* Starts the VM process: the parent's socket end and the standard-error
 * read end are handed out; pid NULL detaches the process.  FALSE with the
 * error in result, and nothing left running. */
bool ZestroExecTQXExCommon(const ZestroExecArgs *args, int *sock, FileIODescriptor *errPipe,
                           int32_t *pid, ZestroResult *result);

/* ---- The tree-database side of a handle (zestroOnlineVmdb.cc) ---- */

typedef struct ZestroOnlineVmdb ZestroOnlineVmdb;

/* A handle with its lock and no way to a VM yet (reference count 1). */
ZestroOnline *ZestroOnlineAllocHandle(ZestroOffline *offline);
ZestroOnlineVmdb *ZestroOnlineGetVmdb(ZestroOnline *handle);
void ZestroOnlineSetVmdb(ZestroOnline *handle, ZestroOnlineVmdb *vmdb);
/* At the last release: the contexts and the poll table. */
void ZestroOnlineVmdbDestroy(ZestroOnlineVmdb *vmdb);
bool ZestroOnlineVmdbIsConnected(ZestroOnlineVmdb *vmdb);
/* Starts the unmount; FALSE when the handle was not connected. */
bool ZestroOnlineDisconnect(ZestroOnline *handle);
void ZestroOnlineVmdbConnectLocal(ZestroOnline *handle, ZestroCallback callback,
                                  void *clientData, const char *path);
/* Keeps a completion until the VM goes away (the caller holds the lock):
 * one that waits for shutdown gets the end's result, any other its own
 * result (NULL: success).  FALSE when the handle is not connected. */
bool ZestroOnlineVmdbQueueDeferred(ZestroOnline *handle, ZestroCallback callback,
                                   void *clientData, bool waitForShutdown,
                                   const ZestroResult *result);

#ifdef __cplusplus
}
#endif

#endif
