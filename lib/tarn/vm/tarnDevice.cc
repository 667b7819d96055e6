/*
 * Device handles of a VM (tarnDevice.h): the list rebuilt from the VM's
 * tree, lookups, the type's property hooks with a removable device's
 * runtime state, connect requests, the request node a property write goes
 * to, and the LAN-segment adapters.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>
#include <vector>

#include "tarn/vm/tarnDevice.h"
#include "tarn/host/tarnHost.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarn/handles/tarnTranslate.h"
#include "tarnMsg/tarnTables.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "vmdb/vmdb.h"

namespace {

using HeldLock = CastwellHeldLock;



/* A VM handle with its object, or NULL. */
CastwellHandleState *VmState(TarnHandle vmHandle, CastwellVM **vm)
{
   void *object = nullptr;
   CastwellHandleState *s = CastwellSDKGetHandleState(vmHandle, TARN_HANDLETYPE_VM, &object);
   *vm = static_cast<CastwellVM *>(object);
   return *vm != nullptr ? s : nullptr;
}

// A failed read gives an empty string, which is also what an empty value gives. Callers that must
// tell the two apart pass ret and look for a negative code.
std::string Text(VmdbCtx *ctx, const std::string &path, int *ret = nullptr)
{
   char value[VMDB_PATH_SIZE] = "";
   int r = Vmdb_Get(ctx, path.c_str(), value, sizeof value);
   if (ret != nullptr) {
      *ret = r;
   }
   return r >= 0 ? value : "";
}

bool Contains(const char *text, const char *part)
{
   return text != nullptr && strstr(text, part) != nullptr;
}

bool DiskLike(int32_t type)
{
   return type == TARN_DEVICE_TYPE_DISK || type == TARN_DEVICE_TYPE_CDROM ||
          type == TARN_DEVICE_TYPE_SCSI_GENERIC;
}

/* The VM's node of a device (its parent's path). */
const char *VmNodeOf(CastwellHandleState *s)
{
   return s->parent != nullptr ? s->parent->vmdbPath : nullptr;
}

// Looks for a property value that was set on the handle but is not yet in the tree. The two arrays
// run in parallel: the id at index i belongs to the value at index i. When nothing is found *value
// is left alone, so a caller can load its default first.
bool ChangedInt(CastwellHandleState *s, int32_t id, int32_t *value)
{
   for (size_t i = 0; i < s->changedIntIds.count; i++) {
      if (s->changedIntIds.items[i] == id) {
         *value = s->changedIntValues.items[i];
         return true;
      }
   }
   return false;
}

// Grows by doubling from 8 (8, 16, 32 and so on). There is no error return: running out of memory
// ends the process, so callers can rely on the value being stored.
void Append(CastwellIntArray *a, int32_t value)
{
   if (a->count == a->capacity) {
      size_t capacity = a->capacity == 0 ? 8 : a->capacity * 2;
      a->items = static_cast<int32_t *>(realloc(a->items, capacity * sizeof(int32_t)));
      if (a->items == nullptr) {
         abort();
      }
      a->capacity = capacity;
   }
   a->items[a->count++] = value;
}

// Append makes the room and raises the count; its value at the end is then overwritten by the
// shift. With {10, 30}, inserting 20 at 1 gives {10, 30, 20}, the move of 3 - 1 - 1 = 1 element
// gives {10, 30, 30}, and the store gives {10, 20, 30}.
void InsertAt(CastwellIntArray *a, size_t at, int32_t value)
{
   Append(a, value);
   memmove(a->items + at + 1, a->items + at, (a->count - 1 - at) * sizeof(int32_t));
   a->items[at] = value;
}

void ReleaseBacking(CastwellDevice *d)
{
   if (d != nullptr && d->backingHandle != 0) {
      TarnHandle b = d->backingHandle;
      // Cleared before the release, so that anything that reaches this device again during the
      // release finds no backing and does not release it twice.
      d->backingHandle = 0;
      CastwellMarkHandleDeleted(b);
      Tarn_ReleaseHandle(b);
   }
}

/* The device object of an id in a VM's array, or NULL. */
CastwellDevice *DeviceOfHandle(TarnHandle handle)
{
   void *object = nullptr;
   // Handles marked deleted still resolve here, so an entry of the array can be read until the
   // update removes it.
   CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_VM_DEVICE | CASTWELL_HANDLE_ALLOW_DELETED,
                             &object);
   return static_cast<CastwellDevice *>(object);
}

/* Class, bus, slot and type of the node at abs; *skip when it names no
 * device.  ctx's current path is left anywhere. */
struct NodeFacts {
   std::string nodePath;
   int32_t type = 0;
   int32_t bus = 0;
   // The defaults stand for a node that has no such fact; only some classes have a controller
   // index or a controller type.
   int32_t slot = -1;
   int32_t ctlrType = TARN_CTLR_TYPE_NONE;
};

// Turns one element into facts in three steps: the class gives the place, class and subclass (or
// the sound emulation) give a name, and the table turns the name into a type. An unknown name is
// an error, while a known name of type 0 merely sets *skip.
TarnError ReadNode(VmdbCtx *ctx, const std::string &element, NodeFacts *f, bool *skip)
{
   *skip = false;
   int ret = 0;
   std::string cls = Text(ctx, element + "class", &ret);
   if (ret < 0) {
      return TARN_E_VMDB;
   }
   std::string node = element + "class/" + cls + "/";
   const char *c = cls.c_str();
   // These classes are addressed by controller and unit, so a scsiDev with ctlrIx 0 and ix 1
   // becomes bus 0, slot 1. The next group has just an index and gets bus 0. Whatever is left,
   // nvmeDev included, takes its slot from the element's own slotNum.
   if (strcmp(c, "ideDev") == 0 || strcmp(c, "scsiDev") == 0 || strcmp(c, "sataDev") == 0) {
      if (Vmdb_GetInt(ctx, (node + "ctlrIx").c_str(), &f->bus) < 0 ||
          Vmdb_GetInt(ctx, (node + "ix").c_str(), &f->slot) < 0) {
         return TARN_E_VMDB;
      }
   } else if (strcmp(c, "floppy") == 0 || strcmp(c, "serial") == 0 ||
              strcmp(c, "parallel") == 0 || strcmp(c, "nic") == 0 ||
              strcmp(c, "scsiCtlr") == 0 || strcmp(c, "sataCtlr") == 0) {
      f->bus = 0;
      if (Vmdb_GetInt(ctx, (node + "ix").c_str(), &f->slot) < 0) {
         return TARN_E_VMDB;
      }
   } else {
      f->bus = 0;
      if (Vmdb_GetInt(ctx, (element + "slotNum").c_str(), &f->slot) < 0) {
         return TARN_E_VMDB;
      }
   }
   std::string name = cls;
   if (strcmp(c, "ideDev") == 0 || strcmp(c, "scsiDev") == 0 || strcmp(c, "nvmeDev") == 0 ||
       strcmp(c, "sataDev") == 0) {
      std::string sub = Text(ctx, node + "subclass", &ret);
      if (ret < 0) {
         return Tarn_TranslateVmdbError(ret);
      }
      // A subclass adds a level to the path: the class node "class/scsiDev/" becomes
      // "class/scsiDev/subclass/disk/", and the name looked up is "disk", not "scsiDev".
      node += "subclass/" + sub + "/";
      name = sub;
      // Tells the four classes apart by letters. The second letter is tested for SCSI because
      // scsiDev and sataDev begin alike, and SATA is what remains.
      f->ctlrType = c[0] == 'i' ? TARN_CTLR_TYPE_IDE
                    : c[1] == 'c' ? TARN_CTLR_TYPE_SCSI
                    : c[0] == 'n' ? TARN_CTLR_TYPE_NVME
                                  : TARN_CTLR_TYPE_SATA;
   } else if (strcmp(c, "audio") == 0) {
      // The class "audio" alone does not settle the type, so the emulation does: "sb16", for
      // instance, gives the name "audiosb16" and type 59. Other emulations are refused.
      std::string emulation = Text(ctx, node + "emulation", &ret);
      if (ret < 0) {
         return Tarn_TranslateVmdbError(ret);
      }
      if (emulation == "sb16") {
         name = "audiosb16";
      } else if (emulation == "es1371") {
         name = "audioes1371";
      } else if (emulation == "hdaudio") {
         name = "audiohd";
      } else {
         return TARN_E_INVALID_ARG;
      }
      f->ctlrType = TARN_CTLR_TYPE_NONE;
   } else {
      f->ctlrType = strcmp(c, "floppy") == 0 ? TARN_CTLR_TYPE_FLOPPY : TARN_CTLR_TYPE_NONE;
   }
   // Entries with type 0 are parts of the VM that get no device handle. They are listed so that
   // they count as known and are skipped instead of failing the whole update.
   static const struct {
      const char *name;
      int32_t type;
   } kNames[] = {
      {"disk", 50},        {"cdrom", 51},       {"passthru", 53},    {"floppy", 52},
      {"nic", 54},         {"serial", 55},      {"parallel", 56},    {"usbCtlr", 22},
      {"xhciCtlr", 23},    {"quil", 61},        {"audiosb16", 59},   {"audioes1371", 58},
      {"audiohd", 64},     {"scsiCtlr", 20},    {"nvmeCtlr", 25},    {"pciPassthru", 62},
      {"kestil", 63},      {"memory", 0},       {"vcpu", 0},         {"RTC", 0},
      {"svga", 0},         {"mouse", 0},        {"pciBridge", 0},    {"sataCtlr", 24},
      /* The tree's schema names the QUIL device's class "vmi". */
      {"vmi", 61},
   };
   bool known = false;
   for (const auto &n : kNames) {
      if (strcasecmp(n.name, name.c_str()) == 0) {
         f->type = n.type;
         known = true;
         break;
      }
   }
   if (!known) {
      return TARN_LOG_ERROR(TARN_E_FAIL, "device type \"%s\"", name.c_str());
   }
   char real[VMDB_PATH_SIZE];
   // The path kept for the device is the one the tree itself reports, not the string assembled
   // above.
   if (Vmdb_GetRealPath(ctx, node.c_str(), real) < 0) {
      return TARN_E_VMDB;
   }
   f->nodePath = real;
   *skip = f->type == 0 || TQXIDeviceLookupType(f->type) == nullptr;
   return TARN_OK;
}

// On failure the id returned is -1, so the caller has to look at *err before comparing it.
int32_t UniqueIdOf(TarnHandle handle, TarnError *err)
{
   CastwellHandleState *s = CastwellSDKGetHandleState(handle, TARN_HANDLETYPE_VM_DEVICE, nullptr);
   int32_t id = -1;
   *err = s == nullptr ? (TarnError)TARN_E_INVALID_HANDLE
                       : CastwellGetIntegerProperty(s, TARN_PROPERTY_DEVICE_UNIQUE_ID, &id);
   return id;
}

/* Opens a device for the element (absolute path) and files it in the VM's
 * array, sorted by unique id. */
TarnError TQXIDeviceOpen(CastwellHandleState *vs, CastwellVM *vm, const std::string &element)
{
   // A working copy's devices are made by TarnDevice_InitWorkingCopy from the original's, not read
   // from the tree.
   if (vs->isWorkingCopy) {
      return TARN_E_INVALID_ARG;
   }
   NodeFacts f;
   bool skip = false;
   TarnError err = ReadNode(vs->vmdbCtx, element, &f, &skip);
   if (err != TARN_OK || skip) {
      return err;
   }
   // Not null at this point: ReadNode sets skip when this lookup has no answer for the type.
   const CastwellDeviceTypeInfo *info = TQXIDeviceLookupType(f.type);
   TarnHandle id = 0;
   CastwellHandleState *ds =
      CastwellAllocateHandle(TARN_HANDLETYPE_VM_DEVICE, vs->xmlFile, vs, &id);
   if (ds == nullptr) {
      return TARN_E_TOO_MANY_HANDLES;
   }
   // The unique id starts at -1 and the backing at 0, since both are worked out below from the
   // state that is filled in next.
   CastwellDevice *d = new CastwellDevice{ds, f.type, info, -1, f.bus, f.slot, f.ctlrType, 0};
   {
      HeldLock l(ds);
      ds->typeObject = d;
      // The contexts are borrowed from the VM, whereas the path is the device's own copy. They
      // have to be in place before the unique id is generated, which reads the slot through them.
      ds->vmdbCtx = vs->vmdbCtx;
      ds->workingVmdbCtx = vs->workingVmdbCtx;
      ds->vmdbPath = strdup(f.nodePath.c_str());
      ds->typeProperties = info->properties;
   }
   err = TQXIDeviceGenerateUniqueId(false, ds, &d->uniqueId);
   if (err == TARN_OK) {
      err = CastwellVDBackingOpen(ds);
   }
   // The handle is not in the array yet, so it is dropped here. Past this point the array holds
   // it.
   if (err != TARN_OK) {
      CastwellMarkHandleDeleted(id);
      Tarn_ReleaseHandle(id);
      return err;
   }
   CastwellIntArray *a = &vm->deviceHandles;
   for (size_t i = 0; i < a->count; i++) {
      TarnError e = TARN_OK;
      int32_t other = UniqueIdOf((TarnHandle)a->items[i], &e);
      if (e != TARN_OK) {
         // A neighbour whose id cannot be read leaves no place to sort by. The new handle is still
         // filed at the end, so that the array holds it, and the error goes back to the caller.
         Append(a, (int32_t)id);
         return e;
      }
      // Only a greater id stops the search, so an equal one stays in front. With ids {5, 9}, a new
      // 9 goes to the end and a new 7 goes between them. During an update, the stale handle of a
      // device thus stands before its fresh one.
      if (other > d->uniqueId) {
         InsertAt(a, i, (int32_t)id);
         return TARN_OK;
      }
   }
   Append(a, (int32_t)id);
   return TARN_OK;
}

bool SkippedNode(const std::string &element)
{
   // Matches anywhere in the text, which is why the update passes the path relative to the VM: a
   // VM path that happened to contain "memory" would otherwise hide its devices.
   for (const char *name : {"vcpu", "memory", "RTC", "svga", "mouse", "pciBridge"}) {
      if (element.find(name) != std::string::npos) {
         return true;
      }
   }
   return false;
}

/* The runtime leaf of a removable device (at most 256 bytes). */
TarnError RemovableState(CastwellHandleState *s, const char *leaf, std::string *value)
{
   CastwellDevice *d = CastwellDeviceOf(s);
   switch (d->deviceType) {
   // The removable types by number, as the table in ReadNode gives them: CD-ROM, floppy,
   // passthrough, NIC, serial, parallel and the three sound devices. A disk (50) is turned away.
   case 51: case 52: case 53: case 54: case 55: case 56: case 58: case 59: case 64:
      break;
   default:
      return TARN_E_INVALID_HANDLE;
   }
   if (s->vmdbCtx == nullptr || VmNodeOf(s) == nullptr) {
      return TARN_E_VMDB_NOT_MOUNTED;
   }
   char *name = nullptr;
   TarnError err = CastwellGetStringProperty(s, TARN_PROPERTY_DEVICE_NAME, &name);
   if (err != TARN_OK) {
      return err;
   }
   std::string deviceName = name != nullptr ? name : "";
   free(name);
   VmdbCtx *ctx = s->vmdbCtx;
   std::string vmNode = VmNodeOf(s);
   std::string exec = Text(ctx, vmNode + "tqx/execState/val");
   if (strcasecmp(exec.c_str(), "poweredOn") != 0) {
      return TARN_E_VM_NOT_RUNNING;
   }
   char element[VMDB_PATH_SIZE];
   // The elements found below are relative to this node, and so are the reads of their leaves, so
   // the current path must stay here during the walk.
   if (Vmdb_SetCurrentPath(ctx, vmNode.c_str()) < 0) {
      return TARN_E_VMDB;
   }
   int walk = Vmdb_GetNextSibling(ctx, "tqx/remDev/#", element);
   while (walk == 0) {
      std::string e = element;
      int ret = 0;
      std::string key = Text(ctx, e + "key", &ret);
      if (ret < 0) {
         return TARN_E_VMDB;
      }
      if (strcasecmp(key.c_str(), deviceName.c_str()) == 0) {
         char buffer[256] = "";
         if (Vmdb_Get(ctx, (e + leaf).c_str(), buffer, sizeof buffer) < 0) {
            return TARN_E_VMDB;
         }
         *value = buffer;
         return TARN_OK;
      }
      walk = Vmdb_GetNextSibling(ctx, e.c_str(), element);
   }
   // The walk ends with a positive code when no sibling is left and with a negative one on
   // failure.
   return walk < 0 ? (TarnError)TARN_E_VMDB : (TarnError)TARN_E_NOT_FOUND;
}

bool Absent(TarnError err)
{
   return TARN_ERROR_CODE(err) == TARN_E_VM_NOT_RUNNING || TARN_ERROR_CODE(err) == TARN_E_NOT_FOUND;
}

/* Walks the present device elements of the VM's configuration. */
template <typename Fn>
TarnError EachPresent(VmdbCtx *ctx, const char *vmNode, Fn fn,
                      const char *array = "tqx/cfgState/val/dev/#")
{
   if (Vmdb_SetCurrentPath(ctx, vmNode) < 0) {
      return TARN_E_VMDB;
   }
   char element[VMDB_PATH_SIZE];
   int walk = Vmdb_GetNextSibling(ctx, array, element);
   while (walk == 0) {
      std::string e = std::string(vmNode) + element;
      bool present = false;
      if (Vmdb_GetBool(ctx, (e + "present").c_str(), &present) < 0) {
         return TARN_E_VMDB;
      }
      if (present) {
         bool stop = false;
         TarnError err = fn(e, &stop);
         if (err != TARN_OK || stop) {
            return err;
         }
      }
      // fn may have moved the context's current path. The next sibling is looked up relative to
      // vmNode, so the path is put back first.
      if (Vmdb_SetCurrentPath(ctx, vmNode) < 0) {
         return TARN_E_VMDB;
      }
      walk = Vmdb_GetNextSibling(ctx, element, element);
   }
   return walk < 0 ? (TarnError)TARN_E_VMDB : (TarnError)TARN_OK;
}

/* Frees the device object; a held backing goes with it. */
void FreeDevice(void *object)
{
   CastwellDevice *d = static_cast<CastwellDevice *>(object);
   ReleaseBacking(d);
   delete d;
}

// Drops the working copy of the backing that TarnDevice_InitWorkingCopy made. When the discard
// fails the handle is kept, so FreeDevice can still release it.
TarnError DiscardDeviceCopy(CastwellHandleState *s)
{
   CastwellDevice *d = CastwellDeviceOf(s);
   if (d == nullptr || !d->typeInfo->hasBacking || d->backingHandle == 0) {
      return TARN_OK;
   }
   TarnError err = Tarn_DiscardWorkingCopy(d->backingHandle);
   if (err == TARN_OK) {
      Tarn_ReleaseHandle(d->backingHandle);
      d->backingHandle = 0;
   }
   return err;
}

}  // namespace

extern "C" {

// Doubles as a type check: it gives null for a null state and for a handle of any other type. The
// code below relies on this to tell a device from a backing.
CastwellDevice *CastwellDeviceOf(CastwellHandleState *state)
{
   return state != nullptr && state->handleType == TARN_HANDLETYPE_VM_DEVICE
             ? static_cast<CastwellDevice *>(state->typeObject)
             : nullptr;
}

/* ---- The shared view ---- */

void CastwellSharedVmdbContextAddRef(CastwellSharedVmdbContext *shared)
{
   if (shared != nullptr) {
      shared->refCount.fetch_add(1);
   }
}

void CastwellSharedVmdbContextRelease(CastwellSharedVmdbContext *shared)
{
   // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
   // object was built with placement new in calloc memory, hence the explicit destructor call
   // followed by free.
   if (shared != nullptr && shared->refCount.fetch_sub(1) == 1) {
      Vmdb_FreeCtx(shared->ctx);
      MXUser_DestroyExclLock(shared->lock);
      shared->~CastwellSharedVmdbContext();
      free(shared);
   }
}

CastwellSharedVmdbContext *CastwellVMSharedVmdbContext(CastwellHandleState *vmState)
{
   CastwellVM *vm = CastwellVMOfHandleState(vmState);
   return vm != nullptr ? static_cast<CastwellSharedVmdbContext *>(vm->sharedVmdbContext)
                        : nullptr;
}

// Gives the VM a second view of its device subtree on a cloned context with its own lock, so
// readers need not use the VM's context. The subtree is read inside a transaction that is left
// open on the clone.
TarnError CastwellVMCreateSharedVmdbContext(CastwellHandleState *vs)
{
   CastwellVM *vm = CastwellVMOfHandleState(vs);
   if (vm == nullptr || vs->vmdbCtx == nullptr || vs->vmdbPath == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   VmdbCtx *ctx = nullptr;
   if (Vmdb_CloneCtx(vs->vmdbCtx, VMDB_CLONE_ROOT | VMDB_CLONE_PATH, &ctx) < 0) {
      return TARN_E_VMDB;
   }
   std::string devices = std::string(vs->vmdbPath) + "tqx/cfgState/val/dev";
   if (Vmdb_BeginTransaction(ctx) < 0 || Vmdb_SetCurrentPath(ctx, vs->vmdbPath) < 0 ||
       Vmdb_ReadSubtreeInTransaction(ctx, devices.c_str()) < 0) {
      Vmdb_FreeCtx(ctx);
      return TARN_E_VMDB;
   }
   void *memory = calloc(1, sizeof(CastwellSharedVmdbContext));
   if (memory == nullptr) {
      Vmdb_FreeCtx(ctx);
      return TARN_E_OUT_OF_MEMORY;
   }
   CastwellSharedVmdbContext *shared = new (memory) CastwellSharedVmdbContext;
   shared->lock = MXUser_CreateExclLock("sharedVmdbContextAccessLock", 0);
   shared->ctx = ctx;
   shared->refCount.store(1);
   // The old view is let go after the new one is complete, so a failure above leaves the VM with
   // the view it had. Holders of their own reference keep the old one alive until they release it.
   CastwellSharedVmdbContextRelease(static_cast<CastwellSharedVmdbContext *>(vm->sharedVmdbContext));
   vm->sharedVmdbContext = shared;
   return TARN_OK;
}

/* ---- The list ---- */

TarnError TarnVM_UpdateDevices(TarnHandle vmHandle)
{
   static const char *fn = "TarnVM_UpdateDevices";
   CastwellVM *vm = nullptr;
   CastwellHandleState *vs = VmState(vmHandle, &vm);
   if (vs == nullptr) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "VM handle %d", (int)vmHandle);
   }
   /* Never a reference back on a handle whose release has begun: the
    * release would run twice. */
   if (!CastwellTryPinHandle(vs, vmHandle)) {
      return TARN_E_INVALID_ARG;
   }
   TarnError err = TARN_OK;
   {
      HeldLock l(vs);
      CastwellCountUpdateDevice();
      if (vs->isWorkingCopy) {
         err = TARN_LOG_ERROR(TARN_E_INVALID_ARG, "a working copy keeps its devices");
      } else if (vs->vmdbCtx != nullptr && vs->vmdbPath != nullptr) {
         err = CastwellVMCreateSharedVmdbContext(vs);
         if (err != TARN_OK) {
            err = TARN_LOG_ERROR(TARN_E_VMDB, "%s: shared context", fn);
         }
      } else {
         /* Not mounted: nothing to read. */
         Tarn_ReleaseHandle(vmHandle);
         return TARN_OK;
      }
      CastwellIntArray *a = &vm->deviceHandles;
      if (err == TARN_OK) {
         for (size_t i = 0; i < a->count; i++) {
            CastwellHandleState *ds = CastwellSDKGetHandleState(
               (TarnHandle)a->items[i], TARN_HANDLETYPE_VM_DEVICE | CASTWELL_HANDLE_ALLOW_DELETED,
               nullptr);
            if (CastwellDeviceOf(ds) != nullptr) {
               // Handles opened further down do not go through this loop, which is what sets them
               // apart in the sweep.
               ds->flags |= CASTWELL_HANDLE_STALE_DEVICE;
            }
         }
         VmdbCtx *ctx = vs->vmdbCtx;
         std::string vmNode = vs->vmdbPath;
         int ret = Vmdb_SetCurrentPath(ctx, vmNode.c_str());
         if (ret >= 0) {
            ret = Vmdb_GetInt(ctx, "tqx/cfgState/val/generationNo", &vm->configGeneration);
         }
         if (ret >= 0) {
            int r = Vmdb_GetInt(ctx, "tqx/cfgState/val/configUpdateNo", &vm->configUpdateNo);
            // The update number may be missing from the tree and then counts as fine; the
            // generation number read before it is required.
            ret = r == VMDB_E_NOVALUE ? 0 : r;
         }
         if (ret < 0) {
            err = TARN_E_VMDB;
         }
         char element[VMDB_PATH_SIZE];
         // The 1 stands for "no more elements", so after an earlier error the loop is not entered.
         int walk = err == TARN_OK ? Vmdb_GetNextSibling(ctx, "tqx/cfgState/val/dev/#", element)
                                   : 1;
         while (err == TARN_OK && walk == 0) {
            std::string relative = element;
            // Checked before the present flag, so a skipped node may be absent, while an absent
            // node of another kind fails the update.
            if (!SkippedNode(relative)) {
               std::string e = vmNode + relative;
               bool present = false;
               if (Vmdb_GetBool(ctx, (e + "present").c_str(), &present) < 0) {
                  err = TARN_E_VMDB;
               } else if (!present) {
                  err = TARN_LOG_ERROR(TARN_E_FAIL, "device %s not present", relative.c_str());
               } else {
                  err = TQXIDeviceOpen(vs, vm, e);
               }
            }
            // Opening a device reads through the same context and may move its current path, but
            // the next sibling is found relative to the VM's node.
            if (err == TARN_OK && Vmdb_SetCurrentPath(ctx, vmNode.c_str()) < 0) {
               err = TARN_E_VMDB;
            }
            if (err == TARN_OK) {
               walk = Vmdb_GetNextSibling(ctx, relative.c_str(), element);
               if (walk < 0) {
                  err = TARN_E_VMDB;
               }
            }
         }
      }
      // Skipped after an error, so a tree that could not be read in full does not cost the VM its
      // old devices.
      if (err == TARN_OK) {
         // Compacts the array in place and keeps its order: from {stale, new, stale, new} the
         // second and fourth entries move to places 0 and 1, and the count becomes 2. Writing
         // cannot overtake reading because kept is at most i.
         size_t kept = 0;
         for (size_t i = 0; i < a->count; i++) {
            TarnHandle h = (TarnHandle)a->items[i];
            CastwellHandleState *ds = CastwellSDKGetHandleState(
               h, TARN_HANDLETYPE_VM_DEVICE | CASTWELL_HANDLE_ALLOW_DELETED, nullptr);
            if (ds != nullptr && (ds->flags & CASTWELL_HANDLE_STALE_DEVICE) != 0) {
               CastwellDevice *d = CastwellDeviceOf(ds);
               if (d != nullptr && d->typeInfo->hasBacking) {
                  ReleaseBacking(d);
               }
               CastwellMarkHandleDeleted(h);
               Tarn_ReleaseHandle(h);
            } else {
               a->items[kept++] = (int32_t)h;
            }
         }
         a->count = kept;
      }
   }
   Tarn_ReleaseHandle(vmHandle);
   if (err != TARN_OK) {
      TARN_LOG_ERROR(err, "%s", fn);
   }
   return err;
}

// The id is base + slot + bus * units, where base and units depend on the controller and device
// type. With a base of 1000 and 16 units, bus 1 and slot 3 give 1000 + 3 + 16 = 1019. The id thus
// encodes the device's place, and changes when the device is moved.
TarnError TQXIDeviceGenerateUniqueId(bool useWorkingContext, CastwellHandleState *s,
                                     int32_t *uniqueId)
{
   CastwellDevice *d = CastwellDeviceOf(s);
   VmdbCtx *ctx = s == nullptr ? nullptr : useWorkingContext ? s->workingVmdbCtx : s->vmdbCtx;
   if (d == nullptr || ctx == nullptr || d->controllerType > 14 || uniqueId == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   int32_t base = 0, units = 0;
   const char *slotPath = nullptr;
   if (CastwellDeviceUniqueIdBase(d->controllerType, d->deviceType, &base, &units, &slotPath) !=
       TARN_OK) {
      return TARN_LOG_ERROR(TARN_E_INVALID_ARG, "controller %d, device %d",
                            (int)d->controllerType, (int)d->deviceType);
   }
   int32_t slot = 0;
   // A slot set on the handle but not yet saved wins over the one in the tree. Types without a
   // slot path count as slot 0.
   if (slotPath != nullptr && !ChangedInt(s, TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM, &slot)) {
      if (s->vmdbPath == nullptr ||
          Vmdb_GetInt(ctx, (std::string(s->vmdbPath) + slotPath).c_str(), &slot) < 0) {
         return TARN_E_VMDB;
      }
   }
   int32_t bus = d->busNumber;
   // The result is ignored on purpose: without a pending change bus keeps the value loaded from
   // the device.
   ChangedInt(s, TARN_PROPERTY_DEVICE_CONTROLLER_BUSNUM, &bus);
   *uniqueId = base + slot + bus * units;
   return TARN_OK;
}

// Recomputes the id after the bus or slot was changed. The setters store single values and do not
// do this themselves.
TarnError TarnDevice_RefreshDevice(TarnHandle deviceHandle)
{
   void *object = nullptr;
   CastwellHandleState *s =
      CastwellSDKGetHandleState(deviceHandle, TARN_HANDLETYPE_VM_DEVICE, &object);
   if (s == nullptr || object == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(s);
   CastwellDevice *d = static_cast<CastwellDevice *>(object);
   // A path outside the VM's configuration belongs to a pending request, and its values are
   // visible only in the working context. A device without a path is treated the same way.
   bool working = !Contains(s->vmdbPath, "tqx/cfgState/val/dev");
   return TQXIDeviceGenerateUniqueId(working, s, &d->uniqueId);
}

// Returns 0 for a handle that is not a device; the table in ReadNode uses 0 for parts that get no
// device, so it cannot be mistaken for a real type.
int32_t TarnDevice_GetType(TarnHandle deviceHandle)
{
   void *object = nullptr;
   CastwellSDKGetHandleState(deviceHandle, TARN_HANDLETYPE_VM_DEVICE, &object);
   return object != nullptr ? static_cast<CastwellDevice *>(object)->deviceType : 0;
}

/* ---- Lookups ---- */

}  // extern "C"

namespace {

/* Counts (index < 0) or finds the index-th match. */
TarnError Match(TarnHandle vmHandle, bool byController, int32_t ctlrType, int32_t busNumber,
                int32_t deviceType, int32_t index, int32_t *count, TarnHandle *out)
{
   CastwellVM *vm = nullptr;
   CastwellHandleState *vs = VmState(vmHandle, &vm);
   if (vs == nullptr || (count == nullptr && out == nullptr)) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(vs);
   if (out != nullptr) {
      *out = 0;
   }
   if (byController && busNumber < 0) {
      return TARN_E_INVALID_ARG;
   }
   // "Any controller" matches the whole list whatever the bus, so it cannot be combined with a
   // device type; the bus number must still not be negative.
   bool any = byController && ctlrType == TARN_CTLR_TYPE_ANY;
   if (any && deviceType != -1) {
      return TARN_E_INVALID_ARG;
   }
   const CastwellIntArray &a = vm->deviceHandles;
   // The index is checked against the whole array, not against the matches. With five devices of
   // which two are disks, asking for disk 5 is an invalid argument, while disk 3 is reported as
   // not found.
   if (out != nullptr && (index < 0 || (size_t)index >= a.count)) {
      return TARN_E_INVALID_ARG;
   }
   int32_t n = 0;
   for (size_t i = 0; i < a.count; i++) {
      CastwellDevice *d = DeviceOfHandle((TarnHandle)a.items[i]);
      if (d == nullptr) {
         return TARN_E_INVALID_ARG;
      }
      // The device type is tested with IsA, so a general type may match several specific ones; -1
      // matches every type.
      bool match = any || ((!byController ||
                            (d->controllerType == ctlrType && d->busNumber == busNumber)) &&
                           (deviceType == -1 || TQXIDeviceTypeIsA(d->deviceType, deviceType)));
      if (!match) {
         continue;
      }
      if (out != nullptr && n == index) {
         Tarn_AddRefHandle((TarnHandle)a.items[i]);
         *out = (TarnHandle)a.items[i];
         return TARN_OK;
      }
      n++;
   }
   if (out != nullptr) {
      return TARN_E_DEVICE_NOT_FOUND;
   }
   *count = n;
   return TARN_OK;
}

}  // namespace

extern "C" {

TarnError TarnVM_GetNumDevices(TarnHandle vmHandle, int32_t ctlrType, int32_t busNumber,
                               int32_t deviceType, int32_t *count)
{
   // The count of -1 for the index is ignored when counting; the checks on it apply to a lookup
   // only.
   return count == nullptr ? (TarnError)TARN_E_INVALID_ARG
                           : Match(vmHandle, true, ctlrType, busNumber, deviceType, -1, count,
                                   nullptr);
}

TarnError TarnVM_GetDevice(TarnHandle vmHandle, int32_t ctlrType, int32_t busNumber,
                           int32_t deviceType, int32_t index, TarnHandle *deviceHandle)
{
   return deviceHandle == nullptr ? (TarnError)TARN_E_INVALID_ARG
                                  : Match(vmHandle, true, ctlrType, busNumber, deviceType,
                                          index, nullptr, deviceHandle);
}

TarnError TarnVM_GetNumDevicesSimple(TarnHandle vmHandle, int32_t deviceType, int32_t *count)
{
   // Without byController the two zeros for controller and bus are not looked at.
   return count == nullptr ? (TarnError)TARN_E_INVALID_ARG
                           : Match(vmHandle, false, 0, 0, deviceType, -1, count, nullptr);
}

TarnError TarnVM_GetDeviceSimple(TarnHandle vmHandle, int32_t deviceType, int32_t index,
                                 TarnHandle *deviceHandle)
{
   return deviceHandle == nullptr
             ? (TarnError)TARN_E_INVALID_ARG
             : Match(vmHandle, false, 0, 0, deviceType, index, nullptr, deviceHandle);
}

// Asks the tree directly, so it does not depend on the device handles being up to date. A negative
// adapter or target number means any. An error during the walk also ends in false.
bool TarnVM_IsDevicePresent(CastwellVM *vm, int32_t deviceType, bool isScsi, bool isSata,
                            int32_t adapterNumber, int32_t targetNumber)
{
   CastwellHandleState *vs = CastwellVMHandleState(vm);
   if (vs == nullptr || vs->vmdbCtx == nullptr || vs->vmdbPath == nullptr) {
      return false;
   }
   HeldLock l(vs);
   std::string cls;
   if (DiskLike(deviceType)) {
      // A disk's type does not say which bus it is on, so the flags decide: SCSI before SATA, and
      // IDE when neither is set.
      cls = isScsi ? "scsiDev" : isSata ? "sataDev" : "ideDev";
   } else {
      const CastwellDeviceTypeInfo *info = TQXIDeviceLookupType(deviceType);
      cls = info != nullptr ? info->className : "";
   }
   if (cls.empty()) {
      return false;
   }
   bool busClass = cls == "ideDev" || cls == "scsiDev" || cls == "sataDev";
   bool found = false;
   VmdbCtx *ctx = vs->vmdbCtx;
   EachPresent(ctx, vs->vmdbPath, [&](const std::string &e, bool *stop) -> TarnError {
      if (strcasecmp(Text(ctx, e + "class").c_str(), cls.c_str()) != 0) {
         return TARN_OK;
      }
      std::string node = e + "class/" + cls + "/";
      int32_t value = -1;
      // Only bus classes have a controller index; for the others the adapter number is ignored.
      // Disk, SCSI, adapter 0 and target 1 thus look for a scsiDev node with ctlrIx 0 and ix 1.
      if (busClass && adapterNumber >= 0 &&
          (Vmdb_GetInt(ctx, (node + "ctlrIx").c_str(), &value) < 0 || value != adapterNumber)) {
         return TARN_OK;
      }
      if (targetNumber >= 0 &&
          (Vmdb_GetInt(ctx, (node + "ix").c_str(), &value) < 0 || value != targetNumber)) {
         return TARN_OK;
      }
      found = true;
      *stop = true;
      return TARN_OK;
   });
   return found;
}

// Finds the first present NIC whose host interface is this PVN and reports its index. Not finding
// one is a success with *found false, as is a VM that is not mounted, so callers have to look at
// both.
TarnError TarnVM_FindNICForPVN(TarnHandle vmHandle, const char *pvnId, bool *found,
                               int32_t *nicIndex)
{
   if (pvnId == nullptr || !TarnMsg_IsValidString(pvnId)) {
      return TARN_E_INVALID_UTF8_STRING;
   }
   CastwellVM *vm = nullptr;
   CastwellHandleState *vs = VmState(vmHandle, &vm);
   if (vs == nullptr || found == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(vs);
   *found = false;
   if (vs->vmdbCtx == nullptr || vs->vmdbPath == nullptr) {
      return TARN_OK;
   }
   VmdbCtx *ctx = vs->vmdbCtx;
   return EachPresent(ctx, vs->vmdbPath, [&](const std::string &e, bool *stop) -> TarnError {
      int ret = 0;
      if (strcasecmp(Text(ctx, e + "class", &ret).c_str(), "nic") != 0) {
         return ret < 0 ? (TarnError)TARN_E_VMDB : (TarnError)TARN_OK;
      }
      std::string nic = e + "class/nic/";
      // The two reads share ret, and the second one runs only if the first matched. So ret holds
      // the code of the last read made, and a failed read is reported as an error instead of
      // passing for a NIC without a match.
      if (strcasecmp(Text(ctx, nic + "hostif", &ret).c_str(), "pvn") != 0 ||
          strcasecmp(Text(ctx, nic + "hostif/pvn/pvnID", &ret).c_str(), pvnId) != 0) {
         return ret < 0 ? (TarnError)TARN_E_VMDB : (TarnError)TARN_OK;
      }
      int32_t ix = 0;
      if (Vmdb_GetInt(ctx, (nic + "ix").c_str(), &ix) < 0) {
         return TARN_E_VMDB;
      }
      *found = true;
      if (nicIndex != nullptr) {
         *nicIndex = ix;
      }
      *stop = true;
      return TARN_OK;
   });
}

// Changes the pending request, not the VM's current configuration, so nothing takes effect until a
// save applies it. Without a working context or request path there is nothing to change, and that
// counts as success.
TarnError CastwellVMSetPvnNicsToBridged(CastwellHandleState *vs)
{
   if (vs == nullptr || vs->workingVmdbCtx == nullptr || vs->setCfgStatePath == nullptr) {
      return TARN_OK;
   }
   HeldLock l(vs);
   VmdbCtx *ctx = vs->workingVmdbCtx;
   /* The request's copy of the devices: what the save applies. */
   return EachPresent(
      ctx, vs->setCfgStatePath,
      [&](const std::string &e, bool *) -> TarnError {
      int ret = 0;
      if (strcasecmp(Text(ctx, e + "class", &ret).c_str(), "nic") == 0 &&
          strcasecmp(Text(ctx, e + "class/nic/hostif", &ret).c_str(), "pvn") == 0 &&
          Vmdb_Set(ctx, (e + "class/nic/hostif").c_str(), "bridged") < 0) {
         return TARN_E_VMDB;
      }
      return ret < 0 ? (TarnError)TARN_E_VMDB : (TarnError)TARN_OK;
      },
      "in/val/dev/#");
}

/* ---- Property hooks ---- */

TarnError TarnDevice_GetIntegerProperty(CastwellHandleState *s, int32_t id, int32_t *value)
{
   CastwellDevice *d = CastwellDeviceOf(s);
   if (d == nullptr || value == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   switch (id) {
   case TARN_PROPERTY_DEVICE_UNIQUE_ID:
      *value = d->uniqueId;
      return TARN_OK;
   case TARN_PROPERTY_DEVICE_CONTROLLER_TYPE:
      *value = d->controllerType;
      return TARN_OK;
   case TARN_PROPERTY_DEVICE_HOT_REMOVE_PENDING:
      *value = -1;
      return TARN_OK;
   // Only the two USB controller types answer this, with a fixed 0.
   case TARN_PROPERTY_CONTROLLER_BUS_NUMBER:
      if (d->deviceType == TARN_DEVICE_TYPE_USB_CONTROLLER ||
          d->deviceType == TARN_DEVICE_TYPE_XHCI_CONTROLLER) {
         *value = 0;
         return TARN_OK;
      }
      return TARN_E_UNRECOGNIZED_PROPERTY;
   default:
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
}

TarnError TarnDevice_SetIntegerProperty(CastwellHandleState *s, int32_t id, int32_t value)
{
   CastwellDevice *d = CastwellDeviceOf(s);
   if (d == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (id == TARN_PROPERTY_DEVICE_CONTROLLER_TYPE) {
      d->controllerType = value;
   } else if (id == TARN_PROPERTY_DEVICE_UNIQUE_ID) {
      d->uniqueId = value;
   } else {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   return TARN_OK;
}

TarnError TarnDevice_GetBoolProperty(CastwellHandleState *s, int32_t id, bool *value)
{
   CastwellDevice *d = CastwellDeviceOf(s);
   if (d == nullptr || value == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (id == TARN_PROPERTY_DEVICE_CONNECTED) {
      std::string leaf;
      // A VM that is not powered on, or a device without a runtime entry, reads as "not connected"
      // with TARN_OK. Other errors are passed on, with the value false.
      TarnError err = RemovableState(s, "connectState/val", &leaf);
      *value = err == TARN_OK && leaf == "connected";
      return err == TARN_OK || Absent(err) ? (TarnError)TARN_OK : err;
   }
   if (id == TARN_PROPERTY_NIC_IN_PASS_THRU && d->deviceType == TARN_DEVICE_TYPE_NIC) {
      *value = false;
      return TARN_OK;
   }
   if (id == TARN_PROPERTY_DEVICE_HOT_REMOVE_ACTIVE) {
      *value = true;
      return TARN_OK;
   }
   return TARN_E_UNRECOGNIZED_PROPERTY;
}

TarnError TarnDevice_SetBoolProperty(CastwellHandleState *s, int32_t, bool)
{
   return CastwellDeviceOf(s) == nullptr ? (TarnError)TARN_E_INVALID_ARG
                                         : (TarnError)TARN_E_UNRECOGNIZED_PROPERTY;
}

TarnError TarnDevice_GetStringProperty(CastwellHandleState *s, int32_t id, char **value)
{
   if (CastwellDeviceOf(s) == nullptr || value == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   *value = nullptr;
   if (id != TARN_PROPERTY_DEVICE_STATUS) {
      return TARN_E_UNRECOGNIZED_PROPERTY;
   }
   std::string leaf;
   TarnError err = RemovableState(s, "status", &leaf);
   *value = strdup(err == TARN_OK ? leaf.c_str() : "untried");
   if (*value == nullptr) {
      return TARN_E_OUT_OF_MEMORY;
   }
   return err == TARN_OK || Absent(err) ? (TarnError)TARN_OK : err;
}

// No string property is kept in the device object. The two errors let the caller tell a wrong
// handle from a property that is not handled here.
TarnError TarnDevice_SetStringProperty(CastwellHandleState *s, int32_t, const char *)
{
   return CastwellDeviceOf(s) == nullptr ? (TarnError)TARN_E_INVALID_ARG
                                         : (TarnError)TARN_E_UNRECOGNIZED_PROPERTY;
}

/* ---- Connecting and working copies ---- */

TarnError TarnDevice_ConfigureRemovableDevice(TarnHandle vmHandle, TarnHandle deviceHandle,
                                              bool connected)
{
   CastwellVM *vm = nullptr;
   CastwellHandleState *vs = VmState(vmHandle, &vm);
   if (vs == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   HeldLock l(vs);
   if (!vs->isWorkingCopy) {
      return TARN_E_NOT_A_WORKING_COPY;
   }
   void *object = nullptr;
   CastwellHandleState *ds =
      CastwellSDKGetHandleState(deviceHandle, TARN_HANDLETYPE_VM_DEVICE, &object);
   if (ds == nullptr || object == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   if (ds->workingVmdbCtx == nullptr) {
      return TARN_E_FAIL;
   }
   // A working copy of a device asks its original for the name. That name is the key under which
   // RemovableState finds the running device.
   CastwellHandleState *named = ds->original != nullptr ? ds->original : ds;
   char *name = nullptr;
   TarnError err = CastwellGetStringProperty(named, TARN_PROPERTY_DEVICE_NAME, &name);
   if (err != TARN_OK) {
      return err;
   }
   std::string deviceName = name != nullptr ? name : "";
   free(name);
   VmdbCtx *ctx = ds->workingVmdbCtx;
   char element[VMDB_PATH_SIZE];
   // The chain stops at the first failure. The new array element is made the current path before
   // "key" and "connected" are written, because both are relative to it. Each call adds another
   // element to the request.
   if (vs->vmdbPath == nullptr || vs->setCfgStatePath == nullptr ||
       Vmdb_SetCurrentPath(ctx, vs->vmdbPath) < 0 ||
       Vmdb_SetCurrentPath(ctx, vs->setCfgStatePath) < 0 ||
       Vmdb_NewArrayIndex(ctx, "in/remDev/#", element) < 0 ||
       Vmdb_SetCurrentPath(ctx, element) < 0 || Vmdb_Set(ctx, "key", deviceName.c_str()) < 0 ||
       Vmdb_SetBool(ctx, "connected", connected) < 0) {
      return TARN_E_VMDB;
   }
   return TARN_OK;
}

// Prepares the request's node for a property write and leaves the working context's current path
// on it, so the caller can write the leaf by its short name. The path used is relative, so the
// context must already stand on the request node that holds "in". A property id of 0 asks for the
// path alone.
TarnError CastwellSetDeviceOrBackingVMDBPathForSetCfgState(CastwellHandleState *s,
                                                           int32_t propertyId)
{
   const char *at = s != nullptr ? strstr(s->vmdbPath != nullptr ? s->vmdbPath : "", "/val/dev/")
                                 : nullptr;
   if (at == nullptr || s->workingVmdbCtx == nullptr) {
      return TARN_E_INVALID_ARG;
   }
   // Moves the device's path from the configuration into the request:
   // "…/cfgState/val/dev/X/class/floppy/" becomes "in/val/dev/X/class/floppy/".
   std::string p = std::string("in/val/dev/") + (at + strlen("/val/dev/"));
   if (p.size() > 254) {
      return TARN_E_INVALID_ARG;
   }
   VmdbCtx *ctx = s->workingVmdbCtx;
   size_t cls = p.find("/class");
   if (cls == std::string::npos) {
      return TARN_OK;
   }
   // Writes a path component as the value of the leaf before it. For
   // "in/val/dev/X/class/scsiDev/subclass/disk/" the first call sets "in/val/dev/X/class" to
   // "scsiDev" and the second sets the subclass leaf to "disk". Searching for "/class" cannot hit
   // "/subclass", since there the slash is followed by an s.
   auto writeComponent = [&](size_t mark, const char *word) {
      size_t start = mark + strlen(word) + 1;
      std::string value = p.substr(start, p.find('/', start) - start);
      return Vmdb_Set(ctx, p.substr(0, mark + strlen(word)).c_str(), value.c_str()) >= 0;
   };
   if (!writeComponent(cls, "/class")) {
      return TARN_E_VMDB;
   }
   size_t sub = p.find("/subclass");
   if (sub != std::string::npos && !writeComponent(sub, "/subclass")) {
      return TARN_E_VMDB;
   }
   if (Vmdb_SetCurrentPath(ctx, p.c_str()) < 0) {
      return TARN_E_VMDB;
   }
   if (propertyId == 0) {
      return TARN_OK;
   }
   /* What the VM process needs before it takes the value. */
   int32_t type = 0;
   if (CastwellDevice *d = CastwellDeviceOf(s)) {
      type = d->deviceType;
      if (propertyId == TARN_PROPERTY_DEVICE_START_CONNECTED ||
          propertyId == TARN_PROPERTY_DEVICE_ALLOW_GUEST_CONTROL) {
         if (type == TARN_DEVICE_TYPE_CDROM || type == TARN_DEVICE_TYPE_SCSI_GENERIC) {
            // Both forms reach the same leaf, the element's own "media". From
            // class/scsiDev/subclass/cdrom it is four levels up; from class/floppy, which has no
            // subclass, it is two.
            Vmdb_Set(ctx, "../../../../media", "removable");
         } else if (d->typeInfo->removable) {
            Vmdb_Set(ctx, "../../media", "removable");
         }
      }
      return TARN_OK;
   }
   if (s->handleType != TARN_HANDLETYPE_VD_BACKING || s->parent == nullptr) {
      return TARN_OK;
   }
   // From here on s is a backing. Its parent is the device, whose type decides what the property
   // id implies.
   CastwellDevice *owner = CastwellDeviceOf(s->parent);
   type = owner != nullptr ? owner->deviceType : 0;
   const char *hostif = nullptr;
   int id = propertyId;
   // The same id can mean different interfaces: 2000 selects "image" on a CD-ROM or floppy but
   // "file" on a serial or parallel port. An id that is not listed leaves hostif null, and the
   // interface already in the request stays.
   switch (type) {
   case TARN_DEVICE_TYPE_DISK:
      hostif = id == 2100 || id == 2101 || id == 2502 ? "file" : nullptr;
      break;
   case TARN_DEVICE_TYPE_CDROM:
      hostif = id == 2000 ? "image" : id == 2001 || id == 2004 || id == 2200 || id == 2201
                                         ? "device"
                                         : nullptr;
      break;
   case TARN_DEVICE_TYPE_FLOPPY:
      hostif = id == 2000 ? "image" : id == 2001 || id == 2004 ? "device" : nullptr;
      break;
   case TARN_DEVICE_TYPE_SERIAL:
      hostif = id == 2000                               ? "file"
               : id == 2001 || id == 2004               ? "device"
               : id == 2002 || id == 2300 || id == 2301 ? "pipe"
               : id >= 2350 && id <= 2353               ? "network"
                                                        : nullptr;
      break;
   case TARN_DEVICE_TYPE_PARALLEL:
      hostif = id == 2000 ? "file" : id == 2001 || id == 2004 ? "device" : nullptr;
      break;
   case TARN_DEVICE_TYPE_SOUND_ES1371:
   case TARN_DEVICE_TYPE_SOUND_SB16:
   case TARN_DEVICE_TYPE_SOUND_HDAUDIO:
      if (id == 2001 || id == 2004) {
         // Sound devices have an emulation in place of a host interface. The strings are the ones
         // ReadNode accepts when it reads the device back.
         Vmdb_Set(ctx, "emulation",
                  type == 58 ? "es1371" : type == 59 ? "sb16" : "hdaudio");
      }
      break;
   default:
      break;
   }
   if (hostif != nullptr) {
      Vmdb_Set(ctx, "hostif", hostif);
   }
   return TARN_OK;
}

// Makes the device part of a VM's working copy, so the parent has to be a working copy already.
// The object is new, but id, place and type are taken over from the source without reading the
// tree.
TarnError TarnDevice_InitWorkingCopy(CastwellHandleState *source, CastwellHandleState *copy,
                                     void *)
{
   CastwellDevice *sd = CastwellDeviceOf(source);
   CastwellHandleState *parent = copy != nullptr ? copy->parent : nullptr;
   if (sd == nullptr || parent == nullptr || !parent->isWorkingCopy) {
      return TARN_E_INVALID_ARG;
   }
   CastwellDevice *d = new CastwellDevice{copy,          sd->deviceType,     sd->typeInfo,
                                          sd->uniqueId,  sd->busNumber,      sd->slotNumber,
                                          sd->controllerType, 0};
   copy->typeObject = d;
   copy->vmdbCtx = parent->vmdbCtx;
   copy->workingVmdbCtx = parent->workingVmdbCtx;
   copy->vmdbCtxLock = parent->vmdbCtxLock;
   // The contexts and their lock are shared with the parent; the request path is the copy's own
   // string, so an earlier one is freed first.
   free(copy->setCfgStatePath);
   copy->setCfgStatePath =
      parent->setCfgStatePath != nullptr ? strdup(parent->setCfgStatePath) : nullptr;
   copy->typeProperties = source->typeProperties;
   if (sd->typeInfo->hasBacking && sd->backingHandle != 0) {
      // The backing gets a copy of its own with this device copy as its parent. It is stored in
      // the new object, where DiscardDeviceCopy and FreeDevice find it.
      return TQXI_CreateLocalWorkingCopyOfHandle(sd->backingHandle, copy->wcOptions, nullptr,
                                                 copy, &d->backingHandle);
   }
   return TARN_OK;
}

// Writes just the slots that devices implement; the others keep what the caller put there. The
// backing type's table is filled in the same call.
void CastwellDeviceFillTypeOps(CastwellHandleOps *ops, CastwellHandleOps *backingOps)
{
   ops->GetStringProperty = TarnDevice_GetStringProperty;
   ops->SetStringProperty = TarnDevice_SetStringProperty;
   ops->GetIntegerProperty = TarnDevice_GetIntegerProperty;
   ops->SetIntegerProperty = TarnDevice_SetIntegerProperty;
   ops->GetBoolProperty = TarnDevice_GetBoolProperty;
   ops->SetBoolProperty = TarnDevice_SetBoolProperty;
   ops->InitWorkingCopy = TarnDevice_InitWorkingCopy;
   ops->DiscardWorkingCopy = DiscardDeviceCopy;
   ops->FreeObject = FreeDevice;
   CastwellVDBackingFillTypeOps(backingOps);
}

}  // extern "C"
