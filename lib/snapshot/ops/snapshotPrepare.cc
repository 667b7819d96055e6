/*
 * The VM process's preparation of its open disks before a take: for every
 * persistent disk a future child name, the disk's IO filters and its block
 * tracking, each reporting asynchronously through the disk library.
 *
 * One context counts 3 x expected completions and hands the prepared
 * names to the caller's completion function exactly once, from whichever
 * callback completes the count (possibly before Snapshot_PrepareTake
 * returns); the context is then freed.  A synchronous failure at disk i
 * lowers the expected count to i + 1.  A disk-library call that answers
 * anything but ASYNC has not called its completion: the answer is
 * delivered here instead, so every record is counted once.
 *
 * A back end that cannot prepare children answers NOTSUPPORTED: the name
 * is dropped and the take later names the child itself.  The creation
 * parameters of each disk live in the context until it completes, since
 * the child's preparation may finish after it was started.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/create/diskLibCreateNative.h"
#include "disklib/tracking/diskLibSnapshotNotify.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "log/log.h"
#include "core/panic.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

using snapshotint::kOk;

// Prepares each disk by handing three records, for child, filter and block tracking, to one shared
// completion callback, which tallies them in this context. Both entry points read the
// configuration, create the context and run the per-disk branch function. Whatever that function
// cannot leave to the disk library it passes to the same callback itself, so success, skip and
// failure take one path. The first error recorded decides whether the prepared names reach the
// caller or are unlinked. The callback that completes the three counters frees the context, so
// code that has delivered a record must not assume the context still exists.
struct SnapshotPrepareContext {
   // Completions awaited per kind, not in total: with 4 disks it starts at 4 and the context ends
   // when all three counters reach 4. A synchronous failure at index 1 lowers it to 2, because
   // disks 2 and 3 will never create records.
   int32_t expected;
   int32_t numDisks;
   // One heap string per disk, indexed like the disks and owned here until Finish hands it over.
   // Null means that no child was prepared for that disk.
   std::vector<char *> names;
   SnapshotPrepareProgressFn progress;
   void *progressData;
   SnapshotPrepareDoneFn done;
   int32_t diskDone = 0;
   int32_t filterDone = 0;
   int32_t trackDone = 0;
   void *doneData;
   SnapshotError error = {0, 0};
   // The latest progress of each disk. The child and filter records of one disk write the same
   // slot.
   std::vector<uint64_t> position;
   std::vector<uint64_t> maximum;
   std::vector<DiskLibCreateParam> params;

   ~SnapshotPrepareContext()
   {
      for (DiskLibCreateParam &p : params) {
         DiskLib_FreeCreateParam(&p);
      }
   }
};

namespace {

// The values double as indexes into the records array of SnapshotPrepareDiskBranch, which casts 0
// to 2 to this type, so they must stay consecutive from zero.
enum PrepareKind { kChild = 0, kFilter = 1, kBlockTrack = 2 };

// The callback data of a single completion. SnapshotPrepareTakeDoneCB deletes it, so a record may
// be delivered only once and not touched afterwards.
struct PrepareRecord {
   SnapshotPrepareContext *context;
   int32_t disk;
   PrepareKind kind;
};

#define PREPARE_DEBUG(level, ...) Log_Level(LOG_ROUTE(LOG_MODULE_SNAPSHOT, level), __VA_ARGS__)

// Clearing the slot after the free makes a second call for the same disk harmless, which Finish
// relies on.
void DropName(SnapshotPrepareContext *c, int32_t i)
{
   free(c->names[(size_t)i]);
   c->names[(size_t)i] = nullptr;
}

/* The prepared children go again; the walk ends at the first disk
 * without one (see the module comment of the take). */
void DeletePrepared(SnapshotPrepareContext *c)
{
   for (int32_t i = 0; i < c->numDisks; i++) {
      if (c->names[(size_t)i] == nullptr) {
         break;
      }
      DiskLib_Unlink(c->names[(size_t)i], nullptr);
      DropName(c, i);
   }
}

// Runs once, when the last awaited record has been counted. It deletes the context, so its caller
// must not use it afterwards.
void Finish(SnapshotPrepareContext *c)
{
   static const char fn[] = "SnapshotPrepareTakeDoneCB";
   char **names = nullptr;
   if (c->error.code != SNAPSHOT_SUCCESS) {
      // The unlinking needs the names, so it comes first; the loop after it frees whatever names
      // the walk did not reach.
      DeletePrepared(c);
      for (int32_t i = 0; i < c->numDisks; i++) {
         DropName(c, i);
      }
   } else if (c->numDisks > 0) {
      // The strings move to the new array and the slots are cleared, leaving the completion
      // function to own both. Indexes are kept: with three disks of which the second was skipped,
      // it gets {a, null, c} and a count of 3.
      names = (char **)calloc((size_t)c->numDisks, sizeof *names);
      for (int32_t i = 0; i < c->numDisks; i++) {
         names[i] = c->names[(size_t)i];
         c->names[(size_t)i] = nullptr;
      }
   }
   Log("SNAPSHOT: %s: Prepare phase complete (%s).\n", fn, Snapshot_Err2String(c->error));
   // On failure the caller gets a null array and a count of 0 along with the error. The context is
   // still alive during this call and is deleted only after it.
   c->done(c->doneData, names, names != nullptr ? c->numDisks : 0, c->error.code,
           c->error.subError);
   delete c;
}

}  // namespace

extern "C" {

// Called by the disk library for asynchronous completions and directly by
// SnapshotPrepareDiskBranch for everything else. It counts the record whatever its result, since
// an uncounted failure would keep the context from ever finishing.
void SnapshotPrepareTakeDoneCB(void *data, uint64_t unused, DiskLibError result)
{
   static const char fn[] = "SnapshotPrepareTakeDoneCB";
   (void)unused;
   PrepareRecord *r = static_cast<PrepareRecord *>(data);
   SnapshotPrepareContext *c = r->context;
   int32_t i = r->disk;
   int32_t *counter = r->kind == kChild    ? &c->diskDone
                      : r->kind == kFilter ? &c->filterDone
                                           : &c->trackDone;
   (*counter)++;
   // This points into the context's own string, so the messages below must be logged before
   // DropName frees it.
   const char *name = r->kind == kChild && c->names[(size_t)i] != nullptr ? c->names[(size_t)i]
                                                                            : "NA";
   PREPARE_DEBUG(8,
                 "SNAPSHOT: %s: Called - disk Name: %s, diskPrepDoneCBCnt: %d "
                 "filtPrepDoneCBCnt:%d blkTrkDoneCBCnt: %d expectedDoneCBCnt: %d "
                 "numDisks: %d\n",
                 fn, name, c->diskDone, c->filterDone, c->trackDone, c->expected, c->numDisks);
   // The low byte holds the error code; the full value is kept for the error reported to the
   // caller.
   uint32_t code = (uint32_t)(result & 0xff);
   if (code != DISKLIBERR_SUCCESS) {
      // Only a child may be unsupported without failing the take. The same answer from a filter or
      // block-track record counts as an error.
      if (r->kind == kChild &&
          (code == DISKLIBERR_NOTSUPPORTED || code == DISKLIBERR_UNSUPPORTEDFEATURE)) {
         PREPARE_DEBUG(8, "SNAPSHOT: %s: Prepare Child is not supported on %s\n", fn, name);
         DropName(c, i);
      } else {
         if (r->kind == kChild) {
            Log("SNAPSHOT: %s: Failed to prepare disk %s.\n", fn, name);
            DropName(c, i);
         } else if (r->kind == kFilter) {
            Log("SNAPSHOT: %s: Failed to prepare filter.\n", fn);
         } else {
            Log("SNAPSHOT: %s: Failed to prepare block track.\n", fn);
         }
         // The first failure wins; later ones are only logged.
         if (c->error.code == SNAPSHOT_SUCCESS) {
            c->error = SnapshotMakeDiskLibError(result);
         }
      }
   }
   delete r;
   // All three counters must match, because the kinds can complete in any order. After a
   // synchronous failure, earlier disks may still be pending, and then the last of their callbacks
   // gets here instead.
   if (c->diskDone == c->expected && c->filterDone == c->expected &&
       c->trackDone == c->expected) {
      Finish(c);
   }
}

bool SnapshotPrepareTakeProgress(void *data, uint64_t position, uint64_t maximum)
{
   PrepareRecord *r = static_cast<PrepareRecord *>(data);
   SnapshotPrepareContext *c = r->context;
   // Once any disk has failed, the answer is false and the caller's progress function is no longer
   // called.
   if (c->error.code != SNAPSHOT_SUCCESS) {
      return false;
   }
   c->position[(size_t)r->disk] = position;
   c->maximum[(size_t)r->disk] = maximum;
   if (c->progress == nullptr) {
      return true;
   }
   // The caller sees one sum over all disks. If disk 0 stands at 30 of 100 and disk 1 has not
   // reported, it gets 30 of 100; when disk 1 reports 10 of 50, it gets 40 of 150, so the maximum
   // can grow on the way.
   uint64_t pos = 0;
   uint64_t max = 0;
   for (size_t k = 0; k < c->position.size(); k++) {
      pos += c->position[k];
      max += c->maximum[k];
   }
   return c->progress(c->progressData, pos, max);
}

SnapshotPrepareContext *SnapshotPrepareContextCreate(int32_t numDisks,
                                                     SnapshotPrepareProgressFn progress,
                                                     void *progressData,
                                                     SnapshotPrepareDoneFn done, void *doneData)
{
   // The fields without an initializer hold no defined value until they are assigned below.
   SnapshotPrepareContext *c = new SnapshotPrepareContext;
   c->expected = numDisks;
   c->numDisks = numDisks;
   c->names.assign((size_t)numDisks, nullptr);
   c->progress = progress;
   c->progressData = progressData;
   c->done = done;
   c->doneData = doneData;
   c->position.assign((size_t)numDisks, 0);
   c->maximum.assign((size_t)numDisks, 0);
   // Sized once and not resized later, so the pointers to elements given to the disk library stay
   // valid. The entries are zeroed because the destructor passes every one to
   // DiskLib_FreeCreateParam, including those of disks that were skipped.
   c->params.resize((size_t)numDisks);
   for (DiskLibCreateParam &p : c->params) {
      memset(&p, 0, sizeof p);
   }
   return c;
}

// Creates the three records for one disk and sees that each is delivered. It returns SUCCESS for a
// disk with nothing to prepare, ASYNC once the preparation was started, and otherwise the error
// that must stop the caller's loop.
DiskLibError SnapshotPrepareDiskBranch(SnapshotPrepareContext *c, SnapshotConfigInfo *info,
                                       int32_t index, SnapshotDiskInfo *disk, uint32_t options,
                                       SnapshotOpenDiskFn openDisk, void *callerData,
                                       bool allowIndependent)
{
   static const char fn[] = "SnapshotPrepareDiskBranch";
   PrepareRecord *records[3];
   for (int k = 0; k < 3; k++) {
      records[k] = new PrepareRecord{c, index, (PrepareKind)k};
   }
   DiskLibError result = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   // Mode 1 counts only for Snapshot_PrepareDiskBranch, which passes true for allowIndependent. A
   // disk left out here keeps the SUCCESS result, and its records are delivered with it.
   bool prepared = disk->mode == 0 || (allowIndependent && disk->mode == 1);
   DiskHandle handle = nullptr;
   if (prepared) {
      PREPARE_DEBUG(11, "SNAPSHOT: %s: Preparing disk %s branch.\n", fn,
                    snapshotint::Str(disk->node));
      char *workingDir = SnapshotConfigGetWorkingDir(info);
      c->names[(size_t)index] =
         SnapshotNewDiskName(disk->fileName, workingDir, info->fileSearchPath, info->vmPath,
                             false, false, info->redoNotWithParent, 0);
      free(workingDir);
      handle = disk->node != nullptr ? openDisk(callerData, disk->node) : nullptr;
      if (handle == nullptr) {
         // The match ignores case and looks at six characters, so "NVDIMM0:1" passes. The result
         // stays SUCCESS, and the disk finishes without a name.
         if (disk->node != nullptr && strncasecmp(disk->node, "nvdimm", 6) == 0) {
            Log("SNAPSHOT: %s: Disk '%s' is actually an NVDIMM. Faking the prepare phase for "
                "that.\n",
                fn, disk->node);
            DropName(c, index);
         } else {
            Log("SNAPSHOT: %s: Disk '%s' is currently not opened, failing snapshot prepare.\n",
                fn, snapshotint::Str(disk->node));
            // The count must be lowered before the records are delivered below; otherwise the
            // counters could never reach it.
            c->expected = index + 1;
            result = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
         }
         prepared = false;
      }
   }
   DiskLibCreateParam *param = &c->params[(size_t)index];
   if (prepared) {
      result = DiskLib_CreateCreateParam(handle, snapshotint::Str(c->names[(size_t)index]),
                                         param);
      if ((result & 0xff) != DISKLIBERR_SUCCESS) {
         Log("SNAPSHOT: %s: Create param failed with error for %s (%s)\n", fn,
             snapshotint::Str(disk->node), DiskLib_Err2String(result));
         c->expected = index + 1;
         prepared = false;
      } else {
         if (param->nativeSnapshotCapable) {
            param->createFlags |= DISKLIB_CREATEFLAG_NATIVE_CHILD;
         }
         // Snapshot_PrepareDiskBranch passes options 0, so only a whole take can set this flag.
         if ((options & SNAPSHOT_TAKE_EXTRA_REDO) != 0) {
            param->createFlags |= 0x10u;
         }
      }
   }
   // Delivering the third record may free the context, so only the local result is used after the
   // loop.
   if (!prepared) {
      for (PrepareRecord *r : records) {
         SnapshotPrepareTakeDoneCB(r, 0, result);
      }
      return result;
   }
   /* Each call that does not answer ASYNC has not called its completion. */
   DiskLibError child = DiskLib_PrepareChild(handle, param, SnapshotPrepareTakeDoneCB,
                                             records[kChild], SnapshotPrepareTakeProgress,
                                             records[kChild]);
   if ((child & 0xff) != DISKLIBERR_ASYNC) {
      SnapshotPrepareTakeDoneCB(records[kChild], 0, child);
   }
   // The block-track record is still undelivered here, which keeps the context and its creation
   // parameters alive even if the child has already completed.
   DiskLibError filter = DiskLib_NotifySnapshotPrepare(handle, SnapshotPrepareTakeDoneCB,
                                                       records[kFilter],
                                                       SnapshotPrepareTakeProgress,
                                                       records[kFilter]);
   if ((filter & 0xff) != DISKLIBERR_ASYNC) {
      SnapshotPrepareTakeDoneCB(records[kFilter], 0, filter);
   }
   /* Block tracking has nothing to prepare on these back ends: it
    * completes at once, as the disk library's own answer would. */
   SnapshotPrepareTakeDoneCB(records[kBlockTrack], 0, DiskLib_MakeError(DISKLIBERR_SUCCESS, 0));
   // ASYNC is returned even when the child or filter failed at once. That error is already in the
   // context and the expected count was not lowered, so the loop must still go through the
   // remaining disks.
   result = DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
   PREPARE_DEBUG(11, "SNAPSHOT: %s: Finished preparing disk %s branch, result=%u %s.\n", fn,
                 snapshotint::Str(disk->node), (unsigned)(result & 0xff),
                 DiskLib_Err2String(result));
   return result;
}

void Snapshot_PrepareTake(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                          uint32_t options, void *callerData, SnapshotOpenDiskFn openDisk,
                          SnapshotPrepareProgressFn progress, void *progressData,
                          SnapshotPrepareDoneFn done, void *doneData)
{
   static const char fn[] = "Snapshot_PrepareTake";
   VERIFY(SnapshotConfigMode());
   VERIFY(openDisk != nullptr && done != nullptr);
   norvane::OwnedSnapshotInfo info;
   SnapshotError err = SnapshotConfigInfoRead(cfgPath, klState, ring, true, 1, norvane::Out(info));
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to read snapshot config info for '%s', %s ", fn,
          snapshotint::Str(cfgPath), Snapshot_Err2String(err));
      done(doneData, nullptr, 0, err.code, err.subError);
      return;
   }
   err = SnapshotConfigInfoExpand(info.get(), true, true);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to expand current state for '%s', %s ", fn,
          snapshotint::Str(cfgPath), Snapshot_Err2String(err));
      info.reset();
      done(doneData, nullptr, 0, err.code, err.subError);
      return;
   }
   if (progress != nullptr) {
      progress(progressData, 0, 100);
   }
   int32_t numDisks = info->currentState->numDisks;
   // With no disks there would be no record to complete the count, so the completion function has
   // to be called from here.
   if (numDisks == 0) {
      Log("SNAPSHOT: %s: No disks attached, skipping prepare phase.\n", fn);
      info.reset();
      done(doneData, nullptr, 0, SNAPSHOT_SUCCESS, 0);
      return;
   }
   SnapshotPrepareContext *c =
      SnapshotPrepareContextCreate(numDisks, progress, progressData, done, doneData);
   PREPARE_DEBUG(10, "SNAPSHOT: %s: Preparing disks for branch.\n", fn);
   // The bound is the local count, not the context's, because the context may be freed during the
   // last iteration.
   for (int32_t i = 0; i < numDisks; i++) {
      DiskLibError r = SnapshotPrepareDiskBranch(c, info.get(), i, &info->currentState->disks[i],
                                                 options, openDisk, callerData, false);
      uint32_t code = (uint32_t)(r & 0xff);
      if (code != DISKLIBERR_SUCCESS && code != DISKLIBERR_ASYNC) {
         break;   /* the context may be gone: it completed with this disk */
      }
   }
   PREPARE_DEBUG(10, "SNAPSHOT: %s: Finished preparing disks for branch.\n", fn);
}

void Snapshot_PrepareDiskBranch(const char *deviceName, const char *cfgPath,
                                KeyLocatorState *klState, KeySafeUserRing *ring,
                                SnapshotOpenDiskFn openDisk, SnapshotPrepareProgressFn progress,
                                void *progressData, SnapshotPrepareDoneFn done, void *doneData)
{
   static const char fn[] = "Snapshot_PrepareDiskBranch";
   VERIFY(SnapshotConfigMode());
   VERIFY(openDisk != nullptr && done != nullptr);
   norvane::OwnedSnapshotInfo info;
   SnapshotDiskInfo *disk = nullptr;
   SnapshotError err =
      SnapshotGetCurrentDiskState(cfgPath, klState, ring, deviceName, 1, norvane::Out(info), &disk);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: Failed to get a disk configuration for '%s': %s ", fn,
          snapshotint::Str(deviceName), Snapshot_Err2String(err));
      done(doneData, nullptr, 0, err.code, err.subError);
      return;
   }
   err = SnapshotCheckDiskStateForBranch(disk);
   if (!SnapshotIsSuccess(err)) {
      info.reset();
      done(doneData, nullptr, 0, err.code, err.subError);
      return;
   }
   if (progress != nullptr) {
      progress(progressData, 0, 100);
   }
   SnapshotPrepareContext *c =
      SnapshotPrepareContextCreate(1, progress, progressData, done, doneData);
   // The result can be ignored because any error reaches the completion function through the
   // context. The opener gets doneData, as this entry point has no separate caller data.
   SnapshotPrepareDiskBranch(c, info.get(), 0, disk, 0, openDisk, doneData, true);
}

}  // extern "C"
