/*
 * The CPUID field table and its readers and writers.  Bit-field rows come
 * from kBitFields; rows whose value spans registers or depends on the vendor
 * have their own reader and writer.  Leaf 0xd sub-leaf 0 rows and
 * "cpuid.XSAVE" also drop the XSAVE state they switch off.
 */
#include "cpuidInfo/cpuidField.h"

#include <stdio.h>
#include <strings.h>

#include "core/safeAlloc.h"
#include "string/str.h"

namespace {

enum : uint32_t { kEAX = CPUID_REG_EAX, kEBX = CPUID_REG_EBX, kECX = CPUID_REG_ECX, kEDX = CPUID_REG_EDX };

struct BitField {
   const char *name;   /* without the "cpuid." prefix */
   uint32_t leaf;
   uint32_t subleaf;
   uint32_t reg;
   uint32_t lowBit;
   uint32_t highBit;
   uint32_t minHwVersion;
};

/* Registration order.  The x87 state bit is listed only to be refused: it is
 * always on and never a feature of its own. */
const BitField kBitFields[] = {
   {"SSE3", 0x1, 0, kECX, 0, 0, 4},
   {"PCLMULQDQ", 0x1, 0, kECX, 1, 1, 4},
   {"MWAIT", 0x1, 0, kECX, 3, 3, 7},
   {"RAZ", 0x1, 0, kECX, 5, 5, 8},
   {"SMX", 0x1, 0, kECX, 6, 6, 99},
   {"SSSE3", 0x1, 0, kECX, 9, 9, 4},
   {"FMA", 0x1, 0, kECX, 12, 12, 8},
   {"CMPXCHG16B", 0x1, 0, kECX, 13, 13, 4},
   {"PCID", 0x1, 0, kECX, 17, 17, 9},
   {"SSE41", 0x1, 0, kECX, 19, 19, 4},
   {"SSE42", 0x1, 0, kECX, 20, 20, 4},
   {"MOVBE", 0x1, 0, kECX, 22, 22, 4},
   {"POPCNT", 0x1, 0, kECX, 23, 23, 4},
   {"AES", 0x1, 0, kECX, 25, 25, 4},
   {"XSAVE", 0x1, 0, kECX, 26, 26, 8},
   {"AVX", 0x1, 0, kECX, 28, 28, 8},
   {"F16C", 0x1, 0, kECX, 29, 29, 9},
   {"RDRAND", 0x1, 0, kECX, 30, 30, 9},
   {"PSN", 0x1, 0, kEDX, 18, 18, 4},
   {"DS", 0x1, 0, kEDX, 21, 21, 4},
   {"SS", 0x1, 0, kEDX, 27, 27, 4},
   {"FSGSBASE", 0x7, 0, kEBX, 0, 0, 9},
   {"BMI1", 0x7, 0, kEBX, 3, 3, 9},
   {"AVX2", 0x7, 0, kEBX, 5, 5, 11},
   {"SMEP", 0x7, 0, kEBX, 7, 7, 9},
   {"BMI2", 0x7, 0, kEBX, 8, 8, 11},
   {"ENFSTRG", 0x7, 0, kEBX, 9, 9, 9},
   {"INVPCID", 0x7, 0, kEBX, 10, 10, 11},
   {"RTM", 0x7, 0, kEBX, 11, 11, 11},
   {"PQE", 0x7, 0, kEBX, 15, 15, 20},
   {"AVX512F", 0x7, 0, kEBX, 16, 16, 13},
   {"AVX512DQ", 0x7, 0, kEBX, 17, 17, 13},
   {"RDSEED", 0x7, 0, kEBX, 18, 18, 11},
   {"ADX", 0x7, 0, kEBX, 19, 19, 11},
   {"SMAP", 0x7, 0, kEBX, 20, 20, 11},
   {"AVX512IFMA", 0x7, 0, kEBX, 21, 21, 17},
   {"CLFLUSHOPT", 0x7, 0, kEBX, 23, 23, 13},
   {"CLWB", 0x7, 0, kEBX, 24, 24, 13},
   {"AVX512PF", 0x7, 0, kEBX, 26, 26, 13},
   {"AVX512ER", 0x7, 0, kEBX, 27, 27, 13},
   {"AVX512CD", 0x7, 0, kEBX, 28, 28, 13},
   {"SHA", 0x7, 0, kEBX, 29, 29, 14},
   {"AVX512BW", 0x7, 0, kEBX, 30, 30, 13},
   {"AVX512VL", 0x7, 0, kEBX, 31, 31, 13},
   {"PREFETCHWT1", 0x7, 0, kECX, 0, 0, 13},
   {"AVX512VBMI", 0x7, 0, kECX, 1, 1, 17},
   {"UMIP", 0x7, 0, kECX, 2, 2, 17},
   {"PKU", 0x7, 0, kECX, 3, 3, 13},
   {"WAITPKG", 0x7, 0, kECX, 5, 5, 21},
   {"AVX512VBMI2", 0x7, 0, kECX, 6, 6, 17},
   {"CET_SS", 0x7, 0, kECX, 7, 7, 20},
   {"GFNI", 0x7, 0, kECX, 8, 8, 17},
   {"VAES", 0x7, 0, kECX, 9, 9, 17},
   {"VPCLMULQDQ", 0x7, 0, kECX, 10, 10, 17},
   {"AVX512VNNI", 0x7, 0, kECX, 11, 11, 17},
   {"AVX512BITALG", 0x7, 0, kECX, 12, 12, 17},
   {"AVX512VPOPCNTDQ", 0x7, 0, kECX, 14, 14, 16},
   {"RDPID", 0x7, 0, kECX, 22, 22, 17},
   {"CLDEMOTE", 0x7, 0, kECX, 25, 25, 18},
   {"MOVDIRI", 0x7, 0, kECX, 27, 27, 18},
   {"MOVDIR64B", 0x7, 0, kECX, 28, 28, 18},
   {"ENQCMD", 0x7, 0, kECX, 29, 29, 99},
   {"PKS", 0x7, 0, kECX, 31, 31, 20},
   {"AVX512QVNNIW", 0x7, 0, kEDX, 2, 2, 16},
   {"AVX512QFMAPS", 0x7, 0, kEDX, 3, 3, 16},
   {"FAST_SHORT_REPMOV", 0x7, 0, kEDX, 4, 4, 18},
   {"AVX512VP2INTERSECT", 0x7, 0, kEDX, 8, 8, 18},
   {"MDCLEAR", 0x7, 0, kEDX, 10, 10, 9},
   {"SERIALIZE", 0x7, 0, kEDX, 14, 14, 20},
   {"TSXLDTRK", 0x7, 0, kEDX, 16, 16, 21},
   {"ARCH_LBR", 0x7, 0, kEDX, 19, 19, 20},
   {"CET_IBT", 0x7, 0, kEDX, 20, 20, 20},
   {"AMX_BF16", 0x7, 0, kEDX, 22, 22, 20},
   {"AVX512FP16", 0x7, 0, kEDX, 23, 23, 20},
   {"AMX_TILE", 0x7, 0, kEDX, 24, 24, 20},
   {"AMX_INT8", 0x7, 0, kEDX, 25, 25, 20},
   {"STIBP", 0x7, 0, kEDX, 27, 27, 9},
   {"FCMD", 0x7, 0, kEDX, 28, 28, 9},
   {"SSBD", 0x7, 0, kEDX, 31, 31, 9},
   {"AVX_VNNI", 0x7, 1, kEAX, 4, 4, 20},
   {"AVX512BF16", 0x7, 1, kEAX, 5, 5, 18},
   {"CMPCCXADD", 0x7, 1, kEAX, 7, 7, 22},
   {"FAST_ZERO_MOVSB", 0x7, 1, kEAX, 10, 10, 20},
   {"FAST_SHORT_STOSB", 0x7, 1, kEAX, 11, 11, 20},
   {"FAST_SHORT_CMPSB_SCASB", 0x7, 1, kEAX, 12, 12, 20},
   {"AMX_FP16", 0x7, 1, kEAX, 21, 21, 21},
   {"AVX_IFMA", 0x7, 1, kEAX, 23, 23, 22},
   {"LAM", 0x7, 1, kEAX, 26, 26, 22},
   {"AVX_VNNI_INT8", 0x7, 1, kEDX, 4, 4, 22},
   {"AVX_NE_CONVERT", 0x7, 1, kEDX, 5, 5, 22},
   {"PREFETCHI", 0x7, 1, kEDX, 14, 14, 21},
   {"PSFD", 0x7, 2, kEDX, 0, 0, 20},
   {"IPRED_CTRL", 0x7, 2, kEDX, 1, 1, 21},
   {"RRSBA_CTRL", 0x7, 2, kEDX, 2, 2, 21},
   {"DDPD_U", 0x7, 2, kEDX, 3, 3, 21},
   {"BHI_CTRL", 0x7, 2, kEDX, 4, 4, 21},
   {"XCR0_MASTER_LEGACY_FP", 0xd, 0, kEAX, 0, 0, 8},
   {"XCR0_MASTER_SSE", 0xd, 0, kEAX, 1, 1, 8},
   {"XCR0_MASTER_YMM_H", 0xd, 0, kEAX, 2, 2, 8},
   {"XCR0_MASTER_BNDREGS", 0xd, 0, kEAX, 3, 3, 13},
   {"XCR0_MASTER_BNDCSR", 0xd, 0, kEAX, 4, 4, 13},
   {"XCR0_MASTER_OPMASK", 0xd, 0, kEAX, 5, 5, 13},
   {"XCR0_MASTER_ZMM_H", 0xd, 0, kEAX, 6, 6, 13},
   {"XCR0_MASTER_HI16_ZMM", 0xd, 0, kEAX, 7, 7, 13},
   {"XCR0_MASTER_PKRU", 0xd, 0, kEAX, 9, 9, 13},
   {"XCR0_MASTER_XTILECFG", 0xd, 0, kEAX, 17, 17, 20},
   {"XCR0_MASTER_XTILEDATA", 0xd, 0, kEAX, 18, 18, 20},
   {"XSAVEOPT", 0xd, 1, kEAX, 0, 0, 11},
   {"XSAVEC", 0xd, 1, kEAX, 1, 1, 13},
   {"XGETBV_ECX1", 0xd, 1, kEAX, 2, 2, 17},
   {"XSAVES", 0xd, 1, kEAX, 3, 3, 13},
   {"XFD", 0xd, 1, kEAX, 4, 4, 20},
   {"XSS_MASTER_PASID", 0xd, 1, kECX, 10, 10, 99},
   {"XSS_MASTER_CET_U", 0xd, 1, kECX, 11, 11, 20},
   {"XSS_MASTER_CET_S", 0xd, 1, kECX, 12, 12, 20},
   {"XSAVE_YMM_ALIGN", 0xd, 2, kECX, 1, 1, 13},
   {"XSAVE_BNDREGS_ALIGN", 0xd, 3, kECX, 1, 1, 13},
   {"XSAVE_BNDCSR_ALIGN", 0xd, 4, kECX, 1, 1, 13},
   {"XSAVE_OPMASK_ALIGN", 0xd, 5, kECX, 1, 1, 13},
   {"XSAVE_ZMM_H_ALIGN", 0xd, 6, kECX, 1, 1, 13},
   {"XSAVE_HI16_ZMM_ALIGN", 0xd, 7, kECX, 1, 1, 13},
   {"XSAVE_PKRU_ALIGN", 0xd, 9, kECX, 1, 1, 13},
   {"XSAVES_PASID_STATE_SUP_BY_XSS", 0xd, 10, kECX, 0, 0, 99},
   {"XSAVES_PASID_STATE_ALIGN", 0xd, 10, kECX, 1, 1, 99},
   {"XSAVES_PASID_STATE_XFD", 0xd, 10, kECX, 2, 2, 99},
   {"XSAVES_CET_U_SUP_BY_XSS", 0xd, 11, kECX, 0, 0, 20},
   {"XSAVES_CET_U_ALIGN", 0xd, 11, kECX, 1, 1, 20},
   {"XSAVES_CET_U_XFD", 0xd, 11, kECX, 2, 2, 20},
   {"XSAVES_CET_S_SUP_BY_XSS", 0xd, 12, kECX, 0, 0, 20},
   {"XSAVES_CET_S_ALIGN", 0xd, 12, kECX, 1, 1, 20},
   {"XSAVES_CET_S_XFD", 0xd, 12, kECX, 2, 2, 20},
   {"XSAVE_XTILECFG_ALIGN", 0xd, 17, kECX, 1, 1, 20},
   {"XSAVE_XTILECFG_XFD", 0xd, 17, kECX, 2, 2, 20},
   {"XSAVE_XTILEDATA_ALIGN", 0xd, 18, kECX, 1, 1, 20},
   {"XSAVE_XTILEDATA_XFD", 0xd, 18, kECX, 2, 2, 20},
   {"PQE_L3", 0x10, 0, kEBX, 1, 1, 20},
   {"LBR_DEEP_CSTATE_RESET", 0x1c, 0, kEAX, 30, 30, 20},
   {"LBR_IP_CONTAINS_LIP", 0x1c, 0, kEAX, 31, 31, 20},
   {"LBR_CPL_FILTERING", 0x1c, 0, kEBX, 0, 0, 20},
   {"LBR_BRANCH_FILTERING", 0x1c, 0, kEBX, 1, 1, 20},
   {"LBR_CALL_STACK_MODE", 0x1c, 0, kEBX, 2, 2, 20},
   {"LBR_MISPREDICT", 0x1c, 0, kECX, 0, 0, 20},
   {"LBR_TIMED_LBRS", 0x1c, 0, kECX, 1, 1, 20},
   {"LBR_BRANCH_TYPE", 0x1c, 0, kECX, 2, 2, 20},
   {"LAHF64", 0x80000001, 0, kECX, 0, 0, 4},
   {"SVM", 0x80000001, 0, kECX, 2, 2, 8},
   {"EXTAPICSPC", 0x80000001, 0, kECX, 3, 3, 4},
   {"CR8AVAIL", 0x80000001, 0, kECX, 4, 4, 9},
   {"ABM", 0x80000001, 0, kECX, 5, 5, 4},
   {"SSE4A", 0x80000001, 0, kECX, 6, 6, 4},
   {"MISALIGNED_SSE", 0x80000001, 0, kECX, 7, 7, 4},
   {"3DNPREFETCH", 0x80000001, 0, kECX, 8, 8, 4},
   {"XOP", 0x80000001, 0, kECX, 11, 11, 8},
   {"FMA4", 0x80000001, 0, kECX, 16, 16, 8},
   {"TBM", 0x80000001, 0, kECX, 21, 21, 9},
   {"MONITORX", 0x80000001, 0, kECX, 29, 29, 21},
   {"NX", 0x80000001, 0, kEDX, 20, 20, 4},
   {"MMXEXT", 0x80000001, 0, kEDX, 22, 22, 4},
   {"FFXSR", 0x80000001, 0, kEDX, 25, 25, 4},
   {"PDPE1GB", 0x80000001, 0, kEDX, 26, 26, 9},
   {"RDTSCP", 0x80000001, 0, kEDX, 27, 27, 4},
   {"LM", 0x80000001, 0, kEDX, 29, 29, 4},
   {"3DNOWPLUS", 0x80000001, 0, kEDX, 30, 30, 4},
   {"3DNOW", 0x80000001, 0, kEDX, 31, 31, 4},
   {"CLZERO", 0x80000008, 0, kEBX, 0, 0, 14},
   {"WBNOINVD", 0x80000008, 0, kEBX, 9, 9, 17},
   {"LEAF88_IBRS_ALWAYS", 0x80000008, 0, kEBX, 16, 16, 20},
   {"LEAF88_PREFER_IBRS", 0x80000008, 0, kEBX, 18, 18, 20},
   {"LEAF88_IBRS_SAME_MODE", 0x80000008, 0, kEBX, 19, 19, 20},
   {"LEAF88_SSBD_SPEC_CTRL", 0x80000008, 0, kEBX, 24, 24, 20},
   {"LEAF88_PSFD", 0x80000008, 0, kEBX, 28, 28, 20},
   {"SVM_NPT", 0x8000000a, 0, kEDX, 0, 0, 7},
   {"SVM_NRIP", 0x8000000a, 0, kEDX, 3, 3, 7},
   {"SVM_VMCB_CLEAN", 0x8000000a, 0, kEDX, 5, 5, 7},
   {"SVM_FLUSH_BY_ASID", 0x8000000a, 0, kEDX, 6, 6, 7},
   {"SVM_DECODE_ASSISTS", 0x8000000a, 0, kEDX, 7, 7, 7},
   {"SVM_GMET", 0x8000000a, 0, kEDX, 17, 17, 17},
   {"SVM_SSS", 0x8000000a, 0, kEDX, 19, 19, 20},
   {"SEV", 0x8000001f, 0, kEAX, 1, 1, 17},
   {"SEV_ES", 0x8000001f, 0, kEAX, 3, 3, 17},
   {"SEV_SNP", 0x8000001f, 0, kEAX, 4, 4, 99},
   {"VMPL", 0x8000001f, 0, kEAX, 5, 5, 99},
   {"TSC_AUX_VIRT", 0x8000001f, 0, kEAX, 9, 9, 20},
   {"VMSA_REG_PROT", 0x8000001f, 0, kEAX, 24, 24, 99},
   {"ALWAYS_SERIALIZING_LFENCE", 0x80000021, 0, kEAX, 2, 2, 19},
   {"UPPER_ADDRESS_IGNORE", 0x80000021, 0, kEAX, 7, 7, 20},
   {"AUTOMATIC_IBRS", 0x80000021, 0, kEAX, 8, 8, 20},
   {"AMD_FAST_SHORT_STOSB", 0x80000021, 0, kEAX, 10, 10, 20},
   {"AMD_FAST_SHORT_CMPSB", 0x80000021, 0, kEAX, 11, 11, 20},
   {"FAST_REP_SCASB", 0x80000021, 0, kEAX, 19, 19, 22},
   {"LEAF821_PREFETCHI", 0x80000021, 0, kEAX, 20, 20, 22},

};

/* Numbers rather than Booleans, registered after the special rows. */
const BitField kTileFields[] = {
   {"TILE_PALETTE_MAX", 0x1d, 0, kEAX, 0, 31, 20},
   {"TILE_PALETTE1_TOTAL_BYTES", 0x1d, 1, kEAX, 0, 15, 20},
   {"TILE_PALETTE1_BYTES_PER_TILE", 0x1d, 1, kEAX, 16, 31, 20},
   {"TILE_PALETTE1_BYTES_PER_ROW", 0x1d, 1, kEBX, 0, 15, 20},
   {"TILE_PALETTE1_NUM_REGS", 0x1d, 1, kEBX, 16, 31, 20},
   {"TILE_PALETTE1_MAX_ROWS", 0x1d, 1, kECX, 0, 15, 20},
};

const char kPrefix[] = "cpuid.";

uint32_t Get(const CpuidInfo *c, uint32_t leaf, uint32_t sub, uint32_t reg)
{
   return CpuidInfo_GetReg(c, leaf, sub, (CpuidReg)reg);
}

bool BitOf(const CpuidInfo *c, uint32_t leaf, uint32_t sub, uint32_t reg, unsigned bit)
{
   return (Get(c, leaf, sub, reg) >> bit) & 1;
}

/* register := (mask & (value << shift)) | (register & ~mask), entry marked present. */
void Put(CpuidInfo *c, uint32_t leaf, uint32_t sub, uint32_t reg, uint32_t mask,
         uint32_t shift, uint32_t value)
{
   uint32_t *r = &CpuidInfo_LookupOrAdd(c, leaf, sub)->regs[reg];
   *r = (mask & (value << shift)) | (*r & ~mask);
}

uint32_t GenericRead(const CpuidInfo *c, const VMFeatureCpuidField *f)
{
   return (Get(c, f->leaf, f->subleaf, f->reg) & f->mask) >> f->shift;
}

void GenericWrite(CpuidInfo *c, const VMFeatureCpuidField *f, uint32_t value)
{
   Put(c, f->leaf, f->subleaf, f->reg, f->mask, f->shift, value);
}

/* A state component switched off takes its layout sub-leaf with it. */
void XcrComponentWrite(CpuidInfo *c, const VMFeatureCpuidField *f, uint32_t value)
{
   GenericWrite(c, f, value);
   if (value == 0) {
      CpuidInfo_Remove(c, 0xd, (uint32_t)__builtin_ctz(f->mask));
   }
}

void XsaveWrite(CpuidInfo *c, const VMFeatureCpuidField *f, uint32_t value)
{
   GenericWrite(c, f, value);
   if (value == 0) {
      CpuidInfo_RemoveRange(c, 0xd, 0xd);
   }
}

bool IsIntel(const CpuidInfo *c)
{
   return c->vendor == CPUID_VENDOR_INTEL;
}

/* Family, model and stepping live in leaf 1 EAX, mirrored in leaf 0x80000001
 * EAX on other vendors. */
void PutSignature(CpuidInfo *c, uint32_t mask, uint32_t bits)
{
   Put(c, 1, 0, kEAX, mask, 0, bits);
   if (!IsIntel(c)) {
      Put(c, 0x80000001, 0, kEAX, mask, 0, bits);
   }
}

uint32_t FamilyRead(const CpuidInfo *c, const VMFeatureCpuidField *)
{
   uint32_t eax = Get(c, 1, 0, kEAX);
   uint32_t family = (eax >> 8) & 0xf;
   return family == 15 ? family + ((eax >> 20) & 0xff) : family;
}

void FamilyWrite(CpuidInfo *c, const VMFeatureCpuidField *, uint32_t value)
{
   uint32_t bits = value > 14 ? (15u << 8) | (((value - 15) & 0xff) << 20) : (value & 0xf) << 8;
   PutSignature(c, (0xfu << 8) | (0xffu << 20), bits);
}

uint32_t ModelRead(const CpuidInfo *c, const VMFeatureCpuidField *)
{
   uint32_t eax = Get(c, 1, 0, kEAX);
   return ((eax >> 4) & 0xf) | (((eax >> 16) & 0xf) << 4);
}

void ModelWrite(CpuidInfo *c, const VMFeatureCpuidField *, uint32_t value)
{
   PutSignature(c, (0xfu << 4) | (0xfu << 16), ((value & 0xf) << 4) | (((value >> 4) & 0xf) << 16));
}

uint32_t SteppingRead(const CpuidInfo *c, const VMFeatureCpuidField *)
{
   return Get(c, 1, 0, kEAX) & 0xf;
}

void SteppingWrite(CpuidInfo *c, const VMFeatureCpuidField *, uint32_t value)
{
   PutSignature(c, 0xf, value & 0xf);
}

template <CpuidVendor V>
uint32_t VendorRead(const CpuidInfo *c, const VMFeatureCpuidField *)
{
   return c->vendor == (uint32_t)V;
}

uint32_t NumLevelsRead(const CpuidInfo *c, const VMFeatureCpuidField *) { return Get(c, 0, 0, kEAX); }
void NumLevelsWrite(CpuidInfo *c, const VMFeatureCpuidField *, uint32_t v) { Put(c, 0, 0, kEAX, ~0u, 0, v); }
uint32_t NumExtLevelsRead(const CpuidInfo *c, const VMFeatureCpuidField *) { return Get(c, 0x80000000, 0, kEAX); }
void NumExtLevelsWrite(CpuidInfo *c, const VMFeatureCpuidField *, uint32_t v) { Put(c, 0x80000000, 0, kEAX, ~0u, 0, v); }

uint32_t FpSegmentZeroRead(const CpuidInfo *c, const VMFeatureCpuidField *) { return BitOf(c, 7, 0, kEBX, 13); }
void FpSegmentZeroWrite(CpuidInfo *c, const VMFeatureCpuidField *, uint32_t v) { Put(c, 7, 0, kEBX, 1u << 13, 13, v); }

uint32_t IbrsRead(const CpuidInfo *c, const VMFeatureCpuidField *)
{
   if (IsIntel(c)) {
      return BitOf(c, 7, 0, kEDX, 26);
   }
   return BitOf(c, 0x80000008, 0, kEBX, 14) && BitOf(c, 0x80000008, 0, kEBX, 18);
}

/* Intel reports both controls in one leaf 7 bit; others have a bit each. */
void PutSpecCtrl(CpuidInfo *c, unsigned otherBit, uint32_t v)
{
   if (IsIntel(c)) {
      Put(c, 7, 0, kEDX, 1u << 26, 26, v);
   } else {
      Put(c, 0x80000008, 0, kEBX, 1u << otherBit, otherBit, v);
   }
}

void IbrsWrite(CpuidInfo *c, const VMFeatureCpuidField *, uint32_t v) { PutSpecCtrl(c, 14, v); }

uint32_t IbpbRead(const CpuidInfo *c, const VMFeatureCpuidField *)
{
   return IsIntel(c) ? BitOf(c, 7, 0, kEDX, 26) : BitOf(c, 0x80000008, 0, kEBX, 12);
}

void IbpbWrite(CpuidInfo *c, const VMFeatureCpuidField *, uint32_t v) { PutSpecCtrl(c, 12, v); }

/* MPX is usable only with both bound-register state components. */
uint32_t MpxRead(const CpuidInfo *c, const VMFeatureCpuidField *)
{
   return BitOf(c, 7, 0, kEBX, 14) && BitOf(c, 0xd, 0, kEAX, 3) && BitOf(c, 0xd, 0, kEAX, 4);
}

void MpxWrite(CpuidInfo *c, const VMFeatureCpuidField *, uint32_t v) { Put(c, 7, 0, kEBX, 1u << 14, 14, v); }

uint32_t TmulKRead(const CpuidInfo *c, const VMFeatureCpuidField *) { return Get(c, 0x1e, 0, kEBX) & 0xff; }
void TmulKWrite(CpuidInfo *c, const VMFeatureCpuidField *, uint32_t v) { Put(c, 0x1e, 0, kEBX, 0xff, 0, v); }
uint32_t TmulNRead(const CpuidInfo *c, const VMFeatureCpuidField *) { return (Get(c, 0x1e, 0, kEBX) >> 8) & 0xffff; }
void TmulNWrite(CpuidInfo *c, const VMFeatureCpuidField *, uint32_t v) { Put(c, 0x1e, 0, kEBX, 0xffff00, 8, v); }

uint32_t HleRead(const CpuidInfo *c, const VMFeatureCpuidField *)
{
   return BitOf(c, 7, 0, kEBX, 4) || BitOf(c, 7, 0, kEBX, 11);
}

void HleWrite(CpuidInfo *c, const VMFeatureCpuidField *, uint32_t v) { Put(c, 7, 0, kEBX, 1u << 4, 4, v); }

/* The depth is read back from the row's name. */
unsigned LbrDepthBit(const VMFeatureCpuidField *f)
{
   unsigned depth = 0;
   if (sscanf(f->name, "cpuid.LBR_DEPTH_%u", &depth) != 1 || depth == 0 || depth > 64) {
      return 0;
   }
   return (depth - 1) / 8;
}

uint32_t LbrDepthRead(const CpuidInfo *c, const VMFeatureCpuidField *f)
{
   return BitOf(c, 0x1c, 0, kEAX, LbrDepthBit(f));
}

void LbrDepthWrite(CpuidInfo *c, const VMFeatureCpuidField *f, uint32_t v)
{
   unsigned bit = LbrDepthBit(f);
   Put(c, 0x1c, 0, kEAX, 1u << bit, bit, v);
}

struct SpecialField {
   const char *name;
   VMFeatureCpuidReader reader;
   VMFeatureCpuidWriter writer;
   uint8_t oneBit;
   uint8_t excluded;
   uint32_t minHwVersion;
};

const SpecialField kSpecialFields[] = {
   {"cpuid.FAMILY", FamilyRead, FamilyWrite, 0, 1, 4},
   {"cpuid.MODEL", ModelRead, ModelWrite, 0, 1, 4},
   {"cpuid.STEPPING", SteppingRead, SteppingWrite, 0, 1, 4},
   {"cpuid.Intel", VendorRead<CPUID_VENDOR_INTEL>, nullptr, 1, 0, 4},
   {"cpuid.AMD", VendorRead<CPUID_VENDOR_AMD>, nullptr, 1, 0, 4},
   {"cpuid.VIA", VendorRead<CPUID_VENDOR_VIA>, nullptr, 1, 0, 4},
   {"cpuid.Cyrix", VendorRead<CPUID_VENDOR_CYRIX>, nullptr, 1, 0, 4},
   {"cpuid.Hygon", VendorRead<CPUID_VENDOR_HYGON>, nullptr, 1, 0, 4},
   {"cpuid.NUMLEVELS", NumLevelsRead, NumLevelsWrite, 0, 1, 4},
   {"cpuid.NUM_EXT_LEVELS", NumExtLevelsRead, NumExtLevelsWrite, 0, 1, 0},
   {"cpuid.FP_SEGMENT_ZERO", FpSegmentZeroRead, FpSegmentZeroWrite, 1, 1, 11},
   {"cpuid.IBRS", IbrsRead, IbrsWrite, 1, 0, 9},
   {"cpuid.IBPB", IbpbRead, IbpbWrite, 1, 0, 9},
   {"cpuid.MPX", MpxRead, MpxWrite, 1, 0, 13},
   {"cpuid.TMUL_MAX_K", TmulKRead, TmulKWrite, 0, 0, 20},
   {"cpuid.TMUL_MAX_N", TmulNRead, TmulNWrite, 0, 0, 20},
   {"cpuid.HLE", HleRead, HleWrite, 1, 0, 11},
};

const unsigned kLbrDepths[] = {8, 16, 24, 32, 40, 48, 56, 64};

class Table {
public:
   Table()
   {
      for (const BitField &b : kBitFields) {
         AddBitField(b, 1);
      }
      for (const SpecialField &s : kSpecialFields) {
         VMFeatureCpuidField *f = NewRow(s.name, s.oneBit, s.excluded, s.minHwVersion);
         f->reader = s.reader;
         f->writer = s.writer;
      }
      InstallXsaveWriters();
      for (const BitField &b : kTileFields) {
         AddBitField(b, 0);
      }
      for (unsigned depth : kLbrDepths) {
         char *name = Str_SafeAsprintf(nullptr, "cpuid.LBR_DEPTH_%d", (int)depth);
         VMFeatureCpuidField *f = NewRow(name, 0, 0, 20);
         f->reader = LbrDepthRead;
         f->writer = LbrDepthWrite;
      }
   }

   const VMFeatureCpuidField *Head() const { return head_; }

private:
   VMFeatureCpuidField *NewRow(const char *name, uint8_t oneBit, uint8_t excluded,
                               uint32_t version)
   {
      auto *f = static_cast<VMFeatureCpuidField *>(Util_SafeCalloc(1, sizeof(VMFeatureCpuidField)));
      f->name = name;
      f->oneBit = oneBit;
      f->excluded = excluded;
      f->minHwVersion = version;
      if (head_ == nullptr) {
         head_ = f->next = f->prev = f;
      } else {
         f->prev = head_->prev;
         f->next = head_;
         head_->prev->next = f;
         head_->prev = f;
      }
      return f;
   }

   void AddBitField(const BitField &b, uint8_t oneBit)
   {
      uint32_t width = b.highBit - b.lowBit + 1;
      uint32_t mask = (width == 32 ? ~0u : ((1u << width) - 1)) << b.lowBit;
      if (b.leaf == 0xd && b.subleaf == 0 && b.reg == kEAX && mask == 1) {
         return;
      }
      char *name = Str_SafeAsprintf(nullptr, "%s%s", kPrefix, b.name);
      VMFeatureCpuidField *f = NewRow(name, oneBit, 0, b.minHwVersion);
      f->leaf = b.leaf;
      f->subleaf = b.subleaf;
      f->reg = b.reg;
      f->mask = mask;
      f->shift = b.lowBit;
      f->reader = GenericRead;
      f->writer = GenericWrite;
   }

   void InstallXsaveWriters()
   {
      VMFeatureCpuidField *f = head_;
      do {
         if (f->reader == GenericRead && f->leaf == 0xd && f->subleaf == 0) {
            f->writer = XcrComponentWrite;
         }
         if (strcasecmp(f->name, "cpuid.XSAVE") == 0) {
            f->writer = XsaveWrite;
         }
         f = f->next;
      } while (f != head_);
   }

   VMFeatureCpuidField *head_ = nullptr;
};

const Table &TheTable()
{
   static const Table *table = new Table();   /* lives as long as the process */
   return *table;
}

}  // namespace

extern "C" {

const VMFeatureCpuidField *VMFeatureCpuidField_Table(void)
{
   return TheTable().Head();
}

const VMFeatureCpuidField *VMFeatureCpuidField_Find(const char *name)
{
   if (name == nullptr) {
      return nullptr;
   }
   const VMFeatureCpuidField *head = VMFeatureCpuidField_Table();
   const VMFeatureCpuidField *f = head;
   do {
      if (strcasecmp(f->name, name) == 0) {
         return f;
      }
      f = f->next;
   } while (f != head);
   return nullptr;
}

bool VMFeatureCpuidField_IsExcluded(const char *name)
{
   const VMFeatureCpuidField *f = VMFeatureCpuidField_Find(name);
   return f != nullptr && f->excluded;
}

uint32_t VMFeatureCpuidField_Read(const VMFeatureCpuidField *field, const CpuidInfo *cpuid)
{
   return field->reader(cpuid, field);
}

void VMFeatureCpuidField_Write(const VMFeatureCpuidField *field, CpuidInfo *cpuid,
                               uint32_t value)
{
   if (field->writer != nullptr) {
      field->writer(cpuid, field, value);
   }
}

}  // extern "C"
