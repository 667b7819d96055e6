/*
 * The command protocol of the host services, shared by every command
 * array they serve ("/host2/#_client/.../cmd/##", "/vm/#<id>/cmd/##").
 *
 * A client makes an element of "<base>cmd/##" (Vmdb_NewArrayIndex), sets
 * "op" to an operation name and writes the inputs under "op/<name>/in/" in
 * one transaction, then watches "status": empty while queued, "inProgress"
 * (percentDone, statusMessage), then "done" (warningsPosted) or "error"
 * (errCode, errMsg).  "cancel" true asks a handler that accepts it to stop
 * at its next progress point.  An element whose name carries a client tag
 * ("##" and "_") is removed from this database after its final status;
 * other elements stay until the client unsets them.
 *
 * A registry watches the "op" of every array that has a registration and
 * runs the handler of a committed "op" inline on the poll thread (callbacks
 * of the registry held meanwhile) or on a worker thread with a context of
 * its own.  Commands written under a subtree mounted from a peer are the
 * peer's to serve.  A handler ends its command with the status writers.
 */
#ifndef VMHOSTSVCS_VMHSCMD_H
#define VMHOSTSVCS_VMHSCMD_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VMHSCmdReg VMHSCmdReg;

/* opPath: the command's absolute op path "<base>cmd/#<n>/op/<name>/"; the
 * context stands there when the handler starts. */
typedef void (*VMHSCmdFn)(VmdbCtx *ctx, const char *opPath);
typedef void (*VMHSCmdDataFn)(VmdbCtx *ctx, const char *opPath, void *clientData);

typedef struct VMHSCmdHandler {
   bool withData;
   VMHSCmdFn fn;
   VMHSCmdDataFn dataFn;
   void *clientData;
} VMHSCmdHandler;

/* Status kinds of VMHSCmdSetStatus. */
#define VMHS_STATUS_ERROR      0
#define VMHS_STATUS_DONE       1
#define VMHS_STATUS_INPROGRESS 2

/* The result of a threaded command refused for the thread limit. */
#define VMHS_MSG_TOO_MANY_CONCURRENT                                                      \
   "@&!*@*@(msg.vmhs.tooManyConcurrent)Too many concurrent operations in progress. Retry " \
   "the operation later."

int VMHSCmdReg_Create(VmdbCtx *ctx, VMHSInstance *instance, VMHSCmdReg **registry);
void VMHSCmdReg_Destroy(VMHSCmdReg *registry);
int VMHSCmdReg_SetCurrentPath(VMHSCmdReg *registry, const char *path);
/* opPath names the operation inside an array pattern, relative to the
 * registry's current path or absolute ("util/vm/cmd/##/op/deleteVM").
 * -7 when the name is registered already in that array. */
int VMHSCmdReg_Register(VMHSCmdReg *registry, const char *opPath, VMHSCmdFn fn, bool threaded);
int VMHSCmdReg_RegisterWithData(VMHSCmdReg *registry, const char *opPath, VMHSCmdDataFn fn,
                                bool threaded, void *clientData);
/* 1 when nothing is registered there, 0 when removed. */
int VMHSCmdReg_Unregister(VMHSCmdReg *registry, const char *opPath);
/* Registers VMHSCbNotImplemented (inline) for every operation the schema
 * declares under the arrays below path that has no handler yet. */
int VMHSCmdReg_RegisterUnserved(VMHSCmdReg *registry, const char *path);

/* The handler of a declared operation nobody serves: -3 "Not implemented". */
void VMHSCbNotImplemented(VmdbCtx *ctx, const char *opPath);

/* Status writers: the context may stand anywhere, opPath is absolute.
 * A write that meets stale data (-20, a client writing the same nodes) is
 * retried up to five times, then logged and given up. */
int VMHSCmdSetStatus(VmdbCtx *ctx, const char *opPath, int kind, int code, const char *message,
                     int32_t percent);
int VMHSCmd_SetDone(VmdbCtx *ctx, const char *opPath, bool warningsPosted);
int VMHSCmd_SetError(VmdbCtx *ctx, const char *opPath, int code, const char *format, ...)
#if defined(__GNUC__)
   __attribute__((format(printf, 4, 5)))
#endif
   ;
int VMHSCmd_SetProgress(VmdbCtx *ctx, const char *opPath, int32_t percent);
int VMHSCmd_SetStatusMessage(VmdbCtx *ctx, const char *opPath, const char *message);
/* End a command from outside its handler: only an "inProgress" (or empty)
 * status changes. */
int VMHSSetCmdResult(VmdbCtx *ctx, const char *opPath, int code, const char *message);
int VMHSSetCmdResultNoMsg(VmdbCtx *ctx, const char *opPath, int code);
int VMHSSetReqStatus(VmdbCtx *ctx, const char *reqPath, int code, const char *message);
int VMHSSetJobStatus(VmdbCtx *ctx, const char *jobPath, int code, const char *message);

/* Progress for the disk library: the context stands at the op path.  TRUE
 * to go on, FALSE once "cancel" is true.  A maximum of 0 reports 0%. */
bool VMHSDiskLibProgressFunc(void *ctx, uint64_t position, uint64_t maximum);

typedef struct VMHSStep {
   int32_t steps;
   int32_t current;
   void (*progress)(void *clientData, int32_t percent);
   void *clientData;
} VMHSStep;
bool VMHSStepProgress(void *step, uint64_t position, uint64_t maximum);
/* The output callback of VMHSHostExecWithTimeout that never asks for a kill. */
bool VMHSAlwaysContinue(const char *buffer, ssize_t length, void *clientData);

/* TRUE when a device of the raw-disk type is present. */
bool VMHSHasRawDisk(Dictionary *dict, const char *prefix, int controllers, int units,
                    bool ignoreControllerPresence);

#ifdef __cplusplus
}
#endif

#endif
