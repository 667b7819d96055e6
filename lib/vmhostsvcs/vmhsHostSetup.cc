/*
 * The host setup values an instance publishes under its root path at
 * start, and the host settings of the disk library read in the same pass.
 *
 * Settings come from the preference store, or in minimal mode from the
 * host configuration file "/etc/norvane/config" alone (through the
 * host-path seam); an absent key yields the default.  The disk-library
 * keys are read with the library's current value as the default and
 * stored back, so an instance leaves every unset tunable as it was.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "log/log.h"
#include "system/hostPath.h"
#include "core/safeAlloc.h"
#include "preferences/preference.h"
#include "productState/productState.h"
#include "dictionary/dictionary.h"
#include "uuid/uuid.h"
#include "vmhostsvcs/vmhsInt.h"
#include "zestroOffline/zestroOffline.h"

namespace {

const char kBuiltinAioMgr[] = "Simple";

/* The copy of "diskLib.vmhsDefaultSimpleAioMgr" the disk library points at. */
char *gAioMgrName;

/* Where the settings come from: the preference store or, in minimal mode,
 * the host configuration file. */
class Settings {
public:
   explicit Settings(bool minimal)
   {
      if (!minimal) {
         return;
      }
      dict_ = Dictionary_Create();
      char *path = HostPath_Get("/etc/norvane/config");
      if (path != nullptr && !Dictionary_LoadNoMsgs(dict_, path)) {
         Log("VMHSHostSetup: no host configuration at %s\n", path);
      }
      free(path);
   }
   ~Settings() { Dictionary_Free(dict_); }

   char *String(const char *key, const char *dflt) const
   {
      return dict_ != nullptr ? Dictionary_GetString(dict_, dflt, "%s", key)
                              : Preference_GetString(dflt, key);
   }
   char *Path(const char *key, const char *dflt) const
   {
      return dict_ != nullptr ? Dictionary_GetString(dict_, dflt, "%s", key)
                              : Preference_GetPathName(dflt, key);
   }
   bool Bool(const char *key, bool dflt) const
   {
      return dict_ != nullptr ? Dictionary_GetBool(dict_, dflt, "%s", key)
                              : Preference_GetBool(dflt, key);
   }
   int32_t Int(const char *key, int32_t dflt) const
   {
      return dict_ != nullptr ? Dictionary_GetInt(dict_, dflt, "%s", key)
                              : Preference_GetLong(dflt, key);
   }

private:
   Dictionary *dict_ = nullptr;
};

void ReadWritePolicy(const Settings &s, const char *key, const char *name, uint32_t *policy)
{
   char *text = s.String(key, nullptr);
   if (text == nullptr) {
      return;
   }
   if (strcasecmp(text, "delayToFlush") == 0) {
      *policy = 1;
   } else if (strcasecmp(text, "noDelay") == 0) {
      *policy = 0;
   } else if (strcasecmp(text, "periodic") == 0) {
      *policy = 2;
   } else {
      Log("TQX Config: %s metadata write policy '%s' unknown or unsupported, assume "
          "'noDelay'\n",
          name, text);
      *policy = 0;
   }
   free(text);
}

template <typename T> void ReadInt(const Settings &s, const char *key, T *field)
{
   *field = (T)s.Int(key, (int32_t)*field);
}

void ReadBool(const Settings &s, const char *key, uint8_t *field)
{
   *field = s.Bool(key, *field != 0) ? 1 : 0;
}

/* The disk-library host settings, in their table's order. */
void ReadDiskLibSettings(const Settings &s)
{
   DiskLibOptions *o = DiskLib_GetOptions();
   if (o == nullptr) {
      return;
   }
   ReadInt(s, "diskLib.flatAllocWriteSize", &o->flatAllocWriteSize);
   ReadInt(s, "diskLib.createSpaceSafetyMargin", &o->createSpaceSafetyMargin);
   ReadInt(s, "diskLib.defaultEmbeddedDescSize", &o->defaultEmbeddedDescSize);
   ReadInt(s, "diskLib.defaultGTEsPerGT", &o->defaultGTEsPerGT);
   ReadInt(s, "diskLib.gtCacheSizeKB", &o->gtCacheSizeKB);
   ReadWritePolicy(s, "disklib.sparse.gtWritePolicy", "GT", &o->gtWritePolicy);
   ReadWritePolicy(s, "disklib.sparse.rgtWritePolicy", "RGT", &o->rgtWritePolicy);
   ReadWritePolicy(s, "disklib.sparse.bigJobGTWritePolicy", "bigJobGT", &o->bigJobGTWritePolicy);
   ReadWritePolicy(s, "disklib.sparse.bigJobRGTWritePolicy", "bigJobRGT",
                   &o->bigJobRGTWritePolicy);
   // Texts the library points at stay with the library for the process.
   char *ext = s.String("diskLib.tmpShrinkDefragExtension", nullptr);
   if (ext != nullptr) {
      static std::string keptExtension;
      keptExtension = ext;
      o->tmpShrinkDefragExtension = keptExtension.c_str();
      free(ext);
   }
   ReadBool(s, "disk.locking", &o->diskLocking);
   ReadBool(s, "diskLib.redundantGrainMetadata", &o->redundantGrainMetadata);
   ReadBool(s, "diskLib.disableSparseChecker", &o->disableSparseChecker);
   ReadBool(s, "diskLib.ignorePermissions", &o->ignorePermissions);
   ReadInt(s, "diskLib.traceLevel", &o->traceLevel);
   ReadBool(s, "diskLib.grainCoalescing", &o->grainCoalescing);
   ReadInt(s, "diskLib.maxNumGrainsCoalesced", &o->maxNumGrainsCoalesced);
   ReadInt(s, "diskLib.sparseRFPWriteSizeThreshold", &o->sparseRFPWriteSizeThreshold);
   ReadInt(s, "diskLib.sparseSplitStress", &o->sparseSplitStress);
   ReadBool(s, "diskLib.legacyCheckerTolerateHoles", &o->legacyCheckerTolerateHoles);
   ReadInt(s, "diskLib.redoGrainSize", &o->redoGrainSize);
   ReadBool(s, "diskLib.sparseOpenForceCheck", &o->sparseOpenForceCheck);
   ReadBool(s, "diskLib.sparseMaxFileSizeCheck", &o->sparseMaxFileSizeCheck);
   ReadInt(s, "diskLib.combineSize", &o->combineSize);
   ReadInt(s, "diskLib.sparsePreallocSectors", &o->sparsePreallocSectors);
   char *mode = s.String("diskLib.sparsePreallocMode", nullptr);
   if (mode != nullptr) {
      static std::string keptMode;
      keptMode = mode;
      o->sparsePreallocMode = keptMode.c_str();
      free(mode);
   }
   ReadBool(s, "diskLib.sparseDoSyncPrealloc", &o->sparseDoSyncPrealloc);
   char *create = s.String("diskLib.createObjFunc", nullptr);
   if (create == nullptr) {
      create = s.String("diskLib.createFileFunc", nullptr);
   }
   if (create != nullptr) {
      if (strcmp(create, "legacy") == 0) {
         o->createObjFunc = nullptr;
      } else if (strcmp(create, "posix-umask") == 0) {
         o->createObjFunc = DiskLibCreateObjPosixUmask;
      } else if (strcmp(create, "posix-clone") == 0) {
         o->createObjFunc = DiskLibCreateObjPosixCloneMode;
      }
      free(create);
   }
   ReadInt(s, "diskLib.openRetries", &o->openRetries);
   char *aio = s.String("diskLib.vmhsDefaultSimpleAioMgr",
                        o->aioMgrName != nullptr ? o->aioMgrName : kBuiltinAioMgr);
   free(gAioMgrName);
   gAioMgrName = aio;
   o->aioMgrName = gAioMgrName;
}

}  // namespace

extern "C" {

int VMHSHostSetup(VMHSInstance *instance)
{
   bool minimal = (instance->flags & VMHS_HOST_FLAG_MINIMAL) != 0;
   VmdbCtx *ctx = nullptr;
   int ret = Vmdb_CloneCtx(instance->mainCtx, 0, &ctx);
   if (ret < 0) {
      return ret;
   }
   Settings s(minimal);
   free(instance->hostId);
   instance->hostId = s.String("hostId", nullptr);
   if (instance->hostId == nullptr) {
      instance->hostId = UUID_GetHostUUID();
      if (instance->hostId == nullptr) {
         Log("VMHSHostSetup: the host has no UUID\n");
         instance->hostId = Util_SafeStrdup("");
      }
   }
   free(instance->rootPath);
   instance->rootPath = Util_SafeStrdup(VMHS_ROOT_PATH);

   char *paths[3] = {ZestroOffline_GetTqxBinaryPath(ZESTRO_OFFLINE_TQX_RELEASE),
                     ZestroOffline_GetTqxBinaryPath(ZESTRO_OFFLINE_TQX_DEBUG),
                     ZestroOffline_GetTqxBinaryPath(ZESTRO_OFFLINE_TQX_STATS)};
   char *libdir = s.Path("libdir", PREFERENCE_DEFAULT_LIBDIR);
   char *secpolicy = s.String("secpolicy.fileName", nullptr);
   if ((ret = Vmdb_SetCurrentPath(ctx, instance->rootPath)) >= 0 &&
       (ret = Vmdb_Set(ctx, "uuid", instance->hostId)) >= 0 &&
       (ret = Vmdb_Set(ctx, "setup/tqxFilePath/release", paths[0])) >= 0 &&
       (ret = Vmdb_Set(ctx, "setup/tqxFilePath/debug", paths[1])) >= 0) {
      ret = Vmdb_Set(ctx, "setup/tqxFilePath/stats", paths[2]);
   }
   if (ret >= 0 || paths[0] != nullptr) {
      Log("tqxFilePath=\"%s\"\n", paths[0]);
      Log("tqxFilePathDebug=\"%s\"\n", paths[1]);
      Log("tqxFilePathStats=\"%s\"\n", paths[2]);
   }
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, "setup/libdirPath", libdir);
   }
   if (ret >= 0 && secpolicy != nullptr) {
      ret = Vmdb_Set(ctx, "setup/secpolicyPath", secpolicy);
   }
   if (ret >= 0 && s.Bool("useSELinux", false)) {
      VMHSSetErrorText(instance,
                       "@&!*@*@(msg.vmhs.selinuxUnsupported)The host setting \"useSELinux\" "
                       "is true; the host services do not run with it.");
      Warning("VMHSHostSetup: the setting \"useSELinux\" is true, which is not supported\n");
      ret = VMDB_E_MESSAGE;
   }
   if (ret >= 0 && !minimal) {
      if ((ret = Vmdb_Set(ctx, "setup/product/type",
                          ProductState_GetProduct() == 2 ? "brakk-server" : "halbren")) >= 0 &&
          (ret = Vmdb_Set(ctx, "setup/product/name", ProductState_GetName())) >= 0 &&
          (ret = Vmdb_Set(ctx, "setup/product/versionString",
                          ProductState_GetFullVersion())) >= 0 &&
          (ret = Vmdb_Set(ctx, "setup/product/versionDotted", ProductState_GetVersion())) >= 0) {
         ret = Vmdb_SetInt(ctx, "setup/product/buildNum",
                           (int32_t)ProductState_GetBuildNumber());
      }
   }
   if (ret >= 0) {
      ReadDiskLibSettings(s);
   }
   for (char *p : paths) {
      free(p);
   }
   free(libdir);
   free(secpolicy);
   Vmdb_FreeCtx(ctx);
   return ret < 0 ? ret : 0;
}

void VMHSHostSetupReset(void)
{
   DiskLibOptions *o = DiskLib_GetOptions();
   if (o != nullptr && o->aioMgrName == gAioMgrName) {
      o->aioMgrName = kBuiltinAioMgr;
   }
   free(gAioMgrName);
   gAioMgrName = nullptr;
}

int VMHSAddFileName(VmdbCtx *ctx, const char *path)
{
   char element[VMDB_PATH_SIZE];
   int ret = Vmdb_NewArrayIndex(ctx, "filenames/#", element);
   if (ret < 0) {
      return ret;
   }
   std::string node = std::string(element) + "path";
   return Vmdb_Set(ctx, node.c_str(), path);
}

void VMHSBumpGenerationNo(VmdbCtx *ctx, const char *vmPath)
{
   std::string node = std::string(vmPath) + "tqx/cfgState/val/generationNo";
   int32_t n = 0;
   if (Vmdb_GetInt(ctx, node.c_str(), &n) >= 0) {
      Vmdb_SetInt(ctx, node.c_str(), n + 1);
   }
}

}  // extern "C"
