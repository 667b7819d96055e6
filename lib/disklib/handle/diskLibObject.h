/*
 * Object ids of object-backed disks (the file name of a link's only extent)
 * and the accessors of a disk's keys and cipher.
 */
#ifndef DISKLIB_DISKLIBOBJECT_H
#define DISKLIB_DISKLIBOBJECT_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeySafe KeySafe;
typedef struct CryptoSector CryptoSector;

/* INVAL unless the chain has one link with one extent. */
DiskLibError DiskLib_GetObjectId(DiskHandle handle, char **objectId);
DiskLibError DiskLib_GetObjectIdByLinkOffset(DiskHandle handle, uint32_t linkOffset,
                                             char **objectId);
/* INVALIDDISK for a disk that is not object-backed. */
DiskLibError DiskLib_GetObjectIdByFilename(const char *path, struct KeySafeUserRing *keyRing,
                                           char **objectId);
/* NULL when the disk has no native parent. */
DiskLibError DiskLib_GetNativeParent(const char *path, struct KeySafeUserRing *keyRing,
                                     char **nativeParent);
bool DiskLibTopLinkIsKovasObject(DiskHandle handle);

/* A copy of the top link's key safe; NULL for a disk without encryption. */
DiskLibError DiskLib_GetKeySafe(DiskHandle handle, KeySafe **keySafe);
/* The key safe as text (NULL without encryption) and the top link's key id. */
DiskLibError DiskLib_GetEncryptionKey(DiskHandle handle, char **keySafeText, uint32_t *keyId);
DiskLibError DiskLib_SetEncryptionKey(DiskHandle handle, const char *keySafeText,
                                      uint32_t keyId);
DiskLibError DiskLib_GetCipher(DiskHandle handle, const struct CryptoCipher **cipher);
DiskLibError DiskLib_GetKeyID(DiskHandle handle, uint32_t *keyId);
DiskLibError DiskLib_GetCompressAlgorithm(DiskHandle handle, uint32_t *algorithm);
DiskLibError DiskLibGetUserRingCipher(const struct KeySafeUserRing *userRing,
                                      const struct CryptoCipher **cipher);
/* A new ring holding the cipher context's data key. */
DiskLibError DiskLibCreateUserRingFromCipherCtx(CryptoSector *cipherContext,
                                                struct KeySafeUserRing **userRing);

/* A file disk is left as it is; no object store here demotes an object. */
DiskLibError DiskLib_DemoteWritableSnapshot(const char *path);
/* Migration hints: nothing to send unless the host runs the hypervisor kernel. */
DiskLibError DiskLib_TramoveHintBegin(const char *path, const char *first, uint64_t second);
DiskLibError DiskLib_TramoveHintComplete(const char *path);

/* Gives the top link's only extent a new object id (NULL: the empty text);
 * with moveBacking the backing object is renamed too, and the old id comes
 * back when that fails. */
DiskLibError DiskLib_SetObjectId(DiskHandle handle, const char *objectId, bool moveBacking);
/* The object id of the parent a hint names; NULL without a hint. */
DiskLibError DiskLibGetParentObjectUri(const char *path, const char *parentHint,
                                       struct KeySafeUserRing *keyRing, char **uri);
/* The digest disk's handle (the data disk's, not the caller's), its
 * information and object id; a NULL handle when there is no digest. */
DiskLibError DiskLibGetDigestHandleInfoAndObjId(DiskHandle handle, const char *path,
                                                DiskHandle *digestHandle,
                                                DiskLibInfo **digestInfo,
                                                char **digestObjectId);
/* The object parent a child keeps when consolidated into parent; NULL for none. */
DiskLibError DiskLibConsolidateGetObjectParent(DiskHandle child, DiskHandle parent,
                                               const char *parentPath,
                                               const char *parentNativeParent,
                                               struct KeySafeUserRing *keyRing, char **uri);
DiskLibError DiskLibSetAbandonedObject(DiskHandle handle, const char *parentPath,
                                       const char *abandonedUri, const char *parentNativeParent,
                                       const char *parentUri, struct KeySafeUserRing *keyRing);
/* Hands a native snapshot's object to its parent on an object store;
 * INVALIDDISK for disks that are not native-snapshot capable objects. */
DiskLibError DiskLib_ConsolidateXVolDisks(const char *childPath, const char *parentPath,
                                          struct KeySafeUserRing *keyRing);
struct DiskLibKeyRing;
/* Destroys the key ring and its user ring and clears *ring. */
DiskLibError DiskLibReleaseKeyRing(struct DiskLibKeyRing **ring);

#ifdef __cplusplus
}
#endif

#endif
