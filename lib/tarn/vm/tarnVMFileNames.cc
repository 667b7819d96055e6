/*
 * The paths of an opened VM's files by kind: configuration, disks, logs and
 * suspended state.  A VM whose snapshots live in its snapshot database gets
 * its lists from the snapshot library; a VM of configuration version 7 gets
 * its disks from its device tree in the local tree database, each disk
 * answered by its redo log when its undo point keeps one.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tarn/handles/tarnFile.h"
#include "tarn/handles/tarnHandle.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnTables.h"
#include "file/file.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "undopoint/undopoint.h"
#include "vmdb/vmdb.h"

namespace {

void TakeList(SnapshotStringList *list, std::vector<std::string> *out)
{
   for (SnapshotStringList *l = list; l != nullptr; l = l->next) {
      if (l->str != nullptr) {
         out->push_back(l->str);
      }
   }
   Snapshot_FreeString(list);
}

std::string Get(VmdbCtx *ctx, const std::string &path)
{
   char *text = nullptr;
   std::string out;
   if (Vmdb_AllocGet(ctx, "", path.c_str(), &text) >= 0 && text != nullptr) {
      out = text;
   }
   free(text);
   return out;
}

TarnError CurrentLists(CastwellVM *vm, CastwellHandleState *s, int32_t kinds,
                       std::vector<std::string> *out)
{
   SnapshotError err = {SNAPSHOT_SUCCESS, 0};
   if ((kinds & 0x1) != 0) {
      if (s->xmlFile == nullptr) {
         return TARN_E_INVALID_HANDLE;
      }
      out->push_back(vm->path);
      const char *xml = CastwellFile_GetPathName(s->xmlFile);
      if (xml != nullptr && File_Exists(xml)) {
         out->push_back(xml);
      }
      SnapshotStringList *list = nullptr;
      int32_t count = 0;
      err = Snapshot_GetConfigFiles(vm->path, nullptr, vm->keyRing, &list, &count);
      TakeList(list, out);
   }
   if (err.code == SNAPSHOT_SUCCESS && (kinds & 0x2) != 0) {
      /* The running state's disks, independent ones included. */
      SnapshotStringList *devices = nullptr;
      SnapshotStringList *files = nullptr;
      int32_t count = 0;
      err = Snapshot_GetDiskInfo(vm->path, nullptr, vm->keyRing, -1, true, &devices, &files,
                                 &count);
      Snapshot_FreeString(devices);
      TakeList(files, out);
   }
   if (err.code == SNAPSHOT_SUCCESS && (kinds & 0x4) != 0) {
      SnapshotStringList *list = nullptr;
      int32_t count = 0;
      err = Snapshot_GetLogFiles(vm->path, nullptr, vm->keyRing, &list, &count);
      TakeList(list, out);
   }
   if (err.code == SNAPSHOT_SUCCESS && (kinds & 0x8) != 0) {
      SnapshotStringList *list = nullptr;
      int32_t count = 0;
      err = Snapshot_GetSuspendFiles(vm->path, nullptr, vm->keyRing, nullptr, &list, &count);
      TakeList(list, out);
   }
   return err.code == SNAPSHOT_SUCCESS ? (TarnError)TARN_OK
                                       : Tarn_TranslateSnapshotError(err.code, err.subError);
}

/* A VM of configuration version 7: its disks (kinds 0x2) from its device
 * tree; the other kinds list nothing for such a VM. */
int CastwellLegacyVMGetFileNames(CastwellHandleState *s, CastwellVM *vm, int32_t kinds,
                                 std::vector<std::string> *out)
{
   /* A mount made for the listing goes again with it, so that no lock of
    * the configuration outlives the call. */
   bool tempMount = false;
   if (s->vmdbCtx == nullptr) {
      tempMount = (vm->openOptions & TARN_VMOPEN_TEMP_VMDB_MOUNT) == 0;
      vm->openOptions |= TARN_VMOPEN_TEMP_VMDB_MOUNT;
      if (TarnVMMakeTemporaryVMDBMount(vm) != TARN_OK) {
         return VMDB_E_FAIL;
      }
   }
   struct Unmount {
      CastwellVM *vm;
      bool on;
      ~Unmount()
      {
         if (on) {
            TarnVMRemoveTemporaryVMDBMount(vm);
         }
      }
   } unmount{vm, tempMount};
   VmdbCtx *ctx = s->vmdbCtx;
   if (ctx == nullptr || s->vmdbPath == nullptr || Vmdb_SetCurrentPath(ctx, s->vmdbPath) < 0) {
      return VMDB_E_FAIL;
   }
   std::string cfgPath = Get(ctx, "cfgPath");
   if ((kinds & 0x2) == 0) {
      return 0;
   }
   UndopointInfo *info = Undopoint_InitInfo(cfgPath.c_str(), nullptr);
   if (info == nullptr) {
      Log("Unable to initialize undopoint info for %s\n", cfgPath.c_str());
   }
   std::string dir = cfgPath.substr(0, cfgPath.rfind('/') + 1);
   char element[VMDB_PATH_SIZE];
   int walk = Vmdb_GetNextSibling(ctx, "tqx/cfgState/val/dev/#", element);
   while (walk == 0) {
      std::string e = element;
      bool present = false;
      std::string cls = Get(ctx, e + "class");
      if (Vmdb_GetBool(ctx, (e + "present").c_str(), &present) >= 0 && present &&
          (cls == "ideDev" || cls == "scsiDev") &&
          Get(ctx, e + "class/" + cls + "/subclass") == "disk") {
         std::string file = Get(ctx, e + "class/" + cls + "/subclass/disk/file");
         if (file.find(':') == std::string::npos && (file.empty() || file[0] != '/')) {
            file = dir + file;
         }
         std::string key = Get(ctx, e + "key");
         char *redo = nullptr;
         if (info != nullptr && !key.empty() &&
             UndopointGetDataFileKey(info, key.c_str(), nullptr, &redo, nullptr, nullptr) &&
             redo != nullptr) {
            file = redo;
         }
         free(redo);
         std::fill(key.begin(), key.end(), '\0');
         out->push_back(file);
      }
      walk = Vmdb_GetNextSibling(ctx, e.c_str(), element);
   }
   UndopointInfoFree(info);
   return 0;
}

}  // namespace

extern "C" {

TarnError TarnVM_GetFileNames(TarnHandle vmHandle, int32_t kinds, int32_t configVersion,
                              char ***files, int32_t *count)
{
   if (files == nullptr || count == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *files = nullptr;
   *count = 0;
   CastwellVM *vm = CastwellVMOfHandle(vmHandle);
   CastwellHandleState *s = vm != nullptr ? CastwellVMHandleState(vm) : nullptr;
   if (s == nullptr || vm->path == nullptr || !File_Exists(vm->path)) {
      return TARN_E_INVALID_HANDLE;
   }
   std::vector<std::string> out;
   TarnError err = TARN_OK;
   CastwellSDKLockHandleState(s);
   if (configVersion > 7) {
      err = CurrentLists(vm, s, kinds, &out);
   } else if (configVersion == 7) {
      err = Tarn_TranslateVmdbError(CastwellLegacyVMGetFileNames(s, vm, kinds, &out));
   } else {
      err = TARN_E_INVALID_PROPERTY_VALUE;
   }
   CastwellSDKUnlockHandleState(s);
   if (err != TARN_OK) {
      return err;
   }
   if (!out.empty()) {
      *files = static_cast<char **>(calloc(out.size(), sizeof(char *)));
      if (*files == nullptr) {
         return TARN_E_OUT_OF_MEMORY;
      }
      for (size_t i = 0; i < out.size(); i++) {
         (*files)[i] = strdup(out[i].c_str());
      }
   }
   *count = (int32_t)out.size();
   return TARN_OK;
}

}  // extern "C"
