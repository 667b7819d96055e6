/*
 * Snapshot handles (type 7) and the snapshot operations of a VM.
 *
 * A snapshot handle keeps only its VM handle (one reference) and the uid;
 * every read of a changing property refreshes its copy of the entry from
 * the VM's cached snapshot tree, so a handle stays valid while snapshots
 * come and go around it.  The tree is the snapshot library's flat tree,
 * read from the VM process's texts when it handed them over, else from the
 * VM's files (CastwellVMRefreshSnapshotTree).
 *
 * The operations choose their road per call: with an automation socket
 * the VM process changes its own snapshots (requests 39, 15, 172, 156);
 * without one the snapshot library runs here on the configuration file
 * and the VM is reloaded.  Every job-returning entry returns 0 only when
 * no job can be made; an error found before its operation starts
 * completes the job at once.
 */
#ifndef CASTWELL_CASTWELLSNAPSHOT_H
#define CASTWELL_CASTWELLSNAPSHOT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tarn/handles/tarnHandle.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/vm/tarnVM.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Create options. */
#define TARN_SNAPSHOT_INCLUDE_MEMORY 0x2
/* Remove options. */
#define TARN_SNAPSHOT_REMOVE_CHILDREN     0x1
#define TARN_SNAPSHOT_REMOVE_NO_CONSOLIDATE 0x2
/* Revert options: no power-on after reverting to a powered-on snapshot. */
#define TARN_VMPOWEROP_SUPPRESS_SNAPSHOT_POWERON_REVERT 0x80
/* Child walks: screenshot entries count too. */
#define TARN_SNAPSHOT_INCLUDE_SCREENSHOTS 0x10
/* Snapshot device type: disks. */
#define TARN_SNAPSHOT_DEVICE_DISK 50

struct SnapshotStringList;
struct SnapshotScreenshotList;

typedef struct CastwellSnapshot {
   CastwellHandleState *handleState;
   TarnHandle vmHandle;
   uint32_t uid;
   int32_t snapshotType;
   char *fileName;
   char *displayName;
   char *description;
   int32_t powerState;
   int32_t parentUid;
   int64_t createTime;
   bool isCurrent;
   int32_t clientFlags;
   bool hasIndependentDisks;
   bool devicesLoaded;
   int32_t numDevices;
   struct SnapshotStringList *deviceNames;
   struct SnapshotStringList *deviceFiles;
   int32_t numChildren;
   int32_t numScreenshotChildren;
   struct SnapshotStringList *clones;
} CastwellSnapshot;

/* Fills the snapshot type's slots (the handle table's set-up). */
void CastwellSnapshotFillTypeOps(CastwellHandleOps *ops);

/* ---- Handles ---- */
TarnError TarnSnapshot_Create(CastwellHandleState *vmHandleState, uint32_t uid,
                              TarnHandle *snapshotHandle);
TarnError TarnSnapshot_Remove(TarnHandle snapshotHandle, uint32_t options);
TarnError TarnSnapshot_RevertTo(TarnHandle snapshotHandle);
TarnError TarnSnapshot_GetNumChildrenEx(TarnHandle snapshotHandle, uint32_t options,
                                        int32_t *count);
TarnError TarnSnapshot_GetNumChildren(TarnHandle snapshotHandle, int32_t *count);
TarnError TarnSnapshot_GetChildEx(TarnHandle snapshotHandle, uint32_t options, int32_t index,
                                  TarnHandle *childHandle);
TarnError TarnSnapshot_GetChild(TarnHandle snapshotHandle, int32_t index,
                                TarnHandle *childHandle);
TarnError TarnSnapshot_GetParent(TarnHandle snapshotHandle, TarnHandle *parentHandle);
TarnError TarnSnapshot_GetNumDevices(TarnHandle snapshotHandle, int32_t deviceType,
                                     int32_t *count);
TarnError TarnSnapshot_GetDevice(TarnHandle snapshotHandle, int32_t deviceType, int32_t index,
                                 char **deviceName, char **fileName);
TarnError TarnSnapshot_GetFileNames(TarnHandle snapshotHandle, char ***names, int32_t *count);
TarnError TarnSnapshot_InternalOnlyChangeProperties(TarnHandle snapshotHandle, const char *name,
                                                    const char *description,
                                                    bool setClientFlags, int32_t clientFlags,
                                                    int32_t count, const uint32_t *values);
TarnHandle TarnSnapshot_InternalOnlyChangePropertiesAsync(TarnHandle snapshotHandle,
                                                          const char *name,
                                                          const char *description,
                                                          bool setClientFlags,
                                                          int32_t clientFlags, int32_t count,
                                                          const uint32_t *values,
                                                          TarnEventProc callback,
                                                          void *clientData);
/* The job's results: the image (3059) and its size (3058). */
TarnHandle TarnSnapshot_GetScreenshot(TarnHandle snapshotHandle, TarnEventProc callback,
                                      void *clientData);
TarnError TarnSnapshot_GetScreenshotEx(TarnHandle snapshotHandle,
                                       struct SnapshotScreenshotList *screenshot);
struct SnapshotError;
/* A snapshot library result as a Tarn error. */
TarnError CastwellFromSnapshotError(struct SnapshotError se);
TarnError CastwellUpdateDynamicSnapshotState(CastwellSnapshot *snapshot);
/* The caller holds the VM handle's lock.  Read: the tree from the VM
 * process's texts when both are at hand, else from the VM's files. */
TarnError CastwellVMRefreshSnapshotTree(CastwellVM *vm, bool force);
TarnError CastwellVMReadSnapshotTree(CastwellVM *vm);
/* The caller holds the VM handle's lock: the texts of the serialised
 * property list (4228, 4229) replace the VM's, and the tree is rebuilt. */
TarnError CastwellVMTakeSnapshotTexts(CastwellVM *vm, const char *list, size_t length);
/* Posts "refreshSnapshotState" for the mounted VM (fire and forget). */
TarnError TarnVMReloadSnapshotStateInVMHS(CastwellVM *vm);
TarnError CastwellSnapshotBelongsToVM(TarnHandle vmHandle, TarnHandle snapshotHandle);
TarnError TarnVMPushSnapshotMRU(CastwellVM *vm, uint32_t uid, int32_t count);

/* A running VM's take (op 39) answered: the snapshot handle of the uid in
 * the connection's current message, kept in the op for its completion (a
 * tracked take completes later, without the message). */
struct CastwellAsyncOp;
TarnError TarnVMSnapshotTakeFromReply(struct CastwellAsyncOp *op);

/* ---- Operations ---- */
TarnHandle TarnVM_CreateSnapshot(TarnHandle vmHandle, const char *name, const char *description,
                                 int32_t options, TarnHandle propertyList,
                                 TarnEventProc callback, void *clientData);
TarnHandle TarnVMRevertToSnapshotImpl(TarnHandle vmHandle, TarnHandle snapshotHandle,
                                      int32_t options, TarnHandle propertyList,
                                      TarnEventProc callback, void *clientData);
TarnHandle TarnVM_RemoveSnapshot(TarnHandle vmHandle, TarnHandle snapshotHandle, int32_t options,
                                 TarnEventProc callback, void *clientData);
TarnHandle TarnVM_RemoveBulkSnapshotsInternal(TarnHandle vmHandle, const uint32_t *uids,
                                              uint32_t count, int32_t options,
                                              TarnEventProc callback, void *clientData);
TarnHandle TarnVM_SetMostRecentSnapshotUID(TarnHandle vmHandle, uint32_t uid,
                                           uint32_t maximum, TarnEventProc callback,
                                           void *clientData);
TarnError TarnVM_GetNamedSnapshot(TarnHandle vmHandle, const char *name,
                                  TarnHandle *snapshotHandle);
TarnError TarnVM_GetSnapshotByUid(TarnHandle vmHandle, uint32_t uid, TarnHandle *snapshotHandle);
TarnError TarnVM_GetNumRootSnapshots(TarnHandle vmHandle, int32_t *count);
TarnError TarnVM_GetRootSnapshot(TarnHandle vmHandle, int32_t index, TarnHandle *snapshotHandle);
TarnError TarnVM_GetCurrentSnapshot(TarnHandle vmHandle, TarnHandle *snapshotHandle);
void TarnVM_ListSnapshots(TarnHandle vmHandle, TarnHandle job);
TarnError TarnVM_ReloadAfterSnapshotOp(TarnHandle vmHandle);
/* The caller holds the VM handle's lock. */
TarnError CastwellReloadVMAfterSnapshotOp(CastwellVM *vm);
/* The snapshot-create operation's arguments (FALSE for another op), its
 * result (the new snapshot's handle, one reference, taken over), and the
 * default road that takes it. */
typedef struct CastwellSnapshotCreateArgs {
   const char *name;
   const char *description;
   uint32_t clientFlags;
   uint32_t options;
   bool saveDeviceState;
} CastwellSnapshotCreateArgs;
struct CastwellAsyncOp;
bool CastwellSnapshotCreateGetArgs(const struct CastwellAsyncOp *op,
                                   CastwellSnapshotCreateArgs *args);
void CastwellSnapshotCreateSetResult(struct CastwellAsyncOp *op, TarnHandle snapshot);
void CastwellExecuteCreateSnapshotImpl(struct CastwellAsyncOp *op);

#ifdef __cplusplus
}
#endif

#endif
