/*
 * Deleting and renaming disks by path.
 *
 * A delete removes the files the disk owns: its digest disk (first, so that
 * a delete stopped there leaves the disk whole and never a disk without the
 * digest it names), its extents, its sidecars, its partition-table file and
 * its descriptor.  It never removes a file a descriptor merely names: an
 * extent that is not a regular file (a device node, a FIFO, a symbolic link)
 * stays, and so do the files the disk-database keys "objectParentUri" and
 * "nativeCopyPrepareID" name (object-store ids, which plain files are not)
 * and a "consolidateAbandonedFile", digest or sidecar outside the disk's
 * directory.
 *
 * A rename within one file system keeps the disk openable at every instant:
 * each extent is first hard-linked under its new name (names checked
 * absent), the descriptor is renamed to the new path and rewritten there
 * through a synced temporary, and only then do the old extent names go.  A
 * failure undoes the steps done, in reverse.  So at every moment one
 * descriptor exists and every extent it names does; a single-file disk
 * (whose descriptor is embedded) killed mid-rename is left under both names,
 * two links of one file, and either name opens.  Across file systems the
 * copying rename clones the disk, then deletes the source.
 */
#ifndef DISKLIB_DISKLIBUNLINK_H
#define DISKLIB_DISKLIBUNLINK_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeySafeUserRing;

/* unlinkFlags: 0x1 passed to the object deletions, 0x2 marks the
 * information record, 0x4 the object-store deletion flag (off here). */
typedef struct DiskLibUnlinkParams {
   const char *path;
   struct KeySafeUserRing *keyRing;
   uint32_t unlinkFlags;
   uint64_t reserved;
} DiskLibUnlinkParams;

DiskLibError DiskLib_Unlink(const char *path, struct KeySafeUserRing *keyRing);
/* Whether an extent's name is the id of an object of a store (which
 * deletes it) rather than a file's name. */
bool DiskLibIsObjectStoreId(const char *name);
/* A link's content id, parent content id and parent hint (NULL for a base;
 * the caller frees it), from its descriptor alone. */
DiskLibError DiskLib_ReadLinkIds(const char *path, struct KeySafeUserRing *keyRing,
                                 uint32_t *cid, uint32_t *parentCid, char **parentHint);
DiskLibError DiskLib_UnlinkWithFlags(const char *path, struct KeySafeUserRing *keyRing,
                                     uint32_t unlinkFlags);
DiskLibError DiskLib_UnlinkWithParams(const DiskLibUnlinkParams *params);
DiskLibError DiskLibUnlinkInt(const DiskLibUnlinkParams *params);

DiskLibError DiskLib_Rename(const char *source, const char *destination,
                            struct KeySafeUserRing *keyRing);
DiskLibError DiskLib_RenameWithCopy(const char *source, const char *destination,
                                    struct KeySafeUserRing *keyRing,
                                    DiskLibProgressFunc progress, void *progressData);
DiskLibError DiskLibRenameInt(const char *source, const char *destination,
                              struct KeySafeUserRing *keyRing, bool copyAllowed,
                              DiskLibProgressFunc progress, void *progressData);
/* Renames oldNames[i] to newNames[i] in order; on the first failure, with
 * rollBack, the pairs renamed before it go back.  The first error. */
DiskLibError DiskLibRenameFileSet(const char *const *oldNames, const char *const *newNames,
                                  uint32_t count, bool rollBack);

/* Durability of one file's data and of the directory entry of a path. */
DiskLibError DiskLibSyncPath(const char *path);
DiskLibError DiskLibSyncParentDirectory(const char *path);
/* The embedded descriptor of an open single-file disk names the base name
 * of newPath as its extent. */
DiskLibError DiskLibRelabelSingleFile(DiskHandle handle, const char *newPath);

/* The clones under the copying rename and the monolithic grow: the open
 * disk copied whole into a new disk at destination (the grow's a
 * monolithic sparse disk of newCapacity sectors). */
DiskLibError DiskLibRenameCopy(DiskHandle handle, const char *destination,
                               struct KeySafeUserRing *keyRing, DiskLibProgressFunc progress,
                               void *progressData);
DiskLibError DiskLibGrowClone(DiskHandle handle, struct KeySafeUserRing *keyRing,
                              const char *destination, uint64_t newCapacity,
                              uint32_t adapterType, DiskLibProgressFunc progress,
                              void *progressData);

/* Tests: the rename(2) and link(2) the file moves use (NULL restores
 * them), and a hook called after each step of a rename with its number. */
void DiskLibRenameTestSetFileOps(int (*renameFn)(const char *, const char *),
                                 int (*linkFn)(const char *, const char *));
void DiskLibRenameTestSetStepHook(void (*hook)(int step));

#ifdef __cplusplus
}
#endif

#endif
