/*
 * Field records in the VM's tree: the object's field subtree
 * "tqx/zestro/fields/<Object>/" below the VM's path, one node per field named
 * as the field, nested records as interior nodes, arrays as "<name>/#<i>/val"
 * (i in decimal from 0), message lists as the tree's "msgList" subtree.
 * Values are text: booleans "1"/"0", integers and enumerations in decimal,
 * doubles as the decimal of their IEEE-754 bit pattern, bytes as Base64.
 *
 * The copy (the client side, every VmdbCopy) and the writer (the VM side,
 * the stand-in's field subtrees) walk one generated record layout, so that
 * both always agree on the nodes.
 */
#ifndef ZESTROONLINE_ZESTROONLINEFIELDTREE_H
#define ZESTROONLINE_ZESTROONLINEFIELDTREE_H

#include "text/msgList.h"
#include "vmdb/vmdb.h"
#include "zestroOnline/zestroOnlineMethod.h"

#ifdef __cplusplus
extern "C" {

/* The bytes one element of a field takes in its record (a repeated
 * field's array holds elements of this size). */
size_t ZestroOnlineFieldElementSize(const ZestroOnlineFieldLayout *f);
#endif

/* The most elements an array of the peer's tree may have. */
#define ZESTRO_ONLINE_VMDB_MAX_ELEMENTS 65536

/*
 * A new record of layout read from the current path of ctx (the object's
 * field subtree), under the database lock; *out takes it on success.  A
 * negative code logs "VmdbCopy Failed: <text>", frees what was read and
 * leaves *out as it was.
 */
int ZestroOnlineVmdbCopyFields(VmdbCtx *ctx, const ZestroOnlineRecordLayout *layout, void **out);
/* Value arrays "<name>/#<i>/val" of the current path: *array (zero-filled,
 * malloc'ed) and *count; an empty array leaves both zero. */
int ZestroOnlineVmdbGetStringArray(VmdbCtx *ctx, const char *name, char ***array,
                                   uint64_t *count);
int ZestroOnlineVmdbGetU32Array(VmdbCtx *ctx, const char *name, int32_t **array,
                                uint64_t *count);
int ZestroOnlineVmdbGetInt64Array(VmdbCtx *ctx, const char *name, int64_t **array,
                                  uint64_t *count);

/*
 * Writes record below the current path of ctx: "_attached" first, then
 * every field (unset strings and bytes are unset, arrays replaced whole).
 * The caller holds the transaction that makes it one change.
 */
int ZestroOnlineVmdbWriteFields(VmdbCtx *ctx, const ZestroOnlineRecordLayout *layout,
                                const void *record);
/* The messages in order under "msgList/" of the current path. */
int ZestroOnlineVmdbSetMsgList(VmdbCtx *ctx, const MsgList *msgs);

/* ---- The tree road's field queries ---- */

/* The reply of a record the VM's tree completes (zestroOnlineInt.h); a
 * field registration is such a record. */
typedef void (*ZestroOnlineTreeReply)(void *record, const ZestroResult *result, VmdbCtx *ctx);
typedef struct ZestroOnlineFieldRegistration ZestroOnlineFieldRegistration;

typedef int (*ZestroOnlineVmdbCopyFn)(VmdbCtx *ctx, void **out);

/* The one-shot query (out set) or change registration (out NULL) of the
 * object name, over the handle's listener context. */
void ZestroOnlineQueryVmdbRun(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                              void **out, const char *name, ZestroOnlineVmdbCopyFn copy,
                              ZestroOnlineTreeReply fieldCb);
/* The same for an object whose one-shot query first asks the VM to refresh
 * its subtree ("<name>_Query" in the command array). */
void ZestroOnlineQueryVmdbDemandRun(ZestroOnline *handle, ZestroCallback callback,
                                    void *clientData, void **out, const char *name,
                                    ZestroOnlineVmdbCopyFn copy, ZestroOnlineTreeReply fieldCb);
/* The body of every FieldCb. */
void ZestroOnlineFieldCbRun(ZestroOnlineFieldRegistration *registration,
                            const ZestroResult *result, VmdbCtx *ctx, ZestroOnlineVmdbCopyFn copy);
/* The registrations of handle still waiting: each fires once with success
 * and is freed (the handle lost its VM). */
void ZestroOnlineFireFieldRegistrations(ZestroOnline *handle);
/* How many registrations of handle are waiting. */
uint32_t ZestroOnlineFieldRegistrationCount(ZestroOnline *handle);

#ifdef __cplusplus
}
#endif

#endif
