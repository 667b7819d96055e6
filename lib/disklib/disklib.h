/*
 * The virtual disk library, as far as this build has it: the calls the VM
 * upgrade and the NTFS free-space detection make, with their real names and
 * shapes.  Until the library itself is built every open answers
 * DISKLIB_ERR_NOT_INITIALIZED, so callers take their "cannot open" paths.
 */
#ifndef DISKLIB_DISKLIB_H
#define DISKLIB_DISKLIB_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafeUserRing;

/* 0 is success; callers test only for 0 and print failures with
 * DiskLib_Err2String. */
typedef uint32_t DiskLibError;

#define DISKLIB_ERR_SUCCESS         0u
#define DISKLIB_ERR_INVAL           1u
#define DISKLIB_ERR_NOT_INITIALIZED 2u

/* Disk type of a legacy plain disk, which must be migrated. */
#define DISKLIB_TYPE_LEGACY_PLAIN   4u

/* Open flags the upgrade passes. */
#define DISKLIB_OPEN_FLAGS_WRITE    1u
#define DISKLIB_OPEN_FLAGS_READ_DDB 7u

typedef struct DiskHandleStruct *DiskHandle;

typedef struct DiskLibInfo {
   uint64_t capacity;   /* 512-byte sectors */
   uint32_t diskType;
} DiskLibInfo;

typedef bool (*DiskLibProgressFn)(void *clientData, uint32_t percentDone);

/* Bytes kept free on top of a disk's own use while migrating. */
extern uint64_t DiskLibSpaceReserve;

DiskLibError DiskLib_Open(const char *path, uint32_t flags, struct KeySafeUserRing *ring,
                          DiskHandle *handle);
DiskLibError DiskLib_OpenWithInfo(const char *path, uint32_t flags,
                                  struct KeySafeUserRing *ring, DiskHandle *handle,
                                  DiskLibInfo **info);
void DiskLib_Close(DiskHandle handle);          /* NULL accepted */
void DiskLib_FreeInfo(DiskLibInfo *info);       /* NULL accepted */
/* *value: new text, NULL when the key is absent. */
DiskLibError DiskLib_DBGet(DiskHandle handle, const char *key, char **value);
DiskLibError DiskLib_DBSet(DiskHandle handle, const char *key, const char *value);
DiskLibError DiskLib_BottomLinkSpaceUsed(DiskHandle handle, uint32_t flags, uint64_t *bytes);
DiskLibError DiskLib_Migrate(const char *path, uint32_t flags, struct KeySafeUserRing *ring,
                             DiskLibProgressFn progress, void *clientData);
/* English text of err, owned by the library. */
const char *DiskLib_Err2String(DiskLibError err);

/* Completion of an asynchronous read; with none the read completes in the call. */
typedef void (*DiskLibCompletionFn)(void *clientData, DiskLibError err);

/* Reads count 512-byte sectors from first into buffer. */
DiskLibError DiskLib_Read(DiskHandle handle, uint64_t first, uint64_t count, void *buffer,
                          DiskLibCompletionFn completion, void *clientData);
/* The chunk size in sectors and a new vector of allocated chunks (caller-owned). */
struct BitVector;
DiskLibError DiskLib_GetAllocatedChunksAll(DiskHandle handle, uint64_t start, uint32_t flags,
                                           uint64_t *chunkSectors, struct BitVector **chunks);

#ifdef __cplusplus
}
#endif

#endif
