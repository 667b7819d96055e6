/*
 * The open's and the close's entry points into the companions' table
 * (diskLibCompanionHooks.h); without it a handle has no companions.
 */
#include "disklib/handle/diskLibCompanionHooks.h"

namespace {

const DiskLibCompanionHooks *gCompanionHooks = nullptr;

}  // namespace

extern "C" {

void DiskLibSetCompanionHooks(const DiskLibCompanionHooks *hooks)
{
   gCompanionHooks = hooks;
}

DiskLibError DiskLibCompanionsAttach(DiskHandle h, const DiskLibOpenParams *params,
                                     const struct ChainInfo *info, const char *safe)
{
   return gCompanionHooks != nullptr ? gCompanionHooks->attach(h, params, info, safe)
                                     : (DiskLibError)DISKLIBERR_SUCCESS;
}

void DiskLibCompanionsDetach(DiskHandle h)
{
   if (gCompanionHooks != nullptr) {
      gCompanionHooks->detach(h);
   }
}

}  // extern "C"
