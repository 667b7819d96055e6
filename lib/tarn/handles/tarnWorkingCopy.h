/*
 * Working copies of persistent handles (VMs, teams, devices): a second
 * handle of the same type with a private copy of the XML document, a tree
 * context inside a transaction and a copy of the property cache.  Writes go
 * to the copy; saving runs a state machine (changeState) that commits the
 * edits through the type's slots, copies the document into the original,
 * lets the type reload, writes the file and completes a job.
 *
 * changeState: 0 idle, 1 editing, 2 save requested, 3 committing, 5 and 4
 * the two VM back-end steps, 6 the original's file written, 7 the type's
 * final step done.  Locks: the copy, then its original.
 */
#ifndef CASTWELL_CASTWELLWORKINGCOPY_H
#define CASTWELL_CASTWELLWORKINGCOPY_H

#include <stdint.h>

#include "tarn/handles/tarnHandle.h"
#include "tarn/handles/tarnJob.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The handle is not a working copy being edited. */
#define TARN_E_NOT_A_WORKING_COPY     7004
#define TARN_E_ALREADY_A_WORKING_COPY 7005
#define TARN_E_SAVE_WARNINGS_POSTED   7006

#define TARN_COMMAND_CREATE_WORKING_COPY 55

TarnHandle Tarn_CreateWorkingCopy(TarnHandle handle, uint32_t options, TarnEventProc proc,
                                  void *clientData);
/* options: 0 a shared copy (one per original), 1 read-only, other values
 * private copies sharing the original's document. */
TarnError TQXI_CreateLocalWorkingCopyOfHandle(TarnHandle handle, uint32_t options,
                                              void *argument, CastwellHandleState *parent,
                                              TarnHandle *out);
/* Links copy as a working copy of original (0: a copy without one). */
TarnError TQXI_MarkHandleAsWorkingCopy(TarnHandle original, TarnHandle copy, uint32_t options);
TarnError Tarn_DiscardWorkingCopy(TarnHandle handle);
TarnHandle Tarn_SaveWorkingCopy(TarnHandle handle, TarnEventProc proc, void *clientData);
/* options bit 0: fail (7006) when warnings were posted. */
TarnHandle Tarn_SaveWorkingCopyEx(TarnHandle handle, uint32_t options, TarnEventProc proc,
                                  void *clientData);
void TQXI_ContinueHandleAsyncSave(CastwellHandleState *copy, TarnError err);
TarnError CastwellSubscribeToJobCompletion(CastwellHandleState *copy);
TarnHandle CastwellGetOriginalHandle(TarnHandle handle);
bool CastwellIsWorkingCopy(TarnHandle handle);
TarnError Tarn_MakeHandlePersistent(TarnHandle handle, const char *pathName);

#ifdef __cplusplus
}
#endif

#endif
