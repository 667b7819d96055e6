/*
 * The offline handle: the configuration of one powered-off VM, loaded from
 * its .tqx file into a Dictionary, optionally locked on disk, read and
 * changed through the handle and written back atomically only when it
 * changed.
 *
 * A handle is reference counted; it is created read-only and empty, loaded
 * once by ZestroOffline_Init and freed at the last ZestroOffline_Release.
 * Every read or change of its configuration holds the handle's recursive
 * lock.  Operations named ZestroOffline_* take the lock themselves and call
 * their completion callback (when given) once, after releasing it; the
 * services named ZestroOffline<Verb> expect the caller to hold the lock
 * (ZestroOfflineLock), unless their comment says otherwise.
 *
 * Write-back contract: a change reaches the file only through
 * ZestroOfflineWrite, which writes nothing while the dictionary holds no
 * change and otherwise replaces the whole file through a temporary file,
 * then tells the platform's post-write hook and the change listener.  A
 * failed write keeps the change in memory, still modified.  While a batch
 * is open, methods change the configuration in memory only and the batch's
 * end writes once.
 */
#ifndef ZESTROOFFLINE_ZESTROOFFLINE_H
#define ZESTROOFFLINE_ZESTROOFFLINE_H

#include <stdbool.h>
#include <stdint.h>

#include "config/configOps.h"
#include "keyLocator/keyLocator.h"
#include "text/msgList.h"
#include "nvram/nvram.h"
#include "dictionary/dictionary.h"
#include "zestro/zestro.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZestroOffline ZestroOffline;

/* Connection states the online core reports to ZestroOfflineSetConnectionState. */
#define ZESTRO_OFFLINE_STATE_OFFLINE       0
#define ZESTRO_OFFLINE_STATE_LAUNCHING     1
#define ZESTRO_OFFLINE_STATE_CONNECTING    2
#define ZESTRO_OFFLINE_STATE_ONLINE        3
#define ZESTRO_OFFLINE_STATE_DISCONNECTING 4

/* Modes of ZestroOffline_EndBatch. */
#define ZESTRO_OFFLINE_BATCH_COMMIT  0
#define ZESTRO_OFFLINE_BATCH_DISCARD 1

/* Platform hint type of batches. */
#define ZESTRO_OFFLINE_HINT_BATCH 2u

/* VM-process build types. */
#define ZESTRO_OFFLINE_TQX_RELEASE 0
#define ZESTRO_OFFLINE_TQX_DEBUG   1
#define ZESTRO_OFFLINE_TQX_STATS   2

typedef void (*ZestroOfflineStateCb)(void *clientData, int32_t state, bool vmLeft,
                                     ZestroResult *result);
typedef void (*ZestroOfflinePostWriteHook)(void *clientData, Dictionary *dict,
                                           KeySafeUserRing *userRing, MsgList **messages);
typedef bool (*ZestroOfflineKeyLocatorCb)(KeyLocatorState *state, void *clientData,
                                          KeyLocator *locator, uint8_t **keyData,
                                          size_t *keyLength, void *locatorRecord);

/* The hooks of a hosting program; used only while clientData is set. */
typedef struct ZestroOfflinePlatform {
   void *clientData;
   bool flag;                              /* recorded, not acted on */
   ZestroOfflineStateCb stateCallback;
   ZestroOfflinePostWriteHook postWriteHook;
   ZestroOfflineKeyLocatorCb keyLocatorCallback;
} ZestroOfflinePlatform;

/*
 * The host services' hooks of a handle, six words in this order: the
 * managed-VM record that owns the handle (NULL: no owner), whether its
 * manage flags are not negative, its mount-state callback, its
 * configuration-reload callback, its key-locator callback and a word kept
 * zero.  They are the handle's platform hooks while the record is set; a
 * handle whose record is set belongs to that record, which clears the word
 * again before it lets the handle go.
 */
typedef struct ZestroOfflineHostHooks {
   void *vmRecord;
   bool manageFlagsNotNegative;
   ZestroOfflineStateCb mountStateCallback;
   ZestroOfflinePostWriteHook reloadCallback;
   ZestroOfflineKeyLocatorCb keyLocatorCallback;
   void *reserved;
} ZestroOfflineHostHooks;

/* Stores the six words under the handle's lock; NULL clears them. */
void ZestroOffline_SetHostHooks(ZestroOffline *handle, const ZestroOfflineHostHooks *hooks);
/* The record word (NULL for none or a NULL handle), read under the lock. */
void *ZestroOffline_GetHostHooksRecord(ZestroOffline *handle);
/* Clears only the record word, so the other hooks go quiet with it. */
void ZestroOffline_ClearHostHooksRecord(ZestroOffline *handle);
/* The configuration's file lock for a VM process the host launches: give
 * it up before the spawn (nothing when not held), take it again once the
 * process has ended (TRUE when held afterwards; the failure in result). */
void ZestroOffline_GiveUpFileLock(ZestroOffline *handle);
bool ZestroOffline_RetakeFileLock(ZestroOffline *handle, ZestroResult *result);
/* "%s/bin/norvane-%s" with "libdir" of "/etc/norvane/config" (through the
 * host-path seam; default "/usr/lib/norvane") and "tqx", "tqx-debug" or
 * "tqx-stats" for kind 0, 1 or 2; any other kind is an internal error.  A
 * new string. */
char *ZestroOffline_GetTqxBinaryPath(int32_t kind);

/* Called after every successful write-back and every explicit reload. */
typedef void (*ZestroOfflineChangeListener)(void *data, const ZestroResult *result);

/* Removes every key of a device label; failures only as messages. */
typedef void (*ZestroOfflinePurgeFn)(ZestroOffline *handle, MsgList **messages,
                                     const char *label);

/* ---- Life and loading ---- */

/* NULL only when memory or the key-locator state cannot be had. */
ZestroOffline *ZestroOffline_New(void);
ZestroOffline *ZestroOfflineNew(bool snapshotMode);
/* NULL is allowed (and returned). */
ZestroOffline *ZestroOffline_AddRef(ZestroOffline *handle);
void ZestroOffline_Release(ZestroOffline *handle);

/*
 * Loads path (made absolute, links resolved) into the handle, taking the
 * on-disk lock of the file first when lockFile.  TRUE when the result's
 * status is 0; the callback (when given) gets the result before returning.
 * The caller's texts and ring are not taken over.
 */
bool ZestroOffline_Init(ZestroOffline *handle, ZestroCallback callback, void *clientData,
                        const char *path, bool lockFile, const char *password,
                        KeySafeUserRing *userRing, const char *keyCache);
bool ZestroOffline_InitMockup(ZestroOffline *handle, ZestroCallback callback,
                              void *clientData, const char *path, bool lockFile);
bool ZestroOfflineReloadEx(ZestroOffline *handle, bool afterRevert, MsgList **messages);
bool ZestroOfflineReload(ZestroOffline *handle, MsgList **messages);
/* Takes the lock itself.  TRUE when the result's status is 0 afterwards. */
bool ZestroOfflineSetConnectionState(ZestroOffline *handle, int32_t state, bool vmLeft,
                                     ZestroResult *result);
/* Copies the hooks into the handle; NULL clears them. */
void ZestroOffline_SetPlatformCallbacks(ZestroOffline *handle,
                                        const ZestroOfflinePlatform *platform);

/* ---- Locking ---- */

void ZestroOfflineLock(ZestroOffline *handle);
void ZestroOfflineUnlock(ZestroOffline *handle);

/* ---- Queries ---- */

/* A new copy of the configuration path (caller frees); NULL for none. */
char *ZestroOffline_GetTqxPath(ZestroOffline *handle);
/* The embedded accessor table; the caller holds the lock for any use. */
ConfigOps *ZestroOfflineGetConfigOps(ZestroOffline *handle);
KeyLocatorState *ZestroOffline_GetKeyLocatorState(ZestroOffline *handle);
bool ZestroOfflineIsLegacy(ZestroOffline *handle);
bool ZestroOfflineGetLocked(ZestroOffline *handle);
bool ZestroOffline_IsLocked(ZestroOffline *handle);
bool ZestroOfflineIsConfigValid(ZestroOffline *handle);
/* The handle's state as the online side reads it; the caller holds the
 * lock.  The platform flag counts only while the platform's client data is
 * set; the mockup state is what a mockup client simulates (2 while its VM
 * runs, else 0). */
bool ZestroOffline_IsReadOnly(ZestroOffline *handle);
bool ZestroOffline_IsBatchOpen(ZestroOffline *handle);
bool ZestroOffline_HasUserRing(ZestroOffline *handle);
bool ZestroOffline_HasChangeListener(ZestroOffline *handle);
bool ZestroOffline_GetPlatformFlag(ZestroOffline *handle);
int32_t ZestroOffline_GetMockupState(ZestroOffline *handle);
void ZestroOffline_SetMockupState(ZestroOffline *handle, int32_t state);
/* Nothing more is written to the file (the VM is leaving the host). */
void ZestroOffline_SetReadOnly(ZestroOffline *handle);

/* ---- Services of the loading, the key operations and the batches ---- */

bool ZestroOfflineDeriveUserRing(ZestroOffline *handle, KeySafeUserRing **ring,
                                 MsgList **messages);
bool ZestroOfflineGetDataFileRing(ZestroOffline *handle, MsgList **messages,
                                  KeySafeUserRing **ring);
void ZestroOfflineDeliverHint(ZestroOffline *handle, uint32_t hint, bool start);

/* ---- Key material ---- */

/* TRUE for a plain dictionary (no texts) and when a key-server locator
 * seals it (copies of its ids, caller frees; each out may be NULL). */
bool ZestroOfflineFindFQIDLocator(Dictionary *dict, char **serverId, char **keyId);
/* Reseals the configuration in memory for that key-server key. */
bool ZestroOffline_UpdateDictFQID(ZestroOffline *handle, const char *serverId,
                                  const char *keyId, MsgList **messages);
/* Replaces the configuration of a handle that was not loaded from its file
 * by the record's entries (its second list, the one after the runtime
 * values); a loaded configuration is kept.  A client record of the online
 * query starts with this record.  Takes the lock. */
struct ConfigParamsFieldsShared;
void ZestroOffline_UpdateDict(ZestroOffline *handle,
                              const struct ConfigParamsFieldsShared *fields);
/* Installs a copy of ring and the keys of state's cache, then reloads. */
bool ZestroOfflineSetKeyState(ZestroOffline *handle, KeySafeUserRing *ring,
                              KeyLocatorState *state, MsgList **messages);
/* A key-safe error; NULL and 0 without a ring. */
int32_t ZestroOffline_CloneKeySafeUserRing(ZestroOffline *handle, KeySafeUserRing **ring);
/* A copy of the configuration with its key safe and data key (caller frees). */
Dictionary *ZestroOffline_CopyDict(ZestroOffline *handle);
/* Fills the per-object back-end tables once per process. */
void ZestroOfflineRegisterAll(void);

/* ---- Write-back, checks and batches ---- */

bool ZestroOfflineWrite(ZestroOffline *handle, MsgList **messages);
/* NULL clears. */
void ZestroOffline_SetChangeListener(ZestroOffline *handle,
                                     ZestroOfflineChangeListener listener, void *data);
bool ZestroOfflineCheckConfigValid(ZestroOffline *handle, ZestroResult *result);
/* TRUE when the change is REFUSED (messages in the result). */
bool ZestroOfflineCheckMutable(ZestroOffline *handle, const char *object, const char *method,
                               ZestroResult *result);
/* These two need no handle and take no lock. */
bool ZestroOfflineCheckEnumInput(ZestroResult *result, const char *name, uint32_t count,
                                 int32_t value);
bool ZestroOfflineCheckStringInput(ZestroResult *result, const char *name, const char *text);
bool ZestroOffline_BeginBatch(ZestroOffline *handle, ZestroCallback callback,
                              void *clientData);
bool ZestroOffline_EndBatch(ZestroOffline *handle, ZestroCallback callback, void *clientData,
                            int32_t mode);

/* ---- VM-level operations ---- */

/* Writes a new configuration file; it never overwrites an existing one. */
bool ZestroOffline_CreateVM(ZestroCallback callback, void *clientData, const char *path,
                            const char *hostBridge, int32_t configVersion, int32_t hwVersion,
                            const char *guestKey, bool mockup);
/* Deletes the VM's disks and files (the snapshot library's VM delete) but
 * the excluded ones; none and an empty list differ as they do there.  On
 * success the handle holds an empty, read-only configuration. */
struct SnapshotDiskList;
bool ZestroOffline_DeleteVM(ZestroOffline *handle, ZestroCallback callback, void *clientData,
                            const struct SnapshotDiskList *exclude);
bool ZestroOffline_ReloadTqx(ZestroOffline *handle, ZestroCallback callback, void *clientData);
bool ZestroOffline_WriteTqx(ZestroOffline *handle, ZestroCallback callback, void *clientData);
/* A new read-only handle (one reference) holding the configuration of
 * snapshot uid, each disk naming the snapshot's file; uid 0 or below an
 * empty one.  NULL (logged) when the parent is locked or the snapshot
 * cannot be read. */
ZestroOffline *ZestroOffline_SelectSnapshot(ZestroOffline *handle, int32_t uid);
/* kind TRUE selects the first list, FALSE the second; copies the texts. */
void ZestroOffline_CacheExtDiskPaths(ZestroOffline *handle, const char *const *paths,
                                     uint32_t count, bool kind);
/* A new text "<libdir>/bin/norvane-<name>" of the build type. */
char *ZestroOfflineTqxBinaryPath(int32_t buildType);
/* handle may be NULL; *path (optional) is a new text. */
bool ZestroOfflineFindTqxBinary(ZestroOffline *handle, int32_t *buildType, char **path,
                                ZestroResult *result);

/* ---- Services for the back ends (lock held) ---- */

bool ZestroOffline_IsOptionEnabled(ZestroOffline *handle, const char *option);
/* TRUE when every key of from now lives under to. */
bool ZestroOfflineMoveDevice(ZestroOffline *handle, const char *from, const char *to,
                             ZestroOfflinePurgeFn purge, MsgList **messages);
/* The same, also moving the keys of the group fromGroup (a device's settings
 * kept outside its label, such as "sched.<label>") to toGroup; both NULL for
 * none. */
bool ZestroOfflineMoveDeviceWithGroup(ZestroOffline *handle, const char *from, const char *to,
                                      const char *fromGroup, const char *toGroup,
                                      ZestroOfflinePurgeFn purge, MsgList **messages);
/* FALSE (with a message) for a node below -1. */
bool ZestroOfflineSetNumaNode(ZestroOffline *handle, MsgList **messages, const char *label,
                              int32_t node, bool apply);
/* A new text or NULL. */
char *ZestroOfflineGetWorkingDir(ConfigOps *ops);
/* The full path of the saved-state file (a new text), or NULL.  The stored
 * name is read either way: a whole path, or one relative to the VM's
 * folder (or found along the search path). */
char *ZestroOfflineFindSuspendState(ZestroOffline *handle, ConfigOps *ops);
/* The name "checkpoint.vmState" keeps for the saved-state file at path (a
 * new text): relative to the VM's folder when the file lies inside it, so
 * that a VM whose folder moved still finds its saved state; the whole path
 * otherwise. */
char *ZestroOfflineStateFileName(ZestroOffline *handle, const char *path);
bool ZestroOfflinePathPolicy(const char *cfgPath);
struct Dumper;
/* One block item of a checkpoint as text (a new text; TRUE), refused when
 * it is missing, longer than limit, short or not UTF-8. */
bool ZestroOfflineCheckpointReadString(struct Dumper *dumper, const char *name, int32_t index1,
                                       int32_t index2, uint64_t limit, char **text);
/* Opens the VM's NVRAM file ("nvram", beside the configuration when relative). */
ObjLibError ZestroOfflineOpenNvram(ZestroOffline *handle, NvramMgr **nvram);
/* The data-file key ring of the VM (caller-owned), or NULL. */
KeySafeUserRing *ZestroOfflineNvramKey(void *handle);
/* Recomputes the handle's tools version from the VM's disks: 0 without
 * disks, 0xFFFFFFFF when none of them opens; a failed disk query changes
 * nothing. */
void ZestroOfflineGetToolsVersion(ZestroOffline *handle);

#ifdef __cplusplus
}
#endif

#endif
