/*
 * The VM's field subtrees (see tqxFields.h).  Everything runs on the poll
 * loop's thread.
 */
#include "norvane-tqx/tqxFields.h"

#include <string.h>

#include <string>

#include "log/log.h"
#include "norvane-tqx/tqxDispatch.h"
#include "zestro/zestroFields.h"
#include "zestroOnline/zestroOnlineFieldTree.h"

namespace {

VmdbCtx *gCtx = nullptr;
std::string gVmPath;

/* One object's subtree inside the open transaction. */
int WriteObject(const ZestroOnlineObject *object)
{
   std::string path = gVmPath + "tqx/zestro/fields/" + object->name + "/";
   int rc = Vmdb_SetCurrentPath(gCtx, path.c_str());
   if (rc < 0) {
      return rc;
   }
   void *record = nullptr;
   ZestroResult result;
   Zestro_InitResult(&result);
   if (TqxDispatch_Record(object->name, &record, &result) && result.msgList == nullptr) {
      rc = ZestroOnlineVmdbWriteFields(gCtx, object->layout, record);
   } else {
      rc = Vmdb_Unset(gCtx, "_attached");
   }
   ZestroFields_Free(record);
   Zestro_ClearResult(&result);
   return rc;
}

bool Write(const ZestroOnlineObject *only)
{
   if (gCtx == nullptr) {
      return false;
   }
   /* Written after a change: the records follow it. */
   TqxDispatch_Stale();
   int rc = Vmdb_BeginTransaction(gCtx);
   for (uint32_t i = 0; rc >= 0 && i < ZestroOnlineObjectCount; i++) {
      if (only == nullptr || only == &ZestroOnlineObjects[i]) {
         rc = WriteObject(&ZestroOnlineObjects[i]);
      }
   }
   int end = Vmdb_EndTransaction(gCtx, rc >= 0);
   if (rc >= 0) {
      rc = end;
   }
   if (rc < 0) {
      Log("norvane-tqx: cannot write the fields of %s: %s\n",
          only != nullptr ? only->name : "the objects", Vmdb_Err2String(rc));
      return false;
   }
   return true;
}

}  // namespace

bool TqxFields_Init(VmdbDb *db, const char *vmPath)
{
   gVmPath = vmPath;
   int rc = Vmdb_AllocCtxAt(db, vmPath, &gCtx);
   if (rc < 0) {
      Log("norvane-tqx: cannot write the fields: %s\n", Vmdb_Err2String(rc));
      gCtx = nullptr;
      return false;
   }
   return Write(nullptr);
}

bool TqxFields_Write(const char *object)
{
   const ZestroOnlineObject *o = ZestroOnlineLookupObject(object);
   return o != nullptr && Write(o);
}

void TqxFields_Stop(void)
{
   Vmdb_FreeCtx(gCtx);
   gCtx = nullptr;
}
