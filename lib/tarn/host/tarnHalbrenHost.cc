/*
 * The Halbren back end's host half: the class records, built once under
 * "castwellSDKLock", the tree database and the host services started in
 * this process, and the host handle's back-end block.
 *
 * The host services start on the connecting thread and from then on act
 * through their own database callbacks (on the API's poll threads) and
 * command threads.  Nothing here touches the environment: a process that
 * runs threads must not change it.
 */
#include <stdlib.h>
#include <string.h>

#include "tarn/handles/tarnHandle.h"
#include "tarn/host/tarnHost.h"
#include "tarn/host/tarnStats.h"
#include "tarn/handles/tarnThreads.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMPower.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnTables.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "vmdb/vmdb.h"
#include "vmhostsvcs/vmhs.h"

namespace {

/* The host services' way back to the open handle of a VM whose encryption
 * they changed: the handle takes the new ring (NULL: none) so that its
 * later writes and reads of the configuration use it. */
bool UpdateVMKeyOfOpenHandle(const char *cfgPath, KeySafeUserRing *ring, bool *found,
                             const char **error)
{
   *found = false;
   *error = nullptr;
   TarnHandle vm = 0;
   if (!Tarn_GetExistingHandleForPathName(0, cfgPath, CASTWELL_PATH_CONFIG, TARN_HANDLETYPE_VM,
                                          &vm)) {
      *error = Tarn_GetErrorText(TARN_E_INVALID_HANDLE);
      return false;
   }
   *found = true;
   TarnError err = TarnVM_AttachKeySafeUserRing(vm, ring);
   Tarn_ReleaseHandle(vm);
   if (err != TARN_OK) {
      *error = Tarn_GetErrorText(err);
      return false;
   }
   return true;
}

/* The host services' reader of the power state of an open VM handle: an
 * old configuration has no tree of its own to say it. */
bool PowerStateOfOpenHandle(const char *cfgPath, int32_t *powerState)
{
   TarnHandle handle = 0;
   if (!Tarn_GetExistingHandleForPathName(0, cfgPath, CASTWELL_PATH_CONFIG, TARN_HANDLETYPE_VM,
                                          &handle)) {
      return false;
   }
   CastwellVM *vm = CastwellVMOfHandle(handle);
   bool read = vm != nullptr && vm->liveState != nullptr;
   if (read) {
      *powerState = CastwellVMGetPowerState(vm);
   }
   Tarn_ReleaseHandle(handle);
   return read;
}

struct HostBlock {
   CastwellHandleState *hostState;
};

bool classRecordsBuilt;
CastwellHostClassOps hostClassOps;
void *vmClassOps[CASTWELL_VM_CLASS_SLOT_COUNT];
void *snapshotClassOps[CASTWELL_SNAPSHOT_CLASS_SLOT_COUNT];

void BuildClassRecords()
{
   if (classRecordsBuilt) {
      return;
   }
   CastwellHostInitClassOps(&hostClassOps);
   hostClassOps.ReleaseObject = TarnHalbrenHostReleaseObject;
   hostClassOps.OpenVM = TarnHalbrenOpenVM;
   memset(vmClassOps, 0, sizeof vmClassOps);
   CastwellVMInitClassOps(vmClassOps);
   /* Only the operations that exist are filled; an empty slot sends its
    * caller to its own fallback. */
   CastwellReleaseObjectFn release = TarnHalbrenHostReleaseObject;
   memcpy(&vmClassOps[CASTWELL_VM_CLASS_RELEASE_OBJECT_SLOT], &release, sizeof release);
   CastwellAsyncOpStartFn tree = TarnHALBR_UpdateSnapshotTree;
   memcpy(&vmClassOps[30], &tree, sizeof tree);
   CastwellAsyncOpStartFn suspendAndResume = TarnHALBRSuspendAndResume;
   memcpy(&vmClassOps[51], &suspendAndResume, sizeof suspendAndResume);
   CastwellAsyncOpStartFn upgrade = TarnHALBR_StartVMUpgrade;
   memcpy(&vmClassOps[42], &upgrade, sizeof upgrade);
   const CastwellAsyncOpStartFn sharedFolders[] = {
      TarnHALBR_StartGetNumSharedFoldersWithVMDB, TarnHALBR_StartGetSharedFolderStateWithVMDB,
      TarnHALBR_StartSetSharedFolderStateWithVMDB, TarnHALBR_StartRemoveSharedFolderWithVMDB};
   for (int i = 0; i < 4; i++) {
      memcpy(&vmClassOps[44 + i], &sharedFolders[i], sizeof sharedFolders[i]);
   }
   memset(snapshotClassOps, 0, sizeof snapshotClassOps);
   classRecordsBuilt = true;
}

MXUserExclLock *SdkLock()
{
   return CastwellGetSDKLock();
}

} // namespace

extern "C" {

const CastwellHostClassOps *TarnHalbrenHostClassOps(void)
{
   return classRecordsBuilt ? &hostClassOps : nullptr;
}

void *const *TarnHalbrenVMClassOps(void)
{
   return classRecordsBuilt ? vmClassOps : nullptr;
}

void *const *TarnHalbrenSnapshotClassOps(void)
{
   return classRecordsBuilt ? snapshotClassOps : nullptr;
}

void TarnHalbrenHostReleaseObject(int handleType, void *block)
{
   bool debug = CastwellConfigGetInt(0, "tarn.debugLevel") > 0;
   if (handleType == TARN_HANDLETYPE_HOST) {
      if (debug) {
         Log("%s. Releasing host.\n", "TarnHalbrenHostReleaseObject");
      }
      free(block);
   } else if (handleType == TARN_HANDLETYPE_VM) {
      if (debug) {
         Log("%s. Releasing VM.\n", "TarnHalbrenHostReleaseObject");
      }
      free(block);
   }
}

TarnError TarnHalbrenHost_Initialize(CastwellHandleState *hostState, uint32_t options,
                                     TarnHandle job)
{
   CastwellHostRecord *record =
      hostState != nullptr ? static_cast<CastwellHostRecord *>(hostState->typeObject) : nullptr;
   TarnError err = TARN_OK;
   TarnHandle host = hostState != nullptr ? hostState->id.load() : 0;
   if (record == nullptr) {
      err = TARN_LOG_ERROR(TARN_E_INVALID_ARG, nullptr);
   } else {
      MXUser_AcquireExclLock(SdkLock());
      BuildClassRecords();
      if (CastwellGetVmdb() == nullptr) {
         VmdbDb *db = nullptr;
         int ret = VmdbDb_Alloc(&db);
         if (ret < 0) {
            err = TarnLogError(Tarn_TranslateVmdbError(ret), "TarnHalbrenHostInitGlobalState",
                               __LINE__, __FILE__, nullptr);
         } else {
            CastwellSetVmdb(db);
         }
      }
      if (err == TARN_OK) {
         CastwellStatsInitVmdb(CastwellGetVmdb());
      }
      if (err == TARN_OK && CastwellGetHostServices() == nullptr &&
          (record->options & TARN_HOSTOPTION_NEVER_MOUNT_VMS) == 0) {
         VMHSInstance *instance = nullptr;
         char *message = nullptr;
         VMHSHostFlags flags =
            (options & TARN_HOSTOPTION_START_AS_DAEMON) != 0 ? VMHS_HOST_FLAG_MINIMAL : 0;
         int ret = VMHS_Init(CastwellGetVmdb(), CastwellGetPollObject(), nullptr, flags,
                             &instance, &message);
         if (ret < 0) {
            if (message != nullptr) {
               Log("%s: %s\n", "TarnHalbrenHost_Initialize", message);
            }
            VmdbDb_Release(CastwellGetVmdb());
            CastwellSetVmdb(nullptr);
            err = TARN_LOG_ERROR(Tarn_TranslateVmdbError(ret), "host services: %d", ret);
         } else {
            CastwellSetHostServices(instance);
            VMHS_SetVMKeyHook(UpdateVMKeyOfOpenHandle);
            VMHS_SetPowerStateHook(PowerStateOfOpenHandle);
         }
         free(message);
      }
      MXUser_ReleaseExclLock(SdkLock());
   }
   if (err == TARN_OK) {
      hostState->ops = &hostClassOps.generic;
      record->connectionKinds = 1;
      int ret = Vmdb_AllocCtx(CastwellGetVmdb(), &record->vmdbCtx);
      if (ret < 0) {
         err = TARN_LOG_ERROR(Tarn_TranslateVmdbError(ret), "context: %d", ret);
      } else {
         Vmdb_AttachOps(record->vmdbCtx, CastwellGetPollObject());
         HostBlock *block = static_cast<HostBlock *>(calloc(1, sizeof(HostBlock)));
         if (block == nullptr) {
            err = TARN_LOG_ERROR(TARN_E_OUT_OF_MEMORY, nullptr);
         } else {
            block->hostState = hostState;
            hostState->backendData = block;
         }
      }
   }
   TarnJob_ReportHandleResultFromOneVM(job, 0, err, TARN_PROPERTY_JOB_RESULT_HANDLE,
                                       err == TARN_OK ? host : 0);
   return err;
}

} // extern "C"
