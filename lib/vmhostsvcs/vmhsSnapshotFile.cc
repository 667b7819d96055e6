/*
 * The snapshot-file commands of a managed VM: missing files reported and
 * replaced, the most-recently-used list, screen images, the clone of a
 * snapshot, and the powered-off halves of consolidation, shrink estimate
 * and shrink that the per-VM snapshot commands post as host sub-commands.
 *
 * They are not the VM's pending snapshot command and test neither it nor
 * the busy mark (the clone holds the busy mark for its own op path while
 * it runs).  Each reads what it needs of the VM from the tree at its op
 * path (VMHSSnapshotGetVMInfo), so that a worker thread never reads the
 * managed-VM record.  Where a client of the Tarn API in this process has
 * the VM open, the most-recently-used list and a snapshot's images go
 * through that handle; the clone always goes through the API's clone call
 * when the API is there, so that the VM's own files come along.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "file/file.h"
#include "log/log.h"
#include "text/msgList.h"
#include "policy/tarnPolicy.h"
#include "snapshot/snapshot.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"
#include "vmhostsvcs/vmhsSnapshotInt.h"

using namespace vmhs;
using namespace vmhssnap;

namespace {

const char kSetMRUPrefix[] =
   MSGID(snapshot.error.setinfoMRU) "Error setting snapshot MRU entries: ";
const char kSetMRUDonePrefix[] = MSGID(snapshot.error.setmru) "Error setting MRU: ";
const char kScreenshotPrefix[] =
   MSGID(snapshot.error.screenshot) "Error retrieving screenshot: ";
const char kSupplyPrefix[] =
   MSGID(snapshot.error.supplyFile) "Cannot update snapshot data: ";
const char kClonePrefix[] = MSGID(snapshot.error.clone) "Cloning failed: ";
const char kNoPermPrefix[] = MSGID(snapshot.error.noperm) "Unable to open file \"%s\": ";
const char kUnknownPrefix[] = MSGID(snapshot.error.unknown) "Unable to open file \"%s\": ";

/* The snapshot error of a clone whose metadata files were not copied. */
constexpr uint32_t kCloneMetadataNotCopied = 18;

/* The VM-info record of a command, freed with it. */
struct VMInfo {
   VMHSSnapshotVMInfo info;
   int ret;
   VMInfo(VmdbCtx *ctx, const char *opPath) { ret = VMHSSnapshotGetVMInfo(ctx, opPath, &info); }
   ~VMInfo() { VMHSSnapshotFreeVMInfo(&info); }
   VMInfo(const VMInfo &) = delete;
   VMInfo &operator=(const VMInfo &) = delete;
   bool PoweredOn() const
   {
      return info.execState != nullptr && strcasecmp(info.execState, "poweredOn") == 0;
   }
   std::string At(const char *node) const { return std::string(info.vmPath) + node; }
   /* Ends the command at opPath when the VM could not be read or is
    * running: true when it did. */
   bool EndedUnlessOff(VmdbCtx *ctx, const char *opPath) const
   {
      if (ret >= 0 && !PoweredOn()) {
         return false;
      }
      EndFileCmd(ctx, opPath, ret < 0 ? ret : VMDB_E_BADSTATE, nullptr);
      return true;
   }
};

/* The progress of a long command at op, which its client may now cancel. */
FileCmdProgress CancellableProgress(VmdbCtx *ctx, const std::string &op)
{
   Vmdb_SetBool(ctx, (op + "../../allowCancel").c_str(), true);
   return FileCmdProgress{ctx, op};
}

/* The open API handle of a VM that is not a managed VM, or 0. */
uint32_t ApiHandle(const VMHSTarnOps *ops, const char *cfgPath, bool unmanagedOnly)
{
   if (ops == nullptr || (unmanagedOnly && TarnPolicy_IsManagedVM(cfgPath))) {
      return 0;
   }
   return ops->findVM(cfgPath);
}

/* Ends the command at op through a reload of the configuration picture: a
 * host sub-command "reloadCfgState" that ends op with result and text once
 * the reload has run. */
void VMHSSnapshotPostReload(VmdbCtx *ctx, const char *vmPath, const std::string &op, int result,
                            const char *text)
{
   std::string name = VMHSSnapshotNewSubCmdPath(op);
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   int ret = Vmdb_BeginTransaction(ctx);
   std::string entry;
   if (ret >= 0 && !name.empty()) {
      entry = std::string(vmPath) + "cmd/" + name + "/";
   } else if (ret >= 0) {
      entry = NewElement(ctx, std::string(vmPath) + "cmd/##", &ret);
   }
   std::string in = entry + "op/reloadCfgState/in/";
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, (entry + "op").c_str(), "reloadCfgState");
   }
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, (in + "cmd").c_str(), op.c_str());
   }
   if (ret >= 0) {
      ret = Vmdb_SetInt(ctx, (in + "cmdRet").c_str(), result);
   }
   if (ret >= 0 && text != nullptr && text[0] != '\0') {
      ret = Vmdb_Set(ctx, (in + "cmdErrText").c_str(), text);
   }
   int end = Vmdb_EndTransaction(ctx, ret >= 0);
   ret = ret >= 0 ? end : ret;
   Vmdb_SetCurrentPath(ctx, saved);
   if (ret < 0) {
      EndFileCmd(ctx, op.c_str(), result < 0 ? result : ret, result < 0 ? text : nullptr);
   }
}

void VMHSSnapshotCheckMissingFiles(VmdbCtx *ctx, const char *opPath)
{
   static const char fn[] = "VMHSSnapshotCheckMissingFiles";
   std::string op = opPath;
   VMInfo vm(ctx, opPath);
   if (vm.ret == VMDB_E_NOTIMPL) {
      EndFileCmd(ctx, opPath, 0, nullptr);   /* no snapshot tree */
      return;
   }
   if (vm.ret < 0) {
      EndFileCmd(ctx, opPath, vm.ret, nullptr);
      return;
   }
   bool writable = !vm.info.readOnlyCfg || ReadBoolOr(ctx, op + "in/disksRW", false);
   SnapshotMissingFile found{0, nullptr};
   SnapshotError se = Snapshot_CheckMissingFiles(vm.info.cfgPath, vm.info.klState, nullptr,
                                                 writable, &found);
   if (se.code == SNAPSHOT_SUCCESS) {
      free(found.path);
      EndFileCmd(ctx, opPath, 0, nullptr);
      return;
   }
   if (found.path == nullptr || found.path[0] == '\0') {
      free(found.path);
      Log("%s failed: %s\n", fn, Snapshot_Err2String(se));
      EndFileCmdSnapshot(ctx, opPath, se, 0, "");
      return;
   }
   std::string name = found.path;
   free(found.path);
   const char *type = Snapshot_MissingTypeName(found.type);
   int ret = Vmdb_Set(ctx, (op + "out/filename").c_str(), name.c_str());
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, (op + "out/fileType").c_str(), type);
   }
   if (ret < 0) {
      EndFileCmd(ctx, opPath, ret, nullptr);
      return;
   }
   const char *prefix = kUnknownPrefix;
   switch (se.code) {
   case SNAPSHOT_NOTFOUND:
      Log("Missing virtual disk %s of type %s\n", name.c_str(), type);
      EndFileCmd(ctx, opPath, 0, nullptr);
      return;
   case SNAPSHOT_DISKLIB:
   case SNAPSHOT_NOPERM:
   case SNAPSHOT_DUPLICATEDISK:
      Log("Cannot open %s of type %s: %s.\n", name.c_str(), type, Snapshot_Err2String(se));
      prefix = kNoPermPrefix;
      break;
   default:
      Log("%s: Error on file %s, type %s (%u,%s).\n", fn, name.c_str(), type, se.code,
          Snapshot_Err2String(se));
      break;
   }
   char *text = nullptr;
   ret = VMHSSnapshotMakeError(se, 0, &text, prefix, name.c_str());
   EndFileCmd(ctx, opPath, ret, text);
   free(text);
}

void SupplyMissingFileCmd(VmdbCtx *ctx, const char *opPath)
{
   std::string op = opPath;
   VMInfo vm(ctx, opPath);
   if (vm.EndedUnlessOff(ctx, opPath)) {
      return;
   }
   std::string name = Read(ctx, op + "in/filename");
   std::string type = Read(ctx, op + "in/fileType");
   std::string replacement = Read(ctx, op + "in/newFilename");
   SnapshotMissingFile missing{0, const_cast<char *>(name.c_str())};
   if (strcasecmp(type.c_str(), "snapshot") == 0 || strcasecmp(type.c_str(), "disk") == 0) {
      missing.type = SNAPSHOT_MISSING_STATE;
   } else if (strcasecmp(type.c_str(), "config") == 0) {
      missing.type = SNAPSHOT_MISSING_CONFIG;
   } else {
      EndFileCmd(ctx, opPath, VMDB_E_INVALIDARG, nullptr);
      return;
   }
   SnapshotError se = Snapshot_SupplyMissingFile(vm.info.cfgPath, vm.info.klState, nullptr,
                                                 &missing, replacement.c_str());
   if (se.code != SNAPSHOT_SUCCESS) {
      EndFileCmdSnapshot(ctx, opPath, se, 0, kSupplyPrefix);
      return;
   }
   VMHSBumpGenerationNo(ctx, vm.info.vmPath);
   VMHSSnapshotPostReload(ctx, vm.info.vmPath, op, 0, nullptr);
}

/* ---- The most-recently-used list ---- */

/* What the API's completion of a list change needs: a context of its own
 * at the op path and the VM path. */
struct SetMRURecord {
   const VMHSTarnOps *ops;
   VmdbCtx *ctx;
   std::string op;
   std::string vmPath;
};

void VMHSSnapshotSetMRUDone(uint32_t job, int eventType, uint32_t, void *data)
{
   if (eventType != 2) {
      return;
   }
   auto *r = static_cast<SetMRURecord *>(data);
   uint64_t error = 0;
   if (!r->ops->jobError(job, &error)) {
      error = kTarnFail;
   }
   r->ops->release(job);
   Vmdb_SetCurrentPath(r->ctx, r->op.c_str());
   char *message = nullptr;
   VMHSSnapshotPublishTree(r->ctx, nullptr, r->vmPath.c_str(), nullptr, &message);
   free(message);
   char *text = nullptr;
   int ret = VMHSSnapshotMakeTarnError(error, 0, &text, kSetMRUDonePrefix);
   EndFileCmd(r->ctx, r->op.c_str(), ret, text);
   free(text);
   Vmdb_FreeCtx(r->ctx);
   delete r;
}

/* TRUE when the change went to the API (the command then stays open
 * until its job ends). */
bool SetMRUThroughApi(VmdbCtx *ctx, const std::string &op, const VMInfo &vm, int32_t maximum,
                      const std::vector<int32_t> &uids)
{
   const VMHSTarnOps *ops = TarnOps();
   uint32_t handle = ApiHandle(ops, vm.info.cfgPath, true);
   if (handle == 0) {
      return false;
   }
   VmdbCtx *own = nullptr;
   uint32_t job = 0;
   if (Vmdb_AllocCtx(Vmdb_GetCtxDb(ctx), &own) >= 0) {
      auto *r = new SetMRURecord{ops, own, op, vm.info.vmPath};
      job = ops->setMRU(handle, (uint32_t)uids[0], (uint32_t)maximum, VMHSSnapshotSetMRUDone, r);
      if (job == 0) {
         Vmdb_FreeCtx(own);
         delete r;
      }
   }
   ops->release(handle);
   return job != 0;
}

void SetMRUCmd(VmdbCtx *ctx, const char *opPath)
{
   std::string op = opPath;
   VMInfo vm(ctx, opPath);
   if (vm.ret < 0) {
      EndFileCmd(ctx, opPath, vm.ret, nullptr);
      return;
   }
   int32_t maximum = ReadInt(ctx, op + "in/maxItems", 4);
   if (maximum <= 0) {
      EndFileCmd(ctx, opPath, 0, nullptr);
      return;
   }
   /* The list is bounded as the database bounds it. */
   if (maximum > 1024) {
      EndFileCmd(ctx, opPath, VMDB_E_INVALIDARG, nullptr);
      return;
   }
   std::vector<int32_t> uids((size_t)maximum, 0);
   for (const std::string &element : Elements(ctx, op + "in/item/#")) {
      int32_t index = ReadInt(ctx, element + "index", -1);
      if (index >= 0 && index < maximum) {
         uids[(size_t)index] = ReadInt(ctx, element + "snapshotUID", 0);
      }
   }
   if (SetMRUThroughApi(ctx, op, vm, maximum, uids)) {
      return;
   }
   SnapshotError se =
      Snapshot_SetMRU(vm.info.cfgPath, vm.info.klState, nullptr, maximum, uids.data());
   int ret = VMHSSnapshotPublishMRU(ctx, vm.info.vmPath, maximum, uids.data());
   EndFileCmdSnapshot(ctx, opPath, se, se.code == SNAPSHOT_SUCCESS ? ret : 0, kSetMRUPrefix);
}

/* ---- Screen images ---- */

/* A snapshot's images through the API handle of its VM: FALSE when no
 * client of the API has it open; *found whether the images were read. */
bool ScreenshotThroughApi(const VMInfo &vm, int32_t uid, SnapshotScreenshotList *list,
                          bool *found)
{
   const VMHSTarnOps *ops = TarnOps();
   uint32_t handle = ApiHandle(ops, vm.info.cfgPath, false);
   if (handle == 0) {
      return false;
   }
   uint32_t snapshot = 0;
   *found = ops->snapshotByUid(handle, (uint32_t)uid, &snapshot) == 0 && snapshot != 0;
   if (*found) {
      *found = ops->screenshot(snapshot, list) == 0;
      ops->release(snapshot);
   }
   ops->release(handle);
   return true;
}

void ScreenshotCmd(VmdbCtx *ctx, const char *opPath)
{
   std::string op = opPath;
   VMInfo vm(ctx, opPath);
   if (vm.ret < 0) {
      EndFileCmd(ctx, opPath, vm.ret, nullptr);
      return;
   }
   std::string type = Read(ctx, op + "in/type").substr(0, 254);
   SnapshotScreenshotList list{nullptr, 0};
   SnapshotError se{0, 0};
   if (strcasecmp(type.c_str(), "suspend") == 0) {
      se = Snapshot_GetSuspendedScreenshotEx(vm.info.cfgPath, vm.info.klState, nullptr, &list);
      if (se.code == SNAPSHOT_UNKNOWNUID) {
         /* No image: one empty primary one stands for it. */
         SnapshotScreenshotFree(&list);
         se = Snapshot_SetSingleEmptyScreenshot(&list);
      }
      if (se.code != SNAPSHOT_SUCCESS) {
         SnapshotScreenshotFree(&list);
         EndFileCmdSnapshot(ctx, opPath, se, 0, kScreenshotPrefix);
         return;
      }
   } else if (strcasecmp(type.c_str(), "snapshot") == 0) {
      int32_t uid = ReadInt(ctx, op + "in/type/snapshot/snapshotUID", 0);
      bool found = false;
      if (!ScreenshotThroughApi(vm, uid, &list, &found)) {
         se = Snapshot_GetScreenshot(vm.info.cfgPath, vm.info.klState, nullptr, uid, &list);
         found = se.code == SNAPSHOT_SUCCESS;
      }
      if (!found) {
         SnapshotScreenshotFree(&list);
         EndFileCmd(ctx, opPath, kFileNotFound, nullptr);
         return;
      }
   } else {
      EndFileCmd(ctx, opPath, VMDB_E_NOTIMPL, nullptr);
      return;
   }
   int ret = 0;
   for (uint64_t i = 0; ret >= 0 && i < list.count; i++) {
      const SnapshotScreenshot &shot = list.entries[i];
      if (shot.imageLength > 0xffffffffu) {
         ret = VMDB_E_INVALIDARG;
         break;
      }
      std::string element = NewElement(ctx, op + "out/#", &ret);
      if (ret >= 0) {
         ret = Vmdb_SetBinary(ctx, (element + "screenshotData").c_str(), shot.image,
                              (uint32_t)shot.imageLength);
      }
      if (ret >= 0) {
         ret = Vmdb_SetInt(ctx, (element + "displayID").c_str(), shot.displayId);
      }
      if (ret >= 0) {
         ret = Vmdb_SetBool(ctx, (element + "isPrimary").c_str(), shot.isPrimary != 0);
      }
      if (ret >= 0) {
         ret = Vmdb_SetInt(ctx, (element + "positionX").c_str(), shot.positionX);
      }
      if (ret >= 0) {
         ret = Vmdb_SetInt(ctx, (element + "positionY").c_str(), shot.positionY);
      }
   }
   SnapshotScreenshotFree(&list);
   EndFileCmd(ctx, opPath, ret, nullptr);
}

/* ---- The powered-off halves ---- */

void PoweredOffConsolidateCmd(VmdbCtx *ctx, const char *opPath)
{
   std::string op = opPath;
   VMInfo vm(ctx, opPath);
   /* Like its sister commands it refuses a running VM with -43; left open,
    * it would hold its client waiting for ever. */
   if (vm.EndedUnlessOff(ctx, opPath)) {
      return;
   }
   FileCmdProgress progress = CancellableProgress(ctx, op);
   SnapshotError se = Snapshot_Consolidate(vm.info.cfgPath, vm.info.klState, nullptr,
                                           FileCmdProgressFn, &progress, nullptr);
   VMHSBumpGenerationNo(ctx, vm.info.vmPath);
   char *text = nullptr;
   int ret = VMHSSnapshotMakeError(se, 0, &text, kConsolidatePrefix);
   VMHSSnapshotPostReload(ctx, vm.info.vmPath, op, ret, text);
   free(text);
}

void PoweredOffEstimateShrinkCmd(VmdbCtx *ctx, const char *opPath)
{
   std::string op = opPath;
   VMInfo vm(ctx, opPath);
   if (vm.EndedUnlessOff(ctx, opPath)) {
      return;
   }
   uint64_t bytes = 0;
   SnapshotError se = Snapshot_EstimateShrink(vm.info.cfgPath, vm.info.klState, nullptr, &bytes);
   int ret = Vmdb_SetInt64(ctx, (op + "out/bytesRecoverable").c_str(), (int64_t)bytes);
   EndFileCmdSnapshot(ctx, opPath, se, se.code == SNAPSHOT_SUCCESS ? ret : 0, kEstimatePrefix);
}

void PoweredOffShrinkDiskTreeCmd(VmdbCtx *ctx, const char *opPath)
{
   std::string op = opPath;
   VMInfo vm(ctx, opPath);
   if (vm.EndedUnlessOff(ctx, opPath)) {
      return;
   }
   FileCmdProgress progress = CancellableProgress(ctx, op);
   int32_t count = 0;
   SnapshotError se = Snapshot_ShrinkDiskTree(vm.info.cfgPath, vm.info.klState, nullptr,
                                              FileCmdProgressFn, &progress, &count);
   EndFileCmdSnapshot(ctx, opPath, se, 0, kShrinkPrefix);
}

/* ---- The clone of a snapshot ---- */

/* The clone with the VM's own files through the API when it is in the
 * process, else the snapshot library's clone alone. */
bool Clone(const VMInfo &vm, int32_t uid, bool linked, const std::string &target,
           const std::string &name, FileCmdProgress *progress, SnapshotError *se)
{
   const char *displayName = name.empty() ? nullptr : name.c_str();
   const VMHSTarnOps *ops = TarnOps();
   *se = SnapshotError{0, 0};
   if (ops != nullptr) {
      uint64_t err = ops->cloneObsolete(vm.info.cfgPath, vm.info.klState, uid, linked,
                                        target.c_str(), displayName, FileCmdProgressFn,
                                        progress, se);
      return err == 0;
   }
   *se = Snapshot_Clone(vm.info.cfgPath, vm.info.klState, nullptr, uid,
                        linked ? SNAPSHOT_CLONE_LINKED : SNAPSHOT_CLONE_FULL, target.c_str(),
                        displayName, FileCmdProgressFn, progress);
   return se->code == SNAPSHOT_SUCCESS;
}

void SnapshotCloneCmd(VmdbCtx *ctx, const char *opPath)
{
   std::string op = opPath;
   VMInfo vm(ctx, opPath);
   if (vm.ret < 0) {
      EndFileCmd(ctx, opPath, vm.ret, nullptr);
      return;
   }
   VMHSSetBusy(ctx, vm.info.vmPath, opPath, true);
   auto end = [&](int ret, const char *text) {
      VMHSSetBusy(ctx, vm.info.vmPath, opPath, false);
      EndFileCmd(ctx, opPath, ret, text);
   };
   std::string target = Read(ctx, op + "in/newCfgFilename");
   std::string name = Read(ctx, op + "in/newDisplayname");
   int32_t uid = ReadInt(ctx, op + "in/snapshotUID", 0);
   bool linked = ReadBoolOr(ctx, op + "in/linked", false);
   bool createDir = ReadBoolOr(ctx, op + "in/createDir", true);
   if (target.empty()) {
      end(VMDB_E_INVALIDARG, nullptr);
      return;
   }
   std::string directory = FileDir(target);
   /* Only a directory made for this clone goes again after a failure: an
    * empty one the client had made before is its own. */
   bool madeDir = createDir && !File_IsDirectory(directory.c_str());
   if (createDir) {
      int ret = VMHSUtilFileMkdir(directory.c_str());
      if (ret < 0) {
         end(ret, nullptr);
         return;
      }
   }
   FileCmdProgress progress = CancellableProgress(ctx, op);
   SnapshotError se{0, 0};
   if (!Clone(vm, uid, linked, target, name, &progress, &se)) {
      if (se.code == SNAPSHOT_SUCCESS) {
         se.code = kCloneMetadataNotCopied;
      }
      if (madeDir) {
         File_DeleteEmptyDirectory(directory.c_str());
      }
      char *text = nullptr;
      int ret = VMHSSnapshotMakeError(se, 0, &text, kClonePrefix);
      end(ret, text);
      free(text);
      return;
   }
   /* A linked clone adds itself to the source's clone list. */
   char *message = nullptr;
   VMHSSnapshotPublishTree(ctx, vm.info.klState, vm.info.vmPath, nullptr, &message);
   free(message);
   end(0, nullptr);
}

}  // namespace

extern "C" {

int VMHSSnapshotRegisterCallbacks(VMHSManagedVM *vm)
{
   using vmhs::Cmd;
   static const vmhs::Registration kFileCmds[] = {
      Cmd("checkMissingFiles", VMHSSnapshotCheckMissingFiles, false),
      Cmd("supplyMissingFile", SupplyMissingFileCmd, false),
      Cmd("snapshotSetMRU", SetMRUCmd, false),
      Cmd("getScreenshot", ScreenshotCmd, true),
      Cmd("poweredOffConsolidate", PoweredOffConsolidateCmd, true),
      Cmd("poweredOffEstimateShrink", PoweredOffEstimateShrinkCmd, true),
      Cmd("poweredOffShrinkDiskTree", PoweredOffShrinkDiskTreeCmd, true),
      Cmd("snapshotClone", SnapshotCloneCmd, true),
   };
   int ret = vmhs::Register(vm->cmds, vm->vmCtx, vm, kFileCmds);
   if (ret < 0) {
      Log("%s failed: ret = %s\n", "VMHSSnapshotRegisterCallbacks", Vmdb_Err2String(ret));
   }
   return ret;
}

}  // extern "C"
