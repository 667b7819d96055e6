/*
 * CPUID records: the CPUID results of one processor, of a whole host or of a
 * VM's recorded state, in one block.  Known leaves live in 125 fixed slots
 * (a binary search over the slot map and one index); unknown leaves and high
 * sub-leaves live in an extra list sorted by (leaf, sub-leaf).  Host
 * collection reads every CPU through a caller-supplied reader, checks the
 * results and derives the common and baseline records from them.
 *
 * Invariants: an entry is present when any of its six words is non-zero;
 * the header's vendor code always matches leaf 0 sub-leaf 0 as last set or
 * removed through this interface; the extra list is either NULL, a heap list
 * or (flat form, CPUIDINFO_EXTRA_FLAT) placed right after the record in the
 * same block.  A flat record must not be grown, shrunk to empty or freed
 * through CpuidInfo_Free's list handling; CpuidInfo_Copy turns it back into
 * the heap form.
 */
#ifndef CPUIDINFO_CPUIDINFO_H
#define CPUIDINFO_CPUIDINFO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum CpuidVendor {
   CPUID_VENDOR_UNKNOWN = 0,
   CPUID_VENDOR_INTEL   = 2,
   CPUID_VENDOR_AMD     = 3,
   CPUID_VENDOR_CYRIX   = 4,
   CPUID_VENDOR_VIA     = 5,
   CPUID_VENDOR_HYGON   = 6,
} CpuidVendor;

typedef enum CpuidReg {
   CPUID_REG_EAX = 0,
   CPUID_REG_EBX = 1,
   CPUID_REG_ECX = 2,
   CPUID_REG_EDX = 3,
} CpuidReg;

typedef struct CpuidLeafEntry {
   uint32_t leaf;
   uint32_t subleaf;
   uint32_t regs[4];   /* indexed by CpuidReg */
} CpuidLeafEntry;

typedef struct CpuidExtraList {
   uint32_t count;
   uint32_t capacity;
   CpuidLeafEntry entries[];
} CpuidExtraList;

#define CPUIDINFO_NUM_SLOTS 125
#define CPUIDINFO_NUM_KNOWN_LEAVES 59
#define CPUIDINFO_EXTRA_FLAT ((CpuidExtraList *)~(uintptr_t)0)
#define CPUIDINFO_FLAT_MAX_EXTRA 100
/* Bytes a CpuidInfo_FlatCopy destination must hold. */
#define CPUIDINFO_FLAT_SIZE \
   (sizeof(CpuidInfo) + sizeof(CpuidExtraList) + \
    CPUIDINFO_FLAT_MAX_EXTRA * sizeof(CpuidLeafEntry))
/* Bytes of a brand string buffer, NUL included. */
#define CPUIDINFO_BRAND_SIZE 49

typedef struct CpuidInfo {
   uint32_t vendor;   /* CpuidVendor */
   uint32_t reserved;
   CpuidLeafEntry fixed[CPUIDINFO_NUM_SLOTS];
   CpuidExtraList *extra;
} CpuidInfo;

typedef struct CpuidInfoIter {
   uint32_t slot;
   uint32_t extra;
} CpuidInfoIter;

/* One CPU's answer to a query. */
typedef struct CpuidQueryResult {
   uint64_t id;
   uint32_t regs[4];
} CpuidQueryResult;

typedef struct CpuidQuery {
   uint32_t leaf;
   uint32_t subleaf;
   uint32_t numCpus;
   CpuidQueryResult cpu[];
} CpuidQuery;

/* Fills one result per CPU (stable identifier, registers) and returns TRUE;
 * must not change numCpus. */
typedef bool (*CpuidReader)(CpuidQuery *query);

CpuidInfo *CpuidInfo_Alloc(void);
void CpuidInfo_Free(CpuidInfo *rec);
CpuidInfo *CpuidInfo_Copy(const CpuidInfo *rec);

CpuidLeafEntry *CpuidInfo_Lookup(const CpuidInfo *rec, uint32_t leaf, uint32_t subleaf);
/* eaxEbx holds EAX in its low and EBX in its high half; ecxEdx likewise. */
CpuidLeafEntry *CpuidInfo_Set(CpuidInfo *rec, uint32_t leaf, uint32_t subleaf,
                              uint64_t eaxEbx, uint64_t ecxEdx);
/* The entry, created with zero registers (and so marked present) if absent. */
CpuidLeafEntry *CpuidInfo_LookupOrAdd(CpuidInfo *rec, uint32_t leaf, uint32_t subleaf);
void CpuidInfo_Remove(CpuidInfo *rec, uint32_t leaf, uint32_t subleaf);
void CpuidInfo_RemoveRange(CpuidInfo *rec, uint32_t firstLeaf, uint32_t lastLeaf);
bool CpuidInfo_IsEmpty(const CpuidInfo *rec);
/* A register of (leaf, sub-leaf), 0 when absent. */
uint32_t CpuidInfo_GetReg(const CpuidInfo *rec, uint32_t leaf, uint32_t subleaf,
                          CpuidReg reg);
/* Bit bit of that register, FALSE when absent. */
bool CpuidInfo_TestBit(const CpuidInfo *rec, uint32_t leaf, uint32_t subleaf, CpuidReg reg,
                       unsigned bit);
/* Clears bits of a register of an existing entry; absent entries stay absent. */
void CpuidInfo_ClearBits(CpuidInfo *rec, uint32_t leaf, uint32_t subleaf, CpuidReg reg,
                         uint32_t bits);
/* The vendor code of leaf 0's vendor bytes (EBX, EDX, ECX). */
CpuidVendor CpuidInfo_VendorOf(uint32_t ebx, uint32_t ecx, uint32_t edx);

void CpuidInfo_IterInit(const CpuidInfo *rec, CpuidInfoIter *iter);
bool CpuidInfo_IterNext(const CpuidInfo *rec, CpuidInfoIter *iter,
                        const CpuidLeafEntry **entry);

/* dst holds CPUIDINFO_FLAT_SIZE bytes. */
void CpuidInfo_FlatCopy(CpuidInfo *dst, const CpuidInfo *src);
/* out holds CPUIDINFO_BRAND_SIZE bytes. */
void CpuidInfo_GetBrandString(const CpuidInfo *rec, char *out);

uint32_t CpuidInfo_KnownLeaf(uint32_t index, uint32_t *count);
const char *CpuidInfo_LeafShortName(uint32_t index);

bool CpuidInfo_AnswerQuery(const CpuidInfo *rec, CpuidQuery *query);
bool CpuidInfo_ReadCurrentCpu(CpuidQuery *query);

CpuidInfo *CpuidInfo_Collect(uint32_t numCpus, CpuidReader reader);
bool CpuidInfo_CollectOne(CpuidInfo *rec, CpuidReader reader);
void CpuidInfo_FreeArray(CpuidInfo *recs, uint32_t numCpus);

CpuidInfo *CpuidInfo_Common(const CpuidInfo *recs, uint32_t numCpus);
void CpuidInfo_FixupXSAVE(CpuidInfo *rec);
CpuidInfo *CpuidInfo_AddPlatformFeatures(const CpuidInfo *rec);
void CpuidInfo_ClearLegacyFeatures(CpuidInfo *rec);

/* Mask texts: 32 characters of "-01FHRTX" (either case) for bits 31..0;
 * every other character is skipped. */
bool CpuidInfo_IsMaskString(const char *text);
void CpuidInfo_ApplyMaskString(const char *text, const char *ones, uint32_t *reg);
void CpuidInfo_MergeMaskString(char *dst, const char *src);

#ifdef __cplusplus
}
#endif

#endif
