// The sparse extent file format: headers written by the independent
// reference decode and encode back byte for byte, the header rules and
// bounds, the legacy capacity and the peeks.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "disklib/sparse/sparseFormat.h"
#include "disklib/tests/sparseTestUtil.h"

namespace {

class SparseFormatTest : public filetest::TempDirTest {
protected:
   // The made file has a fixed name, so a second call in one test overwrites the first image; the
   // returned string is what survives.
   std::string MakeBytes(const std::string &json)
   {
      std::string path = Path("x.tqdk");
      // gtest's ASSERT macros return void and cannot be used in a function that returns a value,
      // so a failed make is recorded here and the caller goes on with whatever was read.
      EXPECT_TRUE(sparsetest::Make(json, path));
      return filetest::ReadAll(path);
   }
};

uint32_t Code(DiskLibError err) { return DISKLIB_ERROR_CODE(err); }

// Expected header fields for one made image. Offsets and overHead are in sectors, and flags are
// the raw header bits.
struct KdmvCase {
   const char *name;
   const char *json;
   uint32_t flags;
   uint64_t gdOffset;
   uint64_t rgdOffset;
   uint64_t overHead;
};

// Offsets follow from the layout header, descriptor, redundant area, main area. In the first case
// the header takes sector 0 and the descriptor sectors 1 to 20, so the redundant directory is at
// 21; it and its 16 table sectors end at 38, where the main directory starts. That area ends at
// 55, and overHead is 55 rounded up to a whole 128-sector grain.
TEST_F(SparseFormatTest, ReferenceHeadersDecodeAndEncodeBackByteForByte)
{
   // The split member needs 64 tables, as 4192256 / 65536 is just under 64, so its main directory
   // is at 258, its area ends at 515 and overHead is 640. Without the redundant flag the offsets
   // stay as if both areas were there. The strings are raw literals: the \n in the descriptor
   // reaches the JSON as an escape, and the line break between keys is plain JSON white space.
   const KdmvCase cases[] = {
      // 200000 sectors: 4 tables of 4 sectors, a 1-sector directory per area.
      {"monolithic", R"({"capacity":200000,"descriptor":"# Disk DescriptorFile\n",
                         "descriptorSize":20,"grains":[[0,1]]})", 0x3, 38, 21, 128},
      {"split member", R"({"capacity":4192256,"grains":[[7,1]]})", 0x3, 1 + 1 + 64 * 4,
       1, 640},
      {"no redundant", R"({"capacity":200000,"redundant":false})", 0x1, 1 + 17, 1, 128},
      {"zero grains", R"({"capacity":200000,"magicGTE":true,"grains":[[1,"zero"]]})", 0x7,
       18, 1, 128},
   };
   for (const KdmvCase &c : cases) {
      SCOPED_TRACE(c.name);
      std::string bytes = MakeBytes(c.json);
      // Decode takes a bare pointer without a length, so the size has to be proved first.
      ASSERT_GE(bytes.size(), SPARSE_HEADER_BYTES);
      SparseExtentHeader h;
      SparseExtentHeader_Decode((const uint8_t *)bytes.data(), &h);
      EXPECT_EQ(h.magicNumber, SPARSE_MAGICNUMBER);
      EXPECT_EQ(h.flags, c.flags);
      EXPECT_EQ(h.version, SparseFormat_VersionForFlags(c.flags));
      EXPECT_EQ(h.gdOffset, c.gdOffset);
      EXPECT_EQ(h.rgdOffset, c.rgdOffset);
      EXPECT_EQ(h.overHead, c.overHead);
      EXPECT_EQ(memcmp(h.newlineTest, "\n \r\n", 4), 0);
      // Left uninitialised, so the comparison below also fails if the encoder skips a byte,
      // padding included.
      uint8_t again[SPARSE_HEADER_BYTES];
      SparseExtentHeader_Encode(&h, again);
      EXPECT_EQ(memcmp(again, bytes.data(), sizeof again), 0);

      bool rewrite = false;
      const char *reason = nullptr;
      EXPECT_EQ(Code(SparseFormat_CheckHeader(&h, &rewrite, &reason)), DISKLIBERR_SUCCESS);
      EXPECT_FALSE(rewrite);
      SparseGeometry geo;
      // The bounds take the file length in sectors, hence the division of the byte size by 512.
      EXPECT_EQ(Code(SparseFormat_BoundHeader(&h, bytes.size() / 512, &geo, &reason)),
                DISKLIBERR_SUCCESS);
      // 512 entries of 4 bytes make 2048 bytes, or 4 sectors.
      EXPECT_EQ(geo.gtBytes, 2048u);
      EXPECT_EQ(geo.gtSectors, 4u);
   }
}

// A stream image is written front to back, so the header at the start carries a placeholder in
// gdOffset. The usable offset stands in a second header 1024 bytes before the end, followed by one
// sector of zeros that closes the file.
TEST_F(SparseFormatTest, StreamOptimisedKeepsTheValidHeaderInTheFooter)
{
   std::string bytes = MakeBytes(R"({"kind":"stream","capacity":20000,"grains":[[0,1],[3,2]]})");
   SparseExtentHeader h, footer;
   SparseExtentHeader_Decode((const uint8_t *)bytes.data(), &h);
   SparseExtentHeader_Decode((const uint8_t *)bytes.data() + bytes.size() - 1024, &footer);
   EXPECT_EQ(h.gdOffset, SPARSE_GD_AT_END);
   EXPECT_EQ(h.flags, 0x30001u);
   EXPECT_EQ(h.version, 3u);
   EXPECT_EQ(h.compressAlgorithm, SPARSE_COMPRESSALGORITHM_DEFLATE);
   EXPECT_EQ(footer.magicNumber, SPARSE_MAGICNUMBER);
   EXPECT_EQ(footer.gdOffset, 1u);
   EXPECT_EQ(footer.rgdOffset, 0u);
   EXPECT_EQ(bytes.substr(bytes.size() - 512), std::string(512, '\0'));
}

// One way to spoil a good header and the stage that must notice it. When checkCode is not 0 the
// bounds are not run and boundCode is unused.
struct BadCase {
   const char *name;
   // A plain function pointer is enough because the lambdas in the table capture nothing.
   void (*mutate)(SparseExtentHeader *);
   uint32_t checkCode;  // from the header rules
   uint32_t boundCode;  // from the bounds, when the rules pass
   const char *reason;
};

// A header is judged in two stages: SparseFormat_CheckHeader needs the header alone, while
// SparseFormat_BoundHeader also needs the file length. The table pins which stage refuses which
// value, so moving a rule from one stage to the other fails here even if the header is still
// refused.
TEST_F(SparseFormatTest, BadHeadersGetACleanError)
{
   // Grain sizes 4 and 24 fail the first stage, but 8192 passes it and fails the bounds. For "GD
   // wraps" the offset is 2 short of 2^64: adding the 17 sectors of a directory and its 4 tables
   // would wrap to 15, which looks like a place inside the file. The redundant offset 129 lies
   // just beyond the 128 sectors of metadata.
   const BadCase cases[] = {
      {"grainSize 4", [](SparseExtentHeader *h) { h->grainSize = 4; }, DISKLIBERR_NEEDSREPAIR, 0,
       "Failed to check header."},
      {"grainSize 24", [](SparseExtentHeader *h) { h->grainSize = 24; }, DISKLIBERR_NEEDSREPAIR,
       0, "Failed to check header."},
      {"version 4", [](SparseExtentHeader *h) { h->version = 4; },
       DISKLIBERR_UNSUPPORTEDDISKVERSION, 0, "Unsupported file header version."},
      {"version 3, 0x40000",
       [](SparseExtentHeader *h) {
          h->version = 3;
          h->flags |= 0x40000;
       },
       DISKLIBERR_UNSUPPORTEDFEATURE, 0, "Unsupported incompatible flags."},
      {"numGTEsPerGT 0", [](SparseExtentHeader *h) { h->numGTEsPerGT = 0; }, 0,
       DISKLIBERR_NEEDSREPAIR, "Failed to check header."},
      {"numGTEsPerGT 1000", [](SparseExtentHeader *h) { h->numGTEsPerGT = 1000; }, 0,
       DISKLIBERR_NEEDSREPAIR, "Failed to check header."},
      {"numGTEsPerGT 2^30", [](SparseExtentHeader *h) { h->numGTEsPerGT = 1u << 30; }, 0,
       DISKLIBERR_NEEDSREPAIR, "Failed to check header."},
      {"grainSize 8192", [](SparseExtentHeader *h) { h->grainSize = 8192; }, 0,
       DISKLIBERR_NEEDSREPAIR, "Failed to check header."},
      {"GD past the end", [](SparseExtentHeader *h) { h->gdOffset = 1u << 20; }, 0,
       DISKLIBERR_NEEDSREPAIR, "Failed to check header."},
      {"GD wraps", [](SparseExtentHeader *h) { h->gdOffset = UINT64_MAX - 1; }, 0,
       DISKLIBERR_NEEDSREPAIR, "Failed to check header."},
      {"RGD past the end", [](SparseExtentHeader *h) { h->rgdOffset = 129; }, 0,
       DISKLIBERR_NEEDSREPAIR, "Failed to check header."},
      {"descriptor past the end", [](SparseExtentHeader *h) { h->descriptorSize = 1u << 30; },
       0, DISKLIBERR_NEEDSREPAIR, "Failed to check header."},
      {"capacity above 2^32", [](SparseExtentHeader *h) { h->capacity = 1ull << 32; }, 0,
       DISKLIBERR_NEEDSREPAIR, "Failed to check header."},
   };
   std::string bytes = MakeBytes(R"({"capacity":200000,"descriptorSize":20})");
   for (const BadCase &c : cases) {
      SCOPED_TRACE(c.name);
      SparseExtentHeader h;
      // Decoded afresh for each case, so one mutation does not carry over into the next.
      SparseExtentHeader_Decode((const uint8_t *)bytes.data(), &h);
      c.mutate(&h);
      bool rewrite = false;
      const char *reason = nullptr;
      uint32_t code = Code(SparseFormat_CheckHeader(&h, &rewrite, &reason));
      EXPECT_EQ(code, c.checkCode);
      if (code == DISKLIBERR_SUCCESS) {
         SparseGeometry geo;
         code = Code(SparseFormat_BoundHeader(&h, bytes.size() / 512, &geo, &reason));
         EXPECT_EQ(code, c.boundCode);
      }
      // The reason starts as null, so this proves that the refusing stage set it, and it keeps the
      // string comparison below from getting a null pointer.
      ASSERT_NE(reason, nullptr);
      EXPECT_STREQ(reason, c.reason);
   }
}

// The flags 65539 are 0x10003. Under version 2 the check accepts the header, clears 0x10000 in the
// caller's copy and leaves 0x3, setting rewrite to tell the caller that the header differs from
// the one on disk. An unknown high bit under version 3 is refused instead, as the table above
// shows.
TEST_F(SparseFormatTest, AnOldVersionDropsIncompatibleFlagsForARewrite)
{
   std::string bytes = MakeBytes(R"({"capacity":200000,"header":{"version":2,"flags":65539}})");
   SparseExtentHeader h;
   SparseExtentHeader_Decode((const uint8_t *)bytes.data(), &h);
   bool rewrite = false;
   const char *reason = nullptr;
   EXPECT_EQ(Code(SparseFormat_CheckHeader(&h, &rewrite, &reason)), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(rewrite);
   EXPECT_EQ(h.flags, 0x3u);
}

// Table counts follow from the span of one table. With 512 entries of 16-sector grains it is 8192
// sectors, so 20000 sectors need 3 tables and 4192256 need 512. The dunfs variant has 16384-byte
// tables, which is 4096 entries of 2-sector grains: again 8192 sectors and 3 tables. In the split
// case the result is the extent's own 4192256, not the total of 5000000.
TEST_F(SparseFormatTest, LegacyHeadersDecodeWithTheirCapacity)
{
   struct LegacyCase {
      const char *name;
      const char *json;
      bool dunfs;
      uint64_t capacity;
      uint32_t numGTs;
   } cases[] = {
      {"root", R"({"kind":"cowd","capacity":20000,"grains":[[0,1]]})", false, 20000, 3},
      {"child", R"({"kind":"cowd","capacity":20000,"cowd":{"root":false,"big":false}})",
       false, 20000, 3},
      {"dunfsSparse", R"({"kind":"cowd","capacity":20000,"grainSize":2,"cowd":{"dunfs":true}})",
       true, 20000, 3},
      {"split", R"({"kind":"cowd","capacity":4192256,"cowd":{"totalCapacity":5000000}})", false,
       4192256, 512},
   };
   for (const LegacyCase &c : cases) {
      SCOPED_TRACE(c.name);
      std::string bytes = MakeBytes(c.json);
      ASSERT_GE(bytes.size(), COWDISK_HEADER_BYTES);
      COWDiskHeader h;
      COWDiskHeader_Decode((const uint8_t *)bytes.data(), &h);
      EXPECT_EQ(h.magicNumber, COWDISK_MAGIC);
      EXPECT_STREQ(h.driveType, "ide");
      uint8_t again[COWDISK_HEADER_BYTES];
      COWDiskHeader_Encode(&h, again);
      EXPECT_EQ(memcmp(again, bytes.data(), sizeof again), 0);
      const char *reason = nullptr;
      EXPECT_EQ(Code(SparseFormat_CheckLegacyHeader(&h, c.dunfs, &reason)), DISKLIBERR_SUCCESS);
      SparseGeometry geo;
      uint64_t capacity = 0;
      EXPECT_EQ(Code(SparseFormat_BoundLegacyHeader(&h, c.dunfs, 0, bytes.size() / 512, &geo,
                                                    &capacity, &reason)),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(capacity, c.capacity);
      EXPECT_EQ(geo.numGTs, c.numGTs);
      EXPECT_EQ(geo.gtBytes, c.dunfs ? 16384u : 2048u);
      // A parent name is expected just where the root flag is clear, as in the "child" case.
      if (!(h.flags & COWDFLAG_ROOT)) {
         EXPECT_STREQ(h.parentFileName, "parent.tqdk");
      }
   }
}

// The same header is refused or accepted by the variant argument alone, so the caller must know
// the variant before it checks.
TEST_F(SparseFormatTest, LegacyGrainSizeBelowEightIsOnlyForTheDunfsVariant)
{
   std::string bytes = MakeBytes(R"({"kind":"cowd","capacity":20000,"grainSize":4})");
   COWDiskHeader h;
   COWDiskHeader_Decode((const uint8_t *)bytes.data(), &h);
   const char *reason = nullptr;
   EXPECT_EQ(Code(SparseFormat_CheckLegacyHeader(&h, false, &reason)), DISKLIBERR_NEEDSREPAIR);
   EXPECT_EQ(Code(SparseFormat_CheckLegacyHeader(&h, true, &reason)), DISKLIBERR_SUCCESS);
   // The grain size is accepted for dunfs by now, so the failure below comes from this offset:
   // 100000 is beyond even the 20000 sectors of the disk.
   h.rootOffset = 100000;
   SparseGeometry geo;
   uint64_t capacity = 0;
   EXPECT_EQ(Code(SparseFormat_BoundLegacyHeader(&h, true, 0, bytes.size() / 512, &geo,
                                                 &capacity, &reason)),
             DISKLIBERR_NEEDSREPAIR);
}

// The header gives the descriptor in sectors, but the peek returns its offset and size in bytes:
// sector 1 becomes 512 and 20 sectors become 10240. The capacity stays in sectors. A legacy header
// has another magic number and makes the peek return false.
TEST_F(SparseFormatTest, PeekReturnsTheDescriptorAreaInBytes)
{
   std::string bytes = MakeBytes(R"({"capacity":200000,"descriptorSize":20})");
   uint64_t offset = 0, size = 0, capacity = 0;
   EXPECT_TRUE(SparseExtent_PeekHeader(0, 0, bytes.data(), &offset, &size, &capacity));
   EXPECT_EQ(offset, 512u);
   EXPECT_EQ(size, 20u * 512);
   EXPECT_EQ(capacity, 200000u);
   std::string legacy = MakeBytes(R"({"kind":"cowd","capacity":20000})");
   EXPECT_FALSE(SparseExtent_PeekHeader(0, 0, legacy.data(), &offset, &size, &capacity));
}

TEST(SparseGeometryTest, SectorsLocateTheirTableEntry)
{
   SparseGeometry geo;
   ASSERT_TRUE(SparseFormat_Geometry(200000, 128, 512, &geo));
   EXPECT_EQ(geo.numGTs, 4u);
   EXPECT_EQ(geo.gdSectors, 1u);
   SparseLocation loc;
   // Sector 65666 is 130 sectors into the span of table 1, which starts at 65536; 130 is one whole
   // grain of 128 and 2 sectors more.
   SparseFormat_Locate(&geo, 128 * 512 + 130, &loc);
   EXPECT_EQ(loc.gdIndex, 1u);
   EXPECT_EQ(loc.gtIndex, 1u);
   EXPECT_EQ(loc.sectorInGrain, 2u);
   EXPECT_FALSE(SparseFormat_Geometry(1ull << 33, 128, 512, &geo));
}

} // namespace
