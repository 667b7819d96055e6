// VHDX image files as read-only extents, and the replay of their log into
// an in-memory overlay.  Every structure of the format is little-endian.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/flat/flatExtent.h"
#include "disklib/extent/imageFormatUtil.h"
#include "disklib/vhdx/vhdxExtent.h"
#include "disklib/vpc/vpcExtent.h"
#include "file/file.h"
#include "core/checksum.h"
#include "core/safeAlloc.h"

// Opens a VHDX image for reading, lays the active part of its log over the file in memory, and
// answers sector requests from the block allocation table. VhdxOpen fills a Vhdx in a fixed order,
// header, log, regions, metadata, because later steps use what earlier ones found. Regions,
// metadata, table entries and sector bitmaps are read through OverlayRead, which prefers replayed
// bytes to those on disk, while payload is queued straight on the file handle. VhdxProcessBlock
// sorts sectors into present, absent and zero, and VhdxExtentDoRWv fetches data at the table's
// offsets. The overlay is built during open and only read afterwards.
#define VHDXLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-Vhdx: " fmt, ##__VA_ARGS__)

using diskimage::Finish;
using diskimage::NewInfo;
using diskimage::QueueData;
using diskimage::SpaceUsed;
using diskimage::Take;

namespace {

const uint64_t k4K = 4096;
const uint64_t k1M = 1048576;
const uint64_t kMaxVirtualSize = 70368744177664ull;   /* 64 TiB */
// In bytes of UTF-16, so at most 2048 code units; LocatorValue applies it to keys as well as
// values.
const uint32_t kMaxLocatorValue = 4096;

/* The standard's GUIDs in their on-disk byte order. */
struct Guid {
   uint8_t b[16];
   bool operator==(const Guid &o) const { return memcmp(b, o.b, 16) == 0; }
};

constexpr uint8_t Hex(char c)
{
   // Setting bit 0x20 folds upper case into lower, so 'D' and 'd' both give 13. Only hex digits
   // give a meaningful result, which is why G picks positions that step over the dashes.
   return (uint8_t)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

constexpr uint8_t Byte(const char *t, int at)
{
   return (uint8_t)(Hex(t[at]) << 4 | Hex(t[at + 1]));
}

/* "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX": the first three fields are stored
 * little-endian, the rest as written. */
constexpr Guid G(const char *t)
{
   // The text offsets run backwards inside the first three fields to reverse their bytes. For
   // "2DC27766-F623-..." the array starts 66 77 C2 2D 23 F6, the order in which the bytes lie in
   // the file, so GuidAt can copy and compare without any swapping.
   return Guid{{Byte(t, 6), Byte(t, 4), Byte(t, 2), Byte(t, 0), Byte(t, 11), Byte(t, 9),
                Byte(t, 16), Byte(t, 14), Byte(t, 19), Byte(t, 21), Byte(t, 24), Byte(t, 26),
                Byte(t, 28), Byte(t, 30), Byte(t, 32), Byte(t, 34)}};
}

constexpr Guid kBatRegion = G("2DC27766-F623-4200-9D64-115E9BFD4A08");
constexpr Guid kMetadataRegion = G("8B7CA206-4790-4B9A-B8FE-575F050F886E");
constexpr Guid kFileParameters = G("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
constexpr Guid kVirtualDiskSize = G("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
constexpr Guid kPage83Data = G("BECA12AB-B2E6-4523-93EF-C309E000C746");
constexpr Guid kLogicalSectorSize = G("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
constexpr Guid kPhysicalSectorSize = G("CDA348C7-445D-4471-9CC9-E9885251C556");
constexpr Guid kParentLocator = G("A8D35F2D-B30B-454D-ABF7-D3D84834AB0C");
constexpr Guid kParentLocatorType = G("B04AEFB7-D19E-4A81-B789-25B8E9445913");

Guid GuidAt(const uint8_t *p)
{
   Guid g;
   memcpy(g.b, p, 16);
   return g;
}

// Building the value byte by byte makes the result independent of the host's byte order and of the
// alignment of p; the structures are read from arbitrary offsets inside byte buffers.
uint16_t Le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t *p) { return (uint32_t)Le16(p) | (uint32_t)Le16(p + 2) << 16; }
uint64_t Le64(const uint8_t *p) { return (uint64_t)Le32(p) | (uint64_t)Le32(p + 4) << 32; }

/* CRC-32C of a structure whose checksum field (at checksumAt) counts as 0. */
uint32_t Checksum(const uint8_t *p, size_t length, size_t checksumAt)
{
   static const uint8_t zeros[4] = {};
   // The four checksum bytes are fed in as zeros rather than skipped, because a CRC depends on
   // length as well as content. The caller's buffer stays untouched, so the stored checksum can
   // still be compared afterwards.
   uint32_t c = Crc32c_Update(0, p, checksumAt);
   c = Crc32c_Update(c, zeros, 4);
   return Crc32c_Update(c, p + checksumAt + 4, length - checksumAt - 4);
}

// The fields taken from whichever header copy LoadHeader selects. The log's length and offset are
// claims of the file until ReplayLog has checked them against the file's size.
struct Header {
   uint64_t sequence = 0;
   Guid logGuid = {};
   uint16_t version = 0;
   uint32_t logLength = 0;
   uint64_t logOffset = 0;
};

// Where a region lies in the file. The found flag lets LoadRegions count a region once even if the
// table lists it again; the later entry's offset and length then replace the earlier ones.
struct Region {
   uint64_t offset = 0;
   uint32_t length = 0;
   bool found = false;
};

/* A replayed range: the bytes the file would hold there, or zeros. */
struct Segment {
   uint64_t offset = 0;
   uint64_t length = 0;
   // Position of the descriptor in the replay, counted from 0 over the entries applied. Pieces cut
   // from a segment keep its number, and joined segments take the highest one.
   uint32_t order = 0;
   std::vector<uint8_t> data;   /* empty: a zero range */
   bool zero = true;
};

// State of one open image. The head member has to stay first, because callers hold a pointer to it
// and Of casts that pointer back to the whole object.
struct Vhdx {
   DiskExtent head;
   std::string fileName;
   std::string descDir;
   ObjLibHandle handle = 0;
   Header header;
   Region bat;
   Region metadata;
   uint32_t blockSize = 0;
   uint32_t fileParamFlags = 0;
   int kind = 1;                /* 0 blocks left allocated, 1 dynamic, 2 differencing */
   uint64_t virtualSize = 0;
   uint32_t logicalSector = 0;
   uint32_t physicalSector = 0;
   // Payload blocks per sector bitmap block. VhdxOpen computes it once sector and block size are
   // known; with the block sizes LoadMetadata accepts it is at least 16, so dividing by it is
   // sound.
   uint64_t chunkRatio = 0;
   // Table entries the disk needs, bitmap entries included. BatEntry treats an index beyond this
   // count as an empty entry.
   uint64_t batEntries = 0;
   std::vector<uint8_t> locator;
   uint64_t locatorOffset = 0;
   std::vector<Segment> overlay;   /* sorted, never overlapping */
   // This and logLastFileOffset stay 0 unless ReplayLog finds an active sequence. With both at 0
   // the test for never written blocks in VhdxExtentDoRWv cannot match.
   uint64_t fileSizeAtOpen = 0;
   uint64_t logLastFileOffset = 0;
};

Vhdx *Of(DiskExtent *e)
{
   // Valid for extents that VhdxOpen handed out, since it returns the address of the head member.
   return reinterpret_cast<Vhdx *>(e);
}

void FreeVhdx(Vhdx *v)
{
   // The file handle is not dealt with here: VhdxOpen and VhdxExtentClose close it before they
   // call this.
   diskimage::FreeExtent(v);
}

/* Bytes of the file as they would be after the log's replay. */
DiskLibError OverlayRead(Vhdx *v, uint64_t offset, void *buffer, uint64_t length)
{
   uint8_t *out = static_cast<uint8_t *>(buffer);
   while (length > 0) {
      // upper_bound yields the first segment that starts after offset. As segments are sorted and
      // never overlap, the one just before it is the only one that can contain offset. With a
      // segment at 4096 of length 4096, a read of 10000 bytes from 0 takes 4096 bytes from the
      // file, 4096 from the segment and the last 1808 from the file.
      auto it = std::upper_bound(v->overlay.begin(), v->overlay.end(), offset,
                                 [](uint64_t off, const Segment &s) { return off < s.offset; });
      uint64_t n = length;
      if (it != v->overlay.begin() && offset < (it - 1)->offset + (it - 1)->length) {
         const Segment &s = *(it - 1);
         n = std::min(length, s.offset + s.length - offset);
         if (s.zero) {
            memset(out, 0, n);
         } else {
            memcpy(out, s.data.data() + (offset - s.offset), n);
         }
      } else {
         if (it != v->overlay.end()) {
            // A read from the file has to stop where the next segment starts, or it would return
            // the stale bytes underneath that segment. Without a later segment the rest goes in
            // one read.
            n = std::min(length, it->offset - offset);
         }
         ObjLibError err = ObjLib_ReadSync(v->handle, out, n, offset);
         if (err != OBJLIB_SUCCESS) {
            return DiskLib_MakeErrorFromObjLib(err);
         }
      }
      out += n;
      offset += n;
      length -= n;
   }
   return DISKLIBERR_SUCCESS;
}

/* ---- the log ---- */

/* A structure of the image; failing to read it makes the disk invalid, and
 * cannot is what the log says. */
bool ReadPart(Vhdx *v, uint64_t offset, void *buffer, uint64_t length, const char *cannot)
{
   // The precise error is dropped here: callers get a bool and return DISKLIBERR_INVALIDDISK,
   // whatever the cause was.
   if (DISKLIB_FAILED(OverlayRead(v, offset, buffer, length))) {
      VHDXLOG(DISKLIB_LOG_WARNING, "%s\n", cannot);
      return false;
   }
   return true;
}

// The facts of a log entry that ReadEntry has accepted. Descriptors and data are not copied; the
// replay finds them again in the LogImage from position and count.
struct Entry {
   uint64_t position = 0;     /* in 4 KiB sectors of the log */
   uint32_t length = 0;
   // A byte offset in the log as stored, unlike position, which counts sectors; ReplayLog converts
   // it.
   uint32_t tail = 0;
   uint32_t count = 0;        /* descriptors */
   uint64_t sequence = 0;
   uint64_t flushedOffset = 0;
   uint64_t lastOffset = 0;
};

uint64_t DescriptorSectors(uint32_t count)
{
   // Descriptors follow a 64-byte entry header and take 32 bytes each, rounded up to whole
   // sectors. 126 of them fill one sector exactly (64 + 4032 = 4096), and 127 need two. The count
   // comes from the file, so the product is computed in 64 bits to keep it from wrapping.
   return (64 + 32 * (uint64_t)count + k4K - 1) / k4K;
}

/*
 * The log as it was read, its sectors taken around the end when an entry
 * wraps, and the CRC-32C register at every sector boundary of two turns of
 * it.  The code is linear, so the checksum of any run of sectors follows
 * from the registers at its two ends: an entry costs the same to check
 * whatever length it claims, and no entry is copied to be checked.
 */
class LogImage {
public:
   // Keeps a reference to the log, so the vector must outlive this object and must not be resized.
   // It must also hold at least one sector, since Sector divides by the sector count; ReplayLog
   // refuses a zero length beforehand.
   explicit LogImage(const std::vector<uint8_t> &log) : log_(log), sectors_(log.size() / k4K)
   {
      static const uint8_t zeros[k4K] = {};
      // Two turns, because an entry may start near the end and wrap. In a log of 256 sectors an
      // entry of 10 sectors at position 250 ends at boundary 260, which an array for one turn
      // would not have.
      prefix_.resize(2 * sectors_ + 1);
      prefix_[0] = 0;
      for (uint64_t k = 0; k < 2 * sectors_; k++) {
         prefix_[k + 1] = Advance(prefix_[k], Sector(k), k4K);
      }
      for (int b = 0; b < 32; b++) {
         // Column b records what a register with just bit b set becomes after one sector of zeros.
         // The operation is linear, so these 32 columns describe it for any register.
         shift_[0][b] = Advance(1u << b, zeros, k4K);
      }
      for (int i = 1; i < kLevels; i++) {
         for (int b = 0; b < 32; b++) {
            // Applying a matrix to its own columns squares it, so level i stands for 2^i zero
            // sectors. Zeros combines levels to reach any count without reading data.
            shift_[i][b] = Times(shift_[i - 1], shift_[i - 1][b]);
         }
      }
   }
   uint64_t sectors() const { return sectors_; }
   const uint8_t *Sector(uint64_t k) const { return log_.data() + (k % sectors_) * k4K; }
   /* The checksum of the entry of n sectors at position p, its own
    * checksum field taken as 0. */
   uint32_t EntryChecksum(uint64_t p, uint64_t n) const
   {
      // The entry's first sector is summed on its own with the checksum field as 0; the inversion
      // turns the finished CRC back into the raw register that the prefixes use.
      uint32_t first = ~Checksum(Sector(p), k4K, 4);
      // prefix_[p + n] holds the effect of the sectors after the first, but started from the wrong
      // register, prefix_[p + 1] instead of first. The XOR of those two is the error; carrying it
      // over n - 1 zero sectors and XORing it in corrects the result. For n = 1 nothing is
      // carried, the prefixes cancel and first remains. p must be below the sector count and n
      // between 1 and that count.
      return ~(Zeros(first ^ prefix_[p + 1], n - 1) ^ prefix_[p + n]);
   }

private:
   static const int kLevels = 32;
   /* The register after len bytes from register r. */
   static uint32_t Advance(uint32_t r, const uint8_t *p, size_t len)
   {
      // Crc32c_Update works on inverted values from call to call. The two inversions strip that
      // away, leaving a map in which a zero register stays zero over zero bytes, as the matrices
      // need.
      return ~Crc32c_Update(~r, p, len);
   }
   static uint32_t Times(const uint32_t m[32], uint32_t v)
   {
      // Matrix times vector over single bits: the columns selected by the set bits of v are XORed
      // together.
      uint32_t out = 0;
      for (int b = 0; v != 0; b++, v >>= 1) {
         if (v & 1) {
            out ^= m[b];
         }
      }
      return out;
   }
   /* The register r after n zero sectors. */
   uint32_t Zeros(uint32_t r, uint64_t n) const
   {
      // Walks the binary digits of n. For n = 5 it applies level 0 and level 2, that is 1 + 4
      // sectors; the order does not matter, because all levels are powers of the same matrix.
      for (int i = 0; n != 0 && i < kLevels; i++, n >>= 1) {
         if (n & 1) {
            r = Times(shift_[i], r);
         }
      }
      return r;
   }

   const std::vector<uint8_t> &log_;
   uint64_t sectors_;
   std::vector<uint32_t> prefix_;
   uint32_t shift_[kLevels][32];
};

/* The entry at a log position, read across the log's end when it wraps.
 * The cheap tests come first; each stops at the first sector that breaks
 * the structure, so a log of claims that overlap costs no more than one
 * pass over it. */
bool ReadEntry(const LogImage &log, const Guid &logGuid, uint64_t position, Entry *entry)
{
   uint64_t sectors = log.sectors();
   const uint8_t *h = log.Sector(position);
   uint32_t length = Le32(h + 8);
   // Length is tested before anything relies on it: it must be a non-zero whole number of sectors
   // and no longer than the log, which also keeps EntryChecksum inside its prefixes. The GUID test
   // turns away entries left in the log under another GUID.
   if (memcmp(h, "loge", 4) != 0 || length == 0 || length % k4K != 0 ||
       length / k4K > sectors || !(GuidAt(h + 32) == logGuid)) {
      return false;
   }
   uint64_t sequence = Le64(h + 16);
   uint32_t count = Le32(h + 24);
   uint64_t descSectors = DescriptorSectors(count);
   if (descSectors * k4K > length) {
      return false;
   }
   uint64_t dataSector = descSectors;
   for (uint32_t i = 0; i < count; i++) {
      // Header and descriptors are both multiples of 32 bytes, so a descriptor never straddles two
      // sectors. That matters where the entry wraps, as the next sector may then be at the front
      // of the buffer.
      uint64_t at = 64 + 32 * (uint64_t)i;
      const uint8_t *d = log.Sector(position + at / k4K) + at % k4K;
      bool zero = memcmp(d, "zero", 4) == 0;
      // The sequence number is repeated in each descriptor. One that differs from the header's
      // means that the sector belongs to another write, so the entry is incomplete.
      if ((!zero && memcmp(d, "desc", 4) != 0) || Le64(d + 24) != sequence) {
         return false;
      }
      if (!zero) {
         // Zero descriptors have no data sector, so the sectors used are counted here and not
         // derived from the descriptor count. The test keeps the last one inside the claimed
         // length.
         if ((dataSector + 1) * k4K > length) {
            return false;
         }
         // A data sector carries the sequence number split in two, the high half after the
         // signature and the low half in its last four bytes, so a sector written in part shows up
         // as a mismatch.
         const uint8_t *s = log.Sector(position + dataSector);
         if (memcmp(s, "data", 4) != 0 || Le32(s + 4) != (uint32_t)(sequence >> 32) ||
             Le32(s + 4092) != (uint32_t)sequence) {
            return false;
         }
         dataSector++;
      }
   }
   // Comes last, after the structure has proved consistent, and covers the whole entry, including
   // sectors that no descriptor refers to.
   if (log.EntryChecksum(position, length / k4K) != Le32(h + 4)) {
      return false;
   }
   entry->position = position;
   entry->length = length;
   entry->tail = Le32(h + 12);
   entry->count = count;
   entry->sequence = sequence;
   entry->flushedOffset = Le64(h + 48);
   entry->lastOffset = Le64(h + 56);
   return true;
}

/* Distance from a to b going forward around a log of n sectors. */
uint64_t Forward(uint64_t a, uint64_t b, uint64_t n)
{
   // Adding n before subtracting keeps the unsigned value from going below zero. In a log of 256
   // sectors, going from 250 to 3 gives (3 + 256 - 250) % 256 = 9.
   return (b + n - a) % n;
}

/* The overlay while it is built, by file offset, never overlapping. */
using Pieces = std::map<uint64_t, Segment>;

/* Newer bytes over older: the item replaces what it covers.  Only the
 * pieces it meets are touched, so each descriptor costs a lookup. */
void Apply(Pieces &pieces, Segment item)
{
   uint64_t a = item.offset;
   uint64_t b = item.offset + item.length;
   // lower_bound skips a piece that starts before a but reaches into the new range. Since pieces
   // never overlap, only the direct predecessor can do that, so one step back is enough.
   auto it = pieces.lower_bound(a);
   if (it != pieces.begin()) {
      auto before = std::prev(it);
      if (before->second.offset + before->second.length > a) {
         it = before;
      }
   }
   while (it != pieces.end() && it->second.offset < b) {
      // The piece is moved out and erased first, because its remains are inserted under other keys
      // or under the same one. For an old piece covering 0 to 12288 and a new one covering 4096 to
      // 8192, the parts 0 to 4096 and 8192 to 12288 go back in with their old bytes.
      Segment s = std::move(it->second);
      it = pieces.erase(it);
      uint64_t sa = s.offset;
      uint64_t sb = s.offset + s.length;
      if (sa < a) {
         Segment left;
         left.offset = sa;
         left.length = a - sa;
         left.order = s.order;
         left.zero = s.zero;
         if (!s.zero) {
            left.data.assign(s.data.begin(), s.data.begin() + (a - sa));
         }
         pieces.emplace(sa, std::move(left));
      }
      if (sb > b) {
         Segment right;
         right.offset = b;
         right.length = sb - b;
         right.order = s.order;
         right.zero = s.zero;
         if (!s.zero) {
            right.data.assign(s.data.begin() + (b - sa), s.data.end());
         }
         pieces.emplace(b, std::move(right));
      }
   }
   // Key a is free by now: a piece that started there was erased in the loop, and a left remainder
   // always starts before a. The item must not be empty, which ReplayLog ensures.
   pieces.emplace(a, std::move(item));
}

std::vector<Segment> Join(Pieces pieces)
{
   std::vector<Segment> out;
   for (auto &kv : pieces) {
      Segment &s = kv.second;
      // Neighbours are joined only if they touch and are of the same sort, both zero or both data.
      // Map order gives the sorted result that the binary search in OverlayRead depends on. For
      // zero ranges the insert adds nothing, as their data is empty.
      if (!out.empty() && out.back().offset + out.back().length == s.offset &&
          out.back().zero == s.zero) {
         Segment &p = out.back();
         p.length += s.length;
         p.data.insert(p.data.end(), s.data.begin(), s.data.end());
         p.order = std::max(p.order, s.order);
         continue;
      }
      out.push_back(std::move(s));
   }
   return out;
}

DiskLibError ReplayLog(Vhdx *v)
{
   static const Guid kNone = {};
   // An all-zero log GUID marks an image without a log to replay, so the file is used as it stands
   // and the overlay stays empty.
   if (v->header.logGuid == kNone) {
      return DISKLIBERR_SUCCESS;
   }
   uint64_t logSize = v->header.logLength;
   if (logSize == 0 || logSize % k4K != 0) {
      VHDXLOG(DISKLIB_LOG_WARNING, "Could not find an active sequence in the log.\n");
      diskimage::RefusalCause("VHDX header", "No active sequence in the log", DISKLIBERR_NEEDSREPAIR);
      return DISKLIBERR_NEEDSREPAIR;
   }
   /* The header's length is only a claim: a log that does not lie inside
    * the file is as unreadable as one whose read fails, and is refused
    * before anything is allocated for it. */
   uint64_t fileSize = 0;
   ObjLibError oerr = ObjLib_GetSize(v->handle, &fileSize);
   // Written as a subtraction after the first comparison, because logOffset + logSize could wrap
   // in 64 bits and make a bad claim look small.
   if (oerr == OBJLIB_SUCCESS &&
       (v->header.logOffset > fileSize || logSize > fileSize - v->header.logOffset)) {
      oerr = OBJLIB_CLASS_READ_EOF;
   }
   std::vector<uint8_t> log;
   if (oerr == OBJLIB_SUCCESS) {
      log.resize(logSize);
      oerr = ObjLib_ReadSync(v->handle, log.data(), logSize, v->header.logOffset);
   }
   if (oerr != OBJLIB_SUCCESS) {
      VHDXLOG(DISKLIB_LOG_WARNING, "Could not read the log.\n");
      DiskLibSetLastFailedCause("VHDX header, log not inside the file");
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   LogImage image(log);
   uint64_t sectors = image.sectors();
   /* A start that holds no entry moves on one sector; one that starts a
    * sequence moves past it, since a start inside it would find no newer
    * last entry: the scan reads each sector a bounded number of times. */
   std::vector<Entry> best;
   for (uint64_t start = 0; start < sectors;) {
      std::vector<Entry> seq;
      uint64_t pos = start;
      uint64_t walked = 0;
      while (walked < sectors) {
         Entry e;
         // A sequence goes on only while each entry directly follows the one before it in place
         // and has the next sequence number. Older entries left from a previous turn of the log
         // fail the second test and end the walk.
         if (!ReadEntry(image, v->header.logGuid, pos, &e) ||
             (!seq.empty() && e.sequence != seq.back().sequence + 1)) {
            break;
         }
         // Counts sectors used, so a sequence that fills the log stops after one turn and does not
         // meet its own first entry again.
         walked += e.length / k4K;
         pos = (pos + e.length / k4K) % sectors;
         seq.push_back(e);
      }
      if (seq.empty()) {
         start++;
         continue;
      }
      start += walked;
      const Entry &last = seq.back();
      uint64_t tail = last.tail / k4K;
      // The tail named by the last entry must lie between the first and last entries found. Take a
      // log of 256 sectors with a sequence starting at 250, its last entry at 3 and its tail at
      // 252. A scan from 0 sees only the wrapped part, and 252 steps forward exceed 3, so it is
      // rejected; the scan from 250 compares 2 with 9 and accepts.
      bool tailInside = last.tail % k4K == 0 && tail < sectors &&
                        Forward(seq.front().position, tail, sectors) <=
                           Forward(seq.front().position, last.position, sectors);
      // Among several complete sequences, the one whose last entry has the highest sequence number
      // is the current one.
      if (tailInside && (best.empty() || last.sequence > best.back().sequence)) {
         /* The replay runs from the entry the tail names to the last. */
         size_t from = 0;
         while (from < seq.size() && seq[from].position != tail) {
            from++;
         }
         // The tail is in range but hits the middle of an entry, so there is no place to start the
         // replay and this candidate is dropped.
         if (from == seq.size()) {
            continue;
         }
         best.assign(seq.begin() + from, seq.end());
      }
   }
   if (best.empty()) {
      VHDXLOG(DISKLIB_LOG_WARNING, "Could not find an active sequence in the log.\n");
      return DISKLIBERR_NEEDSREPAIR;
   }
   uint64_t size = 0;
   if ((oerr = ObjLib_GetSize(v->handle, &size)) != OBJLIB_SUCCESS) {
      VHDXLOG(DISKLIB_LOG_WARNING, "Failed to get file size.\n");
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   // The last entry states how much of the file had been flushed when it was written. A shorter
   // file has lost data that the log relies on and cannot restore.
   if (size < best.back().flushedOffset) {
      VHDXLOG(DISKLIB_LOG_WARNING, "File has been truncated.\n");
      return DISKLIBERR_NEEDSREPAIR;
   }
   // Blocks between this size and the log's last file offset exist only by the log's account;
   // VhdxExtentDoRWv returns zeros for them.
   v->fileSizeAtOpen = size;
   v->logLastFileOffset = best.back().lastOffset;
   Pieces pieces;
   uint32_t order = 0;
   // Entries run from oldest to newest and descriptors in stored order, as Apply lets the later
   // one win. Reversing either loop would bring old bytes back.
   for (const Entry &e : best) {
      // Data sectors follow the descriptor sectors, one for each data descriptor in turn, so this
      // index advances in step with the check in ReadEntry.
      uint64_t dataSector = DescriptorSectors(e.count);
      for (uint32_t i = 0; i < e.count; i++) {
         uint64_t at = 64 + 32 * (uint64_t)i;
         const uint8_t *d = image.Sector(e.position + at / k4K) + at % k4K;
         Segment s;
         s.order = order++;
         s.offset = Le64(d + 16);
         if (memcmp(d, "zero", 4) == 0) {
            /* A range past the end of the offsets ends there. */
            s.length = std::min(Le64(d + 8), UINT64_MAX - s.offset);
            s.zero = true;
         } else {
            const uint8_t *sector = image.Sector(e.position + dataSector);
            dataSector++;
            // Cutting at the end of the 64-bit range keeps offset + length from wrapping, which
            // Apply and OverlayRead take for granted.
            s.length = std::min(k4K, UINT64_MAX - s.offset);
            s.zero = false;
            s.data.assign(sector, sector + s.length);
            // Signature and sequence halves occupy the first eight and last four bytes of a data
            // sector. The file's own bytes for those places are kept in the descriptor and are put
            // back here; otherwise log markers would end up in the replayed structures.
            memcpy(s.data.data(), d + 8, std::min<uint64_t>(8, s.length));   /* leading bytes */
            if (s.length == k4K) {
               memcpy(s.data.data() + 4092, d + 4, 4);   /* trailing bytes */
            }
         }
         // A range of length zero would put an empty piece in the map and could block the key of a
         // real one.
         if (s.length != 0) {
            Apply(pieces, std::move(s));
         }
      }
   }
   if (order == 0) {
      VHDXLOG(DISKLIB_LOG_INFO, "Zero log entry count.\n");
      return DISKLIBERR_SUCCESS;
   }
   // Assigned only when the replay is complete; from here on OverlayRead shows the replayed
   // contents.
   v->overlay = Join(std::move(pieces));
   return DISKLIBERR_SUCCESS;
}

/* ---- open ---- */

struct Failure {
   DiskLibError err;
   const char *reason;
};

DiskLibError LoadHeader(Vhdx *v)
{
   std::vector<uint8_t> copy[2] = {std::vector<uint8_t>(k4K), std::vector<uint8_t>(k4K)};
   static const char *const cannot[2] = {"Cannot read the first VHDX header.",
                                         "Cannot read the second VHDX header."};
   bool valid[2] = {false, false};
   for (int i = 0; i < 2; i++) {
      // The two copies lie at 64 KiB and 128 KiB. They are read directly and not through the
      // overlay, since the header is what says where the log is. Both must be readable, even
      // though one valid copy is enough.
      ObjLibError oerr = ObjLib_ReadSync(v->handle, copy[i].data(), k4K, 65536ull * (i + 1));
      if (oerr != OBJLIB_SUCCESS) {
         VHDXLOG(DISKLIB_LOG_WARNING, "%s\n", cannot[i]);
         DiskLibSetLastFailedCause("VHDX header, header copies not inside the file");
         return DiskLib_MakeErrorFromObjLib(oerr);
      }
      const uint8_t *p = copy[i].data();
      valid[i] = memcmp(p, "head", 4) == 0 && Checksum(p, k4K, 4) == Le32(p + 4);
   }
   int use = -1;
   if (valid[0] && valid[1]) {
      uint64_t s0 = Le64(copy[0].data() + 8);
      uint64_t s1 = Le64(copy[1].data() + 8);
      // Equal numbers give no way to tell which copy is current, so the image is refused rather
      // than guessed at.
      if (s0 == s1) {
         VHDXLOG(DISKLIB_LOG_WARNING, "Both headers have the same sequence number: %lu.\n",
                 (unsigned long)s0);
         return DISKLIBERR_INVALIDDISK;
      }
      // The copy with the higher sequence number is the one written last. If just one copy has a
      // good signature and checksum, it is used whatever its number.
      use = s1 > s0 ? 1 : 0;
   } else if (valid[0] || valid[1]) {
      use = valid[0] ? 0 : 1;
   } else {
      VHDXLOG(DISKLIB_LOG_WARNING, "Both headers are invalid.\n");
      diskimage::RefusalCause("VHDX header", "Both headers are invalid.", DISKLIBERR_INVALIDDISK);
      return DISKLIBERR_INVALIDDISK;
   }
   const uint8_t *p = copy[use].data();
   v->header.sequence = Le64(p + 8);
   v->header.logGuid = GuidAt(p + 48);
   v->header.version = Le16(p + 66);
   v->header.logLength = Le32(p + 68);
   v->header.logOffset = Le64(p + 72);
   if (v->header.version != 1) {
      VHDXLOG(DISKLIB_LOG_WARNING, "VHDX version %u not supported. Only version 1 supported.\n",
              (unsigned)v->header.version);
      return DISKLIBERR_UNSUPPORTEDDISKVERSION;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError LoadRegions(Vhdx *v)
{
   uint8_t h[16];
   // The table starts at 192 KiB. It is read through the overlay, so a table changed by the log is
   // seen in its new form; ReplayLog has to run first.
   if (!ReadPart(v, 196608, h, sizeof h, "Cannot read region header.")) {
      return DISKLIBERR_INVALIDDISK;
   }
   if (memcmp(h, "regi", 4) != 0) {
      VHDXLOG(DISKLIB_LOG_WARNING, "Region table signature doesn`t match.\n");
      return DISKLIBERR_INVALIDDISK;
   }
   // Caps the count at what fits in 64 KiB: 16 bytes of header and 2047 entries of 32 bytes make
   // 65520. A huge claimed count therefore cannot stretch the loop.
   uint32_t count = std::min<uint32_t>(Le32(h + 8), 2047);
   int found = 0;
   for (uint32_t i = 0; i < count; i++) {
      uint8_t e[32];
      if (!ReadPart(v, 196608 + 16 + 32ull * i, e, sizeof e, "Cannot read region entry.")) {
         return DISKLIBERR_INVALIDDISK;
      }
      Guid g = GuidAt(e);
      Region *r = g == kBatRegion ? &v->bat : g == kMetadataRegion ? &v->metadata : nullptr;
      if (r == nullptr) {
         // Bit 0 marks a region that a reader must understand. An unknown region without it is
         // passed over, while one with it stops the open, because ignoring it could misread the
         // disk.
         if (Le32(e + 28) & 1) {
            VHDXLOG(DISKLIB_LOG_WARNING, "Required region not recognized.\n");
            return DISKLIBERR_NOTSUPPORTED;
         }
         continue;
      }
      if (!r->found) {
         found++;
      }
      r->offset = Le64(e + 16);
      r->length = Le32(e + 24);
      r->found = true;
   }
   if (found < 2) {
      VHDXLOG(DISKLIB_LOG_WARNING,
              "Could not read all of the required regions (%d read, %d required).\n", found, 2);
      return DISKLIBERR_INVALIDDISK;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError LoadMetadata(Vhdx *v)
{
   uint8_t h[32];
   uint64_t base = v->metadata.offset;
   if (!ReadPart(v, base, h, sizeof h, "Cannot read metadata table header.")) {
      return DISKLIBERR_INVALIDDISK;
   }
   if (memcmp(h, "metadata", 8) != 0) {
      VHDXLOG(DISKLIB_LOG_WARNING, "Metadata header signature doesn`t match.\n");
      return DISKLIBERR_INVALIDDISK;
   }
   // With 32 bytes of header and 2047 entries of 32 bytes, the table fills exactly 64 KiB.
   uint16_t count = std::min<uint16_t>(Le16(h + 10), 2047);
   /* One bit for each required item: an item named twice counts once, so
    * that a table repeating one entry cannot stand in for the others. */
   unsigned required = 0;
   bool haveLocator = false;
   for (uint16_t i = 0; i < count; i++) {
      uint8_t e[32];
      if (!ReadPart(v, base + 32 + 32ull * i, e, sizeof e, "Cannot read metadata table entry.")) {
         return DISKLIBERR_INVALIDDISK;
      }
      Guid g = GuidAt(e);
      // Item offsets count from the start of the metadata region, not of the file or the table's
      // end.
      uint64_t at = base + Le32(e + 16);
      uint32_t length = Le32(e + 20);
      uint8_t item[8] = {};
      if (g == kFileParameters) {
         if (!ReadPart(v, at, item, 8, "Cannot read FileParamters metadata.")) {
            return DISKLIBERR_INVALIDDISK;
         }
         v->blockSize = Le32(item);
         v->fileParamFlags = Le32(item + 4);
         // Between 1 MiB and 256 MiB in whole MiB. Besides following the format, this rules out a
         // zero divisor in the block arithmetic of VhdxOpen and the read paths.
         if (v->blockSize < k1M || v->blockSize > 256 * k1M || v->blockSize % k1M != 0) {
            VHDXLOG(DISKLIB_LOG_WARNING, "%u - Invalid block size.\n", v->blockSize);
            return DISKLIBERR_INVALIDDISK;
         }
         required |= 1u;
      } else if (g == kVirtualDiskSize) {
         if (!ReadPart(v, at, item, 8, "Cannot read virtual disk size.")) {
            return DISKLIBERR_INVALIDDISK;
         }
         v->virtualSize = Le64(item);
         if (v->virtualSize > kMaxVirtualSize) {
            VHDXLOG(DISKLIB_LOG_WARNING, "%lu - virtual disk size too big.\n",
                    (unsigned long)v->virtualSize);
            return DISKLIBERR_INVALIDDISK;
         }
         required |= 2u;
      } else if (g == kLogicalSectorSize) {
         if (!ReadPart(v, at, item, 4, "Cannot read logical sector size.")) {
            return DISKLIBERR_INVALIDDISK;
         }
         v->logicalSector = Le32(item);
         if (v->logicalSector != 512 && v->logicalSector != 4096) {
            VHDXLOG(DISKLIB_LOG_WARNING,
                    "%u - Invalid logical sector size. Only 512 and 4096 are valid.\n",
                    v->logicalSector);
            return DISKLIBERR_INVALIDDISK;
         }
         required |= 4u;
      } else if (g == kPhysicalSectorSize) {
         if (!ReadPart(v, at, item, 4, "Cannot read physical sector size.")) {
            return DISKLIBERR_INVALIDDISK;
         }
         v->physicalSector = Le32(item);
         required |= 8u;
      } else if (g == kParentLocator) {
         uint64_t fileSize = 0;
         bool sized = ObjLib_GetSize(v->handle, &fileSize) == OBJLIB_SUCCESS;
         /* A replayed log may have grown the file past its size on disk. */
         fileSize = std::max(fileSize, v->logLastFileOffset);
         if (!sized || at > fileSize || length > fileSize - at) {
            /* Nothing is allocated for a locator the file cannot hold. */
            VHDXLOG(DISKLIB_LOG_WARNING, "Cannot read parent locator.\n");
            return DISKLIBERR_INVALIDDISK;
         }
         // At most 16 MiB are kept, however long the item claims to be. LocatorValue tests its
         // ranges against the size of this vector, so strings beyond the cut are ignored.
         v->locator.assign(std::min<uint32_t>(length, 16 * k1M), 0);
         v->locatorOffset = at;
         if (!ReadPart(v, at, v->locator.data(), v->locator.size(),
                       "Cannot read parent locator.")) {
            return DISKLIBERR_INVALIDDISK;
         }
         haveLocator = true;
      } else if (!(g == kPage83Data) && (Le32(e + 24) & 4)) {
         // Reached only for unknown items flagged as required. Page 83 data is known but not used,
         // so it is let through even when it carries that flag.
         VHDXLOG(DISKLIB_LOG_WARNING, "Required metadata entry not recognized.\n");
         return DISKLIBERR_NOTSUPPORTED;
      }
   }
   v->kind = 1;
   if (v->fileParamFlags & 1) {
      // The flags are tested in this order so that bit 1, which marks a disk with a parent,
      // overrides bit 0 when both are set.
      v->kind = 0;
   }
   if (v->fileParamFlags & 2) {
      v->kind = 2;
   }
   if (required != 15u) {
      VHDXLOG(DISKLIB_LOG_WARNING,
              "Could not read all of the required metadata entries (%d read, %d required).\n",
              __builtin_popcount(required), 4);
      return DISKLIBERR_INVALIDDISK;
   }
   if (v->kind == 2 && !haveLocator) {
      VHDXLOG(DISKLIB_LOG_WARNING, "Could not read the parent locator entry.\n");
      return DISKLIBERR_INVALIDDISK;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError VhdxOpen(const ExtentOpenParams *params, const char *line, const char *descDir,
                      size_t nodeRoom, CryptoSector *, DiskExtent **out)
{
   const char *reason = nullptr;
   std::string name;
   // Opening needs one of the two flags, no I/O or read-only, and is refused before the descriptor
   // line is parsed or anything is allocated.
   if (!(params->openFlags & (EXTENT_OPEN_NOIO | EXTENT_OPEN_RDONLY))) {
      VHDXLOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to %s (%d): %s\n", "", "open",
              (int)DISKLIBERR_OPENRDONLY, "VHDX cannot be opened for writing.");
      return DISKLIBERR_OPENRDONLY;
   }
   if (!diskimage::QuotedName(line, &name, &reason)) {
      VHDXLOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to %s (%d): %s\n", "", "parse",
              (int)DISKLIBERR_INVALIDDISK, reason);
      return DISKLIBERR_INVALIDDISK;
   }
   name = diskimage::JoinDir(name, descDir);
   Vhdx *v =
      diskimage::NewExtent<Vhdx>(&VhdxExtentInterface, params, nodeRoom, name, descDir);
   // The access mode is changed in a copy, so the file is opened read-only even when the flag
   // given was the one for no I/O, and the caller's parameters stay as they were.
   ExtentOpenParams readOnly = *params;
   readOnly.access = EXTENT_ACCESS_RDONLY;
   DiskLibError err = DISKLIBERR_SUCCESS;
   ObjLibError oerr =
      ExtentOpenObject("DISKLIB-Vhdx:", &readOnly, name.c_str(), descDir, &v->handle, false);
   if (oerr != OBJLIB_SUCCESS) {
      err = DISKLIBERR_OBJLIB;
      reason = "ObjLib_Open failed";
   } else if (DISKLIB_FAILED(err = LoadHeader(v))) {
      reason = "Failed to load the VHDX header.";
   } else if (DISKLIB_FAILED(err = ReplayLog(v))) {
      reason = "Failed to load the redo log.";
   } else if (DISKLIB_FAILED(err = LoadRegions(v))) {
      reason = "Failed to read the VHDX regions.";
   } else if (DISKLIB_FAILED(err = LoadMetadata(v))) {
      reason = "Failed to read the VHDX metadata.";
   } else {
      // One bitmap block covers 2^23 sectors. With 512-byte sectors and blocks of 32 MiB that is 4
      // GiB / 32 MiB = 128 payload blocks per chunk.
      v->chunkRatio = (8388608ull * v->logicalSector) / v->blockSize;
      uint64_t blocks = (v->virtualSize + v->blockSize - 1) / v->blockSize;
      // A differencing disk has a bitmap entry for every chunk, even a part-filled last one;
      // otherwise the table ends with the last payload block. For 100 GiB in 32 MiB blocks there
      // are 3200 blocks: 25 chunks of 129 entries make 3225 with a parent, and 3200 + 3199 / 128 =
      // 3224 without one. An empty disk needs its own case, as blocks - 1 would wrap.
      v->batEntries = v->kind == 2 ? (blocks + v->chunkRatio - 1) / v->chunkRatio *
                                        (v->chunkRatio + 1)
                      : blocks != 0 ? blocks + (blocks - 1) / v->chunkRatio
                                    : 0;
   }
   if (DISKLIB_FAILED(err)) {
      VHDXLOG(DISKLIB_LOG_WARNING, "\"%s\" : failed to %s (%d): %s\n", name.c_str(), "open",
              (int)err, reason);
      diskimage::RefusalCause("VHDX header", reason, err);
      // The handle can still be 0 if opening the object failed. It is closed before the extent
      // that stores it is freed, and *out is not set on this path.
      if (v->handle != 0) {
         ObjLib_Close(&v->handle);
      }
      FreeVhdx(v);
      return err;
   }
   if (params->sectors == 0) {
      // Used when the caller gave no size. Extent sizes count 512-byte sectors, even on a disk
      // with 4096-byte logical sectors.
      v->head.params.sectors = v->virtualSize / 512;
   }
   *out = &v->head;
   return DISKLIBERR_SUCCESS;
}

DiskLibError VhdxExtentClose(DiskExtent *e)
{
   Vhdx *v = Of(e);
   DiskLibError result = DISKLIBERR_SUCCESS;
   if (v->handle != 0) {
      // Copied beforehand so that the message can still name the handle after the close.
      ObjLibHandle h = v->handle;
      ObjLibError oerr = ObjLib_Close(&v->handle);
      if (oerr != OBJLIB_SUCCESS) {
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING),
                   "DISKLIB-Vhdx:%s: Failed to close objhandle %d: %s (%lx)\n", "VhdxExtentClose",
                   (int)h, ObjLib_Err2String(oerr), (unsigned long)oerr);
         result = DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
      }
   }
   // Runs even when the close failed, so the extent must not be used again whatever the result is.
   FreeVhdx(v);
   return result;
}

/* ---- reads ---- */

const uint64_t kStateMask = 7;
// The low three bits of a table entry hold the block's state and bits 20 to 43 its file offset, a
// multiple of 1 MiB. An entry of 0x500006 means state 6 at 5 MiB.
const uint64_t kOffsetMask = 0x00000FFFFFF00000ull;

DiskLibError BatEntry(Vhdx *v, uint64_t index, uint64_t *entry)
{
   // An index beyond the disk's needs or the region's length reads as an entry of 0, state 0 with
   // no offset, and counts as success; VhdxProcessBlock then reports the block as absent.
   if (index >= v->batEntries || (index + 1) * 8 > v->bat.length) {
      *entry = 0;
      return DISKLIBERR_SUCCESS;
   }
   uint8_t b[8];
   DiskLibError err = OverlayRead(v, v->bat.offset + index * 8, b, 8);
   *entry = Le64(b);
   return err;
}

uint64_t BatIndexOf(const Vhdx *v, uint64_t block)
{
   // Each chunkRatio payload entries are followed by one bitmap entry. With a ratio of 128, block
   // 127 is at index 127, index 128 is the bitmap, and block 128 is at index 129.
   return block + block / v->chunkRatio;
}

/* The sectors of *iov that lie in its first block. */
uint64_t InBlock(const Vhdx *v, const IOVector *iov)
{
   uint64_t spb = v->blockSize / 512;
   // Table entries apply to one block, so requests are cut at block borders. With 65536 sectors
   // per block, a request of 100 sectors from 65530 gives 6 here, and the rest comes in the next
   // round.
   return std::min<uint64_t>(spb - iov->startSector % spb, iov->numSectors);
}

DiskLibError VhdxProcessBlock(DiskExtent *e, void *link, void *clientData, IOVector *iov,
                              DiskLibAsyncToken *token, void *extra, uint32_t requestFlags)
{
   Vhdx *v = Of(e);
   // Errors are delivered through Finish, and the return value is DISKLIBERR_ASYNC on every path,
   // so a caller cannot learn the outcome from it.
   if (!iov->read) {
      Finish(iov, token, DISKLIBERR_NOTSUPPORTED);
      return DISKLIBERR_ASYNC;
   }
   uint64_t spb = v->blockSize / 512;
   while (iov != nullptr && iov->numSectors > 0) {
      uint64_t block = iov->startSector / spb;
      uint64_t index = BatIndexOf(v, block);
      IOVector *piece = Take(&iov, InBlock(v, iov));
      uint64_t entry = 0;
      const char *why = nullptr;
      DiskLibError err = BatEntry(v, index, &entry);
      if (DISKLIB_FAILED(err)) {
         why = "Failed to read bat entry.";
      }
      uint64_t state = entry & kStateMask;
      if (why == nullptr && (state == 4 || state == 5)) {
         why = "Invalid block state.";
         err = DISKLIBERR_INVALIDDISK;
      }
      if (why == nullptr && state == 7) {
         /* Partly present: the chunk's sector bitmap says which sectors. */
         uint64_t sbIndex = (index / (v->chunkRatio + 1) + 1) * (v->chunkRatio + 1) - 1;
         uint64_t sb = 0;
         err = BatEntry(v, sbIndex, &sb);
         // The bitmap has one bit per logical sector, while requests count 512-byte units; with
         // 4096-byte sectors, eight units share a bit.
         uint64_t perSector = v->logicalSector / 512;
         uint64_t firstBit = (piece->startSector % spb) / perSector;
         uint64_t lastBit = (piece->startSector % spb + piece->numSectors - 1) / perSector;
         // The bitmap serves the whole chunk, so a block's bits start after those of the blocks
         // before it in the chunk. For index 1 with 32 MiB blocks and 512-byte sectors this is bit
         // 65536; units 10 to 17 of the block are bits 65546 to 65553, found in bytes 8193 and
         // 8194, and only those two are read.
         uint64_t bitBase = (index % (v->chunkRatio + 1)) * (v->blockSize / v->logicalSector);
         uint64_t byteFrom = (bitBase + firstBit) / 8;
         uint64_t byteTo = (bitBase + lastBit) / 8;
         // Starts as zeros and stays so if the chunk has no bitmap block in state 6; the sectors
         // then count as absent.
         std::vector<uint8_t> bits(byteTo - byteFrom + 1, 0);
         if (DISKLIB_SUCCEEDED(err) && (sb & kStateMask) == 6) {
            err = OverlayRead(v, (sb & kOffsetMask) + byteFrom, bits.data(), bits.size());
         }
         if (DISKLIB_FAILED(err)) {
            VHDXLOG(DISKLIB_LOG_WARNING, "Failed to read the bitmap.\n");
            why = "Failed to read data from partially present block";
         } else {
            auto present = [&](uint64_t sector) {
               // Bits are numbered from the lowest in each byte, and byteFrom * 8 is subtracted
               // because the buffer starts at that byte of the bitmap.
               uint64_t bit = bitBase + (sector % spb) / perSector - byteFrom * 8;
               return (bits[bit / 8] >> (bit % 8)) & 1;
            };
            while (piece != nullptr && piece->numSectors > 0) {
               bool p = present(piece->startSector);
               uint64_t n = 1;
               // Sectors with the same answer are gathered, so that a run is handed on as one
               // piece and not sector by sector.
               while (n < piece->numSectors && present(piece->startSector + n) == p) {
                  n++;
               }
               IOVector *run = Take(&piece, n);
               Extent_HandRun(link, clientData, e, run, token,
                              p ? EXTENT_DISPOSITION_PRESENT : EXTENT_DISPOSITION_ABSENT, extra,
                              requestFlags);
            }
            // The loop above has passed on the whole piece, so it must not reach the general
            // hand-over below.
            continue;
         }
      }
      if (why != nullptr) {
         VHDXLOG(DISKLIB_LOG_WARNING, "%s: Failed to read block %lu - %s\n", "VhdxProcessBlock",
                 (unsigned long)index, why);
         // Both the current piece and what is left of the request are finished with the error
         // before leaving, so no part of it is left pending.
         Finish(piece, token, err);
         if (iov != nullptr) {
            Finish(iov, token, err);
         }
         break;
      }
      // Besides 2 and 6, the states that get here are 0, 1 and 3, and they are treated as absent.
      ExtentDisposition kind = state == 2   ? EXTENT_DISPOSITION_ZERO
                               : state == 6 ? EXTENT_DISPOSITION_PRESENT
                                            : EXTENT_DISPOSITION_ABSENT;
      Extent_HandRun(link, clientData, e, piece, token, kind, extra, requestFlags);
   }
   return DISKLIBERR_ASYNC;
}

DiskLibError VhdxExtentDoRWv(DiskExtent *e, void *, IOVector *iov, DiskLibAsyncToken *token)
{
   Vhdx *v = Of(e);
   if (!iov->read) {
      Finish(iov, token, DISKLIBERR_NOTSUPPORTED);
      return DISKLIBERR_ASYNC;
   }
   uint64_t spb = v->blockSize / 512;
   while (iov != nullptr && iov->numSectors > 0) {
      uint64_t block = iov->startSector / spb;
      uint64_t within = (iov->startSector % spb) * 512;
      IOVector *piece = Take(&iov, InBlock(v, iov));
      uint64_t entry = 0;
      // The state bits are not examined here, only the offset. The range therefore has to be one
      // that VhdxProcessBlock reported as present; for an empty entry the offset would be 0.
      DiskLibError err = BatEntry(v, BatIndexOf(v, block), &entry);
      if (DISKLIB_FAILED(err)) {
         VHDXLOG(DISKLIB_LOG_WARNING, "Failed to read bat entry.\n");
         Log_Level(DISKLIB_ROUTE(DISKLIB_LOG_WARNING), "DISKLIB-Vhdx:%s: Failed to read extent.\n",
                   "VhdxExtentDoRWv");
         Finish(piece, token, err);
         // Unlike VhdxProcessBlock, a failure ends just this piece, and the remaining blocks are
         // still attempted.
         continue;
      }
      uint64_t at = entry & kOffsetMask;
      /* Blocks the log placed past the file's end were never written. */
      if (at >= v->fileSizeAtOpen && at < v->logLastFileOffset) {
         IOV_Zero(piece);
         Finish(piece, token, DISKLIBERR_SUCCESS);
         continue;
      }
      // The block's offset is a multiple of 1 MiB, to which the byte position inside the block is
      // added. InBlock has cut the piece so that it stays within this contiguous stretch.
      QueueData(v->handle, piece, at + within, token);
   }
   return DISKLIBERR_ASYNC;
}

/* ---- information ---- */

DiskLibError VhdxGetInfo(DiskExtent *e, ExtentInfo **out)
{
   Vhdx *v = Of(e);
   // Size is reported in 512-byte units. Since blocks are at least 1 MiB, or 2048 units, the
   // minimum below always gives a grain of 128 units, 64 KiB.
   DiskLibError err = NewInfo(v->fileName, v->descDir, v->virtualSize / 512, EXTENT_TYPE_VHDX, out);
   if (DISKLIB_SUCCEEDED(err)) {
      (*out)->grainSize = std::min<uint32_t>(v->blockSize / 512, 128);
   }
   return err;
}

DiskLibError VhdxSetFileName(DiskExtent *e, const char *const *name)
{
   // A null name leaves the current one in place. The stored name matters later, because
   // ParentFileName resolves relative parent paths against it.
   if (*name != nullptr) {
      Of(e)->fileName = *name;
   }
   return DISKLIBERR_SUCCESS;
}

/* A locator value: even, at most 4 KiB, valid UTF-16, backslashes turned. */
bool LocatorValue(const std::vector<uint8_t> &loc, uint32_t offset, uint16_t length,
                  std::string *out)
{
   // Offsets count from the start of the locator and lengths are in bytes. The sum is taken in 64
   // bits, since a large 32-bit offset could otherwise wrap and pass the test.
   if (length == 0 || length > kMaxLocatorValue || length % 2 != 0 ||
       (uint64_t)offset + length > loc.size()) {
      return false;
   }
   if (!diskimage::Utf16ToUtf8(loc.data() + offset, length, STRING_ENCODING_UTF16_LE, out)) {
      return false;
   }
   std::replace(out->begin(), out->end(), '\\', '/');
   return true;
}

DiskLibError ParentFileName(Vhdx *v, std::string *parent)
{
   const std::vector<uint8_t> &loc = v->locator;
   // The first 20 bytes hold the type GUID and, at 18, the number of key and value pairs; shorter
   // data, another type or no pairs at all leave no parent to name.
   if (loc.size() < 20 || !(GuidAt(loc.data()) == kParentLocatorType) ||
       Le16(loc.data() + 18) == 0) {
      return DISKLIBERR_INVALIDDISK;
   }
   uint16_t count = Le16(loc.data() + 18);
   std::string volume, absolute;
   for (uint16_t i = 0; i < count; i++) {
      uint64_t at = 20 + 12ull * i;
      if (at + 12 > loc.size()) {
         // An entry that runs past the data ends the search but not the lookup: paths collected up
         // to here are still used.
         break;
      }
      const uint8_t *p = loc.data() + at;
      std::string key, value;
      if (!LocatorValue(loc, Le32(p), Le16(p + 8), &key) ||
          !LocatorValue(loc, Le32(p + 4), Le16(p + 10), &value)) {
         // An unreadable key or value costs only its own entry, so another path in the locator can
         // still serve.
         continue;
      }
      // The relative path wins wherever it stands in the list and returns at once, as it still
      // holds when parent and child are moved together. If the image's directory is /vms, the
      // value ".\base.vhdx" becomes /vms/./base.vhdx.
      if (key == "relative_path") {
         char *full = File_FullPath(v->fileName.c_str());
         if (full == nullptr) {
            return DISKLIBERR_FILENOTFOUND;
         }
         char *dir = nullptr;
         File_GetPathName(full, &dir, nullptr);
         free(full);
         *parent = std::string(dir != nullptr ? dir : "") + "/" + value;
         free(dir);
         return DISKLIBERR_SUCCESS;
      }
      if (key == "volume_path") {
         volume = value;
      } else if (key == "absolute_win32_path") {
         absolute = value;
      }
   }
   // Without a relative path, the volume path is preferred to the absolute one, whatever their
   // order in the locator. The file's existence is not checked here.
   if (!volume.empty()) {
      *parent = volume;
   } else if (!absolute.empty()) {
      *parent = absolute;
   } else {
      return DISKLIBERR_INVALIDDISK;
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError VhdxGetNativeInfo(DiskExtent *e, ExtentNativeInfo **out)
{
   Vhdx *v = Of(e);
   std::string parent;
   if (v->kind == 2) {
      // Resolved before the result is allocated, so a failure can return without anything to free.
      DiskLibError err = ParentFileName(v, &parent);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   ExtentNativeInfo *info = static_cast<ExtentNativeInfo *>(Util_SafeCalloc(1, sizeof *info));
   info->memberCount = 1;
   info->capacity = v->virtualSize / 512;
   info->virtualHWVersion = 10;
   if (v->kind == 2) {
      // A child gets the name of its parent, and the geometry is filled in only for disks that
      // stand alone.
      info->isChild = 1;
      info->parentFileName = Util_SafeStrdup(parent.c_str());
   } else {
      VpcGeometryFromCapacity(info->capacity, info);
   }
   *out = info;
   return DISKLIBERR_SUCCESS;
}

uint32_t VhdxWait(DiskExtent *e)
{
   Vhdx *v = Of(e);
   // Without an open handle there is nothing to wait for.
   return v->handle != 0 ? ObjLib_Wait(v->handle, 0, nullptr) : 0;
}

DiskLibError FileSize(Vhdx *v, uint64_t *bytes)
{
   ObjLibError oerr = ObjLib_GetSize(v->handle, bytes);
   if (oerr != OBJLIB_SUCCESS) {
      VHDXLOG(DISKLIB_LOG_WARNING, "Failed to calculate extent size : %s (%lx)\n",
              ObjLib_Err2String(oerr), (unsigned long)oerr);
      return DiskLib_MakeErrorFromObjLib(oerr);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError VhdxGetSize(DiskExtent *e, uint32_t, ExtentSizeInfo *size)
{
   uint64_t bytes = 0;
   DiskLibError err = FileSize(Of(e), &bytes);
   if (DISKLIB_SUCCEEDED(err)) {
      // The three figures are the same: the current size of the image file, not the size of the
      // virtual disk.
      size->logicalBytes = size->allocatedBytes = size->uniqueBytes = bytes;
   }
   return err;
}

DiskLibError VhdxGetSpaceUsed(DiskExtent *e, ExtentSpaceUsed **out)
{
   Vhdx *v = Of(e);
   uint64_t bytes = 0;
   DiskLibError err = FileSize(v, &bytes);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   return SpaceUsed(v->fileName, bytes, out);
}

}  // namespace

extern "C" {

bool VhdxExtentIsVhdxExtent(ObjLibHandle h)
{
   uint64_t size = 0;
   ObjLibError oerr = ObjLib_GetSize(h, &size);
   char id[8] = {};
   // A file too short for the signature is an ordinary no and is not logged, unlike a failure to
   // get the size or to read. The handle stays open for the caller.
   if (oerr == OBJLIB_SUCCESS && size < sizeof id) {
      return false;
   }
   if (oerr == OBJLIB_SUCCESS) {
      oerr = ObjLib_ReadSync(h, id, sizeof id, 0);
   }
   if (oerr != OBJLIB_SUCCESS) {
      VHDXLOG(DISKLIB_LOG_WARNING, "%s: %s (%d)\n", "VhdxExtentIsVhdxExtent",
              ObjLib_Err2String(oerr), (int)oerr);
      return false;
   }
   return memcmp(id, "vhdxfile", 8) == 0;
}

// The functions above have internal linkage, so other code reaches them through this table;
// VhdxOpen stores its address in each extent it creates.
const ExtentInterface VhdxExtentInterface = {
   .name = "vhdx",
   .Open = VhdxOpen,
   .Close = VhdxExtentClose,
   .ProcessBlock = VhdxProcessBlock,
   .DoRWv = VhdxExtentDoRWv,
   .GetInfo = VhdxGetInfo,
   .SetFileName = VhdxSetFileName,
   .GetNativeInfo = VhdxGetNativeInfo,
   .Wait = VhdxWait,
   .GetSize = VhdxGetSize,
   .GetSpaceUsed = VhdxGetSpaceUsed,
};

}  // extern "C"
