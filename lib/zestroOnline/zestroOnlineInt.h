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
#include "zestroOnline/zestroOnlineFieldTree.h"
#include "zestroOnline/zestroOnlineMockup.h"
#include "zestroTransport/zestroTransport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* result (never NULL) may gain the offline handle's messages. */
void ZestroOnlineSetConnectionState(ZestroOnline *handle, int32_t state, ZestroResult *result);

/* ---- The roads of the remote methods and field queries ---- */

typedef struct VmdbCtx VmdbCtx;
typedef struct VmdbChange VmdbChange;
typedef struct ZestroOnlinePendingQuery ZestroOnlinePendingQuery;

/* A handle without a transport (reference count 1): a mockup handle, or a
 * tree-database handle once ZestroOnlineSetTreeContext gave it its
 * commands context. */
ZestroOnline *ZestroOnlineNewBare(ZestroOffline *offline, bool mockup);
bool ZestroOnlineIsMockup(ZestroOnline *handle);
/* The handle's offline handle, no reference taken. */
ZestroOffline *ZestroOnlineGetOffline(ZestroOnline *handle);
/* The tree road: the context the commands are written through (its change
 * callback becomes ZestroOnlineRpcDemux) and the VM's path in the tree;
 * the handle is connected while it also is in state 3.  NULL detaches. */
void ZestroOnlineSetTreeContext(ZestroOnline *handle, VmdbCtx *cmdCtx, const char *vmPath);
/* Under the handle's lock. */
VmdbCtx *ZestroOnlineGetCmdCtx(ZestroOnline *handle, const char **vmPath);
/*
 * The head of every record that a change of the VM's tree completes: a
 * remote method's command, a field registration.  reply gets every report
 * (the record, the result, a context on the handle's database or NULL);
 * callback and clientData are the caller's.  Records are zero-filled heap
 * blocks freed with free().
 */
typedef struct ZestroOnlineTreeRequest {
   ZestroOnline *handle;            /* a reference */
   ZestroOnlineTreeReply reply;
   ZestroCallback callback;
   void *clientData;
   /* A command's element (absolute, its buffer in the record), whose
    * "status/" the record watches; NULL for a field registration. */
   const char *element;
} ZestroOnlineTreeRequest;

/* A field registration, or a one-shot query completed by a command. */
typedef struct ZestroOnlineFieldRegistration {
   ZestroOnlineTreeRequest head;
   uint8_t oneShot;                 /* 1: a change registration */
   char fieldPath[VMDB_PATH_SIZE];  /* absolute: the watched subtree */
   char cmdPath[VMDB_PATH_SIZE];    /* absolute; a one-shot query's command only */
   void **out;                      /* NULL for a change registration */
} ZestroOnlineFieldRegistration;

/* The commands context's change callback (a VmdbCallbackFn, the record as
 * client data): progress reports and the final status of a command's
 * "status"; a final answer the VM defers ("msg.zestro.migrationSuccess",
 * "msg.zestro.waitForShutdown" first) is kept until the VM goes away. */
void ZestroOnlineRpcDemux(void *ctxData, void *clientData, const VmdbChange *changes);
/* The listener context's change callback: the registration's reply with a
 * success and a fresh context. */
void ZestroOnlineListenerDemux(void *ctxData, void *clientData, const VmdbChange *changes);
/* A zero-filled record of size bytes (at least the head) with a handle
 * reference, reply and clientData set. */
void *ZestroOnlineNewRequest(size_t size, ZestroOnline *handle, ZestroOnlineTreeReply reply,
                             void *clientData);
/* Removes the registration's watch of fieldPath from the listener context,
 * drops its handle reference and frees it; NULL is ignored. */
void ZestroOnlineUnregisterAndFree(ZestroOnlineFieldRegistration *registration);
/* The context field registrations watch through (its callback is
 * ZestroOnlineListenerDemux) and the VM's path; NULL for a handle without
 * one.  Under the handle's lock. */
VmdbCtx *ZestroOnlineGetListenerCtx(ZestroOnline *handle, const char **vmPath);
/* A context for a reply (nothing copied), cloned from the listener context
 * or else from the commands context; NULL with the code.  Under the lock. */
VmdbCtx *ZestroOnlineNewReplyCtx(ZestroOnline *handle, int *code);
/* A command answered "msg.zestro.migrationSuccess"; under the lock. */
void ZestroOnlineSetMigrated(ZestroOnline *handle);
/*
 * Links a request (a query when query is set: its unpacker answers) on the
 * pending ring (NOTIFY: the notifications ring, all-ones sequence) and
 * sends its frame, all under the handle's lock; a one-shot request takes
 * the next sequence even when it cannot be sent.  FALSE, the ring as it
 * was and nothing called, when the handle is not connected or the frame
 * does not go out.
 */
bool ZestroOnlineLinkAndSend(ZestroOnline *handle, uint32_t opcode, const char *device,
                             const char *command, const void *data, size_t dataLength,
                             ZestroCallback callback, void *clientData,
                             ZestroOnlinePendingQuery *query);
/* As ZestroOnlineLinkAndSend for a request, its dataLength bytes written by
 * fill into the frame; the frame's wipe spares the data's [spareFrom,
 * spareTo). */
bool ZestroOnlineLinkAndSendFilled(ZestroOnline *handle, uint32_t opcode, const char *device,
                                   const char *command, size_t dataLength,
                                   ZestroTransportFillFn fill, void *fillData, size_t spareFrom,
                                   size_t spareTo, ZestroCallback callback, void *clientData);
/* As ZestroOnlineLinkAndSend for a request whose data is the count pieces,
 * sent from where they lie. */
bool ZestroOnlineLinkAndSendGathered(ZestroOnline *handle, uint32_t opcode, const char *device,
                                     const char *command, const struct iovec *pieces,
                                     int count, ZestroCallback callback, void *clientData);
/* Adds a command to (or removes it from) the commands a lost tree
 * completes with an error. */
void ZestroOnlineTrackCommand(ZestroOnlineTreeRequest *command, bool add);
/* Completes every command of handle still waiting in the tree with the
 * error text (the tree context goes away). */
void ZestroOnlineFailCommands(ZestroOnline *handle, const char *text);
/* Drops the query's handle reference and frees it. */
void ZestroOnlineFreePendingQuery(ZestroOnlinePendingQuery *query);
/* The null-client error through callback (when set). */
void ZestroOnlineFailNullClient(ZestroCallback callback, void *clientData);

/* ---- The mockup client ---- */

/* The offline handle's mockupState, under its lock. */
int32_t ZestroMockupGetPowerState(ZestroOnline *handle);
void ZestroMockupSetPowerState(ZestroOnline *handle, int32_t value);
bool ZestroMockupDisconnect(ZestroOnline *handle);
/* The mockup query common to the objects: the offline query into a new
 * client record (out NULL: a registration, which never completes). */
struct ZestroOnlineObject;
void ZestroMockupQueryRun(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                          void **out, const struct ZestroOnlineObject *object);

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
   bool configPathResolved;         /* configPath is already File_FullPath's answer */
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
