/*
 * The roads of every generated remote method and field query, chosen from
 * the handle alone in this order: no handle, the mockup, the transport, the
 * VM's tree.  No road waits for the VM and none calls back under a lock it
 * took: a failure, a mockup call and a mockup query complete before the
 * entry returns, everything else from the poll loop.
 *
 * The tree road writes one command element under "tqx/zestro/cmd/##/" in
 * one transaction ("op", the inputs under "op/<Object>_<Method>/in/",
 * "status" "inProgress") and watches its "status"; ZestroOnlineRpcDemux
 * turns the VM's status changes into progress and the completion.
 */
#include "zestroOnline/zestroOnlineMethod.h"

#include <stdlib.h>
#include <string.h>

#include <list>
#include <vector>
#include <string>

#include "lock/userlock.h"
#include "log/log.h"
#include "core/safeAlloc.h"
#include "vmdb/vmdb.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "zestroOnline/zestroOnlineRPC.h"
#include "zestroTransport/zestroCodec.h"
#include "zestroTransport/zestroTransport.h"

namespace {

const char kRpcSendFail[] =
   "@&!*@*@(msg.zestro.transport.rpc.send.fail)An RPC send operation failed.";
const char kQuerySendFail[] =
   "@&!*@*@(msg.zestro.transport.query.send.fail)A query send operation failed.";
const char kNotifySendFail[] =
   "@&!*@*@(msg.zestro.transport.notify.send.fail)A notification registration operation "
   "failed.";

/* The status the client writes and the VM process answers with. */
const char kInProgress[] = "inProgress";

/* One command in the VM's tree, from its commit to its final status; its
 * head's reply is the forwarder. */
struct ZestroOnlineVmdbCommand : ZestroOnlineTreeRequest {
   char path[VMDB_PATH_SIZE + 2];   /* absolute; empty until the element exists */
};

/* The commands waiting for their final status, of every handle. */
struct Outstanding {
   MXUserExclLock *lock = MXUser_CreateExclLock("zestroOnlineCommandsLock", 0xf0004420);
   std::list<ZestroOnlineTreeRequest *> commands;
};

Outstanding &Commands()
{
   static Outstanding outstanding;
   return outstanding;
}

void Track(ZestroOnlineTreeRequest *command, bool add)
{
   Outstanding &o = Commands();
   MXUser_AcquireExclLock(o.lock);
   if (add) {
      o.commands.push_back(command);
   } else {
      o.commands.remove(command);
   }
   MXUser_ReleaseExclLock(o.lock);
}

void Call(ZestroCallback callback, void *clientData, const ZestroResult *result)
{
   if (callback != nullptr) {
      callback(clientData, result);
   }
}

/* The completion forwarder of every command: the tree context is not
 * passed on (a completion callback takes two arguments). */
void ZestroOnlineVmdbCommandForward(void *record, const ZestroResult *result, VmdbCtx *ctx)
{
   (void)ctx;
   auto *command = static_cast<ZestroOnlineTreeRequest *>(record);
   Call(command->callback, command->clientData, result);
}

void RunMockup(ZestroOnline *handle, ZestroCallback callback, void *clientData,
               const ZestroOnlineMethod *method, const ZestroOnlineArg *args)
{
   ZestroResult result;
   Zestro_InitResult(&result);
   if (!method->mockup(nullptr, nullptr, nullptr, nullptr, args)) {
      Log("%s not implemented - default nop\n", method->method);
   } else {
      ZestroOnlineRunSlot(ZestroOnlineGetOffline(handle), method->mockup, method, args, callback,
                          clientData, &result);
   }
   Call(callback, clientData, &result);
   Zestro_ClearResult(&result);
}

struct PackedRequest {
   const ZestroOnlineMethod *method;
   const ZestroOnlineArg *args;
};

void PackInto(uint8_t *data, size_t dataLength, void *clientData)
{
   auto *r = static_cast<PackedRequest *>(clientData);
   ZestroOnlinePackRequestAt(r->method, r->args, data, dataLength);
}

/* A request whose guest packet's data (blob) needs no wipe goes out from
 * where the data lies: nothing but the bytes around it is packed and
 * copied.  FALSE, nothing sent, when it cannot be packed so. */
bool SendGathered(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                  const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                  const ZestroBlob *blob, size_t length, bool *sent)
{
   if (blob == nullptr || blob->data == nullptr || blob->length == 0 ||
       blob->length >= length) {
      return false;
   }
   std::vector<uint8_t> small(length - (size_t)blob->length);
   struct iovec pieces[8];
   int count = 8;
   if (!ZestroOnlinePackRequestGathered(method, args, length, (const uint8_t *)blob->data,
                                        (size_t)blob->length, small.data(), pieces, &count)) {
      explicit_bzero(small.data(), small.size());
      return false;
   }
   *sent = ZestroOnlineLinkAndSendGathered(handle, ZESTRO_TRANSPORT_OP_RPC, method->object,
                                           method->method, pieces, count, callback,
                                           clientData);
   explicit_bzero(small.data(), small.size());   // the credentials among them
   return true;
}

void RunTransport(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                  const ZestroOnlineMethod *method, const ZestroOnlineArg *args)
{
   /* Packed straight into the frame: a guest packet's data is passed over
    * once on its way to the socket, or not at all. */
   size_t length = ZestroOnlineRequestSize(method, args);
   ZestroCodecRequest codec = ZestroOnlineMethodRequest(method);
   size_t from, to;
   const ZestroBlob *blob = ZestroCodec_SparedRange(&codec, args, length, &from, &to);
   PackedRequest request{method, args};
   /* A message the transport cannot carry fails like any refused send. */
   bool sent = false;
   bool fits = length <= ZESTRO_TRANSPORT_MAX_PAYLOAD;
   if (!fits || from >= to ||
       !SendGathered(handle, callback, clientData, method, args, blob, length, &sent)) {
      sent = fits && ZestroOnlineLinkAndSendFilled(handle, ZESTRO_TRANSPORT_OP_RPC,
                                                   method->object, method->method, length,
                                                   PackInto, &request, from, to, callback,
                                                   clientData);
   }
   if (sent) {
      return;
   }
   Log("%s RPC Send Failed\n", "ZestroOnlineMethodProtoImpl");
   ZestroResult result;
   Zestro_InitResult(&result);
   Zestro_AppendErrorText(&result, kRpcSendFail);
   Call(callback, clientData, &result);
   Zestro_ClearResult(&result);
}

int WriteInput(VmdbCtx *ctx, const ZestroOnlineParam &param, const ZestroOnlineArg &arg)
{
   switch (param.kind) {
   case ZESTRO_ONLINE_KIND_STRING:
      if (arg.text == nullptr) {
         int rc = Vmdb_Unset(ctx, param.name);
         return rc == VMDB_E_NOVALUE || rc == VMDB_E_NOTFOUND ? 0 : rc;
      }
      return Vmdb_Set(ctx, param.name, arg.text);
   case ZESTRO_ONLINE_KIND_INT32:
      return Vmdb_SetInt64(ctx, param.name, (int64_t)arg.i32);
   case ZESTRO_ONLINE_KIND_INT64:
      return Vmdb_SetInt64(ctx, param.name, arg.i64);
   case ZESTRO_ONLINE_KIND_BOOL:
      return Vmdb_SetBool(ctx, param.name, ZestroOnlineArgFlag(&arg));
   case ZESTRO_ONLINE_KIND_DOUBLE: {
      int64_t bits;
      memcpy(&bits, &arg.real, sizeof bits);
      return Vmdb_SetInt64(ctx, param.name, bits);
   }
   case ZESTRO_ONLINE_KIND_BYTES:
      /* The tree takes a 32-bit length: a longer blob is refused, never cut. */
      if (arg.blob.length > UINT32_MAX) {
         return VMDB_E_INVALIDARG;
      }
      return Vmdb_SetBinary(ctx, param.name, arg.blob.data, (uint32_t)arg.blob.length);
   default:
      return VMDB_E_BADTYPE;
   }
}

/* The command's steps inside its transaction; the first failure's code. */
int WriteCommand(VmdbCtx *ctx, ZestroOnlineVmdbCommand *command, const ZestroOnlineMethod *method,
                 const ZestroOnlineArg *args)
{
   int rc = Vmdb_NewArrayIndex(ctx, "tqx/zestro/cmd/##/", command->path);
   if (rc >= 0) {
      rc = Vmdb_GetRealPath(ctx, command->path, command->path);
   }
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, command->path);
   }
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, "op", method->request);
   }
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, method->inPath);
   }
   for (uint32_t i = 0; rc >= 0 && i < method->numParams; i++) {
      rc = WriteInput(ctx, method->params[i], args[i]);
   }
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, command->path);
   }
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, "status", kInProgress);
   }
   if (rc >= 0) {
      rc = Vmdb_AddCallback(ctx, "status/", 10, command);
   }
   if (rc >= 0) {
      rc = Vmdb_EndTransaction(ctx, true);
   }
   return rc;
}

void RunTree(ZestroOnline *handle, ZestroCallback callback, void *clientData,
             const ZestroOnlineMethod *method, const ZestroOnlineArg *args)
{
   MXUserRecLock *lock = ZestroOnlineGetLock(handle);
   MXUser_AcquireRecLock(lock);
   const char *vmPath = nullptr;
   VmdbCtx *ctx = ZestroOnlineGetCmdCtx(handle, &vmPath);
   auto *command = static_cast<ZestroOnlineVmdbCommand *>(
      Util_SafeCalloc(1, sizeof(ZestroOnlineVmdbCommand)));
   command->callback = callback;
   command->handle = ZestroOnline_AddRef(handle);
   command->clientData = clientData;
   command->reply = ZestroOnlineVmdbCommandForward;
   command->element = command->path;
   int rc = VMDB_E_PIPEBROKEN;
   if (ctx != nullptr && ZestroOnline_IsConnected(handle)) {
      rc = Vmdb_SetCurrentPath(ctx, vmPath);
      if (rc >= 0) {
         rc = Vmdb_BeginTransaction(ctx);
         if (rc >= 0) {
            rc = WriteCommand(ctx, command, method, args);
            if (rc < 0) {
               if (command->path[0] != '\0') {
                  Vmdb_SetCurrentPath(ctx, command->path);
                  Vmdb_RemoveCallback(ctx, "status/", command);
               }
               Vmdb_EndTransaction(ctx, false);
            }
         }
      }
   }
   if (rc >= 0) {
      Track(command, true);
      MXUser_ReleaseRecLock(lock);
      return;
   }
   MXUser_ReleaseRecLock(lock);
   ZestroResult result;
   Zestro_InitResult(&result);
   Warning("%s Failed: %s\n", "ZestroOnlineMethodVmdbImpl", Vmdb_Err2String(rc));
   Zestro_ErrorTransportVmdb(&result, rc);
   command->reply(command, &result, nullptr);
   ZestroOnline_Release(command->handle);
   free(command);
   Zestro_ClearResult(&result);
}

enum Reading { REPORT_NONE, REPORT_PROGRESS, REPORT_FINAL };

/* The command's state as the VM process left it, read at its element.
 * "inProgress" without progress values is the client's own submission, no
 * report.  An error's messages stay as the VM gave them (not normalised):
 * the caller looks at the first one. */
Reading ReadStatus(VmdbCtx *ctx, ZestroResult *result)
{
   char status[64] = "";
   int rc = Vmdb_Get(ctx, "status", status, sizeof status);
   if (rc >= 0 && strcmp(status, kInProgress) == 0) {
      char *probe = nullptr;
      bool none = Vmdb_AllocGet(ctx, nullptr, "status/inProgress/percentDone", &probe) != 0;
      free(probe);
      if (none) {
         return REPORT_NONE;
      }
      int32_t percent = 0;
      int64_t current = 0, maximum = 0;
      char *text = nullptr;
      Vmdb_GetInt(ctx, "status/inProgress/percentDone", &percent);
      Vmdb_GetInt64(ctx, "status/inProgress/current", &current);
      Vmdb_GetInt64(ctx, "status/inProgress/maximum", &maximum);
      Vmdb_AllocGet(ctx, nullptr, "status/inProgress/statusMessage", &text);
      result->m_status = ZESTRO_STATUS_IN_PROGRESS;
      result->code = percent < 0 ? 0 : percent > 100 ? 100 : percent;
      result->current = current;
      result->maximum = maximum;
      result->statusMessage = text;
      return REPORT_PROGRESS;
   }
   MsgList *msgs = nullptr;
   int listRc = VmdbUtil_AllocGetMsgList(ctx, &msgs);
   if (rc < 0 || listRc < 0) {
      int failed = rc < 0 ? rc : listRc;
      Log("%s Failed: %s", "ZestroOnlineRpcDemux", Vmdb_Err2String(failed));
      MsgList_Free(msgs);
      Zestro_ErrorTransportVmdb(result, failed);
      return REPORT_FINAL;
   }
   if (strcmp(status, "done") == 0) {
      result->msgList = msgs;
      return REPORT_FINAL;
   }
   if (strcmp(status, "error") != 0) {
      /* Any other status is a protocol fault of the VM process. */
      MsgList_Free(msgs);
      Zestro_ErrorTransportVmdb(result, VMDB_E_NOVALUE);
      return REPORT_FINAL;
   }
   result->m_status = ZESTRO_STATUS_ERROR;
   result->msgList = msgs;
   if (msgs == nullptr) {
      char *errMsg = nullptr;
      int32_t errCode = 0;
      Vmdb_GetInt(ctx, "status/error/errCode", &errCode);
      Vmdb_AllocGet(ctx, nullptr, "status/error/errMsg", &errMsg);
      if (errMsg != nullptr && errMsg[0] != '\0') {
         Zestro_AppendErrorText(result, errMsg);
      } else {
         Zestro_ErrorTransportVmdb(result, errCode < 0 ? errCode : VMDB_E_FAIL);
      }
      free(errMsg);
   }
   return REPORT_FINAL;
}

/* An error the VM asks the client to hold until it has gone away. */
bool IsDeferred(const ZestroResult *result, bool *migration)
{
   const MsgList *first = result->msgList;
   if (result->m_status != ZESTRO_STATUS_ERROR || first == nullptr || first->id == nullptr) {
      return false;
   }
   *migration = strncmp(first->id, "msg.zestro.migrationSuccess", 27) == 0;
   return *migration || strncmp(first->id, "msg.zestro.waitForShutdown", 26) == 0;
}

/* The command element of a change of its "status/" watch. */
std::string ElementOf(const char *statusPath)
{
   std::string path = statusPath != nullptr ? statusPath : "";
   const char kStatus[] = "status/";
   if (path.size() >= sizeof kStatus - 1 &&
       path.compare(path.size() - (sizeof kStatus - 1), sizeof kStatus - 1, kStatus) == 0) {
      path.resize(path.size() - (sizeof kStatus - 1));
   }
   return path;
}

}  // namespace

extern "C" {

void ZestroOnlineTrackCommand(ZestroOnlineTreeRequest *command, bool add)
{
   Track(command, add);
}

void ZestroOnlineFailNullClient(ZestroCallback callback, void *clientData)
{
   ZestroResult result;
   Zestro_InitResult(&result);
   Zestro_ErrorNullClient(&result);
   Call(callback, clientData, &result);
   Zestro_ClearResult(&result);
}

void ZestroOnlineRunSlot(ZestroOffline *offline, ZestroOnlineSlotThunk slot,
                         const ZestroOnlineMethod *method, const ZestroOnlineArg *args,
                         ZestroCallback callback, void *clientData, ZestroResult *result)
{
   (void)method;
   ZestroOfflineLock(offline);
   slot(offline, callback, clientData, &result->msgList, args);
   if (result->msgList == nullptr && !ZestroOffline_IsReadOnly(offline) &&
       !ZestroOffline_IsBatchOpen(offline)) {
      ZestroOfflineWrite(offline, &result->msgList);
   }
   ZestroOfflineUnlock(offline);
   if (result->msgList != nullptr) {
      Zestro_NormalizeError(result);
   }
}

void ZestroOnlineMethodRun(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                           const ZestroOnlineMethod *method, const ZestroOnlineArg *args)
{
   if (handle == nullptr) {
      ZestroOnlineFailNullClient(callback, clientData);
   } else if (ZestroOnlineIsMockup(handle)) {
      RunMockup(handle, callback, clientData, method, args);
   } else if (ZestroOnlineGetTransport(handle) != nullptr) {
      RunTransport(handle, callback, clientData, method, args);
   } else {
      RunTree(handle, callback, clientData, method, args);
   }
}

void ZestroOnlineFreePendingQuery(ZestroOnlinePendingQuery *query)
{
   ZestroOnline_Release(query->handle);
   free(query->device);
   free(query);
}

void ZestroOnlineQueryRun(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                          void **out, const ZestroOnlineObject *object)
{
   if (handle == nullptr) {
      ZestroOnlineFailNullClient(callback, clientData);
      return;
   }
   if (ZestroOnlineIsMockup(handle)) {
      object->mockupQuery(handle, callback, clientData, out);
      return;
   }
   ZestroResult result;
   Zestro_InitResult(&result);
   if (ZestroOnlineGetTransport(handle) == nullptr) {
      object->vmdbQuery(handle, callback, clientData, out);
      return;
   }
   auto *query = static_cast<ZestroOnlinePendingQuery *>(
      Util_SafeCalloc(1, sizeof(ZestroOnlinePendingQuery)));
   query->handle = ZestroOnline_AddRef(handle);
   query->device = Util_SafeStrdup(object->name);
   query->reply = object->reply;
   query->callback = callback;
   query->clientData = clientData;
   query->out = out;
   bool notify = out == nullptr;
   if (ZestroOnlineLinkAndSend(handle, notify ? ZESTRO_TRANSPORT_OP_NOTIFY
                                              : ZESTRO_TRANSPORT_OP_QUERY,
                               object->name, nullptr, nullptr, 0, nullptr, nullptr, query)) {
      return;
   }
   Zestro_AppendErrorText(&result, notify ? kNotifySendFail : kQuerySendFail);
   Call(callback, clientData, &result);
   ZestroOnlineFreePendingQuery(query);
   Zestro_ClearResult(&result);
}

void ZestroOnlineRpcDemux(void *ctxData, void *clientData, const VmdbChange *changes)
{
   auto *handle = static_cast<ZestroOnline *>(ctxData);
   auto *record = static_cast<ZestroOnlineTreeRequest *>(clientData);
   MXUserRecLock *lock = ZestroOnlineGetLock(handle);
   for (const VmdbChange *change = changes; change != nullptr; change = change->next) {
      ZestroResult result;
      Zestro_InitResult(&result);
      MXUser_AcquireRecLock(lock);
      const char *vmPath = nullptr;
      VmdbCtx *ctx = ZestroOnlineGetCmdCtx(handle, &vmPath);
      if (ctx == nullptr) {
         MXUser_ReleaseRecLock(lock);
         return;
      }
      std::string element = ElementOf(change->path);
      Reading reading = REPORT_FINAL;
      if (change->kind == 2) {
         /* The command went away with the tree it was in. */
         Zestro_ErrorTransportVmdb(&result, VMDB_E_PIPEBROKEN);
      } else {
         int rc = Vmdb_SetCurrentPath(ctx, element.c_str());
         if (rc < 0) {
            Log("%s Failed: %s", "ZestroOnlineRpcDemux", Vmdb_Err2String(rc));
            Zestro_ErrorTransportVmdb(&result, rc);
         } else {
            reading = ReadStatus(ctx, &result);
         }
      }
      if (reading == REPORT_NONE) {
         MXUser_ReleaseRecLock(lock);
         Zestro_ClearResult(&result);
         continue;
      }
      VmdbCtx *replyCtx = nullptr;
      if (reading == REPORT_FINAL) {
         /* An unset above the watch names its own path: the watch is
          * found from the record's element. */
         std::string watch = record->element != nullptr && record->element[0] != '\0'
                                ? std::string(record->element) + "status/"
                                : std::string(change->path);
         Vmdb_SetCurrentPath(ctx, "/");
         Vmdb_RemoveCallback(ctx, watch.c_str(), record);
         if (change->kind == 1) {
            Vmdb_LocalArrayUnset(ctx, element.c_str(), false);
         }
         Track(record, false);
         bool migration = false;
         if (IsDeferred(&result, &migration)) {
            if (migration) {
               ZestroOnlineSetMigrated(handle);
            }
            ZestroResult answer;
            Zestro_InitResult(&answer);
            if (result.msgList->next != nullptr) {
               Zestro_PrependMsgList(&answer, result.msgList->next);
            }
            Log("%s Deferring completion on %s\n", "ZestroOnlineRpcDemux", element.c_str());
            bool kept = ZestroOnlineVmdbQueueDeferred(handle, record->callback,
                                                      record->clientData, false, &answer);
            MXUser_ReleaseRecLock(lock);
            if (!kept) {
               /* No connection keeps it: the VM is gone already. */
               Call(record->callback, record->clientData, &answer);
            }
            Zestro_ClearResult(&answer);
            Zestro_ClearResult(&result);
            ZestroOnline_Release(record->handle);
            free(record);
            return;
         }
         int code = 0;
         replyCtx = ZestroOnlineNewReplyCtx(handle, &code);
         if (replyCtx == nullptr) {
            Log("%s Failed: %s", "ZestroOnlineRpcDemux", Vmdb_Err2String(code));
            Zestro_ErrorTransportVmdb(&result, code);
         }
      }
      MXUser_ReleaseRecLock(lock);
      if (result.m_status == ZESTRO_STATUS_ERROR) {
         Zestro_NormalizeError(&result);
      }
      record->reply(record, &result, replyCtx);
      Vmdb_FreeCtx(replyCtx);
      Zestro_ClearResult(&result);
      if (reading == REPORT_FINAL) {
         ZestroOnline_Release(record->handle);
         free(record);
         return;
      }
   }
}

void ZestroOnlineFailCommands(ZestroOnline *handle, const char *text)
{
   std::list<ZestroOnlineTreeRequest *> ended;
   Outstanding &o = Commands();
   MXUser_AcquireExclLock(o.lock);
   for (auto it = o.commands.begin(); it != o.commands.end();) {
      if ((*it)->handle == handle) {
         ended.splice(ended.end(), o.commands, it++);
      } else {
         ++it;
      }
   }
   MXUser_ReleaseExclLock(o.lock);
   for (ZestroOnlineTreeRequest *command : ended) {
      ZestroResult result;
      Zestro_InitResult(&result);
      Zestro_AppendErrorText(&result, text);
      command->reply(command, &result, nullptr);
      Zestro_ClearResult(&result);
      ZestroOnline_Release(command->handle);
      free(command);
   }
}

}  // extern "C"
