/*
 * Field records in the VM's tree (see zestroOnlineFieldTree.h): the copy and
 * the writer over the generated record layouts, and the tree road's field
 * queries and change registrations.
 *
 * The copy composes each node's path relative to the object's subtree in a
 * stack buffer rather than moving the context's current path into every
 * element: the reads are the same, the current path never moves (but for a
 * message list, which the tree reads from the current path), and a copy
 * costs little more than the plain reads of its nodes.
 */
#include "zestroOnline/zestroOnlineFieldTree.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <list>

#include "lock/userlock.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "log/log.h"
#include "text/msgfmt.h"
#include "core/safeAlloc.h"
#include "zestro/zestroFields.h"
#include "zestroTransport/zestroRecordAt.h"

namespace {

using zestrocodec::At;

/* A node's path relative to the current path, in a fixed buffer. */
struct Path {
   char text[VMDB_PATH_SIZE];
   size_t length = 0;
   Path() { text[0] = '\0'; }
   /* FALSE when the result would not fit.  Composed by hand: a query
    * builds a path for every node it reads, and printf's machinery cost
    * more than the read of the node. */
   bool Join(const Path &base, const char *name, const char *suffix = "")
   {
      Reset();
      return Append(base.text, base.length) && Append(name, strlen(name)) &&
             Append(suffix, strlen(suffix));
   }
   bool Element(const Path &array, uint32_t i, const char *suffix)
   {
      char digits[16];
      size_t n = 0;
      do {
         digits[n++] = (char)('0' + i % 10);
         i /= 10;
      } while (i != 0);
      char index[20] = {'/', '#'};
      for (size_t k = 0; k < n; k++) {
         index[2 + k] = digits[n - 1 - k];
      }
      Reset();
      return Append(array.text, array.length) && Append(index, n + 2) &&
             Append("/val", 4) && Append(suffix, strlen(suffix));
   }

private:
   void Reset()
   {
      length = 0;
      text[0] = '\0';
   }
   bool Append(const char *part, size_t n)
   {
      if (length + n >= sizeof text) {
         return false;   // text still ends at length
      }
      memcpy(text + length, part, n);
      length += n;
      text[length] = '\0';
      return true;
   }
};


int ReadRecord(VmdbCtx *ctx, const ZestroOnlineRecordLayout *layout, void *record,
               const Path &prefix);

/* The message list of the node at prefix (the current path moves there and
 * back: the tree reads a list from the current path). */
int ReadMsgList(VmdbCtx *ctx, const Path &prefix, MsgList **list)
{
   if (prefix.length == 0) {
      return VmdbUtil_AllocGetMsgList(ctx, list);
   }
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   int ret = Vmdb_SetCurrentPath(ctx, prefix.text);
   if (ret >= 0) {
      ret = VmdbUtil_AllocGetMsgList(ctx, list);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return ret;
}

/* One value at path into dst (a member or an element). */
int ReadValue(VmdbCtx *ctx, const ZestroOnlineFieldLayout &f, const Path &path, void *dst)
{
   switch (f.kind) {
   case ZESTRO_ONLINE_KIND_BOOL: {
      bool v = false;
      int ret = Vmdb_GetBool(ctx, path.text, &v);
      At<bool>(dst, 0) = v;
      return ret;
   }
   case ZESTRO_ONLINE_KIND_INT32:
      return Vmdb_GetInt(ctx, path.text, &At<int32_t>(dst, 0));
   case ZESTRO_ONLINE_KIND_INT64:
      return Vmdb_GetInt64(ctx, path.text, &At<int64_t>(dst, 0));
   case ZESTRO_ONLINE_KIND_DOUBLE: {
      int64_t bits = 0;
      int ret = Vmdb_GetInt64(ctx, path.text, &bits);
      memcpy(dst, &bits, sizeof bits);   // the tree holds the bit pattern
      return ret;
   }
   case ZESTRO_ONLINE_KIND_STRING:
      return ZestroOnlineVmdbGetString(ctx, path.text, &At<char *>(dst, 0));
   case ZESTRO_ONLINE_KIND_BYTES:
      return ZestroOnlineVmdbGetBinary(ctx, path.text, &At<ZestroBinary>(dst, 0));
   case ZESTRO_ONLINE_KIND_RECORD: {
      Path inner;
      if (!inner.Join(path, "/")) {
         return VMDB_E_BADPATH;
      }
      return ReadRecord(ctx, f.record, dst, inner);
   }
   default:
      return VMDB_E_BADTYPE;
   }
}

/* The elements of the array at path: the count first, bounded and
 * overflow-checked (the peer's tree says how many), then each in place. */
int ReadArray(VmdbCtx *ctx, const ZestroOnlineFieldLayout &f, const Path &path, void **array,
              uint64_t *count)
{
   *array = nullptr;
   *count = 0;
   Path counted;
   if (!counted.Join(path, "/#")) {
      return VMDB_E_BADPATH;
   }
   uint32_t n = 0;
   int ret = Vmdb_GetNumChildren(ctx, counted.text, &n);
   if (ret < 0 || n == 0) {
      return ret;
   }
   size_t size = ZestroOnlineFieldElementSize(&f);
   if (n > ZESTRO_ONLINE_VMDB_MAX_ELEMENTS || (size_t)n > SIZE_MAX / size) {
      return VMDB_E_NOMEM;
   }
   char *block = static_cast<char *>(calloc(n, size));
   if (block == nullptr) {
      return VMDB_E_NOMEM;
   }
   *array = block;
   *count = n;   // the free routine frees what was read of a failed copy
   /* A record element keeps the path's trailing slash for its members. */
   const char *suffix = f.kind == ZESTRO_ONLINE_KIND_RECORD ? "/" : "";
   for (uint32_t i = 0; i < n; i++) {
      Path element;
      if (!element.Element(path, i, suffix)) {
         return VMDB_E_BADPATH;
      }
      if (f.kind == ZESTRO_ONLINE_KIND_RECORD) {
         ret = ReadRecord(ctx, f.record, block + (size_t)i * size, element);
      } else {
         ret = ReadValue(ctx, f, element, block + (size_t)i * size);
      }
      if (ret < 0) {
         return ret;
      }
   }
   return ret;
}

int ReadRecord(VmdbCtx *ctx, const ZestroOnlineRecordLayout *layout, void *record,
               const Path &prefix)
{
   int ret = VMDB_S_OK;
   for (uint32_t i = 0; i < layout->numFields; i++) {
      const ZestroOnlineFieldLayout &f = layout->fields[i];
      void *dst = static_cast<char *>(record) + f.offset;
      if (f.kind == ZESTRO_ONLINE_KIND_MSGLIST) {
         ret = ReadMsgList(ctx, prefix, &At<MsgList *>(dst, 0));
      } else {
         Path path;
         if (!path.Join(prefix, f.name)) {
            return VMDB_E_BADPATH;
         }
         if (f.repeated) {
            ret = ReadArray(ctx, f, path, &At<void *>(dst, 0), &At<uint64_t>(record, f.countOffset));
         } else if (f.kind == ZESTRO_ONLINE_KIND_BYTES) {
            ZestroBinary bin = {nullptr, 0};
            ret = ZestroOnlineVmdbGetBinary(ctx, path.text, &bin);
            At<uint8_t *>(dst, 0) = bin.data;
            At<uint64_t>(record, f.countOffset) = bin.length;
         } else {
            ret = ReadValue(ctx, f, path, dst);
         }
      }
      if (ret < 0) {
         return ret;
      }
   }
   return ret;
}

int ValueArray(VmdbCtx *ctx, const char *name, uint8_t kind, void **array, uint64_t *count)
{
   ZestroOnlineFieldLayout f = {0, kind, true, 0, 0, nullptr, name};
   Path path;
   if (!path.Join(Path(), name)) {
      return VMDB_E_BADPATH;
   }
   return ReadArray(ctx, f, path, array, count);
}

/* ---- The writer ---- */

int WriteRecord(VmdbCtx *ctx, const ZestroOnlineRecordLayout *layout, const void *record,
                const Path &prefix);

int WriteValue(VmdbCtx *ctx, const ZestroOnlineFieldLayout &f, const Path &path,
               const void *src)
{
   switch (f.kind) {
   case ZESTRO_ONLINE_KIND_BOOL:
      return Vmdb_SetBool(ctx, path.text, At<bool>(src, 0));
   case ZESTRO_ONLINE_KIND_INT32:
      return Vmdb_SetInt(ctx, path.text, At<int32_t>(src, 0));
   case ZESTRO_ONLINE_KIND_INT64:
      return Vmdb_SetInt64(ctx, path.text, At<int64_t>(src, 0));
   case ZESTRO_ONLINE_KIND_DOUBLE: {
      int64_t bits;
      memcpy(&bits, src, sizeof bits);
      return Vmdb_SetInt64(ctx, path.text, bits);
   }
   case ZESTRO_ONLINE_KIND_STRING:
      return ZestroOnlineVmdbSetString(ctx, path.text, At<char *>(src, 0));
   case ZESTRO_ONLINE_KIND_BYTES: {
      const ZestroBinary &bin = At<ZestroBinary>(src, 0);
      if (bin.data == nullptr || bin.length > UINT32_MAX) {
         return Vmdb_Unset(ctx, path.text);
      }
      return Vmdb_SetBinary(ctx, path.text, bin.data, (uint32_t)bin.length);
   }
   case ZESTRO_ONLINE_KIND_RECORD: {
      Path inner;
      if (!inner.Join(path, "/")) {
         return VMDB_E_BADPATH;
      }
      return WriteRecord(ctx, f.record, src, inner);
   }
   default:
      return VMDB_E_BADTYPE;
   }
}

int WriteMsgList(VmdbCtx *ctx, const Path &prefix, const MsgList *list)
{
   Path node;
   if (!node.Join(prefix, "msgList")) {
      return VMDB_E_BADPATH;
   }
   int ret = Vmdb_Unset(ctx, node.text);
   if (ret < 0 || list == nullptr) {
      return ret;
   }
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   if (prefix.length != 0) {
      ret = Vmdb_SetCurrentPath(ctx, prefix.text);
   }
   if (ret >= 0) {
      ret = ZestroOnlineVmdbSetMsgList(ctx, list);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return ret;
}

int WriteRecord(VmdbCtx *ctx, const ZestroOnlineRecordLayout *layout, const void *record,
                const Path &prefix)
{
   int ret = VMDB_S_OK;
   for (uint32_t i = 0; ret >= 0 && i < layout->numFields; i++) {
      const ZestroOnlineFieldLayout &f = layout->fields[i];
      const void *src = static_cast<const char *>(record) + f.offset;
      if (f.kind == ZESTRO_ONLINE_KIND_MSGLIST) {
         ret = WriteMsgList(ctx, prefix, At<MsgList *>(src, 0));
         continue;
      }
      Path path;
      if (!path.Join(prefix, f.name)) {
         return VMDB_E_BADPATH;
      }
      if (!f.repeated) {
         ret = WriteValue(ctx, f, path, src);
         continue;
      }
      /* An array is replaced whole. */
      ret = Vmdb_Unset(ctx, path.text);
      const char *block = At<const char *>(src, 0);
      uint64_t n = At<uint64_t>(record, f.countOffset);
      size_t size = ZestroOnlineFieldElementSize(&f);
      const char *suffix = f.kind == ZESTRO_ONLINE_KIND_RECORD ? "/" : "";
      for (uint64_t k = 0; ret >= 0 && block != nullptr && k < n; k++) {
         Path element;
         if (k > UINT32_MAX || !element.Element(path, (uint32_t)k, suffix)) {
            return VMDB_E_BADPATH;
         }
         if (f.kind == ZESTRO_ONLINE_KIND_RECORD) {
            ret = WriteRecord(ctx, f.record, block + k * size, element);
         } else {
            ret = WriteValue(ctx, f, element, block + k * size);
         }
      }
   }
   return ret;
}

/* A resolved path (at most VMDB_PATH_MAX characters) into a record's buffer. */
void CopyPath(char (&to)[VMDB_PATH_SIZE], const char *from)
{
   size_t n = strnlen(from, VMDB_PATH_MAX);
   memcpy(to, from, n);
   to[n] = '\0';
}

/* ---- Registrations waiting for a change, of every handle ---- */

struct Waiting {
   MXUserExclLock *lock = MXUser_CreateExclLock("zestroOnlineFieldWatchLock", 0xf0004430);
   std::list<ZestroOnlineFieldRegistration *> list;
};

Waiting &Registrations()
{
   static Waiting *waiting = new Waiting;   // outlives every handle
   return *waiting;
}

/* Unwatching answers whether the registration was still waiting: the
 * disconnect may have taken it already. */
bool Watch(ZestroOnlineFieldRegistration *r, bool add)
{
   Waiting &w = Registrations();
   MXUser_AcquireExclLock(w.lock);
   bool found = true;
   if (add) {
      w.list.push_back(r);
   } else {
      size_t before = w.list.size();
      w.list.remove(r);
      found = w.list.size() != before;
   }
   MXUser_ReleaseExclLock(w.lock);
   return found;
}

void Finish(ZestroCallback callback, void *clientData, ZestroResult *result)
{
   if (callback != nullptr) {
      callback(clientData, result);
   }
}

/* Steps 3 to 6 of both bodies: a fresh context at the object's field
 * subtree with "_attached" tested.  FALSE with the result set (the lock
 * is still held). */
bool Position(ZestroOnline *handle, const char *name, VmdbCtx **fresh, char *fieldPath,
              ZestroResult *result, const char *fn)
{
   const char *vmPath = nullptr;
   VmdbCtx *listener = ZestroOnlineGetListenerCtx(handle, &vmPath);
   if (listener == nullptr) {
      /* A bare tree context: its commands context serves as the base. */
      listener = ZestroOnlineGetCmdCtx(handle, &vmPath);
   }
   int ret = listener == nullptr ? VMDB_E_PIPEBROKEN : Vmdb_CloneCtx(listener, 0, fresh);
   char relative[VMDB_PATH_SIZE];
   if (ret >= 0 && snprintf(relative, sizeof relative, "tqx/zestro/fields/%s/", name) >=
                      (int)sizeof relative) {
      ret = VMDB_E_BADPATH;
   }
   if (ret >= 0) {
      ret = VmdbUtil_GetAbsPath(vmPath, relative, fieldPath);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(*fresh, fieldPath);
   }
   if (ret >= 0) {
      ret = Vmdb_Exists(*fresh, "_attached");
      if (ret == VMDB_S_FALSE) {
         Zestro_ErrorDeviceNotAvailable(result, name);
         return false;
      }
   }
   if (ret < 0) {
      Log("%s Failed: %s\n", fn, Vmdb_Err2String(ret));
      Zestro_ErrorTransportVmdb(result, ret);
      return false;
   }
   return true;
}

/* Step 8 of the one-shot body: a change registration on the listener
 * context; the code of its failure. */
int Register(ZestroOnline *handle, ZestroCallback callback, void *clientData,
             const char *fieldPath, ZestroOnlineTreeReply fieldCb)
{
   const char *vmPath = nullptr;
   VmdbCtx *listener = ZestroOnlineGetListenerCtx(handle, &vmPath);
   if (listener == nullptr) {
      return VMDB_E_PIPEBROKEN;
   }
   int ret = Vmdb_SetCurrentPath(listener, vmPath);
   if (ret < 0) {
      return ret;
   }
   auto *r = static_cast<ZestroOnlineFieldRegistration *>(
      ZestroOnlineNewRequest(sizeof(ZestroOnlineFieldRegistration), handle, fieldCb, clientData));
   r->head.callback = callback;
   r->oneShot = 1;
   r->out = nullptr;
   CopyPath(r->fieldPath, fieldPath);
   /* Flag 1: every change below the path, not only at it. */
   ret = Vmdb_AddCallback(listener, r->fieldPath, 1, r);
   if (ret < 0) {
      ZestroOnline_Release(r->head.handle);
      free(r);
      return ret;
   }
   Watch(r, true);
   return ret;
}

}  // namespace

extern "C" {

size_t ZestroOnlineFieldElementSize(const ZestroOnlineFieldLayout *f)
{
   switch (f->kind) {
   case ZESTRO_ONLINE_KIND_BOOL:
      return sizeof(bool);
   case ZESTRO_ONLINE_KIND_INT32:
      return sizeof(int32_t);
   case ZESTRO_ONLINE_KIND_BYTES:
      return sizeof(ZestroBinary);
   case ZESTRO_ONLINE_KIND_RECORD:
      return f->record->size;
   default:
      return 8;   // int64, double, char *
   }
}

int ZestroOnlineVmdbCopyFields(VmdbCtx *ctx, const ZestroOnlineRecordLayout *layout, void **out)
{
   void *record = Util_SafeCalloc(1, layout->size);
   *static_cast<ZestroFieldsDestroyFn *>(record) = layout->destroy;
   int ret = Vmdb_LockDb(ctx);
   if (ret >= 0) {
      ret = ReadRecord(ctx, layout, record, Path());
   }
   if (!Vmdb_IsDbUnlocked(ctx)) {
      Vmdb_UnlockDb(ctx);
   }
   if (ret < 0) {
      Log("%s Failed: %s\n", "VmdbCopy", Vmdb_Err2String(ret));
      ZestroFields_Free(record);
      return ret;
   }
   *out = record;
   return ret;
}

int ZestroOnlineVmdbGetStringArray(VmdbCtx *ctx, const char *name, char ***array,
                                   uint64_t *count)
{
   return ValueArray(ctx, name, ZESTRO_ONLINE_KIND_STRING, reinterpret_cast<void **>(array),
                     count);
}

int ZestroOnlineVmdbGetU32Array(VmdbCtx *ctx, const char *name, int32_t **array,
                                uint64_t *count)
{
   return ValueArray(ctx, name, ZESTRO_ONLINE_KIND_INT32, reinterpret_cast<void **>(array),
                     count);
}

int ZestroOnlineVmdbGetInt64Array(VmdbCtx *ctx, const char *name, int64_t **array,
                                  uint64_t *count)
{
   return ValueArray(ctx, name, ZESTRO_ONLINE_KIND_INT64, reinterpret_cast<void **>(array),
                     count);
}

int ZestroOnlineVmdbWriteFields(VmdbCtx *ctx, const ZestroOnlineRecordLayout *layout,
                                const void *record)
{
   int ret = Vmdb_SetBool(ctx, "_attached", true);
   if (ret >= 0) {
      ret = WriteRecord(ctx, layout, record, Path());
   }
   return ret;
}

int ZestroOnlineVmdbSetMsgList(VmdbCtx *ctx, const MsgList *msgs)
{
   int rc = 0;
   int position = 0;
   for (const MsgList *m = msgs; rc >= 0 && m != nullptr; m = m->next, position++) {
      char element[VMDB_PATH_SIZE];
      rc = Vmdb_NewArrayIndex(ctx, "msgList/#", element);
      Path at;
      Path key;
      if (rc >= 0 && !at.Join(Path(), element)) {
         rc = VMDB_E_BADPATH;
      }
      if (rc >= 0) {
         rc = key.Join(at, "position") ? Vmdb_SetInt(ctx, key.text, position) : VMDB_E_BADPATH;
      }
      if (rc >= 0) {
         rc = key.Join(at, "msgid") ? Vmdb_Set(ctx, key.text, m->id != nullptr ? m->id : "")
                                    : VMDB_E_BADPATH;
      }
      if (rc >= 0) {
         rc = key.Join(at, "format")
                 ? Vmdb_Set(ctx, key.text, m->format != nullptr ? m->format : "")
                 : VMDB_E_BADPATH;
      }
      if (rc >= 0) {
         rc = key.Join(at, "numArgs") ? Vmdb_SetInt(ctx, key.text, m->numArgs) : VMDB_E_BADPATH;
      }
      for (int i = 0; rc >= 0 && i < m->numArgs; i++) {
         const MsgFmtArg &a = m->args[i];
         char arg[VMDB_PATH_SIZE];
         Path list;
         if (!list.Join(at, "argList/#")) {
            rc = VMDB_E_BADPATH;
            break;
         }
         rc = Vmdb_NewArrayIndex(ctx, list.text, arg);
         Path ap;
         if (rc >= 0 && !ap.Join(Path(), arg)) {
            rc = VMDB_E_BADPATH;
         }
         int64_t integer = a.v.signed64;
         if (a.type == MSGFMT_ARG_INT32 || a.type == MSGFMT_ARG_PTR32) {
            integer = a.v.signed32;
         } else if (a.type == MSGFMT_ARG_ERRNO) {
            integer = a.e.number;
         }
         const char *type = "int64";
         switch (a.type) {
         case MSGFMT_ARG_INT32:
            type = "int32";
            break;
         case MSGFMT_ARG_PTR32:
            type = "ptr32";
            break;
         case MSGFMT_ARG_PTR64:
            type = "ptr64";
            break;
         case MSGFMT_ARG_FLOAT64:
            type = "float64";
            break;
         case MSGFMT_ARG_STRING8:
            type = "string8";
            break;
         case MSGFMT_ARG_ERRNO:
            type = "errno";
            break;
         default:
            break;
         }
         if (rc >= 0) {
            rc = key.Join(ap, "index") ? Vmdb_SetInt(ctx, key.text, i) : VMDB_E_BADPATH;
         }
         if (rc >= 0) {
            rc = key.Join(ap, "argType") ? Vmdb_Set(ctx, key.text, type) : VMDB_E_BADPATH;
         }
         if (rc >= 0) {
            rc = key.Join(ap, "integer") ? Vmdb_SetInt64(ctx, key.text, integer) : VMDB_E_BADPATH;
         }
         if (rc >= 0 && (a.type == MSGFMT_ARG_STRING8 || a.type == MSGFMT_ARG_ERRNO)) {
            rc = key.Join(ap, "string")
                    ? Vmdb_Set(ctx, key.text, a.v.string8 != nullptr ? a.v.string8 : "")
                    : VMDB_E_BADPATH;
         }
      }
   }
   return rc;
}

void ZestroOnlineFieldCbRun(ZestroOnlineFieldRegistration *registration,
                            const ZestroResult *result, VmdbCtx *ctx, ZestroOnlineVmdbCopyFn copy)
{
   ZestroResult own;
   Zestro_InitResult(&own);
   const ZestroResult *reported = result;
   if (ctx != nullptr && registration->out != nullptr) {
      int ret = Vmdb_SetCurrentPath(ctx, registration->fieldPath);
      if (ret >= 0) {
         ret = copy(ctx, registration->out);
      }
      if (ret < 0) {
         Log("%s Failed: %s\n", "FieldCb", Vmdb_Err2String(ret));
         Zestro_ErrorTransportVmdb(&own, ret);
         reported = &own;
      }
   }
   ZestroCallback callback = registration->head.callback;
   void *clientData = registration->head.clientData;
   if (registration->oneShot) {
      if (!Watch(registration, false)) {
         Zestro_ClearResult(&own);
         return;   // the disconnect fires and frees it
      }
      ZestroOnlineUnregisterAndFree(registration);
   }
   if (callback != nullptr) {
      callback(clientData, reported);
   }
   Zestro_ClearResult(&own);
}

void ZestroOnlineQueryVmdbRun(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                              void **out, const char *name, ZestroOnlineVmdbCopyFn copy,
                              ZestroOnlineTreeReply fieldCb)
{
   const char *fn = "ZestroOnlineQueryVmdbImpl";
   ZestroResult result;
   Zestro_InitResult(&result);
   MXUserRecLock *lock = ZestroOnlineGetLock(handle);
   MXUser_AcquireRecLock(lock);
   VmdbCtx *fresh = nullptr;
   char fieldPath[VMDB_PATH_SIZE + 2];
   bool registered = false;
   if (Position(handle, name, &fresh, fieldPath, &result, fn)) {
      int ret;
      if (out != nullptr) {
         ret = copy(fresh, out);
      } else {
         ret = Register(handle, callback, clientData, fieldPath, fieldCb);
         registered = ret >= 0;
      }
      if (ret < 0) {
         Log("%s Failed: %s\n", fn, Vmdb_Err2String(ret));
         Zestro_ErrorTransportVmdb(&result, ret);
      }
   }
   MXUser_ReleaseRecLock(lock);
   if (!registered) {
      Finish(callback, clientData, &result);
   }
   Vmdb_FreeCtx(fresh);
   Zestro_ClearResult(&result);
}

void ZestroOnlineQueryVmdbDemandRun(ZestroOnline *handle, ZestroCallback callback,
                                    void *clientData, void **out, const char *name,
                                    ZestroOnlineVmdbCopyFn copy, ZestroOnlineTreeReply fieldCb)
{
   if (out == nullptr) {
      ZestroOnlineQueryVmdbRun(handle, callback, clientData, out, name, copy, fieldCb);
      return;
   }
   const char *fn = "ZestroOnlineQueryVmdbDemandImpl";
   ZestroResult result;
   Zestro_InitResult(&result);
   MXUserRecLock *lock = ZestroOnlineGetLock(handle);
   MXUser_AcquireRecLock(lock);
   VmdbCtx *fresh = nullptr;
   char fieldPath[VMDB_PATH_SIZE + 2];
   if (!Position(handle, name, &fresh, fieldPath, &result, fn)) {
      MXUser_ReleaseRecLock(lock);
      Finish(callback, clientData, &result);
      Vmdb_FreeCtx(fresh);
      Zestro_ClearResult(&result);
      return;
   }
   auto *r = static_cast<ZestroOnlineFieldRegistration *>(
      ZestroOnlineNewRequest(sizeof(ZestroOnlineFieldRegistration), handle, fieldCb, clientData));
   r->head.callback = callback;
   r->head.element = r->cmdPath;
   r->out = out;
   CopyPath(r->fieldPath, fieldPath);
   const char *vmPath = nullptr;
   VmdbCtx *cmd = ZestroOnlineGetCmdCtx(handle, &vmPath);
   int ret = VMDB_S_OK;
   if (cmd == nullptr || !ZestroOnline_IsConnected(handle)) {
      ret = VMDB_E_PIPEBROKEN;
   }
   bool began = false;
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(cmd, vmPath);
   }
   if (ret >= 0) {
      ret = Vmdb_BeginTransaction(cmd);
      began = ret >= 0;
   }
   if (ret >= 0) {
      ret = Vmdb_NewArrayIndex(cmd, "tqx/zestro/cmd/##/", r->cmdPath);
   }
   if (ret >= 0) {
      ret = Vmdb_GetRealPath(cmd, r->cmdPath, r->cmdPath);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(cmd, r->cmdPath);
   }
   if (ret >= 0) {
      char op[VMDB_PATH_SIZE];
      snprintf(op, sizeof op, "%s_Query", name);
      ret = Vmdb_Set(cmd, "op", op);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(cmd, r->cmdPath);
   }
   if (ret >= 0) {
      ret = Vmdb_Set(cmd, "status", "inProgress");
   }
   if (ret >= 0) {
      ret = Vmdb_AddCallback(cmd, "status/", 10, r);
   }
   if (ret >= 0) {
      ret = Vmdb_EndTransaction(cmd, true);
      began = false;
   }
   if (ret >= 0) {
      ZestroOnlineTrackCommand(&r->head, true);
      MXUser_ReleaseRecLock(lock);
      Vmdb_FreeCtx(fresh);
      Zestro_ClearResult(&result);
      return;
   }
   if (began) {
      if (r->cmdPath[0] != '\0') {
         Vmdb_SetCurrentPath(cmd, r->cmdPath);
         Vmdb_RemoveCallback(cmd, "status/", r);
      }
      Vmdb_EndTransaction(cmd, false);
   }
   MXUser_ReleaseRecLock(lock);
   Warning("%s Failed: %s\n", fn, Vmdb_Err2String(ret));
   ZestroResult failed;
   Zestro_InitResult(&failed);
   Zestro_ErrorTransportVmdb(&failed, ret);
   r->head.reply(r, &failed, nullptr);
   ZestroOnline_Release(r->head.handle);
   free(r);
   Zestro_ClearResult(&failed);
   Vmdb_FreeCtx(fresh);
   Zestro_ClearResult(&result);
}

void ZestroOnlineFireFieldRegistrations(ZestroOnline *handle)
{
   std::list<ZestroOnlineFieldRegistration *> fired;
   Waiting &w = Registrations();
   MXUser_AcquireExclLock(w.lock);
   for (auto it = w.list.begin(); it != w.list.end();) {
      if ((*it)->head.handle == handle) {
         fired.splice(fired.end(), w.list, it++);
      } else {
         ++it;
      }
   }
   MXUser_ReleaseExclLock(w.lock);
   for (ZestroOnlineFieldRegistration *r : fired) {
      ZestroResult result;
      Zestro_InitResult(&result);
      ZestroCallback callback = r->head.callback;
      void *clientData = r->head.clientData;
      ZestroOnlineUnregisterAndFree(r);
      Finish(callback, clientData, &result);
      Zestro_ClearResult(&result);
   }
}

uint32_t ZestroOnlineFieldRegistrationCount(ZestroOnline *handle)
{
   Waiting &w = Registrations();
   uint32_t n = 0;
   MXUser_AcquireExclLock(w.lock);
   for (ZestroOnlineFieldRegistration *r : w.list) {
      n += r->head.handle == handle;
   }
   MXUser_ReleaseExclLock(w.lock);
   return n;
}

}  // extern "C"
