/*
 * The VM type's property hooks (class-record slots 0-13): values of the VM
 * object, of its configuration dictionary, of the runtime values the VM
 * process sent, and the guest tools version read from the VM's disks when
 * the VM does not run.  The handle lock is taken inside each hook.
 */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "disklib/diskLib.h"
#include "log/log.h"
#include "dictionary/dictionary.h"
#include "vmdb/vmdb.h"

namespace {

using HeldLock = CastwellHeldLock;


bool Connected(CastwellVM *vm)
{
   return vm->liveState != nullptr && vm->liveState->connection.socket != nullptr;
}

Dictionary *ConfigOf(CastwellHandleState *s)
{
   if (s->configDict == nullptr && Tarn_ReadConfigFile(s) != TARN_OK) {
      return nullptr;
   }
   return s->configDict;
}

char *Copy(const char *text)
{
   return strdup(text != nullptr ? text : "");
}

bool InRange(int32_t id, int32_t low, int32_t high)
{
   return id >= low && id <= high;
}

char *DictString(CastwellHandleState *s, const char *key)
{
   Dictionary *d = ConfigOf(s);
   if (d == nullptr) {
      return Copy("");
   }
   char *value = Dictionary_GetString(d, "", "%s", key);
   return value != nullptr ? value : Copy("");
}

int32_t DictInt(CastwellHandleState *s, const char *key, int32_t fallback)
{
   Dictionary *d = ConfigOf(s);
   return d != nullptr ? Dictionary_GetInt(d, fallback, "%s", key) : fallback;
}

/* Where the guest sees the shared folders: the tools say so, or older
 * tools are assumed to use their platform's default. */
TarnError SharesPath(CastwellHandleState *s, CastwellVM *vm, char **value)
{
   static const char *fn = "TarnVM_GetStringProperty";
   char *tools = nullptr;
   if (TarnPropertyList_GetString(&vm->runtimeProperties, TARN_PROPERTY_GUEST_TOOLS_VERSION, 0,
                                  &tools) != TARN_OK) {
      free(tools);
      return TARN_LOG_ERROR(TARN_E_FAIL, "%s", fn);
   }
   bool noTools = tools == nullptr || tools[0] == '\0';
   free(tools);
   if (noTools) {
      *value = Copy("");
      return TARN_OK;
   }
   char *path = nullptr;
   if (TarnPropertyList_GetString(&vm->runtimeProperties,
                                  TARN_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH, 0,
                                  &path) == TARN_OK &&
       path != nullptr && path[0] != '\0') {
      *value = path;
      return TARN_OK;
   }
   free(path);
   char *os = nullptr;
   TarnError err = Tarn_GetProperties(s->id.load(), TARN_PROPERTY_GUEST_OS_VERSION, &os, 0);
   if (err != TARN_OK) {
      free(os);
      return TARN_LOG_ERROR(err, "Unable to determine the guest OS version.\n");
   }
   std::string guest = os != nullptr ? os : "";
   free(os);
   const char *assumed = guest.find("Windows") != std::string::npos ? "\\\\.host\\Shared Folders"
                         : guest.find("Linux") != std::string::npos ? "/mnt/sharefs"
                                                                     : "";
   Log("%s: shared folders shares path not available from the Tools. Assuming old default "
       "value of %s.\n",
       fn, assumed);
   *value = Copy(assumed);
   return TARN_OK;
}

/* "vassert/enabled" and not "guestIsolation/vassertDisable", through the
 * context a property path would use. */
TarnError ReadVassert(CastwellHandleState *s, bool *value)
{
   VmdbCtx *ctx = nullptr;
   if (CastwellSelectPropertyVmdbCtx(s, "tqx/cfgState/val/vassert/enabled", &ctx) != TARN_OK ||
       ctx == nullptr) {
      return TARN_E_VMDB;
   }
   bool enabled = false, disabled = false;
   if (Vmdb_GetBool(ctx, "tqx/cfgState/val/vassert/enabled", &enabled) < 0 ||
       Vmdb_GetBool(ctx, "tqx/cfgState/val/guestIsolation/vassertDisable", &disabled) < 0) {
      return TARN_E_VMDB;
   }
   *value = enabled && !disabled;
   return TARN_OK;
}

/* A getter's VM, its output cleared first; NULL when the output or the VM is missing. */
template <typename T>
CastwellVM *GetterVm(CastwellHandleState *s, T *value)
{
   if (value == nullptr) {
      return nullptr;
   }
   *value = T();
   return CastwellVMOfHandleState(s);
}

} // namespace

extern "C" {

TarnError TarnVMGetToolsVersionFromDiskFiles(CastwellVM *vm, char **version)
{
   static const char *fn = "TarnVMGetToolsVersionFromDiskFiles";
   *version = nullptr;
   CastwellHandleState *s = CastwellVMHandleState(vm);
   char **files = nullptr;
   int32_t count = 0;
   TarnError err = TarnVM_GetFileNames(s->id.load(), 2, 8, &files, &count);
   if (err != TARN_OK) {
      err = TarnVM_GetFileNames(s->id.load(), 2, 7, &files, &count);
   }
   if (err != TARN_OK) {
      return err;
   }
   KeySafeUserRing *ring = nullptr;
   if (vm->engine.dataFileKey != nullptr) {
      if (KeySafeUserRing_Create(&ring) != 0) {
         Log("%s: failed to create dataRing (%s)\n", fn, "out of memory");
         err = TARN_E_FAIL;
      } else if (KeySafeUserRing_AddKey(ring, const_cast<CryptoKey *>(vm->engine.dataFileKey)) !=
                 0) {
         Log("%s: failed to add key to dataRing (%s)\n", fn, "key");
         err = TARN_E_FAIL;
      }
   }
   std::string best;
   unsigned long bestValue = 0;
   for (int32_t i = 0; err == TARN_OK && i < count; i++) {
      DiskHandle disk = nullptr;
      DiskLibError de = DiskLib_Open(files[i], DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK, ring, &disk);
      if (DISKLIB_FAILED(de)) {
         Log("%s: failed to open '%s' %d\n", fn, files[i], (int)de);
         continue;
      }
      char *value = nullptr;
      de = DiskLib_DBGet(disk, "toolsVersion", &value);
      DiskLib_Close(disk);
      if (DISKLIB_SUCCEEDED(de) && value != nullptr && value[0] != '\0') {
         unsigned long number = strtoul(value, nullptr, 10);
         if (best.empty() || number > bestValue) {
            best = value;
            bestValue = number;
         }
      }
      free(value);
   }
   for (int32_t i = 0; i < count; i++) {
      free(files[i]);
   }
   free(files);
   KeySafeUserRing_Destroy(ring);
   if (err == TARN_OK && !best.empty()) {
      *version = strdup(best.c_str());
   }
   return err;
}

TarnError TarnVM_GetStringProperty(CastwellHandleState *s, int32_t id, char **value)
{
   CastwellVM *vm = GetterVm(s, value);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   CastwellVMLiveState *live = vm->liveState;
   switch (id) {
   case TARN_PROPERTY_VM_URL: {
      CastwellHandleState *from = s->isWorkingCopy && s->original != nullptr ? s->original : s;
      *value = Copy(CastwellFile_GetPathName(from->xmlFile));
      return TARN_OK;
   }
   case TARN_PROPERTY_VM_TQX_PATHNAME:
      *value = Copy(vm->path);
      return TARN_OK;
   case TARN_PROPERTY_VM_NAME:
      *value = vm->encryptionType == 4 ? Copy("Wendle Instance") : DictString(s, "displayName");
      return TARN_OK;
   case TARN_PROPERTY_VM_GUESTOS:
      *value = DictString(s, "guestOS");
      return TARN_OK;
   case TARN_PROPERTY_VM_UUID_LOCATION:
      *value = DictString(s, "uuid.location");
      return TARN_OK;
   case TARN_PROPERTY_VM_UUID_BIOS:
      *value = DictString(s, "uuid.bios");
      return TARN_OK;
   case TARN_PROPERTY_VM_XML_FILE:
      return TarnVM_GetXMLPath(vm->path, value);
   case TARN_PROPERTY_VM_UPGRADEVM_LAST_MSGID:
      *value = Copy(live->lastUIMessageId);
      return TARN_OK;
   case TARN_PROPERTY_VM_UPGRADEVM_LAST_MSGTEXT:
      *value = Copy(live->lastUIMessageText);
      return TARN_OK;
   case TARN_PROPERTY_VM__RESOURCE_GROUP_PROPERTY:
      *value = Copy(vm->resourceGroup);
      return TARN_OK;
   case TARN_PROPERTY_SSL_PEER_THUMBPRINT:
      *value = Copy(live->sslPeerThumbprint);
      return TARN_OK;
   case TARN_PROPERTY_VM_MANAGED_OBJECT_ID:
      return TarnPropertyList_GetString(&s->propertyCache, id, 0, value);
   case TARN_PROPERTY_GUEST_SHAREDFOLDERS_SHARES_PATH:
      return SharesPath(s, vm, value);
   case TARN_PROPERTY_GUEST_TOOLS_VERSION: {
      char *running = nullptr;
      if ((CastwellVMGetPowerState(vm) & TARN_POWERSTATE_POWERED_ON) != 0 &&
          TarnPropertyList_GetString(&vm->runtimeProperties, id, 0, &running) == TARN_OK &&
          running != nullptr && running[0] != '\0') {
         *value = running;
         return TARN_OK;
      }
      free(running);
      int32_t hostType = 0;
      CastwellVMGetHostTypeOfVm(vm, &hostType);
      if (hostType == 5 || hostType == 6 || hostType == 10 || hostType == 11) {
         return TARN_OK;
      }
      return TarnVMGetToolsVersionFromDiskFiles(vm, value);
   }
   default:
      break;
   }
   if (id == TARN_PROPERTY_VM_GUEST_TEMP_DIR_PROPERTY ||
       InRange(id, TARN_PROPERTY_GUEST_OS_VERSION, TARN_PROPERTY_GUEST_SUSPEND_SCRIPT) ||
       id == TARN_PROPERTY_GUEST_TOOLS_PRODUCT_NAM || id == TARN_PROPERTY_GUEST_OS_VERSION_SHORT) {
      TarnError err = TarnPropertyList_GetString(&vm->runtimeProperties, id, 0, value);
      if (err == TARN_E_UNRECOGNIZED_PROPERTY) {
         *value = Copy("");
         return TARN_OK;
      }
      return err;
   }
   return TARN_E_INVALID_ARG;
}

TarnError TarnVM_GetIntegerProperty(CastwellHandleState *s, int32_t id, int32_t *value)
{
   CastwellVM *vm = GetterVm(s, value);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   if (CastwellConfigGetInt(0, "tarn.apiTraceLevel") > 8) {
      Log("%s: propertyID = %d, currentPowerState = %d\n", "TarnVM_GetIntegerProperty", (int)id,
          (int)CastwellVMGetPowerState(vm));
   }
   switch (id) {
   case TARN_PROPERTY_VM_NUM_VCPUS:
      *value = DictInt(s, "numvcpus", 1);
      return TARN_OK;
   case TARN_PROPERTY_VM_MEMORY_SIZE:
      *value = DictInt(s, "memsize", 32);
      return TARN_OK;
   case TARN_PROPERTY_VM_CONFIG_VERSION:
      *value = DictInt(s, "config.version", 8);
      return TARN_OK;
   case TARN_PROPERTY_VM_HARDWARE_VERSION:
      *value = DictInt(s, "virtualHW.version", 21);
      return TARN_OK;
   case TARN_PROPERTY_VM_POWER_STATE:
      *value = CastwellVMGetPowerState(vm);
      return TARN_OK;
   case TARN_PROPERTY_VM_SUPPORTED_FEATURES:
      *value = vm->supportedFeatures;
      return TARN_OK;
   case TARN_PROPERTY_VM_USE_SNAPSHOT_CACHE:
      *value = vm->snapshotCacheMode;
      return TARN_OK;
   case TARN_PROPERTY_VM_ENCRYPTION_TYPE:
      *value = vm->encryptionType;
      return TARN_OK;
   case TARN_PROPERTY_VM_GUEST_MEMORY_GROW_STEP:
      if (!Connected(vm)) {
         *value = -1;
         return TARN_OK;
      }
      if (TarnPropertyList_GetInteger(&s->propertyCache, id, 0, value) != TARN_OK) {
         *value = 32;
      }
      return TARN_OK;
   case TARN_PROPERTY_VM_TOOLS_STATE: {
      /* No state sent yet: unknown. */
      TarnError err = TarnPropertyList_GetInteger(&vm->runtimeProperties, id, 0, value);
      if (err == TARN_E_UNRECOGNIZED_PROPERTY) {
         *value = 1;
         return TARN_OK;
      }
      return err;
   }
   case TARN_PROPERTY_GUEST_TOOLS_API_OPTIONS:
   case TARN_PROPERTY_GUEST_OS_FAMILY:
   case TARN_PROPERTY_GUEST_TOOLS_WORD_SIZE: {
      TarnError err = TarnPropertyList_GetInteger(&vm->runtimeProperties, id, 0, value);
      return err == TARN_E_UNRECOGNIZED_PROPERTY ? (TarnError)TARN_OK : err;
   }
   default:
      return TARN_E_INVALID_ARG;
   }
}

TarnError TarnVM_SetIntegerProperty(CastwellHandleState *s, int32_t id, int32_t value)
{
   CastwellVM *vm = CastwellVMOfHandleState(s);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   if (id != TARN_PROPERTY_VM_USE_SNAPSHOT_CACHE) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   if (value != 0 && value != 1 && value != 2 && value != 3) {
      return TARN_E_INVALID_ARG;
   }
   vm->snapshotCacheMode = value;
   return TARN_OK;
}

TarnError TarnVM_GetBoolProperty(CastwellHandleState *s, int32_t id, bool *value)
{
   CastwellVM *vm = GetterVm(s, value);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   bool connected = Connected(vm);
   switch (id) {
   case TARN_PROPERTY_VM_IN_VMTEAM: {
      Dictionary *d = ConfigOf(s);
      *value = d != nullptr && Dictionary_GetBool(d, false, "inVMTeam");
      return TARN_OK;
   }
   case TARN_PROPERTY_VM_IS_RUNNING:
      *value = (CastwellVMGetPowerState(vm) & TARN_POWERSTATE_POWERED_ON) != 0;
      return TARN_OK;
   case TARN_PROPERTY_VM_IS_LINKED_CLONE_PROPERTY:
      return TARN_OK;
   case TARN_PROPERTY_VM_IS_HEADLESS:
   case TARN_PROPERTY_VM_PANEMO_IS_ACTIVE:
      return connected ? TarnPropertyList_GetBool(&s->propertyCache, id, 0, value)
                       : (TarnError)TARN_OK;
   case TARN_PROPERTY_VM_CPU_HOT_ADD_ACTIVE:
   case TARN_PROPERTY_VM_DEVICE_HOT_PLUG_ACTIVE:
   case TARN_PROPERTY_VM_MEMORY_HOT_ADD_ACTIVE:
   case TARN_PROPERTY_VM_CPU_HOT_REMOVE_ACTIVE:
      if (connected && TarnPropertyList_GetBool(&s->propertyCache, id, 0, value) != TARN_OK) {
         *value = true;
      }
      return TARN_OK;
   case TARN_PROPERTY_VM_DEVICE_HOT_PLUG_ENABLED:
      *value = true;
      return TARN_OK;
   case TARN_PROPERTY_VM_MEMORY_HOT_REMOVE_ACTIVE:
      if (connected && TarnPropertyList_GetBool(&s->propertyCache, id, 0, value) != TARN_OK) {
         *value = false;
      }
      return TARN_OK;
   case TARN_PROPERTY_VM_SSL_ERROR:
      *value = vm->liveState->sslError;
      return TARN_OK;
   case TARN_PROPERTY_VM_ENABLE_VASSERT:
      return ReadVassert(s, value);
   default:
      break;
   }
   if (InRange(id, 4540, 4568)) {
      TarnError err = TarnPropertyList_GetBool(&vm->runtimeProperties, id, 0, value);
      return err == TARN_E_UNRECOGNIZED_PROPERTY ? (TarnError)TARN_OK : err;
   }
   return TARN_E_INVALID_ARG;
}

TarnError TarnVM_SetBoolProperty(CastwellHandleState *s, int32_t id, bool value)
{
   if (CastwellVMOfHandleState(s) == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (id == TARN_PROPERTY_VM_DEVICE_HOT_PLUG_ENABLED ||
       id == TARN_PROPERTY_VM_MEMORY_HOT_REMOVE_ENABLED) {
      return TARN_OK;
   }
   if (id != TARN_PROPERTY_VM_ENABLE_VASSERT) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   HeldLock l(s);
   /* Written at the working copy's request node. */
   VmdbCtx *ctx = s->workingVmdbCtx;
   if (ctx == nullptr || s->setCfgStatePath == nullptr ||
       Vmdb_SetCurrentPath(ctx, s->setCfgStatePath) < 0 ||
       Vmdb_SetBool(ctx, "in/val/guestIsolation/vassertDisable", !value) < 0 ||
       Vmdb_SetBool(ctx, "in/val/vassert/enabled", value) < 0) {
      return TARN_E_VMDB;
   }
   return TARN_OK;
}

TarnError TarnVM_GetInt64Property(CastwellHandleState *s, int32_t id, int64_t *value)
{
   CastwellVM *vm = GetterVm(s, value);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   switch (id) {
   case TARN_PROPERTY_VM_UPTIME: {
      int64_t start = 0;
      TarnError err = TarnPropertyList_GetInt64(&s->propertyCache, id, 0, &start);
      if (err != TARN_OK) {
         return err;
      }
      *value = (int64_t)time(nullptr) - start;
      return TARN_OK;
   }
   case TARN_PROPERTY_VM_GUEST_MEMORY_SIZE:
   case TARN_PROPERTY_VM_MAX_GUEST_MEMORY_SIZE:
      if (!Connected(vm)) {
         *value = -1;
         return TARN_OK;
      }
      if (TarnPropertyList_GetInt64(&s->propertyCache, id, 0, value) != TARN_OK) {
         Log("%s. Return TARN_E_VM_NOT_RUNNING\n", "TarnVM_GetInt64Property");
         return TARN_E_VM_NOT_RUNNING;
      }
      return TARN_OK;
   default:
      return TARN_E_INVALID_ARG;
   }
}

TarnError TarnVM_GetPtrProperty(CastwellHandleState *s, int32_t id, void **value)
{
   CastwellVM *vm = GetterVm(s, value);
   if (vm == nullptr || id != TARN_PROPERTY_VM_ENCRYPTION_KEY) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   *value = vm->keyRing;
   return TARN_OK;
}

TarnError TarnVM_SetPtrProperty(CastwellHandleState *s, int32_t id, void *value)
{
   CastwellVM *vm = CastwellVMOfHandleState(s);
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (id != TARN_PROPERTY_VM_ENCRYPTION_KEY) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   HeldLock l(s);
   KeySafeUserRing *ring = static_cast<KeySafeUserRing *>(value);
   if (ring != vm->keyRing) {
      KeySafeUserRing_Destroy(vm->keyRing);
      vm->keyRing = ring;
   }
   return TARN_OK;
}

} // extern "C"
