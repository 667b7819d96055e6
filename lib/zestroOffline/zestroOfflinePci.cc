/*
 * The back ends of the PCI devices of a powered-off VM: PCI bridges and
 * root ports, devices passed through from the host (network functions,
 * mediated vGPUs and DVX devices among them), crypto accelerator functions
 * and the host-guest communication device.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "hwversion/hwversion.h"
#include "core/safeAlloc.h"
#include "string/strutil.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineLabels.h"
#include "zestroOffline/zestroOfflineFirmware.h"

namespace {

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

std::string Key(const std::string &label, const char *name)
{
   return label + "." + name;
}

char *Text(ConfigOps *ops, const std::string &label, const char *name)
{
   return ops->GetString(ops, nullptr, Key(label, name).c_str());
}

template <typename T>
void StoreArray(std::vector<T> &items, T **array, uint64_t *count)
{
   *count = items.size();
   if (!items.empty()) {
      *array = static_cast<T *>(Util_SafeCalloc(items.size(), sizeof **array));
      memcpy(*array, items.data(), items.size() * sizeof **array);
   }
}

/* The shared check: slots from -1 (automatic) upwards. */
bool CheckPciSlot(MsgList **messages, int32_t slot, const char *device)
{
   if (slot < -1) {
      Zestro_ErrorInvalidPciSlot(messages, slot, device);
      return false;
   }
   return true;
}

/* ---- PCIBridge ---- */

const uint32_t kBridges = 15;
const ZestroEnumName kBridgeDevs[] = {
   {"pciBridge", 0}, {"pcieRootPort", 1}, {"pciRootBridge", 2}, {nullptr, -1},
};

bool BridgeLabel(const char *label, MsgList **messages)
{
   uint32_t n;
   return ZestroOfflineCheckNumberedLabel(label, "pciBridge", kBridges - 1, &n, messages);
}

void BridgeQuery(ZestroOffline *handle, MsgList **, PCIBridgeFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   std::vector<PCIBridge_PCIBridgeInfo> found;
   for (uint32_t i = 0; i < kBridges; i++) {
      std::string label = "pciBridge" + std::to_string(i);
      if (!ops->GetBool(ops, false, Key(label, "present").c_str())) {
         continue;
      }
      PCIBridge_PCIBridgeInfo info = {};
      info.label = Util_SafeStrdup(label.c_str());
      info.functions = ops->GetInt(ops, 1, Key(label, "functions").c_str());
      info.pciSlotNumber = ops->GetInt(ops, -1, Key(label, "pciSlotNumber").c_str());
      info.virtualDev = Zestro_ConfigGetEnum(ops, Key(label, "virtualDev").c_str(), kBridgeDevs);
      found.push_back(info);
   }
   StoreArray(found, &f->perDevice, &f->perDeviceCount);
}

void BridgeSetPresent(ZestroOffline *handle, MsgList **messages, const char *label, bool present)
{
   if (BridgeLabel(label, messages)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, "present", false, present);
   }
}

void BridgeSetDeviceType(ZestroOffline *handle, MsgList **messages, const char *label,
                         int32_t dev)
{
   if (BridgeLabel(label, messages)) {
      Zestro_ConfigSetEnum(Ops(handle), label, "virtualDev", kBridgeDevs, dev);
   }
}

void BridgeSetPciSlot(ZestroOffline *handle, MsgList **messages, const char *label, int32_t slot)
{
   if (BridgeLabel(label, messages) && CheckPciSlot(messages, slot, label)) {
      ConfigOps_SetIntOrRemove(Ops(handle), label, "pciSlotNumber", -1, slot);
   }
}

void BridgeSetFunctions(ZestroOffline *handle, MsgList **messages, const char *label,
                        int32_t functions)
{
   if (!BridgeLabel(label, messages)) {
      return;
   }
   if (functions < 1 || functions > 8) {
      MsgList_Append(messages, MSGID(pciBridge.invalidFunction)
                     "PCIe root port '%s' can have only 1-8 ports.", label);
      return;
   }
   ConfigOps_SetIntOrRemove(Ops(handle), label, "functions", 1, functions);
}

void BridgePurge(ZestroOffline *handle, MsgList **messages, const char *label)
{
   if (BridgeLabel(label, messages)) {
      ConfigOps_RemoveGroup(Ops(handle), label);
   }
}

/* ---- QAT ---- */

const uint32_t kQats = 4;
const char kQatDefaultType[] = "C62XVF";

bool QatLabel(const char *label, MsgList **messages)
{
   uint32_t n;
   return ZestroOfflineCheckNumberedLabel(label, "qat", kQats - 1, &n, messages);
}

void QatQuery(ZestroOffline *handle, MsgList **, QATFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   std::vector<QAT_QATInfo> found;
   for (uint32_t i = 0; i < kQats; i++) {
      std::string label = "qat" + std::to_string(i);
      if (!ops->GetBool(ops, false, Key(label, "present").c_str())) {
         continue;
      }
      QAT_QATInfo info = {};
      info.label = Util_SafeStrdup(label.c_str());
      info.deviceType = ops->GetString(ops, kQatDefaultType, Key(label, "deviceType").c_str());
      info.pciSlotNumber = ops->GetInt(ops, -1, Key(label, "pciSlotNumber").c_str());
      info.capabilities = ops->GetInt(ops, 0, Key(label, "capabilities").c_str());
      info.numaNode = ops->GetInt(ops, -1, Key(label, "pxm").c_str());
      found.push_back(info);
   }
   StoreArray(found, &f->perDevice, &f->perDeviceCount);
}

void QatSetPresent(ZestroOffline *handle, MsgList **messages, const char *label, bool present)
{
   if (QatLabel(label, messages)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, "present", false, present);
   }
}

void QatSetPciSlot(ZestroOffline *handle, MsgList **messages, const char *label, int32_t slot)
{
   if (QatLabel(label, messages) && CheckPciSlot(messages, slot, label)) {
      ConfigOps_SetIntOrRemove(Ops(handle), label, "pciSlotNumber", -1, slot);
   }
}

void QatSetNumaNode(ZestroOffline *handle, MsgList **messages, const char *label, int32_t node)
{
   if (QatLabel(label, messages)) {
      ZestroOfflineSetNumaNode(handle, messages, label, node, true);
   }
}

void QatSetCapabilities(ZestroOffline *handle, MsgList **messages, const char *label,
                        int32_t capabilities)
{
   if (QatLabel(label, messages)) {
      ConfigOps_SetIntOrRemove(Ops(handle), label, "capabilities", 0, capabilities);
   }
}

void QatSetDeviceType(ZestroOffline *handle, MsgList **messages, const char *label,
                      const char *type)
{
   if (QatLabel(label, messages)) {
      ConfigOps_SetStringOrRemove(Ops(handle), label, "deviceType", kQatDefaultType, type);
   }
}

void QatPurge(ZestroOffline *handle, MsgList **messages, const char *label)
{
   if (QatLabel(label, messages)) {
      ConfigOps_RemoveGroup(Ops(handle), label);
   }
}

/* ---- KESTIL ---- */

const char kKestil[] = "kestil0";
const char kFilterEnable[] = "kestil.filter.enable";
const char kFilters[] = "kestil.filter.filters";

void KestilQuery(ZestroOffline *handle, MsgList **, KESTILFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   f->current.filterEnable = ZestroOffline_IsOptionEnabled(handle, kFilterEnable);
   f->current.filters = ops->GetString(ops, nullptr, kFilters);
   f->current.id = ops->GetInt(ops, -1, "kestil0.id");
   f->current.present = ops->GetBool(ops, false, "kestil0.present");
   f->current.unrestricted = ops->GetBool(ops, false, "kestil0.unrestricted");
   f->current.pciSlotNumber = ops->GetInt(ops, -1, "kestil0.pciSlotNumber");
   f->current.numaNode = ops->GetInt(ops, -1, "kestil0.pxm");
}

void KestilSetPresent(ZestroOffline *handle, MsgList **, bool present)
{
   ConfigOps_SetBoolOrRemove(Ops(handle), kKestil, "present", false, present);
}

void KestilSetId(ZestroOffline *handle, MsgList **, int32_t id)
{
   ConfigOps_SetIntOrRemove(Ops(handle), kKestil, "id", -1, id);
}

void KestilSetUnrestricted(ZestroOffline *handle, MsgList **, bool unrestricted)
{
   ConfigOps_SetBoolOrRemove(Ops(handle), kKestil, "unrestricted", false, unrestricted);
}

void KestilSetPciSlot(ZestroOffline *handle, MsgList **messages, int32_t slot)
{
   if (CheckPciSlot(messages, slot, "KESTIL")) {
      ConfigOps_SetIntOrRemove(Ops(handle), kKestil, "pciSlotNumber", -1, slot);
   }
}

void KestilSetNumaNode(ZestroOffline *handle, MsgList **messages, int32_t node)
{
   ZestroOfflineSetNumaNode(handle, messages, kKestil, node, true);
}

void KestilSetFiltering(ZestroOffline *handle, MsgList **, bool enable, const char *filters)
{
   ConfigOps *ops = Ops(handle);
   uint32_t version = (uint32_t)ops->GetInt(ops, 1, "virtualHW.version");
   ConfigOps_SetBoolOrRemove(ops, nullptr, kFilterEnable,
                             HWVersion_OptionSupported(version, kFilterEnable), enable);
   ConfigOps_SetStringOrRemove(ops, nullptr, kFilters, nullptr, filters);
}

/* ---- PCIPassthru ---- */

const uint32_t kPassthrus = 128;
const int32_t kDevPcie = 0;
const int32_t kDevPci = 1;
const int32_t kDevVmiop = 2;
const int32_t kDevDvx = 3;
const int32_t kAddrNone = 0;
const int32_t kAddrStatic = 1;
const int32_t kAddrKettrin = 3;
const size_t kVgpuMax = 250;
const size_t kSystemIdMax = 38;

const ZestroEnumName kPassthruDevs[] = {
   {"pciExpress", 0}, {"pci", 1}, {"vmiop", 2}, {"dvx", 3}, {nullptr, -1},
};
const ZestroEnumName kAddressTypes[] = {
   {"none", 0}, {"static", 1}, {"generated", 2}, {"kettrin", 3}, {nullptr, -1},
};

bool PassLabel(const char *label, MsgList **messages)
{
   uint32_t n;
   return ZestroOfflineCheckNumberedLabel(label, "pciPassthru", kPassthrus - 1, &n, messages);
}

/* Four numbers separated by "." or ":", after an optional "<host>-"; PCI
 * addresses are hexadecimal. */
bool ValidPciId(const char *text)
{
   if (text == nullptr) {
      return false;
   }
   const char *dash = strchr(text, '-');
   const char *id = dash != nullptr ? dash + 1 : text;
   unsigned int a, b, c, d;
   return sscanf(id, "%x%*[.:]%x%*[.:]%x%*[.:]%x", &a, &b, &c, &d) == 4;
}

bool ValidNumber(const char *text)
{
   uint32_t value;
   return text != nullptr && text[0] != '-' && StrUtil_StrToUint(&value, text);
}

bool ValidSystemId(const char *text)
{
   return text != nullptr && text[0] != '\0' && strlen(text) <= kSystemIdMax;
}

struct IdKey {
   const char *key;
   bool (*valid)(const char *);
   const char *message;   /* the value, then the label */
};

const IdKey kIdKeys[] = {
   {"id", ValidPciId, MSGID(pciPassthru.invalidId2) "PCI passthrough ID '%s' is invalid for '%s'."},
   {"pfId", ValidPciId, MSGID(pciPassthruNic.invalidPfId2)
    "Passthrough NIC's physical function ID '%s' is invalid for '%s'."},
   {"vendorId", ValidNumber, MSGID(pciPassthru.invalidVendorId2)
    "PCI passthrough vendor ID '%s' is invalid for '%s'."},
   {"deviceId", ValidNumber, MSGID(pciPassthru.invalidDeviceId2)
    "PCI passthrough device ID '%s' is invalid for '%s'."},
   {"systemId", ValidSystemId, MSGID(pciPassthru.invalidSystemId2)
    "PCI passthrough system ID '%s' is invalid for '%s'."},
};

template <size_t I>
void PassSetId(ZestroOffline *handle, MsgList **messages, const char *label, const char *value)
{
   const IdKey &row = kIdKeys[I];
   bool ok = PassLabel(label, messages);
   if (!row.valid(value)) {
      MsgList_Append(messages, row.message, value != nullptr ? value : "<null>",
                     label != nullptr ? label : "NULL");
      ok = false;
   }
   if (ok) {
      ConfigOps_SetStringOrRemove(Ops(handle), label, row.key, nullptr, value);
   }
}

template <const char *Name>
void PassSetText(ZestroOffline *handle, MsgList **messages, const char *label, const char *value)
{
   if (PassLabel(label, messages)) {
      ConfigOps_SetStringOrRemove(Ops(handle), label, Name, nullptr, value);
   }
}

const char kAllowedDevices[] = "allowedDevices";
const char kCustomLabel[] = "customLabel";
const char kNetworkName[] = "networkName";
const char kExternalId[] = "externalId";

void PassSetPresent(ZestroOffline *handle, MsgList **messages, const char *label, bool present)
{
   if (PassLabel(label, messages)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, "present", false, present);
   }
}

void PassSetPciSlot(ZestroOffline *handle, MsgList **messages, const char *label, int32_t slot)
{
   if (PassLabel(label, messages) && CheckPciSlot(messages, slot, label)) {
      ConfigOps_SetIntOrRemove(Ops(handle), label, "pciSlotNumber", -1, slot);
   }
}

void PassSetNumaNode(ZestroOffline *handle, MsgList **messages, const char *label, int32_t node)
{
   if (PassLabel(label, messages)) {
      ZestroOfflineSetNumaNode(handle, messages, label, node, true);
   }
}

void PassSetVirtualDev(ZestroOffline *handle, MsgList **messages, const char *label, int32_t dev)
{
   if (PassLabel(label, messages)) {
      Zestro_ConfigSetEnum(Ops(handle), label, "virtualDev", kPassthruDevs, dev);
   }
}

void PassSetOpaque(ZestroOffline *handle, MsgList **messages, const char *label, const char *id,
                   const char *type)
{
   if (PassLabel(label, messages)) {
      ConfigOps_SetStringOrRemove(Ops(handle), label, "opaqueNetwork.id", nullptr, id);
      ConfigOps_SetStringOrRemove(Ops(handle), label, "opaqueNetwork.type", nullptr, type);
   }
}

void PassSetDvs(ZestroOffline *handle, MsgList **messages, const char *label, const char *sw,
                const char *port, const char *portgroup, int32_t connection)
{
   if (!PassLabel(label, messages)) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   ConfigOps_SetStringOrRemove(ops, label, "dvs.switchId", nullptr, sw);
   ConfigOps_SetStringOrRemove(ops, label, "dvs.portId", nullptr, port);
   ConfigOps_SetStringOrRemove(ops, label, "dvs.portgroupId", nullptr, portgroup);
   ConfigOps_SetIntOrRemove(ops, label, "dvs.connectionId", 0, connection);
}

void PassSetAllowMtu(ZestroOffline *handle, MsgList **messages, const char *label, bool allow)
{
   if (PassLabel(label, messages)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, "allowMTUChange", false, allow);
   }
}

void PassSetVmiop(ZestroOffline *handle, MsgList **messages, const char *label, const char *vgpu)
{
   if (!PassLabel(label, messages)) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   ops->SetString(ops, "vmiop", Key(label, "virtualDev").c_str());
   ConfigOps_SetStringOrRemove(ops, label, "vgpu", nullptr, vgpu);
}

void PassSetDvxClass(ZestroOffline *handle, MsgList **messages, const char *label,
                     const char *deviceClass)
{
   if (!PassLabel(label, messages)) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   ConfigOps_SetStringOrRemove(ops, label, "dvx.deviceClass", nullptr, deviceClass);
   Zestro_ConfigSetEnum(ops, label, "virtualDev", kPassthruDevs, kDevDvx);
}

void PassSetDvxOption(ZestroOffline *handle, MsgList **messages, const char *label,
                      const char *key, const char *value)
{
   bool ok = PassLabel(label, messages);
   /* The caller's text becomes part of a key name. */
   if (!ZestroOfflineIsKeyWord(key)) {
      Zestro_ErrorInvalidArgument(messages);
      ok = false;
   }
   if (ok) {
      std::string group = std::string(label) + ".dvx.config";
      ConfigOps_SetStringOrRemove(Ops(handle), group.c_str(), key, nullptr, value);
   }
}

void PassPurgeDvxOptions(ZestroOffline *handle, MsgList **messages, const char *label)
{
   if (PassLabel(label, messages)) {
      ConfigOps_RemoveGroup(Ops(handle), (std::string(label) + ".dvx.config").c_str());
   }
}

void PassSetDeviceGroup(ZestroOffline *handle, MsgList **messages, const char *label,
                        const char *group, int32_t sequence)
{
   if (!PassLabel(label, messages)) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   std::string key = Key(label, "group");
   if (group != nullptr && group[0] != '\0') {
      ops->SetString(ops, (std::string(group) + ":" + std::to_string(sequence)).c_str(),
                     key.c_str());
   } else {
      ops->Unset(ops, key.c_str());
   }
}

void PassSetAddressType(ZestroOffline *handle, MsgList **messages, const char *label,
                        int32_t type, const char *address)
{
   bool ok = PassLabel(label, messages);
   if ((type == kAddrStatic || type == kAddrKettrin) && (address == nullptr || address[0] == '\0')) {
      MsgList_Append(messages, MSGID(pciPassthruNic.addressNotPresent)
                     "Passthrough NIC with address type %d does not have a MAC address.", type);
      ok = false;
   }
   if (!ok) {
      return;
   }
   ConfigOps *ops = Ops(handle);
   Zestro_ConfigSetEnum(ops, label, "MACAddressType", kAddressTypes, type);
   if (type == kAddrStatic) {
      ConfigOps_SetStringOrRemove(ops, label, "MACAddress", nullptr, address);
   } else if (type != kAddrNone) {
      ConfigOps_SetStringOrRemove(ops, label, "generatedMACAddress", nullptr, address);
   }
}

void PassSetFptHotplug(ZestroOffline *handle, MsgList **, bool enabled)
{
   ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, "pcipassthru.fptHotplug", false, enabled);
}

void PassPurge(ZestroOffline *handle, MsgList **messages, const char *label)
{
   if (PassLabel(label, messages)) {
      ConfigOps_RemoveGroup(Ops(handle), label);
   }
}

/* The first bytes of text up to limit characters, never splitting one. */
char *CutUtf8(char *text, size_t limit)
{
   size_t bytes = 0;
   size_t characters = 0;
   while (text[bytes] != '\0' && characters < limit) {
      bytes++;
      while ((text[bytes] & 0xC0) == 0x80) {
         bytes++;
      }
      characters++;
   }
   text[bytes] = '\0';
   return text;
}

void ReadNetwork(ConfigOps *ops, const std::string &label, PCIPassthru_PCIPassthruInfo *info)
{
   info->pfId = Text(ops, label, "pfId");
   if (info->pfId == nullptr) {
      return;
   }
   info->dvsSwitchId = Text(ops, label, "dvs.switchId");
   info->dvsPortId = Text(ops, label, "dvs.portId");
   info->dvsPortgroupId = Text(ops, label, "dvs.portgroupId");
   info->networkName = Text(ops, label, "networkName");
   info->dvsConnectionId = ops->GetInt(ops, 0, Key(label, "dvs.connectionId").c_str());
   info->opaqueNetworkId = Text(ops, label, "opaqueNetwork.id");
   info->opaqueNetworkType = Text(ops, label, "opaqueNetwork.type");
   info->externalId = Text(ops, label, "externalId");
   info->allowMTUChange = ops->GetBool(ops, false, Key(label, "allowMTUChange").c_str());
   info->addressType =
      Zestro_ConfigGetEnum(ops, Key(label, "MACAddressType").c_str(), kAddressTypes);
   if (info->addressType == kAddrStatic) {
      info->address = Text(ops, label, "MACAddress");
   } else if (info->addressType != kAddrNone) {
      info->address = Text(ops, label, "generatedMACAddress");
   }
}

struct DvxOptions {
   std::string prefix;
   std::vector<PCIPassthru_DVXConfigOption> options;
};

void CollectDvxOption(const char *name, const char *value, bool, int, void *data)
{
   DvxOptions *d = static_cast<DvxOptions *>(data);
   if (strncasecmp(name, d->prefix.c_str(), d->prefix.size()) == 0 && name[d->prefix.size()] != '\0') {
      d->options.push_back(PCIPassthru_DVXConfigOption{
         Util_SafeStrdup(name + d->prefix.size()), value != nullptr ? Util_SafeStrdup(value) : nullptr});
   }
}

void ReadGroup(ConfigOps *ops, const std::string &label, PCIPassthru_PCIPassthruInfo *info)
{
   info->groupSequence = -1;
   char *group = Text(ops, label, "group");
   const char *colon = group != nullptr ? strrchr(group, ':') : nullptr;
   int32_t sequence;
   if (colon != nullptr && colon[1] != '\0' && StrUtil_StrToInt(&sequence, colon + 1)) {
      info->groupLabel = Util_SafeStrndup(group, colon - group);
      info->groupSequence = sequence;
   }
   free(group);
}

void PassQuery(ZestroOffline *handle, MsgList **, PCIPassthruFieldsShared *f)
{
   ConfigOps *ops = Ops(handle);
   std::vector<PCIPassthru_PCIPassthruInfo> found;
   for (uint32_t n = 0; n < kPassthrus; n++) {
      std::string label = "pciPassthru" + std::to_string(n);
      if (!ops->GetBool(ops, false, Key(label, "present").c_str())) {
         continue;
      }
      PCIPassthru_PCIPassthruInfo info = {};
      info.label = Util_SafeStrdup(label.c_str());
      info.pciSlotNumber = ops->GetInt(ops, -1, Key(label, "pciSlotNumber").c_str());
      info.numaNode = ops->GetInt(ops, -1, Key(label, "pxm").c_str());
      info.virtualDev = Zestro_ConfigGetEnum(ops, Key(label, "virtualDev").c_str(), kPassthruDevs);
      if (info.virtualDev == kDevPcie || info.virtualDev == kDevPci) {
         info.allowedDevices = Text(ops, label, "allowedDevices");
         if (info.allowedDevices != nullptr) {
            info.customLabel = Text(ops, label, "customLabel");
            info.assignedId = Text(ops, label, "assignedId");
         } else {
            info.id = Text(ops, label, "id");
            info.deviceId = Text(ops, label, "deviceId");
            info.systemId = Text(ops, label, "systemId");
            info.vendorId = Text(ops, label, "vendorId");
            ReadNetwork(ops, label, &info);
         }
      } else if (info.virtualDev == kDevVmiop) {
         info.pluginInterface = Text(ops, label, "virtualDev");
         info.vgpu = Text(ops, label, "vgpu");
         if (info.vgpu != nullptr) {
            CutUtf8(info.vgpu, kVgpuMax);
            info.vgpuFramebufferSizeMB = ops->GetInt(ops, 0, Key(label, "fbSizeMB").c_str());
         }
      } else if (info.virtualDev == kDevDvx) {
         info.deviceClass = Text(ops, label, "dvx.deviceClass");
         ReadNetwork(ops, label, &info);
         DvxOptions options;
         options.prefix = label + ".dvx.config.";
         ops->Iterate(ops, CollectDvxOption, &options, false);
         StoreArray(options.options, &info.dvxConfigOptions, &info.dvxConfigOptionsCount);
      }
      ReadGroup(ops, label, &info);
      found.push_back(info);
   }
   StoreArray(found, &f->perDevice, &f->perDeviceCount);
   f->fptHotplug = ops->GetBool(ops, false, "pciPassthru.fptHotplug");
}

}  // namespace

extern "C" void ZestroOfflineRegisterPCIBridge(void)
{
   ZestroOfflineImplPCIBridgeTable &t = ZestroOfflineImplPCIBridge;
   t.Query = BridgeQuery;
   t.Purge = BridgePurge;
   t.SetDeviceType = BridgeSetDeviceType;
   t.SetFunctions = BridgeSetFunctions;
   t.SetPciSlotNumber = BridgeSetPciSlot;
   t.SetPresent = BridgeSetPresent;
}

extern "C" void ZestroOfflineRegisterQAT(void)
{
   ZestroOfflineImplQATTable &t = ZestroOfflineImplQAT;
   t.Query = QatQuery;
   t.Purge = QatPurge;
   t.SetCapabilities = QatSetCapabilities;
   t.SetDeviceType = QatSetDeviceType;
   t.SetNumaNode = QatSetNumaNode;
   t.SetPciSlotNumber = QatSetPciSlot;
   t.SetPresent = QatSetPresent;
}

extern "C" void ZestroOfflineRegisterKESTIL(void)
{
   ZestroOfflineImplKESTILTable &t = ZestroOfflineImplKESTIL;
   t.Query = KestilQuery;
   t.SetFiltering = KestilSetFiltering;
   t.SetID = KestilSetId;
   t.SetNumaNode = KestilSetNumaNode;
   t.SetPciSlotNumber = KestilSetPciSlot;
   t.SetPresent = KestilSetPresent;
   t.SetUnrestricted = KestilSetUnrestricted;
}

extern "C" void ZestroOfflineRegisterPCIPassthru(void)
{
   ZestroOfflineImplPCIPassthruTable &t = ZestroOfflineImplPCIPassthru;
   t.Query = PassQuery;
   t.Purge = PassPurge;
   t.PurgeDVXConfigOptions = PassPurgeDvxOptions;
   t.SetAddressType = PassSetAddressType;
   t.SetAllowMTUChange = PassSetAllowMtu;
   t.SetAllowedDevices = PassSetText<kAllowedDevices>;
   t.SetCustomLabel = PassSetText<kCustomLabel>;
   t.SetDVXClass = PassSetDvxClass;
   t.SetDVXConfigOption = PassSetDvxOption;
   t.SetDeviceGroup = PassSetDeviceGroup;
   t.SetDeviceId = PassSetId<3>;
   t.SetDvsTypeBacking = PassSetDvs;
   t.SetExternalId = PassSetText<kExternalId>;
   t.SetFPTHotplugEnabled = PassSetFptHotplug;
   t.SetId = PassSetId<0>;
   t.SetNetworkName = PassSetText<kNetworkName>;
   t.SetNumaNode = PassSetNumaNode;
   t.SetOpaqueNetworkBacking = PassSetOpaque;
   t.SetPciSlotNumber = PassSetPciSlot;
   t.SetPfId = PassSetId<1>;
   t.SetPresent = PassSetPresent;
   t.SetSystemId = PassSetId<4>;
   t.SetVendorId = PassSetId<2>;
   t.SetVirtualDev = PassSetVirtualDev;
   t.SetVmiop = PassSetVmiop;
}
