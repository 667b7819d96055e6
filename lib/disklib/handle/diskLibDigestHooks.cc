/*
 * The digest's entry points on the handle's paths, forwarding to the table
 * the digest installs (diskLibDigestHooks.h); without it each answers as
 * for a disk without a digest.
 */
#include "disklib/handle/diskLibDigestHooks.h"

#include "disklib/diskLibInt.h"

namespace {

/* The digest's side of the open, close, write, create, clone and grow paths,
 * installed by the digest when the library is loaded (diskLibDigestHooks.h). */
const DiskLibDigestHooks *gDigestHooks = nullptr;

}  // namespace

extern "C" {

/* Whether the handle has its digest open: the handle's own field, so that the
 * filter and policy code need nothing of the digest itself. */
bool DiskLibHasDigestHandle(DiskHandle h) { return h != nullptr && h->digestHandle != nullptr; }

// Keeps the pointer itself, not a copy, so the table must stay valid for as long as any entry
// point can run. Passing null goes back to the answers without a digest. The entry points test
// only the table pointer and not its members, so each member they call must be filled in. The
// store is unsynchronised, so it has to come before other threads use these functions.
void DiskLibSetDigestHooks(const DiskLibDigestHooks *hooks)
{
   gDigestHooks = hooks;
}

DiskHandle DiskLib_GetDigestHandle(DiskHandle h)
{
   return gDigestHooks != nullptr ? gDigestHooks->getHandle(h) : nullptr;
}

DiskLibError DiskLibDigestInitAsMultiWriter(DiskHandle h)
{
   // The cast gives both arms of the conditional the same type; the forwarders below repeat it for
   // the same reason.
   return gDigestHooks != nullptr ? gDigestHooks->initAsMultiWriter(h)
                                  : (DiskLibError)DISKLIBERR_SUCCESS;
}

void DiskLibDigestOpen(DiskHandle h, const DiskLibOpenParams *params, const char *diskPath,
                       const char *digestName, DiskLibCreateType createType)
{
   // No status is returned, so a caller that needs to know whether a digest was opened has to ask
   // DiskLibHasDigestHandle afterwards.
   if (gDigestHooks != nullptr) {
      gDigestHooks->open(h, params, diskPath, digestName, createType);
   }
}

DiskLibError DiskLibDigestClose(DiskHandle h)
{
   return gDigestHooks != nullptr ? gDigestHooks->close(h)
                                  : (DiskLibError)DISKLIBERR_SUCCESS;
}

// Comes before the data write, with DiskLibDigestAfterWrite following it. If the data went out
// first, an interruption could leave changed chunks whose old hashes still count as valid.
DiskLibError DiskLibDigestBeforeWrite(DiskHandle h, uint64_t first, uint64_t count)
{
   return gDigestHooks != nullptr ? gDigestHooks->beforeWrite(h, first, count)
                                  : (DiskLibError)DISKLIBERR_SUCCESS;
}

void DiskLibDigestAfterWrite(DiskHandle h)
{
   if (gDigestHooks != nullptr) {
      gDigestHooks->afterWrite(h);
   }
}

DiskLibError DiskLibDigestCreateChild(DiskHandle parent, DiskLibCreateParam *param,
                                      DiskLibProgressFunc progress, void *data,
                                      DiskLibDigestChildFunc run)
{
   // With a table, run is handed over and called from there, so the caller must not call it as
   // well. Without one, run makes the child directly and its result is returned unchanged.
   return gDigestHooks != nullptr ? gDigestHooks->createChild(parent, param, progress, data, run)
                                  : run(parent, param, progress, data);
}

// Clearing madeObj first gives the caller a defined pointer on the NOTSUPPORTED path too.
DiskLibError DiskLibDigestAdjustChildOfDigest(DiskHandle parent, DiskLibCreateParam *param,
                                              ObjLibExtParams **madeObj)
{
   *madeObj = nullptr;
   return gDigestHooks != nullptr ? gDigestHooks->childOfDigest(parent, param, madeObj)
                                  : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
}

DiskLibError DiskLibDigestClone(DiskHandle source, const char *parentPath,
                                DiskLibCreateParam *params, DiskLibProgressFunc progress,
                                void *data, KeySafeUserRing *keyRing, bool grow, bool full,
                                bool encodingSpecified, int32_t encoding,
                                DiskLibDigestCloneFunc clone)
{
   // The fallback passes the same ten arguments in the same order, leaving out only clone itself.
   // grow, full and encodingSpecified are all bool, so the compiler would not notice if two were
   // swapped.
   return gDigestHooks != nullptr
             ? gDigestHooks->clone(source, parentPath, params, progress, data, keyRing, grow,
                                   full, encodingSpecified, encoding, clone)
             : clone(source, parentPath, params, progress, data, keyRing, grow, full,
                     encodingSpecified, encoding);
}

DiskLibError DiskLibDigestAttach(DiskHandle parent, DiskHandle child)
{
   // Unlike close or the write hook, this reports an error without a table, since no digest disks
   // were joined.
   return gDigestHooks != nullptr ? gDigestHooks->attach(parent, child)
                                  : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
}

// Pair with DiskLibDigestReleaseHeader on failure paths as well, or the header stays held back.
void DiskLibDigestHoldHeader(DiskHandle h)
{
   if (gDigestHooks != nullptr) {
      gDigestHooks->holdHeader(h);
   }
}

void DiskLibDigestReleaseHeader(DiskHandle h)
{
   if (gDigestHooks != nullptr) {
      gDigestHooks->releaseHeader(h);
   }
}

// linkOffset 1 with numLinks 3 covers links 1 to 3. The mark is cleared first, so without a table
// the caller gets success and a null mark, which DiskLibDigestEndCombineMark accepts.
DiskLibError DiskLibDigestMarkCombine(DiskHandle h, uint32_t linkOffset, uint32_t numLinks,
                                      void **mark)
{
   *mark = nullptr;
   return gDigestHooks != nullptr ? gDigestHooks->markCombine(h, linkOffset, numLinks, mark)
                                  : (DiskLibError)DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibDigestEndCombineMark(DiskHandle h, void *mark, bool clear)
{
   // A null mark succeeds without reaching the table, whatever clear says, so callers can end
   // every combine the same way.
   return gDigestHooks != nullptr && mark != nullptr
             ? gDigestHooks->endCombineMark(h, mark, clear)
             : (DiskLibError)DISKLIBERR_SUCCESS;
}

void DiskLib_InvalidateDigestHashes(DiskHandle h)
{
   if (gDigestHooks != nullptr) {
      gDigestHooks->invalidate(h);
   }
}

DiskLibError DiskLib_ClearDigestDiskHandle(DiskHandle h)
{
   // Tested before the table, so a null handle gets INVAL whether or not a digest is installed.
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   return gDigestHooks != nullptr ? gDigestHooks->clearHandle(h)
                                  : (DiskLibError)DISKLIBERR_SUCCESS;
}

DiskLibError DiskLibDigestDiskCreateAndProcess(const char *path, KeySafeUserRing *ring,
                                               DiskLibDigestProgressFunc progress, void *data)
{
   // Success here would claim a digest that was never created.
   return gDigestHooks != nullptr ? gDigestHooks->createAndProcess(path, ring, progress, data)
                                  : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
}

DiskLibError DiskLibDigestGrow(DiskHandle h, KeySafeUserRing *keyRing, uint64_t newCapacity,
                               bool recomputeGeometry, DiskLibProgressFunc progress,
                               void *progressData, DiskHandle *newHandle, bool *handleClosed)
{
   // There is no callback to fall back on, so without a table the data disk does not grow either,
   // and newHandle and handleClosed are left unwritten; the caller must initialise them before the
   // call.
   return gDigestHooks != nullptr
             ? gDigestHooks->grow(h, keyRing, newCapacity, recomputeGeometry, progress,
                                  progressData, newHandle, handleClosed)
             : (DiskLibError)DISKLIBERR_NOTSUPPORTED;
}

}  // extern "C"
