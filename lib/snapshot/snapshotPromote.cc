/*
 * The snapshot library's side of a disk promote: naming the promoted copy
 * and reparenting the link that stays onto it.
 */
#include "snapshot/snapshotPromote.h"

#include <stdlib.h>

#include <string>

#include "disklib/diskLib.h"
#include "disklib/diskLibChainModify.h"
#include "log/log.h"
#include "snapshot/snapshotConsolidateInt.h"
#include "snapshot/snapshotInt.h"

using snapshotint::Has;
using snapshotint::Str;

// Names the copy a promote makes, and afterwards moves the remaining link onto its new parent,
// first in the disk file and then in the VM's snapshot database. The two functions share no state.
// The second works in a fixed order: reparent the disk, load the configuration, build the disk
// tree from it, fix the entries, commit, and free the tree before the configuration.
extern "C" char *Snapshot_MakeCloneName(const char *linkPath, const char *workingDir,
                                        const char *linkDir, const char *cfgDir)
{
   if (!Has(linkPath) || !Has(cfgDir)) {
      return nullptr;
   }
   // The first directory that is set wins: with a working directory "/w" the copy goes to "/w"
   // whatever linkDir says, and cfgDir is the last resort, which is why it is required above.
   std::string dir = Has(workingDir) ? workingDir : Has(linkDir) ? linkDir : cfgDir;
   /* Free in the directory the copy lands in, which is also where it is
    * looked for. */
   return SnapshotNewDiskName(linkPath, dir.c_str(), dir.c_str(), cfgDir, false, true, false, 0);
}

// Only bad arguments and a failed reparent are reported. Once the disk names its new parent, later
// failures are logged as warnings and the caller still gets success.
extern "C" SnapshotError Snapshot_FixDisksAfterPromote(const char *cfgPath, const char *device,
                                                       const char *disk,
                                                       const char *newParent)
{
   static const char fn[] = "Snapshot_FixDisksAfterPromote";
   if (!Has(cfgPath) || !Has(disk) || !Has(newParent)) {
      return SnapshotMakeError(SNAPSHOT_INVAL, 0);
   }
   DiskLibError derr = DiskLib_ReparentChild(disk, newParent, nullptr, false);
   if (DISKLIB_FAILED(derr)) {
      Log("%s: Failed to reparent disk '%s'->'%s': %s (%d).\n", fn, disk, newParent,
          DiskLib_Err2String(derr), (int)derr);
      return SnapshotMakeError(SNAPSHOT_DISKLIB, derr);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, nullptr, nullptr, false, true, 2, false,
                                               &info);
   if (!SnapshotIsSuccess(err)) {
      Warning("SNAPSHOT: %s: Snapshot config info get failed on '%s': %s\n", fn, cfgPath,
              Snapshot_Err2String(err));
      return SnapshotMakeError(SNAPSHOT_SUCCESS, 0);
   }
   SnapshotDiskTreeNode *root = nullptr;
   err = SnapshotDiskTreeGet(info, &root);
   if (!SnapshotIsSuccess(err)) {
      Warning("SNAPSHOT: %s: Failed to get snapshot disk tree '%s': %s\n", fn, cfgPath,
              Snapshot_Err2String(err));
   } else {
      SnapshotDiskTreeNode *node = SnapshotDiskTreeFind(root, disk, Str(device));
      // A node without a parent has nothing to be combined with, and node->parent is passed on
      // below.
      if (node == nullptr || node->parent == nullptr) {
         Warning("SNAPSHOT: %s: Failed to find node %s in snapshot disk tree.\n", fn, disk);
      } else {
         err = SnapshotFixDisksAfterCombine(info, node, node->parent, nullptr, nullptr, nullptr);
         if (SnapshotIsSuccess(err)) {
            // The fixes are made on info in memory; without this commit they would be lost when it
            // is freed.
            err = SnapshotConfigInfoCommit(info);
         }
         if (!SnapshotIsSuccess(err)) {
            Warning("SNAPSHOT: %s: Fail to fix disks after promote '%s'-> '%s': %s (%d).\n", fn,
                    disk, newParent, Snapshot_Err2String(err), (int)err.code);
         }
      }
      SnapshotDiskTreeFree(root, true);
   }
   SnapshotConfigInfoFree(info);
   return SnapshotMakeError(SNAPSHOT_SUCCESS, 0);
}
