/*
 * The VM's field subtrees (see tqxFields.h).  Everything runs on the poll
 * loop's thread.
 */
#include "norvane-tqx/tqxFields.h"

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "log/log.h"
#include "norvane-tqx/tqxDispatch.h"
#include "zestro/zestroFields.h"
#include "zestroOnline/zestroOnlineFieldTree.h"

namespace {

VmdbCtx *gCtx = nullptr;
std::string gVmPath;

/* Per object, the record its subtree holds as this process last wrote it:
 * after a change only the fields that differ from it are written again, so
 * a method that moves one counter does not rewrite the whole subtree. */
std::map<const ZestroOnlineObject *, void *> gWritten;

void Forget(const ZestroOnlineObject *object)
{
   auto it = gWritten.find(object);
   if (it != gWritten.end()) {
      ZestroFields_Free(it->second);
      gWritten.erase(it);
   }
}

void ForgetAll()
{
   for (auto &w : gWritten) {
      ZestroFields_Free(w.second);
   }
   gWritten.clear();
}


bool SameRecord(const ZestroOnlineRecordLayout *layout, const char *a, const char *b);

/* One value of field f at a and at b. */
bool SameValue(const ZestroOnlineFieldLayout &f, const char *a, const char *b)
{
   switch (f.kind) {
   case ZESTRO_ONLINE_KIND_STRING: {
      const char *x, *y;
      memcpy(&x, a, sizeof x);
      memcpy(&y, b, sizeof y);
      return x == nullptr || y == nullptr ? x == y : strcmp(x, y) == 0;
   }
   case ZESTRO_ONLINE_KIND_BYTES: {
      ZestroBinary x, y;
      memcpy(&x, a, sizeof x);
      memcpy(&y, b, sizeof y);
      if (x.data == nullptr || y.data == nullptr) {
         return x.data == y.data && x.length == y.length;
      }
      return x.length == y.length && memcmp(x.data, y.data, x.length) == 0;
   }
   case ZESTRO_ONLINE_KIND_RECORD:
      return f.record != nullptr && SameRecord(f.record, a, b);
   case ZESTRO_ONLINE_KIND_MSGLIST: {
      const void *x, *y;
      memcpy(&x, a, sizeof x);
      memcpy(&y, b, sizeof y);
      return x == nullptr && y == nullptr;
   }
   default:
      return memcmp(a, b, ZestroOnlineFieldElementSize(&f)) == 0;
   }
}

/* Field f of the records a and b, as the tree would hold it.  A message
 * list, or an array of records, that is not empty is always written again:
 * a client's mount clears such subtrees of an earlier run behind this
 * process. */
bool SameField(const ZestroOnlineFieldLayout &f, const char *a, const char *b)
{
   if (!f.repeated) {
      return SameValue(f, a + f.offset, b + f.offset);
   }
   uint64_t n, m;
   memcpy(&n, a + f.countOffset, sizeof n);
   memcpy(&m, b + f.countOffset, sizeof m);
   if (f.kind == ZESTRO_ONLINE_KIND_RECORD || f.kind == ZESTRO_ONLINE_KIND_MSGLIST) {
      return n == 0 && m == 0;
   }
   const char *x, *y;
   memcpy(&x, a + f.offset, sizeof x);
   memcpy(&y, b + f.offset, sizeof y);
   if (n != m || (x == nullptr) != (y == nullptr)) {
      return false;
   }
   size_t size = ZestroOnlineFieldElementSize(&f);
   for (uint64_t k = 0; x != nullptr && k < n; k++) {
      if (!SameValue(f, x + k * size, y + k * size)) {
         return false;
      }
   }
   return true;
}

bool SameRecord(const ZestroOnlineRecordLayout *layout, const char *a, const char *b)
{
   for (uint32_t i = 0; i < layout->numFields; i++) {
      if (!SameField(layout->fields[i], a, b)) {
         return false;
      }
   }
   return true;
}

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
      const ZestroOnlineRecordLayout *layout = object->layout;
      auto written = gWritten.find(object);
      if (written == gWritten.end()) {
         rc = ZestroOnlineVmdbWriteFields(gCtx, layout, record);
      } else {
         std::vector<ZestroOnlineFieldLayout> changed;
         for (uint32_t i = 0; i < layout->numFields; i++) {
            if (!SameField(layout->fields[i], static_cast<const char *>(record),
                           static_cast<const char *>(written->second))) {
               changed.push_back(layout->fields[i]);
            }
         }
         ZestroOnlineRecordLayout part = *layout;
         part.numFields = (uint32_t)changed.size();
         part.fields = changed.data();
         rc = ZestroOnlineVmdbWriteFields(gCtx, &part, record);
      }
      Forget(object);
      if (rc >= 0) {
         gWritten[object] = record;
         record = nullptr;
      }
   } else {
      Forget(object);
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
   if (only != nullptr && rc >= 0) {
      rc = WriteObject(only);
   }
   if (only == nullptr) {
      ZestroOnlineTablesFilled();   /* the object table is read directly below */
   }
   for (uint32_t i = 0; only == nullptr && rc >= 0 && i < ZestroOnlineObjectCount; i++) {
      rc = WriteObject(&ZestroOnlineObjects[i]);
   }
   int end = Vmdb_EndTransaction(gCtx, rc >= 0);
   if (rc >= 0) {
      rc = end;
   }
   if (rc < 0) {
      ForgetAll();   // the tree holds what it held before
      Log("norvane-tqx: cannot write the fields of %s: %s\n",
          only != nullptr ? only->name : "the objects", Vmdb_Err2String(rc));
      return false;
   }
   return true;
}

}  // namespace

bool TqxFields_Init(VmdbDb *db, const char *vmPath)
{
   ForgetAll();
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

bool TqxFields_WriteAll(void)
{
   return Write(nullptr);
}

void TqxFields_Stop(void)
{
   ForgetAll();
   Vmdb_FreeCtx(gCtx);
   gCtx = nullptr;
}
