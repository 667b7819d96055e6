/*
 * MSR cache rows and the rules that combine the CPUs' rows into one.  The
 * combined row must describe only what every CPU allows, so controls that
 * may be 1 are AND-ed, controls that must be 1 are OR-ed, and a contradiction
 * between the two marks the combined row invalid.
 */
#include "msrCache/msrCache.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "cpuidInfo/cpuidInfo.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

struct MSRCache {
   uint32_t numRows;
   uint32_t numMSRs;
   uint32_t *list;
   uint64_t **rows;
};

namespace {

enum : uint32_t {
   kFeatureControl = 0x3a,
   kRazBasic = 0x480,
   kPinBased = 0x481,
   kProcBased = 0x482,
   kExitCtls = 0x483,
   kEntryCtls = 0x484,
   kRazMisc = 0x485,
   kCr0Fixed0 = 0x486,
   kCr0Fixed1 = 0x487,
   kCr4Fixed0 = 0x488,
   kCr4Fixed1 = 0x489,
   kVmcsEnum = 0x48a,
   kProcBased2 = 0x48b,
   kEptVpidCap = 0x48c,
   kTruePinBased = 0x48d,
   kTrueProcBased = 0x48e,
   kTrueExit = 0x48f,
   kTrueEntry = 0x490,
   kVmFunc = 0x491,
   kProcBased3 = 0x492,
   kExitCtls2 = 0x493,
   kAmdVmCr = 0xc0010114,
   kArchCapabilities = 0x10a,
};

const uint32_t kVMFeatureList[] = {
   0x3a,  0x480, 0x481, 0x482, 0x483, 0x484, 0x485, 0x486, 0x487,
   0x488, 0x489, 0x48a, 0x48b, 0x48c, 0x48d, 0x48e, 0x48f, 0x490,
   0x491, 0x492, 0x493, 0xc0010114, 0xce, 0x10a, 0x122,
};
/* The Intel list is the head of the feature list, the AMD one follows it. */
const uint32_t kIntelVTCount = 21;
const uint32_t kFeatureCount = sizeof kVMFeatureList / sizeof kVMFeatureList[0];

int Column(const MSRCache *cache, uint32_t msr)
{
   for (uint32_t i = 0; i < cache->numMSRs; i++) {
      if (cache->list[i] == msr) {
         return (int)i;
      }
   }
   return -1;
}

uint64_t Bits(uint64_t value, unsigned lo, unsigned hi)
{
   uint64_t mask = (hi - lo == 63) ? ~0ULL : ((1ULL << (hi - lo + 1)) - 1);
   return (value >> lo) & mask;
}

uint64_t Mask(unsigned lo, unsigned hi)
{
   return Bits(~0ULL, 0, hi - lo) << lo;
}

/* Per-CPU folding over rows 0..n-1 of one MSR. */
class Folder {
public:
   Folder(MSRCache *combined, const MSRCache *perCpu) : out_(combined), in_(perCpu) {}

   uint32_t NumCpus() const { return in_->numRows; }
   uint64_t Cpu(uint32_t msr, uint32_t cpu) const { return MSRCache_Get(in_, msr, cpu); }
   uint64_t Out(uint32_t msr) const { return MSRCache_Get(out_, msr, 0); }
   void Put(uint32_t msr, uint64_t value) { MSRCache_Set(out_, msr, 0, value); }
   void Invalidate() { Put(kRazBasic, MSRCACHE_INVALID_VT); }

   uint64_t And(uint32_t msr) const
   {
      uint64_t v = ~0ULL;
      for (uint32_t c = 0; c < NumCpus(); c++) {
         v &= Cpu(msr, c);
      }
      return v;
   }

   uint64_t Or(uint32_t msr) const
   {
      uint64_t v = 0;
      for (uint32_t c = 0; c < NumCpus(); c++) {
         v |= Cpu(msr, c);
      }
      return v;
   }

   /* The smallest value of bits lo..hi, placed back at lo. */
   uint64_t MinField(uint32_t msr, unsigned lo, unsigned hi) const
   {
      uint64_t v = Bits(Cpu(msr, 0), lo, hi);
      for (uint32_t c = 1; c < NumCpus(); c++) {
         v = std::min(v, Bits(Cpu(msr, c), lo, hi));
      }
      return v << lo;
   }

   void Control(uint32_t msr)
   {
      uint64_t allowed0 = Or(msr) & 0xffffffffULL;
      uint64_t allowed1 = And(msr) >> 32;
      Put(msr, (allowed1 << 32) | allowed0);
      if ((allowed0 & ~allowed1) != 0) {
         Invalidate();
      }
   }

   void FixedPair(uint32_t fixed0, uint32_t fixed1)
   {
      uint64_t must = Or(fixed0);
      uint64_t may = And(fixed1);
      Put(fixed0, must);
      Put(fixed1, may);
      if ((must & ~may) != 0) {
         Invalidate();
      }
   }

   void RazBasic()
   {
      uint64_t v = Cpu(kRazBasic, 0);
      const uint64_t identity = Mask(0, 31) | Mask(32, 44) | Mask(50, 53);
      const uint64_t andBits = (1ULL << 49) | (1ULL << 54) | (1ULL << 55) | (1ULL << 56);
      for (uint32_t c = 1; c < NumCpus(); c++) {
         uint64_t other = Cpu(kRazBasic, c);
         if (((v ^ other) & identity) != 0) {
            v = MSRCACHE_INVALID_VT;
            break;
         }
         v |= other & (1ULL << 48);
         v &= other | ~andBits;
      }
      Put(kRazBasic, v);
   }

   void RazMisc()
   {
      uint64_t cpu0 = Cpu(kRazMisc, 0);
      uint64_t v = (cpu0 & (Mask(0, 4) | Mask(32, 63))) |
                   (And(kRazMisc) & (Mask(5, 15) | Mask(28, 31))) |
                   MinField(kRazMisc, 16, 24) | MinField(kRazMisc, 25, 27);
      Put(kRazMisc, v);
      for (uint32_t c = 1; c < NumCpus(); c++) {
         if (Bits(Cpu(kRazMisc, c), 32, 63) != Bits(cpu0, 32, 63)) {
            Invalidate();
            break;
         }
      }
   }

   void VmcsEnum()
   {
      Put(kVmcsEnum, (Cpu(kVmcsEnum, 0) & ~Mask(1, 9)) | MinField(kVmcsEnum, 1, 9));
   }

private:
   MSRCache *out_;
   const MSRCache *in_;
};

bool Allows(uint64_t control, unsigned bit)
{
   return (control >> bit) & 1;
}

struct SteppingRange {
   uint32_t model;
   uint32_t steppingMask;   /* bit s set: stepping s; all ones: any */
};

/* Family 6 parts that predict returns from the alternate predictor. */
const SteppingRange kRrsbaModels[] = {
   {0x55, (1u << 5) | (1u << 6) | (1u << 7) | (1u << 10)},
   {0x8e, (1u << 10) | (1u << 12)},
   {0x9e, (1u << 10) | (1u << 11) | (1u << 12) | (1u << 13)},
   {0x97, ~0u}, {0x9a, ~0u}, {0x7e, ~0u}, {0x8a, ~0u},
   {0xa5, ~0u}, {0xa6, ~0u}, {0xa7, ~0u},
};

}  // namespace

extern "C" {

MSRCache *MSRCache_New(uint32_t numRows, uint32_t numMSRs, const uint32_t *list)
{
   if (numRows == 0 || numMSRs == 0 || list == nullptr) {
      return nullptr;
   }
   MSRCache *cache = static_cast<MSRCache *>(Util_SafeCalloc(1, sizeof *cache));
   cache->numRows = numRows;
   cache->numMSRs = numMSRs;
   cache->list = static_cast<uint32_t *>(Util_SafeMalloc(numMSRs * sizeof(uint32_t)));
   memcpy(cache->list, list, numMSRs * sizeof(uint32_t));
   cache->rows = static_cast<uint64_t **>(Util_SafeCalloc(numRows, sizeof(uint64_t *)));
   for (uint32_t r = 0; r < numRows; r++) {
      cache->rows[r] = static_cast<uint64_t *>(Util_SafeCalloc(numMSRs, sizeof(uint64_t)));
   }
   return cache;
}

void MSRCache_Free(MSRCache *cache)
{
   if (cache == nullptr) {
      return;
   }
   for (uint32_t r = 0; r < cache->numRows; r++) {
      free(cache->rows[r]);
   }
   free(cache->rows);
   free(cache->list);
   free(cache);
}

MSRCache *MSRCache_Copy(const MSRCache *cache)
{
   if (cache == nullptr) {
      return nullptr;
   }
   MSRCache *copy = MSRCache_New(cache->numRows, cache->numMSRs, cache->list);
   for (uint32_t r = 0; r < cache->numRows; r++) {
      memcpy(copy->rows[r], cache->rows[r], cache->numMSRs * sizeof(uint64_t));
   }
   return copy;
}

uint32_t MSRCache_NumRows(const MSRCache *cache) { return cache ? cache->numRows : 0; }
uint32_t MSRCache_NumMSRs(const MSRCache *cache) { return cache ? cache->numMSRs : 0; }
const uint32_t *MSRCache_GetList(const MSRCache *cache) { return cache ? cache->list : nullptr; }

uint64_t MSRCache_Get(const MSRCache *cache, uint32_t msr, uint32_t row)
{
   if (cache == nullptr || row >= cache->numRows) {
      return 0;
   }
   int col = Column(cache, msr);
   return col < 0 ? 0 : cache->rows[row][col];
}

void MSRCache_Set(MSRCache *cache, uint32_t msr, uint32_t row, uint64_t value)
{
   int col = Column(cache, msr);
   if (col < 0 || row >= cache->numRows) {
      NOT_REACHED();
   }
   cache->rows[row][col] = value;
}

void MSRCache_Fill(MSRCache *cache, uint32_t numCpus, MSRCacheReader reader)
{
   if (cache == nullptr || numCpus == 0) {
      return;
   }
   size_t size = sizeof(MSRQuery) + (size_t)numCpus * sizeof(MSRQueryCpu);
   MSRQuery *query = static_cast<MSRQuery *>(Util_SafeMalloc(size));
   uint32_t rows = std::min(numCpus, cache->numRows);
   for (uint32_t i = 0; i < cache->numMSRs; i++) {
      memset(query, 0, size);
      query->msrNum = cache->list[i];
      query->numCpus = numCpus;
      bool ok = reader(query);
      for (uint32_t c = 0; c < rows; c++) {
         cache->rows[c][i] = ok ? query->cpu[c].value : 0;
      }
   }
   free(query);
}

bool MSRCache_CombineIntelVT(MSRCache *combined, const MSRCache *perCpu)
{
   Folder f(combined, perCpu);
   f.Put(kFeatureControl, f.And(kFeatureControl));
   f.RazBasic();
   for (uint32_t msr : {kPinBased, kProcBased, kExitCtls, kEntryCtls}) {
      f.Control(msr);
   }
   f.RazMisc();
   f.FixedPair(kCr0Fixed0, kCr0Fixed1);
   f.FixedPair(kCr4Fixed0, kCr4Fixed1);

   uint64_t proc = f.Out(kProcBased);
   if (Allows(proc, 63)) {
      f.Control(kProcBased2);
   } else {
      f.Put(kProcBased2, 0);
   }
   f.Put(kProcBased3, Allows(proc, 49) ? f.And(kProcBased3) : 0);
   f.VmcsEnum();

   uint64_t proc2 = f.Out(kProcBased2);
   f.Put(kEptVpidCap, Allows(proc2, 33) || Allows(proc2, 37) ? f.And(kEptVpidCap) : 0);

   bool trueCtls = Allows(f.Out(kRazBasic), 55);
   for (uint32_t msr : {kTruePinBased, kTrueProcBased, kTrueExit, kTrueEntry}) {
      if (trueCtls) {
         f.Control(msr);
      } else {
         f.Put(msr, 0);
      }
   }
   f.Put(kVmFunc, Allows(proc2, 45) ? f.And(kVmFunc) : 0);
   f.Put(kExitCtls2, Allows(f.Out(kExitCtls), 63) ? f.And(kExitCtls2) : 0);
   return MSRCache_IsValidVT(combined, 0);
}

bool MSRCache_CombineAMD(MSRCache *combined, const MSRCache *perCpu)
{
   MSRCache_Set(combined, kAmdVmCr, 0, MSRCache_Get(perCpu, kAmdVmCr, 0));
   return true;
}

bool MSRCache_IsValidVT(const MSRCache *cache, uint32_t row)
{
   return MSRCache_Get(cache, kRazBasic, row) != MSRCACHE_INVALID_VT;
}

const uint32_t *MSRCache_GetIntelVTList(uint32_t *count)
{
   *count = kIntelVTCount;
   return kVMFeatureList;
}

const uint32_t *MSRCache_GetAMDList(uint32_t *count)
{
   *count = 1;
   return &kVMFeatureList[kIntelVTCount];
}

const uint32_t *MSRCache_GetVMFeatureList(uint32_t *count)
{
   *count = kFeatureCount;
   return kVMFeatureList;
}

void VMFeature_AdjustArchCapabilities(MSRCache *msrs, const CpuidInfo *cpuid)
{
   const uint64_t rsba = 1ULL << 2;
   const uint64_t rrsba = 1ULL << 19;
   uint64_t caps = MSRCache_Get(msrs, kArchCapabilities, 0);
   if (!((CpuidInfo_GetReg(cpuid, 7, 0, CPUID_REG_EDX) >> 29) & 1)) {
      MSRCache_Set(msrs, kArchCapabilities, 0, caps | rsba);
      return;
   }
   if ((caps & rsba) != 0) {
      return;
   }
   uint32_t eax = CpuidInfo_GetReg(cpuid, 1, 0, CPUID_REG_EAX);
   uint32_t family = (eax >> 8) & 0xf;
   uint32_t model = ((eax >> 4) & 0xf) | (((eax >> 16) & 0xf) << 4);
   uint32_t stepping = eax & 0xf;
   bool listed = false;
   if (family == 6) {
      for (const SteppingRange &r : kRrsbaModels) {
         listed = listed || (r.model == model && ((r.steppingMask >> stepping) & 1));
      }
   }
   if (listed) {
      MSRCache_Set(msrs, kArchCapabilities, 0, caps | rrsba);
   }
}

}  // extern "C"
