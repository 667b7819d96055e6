/*
 * The adjustment of a CPUID record to the host's virtualization support: it
 * reads the VMX capability MSRs through the MSR cache, which stands on the
 * CPUID records (its entries are keyed by them), so this module stands above
 * both.
 */
#include "cpuidVT/cpuidVT.h"

#include <stdint.h>

#include "cpuidInfo/cpuidInfo.h"
#include "msrCache/msrCache.h"

namespace {

/* The virtualization MSRs allow the hardware-assisted mode on Intel. */
bool RazUsable(const CpuidInfo *rec, const MSRCache *msrs)
{
   auto msr = [msrs](uint32_t num) { return MSRCache_Get(msrs, num, 0); };
   auto lo = [&](uint32_t num) { return (uint32_t)msr(num); };
   auto hi = [&](uint32_t num) { return (uint32_t)(msr(num) >> 32); };
   auto all = [](uint64_t v, uint64_t bits) { return (v & bits) == bits; };
   uint64_t basic = msr(0x480);
   return CpuidInfo_TestBit(rec, 1, 0, CPUID_REG_ECX, 5) &&
          all(basic, (1ULL << 54) | (1ULL << 55)) && !((basic >> 48) & 1) &&
          lo(0x487) == 0xffffffffu &&
          (msr(0x486) & ~((1ULL << 0) | (1ULL << 5) | (1ULL << 31))) == 0 &&
          (msr(0x488) & ~(1ULL << 13)) == 0 &&
          all(msr(0x489), 0x27ff) &&
          all(msr(0x48c), 0xf0106114041ULL) &&
          (msr(0x485) & 0x1fc0000) != 0 &&
          all(hi(0x48b), 0x6e) &&
          all(hi(0x48d), 0x3f) &&
          (lo(0x48e) & 0xfbff9e8du) == 0 &&
          (lo(0x48d) & 0xffffffe9u) == 0 &&
          (lo(0x48b) & (0xffffff00u | 0x5du)) == 0 &&
          all(hi(0x48e), 0xbff9fffeu);
}

bool SvmUsable(const CpuidInfo *rec)
{
   return CpuidInfo_TestBit(rec, 0x80000001, 0, CPUID_REG_ECX, 2) &&
          CpuidInfo_GetReg(rec, 0x8000000a, 0, CPUID_REG_EBX) > 3 &&
          CpuidInfo_TestBit(rec, 0x8000000a, 0, CPUID_REG_EDX, 0);
}

}  // namespace

extern "C" {

void CpuidInfo_AdjustToVT(CpuidInfo *rec, const MSRCache *msrs)
{
   bool raz = RazUsable(rec, msrs);
   bool svm = SvmUsable(rec);
   if (!raz) {
      CpuidInfo_ClearBits(rec, 1, 0, CPUID_REG_ECX, 1u << 5);
   }
   if (!svm) {
      CpuidInfo_ClearBits(rec, 0x80000001, 0, CPUID_REG_ECX, 1u << 2);
      CpuidInfo_ClearBits(rec, 0x8000000a, 0, CPUID_REG_EDX, 0x000a00edu);
   }
   CpuidInfo_FixupXSAVE(rec);
}

}  // extern "C"
