/*
 * VM features: whether a VM can run on a host, in feature terms.
 *
 * Capabilities are what a host (or a compatibility baseline) offers, one
 * number per feature name; requirements are what a VM needs, one rule per
 * name (Bool or Num, Match or Min); masks restrict capabilities per name and
 * live in a VM's configuration under "featMask." + prefix + name.  Names are
 * case-insensitive ASCII, optionally "group*name"; they are interned into a
 * VMFeatureNames context that outlives every set over it.
 *
 * Storage: per group, name ids below 256 with values 0 or 1 are bits in four
 * 64-bit words; larger ids and values of 2 or more are entries sorted by name
 * id.  Capability, requirement and mask sets take no lock: one thread at a
 * time per set.  Text results are new strings owned by the caller.
 *
 * Record shapes callers rely on: VMFeatureNames, VMFeatureCaps and
 * VMFeatureReqs are caller-owned and initialised in place; mask sets are
 * allocated (VMFeatureMasks_New).  Type 0 Bool, 1 Num; op 0 Match, 1 Min.
 */
#ifndef VMFEATURE_VMFEATURE_H
#define VMFEATURE_VMFEATURE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "config/configOps.h"
#include "cpuidInfo/cpuidInfo.h"
#include "guestOS/guestOS.h"
#include "text/msgList.h"
#include "datastruct/strIntern.h"
#include "msrCache/msrCache.h"
#include "svgaFeature/svgaFeature.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VMFEATURE_BIT_WORDS 4          /* name ids 0-255 as bits */
#define VMFEATURE_BAD_VALUE 0xBAD0ull  /* a bad requirement whose value was 0 */

typedef enum VMFeatureType {
   VMFEATURE_TYPE_BOOL = 0,
   VMFEATURE_TYPE_NUM = 1,
} VMFeatureType;

typedef enum VMFeatureOp {
   VMFEATURE_OP_MATCH = 0,
   VMFEATURE_OP_MIN = 1,
} VMFeatureOp;

typedef enum VMFeatureMaskOp {
   VMFEATURE_MASK_VAL = 0,
   VMFEATURE_MASK_MAX = 1,
   VMFEATURE_MASK_MINVAL = 2,
   VMFEATURE_MASK_MIN = 3,
   VMFEATURE_MASK_INVALID = 4,
} VMFeatureMaskOp;

typedef struct VMFeatureNamesSpelling VMFeatureNamesSpelling;

typedef struct VMFeatureNames {
   PStrIntern names;    /* feature names -> name ids */
   PStrIntern groups;   /* group names -> group ids; "" is 0 */
   VMFeatureNamesSpelling *spelling;   /* the first spelling of each id, for texts */
} VMFeatureNames;

typedef struct VMFeatureCap {
   uint32_t nameId;
   uint32_t groupId;
   uint64_t value;
   const VMFeatureNames *names;
} VMFeatureCap;

typedef struct VMFeatureCapGroup {
   uint64_t valueBits[VMFEATURE_BIT_WORDS];
   uint64_t numBits[VMFEATURE_BIT_WORDS];   /* value >= 2, held in entries */
   uint32_t count;
   uint32_t capacity;
   VMFeatureCap *entries;
   uint32_t groupId;
} VMFeatureCapGroup;

typedef struct VMFeatureCaps {
   VMFeatureNames *names;
   uint32_t numGroups;
   VMFeatureCapGroup *groups;   /* sorted by group id; group 0 always there */
} VMFeatureCaps;

typedef struct VMFeatureReq {
   uint32_t nameId;
   uint32_t groupId;
   uint8_t type;   /* VMFeatureType */
   uint8_t op;     /* VMFeatureOp */
   uint64_t value;
   const VMFeatureNames *names;
} VMFeatureReq;

typedef struct VMFeatureReqGroup {
   uint64_t valueBits[VMFEATURE_BIT_WORDS];
   uint64_t minBits[VMFEATURE_BIT_WORDS];
   uint64_t matchBits[VMFEATURE_BIT_WORDS];
   uint64_t numBits[VMFEATURE_BIT_WORDS];
   uint32_t count;
   uint32_t capacity;
   VMFeatureReq *entries;
   uint32_t groupId;
} VMFeatureReqGroup;

typedef struct VMFeatureReqs {
   VMFeatureNames *names;
   uint32_t numGroups;
   VMFeatureReqGroup *groups;   /* sorted by group id */
} VMFeatureReqs;

typedef struct VMFeatureMask {
   uint32_t op;      /* VMFeatureMaskOp */
   uint64_t value;
} VMFeatureMask;

typedef struct VMFeatureMasks VMFeatureMasks;

/* Visits stop at the first non-zero result, which they return. */
typedef int (*VMFeatureCapFn)(const VMFeatureCap *cap, void *data);
typedef int (*VMFeatureReqFn)(const VMFeatureReq *req, void *data);
typedef int (*VMFeatureMaskFn)(const char *name, const VMFeatureMask *mask, void *data);

/* ---- Names ---- */

void VMFeatureNames_Init(VMFeatureNames *names);
void VMFeatureNames_Destroy(VMFeatureNames *names);

/* ---- Capabilities ---- */

void VMFeatureCaps_Init(VMFeatureCaps *caps, VMFeatureNames *names);
void VMFeatureCaps_Reset(VMFeatureCaps *caps);
void VMFeatureCaps_Destroy(VMFeatureCaps *caps);
/* Keeps the larger of the old and the new value. */
void VMFeatureCaps_Set(VMFeatureCaps *caps, const char *name, uint64_t value);
bool VMFeatureCaps_SetFromString(VMFeatureCaps *caps, const char *name, const char *text);
/* May lower the value. */
void VMFeatureCaps_Replace(VMFeatureCaps *caps, const char *name, uint64_t value);
uint64_t VMFeatureCaps_Get(const VMFeatureCaps *caps, const char *name);
/* family << 32 | model << 16 | stepping. */
uint64_t VMFeatureCaps_GetFMS(const VMFeatureCaps *caps);
/* 0 Intel, 1 AMD, 2 Arm, 3 unknown. */
uint32_t VMFeatureCaps_GetVendor(const VMFeatureCaps *caps);
bool VMFeatureCaps_IsEmpty(const VMFeatureCaps *caps);
bool VMFeatureCaps_Equal(const VMFeatureCaps *a, const VMFeatureCaps *b);
int VMFeatureCaps_ForEach(const VMFeatureCaps *caps, VMFeatureCapFn fn, void *data);
void VMFeatureCaps_Log(const VMFeatureCaps *caps, const char *title);
void VMFeatureCaps_LogFound(const VMFeatureCaps *caps);
/* Sets into missing every capability of want that have offers less of;
 * TRUE when there was none. */
bool VMFeatureCaps_Missing(const VMFeatureCaps *have, const VMFeatureCaps *want,
                           VMFeatureCaps *missing);
/* Narrows base to what both offer; SVGA groups of other join base's "svga"
 * group only when every requirement group of svgaReqs (NULL: none) is met. */
bool VMFeatureCaps_Intersect(VMFeatureCaps *base, const VMFeatureCaps *other,
                             const VMFeatureReqs *svgaReqs);
void VMFeatureCaps_CopySVGA(VMFeatureCaps *dst, const VMFeatureCaps *src);
bool VMFeatureCaps_IsSVGAGroup(const VMFeatureCaps *caps, uint32_t groupId);

/* "group*name" or "name". */
char *VMFeatureCap_FullName(const VMFeatureCap *cap);
/* One decimal digit below 10, else "0x" and lower-case hex. */
char *VMFeature_ValueText(uint64_t value);
/* "MinVal:..." for names beginning "svga.", "Val:..." otherwise. */
char *VMFeatureCap_MaskText(const VMFeatureCap *cap);
/* "svga*name" for names beginning "svga.", the name otherwise. */
char *VMFeature_ConfigName(const char *name);
/* Writes the capability as a Num:Min requirement text into buffer; FALSE
 * (nothing written) for the identity CPUID names and, unless keepVpmc, the
 * "vpmc." names, or when the text does not fit. */
bool VMFeatureCap_ReqText(const VMFeatureCap *cap, bool keepVpmc, char *buffer, size_t size);

/* ---- Requirements ---- */

void VMFeatureReqs_Init(VMFeatureReqs *reqs, VMFeatureNames *names);
void VMFeatureReqs_Destroy(VMFeatureReqs *reqs);
/* A conflict is recorded as a "BAD_REQUIREMENT:" requirement. */
void VMFeatureReqs_Add(VMFeatureReqs *reqs, const char *name, uint8_t type, uint8_t op,
                       uint64_t value);
bool VMFeatureReqs_AddFromString(VMFeatureReqs *reqs, const char *name, const char *text);
void VMFeatureReqs_Remove(VMFeatureReqs *reqs, const char *name);
/* The requirement on name into *out; FALSE when there is none. */
bool VMFeatureReqs_Get(const VMFeatureReqs *reqs, const char *name, VMFeatureReq *out);
bool VMFeatureReqs_IsEmpty(const VMFeatureReqs *reqs);
bool VMFeatureReqs_Equal(const VMFeatureReqs *a, const VMFeatureReqs *b);
uint32_t VMFeatureReqs_Count(const VMFeatureReqs *reqs);
bool VMFeatureReqs_Implies(const VMFeatureReqs *strong, const VMFeatureReqs *weak);
bool VMFeatureReqs_Satisfied(const VMFeatureReqs *reqs, const VMFeatureCaps *caps);
void VMFeatureReqs_Missing(const VMFeatureReqs *reqs, const VMFeatureCaps *caps,
                           VMFeatureReqs *out);
/* Appends the user message for req unmet by caps to the thread's messages. */
void VMFeatureReqs_Explain(const VMFeatureCaps *caps, const VMFeatureReq *req);
int VMFeatureReqs_ForEach(const VMFeatureReqs *reqs, VMFeatureReqFn fn, void *data);
void VMFeatureReqs_Log(const VMFeatureReqs *reqs);
char *VMFeatureReq_FullName(const VMFeatureReq *req);
/* "Bool:Min:1", "Num:Match:0x30". */
char *VMFeatureReq_Text(const VMFeatureReq *req);

/* ---- Masks ---- */

VMFeatureMasks *VMFeatureMasks_New(void);
void VMFeatureMasks_Free(VMFeatureMasks *masks);
uint32_t VMFeatureMasks_Count(const VMFeatureMasks *masks);
const VMFeatureMask *VMFeatureMasks_Lookup(const VMFeatureMasks *masks, const char *name);
void VMFeatureMasks_Set(VMFeatureMasks *masks, const char *name, uint32_t op, uint64_t value);
bool VMFeatureMasks_SetFromString(VMFeatureMasks *masks, const char *name, const char *text);
/* The default text used for names without an entry ("Min:0" when new). */
const char *VMFeatureMasks_GetDefault(const VMFeatureMasks *masks);
void VMFeatureMasks_SetDefault(VMFeatureMasks *masks, const char *text);
void VMFeatureMasks_Merge(VMFeatureMasks *dst, const VMFeatureMasks *src);
int VMFeatureMasks_ForEach(const VMFeatureMasks *masks, VMFeatureMaskFn fn, void *data);
void VMFeatureMasks_Log(const VMFeatureMasks *masks);
uint64_t VMFeatureMasks_Apply(const char *name, uint64_t value, const VMFeatureMasks *masks);
uint64_t VMFeatureMasks_Limit(const char *name, uint64_t value, const VMFeatureMasks *masks);
/* Parses a mask text; FALSE (op VMFEATURE_MASK_INVALID) when it does not. */
bool VMFeatureMask_Parse(const char *text, VMFeatureMask *out);
char *VMFeatureMask_Text(const VMFeatureMask *mask);

/* prefix "vm." (a VM's own masks) or "evc." (a baseline, hwVersion 99). */
VMFeatureMasks *VMFeature_ReadMasks(ConfigOps *cfg, const char *prefix, uint32_t hwVersion);
/* Stores text under "featMask.vm." + name, or deletes that key (NULL text). */
bool VMFeature_SetMask(ConfigOps *cfg, const char *prefix, const char *name, const char *text,
                       MsgList **msgs);

/* ---- Requirements and capabilities from the sources ---- */

void VMFeature_MasksToReqs(const VMFeatureMasks *masks, VMFeatureReqs *reqs);
void VMFeature_AddGuestReqs(ConfigOps *cfg, VMFeatureReqs *reqs, uint32_t hwVersion,
                            GuestOSType guestId, const VMFeatureMasks *masks);

/* The sixteen MSR-derived features, in table order. */
typedef struct VMFeatureVTBit {
   const char *name;
   uint32_t msr;
   uint64_t mask;
   uint32_t minHwVersion;
   uint8_t inverted;   /* present when the bits are clear */
} VMFeatureVTBit;

#define VMFEATURE_NUM_VT_BITS 16
extern const VMFeatureVTBit vmFeatureVTBits[VMFEATURE_NUM_VT_BITS];
/* Whether the row's feature is present in msrs (row 0) at hardware version hw. */
bool VMFeature_VTBitPresent(const VMFeatureVTBit *row, const MSRCache *msrs, uint32_t hw);

/* TRUE when masks has an entry for at least one SVGA feature name. */
bool SVGAFeature_HasMasks(const VMFeatureMasks *masks);
/* Every feature of every record of list through the masks (the Apply rule,
 * or with limit the Limit rule); nothing when masks has no entry. */
void VMFeature_ApplyMasksToSvga(SVGAFeatureList *list, const VMFeatureMasks *masks, bool limit);

/* ---- Host capabilities and saved-state requirements ---- */

#define VMFEATURE_MAX_COUNTERS 32   /* general and fixed counters each */

typedef struct VMFeaturePMCInfo {
   uint64_t counters;      /* bit i general counter i, bit 32+j fixed counter j */
   uint32_t microArch;     /* index into the micro-architecture names */
   uint32_t numGenCtrs;
   uint32_t numFixedCtrs;
   uint32_t genWidth;
   uint32_t fixedWidth;
   uint32_t version;
} VMFeaturePMCInfo;

typedef uint64_t (*VMFeatureCountersInUseFn)(void);
typedef void (*VMFeatureGetSvgaFn)(SVGAFeatureList **list);

const char *VMFeature_MicroArchName(uint32_t index);   /* NULL past the last */
VMFeaturePMCInfo VMFeature_GetPMCInfo(const CpuidInfo *cpuid, uint64_t available);
/* 99 with "vmFeatureCapsFuture" or the HwVersionFuture switch, else 21. */
uint32_t VMFeature_CapsMaxHwVersion(void);

/* pmcBits, svgaFeatures (and msrs) may be NULL: absent. */
void VMFeature_ReqsFromState(const CpuidInfo *cpuid, const MSRCache *msrs,
                             const uint64_t *pmcBits, const SVGAFeatures *svgaFeatures,
                             uint32_t hwVersion, VMFeatureReqs *reqs);
void VMFeature_CapsFromHost(const CpuidInfo *cpuid, const MSRCache *msrs,
                            const uint64_t *pmcBits, const SVGAFeatureList *svgaList,
                            VMFeatureCaps *caps);
/* Adds the masked baseline's capabilities to evcCaps (untouched when the
 * host cannot be read; emptied when the baseline asks more than the host). */
void VMFeature_GetHostCaps(uint32_t numCpus, bool usePMCs, CpuidReader readCpuid,
                           MSRCacheReader readMsrs, VMFeatureCountersInUseFn countersInUse,
                           VMFeatureGetSvgaFn getSvga, const VMFeatureMasks *evcMasks,
                           VMFeatureCaps *evcCaps);
/* The combined one-row host MSR record (MSRCache_Free), NULL on failure. */
MSRCache *VMFeature_GetHostMSRs(uint32_t numCpus, MSRCacheReader readMsrs);
MSRCache *VMFeature_GetHostMSRsLogged(uint32_t numCpus, MSRCacheReader readMsrs);
void VMFeature_ApplyMasksToCpuid(CpuidInfo *cpuid, const VMFeatureMasks *masks);
void VMFeature_RestrictCpuid(CpuidInfo *cpuid, const CpuidInfo *reference);

#ifdef __cplusplus
}
#endif

#endif
