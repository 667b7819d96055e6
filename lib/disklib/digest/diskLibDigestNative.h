/*
 * Digest disks of disks that live in an object store: the create type and
 * object parameters of a digest disk, the chain of native volumes a digest
 * follows, and the undoing of a digest child after its data child failed.
 */
#ifndef DISKLIB_DIGEST_DISKLIBDIGESTNATIVE_H
#define DISKLIB_DIGEST_DISKLIBDIGESTNATIVE_H

#include <stdbool.h>
#include <stdint.h>

#include "datastruct/kvdb.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The digest child's create type from its parent digest's (parentDigest:
 * that digest's information). */
DiskLibError DiskLibAdjustDigestCreateType(const DiskLibInfo *parentDigest,
                                           DiskLibCreateParam *param,
                                           const char *digestFileName);

/* After a failed child create whose digest child exists: a native digest
 * snapshot on XVol or Kovas is undone (the parent digest deleted, the
 * digest child put back in its place); any other digest child is deleted.
 * childError is returned. */
DiskLibError DiskLibDigestRollback(const char *parentDigestPath, const char *digestChildPath,
                                   uint32_t createFlags, DiskLibError childError);

/* One volume of a native chain, leaf first; flag 1: reached by the parent
 * file name hint (and always on the last). */
typedef struct DiskLibDigestChainEntry {
   char *path;
   int32_t flag;
} DiskLibDigestChainEntry;

/* *native FALSE (and no list) when the disk's leaf is no native chain. */
DiskLibError DiskLibDigestGetChainList(const char *path, int32_t *count,
                                       DiskLibDigestChainEntry **list, bool *native);
void DiskLibDigestFreeChainList(DiskLibDigestChainEntry *list, int32_t count);

/* The data disk's object policy for its digest (*policy NULL when none);
 * info: the data disk's top link. */
struct LinkInfo;
DiskLibError DiskLibDigestDeterminePolicy(const ObjLibExtParams *dataObject,
                                          const struct LinkInfo *info, char **policy);

/* The object parameters of a digest disk (class digest); objTypeHint 0:
 * the path's default type. */
DiskLibError DiskLib_CreateDigestObjExtParams(const char *digestPath, uint32_t objTypeHint,
                                              const char *policy, DDB *ddb,
                                              ObjLibExtParams **out);
DiskLibError DiskLib_CreateChildDigestObjExtParams(const char *childDigestPath,
                                                   DiskLibCreateType type,
                                                   uint32_t objTypeHint, const char *policy,
                                                   DDB *ddb, const ObjLibExtParams *parent,
                                                   ObjLibExtParams **out);

/* The object parameters of a digest cloned from source's to destPath, on
 * object type objType; a Kovas clone takes the source's policy and keys
 * where none are given. */
DiskLibError DiskLib_CloneDigestCreateObjExtParams(const DiskLibInfo *source,
                                                   const char *destPath, DiskLibCreateType type,
                                                   uint32_t objType, const char *policy,
                                                   DDB *ddb, uint32_t flags,
                                                   ObjLibExtParams **out);

#ifdef __cplusplus
}
#endif
#ifdef __cplusplus
#include "disklib/chains/chain.h"

/* A disk's information and its top link's, read together and freed
 * together. */
struct DiskLibDigestTopFacts {
   DiskLibInfo *info = nullptr;
   ChainInfo *chain = nullptr;
   DiskLibDigestTopFacts() = default;
   DiskLibDigestTopFacts(const DiskLibDigestTopFacts &) = delete;
   DiskLibDigestTopFacts &operator=(const DiskLibDigestTopFacts &) = delete;
   ~DiskLibDigestTopFacts()
   {
      DiskChainFreeInfo(chain);
      DiskLib_FreeInfo(info);
   }
   DiskLibError Read(DiskHandle h) { return DiskLibGetInfo(h, &info, false, false, &chain); }
   const ObjLibExtParams *Object() const { return info != nullptr ? info->objParams : nullptr; }
   const LinkInfo *Link() const
   {
      return chain != nullptr && chain->numLinks > 0 ? chain->links[0] : nullptr;
   }
};
#endif

#endif
