/*
 * Disk data encryption: the data keys of a chain, their text form inside a
 * key safe, the crypto parameters a create, grow or rekey carries, and the
 * sector cipher between an extent's I/O vectors and the object library.
 *
 * Data keys inside a key safe: the safe's material is a CryptoDict text
 * (line-feed separated) with items numbered from 1 in list order:
 *
 *   dataKey<n>.keyID   the keyID, "%08x"
 *   dataKey<n>.key     CryptoKey_Export of the key without a password
 *   dataKey<n>.iv      the sector cipher's IV material, base64
 *
 * Import stops at the first n without a hexadecimal keyID; an n whose key
 * does not import, or whose IV is not the cipher's IV size, is skipped.
 *
 * Sector encryption: 512-byte sectors, numbered from the first sector the
 * caller names; the per-sector IV or tweak is CryptoSector_Crypt's (XTS:
 * le64(sector) then 8 zero bytes).  A write whose length is not a whole
 * number of sectors reads the sector holding its tail first and writes
 * the length rounded up.
 */
#ifndef DISKLIB_DISKLIBENCRYPT_H
#define DISKLIB_DISKLIBENCRYPT_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "disklib/diskLib.h"
#include "objlib/objlib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One data key of a chain; newest first. */
typedef struct DiskLibDataKey {
   struct DiskLibDataKey *next;
   uint32_t keyId;
   CryptoSector *cipher;        /* one reference held */
} DiskLibDataKey;

typedef struct DiskLibDataKeyList {
   DiskLibDataKey *head;
} DiskLibDataKeyList;

DiskLibDataKeyList *DiskLibDataKeyListNew(void);
/* Releases every key and wipes each node; NULL is accepted. */
void DiskLibDataKeyListFree(DiskLibDataKeyList *list);
/* Nothing when keyId is present; else prepends and takes a reference. */
void DiskLibDataKeyListAdd(DiskLibDataKeyList *list, uint32_t keyId, CryptoSector *cipher);
void DiskLibDataKeyListRemove(DiskLibDataKeyList *list, uint32_t keyId);
/* A new reference, or NULL. */
CryptoSector *DiskLibDataKeyListFind(const DiskLibDataKeyList *list, uint32_t keyId);

/*
 * The crypto parameters of a create, grow or rekey; with encrypt set it is
 * also what a create asks to be encrypted with.
 */
typedef struct DiskLibKeyRing {
   int32_t kind;                    /* the creator's; no meaning here */
   const CryptoCipher *cipher;      /* may be unset */
   KeySafeUserRing *userRing;       /* not owned */
   DiskLibDataKeyList *dataKeys;    /* owned */
   uint32_t keyId;                  /* 0: not chosen yet */
   bool encrypt;
} DiskLibKeyRing;

DiskLibKeyRing *DiskLibKeyRingNew(int32_t kind);
void DiskLibKeyRingFree(DiskLibKeyRing *ring);
DiskLibError DiskLibKeyRingSetUserRing(DiskLibKeyRing *ring, KeySafeUserRing *userRing);
DiskLibError DiskLibKeyRingSetCipherByName(DiskLibKeyRing *ring, const char *name);
DiskLibError DiskLibKeyRingSetCipher(DiskLibKeyRing *ring, const CryptoCipher *cipher);

/* The list sealed for the user ring as a new key safe. */
DiskLibError DiskLibExportDataKeys(KeySafeUserRing *userRing, const DiskLibDataKeyList *list,
                                   KeySafe **safe);
/* The safe exported as text for the caller; the safe is destroyed either way. */
DiskLibError DiskLibExportKeySafeText(KeySafe *safe, char **text, size_t *length);
/* The number of keys added from key-safe material. */
uint32_t DiskLibImportDataKeys(const char *text, size_t length, DiskLibDataKeyList *list);
/* Unlocks the safe with the ring and imports its data keys; KEYSAFE when it
 * does not unlock.  The unlocked material is cleared afterwards. */
DiskLibError DiskLibUnlockKeySafe(KeySafe *safe, KeySafeUserRing *userRing,
                                  DiskLibDataKeyList *list);
/* A new safe of the old one's material with the item name set to value
 * (removed when value is NULL), sealed for the ring the old safe's
 * locators yield: the old safe must be unlocked, or unlock without a ring.
 * The old safe is locked again afterwards. */
DiskLibError DiskLibKeySafeCreateFromKeySafe(KeySafe *oldSafe, const char *name,
                                             const char *value, KeySafe **newSafe);
/* A key safe holding a fresh key of the ring's cipher. */
DiskLibError DiskLibNewKeySafeFromUserRing(KeySafeUserRing *userRing, KeySafe **safe);

#ifdef __cplusplus
}
#endif

#endif
