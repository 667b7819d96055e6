/*
 * Working copies of persistent handles (VMs, teams, devices): a second
 * handle of the same type whose writes are kept until it is saved.
 * changeState: 0 idle, 1 editing.  Locks: the original, then the copy.
 */
#ifndef CASTWELL_CASTWELLWORKINGCOPY_H
#define CASTWELL_CASTWELLWORKINGCOPY_H

#include <stdint.h>

#include "castwell/castwellHandle.h"
#include "castwell/castwellJob.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The handle is not a working copy being edited. */
#define TARN_E_NOT_A_WORKING_COPY     7004
#define TARN_E_ALREADY_A_WORKING_COPY 7005
#define TARN_E_SAVE_WARNINGS_POSTED   7006

/* Links copy as a working copy of original (0: a working copy without
 * one).  Creating, saving and discarding working copies come with the
 * VM's working-copy hooks. */
TarnError TQXI_MarkHandleAsWorkingCopy(TarnHandle original, TarnHandle copy, uint32_t options);
bool CastwellIsWorkingCopy(TarnHandle handle);

#ifdef __cplusplus
}
#endif

#endif
