/*
 * Writing a checkpoint file: groups of items after room for the table, then
 * the trailer, and last the header and the table, so that an unfinished
 * save never carries a valid magic.  Large blocks of version 11 files are
 * cut into page records in a 256 KiB buffer.
 *
 * A file holds no more groups than were declared when the save began: the
 * table has room for that many only.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "checkpointdumper/dumperInt.h"
#include "fastlz/fastlz.h"
#include "log/log.h"
#include "core/safeAlloc.h"

namespace {

// Writes a checkpoint as a sequence of groups, each holding small values and large blocks, and can
// copy a finished one. Dumper_BeginSave leaves room for the header and table, Dumper_BeginGroup
// and Dumper_EndGroup bracket the items, and Dumper_EndSave fills that room in. Everything goes
// out at d->pos, so the calls have to come in file order. A block stays open between
// Dumper_BeginWriteBlock and Dumper_EndWriteBlock, and a non-null pageBuf marks it as compressed.
bool ValidItem(const char *name, int32_t index1, int32_t index2)
{
   size_t len = name != nullptr ? strlen(name) : 0;
   // An index of -1 means absent, so a second index without a first could not be told apart when
   // read back.
   return len >= 1 && len <= DUMPER_NAME_MAX && !(index1 == -1 && index2 != -1);
}

/* Tag, name and indices of an item; returns the bytes used of out. */
size_t ItemHead(uint8_t *out, const char *name, int32_t index1, int32_t index2,
                uint32_t kind)
{
   size_t len = strlen(name);
   uint32_t count = index1 == -1 ? 0 : index2 == -1 ? 1 : 2;
   // The low 6 bits hold the kind, the next 2 the index count and the high byte the name length. A
   // 4-byte value "cpu" with one index gives 64 + 4 + 3 * 256 = 836, or 0x344.
   DumperPut16(out, (uint16_t)(count * 64 + (kind & 0x3f) + len * 256));
   memcpy(out + 2, name, len);
   size_t n = 2 + len;
   if (count >= 1) {
      DumperPut32(out + n, (uint32_t)index1);
      n += 4;
   }
   if (count == 2) {
      DumperPut32(out + n, (uint32_t)index2);
      n += 4;
   }
   return n;
}

// Compares a full page, so p must have that many readable bytes.
bool IsZeroPage(const uint8_t *p)
{
   static const uint8_t zeros[DUMPER_PAGE_SIZE] = {};
   return memcmp(p, zeros, DUMPER_PAGE_SIZE) == 0;
}

// Sends the finished records to the file and restarts the buffer. It runs when the longest record
// might no longer fit, and once more at the block's end.
void FlushPages(Dumper *d)
{
   Dumper_Write(d, d->pageBuf, d->outUsed);
   d->outUsed = 0;
}

/* One page into the page buffer, which has room for the longest record. */
void PutPage(Dumper *d, const uint8_t *page, uint32_t n)
{
   uint8_t *out = d->pageBuf + d->outUsed;
   // Tested before compression, since one tag byte is shorter than any other record.
   if (n == DUMPER_PAGE_SIZE && IsZeroPage(page)) {
      out[0] = DUMPER_REC_ZERO;
      d->outUsed += 1;
      return;
   }
   // Short pages are left out because NextPage accepts a compressed record only if it expands to a
   // full page. With a method other than 1, nonzero pages are stored raw.
   if (n == DUMPER_PAGE_SIZE && d->compressMethod == 1) {
      size_t c = FastLZ_Compress(1, page, n, d->scratch, DUMPER_SCRATCH);
      // Compressed output must be shorter than the page to be worth keeping; otherwise, or when
      // nothing was produced, the page goes out raw. Compressing into scratch keeps a rejected
      // result out of the page buffer.
      if (c >= 1 && c <= DUMPER_PAGE_SIZE - 1) {
         out[0] = DUMPER_REC_FASTLZ;
         DumperPut16(out + 1, (uint16_t)c);
         memcpy(out + 3, d->scratch, c);
         d->outUsed += 3 + (uint32_t)c;
         return;
      }
   }
   out[0] = DUMPER_REC_RAW;
   DumperPut16(out + 1, (uint16_t)n);
   memcpy(out + 3, page, n);
   d->outUsed += 3 + n;
}

/* Block header of the item; in version 8+ the stored length is size until
 * a compressed block's end puts the real one. */
bool WriteBlockHeader(Dumper *d, const char *name, int32_t index1, int32_t index2,
                      uint64_t size, uint64_t alignMask, uint32_t kind)
{
   uint8_t head[2 + DUMPER_NAME_MAX + 8];
   Dumper_Write(d, head, ItemHead(head, name, index1, index2, kind));
   uint8_t f[18];
   if (d->sizes64) {
      // Remembers where the stored length lies, for Dumper_EndWriteBlock to patch.
      d->sizeFieldPos = d->pos;
      uint64_t after = d->pos + 18;
      // Rounds up to the alignment. With mask 4095 and a header ending at 5000, data starts at
      // 8192 after 3192 bytes of padding; mask 0 adds none.
      uint64_t start = (after + alignMask) & ~alignMask;
      DumperPut64(f, size);
      DumperPut64(f + 8, size);
      DumperPut16(f + 16, (uint16_t)(start - after));
      Dumper_Write(d, f, 18);
      d->dataStart = start;
   } else {
      uint64_t after = d->pos + 8;
      uint64_t start = (after + alignMask) & ~alignMask;
      DumperPut32(f, (uint32_t)size);
      // Version 7 stores the absolute start of the data instead of a padding count.
      DumperPut32(f + 4, (uint32_t)start);
      Dumper_Write(d, f, 8);
      d->dataStart = start;
   }
   Dumper_Seek(d, d->dataStart);
   return !d->hasError;
}

/* Padding counts are u16: an alignment must be a power of two up to 32 KiB. */
bool ValidAlign(uint64_t mask)
{
   // mask & (mask + 1) is zero only for a run of low one bits: 4095 & 4096 is 0 and passes, 5 & 6
   // is 4 and fails. Zero passes and means no alignment.
   return mask < 0x8000 && (mask & (mask + 1)) == 0;
}

// Runs before anything is written, so a refused block leaves the file position unchanged.
bool BlockArgsOk(Dumper *d, const char *name, int32_t index1, int32_t index2,
                 uint64_t size, uint64_t alignMask)
{
   if (d->handle == nullptr || d->pageBuf != nullptr || d->blockMode != DUMPER_BLOCK_NONE) {
      Log("DUMPER: No block can begin here.\n");
      return false;
   }
   // Version 7 has only 32 bits for a block's length.
   if (!ValidItem(name, index1, index2) || !ValidAlign(alignMask) ||
       (!d->sizes64 && size > 0xffffffffu)) {
      Log("DUMPER: Invalid block item '%s'.\n", name != nullptr ? name : "");
      return false;
   }
   return true;
}

}  // namespace

extern "C" {

// Opens the storage and positions it behind the header and a table for the declared number of
// groups. Arguments are checked first, so a refusal for them touches neither the file nor d's
// table.
bool Dumper_BeginSave(Dumper *d, uint32_t groups, const char *path, uint32_t version,
                      uint32_t compressFlag, uint32_t method)
{
   if (version < DUMPER_MIN_VERSION || version > DUMPER_MAX_VERSION) {
      Log("DUMPER: Unsupported version number, version %d.\n", (int)version);
      return false;
   }
   if (groups > Dumper_MaxGroups(version)) {
      Log("DUMPER: Unsupported group count %u, version %d.\n", groups, (int)version);
      return false;
   }
   if (method != 0 && version != 11) {
      Log("DUMPER: Compression not supported, version %d.\n", (int)version);
      return false;
   }
   free(d->groups);
   d->groups = static_cast<DumperGroupEntry *>(calloc(groups ? groups : 1, sizeof *d->groups));
   if (d->groups == nullptr) {
      Log("DUMPER: Failed to allocate group descriptors.\n");
      return false;
   }
   d->hasError = false;
   d->errorCode = 0;
   d->handle = d->ops.open(d, path, true, DUMPER_ACCESS_WRITE, d->storageArg);
   if (d->handle == nullptr) {
      Log("DUMPER: Failed to open checkpoint file.\n");
      free(d->groups);
      d->groups = nullptr;
      return false;
   }
   d->saveFinished = false;
   d->saveValid = true;
   d->magic = DUMPER_MAGIC_IN_PROGRESS;
   d->version = version;
   d->groupCount = 0;
   d->declaredGroups = groups;
   d->sizes64 = version > 7;
   d->current = nullptr;
   d->blockMode = DUMPER_BLOCK_NONE;
   // A flag and method that do not go together are dropped, not refused: flag 1 with method 0
   // saves uncompressed, and the header then says so.
   d->compressFlag = d->compressMethod = 0;
   if (version == 11 &&
       ((compressFlag == 0 && method == 0) || (compressFlag != 0 && (method == 1 || method == 2)))) {
      d->compressFlag = compressFlag;
      d->compressMethod = method;
   }
   d->winStart = d->winEnd = 0;
   d->dirty = false;
   // The room depends on the declared count, so it must be known now. Saving fewer groups leaves a
   // gap before the first one, which the restore checks allow.
   Dumper_Seek(d, Dumper_FirstGroupOffset(version, groups));
   return true;
}

bool Dumper_BeginSaveDefault(Dumper *d, uint32_t groups, const char *path)
{
   // Zero means that no version suits this number of groups.
   uint32_t version = Dumper_ChooseVersion(true, false, groups);
   if (version == 0) {
      Log("DUMPER: Error getting dumper version.\n");
      return false;
   }
   return Dumper_BeginSave(d, groups, path, version, 0, 0);
}

bool Dumper_BeginSaveCompressed(Dumper *d, uint32_t groups, const char *path,
                                uint32_t version, uint32_t method)
{
   // The flag follows from the method: 0 gives an uncompressed file, a nonzero method flag 1.
   return Dumper_BeginSave(d, groups, path, version, method != 0, method);
}

// Call between Dumper_BeginSave, which sets it to true, and Dumper_EndSave, which writes the
// abandoned magic when it is false.
void Dumper_SetSaveValid(Dumper *d, bool valid)
{
   d->saveValid = valid;
}

// Consulted when a block begins, so it affects later blocks only. Dumper_BeginSave does not reset
// it.
void Dumper_SetNoCompress(Dumper *d, bool noCompress)
{
   d->noCompress = noCompress;
}

// Fills the next table entry but does not count it; Dumper_EndGroup does. A second call without an
// end between them starts the same entry over.
bool Dumper_BeginGroup(Dumper *d, const char *name)
{
   if (d->groupCount >= Dumper_MaxGroups(d->version)) {
      Log("DUMPER: Reached maximum group count, %u.\n", d->groupCount);
      return false;
   }
   if (d->handle == nullptr || d->groupCount >= d->declaredGroups) {
      Log("DUMPER: Group '%s' beyond the %u declared.\n", name, d->declaredGroups);
      return false;
   }
   DumperGroupEntry *e = &d->groups[d->groupCount];
   // All 64 bytes go into the file, so those behind the name are cleared.
   memset(e->name, 0, sizeof e->name);
   strncpy(e->name, name, DUMPER_NAME_MAX);
   e->offset = d->pos;
   e->size = 0;
   return true;
}

bool Dumper_EndGroup(Dumper *d, const char *, uint64_t *size)
{
   if (d->handle == nullptr || d->groupCount >= d->declaredGroups) {
      return false;
   }
   // A zero tag, at which Dumper_ReadItem stops.
   static const uint8_t marker[2] = {0, 0};
   Dumper_Write(d, marker, 2);
   DumperGroupEntry *e = &d->groups[d->groupCount];
   // The size includes the marker; Dumper_ReadItem relies on this when it ends block data 2 bytes
   // before the group's end.
   e->size = d->pos - e->offset;
   d->groupCount++;
   if (size != nullptr) {
      *size = e->size;
   }
   return true;
}

bool Dumper_SaveItem(Dumper *d, const char *name, int32_t index1, int32_t index2,
                     const void *value, uint32_t size)
{
   // Eight bytes is both the room left for the value in rec and the largest size that
   // Dumper_ReadItem accepts.
   if (!ValidItem(name, index1, index2) || size < 1 || size > 8) {
      Log("DUMPER: Invalid item '%s' of %u bytes.\n", name != nullptr ? name : "", size);
      return false;
   }
   uint8_t rec[2 + DUMPER_NAME_MAX + 8 + 8];
   size_t n = ItemHead(rec, name, index1, index2, size);
   memcpy(rec + n, value, size);
   Dumper_Write(d, rec, n + size);
   return true;
}

// The size has to be known now, as it goes into the header. Dumper_WriteBlock may then deliver it
// in several pieces.
bool Dumper_BeginWriteBlock(Dumper *d, const char *name, int32_t index1, int32_t index2,
                            uint64_t size, uint64_t alignMask)
{
   if (!BlockArgsOk(d, name, index1, index2, size, alignMask)) {
      return false;
   }
   // Blocks of DUMPER_COMPRESS_MIN bytes or less are stored as they are, even in a compressed
   // file.
   bool compress = size > DUMPER_COMPRESS_MIN && d->version > 10 && !d->noCompress &&
                   d->compressFlag == 1;
   if (compress) {
      d->pageBuf = static_cast<uint8_t *>(Util_SafeMalloc(DUMPER_PAGE_BUFFER));
      d->scratch = static_cast<uint8_t *>(Util_SafeMalloc(DUMPER_SCRATCH));
      d->outUsed = 0;
   }
   if (!WriteBlockHeader(d, name, index1, index2, size, alignMask,
                         compress ? DUMPER_TAG_COMPRESSED_BLOCK : DUMPER_TAG_STORED_BLOCK)) {
      // Without this, the leftover page buffer would make BlockArgsOk refuse each later block.
      DumperFreePages(d);
      return false;
   }
   d->blockRemaining = size;
   d->blockMode = DUMPER_BLOCK_WRITING;
   return true;
}

uint64_t Dumper_WriteBlock(Dumper *d, const void *bytes, uint64_t n)
{
   d->blockRemaining -= n;
   // Stored blocks go straight out, and so do bytes coming from Dumper_WriteBlockInPlace, which
   // has made sure that pageBuf is null.
   if (d->pageBuf == nullptr || d->compressFlag != 1) {
      Dumper_Write(d, bytes, n);
      return n;
   }
   const uint8_t *in = static_cast<const uint8_t *>(bytes);
   uint64_t left = n;
   while (left > 0) {
      // PutPage does not check for room, so another page is taken only while the longest record
      // still fits.
      while (DUMPER_PAGE_BUFFER - d->outUsed > DUMPER_RECORD_MAX - 1 && left > 0) {
         // Pages are cut per call and a remainder is not carried over. A length that is not a
         // multiple of the page size gives a short raw record, even mid-block, which NextPage
         // accepts.
         uint32_t page = left < DUMPER_PAGE_SIZE ? (uint32_t)left : DUMPER_PAGE_SIZE;
         PutPage(d, in, page);
         in += page;
         left -= page;
      }
      // The input is used up and there is still room, so the records wait in the buffer for the
      // next call or the block's end.
      if (left == 0 && DUMPER_PAGE_BUFFER - d->outUsed > DUMPER_RECORD_MAX - 1) {
         break;
      }
      FlushPages(d);
   }
   return n;
}

bool Dumper_EndWriteBlock(Dumper *d)
{
   d->blockMode = DUMPER_BLOCK_NONE;
   if (d->pageBuf != nullptr) {
      // The last records must be in the file before d->pos can tell where the data ends.
      FlushPages(d);
      DumperFreePages(d);
      uint64_t end = d->pos;
      Dumper_Seek(d, d->sizeFieldPos);
      uint8_t f[8];
      // Puts in the real stored length: data from 8192 to 20480 gives 12288. Only 8 bytes are
      // written, so the logical length behind them stays.
      DumperPut64(f, end - d->dataStart);
      Dumper_Write(d, f, 8);
      // The next item has to follow the data, not the patched field.
      Dumper_Seek(d, end);
   }
   // False when the bytes written or skipped do not add up to the declared size.
   return d->blockRemaining == 0;
}

// Writes the header and leaves a hole of size bytes. No block is open afterwards, so the next item
// can follow at once; the data can be put in later, for instance with Dumper_WriteBlockInPlace
// after reopening.
bool Dumper_ReserveBlock(Dumper *d, const char *name, int32_t index1, int32_t index2,
                         uint64_t size, uint64_t alignMask)
{
   if (!BlockArgsOk(d, name, index1, index2, size, alignMask) ||
       !WriteBlockHeader(d, name, index1, index2, size, alignMask, DUMPER_TAG_STORED_BLOCK)) {
      return false;
   }
   Dumper_Seek(d, d->dataStart + size);
   return true;
}

bool Dumper_SkipBlockData(Dumper *d, uint64_t length)
{
   // In a compressed block the file position does not follow the logical one, so skipping works
   // for stored blocks only.
   if (d->pageBuf != nullptr || d->blockMode != DUMPER_BLOCK_WRITING ||
       length > d->blockRemaining) {
      return false;
   }
   // Skipped bytes count as written, so Dumper_EndWriteBlock can still find the block complete.
   d->blockRemaining -= length;
   Dumper_Seek(d, d->pos + length);
   return true;
}

// Completes the file and closes it. groupsWritten must equal the number of groups ended, unless
// the save was marked invalid. The storage is closed and the table freed on failure as well.
bool Dumper_EndSave(Dumper *d, uint32_t groupsWritten)
{
   if (d->handle == nullptr) {
      return false;
   }
   d->magic = !d->saveValid ? DUMPER_MAGIC_ABANDONED
              : d->version >= 8 ? DUMPER_MAGIC_COMPLETE
                                : DUMPER_MAGIC_COMPLETE_V7;
   bool ok = true;
   // When saveFinished is already set, only the header is written again; the counts, trailer,
   // table and truncation are skipped.
   if (!d->saveFinished) {
      if (groupsWritten > d->declaredGroups) {
         Log("DUMPER: Ending save. %u groups written, but %u declared.\n", groupsWritten,
             d->declaredGroups);
         ok = false;
      } else if (d->saveValid && groupsWritten != d->groupCount) {
         Log("DUMPER: Ending save. Expected %u groups, but got %u.\n", d->groupCount,
             groupsWritten);
         ok = false;
      }
   }
   uint64_t end = 0;
   // After a count mismatch neither header nor table is written, and the file is just closed.
   if (ok) {
      if (!d->saveFinished && !d->hasError) {
         static const uint8_t trailer[2] = {0, 0};
         Dumper_Write(d, trailer, 2);
      }
      // Taken before seeking back to the header, as the file is later cut to this length.
      end = d->pos;
      uint8_t h[20];
      DumperPut32(h, d->magic);
      DumperPut32(h + 4, d->version);
      DumperPut32(h + 8, d->groupCount);
      DumperPut32(h + 12, d->compressFlag);
      DumperPut32(h + 16, d->compressMethod);
      Dumper_Seek(d, 0);
      Dumper_Write(d, h, DumperHeaderSize(d->version));
      if (!d->saveFinished) {
         uint32_t es = DumperEntrySize(d->version);
         uint8_t *t = static_cast<uint8_t *>(Util_SafeCalloc(groupsWritten ? groupsWritten : 1, es));
         for (uint32_t i = 0; i < groupsWritten; i++) {
            uint8_t *e = t + (size_t)i * es;
            memcpy(e, d->groups[i].name, 64);
            e[63] = 0;
            if (d->sizes64) {
               DumperPut64(e + 64, d->groups[i].offset);
               DumperPut64(e + 72, d->groups[i].size);
            } else {
               DumperPut32(e + 64, (uint32_t)d->groups[i].offset);
               DumperPut32(e + 68, (uint32_t)d->groups[i].size);
            }
         }
         Dumper_Write(d, t, (uint64_t)groupsWritten * es);
         free(t);
         // Buffered bytes have to go out before the file is cut and before hasError decides
         // whether the save counts as finished.
         DumperFlush(d);
         /* Saving over a longer file must not leave its old bytes behind. */
         if (!d->hasError && d->ops.truncate != nullptr && !Dumper_Truncate(d, end)) {
            d->hasError = true;
         }
      }
      if (!d->hasError) {
         d->saveFinished = true;
      } else {
         Log("DUMPER: Partial save write failure.\n");
         ok = false;
      }
   }
   bool closed = DumperCloseStorage(d);
   free(d->groups);
   d->groups = nullptr;
   DumperFreePages(d);
   return closed && ok && !d->hasError;
}

// Copies groups byte for byte to the same offsets without parsing their items. Both Dumpers are
// closed again on the paths after a successful open.
bool Dumper_CopyFile(const char *srcPath, Dumper *src, const char *dstPath, Dumper *dst)
{
   DumperError err = Dumper_BeginRestore(src, srcPath, false);
   if (!Dumper_IsSuccess(err)) {
      Log("DUMPER: Src dumper open failed\n");
      return false;
   }
   /* The copy keeps the source's compression settings: its compressed
    * blocks are copied as they are and must be decoded by readers. */
   if (!Dumper_BeginSave(dst, src->groupCount, dstPath, src->version, src->compressFlag,
                         src->compressMethod)) {
      Log("DUMPER: Dumper_BeginSave on dest dumper failed\n");
      // The source is already open here and must be closed on this path too.
      Dumper_EndRestore(src, false);
      return false;
   }
   bool ok = true;
   uint8_t chunk[4096];
   // Starts at the first group's place, so that even a file without groups gets its trailer behind
   // the table.
   uint64_t end = dst->pos;
   for (uint32_t i = 0; ok && i < src->groupCount; i++) {
      dst->groups[i] = src->groups[i];
      // Groups need not lie in table order, so the trailer goes after the farthest end.
      end = std::max(end, src->groups[i].offset + src->groups[i].size);
      Dumper_Seek(src, src->groups[i].offset);
      // Offsets must not change: version 7 blocks record absolute data positions, and later ones
      // were aligned for their place in the file.
      Dumper_Seek(dst, src->groups[i].offset);
      for (uint64_t left = src->groups[i].size; left > 0;) {
         uint64_t n = left < sizeof chunk ? left : sizeof chunk;
         if (!Dumper_Read(src, chunk, n)) {
            Log("DUMPER: Src dumper read failed\n");
            ok = false;
            break;
         }
         if (!Dumper_Write(dst, chunk, n)) {
            Log("DUMPER: Dest dumper write failed\n");
            ok = false;
            break;
         }
         left -= n;
      }
   }
   // Dumper_EndGroup was not used, so the count that Dumper_EndSave compares is set by hand.
   dst->groupCount = src->groupCount;
   Dumper_Seek(dst, end);
   // After a failed copy, 0 differs from groupCount, so Dumper_EndSave writes no header and
   // returns false. The loop can fail only if there was at least one group.
   if (dst->handle != nullptr && !Dumper_EndSave(dst, ok ? src->groupCount : 0)) {
      Log("DUMPER: Dumper_EndSave on dest dumper failed\n");
      ok = false;
   }
   if (!Dumper_EndRestore(src, false)) {
      Log("DUMPER: Dumper_EndRestore on src dumper failed\n");
      ok = false;
   }
   return ok;
}

}  // extern "C"
