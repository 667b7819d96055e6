/*
 * The Moltras module of tolvik's command table: the VM's dynamic probes.
 * Probing is switched on or off in the configuration of a powered-off VM;
 * scripts are loaded into, and probes reset in, a running one.
 *
 * Its rows are built with the command table: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them, which the table takes as it is.  ModuleRow hands
 * out a row of its own, built on first use.
 */
#include "tolvik/devicePattern.h"
#include "tolvik/modules/modules.h"
#include "tolvik/outputPrinter.h"

namespace Moltras {
const Argument *ModuleRow();
void Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format);
}

namespace {

namespace Dev = ZestroCpp::Devices::Moltra;

void Render(toml::table &table, const MoltraFieldsShared &f)
{
   TableInsertShown(table, &f, ZestroCpp::Shown::Moltra);
}

Argument BuildModuleRow()
{
   return MakeModule(
      "Moltras", "Setup Moltras in the guest.",
      {
         MakeQueryCommand("Query", "Query the state of Moltras", {FormatOption}, &Moltras::Query),
         MakeCommand("Load", "Loads the Moltras script on the virtual machine.",
                     {MakePositional("<script>", "Script file", ArgumentKind::Required,
                                     std::string(), ArgumentPositional)},
                     NRVManage::Implement<&Dev::Load>),
         MakeLeafCommand("Reset", "Disables all Moltras on the virtual machine.",
                         NRVManage::Implement<&Dev::Reset>),
         MakeCommand("SetEnabled", "Enables Moltras on the virtual machine.",
                     {MakePositional("<enabled>", "Enable Moltras", ArgumentKind::Required, false,
                                     ArgumentPositional)},
                     NRVManage::Implement<&Dev::SetEnabled>),
      });
}

/* The running VM's whole record: the probe engine's version too. */
struct OnlineView {
   using Record = ZestroClientFieldsMoltra;
};

} // namespace

void Moltras::Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format)
{
   if (ZestroCpp::GetConnectionState(cnx->Online()) != ZESTRO_ONLINE_STATE_ONLINE) {
      NRVManage::RunQuery<Dev::Shared>(cnx, format, Render);
      return;
   }
   Log("Query\n");
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   auto fieldOp = std::make_shared<ZestroCpp::FieldOp<OnlineView>>(op);
   int state = ZestroCpp::GetConnectionState(cnx->Online());
   if (state != ZESTRO_ONLINE_STATE_ONLINE) {
      op->InvalidState(state);
   }
   ZestroCpp::OnlineHolder online = cnx->Online();
   op->Prepare("ZestroOnlineQuery_Moltra");
   ZestroOnlineQuery_Moltra(online.get(), &ZestroCpp::ZestroOpCallback,
                            fieldOp->NewCallbackData(), &fieldOp->rawFields);
   ZestroCpp::WaitForOp(op);
   toml::table table;
   if (fieldOp->fields != nullptr) {
      TableInsert(table, "enabled", fieldOp->fields->enabled);
      TableInsertString(table, "version", fieldOp->fields->version);
   }
   PrintTable(table, format);
}

const Argument *Moltras::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(Moltras, 16);
