/*
 * MSR cache: a small table of model-specific register values, one row per
 * CPU (or a single row for a combined view), one column per MSR of a fixed
 * list given at creation.  The combining rules fold the per-CPU rows into
 * one row that describes what every CPU of the host supports, bit by bit.
 *
 * Invariants: the MSR list is an owned copy in the creator's order; every
 * value starts at 0; a combined cache whose RAZ_BASIC (0x480) equals
 * MSRCACHE_INVALID_VT could not be combined and must not be relied on.
 */
#ifndef MSRCACHE_MSRCACHE_H
#define MSRCACHE_MSRCACHE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSRCACHE_INVALID_VT 0xffffe000ffffffffULL

typedef struct MSRCache MSRCache;

/* One CPU's answer; the first word belongs to the reader. */
typedef struct MSRQueryCpu {
   uint64_t tag;
   uint64_t value;
} MSRQueryCpu;

typedef struct MSRQuery {
   uint32_t msrNum;
   uint32_t numCpus;
   MSRQueryCpu cpu[];
} MSRQuery;

/* Fills every CPU's value of query->msrNum; FALSE on failure. */
typedef bool (*MSRCacheReader)(MSRQuery *query);

MSRCache *MSRCache_New(uint32_t numRows, uint32_t numMSRs, const uint32_t *list);
void MSRCache_Free(MSRCache *cache);
MSRCache *MSRCache_Copy(const MSRCache *cache);

uint32_t MSRCache_NumRows(const MSRCache *cache);
uint32_t MSRCache_NumMSRs(const MSRCache *cache);
const uint32_t *MSRCache_GetList(const MSRCache *cache);

/* 0 for a NULL cache, an MSR not in the list or a row out of range. */
uint64_t MSRCache_Get(const MSRCache *cache, uint32_t msr, uint32_t row);
/* An MSR not in the list (or a row out of range) ends the process. */
void MSRCache_Set(MSRCache *cache, uint32_t msr, uint32_t row, uint64_t value);

/* One reader call per MSR for all CPUs; rows beyond the cache are ignored. */
void MSRCache_Fill(MSRCache *cache, uint32_t numCpus, MSRCacheReader reader);

/* Combining into a one-row cache; the result is the combined validity. */
bool MSRCache_CombineIntelVT(MSRCache *combined, const MSRCache *perCpu);
bool MSRCache_CombineAMD(MSRCache *combined, const MSRCache *perCpu);
bool MSRCache_IsValidVT(const MSRCache *cache, uint32_t row);

/* The constant MSR lists; *count receives their length. */
const uint32_t *MSRCache_GetIntelVTList(uint32_t *count);
const uint32_t *MSRCache_GetAMDList(uint32_t *count);
const uint32_t *MSRCache_GetVMFeatureList(uint32_t *count);

/* Prepares ARCH_CAPABILITIES (0x10a, row 0) of a baseline MSR copy from the
 * host's common CPUID record. */
struct CpuidInfo;
void VMFeature_AdjustArchCapabilities(MSRCache *msrs, const struct CpuidInfo *cpuid);

#ifdef __cplusplus
}
#endif

#endif
