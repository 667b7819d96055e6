/*
 * The snapshot library's side of a disk promote: naming the promoted copy
 * (the reparent of the link that stays is Snapshot_FixDisksAfterPromote).
 */
#include "snapshot/ops/snapshotPromote.h"

#include <stdlib.h>

#include <string>

#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

using snapshotint::Has;

extern "C" char *Snapshot_MakeCloneName(const char *linkPath, const char *workingDir,
                                        const char *linkDir, const char *cfgDir)
{
   if (!Has(linkPath) || !Has(cfgDir)) {
      return nullptr;
   }
   std::string dir = Has(workingDir) ? workingDir : Has(linkDir) ? linkDir : cfgDir;
   /* Free in the directory the copy lands in, which is also where it is
    * looked for. */
   return SnapshotNewDiskName(linkPath, dir.c_str(), dir.c_str(), cfgDir, false, true, false, 0);
}
