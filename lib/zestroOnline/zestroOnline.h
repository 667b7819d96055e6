/*
 * The online handle: the client side of one running VM process, reached over
 * its Zestro transport or its vmdb tree.  It holds one reference of the VM's
 * offline handle, a connection state (0 offline, 1 launching, 2 connecting,
 * 3 online, 4 disconnecting) and the listeners told of every change of it.
 *
 * This build has no transport, no vmdb tree and no process launch yet: a
 * handle stays in state 0, no VM process is ever found alive, and every
 * call that would reach a VM process completes through its callback with
 * "Command not implemented.".  So every command takes its offline path.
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

/* How the VM process is started. */
typedef struct ZestroOnlineStartOptions {
   bool reserved0;
   bool reserved1;
   bool paused;                  /* "-P" */
   bool keepStdio;               /* "-s" "tqx.stdio.keep=TRUE" */
   bool autoAnswer;              /* "-s" "msg.autoAnswer=TRUE" */
   const char *const *extraArgs; /* further process arguments, or NULL */
   uint32_t numExtraArgs;
   const char *schedGroup;       /* "-s" "sched.group=<text>" when not NULL */
   const char *schedGroupExtra;  /* not read by the start routine */
   const void *data;             /* no data block: NULL */
   size_t dataLength;
} ZestroOnlineStartOptions;

/* A new handle (reference count 1) holding its own reference of offline;
 * transport NULL and flags 0 for the local client.  Never NULL. */
ZestroOnline *ZestroOnlineNewWithTransport(ZestroTransport *transport, ZestroOffline *offline,
                                           int32_t flags);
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
/* Starts the VM process and connects to it; reports through callback. */
void ZestroOnline_StartAndConnect(ZestroOnline *handle, ZestroCallback callback,
                                  void *clientData, void *extra, bool launchFlag1,
                                  bool launchFlag2, const ZestroOnlineStartOptions *options);

#ifdef __cplusplus
}
#endif

#endif
