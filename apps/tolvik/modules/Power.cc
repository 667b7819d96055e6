/*
 * The Power module of tolvik's command table: the VM's power state, and
 * starting, stopping, pausing, resetting and suspending it.  Start is the
 * one command that turns a powered-off VM into a running one: it launches
 * the VM process, waits until it is connected, then powers it on; tolvik
 * then leaves and the VM runs on.
 *
 * Its rows are built with the command table: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them, which the table takes as it is.  ModuleRow hands
 * out a row of its own, built on first use.
 */
#include <iostream>
#include <string>

#include "tolvik/devicePattern.h"
#include "tolvik/modules/modules.h"
#include "tolvik/outputPrinter.h"
#include "zestroCpp/ZestroVocabularies.h"

namespace Power {
const Argument *ModuleRow();
void Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format);
void Start(NRVManage::Cnx *cnx, const NRVManage::Variant &paused, const NRVManage::Variant &soft);
void Stop(NRVManage::Cnx *cnx, const NRVManage::Variant &opType,
          const NRVManage::Variant &forRevert, const NRVManage::Variant &snapshotId);
}

namespace {

namespace Dev = ZestroCpp::Devices;

namespace Vocabularies = ZestroCpp::Vocabularies;

/* A number the VM sends may have no name. */
std::string NameOf(Vocabularies::Names names, int32_t value)
{
   const std::string_view *name = NameIn(names, value);
   return name != nullptr ? std::string(*name) : "unknown (" + std::to_string(value) + ")";
}

NRVManage::Enum OpTypes()
{
   return NRVManage::Enum(Vocabularies::PowerState_OpType, 3);
}

/* "How to carry it out: " and the names, the last after "or". */
std::string OpTypeHelp()
{
   std::string help = "How to carry it out: ";
   Vocabularies::Names names = Vocabularies::PowerState_OpType;
   for (size_t i = 0; i < names.size(); i++) {
      help += i == 0 ? "" : i + 1 < names.size() ? ", " : " or ";
      help += names[i].first;
   }
   return help + ".";
}

Argument OpTypeOption()
{
   return MakeKindOption("-o", "--opType", ArgumentKind::Required, OpTypeHelp(), OpTypes());
}

/* A VM about to run is not edited offline: Start opens it without the
 * file lock, which the VM process takes once it runs. */
Argument StartCommand()
{
   Argument row = MakeCommand("Start", "Start the virtual machine.",
                              {MakeOption("-p", "--paused", false, "Power on in paused mode."),
                               MakeOption("-s", "--soft", false, "Power on in soft mode.")},
                              &Power::Start);
   row.query = true;
   return row;
}

Argument BuildModuleRow()
{
   return MakeModule(
      "Power", "Set the power state of the vm.",
      {
         MakeQueryCommand("query", "Query the power state of the VM.", {FormatOption},
                          &Power::Query),
         StartCommand(),
         MakeCommand("Stop", "Stop the virtual machine.",
                     {OpTypeOption(), MakeOption("-r", "--forRevert", false, "Power off for revert"),
                      MakeOption("-si", "--snapshotId", (int32_t)-1, "Snapshot id.")},
                     &Power::Stop),
         MakeLeafCommand("Pause", "Pause the virtual machine.",
                         NRVManage::Implement<&Dev::VMAutomation::PauseVM>),
         MakeCommand("Reset", "Rest the virtual machine.", {OpTypeOption()},
                     NRVManage::Implement<&Dev::PowerState::InitiateReset>),
         MakeCommand("Suspend", "Suspend the virtual machine.", {OpTypeOption()},
                     NRVManage::Implement<&Dev::PowerState::InitiateSuspend>),
         MakeLeafCommand("Unpause", "Unpause the virtual machine.",
                         NRVManage::Implement<&Dev::VMAutomation::UnpauseVM>),
      });
}

void Render(toml::table &table, const PowerStateFieldsShared &f)
{
   const Vocabularies::Names types = Vocabularies::PowerState_PowerType;
   TableInsertString(table, "PowerState",
                     NameOf(Vocabularies::PowerState_Value, f.powerState).c_str());
   TableInsert(table, "isSoftReset", f.isSoftReset);
   TableInsert(table, "isGuestRebooted", f.isGuestRebooted);
   TableInsert(table, "cleanShutdown", f.cleanShutdown);
   TableInsertString(table, "powerTypeForPowerOn", NameOf(types, f.powerTypeForPowerOn).c_str());
   TableInsertString(table, "powerTypeForPowerOff", NameOf(types, f.powerTypeForPowerOff).c_str());
   TableInsertString(table, "powerTypeForSuspend", NameOf(types, f.powerTypeForSuspend).c_str());
   TableInsertString(table, "powerTypeForReset", NameOf(types, f.powerTypeForReset).c_str());
}

} // namespace

void Power::Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format)
{
   NRVManage::RunQuery<Dev::PowerState::Shared>(cnx, format, Render);
}

void Power::Start(NRVManage::Cnx *cnx, const NRVManage::Variant &pausedValue,
                  const NRVManage::Variant &softValue)
{
   Log("Start\n");
   if (ZestroCpp::GetConnectionState(cnx->Online()) == ZESTRO_ONLINE_STATE_ONLINE) {
      std::cout << "TQX is already running." << std::endl;
      return;
   }
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   ZestroCpp::StartOptions options;
   options.flags[3] = true;   // keep the VM process's standard streams
   options.flags[4] = true;   // it answers its own questions
   cnx->StartAndConnect(options, op);
   ZestroCpp::WaitForOp(op);

   bool paused = NRVManage::Get<bool>(pausedValue);
   bool soft = NRVManage::Get<bool>(softValue);
   int state = ZestroCpp::GetConnectionState(cnx->Online());
   if (state != ZESTRO_ONLINE_STATE_ONLINE) {
      op->InvalidState(state);
   }
   ZestroCpp::OnlineHolder online = cnx->Online();
   op->Prepare("ZestroOnlineRPC_BootstrapPowerOn");
   ZestroOnlineRPC_BootstrapPowerOn(online.get(), &ZestroCpp::ZestroOpCallback,
                                    op->NewCallbackData(), paused, soft);
   ZestroCpp::WaitForOp(op);
}

void Power::Stop(NRVManage::Cnx *cnx, const NRVManage::Variant &opTypeValue,
                 const NRVManage::Variant &forRevertValue,
                 const NRVManage::Variant &snapshotIdValue)
{
   Log("Stop\n");
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   int32_t snapshotId = NRVManage::Get<int32_t>(snapshotIdValue);
   bool forRevert = NRVManage::Get<bool>(forRevertValue);
   int32_t opType = NRVManage::Get<NRVManage::Enum>(opTypeValue).value;
   int state = ZestroCpp::GetConnectionState(cnx->Online());
   if (state == ZESTRO_ONLINE_STATE_OFFLINE) {
      ZestroCpp::OfflineHolder offline = cnx->Offline();
      op->Prepare("ZestroOffline_PowerStateInitiatePowerOff");
      ZestroOffline_PowerStateInitiatePowerOff(offline.get(), &ZestroCpp::ZestroOpCallback,
                                               op->NewCallbackData(), opType, forRevert,
                                               snapshotId);
   } else if (state == ZESTRO_ONLINE_STATE_ONLINE) {
      ZestroCpp::OnlineHolder online = cnx->Online();
      op->Prepare("ZestroOnlineRPC_PowerStateInitiatePowerOff");
      ZestroOnlineRPC_PowerStateInitiatePowerOff(online.get(), &ZestroCpp::ZestroOpCallback,
                                                 op->NewCallbackData(), opType, forRevert,
                                                 snapshotId);
   } else {
      op->InvalidState(state);
   }
   ZestroCpp::WaitForOp(op);
}

const Argument *Power::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(Power, 9);
