/*
 * The Ethernet module: the query of a VM's virtual network adapters and
 * the setters of one adapter, named by its label (ethernet0 to ethernet9).
 * The handlers pass values on unchecked: labels and ranges are the
 * library's to judge.
 *
 * Its vocabularies are the generated ones of ZestroVocabularies.h, its rows
 * are built with the command table: the command rows (each with its argument
 * rows, in the order of the handler's values) and then the module row over
 * them, which the table takes as it is.  ModuleRow hands out a row of its
 * own, built on first use.
 */
#include <cstdio>
#include <iostream>

#include "tolvik/devicePattern.h"
#include "tolvik/modules/moduleArguments.h"
#include "tolvik/modules/modules.h"
#include "tolvik/outputPrinter.h"
#include "zestroCpp/ZestroVocabularies.h"

using NRVManage::Cnx;
using NRVManage::Variant;

namespace Ethernet {
const Argument *ModuleRow();
void Query(Cnx *cnx, const Variant &format);
void SetAddressType(Cnx *cnx, const Variant &label, const Variant &type, const Variant &address);
void SetCustomTypeBacking(Cnx *cnx, const Variant &label, const Variant &vnet,
                          const Variant &bsdName, const Variant &displayName);
void SetDvsTypeBacking(Cnx *cnx, const Variant &label, const Variant &switchId,
                       const Variant &portId, const Variant &portgroupId,
                       const Variant &connectionId);
void SetNiocTypeBacking(Cnx *cnx, const Variant &label, const Variant &reservation,
                        const Variant &shares, const Variant &limit);
void SetOpaqueNetworkTypeBacking(Cnx *cnx, const Variant &label, const Variant &networkId,
                                 const Variant &networkType);
void SetSecurityPolicy(Cnx *cnx, const Variant &label, const Variant &noPromisc,
                       const Variant &downWhenAddrMismatch, const Variant &noForgedSrcAddr);
void SetTransferLatency(Cnx *cnx, const Variant &label, const Variant &txlatency,
                        const Variant &rxlatency);
void SetTransferRate(Cnx *cnx, const Variant &label, const Variant &txfiDroprate,
                     const Variant &rxfiDroprate, const Variant &txfiDropsize,
                     const Variant &rxfiDropsize, const Variant &txbwLimit,
                     const Variant &rxbwLimit);
}

namespace {

namespace Dev = ZestroCpp::Devices::Ethernet;
using NRVManage::Get;

/* The 46 printed fields of one adapter. */
void RenderAdapter(toml::table &t, const Ethernet_EthernetInfo &e)
{
   TableInsertShown(t, &e, ZestroCpp::Shown::Ethernet_EthernetInfo);
}

Argument LabelArgument()
{
   return TextPositional("<deviceLabel>", "Device label");
}

Argument BuildModuleRow()
{
   return MakeModule(
      "Ethernet", "Setup the ethernet configuration in the guest.",
      {
         MakeQueryCommand("query", "Query the configuration of the VM.", {FormatOption},
                          &Ethernet::Query),
         MakeCommand("ConnectionControl", "",
                     {LabelArgument(),
                      EnumPositional("<connectOp>",
                                     NRVManage::Enum(ZestroCpp::Vocabularies::Ethernet_ConnectOp, 0),
                                     "Connect op")},
                     NRVManage::Implement<&Dev::ConnectionControl>),
         MakeQueryCommand("IsPresent", "Determine if the specified device is present.",
                          {LabelArgument(), FormatOption},
                          NRVManage::QueryDeviceState<&Dev::IsPresent>),
         MakeCommand("MoveDevice", "",
                     {TextPositional("<fromDeviceLabel>", "From device label"),
                      TextPositional("<toDeviceLabel>", "To device label")},
                     NRVManage::Implement<&Dev::MoveDevice>),
         MakeCommand("Purge", "", {LabelArgument()}, NRVManage::Implement<&Dev::Purge>),
         MakeCommand("SetAddressType", "",
                     {LabelArgument(), EnumPositional("<addressType>", NRVManage::Enum(ZestroCpp::Vocabularies::Ethernet_AddressType, 0)),
                      TextPositional("<address>")},
                     &Ethernet::SetAddressType),
         MakeCommand("SetAllowGuestControl", "",
                     {LabelArgument(), BoolPositional("<allowGuestControl>")},
                     NRVManage::Implement<&Dev::SetAllowGuestControl>),
         MakeCommand("SetConnectionType", "",
                     {LabelArgument(), EnumPositional("<connectionType>", NRVManage::Enum(ZestroCpp::Vocabularies::Ethernet_ConnectionType, 0))},
                     NRVManage::Implement<&Dev::SetConnectionType>),
         MakeCommand("SetCustomTypeBacking", "",
                     {LabelArgument(), TextPositional("<vnet>"), TextPositional("<bsdName>"),
                      TextPositional("<displayName>")},
                     &Ethernet::SetCustomTypeBacking),
         MakeCommand("SetDvsTypeBacking", "",
                     {LabelArgument(), TextPositional("<dvsSwitchId>"), TextPositional("<dvsPortId>"),
                      TextPositional("<dvsPortgroupId>"), IntPositional("<dvsConnectionId>")},
                     &Ethernet::SetDvsTypeBacking),
         MakeCommand("SetExternalId", "", {LabelArgument(), TextPositional("<externalId>")},
                     NRVManage::Implement<&Dev::SetExternalId>),
         MakeCommand("SetFeatures", "", {LabelArgument(), IntPositional("<features>")},
                     NRVManage::Implement<&Dev::SetFeatures>),
         MakeCommand("SetLinkStatePropagation", "",
                     {LabelArgument(), BoolPositional("<linkStatePropagationEnable>")},
                     NRVManage::Implement<&Dev::SetLinkStatePropagation>),
         MakeCommand("SetNetworkName", "", {LabelArgument(), TextPositional("<networkName>")},
                     NRVManage::Implement<&Dev::SetNetworkName>),
         MakeCommand("SetMigrateControl", "",
                     {LabelArgument(), EnumPositional("<migrateControl>", NRVManage::Enum(ZestroCpp::Vocabularies::Ethernet_MigrateConnectOp, 0))},
                     NRVManage::Implement<&Dev::SetMigrateConnectionControl>),
         MakeCommand("SetNiocTypeBacking", "",
                     {LabelArgument(), IntPositional("<reservation>"), TextPositional("<shares>"),
                      IntPositional("<limit>")},
                     &Ethernet::SetNiocTypeBacking),
         MakeCommand("SetOpaqueNetworkTypeBacking", "",
                     {LabelArgument(), TextPositional("<networkId>"), TextPositional("<networkType>")},
                     &Ethernet::SetOpaqueNetworkTypeBacking),
         MakeCommand("SetPciSlotNumber", "", {LabelArgument(), IntPositional("<pciSlotNumber>")},
                     NRVManage::Implement<&Dev::SetPciSlotNumber>),
         MakeCommand("SetPresent", "", {LabelArgument(), BoolPositional("<present>")},
                     NRVManage::Implement<&Dev::SetPresent>),
         MakeCommand("SetPvnTypeBacking", "", {LabelArgument(), TextPositional("<pvnId>")},
                     NRVManage::Implement<&Dev::SetPvnTypeBacking>),
         MakeCommand("SetSecurityPolicy", "",
                     {LabelArgument(), BoolPositional("<noPromisc>"),
                      BoolPositional("<downWhenAddrMismatch>"), BoolPositional("<noForgedSrcAddr>")},
                     &Ethernet::SetSecurityPolicy),
         MakeCommand("SetStartConnected", "", {LabelArgument(), BoolPositional("<startConnected>")},
                     NRVManage::Implement<&Dev::SetStartConnected>),
         MakeCommand("SetTransferLatency", "",
                     {LabelArgument(), IntPositional("<txlatency>"), IntPositional("<rxlatency>")},
                     &Ethernet::SetTransferLatency),
         MakeCommand("SetTransferRate", "",
                     {LabelArgument(), IntPositional("<txfiDroprate>"), IntPositional("<rxfiDroprate>"),
                      IntPositional("<txfiDropsize>"), IntPositional("<rxfiDropsize>"),
                      IntPositional("<txbwLimit>"), IntPositional("<rxbwLimit>")},
                     &Ethernet::SetTransferRate),
         MakeCommand("SetUptCompatibility", "",
                     {LabelArgument(), BoolPositional("<uptCompatibilityEnabled>")},
                     NRVManage::Implement<&Dev::SetUptCompatibility>),
         MakeCommand("SetVirtualDevice", "",
                     {LabelArgument(), EnumPositional("<virtualDevice>", NRVManage::Enum(ZestroCpp::Vocabularies::Ethernet_VirtualDev, 0))},
                     NRVManage::Implement<&Dev::SetVirtualDevice>),
         MakeCommand("SetWakeOnPcktRcv", "", {LabelArgument(), BoolPositional("<wakeOnPcktRcv>")},
                     NRVManage::Implement<&Dev::SetWakeOnPcktRcv>),
      });
}

const std::string &Text(const Variant &value)
{
   return Get<std::string>(value);
}

int32_t Int(const Variant &value)
{
   return Get<int32_t>(value);
}

} // namespace

void Ethernet::Query(Cnx *cnx, const Variant &format)
{
   NRVManage::RunQuery<Dev::Shared>(cnx, format, [cnx](toml::table &table,
                                                       const EthernetFieldsShared &f) {
      if (f.perDeviceCount == 0) {
         std::cout << "No ethernet devices to query. ";
         if (ZestroCpp::GetConnectionState(cnx->Online()) != ZESTRO_ONLINE_STATE_ONLINE) {
            std::cout << "Try turning on the VM.";
         }
         std::cout << std::endl;
      }
      toml::array devices;
      for (uint64_t i = 0; i < f.perDeviceCount; i++) {
         toml::table adapter;
         RenderAdapter(adapter, f.perDevice[i]);
         devices.push_back(std::move(adapter));
      }
      table.insert("devices", std::move(devices));
   });
}

/* The own handlers below take each value in exactly its row's type, log
 * their line and run one wrapper. */

void Ethernet::SetAddressType(Cnx *cnx, const Variant &label, const Variant &type,
                              const Variant &address)
{
   auto op = cnx->MakeOp();
   const std::string &l = Text(label);
   int32_t t = Get<NRVManage::Enum>(type).value;
   const std::string &a = Text(address);
   Log("SetAddressType %s %d %s\n", l.c_str(), t, a.c_str());
   Dev::SetAddressType(cnx, op, l, t, a);
   ZestroCpp::WaitForOp(op);
}

void Ethernet::SetCustomTypeBacking(Cnx *cnx, const Variant &label, const Variant &vnet,
                                    const Variant &bsdName, const Variant &displayName)
{
   auto op = cnx->MakeOp();
   const std::string &l = Text(label), &v = Text(vnet), &b = Text(bsdName);
   const std::string &d = Text(displayName);
   Log("SetCustomTypeBacking %s: %s, %s, %s\n", l.c_str(), v.c_str(), b.c_str(), d.c_str());
   Dev::SetCustomTypeBacking(cnx, op, l, v, b, d);
   ZestroCpp::WaitForOp(op);
}

void Ethernet::SetDvsTypeBacking(Cnx *cnx, const Variant &label, const Variant &switchId,
                                 const Variant &portId, const Variant &portgroupId,
                                 const Variant &connectionId)
{
   auto op = cnx->MakeOp();
   const std::string &l = Text(label), &s = Text(switchId), &p = Text(portId);
   const std::string &g = Text(portgroupId);
   int32_t c = Int(connectionId);
   Log("SetDvsTypeBacking %s: %s, %s, %s, %d\n", l.c_str(), s.c_str(), p.c_str(), g.c_str(), c);
   Dev::SetDvsTypeBacking(cnx, op, l, s, p, g, c);
   ZestroCpp::WaitForOp(op);
}

void Ethernet::SetNiocTypeBacking(Cnx *cnx, const Variant &label, const Variant &reservation,
                                  const Variant &shares, const Variant &limit)
{
   auto op = cnx->MakeOp();
   const std::string &l = Text(label);
   int32_t r = Int(reservation);
   const std::string &s = Text(shares);
   int32_t m = Int(limit);
   Log("SetNiocTypeBacking %s: %d, %s, %d\n", l.c_str(), r, s.c_str(), m);
   Dev::SetNiocTypeBacking(cnx, op, l, r, s, m);
   ZestroCpp::WaitForOp(op);
}

void Ethernet::SetOpaqueNetworkTypeBacking(Cnx *cnx, const Variant &label,
                                           const Variant &networkId, const Variant &networkType)
{
   auto op = cnx->MakeOp();
   const std::string &l = Text(label), &i = Text(networkId), &t = Text(networkType);
   Log("SetOpaqueNetworkTypeBacking %s: %s, %s\n", l.c_str(), i.c_str(), t.c_str());
   Dev::SetOpaqueNetworkTypeBacking(cnx, op, l, i, t);
   ZestroCpp::WaitForOp(op);
}

void Ethernet::SetSecurityPolicy(Cnx *cnx, const Variant &label, const Variant &noPromisc,
                                 const Variant &downWhenAddrMismatch,
                                 const Variant &noForgedSrcAddr)
{
   auto op = cnx->MakeOp();
   const std::string &l = Text(label);
   bool p = Get<bool>(noPromisc), d = Get<bool>(downWhenAddrMismatch);
   bool f = Get<bool>(noForgedSrcAddr);
   Log("SetSecurityPolicy %s\n", l.c_str());
   Dev::SetSecurityPolicy(cnx, op, l, p, d, f);
   ZestroCpp::WaitForOp(op);
}

void Ethernet::SetTransferLatency(Cnx *cnx, const Variant &label, const Variant &txlatency,
                                  const Variant &rxlatency)
{
   auto op = cnx->MakeOp();
   const std::string &l = Text(label);
   int32_t tx = Int(txlatency), rx = Int(rxlatency);
   Log("SetTransferLatency %s %d, %d\n", l.c_str(), tx, rx);
   Dev::SetTransferLatency(cnx, op, l, tx, rx);
   ZestroCpp::WaitForOp(op);
}

void Ethernet::SetTransferRate(Cnx *cnx, const Variant &label, const Variant &txfiDroprate,
                               const Variant &rxfiDroprate, const Variant &txfiDropsize,
                               const Variant &rxfiDropsize, const Variant &txbwLimit,
                               const Variant &rxbwLimit)
{
   auto op = cnx->MakeOp();
   const std::string &l = Text(label);
   int32_t v[] = {Int(txfiDroprate), Int(rxfiDroprate), Int(txfiDropsize),
                  Int(rxfiDropsize), Int(txbwLimit),    Int(rxbwLimit)};
   Log("SetTransferRate %s %d, %d, %d, %d, %d, %d\n", l.c_str(), v[0], v[1], v[2], v[3], v[4],
       v[5]);
   Dev::SetTransferRate(cnx, op, l, v[0], v[1], v[2], v[3], v[4], v[5]);
   ZestroCpp::WaitForOp(op);
}

const Argument *Ethernet::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(Ethernet, 4);
