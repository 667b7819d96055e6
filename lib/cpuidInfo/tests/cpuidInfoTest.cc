/*
 * CPUID records: the slot map, lookup and update, iteration, copies, the
 * derived records and the mask texts.
 */
#include "cpuidInfo/cpuidInfo.h"
#include "cpuidVT/cpuidVT.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cpuidInfo/cpuidMask.h"
#include "msrCache/msrCache.h"

namespace {

struct RecDeleter {
   void operator()(CpuidInfo *r) const { CpuidInfo_Free(r); }
};
using RecPtr = std::unique_ptr<CpuidInfo, RecDeleter>;

RecPtr NewRec()
{
   return RecPtr(CpuidInfo_Alloc());
}

uint64_t Pair(uint32_t lo, uint32_t hi)
{
   return ((uint64_t)hi << 32) | lo;
}

void SetVendor(CpuidInfo *rec, const char *id, uint32_t levels)
{
   uint32_t w[3];
   memcpy(w, id, 12);   /* EBX, EDX, ECX */
   CpuidInfo_Set(rec, 0, 0, Pair(levels, w[0]), Pair(w[2], w[1]));
}

std::vector<std::pair<uint32_t, uint32_t>> Walk(const CpuidInfo *rec)
{
   std::vector<std::pair<uint32_t, uint32_t>> out;
   CpuidInfoIter it;
   const CpuidLeafEntry *e;
   CpuidInfo_IterInit(rec, &it);
   while (CpuidInfo_IterNext(rec, &it, &e)) {
      out.emplace_back(e->leaf, e->subleaf);
   }
   return out;
}

TEST(CpuidInfo, SlotMap)
{
   uint32_t total = 0, prev = 0, count = 0;
   for (uint32_t i = 0; i < CPUIDINFO_NUM_KNOWN_LEAVES; i++) {
      uint32_t leaf = CpuidInfo_KnownLeaf(i, &count);
      EXPECT_TRUE(i == 0 || leaf > prev);
      EXPECT_GE(count, 1u);
      prev = leaf;
      total += count;
   }
   EXPECT_EQ(total, (uint32_t)CPUIDINFO_NUM_SLOTS);
   EXPECT_EQ(CpuidInfo_KnownLeaf(10, &count), 0xdu);
   EXPECT_EQ(count, 19u);
   EXPECT_STREQ(CpuidInfo_LeafShortName(10), "D");
   EXPECT_STREQ(CpuidInfo_LeafShortName(58), "826");
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(CpuidInfo_KnownLeaf(59, &count), "NOT_REACHED");
}

TEST(CpuidInfo, VendorCodes)
{
   const struct {
      const char *id;
      uint32_t code;
   } cases[] = {{"GenuineIntel", 2}, {"AuthenticAMD", 3}, {"CyrixInstead", 4},
                {"CentaurHauls", 5}, {"HygonGenuine", 6}, {"SomethingNew", 0}};
   for (const auto &c : cases) {
      RecPtr r = NewRec();
      SetVendor(r.get(), c.id, 0xd);
      EXPECT_EQ(r->vendor, c.code) << c.id;
      CpuidInfo_Remove(r.get(), 0, 0);
      EXPECT_EQ(r->vendor, 0u);
      EXPECT_TRUE(CpuidInfo_IsEmpty(r.get()));
   }
}

TEST(CpuidInfo, LookupSetRemove)
{
   RecPtr r = NewRec();
   EXPECT_TRUE(CpuidInfo_IsEmpty(r.get()));
   EXPECT_EQ(CpuidInfo_Lookup(r.get(), 1, 0), nullptr);
   CpuidInfo_Set(r.get(), 0x80000001, 0, Pair(1, 2), Pair(3, 4));
   const CpuidLeafEntry *e = CpuidInfo_Lookup(r.get(), 0x80000001, 5);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->regs[CPUID_REG_EDX], 4u);
   EXPECT_EQ(e->subleaf, 0u);
   EXPECT_FALSE(CpuidInfo_IsEmpty(r.get()));

   /* High sub-leaves and unknown leaves go to the sorted extra list. */
   CpuidInfo_Set(r.get(), 0xd, 20, 1, 0);
   CpuidInfo_Set(r.get(), 0xd, 19, 2, 0);
   CpuidInfo_Set(r.get(), 0x24, 3, 3, 0);
   CpuidInfo_Set(r.get(), 0xd, 2, 4, 0);
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0xd, 19, CPUID_REG_EAX), 2u);
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0xd, 21, CPUID_REG_EAX), 0u);
   /* An unknown leaf is not indexed by sub-leaf. */
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0x24, 0, CPUID_REG_EAX), 3u);
   std::vector<std::pair<uint32_t, uint32_t>> want = {
      {0xd, 2}, {0xd, 19}, {0xd, 20}, {0x24, 3}, {0x80000001, 0}};
   EXPECT_EQ(Walk(r.get()), want);
   ASSERT_NE(r->extra, nullptr);
   EXPECT_EQ(r->extra->count, 3u);

   CpuidInfo_RemoveRange(r.get(), 0xd, 0x24);
   EXPECT_EQ(r->extra, nullptr);
   want = {{0x80000001, 0}};
   EXPECT_EQ(Walk(r.get()), want);
   CpuidInfo_Remove(r.get(), 0x80000001, 0);
   EXPECT_TRUE(CpuidInfo_IsEmpty(r.get()));
}

TEST(CpuidInfo, ExtraListGrowsCopiesAndFlattens)
{
   RecPtr r = NewRec();
   for (uint32_t i = 105; i > 0; i--) {
      CpuidInfo_Set(r.get(), 0x50000000 + i, 0, i, 0);
   }
   CpuidInfo_Set(r.get(), 1, 0, 0x906ea, 0);
   ASSERT_EQ(r->extra->count, 105u);
   auto walk = Walk(r.get());
   ASSERT_EQ(walk.size(), 106u);
   EXPECT_EQ(walk[0].first, 1u);
   EXPECT_EQ(walk[1].first, 0x50000001u);
   EXPECT_EQ(walk.back().first, 0x50000000u + 105);

   RecPtr copy(CpuidInfo_Copy(r.get()));
   EXPECT_EQ(copy->extra->capacity, 105u);
   CpuidInfo_Remove(r.get(), 0x50000007, 0);
   EXPECT_EQ(CpuidInfo_GetReg(copy.get(), 0x50000007, 0, CPUID_REG_EAX), 7u);

   std::vector<unsigned char> block(CPUIDINFO_FLAT_SIZE);
   CpuidInfo *flat = reinterpret_cast<CpuidInfo *>(block.data());
   CpuidInfo_FlatCopy(flat, copy.get());
   EXPECT_EQ(flat->extra, CPUIDINFO_EXTRA_FLAT);
   EXPECT_EQ(CpuidInfo_GetReg(flat, 0x50000000 + 100, 0, CPUID_REG_EAX), 100u);
   EXPECT_EQ(CpuidInfo_Lookup(flat, 0x50000000 + 101, 0), nullptr);
   EXPECT_EQ(Walk(flat).size(), 101u);

   RecPtr back(CpuidInfo_Copy(flat));
   EXPECT_NE(back->extra, CPUIDINFO_EXTRA_FLAT);
   EXPECT_EQ(back->extra->count, 100u);
   EXPECT_EQ(CpuidInfo_GetReg(back.get(), 1, 0, CPUID_REG_EAX), 0x906eau);
}

TEST(CpuidInfo, BrandString)
{
   RecPtr r = NewRec();
   char out[CPUIDINFO_BRAND_SIZE];
   CpuidInfo_GetBrandString(r.get(), out);
   EXPECT_STREQ(out, "");
   char text[48] = {};
   strcpy(text, "   Example(R) CPU @ 3.00GHz");
   memset(text + 40, 'x', 8);
   uint32_t w[12];
   memcpy(w, text, 48);
   for (uint32_t i = 0; i < 3; i++) {
      CpuidInfo_Set(r.get(), 0x80000002 + i, 0, Pair(w[4 * i], w[4 * i + 1]),
                    Pair(w[4 * i + 2], w[4 * i + 3]));
   }
   CpuidInfo_Set(r.get(), 0x80000000, 0, 0x80000003, 0);
   CpuidInfo_GetBrandString(r.get(), out);
   EXPECT_STREQ(out, "");
   CpuidInfo_Set(r.get(), 0x80000000, 0, 0x80000008, 0);
   CpuidInfo_GetBrandString(r.get(), out);
   EXPECT_STREQ(out, "Example(R) CPU @ 3.00GHz");
   memset(text, 'y', 40);
   memcpy(w, text, 48);
   for (uint32_t i = 0; i < 3; i++) {
      CpuidInfo_Set(r.get(), 0x80000002 + i, 0, Pair(w[4 * i], w[4 * i + 1]),
                    Pair(w[4 * i + 2], w[4 * i + 3]));
   }
   CpuidInfo_GetBrandString(r.get(), out);
   EXPECT_EQ(strlen(out), 47u);
}

TEST(CpuidInfo, HostCollection)
{
   CpuidQuery *q = static_cast<CpuidQuery *>(calloc(1, sizeof(CpuidQuery) + 2 * sizeof(CpuidQueryResult)));
   q->numCpus = 2;
   EXPECT_FALSE(CpuidInfo_ReadCurrentCpu(q));
   free(q);

   EXPECT_FALSE(CpuidInfo_CollectOne(nullptr, CpuidInfo_ReadCurrentCpu));
   RecPtr r = NewRec();
   ASSERT_TRUE(CpuidInfo_CollectOne(r.get(), CpuidInfo_ReadCurrentCpu));
   const CpuidLeafEntry *l0 = CpuidInfo_Lookup(r.get(), 0, 0);
   ASSERT_NE(l0, nullptr);
   EXPECT_GE(l0->regs[CPUID_REG_EAX], 1u);
   EXPECT_EQ(r->vendor, (uint32_t)CpuidInfo_VendorOf(l0->regs[CPUID_REG_EBX],
                                                     l0->regs[CPUID_REG_ECX],
                                                     l0->regs[CPUID_REG_EDX]));
   EXPECT_NE(CpuidInfo_Lookup(r.get(), 1, 0), nullptr);
   uint32_t ext = CpuidInfo_GetReg(r.get(), 0x80000000, 0, CPUID_REG_EAX);
   EXPECT_GE(ext, 0x80000000u);
   for (const auto &e : Walk(r.get())) {
      uint32_t base = e.first & 0xf0000000u;
      EXPECT_LE(e.first - base, 48u);
   }
   char brand[CPUIDINFO_BRAND_SIZE];
   CpuidInfo_GetBrandString(r.get(), brand);
   EXPECT_LT(strlen(brand), sizeof brand);
   EXPECT_NE(brand[0], ' ');
}

const CpuidInfo *gReplayed;

bool Replay(CpuidQuery *q)
{
   return CpuidInfo_AnswerQuery(gReplayed, q);
}

TEST(CpuidInfo, AnswerQueryReplaysOneRecord)
{
   RecPtr r = NewRec();
   SetVendor(r.get(), "AuthenticAMD", 0x7);
   CpuidInfo_Set(r.get(), 7, 1, 0, 0x55);
   CpuidInfo_Set(r.get(), 7, 0, 1, 0x66);
   CpuidInfo_Set(r.get(), 0x80000000, 0, 0x80000001, 0);
   CpuidInfo_Set(r.get(), 0x80000001, 0, 0, 0x77);
   gReplayed = r.get();
   CpuidInfo *all = CpuidInfo_Collect(3, Replay);
   ASSERT_NE(all, nullptr);
   for (uint32_t i = 0; i < 3; i++) {
      /* Every leaf up to the highest is read, absent ones as zeros. */
      EXPECT_EQ(Walk(&all[i]).size(), 11u);
      EXPECT_EQ(CpuidInfo_GetReg(&all[i], 6, 0, CPUID_REG_EAX), 0u);
      EXPECT_EQ(CpuidInfo_GetReg(&all[i], 0x80000001, 0, CPUID_REG_ECX), 0x77u);
      EXPECT_EQ(CpuidInfo_GetReg(&all[i], 7, 1, CPUID_REG_ECX), 0x55u);
      EXPECT_EQ(all[i].vendor, 3u);
   }
   CpuidInfo_FreeArray(all, 3);
}

/* CMPXCHG8B-era mask texts through the old and the new name. */
TEST(CpuidInfo, MaskStrings)
{
   const struct {
      const char *text;
      bool valid;
   } cases[] = {
      {"----:----:----:----:----:----:----:---1", true},
      {"--------------------------------", true},
      {"xxxxHHHHrrrrttttffff000011110000", true},
      {"----:----:----:----:----:----:----:---", false},
      {"----:----:----:----:----:----:----:----1", false},
      {"----:----:----:----:----:----:----:--A1", false},
      {"", false},
      {nullptr, false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(CpuidInfo_IsMaskString(c.text), c.valid) << (c.text ? c.text : "NULL");
      EXPECT_EQ(CPUID_IsValidMaskString(c.text), c.valid) << (c.text ? c.text : "NULL");
   }

   uint32_t reg = 0xf000000f;
   CpuidInfo_ApplyMaskString("1---:----:----:----:----:----:----:0H-0", "1h", &reg);
   EXPECT_EQ(reg, 0xf0000006u | 0x80000000u);
   reg = 5;
   CpuidInfo_ApplyMaskString("1---", "1", &reg);
   EXPECT_EQ(reg, 5u);
   CpuidInfo_ApplyMaskString(nullptr, "1", &reg);
   EXPECT_EQ(reg, 5u);

   char dst[] = "1111:0000:----:----:----:----:----:----";
   CpuidInfo_MergeMaskString(dst, "-0--:1--H:----:----:----:----:----:---R");
   EXPECT_STREQ(dst, "1011:100H:----:----:----:----:----:---R");
}

TEST(CpuidInfo, LegacyAndPlatformFeatures)
{
   RecPtr r = NewRec();
   CpuidInfo_Set(r.get(), 1, 0, 0, Pair((1u << 5) | (1u << 6) | (1u << 26) | 1, 0));
   CpuidInfo_ClearLegacyFeatures(r.get());
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 1, 0, CPUID_REG_ECX), 1u);

   SetVendor(r.get(), "GenuineIntel", 0xb);
   CpuidInfo_Set(r.get(), 0x80000007, 0, 0, Pair(0, 0xffff));
   RecPtr intel(CpuidInfo_AddPlatformFeatures(r.get()));
   EXPECT_EQ(CpuidInfo_GetReg(intel.get(), 1, 0, CPUID_REG_ECX),
             1u | (1u << 31) | (1u << 21) | (1u << 24));
   EXPECT_EQ(CpuidInfo_GetReg(intel.get(), 1, 0, CPUID_REG_EDX),
             (1u << 9) | (1u << 28) | (1u << 14));
   EXPECT_EQ(CpuidInfo_GetReg(intel.get(), 6, 0, CPUID_REG_EAX), 4u);
   EXPECT_EQ(CpuidInfo_GetReg(intel.get(), 7, 0, CPUID_REG_EBX), 2u);
   EXPECT_EQ(CpuidInfo_GetReg(intel.get(), 0x80000007, 0, CPUID_REG_EDX), 0x100u);
   EXPECT_EQ(CpuidInfo_Lookup(intel.get(), 0x80000001, 0), nullptr);
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0x80000007, 0, CPUID_REG_EDX), 0xffffu);

   SetVendor(r.get(), "AuthenticAMD", 5);
   RecPtr amd(CpuidInfo_AddPlatformFeatures(r.get()));
   EXPECT_EQ(CpuidInfo_GetReg(amd.get(), 1, 0, CPUID_REG_ECX), 1u | (1u << 31));
   EXPECT_EQ(CpuidInfo_Lookup(amd.get(), 6, 0), nullptr);
   EXPECT_EQ(CpuidInfo_GetReg(amd.get(), 0x80000001, 0, CPUID_REG_ECX), 0x202u);
   EXPECT_EQ(CpuidInfo_GetReg(amd.get(), 0x80000001, 0, CPUID_REG_EDX), 0x4200u);
   EXPECT_EQ(CpuidInfo_GetReg(amd.get(), 0x80000007, 0, CPUID_REG_EBX), 3u);
   EXPECT_EQ(CpuidInfo_Lookup(amd.get(), 7, 0), nullptr);
}

TEST(CpuidInfo, FixupXsave)
{
   RecPtr r = NewRec();
   /* XSAVE and AVX without AVX512F; state components 0-2 and 5-7. */
   CpuidInfo_Set(r.get(), 1, 0, 0, Pair((1u << 26) | (1u << 28), 0));
   CpuidInfo_Set(r.get(), 7, 0, 0, 0);
   CpuidInfo_Set(r.get(), 0xd, 0, Pair(0xe7, 0x1111), Pair(0x2222, 0x3333));
   CpuidInfo_Set(r.get(), 0xd, 1, Pair(0x1f, 0x99), Pair(0xffffffff, 7));
   CpuidInfo_Set(r.get(), 0xd, 2, Pair(256, 576), 0);
   for (uint32_t i = 5; i <= 7; i++) {
      CpuidInfo_Set(r.get(), 0xd, i, Pair(64, 1000 + 64 * i), 0);
   }
   CpuidInfo_Set(r.get(), 0xd, 8, Pair(128, 0), 1);   /* a supervisor component */
   CpuidInfo_Set(r.get(), 0xd, 25, Pair(8, 8), 0);
   CpuidInfo_FixupXSAVE(r.get());
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0xd, 0, CPUID_REG_EAX), 0x7u);
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0xd, 0, CPUID_REG_EDX), 0u);
   for (uint32_t i = 5; i <= 7; i++) {
      EXPECT_EQ(CpuidInfo_Lookup(r.get(), 0xd, i), nullptr) << i;
   }
   EXPECT_EQ(CpuidInfo_Lookup(r.get(), 0xd, 25), nullptr);
   EXPECT_NE(CpuidInfo_Lookup(r.get(), 0xd, 8), nullptr);
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0xd, 1, CPUID_REG_ECX), 0x1e500u);
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0xd, 1, CPUID_REG_EBX), 0x99u);   /* XSAVES kept */
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0xd, 1, CPUID_REG_EAX), 0xfu);    /* no XFD */
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0xd, 0, CPUID_REG_EBX), 832u);
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0xd, 0, CPUID_REG_ECX), 832u);

   /* Without XSAVE everything hanging off it goes. */
   RecPtr n = NewRec();
   CpuidInfo_Set(n.get(), 1, 0, 0, Pair((1u << 28) | (1u << 12), 0));
   CpuidInfo_Set(n.get(), 7, 0, Pair(0, (1u << 5) | (1u << 16) | (1u << 17)), Pair(0, 1u << 24));
   CpuidInfo_Set(n.get(), 0x1d, 0, 1, 0);
   CpuidInfo_Set(n.get(), 0xd, 0, Pair(7, 512), 0);
   CpuidInfo_FixupXSAVE(n.get());
   EXPECT_EQ(CpuidInfo_GetReg(n.get(), 1, 0, CPUID_REG_ECX), 0u);
   EXPECT_EQ(CpuidInfo_GetReg(n.get(), 7, 0, CPUID_REG_EBX), 0u);
   EXPECT_EQ(CpuidInfo_GetReg(n.get(), 7, 0, CPUID_REG_EDX), 0u);
   EXPECT_EQ(CpuidInfo_Lookup(n.get(), 0x1d, 0), nullptr);
   EXPECT_EQ(CpuidInfo_GetReg(n.get(), 0xd, 0, CPUID_REG_EAX), 0u);
   EXPECT_EQ(CpuidInfo_GetReg(n.get(), 0xd, 0, CPUID_REG_EBX), 0u);
}

TEST(CpuidInfo, AdjustToVT)
{
   uint32_t n;
   const uint32_t *list = MSRCache_GetVMFeatureList(&n);
   MSRCache *msrs = MSRCache_New(1, n, list);
   const uint32_t svmEcx = 1u << 2;

   RecPtr usable = NewRec();
   CpuidInfo_Set(usable.get(), 1, 0, 0, Pair(1u << 5, 0));
   CpuidInfo_Set(usable.get(), 0x80000001, 0, 0, Pair(svmEcx, 0));
   CpuidInfo_Set(usable.get(), 0x8000000a, 0, Pair(1, 8), Pair(0, 0x000a00ff));
   CpuidInfo_AdjustToVT(usable.get(), msrs);
   EXPECT_EQ(CpuidInfo_GetReg(usable.get(), 1, 0, CPUID_REG_ECX), 0u);   /* RAZ: MSRs say no */
   EXPECT_EQ(CpuidInfo_GetReg(usable.get(), 0x80000001, 0, CPUID_REG_ECX), svmEcx);
   EXPECT_EQ(CpuidInfo_GetReg(usable.get(), 0x8000000a, 0, CPUID_REG_EDX), 0xa00ffu);

   RecPtr few = NewRec();
   CpuidInfo_Set(few.get(), 0x80000001, 0, 0, Pair(svmEcx | 1, 0));
   CpuidInfo_Set(few.get(), 0x8000000a, 0, Pair(1, 3), Pair(0, 0x000a00ff));
   CpuidInfo_AdjustToVT(few.get(), msrs);
   EXPECT_EQ(CpuidInfo_GetReg(few.get(), 0x80000001, 0, CPUID_REG_ECX), 1u);
   EXPECT_EQ(CpuidInfo_GetReg(few.get(), 0x8000000a, 0, CPUID_REG_EDX), 0x12u);

   /* The MSR values a capable host reports keep RAZ. */
   const struct {
      uint32_t msr;
      uint64_t value;
   } capable[] = {
      {0x480, (1ULL << 54) | (1ULL << 55)}, {0x487, 0xffffffff}, {0x486, 0x80000021},
      {0x488, 0x2000}, {0x489, 0x27ff}, {0x48c, 0xf0106114041ULL}, {0x485, 1u << 18},
      {0x48b, 0x6eULL << 32}, {0x48d, (0x3fULL << 32) | 0x16},
      {0x48e, (0xbff9fffeULL << 32) | 0x04006172},
   };
   for (const auto &c : capable) {
      MSRCache_Set(msrs, c.msr, 0, c.value);
   }
   RecPtr raz = NewRec();
   CpuidInfo_Set(raz.get(), 1, 0, 0, Pair(1u << 5, 0));
   CpuidInfo_AdjustToVT(raz.get(), msrs);
   EXPECT_EQ(CpuidInfo_GetReg(raz.get(), 1, 0, CPUID_REG_ECX), 1u << 5);
   MSRCache_Set(msrs, 0x480, 0, (1ULL << 54) | (1ULL << 55) | (1ULL << 48));
   CpuidInfo_AdjustToVT(raz.get(), msrs);
   EXPECT_EQ(CpuidInfo_GetReg(raz.get(), 1, 0, CPUID_REG_ECX), 0u);
   MSRCache_Free(msrs);
}

}  // namespace
