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

/*
 * The "nativeDeltaBytes" of the disk and of its native parents, walked by
 * their native parent hints up to stopPath (not counted; INVAL when the
 * walk never reaches it) or to the end of the native chain.
 */
DiskLibError DiskLibGetEstimateDeltaBytes(DiskHandle handle, const char *stopPath,
                                          struct KeySafeUserRing *crypto, uint64_t *bytes);
/* Takes the native parent from a native snapshot child (INVAL for any
 * other disk); updateDeltaBytes records the estimate over the native
 * chain it had. */
DiskLibError DiskLib_RemoveNativeParent(const char *path, struct KeySafeUserRing *crypto,
                                        bool updateDeltaBytes);

/* A reparent saved to run later: copies of the paths, the key ring
 * borrowed. */
typedef struct DiskLibReparentRequest {
   char *childPath;
   char *newParentPath;
   struct KeySafeUserRing *crypto;
   uint8_t estimateDeltaBytes;
   uint8_t setObjectParent;
   uint8_t useNativeParent;
   uint8_t updateParentCID;
} DiskLibReparentRequest;

DiskLibReparentRequest *DiskLibReparentRequestCreate(const char *childPath,
                                                     const char *newParentPath,
                                                     struct KeySafeUserRing *crypto,
                                                     bool estimateDeltaBytes,
                                                     bool setObjectParent, bool useNativeParent,
                                                     bool updateParentCID);
void DiskLibReparentRequestFree(DiskLibReparentRequest *request);
/* Exactly DiskLibReparentInt with the stored arguments. */
DiskLibError DiskLibReparentRun(const DiskLibReparentRequest *request);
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
