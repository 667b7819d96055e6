/*
 * Moving one disk's chain under a new key locator: every link the VM owns,
 * from the disk up to its base, gets a key safe sealed for the new key.
 * The chain is checked whole before any link is touched; a link that
 * fails stops the walk, and the links already done stay under the new key
 * (their data keys are unchanged, so the chain still reads).
 */
#include <stdlib.h>
#include <string.h>

#include "disklib/diskLib.h"
#include "disklib/maint/diskLibMaint.h"
#include "keyLocator/keyLocator.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "snapshot/ops/snapshotConsolidateInt.h"
#include "snapshot/tree/snapshotInt.h"

using snapshotint::kOk;
using snapshotint::Err;

extern "C" {

SnapshotError SnapshotRekeyValidateDiskTree(SnapshotConfigInfo *info, SnapshotDiskTreeNode *node)
{
   static const char fn[] = "SnapshotRekeyValidateDiskTree";
   for (SnapshotDiskTreeNode *n = node; n != nullptr && n->fileName != nullptr; n = n->parent) {
      if (!n->isDeletable || SnapshotDiskIsSentinel(info, n->fileName)) {
         Log("SNAPSHOT: %s: %s Disk is part of linked clone, failing validation\n", fn,
             n->fileName);
         return Err(SNAPSHOT_NOTSUPPORTED);
      }
      SnapshotDiskTreeNode *p = n->parent;
      if (p != nullptr && p->fileName != nullptr &&
          (p->firstChild != n || n->nextSibling != nullptr)) {
         Log("SNAPSHOT: %s: Snapshot rekey validation failed, disk %s, parent %s\n", fn,
             n->fileName, p->fileName);
         return Err(SNAPSHOT_NOTSUPPORTED);
      }
   }
   return kOk;
}

SnapshotError SnapshotRekeyByFQIDWork(SnapshotConfigInfo *info, SnapshotDiskTreeNode *node,
                                      KeySafeUserRing *newRing)
{
   static const char fn[] = "SnapshotRekeyByFQIDWork";
   for (SnapshotDiskTreeNode *n = node; n != nullptr && n->fileName != nullptr; n = n->parent) {
      bool sentinel = SnapshotDiskIsSentinel(info, n->fileName);
      if (n->isDeletable) {
         /* With the VM's keys: an encrypted link opened without them has
          * no data keys to seal again. */
         DiskHandle h = nullptr;
         DiskLibError derr = DiskLib_Open(n->fileName, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT,
                                          info->allDataKeys, &h);
         if (DISKLIB_FAILED(derr)) {
            Log("SNAPSHOT: %s: Failed to open disk %s: %s (%u).\n", fn, n->fileName,
                DiskLib_Err2String(derr), derr);
            return SnapshotMakeDiskLibError(derr);
         }
         derr = DiskLib_Rekey(h, newRing);
         DiskLib_Close(h);
         if (DISKLIB_FAILED(derr)) {
            Log("SNAPSHOT: %s: Failed to rekey disk %s: %s (%u).\n", fn, n->fileName,
                DiskLib_Err2String(derr), derr);
            return SnapshotMakeDiskLibError(derr);
         }
      }
      if (sentinel) {
         break;
      }
   }
   return kOk;
}

SnapshotError Snapshot_RekeyByFQID(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, const char *diskPath,
                                   const char *deviceName, const KeyLocator *locator,
                                   KeySafeUserRing *newRing)
{
   static const char fn[] = "Snapshot_RekeyByFQID";
   if (cfgPath == nullptr || diskPath == nullptr || locator == nullptr ||
       KeyLocator_GetType(locator) != KEYLOCATOR_TYPE_FQID) {
      return Err(SNAPSHOT_INVAL);
   }
   norvane::OwnedSnapshotInfo info;
   SnapshotError err = SnapshotConfigInfoGetEx(cfgPath, klState, ring, false, false, 1, false,
                                               norvane::Out(info));
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Snapshot get config info failed on %s: %s.\n", fn, cfgPath,
          Snapshot_Err2String(err));
      return err;
   }
   SnapshotDiskTreeNode *root = nullptr;
   err = SnapshotDiskTreeGet(info.get(), &root);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Snapshot disk tree get failed on %s: %s.\n", fn, cfgPath,
          Snapshot_Err2String(err));
      return err;
   }
   SnapshotDiskTreeNode *node = SnapshotDiskTreeFind(root, diskPath, deviceName);
   if (node == nullptr) {
      err = Err(SNAPSHOT_NOTFOUND);
      Log("SNAPSHOT: %s: Failed to find %s disk in snapshot disk tree: %s.\n", fn, diskPath,
          Snapshot_Err2String(err));
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotRekeyValidateDiskTree(info.get(), node);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s: DiskTree validation failed on %s: %s.\n", fn, diskPath,
             Snapshot_Err2String(err));
      }
   }
   /* The new key: the caller's ring with the locator's key server entry,
    * fetched now so that no link is touched when it cannot be. */
   KeySafeUserRing *keys = nullptr;
   if (SnapshotIsSuccess(err)) {
      KeySafeError kerr = newRing != nullptr ? KeySafeUserRing_Clone(newRing, &keys)
                                             : KeySafeUserRing_Create(&keys);
      if (kerr == KEYSAFE_ERROR_SUCCESS) {
         kerr = KeySafeUserRing_AddFQID(keys, KeyLocator_FQIDGetServerId(locator),
                                        KeyLocator_FQIDGetKeyId(locator), klState);
      }
      if (kerr == KEYSAFE_ERROR_SUCCESS) {
         kerr = KeySafeUserRing_FollowAllLocators(klState, keys);
      }
      if (kerr != KEYSAFE_ERROR_SUCCESS) {
         Log("SNAPSHOT: %s: Failed to get the key of the new locator: %s.\n", fn,
             KeySafe_Err2String(kerr));
         err = SnapshotMakeDiskLibError(DiskLib_MakeError(DISKLIBERR_KEYSAFE, kerr));
      }
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotRekeyByFQIDWork(info.get(), node, keys);
   }
   KeySafeUserRing_Destroy(keys);
   SnapshotDiskTreeFree(root, false);
   info.reset();
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
   }
   return err;
}

}  // extern "C"
