/*
 * The host services' "createVM" command as the automation API runs it on
 * the caller's thread.  A minimal stand-in until the command is built: it
 * creates nothing and answers -3.
 */
#ifndef VMHOSTSVCS_VMHSCREATEVMMINIMAL_H
#define VMHOSTSVCS_VMHSCREATEVMMINIMAL_H

#include "vmdb/vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*VMHSCreateProgressFn)(void *data, int percent);

/* A tree-database code: 0, or negative. */
int VMHSCreateVMWithDisks(VmdbCtx *ctx, const char *prefix, VMHSCreateProgressFn progress,
                          void *progressData);

#ifdef __cplusplus
}
#endif

#endif
