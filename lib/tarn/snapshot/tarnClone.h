/*
 * Full and linked clones of a VM through the automation API.
 *
 * The copy itself is the snapshot library's; it runs on a thread of its own
 * (one per clone) so that the poll threads stay free.  A finished thread
 * puts its record on the list guarded by "globalCloneVMListLock" and
 * signals the clone event; a poll callback takes the records off and opens
 * the new VM, whose handle is the job's result handle.  A clone that fails
 * after the copy deletes the new VM again.
 */
#ifndef CASTWELL_CASTWELLCLONE_H
#define CASTWELL_CASTWELLCLONE_H

#include <stdint.h>

#include "tarn/handles/tarnHandle.h"
#include "tarn/handles/tarnJob.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TarnVM_Clone's clone types and options (bit set). */
#define TARN_CLONETYPE_FULL   0
#define TARN_CLONETYPE_LINKED 1
#define TARN_CLONE_OPTION_REPLACE   0x1u   /* replace existing files (linked clones) */
#define TARN_CLONE_OPTION_NO_RECORD 0x2u   /* do not record the parent relation */

/* snapshot: a powered-off snapshot of this VM (the VM itself may run), or
 * 0 for the current state of a powered-off VM.  propertyList (0: none)
 * may hold TARN_PROPERTY_VM_NAME.  A full clone with
 * TARN_CLONE_OPTION_REPLACE is refused with TARN_E_NOT_SUPPORTED. */
TarnHandle TarnVM_Clone(TarnHandle vmHandle, TarnHandle snapshot, int32_t cloneType,
                        const char *destConfigPath, uint32_t options, TarnHandle propertyList,
                        TarnEventProc callback, void *clientData);
/* A linked clone of snapshot uid; the clone is neither fixed up nor opened. */
TarnHandle TarnVM_CreateLinkedClone(TarnHandle vmHandle, int32_t snapshotUID, uint32_t options,
                                    void *reserved, const char *destConfigPath,
                                    const char *displayName, TarnEventProc callback,
                                    void *clientData);
/* Copies the source's XML back-link file beside the clone and points the
 * clone's configuration at it; success when the source has none. */
TarnError CastwellCloneCastwellVMFiles(const char *sourcePath, const char *destPath,
                                       struct KeySafeUserRing *ring);
TarnError TarnVMInitGlobalCloneState(void);
void TarnVMExitGlobalCloneState(void);

#ifdef __cplusplus
}
#endif

#endif
