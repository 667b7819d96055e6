/*
 * The Zestro class record of a VM handle: a copy of the local VM class
 * record whose power, snapshot and per-command slots send the VM-level
 * commands as Zestro remote calls on the VM's online handle instead of
 * automation requests.  Every remote call carries the operation's cookie
 * as its client data; a completion whose operation is gone does nothing.
 */
#ifndef CASTWELL_CASTWELLZESTROOPS_H
#define CASTWELL_CASTWELLZESTROOPS_H

#include "tarn/handles/tarnAsyncOp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ZestroResult;

/* Builds the record once from the local one (66 slots). */
void TarnZestro_InitVMClassOps(void *const *localClassRecord);
/* The record, or NULL before it is built. */
void *const *TarnZestro_GetVMClassOps(void);

/* Slot 24: power off (opcode 1), reset (2) or suspend (3). */
void TarnZestroPowerOp(CastwellAsyncOp *op);
/* Slot 27: take a snapshot of a running VM. */
void TarnZestroSnapshotTake(CastwellAsyncOp *op);
/* Slot 51: suspend and resume. */
void TarnZestroSuspendAndResume(CastwellAsyncOp *op);
/* Slot 55: consolidate the snapshots of a VM that is not running. */
void CastwellAsyncOp_ConsolidateOfflineVmSnapshot(CastwellAsyncOp *op);
/* Slot 65: write a variable of type 1 (guest) or 2 (configuration). */
void CastwellAsyncOp_VMVariableWrite(CastwellAsyncOp *op);

/* Completions (client data: the operation's cookie). */
void ZestroCmdCallbackCompleteAsyncOp(void *cookie, const struct ZestroResult *result);
void ZestroPowerOpCompleteAsyncOp(void *cookie, const struct ZestroResult *result);
void ZestroResetCompleteAsyncOp(void *cookie, const struct ZestroResult *result);
/* client data: the poll's cookie holder, freed when the poll ends. */
void ZestroResetPollPowerState(void *holder, const struct ZestroResult *result);
void ZestroSnapshotTakeCompleteAsyncOp(void *cookie, const struct ZestroResult *result);
void ZestroCmdCallbackBeginBatch(void *cookie, const struct ZestroResult *result);
void ZestroCmdCallbackCommitBatch(void *cookie, const struct ZestroResult *result);
void ZestroCmdCallbackHotAddDevice(void *cookie, const struct ZestroResult *result);

#ifdef __cplusplus
}
#endif

#endif
