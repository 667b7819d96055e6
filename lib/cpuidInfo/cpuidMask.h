/*
 * CPUID mask texts: the per-register masks a VM configuration may hold
 * ("cpuid.1.ecx" = "----:----:...:---1"), one character per bit, highest bit
 * first.  A mask text holds exactly 32 characters from "-01FHRTX" (letters in
 * either case); any other character, such as the ":" separators, is ignored.
 */
#ifndef CPUIDINFO_CPUIDMASK_H
#define CPUIDINFO_CPUIDMASK_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* TRUE when text is a mask text; NULL is not. */
bool CPUID_IsValidMaskString(const char *text);

#ifdef __cplusplus
}
#endif

#endif
