/*
 * The keywords of the descriptor record's extent kinds and access values,
 * as the composer writes them.
 */
#include "disklib/nas/descriptorRecord.h"

namespace {

const char *const kKindNames[DESC_EXTENT_KIND_COUNT] = {
   "SPARSE",  "FLAT",        "ZERO",        "DUNFS",          "VPCSPARSE",
   "VHDX",    "NBD",         "VPCFLAT",     "LEGACYDUNFS",    "DUNFSSPARSE",
   "EMPTY",   "DUNFSRDM",    "DUNFSRAW",    "DUNFSFLATDELTA", "LEGACYDUNFSSPARSE",
   "LEGACYDUNFSRDM", "PARALLELSSPARSE", "THIRDPARTY", "PLUGIN", "SESPARSE",
   "KOVASSPARSE",
};

const char *const kAccessNames[] = {"XXX", "RDONLY", "RW", "NOACCESS", "XXX"};

}  // namespace

extern "C" {

const char *DescriptorExtentKindName(uint32_t kind)
{
   return kind < DESC_EXTENT_KIND_COUNT ? kKindNames[kind] : nullptr;
}

const char *DescriptorAccessName(uint32_t access)
{
   return access < sizeof kAccessNames / sizeof kAccessNames[0] ? kAccessNames[access] : nullptr;
}

}  // extern "C"
