// Tests of the SVGA feature record, its table and the record list.
#include "svgaFeature/svgaFeature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "log/tests/logCapture.h"

namespace {

// Checks the feature record against a second, hand-written table, then the comparisons, the log
// text and the list. Most records are built from name and value pairs, so these tests also
// exercise the name lookup and the setter. The log tests attach a capture output and count lines,
// which ties them to the number of features. Out-of-range indexes are tried in death tests,
// because they end the process.
SVGAFeatures Record(std::initializer_list<std::pair<const char *, uint32_t>> values)
{
   SVGAFeatures r = {};
   for (const auto &v : values) {
      // An unknown name gives -1, which becomes 0xffffffff here and fails the index check in
      // SVGAFeature_Set, so a misspelt name stops the test instead of passing quietly.
      SVGAFeature_Set(&r, static_cast<uint32_t>(SVGAFeature_Index(v.first)), v.second);
   }
   return r;
}

// The expected kind is stated as a bool and not as a size, so the test also checks how the kind is
// derived.
struct Row {
   const char *name;
   uint32_t offset;
   bool isBool;
   uint32_t minHw;
};

// Repeats the layout on purpose: a changed offset or a swapped row in the implementation shows up
// as a mismatch. Both tables must change together.
const Row kRows[] = {
   {"svga.supports3D", 0, true, 18},           {"svga.baseCapsLevel", 1, false, 18},
   {"svga.maxPointSize", 5, false, 18},        {"svga.maxTextureSize", 9, false, 18},
   {"svga.maxVolumeExtent", 13, false, 18},    {"svga.maxTextureAnisotropy", 17, false, 18},
   {"svga.lineStipple", 21, true, 18},         {"svga.dxMaxConstantBuffers", 22, false, 18},
   {"svga.dxProvokingVertex", 26, true, 18},   {"svga.sm41", 27, true, 18},
   {"svga.multisample2x", 28, true, 18},       {"svga.multisample4x", 29, true, 18},
   {"svga.msFullQuality", 37, true, 18},       {"svga.logicOps", 30, true, 18},
   {"svga.bc67", 31, false, 18},               {"svga.sm5", 35, true, 18},
   {"svga.multisample8x", 36, true, 18},       {"svga.logicBlendOps", 38, true, 18},
   {"svga.maxForcedSampleCount", 39, false, 20}, {"svga.gl43", 43, true, 20},
};

TEST(SVGAFeature, TableAndLayout)
{
   // Asserted first, because the loop indexes kRows up to SVGA_FEATURE_COUNT.
   ASSERT_EQ(sizeof kRows / sizeof kRows[0], static_cast<size_t>(SVGA_FEATURE_COUNT));
   for (uint32_t i = 0; i < SVGA_FEATURE_COUNT; i++) {
      const Row &row = kRows[i];
      SCOPED_TRACE(row.name);
      EXPECT_STREQ(SVGAFeature_Name(i), row.name);
      EXPECT_EQ(SVGAFeature_Index(row.name), static_cast<int>(i));
      EXPECT_EQ(SVGAFeature_IsBool(i), row.isBool);
      EXPECT_EQ(SVGAFeature_MinHwVersion(i), row.minHw);

      // The field sits at its offset, little-endian, and touches nothing else.
      SVGAFeatures r = {};
      // Each byte of the value is different, so a wrong byte order or a shifted field cannot go
      // unnoticed.
      SVGAFeature_Set(&r, i, 0x04030201);
      EXPECT_EQ(SVGAFeature_Get(&r, i), row.isBool ? 0x01u : 0x04030201u);
      for (uint32_t b = 0; b < SVGA_FEATURE_RECORD_SIZE; b++) {
         uint32_t size = row.isBool ? 1 : 4;
         // For svga.maxPointSize at offset 5, bytes 5 to 8 must hold 1, 2, 3 and 4 and the other
         // bytes 0. A bool field keeps just the 1.
         uint8_t expected = (b >= row.offset && b < row.offset + size) ? b - row.offset + 1 : 0;
         EXPECT_EQ(r.bytes[b], expected) << "byte " << b;
      }
   }
   EXPECT_EQ(SVGAFeature_Index("svga.gl43"), 19);
   EXPECT_EQ(SVGAFeature_Index("svga.GL43"), -1);
   EXPECT_EQ(SVGAFeature_Index("svga.nothing"), -1);
   EXPECT_EQ(SVGAFeature_Index(""), -1);
}

TEST(SVGAFeature, ByteFieldsKeepTheLowByte)
{
   SVGAFeatures r = Record({{"svga.sm5", 300}, {"svga.maxTextureSize", 300}});
   // 300 is 0x12C, and the one-byte field keeps 0x2C, which is 44.
   EXPECT_EQ(SVGAFeature_Get(&r, SVGAFeature_Index("svga.sm5")), 44u);
   EXPECT_EQ(SVGAFeature_Get(&r, SVGAFeature_Index("svga.maxTextureSize")), 300u);
}

TEST(SVGAFeature, EmptyAndBelow)
{
   SVGAFeatures zero = {};
   EXPECT_TRUE(SVGAFeature_IsEmpty(&zero));
   SVGAFeatures gl = Record({{"svga.gl43", 1}});
   EXPECT_FALSE(SVGAFeature_IsEmpty(&gl));

   // Each of these two records exceeds the other in one field, so neither meets the other's needs
   // and the comparison is true both ways.
   SVGAFeatures small = Record({{"svga.maxTextureSize", 8192}, {"svga.sm5", 1}});
   SVGAFeatures big = Record({{"svga.maxTextureSize", 16384}});
   EXPECT_TRUE(SVGAFeature_IsBelow(&big, &small));     // want big, have small
   EXPECT_TRUE(SVGAFeature_IsBelow(&small, &big));     // big lacks sm5
   EXPECT_FALSE(SVGAFeature_IsBelow(&small, &small));
   // Wanting nothing is met by every record, since no unsigned value is below 0.
   EXPECT_FALSE(SVGAFeature_IsBelow(&zero, &big));
}

TEST(SVGAFeature, LogLines)
{
   logtest::Capture out("svga");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));
   SVGAFeatures want = Record({{"svga.maxTextureSize", 16384}, {"svga.gl43", 1}});
   SVGAFeatures have = Record({{"svga.maxTextureSize", 8192}, {"svga.sm5", 1}});
   SVGAFeature_LogShortfall(&want, &have, "host");
   SVGAFeature_Log(&have, "t");
   std::vector<std::string> texts = out.Texts();
   // Two shortfall lines plus one line for each of the twenty features.
   ASSERT_EQ(texts.size(), 22u);
   auto ends = [](const std::string &s, const std::string &tail) {
      return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
   };
   EXPECT_TRUE(ends(texts[0], "host:   feature svga.maxTextureSize: want 16384, have 8192\n"));
   EXPECT_TRUE(ends(texts[1], "host:   feature svga.gl43: want 1, have 0\n"));
   EXPECT_TRUE(ends(texts[2], "SVGAFeature t svga.supports3D bool 0\n"));
   // The full log starts at texts[2], so feature index 3 lands at position 5.
   EXPECT_TRUE(ends(texts[5], "SVGAFeature t svga.maxTextureSize num 8192\n"));
   EXPECT_TRUE(ends(texts[21], "SVGAFeature t svga.gl43 bool 0\n"));
}

TEST(SVGAFeature, List)
{
   SVGAFeatures a = Record({{"svga.supports3D", 1}});
   SVGAFeatures b = Record({{"svga.bc67", 7}});
   SVGAFeatureList *list = nullptr;
   EXPECT_EQ(SVGAFeatureList_FindId(list, &a), SVGA_FEATURE_NO_ID);
   EXPECT_EQ(SVGAFeatureList_FindRecord(list, 1), nullptr);
   SVGAFeatureList_Append(&list, 1, &a);
   // The same record under a second id, so the lookup below shows that the first one appended
   // wins.
   SVGAFeatureList_Append(&list, 2, &a);
   SVGAFeatureList_Append(&list, 3, &b);
   EXPECT_EQ(SVGAFeatureList_FindId(list, &a), 1u);
   EXPECT_EQ(SVGAFeatureList_FindId(list, &b), 3u);
   SVGAFeatures none = {};
   EXPECT_EQ(SVGAFeatureList_FindId(list, &none), SVGA_FEATURE_NO_ID);

   SVGAFeatureList *copy = SVGAFeatureList_Copy(list);
   // The original goes before the copy is looked at, so a copy that shared nodes with it would
   // fail here.
   SVGAFeatureList_Free(&list);
   EXPECT_EQ(list, nullptr);
   std::vector<uint32_t> ids;
   const SVGAFeatureList *n = copy;
   do {
      ids.push_back(n->id);
      // Checks the back links as well, including the one that closes the ring from the last node
      // to the first.
      EXPECT_EQ(n->next->prev, n);
      n = n->next;
   } while (n != copy);
   EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
   const SVGAFeatures *found = SVGAFeatureList_FindRecord(copy, 3);
   ASSERT_NE(found, nullptr);
   EXPECT_EQ(SVGAFeature_Get(found, SVGAFeature_Index("svga.bc67")), 7u);
   EXPECT_EQ(SVGAFeatureList_FindRecord(copy, 4), nullptr);

   logtest::Capture out("svgaList");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));
   SVGAFeatureList_Log(copy, "h");
   // Three nodes, each with one id line and twenty feature lines, make 63. The second node's id
   // line is therefore at index 21.
   ASSERT_EQ(out.lines.size(), 63u);
   EXPECT_NE(out.lines[21].text.find("SVGAFeature h id: 2\n"), std::string::npos);
   SVGAFeatureList_Free(&copy);
   SVGAFeatureList_Free(&copy);   // freeing an empty list is harmless
}

TEST(SVGAFeatureDeathTest, IndexOutOfRange)
{
   // This style runs the test program again for the dying child instead of continuing from a plain
   // fork, which matters once other threads may exist.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   SVGAFeatures r = {};
   // 20 is the first index past the table, so this catches a check that is off by one.
   EXPECT_DEATH(SVGAFeature_Get(&r, 20), "VERIFY lib/svgaFeature/svgaFeature:[0-9]+");
   EXPECT_DEATH(SVGAFeature_Set(&r, 20, 1), "VERIFY");
   EXPECT_DEATH(SVGAFeature_Name(20), "VERIFY");
   EXPECT_DEATH(SVGAFeature_MinHwVersion(21), "VERIFY");
   EXPECT_DEATH(SVGAFeature_IsBool(99), "VERIFY");
}

}  // namespace
