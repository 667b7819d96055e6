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
#include "vmdbvmcfg/vmCfgMap.h"
#include "vmdbvmcfg/vmdbvmcfgInt.h"

using namespace vmdbvmcfg;
using namespace vmdbvmcfg::cfgmap;

namespace {

/* The upgrade policy: a word the host tree does not take ("useGlobal" is a
 * VM's word, meaningless for the host itself) reads as the default with a
 * warning, as a refused string does, rather than stopping the whole image
 * and with it the host services. */
int ReadUpgradePolicy(VmdbCtx *ctx, ConfigOps *ops)
{
   const VmdbVmCfgField &f = HostToolPolicies_upgrade;
   int ret = VmdbVmCfgReadField(ctx, ops, "", &f, nullptr);
   if (ret == VMDB_E_TYPEMISMATCH) {
      Text value(ops->GetString(ops, "", f.key));
      Warning("Value `%s' for variable `%s' is not valid.\n",
              value.get() != nullptr ? value.get() : "", f.key);
      ret = VmdbVmCfg_SetIfModified(ctx, f.node, f.text);
   }
   return ret;
}

}  // namespace

extern "C" {

int VmdbVmCfgReadHostSettings(VmdbCtx *ctx, ConfigOps *ops)
{
   SavedPath saved(ctx);
   const VmdbVmCfgField &useDefault = HostSettings_useRecommendedLockedMemSize;
   int ret = 0;
   if (VmdbVmCfgBoolKey(ops, &useDefault, nullptr)) {
      ret = VmdbVmCfg_SetIfModified(ctx, useDefault.node, "useDefault");
   } else {
      ret = VmdbVmCfg_SetIfModified(ctx, useDefault.node, "sizeMb");
      TRY(VmdbVmCfgReadField(ctx, ops, "", &HostSettings_allVMMemoryLimit, nullptr));
   }
   TRY(ReadFields(ctx, ops, "", kHostSettings));
   int32_t generation = 0;
   TRY(Vmdb_GetInt(ctx, "generationNo", &generation));
   TRY(VmdbVmCfgSetInt(ctx, "generationNo", generation + 1));
   TRY(ReadUpgradePolicy(ctx, ops));
   TRY(ReadFields(ctx, ops, "", kHostComponentDownload));
   TRY(Vmdb_SetCurrentPath(ctx, "installerDefaults/"));
   TRY(ReadFields(ctx, ops, "", kHostInstallerDefaults));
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
   const VmdbVmCfgField &useDefault = HostSettings_useRecommendedLockedMemSize;
   bool dflt = useDefault.num != 0;
   if (Vmdb_TestEqual(ctx, useDefault.node, "useDefault") == 0) {
      VmdbVmCfgSyncBool(ops, useDefault.key, dflt, true, changed);
   } else {
      VmdbVmCfgSyncBool(ops, useDefault.key, dflt, false, changed);
      ret = VmdbVmCfgWriteField(ctx, ops, "", &HostSettings_allVMMemoryLimit, changed);
   }
   for (const VmdbVmCfgField *f : kHostSettingsWriteOrder) {
      TRY(VmdbVmCfgWriteField(ctx, ops, "", f, changed));
   }
   TRY(VmdbVmCfgWriteField(ctx, ops, "", &HostToolPolicies_upgrade, changed));
   TRY(Vmdb_SetCurrentPath(ctx, "tqx/"));
   TRY(VmdbVmCfgWritePriority(ctx, ops, changed));
   return ret;
}

}  // extern "C"
