/*
 * The frame of the snapshot library: start and stop with the process-wide
 * mode, the error texts (the lower libraries' own for their codes), the
 * cancellation test and the switch that keeps one VM's information and
 * disk tree cached.
 *
 * Invariant: kMessages has one row per error code, in code order.
 */
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"

#include <stdlib.h>
#include <string.h>

#include "disklib/diskLib.h"
#include "encFile/encFile.h"
#include "featureState/featureState.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "text/msgList.h"
#include "objlib/objlib.h"

namespace {

bool gConfigMode = false;
/* The uncommitted take of this process awaiting its commit or rollback. */
int32_t gPendingUncommittedUID = 0;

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
   /* A disk library that cannot start fails the disk operations later,
    * each with its own error. */
   (void)DiskLib_Init();
   DiskLibOptions *options = DiskLib_GetOptions();
   if (options != nullptr && options->createObjFunc == nullptr) {
      options->createObjFunc = SnapshotCreateObject;
   }
   FeatureState_Init();
}

void Snapshot_Exit(void)
{
   DiskLib_Exit();
}

bool SnapshotConfigMode(void)
{
   return gConfigMode;
}

int32_t SnapshotPendingUncommittedUID(void)
{
   return gPendingUncommittedUID;
}

void SnapshotSetPendingUncommittedUID(int32_t uid)
{
   gPendingUncommittedUID = uid;
}

const char *Snapshot_ErrToMsg(SnapshotError err)
{
   switch (err.code) {
   case SNAPSHOT_FILEIO:
      return FileIO_MsgError((FileIOResult)(uint32_t)err.subError);
   case SNAPSHOT_DISKLIB:
      return DiskLibErrToMsg((DiskLibError)(uint32_t)err.subError);
   case SNAPSHOT_ENCFILE:
      return EncFile_MsgError((EncFileError)(uint32_t)err.subError);
   case SNAPSHOT_OBJLIB:
      return ObjLib_ErrToMsg((ObjLibError)err.subError);
   default:
      break;
   }
   if (err.code >= SNAPSHOT_ERROR_COUNT) {
      return kInvalidError;
   }
   return kMessages[err.code];
}

const char *Snapshot_Err2String(SnapshotError err)
{
   return MsgList_StripId(Snapshot_ErrToMsg(err));
}

bool Snapshot_IsCancelled(SnapshotError err)
{
   switch (err.code) {
   case SNAPSHOT_CANCELLED:
      return true;
   case SNAPSHOT_OBJLIB:
      return err.subError == 14;
   case SNAPSHOT_FILEIO:
      return err.subError == FILEIO_CANCEL;
   case SNAPSHOT_DISKLIB:
      return err.subError == DISKLIBERR_CANCELLED;
   default:
      return false;
   }
}

SnapshotError Snapshot_EnableInfoCache(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring)
{
   if (!gConfigMode) {
      return SnapshotError{SNAPSHOT_INVAL, 0};
   }
   SnapshotError err = SnapshotConfigInfoCacheOn(cfgPath, klState, ring);
   if (err.code != SNAPSHOT_SUCCESS) {
      return err;
   }
   SnapshotConfigInfo *info = nullptr;
   err = SnapshotConfigInfoGet(cfgPath, klState, ring, 1, &info);
   if (err.code != SNAPSHOT_SUCCESS) {
      return err;
   }
   SnapshotDiskTreeCacheOn();
   SnapshotConfigInfoFree(info);
   return SnapshotError{SNAPSHOT_SUCCESS, 0};
}

void Snapshot_DisableInfoCache(void)
{
   SnapshotConfigInfoCacheOff();
   SnapshotDiskTreeCacheOff();
}

}  // extern "C"
