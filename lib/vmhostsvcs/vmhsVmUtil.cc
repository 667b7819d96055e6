/*
 * The host commands that manage a VM, read or write a VM configuration file
 * through the tree, create a floppy image and probe a CD-ROM device
 * ("util/vm", "util/floppy" and "util/cdrom" below the host root).
 *
 * createVMCfg only creates: a configuration file that exists already is
 * refused with -5 and left as it was, so that a client never merges a new
 * picture into another VM's configuration by mistake.
 *
 * The exported key cache a client hands to manageVM is secret material: it
 * is wiped before its memory goes back and never logged.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "file/fileDir.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "text/msgList.h"
#include "upgradeVM/upgradeVM.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"

namespace {

constexpr int64_t kDefaultFloppyBytes = 1474560;
constexpr int32_t kDefaultCfgVersion = 8;
constexpr int32_t kDefaultHwVersion = 21;

void Fail(VmdbCtx *ctx, const char *opPath, int code, const char *text)
{
   const char *shown = text != nullptr && text[0] != '\0' ? text : Vmdb_Err2String(code);
   Log("Cmd %s failed: %s\n", opPath, shown);
   VMHSCmd_SetError(ctx, opPath, code, "%s", shown);
}

/* A command's end: its error (with text when there is one) or done. */
void Finish(VmdbCtx *ctx, const char *opPath, int ret, const char *text)
{
   if (ret < 0) {
      Fail(ctx, opPath, ret, text);
   } else {
      VMHSCmd_SetDone(ctx, opPath, false);
   }
}

using vmhs::Required;

/* The current path, put back when the scope ends. */
struct PathKeeper {
   VmdbCtx *ctx;
   char path[VMDB_PATH_SIZE];
   int status;
   explicit PathKeeper(VmdbCtx *c) : ctx(c) { status = Vmdb_GetCurrentPath(ctx, path); }
   ~PathKeeper()
   {
      if (status >= 0) {
         Vmdb_SetCurrentPath(ctx, path);
      }
   }
};

/* One default device as a new element of "in/cfgVal/dev/#". */
struct DefaultDevice {
   std::string key;
   int32_t ix;
   const char *cls;
};

int AddDevice(VmdbCtx *ctx, const char *base, const DefaultDevice &dev,
              const std::function<int(VmdbCtx *, const std::string &)> &more)
{
   char element[VMDB_PATH_SIZE];
   int ret = Vmdb_SetCurrentPath(ctx, base);
   if (ret >= 0) ret = Vmdb_NewArrayIndex(ctx, "in/cfgVal/dev/#", element);
   if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, element);
   if (ret >= 0) ret = Vmdb_Set(ctx, "key", dev.key.c_str());
   if (ret >= 0) ret = Vmdb_Set(ctx, "media", "fixed");
   if (ret >= 0) ret = Vmdb_SetBool(ctx, "present", true);
   if (ret >= 0) ret = Vmdb_SetInt(ctx, "ix", dev.ix);
   if (ret >= 0) ret = Vmdb_Set(ctx, "class", dev.cls);
   if (ret >= 0 && more) ret = more(ctx, std::string("class/") + dev.cls + "/");
   return ret;
}

}  // namespace

extern "C" {

int VMHSAddDefaultDevices(VmdbCtx *ctx, int32_t hwVersion)
{
   PathKeeper keep(ctx);
   if (keep.status < 0) {
      return keep.status;
   }
   const char *base = keep.path;
   int ret = 0;
   if (hwVersion >= 6) {
      ret = AddDevice(ctx, base, {"pciBridge0", 4500, "pciBridge"},
                      [](VmdbCtx *c, const std::string &cls) {
                         return Vmdb_SetInt(c, (cls + "ix").c_str(), 0);
                      });
      if (ret >= 0) {
         ret = AddDevice(ctx, base, {"svga", 4501, "svga"},
                         [hwVersion](VmdbCtx *c, const std::string &cls) {
                            return hwVersion >= 7 ? Vmdb_SetBool(c, (cls + "accel3D").c_str(), true)
                                                  : 0;
                         });
      }
   }
   if (hwVersion >= 7) {
      for (int32_t n = 4; n <= 7 && ret >= 0; n++) {
         ret = AddDevice(ctx, base, {"pciBridge" + std::to_string(n), 4498 + n, "pciBridge"},
                         [n](VmdbCtx *c, const std::string &cls) {
                            int r = Vmdb_SetInt(c, (cls + "ix").c_str(), n);
                            if (r >= 0) r = Vmdb_SetInt(c, (cls + "functions").c_str(), 8);
                            if (r >= 0) {
                               r = Vmdb_Set(c, (cls + "virtualDev").c_str(), "pcieRootPort");
                            }
                            return r;
                         });
      }
      if (ret >= 0) {
         ret = AddDevice(ctx, base, {"kestil0", 4506, "kestil"},
                         [](VmdbCtx *c, const std::string &cls) {
                            return Vmdb_SetInt(c, (cls + "ix").c_str(), 0);
                         });
      }
   }
   if (ret >= 0 && hwVersion >= 8) {
      ret = Vmdb_SetCurrentPath(ctx, base);
      if (ret >= 0) ret = Vmdb_SetBool(ctx, "in/cfgVal/hpetPresent", true);
   }
   return ret < 0 ? ret : 0;
}

int VMHSCreateVMCfg(VmdbCtx *ctx, const char *opPath, char **errText)
{
   if (errText != nullptr) {
      *errText = nullptr;
   }
   int ret = Vmdb_SetCurrentPath(ctx, opPath);
   if (ret < 0) {
      return ret;
   }
   std::string file = Required(ctx, "in/file", &ret);
   int32_t cfgVersion = 0;
   int32_t hwVersion = 0;
   bool createDir = true;
   if (ret >= 0) ret = Vmdb_GetInt(ctx, "in/cfgVal/cfgVersion", &cfgVersion);
   if (ret >= 0) ret = Vmdb_GetInt(ctx, "in/cfgVal/hwVersion", &hwVersion);
   if (ret >= 0) ret = Vmdb_GetBool(ctx, "in/createDir", &createDir);
   if (ret < 0) {
      return ret;
   }
   if (access(file.c_str(), F_OK) == 0) {
      return VMDB_E_EXISTS;
   }
   if (cfgVersion == 0) {
      cfgVersion = kDefaultCfgVersion;
   }
   if (hwVersion == 0) {
      hwVersion = kDefaultHwVersion;
   }
   if ((uint32_t)cfgVersion >= 8) {
      char *name = File_ReplaceExtension(file.c_str(), ".nvram", 2, ".tqx", ".cfg");
      std::string base = name != nullptr ? name : "";
      free(name);
      size_t slash = base.rfind('/');
      if (slash != std::string::npos) {
         base.erase(0, slash + 1);
      }
      ret = Vmdb_Set(ctx, "in/cfgVal/nvramFileName", base.c_str());
   }
   if (ret >= 0) ret = VMHSAddDefaultDevices(ctx, hwVersion);
   if (ret >= 0 && vmhs::Read(ctx, "in/cfgVal/opt/monitorType").empty()) {
      ret = Vmdb_Set(ctx, "in/cfgVal/opt/monitorType", "default");
   }
   if (ret < 0) {
      return ret;
   }
   char *topmost = nullptr;
   if (createDir) {
      char *dir = File_DirectoryOf(file.c_str());
      bool made = dir != nullptr && File_CreateDirectoryHierarchy(dir, &topmost);
      free(dir);
      if (!made) {
         free(topmost);
         return -1;
      }
   }
   char *text = nullptr;
   ret = VmdbVmCfg_UpdateConfigFile(ctx, file.c_str(), false, nullptr, nullptr, "in/cfgVal",
                                    nullptr, cfgVersion, hwVersion, &text);
   Vmdb_SetCurrentPath(ctx, opPath);
   if (ret >= 0 && !File_MakeExecutable(file.c_str())) {
      ret = -1;
   }
   if (ret < 0) {
      /* A failed creation leaves the host as it found it. */
      if (File_Exists(file.c_str())) {
         VmdbVmCfg_DeleteConfigFile(ctx, file.c_str());
      }
      if (topmost != nullptr) {
         (void)FileDir_RemoveTreePath(topmost);
      }
   }
   free(topmost);
   if (ret == VMDB_E_MESSAGE && errText != nullptr) {
      *errText = text;
   } else {
      free(text);
   }
   return ret < 0 ? ret : 0;
}

void VMHSCbUtilVMManageVM(VmdbCtx *ctx, const char *opPath, void *clientData)
{
   VMHSInstance *instance = static_cast<VMHSInstance *>(clientData);
   int ret = 0;
   std::string cfgPath = Required(ctx, "in/cfgPath", &ret);
   int32_t flags = 0;
   if (ret >= 0) ret = Vmdb_GetInt(ctx, "in/flags", &flags);
   vmhs::SecretText cache;
   if (ret >= 0) ret = Vmdb_AllocGet(ctx, nullptr, "in/exportedKeyCache", &cache.text);
   if (ret < 0) {
      Fail(ctx, opPath, ret, nullptr);
      return;
   }
   char vmPath[VMDB_PATH_SIZE] = "";
   char *message = nullptr;
   ret = VMHS_ManageVM(instance, cfgPath.c_str(), nullptr, flags, nullptr, nullptr,
                       cache.text != nullptr && cache.text[0] != '\0' ? cache.text : nullptr,
                       vmPath, &message);
   if (ret >= 0) {
      ret = Vmdb_Set(ctx, "out/vmPath", vmPath);
   }
   Finish(ctx, opPath, ret, message);
   free(message);
}

void VMHSCbUtilVMReadVMCfg(VmdbCtx *ctx, const char *opPath)
{
   int ret = 0;
   std::string file = Required(ctx, "in/file", &ret);
   char *text = nullptr;
   if (ret >= 0) {
      int32_t cfgVersion = 0;
      int32_t hwVersion = 0;
      ret = VmdbVmCfgReadFile(ctx, VMDBVMCFG_FILE_VM, file.c_str(), nullptr, nullptr, nullptr,
                              "out/cfgVal", nullptr, &cfgVersion, &hwVersion, &text);
      Vmdb_SetCurrentPath(ctx, opPath);
   }
   Finish(ctx, opPath, ret, text);
   free(text);
}

void VMHSCbUtilVMCreateVMCfg(VmdbCtx *ctx, const char *opPath)
{
   char *text = nullptr;
   int ret = VMHSCreateVMCfg(ctx, opPath, &text);
   Vmdb_SetCurrentPath(ctx, opPath);
   Finish(ctx, opPath, ret, text);
   free(text);
}

void VMHSCbUtilFloppyCreateFloppy(VmdbCtx *ctx, const char *opPath)
{
   int ret = 0;
   std::string file = Required(ctx, "in/file", &ret);
   int64_t size = -1;
   if (ret >= 0) ret = Vmdb_GetInt64(ctx, "in/sizeInBytes", &size);
   if (ret >= 0 && size < -1) {
      ret = VMDB_E_INVALIDARG;   /* a negative length is no image */
   }
   if (ret < 0) {
      Fail(ctx, opPath, ret, nullptr);
      return;
   }
   if (size == -1) {
      size = kDefaultFloppyBytes;
   }
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult res = FileIO_Open(&fd, file.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                                  FILEIO_ACTION_CREATE_NEW);
   if (res != FILEIO_SUCCESS) {
      Fail(ctx, opPath, res == FILEIO_EXISTS ? VMDB_E_EXISTS : -1, FileIO_MsgError(res));
      return;
   }
   if (!FileIO_Truncate(&fd, (uint64_t)size)) {
      FileIO_CloseAndUnlink(&fd);
      Fail(ctx, opPath, -1, FileIO_MsgError(FILEIO_GENERIC));
      return;
   }
   if (FileIO_Close(&fd) != FILEIO_SUCCESS) {
      (void)FileDir_UnlinkPath(file.c_str());
      Fail(ctx, opPath, -1, FileIO_MsgError(FILEIO_GENERIC));
      return;
   }
   VMHSCmd_SetDone(ctx, opPath, false);
}

void VMHSCbUtilCdromGetRawSupport(VmdbCtx *ctx, const char *opPath)
{
   int ret = 0;
   std::string device = Required(ctx, "in/device", &ret);
   if (ret >= 0) ret = Vmdb_SetBool(ctx, "out/rawSupport", CDROM_RawVerify(device.c_str()));
   Finish(ctx, opPath, ret, nullptr);
}

void VMHSCbUtilCdromGetHostPath(VmdbCtx *ctx, const char *opPath)
{
   int ret = 0;
   std::string device = Required(ctx, "in/device", &ret);
   Finish(ctx, opPath, ret, nullptr);
}

int VMHSCfgHasRawDisk(const char *cfgPath, KeyLocatorState *klState, bool *hasRawDisk)
{
   static const struct {
      const char *prefix;
      int controllers;
      int units;
   } buses[] = {{"ide", 2, 2}, {"scsi", 4, 16}, {"sata", 4, 30}, {"nvme", 4, 64}};
   *hasRawDisk = false;
   Dictionary *dict = Dictionary_Create();
   MsgList *messages = nullptr;
   bool loaded = dict != nullptr &&
                 Dictionary_LoadAndUnlock(dict, cfgPath, klState, nullptr, &messages);
   MsgList_Free(messages);
   if (!loaded) {
      Dictionary_Free(dict);
      return -1;
   }
   for (const auto &bus : buses) {
      if (VMHSHasRawDisk(dict, bus.prefix, bus.controllers, bus.units, true)) {
         *hasRawDisk = true;
         break;
      }
   }
   Dictionary_Free(dict);
   return 0;
}

int VMHSUtilVmRegister(VMHSInstance *instance)
{
   using vmhs::Cmd;
   static const vmhs::Registration kCmds[] = {
      Cmd("util/vm/cmd/##/op/deleteVM", VMHSCbUtilVMDeleteVM, true),
      Cmd("util/vm/cmd/##/op/manageVM", VMHSCbUtilVMManageVM, true),
      Cmd("util/vm/cmd/##/op/readVMCfg", VMHSCbUtilVMReadVMCfg, false),
      Cmd("util/vm/cmd/##/op/createVMCfg", VMHSCbUtilVMCreateVMCfg, false),
      Cmd("util/floppy/cmd/##/op/createFloppy", VMHSCbUtilFloppyCreateFloppy, true),
      Cmd("util/cdrom/cmd/##/op/getRawSupport", VMHSCbUtilCdromGetRawSupport, true),
      Cmd("util/cdrom/cmd/##/op/getHostPath", VMHSCbUtilCdromGetHostPath, false),
   };
   int ret = VMHSCmdReg_SetCurrentPath(instance->hostCmds, instance->rootPath);
   return ret < 0 ? ret : vmhs::Register(instance->hostCmds, nullptr, instance, kCmds);
}

}  // extern "C"
