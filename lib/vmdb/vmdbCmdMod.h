/*
 * The query command module of a database: one per database, started by
 * the first host-services instance on it; "/db/info/cmdEnabled" records
 * that the database has one.
 */
#ifndef VMDB_VMDBCMDMOD_H
#define VMDB_VMDBCMDMOD_H

#include "vmdb/vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VmdbCmdMod VmdbCmdMod;

/* 0 and the module, or -5 when the database has one already. */
int VmdbCmdMod_Init(VmdbCtx *ctx, VmdbPollOps *ops, VmdbCmdMod **module);
/* NULL is allowed. */
void VmdbCmdMod_Exit(VmdbCmdMod *module);

#ifdef __cplusplus
}
#endif

#endif
