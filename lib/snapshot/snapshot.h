/*
 * The snapshot library: a VM's snapshot tree and the operations over its
 * disks and state files.  Every operation reports a SnapshotError, a pair
 * {code, sub-error of the layer below} passed by value.
 *
 * Results handed out (strings, lists, trees) belong to the caller and are
 * released with the library's own free functions.
 */
#ifndef SNAPSHOT_SNAPSHOT_H
#define SNAPSHOT_SNAPSHOT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "dictionary/dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SnapshotError {
   uint32_t code;        /* 0 success .. 41 */
   uint64_t subError;    /* file I/O result (3), disk (5), encrypted file (22), object store (35) */
} SnapshotError;

#define SNAPSHOT_SUCCESS 0u
#define SNAPSHOT_INVAL   1u
#define SNAPSHOT_MEM     2u
#define SNAPSHOT_FILEIO  3u
#define SNAPSHOT_DUMPER  4u
#define SNAPSHOT_DISKLIB 5u
#define SNAPSHOT_DICTIONARY 6u
#define SNAPSHOT_NOTFOUND 7u
#define SNAPSHOT_EXISTS  8u
#define SNAPSHOT_VERSION 9u
#define SNAPSHOT_NOPERM  10u
#define SNAPSHOT_CONFIG  11u
#define SNAPSHOT_NOCHANGE 12u
#define SNAPSHOT_NOTPATH 17u
#define SNAPSHOT_LOCKED  14u
#define SNAPSHOT_INCONSISTENT 15u
#define SNAPSHOT_TEMPLATE 19u
#define SNAPSHOT_DISKLOCKED 20u
#define SNAPSHOT_ENCFILE 22u
#define SNAPSHOT_DUPLICATEDISK 21u
#define SNAPSHOT_CRYPTO  23u
#define SNAPSHOT_INDEPDISK 24u
#define SNAPSHOT_MAXSNAPSHOTS 26u
#define SNAPSHOT_MINFREESPACE 27u
#define SNAPSHOT_UNKNOWNUID 28u
#define SNAPSHOT_NOTREVERTABLE 30u
#define SNAPSHOT_UNCOMMITTED 31u
#define SNAPSHOT_NONVRAM 33u
#define SNAPSHOT_CANCELLED 34u
#define SNAPSHOT_OBJLIB  35u
#define SNAPSHOT_FAILED  36u
#define SNAPSHOT_NOTSUPPORTED 37u
#define SNAPSHOT_SHAREDDISK 38u
#define SNAPSHOT_CONFIGWRITE 39u
#define SNAPSHOT_NODSD   40u
#define SNAPSHOT_ERROR_COUNT 42u

/* mode TRUE: the library runs inside the VM process. */
void Snapshot_Init(bool mode);
void Snapshot_Exit(void);
/* The localisable message of the error (static text). */
const char *Snapshot_ErrToMsg(SnapshotError err);
/* The same text without the message marker and id. */
const char *Snapshot_Err2String(SnapshotError err);
/* TRUE when the error reports a cancellation, at this or a lower layer. */
bool Snapshot_IsCancelled(SnapshotError err);

typedef struct KeyLocatorState KeyLocatorState;
typedef struct KeySafeUserRing KeySafeUserRing;

/* Configuration mode only (else INVAL): keeps the VM's information and its
 * disk tree cached until the matching disable.  Calls nest. */
SnapshotError Snapshot_EnableInfoCache(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring);
void Snapshot_DisableInfoCache(void);

/* Tells the storage holding the configuration that a batch of changes of
 * the given type begins or ends: INVAL for a path that is not absolute;
 * storage without name-space objects (plain files) needs no hint.  The
 * key arguments of the public pair are not used. */
SnapshotError SnapshotPlatformHint(const char *cfgPath, bool begin, uint32_t hint);
SnapshotError Snapshot_PlatformHintBegin(const char *cfgPath, KeyLocatorState *klState,
                                         KeySafeUserRing *ring, uint32_t hint);
SnapshotError Snapshot_PlatformHintEnd(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, uint32_t hint);

/* What a storage back end reports of one disk's native snapshot. */
typedef struct SnapshotNativeCompletion {
   const char *deviceName;
   const char *fileName;    /* shown when the device is not configured */
   const char *newParent;   /* NULL: that disk's native snapshot failed */
   bool completed;          /* set when the disk was reparented */
} SnapshotNativeCompletion;
/* Reparents every completed disk onto its new parent, in order, stopping
 * at the first failure (INCONSISTENT for a device not configured or not
 * persistent).  The database is not written. */
SnapshotError Snapshot_CompleteNativeSnapshot(const char *cfgPath, KeyLocatorState *klState,
                                              KeySafeUserRing *ring,
                                              SnapshotNativeCompletion *records, int32_t count);
/* Two pairs of parallel string arrays; freed whole. */
typedef struct SnapshotNativeDiskLists {
   char **firstNames;
   char **firstPaths;
   int32_t firstCount;
   char **secondNames;
   char **secondPaths;
   int32_t secondCount;
} SnapshotNativeDiskLists;
void Snapshot_FreeNativeDiskLists(SnapshotNativeDiskLists *lists);
/* Reparents diskPath onto newParent after a promote of its chain, then
 * repairs the database's view of the tree as far as it can (logged). */
SnapshotError Snapshot_FixDisksAfterPromote(const char *cfgPath, const char *deviceName,
                                            const char *diskPath, const char *newParent);

/* One screen image of a saved state or a snapshot, with its display. */
typedef struct SnapshotScreenshot {
   uint8_t *image;       /* owned */
   uint64_t imageLength;
   uint16_t displayId;
   uint16_t isPrimary;
   int32_t positionX;
   int32_t positionY;
} SnapshotScreenshot;

/* A list of screen images owned by the caller. */
typedef struct SnapshotScreenshotList {
   SnapshotScreenshot *entries;
   uint64_t count;
} SnapshotScreenshotList;

/* The images of snapshot uid (none for a snapshot without memory state),
 * and of the VM's saved state (none for a VM that is not suspended). */
SnapshotError Snapshot_GetScreenshot(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, int32_t uid,
                                     SnapshotScreenshotList *list);
SnapshotError Snapshot_GetSuspendedScreenshotEx(const char *cfgPath, KeyLocatorState *klState,
                                                KeySafeUserRing *ring,
                                                SnapshotScreenshotList *list);
/* Frees every image and empties the list. */
void SnapshotScreenshotFree(SnapshotScreenshotList *list);

typedef struct Dumper Dumper;

/* A list of owned strings; lists built by the library add at the front. */
typedef struct SnapshotStringList {
   char *str;
   struct SnapshotStringList *next;
} SnapshotStringList;

/* A new copy of the configuration text stored with snapshot uid. */
SnapshotError Snapshot_GetConfigData(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, int32_t uid, char **text);

/*
 * The "Snapshot" group of a state file in memory.  Lengths of -1 mark an
 * absent item; dataSets is an open object handle (0: none), closed by the
 * writer that copies it.
 */
typedef struct SnapshotConfigData {
   char *cfg;
   uint64_t cfgLength;
   char *ext;
   int64_t extLength;
   uint8_t *nvram;
   int64_t nvramLength;
   uint32_t dataSets;
   int64_t dataSetsLength;
} SnapshotConfigData;

/* Frees the buffers and the record (not the handle); NULL is accepted. */
void SnapshotConfigDataFree(SnapshotConfigData *data);
/* The whole group of snapshot uid.  A data-set store the file holds is
 * reported absent: reading it has no destination. */
SnapshotError Snapshot_GetConfigDataEx(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, int32_t uid,
                                       SnapshotConfigData **data);
SnapshotError Snapshot_GetConfigFromFile(const char *stateFile, KeySafeUserRing *ring,
                                         char **text);
/* Rewrites the configuration text inside the state file in place: it must
 * fit the stored text's length plus its 8192 bytes of padding (else
 * DUMPER, the file untouched). */
SnapshotError Snapshot_SetConfig(const char *cfgPath, KeyLocatorState *klState,
                                 KeySafeUserRing *ring, int32_t uid, const char *text);
SnapshotError Snapshot_SetConfigToFile(const char *stateFile, KeySafeUserRing *ring,
                                       const char *text);
/* Writes the NVRAM (encrypted with ring) and/or the data-set store (plain,
 * ".dsd" for ".nvram") of a state file out; NONVRAM / NODSD when the file
 * holds none. */
SnapshotError Snapshot_GetFilesFromTqsnFile(const char *stateFile, KeySafeUserRing *ring,
                                            const char *nvramOut, bool extractNvram,
                                            bool extractDataSets);
/* Success when the state file holds a data-set store, else NODSD. */
SnapshotError Snapshot_IncludesDataSets(const char *stateFile, KeySafeUserRing *ring);
/* A state file holding only the "Snapshot" group of the given
 * configuration and NVRAM files (and the VM's other files). */
SnapshotError Snapshot_CreateTqsnFile(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, const char *cfgFile,
                                      const char *nvramFile, const char *output);
/* Configuration mode only: the group's items into a checkpoint whose
 * "Snapshot" group the caller has begun. */
SnapshotError Snapshot_DumpConfigData(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, Dumper *dumper);

/* The VM's files, as full paths, appended to the caller's lists. */
SnapshotError Snapshot_GetVMFiles(const char *cfgPath, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, SnapshotStringList **list);
SnapshotError Snapshot_GetDiskFiles(const char *cfgPath, KeyLocatorState *klState,
                                    KeySafeUserRing *ring, bool tolerateErrors,
                                    SnapshotStringList **disks);
SnapshotError Snapshot_GetConfigFiles(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, SnapshotStringList **list,
                                      int32_t *count);
SnapshotError Snapshot_GetLogFiles(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, SnapshotStringList **list,
                                   int32_t *count);
/* dict: read the VM's keys from it (it stays the caller's), or NULL. */
SnapshotError Snapshot_GetSuspendFiles(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, Dictionary *dict,
                                       SnapshotStringList **list, int32_t *count);
SnapshotError Snapshot_GetFilesOfSnapshot(const char *cfgPath, KeyLocatorState *klState,
                                          KeySafeUserRing *ring, int32_t uid,
                                          SnapshotStringList **list, int32_t *count);
SnapshotError Snapshot_GetFilesOfSnapshotFromBuffers(const char *configText,
                                                     const char *databaseText, int32_t uid,
                                                     SnapshotStringList **list, int32_t *count);

/* The single (legacy) screen image of snapshot uid or of the saved state;
 * none (NULL, 0) without memory state. */
SnapshotError Snapshot_GetSnapshotScreenshot(const char *cfgPath, KeyLocatorState *klState,
                                             KeySafeUserRing *ring, int32_t uid,
                                             uint8_t **image, uint64_t *length);
SnapshotError Snapshot_GetSuspendedScreenshot(const char *cfgPath, KeyLocatorState *klState,
                                              KeySafeUserRing *ring, uint8_t **image,
                                              uint64_t *length);
/* Frees every item and the strings they hold; NULL is accepted. */
void Snapshot_FreeString(SnapshotStringList *list);

/* One snapshot or screenshot of an exported tree. */
typedef struct SnapshotTreeEntry {
   int32_t uid;
   char *fileName;
   char *displayName;
   char *description;
   char *backupManifest;
   SnapshotStringList *clones;
   int32_t type;           /* 0..2 snapshots, 3 screenshot */
   int32_t clientFlags;
   uint32_t *tiers;        /* zero-terminated, or NULL */
   int64_t createTime;     /* microseconds */
   bool hasIndependentDisks;
   SnapshotStringList *diskFiles;   /* in disk order */
   int32_t parent;         /* entry indices, -1 for none */
   int32_t nextSibling;
   int32_t firstChild;
} SnapshotTreeEntry;

/* The whole tree as a flat array in pre-order; freed with Snapshot_FreeTree. */
typedef struct SnapshotTreeInfo {
   bool suspended;
   bool hasIndependentDisks;
   bool needConsolidate;
   int32_t helperUID;
   SnapshotStringList *cloneOf;
   char *databasePath;
   int32_t currentIndex;   /* -1: the current snapshot is the root */
   int32_t mruCount;
   int32_t *mru;
   int32_t count;
   SnapshotTreeEntry *entries;
} SnapshotTreeInfo;

SnapshotError Snapshot_GetInfo(const char *cfgPath, KeyLocatorState *klState,
                               KeySafeUserRing *ring, int32_t uid, char **displayName,
                               char **description, int32_t *clientFlags);
/* tierCount below 0 keeps the node's tiers; 0 empties them. */
SnapshotError Snapshot_SetInfo(const char *cfgPath, KeyLocatorState *klState,
                               KeySafeUserRing *ring, int32_t uid, const char *displayName,
                               const char *description, int32_t clientFlags, int32_t tierCount,
                               const uint32_t *tiers);
SnapshotError Snapshot_HasRedoLogs(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, bool *hasRedoLogs);
SnapshotError Snapshot_GetHelperUID(const char *cfgPath, KeyLocatorState *klState,
                                    KeySafeUserRing *ring, int32_t *uid);
/* uid -1 is the running state.  epochs may be NULL. */
SnapshotError Snapshot_GetDisks(const char *cfgPath, KeyLocatorState *klState,
                                KeySafeUserRing *ring, int32_t uid, bool includeIndependent,
                                bool compatibilityCheck, bool includeNvdimm,
                                SnapshotStringList **names, SnapshotStringList **paths,
                                int64_t **epochs, int32_t *count, int32_t *total);
SnapshotError Snapshot_CheckDisksCompatible(const char *cfgPath, KeyLocatorState *klState,
                                            KeySafeUserRing *ring, int32_t uid,
                                            SnapshotStringList **names,
                                            SnapshotStringList **paths, int32_t *count,
                                            int32_t *total);
SnapshotError Snapshot_GetDiskInfo(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, int32_t uid, bool includeIndependent,
                                   SnapshotStringList **deviceNames,
                                   SnapshotStringList **fileNames, int32_t *count);
/* Also the change-tracking epoch of every disk (free) and the number of
 * disks considered. */
SnapshotError Snapshot_GetDiskInfoEx(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, int32_t uid, bool includeIndependent,
                                     SnapshotStringList **deviceNames,
                                     SnapshotStringList **fileNames, int64_t **epochs,
                                     int32_t *count, int32_t *total);
SnapshotError Snapshot_GetDiskInfoWithNvdimm(const char *cfgPath, KeyLocatorState *klState,
                                             KeySafeUserRing *ring, int32_t uid,
                                             bool includeIndependent,
                                             SnapshotStringList **deviceNames,
                                             SnapshotStringList **fileNames, int32_t *count);
/* Parallel lists of the device names and disk file names snapshot uid
 * recorded, independent and NVDIMM disks included; no flags are defined
 * (pass 0). */
SnapshotError Snapshot_GetDiskFileNames(const char *cfgPath, KeyLocatorState *klState,
                                        KeySafeUserRing *ring, int32_t uid, uint32_t flags,
                                        SnapshotStringList **deviceNames,
                                        SnapshotStringList **fileNames, int32_t *count);
SnapshotError Snapshot_PrintInfo(const char *cfgPath, KeyLocatorState *klState,
                                 KeySafeUserRing *ring);
SnapshotError Snapshot_GetTree(const char *cfgPath, KeyLocatorState *klState,
                               KeySafeUserRing *ring, SnapshotTreeInfo **tree);
/* The dictionary stays the caller's. */
SnapshotError Snapshot_GetTreeFromDict(const char *cfgPath, Dictionary *dict,
                                       SnapshotTreeInfo **tree);
void Snapshot_FreeTree(SnapshotTreeInfo *tree);

/* The full path of name: below vmPath without a directory (or with "."),
 * in an absolute directory as it is, else below vmPath/directory. */
char *Snapshot_MakeFullPath(const char *directory, const char *vmPath, const char *name);
/* The mode bits of reference's class applied to path (classes 3 and 4). */
SnapshotError Snapshot_SetFilePermissions(const char *referencePath, const char *path);

typedef struct DDB DDB;
typedef struct EncFileHandle EncFileHandle;
typedef struct MsgList MsgList;

/* Removes a memory file (an object descriptor with its object); a missing
 * file is success. */
bool Snapshot_UnlinkMainMemFile(const char *path);
/* For the VM process (configuration mode only): a file or object of the VM
 * created with its keys and the mode bits of its class.  The handle is an
 * object handle; the result an object error. */
uint64_t Snapshot_TQXObjCreate(const char *cfgPath, KeyLocatorState *klState,
                               KeySafeUserRing *ring, const char *path, bool truncate,
                               bool plain, const char *policy, DDB *keys, uint32_t *handle);
void *Snapshot_TQXDumperOpen(const char *cfgPath, KeyLocatorState *klState,
                             KeySafeUserRing *ring, const char *path, bool truncate,
                             const char *policy, Dumper *dumper);
SnapshotError Snapshot_TQXEncFileCreate(const char *cfgPath, KeyLocatorState *klState,
                                        KeySafeUserRing *ring, const char *path, bool truncate,
                                        EncFileHandle **file);
/* FAILED, with a message, while snapshots or linked clones forbid it. */
SnapshotError Snapshot_CheckEncryptionChange(const char *cfgPath, KeyLocatorState *klState,
                                             KeySafeUserRing *ring, MsgList **messages);

/*
 * The part of an encrypted configuration an entry belongs in: DICT_PLAIN
 * (names the host reads without the key), DICT_ENCRYPTED (key material,
 * guest variables) or 0, by the key's prefix (compared with case).  The
 * lists are part of the stored format: moving a name moves the entry.
 */
DictValueType Snapshot_ConfigKeyCryptClass(const char *key);
/* Stores every entry again, as raw text, in the part its name belongs to. */
void Snapshot_ConfigPlaceKeys(Dictionary *dict);

/* A rolling tier's definition (kept in the VM configuration under
 * "rollingTier%d."); maximum 0 means no limit. */
typedef struct SnapshotRollingTier {
   int32_t uid;
   int32_t interval;
   int32_t timeSincelast;
   int32_t maximum;
   int32_t baseTier;
   int32_t baseTierInterval;
   int32_t baseTierSnapshotCount;
   bool live;
   int32_t clientFlags;
   char *displayName;
   char *description;
} SnapshotRollingTier;

/* Copies of every tier definition; freed with Snapshot_FreeRollingTiers. */
SnapshotError Snapshot_ListRollingTiers(const char *cfgPath, KeyLocatorState *klState,
                                        KeySafeUserRing *ring, SnapshotRollingTier **tiers,
                                        int32_t *count);
void Snapshot_FreeRollingTiers(SnapshotRollingTier *tiers, int32_t count);
/* INVAL also when the snapshot is unknown or already in the tier. */
SnapshotError Snapshot_AddSnapshotToTier(const char *cfgPath, KeyLocatorState *klState,
                                         KeySafeUserRing *ring, int32_t uid, uint32_t tier);
/* Retires the tier's oldest members beyond its maximum; a member that has
 * left every tier is deleted with its disks.  *deleted counts the
 * deletions attempted. */
SnapshotError Snapshot_CleanUpTier(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, uint32_t tier, bool poweredOn,
                                   int32_t *deleted);
/* Takes the tier off every snapshot; its definition stays. */
SnapshotError Snapshot_KillTier(const char *cfgPath, KeyLocatorState *klState,
                                KeySafeUserRing *ring, uint32_t tier);
SnapshotError Snapshot_TimeStampTiers(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, const uint32_t *tiers,
                                      const int32_t *timeSinceLast,
                                      const int32_t *baseTierSnapshotCounts, int32_t count);

/* The first file of a VM found missing: kind 0 disk, 1 snapshot state
 * file, 2 configuration (a linked clone's parent). */
#define SNAPSHOT_MISSING_DISK 0
#define SNAPSHOT_MISSING_STATE 1
#define SNAPSHOT_MISSING_CONFIG 2
typedef struct SnapshotMissingFile {
   int32_t type;
   char *path;      /* owned by the record's holder */
} SnapshotMissingFile;

/* How the disk tree is built, one byte each: only persistent disks,
 * sentinels skipped, the current disks opened writable, errors tolerated. */
#define SNAPSHOT_DISKTREE_PERSISTENT_ONLY 0x1u
#define SNAPSHOT_DISKTREE_SKIP_SENTINELS  0x100u
#define SNAPSHOT_DISKTREE_WRITABLE        0x10000u
#define SNAPSHOT_DISKTREE_TOLERATE        0x1000000u
/* The first missing file of the VM, the disk chains followed with the
 * disk-tree options treeOptions.  A report (free it with
 * Snapshot_FreeMissingFile) comes only with NOTFOUND, NOPERM,
 * DUPLICATEDISK, or DISKLIB for a missing or forbidden file. */
SnapshotError Snapshot_FindMissingFile(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, uint32_t treeOptions,
                                       SnapshotMissingFile **missing);
/* Points the database at the relocated file (newPath: an absolute path of
 * an existing file, else NOTPATH) and puts its directory first in the
 * search path. */
SnapshotError Snapshot_ReplaceMissingFile(const char *cfgPath, KeyLocatorState *klState,
                                          KeySafeUserRing *ring,
                                          const SnapshotMissingFile *missing,
                                          const char *newPath);
void Snapshot_FreeMissingFile(SnapshotMissingFile *missing);
/* The name a missing-file report gives its kind: "disk", "snapshot",
 * "config", else "unknown". */
const char *Snapshot_MissingTypeName(int32_t type);
/* The same two for the host services: the report in a record of the
 * caller's (path NULL when nothing is missing; free the path); the tree
 * is that of SnapshotDiskTreeGet, its current disks opened writable when
 * asked. */
SnapshotError Snapshot_CheckMissingFiles(const char *cfgPath, KeyLocatorState *klState,
                                         KeySafeUserRing *ring, bool writable,
                                         SnapshotMissingFile *found);
SnapshotError Snapshot_SupplyMissingFile(const char *cfgPath, KeyLocatorState *klState,
                                         KeySafeUserRing *ring,
                                         const SnapshotMissingFile *missing,
                                         const char *newPath);

/* Whether a snapshot or the running state uses the disk file (compared as
 * the same file); nodeCount: the nodes visited before the running state. */
SnapshotError Snapshot_FindDiskInTree(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, const char *diskPath, bool *used,
                                      bool *usedByRunningState, int32_t *nodeCount);
/* The database as the two dictionary texts of a running VM process (the
 * configuration text also carries "vmPath", "tqsdFilename", "cfgFilename"
 * and "vmName"); they may hold an encrypted VM's entries in the clear:
 * wipe and free both. */
SnapshotError Snapshot_GetInfoAsText(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, char **configText,
                                     size_t *configLength, char **databaseText,
                                     size_t *databaseLength);
/* The running state's disks, independent disks included, without
 * expanding the database; the FromDict form reads the configuration from
 * the caller's dictionary (it stays the caller's). */
SnapshotError Snapshot_GetCurrentDisks(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, SnapshotStringList **deviceNames,
                                       SnapshotStringList **fileNames, int32_t *count);
SnapshotError Snapshot_GetCurrentDisksFromDict(const char *cfgPath, Dictionary *dict,
                                               SnapshotStringList **deviceNames,
                                               SnapshotStringList **fileNames,
                                               int32_t *count);
/* A snapshot's screen image(s) from the texts a running VM process hands
 * out (uid 0 is INVAL). */
SnapshotError Snapshot_GetScreenshotFromBuffers(const char *configText, const char *databaseText,
                                                int32_t uid, uint8_t **image,
                                                uint64_t *length);
SnapshotError Snapshot_GetScreenshotsFromBuffers(const char *configText,
                                                 const char *databaseText, int32_t uid,
                                                 SnapshotScreenshotList *list);
/* A list of one empty primary image at display 0 (what a VM without an
 * image shows). */
SnapshotError Snapshot_SetSingleEmptyScreenshot(SnapshotScreenshotList *list);

/* ---- Preparing the open disks of a running VM for a take ---- */

struct DiskHandleRecord;
/* The VM process's open disk of a device (NULL: not open). */
typedef struct DiskHandleRecord *(*SnapshotOpenDiskFn)(void *data, const char *deviceName);
/* FALSE asks the preparation to stop. */
typedef bool (*SnapshotPrepareProgressFn)(void *data, uint64_t position, uint64_t maximum);
/* Called once when every disk has reported: the prepared child names
 * (numDisks entries, NULL for a disk without one; the array and names
 * pass to the callee, NULL with an error) and the first error. */
typedef void (*SnapshotPrepareDoneFn)(void *data, char **childNames, int32_t numDisks,
                                      uint32_t code, uint64_t subError);
/* Configuration mode only.  The completion may run before this returns
 * or later, from the disk library's completions. */
void Snapshot_PrepareTake(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                          uint32_t options, void *callerData, SnapshotOpenDiskFn openDisk,
                          SnapshotPrepareProgressFn progress, void *progressData,
                          SnapshotPrepareDoneFn done, void *doneData);
/* The same for one current disk (independent-persistent allowed); the
 * open-disk lookup gets doneData. */
void Snapshot_PrepareDiskBranch(const char *deviceName, const char *cfgPath,
                                KeyLocatorState *klState, KeySafeUserRing *ring,
                                SnapshotOpenDiskFn openDisk, SnapshotPrepareProgressFn progress,
                                void *progressData, SnapshotPrepareDoneFn done, void *doneData);

/* ---- Moving a VM's storage under new path prefixes ---- */

/* A file the prefix change could not update, with the error (code 0: a
 * disk that was not found, so the disks after it were not processed). */
typedef struct SnapshotPathPrefixChangeError {
   char *path;
   uint64_t code;
   uint64_t subError;
} SnapshotPathPrefixChangeError;

/* Rewrites every absolute path the VM keeps that begins with one of the
 * old prefixes (the first match, whole path components): configuration,
 * snapshot database, fault-tolerance metadata, the configurations inside
 * the suspend state and the snapshots' state files and, with changeDisks,
 * the current disks' descriptors.  Stops at the first failure (earlier
 * files stay rewritten); *errors (at most 100, free with
 * Snapshot_FreePathPrefixChangeErrors) is set only when one was recorded.
 * allowLocked: a configuration that cannot be unlocked is rewritten as
 * loaded and no state file is touched. */
SnapshotError Snapshot_PathPrefixChange(const char *cfgPath, KeyLocatorState *klState,
                                        KeySafeUserRing *ring, const char **oldPrefixes,
                                        const char **newPrefixes, int32_t count,
                                        bool changeDisks, bool allowLocked,
                                        bool acceptInProgress,
                                        SnapshotPathPrefixChangeError **errors,
                                        int32_t *errorCount);
void Snapshot_FreePathPrefixChangeErrors(SnapshotPathPrefixChangeError *errors, int32_t count);

/* Take options (bit set). */
#define SNAPSHOT_TAKE_EXTRA_REDO       0x01u
#define SNAPSHOT_TAKE_HELPER           0x02u
#define SNAPSHOT_TAKE_NATIVE_REQUIRED  0x04u
#define SNAPSHOT_TAKE_UNCOMMITTED      0x08u
#define SNAPSHOT_TAKE_NATIVE_PREFERRED 0x10u
#define SNAPSHOT_TAKE_SKIP_PREPARE     0x20u
#define SNAPSHOT_TAKE_NO_MEMORY        0x40u
#define SNAPSHOT_TAKE_NOTIFY_OBJLIB    0x80u

/* FALSE cancels the operation. */
typedef bool (*SnapshotProgressFn)(void *data, uint64_t current, uint64_t maximum);

/*
 * A new snapshot of a VM that is not running: a state file, a redo-log
 * child of every persistent disk, the node made current.  childNames is
 * indexed like the current disks (entries or the array may be NULL).  A
 * failure leaves the VM's files as they were.
 */
SnapshotError Snapshot_Take(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                            const char *displayName, const char *description,
                            uint32_t clientFlags, uint32_t options, const char **childNames,
                            uint64_t notifyValue, SnapshotProgressFn progress,
                            void *progressData, int32_t *uid, MsgList **messages);

typedef struct SnapshotTakeContext SnapshotTakeContext;

/* The VM process's take in two steps (configuration mode only): the node
 * and the path of the state file the caller writes, then its end.  An end
 * with success that fails keeps the context: ending it again without
 * success abandons the take and deletes the state file. */
SnapshotError Snapshot_BeginTake(const char *cfgPath, KeyLocatorState *klState,
                                 KeySafeUserRing *ring, const char *displayName,
                                 const char *description, int32_t type, uint32_t clientFlags,
                                 uint32_t options, char **stateFilePath,
                                 SnapshotTakeContext **context);
SnapshotError Snapshot_EndTake(SnapshotTakeContext *context, bool success,
                               const char **childNames, uint64_t notifyValue,
                               SnapshotProgressFn progress, void *progressData, int32_t *uid,
                               MsgList **messages);
int32_t Snapshot_GetTakeUID(const SnapshotTakeContext *context);

/* Deletes snapshots (and their subtrees with deleteChildren), their state,
 * memory and manifest files and the disk files nothing needs any more. */
SnapshotError Snapshot_Delete(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                              const int32_t *uids, uint32_t count, bool deleteChildren,
                              bool poweredOn);

/* The pending uncommitted snapshot of this process: moved into the
 * database, or deleted with its files. */
SnapshotError Snapshot_CommitSnapshot(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, int32_t uid);
SnapshotError Snapshot_RollbackSnapshot(const char *cfgPath, KeyLocatorState *klState,
                                        KeySafeUserRing *ring, int32_t uid);
/* manifest: a name relative to the VM's directory or search path. */
SnapshotError Snapshot_SetBackupManifest(const char *cfgPath, KeyLocatorState *klState,
                                         KeySafeUserRing *ring, int32_t uid,
                                         const char *manifest);

/* uid 0: powers the suspended VM off, discarding its own saved state (a
 * snapshot's state it was suspended in stays); another uid: takes the
 * memory state out of that snapshot.  The configuration is written before
 * any file is deleted. */
SnapshotError SnapshotPowerOffAction(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, int32_t uid);
/* Records a new suspend state of the VM in its configuration. */
SnapshotError Snapshot_SetVMState(const char *cfgPath, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, const char *stateFile, bool readOnly,
                                  bool memXfer);
/* The byte sizes of snapshot uid's memory file, its state file, the VM's
 * suspend state and the snapshot's disks (first links); outs may be NULL.
 * A state the VM is suspended in counts as suspend state, not twice. */
SnapshotError Snapshot_GetStateSizes(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, int32_t uid, uint64_t *memory,
                                     uint64_t *snapshot, uint64_t *suspend, uint64_t *disks);
SnapshotError Snapshot_GetStateSizesFromBuffers(const char *configText,
                                                const char *databaseText, int32_t uid,
                                                uint64_t *memory, uint64_t *snapshot,
                                                uint64_t *suspend, uint64_t *disks);

/* Revert options (bit set). */
#define SNAPSHOT_REVERT_NATIVE_REQUIRED  0x01u
#define SNAPSHOT_REVERT_NATIVE_PREFERRED 0x02u

/*
 * Reverts a VM that is not running to snapshot uid: the configuration,
 * NVRAM, extended configuration and data-set store come from the
 * snapshot's state file, every persistent disk continues on a new child of
 * the snapshot's disk, the abandoned redo logs nothing needs are deleted.
 * *type is the snapshot's type: 0 the VM is powered off, 1 or 2 it is
 * suspended in the snapshot's state.  The configuration's rename is the
 * commit point: a failure before it leaves the VM as it was.
 */
SnapshotError Snapshot_Revert(const char *cfgPath, KeyLocatorState *klState,
                              KeySafeUserRing *ring, int32_t uid, uint32_t options,
                              SnapshotProgressFn progress, void *progressData, int32_t *type,
                              MsgList **messages);

/* Success when reverting to uid crosses no first-class-disk snapshot of a
 * current disk's chain (else NOTREVERTABLE with a message). */
SnapshotError Snapshot_IsRevertAllowed(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, int32_t uid, MsgList **messages);
/* Reverts one disk, whose running point is runningPoint, to the
 * first-class-disk snapshot snapshotId of its chain: the disk names a new
 * child of it and the links above it are deleted. */
SnapshotError Snapshot_RevertDiskChain(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, const char *runningPoint,
                                       const char *deviceName, const char *snapshotId,
                                       MsgList **messages);
/* Gives one current disk a new child (childName: an existing file of the
 * VM directory, or NULL for a generated name) and writes the
 * configuration.  A progress function answering FALSE cancels: the child
 * is deleted, the old name stays, CANCELLED. */
SnapshotError Snapshot_BranchDisk(const char *cfgPath, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, const char *deviceName,
                                  const char *childName, SnapshotProgressFn progress,
                                  void *progressData, MsgList **messages);

/* The most-recently-used list: replaced (the caller's array is filtered
 * as stored: uids not in the tree drop out, zeros fill the end), or uid
 * moved or put in front of a list of maximum entries. */
SnapshotError Snapshot_SetMRU(const char *cfgPath, KeyLocatorState *klState,
                              KeySafeUserRing *ring, int32_t count, int32_t *uids);
SnapshotError Snapshot_PushMRU(const char *cfgPath, KeyLocatorState *klState,
                               KeySafeUserRing *ring, int32_t uid, int32_t maximum);
/* The tree, and the disks of snapshot uid, from the configuration and
 * database texts a running VM process hands out. */
SnapshotError Snapshot_GetTreeFromBuffers(const char *configText, const char *databaseText,
                                          SnapshotTreeInfo **tree);
/* The modification time of the VM's ".tqsd" beside cfgPath, or -1. */
int64_t Snapshot_GetModifiedTime(const char *cfgPath);
/* The memory file of a ".tqsn" or ".tqss" state file (".tqem"); new text. */
char *Snapshot_GetMainMemFileName(const char *stateFile);
SnapshotError Snapshot_GetDisksFromBuffers(const char *configText, const char *databaseText,
                                           int32_t uid, SnapshotStringList **deviceNames,
                                           SnapshotStringList **fileNames, int32_t *count);

/* ---- Consolidation and disk maintenance ---- */

/* What combining the VM's runs of unneeded links costs one file system:
 * the bytes still needed beyond what earlier runs free there. */
typedef struct SnapshotConsolidateSpaceEntry {
   char *fileSystemId;   /* owned */
   uint64_t bytesNeeded;
   uint64_t bytesFreed;
} SnapshotConsolidateSpaceEntry;

typedef struct SnapshotConsolidateInfoArray {
   uint32_t count;
   SnapshotConsolidateSpaceEntry *entries;
} SnapshotConsolidateInfoArray;

/*
 * Combines every run of links no snapshot needs any more into one link
 * and clears "snapshot.needConsolidate".  Each run's fix-up writes the
 * database, so a failure or a cancel leaves the runs done combined and the
 * next call finds the others again (a run cut short resumes where its
 * combine stopped).
 */
SnapshotError Snapshot_Consolidate(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, SnapshotProgressFn progress,
                                   void *progressData, MsgList **messages);
/* *array is the caller's (Snapshot_FreeConsolidateInfoArray). */
SnapshotError Snapshot_SpaceNeededForConsolidate(const char *cfgPath, KeyLocatorState *klState,
                                                 KeySafeUserRing *ring,
                                                 SnapshotConsolidateInfoArray **array);
void Snapshot_FreeConsolidateInfoArray(SnapshotConsolidateInfoArray *array);
/* The number of runs, or 0xFFFFFFFF on any failure; dict (it stays the
 * caller's) is the configuration to read instead of the file, or NULL. */
uint32_t Snapshot_NumConsolidateChains(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, Dictionary *dict);

/*
 * One run as a self-contained work item, for callers that combine runs
 * themselves (the VM process holding its current disks open).  The disk
 * tree nodes are kept only while the disk-tree cache is on, and are
 * usable only while the cache's generation is the item's.
 */
typedef struct SnapshotConsolidateWorkItem {
   char *cfgPath;
   KeyLocatorState *klState;        /* borrowed */
   KeySafeUserRing *ring;           /* borrowed */
   KeySafeUserRing *dataKeys;       /* owned: opens the disks */
   char **paths;                    /* lowest link to open first, the run's top last */
   uint32_t numPaths;
   int32_t linkCount;               /* links of the run itself */
   bool underCurrentDisk;
   int32_t linkOffset;              /* links between that current disk and the bottom */
   char *device;                    /* that current disk's device, or NULL */
   uint32_t lastOpenResult;         /* a DiskLibError */
   bool native;
   char *bottomPath;
   char *topPath;
   void *topNode;                   /* disk-tree nodes while the cache is on */
   void *bottomNode;
   void *currentDisk;               /* the database's record while its cache is on */
   uint64_t diskTreeGeneration;
   uint64_t databaseGeneration;
} SnapshotConsolidateWorkItem;

typedef struct SnapshotConsolidateWorkItemArray {
   uint32_t count;
   SnapshotConsolidateWorkItem *items;
} SnapshotConsolidateWorkItemArray;

struct DiskHandleRecord;

SnapshotError Snapshot_ConsolidateWorkItemArrayGet(const char *cfgPath, KeyLocatorState *klState,
                                                   KeySafeUserRing *ring,
                                                   SnapshotConsolidateWorkItemArray **array);
/* The first item whose device is not in skip, or NULL when none is left. */
SnapshotError Snapshot_ConsolidateWorkItemGet(const char *cfgPath, KeyLocatorState *klState,
                                              KeySafeUserRing *ring,
                                              const SnapshotStringList *skip,
                                              SnapshotConsolidateWorkItem **item);
void Snapshot_ConsolidateWorkItemArrayFree(SnapshotConsolidateWorkItemArray *array);
void Snapshot_ConsolidateWorkItemFree(SnapshotConsolidateWorkItem *item);
/* The item's links as one open chain (handle of paths[0]); a DiskLibError. */
uint32_t Snapshot_ConsolidateWorkItemOpenDisks(SnapshotConsolidateWorkItem *item, uint32_t flags,
                                               struct DiskHandleRecord **handle,
                                               MsgList **messages);
SnapshotError Snapshot_EstimateWorkItemConsolidate(SnapshotConsolidateWorkItem *item,
                                                   struct DiskHandleRecord *handle,
                                                   SnapshotConsolidateInfoArray *array);
/* Combines one item offline (the disk-tree cache on, its generation the
 * item's; else INVAL). */
SnapshotError Snapshot_ConsolidateWorkItem(const char *cfgPath, KeyLocatorState *klState,
                                           KeySafeUserRing *ring, SnapshotProgressFn progress,
                                           void *progressData, SnapshotConsolidateWorkItem *item,
                                           MsgList **messages);
/* The database's fix-up after the caller combined the item's links. */
SnapshotError Snapshot_ConsolidateWorkItemDone(SnapshotConsolidateWorkItem *item,
                                               SnapshotProgressFn progress, void *progressData,
                                               const char *keepFiles);
/* Clears "snapshot.needConsolidate" after the last item. */
SnapshotError Snapshot_OnlineConsolidateDone(const char *cfgPath, KeyLocatorState *klState,
                                             KeySafeUserRing *ring);

/* Shrinks every disk of the VM's disk tree (a failing disk is only logged;
 * a cancel stops after the current disk with CANCELLED). */
SnapshotError Snapshot_ShrinkDisks(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, SnapshotProgressFn progress,
                                   void *progressData, int32_t *numDisks);
SnapshotError Snapshot_ShrinkDisk(const char *cfgPath, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, const char *diskPath,
                                  SnapshotProgressFn progress, void *progressData);
/* The bytes the allocation maps the snapshots recorded would release. */
SnapshotError Snapshot_GetRecoverableSpace(const char *cfgPath, KeyLocatorState *klState,
                                           KeySafeUserRing *ring, uint64_t *bytes);
/* The host services' names of the operations above: the recoverable
 * space, the shrink of every disk, the state sizes of a snapshot and the
 * cancellation test. */
SnapshotError Snapshot_EstimateShrink(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, uint64_t *bytes);
SnapshotError Snapshot_ShrinkDiskTree(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, SnapshotProgressFn progress,
                                      void *progressData, int32_t *numDisks);
SnapshotError Snapshot_GetDiskUsage(const char *cfgPath, KeyLocatorState *klState,
                                    KeySafeUserRing *ring, int32_t uid, uint64_t *memory,
                                    uint64_t *snapshot, uint64_t *suspend, uint64_t *disks);
bool Snapshot_IsCancelError(SnapshotError err);
/* Defragments the links of one current disk's chain more fragmented than
 * threshold (percent). */
SnapshotError Snapshot_DefragmentDisks(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, const char *deviceName,
                                       int32_t threshold, SnapshotProgressFn progress,
                                       void *progressData);

/*
 * Re-keys the chain of diskPath (on device deviceName), from that disk up
 * to its base, to the key of an "fqid" locator (newRing: more keys to seal
 * for, or NULL).  A chain shared with a linked clone or branching below
 * the disk is NOTSUPPORTED before any disk is touched; a link failing
 * stops the walk with DISKLIB, the links above it untouched.
 */
struct KeyLocator;
SnapshotError Snapshot_RekeyByFQID(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, const char *diskPath,
                                   const char *deviceName, const struct KeyLocator *locator,
                                   KeySafeUserRing *newRing);

/*
 * One disk to branch inside the VM process while the info cache is on:
 * the disk record of the cached info and the cache generation it was taken
 * from.  Snapshot_BranchWorkItem gives the disk a child and writes the
 * database; an item of another generation is INVAL and makes nothing.
 */
struct SnapshotDiskInfo;
typedef struct SnapshotBranchWorkItem {
   struct SnapshotDiskInfo *disk;
   uint32_t cacheGeneration;
} SnapshotBranchWorkItem;
SnapshotError Snapshot_BranchWorkItem(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, uint32_t takeOptions,
                                      const SnapshotBranchWorkItem *item,
                                      const char *description);

/* Clone types and flags (bit set). */
#define SNAPSHOT_CLONE_FULL    0u
#define SNAPSHOT_CLONE_LINKED  1u
#define SNAPSHOT_CLONE_RECORD  0x1u   /* record the relation in both databases */
#define SNAPSHOT_CLONE_REPLACE 0x2u   /* replace existing target files (linked only) */
#define SNAPSHOT_CLONE_HOLD    0x4u   /* the caller settles the clone (Snapshot_CloneSettle) */

/*
 * A new VM at newConfigPath from the running state (uid 0) or snapshot uid
 * of a VM that is not running: a full clone copies every disk next to the
 * new configuration, a linked clone (uid not 0) gives every disk of the
 * snapshot a child there.  A failure removes every file the clone made and
 * leaves the source as it was.  Snapshot_Clone records the relation.
 */
SnapshotError Snapshot_CloneWithFlags(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, int32_t uid, uint32_t cloneType,
                                      uint32_t flags, const char *newConfigPath,
                                      const char *displayName, SnapshotProgressFn progress,
                                      void *progressData);
/*
 * The same, with the caller's own part of the clone: staged is called once
 * the clone is whole in its staging folder, before any name of it appears
 * in the place, with the path of the clone's configuration there; what it
 * writes beside that configuration goes into the place with the clone, and
 * a failure fails the clone.
 */
typedef SnapshotError (*SnapshotCloneStagedFn)(void *data, const char *stagedConfigPath);
SnapshotError Snapshot_CloneWithFlagsEx(const char *cfgPath, KeyLocatorState *klState,
                                        KeySafeUserRing *ring, int32_t uid, uint32_t cloneType,
                                        uint32_t flags, const char *newConfigPath,
                                        const char *displayName, SnapshotProgressFn progress,
                                        void *progressData, SnapshotCloneStagedFn staged,
                                        void *stagedData);
/*
 * A clone made with SNAPSHOT_CLONE_HOLD stands in its place but is not
 * settled: until this call a clone to the same place (the retry of a
 * command killed after the clone's commit) takes it for a killed one's and
 * removes it.  keep settles it; !keep removes the names of it that are
 * still its own, in the place and beside it.
 */
void Snapshot_CloneSettle(const char *newConfigPath, bool keep);
SnapshotError Snapshot_Clone(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                             int32_t uid, uint32_t cloneType, const char *newConfigPath,
                             const char *displayName, SnapshotProgressFn progress,
                             void *progressData);
/* The bytes a full clone of uid (0: the running state) writes. */
SnapshotError Snapshot_GetSpaceRequiredForClone(const char *cfgPath, KeyLocatorState *klState,
                                                KeySafeUserRing *ring, int32_t uid,
                                                uint64_t *bytes);

/* ---- Fixing paths after files were moved ---- */

/* One disk of a snapshot (or of the running state) at its new place. */
typedef struct SnapshotFixPathsDiskDesc {
   char *node;       /* device node name, "scsi0:0" */
   char *fullPath;   /* new absolute path */
   bool fixed;       /* set when applied */
} SnapshotFixPathsDiskDesc;

/* The disks of snapshot uid (0: the running state) that move. */
typedef struct SnapshotFixPathsDiskMap {
   int32_t uid;
   SnapshotFixPathsDiskDesc *desc;
   uint32_t numDesc;
} SnapshotFixPathsDiskMap;

/* The new place of snapshot uid's state file. */
typedef struct SnapshotFixPathsSnapMap {
   int32_t uid;                 /* not 0 */
   char *fullPath;              /* new absolute path */
   char *oldFileName;           /* file name of the old state file, or NULL */
   bool fixed;
} SnapshotFixPathsSnapMap;

/* Old and new absolute paths of moved disks and state files. */
typedef struct SnapshotFixPathsMoveList {
   const char **oldDiskPaths;
   const char **newDiskPaths;
   uint32_t numDisks;
   const char **oldSnapPaths;
   const char **newSnapPaths;
   uint32_t numSnaps;
} SnapshotFixPathsMoveList;

/* Rewrites the database, the configuration and the configurations stored
 * in the state files from the maps; readOnlyTest only validates. */
SnapshotError SnapshotFixPathsInt(const char *cfgPath, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, SnapshotFixPathsDiskMap *diskMaps,
                                  uint32_t numDiskMaps, SnapshotFixPathsSnapMap *snapMaps,
                                  uint32_t numSnapMaps, bool readOnlyTest);
SnapshotError Snapshot_FixPaths(const char *cfgPath, KeyLocatorState *klState,
                                KeySafeUserRing *ring, SnapshotFixPathsDiskMap *diskMaps,
                                uint32_t numDiskMaps, SnapshotFixPathsSnapMap *snapMaps,
                                uint32_t numSnapMaps);
/* The maps built from a move list; a failed fix puts the old paths back
 * (unless readOnlyTest). */
SnapshotError Snapshot_FixPathsAlt(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, const SnapshotFixPathsMoveList *moves,
                                   bool readOnlyTest);
/* Frees every string, descriptor array and map array (NULL accepted). */
void Snapshot_FreeFixPathsMaps(SnapshotFixPathsDiskMap *diskMaps, uint32_t numDiskMaps,
                               SnapshotFixPathsSnapMap *snapMaps, uint32_t numSnapMaps);

#ifdef __cplusplus
}
#endif

#endif
