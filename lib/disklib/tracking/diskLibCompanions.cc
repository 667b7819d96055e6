/*
 * The companions a handle opens and closes with, installed into the
 * handle's table (diskLibCompanionHooks.h) when the library is loaded: at
 * open the filter manager, the sidecars, the I/O filters and change
 * tracking, in that order; at close change tracking first and the filter
 * manager last.
 */
#include "disklib/handle/diskLibCompanionHooks.h"

#include "disklib/diskLibInt.h"
#include "disklib/tracking/diskLibBlockTrack.h"
#include "disklib/tracking/diskLibFilter.h"
#include "disklib/sidecars/diskLibSidecar.h"
#include "disklib/tracking/diskLibVdfm.h"

namespace {

DiskLibError Attach(DiskHandle h, const DiskLibOpenParams *params, const ChainInfo *info,
                    const char *safe)
{
   DiskLibError vdfmErr = DiskLibVDFMInit(h, info, params->vdfmParam);
   if (DISKLIB_FAILED(vdfmErr)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: DiskLibVDFMInit failed: %s (0x%x).\n", safe,
                     DiskLib_Err2String(vdfmErr), (unsigned)vdfmErr);
      return vdfmErr;
   }
   DiskLibError sidecarErr = DiskLibSidecarAddFromDDB(h, false);
   if (DISKLIB_FAILED(sidecarErr)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to create sidecar context: %s (%d).\n",
                     safe, DiskLib_Err2String(sidecarErr), (int)sidecarErr);
      return sidecarErr;
   }
   DiskLibError filtErr = DiskLibFiltLibInit(h, nullptr);
   if (DISKLIB_FAILED(filtErr)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "%s: Failed to create filtLib context: %s (%d).\n",
                     safe, DiskLib_Err2String(filtErr), (int)filtErr);
      return filtErr;
   }
   return DiskLib_BlockTrackResume(h, params->path, params->openFlags, info);
}

void Detach(DiskHandle h)
{
   DiskLibBlockTrackShutdown(h, DISKLIB_BLOCKTRACK_SHUTDOWN_SUSPEND);
   (void)DiskLibFiltLibExit(h);
   DiskLibSidecarExit(h);
   DiskLibVDFMShutdown(h);
}

const DiskLibCompanionHooks kCompanionHooks = {Attach, Detach};

struct CompanionHooksInstaller {
   CompanionHooksInstaller() { DiskLibSetCompanionHooks(&kCompanionHooks); }
} gCompanionHooksInstaller;

}  // namespace
