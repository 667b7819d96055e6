/*
 * The host services' older clone call, and the calls of this API that the
 * host services' snapshot commands make when a client of the API has the
 * VM open: the host services stand below this library, so they reach it
 * through the table installed here when the library is loaded.
 */
#include <stdint.h>
#include <stdlib.h>

#include "tarn/snapshot/tarnClone.h"
#include "tarn/handles/tarnHandle.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnJob.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/snapshot/tarnSnapshot.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnShared.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "vmhostsvcs/vmhs.h"

TarnError TarnVM_CloneObsolete(const char *cfgPath, KeyLocatorState *klState, int32_t uid,
                               bool linked, const char *newCfgPath, const char *displayName,
                               SnapshotProgressFn progress, void *data,
                               SnapshotError *snapshotError)
{
   static const char *fn = "TarnVM_CloneObsolete";
   if (CastwellConfigGetInt(0, "tarn.debugLevel") > 0) {
      Log("%s. cfgFilename = %s\n", fn, cfgPath != nullptr ? cfgPath : "");
   }
   SnapshotError se = Snapshot_Clone(cfgPath, klState, nullptr, uid,
                                     linked ? SNAPSHOT_CLONE_LINKED : SNAPSHOT_CLONE_FULL,
                                     newCfgPath, displayName, progress, data);
   if (snapshotError != nullptr) {
      *snapshotError = se;
   }
   if (se.code != SNAPSHOT_SUCCESS) {
      return TARN_E_FAIL;
   }
   return CastwellCloneCastwellVMFiles(cfgPath, newCfgPath, nullptr);
}

namespace {

uint32_t FindVM(const char *cfgPath)
{
   TarnHandle vm = 0;
   if (cfgPath == nullptr ||
       !Tarn_GetExistingHandleForPathName(0, cfgPath, CASTWELL_PATH_CONFIG, TARN_HANDLETYPE_VM,
                                          &vm)) {
      return 0;
   }
   return vm;
}

void AddRef(uint32_t handle)
{
   Tarn_AddRefHandleImpl(handle, __FILE__, __LINE__);
}

void Release(uint32_t handle)
{
   Tarn_ReleaseHandleImpl(handle, __FILE__, __LINE__);
}

bool JobError(uint32_t job, uint64_t *error)
{
   int64_t value = 0;
   if (Tarn_GetProperties(job, TARN_PROPERTY_JOB_RESULT_ERROR_CODE, &value, 0) != TARN_OK) {
      return false;
   }
   *error = (uint64_t)value;
   return true;
}

const char *ErrorText(uint64_t error)
{
   return Tarn_GetErrorText(error);
}

/* The host services' job procedures are the API's own type. */
TarnEventProc Proc(VMHSTarnJobProc proc)
{
   return proc;
}

uint32_t RemoveSnapshots(uint32_t vm, const uint32_t *uids, uint32_t count, int32_t options,
                         VMHSTarnJobProc proc, void *data)
{
   return TarnVM_RemoveBulkSnapshotsInternal(vm, uids, count, options, Proc(proc), data);
}

uint32_t ChangeSnapshot(uint32_t snapshot, const char *name, const char *description,
                        bool setClientFlags, int32_t clientFlags, int32_t tierCount,
                        const uint32_t *tiers, VMHSTarnJobProc proc, void *data)
{
   return TarnSnapshot_InternalOnlyChangePropertiesAsync(snapshot, name, description,
                                                         setClientFlags, clientFlags, tierCount,
                                                         tiers, Proc(proc), data);
}

uint32_t SetMRU(uint32_t vm, uint32_t uid, uint32_t maximum, VMHSTarnJobProc proc, void *data)
{
   return TarnVM_SetMostRecentSnapshotUID(vm, uid, maximum, Proc(proc), data);
}

uint64_t SnapshotByUid(uint32_t vm, uint32_t uid, uint32_t *snapshot)
{
   TarnHandle handle = 0;
   TarnError err = TarnVM_GetSnapshotByUid(vm, uid, &handle);
   *snapshot = handle;
   return err;
}

uint64_t Screenshot(uint32_t snapshot, SnapshotScreenshotList *list)
{
   return TarnSnapshot_GetScreenshotEx(snapshot, list);
}

uint64_t CloneObsolete(const char *cfgPath, KeyLocatorState *klState, int32_t uid, bool linked,
                       const char *newCfgPath, const char *displayName,
                       VMHSTarnProgressFn progress, void *data, SnapshotError *snapshotError)
{
   return TarnVM_CloneObsolete(cfgPath, klState, uid, linked, newCfgPath, displayName, progress,
                               data, snapshotError);
}

const VMHSTarnOps kOps = {
   FindVM,     AddRef,      Release,       JobError,   ErrorText,     RemoveSnapshots,
   ChangeSnapshot, SetMRU,  SnapshotByUid, Screenshot, CloneObsolete,
};

/* Installed once the library is loaded, before any host-services
 * instance of this process can run a command. */
struct Installer {
   Installer() { VMHS_SetTarnOps(&kOps); }
   ~Installer() { VMHS_SetTarnOps(nullptr); }
} gInstaller;

}  // namespace
