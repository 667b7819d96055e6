/*
 * Operations on the VM as a whole: creating a new configuration file,
 * reloading and writing the configuration on request, the cached lists of
 * external disk paths, and the location of the VM-process executable that
 * the online core starts.
 *
 * Invariant: creation never overwrites a file (create-new), and a creation
 * that fails after the file appeared removes it again.
 */
#include "zestroOffline/zestroOfflineInt.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "file/file.h"
#include "file/fileDir.h"
#include "file/fileIO.h"
#include "guestOS/guestOS.h"
#include "log/log.h"
#include "core/err.h"
#include "system/hostPath.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "snapshot/ops/snapshotDeleteVM.h"
#include "string/str.h"

namespace {

/* What an empty request asks for. */
constexpr int32_t kDefaultConfigVersion = 8;
constexpr int32_t kDefaultHWVersion = 21;
/* The host-memory size tier of the recommended guest settings. */
constexpr uint32_t kGuestSizeTier = 1024;

/* The bridges a new VM gets, each a PCI Express root port. */
constexpr unsigned kRootPortBridges[] = {4, 5, 6, 7};
constexpr int32_t kRootPortFunctions = 8;

const char kHostDefaultsPath[] = "/etc/norvane/config";
const char kDefaultLibdir[] = "/usr/lib/norvane";

/* Executable names by build type. */
const char *const kTqxNames[] = {"tqx", "tqx-debug", "tqx-stats"};

const char *const kBuildTypeChoices[] = {"default", "release", "debug", "stats", NULL};

void SetGuestKeys(Dictionary *dict, const char *guestKey)
{
   if (guestKey == NULL || guestKey[0] == '\0') {
      return;
   }
   GuestOSProperties props;
   if (!GuestOS_GetProperties(0, guestKey, kGuestSizeTier, &props)) {
      Warning("Unable to find guest OS info for %s\n", guestKey);
      Dictionary_SetString(dict, "other", "guestOS");
      return;
   }
   Dictionary_SetString(dict, guestKey, "guestOS");
   Dictionary_SetInt(dict, (int32_t)props.numVcpus, "numvcpus");
   Dictionary_SetInt(dict, (int32_t)props.recommendedMemoryMB, "memsize");
   Dictionary_SetInt(dict, (int32_t)props.maxMemoryMB, "memory.maxsize");
}

void SetPlatformKeys(Dictionary *dict, int32_t hwVersion, const char *hostBridge)
{
   if (hwVersion > 5) {
      Dictionary_SetBool(dict, true, "svga.present");
   }
   if (hwVersion <= 6) {
      return;
   }
   Dictionary_SetBool(dict, true, "mks.enable3d");
   if (hwVersion >= 19 && hostBridge != NULL && strcmp(hostBridge, "acpiHostBridges") == 0) {
      Dictionary_SetBool(dict, true, "kestil0.present");
      Dictionary_SetBool(dict, true, "hpet0.present");
      return;
   }
   Dictionary_SetBool(dict, true, "pciBridge0.present");
   for (unsigned bridge : kRootPortBridges) {
      Dictionary_SetBool(dict, true, "pciBridge%u.present", bridge);
      Dictionary_SetString(dict, "pcieRootPort", "pciBridge%u.virtualDev", bridge);
      Dictionary_SetInt(dict, kRootPortFunctions, "pciBridge%u.functions", bridge);
   }
   Dictionary_SetBool(dict, true, "kestil0.present");
   if (hwVersion != 7) {
      Dictionary_SetBool(dict, true, "hpet0.present");
   }
}

/* The configuration of a new VM, keys in their order. */
void BuildNewConfig(Dictionary *dict, const char *path, const char *hostBridge,
                    int32_t configVersion, int32_t hwVersion, const char *guestKey,
                    bool mockup)
{
   Dictionary_SetInt(dict, configVersion, "config.version");
   Dictionary_SetInt(dict, hwVersion, "virtualHW.version");
   SetGuestKeys(dict, guestKey);
   if (mockup) {
      Dictionary_SetInt(dict, 0, "zestro.mockup.powerState");
   }
   if (configVersion > 7) {
      char *base = NULL;
      File_GetPathName(path, NULL, &base);
      char *nvram = File_ReplaceExtension(base, ".nvram", 2, ".tqx", ".cfg");
      Dictionary_SetString(dict, nvram, "nvram");
      free(nvram);
      free(base);
   }
   SetPlatformKeys(dict, hwVersion, hostBridge);
}

void AppendCloseFailed(ZestroResult *result, const char *path)
{
   Zestro_SetErrorMsg(result, MSGID(dictionary.load.closeFailed)
                      "Close failed for file \"%s\": %s.\n", path, Err_ErrString());
}

/*
 * Creates path (never over an existing file) holding dict.  The text goes
 * into the temporary beside it and is synced; a link then gives it the
 * final name, which fails when the name is taken, and a sync of the folder
 * keeps the name.  A power loss leaves no configuration or the whole one,
 * never an empty file under its name.
 */
void WriteNewConfig(Dictionary *dict, const char *path, ZestroResult *result)
{
   char *dir = NULL;
   File_GetPathName(path, &dir, NULL);
   bool dirOk = dir == NULL || dir[0] == '\0' || File_CreateDirectoryHierarchy(dir, NULL);
   free(dir);
   if (!dirOk) {
      Zestro_AppendErrorText(result, Err_ErrString());
      return;
   }

   FileDir folder;
   FileDir_Invalidate(&folder);
   char *name = NULL;
   FileIOResult res = FileDir_OpenParent(&folder, path, &name);
   if (res == FILEIO_SUCCESS && FileDir_Exists(&folder, name)) {
      res = FILEIO_EXISTS;
   }
   std::string temp = std::string(name != NULL ? name : "") + "~";
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   if (res == FILEIO_SUCCESS) {
      /* A temporary left by an interrupted create is this command's own. */
      res = FileDir_OpenFile(&folder, temp.c_str(), FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE,
                             FILEIO_ACTION_CREATE_OR_TRUNCATE, 0754, &fd);
   }
   if (res != FILEIO_SUCCESS) {
      Zestro_AppendErrorText(result, FileIO_MsgError(res));
      free(name);
      FileDir_Close(&folder);
      return;
   }
   char *text = NULL;
   size_t length = 0;
   bool written = Dictionary_WriteToBuffer(dict, true, &text, &length) &&
                  DictionaryWriteToStream(&fd, text, length, &result->msgList);
   if (text != NULL) {
      explicit_bzero(text, length);
      free(text);
   }
   bool synced = written && FileIO_Sync(&fd) == FILEIO_SUCCESS;
   bool closed = FileIO_Close(&fd) == FILEIO_SUCCESS;
   int linkErr = 0;
   if (synced && closed) {
      char *tempPath = FileDir_PathOf(&folder, temp.c_str());
      File_MakeExecutable(tempPath);
      free(tempPath);
      if (linkat(folder.fd, temp.c_str(), folder.fd, name, 0) != 0) {
         linkErr = errno;
      }
   }
   FileDir_Unlink(&folder, temp.c_str());
   if (synced && closed && linkErr == 0) {
      FileDir_Sync(&folder);
   }
   free(name);
   FileDir_Close(&folder);
   if (!written || !synced) {
      Zestro_NormalizeError(result);
      Zestro_SetErrorMsg(result, MSGID(zestro.tqx.load.error)
                         "Unable to load configuration file '%s'.", path);
   } else if (!closed) {
      AppendCloseFailed(result, path);
   } else if (linkErr != 0) {
      Zestro_AppendErrorText(result, FileIO_MsgError(linkErr == EEXIST ? FILEIO_EXISTS
                                                                       : FILEIO_GENERIC));
   }
}

int32_t BuildTypeOf(const char *choice)
{
   if (choice == NULL || strcmp(choice, "default") == 0 || strcmp(choice, "release") == 0) {
      return ZESTRO_OFFLINE_TQX_RELEASE;
   }
   if (strcmp(choice, "debug") == 0) {
      return ZESTRO_OFFLINE_TQX_DEBUG;
   }
   if (strcmp(choice, "stats") == 0) {
      return ZESTRO_OFFLINE_TQX_STATS;
   }
   NOT_REACHED();
}

}  // namespace

extern "C" {

bool ZestroOffline_CreateVM(ZestroCallback callback, void *clientData, const char *path,
                            const char *hostBridge, int32_t configVersion, int32_t hwVersion,
                            const char *guestKey, bool mockup)
{
   ZestroOfflineResult result;
   if (path == NULL || path[0] == '\0') {
      Zestro_SetErrorMsg(result.get(), MSGID(zestro.invalid.tqx) "Invalid TQX path.");
      return result.Complete(callback, clientData, false);
   }
   Dictionary *dict = Dictionary_Create();
   BuildNewConfig(dict, path, hostBridge,
                  configVersion != 0 ? configVersion : kDefaultConfigVersion,
                  hwVersion != 0 ? hwVersion : kDefaultHWVersion, guestKey, mockup);
   WriteNewConfig(dict, path, result.get());
   Dictionary_Free(dict);
   return result.Complete(callback, clientData, result.ok());
}

bool ZestroOffline_DeleteVM(ZestroOffline *handle, ZestroCallback callback, void *clientData,
                            const SnapshotDiskList *exclude)
{
   static const char fn[] = "ZestroOffline_DeleteVM";
   ZestroOfflineResult result;
   /* The callback is called even without a handle: it may own clientData. */
   if (handle == NULL) {
      Zestro_ErrorNullClient(result.get());
      return result.Complete(callback, clientData, false);
   }
   ZestroOfflineLockGuard guard(handle);
   bool checked = ZestroOfflineCheckConfigValid(handle, result.get());
   if (checked && ZestroOfflineIsLegacy(handle)) {
      ZestroLegacyVMDeleteVM(handle, exclude, result.get());
   } else if (checked &&
              (handle->locked || !ZestroOfflineCheckMutable(handle, "Delete", "VM",
                                                            result.get()))) {
      /* The snapshot library takes the configuration's file lock itself,
       * and the lock is not reentrant: the handle lets go of its own. */
      bool hadLock = handle->fileLock != NULL;
      if (hadLock) {
         FileLock_Unlock(handle->fileLock, NULL, NULL);
         handle->fileLock = NULL;
      }
      SnapshotError err =
         Snapshot_DeleteVM(handle->path, handle->keyLocatorState, NULL, 1, exclude);
      if (err.code != SNAPSHOT_SUCCESS) {
         Zestro_SetErrorMsg(result.get(), MSGID(zestro.offline.deleteVM.err)
                            "An error occurred while deleting the virtual machine: %s.",
                            Snapshot_ErrToMsg(err));
         if (hadLock) {
            ZestroOfflineResult relock;
            if (!ZestroOffline_RetakeFileLock(handle, relock.get())) {
               Log("%s: could not take the configuration's lock again.\n", fn);
            }
         }
      }
   }
   bool ok = result.ok();
   if (!ok) {
      Zestro_SetErrorMsg(result.get(), MSGID(zestro.offline.deleteVM)
                         "Failed to delete the virtual machine, '%s'.", handle->path);
   } else {
      Dictionary_Free(handle->dict);
      handle->dict = Dictionary_Create();
      handle->readOnly = true;
   }
   guard.Release();
   return result.Complete(callback, clientData, ok);
}

bool ZestroOffline_ReloadTqx(ZestroOffline *handle, ZestroCallback callback, void *clientData)
{
   if (handle == NULL) {
      return false;
   }
   ZestroOfflineResult result;
   ZestroOfflineLockGuard guard(handle);
   bool ok = ZestroOfflineReload(handle, result.messages());
   handle->toolsVersionKnown = false;
   ZestroOfflineNotifyChange(handle);
   guard.Release();
   return result.Complete(callback, clientData, ok);
}

bool ZestroOffline_WriteTqx(ZestroOffline *handle, ZestroCallback callback, void *clientData)
{
   if (handle == NULL) {
      return false;
   }
   ZestroOfflineResult result;
   ZestroOfflineLockGuard guard(handle);
   bool ok = ZestroOfflineWrite(handle, result.messages());
   guard.Release();
   return result.Complete(callback, clientData, ok);
}

void ZestroOffline_CacheExtDiskPaths(ZestroOffline *handle, const char *const *paths,
                                     uint32_t count, bool kind)
{
   if (handle == NULL) {
      return;
   }
   ZestroOfflineLockGuard guard(handle);
   ZestroOfflinePathList *list = &handle->extDiskPaths[kind ? 0 : 1];
   uint32_t oldCount = list->count;
   for (uint32_t i = 0; i < list->count; i++) {
      free(list->paths[i]);
   }
   free(list->paths);
   list->paths = NULL;
   list->count = 0;
   if (count != 0) {
      list->paths = (char **)Util_SafeCalloc(count, sizeof *list->paths);
      for (uint32_t i = 0; i < count; i++) {
         list->paths[i] = Util_SafeStrdup(paths[i]);
      }
      list->count = count;
   }
   if (oldCount != 0 || count != 0) {
      Log("%s: %u -> %u entries", "ZestroOffline_CacheExtDiskPaths", oldCount, count);
   }
}

char *ZestroOfflineTqxBinaryPath(int32_t buildType)
{
   VERIFY(buildType >= 0 && buildType < (int32_t)(sizeof kTqxNames / sizeof kTqxNames[0]));
   Dictionary *hostDefaults = Dictionary_Create();
   char *hostPath = HostPath_Get(kHostDefaultsPath);
   Dictionary_Load(hostDefaults, hostPath, NULL);
   free(hostPath);
   char *defaultLibdir = HostPath_Get(kDefaultLibdir);
   char *libdir = Dictionary_GetString(hostDefaults, defaultLibdir, "libdir");
   Dictionary_Free(hostDefaults);
   char *path = Str_SafeAsprintf(NULL, "%s/bin/norvane-%s", libdir != NULL ? libdir : "",
                                 kTqxNames[buildType]);
   free(libdir);
   free(defaultLibdir);
   return path;
}

bool ZestroOfflineFindTqxBinary(ZestroOffline *handle, int32_t *buildType, char **path,
                                ZestroResult *result)
{
   int32_t type = ZESTRO_OFFLINE_TQX_RELEASE;
   if (handle != NULL) {
      ZestroOfflineLockGuard guard(handle);
      ConfigOps *ops = &handle->configOps;
      char *choice = ops->GetChoice(ops, "default", kBuildTypeChoices, "tqx.buildType");
      type = BuildTypeOf(choice);
      free(choice);
   }
   if (buildType != NULL) {
      *buildType = type;
   }

   char *found = ZestroOfflineTqxBinaryPath(type);
   bool exists = File_Exists(found);
   if (!exists && type != ZESTRO_OFFLINE_TQX_RELEASE) {
      free(found);
      found = ZestroOfflineTqxBinaryPath(ZESTRO_OFFLINE_TQX_RELEASE);
      exists = File_Exists(found);
   }
   if (!exists) {
      Log("Cannot find TQX '%s'\n", found);
      Zestro_SetErrorMsg(result, MSGID(starttqx.missing.binary)
                         "Unable to find the TQX binary '%s'.", found);
      free(found);
      return false;
   }
   Log("Found tqx as %s\n", found);
   if (path != NULL) {
      *path = found;
   } else {
      free(found);
   }
   return true;
}

}  // extern "C"
