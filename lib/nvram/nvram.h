/*
 * NVRAM files: a VM's firmware memory kept as a heap of named entries.
 *
 * Layout (little-endian, no padding, no checksum):
 *    0  4  magic "MRVN"
 *    4  4  format version, 1
 *    8  .. entries back to back until the end of the data
 * Entry:
 *    0  8  name, NUL-padded (not terminated when 8 long)
 *    8  4  data length
 *   12  .. data
 * A free block is named "\0FREESPC"; a second entry of a name counts as free.
 *
 * Results are object-library errors: 7 read-only, 12 bad magic or version,
 * 0x60002 a missing entry, 0x50004 an I/O error, 5 read beyond the end.
 */
#ifndef NVRAM_NVRAM_H
#define NVRAM_NVRAM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ConfigOps ConfigOps;
typedef struct NvramMgr NvramMgr;

#define NVRAM_MAGIC 0x4e56524du
#define NVRAM_VERSION 1u
#define NVRAM_HEADER_SIZE 8u
#define NVRAM_ENTRY_HEADER_SIZE 12u
#define NVRAM_NAME_SIZE 8u
#define NVRAM_MAX_FILE_SIZE 0x1400000ull
#define NVRAM_ERR_NOT_FOUND ((ObjLibError)0x60002)
#define NVRAM_ERR_IO ((ObjLibError)0x50004)

/* The key ring for opening the file (caller-owned result, may be NULL). */
typedef KeySafeUserRing *(*NvramKeyRingGetter)(void *clientData);
/* Creates the file at path and answers its open object handle. */
typedef ObjLibError (*NvramCreateCallback)(void *clientData, const char *path,
                                           ObjLibHandle *file);

ObjLibError Nvrammgr_Open(const char *path, bool readOnly, NvramKeyRingGetter keyRingGetter,
                          NvramCreateCallback createCallback, void *clientData,
                          ConfigOps *config, NvramMgr **handle);
void Nvrammgr_Close(NvramMgr *handle);

ObjLibError Nvrammgr_ReadEntry(NvramMgr *handle, const char *name, void *buffer,
                               size_t length);
ObjLibError Nvrammgr_GetEntrySize(NvramMgr *handle, const char *name, size_t *size);
ObjLibError Nvrammgr_WriteEntry(NvramMgr *handle, const char *name, const void *data,
                                size_t length);
ObjLibError Nvrammgr_DeleteEntry(NvramMgr *handle, const char *name);

bool Nvrammgr_IsFileValid(const char *path);
bool Nvrammgr_IsReadOnly(const NvramMgr *handle);

const char *Nvrammgr_GetPath(const NvramMgr *handle);
void Nvrammgr_SetPath(NvramMgr *handle, const char *path);

void Nvrammgr_Release(NvramMgr *handle, bool closeFile);
ObjLibError Nvrammgr_Reacquire(NvramMgr *handle);
bool Nvrammgr_IsReleased(const NvramMgr *handle);
bool Nvrammgr_IsReleasedAndClosed(const NvramMgr *handle);
ObjLibHandle Nvrammgr_GetObjHandle(const NvramMgr *handle);
void Nvrammgr_SetObjHandle(NvramMgr *handle, ObjLibHandle file);
void Nvrammgr_CloseObjHandle(NvramMgr *handle);

ObjLibError NvmanReopen(NvramMgr *handle);

#ifdef __cplusplus
}
#endif

#endif
