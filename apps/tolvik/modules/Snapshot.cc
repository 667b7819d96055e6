/*
 * The Snapshot module of tolvik's command table: the VM's snapshot tree,
 * and taking, reverting to, deleting and cloning snapshots.  Taking and
 * deleting work on a powered-off and on a running VM; reverting and
 * cloning only on one that is not running, so the module refuses them
 * online before anything reaches the VM process.
 *
 * Its rows are built with the command table: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them, which the table takes as it is.  ModuleRow hands
 * out a row of its own, built on first use.
 */
#include <stdint.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "disklib/sparse/sparseFormat.h"
#include "tolvik/commandParser.h"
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

bool Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

std::string FolderOf(const std::string &path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

struct DiskWalk {
   Dictionary *dict;
   std::vector<std::string> files;
};

/* Every present disk's file ("<device>.fileName" of a ".tqdk"). */
void CollectDisk(const char *name, const char *value, bool, int, void *data)
{
   static const char kSuffix[] = ".fileName";
   size_t length = strlen(name);
   size_t suffix = sizeof kSuffix - 1;
   if (value == nullptr || length <= suffix ||
       strcasecmp(name + length - suffix, kSuffix) != 0) {
      return;
   }
   size_t valueLength = strlen(value);
   if (valueLength < 5 || strcasecmp(value + valueLength - 5, ".tqdk") != 0) {
      return;
   }
   DiskWalk *walk = static_cast<DiskWalk *>(data);
   std::string device(name, length - suffix);
   char *present = Dictionary_GetString(walk->dict, nullptr, "%s.present", device.c_str());
   bool isPresent = present != nullptr && strcasecmp(present, "TRUE") == 0;
   free(present);
   if (isPresent) {
      walk->files.push_back(value);
   }
}

/*
 * The cause of a failed offline take or clone that could not find a file:
 * the files it needs that are not there ("<path>: not found", several
 * joined by "; "), or "" when all are.  They are the folder a clone's new
 * configuration goes into and the file of every present disk of the VM,
 * relative ones from the VM's folder.
 */
std::string VmFolder(NRVManage::Cnx *cnx)
{
   ZestroCpp::OfflineHolder offline = cnx->Offline();
   char *tqx = ZestroOffline_GetTqxPath(offline.get());
   std::string folder = FolderOf(tqx != nullptr ? tqx : "");
   free(tqx);
   return folder;
}

/* The files of the VM's present disks, relative ones from the VM's folder. */
std::vector<std::string> DiskFiles(NRVManage::Cnx *cnx)
{
   ZestroCpp::OfflineHolder offline = cnx->Offline();
   std::string vmFolder = VmFolder(cnx);
   DiskWalk walk{ZestroOffline_CopyDict(offline.get()), {}};
   if (walk.dict != nullptr) {
      Dictionary_Iterate(walk.dict, CollectDisk, &walk, false);
      Dictionary_Free(walk.dict);
   }
   std::vector<std::string> paths;
   for (const std::string &file : walk.files) {
      paths.push_back(file[0] == '/' ? file : vmFolder + "/" + file);
   }
   return paths;
}

std::string MissingFilesCause(NRVManage::Cnx *cnx, const std::string &cloneTarget)
{
   std::vector<std::string> missing;
   if (!cloneTarget.empty()) {
      std::string target =
         cloneTarget[0] == '@' ? VmFolder(cnx) + "/" + cloneTarget.substr(1) : cloneTarget;
      std::string folder = FolderOf(target);
      if (!Exists(folder)) {
         missing.push_back(folder);
      }
   }
   for (const std::string &path : DiskFiles(cnx)) {
      if (!Exists(path)) {
         missing.push_back(path);
      }
   }
   std::string cause;
   for (const std::string &path : missing) {
      cause += (cause.empty() ? "" : "; ") + path + ": not found";
   }
   return cause;
}

/*
 * The cause of a "needs repair" that no repair can help: a disk file whose
 * sparse header states a capacity beyond what the format can address.
 * "" when no disk file is such.
 */
std::string SparseCapacityCause(NRVManage::Cnx *cnx)
{
   std::string cause;
   for (const std::string &path : DiskFiles(cnx)) {
      uint8_t bytes[SPARSE_HEADER_BYTES];
      FILE *f = fopen(path.c_str(), "rb");
      if (f == nullptr) {
         continue;
      }
      bool whole = fread(bytes, 1, sizeof bytes, f) == sizeof bytes;
      fclose(f);
      if (!whole) {
         continue;
      }
      SparseExtentHeader header;
      SparseExtentHeader_Decode(bytes, &header);
      if (header.magicNumber == SPARSE_MAGICNUMBER && header.capacity > SPARSE_MAX_CAPACITY) {
         cause += (cause.empty() ? "" : "; ") + path + ": sparse header capacity of " +
                  std::to_string(header.capacity) + " sectors above the format's limit of " +
                  std::to_string(SPARSE_MAX_CAPACITY) + " sectors (no repair can change it)";
      }
   }
   return cause;
}

/* Waits for an offline take or clone; a failure whose text does not say
 * why (a file not found, a disk that needs repair) gets its cause line
 * when the VM's files show one. */
void WaitNamingCause(NRVManage::Cnx *cnx, const std::shared_ptr<NRVManage::Op> &op,
                     const std::string &cloneTarget)
{
   try {
      ZestroCpp::WaitForOp(op);
   } catch (const std::runtime_error &e) {
      const char *text = e.what();
      std::string cause;
      if (strstr(text, "The system cannot find the file specified") != nullptr ||
          strstr(text, "Could not find the file") != nullptr) {
         cause = MissingFilesCause(cnx, cloneTarget);
      } else if (strstr(text, "needs repair") != nullptr) {
         cause = SparseCapacityCause(cnx);
      }
      if (cause.empty()) {
         throw;
      }
      throw CausedError(text, cause);
   }
}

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

/* An empty argument reaches the library as none. */
const char *OrNone(const std::string &text)
{
   return text.empty() ? nullptr : text.c_str();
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
   int32_t nsType = native ? 1 : 0;
   ZestroBlob quiesce = {nullptr, 0};
   int state = ZestroCpp::GetConnectionState(cnx->Online());
   if (state == ZESTRO_ONLINE_STATE_OFFLINE) {
      ZestroCpp::OfflineHolder offline = cnx->Offline();
      op->Prepare("ZestroOffline_SnapshotTake");
      ZestroOffline_SnapshotTake(offline.get(), &ZestroCpp::ZestroOpCallback,
                                 op->NewCallbackData(), OrNone(name), OrNone(description), 0,
                                 nsType, memory, memory, quiesce);
      WaitNamingCause(cnx, op, std::string());
      return;
   } else if (state == ZESTRO_ONLINE_STATE_ONLINE) {
      ZestroCpp::OnlineHolder online = cnx->Online();
      op->Prepare("ZestroOnlineRPC_SnapshotTake");
      ZestroOnlineRPC_SnapshotTake(online.get(), &ZestroCpp::ZestroOpCallback,
                                   op->NewCallbackData(), OrNone(name), OrNone(description), 0,
                                   nsType, memory, memory, quiesce);
   } else {
      op->InvalidState(state);
   }
   ZestroCpp::WaitForOp(op);
}

void Snapshot::Delete(NRVManage::Cnx *cnx, const NRVManage::Variant &deleteChildrenValue,
                      const NRVManage::Variant &uidValue)
{
   int32_t uid = NRVManage::Get<int32_t>(uidValue);
   bool deleteChildren = NRVManage::Get<bool>(deleteChildrenValue);
   Log("Delete uid = %d, deleteChildren = %d\n", uid, deleteChildren ? 1 : 0);
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   int state = ZestroCpp::GetConnectionState(cnx->Online());
   if (state == ZESTRO_ONLINE_STATE_OFFLINE) {
      ZestroCpp::OfflineHolder offline = cnx->Offline();
      op->Prepare("ZestroOffline_SnapshotDelete");
      ZestroOffline_SnapshotDelete(offline.get(), &ZestroCpp::ZestroOpCallback,
                                   op->NewCallbackData(), uid, deleteChildren);
   } else if (state == ZESTRO_ONLINE_STATE_ONLINE) {
      ZestroCpp::OnlineHolder online = cnx->Online();
      op->Prepare("ZestroOnlineRPC_SnapshotDelete");
      ZestroOnlineRPC_SnapshotDelete(online.get(), &ZestroCpp::ZestroOpCallback,
                                     op->NewCallbackData(), uid, deleteChildren);
   } else {
      op->InvalidState(state);
   }
   ZestroCpp::WaitForOp(op);
}

void Snapshot::Revert(NRVManage::Cnx *cnx, const NRVManage::Variant &nativeValue,
                      const NRVManage::Variant &uidValue)
{
   int32_t uid = NRVManage::Get<int32_t>(uidValue);
   bool native = NRVManage::Get<bool>(nativeValue);
   Log("Revert\n");
   std::shared_ptr<NRVManage::Op> op = cnx->MakeOp();
   int state = ZestroCpp::GetConnectionState(cnx->Online());
   if (state != ZESTRO_ONLINE_STATE_OFFLINE) {
      op->InvalidState(state);
   }
   ZestroCpp::OfflineHolder offline = cnx->Offline();
   op->Prepare("ZestroOffline_SnapshotRevert");
   ZestroOffline_SnapshotRevert(offline.get(), &ZestroCpp::ZestroOpCallback,
                                op->NewCallbackData(), uid, native ? 1 : 0);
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
   int state = ZestroCpp::GetConnectionState(cnx->Online());
   if (state != ZESTRO_ONLINE_STATE_OFFLINE) {
      op->InvalidState(state);
   }
   ZestroCpp::OfflineHolder offline = cnx->Offline();
   op->Prepare("ZestroOffline_SnapshotClone");
   ZestroOffline_SnapshotClone(offline.get(), &ZestroCpp::ZestroOpCallback,
                               op->NewCallbackData(), uid, OrNone(filePath), OrNone(name),
                               overwrite, linked);
   WaitNamingCause(cnx, op, filePath);
}

const Argument *Snapshot::ModuleRow()
{
   static const Argument row = BuildModuleRow();
   return &row;
}

TOLVIK_MODULE(Snapshot, 12);
