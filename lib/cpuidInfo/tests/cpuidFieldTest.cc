/*
 * The CPUID field table: its order, lookups by name and the readers and
 * writers of bit fields and of the special rows.
 */
#include "cpuidInfo/cpuidField.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct RecDeleter {
   void operator()(CpuidInfo *r) const { CpuidInfo_Free(r); }
};
using RecPtr = std::unique_ptr<CpuidInfo, RecDeleter>;

const VMFeatureCpuidField *Field(const char *name)
{
   const VMFeatureCpuidField *f = VMFeatureCpuidField_Find(name);
   EXPECT_NE(f, nullptr) << name;
   return f;
}

uint32_t Read(const char *name, const CpuidInfo *rec)
{
   return VMFeatureCpuidField_Read(Field(name), rec);
}

void Write(const char *name, CpuidInfo *rec, uint32_t value)
{
   VMFeatureCpuidField_Write(Field(name), rec, value);
}

uint32_t Eax1(const CpuidInfo *rec)
{
   return CpuidInfo_GetReg(rec, 1, 0, CPUID_REG_EAX);
}

TEST(CpuidField, TableOrderAndLinks)
{
   const VMFeatureCpuidField *head = VMFeatureCpuidField_Table();
   ASSERT_EQ(head, VMFeatureCpuidField_Table());
   EXPECT_STREQ(head->name, "cpuid.SSE3");
   EXPECT_STREQ(head->prev->name, "cpuid.LBR_DEPTH_64");
   unsigned rows = 0;
   int familyAt = -1, tileAt = -1, lbrAt = -1;
   const VMFeatureCpuidField *f = head;
   do {
      EXPECT_EQ(f->next->prev, f);
      std::string name = f->name;
      familyAt = name == "cpuid.FAMILY" ? (int)rows : familyAt;
      tileAt = name == "cpuid.TILE_PALETTE_MAX" ? (int)rows : tileAt;
      lbrAt = name == "cpuid.LBR_DEPTH_8" ? (int)rows : lbrAt;
      rows++;
      f = f->next;
   } while (f != head);
   EXPECT_EQ(rows, 190u + 17u + 6u + 8u);
   EXPECT_EQ(familyAt, 190);
   EXPECT_EQ(tileAt, 207);
   EXPECT_EQ(lbrAt, 213);
   EXPECT_EQ(VMFeatureCpuidField_Find("cpuid.XCR0_MASTER_LEGACY_FP"), nullptr);
   EXPECT_EQ(VMFeatureCpuidField_Find(nullptr), nullptr);
   EXPECT_EQ(Field("cpuid.mpx"), Field("cpuid.MPX"));

   const VMFeatureCpuidField *avx512f = Field("cpuid.AVX512F");
   EXPECT_EQ(avx512f->leaf, 7u);
   EXPECT_EQ(avx512f->reg, (uint32_t)CPUID_REG_EBX);
   EXPECT_EQ(avx512f->mask, 1u << 16);
   EXPECT_EQ(avx512f->minHwVersion, 13u);
   EXPECT_TRUE(avx512f->oneBit);
   const VMFeatureCpuidField *bpr = Field("cpuid.TILE_PALETTE1_BYTES_PER_ROW");
   EXPECT_EQ(bpr->mask, 0xffffu);
   EXPECT_FALSE(bpr->oneBit);
   EXPECT_EQ(Field("cpuid.SMX")->minHwVersion, 99u);
}

TEST(CpuidField, Excluded)
{
   const struct {
      const char *name;
      bool excluded;
   } cases[] = {{"cpuid.family", true},  {"cpuid.MODEL", true},  {"cpuid.NUMLEVELS", true},
                {"cpuid.FP_SEGMENT_ZERO", true}, {"cpuid.SSE3", false}, {"cpuid.Intel", false},
                {"cpuid.NoSuchThing", false}, {nullptr, false}};
   for (const auto &c : cases) {
      EXPECT_EQ(VMFeatureCpuidField_IsExcluded(c.name), c.excluded) << (c.name ? c.name : "NULL");
   }
}

TEST(CpuidField, BitFieldsCreateTheirLeaf)
{
   RecPtr r(CpuidInfo_Alloc());
   EXPECT_EQ(Read("cpuid.AVX2", r.get()), 0u);
   EXPECT_EQ(Read("cpuid.AVX512VL", r.get()), 0u);
   Write("cpuid.AVX2", r.get(), 1);
   const CpuidLeafEntry *e = CpuidInfo_Lookup(r.get(), 7, 0);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->regs[CPUID_REG_EBX], 1u << 5);
   EXPECT_EQ(e->regs[CPUID_REG_EAX] | e->regs[CPUID_REG_ECX] | e->regs[CPUID_REG_EDX], 0u);
   EXPECT_EQ(Read("cpuid.avx2", r.get()), 1u);

   Write("cpuid.TILE_PALETTE1_BYTES_PER_TILE", r.get(), 0x12345);
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0x1d, 1, CPUID_REG_EAX), 0x23450000u);
   EXPECT_EQ(Read("cpuid.TILE_PALETTE1_BYTES_PER_TILE", r.get()), 0x2345u);
   Write("cpuid.TMUL_MAX_N", r.get(), 0x40);
   Write("cpuid.TMUL_MAX_K", r.get(), 0x10);
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0x1e, 0, CPUID_REG_EBX), 0x4010u);
   EXPECT_EQ(Read("cpuid.TMUL_MAX_N", r.get()), 0x40u);
}

TEST(CpuidField, FamilyModelStepping)
{
   RecPtr r(CpuidInfo_Alloc());
   Write("cpuid.FAMILY", r.get(), 21);
   EXPECT_EQ((Eax1(r.get()) >> 8) & 0xf, 15u);
   EXPECT_EQ((Eax1(r.get()) >> 20) & 0xff, 6u);
   EXPECT_EQ(Read("cpuid.FAMILY", r.get()), 21u);
   /* Not Intel: the extended signature follows. */
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0x80000001, 0, CPUID_REG_EAX), Eax1(r.get()));
   Write("cpuid.FAMILY", r.get(), 6);
   EXPECT_EQ(Eax1(r.get()), 0x600u);
   Write("cpuid.MODEL", r.get(), 0x9e);
   Write("cpuid.STEPPING", r.get(), 0x1a);
   EXPECT_EQ(Eax1(r.get()), 0x906eau);
   EXPECT_EQ(Read("cpuid.MODEL", r.get()), 0x9eu);
   EXPECT_EQ(Read("cpuid.STEPPING", r.get()), 0xau);

   RecPtr intel(CpuidInfo_Alloc());
   CpuidInfo_Set(intel.get(), 0, 0, ((uint64_t)0x756e6547 << 32) | 0x16,
                 ((uint64_t)0x49656e69 << 32) | 0x6c65746e);
   ASSERT_EQ(intel->vendor, (uint32_t)CPUID_VENDOR_INTEL);
   Write("cpuid.MODEL", intel.get(), 0x55);
   EXPECT_EQ(Eax1(intel.get()), 0x50050u);
   EXPECT_EQ(CpuidInfo_Lookup(intel.get(), 0x80000001, 0), nullptr);
   EXPECT_EQ(Read("cpuid.Intel", intel.get()), 1u);
   EXPECT_EQ(Read("cpuid.AMD", intel.get()), 0u);
   EXPECT_EQ(Read("cpuid.NUMLEVELS", intel.get()), 0x16u);
   Write("cpuid.Intel", intel.get(), 0);   /* read-only */
   EXPECT_EQ(intel->vendor, (uint32_t)CPUID_VENDOR_INTEL);

   /* IBRS lives in leaf 7 on Intel, in leaf 0x80000008 elsewhere. */
   Write("cpuid.IBRS", intel.get(), 1);
   EXPECT_EQ(CpuidInfo_GetReg(intel.get(), 7, 0, CPUID_REG_EDX), 1u << 26);
   EXPECT_EQ(Read("cpuid.IBPB", intel.get()), 1u);
   Write("cpuid.IBRS", r.get(), 1);
   EXPECT_EQ(Read("cpuid.IBRS", r.get()), 0u);
   CpuidInfo_LookupOrAdd(r.get(), 0x80000008, 0)->regs[CPUID_REG_EBX] |= 1u << 18;
   EXPECT_EQ(Read("cpuid.IBRS", r.get()), 1u);
   EXPECT_EQ(Read("cpuid.IBPB", r.get()), 0u);
}

TEST(CpuidField, XsaveStateFollowsWrites)
{
   RecPtr r(CpuidInfo_Alloc());
   CpuidInfo_Set(r.get(), 1, 0, 0, 1u << 26);
   CpuidInfo_Set(r.get(), 0xd, 0, 0x1f, 0);
   for (uint32_t s = 1; s <= 4; s++) {
      CpuidInfo_Set(r.get(), 0xd, s, 0x100, 0);
   }
   Write("cpuid.XCR0_MASTER_YMM_H", r.get(), 0);
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0xd, 0, CPUID_REG_EAX), 0x1bu);
   EXPECT_EQ(CpuidInfo_Lookup(r.get(), 0xd, 2), nullptr);
   EXPECT_NE(CpuidInfo_Lookup(r.get(), 0xd, 3), nullptr);

   /* MPX needs the instruction bit and both bound-register components. */
   EXPECT_EQ(Read("cpuid.mpx", r.get()), 0u);
   Write("cpuid.MPX", r.get(), 1);
   EXPECT_EQ(Read("cpuid.mpx", r.get()), 1u);
   Write("cpuid.XCR0_MASTER_BNDCSR", r.get(), 0);
   EXPECT_EQ(Read("cpuid.mpx", r.get()), 0u);
   EXPECT_EQ(CpuidInfo_Lookup(r.get(), 0xd, 4), nullptr);

   Write("cpuid.XSAVE", r.get(), 0);
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 1, 0, CPUID_REG_ECX), 0u);
   for (uint32_t s = 0; s <= 4; s++) {
      EXPECT_EQ(CpuidInfo_Lookup(r.get(), 0xd, s), nullptr) << s;
   }
}

TEST(CpuidField, LbrDepthAndHle)
{
   RecPtr r(CpuidInfo_Alloc());
   CpuidInfo_Set(r.get(), 0x1c, 0, 0xffffff00u | (1u << 3), 0);
   const struct {
      const char *name;
      uint32_t value;
   } depths[] = {{"cpuid.LBR_DEPTH_8", 0}, {"cpuid.LBR_DEPTH_32", 1}, {"cpuid.LBR_DEPTH_64", 0}};
   for (const auto &d : depths) {
      EXPECT_EQ(Read(d.name, r.get()), d.value) << d.name;
   }
   Write("cpuid.LBR_DEPTH_64", r.get(), 1);
   Write("cpuid.LBR_DEPTH_32", r.get(), 0);
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 0x1c, 0, CPUID_REG_EAX), 0xffffff80u);

   CpuidInfo_Set(r.get(), 7, 0, (uint64_t)(1u << 11) << 32, 0);
   EXPECT_EQ(Read("cpuid.HLE", r.get()), 1u);
   Write("cpuid.FP_SEGMENT_ZERO", r.get(), 3);
   EXPECT_EQ(CpuidInfo_GetReg(r.get(), 7, 0, CPUID_REG_EBX), (1u << 11) | (1u << 13));
}

}  // namespace
