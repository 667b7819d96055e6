/*
 * The Tools module of tolvik's command table: installs or upgrades the
 * guest tools inside a running VM and reports their state.
 *
 * Its rows are built once, before main runs: the name tables the query
 * prints with, the command rows (each with its argument rows, in the order
 * of the handler's values) and then the module row over them.  ModuleRow
 * hands out the module row; the parser works on a copy.
 */
#include <stdexcept>
#include <string>

#include "tolvik/devicePattern.h"
#include "tolvik/modules/modules.h"
#include "tolvik/outputPrinter.h"
#include "zestroCpp/ZestroVocabularies.h"

namespace Tools {
const Argument *ModuleRow();
void Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format);
void Install(NRVManage::Cnx *cnx, const NRVManage::Variant &cmdLine,
             const NRVManage::Variant &backingType, const NRVManage::Variant &backingPath);
void Upgrade(NRVManage::Cnx *cnx, const NRVManage::Variant &cmdLine,
             const NRVManage::Variant &backingType, const NRVManage::Variant &backingPath);
void FullInstall(NRVManage::Cnx *cnx, const NRVManage::Variant &upgrade,
                 const NRVManage::Variant &cmdLine, const NRVManage::Variant &backingType,
                 const NRVManage::Variant &backingPath);
}

namespace {

namespace Dev = ZestroCpp::Devices::Tools;
namespace Installer = ZestroCpp::Devices::ToolsInstallManager;

const NRVManage::Enum kBackingTypes(ZestroCpp::Vocabularies::ToolsInstallManager_BackingType, 0);

/* The keys a powered-off VM's configuration holds. */
void Render(toml::table &table, const ToolsFieldsShared &f)
{
   TableInsertShown(table, &f, ZestroCpp::Shown::Tools);
}

std::vector<Argument> InstallOptions()
{
   return {
      MakeKindOption("-c", "--cmdline", ArgumentKind::Optional,
                     "Command line used for the upgrade", std::string()),
      MakeKindOption("-bt", "--backingType", ArgumentKind::Optional,
                     "Backing type for the given upgrade.", kBackingTypes),
      MakeKindOption("-bp", "--backingPath", ArgumentKind::Optional,
                     "Path used for the tools to be installed.", std::string()),
   };
}

const Argument gModuleRow = MakeModule(
   "Tools", "Tools related configuration.",
   {
      MakeCommand("Install", "Install Norvane tools inside the guest.", InstallOptions(),
                  &Tools::Install),
      MakeCommand("Upgrade", "Upgrade Norvane tools inside the guest.", InstallOptions(),
                  &Tools::Upgrade),
      MakeQueryCommand("Query", "Query the state of the tools installed in the guest.",
                       {FormatOption}, &Tools::Query),
   });

} // namespace

void Tools::Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format)
{
   NRVManage::RunQuery<Dev::Shared>(cnx, format, Render);
}

void Tools::FullInstall(NRVManage::Cnx *cnx, const NRVManage::Variant &upgrade,
                        const NRVManage::Variant &cmdLine, const NRVManage::Variant &backingType,
                        const NRVManage::Variant &backingPath)
{
   const NRVManage::Enum *type = std::get_if<NRVManage::Enum>(&backingType);
   if (type == nullptr || !std::holds_alternative<bool>(upgrade) ||
       !std::holds_alternative<std::string>(cmdLine) ||
       !std::holds_alternative<std::string>(backingPath)) {
      throw NRVManage::UnexpectedIndex();
   }
   bool isUpgrade = std::get<bool>(upgrade);
   const std::string &path = std::get<std::string>(backingPath);
   Log("Install %s '%s' %d\n", type->Name().c_str(), path.c_str(), isUpgrade ? 1 : 0);
   std::shared_ptr<NRVManage::Op> cancel =
      cnx->MakeOp([](NRVManage::Op *, const ZestroCpp::ZestroResult &result) {
         if (!ZestroCpp::ZestroResultSucceeded(result)) {
            throw std::invalid_argument(ZestroCpp::ZestroResultErrorText(result));
         }
      });
   Installer::CancelInstall(cnx, cancel);
   ZestroCpp::WaitForOp(cancel);
   std::shared_ptr<NRVManage::Op> install = cnx->MakeOp();
   Installer::Install(cnx, install, isUpgrade, std::get<std::string>(cmdLine), type->value, path);
   ZestroCpp::WaitForOp(install);
}

void Tools::Install(NRVManage::Cnx *cnx, const NRVManage::Variant &cmdLine,
                    const NRVManage::Variant &backingType, const NRVManage::Variant &backingPath)
{
   FullInstall(cnx, false, cmdLine, backingType, backingPath);
}

void Tools::Upgrade(NRVManage::Cnx *cnx, const NRVManage::Variant &cmdLine,
                    const NRVManage::Variant &backingType, const NRVManage::Variant &backingPath)
{
   FullInstall(cnx, true, cmdLine, backingType, backingPath);
}

const Argument *Tools::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(Tools, 13);
