/*
 * Commands in the VM's tree (see tqxTreeCommands.h).  Deliveries run on the
 * poll loop's thread, like the transport's requests, one at a time.
 */
#include "norvane-tqx/tqxTreeCommands.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "text/msgList.h"
#include "norvane-tqx/tqxDispatch.h"
#include "norvane-tqx/tqxFields.h"
#include "norvane-tqx/tqxLongOps.h"
#include "vmdbcnx/vmdbcnx.h"
#include "zestro/zestroRegistry.h"
#include "zestroOnline/zestroOnlineFieldTree.h"
#include "zestroOnline/zestroOnlineMethod.h"

namespace {

// Matched against the "op" node of a command element; Delivered strips that last part again to get
// the element's own path.
const char kCommandOp[] = "tqx/zestro/cmd/##/op";

// Set by TqxTree_Serve and cleared by TqxTree_Stop. A null ctx tells Done that the tree is gone.
struct Tree {
   VmdbCtx *ctx = nullptr;
   VmdbPollOps *ops = nullptr;
} gTree;

/* The arguments of a command, read from its "in/" nodes; what they point
 * to lives here. */
struct Inputs {
   // The text and blob pointers in args point into the two vectors below, so an Inputs must
   // outlive any direct use of its args.
   std::vector<ZestroOnlineArg> args;
   std::vector<char *> texts;
   std::vector<std::vector<uint8_t>> blobs;

   ~Inputs()
   {
      for (char *t : texts) {
         free(t);
      }
   }
};

/* FALSE when an input cannot be read as its kind. */
bool ReadInputs(VmdbCtx *ctx, const ZestroOnlineMethod *method, Inputs *in)
{
   // args and blobs share the parameter's index; texts just collects what has to be freed.
   in->args.assign(method->numParams, ZestroOnlineArg{});
   in->blobs.resize(method->numParams);
   for (uint32_t i = 0; i < method->numParams; i++) {
      const ZestroOnlineParam &p = method->params[i];
      ZestroOnlineArg &a = in->args[i];
      // The names read below are relative to the context's current path, which Serve has set to
      // the method's input node. A negative rc ends the reading with the first bad input.
      int rc = 0;
      switch (p.kind) {
      case ZESTRO_ONLINE_KIND_STRING: {
         char *text = nullptr;
         rc = Vmdb_AllocGet(ctx, nullptr, p.name, &text);
         // Kept before rc is looked at, so that the destructor frees it on the failure path too.
         in->texts.push_back(text);
         a.text = text;   // an unset input is no text
         break;
      }
      case ZESTRO_ONLINE_KIND_INT32:
         rc = Vmdb_GetInt(ctx, p.name, &a.i32);
         break;
      case ZESTRO_ONLINE_KIND_INT64:
         rc = Vmdb_GetInt64(ctx, p.name, &a.i64);
         break;
      case ZESTRO_ONLINE_KIND_BOOL:
         rc = Vmdb_GetBool(ctx, p.name, &a.flag);
         break;
      case ZESTRO_ONLINE_KIND_DOUBLE: {
         int64_t bits = 0;
         rc = Vmdb_GetInt64(ctx, p.name, &bits);
         // Copied bit for bit, not converted: a stored 4607182418800017408 (0x3FF0000000000000)
         // becomes 1.0, where a cast would give about 4.6e18.
         memcpy(&a.real, &bits, sizeof bits);   // the tree holds its bit pattern
         break;
      }
      case ZESTRO_ONLINE_KIND_BYTES: {
         uint32_t length = 0;
         // The first call passes no buffer and learns the length, the second fills a buffer of
         // that length. An empty value skips the second call and becomes a null blob of size 0.
         rc = Vmdb_GetBinary(ctx, p.name, nullptr, &length);
         if (rc == VMDB_E_BUFTOOSMALL || (rc >= 0 && length > 0)) {
            in->blobs[i].resize(length);
            rc = Vmdb_GetBinary(ctx, p.name, in->blobs[i].data(), &length);
         }
         a.blob = ZestroBlob{in->blobs[i].empty() ? nullptr : in->blobs[i].data(),
                             in->blobs[i].size()};
         break;
      }
      default:
         rc = VMDB_E_BADTYPE;   // the tree road never writes such an input
      }
      if (rc < 0) {
         Log("norvane-tqx: input %s of %s: %s\n", p.name, method->request, Vmdb_Err2String(rc));
         return false;
      }
   }
   return true;
}

/* The command's final status, in one transaction. */
void Finish(VmdbCtx *ctx, const std::string &element, const ZestroResult *result)
{
   bool failed = result->m_status == ZESTRO_STATUS_ERROR;
   // Needed even when the caller has just used the context, because ReadInputs leaves the current
   // path at the input node and the status names are relative to the element.
   int rc = Vmdb_SetCurrentPath(ctx, element.c_str());
   if (rc >= 0) {
      rc = Vmdb_BeginTransaction(ctx);
   }
   if (rc < 0) {
      Log("norvane-tqx: cannot answer %s: %s\n", element.c_str(), Vmdb_Err2String(rc));
      return;
   }
   // From here a failing write skips the later ones, and the transaction is still ended, with a
   // false flag.
   rc = ZestroOnlineVmdbSetMsgList(ctx, result->msgList);
   if (rc >= 0) {
      rc = Vmdb_Set(ctx, "status", failed ? "error" : "done");
   }
   if (rc >= 0 && failed) {
      rc = Vmdb_SetInt(ctx, "status/error/errCode", VMDB_E_FAIL);
      const char *text = result->errMsg != nullptr ? result->errMsg : "";
      if (rc >= 0) {
         rc = Vmdb_Set(ctx, "status/error/errMsg", text);
      }
   }
   // An earlier error is kept as it is; a failure of the ending itself counts when all writes went
   // well. With rc 0 and a failed end the result is -1.
   rc = Vmdb_EndTransaction(ctx, rc >= 0) < 0 && rc >= 0 ? -1 : rc;
   if (rc < 0) {
      Log("norvane-tqx: cannot answer %s: %s\n", element.c_str(), Vmdb_Err2String(rc));
   }
}

// Lives on Serve's stack for a method run at once, and on the heap for a long one, where Done
// deletes it.
struct Running {
   VmdbCtx *ctx;
   std::string element;
   std::string object;   // a long method's, whose registrations hear of its end
};

/* A long method's progress, as it comes. */
void Progress(void *data, const ZestroResult *result)
{
   // Other statuses are left to Finish, which writes the final one.
   if (result->m_status != ZESTRO_STATUS_IN_PROGRESS) {
      return;
   }
   auto *r = static_cast<Running *>(data);
   VmdbCtx *ctx = r->ctx;
   // A report that cannot be written is dropped without failing the method.
   if (Vmdb_SetCurrentPath(ctx, r->element.c_str()) < 0 || Vmdb_BeginTransaction(ctx) < 0) {
      return;
   }
   int rc = Vmdb_Set(ctx, "status", "inProgress");
   if (rc >= 0) {
      rc = Vmdb_SetInt(ctx, "status/inProgress/percentDone", (int32_t)result->code);
   }
   if (rc >= 0) {
      rc = Vmdb_SetInt64(ctx, "status/inProgress/current", result->current);
   }
   if (rc >= 0) {
      rc = Vmdb_SetInt64(ctx, "status/inProgress/maximum", result->maximum);
   }
   Vmdb_EndTransaction(ctx, rc >= 0);
}

/* A long method's end, from the worker's queue. */
void Done(void *data, const ZestroResult *result, bool changed)
{
   TqxDispatch_Stale();
   auto *r = static_cast<Running *>(data);
   // r->ctx is a copy of the pointer TqxTree_Stop frees, so after a stop the answer is skipped,
   // while the change below is still announced.
   if (gTree.ctx != nullptr) {
      Finish(r->ctx, r->element, result);
   }
   if (changed) {
      TqxDispatch_Changed(r->object.c_str());
   }
   delete r;
}

void Serve(VmdbCtx *ctx, const std::string &element, const char *request)
{
   TqxDispatch_Stale();
   std::string name = request != nullptr ? request : "";
   // Split at the first underscore: "PowerState_InitiateReset" gives object "PowerState" and
   // command "InitiateReset". Without one the whole name is the object and the command is empty,
   // as with a null request.
   size_t cut = name.find('_');
   std::string object = name.substr(0, cut);
   std::string command = cut == std::string::npos ? "" : name.substr(cut + 1);
   const ZestroOnlineObject *o = ZestroOnlineLookupObject(object.c_str());
   const ZestroOnlineMethod *method =
      o != nullptr ? ZestroOnlineLookupMethod(o, command.c_str()) : nullptr;
   ZestroResult result;
   Zestro_InitResult(&result);
   // Tested before the method check below, so this name is answered whether or not the lookup
   // found a method.
   if (name == "SnapshotTree_Query") {
      /* The tree's own command: the snapshot tree's subtree, refreshed. */
      Log("norvane-tqx: tree command %s at %s\n", name.c_str(), element.c_str());
      if (!TqxFields_Write("SnapshotTree")) {
         Zestro_AppendErrorText(&result, MSGID(zestro.method.send) "Command not implemented.");
      }
      Finish(ctx, element, &result);
      Zestro_ClearResult(&result);
      return;
   }
   // Both the online tables and the registry must know the method; either one missing gives the
   // same error.
   if (method == nullptr || Zestro_LookupMethod(object.c_str(), command.c_str()) == nullptr) {
      Log("norvane-tqx: tree command %s is none the registry knows\n", name.c_str());
      Zestro_AppendErrorText(&result, MSGID(zestro.method.send) "Command not implemented.");
      Finish(ctx, element, &result);
      Zestro_ClearResult(&result);
      return;
   }
   Inputs in;
   // element ends with a slash, so inPath is appended as it is.
   if (Vmdb_SetCurrentPath(ctx, (element + method->inPath).c_str()) < 0 ||
       !ReadInputs(ctx, method, &in)) {
      Zestro_AppendErrorText(&result,
                             MSGID(zestro.method.badRequest) "The request could not be read.");
      Finish(ctx, element, &result);
      Zestro_ClearResult(&result);
      return;
   }
   Log("norvane-tqx: tree command %s at %s\n", name.c_str(), element.c_str());
   if (TqxLong_IsLong(method)) {
      auto *later = new Running{ctx, element, method->object};
      // Once started, later belongs to Done, which also writes the final status, so nothing is
      // answered here. If the start is refused, later is freed and the method runs at once below.
      if (TqxLong_Start(method, in.args.data(), Progress, Done, later)) {
         Zestro_ClearResult(&result);
         return;
      }
      delete later;
   }
   Running running{ctx, element, ""};
   bool changed = false, end = false;
   TqxDispatch_Run(method, in.args.data(), Progress, &running, &result, &changed, &end);
   Finish(ctx, element, &result);
   // Read before the result is cleared, since the change is announced after that.
   bool failed = result.m_status == ZESTRO_STATUS_ERROR;
   Zestro_ClearResult(&result);
   if (changed && !failed) {
      TqxDispatch_Changed(method->object);
   }
   // Comes last, so that the final status is written before the end is asked for.
   if (end) {
      TqxDispatch_End();
   }
}

/* Each new command element ("op" set in its commit) is served once. */
void Delivered(void *, void *, const VmdbChange *list)
{
   // One delivery can carry several commands; they are served in list order.
   for (const VmdbChange *c = list; c != nullptr; c = c->next) {
      std::string path = c->path;
      // The size test keeps size() - 3 from wrapping below zero. A path "cmd/#5/op/" passes and
      // leaves the element "cmd/#5/".
      if (c->kind != 1 || path.size() < 3 || path.compare(path.size() - 3, 3, "op/") != 0) {
         continue;
      }
      Serve(gTree.ctx, path.substr(0, path.size() - 3), c->value);
   }
}

}  // namespace

bool TqxTree_Serve(VmdbDb *db, const char *vmPath)
{
   gTree.ops = VmdbPollOps_CreateDefault();
   int rc = Vmdb_AllocCtxAt(db, vmPath, &gTree.ctx);
   if (rc >= 0) {
      rc = Vmdb_AttachOps(gTree.ctx, gTree.ops);
   }
   if (rc >= 0) {
      rc = Vmdb_SetCtxParam(gTree.ctx, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(Delivered));
   }
   if (rc >= 0) {
      rc = Vmdb_AddCallback(gTree.ctx, kCommandOp, 0, nullptr);
   }
   if (rc < 0) {
      Log("norvane-tqx: cannot serve the tree's commands: %s\n", Vmdb_Err2String(rc));
      // Also undoes a start that got partway, such as a context without its callback.
      TqxTree_Stop();
      return false;
   }
   return true;
}

void TqxTree_Stop(void)
{
   // The context goes before the poll operations attached to it.
   Vmdb_FreeCtx(gTree.ctx);
   gTree.ctx = nullptr;
   if (gTree.ops != nullptr) {
      gTree.ops->Release(gTree.ops);
      gTree.ops = nullptr;
   }
}
