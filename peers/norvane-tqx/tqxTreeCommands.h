/*
 * Commands in the VM's tree: a client without a transport connection writes
 * a method call as a command element "tqx/zestro/cmd/##/" of the VM tree
 * ("op" the request name "<Object>_<Method>", the arguments under
 * "op/<request>/in/", "status" "inProgress", one transaction).  The
 * stand-in runs it as it runs an RPC (TqxDispatch_Run) and answers in the
 * element: progress under "status/inProgress/", then "status" "done" or
 * "error" ("status/error/errCode", "status/error/errMsg"), the messages in
 * order under "msgList/".  A request the registry does not know, or with an
 * argument the tree cannot hold, is answered with an error.
 */
#ifndef NORVANE_TQX_TQXTREECOMMANDS_H
#define NORVANE_TQX_TQXTREECOMMANDS_H

#include "vmdb/vmdb.h"

/* Serves the command elements of the VM at vmPath of db; FALSE (logged)
 * when it cannot watch them. */
bool TqxTree_Serve(VmdbDb *db, const char *vmPath);
void TqxTree_Stop(void);

#endif
