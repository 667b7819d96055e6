// Cylinder/head/sector geometry from capacities and from MBRs.
#include "diskgeo/diskGeo.h"

#include <string.h>

#include <vector>

#include "core/panic.h"

namespace {

// Derives cylinders, heads and sectors per track from a sector count or from a disk's first
// sector. The capacity functions choose a heads/sectors pair by size band and divide, so the
// product can fall short of the capacity. The MBR path decodes both CHS addresses of each used
// partition entry beside their LBAs, tries the largest head and sector seen as the geometry, then
// searches upward for a pair that every entry fits. No state is kept between calls.
void Set(DiskGeometry *g, uint64_t c, uint32_t h, uint32_t s)
{
   g->cylinders = static_cast<uint32_t>(c);
   g->heads = h;
   g->sectors = s;
}

struct Chs {
   uint32_t head;
   uint32_t sector;
   uint32_t cylinder;
   uint64_t lba;
};

Chs Decode(const uint8_t *p, uint64_t lba)
{
   Chs v;
   v.head = p[0];
   v.sector = p[1] & 0x3f;
   // The top two bits of the sector byte are cylinder bits 8 and 9: bytes 0xff, 0xff give sector
   // 63 and cylinder 1023.
   v.cylinder = ((uint32_t)(p[1] & 0xc0) << 2) | p[2];
   v.lba = lba;
   return v;
}

bool Fits(const Chs &v, uint64_t H, uint64_t S, bool isStart)
{
   if (H >= 256 || S == 0) {
      return false;
   }
   uint64_t q = v.lba / S;
   uint64_t Y = q / H;
   // Sectors count from 1, heads from 0. The 10-bit cylinder may be exact, wrapped modulo 1024, or
   // up to two behind the real one.
   if (v.head == q % H && v.sector == v.lba % S + 1 &&
       (v.cylinder == Y || v.cylinder == Y % 1024 ||
        (v.cylinder <= Y && Y - v.cylinder <= 2))) {
      return true;
   }
   // A value clipped at the last cylinder also names the last head and
   // sector, so it is tried even when those match by themselves.
   if (v.head == H - 1 && v.sector == S) {
      // With 255/63, LBA 24097499 lies in cylinder 1499, so a stored 1023/254/63 is accepted here
      // as clipped.
      return (v.cylinder == 1023 && Y >= 1024) || (v.cylinder == 1022 && Y >= 1023);
   }
   if (isStart && v.head == 0 && v.sector == 1) {
      return ((v.cylinder == 1023 || v.cylinder == 1022) && Y > 1022) ||
             (v.cylinder == 1022 && Y == 1022);
   }
   return false;
}

struct Entry {
   Chs start;
   Chs end;
};

bool AllFit(const std::vector<Entry> &entries, uint64_t H, uint64_t S)
{
   // An empty list would fit any geometry, so the caller rejects it first.
   for (const Entry &e : entries) {
      if (!Fits(e.start, H, S, true) || !Fits(e.end, H, S, false)) {
         return false;
      }
   }
   return true;
}

}  // namespace

extern "C" {

bool DiskGeo_FromCapacity(uint32_t adapter, uint64_t c, bool wideSectors, DiskGeometry *g)
{
   if (c == 0) {
      Set(g, 0, 1, 1);
      return false;
   }
   if (adapter == DISKGEO_ADAPTER_IDE) {
      if (c < 63) {
         Set(g, 1, 1, static_cast<uint32_t>(c));
      } else if (c < 1008) {
         Set(g, c / 63, 1, 63);
      } else {
         // 0xfbffff is 16384 * 1008 - 1, the last capacity whose quotient is still 16383; larger
         // disks keep that count.
         Set(g, c > 0xfbffff ? 16383 : c / 1008, 16, 63);
      }
      return true;
   }
   // Every adapter value other than IDE takes these bands.
   if (c < 32) {
      Set(g, 1, 1, static_cast<uint32_t>(c));
   } else if (c < 2048) {
      Set(g, c / 32, 1, 32);
   } else if (c <= 0x1fffff) {
      Set(g, c >> 11, 64, 32);
   } else if (c < 0x400000) {
      Set(g, c >> 12, 128, 32);
   } else if (wideSectors && c <= 0x1be3ffffffffull) {
      Set(g, c / 14280, 255, 56);
   } else {
      // 0x1f607fffffff is the last capacity whose quotient is 0x7fffffff; beyond it the count is
      // pinned there.
      Set(g, c > 0x1f607fffffffull ? 0x7fffffff : c / 16065, 255, 63);
   }
   return true;
}

bool DiskGeo_FromCapacityRounded(uint32_t adapter, uint64_t c, uint32_t *usable,
                                 DiskGeometry *g)
{
   uint64_t size = 0;
   if (adapter == DISKGEO_ADAPTER_IDE) {
      // From 16383 full cylinders up, the geometry stays fixed and the whole capacity is reported
      // as usable, so the two no longer multiply out.
      if (c > 16514063) {
         Set(g, 16383, 16, 63);
         size = c;
      } else {
         Set(g, c / 1008, 16, 63);
         size = (uint64_t)g->cylinders * 16 * 63;
      }
   } else if (adapter == DISKGEO_ADAPTER_SCSI) {
      uint64_t cyl = c / 2048;
      uint32_t h = 64;
      uint32_t s = 32;
      // Each step down keeps cylinders below 1024 where it can: 4194304 gives 2048, then 1024,
      // then 261 with 255/63.
      if (cyl >= 1024) {
         cyl = c / 4096;
         h = 128;
      }
      if (cyl >= 1024) {
         cyl = c / 16065;
         h = 255;
         s = 63;
      }
      if (cyl > UINT32_MAX) {
         return false;
      }
      Set(g, cyl, h, s);
      size = cyl * h * s;
   } else {
      Panic_NotReached("lib/diskgeo/geometry", 269);
   }
   // A capacity beyond the 32-bit field is refused, not wrapped.
   if (size > UINT32_MAX) {
      return false;
   }
   *usable = static_cast<uint32_t>(size);
   // Less than one cylinder returns false with usable already set to 0, whereas the size refusal
   // above leaves usable untouched.
   return g->cylinders != 0;
}

void DiskGeo_BiosFromCapacity(uint32_t adapter, uint64_t c, DiskGeometry *g)
{
   if (adapter != DISKGEO_ADAPTER_IDE || c < 1032193) {
      DiskGeo_FromCapacity(adapter, c, false, g);
      return;
   }
   // Each limit is 1024 cylinders of its band, 0x1f8000 being 1024 * 32 * 63, so the result never
   // exceeds 1024 cylinders.
   if (c <= 0x1f8000) {
      Set(g, c / 2016, 32, 63);
   } else if (c < 4128769) {
      Set(g, c / 4032, 64, 63);
   } else if (c > 0x7e0000) {
      Set(g, c > 16450559 ? 1024 : c / 16065, 255, 63);
   } else {
      Set(g, c / 8064, 128, 63);
   }
}

bool DiskGeo_Equal(const DiskGeometry *a, const DiskGeometry *b)
{
   return a->cylinders == b->cylinders && a->heads == b->heads && a->sectors == b->sectors;
}

bool DiskGeo_IsValidSectorSizes(uint64_t capacityBytes, uint32_t logical, uint32_t physical)
{
   if (logical < 512 || (logical & (logical - 1)) != 0) {
      return false;
   }
   if (physical < logical || physical % logical != 0) {
      return false;
   }
   // Physical must be a power-of-two multiple of logical: 1536 over 512 gives 3 and fails.
   uint32_t ratio = physical / logical;
   if ((ratio & (ratio - 1)) != 0 || ratio > 0xffff) {
      return false;
   }
   return capacityBytes != 0 && capacityBytes % logical == 0;
}

int DiskGeo_GuessFromMbr(const uint8_t *mbr, uint64_t c, DiskGeometry *g)
{
   if (mbr[510] != 0x55 || mbr[511] != 0xaa) {
      return -1;
   }
   std::vector<Entry> entries;
   uint32_t H = 0;
   uint32_t S = 1;
   for (int i = 0; i < 4; i++) {
      const uint8_t *p = mbr + 446 + 16 * i;
      uint32_t startLba;
      uint32_t count;
      memcpy(&startLba, p + 8, 4);
      memcpy(&count, p + 12, 4);
      if (p[4] == 0 || count == 0) {
         continue;
      }
      // The widening keeps the last sector's LBA from wrapping at 32 bits.
      Entry e = {Decode(p + 1, startLba), Decode(p + 5, (uint64_t)startLba + count - 1)};
      H = e.start.head > H ? e.start.head : H;
      H = e.end.head > H ? e.end.head : H;
      S = e.start.sector > S ? e.start.sector : S;
      S = e.end.sector > S ? e.end.sector : S;
      entries.push_back(e);
   }
   if (entries.empty()) {
      return -1;
   }
   H += 1;
   if (AllFit(entries, H, S)) {
      Set(g, c / S / H, H, S);
      return 0;
   }
   if (S >= 64) {
      return -1;
   }
   const Entry &f = entries[0];
   if (f.start.lba + 1 < f.start.sector || f.end.lba + 1 < f.end.sector) {
      return -1;
   }
   // Removing the sector offset leaves the start of a track, which must be a multiple of the
   // sectors per track.
   uint64_t e = f.start.lba - f.start.sector + 1;
   uint64_t t = f.end.lba - f.end.sector + 1;
   for (uint32_t s2 = S; s2 <= 63; s2++) {
      if (e % s2 != 0 || t % s2 != 0) {
         continue;
      }
      for (uint32_t h2 = H; h2 <= 255; h2++) {
         if (e / s2 < f.start.head || t / s2 < f.end.head) {
            break;
         }
         uint64_t a = e / s2 - f.start.head;
         uint64_t b = t / s2 - f.end.head;
         // What remains after the head is removed must be whole cylinders; AllFit then checks the
         // other entries too. The smallest sector count wins, then the smallest head count.
         if (a % h2 == 0 && b % h2 == 0 && AllFit(entries, h2, s2)) {
            Set(g, c / s2 / h2, h2, s2);
            return 0;
         }
      }
   }
   return -1;
}

}  // extern "C"
