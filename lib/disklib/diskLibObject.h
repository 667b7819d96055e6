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

#ifdef __cplusplus
}
#endif

#endif
