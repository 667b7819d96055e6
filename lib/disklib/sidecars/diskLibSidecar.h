/*
 * The sidecars of an open disk: the registry of its handle loaded from the
 * top link's "sidecars" key ("key,name;key,name", names relative to the top
 * link's directory), their file names made from the disk's own, and the
 * public calls that create, open, close, delete, size and list them.
 */
#ifndef DISKLIB_DISKLIBSIDECAR_H
#define DISKLIB_DISKLIBSIDECAR_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/sidecars/sidecar.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The object open flags of a sidecar for the disk's open flags. */
uint32_t DiskLibSidecarOpenFlagsFromDiskFlags(uint32_t diskOpenFlags);
/* "<dir>/<base>-<16 hex>.tqfd" for the disk file and key; heap text, NULL
 * when the disk path cannot be made absolute. */
char *DiskLibSidecarMakeFileName(const char *diskPath, const char *key);
/* The same with a random part added to the key; NULL after 11 names that
 * all exist. */
char *DiskLibSidecarMakeFileNameRandom(const char *diskPath, const char *key);

/* Loads the handle's registry from its "sidecars" key; a handle opened
 * without I/O loads only when forced. */
DiskLibError DiskLibSidecarAddFromDDB(DiskHandle handle, bool force);
DiskLibError DiskLib_SidecarLoad(DiskHandle handle);
void DiskLibSidecarExit(DiskHandle handle);
DiskLibError DiskLibSidecarReInit(DiskHandle handle, bool force);
/* Writes "sidecars" from the registry, or removes it when it is empty. */
DiskLibError DiskLibSidecarUpdateConfig(DiskHandle handle, SidecarContext *context);

DiskLibError DiskLib_SidecarCreate(DiskHandle handle, const char *key, uint64_t size,
                                   uint32_t action, ObjLibHandle *objectHandle);
DiskLibError DiskLib_SidecarOpen(DiskHandle handle, const char *key, uint32_t action,
                                 ObjLibHandle *objectHandle);
DiskLibError DiskLib_SidecarOpenAll(DiskHandle handle, uint32_t action);
DiskLibError DiskLib_SidecarClose(DiskHandle handle, const char *key,
                                  ObjLibHandle *objectHandle);
DiskLibError DiskLib_SidecarDelete(DiskHandle handle, const char *key);
DiskLibError DiskLib_SidecarDeleteAll(DiskHandle handle);
DiskLibError DiskLib_SidecarGetSize(DiskHandle handle, const char *key, uint64_t *size);
DiskLibError DiskLib_SidecarTruncate(DiskHandle handle, const char *key, uint64_t size);
typedef void (*DiskLibSidecarEnumCallback)(void *clientData, const char *key, const char *path,
                                           uint32_t count, uint32_t index);
DiskLibError DiskLib_SidecarEnum(DiskHandle handle, DiskLibSidecarEnumCallback callback,
                                 void *clientData);
/* Points every sidecar at the name the disk's current file name gives it
 * (after a rename) and rewrites the key; the files stay where they are. */
DiskLibError DiskLib_SidecarUpdateDDB(DiskHandle handle);
DiskLibError DiskLib_SidecarChangeHandle(DiskHandle handle, const char *key,
                                         ObjLibHandle objectHandle);
DiskLibError DiskLib_SidecarGetObjOpenFlags(DiskHandle handle, uint32_t *flags);
DiskLibError DiskLib_SidecarSetOpenFlags(DiskHandle handle, uint32_t diskOpenFlags, bool extra);
DiskLibError DiskLib_SidecarOpenWithoutDisk(const char *sidecarPath, uint32_t action,
                                            uint64_t size, uint32_t objectOpenFlags,
                                            ObjLibHandle *outHandle);
/* Success with a heap copy of the path when the key is registered,
 * FILENOTFOUND otherwise (also without a registry). */
DiskLibError DiskLib_SidecarExists(DiskHandle handle, const char *key, char **path);

/* Within the library: the ring a sidecar of the handle's top link is opened
 * with (NULL for a disk without encryption), and the open or creation of one
 * registered sidecar by key. */
DiskLibError DiskLibSidecarGetUserRing(DiskHandle handle, KeySafeUserRing **ring);
DiskLibError DiskLibSidecarOpenInt(DiskHandle handle, const char *key, uint64_t size,
                                   uint32_t action, ObjLibHandle *objectHandle);

/* Copies every sidecar of source to new files beside destination and
 * records them there; independent carries only the "fcdmdsidecar" keys. */
DiskLibError DiskLibSidecarClone(DiskHandle source, DiskHandle destination,
                                 DiskLibProgressFunc progress, void *clientData,
                                 bool independent);
DiskLibError DiskLib_SidecarClone(DiskHandle source, const char *destinationPath,
                                  KeySafeUserRing *keyRing, DiskLibProgressFunc progress,
                                  void *clientData);
DiskLibError DiskLib_SidecarCloneWithDstHandle(DiskHandle source, DiskHandle destination,
                                               DiskLibProgressFunc progress, void *clientData);
/* Copies the sidecars to the names newDiskPath gives them, records those and
 * deletes the old files. */
DiskLibError DiskLibSidecarRename(DiskHandle handle, const char *newDiskPath,
                                  DiskLibProgressFunc progress, void *clientData);

typedef struct DiskLibSidecarRecryptInfo {
   uint32_t count;
   char **oldPaths;
   char **newPaths;
   char *sidecarsValue;        /* the "sidecars" text naming the new files */
} DiskLibSidecarRecryptInfo;
/* Copies each sidecar under newUserRing to a new name from newDiskPath;
 * the old files, the registry and the key stay as they were. */
DiskLibError DiskLibSidecarRecrypt(DiskHandle handle, const char *newDiskPath,
                                   KeySafeUserRing *newUserRing, DiskLibProgressFunc progress,
                                   void *clientData, DiskLibSidecarRecryptInfo **recryptInfo);
void DiskLibSidecarRecryptInfoFree(DiskLibSidecarRecryptInfo *info);
/* The object ids of the object-backed sidecars of an XVol disk; none (and
 * success) for a disk on plain files. */
DiskLibError DiskLib_SidecarGetAllObjURIs(DiskHandle handle, char ***ids, uint32_t *count);

#ifdef __cplusplus
}
#endif

#endif
