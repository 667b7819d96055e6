/*
 * The Snapshot module of tolvik's command table: the VM's snapshot tree,
 * and taking, reverting to, deleting and cloning snapshots.  Taking and
 * deleting work on a powered-off and on a running VM; reverting and
 * cloning only on one that is not running, so the module refuses them
 * online before anything reaches the VM process.  Each command is one call
 * of its device wrapper, which follows that VM state.
 *
 * Its rows are built with the command table: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them, which the table takes as it is.  ModuleRow hands
 * out a row of its own, built on first use.
 */
#include <string>

#include "tolvik/devicePattern.h"
#include "tolvik/modules/moduleArguments.h"
#include "tolvik/modules/modules.h"
#include "tolvik/outputPrinter.h"

namespace Snapshot {
const Argument *ModuleRow();
void Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format);
void Clone(NRVManage::Cnx *cnx, const NRVManage::Variant &overwrite,
           const NRVManage::Variant &linked, const NRVManage::Variant &uid,
           const NRVManage::Variant &filePath, const NRVManage::Variant &name);
void Delete(NRVManage::Cnx *cnx, const NRVManage::Variant &deleteChildren,
            const NRVManage::Variant &uid);
void Take(NRVManage::Cnx *cnx, const NRVManage::Variant &native,
          const NRVManage::Variant &memory, const NRVManage::Variant &description,
          const NRVManage::Variant &name);
void Revert(NRVManage::Cnx *cnx, const NRVManage::Variant &native,
            const NRVManage::Variant &uid);
}

namespace {

namespace Dev = ZestroCpp::Devices;

const char kNativeHelp[] = "If set try to create a native snapshot if possible.";
const char kUidHelp[] = "Snapshots uid";
const char kNameHelp[] = "Short name for the snapshot";

const char kDeleteHelp[] =
   "Removes a snapshot from a virtual machine (.tqx file). For products that support multiple "
   "snapshots, you must provide the snapshot name. The virtual machine must be powered off or "
   "suspended. If the snapshot has children, they become children of the deleted snapshot\u2019s "
   "parent, and subsequent snapshots continue as before from the end of the chain. The "
   "andDeleteChildren option deletes the specified snapshot and its children recursively.";

const char kTakeHelp[] =
   "Creates a snapshot of a virtual machine (.tqx file). For products that support multiple "
   "snapshots, you must provide the snapshot name. Because the forward slash defines pathnames, "
   "do not use the slash character in a snapshot name, because that makes it difficult to "
   "specify the snapshot path later.";

Argument BuildModuleRow()
{
   return MakeModule(
      "Snapshot", "Snapshot configuration",
      {
         MakeQueryCommand("query", "Query the configuration of the VM.", {FormatOption},
                          &Snapshot::Query),
         MakeCommand("Clone", "",
                     {MakeOption("-o", "--overwrite", false,
                                 "Overwrite the snapshot with the given name."),
                      MakeOption("-l", "--linked", false, "Creates a linked snapshot."),
                      IntPositional("<uid>", kUidHelp), TextPositional("<filePath>", "File path"),
                      TextPositional("<name>", kNameHelp)},
                     &Snapshot::Clone),
         MakeCommand("Delete", kDeleteHelp,
                     {MakeOption("-d", "--deleteChildren", false,
                                 "Delete the children of the given snapshot."),
                      IntPositional("<uid>", kUidHelp)},
                     &Snapshot::Delete),
         MakeCommand("Take", kTakeHelp,
                     {MakeOption("-n", "--native", false, kNativeHelp),
                      MakeOption("-m", "--memory", false, "If set save powered on device state."),
                      MakeOption("-d", "--description", std::string(),
                                 "Long text description of the snapshot."),
                      TextPositional("<name>", kNameHelp)},
                     &Snapshot::Take),
         MakeCommand("Revert", "",
                     {MakeOption("-n", "--native", false, kNativeHelp),
                      IntPositional("<uid>", kUidHelp)},
                     &Snapshot::Revert),
      });
}

/* The tree printed flat: every snapshot one table of the one array, naming
 * its parent by uid. */
void Render(toml::table &table, const SnapshotTreeFieldsShared &f)
{
   table.insert("currentUID", f.currentUID);
   table.insert("helperUID", f.helperUID);
   toml::array snapshots;
   for (uint64_t i = 0; i < f.snapshotsCount; i++) {
      const SnapshotTree_SnapshotInfo &s = f.snapshots[i];
      toml::table row;
      row.insert("displayName", s.displayName != nullptr ? s.displayName : "");
      row.insert("uid", s.uid);
      row.insert("parentUID", s.parentUID);
      snapshots.push_back(std::move(row));
   }
   table.insert("snapshots", std::move(snapshots));
}

} // namespace

void Snapshot::Query(NRVManage::Cnx *cnx, const NRVManage::Variant &format)
{
   NRVManage::RunQuery<Dev::SnapshotTree::Shared>(cnx, format, Render);
}

void Snapshot::Take(NRVManage::Cnx *cnx, const NRVManage::Variant &nativeValue,
                    const NRVManage::Variant &memoryValue,
                    const NRVManage::Variant &descriptionValue,
                    const NRVManage::Variant &nameValue)
{
   Log("Take\n");
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   std::string name = NRVManage::Get<std::string>(nameValue);
   std::string description = NRVManage::Get<std::string>(descriptionValue);
   bool native = NRVManage::Get<bool>(nativeValue);
   bool memory = NRVManage::Get<bool>(memoryValue);
   /* No client flags; a memory snapshot is also a lazy one; no quiesce data. */
   Dev::Snapshot::Take(cnx, op, name, description, 0, native ? 1 : 0, memory, memory, {});
   ZestroCpp::WaitForOp(op);
}

void Snapshot::Delete(NRVManage::Cnx *cnx, const NRVManage::Variant &deleteChildrenValue,
                      const NRVManage::Variant &uidValue)
{
   int32_t uid = NRVManage::Get<int32_t>(uidValue);
   bool deleteChildren = NRVManage::Get<bool>(deleteChildrenValue);
   Log("Delete uid = %d, deleteChildren = %d\n", uid, deleteChildren ? 1 : 0);
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   Dev::Snapshot::Delete(cnx, op, uid, deleteChildren);
   ZestroCpp::WaitForOp(op);
}

void Snapshot::Revert(NRVManage::Cnx *cnx, const NRVManage::Variant &nativeValue,
                      const NRVManage::Variant &uidValue)
{
   int32_t uid = NRVManage::Get<int32_t>(uidValue);
   bool native = NRVManage::Get<bool>(nativeValue);
   Log("Revert\n");
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   Dev::Snapshot::Revert(cnx, op, uid, native ? 1 : 0);
   ZestroCpp::WaitForOp(op);
}

void Snapshot::Clone(NRVManage::Cnx *cnx, const NRVManage::Variant &overwriteValue,
                     const NRVManage::Variant &linkedValue, const NRVManage::Variant &uidValue,
                     const NRVManage::Variant &filePathValue,
                     const NRVManage::Variant &nameValue)
{
   int32_t uid = NRVManage::Get<int32_t>(uidValue);
   std::string filePath = NRVManage::Get<std::string>(filePathValue);
   std::string name = NRVManage::Get<std::string>(nameValue);
   bool overwrite = NRVManage::Get<bool>(overwriteValue);
   bool linked = NRVManage::Get<bool>(linkedValue);
   Log("Clone\n");
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   Dev::Snapshot::Clone(cnx, op, uid, filePath, name, overwrite, linked);
   ZestroCpp::WaitForOp(op);
}

const Argument *Snapshot::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(Snapshot, 12);
