/*
 * The whole configuration as one unit: VmdbVmCfg_CfgRead runs every
 * per-class reader in one fixed order and then sweeps the "dev/#" elements
 * no reader wrote in this pass (a device the configuration lost disappears);
 * VmdbVmCfg_CfgWrite runs every per-class writer in one fixed order over a
 * device index built once from "dev".  Also the raw key list "all/#" that
 * mirrors every key of the file.
 *
 * All paths are relative to the context's current path, the root of the
 * mapped subtree; every step starts there and the frame puts the current
 * path back there after each one.  The first negative result stops a run;
 * what earlier steps did stays (the driver writes no file after a failed
 * write).
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "vmdbvmcfg/vmCfgMap.h"
#include "vmdbvmcfg/vmdbvmcfgInt.h"

using namespace vmdbvmcfg;

namespace {

/* Keys whose values are secrets: they stay out of the raw list, which every
 * connected peer receives. */
bool IsSecretKey(const char *name)
{
   static const char *const exact[] = {cfgmap::Misc_dataFileKey.key,
                                       cfgmap::Misc_parentDataFileKeys.key,
                                       "oldNewDataFileKey",
                                       cfgmap::Misc_cryptoState.key,
                                       cfgmap::Vnc_password.key,
                                       cfgmap::Vnc_key.key};
   for (const char *e : exact) {
      if (strcasecmp(name, e) == 0) {
         return true;
      }
   }
   if (strncasecmp(name, "encryption.", 11) == 0) {
      return true;
   }
   size_t n = strlen(name);
   return n >= 9 && strcasecmp(name + n - 9, ".password") == 0;
}

struct RawEntry {
   std::string key;
   std::string value;
   bool hasValue;
   int index;
};

void CollectRaw(const char *name, const char *value, bool, int index, void *data)
{
   auto *entries = static_cast<std::vector<RawEntry> *>(data);
   if (IsSecretKey(name)) {
      return;
   }
   entries->push_back({name, value != nullptr ? value : "", value != nullptr, index});
}

void FreeDevice(void *value)
{
   auto *dev = static_cast<VmdbVmCfgDevice *>(value);
   if (dev != nullptr) {
      free(dev->path);
      free(dev);
   }
}

/* The elements of "dev/#", in iteration order; a negative result stops. */
int ListDevices(VmdbCtx *ctx, std::vector<std::string> *out)
{
   char elem[VMDB_PATH_SIZE];
   int ret = Vmdb_GetNextSibling(ctx, "dev/#", elem);
   while (ret == 0) {
      out->push_back(elem);
      ret = Vmdb_GetNextSibling(ctx, elem, elem);
   }
   return ret < 0 ? ret : 0;
}

bool IsPartialTree(VmdbVmCfgDeviceIndex *index)
{
   char path[VMDB_PATH_SIZE];
   return VmdbVmCfgDeviceIndexLookup(index, "vcpu", nullptr, nullptr, path, nullptr) != 0 ||
          VmdbVmCfgDeviceIndexLookup(index, "memory", nullptr, nullptr, path, nullptr) != 0;
}

/* The versions alone are what a new file starts with: nothing a partial
 * tree could destroy. */
void CountKey(const char *name, const char *, bool, int, void *data)
{
   if (name != nullptr && (strcasecmp(name, "config.version") == 0 ||
                           strcasecmp(name, "virtualHW.version") == 0)) {
      return;
   }
   ++*static_cast<int *>(data);
}

bool HasKeys(ConfigOps *ops)
{
   int n = 0;
   ops->Iterate(ops, CountKey, &n, false);
   return n > 0;
}

}  // namespace

extern "C" {

void VmdbVmCfgLogFailure(const char *step, int ret)
{
   Log("%s failed ret = %s\n", step, Vmdb_Err2String(ret));
}

/* The whole-configuration steps: one step while every step before it
 * succeeded, the current path put back after each; a failing step goes
 * to the function's "failed" label. */
#define STEP(expr)           \
   do {                      \
      ret = (expr);          \
      root.Restore();        \
      if (ret < 0) {         \
         goto failed;        \
      }                      \
   } while (0)

int VmdbVmCfg_CfgRead(VmdbCtx *ctx, const char *cfgPath, ConfigOps *ops, int32_t cfgVersion,
                      int32_t hwVersion)
{
   SavedPath root(ctx);
   if (root.status < 0) {
      VmdbVmCfgLogFailure("VmdbVmCfg_CfgRead", root.status);
      return root.status;
   }
   RbTreeStr *seen = RbTreeStr_Create();
   if (seen == nullptr) {
      VmdbVmCfgLogFailure("VmdbVmCfg_CfgRead", VMDB_E_NOMEM);
      return VMDB_E_NOMEM;
   }
   int32_t hardDisks = 0;
   int32_t cdroms = 0;
   int ret = 0;
   /* A step "in frame" logs its own name; a separate step logs itself. */
   auto frame = [&](const char *name, int r) {
      if (r < 0) {
         VmdbVmCfgLogFailure(name, r);
      }
      return r;
   };
#define FRAME_STEP(name)                                                   \
   STEP(frame(#name, name(ctx, ops, cfgVersion, hwVersion, seen)))

   FRAME_STEP(VmdbVmCfgReadVcpu);
   if (VmdbVmCfgBoolKey(ops, &cfgmap::Vmi_present, nullptr)) {
      FRAME_STEP(VmdbVmCfgReadVmi);
   }
   STEP(VmdbVmCfgReadScsiCtlr(ctx, ops, seen));
   STEP(VmdbVmCfgReadNvmeCtlr(ctx, ops, seen));
   STEP(VmdbVmCfgReadSataCtlr(ctx, ops, seen));
   FRAME_STEP(VmdbVmCfgReadMemory);
   STEP(VmdbVmCfgReadIde(ctx, ops, &hardDisks, &cdroms, seen));
   STEP(VmdbVmCfgReadScsi(ctx, ops, &hardDisks, &cdroms, seen));
   STEP(VmdbVmCfgReadNvme(ctx, ops, &hardDisks, seen));
   STEP(VmdbVmCfgReadSata(ctx, ops, &hardDisks, &cdroms, seen));
   STEP(VmdbVmCfgReadFloppy(ctx, ops, seen));
   FRAME_STEP(VmdbVmCfgReadNic);
   STEP(VmdbVmCfgReadUsbCtlr(ctx, ops, seen, hwVersion));
   if (VmdbVmCfgBoolKey(ops, &cfgmap::Xhci_present, nullptr)) {
      FRAME_STEP(VmdbVmCfgReadXhciCtlr);
   }
   STEP(VmdbVmCfgReadAudio(ctx, ops, seen, hwVersion));
   STEP(VmdbVmCfgReadSVGA(ctx, ops, seen));
   STEP(VmdbVmCfgReadSerial(ctx, ops, seen));
   STEP(VmdbVmCfgReadParallel(ctx, ops, seen));
   STEP(VmdbVmCfgReadPciBridge(ctx, ops, seen));
   STEP(VmdbVmCfgReadPciPassthru(ctx, ops, seen));
   if (VmdbVmCfgBoolKey(ops, &cfgmap::Kestil_present, nullptr)) {
      FRAME_STEP(VmdbVmCfgReadKESTIL);
   }
   STEP(VmdbVmCfgReadMisc(ctx, cfgPath, ops));
   STEP(VmdbVmCfgReadRollingTiers(ctx, ops));
   FRAME_STEP(VmdbVmCfgReadUndopoint);
   STEP(VmdbVmCfgReadOpt(ctx, ops, cfgVersion));
   STEP(VmdbVmCfgReadPriority(ctx, ops));
   STEP(VmdbVmCfgReadVNC(ctx, ops));
   FRAME_STEP(VmdbVmCfgReadApplianceView);
   FRAME_STEP(VmdbVmCfgReadSharefsUsability);
   FRAME_STEP(VmdbVmCfgReadPanemo);
   FRAME_STEP(VmdbVmCfgReadNotificationArea);
   STEP(VmdbVmCfgReadReadme(ctx, ops));
   FRAME_STEP(VmdbVmCfgReadToolScripts);
   FRAME_STEP(VmdbVmCfgReadToolPolicies);
   FRAME_STEP(VmdbVmCfgReadToolsPendingDeployPkg);
   FRAME_STEP(VmdbVmCfgReadPowerType);
   STEP(VmdbVmCfgRWGuestIsolation(ctx, ops, true, nullptr));
   STEP(VmdbVmCfgReadSharedFolders(ctx, ops));
   STEP(VmdbVmCfgReadCpuId(ctx, ops));
#undef FRAME_STEP

   {
      /* The sweep: every element no reader wrote in this pass goes. */
      std::vector<std::string> elems;
      ret = ListDevices(ctx, &elems);
      for (size_t i = 0; ret >= 0 && i < elems.size(); i++) {
         if (RbTreeStr_Find(seen, elems[i].c_str()) == nullptr) {
            ret = Vmdb_Unset(ctx, elems[i].c_str());
         }
      }
      if (ret < 0) {
         goto failed;
      }
   }
   RbTreeStr_Destroy(seen);
   return ret;

failed:
   VmdbVmCfgLogFailure("VmdbVmCfg_CfgRead", ret);
   RbTreeStr_Destroy(seen);
   return ret;
}

int VmdbVmCfg_CfgWrite(VmdbCtx *ctx, const char *, ConfigOps *ops, int32_t cfgVersion,
                       int32_t hwVersion, bool *changed)
{
   SavedPath root(ctx);
   if (root.status < 0) {
      return root.status;
   }
   VmdbVmCfgDeviceIndex *index = nullptr;
   bool vmdebugBefore = false;
   int ret = VmdbVmCfgBuildDeviceIndex(ctx, &index);
   if (ret < 0) {
      return ret;
   }
   if (IsPartialTree(index) && HasKeys(ops)) {
      /* Every read writes the processors and the memory: a tree without
       * them is not a whole configuration, and writing it would mark every
       * device of the file absent. */
      Log("%s: the tree holds no processors or no memory; nothing written\n",
          "VmdbVmCfg_CfgWrite");
      VmdbVmCfgFreeDeviceIndex(index);
      return VMDB_E_INVALIDARG;
   }
   STEP(VmdbVmCfgWriteVcpu(ctx, ops, index, changed));
   STEP(VmdbVmCfgWriteVmi(ctx, ops, index, changed));
   STEP(VmdbVmCfgWriteScsiCtlr(ctx, ops, index, changed));
   STEP(VmdbVmCfgWriteNVMeCtlr(ctx, ops, index, changed));
   STEP(VmdbVmCfgWriteSataCtlr(ctx, ops, index, changed));
   STEP(VmdbVmCfgWriteMemory(ctx, ops, index, changed));

   STEP(VmdbVmCfgWriteScsi(ctx, ops, cfgVersion, index, changed));
   STEP(VmdbVmCfgWriteNvme(ctx, ops, cfgVersion, index, changed));
   STEP(VmdbVmCfgWriteSata(ctx, ops, index, changed));
   STEP(VmdbVmCfgWriteIde(ctx, ops, cfgVersion, index, changed));

   STEP(VmdbVmCfgWriteFloppy(ctx, ops, index, changed));
   STEP(VmdbVmCfgWriteNic(ctx, ops, index, changed));
   STEP(VmdbVmCfgWriteUsbCtlr(ctx, ops, index, changed, hwVersion));
   STEP(VmdbVmCfgWriteXhciCtlr(ctx, ops, index, changed));
   STEP(VmdbVmCfgWriteAudio(ctx, ops, index, changed));
   STEP(VmdbVmCfgWriteSVGA(ctx, ops, index, changed));
   STEP(VmdbVmCfgWriteSerial(ctx, ops, index, changed));
   STEP(VmdbVmCfgWriteParallel(ctx, ops, index, changed));
   STEP(VmdbVmCfgWritePciBridge(ctx, ops, index, changed));
   STEP(VmdbVmCfgWritePciPassthru(ctx, ops, index, changed));
   STEP(VmdbVmCfgWriteKESTIL(ctx, ops, index, changed));

   vmdebugBefore = VmdbVmCfgVmdebugDisabled(ops);
   STEP(VmdbVmCfgRWGuestIsolation(ctx, ops, false, changed));
   STEP(VmdbVmCfgWriteMiscSince(ctx, ops, &vmdebugBefore, changed));
   STEP(VmdbVmCfgWriteRollingTiers(ctx, ops, changed));
   STEP(VmdbVmCfgWriteUndopoint(ctx, ops, cfgVersion, changed));
   STEP(VmdbVmCfgWriteOpt(ctx, ops, cfgVersion, changed));
   STEP(VmdbVmCfgWritePriority(ctx, ops, changed));
   STEP(VmdbVmCfgWriteSharedFolders(ctx, ops, changed));
   STEP(VmdbVmCfgWriteApplianceView(ctx, ops, changed));
   STEP(VmdbVmCfgWriteSharefsUsability(ctx, ops, changed));
   STEP(VmdbVmCfgWritePanemo(ctx, ops, changed));
   STEP(VmdbVmCfgWriteNotificationArea(ctx, ops, changed));
   STEP(VmdbVmCfgWriteToolScripts(ctx, ops, changed));
   STEP(VmdbVmCfgWriteToolPolicies(ctx, ops, changed));
   STEP(VmdbVmCfgWriteToolsPendingDeployPkg(ctx, ops, changed));
   STEP(VmdbVmCfgWritePowerType(ctx, ops, changed));

   ret = VmdbVmCfgWriteCpuId(ctx, ops, changed);
   root.Restore();
   if (ret < 0) {
      VmdbVmCfgLogFailure("VmdbVmCfgWriteCpuId", ret);
      goto failed;
   }
#undef STEP
   VmdbVmCfgFreeDeviceIndex(index);
   return ret;

failed:
   VmdbVmCfgFreeDeviceIndex(index);
   VmdbVmCfgLogFailure("VmdbVmCfg_CfgWrite", ret);
   return ret;
}

int VmdbVmCfgBuildDeviceIndex(VmdbCtx *ctx, VmdbVmCfgDeviceIndex **out)
{
   *out = nullptr;
   RbTreeStr *index = RbTreeStr_Create();
   if (index == nullptr) {
      return VMDB_E_NOMEM;
   }
   RbTreeStr_SetValueFree(index, FreeDevice);
   std::vector<std::string> elems;
   int ret = ListDevices(ctx, &elems);
   if (ret < 0) {
      RbTreeStr_Destroy(index);
      return ret;
   }
   /* Whether a class body declares "ix" and "ctlrIx": a schema fact, asked
    * once per class word rather than once per element. */
   std::map<std::string, std::pair<bool, bool>> declared;
   for (const std::string &elem : elems) {
      bool present = false;
      char classWord[VMDB_PATH_SIZE];
      if (Vmdb_GetBool(ctx, (elem + "present").c_str(), &present) < 0 ||
          Vmdb_Get(ctx, (elem + "class").c_str(), classWord, sizeof classWord) < 0) {
         continue;
      }
      int32_t ix = -1;
      int32_t ctlrIx = -1;
      std::string body = elem + "class/" + classWord + "/";
      auto known = declared.find(classWord);
      if (known == declared.end()) {
         bool hasIx = classWord[0] != '\0' && Vmdb_NotInSchema(ctx, (body + "ix").c_str()) == 0;
         bool hasCtlr = hasIx && Vmdb_NotInSchema(ctx, (body + "ctlrIx").c_str()) == 0;
         known = declared.emplace(classWord, std::make_pair(hasIx, hasCtlr)).first;
      }
      if (known->second.first && Vmdb_GetInt(ctx, (body + "ix").c_str(), &ix) < 0) {
         ix = -1;
      }
      if (known->second.second && Vmdb_GetInt(ctx, (body + "ctlrIx").c_str(), &ctlrIx) < 0) {
         ctlrIx = -1;
      }
      auto *dev = static_cast<VmdbVmCfgDevice *>(calloc(1, sizeof(VmdbVmCfgDevice)));
      char *path = strdup(elem.c_str());
      if (dev == nullptr || path == nullptr) {
         free(dev);
         free(path);
         RbTreeStr_Destroy(index);
         return VMDB_E_NOMEM;
      }
      dev->ix = ix;
      dev->ctlrIx = ctlrIx;
      dev->present = present;
      dev->path = path;
      if (RbTreeStr_Insert(index, classWord, dev) == nullptr) {
         FreeDevice(dev);
         RbTreeStr_Destroy(index);
         return VMDB_E_NOMEM;
      }
   }
   *out = index;
   return 0;
}

void VmdbVmCfgFreeDeviceIndex(VmdbVmCfgDeviceIndex *index)
{
   RbTreeStr_Destroy(index);
}

int VmdbVmCfgDeviceIndexLookup(VmdbVmCfgDeviceIndex *index, const char *classWord,
                               const int32_t *ctlrIx, const int32_t *ix, char *path,
                               bool *present)
{
   const VmdbVmCfgDevice *found = nullptr;
   for (RbTreeStrNode *n = RbTreeStr_Find(index, classWord);
        n != nullptr && strcmp(n->key, classWord) == 0; n = RbTreeStr_Next(index, n)) {
      const auto *dev = static_cast<const VmdbVmCfgDevice *>(n->value);
      if (ix != nullptr && (dev->ix != *ix || (ctlrIx != nullptr && dev->ctlrIx != *ctlrIx))) {
         continue;
      }
      found = dev;
      if (dev->present) {
         break;
      }
   }
   if (present != nullptr) {
      *present = found != nullptr && found->present;
   }
   if (found == nullptr) {
      return 2;
   }
   snprintf(path, VMDB_PATH_SIZE, "%s", found->path);
   return 0;
}

int VmdbVmCfgFindDevice(VmdbCtx *ctx, const char *classWord, const int32_t *ctlrIx,
                        const int32_t *ix, char *path)
{
   std::string remembered;
   snprintf(path, VMDB_PATH_SIZE, "dev/#");
   int ret = Vmdb_GetNextSibling(ctx, path, path);
   while (ret == 0) {
      std::string elem = path;
      bool present = false;
      char word[VMDB_PATH_SIZE];
      ret = Vmdb_GetBool(ctx, (elem + "present").c_str(), &present);
      if (ret < 0) {
         return ret;
      }
      ret = Vmdb_Get(ctx, (elem + "class").c_str(), word, sizeof word);
      if (ret < 0) {
         return ret;
      }
      bool match = strcmp(word, classWord) == 0;
      if (match && ix != nullptr) {
         std::string body = elem + "class/" + word + "/";
         int32_t v = 0;
         ret = Vmdb_GetInt(ctx, (body + "ix").c_str(), &v);
         if (ret < 0) {
            return ret;
         }
         match = v == *ix;
         if (match && ctlrIx != nullptr) {
            ret = Vmdb_GetInt(ctx, (body + "ctlrIx").c_str(), &v);
            if (ret < 0) {
               return ret;
            }
            match = v == *ctlrIx;
         }
      }
      if (match && present) {
         snprintf(path, VMDB_PATH_SIZE, "%s", elem.c_str());
         return 0;
      }
      if (match) {
         remembered = elem;
      }
      ret = Vmdb_GetNextSibling(ctx, elem.c_str(), path);
   }
   if (ret < 0) {
      return ret;
   }
   if (remembered.empty()) {
      return 2;
   }
   snprintf(path, VMDB_PATH_SIZE, "%s", remembered.c_str());
   return 0;
}

namespace {

/* The names of the raw list's elements, in order (the current path is the
 * list's parent). */
int RawElements(VmdbCtx *ctx, std::vector<std::string> *names)
{
   char elem[VMDB_PATH_SIZE];
   int ret = Vmdb_GetNextSibling(ctx, "all/#", elem);
   while (ret == 0) {
      std::string e = elem;
      size_t cut = e.rfind('/', e.size() - 2);
      names->push_back(e.substr(cut + 1, e.size() - cut - 2));
      ret = Vmdb_GetNextSibling(ctx, elem, elem);
   }
   return ret < 0 ? ret : 0;
}

/* Sets path to text (NULL: present without a value) unless it holds that
 * already. */
int SetRawLeaf(VmdbCtx *ctx, const std::string &path, const char *text)
{
   char *current = nullptr;
   int ret = Vmdb_AllocGet(ctx, nullptr, path.c_str(), &current);
   bool same = ret == 0 && (current == nullptr) == (text == nullptr) &&
               (text == nullptr || strcmp(current, text) == 0);
   free(current);
   return same ? 0 : Vmdb_Set(ctx, path.c_str(), text);
}

}  // namespace

int VmdbVmCfg_CfgReadRaw(VmdbCtx *ctx, ConfigOps *ops)
{
   SavedPath saved(ctx);
   if (saved.status < 0) {
      return saved.status;
   }
   std::vector<RawEntry> entries;
   ops->Iterate(ops, CollectRaw, &entries, false);
   // A list read again keeps its elements when they are the same ones in
   // the same order (a list read from the same file): only the values that
   // differ are written, and nothing is dropped and made again.
   std::vector<std::string> names;
   bool keep = RawElements(ctx, &names) == 0 && !names.empty();
   for (size_t i = 0; keep && i < names.size() && i < entries.size(); i++) {
      char elem[32];
      snprintf(elem, sizeof elem, "#%x", static_cast<unsigned>(entries[i].index));
      keep = names[i] == elem;
   }
   int ret = 0;
   if (keep) {
      for (size_t i = entries.size(); ret >= 0 && i < names.size(); i++) {
         ret = Vmdb_Unset(ctx, ("all/" + names[i]).c_str());
      }
   } else {
      names.clear();
      ret = Vmdb_Unset(ctx, "all");
   }
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(ctx, "all");
   }
   if (ret < 0) {
      VmdbVmCfgLogFailure("VmdbVmCfg_CfgReadRaw", ret);
      return ret;
   }
   for (size_t i = 0; i < entries.size(); i++) {
      const RawEntry &e = entries[i];
      char elem[32];
      snprintf(elem, sizeof elem, "#%x/", static_cast<unsigned>(e.index));
      std::string base = elem;
      const char *value = e.hasValue ? e.value.c_str() : nullptr;
      if (i < names.size()) {
         if (SetRawLeaf(ctx, base + "key", e.key.c_str()) >= 0) {
            SetRawLeaf(ctx, base + "value", value);
         }
         continue;
      }
      if (Vmdb_Set(ctx, (base + "key").c_str(), e.key.c_str()) < 0) {
         continue;
      }
      Vmdb_Set(ctx, (base + "value").c_str(), value);
   }
   return 0;
}

int VmdbVmCfg_CfgWriteRaw(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   SavedPath saved(ctx);
   if (saved.status < 0) {
      return saved.status;
   }
   char elem[VMDB_PATH_SIZE];
   int ret = Vmdb_GetNextSibling(ctx, "all/#", elem);
   while (ret == 0) {
      char real[VMDB_PATH_SIZE];
      char *key = nullptr;
      char *value = nullptr;
      ret = Vmdb_GetRealPath(ctx, elem, real);
      if (ret >= 0) {
         ret = Vmdb_AllocGet(ctx, nullptr, (std::string(real) + "key").c_str(), &key);
      }
      /* An empty name is no name, as everywhere in the mapping. */
      if (ret >= 0 && key != nullptr && key[0] != '\0') {
         ret = Vmdb_AllocGet(ctx, nullptr, (std::string(real) + "value").c_str(), &value);
         /* A name with a line break, a blank, "=" or "#" would be written
          * as other entries than the one asked for (or as a line that no
          * longer loads): the whole list is refused, the file stays. */
         if (ret >= 0 && !Dictionary_IsLoadableEntry(ops->dict, key, value)) {
            Log("%s: refusing entry %s of the raw list: not a loadable name or value\n",
                "VmdbVmCfg_CfgWriteRaw", real);
            ret = VMDB_E_INVALIDARG;
         }
         if (ret >= 0) {
            ops->SetRaw(ops, value != nullptr ? value : "", key);
         }
      }
      free(key);
      free(value);
      if (ret < 0) {
         break;
      }
      ret = Vmdb_GetNextSibling(ctx, elem, elem);
   }
   *changed = true;
   if (ret < 0) {
      VmdbVmCfgLogFailure("VmdbVmCfg_CfgWriteRaw", ret);
      return ret;
   }
   return 0;
}

}  // extern "C"
