/*
 * The Disk module: the listing of a VM's disks, CD-ROM drives and SCSI
 * pass-through devices, the setters of one device and of the VM-wide disk
 * settings, the long disk operations with their cancels, and the
 * standalone Create.
 *
 * Its vocabularies are the generated ones of ZestroVocabularies.h, its rows
 * are built with the command table: the command rows (each with its argument
 * rows, in the order of the handler's values) and then the module row over
 * them, which the table takes as it is.  ModuleRow hands out a row of its
 * own, built on first use.
 */
#include <stdexcept>
#include <string>
#include <tuple>

#include "tolvik/createDisk.h"
#include "tolvik/devicePattern.h"
#include "tolvik/modules/modules.h"
#include "tolvik/onlineViews.h"
#include "tolvik/outputPrinter.h"
#include "zestroCpp/ZestroVocabularies.h"

namespace Disk {
const Argument *ModuleRow();
void Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format);
void SetBackingInfo(NRVManage::Cnx *cnx, const NRVManage::Variant &label,
                    const NRVManage::Variant &backingType, const NRVManage::Variant &path,
                    const NRVManage::Variant &clientDevice);
void ConvertAllocType(NRVManage::Cnx *cnx, const NRVManage::Variant &label,
                      const NRVManage::Variant &diskPath, const NRVManage::Variant &type);
void Create(const NRVManage::Variant &filePath, const NRVManage::Variant &adapter,
            const NRVManage::Variant &size, const NRVManage::Variant &diskType);
}

namespace {

namespace Dev = ZestroCpp::Devices::Disk;
using NRVManage::Enum;

const char kEnabledHelp[] = "Enabled or disabled bool.";
const char kMoveHelp[] =
   "Move the specified device from one \"location\" to another. The fromDeviceLabel must "
   "exist, the toDeviceLabel must not.";
const char kConnectionControlHelp[] =
   "Alter the connection state of the specified device.\n\nConnect or disconnect the "
   "specified device. If the device is already\nin the requested state no error will occur. "
   "Any change will be\nimmediate.c\n\nAltering the connection state via this routine does "
   "not affect or\ncontrol how the device connects upon power on. Use SetStartConnected\nfor "
   "that.\n\nThe device must be present (active in the VM) or an error will occur.";
const char kCreateHelp[] =
   "Create Disk Files.\n        e.g Disk Create -f myVirtualDisk.tqdk -a ide -s 1000MB -t 0";
const char kTypeHelp[] = "disk-type\n"
                         "                Valid Disk types:\n"
                         "                0  : single growable virtual disk.\n"
                         "                1  : growable virtual disk split into multiple files.\n"
                         "                2  : preallocated virtual disk.\n"
                         "                3  : preallocated virtual disk split into multiple "
                         "files.";

Argument Pos(const char *name, const char *help, const NRVManage::Variant &typeDefault)
{
   return MakePositional(name, help, ArgumentKind::Required, typeDefault, ArgumentPositional);
}

Argument LabelArgument()
{
   return Pos("<diskLabel>", "The id of the disk attched to VM like scsi0:0.", std::string());
}

/* The printed fields; the three arrays also when empty. */
void Render(toml::table &table, const DiskFieldsShared &f)
{
   TableInsertShown(table, &f, ZestroCpp::Shown::Disk);
}

Argument RequiredOption(const char *shortName, const char *longName, const char *help,
                        const NRVManage::Variant &typeDefault)
{
   return MakeKindOption(shortName, longName, ArgumentKind::Required, help, typeDefault);
}

Argument BuildModuleRow()
{
   return MakeModule(
      "Disk", "Module to perform disk operations.",
      {
         MakeStandaloneCommand(
            "Create", kCreateHelp, 1, &Disk::Create,
            {RequiredOption("-f", "--filepath", "disk file name with full path", std::string()),
             RequiredOption("-a", "--adapter",
                            " Adapter type: ide, buslogic, lsilogic. Pass lsilogic for other "
                            "adapter types.",
                            std::string()),
             RequiredOption("-s", "--size",
                            "capacity of the virtual disk.The capacity can be specified in "
                            "sectors, KB, MB or GB.",
                            std::string()),
             RequiredOption("-t", "--type", kTypeHelp, (int32_t)0)}),
         MakeCommand("Branch", "Create a new disk branch based on the current VM state.", {LabelArgument()},
                     NRVManage::Implement<&Dev::Branch>),
         MakeCommand("BranchCancel", "Request that a running branch operation be canceled.", {},
                     NRVManage::Implement<&Dev::BranchCancel>),
         MakeCommand("ConnectionControl", kConnectionControlHelp, {LabelArgument(), Pos("<connectOp>", "connect or disconnect the device", Enum(ZestroCpp::Vocabularies::Disk_ConnectOp, 0))},
                     NRVManage::Implement<&Dev::ConnectionControl>),
         MakeCommand("ConvertAllocType", "Convert the allocation type of the entire disk.", {LabelArgument(), Pos("<diskPath>", "The diskPath for the disk used in offline zestro", std::string()), Pos("<type>", "Desired allocation type", Enum(ZestroCpp::Vocabularies::Disk_DiskAllocType, 0))},
                     &Disk::ConvertAllocType),
         MakeCommand("ConvertAllocTypeCancel", "Request that a running convert allocation type operation be canceled.", {},
                     NRVManage::Implement<&Dev::ConvertAllocTypeCancel>),
         MakeCommand("Extend", "Extend the specified virtual disk..", {LabelArgument(), Pos("<newNumSectors>", "The new capacity of the disk in sectors.", (int64_t)0)},
                     NRVManage::Implement<&Dev::Extend>),
         MakeQueryCommand("IsPresent", "Determine if the specified device is present.", {LabelArgument(), FormatOption},
                          NRVManage::QueryDeviceState<&Dev::IsPresent>),
         MakeCommand("Move", kMoveHelp, {Pos("<fromDeviceLabel>", "From device label", std::string()), Pos("<toDeviceLabel>", "to device label", std::string())},
                     NRVManage::Implement<&Dev::MoveDevice>),
         MakeCommand("Purge", "Purge the specified device.", {LabelArgument()},
                     NRVManage::Implement<&Dev::Purge>),
         MakeQueryCommand("query", "Query the state of disks inside virtual machine.", {FormatOption},
                          &Disk::Query),
         MakeCommand("SetAllowGuestControl", "This attribute controls the ability of a guest OS to access and control the specified device.", {LabelArgument(), Pos("<allowGuestControl>", "", false)},
                     NRVManage::Implement<&Dev::SetAllowGuestControl>),
         MakeCommand("SetBackingInfo", "Set the backing object attributes of the specified device.", {LabelArgument(), Pos("<backingType>", "Backing type.", Enum(ZestroCpp::Vocabularies::Disk_BackingType, 0)), Pos("<backingPath>", "Backing path.", std::string()), Pos("<clientDevice>", "device accessible to remove clients?", false)},
                     &Disk::SetBackingInfo),
         MakeCommand("SetBandwidthCap", "This attribute controls the bandwidth cap attribute of the specified disk. Units are bytes per second.", {LabelArgument(), Pos("<bandwidthCap>", "Bandwidth cap in bytes per second.", (int64_t)0)},
                     NRVManage::Implement<&Dev::SetBandwidthCap>),
         MakeCommand("SetZideCacheEnabled", "", {Pos("<enable>", kEnabledHelp, false)},
                     NRVManage::Implement<&Dev::SetZideCacheEnabled>),
         MakeCommand("SetCtkEnabled", "", {LabelArgument(), Pos("<ctkEnabled>", "", false)},
                     NRVManage::Implement<&Dev::SetCtkEnabled>),
         MakeCommand("SetDigest", "", {LabelArgument(), Pos("<digest>", "", false)},
                     NRVManage::Implement<&Dev::SetDigest>),
         MakeCommand("SetDiskUUID", "", {LabelArgument(), Pos("<uuid>", "", std::string())},
                     NRVManage::Implement<&Dev::SetDiskUUID>),
         MakeCommand("SetDiskUuidEnabled", "", {Pos("<enable>", kEnabledHelp, false)},
                     NRVManage::Implement<&Dev::SetDiskUuidEnabled>),
         MakeCommand("SetExclusiveAccess", "", {LabelArgument(), Pos("<exclusiveAccess>", "", false)},
                     NRVManage::Implement<&Dev::SetExclusiveAccess>),
         MakeCommand("SetGlobalCtkDisallowed", "", {Pos("<disallow>", kEnabledHelp, false)},
                     NRVManage::Implement<&Dev::SetGlobalCtkDisallowed>),
         MakeCommand("SetHardDiskHostBuffer", "", {Pos("<mode>", "Host buffer mode.", Enum(ZestroCpp::Vocabularies::Disk_HardDiskHostBufferMode, 0))},
                     NRVManage::Implement<&Dev::SetHardDiskHostBuffer>),
         MakeCommand("SetHardDiskPageAlign", "", {Pos("<mode>", "Page alignment mode.", Enum(ZestroCpp::Vocabularies::Disk_HardDiskPageAlignmentMode, 0))},
                     NRVManage::Implement<&Dev::SetHardDiskPageAlign>),
         MakeCommand("SetHideTypeOfROnlyPart", "", {Pos("<hidePartition>", kEnabledHelp, false)},
                     NRVManage::Implement<&Dev::SetHideTypeOfROnlyPart>),
         MakeCommand("SetMode", "", {LabelArgument(), Pos("<mode>", "", Enum(ZestroCpp::Vocabularies::Disk_DiskMode, 0))},
                     NRVManage::Implement<&Dev::SetMode>),
         MakeCommand("SetPolicy", "", {LabelArgument(), Pos("<policy>", "", std::string())},
                     NRVManage::Implement<&Dev::SetPolicy>),
         MakeCommand("SetPresent", "", {LabelArgument(), Pos("<present>", "", false)},
                     NRVManage::Implement<&Dev::SetPresent>),
         MakeCommand("SetReadOnly", "", {LabelArgument(), Pos("<readOnly>", "", false)},
                     NRVManage::Implement<&Dev::SetReadOnly>),
         MakeCommand("SetReservation", "", {LabelArgument(), Pos("<reservation>", "the reservation (IOPS)", (int32_t)0)},
                     NRVManage::Implement<&Dev::SetReservation>),
         MakeCommand("SetShares", "", {LabelArgument(), Pos("<shares>", "", std::string())},
                     NRVManage::Implement<&Dev::SetShares>),
         MakeCommand("SetSharing", "", {LabelArgument(), Pos("<sharing>", "", Enum(ZestroCpp::Vocabularies::Disk_Sharing, 0))},
                     NRVManage::Implement<&Dev::SetSharing>),
         MakeCommand("SetSpifFilters", "", {LabelArgument(), Pos("<spifSpecList>", "", std::string())},
                     NRVManage::Implement<&Dev::SetSpifFilters>),
         MakeCommand("SetStartConnected", "", {LabelArgument(), Pos("<startConnected>", "", false)},
                     NRVManage::Implement<&Dev::SetStartConnected>),
         MakeCommand("SetThroughputCap", "", {LabelArgument(), Pos("<throughputCap>", "", (int64_t)-1)},
                     NRVManage::Implement<&Dev::SetThroughputCap>),
         MakeCommand("SetWriteThrough", "", {LabelArgument(), Pos("<writeThrough>", "", false)},
                     NRVManage::Implement<&Dev::SetWriteThrough>),
      });
}

} // namespace

/* What only a running VM reports: its shrinkable disks. */
void RenderShrink(toml::table &table, const ZestroClientFieldsDisk &f)
{
   TableInsert(table, "numShrinkable", f.numShrinkable);
   toml::array space;
   for (uint64_t i = 0; i < f.reclaimableSpaceCount; i++) {
      space.push_back(f.reclaimableSpace[i]);
   }
   TableInsert(table, "reclaimableSpace", std::move(space));
   for (auto [key, texts, count] :
        {std::make_tuple("shrinkableDiskNames", f.shrinkableDiskNames, f.shrinkableDiskNamesCount),
         std::make_tuple("shrinkableDisks", f.shrinkableDisks, f.shrinkableDisksCount)}) {
      toml::array names;
      for (uint64_t i = 0; i < count; i++) {
         names.push_back(std::string(texts[i] != nullptr ? texts[i] : ""));
      }
      TableInsert(table, key, std::move(names));
   }
}

void Disk::Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format)
{
   if (ZestroCpp::GetConnectionState(cnx->Online()) != ZESTRO_ONLINE_STATE_ONLINE) {
      NRVManage::RunQuery<Dev::Shared>(cnx, format, Render);
      return;
   }
   /* A running VM: the full record, the shrink information with it. */
   Log("Query\n");
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   auto fieldOp = NRVManage::StartOnlineQuery<Dev::Online>(cnx, op);
   ZestroCpp::WaitForOp(op);
   toml::table table;
   if (fieldOp->fields != nullptr) {
      const ZestroClientFieldsDisk &f = *fieldOp->fields;
      NRVManage::RenderWithNotices(format, [&] {
         Render(table, *reinterpret_cast<const DiskFieldsShared *>(&f));
         RenderShrink(table, f);
      });
   }
   PrintTable(table, format);
}

void Disk::SetBackingInfo(NRVManage::Cnx *cnx, const NRVManage::Variant &label,
                          const NRVManage::Variant &backingType, const NRVManage::Variant &path,
                          const NRVManage::Variant &clientDevice)
{
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   std::string labelText = NRVManage::Get<std::string>(label);
   int32_t type = NRVManage::Get<Enum>(backingType).value;
   std::string pathText = NRVManage::Get<std::string>(path);
   bool client = NRVManage::Get<bool>(clientDevice);
   Log("SetBackingInfo");
   Dev::SetBackingInfo(cnx, op, labelText, type, pathText, client);
   ZestroCpp::WaitForOp(op);
}

void Disk::ConvertAllocType(NRVManage::Cnx *cnx, const NRVManage::Variant &label,
                            const NRVManage::Variant &diskPath, const NRVManage::Variant &type)
{
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   std::string labelText = NRVManage::Get<std::string>(label);
   std::string pathText = NRVManage::Get<std::string>(diskPath);
   int32_t allocType = NRVManage::Get<Enum>(type).value;
   Log("ConvertAllocType");
   Dev::ConvertAllocType(cnx, op, labelText, pathText, allocType);
   ZestroCpp::WaitForOp(op);
}

void Disk::Create(const NRVManage::Variant &filePath, const NRVManage::Variant &adapter,
                  const NRVManage::Variant &size, const NRVManage::Variant &diskType)
{
   Log("Create Disk files");
   std::string pathText = NRVManage::Get<std::string>(filePath);
   std::string adapterText = NRVManage::Get<std::string>(adapter);
   std::string sizeText = NRVManage::Get<std::string>(size);
   int32_t type = NRVManage::Get<int32_t>(diskType);
   CreateDiskUtil(pathText, sizeText, adapterText, (unsigned int)type);
}

const Argument *Disk::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(Disk, 3);
