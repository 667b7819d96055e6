/*
 * Host capabilities and saved-state requirements: turns CPUID, MSR,
 * performance-counter and SVGA data into the feature sets of vmFeature.cc,
 * and derives the enhanced-compatibility baseline of a host.
 *
 * Counter counts read from CPUID are clamped to 32 each before they become
 * bitmap bits or "vpmc." names: saved CPUID is outside input.
 */
#include "vmFeature/vmFeature.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include <string>

#include "cpuidInfo/cpuidField.h"
#include "cpuidVT/cpuidVT.h"
#include "featureState/featureState.h"
#include "log/log.h"
#include "preferences/preference.h"
#include "string/str.h"
#include "vmFeature/vmFeatureInt.h"

using vmfeature::CounterName;
using vmfeature::CpuidFieldWalk;

namespace {

// The values index kMicroArchNames, so both lists must keep the same order: kSkylake is 10 and
// element 10 is "skylake". kUnsupported has to stay 0, and kMicroArchCount last, because it sizes
// the name array and bounds VMFeature_MicroArchName.
enum MicroArch : uint32_t {
   kUnsupported = 0, kNehalem0, kNehalem1, kAtom45, kAvoton, kWestmere, kSandybridge,
   kIvybridge, kHaswell, kBroadwell, kSkylake, kIcelake, kSapphirerapids, kGraniterapids,
   kSierraforest, kKnightslanding, kKnightsmill, kDenverton, kTremont, kBarcelona, kShanghai,
   kIstanbulMagny, kPharoahHound, kLlano, kBulldozer, kBobcat, kKyoto, kPiledriver,
   kSteamroller, kExcavator, kZen, kZen3, kZen5, kMicroArchCount
};

// These strings end up inside feature names (see ArchName), so changing one changes a
// requirement's name as well. A forgotten string would shift the later names and leave a null
// pointer at the end.
const char *const kMicroArchNames[kMicroArchCount] = {
   "unsupported", "nehalem-0", "nehalem-1", "atom45", "avoton", "westmere", "sandybridge",
   "ivybridge", "haswell", "broadwell", "skylake", "icelake", "sapphirerapids",
   "graniterapids", "sierraforest", "knightslanding", "knightsmill", "denverton", "tremont",
   "barcelona", "shanghai", "istanbul_magny", "pharoah-hound", "llano", "bulldozer", "bobcat",
   "kyoto", "piledriver", "steamroller", "excavator", "zen", "zen3", "zen5",
};

// One row of the family 6 lookup. The stepping field has four bits, which is why a limit of 15
// accepts any stepping.
struct IntelModel {
   uint32_t model;
   uint32_t maxStepping;   // 15: any
   MicroArch arch;
};

// ArchOf takes the first row that fits. Models 0x8e and 0x9e match only up to steppings 12 and 13;
// a higher stepping finds no row, becomes kUnsupported and so gets no counters.
const IntelModel kIntelModels[] = {
   {0x1a, 15, kNehalem0}, {0x1e, 15, kNehalem0}, {0x1f, 15, kNehalem0}, {0x25, 15, kNehalem0},
   {0x2c, 15, kNehalem0}, {0x2f, 15, kNehalem0}, {0x2e, 15, kNehalem1}, {0x1c, 15, kAtom45},
   {0x2a, 15, kSandybridge}, {0x2d, 15, kSandybridge}, {0x3a, 15, kIvybridge},
   {0x3e, 15, kIvybridge}, {0x3c, 15, kHaswell}, {0x3f, 15, kHaswell}, {0x45, 15, kHaswell},
   {0x46, 15, kHaswell}, {0x3d, 15, kBroadwell}, {0x4f, 15, kBroadwell},
   {0x4e, 15, kSkylake}, {0x55, 15, kSkylake}, {0x5e, 15, kSkylake}, {0x66, 15, kSkylake},
   {0xa5, 15, kSkylake}, {0xa6, 15, kSkylake}, {0x8e, 12, kSkylake}, {0x9e, 13, kSkylake},
   {0x6a, 15, kIcelake}, {0x6c, 15, kIcelake}, {0x7e, 15, kIcelake}, {0x8c, 15, kIcelake},
   {0x8d, 15, kIcelake}, {0xa7, 15, kIcelake}, {0x8f, 15, kSapphirerapids},
   {0x97, 15, kSapphirerapids}, {0x9a, 15, kSapphirerapids}, {0xb7, 15, kSapphirerapids},
   {0xba, 15, kSapphirerapids}, {0xbf, 15, kSapphirerapids}, {0xcf, 15, kSapphirerapids},
   {0xac, 15, kGraniterapids}, {0xad, 15, kGraniterapids}, {0xae, 15, kGraniterapids},
   {0xaf, 15, kSierraforest}, {0x57, 15, kKnightslanding}, {0x85, 15, kKnightsmill},
   {0x5f, 15, kDenverton}, {0x86, 15, kTremont},
};

struct Fms {
   uint32_t family, model, stepping;
};

// Decodes the signature in CPUID leaf 1 EAX. For 0x906ea the family is 6, the model 0xe | 0x9 << 4
// = 0x9e and the stepping 0xa, which the Intel table maps to kSkylake because 10 <= 13.
Fms FmsOf(const CpuidInfo *cpuid)
{
   uint32_t eax = CpuidInfo_GetReg(cpuid, 1, 0, CPUID_REG_EAX);
   uint32_t family = (eax >> 8) & 0xf;
   // The extended family counts only when the base family is 0xf: 0x800f12 gives 0xf + 8 = 0x17.
   // The extended model bits below are merged in for any family.
   if (family == 0xf) {
      family += (eax >> 20) & 0xff;
   }
   return {family, ((eax >> 4) & 0xf) | (((eax >> 16) & 0xf) << 4), eax & 0xf};
}

// Families 0x10 and 0x15 are split by model, the other known ones map as a whole. In family 0x15
// model 2 is left out of the Bulldozer range because it belongs to Piledriver. Models in the gaps
// are unsupported rather than rounded to a neighbour.
MicroArch AmdArch(const Fms &f)
{
   switch (f.family) {
   case 0x10:
      if (f.model == 2) return kBarcelona;
      if (f.model >= 4 && f.model <= 6) return kShanghai;
      if (f.model == 8 || f.model == 9) return kIstanbulMagny;
      if (f.model == 0xa) return kPharoahHound;
      return kUnsupported;
   case 0x14:
      return kBobcat;
   case 0x15:
      if (f.model <= 1 || (f.model >= 3 && f.model <= 0xf)) return kBulldozer;
      if (f.model == 2 || (f.model >= 0x10 && f.model <= 0x1f)) return kPiledriver;
      if (f.model >= 0x30 && f.model <= 0x3f) return kSteamroller;
      if (f.model >= 0x60 && f.model <= 0x6f) return kExcavator;
      return kUnsupported;
   case 0x16:
      return kKyoto;
   case 0x17:
      return kZen;
   case 0x19:
      return kZen3;
   case 0x1a:
      return kZen5;
   default:
      return kUnsupported;
   }
}

// The same family number means different things for different vendors, so the vendor is chosen
// first. An unknown vendor, family or model gives kUnsupported, which makes VMFeature_GetPMCInfo
// report no counters.
MicroArch ArchOf(const CpuidInfo *cpuid)
{
   Fms f = FmsOf(cpuid);
   switch (cpuid->vendor) {
   case CPUID_VENDOR_INTEL:
      if (f.family != 6) {
         return kUnsupported;
      }
      for (const IntelModel &m : kIntelModels) {
         if (m.model == f.model && f.stepping <= m.maxStepping) {
            return m.arch;
         }
      }
      return kUnsupported;
   case CPUID_VENDOR_AMD:
      return AmdArch(f);
   case CPUID_VENDOR_HYGON:
      return f.family == 0x18 ? kZen : kUnsupported;
   default:
      return kUnsupported;
   }
}

// A mask of the lowest count bits: 0 gives 0, 4 gives 0xf. Shifting a 64-bit value by 64 is
// undefined in C++, hence the separate case.
uint64_t LowBits(uint32_t count)
{
   return count >= 64 ? ~0ull : (1ull << count) - 1;
}

// Tests the VMX bit of leaf 1 and the SVM bit of leaf 0x80000001 without asking for the vendor;
// either one is enough for "hv.capable".
bool HasVirtualization(const CpuidInfo *cpuid)
{
   return (CpuidInfo_GetReg(cpuid, 1, 0, CPUID_REG_ECX) & (1u << 5)) != 0 ||
          (CpuidInfo_GetReg(cpuid, 0x80000001, 0, CPUID_REG_ECX) & (1u << 2)) != 0;
}

// The architecture is part of the feature name, not its value: kZen3 gives
// "vpmc.microarchitecture.zen3" with value 1. A host of another architecture thus lacks the name
// altogether. arch must be below kMicroArchCount, as there is no range check here.
std::string ArchName(uint32_t arch)
{
   return std::string("vpmc.microarchitecture.") + kMicroArchNames[arch];
}

}  // namespace

const char *VMFeature_MicroArchName(uint32_t index)
{
   return index < kMicroArchCount ? kMicroArchNames[index] : nullptr;
}

// available has the layout of the counters field; a clear bit takes that counter away. On Intel,
// leaf 0xa with EAX 0x07300804 and EDX 0x603 gives version 4, 8 general and 3 fixed counters, all
// 48 bits wide, so counters is 0x7000000ff before available is applied. Callers treat counters ==
// 0 as "no counters at all", even though the counts and widths may still be filled in.
VMFeaturePMCInfo VMFeature_GetPMCInfo(const CpuidInfo *cpuid, uint64_t available)
{
   VMFeaturePMCInfo info{};
   info.microArch = ArchOf(cpuid);
   bool intel = cpuid->vendor == CPUID_VENDOR_INTEL;
   if (intel) {
      uint32_t eax = CpuidInfo_GetReg(cpuid, 0xa, 0, CPUID_REG_EAX);
      uint32_t edx = CpuidInfo_GetReg(cpuid, 0xa, 0, CPUID_REG_EDX);
      info.version = eax & 0xff;
      if (info.version != 0) {
         // The field can say up to 255, but the general counters own only bits 0-31 of the bitmap;
         // a larger count would run into the bits of the fixed counters.
         info.numGenCtrs = std::min<uint32_t>((eax >> 8) & 0xff, VMFEATURE_MAX_COUNTERS);
         info.genWidth = (eax >> 16) & 0xff;
         info.counters = LowBits(info.numGenCtrs);
      }
      if (info.version >= 2) {
         info.numFixedCtrs = std::min<uint32_t>(edx & 0x1f, VMFEATURE_MAX_COUNTERS);
         info.fixedWidth = (edx >> 5) & 0xff;
         info.counters |= LowBits(info.numFixedCtrs) << 32;
      }
   } else {
      // Other vendors have no leaf 0xa path here: one feature bit decides between six and four
      // counters of 48 bits. The fixed counters and the version stay 0 from the initialiser.
      bool six = (CpuidInfo_GetReg(cpuid, 0x80000001, 0, CPUID_REG_ECX) & (1u << 23)) != 0;
      info.numGenCtrs = six ? 6 : 4;
      info.genWidth = 48;
      info.counters = six ? 0x3f : 0xf;
   }
   // Only the bitmap shrinks; numGenCtrs and numFixedCtrs keep the hardware's counts. With four
   // counters and available 0xd, counters is 0xd while numGenCtrs remains 4.
   info.counters &= available;
   // Intel needs version 3 or later. The version test is tied to Intel because the other branch
   // leaves version at 0 and would otherwise lose its counters here.
   if (info.microArch == kUnsupported || (intel && info.version <= 2)) {
      info.counters = 0;
   }
   return info;
}

// The result is the ceiling that VMFeature_CapsFromHost compares with each feature's minimum
// hardware version, so 99 lets in features that 21 holds back. The feature state is initialised
// before its switch is read.
uint32_t VMFeature_CapsMaxHwVersion(void)
{
   FeatureState_Init();
   if (Preference_GetBool(false, "vmFeatureCapsFuture") ||
       FeatureState_IsOn(FEATURE_HwVersionFuture)) {
      return 99;
   }
   return 21;
}

// Normally any set bit of the mask counts as present, and inverted flips the answer: with inverted
// 1, a value whose mask bits are all clear gives false != true, which is present.
bool VMFeature_VTBitPresent(const VMFeatureVTBit *row, const MSRCache *msrs, uint32_t hw)
{
   uint64_t v = MSRCache_Get(msrs, row->msr, 0);
   // This feature depends on two bits both being clear and on the hardware version, which one mask
   // with an inverted flag can't express, so the row's mask and inverted are not consulted. It is
   // the only use of hw in this function.
   if (strcmp(row->name, "misc.rrsba_no") == 0) {
      return (v & 0x80000) == 0 && (v & 0x4) == 0 && hw >= 21;
   }
   return ((v & row->mask) != 0) != (row->inverted != 0);
}

// Adds to whatever reqs already holds. Zero values are skipped since a minimum of 0 would demand
// nothing, and most rules are Min so that a host offering more still qualifies.
void VMFeature_ReqsFromState(const CpuidInfo *cpuid, const MSRCache *msrs,
                             const uint64_t *pmcBits, const SVGAFeatures *svgaFeatures,
                             uint32_t hwVersion, VMFeatureReqs *reqs)
{
   CpuidFieldWalk([&](const VMFeatureCpuidField *f) {
      // The return leaves only the lambda, so the walk goes on with the next field. The two named
      // features are not demanded for VMs at or below the given hardware versions, even if their
      // saved CPUID shows them.
      if (f->excluded || (hwVersion <= 10 && strcasecmp(f->name, "cpuid.XSAVEOPT") == 0) ||
          (hwVersion <= 19 && strcasecmp(f->name, "cpuid.LEAF88_SSBD_SPEC_CTRL") == 0)) {
         return;
      }
      uint64_t v = VMFeatureCpuidField_Read(f, cpuid);
      if (v != 0) {
         VMFeatureReqs_Add(reqs, f->name, f->oneBit ? VMFEATURE_TYPE_BOOL : VMFEATURE_TYPE_NUM,
                           VMFEATURE_OP_MIN, v);
      }
   });
   if (msrs != nullptr) {
      if (HasVirtualization(cpuid)) {
         VMFeatureReqs_Add(reqs, "hv.capable", VMFEATURE_TYPE_BOOL, VMFEATURE_OP_MIN, 1);
      }
      for (const VMFeatureVTBit &row : vmFeatureVTBits) {
         if (VMFeature_VTBitPresent(&row, msrs, hwVersion)) {
            VMFeatureReqs_Add(reqs, row.name, VMFEATURE_TYPE_BOOL, VMFEATURE_OP_MIN, 1);
         }
      }
   }
   if (pmcBits != nullptr) {
      VMFeaturePMCInfo info = VMFeature_GetPMCInfo(cpuid, *pmcBits);
      if (info.counters != 0) {
         const uint8_t kNum = VMFEATURE_TYPE_NUM, kMin = VMFEATURE_OP_MIN,
                       kMatch = VMFEATURE_OP_MATCH;
         // Architecture, counter widths and version must match exactly, while the counter counts
         // and the single counters are minimums that a larger host may exceed.
         VMFeatureReqs_Add(reqs, ArchName(info.microArch).c_str(), VMFEATURE_TYPE_BOOL, kMatch, 1);
         VMFeatureReqs_Add(reqs, "vpmc.numGenCtrs", kNum, kMin, info.numGenCtrs);
         VMFeatureReqs_Add(reqs, "vpmc.numFixedCtrs", kNum, kMin, info.numFixedCtrs);
         VMFeatureReqs_Add(reqs, "vpmc.genWidth", kNum, kMatch, info.genWidth);
         VMFeatureReqs_Add(reqs, "vpmc.fixedWidth", kNum, kMatch, info.fixedWidth);
         VMFeatureReqs_Add(reqs, "vpmc.version", kNum, kMatch, info.version);
         // Each counter is required by its own name because the bitmap can have gaps: for 0xd,
         // counters 0, 2 and 3 are required but not 1.
         for (uint32_t i = 0; i < info.numGenCtrs; i++) {
            if ((info.counters >> i) & 1) {
               VMFeatureReqs_Add(reqs, CounterName(false, i).c_str(), VMFEATURE_TYPE_BOOL, kMin, 1);
            }
         }
         for (uint32_t j = 0; j < info.numFixedCtrs; j++) {
            if ((info.counters >> (32 + j)) & 1) {
               VMFeatureReqs_Add(reqs, CounterName(true, j).c_str(), VMFEATURE_TYPE_BOOL, kMin, 1);
            }
         }
      }
   }
   if (svgaFeatures != nullptr) {
      for (uint32_t i = 0; i < SVGA_FEATURE_COUNT; i++) {
         uint32_t v = SVGAFeature_Get(svgaFeatures, i);
         if (SVGAFeature_MinHwVersion(i) <= hwVersion && v != 0) {
            // Requirements go into the single group "svga", whereas VMFeature_CapsFromHost gives
            // each SVGA record a numbered group of its own.
            std::string name = std::string("svga*") + SVGAFeature_Name(i);
            VMFeatureReqs_Add(reqs, name.c_str(),
                              SVGAFeature_IsBool(i) ? VMFEATURE_TYPE_BOOL : VMFEATURE_TYPE_NUM,
                              VMFEATURE_OP_MIN, v);
         }
      }
   }
}

// Adds to caps through VMFeatureCaps_Set, which keeps the larger value, so the explicit settings
// below can raise what the CPUID walk stored but never lower it. A NULL source simply contributes
// nothing.
void VMFeature_CapsFromHost(const CpuidInfo *cpuid, const MSRCache *msrs,
                            const uint64_t *pmcBits, const SVGAFeatureList *svgaList,
                            VMFeatureCaps *caps)
{
   uint32_t hw = VMFeature_CapsMaxHwVersion();
   CpuidFieldWalk([&](const VMFeatureCpuidField *f) {
      if (!f->excluded && f->minHwVersion <= hw) {
         VMFeatureCaps_Set(caps, f->name, VMFeatureCpuidField_Read(f, cpuid));
      }
   });
   // On Intel these three are offered whatever the CPUID fields say. This comes after the walk,
   // though the keep-the-larger rule would give the same result in either order.
   if (cpuid->vendor == CPUID_VENDOR_INTEL) {
      for (const char *n : {"cpuid.DS", "cpuid.XCR0_MASTER_BNDREGS", "cpuid.XCR0_MASTER_BNDCSR"}) {
         VMFeatureCaps_Set(caps, n, 1);
      }
   }
   // Leaf 0x40000000 belongs to hypervisors, so it is consulted only once the hypervisor-present
   // bit is set. With this exact signature in all three registers, mwait is offered even if the
   // walk read 0 for it.
   if ((CpuidInfo_GetReg(cpuid, 1, 0, CPUID_REG_ECX) & (1u << 31)) != 0 &&
       CpuidInfo_GetReg(cpuid, 0x40000000, 0, CPUID_REG_EBX) == 0x7263694d &&
       CpuidInfo_GetReg(cpuid, 0x40000000, 0, CPUID_REG_ECX) == 0x666f736f &&
       CpuidInfo_GetReg(cpuid, 0x40000000, 0, CPUID_REG_EDX) == 0x76482074) {
      VMFeatureCaps_Set(caps, "cpuid.mwait", 1);
   }
   if (msrs != nullptr) {
      if (HasVirtualization(cpuid)) {
         VMFeatureCaps_Set(caps, "hv.capable", 1);
      }
      for (const VMFeatureVTBit &row : vmFeatureVTBits) {
         // The minimum version is checked apart from presence because VMFeature_VTBitPresent does
         // not look at minHwVersion.
         if (row.minHwVersion <= hw && VMFeature_VTBitPresent(&row, msrs, hw)) {
            VMFeatureCaps_Set(caps, row.name, 1);
         }
      }
   }
   if (pmcBits != nullptr) {
      VMFeaturePMCInfo info = VMFeature_GetPMCInfo(cpuid, *pmcBits);
      // Without a usable counter none of the "vpmc." names is set, not even the architecture, so a
      // requirement on them can't be met by leftover counts or widths.
      if (info.counters != 0) {
         VMFeatureCaps_Set(caps, ArchName(info.microArch).c_str(), 1);
         VMFeatureCaps_Set(caps, "vpmc.numGenCtrs", info.numGenCtrs);
         VMFeatureCaps_Set(caps, "vpmc.numFixedCtrs", info.numFixedCtrs);
         VMFeatureCaps_Set(caps, "vpmc.genWidth", info.genWidth);
         VMFeatureCaps_Set(caps, "vpmc.fixedWidth", info.fixedWidth);
         VMFeatureCaps_Set(caps, "vpmc.version", info.version);
         for (uint32_t i = 0; i < info.numGenCtrs; i++) {
            if ((info.counters >> i) & 1) {
               VMFeatureCaps_Set(caps, CounterName(false, i).c_str(), 1);
            }
         }
         for (uint32_t j = 0; j < info.numFixedCtrs; j++) {
            if ((info.counters >> (32 + j)) & 1) {
               VMFeatureCaps_Set(caps, CounterName(true, j).c_str(), 1);
            }
         }
      }
   }
   if (svgaList != nullptr) {
      const SVGAFeatureList *node = svgaList;
      // The list is circular: the walk ends on reaching the head again, not at a null pointer.
      // Testing at the bottom lets a list of one record, whose next is itself, be visited once.
      do {
         for (uint32_t i = 0; i < SVGA_FEATURE_COUNT; i++) {
            uint32_t v = SVGAFeature_Get(&node->features, i);
            if (SVGAFeature_MinHwVersion(i) <= hw && v != 0) {
               char name[96];
               // The record id makes the group, as in "svga3*" before the feature name. In one
               // shared group the larger value would win and mix the features of different
               // records.
               Str_Snprintf(name, sizeof name, "svga%u*%s", node->id, SVGAFeature_Name(i));
               VMFeatureCaps_Set(caps, name, v);
            }
         }
         node = node->next;
      } while (node != svgaList);
   }
}

// Reads the listed MSRs on each CPU into perCpu and reduces them to the one row of combined, which
// the caller owns. numCpus must be at least 1, since row 0 of perCpu is copied below.
static MSRCache *HostMSRs(uint32_t numCpus, MSRCacheReader readMsrs, bool logged)
{
   uint32_t count;
   const uint32_t *list = MSRCache_GetVMFeatureList(&count);
   MSRCache *combined = MSRCache_New(1, count, list);
   MSRCache *perCpu = MSRCache_New(numCpus, count, list);
   if (combined == nullptr || perCpu == nullptr) {
      MSRCache_Free(combined);
      MSRCache_Free(perCpu);
      return nullptr;
   }
   MSRCache_Fill(perCpu, numCpus, readMsrs);
   // Both combiners run without a vendor check. The fixed assignments that follow must stay after
   // them, so that they have the last word on their registers.
   MSRCache_CombineIntelVT(combined, perCpu);
   MSRCache_CombineAMD(combined, perCpu);
   // MSR 0xce gets one constant in the per-CPU rows and in the combined row, replacing what was
   // read. Writing it to both also keeps it out of the differences logged below.
   for (uint32_t cpu = 0; cpu < numCpus; cpu++) {
      MSRCache_Set(perCpu, 0xce, cpu, 0x80000000ull);
   }
   MSRCache_Set(combined, 0xce, 0, 0x80000000ull);
   // These two are taken from CPU 0 rather than from the combination, and must be copied before
   // perCpu is freed.
   MSRCache_Set(combined, 0x10a, 0, MSRCache_Get(perCpu, 0x10a, 0));
   MSRCache_Set(combined, 0x122, 0, MSRCache_Get(perCpu, 0x122, 0));
   // Prints the combined value of each MSR and then only the CPUs that differ from it, so a
   // uniform host logs one line per MSR.
   if (logged) {
      for (uint32_t i = 0; i < count; i++) {
         uint64_t common = MSRCache_Get(combined, list[i], 0);
         Log("Common: MSR %#10x = %#18lx\n", list[i], (unsigned long)common);
         for (uint32_t cpu = 0; cpu < numCpus; cpu++) {
            uint64_t v = MSRCache_Get(perCpu, list[i], cpu);
            if (v != common) {
               Log("CPU[%d]: MSR %#10x = %#18lx\n", (int)cpu, list[i], (unsigned long)v);
            }
         }
      }
   }
   MSRCache_Free(perCpu);
   return combined;
}

MSRCache *VMFeature_GetHostMSRs(uint32_t numCpus, MSRCacheReader readMsrs)
{
   return HostMSRs(numCpus, readMsrs, false);
}

MSRCache *VMFeature_GetHostMSRsLogged(uint32_t numCpus, MSRCacheReader readMsrs)
{
   return HostMSRs(numCpus, readMsrs, true);
}

// Reads each field, passes it through the masks and writes it back in place. A mask set's default
// text takes effect only when the set has at least one entry, because an empty set returns early.
void VMFeature_ApplyMasksToCpuid(CpuidInfo *cpuid, const VMFeatureMasks *masks)
{
   if (VMFeatureMasks_Count(masks) == 0) {
      return;
   }
   CpuidFieldWalk([&](const VMFeatureCpuidField *f) {
      uint64_t v = VMFeatureMasks_Apply(f->name, VMFeatureCpuidField_Read(f, cpuid), masks);
      VMFeatureCpuidField_Write(f, cpuid, static_cast<uint32_t>(v));
   });
}

// Builds a temporary mask set from reference: a non-zero field becomes a cap at its value, and the
// "Max:0" default covers the fields that are 0 in reference and so get no entry.
void VMFeature_RestrictCpuid(CpuidInfo *cpuid, const CpuidInfo *reference)
{
   VMFeatureMasks *masks = VMFeatureMasks_New();
   VMFeatureMasks_SetDefault(masks, "Max:0");
   CpuidFieldWalk([&](const VMFeatureCpuidField *f) {
      uint32_t v = VMFeatureCpuidField_Read(f, reference);
      if (v != 0) {
         // Excluded fields are given the reference's value outright instead of a cap. They are
         // fields that the requirement and capability walks skip.
         VMFeatureMasks_Set(masks, f->name, f->excluded ? VMFEATURE_MASK_VAL : VMFEATURE_MASK_MAX,
                            v);
      }
   });
   VMFeature_ApplyMasksToCpuid(cpuid, masks);
   VMFeatureMasks_Free(masks);
}

/* The baseline's MSR rows after the masks: a row whose masked presence
 * differs from its bits gets its bits cleared or set to match. */
static void MaskMSRs(MSRCache *msrs, const VMFeatureMasks *masks)
{
   uint32_t hw = VMFeature_CapsMaxHwVersion();
   for (const VMFeatureVTBit &row : vmFeatureVTBits) {
      bool present = VMFeature_VTBitPresent(&row, msrs, hw);
      bool r = VMFeatureMasks_Apply(row.name, present, masks) != 0;
      // Leaving the MSR alone when nothing changes matters for masks of several bits: a partly set
      // group counts as present and would otherwise be filled up.
      if (present == r) {
         continue;
      }
      uint64_t v = MSRCache_Get(msrs, row.msr, 0);
      // Bits are cleared to hide a normal feature (r 0, inverted 0) or to show an inverted one (r
      // 1, inverted 1), and set in the two other cases. The value was read afresh, so changes made
      // by earlier rows to the same MSR are kept.
      v = r == (row.inverted != 0) ? (v & ~row.mask) : (v | row.mask);
      MSRCache_Set(msrs, row.msr, 0, v);
   }
}

// Treats each available counter as a feature of value 1 and drops it when the masks turn that into
// 0. Bit 33, for example, is fixed counter 1. Bits for counters the CPU lacks may remain set;
// VMFeature_GetPMCInfo removes them later.
static uint64_t MaskCounters(uint64_t available, const VMFeatureMasks *masks)
{
   uint64_t out = available;
   for (uint32_t i = 0; i < 64; i++) {
      uint64_t bit = 1ull << i;
      if ((available & bit) == 0) {
         continue;
      }
      std::string name = CounterName(i >= 32, i % 32);
      if (VMFeatureMasks_Apply(name.c_str(), 1, masks) == 0) {
         out &= ~bit;
      }
   }
   return out;
}

void VMFeature_ApplyMasksToSvga(SVGAFeatureList *list, const VMFeatureMasks *masks, bool limit)
{
   if (list == nullptr || VMFeatureMasks_Count(masks) == 0) {
      return;
   }
   SVGAFeatureList *node = list;
   do {
      // Masks are looked up by the plain feature name, without a record id, so one mask entry acts
      // on every record of the circular list.
      for (uint32_t i = 0; i < SVGA_FEATURE_COUNT; i++) {
         uint32_t v = SVGAFeature_Get(&node->features, i);
         uint64_t r = limit ? VMFeatureMasks_Limit(SVGAFeature_Name(i), v, masks)
                            : VMFeatureMasks_Apply(SVGAFeature_Name(i), v, masks);
         if (r != v) {
            SVGAFeature_Set(&node->features, i, static_cast<uint32_t>(r));
         }
      }
      node = node->next;
   } while (node != list);
}

// Collects the host data once, then keeps two versions: the plain one becomes hostCaps, and
// adjusted, masked copies become the baseline in evcCaps. Comparing the two shows whether the
// masks ask for more than the host has. evcCaps must be initialised, because its name context is
// used for the other sets too.
void VMFeature_GetHostCaps(uint32_t numCpus, bool usePMCs, CpuidReader readCpuid,
                           MSRCacheReader readMsrs, VMFeatureCountersInUseFn countersInUse,
                           VMFeatureGetSvgaFn getSvga, const VMFeatureMasks *evcMasks,
                           VMFeatureCaps *evcCaps)
{
   CpuidInfo *recs = CpuidInfo_Collect(numCpus, readCpuid);
   if (recs == nullptr) {
      return;
   }
   CpuidInfo *cpuid = CpuidInfo_Common(recs, numCpus);
   CpuidInfo_FreeArray(recs, numCpus);
   if (cpuid == nullptr) {
      return;
   }
   // countersInUse reports the busy counters, so its complement is what can be offered. A value of
   // 0 makes the counter bitmap empty and leaves out the "vpmc." capabilities.
   uint64_t available = usePMCs && countersInUse != nullptr ? ~countersInUse() : 0;
   MSRCache *msrs = VMFeature_GetHostMSRs(numCpus, readMsrs);
   if (msrs == nullptr) {
      CpuidInfo_Free(cpuid);
      return;
   }
   SVGAFeatureList *svga = nullptr;
   if (getSvga != nullptr) {
      getSvga(&svga);
   }

   // The adjustments work on copies so that cpuid and msrs still describe the unaltered host when
   // hostCaps is built. The MSR adjustment is given the plain cpuid, not the adjusted one.
   CpuidInfo *adjusted = CpuidInfo_Copy(cpuid);
   CpuidInfo_AdjustToVT(adjusted, msrs);
   CpuidInfo *evcCpuid = CpuidInfo_AddPlatformFeatures(adjusted);
   CpuidInfo_Free(adjusted);
   MSRCache *evcMsrs = MSRCache_Copy(msrs);
   VMFeature_AdjustArchCapabilities(evcMsrs, cpuid);
   uint64_t evcAvailable = available;
   SVGAFeatureList *evcSvga = SVGAFeatureList_Copy(svga);

   // The masks must be applied before VMFeature_CapsFromHost turns the copies into capabilities,
   // since it applies no masks itself.
   VMFeature_ApplyMasksToCpuid(evcCpuid, evcMasks);
   MaskMSRs(evcMsrs, evcMasks);
   evcAvailable = MaskCounters(evcAvailable, evcMasks);
   VMFeature_ApplyMasksToSvga(evcSvga, evcMasks, false);

   VMFeatureCaps hostCaps;
   // Name ids mean something only within one context, so the sets compared below share the names
   // of evcCaps.
   VMFeatureCaps_Init(&hostCaps, evcCaps->names);
   VMFeature_CapsFromHost(cpuid, msrs, &available, svga, &hostCaps);
   VMFeature_CapsFromHost(evcCpuid, evcMsrs, &evcAvailable, evcSvga, evcCaps);

   VMFeatureCaps missing;
   VMFeatureCaps_Init(&missing, evcCaps->names);
   // TRUE means nothing is missing, so this branch is the failure: for instance a mask that gives
   // a feature the value 1 where the host has 0.
   if (!VMFeatureCaps_Missing(&hostCaps, evcCaps, &missing)) {
      Log("VMFeature_GetHostCaps: hostCaps:\n");
      VMFeatureCaps_LogFound(&hostCaps);
      Log("VMFeature_GetHostCaps: evcCaps:\n");
      VMFeatureCaps_LogFound(evcCaps);
      Log("VMFeature_GetHostCaps: EVC masks require features not available.\n");
      VMFeatureCaps_LogFound(&missing);
      // A baseline the host can't fulfil is dropped as a whole, not trimmed. This also discards
      // anything evcCaps held before the call.
      VMFeatureCaps_Reset(evcCaps);
   }
   VMFeatureCaps_Destroy(&missing);
   VMFeatureCaps_Destroy(&hostCaps);
   SVGAFeatureList_Free(&evcSvga);
   SVGAFeatureList_Free(&svga);
   MSRCache_Free(evcMsrs);
   MSRCache_Free(msrs);
   CpuidInfo_Free(evcCpuid);
   CpuidInfo_Free(cpuid);
}
