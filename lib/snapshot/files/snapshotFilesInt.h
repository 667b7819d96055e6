/*
 * What the snapshot library's file modules share: the VM's files and
 * objects as the library creates and opens them, the "Snapshot" group
 * of state files, their screen images and the collection of a VM's
 * files.  The records they work on are in snapshot/tree/snapshotInt.h.
 */
#ifndef SNAPSHOT_FILES_SNAPSHOTFILESINT_H
#define SNAPSHOT_FILES_SNAPSHOTFILESINT_H

#include "snapshot/tree/snapshotInt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Files, objects and checkpoint storage ---- */

/* An object error (ObjLibError). */
uint64_t SnapshotObjCreate(SnapshotConfigInfo *info, bool plain, const char *path,
                           uint32_t action, const char *policy, DDB *keys, uint32_t *handle);
bool SnapshotGetFileSize(const char *path, uint64_t *size);
SnapshotError SnapshotGetFileContext(const char *path, KeySafeUserRing *ring, bool plain,
                                     int64_t limit, uint32_t *handle, int64_t *size);
SnapshotError SnapshotGetFileData(const char *path, KeySafeUserRing *ring, bool plain,
                                  int64_t limit, void **buffer, int64_t *size);
SnapshotError SnapshotGetFileDataChunk(uint32_t handle, uint64_t offset, uint64_t length,
                                       void *buffer);
SnapshotError SnapshotGetDictData(const char *path, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, char **text, size_t *size);
/* size -1 deletes the file. */
SnapshotError SnapshotSetFileData(SnapshotConfigInfo *info, const char *path, bool plain,
                                  const void *data, int64_t size, const char *policy);
SnapshotError SnapshotSetFileDataInChunks(SnapshotConfigInfo *info, const char *path, bool plain,
                                          Dumper *dumper, uint64_t bytesLeft,
                                          const char *policy);
SnapshotError SnapshotSetDictData(SnapshotConfigInfo *info, const char *path, const char *text,
                                  int64_t size);
/* SnapshotSetDictData for a staged file, one no name refers to until a
 * durable move puts it in place: written unsynced, the move syncs it. */
SnapshotError SnapshotStageDictData(SnapshotConfigInfo *info, const char *path, const char *text,
                                    int64_t size);
bool SnapshotDumperRestoreFixed(Dumper *d, const char *name, void *buffer, uint64_t length);
bool SnapshotConfigClearMemXfer(SnapshotConfigInfo *info);
uint32_t SnapshotBranchFlags(uint32_t takeFlags);

void *SnapshotDumperOpenFromInfo(Dumper *d, const char *path, bool create, int accessMode,
                                 void *storageArg);
void *SnapshotDumperSetObj(Dumper *d, uint32_t handle);
uint32_t SnapshotDumperGetObj(Dumper *d);
bool SnapshotDumperBlob(Dumper *d, bool saving, const char *name, int32_t index, void **buffer,
                        uint64_t *length, uint64_t padding);
bool SnapshotDumperUint32(Dumper *d, bool saving, const char *name, uint32_t *value);

/* The disk record of the tree whose object (XVol, Kovas) has objectId; a
 * match in a later node wins.  *found stays NULL when none has it. */
SnapshotError SnapshotFindObjectId(SnapshotTreeNode *tree, KeySafeUserRing *ring,
                                   const char *objectId, SnapshotDiskInfo **found);
SnapshotError SnapshotFindObjectIdHelper(SnapshotTreeNode *node, void *data);

/* ---- The "Snapshot" group of state files ---- */

/* With an info, storage opened with the info's keys; else the object
 * library's with ring. */
Dumper *SnapshotDumperCreate(SnapshotConfigInfo *info, KeySafeUserRing *ring);
/* Whether the regular file at path is a state file a save made: empty (a
 * save killed before writing), marked by the dumper, or a save stopped
 * before its end (no header yet, the group's first item in its place),
 * its bytes read as they are or, with keys, as the object library decrypts
 * them.  With the VM's data key (the first of keys, which the object
 * library seals state files with), also a save stopped after the encrypted
 * file stored its first blocks: its header verifies under the key and
 * records no bytes, yet blocks follow.  A file someone else put there is
 * none of these. */
bool SnapshotStateFileIsOurs(const char *path, KeySafeUserRing *keys, CryptoKey *dataKey);
/* The group's data from the VM's present files (a new record). */
SnapshotError SnapshotConfigDataGet(SnapshotConfigInfo *info, SnapshotConfigData **data);
/* save: a new state file holding only the group; else the group read into
 * the record (a data-set store reported absent). */
SnapshotError SnapshotDumperData(SnapshotConfigInfo *info, const char *path,
                                 KeySafeUserRing *ring, SnapshotConfigData *data, bool save,
                                 bool configOnly, bool acceptInProgress);
/* The save of SnapshotDumperData through a dumper the caller made. */
SnapshotError SnapshotDumperSave(SnapshotConfigInfo *info, Dumper *dumper, const char *path,
                                 SnapshotConfigData *data, bool configOnly);
SnapshotError SnapshotDumperDataWithDumper(Dumper *dumper, SnapshotConfigData *data, bool save,
                                           bool configOnly);
SnapshotError SnapshotDumperDataWithDumperInChunks(SnapshotConfigInfo *info, Dumper *dumper,
                                                   SnapshotConfigData *data, bool save);
SnapshotError SnapshotGetConfigData(const char *cfgPath, KeyLocatorState *klState,
                                    KeySafeUserRing *ring, int32_t uid, bool configOnly,
                                    SnapshotConfigData **data);
SnapshotError SnapshotSetConfig(SnapshotConfigInfo *info, const char *path,
                                KeySafeUserRing *ring, bool acceptInProgress, const char *text);

/* ---- Screen images of a state file (DUMPER when unreadable) ---- */

SnapshotError SnapshotReadScreenImage(const char *path, KeySafeUserRing *ring, uint8_t **image,
                                      uint64_t *length);
SnapshotError SnapshotReadScreenshots(const char *path, KeySafeUserRing *ring,
                                      SnapshotScreenshotList *list);
/* The image(s) of snapshot uid: none for one without memory state,
 * UNKNOWNUID / NOTFOUND for a missing snapshot / state file. */
SnapshotError SnapshotGetSnapshotScreenshot(SnapshotConfigInfo *info, int32_t uid,
                                            uint8_t **image, uint64_t *length);
SnapshotError SnapshotGetSnapshotScreenshotEx(SnapshotConfigInfo *info, int32_t uid,
                                              SnapshotScreenshotList *list);

/* ---- The VM's files ---- */

typedef struct SnapshotVMFiles {
   SnapshotConfigInfo *info;
   SnapshotStringList *files;
   SnapshotStringList *directories;
   SnapshotStringList *disks;
   SnapshotStringList *objects;
   SnapshotStringList *lockTargets;
} SnapshotVMFiles;

void SnapshotVMFilesAdd(SnapshotVMFiles *files, const char *name, bool mustExist,
                        SnapshotStringList **list);
void SnapshotVMFilesFree(SnapshotVMFiles *files);
/* The state, memory and backup-manifest files of every snapshot. */
void SnapshotVMFilesGetSnapshots(SnapshotVMFiles *files);
/* The redo files of the current state's non-persistent disks. */
void SnapshotVMFilesGetNonPersistentDisks(SnapshotVMFiles *files);
/* Suspend state, logs, statistics, dumps, stores, scripts and the other
 * files found by name or by scanning the VM's directory. */
void SnapshotVMFilesGetMisc(SnapshotVMFiles *files);
SnapshotError SnapshotDiskTreeListFiles(SnapshotVMFiles *files, bool skipSentinels,
                                        bool tolerateErrors);

#ifdef __cplusplus
}
#endif

#endif
