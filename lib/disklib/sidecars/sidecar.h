/*
 * The sidecars of a disk handle: small files an I/O filter keeps beside the
 * disk, registered by the filter's name (case does not matter).  The
 * registry opens, creates, closes, deletes, sizes and truncates them; it
 * speaks object-library results only and knows nothing of descriptors.
 * A sidecar path is a plain file or an object descriptor file.
 */
#ifndef DISKLIB_SIDECAR_H
#define DISKLIB_SIDECAR_H

#include <stdbool.h>
#include <stdint.h>

#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sidecar open actions. */
#define SIDECAR_CREATE_NEW 0u
#define SIDECAR_OPEN_EXISTING 1u
#define SIDECAR_OPEN_ALWAYS 2u
#define SIDECAR_CREATE_EAGER_ZERO 3u

typedef struct SidecarInfo {
   char *key;
   char *path;
   ObjLibHandle handle;        /* 0 while the file is not open */
} SidecarInfo;

typedef struct SidecarContext SidecarContext;

SidecarContext *Sidecar_CreateContext(void);
/* Closes what is open; NULL is accepted. */
void Sidecar_DestroyContext(SidecarContext *context);

ObjLibError SidecarAddInt(SidecarContext *context, const char *key, const char *path,
                          ObjLibHandle handle);
ObjLibError Sidecar_Add(SidecarContext *context, const char *key, const char *path);
/* path (a heap copy) and handle are optional. */
bool Sidecar_Exists(SidecarContext *context, const char *key, char **path,
                    ObjLibHandle *handle);
/* A heap array of the records (not copies) in table order. */
void Sidecar_GetAll(SidecarContext *context, SidecarInfo ***records, uint32_t *count);
bool Sidecar_HasEntries(const SidecarContext *context);

/* Opens or creates one sidecar; context and key may be NULL (then nothing
 * is registered). */
ObjLibError Sidecar_Open(SidecarContext *context, const char *key, const char *path,
                         uint64_t size, uint32_t openFlags, uint32_t openAction,
                         KeySafeUserRing *userRing, ObjLibHandle *handle);
ObjLibError Sidecar_Close(SidecarContext *context, const char *key, ObjLibHandle *handle);
ObjLibError Sidecar_Delete(SidecarContext *context, const char *key, bool *deleted);
ObjLibError Sidecar_DeleteAll(SidecarContext *context, bool *allDeleted);
ObjLibError Sidecar_DeleteByInfo(SidecarInfo *record);
/* A missing file counts as deleted. */
ObjLibError SidecarDeleteFile(const char *path);
ObjLibError Sidecar_GetSize(SidecarContext *context, const char *key, uint64_t *size);
ObjLibError Sidecar_Truncate(SidecarContext *context, const char *key, uint64_t size);
ObjLibError Sidecar_UpdatePath(SidecarContext *context, const char *key, const char *path);
ObjLibError Sidecar_ChangeHandle(SidecarContext *context, const char *key,
                                 ObjLibHandle handle);
ObjLibError Sidecar_SetOpenFlags(SidecarContext *context, const char *key, uint32_t openFlags,
                                 bool extra);
/* Best effort: failures are only logged. */
ObjLibError Sidecar_UpdateVmId(const char *path, const char *objectId);
void SidecarFreeSidecarInfo(void *record);

#ifdef __cplusplus
}
#endif

#endif
