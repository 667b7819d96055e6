/*
 * The Chipset back end: processors, memory, platform switches and CPUID
 * register masks of a powered-off VM, read from and written to its
 * configuration.
 *
 * It runs only inside the generated entry points, with the handle's lock
 * held, and never opens, locks or writes the file itself.  Every setter
 * checks before it writes, so a refused value changes nothing; every write
 * is a set-or-remove against the default that the query assumes for a
 * missing key, so the file holds only settings that depart from it.
 */
#include <stdio.h>
#include <stdlib.h>

#include <iterator>
#include <string>
#include <utility>

#include "cpuidInfo/cpuidMask.h"
#include "hwversion/hwversion.h"
#include "log/log.h"
#include "zestro/zestroEnum.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOffline/zestroOfflineInt.h"

namespace {

typedef ChipsetFieldsShared Fields;
typedef ZestroOfflineImplChipsetTable Table;

/* ---- Keys ---- */

const char kVcpus[] = "numvcpus";
const char kCoresPerSocket[] = "cpuid.coresPerSocket";
const char kCoresPerSocketAuto[] = "cpuid.coresPerSocket.auto";
const char kCoresPerSocketCookie[] = "cpuid.coresPerSocket.cookie";
const char kMotherboardLayout[] = "chipset.motherboardLayout";
const char kLePubKeyHash[] = "sgx.flc.lePubKeyHash";

/* Switches: all default FALSE; those without a setter slot are switched on
 * other platforms only. */
struct BoolKey {
   const char *key;
   bool Fields::*field;
   void (*Table::*setter)(ZestroOffline *, MsgList **, bool);
};

const BoolKey kBoolKeys[] = {
   {"ich7m.present", &Fields::ich7mPresent, &Table::SetIch7mPresent},
   {"smc.present", &Fields::smcPresent, &Table::SetSmcPresent},
   {"vcpu.hotadd", &Fields::vcpuHotAdd, &Table::SetVCPUHotAdd},
   {"vcpu.hotremove", &Fields::vcpuHotRemove, &Table::SetVCPUHotRemove},
   {"vpmc.enable", &Fields::virtualizedPMC, &Table::SetVirtualizedPMC},
   {"vhv.enable", &Fields::virtualizedHV, &Table::SetVirtualizedHV},
   {"chipset.onlineStandby", &Fields::onlineStandby, &Table::SetOnlineStandby},
   {"mem.hotadd", &Fields::memoryHotAdd, &Table::SetMemHotAdd},
   {"mem.hotremove", &Fields::memoryHotRemove, &Table::SetMemHotRemove},
   {"sgx.attestation.required", &Fields::sgxAttestationRequired, nullptr},
   {"sev.enable", &Fields::sevEnabled, nullptr},
   {"sev.snp", &Fields::sevSnpEnabled, nullptr},
   {"tdx.enable", &Fields::tdxEnabled, nullptr},
};

/* ---- Value checks ---- */

bool ValidVcpus(int32_t value)
{
   return (uint32_t)value - 1 < HWVersion_AbsoluteMaxVCPUs();
}

/* Any positive multiple of 4: what the hardware version allows is checked
 * at power-on, not here.  Negative sizes are refused: they would read back
 * as sizes above every hardware limit. */
bool ValidMemory(int32_t value)
{
   return value > 0 && value % 4 == 0;
}

bool ValidGrowMultiplier(int32_t value)
{
   return (uint32_t)value - 1 < 1000;
}

bool ValidGranuleSize(int32_t value)
{
   return value == 0 || (value >= 4 && value <= 4096 && (value & (value - 1)) == 0);
}

bool ValidCoresPerSocket(int32_t value)
{
   return value >= 0;
}

bool ValidSmt(int32_t value)
{
   return (uint32_t)value - 1 < 2;
}

#define INVALID_NUM_VCPUS MSGID(pAndM.invalidNumVcpus) "Number of virtual CPUs (%d) is invalid."
#define INVALID_GROW_MULTIPLIER \
   MSGID(pAndM.invalidMemGrowMultiplier) "Maximum memory growth multiplier (%d) is invalid."
#define INVALID_GRANULE_SIZE MSGID(pAndM.invalidMemGranuleSize) "Memory granule size (%d) is invalid."
#define INVALID_REGISTER_VALUE MSGID(pAndM.invalidRegisterValue) "CPUID register value (%s) is invalid."

/* Numbers: the query's read default is also the setter's default. */
typedef ZestroOfflineIntKey<Fields, Table> IntKey;

const IntKey kIntKeys[] = {
   {kVcpus, 1, &Fields::vcpuCount, &Table::SetVCpuCount, ValidVcpus, INVALID_NUM_VCPUS},
   {"memsize", 32, &Fields::memorySize, &Table::SetMemSize, ValidMemory,
    MSGID(pAndM.invalidMemSize) "Memory (RAM) size (%d) is invalid."},
   {"memory.maxsize", 0, &Fields::memoryMaxSize, &Table::SetMemMaxSize, ValidMemory,
    MSGID(pAndM.invalidMemMaxSize) "Maximum memory (RAM) size (%d) is invalid."},
   {"memory.maxgrow", 16, &Fields::memoryMaxGrowMultiplier, &Table::SetMemGrowMultiplier,
    ValidGrowMultiplier, INVALID_GROW_MULTIPLIER},
   {"memory.gransize", 0, &Fields::memoryGranuleSize, &Table::SetMemGranuleSize,
    ValidGranuleSize, INVALID_GRANULE_SIZE},
   {"sgx.epcSize", 0, &Fields::epcSize, nullptr, nullptr, nullptr},
   {"sgx.flc.mode", 2, &Fields::flcMode, nullptr, nullptr, nullptr},
   {"cpuid.numSMT", 1, &Fields::simultaneousThreads, &Table::SetSimultaneousThreads, ValidSmt,
    MSGID(smt.invalidNumSMT) "SMT (%1$d) is invalid."},
   {kCoresPerSocket, 0, nullptr, &Table::SetCoresPerSocket, ValidCoresPerSocket,
    MSGID(pAndM.invalidCoresPerSocket) "Cores-per-socket attribute (%d) is invalid."},
};

const ZestroEnumName kMotherboardLayouts[] = {
   {"i440bx", 0},
   {"acpi", 1},
   {nullptr, -1},
};

/* CPUID register classes (leaves) and targets (registers), by value. */
const ZestroEnumName kRegisterLeaves[] = {
   {"cpuid.0", 0}, {"cpuid.1", 1}, {"cpuid.80000000", 2}, {"cpuid.80000001", 3},
   {"cpuid.80000008", 4}, {nullptr, -1},
};
const ZestroEnumName kRegisterTargets[] = {
   {"eax", 0}, {"ebx", 1}, {"ecx", 2}, {"edx", 3},
   {"eax.amd", 4}, {"ebx.amd", 5}, {"ecx.amd", 6}, {"edx.amd", 7}, {nullptr, -1},
};
const int32_t kFirstAmdTarget = 4;

/* The record's groups and members in the order of the two tables above. */
Chipset_RegisterInfo Fields::*const kLeafGroups[] = {
   &Fields::cpuID0, &Fields::cpuID1, &Fields::cpuID80, &Fields::cpuID81, &Fields::cpuID88,
};
char *Chipset_RegisterInfo::*const kTargetMembers[] = {
   &Chipset_RegisterInfo::eax,     &Chipset_RegisterInfo::ebx,     &Chipset_RegisterInfo::ecx,
   &Chipset_RegisterInfo::edx,     &Chipset_RegisterInfo::eax_amd, &Chipset_RegisterInfo::ebx_amd,
   &Chipset_RegisterInfo::ecx_amd, &Chipset_RegisterInfo::edx_amd,
};

/* A mask text, or, for a register that is not one of the ".amd" ones, a
 * text that scans as a hexadecimal number. */
bool ValidRegisterValue(const char *text, bool amd)
{
   if (CPUID_IsValidMaskString(text)) {
      return true;
   }
   unsigned int number;
   return !amd && sscanf(text, "%x", &number) == 1;
}

ConfigOps *Ops(ZestroOffline *handle)
{
   return ZestroOfflineGetConfigOps(handle);
}

/* ---- Query ---- */

/* Cores per socket, automatic or fixed. */
void ReadCoresPerSocket(ZestroOffline *handle, ConfigOps *ops, Fields *fields)
{
   int32_t cores = ops->GetInt(ops, 0, kCoresPerSocket);
   if (!ZestroOffline_IsOptionEnabled(handle, kCoresPerSocketAuto)) {
      fields->vcpuAutoCoresPerSocket = false;
      fields->vcpuCoresPerSocket = cores > 0 ? cores : 1;
      return;
   }
   fields->vcpuAutoCoresPerSocket = cores == 0;
   fields->vcpuCoresPerSocket = cores;
   if (!fields->vcpuAutoCoresPerSocket) {
      return;
   }
   /* A suspended VM keeps the layout it was started with. */
   char *state = ZestroOfflineFindSuspendState(handle, ops);
   if (state == nullptr) {
      return;
   }
   free(state);
   fields->vcpuCoresPerSocket = ops->GetInt(ops, 0, kCoresPerSocketCookie);
   if (fields->vcpuCoresPerSocket == 0) {
      Warning("The VM lost its coresPerSocket cookie.\n");
   }
}

void ReadMotherboardLayout(ConfigOps *ops, MsgList **messages, Fields *fields)
{
   char *word = ops->GetString(ops, nullptr, kMotherboardLayout);
   const ZestroEnumName *row = word != nullptr ? Zestro_EnumFromName(word, kMotherboardLayouts)
                                              : &kMotherboardLayouts[0];
   if (row == nullptr) {
      MsgList_Append(messages, MSGID(pAndM.invalidMotherboardLayout)
                     "Motherboard Layout (%s) is invalid.", word);
      row = &kMotherboardLayouts[0];
   }
   fields->motherboardLayout = row->value;
   free(word);
}

void ReadRegisters(ConfigOps *ops, MsgList **messages, Fields *fields)
{
   for (const ZestroEnumName *leaf = kRegisterLeaves; leaf->name != nullptr; leaf++) {
      Chipset_RegisterInfo &group = fields->*kLeafGroups[leaf->value];
      for (const ZestroEnumName *target = kRegisterTargets; target->name != nullptr; target++) {
         std::string key = std::string(leaf->name) + "." + target->name;
         char *text = ops->GetString(ops, nullptr, key.c_str());
         if (text != nullptr && text[0] == '\0') {
            free(text);
            text = nullptr;
         }
         if (text != nullptr && !ValidRegisterValue(text, target->value >= kFirstAmdTarget)) {
            MsgList_Append(messages, INVALID_REGISTER_VALUE, text);
         }
         group.*kTargetMembers[target->value] = text;
      }
   }
}

void Query(ZestroOffline *handle, MsgList **messages, Fields *fields)
{
   ConfigOps *ops = Ops(handle);
   for (const IntKey &row : kIntKeys) {
      if (row.field != nullptr) {
         fields->*row.field = ops->GetInt(ops, row.defaultValue, row.key);
      }
   }
   if (fields->vcpuCount > (int32_t)HWVersion_AbsoluteMaxVCPUs()) {
      MsgList_Append(messages, INVALID_NUM_VCPUS, fields->vcpuCount);
   }
   for (const BoolKey &row : kBoolKeys) {
      fields->*row.field = ops->GetBool(ops, false, row.key);
   }
   ReadCoresPerSocket(handle, ops, fields);
   fields->lePubKeyHash = ops->GetString(ops, nullptr, kLePubKeyHash);
   ReadMotherboardLayout(ops, messages, fields);
   ReadRegisters(ops, messages, fields);
   if (!ValidGrowMultiplier(fields->memoryMaxGrowMultiplier)) {
      MsgList_Append(messages, INVALID_GROW_MULTIPLIER, fields->memoryMaxGrowMultiplier);
   }
   if (!ValidGranuleSize(fields->memoryGranuleSize)) {
      MsgList_Append(messages, INVALID_GRANULE_SIZE, fields->memoryGranuleSize);
   }
}

/* ---- Setters ---- */

template <size_t I>
void SetBoolKey(ZestroOffline *handle, MsgList **, bool value)
{
   ConfigOps_SetBoolOrRemove(Ops(handle), nullptr, kBoolKeys[I].key, false, value);
}

template <size_t I>
void SetIntKey(ZestroOffline *handle, MsgList **messages, int32_t value)
{
   ZestroOfflineSetIntKey(handle, messages, kIntKeys[I], value);
}

void SetMotherboardLayout(ZestroOffline *handle, MsgList **, int32_t layout)
{
   const ZestroEnumName *row = Zestro_EnumFromValue(layout, kMotherboardLayouts);
   ConfigOps_SetStringOrRemove(Ops(handle), nullptr, kMotherboardLayout, nullptr,
                               row != nullptr ? row->name : nullptr);
}

void SetRegisterInfo(ZestroOffline *handle, MsgList **messages, int32_t registerClass,
                     int32_t registerTarget, const char *value)
{
   const ZestroEnumName *leaf = Zestro_EnumFromValue(registerClass, kRegisterLeaves);
   const ZestroEnumName *target = Zestro_EnumFromValue(registerTarget, kRegisterTargets);
   bool amd = registerTarget >= kFirstAmdTarget;
   if (leaf == nullptr) {
      MsgList_Append(messages, MSGID(pAndM.invalidRegisterClass)
                     "CPUID register class (%d) is invalid.", registerClass);
   }
   if (target == nullptr) {
      MsgList_Append(messages, MSGID(pAndM.invalidRegisterTarget)
                     "CPUID register target (%d) is invalid.", registerTarget);
      return;
   }
   if (value != nullptr && !ValidRegisterValue(value, amd)) {
      MsgList_Append(messages, INVALID_REGISTER_VALUE, value);
      return;
   }
   if (leaf == nullptr) {
      return;
   }
   ConfigOps_SetStringOrRemove(Ops(handle), leaf->name, target->name, nullptr, value);
}

template <size_t... I>
void RegisterBoolSetters(std::index_sequence<I...>)
{
   ((kBoolKeys[I].setter != nullptr
        ? (void)(ZestroOfflineImplChipset.*kBoolKeys[I].setter = SetBoolKey<I>)
        : (void)0),
    ...);
}

template <size_t... I>
void RegisterIntSetters(std::index_sequence<I...>)
{
   ((kIntKeys[I].setter != nullptr
        ? (void)(ZestroOfflineImplChipset.*kIntKeys[I].setter = SetIntKey<I>)
        : (void)0),
    ...);
}

}  // namespace

extern "C" void ZestroOfflineRegisterChipset(void)
{
   Table &table = ZestroOfflineImplChipset;
   table.Query = Query;
   RegisterBoolSetters(std::make_index_sequence<std::size(kBoolKeys)>());
   RegisterIntSetters(std::make_index_sequence<std::size(kIntKeys)>());
   table.SetMotherboardLayout = SetMotherboardLayout;
   table.SetRegisterInfo = SetRegisterInfo;
   table.SetEPCSize = ZestroOfflineNotOnThisPlatform<int32_t>;
   table.SetFLCMode = ZestroOfflineNotOnThisPlatform<int32_t>;
   table.SetLePubKeyHash = ZestroOfflineNotOnThisPlatform<const char *>;
   table.SetSGXAttestationRequired = ZestroOfflineNotOnThisPlatform<bool>;
   table.SetSevEnabled = ZestroOfflineNotOnThisPlatform<bool>;
   table.SetSevSnpEnabled = ZestroOfflineNotOnThisPlatform<bool>;
   table.SetTdxEnabled = ZestroOfflineNotOnThisPlatform<bool>;
}
