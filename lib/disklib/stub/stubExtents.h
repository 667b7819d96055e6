/*
 * THIRDPARTY sub-errors, and the cluster-file-system routines that have
 * nothing to act on here: predicates answer FALSE, combines NOTSUPPORTED,
 * file-system calls succeed without effect.
 */
#ifndef DISKLIB_STUBEXTENTS_H
#define DISKLIB_STUBEXTENTS_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

#define THIRDPARTY_SUCCESS 0u
#define THIRDPARTY_NOT_IMPLEMENTED 1u
#define THIRDPARTY_NOT_INITIALIZED 2u
#define THIRDPARTY_DLL_LOAD_FAILED 3u
#define THIRDPARTY_OUT_OF_MEMORY 4u
#define THIRDPARTY_API_NOT_FOUND 5u
#define THIRDPARTY_INVALID_INPUT 6u
#define THIRDPARTY_MULTIPLE_DISKS 7u
#define THIRDPARTY_LAYOUT_CREATION 8u
#define THIRDPARTY_CHARSET 9u
#define THIRDPARTY_NO_WRITE 10u
#define THIRDPARTY_SYSTEM 11u
#define THIRDPARTY_V2ILIB 12u
#define THIRDPARTY_DLL_VERSION_ERROR 13u

bool DiskLibDunfsIsNativeDescriptorHandle(ObjLibHandle handle);
bool DiskLibDunfsIsNativeSnapshotHandle(ObjLibHandle handle);
bool DiskLibDunfsIsNativeName(const char *name);
DiskLibError DiskLibDunfsCombine(void *chain, uint32_t linkOffset, uint32_t numLinks);
DiskLibError DiskLibDunfsCombineEstimate(void *chain, uint32_t linkOffset, uint32_t numLinks,
                                         uint64_t *estimate);
ObjLibError DiskLibDunfsSetObjectLength(const char *objectId, uint64_t bytes);
ObjLibError DiskLibDunfsSetFileLength(ObjLibHandle handle, uint64_t bytes);
ObjLibError DiskLibDunfsSetAllocationType(ObjLibHandle handle, int32_t allocType);

#ifdef __cplusplus
}
#endif

#endif
