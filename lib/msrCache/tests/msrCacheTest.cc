/*
 * MSR cache rows, filling through a reader, and the combining rules.
 */
#include "msrCache/msrCache.h"

#include <gtest/gtest.h>

#include <map>

#include "cpuidInfo/cpuidInfo.h"

namespace {

struct CacheDeleter {
   void operator()(MSRCache *c) const { MSRCache_Free(c); }
};
using CachePtr = std::unique_ptr<MSRCache, CacheDeleter>;

CachePtr FeatureCache(uint32_t rows)
{
   uint32_t n;
   const uint32_t *list = MSRCache_GetVMFeatureList(&n);
   return CachePtr(MSRCache_New(rows, n, list));
}

TEST(MSRCache, ListsAndRows)
{
   uint32_t n;
   EXPECT_EQ(MSRCache_GetVMFeatureList(&n)[0], 0x3au);
   EXPECT_EQ(n, 25u);
   const uint32_t *intel = MSRCache_GetIntelVTList(&n);
   EXPECT_EQ(n, 21u);
   EXPECT_EQ(intel[20], 0x493u);
   EXPECT_EQ(MSRCache_GetAMDList(&n)[0], 0xc0010114u);
   EXPECT_EQ(n, 1u);

   EXPECT_EQ(MSRCache_New(2, 0, intel), nullptr);
   CachePtr c = FeatureCache(2);
   EXPECT_EQ(MSRCache_NumRows(c.get()), 2u);
   EXPECT_EQ(MSRCache_NumMSRs(c.get()), 25u);
   EXPECT_EQ(MSRCache_Get(c.get(), 0x10a, 1), 0u);
   MSRCache_Set(c.get(), 0x10a, 1, 0x1234);
   EXPECT_EQ(MSRCache_Get(c.get(), 0x10a, 1), 0x1234u);
   EXPECT_EQ(MSRCache_Get(c.get(), 0x10a, 0), 0u);
   EXPECT_EQ(MSRCache_Get(c.get(), 0x999, 1), 0u);
   EXPECT_EQ(MSRCache_Get(c.get(), 0x10a, 2), 0u);
   EXPECT_EQ(MSRCache_Get(nullptr, 0x10a, 0), 0u);

   CachePtr copy(MSRCache_Copy(c.get()));
   MSRCache_Set(c.get(), 0x10a, 1, 0);
   EXPECT_EQ(MSRCache_Get(copy.get(), 0x10a, 1), 0x1234u);
   EXPECT_EQ(MSRCache_Copy(nullptr), nullptr);
   MSRCache_Free(nullptr);
}

TEST(MSRCacheDeathTest, SetOutsideTheList)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   CachePtr c = FeatureCache(1);
   EXPECT_DEATH(MSRCache_Set(c.get(), 0x999, 0, 1), "NOT_REACHED");
   EXPECT_DEATH(MSRCache_Set(c.get(), 0x10a, 1, 1), "NOT_REACHED");
}

bool FakeReader(MSRQuery *q)
{
   if (q->msrNum == 0xc0010114) {
      for (uint32_t i = 0; i < q->numCpus; i++) {
         q->cpu[i].value = 0xdead;   /* must not be kept */
      }
      return false;
   }
   for (uint32_t i = 0; i < q->numCpus; i++) {
      q->cpu[i].value = ((uint64_t)q->msrNum << 8) | i;
   }
   return true;
}

TEST(MSRCache, FillAndCombineAMD)
{
   CachePtr c = FeatureCache(3);
   MSRCache_Set(c.get(), 0xc0010114, 0, 7);
   MSRCache_Fill(c.get(), 3, FakeReader);
   EXPECT_EQ(MSRCache_Get(c.get(), 0x480, 2), 0x48002u);
   EXPECT_EQ(MSRCache_Get(c.get(), 0x122, 0), 0x12200u);
   EXPECT_EQ(MSRCache_Get(c.get(), 0xc0010114, 0), 0u);

   /* More CPUs than rows: the extra answers are dropped. */
   CachePtr small = FeatureCache(1);
   MSRCache_Fill(small.get(), 4, FakeReader);
   EXPECT_EQ(MSRCache_Get(small.get(), 0x3a, 0), 0x3a00u);

   MSRCache_Set(c.get(), 0xc0010114, 0, 0x18);
   CachePtr combined = FeatureCache(1);
   EXPECT_TRUE(MSRCache_CombineAMD(combined.get(), c.get()));
   EXPECT_EQ(MSRCache_Get(combined.get(), 0xc0010114, 0), 0x18u);
}

const uint64_t kBasic = (1ULL << 55) | (1ULL << 54) | (0x400ULL << 32) | 4;
const uint64_t kProcWithSecondary = (0xffffffffULL << 32) | 0x401e172;

struct CombineCase {
   const char *what;
   std::map<uint32_t, uint64_t> cpu0, cpu1;
   bool valid;
   std::map<uint32_t, uint64_t> expect;
};

class CombineIntel : public ::testing::TestWithParam<CombineCase> {};

TEST_P(CombineIntel, Rules)
{
   const CombineCase &tc = GetParam();
   CachePtr per = FeatureCache(2);
   for (uint32_t cpu = 0; cpu < 2; cpu++) {
      MSRCache_Set(per.get(), 0x480, cpu, kBasic);
      for (const auto &kv : cpu == 0 ? tc.cpu0 : tc.cpu1) {
         MSRCache_Set(per.get(), kv.first, cpu, kv.second);
      }
   }
   CachePtr combined = FeatureCache(1);
   EXPECT_EQ(MSRCache_CombineIntelVT(combined.get(), per.get()), tc.valid) << tc.what;
   EXPECT_EQ(MSRCache_IsValidVT(combined.get(), 0), tc.valid) << tc.what;
   for (const auto &kv : tc.expect) {
      EXPECT_EQ(MSRCache_Get(combined.get(), kv.first, 0), kv.second)
         << tc.what << " msr " << std::hex << kv.first;
   }
}

INSTANTIATE_TEST_SUITE_P(
   Cases, CombineIntel,
   ::testing::Values(
      CombineCase{"revisions differ", {{0x480, kBasic}}, {{0x480, kBasic + 1}}, false,
                  {{0x480, MSRCACHE_INVALID_VT}}},
      CombineCase{"address limit ORed, true controls ANDed",
                  {{0x480, kBasic | (1ULL << 48)}}, {{0x480, kBasic & ~(1ULL << 55)}}, true,
                  {{0x480, (kBasic | (1ULL << 48)) & ~(1ULL << 55)}, {0x48d, 0}}},
      CombineCase{"pin-based controls",
                  {{0x481, (0x7fULL << 32) | 0x16}}, {{0x481, (0x3fULL << 32) | 0x16}}, true,
                  {{0x481, (0x3fULL << 32) | 0x16}}},
      CombineCase{"a required control not allowed",
                  {{0x481, (0x7fULL << 32) | 0x56}}, {{0x481, (0x3fULL << 32) | 0x16}}, false,
                  {{0x481, (0x3fULL << 32) | 0x56}}},
      CombineCase{"VMCS highest index is the smallest",
                  {{0x48a, (0x17 << 1) | 0x400}}, {{0x48a, (0x19 << 1) | 1}}, true,
                  {{0x48a, (0x17 << 1) | 0x400}}},
      CombineCase{"no secondary controls",
                  {{0x48b, 0xffULL << 32}, {0x48c, 0xff}, {0x491, 1}},
                  {{0x48b, 0xffULL << 32}, {0x48c, 0xff}, {0x491, 1}}, true,
                  {{0x48b, 0}, {0x48c, 0}, {0x491, 0}}},
      CombineCase{"secondary controls with EPT",
                  {{0x482, kProcWithSecondary}, {0x48b, 0x2aULL << 32}, {0x48c, 0xf0}},
                  {{0x482, kProcWithSecondary}, {0x48b, 0x22ULL << 32}, {0x48c, 0x3c}}, true,
                  {{0x48b, 0x22ULL << 32}, {0x48c, 0x30}, {0x491, 0}}},
      CombineCase{"misc counts are the smallest",
                  {{0x485, (1ULL << 32) | (5 << 16) | (1 << 25) | 0x1f}},
                  {{0x485, (1ULL << 32) | (3 << 16) | (2 << 25)}}, true,
                  {{0x485, (1ULL << 32) | (3 << 16) | (1 << 25) | 0x1f}}},
      CombineCase{"MSEG revisions differ", {{0x485, 1ULL << 32}}, {{0x485, 2ULL << 32}}, false,
                  {{0x480, MSRCACHE_INVALID_VT}}},
      CombineCase{"CR0 fixed bits contradict",
                  {{0x486, 0x21}, {0x487, 0xffffffff}}, {{0x486, 0x1}, {0x487, 0xffffffdf}},
                  false, {{0x486, 0x21}, {0x487, 0xffffffdf}}},
      CombineCase{"feature control ANDed", {{0x3a, 5}}, {{0x3a, 4}}, true, {{0x3a, 4}}}));

struct ArchCase {
   const char *what;
   uint32_t leaf1Eax;
   uint32_t leaf7Edx;
   uint64_t before;
   uint64_t after;
};

class ArchCapabilities : public ::testing::TestWithParam<ArchCase> {};

TEST_P(ArchCapabilities, Adjust)
{
   const ArchCase &tc = GetParam();
   CpuidInfo *cpuid = CpuidInfo_Alloc();
   CpuidInfo_Set(cpuid, 1, 0, tc.leaf1Eax, 0);
   CpuidInfo_Set(cpuid, 7, 0, 0, (uint64_t)tc.leaf7Edx << 32);
   CachePtr msrs = FeatureCache(1);
   MSRCache_Set(msrs.get(), 0x10a, 0, tc.before);
   VMFeature_AdjustArchCapabilities(msrs.get(), cpuid);
   EXPECT_EQ(MSRCache_Get(msrs.get(), 0x10a, 0), tc.after) << tc.what;
   CpuidInfo_Free(cpuid);
}

const uint32_t kArch = 1u << 29;

INSTANTIATE_TEST_SUITE_P(
   Cases, ArchCapabilities,
   ::testing::Values(ArchCase{"no ARCH_CAPABILITIES", 0x50657, 0, 0x1, 0x5},
                     ArchCase{"0x55 stepping 7", 0x50657, kArch, 0x1, 0x80001},
                     ArchCase{"0x55 stepping 4", 0x50654, kArch, 0x1, 0x1},
                     ArchCase{"RSBA already set", 0x50657, kArch, 0x4, 0x4},
                     ArchCase{"0x97 any stepping", 0x90672, kArch, 0, 0x80000},
                     ArchCase{"0x9e stepping 13", 0x906ed, kArch, 0, 0x80000},
                     ArchCase{"family 15 not listed", 0x90f72, kArch, 0, 0},
                     ArchCase{"RRSBA kept", 0x00f00, kArch, 0x80000, 0x80000}));

}  // namespace
