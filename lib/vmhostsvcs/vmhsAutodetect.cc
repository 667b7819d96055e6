/*
 * The host paths of a VM's autodetected device backings in its tree
 * ("tqx/autodetect/#_<key>/hostdev").  The VM process replaces the VM's
 * "tqx" subtree when it mounts, so what was resolved before the launch is
 * written again once it has.
 */
#include <string.h>

#include <string>

#include "log/log.h"
#include "vmhostsvcs/vmhsInt.h"

using namespace vmhs;

extern "C" {

int VMHSVMSetAutodetectBacking(VmdbCtx *ctx, const char *vmPath, const char *key,
                               const char *hostPath)
{
   std::string node = std::string(vmPath) + "tqx/autodetect/#_" + key + "/hostdev";
   int ret = Vmdb_Set(ctx, node.c_str(), hostPath);
   if (ret < 0) {
      Log("%s: %s.\n", "VMHSVMSetAutodetectBacking", Vmdb_Err2String(ret));
   }
   return ret;
}

int VMHSVMRefreshAutodetectBackings(VmdbCtx *ctx, const char *vmPath)
{
   char saved[VMDB_PATH_SIZE];
   int ret = Vmdb_GetCurrentPath(ctx, saved);
   if (ret < 0 || (ret = Vmdb_SetCurrentPath(ctx, "/")) < 0) {
      return ret;
   }
   std::string at = std::string(vmPath) + "tqx/autodetect/#";
   char child[VMDB_PATH_SIZE];
   while (ret >= 0 && Vmdb_GetNextSibling(ctx, at.c_str(), child) == 0) {
      at = child[0] == '/' ? child : std::string("/") + child;
      std::string node = (at.back() == '/' ? at : at + "/") + "hostdev";
      if (Vmdb_Exists(ctx, node.c_str()) != 0) {
         continue;
      }
      std::string value = Read(ctx, node, &ret);
      if (ret >= 0) {
         ret = Vmdb_Set(ctx, node.c_str(), value.c_str());
      }
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return ret < 0 ? ret : 0;
}

}  // extern "C"
