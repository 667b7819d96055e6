/*
 * Re-encrypting a disk: its data is copied under new encryption into a
 * temporary disk beside it ("<path>-converttmp"), which a commit puts in
 * place of the disk and an abort deletes.  The disk itself is untouched until
 * the commit; a failure before it leaves no temporary behind.
 *
 * A child disk is re-encrypted as a child: the temporary holds only the
 * child's own sectors and keeps the child's parent file name hint and parent
 * content ID, so it hangs below the same parent.
 */
#ifndef DISKLIB_DISKLIBREENCRYPT_H
#define DISKLIB_DISKLIBREENCRYPT_H

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/encrypt/diskLibEncrypt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafeUserRing;

/* Made by DiskLib_ReencryptStart, consumed by commit or abort. */
typedef struct DiskLibReencryptToken {
   struct KeySafeUserRing *newRing;   /* a copy, or NULL: the target is plain */
   struct KeySafeUserRing *oldRing;   /* a copy, or NULL: the source is plain */
   char *sourcePath;
   char *tempPath;
} DiskLibReencryptToken;

/*
 * Copies the disk at path (opened with oldRing) into its temporary: with
 * newKeys holding a user ring (the ring of the VM's data-file key) the copy
 * is encrypted under fresh data keys sealed for it (of newKeys' cipher when
 * one is set); with newKeys NULL or without a user ring it is plain.  target, when
 * given, chooses the temporary's create type; else the disk's own shape is
 * kept (monolithic or split, flat or sparse; a child is always sparse).  The
 * progress callback may cancel (CANCELLED).  Not enough free space for the
 * copy plus the library's safety margin gives NOSPACE before anything is
 * made.
 */
DiskLibError DiskLib_ReencryptStart(const char *path, struct KeySafeUserRing *oldRing,
                                    const DiskLibKeyRing *newKeys,
                                    const DiskLibCreateParam *target,
                                    DiskLibProgressFunc progress, void *progressData,
                                    DiskLibReencryptToken **token);
/*
 * Deletes the disk and renames the temporary into its place; the token is
 * freed.  When the delete fails the temporary is removed and the disk stays;
 * when the rename fails after the delete, the temporary is the only copy of
 * the data: it is kept (its path logged) and the error returned.
 */
DiskLibError DiskLib_ReencryptCommit(DiskLibReencryptToken *token);
/* Deletes the temporary and frees the token; NULL is accepted. */
DiskLibError DiskLib_ReencryptAbort(DiskLibReencryptToken *token);

#ifdef __cplusplus
}
#endif

#endif
