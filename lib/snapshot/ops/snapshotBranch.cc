/*
 * Branching a VM's disks: every persistent disk gets a new redo-log child
 * and the child becomes the disk the VM writes; the old file stays as the
 * snapshot's read-only parent.  Only files and the in-memory records change
 * here; the caller writes the configuration and the database.
 *
 * A branch that fails or is cancelled deletes the children it made (newest
 * first) and restores every record's name, so the VM's disks are as before.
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

SnapshotError BranchDisk(SnapshotConfigInfo *info, SnapshotDiskInfo *disk, uint32_t flags,
                         const char *childName, SnapshotBranchProgress *progress,
                         uint64_t notifyValue, uint8_t *extraMark, SnapshotDiskInfo *nodeDisk)
{
   static const char fn[] = "SnapshotBranchDisk";
   (void)notifyValue;
   if ((flags & SNAPSHOT_BRANCH_NATIVE_REQ) && (flags & SNAPSHOT_BRANCH_NATIVE_PREF)) {
      Log("SNAPSHOT: %s: Invalid snapshot branch flags, %u.\n", fn, flags);
      return Err(SNAPSHOT_INVAL);
   }
   std::string parentPath = Str(disk->fileName);
   OpenDisk open;
   SnapshotError result = OpenForBranch(info, parentPath.c_str(), flags, progress, &open);
   if (!SnapshotIsSuccess(result)) {
      return result;
   }
   char *workingDir = SnapshotConfigGetWorkingDir(info);
   std::string child;
   bool generated = false;
   DiskLibCreateParam param;
   memset(&param, 0, sizeof param);
   bool native = false;
   bool fallback = false;
   bool nativeDone = false;   /* reverted in place: no child */
   /* A Kovas object whose native capability this branch switched on, and
    * its capabilities before. */
   bool kovasSwitched = false;
   uint32_t kovasCaps = 0;

   auto generate = [&](int32_t skip) -> bool {
      char *name = SnapshotNewDiskName(parentPath.c_str(), workingDir, info->fileSearchPath,
                                       info->vmPath, (flags & SNAPSHOT_BRANCH_REUSE) != 0,
                                       (flags & SNAPSHOT_BRANCH_LINKED_CLONE) != 0,
                                       info->redoNotWithParent, skip);
      if (name == nullptr) {
         return false;
      }
      child = name;
      free(name);
      generated = true;
      return true;
   };

   if (childName != nullptr) {
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 9), "SNAPSHOT: %s: Using %s for child name\n", fn,
                childName);
      char *found = nullptr;
      if (!File_FindFileInSearchPath(childName, ".", info->vmPath, &found)) {
         Log("SNAPSHOT: %s: child disk not found '%s' -> '%s'\n", fn, parentPath.c_str(),
             childName);
         result = Err(SNAPSHOT_INVAL);
      } else {
         child = found;
      }
      free(found);
   } else if (!generate(0)) {
      Log("SNAPSHOT: %s: Failed to generate branch disk's name.\n", fn);
      result = SnapshotMakeFileIOError(FILEIO_GENERIC);
   }

   if (SnapshotIsSuccess(result)) {
      DiskLibError derr = DiskLib_CreateCreateParam(open.handle, child.c_str(), &param);
      if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
         Log("SNAPSHOT: %s: Failed to get createParam for '%s': %s (%u).", fn, child.c_str(),
             DiskLib_Err2String(derr), derr);
         result = SnapshotMakeDiskLibError(derr);
      }
   }
   if (SnapshotIsSuccess(result)) {
      if (param.nativeSnapshotCapable) {
         native = true;
      } else if (flags & SNAPSHOT_BRANCH_NATIVE_REQ) {
         Log("SNAPSHOT: %s: Cannot create native snapshot for '%s'.\n", fn, parentPath.c_str());
         result = Err(SNAPSHOT_INVAL);
      } else if (flags & SNAPSHOT_BRANCH_NATIVE_PREF) {
         fallback = true;
      } else if (flags & SNAPSHOT_BRANCH_REVERT) {
         result = ResetForRevert(fn, parentPath.c_str(), &open);
         if (SnapshotIsSuccess(result)) {
            result = SnapshotObjectNativeRevert(info, disk, open.handle, open.info, progress,
                                                &nativeDone);
         }
      } else if (open.info->objParams != nullptr &&
                 open.info->objParams->objType == OBJLIB_TYPE_KOVAS &&
                 !(flags & SNAPSHOT_BRANCH_LINKED_CLONE)) {
         bool allowed = false;
         kovasCaps = SnapshotKovasNativeCapOf(open.info);
         result = SnapshotKovasTryNative(info, disk, open.info, &allowed);
         kovasSwitched = allowed && SnapshotKovasNativeCapOf(open.info) != kovasCaps;
         if (!SnapshotIsSuccess(result)) {
            Log("SNAPSHOT: %s: Failed to check and set native capability for '%s': %s (%u)\n",
                fn, parentPath.c_str(), Snapshot_Err2String(result), result.code);
         } else if (allowed) {
            /* The object's new capability shows in a fresh open only. */
            open.Close(fn, parentPath.c_str(), &result);
            if (SnapshotIsSuccess(result)) {
               result = OpenForBranch(info, parentPath.c_str(), flags, progress, &open);
               if (!SnapshotIsSuccess(result)) {
                  Log("SNAPSHOT: %s: Failed to open disk '%s' after trying native: %s (%u).\n",
                      fn, parentPath.c_str(), Snapshot_Err2String(result), result.code);
               }
            }
         }
         native = allowed;
      }
   }

   bool created = false;
   DiskLibCryptoParam crypto = {};
   for (int attempt = 0; SnapshotIsSuccess(result) && !created && !nativeDone; attempt++) {
      if (attempt >= kMaxCreates) {
         result = Err(SNAPSHOT_NOTFOUND);
         break;
      }
      if ((flags & SNAPSHOT_BRANCH_REUSE) && generated) {
         char *found = nullptr;
         if (File_FindFileInSearchPath(child.c_str(), ".", info->vmPath, &found) &&
             SnapshotPathIsContained(info, found)) {
            UnlinkChild(info, fn, found);
         }
         free(found);
      }
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 8), "SNAPSHOT: %s: Branching disk%s: '%s' -> '%s'\n",
                fn, native ? " natively" : "", parentPath.c_str(), child.c_str());
      if (open.info->isEncrypted && native) {
         result = Err(SNAPSHOT_INVAL);
         break;
      }
      if (open.info->isEncrypted) {
         /* The child's sectors are sealed under the VM's data key, like the
          * chain it grows on. */
         const CryptoCipher *cipher = nullptr;
         KeySafeError kerr = info->databaseKeys != nullptr
                                ? KeySafeUserRing_GetAppropriateCipher(info->databaseKeys, &cipher)
                                : KEYSAFE_ERROR_SUCCESS;
         if (kerr != KEYSAFE_ERROR_SUCCESS) {
            Log("SNAPSHOT: %s: Failed to determine cipher type for '%s': %s.\n", fn,
                parentPath.c_str(), KeySafe_Err2String(kerr));
            result = SnapshotMakeDiskLibError(DiskLib_MakeError(DISKLIBERR_KEYSAFE, kerr));
            break;
         }
         crypto.encrypt = true;
         crypto.cipher = cipher;
         crypto.keyRing = info->databaseKeys;
         crypto.dataKeys = nullptr;
         param.cryptoParams = &crypto;
      }
      if (native) {
         param.createFlags |= 0x02u;
      }
      if (flags & SNAPSHOT_BRANCH_REVERT) {
         param.createFlags |= 0x8000u;
      }
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 8),
                "SNAPSHOT: %s: digest enabled: '%s', check consistency '%s', has digest disk "
                "'%s'.\n",
                fn, disk->digest ? "TRUE" : "FALSE", disk->checkConsistency ? "TRUE" : "FALSE",
                open.info->digestFilename != nullptr ? "TRUE" : "FALSE");
      if (extraMark != nullptr) {
         if (*extraMark != 0) {
            param.createFlags |= 0x4000u;
         } else {
            *extraMark = 1;
         }
      }
      if (nodeDisk != nullptr && DiskLib_BlockTrackIsActive(open.handle)) {
         nodeDisk->epoch = 0;
      }
      /* The child's mode bits follow the VM's configuration file. */
      free(param.permHintFile);
      param.permHintFile = info->cfgPath != nullptr ? strdup(info->cfgPath) : nullptr;
      DiskLibError derr = DiskLib_CreateChild(open.handle, &param, nullptr, nullptr);
      param.cryptoParams = nullptr;
      uint32_t code = DISKLIB_ERROR_CODE(derr);
      if (code == DISKLIBERR_SUCCESS) {
         created = true;
         break;
      }
      Log("SNAPSHOT: %s: Failed to branch disk%s: '%s' -> '%s' : %s (%u)\n", fn,
          native ? " natively" : "", parentPath.c_str(), child.c_str(), DiskLib_Err2String(derr),
          derr);
      if (code == DISKLIBERR_FILEEXISTS && childName == nullptr) {
         if (!generate(attempt + 1)) {
            Log("SNAPSHOT: %s: Failed to generate new non-clashing disk name.\n", fn);
            result = SnapshotMakeFileIOError(FILEIO_GENERIC);
            break;
         }
      } else if (native && fallback) {
         native = false;
         fallback = false;
         param.createFlags &= ~0x02u;
         if (childName == nullptr && !generate(attempt + 1)) {
            result = SnapshotMakeFileIOError(FILEIO_GENERIC);
            break;
         }
      } else {
         result = SnapshotMakeDiskLibError(derr);
         break;
      }
      DiskLib_FreeCreateParam(&param);
      derr = DiskLib_CreateCreateParam(open.handle, child.c_str(), &param);
      if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
         result = SnapshotMakeDiskLibError(derr);
      }
   }

   if (created && open.info->isEncrypted) {
      /* The child alone: re-encrypting walks every link of the open chain,
       * and the parents are read-only now. */
      DiskHandle childHandle = nullptr;
      DiskLibError derr =
         DiskLib_Open(child.c_str(), DISKLIB_OPEN_LOCK, info->allDataKeys, &childHandle);
      if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
         Log("SNAPSHOT: %s: Failed to open child disk for descriptor encryption '%s' : %s (%u)\n",
             fn, child.c_str(), DiskLib_Err2String(derr), derr);
      } else {
         derr = DiskLib_ReencryptDescriptor(childHandle, info->databaseKeys);
         if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
            Log("SNAPSHOT: %s: Failed to encrypt descriptor on child disk '%s' : %s (%u)\n", fn,
                child.c_str(), DiskLib_Err2String(derr), derr);
         }
         DiskLibError cerr = DiskLib_Close(childHandle);
         if (DISKLIB_ERROR_CODE(derr) == DISKLIBERR_SUCCESS &&
             DISKLIB_ERROR_CODE(cerr) != DISKLIBERR_SUCCESS) {
            Log("SNAPSHOT: %s: Failed to close child disk '%s': %s (%u).\n", fn, child.c_str(),
                DiskLib_Err2String(cerr), cerr);
            derr = cerr;
         }
      }
      if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
         UnlinkChild(info, fn, child.c_str());
         created = false;
         result = SnapshotMakeDiskLibError(derr);
      }
   }
   if (created && (flags & SNAPSHOT_BRANCH_BUMP_EPOCH)) {
      DiskHandle childHandle = nullptr;
      DiskLibError derr = DiskLib_Open(child.c_str(), kOpenChild, info->allDataKeys, &childHandle);
      if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
         Log("SNAPSHOT: %s: Failed to open child disk '%s': %s (%u)\n", fn, child.c_str(),
             DiskLib_Err2String(derr), derr);
      } else {
         if (DiskLib_BlockTrackIsActive(childHandle)) {
            derr = DiskLib_BlockTrackAdvanceEpoch(childHandle, 4);
            if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
               Log("SNAPSHOT: %s: Failed to bump epoch counter for disk '%s': %s (%u)\n", fn,
                   child.c_str(), DiskLib_Err2String(derr), derr);
            }
         }
         DiskLib_Close(childHandle);
      }
      if (DISKLIB_ERROR_CODE(derr) != DISKLIBERR_SUCCESS) {
         UnlinkChild(info, fn, child.c_str());
         created = false;
         result = SnapshotMakeDiskLibError(derr);
      }
   }
   if (created && native && open.info != nullptr && open.info->objParams != nullptr &&
       open.info->objParams->objType == OBJLIB_TYPE_KOVAS) {
      disk->nativeKind = SNAPSHOT_NATIVE_KOVAS;
      free(disk->nativeBasePath);
      disk->nativeBasePath = strdup(parentPath.c_str());
      free(disk->nativeSavedPath);
      disk->nativeSavedPath = nullptr;
      free(disk->nativeDigestParentHint);
      disk->nativeDigestParentHint = nullptr;
      disk->nativeSameObject = false;
      disk->nativeCrossObject = false;
      disk->nativeEnableDigest = false;
   }
   if (created) {
      Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, 8), "%s: parentFileNameHint '%s', disk '%s'\n", fn,
                parentPath.c_str(), child.c_str());
      free(disk->fileName);
      disk->fileName = strdup(child.c_str());
   }

   if (kovasSwitched && !created) {
      SnapshotKovasRestoreNativeCap(info, parentPath.c_str(), kovasCaps);
   }
   DiskLib_FreeCreateParam(&param);
   free(workingDir);
   if (!SnapshotIsSuccess(result) && result.code != SNAPSHOT_DISKLIB) {
      Log("SNAPSHOT: %s failed for '%s' : %s (%u).\n", fn, parentPath.c_str(),
          Snapshot_Err2String(result), result.code);
   }
   if (open.prepared && !SnapshotIsSuccess(result)) {
      (void)DiskLib_NotifySnapshotFailure(open.handle);
   }
   open.Close(fn, parentPath.c_str(), &result);
   return result;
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
