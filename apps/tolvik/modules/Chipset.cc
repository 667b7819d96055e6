/*
 * The Chipset module: the query of the chipset, CPU, memory and
 * confidential-computing settings, and the setters of the virtual CPU
 * count, the memory size, the threads per virtual CPU and the cores per
 * socket (the last two on a powered-off VM only).
 *
 * Its rows are built with the command table: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them, which the table takes as it is.  ModuleRow hands
 * out a row of its own, built on first use.
 */
#include "tolvik/devicePattern.h"
#include "tolvik/modules/modules.h"
#include "tolvik/outputPrinter.h"

namespace Chipset {
const Argument *ModuleRow();
void Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format);
}

namespace {

namespace Dev = ZestroCpp::Devices::Chipset;

/* The printed fields, in the order of the object's schema. */
void Render(toml::table &table, const ChipsetFieldsShared &f)
{
   TableInsertShown(table, &f, ZestroCpp::Shown::Chipset);
}

Argument IntArgument(const char *name, int32_t typeDefault, const char *help)
{
   return MakePositional(name, help, ArgumentKind::Required, typeDefault, ArgumentPositional);
}

Argument BuildModuleRow()
{
   return MakeModule(
      "Chipset", "Chipset options.",
      {
         MakeQueryCommand("query", "Query the state of chipset inside virtual machine.",
                          {FormatOption}, &Chipset::Query),
         MakeCommand("SetVCpuCount", "Sets the number of vcpus.",
                     {IntArgument("<vcpus>", 1, "number of vcpus as integer")},
                     NRVManage::Implement<&Dev::SetVCpuCount>),
         MakeCommand("SetMemSize", "Sets the size of memory.",
                     {IntArgument("<size>", 4096, "Size of memory in MB")},
                     NRVManage::Implement<&Dev::SetMemSize>),
         MakeCommand("SetSimultaneousThreads", "Sets the number of threads per vcpu.",
                     {IntArgument("<numThreads>", 1, "number of threads as integer")},
                     NRVManage::Implement<&Dev::SetSimultaneousThreads>),
         MakeCommand("SetCoresPerSocket", "Sets the cores per socket.",
                     {IntArgument("<cores>", 1, "number of cores as integer")},
                     NRVManage::Implement<&Dev::SetCoresPerSocket>),
      });
}

} // namespace

void Chipset::Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format)
{
   NRVManage::RunQuery<Dev::Shared>(cnx, format, Render);
}

const Argument *Chipset::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(Chipset, 1);
