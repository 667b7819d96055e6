/*
 * The create-type table: 29 entries of a name and the capability flags the
 * rest of the library asks instead of testing type numbers.  The rows below
 * are the one copy of the table; the process-wide array is cleared and
 * filled from them by the first DiskLib_Init, so every query answers 0 and
 * every name is NULL before that.
 */
#include <string.h>
#include <strings.h>

#include <stdio.h>

#include <string>

#include "core/safeAlloc.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibInt.h"

namespace {

enum Capability : uint32_t {
   LEGACY = 1u << 0,
   SPARSE = 1u << 1,
   GRAINED = 1u << 2,
   GROWABLE = 1u << 3,
   OWNS = 1u << 4,
   MONO = 1u << 5,
   PREALLOC = 1u << 6,
   DUNFSNATIVE = 1u << 7,
   RAW = 1u << 8,
   NOCID = 1u << 9,
   PARENT = 1u << 10,
   CTK = 1u << 11,
   HOSTED = 1u << 12,
   HOSTEDSPARSE = 1u << 13,
   DUNFSFILE = 1u << 14,
   DIGEST = 1u << 15,
   FILTER = 1u << 16,
};

struct Row {
   const char *name;
   uint32_t caps;
};

const Row kRows[DISKLIB_CREATETYPE_COUNT] = {
   {nullptr, 0},
   {"custom", PARENT | DIGEST | FILTER},
   {"monolithicSparse", SPARSE | GRAINED | GROWABLE | OWNS | MONO | PARENT | CTK | HOSTED |
                           HOSTEDSPARSE | DIGEST | FILTER},
   {"monolithicFlat", GROWABLE | OWNS | MONO | PREALLOC | PARENT | CTK | HOSTED | DIGEST |
                         FILTER},
   {"legacySparse", LEGACY | SPARSE | GRAINED | OWNS | PARENT | DIGEST | FILTER},
   {"legacyPlain", LEGACY | OWNS | PREALLOC | NOCID | PARENT | DIGEST | FILTER},
   {"legacySafeRaw", LEGACY | RAW | NOCID | PARENT},
   {"twoGbMaxExtentSparse", SPARSE | GRAINED | GROWABLE | OWNS | PARENT | CTK | HOSTED |
                               HOSTEDSPARSE | DIGEST | FILTER},
   {"twoGbMaxExtentFlat", GROWABLE | OWNS | PREALLOC | PARENT | CTK | HOSTED | DIGEST | FILTER},
   {"fullDevice", RAW | PARENT | CTK},
   {"partitionedDevice", RAW | PARENT | CTK},
   {"dunfs", GROWABLE | OWNS | MONO | DUNFSNATIVE | PARENT | CTK | DUNFSFILE | DIGEST | FILTER},
   {"dunfsSparse", SPARSE | GRAINED | OWNS | MONO | DUNFSNATIVE | PARENT | CTK | DUNFSFILE |
                      DIGEST | FILTER},
   {"dunfsLegacy", LEGACY | OWNS | DUNFSNATIVE | PARENT | DUNFSFILE | DIGEST | FILTER},
   {"dunfsLegacySparse", LEGACY | SPARSE | GRAINED | OWNS | DUNFSNATIVE | PARENT | DUNFSFILE |
                            DIGEST | FILTER},
   {nullptr, LEGACY | OWNS | DUNFSNATIVE | RAW | PARENT | FILTER},
   {"dunfsRawDeviceMap", OWNS | DUNFSNATIVE | RAW | PARENT | CTK | FILTER},
   {"dunfsPassthroughRawDeviceMap", OWNS | DUNFSNATIVE | RAW},
   {nullptr, 0},
   {"dunfsRaw", DUNFSNATIVE | RAW},
   {"vpcFlat", OWNS | MONO | PREALLOC | PARENT | DIGEST | FILTER},
   {"vpcSparse", SPARSE | GRAINED | OWNS | MONO | PARENT | DIGEST | FILTER},
   {"streamOptimized", SPARSE | GRAINED | OWNS | MONO | PARENT | CTK | HOSTEDSPARSE | DIGEST |
                          FILTER},
   {"parallels", SPARSE | OWNS | PREALLOC | PARENT | DIGEST | FILTER},
   {"plugin", PARENT | DIGEST | FILTER},
   {nullptr, 0},
   {"seSparse", SPARSE | GRAINED | OWNS | MONO | DUNFSNATIVE | PARENT | CTK | DIGEST | FILTER},
   {"kovasSparse", SPARSE | GRAINED | OWNS | MONO | DUNFSNATIVE | PARENT | CTK | DIGEST |
                      FILTER},
   {"vhdx", SPARSE | GRAINED | OWNS | MONO | PARENT | DIGEST | FILTER},
};

Row gTable[DISKLIB_CREATETYPE_COUNT];

inline bool Has(DiskLibCreateType type, uint32_t cap)
{
   /* Callers pass 29 for unknown names; never read past the table. */
   return type < DISKLIB_CREATETYPE_COUNT && (gTable[type].caps & cap) != 0;
}

}  // namespace

extern "C" {

void DiskLibCreateTypeTableInit(void)
{
   memset(gTable, 0, sizeof gTable);
   memcpy(gTable, kRows, sizeof gTable);
}

DiskLibCreateType DiskLibStr2CreateType(const char *name)
{
   for (DiskLibCreateType i = 0; i < DISKLIB_CREATETYPE_COUNT; i++) {
      if (name != nullptr && gTable[i].name != nullptr && strcasecmp(gTable[i].name, name) == 0) {
         return i;
      }
   }
   DISKLIB_CREATELOG(DISKLIB_LOG_INFO, "%s: Unknown disk create type '%s'\n",
                     "DiskLibStr2CreateType", name != nullptr ? name : "(null)");
   return DISKLIB_CREATETYPE_UNKNOWN;
}

const char *DiskLib_CreateTypeName(DiskLibCreateType type)
{
   return type < DISKLIB_CREATETYPE_COUNT ? gTable[type].name : nullptr;
}

const char *DiskLib_CreateTypeNameChecked(DiskLibCreateType type)
{
   return type >= DISKLIB_CREATETYPE_COUNT ? "INVALID" : gTable[type].name;
}

bool DiskLib_CreateTypeIsLegacy(DiskLibCreateType t) { return Has(t, LEGACY); }
bool DiskLib_CreateTypeIsSparse(DiskLibCreateType t) { return Has(t, SPARSE); }
bool DiskLib_CreateTypeIsGrained(DiskLibCreateType t) { return Has(t, GRAINED); }
bool DiskLib_CreateTypeIsGrowable(DiskLibCreateType t) { return Has(t, GROWABLE); }
bool DiskLib_CreateTypeOwnsExtentFiles(DiskLibCreateType t) { return Has(t, OWNS); }
bool DiskLib_CreateTypeIsMonolithic(DiskLibCreateType t) { return Has(t, MONO); }
bool DiskLib_CreateTypeIsPreallocated(DiskLibCreateType t) { return Has(t, PREALLOC); }
bool DiskLib_CreateTypeIsDunfsNative(DiskLibCreateType t) { return Has(t, DUNFSNATIVE); }
bool DiskLib_CreateTypeIsRawDevice(DiskLibCreateType t) { return Has(t, RAW); }
bool DiskLib_CreateTypeHasNoContentId(DiskLibCreateType t) { return Has(t, NOCID); }
bool DiskLib_CreateTypeIsParentCapable(DiskLibCreateType t) { return Has(t, PARENT); }
bool DiskLib_CreateTypeIsChangeTrackable(DiskLibCreateType t) { return Has(t, CTK); }
bool DiskLib_CreateTypeIsHostedNative(DiskLibCreateType t) { return Has(t, HOSTED); }
bool DiskLib_CreateTypeIsHostedSparseExtent(DiskLibCreateType t) { return Has(t, HOSTEDSPARSE); }
bool DiskLib_CreateTypeIsDunfsFile(DiskLibCreateType t) { return Has(t, DUNFSFILE); }
bool DiskLib_CreateTypeIsDigestCapable(DiskLibCreateType t) { return Has(t, DIGEST); }
bool DiskLib_CreateTypeIsFilterCapable(DiskLibCreateType t) { return Has(t, FILTER); }

/* The names of a disk's extent files beside its descriptor: the name
 * without its extension, then the letter and number or the word, then the
 * extension. */
static void SplitExtension(const char *name, std::string *stem, std::string *ext)
{
   std::string n(name);
   size_t slash = n.rfind('/');
   size_t dot = n.rfind('.');
   if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      *stem = n.substr(0, dot);
      *ext = n.substr(dot);
   } else {
      *stem = n;
      ext->clear();
   }
}

char *DiskLibNumberedExtentName(const char *name, int32_t index, const char *letter)
{
   std::string stem, ext;
   SplitExtension(name, &stem, &ext);
   char number[16];
   snprintf(number, sizeof number, "%03d", index + 1);
   return Util_SafeStrdup((stem + "-" + letter + number + ext).c_str());
}

char *DiskLibSuffixExtentName(const char *name, const char *word)
{
   std::string stem, ext;
   SplitExtension(name, &stem, &ext);
   return Util_SafeStrdup((stem + "-" + word + ext).c_str());
}

}  // extern "C"
