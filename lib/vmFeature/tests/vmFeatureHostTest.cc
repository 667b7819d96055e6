/*
 * Host capabilities and saved-state requirements on fixture CPUID, MSR,
 * counter and SVGA records; the baseline and its masks; intersecting two
 * hosts; and this machine's own CPUID against /proc/cpuinfo.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log/tests/logCapture.h"
#include "vmFeature/tests/vmFeatureTestUtil.h"

using namespace vmftest;

namespace {

struct Leaf {
   uint32_t leaf, subleaf, eax, ebx, ecx, edx;
};

struct RecDeleter {
   void operator()(CpuidInfo *r) const { CpuidInfo_Free(r); }
};
using Rec = std::unique_ptr<CpuidInfo, RecDeleter>;

Rec Make(const std::vector<Leaf> &leaves)
{
   Rec rec(CpuidInfo_Alloc());
   for (const Leaf &l : leaves) {
      CpuidInfo_Set(rec.get(), l.leaf, l.subleaf, (uint64_t)l.ebx << 32 | l.eax,
                    (uint64_t)l.edx << 32 | l.ecx);
   }
   return rec;
}

// Vendor words of leaf 0 (EBX, EDX, ECX) with the highest basic leaf.
Leaf Intel(uint32_t levels) { return {0, 0, levels, 0x756e6547, 0x6c65746e, 0x49656e69}; }
Leaf Amd(uint32_t levels) { return {0, 0, levels, 0x68747541, 0x444d4163, 0x69746e65}; }

constexpr uint32_t kHaswellEax = 0x000306c3;   // family 6, model 0x3c, stepping 3

std::vector<Leaf> Haswell(uint32_t pmuVersion)
{
   return {Intel(0xd), {1, 0, kHaswellEax, 0, 0x7ffafbff, 0xbfebfbff},
           {0xa, 0, pmuVersion | 4 << 8 | 48 << 16 | 7 << 24, 0, 0, 3 | 48 << 5}};
}

bool HasPrefix(const VMFeatureCaps *caps, const std::string &prefix)
{
   for (const std::string &s : Dump(caps)) {
      if (s.rfind(prefix, 0) == 0) {
         return true;
      }
   }
   return false;
}

TEST(VMFeatureHost, HaswellCounters)
{
   Rec rec = Make(Haswell(3));
   Names names;
   Caps caps(names);
   uint64_t all = ~0ull;
   VMFeature_CapsFromHost(rec.get(), nullptr, &all, nullptr, &caps.c);
   struct {
      const char *name;
      uint64_t value;
   } want[] = {{"vpmc.microarchitecture.haswell", 1}, {"vpmc.numGenCtrs", 4},
               {"vpmc.genWidth", 48}, {"vpmc.numFixedCtrs", 3}, {"vpmc.fixedWidth", 48},
               {"vpmc.version", 3}, {"vpmc.genctr.0", 1}, {"vpmc.genctr.3", 1},
               {"vpmc.genctr.4", 0}, {"vpmc.fixctr.0", 1}, {"vpmc.fixctr.2", 1},
               {"vpmc.fixctr.3", 0}, {"cpuid.DS", 1}, {"cpuid.family", 0}};
   for (const auto &w : want) {
      EXPECT_EQ(VMFeatureCaps_Get(&caps.c, w.name), w.value) << w.name;
   }
   VMFeaturePMCInfo info = VMFeature_GetPMCInfo(rec.get(), 0x300000005ull);
   EXPECT_EQ(info.counters, 0x300000005ull);
   EXPECT_STREQ(VMFeature_MicroArchName(info.microArch), "haswell");

   Rec v2 = Make(Haswell(2));
   Caps none(names);
   VMFeature_CapsFromHost(v2.get(), nullptr, &all, nullptr, &none.c);
   EXPECT_FALSE(HasPrefix(&none.c, "vpmc."));
}

TEST(VMFeatureHost, CounterCountsAreClamped)
{
   Rec rec = Make({Intel(0xd), {1, 0, kHaswellEax, 0, 0, 0},
                   {0xa, 0, 3 | 255 << 8 | 48 << 16, 0, 0, 31 | 48 << 5}});
   VMFeaturePMCInfo info = VMFeature_GetPMCInfo(rec.get(), ~0ull);
   EXPECT_EQ(info.numGenCtrs, 32u);
   EXPECT_EQ(info.numFixedCtrs, 31u);
   EXPECT_EQ(info.counters, 0x7fffffffffffffffull);
   Names names;
   Reqs reqs(names);
   uint64_t all = ~0ull;
   VMFeature_ReqsFromState(rec.get(), nullptr, &all, nullptr, 21, &reqs.r);
   EXPECT_EQ(ReqText(&reqs.r, "vpmc.genctr.31"), "Bool:Min:1");
   EXPECT_EQ(ReqText(&reqs.r, "vpmc.fixctr.30"), "Bool:Min:1");
   EXPECT_EQ(ReqText(&reqs.r, "vpmc.numGenCtrs"), "Num:Min:0x20");
}

TEST(VMFeatureHost, AmdZen)
{
   Rec rec = Make({Amd(0xd), {1, 0, 0x00800f12, 0, 0, 0}, {0x80000000, 0, 0x80000008, 0, 0, 0},
                   {0x80000001, 0, 0, 0, 0, 0}});
   Names names;
   Caps caps(names);
   uint64_t all = ~0ull;
   VMFeature_CapsFromHost(rec.get(), nullptr, &all, nullptr, &caps.c);
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "vpmc.microarchitecture.zen"), 1u);
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "vpmc.numGenCtrs"), 4u);
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "vpmc.genWidth"), 48u);
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "vpmc.numFixedCtrs"), 0u);
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "vpmc.genctr.3"), 1u);
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "vpmc.genctr.4"), 0u);
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "cpuid.DS"), 0u);   // not Intel
   EXPECT_EQ(VMFeatureCaps_GetVendor(&caps.c), 1u);
}

/* ---- Hosts behind readers ---- */

std::vector<Rec> gCpus;
uint64_t gMsr493 = 0;

bool ReadCpuid(CpuidQuery *q)
{
   for (uint32_t i = 0; i < q->numCpus; i++) {
      const CpuidLeafEntry *e = CpuidInfo_Lookup(gCpus[i].get(), q->leaf, q->subleaf);
      q->cpu[i].id = i;
      for (int r = 0; r < 4; r++) {
         q->cpu[i].regs[r] = e != nullptr ? e->regs[r] : 0;
      }
   }
   return true;
}

bool ReadMsrs(MSRQuery *q)
{
   for (uint32_t i = 0; i < q->numCpus; i++) {
      q->cpu[i].value = q->msrNum == 0x493 ? gMsr493 : 0;
   }
   return true;
}

uint64_t NoCountersInUse()
{
   return 0;
}

std::vector<Leaf> SvmHost(uint32_t revision)
{
   return {Amd(0xd), {1, 0, 0x00800f12, 0, 0, 0}, {0x80000000, 0, 0x8000000a, 0, 0, 0},
           {0x80000001, 0, 0, 0, 1u << 2, 0}, {0x8000000a, 0, revision, 0x8000, 0, 1}};
}

TEST(VMFeatureHost, DifferentSvmRevisions)
{
   for (uint32_t second : {1u, 2u}) {
      gCpus.clear();
      gCpus.push_back(Make(SvmHost(1)));
      gCpus.push_back(Make(SvmHost(second)));
      Names names;
      Caps evc(names);
      Masks masks;
      VMFeature_GetHostCaps(2, false, ReadCpuid, ReadMsrs, nullptr, nullptr, masks.m, &evc.c);
      EXPECT_FALSE(VMFeatureCaps_IsEmpty(&evc.c));
      EXPECT_EQ(VMFeatureCaps_Get(&evc.c, "cpuid.SVM"), second == 1 ? 1u : 0u) << second;
      EXPECT_EQ(VMFeatureCaps_Get(&evc.c, "hv.capable"), second == 1 ? 1u : 0u) << second;
   }
}

TEST(VMFeatureHost, HostMsrRecord)
{
   gMsr493 = 0x8;
   MSRCache *msrs = VMFeature_GetHostMSRs(2, ReadMsrs);
   ASSERT_NE(msrs, nullptr);
   EXPECT_EQ(MSRCache_NumRows(msrs), 1u);
   EXPECT_EQ(MSRCache_NumMSRs(msrs), 25u);
   EXPECT_EQ(MSRCache_Get(msrs, 0xce, 0), 0x80000000ull);
   Names names;
   Caps caps(names);
   Rec rec = Make(Haswell(3));
   VMFeature_CapsFromHost(rec.get(), msrs, nullptr, nullptr, &caps.c);
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "misc.cpuidFaulting"), 1u);
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "vt.fss"), 0u);   // version 99 is above the bound
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "misc.rsba_no"), 1u);   // inverted, bit clear
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "misc.rrsba_no"), 1u);
   EXPECT_EQ(VMFeature_CapsMaxHwVersion(), 21u);

   logtest::Capture out("vmf");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));
   MSRCache *logged = VMFeature_GetHostMSRsLogged(1, ReadMsrs);
   std::vector<std::string> lines = out.Texts();
   // 0x493 combines to 0 without secondary exit controls: CPU 0 differs.
   ASSERT_EQ(lines.size(), 26u);
   EXPECT_EQ(lines[0], "Common: MSR       0x3a =                  0\n");
   EXPECT_EQ(lines[20], "Common: MSR      0x493 =                  0\n");
   EXPECT_EQ(lines[21], "CPU[0]: MSR      0x493 =                0x8\n");
   EXPECT_EQ(lines[23], "Common: MSR       0xce =         0x80000000\n");
   MSRCache_Free(logged);
   MSRCache_Free(msrs);
   gMsr493 = 0;
}

TEST(VMFeatureHost, SvgaCapabilitiesByVersion)
{
   SVGAFeatures rec{};
   SVGAFeature_Set(&rec, SVGAFeature_Index("svga.maxForcedSampleCount"), 8);
   SVGAFeature_Set(&rec, SVGAFeature_Index("svga.gl43"), 1);
   SVGAFeature_Set(&rec, SVGAFeature_Index("svga.maxTextureSize"), 16384);
   SVGAFeatureList *list = nullptr;
   SVGAFeatureList_Append(&list, 3, &rec);
   Names names;
   Caps caps(names);
   Rec cpu = Make({Intel(1), {1, 0, kHaswellEax, 0, 0, 0}});
   VMFeature_CapsFromHost(cpu.get(), nullptr, nullptr, list, &caps.c);
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "svga3*svga.maxForcedSampleCount"), 8u);
   EXPECT_EQ(VMFeatureCaps_Get(&caps.c, "svga3*svga.maxTextureSize"), 16384u);
   EXPECT_TRUE(VMFeatureCaps_IsSVGAGroup(&caps.c, caps.c.groups[1].groupId));
   EXPECT_FALSE(VMFeatureCaps_IsSVGAGroup(&caps.c, 0));

   for (uint32_t hw : {19u, 20u}) {
      Reqs reqs(names);
      VMFeature_ReqsFromState(cpu.get(), nullptr, nullptr, &rec, hw, &reqs.r);
      EXPECT_EQ(ReqText(&reqs.r, "svga*svga.maxForcedSampleCount"), hw == 19 ? "" : "Num:Min:8");
      EXPECT_EQ(ReqText(&reqs.r, "svga*svga.gl43"), hw == 19 ? "" : "Bool:Min:1");
      EXPECT_EQ(ReqText(&reqs.r, "svga*svga.maxTextureSize"), "Num:Min:0x4000");
      EXPECT_EQ(VMFeatureReqs_Satisfied(&reqs.r, &caps.c), true) << hw;
   }

   Masks masks;
   EXPECT_FALSE(SVGAFeature_HasMasks(masks.m));
   VMFeatureMasks_SetFromString(masks.m, "cpuid.AVX", "Max:0");
   EXPECT_FALSE(SVGAFeature_HasMasks(masks.m));
   VMFeatureMasks_SetFromString(masks.m, "svga.maxTextureSize", "Min:32768");
   VMFeatureMasks_SetFromString(masks.m, "svga.gl43", "Max:0");
   EXPECT_TRUE(SVGAFeature_HasMasks(masks.m));
   VMFeature_ApplyMasksToSvga(list, masks.m, true);   // Limit: a Min mask raises nothing
   EXPECT_EQ(SVGAFeature_Get(&list->features, SVGAFeature_Index("svga.maxTextureSize")), 16384u);
   EXPECT_EQ(SVGAFeature_Get(&list->features, SVGAFeature_Index("svga.gl43")), 0u);
   VMFeature_ApplyMasksToSvga(list, masks.m, false);
   EXPECT_EQ(SVGAFeature_Get(&list->features, SVGAFeature_Index("svga.maxTextureSize")), 32768u);
   SVGAFeatureList_Free(&list);
}

TEST(VMFeatureHost, EvcMaskAboveTheHost)
{
   gCpus.clear();
   gCpus.push_back(Make(Haswell(3)));
   logtest::Capture out("vmf");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));

   Names names;
   Caps evc(names);
   Masks masks;
   VMFeatureMasks_SetFromString(masks.m, "cpuid.AVX2", "Val:1");   // the host has none
   VMFeature_GetHostCaps(1, true, ReadCpuid, ReadMsrs, NoCountersInUse, nullptr, masks.m, &evc.c);
   EXPECT_TRUE(VMFeatureCaps_IsEmpty(&evc.c));
   std::vector<std::string> lines = out.Texts();
   auto has = [&](const std::string &s) {
      return std::find(lines.begin(), lines.end(), s) != lines.end();
   };
   EXPECT_TRUE(has("VMFeature_GetHostCaps: EVC masks require features not available.\n"));
   EXPECT_TRUE(has("Capability Found: cpuid.AVX2 = 1\n"));

   Caps plain(names);
   VMFeatureMasks_SetFromString(masks.m, "cpuid.AVX2", "Max:0");
   VMFeatureMasks_SetFromString(masks.m, "vpmc.genctr.1", "Max:0");
   VMFeature_GetHostCaps(1, true, ReadCpuid, ReadMsrs, NoCountersInUse, nullptr, masks.m,
                         &plain.c);
   EXPECT_EQ(VMFeatureCaps_Get(&plain.c, "cpuid.SSE3"), 1u);
   EXPECT_EQ(VMFeatureCaps_Get(&plain.c, "vpmc.genctr.0"), 1u);
   EXPECT_EQ(VMFeatureCaps_Get(&plain.c, "vpmc.genctr.1"), 0u);
   EXPECT_EQ(VMFeatureCaps_Get(&plain.c, "misc.rsba_no"), 0u);   // no ARCH_CAPABILITIES
}

TEST(VMFeatureHost, SavedStateRequirements)
{
   std::vector<Leaf> leaves = Haswell(3);
   leaves.push_back({0xd, 1, 1, 0, 0, 0});   // XSAVEOPT
   leaves.push_back({0x1, 0, kHaswellEax, 0, 1u << 5, 0});   // RAZ: virtualization
   Rec rec = Make(leaves);
   MSRCache *msrs = VMFeature_GetHostMSRs(1, ReadMsrs);
   for (uint32_t hw : {10u, 11u}) {
      Names names;
      Reqs reqs(names);
      VMFeature_ReqsFromState(rec.get(), msrs, nullptr, nullptr, hw, &reqs.r);
      EXPECT_EQ(ReqText(&reqs.r, "cpuid.XSAVEOPT"), hw == 10 ? "" : "Bool:Min:1") << hw;
      EXPECT_EQ(ReqText(&reqs.r, "cpuid.RAZ"), "Bool:Min:1");
      EXPECT_EQ(ReqText(&reqs.r, "hv.capable"), "Bool:Min:1");
      EXPECT_EQ(ReqText(&reqs.r, "misc.cpuidFaulting"), "Bool:Min:1");
      EXPECT_EQ(ReqText(&reqs.r, "cpuid.FAMILY"), "");   // identity fields never
   }
   MSRCache_Free(msrs);
}

TEST(VMFeatureHost, RestrictAndApplyToCpuid)
{
   Rec cpuid = Make({Intel(0xd), {1, 0, kHaswellEax, 0, 0x1 | 1u << 9 | 1u << 28, 0},
                     {7, 0, 0, 1u << 5, 0, 0}});
   Rec ref = Make({Intel(0xd), {1, 0, 0x000206a7, 0, 0x1, 0}});
   VMFeature_RestrictCpuid(cpuid.get(), ref.get());
   EXPECT_EQ(CpuidInfo_GetReg(cpuid.get(), 1, 0, CPUID_REG_ECX), 0x1u);
   EXPECT_EQ(CpuidInfo_GetReg(cpuid.get(), 7, 0, CPUID_REG_EBX), 0u);
   EXPECT_EQ(CpuidInfo_GetReg(cpuid.get(), 1, 0, CPUID_REG_EAX), 0x000206a7u);
}

TEST(VMFeatureHost, IntersectTwoHosts)
{
   Names names;
   Caps host1(names), host2(names), base(names);
   Rec r1 = Make(Haswell(3));
   Rec r2 = Make({Intel(0xd), {1, 0, 0x000206a7, 0, 0x1, 0}});   // model 0x2a, SSE3 only
   SVGAFeatures big{}, small{};
   SVGAFeature_Set(&big, SVGAFeature_Index("svga.maxTextureSize"), 16384);
   SVGAFeature_Set(&small, SVGAFeature_Index("svga.maxTextureSize"), 4096);
   SVGAFeatureList *list = nullptr;
   SVGAFeatureList_Append(&list, 1, &big);
   SVGAFeatureList_Append(&list, 2, &small);
   uint64_t all = ~0ull;
   VMFeature_CapsFromHost(r1.get(), nullptr, &all, list, &host1.c);
   VMFeatureCaps_Set(&host1.c, "cpuid.family", 6);
   VMFeatureCaps_Set(&host1.c, "cpuid.model", 0x3c);
   VMFeatureCaps_Set(&host1.c, "cpuid.stepping", 3);
   VMFeature_CapsFromHost(r2.get(), nullptr, nullptr, nullptr, &host2.c);
   VMFeatureCaps_Set(&host2.c, "cpuid.family", 6);
   VMFeatureCaps_Set(&host2.c, "cpuid.model", 0x2a);
   VMFeatureCaps_Set(&host2.c, "cpuid.stepping", 7);

   Reqs svgaReqs(names);
   VMFeatureReqs_Add(&svgaReqs.r, "svga*svga.maxTextureSize", VMFEATURE_TYPE_NUM,
                     VMFEATURE_OP_MIN, 8192);
   ASSERT_TRUE(VMFeatureCaps_Intersect(&base.c, &host1.c, &svgaReqs.r));
   EXPECT_EQ(VMFeatureCaps_Get(&base.c, "cpuid.SSE42"), 1u);
   EXPECT_EQ(VMFeatureCaps_Get(&base.c, "svga*svga.maxTextureSize"), 16384u);   // svga2 too small
   EXPECT_EQ(VMFeatureCaps_Get(&base.c, "vpmc.genWidth"), 0u);
   EXPECT_EQ(VMFeatureCaps_Get(&base.c, "cpuid.model"), 0x3cu);

   ASSERT_TRUE(VMFeatureCaps_Intersect(&base.c, &host2.c, &svgaReqs.r));
   EXPECT_EQ(VMFeatureCaps_Get(&base.c, "cpuid.SSE42"), 0u);
   EXPECT_EQ(VMFeatureCaps_Get(&base.c, "cpuid.SSE3"), 1u);
   EXPECT_EQ(VMFeatureCaps_GetFMS(&base.c), 6ull << 32 | 0x2aull << 16 | 7);
   EXPECT_EQ(VMFeatureCaps_Get(&base.c, "svga*svga.maxTextureSize"), 16384u);

   Caps amd(names);
   VMFeatureCaps_Set(&amd.c, "cpuid.AMD", 1);
   EXPECT_FALSE(VMFeatureCaps_Intersect(&base.c, &amd.c, nullptr));
   Names other;
   Caps foreign(other);
   EXPECT_FALSE(VMFeatureCaps_Intersect(&base.c, &foreign.c, nullptr));
   SVGAFeatureList_Free(&list);
}

std::set<std::string> CpuinfoFlags()
{
   std::ifstream in("/proc/cpuinfo");
   std::string line;
   while (std::getline(in, line)) {
      if (line.rfind("flags", 0) == 0) {
         std::istringstream words(line.substr(line.find(':') + 1));
         std::set<std::string> flags;
         for (std::string w; words >> w;) {
            flags.insert(w);
         }
         return flags;
      }
   }
   return {};
}

TEST(VMFeatureHost, ThisMachineAgreesWithCpuinfo)
{
   std::set<std::string> flags = CpuinfoFlags();
   if (flags.empty()) {
      GTEST_SKIP() << "no flags line in /proc/cpuinfo";
   }
   Rec rec(CpuidInfo_Collect(1, CpuidInfo_ReadCurrentCpu));
   ASSERT_NE(rec, nullptr);
   Names names;
   Caps caps(names);
   VMFeature_CapsFromHost(rec.get(), nullptr, nullptr, nullptr, &caps.c);
   const std::pair<const char *, const char *> table[] = {
      {"pni", "cpuid.SSE3"},        {"ssse3", "cpuid.SSSE3"},     {"sse4_1", "cpuid.SSE41"},
      {"sse4_2", "cpuid.SSE42"},    {"popcnt", "cpuid.POPCNT"},   {"aes", "cpuid.AES"},
      {"pclmulqdq", "cpuid.PCLMULQDQ"}, {"avx2", "cpuid.AVX2"},   {"bmi1", "cpuid.BMI1"},
      {"bmi2", "cpuid.BMI2"},       {"movbe", "cpuid.MOVBE"},     {"rdrand", "cpuid.RDRAND"},
      {"adx", "cpuid.ADX"},         {"lm", "cpuid.LM"},
      {"nx", "cpuid.NX"},           {"rdtscp", "cpuid.RDTSCP"},   {"cx16", "cpuid.CMPXCHG16B"},
   };
   for (const auto &[flag, name] : table) {
      EXPECT_EQ(VMFeatureCaps_Get(&caps.c, name) != 0, flags.count(flag) != 0) << flag;
   }
}

}  // namespace
