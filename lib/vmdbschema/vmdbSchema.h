/*
 * The VM tree: the schema of the per-VM state, requests and commands that
 * the VM process, the host services and the Zestro clients exchange through
 * a tree database, and the shared builders it is made of.
 *
 * Every function takes a declaration context (vmdb/vmdb.h), declares its
 * nodes below the context's declaration path at its current level, leaves
 * the depth as it found it and returns the context's status (sticky: after
 * a failed step every later step does nothing).  VmdbSchema_DeclVM expects a
 * fresh context (path "/", depth 0, flags of level 0 set to 1, status 0) and
 * answers -1 when the depth is not back at 0 at its end; the database is for
 * use only when its answer is not negative.  Declaring the tree a second
 * time into one database changes nothing (every node step answers 1).
 *
 * Flags the builders leave changed: VmdbSchema_DeclStatus sets the calling
 * level to 1 after `cancel` and `user`; VmdbSchema_DeclReqVal sets it to 7.
 * Every other builder leaves the level's flags as it found them.
 *
 * Secrets that peers write but no database may send on (passwords, key
 * rings, the key-locator cache request, the answer data of a message) are
 * declared with flags 6; their consumers unset them after use.  Key material
 * kept by the configuration (data-file keys, encryption type, the remote
 * display's key) is declared 0, and 6 in a request copy.
 */
#ifndef VMDBSCHEMA_VMDBSCHEMA_H
#define VMDBSCHEMA_VMDBSCHEMA_H

#include "vmdb/vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The whole VM tree: "/access/" and "/vm/#/". */
int VmdbSchema_DeclVM(VmdbDeclCtx *ctx);

/* Shared builders of the tree database. */
int VmdbSchema_DeclStatus(VmdbDeclCtx *ctx);
int VmdbSchema_DeclMsgList(VmdbDeclCtx *ctx);
/* Below a state node whose `val` is declared: `req/#` with a copy of `val`
 * (flags 7, 6 for nodes `val` keeps local), its progress nodes, and the
 * cross reference `new` to "../req/#". */
int VmdbSchema_DeclReqVal(VmdbDeclCtx *ctx);
int VmdbSchema_DeclProgress(VmdbDeclCtx *ctx);
int VmdbSchema_DeclEvent(VmdbDeclCtx *ctx);
int VmdbSchema_DeclFileOps(VmdbDeclCtx *ctx);
int VmdbSchema_DeclFileAccess(VmdbDeclCtx *ctx);

/* The display builders. */
int VmdbSchema_DeclMKSRemoteDisplay(VmdbDeclCtx *ctx);
int VmdbSchema_DeclMKS(VmdbDeclCtx *ctx);

/* Pieces of the VM tree used in more than one place. */
int VmdbSchema_DeclConfigOptions(VmdbDeclCtx *ctx);
int VmdbSchema_DeclKeyValueList(VmdbDeclCtx *ctx);
int VmdbSchema_DeclExecStateFlags(VmdbDeclCtx *ctx);
int VmdbSchema_DeclConnectState(VmdbDeclCtx *ctx);
int VmdbSchema_DeclCfgStateInput(VmdbDeclCtx *ctx);
int VmdbSchema_DeclPolicyState(VmdbDeclCtx *ctx);
int VmdbSchema_DeclDiskThroughputOps(VmdbDeclCtx *ctx);
int VmdbSchema_DeclSnapshotOps(VmdbDeclCtx *ctx);
int VmdbSchema_DeclVMOps(VmdbDeclCtx *ctx);
int VmdbSchema_DeclToolsState(VmdbDeclCtx *ctx);
int VmdbSchema_DeclGuestInfo(VmdbDeclCtx *ctx);
int VmdbSchema_DeclUsbDeviceInfo(VmdbDeclCtx *ctx);
int VmdbSchema_DeclSmartCardOp(VmdbDeclCtx *ctx);
/* Below `tqx/zestro`: the device command array `cmd/##` (its `op` one-of
 * holds every device's commands, flags 7 from "##" down) and one state node
 * per device below `fields`.  The device functions are generated from the
 * Zestro object model (vmdbschema/deviceSchemas.h in the build tree). */
int VmdbSchema_DeclDevices(VmdbDeclCtx *ctx);
/* The status of a device command element and its message list. */
int VmdbSchema_DeclOpStatus(VmdbDeclCtx *ctx);

#ifdef __cplusplus
}
#endif

#endif
