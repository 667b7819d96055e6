/*
 * Snapshot notifications, the finish of a child the storage copied, and the
 * create type of one link.  What plain files answer is in the header.
 */
#include "disklib/tracking/diskLibSnapshotNotify.h"

#include <stdlib.h>

#include "disklib/chains/chain.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"
#include "disklib/sidecars/diskLibSidecar.h"
#include "core/panic.h"

#define CREATELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_CREATE   : " fmt, ##__VA_ARGS__)

namespace {

const char *Msg(DiskLibError err)
{
   return DiskLib_Err2String(err);
}

bool ValidHandle(DiskHandle h)
{
   return h != nullptr && h->chain != nullptr && h->chain->links != nullptr;
}

}  // namespace

extern "C" {

DiskLibError DiskLibObjNotifySnapshot(DiskHandle h, bool failed)
{
   static const char fn[] = "DiskLibObjNotifySnapshot";
   ChainInfo *chain = nullptr;
   DiskLibError err = DiskChainGetInfo(h->chain, &chain);
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to get info: %s\n", fn, Msg(err));
      return err;
   }
   LinkInfo *leaf = chain->numLinks > 0 ? chain->links[0] : nullptr;
   if (leaf == nullptr || leaf->firstExtentObject == nullptr) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to get info: no handle.\n", fn);
      DiskChainFreeInfo(chain);
      return DISKLIBERR_INVAL;
   }
   if (leaf->createType == DISKLIB_CREATETYPE_KOVAS_SPARSE) {
      ObjLibError oerr = ObjLib_SnapshotHint(leaf->firstExtentObject->objType, 0, failed, 0);
      if (oerr != OBJLIB_SUCCESS) {
         err = DiskLib_MakeErrorFromObjLib(oerr);
         CREATELOG(DISKLIB_LOG_ERROR, "%s: Cannot notify ObjLib ('%s') : %s\n", fn,
                   leaf->descriptorFileName, Msg(err));
      }
   } else {
      Log_Level(DISKLIB_ROUTE(8), "DISKLIB-LIB_CREATE   : %s: no need to notify for type %s ('%s')\n",
                fn, DiskLib_CreateTypeNameChecked(leaf->createType), leaf->descriptorFileName);
   }
   DiskChainFreeInfo(chain);
   return err;
}

DiskLibError DiskLib_NotifySnapshotPrepare(DiskHandle h, DiskLibNotifyCompletionFn completion,
                                           void *completionData, DiskLibNotifyProgressFn,
                                           void *)
{
   static const char fn[] = "DiskLib_NotifySnapshotPrepare";
   if (!ValidHandle(h)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Invalid disk handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   DiskLibError err = DiskLibObjNotifySnapshot(h, false);
   if (h->filterContext != nullptr) {
      VERIFY(h->vdfmState == nullptr);
      /* The filters need no work of their own for a prepare: the caller
       * hears success, through its completion when it gave one. */
      CREATELOG(DISKLIB_LOG_INFO, "%s: FiltLib failed to notify snapshot prepare: %s\n", fn,
                Msg(DISKLIBERR_ASYNC));
      if (completion == nullptr) {
         return DISKLIBERR_SUCCESS;
      }
      completion(completionData, 0, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   if (completion == nullptr) {
      return err;
   }
   completion(completionData, 0, err);
   return DISKLIBERR_ASYNC;
}

DiskLibError DiskLib_NotifySnapshotFailure(DiskHandle h)
{
   static const char fn[] = "DiskLib_NotifySnapshotFailure";
   if (!ValidHandle(h)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Invalid disk handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   DiskLibError err = DiskLibObjNotifySnapshot(h, true);
   if (h->filterContext == nullptr) {
      DiskLibError reinit = DiskLibSidecarReInit(h, false);
      if (DISKLIB_FAILED(reinit)) {
         CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to initialize filters and sidecars: %s\n", fn,
                   Msg(reinit));
         return reinit;
      }
   }
   return err;
}

DiskLibError DiskLib_FinalizeCopiedChild(DiskHandle h, uint32_t flags,
                                         DiskLibNotifyProgressFn progress, void *progressData)
{
   static const char fn[] = "DiskLib_FinalizeCopiedChild";
   if (!ValidHandle(h)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Invalid handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   return h->chain->ops->FinalizeCreateNativeChild(h->chain, flags, progress, progressData);
}

DiskLibError DiskLib_GetDiskCreateTypeAtOffset(DiskHandle h, uint32_t index,
                                               DiskLibCreateType *type)
{
   static const char fn[] = "DiskLib_GetDiskCreateTypeAtOffset";
   if (!ValidHandle(h) || type == nullptr) {
      return DISKLIBERR_INVAL;
   }
   ChainInfo *chain = nullptr;
   DiskLibError err = DiskChainGetInfo(h->chain, &chain);
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk info: %s\n", fn, Msg(err));
      return err;
   }
   /* An index past the chain is refused rather than read past its end. */
   if (index >= (uint32_t)chain->numLinks) {
      err = DISKLIBERR_INVAL;
   } else {
      *type = chain->links[index]->createType;
   }
   DiskChainFreeInfo(chain);
   return err;
}

}  // extern "C"
