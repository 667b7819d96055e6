/*
 * Host CPUID collection and the records derived from it: the common record
 * of all CPUs, the adjustment to XSAVE, and the features the virtual
 * platform always adds.  Also the mask texts.  The adjustment to the
 * virtualization MSRs is in cpuidVT.cc.
 *
 * Collection trusts nothing a reader returns beyond what it can check: every
 * answer after the first must name a CPU the first answer named, and the
 * number of leaves and sub-leaves read is bounded.
 */
#include "cpuidInfo/cpuidInfo.h"
#include "cpuidInfo/cpuidInfoInt.h"

#include <cpuid.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "log/log.h"
#include "core/safeAlloc.h"

namespace {

using cpuidinfo::Bit;
using cpuidinfo::Clear;
using cpuidinfo::Reg;

const uint32_t kMaxLeavesPerRange = 49;
const uint32_t kMaxSubleaf = 20;

void Add(CpuidInfo *rec, uint32_t leaf, uint32_t subleaf, CpuidReg reg, uint32_t bits)
{
   CpuidInfo_LookupOrAdd(rec, leaf, subleaf)->regs[reg] |= bits;
}

uint32_t Model(const CpuidInfo *rec)
{
   uint32_t eax = Reg(rec, 1, 0, CPUID_REG_EAX);
   return ((eax >> 4) & 0xf) | (((eax >> 16) & 0xf) << 4);
}

struct CpuState {
   uint64_t id = 0;
   uint32_t highest = 0;
   uint32_t limit = 0;
   uint64_t savedXcr0 = 0;
};

/* The highest sub-leaf to read for this CPU after seeing sub-leaf s. */
void UpdateLimit(uint32_t leaf, uint32_t s, const uint32_t *r, CpuState *cpu)
{
   const uint32_t eax = r[CPUID_REG_EAX], ebx = r[CPUID_REG_EBX];
   const uint32_t ecx = r[CPUID_REG_ECX], edx = r[CPUID_REG_EDX];
   const uint32_t more = std::min(s + 1, kMaxSubleaf);
   switch (leaf) {
   case 0x4:
   case 0x8000001d:
      if ((eax & 0x1f) != 0) {
         cpu->limit = more;
      }
      break;
   case 0x7: case 0x14: case 0x18: case 0x1d: case 0x20: case 0x21: case 0x23:
      if (s == 0) {
         cpu->limit = std::min(eax, kMaxSubleaf);
      }
      break;
   case 0x17:
      if (s == 0) {
         cpu->limit = std::min(eax & 0x7fffffffu, kMaxSubleaf);
      }
      break;
   case 0xb: case 0x1f: case 0x80000026:
      if (ebx != 0) {
         cpu->limit = more;
      }
      break;
   case 0xd:
      if (s == 0) {
         cpu->savedXcr0 = ((uint64_t)edx << 32) | eax;
         cpu->limit = 1;
      } else if (s == 1) {
         uint64_t bits = cpu->savedXcr0 | ((uint64_t)edx << 32) | ecx;
         cpu->limit = bits == 0 ? 0 : 63 - __builtin_clzll(bits);
      }
      break;
   case 0xf:
      cpu->limit = 1;
      break;
   case 0x10:
   case 0x80000020:
      cpu->limit = 3;
      break;
   case 0x12:
      if (s < 3 || (eax & 0xf) != 0) {
         cpu->limit = more;
      }
      break;
   case 0x1b:
      if ((eax & 0xfff) != 0) {
         cpu->limit = more;
      }
      break;
   default:
      break;
   }
}

class Collector {
public:
   Collector(uint32_t numCpus, CpuidReader reader)
      : n_(numCpus), reader_(reader), cpus_(numCpus)
   {
      size_t size = sizeof(CpuidQuery) + (size_t)n_ * sizeof(CpuidQueryResult);
      query_ = static_cast<CpuidQuery *>(Util_SafeCalloc(1, size));
      querySize_ = size;
      recs_ = static_cast<CpuidInfo *>(Util_SafeCalloc(n_, sizeof(CpuidInfo)));
   }

   ~Collector()
   {
      free(query_);
      if (recs_ != nullptr) {
         CpuidInfo_FreeArray(recs_, n_);
      }
   }

   CpuidInfo *Run()
   {
      if (!ReadRange(0)) {
         return nullptr;
      }
      if (Bit(Reg(&recs_[0], 1, 0, CPUID_REG_ECX), 31) && !ReadRange(0x40000000)) {
         return nullptr;
      }
      if (!ReadRange(0x80000000)) {
         return nullptr;
      }
      CheckConsistency();
      CpuidInfo *out = recs_;
      recs_ = nullptr;
      return out;
   }

private:
   bool Query(uint32_t leaf, uint32_t subleaf)
   {
      memset(query_, 0, querySize_);
      query_->leaf = leaf;
      query_->subleaf = subleaf;
      query_->numCpus = n_;
      return reader_(query_) && query_->numCpus == n_;
   }

   int CpuOf(uint64_t id) const
   {
      for (uint32_t i = 0; i < n_; i++) {
         if (cpus_[i].id == id) {
            return (int)i;
         }
      }
      return -1;
   }

   /* The first answer fixes which identifier belongs to which record; an
    * identifier given twice would leave a record unfilled. */
   bool TakeIdentifiers()
   {
      for (uint32_t i = 0; i < n_; i++) {
         for (uint32_t j = 0; j < i; j++) {
            if (query_->cpu[j].id == query_->cpu[i].id) {
               return false;
            }
         }
         cpus_[i].id = query_->cpu[i].id;
      }
      identified_ = true;
      return true;
   }

   bool ReadLeaf(uint32_t base, uint32_t leaf, uint32_t *highest)
   {
      for (CpuState &c : cpus_) {
         c.limit = 0;
      }
      for (uint32_t s = 0;; s++) {
         if (!Query(leaf, s) || (!identified_ && !TakeIdentifiers())) {
            return false;
         }
         bool more = false;
         for (uint32_t k = 0; k < n_; k++) {
            const CpuidQueryResult &res = query_->cpu[k];
            int i = CpuOf(res.id);
            if (i < 0) {
               return false;
            }
            CpuState &cpu = cpus_[i];
            if (leaf == base) {
               cpu.highest = res.regs[CPUID_REG_EAX];
               *highest = std::max(*highest, cpu.highest);
            }
            if (cpu.highest >= leaf && cpu.limit >= s) {
               CpuidInfo_Set(&recs_[i], leaf, s,
                             ((uint64_t)res.regs[CPUID_REG_EBX] << 32) | res.regs[CPUID_REG_EAX],
                             ((uint64_t)res.regs[CPUID_REG_EDX] << 32) | res.regs[CPUID_REG_ECX]);
            }
            /* A CPU that has stopped stays stopped. */
            if (cpu.limit >= s) {
               UpdateLimit(leaf, s, res.regs, &cpu);
            }
            more = more || cpu.limit >= s + 1;
         }
         if (!more) {
            return true;
         }
      }
   }

   bool ReadRange(uint32_t base)
   {
      uint32_t highest = base;
      for (uint32_t leaf = base;
           leaf - base < kMaxLeavesPerRange && leaf <= highest; leaf++) {
         if (!ReadLeaf(base, leaf, &highest)) {
            return false;
         }
      }
      return true;
   }

   void CheckConsistency()
   {
      static const struct {
         CpuidReg reg;
         unsigned bit;
         uint32_t minLevel;
         const char *what;
      } kChecks[] = {
         {CPUID_REG_EDX, 28, 4, "HTT"},
         {CPUID_REG_ECX, 3, 5, "MWAIT"},
         {CPUID_REG_ECX, 26, 13, "XSAVE"},
      };
      for (uint32_t i = 0; i < n_; i++) {
         CpuidInfo *rec = &recs_[i];
         uint32_t levels = Reg(rec, 0, 0, CPUID_REG_EAX);
         for (const auto &c : kChecks) {
            if (Bit(Reg(rec, 1, 0, c.reg), c.bit) && levels < c.minLevel) {
               Log("Inconsistent CPUID: Removing %s for cpu %d\n", c.what, (int)i);
               Clear(rec, 1, 0, c.reg, 1u << c.bit);
            }
         }
      }
   }

   uint32_t n_;
   CpuidReader reader_;
   std::vector<CpuState> cpus_;
   CpuidQuery *query_ = nullptr;
   size_t querySize_ = 0;
   CpuidInfo *recs_ = nullptr;
   bool identified_ = false;
};

bool IsMaskChar(char c)
{
   return c != '\0' && strchr("-01FHRTX", toupper((unsigned char)c)) != nullptr;
}

/* The next mask character at or after p, or NULL at the end of the text. */
const char *NextMaskChar(const char *p)
{
   while (*p != '\0' && !IsMaskChar(*p)) {
      p++;
   }
   return *p == '\0' ? nullptr : p;
}

}  // namespace

extern "C" {

bool CpuidInfo_AnswerQuery(const CpuidInfo *rec, CpuidQuery *query)
{
   const CpuidLeafEntry *e = CpuidInfo_Lookup(rec, query->leaf, query->subleaf);
   for (uint32_t i = 0; i < query->numCpus; i++) {
      query->cpu[i].id = i;
      for (int r = 0; r < 4; r++) {
         query->cpu[i].regs[r] = e == nullptr ? 0 : e->regs[r];
      }
   }
   return true;
}

bool CpuidInfo_ReadCurrentCpu(CpuidQuery *query)
{
   if (query->numCpus != 1) {
      return false;
   }
   unsigned eax, ebx, ecx, edx;
   __cpuid_count(query->leaf, query->subleaf, eax, ebx, ecx, edx);
   query->cpu[0].id = 0;
   query->cpu[0].regs[CPUID_REG_EAX] = eax;
   query->cpu[0].regs[CPUID_REG_EBX] = ebx;
   query->cpu[0].regs[CPUID_REG_ECX] = ecx;
   query->cpu[0].regs[CPUID_REG_EDX] = edx;
   return true;
}

CpuidInfo *CpuidInfo_Collect(uint32_t numCpus, CpuidReader reader)
{
   if (numCpus == 0 || reader == nullptr) {
      return nullptr;
   }
   Collector c(numCpus, reader);
   return c.Run();
}

bool CpuidInfo_CollectOne(CpuidInfo *rec, CpuidReader reader)
{
   if (rec == nullptr) {
      return false;
   }
   CpuidInfo *one = CpuidInfo_Collect(1, reader);
   if (one == nullptr) {
      return false;
   }
   if (rec->extra != CPUIDINFO_EXTRA_FLAT) {
      free(rec->extra);
   }
   *rec = *one;
   free(one);
   return true;
}

void CpuidInfo_FreeArray(CpuidInfo *recs, uint32_t numCpus)
{
   if (recs == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < numCpus; i++) {
      if (recs[i].extra != CPUIDINFO_EXTRA_FLAT) {
         free(recs[i].extra);
      }
   }
   free(recs);
}

CpuidInfo *CpuidInfo_Common(const CpuidInfo *recs, uint32_t numCpus)
{
   if (recs == nullptr || numCpus == 0) {
      return nullptr;
   }
   uint32_t base = 0;
   for (uint32_t i = 1; i < numCpus; i++) {
      uint32_t m = Model(&recs[i]), bm = Model(&recs[base]);
      uint32_t st = Reg(&recs[i], 1, 0, CPUID_REG_EAX) & 0xf;
      uint32_t bst = Reg(&recs[base], 1, 0, CPUID_REG_EAX) & 0xf;
      if (m < bm || (m == bm && st < bst)) {
         base = i;
      }
   }
   auto andOver = [&](uint32_t leaf, CpuidReg reg) {
      uint32_t v = ~0u;
      for (uint32_t i = 0; i < numCpus; i++) {
         v &= Reg(&recs[i], leaf, 0, reg);
      }
      return v;
   };
   CpuidInfo *out = CpuidInfo_Copy(&recs[base]);
   CpuidLeafEntry *l1 = CpuidInfo_LookupOrAdd(out, 1, 0);
   l1->regs[CPUID_REG_ECX] = andOver(1, CPUID_REG_ECX);
   l1->regs[CPUID_REG_EDX] = andOver(1, CPUID_REG_EDX);

   uint32_t ext = Reg(&recs[base], 0x80000000, 0, CPUID_REG_EAX);
   if (ext > 0x80000000) {
      CpuidLeafEntry *e = CpuidInfo_LookupOrAdd(out, 0x80000001, 0);
      e->regs[CPUID_REG_ECX] = andOver(0x80000001, CPUID_REG_ECX);
      e->regs[CPUID_REG_EDX] = andOver(0x80000001, CPUID_REG_EDX);
      uint32_t rev0 = Reg(&recs[0], 0x8000000a, 0, CPUID_REG_EAX) & 0xff;
      for (uint32_t i = 1; i < numCpus; i++) {
         if ((Reg(&recs[i], 0x8000000a, 0, CPUID_REG_EAX) & 0xff) != rev0) {
            e->regs[CPUID_REG_ECX] &= ~(1u << 2);
         }
      }
   }
   if (ext > 0x80000007) {
      uint32_t widest = 0;
      for (uint32_t i = 0; i < numCpus; i++) {
         widest = std::max(widest, Reg(&recs[i], 0x80000008, 0, CPUID_REG_EAX) & 0xff);
      }
      CpuidLeafEntry *e = CpuidInfo_LookupOrAdd(out, 0x80000008, 0);
      e->regs[CPUID_REG_EAX] = (e->regs[CPUID_REG_EAX] & ~0xffu) | widest;
   }
   if (ext > 0x80000009) {
      uint32_t asids = ~0u;
      for (uint32_t i = 0; i < numCpus; i++) {
         asids = std::min(asids, Reg(&recs[i], 0x8000000a, 0, CPUID_REG_EBX));
      }
      CpuidLeafEntry *e = CpuidInfo_LookupOrAdd(out, 0x8000000a, 0);
      e->regs[CPUID_REG_EBX] = asids;
      e->regs[CPUID_REG_EDX] = andOver(0x8000000a, CPUID_REG_EDX);
   }
   if (Reg(&recs[base], 0, 0, CPUID_REG_EAX) > 27) {
      CpuidLeafEntry *e = CpuidInfo_LookupOrAdd(out, 0x1c, 0);
      for (int r = 0; r < 4; r++) {
         e->regs[r] = andOver(0x1c, (CpuidReg)r);
      }
   }
   return out;
}

void CpuidInfo_FixupXSAVE(CpuidInfo *rec)
{
   auto has = [rec](uint32_t leaf, uint32_t sub, CpuidReg reg, unsigned bit) {
      return Bit(Reg(rec, leaf, sub, reg), bit);
   };
   const bool xsave = has(1, 0, CPUID_REG_ECX, 26);
   if (!xsave) {
      CpuidInfo_Remove(rec, 0xd, 0);
      CpuidInfo_Remove(rec, 0xd, 1);
      Clear(rec, 1, 0, CPUID_REG_ECX, 1u << 28);
      Clear(rec, 7, 0, CPUID_REG_EDX, 1u << 24);
   }
   const bool avx = has(1, 0, CPUID_REG_ECX, 28);
   if (!avx) {
      Clear(rec, 1, 0, CPUID_REG_ECX, (1u << 12) | (1u << 29));
      Clear(rec, 7, 0, CPUID_REG_EBX, (1u << 5) | (1u << 16));
      Clear(rec, 7, 0, CPUID_REG_ECX, (1u << 9) | (1u << 10));
      Clear(rec, 7, 1, CPUID_REG_EAX, (1u << 4) | (1u << 23));
      Clear(rec, 7, 1, CPUID_REG_EDX, (1u << 4) | (1u << 5));
   }
   const bool avx512f = has(7, 0, CPUID_REG_EBX, 16);
   if (!avx512f) {
      Clear(rec, 7, 0, CPUID_REG_EBX,
            (1u << 17) | (1u << 21) | (1u << 26) | (1u << 27) | (1u << 28) | (1u << 30) |
            (1u << 31));
      Clear(rec, 7, 0, CPUID_REG_EDX, (1u << 2) | (1u << 3) | (1u << 8));
      Clear(rec, 7, 0, CPUID_REG_ECX,
            (1u << 1) | (1u << 6) | (1u << 11) | (1u << 12) | (1u << 14));
      Clear(rec, 7, 1, CPUID_REG_EAX, 1u << 5);
   }
   const bool amxTile = has(7, 0, CPUID_REG_EDX, 24);
   if (!amxTile) {
      Clear(rec, 7, 0, CPUID_REG_EDX, (1u << 22) | (1u << 25));
      CpuidInfo_RemoveRange(rec, 0x1d, 0x1e);
   }

   CpuidLeafEntry *s0 = CpuidInfo_LookupOrAdd(rec, 0xd, 0);
   uint32_t eax = s0->regs[CPUID_REG_EAX] & 0x602ff;
   if (!has(7, 0, CPUID_REG_EBX, 14)) {
      eax &= ~((1u << 3) | (1u << 4));
   }
   if (!has(7, 0, CPUID_REG_ECX, 3)) {
      eax &= ~(1u << 9);
   }
   if (!avx) {
      eax &= ~(1u << 2);
   }
   if (!avx512f) {
      eax &= ~(7u << 5);
   }
   if (!amxTile) {
      eax &= ~(3u << 17);
   }
   s0->regs[CPUID_REG_EAX] = eax;
   s0->regs[CPUID_REG_EDX] = 0;

   CpuidLeafEntry *s1 = CpuidInfo_LookupOrAdd(rec, 0xd, 1);
   s1->regs[CPUID_REG_EDX] = 0;
   if (!Bit(s1->regs[CPUID_REG_EAX], 3)) {
      s1->regs[CPUID_REG_EBX] = 0;
   }
   s1->regs[CPUID_REG_ECX] &= has(7, 0, CPUID_REG_ECX, 7) ? 0x1fd00u : 0x1e500u;

   const uint64_t components = (uint64_t)eax | s1->regs[CPUID_REG_ECX];
   uint32_t size = 576;
   bool xfd = false;
   for (uint32_t i = 2; i <= 62; i++) {
      if (!((components >> i) & 1)) {
         CpuidInfo_Remove(rec, 0xd, i);
         continue;
      }
      const CpuidLeafEntry *c = CpuidInfo_Lookup(rec, 0xd, i);
      if (c == nullptr || c->regs[CPUID_REG_EAX] == 0) {
         continue;
      }
      xfd = xfd || Bit(c->regs[CPUID_REG_ECX], 2);
      if (!Bit(c->regs[CPUID_REG_ECX], 0)) {
         size = c->regs[CPUID_REG_EBX] + c->regs[CPUID_REG_EAX];
      }
   }
   if (!xfd) {
      Clear(rec, 0xd, 1, CPUID_REG_EAX, 1u << 4);
   }
   if (xsave) {
      s0 = CpuidInfo_LookupOrAdd(rec, 0xd, 0);
      s0->regs[CPUID_REG_EBX] = size;
      s0->regs[CPUID_REG_ECX] = size;
   }
}

CpuidInfo *CpuidInfo_AddPlatformFeatures(const CpuidInfo *rec)
{
   CpuidInfo *out = CpuidInfo_Copy(rec);
   Add(out, 1, 0, CPUID_REG_ECX, 1u << 31);
   Add(out, 1, 0, CPUID_REG_EDX, 1u << 9);
   uint32_t levels = Reg(out, 0, 0, CPUID_REG_EAX);
   if (levels > 5) {
      Add(out, 6, 0, CPUID_REG_EAX, 1u << 2);
      if (levels > 10) {
         Add(out, 1, 0, CPUID_REG_ECX, (1u << 21) | (1u << 31));
      }
   }
   Add(out, 1, 0, CPUID_REG_EDX, (1u << 9) | (1u << 28));
   CpuidInfo_Set(out, 0x80000007, 0, 0, (uint64_t)(1u << 8) << 32);
   if (out->vendor == CPUID_VENDOR_INTEL) {
      Add(out, 7, 0, CPUID_REG_EBX, 1u << 1);
      Add(out, 1, 0, CPUID_REG_ECX, 1u << 24);
      Add(out, 1, 0, CPUID_REG_EDX, 1u << 14);
   } else {
      Add(out, 1, 0, CPUID_REG_EDX, 1u << 14);
      Add(out, 0x80000001, 0, CPUID_REG_ECX, (1u << 1) | (1u << 9));
      Add(out, 0x80000001, 0, CPUID_REG_EDX, (1u << 9) | (1u << 14));
      Add(out, 0x80000007, 0, CPUID_REG_EBX, (1u << 0) | (1u << 1));
   }
   return out;
}

void CpuidInfo_ClearLegacyFeatures(CpuidInfo *rec)
{
   Clear(rec, 1, 0, CPUID_REG_ECX, (1u << 5) | (1u << 6) | (1u << 26));
}

bool CpuidInfo_IsMaskString(const char *text)
{
   if (text == nullptr) {
      return false;
   }
   unsigned count = 0;
   for (const char *p = NextMaskChar(text); p != nullptr; p = NextMaskChar(p + 1)) {
      if (++count > 32) {
         return false;
      }
   }
   return count == 32;
}

void CpuidInfo_ApplyMaskString(const char *text, const char *ones, uint32_t *reg)
{
   if (text == nullptr || reg == nullptr) {
      return;
   }
   uint32_t value = *reg;
   int bit = 31;
   for (const char *p = NextMaskChar(text); p != nullptr; p = NextMaskChar(p + 1)) {
      if (bit < 0) {
         return;   /* more than 32 mask characters: not a mask */
      }
      char c = (char)toupper((unsigned char)*p);
      if (c != '-') {
         bool one = false;
         for (const char *o = ones ? ones : ""; *o != '\0'; o++) {
            one = one || toupper((unsigned char)*o) == c;
         }
         value = one ? value | (1u << bit) : value & ~(1u << bit);
      }
      bit--;
   }
   if (bit == -1) {
      *reg = value;
   }
}

void CpuidInfo_MergeMaskString(char *dst, const char *src)
{
   if (dst == nullptr || src == nullptr) {
      return;
   }
   const char *s = NextMaskChar(src);
   char *d = const_cast<char *>(NextMaskChar(dst));
   for (int i = 0; i < 32 && s != nullptr && d != nullptr; i++) {
      if (*s != '-') {
         *d = *s;
      }
      s = NextMaskChar(s + 1);
      d = const_cast<char *>(NextMaskChar(d + 1));
   }
}

}  // extern "C"
