/*
 * The frame of the snapshot library: start and stop with the process-wide
 * mode, the error texts (the lower libraries' own for their codes), the
 * cancellation test and the switch that keeps one VM's information and
 * disk tree cached.
 *
 * Invariant: kMessages has one row per error code, in code order
 * (snapshotErrors.def).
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

const char *const kMessages[SNAPSHOT_ERROR_COUNT] = {
#define SNAPSHOT_ERROR(code, id, text) MSG_MAGIC "(" id ")" text,
#include "snapshot/tree/snapshotErrors.def"
};

constexpr bool RowsInCodeOrder()
{
   const uint32_t codes[] = {
#define SNAPSHOT_ERROR(code, id, text) code,
#include "snapshot/tree/snapshotErrors.def"
   };
   for (uint32_t i = 0; i < SNAPSHOT_ERROR_COUNT; i++) {
      if (codes[i] != i) {
         return false;
      }
   }
   return true;
}
static_assert(RowsInCodeOrder(), "one row per error code, in code order");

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
