// The VM's NVRAM file as the offline back ends open it.
#include <stdlib.h>

#include "file/file.h"
#include "log/log.h"
#include "zestroOffline/zestroCrypto.h"
#include "zestroOffline/zestroOffline.h"
#include "zestroOffline/zestroOfflineInt.h"

extern "C" {

KeySafeUserRing *ZestroOfflineNvramKey(void *clientData)
{
   ZestroOffline *handle = static_cast<ZestroOffline *>(clientData);
   MsgList *messages = NULL;
   KeySafeUserRing *ring = NULL;
   if (!Zestro_GetDataFileRing(&handle->configOps, &messages, NULL, &ring)) {
      Log("Cannot retrieve nvram encryption key.\n");
      ring = NULL;
   }
   MsgList_Log(messages);
   MsgList_Free(messages);
   return ring;
}

ObjLibError ZestroOfflineOpenNvram(ZestroOffline *handle, NvramMgr **nvram)
{
   ConfigOps *ops = &handle->configOps;
   char *file = ops->GetString(ops, "nvram", "nvram");
   char *path = file;
   if (!File_IsFullPath(file) && handle->path != NULL) {
      char *dir = NULL;
      File_GetPathName(handle->path, &dir, NULL);
      if (dir != NULL && dir[0] != '\0') {
         path = File_PathJoin(dir, file);
         free(file);
      }
      free(dir);
   }
   ObjLibError err = Nvrammgr_Open(path, handle->readOnly, ZestroOfflineNvramKey, NULL, handle,
                                   ops, nvram);
   free(path);
   return err;
}

}  // extern "C"
