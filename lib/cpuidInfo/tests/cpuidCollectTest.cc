/*
 * Host collection over a simulated multi-CPU host, and the common record.
 */
#include "cpuidInfo/cpuidInfo.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace {

uint64_t Pair(uint32_t lo, uint32_t hi)
{
   return ((uint64_t)hi << 32) | lo;
}

/* The simulated host: its CPUs answer from their records, in reverse order,
 * with identifiers that are not their indexes. */
struct FakeHost {
   std::vector<CpuidInfo *> cpus;
   std::set<std::pair<uint32_t, uint32_t>> asked;
   enum { NONE, FAIL, SHRINK, STRANGER } fault = NONE;
   uint32_t faultLeaf = ~0u;

   ~FakeHost()
   {
      for (CpuidInfo *c : cpus) {
         CpuidInfo_Free(c);
      }
   }
   CpuidInfo *Add()
   {
      cpus.push_back(CpuidInfo_Alloc());
      return cpus.back();
   }
};

FakeHost *gHost;

bool HostReader(CpuidQuery *q)
{
   gHost->asked.emplace(q->leaf, q->subleaf);
   if (q->leaf == gHost->faultLeaf) {
      switch (gHost->fault) {
      case FakeHost::FAIL: return false;
      case FakeHost::SHRINK: q->numCpus--; return true;
      default: break;
      }
   }
   uint32_t n = q->numCpus;
   for (uint32_t k = 0; k < n; k++) {
      uint32_t i = n - 1 - k;
      q->cpu[k].id = 0x100 + i;
      if (q->leaf == gHost->faultLeaf && gHost->fault == FakeHost::STRANGER) {
         q->cpu[k].id = 0x999;
      }
      const CpuidLeafEntry *e = CpuidInfo_Lookup(gHost->cpus[i], q->leaf, q->subleaf);
      for (int r = 0; r < 4; r++) {
         q->cpu[k].regs[r] = e ? e->regs[r] : 0;
      }
   }
   return true;
}

struct Collected {
   CpuidInfo *recs;
   uint32_t n;
   ~Collected() { CpuidInfo_FreeArray(recs, n); }
};

Collected Collect(FakeHost &host)
{
   gHost = &host;
   uint32_t n = (uint32_t)host.cpus.size();
   return Collected{CpuidInfo_Collect(n, HostReader), n};
}

std::set<uint32_t> LeavesAsked(const FakeHost &h, uint32_t base)
{
   std::set<uint32_t> out;
   for (const auto &a : h.asked) {
      if ((a.first & 0xf0000000u) == base) {
         out.insert(a.first);
      }
   }
   return out;
}

TEST(CpuidCollect, LeafRanges)
{
   const struct {
      uint32_t levels;
      uint32_t hypervisorBit;
      uint32_t wantBasic;
      uint32_t wantHyper;
   } cases[] = {{0xd, 0, 0xe, 0}, {0x40, 0, 0x31, 0}, {0x2, 1u << 31, 3, 3}};
   for (const auto &c : cases) {
      FakeHost h;
      for (int i = 0; i < 2; i++) {
         CpuidInfo *r = h.Add();
         CpuidInfo_Set(r, 0, 0, c.levels, 0);
         CpuidInfo_Set(r, 1, 0, 0, Pair(c.hypervisorBit, 0));
         CpuidInfo_Set(r, 0x40000000, 0, 0x40000002, 0);
         CpuidInfo_Set(r, 0x80000000, 0, 0x80000001, 0);
      }
      Collected got = Collect(h);
      ASSERT_NE(got.recs, nullptr);
      EXPECT_EQ(LeavesAsked(h, 0).size(), c.wantBasic) << c.levels;
      EXPECT_EQ(LeavesAsked(h, 0x40000000).size(), c.wantHyper) << c.levels;
      EXPECT_EQ(LeavesAsked(h, 0x80000000).size(), 2u);
   }
}

TEST(CpuidCollect, SubleafLimits)
{
   FakeHost h;
   for (int i = 0; i < 2; i++) {
      CpuidInfo *r = h.Add();
      CpuidInfo_Set(r, 0, 0, 0xd, 0);
      CpuidInfo_Set(r, 2, 0, 0x50 + i, 0);
      /* Three caches then the terminator on CPU 0; two on CPU 1. */
      for (uint32_t s = 0; s < (i == 0 ? 3u : 2u); s++) {
         CpuidInfo_Set(r, 4, s, 0x21 + s, 0);
      }
      CpuidInfo_Set(r, 0xd, 0, 0xe7, 0);
      for (uint32_t s = 1; s < 25; s++) {
         CpuidInfo_Set(r, 0xd, s, 0x40 + s, 0);
      }
   }
   CpuidInfo_Set(h.cpus[1], 0xd, 0, 0xe7, Pair(0, 1u << 20));   /* component 52 */
   Collected got = Collect(h);
   ASSERT_NE(got.recs, nullptr);
   /* The first answer decides which record is which CPU. */
   const CpuidInfo *cpu0 = &got.recs[0], *cpu1 = &got.recs[1];
   if (CpuidInfo_GetReg(cpu0, 2, 0, CPUID_REG_EAX) != 0x50) {
      std::swap(cpu0, cpu1);
   }
   EXPECT_EQ(CpuidInfo_GetReg(cpu0, 2, 0, CPUID_REG_EAX), 0x50u);
   EXPECT_EQ(CpuidInfo_GetReg(cpu1, 2, 0, CPUID_REG_EAX), 0x51u);
   EXPECT_EQ(h.asked.count({4, 3}), 1u);
   EXPECT_EQ(h.asked.count({4, 4}), 0u);
   EXPECT_NE(CpuidInfo_Lookup(cpu0, 4, 3), nullptr);   /* the terminator is kept */
   EXPECT_EQ(CpuidInfo_Lookup(cpu1, 4, 3), nullptr);   /* CPU 1 stopped at 2 */
   EXPECT_NE(CpuidInfo_Lookup(cpu1, 4, 2), nullptr);
   /* CPU 0: components 0-2 and 5-7; CPU 1 also 52 (its sub-leaves go to the list). */
   EXPECT_EQ(CpuidInfo_GetReg(cpu0, 0xd, 7, CPUID_REG_EAX), 0x47u);
   EXPECT_EQ(CpuidInfo_Lookup(cpu0, 0xd, 8), nullptr);
   EXPECT_EQ(CpuidInfo_GetReg(cpu1, 0xd, 20, CPUID_REG_EAX), 0x54u);
   /* Leaves 3, 8 and 0xc have no slot; leaf 0xd from sub-leaf 19 neither. */
   EXPECT_EQ(cpu0->extra->count, 3u);
   EXPECT_EQ(cpu1->extra->count, 3u + 52 - 19 + 1);
   EXPECT_EQ(CpuidInfo_Lookup(cpu1, 0xd, 53), nullptr);
}

TEST(CpuidCollect, ReaderFaultsFail)
{
   const struct {
      int fault;
      uint32_t leaf;
   } cases[] = {{FakeHost::FAIL, 0}, {FakeHost::FAIL, 0x80000000},
                {FakeHost::SHRINK, 1}, {FakeHost::STRANGER, 2}};
   for (const auto &c : cases) {
      FakeHost h;
      for (int i = 0; i < 3; i++) {
         CpuidInfo_Set(h.Add(), 0, 0, 3, 0);
      }
      h.fault = (decltype(h.fault))c.fault;
      h.faultLeaf = c.leaf;
      Collected got = Collect(h);
      EXPECT_EQ(got.recs, nullptr) << c.fault << " at " << c.leaf;
   }
   EXPECT_EQ(CpuidInfo_Collect(0, HostReader), nullptr);
}

bool SameIdReader(CpuidQuery *q)
{
   for (uint32_t i = 0; i < q->numCpus; i++) {
      q->cpu[i].id = 7;
      q->cpu[i].regs[0] = 1;
   }
   return true;
}

TEST(CpuidCollect, DuplicateIdentifiersFail)
{
   EXPECT_EQ(CpuidInfo_Collect(2, SameIdReader), nullptr);
   CpuidInfo *one = CpuidInfo_Collect(1, SameIdReader);
   EXPECT_NE(one, nullptr);
   CpuidInfo_FreeArray(one, 1);
}

TEST(CpuidCollect, InconsistentFeaturesRemoved)
{
   const struct {
      uint32_t levels, ecx, edx, wantEcx, wantEdx;
   } cases[] = {
      {3, 1u << 3, 1u << 28, 0, 0},
      {4, (1u << 3) | (1u << 26), 1u << 28, 0, 1u << 28},
      {0xc, (1u << 3) | (1u << 26), 0, 1u << 3, 0},
      {0xd, 1u << 26, 0, 1u << 26, 0},
   };
   for (const auto &c : cases) {
      FakeHost h;
      CpuidInfo *r = h.Add();
      CpuidInfo_Set(r, 0, 0, c.levels, 0);
      CpuidInfo_Set(r, 1, 0, 0, Pair(c.ecx, c.edx));
      Collected got = Collect(h);
      ASSERT_NE(got.recs, nullptr);
      EXPECT_EQ(CpuidInfo_GetReg(got.recs, 1, 0, CPUID_REG_ECX), c.wantEcx) << c.levels;
      EXPECT_EQ(CpuidInfo_GetReg(got.recs, 1, 0, CPUID_REG_EDX), c.wantEdx) << c.levels;
   }
}

TEST(CpuidCommon, CombinesCpus)
{
   FakeHost h;
   const uint32_t models[] = {0x906ea, 0x806e9, 0x806ea};
   for (int i = 0; i < 3; i++) {
      CpuidInfo *r = h.Add();
      CpuidInfo_Set(r, 0, 0, 0x1c, 0);
      CpuidInfo_Set(r, 1, 0, models[i], Pair(0xff0 | (1u << i), 0xf00f));
      CpuidInfo_Set(r, 0x1c, 0, Pair(0xff, 0xf0), Pair(0x0f, i == 2 ? 0 : 1));
      CpuidInfo_Set(r, 0x80000000, 0, 0x8000000a, 0);
      CpuidInfo_Set(r, 0x80000001, 0, 0, Pair(0x5 | (8u << i), 0x30));
      CpuidInfo_Set(r, 0x80000008, 0, 0x3027 + i * 3, 0);
      CpuidInfo_Set(r, 0x8000000a, 0, Pair(i == 2 ? 2 : 1, 0x8000 - i), Pair(0, 0xff - i));
      CpuidInfo_Set(r, 0x80000005, 0, 0x1000 + i, 0);
   }
   std::unique_ptr<CpuidInfo, void (*)(CpuidInfo *)> c(CpuidInfo_Common(h.cpus.data()[0], 1),
                                                         CpuidInfo_Free);
   EXPECT_EQ(CpuidInfo_GetReg(c.get(), 1, 0, CPUID_REG_EAX), 0x906eau);

   /* Records laid out as a collection would give them. */
   std::vector<CpuidInfo> recs(3);
   for (int i = 0; i < 3; i++) {
      recs[i] = *h.cpus[i];
   }
   c.reset(CpuidInfo_Common(recs.data(), 3));
   EXPECT_EQ(CpuidInfo_GetReg(c.get(), 1, 0, CPUID_REG_EAX), 0x806e9u);   /* lowest model, stepping */
   EXPECT_EQ(CpuidInfo_GetReg(c.get(), 1, 0, CPUID_REG_ECX), 0xff0u);
   EXPECT_EQ(CpuidInfo_GetReg(c.get(), 0x80000001, 0, CPUID_REG_ECX), 0x1u);   /* no SVM */
   EXPECT_EQ(CpuidInfo_GetReg(c.get(), 0x80000008, 0, CPUID_REG_EAX), 0x302du);
   EXPECT_EQ(CpuidInfo_GetReg(c.get(), 0x8000000a, 0, CPUID_REG_EBX), 0x7ffeu);
   EXPECT_EQ(CpuidInfo_GetReg(c.get(), 0x8000000a, 0, CPUID_REG_EDX), 0xfcu);
   EXPECT_EQ(CpuidInfo_GetReg(c.get(), 0x1c, 0, CPUID_REG_EDX), 0u);
   EXPECT_EQ(CpuidInfo_GetReg(c.get(), 0x1c, 0, CPUID_REG_EAX), 0xffu);
   EXPECT_EQ(CpuidInfo_GetReg(c.get(), 0x80000005, 0, CPUID_REG_EAX), 0x1001u);
}

}  // namespace
