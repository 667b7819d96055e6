/*
 * Snapshot handles: the type object, its property slots, the walks of the
 * tree through handles and the in-process changes of one snapshot
 * (tarnSnapshot.h).
 *
 * Locks: a snapshot handle is allocated under its VM handle and shares the
 * VM handle's lock, so holding one holds both.  The VM's cached tree is
 * read and replaced only under that lock.
 */
#include "tarn/snapshot/tarnSnapshot.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnTables.h"
#include "log/log.h"
#include "snapshot/snapshot.h"
#include "text/msgList.h"

namespace {

using HeldLock = CastwellHeldLock;
constexpr auto FromSnapshotError = CastwellFromSnapshotError;

/* Slot of the VM class record that updates the snapshot tree. */
constexpr int kSlotUpdateSnapshotTree = 30;
/* Supported-features bit: the VM has snapshots. */
constexpr int32_t kFeatureSnapshots = 0x2;

char *Dup(const char *s)
{
   return s != nullptr ? strdup(s) : nullptr;
}

SnapshotStringList *CopyList(const SnapshotStringList *list)
{
   SnapshotStringList *head = nullptr;
   SnapshotStringList **tail = &head;
   for (; list != nullptr; list = list->next) {
      auto *item = static_cast<SnapshotStringList *>(calloc(1, sizeof(SnapshotStringList)));
      item->str = Dup(list->str);
      *tail = item;
      tail = &item->next;
   }
   return head;
}

CastwellSnapshot *SnapshotOf(TarnHandle handle, CastwellHandleState **state = nullptr)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_SNAPSHOT, &object);
   if (state != nullptr) {
      *state = s;
   }
   return s != nullptr ? static_cast<CastwellSnapshot *>(object) : nullptr;
}

CastwellVM *VmOf(TarnHandle handle, CastwellHandleState **state)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_VM, &object);
   *state = s;
   return s != nullptr ? static_cast<CastwellVM *>(object) : nullptr;
}

const SnapshotTreeInfo *TreeOf(const CastwellVM *vm)
{
   return static_cast<const SnapshotTreeInfo *>(vm->snapshotTree);
}

int32_t FindEntry(const SnapshotTreeInfo *tree, uint32_t uid)
{
   for (int32_t i = 0; tree != nullptr && i < tree->count; i++) {
      if ((uint32_t)tree->entries[i].uid == uid) {
         return i;
      }
   }
   return -1;
}

int32_t PowerStateOfType(int32_t type)
{
   switch (type) {
   case 0:
      return TARN_POWERSTATE_POWERED_OFF;
   case 1:
      return TARN_POWERSTATE_POWERED_ON;
   case 2:
      return TARN_POWERSTATE_SUSPENDED;
   default:
      return 0;
   }
}

/* The snapshot's VM, locked by the caller through the shared lock. */
CastwellVM *VmOfSnapshot(const CastwellSnapshot *snapshot, CastwellHandleState **state)
{
   return snapshot != nullptr ? VmOf(snapshot->vmHandle, state) : nullptr;
}

/* The snapshot's VM with its handle state locked until the end of the caller's scope; when the
 * snapshot or its VM is gone, vm is null and nothing is locked. */
struct LockedSnapshotVM {
   explicit LockedSnapshotVM(const CastwellSnapshot *snap) : vm(VmOfSnapshot(snap, &vs))
   {
      if (vm != nullptr) {
         CastwellSDKLockHandleState(vs);
      }
   }
   ~LockedSnapshotVM()
   {
      if (vm != nullptr) {
         CastwellSDKUnlockHandleState(vs);
      }
   }
   LockedSnapshotVM(const LockedSnapshotVM &) = delete;
   LockedSnapshotVM &operator=(const LockedSnapshotVM &) = delete;

   CastwellHandleState *vs = nullptr;
   CastwellVM *vm;
};

/* ---- Type slots ---- */

TarnError GetString(CastwellHandleState *s, int32_t id, char **value)
{
   auto *snap = static_cast<CastwellSnapshot *>(s->typeObject);
   if (snap == nullptr || value == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (id != TARN_PROPERTY_SNAPSHOT_DISPLAYNAME && id != TARN_PROPERTY_SNAPSHOT_DESCRIPTION) {
      return TARN_E_INVALID_ARG;
   }
   TarnError err = CastwellUpdateDynamicSnapshotState(snap);
   if (err != TARN_OK) {
      return err;
   }
   const char *text = id == TARN_PROPERTY_SNAPSHOT_DISPLAYNAME ? snap->displayName
                                                               : snap->description;
   *value = strdup(text != nullptr ? text : "");
   return TARN_OK;
}

TarnError GetInteger(CastwellHandleState *s, int32_t id, int32_t *value)
{
   auto *snap = static_cast<CastwellSnapshot *>(s->typeObject);
   if (snap == nullptr || value == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   switch (id) {
   case TARN_PROPERTY_SNAPSHOT_UID:
      *value = (int32_t)snap->uid;
      return TARN_OK;
   case TARN_PROPERTY_SNAPSHOT_PARENT_UID: {
      TarnError err = CastwellUpdateDynamicSnapshotState(snap);
      if (err == TARN_OK) {
         *value = snap->parentUid;
      }
      return err;
   }
   case TARN_PROPERTY_SNAPSHOT_POWERSTATE:
      *value = snap->powerState;
      return TARN_OK;
   case TARN_PROPERTY_NORVANE_SNAPSHOT_TYPE:
      *value = snap->snapshotType;
      return TARN_OK;
   case TARN_PROPERTY_SNAPSHOT_CLIENT_FLAGS:
      *value = snap->clientFlags;
      return TARN_OK;
   default:
      return TARN_E_INVALID_ARG;
   }
}

TarnError SetInteger(CastwellHandleState *s, int32_t id, int32_t value)
{
   auto *snap = static_cast<CastwellSnapshot *>(s->typeObject);
   if (snap == nullptr || id != TARN_PROPERTY_SNAPSHOT_CLIENT_FLAGS) {
      return TARN_E_INVALID_ARG;
   }
   LockedSnapshotVM locked(snap);
   CastwellVM *vm = locked.vm;
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   snap->clientFlags = value;
   return FromSnapshotError(Snapshot_SetInfo(vm->path, nullptr, vm->keyRing, (int32_t)snap->uid,
                                             snap->displayName, snap->description, value, -1,
                                             nullptr));
}

TarnError GetBool(CastwellHandleState *s, int32_t id, bool *value)
{
   auto *snap = static_cast<CastwellSnapshot *>(s->typeObject);
   if (snap == nullptr || value == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (id != TARN_PROPERTY_SNAPSHOT_IS_CURRENT && id != TARN_PROPERTY_SNAPSHOT_HAS_CLONES &&
       id != TARN_PROPERTY_SNAPSHOT_HAS_INDEPENDENT_DISKS) {
      return TARN_E_INVALID_ARG;
   }
   TarnError err = CastwellUpdateDynamicSnapshotState(snap);
   if (err != TARN_OK) {
      return err;
   }
   *value = id == TARN_PROPERTY_SNAPSHOT_IS_CURRENT    ? snap->isCurrent
            : id == TARN_PROPERTY_SNAPSHOT_HAS_CLONES ? snap->clones != nullptr
                                                       : snap->hasIndependentDisks;
   return TARN_OK;
}

TarnError GetHandle(CastwellHandleState *s, int32_t id, TarnHandle *value)
{
   auto *snap = static_cast<CastwellSnapshot *>(s->typeObject);
   if (snap == nullptr || value == nullptr || id != TARN_PROPERTY_SNAPSHOT_CLONES) {
      return TARN_E_INVALID_ARG;
   }
   *value = 0;
   TarnError err = CastwellUpdateDynamicSnapshotState(snap);
   if (err != TARN_OK) {
      return err;
   }
   TarnHandle list = 0;
   err = Tarn_CreateTemporaryObject(TARN_HANDLETYPE_PROPERTY_LIST, &list);
   for (const SnapshotStringList *c = snap->clones; err == TARN_OK && c != nullptr; c = c->next) {
      err = TarnPropertyList_AppendProperties(list, TARN_PROPERTY_SNAPSHOT_CLONES, c->str, 0);
   }
   if (err != TARN_OK) {
      Tarn_ReleaseHandle(list);
      return err;
   }
   *value = list;
   return TARN_OK;
}

TarnError GetInt64(CastwellHandleState *s, int32_t id, int64_t *value)
{
   auto *snap = static_cast<CastwellSnapshot *>(s->typeObject);
   if (snap == nullptr || value == nullptr || id != TARN_PROPERTY_SNAPSHOT_CREATE_TIME) {
      return TARN_E_INVALID_ARG;
   }
   *value = snap->createTime;
   return TARN_OK;
}

void FreeSnapshot(void *object)
{
   auto *snap = static_cast<CastwellSnapshot *>(object);
   if (snap == nullptr) {
      return;
   }
   free(snap->fileName);
   free(snap->displayName);
   free(snap->description);
   Snapshot_FreeString(snap->deviceNames);
   Snapshot_FreeString(snap->deviceFiles);
   Snapshot_FreeString(snap->clones);
   Tarn_ReleaseHandle(snap->vmHandle);
   free(snap);
}

struct SameSnapshot {
   TarnHandle vmHandle;
   uint32_t uid;
};

bool IsSameSnapshot(CastwellHandleState *s, void *argument)
{
   auto *want = static_cast<SameSnapshot *>(argument);
   auto *snap = static_cast<CastwellSnapshot *>(s->typeObject);
   return snap != nullptr && snap->vmHandle == want->vmHandle && snap->uid == want->uid;
}

/* Under the VM's lock: the tree loaded, and whether the VM has snapshots. */
TarnError LoadTree(CastwellVM *vm, bool *supported)
{
   *supported = (vm->supportedFeatures & kFeatureSnapshots) != 0;
   return CastwellVMRefreshSnapshotTree(vm, false);
}

/* Under the VM's lock: the tree loaded and the snapshot's state refreshed;
 * a VM without snapshots has none to find. */
TarnError LoadTreeAndState(CastwellSnapshot *snap, CastwellVM *vm)
{
   bool supported = false;
   TarnError err = LoadTree(vm, &supported);
   if (err != TARN_OK) {
      return err;
   }
   if (!supported) {
      return TARN_E_SNAPSHOT_NOTFOUND;
   }
   return CastwellUpdateDynamicSnapshotState(snap);
}

/* The index-th child entry of uid (screenshots only with the option). */
int32_t NthChild(const SnapshotTreeInfo *tree, uint32_t uid, uint32_t options, int32_t index)
{
   int32_t self = FindEntry(tree, uid);
   if (self < 0) {
      return -1;
   }
   for (int32_t i = 0; i < tree->count; i++) {
      const SnapshotTreeEntry &e = tree->entries[i];
      if (e.parent != self ||
          (e.type == 3 && (options & TARN_SNAPSHOT_INCLUDE_SCREENSHOTS) == 0)) {
         continue;
      }
      if (index-- == 0) {
         return i;
      }
   }
   return -1;
}

}  // namespace

extern "C" {

TarnError CastwellFromSnapshotError(SnapshotError se)
{
   return se.code == SNAPSHOT_SUCCESS
             ? (TarnError)TARN_OK
             : Tarn_TranslateSnapshotError((int)se.code, (int)se.subError);
}

void CastwellSnapshotFillTypeOps(CastwellHandleOps *ops)
{
   ops->GetStringProperty = GetString;
   ops->GetIntegerProperty = GetInteger;
   ops->SetIntegerProperty = SetInteger;
   ops->GetBoolProperty = GetBool;
   ops->GetHandleProperty = GetHandle;
   ops->GetInt64Property = GetInt64;
   ops->FreeObject = FreeSnapshot;
}

/* The tree from the VM process's texts when both are at hand, else from
 * the VM's files; a database locked by another writer is tried again. */
TarnError CastwellVMReadSnapshotTree(CastwellVM *vm)
{
   static const char *fn = "TarnHALBR_UpdateSnapshotTree";
   bool debug = CastwellConfigGetInt(0, "tarn.debugLevel") > 0;
   SnapshotTreeInfo *tree = nullptr;
   SnapshotError se{};
   int64_t modTime = vm->snapshotTreeModTime;
   if (vm->configDictText != nullptr && vm->snapshotDictText != nullptr) {
      if (debug) {
         Log("%s. Get tree from buffers\n", fn);
      }
      se = Snapshot_GetTreeFromBuffers(vm->configDictText, vm->snapshotDictText, &tree);
   } else {
      if (debug) {
         Log("%s. Get tree from disk\n", fn);
      }
      /* Mode 3 keeps the parsed tree while the database file is unchanged. */
      if (vm->snapshotCacheMode == 3) {
         modTime = Snapshot_GetModifiedTime(vm->path);
         if (modTime == -1) {
            Log("%s. Error getting tqsd modtime\n", fn);
         } else if (modTime == vm->snapshotTreeModTime && vm->snapshotTree != nullptr) {
            if (debug) {
               Log("%s. tqsd file is not modified. Using cached tree.\n", fn);
            }
            return TARN_OK;
         }
      }
      for (int attempt = 0; attempt < 32; attempt++) {
         se = Snapshot_GetTree(vm->path, nullptr, vm->keyRing, &tree);
         if (FromSnapshotError(se) != TARN_E_FILE_ALREADY_LOCKED) {
            break;
         }
      }
   }
   TarnError err = FromSnapshotError(se);
   if (err == TARN_OK) {
      Snapshot_FreeTree(static_cast<SnapshotTreeInfo *>(vm->snapshotTree));
      vm->snapshotTree = tree;
      /* Only a tree that was read stands for its file's time. */
      vm->snapshotTreeModTime = modTime;
   }
   return err;
}

TarnError CastwellVMRefreshSnapshotTree(CastwellVM *vm, bool force)
{
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   CastwellHandleState *s = CastwellVMHandleState(vm);
   bool hasUpdate = s != nullptr && s->ops != nullptr &&
                    reinterpret_cast<void *const *>(s->ops)[kSlotUpdateSnapshotTree] != nullptr;
   if (!force && vm->snapshotCacheMode == 1 && vm->snapshotTree != nullptr) {
      return TARN_OK;
   }
   if (!hasUpdate) {
      return TARN_OK;
   }
   TarnError err = CastwellVMReadSnapshotTree(vm);
   if (!force && err == TARN_OK && vm->snapshotCacheMode == 2) {
      vm->snapshotCacheMode = 1;
   }
   return err;
}

TarnError TarnSnapshot_Create(CastwellHandleState *vmHandleState, uint32_t uid,
                              TarnHandle *snapshotHandle)
{
   static const char *fn = "TarnSnapshot_Create";
   if (snapshotHandle == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *snapshotHandle = 0;
   if (vmHandleState == nullptr || vmHandleState->typeObject == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnHandle vmHandle = vmHandleState->id.load();
   SameSnapshot want{vmHandle, uid};
   CastwellHandleState *found = nullptr;
   if (CastwellFindHandleOfType(TARN_HANDLETYPE_SNAPSHOT, IsSameSnapshot, &want, &found)) {
      *snapshotHandle = found->id.load();
      return TARN_OK;
   }
   auto *vm = static_cast<CastwellVM *>(vmHandleState->typeObject);
   if (vm->hostBackend == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnHandle id = 0;
   CastwellHandleState *s =
      CastwellAllocateHandle(TARN_HANDLETYPE_SNAPSHOT, nullptr, vmHandleState, &id);
   if (s == nullptr) {
      return TARN_E_TOO_MANY_HANDLES;
   }
   auto *snap = static_cast<CastwellSnapshot *>(calloc(1, sizeof(CastwellSnapshot)));
   snap->handleState = s;
   Tarn_AddRefHandle(vmHandle);
   snap->vmHandle = vmHandle;
   snap->uid = uid;
   snap->parentUid = -1;
   s->typeObject = snap;
   if (CastwellUpdateDynamicSnapshotState(snap) == TARN_E_SNAPSHOT_NOTFOUND) {
      Log("%s: snapshot UID %d not in tree but creatinghandle anyways\n", fn, (int)uid);
   }
   *snapshotHandle = id;
   return TARN_OK;
}

TarnError CastwellUpdateDynamicSnapshotState(CastwellSnapshot *snap)
{
   static const char *fn = "CastwellUpdateDynamicSnapshotState";
   LockedSnapshotVM locked(snap);
   CastwellVM *vm = locked.vm;
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnError err = CastwellVMRefreshSnapshotTree(vm, false);
   if (err != TARN_OK) {
      return err;
   }
   const SnapshotTreeInfo *tree = TreeOf(vm);
   int32_t index = FindEntry(tree, snap->uid);
   if (index < 0) {
      Log("%s: snapshot %d not in the tree\n", fn, (int)snap->uid);
      return TARN_E_SNAPSHOT_NOTFOUND;
   }
   const SnapshotTreeEntry &e = tree->entries[index];
   if (e.type < 0 || e.type > 3) {
      Log("%s: unexpected snapshot type %d\n", fn, (int)e.type);
      return TARN_E_INVALID_ARG;
   }
   snap->isCurrent = index == tree->currentIndex;
   snap->createTime = e.createTime;
   snap->parentUid = e.parent >= 0 ? tree->entries[e.parent].uid : -1;
   snap->hasIndependentDisks = e.hasIndependentDisks;
   Snapshot_FreeString(snap->clones);
   snap->clones = CopyList(e.clones);
   snap->clientFlags = e.clientFlags;
   snap->snapshotType = e.type;
   snap->powerState = PowerStateOfType(e.type);
   free(snap->fileName);
   free(snap->displayName);
   free(snap->description);
   snap->fileName = Dup(e.fileName);
   snap->displayName = Dup(e.displayName);
   snap->description = Dup(e.description);
   snap->numChildren = 0;
   snap->numScreenshotChildren = 0;
   for (int32_t i = 0; i < tree->count; i++) {
      if (tree->entries[i].parent == index) {
         snap->numChildren++;
         if (tree->entries[i].type == 3) {
            snap->numScreenshotChildren++;
         }
      }
   }
   return TARN_OK;
}

TarnError TarnSnapshot_GetNumChildrenEx(TarnHandle snapshotHandle, uint32_t options,
                                        int32_t *count)
{
   if (count == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *count = 0;
   CastwellSnapshot *snap = SnapshotOf(snapshotHandle);
   LockedSnapshotVM locked(snap);
   CastwellVM *vm = locked.vm;
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   bool supported = false;
   TarnError err = LoadTree(vm, &supported);
   if (err != TARN_OK || !supported) {
      return err;
   }
   err = CastwellUpdateDynamicSnapshotState(snap);
   if (err == TARN_OK) {
      *count = (options & TARN_SNAPSHOT_INCLUDE_SCREENSHOTS) != 0
                  ? snap->numChildren
                  : snap->numChildren - snap->numScreenshotChildren;
   }
   return err;
}

TarnError TarnSnapshot_GetNumChildren(TarnHandle snapshotHandle, int32_t *count)
{
   return TarnSnapshot_GetNumChildrenEx(snapshotHandle, 0, count);
}

TarnError TarnSnapshot_GetChildEx(TarnHandle snapshotHandle, uint32_t options, int32_t index,
                                  TarnHandle *childHandle)
{
   if (childHandle == nullptr || index < 0) {
      return TARN_E_INVALID_ARG;
   }
   *childHandle = 0;
   CastwellSnapshot *snap = SnapshotOf(snapshotHandle);
   LockedSnapshotVM locked(snap);
   CastwellVM *vm = locked.vm;
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnError err = LoadTreeAndState(snap, vm);
   if (err != TARN_OK) {
      return err;
   }
   const SnapshotTreeInfo *tree = TreeOf(vm);
   int32_t child = NthChild(tree, snap->uid, options, index);
   if (child < 0) {
      return TARN_E_SNAPSHOT_NOTFOUND;
   }
   return TarnSnapshot_Create(locked.vs, (uint32_t)tree->entries[child].uid, childHandle);
}

TarnError TarnSnapshot_GetChild(TarnHandle snapshotHandle, int32_t index, TarnHandle *childHandle)
{
   return TarnSnapshot_GetChildEx(snapshotHandle, 0, index, childHandle);
}

TarnError TarnSnapshot_GetParent(TarnHandle snapshotHandle, TarnHandle *parentHandle)
{
   if (parentHandle == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *parentHandle = 0;
   CastwellSnapshot *snap = SnapshotOf(snapshotHandle);
   LockedSnapshotVM locked(snap);
   CastwellVM *vm = locked.vm;
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnError err = LoadTreeAndState(snap, vm);
   if (err != TARN_OK || snap->parentUid == -1) {
      return err;
   }
   if (FindEntry(TreeOf(vm), (uint32_t)snap->parentUid) < 0) {
      return TARN_E_SNAPSHOT_NOTFOUND;
   }
   return TarnSnapshot_Create(locked.vs, (uint32_t)snap->parentUid, parentHandle);
}

namespace {

TarnError LoadDevices(CastwellSnapshot *snap, CastwellVM *vm)
{
   TarnError err = CastwellUpdateDynamicSnapshotState(snap);
   if (err != TARN_OK || snap->snapshotType == 3 || snap->devicesLoaded) {
      return err;
   }
   SnapshotStringList *names = nullptr;
   SnapshotStringList *files = nullptr;
   int32_t count = 0;
   SnapshotError se =
      vm->configDictText != nullptr && vm->snapshotDictText != nullptr
         ? Snapshot_GetDisksFromBuffers(vm->configDictText, vm->snapshotDictText,
                                        (int32_t)snap->uid, &names, &files, &count)
         : Snapshot_GetDiskInfo(vm->path, nullptr, vm->keyRing, (int32_t)snap->uid, true, &names,
                                &files, &count);
   err = FromSnapshotError(se);
   if (err != TARN_OK) {
      Snapshot_FreeString(names);
      Snapshot_FreeString(files);
      return err;
   }
   Snapshot_FreeString(snap->deviceNames);
   Snapshot_FreeString(snap->deviceFiles);
   snap->deviceNames = names;
   snap->deviceFiles = files;
   snap->numDevices = count;
   snap->devicesLoaded = true;
   return TARN_OK;
}

const char *NthString(const SnapshotStringList *list, int32_t index)
{
   for (; list != nullptr; list = list->next) {
      if (index-- == 0) {
         return list->str;
      }
   }
   return nullptr;
}

}  // namespace

TarnError TarnSnapshot_GetNumDevices(TarnHandle snapshotHandle, int32_t deviceType,
                                     int32_t *count)
{
   if (count == nullptr || deviceType != TARN_SNAPSHOT_DEVICE_DISK) {
      return TARN_E_INVALID_ARG;
   }
   *count = 0;
   CastwellSnapshot *snap = SnapshotOf(snapshotHandle);
   LockedSnapshotVM locked(snap);
   CastwellVM *vm = locked.vm;
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnError err = LoadDevices(snap, vm);
   if (err == TARN_OK) {
      *count = snap->numDevices;
   }
   return err;
}

TarnError TarnSnapshot_GetDevice(TarnHandle snapshotHandle, int32_t deviceType, int32_t index,
                                 char **deviceName, char **fileName)
{
   if (deviceName == nullptr || fileName == nullptr || deviceType != TARN_SNAPSHOT_DEVICE_DISK) {
      return TARN_E_INVALID_ARG;
   }
   *deviceName = nullptr;
   *fileName = nullptr;
   CastwellSnapshot *snap = SnapshotOf(snapshotHandle);
   LockedSnapshotVM locked(snap);
   CastwellVM *vm = locked.vm;
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   TarnError err = LoadDevices(snap, vm);
   if (err == TARN_OK && index >= 0) {
      *deviceName = Dup(NthString(snap->deviceNames, index));
      *fileName = Dup(NthString(snap->deviceFiles, index));
   }
   return err;
}

TarnError TarnSnapshot_GetFileNames(TarnHandle snapshotHandle, char ***names, int32_t *count)
{
   if (names == nullptr || count == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *names = nullptr;
   *count = 0;
   CastwellSnapshot *snap = SnapshotOf(snapshotHandle);
   CastwellHandleState *vs = nullptr;
   CastwellVM *vm = VmOfSnapshot(snap, &vs);
   if (vm == nullptr) {
      return TARN_E_INVALID_HANDLE;
   }
   HeldLock l(vs);
   if (vm->path == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   SnapshotStringList *list = nullptr;
   int32_t n = 0;
   SnapshotError se =
      vm->configDictText != nullptr && vm->snapshotDictText != nullptr
         ? Snapshot_GetFilesOfSnapshotFromBuffers(vm->configDictText, vm->snapshotDictText,
                                                  (int32_t)snap->uid, &list, &n)
         : Snapshot_GetFilesOfSnapshot(vm->path, nullptr, vm->keyRing, (int32_t)snap->uid,
                                       &list, &n);
   TarnError err = FromSnapshotError(se);
   if (err == TARN_OK) {
      int32_t k = 0;
      for (const SnapshotStringList *p = list; p != nullptr; p = p->next) {
         k++;
      }
      *names = static_cast<char **>(calloc((size_t)k + 1, sizeof(char *)));
      k = 0;
      for (const SnapshotStringList *p = list; p != nullptr; p = p->next) {
         (*names)[k++] = Dup(p->str);
      }
      *count = k;
   }
   Snapshot_FreeString(list);
   return err;
}

TarnError TarnSnapshot_Remove(TarnHandle snapshotHandle, uint32_t options)
{
   CastwellSnapshot *snap = SnapshotOf(snapshotHandle);
   LockedSnapshotVM locked(snap);
   CastwellVM *vm = locked.vm;
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   int32_t uid = (int32_t)snap->uid;
   bool poweredOn = (CastwellVMGetPowerState(vm) & TARN_POWERSTATE_POWERED_ON) != 0;
   return FromSnapshotError(Snapshot_Delete(vm->path, nullptr, vm->keyRing, &uid, 1,
                                            (options & TARN_SNAPSHOT_REMOVE_CHILDREN) != 0,
                                            poweredOn));
}

TarnError TarnSnapshot_RevertTo(TarnHandle snapshotHandle)
{
   CastwellSnapshot *snap = SnapshotOf(snapshotHandle);
   LockedSnapshotVM locked(snap);
   CastwellVM *vm = locked.vm;
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if ((CastwellVMGetPowerState(vm) & TARN_POWERSTATE_POWERED_ON) != 0) {
      return TARN_E_VM_IS_RUNNING;
   }
   int32_t type = 0;
   MsgList *messages = nullptr;
   SnapshotError se = Snapshot_Revert(vm->path, nullptr, vm->keyRing, (int32_t)snap->uid, 0,
                                      nullptr, nullptr, &type, &messages);
   MsgList_Free(messages);
   return FromSnapshotError(se);
}

TarnError TarnSnapshot_InternalOnlyChangeProperties(TarnHandle snapshotHandle, const char *name,
                                                    const char *description,
                                                    bool setClientFlags, int32_t clientFlags,
                                                    int32_t count, const uint32_t *values)
{
   if (!TarnMsg_IsValidString(name) || !TarnMsg_IsValidString(description)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   CastwellSnapshot *snap = SnapshotOf(snapshotHandle);
   LockedSnapshotVM locked(snap);
   CastwellVM *vm = locked.vm;
   if (vm == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   std::string newName = name != nullptr ? name : snap->displayName != nullptr ? snap->displayName : "";
   std::string newDescription = description != nullptr      ? description
                                : snap->description != nullptr ? snap->description
                                                               : "";
   int32_t flags = setClientFlags ? clientFlags : snap->clientFlags;
   TarnError err = FromSnapshotError(Snapshot_SetInfo(vm->path, nullptr, vm->keyRing,
                                                      (int32_t)snap->uid, newName.c_str(),
                                                      newDescription.c_str(), flags, count,
                                                      values));
   if (err != TARN_OK) {
      return err;
   }
   err = CastwellVMRefreshSnapshotTree(vm, true);
   return err != TARN_OK ? err : CastwellUpdateDynamicSnapshotState(snap);
}

TarnError CastwellSnapshotBelongsToVM(TarnHandle vmHandle, TarnHandle snapshotHandle)
{
   CastwellSnapshot *snap = SnapshotOf(snapshotHandle);
   return snap != nullptr && snap->vmHandle == vmHandle ? (TarnError)TARN_OK
                                                        : (TarnError)TARN_E_SNAPSHOT_NOTFOUND;
}

TarnError TarnVMPushSnapshotMRU(CastwellVM *vm, uint32_t uid, int32_t count)
{
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   if (vs == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(vs);
   return FromSnapshotError(
      Snapshot_PushMRU(vm->path, nullptr, vm->keyRing, (int32_t)uid, count));
}

}  // extern "C"
