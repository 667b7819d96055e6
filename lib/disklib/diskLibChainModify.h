/*
 * Changing a disk's chain: joining open disks, combining links, re-pointing
 * a child at another parent, moving hints to new path prefixes, and the
 * space a combine needs.
 */
#ifndef DISKLIB_DISKLIBCHAINMODIFY_H
#define DISKLIB_DISKLIBCHAINMODIFY_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafeUserRing;

/* Joins two open disks; the parent handle is gone on return, whatever the
 * outcome, and the child handle covers the joined chain. */
DiskLibError DiskLib_Attach(DiskHandle parent, DiskHandle child);
DiskLibError DiskLib_IsAttachPossible(DiskHandle parent, DiskHandle child);

/* With chunkFunc: chunk by chunk, ASYNC, the outcome through doneFunc.
 * Without: synchronous; doneFunc (when given) also runs. */
DiskLibError DiskLibCombine(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                            DiskLibProgressFunc progress, void *progressData,
                            void (*doneFunc)(void *data, DiskLibError err), void *doneData,
                            void (*chunkFunc)(void *data), void *chunkData);
DiskLibError DiskLib_Combine(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                             DiskLibProgressFunc progress, void *progressData);
DiskLibError DiskLib_CombineNextChunk(DiskHandle handle);
DiskLibError DiskLib_CombineCancel(DiskHandle handle);

/* Bytes a combine adds to the destination; numLinks 0: every link. */
DiskLibError DiskLib_SpaceNeededForCombine(DiskHandle handle, uint32_t linkOffset,
                                           uint32_t numLinks, bool precise,
                                           DiskLibProgressFunc progress, void *progressData,
                                           uint64_t *bytes);

DiskLibError DiskLibReparentInt(const char *childPath, const char *newParentPath,
                                struct KeySafeUserRing *crypto, bool estimateDeltaBytes,
                                bool setObjectParent, bool useNativeParent,
                                bool updateParentCID);
DiskLibError DiskLib_ReparentChild(const char *childPath, const char *newParentPath,
                                   struct KeySafeUserRing *crypto, bool setObjectParent);
DiskLibError DiskLib_Reparent(const char *childPath, const char *newParentPath,
                              struct KeySafeUserRing *crypto);

/* Rewrites the parent, native parent and digest names that begin with one
 * of the old prefixes; followChain walks on to the parents.  lastPath (the
 * caller frees it) names the file a failure happened on. */
DiskLibError DiskLib_PathPrefixChange(const char *path, struct KeySafeUserRing *crypto,
                                      const char *const *oldPrefixes,
                                      const char *const *newPrefixes, uint32_t count,
                                      bool followChain, char **lastPath);

#ifdef __cplusplus
}
#endif

#endif
