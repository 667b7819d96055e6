/*
 * The ConfigParams module: the VM's raw configuration entries as name and
 * value pairs, and setting one entry.  Every value prints as a string,
 * whatever it looks like; of two entries with one name the first printed
 * wins.
 *
 * Its rows are built with the command table: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them, which the table takes as it is.  ModuleRow hands
 * out a row of its own, built on first use.
 */
#include <iostream>

#include "tolvik/devicePattern.h"
#include "tolvik/modules/modules.h"
#include "tolvik/outputPrinter.h"

namespace ConfigParams {
const Argument *ModuleRow();
void Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format);
}

namespace {

namespace Dev = ZestroCpp::Devices::ConfigParams;

void Render(std::vector<TextEntry> &entries, const ConfigParamsFieldsShared &f)
{
   if (f.valuesCount == 0) {
      std::cerr << "No config params found." << std::endl;
   }
   ShownTextEntries(entries, &f, ZestroCpp::Shown::ConfigParams);
}

Argument TextArgument(const char *name, const char *help)
{
   return MakePositional(name, help, ArgumentKind::Required, std::string(), ArgumentPositional);
}

Argument BuildModuleRow()
{
   return MakeModule(
      "ConfigParams", "Set VM configuration parameters.",
      {
         MakeQueryCommand("query", "Query the configuration of the VM.", {FormatOption},
                          &ConfigParams::Query),
         MakeCommand("SetEntry", "Set a configuration entry.",
                     {TextArgument("<name>", "Name of the config entry"),
                      TextArgument("<value>", "Value of the config entry")},
                     NRVManage::Implement<&Dev::SetEntry>),
      });
}

} // namespace

void ConfigParams::Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format)
{
   NRVManage::RunTextQuery<Dev::Shared>(cnx, format, Render);
}

const Argument *ConfigParams::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(ConfigParams, 2);
