/*
 * Rewriting a disk into another create type, and moving old-generation
 * disks onto current types.
 *
 * A conversion never touches the source until the caller commits: the new
 * disk is built beside it as "<path>-converttmp"; the commit deletes the
 * source and renames the new disk into its place, an abort deletes the new
 * disk.  A child is converted as a child: an empty temporary parent
 * "<path>-parenttmp" that carries the content id the child expects of its
 * parent lets the source be read as a complete chain, the new child is made
 * over the same temporary parent, and at the end it takes the source's
 * parent file name hint, so it hangs below the source's real parent.
 * Nothing named "-parenttmp" outlives the call.
 *
 * A failed commit leaves one good copy: when the source cannot be deleted
 * the new disk is removed and the source stays; when the rename fails after
 * the source was deleted, the new disk under its temporary name is the only
 * copy of the data: it stays under its temporary name, which the log names.
 * Commit and abort free the token whatever their outcome.
 */
#ifndef DISKLIB_DISKLIBCONVERT_H
#define DISKLIB_DISKLIBCONVERT_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DiskLibCreateParam;
struct KeySafeUserRing;

/* Made by a conversion, consumed by its commit or abort. */
typedef struct DiskLibConvertToken {
   struct KeySafeUserRing *newRing;   /* a copy, or NULL */
   struct KeySafeUserRing *oldRing;   /* a copy, or NULL */
   char *sourcePath;
   char *tempPath;
   /* A custom target's extents carry their final names already: the
    * commit moves its descriptor file alone. */
   bool moveDescriptorOnly;
} DiskLibConvertToken;

/*
 * Builds the converted copy of the disk at path under its temporary name.
 * params: the target's create type and its per-type values (the file name
 * is replaced); target types: custom, monolithicSparse, monolithicFlat,
 * legacySparse, twoGbMaxExtentSparse, twoGbMaxExtentFlat, streamOptimized
 * (others INVAL).  The target is encrypted under params' crypto parameters
 * when they ask for it.  NOSPACE before anything is made when the target's
 * file system lacks the room.  On failure *token is NULL and no temporary
 * file is left.
 */
DiskLibError DiskLibConvert(const char *path, struct KeySafeUserRing *oldRing,
                            const struct DiskLibCreateParam *params,
                            DiskLibProgressFunc progress, void *progressData,
                            DiskLibConvertToken **token);
/* The public form: NOINIT before DiskLib_Init, INVAL for missing
 * arguments. */
DiskLibError DiskLib_ConvertStart(const char *path, struct KeySafeUserRing *oldRing,
                                  const struct DiskLibCreateParam *params,
                                  DiskLibProgressFunc progress, void *progressData,
                                  DiskLibConvertToken **token);
/* Puts the converted disk in place of the source and frees the token;
 * see above for what a failure leaves. */
DiskLibError DiskLib_ConvertCommit(DiskLibConvertToken *token);
/* Deletes the converted disk and frees the token. */
DiskLibError DiskLib_ConvertAbort(DiskLibConvertToken *token);

/*
 * Rewrites an old-generation disk in place: a legacy sparse disk becomes
 * monolithicSparse (toMonolithic) or twoGbMaxExtentSparse by conversion; a
 * legacy plain disk gets a current descriptor over its flat files
 * (monolithicFlat for one file, twoGbMaxExtentFlat for more).  Current types
 * need nothing (SUCCESS); legacy DUNFS types are NOTSUPPORTED, legacy safe
 * raw disks and types without a rule INVAL.
 */
DiskLibError DiskLib_Migrate(const char *path, uint32_t toMonolithic,
                             struct KeySafeUserRing *ring, DiskLibProgressFunc progress,
                             void *progressData);
struct DiskLibInfo;
DiskLibError DiskLibMigrateLegacyPlain(const char *path, DiskLibProgressFunc progress,
                                       void *progressData, const struct DiskLibInfo *info);

#ifdef __cplusplus
}
#endif

#endif
