/*
 * Adjusting a CPUID record to the host's virtualization MSRs.
 */
#ifndef CPUIDINFO_CPUIDVT_H
#define CPUIDINFO_CPUIDVT_H

#include "cpuidInfo/cpuidInfo.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MSRCache;

/* Clears the hardware-assisted virtualization features the MSRs do not
 * allow (VMX on Intel, SVM on AMD), then fixes up XSAVE. */
void CpuidInfo_AdjustToVT(CpuidInfo *rec, const struct MSRCache *msrs);

#ifdef __cplusplus
}
#endif

#endif
