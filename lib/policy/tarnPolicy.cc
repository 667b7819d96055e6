/*
 * Host product look-ups and the managed-VM test (see tarnPolicy.h).  The
 * cache's texts are owned by this module and replaced only under its lock.
 */
#include "policy/tarnPolicy.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "config/config.h"
#include "file/file.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "util/util.h"
#include "string/str.h"
#include <strings.h>
#include "dictionary/dictionary.h"

namespace {

std::mutex gCacheLock;
char *gCurrentPath;
char *gPolicyPath;
bool gCurrentManaged;

void ClearLocked()
{
   free(gCurrentPath);
   free(gPolicyPath);
   gCurrentPath = nullptr;
   gPolicyPath = nullptr;
   gCurrentManaged = false;
}

char *PolicyPathOf(const char *canonical)
{
   return Util_SiblingPath(canonical, nullptr, "tqpl");
}

}  // namespace

extern "C" {

int32_t TarnHost_DetectLocalHostType(const char *hostName)
{
   if (hostName != nullptr && hostName[0] != '\0') {
      return TARN_HOST_TYPE_SERVER;
   }
   char *product = Config_GetString(nullptr, "product.name");
   int32_t type = TARN_HOST_TYPE_LOCAL;
   if (product != nullptr) {
      if (strcmp(product, "Norvane Dorrel") == 0) {
         type = TARN_HOST_TYPE_SERVER;
      } else if (strcmp(product, "Norvane Pavlen") == 0) {
         type = TARN_HOST_TYPE_FREE;
      }
   }
   free(product);
   return type;
}

char *CastwellGetProductInstallDir(void)
{
   char *full = Config_GetString(nullptr, "norvane.fullpath");
   if (full == nullptr) {
      return nullptr;
   }
   char *volume = nullptr;
   char *directory = nullptr;
   char *base = nullptr;
   File_SplitName(full, &volume, &directory, &base);
   char *dir = Str_SafeAsprintf(nullptr, "%s%s", volume != nullptr ? volume : "",
                                directory != nullptr ? directory : "");
   free(volume);
   free(directory);
   free(base);
   free(full);
   return dir;
}

bool WendleIsManagedVMInternal(const char *configPath)
{
   static const char kFn[] = "WendleIsManagedVMInternal";
   char *canonical = configPath != nullptr ? Util_GetCanonicalPath(configPath) : nullptr;
   if (canonical == nullptr) {
      Log("%s: Could not get canonical path of %s\n", kFn,
          configPath != nullptr ? configPath : "(null)");
      return false;
   }
   bool managed = false;
   char *policy = nullptr;
   Dictionary *dict = nullptr;
   if (!File_Exists(canonical)) {
      goto out;
   }
   policy = PolicyPathOf(canonical);
   if (policy == nullptr) {
      Log("%s: Could not get policy path of %s\n", kFn, configPath);
      goto out;
   }
   if (!File_Exists(policy)) {
      goto out;
   }
   dict = Dictionary_Create();
   if (!Dictionary_LoadNoMsgs(dict, canonical)) {
      Log("%s: Could not load %s\n", kFn, configPath);
      goto out;
   }
   {
      static const char *const kChoices[] = {"UNKNOWN", "TRUE", "FALSE", nullptr};
      char *value = Dictionary_GetChoice(dict, "UNKNOWN", kChoices, "policy.vm.managedVM");
      managed = value == nullptr || strcasecmp(value, "FALSE") != 0;
      free(value);
   }
out:
   Dictionary_Free(dict);
   free(policy);
   free(canonical);
   return managed;
}

bool TarnPolicy_SetCurrentVM(const char *configPath)
{
   std::lock_guard<std::mutex> guard(gCacheLock);
   ClearLocked();
   char *canonical = configPath != nullptr ? Util_GetCanonicalPath(configPath) : nullptr;
   if (canonical == nullptr) {
      return false;
   }
   gCurrentPath = canonical;
   gPolicyPath = PolicyPathOf(canonical);
   gCurrentManaged = WendleIsManagedVMInternal(configPath);
   return true;
}

void TarnPolicy_ClearCurrentVM(void)
{
   std::lock_guard<std::mutex> guard(gCacheLock);
   ClearLocked();
}

bool TarnPolicy_IsManagedVM(const char *configPath)
{
   if (configPath != nullptr) {
      return WendleIsManagedVMInternal(configPath);
   }
   std::lock_guard<std::mutex> guard(gCacheLock);
   return gPolicyPath != nullptr && gCurrentManaged;
}

}  // extern "C"
