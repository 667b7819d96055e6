/*
 * Backing handles of devices (tarnDevice.h): the backing type read from
 * the VM's tree, backing handles (type 12) whose properties live in the
 * device's node, the values a new backing writes into a working copy's
 * request, and the request nodes devices are added and removed with.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "tarn/vm/tarnDevice.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"
#include "vmdb/vmdb.h"

namespace {

using HeldLock = CastwellHeldLock;

struct BackingRow {
   int32_t deviceType;
   int32_t backingType;
   const CastwellPropertyDefinition *properties;
};

const CastwellPropertyDefinition kNoProperties[] = {{0, 0, 0, 0, nullptr, nullptr, nullptr}};

const BackingRow kRows[] = {
   {50, 101, castwellDevice50Backing101Properties},
   {50, 103, castwellDevice50Backing103Properties},
   {51, 101, castwellDevice51Backing101Properties},
   {51, 102, castwellDevice51Backing102Properties},
   {51, 103, castwellDevice51Backing103Properties},
   {52, 101, castwellDevice52Backing101Properties},
   {52, 102, castwellDevice52Backing102Properties},
   {52, 103, castwellDevice52Backing103Properties},
   {53, 101, castwellDevice53Backing101Properties},
   {54, 105, castwellDevice54Backing105Properties},
   {54, 106, castwellDevice54Backing106Properties},
   {54, 111, castwellDevice54Backing111Properties},
   {55, 101, castwellDevice55Backing101Properties},
   {55, 103, castwellDevice55Backing103Properties},
   {55, 104, castwellDevice55Backing104Properties},
   {55, 112, castwellDevice55Backing112Properties},
   {55, 109, kNoProperties},
   {56, 101, castwellDevice56Backing101Properties},
   {56, 103, castwellDevice56Backing103Properties},
   {58, 101, castwellDevice58Backing101Properties},
   {59, 101, castwellDevice59Backing101Properties},
   {64, 101, castwellDevice64Backing101Properties},
   {62, 101, castwellDevice62Backing101Properties},
   {20, 100, kNoProperties},
   {21, 100, kNoProperties},
   {22, 100, kNoProperties},
   {23, 100, kNoProperties},
   {61, 100, kNoProperties},
};

struct Backing {
   int32_t backingType;
   CastwellHandleState *state;
   const BackingRow *row;
};

const BackingRow *FindRow(int32_t deviceType, int32_t backingType)
{
   for (const BackingRow &r : kRows) {
      if (r.deviceType == deviceType && r.backingType == backingType) {
         return &r;
      }
   }
   return nullptr;
}

Backing *BackingOf(CastwellHandleState *s)
{
   return s != nullptr && s->handleType == TARN_HANDLETYPE_VD_BACKING
             ? static_cast<Backing *>(s->typeObject)
             : nullptr;
}

/* The context that sees a device's node: the request's for a node inside
 * one (a device added to a working copy), else the VM's. */
VmdbCtx *NodeCtx(CastwellHandleState *s)
{
   if (s->vmdbPath != nullptr && strstr(s->vmdbPath, "setCfgState") != nullptr) {
      return s->workingVmdbCtx;
   }
   return s->vmdbCtx;
}

TarnPropertyList *ListObject(TarnHandle list, CastwellHandleState **state)
{
   void *object = nullptr;
   *state = CastwellSDKGetHandleState(list, TARN_HANDLETYPE_PROPERTY_LIST, &object);
   return *state != nullptr ? static_cast<TarnPropertyList *>(object) : nullptr;
}

/* The writes of one backing into the request node (current path). */
class Writer {
public:
   Writer(VmdbCtx *ctx, TarnPropertyList *list) : ctx_(ctx), list_(list) {}

   TarnError err = TARN_OK;

   void Set(const char *path, const char *value)
   {
      if (err == TARN_OK && Vmdb_Set(ctx_, path, value) < 0) {
         err = TARN_E_VMDB;
      }
   }
   void SetBool(const char *path, bool value)
   {
      if (err == TARN_OK && Vmdb_SetBool(ctx_, path, value) < 0) {
         err = TARN_E_VMDB;
      }
   }
   void SetInt(const char *path, int32_t value)
   {
      if (err == TARN_OK && Vmdb_SetInt(ctx_, path, value) < 0) {
         err = TARN_E_VMDB;
      }
   }
   /* A required string of the list to path. */
   void Required(const char *path, int32_t id)
   {
      std::string value;
      if (err == TARN_OK && Str(id, &value, true)) {
         Set(path, value.c_str());
      }
   }
   bool Str(int32_t id, std::string *value, bool required)
   {
      char *text = nullptr;
      if (TarnPropertyList_GetString(list_, id, 0, &text) != TARN_OK || text == nullptr) {
         free(text);
         if (required && err == TARN_OK) {
            err = TARN_E_MISSING_REQUIRED_PROPERTY;
         }
         return false;
      }
      *value = text;
      free(text);
      return true;
   }
   void RequiredInt(const char *path, int32_t id)
   {
      int32_t v = 0;
      if (err != TARN_OK) {
         return;
      }
      if (TarnPropertyList_GetInteger(list_, id, 0, &v) != TARN_OK) {
         err = TARN_E_MISSING_REQUIRED_PROPERTY;
         return;
      }
      SetInt(path, v);
   }
   void OptionalStr(const char *path, int32_t id)
   {
      std::string value;
      if (err == TARN_OK && Str(id, &value, false)) {
         Set(path, value.c_str());
      }
   }
   void OptionalBool(const char *path, int32_t id)
   {
      bool v = false;
      if (err == TARN_OK && TarnPropertyList_GetBool(list_, id, 0, &v) == TARN_OK) {
         SetBool(path, v);
      }
   }
   void OptionalInt64(const char *path, int32_t id)
   {
      int64_t v = 0;
      if (err == TARN_OK && TarnPropertyList_GetInt64(list_, id, 0, &v) == TARN_OK &&
          Vmdb_SetInt64(ctx_, path, v) < 0) {
         err = TARN_E_VMDB;
      }
   }
   /* DEVICE_AUTODETECT, false when absent. */
   void Autodetect(const char *path)
   {
      bool v = false;
      TarnPropertyList_GetBool(list_, TARN_PROPERTY_DEVICE_AUTODETECT, 0, &v);
      SetBool(path, v);
   }
   /* hostif values the VM may refuse (an older one): logged only. */
   void Soft(const char *value, const char *what)
   {
      int ret = Vmdb_Set(ctx_, "hostif", value);
      if (ret < 0) {
         Log("%s: Cannot set hostif to %s, talking to old box? (%d)\n", what, value, ret);
      }
   }

private:
   VmdbCtx *ctx_;
   TarnPropertyList *list_;
};

TarnError WriteProperties(CastwellHandleState *ds, CastwellDevice *d, int32_t backingType,
                          TarnPropertyList *list)
{
   static const char *fn = "CastwellVDBackingWritePropertiesToVMDB";
   VmdbCtx *ctx = ds->workingVmdbCtx;
   if (ctx == nullptr || ds->setCfgStatePath == nullptr) {
      return TARN_E_NOT_A_WORKING_COPY;
   }
   if (Vmdb_SetCurrentPath(ctx, ds->setCfgStatePath) < 0) {
      return TARN_E_VMDB;
   }
   TarnError err = CastwellSetDeviceOrBackingVMDBPathForSetCfgState(ds, 0);
   if (err != TARN_OK) {
      return err;
   }
   Writer w(ctx, list);
   bool handled = true;
   switch (d->deviceType) {
   case TARN_DEVICE_TYPE_DISK:
      if (backingType == TARN_BACKING_TYPE_FILE) {
         w.Required("file", TARN_PROPERTY_DEVICE_HOST_FILE);
         w.Set("hostif", "file");
         w.OptionalInt64("hostif/file/size", TARN_PROPERTY_HOST_DISK_CAPACITY);
         w.OptionalBool("hostif/file/mono", TARN_PROPERTY_DISK_FILE_MONOLITHIC);
         w.OptionalBool("hostif/file/flat", TARN_PROPERTY_DISK_FILE_FLAT);
         w.OptionalStr("mode", TARN_PROPERTY_DISK_MODE);
         w.OptionalBool("ctkEnabled", TARN_PROPERTY_DISK_CTK_ENABLED);
      } else if (backingType == TARN_BACKING_TYPE_HOST_DEVICE) {
         w.Required("file", TARN_PROPERTY_DEVICE_HOST_FILE);
         w.Set("hostif", "device");
      } else {
         handled = false;
      }
      break;
   case TARN_DEVICE_TYPE_CDROM:
      if (backingType == TARN_BACKING_TYPE_FILE) {
         w.Set("hostif", "image");
         w.Required("hostif/image/filePath", TARN_PROPERTY_DEVICE_HOST_FILE);
      } else if (backingType == TARN_BACKING_TYPE_HOST_DEVICE ||
                 backingType == TARN_BACKING_TYPE_CLIENT_DEVICE) {
         w.Set("hostif", "device");
         w.Required("hostif/device/hostdev", TARN_PROPERTY_DEVICE_HOST_DEVICE);
         w.Autodetect("hostif/device/autodetect");
         w.OptionalBool("hostif/device/raw", TARN_PROPERTY_CDROM_RAW_DEVICE);
         w.OptionalBool("hostif/device/exclusive", TARN_PROPERTY_CDROM_EXCLUSIVE);
         w.SetBool("hostif/device/clientDevice",
                   backingType == TARN_BACKING_TYPE_CLIENT_DEVICE);
      } else {
         handled = false;
      }
      break;
   case TARN_DEVICE_TYPE_FLOPPY:
      if (backingType == TARN_BACKING_TYPE_FILE) {
         w.Set("hostif", "image");
         w.Required("hostif/image/filePath", TARN_PROPERTY_DEVICE_HOST_FILE);
      } else if (backingType == TARN_BACKING_TYPE_HOST_DEVICE) {
         w.Set("hostif", "device");
         w.Autodetect("hostif/device/autodetect");
         w.Required("hostif/device/hostdev", TARN_PROPERTY_DEVICE_HOST_DEVICE);
         w.SetBool("hostif/device/clientDevice", false);
      } else if (backingType == TARN_BACKING_TYPE_CLIENT_DEVICE) {
         w.Set("hostif", "device");
         w.Required("hostif/device/hostdev", TARN_PROPERTY_DEVICE_HOST_DEVICE);
         w.SetBool("hostif/device/clientDevice", true);
      } else {
         return TARN_E_FAIL;
      }
      break;
   case TARN_DEVICE_TYPE_SCSI_GENERIC:
      if (backingType == TARN_BACKING_TYPE_HOST_DEVICE) {
         w.Required("hostdev", TARN_PROPERTY_DEVICE_HOST_DEVICE);
      } else {
         handled = false;
      }
      break;
   case TARN_DEVICE_TYPE_NIC:
      if (backingType == TARN_BACKING_TYPE_NAMED_NETWORK) {
         w.Required("networkName", TARN_PROPERTY_SWITCH_NETWORK_NAME);
         if (w.err == TARN_OK) {
            w.Soft("networkName", fn);
         }
         w.Set("switchId", "");
         w.Set("portId", "");
         w.Set("portgroupId", "");
         w.SetInt("cnxId", 0);
      } else if (backingType == TARN_BACKING_TYPE_LEGACY_NETWORK) {
         std::string kind;
         if (!w.Str(TARN_PROPERTY_SWITCH_LEGACY_TYPE, &kind, true)) {
            return w.err;
         }
         if (kind == "bridged" || kind == "hostonly" || kind == "nat") {
            w.Set("hostif", kind.c_str());
         } else if (kind == "monitor_dev") {
            w.Set("hostif", kind.c_str());
            w.Required("devName", TARN_PROPERTY_SWITCH_LEGACY_NAME);
         } else if (kind == "custom") {
            w.Set("hostif", kind.c_str());
            w.Required("hostif/custom/ornet", TARN_PROPERTY_SWITCH_LEGACY_NAME);
         } else {
            return TARN_E_INVALID_PROPERTY_VALUE;
         }
      } else if (backingType == TARN_BACKING_TYPE_DVS_PORT) {
         std::string uuid, port, group;
         int32_t cnx = 0;
         if (!w.Str(TARN_PROPERTY_DVSWITCH_UUID, &uuid, true) ||
             !w.Str(TARN_PROPERTY_DVPORT_KEY, &port, true) ||
             !w.Str(TARN_PROPERTY_DVPORTGRP_KEY, &group, true) ||
             TarnPropertyList_GetInteger(list, TARN_PROPERTY_DVPORT_CONNECTION_ID, 0, &cnx) !=
                TARN_OK) {
            return TARN_E_MISSING_REQUIRED_PROPERTY;
         }
         w.Soft("dvs", fn);
         w.Set("switchId", uuid.c_str());
         w.Set("portId", port.c_str());
         w.SetInt("cnxId", cnx);
         w.Set("portgroupId", group.c_str());
         w.Set("networkName", "");
      } else {
         handled = false;
      }
      break;
   case TARN_DEVICE_TYPE_SERIAL:
      switch (backingType) {
      case TARN_BACKING_TYPE_FILE:
         w.Set("hostif", "file");
         w.Required("hostif/file/filePath", TARN_PROPERTY_DEVICE_HOST_FILE);
         break;
      case TARN_BACKING_TYPE_HOST_DEVICE:
         w.Set("hostif", "device");
         w.Required("hostif/device/hostdev", TARN_PROPERTY_DEVICE_HOST_DEVICE);
         w.Autodetect("hostif/device/autodetect");
         break;
      case TARN_BACKING_TYPE_PIPE:
         w.Set("hostif", "pipe");
         w.Required("hostif/pipe/filePath", TARN_PROPERTY_DEVICE_HOST_PIPE);
         w.OptionalStr("hostif/pipe/endPoint", TARN_PROPERTY_SERIAL_PORT_PIPE_ENDPOINT);
         w.OptionalBool("hostif/pipe/tryNoRxLoss", TARN_PROPERTY_SERIAL_PORT_PIPE_TRY_NO_LOSS);
         break;
      case TARN_BACKING_TYPE_NETWORK_SERIAL:
         w.Set("hostif", "network");
         w.Required("hostif/network/url", TARN_PROPERTY_SERIAL_PORT_NETWORK_URL);
         w.OptionalStr("hostif/network/endPoint", TARN_PROPERTY_SERIAL_PORT_NETWORK_ENDPOINT);
         w.OptionalBool("hostif/network/tryNoRxLoss",
                        TARN_PROPERTY_SERIAL_PORT_NETWORK_TRY_NO_LOSS);
         w.OptionalStr("hostif/network/vspcPath", TARN_PROPERTY_SERIAL_PORT_NETWORK_VSPC);
         break;
      case TARN_BACKING_TYPE_THINPRINT:
         w.Set("hostif", "thinprint");
         break;
      default:
         handled = false;
      }
      break;
   case TARN_DEVICE_TYPE_PARALLEL:
      if (backingType == TARN_BACKING_TYPE_FILE) {
         w.Set("hostif", "file");
         w.Required("hostif/file/filePath", TARN_PROPERTY_DEVICE_HOST_FILE);
      } else if (backingType == TARN_BACKING_TYPE_HOST_DEVICE) {
         w.Set("hostif", "device");
         w.Autodetect("hostif/device/autodetect");
         w.Required("hostif/device/hostdev", TARN_PROPERTY_DEVICE_HOST_DEVICE);
      } else {
         handled = false;
      }
      break;
   case TARN_DEVICE_TYPE_SOUND_ES1371:
   case TARN_DEVICE_TYPE_SOUND_SB16:
   case TARN_DEVICE_TYPE_SOUND_HDAUDIO:
      if (backingType == TARN_BACKING_TYPE_HOST_DEVICE) {
         const char *e = d->deviceType == 58 ? "es1371" : d->deviceType == 59 ? "sb16"
                                                                                : "hdaudio";
         w.Set("emulation", e);
         w.Required((std::string("emulation/") + e + "/hostdev").c_str(),
                    TARN_PROPERTY_DEVICE_HOST_DEVICE);
         w.Autodetect((std::string("emulation/") + e + "/autodetect").c_str());
      } else {
         handled = false;
      }
      break;
   case TARN_DEVICE_TYPE_PCI_PASSTHRU:
      if (backingType == TARN_BACKING_TYPE_HOST_DEVICE) {
         w.Required("deviceId", TARN_PROPERTY_PCI_PASSTHRU_BACKING_DEVICE_ID);
         w.Required("systemId", TARN_PROPERTY_PCI_PASSTHRU_BACKING_SYSTEM_ID);
         w.Required("vendorId", TARN_PROPERTY_PCI_PASSTHRU_BACKING_VENDOR_ID);
         w.Required("id", TARN_PROPERTY_PCI_PASSTHRU_BACKING_ID);
      } else {
         handled = false;
      }
      break;
   case 20: case 21: case 22: case 23: case 61: case 63:
      return TARN_OK;
   default:
      return TARN_E_FAIL;
   }
   return handled ? w.err : (TarnError)TARN_E_INVALID_ARG;
}

/* A backing handle under the device, with the device's contexts and paths. */
TarnError CreateHandle(CastwellHandleState *ds, const BackingRow *row, int32_t backingType,
                       TarnHandle *out, Backing **object)
{
   TarnHandle id = 0;
   CastwellHandleState *bs = CastwellAllocateHandle(TARN_HANDLETYPE_VD_BACKING, nullptr, ds, &id);
   if (bs == nullptr) {
      return TARN_E_TOO_MANY_HANDLES;
   }
   Backing *b = new Backing{backingType, bs, row};
   HeldLock l(bs);
   bs->typeObject = b;
   bs->typeProperties = row->properties;
   bs->vmdbCtx = ds->vmdbCtx;
   bs->workingVmdbCtx = ds->workingVmdbCtx;
   bs->vmdbPath = ds->vmdbPath != nullptr ? strdup(ds->vmdbPath) : nullptr;
   bs->setCfgStatePath = ds->setCfgStatePath != nullptr ? strdup(ds->setCfgStatePath) : nullptr;
   *out = id;
   if (object != nullptr) {
      *object = b;
   }
   return TARN_OK;
}

void Replace(CastwellDevice *d, TarnHandle handle)
{
   if (d->backingHandle != 0) {
      CastwellMarkHandleDeleted(d->backingHandle);
      Tarn_ReleaseHandle(d->backingHandle);
   }
   d->backingHandle = handle;
}

TarnError GetPassThru(CastwellHandleState *s, int32_t id, bool *value)
{
   Backing *b = BackingOf(s);
   if (b == nullptr || value == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (id != TARN_PROPERTY_SWITCH_IN_PASS_THRU) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   *value = false;
   if (b->backingType == TARN_BACKING_TYPE_LEGACY_NETWORK || s->vmdbPath == nullptr ||
       s->vmdbCtx == nullptr) {
      return TARN_OK;
   }
   std::string path = s->vmdbPath;
   size_t tqx = path.find("/tqx/");
   size_t nic = path.find("/#_nic");
   if (tqx == std::string::npos || nic == std::string::npos) {
      return TARN_OK;
   }
   size_t start = nic + strlen("/#_nic");
   std::string index = path.substr(start, path.find('/', start) - start);
   std::string runtime = path.substr(0, tqx) + "/tqx/runtimeState/dev/#_nic" + index +
                         "/class/nic/emulation/tqxnet3/ptStatus";
   int32_t status = -1;
   *value = Vmdb_GetInt(s->vmdbCtx, runtime.c_str(), &status) >= 0 && status == 0;
   return TARN_OK;
}

template <typename T>
TarnError Unrecognized(CastwellHandleState *s, int32_t, T)
{
   return BackingOf(s) == nullptr ? (TarnError)TARN_E_INVALID_ARG
                                  : (TarnError)TARN_E_UNRECOGNIZED_PROPERTY;
}

void FreeBacking(void *object)
{
   delete static_cast<Backing *>(object);
}

}  // namespace

extern "C" {

TarnError TarnReadBackingTypeInVMDB(CastwellHandleState *ds, int32_t *backingType)
{
   CastwellDevice *d = CastwellDeviceOf(ds);
   VmdbCtx *ctx = ds != nullptr ? NodeCtx(ds) : nullptr;
   if (d == nullptr || backingType == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *backingType = TARN_BACKING_TYPE_NONE;
   if (ctx == nullptr || ds->vmdbPath == nullptr || Vmdb_SetCurrentPath(ctx, ds->vmdbPath) < 0) {
      return TARN_E_VMDB;
   }
   char text[256] = "";
   switch (d->deviceType) {
   case 50: case 51: case 52: case 55: case 56: {
      if (Vmdb_Get(ctx, "hostif", text, sizeof text) < 0) {
         return TARN_E_VMDB;
      }
      if (strcasecmp(text, "device") == 0) {
         bool client = false;
         if (d->deviceType == 51 || d->deviceType == 52) {
            if (Vmdb_GetBool(ctx, "hostif/device/clientDevice", &client) < 0) {
               return TARN_E_VMDB;
            }
         }
         *backingType = client ? TARN_BACKING_TYPE_CLIENT_DEVICE : TARN_BACKING_TYPE_HOST_DEVICE;
      } else if (strcasecmp(text, "file") == 0 || strcasecmp(text, "image") == 0) {
         *backingType = TARN_BACKING_TYPE_FILE;
      } else if (strcasecmp(text, "pipe") == 0) {
         *backingType = TARN_BACKING_TYPE_PIPE;
      } else if (strcasecmp(text, "thinprint") == 0) {
         *backingType = TARN_BACKING_TYPE_THINPRINT;
      } else if (strcasecmp(text, "network") == 0) {
         *backingType = TARN_BACKING_TYPE_NETWORK_SERIAL;
      }
      return TARN_OK;
   }
   case 53: case 58: case 59: case 64: case 62:
      *backingType = TARN_BACKING_TYPE_HOST_DEVICE;
      return TARN_OK;
   case 54:
      if (Vmdb_Get(ctx, "switchId", text, sizeof text) < 0) {
         return TARN_E_VMDB;
      }
      if (text[0] != '\0') {
         *backingType = TARN_BACKING_TYPE_DVS_PORT;
         return TARN_OK;
      }
      if (Vmdb_Get(ctx, "networkName", text, sizeof text) < 0) {
         return TARN_E_VMDB;
      }
      *backingType = text[0] != '\0' ? TARN_BACKING_TYPE_NAMED_NETWORK
                                     : TARN_BACKING_TYPE_LEGACY_NETWORK;
      return TARN_OK;
   default:
      return TARN_OK;
   }
}

TarnError CastwellVDBackingOpen(CastwellHandleState *ds)
{
   CastwellDevice *d = CastwellDeviceOf(ds);
   if (d == nullptr || ds->isWorkingCopy) {
      return TARN_E_INVALID_ARG;
   }
   if (!d->typeInfo->hasBacking) {
      /* A kind without backings holds none (the controllers among them have
       * no class-table row to make one from). */
      return TARN_OK;
   }
   int32_t type = TARN_BACKING_TYPE_NONE;
   TarnError err = TarnReadBackingTypeInVMDB(ds, &type);
   if (err != TARN_OK) {
      return err;
   }
   if (type == TARN_BACKING_TYPE_NONE) {
      Log("confused device type description:  type %d says its supports backing, but backing "
          "type is NONE\n",
          (int)d->deviceType);
      return TARN_OK;
   }
   const BackingRow *row = FindRow(d->deviceType, type);
   if (row == nullptr) {
      return TARN_LOG_ERROR(TARN_E_FAIL, "device %d, backing %d", (int)d->deviceType, (int)type);
   }
   TarnHandle handle = 0;
   err = CreateHandle(ds, row, type, &handle, nullptr);
   if (err == TARN_OK) {
      Replace(d, handle);
   }
   return err;
}

TarnError CastwellVDBackingCreate(CastwellHandleState *ds, int32_t backingType,
                                  TarnHandle propertyList, TarnHandle *backingHandle,
                                  void **backingObject)
{
   static const char *fn = "CastwellVDBackingCreate";
   CastwellDevice *d = CastwellDeviceOf(ds);
   if (d == nullptr || backingHandle == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *backingHandle = 0;
   HeldLock l(ds);
   if (!d->typeInfo->hasBacking) {
      Log("%s. The device does not support backings\n", fn);
      return TARN_OK;
   }
   CastwellHandleState *ls = nullptr;
   TarnPropertyList *list = ListObject(propertyList, &ls);
   if (list == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   const BackingRow *row = FindRow(d->deviceType, backingType);
   if (row == nullptr) {
      return TARN_LOG_ERROR(TARN_E_FAIL, "device %d, backing %d", (int)d->deviceType,
                            (int)backingType);
   }
   TarnError err;
   {
      HeldLock ll(ls);
      err = WriteProperties(ds, d, backingType, list);
   }
   if (err != TARN_OK) {
      return err;
   }
   Backing *b = nullptr;
   err = CreateHandle(ds, row, backingType, backingHandle, &b);
   if (err == TARN_OK && ds->isWorkingCopy) {
      err = TQXI_MarkHandleAsWorkingCopy(0, *backingHandle, ds->wcOptions);
   }
   if (err != TARN_OK) {
      if (*backingHandle != 0) {
         CastwellMarkHandleDeleted(*backingHandle);
         Tarn_ReleaseHandle(*backingHandle);
         *backingHandle = 0;
      }
      return err;
   }
   if (backingObject != nullptr) {
      *backingObject = b;
   }
   return TARN_OK;
}

TarnError TarnDevice_SetBacking(TarnHandle deviceHandle, int32_t backingType,
                                TarnHandle propertyList)
{
   void *object = nullptr;
   CastwellHandleState *ds =
      CastwellSDKGetHandleState(deviceHandle, TARN_HANDLETYPE_VM_DEVICE, &object);
   if (ds == nullptr || object == nullptr || backingType == TARN_BACKING_TYPE_NONE) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(ds);
   CastwellDevice *d = static_cast<CastwellDevice *>(object);
   if (d->typeInfo->hasBacking && !d->typeInfo->backingReplaceable) {
      return CASTWELL_E_BACKING_NOT_REPLACEABLE;
   }
   TarnHandle handle = 0;
   TarnError err = CastwellVDBackingCreate(ds, backingType, propertyList, &handle, nullptr);
   if (err == TARN_OK && handle != 0) {
      Replace(d, handle);
   }
   return err;
}

TarnError TarnDevice_GetBacking(TarnHandle deviceHandle, TarnHandle *backingHandle)
{
   void *object = nullptr;
   CastwellHandleState *ds =
      CastwellSDKGetHandleState(deviceHandle, TARN_HANDLETYPE_VM_DEVICE, &object);
   if (backingHandle == nullptr || ds == nullptr || object == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(ds);
   CastwellDevice *d = static_cast<CastwellDevice *>(object);
   *backingHandle = 0;
   if (d->typeInfo->hasBacking && d->backingHandle != 0 &&
       Tarn_AddRefHandle(d->backingHandle) == TARN_OK) {
      *backingHandle = d->backingHandle;
   }
   return TARN_OK;
}

TarnError CastwellVDBackingChanged(CastwellDevice *d, bool *changed)
{
   if (d == nullptr || changed == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *changed = false;
   if (!d->typeInfo->hasBacking) {
      return TARN_OK;
   }
   int32_t type = TARN_BACKING_TYPE_NONE;
   TarnError err = TarnReadBackingTypeInVMDB(d->handleState, &type);
   if (err == TARN_OK) {
      *changed = type != CastwellVDBackingGetType(d->backingHandle);
   }
   return err;
}

TarnError CastwellVDBackingGetDiskPathName(TarnHandle deviceHandle, char **path)
{
   void *object = nullptr;
   CastwellHandleState *ds =
      CastwellSDKGetHandleState(deviceHandle, TARN_HANDLETYPE_VM_DEVICE, &object);
   if (ds == nullptr || object == nullptr || path == nullptr || ds->isWorkingCopy) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(ds);
   int32_t type = TARN_BACKING_TYPE_NONE;
   TarnError err = TarnReadBackingTypeInVMDB(ds, &type);
   if (err != TARN_OK) {
      return err;
   }
   CastwellDevice *d = static_cast<CastwellDevice *>(object);
   CastwellHandleState *bs =
      CastwellSDKGetHandleState(d->backingHandle, TARN_HANDLETYPE_VD_BACKING, nullptr);
   if (type != TARN_BACKING_TYPE_FILE || bs == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   return CastwellGetStringProperty(bs, TARN_PROPERTY_DEVICE_HOST_FILE, path);
}

int32_t CastwellVDBackingGetType(TarnHandle backingHandle)
{
   void *object = nullptr;
   CastwellSDKGetHandleState(backingHandle, TARN_HANDLETYPE_VD_BACKING, &object);
   return object != nullptr ? static_cast<Backing *>(object)->backingType
                            : TARN_BACKING_TYPE_NONE;
}

TarnError CastwellVDBackingInitWorkingCopy(CastwellHandleState *source, CastwellHandleState *copy,
                                           void *)
{
   Backing *sb = BackingOf(source);
   CastwellHandleState *parent = copy != nullptr ? copy->parent : nullptr;
   if (sb == nullptr || parent == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   copy->typeObject = new Backing{sb->backingType, copy, sb->row};
   copy->typeProperties = sb->row->properties;
   /* The copy writes through its device copy's request. */
   copy->vmdbCtx = parent->vmdbCtx;
   copy->workingVmdbCtx = parent->workingVmdbCtx;
   free(copy->setCfgStatePath);
   copy->setCfgStatePath =
      parent->setCfgStatePath != nullptr ? strdup(parent->setCfgStatePath) : nullptr;
   return TARN_OK;
}

TarnError TarnDeviceBacking_GetBoolProperty(CastwellHandleState *s, int32_t id, bool *value)
{
   return GetPassThru(s, id, value);
}

TarnError TarnDeviceBacking_SetBoolProperty(CastwellHandleState *s, int32_t id, bool value)
{
   return Unrecognized(s, id, value);
}

TarnError TarnDeviceBacking_GetIntegerProperty(CastwellHandleState *s, int32_t id,
                                               int32_t *value)
{
   return Unrecognized(s, id, value);
}

TarnError TarnDeviceBacking_SetIntegerProperty(CastwellHandleState *s, int32_t id, int32_t value)
{
   return Unrecognized(s, id, value);
}

TarnError TarnDeviceBacking_GetStringProperty(CastwellHandleState *s, int32_t id, char **value)
{
   return Unrecognized(s, id, value);
}

TarnError TarnDeviceBacking_SetStringProperty(CastwellHandleState *s, int32_t id,
                                              const char *value)
{
   return Unrecognized(s, id, value);
}

TarnError TarnDeviceBacking_GetInt64Property(CastwellHandleState *s, int32_t id, int64_t *value)
{
   return Unrecognized(s, id, value);
}

void CastwellVDBackingFillTypeOps(CastwellHandleOps *ops)
{
   ops->GetBoolProperty = TarnDeviceBacking_GetBoolProperty;
   ops->SetBoolProperty = TarnDeviceBacking_SetBoolProperty;
   ops->GetIntegerProperty = TarnDeviceBacking_GetIntegerProperty;
   ops->SetIntegerProperty = TarnDeviceBacking_SetIntegerProperty;
   ops->GetStringProperty = TarnDeviceBacking_GetStringProperty;
   ops->SetStringProperty = TarnDeviceBacking_SetStringProperty;
   ops->GetInt64Property = TarnDeviceBacking_GetInt64Property;
   ops->InitWorkingCopy = CastwellVDBackingInitWorkingCopy;
   ops->FreeObject = FreeBacking;
}

/* ---- Request nodes ---- */

TarnError TQXIDeviceCreateAndSetVMDBPath(CastwellHandleState *ds, const char *className,
                                         const void *, char **nodePath)
{
   if (className == nullptr || ds == nullptr || nodePath == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   VmdbCtx *ctx = ds->workingVmdbCtx;
   char element[VMDB_PATH_SIZE];
   char real[VMDB_PATH_SIZE];
   if (ctx == nullptr || ds->setCfgStatePath == nullptr ||
       Vmdb_SetCurrentPath(ctx, ds->setCfgStatePath) < 0 ||
       Vmdb_NewArrayIndex(ctx, "in/val/dev/#", element) < 0 ||
       Vmdb_SetCurrentPath(ctx, element) < 0 ||
       Vmdb_GetRealPath(ctx, (std::string("class/") + className).c_str(), real) < 0 ||
       Vmdb_SetCurrentPath(ctx, real) < 0) {
      return TARN_E_VMDB;
   }
   *nodePath = strdup(real);
   return *nodePath != nullptr ? (TarnError)TARN_OK : (TarnError)TARN_E_OUT_OF_MEMORY;
}

TarnError TQXIDeviceSetSubclass(CastwellHandleState *ds, const char *subclass, char **nodePath)
{
   VmdbCtx *ctx = ds != nullptr ? ds->workingVmdbCtx : nullptr;
   char real[VMDB_PATH_SIZE];
   if (ctx == nullptr || subclass == nullptr || nodePath == nullptr || *nodePath == nullptr ||
       Vmdb_SetCurrentPath(ctx, *nodePath) < 0 || Vmdb_Set(ctx, "subclass", subclass) < 0 ||
       Vmdb_SetCurrentPath(ctx, (std::string("subclass/") + subclass).c_str()) < 0 ||
       Vmdb_GetCurrentPath(ctx, real) < 0) {
      return TARN_E_VMDB;
   }
   free(*nodePath);
   *nodePath = strdup(real);
   return *nodePath != nullptr ? (TarnError)TARN_OK : (TarnError)TARN_E_OUT_OF_MEMORY;
}

TarnError TQXIDeviceSetNotPresentInRequest(CastwellHandleState *ds, const char *nodePath)
{
   VmdbCtx *ctx = ds != nullptr ? ds->workingVmdbCtx : nullptr;
   CastwellHandleState *vm = ds != nullptr ? ds->parent : nullptr;
   if (ctx == nullptr || nodePath == nullptr || vm == nullptr || vm->setCfgStatePath == nullptr) {
      return TARN_E_VMDB;
   }
   /* A device of the configuration: its node's place under "in/"; a device
    * added in this working copy: its own node in the request. */
   std::string relative;
   const char *state = strstr(nodePath, "/tqx/cfgState/");
   size_t requestLength = strlen(vm->setCfgStatePath);
   if (strncmp(nodePath, vm->setCfgStatePath, requestLength) == 0) {
      relative = nodePath + requestLength;
   } else if (state != nullptr) {
      relative = std::string("in/") + (state + strlen("/tqx/cfgState/"));
   } else {
      return TARN_E_VMDB;
   }
   size_t cls = relative.find("/class");
   if (cls != std::string::npos) {
      relative.resize(cls);
   }
   if (Vmdb_SetCurrentPath(ctx, vm->setCfgStatePath) < 0 ||
       Vmdb_SetBool(ctx, (relative + "/present").c_str(), false) < 0) {
      return TARN_E_VMDB;
   }
   return TARN_OK;
}

}  // extern "C"
