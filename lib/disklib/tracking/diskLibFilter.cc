/*
 * I/O filters and their sidecars on an open handle.  Without a filter
 * library the filter context is an empty slot; what is real here is the
 * order of the set-up and tear-down, the refusal of filtered disks for I/O,
 * and the delayed load that gives a handle opened with OPEN_NOFILTERS its
 * filters, sidecars and change tracking later.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/chains/chain.h"
#include "disklib/links/link.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/handle/diskLibDigestHooks.h"
#include "disklib/tracking/diskLibFilter.h"
#include "disklib/diskLibInt.h"
#include "disklib/sidecars/diskLibSidecar.h"
#include "disklib/tracking/diskLibVdfm.h"
#include "core/safeAlloc.h"

namespace {

constexpr int kDebug = 8;

// False means three things: the read failed, the entry has no value, or its value is empty. Only
// *err tells a failed read from the other two, so callers test it after each call. An entry ""
// with a successful read gives false and a success code.
bool Listed(DiskHandle h, const char *key, DiskLibError *err)
{
   char *value = nullptr;
   /* The top link's own entry: a partial chain may not ask the chain. */
   *err = DiskLinkDDBGet(h->chain->links->link, key, &value);
   bool listed = DISKLIB_SUCCEEDED(*err) && value != nullptr && value[0] != '\0';
   // Reached on failure too; value starts as nullptr, so there is nothing to free when the call
   // set nothing.
   free(value);
   return listed;
}

/* The path of the link at an offset from the leaf. */
std::string LinkPath(const DiskLibInfo *info, int32_t offset)
{
   // The offset is not checked here: DiskLib_NotifyCollapse tests the range against the chain
   // length before it asks for a path. A record without names, or a null name, gives an empty
   // string, since a std::string may not be built from a null pointer.
   const char *name = info->linkNames != nullptr ? info->linkNames[offset] : nullptr;
   return name != nullptr ? name : "";
}

/* Re-initialise filters and sidecars of one link opened without I/O. */
DiskLibError ReInitLinkByPath(const std::string &path, struct KeySafeUserRing *ring)
{
   // The messages carry the name of the public function that calls this helper, so a log reads as
   // one operation.
   static const char fn[] = "DiskLib_NotifyCollapse";
   DiskHandle link = nullptr;
   // OPEN_NOIO matters here: DiskLibFiltLibInit refuses a disk that lists I/O filters unless this
   // flag or OPEN_NOFILTERS is set, and the links handled here may well list some.
   DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_OPEN_NOIO, ring, &link);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s (%d)\n", fn, path.c_str(),
                     DiskLib_Err2String(err), (int)err);
      return err;
   }
   // The handle has no I/O, so force has to be true for its sidecars to be loaded.
   err = DiskLibFilterAndSidecarReInit(link, nullptr, true);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                     "%s: Failed to initialize filters and their sidecars %s (%d).\n", fn,
                     DiskLib_Err2String(err), (int)err);
   }
   // The handle belongs to this function and is closed whether or not the set-up worked. The
   // set-up error takes precedence; a close error is answered only when nothing failed before it.
   DiskLibError closeErr = DiskLib_Close(link);
   return DISKLIB_FAILED(err) ? err : closeErr;
}

}  // namespace

extern "C" {

// Creates no context; it answers whether the handle may go on without a filter library. With info
// null the disk's record is read once and dropped, so an unreadable record fails the call. A
// record passed in is not looked at further.
DiskLibError DiskLibFiltLibInit(DiskHandle h, DiskLibInfo *info)
{
   static const char fn[] = "DiskLibFiltLibInit";
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "%s: Creating filtLib context.\n", fn);
   if (info == nullptr) {
      DiskLibInfo *own = nullptr;
      DiskLibError err = DiskLibGetInfo(h, &own, false, true, nullptr);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: DiskLib_GetInfo failed : %s (0x%x).\n", fn,
                        DiskLib_Err2String(err), (unsigned)err);
         return err;
      }
      DiskLib_FreeInfo(own);
   }
   /* Without a filter library nothing would see the I/O a filter is meant
    * to see: such a disk is opened without I/O or with OPEN_NOFILTERS. */
   if (!(h->openFlags & (DISKLIB_OPEN_NOIO | DISKLIB_OPEN_NOFILTERS))) {
      DiskLibError err;
      if (Listed(h, "iofilters", &err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                        "%s: The disk's I/O filters cannot be loaded: %s (0x%x).\n", fn,
                        DiskLib_Err2String(DISKLIBERR_UNSUPPORTEDFEATURE),
                        (unsigned)DISKLIBERR_UNSUPPORTEDFEATURE);
         return DISKLIBERR_UNSUPPORTEDFEATURE;
      }
      // Listed also answers false when the entry could not be read. Without this test an unknown
      // filter list would pass for an empty one and the disk would be opened for I/O.
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

// Syncs the disk first when the filter manager has active filters, then empties the context slot.
// The slot is cleared even when the sync fails, and the sync error goes to the caller, who decides
// whether the tear-down continues.
DiskLibError DiskLibFiltLibExit(DiskHandle h)
{
   static const char fn[] = "DiskLibFiltLibExit";
   DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "%s: Destroying filtLib context.\n", fn);
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (DiskLibVDFMFiltersActive(h)) {
      err = DiskLib_Sync(h, nullptr, nullptr);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: DiskLib_Sync failed: %s (0x%x).\n", fn,
                        DiskLib_Err2String(err), (unsigned)err);
      }
   }
   h->filterContext = nullptr;
   return err;
}

// Sidecars come before the filters, the same order as at open; DiskLibFilterAndSidecarExit takes
// them down in reverse. force concerns the sidecars alone, info the filters alone.
DiskLibError DiskLibFilterAndSidecarInit(DiskHandle h, DiskLibInfo *info, bool force)
{
   static const char fn[] = "DiskLibFilterAndSidecarInit";
   DiskLibError err = DiskLibSidecarAddFromDDB(h, force);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to initialize sidecars: %s\n", fn,
                     DiskLib_Err2String(err));
      return err;
   }
   err = DiskLibFiltLibInit(h, info);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to initialize filtLib: %s\n", fn,
                     DiskLib_Err2String(err));
   }
   return err;
}

DiskLibError DiskLibFilterAndSidecarExit(DiskHandle h)
{
   static const char fn[] = "DiskLibFilterAndSidecarExit";
   DiskLibError err = DiskLibFiltLibExit(h);
   // A failed sync ends the tear-down here, with the sidecars still attached to the handle.
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to destroy filtLib context: %s\n", fn,
                     DiskLib_Err2String(err));
      return err;
   }
   DiskLibSidecarExit(h);
   return DISKLIBERR_SUCCESS;
}

// Tears down and sets up again on the same handle. The set-up runs only after a complete
// tear-down, so sidecars that are still attached are not added a second time.
DiskLibError DiskLibFilterAndSidecarReInit(DiskHandle h, DiskLibInfo *info, bool force)
{
   static const char fn[] = "DiskLibFilterAndSidecarReInit";
   DiskLibError err = DiskLibFilterAndSidecarExit(h);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to exit filter and sidecar: %s.\n", fn,
                     DiskLib_Err2String(err));
      return err;
   }
   err = DiskLibFilterAndSidecarInit(h, info, force);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: DiskLibFilterAndSidecarInit failed: %s.\n", fn,
                     DiskLib_Err2String(err));
   }
   return err;
}

DiskLibError DiskLib_ForceLoadFilters(DiskHandle h, bool multiWriterHandoff)
{
   static const char fn[] = "DiskLib_ForceLoadFilters";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   // The flag doubles as the mark that a load is still owed. Since it is cleared below, a repeated
   // call ends here with success.
   if (!(h->openFlags & DISKLIB_OPEN_NOFILTERS)) {
      DISKLIB_LIBLOG(kDebug,
                     "%s: Disk not opened with OPEN_NOFILTERS or we've already been called. "
                     "Nothing to do.\n",
                     fn);
      return DISKLIBERR_SUCCESS;
   }
   // Cleared before the work starts, so that DiskLib_BlockTrackResume below gets open flags
   // without OPEN_NOFILTERS.
   h->openFlags &= ~DISKLIB_OPEN_NOFILTERS;
   DISKLIB_LIBLOG(DISKLIB_LOG_INFO,
                  "%s: Disk was opened with OPEN_NOFILTERS. Forcing a delayed load of all "
                  "filters.\n",
                  fn);
   DiskLibInfo *info = nullptr;
   ChainInfo *chainInfo = nullptr;
   DiskLibError err = DiskLibGetInfo(h, &info, false, false, &chainInfo);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: DiskLibGetInfo failed: %s (0x%x).\n", fn,
                     DiskLib_Err2String(err), (unsigned)err);
      return err;
   }
   // The multi-writer flag is dropped from the info record only; the handle's own openFlags keep
   // it. The handle's multiWriterHandoff mark is set just for the duration of the load and reset
   // at the end.
   if (multiWriterHandoff) {
      info->openFlags &= ~DISKLIB_OPEN_MULTIWRITER;
      h->multiWriterHandoff = 1;
      DISKLIB_LIBLOG(DISKLIB_LOG_VERBOSE,
                     "%s: Loading filters as part of multi-writer hand-off.", fn);
   }
   // Chooses the way to load and, further down, the matching way to undo it. A handle without I/O
   // gets its sidecars and filter context directly, with force set; one with I/O goes through the
   // filter manager.
   bool noIO = (h->openFlags & DISKLIB_OPEN_NOIO) != 0;
   if (noIO) {
      err = DiskLibFilterAndSidecarInit(h, info, true);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: DiskLibFilterAndSidecarInit failed: %s (0x%x).\n",
                        fn, DiskLib_Err2String(err), (unsigned)err);
      }
   } else {
      err = DiskLib_VDFMFilterAttachAll(h, info);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: DiskLib_VDFMFilterAttachAll failed : %s (0x%x).\n",
                        fn, DiskLib_Err2String(err), (unsigned)err);
      }
   }
   // Change tracking comes last, as at open, and only once the filters are in place. An open
   // passes the path from its parameters; here it is the descriptor of the first link in the chain
   // information.
   if (DISKLIB_SUCCEEDED(err)) {
      const char *path = chainInfo->links[0]->descriptorFileName;
      err = DiskLib_BlockTrackResume(h, path, h->openFlags, chainInfo);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: DiskLibBlockTrackResume failed : %s (0x%x).\n",
                        fn, DiskLib_Err2String(err), (unsigned)err);
         // Takes back what this call loaded, by the counterpart of the branch used above. A
         // failing undo is only logged: err keeps the resume error, which is the cause the caller
         // needs.
         DiskLibError undo = noIO ? DiskLibFilterAndSidecarExit(h)
                                  : DiskLib_VDFMFilterDetachAll(h, false);
         if (DISKLIB_FAILED(undo)) {
            if (noIO) {
               DISKLIB_LIBLOG(DISKLIB_LOG_WARNING,
                              "%s: DiskLibFilterAndSidecarExit failed : %s (0x%x).\n", fn,
                              DiskLib_Err2String(undo), (unsigned)undo);
            } else {
               DISKLIB_LIBLOG(DISKLIB_LOG_WARNING,
                              "%s: DiskLib_VDFMFilterDetachAll failed : %s (0x%x).\n", fn,
                              DiskLib_Err2String(undo), (unsigned)undo);
            }
         }
      }
   }
   // The digest is optional: its error stays in d and is logged as a warning, so the load still
   // counts as successful.
   if (DISKLIB_SUCCEEDED(err) && DiskLibHasDigestHandle(h)) {
      DiskLibError d = DiskLibDigestInitAsMultiWriter(h);
      if (DISKLIB_FAILED(d)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_WARNING,
                        "Could not initialize digest : %s (0x%x). Disk will be opened, but "
                        "digest will not be attached.\n",
                        DiskLib_Err2String(d), (unsigned)d);
      }
   }
   // Success and failure both arrive here once the info has been read, which is why the steps
   // above record err instead of returning.
   h->multiWriterHandoff = 0;
   DiskChainFreeInfo(chainInfo);
   DiskLib_FreeInfo(info);
   return err;
}

// Works on the range in three parts: the first link's sidecars are cloned to the last link, the
// first link is then set up again, and the links between them are re-initialised one by one. It
// must run while the links still exist separately, as they are opened by path.
DiskLibError DiskLib_NotifyCollapse(DiskHandle h, int32_t linkOffset, int32_t numLinks,
                                    struct KeySafeUserRing *keyRing,
                                    DiskLibSidecarProgressFn progress, void *progressData)
{
   static const char fn[] = "DiskLib_NotifyCollapse";
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (h == nullptr) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Invalid handle.\n", fn);
      return DISKLIBERR_INVAL;
   }
   DiskLibInfo *info = nullptr;
   ChainInfo *chainInfo = nullptr;
   DiskLibError err = DiskLibGetInfo(h, &info, false, false, &chainInfo);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get disk info :%s (%d).\n", fn,
                     DiskLib_Err2String(err), (int)err);
      return err;
   }
   int32_t chainLen = chainInfo->numLinks;
   DiskChainFreeInfo(chainInfo);
   // From here on, returns go through done, which frees the info record. The link names are read
   // from that record, so it has to live until the end.
   auto done = [&](DiskLibError e) {
      DiskLib_FreeInfo(info);
      return e;
   };
   // Accepts ranges of two or more links that end inside the chain. With chainLen 4, offset 1 and
   // 3 links end at 1 + 3 - 1 = 3 and pass; offset 2 and 3 links end at 4 and are refused. The sum
   // is formed in 64 bits so that it cannot overflow.
   if (linkOffset < 0 || numLinks < 2 || numLinks > chainLen || linkOffset >= chainLen ||
       (int64_t)linkOffset + numLinks - 1 >= chainLen) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                     "Invalid numLinks, linkOffset or their sum:%d %d, chainLen = %d\n",
                     numLinks, linkOffset, chainLen);
      return done(DISKLIBERR_INVAL);
   }
   bool filters = Listed(h, "iofilters", &err);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get DDB entry for IO filters :%s\n", fn,
                     DiskLib_Err2String(err));
      return done(err);
   }
   bool sidecars = Listed(h, "sidecars", &err);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to get DDB entry for sidecars :%s\n", fn,
                     DiskLib_Err2String(err));
      return done(err);
   }
   // Success without any work: neither entry is listed, or the disk has a native parent hint.
   if ((!filters && !sidecars) ||
       (info->nativeParentHint != nullptr && info->nativeParentHint[0] != '\0')) {
      return done(DISKLIBERR_SUCCESS);
   }
   // At offset 0 the caller's handle serves as the source. For a later offset that link is opened
   // on its own without I/O, and source != h then marks a handle that must be closed here.
   DiskHandle source = h;
   std::string destination = LinkPath(info, linkOffset + numLinks - 1);
   if (linkOffset != 0) {
      std::string path = LinkPath(info, linkOffset);
      err = DiskLib_Open(path.c_str(), DISKLIB_OPEN_NOIO, keyRing, &source);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to open '%s': %s (%d)\n", fn,
                        path.c_str(), DiskLib_Err2String(err), (int)err);
         return done(err);
      }
   }
   // The filters are shut down, with a sync if any are active, before their sidecars are copied.
   // If this fails, both the copy and the re-initialisation are skipped.
   err = DiskLibFiltLibExit(source);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to close filters %s (%d).\n", fn,
                     DiskLib_Err2String(err), (int)err);
   } else {
      if (sidecars) {
         err = DiskLib_SidecarClone(source, destination.c_str(), keyRing, progress, progressData);
         if (DISKLIB_FAILED(err)) {
            DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                           "%s: Failed to copy sidecars to destination disk '%s', %s.\n", fn,
                           destination.c_str(), DiskLib_Err2String(err));
         }
      }
      // Runs after a failed copy too, because the source lost its filter context above and, at
      // offset 0, remains in the caller's hands. A copy error is kept in preference to an error
      // from this step.
      DiskLibError reinit = DiskLibFilterAndSidecarReInit(source, nullptr, true);
      if (DISKLIB_FAILED(reinit)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR,
                        "%s: Failed to initialize filters and their sidecars %s (%d).\n", fn,
                        DiskLib_Err2String(reinit), (int)reinit);
         if (DISKLIB_SUCCEEDED(err)) {
            err = reinit;
         }
      }
   }
   // Covers only the links strictly between source and destination: offset 1 with 3 links handles
   // link 2, and a range of two links handles none. The first failure ends the loop.
   for (int32_t i = linkOffset + 1; DISKLIB_SUCCEEDED(err) && i < linkOffset + numLinks - 1;
        i++) {
      err = ReInitLinkByPath(LinkPath(info, i), keyRing);
   }
   if (source != h) {
      DiskLibError closeErr = DiskLib_Close(source);
      if (DISKLIB_SUCCEEDED(err)) {
         err = closeErr;
      }
   }
   return done(err);
}

bool DiskLibInfoHasSBDFilter(const DiskLibInfo *info)
{
   if (info == nullptr || info->ioFilters == nullptr) {
      return false;
   }
   // Null entries are skipped, and the comparison is case-sensitive over the whole name, so a
   // longer name that merely starts with it does not match.
   for (uint32_t i = 0; i < info->numIOFilters; i++) {
      if (info->ioFilters[i] != nullptr && strcmp(info->ioFilters[i], "vmiofSBD") == 0) {
         return true;
      }
   }
   return false;
}

}  // extern "C"
