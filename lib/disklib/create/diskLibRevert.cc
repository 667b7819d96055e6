/*
 * The in-place revert of a child: the public call.  The chain's and the
 * link's revert, which the chain operations point to, are in chainMaint.cc.
 * What plain files answer is in the header.
 */
#include "disklib/create/diskLibRevert.h"

#include <stdlib.h>

#include "disklib/descriptors/descriptor.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/tracking/diskLibFilter.h"
#include "disklib/diskLibInt.h"
#include "disklib/sidecars/diskLibSidecar.h"
#include "disklib/links/link.h"

// Turns a child disk back to its parent's content in place. The public call checks the handles and
// the chain's Revert operation, detaches the parent's kernel-module filters, runs the revert and
// reattaches them whatever the result. The inner function goes from checks that only read, through
// clearing the child's change tracking and filter state, to the chain's revert and a fresh clone
// of the parent's filters. That order matters: a refusal has to come before the first change to
// the child.
#define CREATELOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_CREATE   : " fmt, ##__VA_ARGS__)

namespace {

const char *Msg(DiskLibError err)
{
   return DiskLib_Err2String(err);
}

/* The chain's only link, or NULL when it has more. */
DiskLink *OnlyLink(DiskChain *chain)
{
   // An empty chain gives NULL as well, so a caller needs just one test before using the link.
   return chain->links != nullptr && chain->links->next == nullptr ? chain->links->link : nullptr;
}


/* The revert itself, run while the parent's kernel-module filters are
 * detached. */
DiskLibError RevertDetached(DiskHandle child, DiskHandle parent, DiskLibProgressFunc progress,
                            void *progressData, uint32_t revertFlags)
{
   // Carries the public call's name, so log lines from both functions read as one operation.
   static const char fn[] = "DiskLib_RevertChild";
   bool dirty = false;
   DiskLibError err = DiskLibIsDirty(parent, &dirty);
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to retrieve dirty state: %s\n", fn, Msg(err));
      return err;
   }
   // A dirty parent is refused before the child is even looked at.
   if (dirty) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Parent is dirty.\n", fn);
      return DISKLIBERR_DIRTY;
   }
   DiskLibInfo *info = nullptr;
   ChainInfo *chainInfo = nullptr;
   err = DiskLibGetInfo(child, &info, false, true, &chainInfo);
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to get child info: %s\n", fn, Msg(err));
      return err;
   }
   // The count is copied out because the chain info is freed on the next line.
   bool single = chainInfo->numLinks == 1;
   DiskChainFreeInfo(chainInfo);
   DiskLib_FreeInfo(info);
   DiskLink *link = OnlyLink(child->chain);
   // Both views of the chain have to agree: the reported number of links and the link list itself.
   // A child with two links, say, fails here with INVAL.
   if (!single || link == nullptr) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Revert requires a singly-linked chain.\n", fn);
      return DISKLIBERR_INVAL;
   }
   /* Whether the storage can revert at all is asked before anything of the
    * child changes: a refused revert leaves it as it was. */
   err = DiskLinkRevertCheck(link, parent->chain->links->link, revertFlags);
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_INFO, "%s: Revert child failed; anticipate recovery: %s\n", fn,
                Msg(err));
      return err;
   }
   // The first step that changes the child. A new check that may refuse the revert belongs above
   // this point, since the error returns below do not restore tracking or filter state.
   if (DiskLib_BlockTrackIsActive(child)) {
      err = DiskLib_BlockTrackDeactivate(child);
      if (DISKLIB_FAILED(err)) {
         CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to deactivate block tracking: %s\n", fn,
                   Msg(err));
         return err;
      }
   }
   // A child opened without a filter context gets one here, ahead of the filter exit and init
   // below.
   if (child->filterContext == nullptr) {
      err = DiskLibFilterAndSidecarReInit(child, nullptr, false);
      if (DISKLIB_FAILED(err)) {
         CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to load filters: %s\n", fn, Msg(err));
         return err;
      }
   }
   // The key goes before the filter library is restarted, so that the restart no longer finds the
   // old filter list in the child's disk database.
   err = DiskLibDBRemove(child, "iofilters", false);
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to remove IO filters DDB: %s\n", fn, Msg(err));
      return err;
   }
   err = DiskLibFiltLibExit(child);
   // Init runs only after a clean exit; an error from either one ends in the shared check below.
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibFiltLibInit(child, nullptr);
   }
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to reinitialize filter state: %s\n", fn,
                Msg(err));
      return err;
   }
   // The operation pointer is not tested here: DiskLib_RevertChild has already turned away a chain
   // without it.
   err = child->chain->ops->Revert(child->chain, parent->chain, progress, progressData,
                                   revertFlags);
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_INFO, "%s: Revert child failed; anticipate recovery: %s\n", fn,
                Msg(err));
      return err;
   }
   /* The child now reads as the parent: it takes the parent's filter state
    * again, as a new child would. */
   err = DiskLibGetInfo(child, &info, false, true, nullptr);
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk info: %s\n", fn, Msg(err));
      return err;
   }
   char *childPath = nullptr;
   err = DiskLib_GetDiskPathAtOffset(child, 0, &childPath);
   // The clone needs the child's path, so a failed lookup skips it and its error is reported by
   // the check below.
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibCloneFiltersInt(childPath, parent, child, info, progress, progressData);
   }
   if (DISKLIB_FAILED(err)) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Failed to clone filters: %s\n", fn, Msg(err));
   }
   // Success and failure both come through here, so the path and the info are released in either
   // case, and err still holds the outcome of the lookup or the clone.
   free(childPath);
   DiskLib_FreeInfo(info);
   return err;
}

}  // namespace

extern "C" {

DiskLibError DiskLib_RevertChild(DiskHandle child, DiskHandle parent,
                                 DiskLibProgressFunc progress, void *progressData,
                                 uint32_t revertFlags)
{
   static const char fn[] = "DiskLib_RevertChild";
   // The chains are tested along with the handles, because the code below reaches through both.
   if (child == nullptr || parent == nullptr || child->chain == nullptr ||
       parent->chain == nullptr) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Invalid handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   // Tested before the detach, so an unsupported chain leaves the parent's filters undisturbed.
   if (child->chain->ops->Revert == nullptr) {
      CREATELOG(DISKLIB_LOG_ERROR, "%s: Revert not supported.\n", fn);
      return DISKLIBERR_NOTSUPPORTED;
   }
   bool detached = false;
   DiskLibError err = DiskLibCreateDetachVdfm(parent, fn, &detached);
   // Returns without a reattach; from here on, every path must reach the reattach call.
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = RevertDetached(child, parent, progress, progressData, revertFlags);
   // Runs after a failed revert too, and is told through detached what the detach call reported.
   // The value returned is the revert's own.
   DiskLibCreateReattachVdfm(parent, fn, detached, "filters");
   return err;
}

}  // extern "C"
