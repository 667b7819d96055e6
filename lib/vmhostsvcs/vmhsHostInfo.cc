/*
 * The host information in the host services' tree ("info" below the root):
 * host name, firmware vendor, model and UUID, the operating system and its
 * release, memory sizes and one element per logical CPU.  Written once when
 * an instance starts; what cannot be had is left out (the schema's defaults
 * stay) without failing the start.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "system/hostinfo.h"
#include "uuid/uuid.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

using vmhs::SavedPath;

int Failed(const char *name, int ret)
{
   Log("%s failed: ret = %s\n", name, Vmdb_Err2String(ret));
   return ret;
}

int PopulateHostname(VmdbCtx *ctx)
{
   char *name = Hostinfo_HostName();
   if (name == nullptr) {
      Warning("%s failed: nodename is unset\n", "VmhsHostInfoPopulateHostname");
      return 0;
   }
   int ret = Vmdb_Set(ctx, "hostname", name);
   free(name);
   return ret < 0 ? Failed("VmhsHostInfoPopulateHostname", ret) : 0;
}

int PopulateSystem(VmdbCtx *ctx)
{
   int ret = 0;
   SMBIOSSystemInfo *smbios = SMBIOS_GetSystemInfo();
   if (smbios != nullptr) {
      if ((ret = Vmdb_Set(ctx, "vendor", smbios->vendor)) >= 0) {
         ret = Vmdb_Set(ctx, "model", smbios->model);
      }
      SMBIOS_FreeSystemInfo(smbios);
   } else {
      Log("%s:  Could not get information from smbios to populate VMDB.\n",
          "VmhsHostInfoPopulateSystem");
   }
   if (ret < 0) {
      return ret;
   }
   char *uuid = UUID_GetHostUUID();
   if (uuid != nullptr) {
      ret = Vmdb_Set(ctx, "uuid", uuid);
      free(uuid);
   } else {
      Log("%s: Could not get UUID of host.\n", "VmhsHostInfoPopulateSystem");
   }
   return ret < 0 ? ret : 0;
}

int PopulateOS(VmdbCtx *ctx)
{
   static const char kFn[] = "VmhsHostInfoPopulateOS";
   int ret = Vmdb_Set(ctx, "type", "linux");
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, "name", "Linux");
   }
   struct utsname u;
   if (ret >= 0 && uname(&u) != 0) {
      ret = VMDB_E_FAIL;
   }
   VMHSHostRelease release;
   if (ret >= 0) {
      VMHSParseHostRelease(u.release, &release);
      ret = Vmdb_Set(ctx, "version/string", u.release);
   }
   if (ret >= 0) ret = Vmdb_SetInt(ctx, "version/major", release.major);
   if (ret >= 0) ret = Vmdb_SetInt(ctx, "version/minor", release.minor);
   if (ret >= 0) ret = Vmdb_SetInt(ctx, "version/build", release.build);
   if (ret >= 0) ret = Vmdb_Set(ctx, "servicePack", release.servicePack);
   return ret < 0 ? Failed(kFn, ret) : 0;
}

int PopulateMemory(VmdbCtx *ctx)
{
   uint32_t minimum = 0;
   uint32_t maximum = 0;
   uint32_t current = 0;
   if (!Hostinfo_GetMemoryInfoInPages(&minimum, &maximum, &current)) {
      return 0;
   }
   int ret = Vmdb_SetInt(ctx, "sizeMb", (int32_t)(maximum / 256));
   if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, "sizeAvailMb", (int32_t)(current / 256));
   }
   return ret;
}

int PopulateCpus(VmdbCtx *ctx)
{
   int count = Hostinfo_NumCPUs();
   HostinfoCpuIdInfo cpuid;
   if (!Hostinfo_GetCpuid(&cpuid)) {
      Warning("Failed to get information about CPUs.\n");
      return 0;
   }
   bool intel = cpuid.vendor == CPUID_VENDOR_INTEL;
   const char *vendor = intel                                ? "intel"
                        : cpuid.vendor == CPUID_VENDOR_AMD ? "amd"
                                                             : "unknown";
   int ret = Vmdb_SetInt(ctx, "logCpuNum", count);
   if (ret >= 0) ret = Vmdb_SetBool(ctx, "supportsVBS", intel);
   if (ret >= 0) ret = Vmdb_SetBool(ctx, "supportsVVTD", intel);
   if (ret >= 0) ret = Vmdb_Unset(ctx, "cpu");
   /* One read of /proc/cpuinfo for every processor: a look-up per processor
    * reads the whole file each time, which grows with the square of the
    * processor count. */
   std::vector<uint32_t> mhz(count > 0 ? count : 0);
   std::vector<char *> desc(count > 0 ? count : 0);
   if (count > 0) {
      Hostinfo_GetCpuInfoAll(count, mhz.data(), desc.data());
   }
   for (int i = 0; i < count && ret >= 0; i++) {
      char element[32];
      snprintf(element, sizeof element, "cpu/#%.8x/", (unsigned int)i);
      std::string at = element;
      ret = Vmdb_SetInt(ctx, (at + "id").c_str(), i);
      if (ret >= 0) ret = Vmdb_SetInt(ctx, (at + "mhz").c_str(), (int32_t)mhz[i]);
      if (ret >= 0 && desc[i] != nullptr) {
         ret = Vmdb_Set(ctx, (at + "desc").c_str(), desc[i]);
      }
      if (ret >= 0) ret = Vmdb_SetInt(ctx, (at + "family").c_str(), cpuid.family);
      if (ret >= 0) ret = Vmdb_SetInt(ctx, (at + "model").c_str(), cpuid.model);
      if (ret >= 0) ret = Vmdb_SetInt(ctx, (at + "stepping").c_str(), cpuid.stepping);
      if (ret >= 0) ret = Vmdb_SetInt(ctx, (at + "type").c_str(), cpuid.type);
      if (ret >= 0) ret = Vmdb_SetUint(ctx, (at + "features").c_str(), cpuid.features);
      if (ret >= 0) ret = Vmdb_SetUint(ctx, (at + "extfeatures").c_str(), cpuid.extfeatures);
      if (ret >= 0) ret = Vmdb_Set(ctx, (at + "vendor").c_str(), vendor);
   }
   for (char *d : desc) {
      free(d);
   }
   if (ret < 0) {
      return ret;
   }
   char *text = Hostinfo_GetCpuidStr();
   ret = Vmdb_Set(ctx, "cpuidStr", text != nullptr ? text : "");
   free(text);
   return ret;
}

}  // namespace

extern "C" {

void VMHSParseHostRelease(const char *release, VMHSHostRelease *out)
{
   memset(out, 0, sizeof *out);
   sscanf(release, "%d.%d.%d%64s", &out->major, &out->minor, &out->build, out->servicePack);
}

int VmhsHostInfo_Populate(VmdbCtx *ctx)
{
   SavedPath saved(ctx);
   char here[VMDB_PATH_SIZE];
   int ret = Vmdb_GetCurrentPath(ctx, here);
   if (ret < 0) {
      return ret;
   }
   std::string info = here;
   info += info.empty() || info.back() == '/' ? "info/" : "/info/";
   struct Step {
      const char *below;
      int (*populate)(VmdbCtx *ctx);
   } steps[] = {
      {"", PopulateHostname}, {"system/", PopulateSystem}, {"os/", PopulateOS},
      {"memory/", PopulateMemory}, {"", PopulateCpus},
   };
   for (const Step &step : steps) {
      if ((ret = Vmdb_SetCurrentPath(ctx, (info + step.below).c_str())) < 0 ||
          (ret = step.populate(ctx)) < 0) {
         return ret;
      }
   }
   return ret;
}

}  // extern "C"
