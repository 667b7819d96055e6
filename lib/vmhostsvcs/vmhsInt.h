/*
 * The records of the host services and the functions their files share.
 *
 * Ownership: an instance owns its managed-VM records through the VM table
 * (keyed by VM path); a record owns its texts, lists, context, registry,
 * key-locator state and policy state and holds one reference on each of
 * its handles, whose offline handle carries the record in its host hooks
 * while the record lives.  "vmhsTqxMxLock" guards the table and the
 * records' flags; "vmhsThrMxLock" the command-thread count.
 */
#ifndef VMHOSTSVCS_VMHSINT_H
#define VMHOSTSVCS_VMHSINT_H

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>

#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "disklib/diskLibCreate.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "hostdeviceinfo/hostDeviceInfo.h"
#include "keyLocator/keyLocator.h"
#include "lock/userlock.h"
#include "thread/waitQueue.h"
#include "snapshot/snapshot.h"
#include "zestro/zestro.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"
#include "vmhostsvcs/vmhsCmd.h"

#define VMHS_LOCK_RANK 0xf0003005u
#define VMHS_MAX_ARGS 100
#define VMHS_DEFAULT_MAX_THREADS 10

/* Mount states of a managed VM. */
enum {
   VMHS_VM_OFFLINE = 0,
   VMHS_VM_LAUNCH = 1,
   VMHS_VM_MOUNT = 2,
   VMHS_VM_ONLINE = 3,
   VMHS_VM_UNMOUNT = 4,
};

typedef std::vector<std::string> VMHSArgList;

struct VMHSInstance {
   VmdbCtx *mainCtx;
   void *queryModule;
   SyncWaitQ wakeQueue;
   int wakeFd;
   bool wakeRegistered;
   bool exiting;
   char *hostId;
   char *rootPath;
   char *mountPath;
   VmdbPollOps *ops;
   MXUserRecLock *tableLock;
   std::map<std::string, VMHSManagedVM *> *vms;
   VMHSLaunchFn launch;
   VMHSArgList *extraArgs;
   uint8_t *secret;
   uint8_t secretLength;
   VMHSHostFlags flags;
   char *errorText;
   VMHSCmdReg *hostCmds;
   void *threadGate;                  /* "vmhsThrMxLock" and the count */
   uint32_t threadLimit;
   void *hostDevCallbacks;
   KeyLocatorState *klState;
   VmdbDb *db;
   bool diskLibStarted;
};

typedef void (*VMHSLaunchWaiterFn)(VMHSManagedVM *vm, int success, const char *message,
                                   void *clientData);

struct VMHSManagedVM {
   bool unmanageRequested;
   bool removeSubtree;
   int32_t mountState;
   int32_t manageFlags;
   VMHSInstance *instance;
   VmdbCtx *vmCtx;
   char *mountPath;
   char *vmPath;
   char *cfgPath;
   VMHSArgList *extraArgs;
   VMHSArgList *options;
   VMHSCmdReg *cmds;
   void *clientData;
   char *pendingPowerReq;
   char *pendingPowerCmd;             /* the command entry of that request */
   char *softOption;
   char *pendingUpgradeJob;
   int32_t targetHwVersion;
   bool force;
   std::list<std::pair<VMHSLaunchWaiterFn, void *>> *launchWaiters;
   bool callbacksHeld;
   KeyLocatorState *klState;
   void *policyState;
   char *pendingSnapshotCmd;
   char *watchedSubCmd;
   void (*watchedSubCmdFn)(VMHSManagedVM *vm, const VmdbChange *changes);
   ZestroOnline *online;
   ZestroOffline *offline;
};

/* A watcher of the host services: the instance or VM record, and the
 * changes (the function handed to Vmdb_AddCallback as client data). */
typedef void (*VMHSWatchFn)(void *owner, const VmdbChange *changes);

extern "C" {

/* vmhs.cc */
void VMHSFree(VMHSInstance *instance);
void VMHSFreeVM(VMHSManagedVM *vm);
void VMHSWakeUpCb(void *data);
void VMHSUnmanageImpl(void *data);
void VMHSSetErrorText(VMHSInstance *instance, const char *format, ...)
#if defined(__GNUC__)
   __attribute__((format(printf, 2, 3)))
#endif
   ;
int VMHSGetExecState(VmdbCtx *ctx, const char *vmPath);
int VMHSSetVMState(VMHSManagedVM *vm, int32_t state);
int VMHSIsBusy(VmdbCtx *ctx, const char *vmPath);
int VMHSSetBusy(VmdbCtx *ctx, const char *vmPath, const char *cmdPath, bool busy);
int VMHSAddLaunchWaiter(VMHSManagedVM *vm, VMHSLaunchWaiterFn fn, void *clientData);
void VMHSFireLaunchWaiters(VMHSManagedVM *vm, int success, const char *message);
int VMHS_LaunchVMCb(VMHSInstance *instance, const char *vmPath, const char *cfgPath,
                    bool launch, void *clientData, bool startPaused, bool keepStdio);
/* For tests: the next count unsets of a VM subtree report -20. */
void VMHSTest_FailNextUnsets(int count);

/* vmhsCmd.cc */
int VMHSCmdStartThread(VMHSInstance *instance, const char *opPath,
                       const VMHSCmdHandler *handler);
void VMHSVmdbCallback(void *ctxData, void *clientData, const VmdbChange *changes);
void VMHSVMVmdbCallback(void *ctxData, void *clientData, const VmdbChange *changes);
bool VMHSDiskReadSectors(void *disk, uint64_t first, uint64_t count, void *buffer);
bool VMHSDiskWriteSectors(void *disk, uint64_t first, uint64_t count, const void *buffer);
void VMHSWriteSettingsCb(void *instance, const VmdbChange *changes);

/* The command-thread count and its lock, shared with the threads. */
void *VMHSThreadGateCreate(uint32_t rank);
int32_t VMHSThreadGateCount(void *gate);
void VMHSThreadGateRelease(void *gate);

/* For tests: a function called before each commit of a status write that
 * owns its transaction (attempt counts from 1). */
typedef void (*VMHSStatusCommitHook)(VmdbCtx *ctx, const char *entry, int attempt);
void VMHSTest_SetBeforeStatusCommit(VMHSStatusCommitHook hook);

/* vmhsHostSetup.cc */
int VMHSHostSetup(VMHSInstance *instance);
void VMHSHostSetupReset(void);
int VMHSAddFileName(VmdbCtx *ctx, const char *path);
void VMHSBumpGenerationNo(VmdbCtx *ctx, const char *vmPath);

/* vmhsKeys.cc */
bool VMHSKeyLocatorCallback(KeyLocatorState *state, void *followData, KeyLocator *locator,
                            uint8_t **keyData, size_t *keyLength, void *locatorRecord);
int VMHSSaveKeyLocatorCache(VmdbCtx *ctx, VMHSManagedVM *vm);
int VMHSLoadKeyLocatorState(VmdbCtx *ctx, const char *vmPath, KeyLocatorState **state);
/* The VM's data-file key and a user ring holding it (each out optional,
 * not both NULL: -1); none without a key; -1 for a key that does not
 * import.  The outputs are the caller's. */
int VMHSGetDataFileKey(VmdbCtx *ctx, const char *vmPath, CryptoKey **key,
                       KeySafeUserRing **ring);
/* Deleting a VM of configuration version 7 or less from its tree picture
 * below vmPath; a new text for the caller with -1 when the configuration
 * itself cannot be deleted. */
int VMHSDeleteVMFiles(VmdbCtx *ctx, const char *vmPath, bool deleteDisks, char **errText);
int VMHSDeleteFile(const char *path, char **errText);
char *VMHSReplaceExtension(const char *path, const char *extension);
/* The ancestors' keys as a ring, and those with the VM's own key. */
int VMHSGetDataFileRings(VmdbCtx *ctx, const char *vmPath, KeySafeUserRing **parentRing,
                         KeySafeUserRing **combinedRing);
/* The user ring is the one the disk ring refers to (the caller keeps it
 * until the disk ring is freed). */
int VMHSGetVMDiskKeys(VmdbCtx *ctx, const char *vmPath, bool *encrypted, bool *hasKey,
                      DiskLibKeyRing **diskRing, CryptoKey **dataFileKey,
                      KeySafeUserRing **userRing);

/* vmhsHostFiles.cc: the host files of a VM, each reported once. */
typedef void (*VMHSHostFileFn)(void *clientData, const char *path, int isParent,
                               int groupSize, int index);
bool VMHSEnumHostFilesForVm(const char *cfgPath, KeyLocatorState *klState,
                            KeySafeUserRing *ring, VMHSHostFileFn callback, void *clientData);
bool VMHSEnumHostFilesForTqdkFile(const char *diskPath, int isParent, VMHSHostFileFn callback,
                                  void *clientData);

/* vmhsLaunch.cc */
int VMHSLaunchDone(VMHSInstance *instance, const char *vmPath, int result, const char *message);
int VMHSGetTQX(VMHSInstance *instance, const char *cfgPath, char **path);

/* vmhsPower.cc */
int VMHSVMCbRegisterCallbacks(VMHSManagedVM *vm, VMHSHostFlags flags);
void VMHSVMMountStateCb(void *vmRecord, int32_t state, bool vmLeft, ZestroResult *result);
void VMHSVMPostMount(VMHSManagedVM *vm);
void VMHSVMPostMountZestro(VMHSManagedVM *vm);
int VMHSVMCbCopyReqStatus(VMHSManagedVM *vm, const char *reqPath);
void VMHSVMDisconnectCheck(VMHSManagedVM *vm);
void VMHSVMReload(VMHSManagedVM *vm);
void VMHSVMReqStatusWatch(void *owner, const VmdbChange *changes);
void VMHSVMReqUnsetWatch(void *owner, const VmdbChange *changes);

/* vmhsCfgState.cc */
typedef enum VMHSCfgRegisterStep {
   VMHS_CFG_REGISTER_WATCHERS,   /* the request and upgrade-job watchers */
   VMHS_CFG_REGISTER_COMMANDS,   /* configuration commands and the snapshot gate */
   VMHS_CFG_REGISTER_HARDWARE,   /* "changeVirtualHW" */
} VMHSCfgRegisterStep;
int VMHSVMCfgRegister(VMHSManagedVM *vm, VMHSCfgRegisterStep step);
int VMHSVMLoadConfig(VMHSManagedVM *vm, Dictionary *dict, KeySafeUserRing *ring,
                     char **message);
int VMHSVMLoadConfigDefaults(VMHSManagedVM *vm);
/* The context stands at the VM path. */
int VMHSVMLoadChkptState(VMHSManagedVM *vm, VmdbCtx *ctx);
/* Ends the command entry cmdPath with "error" (code, message of at most
 * 1023 characters) and removes it when it is a local ("##") element;
 * ownTransaction: in a transaction of its own (-21 when one is open). */
int VMHSVMCmdSetErrorStatus(VmdbCtx *ctx, const char *cmdPath, bool ownTransaction, int code,
                            const char *format, ...) __attribute__((format(printf, 5, 6)));
/* The configuration-reload hook of the VM's offline handle. */
void VMHSVMReloadCb(void *vmRecord, Dictionary *dict, KeySafeUserRing *ring,
                    MsgList **messages);

/* vmhsEncrypt.cc: the encryption commands of a managed VM. */
int VMHSVMEncRegisterCallbacks(VMHSManagedVM *vm);
/* 0 once the Tarn VM handle of the configuration holds the ring (or no
 * Tarn core is there to hold one); -1 when it cannot be found or refuses. */
int VMHSVMUpdateCastwellVMKey(const char *cfgPath, KeySafeUserRing *ring);
/* The engine's progress for a command whose context stands at its op path. */
bool VMHSVMEncryptorReencryptProgressFunc(void *data, uint32_t percent, bool noCancel);

/* vmhsAutodetect.cc: every present "tqx/autodetect/#/hostdev" written
 * again with its own value, once the VM process has mounted. */
int VMHSVMRefreshAutodetectBackings(VmdbCtx *ctx, const char *vmPath);
int VMHSVMSetAutodetectBacking(VmdbCtx *ctx, const char *vmPath, const char *key,
                               const char *hostPath);

/* vmhsOfflineCfg.cc */
void VMHSInstallOfflineHooks(void);
bool VMHSUseZestroBridge(void);

/* vmhsDeleteVM.cc */
/* The command result of a snapshot-library error: a tree-database failure
 * (vmdbResult) goes first; an error with a message gets *text (replaced,
 * the caller frees it): the prefix line (a printf format of its own, when
 * not empty) above the error's message. */
int VMHSSnapshotMakeError(SnapshotError err, int vmdbResult, char **text, const char *prefix,
                          ...);
/* The message of a snapshot-library error that VMHSSnapshotMakeError puts
 * below the prefix line. */
struct MsgList;
void VMHSSnapshotAppendErrorMsg(struct MsgList **messages, SnapshotError err);
void VMHSCbUtilVMDeleteVM(VmdbCtx *ctx, const char *opPath, void *clientData);

/* vmhsHostExec.cc: a host program run under a time-out.  The callback gets
 * each read of the program's output (at most 100 bytes, not terminated; the
 * length is the read's result, also 0 or negative) and answers false to have
 * the program killed.  Only a read that returned bytes restarts the
 * time-out.  Returns 0 with *resultKind set, or -1 when the pipe, the fork
 * or the wait failed; *exitCode is set for VMHS_EXEC_EXITED only. */
#define VMHS_EXEC_EXITED 0
#define VMHS_EXEC_TIMED_OUT 1
#define VMHS_EXEC_SIGNALLED 2
#define VMHS_EXEC_CALLBACK_KILL 3
typedef bool (*VMHSHostExecCallback)(const char *buffer, ssize_t length, void *clientData);
int VMHSHostExecWithTimeout(const char *path, char *const argv[], char *const envp[],
                            int timeoutSec, VMHSHostExecCallback callback, void *clientData,
                            int *resultKind, int *exitCode);

/* vmhsDiskMaint.cc: the in-place disk commands of "util/disk/cmd". */
/* vmhsSnapshotDefrag.cc: "defragmentDisk". */
void VMHSCbUtilDiskDefragment(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilDiskShrink(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilDiskMigrate(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilDiskConvertHwVersion(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilResizeNTFS(VmdbCtx *ctx, const char *opPath);
int VMHSUtilDiskMaintRegister(VMHSInstance *instance);
/* The convertHwVersion command on a transient element below basePath, never
 * committed; returns the result of building it, not the conversion's. */
int VMHSRunConvertHwVersion(VmdbCtx *ctx, const char *basePath, const char *vmPath,
                            int32_t hwVersion, const char *file);
/* Every present IDE and SCSI disk of the VM at vmPath; 0 or the first
 * negative tree code of the walk. */
int VMHSUtilDiskConvertHwVersion(VmdbCtx *ctx, const char *basePath, const char *vmPath,
                                 int32_t hwVersion);

/* vmhsVmUtil.cc: the "util/vm", "util/floppy" and "util/cdrom" commands.
 * VMHSAddDefaultDevices writes below "in/cfgVal" of the current path;
 * VMHSCreateVMCfg hands out *errText (the caller's) only with -44. */
int VMHSAddDefaultDevices(VmdbCtx *ctx, int32_t hwVersion);
int VMHSCreateVMCfg(VmdbCtx *ctx, const char *opPath, char **errText);
void VMHSCbUtilVMManageVM(VmdbCtx *ctx, const char *opPath, void *clientData);
void VMHSCbUtilVMReadVMCfg(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilVMCreateVMCfg(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilFloppyCreateFloppy(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilCdromGetRawSupport(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilCdromGetHostPath(VmdbCtx *ctx, const char *opPath);
int VMHSUtilVmRegister(VMHSInstance *instance);
/* 0 with *hasRawDisk set when a present raw disk is on any bus; -1 when the
 * file cannot be loaded. */
int VMHSCfgHasRawDisk(const char *cfgPath, KeyLocatorState *klState, bool *hasRawDisk);

/* vmhsSnapshot.cc: the per-VM snapshot commands and the published tree
 * (vm may be NULL for a VM the instance does not manage). */
int VMHSSnapshotLoad(VMHSManagedVM *vm, VmdbCtx *ctx);
int VMHSSnapshotPublishTree(VmdbCtx *ctx, KeyLocatorState *klState, const char *vmPath,
                            VMHSManagedVM *vm, char **message);
int VMHSSnapshotPublishMRU(VmdbCtx *ctx, const char *vmPath, int32_t count, const int32_t *uids);
bool VMHSSnapshotHasCurrent(VmdbCtx *ctx, const char *vmPath);
bool VMHSSnapshotIsSupported(VmdbCtx *ctx, const char *vmPath);
void VMHSSnapshotDispatchCmd(VMHSManagedVM *vm, VmdbCtx *ctx, const char *opPath);
void VMHSSnapshotAfterPowerOff(VMHSManagedVM *vm);
/* The snapshot-file commands of the VM (its registry at "cmd/##/op"). */
int VMHSSnapshotRegisterCallbacks(VMHSManagedVM *vm);
/* What a snapshot command reads of the VM its op path lies in. */
typedef struct VMHSSnapshotVMInfo {
   char vmPath[255];
   bool undoPointsDisabled;
   bool readOnlyCfg;
   char *execState;
   char *cfgPath;
   KeyLocatorState *klState;
} VMHSSnapshotVMInfo;
/* 0; -3 for a VM without a snapshot tree; or a tree code.  The record is
 * freed by VMHSSnapshotFreeVMInfo whatever the result. */
int VMHSSnapshotGetVMInfo(VmdbCtx *ctx, const char *opPath, VMHSSnapshotVMInfo *info);
void VMHSSnapshotFreeVMInfo(VMHSSnapshotVMInfo *info);
/* The command result of a Tarn job's error, as VMHSSnapshotMakeError does
 * for a snapshot-library error: the prefix line above the API's text. */
int VMHSSnapshotMakeTarnError(uint64_t tarnError, int vmdbResult, char **text,
                              const char *prefix, ...);
/* ctx at an op path: the command's progress written, FALSE when its
 * client asked to cancel.  The progress callback of snapshot work. */
bool VMHSSnapshotProgress(VmdbCtx *ctx, uint64_t done, uint64_t total);
/* The host disk defragment command of a VM with a snapshot tree, done
 * over the VM's snapshot structure: TRUE when it took (and ended) the
 * command, FALSE when the caller defragments the disk itself. */
bool VMHSSnapshotDefragment(VmdbCtx *ctx, const char *opPath);

/* vmhsPolicy.cc: the VM's policy file and its policy state (the record's
 * policyState is a PolicyState of policy/policy.h). */
int VMHSVMLoadPolicy(VMHSManagedVM *vm, bool powerOn, char **message);
/* Inside the caller's transaction: the policy part of a configuration
 * request under basePath ("in/policyState/"), the identity going to
 * valuePath's "policy/vm/zuvavi/". */
int VMHSVMSavePolicy(VmdbCtx *ctx, const char *basePath, const char *valuePath,
                     VMHSManagedVM *vm, const char *cfgPath);
void VMHSVMFreePolicyState(VMHSManagedVM *vm);
/* The ring that opens a policy file: the VM's data-file key, else the
 * obfuscation key beside it; NULL for a plain file or when none opens it. */
int VMHSFindPolicyKey(const char *policyPath, VmdbCtx *ctx, const char *vmPath,
                      KeySafeUserRing **ring);
/* ctx at a command's op path: copies the file "in/certificate/" names to
 * "Wendle Resources/wendle.crt" beside the configuration. */
int VMHSCopyCertFile(VmdbCtx *ctx, const char *cfgPath);

/* vmhsDisk.cc: the host disk commands of "util/disk/cmd", and the
 * registration of every host command group. */
int VMHSCbRegisterCallbacks(VMHSInstance *instance);
int VMHSUtilDiskRegister(VMHSInstance *instance);
/* The disk a VM names, found in its file search path (relative entries
 * under the configuration's directory); -55 when not found, *resolvedPath
 * the caller's. */
int VMHSResolveDiskPath(VmdbCtx *ctx, const char *diskFile, const char *vmPath,
                        char **resolvedPath);
/* Creates the disk the create record at inPath describes: a tree code, and
 * the disk library's result in *diskLibError (-1 with it set). */
int VMHSCreateDisk(VmdbCtx *ctx, const char *inPath, DiskLibProgressFunc progressFn,
                   void *progressData, bool forceProgress, DiskLibError *diskLibError);
void VMHSCbUtilDiskCreate(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilDiskCloneOrRename(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilDiskGetInfo(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilDiskGetSpaceForClone(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilDiskGetPartitions(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilDiskUnlink(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilDiskReparent(VmdbCtx *ctx, const char *opPath);
void VMHSCbUtilDiskAdminAddHostDisks(VmdbCtx *ctx, const char *opPath);

/* vmhsFileList.cc: the file list of a VM's host files (vmhs.h) and its
 * collectors; ctx stands at the VM path for those that read the tree. */
VMHSFileList *VMHSFileListCreate(void);
void VMHSFileListAdd(VMHSFileList *list, const char *path, uint32_t flags);
void VMHSFileListAddFile(VMHSFileList *list, const char *path);
void VMHSFileListAddWithText(VMHSFileList *list, const char *path, uint32_t flags,
                             const char *text);
/* Case-insensitive; the index or -1. */
int32_t VMHSFileListFind(const VMHSFileList *list, const char *path);
void VMHSFileListEmpty(VMHSFileList *list);
void VMHSFileListDump(const VMHSFileList *list);
/* Without errText goes on past failures; with it stops at the first. */
int VMHSDeleteFileList(const VMHSFileList *list, char **errText);
void VMHSFileListAddLogFiles(VmdbCtx *ctx, const char *dir, VMHSFileList *list);
bool VMHSFileListAddCfgFile(VmdbCtx *ctx, const char *dir, const char *key, VMHSFileList *list);
void VMHSFileListAddNvram(VmdbCtx *ctx, const char *dir, VMHSFileList *list);
void VMHSFileListAddCoreFiles(const char *dir, VMHSFileList *list);
void VMHSFileListAddStatsFiles(const char *dir, VMHSFileList *list);
void VMHSFileListAddGmonFiles(const char *dir, VMHSFileList *list);
int VMHSEnumDisk(VmdbCtx *ctx, const char *vmPath, VMHSFileList *list);
int VMHSEnumVmFilesOnHost(VmdbCtx *ctx, const char *vmPath, const char *cfgPath,
                          VMHSFileList *list);
void CallbackForEachHostDiskFile(void *list, const char *path, int isParent, int groupSize,
                                 int index);
int32_t VMHSGetMaxToolsVersion(VmdbCtx *ctx, const char *vmPath);
void VMHSCbUtilVMGetVMFiles(VmdbCtx *ctx, const char *opPath);

/* vmhsCreateVM.cc: "createVM" is its writer's (VMHSCreateVMWithDisks). */
int VMHSUtilCreateVMRegister(VMHSInstance *instance);

/* vmhsFile.cc: the host file commands of "util/file/cmd" and the
 * directory routines (0 or a code mapped from errno). */
int VMHSUtilFileRegisterCallbacks(VMHSInstance *instance);
int VMHSUtilFileErrnoToVmdb(int err);
int VMHSUtilFileRename(const char *source, const char *destination);
int VMHSUtilFileMkdir(const char *directory);
int VMHSUtilFileMkParentDir(const char *filePath);

/* Least forms of later work. */
int VMHSVMResolveAutodetectDeviceBackings(VmdbCtx *ctx, const char *rootPath,
                                          const char *vmPath);
int VMHSInitSecPolicy(VMHSInstance *instance);

/* vmhsHostDev.cc: the host's devices under "<root>dev/#".  The context's
 * current path is the root for the populate, restored on return. */
typedef HostDeviceCallbacks VmhsHostDevCallbacks;
int VmhsHostDev_Populate(VmdbCtx *ctx);
/* VmhsHostDev_Populate's list for the instance's start, gathered and
 * written the first time anything could observe "dev" (at once when
 * something could already, inside a transaction, or with the HAL layer
 * running).  Same context and current path. */
int VMHSHostDevPopulateLazy(VmdbCtx *ctx);
int VmhsHostDevAddCDROMs(VmdbCtx *ctx, const char *root, const HostDevice *list);
int VmhsHostDevAddFloppies(VmdbCtx *ctx, const char *root, const HostDevice *list);
int VmhsHostDevAddSerialPorts(VmdbCtx *ctx, const char *root, const HostDevice *list);
int VmhsHostDevAddDisks(VmdbCtx *ctx, const char *root, const HostDevice *list);
int VmhsHostDevAddSCSIs(VmdbCtx *ctx, const char *root, const HostDevice *list);
/* Removes the first element that matches (ignoring case); subclass and
 * path NULL: not compared.  Nothing matching is success. */
int VmhsHostDevRemoveDevice(VmdbCtx *ctx, const char *root, const char *cls,
                            const char *subclass, const char *name, const char *path);
/* Registers the hot-plug callbacks for the context and root. */
VmhsHostDevCallbacks *VmhsHostDev_Init(VmdbCtx *ctx, const char *root);
void VmhsHostDev_Exit(VmhsHostDevCallbacks *callbacks);
/* The host command "cmd/##/op/repopulateHostDevs". */
int VMHSHostDevRegister(VMHSInstance *instance);

/* vmhsHostInfo.cc: the "info" subtree, the context at the root. */
int VmhsHostInfo_Populate(VmdbCtx *ctx);
/* The leading numbers of a kernel release (0 when missing) and the rest. */
typedef struct VMHSHostRelease {
   int32_t major;
   int32_t minor;
   int32_t build;
   char servicePack[65];
} VMHSHostRelease;
void VMHSParseHostRelease(const char *release, VMHSHostRelease *out);

/* vmhsConfigLimits.cc: "cfgLimits", the context at the host path. */
int VMHSPublishConfigLimits(VmdbCtx *ctx);
/* The memory limits of every VM on a host of hostMb. */
void VMHSAllVMMemoryLimits(uint32_t hostMb, uint32_t *minMb, uint32_t *maxMb);

/* vmhsHostInfoSmbios.cc: the firmware's system manufacturer and product
 * name ("Unknown" when the table has no such string). */
typedef struct SMBIOSSystemInfo {
   char *vendor;
   char *model;
} SMBIOSSystemInfo;
SMBIOSSystemInfo *SMBIOS_GetSystemInfo(void);
void SMBIOS_FreeSystemInfo(SMBIOSSystemInfo *info);
bool SMBIOSReadPhysical(void *destination, uint64_t address, size_t length);
/* The offset of a valid SMBIOS 2.x entry point in the area, -1 for none. */
int64_t SMBIOSFindEntryPoint(const uint8_t *area, size_t size);
/* The System Information strings of a structure table; NULL without one. */
SMBIOSSystemInfo *SMBIOSParseSystemInfo(const uint8_t *table, size_t length);

}  // extern "C"

/* Small tree helpers the per-VM files share (vmhsPower.cc). */
namespace vmhs {
/* The node's text ("" when absent or unreadable; the result in ret). */
std::string Read(VmdbCtx *ctx, const std::string &path, int *ret = nullptr);
/* As Read, with an empty text an invalid argument. */
std::string Required(VmdbCtx *ctx, const std::string &path, int *ret);
bool ReadBool(VmdbCtx *ctx, const std::string &path);
std::string Parent(const std::string &path);
std::string Leaf(const std::string &path);
/* A host file path's directory ("." for a bare name) and its last name. */
std::string FileDir(const std::string &path);
std::string FileBase(const std::string &path);
/* A new context of the VM's database at its mount path (caller frees). */
VmdbCtx *NewCtx(VMHSManagedVM *vm);
/* The end of a command: its failure (the text, else the error's own) when
 * ret is negative, else done. */
void Finish(VmdbCtx *ctx, const char *opPath, int ret, const char *text);
/* "cmd/#<n>/" entry to its op path. */
std::string OpPathOf(VmdbCtx *ctx, const std::string &cmdPath);
/* The lock every unmanage pass holds (vmhs.cc): whoever holds it keeps
 * the records in the table alive. */
std::recursive_mutex &PassLock();
/* With PassLock held: whether the record or instance has not been freed. */
bool RecordLive(const VMHSManagedVM *vm);
bool InstanceLive(const VMHSInstance *instance);

/* A secret text (a key or key cache) read for a command; wiped when it
 * goes, errno kept. */
struct SecretText {
   char *text = nullptr;
   ~SecretText()
   {
      if (text != nullptr) {
         int saved = errno;
         Crypto_FreeSecretString(text);
         errno = saved;
      }
   }
};

/*
 * A row of a registration table: a command, by its op path under the
 * registry's current path, its handler and whether it runs on a worker
 * thread (a handler that takes data is given the table's), or a watch of a
 * path of the context the table is registered with.
 */
struct Registration {
   const char *path;
   VMHSCmdFn fn;
   VMHSCmdDataFn dataFn;
   bool threaded;
   VMHSWatchFn watch;
   uint32_t watchFlags;
};
constexpr Registration Cmd(const char *op, VMHSCmdFn fn, bool threaded)
{
   return {op, fn, nullptr, threaded, nullptr, 0};
}
constexpr Registration Cmd(const char *op, VMHSCmdDataFn fn, bool threaded)
{
   return {op, nullptr, fn, threaded, nullptr, 0};
}
constexpr Registration Watch(const char *path, uint32_t flags, VMHSWatchFn fn)
{
   return {path, nullptr, nullptr, false, fn, flags};
}
/* The two watches most rows ask for: one that waits while the context's
 * callbacks are held (a "new" request), one of a path and all below it (a
 * request's status). */
constexpr uint32_t kWatchHeld = VMDB_CB_STATUS | VMDB_CB_HELD;
constexpr uint32_t kWatchBelow = VMDB_CB_BELOW | VMDB_CB_STATUS;

/* Registers the rows in order with the registry (commands) and ctx
 * (watches); the first failure ends it and is the result. */
int Register(VMHSCmdReg *registry, VmdbCtx *ctx, void *data, const Registration *rows,
             size_t count);
template <size_t N>
int Register(VMHSCmdReg *registry, VmdbCtx *ctx, void *data, const Registration (&rows)[N])
{
   return Register(registry, ctx, data, rows, N);
}

/*
 * Restores the context's current path when it goes.  A path that could not
 * be read is not restored, unless the holder is given one to go back to
 * then (otherwise).
 */
class SavedPath {
public:
   explicit SavedPath(VmdbCtx *ctx, const char *otherwise = nullptr) : ctx_(ctx)
   {
      ok_ = Vmdb_GetCurrentPath(ctx, path_) >= 0;
      restore_ = ok_;
      if (!ok_ && otherwise != nullptr) {
         snprintf(path_, sizeof path_, "%s", otherwise);
         restore_ = true;
      }
   }
   ~SavedPath()
   {
      if (restore_) {
         Vmdb_SetCurrentPath(ctx_, path_);
      }
   }
   const char *path() const { return path_; }
   bool ok() const { return ok_; }
   SavedPath(const SavedPath &) = delete;
   SavedPath &operator=(const SavedPath &) = delete;

private:
   VmdbCtx *ctx_;
   char path_[VMDB_PATH_SIZE] = "";
   bool ok_ = false;
   bool restore_ = false;
};
}  // namespace vmhs

#endif
