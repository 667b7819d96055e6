/*
 * Carrying a disk's change-tracking file along with the disk: resizing
 * (re-blocking when the table would pass its type's limit), cloning from
 * an open tracker or from a file, merging one tracker's changes into
 * another, renaming, and the two steps of a combine.  Mirrors of tracking
 * files need a storage facility this host lacks: none is ever active.
 */
#include "disklib/changeTrackerInt.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "core/safeAlloc.h"
#include "core/scopeGuard.h"

namespace {

// The piece size bounds the memory used by a copy of any length. A file of 2,500,000 bytes goes
// through as pieces of 1048576, 1048576 and 402848 bytes.
constexpr size_t kCopyPiece = 1048576;

// Copies the whole source, whatever its current position, and leaves it open with its position
// moved; closing it stays with the caller. The destination is closed on each path once opened, but
// a failed copy leaves a partial file there, which CloneFD and ChangeTracker_EndCombine unlink
// themselves.
ChangeTrackerError CopyCtkFdToFile(const char *destination, FileIODescriptor *source)
{
   static const char fn[] = "ChangeTrackerCopyCtkFdToFile";
   CTKLOG(DISKLIB_LOG_VERBOSE, " %s: Start to copy CTK file from src FD to %s.\n", fn,
          destination);
   FileIODescriptor d;
   FileIO_Invalidate(&d);
   FileIOResult fr = FileIO_Open(&d, destination, FILEIO_ACCESS_WRITE,
                                 FILEIO_ACTION_CREATE_OR_TRUNCATE);
   if (fr != FILEIO_SUCCESS) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to open CTK file %s: %s.\n", fn, destination,
             FileIO_ErrorEnglish(fr));
      return CHANGETRACKER_NOTOPEN;
   }
   // The descriptor may belong to a live tracker that has been reading and writing epochs, so its
   // position can be anywhere. Without the rewind the copy would lack the header or the front of
   // the table.
   FileIO_Seek(source, 0, FILEIO_SEEK_BEGIN);
   std::vector<uint8_t> buffer(kCopyPiece);
   ChangeTrackerError err = CHANGETRACKER_OK;
   for (;;) {
      size_t got = 0;
      fr = FileIO_Read(source, buffer.data(), buffer.size(), &got);
      // End of file is not an error here. The last read may report it together with some bytes, so
      // these are written below before the loop tests for the end; testing first would cut the
      // tail off the table.
      if (fr != FILEIO_SUCCESS && fr != FILEIO_EOF) {
         CTKLOG(DISKLIB_LOG_WARNING, " %s: Read error: %s.\n", fn, FileIO_ErrorEnglish(fr));
         err = CHANGETRACKER_IO;
         break;
      }
      if (got > 0) {
         FileIOResult wr = FileIO_Write(&d, buffer.data(), got, nullptr);
         if (wr != FILEIO_SUCCESS) {
            CTKLOG(DISKLIB_LOG_WARNING, " %s: Write error: %s.\n", fn, FileIO_ErrorEnglish(wr));
            err = CHANGETRACKER_IO;
            break;
         }
      }
      if (fr == FILEIO_EOF || got == 0) {
         break;
      }
   }
   // A close can be the first call to report a lost write, so its failure fails the copy. An
   // earlier error is kept, as it is closer to the cause.
   fr = FileIO_Close(&d);
   if (fr != FILEIO_SUCCESS && err == CHANGETRACKER_OK) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to close CTK file %s: %s.\n", fn, destination,
             FileIO_ErrorEnglish(fr));
      err = CHANGETRACKER_IO;
   }
   if (err == CHANGETRACKER_OK) {
      CTKLOG(DISKLIB_LOG_VERBOSE, " %s: Completed to copy CTK file from src FD to %s.\n", fn,
             destination);
   }
   return err;
}

// Makes the new disk's tracking file from an open descriptor and opens it as a tracker. The caller
// keeps the source descriptor. On success *out holds the new tracker; on each failure it is NULL.
ChangeTrackerError CloneFD(uint64_t capacity, const char *newDiskPath, ChangeTracker **out,
                           FileIODescriptor *source)
{
   static const char fn[] = "ChangeTrackerCloneFD";
   *out = nullptr;
   norvane::FreePtr<char> dest(ChangeTracker_FileName(newDiskPath));
   if (File_Exists(dest.get())) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: clobbering leftover CTK file %s\n", fn, dest.get());
   }
   // ChangeTracker_CloneFile relies on this test: when it cannot open its source it still calls
   // here, and the invalid descriptor becomes CHANGETRACKER_INTERNAL. The test comes before the
   // create, so no destination file is made for a source that cannot be read.
   if (source == nullptr || !FileIO_IsValid(source)) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: invalid source CTK file descriptor.\n", fn);
      return CHANGETRACKER_INTERNAL;
   }
   if (DiskLib_CreateObjPosixClone(dest.get(), newDiskPath, true) != 0) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to create CTK file %s.\n", fn, dest.get());
      return CHANGETRACKER_NOTOPEN;
   }
   ChangeTrackerError err = CopyCtkFdToFile(dest.get(), source);
   if (err != CHANGETRACKER_OK) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to copy to CTK file %s.\n", fn, dest.get());
   } else {
      err = ChangeTracker_Open(dest.get(), newDiskPath, 0, capacity, false, out);
   }
   // The destination exists by now, so a failed copy or open has to take it away again. Otherwise
   // a partial table would stay under the name at which the new disk's tracking file is looked up.
   if (err != CHANGETRACKER_OK) {
      ChangeTrackerFree(*out);
      *out = nullptr;
      (void)FileDir_UnlinkPathIfExists(dest.get());
   }
   return err;
}

// Uses up the mirror: the file is moved to the new disk's tracking name, not copied, so it can
// serve one clone only. An error from here is not final, since ChangeTracker_CloneFile then falls
// back to copying the tracking file itself, and that copy truncates whatever a failed open left at
// the destination.
ChangeTrackerError CloneMirrorToCtk(const char *trackPath, const char *newDiskPath,
                                    uint64_t capacity, ChangeTracker **out)
{
   static const char fn[] = "ChangeTrackerCloneMirrorToCtk";
   norvane::FreePtr<char> mirror(ChangeTrackerSuffixedName(trackPath, "mirror"));
   if (!File_Exists(mirror.get())) {
      return CHANGETRACKER_INTERNAL;
   }
   norvane::FreePtr<char> dest(ChangeTracker_FileName(newDiskPath));
   CTKLOG(DISKLIB_LOG_INFO, "%s: Clone CTK file '%s' using the mirror file '%s'.\n", fn,
          trackPath, mirror.get());
   if (!File_MoveDurable(mirror.get(), dest.get())) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to move CTK mirror file %s -> %s.\n", fn,
             mirror.get(), dest.get());
      return CHANGETRACKER_RENAME;
   }
   return ChangeTracker_Open(dest.get(), newDiskPath, 0, capacity, false, out);
}

/* New entry i of a window is the latest of the r old entries it covers. */
ChangeTrackerError Reblock(ChangeTracker *t, uint64_t newBlockSize)
{
   // The division is exact because ChangeTracker_Resize only ever doubles the block size. Going
   // from 128 to 512 sectors gives r = 4, and old epochs 3, 0, 7, 5 become the single entry 7.
   // Taking the maximum means a query may report more sectors than were written, but does not miss
   // a write.
   uint32_t r = (uint32_t)(newBlockSize / t->blockSize);
   uint32_t n = t->blockCount;
   // One read of r windows shrinks to at most one window of new entries, which is what fresh can
   // hold. The table is rewritten in place: new entries go to w0 / r onward, which never passes
   // the part already read, so no old entry is overwritten before it is used.
   uint64_t span = (uint64_t)r * kCtkWindow;
   std::vector<uint32_t> old(span), fresh(kCtkWindow);
   uint64_t written = 0;
   ChangeTrackerError err = CHANGETRACKER_OK;
   for (uint64_t w0 = 0; err == CHANGETRACKER_OK && w0 < n; w0 += span) {
      uint32_t m = (uint32_t)std::min<uint64_t>(span, n - w0);
      // The last group may be incomplete, and the maximum below still looks at r entries. With n =
      // 10 and r = 4, count is 3 and the third group is entries 8 and 9 plus two zeros; without
      // the fill, epochs of the previous span would take part.
      std::fill(old.begin(), old.end(), 0u);
      err = ChangeTrackerReadEpochs(t, (uint32_t)w0, m, old.data());
      uint32_t count = (m + r - 1) / r;
      for (uint32_t i = 0; err == CHANGETRACKER_OK && i < count; i++) {
         fresh[i] = *std::max_element(old.begin() + (size_t)i * r, old.begin() + (size_t)(i + 1) * r);
      }
      if (err == CHANGETRACKER_OK) {
         err = ChangeTrackerWriteEpochs(t, (uint32_t)(w0 / r), count, fresh.data());
         written = w0 / r + count;
      }
   }
   std::vector<uint32_t> zeros(kCtkWindow, 0u);
   // The entries behind the shortened table still hold epochs of old blocks. With n = 10 and r =
   // 4, entries 0 to 2 are new and 3 to 9 are cleared here. If the disk grows to 5 new blocks,
   // entries 3 and 4 then start at epoch 0 and not with values of unrelated blocks.
   for (uint64_t z = written; err == CHANGETRACKER_OK && z < n; z += kCtkWindow) {
      uint32_t m = (uint32_t)std::min<uint64_t>(kCtkWindow, n - z);
      err = ChangeTrackerWriteEpochs(t, (uint32_t)z, m, zeros.data());
   }
   if (err != CHANGETRACKER_OK) {
      CTKLOG(DISKLIB_LOG_WARNING, " Reblocking change info failed: %s.\n",
             ChangeTracker_Err2String(err));
      return err;
   }
   CTKLOG(DISKLIB_LOG_INFO, " Resized change tracking block size from %ld to %ld\n",
          (long)t->blockSize, (long)newBlockSize);
   // Set only after the whole table is rewritten, since the code above divides by the old size.
   // The block count is still the old one on return; ChangeTracker_Resize recomputes it from the
   // new capacity.
   t->blockSize = newBlockSize;
   return CHANGETRACKER_OK;
}

}  // namespace

extern "C" {

// Fits an on-disk tracker to a new capacity. The order matters: marks are flushed under the old
// block size, the table is re-blocked if needed, and only then are the count, the file length and
// the header changed. A NULL tracker gives CHANGETRACKER_NOTRACKING.
ChangeTrackerError ChangeTracker_Resize(ChangeTracker *t, uint64_t capacity)
{
   static const char fn[] = "ChangeTracker_Resize";
   if (t == nullptr) {
      return CHANGETRACKER_NOTRACKING;
   }
   bool onDisk = t->fileName != nullptr && FileIO_IsValid(&t->fd);
   // Re-blocking works on the file's epochs and then drops the in-memory sets, so marks not
   // flushed by then would be lost.
   if (onDisk && !t->readOnly) {
      ChangeTrackerError err = ChangeTrackerFlushChangeInfo(t, false, true);
      if (err != CHANGETRACKER_OK) {
         return err;
      }
   }
   uint64_t limit = ChangeTrackerLimit(t->trackingType);
   uint64_t b = t->blockSize;
   // Picks the smallest doubling that fits, and never goes back to a smaller block when the disk
   // shrinks. Taking a limit of 1000 just for the arithmetic, 4096000 sectors with 128-sector
   // blocks give 4000, then 2000 at 256, then 1000 at 512, where the loop stops.
   while (capacity / (b * 8) > limit) {
      b *= 2;
   }
   if (!onDisk) {
      return CHANGETRACKER_OK;
   }
   if (b != t->blockSize) {
      ChangeTrackerError err = Reblock(t, b);
      if (err != CHANGETRACKER_OK) {
         return err;
      }
      /* The sets count old blocks; what they hold is in the file now. */
      for (ChangeSet *s = t->changeSets; s != nullptr;) {
         ChangeSet *next = s->next;
         ChangeTracker_FreeChangeSet(s);
         s = next;
      }
      // The list must not keep pointers to the freed sets. ChangeTrackerEnsureFreshSet at the end
      // works from this empty list, after the new block size and count are in place.
      t->changeSets = nullptr;
   }
   t->capacity = capacity;
   for (ChangeSet *s = t->changeSets; s != nullptr; s = s->next) {
      s->capacity = capacity;
   }
   // The resize takes an epoch of its own: from 7, all three fields become 8, and the header
   // written below records the new state.
   t->currentEpoch++;
   t->flushedEpoch = t->currentEpoch;
   t->lastChangeEpoch = (int32_t)t->currentEpoch;
   // Rounds up so that a partial last block is tracked too. 1000 sectors in blocks of 128 give 8
   // blocks, the last covering only 104 sectors.
   t->blockCount = (uint32_t)((capacity + t->blockSize - 1) / t->blockSize);
   // Keeps the rule that the file is exactly the header plus four bytes per block, whether the
   // table grew or shrank; 8 blocks make 544 bytes. The header follows only once the length is
   // right, with state 0 because the tracker stays open.
   if (!FileIO_Truncate(&t->fd, CHANGETRACKER_HEADER_SIZE + 4ull * t->blockCount)) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Could not extend tracking info to %d; invalidating.\n",
             fn, (int)t->blockCount);
      return CHANGETRACKER_IO;
   }
   ChangeTrackerError err = ChangeTrackerWriteHeader(t, 0);
   if (err == CHANGETRACKER_OK) {
      err = ChangeTrackerEnsureFreshSet(t);
   }
   return err;
}

// The copy is taken from the file, so marks still in memory are flushed first or the clone would
// miss them. The tracker must not be NULL and stays open, though its descriptor's position moves.
ChangeTrackerError ChangeTracker_Clone(ChangeTracker *t, const char *newDiskPath,
                                       ChangeTracker **out)
{
   CTKLOG(DISKLIB_LOG_INFO, "%s: Clone CTK file '%s'.\n", "ChangeTracker_Clone",
          t->fileName != nullptr ? t->fileName : "");
   if (!t->readOnly && t->fileName != nullptr && FileIO_IsValid(&t->fd)) {
      ChangeTrackerError err = ChangeTrackerFlushChangeInfo(t, false, true);
      if (err != CHANGETRACKER_OK) {
         return err;
      }
   }
   return CloneFD(t->capacity, newDiskPath, out, &t->fd);
}

ChangeTrackerError ChangeTracker_CloneFile(const char *trackPath, uint64_t capacity,
                                           const char *newDiskPath, ChangeTracker **out)
{
   static const char fn[] = "ChangeTracker_CloneFile";
   *out = nullptr;
   if (trackPath == nullptr) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: No CTK file name specified.\n", fn);
      return CHANGETRACKER_INTERNAL;
   }
   CTKLOG(DISKLIB_LOG_INFO, "%s: Clone CTK file '%s'.\n", fn, trackPath);
   // A mirror, if there is one, is preferred, and the tracking file is then not read at all. Each
   // error, including the plain absence of a mirror, leads on to the copy below.
   if (CloneMirrorToCtk(trackPath, newDiskPath, capacity, out) == CHANGETRACKER_OK) {
      return CHANGETRACKER_OK;
   }
   FileIODescriptor src;
   FileIO_Invalidate(&src);
   if (FileIO_Open(&src, trackPath, FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING) !=
       FILEIO_SUCCESS) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to open source CTK file %s.\n", fn, trackPath);
   }
   ChangeTrackerError err = CloneFD(capacity, newDiskPath, out, &src);
   if (FileIO_IsValid(&src)) {
      FileIO_Close(&src);
   }
   return err;
}

// Computes what changed in the source since the given epoch and passes it through the destination
// as a change set of its own, which is pushed and then removed again. Both trackers must be
// non-NULL.
ChangeTrackerError ChangeTracker_Merge(ChangeTracker *s, uint32_t epoch, ChangeTracker *d)
{
   static const char fn[] = "ChangeTracker_Merge";
   ChangeSet *set = nullptr;
   ChangeTrackerError err = ChangeTracker_ComputeChanges(s, s->changeUUID, epoch, &set);
   if (err != CHANGETRACKER_OK) {
      CTKLOG(DISKLIB_LOG_WARNING, "%s: Could not compute changes from %d to %d: %s.\n", fn,
             (int)epoch, (int)s->flushedEpoch, ChangeTracker_Err2String(err));
      return err;
   }
   CTKLOG(DISKLIB_LOG_INFO, " ChangeTracker_Merge: Merging %u changes.\n", set->changedBlocks);
   // The set carries epochs of the source's history, which mean nothing in the destination's, so
   // it is relabelled. If the destination is at epoch 12, the set starts at 12 whatever epoch was
   // asked of the source.
   set->startEpoch = d->currentEpoch;
   set->accumulated = 0;
   set->endEpoch = 0;
   // Remembered before the push, because the set is then in the destination's hands and the
   // removal needs this start epoch to find it. If the push fails, the set still belongs to this
   // function and is freed here.
   uint32_t pushed = set->startEpoch;
   err = ChangeTracker_NewChangeSet(d, set, nullptr, nullptr);
   if (err != CHANGETRACKER_OK) {
      CTKLOG(DISKLIB_LOG_WARNING, " Could not apply merged changes to destination disk: %s.\n",
             ChangeTracker_Err2String(err));
      ChangeTracker_FreeChangeSet(set);
      return err;
   }
   return ChangeTracker_RemoveChangeSet(d, d->changeUUID, pushed);
}

// Moves the tracking file to the name that goes with the new disk path. The file is closed for the
// move and reopened afterwards, in the mode the tracker had. A NULL or memory-only tracker has
// nothing to move and counts as success.
ChangeTrackerError ChangeTracker_Rename(ChangeTracker *t, const char *newDiskPath)
{
   static const char fn[] = "ChangeTracker_Rename";
   if (t == nullptr || t->fileName == nullptr) {
      return CHANGETRACKER_OK;
   }
   ChangeTracker_UnMirror(t, true);
   char *newName = ChangeTracker_FileName(newDiskPath);
   if (File_Exists(newName)) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: clobbering leftover CTK file %s\n", fn, newName);
   }
   uint32_t access = t->readOnly ? FILEIO_ACCESS_READ : FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
   bool wasOpen = FileIO_IsValid(&t->fd);
   // If the close fails nothing has been moved yet, so the old name is opened again and the
   // tracker keeps its old file name.
   if (wasOpen && FileIO_Close(&t->fd) != FILEIO_SUCCESS) {
      FileIO_Open(&t->fd, t->fileName, access, FILEIO_ACTION_OPEN_EXISTING);
      free(newName);
      return CHANGETRACKER_RENAME;
   }
   ChangeTrackerError err = CHANGETRACKER_OK;
   // On success the tracker takes ownership of newName; on failure it is freed and fileName stays
   // as it was. The reopen below can therefore use fileName in both cases and gets the file where
   // it really is.
   if (File_MoveDurable(t->fileName, newName)) {
      free(t->fileName);
      t->fileName = newName;
   } else {
      free(newName);
      err = CHANGETRACKER_RENAME;
   }
   if (wasOpen && FileIO_Open(&t->fd, t->fileName, access, FILEIO_ACTION_OPEN_EXISTING) !=
                     FILEIO_SUCCESS &&
       err == CHANGETRACKER_OK) {
      err = CHANGETRACKER_RENAME;
   }
   return err;
}

// Prepares tracking for the disk that receives a combine. A NULL *out with CHANGETRACKER_OK is a
// normal result, meaning the destination is not tracked, and ChangeTracker_EndCombine accepts it.
// If the source has no tracking file, one left at the destination is removed.
ChangeTrackerError ChangeTracker_StartCombine(ChangeTracker *t, const char *destPath,
                                              bool destSupportsTracking, bool destHasFile,
                                              ChangeTracker **out)
{
   *out = nullptr;
   norvane::FreePtr<char> name(ChangeTracker_FileName(destPath));
   if (t != nullptr && t->fileName != nullptr) {
      if (destHasFile) {
         return ChangeTracker_Open(name.get(), destPath, 0, t->capacity, false, out);
      }
      if (destSupportsTracking) {
         // The new tracker takes the source's capacity, block size and type, so both tables have
         // the same layout.
         return ChangeTrackerInitInternal(name.get(), destPath, t->capacity, t->blockSize,
                                          t->trackingType, out);
      }
      return CHANGETRACKER_OK;
   }
   (void)FileDir_UnlinkPathIfExists(name.get());
   return CHANGETRACKER_OK;
}

// Finishes a combine and always consumes x, which the caller must not use again. On success the
// source's tracking file replaces the destination's, by way of a temporary copy that is renamed
// into place. If the combine failed or the source is untracked, x is only released and the result
// is CHANGETRACKER_OK.
ChangeTrackerError ChangeTracker_EndCombine(ChangeTracker *x, ChangeTracker *t, bool succeeded)
{
   static const char fn[] = "ChangeTracker_EndCombine";
   CTKLOG(DISKLIB_LOG_INFO, " %s()\n", fn);
   if (x == nullptr) {
      return CHANGETRACKER_OK;
   }
   ChangeTracker_UnMirror(x, false);
   // The file behind this descriptor is unlinked and replaced below, so it is closed first.
   if (FileIO_IsValid(&x->fd)) {
      FileIO_Close(&x->fd);
   }
   if (!succeeded || t == nullptr || t->fileName == nullptr) {
      ChangeTrackerFree(x);
      return CHANGETRACKER_OK;
   }
   std::string dest = x->fileName;
   std::string tmp = ChangeTrackerTmpName(x->fileName);
   ChangeTrackerError err = CHANGETRACKER_OK;
   if (DiskLib_CreateObjPosixClone(tmp.c_str(), dest.c_str(), true) != 0) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to create CTK file %s.\n", fn, tmp.c_str());
      err = CHANGETRACKER_NOTOPEN;
   }
   // The old destination file goes away before the copy is made. A failure after this point leaves
   // the destination with no tracking file, as the temporary one is removed at the end too.
   if (err == CHANGETRACKER_OK) {
      (void)FileDir_UnlinkPathIfExists(dest.c_str());
      CTKLOG(DISKLIB_LOG_INFO, " Unlinked %s, tmp file: %s\n", dest.c_str(), tmp.c_str());
      FileIODescriptor src;
      FileIO_Invalidate(&src);
      FileIOResult fr =
         FileIO_Open(&src, t->fileName, FILEIO_ACCESS_READ, FILEIO_ACTION_OPEN_EXISTING);
      if (fr != FILEIO_SUCCESS) {
         CTKLOG(DISKLIB_LOG_WARNING, " %s: Unable to open '%s' CTK file for read access: %s.\n",
                "ChangeTrackerCopyCtkFile", t->fileName, FileIO_ErrorEnglish(fr));
         err = CHANGETRACKER_NOTOPEN;
      } else {
         err = CopyCtkFdToFile(tmp.c_str(), &src);
         if (err != CHANGETRACKER_OK) {
            CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to copy to CTK file '%s' from '%s': %s.\n",
                   "ChangeTrackerCopyCtkFile", tmp.c_str(), t->fileName,
                   ChangeTracker_Err2String(err));
         }
         fr = FileIO_Close(&src);
         if (fr != FILEIO_SUCCESS && err == CHANGETRACKER_OK) {
            CTKLOG(DISKLIB_LOG_WARNING, " %s: Unable to close '%s' CTK file: %s.\n",
                   "ChangeTrackerCopyCtkFile", t->fileName, FileIO_ErrorEnglish(fr));
            err = CHANGETRACKER_IO;
         }
         if (err == CHANGETRACKER_OK) {
            CTKLOG(DISKLIB_LOG_INFO, " %s: Copy CTK file %s to %s completed.\n",
                   "ChangeTrackerCopyCtkFile", t->fileName, tmp.c_str());
         }
      }
   }
   if (err == CHANGETRACKER_OK) {
      CTKLOG(DISKLIB_LOG_INFO, " resuming %s\n", tmp.c_str());
      ChangeTracker *y = nullptr;
      err = ChangeTracker_Open(tmp.c_str(), dest.c_str(), 0, t->capacity, false, &y);
      if (err == CHANGETRACKER_OK) {
         // The copied header has state 0 if the source is still open for writing. State 1 is
         // written here, or the next writable open would take the file for unclean and start a new
         // history with every block at epoch 0.
         err = ChangeTrackerWriteHeader(y, CHANGETRACKER_FLAG_CLEAN);
         ChangeTrackerFree(y);
      }
   }
   if (err == CHANGETRACKER_OK) {
      CTKLOG(DISKLIB_LOG_INFO, " %s: Renaming %s to %s\n", fn, tmp.c_str(), dest.c_str());
      // The rename comes last, so the final name only ever receives a complete copy whose header
      // is already marked closed.
      if (!File_MoveDurable(tmp.c_str(), dest.c_str())) {
         CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to rename %s to %s.\n", fn, tmp.c_str(),
                dest.c_str());
         err = CHANGETRACKER_NOTOPEN;
      }
   }
   // After a successful rename the temporary name no longer exists and this does nothing; after a
   // failure it removes the partial copy.
   CTKLOG(DISKLIB_LOG_INFO, " %s: Attempting to unlink %s\n", fn, tmp.c_str());
   (void)FileDir_UnlinkPathIfExists(tmp.c_str());
   ChangeTrackerFree(x);
   return err;
}

// Cannot succeed on this host: it creates and opens the mirror file, then removes it and returns
// an error. CHANGETRACKER_CREATEMIRROR means the file itself could be made and opened.
ChangeTrackerError ChangeTracker_Mirror(ChangeTracker *t)
{
   static const char fn[] = "ChangeTracker_Mirror";
   if (t == nullptr || t->fileName == nullptr) {
      return CHANGETRACKER_NOTRACKING;
   }
   norvane::FreePtr<char> mirror(ChangeTrackerSuffixedName(t->fileName, "mirror"));
   CTKLOG(DISKLIB_LOG_INFO, " %s: Mirroring tracking info file (%s -> %s).\n", fn, t->fileName,
          mirror.get());
   ChangeTrackerError err = CHANGETRACKER_CREATEMIRROR;
   if (DiskLib_CreateObjPosixClone(mirror.get(), t->fileName, true) != 0) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to create CTK file %s.\n", fn, mirror.get());
      return CHANGETRACKER_NOTOPEN;
   }
   FileIODescriptor m;
   FileIO_Invalidate(&m);
   if (FileIO_Open(&m, mirror.get(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                   FILEIO_ACTION_OPEN_EXISTING) != FILEIO_SUCCESS) {
      CTKLOG(DISKLIB_LOG_WARNING, "%s: Failed to open the mirror file %s. Destroying it.\n", fn,
             mirror.get());
      err = CHANGETRACKER_NOTOPEN;
   } else {
      /* The mirror node needs the hypervisor kernel's storage stack. */
      CTKLOG(DISKLIB_LOG_WARNING, "%s: Failed to create mirror node.\n", fn);
      FileIO_Close(&m);
   }
   // The file has to go, because ChangeTracker_CloneFile takes whatever lies under the mirror name
   // as a usable copy. A failure to remove it is only logged and does not change the result.
   if (FileDir_UnlinkPathIfExists(mirror.get()) != FILEIO_SUCCESS) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to close and unlink mirror file %s: %s.\n", fn,
             mirror.get(), strerror(errno));
   }
   return err;
}

// With no mirror ever active there is nothing to detach, so ChangeTracker_Rename and
// ChangeTracker_EndCombine can call this unconditionally and ignore the result.
ChangeTrackerError ChangeTracker_UnMirror(ChangeTracker *t, bool deleteMirror)
{
   (void)t;
   (void)deleteMirror;
   return CHANGETRACKER_OK;
}

// There is no mirror copy to report on, so the answer is an error for each tracker, NULL included.
ChangeTrackerError ChangeTracker_MirrorCopyStatus(ChangeTracker *t)
{
   (void)t;
   return CHANGETRACKER_INTERNAL;
}

}  // extern "C"
