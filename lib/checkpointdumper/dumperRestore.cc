/*
 * Reading a checkpoint file.  The header and the group table are checked
 * before anything is allocated or trusted: the table must fit the file and
 * every group lie in the file after it; a block's data must lie inside its
 * group, and a compressed block's logical length be one its stored bytes
 * can expand to (at most a page per byte).  Items may be asked for in any order: those passed over while
 * looking are kept, without their block data, in a circular read-ahead ring
 * whose lookups resume after the previous hit.
 *
 * Compressed blocks are expanded one page record at a time into a held
 * page, from which requests of any size are served; the records must
 * expand to exactly the block's logical length.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "checkpointdumper/dumperInt.h"
#include "fastlz/fastlz.h"
#include "log/log.h"
#include "core/safeAlloc.h"

namespace {

// Opens a checkpoint, picks one of its groups and hands out that group's items and block data by
// name and indices. A lookup first searches the read-ahead ring, then parses onward from d->pos
// with Dumper_ReadItem, putting the items it passes over into the ring. The calls run in the order
// Dumper_BeginRestore, Dumper_RestoreGroup, lookups and block reads, Dumper_EndRestoreGroup,
// Dumper_EndRestore. Parsing and block reading share d->pos, so a block has to be ended before the
// next item is looked up.
const uint64_t kAllOnes = ~(uint64_t)0;

enum Kind { kAny, kValue, kBlock };

// A value and a block may share a name and indices; kind keeps a lookup for one from returning the
// other. Absent indices are held as -1, so an item without indices matches only a request for -1,
// -1.
bool Matches(const DumperItemRecord *r, const char *name, int32_t i1, int32_t i2, Kind kind)
{
   if (kind == kValue && DUMPER_TAG_IS_BLOCK(r->tag)) {
      return false;
   }
   if (kind == kBlock && !DUMPER_TAG_IS_BLOCK(r->tag)) {
      return false;
   }
   return r->index1 == i1 && r->index2 == i2 && strcmp(r->name, name) == 0;
}

// Makes one lap of the ring from ringStart and returns the first match, leaving the ring as it
// was. The record still belongs to the ring.
DumperItemRecord *Find(Dumper *d, const char *name, int32_t i1, int32_t i2, Kind kind)
{
   DumperItemRecord *r = d->ringStart;
   if (r == nullptr) {
      return nullptr;
   }
   do {
      if (Matches(r, name, i1, i2, kind)) {
         return r;
      }
      r = r->next;
   } while (r != d->ringStart);
   return nullptr;
}

// Takes r out without freeing it. ringStart moves to the successor, so items asked for in file
// order are found at the first comparison: with A, B, C held, taking A makes B the next start.
void Unlink(Dumper *d, DumperItemRecord *r)
{
   // A record linked to itself is the last one; both pointers become null, which Find and
   // Dumper_CacheItem read as an empty ring.
   if (r->next == r) {
      d->ringLast = d->ringStart = nullptr;
      return;
   }
   r->prev->next = r->next;
   r->next->prev = r->prev;
   d->ringStart = r->next;
   // Dumper_CacheItem links new records behind ringLast, so it must not go on pointing at the
   // removed record.
   if (d->ringLast == r) {
      d->ringLast = r->prev;
   }
}

// The record passes to the caller, who has to free it.
DumperItemRecord *Take(Dumper *d, const char *name, int32_t i1, int32_t i2, Kind kind)
{
   DumperItemRecord *r = Find(d, name, i1, i2, kind);
   if (r != nullptr) {
      Unlink(d, r);
   }
   return r;
}

// Needs a current group. The sum cannot wrap, because Dumper_BeginRestoreEx has checked that
// offset plus size stays within objSize.
uint64_t GroupEnd(const Dumper *d)
{
   return d->current->offset + d->current->size;
}

// Takes the position of the item's tag, not of the bad field. The result is false so that callers
// can return it directly.
bool Corrupt(Dumper *d, uint64_t at, DumperItemTag tag)
{
   Log("DUMPER: Found corrupt checkpoint file @%lu. Tag <%u.%u.%u>.\n", (unsigned long)at,
       (unsigned)DUMPER_TAG_NAMELEN(tag), (unsigned)DUMPER_TAG_INDICES(tag),
       (unsigned)DUMPER_TAG_SIZE(tag));
   Dumper_SetError(d, DUMPER_ERR_CORRUPT);
   return false;
}

bool ShortItem()
{
   Log("DUMPER: Unexpected read errors dumping an item.\n");
   return false;
}

/* Copies a value of n stored bytes into m, widening non-negative values. */
bool CopyValue(const DumperItemRecord *r, void *dst, uint32_t m)
{
   uint64_t n = r->storedLength;
   // Equal sizes are copied byte for byte, so a negative value passes here and is refused only
   // when the sizes differ.
   if (m == n) {
      memcpy(dst, r->value, n);
      return true;
   }
   // Conversion goes through a 64-bit integer, so both sizes must fit in one. A zero m would also
   // make the shift count below invalid; n is at least 1, as Dumper_ReadItem refuses empty values.
   if (m > 8 || n > 8 || m == 0) {
      Warning("%s(\"%s\", %d, %d) size mismatch: expecting %u, got %lu.\n",
              "DumperGetItemData", r->name, r->index1, r->index2, m, (unsigned long)n);
      return false;
   }
   uint64_t v = DumperGetLE(r->value, (int)n);
   // With the stored top bit set, signed and unsigned readings differ: a one-byte 0x80 could be
   // 128 or -128, so widening it would be a guess.
   if (v >> (8 * n - 1) & 1) {
      Warning("%s(\"%s\", %d, %d) size mismatch on signed value: expecting %u, got %lu, "
              "value 0x%lx\n",
              "DumperGetItemData", r->name, r->index1, r->index2, m, (unsigned long)n,
              (unsigned long)v);
      return false;
   }
   // A narrower target must hold the value with its own top bit clear. For m = 1, 100 >> 7 is 0
   // and passes, while 200 >> 7 is 1 and is refused.
   if (v >> (8 * m - 1) != 0) {
      Warning("%s(\"%s\", %d, %d) size mismatch on too big value: expecting %u, got %lu, "
              "value 0x%lx\n",
              "DumperGetItemData", r->name, r->index1, r->index2, m, (unsigned long)n,
              (unsigned long)v);
      return false;
   }
   uint8_t out[8];
   // Little-endian order puts the significant bytes first, so the first m bytes are the value in
   // the requested size.
   DumperPut64(out, v);
   memcpy(dst, out, m);
   Log("%s(\"%s\", %d, %d) size mismatch: expecting %u, got %lu, upgraded.\n",
       "DumperGetItemData", r->name, r->index1, r->index2, m, (unsigned long)n);
   return true;
}

// Common exit for failures after the storage was opened. It leaves no handle and no table, so
// Dumper_EndRestore refuses the Dumper and a later begin does not free the table twice; err is
// passed through.
DumperError OpenFailed(Dumper *d, const char *path, DumperError err)
{
   DumperFlush(d);
   int saved = errno;
   if (d->ops.close != nullptr && !d->ops.close(d)) {
      Log("DUMPER: Close failure on begin restore, '%s' (%d).\n", strerror(saved), saved);
   }
   (void)path;
   d->handle = nullptr;
   free(d->groups);
   d->groups = nullptr;
   d->groupCount = 0;
   return err;
}

bool DecodeFailed(Dumper *d)
{
   Log("DUMPER: Failed to decompress data block.\n");
   Dumper_SetError(d, DUMPER_ERR_COMPRESS);
   return false;
}

/* Reads more stored bytes after the unread part of the input. */
bool FillInput(Dumper *d)
{
   // The unread tail moves to the front, so a record cut by the buffer's end becomes contiguous.
   // With inPos 262140 and inLen 262144, 4 bytes are kept and up to 262140 are read behind them.
   uint32_t keep = d->inLen - d->inPos;
   memmove(d->pageBuf, d->pageBuf + d->inPos, keep);
   d->inPos = 0;
   d->inLen = keep;
   // Bounded by storedLeft, so the input never runs on into the item after the block. A want of
   // zero means that the stored bytes ended inside a record; otherwise the input grows, which ends
   // the callers' loops.
   uint64_t want = std::min<uint64_t>(DUMPER_PAGE_BUFFER - keep, d->storedLeft);
   if (want == 0) {
      return DecodeFailed(d);
   }
   if (!Dumper_Read(d, d->pageBuf + keep, want)) {
      return false;
   }
   d->inLen += (uint32_t)want;
   d->storedLeft -= want;
   return true;
}

/* Expands the next record into the held page. */
bool NextPage(Dumper *d)
{
   // The whole logical length has been expanded, so another page would exceed it.
   if (d->logicalLeft == 0) {
      return DecodeFailed(d);
   }
   if (d->inPos == d->inLen && !FillInput(d)) {
      return false;
   }
   uint8_t kind = d->pageBuf[d->inPos];
   uint32_t produced;
   // A zero page is the tag byte alone, with no length or body.
   if (kind == DUMPER_REC_ZERO) {
      memset(d->held, 0, DUMPER_PAGE_SIZE);
      produced = DUMPER_PAGE_SIZE;
      d->inPos++;
   } else if (kind == DUMPER_REC_RAW || kind == DUMPER_REC_FASTLZ) {
      // The length can be read only once the tag and both length bytes are in the buffer; a record
      // may straddle two fills.
      while (d->inLen - d->inPos < 3) {
         if (!FillInput(d)) {
            return false;
         }
      }
      uint32_t n = (uint32_t)DumperGetLE(d->pageBuf + d->inPos + 1, 2);
      // PutPage stores a page raw unless compression saves at least one byte, so a compressed body
      // is shorter than a page. The limit also keeps a raw body within the held page.
      uint32_t limit = kind == DUMPER_REC_RAW ? DUMPER_PAGE_SIZE : DUMPER_PAGE_SIZE - 1;
      if (n < 1 || n > limit) {
         return DecodeFailed(d);
      }
      while (d->inLen - d->inPos < 3 + n) {
         if (!FillInput(d)) {
            return false;
         }
      }
      // Taken after the fills, because FillInput moves the unread bytes to the front of the
      // buffer.
      const uint8_t *body = d->pageBuf + d->inPos + 3;
      if (kind == DUMPER_REC_RAW) {
         memcpy(d->held, body, n);
         produced = n;
      } else {
         produced = (uint32_t)FastLZ_Decompress(body, n, d->held, DUMPER_PAGE_SIZE);
         // PutPage compresses full pages only; a short one is stored raw. A compressed record that
         // gives less than a page is therefore damaged.
         if (produced != DUMPER_PAGE_SIZE) {
            return DecodeFailed(d);
         }
      }
      d->inPos += 3 + n;
   } else {
      Log("DUMPER: DumperCheckInflate error - unrecognized tag %d\n", kind);
      return DecodeFailed(d);
   }
   // A block of one page plus 10 bytes has 10 left after its first page; a second full page would
   // overrun it and is refused.
   if (produced > d->logicalLeft) {
      return DecodeFailed(d);
   }
   d->logicalLeft -= produced;
   // The last logical byte must coincide with the last stored one. Bytes left over, in the file or
   // in the buffer, make the block corrupt even though this page expanded well.
   if (d->logicalLeft == 0 && (d->storedLeft != 0 || d->inPos != d->inLen)) {
      return DecodeFailed(d);
   }
   d->heldPos = 0;
   d->heldLen = produced;
   return true;
}

}  // namespace

extern "C" {

// Refuses a file whose magic still says that its save is in progress.
DumperError Dumper_BeginRestore(Dumper *d, const char *path, bool modify)
{
   return Dumper_BeginRestoreEx(d, path, modify, false);
}

// Resets what an earlier use left in d, opens the storage and loads the group table. On success
// the handle and table stay with d until Dumper_EndRestore; on failure both are released.
DumperError Dumper_BeginRestoreEx(Dumper *d, const char *path, bool modify,
                                  bool acceptInProgress)
{
   DumperFreeRing(d);
   DumperFreePages(d);
   free(d->groups);
   d->groups = nullptr;
   d->groupCount = 0;
   d->current = nullptr;
   d->blockMode = DUMPER_BLOCK_NONE;
   d->hasError = false;
   d->errorCode = 0;
   d->dirty = false;
   d->winStart = d->winEnd = 0;
   d->handle = d->ops.open(d, path, false, modify ? DUMPER_ACCESS_RW : DUMPER_ACCESS_READ,
                           d->storageArg);
   if (d->handle == nullptr) {
      Log("DUMPER: Failed to open checkpoint file.\n");
      return DUMPER_CANNOT_OPEN;
   }
   // Without getSize the size counts as the largest 64-bit number. The group check below then
   // stops only an offset and size whose sum would wrap.
   d->objSize = d->ops.getSize != nullptr ? d->ops.getSize(d) : kAllOnes;
   Dumper_Seek(d, 0);
   uint8_t h[20];
   // The first 12 bytes are common to the supported versions; the two compression fields follow
   // only in versions above 10, and count as zero otherwise.
   if (!Dumper_Read(d, h, 12)) {
      return OpenFailed(d, path, DUMPER_BAD_MAGIC);
   }
   uint32_t magic = (uint32_t)DumperGetLE(h, 4);
   uint32_t version = (uint32_t)DumperGetLE(h + 4, 4);
   uint32_t count = (uint32_t)DumperGetLE(h + 8, 4);
   d->compressFlag = d->compressMethod = 0;
   if (version > 10) {
      if (!Dumper_Read(d, h + 12, 8)) {
         return OpenFailed(d, path, DUMPER_BAD_MAGIC);
      }
      d->compressFlag = (uint32_t)DumperGetLE(h + 12, 4);
      d->compressMethod = (uint32_t)DumperGetLE(h + 16, 4);
   }
   // The magics for a consumed and for an abandoned checkpoint are not accepted here, whatever
   // acceptInProgress says.
   if (magic != DUMPER_MAGIC_COMPLETE && magic != DUMPER_MAGIC_COMPLETE_V7 &&
       !(magic == DUMPER_MAGIC_IN_PROGRESS && acceptInProgress)) {
      Log("DUMPER: Bad magic %#x in header, '%s'.\n", magic, path);
      return OpenFailed(d, path, DUMPER_BAD_MAGIC);
   }
   Log("DUMPER: Restoring checkpoint version %d.\n", (int)version);
   if (version < DUMPER_MIN_VERSION || version > DUMPER_MAX_VERSION) {
      return OpenFailed(d, path, DUMPER_NEWER_VERSION);
   }
   if (count > Dumper_MaxGroups(version)) {
      return OpenFailed(d, path, DUMPER_BAD_FORMAT);
   }
   d->magic = magic;
   d->version = version;
   d->sizes64 = version > 7;
   // The magic and version must agree the way Dumper_EndSave writes them: the V7 magic below
   // version 8, the other from 8 on. An in-progress magic goes with either.
   if ((magic == DUMPER_MAGIC_COMPLETE_V7 && version > 7) ||
       (magic == DUMPER_MAGIC_COMPLETE && version == 7)) {
      return OpenFailed(d, path, DUMPER_BAD_FORMAT);
   }
   uint64_t es = DumperEntrySize(version);
   // es is 64 bits wide, so the product cannot wrap. Three groups in version 11 give 20 + 3 * 80 =
   // 260; in version 7 they give 12 + 3 * 72 = 228.
   uint64_t tableEnd = DumperHeaderSize(version) + count * es;
   if (tableEnd > d->objSize) {
      Log("DUMPER: Failure reading checkpoint group descriptors.\n");
      return OpenFailed(d, path, DUMPER_IO_ERROR);
   }
   // Room for at least one entry, so that a null result means lack of memory even when the file
   // has no groups.
   d->groups = static_cast<DumperGroupEntry *>(calloc(count ? count : 1, sizeof *d->groups));
   if (d->groups == nullptr) {
      return OpenFailed(d, path, DUMPER_OUT_OF_MEMORY);
   }
   bool ok = true;
   uint8_t e[80];
   for (uint32_t i = 0; ok && i < count; i++) {
      ok = Dumper_Read(d, e, es);
      memcpy(d->groups[i].name, e, 64);
      // Ends the name inside its field, so the strcmp in Dumper_RestoreGroup cannot run past it.
      d->groups[i].name[63] = '\0';
      // Version 7 packs offset and size as 4 bytes each at 64 and 68; later versions use 8 bytes
      // each at 64 and 72.
      d->groups[i].offset = DumperGetLE(e + 64, d->sizes64 ? 8 : 4);
      d->groups[i].size = d->sizes64 ? DumperGetLE(e + 72, 8) : DumperGetLE(e + 68, 4);
   }
   if (!ok) {
      Log("DUMPER: Failure reading checkpoint group descriptors.\n");
      return OpenFailed(d, path, DUMPER_IO_ERROR);
   }
   d->groupCount = count;
   for (uint32_t i = 0; i < count; i++) {
      const DumperGroupEntry *g = &d->groups[i];
      // The offset is tested before the subtraction, which then cannot wrap. In a file of 1000
      // bytes, a group at 900 may have up to 100.
      if (g->offset < tableEnd || g->offset > d->objSize || g->size > d->objSize - g->offset) {
         Log("DUMPER: Group '%s' lies outside the file.\n", g->name);
         return OpenFailed(d, path, DUMPER_BAD_FORMAT);
      }
   }
   return DUMPER_SUCCESS;
}

// Moves to the group's first item; of groups with equal names the first wins. The ring is not
// cleared here, so the previous group has to be ended first or its items would still be found.
bool Dumper_RestoreGroup(Dumper *d, const char *name)
{
   for (uint32_t i = 0; i < d->groupCount; i++) {
      if (strcmp(d->groups[i].name, name) == 0) {
         d->current = &d->groups[i];
         Dumper_Seek(d, d->current->offset);
         return true;
      }
   }
   Log("DUMPER: Group '%s' not found.\n", name);
   return false;
}

// Parses the item at d->pos. After a value the position is at the next item, but after a block it
// is just behind the header: the caller must seek past the data before reading on. False stands
// for the end of the group as well as for an error.
bool Dumper_ReadItem(Dumper *d, DumperItemRecord *r)
{
   if (d->current == nullptr || d->pos >= GroupEnd(d) || d->hasError) {
      return false;
   }
   uint64_t at = d->pos;
   uint8_t b[18];
   if (!Dumper_Read(d, b, 2)) {
      return ShortItem();
   }
   DumperItemTag tag = (DumperItemTag)DumperGetLE(b, 2);
   // The zero tag is the marker that Dumper_EndGroup writes; r is left untouched.
   if (tag == 0) {
      return false;
   }
   memset(r, 0, sizeof *r);
   r->tag = tag;
   uint32_t nameLen = DUMPER_TAG_NAMELEN(tag);
   if (nameLen == 0 || nameLen > DUMPER_NAME_MAX) {
      return Corrupt(d, at, tag);
   }
   if (!Dumper_Read(d, r->name, nameLen)) {
      return ShortItem();
   }
   r->name[nameLen] = '\0';
   uint32_t count = DUMPER_TAG_INDICES(tag);
   // The count has room for 3, but an item carries at most two indices.
   if (count == 3) {
      return Corrupt(d, at, tag);
   }
   if (!Dumper_Read(d, b, 4 * count)) {
      return ShortItem();
   }
   r->index1 = count >= 1 ? (int32_t)DumperGetLE(b, 4) : -1;
   r->index2 = count == 2 ? (int32_t)DumperGetLE(b + 4, 4) : -1;
   /* Block data ends before the group's end marker. */
   uint64_t end = GroupEnd(d) - std::min<uint64_t>(d->current->size, 2);
   if (DUMPER_TAG_IS_BLOCK(tag)) {
      if (!d->sizes64) {
         if (!Dumper_Read(d, b, 8)) {
            return ShortItem();
         }
         r->storedLength = r->logicalLength = DumperGetLE(b, 4);
         r->dataPosition = DumperGetLE(b + 4, 4);
         // A version 7 header gives the absolute data position. It may not lie before the end of
         // the header, or seeking past the block could go backwards and parse items again.
         if (r->dataPosition < d->pos || r->dataPosition > end ||
             r->storedLength > end - r->dataPosition) {
            return Corrupt(d, at, tag);
         }
         return true;
      }
      if (!Dumper_Read(d, b, 18)) {
         return ShortItem();
      }
      r->storedLength = DumperGetLE(b, 8);
      r->logicalLength = DumperGetLE(b + 8, 8);
      // The position is relative to the end of the 18-byte header: a header ending at 1000 with 24
      // bytes of padding puts the data at 1024.
      r->dataPosition = d->pos + DumperGetLE(b + 16, 2);
      /* Each page record takes at least one stored byte and gives at most a
       * page: a logical length past that is a claim no data can meet, and
       * must not size a reader's buffer. */
      uint64_t pages = r->logicalLength / DUMPER_PAGE_SIZE +
                       (r->logicalLength % DUMPER_PAGE_SIZE != 0 ? 1 : 0);
      if ((DUMPER_TAG_SIZE(tag) == DUMPER_TAG_STORED_BLOCK &&
           r->storedLength != r->logicalLength) ||
          pages > r->storedLength || r->dataPosition > end ||
          r->storedLength > end - r->dataPosition) {
         return Corrupt(d, at, tag);
      }
      return true;
   }
   uint32_t size = DUMPER_TAG_SIZE(tag);
   if (size == 0 || size > 8) {
      return Corrupt(d, at, tag);
   }
   if (!Dumper_Read(d, r->value, size)) {
      return ShortItem();
   }
   // For a value this is its size in bytes, which CopyValue compares with the requested size.
   r->storedLength = size;
   return true;
}

// The ring owns the copy made here. It goes in behind ringLast, keeping file order, while
// ringStart stays put unless the ring was empty.
void Dumper_CacheItem(Dumper *d, const DumperItemRecord *record)
{
   DumperItemRecord *r = static_cast<DumperItemRecord *>(Util_SafeMalloc(sizeof *r));
   *r = *record;
   if (d->ringLast == nullptr) {
      r->prev = r->next = r;
      d->ringStart = r;
   } else {
      r->prev = d->ringLast;
      r->next = d->ringLast->next;
      // Must come before the next line, which overwrites the link to the old successor.
      d->ringLast->next->prev = r;
      d->ringLast->next = r;
   }
   d->ringLast = r;
   // Skips the block's data so that parsing resumes at the next tag; the record keeps the data
   // position for Dumper_BeginReadBlock to return to.
   if (DUMPER_TAG_IS_BLOCK(r->tag)) {
      Dumper_Seek(d, r->dataPosition + r->storedLength);
   }
}

// Searches the ring only and reads nothing from the file. The ring keeps ownership, so the pointer
// dies when the record is consumed or the ring freed.
DumperItemRecord *Dumper_FindCachedItem(Dumper *d, const char *name, int32_t index1,
                                        int32_t index2)
{
   return Find(d, name, index1, index2, kAny);
}

DumperItemRecord *Dumper_TakeCachedItem(Dumper *d, const char *name, int32_t index1,
                                        int32_t index2)
{
   return Take(d, name, index1, index2, kAny);
}

// A successful call consumes the item: a cached record is freed, and one read directly never
// enters the ring. Asking again finds only a later duplicate.
bool Dumper_GetItem(Dumper *d, const char *name, int32_t index1, int32_t index2,
                    void *destination, uint32_t size)
{
   DumperItemRecord *c = Find(d, name, index1, index2, kValue);
   if (c != nullptr) {
      // On a size mismatch the record stays in the ring for another request.
      if (!CopyValue(c, destination, size)) {
         return false;
      }
      Unlink(d, c);
      free(c);
      return true;
   }
   DumperItemRecord r;
   while (Dumper_ReadItem(d, &r)) {
      if (Matches(&r, name, index1, index2, kValue)) {
         if (CopyValue(&r, destination, size)) {
            return true;
         }
         /* Kept, so that a request of the right size still finds it. */
         Dumper_CacheItem(d, &r);
         return false;
      }
      Dumper_CacheItem(d, &r);
   }
   // A miss with an index of 3 or more returns false without a log line.
   if (index1 <= 2 && index2 <= 2) {
      Log("DUMPER: Item '%s' [%d, %d] not found.\n", name, index1, index2);
   }
   return false;
}

// Consumes nothing: the item found goes into the ring, ready for Dumper_GetItem or
// Dumper_BeginReadBlock. A negative answer has read the rest of the group into the ring.
bool Dumper_HasItem(Dumper *d, const char *name, int32_t index1, int32_t index2)
{
   if (Find(d, name, index1, index2, kAny) != nullptr) {
      return true;
   }
   DumperItemRecord r;
   while (Dumper_ReadItem(d, &r)) {
      Dumper_CacheItem(d, &r);
      if (Matches(&r, name, index1, index2, kAny)) {
         return true;
      }
   }
   return false;
}

// Opens one block at a time. On entry *length is the wanted size, or all ones for whatever there
// is; on return it is the smaller of wanted and available.
bool Dumper_BeginReadBlock(Dumper *d, const char *name, int32_t index1, int32_t index2,
                           uint64_t *length)
{
   if (d->blockMode != DUMPER_BLOCK_NONE) {
      return false;
   }
   DumperItemRecord r;
   DumperItemRecord *c = Take(d, name, index1, index2, kBlock);
   if (c != nullptr) {
      r = *c;
      free(c);
      d->blockMode = DUMPER_BLOCK_READING_CACHED;
      // A cached block lies behind the parsing position, which Dumper_EndReadBlock restores from
      // here.
      d->savedPos = d->pos;
   } else {
      bool found = false;
      while (!found && Dumper_ReadItem(d, &r)) {
         found = Matches(&r, name, index1, index2, kBlock);
         if (!found) {
            Dumper_CacheItem(d, &r);
         }
      }
      if (!found) {
         Log("DUMPER: Block item '%s' [%d, %d] not found.\n", name, index1, index2);
         return false;
      }
      d->blockMode = DUMPER_BLOCK_READING;
   }
   /* Undecoded compressed data is handed out as it is stored. */
   bool decode = DUMPER_TAG_SIZE(r.tag) == DUMPER_TAG_COMPRESSED_BLOCK && d->compressFlag == 1;
   uint64_t deliver = decode ? r.logicalLength : r.storedLength;
   Dumper_Seek(d, r.dataPosition);
   d->blockRemaining = deliver;
   d->blockEnd = r.dataPosition + r.storedLength;
   d->blockTag = r.tag;
   uint64_t want = length != nullptr ? *length : kAllOnes;
   // A mismatch is logged, not refused. Wanting 100 of 60 bytes gives 60; wanting 100 of 500 gives
   // 100, with the other 400 still readable.
   if (want != deliver && want != kAllOnes) {
      Log("DUMPER: Requested %lu bytes, found %lu bytes.\n", (unsigned long)want,
          (unsigned long)deliver);
   }
   if (length != nullptr) {
      *length = std::min(want, deliver);
   }
   // A non-null pageBuf is what makes Dumper_ReadBlock expand pages instead of reading straight
   // from the file.
   if (decode) {
      d->pageBuf = static_cast<uint8_t *>(Util_SafeMalloc(DUMPER_PAGE_BUFFER));
      d->inPos = d->inLen = 0;
      d->heldPos = d->heldLen = 0;
      d->storedLeft = r.storedLength;
      d->logicalLeft = r.logicalLength;
   }
   return true;
}

// Gives n or 0, no partial count; after a failure the destination may already hold some bytes.
uint64_t Dumper_ReadBlock(Dumper *d, void *destination, uint64_t n)
{
   bool reading = d->blockMode == DUMPER_BLOCK_READING ||
                  d->blockMode == DUMPER_BLOCK_READING_CACHED;
   bool fits = n <= d->blockRemaining;
   d->blockRemaining -= n;
   if (!reading || !fits) {
      return 0;
   }
   if (d->pageBuf == nullptr) {
      return Dumper_Read(d, destination, n) ? n : 0;
   }
   uint8_t *dst = static_cast<uint8_t *>(destination);
   uint64_t got = 0;
   while (got < n) {
      // The held page outlives the call, so a small request leaves its rest for the next one and a
      // large one spans several pages.
      if (d->heldPos == d->heldLen && !NextPage(d)) {
         return 0;
      }
      uint64_t m = std::min<uint64_t>(d->heldLen - d->heldPos, n - got);
      memcpy(dst + got, d->held + d->heldPos, m);
      d->heldPos += (uint32_t)m;
      got += m;
   }
   return n;
}

// Overwrites a block's bytes at the current read position and advances it as a read would. The
// checkpoint must have been opened with modify set to have write access.
uint64_t Dumper_WriteBlockInPlace(Dumper *d, const void *bytes, uint64_t n)
{
   DumperBlockMode mode = d->blockMode;
   // The tag is tested as well as pageBuf, because a compressed block handed out undecoded has no
   // page buffer.
   if ((mode != DUMPER_BLOCK_READING && mode != DUMPER_BLOCK_READING_CACHED) ||
       d->pageBuf != nullptr || DUMPER_TAG_SIZE(d->blockTag) != DUMPER_TAG_STORED_BLOCK ||
       n > d->blockRemaining) {
      Log("DUMPER: Block cannot be written in place.\n");
      return 0;
   }
   d->blockMode = DUMPER_BLOCK_WRITING;
   Dumper_WriteBlock(d, bytes, n);
   d->blockMode = mode;
   return n;
}

// A block read directly is left at its end however little of it was read; a cached one returns to
// where parsing had stopped.
bool Dumper_EndReadBlock(Dumper *d)
{
   DumperFreePages(d);
   if (d->blockMode == DUMPER_BLOCK_READING_CACHED) {
      Dumper_Seek(d, d->savedPos);
   } else if (d->blockMode == DUMPER_BLOCK_READING) {
      Dumper_Seek(d, d->blockEnd);
   }
   d->blockMode = DUMPER_BLOCK_NONE;
   return true;
}

bool Dumper_EndRestoreGroup(Dumper *d, const char *)
{
   if (d->handle == nullptr || d->current == nullptr) {
      return false;
   }
   // An open block leaves the position inside its data, where the bytes would be taken for tags.
   if (d->blockMode != DUMPER_BLOCK_NONE) {
      Dumper_EndReadBlock(d);
   }
   DumperItemRecord r;
   // Walks the items not asked for, so their headers are checked too and damage in them is
   // reported.
   while (d->pos < GroupEnd(d) && Dumper_ReadItem(d, &r)) {
      if (DUMPER_TAG_IS_BLOCK(r.tag)) {
         Dumper_Seek(d, r.dataPosition + r.storedLength);
      }
   }
   // Items left over must not answer lookups in the next group.
   DumperFreeRing(d);
   d->current = nullptr;
   return true;
}

// Closes the storage and drops the table and ring. With rewriteMagic the header is marked
// consumed, so a later Dumper_BeginRestore refuses the file; this needs write access.
bool Dumper_EndRestore(Dumper *d, bool rewriteMagic)
{
   if (d->handle == nullptr) {
      return false;
   }
   if (rewriteMagic) {
      d->magic = DUMPER_MAGIC_CONSUMED;
      Log("DUMPER: Updating header magic on restore.\n");
      uint8_t h[20];
      DumperPut32(h, d->magic);
      DumperPut32(h + 4, d->version);
      DumperPut32(h + 8, d->groupCount);
      DumperPut32(h + 12, d->compressFlag);
      DumperPut32(h + 16, d->compressMethod);
      Dumper_Seek(d, 0);
      // Versions up to 10 get 12 of the 20 bytes built; writing the rest would overwrite the first
      // table entry.
      Dumper_Write(d, h, DumperHeaderSize(d->version));
   }
   bool closed = DumperCloseStorage(d);
   DumperFreeRing(d);
   DumperFreePages(d);
   free(d->groups);
   d->groups = nullptr;
   d->groupCount = 0;
   d->current = nullptr;
   d->blockMode = DUMPER_BLOCK_NONE;
   // hasError is read after the close, whose flush may still have writes to do.
   return closed && !d->hasError;
}

}  // extern "C"
