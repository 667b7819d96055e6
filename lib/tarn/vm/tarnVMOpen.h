/*
 * Opening VM handles and what the open needs: the VM class record's
 * generic slots, the back-link document paths, the Halbren back end's
 * OpenVM and the VM property hooks.
 */
#ifndef CASTWELL_CASTWELLVMOPEN_H
#define CASTWELL_CASTWELLVMOPEN_H

#include <stdint.h>

#include "tarn/handles/tarnHandle.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/vm/tarnVM.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafeUserRing;

/* The Halbren open sets these features: named snapshots, shared folders,
 * hardware changes and the hardware version change. */
#define CASTWELL_VM_FEATURES_HALBREN 0xF
/* Internal open-option bit: the open job holds a reference on the VM
 * handle, which the open's completion gives back. */
#define CASTWELL_VMOPEN_REFERENCE_HELD 0x80000000u

CastwellVM *CastwellVMOfHandle(TarnHandle handle);
CastwellHandleState *CastwellAllocateVMHandle(CastwellHandleState *hostState, CastwellVM **out);
TarnHandle TarnVM_Open(TarnHandle host, const char *configPath, TarnEventProc callbackProc,
                       void *clientData);
TarnHandle TarnVM_OpenWithOptions(TarnHandle host, const char *configPath, uint32_t options,
                                  TarnHandle propertyList, TarnEventProc callbackProc,
                                  void *clientData);
/* Creates the VM's configuration (version 8, hardware 21 unless the list
 * says otherwise) and opens it without connecting. */
TarnHandle TarnVM_Create(TarnHandle host, const char *configPath, uint32_t options,
                         TarnHandle propertyList, TarnEventProc callbackProc, void *clientData);
TarnHandle TarnVM_OpenImpl(TarnHandle host, const char *configPath, uint32_t options,
                           void *zestroOffline, const char *preOpenedVmdbPath,
                           int32_t reservedInt, void *reservedPointer, TarnHandle propertyList,
                           TarnHandle job);
void CastwellVMFinishOpenEx(CastwellVM *vm, TarnError error, const char *extraErrorText);
TarnError TarnVM_GetXMLPath(const char *configPath, char **xmlPath);
TarnError CastwellVMLoadFromFile(CastwellHandleState *handleState, CastwellVM *vm);
TarnError CastwellVMGetHostTypeOfVm(CastwellVM *vm, int32_t *hostType);
TarnError CastwellVMGetDetectedHostTypeOfVm(CastwellVM *vm, int32_t *hostType);
TarnError TarnVM_CancelOps(TarnHandle vmHandle);
void TarnVM_DisconnectVM(CastwellHandleState *handleState, int argument);
void TarnVM_FinalRelease(void *vm);
/* Fills slots 0-22 of a 66-slot VM class record. */
void CastwellVMInitClassOps(void **slots);

/* The Halbren back end's VM half. */
TarnError TarnHalbrenOpenVM(void *vm, TarnHandle propertyList);
TarnError TarnVM_AttachKeySafeUserRing(TarnHandle vmHandle, struct KeySafeUserRing *ring);
/* Writes "extendedConfigFile" into the configuration under its file lock. */
TarnError CastwellVMSetXMLPath(CastwellVM *vm, const char *xmlPath);
struct Dictionary;
/* Mounts the VM through the host services and takes over the end of the
 * open (the open job completes through it, an error included). */
TarnError CastwellVMExecuteMountVM(CastwellVM *vm, struct Dictionary *dict);
TarnError TarnVMMakeTemporaryVMDBMount(CastwellVM *vm);
void TarnVMRemoveTemporaryVMDBMount(CastwellVM *vm);
/* The back end's block of a VM handle (its back-end data). */
typedef struct CastwellHalbrenVMBlock {
   TarnHandle vmHandle;
   CastwellHandleState *vmState;
   /* The completion of a running upgrade, replaced while a temporary
    * mount made for it is up. */
   void (*savedCompletion)(TarnError err, CastwellAsyncOp *op, TarnHandle job);
} CastwellHalbrenVMBlock;

/* Slot 30. */
void TarnHALBR_UpdateSnapshotTree(CastwellAsyncOp *op);
/* Slots 44-47: the shared folders of a VM without a connection, in its
 * tree-database mount (made for a change when the VM has none); the op's
 * payload is a CastwellSharedFolderOp. */
void TarnHALBR_StartGetNumSharedFoldersWithVMDB(CastwellAsyncOp *op);
void TarnHALBR_StartGetSharedFolderStateWithVMDB(CastwellAsyncOp *op);
void TarnHALBR_StartSetSharedFolderStateWithVMDB(CastwellAsyncOp *op);
void TarnHALBR_StartRemoveSharedFolderWithVMDB(CastwellAsyncOp *op);
/* Slot 42: the virtual-hardware upgrade of a powered-off VM through the
 * tree, mounted for the upgrade when it is not. */
void TarnHALBR_StartVMUpgrade(CastwellAsyncOp *op);
void TarnHALBR_FinishVMUpgrade(TarnError err, CastwellAsyncOp *op, TarnHandle job);

/* VM property hooks (class-record slots 0-13). */
TarnError TarnVM_GetStringProperty(CastwellHandleState *s, int32_t id, char **value);
TarnError TarnVM_GetIntegerProperty(CastwellHandleState *s, int32_t id, int32_t *value);
TarnError TarnVM_SetIntegerProperty(CastwellHandleState *s, int32_t id, int32_t value);
TarnError TarnVM_GetBoolProperty(CastwellHandleState *s, int32_t id, bool *value);
TarnError TarnVM_SetBoolProperty(CastwellHandleState *s, int32_t id, bool value);
TarnError TarnVM_GetInt64Property(CastwellHandleState *s, int32_t id, int64_t *value);
TarnError TarnVM_GetPtrProperty(CastwellHandleState *s, int32_t id, void **value);
TarnError TarnVM_SetPtrProperty(CastwellHandleState *s, int32_t id, void *value);
TarnError TarnVMGetToolsVersionFromDiskFiles(CastwellVM *vm, char **version);
/* The files of a VM of one kind (2: the present disk devices' files). */
TarnError TarnVM_GetFileNames(TarnHandle vmHandle, int32_t kind, int32_t configVersion,
                              char ***files, int32_t *count);

#ifdef __cplusplus
}
#endif

#endif
