/*
 * Consolidating a VM's disks through the API: the running VM's process
 * merges its own chains; a powered-off VM is consolidated in process on
 * its configuration by the snapshot library, and reloaded afterwards.
 */
#ifndef CASTWELL_CASTWELLCONSOLIDATE_H
#define CASTWELL_CASTWELLCONSOLIDATE_H

#include <stdint.h>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnJob.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Request flag of a request that may run long in the VM process. */
#define TARN_REQUEST_FLAG_LONG_RUNNING 0x20u

TarnHandle TarnVM_ConsolidateDisks(TarnHandle vmHandle, uint32_t options,
                                   TarnEventProc callback, void *clientData);
/* The in-process step of a powered-off VM's consolidation. */
void CastwellExecuteConsolidateSnapshot(CastwellAsyncOp *op);

#ifdef __cplusplus
}
#endif

#endif
