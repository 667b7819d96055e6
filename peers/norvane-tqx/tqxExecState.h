/*
 * Exec-state requests in the stand-in's tree: a client that writes
 * "tqx/execState/new" (the path of a "tqx/execState/req/#<m>/" element,
 * the part from "tqx/" on read against the stand-in's VM path) has the
 * request's "val" carried out by the power simulation (tqxPower.h):
 * "poweredOn" powers on ("param/startPaused"), "poweredOff" with
 * "param/reset" true resets, "poweredOff" powers off, "suspended" and
 * "fastSuspended" suspend.  The request's "status" becomes "done", or
 * "error" with "status/error/id" and "status/error/text"; "new" is unset.
 * After "done" of an off or suspend request the process closes its
 * connections and ends.  A request already on target ("poweredOn" of a
 * running VM) ends "done".  A request for the state named by
 * TqxExecState_DropRequestsFor is carried out, then its element and "new"
 * are removed without a status.
 */
#ifndef NORVANE_TQX_TQXEXECSTATE_H
#define NORVANE_TQX_TQXEXECSTATE_H

#include <string>

#include "vmdb/vmdb.h"
#include "zestroOffline/zestroOffline.h"

/* Watches "tqx/execState/new" on ctx (which stands at the VM path). */
int TqxExecState_Init(VmdbCtx *ctx, ZestroOffline *offline);
/* "" (the default): none is dropped. */
void TqxExecState_DropRequestsFor(const std::string &state);
/* The context's callback for the watch (clientData is its marker). */
void TqxExecState_Changed(void *ctxData, void *clientData, const VmdbChange *changes);

#endif
