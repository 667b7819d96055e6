/*
 * The Nvme module: the NVME host bus adapters of a VM and the device
 * addresses under them: the listing, the setters of one adapter, Purge and
 * Move (powered off only), the presence tests and the free-address search.
 *
 * Its vocabularies are the generated ones of ZestroVocabularies.h, its rows
 * are built with the command table: the command rows (each with its argument
 * rows, in the order of the handler's values) and then the module row over
 * them, which the table takes as it is.  ModuleRow hands out a row of its
 * own, built on first use.
 */
#include "tolvik/devicePattern.h"
#include "tolvik/modules/modules.h"
#include "tolvik/storageControllers.h"
#include "zestroCpp/ZestroVocabularies.h"

namespace Nvme {
const Argument *ModuleRow();
}

namespace NVME {
void Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format);
void FindFirstFree(NRVManage::Cnx *cnx, const NRVManage::Variant &label,
                   const NRVManage::Variant &format);
}

namespace {

namespace Dev = ZestroCpp::Devices::NVME;
using NRVManage::Enum;
using NRVManage::Implement;
using NRVManage::QueryDeviceState;

void Render(toml::table &table, const NVMEFieldsShared &f)
{
   TableInsertShown(table, &f, ZestroCpp::Shown::NVME);
}

Argument BuildModuleRow()
{
   return MakeModule(
      "Nvme", "Setup NVME ports in the guest.",
      {
         MakeQueryCommand("query", "Query the state of the NVME HBA.", {FormatOption},
                          &NVME::Query),
         MakeCommand("Purge", "Remove the given NVME HBA and clean out the configuration.",
                     {StorageLabel()}, Implement<&Dev::Purge>),
         MakeCommand("Move", "Move the specified device from one location to another.",
                     StorageMoveArguments(), Implement<&Dev::MoveDevice>),
         MakeCommand("SetPresent", "Enable or disable the given NVME device.",
                     {StorageLabel(), StoragePositional("<enabled>", "Enable or disable.", false)},
                     Implement<&Dev::SetPresent>),
         MakeCommand("SetType", "Set the HBA type attribute of a NVME HBA.",
                     {StorageLabel(),
                      StoragePositional("<hbaType>", "type of HBA the specified NVME.", Enum(ZestroCpp::Vocabularies::NVME_HbaType, 0))},
                     Implement<&Dev::SetType>),
         MakeCommand("SetBusType", "Set the Bus type attribute of a NVME HBA.",
                     {StorageLabel(), StoragePositional("<busType>",
                                                        "type of bus for the specified NVME.",
                                                        Enum(ZestroCpp::Vocabularies::NVME_BusType, 0))},
                     Implement<&Dev::SetBusType>),
         MakeCommand("SetPciSlotNumber", "Set the PCI slot attribute of the specified NVME device.",
                     {StorageLabel(), StoragePciSlot()}, Implement<&Dev::SetPciSlotNumber>),
         MakeCommand("SetMaxDevices", kStorageMaxDevicesHelp,
                     {StorageLabel(), StorageMaxDevices()}, Implement<&Dev::SetMaxDevices>),
         MakeQueryCommand("IsChildPresent", "Determine if the specified child device is present.",
                          {StorageLabel(), FormatOption}, QueryDeviceState<&Dev::IsChildPresent>),
         MakeQueryCommand("FindFirstFree", "Find the first available device address.",
                          {StorageLabel(), FormatOption}, &NVME::FindFirstFree),
      });
}

} // namespace

void NVME::Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format)
{
   StorageQuery<Dev::Shared>(cnx, format, "No NVME device labels configured in the guest. ",
                             Render);
}

void NVME::FindFirstFree(NRVManage::Cnx *cnx, const NRVManage::Variant &label,
                         const NRVManage::Variant &format)
{
   StorageFindFirstFree(cnx, label, format, "No nvme device found.",
                        &Dev::FindFirstFree);
}

const Argument *Nvme::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(Nvme, 8);
