/*
 * The host services: the in-process server side of a tree database.  One
 * instance serves one database: it declares the database's schema
 * (vmdbschema/vmhsSchema.h), publishes the host setup values under
 * "/host2/#_client/", takes VMs under management (each VM's configuration
 * published under "/vm/#<16 hex>/", the hash of the configuration's
 * canonical path salted with the host identifier) and runs the commands
 * clients write into the declared command arrays.
 *
 * Threads: every tree-database callback of an instance and of its VMs, the
 * unmanage pass and inline command handlers run on the thread that serves
 * the poll operations given at init; threaded handlers run on detached
 * worker threads (1 MiB stack, at most 10 at a time unless changed).  The
 * public calls may come from any thread; unmanaging only marks and wakes
 * the poll thread, which frees.
 *
 * Results are tree-database codes (vmdb/vmdb.h): 0 success, 1 "False"
 * where stated, negative failures; -44 means the instance's last error text
 * (VMHS_GetErrorText) holds the message.
 *
 * Secrets: the launch secret is wiped when replaced and at teardown; the
 * key-locator cache of a VM ("keyLocatorCache", flags 0) is never sent to a
 * peer nor logged.
 */
#ifndef VMHOSTSVCS_VMHS_H
#define VMHOSTSVCS_VMHS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vmdb/vmdb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VMHSInstance VMHSInstance;
typedef struct VMHSManagedVM VMHSManagedVM;
typedef struct Dictionary Dictionary;
typedef struct KeySafeUserRing KeySafeUserRing;
typedef struct ZestroOnline ZestroOnline;
typedef struct ZestroOffline ZestroOffline;

/* Start-up flags. */
typedef uint32_t VMHSHostFlags;
#define VMHS_HOST_FLAG_MINIMAL 4u   /* setup from "/etc/norvane/config" only, no extras */

/* Manage flags: launch the VM process right after managing the VM. */
#define VMHS_MANAGE_LAUNCH 1

/* The root path of the host subtree. */
#define VMHS_ROOT_PATH "/host2/#_client/"

/* How a VM process is started or attached (VMHS_LaunchVMCb when none). */
typedef int (*VMHSLaunchFn)(VMHSInstance *instance, const char *vmPath, const char *cfgPath,
                            bool launch, void *clientData, bool startPaused,
                            bool keepStdio);

/* On -44 *message (when given) receives a copy of the error text. */
int VMHS_InitAt(VmdbDb *db, VmdbPollOps *ops, VMHSLaunchFn launch, const char *mountPath,
                VMHSHostFlags flags, VMHSInstance **instance, char **message);
int VMHS_Init(VmdbDb *db, VmdbPollOps *ops, VMHSLaunchFn launch, VMHSHostFlags flags,
              VMHSInstance **instance, char **message);
/* Flags every VM for unmanaging; wakeOnly leaves the teardown to the poll
 * thread, otherwise it runs here and returns once the last command thread
 * has ended.  NULL is ignored. */
void VMHS_Exit(VMHSInstance *instance, bool wakeOnly);

/* 0 newly managed (or a pending unmanage cancelled), 1 already managed.
 * vmPath: VMDB_PATH_SIZE bytes. */
int VMHS_ManageVM(VMHSInstance *instance, const char *cfgPath, Dictionary *dict,
                  int32_t manageFlags, void *clientData, KeySafeUserRing *ring,
                  const char *keyCache, char *vmPath, char **message);
int VMHS_ManageVMZestro(VMHSInstance *instance, const char *cfgPath, Dictionary *dict,
                        int32_t manageFlags, void *clientData, KeySafeUserRing *ring,
                        const char *keyCache, ZestroOnline *online, char **message);
/* 0 when the VM was managed (flagged; freed on the poll thread), 1 when
 * not. */
int VMHS_UnmanageVM(VMHSInstance *instance, const char *vmPath, bool removeSubtree);
int VMHS_ReloadConfig(VMHSInstance *instance, const char *cfgPath, Dictionary *dict);

/* Look-ups.  Out buffers: VMDB_PATH_SIZE bytes. */
int VMHS_GetVMPath(VMHSInstance *instance, const char *cfgPath, char *vmPath);
int VMHS_GetHostPath(VMHSInstance *instance, char *path);
char *VMHS_GetHostId(VMHSInstance *instance);
const char *VMHS_GetErrorText(VMHSInstance *instance);
bool VMHS_GetOnlineHandle(VMHSInstance *instance, const char *vmPath, ZestroOnline **handle);
bool VMHS_GetOfflineHandle(VMHSInstance *instance, const char *vmPath, ZestroOffline **handle);

/* Settings. */
int VMHS_SetTqxArgs(VMHSInstance *instance, const char *const *args);
int VMHS_SetVMTqxArgs(VMHSInstance *instance, const char *cfgPath, const char *const *options,
                      const char *const *args);
/* ",<text>" onto the managed VM's first option (text NULL: nothing); 1 for
 * a VM not managed, -2 when it has no option. */
int VMHS_AppendVMOption(VMHSInstance *instance, const char *cfgPath, const char *text);
int VMHS_SetTqxSecret(VMHSInstance *instance, const uint8_t *secret, size_t length);
void VMHS_SetLocale(VMHSInstance *instance, const char *locale);
void VMHS_SetMaxCmdThreads(VMHSInstance *instance, uint32_t limit);

/* Starts the VM process of a managed, offline VM (standard streams kept)
 * and mounts its tree; the completion runs once with (client data, message
 * or NULL, result).  0 while the start is under way; a failure result after
 * the completion has had it. */
typedef void (*VMHSLaunchCompletion)(void *clientData, const char *message, int result);
int VMHS_LaunchTQXProcess(VMHSInstance *instance, const char *vmPath, bool startPaused,
                          VMHSLaunchCompletion callback, void *clientData);

/* The Tarn core's reader of a VM handle's power state (bit 0x8 powered on,
 * 0x20 suspended) for a configuration path; FALSE when it has no handle of
 * that configuration or cannot read it.  Without one nothing is read. */
typedef bool (*VMHSPowerStateHook)(const char *cfgPath, int32_t *powerState);
void VMHS_SetPowerStateHook(VMHSPowerStateHook hook);

/* Deletes a disk and all its files; one already gone counts as deleted.
 * -1 with *diskLibError set, -6 for no path. */
int VMHS_DeleteDisk(const char *diskPath, KeySafeUserRing *keyRing, uint32_t *diskLibError);
/* Creates the configuration file a "createVM" element below prefix (its op
 * path, absolute or relative to the context's current path) describes and,
 * with flag 2 of "in/flags", the disks of "in/disks/#"; progress gets the
 * percentage over all disks.  A tree code: 0, or negative with nothing
 * left behind. */
typedef void (*VMHSCreateProgressFn)(void *data, int32_t percent);
int VMHSCreateVMWithDisks(VmdbCtx *ctx, const char *prefix, VMHSCreateProgressFn progress,
                          void *progressData);
/* The host files of a VM.  Flags: 0x1 a parent disk, 0x2 not the VM's
 * (never deleted), 0x4 a CD-ROM or floppy image, 0x8 a host device (no
 * file), 0x10 a disk the configuration names, 0x20 a file of a disk's
 * chain, 0x40 a device backing or a parent found under its canonical name.
 * text: the tree path or configuration key that named the file, or NULL. */
typedef struct VMHSFileListEntry {
   char *path;
   uint32_t flags;
   char *text;
} VMHSFileListEntry;
typedef struct VMHSFileList {
   int32_t count;
   int32_t capacity;
   VMHSFileListEntry *entries;
} VMHSFileList;
void VMHSFileListDestroy(VMHSFileList *list);
/* Every host file of the VM a configuration file describes (canonical
 * paths of files that exist, and the host devices it uses); 0 with *list
 * the caller's, or negative. */
int VMHS_EnumVmFilesForCfgFile(const char *cfgPath, VMHSFileList **list);
/* Creates the missing directories above a file path: 0 or a tree code. */
int VMHS_MkParentDir(const char *filePath);
/* The Tarn core's way to give the open VM handle of a configuration a new
 * user key ring (NULL: none) after its encryption changed; FALSE with
 * *found telling whether a handle was there and *error a static text.
 * Without one there is no handle to update. */
struct KeySafeUserRing;
typedef bool (*VMHSVMKeyHook)(const char *cfgPath, struct KeySafeUserRing *ring, bool *found,
                              const char **error);
void VMHS_SetVMKeyHook(VMHSVMKeyHook hook);

/* What the snapshot commands reach of the Tarn API when it is in the
 * process, installed by it (its handles 32-bit, its errors 64-bit).  A
 * job's procedure gets (job, event type, more information, data); event
 * type 2 is the job's end.  Without the table, or where it has no VM
 * handle for a configuration, the commands work on the VM's files. */
struct KeyLocatorState;
struct SnapshotError;
struct SnapshotScreenshotList;
typedef void (*VMHSTarnJobProc)(uint32_t job, int eventType, uint32_t moreInfo, void *data);
typedef bool (*VMHSTarnProgressFn)(void *data, uint64_t done, uint64_t total);
typedef struct VMHSTarnOps {
   /* The open VM handle of a configuration, with a reference of its own;
    * 0 when there is none. */
   uint32_t (*findVM)(const char *cfgPath);
   void (*addRef)(uint32_t handle);
   void (*release)(uint32_t handle);
   /* The job's result error; FALSE when it cannot be read. */
   bool (*jobError)(uint32_t job, uint64_t *error);
   const char *(*errorText)(uint64_t error);
   /* Jobs (0 when none was started). */
   uint32_t (*removeSnapshots)(uint32_t vm, const uint32_t *uids, uint32_t count,
                               int32_t options, VMHSTarnJobProc proc, void *data);
   uint32_t (*changeSnapshot)(uint32_t snapshot, const char *name, const char *description,
                              bool setClientFlags, int32_t clientFlags, int32_t tierCount,
                              const uint32_t *tiers, VMHSTarnJobProc proc, void *data);
   uint32_t (*setMRU)(uint32_t vm, uint32_t uid, uint32_t maximum, VMHSTarnJobProc proc,
                      void *data);
   /* The snapshot handle of a uid (a reference of its own). */
   uint64_t (*snapshotByUid)(uint32_t vm, uint32_t uid, uint32_t *snapshot);
   uint64_t (*screenshot)(uint32_t snapshot, struct SnapshotScreenshotList *list);
   /* A full or linked clone of snapshot uid at newCfgPath with the VM's
    * own files; non-zero on failure, where a snapshot error of 0 means
    * the clone's metadata files were not copied. */
   uint64_t (*cloneObsolete)(const char *cfgPath, struct KeyLocatorState *klState, int32_t uid,
                             bool linked, const char *newCfgPath, const char *displayName,
                             VMHSTarnProgressFn progress, void *data,
                             struct SnapshotError *snapshotError);
} VMHSTarnOps;
/* Installs ops (NULL: none); the table installed before. */
const VMHSTarnOps *VMHS_SetTarnOps(const VMHSTarnOps *ops);

#ifdef __cplusplus
}
#endif

#endif
