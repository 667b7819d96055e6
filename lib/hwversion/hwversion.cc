/*
 * Hardware-version queries and the two lists of a version change.
 *
 * The option table decides every "is this supported" question; the device
 * scan walks the device-class table over the configuration and lists what
 * the target version cannot keep; the new-feature steps list the default
 * devices an upgrade adds.  Lists are built in std::vector and handed to the
 * caller as malloc'd C arrays.
 */
#include "hwversion/hwversion.h"
#include "hwversion/hwversionInt.h"

#include "log/log.h"
#include "core/safeAlloc.h"
#include "string/str.h"
#include "string/strutil.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const uint32_t kAbsoluteMaxVcpus = 2048;
const uint32_t kAbsoluteMaxMemoryMB = 0x1ffc000;
const uint32_t kMinMemoryMB = 3600;
const int kSlotsWithBridges = 65;
const int kSlotsWithoutBridges = 5;
const int kEthernetBefore6 = 3;

struct Limit {
   const char *option;
   uint32_t value;
};

/* Asked in order; the first supported option gives the limit. */
const Limit kVcpuLimits[] = {
   {"cpu.allowMax", 2048}, {"cpu.allow2048", 2048}, {"cpu.allow960", 960},
   {"cpu.allow768", 768},  {"cpu.allow256", 256},   {"cpu.allow128", 128},
   {"cpu.allow64", 64},    {"cpu.allow32", 32},     {"cpu.allow8", 8},
   {"cpu.allow4", 4},      {"cpu.allow2", 2},
};

const Limit kMemoryLimits[] = {
   {"memory.allowMax", kAbsoluteMaxMemoryMB}, {"memory.allow24TB", 25149440},
   {"memory.allow6TB", 6275072},              {"memory.allow4TB", 4177920},
   {"memory.allow1TB", 1035264},              {"memory.allow255GB", 261120},
   {"memory.allow64GB", 65532},               {"memory.allow32GB", 32768},
   {"memory.allow16GB", 16384},               {"memory.allow8GB", 8192},
};

const char *const kSensors[][2] = {
   {"sensor.accelerometer", "Virtual Accelerometer"},
   {"sensor.ambientLight", "Virtual Ambient Light Sensor"},
   {"sensor.compass", "Virtual Compass"},
   {"sensor.gyrometer", "Virtual Gyrometer"},
   {"sensor.inclinometer", "Virtual Inclinometer"},
   {"sensor.location", "Virtual Location Sensor"},
   {"sensor.orientation", "Virtual Orientation Sensor"},
};

const char *const kHotplugKeys[] = {"vcpu.hotadd", "vcpu.hotremove", "mem.hotadd"};
const char *const kXhciUnitKeys[] = {"deviceType", "port", "parent", "speed"};

template <size_t N>
uint32_t
FirstLimit(const Limit (&limits)[N], uint32_t version, uint32_t mask, uint32_t none)
{
   uint32_t query = mask == 0 ? HWVERSION_MASK_DEFAULT : mask;
   for (const Limit &l : limits) {
      if (HWVersion_OptionSupportedEx(version, query, l.option)) {
         return l.value;
      }
   }
   return none;
}

std::string
Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string
Format(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *text = Str_SafeVasprintf(nullptr, format, args);   // out of memory: panics
   va_end(args);
   std::string s(text);
   free(text);
   return s;
}

/* ---- Dictionary reads: TRUE only when defined and true ---- */

bool
IsTrue(Dictionary *dict, const std::string &key)
{
   return Dictionary_IsDefined(dict, key.c_str()) &&
          Dictionary_GetBool(dict, false, "%s", key.c_str());
}

/* Undefined or true. */
bool
IsNotFalse(Dictionary *dict, const std::string &key)
{
   return !Dictionary_IsDefined(dict, key.c_str()) ||
          Dictionary_GetBool(dict, true, "%s", key.c_str());
}

/* The value as text when the key is defined with one (an empty one counts). */
const char *
TextOf(Dictionary *dict, const std::string &key)
{
   if (!Dictionary_IsDefined(dict, key.c_str())) {
      return nullptr;
   }
   return Dictionary_GetAsString(dict, key.c_str());
}

bool
Supported(uint32_t version, uint32_t mask, const char *option)
{
   return HWVersion_OptionSupportedEx(version, mask, option);
}

bool
Meets(const HWVersionRequirement &r, uint32_t version, uint32_t mask)
{
   return version >= r.minVersion && HWVersionMaskMatches(r.mask, mask);
}

const char *
FirstMatching(const HWVersionRequirement *list, uint32_t version, uint32_t mask)
{
   for (const HWVersionRequirement *r = list; r->name != nullptr; r++) {
      if (Meets(*r, version, mask)) {
         return r->name;
      }
   }
   return nullptr;
}

bool
ListedAndMet(const HWVersionRequirement *list, const char *name, uint32_t version,
             uint32_t mask)
{
   for (const HWVersionRequirement *r = list; r->name != nullptr; r++) {
      if (strcasecmp(r->name, name) == 0 && Meets(*r, version, mask)) {
         return true;
      }
   }
   return false;
}

/* ---- The unsupported-options list ---- */

class UnsupportedList {
public:
   explicit UnsupportedList(std::vector<HWVersionUnsupportedOption> *out) : out_(out) {}

   void Add(const std::string &key, uint32_t reason, bool userVisible = true)
   {
      HWVersionUnsupportedOption o;
      o.key = Util_SafeStrdup(key.c_str());
      o.reason = reason;
      o.remove = 1;
      o.userVisible = userVisible ? 1 : 0;
      out_->push_back(o);
   }

private:
   std::vector<HWVersionUnsupportedOption> *out_;
};

class DeviceScan {
public:
   DeviceScan(Dictionary *dict, uint32_t from, uint32_t to, uint32_t mask,
              std::vector<HWVersionUnsupportedOption> *out)
      : dict_(dict), from_(from), to_(to), mask_(mask), list_(out)
   {
   }

   void Run(const HWVersionDevice *classes, int slotBudget)
   {
      slots_ = slotBudget;
      for (const HWVersionDevice *c = classes; c->name != nullptr; c++) {
         for (int i = 0; i < c->maxInstances; i++) {
            std::string instance = c->maxInstances == 1 ? c->name : Format("%s%d", c->name, i);
            if (IsPresent(*c, instance, i)) {
               Examine(*c, instance, i);
            }
            if (instance == "usb_xhci" && !IsTrue(dict_, instance + ".present") &&
                !HWVersion_XhciPortsUnchanged(dict_, from_, to_)) {
               Units(*c, instance, HWVERSION_REASON_DEVICE_BACKEND);
            }
         }
      }
   }

private:
   bool IsPresent(const HWVersionDevice &c, const std::string &instance, int index)
   {
      std::string present = instance + ".present";
      if (index < c.alwaysPresent || IsTrue(dict_, present)) {
         return true;
      }
      /* Version-3 configurations had USB without saying so. */
      if (instance == "usb" && from_ == 3 && !Dictionary_IsDefined(dict_, present.c_str())) {
         Dictionary_SetBool(dict_, true, "%s", present.c_str());
         return true;
      }
      return false;
   }

   uint32_t AllowedInstances(const HWVersionDevice &c)
   {
      if (to_ < c.minVersion) {
         return 0;
      }
      if (strcmp(c.name, "ethernet") == 0 && to_ < 6) {
         return kEthernetBefore6;
      }
      return static_cast<uint32_t>(c.maxInstances);
   }

   bool ModelKept(const HWVersionDevice &c, const std::string &instance)
   {
      const char *model = TextOf(dict_, instance + ".virtualDev");
      if (model == nullptr) {
         model = FirstMatching(c.models, from_, mask_);
      }
      return model != nullptr && ListedAndMet(c.models, model, to_, mask_) &&
             HWVersion_XhciAllowed(dict_, instance.c_str(), to_);
   }

   void Examine(const HWVersionDevice &c, const std::string &instance, int index)
   {
      std::string present = instance + ".present";
      uint32_t reason = HWVERSION_REASON_UNKNOWN;
      if (static_cast<uint32_t>(index) >= AllowedInstances(c)) {
         Log("HWVersion: Instance #%d of %s is not supported.\n", index, c.name);
         reason = HWVERSION_REASON_ADAPTER;
      } else if (c.models != nullptr ? !ModelKept(c, instance)
                                     : !HWVersion_XhciAllowed(dict_, instance.c_str(), to_)) {
         reason = HWVERSION_REASON_ADAPTER;
      } else if ((c.flags & HWVERSION_DEVICE_PCI_SLOT) != 0) {
         if (slots_ > 0) {
            slots_--;
         } else {
            reason = HWVERSION_REASON_PCI_SLOTS;
         }
      }
      if (reason != HWVERSION_REASON_UNKNOWN) {
         list_.Add(present, reason);
      }
      Units(c, instance, reason);
   }

   void Units(const HWVersionDevice &c, const std::string &instance, uint32_t reason)
   {
      if (c.unitTypes == nullptr || c.units <= 0) {
         return;
      }
      bool relaidXhci = instance == "usb_xhci" &&
                        (reason != HWVERSION_REASON_UNKNOWN ||
                         !HWVersion_XhciPortsUnchanged(dict_, from_, to_));
      for (int u = 0; u < c.units; u++) {
         std::string unit = Format("%s:%d", instance.c_str(), u);
         std::string present = unit + ".present";
         if (!IsTrue(dict_, present)) {
            continue;
         }
         if (reason != HWVERSION_REASON_UNKNOWN) {
            list_.Add(present, reason, !relaidXhci);
            continue;
         }
         const char *type = TextOf(dict_, unit + ".deviceType");
         if (type == nullptr) {
            type = FirstMatching(c.unitTypes, from_, mask_);
         }
         if (type == nullptr || !ListedAndMet(c.unitTypes, type, to_, mask_)) {
            list_.Add(present, HWVERSION_REASON_DEVICE_BACKEND, !relaidXhci);
         } else if (relaidXhci) {
            list_.Add(present, HWVERSION_REASON_UNKNOWN, false);
         }
      }
   }

   Dictionary *dict_;
   uint32_t from_;
   uint32_t to_;
   uint32_t mask_;
   UnsupportedList list_;
   int slots_ = 0;
};

/* Steps after the device scan: single keys a version cannot keep. */
void
ScanKeys(Dictionary *dict, uint32_t from, uint32_t to, uint32_t mask, UnsupportedList *list)
{
   if (to <= 6) {
      for (int i = 0; i < 4; i++) {
         std::string serial = Format("serial%d", i);
         const char *fileType = TextOf(dict, serial + ".fileType");
         if (IsTrue(dict, serial + ".present") && fileType != nullptr &&
             strcasecmp(fileType, "thinprint") == 0) {
            list->Add(serial + ".present", HWVERSION_REASON_DEVICE_BACKEND);
         }
      }
   }
   if (!Supported(to, mask, "virtualHW.atleast7")) {
      for (const char *key : kHotplugKeys) {
         if (IsTrue(dict, key)) {
            list->Add(key, HWVERSION_REASON_DEVICE_BACKEND);
         }
      }
   }
   bool namespaceCheck = to >= 5 && to <= 7;
   if (!namespaceCheck) {
      if (IsTrue(dict, "vmi.present")) {
         list->Add("vmi.present", HWVERSION_REASON_ADAPTER);
      }
      namespaceCheck = to < 9;
   }
   if (namespaceCheck && TextOf(dict, "namespacemgr.dbFile") != nullptr) {
      list->Add("namespaceMgr.present", HWVERSION_REASON_DEVICE_BACKEND);
   }
   if (Supported(from, mask, "dataSetsMgr.enable") && !Supported(to, mask, "dataSetsMgr.enable") &&
       (TextOf(dict, "dataSetsMgr.diskStoreFile") != nullptr ||
        TextOf(dict, "dataSetsMgr.vmStoreFile") != nullptr)) {
      list->Add("dataSetsMgr.present", HWVERSION_REASON_DEVICE_BACKEND);
   }
   if (!Supported(to, mask, "virtualHW.atLeastHalbr60")) {
      if (IsTrue(dict, "svga.autodetect")) {
         list->Add("svga.autodetect", HWVERSION_REASON_DEVICE_BACKEND);
      }
      if (Dictionary_IsDefined(dict, "svga.numDisplays")) {
         list->Add("svga.numDisplays", HWVERSION_REASON_DEVICE_BACKEND);
         if (Dictionary_GetInt(dict, 0, "%s", "svga.numDisplays") > 1) {
            for (const char *key : {"svga.maxWidth", "svga.maxHeight", "svga.vramSize"}) {
               if (Dictionary_IsDefined(dict, key)) {
                  list->Add(key, HWVERSION_REASON_DEVICE_BACKEND);
               }
            }
         }
      }
   }
   if (Supported(from, mask, "sio.serial32") && !Supported(to, mask, "sio.serial32")) {
      for (int i = 4; i < 32; i++) {
         std::string key = Format("serial%d.present", i);
         if (IsTrue(dict, key)) {
            list->Add(key, HWVERSION_REASON_ADAPTER);
         }
      }
   }
   if (Supported(from, mask, "vpmc.available") && !Supported(to, mask, "vpmc.available") &&
       IsTrue(dict, "vpmc.enable")) {
      list->Add("vpmc.enable", HWVERSION_REASON_UNKNOWN);
   }
}

/* ---- The new-features list ---- */

class FeatureList {
public:
   /* An entry; its pairs follow with Set and Remove. */
   FeatureList &Add(const std::string &name)
   {
      features_.push_back({name, {}});
      return *this;
   }

   FeatureList &Set(const std::string &key, const std::string &value)
   {
      features_.back().pairs.push_back({key, value, true});
      return *this;
   }

   FeatureList &Remove(const std::string &key)
   {
      features_.back().pairs.push_back({key, std::string(), false});
      return *this;
   }

   uint32_t Release(HWVersionNewFeature **out)
   {
      *out = nullptr;
      if (features_.empty()) {
         return 0;
      }
      auto *list = static_cast<HWVersionNewFeature *>(
         Util_SafeCalloc(features_.size(), sizeof(HWVersionNewFeature)));
      for (size_t i = 0; i < features_.size(); i++) {
         const Feature &f = features_[i];
         list[i].name = Util_SafeStrdup(f.name.c_str());
         list[i].numPairs = static_cast<uint32_t>(f.pairs.size());
         list[i].pairs = static_cast<HWVersionKeyValue *>(
            Util_SafeCalloc(f.pairs.size(), sizeof(HWVersionKeyValue)));
         for (size_t j = 0; j < f.pairs.size(); j++) {
            list[i].pairs[j].key = Util_SafeStrdup(f.pairs[j].key.c_str());
            list[i].pairs[j].value =
               f.pairs[j].hasValue ? Util_SafeStrdup(f.pairs[j].value.c_str()) : nullptr;
         }
      }
      *out = list;
      return static_cast<uint32_t>(features_.size());
   }

private:
   struct Pair {
      std::string key;
      std::string value;
      bool hasValue;
   };
   struct Feature {
      std::string name;
      std::vector<Pair> pairs;
   };
   std::vector<Feature> features_;
};

void
NewFeatures(Dictionary *dict, uint32_t from, uint32_t to, uint32_t mask, FeatureList *list)
{
   GuestOSType guest = HWVersion_GetGuestOS(dict);
   bool hosted = (mask & HWVERSION_MASK_HOSTED) != 0;

   if (to > 5 && !Supported(from, mask, "virtualHW.atLeastHalbr60")) {
      if (!IsTrue(dict, "pciBridge0.present")) {
         list->Add("pciBridge0").Set("pciBridge0.present", "TRUE").Remove("pciBridge0.virtualDev");
      }
      bool oldUsb = from == 3 && !Dictionary_IsDefined(dict, "usb.present");
      if ((IsTrue(dict, "usb.present") || oldUsb) && !IsTrue(dict, "ehci.present")) {
         list->Add("ehci").Set("ehci.present", "TRUE");
      }
   }
   if (to > 6 && !Supported(from, mask, "virtualHW.atLeast7")) {
      for (int i = 4; i <= 7; i++) {
         std::string bridge = Format("pciBridge%d", i);
         if (!IsTrue(dict, bridge + ".present")) {
            list->Add(bridge)
               .Set(bridge + ".present", "TRUE")
               .Set(bridge + ".virtualDev", "pcieRootPort")
               .Set(bridge + ".pciSlotNumber", Format("%d", i + 17))
               .Set(bridge + ".functions", "8");
         }
      }
      if (!IsTrue(dict, "kestil0.present")) {
         list->Add("KESTIL").Set("kestil0.present", "TRUE");
      }
      if (GuestOS_IsSolaris(guest) && IsNotFalse(dict, "lsilogic.useSubsysID")) {
         list->Add("LSILogic compatibility").Set("lsilogic.useSubsysID", "FALSE");
      }
   }
   if (to >= 8 && !Supported(from, mask, "virtualHW.atLeast8")) {
      if (!IsTrue(dict, "hpet0.present")) {
         list->Add("HPET").Set("hpet0.present", "TRUE");
      }
      if (!IsTrue(dict, "usb.vbluetooth.startConnected") &&
          (GuestOS_IsLinux(guest) || GuestOS_IsWinXPOrHigher(guest) ||
           GuestOS_IsDarwin(guest))) {
         list->Add("Virtual Bluetooth").Set("usb.vbluetooth.startConnected", "TRUE");
      }
      const char *soundDev = TextOf(dict, "sound.virtualDev");
      if (hosted && IsTrue(dict, "sound.present") && GuestOS_IsVistaOrHigher(guest) &&
          (soundDev == nullptr || strcasecmp(soundDev, "es1371") == 0)) {
         list->Add("HDAudio").Set("sound.virtualDev", "hdaudio");
      }
   }
   if (hosted && !Supported(from, mask, "virtualHW.atLeast10") && to > 9 &&
       GuestOS_IsWindows8OrHigher(guest)) {
      for (const auto &sensor : kSensors) {
         if (TextOf(dict, sensor[0]) == nullptr) {
            list->Add(sensor[1]).Set(sensor[0], "pass-through");
         }
      }
   }
   if (!Supported(from, mask, "virtualHW.atLeast12") && to > 11) {
      if (IsNotFalse(dict, "acpi.smbiosVersion2.7")) {
         list->Add("SMBIOS compatibility").Set("acpi.smbiosVersion2.7", "FALSE");
      }
      if (GuestOS_IsWindows(guest) && IsNotFalse(dict, "acpi.mouseNRV0003")) {
         list->Add("Norvane Pointing Device compatibility").Set("acpi.mouseNRV0003", "FALSE");
      }
   }
   if (!Supported(from, mask, "virtualHW.atLeast14") && to > 13 &&
       !IsTrue(dict, "tqxnet3.serialNumberV2")) {
      list->Add("Tqxnet3 compatibility").Set("tqxnet3.serialNumberV2", "FALSE");
   }
}

uint32_t
ReleaseUnsupported(std::vector<HWVersionUnsupportedOption> &entries,
                   HWVersionUnsupportedOption **out)
{
   *out = nullptr;
   if (entries.empty()) {
      return 0;
   }
   *out = static_cast<HWVersionUnsupportedOption *>(
      Util_SafeCalloc(entries.size(), sizeof(HWVersionUnsupportedOption)));
   memcpy(*out, entries.data(), entries.size() * sizeof(HWVersionUnsupportedOption));
   return static_cast<uint32_t>(entries.size());
}

} // namespace

bool
HWVersionMaskMatches(uint32_t rowMask, uint32_t queryMask)
{
   const uint32_t platforms = 0x7;
   const uint32_t editions = 0xff00;
   if ((rowMask & queryMask & platforms) == 0) {
      return false;
   }
   return (rowMask & 0xffff) < 0x100 || (rowMask & queryMask & editions) != 0;
}

void
HWVersionScanDevices(Dictionary *dict, uint32_t fromVersion, uint32_t toVersion, uint32_t mask,
                     const HWVersionDevice *classes, int slotBudget,
                     std::vector<HWVersionUnsupportedOption> *out)
{
   DeviceScan(dict, fromVersion, toVersion, mask, out).Run(classes, slotBudget);
}

extern "C" {

bool
HWVersion_OptionSupportedEx(uint32_t version, uint32_t mask, const char *option)
{
   bool named = false;
   for (const HWVersionOption *row = hwVersionOptions; row->name != nullptr; row++) {
      if (strcasecmp(row->name, option) != 0) {
         continue;
      }
      named = true;
      if (HWVersionMaskMatches(row->mask, mask)) {
         return version >= row->minVersion;
      }
   }
   if (!named) {
      Log("HWVersion: HWVersion: No table entry for option: %s\n", option);
   }
   return false;
}

bool
HWVersion_OptionSupported(uint32_t version, const char *option)
{
   return HWVersion_OptionSupportedEx(version, HWVERSION_MASK_DEFAULT, option);
}

uint32_t
HWVersion_MaxVCPUs(uint32_t version, uint32_t mask)
{
   return FirstLimit(kVcpuLimits, version, mask, 1);
}

uint32_t
HWVersion_MaxMemoryMB(uint32_t version, uint32_t mask)
{
   return FirstLimit(kMemoryLimits, version, mask, kMinMemoryMB);
}

uint32_t
HWVersion_GetMaxMemoryMB(uint32_t version, uint32_t mask)
{
   return HWVersion_MaxMemoryMB(version, mask);
}

uint32_t
HWVersion_AbsoluteMaxVCPUs(void)
{
   return kAbsoluteMaxVcpus;
}

uint32_t
HWVersion_AbsoluteMaxMemoryMB(void)
{
   return kAbsoluteMaxMemoryMB;
}

GuestOSType
HWVersion_GetGuestOS(Dictionary *dict)
{
   const char *key = TextOf(dict, "guestOS");
   if (key == nullptr) {
      key = TextOf(dict, "hint.guestOS");
   }
   return GuestOS_GetId(key);
}

bool
HWVersion_XhciAllowed(Dictionary *dict, const char *instance, uint32_t version)
{
   if (strcmp(instance, "usb_xhci") != 0) {
      return true;
   }
   GuestOSType guest = HWVersion_GetGuestOS(dict);
   if ((GuestOS_IsDarwin(guest) || GuestOS_IsWindows9OrHigher(guest)) && version <= 10) {
      return false;
   }
   if (GuestOS_IsWindows7(guest) || GuestOS_IsWindows7Srv(guest)) {
      return version > 11;
   }
   return true;
}

bool
HWVersion_XhciPortsUnchanged(Dictionary *dict, uint32_t fromVersion, uint32_t toVersion)
{
   if (!HWVersion_XhciAllowed(dict, "usb_xhci", toVersion)) {
      return false;
   }
   if (Dictionary_IsDefined(dict, "usb_xhci.numPorts")) {
      return true;
   }
   return HWVersion_OptionSupported(fromVersion, "usb_xhci.default8RootPorts") ==
          HWVersion_OptionSupported(toVersion, "usb_xhci.default8RootPorts");
}

uint32_t
HWVersion_GetUnsupportedOptions(Dictionary *dict, uint32_t fromVersion, uint32_t toVersion,
                                uint32_t mask, HWVersionUnsupportedOption **list)
{
   std::vector<HWVersionUnsupportedOption> entries;
   int slots = HWVersion_OptionSupported(toVersion, "pciBridge.available") ? kSlotsWithBridges
                                                                           : kSlotsWithoutBridges;
   HWVersionScanDevices(dict, fromVersion, toVersion, mask, hwVersionDevices, slots, &entries);
   UnsupportedList keys(&entries);
   ScanKeys(dict, fromVersion, toVersion, mask, &keys);
   return ReleaseUnsupported(entries, list);
}

void
HWVersion_RemoveUnsupportedOptions(Dictionary *dict, const HWVersionUnsupportedOption *list,
                                   uint32_t count)
{
   for (uint32_t i = 0; i < count; i++) {
      const char *key = list[i].key;
      if (!list[i].remove) {
         continue;
      }
      if (!Dictionary_IsDefined(dict, key)) {
         Log("HWVersion: Option '%s' is not present in the dictionary.\n", key);
         continue;
      }
      if (StrUtil_StartsWith(key, "svga.") || strcmp(key, "numvcpus") == 0) {
         Dictionary_Unset(dict, key);
      } else if (StrUtil_StartsWith(key, "usb_xhci:")) {
         std::string unit(key, strcspn(key, "."));
         Dictionary_Unset(dict, key);
         for (const char *sub : kXhciUnitKeys) {
            Dictionary_UnsetFormatted(dict, "%s.%s", unit.c_str(), sub);
         }
      } else {
         Dictionary_SetBool(dict, false, "%s", key);
      }
   }
}

void
HWVersion_FreeUnsupportedOptions(HWVersionUnsupportedOption *list, uint32_t count)
{
   if (list == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < count; i++) {
      free(list[i].key);
   }
   free(list);
}

uint32_t
HWVersion_GetNewFeatures(Dictionary *dict, uint32_t fromVersion, uint32_t toVersion,
                         uint32_t mask, HWVersionNewFeature **list)
{
   FeatureList features;
   NewFeatures(dict, fromVersion, toVersion, mask, &features);
   return features.Release(list);
}

void
HWVersion_AddNewFeatures(Dictionary *dict, const HWVersionNewFeature *list, uint32_t count)
{
   for (uint32_t i = 0; i < count; i++) {
      for (uint32_t j = 0; j < list[i].numPairs; j++) {
         const HWVersionKeyValue &pair = list[i].pairs[j];
         if (pair.value != nullptr) {
            /* Raw text: typed by whichever getter reads it first. */
            Dictionary_SetRaw(dict, pair.value, "%s", pair.key);
         } else {
            Dictionary_Unset(dict, pair.key);
         }
      }
   }
}

void
HWVersion_FreeNewFeatures(HWVersionNewFeature *list, uint32_t count)
{
   if (list == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < count; i++) {
      for (uint32_t j = 0; j < list[i].numPairs; j++) {
         free(list[i].pairs[j].key);
         free(list[i].pairs[j].value);
      }
      free(list[i].pairs);
      free(list[i].name);
   }
   free(list);
}

} // extern "C"
