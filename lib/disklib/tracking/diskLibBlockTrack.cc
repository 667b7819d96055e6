/*
 * The block-tracking API over a handle's change tracker; see
 * diskLibBlockTrack.h.  The handle owns its tracker from activation or
 * resume to shutdown; the leaf descriptor names the file by its last
 * component, so the file always lies beside the descriptor.
 */
#include "disklib/tracking/diskLibBlockTrack.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/chains/chain.h"
#include "disklib/changeTrackerInt.h"
#include "disklib/diskLibCreateParam.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

// The tag is joined to fmt as adjacent string literals, so fmt has to be a literal. The ## before
// __VA_ARGS__ drops the comma when a message has no arguments.
#define BTLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LIB_BLOCKTRACK   : " fmt, ##__VA_ARGS__)

// CHANGETRACKER_OK goes through here as well: many callers return Conv(cerr) without testing it
// first, and DiskLib_BlockTrackClone tests the converted value with DISKLIB_SUCCEEDED. OK must
// therefore keep mapping to a success code.
DiskLibError Conv(ChangeTrackerError e)
{
   return DiskLib_MakeErrorFromChangeTracker(e);
}

DiskLibError NoTracking()
{
   return Conv(CHANGETRACKER_NOTRACKING);
}

// The handle must not be null. The result is null when no tracker is attached, and several callers
// pass that null on to the tracker layer.
ChangeTracker *TrackerOf(DiskHandle h)
{
   return static_cast<ChangeTracker *>(h->changeTracker);
}

/* The chain information of a handle, freed with the scope. */
struct Info {
   ChainInfo *ci = nullptr;
   DiskLibError err = DISKLIBERR_SUCCESS;
   // A failed query is kept in err rather than reported, so test ok() before touching ci or
   // leaf().
   explicit Info(DiskHandle h) { err = DiskChainGetInfo(h->chain, &ci); }
   // Strings reached through leaf() are released here. Code that needs one after the scope ends
   // has to copy it first, as DiskLib_BlockTrackClone does with destPath.
   ~Info()
   {
      if (ci != nullptr) {
         DiskChainFreeInfo(ci);
      }
   }
   // A copy would hold the same ci, and both destructors would free it.
   Info(const Info &) = delete;
   Info &operator=(const Info &) = delete;
   // For use once ok() is false. The query may have succeeded and still given no chain or zero
   // links; err is then a success code, so DISKLIBERR_INVAL is returned in its place and a failing
   // caller never reports success.
   DiskLibError Failure() const
   {
      return DISKLIB_FAILED(err) ? err : (DiskLibError)DISKLIBERR_INVAL;
   }
   // The numLinks test is what makes links[0] exist, so leaf() may be called only after this
   // returned true.
   bool ok() const { return DISKLIB_SUCCEEDED(err) && ci != nullptr && ci->numLinks > 0; }
   const LinkInfo *leaf() const { return ci->links[0]; }
};

// Null and "" both count as no name, so callers need not tell an absent entry from an empty one.
bool HasName(const char *name)
{
   return name != nullptr && name[0] != '\0';
}

// "a/b/c" gives "c", and "c" stays "c". A path ending in a slash gives an empty string.
std::string LastComponent(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The recorded name is taken as a file beside the disk, whatever
 * directories the descriptor's text may carry. */
std::string BesideDisk(const char *diskPath, const char *name)
{
   // With diskPath "/vms/a/d.vmdk" and name "/old/x.ctk", the directory of the name is dropped and
   // the result is "/vms/a/x.ctk". A descriptor that was moved with its tracking file therefore
   // still finds it.
   std::string base = LastComponent(name);
   std::string disk = diskPath != nullptr ? diskPath : "";
   size_t slash = disk.rfind('/');
   // A disk path without a directory gives a bare file name, relative to the same place as the
   // disk path itself.
   if (slash == std::string::npos) {
      return base;
   }
   return disk.substr(0, slash + 1) + base;
}

// Finds the open tracker for the calls that need one. On every failure *t is null. It looks only
// at the handle, so a disk whose descriptor names a tracking file that is not open gives the
// no-tracking error here, although DiskLib_BlockTrackIsActive says true for it.
DiskLibError Lookup(DiskHandle h, bool writing, ChangeTracker **t)
{
   *t = nullptr;
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   // Tested before the tracker, so a writing call on a read-only handle reports DISKLIBERR_RDONLY
   // even when nothing is tracked.
   if (writing && (h->openFlags & DISKLIB_OPEN_RDONLY)) {
      return DISKLIBERR_RDONLY;
   }
   if (h->changeTracker == nullptr) {
      return NoTracking();
   }
   *t = TrackerOf(h);
   return DISKLIBERR_SUCCESS;
}

// Wraps a change set for the caller. The result takes over the set:
// DiskLib_BlockTrackFreeChangeInfo releases both, so the set must not be freed or reused elsewhere
// afterwards.
BlockTrackChangeInfo *NewInfo(const ChangeTracker *t, const char *uuid, const ChangeSet *s,
                              uint32_t fromEpoch, uint32_t toEpoch)
{
   BlockTrackChangeInfo *info =
      static_cast<BlockTrackChangeInfo *>(Util_SafeCalloc(1, sizeof(BlockTrackChangeInfo)));
   snprintf(info->from.uuid, sizeof info->from.uuid, "%s", uuid);
   snprintf(info->to.uuid, sizeof info->to.uuid, "%s", t->changeUUID);
   info->from.epoch = fromEpoch;
   info->to.epoch = toEpoch;
   // Block counts become sectors: 100 blocks of 128 sectors are 12800. The cast comes before the
   // multiplication so that the product is computed in 64 bits.
   info->accumulatedSectors = (uint64_t)s->accumulated * s->blockSize;
   info->changedSectors = (uint64_t)s->changedBlocks * s->blockSize;
   // The const is dropped because the info now owns the set, and DiskLib_BlockTrackAddExtents and
   // DiskLib_BlockTrackMergeChangeInfo change it through this pointer.
   info->changeSet = const_cast<ChangeSet *>(s);
   return info;
}

// Offset 0 is the leaf; the combine calls pass other offsets to reach a link further along the
// chain. A null name is how callers here remove the entry.
DiskLibError SetLeafTrackName(DiskHandle h, uint32_t offset, const char *name)
{
   return DiskChainSetTrackFileName(h->chain, offset, name);
}

}  // namespace

extern "C" {

// Attaches the tracker whose file the leaf names. Success does not mean that a tracker is
// attached: a handle that has one already, an open without I/O or filters, and a leaf without a
// recorded name all return success and change nothing.
DiskLibError DiskLib_BlockTrackResume(DiskHandle h, const char *diskPath, uint32_t flags,
                                      const ChainInfo *info)
{
   if (h == nullptr || info == nullptr || info->numLinks <= 0) {
      return DISKLIBERR_INVAL;
   }
   if (h->changeTracker != nullptr || (flags & (DISKLIB_OPEN_NOIO | DISKLIB_OPEN_NOFILTERS))) {
      return DISKLIBERR_SUCCESS;
   }
   const LinkInfo *leaf = info->links[0];
   if (!HasName(leaf->changeTrackPath)) {
      return DISKLIBERR_SUCCESS;
   }
   // The path the caller opened wins over the one in the chain information, and it also decides in
   // which directory the tracking file is looked for.
   const char *disk = HasName(diskPath) ? diskPath : leaf->descriptorFileName;
   std::string path = BesideDisk(disk, leaf->changeTrackPath);
   BTLOG(DISKLIB_LOG_INFO, "Resuming from change tracking info file %s.\n", path.c_str());
   ChangeTracker *t = nullptr;
   ChangeTrackerError err = ChangeTracker_Resume(path.c_str(), disk, flags, leaf->capacity, &t);
   if (err != CHANGETRACKER_OK) {
      BTLOG(DISKLIB_LOG_WARNING, "Could not open change tracker %s: %s.\n", path.c_str(),
            ChangeTracker_Err2String(err));
      // The handle keeps its null tracker here, so later calls see it as having none open.
      return Conv(err);
   }
   h->changeTracker = t;
   return DISKLIBERR_SUCCESS;
}

// Starts tracking in three steps: check the leaf, create the tracker, then record its file name in
// the leaf. If the last step fails the tracker is undone, so the handle is not left tracking into
// a file that the descriptor does not name.
DiskLibError DiskLib_BlockTrackActivate(DiskHandle h, uint64_t blockSize, bool onDisk,
                                        uint32_t type)
{
   static const char fn[] = "DiskLib_BlockTrackActivate";
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (h->openFlags & DISKLIB_OPEN_RDONLY) {
      return DISKLIBERR_RDONLY;
   }
   // This is also true when only the descriptor names a file, so a disk with a recorded but
   // unopened tracker has to be deactivated before it can be activated again.
   if (DiskLib_BlockTrackIsActive(h)) {
      return Conv(CHANGETRACKER_ALREADYTRACKING);
   }
   Info info(h);
   if (!info.ok()) {
      return info.Failure();
   }
   const LinkInfo *leaf = info.leaf();
   // The trackable test matters only when a file is to be written, so a tracker in memory may sit
   // on other create types. The passthrough RDM type is refused in both cases.
   if ((onDisk && !DiskLib_CreateTypeIsChangeTrackable(leaf->createType)) ||
       leaf->createType == DISKLIB_CREATETYPE_DUNFS_PASSTHRU_RDM) {
      return Conv(CHANGETRACKER_LEGACYDISK);
   }
   ChangeTracker *t = nullptr;
   // A null path asks for a tracker without a file. Its fileName is what gets recorded below, and
   // DiskLib_BlockTrackClone takes a null fileName as the mark of a history held in memory.
   ChangeTrackerError cerr = ChangeTracker_Create(onDisk ? leaf->descriptorFileName : nullptr,
                                                  leaf->capacity, blockSize, type, &t);
   if (cerr != CHANGETRACKER_OK) {
      BTLOG(DISKLIB_LOG_WARNING, "%s: Could not create change tracker: %s.\n", fn,
            ChangeTracker_Err2String(cerr));
      return Conv(cerr);
   }
   h->changeTracker = t;
   DiskLibError err = SetLeafTrackName(h, 0, t->fileName);
   if (DISKLIB_FAILED(err)) {
      ChangeTracker_Unlink(t, nullptr);
      // The tracker has just been given up, so the handle must not keep pointing at it.
      h->changeTracker = nullptr;
   }
   return err;
}

// Ends tracking for good: the file is unlinked and the leaf's entry removed, unlike a suspend,
// which leaves the entry for a later resume.
DiskLibError DiskLib_BlockTrackDeactivate(DiskHandle h)
{
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   return DiskLibBlockTrackShutdown(h, DISKLIB_BLOCKTRACK_SHUTDOWN_STOP);
}

// Detaches the tracker in one of three ways. NONE leaves the handle as it is, SUSPEND shuts the
// tracker down but leaves the descriptor's entry, and STOP also removes the file and the entry.
// Another mode panics.
DiskLibError DiskLibBlockTrackShutdown(DiskHandle h, uint32_t mode)
{
   static const char fn[] = "DiskLibBlockTrackShutdown";
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   BTLOG(DISKLIB_LOG_VERBOSE, "%s: Shutdown block tracker with mode: %d.\n", fn, (int)mode);
   switch (mode) {
   case DISKLIB_BLOCKTRACK_SHUTDOWN_NONE:
      return DISKLIBERR_SUCCESS;
   case DISKLIB_BLOCKTRACK_SHUTDOWN_SUSPEND: {
      if (h->changeTracker == nullptr) {
         return DISKLIBERR_SUCCESS;
      }
      void *t = h->changeTracker;
      // Cleared before the call, so the handle is without a tracker even when the shutdown reports
      // an error.
      h->changeTracker = nullptr;
      // The tracker's own operations table does the shutdown, and the mode is passed on to it.
      ChangeTrackerError err = DiskLibChangeTrackerOpsOf(t)->Shutdown(t, mode);
      if (err != CHANGETRACKER_OK) {
         BTLOG(DISKLIB_LOG_WARNING, "Warning: could not %s change tracking info: %s (%d).\n",
               "suspend", ChangeTracker_Err2String(err), (int)err);
      }
      return Conv(err);
   }
   case DISKLIB_BLOCKTRACK_SHUTDOWN_STOP: {
      // Fetched while the tracker is still attached, because DiskLib_BlockTrackFileName prefers
      // the tracker's own name to the one in the descriptor.
      char *name = DiskLib_BlockTrackFileName(h);
      bool named = false;
      {
         // The inner scope frees the chain information before the descriptor is changed below.
         Info info(h);
         named = info.ok() && HasName(info.leaf()->changeTrackPath);
      }
      // This may be null when only the descriptor names a file; the name passed along then tells
      // ChangeTracker_Unlink which file is meant.
      ChangeTracker *t = TrackerOf(h);
      h->changeTracker = nullptr;
      ChangeTrackerError cerr = ChangeTracker_Unlink(t, name);
      free(name);
      if (cerr != CHANGETRACKER_OK) {
         BTLOG(DISKLIB_LOG_WARNING, "Warning: could not %s change tracking info: %s (%d).\n",
               "stop", ChangeTracker_Err2String(cerr), (int)cerr);
         return Conv(cerr);
      }
      // A leaf without an entry needs no descriptor write. This is the usual end for a tracker
      // that had no file.
      if (!named) {
         return DISKLIBERR_SUCCESS;
      }
      // Done only after the unlink succeeded; when the unlink fails, the descriptor goes on naming
      // the file.
      DiskLibError err = SetLeafTrackName(h, 0, nullptr);
      if (DISKLIB_FAILED(err)) {
         BTLOG(DISKLIB_LOG_WARNING, "Warning: Could not update disk descriptor.\n");
      }
      return err;
   }
   default:
      Panic_NotImplemented("lib/disklib/handle/diskLibBlockTrack", 1147);
   }
}

// Restarts tracking by stopping it and activating it again with the same type and the same choice
// of file or memory. Change ids and sets from before belong to the tracker that is given up.
DiskLibError DiskLib_BlockTrackReset(DiskHandle h)
{
   static const char fn[] = "DiskLib_BlockTrackReset";
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (!DiskLib_BlockTrackIsActive(h)) {
      return NoTracking();
   }
   char *name = DiskLib_BlockTrackFileName(h);
   // A name exists when the tracker has a file or the leaf records one; otherwise the new tracker
   // is again held in memory only.
   bool onDisk = name != nullptr;
   uint32_t type = 0;
   // The type has to be read before the deactivation below, which removes the file it may come
   // from.
   ChangeTrackerError cerr = ChangeTracker_GetType(TrackerOf(h), name, &type);
   free(name);
   if (cerr != CHANGETRACKER_OK) {
      BTLOG(DISKLIB_LOG_WARNING, "%s: Failed to get change tracking info file type: %s\n", fn,
            ChangeTracker_Err2String(cerr));
      DiskLibError err = DiskLib_BlockTrackDeactivate(h);
      if (DISKLIB_FAILED(err)) {
         BTLOG(DISKLIB_LOG_WARNING, "%s: Failed to deactivate change tracking: %s\n", fn,
               DiskLib_Err2String(err));
      }
      return err;
   }
   DiskLibError err = DiskLib_BlockTrackDeactivate(h);
   if (DISKLIB_FAILED(err)) {
      BTLOG(DISKLIB_LOG_WARNING, "%s: Failed to deactivate change tracking: %s\n", fn,
            DiskLib_Err2String(err));
      return err;
   }
   // The old block size is not carried over: 0 goes to ChangeTracker_Create as the size.
   err = DiskLib_BlockTrackActivate(h, 0, onDisk, type);
   if (DISKLIB_FAILED(err)) {
      /* Tracking is off now: the caller must hear that it did not come back. */
      BTLOG(DISKLIB_LOG_WARNING, "%s: Failed to reactivate change tracking: %s\n", fn,
            DiskLib_Err2String(err));
   }
   return err;
}

// An open tracker is enough, and so is a file name in the leaf with no tracker open. False can
// also mean that the handle was null or the chain could not be read; only the log tells these
// cases apart.
bool DiskLib_BlockTrackIsActive(DiskHandle h)
{
   static const char fn[] = "DiskLib_BlockTrackIsActive";
   if (h == nullptr) {
      BTLOG(DISKLIB_LOG_WARNING, "%s called on invalid disk handle.\n", fn);
      return false;
   }
   if (h->changeTracker != nullptr) {
      return true;
   }
   Info info(h);
   if (!info.ok()) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING), "%s: Failed to get change tracker info: %s.\n",
                fn, DiskLib_Err2String(info.err));
      return false;
   }
   return HasName(info.leaf()->changeTrackPath);
}

// The caller frees the result. Null means there is no name to give: a bad handle, an unreadable
// chain, or a leaf without an entry. Callers use null as the sign that tracking has no file.
char *DiskLib_BlockTrackFileName(DiskHandle h)
{
   static const char fn[] = "DiskLib_BlockTrackFileName";
   if (h == nullptr) {
      BTLOG(DISKLIB_LOG_WARNING, "%s provided invalid diskHandle.\n", fn);
      return nullptr;
   }
   ChangeTracker *t = TrackerOf(h);
   // A tracker in memory has a null fileName and falls through to the descriptor, which normally
   // gives null as well.
   if (t != nullptr && t->fileName != nullptr) {
      return Util_SafeStrdup(t->fileName);
   }
   Info info(h);
   if (!info.ok()) {
      Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING), " %s linkInfo is NULL.\n", fn);
      return nullptr;
   }
   const LinkInfo *leaf = info.leaf();
   if (!HasName(leaf->changeTrackPath)) {
      return nullptr;
   }
   // Built from the leaf's own descriptor path, so directories in the recorded name have no
   // effect.
   return Util_SafeStrdup(BesideDisk(leaf->descriptorFileName, leaf->changeTrackPath).c_str());
}

// Writes only the descriptor entry, derived from the leaf's file name. No tracker is opened and no
// file is created, yet DiskLib_BlockTrackIsActive answers true from then on.
DiskLibError DiskLib_BlockTrackSetFileName(DiskHandle h)
{
   static const char fn[] = "DiskLib_BlockTrackSetFileName";
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   Info info(h);
   if (!info.ok()) {
      return info.Failure();
   }
   char *name = ChangeTracker_FileName(info.leaf()->descriptorFileName);
   DiskLibError err = SetLeafTrackName(h, 0, name);
   free(name);
   if (DISKLIB_FAILED(err)) {
      BTLOG(DISKLIB_LOG_WARNING,
            "%s: Failed to set change block tracking file name : %s (%d).\n", fn,
            DiskLib_Err2String(err), (int)err);
   }
   return err;
}

// Works without an open tracker too: if the leaf names a file, the file is opened for this one
// query and closed again, and the handle's tracker stays null.
DiskLibError DiskLib_BlockTrackGetEpoch(DiskHandle h, BlockTrackChangeId *id)
{
   static const char fn[] = "DiskLib_BlockTrackGetEpoch";
   if (id == nullptr) {
      return DISKLIBERR_INVAL;
   }
   // Zeroed first so that the log line at the end and a caller that ignores the error read 0
   // rather than stray memory.
   memset(id, 0, sizeof *id);
   ChangeTracker *t = nullptr;
   DiskLibError err = Lookup(h, false, &t);
   // A null handle gives DISKLIBERR_INVAL instead and skips both branches. When no name is found
   // below, err stays the no-tracking error.
   if (err == NoTracking()) {
      char *name = DiskLib_BlockTrackFileName(h);
      if (name != nullptr) {
         Info info(h);
         if (!info.ok()) {
            free(name);
            return info.Failure();
         }
         /* Only looked at: a query never starts the file over. */
         ChangeTrackerError cerr =
            ChangeTracker_Resume(name, info.leaf()->descriptorFileName,
                                 h->openFlags | DISKLIB_OPEN_RDONLY, info.leaf()->capacity, &t);
         if (cerr == CHANGETRACKER_OK) {
            cerr = ChangeTracker_GetChangeId(t, id->uuid, &id->epoch);
            ChangeTracker_Close(t);
         }
         err = Conv(cerr);
      }
      free(name);
   } else if (DISKLIB_SUCCEEDED(err)) {
      err = Conv(ChangeTracker_GetChangeId(t, id->uuid, &id->epoch));
   }
   BTLOG(DISKLIB_LOG_VERBOSE, "%s=%#X epoch=%u\n", fn, (unsigned)err, id->epoch);
   return err;
}

// Unlike DiskLib_BlockTrackGetEpoch this needs an open tracker and does not fall back on the file.
// *blockSize is left untouched on failure.
DiskLibError DiskLib_BlockTrackGetBlockSize(DiskHandle h, uint64_t *blockSize)
{
   if (blockSize == nullptr) {
      return DISKLIBERR_INVAL;
   }
   ChangeTracker *t = nullptr;
   DiskLibError err = Lookup(h, false, &t);
   if (DISKLIB_SUCCEEDED(err)) {
      *blockSize = t->blockSize;
   }
   return err;
}

DiskLibError DiskLib_BlockTrackAdvanceEpoch(DiskHandle h, uint32_t count)
{
   ChangeTracker *t = nullptr;
   DiskLibError err = Lookup(h, true, &t);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // The only 32-bit value this refuses is 0xffffffff; 0xfffffffe still passes.
   if (count > 0xfffffffeu) {
      return Conv(CHANGETRACKER_INVALIDRANGE);
   }
   return Conv(ChangeTracker_AdvanceEpoch(t, count));
}

// Begins a new change set and returns the id that names it. The id belongs to the caller, who
// hands it to DiskLib_BlockTrackTakeChanges for the changes and to DiskLib_BlockTrackFreeChangeId
// at the end.
DiskLibError DiskLib_BlockTrackNewChangeId(DiskHandle h, BlockTrackChangeId **id)
{
   if (id == nullptr) {
      return DISKLIBERR_INVAL;
   }
   *id = nullptr;
   ChangeTracker *t = nullptr;
   DiskLibError err = Lookup(h, true, &t);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Zeroed memory gives the id a status of 0, which the later calls read as no error so far.
   BlockTrackChangeId *n =
      static_cast<BlockTrackChangeId *>(Util_SafeCalloc(1, sizeof(BlockTrackChangeId)));
   ChangeTrackerError cerr = ChangeTracker_NewChangeSet(t, nullptr, n->uuid, &n->epoch);
   if (cerr != CHANGETRACKER_OK) {
      free(n);
      return Conv(cerr);
   }
   *id = n;
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_BlockTrackFreeChangeId(DiskHandle h, BlockTrackChangeId *id)
{
   if (id == nullptr) {
      return DISKLIBERR_INVAL;
   }
   ChangeTracker *t = nullptr;
   DiskLibError err = Lookup(h, true, &t);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // The status, uuid and epoch are still needed after the id's memory is released.
   BlockTrackChangeId copy = *id;
   free(id);
   // A status left by a failed DiskLib_BlockTrackTakeChanges is returned as it is, and no removal
   // of the set is tried.
   if (copy.status != 0) {
      return copy.status;
   }
   return Conv(ChangeTracker_RemoveChangeSet(t, copy.uuid, copy.epoch));
}

// Detaches the set that the id names and gives it to the caller, covering the epochs from the
// set's start to its end.
DiskLibError DiskLib_BlockTrackTakeChanges(DiskHandle h, BlockTrackChangeId *id,
                                           BlockTrackChangeInfo **info)
{
   if (id == nullptr || info == nullptr) {
      return DISKLIBERR_INVAL;
   }
   *info = nullptr;
   ChangeTracker *t = nullptr;
   DiskLibError err = Lookup(h, true, &t);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // An earlier failure sticks to the id: each later take returns the same error without asking
   // the tracker again.
   if (id->status != 0) {
      return id->status;
   }
   ChangeSet *s = nullptr;
   ChangeTrackerError cerr = ChangeTracker_DetachChangeSet(t, id->uuid, id->epoch, &s);
   if (cerr != CHANGETRACKER_OK) {
      id->status = Conv(cerr);
      return id->status;
   }
   // The id moves on to the epoch where the taken set ended. The reported range uses the set's own
   // startEpoch, so it does not depend on this overwrite.
   id->epoch = s->endEpoch;
   *info = NewInfo(t, id->uuid, s, s->startEpoch, s->endEpoch);
   return DISKLIBERR_SUCCESS;
}

// Collects the changes since the epoch in from, up to the tracker's present one. from is only read
// and can be used again.
DiskLibError DiskLib_BlockTrackComputeChanges(DiskHandle h, const BlockTrackChangeId *from,
                                              BlockTrackChangeInfo **info)
{
   static const char fn[] = "DiskLib_BlockTrackComputeChanges";
   if (from == nullptr || info == nullptr) {
      return DISKLIBERR_INVAL;
   }
   *info = nullptr;
   ChangeTracker *t = nullptr;
   DiskLibError err = Lookup(h, false, &t);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   BlockTrackChangeId current;
   // Supplies both the uuid to compare with and the epoch reported as the end of the range.
   err = DiskLib_BlockTrackGetEpoch(h, &current);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Epoch numbers count within one uuid. With another uuid, epoch 5 would belong to a different
   // history, so the request is refused.
   if (strcmp(from->uuid, current.uuid) != 0) {
      return Conv(CHANGETRACKER_INVALIDUUID);
   }
   ChangeSet *s = nullptr;
   ChangeTrackerError cerr = ChangeTracker_ComputeChanges(t, from->uuid, from->epoch, &s);
   if (cerr != CHANGETRACKER_OK) {
      return Conv(cerr);
   }
   *info = NewInfo(t, from->uuid, s, from->epoch, current.epoch);
   BTLOG(DISKLIB_LOG_VERBOSE, "%s=%#X numChanged=%lu\n", fn, 0u,
         (unsigned long)(*info)->changedSectors);
   return DISKLIBERR_SUCCESS;
}

DiskLibError DiskLib_BlockTrackMapAllChanges(DiskHandle h, BlockTrackChangeInfo **info)
{
   static const char fn[] = "DiskLib_BlockTrackMapAllChanges";
   if (info == nullptr) {
      return DISKLIBERR_INVAL;
   }
   *info = nullptr;
   ChangeTracker *t = nullptr;
   DiskLibError err = Lookup(h, false, &t);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   ChangeTracker *scratch = nullptr;
   if (ChangeTrackerInitInternal(nullptr, nullptr, t->capacity, t->blockSize, t->trackingType,
                                 &scratch) == CHANGETRACKER_OK) {
      ChangeTracker_Close(scratch);
   }
   err = DISKLIBERR_UNSUPPORTEDFEATURE;
   BTLOG(DISKLIB_LOG_VERBOSE, "%s=%#X numChanged=%lu\n", fn, (unsigned)err, 0ul);
   return err;
}

DiskLibError DiskLib_BlockTrackAddExtents(BlockTrackChangeInfo *info,
                                          const BlockTrackExtent *extents, uint32_t count,
                                          bool roundOutward)
{
   if (info == nullptr || info->changeSet == nullptr || extents == nullptr || count == 0) {
      return DISKLIBERR_INVAL;
   }
   ChangeTrackerError cerr =
      ChangeTracker_AddExtents(info->changeSet, extents, count, roundOutward);
   // Recomputed whatever the call returned, so the total matches the set even if it changed before
   // an error. With 3 changed blocks of 128 sectors it becomes 384.
   info->changedSectors = (uint64_t)info->changeSet->changedBlocks * info->changeSet->blockSize;
   return Conv(cerr);
}

DiskLibError DiskLib_BlockTrackGetChangedAreas(const BlockTrackChangeInfo *info,
                                               uint64_t startSector, uint32_t maxExtents,
                                               BlockTrackExtent *extents, uint32_t *numExtents,
                                               uint64_t *coveredLength)
{
   // The three outputs and room for at least one extent are required; the caller provides the
   // extents array with maxExtents entries.
   if (info == nullptr || info->changeSet == nullptr || maxExtents == 0 || extents == nullptr ||
       numExtents == nullptr || coveredLength == nullptr) {
      return DISKLIBERR_INVAL;
   }
   return Conv(ChangeTracker_QueryExtents(info->changeSet, startSector, maxExtents, extents,
                                          numExtents, coveredLength));
}

// Merges a into b. Only b's total is brought up to date, and both infos remain the caller's to
// free.
DiskLibError DiskLib_BlockTrackMergeChangeInfo(const BlockTrackChangeInfo *a,
                                               BlockTrackChangeInfo *b)
{
   if (a == nullptr || b == nullptr || a->changeSet == nullptr || b->changeSet == nullptr) {
      return DISKLIBERR_INVAL;
   }
   ChangeTrackerError cerr = ChangeTracker_MergeChangeSets(a->changeSet, b->changeSet);
   b->changedSectors = (uint64_t)b->changeSet->changedBlocks * b->changeSet->blockSize;
   return Conv(cerr);
}

void DiskLib_BlockTrackFreeChangeInfo(BlockTrackChangeInfo *info)
{
   if (info == nullptr) {
      return;
   }
   // The set goes first, since its pointer is stored in the info that is freed next.
   ChangeTracker_FreeChangeSet(info->changeSet);
   free(info);
}

// Merges tracking history from one handle's tracker into another's. The source may be open
// read-only; the destination must be writable. Both need an open tracker, and an error from the
// source is the one reported.
DiskLibError DiskLib_BlockTrackMerge(DiskHandle source, uint32_t epoch, DiskHandle destination)
{
   ChangeTracker *s = nullptr, *d = nullptr;
   DiskLibError err = Lookup(source, false, &s);
   if (DISKLIB_SUCCEEDED(err)) {
      err = Lookup(destination, true, &d);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // The epoch argument has a meaning for both trackers only when they share one uuid.
   if (strcmp(s->changeUUID, d->changeUUID) != 0) {
      return Conv(CHANGETRACKER_INVALIDUUID);
   }
   // No resize is tried here, so the two capacities have to be equal beforehand.
   if (s->capacity != d->capacity) {
      return Conv(CHANGETRACKER_INVALIDSIZE);
   }
   return Conv(ChangeTracker_Merge(s, epoch, d));
}

// Refuses a create type only when the disk is tracked; an untracked disk may take any type.
DiskLibError DiskLib_BlockTrackCheckCreateType(DiskHandle h, const DiskLibCreateParam *params)
{
   if (h == nullptr || params == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (DiskLib_BlockTrackIsActive(h) && !DiskLib_CreateTypeIsChangeTrackable(params->createType)) {
      BTLOG(DISKLIB_LOG_WARNING, "Change tracking not supported for disk type %d\n",
            (int)params->createType);
      return DISKLIBERR_INVAL;
   }
   return DISKLIBERR_SUCCESS;
}

// Gives the destination a copy of the source's tracking file. The copy is made and sized before
// the destination's own tracker is touched, so a failure up to then leaves the destination as it
// was. A source without a tracking file is a success with nothing done.
DiskLibError DiskLib_BlockTrackClone(DiskHandle source, const char *newDiskPath,
                                     DiskHandle destination)
{
   if (source == nullptr || destination == nullptr) {
      return DISKLIBERR_INVAL;
   }
   std::string destPath;
   if (newDiskPath == nullptr) {
      Info d(destination);
      if (!d.ok()) {
         return d.Failure();
      }
      // Copied into destPath because d frees the chain's strings at the end of this block, while
      // newDiskPath is used until the clone is made.
      destPath = d.leaf()->descriptorFileName;
      newDiskPath = destPath.c_str();
   }
   ChangeTracker *n = nullptr;
   ChangeTrackerError cerr = CHANGETRACKER_OK;
   if (source->changeTracker != nullptr) {
      if (TrackerOf(source)->fileName == nullptr) {
         return DISKLIBERR_SUCCESS;   /* a history in memory stays with its handle */
      }
      // An open tracker is cloned directly; the other branch works from the file alone, with the
      // capacity taken from the source's leaf.
      cerr = ChangeTracker_Clone(TrackerOf(source), newDiskPath, &n);
   } else {
      char *name = DiskLib_BlockTrackFileName(source);
      if (name == nullptr) {
         return DISKLIBERR_SUCCESS;
      }
      Info info(source);
      cerr = info.ok() ? ChangeTracker_CloneFile(name, info.leaf()->capacity, newDiskPath, &n)
                       : (ChangeTrackerError)CHANGETRACKER_NOTOPEN;
      free(name);
   }
   if (cerr != CHANGETRACKER_OK) {
      return Conv(cerr);
   }
   Info dest(destination);
   // The clone comes with the source's capacity. If the destination is larger or smaller, the
   // tracker is resized to fit it before it is attached.
   if (dest.ok() && dest.leaf()->capacity != n->capacity) {
      cerr = ChangeTracker_Resize(n, dest.leaf()->capacity);
   }
   DiskLibError err = Conv(cerr);
   if (DISKLIB_SUCCEEDED(err)) {
      // The destination may have a tracker of its own; it is shut down first, or the assignment
      // below would lose the only pointer to it.
      DiskLibBlockTrackShutdown(destination, DISKLIB_BLOCKTRACK_SHUTDOWN_SUSPEND);
      destination->changeTracker = n;
      err = SetLeafTrackName(destination, 0, n->fileName);
   }
   if (DISKLIB_FAILED(err)) {
      // True only when recording the name failed. The handle has to let go before the tracker is
      // unlinked; after a failed resize it still holds its earlier tracker, which must stay.
      if (destination->changeTracker == n) {
         destination->changeTracker = nullptr;
      }
      ChangeTracker_Unlink(n, nullptr);
   }
   return err;
}

DiskLibError DiskLib_BlockTrackRdmClone(const char *sourceTrackPath, DiskHandle h)
{
   static const char fn[] = "DiskLib_BlockTrackRdmClone";
   if (sourceTrackPath == nullptr || h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   Info info(h);
   if (!info.ok()) {
      return info.Failure();
   }
   // The copy is named after h's own descriptor, not after the source path. Each exit below has to
   // free this string.
   char *dest = ChangeTracker_FileName(info.leaf()->descriptorFileName);
   if (FileDir_CopyFilePath(sourceTrackPath, dest, true) != FILEIO_SUCCESS) {
      BTLOG(DISKLIB_LOG_WARNING, "%s: Failed to copy change tracking info from %s to %s.\n", fn,
            sourceTrackPath, dest);
      free(dest);
      return DISKLIBERR_INVAL;
   }
   DiskLibBlockTrackShutdown(h, DISKLIB_BLOCKTRACK_SHUTDOWN_SUSPEND);
   ChangeTracker *t = nullptr;
   ChangeTrackerError cerr = ChangeTracker_Resume(dest, info.leaf()->descriptorFileName,
                                                  h->openFlags, info.leaf()->capacity, &t);
   if (cerr != CHANGETRACKER_OK) {
      BTLOG(DISKLIB_LOG_WARNING, "%s: Failed to resume change tracker from %s.\n", fn, dest);
      free(dest);
      return Conv(cerr);
   }
   h->changeTracker = t;
   DiskLibError err = SetLeafTrackName(h, 0, dest);
   free(dest);
   return err;
}

// Prepares tracking for merging a run of links into the last of them. *out receives the tracker to
// finish with DiskLib_BlockTrackEndCombine; it may be null on success, meaning that there is
// nothing to carry.
DiskLibError DiskLib_BlockTrackStartCombine(DiskHandle h, uint32_t linkOffset, uint32_t numLinks,
                                            ChangeTracker **out)
{
   static const char fn[] = "DiskLib_BlockTrackStartCombine";
   if (h == nullptr || out == nullptr) {
      return DISKLIBERR_INVAL;
   }
   *out = nullptr;
   Info info(h);
   if (!info.ok()) {
      BTLOG(DISKLIB_LOG_WARNING, "%s: Failed to get disk info : %s (%d).\n", fn,
            DiskLib_Err2String(info.err), (int)info.err);
      return info.Failure();
   }
   // The last link of the run is the destination: linkOffset 1 with numLinks 3 covers links 1 to 3
   // and gives 3. A count of 0 gives linkOffset itself.
   uint32_t destOffset = linkOffset + (numLinks > 0 ? numLinks - 1 : 0);
   // In a chain of 4 links the highest offset that passes is 3.
   if ((int32_t)destOffset >= info.ci->numLinks) {
      return DISKLIBERR_INVAL;
   }
   const LinkInfo *dest = info.ci->links[destOffset];
   bool hadFile = HasName(dest->changeTrackPath);
   ChangeTrackerError cerr = ChangeTracker_StartCombine(
      TrackerOf(h), dest->descriptorFileName, DiskLib_CreateTypeIsChangeTrackable(dest->createType), hadFile,
      out);
   if (cerr != CHANGETRACKER_OK) {
      return Conv(cerr);
   }
   // No tracker was handed back, so no history is carried through the combine and the destination
   // stops naming its tracking file.
   if (*out == nullptr && hadFile) {
      DiskLibError err = SetLeafTrackName(h, destOffset, nullptr);
      if (DISKLIB_FAILED(err)) {
         BTLOG(DISKLIB_LOG_WARNING,
               "%s: Failed to set change block tracking file name : %s (%d).\n", fn,
               DiskLib_Err2String(err), (int)err);
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

// Finishes what DiskLib_BlockTrackStartCombine began. dest is ended on every path, even with a
// null handle, so the caller must not use it afterwards.
DiskLibError DiskLib_BlockTrackEndCombine(DiskHandle h, bool succeeded, ChangeTracker *dest)
{
   static const char fn[] = "DiskLib_BlockTrackEndCombine";
   if (h == nullptr) {
      ChangeTracker_EndCombine(dest, nullptr, false);
      return DISKLIBERR_INVAL;
   }
   ChangeTracker *t = TrackerOf(h);
   if (t != nullptr) {
      // The handle's own tracker is flushed before the combine is ended, so a flush error can
      // still turn the outcome into a failure.
      ChangeTrackerError cerr = ChangeTracker_FlushIfDue(t, true);
      if (cerr != CHANGETRACKER_OK) {
         BTLOG(DISKLIB_LOG_WARNING,
               "%s: Failed to flush change block tracking information: %s (%d).\n", fn,
               ChangeTracker_Err2String(cerr), (int)cerr);
         // Passes false even when the combine itself succeeded, since the handle's tracking
         // information could not be written.
         ChangeTracker_EndCombine(dest, t, false);
         return Conv(cerr);
      }
   }
   return Conv(ChangeTracker_EndCombine(dest, t, succeeded));
}

// Without a tracker there is nothing to write, and that counts as success.
DiskLibError DiskLib_BlockTrackFlush(DiskHandle h)
{
   static const char fn[] = "DiskLib_BlockTrackFlush";
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (h->changeTracker == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   ChangeTrackerError cerr = ChangeTracker_FlushIfDue(TrackerOf(h), true);
   if (cerr != CHANGETRACKER_OK) {
      BTLOG(DISKLIB_LOG_WARNING, "%s: Failed to flush tracker change info: %s (%d).\n", fn,
            ChangeTracker_Err2String(cerr), (int)cerr);
   }
   return Conv(cerr);
}

DiskLibError DiskLib_BlockTrackPrepareBranch(DiskHandle h, DiskLibBlockTrackCompletion completion,
                                             void *clientData, DiskLibProgressFunc progress,
                                             void *progressData)
{
   (void)h;
   (void)progress;
   (void)progressData;
   // The callback runs before this function returns, so the caller must have clientData ready, and
   // be prepared for the completion, before it sees DISKLIBERR_ASYNC.
   if (completion != nullptr) {
      completion(clientData, 0, DISKLIBERR_SUCCESS);
   }
   return DISKLIBERR_ASYNC;
}

// An untracked handle is a success, so a caller that changes a disk's size need not test for
// tracking first.
DiskLibError DiskLibBlockTrackResize(DiskHandle h, uint64_t capacity)
{
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (h->changeTracker == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   return Conv(ChangeTracker_Resize(TrackerOf(h), capacity));
}

// Brings the tracker in line with a disk that has grown: first the file name, then the capacity.
// Nothing is returned, so a failure shows only in the log, under the DiskLibGrowInt prefix.
void DiskLibBlockTrackGrown(DiskHandle h, const char *diskPath, uint64_t capacity)
{
   static const char fn[] = "DiskLibGrowInt";
   if (h == nullptr || h->changeTracker == nullptr) {
      return;
   }
   ChangeTracker *t = TrackerOf(h);
   char *want = ChangeTracker_FileName(diskPath);
   DiskLibError err = DISKLIBERR_SUCCESS;
   // A tracker in memory has no file name and goes straight to the capacity check.
   if (t->fileName != nullptr && strcmp(t->fileName, want) != 0) {
      /* A grow by copy leaves the copy's tracking file: it takes the disk's name. */
      err = Conv(ChangeTracker_Rename(t, diskPath));
      if (DISKLIB_SUCCEEDED(err)) {
         err = SetLeafTrackName(h, 0, t->fileName);
      }
   }
   free(want);
   // Skipped after a failed rename, and when the tracker already has the new capacity.
   if (DISKLIB_SUCCEEDED(err) && t->capacity != capacity) {
      DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1,
                     "%s: Resizing change tracker for disk '%s' after growing.\n", fn, diskPath);
      err = Conv(ChangeTracker_Resize(t, capacity));
   }
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "%s: Could not resize the change tracking info: %s\n",
                     fn, DiskLib_Err2String(err));
   }
}

// The name is derived from the disk path alone; no descriptor is read or changed. A file that does
// not exist is fine, and the result of the unlink is ignored.
void DiskLibBlockTrackDiscardFileOf(const char *diskPath)
{
   char *name = ChangeTracker_FileName(diskPath);
   (void)FileDir_UnlinkPathIfExists(name);
   free(name);
}

// The tracker's file is renamed first, because t->fileName then holds the new name that goes into
// the leaf's entry.
DiskLibError DiskLibBlockTrackRename(DiskHandle h, const char *newDiskPath)
{
   if (h == nullptr || h->changeTracker == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   ChangeTracker *t = TrackerOf(h);
   DiskLibError err = Conv(ChangeTracker_Rename(t, newDiskPath));
   if (DISKLIB_SUCCEEDED(err)) {
      err = SetLeafTrackName(h, 0, t->fileName);
   }
   return err;
}

// Saves what DiskLibBlockTrackAfterCombine needs about the destination link, then starts the
// combine. The two calls form a pair around the merge and share state.
DiskLibError DiskLibBlockTrackBeforeCombine(DiskHandle h, uint32_t linkOffset, uint32_t numLinks,
                                            DiskLibBlockTrackCombine *state)
{
   // With dest and destTrackPath null, DiskLibBlockTrackAfterCombine can be called even when this
   // function fails early.
   memset(state, 0, sizeof *state);
   if (h == nullptr) {
      return DISKLIBERR_INVAL;
   }
   {
      Info info(h);
      uint32_t destOffset = linkOffset + (numLinks > 0 ? numLinks - 1 : 0);
      state->destOffset = destOffset;
      // An unreadable chain or an offset past its end is not reported here;
      // DiskLib_BlockTrackStartCombine makes the same checks and returns the error.
      if (info.ok() && (int32_t)destOffset < info.ci->numLinks) {
         const LinkInfo *dest = info.ci->links[destOffset];
         // Has to be noted now, because DiskLib_BlockTrackStartCombine may remove the link's
         // entry.
         state->destHadFile = HasName(dest->changeTrackPath);
         state->destTrackPath = ChangeTracker_FileName(dest->descriptorFileName);
      }
   }
   return DiskLib_BlockTrackStartCombine(h, linkOffset, numLinks, &state->dest);
}

// Ends the combine's tracking and releases what state holds. It has to run for a failed combine
// too, or the destination tracker and the path string would be left behind.
DiskLibError DiskLibBlockTrackAfterCombine(DiskHandle h, DiskLibBlockTrackCombine *state,
                                           DiskLibError result)
{
   bool ok = DISKLIB_SUCCEEDED(result);
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Remembered before dest is cleared, since the decision about the descriptor further down still
   // needs it.
   bool carried = state->dest != nullptr;
   if (carried) {
      err = DiskLib_BlockTrackEndCombine(h, ok, state->dest);
      state->dest = nullptr;
   }
   // The name is written only if the combine and its tracking both succeeded and the link had no
   // entry. A link that had one keeps it, because the entry is dropped only when no tracker is
   // carried.
   if (ok && carried && DISKLIB_SUCCEEDED(err) && !state->destHadFile) {
      err = SetLeafTrackName(h, state->destOffset, state->destTrackPath);
   }
   free(state->destTrackPath);
   state->destTrackPath = nullptr;
   // A failed combine outranks a tracking error: the caller gets result, and err is returned only
   // when the combine itself went well.
   return ok ? err : result;
}

}  // extern "C"
