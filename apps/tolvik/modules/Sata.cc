/*
 * The Sata module: the SATA host bus adapters of a VM and the device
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

namespace Sata {
const Argument *ModuleRow();
}

namespace SATA {
void Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format);
void FindFirstFree(NRVManage::Cnx *cnx, const NRVManage::Variant &label,
                   const NRVManage::Variant &format);
}

namespace {

namespace Dev = ZestroCpp::Devices::SATA;
using NRVManage::Enum;
using NRVManage::Implement;
using NRVManage::QueryDeviceState;

void Render(toml::table &table, const SATAFieldsShared &f)
{
   TableInsertShown(table, &f, ZestroCpp::Shown::SATA);
}

Argument BuildModuleRow()
{
   return MakeModule(
      "Sata", "Setup SATA ports in the guest.",
      {
         MakeQueryCommand("query", "Query the state of the SATA HBA.", {FormatOption},
                          &SATA::Query),
         MakeCommand("Purge", "Remove the given SATA HBA and clean out the configuration.",
                     {StorageLabel()}, Implement<&Dev::Purge>),
         MakeCommand("Move", "Move the specified device from one location to another.",
                     StorageMoveArguments(), Implement<&Dev::MoveDevice>),
         MakeQueryCommand("FindFirstFree", "Find the first available device address.",
                          {StorageLabel(), FormatOption}, &SATA::FindFirstFree),
         MakeCommand("SetPresent", "Enable or disable the given SATA device.",
                     {StorageLabel(), StoragePositional("<enabled>", "Enable or disable.", false)},
                     Implement<&Dev::SetPresent>),
         MakeCommand("SetType", "Set the HBA type attribute of a SATA HBA.",
                     {StorageLabel(),
                      StoragePositional("<hbaType>", "type of HBA the specified SATA.", Enum(ZestroCpp::Vocabularies::SATA_HbaType, 0))},
                     Implement<&Dev::SetType>),
         MakeCommand("SetPciSlotNumber", "Set the PCI slot attribute of the specified SATA device.",
                     {StorageLabel(), StoragePciSlot()}, Implement<&Dev::SetPciSlotNumber>),
         MakeCommand("SetMaxDevices", kStorageMaxDevicesHelp,
                     {StorageLabel(), StorageMaxDevices()}, Implement<&Dev::SetMaxDevices>),
         MakeQueryCommand("IsPresent", "Determine if the specified device is present.",
                          {StorageLabel(), FormatOption}, QueryDeviceState<&Dev::IsPresent>),
         MakeQueryCommand("IsChildPresent", "Determine if the specified child device is present.",
                          {StorageLabel(), FormatOption}, QueryDeviceState<&Dev::IsChildPresent>),
         MakeQueryCommand("HasNoDevice", "Determine if the controller has no device attached.",
                          {StorageLabel()}, Implement<&Dev::HasNoDevice>),
         MakeCommand("SetNumaNode", "Set the numaNode attribute of the specified device.",
                     {StorageLabel(), StoragePositional("<numaNode>", "The Numa node", (int32_t)0)},
                     Implement<&Dev::SetNumaNode>),
      });
}

} // namespace

void SATA::Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format)
{
   StorageQuery<Dev::Shared>(cnx, format, "No SATA device labels configured in the guest. ",
                             Render);
}

void SATA::FindFirstFree(NRVManage::Cnx *cnx, const NRVManage::Variant &label,
                         const NRVManage::Variant &format)
{
   StorageFindFirstFree(cnx, label, format, "No sata device found.",
                        &Dev::FindFirstFree);
}

const Argument *Sata::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(Sata, 10);
