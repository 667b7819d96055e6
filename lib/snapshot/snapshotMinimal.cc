/*
 * The frame of the snapshot library as far as a plain, powered-off VM on
 * plain files needs it: the process-wide mode, the error texts and the
 * platform hint (nothing to deliver to plain files).  The snapshot
 * operations themselves come with the rest of the library.
 *
 * Invariant: kMessages has one row per error code, in code order.
 */
#include "snapshot/snapshot.h"
#include "snapshot/snapshotInt.h"

#include <stdlib.h>
#include <string.h>

#include "featureState/featureState.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "misc/msgList.h"

namespace {

bool gConfigMode = false;

#define SNAPSHOT_MSG(name, text) MSG_MAGIC "(msg.snapshot.error-" name ")" text

const char *const kMessages[SNAPSHOT_ERROR_COUNT] = {
   SNAPSHOT_MSG("SUCCESS", "The operation completed successfully"),
   SNAPSHOT_MSG("INVAL", "One of the parameters is invalid"),
   SNAPSHOT_MSG("MEM", "Out of memory"),
   SNAPSHOT_MSG("FILEIO", "File I/O problem"),
   SNAPSHOT_MSG("DUMPER", "Unable to open the snapshot file"),
   SNAPSHOT_MSG("DISKLIB", "Disk problem"),
   SNAPSHOT_MSG("DICTIONARY", "Dictionary problem"),
   SNAPSHOT_MSG("NOTFOUND", "A required file was not found"),
   SNAPSHOT_MSG("EXISTS", "A file with that name already exists"),
   SNAPSHOT_MSG("VERSION", "Snapshots are not allowed on this virtual machine"),
   SNAPSHOT_MSG("NOPERM", "Insufficient permissions"),
   SNAPSHOT_MSG("CONFIG", "Configuration file problem"),
   SNAPSHOT_MSG("NOCHANGE",
                "The state of the virtual machine has not changed since the last snapshot "
                "operation"),
   SNAPSHOT_MSG("CHECKPOINT", "Unable to save snapshot file"),
   SNAPSHOT_MSG("LOCKED", "A snapshot operation is already in progress"),
   SNAPSHOT_MSG("INCONSISTENT", "The snapshot files are in an inconsistent state"),
   SNAPSHOT_MSG("NAMETOOLONG", "The filename is too long"),
   SNAPSHOT_MSG("NOTPATH", "The filename is incorrect"),
   SNAPSHOT_MSG("CASTWELLFILE", "Cannot snapshot all metadata files"),
   SNAPSHOT_MSG("TEMPLATE", "The virtual machine is a template"),
   SNAPSHOT_MSG("DISKLOCKED", "One or more disks are busy"),
   SNAPSHOT_MSG("DUPLICATEDISK",
                "One of the disks in this virtual machine is already in use by a virtual "
                "machine or by a snapshot"),
   SNAPSHOT_MSG("ENCFILE", "Encrypted file problem"),
   SNAPSHOT_MSG("CRYPTO", "Encryption libraries problem"),
   SNAPSHOT_MSG("INDEPDISK",
                "This operation is not allowed on virtual machines with independent disks"),
   SNAPSHOT_MSG("NOSPACE",
                "There is not enough available storage space to complete the requested "
                "operation"),
   SNAPSHOT_MSG("MAXSNAPSHOTS", "Exceeded the maximum number of permitted snapshots"),
   SNAPSHOT_MSG("MINFREESPACE", "Available free space is less than configured minimum free space"),
   SNAPSHOT_MSG("UNKNOWNUID", "The specified snapshot does not exist"),
   SNAPSHOT_MSG("QUIESCINGERROR", "Failed to quiesce the virtual machine"),
   SNAPSHOT_MSG("NOTREVERTABLE", "The specified snapshot is not revertable"),
   SNAPSHOT_MSG("UNCOMMITTED", "The snapshot tree is in an uncommitted state"),
   SNAPSHOT_MSG("NOQUIESCING", "Quiesced snapshots are not supported by the virtual machine"),
   SNAPSHOT_MSG("NONVRAM", "No NVRAM in this snapshot"),
   SNAPSHOT_MSG("CANCELLED", "Cancelled"),
   SNAPSHOT_MSG("OBJLIB", "Object store problem"),
   SNAPSHOT_MSG("FAILED", "The operation failed"),
   SNAPSHOT_MSG("NOTSUPPORTED", "The operation is not supported"),
   SNAPSHOT_MSG("SHAREDDISK", "Cannot snapshot shared disk"),
   SNAPSHOT_MSG("CONFIGWRITE", "Failed to write configuration"),
   SNAPSHOT_MSG("NODSD", "No diskStoreFile (.dsd) in this snapshot"),
   SNAPSHOT_MSG("INVALIDSTATE", "Snapshot operation cannot proceed without NFS Pexil support"),
};

#undef SNAPSHOT_MSG

const char kInvalidError[] = MSG_MAGIC "(msg.snapshot.error.invalid)Invalid snapshot error";

}  // namespace

extern "C" {

void Snapshot_Init(bool mode)
{
   gConfigMode = mode;
   FeatureState_Init();
}

void Snapshot_Exit(void)
{
}

bool SnapshotConfigMode(void)
{
   return gConfigMode;
}

int32_t SnapshotPendingUncommittedUID(void)
{
   /* Nothing takes a snapshot yet, so none is ever left uncommitted. */
   return 0;
}

const char *Snapshot_ErrToMsg(SnapshotError err)
{
   if (err.code >= SNAPSHOT_ERROR_COUNT) {
      return kInvalidError;
   }
   if (err.code == SNAPSHOT_FILEIO) {
      return FileIO_MsgError((FileIOResult)err.subError);
   }
   /* The disk, encrypted-file and object-store texts of codes 5, 22 and 35
    * come with their libraries; until then the code's own text stands. */
   return kMessages[err.code];
}

const char *Snapshot_Err2String(SnapshotError err)
{
   return MsgList_StripId(Snapshot_ErrToMsg(err));
}

SnapshotError SnapshotPlatformHint(const char *cfgPath, bool begin, uint32_t hint)
{
   (void)begin;
   (void)hint;
   if (cfgPath == NULL || !File_IsFullPath(cfgPath)) {
      return SnapshotError{SNAPSHOT_INVAL, 0};
   }
   /* Plain files keep no batch state: there is nothing to deliver. */
   return SnapshotError{SNAPSHOT_SUCCESS, 0};
}

SnapshotError Snapshot_GetScreenshot(const char *cfgPath, KeyLocatorState *klState,
                                     KeySafeUserRing *ring, uint32_t uid,
                                     SnapshotScreenshotList *list)
{
   (void)klState;
   (void)ring;
   if (cfgPath == NULL || list == NULL || uid == 0) {
      return SnapshotError{SNAPSHOT_INVAL, 0};
   }
   *list = SnapshotScreenshotList{};
   /* No snapshot file can be read yet: there is no screenshot. */
   return SnapshotError{SNAPSHOT_NOTFOUND, 0};
}

SnapshotError Snapshot_GetSuspendedScreenshotEx(const char *cfgPath, KeyLocatorState *klState,
                                                KeySafeUserRing *ring,
                                                SnapshotScreenshotList *list)
{
   (void)klState;
   (void)ring;
   if (cfgPath == NULL || list == NULL) {
      return SnapshotError{SNAPSHOT_INVAL, 0};
   }
   *list = SnapshotScreenshotList{};
   /* No saved-state file can be read yet: there is no screenshot. */
   return SnapshotError{SNAPSHOT_NOTFOUND, 0};
}

void SnapshotScreenshotFree(SnapshotScreenshotList *list)
{
   if (list == NULL) {
      return;
   }
   for (uint64_t i = 0; i < list->count; i++) {
      free(list->entries[i].image);
   }
   free(list->entries);
   *list = SnapshotScreenshotList{};
}

}  // extern "C"
