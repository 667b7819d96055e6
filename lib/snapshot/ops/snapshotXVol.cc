/*
 * Snapshots of disks on XVol volumes, and the branch's use of native
 * object snapshots.  An XVol snapshot is a volume of its own; a descriptor
 * names its volume's parent object in "objectParentUri".  A revert turns the
 * VM's running-point volume back in place onto the snapshot's volume, after
 * a temporary snapshot that lets a failed revert be undone, or, when the
 * running point is gone or is another object, makes a new descriptor for the
 * snapshot's volume.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/create/diskLibRevert.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/handle/diskLibDigestHooks.h"
#include "disklib/tracking/diskLibSnapshotNotify.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "datastruct/kvdb.h"
#include "file/file.h"
#include "log/log.h"
#include "objlib/objlib.h"
#include "snapshot/ops/snapshotObjectSnap.h"

using snapshotint::Err;
using snapshotint::Has;
using snapshotint::kOk;
using snapshotint::Str;
using snapshotobj::DigestNameOf;
using snapshotobj::Failed;
using snapshotobj::Set;
using snapshotobj::ChildName;
using snapshotobj::CurrentDiskOfDevice;
using snapshotobj::RevertProgress;

namespace {

// Detail messages of the revert paths; failures go through Log or Warning instead.
#define XVOL_DEBUG(...) Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 8), __VA_ARGS__)

const char *TF(bool b)
{
   return b ? "TRUE" : "FALSE";
}

/* The first extent of a disk, as its descriptor names it, and that
 * extent's object id. */
struct FirstExtent {
   std::string name;
   std::string objectId;
   // Tells a disk without a usable first extent from one whose name or id is merely empty; callers
   // must test it before using the strings.
   bool seen = false;
};

// Extent callback that keeps the name of extent 0 and ignores the others, so a disk of several
// extents is judged by its first.
void SnapshotXVolCopyString(void *data, const char *fileName, int32_t, int32_t index)
{
   FirstExtent *f = static_cast<FirstExtent *>(data);
   if (index == 0 && fileName != nullptr) {
      f->name = fileName;
      f->seen = true;
   }
}

// Like the callback above, but resolves the name to an object id. If the lookup fails, seen stays
// false, and SnapshotXVolRevert reports that as an error instead of comparing an empty id.
void SnapshotObjectIdFromUri(void *data, const char *fileName, int32_t, int32_t index)
{
   FirstExtent *f = static_cast<FirstExtent *>(data);
   char *id = nullptr;
   if (index == 0 && fileName != nullptr &&
       ObjLib_GetObjectIdByPath(fileName, &id) == OBJLIB_SUCCESS && id != nullptr) {
      f->objectId = id;
      f->seen = true;
   }
   free(id);
}

// What one revert passes between its helpers. The pointers are borrowed, so nothing here is freed.
// SnapshotXVolRevert sets dest to info when there is no separate destination, so dest can be used
// without a test; progress may be null and is tested at each use.
struct XVol {
   SnapshotConfigInfo *info;
   SnapshotConfigInfo *dest;
   SnapshotDiskInfo *d;
   SnapshotBranchProgress *progress;
   // These are the keys of info, not of dest. Code that works on the destination's own files takes
   // dest->allDataKeys instead.
   KeySafeUserRing *Ring() const { return info->allDataKeys; }
};

// Turns target back onto the temporary snapshot, then writes back the parent hint that was saved
// before the revert. It serves the disk and its digest alike, as the caller picks the handles. A
// failed revert marks the disk RECOVERBAD, which stops SnapshotObjectNativeFinish from unlinking
// the temporary snapshot.
SnapshotError RecoverHandleInt(const XVol &x, DiskHandle temp, DiskHandle target,
                               const char *hint)
{
   static const char fn[] = "SnapshotXVolRevertRecoverHandleInt";
   DiskLibError derr = DiskLib_RevertChild(target, temp, nullptr, nullptr, DISKLIB_REVERT_KEEP_IDS);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s:Couldn't revert from temporary snapshot : %s (%s).\n", fn,
          Str(x.d->nativeBasePath), DiskLib_Err2String(derr));
      x.d->xvolState = SNAPSHOT_XVOL_RECOVERBAD;
      return SnapshotMakeDiskLibError(derr);
   }
   // The content is already back at this point, so a hint that cannot be written is logged and
   // does not fail the recovery.
   derr = DiskLib_DBSet(target, "nativeParentHint", Str(hint));
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: couldn't set the native parent hint to %s %s\n", fn, Str(hint),
          DiskLib_Err2String(derr));
   }
   return kOk;
}

// Undoes an in-place revert from the temporary snapshot at nativeBasePath. The saved hints decide
// what is turned back: a digest needs nativeDigestParentHint, the disk needs nativeSavedPath, and
// a step without its hint is skipped. target stays open and belongs to the caller; the temporary
// handle is opened and closed here.
SnapshotError RecoverHandle(const XVol &x, DiskHandle target)
{
   static const char fn[] = "SnapshotXVolRevertRecoverHandle";
   DiskHandle temp = nullptr;
   DiskLibError derr = DiskLib_Open(x.d->nativeBasePath, DISKLIB_OPEN_NOIO, x.Ring(), &temp);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s:Couldn't open temporary snapshot : %s (%s).\n", fn,
          Str(x.d->nativeBasePath), DiskLib_Err2String(derr));
      x.d->xvolState = SNAPSHOT_XVOL_RECOVERBAD;
      return SnapshotMakeDiskLibError(derr);
   }
   SnapshotError e = kOk;
   if (Has(x.d->nativeDigestParentHint)) {
      e = RecoverHandleInt(x, DiskLib_GetDigestHandle(temp), DiskLib_GetDigestHandle(target),
                           x.d->nativeDigestParentHint);
      if (!SnapshotIsSuccess(e)) {
         Log("SNAPSHOT: %s: Failed to revert digest disk to temporary snapshot %s (%s)\n", fn,
             Str(x.d->nativeBasePath), Snapshot_Err2String(e));
      }
   }
   // The disk is turned back only if the digest step succeeded or was not needed; after a digest
   // failure the disk is left as it is and that error is returned.
   if (SnapshotIsSuccess(e) && Has(x.d->nativeSavedPath)) {
      e = RecoverHandleInt(x, temp, target, x.d->nativeSavedPath);
      if (!SnapshotIsSuccess(e)) {
         Log("SNAPSHOT: %s: Failed to revert disk to temporary snapshot %s (%s)\n", fn,
             Str(x.d->nativeBasePath), Snapshot_Err2String(e));
      }
   }
   if (SnapshotIsSuccess(e)) {
      XVOL_DEBUG("SNAPSHOT: %s: Successfully revert to temporary snapshot %s\n", fn,
                 Str(x.d->nativeBasePath));
   }
   DiskLib_Close(temp);
   return e;
}

// Reverts either the running point or its digest onto the snapshot's counterpart, and on failure
// recovers at once from the temporary snapshot. Call it only after nativeBasePath and the matching
// hint are stored, as RecoverHandle reads both.
SnapshotError RevertWithTempInt(const XVol &x, DiskHandle rh, DiskHandle h,
                                SnapshotDiskInfo *r, bool digest)
{
   static const char fn[] = "SnapshotXVolRevertWithTempInt";
   XVOL_DEBUG("SNAPSHOT: %s: Reverting %s %s to %s.\n", fn, digest ? "digest disk" : "",
              Str(r->fileName), Str(x.d->fileName));
   DiskLibError derr = DiskLib_RevertChild(digest ? DiskLib_GetDigestHandle(rh) : rh,
                                           digest ? DiskLib_GetDigestHandle(h) : h,
                                           x.progress != nullptr ? RevertProgress : nullptr,
                                           x.progress, 0);
   if (!Failed(derr)) {
      XVOL_DEBUG("SNAPSHOT: %s: Successfully reverted to a %sobject snapshot: %s\n", fn,
                 digest ? "digest disk " : "", Str(x.d->fileName));
      return kOk;
   }
   Log("SNAPSHOT: %s: Failed to revert a %s snapshot from %s\n", fn, digest ? "digest" : "disk",
       Str(x.d->fileName));
   // Passes the disk's handle even in digest mode, because RecoverHandle fetches the digest
   // handles itself.
   SnapshotError re = RecoverHandle(x, rh);
   if (!SnapshotIsSuccess(re)) {
      Warning("SNAPSHOT: %s: Failed to recover %sobject snapshot %s from temporary snapshot: %s "
              "(%s, 0x%x) \n",
              fn, digest ? "digest " : "", Str(r->fileName), Str(x.d->nativeBasePath),
              Snapshot_Err2String(re), re.code);
   } else {
      XVOL_DEBUG("SNAPSHOT: %s: Successful recovery of %sobject %s from temporary snapshot: %s\n",
                 fn, digest ? "digest " : "", Str(r->fileName), Str(x.d->nativeBasePath));
   }
   // The caller gets the error of the revert, also when the recovery worked: the disk is back
   // where it was, but the requested revert did not happen.
   return SnapshotMakeDiskLibError(derr);
}

// Makes a child of xh under a fresh name. With revert false that child simply becomes the disk's
// new file, and y is not used. With revert true xh is another disk found to hold the parent
// object, so the child is also reparented to the snapshot's descriptor and its content reverted to
// y.
SnapshotError MigratedDeleted(const XVol &x, DiskHandle xh, bool revert, DiskHandle y)
{
   static const char fn[] = "SnapshotXVolRevertMigratedDeleted";
   char *n = ChildName(x.info, x.d->fileName, 0);
   if (n == nullptr) {
      Log("SNAPSHOT: %s: Failed to generate snapshot file name for '%s'.\n", fn,
          Str(x.d->fileName));
      return Err(SNAPSHOT_FILEIO);
   }
   std::string name = n;
   free(n);
   DiskLibCreateParam param;
   memset(&param, 0, sizeof param);
   DiskLibError derr = DiskLib_CreateCreateParam(xh, name.c_str(), &param);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to get createParam for '%s': %s (%u).", fn, name.c_str(),
          DiskLib_Err2String(derr), derr);
      return SnapshotMakeDiskLibError(derr);
   }
   // The parameter block owns this string and DiskLib_FreeCreateParam releases it, so the old
   // value is freed and the config path goes in as a heap copy.
   free(param.permHintFile);
   param.permHintFile = x.info->cfgPath != nullptr ? strdup(x.info->cfgPath) : nullptr;
   param.createFlags = 0x2u;
   derr = DiskLib_CreateChild(xh, &param, nullptr, nullptr);
   DiskLib_FreeCreateParam(&param);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to create a snapshot of the current running point %s.\n", fn,
          Str(x.d->fileName));
      (void)DiskLib_NotifySnapshotFailure(xh);
      return SnapshotMakeDiskLibError(derr);
   }
   XVOL_DEBUG("SNAPSHOT: %s: Created a snapshot (%s) of %s, doRevert: %d.\n", fn, name.c_str(),
              Str(x.d->fileName), revert ? 1 : 0);
   if (!revert) {
      // Without a revert the child is the finished running point. nativeBasePath is not set here,
      // so a later undo unlinks the file instead of recovering from a temporary snapshot.
      x.d->xvolState = SNAPSHOT_XVOL_REVERTED;
      Set(&x.d->fileName, name.c_str());
      return kOk;
   }
   KeySafeUserRing *keys = x.dest != nullptr ? x.dest->allDataKeys : x.Ring();
   // From here through the disk's revert, a failure unlinks the new child, so no stray descriptor
   // stays behind. The keys are the destination's when there is one.
   derr = DiskLib_ReparentChild(name.c_str(), x.d->fileName, keys, false);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to reparent (%s) to %s.\n", fn, name.c_str(), Str(x.d->fileName));
      (void)DiskLib_Unlink(name.c_str(), x.Ring());
      return SnapshotMakeDiskLibError(derr);
   }
   DiskHandle nh = nullptr;
   derr = DiskLib_Open(name.c_str(), DISKLIB_OPEN_NOIO, x.Ring(), &nh);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Couldn't open the new snapshot: %s (%s).\n", fn, name.c_str(),
          DiskLib_Err2String(derr));
      (void)DiskLib_Unlink(name.c_str(), x.Ring());
      return SnapshotMakeDiskLibError(derr);
   }
   derr = DiskLib_RevertChild(nh, y, x.progress != nullptr ? RevertProgress : nullptr, x.progress,
                              DISKLIB_REVERT_KEEP_IDS);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Couldn't revert to snapshot: %s (%s).\n", fn, name.c_str(),
          DiskLib_Err2String(derr));
      // The handle is closed before the file is unlinked.
      DiskLib_Close(nh);
      (void)DiskLib_Unlink(name.c_str(), x.Ring());
      return SnapshotMakeDiskLibError(derr);
   }
   DiskHandle nd = DiskLib_GetDigestHandle(nh);
   DiskHandle yd = DiskLib_GetDigestHandle(y);
   SnapshotError e = kOk;
   if (nd != nullptr && yd != nullptr) {
      derr = DiskLib_RevertChild(nd, yd, nullptr, nullptr, DISKLIB_REVERT_KEEP_IDS);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Couldn't revert to snapshot: %s (%s).\n", fn, name.c_str(),
             DiskLib_Err2String(derr));
         e = SnapshotMakeDiskLibError(derr);
      }
   } else if ((nd != nullptr) != (yd != nullptr)) {
      XVOL_DEBUG("SNAPSHOT: %s: Unsupported digest config reverting (%s): %d/%d.\n", fn,
                 name.c_str(), nd != nullptr ? 1 : 0, yd != nullptr ? 1 : 0);
      DiskLib_Close(nh);
      return kOk;
   }
   DiskLib_Close(nh);
   // The disk takes the new name and state only after the reverts succeeded; until then fileName
   // still names the snapshot's descriptor, which the messages above rely on.
   if (SnapshotIsSuccess(e)) {
      x.d->xvolState = SNAPSHOT_XVOL_REVERTED;
      Set(&x.d->fileName, name.c_str());
   }
   return e;
}

// Writes a new descriptor for an object that already exists. It clones the create parameters of
// xh, swaps in uri as the object id, creates the file under a free name, sets its database entries
// and reverts it to xh. made is filled in only on success; on any failure after the create the
// file is unlinked again.
SnapshotError WithCreateInt(const XVol &x, DiskHandle xh, const char *uri, bool digestMode,
                            const char *digestFile, std::string *made)
{
   static const char fn[] = "SnapshotXVolRevertWithCreateInt";
   // Scratch database handed to ObjLib_CloneExtParams in each pass, so it is destroyed only after
   // the loop, together with xi.
   DDB *keys = DDB_Create();
   if (keys == nullptr) {
      Log("SNAPSHOT: %s: Failed to create DDB %s:'%s'.\n", fn, digestMode ? "digest disk" : "",
          Str(x.d->fileName));
      return Err(SNAPSHOT_MEM);
   }
   DiskLibInfo *xi = nullptr;
   DiskLibError derr = DiskLib_GetInfo(xh, &xi);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to get information:'%s' : %s\n", fn, Str(x.d->fileName),
          DiskLib_Err2String(derr));
      DDB_Destroy(keys);
      return SnapshotMakeDiskLibError(derr);
   }
   std::string name;
   SnapshotError e = kOk;
   bool created = false;
   // Only a name clash leads to another pass; every other failure breaks out. If the names for 0
   // and 1 exist and the one for 2 is free, the third pass creates the file while e still holds
   // the clash error from the second, which is why e is reset after the loop. Five clashes in a
   // row return the last clash error.
   for (int32_t i = 0; i < 5 && !created; i++) {
      char *n = ChildName(x.info, x.d->fileName, i);
      if (n == nullptr) {
         Log("SNAPSHOT: %s: Failed to generate new non-clashing %s disk name.\n", fn,
             digestMode ? "digest" : "");
         e = Err(SNAPSHOT_FILEIO);
         break;
      }
      name = n;
      free(n);
      // In digest mode the digest's name is derived from the child name first, so the clash test
      // applies to the digest file itself.
      if (digestMode) {
         name = DigestNameOf(name.c_str());
      }
      DiskLibCreateParam param;
      // Each pass needs a zeroed block, since the previous one was freed along with what it owned.
      memset(&param, 0, sizeof param);
      derr = DiskLib_CloneCreateParam(xh, DISKLIB_CLONE_KIND_OPTIMIZED, name.c_str(), 0,
                                      xi->createType, 0, nullptr, &param);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to clone create params:'%s' : %s\n", fn, name.c_str(),
             DiskLib_Err2String(derr));
         e = SnapshotMakeDiskLibError(derr);
         break;
      }
      ObjLibExtParams *op = nullptr;
      // Disks without object parameters skip this and are created from the cloned parameters
      // alone.
      if (xi->objParams != nullptr) {
         ObjLibError oerr = ObjLib_CloneExtParams(xi->objParams, x.d->fileName, name.c_str(),
                                                  xi->objParams->objType, xi->objParams->objClass,
                                                  xi->objParams->policy, keys, 0, &op);
         if (oerr != OBJLIB_SUCCESS) {
            DiskLib_FreeCreateParam(&param);
            e = SnapshotMakeObjLibError(oerr);
            break;
         }
         // The clone would otherwise carry its own object id; putting uri there ties the
         // descriptor to the snapshot's volume.
         free(op->objectId);
         op->objectId = strdup(Str(uri));
         // The block's own object parameters are freed before op takes their place. From then on
         // op belongs to param and goes with DiskLib_FreeCreateParam.
         DiskLib_FreeObjExtParams(&param.objParams);
         param.objParams = op;
      }
      derr = DiskLib_Create(&param, nullptr, nullptr);
      DiskLib_FreeCreateParam(&param);
      if (!Failed(derr)) {
         created = true;
      } else if (DISKLIB_ERROR_CODE(derr) == DISKLIBERR_FILEEXISTS) {
         e = SnapshotMakeDiskLibError(derr);
      } else {
         Log("SNAPSHOT: %s: Failed to create disk:'%s' : %s\n", fn, name.c_str(),
             DiskLib_Err2String(derr));
         e = SnapshotMakeDiskLibError(derr);
         break;
      }
   }
   DiskLib_FreeInfo(xi);
   DDB_Destroy(keys);
   if (!created) {
      /* The names that clashed are another disk's: nothing of ours to
       * delete. */
      return SnapshotIsSuccess(e) ? Err(SNAPSHOT_FILEIO) : e;
   }
   // Drops a clash error left by an earlier pass; without this the checks below would treat a
   // created file as failed and unlink it.
   e = kOk;
   XVOL_DEBUG("SNAPSHOT: %s: Recreated descriptor (%s) for %s.\n", fn, name.c_str(),
              Str(x.d->fileName));
   bool unmanaged = false;
   // Asks about the object behind uri, not about the new file. The answer decides whether
   // nativeUnmanagedLinkedClone is written below.
   ObjLibError oerr = ObjLib_IsCapabilitySupportedByObjID(uri, nullptr,
                                                          "linkedCloneFromUnmanagedSnap",
                                                          &unmanaged);
   DiskHandle nh = nullptr;
   if (oerr != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to check for unmanaged linked clone: %s\n", fn,
          ObjLib_Err2String(oerr));
      e = SnapshotMakeObjLibError(oerr);
   } else {
      derr = DiskLib_Open(name.c_str(), DISKLIB_OPEN_NOIO, x.Ring(), &nh);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to open the newly created file: %s\n", fn,
             DiskLib_Err2String(derr));
         nh = nullptr;
         e = SnapshotMakeDiskLibError(derr);
      }
   }
   if (SnapshotIsSuccess(e)) {
      // A digest marks itself with isDigest, while a disk with a digest names the file and its
      // type. When neither branch runs, derr still holds the success of the open, so the test that
      // follows works in all three cases.
      if (digestMode) {
         derr = DiskLib_DBSet(nh, "isDigest", "true");
      } else if (Has(digestFile)) {
         derr = DiskLib_DBSet(nh, "digestFilename", digestFile);
         if (!Failed(derr)) {
            derr = DiskLib_DBSet(nh, "digestType", "file");
         }
      }
      if (!Failed(derr) && unmanaged) {
         derr = DiskLib_DBSet(nh, "nativeUnmanagedLinkedClone", "1");
         if (Failed(derr)) {
            Log("SNAPSHOT: %s: Failed to set unmanaged linked clone flag in '%s': %s\n", fn,
                name.c_str(), DiskLib_Err2String(derr));
         }
      }
      if (Failed(derr)) {
         e = SnapshotMakeDiskLibError(derr);
      }
   }
   if (SnapshotIsSuccess(e)) {
      XVOL_DEBUG("SNAPSHOT: %s: Reverting %s to %s.\n", fn, name.c_str(), Str(x.d->fileName));
      // The entries are written before the revert, so a failure to set one stops here and the
      // descriptor is removed without having been reverted.
      derr = DiskLib_RevertChild(nh, xh, x.progress != nullptr ? RevertProgress : nullptr,
                                 x.progress, 0);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to revert %s to snapshot: %s\n", fn, name.c_str(),
             DiskLib_Err2String(derr));
         e = SnapshotMakeDiskLibError(derr);
      } else {
         XVOL_DEBUG("SNAPSHOT: %s: Successfully reverted %s to snapshot %s\n", fn, name.c_str(),
                    Str(x.d->fileName));
      }
   }
   // nh is null when the capability check or the open failed. An open handle must be closed before
   // the unlink below.
   if (nh != nullptr) {
      DiskLib_Close(nh);
   }
   if (!SnapshotIsSuccess(e)) {
      /* Whatever failed after the create leaves no descriptor behind. */
      (void)DiskLib_Unlink(name.c_str(), x.Ring());
      return e;
   }
   *made = name;
   return kOk;
}

// Builds the replacement as a digest first and then the disk, because the disk's descriptor
// records the digest's file name. The digest has its own parent object, read from its own handle.
// If the disk cannot be made, the digest just created is unlinked.
SnapshotError WithCreate(const XVol &x, DiskHandle h, const char *parentUri)
{
   DiskHandle g = DiskLib_GetDigestHandle(h);
   std::string digest;
   if (g != nullptr) {
      char *guri = nullptr;
      char *gid = nullptr;
      SnapshotError e = SnapshotXVolGetObjectParentUUID(g, &guri, &gid);
      if (SnapshotIsSuccess(e)) {
         e = WithCreateInt(x, g, guri, true, nullptr, &digest);
      }
      free(guri);
      free(gid);
      if (!SnapshotIsSuccess(e)) {
         return e;
      }
   }
   std::string made;
   SnapshotError e =
      WithCreateInt(x, h, parentUri, false, digest.empty() ? nullptr : digest.c_str(), &made);
   if (!SnapshotIsSuccess(e)) {
      if (!digest.empty()) {
         (void)DiskLib_Unlink(digest.c_str(), x.Ring());
      }
      return e;
   }
   // nativeBasePath is not set on this path. SnapshotObjectNativeUndo uses that to tell a new
   // descriptor, which it unlinks, from an in-place revert, which it recovers.
   x.d->xvolState = SNAPSHOT_XVOL_REVERTED;
   Set(&x.d->fileName, made.c_str());
   return kOk;
}

/* The links above the running point that nothing needs once it is
 * reverted: deletable, unowned, childless, with a parent of their own. */
SnapshotError ConsolidateBeforeRevert(const XVol &x, SnapshotDiskInfo *r)
{
   static const char fn[] = "SnapshotXVolConsolidateDisk";
   SnapshotDiskTreeNode *tree = nullptr;
   // The tree is that of the destination, because the running point about to be reverted lives
   // there.
   SnapshotError e = SnapshotDiskTreeGet(x.dest, &tree);
   if (!SnapshotIsSuccess(e)) {
      Log("SNAPSHOT: %s Failed to fetch disk tree: %s (%u)\n", fn, Snapshot_Err2String(e), e.code);
      Log("SNAPSHOT: %s: Consolidate before revert of '%s' failed: %s (%u)\n", fn,
          Str(r->fileName), Snapshot_Err2String(e), e.code);
      return e;
   }
   SnapshotDiskTreeNode *node = SnapshotDiskTreeFind(tree, r->fileName, r->node);
   std::vector<std::string> files;
   if (node != nullptr) {
      SnapshotDiskTreeNode *p = node->parent;
      // The node is detached first so that its parent can count as childless; the walk below would
      // otherwise stop at once.
      SnapshotDiskTreeDetach(node);
      // Take base, a, b and the running point in a chain, with a and b deletable and unowned. b is
      // collected and detached, which leaves a childless, so a follows. base has no parent and
      // ends the walk.
      while (p != nullptr && p->isDeletable && Has(p->fileName) && p->owner == nullptr &&
             p->firstChild == nullptr && p->parent != nullptr && Has(p->parent->fileName)) {
         SnapshotDiskTreeNode *up = p->parent;
         // A file outside the VM's directories is kept and not detached. Its parent then still has
         // a child, so the walk ends at the next test and nothing further up is deleted.
         if (x.dest->redoNotWithParent && !SnapshotPathIsContained(x.dest, p->fileName)) {
            Log("SNAPSHOT: %s: Not deleting disk '%s' because it's outside vmPath or "
                "workingDir.\n",
                fn, p->fileName);
         } else {
            files.push_back(p->fileName);
            SnapshotDiskTreeDetach(p);
         }
         p = up;
      }
   }
   // Files go in the order collected, nearest to the running point first. The first failed unlink
   // ends the loop, and its error makes SnapshotXVolRevert give up before it changes the running
   // point.
   for (const std::string &f : files) {
      Log("SNAPSHOT: %s '%s'.\n", fn, f.c_str());
      DiskLibError derr = DiskLib_Unlink(f.c_str(), x.dest->allDataKeys);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s failed to unlink %s, %s: %u\n", fn, f.c_str(),
             DiskLib_Err2String(derr), derr);
         e = SnapshotMakeDiskLibError(derr);
         Log("SNAPSHOT: %s: Consolidate before revert of '%s' failed: %s (%u)\n", fn,
             Str(r->fileName), Snapshot_Err2String(e), e.code);
         break;
      }
   }
   SnapshotDiskTreeFree(tree, true);
   return e;
}

// Reverts the running point r in place. It prepares r, takes a temporary snapshot of it, then
// reverts the digest and after it the disk, each with recovery on failure. h is the snapshot's
// handle and stays with the caller. On success the disk takes over r's file name, since the
// running point keeps its own descriptor.
SnapshotError RevertWithTemp(const XVol &x, SnapshotDiskInfo *r, DiskHandle h)
{
   static const char fn[] = "SnapshotXVolRevertWithTemp";
   r->nativeSameObject = true;
   DiskHandle rh = nullptr;
   DiskLibError derr = DiskLib_Open(r->fileName, DISKLIB_OPEN_NOIO, x.Ring(), &rh);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Couldn't open the current running point : %s (%s).\n", fn,
          Str(r->fileName), DiskLib_Err2String(derr));
      return SnapshotMakeDiskLibError(derr);
   }
   SnapshotError e = kOk;
   // Once this prepare has succeeded, each failure up to the creation of the temporary snapshot
   // must be answered with DiskLib_NotifySnapshotFailure. A failed prepare is not.
   derr = DiskLib_NotifySnapshotPrepare(rh, nullptr, nullptr,
                                        x.progress != nullptr ? x.progress->fn : nullptr,
                                        x.progress != nullptr ? x.progress->data : nullptr);
   // Starts as null so that the free below holds on the path where no name was made.
   char *temp = nullptr;
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed snapshot prepare for '%s': %s (%u).\n", fn, Str(r->fileName),
          DiskLib_Err2String(derr), derr);
      e = SnapshotMakeDiskLibError(derr);
   } else if ((temp = ChildName(x.info, r->fileName, 0)) == nullptr) {
      Log("SNAPSHOT: %s: Failed to generate temporary snapshot file name for '%s'.\n", fn,
          Str(r->fileName));
      (void)DiskLib_NotifySnapshotFailure(rh);
      e = Err(SNAPSHOT_FILEIO);
   }
   if (SnapshotIsSuccess(e)) {
      DiskLibCreateParam param;
      memset(&param, 0, sizeof param);
      derr = DiskLib_CreateCreateParam(rh, temp, &param);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to get createParam for '%s': %s (%u).", fn, temp,
             DiskLib_Err2String(derr), derr);
         (void)DiskLib_NotifySnapshotFailure(rh);
      } else {
         free(param.permHintFile);
         param.permHintFile = x.info->cfgPath != nullptr ? strdup(x.info->cfgPath) : nullptr;
         param.createFlags = 0x42u;
         XVOL_DEBUG("SNAPSHOT: %s: Created a temporary snapshot (%s) of %s.\n", fn, temp,
                    Str(r->fileName));
         derr = DiskLib_CreateChild(rh, &param, nullptr, nullptr);
         DiskLib_FreeCreateParam(&param);
         if (Failed(derr)) {
            Log("SNAPSHOT: %s: Failed to create a temp snapshot of the current running point "
                "%s.\n",
                fn, Str(r->fileName));
            (void)DiskLib_NotifySnapshotFailure(rh);
         }
      }
      // derr covers both the parameter and the create step here. nativeBasePath is stored only
      // when the temporary snapshot exists, as the recovery opens that path and the finish step
      // unlinks it.
      if (Failed(derr)) {
         e = SnapshotMakeDiskLibError(derr);
      } else {
         Set(&x.d->nativeBasePath, temp);
      }
   }
   free(temp);
   if (SnapshotIsSuccess(e)) {
      DiskHandle rd = DiskLib_GetDigestHandle(rh);
      DiskHandle sd = DiskLib_GetDigestHandle(h);
      if (rd != nullptr && sd != nullptr) {
         // The digest's hint is read before its revert, so that RecoverHandle can write the old
         // value back.
         char *hint = nullptr;
         (void)DiskLib_DBGet(rd, "nativeParentHint", &hint);
         Set(&x.d->nativeDigestParentHint, hint);
         free(hint);
         e = RevertWithTempInt(x, rh, h, r, true);
      } else if (rd == nullptr && sd == nullptr) {
         // Without digests on either side an old hint must go, or RecoverHandle would try to turn
         // back a digest that does not exist.
         Set(&x.d->nativeDigestParentHint, nullptr);
      }
   }
   if (SnapshotIsSuccess(e)) {
      // The disk's hint is stored only now, after the digest step, and before the disk's own
      // revert, whose recovery depends on it.
      char *hint = nullptr;
      (void)DiskLib_DBGet(rh, "nativeParentHint", &hint);
      Set(&x.d->nativeSavedPath, hint);
      free(hint);
      e = RevertWithTempInt(x, rh, h, r, false);
      if (SnapshotIsSuccess(e)) {
         x.d->xvolState = SNAPSHOT_XVOL_REVERTED;
         Set(&x.d->fileName, r->fileName);
      }
   }
   DiskLib_Close(rh);
   // The caller sees only DISKLIB or FILEIO errors from here. Any other code becomes
   // SNAPSHOT_DISKLIB and keeps its subError.
   if (!SnapshotIsSuccess(e) && e.code != SNAPSHOT_DISKLIB && e.code != SNAPSHOT_FILEIO) {
      e = SnapshotMakeError(SNAPSHOT_DISKLIB, e.subError);
   }
   return e;
}

}  // namespace

extern "C" {

// Returns the object the descriptor names as its parent, as uri and as id. The caller frees both;
// on failure both are null. The two error codes matter: NOTFOUND, for a missing or empty entry,
// makes SnapshotXVolRevert take the migrated path, while INVAL, for a uri without a resolvable id,
// ends the revert.
SnapshotError SnapshotXVolGetObjectParentUUID(DiskHandle handle, char **parentUri,
                                              char **parentId)
{
   *parentUri = nullptr;
   *parentId = nullptr;
   char *uri = nullptr;
   DiskLibError derr = DiskLib_DBGet(handle, "objectParentUri", &uri);
   if (Failed(derr) || !Has(uri)) {
      Log("SNAPSHOT: '%s' : Failed to read object parent uri from handle: %s\n",
          "SnapshotXVolGetObjectParentUUID", DiskLib_Err2String(derr));
      free(uri);
      return Err(SNAPSHOT_NOTFOUND);
   }
   char *id = nullptr;
   ObjLibError oerr = ObjLib_GetObjectIdByPath(uri, &id);
   if (oerr != OBJLIB_SUCCESS || id == nullptr) {
      Log("SNAPSHOT: '%s' : Failed to read parent uuid from uri: %s\n", uri,
          ObjLib_Err2String(oerr));
      free(uri);
      free(id);
      return Err(SNAPSHOT_INVAL);
   }
   *parentUri = uri;
   *parentId = id;
   return kOk;
}

// Picks the way to revert. Without a parent object the disk just gets a child. With no disk in the
// slot, the destination's tree is searched for one that holds the parent object. With a disk in
// the slot, its object id decides between a revert in place and a new descriptor. handle stays
// open and belongs to the caller.
SnapshotError SnapshotXVolRevert(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                                 DiskHandle handle, SnapshotBranchProgress *progress,
                                 SnapshotConfigInfo *destination)
{
   static const char fn[] = "SnapshotXVolRevert";
   XVol x{info, destination != nullptr ? destination : info, disk, progress};
   // Stays in force until a helper reports REVERTED or RECOVERBAD. SnapshotObjectNativeUndo does
   // not act on REVERTING and returns false for it.
   disk->xvolState = SNAPSHOT_XVOL_REVERTING;
   Log("SNAPSHOT: %s: From digest enabled %s check consistency %s has digest %s\n", fn,
       TF(disk->digest), TF(disk->checkConsistency),
       TF(DiskLib_GetDigestHandle(handle) != nullptr));
   char *parentUri = nullptr;
   char *parentId = nullptr;
   SnapshotError e = SnapshotXVolGetObjectParentUUID(handle, &parentUri, &parentId);
   // This code is tested before the general failure check because it is a valid case here, not an
   // error.
   if (e.code == SNAPSHOT_NOTFOUND) {
      Log("SNAPSHOT: %s: Reverting a migrated deleted disk %s (%s).\n", fn, Str(disk->fileName),
          Str(disk->node));
      return MigratedDeleted(x, handle, false, nullptr);
   }
   if (!SnapshotIsSuccess(e)) {
      return e;
   }
   // Copies let the many returns below go without freeing the two strings.
   std::string uri = parentUri;
   std::string pid = parentId;
   free(parentUri);
   free(parentId);
   SnapshotDiskInfo *r = CurrentDiskOfDevice(x.dest, disk->node);
   if (r == nullptr) {
      Log("SNAPSHOT: %s: No disk present at the slot of the snapshot %s (%s) parent UUID %s\n.",
          fn, Str(disk->fileName), Str(disk->node), pid.c_str());
      SnapshotDiskInfo *found = nullptr;
      e = SnapshotFindObjectId(x.dest->root, x.dest->allDataKeys, pid.c_str(), &found);
      if (!SnapshotIsSuccess(e)) {
         Log("SNAPSHOT: %s: Couldn't find parent extent for '%s' failed: %s (%u)\n", fn,
             Str(disk->fileName), Snapshot_Err2String(e), e.code);
         return e;
      }
      // No disk holds the parent object any more, so only a new descriptor can reach the
      // snapshot's volume.
      if (found == nullptr) {
         return WithCreate(x, handle, uri.c_str());
      }
      found->nativeKind = SNAPSHOT_NATIVE_XVOL;
      DiskHandle fh = nullptr;
      DiskLibError derr = DiskLib_Open(found->fileName, DISKLIB_OPEN_NOIO, x.Ring(), &fh);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Couldn't open the toDisk: %s (%s).\n", fn, Str(found->fileName),
             DiskLib_Err2String(derr));
         return SnapshotMakeDiskLibError(derr);
      }
      Log("SNAPSHOT: %s: Snapshot migrated deleted disk %s (%s) and revert.\n", fn,
          Str(found->fileName), Str(disk->node));
      e = MigratedDeleted(x, fh, true, handle);
      // MigratedDeleted only borrows fh, so it is closed here whatever the result.
      DiskLib_Close(fh);
      return e;
   }
   r->nativeKind = SNAPSHOT_NATIVE_XVOL;
   // Runs before the object ids are compared, so the unneeded links are removed for both outcomes
   // below.
   e = ConsolidateBeforeRevert(x, r);
   if (!SnapshotIsSuccess(e)) {
      return e;
   }
   Log("SNAPSHOT: %s: To digest enabled %s check consistency %s has digest %s\n", fn,
       TF(r->digest), TF(r->checkConsistency), "FALSE");
   FirstExtent ext;
   DiskLibError derr =
      DiskLib_EnumExtents(r->fileName, x.Ring(), SnapshotObjectIdFromUri, &ext);
   if (Failed(derr) || !ext.seen) {
      Log("SNAPSHOT: %s: Failed to read objectID from %s (%s, %s).\n", fn, Str(r->fileName),
          DiskLib_Err2String(derr), Str(disk->node));
      return SnapshotMakeError(SNAPSHOT_DISKLIB, derr);
   }
   // If the snapshot's parent id is "A" and the running point's first extent is also "A", the
   // volume can be reverted in place. If the extent is "B", the running point is another object
   // and is left alone, and a new descriptor is made.
   if (ext.objectId != pid) {
      r->nativeSameObject = false;
      return WithCreate(x, handle, uri.c_str());
   }
   return RevertWithTemp(x, r, handle);
}

SnapshotError SnapshotXVolRevertRecover(SnapshotConfigInfo *info, const char *basePath,
                                        SnapshotDiskInfo *disk, KeySafeUserRing *keyRing)
{
   static const char fn[] = "SnapshotXVolRevertRecover";
   DiskHandle h = nullptr;
   DiskLibError derr = DiskLib_Open(basePath, DISKLIB_OPEN_NOIO, keyRing, &h);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to open base disk '%s': %s (%u)\n", fn, Str(basePath),
          DiskLib_Err2String(derr), derr);
      // Without an open base disk nothing can be turned back, and this state keeps the temporary
      // snapshot from being unlinked later.
      disk->xvolState = SNAPSHOT_XVOL_RECOVERBAD;
      return SnapshotMakeDiskLibError(derr);
   }
   // Recovery never looks at a destination or reports progress, so info fills both slots and
   // progress is null.
   XVol x{info, info, disk, nullptr};
   SnapshotError e = RecoverHandle(x, h);
   DiskLib_Close(h);
   return e;
}

// Compares the disk's recorded parent object with the name of its own first extent, ignoring case.
// Equal means not swizzled; a different or absent parent means swizzled. On an error the output is
// false, so the return value must be checked first.
SnapshotError SnapshotXVolDidSwizzle(const char *path, SnapshotConfigInfo *info, bool *swizzled)
{
   static const char fn[] = "SnapshotXVolDidSwizzle";
   *swizzled = false;
   DiskHandle h = nullptr;
   DiskLibError derr = DiskLib_Open(path, DISKLIB_OPEN_NOIO, info->allDataKeys, &h);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to open current disk '%s': %s (%u)\n", fn, Str(path),
          DiskLib_Err2String(derr), derr);
      return SnapshotMakeDiskLibError(derr);
   }
   char *parent = nullptr;
   derr = DiskLib_DBGet(h, "objectParentUri", &parent);
   // Closed before the result is examined, so none of the returns below has to do it.
   DiskLib_Close(h);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to determine objectParentURI '%s': %s (%u)\n", fn, Str(path),
          DiskLib_Err2String(derr), derr);
      return SnapshotMakeDiskLibError(derr);
   }
   if (parent == nullptr) {
      *swizzled = true;
      return kOk;
   }
   FirstExtent ext;
   derr = DiskLib_EnumExtents(path, info->allDataKeys, SnapshotXVolCopyString, &ext);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to get objectID of current disk '%s': %s (%u)\n", fn, Str(path),
          DiskLib_Err2String(derr), derr);
      free(parent);
      return SnapshotMakeDiskLibError(derr);
   }
   // An enumeration can succeed without reporting extent 0. There is then no name to compare, and
   // an empty one would wrongly count as different.
   if (!ext.seen) {
      Log("SNAPSHOT: %s: Failed to get objectID of current disk '%s'!\n", fn, Str(path));
      free(parent);
      return Err(SNAPSHOT_INVAL);
   }
   *swizzled = strcasecmp(ext.name.c_str(), parent) != 0;
   free(parent);
   return kOk;
}

// Finds the native parent of a disk whose object supports the constant running-point URI; others
// get SNAPSHOT_INVAL. Success with a null parentPath means the disk has no parent hint, and
// callers must handle that. A returned path is the caller's to free.
SnapshotError SnapshotXVolGetNativeParent(const char *path, SnapshotConfigInfo *info,
                                          char **parentPath, bool *isLinkedClone)
{
   static const char fn[] = "SnapshotXVolGetNativeParent";
   *parentPath = nullptr;
   *isLinkedClone = false;
   DiskHandle h = nullptr;
   DiskLibInfo *i = nullptr;
   DiskLibError derr = DiskLib_OpenWithInfo(path, DISKLIB_OPEN_NOIO, info->allDataKeys, &h, &i);
   if (Failed(derr)) {
      Log("SNAPSHOT: %s: Failed to open '%s': %s (%u)\n", fn, Str(path), DiskLib_Err2String(derr),
          derr);
      return SnapshotMakeDiskLibError(derr);
   }
   SnapshotError e = kOk;
   bool constUri = false;
   // Without object parameters the query is skipped and constUri stays false, so such a disk ends
   // in the second branch with SNAPSHOT_INVAL.
   ObjLibError oerr = i->objParams != nullptr
                         ? ObjLib_IsCapabilitySupportedByObjID(nullptr, i->objParams,
                                                               "nativeRpUriConst", &constUri)
                         : OBJLIB_SUCCESS;
   // Copied because the info that owns the hint is freed before the hint is used.
   std::string hint = Str(i->nativeParentHint);
   if (oerr != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Disk '%s' failed to get native running point constant URI capability: "
          "%s\n",
          fn, Str(path), ObjLib_Err2String(oerr));
      e = Err(SNAPSHOT_INVAL);
   } else if (!constUri) {
      Log("SNAPSHOT: %s: Disk '%s' does not need native running point constant URI "
          "capability!\n",
          fn, Str(path));
      e = Err(SNAPSHOT_INVAL);
   } else {
      char *flag = nullptr;
      derr = DiskLib_DBGet(h, "isNativeLinkedClone", &flag);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to get DDB entry DDB_NATIVE_LINKED_CLONE_FLAG '%s': %s "
             "(%u)\n",
             fn, Str(path), DiskLib_Err2String(derr), derr);
         e = SnapshotMakeDiskLibError(derr);
      } else {
         *isLinkedClone = flag != nullptr && strcasecmp(flag, "true") == 0;
      }
      free(flag);
   }
   DiskLib_FreeInfo(i);
   DiskLib_Close(h);
   if (!SnapshotIsSuccess(e) || hint.empty()) {
      return e;
   }
   // For a linked clone the hint is returned as it stands, without being looked up among this VM's
   // files.
   if (*isLinkedClone) {
      *parentPath = strdup(hint.c_str());
      return kOk;
   }
   // At least one of the two must be a full path. A relative hint such as "a.vmdk" can be resolved
   // against "/vm/b.vmdk", but not against "b.vmdk".
   if (!File_IsFullPath(hint.c_str()) && !File_IsFullPath(path)) {
      Log("SNAPSHOT: %s: Full path can not be constructed for '%s' from '%s'\n", fn,
          hint.c_str(), Str(path));
      return Err(SNAPSHOT_INVAL);
   }
   char *full = nullptr;
   derr = DiskLib_GetParentFullPath(path, hint.c_str(), &full);
   if (Failed(derr) || full == nullptr) {
      Log("SNAPSHOT: %s: Failed to get full path for '%s'\n", fn, hint.c_str());
      free(full);
      return Err(SNAPSHOT_INVAL);
   }
   char *found = nullptr;
   // The parent must be a file that the snapshot info can find. The path handed back is the one
   // found there, not the one built above.
   if (!SnapshotFindFile(info, full, &found)) {
      Log("SNAPSHOT: %s: Unable to find native parent '%s'\n", fn, full);
      free(full);
      free(found);
      return Err(SNAPSHOT_INVAL);
   }
   free(full);
   *parentPath = found;
   return kOk;
}

// Removes what a branch left behind. If the disk was not swizzled, its file is simply unlinked. If
// it was, the disk holds the running point and must survive: its parent is unlinked, the disk is
// linked to its grandparent or to nothing, and it takes over the parent's name.
SnapshotError SnapshotXVolBranchCleanup(SnapshotConfigInfo *info, SnapshotDiskInfo *disk)
{
   static const char fn[] = "SnapshotXVolBranchCleanup";
   // A branch that never got as far as creating the file leaves nothing to clean up.
   if (!Has(disk->fileName) || !File_Exists(disk->fileName)) {
      return kOk;
   }
   bool swizzled = false;
   SnapshotError e = SnapshotXVolDidSwizzle(disk->fileName, info, &swizzled);
   if (!SnapshotIsSuccess(e)) {
      Log("SNAPSHOT: %s: Unable to determine if swizzling occured for '%s': %s (%u)\n", fn,
          disk->fileName, Snapshot_Err2String(e), e.code);
      return e;
   }
   if (!swizzled) {
      Log("SNAPSHOT: %s: Unlinking '%s'.\n", fn, disk->fileName);
      (void)DiskLib_Unlink(disk->fileName, info->allDataKeys);
      return kOk;
   }
   char *p = nullptr;
   bool pClone = false;
   e = SnapshotXVolGetNativeParent(disk->fileName, info, &p, &pClone);
   // A swizzled disk must have a parent, so a missing hint is an error here. For the parent itself
   // it is allowed and means the chain ends there.
   if (SnapshotIsSuccess(e) && p == nullptr) {
      Warning("SNAPSHOT: %s: Native snapshot without parent hint, '%s'.\n", fn, disk->fileName);
      return Err(SNAPSHOT_INVAL);
   }
   char *pp = nullptr;
   bool ppClone = false;
   if (SnapshotIsSuccess(e)) {
      // The grandparent has to be read now, because p is opened for it and is unlinked right
      // after.
      e = SnapshotXVolGetNativeParent(p, info, &pp, &ppClone);
   }
   if (!SnapshotIsSuccess(e)) {
      Log("SNAPSHOT: %s: Failed to get native parent for '%s': %s (%u)\n", fn, disk->fileName,
          Snapshot_Err2String(e), e.code);
      free(p);
      return e;
   }
   (void)DiskLib_Unlink(p, info->allDataKeys);
   DiskLibError derr = DISKLIBERR_SUCCESS;
   // In a chain base, p, disk, the disk is reparented to base and then renamed to p. If p had no
   // parent, the disk's own link is removed instead.
   if (pp != nullptr) {
      Log("SNAPSHOT: %s: reparent '%s' to '%s'\n", fn, disk->fileName, pp);
      derr = DiskLib_ReparentChild(disk->fileName, pp, info->allDataKeys, pClone);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to reparent '%s' with '%s': %s (%u)\n", fn, disk->fileName, pp,
             DiskLib_Err2String(derr), derr);
      }
   } else {
      Log("SNAPSHOT: %s: remove parent from '%s'\n", fn, disk->fileName);
      derr = DiskLib_RemoveNativeParent(disk->fileName, info->allDataKeys, true);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s: Failed to remove parent for '%s': %s (%u)\n", fn, disk->fileName,
             DiskLib_Err2String(derr), derr);
      }
   }
   if (!Failed(derr)) {
      // Done only after the link was changed. The name is free because p was unlinked above.
      derr = DiskLib_Rename(disk->fileName, p, info->allDataKeys);
      if (Failed(derr)) {
         Log("SNAPSHOT: %s failed to rename %s to %s\n", fn, disk->fileName, p);
      }
   }
   free(p);
   free(pp);
   return Failed(derr) ? SnapshotMakeDiskLibError(derr) : kOk;
}

// Offers a disk to the native revert. Success with handled false means that nothing was done and
// the plain branch must take the disk; this holds for disks without object parameters, of other
// object types or without the constant URI capability.
SnapshotError SnapshotObjectNativeRevert(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                                         DiskHandle handle, const DiskLibInfo *diskInfo,
                                         SnapshotBranchProgress *progress, bool *handled)
{
   static const char fn[] = "SnapshotBranchDisk";
   *handled = false;
   if (diskInfo == nullptr || diskInfo->objParams == nullptr) {
      return kOk;
   }
   uint32_t type = diskInfo->objParams->objType;
   if (type != OBJLIB_TYPE_KOVAS && type != OBJLIB_TYPE_XVOL) {
      return kOk;
   }
   bool constUri = false;
   ObjLibError oerr = ObjLib_IsCapabilitySupportedByObjID(nullptr, diskInfo->objParams,
                                                          "nativeRpUriConst", &constUri);
   if (oerr != OBJLIB_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to obtain native running point constant URI capability for "
          "'%s': %s\n",
          "SnapshotOpenDisk", Str(disk->fileName), ObjLib_Err2String(oerr));
      return SnapshotMakeDiskLibError(DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr));
   }
   if (!constUri) {
      return kOk;
   }
   // Kept for the messages, since a revert can replace disk->fileName.
   std::string from = Str(disk->fileName);
   SnapshotError e = kOk;
   if (type == OBJLIB_TYPE_KOVAS) {
      // Set before the call, so that after a failure SnapshotObjectNativeUndo still recognises the
      // disk and recovers it.
      disk->nativeKind = SNAPSHOT_NATIVE_KOVAS;
      e = SnapshotKovasNativeRevert(info, disk, info->branchDestination, handle, progress,
                                    handled);
      if (!SnapshotIsSuccess(e)) {
         Log("SNAPSHOT: %s: Failed to revert a Kovas native snapshot to %s (%s).\n", fn,
             from.c_str(), Snapshot_Err2String(e));
      } else if (!*handled) {
         /* Nothing reverted: the plain branch takes the disk. */
         disk->nativeKind = 0;
      }
      return e;
   }
   disk->nativeKind = SNAPSHOT_NATIVE_XVOL;
   disk->xvolState = SNAPSHOT_XVOL_BRANCHED;
   e = SnapshotXVolRevert(info, disk, handle, progress, info->branchDestination);
   if (!SnapshotIsSuccess(e)) {
      XVOL_DEBUG("SNAPSHOT: %s: Failed to revert a XVol snapshot from %s to %s (%s).\n", fn,
                 from.c_str(), Str(disk->fileName), Snapshot_Err2String(e));
      return e;
   }
   *handled = true;
   return kOk;
}

// Undoes one disk's native revert. True means that the disk was dealt with here, even if the
// recovery failed and was only logged; false leaves it to the caller's ordinary cleanup.
bool SnapshotObjectNativeUndo(SnapshotConfigInfo *info, SnapshotDiskInfo *disk)
{
   static const char fn[] = "SnapshotBranchCleanup";
   if (disk->nativeKind == SNAPSHOT_NATIVE_KOVAS) {
      (void)SnapshotKovasNativeRevertRecover(info, disk, true);
      return true;
   }
   if (disk->nativeKind != SNAPSHOT_NATIVE_XVOL) {
      return false;
   }
   if (disk->xvolState == SNAPSHOT_XVOL_BRANCHED) {
      SnapshotError e = SnapshotXVolBranchCleanup(info, disk);
      if (!SnapshotIsSuccess(e)) {
         Log("SNAPSHOT: %s: Failed to cleanup '%s': %s (%u)\n", fn, Str(disk->fileName),
             Snapshot_Err2String(e), e.code);
      }
      return true;
   }
   if (disk->xvolState == SNAPSHOT_XVOL_REVERTED) {
      // An empty nativeBasePath means the revert made a new file, so deleting that file undoes it.
      // Otherwise a temporary snapshot exists and the content is recovered from it.
      if (!Has(disk->nativeBasePath)) {
         (void)DiskLib_Unlink(disk->fileName, info->allDataKeys);
         return true;
      }
      SnapshotError e =
         SnapshotXVolRevertRecover(info, disk->nativeBasePath, disk, info->allDataKeys);
      if (!SnapshotIsSuccess(e)) {
         Warning("SNAPSHOT: %s: Failed to revert from '%s'.\n", fn, disk->nativeBasePath);
      }
      return true;
   }
   return false;
}

// Ends the native reverts of a node's disks by dropping what was kept for an undo, so it must not
// run while an undo may still be needed. A null node does nothing, and disks with a nonzero mode
// are skipped.
void SnapshotObjectNativeFinish(SnapshotConfigInfo *info, SnapshotTreeNode *node, bool revert)
{
   for (int32_t i = 0; node != nullptr && i < node->numDisks; i++) {
      SnapshotDiskInfo *d = &node->disks[i];
      if (d->mode != 0) {
         continue;
      }
      if (revert && d->nativeKind == SNAPSHOT_NATIVE_XVOL && Has(d->nativeBasePath)) {
         // After a failed recovery the temporary snapshot may hold the last good state, so its
         // file is kept. The path is cleared in both cases, so a second call finds nothing to
         // delete.
         if (d->xvolState != SNAPSHOT_XVOL_RECOVERBAD) {
            (void)DiskLib_Unlink(d->nativeBasePath, info->allDataKeys);
         }
         Set(&d->nativeBasePath, nullptr);
      } else if (d->nativeKind == SNAPSHOT_NATIVE_KOVAS) {
         (void)SnapshotKovasNativeRevertRecover(info, d, false);
      }
   }
}

}  // extern "C"
