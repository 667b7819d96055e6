/*
 * The storage controller back ends: SCSI, SATA and NVME host bus adapters
 * of a powered-off VM, one design in three members.  A controller label is
 * the adapter name and a bus from 0 to 3 without leading zeros (scsi0); its
 * keys are <label>.<name>, and a device under it is <label>:<unit>.
 *
 * It runs only inside the generated entry points, with the handle's lock
 * held.  A refused label writes nothing; value checks report even after a
 * refused label.  FindFirstFree answers through a message, also when it
 * found a free unit.  Only the controller's own keys ("<label>.") move or
 * go with Move and Purge: an attached device's keys ("<label>:") stay.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "deviceName/deviceName.h"
#include "core/safeAlloc.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineInt.h"

namespace {

const uint32_t kMaxBus = 3;
const uint32_t kScsiControllerUnit = 7;

const ZestroEnumName kScsiTypes[] = {
   {"buslogic", 0}, {"lsilogic", 1},    {"lsisas1068", 2}, {"pvscsi", 3},
   {"tqxlsilogic", 4}, {"tqxbuslogic", 5}, {nullptr, -1},
};
const ZestroEnumName kScsiBusTypes[] = {
   {nullptr, 0}, {"none", 0}, {"physical", 1}, {"virtual", 2}, {nullptr, -1}};
const ZestroEnumName kSataTypes[] = {{"ahci", 0}, {nullptr, -1}};
const ZestroEnumName kNvmeTypes[] = {{"nvme", 0}, {nullptr, -1}};
const ZestroEnumName kNvmeBusTypes[] = {
   {nullptr, 0}, {"none", 0}, {"physical", 1}, {nullptr, -1}};

struct Kind {
   const char *adapter;
   uint32_t flags;
   const ZestroEnumName *types;
   const ZestroEnumName *busTypes;   /* NULL: no bus type */
   const char *maxKey;
   int32_t minDevices;
   int32_t maxDevices;
   bool skipsControllerUnit;
};

const Kind kScsi = {"scsi", DEVICENAME_KIND_SCSI, kScsiTypes, kScsiBusTypes, "maxTargets", 16,
                    255, true};
const Kind kSata = {"sata", DEVICENAME_KIND_SATA, kSataTypes, nullptr, "numPorts", 1, 30, false};
const Kind kNvme = {"nvme", DEVICENAME_KIND_NVME, kNvmeTypes, kNvmeBusTypes, "numNamespaces", 1,
                    64, false};

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

std::string Key(const char *label, const char *name)
{
   return std::string(label) + "." + name;
}

std::string AdapterLabel(const Kind &kind, uint32_t bus)
{
   return std::string(kind.adapter) + std::to_string(bus);
}

/* <adapter><bus> of this kind, written without leading zeros. */
bool ControllerIsValid(const Kind &kind, const char *label)
{
   DeviceNameAdapter adapter;
   if (label == nullptr || !DeviceName_ParseAdapter(label, &adapter) ||
       (adapter.flags & DEVICENAME_KIND_MASK) != kind.flags || adapter.bus > kMaxBus) {
      return false;
   }
   return strcasecmp(label, AdapterLabel(kind, adapter.bus).c_str()) == 0;
}

bool CheckController(const Kind &kind, MsgList **messages, const char *label)
{
   if (ControllerIsValid(kind, label)) {
      return true;
   }
   Zestro_ErrorInvalidDeviceLabel(messages, label != nullptr ? label : "");
   return false;
}

bool Present(ConfigOps *ops, const std::string &label)
{
   return ops->GetBool(ops, false, (label + ".present").c_str());
}

bool CheckPresent(ConfigOps *ops, MsgList **messages, const char *label)
{
   if (Present(ops, label)) {
      return true;
   }
   Zestro_ErrorDoesNotExist(messages, label);
   return false;
}

/* The count a missing maximum key gives: a pvscsi controller from virtual
 * hardware version 14 on carries 65 targets. */
int32_t DefaultMaxDevices(const Kind &kind, ConfigOps *ops, const char *label)
{
   if (&kind != &kScsi) {
      return kind.maxDevices;
   }
   char *type = ops->GetString(ops, nullptr, Key(label, "virtualDev").c_str());
   bool pvscsi = type != nullptr && strcasecmp(type, "pvscsi") == 0;
   free(type);
   return pvscsi && ops->GetInt(ops, 1, "virtualHW.version") >= 14 ? 65 : kind.minDevices;
}

/* ---- Methods shared by the three ---- */

template <const Kind &K>
void SetPresent(ZestroOffline *handle, MsgList **messages, const char *label, bool present)
{
   if (CheckController(K, messages, label)) {
      ConfigOps_SetBoolOrRemove(Ops(handle), label, "present", false, present);
   }
}

template <const Kind &K>
void SetType(ZestroOffline *handle, MsgList **messages, const char *label, int32_t type)
{
   if (CheckController(K, messages, label)) {
      Zestro_ConfigSetEnum(Ops(handle), label, "virtualDev", K.types, type);
   }
}

template <const Kind &K>
void SetBusType(ZestroOffline *handle, MsgList **messages, const char *label, int32_t busType)
{
   if (CheckController(K, messages, label)) {
      Zestro_ConfigSetEnum(Ops(handle), label, "sharedBus", K.busTypes, busType);
   }
}

template <const Kind &K>
void SetPciSlotNumber(ZestroOffline *handle, MsgList **messages, const char *label,
                      int32_t slot)
{
   bool valid = CheckController(K, messages, label);
   if (slot < -1) {
      Zestro_ErrorInvalidPciSlot(messages, slot, label != nullptr ? label : "");
      return;
   }
   if (valid) {
      ConfigOps_SetIntOrRemove(Ops(handle), label, "pciSlotNumber", -1, slot);
   }
}

template <const Kind &K>
void SetNumaNode(ZestroOffline *handle, MsgList **messages, const char *label, int32_t node)
{
   bool valid = CheckController(K, messages, label);
   ZestroOfflineSetNumaNode(handle, messages, label != nullptr ? label : "", node, valid);
}

template <const Kind &K>
void SetMaxDevices(ZestroOffline *handle, MsgList **messages, const char *label, int32_t count)
{
   bool valid = CheckController(K, messages, label);
   if (count < K.minDevices || count > K.maxDevices) {
      Zestro_ErrorInvalidMaxDevices(messages, count, label != nullptr ? label : "");
      return;
   }
   if (valid) {
      ConfigOps *ops = Ops(handle);
      ConfigOps_SetIntOrRemove(ops, label, K.maxKey, DefaultMaxDevices(K, ops, label), count);
   }
}

template <const Kind &K>
void Purge(ZestroOffline *handle, MsgList **messages, const char *label)
{
   if (CheckController(K, messages, label)) {
      ConfigOps_RemoveGroup(Ops(handle), label);
   }
}

template <const Kind &K>
void IsPresent(ZestroOffline *handle, MsgList **messages, const char *label)
{
   if (CheckController(K, messages, label)) {
      CheckPresent(Ops(handle), messages, label);
   }
}

template <const Kind &K>
void IsChildPresent(ZestroOffline *handle, MsgList **messages, const char *label)
{
   DeviceNameDevice device;
   const char *colon = label != nullptr ? strchr(label, ':') : nullptr;
   bool valid = colon != nullptr && DeviceName_Parse(label, &device) &&
                ControllerIsValid(K, std::string(label, colon - label).c_str()) &&
                strcmp(colon + 1, std::to_string(device.unit).c_str()) == 0 &&
                !(K.skipsControllerUnit && device.unit == kScsiControllerUnit);
   if (!valid) {
      Zestro_ErrorInvalidDeviceLabel(messages, label != nullptr ? label : "");
      return;
   }
   CheckPresent(Ops(handle), messages, label);
}

/* The first unit whose present flag is wanted, or -1; FALSE when the label
 * or the controller was refused. */
template <const Kind &K>
bool SearchUnits(ZestroOffline *handle, MsgList **messages, const char *label, bool wanted,
                 int64_t *unit)
{
   ConfigOps *ops = Ops(handle);
   if (!CheckController(K, messages, label) || !CheckPresent(ops, messages, label)) {
      return false;
   }
   uint32_t count = DeviceName_GetMaxUnits(ops, label);
   *unit = -1;
   for (uint32_t u = 0; u < count; u++) {
      if (K.skipsControllerUnit && u == kScsiControllerUnit) {
         continue;
      }
      std::string device = std::string(label) + ":" + std::to_string(u);
      if (Present(ops, device) == wanted) {
         *unit = u;
         break;
      }
   }
   return true;
}

template <const Kind &K>
void FindFirstFree(ZestroOffline *handle, MsgList **messages, const char *label)
{
   int64_t unit;
   if (!SearchUnits<K>(handle, messages, label, false, &unit)) {
      return;
   }
   std::string device = unit >= 0 ? std::string(label) + ":" + std::to_string(unit) : "invalid";
   MsgList_Append(messages, MSGID(zestro.findFirstFree) "Search results are: %d %s.",
                  unit >= 0 ? 1 : 0, device.c_str());
}

template <const Kind &K>
void HasNoDevice(ZestroOffline *handle, MsgList **messages, const char *label)
{
   int64_t unit;
   if (SearchUnits<K>(handle, messages, label, true, &unit) && unit >= 0) {
      MsgList_Append(messages, MSGID(zestro.hbaHasDevice)
                     "Device controller has a device attached to it.");
   }
}

template <const Kind &K>
void MoveDevice(ZestroOffline *handle, MsgList **messages, const char *from, const char *to)
{
   ConfigOps *ops = Ops(handle);
   bool fromOk = CheckController(K, messages, from) && CheckPresent(ops, messages, from);
   if (!CheckController(K, messages, to)) {
      return;
   }
   if (Present(ops, to)) {
      Zestro_ErrorAlreadyExists(messages, to);
      return;
   }
   if (fromOk) {
      ZestroOfflineMoveDevice(handle, from, to, Purge<K>, messages);
   }
}

/* ---- Queries ---- */

template <typename Info>
void Store(std::vector<Info> &from, Info **array, uint64_t *count)
{
   *count = from.size();
   *array = nullptr;
   if (!from.empty()) {
      *array = static_cast<Info *>(Util_SafeCalloc(from.size(), sizeof(Info)));
      memcpy(*array, from.data(), from.size() * sizeof(Info));
   }
}

/* Every present controller of the kind, bus 0 to 3, through fill. */
template <typename Info, typename Fill>
std::vector<Info> ListControllers(const Kind &kind, ConfigOps *ops, Fill fill)
{
   std::vector<Info> out;
   for (uint32_t bus = 0; bus <= kMaxBus; bus++) {
      std::string label = AdapterLabel(kind, bus);
      if (!Present(ops, label)) {
         continue;
      }
      ConfigOps *view = ConfigOps_CreatePrefixed(ops, "%s.", label.c_str());
      Info info;
      memset(&info, 0, sizeof info);
      info.label = Util_SafeStrdup(label.c_str());
      info.hbaType = Zestro_ConfigGetEnum(view, "virtualDev", kind.types);
      info.maxDevices = (int32_t)DeviceName_GetMaxUnits(ops, label.c_str());
      info.pciSlotNumber = view->GetInt(view, -1, "pciSlotNumber");
      fill(view, info);
      ConfigOps_Free(view);
      out.push_back(info);
   }
   return out;
}

void QuerySCSI(ZestroOffline *handle, MsgList **, SCSIFieldsShared *fields)
{
   ConfigOps *ops = Ops(handle);
   fields->wwnNode = ops->GetString(ops, nullptr, "wwn.node");
   fields->wwnPort = ops->GetString(ops, nullptr, "wwn.port");
   fields->wwnType = ops->GetString(ops, nullptr, "wwn.type");
   fields->wwnEnabled = ops->GetBool(ops, false, "wwn.enabled");
   std::vector<SCSI_ScsiHbaInfo> list =
      ListControllers<SCSI_ScsiHbaInfo>(kScsi, ops, [](ConfigOps *view, SCSI_ScsiHbaInfo &info) {
         info.busType = Zestro_ConfigGetEnum(view, "sharedBus", kScsiBusTypes);
         info.numaNode = view->GetInt(view, -1, "pxm");
      });
   Store(list, &fields->perHBA, &fields->perHBACount);
}

void QuerySATA(ZestroOffline *handle, MsgList **, SATAFieldsShared *fields)
{
   std::vector<SATA_SataHbaInfo> list = ListControllers<SATA_SataHbaInfo>(
      kSata, Ops(handle),
      [](ConfigOps *view, SATA_SataHbaInfo &info) { info.numaNode = view->GetInt(view, -1, "pxm"); });
   Store(list, &fields->perHBA, &fields->perHBACount);
}

void QueryNVME(ZestroOffline *handle, MsgList **, NVMEFieldsShared *fields)
{
   std::vector<NVME_NvmeHbaInfo> list =
      ListControllers<NVME_NvmeHbaInfo>(kNvme, Ops(handle), [](ConfigOps *view, NVME_NvmeHbaInfo &info) {
         info.busType = Zestro_ConfigGetEnum(view, "sharedBus", kNvmeBusTypes);
      });
   Store(list, &fields->perHBA, &fields->perHBACount);
}

/* ---- SCSI's VM-wide WWN keys ---- */

void SetWwnEnabled(ZestroOffline *handle, MsgList **, bool enabled)
{
   ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, "wwn.enabled", false, enabled);
}

template <const char *Name>
void SetWwnText(ZestroOffline *handle, MsgList **, const char *value)
{
   ConfigOps_SetStringOrRemove(Ops(handle), "wwn", Name, nullptr, value);
}

const char kNode[] = "node";
const char kPort[] = "port";
const char kType[] = "type";

/* The methods every member has. */
template <typename Table, const Kind &K>
void RegisterCommon(Table &table)
{
   table.SetPresent = SetPresent<K>;
   table.SetType = SetType<K>;
   table.SetPciSlotNumber = SetPciSlotNumber<K>;
   table.SetMaxDevices = SetMaxDevices<K>;
   table.Purge = Purge<K>;
   table.IsChildPresent = IsChildPresent<K>;
   table.FindFirstFree = FindFirstFree<K>;
   table.MoveDevice = MoveDevice<K>;
}

}  // namespace

extern "C" void ZestroOfflineRegisterSCSI(void)
{
   ZestroOfflineImplSCSITable &table = ZestroOfflineImplSCSI;
   RegisterCommon<ZestroOfflineImplSCSITable, kScsi>(table);
   table.Query = QuerySCSI;
   table.SetBusType = SetBusType<kScsi>;
   table.SetNumaNode = SetNumaNode<kScsi>;
   table.IsPresent = IsPresent<kScsi>;
   table.HasNoDevice = HasNoDevice<kScsi>;
   table.SetWwnEnabled = SetWwnEnabled;
   table.SetWwnNode = SetWwnText<kNode>;
   table.SetWwnPort = SetWwnText<kPort>;
   table.SetWwnType = SetWwnText<kType>;
}

extern "C" void ZestroOfflineRegisterSATA(void)
{
   ZestroOfflineImplSATATable &table = ZestroOfflineImplSATA;
   RegisterCommon<ZestroOfflineImplSATATable, kSata>(table);
   table.Query = QuerySATA;
   table.SetNumaNode = SetNumaNode<kSata>;
   table.IsPresent = IsPresent<kSata>;
   table.HasNoDevice = HasNoDevice<kSata>;
}

extern "C" void ZestroOfflineRegisterNVME(void)
{
   ZestroOfflineImplNVMETable &table = ZestroOfflineImplNVME;
   RegisterCommon<ZestroOfflineImplNVMETable, kNvme>(table);
   table.Query = QueryNVME;
   table.SetBusType = SetBusType<kNvme>;
}
