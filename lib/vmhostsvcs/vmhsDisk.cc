/*
 * The host disk commands of "util/disk/cmd/##/op": create, clone, rename,
 * inspect, size, list the partitions of, delete and re-parent a disk, and
 * the registration of every host command group.
 *
 * A command naming a VM ("in/vmPath") that changes a disk marks the VM busy
 * from the start of the disk work to its report, and every disk-library
 * call gets the VM's user key ring.  A disk-library failure goes before a
 * tree-database one in the report.
 *
 * A new disk of a VM whose disks are encrypted is encrypted as it is
 * created (the create request carries the VM's key ring), so that no
 * sector of it is ever written in the clear.
 *
 * A create, in steps: the request is read and checked (the disk's folder
 * made when asked for); the create record is started, then described for
 * a file disk (size, geometry, kind, the VM's keys) or for a host device
 * (the whole disk, or its partitions as the request marks them); the disk
 * is created, its leading sectors allocated when asked for, and last it
 * takes the VM's hardware version (a keyed VM's descriptor sealed).
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "diskgeo/diskGeo.h"
#include "disklib/diskLib.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/handle/diskLibDevicePartitions.h"
#include "disklib/encrypt/diskLibEncrypt.h"
#include "disklib/maint/diskLibMaint.h"
#include "disklib/handle/diskLibSize.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"
#include "file/fileLock.h"
#include "hwversion/hwversion.h"
#include "log/log.h"
#include "upgradeVM/upgradeVM.h"
#include "msg/msg.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"
#include "core/scopeGuard.h"

namespace {

constexpr int kCancelled = -48;
constexpr int kMessage = -44;
constexpr int kNotImplemented = -3;
constexpr int kNotFound = -55;
constexpr int kNoMemory = -7;
constexpr uint64_t kMinDiskBytes = 1048576;
constexpr uint64_t kFillChunkSectors = 8192;

#define MSG_ENCRYPTED_DISK                                                                 \
   "@&!*@*@(msg.vmhsCb.getDiskInfo.encryptedDisk)Failed to get information about the disk.\n" \
   "This disk may be used by an encrypted virtual machine."

/* The user key ring of the VM a command names, released with it. */
struct Ring {
   KeySafeUserRing *ring = nullptr;
   ~Ring()
   {
      if (ring != nullptr) {
         KeySafeUserRing_Destroy(ring);
      }
   }
};

struct Disk {
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   ~Disk()
   {
      if (info != nullptr) {
         DiskLib_FreeInfo(info);
      }
      if (h != nullptr) {
         DiskLib_Close(h);
      }
   }
};

/* Holds the busy mark of a VM for one command. */
struct Busy {
   VmdbCtx *ctx = nullptr;
   std::string vmPath;
   std::string opPath;
   bool held = false;
   void Take(VmdbCtx *c, const std::string &vm, const char *op)
   {
      ctx = c;
      vmPath = vm;
      opPath = op;
      held = VMHSSetBusy(ctx, vmPath.c_str(), opPath.c_str(), true) >= 0;
   }
   void Release()
   {
      if (held) {
         VMHSSetBusy(ctx, vmPath.c_str(), opPath.c_str(), false);
         held = false;
      }
   }
   ~Busy() { Release(); }
};

/* The localised text of a disk-library error, without its message id. */
std::string DiskText(DiskLibError err)
{
   char *text = Msg_GetString(DiskLibErrToMsg(err));
   std::string shown = text != nullptr && text[0] != '\0' ? text : DiskLib_Err2String(err);
   free(text);
   return shown;
}

void Fail(VmdbCtx *ctx, const char *opPath, int code, const std::string &text)
{
   Log("Cmd %s failed: %s\n", opPath, text.c_str());
   VMHSCmd_SetError(ctx, opPath, code, "%s", text.c_str());
}

/* The end of a command: a disk-library failure (reported with diskCode),
 * else a tree-database failure, else done. */
void Report(VmdbCtx *ctx, const char *opPath, int ret, DiskLibError err, int diskCode = -1)
{
   if (DISKLIB_FAILED(err)) {
      Fail(ctx, opPath, diskCode, DiskText(err));
   } else if (ret < 0) {
      Fail(ctx, opPath, ret, Vmdb_Err2String(ret));
   } else {
      VMHSCmd_SetDone(ctx, opPath, false);
   }
}

using vmhs::Required;

/* A text value read into a bounded buffer, as a record's text fields are. */
std::string Text(VmdbCtx *ctx, const std::string &node, size_t size, int *ret)
{
   std::vector<char> buffer(size);
   int r = Vmdb_Get(ctx, node.c_str(), buffer.data(), buffer.size());
   if (r < 0) {
      *ret = r;
      return "";
   }
   return buffer.data();
}

/* The file a VM names, found the way the VM finds it; the name itself
 * when it is not found. */
std::string Resolve(VmdbCtx *ctx, const std::string &file, const std::string &vmPath)
{
   char *resolved = nullptr;
   if (VMHSResolveDiskPath(ctx, file.c_str(), vmPath.c_str(), &resolved) >= 0 &&
       resolved != nullptr) {
      std::string found = resolved;
      free(resolved);
      return found;
   }
   free(resolved);
   return file;
}

/* The VM a command may name ("in/vmPath"): the file is found the way that
 * VM finds it, and the VM's key ring opens it. */
void ReadNamedVm(VmdbCtx *ctx, std::string *file, Ring *ring, int *ret)
{
   std::string vmPath = *ret >= 0 ? vmhs::Read(ctx, "in/vmPath", ret) : "";
   if (*ret >= 0 && !vmPath.empty()) {
      *file = Resolve(ctx, *file, vmPath);
      *ret = VMHSGetDataFileRings(ctx, vmPath.c_str(), nullptr, &ring->ring);
   }
}

uint32_t AdapterOf(const std::string &name)
{
   if (name == "ide") return DISKLIB_ADAPTER_IDE;
   if (name == "buslogic") return DISKLIB_ADAPTER_BUSLOGIC;
   if (name == "lsilogic") return DISKLIB_ADAPTER_LSILOGIC;
   return 0;
}

bool IsOneOf(DiskLibCreateType type, std::initializer_list<DiskLibCreateType> types)
{
   for (DiskLibCreateType t : types) {
      if (t == type) {
         return true;
      }
   }
   return false;
}

/* The key material a new disk of a VM takes. */
struct NewDiskKeys {
   bool encrypted = false;
   bool hasKey = false;
   DiskLibKeyRing *diskRing = nullptr;
   CryptoKey *dataFileKey = nullptr;
   KeySafeUserRing *userRing = nullptr;
   DiskLibCryptoParam crypto = {};
   ~NewDiskKeys()
   {
      if (diskRing != nullptr) {
         DiskLibKeyRingFree(diskRing);
      }
      if (dataFileKey != nullptr) {
         CryptoKey_Free(dataFileKey);
      }
      if (userRing != nullptr) {
         KeySafeUserRing_Destroy(userRing);
      }
   }
};

/* Fills the leading sectors of a new disk with 0x01 bytes so that their
 * grains are allocated up front. */
DiskLibError FillFrontSectors(const std::string &file, KeySafeUserRing *ring, uint64_t count,
                              uint64_t capacity, const std::vector<uint8_t> &buffer,
                              DiskLibProgressFunc progress, void *data)
{
   DiskHandle h = nullptr;
   DiskLibError err = DiskLib_Open(file.c_str(), DISKLIB_OPEN_LOCK, ring, &h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   uint64_t total = count < capacity ? count : capacity;
   uint64_t done = 0;
   while (done < total && DISKLIB_SUCCEEDED(err)) {
      uint64_t n = total - done < kFillChunkSectors ? total - done : kFillChunkSectors;
      err = DiskLib_Write(h, done, n, buffer.data(), nullptr, nullptr);
      if (DISKLIB_SUCCEEDED(err)) {
         done += n;
         if (progress != nullptr && !progress(data, done, total)) {
            err = DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
         }
      }
   }
   DiskLibError closeErr = DiskLib_Close(h);
   return DISKLIB_FAILED(err) ? err : closeErr;
}

/* What a create command asks for, read from its "in/" node. */
struct CreateRequest {
   std::string hostif;
   std::string file;
   std::string vmPath;
   bool createDir = false;
   std::string adapterName;
   std::string cfgPath;
   bool legacy = false;
   bool progress = false;
   bool hostAligned = false;
   int32_t hwVersion = 0;
   uint32_t adapter = 0;
};

/* The disk a create command makes: its create record (the crypto record
 * and the partition list it points to are the keys' and the list's) and
 * what is done to it once made. */
struct NewDisk {
   DiskLibCreateParam param;
   struct ParamGuard {
      DiskLibCreateParam *p;
      ~ParamGuard()
      {
         /* The crypto record and the partition list are not the param's. */
         p->cryptoParams = nullptr;
         if (p->createType == DISKLIB_CREATETYPE_PARTITIONED_DEVICE) {
            p->u.partitioned.partitions = nullptr;
         }
         DiskLib_FreeCreateParam(p);
      }
   } paramGuard{&param};
   NewDiskKeys keys;
   uint64_t capacity = 0;
   int64_t frontSectors = 0;
   norvane::Owned<DiskLibDevicePartitions, DiskLib_FreeDevicePartitions> partitions;

   NewDisk() { memset(&param, 0, sizeof param); }
   NewDisk(const NewDisk &) = delete;
   NewDisk &operator=(const NewDisk &) = delete;
};

int ReadCreateRequest(VmdbCtx *ctx, int ret, CreateRequest *req)
{
   req->hostif = Text(ctx, "hostif", 40, &ret);
   req->file = vmhs::Read(ctx, "file", &ret);
   req->vmPath = vmhs::Read(ctx, "vmPath", &ret);
   if (ret >= 0) ret = Vmdb_GetBool(ctx, "createDir", &req->createDir);
   req->adapterName = Text(ctx, "adapterType", 40, &ret);
   if (ret >= 0 && !req->vmPath.empty()) {
      req->cfgPath = vmhs::Read(ctx, req->vmPath + "cfgPath/", &ret);
   }
   if (ret >= 0) ret = Vmdb_GetBool(ctx, "legacy", &req->legacy);
   if (ret >= 0) ret = Vmdb_GetBool(ctx, "progress", &req->progress);
   if (ret >= 0) ret = Vmdb_GetBool(ctx, "hostAlignedGeometry", &req->hostAligned);
   if (ret >= 0) ret = Vmdb_GetInt(ctx, "hwVersion", &req->hwVersion);
   return ret;
}

/* The request's defaults and checks; the disk's folder is made when asked
 * for. */
int CheckCreateRequest(CreateRequest *req, bool forceProgress)
{
   if (!HWVersion_OptionSupported((uint32_t)req->hwVersion, "virtualHW.wasVersioned")) {
      req->hwVersion = 21;
   }
   req->progress = req->progress || forceProgress;
   if (req->file.empty()) {
      return VMDB_E_INVALIDARG;
   }
   int ret = 0;
   if (req->createDir && (ret = VMHSUtilFileMkParentDir(req->file.c_str())) < 0) {
      return ret;
   }
   req->adapter = AdapterOf(req->adapterName);
   if (req->adapter == 0 || (req->hostif != "file" && req->hostif != "device")) {
      return VMDB_E_INVALIDARG;
   }
   return ret;
}

/* A file disk's kind from the request's flags. */
int ChooseFileDiskType(DiskLibCreateParam *param, uint64_t capacity, bool legacy, bool dunfs,
                       bool flat, bool mono)
{
   if (dunfs) {
      param->createType = DISKLIB_CREATETYPE_DUNFS;
      param->u.dunfs.capacity = capacity;
      param->u.dunfs.allocateType = EXTENT_ALLOC_DUNFS_SCRUBBED;
      return 0;
   }
   if (legacy && (mono || flat)) {
      return kNotImplemented;
   }
   if (legacy) {
      param->createType = DISKLIB_CREATETYPE_LEGACY_SPARSE;
      param->u.legacySparse.capacity = capacity;
      return 0;
   }
   /* The kind's part of the record with the library's defaults (grains,
    * allocation); the request's own fields stand as they were read. */
   DiskLibCreateType type = mono ? (flat ? DISKLIB_CREATETYPE_MONOLITHIC_FLAT
                                         : DISKLIB_CREATETYPE_MONOLITHIC_SPARSE)
                                 : (flat ? DISKLIB_CREATETYPE_2GB_FLAT
                                         : DISKLIB_CREATETYPE_2GB_SPARSE);
   DiskLibCreateParam kind;
   DiskLib_FillCreateParam(type, capacity, 0, nullptr, &kind);
   param->createType = kind.createType;
   param->u = kind.u;
   return 0;
}

/* A new disk of a VM with encrypted disks is encrypted as it is made. */
int TakeVmDiskKeys(VmdbCtx *ctx, const std::string &vmPath, NewDisk *d)
{
   NewDiskKeys &keys = d->keys;
   int ret = VMHSGetVMDiskKeys(ctx, vmPath.c_str(), &keys.encrypted, &keys.hasKey,
                               &keys.diskRing, &keys.dataFileKey, &keys.userRing);
   if (ret < 0) {
      Log("VMHS: Failed to create crypto param for new disk: %d\n", ret);
      return ret;
   }
   if (keys.encrypted) {
      keys.crypto.encrypt = true;
      keys.crypto.keyRing = keys.userRing;
      d->param.cryptoParams = &keys.crypto;
   }
   return ret;
}

int DescribeFileDisk(VmdbCtx *ctx, const CreateRequest &req, NewDisk *d)
{
   DiskLibCreateParam &param = d->param;
   int64_t size = 0;
   bool dunfs = false, flat = false, mono = false;
   int ret;
   if ((ret = Vmdb_GetInt64(ctx, "hostif/file/size", &size)) < 0) {
      return ret;
   }
   if (size < (int64_t)kMinDiskBytes) {
      return VMDB_E_INVALIDARG;
   }
   d->capacity = (uint64_t)size / 512;
   if (req.hostAligned && req.adapter != DISKLIB_ADAPTER_IDE) {
      DiskGeometry geo = {};
      if (DiskGeo_FromCapacity(req.adapter, d->capacity, true, &geo)) {
         param.geoCylinders = geo.cylinders;
         param.geoHeads = geo.heads;
         param.geoSectors = geo.sectors;
      }
   }
   if ((ret = Vmdb_GetBool(ctx, "hostif/file/dunfs", &dunfs)) < 0 ||
       (ret = Vmdb_GetBool(ctx, "hostif/file/flat", &flat)) < 0 ||
       (ret = Vmdb_GetBool(ctx, "hostif/file/mono", &mono)) < 0 ||
       (ret = Vmdb_GetInt64(ctx, "hostif/file/preallocateSparseFrontSectors",
                            &d->frontSectors)) < 0) {
      return ret;
   }
   if (flat || d->frontSectors < 0) {
      d->frontSectors = 0;
   }
   int typeRet = ChooseFileDiskType(&param, d->capacity, req.legacy, dunfs, flat, mono);
   if (typeRet < 0) {
      return typeRet;
   }
   if (!dunfs && !req.vmPath.empty()) {
      ret = TakeVmDiskKeys(ctx, req.vmPath, d);
      if (ret < 0) {
         return ret;
      }
   }
   return ret;
}

/* The request's view of each partition (its accessibility) on the
 * device's own list; a partition the device does not have as described is
 * an invalid argument. */
int MarkPartitions(VmdbCtx *ctx, DiskLibDevicePartitions *partitions)
{
   int ret = 0;
   char child[VMDB_PATH_SIZE];
   std::string at = "hostif/device/accessType/partition/#";
   while (Vmdb_GetNextSibling(ctx, at.c_str(), child) == 0) {
      at = child;
      int64_t start = 0, size = 0;
      bool accessible = false;
      std::string type = Text(ctx, at + "type", 256, &ret);
      if (ret >= 0) ret = Vmdb_GetInt64(ctx, (at + "start").c_str(), &start);
      if (ret >= 0) ret = Vmdb_GetInt64(ctx, (at + "size").c_str(), &size);
      if (ret >= 0) ret = Vmdb_GetBool(ctx, (at + "accessible").c_str(), &accessible);
      if (ret < 0) {
         return ret;
      }
      for (uint32_t i = 0; i < partitions->count; i++) {
         DiskLibDevicePartition *e = &partitions->entries[i];
         if ((int64_t)e->start != start) {
            continue;
         }
         if ((int64_t)e->size != size / 512 || type != e->typeName) {
            return VMDB_E_INVALIDARG;
         }
         e->accessible = accessible ? 1 : 0;
      }
   }
   return ret;
}

int DescribeDeviceDisk(VmdbCtx *ctx, const CreateRequest &req, NewDisk *d,
                       DiskLibError *diskLibError)
{
   DiskLibCreateParam &param = d->param;
   int ret = 0;
   std::string access = Text(ctx, "hostif/device/accessType", 40, &ret);
   std::string hostdev = vmhs::Read(ctx, "hostif/device/hostdev", &ret);
   if (ret < 0) {
      return ret;
   }
   if (access == "wholeDisk") {
      if (req.legacy) {
         return kNotImplemented;
      }
      param.createType = DISKLIB_CREATETYPE_FULL_DEVICE;
      param.u.fullDevice.deviceName = strdup(hostdev.c_str());
   } else if (access == "partition") {
      if (req.legacy) {
         return kNotImplemented;
      }
      DiskLibError derr =
         DiskLib_GetDevicePartitions(hostdev.c_str(), norvane::Out(d->partitions));
      if (DISKLIB_FAILED(derr)) {
         Log("VMHS: failed to get partition info on '%s' : %s (%d).\n", hostdev.c_str(),
             DiskLib_Err2String(derr), (int)derr);
         *diskLibError = derr;
         return -1;
      }
      ret = MarkPartitions(ctx, d->partitions.get());
      if (ret < 0) {
         return ret;
      }
      param.createType = DISKLIB_CREATETYPE_PARTITIONED_DEVICE;
      param.u.partitioned.partitions = d->partitions.get();
   } else {
      /* The schema allows no other branch. */
      return VMDB_E_INVALIDARG;
   }
   return ret;
}

/* The disk's leading sectors allocated up front, when asked for. */
int PreallocateFrontSectors(const CreateRequest &req, const NewDisk &d,
                            DiskLibProgressFunc progressFn, void *progressData,
                            DiskLibError *diskLibError)
{
   std::vector<uint8_t> buffer;
   try {
      buffer.assign(kFillChunkSectors * 512, 0x01);
   } catch (const std::bad_alloc &) {
      return kNoMemory;
   }
   DiskLibError derr =
      FillFrontSectors(req.file, d.keys.userRing, (uint64_t)d.frontSectors, d.capacity, buffer,
                       req.progress ? progressFn : nullptr, progressData);
   if (DISKLIB_FAILED(derr)) {
      *diskLibError = derr;
      return -1;
   }
   return 0;
}

/* The disk takes the VM's hardware version, and a keyed VM's descriptor
 * is sealed. */
int StampNewDisk(const CreateRequest &req, const NewDisk &d, DiskLibError *diskLibError)
{
   Disk disk;
   DiskLibError derr = UpgradeVM_SetDiskHWVersion(req.file.c_str(), d.keys.userRing,
                                                  (uint32_t)req.hwVersion, &disk.h);
   if (DISKLIB_FAILED(derr)) {
      *diskLibError = derr;
      return -1;
   }
   if (d.keys.hasKey && disk.h != nullptr) {
      derr = DiskLib_ReencryptDescriptor(disk.h, d.keys.userRing);
      if (DISKLIB_FAILED(derr)) {
         Log("VMHS: failed to encrypt disk descriptor: %s (%d).\n", DiskLib_Err2String(derr),
             (int)derr);
         *diskLibError = derr;
         return -1;
      }
   }
   return 0;
}

}  // namespace

extern "C" {

int VMHSResolveDiskPath(VmdbCtx *ctx, const char *diskFile, const char *vmPath,
                        char **resolvedPath)
{
   *resolvedPath = nullptr;
   std::string vm = vmPath;
   int ret = 0;
   std::string searchPath = vmhs::Read(ctx, vm + "tqx/cfgState/val/opt/fileSearchPath", &ret);
   std::string cfgPath = ret >= 0 ? vmhs::Read(ctx, vm + "cfgPath", &ret) : "";
   if (ret < 0) {
      return VMDB_E_INVALIDARG;
   }
   if (searchPath.empty() || cfgPath.empty()) {
      return kNotFound;
   }
   char *dir = File_DirectoryOf(cfgPath.c_str());
   char *found = nullptr;
   bool ok = File_FindFileInSearchPath(diskFile, searchPath.c_str(), dir, &found);
   free(dir);
   if (!ok) {
      free(found);
      return kNotFound;
   }
   *resolvedPath = found;
   return 0;
}

int VMHS_DeleteDisk(const char *diskPath, KeySafeUserRing *keyRing, uint32_t *diskLibError)
{
   if (diskLibError != nullptr) {
      *diskLibError = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   }
   if (diskPath == nullptr) {
      return VMDB_E_INVALIDARG;
   }
   DiskLibError err = DiskLib_Unlink(diskPath, keyRing);
   uint32_t code = DISKLIB_ERROR_CODE(err);
   if (code == DISKLIBERR_SUCCESS || code == DISKLIBERR_FILENOTFOUND ||
       (code == DISKLIBERR_SYSTEM && (err >> 16) == ENOENT)) {
      return 0;
   }
   Log("%s: Failed to remove disk: '%s'. Reason: %s.\n", "VMHS_DeleteDisk", diskPath,
       DiskLib_Err2String(err));
   if (diskLibError != nullptr) {
      *diskLibError = err;
   }
   return -1;
}

int VMHSCreateDisk(VmdbCtx *ctx, const char *inPath, DiskLibProgressFunc progressFn,
                   void *progressData, bool forceProgress, DiskLibError *diskLibError)
{
   *diskLibError = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   vmhs::SavedPath saved(ctx);
   int ret = Vmdb_SetCurrentPath(ctx, inPath);
   if (ret < 0) {
      return ret;
   }
   CreateRequest req;
   if ((ret = ReadCreateRequest(ctx, ret, &req)) < 0 ||
       (ret = CheckCreateRequest(&req, forceProgress)) < 0) {
      return ret;
   }
   NewDisk d;
   d.param.adapterType = req.adapter;
   d.param.fileName = strdup(req.file.c_str());
   if (!req.cfgPath.empty()) {
      d.param.permHintFile = strdup(req.cfgPath.c_str());
   }
   ret = req.hostif == "file" ? DescribeFileDisk(ctx, req, &d)
                              : DescribeDeviceDisk(ctx, req, &d, diskLibError);
   if (ret < 0) {
      return ret;
   }
   DiskLibError derr = DiskLib_Create(&d.param, req.progress ? progressFn : nullptr,
                                      req.progress ? progressData : nullptr);
   if (DISKLIB_FAILED(derr)) {
      Log("VMHS: failed to create disk '%s' : %s (%d).\n", req.file.c_str(),
          DiskLib_Err2String(derr), (int)derr);
      *diskLibError = derr;
      return -1;
   }
   if (d.frontSectors > 0 &&
       (ret = PreallocateFrontSectors(req, d, progressFn, progressData, diskLibError)) < 0) {
      return ret;
   }
   return StampNewDisk(req, d, diskLibError);
}

void VMHSCbUtilDiskCreate(VmdbCtx *ctx, const char *opPath)
{
   VmdbCtx *clone = nullptr;
   int ret = Vmdb_CloneCtx(ctx, 7, &clone);
   if (ret >= 0) ret = Vmdb_SetCurrentPath(clone, opPath);
   if (ret >= 0) ret = Vmdb_SetBool(ctx, "../../allowCancel", true);
   DiskLibError derr = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   if (ret >= 0) {
      std::string in = std::string(opPath) + "in/";
      ret = VMHSCreateDisk(ctx, in.c_str(), VMHSDiskLibProgressFunc, clone, false, &derr);
   }
   if (clone != nullptr) {
      Vmdb_FreeCtx(clone);
   }
   Vmdb_SetCurrentPath(ctx, opPath);
   Report(ctx, opPath, ret, derr,
          DISKLIB_ERROR_CODE(derr) == DISKLIBERR_CANCELLED ? kCancelled : kMessage);
}

void VMHSCbUtilDiskCloneOrRename(VmdbCtx *ctx, const char *opPath)
{
   vmhs::SavedPath saved(ctx);
   Vmdb_SetCurrentPath(ctx, opPath);
   bool clone = Vmdb_TestEqual(ctx, "../../op", "cloneDisk") == 0;
   int ret = 0;
   std::string file = Required(ctx, "in/file", &ret);
   std::string newFile = ret >= 0 ? Required(ctx, "in/newFile", &ret) : "";
   std::string vmPath = ret >= 0 ? vmhs::Read(ctx, "in/vmPath", &ret) : "";
   std::string cfgPath;
   Busy busy;
   Ring ring;
   if (ret >= 0 && !vmPath.empty()) {
      cfgPath = vmhs::Read(ctx, vmPath + "cfgPath/", &ret);
      busy.Take(ctx, vmPath, opPath);
      if (ret >= 0) ret = VMHSGetDataFileRings(ctx, vmPath.c_str(), nullptr, &ring.ring);
   }
   DiskLibError derr = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   if (ret >= 0 && !clone) {
      derr = DiskLib_Rename(file.c_str(), newFile.c_str(), ring.ring);
   } else if (ret >= 0) {
      Disk source;
      derr = DiskLib_Open(file.c_str(), DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK,
                          ring.ring, &source.h);
      DiskLibCreateParam param;
      memset(&param, 0, sizeof param);
      if (DISKLIB_SUCCEEDED(derr)) {
         derr = DiskLib_CreateCreateParam(source.h, newFile.c_str(), &param);
      }
      if (DISKLIB_SUCCEEDED(derr)) {
         if (!cfgPath.empty()) {
            free(param.permHintFile);
            param.permHintFile = strdup(cfgPath.c_str());
         }
         (void)Vmdb_SetBool(ctx, "../../allowCancel", true);
         derr = DiskLib_Clone(source.h, &param, VMHSDiskLibProgressFunc, ctx);
      }
      DiskLib_FreeCreateParam(&param);
   }
   busy.Release();
   Report(ctx, opPath, ret, derr);
}

void VMHSCbUtilDiskGetInfo(VmdbCtx *ctx, const char *opPath)
{
   Vmdb_SetCurrentPath(ctx, opPath);
   int ret = 0;
   std::string file = Required(ctx, "in/file", &ret);
   Ring ring;
   ReadNamedVm(ctx, &file, &ring, &ret);
   if (ret < 0) {
      Report(ctx, opPath, ret, 0);
      return;
   }
   Disk disk;
   DiskLibError derr = DiskLib_OpenWithInfo(
      file.c_str(), DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, ring.ring,
      &disk.h, &disk.info);
   if (DISKLIB_FAILED(derr)) {
      Log("VMHS: failed to open '%s' : %s (%d).\n", file.c_str(), DiskLib_Err2String(derr),
          (int)derr);
   }
   char *adapter = nullptr;
   char *hwVersion = nullptr;
   char *toolsVersion = nullptr;
   if (DISKLIB_SUCCEEDED(derr)) {
      derr = DiskLib_DBGet(disk.h, "adapterType", &adapter);
      if (DISKLIB_FAILED(derr)) {
         Log("VMHS: failed to get DDB entry 'adapterType' from '%s' : %s (%d).\n", file.c_str(),
             DiskLib_Err2String(derr), (int)derr);
      }
   }
   for (auto &key : {std::make_pair("virtualHWVersion", &hwVersion),
                     std::make_pair("toolsVersion", &toolsVersion)}) {
      if (DISKLIB_SUCCEEDED(derr)) {
         derr = DiskLib_DBGet(disk.h, key.first, key.second);
         if (DISKLIB_FAILED(derr)) {
            Log("VMHS: failed to get entry '%s' on '%s' : %s (%d).\n", key.first, file.c_str(),
                DiskLib_Err2String(derr), (int)derr);
         }
      }
   }
   if (DISKLIB_SUCCEEDED(derr)) {
      const DiskLibInfo *info = disk.info;
      DiskLibCreateType type = info->createType;
      ret = Vmdb_SetInt(ctx, "out/hwVersion", hwVersion != nullptr ? atoi(hwVersion) : -1);
      if (ret >= 0) {
         ret = Vmdb_SetInt(ctx, "out/toolsVersion",
                           toolsVersion != nullptr ? atoi(toolsVersion) : 0);
      }
      if (ret >= 0) ret = Vmdb_SetInt(ctx, "out/numLinks", info->numLinks);
      for (int32_t i = 0; ret >= 0 && i < info->numLinks; i++) {
         char element[VMDB_PATH_SIZE];
         ret = Vmdb_NewArrayIndex(ctx, "out/filesInChain/#", element);
         if (ret >= 0) {
            ret = Vmdb_Set(ctx, (std::string(element) + "file").c_str(), info->linkNames[i]);
         }
      }
      if (ret >= 0) ret = Vmdb_SetBool(ctx, "out/encryptedDesc", info->isEncryptedPackage);
      if (ret >= 0) ret = Vmdb_SetBool(ctx, "out/encryptedData", info->isEncrypted);
      const char *ctlr = "other";
      if (adapter != nullptr && strcasecmp(adapter, "ide") == 0) {
         ctlr = "ide";
      } else if (adapter != nullptr &&
                 (strcasecmp(adapter, "buslogic") == 0 || strcasecmp(adapter, "lsilogic") == 0)) {
         ctlr = "scsi";
      }
      if (ret >= 0) ret = Vmdb_Set(ctx, "out/ctlrType", ctlr);
      if (ret >= 0) ret = Vmdb_SetBool(ctx, "out/legacy", type >= 4 && type <= 6);
      if (ret >= 0) ret = Vmdb_SetInt64(ctx, "out/capacity", (int64_t)(info->capacity * 512));
      bool isFile = false;
      if (IsOneOf(type, {6, 10, 9, 15, 16, 17, 19})) {
         bool partitioned = type == 6 || type == 10;
         if (ret >= 0) ret = Vmdb_Set(ctx, "out/hostif", "device");
         if (ret >= 0) {
            ret = Vmdb_Set(ctx, "out/hostif/device/hostdev",
                           info->deviceName != nullptr ? info->deviceName : "");
         }
         if (ret >= 0) {
            ret = Vmdb_Set(ctx, "out/hostif/device/accessType",
                           partitioned ? "partition" : "wholeDisk");
         }
         const DiskLibDevicePartitions *list =
            static_cast<const DiskLibDevicePartitions *>(info->partitions);
         for (uint32_t i = 0; type == 10 && list != nullptr && ret >= 0 && i < list->count; i++) {
            char element[VMDB_PATH_SIZE];
            ret = Vmdb_NewArrayIndex(ctx, "out/hostif/device/accessType/partition/#", element);
            std::string e = element;
            const DiskLibDevicePartition &p = list->entries[i];
            if (ret >= 0) ret = Vmdb_SetBool(ctx, (e + "accessible").c_str(), p.accessible != 0);
            if (ret >= 0) ret = Vmdb_SetInt64(ctx, (e + "start").c_str(), (int64_t)p.start);
            if (ret >= 0) ret = Vmdb_SetInt64(ctx, (e + "size").c_str(), (int64_t)(p.size * 512));
            if (ret >= 0) ret = Vmdb_Set(ctx, (e + "type").c_str(), p.typeName);
         }
      } else if (IsOneOf(type, {2, 3, 11, 12, 13, 14, 20, 21, 4, 5, 7, 8})) {
         isFile = true;
         if (ret >= 0) ret = Vmdb_Set(ctx, "out/hostif", "file");
         if (ret >= 0) {
            ret = Vmdb_SetBool(ctx, "out/hostif/file/mono",
                               IsOneOf(type, {2, 3, 11, 12, 13, 14, 20, 21}));
         }
      } else {
         if (ret >= 0) ret = Vmdb_Set(ctx, "out/hostif", "other");
         if (ret >= 0) ret = Vmdb_SetInt(ctx, "out/hostif/other", (int32_t)type);
      }
      if (isFile) {
         if (ret >= 0) {
            ret = Vmdb_SetBool(ctx, "out/hostif/file/flat", IsOneOf(type, {3, 5, 8, 11, 13, 20}));
         }
         uint64_t freeSpace = File_GetFreeSpace(file.c_str(), true);
         if (ret >= 0 && freeSpace != (uint64_t)-1) {
            ret = Vmdb_SetInt64(ctx, "out/hostif/file/freeSpace", (int64_t)freeSpace);
         }
         uint64_t used = 0;
         derr = DiskLib_BottomLinkSpaceUsed(disk.h, 1, &used);
         if (DISKLIB_FAILED(derr)) {
            Log("VMHS: failed to get space used info on '%s' : %s (%d).\n", file.c_str(),
                DiskLib_Err2String(derr), (int)derr);
         } else if ((type == 20 || type == 21) && info->numLinks > 1) {
            DiskLibSpaceList *list = nullptr;
            derr = DiskLib_LinksSpaceUsed(disk.h, (uint32_t)info->numLinks - 1, 1, true, &list);
            if (DISKLIB_FAILED(derr)) {
               Log("VMHS: failed to get space used array for '%s' : %s (%d).\n", file.c_str(),
                   DiskLib_Err2String(derr), (int)derr);
            } else if (list != nullptr && list->count > 0) {
               used += list->entries[0].bytes;
            }
            DiskLib_FreeSpaceList(list);
         }
         if (DISKLIB_SUCCEEDED(derr) && ret >= 0) {
            ret = Vmdb_SetInt64(ctx, "out/hostif/file/spaceUsed", (int64_t)used);
         }
         if (DISKLIB_SUCCEEDED(derr) && ret >= 0) {
            ret = Vmdb_SetBool(ctx, "out/hostif/file/bottomEmpty", info->contentUnchanged);
         }
      }
   }
   free(adapter);
   free(hwVersion);
   free(toolsVersion);
   if (DISKLIB_ERROR_CODE(derr) == DISKLIBERR_NEEDKEY) {
      char *text = Msg_GetString(MSG_ENCRYPTED_DISK);
      Fail(ctx, opPath, -1, text != nullptr ? text : "");
      free(text);
      return;
   }
   Report(ctx, opPath, ret, derr);
}

void VMHSCbUtilDiskGetSpaceForClone(VmdbCtx *ctx, const char *opPath)
{
   vmhs::SavedPath saved(ctx);
   Vmdb_SetCurrentPath(ctx, opPath);
   int ret = 0;
   std::string file = Required(ctx, "in/file", &ret);
   int32_t createType = 0;
   if (ret >= 0) ret = Vmdb_GetInt(ctx, "in/createType", &createType);
   Ring ring;
   ReadNamedVm(ctx, &file, &ring, &ret);
   if (ret < 0) {
      Report(ctx, opPath, ret, 0);
      return;
   }
   int lockErr = 0;
   FileLockToken *lock = FileLock_Lock(file.c_str(), true, 0, &lockErr, nullptr);
   if (lock == nullptr) {
      Log("VMHS: failed to lock '%s' : %s (%d).\n", file.c_str(),
          lockErr != 0 ? strerror(lockErr) : "Lock timed out", lockErr);
      Report(ctx, opPath, 0, DiskLib_MakeErrorFromFileIO(4));
      return;
   }
   DiskLibError derr;
   {
      Disk disk;
      derr = DiskLib_Open(file.c_str(),
                          DISKLIB_OPEN_NOIO | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY,
                          ring.ring, &disk.h);
      uint64_t bytes = 0;
      if (DISKLIB_FAILED(derr)) {
         Log("VMHS: failed to open '%s' : %s (%d).\n", file.c_str(), DiskLib_Err2String(derr),
             (int)derr);
      } else {
         DiskLibCreateType type = (DiskLibCreateType)createType;
         derr = DiskLib_SpaceNeededForClone(disk.h, createType != 0 ? &type : nullptr, &bytes);
         if (DISKLIB_FAILED(derr)) {
            Log("VMHS: failed to get spaceNeeded on '%s' : %s (%d).\n", file.c_str(),
                DiskLib_Err2String(derr), (int)derr);
         }
      }
      if (DISKLIB_SUCCEEDED(derr)) {
         ret = Vmdb_SetInt64(ctx, "out/bytesNeeded", (int64_t)bytes);
         uint64_t freeSpace = File_GetFreeSpace(file.c_str(), true);
         if (ret >= 0 && freeSpace != (uint64_t)-1) {
            ret = Vmdb_SetInt64(ctx, "out/bytesFree", (int64_t)freeSpace);
         }
      }
   }
   FileLock_Unlock(lock, nullptr, nullptr);
   Report(ctx, opPath, ret, derr);
}

void VMHSCbUtilDiskGetPartitions(VmdbCtx *ctx, const char *opPath)
{
   Vmdb_SetCurrentPath(ctx, opPath);
   int ret = 0;
   std::string hostdev = Required(ctx, "in/hostdev", &ret);
   if (ret < 0) {
      Report(ctx, opPath, ret, 0);
      return;
   }
   DiskLibDevicePartitions *list = nullptr;
   DiskLibError derr = DiskLib_GetDevicePartitions(hostdev.c_str(), &list);
   for (uint32_t i = 0; DISKLIB_SUCCEEDED(derr) && ret >= 0 && i < list->count; i++) {
      char element[VMDB_PATH_SIZE];
      ret = Vmdb_NewArrayIndex(ctx, "out/partition/#", element);
      std::string e = element;
      const DiskLibDevicePartition &p = list->entries[i];
      if (ret >= 0) ret = Vmdb_SetBool(ctx, (e + "accessible").c_str(), p.accessible != 0);
      if (ret >= 0) ret = Vmdb_SetInt64(ctx, (e + "start").c_str(), (int64_t)p.start);
      if (ret >= 0) ret = Vmdb_SetInt64(ctx, (e + "size").c_str(), (int64_t)(p.size * 512));
      if (ret >= 0) ret = Vmdb_Set(ctx, (e + "type").c_str(), p.typeName);
   }
   DiskLib_FreeDevicePartitions(list);
   Report(ctx, opPath, ret, derr);
}

void VMHSCbUtilDiskUnlink(VmdbCtx *ctx, const char *opPath)
{
   vmhs::SavedPath saved(ctx);
   Vmdb_SetCurrentPath(ctx, opPath);
   int ret = 0;
   std::string file = Required(ctx, "in/file", &ret);
   std::string vmPath = ret >= 0 ? vmhs::Read(ctx, "in/vmPath", &ret) : "";
   Ring ring;
   if (ret >= 0 && !vmPath.empty()) {
      ret = VMHSGetDataFileRings(ctx, vmPath.c_str(), nullptr, &ring.ring);
   }
   DiskLibError derr = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   if (ret >= 0) {
      VMHS_DeleteDisk(file.c_str(), ring.ring, &derr);
   }
   Report(ctx, opPath, ret, derr);
}

void VMHSCbUtilDiskReparent(VmdbCtx *ctx, const char *opPath)
{
   Vmdb_SetCurrentPath(ctx, opPath);
   int ret = 0;
   std::string child = Required(ctx, "in/child", &ret);
   std::string parent = ret >= 0 ? Required(ctx, "in/parent", &ret) : "";
   DiskLibError derr = DiskLib_MakeError(DISKLIBERR_SUCCESS, 0);
   if (ret >= 0) {
      derr = DiskLib_ReparentChild(child.c_str(), parent.c_str(), nullptr, false);
   }
   Report(ctx, opPath, ret, derr);
}

void VMHSCbUtilDiskAdminAddHostDisks(VmdbCtx *ctx, const char *opPath)
{
   VMHSCmd_SetDone(ctx, opPath, false);
}

int VMHSCbRegisterCallbacks(VMHSInstance *instance)
{
   /* The host's commands: each file's table, in this order. */
   static int (*const kTables[])(VMHSInstance *) = {
      VMHSUtilDiskRegister,     VMHSUtilDiskMaintRegister, VMHSUtilVmRegister,
      VMHSUtilCreateVMRegister, VMHSHostDevRegister,
   };
   int ret = 0;
   for (size_t i = 0; i < sizeof kTables / sizeof kTables[0] && ret >= 0; i++) {
      ret = kTables[i](instance);
   }
   if (ret >= 0) ret = Vmdb_SetCurrentPath(instance->mainCtx, instance->rootPath);
   if (ret >= 0) {
      ret = Vmdb_AddCallback(instance->mainCtx, "settingsState/new", 6,
                             reinterpret_cast<void *>(VMHSWriteSettingsCb));
   }
   if (ret < 0) {
      Warning("%s failed: ret = %s\n", "VMHSCbRegisterCallbacks", Vmdb_Err2String(ret));
   }
   return ret;
}

int VMHSUtilDiskRegister(VMHSInstance *instance)
{
   using vmhs::Cmd;
   static const vmhs::Registration kCmds[] = {
      Cmd("util/disk/cmd/##/op/getDiskInfo", VMHSCbUtilDiskGetInfo, false),
      Cmd("util/disk/cmd/##/op/getDiskSpaceForClone", VMHSCbUtilDiskGetSpaceForClone, false),
      Cmd("util/disk/cmd/##/op/createDisk", VMHSCbUtilDiskCreate, true),
      Cmd("util/disk/cmd/##/op/cloneDisk", VMHSCbUtilDiskCloneOrRename, true),
      Cmd("util/disk/cmd/##/op/renameDisk", VMHSCbUtilDiskCloneOrRename, true),
      Cmd("util/disk/cmd/##/op/getDiskPartitions", VMHSCbUtilDiskGetPartitions, false),
      Cmd("util/disk/cmd/##/op/unlinkDisk", VMHSCbUtilDiskUnlink, true),
      Cmd("util/disk/cmd/##/op/reparentDisk", VMHSCbUtilDiskReparent, false),
      Cmd("util/disk/cmd/##/op/adminAddHostDisks", VMHSCbUtilDiskAdminAddHostDisks, false),
   };
   int ret = VMHSCmdReg_SetCurrentPath(instance->hostCmds, instance->rootPath);
   return ret < 0 ? ret : vmhs::Register(instance->hostCmds, nullptr, instance, kCmds);
}

}  // extern "C"
