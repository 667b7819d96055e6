/*
 * What changes a VM's configuration: the working-copy hooks of the VM type
 * (a working copy's edits become one "setCfgState" command in the VM's
 * tree, which the host services apply), and the operations outside a
 * working copy: deleting a VM, changing its virtual hardware version,
 * shared folders on or off, the scheduler resource group, the last user
 * message, telling the graphical program to reload or unmount a VM, and a
 * configuration dictionary rebuilt from the VM's raw tree values.
 *
 * Every job-returning entry returns 0 only when no job can be made; an
 * error found before its operation starts completes the job at once.
 */
#ifndef CASTWELL_CASTWELLVMOPS_H
#define CASTWELL_CASTWELLVMOPS_H

#include <stdbool.h>
#include <stdint.h>

#include "tarn/handles/tarnAsyncOp.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/vm/tarnVM.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CastwellHandleState;
struct Dictionary;
struct KeySafeUserRing;
struct TarnMsgRequest;

/* ---- Shared steps of the VM calls that send one request ---- */
/* The op could not be allocated (op NULL) or its request not: finishes the
 * op, or reports on the job, with TARN_E_OUT_OF_MEMORY; returns job. */
TarnHandle CastwellVMFailOutOfMemory(CastwellAsyncOp *op, TarnHandle job, TarnHandle vmHandle);
/* The op's request (header plus length bytes) under the live state's
 * credential; NULL when op or live is NULL or memory runs out. */
struct TarnMsgRequest *CastwellVMAllocLiveRequest(const CastwellAsyncOp *op,
                                                  const CastwellVMLiveState *live, size_t length,
                                                  int32_t opCode);

/* The VM behind vmHandle and, in *state, its handle state (not yet locked);
 * NULL, with the job completed with TARN_E_INVALID_ARG, when vmHandle names
 * no VM. */
CastwellVM *CastwellVMResolveForJob(TarnHandle job, TarnHandle vmHandle,
                                    struct CastwellHandleState **state);

/* Commands to the graphical program. */
#define TARN_GUI_COMMAND_RELOAD  1
#define TARN_GUI_COMMAND_UNMOUNT 2

/* Delete options: bit 0x2 deletes the VM's disks with it; without it they
 * stay. */
#define TARN_VMDELETE_DISK_FILES 0x2

/* A counted list of file paths. */
typedef struct TarnFileList {
   char **files;
   int32_t count;
} TarnFileList;

/* ---- Working copies (class-record slots 14, 15, 16 and 18) ---- */
TarnError TarnVM_InitWorkingCopy(CastwellHandleState *source, CastwellHandleState *copy,
                                 void *argument);
TarnError TarnVM_DiscardWorkingCopy(CastwellHandleState *copy);
TarnError TarnVM_Save(CastwellHandleState *copy, int commit, bool *pending);
TarnError TarnVM_ReloadState(CastwellHandleState *handle, bool *pending);
void TarnDiscardVmWorkingCopyVmhs(CastwellHandleState *copy);
/* The watch on the request command's "status" (the working copy's VM). */
void CastwellVMSetConfigVMDBCallback(void *vm, void *changes);

/* ---- Operations ---- */
TarnHandle TarnVM_Delete(TarnHandle vmHandle, uint32_t options, TarnEventProc callback,
                         void *clientData);
TarnHandle TarnVM_DeleteWithFileList(TarnHandle vmHandle, const TarnFileList *fileList,
                                     TarnEventProc callback, void *clientData);
TarnHandle TarnVMDeleteInt(TarnHandle vmHandle, uint32_t options, const TarnFileList *fileList,
                           TarnEventProc callback, void *clientData);
void CastwellExecuteDeleteVM(CastwellAsyncOp *op);
/* The file step of a delete (run by the VM-removed watch or at once). */
void CastwellDeleteUnmanagedVM(CastwellAsyncOp *op);

TarnHandle TarnVM_ChangeVirtualHardware(TarnHandle vmHandle, int32_t hardwareVersion,
                                        uint32_t options, TarnEventProc callback,
                                        void *clientData);
void CastwellExecuteChangeVirtualHardware(CastwellAsyncOp *op);

TarnHandle TarnVM_EnableSharedFolders(TarnHandle vmHandle, bool enabled, uint32_t options,
                                      TarnEventProc callback, void *clientData);
TarnError TarnVM_SetResourceGroup(TarnHandle vmHandle, const char *groupName);
TarnError TarnVM_SetLastUIMessage(CastwellHandleState *handleState, const char *messageId,
                                  const char *messageText);
void TarnVMSendSimpleCmdToGUI(CastwellVM *vm, int32_t command);
TarnError TarnVMCreateConfigDictionaryFromVmdb(CastwellVM *vm, struct Dictionary **dictionary);

/* ---- A running VM: pause, variables ---- */
/* Variable kinds: 1 guest variable, 2 runtime configuration value, 3 and 4
 * guest environment variable, 5 a value of the VM's tree-database mount (a
 * name without a leading "/" is below the VM's own path). */
TarnHandle TarnVM_Pause(TarnHandle vmHandle, uint32_t options, TarnHandle propertyList,
                        TarnEventProc callback, void *clientData);
TarnHandle TarnVM_Unpause(TarnHandle vmHandle, uint32_t options, TarnHandle propertyList,
                          TarnEventProc callback, void *clientData);
TarnHandle TarnVM_ReadVariable(TarnHandle vmHandle, int32_t kind, const char *name,
                               uint32_t options, TarnEventProc callback, void *clientData);
TarnHandle TarnVM_WriteVariable(TarnHandle vmHandle, int32_t kind, const char *name,
                                const char *value, uint32_t options, TarnEventProc callback,
                                void *clientData);
void CastwellFinishReadValueAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job);
void CastwellExecuteReadVariable(CastwellAsyncOp *op);
void CastwellExecuteWriteVariable(CastwellAsyncOp *op);
/* Shared folders of a running VM (flags bit 4: writable).  Job results:
 * the count 3046; a folder's flags 3049, name 3035 and host path 3048. */
TarnHandle TarnVM_GetNumSharedFolders(TarnHandle vmHandle, TarnEventProc callback,
                                      void *clientData);
TarnHandle TarnVM_GetSharedFolderState(TarnHandle vmHandle, int32_t index,
                                       TarnEventProc callback, void *clientData);
TarnHandle TarnVM_SetSharedFolderState(TarnHandle vmHandle, const char *shareName,
                                       const char *hostPathName, uint32_t flags,
                                       TarnEventProc callback, void *clientData);
TarnHandle TarnVM_AddSharedFolder(TarnHandle vmHandle, const char *shareName,
                                  const char *hostPathName, uint32_t flags,
                                  TarnEventProc callback, void *clientData);
TarnHandle TarnVM_RemoveSharedFolder(TarnHandle vmHandle, const char *shareName,
                                     uint32_t flags, TarnEventProc callback, void *clientData);
TarnHandle TarnVMSetSharedFolderStateImpl(int32_t opCode, TarnHandle vmHandle,
                                          const char *shareName, const char *hostPathName,
                                          uint32_t flags, TarnEventProc callback,
                                          void *clientData);
/* What a shared-folder op without a connection carries to the VM class's
 * handler (slots 44 count, 45 state, 46 change or add, 47 remove) and
 * back: the index, or the change's name, host path and flags in; the
 * count, or the state's flags, name and host path out (answered set).
 * Texts are owned. */
typedef struct CastwellSharedFolderOp {
   int32_t index;
   uint32_t flags;
   char *name;
   char *hostPath;
   int32_t count;
   bool answered;
} CastwellSharedFolderOp;
/* Runs the VM class's handler of the op, or finishes it with
 * TARN_E_NOT_SUPPORTED when the class has none. */
void CastwellExecuteSharedFolderByClass(CastwellAsyncOp *op);
void CastwellVMFinishGetNumSharedFolders(TarnError err, CastwellAsyncOp *op, TarnHandle job);
void CastwellVMFinishGetSharedFolderState(TarnError err, CastwellAsyncOp *op, TarnHandle job);
/* Types a text with modifier tags and key names into the VM's keyboard. */
TarnHandle TarnVM_TypeKeystrokesInGuest(TarnHandle vmHandle, const char *keystrokes,
                                        uint32_t options, TarnEventProc callback,
                                        void *clientData);
TarnError CastwellLoadScanCodeTable(void);
/* Named devices of a running VM ("ide1:0", "ethernet0", ...); the query's
 * job carries 3060. */
TarnHandle TarnVM_ConnectNamedDevice(TarnHandle vmHandle, const char *deviceName, bool connect,
                                     TarnEventProc callback, void *clientData);
TarnHandle TarnVM_IsNamedDeviceConnected(TarnHandle vmHandle, const char *deviceName,
                                         TarnEventProc callback, void *clientData);
void CastwellFinishIsNamedDeviceConnected(TarnError err, CastwellAsyncOp *op, TarnHandle job);
/* The VM's screen as an image (capture type 1); results 3059 (the bytes)
 * and 3058 (their count). */
TarnHandle TarnVM_CaptureScreenImage(TarnHandle vmHandle, int32_t captureType,
                                     TarnHandle additionalProperties, TarnEventProc callback,
                                     void *clientData);
void CastwellFinishCaptureScreenAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job);
/* Installs (options 0) or upgrades (options 1) the guest tools; arguments
 * for the installer or NULL. */
TarnHandle TarnVM_InstallTools(TarnHandle vmHandle, uint32_t options, const char *arguments,
                               TarnEventProc callback, void *clientData);
void CastwellFinishInstallToolsAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job);
TarnHandle TarnVM_CancelInstallToolsInGuest(TarnHandle vmHandle, uint32_t options,
                                            TarnEventProc callback, void *clientData);
/* The shared folders in a VM's configuration state of the tree database
 * ("tqx/cfgState/val/sharedFolder/#" below vmNodePath; paths of
 * VMDB_PATH_SIZE bytes; folder paths relative to "tqx/cfgState/"), and
 * changes posted as a configuration-state request.  0, TARN_E_INVALID_ARG
 * for a missing argument, TARN_E_VMDB, or TARN_E_NOT_FOUND for an index
 * past the present folders. */
struct VmdbCtx;
TarnError CastwellVmdbGetNumSharedFolders(struct VmdbCtx *ctx, const char *vmNodePath,
                                          int32_t *count);
TarnError CastwellVmdbGetSharedFolderState(struct VmdbCtx *ctx, const char *vmNodePath,
                                           int32_t index, char *hostPathOut,
                                           char *guestNameOut, int32_t *flags);
bool CastwellVmdbFindSharedFolder(struct VmdbCtx *ctx, const char *vmNodePath,
                                  const char *guestName, char *folderPathOut);
TarnError CastwellVmdbBeginCfgStateRequest(struct VmdbCtx *hostCtx, const char *vmNodePath,
                                           struct VmdbCtx **requestCtx, char **requestPath);
TarnError CastwellVmdbWatchCfgStateRequest(struct VmdbCtx *requestCtx, void *dispatcher,
                                           CastwellAsyncOp *op);
TarnError CastwellVmdbSetSharedFolder(struct VmdbCtx *requestCtx, const char *requestPath,
                                      const char *folderPath, const char *hostPath,
                                      const char *guestName, bool exists, bool writeAccess);
TarnError CastwellVmdbRemoveSharedFolder(struct VmdbCtx *requestCtx, const char *requestPath,
                                         const char *folderPath);
/* Upgrades a powered-off VM's virtual hardware (target 0: the newest)
 * through an upgrade job in its tree; options must be 0. */
TarnHandle TarnVMUpgradeVirtualHardware(TarnHandle vmHandle, int32_t hardwareVersion,
                                        uint32_t options, TarnEventProc callback,
                                        void *clientData);
TarnHandle TarnVM_UpgradeVirtualHardware(TarnHandle vmHandle, uint32_t options,
                                         TarnEventProc callback, void *clientData);
TarnError TarnVM_UpgradeVirtualHardwareWithVMDB(CastwellAsyncOp *op);
int CastwellVMUpgradeVirtualHardwareInVMDB(CastwellAsyncOp *op);
void CastwellExecuteUpgradeVirtualHardware(CastwellAsyncOp *op);
void CastwellVMUpgradeVirtualHardwareUiHandler(TarnHandle vmHandle, int eventType,
                                               TarnHandle event, void *clientData);
void CastwellFinishUpgradeVirtualHardwareAsyncOp(TarnError err, CastwellAsyncOp *op,
                                                 TarnHandle job);
/* The other single requests of a running VM.  Results: the networking
 * properties 4513 to 4518, the performance data's properties, per file
 * system 3080 to 3083, the sample's string as 3056. */
TarnHandle TarnVM_GetGuestNetworkingConfig(TarnHandle vmHandle, int32_t ignored,
                                           uint32_t options, TarnHandle ignoredHandle,
                                           TarnEventProc callback, void *clientData);
TarnHandle TarnVM_SetGuestNetworkingConfig(TarnHandle vmHandle, int32_t ignored,
                                           uint32_t options, TarnHandle propertyList,
                                           TarnEventProc callback, void *clientData);
TarnHandle TarnVM_SendMouseEventToGuest(TarnHandle vmHandle, int16_t first, int16_t second,
                                        int16_t third, uint32_t options,
                                        TarnEventProc callback, void *clientData);
TarnHandle TarnVM_GetPerformanceData(TarnHandle vmHandle, int32_t ignored,
                                     TarnHandle ignoredHandle, TarnEventProc callback,
                                     void *clientData);
TarnHandle TarnVM_SampleFunction(TarnHandle vmHandle, int32_t integer, const char *text,
                                 TarnEventProc callback, void *clientData);
TarnHandle TarnVM_WaitForUserActionInGuest(TarnHandle vmHandle, const char *message,
                                           int32_t first, int32_t second, TarnHandle propertyList,
                                           int32_t third, int32_t fourth,
                                           TarnEventProc callback, void *clientData);
TarnHandle TarnVM_ListFileSystemsInGuest(TarnHandle vmHandle, uint32_t options,
                                         TarnHandle ignoredHandle, TarnEventProc callback,
                                         void *clientData);
TarnHandle TarnVM_SendUnrecognizedCommandToTQX(TarnHandle vmHandle, TarnEventProc callback,
                                               void *clientData);
TarnHandle TarnVM_SendUnrecognizedCommandToTools(TarnHandle vmHandle, TarnEventProc callback,
                                                 void *clientData);
void CastwellFinishSampleFunctionAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job);
void CastwellFinishGetGuestNetworkingConfig(TarnError err, CastwellAsyncOp *op, TarnHandle job);
void CastwellFinishGetPerformanceDataAsyncOp(TarnError err, CastwellAsyncOp *op,
                                             TarnHandle job);
void CastwellFinishListFileSystemsAsyncOp(TarnError err, CastwellAsyncOp *op, TarnHandle job);
/* The guest's display settings, as console commands in the VM's tree;
 * monitors and modes are property lists with 4521 to 4524 (modes: width
 * and height). */
TarnHandle TarnVM_SetScreenResolutionInGuest(TarnHandle vmHandle, int32_t width, int32_t height,
                                             TarnEventProc callback, void *clientData);
TarnHandle TarnVM_SetDisplayTopologyInGuest(TarnHandle vmHandle, const TarnHandle *monitors,
                                            int32_t count, TarnEventProc callback,
                                            void *clientData);
TarnHandle TarnVM_SetDisplayTopologyModesInGuest(TarnHandle vmHandle, int32_t screen,
                                                 const TarnHandle *modes, int32_t count,
                                                 TarnEventProc callback, void *clientData);
void CastwellVMExecuteSetScreenResolution(CastwellAsyncOp *op);
void CastwellVMExecuteSetDisplayTopology(CastwellAsyncOp *op);
void CastwellVMExecuteSetDisplayTopologyModes(CastwellAsyncOp *op);
/* Waits until the guest tools run; a time-out below 1 waits as long as
 * the VM process lets it. */
TarnHandle TarnVM_WaitForToolsInGuest(TarnHandle vmHandle, int32_t timeoutInSeconds,
                                      TarnEventProc callback, void *clientData);
/* The wait's steps while the tools state is not yet known: the event
 * procedure of the tools-state event (9) with its subscription record, the
 * end of a wait (0 while the VM handle is valid, else TARN_E_FAIL), and a
 * timer procedure that ends the wait of a cookie with
 * TARN_E_TIMEOUT_WAITING_FOR_TOOLS; nothing arms it, as the time-out goes
 * to the VM process in the request. */
void CastwellVMFinishAsyncOpAfterToolsStateChanged(TarnHandle vmHandle, int eventType,
                                                   TarnHandle moreEventInfo, void *record);
void CastwellWaitForEBBRINVMToolsStatus(CastwellAsyncOp *wait);
void CastwellVMAbortWaitForToolsCommands(void *cookie);

/* The road of requests the guest tools carry out: starts the op now (tools
 * state 2), or once the tools-state event says they run, asking the VM for
 * the state once for all waiting ops; TARN_E_TOOLS_NOT_RUNNING for state 4,
 * TARN_E_VM_NOT_RUNNING without a socket.  Non-zero: not started (the
 * caller finishes the op with the error). */
TarnError TarnVMSendMsgToTQXWhenToolsAreOn(CastwellAsyncOp *op);
void CastwellVMStartAsyncOpAfterToolsStateChanged(TarnHandle vmHandle, int eventType,
                                                  TarnHandle moreEventInfo, void *clientData);

/* ---- The configuration file's lock, taken from the graphical program ---- */
struct FileLockToken;
/* Takes the exclusive lock of the operation's VM configuration, asking the
 * graphical program to let go of it first when someone holds it; *lock is
 * the token, or NULL when hosts connected with option 0x2000 leave the
 * locking to their caller.  TARN_E_FILE_ALREADY_LOCKED when every attempt
 * ("tarn.maxRevertTqxLockCount", default 3) failed. */
TarnError TarnGetTqxLockFromUI(CastwellAsyncOp *op, struct FileLockToken **lock);
/* Gives back a lock TarnGetTqxLockFromUI took (NULL: nothing to do); 0 or
 * the translated errno. */
TarnError TarnUnlockTqxFileTakenFromUI(CastwellAsyncOp *op, struct FileLockToken *lock);

#ifdef __cplusplus
}

#include <vector>

namespace castwellvm {
/* A copy of the reply being handled for op, or an empty vector. */
std::vector<uint8_t> Reply(CastwellAsyncOp *op);
/* The VM a handle names (NULL when it is none) and its handle state. */
CastwellVM *VmOf(TarnHandle handle, CastwellHandleState **state);
}  // namespace castwellvm
#endif

#endif
