// Geometry from capacities, rounding to whole cylinders, and MBR inference.
#include <string.h>

#include <gtest/gtest.h>

#include "diskgeo/diskGeo.h"

namespace {

// Checks the geometry functions against fixed results, mostly at the capacities where the heads
// and sectors change, and checks inference on MBRs built in memory. Expected triples are in the
// order cylinders, heads, sectors. The table loops use EXPECT and print the computed geometry, so
// one failing row does not hide the others.
TEST(DiskGeo, FromCapacityEdges)
{
   const struct {
      uint32_t adapter;
      uint64_t capacity;
      DiskGeometry geo;
   } cases[] = {
      {DISKGEO_ADAPTER_IDE, 40, {1, 1, 40}},
      {DISKGEO_ADAPTER_IDE, 1000, {15, 1, 63}},
      {DISKGEO_ADAPTER_IDE, 16514064, {16383, 16, 63}},
      {DISKGEO_ADAPTER_IDE, 16515071, {16383, 16, 63}},
      {DISKGEO_ADAPTER_IDE, 16515072, {16383, 16, 63}},
      {DISKGEO_ADAPTER_IDE, 100000000, {16383, 16, 63}},
      {DISKGEO_ADAPTER_SCSI, 20, {1, 1, 20}},
      {DISKGEO_ADAPTER_SCSI, 2000, {62, 1, 32}},
      {DISKGEO_ADAPTER_SCSI, 2097151, {1023, 64, 32}},
      {DISKGEO_ADAPTER_SCSI, 2097152, {512, 128, 32}},
      {DISKGEO_ADAPTER_SCSI, 4194304, {261, 255, 63}},
      {3, 2097152, {512, 128, 32}},
      {DISKGEO_ADAPTER_SCSI, 0x1f6080000000ull, {0x7fffffff, 255, 63}},
   };
   // Neighbouring rows straddle a limit: 2097151 still uses 64 heads, 2097152 already 128. Adapter
   // 3 matches neither constant and must follow the SCSI bands.
   for (const auto &c : cases) {
      DiskGeometry g;
      EXPECT_TRUE(DiskGeo_FromCapacity(c.adapter, c.capacity, false, &g));
      EXPECT_TRUE(DiskGeo_Equal(&g, &c.geo))
         << c.adapter << " " << c.capacity << ": " << g.cylinders << "/" << g.heads << "/"
         << g.sectors;
   }
   DiskGeometry g;
   // Capacity 0 fails but still fills in the geometry, so the output is compared as well.
   EXPECT_FALSE(DiskGeo_FromCapacity(DISKGEO_ADAPTER_IDE, 0, false, &g));
   DiskGeometry zero = {0, 1, 1};
   EXPECT_TRUE(DiskGeo_Equal(&g, &zero));
}

TEST(DiskGeo, RoundedToWholeCylinders)
{
   DiskGeometry g;
   uint32_t usable = 0;
   // 1000000 / 1008 is 992 whole cylinders, and 992 * 1008 is 999936; the remaining 64 sectors are
   // dropped.
   ASSERT_TRUE(DiskGeo_FromCapacityRounded(DISKGEO_ADAPTER_IDE, 1000000, &usable, &g));
   DiskGeometry want = {992, 16, 63};
   EXPECT_TRUE(DiskGeo_Equal(&g, &want));
   EXPECT_EQ(usable, 999936u);
   ASSERT_TRUE(DiskGeo_FromCapacityRounded(DISKGEO_ADAPTER_SCSI, 4194304, &usable, &g));
   EXPECT_EQ(usable, 261u * 255 * 63);
   // 1000 sectors do not fill one 64 * 32 cylinder of 2048, so the cylinder count is 0.
   EXPECT_FALSE(DiskGeo_FromCapacityRounded(DISKGEO_ADAPTER_SCSI, 1000, &usable, &g));
   // A usable size beyond 32 bits is refused, never wrapped.
   usable = 7;
   // The cylinder count of 2^40 sectors at 255/63 still fits 32 bits, so it is the size check that
   // refuses this one.
   EXPECT_FALSE(DiskGeo_FromCapacityRounded(DISKGEO_ADAPTER_SCSI, 1ull << 40, &usable, &g));
   EXPECT_EQ(usable, 7u);
   EXPECT_FALSE(DiskGeo_FromCapacityRounded(DISKGEO_ADAPTER_IDE, 1ull << 33, &usable, &g));
}

TEST(DiskGeo, BiosTranslationOfLargeIdeDisks)
{
   const struct {
      uint64_t capacity;
      DiskGeometry geo;
   } cases[] = {
      {1032192, {1024, 16, 63}},
      {0x1f8000, {1024, 32, 63}},
      {4128768, {1024, 64, 63}},
      {0x7e0000, {1024, 128, 63}},
      {0x7e0001, {514, 255, 63}},
      {16450560, {1024, 255, 63}},
   };
   // The rows sit on the last capacity of a band, except 0x7e0001, one sector past it, where 128
   // heads give way to 255 and the count falls to 514.
   for (const auto &c : cases) {
      DiskGeometry g;
      DiskGeo_BiosFromCapacity(DISKGEO_ADAPTER_IDE, c.capacity, &g);
      EXPECT_TRUE(DiskGeo_Equal(&g, &c.geo))
         << c.capacity << ": " << g.cylinders << "/" << g.heads << "/" << g.sectors;
   }
}

TEST(DiskGeo, SectorSizes)
{
   EXPECT_TRUE(DiskGeo_IsValidSectorSizes(4096, 512, 4096));
   EXPECT_TRUE(DiskGeo_IsValidSectorSizes(4096, 4096, 4096));
   EXPECT_FALSE(DiskGeo_IsValidSectorSizes(4096, 256, 512));
   // 1536 is a multiple of 512, but the ratio 3 is not a power of two.
   EXPECT_FALSE(DiskGeo_IsValidSectorSizes(4096, 512, 1536));
   EXPECT_FALSE(DiskGeo_IsValidSectorSizes(4096, 1024, 512));
   EXPECT_FALSE(DiskGeo_IsValidSectorSizes(0, 512, 512));
   EXPECT_FALSE(DiskGeo_IsValidSectorSizes(1000, 512, 512));
}

// Fills one 16-byte slot of the partition table at offset 446. CHS bytes go in as head, sector
// with the high cylinder bits, then low cylinder; LBA and count are copied in host byte order,
// just as the parser reads them.
void PutEntry(uint8_t *mbr, int i, uint8_t type, const uint8_t startChs[3],
              const uint8_t endChs[3], uint32_t lba, uint32_t count)
{
   uint8_t *p = mbr + 446 + 16 * i;
   p[4] = type;
   memcpy(p + 1, startChs, 3);
   memcpy(p + 5, endChs, 3);
   memcpy(p + 8, &lba, 4);
   memcpy(p + 12, &count, 4);
}

TEST(DiskGeo, AClippedMbrIsRecognisedAs255By63)
{
   uint8_t mbr[512] = {};
   mbr[510] = 0x55;
   mbr[511] = 0xaa;
   const uint64_t capacity = 1500ull * 16065;
   const uint8_t start[3] = {1, 1, 0};
   const uint8_t end[3] = {254, 63 | 0xc0, 0xff};   /* cylinder 1023 */
   // The partition ends on the disk's last sector, in cylinder 1499, which the 10-bit field cannot
   // hold. Head 254 and sector 63 make 255/63 the first geometry tried.
   PutEntry(mbr, 0, 0x83, start, end, 63, (uint32_t)(capacity - 63));
   DiskGeometry g;
   ASSERT_EQ(DiskGeo_GuessFromMbr(mbr, capacity, &g), 0);
   DiskGeometry want = {1500, 255, 63};
   EXPECT_TRUE(DiskGeo_Equal(&g, &want)) << g.cylinders << "/" << g.heads << "/" << g.sectors;

   mbr[511] = 0;
   EXPECT_EQ(DiskGeo_GuessFromMbr(mbr, capacity, &g), -1);
   // A valid signature with no used entry gives nothing to infer from.
   uint8_t empty[512] = {};
   empty[510] = 0x55;
   empty[511] = 0xaa;
   EXPECT_EQ(DiskGeo_GuessFromMbr(empty, capacity, &g), -1);
}

TEST(DiskGeo, AGeometryIsSolvedFromTheFirstEntry)
{
   // Written with 16 heads and 63 sectors, but no value names head 15.
   uint8_t mbr[512] = {};
   mbr[510] = 0x55;
   mbr[511] = 0xaa;
   const uint32_t lba = 63;
   const uint32_t count = 10 * 16 * 63 - 63 - 16 * 63;   /* ends at cylinder 8, head 15 */
   const uint8_t start[3] = {1, 1, 0};
   const uint8_t end[3] = {14, 63, 8};
   // Taking off one more track moves the end from head 15 to head 14, so the first trial uses 15
   // heads and fails.
   PutEntry(mbr, 0, 0x83, start, end, lba, count - 63);
   DiskGeometry g;
   // The end LBA is 9008, on track 142; less head 14 that leaves 128 tracks, which 15 does not
   // divide but 16 does, giving cylinder 8.
   ASSERT_EQ(DiskGeo_GuessFromMbr(mbr, 10 * 16 * 63, &g), 0);
   EXPECT_EQ(g.heads, 16u);
   EXPECT_EQ(g.sectors, 63u);
   EXPECT_EQ(g.cylinders, 10u);
}

}  // namespace
