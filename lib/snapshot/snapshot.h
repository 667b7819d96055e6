/*
 * The snapshot library: a VM's snapshot tree and the operations over its
 * disks and state files.  Every operation reports a SnapshotError, a pair
 * {code, sub-error of the layer below} passed by value.
 *
 * This build has the library's frame only: start and stop with the
 * process-wide mode, the error texts, and the platform hint, which a
 * configuration on plain files does not need.
 */
#ifndef SNAPSHOT_SNAPSHOT_H
#define SNAPSHOT_SNAPSHOT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SnapshotError {
   uint32_t code;        /* 0 success .. 41 */
   uint64_t subError;    /* file I/O result (3), disk (5), encrypted file (22), object store (35) */
} SnapshotError;

#define SNAPSHOT_SUCCESS 0u
#define SNAPSHOT_INVAL   1u
#define SNAPSHOT_FILEIO  3u
#define SNAPSHOT_DISKLIB 5u
#define SNAPSHOT_NOTFOUND 7u
#define SNAPSHOT_ENCFILE 22u
#define SNAPSHOT_OBJLIB  35u
#define SNAPSHOT_ERROR_COUNT 42u

/* mode TRUE: the library runs inside the VM process. */
void Snapshot_Init(bool mode);
void Snapshot_Exit(void);
/* The localisable message of the error (static text). */
const char *Snapshot_ErrToMsg(SnapshotError err);
/* The same text without the message marker and id. */
const char *Snapshot_Err2String(SnapshotError err);

/* Tells the storage holding the configuration that a batch of changes of
 * the given type begins or ends.  INVAL for a path that is not absolute. */
SnapshotError SnapshotPlatformHint(const char *cfgPath, bool begin, uint32_t hint);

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

typedef struct KeyLocatorState KeyLocatorState;
typedef struct KeySafeUserRing KeySafeUserRing;

/* The images of snapshot uid, and of the VM's saved state.  Until snapshot
 * and state files can be read, both answer NOTFOUND with an empty list. */
SnapshotError Snapshot_GetScreenshot(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, uint32_t uid,
                                     SnapshotScreenshotList *list);
SnapshotError Snapshot_GetSuspendedScreenshotEx(const char *cfgPath, KeyLocatorState *klState,
                                                KeySafeUserRing *ring,
                                                SnapshotScreenshotList *list);
/* Frees every image and empties the list. */
void SnapshotScreenshotFree(SnapshotScreenshotList *list);

/* A list of strings owned by the caller (Snapshot_FreeString). */
typedef struct SnapshotStringList {
   char *str;
   struct SnapshotStringList *next;
} SnapshotStringList;

/* A new copy of the configuration text stored with snapshot uid. */
SnapshotError Snapshot_GetConfigData(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, int32_t uid, char **text);
/* The disks of snapshot uid (-1: the running state): two lists of equal
 * length, the device names ("<device>.fileName" prefixes) and the disk
 * files, and their count. */
SnapshotError Snapshot_GetDiskInfo(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, int32_t uid,
                                   bool includeIndependent, SnapshotStringList **deviceNames,
                                   SnapshotStringList **fileNames, int32_t *count);
/* Frees every item and the list; NULL allowed. */
void Snapshot_FreeString(SnapshotStringList *list);

#ifdef __cplusplus
}
#endif

#endif
