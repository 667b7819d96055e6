/*
 * Inside the sparse checkers: the lists a result keeps for its repair, the
 * legacy block list, and the pieces the checker files share.
 */
#ifndef DISKLIB_SPARSECHECKINT_H
#define DISKLIB_SPARSECHECKINT_H

#include <stdint.h>

#include <vector>

#include "disklib/extent/diskLibCheck.h"
#include "disklib/sparse/sparseCheck.h"
#include "disklib/sparse/sparseExtentInt.h"

#define SPARSECHK_LOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-SPARSECHK: " fmt, ##__VA_ARGS__)
#define LEGCHK_LOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LEGCHK: " fmt, ##__VA_ARGS__)

/* One entry pair set to value by the repair. */
struct SparseResolve {
   uint32_t gt;
   uint32_t gte;
   uint32_t value;
};

struct SparseUnresolvable {
   uint32_t gt;
   uint32_t gte;
   uint32_t pairClass;
};

struct SparseCheckLists {
   std::vector<SparseResolve> resolve;
   std::vector<SparseUnresolvable> unresolvable;
   std::vector<uint32_t> orphans;   /* grain numbers, ascending */
   uint64_t overhead = 0;           /* first sector of grain 0 */
   uint64_t totalGrains = 0;        /* whole grains between it and the end */
};

/* A block the legacy directory or a table points to.  gteIndex is
 * LEGACY_BLOCK_TABLE for a grain table. */
#define LEGACY_BLOCK_TABLE 0xFFFFFFFFu
struct LegacyBlock {
   uint32_t sector;
   uint32_t gdIndex;
   uint32_t gteIndex;
   uint8_t overlap;
   uint8_t repaired;
   uint8_t invalid;
};

/* A growable array of blocks, grown 32768 records at a time. */
struct LegacyBlockList {
   LegacyBlock *items = nullptr;
   uint32_t count = 0;
   uint32_t capacity = 0;
};
void LegacyBlockList_Init(LegacyBlockList *list);
void LegacyBlockList_Append(LegacyBlockList *list, const LegacyBlock &block);
/* By sector, ascending. */
void LegacyBlockList_Sort(LegacyBlockList *list);
uint32_t LegacyBlockList_Count(const LegacyBlockList *list);
/* NULL past the end. */
LegacyBlock *LegacyBlockList_Item(LegacyBlockList *list, uint32_t index);
void LegacyBlockList_Destroy(LegacyBlockList *list);

struct LegacyCheckLists {
   std::vector<uint32_t> gd;        /* the directory as the repair writes it */
   LegacyBlockList valid;
   LegacyBlockList invalid;
   ~LegacyCheckLists()
   {
      LegacyBlockList_Destroy(&valid);
      LegacyBlockList_Destroy(&invalid);
   }
};

/* Marks the summary corrupt, with the other bytes as given (never cleared). */
void SparseCheckMark(DiskLibCheckResult *summary, bool unrepairable, bool loseData, bool stop);

/* Check steps past the directories: both passes over every pair, contested
 * grains, orphans.  fileSectors is the file less its excess bytes. */
DiskLibError SparseCheckerWalkTables(SparseExtent *e, uint64_t fileSectors,
                                     DiskLibCheckResult *summary, SparseCheckResult &r);
/* Repair steps for the lists: resolve, then orphan removal. */
DiskLibError SparseCheckerRepairTables(SparseExtent *e, SparseCheckResult *r);

#endif
