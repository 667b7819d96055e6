/*
 * The query command module of a database: one per database, started by
 * the first host-services instance on it; "/db/info/cmdEnabled" records
 * that the database has one.  A client writes "query" into the "op" of an
 * element of "/db/info/cmd/##" with "op/query/in/searchPath", an optional
 * "op/query/in/filter" (vmdbQuery.h) and "op/query/in/tuplePath/#<k>"
 * paths; the module writes "op/query/out/match/#<m>/path" (m from 1, in
 * hexadecimal) with "tupleValue/#<k>" for each match, and ends the entry
 * with "status" "done", or "error" and "status/error/errCode" (-1 a
 * syntax error, -6 an op other than "query").  The query runs on a context
 * of the identity that wrote the "op", so it sees only what that client
 * may read.
 */
#ifndef VMDB_VMDBCMDMOD_H
#define VMDB_VMDBCMDMOD_H

#include "vmdb/vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VmdbCmdMod VmdbCmdMod;

/* 0 and the module, or -5 when the database has one already (also when
 * another writer claimed it meanwhile), -7 without memory. */
int VmdbCmdMod_Init(VmdbCtx *ctx, VmdbPollOps *ops, VmdbCmdMod **module);
/* NULL is allowed. */
void VmdbCmdMod_Exit(VmdbCmdMod *module);
/* The module context's callback (ctxData: the module). */
void VmdbCmdModCallback(void *ctxData, void *clientData, const VmdbChange *list);

#ifdef __cplusplus
}
#endif

#endif
