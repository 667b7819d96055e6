/*
 * Branching a VM's disks: every persistent disk gets a new redo-log child
 * and the child becomes the disk the VM writes; the old file stays as the
 * snapshot's read-only parent.  Only files and the in-memory records change
 * here; the caller writes the configuration and the database.
 *
 * A branch that fails or is cancelled deletes the children it made (newest
 * first) and restores every record's name, so the VM's disks are as before.
 *
 * One disk's branch, in steps: the flags are checked and the parent opened;
 * the child is named (the caller's name or a new one) and its create record
 * read; the kind is chosen (native, a revert in place, a plain redo log, or
 * a Kovas object switched to native); the child is created (a clashing name
 * is retried under the next one, a preferred native child falls back to a
 * plain one); an encrypted child's descriptor is sealed and a tracked
 * child's epoch advanced (a failure there deletes the child); the record
 * takes the child's name; last, a switched capability is put back if no
 * child was made and the parent is closed.
 */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/maint/diskLibMaint.h"
#include "disklib/tracking/diskLibSnapshotNotify.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "objlib/objlib.h"
#include "snapshot/ops/snapshotObjectSnap.h"

using snapshotint::kOk;
using snapshotint::Err;
using snapshotint::Str;

namespace {

/* The leaf alone: its information, its database and the child's creation
 * need no parent, so a take costs the same however many snapshots lie below
 * the disk.  An encrypted leaf takes its whole chain (kOpenChain): the
 * child's key safe is sealed with the data key of every link. */
const uint32_t kOpenInfo = DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK;
const uint32_t kOpenChain = kOpenInfo | DISKLIB_OPEN_PARENT;
const uint32_t kOpenPrepare = DISKLIB_OPEN_PARENT | DISKLIB_OPEN_LOCK;
const uint32_t kOpenChild = DISKLIB_OPEN_LOCK;
const int kMaxCreates = 5;

/* The open disk of one branch, closed on every path. */
struct OpenDisk {
   DiskHandle handle = nullptr;
   DiskLibInfo *info = nullptr;
   bool prepared = false;

   void Close(const char *fn, const char *path, SnapshotError *result)
   {
      DiskLib_FreeInfo(info);
      info = nullptr;
      if (handle != nullptr) {
         DiskLibError derr = DiskLib_Close(handle);
         handle = nullptr;
         if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
            Log("SNAPSHOT: %s: Failed to close '%s': %s (%u).\n", fn, path,
                DiskLib_Err2String(derr), derr);
            if (SnapshotIsSuccess(*result)) {
               *result = SnapshotMakeDiskLibError(derr);
            }
         }
      }
   }
};

SnapshotError OpenForBranch(SnapshotConfigInfo *info, const char *path, uint32_t flags,
                            SnapshotBranchProgress *progress, OpenDisk *disk)
{
   static const char fn[] = "SnapshotOpenDisk";
   /* A name the search did not resolve is the VM's, below its folder: the
    * process's working directory may hold another disk of that name. */
   char *full = path != nullptr && !File_IsFullPath(path)
                   ? Snapshot_MakeFullPath(nullptr, info->vmPath, path)
                   : nullptr;
   DiskLibError derr = DiskLib_OpenWithInfo(full != nullptr ? full : path, kOpenInfo,
                                            info->allDataKeys, &disk->handle, &disk->info);
   if (DISKLIB_ERROR_CODE(derr) == DISKLIBERR_SUCCESS && disk->info->isEncrypted) {
      SnapshotError ignored = kOk;
      disk->Close(fn, path, &ignored);
      derr = DiskLib_OpenWithInfo(full != nullptr ? full : path, kOpenChain, info->allDataKeys,
                                  &disk->handle, &disk->info);
   }
   free(full);
   if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to get disk information for '%s': %s (%u)\n", fn, path,
          DiskLib_Err2String(derr), derr);
      disk->handle = nullptr;
      disk->info = nullptr;
      return SnapshotMakeDiskLibError(derr);
   }
   if (flags & SNAPSHOT_BRANCH_NO_PREPARE) {
      return kOk;
   }
   char *filters = nullptr;
   /* The leaf's own key, read without the chain below it. */
   derr = DiskLibDBGet(disk->handle, "iofilters", false, &filters);
   if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to get DDB entry for IO filters %s\n", fn, path);
      SnapshotError ignored = kOk;
      disk->Close(fn, path, &ignored);
      return SnapshotMakeDiskLibError(derr);
   }
   bool hasFilters = filters != nullptr && filters[0] != '\0';
   free(filters);
   if (!hasFilters) {
      return kOk;
   }
   SnapshotError ignored = kOk;
   disk->Close(fn, path, &ignored);
   derr = DiskLib_OpenWithInfo(path, kOpenPrepare, info->allDataKeys, &disk->handle,
                               &disk->info);
   if (DISKLIB_ERROR_CODE(derr) == DISKLIBERR_SUCCESS) {
      derr = DiskLib_NotifySnapshotPrepare(disk->handle, nullptr, nullptr,
                                           progress != nullptr ? progress->fn : nullptr,
                                           progress != nullptr ? progress->data : nullptr);
   } else {
      disk->handle = nullptr;
      disk->info = nullptr;
   }
   if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to prepare offline snapshot '%s': %s (%u)\n", fn, path,
          DiskLib_Err2String(derr), derr);
      disk->Close(fn, path, &ignored);
      return SnapshotMakeDiskLibError(derr);
   }
   disk->prepared = true;
   return kOk;
}

/* A revert starts the disk's change tracking afresh.  A disk on a back end
 * that keeps its running point's name would be reverted in place; plain
 * files have no such back end, so the revert continues with a child. */
SnapshotError ResetForRevert(const char *fn, const char *path, OpenDisk *open)
{
   Log("SNAPSHOT: %s: reset change tracking for '%s'\n", fn, path);
   DiskLibError derr = DiskLib_BlockTrackReset(open->handle);
   if (derr == DiskLib_MakeError(DISKLIBERR_CHANGETRACK, DISKLIB_CHANGETRACK_NOTRACKING)) {
      Log("SNAPSHOT: %s: no change tracking for '%s'\n", fn, path);
   } else if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to reset change tracking for '%s': %s (%u)\n", fn, path,
          DiskLib_Err2String(derr), derr);
      return SnapshotMakeDiskLibError(derr);
   }
   return kOk;
}

bool EndsWithSixDigits(const std::string &base)
{
   if (base.size() < 7 || base[base.size() - 7] != '-') {
      return false;
   }
   for (size_t i = base.size() - 6; i < base.size(); i++) {
      if (!isdigit((unsigned char)base[i])) {
         return false;
      }
   }
   return true;
}

bool FoundIn(const std::string &name, const char *searchPath, const char *cwd)
{
   /* Only whether the name is taken: resolving each probe's real path would
    * cost a link read per folder level for every number walked past. */
   return File_FindFileInSearchPath(name.c_str(), searchPath, cwd, nullptr);
}

/* Deletes a child this branch created (the caller's own file, so it is
 * exempt from the containment rule).  A clean-up: a child already gone is
 * what it wants, and what it runs into is never the failure's cause. */
void UnlinkChild(SnapshotConfigInfo *info, const char *fn, const char *path)
{
   Log("SNAPSHOT: %s: Unlinking '%s'.\n", fn, path);
   SnapshotFolderMemoForgetDisks();
   DiskLibSavedCause *cause = DiskLib_SaveFailedCause();
   DiskLibError derr = DiskLib_Unlink(path, info->allDataKeys);
   DiskLib_RestoreFailedCause(cause);
   if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS &&
       DISKLIB_ERROR_CODE(derr) != DISKLIBERR_FILENOTFOUND) {
      Log("SNAPSHOT: %s: Failed to unlink '%s': %s (%u).\n", fn, path, DiskLib_Err2String(derr),
          derr);
   }
}

/* One disk's branch: what the steps below pass between them. */
struct Branch {
   static constexpr const char *fn = "SnapshotBranchDisk";

   Branch(SnapshotConfigInfo *info_, SnapshotDiskInfo *disk_, uint32_t flags_,
          const char *childName_, SnapshotBranchProgress *progress_, uint8_t *extraMark_,
          SnapshotDiskInfo *nodeDisk_)
      : info(info_), disk(disk_), flags(flags_), childName(childName_), progress(progress_),
        extraMark(extraMark_), nodeDisk(nodeDisk_), parentPath(Str(disk_->fileName))
   {
      memset(&param, 0, sizeof param);
   }

   SnapshotConfigInfo *info;
   SnapshotDiskInfo *disk;
   uint32_t flags;
   const char *childName;
   SnapshotBranchProgress *progress;
   uint8_t *extraMark;
   SnapshotDiskInfo *nodeDisk;

   std::string parentPath;
   OpenDisk open;
   SnapshotError result = kOk;
   char *workingDir = nullptr;
   std::string child;
   bool generated = false;
   DiskLibCreateParam param;
   bool native = false;
   bool fallback = false;
   bool nativeDone = false;   /* reverted in place: no child */
   /* A Kovas object whose native capability this branch switched on, and
    * its capabilities before. */
   bool kovasSwitched = false;
   uint32_t kovasCaps = 0;
   bool created = false;
   DiskLibCryptoParam crypto = {};

   bool Ok() const { return SnapshotIsSuccess(result); }
};

bool GenerateChildName(Branch *b, int32_t skip)
{
   char *name = SnapshotNewDiskName(b->parentPath.c_str(), b->workingDir,
                                    b->info->fileSearchPath, b->info->vmPath,
                                    (b->flags & SNAPSHOT_BRANCH_REUSE) != 0,
                                    (b->flags & SNAPSHOT_BRANCH_LINKED_CLONE) != 0,
                                    b->info->redoNotWithParent, skip);
   if (name == nullptr) {
      return false;
   }
   b->child = name;
   free(name);
   b->generated = true;
   return true;
}

/* The caller's child name, found beside the VM, or a new one. */
void NameChild(Branch *b)
{
   const char *fn = Branch::fn;
   if (b->childName != nullptr) {
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 9), "SNAPSHOT: %s: Using %s for child name\n", fn,
                b->childName);
      char *found = nullptr;
      if (!File_FindFileInSearchPath(b->childName, ".", b->info->vmPath, &found)) {
         Log("SNAPSHOT: %s: child disk not found '%s' -> '%s'\n", fn, b->parentPath.c_str(),
             b->childName);
         b->result = Err(SNAPSHOT_INVAL);
      } else {
         b->child = found;
      }
      free(found);
   } else if (!GenerateChildName(b, 0)) {
      Log("SNAPSHOT: %s: Failed to generate branch disk's name.\n", fn);
      b->result = SnapshotMakeFileIOError(FILEIO_GENERIC);
   }
}

void ReadCreateParam(Branch *b)
{
   const char *fn = Branch::fn;
   DiskLibError derr = DiskLib_CreateCreateParam(b->open.handle, b->child.c_str(), &b->param);
   if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to get createParam for '%s': %s (%u).", fn, b->child.c_str(),
          DiskLib_Err2String(derr), derr);
      b->result = SnapshotMakeDiskLibError(derr);
   }
}

/* A Kovas object may be switched to native snapshots for this branch; the
 * object's new capability shows in a fresh open only. */
void TryKovasNative(Branch *b)
{
   const char *fn = Branch::fn;
   const char *parent = b->parentPath.c_str();
   bool allowed = false;
   b->kovasCaps = SnapshotKovasNativeCapOf(b->open.info);
   b->result = SnapshotKovasTryNative(b->info, b->disk, b->open.info, &allowed);
   b->kovasSwitched = allowed && SnapshotKovasNativeCapOf(b->open.info) != b->kovasCaps;
   if (!b->Ok()) {
      Log("SNAPSHOT: %s: Failed to check and set native capability for '%s': %s (%u)\n", fn,
          parent, Snapshot_Err2String(b->result), b->result.code);
   } else if (allowed) {
      b->open.Close(fn, parent, &b->result);
      if (b->Ok()) {
         b->result = OpenForBranch(b->info, parent, b->flags, b->progress, &b->open);
         if (!b->Ok()) {
            Log("SNAPSHOT: %s: Failed to open disk '%s' after trying native: %s (%u).\n", fn,
                parent, Snapshot_Err2String(b->result), b->result.code);
         }
      }
   }
   b->native = allowed;
}

/* Native, native if it can, a revert in place, or a plain redo log. */
void ChooseKind(Branch *b)
{
   const char *fn = Branch::fn;
   if (b->param.nativeSnapshotCapable) {
      b->native = true;
   } else if (b->flags & SNAPSHOT_BRANCH_NATIVE_REQ) {
      Log("SNAPSHOT: %s: Cannot create native snapshot for '%s'.\n", fn, b->parentPath.c_str());
      b->result = Err(SNAPSHOT_INVAL);
   } else if (b->flags & SNAPSHOT_BRANCH_NATIVE_PREF) {
      b->fallback = true;
   } else if (b->flags & SNAPSHOT_BRANCH_REVERT) {
      b->result = ResetForRevert(fn, b->parentPath.c_str(), &b->open);
      if (b->Ok()) {
         b->result = SnapshotObjectNativeRevert(b->info, b->disk, b->open.handle, b->open.info,
                                                b->progress, &b->nativeDone);
      }
   } else if (b->open.info->objParams != nullptr &&
              b->open.info->objParams->objType == OBJLIB_TYPE_KOVAS &&
              !(b->flags & SNAPSHOT_BRANCH_LINKED_CLONE)) {
      TryKovasNative(b);
   }
}

/* Readies the create record for one attempt; false ends the attempts. */
bool PrepareAttempt(Branch *b)
{
   const char *fn = Branch::fn;
   SnapshotConfigInfo *info = b->info;
   DiskLibCreateParam &param = b->param;
   if ((b->flags & SNAPSHOT_BRANCH_REUSE) && b->generated) {
      char *found = nullptr;
      if (File_FindFileInSearchPath(b->child.c_str(), ".", info->vmPath, &found) &&
          SnapshotPathIsContained(info, found)) {
         UnlinkChild(info, fn, found);
      }
      free(found);
   }
   Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 8), "SNAPSHOT: %s: Branching disk%s: '%s' -> '%s'\n",
             fn, b->native ? " natively" : "", b->parentPath.c_str(), b->child.c_str());
   if (b->open.info->isEncrypted && b->native) {
      b->result = Err(SNAPSHOT_INVAL);
      return false;
   }
   if (b->open.info->isEncrypted) {
      /* The child's sectors are sealed under the VM's data key, like the
       * chain it grows on. */
      const CryptoCipher *cipher = nullptr;
      KeySafeError kerr = info->databaseKeys != nullptr
                             ? KeySafeUserRing_GetAppropriateCipher(info->databaseKeys, &cipher)
                             : KEYSAFE_ERROR_SUCCESS;
      if (kerr != KEYSAFE_ERROR_SUCCESS) {
         Log("SNAPSHOT: %s: Failed to determine cipher type for '%s': %s.\n", fn,
             b->parentPath.c_str(), KeySafe_Err2String(kerr));
         b->result = SnapshotMakeDiskLibError(DiskLib_MakeError(DISKLIBERR_KEYSAFE, kerr));
         return false;
      }
      b->crypto.encrypt = true;
      b->crypto.cipher = cipher;
      b->crypto.keyRing = info->databaseKeys;
      b->crypto.dataKeys = nullptr;
      param.cryptoParams = &b->crypto;
   }
   if (b->native) {
      param.createFlags |= 0x02u;
   }
   if (b->flags & SNAPSHOT_BRANCH_REVERT) {
      param.createFlags |= 0x8000u;
   }
   Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 8),
             "SNAPSHOT: %s: digest enabled: '%s', check consistency '%s', has digest disk "
             "'%s'.\n",
             fn, b->disk->digest ? "TRUE" : "FALSE", b->disk->checkConsistency ? "TRUE" : "FALSE",
             b->open.info->digestFilename != nullptr ? "TRUE" : "FALSE");
   if (b->extraMark != nullptr) {
      if (*b->extraMark != 0) {
         param.createFlags |= 0x4000u;
      } else {
         *b->extraMark = 1;
      }
   }
   if (b->nodeDisk != nullptr && DiskLib_BlockTrackIsActive(b->open.handle)) {
      b->nodeDisk->epoch = 0;
   }
   /* The child's mode bits follow the VM's configuration file. */
   free(param.permHintFile);
   param.permHintFile = info->cfgPath != nullptr ? strdup(info->cfgPath) : nullptr;
   return true;
}

/* After a failed create: a new name for a clash, a plain child after a
 * preferred native one, or the end.  False ends the attempts. */
bool PrepareRetry(Branch *b, int attempt, DiskLibError derr)
{
   const char *fn = Branch::fn;
   uint32_t code = DISKLIB_ERROR_CODE(derr);
   Log("SNAPSHOT: %s: Failed to branch disk%s: '%s' -> '%s' : %s (%u)\n", fn,
       b->native ? " natively" : "", b->parentPath.c_str(), b->child.c_str(),
       DiskLib_Err2String(derr), derr);
   if (code == DISKLIBERR_FILEEXISTS && b->childName == nullptr) {
      if (!GenerateChildName(b, attempt + 1)) {
         Log("SNAPSHOT: %s: Failed to generate new non-clashing disk name.\n", fn);
         b->result = SnapshotMakeFileIOError(FILEIO_GENERIC);
         return false;
      }
   } else if (b->native && b->fallback) {
      b->native = false;
      b->fallback = false;
      b->param.createFlags &= ~0x02u;
      if (b->childName == nullptr && !GenerateChildName(b, attempt + 1)) {
         b->result = SnapshotMakeFileIOError(FILEIO_GENERIC);
         return false;
      }
   } else {
      b->result = SnapshotMakeDiskLibError(derr);
      return false;
   }
   DiskLib_FreeCreateParam(&b->param);
   derr = DiskLib_CreateCreateParam(b->open.handle, b->child.c_str(), &b->param);
   if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
      b->result = SnapshotMakeDiskLibError(derr);
   }
   return true;
}

void CreateChild(Branch *b)
{
   for (int attempt = 0; b->Ok() && !b->created && !b->nativeDone; attempt++) {
      if (attempt >= kMaxCreates) {
         b->result = Err(SNAPSHOT_NOTFOUND);
         break;
      }
      if (!PrepareAttempt(b)) {
         break;
      }
      DiskLibError derr = DiskLib_CreateChild(b->open.handle, &b->param, nullptr, nullptr);
      b->param.cryptoParams = nullptr;
      if (DISKLIB_ERROR_CODE(derr) == DISKLIBERR_SUCCESS) {
         b->created = true;
         break;
      }
      if (!PrepareRetry(b, attempt, derr)) {
         break;
      }
   }
}

/* A child whose finishing step failed is deleted again. */
void DropChild(Branch *b, DiskLibError derr)
{
   UnlinkChild(b->info, Branch::fn, b->child.c_str());
   b->created = false;
   b->result = SnapshotMakeDiskLibError(derr);
}

/* The child alone: re-encrypting walks every link of the open chain, and
 * the parents are read-only now. */
void EncryptChildDescriptor(Branch *b)
{
   const char *fn = Branch::fn;
   const char *child = b->child.c_str();
   DiskHandle childHandle = nullptr;
   DiskLibError derr = DiskLib_Open(child, DISKLIB_OPEN_LOCK, b->info->allDataKeys, &childHandle);
   if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to open child disk for descriptor encryption '%s' : %s (%u)\n",
          fn, child, DiskLib_Err2String(derr), derr);
   } else {
      derr = DiskLib_ReencryptDescriptor(childHandle, b->info->databaseKeys);
      if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
         Log("SNAPSHOT: %s: Failed to encrypt descriptor on child disk '%s' : %s (%u)\n", fn,
             child, DiskLib_Err2String(derr), derr);
      }
      DiskLibError cerr = DiskLib_Close(childHandle);
      if (DISKLIB_ERROR_CODE(derr) == DISKLIBERR_SUCCESS &&
          DISKLIB_ERROR_CODE(cerr) != DISKLIBERR_SUCCESS) {
         Log("SNAPSHOT: %s: Failed to close child disk '%s': %s (%u).\n", fn, child,
             DiskLib_Err2String(cerr), cerr);
         derr = cerr;
      }
   }
   if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
      DropChild(b, derr);
   }
}

void BumpChildEpoch(Branch *b)
{
   const char *fn = Branch::fn;
   const char *child = b->child.c_str();
   DiskHandle childHandle = nullptr;
   DiskLibError derr = DiskLib_Open(child, kOpenChild, b->info->allDataKeys, &childHandle);
   if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to open child disk '%s': %s (%u)\n", fn, child,
          DiskLib_Err2String(derr), derr);
   } else {
      if (DiskLib_BlockTrackIsActive(childHandle)) {
         derr = DiskLib_BlockTrackAdvanceEpoch(childHandle, 4);
         if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
            Log("SNAPSHOT: %s: Failed to bump epoch counter for disk '%s': %s (%u)\n", fn, child,
                DiskLib_Err2String(derr), derr);
         }
      }
      DiskLib_Close(childHandle);
   }
   if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
      DropChild(b, derr);
   }
}

/* The record follows the child: a native Kovas child notes its base. */
void AdoptChild(Branch *b)
{
   SnapshotDiskInfo *disk = b->disk;
   if (b->native && b->open.info != nullptr && b->open.info->objParams != nullptr &&
       b->open.info->objParams->objType == OBJLIB_TYPE_KOVAS) {
      disk->nativeKind = SNAPSHOT_NATIVE_KOVAS;
      free(disk->nativeBasePath);
      disk->nativeBasePath = strdup(b->parentPath.c_str());
      free(disk->nativeSavedPath);
      disk->nativeSavedPath = nullptr;
      free(disk->nativeDigestParentHint);
      disk->nativeDigestParentHint = nullptr;
      disk->nativeSameObject = false;
      disk->nativeCrossObject = false;
      disk->nativeEnableDigest = false;
   }
   Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 8), "%s: parentFileNameHint '%s', disk '%s'\n",
             Branch::fn, b->parentPath.c_str(), b->child.c_str());
   free(disk->fileName);
   disk->fileName = strdup(b->child.c_str());
}

/* Without a child the object's capability goes back; the parent closes. */
SnapshotError FinishBranch(Branch *b)
{
   const char *fn = Branch::fn;
   if (b->kovasSwitched && !b->created) {
      SnapshotKovasRestoreNativeCap(b->info, b->parentPath.c_str(), b->kovasCaps);
   }
   DiskLib_FreeCreateParam(&b->param);
   free(b->workingDir);
   b->workingDir = nullptr;
   if (!b->Ok() && b->result.code != SNAPSHOT_DISKLIB) {
      Log("SNAPSHOT: %s failed for '%s' : %s (%u).\n", fn, b->parentPath.c_str(),
          Snapshot_Err2String(b->result), b->result.code);
   }
   if (b->open.prepared && !b->Ok()) {
      (void)DiskLib_NotifySnapshotFailure(b->open.handle);
   }
   b->open.Close(fn, b->parentPath.c_str(), &b->result);
   return b->result;
}

SnapshotError BranchDisk(SnapshotConfigInfo *info, SnapshotDiskInfo *disk, uint32_t flags,
                         const char *childName, SnapshotBranchProgress *progress,
                         uint64_t notifyValue, uint8_t *extraMark, SnapshotDiskInfo *nodeDisk)
{
   (void)notifyValue;
   if ((flags & SNAPSHOT_BRANCH_NATIVE_REQ) && (flags & SNAPSHOT_BRANCH_NATIVE_PREF)) {
      Log("SNAPSHOT: %s: Invalid snapshot branch flags, %u.\n", Branch::fn, flags);
      return Err(SNAPSHOT_INVAL);
   }
   Branch b(info, disk, flags, childName, progress, extraMark, nodeDisk);
   b.result = OpenForBranch(info, b.parentPath.c_str(), flags, progress, &b.open);
   if (!b.Ok()) {
      return b.result;
   }
   b.workingDir = SnapshotConfigGetWorkingDir(info);
   NameChild(&b);
   if (b.Ok()) {
      ReadCreateParam(&b);
   }
   if (b.Ok()) {
      ChooseKind(&b);
   }
   CreateChild(&b);
   if (b.created && b.open.info->isEncrypted) {
      EncryptChildDescriptor(&b);
   }
   if (b.created && (flags & SNAPSHOT_BRANCH_BUMP_EPOCH)) {
      BumpChildEpoch(&b);
   }
   if (b.created) {
      AdoptChild(&b);
   }
   return FinishBranch(&b);
}

bool Report(SnapshotBranchProgress *progress, uint64_t current, uint64_t maximum)
{
   if (progress == nullptr || progress->fn == nullptr) {
      return true;
   }
   return progress->fn(progress->data, current, maximum);
}

}  // namespace

extern "C" {

SnapshotError SnapshotCheckChainsOpen(SnapshotConfigInfo *info)
{
   static const char fn[] = "SnapshotCheckChainsOpen";
   SnapshotTreeNode *cs = info->currentState;
   for (int32_t i = 0; cs != nullptr && i < cs->numDisks; i++) {
      const SnapshotDiskInfo *disk = &cs->disks[i];
      if (disk->mode != 0 || disk->fileName == nullptr || SnapshotDiskIsNvdimm(disk)) {
         continue;
      }
      char *full = !File_IsFullPath(disk->fileName)
                      ? Snapshot_MakeFullPath(nullptr, info->vmPath, disk->fileName)
                      : nullptr;
      const char *path = full != nullptr ? full : disk->fileName;
      /* Descriptors and headers only: no grain or partition table is read,
       * no lock taken. */
      DiskHandle handle = nullptr;
      DiskLibError derr = DiskLib_Open(path, DISKLIB_OPEN_INFOONLY | DISKLIB_OPEN_RDONLY |
                                                DISKLIB_OPEN_PARENT,
                                       info->allDataKeys, &handle);
      if (DISKLIB_ERROR_CODE(derr) == DISKLIBERR_SUCCESS) {
         DiskLib_Close(handle);
      } else {
         Log("SNAPSHOT: %s: The chain of '%s' does not open: %s (%u)\n", fn, path,
             DiskLib_Err2String(derr), derr);
         char *cause = DiskLib_GetLastFailedCause();
         if (cause == nullptr) {
            DiskLibSetLastFailedCauseFor(path, DiskLib_Err2String(derr));
         }
         free(cause);
      }
      free(full);
      if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
         return SnapshotMakeDiskLibError(derr);
      }
   }
   return kOk;
}

char *SnapshotNewDiskName(const char *diskFile, const char *workingDir, const char *searchPath,
                          const char *vmPath, bool reuse, bool linkedClone,
                          bool redoNotWithParent, int32_t skip)
{
   if (diskFile == nullptr || vmPath == nullptr) {
      return nullptr;
   }
   char *dirPart = nullptr;
   char *basePart = nullptr;
   File_GetPathName(diskFile, &dirPart, &basePart);
   std::string directory = Str(dirPart);
   std::string base = Str(basePart);
   free(dirPart);
   free(basePart);
   std::string extension = "tqdk";
   size_t dot = base.rfind('.');
   if (dot != std::string::npos) {
      extension = base.substr(dot + 1);
      base.resize(dot);
   }
   char *vmDirBase = nullptr;
   char *vmDirParent = nullptr;
   File_GetPathName(vmPath, &vmDirParent, &vmDirBase);
   std::string vmDirName = Str(vmDirBase);
   free(vmDirBase);
   free(vmDirParent);
   if (EndsWithSixDigits(base) && base != vmDirName) {
      base.resize(base.size() - 7);
   }
   std::string chosenDir;
   std::string name;
   if (linkedClone) {
      int32_t n = 0;
      size_t cl = base.rfind("-cl");
      if (cl != std::string::npos && cl + 3 < base.size() &&
          base.find_first_not_of("0123456789", cl + 3) == std::string::npos) {
         n = atoi(base.c_str() + cl + 3);
         base.resize(cl);
      }
      for (int32_t i = n + 1; i < 1000000; i++) {
         std::string candidate = base + "-cl" + std::to_string(i) + "." + extension;
         bool taken = FoundIn(candidate, searchPath, vmPath);
         if (!taken || (reuse && FoundIn(candidate, ".", vmPath))) {
            name = candidate;
            break;
         }
      }
      chosenDir = Str(workingDir);
   } else {
      char *path = File_PrependToPath(searchPath != nullptr ? searchPath : "",
                                      directory.empty() ? "." : directory.c_str());
      int32_t skipped = 0;
      for (int32_t i = 1; i <= 999999; i++) {
         char number[16];
         snprintf(number, sizeof number, "-%06d.", i);
         std::string candidate = base + number + extension;
         if (FoundIn(candidate, path, vmPath)) {
            continue;
         }
         if (skipped < skip) {
            skipped++;
            continue;
         }
         name = candidate;
         break;
      }
      free(path);
      chosenDir = redoNotWithParent && workingDir != nullptr ? workingDir : directory;
   }
   if (name.empty()) {
      return nullptr;
   }
   return Snapshot_MakeFullPath(chosenDir.empty() ? nullptr : chosenDir.c_str(), vmPath,
                                name.c_str());
}

SnapshotError SnapshotBranchDisk(SnapshotConfigInfo *info, SnapshotDiskInfo *disk, uint32_t flags,
                                 const char *childName, SnapshotBranchProgress *progress)
{
   return BranchDisk(info, disk, flags, childName, progress, 0, nullptr, nullptr);
}

void SnapshotUndoDiskBranch(SnapshotConfigInfo *info, SnapshotDiskInfo *disk,
                            const char *previousName)
{
   static const char fn[] = "SnapshotUndoDiskBranch";
   if (disk->mode != 0 || previousName == nullptr || disk->fileName == nullptr ||
       strcmp(disk->fileName, previousName) == 0) {
      return;
   }
   Log("SNAPSHOT: %s: Reverting '%s' to '%s'.\n", fn, disk->fileName, previousName);
   UnlinkChild(info, fn, disk->fileName);
   free(disk->fileName);
   disk->fileName = strdup(previousName);
   SnapshotDiskTreeCacheInvalidate();
}

SnapshotError SnapshotBranch(SnapshotConfigInfo *info, SnapshotTreeNode *node, uint32_t flags,
                             const char **childNames, SnapshotBranchProgress *progress,
                             uint64_t notifyValue, SnapshotExtraRedo *extra)
{
   static const char fn[] = "SnapshotBranch";
   SnapshotTreeNode *target = node != nullptr ? node : info->currentState;
   int32_t n = target != nullptr ? target->numDisks : 0;
   Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 8), "SNAPSHOT: %s: branching '%s':'%s' (%d)\n", fn,
             Str(info->cfgPath), Str(info->tqsdPath), n);
   std::vector<std::string> saved;
   for (int32_t i = 0; i < n; i++) {
      saved.push_back(Str(target->disks[i].fileName));
   }
   SnapshotError result = kOk;
   int32_t undoUpTo = -1;   /* disks [0, undoUpTo) are undone */
   if (!Report(progress, 0, (uint64_t)n)) {
      result = Err(SNAPSHOT_CANCELLED);
      undoUpTo = 0;
   }
   for (int32_t i = 0; SnapshotIsSuccess(result) && i < n; i++) {
      SnapshotDiskInfo *disk = &target->disks[i];
      if (progress != nullptr) {
         progress->disk = i;
      }
      if (disk->mode == 0) {
         disk->nativeKind = 0;
         bool skip = extra != nullptr && extra->secondPass && extra->marks[i] == 0;
         if (!skip) {
            SnapshotDiskInfo *nodeDisk = extra != nullptr && extra->node != nullptr &&
                                               i < extra->node->numDisks
                                            ? &extra->node->disks[i]
                                            : nullptr;
            result = BranchDisk(info, disk, flags,
                                childNames != nullptr ? childNames[i] : nullptr, progress,
                                notifyValue, extra != nullptr ? &extra->marks[i] : nullptr,
                                nodeDisk);
            if (!SnapshotIsSuccess(result)) {
               undoUpTo = i;
               break;
            }
            if (flags & SNAPSHOT_BRANCH_LINKED_CLONE) {
               /* The clone's own links start here: deleting the clone
                * stops at them and leaves its parent's disks alone. */
               char *dirPart = nullptr;
               char *basePart = nullptr;
               File_GetPathName(disk->fileName, &dirPart, &basePart);
               SnapshotStrListAppend(&info->sentinels, Str(basePart));
               free(dirPart);
               free(basePart);
            }
         }
      } else if (flags & SNAPSHOT_BRANCH_LINKED_CLONE) {
         /* A linked clone would share the independent disk with its
          * parent; the children made so far are undone like any failure. */
         Log("SNAPSHOT: %s: No linked clone of VMs with independent disks\n", fn);
         result = Err(SNAPSHOT_INDEPDISK);
         undoUpTo = i;
         break;
      }
      if (!Report(progress, (uint64_t)i + 1, (uint64_t)n)) {
         result = Err(SNAPSHOT_CANCELLED);
         undoUpTo = i + 1;
      }
   }
   if (!SnapshotIsSuccess(result)) {
      for (int32_t j = undoUpTo - 1; j >= 0; j--) {
         SnapshotDiskInfo *disk = &target->disks[j];
         if (disk->mode == 0 && SnapshotObjectNativeUndo(info, disk)) {
            free(disk->fileName);
            disk->fileName = strdup(saved[j].c_str());
            continue;
         }
         if (disk->mode != 0 || saved[j] == Str(disk->fileName)) {
            continue;
         }
         UnlinkChild(info, fn, disk->fileName);
         free(disk->fileName);
         disk->fileName = strdup(saved[j].c_str());
      }
      Log("SNAPSHOT: %s failed: %s (%u).\n", fn, Snapshot_Err2String(result), result.code);
   } else {
      SnapshotObjectNativeFinish(info, target, (flags & SNAPSHOT_BRANCH_REVERT) != 0);
   }
   SnapshotDiskTreeCacheInvalidate();
   return result;
}

SnapshotError Snapshot_BranchWorkItem(const char *cfgPath, KeyLocatorState *klState,
                                      KeySafeUserRing *ring, uint32_t takeOptions,
                                      const SnapshotBranchWorkItem *item,
                                      const char *description)
{
   static const char fn[] = "Snapshot_BranchWorkItem";
   (void)description;
   uint32_t generation = SnapshotConfigInfoCacheGeneration();
   bool cached = SnapshotConfigInfoIsCached();
   if (item == nullptr || item->disk == nullptr || !cached ||
       item->cacheGeneration != generation) {
      Log("SNAPSHOT: %s failed: Original snapshotConfigCacheGenNum: %lu Current "
          "snapshotConfigCacheGenNum: %lu Current State of snapshot config cache:%s\n",
          fn, (unsigned long)(item != nullptr ? item->cacheGeneration : 0),
          (unsigned long)generation, cached ? "ENABLED" : "DISABLED");
      SnapshotDiskTreeCacheInvalidate();
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, klState, ring, 2, &info);
   SnapshotDiskInfo *disk = item->disk;
   std::string previous;
   bool branched = false;
   if (SnapshotIsSuccess(err)) {
      previous = disk->fileName != nullptr ? disk->fileName : "";
      if (disk->mode == 0) {
         err = SnapshotBranchDisk(info, disk, SnapshotBranchFlags(takeOptions), nullptr,
                                  nullptr);
         branched = SnapshotIsSuccess(err);
      }
   }
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigInfoCommit(info);
      if (!SnapshotIsSuccess(err) && branched) {
         SnapshotUndoDiskBranch(info, disk, previous.c_str());
      }
   }
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed: %s (%u).\n", fn, Snapshot_Err2String(err), err.code);
   }
   SnapshotConfigInfoFree(info);
   SnapshotDiskTreeCacheInvalidate();
   return err;
}

}  // extern "C"
