/*
 * The host disk command "defragmentDisk" ("util/disk/cmd/##/op"): a disk
 * of a VM whose snapshots live in its snapshot database is defragmented
 * over that VM's snapshot structure; any other disk (a plain one, or one
 * of a VM with legacy undo points, found by its device key) is opened and
 * defragmented itself.  The VM named by "in/vmPath" is marked busy while
 * its disk is worked on.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "keySafe/keySafe.h"
#include "disklib/diskLib.h"
#include "disklib/maint/diskLibMaint.h"
#include "file/file.h"
#include "keyLocator/keyLocator.h"
#include "log/log.h"
#include "text/msgList.h"
#include "snapshot/snapshot.h"
#include "undopoint/undopoint.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"
#include "vmhostsvcs/vmhsSnapshotInt.h"

using namespace vmhs;
using namespace vmhssnap;

namespace {

const char kDefragPrefix[] = MSGID(snapshot.error.defrag) "Defragmentation failed: ";

constexpr int kCancelled = -48;

/* The open flags of a disk defragmented in place: locked for the work
 * (with the flag of buffered I/O that older callers still pass). */
constexpr uint32_t kDefragOpenFlags = 24;

/* What a plain defragment holds, released with it. */
struct DefragState {
   KeyLocatorState *klState = nullptr;
   KeySafeUserRing *ring = nullptr;
   UndopointInfo *undo = nullptr;
   ~DefragState()
   {
      UndopointInfoFree(undo);
      if (ring != nullptr) {
         KeySafeUserRing_Destroy(ring);
      }
      if (klState != nullptr) {
         KeyLocatorState_Destroy(klState);
      }
   }
};

/* The data file of a legacy undo-point disk when it exists as a regular
 * file, else file itself. */
std::string DataFileOf(UndopointInfo *undo, const std::string &node, const std::string &file)
{
   char *fullPath = nullptr;
   char *redoPath = nullptr;
   UndopointDiskMode mode;
   KeySafeUserRing *keyRing = nullptr;
   std::string chosen = file;
   if (!node.empty() &&
       UndopointGetDataFileKey(undo, node.c_str(), &fullPath, &redoPath, &mode, &keyRing) &&
       fullPath != nullptr && File_IsFile(fullPath)) {
      chosen = fullPath;
   }
   free(fullPath);
   free(redoPath);
   if (keyRing != nullptr) {
      KeySafeUserRing_Destroy(keyRing);
   }
   return chosen;
}

}  // namespace

extern "C" {

bool VMHSSnapshotDefragment(VmdbCtx *ctx, const char *opPath)
{
   std::string op = opPath;
   std::string vmPath = Slash(Read(ctx, op + "in/vmPath"));
   if (vmPath == "/" || !VMHSSnapshotIsSupported(ctx, vmPath.c_str())) {
      return false;
   }
   std::string node = Read(ctx, op + "in/node");
   int32_t threshold = ReadInt(ctx, op + "in/threshold", 0);
   if (node.empty()) {
      EndFileCmd(ctx, opPath, VMDB_E_INVALIDARG, nullptr);
      return true;
   }
   VMHSSnapshotVMInfo info;
   int ret = VMHSSnapshotGetVMInfo(ctx, vmPath.c_str(), &info);
   if (ret >= 0 && strcasecmp(info.execState, "poweredOn") == 0) {
      ret = VMDB_E_BADSTATE;
   }
   if (ret < 0) {
      VMHSSnapshotFreeVMInfo(&info);
      EndFileCmd(ctx, opPath, ret, nullptr);
      return true;
   }
   Vmdb_SetBool(ctx, (op + "../../allowCancel").c_str(), true);
   FileCmdProgress progress{ctx, op};
   SnapshotError se = Snapshot_DefragmentDisks(info.cfgPath, info.klState, nullptr,
                                               node.c_str(), threshold, FileCmdProgressFn,
                                               &progress);
   VMHSSnapshotFreeVMInfo(&info);
   EndFileCmdSnapshot(ctx, opPath, se, 0, kDefragPrefix);
   return true;
}

void VMHSCbUtilDiskDefragment(VmdbCtx *ctx, const char *opPath)
{
   static const char fn[] = "VMHSCbUtilDiskDefragment";
   if (VMHSSnapshotDefragment(ctx, opPath)) {
      return;
   }
   std::string op = opPath;
   int ret = 0;
   std::string file = Required(ctx, op + "in/file", &ret);
   bool progress = ReadBoolOr(ctx, op + "in/progress", false);
   std::string vmPath = ret >= 0 ? Read(ctx, op + "in/vmPath") : "";
   std::string node = Read(ctx, op + "in/node");
   std::string cfgFile = Read(ctx, op + "in/cfgFile");
   DefragState state;
   bool busy = false;
   if (ret >= 0 && !vmPath.empty()) {
      vmPath = Slash(vmPath);
      busy = VMHSSetBusy(ctx, vmPath.c_str(), opPath, true) >= 0;
      ret = VMHSLoadKeyLocatorState(ctx, vmPath.c_str(), &state.klState);
      if (ret >= 0) {
         ret = VMHSGetDataFileRings(ctx, vmPath.c_str(), nullptr, &state.ring);
      }
   }
   /* A plain disk names no configuration: there is no undo-point state
    * to load, and its own file is the one defragmented. */
   if (ret >= 0 && !cfgFile.empty()) {
      state.undo = Undopoint_InitInfo(cfgFile.c_str(), state.klState);
      if (state.undo == nullptr) {
         Log("Unable to initialize undopoint info for %s\n", cfgFile.c_str());
         ret = VMDB_E_INVALIDARG;
      } else {
         file = DataFileOf(state.undo, node, file);
      }
   }
   DiskLibError derr = DISKLIBERR_SUCCESS;
   if (ret >= 0) {
      DiskHandle disk = nullptr;
      derr = DiskLib_Open(file.c_str(), kDefragOpenFlags, state.ring, &disk);
      if (DISKLIB_SUCCEEDED(derr)) {
         Vmdb_SetBool(ctx, (op + "../../allowCancel").c_str(), true);
         /* The library writes the new files beside the old ones: the undo
          * points' working directory is not asked for. */
         derr = DiskLib_Defragment(disk, progress ? VMHSDiskLibProgressFunc : nullptr,
                                   progress ? ctx : nullptr, 0);
         DiskLibError closed = DiskLib_Close(disk);
         if (DISKLIB_SUCCEEDED(derr)) {
            derr = closed;
         }
      }
   }
   if (busy) {
      VMHSSetBusy(ctx, vmPath.c_str(), opPath, false);
   }
   if (ret < 0) {
      const char *text = Vmdb_Err2String(ret);
      Log("%s: Cmd %s failed: %s\n", fn, opPath, text);
      VMHSCmd_SetError(ctx, opPath, ret, "%s", text);
      return;
   }
   if (DISKLIB_FAILED(derr)) {
      int code = DISKLIB_ERROR_CODE(derr) == DISKLIBERR_CANCELLED ? kCancelled : -1;
      const char *text = DiskLib_Err2String(derr);
      Log("%s: Cmd %s failed: %s\n", fn, opPath, text);
      VMHSCmd_SetError(ctx, opPath, code, "%s", text);
      return;
   }
   VMHSCmd_SetDone(ctx, opPath, false);
}

}  // extern "C"
