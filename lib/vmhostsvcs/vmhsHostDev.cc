/*
 * The host's devices in the host services' tree: one element of "dev/#"
 * below the root per device the host-device library finds (name, path,
 * class and, for IDE and SCSI devices, subclass), rebuilt from scratch by
 * VmhsHostDev_Populate and by the host command "repopulateHostDevs", and
 * kept current between populates by hot-plug callbacks registered with the
 * library's HAL layer.  The start's list is written when a client first
 * looks at it (VMHSHostDevPopulateLazy): most runs never do, and probing
 * the host, sound above all, is much of a start.
 *
 * Every writing operation opens its own transaction when the context has
 * none (committed on success, discarded on failure) and only writes inside
 * a caller's.  The hot-plug callbacks run on the HAL layer's notification
 * thread with "vmhsHDILock" held, on the context captured at registration.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <deque>
#include <new>
#include <string>
#include <vector>

#include "hostdeviceinfo/hostDeviceInfo.h"
#include "lock/userlock.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "preferences/preference.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

constexpr MXUserLockRank kHdiLockRank = VMHS_LOCK_RANK;
MXUserRecLock *gHdiLock;

/* What the callbacks of one registration work on. */
struct HostDevClient {
   VmdbCtx *ctx;
   char *root;
};

/* How the records of one kind are published. */
struct Kind {
   const char *fixedClass;   /* NULL: "scsiDev" or "ideDev" by the record's flag */
   const char *subclass;     /* NULL: none */
   const char *addName;      /* the operation's name in logs */
};

const Kind kCdrom = {nullptr, "cdrom", "VmhsHostDevAddCDROMs"};
const Kind kDisk = {nullptr, "disk", "VmhsHostDevAddDisks"};
const Kind kFloppy = {"floppy", nullptr, "VmhsHostDevAddFloppies"};
const Kind kSerial = {"serial", nullptr, "VmhsHostDevAddSerialPorts"};
const Kind kScsi = {"scsiDev", "generic", "VmhsHostDevAddSCSIs"};
const Kind kSound = {"audio", nullptr, "VmhsHostDevPopulateSound"};
const Kind kParallel = {"parallel", nullptr, "VmhsHostDevPopulateParallelPort"};

/* Opens a transaction when the context has none; closes what it opened. */
class OwnTransaction {
public:
   explicit OwnTransaction(VmdbCtx *ctx) : ctx_(ctx) {}
   int Begin()
   {
      if (Vmdb_TransactionIdle(ctx_) != 1) {
         return 0;
      }
      int ret = Vmdb_BeginTransaction(ctx_);
      own_ = ret >= 0;
      return ret;
   }
   int Commit()
   {
      if (!own_) {
         return 0;
      }
      own_ = false;
      return Vmdb_EndTransaction(ctx_, true);
   }
   ~OwnTransaction()
   {
      if (own_) {
         Vmdb_EndTransaction(ctx_, false);
      }
   }
   OwnTransaction(const OwnTransaction &) = delete;
   OwnTransaction &operator=(const OwnTransaction &) = delete;

private:
   VmdbCtx *ctx_;
   bool own_ = false;
};

using vmhs::SavedPath;

/* A start's list still to be gathered is gathered before anything writes
 * below "dev": what it writes then lands on the list a populate at start
 * gave.  Listing the elements is the look-up that does it. */
void FillPending(VmdbCtx *ctx, const char *root)
{
   char element[VMDB_PATH_SIZE];
   Vmdb_GetNextSibling(ctx, (std::string(root) + "dev/#").c_str(), element);
}

const char *ClassOf(const Kind &kind, const HostDevice *record)
{
   if (kind.fixedClass != nullptr) {
      return kind.fixedClass;
   }
   return record->scsi ? "scsiDev" : "ideDev";
}

/* The values of one record's element, by path below it, in the order they
 * are written; fn answers negative to stop, which is answered. */
template <typename Fn>
int ForEachValue(const Kind &kind, const HostDevice *d, Fn fn)
{
   const char *cls = ClassOf(kind, d);
   bool nested = strcmp(cls, "ideDev") == 0 || strcmp(cls, "scsiDev") == 0;
   int ret;
   if ((ret = fn("name", d->name)) < 0 || (ret = fn("path", d->path)) < 0 ||
       (ret = fn("class", cls)) < 0) {
      return ret;
   }
   if (nested && kind.subclass != nullptr) {
      const std::string sub = std::string("class/") + cls + "/subclass";
      if ((ret = fn(sub.c_str(), kind.subclass)) < 0) {
         return ret;
      }
      if (strcmp(cls, "scsiDev") == 0 && strcmp(kind.subclass, "generic") == 0 &&
          d->longName != nullptr) {
         return fn((sub + "/generic/longName").c_str(), d->longName);
      }
   }
   return 0;
}

/* One element per record below root, in list order. */
int AddRecords(VmdbCtx *ctx, const char *root, const HostDevice *list, const Kind &kind)
{
   SavedPath saved(ctx);
   int ret = 0;
   for (const HostDevice *d = list; d != nullptr && ret >= 0; d = d->next) {
      char element[VMDB_PATH_SIZE];
      if ((ret = Vmdb_SetCurrentPath(ctx, root)) < 0 ||
          (ret = Vmdb_NewArrayIndex(ctx, "dev/#", element)) < 0 ||
          (ret = Vmdb_SetCurrentPath(ctx, element)) < 0) {
         break;
      }
      ret = ForEachValue(kind, d, [ctx](const char *path, const char *text) {
         return Vmdb_Set(ctx, path, text);
      });
   }
   if (ret < 0) {
      Log("%s: %s\n", kind.addName, Vmdb_Err2String(ret));
   }
   return ret < 0 ? ret : 0;
}

/* Adds the records of one kind inside the caller's or its own transaction. */
int AddKind(VmdbCtx *ctx, const char *root, const HostDevice *list, const Kind &kind)
{
   FillPending(ctx, root);
   OwnTransaction transaction(ctx);
   int ret = transaction.Begin();
   if (ret >= 0) {
      ret = AddRecords(ctx, root, list, kind);
   }
   if (ret >= 0) {
      ret = transaction.Commit();
   }
   return ret < 0 ? ret : 0;
}

void OnAdd(void *data, HostDevice *list, const Kind &kind, const char *name)
{
   HostDevClient *client = static_cast<HostDevClient *>(data);
   int ret = AddKind(client->ctx, client->root, list, kind);
   if (ret < 0) {
      Log("%s: %s\n", name, Vmdb_Err2String(ret));
   }
   HostDevice_FreeList(list);
}

void OnRemove(void *data, HostDevice *list, const char *cls, const char *subclass,
              const char *name)
{
   HostDevClient *client = static_cast<HostDevClient *>(data);
   if (list != nullptr) {
      const char *recordClass = cls != nullptr ? cls : list->scsi ? "scsiDev" : "ideDev";
      int ret = VmhsHostDevRemoveDevice(client->ctx, client->root, recordClass, subclass,
                                        list->name, list->path);
      if (ret < 0) {
         Log("%s: %s\n", name, Vmdb_Err2String(ret));
      }
   }
   HostDevice_FreeList(list);
}

void OnCDROMAdd(void *data, HostDevice *list)
{
   OnAdd(data, list, kCdrom, "VmhsHostDevOnCDROMAdd");
}

void OnFloppyAdd(void *data, HostDevice *list)
{
   OnAdd(data, list, kFloppy, "VmhsHostDevOnFloppyAdd");
}

void OnSerialPortAdd(void *data, HostDevice *list)
{
   OnAdd(data, list, kSerial, "VmhsHostDevOnSerialPortAdd");
}

void OnDiskAdd(void *data, HostDevice *list)
{
   OnAdd(data, list, kDisk, "VmhsHostDevOnDiskAdd");
}

void OnGenericSCSIAdd(void *data, HostDevice *list)
{
   OnAdd(data, list, kScsi, "VmhsHostDevOnGenericSCSIAdd");
}

void OnSerialPortRemove(void *data, HostDevice *list)
{
   OnRemove(data, list, "serial", nullptr, "VmhsHostDevOnSerialPortRemove");
}

void OnFloppyRemove(void *data, HostDevice *list)
{
   OnRemove(data, list, "floppy", nullptr, "VmhsHostDevOnFloppyRemove");
}

void OnGenericSCSIRemove(void *data, HostDevice *list)
{
   OnRemove(data, list, "scsiDev", "generic", "VmhsHostDevOnGenericSCSIRemove");
}

void OnDiskRemove(void *data, HostDevice *list)
{
   OnRemove(data, list, nullptr, "disk", "VmhsHostDevOnDiskRemove");
}

void OnCDROMRemove(void *data, HostDevice *list)
{
   OnRemove(data, list, nullptr, "cdrom", "VmhsHostDevOnCDROMRemove");
}

/* One populate step: the finder's records, when it answers. */
typedef bool (*FinderFn)(bool checkDups, HostDevice **list);

struct Step {
   FinderFn finder;
   const Kind *kind;
   const char *name;
};

const Step kSteps[] = {
   {HostDeviceInfo_FindHostCDROMs, &kCdrom, "VmhsHostDevPopulateCDROM"},
   {HostDeviceInfo_FindHostFloppies, &kFloppy, "VmhsHostDevPopulateFloppy"},
   {HostDeviceInfo_FindHostSoundDevices, &kSound, "VmhsHostDevPopulateSound"},
   {HostDeviceInfo_FindHostSerialPorts, &kSerial, "VmhsHostDevPopulateSerialPort"},
   {HostDeviceInfo_FindHostParallelPorts, &kParallel, "VmhsHostDevPopulateParallelPort"},
   {HostDeviceInfo_FindHostDisks, &kDisk, "VmhsHostDevPopulateHardDisk"},
   {HostDeviceInfo_FindHostGenericSCSIDevices, &kScsi, "VmhsHostDevPopulateSCSI"},
};

const char kSkipScsi[] = "scsi.skipProbing = TRUE. Skipping scsi device probing.\n";

int PopulateStep(VmdbCtx *ctx, const char *root, FinderFn finder, const Kind &kind,
                 const char *stepName)
{
   HostDevice *list = nullptr;
   int ret = 0;
   if (finder(false, &list)) {
      ret = AddRecords(ctx, root, list, kind);
      if (ret < 0) {
         Log("%s: %s\n", stepName, Vmdb_Err2String(ret));
      }
   }
   HostDevice_FreeList(list);
   return ret;
}

/*
 * The start's list, gathered when the tree first needs it: the same
 * finders in the same order with the same log lines, and the elements
 * AddRecords would write, as values below "dev/".  The element names are
 * this list's own ("#1" on): a later Vmdb_NewArrayIndex on "dev/#" passes
 * over names already there.
 */
class LazyDevices {
public:
   explicit LazyDevices(bool skipScsi) : skipScsi_(skipScsi) {}

   int Fill(const VmdbSubtreeValue **values, size_t *count)
   {
      HostDevice *list = nullptr;
      try {
         // The slow finder's look-up runs beside the ones before it.
         HostDeviceInfo_PrefetchSoundDevices();
         for (const Step &step : kSteps) {
            if (step.kind == &kScsi && skipScsi_) {
               Log("%s", kSkipScsi);
               continue;
            }
            if (step.finder(false, &list)) {
               for (const HostDevice *d = list; d != nullptr; d = d->next) {
                  Add(*step.kind, d);
               }
            }
            HostDevice_FreeList(list);
            list = nullptr;
         }
      } catch (const std::bad_alloc &) {
         HostDevice_FreeList(list);
         return VMDB_E_NOMEM;
      }
      *values = values_.data();
      *count = values_.size();
      return VMDB_S_OK;
   }

private:
   const char *Keep(std::string text)
   {
      texts_.push_back(std::move(text));
      return texts_.back().c_str();
   }
   void Value(const std::string &path, const char *text)
   {
      const char *kept = Keep(path);
      values_.push_back({kept, text != nullptr ? Keep(text) : nullptr});
   }
   /* What AddRecords writes for one record, in its order. */
   void Add(const Kind &kind, const HostDevice *d)
   {
      char name[24];
      snprintf(name, sizeof name, "#%x/", ++elements_);
      const std::string element = name;
      Value(element, nullptr);
      ForEachValue(kind, d, [&](const char *path, const char *text) {
         Value(element + path + "/", text);
         return 0;
      });
   }

   bool skipScsi_;
   unsigned int elements_ = 0;
   std::deque<std::string> texts_;
   std::vector<VmdbSubtreeValue> values_;
};

int FillDevices(void *data, const VmdbSubtreeValue **values, size_t *count)
{
   return static_cast<LazyDevices *>(data)->Fill(values, count);
}

void FreeDevices(void *data)
{
   delete static_cast<LazyDevices *>(data);
}

void RepopulateHostDevs(VmdbCtx *ctx, const char *opPath, void *clientData)
{
   VMHSInstance *instance = static_cast<VMHSInstance *>(clientData);
   int ret;
   {
      SavedPath saved(instance->mainCtx);
      ret = Vmdb_SetCurrentPath(instance->mainCtx, instance->rootPath);
      if (ret >= 0) {
         ret = VmhsHostDev_Populate(instance->mainCtx);
      }
   }
   VMHSSetCmdResultNoMsg(ctx, opPath, ret < 0 ? ret : 0);
}

}  // namespace

extern "C" {

int VmhsHostDevAddCDROMs(VmdbCtx *ctx, const char *root, const HostDevice *list)
{
   return AddKind(ctx, root, list, kCdrom);
}

int VmhsHostDevAddFloppies(VmdbCtx *ctx, const char *root, const HostDevice *list)
{
   return AddKind(ctx, root, list, kFloppy);
}

int VmhsHostDevAddSerialPorts(VmdbCtx *ctx, const char *root, const HostDevice *list)
{
   return AddKind(ctx, root, list, kSerial);
}

int VmhsHostDevAddDisks(VmdbCtx *ctx, const char *root, const HostDevice *list)
{
   return AddKind(ctx, root, list, kDisk);
}

int VmhsHostDevAddSCSIs(VmdbCtx *ctx, const char *root, const HostDevice *list)
{
   return AddKind(ctx, root, list, kScsi);
}

int VmhsHostDevRemoveDevice(VmdbCtx *ctx, const char *root, const char *cls,
                            const char *subclass, const char *name, const char *path)
{
   FillPending(ctx, root);
   OwnTransaction transaction(ctx);
   int ret = transaction.Begin();
   if (ret < 0) {
      Log("%s: %s\n", "VmhsHostDevRemoveDevice", Vmdb_Err2String(ret));
      return ret;
   }
   SavedPath saved(ctx);
   std::string at = std::string(root) + "dev/#";
   char element[VMDB_PATH_SIZE];
   while (ret >= 0 && Vmdb_GetNextSibling(ctx, at.c_str(), element) == 0) {
      at = element;
      char value[VMDB_PATH_SIZE];
      char storedClass[VMDB_PATH_SIZE];
      if ((ret = Vmdb_Get(ctx, (at + "class/").c_str(), storedClass, sizeof storedClass)) < 0 ||
          (ret = Vmdb_Get(ctx, (at + "name/").c_str(), value, sizeof value)) < 0) {
         break;
      }
      if (strcasecmp(storedClass, cls) != 0 || strcasecmp(value, name) != 0) {
         continue;
      }
      if (subclass != nullptr) {
         std::string node = at + "class/" + storedClass + "/subclass/";
         if ((ret = Vmdb_Get(ctx, node.c_str(), value, sizeof value)) < 0) {
            break;
         }
         if (strcasecmp(value, subclass) != 0) {
            continue;
         }
      }
      if (path != nullptr) {
         if ((ret = Vmdb_Get(ctx, (at + "path/").c_str(), value, sizeof value)) < 0) {
            break;
         }
         if (strcasecmp(value, path) != 0) {
            continue;
         }
      }
      ret = Vmdb_Unset(ctx, at.c_str());
      break;
   }
   if (ret < 0) {
      Log("%s: %s\n", "VmhsHostDevRemoveDevice", Vmdb_Err2String(ret));
      return ret;
   }
   return transaction.Commit();
}

int VmhsHostDev_Populate(VmdbCtx *ctx)
{
   static const char kFn[] = "VmhsHostDev_Populate";
   SavedPath saved(ctx);
   char root[VMDB_PATH_SIZE];
   int ret = saved.ok() ? Vmdb_GetRealPath(ctx, saved.path(), root) : VMDB_E_FAIL;
   if (ret < 0) {
      Log("%s: %s\n", kFn, Vmdb_Err2String(ret));
      return ret;
   }
   size_t length = strlen(root);
   if (length == 0 || root[length - 1] != '/') {
      if (length + 1 >= sizeof root) {
         return VMDB_E_BADPATH;
      }
      root[length] = '/';
      root[length + 1] = '\0';
   }
   // A start's list still to be gathered goes first, as if gathered then.
   FillPending(ctx, root);
   OwnTransaction transaction(ctx);
   if ((ret = transaction.Begin()) < 0 ||
       (ret = Vmdb_Unset(ctx, (std::string(root) + "dev").c_str())) < 0) {
      Log("%s: %s\n", kFn, Vmdb_Err2String(ret));
      return ret;
   }
   for (const Step &step : kSteps) {
      if (step.kind == &kScsi && Preference_GetBool(false, "scsi.skipProbing")) {
         Log("%s", kSkipScsi);
         continue;
      }
      ret = PopulateStep(ctx, root, step.finder, *step.kind, step.name);
      if (ret < 0) {
         Log("%s: %s\n", kFn, Vmdb_Err2String(ret));
         return ret;
      }
   }
   return transaction.Commit();
}

int VMHSHostDevPopulateLazy(VmdbCtx *ctx)
{
   char root[VMDB_PATH_SIZE];
   {
      SavedPath saved(ctx);
      int ret = saved.ok() ? Vmdb_GetRealPath(ctx, saved.path(), root) : VMDB_E_FAIL;
      size_t length = ret < 0 ? 0 : strlen(root);
      // With the HAL layer running the finders take its lock, which its
      // announcements hold while they wait for the callbacks', and those
      // wait for the tree's: not from inside the tree's.
      if (ret < 0 || length == 0 || length + 4 >= sizeof root || root[length - 1] != '/' ||
          HAL_IsInUse() || Vmdb_TransactionIdle(ctx) != 1) {
         return VmhsHostDev_Populate(ctx);
      }
   }
   /* Read now, as a populate now would have read it. */
   bool skipScsi = Preference_GetBool(false, "scsi.skipProbing");
   LazyDevices *devices = new (std::nothrow) LazyDevices(skipScsi);
   if (devices == nullptr) {
      return VMDB_E_NOMEM;
   }
   int ret = Vmdb_ReplaceSubtreeLazy(ctx, (std::string(root) + "dev/").c_str(), FillDevices,
                                     FreeDevices, devices);
   if (ret < 0) {
      Log("%s: %s\n", "VmhsHostDev_Populate", Vmdb_Err2String(ret));
   }
   return ret;
}

VmhsHostDevCallbacks *VmhsHostDev_Init(VmdbCtx *ctx, const char *root)
{
   VmhsHostDevCallbacks *callbacks =
      static_cast<VmhsHostDevCallbacks *>(Util_SafeCalloc(1, sizeof *callbacks));
   HostDevClient *client = static_cast<HostDevClient *>(Util_SafeCalloc(1, sizeof *client));
   client->ctx = ctx;
   client->root = Util_SafeStrdup(root);
   HALSetCallbackLock(MXUser_CreateSingletonRecLock(&gHdiLock, "vmhsHDILock", kHdiLockRank));
   callbacks->diskAdd = OnDiskAdd;
   callbacks->diskRemove = OnDiskRemove;
   callbacks->cdromAdd = OnCDROMAdd;
   callbacks->cdromRemove = OnCDROMRemove;
   callbacks->floppyAdd = OnFloppyAdd;
   callbacks->floppyRemove = OnFloppyRemove;
   callbacks->genericScsiAdd = OnGenericSCSIAdd;
   callbacks->genericScsiRemove = OnGenericSCSIRemove;
   callbacks->pciAdd = nullptr;
   callbacks->pciRemove = nullptr;
   callbacks->serialAdd = OnSerialPortAdd;
   callbacks->serialRemove = OnSerialPortRemove;
   callbacks->clientData = client;
   HALAddCallbacks(callbacks);
   return callbacks;
}

void VmhsHostDev_Exit(VmhsHostDevCallbacks *callbacks)
{
   if (callbacks == nullptr) {
      return;
   }
   HALRemoveCallbacks(callbacks);
   HostDevClient *client = static_cast<HostDevClient *>(callbacks->clientData);
   if (client != nullptr) {
      free(client->root);
      free(client);
   }
   free(callbacks);
}

int VMHSHostDevRegister(VMHSInstance *instance)
{
   static const vmhs::Registration kCmds[] = {
      vmhs::Cmd("cmd/##/op/repopulateHostDevs", RepopulateHostDevs, false),
   };
   int ret = VMHSCmdReg_SetCurrentPath(instance->hostCmds, instance->rootPath);
   return ret < 0 ? ret : vmhs::Register(instance->hostCmds, nullptr, instance, kCmds);
}

}  // extern "C"
