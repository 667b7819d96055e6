/*
 * Suspend state and memory files: recording a new suspend state, powering
 * a suspended VM off offline, dropping one snapshot's memory state, and the
 * sizes of a snapshot's state.
 *
 * The configuration is always written before a file is deleted, so a
 * failed write deletes nothing and a kill leaves at worst an unreferenced
 * file.  A suspend state is deleted only while its main-memory file is
 * locked, so no other process is reading it; a lock that cannot be had
 * changes nothing.  Nothing outside the VM's directories is deleted.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/diskLib.h"
#include "disklib/handle/diskLibSize.h"
#include "file/file.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

using snapshotint::kOk;
using snapshotint::Err;
using snapshotint::Str;
using snapshotint::Has;

namespace {

/* Deletes a memory state file of the VM, inside its directories only. */
void UnlinkContained(SnapshotConfigInfo *info, const char *fn, const char *path, bool memory)
{
   if (!SnapshotUnlinkContained(info, fn, path, memory)) {
      Log("SNAPSHOT: %s: Failed to delete mainMem file '%s'\n", fn, path);
   }
}

SnapshotError PowerOffSnapshot(SnapshotConfigInfo *info, int32_t uid)
{
   static const char fn[] = "SnapshotPowerOffSnapshot";
   SnapshotTreeNode *node = SnapshotTreeFindUID(info->root, uid);
   if (node == nullptr || node == info->root) {
      return Err(SNAPSHOT_UNKNOWNUID);
   }
   if (node->type == 0 || node->type == 3) {
      return Err(SNAPSHOT_INVAL);
   }
   char *state = nullptr;
   if (!SnapshotFindFile(info, node->fileName, &state)) {
      node->type = 0;
      return SnapshotConfigInfoCommit(info);
   }
   SnapshotError err = kOk;
   if (Has(info->vmState) && File_IsSameFile(info->vmState, state)) {
      /* The VM is suspended in this state: its memory stays. */
      node->type = 0;
      err = SnapshotConfigInfoCommit(info);
   } else {
      char *mem = SnapshotMainMemFileName(state);
      FileLockToken *lock = nullptr;
      err = SnapshotLockFile(mem, false, &lock);
      if (SnapshotIsSuccess(err)) {
         node->type = 0;
         err = SnapshotConfigInfoCommit(info);
         if (SnapshotIsSuccess(err)) {
            UnlinkContained(info, fn, mem, true);
         }
         SnapshotUnlockFile(lock);
      }
      free(mem);
   }
   free(state);
   return err;
}

SnapshotError PowerOffSuspended(SnapshotConfigInfo *info)
{
   static const char fn[] = "SnapshotPowerOffSuspended";
   if (SnapshotConfigMode()) {
      return Err(SNAPSHOT_INVAL);
   }
   bool readOnly = info->vmStateReadOnly;
   info->vmStateMemXfer = false;
   if (!Has(info->vmState)) {
      Log("SNAPSHOT: %s: %s is already powered off.\n", fn, Str(info->cfgPath));
      return SnapshotConfigInfoCommit(info);
   }
   std::string state = info->vmState;
   char *memName = SnapshotMainMemFileName(state.c_str());
   std::string mem = Str(memName);
   free(memName);
   /* The lock first: a VM whose memory another process holds keeps its
    * suspend state and its configuration. */
   FileLockToken *lock = nullptr;
   if (!readOnly) {
      SnapshotError err = SnapshotLockFile(mem.c_str(), false, &lock);
      if (!SnapshotIsSuccess(err)) {
         Log("SNAPSHOT: %s: Failed to lock '%s': %s.\n", fn, mem.c_str(),
             Snapshot_Err2String(err));
         return err;
      }
   }
   free(info->vmState);
   info->vmState = nullptr;
   info->vmStateReadOnly = false;
   SnapshotError err = SnapshotConfigInfoCommit(info);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: Failed to write config: %s (%u).\n", Snapshot_Err2String(err), err.code);
   } else if (!readOnly) {
      UnlinkContained(info, fn, state.c_str(), false);
      UnlinkContained(info, fn, mem.c_str(), true);
   }
   SnapshotUnlockFile(lock);
   return err;
}

SnapshotError FileSize(const char *path, const char *what, uint64_t *size)
{
   int64_t n = File_GetSizeByPath(path);
   if (n < 0) {
      Log("SNAPSHOT: Failed to get size of %s '%s'.\n", what, path);
      return Err(SNAPSHOT_INVAL);
   }
   *size = (uint64_t)n;
   return kOk;
}

SnapshotError GetStateSizes(SnapshotConfigInfo *info, int32_t uid, uint64_t *memory,
                            uint64_t *snapshot, uint64_t *suspend, uint64_t *disks)
{
   SnapshotTreeNode *node = SnapshotTreeFindUID(info->root, uid);
   if (node == nullptr || node == info->root) {
      return Err(SNAPSHOT_NOTFOUND);
   }
   if (node->type > 2) {
      return Err(SNAPSHOT_INVAL);
   }
   uint64_t memorySize = 0;
   uint64_t snapshotSize = 0;
   uint64_t suspendSize = 0;
   uint64_t diskSize = 0;
   std::string memFile;
   SnapshotError err = kOk;
   if (Has(info->vmState)) {
      err = FileSize(info->vmState, "suspend state", &suspendSize);
      char *mem = SnapshotMainMemFileName(info->vmState);
      memFile = Str(mem);
      free(mem);
   }
   char *state = nullptr;
   if (SnapshotIsSuccess(err) && SnapshotFindFile(info, node->fileName, &state) &&
       state != nullptr) {
      if (!(Has(info->vmState) && File_IsSameFile(state, info->vmState))) {
         err = FileSize(state, "snapshot state", &snapshotSize);
         if (memFile.empty()) {
            char *mem = SnapshotMainMemFileName(state);
            memFile = Str(mem);
            free(mem);
         }
      }
   }
   free(state);
   if (SnapshotIsSuccess(err) && !memFile.empty() && File_Exists(memFile.c_str())) {
      if (!SnapshotGetFileSize(memFile.c_str(), &memorySize)) {
         Log("SNAPSHOT: Failed to get size of memory state '%s'.\n", memFile.c_str());
         err = Err(SNAPSHOT_INVAL);
      }
   }
   for (int32_t k = 0; SnapshotIsSuccess(err) && k < node->numDisks; k++) {
      const char *path = node->disks[k].fileName;
      if (path == nullptr) {
         continue;
      }
      DiskHandle handle = nullptr;
      DiskLibError derr = DiskLib_Open(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_PARENT,
                                       info->allDataKeys, &handle);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: Failed to open '%s' : %s (%u)\n", path, DiskLib_Err2String(derr), derr);
         err = SnapshotMakeDiskLibError(derr);
         break;
      }
      uint64_t figures[4] = {0, 0, 0, 0};
      derr = DiskLib_GetLinkSpaceUsed(handle, 0, 1, figures);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: Failed to get size for '%s' : %s (%u)\n", path, DiskLib_Err2String(derr),
             derr);
         err = SnapshotMakeDiskLibError(derr);
      } else {
         diskSize += figures[0];
      }
      derr = DiskLib_Close(handle);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: Failed to close '%s' : %s (%u)\n", path, DiskLib_Err2String(derr), derr);
         if (SnapshotIsSuccess(err)) {
            err = SnapshotMakeDiskLibError(derr);
         }
      }
   }
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   if (memory != nullptr) {
      *memory = memorySize;
   }
   if (snapshot != nullptr) {
      *snapshot = snapshotSize;
   }
   if (suspend != nullptr) {
      *suspend = suspendSize;
   }
   if (disks != nullptr) {
      *disks = diskSize;
   }
   return kOk;
}

}  // namespace

extern "C" {

SnapshotError SnapshotPowerOffAction(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, int32_t uid)
{
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   if (cfgPath == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   if (uid == 0 && SnapshotConfigMode()) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, klState, ring, 2, &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   err = uid == 0 ? PowerOffSuspended(info) : PowerOffSnapshot(info, uid);
   SnapshotConfigInfoFree(info);
   return err;
}

SnapshotError Snapshot_SetVMState(const char *cfgPath, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, const char *stateFile, bool readOnly,
                                  bool memXfer)
{
   if (SnapshotPendingUncommittedUID() != 0) {
      return Err(SNAPSHOT_UNCOMMITTED);
   }
   if (cfgPath == nullptr || stateFile == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err =
      SnapshotConfigInfoRead(cfgPath, klState, ring, SnapshotConfigMode(), 2, &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   err = SnapshotConfigInfoExpandVM(info);
   if (SnapshotIsSuccess(err)) {
      free(info->vmState);
      info->vmState = strdup(stateFile);
      info->vmStateReadOnly = readOnly;
      info->vmStateMemXfer = memXfer;
      err = SnapshotConfigInfoCommit(info);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

SnapshotError Snapshot_GetStateSizes(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, int32_t uid, uint64_t *memory,
                                     uint64_t *snapshot, uint64_t *suspend, uint64_t *disks)
{
   if (cfgPath == nullptr || uid == 0) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, klState, ring, 1, &info);
   if (!SnapshotIsSuccess(err)) {
      return err;
   }
   err = GetStateSizes(info, uid, memory, snapshot, suspend, disks);
   SnapshotConfigInfoFree(info);
   return err;
}

SnapshotError Snapshot_GetStateSizesFromBuffers(const char *configText,
                                                const char *databaseText, int32_t uid,
                                                uint64_t *memory, uint64_t *snapshot,
                                                uint64_t *suspend, uint64_t *disks)
{
   if (configText == nullptr || databaseText == nullptr || uid == 0) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = SnapshotConfigInfoReadFromBuffers(configText, databaseText);
   if (info == nullptr) {
      return Err(SNAPSHOT_CONFIG);
   }
   /* The texts name files relative to the VM's directory they carry. */
   SnapshotError err = SnapshotConfigInfoExpandVM(info);
   if (SnapshotIsSuccess(err)) {
      err = SnapshotConfigInfoExpandDisks(info, true, false);
   }
   if (SnapshotIsSuccess(err)) {
      err = GetStateSizes(info, uid, memory, snapshot, suspend, disks);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

}  // extern "C"
