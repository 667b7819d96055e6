/*
 * The CPUID field table: one row per named CPUID feature ("cpuid.SSE3",
 * "cpuid.FAMILY", ...) with the way to read and write it in a CpuidInfo
 * record and the lowest virtual hardware version that offers it (99: not yet
 * released).  Names compare without regard to case.
 *
 * The rows form a circular doubly-linked list in registration order, built
 * once on first use and read-only afterwards; every walk follows that order.
 * Writers mark the entry they change present, so a record gains the leaf.
 */
#ifndef CPUIDINFO_CPUIDFIELD_H
#define CPUIDINFO_CPUIDFIELD_H

#include <stdbool.h>
#include <stdint.h>

#include "cpuidInfo/cpuidInfo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VMFeatureCpuidField VMFeatureCpuidField;

typedef uint32_t (*VMFeatureCpuidReader)(const CpuidInfo *cpuid,
                                         const VMFeatureCpuidField *field);
typedef void (*VMFeatureCpuidWriter)(CpuidInfo *cpuid, const VMFeatureCpuidField *field,
                                     uint32_t value);

struct VMFeatureCpuidField {
   VMFeatureCpuidField *next;
   VMFeatureCpuidField *prev;
   const char *name;
   uint32_t leaf;
   uint32_t subleaf;
   uint32_t reg;       /* CpuidReg */
   uint32_t mask;
   uint32_t shift;
   uint8_t oneBit;     /* a Boolean feature rather than a number */
   uint8_t excluded;   /* identity field: never a capability or requirement */
   VMFeatureCpuidReader reader;
   VMFeatureCpuidWriter writer;   /* NULL: read-only */
   uint32_t minHwVersion;
};

/* The first row; the list is circular, so a walk stops on returning to it. */
const VMFeatureCpuidField *VMFeatureCpuidField_Table(void);
/* The row named name (any case), NULL when there is none. */
const VMFeatureCpuidField *VMFeatureCpuidField_Find(const char *name);
bool VMFeatureCpuidField_IsExcluded(const char *name);
uint32_t VMFeatureCpuidField_Read(const VMFeatureCpuidField *field, const CpuidInfo *cpuid);
/* Does nothing for a read-only row. */
void VMFeatureCpuidField_Write(const VMFeatureCpuidField *field, CpuidInfo *cpuid,
                               uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
