/*
 * The host-wide settings of the host configuration file and their image
 * "settingsState/val" in the host tree.  Every read raises the image's
 * "generationNo"; a change request carries the generation it was made
 * from, and one made from an older image is refused (-20) so that two
 * clients editing at once cannot undo each other's change unseen.  A
 * request whose generation is -1 asks for no check.
 *
 * The component download and installer settings are read only.
 */
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "core/panic.h"
#include "vmdbvmcfg/vmdbvmcfgInt.h"

using namespace vmdbvmcfg;

namespace {

const VmdbVmCfgChoice kUpgradePolicy[] = {{"manual", "manual"},
                                          {"upgradeAtPowerCycle", "upgradeAtPowerCycle"},
                                          {"useGlobal", "useGlobal"},
                                          {nullptr, "manual"}};

/* The upgrade policy: a word the host tree does not take ("useGlobal" is a
 * VM's word, meaningless for the host itself) reads as the default with a
 * warning, as a refused string does, rather than stopping the whole image
 * and with it the host services. */
int ReadUpgradePolicy(VmdbCtx *ctx, ConfigOps *ops)
{
   static const char kNode[] = "toolPolicies/upgrade";
   static const char kKey[] = "tools.upgrade.policy";
   int ret = VmdbVmCfgReadChoice(ctx, kNode, ops, kKey, "manual", kUpgradePolicy);
   if (ret == VMDB_E_TYPEMISMATCH) {
      Text value(ops->GetString(ops, "", kKey));
      Warning("Value `%s' for variable `%s' is not valid.\n",
              value.get() != nullptr ? value.get() : "", kKey);
      ret = VmdbVmCfg_SetIfModified(ctx, kNode, "manual");
   }
   return ret;
}

}  // namespace

extern "C" {

int VmdbVmCfgReadHostSettings(VmdbCtx *ctx, ConfigOps *ops)
{
   SavedPath saved(ctx);
   int ret = 0;
   if (ops->GetBool(ops, true, "preftqx.useRecommendedLockedMemSize")) {
      ret = VmdbVmCfg_SetIfModified(ctx, "allVMMemoryLimit", "useDefault");
   } else {
      ret = VmdbVmCfg_SetIfModified(ctx, "allVMMemoryLimit", "sizeMb");
      TRY(VmdbVmCfgReadInt(ctx, "allVMMemoryLimit/sizeMb", ops, "preftqx.allVMMemoryLimit", 32));
   }
   TRY(VmdbVmCfgReadInt(ctx, "minVmMemPct", ops, "preftqx.minVmMemPct", 50));
   TRY(VmdbVmCfgReadBool(ctx, "autoStartEnabled", ops, "autoStart.enabled", true));
   TRY(VmdbVmCfgReadInt(ctx, "autoStartDefaultStartDelay", ops, "autoStart.defaultStartDelay",
                        180));
   TRY(VmdbVmCfgReadInt(ctx, "autoStartDefaultStopDelay", ops, "autoStart.defaultStopDelay",
                        180));
   TRY(VmdbVmCfgReadBool(ctx, "autoStartDefaultContinueWhenToolsRun", ops,
                         "autoStart.DefaultContinueWhenToolsRun", true));
   TRY(VmdbVmCfgReadStr(ctx, "defaultVMPath", ops, "defaultVMPath", nullptr));
   TRY(VmdbVmCfgReadBool(ctx, "tqx/snapshot/lazySave", ops, "mainMem.partialLazySave", true));
   TRY(VmdbVmCfgReadBool(ctx, "tqx/snapshot/lazyRestore", ops, "mainMem.partialLazyRestore",
                         true));
   int32_t generation = 0;
   TRY(Vmdb_GetInt(ctx, "generationNo", &generation));
   TRY(VmdbVmCfgSetInt(ctx, "generationNo", generation + 1));
   TRY(ReadUpgradePolicy(ctx, ops));
   TRY(VmdbVmCfgReadStr(ctx, "componentDownloadServer", ops, "componentDownload.server", ""));
   TRY(VmdbVmCfgReadStr(ctx, "componentDownloadPermission", ops,
                        "componentDownload.downloadPermission", "allow"));
   TRY(VmdbVmCfgReadBool(ctx, "componentDownloadExactMatch", ops,
                         "componentDownload.exactMatch", true));
   TRY(Vmdb_SetCurrentPath(ctx, "installerDefaults/"));
   TRY(VmdbVmCfgReadBool(ctx, "autoSoftwareUpdateEnabled", ops,
                         "installerDefaults.autoSoftwareUpdateEnabled", false));
   TRY(VmdbVmCfgReadBool(ctx, "componentDownloadEnabled", ops,
                         "installerDefaults.componentDownloadEnabled", false));
   TRY(VmdbVmCfgReadBool(ctx, "dataCollectionEnabled", ops,
                         "installerDefaults.dataCollectionEnabled", false));
   TRY(VmdbVmCfgReadStr(ctx, "autoSoftwareUpdateEnabledEpoch", ops,
                        "installerDefaults.autoSoftwareUpdateEnabled.epoch", ""));
   TRY(VmdbVmCfgReadStr(ctx, "componentDownloadEnabledEpoch", ops,
                        "installerDefaults.componentDownloadEnabled.epoch", ""));
   TRY(VmdbVmCfgReadStr(ctx, "dataCollectionEnabledEpoch", ops,
                        "installerDefaults.dataCollectionEnabled.epoch", ""));
   TRY(VmdbVmCfgReadBool(ctx, "simplifiedUI", ops, "installerDefaults.simplifiedUI", false));
   TRY(VmdbVmCfgReadStr(ctx, "rVMDownloadPath", ops, "installerDefaults.rVMDownloadPath", ""));
   TRY(VmdbVmCfgReadStr(ctx, "supportURL", ops, "installerDefaults.supportURL", ""));
   TRY(Vmdb_SetCurrentPath(ctx, saved.path));
   TRY(Vmdb_SetCurrentPath(ctx, "tqx/"));
   TRY(VmdbVmCfgReadPriority(ctx, ops));
   return ret;
}

int VmdbVmCfgWriteHostSettings(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   SavedPath saved(ctx);
   int32_t requested = 0;
   int32_t current = 0;
   int ret = Vmdb_GetInt(ctx, "generationNo", &requested);
   if (ret >= 0 && requested != -1) {
      ret = Vmdb_GetInt(ctx, "../../../val/generationNo", &current);
      if (ret >= 0 && requested != current) {
         Log("%s: request of generation %d, image of generation %d\n",
             "VmdbVmCfgWriteHostSettings", requested, current);
         return VMDB_E_STALE;
      }
   }
   if (ret < 0) {
      return ret;
   }
   if (Vmdb_TestEqual(ctx, "allVMMemoryLimit", "useDefault") == 0) {
      VmdbVmCfgSyncBool(ops, "preftqx.useRecommendedLockedMemSize", true, true, changed);
   } else {
      VmdbVmCfgSyncBool(ops, "preftqx.useRecommendedLockedMemSize", true, false, changed);
      ret = VmdbVmCfgWriteInt(ctx, "allVMMemoryLimit/sizeMb", ops, "preftqx.allVMMemoryLimit",
                              32, changed);
   }
   TRY(VmdbVmCfgWriteInt(ctx, "minVmMemPct", ops, "preftqx.minVmMemPct", 50, changed));
   TRY(VmdbVmCfgWriteBool(ctx, "autoStartEnabled", ops, "autoStart.enabled", true, changed));
   TRY(VmdbVmCfgWriteInt(ctx, "autoStartDefaultStartDelay", ops, "autoStart.defaultStartDelay",
                         180, changed));
   TRY(VmdbVmCfgWriteInt(ctx, "autoStartDefaultStopDelay", ops, "autoStart.defaultStopDelay",
                         180, changed));
   TRY(VmdbVmCfgWriteBool(ctx, "autoStartDefaultContinueWhenToolsRun", ops,
                          "autoStart.defaultContinueWhenToolsRun", true, changed));
   TRY(VmdbVmCfgWriteBool(ctx, "tqx/snapshot/lazySave", ops, "mainMem.partialLazySave", true,
                          changed));
   TRY(VmdbVmCfgWriteBool(ctx, "tqx/snapshot/lazyRestore", ops, "mainMem.partialLazyRestore",
                          true, changed));
   TRY(VmdbVmCfgWriteStr(ctx, "defaultVMPath", ops, "defaultVMPath", nullptr, changed));
   TRY(VmdbVmCfgWriteChoice(ctx, "toolPolicies/upgrade", ops, "tools.upgrade.policy", "manual",
                            kUpgradePolicy, changed));
   TRY(Vmdb_SetCurrentPath(ctx, "tqx/"));
   TRY(VmdbVmCfgWritePriority(ctx, ops, changed));
   return ret;
}

}  // extern "C"
