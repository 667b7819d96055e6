/*
 * The Serial module: the query of a VM's virtual serial ports and the
 * setters of one port, named by its label (serial0 to serial31).  The
 * combination of a backing's values is the library's to judge.
 *
 * Its vocabularies are the generated ones of ZestroVocabularies.h, its rows
 * are built with the command table: the command rows (each with its argument
 * rows, in the order of the handler's values) and then the module row over
 * them, which the table takes as it is.  ModuleRow hands out a row of its
 * own, built on first use.
 */
#include <iostream>

#include "tolvik/devicePattern.h"
#include "tolvik/modules/moduleArguments.h"
#include "tolvik/modules/modules.h"
#include "tolvik/outputPrinter.h"
#include "zestroCpp/ZestroVocabularies.h"

using NRVManage::Cnx;
using NRVManage::Variant;

namespace Serial {
const Argument *ModuleRow();
void Purge(Cnx *cnx, const Variant &label);
void Query(Cnx *cnx, const Variant &format);
void SetBackingInfo(Cnx *cnx, const Variant &label, const Variant &backingType,
                    const Variant &backingPath, const Variant &backingPathNetProxy,
                    const Variant &pipeEndPoint, const Variant &netEndPoint);
}

namespace {

namespace Dev = ZestroCpp::Devices::Serial;
using NRVManage::Enum;
using NRVManage::Get;

const int32_t kBackingNetwork = 4;

void RenderPort(toml::table &t, const Serial_SerialInfo &p)
{
   TableInsertShown(t, &p, ZestroCpp::Shown::Serial_SerialInfo);
}

Argument LabelArgument()
{
   return TextPositional("<deviceLabel>", "Device label");
}

Argument BoolSetter(const char *name, const char *help, const char *value,
                    CommandHandler handler)
{
   return MakeCommand(name, help, {LabelArgument(), BoolPositional(value, "Enable or disable.")},
                      handler);
}

Argument BuildModuleRow()
{
   return MakeModule(
      "Serial", "Setup serial ports in the guest.",
      {
         MakeCommand("ConnectionControl",
                     "Modify the connection state of the specified serial device.",
                     {LabelArgument(), EnumPositional("<opType>", Enum(ZestroCpp::Vocabularies::Serial_ConnectOp, 0), "Operation.")},
                     NRVManage::Implement<&Dev::ConnectionControl>),
         MakeCommand("Purge", "Remove the given serial device and clean out the configuration.",
                     {LabelArgument()}, &Serial::Purge),
         MakeQueryCommand("Query", "Query the state of the serial ports", {FormatOption},
                          &Serial::Query),
         BoolSetter("SetAllowGuestControl",
                    "Update the allowGuestControl state for a serial port. A change affects the "
                    "availability of the device to the guest immediately.",
                    "<allowGuestControl>", NRVManage::Implement<&Dev::SetAllowGuestControl>),
         MakeCommand("SetBackingInfo", "Sets up the given serial port.",
                     {LabelArgument(), EnumPositional("<backingType>", Enum(ZestroCpp::Vocabularies::Serial_BackingType, 0), "Backing type."),
                      TextPositional("<backingPath>", "Backing path."),
                      TextPositional("<backingPathNetProxy>", "Backing net proxy path."),
                      EnumPositional("<pipeEndPoint>", Enum(ZestroCpp::Vocabularies::Serial_PipeEnd, 0), "Pipe end point."),
                      EnumPositional("<netEndPoint>", Enum(ZestroCpp::Vocabularies::Serial_NetEnd, 1), "Net end point.")},
                     &Serial::SetBackingInfo),
         BoolSetter("SetPresent", "Enable or disable the given serial device.", "<enabled>",
                    NRVManage::Implement<&Dev::SetPresent>),
         BoolSetter("StartConnected",
                    "Update the startConnected state for a serial port - for the next power on.",
                    "<startConnected>", NRVManage::Implement<&Dev::SetStartConnected>),
         BoolSetter("TryNoRxLoss",
                    "This attribute controls the ability of the virtual machine to buffer receive "
                    "data despite the data not being consumed in a timely manner.",
                    "<tryNoRxLoss>", NRVManage::Implement<&Dev::SetTryNoRxLoss>),
         BoolSetter("YieldOnMsrRead",
                    "This attribute controls the ability of the virtual machine to yield processor "
                    "time if the only thing it is doing is polling the serial port.",
                    "<yieldOnMsrRead>", NRVManage::Implement<&Dev::SetYieldOnMsrRead>),
      });
}

} // namespace

void Serial::Purge(Cnx *cnx, const Variant &label)
{
   auto op = cnx->MakeOp();
   const std::string &l = Get<std::string>(label);
   Log("Purge %s\n", l.c_str());
   Dev::Purge(cnx, op, l);
   ZestroCpp::WaitForOp(op);
}

void Serial::SetBackingInfo(Cnx *cnx, const Variant &label, const Variant &backingType,
                            const Variant &backingPath, const Variant &backingPathNetProxy,
                            const Variant &pipeEndPoint, const Variant &netEndPoint)
{
   auto op = cnx->MakeOp();
   const std::string &l = Get<std::string>(label);
   int32_t type = Get<Enum>(backingType).value;
   const std::string &path = Get<std::string>(backingPath);
   std::string proxy = Get<std::string>(backingPathNetProxy);
   int32_t pipeEnd = Get<Enum>(pipeEndPoint).value;
   int32_t netEnd = Get<Enum>(netEndPoint).value;
   /* Only a network backing has a proxy. */
   if (type != kBackingNetwork) {
      proxy.clear();
   }
   Log("SetBackingInfo\n");
   Dev::SetBackingInfo(cnx, op, l, type, path, proxy, pipeEnd, netEnd);
   ZestroCpp::WaitForOp(op);
}

void Serial::Query(Cnx *cnx, const Variant &format)
{
   NRVManage::RunQuery<Dev::Shared>(cnx, format, [](toml::table &table,
                                                    const SerialFieldsShared &f) {
      if (f.perDeviceCount == 0) {
         std::cout << "No serial ports configured in the guest. " << std::endl;
      }
      toml::array devices;
      for (uint64_t i = 0; i < f.perDeviceCount; i++) {
         toml::table port;
         RenderPort(port, f.perDevice[i]);
         devices.push_back(std::move(port));
      }
      table.insert("devices", std::move(devices));
   });
}

const Argument *Serial::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(Serial, 11);
