/*
 * The extent files behind a disk, for the full expansion of a snapshot
 * info: one place that asks the disk library, so that expansion does not
 * depend on how the disk library walks a chain.
 */
#include "snapshot/snapshotInt.h"

extern "C" uint64_t SnapshotEnumExtents(const char *path, KeySafeUserRing *ring,
                                        SnapshotExtentFn fn, void *data)
{
   (void)ring;
   /* Until the disk library enumerates a chain's extents, the descriptor
    * itself is the one file whose presence can be checked. */
   fn(data, path);
   return 0;
}
