/*
 * The Zestro layer over the host log (hostlog/hostlog.h): preparation for a
 * VM configuration, items with an immediate flush, and the clean-up with the
 * deletion callback.
 *
 * Invariant: a prepared host log is confined to the directory of its
 * configuration file, so whatever a host log file lists, the clean-up
 * deletes nothing outside the VM's own directory.
 */
#include "zestroOffline/zestroHostLog.h"

#include <errno.h>
#include <stdlib.h>

#include "disklib/diskLib.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/fileDir.h"
#include "file/file.h"
#include "log/log.h"
#include "objdesc/objDescLib.h"
#include "core/err.h"
#include "core/panic.h"
#include "uuid/uuid.h"

namespace {

/* The directory of the configuration file, as a full path; NULL when none. */
char *ConfigDirectory(const char *cfgPath)
{
   char *full = File_FullPath(cfgPath);
   if (full == NULL) {
      return NULL;
   }
   char *dir = NULL;
   File_GetPathName(full, &dir, NULL);
   free(full);
   return dir;
}

/* The host log file named by "migrate.hostlog"; NULL (with a warning) when
 * none is configured. */
char *ConfiguredHostLogPath(ConfigOps *ops, const char *cfgPath)
{
   char *name = ops->GetString(ops, NULL, "migrate.hostlog");
   if (name == NULL || name[0] == '\0') {
      Warning("%s: A host log has not been configured.\n", "Zestro_HostLogPrepare");
      free(name);
      return NULL;
   }
   if (File_IsFullPath(name)) {
      return name;
   }
   char *dir = ConfigDirectory(cfgPath);
   char *path = File_PathJoin(dir != NULL ? dir : ".", name);
   free(dir);
   free(name);
   return path;
}

bool ZestroHostLogFlush(Hostlog *hostLog, const char *cfgPath)
{
   if (Hostlog_Flush(hostLog)) {
      return true;
   }
   Warning("%s: Failed to flush the host log for '%s'\n", "ZestroHostLogFlush", cfgPath);
   return false;
}

bool ZestroHostLogCleanupCb(HostlogItemType type, const char *path, void *clientData)
{
   static const char fn[] = "ZestroHostLogCleanupCb";
   (void)clientData;
   Log("%s: Attempting to delete %s type (%d).\n", fn, path, (int)type);
   switch (type) {
   case HOSTLOG_ITEM_FILE: {
      if (ObjDescLib_IsDescriptor(path)) {
         /* The descriptor goes with the object it stands for. */
         ObjLibError oerr = ObjDescLib_Unlink(path, false);
         if (oerr != OBJLIB_SUCCESS) {
            Warning("%s: Failed to unlink object '%s': %s.", fn, path, ObjLib_Err2String(oerr));
            return false;
         }
         return true;
      }
      int error = File_UnlinkIfExists(path);
      if (error != 0) {
         Warning("%s: Failed to unlink '%s': %s.\n", fn, path, Err_Errno2String(error));
         return false;
      }
      return true;
   }
   case HOSTLOG_ITEM_DIR:
      if (FileDir_RemoveTreePath(path) != FILEIO_SUCCESS) {
         Warning("%s: Failed to delete directory '%s': %s.\n", fn, path, Err_ErrString());
      }
      return true;
   case HOSTLOG_ITEM_DISK: {
      DiskLibError err = DiskLib_Unlink(path, NULL);
      if (DISKLIB_FAILED(err)) {
         Warning("%s: DiskLib unlink failed for '%s': %s.\n", fn, path, DiskLib_Err2String(err));
         return false;
      }
      return true;
   }
   default:
      NOT_REACHED();
   }
}

}  // namespace

extern "C" {

bool Zestro_HostLogPrepare(ConfigOps *ops, const char *cfgPath, bool useConfigured,
                           Hostlog **hostLog)
{
   char *path = NULL;
   if (useConfigured) {
      path = ConfiguredHostLogPath(ops, cfgPath);
      if (path == NULL) {
         return false;
      }
   }
   char *uuid = UUID_GetHostUUID();
   if (uuid == NULL) {
      Warning("%s: Failed to get host UUID.\n", "Zestro_HostLogPrepare");
      free(path);
      return false;
   }
   Hostlog *created = Hostlog_Create(path, uuid, HOSTLOG_TOFROM_TO, HOSTLOG_OPTYPE_NONE);
   VERIFY(created != NULL);
   free(uuid);
   free(path);

   char *dir = ConfigDirectory(cfgPath);
   if (dir == NULL || !Hostlog_SetVMDirectory(created, dir)) {
      Warning("%s: No directory for the configuration '%s'.\n", "Zestro_HostLogPrepare",
              cfgPath);
      free(dir);
      Hostlog_Free(created);
      return false;
   }
   free(dir);
   *hostLog = created;
   return true;
}

bool Zestro_HostLogAdd(Hostlog *hostLog, const char *cfgPath, const char *path,
                       HostlogItemType type, bool success, bool flush)
{
   if (!Hostlog_AddCleanupItem(hostLog, type, success, path)) {
      Warning("%s: Failed to add '%s' to the host log for '%s'\n", "Zestro_HostLogAdd", path,
              cfgPath);
      return false;
   }
   return !flush || ZestroHostLogFlush(hostLog, cfgPath);
}

bool Zestro_HostLogAddRename(Hostlog *hostLog, const char *cfgPath, const char *oldPath,
                             const char *newPath, HostlogItemType type)
{
   return Zestro_HostLogAdd(hostLog, cfgPath, oldPath, type, true, false) &&
          Zestro_HostLogAdd(hostLog, cfgPath, newPath, type, false, false) &&
          ZestroHostLogFlush(hostLog, cfgPath);
}

void Zestro_HostLogCleanup(const char *cfgPath, bool success, Hostlog **hostLog)
{
   static const char fn[] = "Zestro_HostLogCleanup";
   if (*hostLog == NULL) {
      return;
   }
   Log("%s: Cleanup on operation %s.\n", fn, success ? "success" : "failure");
   Hostlog_Dump(*hostLog, fn);
   if (!Hostlog_ExecuteCleanup(*hostLog, success, false, ZestroHostLogCleanupCb, NULL)) {
      Warning("%s: Failure to cleanup host log for '%s'\n", fn, cfgPath);
   }
   Hostlog_Free(*hostLog);
   *hostLog = NULL;
}

}  // extern "C"
