/*
 * The disk commands of "util/disk/cmd/##/op" that change an existing disk
 * in place.  Served: "shrinkDisk", through the snapshot library so that a
 * disk of a VM with snapshots is found in the VM's disk tree and an
 * allocation map a snapshot recorded is used; "growDisk", which grows a disk
 * and moves its backup GPT to the new end; and "convertHwVersion", which
 * stamps a hardware version into a disk.  The VM named by "in/vmPath" is
 * marked busy from the start of the disk work to its report.
 *
 * "migrateDisk" rewrites a disk into another create type (a sparse or a flat
 * one) through a conversion that replaces it only once the new disk is
 * complete, encrypted under the VM's keys when asked to.
 *
 * growDisk given a tool directory also extends a last NTFS partition to the
 * new end and has the directory's resize tool grow its file system.  A tool
 * that fails or stays silent is not a failure of the command: the disk stays
 * grown, the partition table is put back as it was, and
 * "out/didResizePartition" says false.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/diskLib.h"
#include "disklib/convert/diskLibConvert.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/grow/diskLibGrow.h"
#include "hwversion/hwversion.h"
#include "keyLocator/keyLocator.h"
#include "log/log.h"
#include "partition/partition.h"
#include "snapshot/snapshot.h"
#include "upgradeVM/upgradeVM.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

constexpr int kCancelled = -48;

/* The key material of the VM a command names, released with it. */
struct VmKeys {
   KeyLocatorState *state = nullptr;
   KeySafeUserRing *ring = nullptr;
   ~VmKeys()
   {
      if (ring != nullptr) {
         KeySafeUserRing_Destroy(ring);
      }
      if (state != nullptr) {
         KeyLocatorState_Destroy(state);
      }
   }
};

/* The status code of a disk-library failure: a cancel is told apart. */
int CancelledOr(DiskLibError derr)
{
   return DISKLIB_ERROR_CODE(derr) == DISKLIBERR_CANCELLED ? kCancelled : -1;
}

void Fail(VmdbCtx *ctx, const char *fn, const char *opPath, int code, const char *text)
{
   Log("%s: Cmd %s failed: %s\n", fn, opPath, text);
   VMHSCmd_SetError(ctx, opPath, code, "%s", text);
}

/* The resize tool's two runs, a dry run first, each silent for at most 30
 * seconds.  The tool reaches the disk only through the disk server beside
 * it, named in its otherwise empty environment. */
bool RunResizeTool(const std::string &toolDir, const std::string &file, uint32_t slot,
                   uint64_t newSizeBytes)
{
   char tool[4096];
   char server[4096 + 64];
   char part[4096 + 64];
   char size[32];
   snprintf(tool, sizeof tool, "%s%c%s", toolDir.c_str(), '/', "ntfsresize");
   snprintf(server, sizeof server, "LIBNTFS_PIPEDSERVER_PATH=%s%c%s", toolDir.c_str(), '/',
            "norvane-tqdkserver");
   if (slot == 0) {
      snprintf(part, sizeof part, "/dev/null/tqdk/%s", file.c_str());
   } else {
      snprintf(part, sizeof part, "/dev/null/tqdk/%s:%d", file.c_str(), (int)slot + 1);
   }
   snprintf(size, sizeof size, "%luki", (unsigned long)(newSizeBytes / 1024));
   char *env[] = {server, nullptr};
   char name[] = "ntfsresize";
   char dry[] = "-n";
   char force[] = "-f";
   char sizeFlag[] = "-s";
   char *dryArgs[] = {name, dry, force, sizeFlag, size, part, nullptr};
   char *realArgs[] = {name, force, sizeFlag, size, part, nullptr};
   for (char **args : {dryArgs, realArgs}) {
      int kind = -1;
      int code = -1;
      if (VMHSHostExecWithTimeout(tool, args, env, 30, VMHSAlwaysContinue, nullptr, &kind,
                                  &code) != 0 ||
          kind != VMHS_EXEC_EXITED || code != 0) {
         return false;
      }
   }
   return true;
}

bool IsInteger(const std::string &text)
{
   if (text.empty()) {
      return true;
   }
   char *end = nullptr;
   (void)strtol(text.c_str(), &end, 10);
   return end != nullptr && *end == '\0';
}

}  // namespace

extern "C" {

void VMHSCbUtilDiskShrink(VmdbCtx *ctx, const char *opPath)
{
   static const char fn[] = "VMHSCbUtilDiskShrink";
   int ret = 0;
   std::string file = vmhs::Required(ctx, "in/file", &ret);
   if (ret >= 0 && !IsInteger(vmhs::Read(ctx, "in/shrinkMode"))) {
      ret = VMDB_E_INVALIDARG;
   }
   std::string vmPath = ret >= 0 ? vmhs::Read(ctx, "in/vmPath") : "";
   VmKeys keys;
   std::string cfgPath;
   bool busy = false;
   if (ret >= 0 && !vmPath.empty()) {
      busy = VMHSSetBusy(ctx, vmPath.c_str(), opPath, true) >= 0;
      ret = VMHSGetDataFileRings(ctx, vmPath.c_str(), nullptr, &keys.ring);
      if (ret >= 0) {
         ret = VMHSLoadKeyLocatorState(ctx, vmPath.c_str(), &keys.state);
      }
      if (ret >= 0) {
         cfgPath = vmhs::Read(ctx, vmPath + "cfgPath");
         if (cfgPath.empty()) {
            ret = VMDB_E_INVALIDARG;
         }
      }
   }
   SnapshotError err = {SNAPSHOT_SUCCESS, 0};
   if (ret >= 0) {
      err = Snapshot_ShrinkDisk(cfgPath.empty() ? nullptr : cfgPath.c_str(), keys.state,
                                keys.ring, file.c_str(), VMHSDiskLibProgressFunc, ctx);
   }
   if (busy) {
      VMHSSetBusy(ctx, vmPath.c_str(), opPath, false);
   }
   if (ret < 0) {
      Fail(ctx, fn, opPath, ret, Vmdb_Err2String(ret));
      return;
   }
   if (err.code != SNAPSHOT_SUCCESS) {
      int code = Snapshot_IsCancelled(err) ? kCancelled : -1;
      /* The status carries the message as a client shows it: without its id. */
      Fail(ctx, fn, opPath, code, Snapshot_Err2String(err));
      return;
   }
   VMHSCmd_SetDone(ctx, opPath, false);
}

void VMHSCbUtilDiskMigrate(VmdbCtx *ctx, const char *opPath)
{
   static const char fn[] = "VMHSCbUtilDiskMigrate";
   int ret = 0;
   std::string file = vmhs::Required(ctx, "in/file", &ret);
   int32_t createType = 0;
   bool encrypted = true;
   if (ret >= 0) {
      ret = Vmdb_GetInt(ctx, "in/createType", &createType);
   }
   if (ret >= 0) {
      ret = Vmdb_GetBool(ctx, "in/isDiskEncrypted", &encrypted);
   }
   std::string vmPath = ret >= 0 ? vmhs::Read(ctx, "in/vmPath") : "";
   VmKeys keys;
   std::string cfgPath;
   bool busy = false;
   if (ret >= 0 && !vmPath.empty()) {
      cfgPath = vmhs::Read(ctx, vmPath + "cfgPath/");
      busy = VMHSSetBusy(ctx, vmPath.c_str(), opPath, true) >= 0;
      ret = VMHSGetDataFileRings(ctx, vmPath.c_str(), nullptr, &keys.ring);
   }
   DiskLibInfo *info = nullptr;
   DiskLibError derr = DISKLIBERR_SUCCESS;
   if (ret >= 0) {
      DiskHandle h = nullptr;
      derr = DiskLib_OpenWithInfo(file.c_str(), DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY,
                                  keys.ring, &h, &info);
      if (DISKLIB_SUCCEEDED(derr)) {
         DiskLib_Close(h);
      }
   }
   DiskLibCreateParam param;
   memset(&param, 0, sizeof param);
   DiskLibCryptoParam crypto = {};
   if (ret >= 0 && DISKLIB_SUCCEEDED(derr)) {
      param.createType = (DiskLibCreateType)createType;
      param.permHintFile = cfgPath.empty() ? nullptr : strdup(cfgPath.c_str());
      if (encrypted && keys.ring != nullptr && !KeySafeUserRing_IsEmpty(keys.ring)) {
         crypto.encrypt = true;
         crypto.keyRing = keys.ring;
         param.cryptoParams = &crypto;
      }
      switch (param.createType) {
      case DISKLIB_CREATETYPE_2GB_SPARSE:
      case DISKLIB_CREATETYPE_MONOLITHIC_SPARSE:
         param.u.sparse.capacity = info->capacity;
         param.u.sparse.grainSize = 128;
         param.u.sparse.compressionAlgorithm = (int32_t)info->compressAlgorithm;
         break;
      case DISKLIB_CREATETYPE_MONOLITHIC_FLAT:
         param.u.monoFlat.capacity = info->capacity;
         param.u.monoFlat.allocateType = 1;
         break;
      case DISKLIB_CREATETYPE_2GB_FLAT:
         param.u.splitFlat.capacity = info->capacity;
         param.u.splitFlat.preallocate = false;
         break;
      default:
         Log("Unsupported createType for MigrateDisk.\n");
         ret = VMDB_E_INVALIDARG;
         break;
      }
   }
   DiskLib_FreeInfo(info);
   if (ret >= 0 && DISKLIB_SUCCEEDED(derr)) {
      DiskLibConvertToken *token = nullptr;
      derr = DiskLib_ConvertStart(file.c_str(), keys.ring, &param, VMHSDiskLibProgressFunc, ctx,
                                  &token);
      if (DISKLIB_SUCCEEDED(derr)) {
         derr = DiskLib_ConvertCommit(token);
      }
   }
   param.cryptoParams = nullptr;
   DiskLib_FreeCreateParam(&param);
   if (busy) {
      VMHSSetBusy(ctx, vmPath.c_str(), opPath, false);
   }
   if (ret < 0) {
      Fail(ctx, fn, opPath, ret, Vmdb_Err2String(ret));
      return;
   }
   if (DISKLIB_FAILED(derr)) {
      Fail(ctx, fn, opPath, CancelledOr(derr), DiskLib_Err2String(derr));
      return;
   }
   VMHSCmd_SetDone(ctx, opPath, false);
}

void VMHSCbUtilResizeNTFS(VmdbCtx *ctx, const char *opPath)
{
   static const char fn[] = "VMHSCbUtilResizeNTFS";
   int ret = 0;
   std::string file = vmhs::Required(ctx, "in/file", &ret);
   int64_t capacity = 0;
   bool updateGeometry = false;
   if (ret >= 0) {
      ret = Vmdb_GetInt64(ctx, "in/capacity", &capacity);
   }
   if (ret >= 0) {
      ret = Vmdb_GetBool(ctx, "in/updateGeometry", &updateGeometry);
   }
   std::string toolDir = ret >= 0 ? vmhs::Read(ctx, "in/resizeToolDir") : "";
   std::string vmPath = ret >= 0 ? vmhs::Read(ctx, "in/vmPath") : "";
   VmKeys keys;
   bool busy = false;
   if (ret >= 0 && !vmPath.empty()) {
      busy = VMHSSetBusy(ctx, vmPath.c_str(), opPath, true) >= 0;
      ret = VMHSGetDataFileRings(ctx, vmPath.c_str(), nullptr, &keys.ring);
   }
   if (ret < 0) {
      if (busy) {
         VMHSSetBusy(ctx, vmPath.c_str(), opPath, false);
      }
      Fail(ctx, fn, opPath, ret, Vmdb_Err2String(ret));
      return;
   }
   (void)Vmdb_SetBool(ctx, "../../allowCancel", true);
   DiskLibError derr = DiskLib_Grow(file.c_str(), keys.ring, (uint64_t)capacity, updateGeometry,
                                    VMHSDiskLibProgressFunc, ctx);
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   if (DISKLIB_SUCCEEDED(derr)) {
      derr = DiskLib_OpenWithInfo(file.c_str(), DISKLIB_OPEN_PARENT | DISKLIB_OPEN_LOCK,
                                  keys.ring, &h, &info);
   }
   bool resized = false;
   bool partitioned = false;
   std::vector<uint8_t> savedTable(PARTITION_SAVED_TABLE_SIZE(512));
   uint32_t slot = 0;
   uint64_t newSize = 0;
   uint64_t sectors = 0;
   PartitionGeometry pgeo = {};
   if (DISKLIB_SUCCEEDED(derr)) {
      sectors = info->capacity;
      DiskLib_FreeInfo(info);
      bool moved = false;
      bool gptOk = Partition_UpdateBackupGpt(VMHSDiskReadSectors, h, VMHSDiskWriteSectors, h,
                                             512, sectors, &moved);
      if (!gptOk) {
         Log("%s: Failed to update the backup GPT of '%s'.\n", fn, file.c_str());
      }
      if (gptOk && !toolDir.empty()) {
         DiskLibGeometry geo = {};
         derr = DiskLib_GetGeometry(h, &geo, false);
         if (DISKLIB_SUCCEEDED(derr)) {
            pgeo = {geo.cylinders, geo.heads, geo.sectors};
            partitioned = Partition_ResizeLastPartition(
                             VMHSDiskReadSectors, h, VMHSDiskWriteSectors, h, 512, sectors,
                             &pgeo, false, false, savedTable.data(), &slot,
                             &newSize) == PARTITION_RESIZE_DONE;
         }
      }
      DiskLib_Close(h);
   }
   if (partitioned) {
      resized = RunResizeTool(toolDir, file, slot, newSize);
      if (!resized) {
         Warning("%s: Failed to resize filesystem on '%s'.\n", fn, file.c_str());
         derr = DiskLib_Open(file.c_str(), DISKLIB_OPEN_PARENT | DISKLIB_OPEN_LOCK, keys.ring,
                             &h);
         if (DISKLIB_SUCCEEDED(derr)) {
            if (Partition_ResizeLastPartition(VMHSDiskReadSectors, h, VMHSDiskWriteSectors, h,
                                              512, sectors, &pgeo, false, true,
                                              savedTable.data(), nullptr,
                                              nullptr) != PARTITION_RESIZE_DONE) {
               Warning("%s: Failed to restore the partition table of '%s'.\n", fn,
                       file.c_str());
            }
            DiskLib_Close(h);
         }
      }
   }
   if (busy) {
      VMHSSetBusy(ctx, vmPath.c_str(), opPath, false);
   }
   (void)Vmdb_SetBool(ctx, "out/didResizePartition", resized);
   if (DISKLIB_FAILED(derr)) {
      Fail(ctx, fn, opPath, CancelledOr(derr), DiskLib_Err2String(derr));
      return;
   }
   VMHSCmd_SetDone(ctx, opPath, false);
}

void VMHSCbUtilDiskConvertHwVersion(VmdbCtx *ctx, const char *opPath)
{
   static const char fn[] = "VMHSCbUtilDiskConvertHwVersion";
   int ret = 0;
   std::string file = vmhs::Required(ctx, "in/file", &ret);
   std::string vmPath = ret >= 0 ? vmhs::Read(ctx, "in/vmPath") : "";
   VmKeys keys;
   if (ret >= 0 && !vmPath.empty()) {
      /* A name relative to the VM's directory, as its configuration gives it. */
      std::string cfgPath = vmhs::Read(ctx, vmPath + "cfgPath");
      size_t slash = cfgPath.rfind('/');
      if (file[0] != '/' && slash != std::string::npos) {
         file = cfgPath.substr(0, slash + 1) + file;
      }
      ret = VMHSGetDataFileRings(ctx, vmPath.c_str(), nullptr, &keys.ring);
   }
   int32_t version = -1;
   if (ret >= 0) {
      ret = Vmdb_GetInt(ctx, "in/hwVersion", &version);
   }
   if (ret < 0) {
      Fail(ctx, fn, opPath, ret, Vmdb_Err2String(ret));
      return;
   }
   /* A version that knows no versioned disks stamps the newest. */
   if (!HWVersion_OptionSupported((uint32_t)version, "virtualHW.wasVersioned")) {
      version = 21;
   }
   DiskLibError derr =
      UpgradeVM_SetDiskHWVersion(file.c_str(), keys.ring, (uint32_t)version, nullptr);
   if (DISKLIB_FAILED(derr)) {
      Fail(ctx, fn, opPath, -1, DiskLib_Err2String(derr));
      return;
   }
   VMHSCmd_SetDone(ctx, opPath, false);
}

int VMHSRunConvertHwVersion(VmdbCtx *ctx, const char *basePath, const char *vmPath,
                            int32_t hwVersion, const char *file)
{
   VmdbCtx *clone = nullptr;
   int ret = Vmdb_CloneCtx(ctx, VMDB_CLONE_ROOT, &clone);
   if (ret < 0) {
      return ret;
   }
   char elem[VMDB_PATH_SIZE];
   if ((ret = Vmdb_SetCurrentPath(clone, basePath)) < 0 ||
       (ret = Vmdb_BeginTransaction(clone)) < 0) {
      Vmdb_FreeCtx(clone);
      return ret;
   }
   /* The element lives only in this transaction, never committed: no
    * client sees it, and its status goes with it. */
   ret = Vmdb_NewArrayIndex(clone, "util/disk/cmd/##", elem);
   std::string op = std::string(elem) + "op/";
   std::string in = op + "convertHwVersion/in/";
   if (ret >= 0) {
      ret = Vmdb_Set(clone, op.c_str(), "convertHwVersion");
   }
   if (ret >= 0) {
      ret = Vmdb_Set(clone, (in + "file/").c_str(), file);
   }
   if (ret >= 0) {
      ret = Vmdb_SetInt(clone, (in + "hwVersion/").c_str(), hwVersion);
   }
   if (ret >= 0) {
      ret = Vmdb_Set(clone, (in + "vmPath/").c_str(), vmPath);
   }
   char opPath[VMDB_PATH_SIZE];
   if (ret >= 0) {
      ret = Vmdb_GetRealPath(clone, (op + "convertHwVersion/").c_str(), opPath);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(clone, opPath);
   }
   if (ret >= 0) {
      VMHSCbUtilDiskConvertHwVersion(clone, opPath);
   }
   Vmdb_EndTransaction(clone, false);
   Vmdb_FreeCtx(clone);
   return ret < 0 ? ret : 0;
}

int VMHSUtilDiskConvertHwVersion(VmdbCtx *ctx, const char *basePath, const char *vmPath,
                                 int32_t hwVersion)
{
   static const char fn[] = "VMHSUtilDiskConvertHwVersion";
   char saved[VMDB_PATH_SIZE];
   int ret = Vmdb_GetCurrentPath(ctx, saved);
   if (ret < 0) {
      return ret;
   }
   ret = Vmdb_SetCurrentPath(ctx, (std::string(vmPath) + "tqx/cfgState/val").c_str());
   struct Bus {
      const char *word;
      const char *ctlrWord;
      int32_t ctlrs;
      int32_t units;
   };
   /* SATA and NVMe disks carry no hardware version to convert. */
   static const Bus buses[] = {{"ideDev", nullptr, 2, 2}, {"scsiDev", "scsiCtlr", 4, 16}};
   for (const Bus &bus : buses) {
      for (int32_t c = 0; ret >= 0 && c < bus.ctlrs; c++) {
         char path[VMDB_PATH_SIZE];
         if (bus.ctlrWord != nullptr) {
            int found = VmdbVmCfgFindDevice(ctx, bus.ctlrWord, nullptr, &c, path);
            if (found < 0) {
               ret = found;
            }
            if (found != 0) {
               continue;
            }
         }
         for (int32_t u = 0; ret >= 0 && u < bus.units; u++) {
            int found = VmdbVmCfgFindDevice(ctx, bus.word, &c, &u, path);
            if (found < 0) {
               ret = found;
            }
            if (found != 0) {
               continue;
            }
            std::string dev = std::string(path) + "class/" + bus.word + "/subclass/";
            if (strcasecmp(vmhs::Read(ctx, dev).c_str(), "disk") != 0) {
               continue;
            }
            std::string file = vmhs::Read(ctx, dev + "disk/file/");
            Log("%s: %s converting '%s' to hwVersion %d.\n", fn, vmPath, file.c_str(),
                hwVersion);
            ret = VMHSRunConvertHwVersion(ctx, basePath, vmPath, hwVersion, file.c_str());
         }
      }
   }
   int restored = Vmdb_SetCurrentPath(ctx, saved);
   return ret < 0 ? ret : restored < 0 ? restored : 0;
}

int VMHSUtilDiskMaintRegister(VMHSInstance *instance)
{
   using vmhs::Cmd;
   static const vmhs::Registration kCmds[] = {
      Cmd("util/disk/cmd/##/op/defragmentDisk", VMHSCbUtilDiskDefragment, true),
      Cmd("util/disk/cmd/##/op/shrinkDisk", VMHSCbUtilDiskShrink, true),
      Cmd("util/disk/cmd/##/op/growDisk", VMHSCbUtilResizeNTFS, true),
      Cmd("util/disk/cmd/##/op/migrateDisk", VMHSCbUtilDiskMigrate, true),
      Cmd("util/disk/cmd/##/op/convertHwVersion", VMHSCbUtilDiskConvertHwVersion, false),
   };
   return vmhs::Register(instance->hostCmds, nullptr, instance, kCmds);
}

}  // extern "C"
