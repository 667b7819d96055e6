/*
 * The older name of the mask-text test, kept for its callers; the rules live
 * with the other mask-text operations in cpuidHost.cc.
 */
#include "cpuidInfo/cpuidMask.h"

#include "cpuidInfo/cpuidInfo.h"

extern "C" bool CPUID_IsValidMaskString(const char *text)
{
   return CpuidInfo_IsMaskString(text);
}
