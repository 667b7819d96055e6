/*
 * The Tools module of tolvik's command table: installs or upgrades the
 * guest tools inside a running VM and reports their state.
 *
 * Its rows are built with the command table: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them, which the table takes as it is.  ModuleRow hands
 * out a row of its own, built on first use.
 */
#include <cstddef>
#include <ctime>
#include <stdexcept>
#include <string>

#include "tarnMsg/tarnShared.h"

#include "tolvik/devicePattern.h"
#include "tolvik/modules/modules.h"
#include "tolvik/onlineViews.h"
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

/* The keys a powered-off VM's configuration holds. */
void Render(toml::table &table, const ToolsFieldsShared &f)
{
   TableInsertShown(table, &f, ZestroCpp::Shown::Tools);
}

/* The client record begins with the shared record's members, so the shared
 * keys print from it with the same table. */
static_assert(offsetof(ZestroClientFieldsTools, guestLogLevel) ==
              offsetof(ToolsFieldsShared, guestLogLevel));

namespace Vocabularies = ZestroCpp::Vocabularies;

/* The asctime form of a time in local time, newline included; a time the
 * conversion refuses (any 64-bit value may come) gives "". */
std::string TimeText(int64_t seconds)
{
   time_t t = (time_t)seconds;
   struct tm local = {};
   char buffer[64];
   if (localtime_r(&t, &local) == nullptr ||
       strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y\n", &local) == 0) {
      return "";
   }
   return buffer;
}

void AddOnlineFields(toml::table &table, const ZestroClientFieldsTools &f)
{
   TableInsertShown(table, &f, ZestroCpp::Shown::Tools);
   TableInsertEnumName(table, "runningStatus", f.runningStatus,
                       Vocabularies::Tools_ZestroRunningStatus);
   TableInsertEnumName(table, "sysbundleStatus", f.sysbundleStatus,
                       Vocabularies::Tools_ZestroSysbundleStatus);
   TableInsertEnumName(table, "versionStatus", f.versionStatus, Vocabularies::Tools_VersionStatus);
   TableInsertEnumName(table, "installState", f.installState, Vocabularies::Tools_InstallState);
   table.insert("stateChangeSupported", f.stateChangeSupported);
   toml::array apps;
   for (uint64_t i = 0; i < f.toolsAppsCount; i++) {
      toml::table app;
      app.insert("guestReported", f.toolsApps[i].guestReported);
      TableInsertString(app, "name", f.toolsApps[i].name);
      app.insert("status", f.toolsApps[i].status);
      apps.push_back(std::move(app));
   }
   table.insert("applications", std::move(apps));
   const Tools_DeployPackageStatus &d = f.deployPkgState;
   if (d.state != 0 || d.error != 0) {
      toml::table deploy;
      deploy.insert("state", d.state);
      deploy.insert("error", d.error);
      TableInsertString(deploy, "message", d.message);
      deploy.insert("startTime", TimeText(d.startTime));
      deploy.insert("endTime", TimeText(d.endTime));
      table.insert("deployPkgState", std::move(deploy));
   }
   table.insert("dndModuleEnabled", f.dndModuleEnabled);
   table.insert("dndHostCapable", f.dndHostCapable);
   toml::table caps;
   TableInsertShown(caps, &f.guestCaps, ZestroCpp::Shown::Tools_GuestCapabilities);
   table.insert("GuestCaps", std::move(caps));
   toml::array events;
   for (uint64_t i = 0; i < f.healthEventsCount; i++) {
      toml::table event;
      event.insert("healthStatus", f.healthEvents[i].healthStatus);
      event.insert("updateTime", TimeText(f.healthEvents[i].updateTime));
      events.push_back(std::move(event));
   }
   table.insert("HealthEvents", std::move(events));
}

void AddInstaller(toml::table &table, const ZestroClientFieldsToolsInstallManager &f)
{
   toml::table installer;
   TableInsertString(installer, "extendedConfigFile", f.extendedConfigFile);
   TableInsertString(installer, "lastInstallError",
                     Tarn_GetErrorText((TarnError)(uint32_t)f.lastInstallError));
   installer.insert("updateCounter", f.updateCounter);
   installer.insert("imageAvailableOnHosted", f.imageAvailableOnHosted);
   installer.insert("initiated", f.initiated);
   TableInsertString(installer, "customImagePath", f.customImagePath);
   installer.insert("installerActive", f.installerActive);
   TableInsertEnumName(installer, "installStatus", f.installStatus,
                       Vocabularies::ToolsInstallManager_InstallStatus);
   TableInsertEnumName(installer, "lastInstallStatus", f.lastInstallStatus,
                       Vocabularies::ToolsInstallManager_LastInstallStatus);
   installer.insert("autoUpgradeSupported", f.autoUpgradeSupported);
   table.insert("installer", std::move(installer));
}

std::vector<Argument> InstallOptions()
{
   return {
      MakeKindOption("-c", "--cmdline", ArgumentKind::Optional,
                     "Command line used for the upgrade", std::string()),
      MakeKindOption("-bt", "--backingType", ArgumentKind::Optional,
                     "Backing type for the given upgrade.",
                     NRVManage::Enum(Vocabularies::ToolsInstallManager_BackingType, 0)),
      MakeKindOption("-bp", "--backingPath", ArgumentKind::Optional,
                     "Path used for the tools to be installed.", std::string()),
   };
}

Argument BuildModuleRow()
{
   return MakeModule(
      "Tools", "Tools related configuration.",
      {
         MakeCommand("Install", "Install Norvane tools inside the guest.", InstallOptions(),
                     &Tools::Install),
         MakeCommand("Upgrade", "Upgrade Norvane tools inside the guest.", InstallOptions(),
                     &Tools::Upgrade),
         MakeQueryCommand("Query", "Query the state of the tools installed in the guest.",
                          {FormatOption}, &Tools::Query),
      });
}

} // namespace

void Tools::Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format)
{
   if (ZestroCpp::GetConnectionState(cnx->Online()) != ZESTRO_ONLINE_STATE_ONLINE) {
      NRVManage::RunQuery<Dev::Shared>(cnx, format, Render);
      return;
   }
   Log("Query\n");
   std::shared_ptr<ZestroClientFieldsTools> tools =
      NRVManage::ReadOnline<ZestroCpp::Devices::Tools::Online>(cnx);
   std::shared_ptr<ZestroClientFieldsToolsInstallManager> installer =
      NRVManage::ReadOnline<ZestroCpp::Devices::ToolsInstallManager::Online>(cnx);
   toml::table table;
   if (tools != nullptr) {
      AddOnlineFields(table, *tools);
   }
   if (installer != nullptr) {
      AddInstaller(table, *installer);
   }
   PrintTable(table, format);
}

void Tools::FullInstall(NRVManage::Cnx *cnx, const NRVManage::Variant &upgrade,
                        const NRVManage::Variant &cmdLine, const NRVManage::Variant &backingType,
                        const NRVManage::Variant &backingPath)
{
   const NRVManage::Enum *type = std::get_if<NRVManage::Enum>(&backingType);
   if (type == nullptr || !std::holds_alternative<bool>(upgrade) ||
       !std::holds_alternative<std::string>(cmdLine) ||
       !std::holds_alternative<std::string>(backingPath)) {
      throw TolvikError<ErrorKind::Index>();
   }
   bool isUpgrade = std::get<bool>(upgrade);
   const std::string &path = std::get<std::string>(backingPath);
   Log("Install %s '%s' %d\n", type->Name().c_str(), path.c_str(), isUpgrade ? 1 : 0);
   std::shared_ptr<NRVManage::Op> cancel =
      cnx->MakeOp([](NRVManage::Op *, const ZestroCpp::ZestroResult &result) {
         if (!ZestroCpp::ZestroResultSucceeded(result)) {
            throw TolvikError<ErrorKind::BadInput>(ZestroCpp::ZestroResultErrorText(result));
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
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(Tools, 13);
