/*
 * Creating a VM with its disks, as the automation API's VM creation runs it
 * on the caller's thread: the configuration file of a "createVM" element,
 * then each disk its create records describe.  A failure leaves neither the
 * configuration file nor any disk made before the failing one.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "log/log.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmhostsvcs/vmhs.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

constexpr int32_t kCreateDisks = 2;

}  // namespace

extern "C" {

/* The element's writer carries "createVM" out itself, with
 * VMHSCreateVMWithDisks on its own thread, and removes the element after:
 * the registry must neither end nor remove it meanwhile. */
static void VMHSCbUtilVMCreateVMByWriter(VmdbCtx *, const char *)
{
}

int VMHSUtilCreateVMRegister(VMHSInstance *instance)
{
   using vmhs::Cmd;
   static const vmhs::Registration kCmds[] = {
      Cmd("util/vm/cmd/##/op/createVM", VMHSCbUtilVMCreateVMByWriter, false),
      Cmd("util/vm/cmd/##/op/getVMFiles", VMHSCbUtilVMGetVMFiles, true),
   };
   int ret = VMHSCmdReg_SetCurrentPath(instance->hostCmds, instance->rootPath);
   return ret < 0 ? ret : vmhs::Register(instance->hostCmds, nullptr, instance, kCmds);
}

int VMHSCreateVMWithDisks(VmdbCtx *ctx, const char *prefix, VMHSCreateProgressFn progress,
                          void *progressData)
{
   static const char fn[] = "VMHSCreateVMWithDisks";
   vmhs::SavedPath saved(ctx);
   if (!saved.ok()) {
      return VMDB_E_FAIL;
   }
   /* Every step below moves the context: work from the absolute prefix. */
   std::string base = prefix != nullptr ? prefix : "";
   if (base.empty() || base[0] != '/') {
      base = saved.path() + base;
   }
   if (!base.empty() && base.back() != '/') {
      base += '/';
   }
   int32_t flags = 0;
   if (Vmdb_GetInt(ctx, (base + "in/flags").c_str(), &flags) < 0) {
      return VMDB_E_INVALIDARG;
   }
   int ret = 0;
   std::string file = vmhs::Read(ctx, base + "in/file", &ret);
   if (ret < 0 || file.empty() || file[0] != '/') {
      return VMDB_E_INVALIDARG;
   }
   if (access(file.c_str(), F_OK) == 0) {
      return VMDB_E_EXISTS;
   }
   ret = VMHSCreateVMCfg(ctx, base.c_str(), nullptr);
   if (ret < 0 || (flags & kCreateDisks) == 0) {
      return ret < 0 ? ret : 0;
   }
   std::vector<std::string> disks;
   char element[VMDB_PATH_SIZE];
   std::string at = "in/disks/#";
   int walk = Vmdb_SetCurrentPath(ctx, base.c_str());
   while (walk >= 0 && (walk = Vmdb_GetNextSibling(ctx, at.c_str(), element)) == 0) {
      at = element;
      disks.push_back(at[0] == '/' ? at : base + at);
   }
   if (walk < 0) {
      Log("%s: the disks of '%s' cannot be counted: %s\n", fn, file.c_str(),
          Vmdb_Err2String(walk));
      VmdbVmCfg_DeleteConfigFile(ctx, file.c_str());
      return walk;
   }
   VMHSStep step = {(int32_t)disks.size(), 0, progress, progressData};
   for (size_t i = 0; i < disks.size(); i++) {
      DiskLibError err = 0;
      ret = VMHSCreateDisk(ctx, disks[i].c_str(), VMHSStepProgress, &step, true, &err);
      if (ret < 0) {
         Log("%s: disk %u of '%s' failed: %s\n", fn, (unsigned)i + 1, file.c_str(),
             DISKLIB_FAILED(err) ? DiskLib_Err2String(err) : Vmdb_Err2String(ret));
         /* The failing disk too: the library may have left part of it. */
         for (size_t j = 0; j <= i; j++) {
            std::string made = vmhs::Read(ctx, disks[j] + "file");
            if (!made.empty()) {
               VMHS_DeleteDisk(made.c_str(), nullptr, nullptr);
            }
         }
         VmdbVmCfg_DeleteConfigFile(ctx, file.c_str());
         return ret;
      }
      step.current++;
   }
   return ret;
}

}  // extern "C"
