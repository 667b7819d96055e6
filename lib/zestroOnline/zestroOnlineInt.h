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

#ifdef __cplusplus
}
#endif

#endif
