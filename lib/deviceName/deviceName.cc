/*
 * Device-name parsing, adapter unit limits and the walk of present storage
 * devices, over the adapter and device-type tables below.
 *
 * The walk first copies the candidate entries out of the configuration's
 * iteration and only then reads further keys, because reads with a default
 * may add default-holding entries, which an iteration in progress must not
 * see.
 */
#include "deviceName/deviceName.h"
#include "deviceName/deviceNameInt.h"

#include "featureState/featureState.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "string/str.h"
#include "string/strutil.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

struct Adapter {
   const char *name;
   size_t length;
   uint32_t buses;
   uint32_t kind;
};

/* Searched in order; the first name that prefixes the text wins. */
const Adapter kAdapters[] = {
   {"ide", 3, 2, DEVICENAME_KIND_IDE},
   {"scsi", 4, 4, DEVICENAME_KIND_SCSI},
   {"sata", 4, 4, DEVICENAME_KIND_SATA},
   {"nvme", 4, 4, DEVICENAME_KIND_NVME},
   {"ehci", 4, 1, DEVICENAME_KIND_EHCI},
   {"usb_xhci", 8, 1, DEVICENAME_KIND_XHCI},
};

struct DeviceType {
   const char *name;
   uint32_t flag;
};

const DeviceType kDeviceTypes[] = {
   {"disk", DEVICENAME_TYPE_DISK},
   {"rawDisk", DEVICENAME_TYPE_RAW_DISK},
   {"plainDisk", DEVICENAME_TYPE_PLAIN_DISK},
   {"ata-hardDisk", DEVICENAME_TYPE_ATA_HARD_DISK},
   {"scsi-hardDisk", DEVICENAME_TYPE_SCSI_HARD_DISK},
   {"scsi-passthru-rdm", DEVICENAME_TYPE_SCSI_PASSTHRU_RDM},
   {"scsi-nonpassthru-rdm", DEVICENAME_TYPE_SCSI_NONPASSTHRU_RDM},
   {"atapi-cdrom", DEVICENAME_TYPE_ATAPI_CDROM},
   {"scsi-cdrom", DEVICENAME_TYPE_SCSI_CDROM},
   {"cdrom-raw", DEVICENAME_TYPE_CDROM_RAW},
   {"cdrom-image", DEVICENAME_TYPE_CDROM_IMAGE},
   {"scsi-passThru", DEVICENAME_TYPE_SCSI_PASSTHRU},
};

const uint32_t kIdeUnits = 2;
const uint32_t kUsbUnits = 127;
const uint32_t kSataMaxPorts = 30;
const uint32_t kNvmeMaxNamespaces = 64;
const uint32_t kNvmeMaxNamespacesBefore21 = 15;
const uint32_t kScsiTargets = 16;
const uint32_t kScsiTargetsFrom14 = 65;
const uint32_t kScsiMaxTargets = 255;
const char kPresentSuffix[] = ".present";

/* A decimal number without a leading zero (except "0") that fits 32 bits;
 * the whole of [text, end) must be digits. */
bool
ParseNumber(const char *text, const char *end, uint32_t *out)
{
   if (text == end || (text[0] == '0' && end - text > 1)) {
      return false;
   }
   uint64_t value = 0;
   for (const char *p = text; p < end; p++) {
      if (*p < '0' || *p > '9') {
         return false;
      }
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      if (value > UINT32_MAX) {
         return false;
      }
   }
   *out = static_cast<uint32_t>(value);
   return true;
}

bool
ParseAdapterSpan(const char *name, const char *end, bool usbMassStorage,
                 DeviceNameAdapter *out)
{
   for (const Adapter &a : kAdapters) {
      if (static_cast<size_t>(end - name) < a.length || strncasecmp(name, a.name, a.length) != 0) {
         continue;
      }
      uint32_t bus = 0;
      if (!(usbMassStorage && (a.kind & DEVICENAME_KIND_USB) != 0)) {
         if (!ParseNumber(name + a.length, end, &bus) || bus >= a.buses) {
            return false;
         }
      }
      out->adapterName = a.name;
      out->bus = bus;
      out->flags = a.kind;
      return true;
   }
   return false;
}

uint32_t
Clamp(int32_t value, uint32_t low, uint32_t high)
{
   if (value < static_cast<int64_t>(low)) {
      return low;
   }
   return static_cast<uint32_t>(value) > high ? high : static_cast<uint32_t>(value);
}

/* "<adapter><bus><suffix>", as in "sata0.numPorts". */
std::string
AdapterKey(const char *adapter, uint32_t bus, const char *suffix)
{
   char key[64];
   Str_Snprintf(key, sizeof key, "%s%u%s", adapter, bus, suffix);
   return key;
}

int32_t
HardwareVersion(ConfigOps *ops)
{
   return ops->GetInt(ops, 1, "virtualHW.version");
}

uint32_t
MaxUnits(ConfigOps *ops, const DeviceNameAdapter &adapter)
{
   switch (adapter.flags & DEVICENAME_KIND_MASK) {
   case DEVICENAME_KIND_IDE:
      return kIdeUnits;
   case DEVICENAME_KIND_SCSI:
      return DeviceNameScsiMaxTargets(ops, adapter.bus);
   case DEVICENAME_KIND_SATA: {
      std::string key = AdapterKey("sata", adapter.bus, ".numPorts");
      return Clamp(ops->GetInt(ops, static_cast<int32_t>(kSataMaxPorts), key.c_str()), 1,
                   kSataMaxPorts);
   }
   case DEVICENAME_KIND_NVME: {
      std::string key = AdapterKey("nvme", adapter.bus, ".numNamespaces");
      int32_t n = ops->GetInt(ops, static_cast<int32_t>(kNvmeMaxNamespaces), key.c_str());
      uint32_t limit = HardwareVersion(ops) < 21 ? kNvmeMaxNamespacesBefore21
                                                 : kNvmeMaxNamespaces;
      return Clamp(n, 1, limit);
   }
   case DEVICENAME_KIND_EHCI:
   case DEVICENAME_KIND_XHCI:
      return kUsbUnits;
   default:
      return 0;
   }
}

bool
AdapterPresent(ConfigOps *ops, const DeviceNameDevice &device, bool usbMassStorage)
{
   uint32_t kind = device.flags & DEVICENAME_KIND_MASK;
   if (kind == DEVICENAME_KIND_IDE) {
      return true;
   }
   if (usbMassStorage && kind == DEVICENAME_KIND_XHCI) {
      return ops->GetBool(ops, false, "usb_xhci.present");
   }
   if (usbMassStorage && kind == DEVICENAME_KIND_EHCI) {
      return ops->GetBool(ops, false, "usb.present") && ops->GetBool(ops, false, "ehci.present");
   }
   std::string key = AdapterKey(device.adapterName, device.bus, ".present");
   return ops->GetBool(ops, false, key.c_str());
}

struct Candidate {
   std::string label;
   std::string value;
};

void
CollectCandidate(const char *name, const char *value, bool encrypted, int index,
                 void *clientData)
{
   (void)encrypted;
   (void)index;
   if (name == nullptr || value == nullptr || !StrUtil_CaselessEndsWith(name, kPresentSuffix)) {
      return;
   }
   size_t labelLength = strlen(name) - (sizeof kPresentSuffix - 1);
   if (labelLength < 1 || labelLength > DEVICENAME_MAX_LENGTH) {
      return;
   }
   static_cast<std::vector<Candidate> *>(clientData)
      ->push_back({std::string(name, labelLength), value});
}

void
AppendToList(const DeviceNameDevice *device, void *clientData)
{
   DynArray *array = &static_cast<DeviceNameList *>(clientData)->devices;
   uint32_t n = DynArray_Count(array);
   VERIFY(DynArray_SetCount(array, n + 1));
   memcpy(DynArray_AddressOf(array, n), device, sizeof *device);
}

} // namespace

extern "C" {

bool
DeviceNameParseAdapterEx(const char *name, bool usbMassStorage, DeviceNameAdapter *out)
{
   return name != nullptr && ParseAdapterSpan(name, name + strlen(name), usbMassStorage, out);
}

bool
DeviceNameParseEx(const char *name, bool usbMassStorage, DeviceNameDevice *out)
{
   if (name == nullptr) {
      return false;
   }
   size_t length = strlen(name);
   const char *colon = strchr(name, ':');
   /* The record holds 15 characters: a longer name is not a device name. */
   if (colon == nullptr || length > DEVICENAME_MAX_LENGTH || colon == name) {
      return false;
   }
   DeviceNameAdapter adapter;
   uint32_t unit;
   if (!ParseAdapterSpan(name, colon, usbMassStorage, &adapter) ||
       !ParseNumber(colon + 1, name + length, &unit)) {
      return false;
   }
   memset(out, 0, sizeof *out);
   memcpy(out->name, name, length);
   out->adapterName = adapter.adapterName;
   out->bus = adapter.bus;
   out->unit = unit;
   out->flags = adapter.flags;
   return true;
}

void
DeviceNameForEachPresentEx(ConfigOps *ops, uint32_t filter, bool usbMassStorage,
                           DeviceNameCallback callback, void *clientData)
{
   std::vector<Candidate> candidates;
   ops->Iterate(ops, CollectCandidate, &candidates, false);

   for (const Candidate &c : candidates) {
      DeviceNameDevice device;
      bool error = false;
      if (!DeviceNameParseEx(c.label.c_str(), usbMassStorage, &device) ||
          !DictionaryParseBool(c.value.c_str(), &error) || error) {
         continue;
      }
      if (!AdapterPresent(ops, device, usbMassStorage)) {
         continue;
      }
      DeviceNameAdapter adapter = {device.adapterName, device.bus, device.flags};
      if (device.unit >= MaxUnits(ops, adapter)) {
         continue;
      }
      std::string typeKey = c.label + ".deviceType";
      char *type = ops->GetString(ops, "disk", typeKey.c_str());
      uint32_t typeFlag = DeviceName_DeviceTypeFlags(type);
      free(type);
      device.flags |= typeFlag;
      if ((device.flags & DEVICENAME_KIND_USB) != 0 && typeFlag == DEVICENAME_TYPE_OTHER) {
         continue;
      }
      if ((device.flags & filter & DEVICENAME_KIND_MASK) != 0 &&
          (device.flags & filter & DEVICENAME_TYPE_MASK) != 0) {
         callback(&device, clientData);
      }
   }
}

bool
DeviceName_ParseAdapter(const char *name, DeviceNameAdapter *out)
{
   return DeviceNameParseAdapterEx(name, FeatureState_IsOn(FEATURE_UsbMassStorage), out);
}

bool
DeviceName_Parse(const char *name, DeviceNameDevice *out)
{
   return DeviceNameParseEx(name, FeatureState_IsOn(FEATURE_UsbMassStorage), out);
}

uint32_t
DeviceName_DeviceTypeFlags(const char *type)
{
   if (type == nullptr) {
      return DEVICENAME_TYPE_DISK;
   }
   for (const DeviceType &t : kDeviceTypes) {
      if (strcasecmp(t.name, type) == 0) {
         return t.flag;
      }
   }
   return DEVICENAME_TYPE_OTHER;
}

uint32_t
DeviceName_GetMaxUnits(ConfigOps *ops, const char *adapterName)
{
   DeviceNameAdapter adapter;
   if (!DeviceName_ParseAdapter(adapterName, &adapter)) {
      return 0;
   }
   return MaxUnits(ops, adapter);
}

uint32_t
DeviceNameScsiMaxTargets(ConfigOps *ops, uint32_t bus)
{
   int32_t version = HardwareVersion(ops);
   if (version <= 10) {
      return kScsiTargets;
   }
   std::string devKey = AdapterKey("scsi", bus, ".virtualDev");
   char *dev = ops->GetString(ops, "buslogic", devKey.c_str());
   bool pvscsi = dev != nullptr && strcasecmp(dev, "pvscsi") == 0;
   free(dev);
   if (!pvscsi) {
      return kScsiTargets;
   }
   std::string maxKey = AdapterKey("scsi", bus, ".maxTargets");
   if (ops->IsUnset(ops, maxKey.c_str())) {
      return version < 14 ? kScsiTargets : kScsiTargetsFrom14;
   }
   return Clamp(ops->GetInt(ops, static_cast<int32_t>(kScsiTargets), maxKey.c_str()),
                kScsiTargets, kScsiMaxTargets);
}

uint32_t
DeviceName_GetScsiMaxTargets(ConfigOps *ops, const char *adapterName)
{
   DeviceNameAdapter adapter;
   if (!DeviceName_ParseAdapter(adapterName, &adapter)) {
      return 0;
   }
   return DeviceNameScsiMaxTargets(ops, adapter.bus);
}

void
DeviceName_ForEachPresent(ConfigOps *ops, uint32_t filter, DeviceNameCallback callback,
                          void *clientData)
{
   DeviceNameForEachPresentEx(ops, filter, FeatureState_IsOn(FEATURE_UsbMassStorage), callback,
                              clientData);
}

void
DeviceName_ForEachPresentDevice(ConfigOps *ops, uint32_t filter, DeviceNameCallback callback,
                                void *clientData)
{
   DeviceName_ForEachPresent(ops, filter, callback, clientData);
}

DeviceNameList *
DeviceName_ListPresent(ConfigOps *ops, uint32_t filter)
{
   DeviceNameList *list = static_cast<DeviceNameList *>(Util_SafeCalloc(1, sizeof *list));
   VERIFY(DynArray_Init(&list->devices, 0, sizeof(DeviceNameDevice)));
   DeviceName_ForEachPresent(ops, filter, AppendToList, list);
   return list;
}

void
DeviceName_FreeList(DeviceNameList *list)
{
   if (list == nullptr) {
      return;
   }
   DynArray_Destroy(&list->devices);
   free(list);
}

DeviceNameDevice *
DeviceNameListNextSlot(DeviceNameArray *array)
{
   if (array->count >= array->capacity) {
      return nullptr;
   }
   return &array->devices[array->count++];
}

} // extern "C"
