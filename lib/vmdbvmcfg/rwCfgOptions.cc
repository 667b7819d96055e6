/*
 * The option groups of the configuration: the identity and platform
 * switches below the root, `opt` and `priority`, the guest isolation
 * switches, the CPUID masks, the snapshot rolling tiers and the undo
 * point, shared folders and SHAREFS usability, the tools and power types,
 * the appliance view, Panemo, the notification area and the readme list.
 *
 * Most groups are fixed lists of (node, key, kind, default) rows of the
 * configuration map (vmCfgMap.txt) moved by the value transfer operations;
 * a row's default is passed in both directions, so a node holding it adds
 * no key.  The numbered groups (tiers, folders, items) are arrays of
 * elements, their rows under each element's key prefix.  The CPUID masks
 * and the guest isolation switches (but for the exceptions the map lists)
 * have keys named by rule, not by row.
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "crypto/des.h"
#include "log/log.h"
#include "core/base64.h"
#include "productState/productState.h"
#include "unicode/unicodeOperations.h"
#include "vmdbvmcfg/vmCfgMap.h"
#include "vmdbvmcfg/vmdbvmcfgInt.h"

using namespace vmdbvmcfg;
using namespace vmdbvmcfg::cfgmap;

namespace {

int LogFailed(const char *name, int ret)
{
   if (ret < 0) {
      VmdbVmCfgLogFailure(name, ret);
   }
   return ret;
}

/* A fixed group below node (NULL: the root): every row in order. */
template <size_t N>
int ReadGroup(VmdbCtx *ctx, ConfigOps *ops, const char *node, const VmdbVmCfgField (&rows)[N])
{
   SavedPath saved(ctx);
   int ret = saved.status;
   if (node != nullptr) {
      TRY(Vmdb_SetCurrentPath(ctx, node));
   }
   TRY(ReadFields(ctx, ops, "", rows));
   return ret;
}

template <size_t N>
int WriteGroup(VmdbCtx *ctx, ConfigOps *ops, const char *node, const VmdbVmCfgField (&rows)[N],
               bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   if (node != nullptr) {
      TRY(Vmdb_SetCurrentPath(ctx, node));
   }
   TRY(WriteFields(ctx, ops, "", rows, changed));
   return ret;
}

/* ---- Identity, platform and tools switches ---- */

int ReadMiscRow(VmdbCtx *ctx, const char *fallbackName, ConfigOps *ops,
                const VmdbVmCfgField &r)
{
   if (&r == &Misc_name) {
      if (fallbackName == nullptr) {
         return 0;
      }
      Text name(ops->GetStringPlain(ops, r.text, r.key));
      const char *use = name != nullptr && name.get()[0] != '\0' ? name.get() : fallbackName;
      return VmdbVmCfg_SetIfModified(ctx, r.node, use);
   }
   int ret = VmdbVmCfgReadField(ctx, ops, "", &r, nullptr);
   if (ret >= 0 && &r == &Misc_guestOS) {
      static const char *const aliases[][2] = {{"nt4", "winnt"},
                                               {"win2000", "win2000pro"},
                                               {"winxp", "winxphome"},
                                               {"whistler", "winxphome"}};
      char text[256];
      if (Vmdb_Get(ctx, r.node, text, sizeof text) >= 0) {
         for (const auto &a : aliases) {
            if (strcasecmp(text, a[0]) == 0) {
               Vmdb_Set(ctx, r.node, a[1]);
               break;
            }
         }
      }
   } else if (ret >= 0 && &r == &Misc_extendedConfigFile) {
      Text again(ops->GetString(ops, r.text, r.key));
      if (again == nullptr) {
         ret = VmdbVmCfgReadField(ctx, ops, "", &MiscCastwell_extendedConfigFile, nullptr);
      }
   }
   return ret;
}

int WriteMiscRow(VmdbCtx *ctx, ConfigOps *ops, const VmdbVmCfgField &r,
                 const bool *vmdebugBefore, bool *changed)
{
   if (&r == &Misc_inVMTeam) {
      bool team = false;
      int ret = Vmdb_GetBool(ctx, r.node, &team);
      if (ret < 0) {
         return ret;
      }
      if (team) {
         return VmdbVmCfgSyncBool(ops, r.key, r.num != 0, true, changed);
      }
      if (!ops->IsUnset(ops, r.key)) {
         ops->Unset(ops, r.key);
         *changed = true;
      }
      return 0;
   }
   if (&r == &Misc_isolationToolsVMdebugDisable && vmdebugBefore != nullptr) {
      /* The guest isolation writer has already written this key from its
       * own node: write only when this node itself changed it. */
      bool value = false;
      int ret = Vmdb_GetBool(ctx, r.node, &value);
      if (ret < 0 || value == *vmdebugBefore) {
         return ret;
      }
      return VmdbVmCfgSyncBool(ops, r.key, r.num != 0, value, changed);
   }
   return VmdbVmCfgWriteField(ctx, ops, "", &r, changed);
}

/* ---- opt and priority ---- */

VmdbVmCfgField OptRow(const VmdbVmCfgField &r)
{
   VmdbVmCfgField out = r;
   if (&r == &Opt_exitOnCliHlt) {
      out.num = ProductState_GetProduct() == 4 ? 1 : 0;
   }
   return out;
}

/* The undo point's keys: under "undopoint" up to version 7. */
const char *UndopointPrefix(int32_t cfgVersion)
{
   return cfgVersion <= 7 ? "undopoint" : "snapshot";
}

const VmdbVmCfgField &RedoLogRow(int32_t cfgVersion)
{
   return cfgVersion <= 7 ? OptRedoLog_redoLogDir : OptRedoLog_workingDir;
}

/* ---- Guest isolation ---- */


std::string IsolationKey(const std::string &child)
{
   std::string base = child;
   if (!base.empty() && base.back() == '/') {
      base.pop_back();
   }
   const size_t n = strlen("Disable");
   if (base.size() >= n && base.compare(base.size() - n, n, "Disable") == 0) {
      base.resize(base.size() - n);
   }
   for (const VmdbVmCfgField &e : kGuestIsolation) {
      if (base == e.node) {
         return e.key;
      }
   }
   return "isolation.tools." + base + ".disable";
}

/* ---- Numbered arrays ---- */

/* Elements 0 to n-1 below list (its "#<hex>/" children, made as they are
 * entered), each read from the rows under its key prefix; here is the path
 * to return to after each. */
template <size_t N>
int ReadNumbered(VmdbCtx *ctx, ConfigOps *ops, const char *here, const char *list, int32_t n,
                 const char *prefixFormat, const VmdbVmCfgField (&rows)[N])
{
   int ret = 0;
   for (int32_t i = 0; ret >= 0 && i < n; i++) {
      ret = Vmdb_SetCurrentPath(ctx, Fmt("%s#%x/", list, static_cast<unsigned>(i)).c_str());
      TRY(ReadFields(ctx, ops, Fmt(prefixFormat, i).c_str(), rows));
      int back = Vmdb_SetCurrentPath(ctx, here);
      if (ret >= 0) {
         ret = back;
      }
   }
   return ret;
}

/* A folder's key prefix; its number is at most INT32_MAX. */
std::string FolderPrefix(uint32_t number)
{
   return Fmt(kSharedFolderPrefix, static_cast<int>(number));
}

/* The number after prefix in an element path ("prefix" "#<hex>/"); false
 * when there is none or it does not fit in 32 bits. */
bool ElementNumber(const char *elem, const char *prefix, uint32_t *out)
{
   size_t n = strlen(prefix);
   if (strncmp(elem, prefix, n) != 0) {
      return false;
   }
   const char *p = elem + n;
   if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))) {
      return false;
   }
   char *end = nullptr;
   unsigned long long v = strtoull(p, &end, 16);
   if (v > 0xffffffffull) {
      return false;
   }
   *out = static_cast<uint32_t>(v);
   return true;
}

int ListElements(VmdbCtx *ctx, const char *pattern, std::vector<std::string> *out)
{
   char elem[VMDB_PATH_SIZE];
   int ret = Vmdb_GetNextSibling(ctx, pattern, elem);
   while (ret == 0) {
      out->push_back(elem);
      ret = Vmdb_GetNextSibling(ctx, elem, elem);
   }
   return ret;
}

bool ReadmeNameAccepted(const char *name)
{
   static const char *const endings[] = {".txt", ".doc", ".docx", ".htm", ".html", ".rtf"};
   ssize_t len = Unicode_LengthInCodePoints(name);
   for (const char *e : endings) {
      ssize_t n = static_cast<ssize_t>(strlen(e));
      if (len >= n && Unicode_CompareRange(name, len - n, n, e, 0, n, true) == 0) {
         return true;
      }
   }
   return false;
}

}  // namespace

extern "C" {

/* ---- Identity, platform and tools switches ---- */

int VmdbVmCfgReadMisc(VmdbCtx *ctx, const char *cfgPath, ConfigOps *ops)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   for (const VmdbVmCfgField &r : kMisc) {
      TRY(ReadMiscRow(ctx, cfgPath, ops, r));
   }
   return LogFailed("VmdbVmCfgReadMisc", ret);
}

int VmdbVmCfgWriteMiscSince(VmdbCtx *ctx, ConfigOps *ops, const bool *vmdebugBefore,
                            bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   for (const VmdbVmCfgField *r : kMiscWriteOrder) {
      TRY(WriteMiscRow(ctx, ops, *r, vmdebugBefore, changed));
   }
   return ret;
}

int VmdbVmCfgWriteMisc(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return VmdbVmCfgWriteMiscSince(ctx, ops, nullptr, changed);
}

bool VmdbVmCfgVmdebugDisabled(ConfigOps *ops)
{
   return VmdbVmCfgBoolKey(ops, &Misc_isolationToolsVMdebugDisable, nullptr);
}

/* ---- opt and priority ---- */

int VmdbVmCfgReadOpt(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "opt/"));
   TRY(VmdbVmCfgReadField(ctx, ops, "", &RedoLogRow(cfgVersion), nullptr));
   for (const VmdbVmCfgField &r : kOpt) {
      VmdbVmCfgField row = OptRow(r);
      TRY(ReadFields(ctx, ops, "", {row}));
   }
   return LogFailed("VmdbVmCfgReadOpt", ret);
}

int VmdbVmCfgWriteOpt(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion, bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "opt/"));
   TRY(VmdbVmCfgWriteField(ctx, ops, "", &RedoLogRow(cfgVersion), changed));
   for (const VmdbVmCfgField &r : kOpt) {
      VmdbVmCfgField row = OptRow(r);
      TRY(WriteFields(ctx, ops, "", {row}, changed));
   }
   return ret;
}

int VmdbVmCfgReadPriority(VmdbCtx *ctx, ConfigOps *ops)
{
   return LogFailed("VmdbVmCfgReadPriority", ReadGroup(ctx, ops, "priority/", kPriority));
}

int VmdbVmCfgWritePriority(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return WriteGroup(ctx, ops, "priority/", kPriority, changed);
}

/* ---- Guest isolation ---- */

int VmdbVmCfgRWGuestIsolation(VmdbCtx *ctx, ConfigOps *ops, bool read, bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "guestIsolation/"));
   char child[VMDB_PATH_SIZE];
   TRY(Vmdb_GetNextChild(ctx, "", child));
   VmdbDb *db = Vmdb_GetCtxDb(ctx);
   while (ret == 0) {
      VmdbSchemaInfo info;
      memset(&info, 0, sizeof info);
      std::string schemaPath = std::string(saved.path) + "guestIsolation/" + child;
      ret = VmdbDb_GetSchemaInfo(db, schemaPath.c_str(), &info);
      if (ret < 0) {
         break;
      }
      bool dflt = info.defaultValue != nullptr && strcmp(info.defaultValue, "1") == 0;
      VmdbDb_FreeSchemaInfo(db, &info);
      std::string key = IsolationKey(child);
      ret = read ? VmdbVmCfgReadBool(ctx, child, ops, key.c_str(), dflt)
                 : VmdbVmCfgWriteBool(ctx, child, ops, key.c_str(), dflt, changed);
      if (ret >= 0) {
         ret = Vmdb_GetNextSibling(ctx, child, child);
      }
   }
   return LogFailed("VmdbVmCfgRWGuestIsolation", ret);
}

/* ---- CPUID masks ---- */

static int CpuIdRows(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   static const char *const leaves[][2] = {
      {"0", "0"}, {"1", "1"}, {"80000000", "80"}, {"80000001", "81"}, {"80000008", "88"}};
   static const char *const regs[] = {"eax", "ebx", "ecx", "edx"};
   int ret = 0;
   for (const auto &leaf : leaves) {
      for (const char *reg : regs) {
         for (const char *variant : {"", "amd"}) {
            bool amd = variant[0] != '\0';
            std::string key = Fmt("cpuid.%s.%s%s", leaf[0], reg, amd ? ".amd" : "");
            std::string node = Fmt("cpuid/cpuid_%s_%s%s", leaf[1], reg, amd ? "_amd" : "");
            if (changed == nullptr) {
               TRY(VmdbVmCfgReadStr(ctx, node.c_str(), ops, key.c_str(), nullptr));
            } else {
               TRY(VmdbVmCfgWriteStr(ctx, node.c_str(), ops, key.c_str(), nullptr, changed));
            }
         }
      }
   }
   return ret;
}

int VmdbVmCfgReadCpuId(VmdbCtx *ctx, ConfigOps *ops)
{
   return LogFailed("VmdbVmCfgReadCpuId", CpuIdRows(ctx, ops, nullptr));
}

int VmdbVmCfgWriteCpuId(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return CpuIdRows(ctx, ops, changed);
}

/* ---- Rolling tiers and the undo point ---- */

int VmdbVmCfgReadRollingTiers(VmdbCtx *ctx, ConfigOps *ops)
{
   SavedPath saved(ctx);
   RbTreeStr *seen = RbTreeStr_Create();
   if (seen == nullptr) {
      return LogFailed("VmdbVmCfgReadRollingTiers", VMDB_E_NOMEM);
   }
   int ret = saved.status;
   const VmdbVmCfgField &count = RollingTiers_numRollingTiers;
   int32_t n = ops->GetInt(ops, static_cast<int32_t>(count.num), count.key);
   TRY(VmdbVmCfgSetInt(ctx, count.node, n));
   TRY(Vmdb_SetCurrentPath(ctx, "snapshot/rollingTier/"));
   char here[VMDB_PATH_SIZE];
   TRY(Vmdb_GetCurrentPath(ctx, here));
   for (int32_t i = 0; ret >= 0 && i < n; i++) {
      std::string elem = Fmt("#%x/", static_cast<unsigned>(i));
      if (RbTreeStr_Insert(seen, elem.c_str(), nullptr) == nullptr) {
         ret = VMDB_E_NOMEM;
         break;
      }
      ret = Vmdb_SetCurrentPath(ctx, elem.c_str());
      TRY(VmdbVmCfgSetInt(ctx, "index", i));
      TRY(ReadFields(ctx, ops, Fmt(kRollingTierPrefix, i).c_str(), kRollingTier));
      int back = Vmdb_SetCurrentPath(ctx, here);
      if (ret >= 0) {
         ret = back;
      }
   }
   if (ret >= 0) {
      std::vector<std::string> elems;
      ret = ListElements(ctx, "#", &elems);
      for (size_t k = 0; ret >= 0 && k < elems.size(); k++) {
         if (RbTreeStr_Find(seen, elems[k].c_str()) == nullptr) {
            int r = Vmdb_Unset(ctx, elems[k].c_str());
            if (r < 0) {
               ret = r;
            }
         }
      }
   }
   RbTreeStr_Destroy(seen);
   return LogFailed("VmdbVmCfgReadRollingTiers", ret);
}

int VmdbVmCfgWriteRollingTiers(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   int32_t n = 0;
   const VmdbVmCfgField &count = RollingTiers_numRollingTiers;
   TRY(Vmdb_GetInt(ctx, count.node, &n));
   std::vector<std::string> elems;
   TRY(ListElements(ctx, "snapshot/rollingTier/#", &elems));
   for (size_t k = 0; ret >= 0 && k < elems.size(); k++) {
      int32_t index = 0;
      ret = Vmdb_SetCurrentPath(ctx, elems[k].c_str());
      TRY(Vmdb_GetInt(ctx, "index", &index));
      if (ret >= 0 && static_cast<uint32_t>(index) < static_cast<uint32_t>(n)) {
         TRY(WriteFields(ctx, ops, Fmt(kRollingTierPrefix, index).c_str(), kRollingTier,
                         changed));
      }
      int back = saved.Restore();
      if (ret >= 0) {
         ret = back;
      }
   }
   if (ret >= 0) {
      VmdbVmCfgSyncInt(ops, count.key, static_cast<int32_t>(count.num), n, changed);
   }
   return LogFailed("VmdbVmCfgWriteRollingTiers", ret);
}

int VmdbVmCfgReadUndopoint(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion, int32_t,
                           RbTreeStr *)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "undopoint/"));
   TRY(ReadFields(ctx, ops, UndopointPrefix(cfgVersion), kUndopoint));
   return ret;
}

int VmdbVmCfgWriteUndopoint(VmdbCtx *ctx, ConfigOps *ops, int32_t cfgVersion, bool *changed)
{
   const char *prefix = UndopointPrefix(cfgVersion);
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "undopoint/"));
   TRY(WriteFields(ctx, ops, prefix, kUndopoint, changed));
   /* "default" stands for no action: a key the table has no row for. */
   char action[VMDB_PATH_SIZE] = "";
   TRY(Vmdb_Get(ctx, Undopoint_action.node, action, sizeof action));
   if (ret >= 0 && strcmp(action, "default") != 0) {
      ret = VmdbVmCfgWriteField(ctx, ops, prefix, &Undopoint_action, changed);
   }
   return ret;
}

/* ---- Shared folders and SHAREFS usability ---- */

int VmdbVmCfgReadSharedFolders(VmdbCtx *ctx, ConfigOps *ops)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_Unset(ctx, "sharedFolder"));
   const VmdbVmCfgField &maxNum = SharedFolders_maxNum;
   int32_t n = ops->GetInt(ops, static_cast<int32_t>(maxNum.num), maxNum.key);
   /* The bound is the file's own word and may be as high as an int goes;
    * walking every number below it would take hours.  Only a number whose
    * present key the file holds can name a folder, so those are the ones
    * looked at, in ascending order as before. */
   size_t found = 0;
   std::unique_ptr<uint32_t, decltype(&free)> numbers(
      ret >= 0 ? ConfigOps_NumberedKeys(ops, "sharedFolder", SharedFolder_present.key, INT32_MAX,
                                        n, true, &found)
               : nullptr,
      &free);
   for (size_t k = 0; ret >= 0 && k < found; k++) {
      int32_t i = static_cast<int32_t>(numbers.get()[k]);
      std::string prefix = Fmt(kSharedFolderPrefix, i);
      if (!VmdbVmCfgBoolKey(ops, &SharedFolder_present, prefix.c_str())) {
         continue;
      }
      ret = Vmdb_SetCurrentPath(ctx, Fmt("sharedFolder/#%x/", static_cast<unsigned>(i)).c_str());
      /* Read in present: an element exists only for a present folder. */
      TRY(VmdbVmCfgSetBool(ctx, SharedFolder_present.node, true));
      TRY(ReadFields(ctx, ops, prefix.c_str(), kSharedFolder));
      int back = saved.Restore();
      if (ret >= 0) {
         ret = back;
      }
   }
   return LogFailed("VmdbVmCfgReadSharedFolders", ret);
}

int VmdbVmCfgWriteSharedFolders(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   std::vector<std::string> elems;
   TRY(ListElements(ctx, "sharedFolder/#", &elems));
   std::vector<uint32_t> written;
   uint64_t bound = 0;
   for (size_t k = 0; ret >= 0 && k < elems.size(); k++) {
      uint32_t number = 0;
      if (!ElementNumber(elems[k].c_str(), "sharedFolder/#", &number) || number > INT32_MAX - 1) {
         continue;
      }
      written.push_back(number);
      ret = Vmdb_SetCurrentPath(ctx, elems[k].c_str());
      TRY(WriteFields(ctx, ops, FolderPrefix(number).c_str(), kSharedFolder, changed));
      int back = saved.Restore();
      if (ret >= 0) {
         ret = back;
      }
      if (number + 1ull > bound) {
         bound = number + 1ull;
      }
   }
   const VmdbVmCfgField &maxNum = SharedFolders_maxNum;
   int32_t oldBound = ops->GetInt(ops, static_cast<int32_t>(maxNum.num), maxNum.key);
   /* The bound covers the highest folder written, so that a folder above
    * the number of elements is found by the next read. */
   if (ret >= 0) {
      VmdbVmCfgSyncInt(ops, maxNum.key, static_cast<int32_t>(maxNum.num),
                       static_cast<int32_t>(bound), changed);
   }
   /* A folder the tree no longer has keeps its keys in the file; unless it
    * is marked absent, the next read brings it back when it lies below the
    * bound (a removal that left a gap), or when a later folder raises the
    * bound above it.  Its other keys stay, as every write of a folder sets
    * them all.  Keys above both bounds were never in view and are left for
    * the write that raises the bound over them. */
   if (ret >= 0) {
      uint64_t limit = std::max<uint64_t>(bound, oldBound > 0 ? oldBound : 0);
      size_t found = 0;
      std::unique_ptr<uint32_t, decltype(&free)> present(
         ConfigOps_NumberedKeys(ops, "sharedFolder", SharedFolder_present.key, INT32_MAX,
                                static_cast<int64_t>(limit), false, &found),
         &free);
      std::sort(written.begin(), written.end());
      for (size_t k = 0; k < found; k++) {
         uint32_t number = present.get()[k];
         if (!std::binary_search(written.begin(), written.end(), number)) {
            const VmdbVmCfgField &f = SharedFolder_present;
            VmdbVmCfgSyncBool(ops, FieldKey(FolderPrefix(number).c_str(), f).c_str(),
                              f.num != 0, false, changed);
         }
      }
   }
   return ret;
}

int VmdbVmCfgReadSharefsUsability(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "sharefsUsability/"));
   char here[VMDB_PATH_SIZE];
   TRY(Vmdb_GetCurrentPath(ctx, here));
   TRY(ReadFields(ctx, ops, "", kSharefs));
   TRY(Vmdb_Unset(ctx, "redirectShellFolder"));
   const VmdbVmCfgField &count = Sharefs_maxNum;
   int32_t n = ops->GetInt(ops, static_cast<int32_t>(count.num), count.key);
   TRY(ReadNumbered(ctx, ops, here, "redirectShellFolder/", n, kShellFolderPrefix,
                    kShellFolder));
   return ret;
}

int VmdbVmCfgWriteSharefsUsability(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "sharefsUsability/"));
   char here[VMDB_PATH_SIZE];
   TRY(Vmdb_GetCurrentPath(ctx, here));
   TRY(WriteFields(ctx, ops, "", kSharefs, changed));
   std::vector<std::string> elems;
   TRY(ListElements(ctx, "redirectShellFolder/#", &elems));
   uint64_t bound = 0;
   for (size_t k = 0; ret >= 0 && k < elems.size(); k++) {
      uint32_t number = 0;
      if (!ElementNumber(elems[k].c_str(), "redirectShellFolder/#", &number) ||
          number > INT32_MAX - 1) {
         continue;
      }
      ret = Vmdb_SetCurrentPath(ctx, elems[k].c_str());
      TRY(WriteFields(ctx, ops, Fmt(kShellFolderPrefix, static_cast<int>(number)).c_str(),
                      kShellFolder, changed));
      int back = Vmdb_SetCurrentPath(ctx, here);
      if (ret >= 0) {
         ret = back;
      }
      if (number + 1ull > bound) {
         bound = number + 1ull;
      }
   }
   if (ret >= 0) {
      const VmdbVmCfgField &count = Sharefs_maxNum;
      VmdbVmCfgSyncInt(ops, count.key, static_cast<int32_t>(count.num),
                       static_cast<int32_t>(bound), changed);
   }
   return ret;
}

/* ---- Tools and power ---- */

int VmdbVmCfgReadToolScripts(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *)
{
   return ReadGroup(ctx, ops, "toolScripts/", kToolScripts);
}

int VmdbVmCfgWriteToolScripts(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return WriteGroup(ctx, ops, "toolScripts/", kToolScripts, changed);
}

int VmdbVmCfgReadToolPolicies(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *)
{
   return ReadGroup(ctx, ops, "toolPolicies/", kToolPolicies);
}

int VmdbVmCfgWriteToolPolicies(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return WriteGroup(ctx, ops, "toolPolicies/", kToolPolicies, changed);
}

int VmdbVmCfgReadToolsPendingDeployPkg(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t,
                                       RbTreeStr *)
{
   return ReadGroup(ctx, ops, "toolsDeployPkg/", kDeployPkg);
}

int VmdbVmCfgWriteToolsPendingDeployPkg(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return WriteGroup(ctx, ops, "toolsDeployPkg/", kDeployPkg, changed);
}

int VmdbVmCfgReadPowerType(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *)
{
   int ret = ReadGroup(ctx, ops, "powerType/", kPowerTypes);
   for (const VmdbVmCfgField &r : kPowerTypes) {
      std::string node = std::string("powerType/") + r.node;
      if (ret >= 0 && Vmdb_TestEqual(ctx, node.c_str(), "default") == 0) {
         ret = VmdbVmCfg_SetIfModified(ctx, node.c_str(), "soft");
      }
   }
   return ret;
}

int VmdbVmCfgWritePowerType(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return WriteGroup(ctx, ops, "powerType/", kPowerTypes, changed);
}

/* ---- Appliance view, Panemo, notification area, readme ---- */

int VmdbVmCfgReadApplianceView(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *)
{
   return ReadGroup(ctx, ops, "applianceView/", kApplianceView);
}

int VmdbVmCfgWriteApplianceView(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return WriteGroup(ctx, ops, "applianceView/", kApplianceView, changed);
}

int VmdbVmCfgReadPanemo(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t, RbTreeStr *)
{
   int ret = Vmdb_SetBool(ctx, "panemo/showTaskbar", false);
   TRY(ReadGroup(ctx, ops, "panemo/", kPanemo));
   return ret;
}

int VmdbVmCfgWritePanemo(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   return WriteGroup(ctx, ops, "panemo/", kPanemo, changed);
}

int VmdbVmCfgReadNotificationArea(VmdbCtx *ctx, ConfigOps *ops, int32_t, int32_t,
                                  RbTreeStr *)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "notificationArea/"));
   char here[VMDB_PATH_SIZE];
   TRY(Vmdb_GetCurrentPath(ctx, here));
   TRY(ReadFields(ctx, ops, "", kNotificationArea));
   const VmdbVmCfgField &count = NotificationArea_numItems;
   int32_t n = ops->GetInt(ops, static_cast<int32_t>(count.num), count.key);
   TRY(ReadNumbered(ctx, ops, here, "item/", n, kNotificationItemPrefix, kNotificationItem));
   return ret;
}

int VmdbVmCfgWriteNotificationArea(VmdbCtx *ctx, ConfigOps *ops, bool *changed)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "notificationArea/"));
   char here[VMDB_PATH_SIZE];
   TRY(Vmdb_GetCurrentPath(ctx, here));
   TRY(WriteFields(ctx, ops, "", kNotificationArea, changed));
   std::vector<std::string> elems;
   TRY(ListElements(ctx, "item/#", &elems));
   uint32_t k = 0;
   for (; ret >= 0 && k < elems.size(); k++) {
      ret = Vmdb_SetCurrentPath(ctx, elems[k].c_str());
      TRY(WriteFields(ctx, ops, Fmt(kNotificationItemPrefix, static_cast<int>(k)).c_str(),
                      kNotificationItem, changed));
      int back = Vmdb_SetCurrentPath(ctx, here);
      if (ret >= 0) {
         ret = back;
      }
   }
   /* The items are renumbered by walk order: the count is the number
    * written, or removed items would come back with the next read. */
   if (ret >= 0) {
      const VmdbVmCfgField &count = NotificationArea_numItems;
      VmdbVmCfgSyncInt(ops, count.key, static_cast<int32_t>(count.num), static_cast<int32_t>(k),
                       changed);
   }
   return ret;
}

int VmdbVmCfgReadReadme(VmdbCtx *ctx, ConfigOps *ops)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   const VmdbVmCfgField &count = Readme_numFiles;
   const VmdbVmCfgField &file = ReadmeFile_fileName;
   int32_t n = ops->GetInt(ops, static_cast<int32_t>(count.num), count.key);
   for (int32_t i = 0; ret >= 0 && i < n; i++) {
      FieldKey key(Fmt(kReadmeFilePrefix, i).c_str(), file);
      ret = Vmdb_SetCurrentPath(ctx, Fmt("readme/#%x/", static_cast<unsigned>(i)).c_str());
      if (ret < 0) {
         break;
      }
      Text name(ops->GetString(ops, file.text, key.c_str()));
      if (name == nullptr) {
         Warning("%s: Missing \"%s\".\n", "VmdbVmCfgReadReadme", key.c_str());
         break;
      }
      if (ReadmeNameAccepted(name.get())) {
         ret = VmdbVmCfg_SetIfModified(ctx, file.node, name.get());
      } else {
         Log("%s: skipping potentially unsafe readme item %s\n", "VmdbVmCfgReadReadme",
             name.get());
      }
      int back = saved.Restore();
      if (ret >= 0) {
         ret = back;
      }
   }
   return LogFailed("VmdbVmCfgReadReadme", ret);
}

/* ---- Remote display ---- */

int VmdbVmCfgReadVNC(VmdbCtx *ctx, ConfigOps *ops)
{
   SavedPath saved(ctx);
   int ret = saved.status;
   TRY(Vmdb_SetCurrentPath(ctx, "vnc/"));
   TRY(ReadFields(ctx, ops, "", kVnc));
   if (ret < 0) {
      return LogFailed("VmdbVmCfgReadVNC", ret);
   }
   char *password = ops->GetString(ops, Vnc_password.text, Vnc_password.key);
   char *keyText = nullptr;
   if (password != nullptr) {
      uint8_t key[9] = {0};
      size_t n = strnlen(password, 8);
      memcpy(key, password, n);
      explicit_bzero(password, strlen(password));
      free(password);
      uint32_t schedule[DES_SCHEDULE_WORDS];
      Des_SetKey(key, DES_DIRECTION_ENCRYPT);
      explicit_bzero(key, sizeof key);
      Des_CopyKeySchedule(schedule);
      bool encoded = Base64_EasyEncode(reinterpret_cast<const uint8_t *>(schedule),
                                       sizeof schedule, &keyText);
      explicit_bzero(schedule, sizeof schedule);
      if (!encoded) {
         return LogFailed("VmdbVmCfgReadVNC", VMDB_E_NOMEM);
      }
      /* The key is set only when it differs: a read must not modify the
       * caller's configuration, which a later write-back would store. */
      char *current = ops->GetString(ops, Vnc_key.text, Vnc_key.key);
      if (current == nullptr || strcmp(current, keyText) != 0) {
         ops->SetString(ops, keyText, Vnc_key.key);
      }
      if (current != nullptr) {
         explicit_bzero(current, strlen(current));
         free(current);
      }
   } else {
      keyText = ops->GetString(ops, Vnc_key.text, Vnc_key.key);
   }
   ret = VmdbVmCfg_SetIfModified(ctx, Vnc_key.node, keyText);
   if (keyText != nullptr) {
      explicit_bzero(keyText, strlen(keyText));
      free(keyText);
   }
   return LogFailed("VmdbVmCfgReadVNC", ret);
}

}  // extern "C"
