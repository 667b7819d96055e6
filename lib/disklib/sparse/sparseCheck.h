/*
 * Consistency checkers of the hosted sparse extent: the "KDMV" check (header
 * and directories, the quick check an open and a close run; then every pair
 * of grain-table entries, contested grains and orphans) and the legacy
 * "COWD" check (header analysis, block map, holes, overlaps), with their
 * repairs.  Each check fills the caller's summary and hands over its own
 * result only when it found something; either kind of result is freed with
 * SparseChecker_FreeResult.
 */
#ifndef DISKLIB_SPARSECHECK_H
#define DISKLIB_SPARSECHECK_H

#include <stdbool.h>
#include <stdint.h>

#include "disklib/diskLib.h"
#include "disklib/extent/diskLibCheck.h"
#include "disklib/sparse/sparseExtent.h"

#ifdef __cplusplus
extern "C" {
#endif

/* First word of each result, so that one free serves both. */
#define SPARSE_CHECK_RESULT_KIND 0x4b434853u  /* "SHCK" */
#define LEGACY_CHECK_RESULT_KIND 0x4b43474cu  /* "LGCK" */

/* The lists behind a result (resolve, unresolvable, orphans; the legacy
 * block lists); C++ only. */
typedef struct SparseCheckLists SparseCheckLists;
typedef struct LegacyCheckLists LegacyCheckLists;

typedef struct SparseCheckResult {
   uint32_t kind;
   uint64_t excessBytes;              /* past the last whole grain */
   uint8_t uncleanShutdown;
   uint8_t compressedWithoutAlgorithm;
   uint8_t invalidCapacity;
   uint8_t invalidGrainSize;
   uint8_t invalidDescriptor;
   uint8_t invalidGTEsPerGT;
   uint8_t invalidRGDOffset;
   uint8_t invalidGDOffset;
   uint8_t textModeCopy;
   uint8_t gdNotCanonical;            /* GD or RGD differ from their pre-allocated places */
   uint8_t zeroRGTs;                  /* redundant tables kept without the flag */
   uint8_t unrepairable;
   uint32_t orphansToRemove;
   SparseCheckLists *lists;           /* NULL after a header-only check */
} SparseCheckResult;

typedef struct LegacyCheckResult {
   uint32_t kind;
   uint32_t gdSectors;
   uint32_t gtSectors;
   uint32_t fileSectors;
   uint8_t headerCorrupt;
   uint32_t unambiguousErrors;
   uint32_t ambiguousErrors;
   uint32_t trailingHoleSectors;
   uint32_t holes;
   LegacyCheckLists *lists;           /* NULL when the header is corrupt */
} LegacyCheckResult;

/* headerOnly: the header and the two directories only. */
DiskLibError SparseChecker_Check(SparseExtent *extent, bool headerOnly,
                                 DiskLibCheckResult *summary, SparseCheckResult **result);
DiskLibError SparseChecker_Repair(SparseExtent *extent, SparseCheckResult *result);

/* The header analysis and block map of a legacy file. */
DiskLibError LegacyChecker_Check(SparseExtent *extent, DiskLibCheckResult *summary,
                                 LegacyCheckResult **result);
DiskLibError LegacyChecker_Repair(SparseExtent *extent, LegacyCheckResult *result);

/* Either kind of result; NULL accepted. */
void SparseChecker_FreeResult(void *result);

/* Whether both directories hold their pre-allocated values (the entry writer
 * and the redundant toggle write at those places). */
DiskLibError SparseChecker_DirectoriesCanonical(SparseExtent *extent, bool *canonical);

#ifdef __cplusplus
}
#endif

#endif
