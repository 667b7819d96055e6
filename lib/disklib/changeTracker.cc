/*
 * The change tracker: creating and opening the tracking file, marking
 * writes, flushing them as epochs, change sets and change queries.  The
 * file format and its clean/unclean rule are in changeTracker.h.
 *
 * Epochs: a new file starts at current epoch 1; a writable open starts a
 * change set at the stored epoch E (current E + 1, flushed E); a flush
 * stores the current epoch for every block marked in the sets that start
 * at or above the flushed epoch, then makes the current epoch the flushed
 * one.  So a block changed since epoch e has a stored epoch above e, or is
 * marked in a set still in memory that starts at or above e.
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
#include "file/fileIOVectored.h"
#include "text/msgList.h"
#include "core/safeAlloc.h"
#include "uuid/uuid.h"

namespace {

// Indexed by error code in ChangeTracker_ErrToMsg, so the entries of the .def file must stand in
// code order, without gaps.
const char *const kMessages[] = {
#define CHANGETRACKER_ERROR(name, value, id, text) "@&!*@*@(" id ")" text,
#include "disklib/changeTrackerErrors.def"
};
const char kBadCode[] = "Invalid change tracker error code";

/* Header field offsets. */
constexpr uint32_t kOffMagic = 0, kOffMajor = 4, kOffMinor = 8, kOffHeaderSize = 12,
                   kOffCapacity = 16, kOffCurrent = 24, kOffLastChange = 28, kOffFlags = 32,
                   kOffBlockSize = 36, kOffBlockCount = 40, kOffUUID = 44, kOffType = 92;
// Up to this many blocks the header is written as major version 1; a larger table gets major
// version 2.
constexpr uint32_t kVersion1Limit = 0x400000;

// Builds the value byte by byte, least significant first, so the file reads the same whatever the
// host's byte order or alignment: bytes 78 56 34 12 give 0x12345678.
uint32_t GetU32(const uint8_t *p)
{
   return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
          ((uint32_t)p[3] << 24);
}

void PutU32(uint8_t *p, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

uint64_t GetU64(const uint8_t *p)
{
   return (uint64_t)GetU32(p) | ((uint64_t)GetU32(p + 4) << 32);
}

void PutU64(uint8_t *p, uint64_t v)
{
   PutU32(p, (uint32_t)v);
   PutU32(p + 4, (uint32_t)(v >> 32));
}

ChangeTracker *NewTracker();

void UpdateWriteOp(void *t, uint64_t start, uint64_t n)
{
   ChangeTracker_UpdateWrite(static_cast<ChangeTracker *>(t), start, n);
}

// The flush result is dropped here. A flush that fails before its header is written leaves
// flushedEpoch alone, so the same blocks go out again with a later flush.
void FlushOp(void *t)
{
   ChangeTracker_FlushIfDue(static_cast<ChangeTracker *>(t), false);
}

// Closing also frees the tracker, on failure too, so the handle must drop its pointer after this
// call.
uint32_t ShutdownOp(void *t, uint32_t mode)
{
   (void)mode;   /* the disk handle only ever suspends through this seam */
   return ChangeTracker_Close(static_cast<ChangeTracker *>(t));
}

const DiskLibChangeTrackerOps kOps = {UpdateWriteOp, FlushOp, ShutdownOp};

// The zeroed allocation is what gives a new tracker flushed epoch 0 and an empty set list, and a
// header buffer with no flags set. The descriptor has to be invalidated explicitly, because
// ChangeTrackerFree closes it whenever it looks valid.
ChangeTracker *NewTracker()
{
   ChangeTracker *t = static_cast<ChangeTracker *>(Util_SafeCalloc(1, sizeof(ChangeTracker)));
   t->ops = &kOps;
   FileIO_Invalidate(&t->fd);
   t->flushCountdown = CHANGETRACKER_FLUSH_EVERY;
   t->header = static_cast<uint8_t *>(Util_SafeCalloc(1, CHANGETRACKER_HEADER_SIZE));
   return t;
}

// The set belongs to the caller until it is linked into a tracker or freed with
// ChangeTracker_FreeChangeSet. The bitmap is created first, so a failure there has nothing to
// undo; callers report the null result as NOMEM.
ChangeSet *NewSet(uint64_t capacity, uint64_t blockSize, uint32_t startEpoch)
{
   ChunkBitmap *bitmap = nullptr;
   if (ChunkBitmap_Create(CHUNKBITMAP_FLAG_DEGRADE, &bitmap) != CHUNKBITMAP_OK) {
      return nullptr;
   }
   ChangeSet *s = static_cast<ChangeSet *>(Util_SafeCalloc(1, sizeof(ChangeSet)));
   s->capacity = capacity;
   s->blockSize = blockSize;
   s->startEpoch = startEpoch;
   s->bitmap = bitmap;
   return s;
}

/* Block size for a capacity (0: automatic); MAPTOOBIG past the type's limit. */
ChangeTrackerError ChooseBlockSize(uint64_t capacity, uint64_t requested, uint32_t type,
                                   uint64_t *blockSize)
{
   // The limit counts bytes of a bitmap with one bit per block, hence the factor 8 in the
   // divisions below. With limit 0x40000 (262144) and 128-sector blocks, capacity / 1024 may reach
   // 262144, that is 268435456 sectors and a little more through integer division.
   uint64_t limit = ChangeTrackerLimit(type);
   if (requested != 0) {
      if (requested < CHANGETRACKER_MIN_BLOCK_SIZE) {
         CTKLOG(DISKLIB_LOG_INFO, " Rounding block size up to minimum of %ld sectors.\n",
                (long)CHANGETRACKER_MIN_BLOCK_SIZE);
         requested = CHANGETRACKER_MIN_BLOCK_SIZE;
      }
      // A requested size is not enlarged to fit, unlike the automatic one: the caller gets an
      // error instead of a coarser map than it asked for.
      if (capacity / (requested * 8) > limit) {
         return CHANGETRACKER_MAPTOOBIG;
      }
      *blockSize = requested;
      return CHANGETRACKER_OK;
   }
   // Doubling gives the smallest power-of-two multiple of the minimum that keeps the map within
   // the limit.
   uint64_t b = CHANGETRACKER_MIN_BLOCK_SIZE;
   while (capacity / (b * 8) > limit) {
      b *= 2;
   }
   CTKLOG(DISKLIB_LOG_VERBOSE, " Auto blocksize for size %ld is %ld.\n", (long)capacity, (long)b);
   *blockSize = b;
   return CHANGETRACKER_OK;
}

// Rounds up so that a partial last block is tracked too: 1000 sectors in blocks of 128 make 1127 /
// 128 = 8 blocks, the last one holding 104 sectors. Capacity 0 gives 0 blocks.
uint32_t BlocksFor(uint64_t capacity, uint64_t blockSize)
{
   return (uint32_t)((capacity + blockSize - 1) / blockSize);
}

void UnlinkQuiet(const char *path)
{
   if (path != nullptr) {
      (void)FileDir_UnlinkPathIfExists(path);
   }
}

// Creates, opens and sizes the file, then writes its header. The tracker's geometry, epochs and
// uuid must be set before, since the header is filled from them. A failure after creation removes
// the new file again, so no half-made tracking file stays behind; the tracker itself is left for
// the caller to free.
ChangeTrackerError InitOnDisk(ChangeTracker *t, const char *diskPath)
{
   static const char fn[] = "ChangeTrackerInitOnDisk";
   const char *path = t->fileName;
   if (DiskLib_CreateObjPosixClone(path, diskPath, true) != 0) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to %s tracker file \"%s\".\n", fn, "create", path);
      return CHANGETRACKER_NOTOPEN;
   }
   if (FileIO_Open(&t->fd, path, FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                   FILEIO_ACTION_OPEN_EXISTING) != FILEIO_SUCCESS) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to %s tracker file \"%s\".\n", fn, "open", path);
      (void)FileDir_UnlinkPathIfExists(path);
      return CHANGETRACKER_NOTOPEN;
   }
   ChangeTrackerError err = CHANGETRACKER_OK;
   // One 4-byte epoch per block follows the header: 8 blocks need CHANGETRACKER_HEADER_SIZE + 32
   // bytes.
   if (!FileIO_Truncate(&t->fd, CHANGETRACKER_HEADER_SIZE + 4ull * t->blockCount)) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to %s tracker file \"%s\".\n", fn, "set size of",
             path);
      err = CHANGETRACKER_IO;
   } else {
      // State 0 means in use. Until a final flush writes the clean flag, an open that checks for
      // it finds the file unclean.
      err = ChangeTrackerWriteHeader(t, 0);
      if (err != CHANGETRACKER_OK) {
         CTKLOG(DISKLIB_LOG_WARNING, " %s: Failed to %s tracker file \"%s\".\n", fn,
                "update header of", path);
      }
   }
   if (err != CHANGETRACKER_OK) {
      FileIO_Close(&t->fd);
      (void)FileDir_UnlinkPathIfExists(path);
   }
   return err;
}

/* Opens the file and checks its header: signature, version and, when
 * asked, the clean state.  The file stays open on success. */
ChangeTrackerError OpenOnDiskWork(ChangeTracker *t, const char *path, bool cleanCheck)
{
   static const char fn[] = "ChangeTrackerOpenOnDiskWork";
   uint32_t access = t->readOnly ? FILEIO_ACCESS_READ : FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE;
   FileIOResult fr = FileIO_Open(&t->fd, path, access, FILEIO_ACTION_OPEN_EXISTING);
   // A missing file is reported as NEEDREINIT, which lets ChangeTracker_Open create a new one.
   // Other open failures become NOTOPEN, which it passes on without touching the file.
   if (fr == FILEIO_NOTFOUND) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Change tracking file %s is missing.\n", fn, path);
      return CHANGETRACKER_NEEDREINIT;
   }
   if (fr != FILEIO_SUCCESS) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: Could not open tracking file %s (%d).\n", fn, path,
             (int)fr);
      return CHANGETRACKER_NOTOPEN;
   }
   ChangeTrackerError err =
      ChangeTrackerRWWork(t, false, 0, t->header, CHANGETRACKER_HEADER_SIZE);
   // The checks run from the signature inwards and stop at the first failure, so version and flags
   // are not interpreted in a file of another kind. The bytes read stay in t->header even on
   // error; ChangeTracker_Open takes the tracking type from there when it starts the file over.
   if (err == CHANGETRACKER_OK && GetU32(t->header + kOffMagic) != CHANGETRACKER_MAGIC) {
      err = CHANGETRACKER_INVSIGNATURE;
   }
   if (err == CHANGETRACKER_OK && GetU32(t->header + kOffMajor) > 2) {
      err = CHANGETRACKER_UNKNOWNVERSION;
   }
   if (err == CHANGETRACKER_OK && cleanCheck) {
      uint32_t state = GetU32(t->header + kOffFlags) & CHANGETRACKER_FLAG_STATE_MASK;
      if (state != CHANGETRACKER_FLAG_CLEAN) {
         err = CHANGETRACKER_NEEDREINIT;
      }
   }
   if (err != CHANGETRACKER_OK) {
      CTKLOG(DISKLIB_LOG_WARNING, " Could not open change tracking file \"%s\": %s.\n", path,
             ChangeTracker_Err2String(err));
      FileIO_Close(&t->fd);
   }
   return err;
}

/* The header's own geometry must describe the table the file holds before
 * any offset is taken from it. */
bool HeaderIsConsistent(ChangeTracker *t)
{
   // The zero test must come first, because BlocksFor divides by the block size.
   if (t->blockSize == 0 || t->blockSize > UINT32_MAX ||
       t->blockCount != BlocksFor(t->capacity, t->blockSize) ||
       t->blockCount > CHUNKBITMAP_MAX_BITS) {
      return false;
   }
   // The size is compared as a signed number, so a negative result counts as too small. A longer
   // file is accepted.
   int64_t size = FileIO_GetSize(&t->fd);
   return size >= (int64_t)(CHANGETRACKER_HEADER_SIZE + 4ull * t->blockCount);
}

void FreeSets(ChangeSet *s)
{
   while (s != nullptr) {
      ChangeSet *next = s->next;
      ChangeTracker_FreeChangeSet(s);
      s = next;
   }
}

// Returns the set that starts at epoch, or null. link receives the address of the pointer that
// refers to it, either the list head or an older neighbour's next field, so a caller can unlink
// the set by assigning through it. The address goes stale once a new set is put at the head.
ChangeSet *FindSet(ChangeTracker *t, uint32_t epoch, ChangeSet ***link)
{
   ChangeSet **p = &t->changeSets;
   while (*p != nullptr && (*p)->startEpoch != epoch) {
      p = &(*p)->next;
   }
   if (link != nullptr) {
      *link = p;
   }
   return *p;
}

void Recount(ChangeSet *s)
{
   s->changedBlocks = ChunkBitmap_CountSet(s->bitmap);
}

/* Folding a set out of the list: its changes not yet in the file go to the
 * next older set. */
ChangeTrackerError Fold(ChangeTracker *t, ChangeSet *s)
{
   ChangeSet *newer = nullptr;
   for (ChangeSet *p = t->changeSets; p != nullptr && p != s; p = p->next) {
      newer = p;
   }
   // The list runs from newest to oldest, so a set covers the epochs from its own start up to the
   // start of its newer neighbour, or up to the current epoch if it is the head. If the flushed
   // epoch is below that end, part of its marks may exist in memory alone.
   uint32_t n = newer != nullptr ? newer->startEpoch : t->currentEpoch;
   s->accumulated = 0;
   // For a tracker without a file the flushed epoch stays 0, so this merge is what keeps the set's
   // blocks visible to queries from an older epoch. After a successful flush the flushed epoch is
   // at or past the set's end, and no merge is needed.
   if (t->flushedEpoch < n && s->next != nullptr) {
      if (ChunkBitmap_Merge(s->next->bitmap, s->bitmap) != CHUNKBITMAP_OK) {
         CTKLOG(DISKLIB_LOG_WARNING, " Failed to merge two bitmaps.\n");
         return CHANGETRACKER_INTERNAL;
      }
      Recount(s->next);
      Recount(s);
      s->accumulated = s->changedBlocks;
      for (ChangeSet *o = s->next, *before = s; o != nullptr && before->startEpoch > t->flushedEpoch;
           before = o, o = o->next) {
         s->accumulated += o->changedBlocks;
      }
   }
   s->endEpoch = t->currentEpoch;
   return CHANGETRACKER_OK;
}

/* A set that may hold writes not yet in the file goes out to the file
 * before it leaves the list, so that dropping or taking it loses nothing. */
ChangeTrackerError FlushBeforeDropping(ChangeTracker *t, const ChangeSet *s)
{
   // Nothing is written when the tracker has no writable file, when the set holds no marks, or
   // when it starts below the flushed epoch: an earlier flush has then stored its marks, and later
   // writes went to a newer set.
   if (t->readOnly || t->fileName == nullptr || !FileIO_IsValid(&t->fd) ||
       s->startEpoch < t->flushedEpoch || ChunkBitmap_CountSet(s->bitmap) == 0) {
      return CHANGETRACKER_OK;
   }
   // detach must be false here. Detaching comes back through PrepareDrop, and the caller is
   // already in the middle of taking a set off the list.
   return ChangeTrackerFlushChangeInfo(t, false, false);
}

// State for MarkRun while a flush gathers one window of the table. scratch[0] stands for block
// first, and a zero entry means that the block is not marked. changed counts distinct blocks.
struct WindowMark {
   uint32_t first;
   uint32_t epoch;
   uint32_t *scratch;
   uint32_t changed;
};

bool MarkRun(void *data, uint32_t first, uint32_t last)
{
   WindowMark *w = static_cast<WindowMark *>(data);
   for (uint32_t b = first; b <= last; b++) {
      // A block marked in several sets is raised to the epoch once, so it also counts once in
      // changed.
      uint32_t &e = w->scratch[b - w->first];
      if (e < w->epoch) {
         e = w->epoch;
         w->changed++;
      }
   }
   return true;
}

// A half-open span of epochs: since is left out and upTo included. With since 5 and upTo 8, stored
// epochs 6, 7 and 8 match and 5 does not. The index passed to the predicate is relative to the
// start of epochs, not a block number.
struct EpochWindow {
   const uint32_t *epochs;
   uint32_t since;
   uint32_t upTo;
};

bool ChangedInWindow(void *data, uint32_t i)
{
   const EpochWindow *w = static_cast<const EpochWindow *>(data);
   return w->epochs[i] > w->since && w->epochs[i] <= w->upTo;
}

/*
 * Detaching and removing a set both check the tracker's uuid, find the set of
 * epoch and flush and fold it before it leaves the list.  *set is the set
 * once found, even when flushing or folding failed.
 */
ChangeTrackerError PrepareDrop(ChangeTracker *t, const char *uuid, uint32_t epoch,
                               ChangeSet **set)
{
   if (uuid == nullptr || strcmp(uuid, t->changeUUID) != 0) {
      return CHANGETRACKER_INVALIDUUID;
   }
   ChangeSet *s = FindSet(t, epoch, nullptr);
   if (s == nullptr) {
      return CHANGETRACKER_INVALIDEPOCH;
   }
   *set = s;
   // Flushing goes first because it raises the flushed epoch, from which Fold decides whether the
   // marks still have to be handed to the older set. It can also put a new set at the head, so
   // callers must look up the list position again afterwards.
   ChangeTrackerError err = FlushBeforeDropping(t, s);
   if (err == CHANGETRACKER_OK) {
      err = Fold(t, s);
   }
   return err;
}

}  // namespace

// Largest map in bytes, at one bit per block; type 1 may use four times as much as the others, and
// so gets finer blocks on large disks.
uint32_t ChangeTrackerLimit(uint32_t type)
{
   return type == 1 ? 0x100000u : 0x40000u;
}

std::string ChangeTrackerTmpName(const char *trackPath)
{
   return std::string(trackPath) + "-tmp";
}

ChangeTrackerError ChangeTrackerWriteHeader(ChangeTracker *t, uint32_t state)
{
   uint8_t *h = t->header;
   PutU32(h + kOffMagic, CHANGETRACKER_MAGIC);
   PutU32(h + kOffMajor, 2);
   PutU32(h + kOffMinor, 0);
   PutU32(h + kOffHeaderSize, CHANGETRACKER_HEADER_SIZE);
   PutU64(h + kOffCapacity, t->capacity);
   PutU32(h + kOffCurrent, t->currentEpoch);
   PutU32(h + kOffLastChange, (uint32_t)t->lastChangeEpoch);
   // Replaces the state bits and keeps the other flags held in the buffer, such as the one for
   // epoch 0. That is how a flag set in memory reaches the file.
   uint32_t flags = GetU32(h + kOffFlags);
   PutU32(h + kOffFlags, (flags & ~CHANGETRACKER_FLAG_STATE_MASK) | state);
   PutU32(h + kOffBlockSize, (uint32_t)t->blockSize);
   PutU32(h + kOffBlockCount, t->blockCount);
   uint8_t uuid[UUID_SIZE] = {};
   UUID_ConvertToBin(uuid, t->changeUUID);
   memcpy(h + kOffUUID, uuid, UUID_SIZE);
   // Type 2 also stands for larger values, which are clamped to 2 when read. Leaving the field
   // alone keeps the stored number: a 7 in the file is loaded as 2 and stays 7 there.
   if (t->trackingType != 2) {
      PutU32(h + kOffType, t->trackingType);
   }
   // Overrides the version 2 written above for tables of up to 0x400000 blocks.
   if (t->blockCount <= kVersion1Limit) {
      PutU32(h + kOffMajor, 1);
      PutU32(h + kOffMinor, 0);
   }
   // The epoch table must reach the disk before the header that vouches for it. Otherwise a crash
   // could leave a header with the new epoch, or even the clean state, over old table entries. The
   // second sync makes the header itself durable before success is reported.
   if (FileIO_Sync(&t->fd) != FILEIO_SUCCESS) {
      return CHANGETRACKER_IO;
   }
   ChangeTrackerError err = ChangeTrackerRWWork(t, true, 0, h, CHANGETRACKER_HEADER_SIZE);
   if (err != CHANGETRACKER_OK) {
      return err;
   }
   return FileIO_Sync(&t->fd) == FILEIO_SUCCESS ? CHANGETRACKER_OK : CHANGETRACKER_IO;
}

ChangeTrackerError ChangeTrackerRWWork(ChangeTracker *t, bool write, uint64_t offset,
                                       void *buffer, uint32_t length)
{
   FileIOResult fr = write ? FileIO_Pwrite(&t->fd, buffer, length, offset)
                           : FileIO_Pread(&t->fd, buffer, length, offset);
   if (fr != FILEIO_SUCCESS) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s to offset %lu, len %u on \"%s\" failed.\n",
             write ? "Write" : "Read", (unsigned long)offset, length,
             t->fileName != nullptr ? t->fileName : "");
      return CHANGETRACKER_IO;
   }
   return CHANGETRACKER_OK;
}

// first and count are in blocks, and epochs needs room for count values. The bytes go through a
// separate buffer, so epochs is left unchanged when the read fails.
ChangeTrackerError ChangeTrackerReadEpochs(ChangeTracker *t, uint32_t first, uint32_t count,
                                           uint32_t *epochs)
{
   std::vector<uint8_t> raw(4ull * count);
   ChangeTrackerError err = ChangeTrackerRWWork(
      t, false, CHANGETRACKER_HEADER_SIZE + 4ull * first, raw.data(), (uint32_t)raw.size());
   for (uint32_t i = 0; err == CHANGETRACKER_OK && i < count; i++) {
      epochs[i] = GetU32(&raw[4ull * i]);
   }
   return err;
}

ChangeTrackerError ChangeTrackerWriteEpochs(ChangeTracker *t, uint32_t first, uint32_t count,
                                            const uint32_t *epochs)
{
   std::vector<uint8_t> raw(4ull * count);
   for (uint32_t i = 0; i < count; i++) {
      PutU32(&raw[4ull * i], epochs[i]);
   }
   return ChangeTrackerRWWork(t, true, CHANGETRACKER_HEADER_SIZE + 4ull * first, raw.data(),
                              (uint32_t)raw.size());
}

// Keeps the rule that the newest set starts at or above the flushed epoch. Writes are marked in
// that set, and a flush skips sets that start lower, so without a fresh set after a flush the next
// writes would not get to the file.
ChangeTrackerError ChangeTrackerEnsureFreshSet(ChangeTracker *t)
{
   if (t->changeSets != nullptr && t->changeSets->startEpoch >= t->flushedEpoch) {
      return CHANGETRACKER_OK;
   }
   return ChangeTracker_NewChangeSet(t, nullptr, nullptr, nullptr);
}

// Needs a tracker with a name and an open, writable file; callers test this first. final writes
// the clean state and starts no new set, so it is for closing. detach also drops the set that
// began at the previous flush, which keeps the list from growing with each periodic flush.
ChangeTrackerError ChangeTrackerFlushChangeInfo(ChangeTracker *t, bool final, bool detach)
{
   static const char fn[] = "ChangeTrackerFlushChangeInfo";
   CTKLOG(DISKLIB_LOG_TRIVIA, " %s: Start to flush change info into %s.\n", fn, t->fileName);
   std::vector<uint32_t> scratch(kCtkWindow), stored(kCtkWindow);
   uint32_t total = 0;
   ChangeTrackerError err = CHANGETRACKER_OK;
   // The table is handled one window at a time, so memory use does not grow with the disk. An
   // error ends the loop through its condition, also after the continue below.
   for (uint32_t w0 = 0; err == CHANGETRACKER_OK && w0 < t->blockCount; w0 += kCtkWindow) {
      uint32_t n = std::min(kCtkWindow, t->blockCount - w0);
      std::fill(scratch.begin(), scratch.end(), 0u);
      WindowMark mark = {w0, t->currentEpoch, scratch.data(), 0};
      // Starts are in falling order from the head, so the first set below the flushed epoch ends
      // the walk; the older ones are already stored.
      for (ChangeSet *s = t->changeSets; s != nullptr && s->startEpoch >= t->flushedEpoch;
           s = s->next) {
         if (ChunkBitmap_ForEachRun(s->bitmap, w0, w0 + n - 1, MarkRun, &mark) !=
             CHUNKBITMAP_OK) {
            CTKLOG(DISKLIB_LOG_WARNING, " Failed to traverse the extents of the bitmap.\n");
            err = CHANGETRACKER_INTERNAL;
            break;
         }
      }
      // A window without marks costs no file access.
      if (err != CHANGETRACKER_OK || mark.changed == 0) {
         continue;
      }
      CTKLOG(DISKLIB_LOG_TRIVIA, " %s: numChanged=%u\n", "ChangeTrackerUpdateOnDisk",
             mark.changed);
      // The window is read first because it is written back whole: blocks that are not marked must
      // keep the epoch of their own last change.
      err = ChangeTrackerReadEpochs(t, w0, n, stored.data());
      if (err == CHANGETRACKER_OK) {
         for (uint32_t i = 0; i < n; i++) {
            if (scratch[i] != 0) {
               stored[i] = scratch[i];
            }
         }
         err = ChangeTrackerWriteEpochs(t, w0, n, stored.data());
      }
      total += mark.changed;
   }
   if (err != CHANGETRACKER_OK) {
      return err;
   }
   CTKLOG(DISKLIB_LOG_TRIVIA, " %s: Flush change info: %u into %s.\n", fn, total, t->fileName);
   uint32_t oldFlushed = t->flushedEpoch;
   int32_t oldLastChange = t->lastChangeEpoch;
   // Moved before the header is written, because the header is filled from these fields. On a new
   // tracker the first set starts at 0 and the current epoch is 1: its blocks are stored with
   // epoch 1, the flushed epoch becomes 1, and the next set starts at 1 with current epoch 2. A
   // query since epoch 0 then finds them in the file, one since epoch 1 does not.
   t->flushedEpoch = t->currentEpoch;
   // An empty flush still advances the flushed epoch but keeps the epoch of the last real change.
   if (total != 0) {
      t->lastChangeEpoch = (int32_t)t->currentEpoch;
   }
   err = ChangeTrackerWriteHeader(t, final ? CHANGETRACKER_FLAG_CLEAN : 0);
   if (err != CHANGETRACKER_OK) {
      // Restoring the old values keeps the sets above the old flushed epoch due, so the next flush
      // writes their blocks again.
      t->flushedEpoch = oldFlushed;
      t->lastChangeEpoch = oldLastChange;
      return err;
   }
   if (final) {
      return CHANGETRACKER_OK;
   }
   // Detaching runs PrepareDrop, which could flush in turn. It does not here, since the flushed
   // epoch has just moved above oldFlushed and the set now counts as stored. The detached copy is
   // freed at once, as its blocks are in the file.
   if (detach && FindSet(t, oldFlushed, nullptr) != nullptr) {
      ChangeSet *done = nullptr;
      err = ChangeTracker_DetachChangeSet(t, t->changeUUID, oldFlushed, &done);
      ChangeTracker_FreeChangeSet(done);
      if (err != CHANGETRACKER_OK) {
         return err;
      }
   }
   return ChangeTrackerEnsureFreshSet(t);
}

// Releases the tracker with its descriptor, sets and buffers, without flushing; marks that are not
// yet in the file are lost unless the caller flushed before. Null is accepted.
void ChangeTrackerFree(ChangeTracker *t)
{
   if (t == nullptr) {
      return;
   }
   if (FileIO_IsValid(&t->fd)) {
      FileIO_Close(&t->fd);
   }
   FreeSets(t->changeSets);
   free(t->fileName);
   free(t->changeUUID);
   free(t->header);
   free(t);
}

extern "C" {

// The result is a static string that still has its message id in front, for lookup by id; callers
// must not free it. ChangeTracker_Err2String gives the text without the id.
const char *ChangeTracker_ErrToMsg(ChangeTrackerError err)
{
   if (err > CHANGETRACKER_DESTROYMIRROR) {
      return kBadCode;
   }
   return kMessages[err];
}

const char *ChangeTracker_Err2String(ChangeTrackerError err)
{
   return MsgList_StripId(ChangeTracker_ErrToMsg(err));
}

// Puts -word before the extension of the last path component: /vm/disk.vmdk with ctk gives
// /vm/disk-ctk.vmdk, and a name without a dot becomes disk-ctk. Splitting off the directory first
// keeps a dot in a directory name from being taken for the extension. path must not be null, and
// the caller frees the result.
char *ChangeTrackerSuffixedName(const char *path, const char *word)
{
   std::string p(path);
   size_t slash = p.rfind('/');
   std::string dir = slash == std::string::npos ? "" : p.substr(0, slash);
   std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
   size_t dot = base.rfind('.');
   std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
   std::string named = stem + "-" + word;
   if (dot != std::string::npos) {
      named += "." + base.substr(dot + 1);
   }
   // An empty directory has two causes. disk.vmdk has no slash and stays relative, while
   // /disk.vmdk lies in the root and must get its slash back.
   if (dir.empty() && p[0] != '/') {
      return Util_SafeStrdup(named.c_str());
   }
   return Util_SafeStrdup((dir + "/" + named).c_str());
}

char *ChangeTracker_FileName(const char *diskPath)
{
   return ChangeTrackerSuffixedName(diskPath, "ctk");
}

// A null trackPath makes a tracker that lives in memory alone, with no file to flush to. On
// success the caller owns *out; on failure *out is null and what was built has been freed.
ChangeTrackerError ChangeTrackerInitInternal(const char *trackPath, const char *diskPath,
                                             uint64_t capacity, uint64_t blockSize,
                                             uint32_t type, ChangeTracker **out)
{
   static const char fn[] = "ChangeTrackerInitInternal";
   *out = nullptr;
   const char *name = trackPath != nullptr ? trackPath : "memory";
   CTKLOG(DISKLIB_LOG_VERBOSE, " %s: Start to initialize CTK data structure for %s.\n", fn, name);
   char *uuid = UUID_CreateRandom();
   if (uuid == nullptr) {
      CTKLOG(DISKLIB_LOG_WARNING, " %s: UUID generation failure\n", fn);
      return CHANGETRACKER_INTERNAL;
   }
   uint64_t bs = 0;
   ChangeTrackerError err = ChooseBlockSize(capacity, blockSize, type, &bs);
   if (err != CHANGETRACKER_OK) {
      free(uuid);
      return err;
   }
   ChangeTracker *t = NewTracker();
   // From here on the tracker owns the uuid, and ChangeTrackerFree releases it on the error path.
   t->changeUUID = uuid;
   t->capacity = capacity;
   t->blockSize = bs;
   t->blockCount = BlocksFor(capacity, bs);
   t->trackingType = type;
   // Must come before InitOnDisk: adding the first set moves the current epoch from 0 to 1, and
   // the header has to record that 1.
   err = ChangeTracker_NewChangeSet(t, nullptr, nullptr, nullptr);
   if (err == CHANGETRACKER_OK && trackPath != nullptr) {
      t->fileName = Util_SafeStrdup(trackPath);
      err = InitOnDisk(t, diskPath);
   }
   if (err != CHANGETRACKER_OK) {
      ChangeTrackerFree(t);
      return err;
   }
   CTKLOG(DISKLIB_LOG_VERBOSE, " %s: Completed to initialize CTK data structure for %s.\n", fn,
          name);
   *out = t;
   return CHANGETRACKER_OK;
}

// A null diskPath asks for a tracker without a file. Otherwise the mirror name is built on the
// tracking file's name, so /vm/disk.vmdk has /vm/disk-ctk.vmdk and /vm/disk-ctk-mirror.vmdk. A
// mirror left under that name is deleted, as it cannot match the tracker started here.
ChangeTrackerError ChangeTracker_Create(const char *diskPath, uint64_t capacity,
                                        uint64_t blockSize, uint32_t type, ChangeTracker **out)
{
   if (out == nullptr) {
      return CHANGETRACKER_INTERNAL;
   }
   if (diskPath == nullptr) {
      return ChangeTrackerInitInternal(nullptr, nullptr, capacity, blockSize, type, out);
   }
   char *trackPath = ChangeTracker_FileName(diskPath);
   char *mirror = ChangeTrackerSuffixedName(trackPath, "mirror");
   UnlinkQuiet(mirror);
   free(mirror);
   ChangeTrackerError err =
      ChangeTrackerInitInternal(trackPath, diskPath, capacity, blockSize, type, out);
   free(trackPath);
   return err;
}

ChangeTrackerError ChangeTracker_Resume(const char *trackPath, const char *diskPath,
                                        uint32_t openFlags, uint64_t capacity,
                                        ChangeTracker **out)
{
   if (trackPath == nullptr || out == nullptr) {
      return CHANGETRACKER_INTERNAL;
   }
   char *mirror = ChangeTrackerSuffixedName(trackPath, "mirror");
   UnlinkQuiet(mirror);
   free(mirror);
   return ChangeTracker_Open(trackPath, diskPath, openFlags, capacity, true, out);
}

// Loads an existing tracking file, or starts it over when it is missing, unclean, inconsistent or
// made for another capacity. Starting over creates a new uuid, so change ids handed out earlier
// fail with INVALIDUUID instead of giving an incomplete answer. A read-only open cannot do that
// and returns a tracker marked unclean.
ChangeTrackerError ChangeTracker_Open(const char *trackPath, const char *diskPath,
                                      uint32_t openFlags, uint64_t capacity, bool cleanCheck,
                                      ChangeTracker **out)
{
   *out = nullptr;
   ChangeTracker *t = NewTracker();
   t->readOnly = (openFlags & (DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY)) != 0;
   t->fileName = Util_SafeStrdup(trackPath);
   // An open without I/O accepts a file that is still marked in use.
   bool check = cleanCheck && !(openFlags & DISKLIB_OPEN_NOIO);
   bool headerRead = false;
   ChangeTrackerError err = OpenOnDiskWork(t, trackPath, check);
   if (err != CHANGETRACKER_OK) {
      UnlinkQuiet(ChangeTrackerTmpName(trackPath).c_str());
      // Offset 0 holds the signature. If it matches, the header was read and the file was just not
      // clean, so its tracking type can be carried over. For a missing file the buffer is still
      // zero and the type falls back to 0.
      headerRead = err == CHANGETRACKER_NEEDREINIT && GetU32(t->header) == CHANGETRACKER_MAGIC;
   } else {
      headerRead = true;
      const uint8_t *h = t->header;
      if (GetU32(h + kOffMajor) * 1000 + GetU32(h + kOffMinor) < 1000) {
         err = CHANGETRACKER_UNKNOWNVERSION;
         FileIO_Close(&t->fd);
      }
   }
   if (err == CHANGETRACKER_OK) {
      const uint8_t *h = t->header;
      t->capacity = GetU64(h + kOffCapacity);
      t->blockSize = GetU32(h + kOffBlockSize);
      t->blockCount = GetU32(h + kOffBlockCount);
      t->changeUUID = UUID_ConvertToText(h + kOffUUID);
      // Both epochs start at the stored value E. A writable open then adds a set below, which
      // starts at E and moves the current epoch to E + 1; a read-only tracker stays at E with no
      // sets.
      t->currentEpoch = t->flushedEpoch = GetU32(h + kOffCurrent);
      t->lastChangeEpoch = (int32_t)GetU32(h + kOffLastChange);
      t->trackingType = std::min(GetU32(h + kOffType), 2u);
      if (!HeaderIsConsistent(t)) {
         err = CHANGETRACKER_INVSIGNATURE;
      } else {
         if (!t->readOnly) {
            // Marks the file as in use before a write can be tracked. If the process dies before
            // closing, the next checked open sees this and does not rely on a table that lacks the
            // last changes.
            err = ChangeTrackerWriteHeader(t, 0);
         }
         if (err == CHANGETRACKER_OK && t->capacity != capacity) {
            CTKLOG(DISKLIB_LOG_WARNING, " Change tracking info size mismatch. Need re-init\n");
            err = CHANGETRACKER_NEEDREINIT;
         }
      }
   }
   if (err == CHANGETRACKER_INVSIGNATURE) {
      CTKLOG(DISKLIB_LOG_WARNING, " Change tracking info is invalid.\n");
   }
   if (err == CHANGETRACKER_INVSIGNATURE || err == CHANGETRACKER_NEEDREINIT) {
      if (t->readOnly) {
         CTKLOG(DISKLIB_LOG_WARNING, " Change tracking info is unclean. Queries will fail.\n");
         // Success with unclean set lets the disk open go on, while ChangeTracker_ComputeChanges
         // and ChangeTracker_GetChangeId answer NEEDREINIT. Such a tracker may have no uuid or
         // geometry, if the header could not be used.
         t->unclean = 1;
         *out = t;
         return CHANGETRACKER_OK;
      }
      CTKLOG(DISKLIB_LOG_WARNING, " Change tracking invalid; reinitializing.\n");
      // Taken before the tracker is freed, since the header buffer goes with it. The old block
      // size is not kept: passing 0 below picks one for the present capacity.
      uint32_t type = headerRead ? std::min(GetU32(t->header + kOffType), 2u) : 0;
      ChangeTrackerFree(t);
      return ChangeTrackerInitInternal(trackPath, diskPath, capacity, 0, type, out);
   }
   if (err != CHANGETRACKER_OK) {
      ChangeTrackerFree(t);
      return err;
   }
   if (!t->readOnly) {
      err = ChangeTracker_NewChangeSet(t, nullptr, nullptr, nullptr);
      if (err != CHANGETRACKER_OK) {
         ChangeTrackerFree(t);
         return err;
      }
   }
   *out = t;
   return CHANGETRACKER_OK;
}

// Frees the tracker whatever the result, so t must not be used afterwards. The final flush is what
// marks the file clean; a read-only or memory tracker has nothing to write.
ChangeTrackerError ChangeTracker_Close(ChangeTracker *t)
{
   if (t == nullptr) {
      return CHANGETRACKER_OK;
   }
   ChangeTrackerError flushErr = CHANGETRACKER_OK;
   if (!t->readOnly && t->fileName != nullptr && FileIO_IsValid(&t->fd)) {
      flushErr = ChangeTrackerFlushChangeInfo(t, true, false);
      if (flushErr != CHANGETRACKER_OK) {
         CTKLOG(DISKLIB_LOG_WARNING, " Could not flush change tracking info into file \"%s\".\n",
                t->fileName);
      }
   }
   ChangeTrackerError err = ChangeTracker_UnMirror(t, false);
   if (err != CHANGETRACKER_OK) {
      CTKLOG(DISKLIB_LOG_WARNING, " Could not unmirror change tracking info file \"%s\".\n",
             t->fileName);
   }
   ChangeTrackerFree(t);
   /* A file whose last changes could not be written stays marked in use,
    * so that its next open starts it over: the caller hears of it too. */
   return err != CHANGETRACKER_OK ? err : flushErr;
}

ChangeTrackerError ChangeTracker_Unlink(ChangeTracker *t, const char *path)
{
   // path wins over the tracker's own file name. The name is copied because the tracker is freed
   // before the function returns.
   std::string name = path != nullptr                              ? path
                      : t != nullptr && t->fileName != nullptr ? t->fileName
                                                                : "";
   if (t != nullptr && FileIO_IsValid(&t->fd)) {
      FileIO_Close(&t->fd);
   }
   ChangeTrackerError err = CHANGETRACKER_OK;
   if (!name.empty()) {
      CTKLOG(DISKLIB_LOG_INFO, " Unlinking change tracking info %s.\n", name.c_str());
      (void)FileDir_UnlinkPathIfExists(name.c_str());
      // Success is judged by whether the file is gone, not by the result of the unlink, so a file
      // that was missing from the start is no error. The tracker is freed in either case.
      if (File_Exists(name.c_str())) {
         CTKLOG(DISKLIB_LOG_WARNING, " Could not unlink tracking file \"%s\".\n", name.c_str());
         err = CHANGETRACKER_CTKUNLINK;
      }
   }
   if (t != nullptr) {
      ChangeTracker_UnMirror(t, true);
      ChangeTrackerFree(t);
   }
   return err;
}

// Takes sectors and marks the blocks they touch in the newest set: with 128-sector blocks, 200
// sectors from sector 100 end at sector 299 and mark blocks 0 to 2. A partly written block counts
// as changed. A range that starts past the last block is ignored, and one that runs over it is cut
// there.
void ChangeTracker_UpdateWrite(ChangeTracker *t, uint64_t first, uint64_t count)
{
   // The blockCount test also keeps blockCount - 1 below from wrapping on an empty disk.
   if (t == nullptr || t->changeSets == nullptr || count == 0 || t->blockCount == 0) {
      return;
   }
   uint64_t a = first / t->blockSize, b = (first + count - 1) / t->blockSize;
   if (a >= t->blockCount) {
      return;
   }
   b = std::min<uint64_t>(b, t->blockCount - 1);
   ChangeSet *s = t->changeSets;
   if (ChunkBitmap_SetRange(s->bitmap, (uint32_t)a, (uint32_t)b) != CHUNKBITMAP_OK) {
      CTKLOG(DISKLIB_LOG_WARNING, " Failed to set bits in the bitmap.\n");
   }
   Recount(s);
}

ChangeTrackerError ChangeTracker_FlushIfDue(ChangeTracker *t, bool force)
{
   if (t == nullptr || t->readOnly || t->fileName == nullptr || !FileIO_IsValid(&t->fd)) {
      return CHANGETRACKER_OK;
   }
   if (force) {
      CTKLOG(DISKLIB_LOG_VERBOSE, " Forcing flush of change info for \"%s\".\n", t->fileName);
   } else {
      // Counts down to 1, so with an interval of 3 the first two calls return here and the third
      // one flushes. A forced flush restarts the count as well.
      if (t->flushCountdown-- != 1) {
         return CHANGETRACKER_OK;
      }
      CTKLOG(DISKLIB_LOG_VERBOSE, " Periodic flush was triggered for \"%s\".\n", t->fileName);
   }
   // Reset before flushing, so after a failed flush a full interval passes before the next
   // periodic try.
   t->flushCountdown = CHANGETRACKER_FLUSH_EVERY;
   return ChangeTrackerFlushChangeInfo(t, false, true);
}

// Marks the blocks for which the predicate holds. It gets an index from 0 to numBlocks - 1, to
// which firstBlock is added. Neighbouring hits are joined into one range: with firstBlock 100,
// hits at 2, 3 and 4 set blocks 102 to 104 in one call. The index that ends a run is tested a
// second time, so the predicate must give the same answer again and have no side effects.
ChangeTrackerError ChangeTracker_UpdateChanges(ChangeSet *set, uint32_t firstBlock,
                                               uint32_t numBlocks,
                                               ChangeTrackerBlockPredicate predicate, void *data)
{
   uint32_t i = 0;
   while (i < numBlocks) {
      if (!predicate(data, i)) {
         i++;
         continue;
      }
      uint32_t j = i;
      while (j + 1 < numBlocks && predicate(data, j + 1)) {
         j++;
      }
      if (ChunkBitmap_SetRange(set->bitmap, firstBlock + i, firstBlock + j) != CHUNKBITMAP_OK) {
         CTKLOG(DISKLIB_LOG_WARNING, " Failed to set bits in the bitmap.\n");
         return CHANGETRACKER_INTERNAL;
      }
      i = j + 1;
   }
   Recount(set);
   return CHANGETRACKER_OK;
}

// Builds a new set of the blocks changed since epoch, from the stored table and the sets still in
// memory. The caller owns it. uuid and epoch normally come from an earlier
// ChangeTracker_GetChangeId; a uuid that differs means that the history was started over since
// then.
ChangeTrackerError ChangeTracker_ComputeChanges(ChangeTracker *t, const char *uuid,
                                                uint32_t epoch, ChangeSet **out)
{
   static const char fn[] = "ChangeTracker_ComputeChanges";
   *out = nullptr;
   if (t->unclean) {
      return CHANGETRACKER_NEEDREINIT;
   }
   if (uuid == nullptr || t->changeUUID == nullptr || strcmp(uuid, t->changeUUID) != 0) {
      return CHANGETRACKER_INVALIDUUID;
   }
   // Changes are separated in time at flushes, so an epoch past the last flush cannot be a
   // starting point.
   if (epoch > t->flushedEpoch) {
      return CHANGETRACKER_INVALIDRANGE;
   }
   // Epoch 0 is accepted when the header carries the flag for it, which
   // ChangeTracker_SetEpochZeroValid sets.
   if (epoch == 0 && !ChangeTracker_IsEpochZeroValid(t)) {
      return CHANGETRACKER_INVALIDEPOCH;
   }
   ChangeSet *s = NewSet(t->capacity, t->blockSize, epoch);
   if (s == nullptr) {
      return CHANGETRACKER_NOMEM;
   }
   s->endEpoch = t->currentEpoch;
   CTKLOG(DISKLIB_LOG_VERBOSE,
          " %s: Start to compute changes for %s with uuid: %s, epoch: %u.\n", fn,
          t->fileName != nullptr ? t->fileName : "memory", uuid, epoch);
   ChangeTrackerError err = CHANGETRACKER_OK;
   // When epoch equals the flushed epoch no stored entry can be above it, so the table is not read
   // and the sets in memory give the whole answer.
   if (epoch < t->flushedEpoch && t->fileName != nullptr) {
      std::vector<uint32_t> stored(kCtkWindow);
      for (uint32_t w0 = 0; err == CHANGETRACKER_OK && w0 < t->blockCount; w0 += kCtkWindow) {
         uint32_t n = std::min(kCtkWindow, t->blockCount - w0);
         err = ChangeTrackerReadEpochs(t, w0, n, stored.data());
         if (err == CHANGETRACKER_OK) {
            EpochWindow w = {stored.data(), epoch, t->currentEpoch};
            err = ChangeTracker_UpdateChanges(s, w0, n, ChangedInWindow, &w);
         }
      }
   }
   // Adds the marks that may not be in the file yet. Sets run from newest to oldest, so the walk
   // ends at the first one that starts before epoch. A block found in both places is simply set
   // twice.
   for (ChangeSet *m = t->changeSets; err == CHANGETRACKER_OK && m != nullptr &&
                                      m->startEpoch >= epoch;
        m = m->next) {
      err = ChangeTracker_MergeChangeSets(m, s);
   }
   if (err != CHANGETRACKER_OK) {
      ChangeTracker_FreeChangeSet(s);
      CTKLOG(DISKLIB_LOG_WARNING,
             " %s: Completed to compute changes for %s with error code(%d): %s.\n", fn,
             t->fileName != nullptr ? t->fileName : "memory", (int)err,
             ChangeTracker_Err2String(err));
      return err;
   }
   Recount(s);
   s->accumulated = s->changedBlocks;
   CTKLOG(DISKLIB_LOG_VERBOSE, " %s: numChanged=%u\n", fn, s->changedBlocks);
   CTKLOG(DISKLIB_LOG_VERBOSE,
          " %s: Completed to compute changes for %s with error code(%d): %s.\n", fn,
          t->fileName != nullptr ? t->fileName : "memory", 0, ChangeTracker_Err2String(0));
   *out = s;
   return CHANGETRACKER_OK;
}

// Puts a set at the head, where later writes are marked. A set passed in becomes the tracker's
// property and keeps its own start epoch; with null, a new one starts at the current epoch.
// uuidOut needs CHANGETRACKER_UUID_SIZE bytes.
ChangeTrackerError ChangeTracker_NewChangeSet(ChangeTracker *t, ChangeSet *set, char *uuidOut,
                                              uint32_t *epochOut)
{
   ChangeSet *s = set != nullptr ? set : NewSet(t->capacity, t->blockSize, t->currentEpoch);
   if (s == nullptr) {
      return CHANGETRACKER_NOMEM;
   }
   s->next = t->changeSets;
   t->changeSets = s;
   // Advancing after the set took its start epoch means that its blocks are stored with an epoch
   // above that start, which is what the strict comparison in a query relies on.
   t->currentEpoch++;
   if (uuidOut != nullptr) {
      snprintf(uuidOut, CHANGETRACKER_UUID_SIZE, "%s", t->changeUUID);
   }
   if (epochOut != nullptr) {
      *epochOut = s->startEpoch;
   }
   return CHANGETRACKER_OK;
}

// Hands the set that starts at epoch over to the caller, who must free it. Marks of the newer sets
// are merged into it, so it covers what was written since it began; those sets stay on the list.
// On failure *out is null.
ChangeTrackerError ChangeTracker_DetachChangeSet(ChangeTracker *t, const char *uuid,
                                                 uint32_t epoch, ChangeSet **out)
{
   *out = nullptr;
   ChangeSet *s = nullptr;
   ChangeTrackerError err = PrepareDrop(t, uuid, epoch, &s);
   ChangeSet **link = nullptr;
   for (ChangeSet *n = t->changeSets; err == CHANGETRACKER_OK && n != s; n = n->next) {
      err = ChangeTracker_MergeChangeSets(n, s);
   }
   if (err != CHANGETRACKER_OK) {
      return err;
   }
   // Looked up now and not earlier, because the flush in PrepareDrop may have put a new set in
   // front and changed which pointer refers to this one.
   FindSet(t, epoch, &link);
   *link = s->next;
   s->next = nullptr;
   err = ChangeTracker_NewChangeSet(t, nullptr, nullptr, nullptr);
   if (err != CHANGETRACKER_OK) {
      // The set is already off the list and the caller will not receive it, so it has to be freed
      // here.
      ChangeTracker_FreeChangeSet(s);
      return err;
   }
   // The new head begins where the detached set ends, so one following the other leaves no gap in
   // the epochs.
   s->endEpoch = t->changeSets->startEpoch;
   *out = s;
   return CHANGETRACKER_OK;
}

// Drops a set without losing its changes: PrepareDrop has written them to the file or merged them
// into the next older set where one exists.
ChangeTrackerError ChangeTracker_RemoveChangeSet(ChangeTracker *t, const char *uuid,
                                                 uint32_t epoch)
{
   ChangeSet *s = nullptr;
   ChangeTrackerError err = PrepareDrop(t, uuid, epoch, &s);
   if (err != CHANGETRACKER_OK) {
      return err;
   }
   ChangeSet **link = nullptr;
   FindSet(t, epoch, &link);
   *link = s->next;
   ChangeTracker_FreeChangeSet(s);
   // Removing the newest or last set can leave the tracker without a set to mark writes in.
   return ChangeTrackerEnsureFreshSet(t);
}

// Reports the flushed epoch, not the current one, because that is the highest epoch
// ChangeTracker_ComputeChanges accepts. Writes made after the last flush therefore show up as
// changed when this id is used later.
ChangeTrackerError ChangeTracker_GetChangeId(const ChangeTracker *t, char *uuidOut,
                                             uint32_t *epoch)
{
   if (t->unclean) {
      return CHANGETRACKER_NEEDREINIT;
   }
   if (uuidOut != nullptr) {
      snprintf(uuidOut, CHANGETRACKER_UUID_SIZE, "%s", t->changeUUID);
   }
   if (epoch != nullptr) {
      *epoch = t->flushedEpoch;
   }
   return CHANGETRACKER_OK;
}

ChangeTrackerError ChangeTracker_AdvanceEpoch(ChangeTracker *t, uint32_t count)
{
   // Added in 64 bits so that the sum cannot wrap. The cap leaves room for the increment of the
   // next new set: from 0xfffffff0 a count of 14 is accepted and 15 refused.
   if ((uint64_t)t->currentEpoch + count > 0xfffffffeu) {
      return CHANGETRACKER_INVALIDRANGE;
   }
   t->currentEpoch += count;
   return CHANGETRACKER_OK;
}

// Marks sector extents as blocks, cut at the disk's capacity; empty extents and those past the end
// are skipped. With 128-sector blocks, 300 sectors from sector 100 end before sector 400. Rounded
// outward they mark blocks 0 to 3, which they touch; rounded inward, blocks 1 and 2, which they
// fill. On failure, extents handled earlier stay marked.
ChangeTrackerError ChangeTracker_AddExtents(ChangeSet *set, const ChangeTrackerExtent *extents,
                                            uint32_t count, bool roundOutward)
{
   const uint64_t b = set->blockSize;
   const uint64_t lastBlock = set->capacity == 0 ? 0 : (set->capacity - 1) / b;
   for (uint32_t i = 0; i < count; i++) {
      uint64_t d = extents[i].start, n = extents[i].length, f = d + n;
      if (n == 0 || d >= set->capacity) {
         continue;
      }
      f = std::min(f, set->capacity);
      uint64_t first = 0, last = 0;
      if (roundOutward) {
         first = d / b;
         last = (f - 1) / b;
      } else {
         /* Whole blocks only; the disk's final partial block counts when
          * the extent reaches the disk's end. */
         first = (d + b - 1) / b;
         // With capacity 1000 and 128-sector blocks, block 7 holds just sectors 896 to 999. An
         // extent of 200 sectors from 800 covers it wholly, so it counts although it is not full
         // size.
         bool toEnd = f == set->capacity && set->capacity % b != 0;
         if (toEnd) {
            last = (f - 1) / b;
         } else if (f / b == 0) {
            // The extent ends inside block 0 and fills no block; subtracting 1 below would wrap.
            continue;
         } else {
            last = f / b - 1;
         }
         // The extent lies across a boundary without filling a block: sectors 100 to 199 give
         // first 1 and last 0.
         if (last < first) {
            continue;
         }
      }
      last = std::min(last, lastBlock);
      if (ChunkBitmap_SetRange(set->bitmap, (uint32_t)first, (uint32_t)last) != CHUNKBITMAP_OK) {
         CTKLOG(DISKLIB_LOG_WARNING, " Failed to set bits in the bitmap.\n");
         return CHANGETRACKER_INTERNAL;
      }
      Recount(set);
   }
   return CHANGETRACKER_OK;
}

// Adds the source's marks to the destination and leaves the source as it is. Block numbers are
// merged without conversion, so both sets must use the same block size.
ChangeTrackerError ChangeTracker_MergeChangeSets(const ChangeSet *source, ChangeSet *destination)
{
   if (ChunkBitmap_Merge(destination->bitmap, source->bitmap) != CHUNKBITMAP_OK) {
      CTKLOG(DISKLIB_LOG_WARNING, " Failed to merge two bitmaps.\n");
      return CHANGETRACKER_INTERNAL;
   }
   Recount(destination);
   return CHANGETRACKER_OK;
}

// Lists changed extents from startSector on, up to maxExtents, and tells how far the answer
// reaches. The search begins at the block that holds startSector, so the first extent can start
// before it: sector 200 falls in block 1, which begins at sector 128 if blocks have 128 sectors.
ChangeTrackerError ChangeTracker_QueryExtents(const ChangeSet *set, uint64_t startSector,
                                              uint32_t maxExtents, ChangeTrackerExtent *extents,
                                              uint32_t *numExtents, uint64_t *coveredLength)
{
   // Also turns away a set of capacity 0, for which capacity - 1 below would wrap.
   if (startSector >= set->capacity) {
      return CHANGETRACKER_PASTEND;
   }
   struct Walk {
      const ChangeSet *set;
      uint32_t max;
      ChangeTrackerExtent *out;
      uint32_t n;
   } walk = {set, maxExtents, extents, 0};
   uint64_t b = set->blockSize;
   uint32_t lastBlock = (uint32_t)((set->capacity - 1) / b);
   ChunkBitmapResult r = ChunkBitmap_ForEachRun(
      set->bitmap, (uint32_t)(startSector / b), lastBlock,
      [](void *data, uint32_t s, uint32_t t) {
         Walk *w = static_cast<Walk *>(data);
         uint64_t bs = w->set->blockSize;
         uint64_t start = (uint64_t)s * bs;
         // The last block may reach past the disk, so the extent is cut at the capacity.
         uint64_t end = std::min(w->set->capacity, ((uint64_t)t + 1) * bs);
         w->out[w->n].start = start;
         w->out[w->n].length = end - start;
         CTKLOG(DISKLIB_LOG_DEBUG1, " %s: @%lu, ..%lu\n", "GetExtents", (unsigned long)start,
                (unsigned long)(end - start));
         // Returning false once the array is full stops the walk, which then ends as STOPPED; that
         // is a normal end and not an error.
         return ++w->n < w->max;
      },
      &walk);
   if (r != CHUNKBITMAP_OK && r != CHUNKBITMAP_STOPPED) {
      return CHANGETRACKER_INTERNAL;
   }
   *numExtents = walk.n;
   // With a full array more changes may follow, so coverage ends with the last extent. If a query
   // from sector 200 returns the extent 128+128, it covers 256 - 200 = 56 sectors, and the next
   // one should start at 256. With fewer extents the rest of the disk is known to be unchanged.
   if (walk.n == maxExtents && walk.n > 0) {
      *coveredLength = extents[walk.n - 1].start + extents[walk.n - 1].length - startSector;
   } else {
      *coveredLength = set->capacity - startSector;
   }
   return CHANGETRACKER_OK;
}

ChangeTrackerError ChangeTracker_GetType(const ChangeTracker *tracker, const char *trackPath,
                                         uint32_t *type)
{
   if (tracker != nullptr) {
      *type = tracker->trackingType;
      return CHANGETRACKER_OK;
   }
   if (trackPath == nullptr) {
      return CHANGETRACKER_NOTRACKING;
   }
   ChangeTracker *t = NewTracker();
   t->readOnly = 1;
   t->fileName = Util_SafeStrdup(trackPath);
   // No clean check, because the type can be read from a file that is in use or was not closed.
   // The temporary tracker is read-only, so the file is not altered. *type is left unset on
   // failure.
   ChangeTrackerError err = OpenOnDiskWork(t, trackPath, false);
   if (err == CHANGETRACKER_OK) {
      *type = std::min(GetU32(t->header + kOffType), 2u);
   }
   ChangeTrackerFree(t);
   return err;
}

bool ChangeTracker_IsEpochZeroValid(const ChangeTracker *t)
{
   return (GetU32(t->header + kOffFlags) & CHANGETRACKER_FLAG_EPOCH0_VALID) != 0;
}

// Changes the header in memory. The flag reaches the file with the next header write, which keeps
// the bits outside the state mask.
void ChangeTracker_SetEpochZeroValid(ChangeTracker *t)
{
   PutU32(t->header + kOffFlags, GetU32(t->header + kOffFlags) | CHANGETRACKER_FLAG_EPOCH0_VALID);
}

// Frees this one set and does not follow next, so a set that is still on a tracker's list must be
// unlinked first.
void ChangeTracker_FreeChangeSet(ChangeSet *set)
{
   if (set == nullptr) {
      return;
   }
   ChunkBitmap_Destroy(set->bitmap);
   free(set);
}

}  // extern "C"
