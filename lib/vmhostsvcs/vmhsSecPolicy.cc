/*
 * The host services' security policy: installed on their database only
 * when the setup names a policy file, with the rules of that file kept in
 * the tree at "/access/" and every path of the database mapped onto them.
 */
#include <stdio.h>
#include <stdlib.h>

#include "log/log.h"
#include "vmdbsecure/vmdbStdSecPolicy.h"
#include "vmhostsvcs/vmhsInt.h"

int VMHSInitSecPolicy(VMHSInstance *instance)
{
   VmdbCtx *ctx = nullptr;
   int ret = Vmdb_AllocCtxAt(instance->db, instance->mountPath, &ctx);
   char *path = nullptr;
   if (ret >= 0 && (ret = Vmdb_SetCurrentPath(ctx, instance->rootPath)) >= 0) {
      ret = Vmdb_AllocGet(ctx, nullptr, "setup/secpolicyPath", &path);
   }
   VmdbStdSecPolicy *policy = nullptr;
   if (ret >= 0 && path != nullptr && path[0] != '\0') {
      policy = VmdbStdSecPolicy_Create(instance->db, instance->mountPath);
      if (policy == nullptr) {
         ret = VMDB_E_NOMEM;
      } else {
         VmdbSPAddRef(VmdbStdSecPolicy_Ops(policy));
         if ((ret = VmdbStdSecPolicy_AddSubPolicy(policy, "/access/")) >= 0 &&
             (ret = VmdbStdSecPolicy_AddMount(policy, "/access/", "/", "/")) >= 0) {
            ret = VmdbDb_SetSecPolicy(instance->db, VmdbStdSecPolicy_Ops(policy));
         }
      }
      if (ret >= 0) {
         Warning("%s: open and parse security policy '%s'\n", "VMHSInitSecPolicy", path);
         FILE *file = fopen(path, "r");
         if (file == nullptr) {
            Warning("%s: could not open security policy file: %s\n", "VMHSInitSecPolicy", path);
            ret = VMDB_E_FAIL;
         } else {
            if ((ret = Vmdb_BeginTransaction(ctx)) >= 0) {
               VmdbStdSecPolicyFile_ParseSecPolicyFile(ctx, file, "/access/");
               ret = Vmdb_EndTransaction(ctx, true);
            }
            fclose(file);
            // Without poll operations yet, the commit reloads the rules on
            // this thread: they are in force once the start returns.  Later
            // changes reload on the poll thread.
            if (ret >= 0) {
               ret = VmdbStdSecPolicy_AttachOps(policy, instance->ops);
            }
         }
      }
   }
   if (policy != nullptr) {
      VmdbSPRelease(VmdbStdSecPolicy_Ops(policy));
   }
   Vmdb_FreeCtx(ctx);
   free(path);
   if (ret < 0) {
      Log("%s failed: ret = %s\n", "VMHSInitSecPolicy", Vmdb_Err2String(ret));
   }
   return ret < 0 ? ret : 0;
}
