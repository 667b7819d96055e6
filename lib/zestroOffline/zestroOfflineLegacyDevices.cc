/*
 * The back ends of the small legacy devices of a powered-off VM: sound,
 * floppy drives, the IDE ports, the precision clock and the vendor device
 * groups.  Like every back end they run inside the generated entry points
 * with the handle's lock held, check before they write and store each
 * value as a set-or-remove against the default the query assumes.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "deviceName/deviceName.h"
#include "floppylib/floppyLib.h"
#include "hwversion/hwversion.h"
#include "core/safeAlloc.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineLabels.h"

namespace {

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

std::string Key(const char *label, const char *name)
{
   return std::string(label) + "." + name;
}

/* ---- Audio ---- */

const char kSound[] = "sound";
const char kDefaultDsp[] = "/dev/dsp";
const int32_t kSoundEs1371 = 0;
const int32_t kSoundSb16 = 1;
const int32_t kAudioNotConnected = 2;

const ZestroEnumName kSoundEmulations[] = {
   {"es1371", 0}, {"sb16", 1}, {"hdaudio", 2}, {nullptr, -1},
};

void AudioQuery(ZestroOffline *handle, MsgList **, AudioFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   f->present = ops->GetBool(ops, false, "sound.present");
   f->autoDetect = ops->GetBool(ops, false, "sound.autodetect");
   f->startConnected = ops->GetBool(ops, true, "sound.startConnected");
   f->allowGuestControl = ops->GetBool(ops, true, "sound.allowGuestConnectionControl");
   f->enableAEC = ops->GetBool(ops, false, "sound.enableAEC");
   f->connectionStatus = kAudioNotConnected;
   f->pciSlotNumber = ops->GetInt(ops, -1, "sound.pciSlotNumber");
   f->numaNode = ops->GetInt(ops, -1, "sound.pxm");
   if (ops->IsUnset(ops, "sound.virtualDev")) {
      uint32_t version = (uint32_t)ops->GetInt(ops, 1, "virtualHW.version");
      f->emulation = HWVersion_OptionSupported(version, "sound.useES1371") ? kSoundEs1371
                                                                            : kSoundSb16;
   } else {
      f->emulation = Zestro_ConfigGetEnum(ops, "sound.virtualDev", kSoundEmulations);
   }
   if (f->emulation == kSoundSb16) {
      f->hostDevice = ops->GetString(ops, kDefaultDsp, "sound.device");
   } else {
      f->hostDevice = ops->GetString(ops, kDefaultDsp, "sound.fileName");
      if (f->hostDevice != nullptr && strcasecmp(f->hostDevice, "-1") == 0) {
         f->autoDetect = true;
      }
   }
}

template <const char *Name, bool Default>
void AudioSetBool(ZestroOffline *handle, MsgList **, bool value)
{
   ConfigOps_SetBoolOrRemove(Ops(handle), kSound, Name, Default, value);
}

const char kPresent[] = "present";
const char kStartConnected[] = "startConnected";
const char kAllowGuest[] = "allowGuestConnectionControl";
const char kEnableAEC[] = "enableAEC";

void AudioSetPciSlotNumber(ZestroOffline *handle, MsgList **messages, int32_t slot)
{
   if (slot < -1) {
      Zestro_ErrorInvalidPciSlot(messages, slot, "Audio");
      return;
   }
   ConfigOps_SetIntOrRemove(Ops(handle), kSound, "pciSlotNumber", -1, slot);
}

void AudioSetNumaNode(ZestroOffline *handle, MsgList **messages, int32_t node)
{
   ZestroOfflineSetNumaNode(handle, messages, kSound, node, true);
}

void AudioPurge(ZestroOffline *handle, MsgList **)
{
   ConfigOps_RemoveGroup(Ops(handle), kSound);
}

void AudioSetBackingInfo(ZestroOffline *handle, MsgList **messages, const char *hostDevice,
                         int32_t emulation)
{
   if (hostDevice != nullptr && hostDevice[0] == '\0') {
      Zestro_ErrorInvalidBackingPath(messages);
      return;
   }
   ConfigOps *ops = Ops(handle);
   ConfigOps_SetBoolOrRemove(ops, kSound, "autoDetect", false, hostDevice == nullptr);
   Zestro_ConfigSetEnum(ops, kSound, "virtualDev", kSoundEmulations, emulation);
   ConfigOps_Remove(ops, kSound, "device");
   ConfigOps_Remove(ops, kSound, "deviceNr");
   ConfigOps_Remove(ops, kSound, "fileName");
   const char *key = emulation == kSoundSb16 ? "device" : "fileName";
   if (hostDevice != nullptr) {
      ConfigOps_SetStringOrRemove(ops, kSound, key, kDefaultDsp, hostDevice);
   } else if (emulation != kSoundSb16) {
      ops->SetString(ops, "-1", "sound.fileName");
   }
}

/* ---- Floppy ---- */

const uint32_t kFloppies = 4;
const int32_t kFloppyNotConnected = 2;
const int32_t kFloppyBackingFile = 1;

const ZestroEnumName kFloppyBackings[] = {
   {"device", 0}, {"file", 1}, {nullptr, -1},
};

bool FloppyDefaultPresent(uint32_t number)
{
   return number == 0;
}

/* The unit of a valid label; FALSE, with the label message, otherwise. */
bool FloppyLabel(const char *label, MsgList **messages, uint32_t *number)
{
   return ZestroOfflineCheckNumberedLabel(label, "floppy", kFloppies - 1, number, messages);
}

bool FloppyPresent(ConfigOps *ops, const char *label, uint32_t number)
{
   return ops->GetBool(ops, FloppyDefaultPresent(number), Key(label, kPresent).c_str());
}

void FloppyQuery(ZestroOffline *handle, MsgList **, FloppyFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   f->syncMode = ops->GetBool(ops, false, "floppy.synchronous");
   f->asyncTimeoutReal = ops->GetBool(ops, true, "floppy.asyncTimeoutReal");
   f->asyncTimeout = ops->GetInt(ops, 100, "floppy.asyncTimeout");
   std::vector<Floppy_FloppyInfo> found;
   for (uint32_t i = 0; i < kFloppies; i++) {
      std::string label = "floppy" + std::to_string(i);
      const char *l = label.c_str();
      if (!FloppyPresent(ops, l, i)) {
         continue;
      }
      Floppy_FloppyInfo info = {};
      info.label = Util_SafeStrdup(l);
      info.readOnly = ops->GetBool(ops, false, Key(l, "readonly").c_str());
      info.autoDetect = ops->GetBool(ops, false, Key(l, "autodetect").c_str());
      info.trackCache = ops->GetBool(ops, false, Key(l, "trackCache").c_str());
      info.clientDevice = ops->GetBool(ops, false, Key(l, "clientDevice").c_str());
      info.connectionStatus = kFloppyNotConnected;
      info.startConnected = ops->GetBool(ops, true, Key(l, kStartConnected).c_str());
      info.allowGuestControl = ops->GetBool(ops, true, Key(l, kAllowGuest).c_str());
      info.backingType = Zestro_ConfigGetEnum(ops, Key(l, "fileType").c_str(), kFloppyBackings);
      info.backingPathName =
         ops->GetString(ops, FloppyLib_DefaultDevice(i), Key(l, "fileName").c_str());
      found.push_back(info);
   }
   f->perDeviceCount = found.size();
   if (!found.empty()) {
      f->perDevice = static_cast<Floppy_FloppyInfo *>(
         Util_SafeCalloc(found.size(), sizeof *f->perDevice));
      memcpy(f->perDevice, found.data(), found.size() * sizeof *f->perDevice);
   }
}

template <const char *Name, bool Default>
void FloppySetGlobalBool(ZestroOffline *handle, MsgList **, bool value)
{
   ConfigOps_SetBoolOrRemove(Ops(handle), "floppy", Name, Default, value);
}

const char kSynchronous[] = "synchronous";
const char kAsyncTimeoutReal[] = "asyncTimeoutReal";

void FloppySetAsyncTimeout(ZestroOffline *handle, MsgList **messages, int32_t timeout)
{
   if (timeout <= 0) {
      MsgList_Append(messages, MSGID(floppy.invalidTimeout)
                     "Floppy asynchronous timeout value %d is invalid.", timeout);
      return;
   }
   ConfigOps_SetIntOrRemove(Ops(handle), "floppy", "asyncTimeout", 100, timeout);
}

template <const char *Name, bool Default>
void FloppySetBool(ZestroOffline *handle, MsgList **messages, const char *label, bool value)
{
   uint32_t number;
   if (FloppyLabel(label, messages, &number)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, Name, Default, value);
   }
}

const char kReadOnly[] = "readonly";
const char kTrackCache[] = "trackCache";

void FloppySetPresent(ZestroOffline *handle, MsgList **messages, const char *label,
                      bool present)
{
   uint32_t number;
   if (FloppyLabel(label, messages, &number)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, kPresent, FloppyDefaultPresent(number),
                                present);
   }
}

void FloppyPurgeLabel(ZestroOffline *handle, MsgList **, const char *label)
{
   ConfigOps_RemoveGroup(Ops(handle), label);
}

void FloppyPurge(ZestroOffline *handle, MsgList **messages, const char *label)
{
   uint32_t number;
   if (FloppyLabel(label, messages, &number)) {
      FloppyPurgeLabel(handle, messages, label);
   }
}

void FloppyMoveDevice(ZestroOffline *handle, MsgList **messages, const char *from,
                      const char *to)
{
   ConfigOps *ops = Ops(handle);
   uint32_t fromNumber;
   uint32_t toNumber;
   bool fromOk = FloppyLabel(from, messages, &fromNumber);
   if (fromOk && !FloppyPresent(ops, from, fromNumber)) {
      Zestro_ErrorDoesNotExist(messages, from);
      fromOk = false;
   }
   if (!FloppyLabel(to, messages, &toNumber)) {
      return;
   }
   /* floppy0 is present by default, so it may always be overwritten. */
   if (toNumber != 0 && FloppyPresent(ops, to, toNumber)) {
      Zestro_ErrorAlreadyExists(messages, to);
      return;
   }
   if (!fromOk) {
      return;
   }
   if (ZestroOfflineMoveDevice(handle, from, to, FloppyPurgeLabel, messages)) {
      ConfigOps_SetBoolOrRemove(ops, to, kPresent, FloppyDefaultPresent(toNumber), true);
   }
}

void FloppySetBackingInfo(ZestroOffline *handle, MsgList **messages, const char *label,
                          int32_t backingType, const char *path, bool clientDevice)
{
   uint32_t number;
   bool valid = FloppyLabel(label, messages, &number);
   if (backingType == kFloppyBackingFile) {
      if (clientDevice) {
         valid = false;
         MsgList_Append(messages, MSGID(floppy.invalidClientDevice)
                        "The floppy backing for file cannot be a client device.");
      }
      if (path == nullptr || path[0] == '\0') {
         valid = false;
         Zestro_ErrorInvalidBackingPath(messages);
      }
   } else if (path != nullptr && path[0] == '\0') {
      valid = false;
      Zestro_ErrorInvalidBackingPath(messages);
   }
   if (!valid) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   ConfigOps_SetBoolOrRemove(ops, label, "autodetect", false, path == nullptr);
   Zestro_ConfigSetEnum(ops, label, "fileType", kFloppyBackings, backingType);
   ConfigOps_SetBoolOrRemove(ops, label, "clientDevice", false, clientDevice);
   if (path != nullptr) {
      ConfigOps_SetStringOrRemove(ops, label, "fileName", FloppyLib_DefaultDevice(number), path);
   }
}

/* ---- IDE ---- */

const char *const kIdePorts[] = {"ide0:0", "ide0:1", "ide1:0", "ide1:1"};

void IdeQuery(ZestroOffline *handle, MsgList **, IDEFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   f->perPortCount = sizeof kIdePorts / sizeof kIdePorts[0];
   f->perPort = static_cast<IDE_PortInfo *>(Util_SafeCalloc(f->perPortCount, sizeof *f->perPort));
   for (uint64_t i = 0; i < f->perPortCount; i++) {
      IDE_PortInfo &port = f->perPort[i];
      port.label = Util_SafeStrdup(kIdePorts[i]);
      port.present = ops->GetBool(ops, false, Key(kIdePorts[i], kPresent).c_str());
      port.dmaCapable = ops->GetBool(ops, true, Key(kIdePorts[i], "dmaCapable").c_str());
   }
}

/* A device name of the IDE adapter kind, written as the parser reads it. */
bool IdeDevice(const char *label, DeviceNameDevice *device)
{
   return DeviceName_Parse(label, device) &&
          (device->flags & DEVICENAME_KIND_MASK) == DEVICENAME_KIND_IDE &&
          ZestroOfflineLabelIsExact(label, device->adapterName, device->bus, device->unit);
}

void IdeSetDmaCapable(ZestroOffline *handle, MsgList **messages, const char *label, bool dma)
{
   ConfigOps *ops = Ops(handle);
   DeviceNameDevice device;
   if (!IdeDevice(label, &device) ||
       device.unit >= DeviceName_GetMaxUnits(ops, (std::string(device.adapterName) +
                                                  std::to_string(device.bus)).c_str())) {
      Zestro_ErrorInvalidDeviceLabel(messages, label);
      return;
   }
   ConfigOps_SetBoolOrRemove(ops, label, "dmaCapable", true, dma);
}

void IdeIsChildPresent(ZestroOffline *handle, MsgList **messages, const char *label)
{
   ConfigOps *ops = Ops(handle);
   DeviceNameDevice device;
   if (!IdeDevice(label, &device)) {
      Zestro_ErrorInvalidDeviceLabel(messages, label);
      return;
   }
   if (!ops->GetBool(ops, false, Key(label, kPresent).c_str())) {
      Zestro_ErrorDoesNotExist(messages, label);
   }
}

void IdeFindFirstFree(ZestroOffline *handle, MsgList **messages, const char *label)
{
   ConfigOps *ops = Ops(handle);
   DeviceNameAdapter adapter;
   if (!DeviceName_ParseAdapter(label, &adapter) ||
       (adapter.flags & DEVICENAME_KIND_MASK) != DEVICENAME_KIND_IDE) {
      Zestro_ErrorInvalidDeviceLabel(messages, label);
      return;
   }
   for (uint32_t unit = 0; unit < 2; unit++) {
      std::string name = std::string(label) + ":" + std::to_string(unit);
      if (!ops->GetBool(ops, false, Key(name.c_str(), kPresent).c_str())) {
         ZestroOfflineAppendSearchResult(messages, 1, name.c_str());
         return;
      }
   }
   ZestroOfflineAppendSearchResult(messages, 0, "invalid");
}

/* ---- Precision clock ---- */

const ZestroEnumName kRefClocks[] = {
   {"systemclock", 0}, {nullptr, -1},
};
const ZestroEnumName kRefClockProtocols[] = {
   {"automatic", 0}, {"ntp", 1}, {"ptp", 2}, {nullptr, -1},
};

bool ClockLabel(const char *label, MsgList **messages)
{
   uint32_t number;
   return ZestroOfflineCheckNumberedLabel(label, "precisionclock", 0, &number, messages);
}

void ClockQuery(ZestroOffline *handle, MsgList **, PrecisionClockFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   const char label[] = "precisionclock0";
   if (!ops->GetBool(ops, false, Key(label, kPresent).c_str())) {
      return;
   }
   f->perDeviceCount = 1;
   f->perDevice = static_cast<PrecisionClock_PrecisionClockInfo *>(
      Util_SafeCalloc(1, sizeof *f->perDevice));
   f->perDevice->label = Util_SafeStrdup(label);
   f->perDevice->refClock = Zestro_ConfigGetEnum(ops, Key(label, "refClock").c_str(), kRefClocks);
   f->perDevice->refClockProtocol =
      Zestro_ConfigGetEnum(ops, Key(label, "refClockProtocol").c_str(), kRefClockProtocols);
}

void ClockSetRefClock(ZestroOffline *handle, MsgList **messages, const char *label,
                      int32_t refClock, int32_t protocol)
{
   if (ClockLabel(label, messages)) {
      Zestro_ConfigSetEnum(Ops(handle), label, "refClock", kRefClocks, refClock);
      Zestro_ConfigSetEnum(Ops(handle), label, "refClockProtocol", kRefClockProtocols, protocol);
   }
}

void ClockSetPresent(ZestroOffline *handle, MsgList **messages, const char *label, bool present)
{
   if (ClockLabel(label, messages)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, kPresent, false, present);
   }
}

void ClockPurge(ZestroOffline *handle, MsgList **messages, const char *label)
{
   if (ClockLabel(label, messages)) {
      ConfigOps_RemoveGroup(Ops(handle), label);
   }
}

/* ---- Device groups ---- */

const uint32_t kDeviceGroups = 4;
const ZestroEnumName kDeviceGroupTypes[] = {
   {nullptr, 0}, {"vendor", 1}, {nullptr, -1},
};

bool GroupLabel(const char *label, MsgList **messages)
{
   uint32_t number;
   return ZestroOfflineCheckNumberedLabel(label, "deviceGroup", kDeviceGroups - 1, &number,
                                          messages);
}

void GroupQuery(ZestroOffline *handle, MsgList **, DeviceGroupFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   std::vector<DeviceGroup_DeviceGroupEntry> found;
   for (uint32_t i = 0; i < kDeviceGroups; i++) {
      std::string label = "deviceGroup" + std::to_string(i);
      const char *l = label.c_str();
      if (!ops->GetBool(ops, false, Key(l, kPresent).c_str())) {
         continue;
      }
      DeviceGroup_DeviceGroupEntry entry = {};
      entry.label = Util_SafeStrdup(l);
      entry.present = true;
      entry.type = Zestro_ConfigGetEnum(ops, Key(l, "type").c_str(), kDeviceGroupTypes);
      entry.name = ops->GetString(ops, nullptr, Key(l, "name").c_str());
      found.push_back(entry);
   }
   f->perDeviceGroupCount = found.size();
   if (!found.empty()) {
      f->perDeviceGroup = static_cast<DeviceGroup_DeviceGroupEntry *>(
         Util_SafeCalloc(found.size(), sizeof *f->perDeviceGroup));
      memcpy(f->perDeviceGroup, found.data(), found.size() * sizeof *f->perDeviceGroup);
   }
}

void GroupSetName(ZestroOffline *handle, MsgList **messages, const char *label, const char *name)
{
   if (GroupLabel(label, messages)) {
      ConfigOps_SetStringOrRemove(Ops(handle), label, "name", nullptr, name);
   }
}

void GroupSetType(ZestroOffline *handle, MsgList **messages, const char *label, int32_t type)
{
   if (GroupLabel(label, messages)) {
      Zestro_ConfigSetEnum(Ops(handle), label, "type", kDeviceGroupTypes, type);
   }
}

void GroupSetPresent(ZestroOffline *handle, MsgList **messages, const char *label, bool present)
{
   if (GroupLabel(label, messages)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, kPresent, false, present);
   }
}

void GroupPurge(ZestroOffline *handle, MsgList **messages, const char *label)
{
   if (GroupLabel(label, messages)) {
      ConfigOps_RemoveGroup(Ops(handle), label);
   }
}

}  // namespace

extern "C" void ZestroOfflineRegisterAudio(void)
{
   ZestroOfflineImplAudioTable &t = ZestroOfflineImplAudio;
   t.Query = AudioQuery;
   t.Purge = AudioPurge;
   t.SetAllowGuestControl = AudioSetBool<kAllowGuest, true>;
   t.SetBackingInfo = AudioSetBackingInfo;
   t.SetEchoCancellation = AudioSetBool<kEnableAEC, false>;
   t.SetNumaNode = AudioSetNumaNode;
   t.SetPciSlotNumber = AudioSetPciSlotNumber;
   t.SetPresent = AudioSetBool<kPresent, false>;
   t.SetStartConnected = AudioSetBool<kStartConnected, true>;
}

extern "C" void ZestroOfflineRegisterFloppy(void)
{
   ZestroOfflineImplFloppyTable &t = ZestroOfflineImplFloppy;
   t.Query = FloppyQuery;
   t.MoveDevice = FloppyMoveDevice;
   t.Purge = FloppyPurge;
   t.SetAllowGuestControl = FloppySetBool<kAllowGuest, true>;
   t.SetAsyncTimeout = FloppySetAsyncTimeout;
   t.SetAsyncTimeoutReal = FloppySetGlobalBool<kAsyncTimeoutReal, true>;
   t.SetBackingInfo = FloppySetBackingInfo;
   t.SetPresent = FloppySetPresent;
   t.SetReadOnly = FloppySetBool<kReadOnly, false>;
   t.SetStartConnected = FloppySetBool<kStartConnected, true>;
   t.SetSyncMode = FloppySetGlobalBool<kSynchronous, false>;
   t.SetTrackCache = FloppySetBool<kTrackCache, false>;
}

extern "C" void ZestroOfflineRegisterIDE(void)
{
   ZestroOfflineImplIDETable &t = ZestroOfflineImplIDE;
   t.Query = IdeQuery;
   t.FindFirstFree = IdeFindFirstFree;
   t.IsChildPresent = IdeIsChildPresent;
   t.SetDmaCapable = IdeSetDmaCapable;
}

extern "C" void ZestroOfflineRegisterPrecisionClock(void)
{
   ZestroOfflineImplPrecisionClockTable &t = ZestroOfflineImplPrecisionClock;
   t.Query = ClockQuery;
   t.Purge = ClockPurge;
   t.SetPresent = ClockSetPresent;
   t.SetRefClock = ClockSetRefClock;
}

extern "C" void ZestroOfflineRegisterDeviceGroup(void)
{
   ZestroOfflineImplDeviceGroupTable &t = ZestroOfflineImplDeviceGroup;
   t.Query = GroupQuery;
   t.Purge = GroupPurge;
   t.SetName = GroupSetName;
   t.SetPresent = GroupSetPresent;
   t.SetType = GroupSetType;
}
