/*
 * The command registry, its dispatcher and worker threads, and the status
 * writers every host-services command ends with (see vmhsCmd.h).
 *
 * A registry keeps, per command array "<base>cmd/", the operations
 * registered for it; the first registration of an array watches the
 * array's "<base>cmd/##/op/" on the registry's own context (flags 6: held
 * while an inline handler runs), and the last unregistration drops the
 * watch.  The dispatcher runs on the poll thread.  A threaded handler gets
 * a copy of the instance's main context and counts against the instance's
 * thread limit; the count lives in a gate that the threads share with the
 * instance, so a thread that ends while the instance is torn down never
 * touches freed memory.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <set>
#include <string>

#include "disklib/diskLib.h"
#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "dictionary/dictionary.h"
#include "msg/msg.h"
#include "vmdbvmcfg/vmdbvmcfg.h"
#include "vmhostsvcs/vmhsCmd.h"
#include "vmhostsvcs/vmhsInt.h"

struct VMHSCmdRegEntry {
   VMHSCmdHandler handler;
   std::string opPath;
   bool threaded;
};

struct VMHSCmdReg {
   VmdbCtx *ctx;
   std::map<std::string, std::map<std::string, VMHSCmdRegEntry>> arrays;
   VMHSInstance *instance;
};

namespace vmhs {

void Finish(VmdbCtx *ctx, const char *opPath, int ret, const char *text)
{
   if (ret < 0) {
      const char *shown = text != nullptr ? text : Vmdb_Err2String(ret);
      Log("Cmd %s failed: %s\n", opPath, shown);
      VMHSCmd_SetError(ctx, opPath, ret, "%s", shown);
   } else {
      VMHSCmd_SetDone(ctx, opPath, false);
   }
}

int Register(VMHSCmdReg *registry, VmdbCtx *ctx, void *data, const Registration *rows,
             size_t count)
{
   int ret = 0;
   for (size_t i = 0; i < count && ret >= 0; i++) {
      const Registration &row = rows[i];
      if (row.watch != nullptr) {
         ret = Vmdb_AddCallback(ctx, row.path, row.watchFlags, reinterpret_cast<void *>(row.watch));
      } else if (row.dataFn != nullptr) {
         ret = VMHSCmdReg_RegisterWithData(registry, row.path, row.dataFn, row.threaded, data);
      } else {
         ret = VMHSCmdReg_Register(registry, row.path, row.fn, row.threaded);
      }
   }
   return ret;
}

}  // namespace vmhs

namespace {

/* Attempts of a status write that meets stale data. */
constexpr int kStatusAttempts = 5;

/* For tests: called before each commit of an owned status write. */
VMHSStatusCommitHook gBeforeStatusCommit;

struct DerivedPaths {
   std::string pattern;   /* P: "<base>cmd/##/op/<name>/" */
   std::string name;      /* the operation name */
   std::string watch;     /* W: "<base>cmd/##/op/" */
   std::string array;     /* K: "<base>cmd/" */
};

int Derive(VmdbCtx *ctx, const char *opPath, DerivedPaths *d)
{
   char p[VMDB_PATH_SIZE];
   char cur[VMDB_PATH_SIZE];
   int ret = Vmdb_GetCurrentPath(ctx, cur);
   if (ret < 0) {
      return ret;
   }
   if ((ret = VmdbUtil_GetAbsPath(cur, opPath, p)) < 0) {
      return ret;
   }
   /* p is resolved: absolute, of plain names, ending in "/".  Its last
    * name, its parent and the path three names up are cuts of it; fewer
    * than three names make no command array. */
   std::string_view s(p);
   size_t starts[3];
   size_t cut = s.size() - 1;
   for (size_t &start : starts) {
      if (cut == 0) {
         return VMDB_E_BADPATH;
      }
      start = s.rfind('/', cut - 1);
      cut = start;
   }
   d->pattern = s;
   d->name = s.substr(starts[0] + 1, s.size() - starts[0] - 2);
   d->watch = s.substr(0, starts[0] + 1);
   d->array = s.substr(0, starts[2] + 1);
   return 0;
}

bool IsClientTagged(const char *entryPath)
{
   char leaf[VMDB_PATH_SIZE];
   return VmdbUtil_GetPathLeaf(entryPath, leaf) >= 0 && strncmp(leaf, "##", 2) == 0 &&
          strchr(leaf, '_') != nullptr;
}

/* The registry context's callback: every committed "op" under a watch. */
/* The registries alive (under the pass lock): a delivery that waited for
 * the lock while its registry was destroyed finds out here. */
std::set<VMHSCmdReg *> &gLiveRegs = *new std::set<VMHSCmdReg *>; /* never destroyed */

void Dispatch(void *ctxData, void *, const VmdbChange *changes)
{
   VMHSCmdReg *reg = static_cast<VMHSCmdReg *>(ctxData);
   std::lock_guard<std::recursive_mutex> pass(vmhs::PassLock());
   if (gLiveRegs.count(reg) == 0) {
      return;
   }
   VmdbDb *db = Vmdb_GetCtxDb(reg->ctx);
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->kind != 1 || c->value == nullptr || c->value[0] == '\0') {
         continue;
      }
      // Commands in a peer's tree are the peer's to serve.
      if (VmdbDb_LookupMount(db, c->path, nullptr) == 0) {
         continue;
      }
      char opPath[VMDB_PATH_SIZE];
      char array[VMDB_PATH_SIZE];
      if (VmdbUtil_GetAbsPath(c->path, c->value, opPath) < 0 ||
          VmdbUtil_GetAbsPath(c->path, "../..", array) < 0) {
         continue;
      }
      char schemaArray[VMDB_PATH_SIZE];
      if (VmdbUtil_GetSchemaPath(array, schemaArray) < 0) {
         continue;
      }
      auto a = reg->arrays.find(array);
      if (a == reg->arrays.end()) {
         a = reg->arrays.find(schemaArray);
      }
      if (a == reg->arrays.end()) {
         continue;
      }
      auto e = a->second.find(c->value);
      if (e == a->second.end()) {
         continue;
      }
      const VMHSCmdRegEntry &entry = e->second;
      if (entry.threaded) {
         int ret = VMHSCmdStartThread(reg->instance, opPath, &entry.handler);
         if (ret >= 0) {
            continue;
         }
         char *text = ret == VMDB_E_BADSTATE ? MsgLocalizeIdString(VMHS_MSG_TOO_MANY_CONCURRENT)
                                             : nullptr;
         vmhs::Finish(reg->ctx, opPath, ret, text);
         free(text);
         continue;
      }
      VmdbCtx *copy = nullptr;
      int ret = Vmdb_CloneCtx(reg->ctx, VMDB_CLONE_ROOT, &copy);
      if (ret >= 0) {
         ret = Vmdb_SetCurrentPath(copy, opPath);
      }
      if (ret < 0) {
         Log("Cmd %s failed: %s\n", opPath, Vmdb_Err2String(ret));
         VMHSCmd_SetError(reg->ctx, opPath, ret, "%s", Vmdb_Err2String(ret));
         Vmdb_FreeCtx(copy);
         continue;
      }
      Vmdb_HoldCallbacks(reg->ctx, 1);
      if (entry.handler.withData) {
         entry.handler.dataFn(copy, opPath, entry.handler.clientData);
      } else {
         entry.handler.fn(copy, opPath);
      }
      /* The poll thread lives as long as the instance: what one request
       * left pending must not grow into the next. */
      Msg_Reset(false);
      Vmdb_HoldCallbacks(reg->ctx, 0);
      Vmdb_FreeCtx(copy);
   }
}

int RegisterInt(VMHSCmdReg *reg, const char *opPath, const VMHSCmdHandler &handler,
                bool threaded)
{
   // The dispatcher reads the arrays on the poll thread.
   std::lock_guard<std::recursive_mutex> pass(vmhs::PassLock());
   DerivedPaths d;
   int ret = Derive(reg->ctx, opPath, &d);
   if (ret >= 0) {
      auto &inner = reg->arrays[d.array];
      bool first = inner.empty();
      if (!inner.emplace(d.name, VMHSCmdRegEntry{handler, opPath, threaded}).second) {
         ret = VMDB_E_NOMEM;
      } else if (first) {
         ret = Vmdb_AddCallback(reg->ctx, d.watch.c_str(), VMDB_CB_STATUS | VMDB_CB_HELD,
                                nullptr);
         if (ret < 0) {
            inner.erase(d.name);
         }
      }
      if (inner.empty()) {
         reg->arrays.erase(d.array);
      }
   }
   if (ret < 0) {
      Warning("%s: failed %s\n", "VMHSCmdRegRegisterInt", Vmdb_Err2String(ret));
   }
   return ret;
}

/* ---- Worker threads ---- */

/* The thread count, shared by the instance and its threads. */
struct ThreadGate {
   MXUserRecLock *lock;
   int32_t count;
   int refs;   /* under lock */
};

struct ThreadArg {
   VmdbCtx *ctx;
   char *opPath;
   ThreadGate *gate;
   VMHSCmdHandler handler;
};

void GateRelease(ThreadGate *gate)
{
   MXUser_AcquireRecLock(gate->lock);
   bool last = --gate->refs == 0;
   MXUser_ReleaseRecLock(gate->lock);
   if (last) {
      MXUser_DestroyRecLock(gate->lock);
      delete gate;
   }
}

void *ThreadMain(void *data)
{
   ThreadArg *arg = static_cast<ThreadArg *>(data);
   if (Vmdb_SetCurrentPath(arg->ctx, arg->opPath) >= 0) {
      if (arg->handler.withData) {
         arg->handler.dataFn(arg->ctx, arg->opPath, arg->handler.clientData);
      } else {
         arg->handler.fn(arg->ctx, arg->opPath);
      }
   } else {
      Warning("%s: cannot move to %s\n", "VMHSCmdThreadMain", arg->opPath);
   }
   Msg_Reset(false);
   Vmdb_FreeCtx(arg->ctx);
   free(arg->opPath);
   ThreadGate *gate = arg->gate;
   delete arg;
   MXUser_AcquireRecLock(gate->lock);
   gate->count--;
   MXUser_ReleaseRecLock(gate->lock);
   GateRelease(gate);
   return nullptr;
}

/* The status write of VMHSCmdSetStatus, in the given (open) transaction;
 * *removeAfter: the entry is a client's and goes once the status is
 * committed. */
int WriteStatus(VmdbCtx *ctx, const char *entry, int kind, int code, const char *message,
                int32_t percent, bool *removeAfter)
{
   *removeAfter = false;
   int ret = Vmdb_SetCurrentPath(ctx, entry);
   if (ret < 0) {
      return ret;
   }
   switch (kind) {
   case VMHS_STATUS_DONE:
      if ((ret = Vmdb_Set(ctx, "status", "done")) < 0 ||
          (ret = Vmdb_SetBool(ctx, "status/done/warningsPosted", code < 0)) < 0) {
         return ret;
      }
      break;
   case VMHS_STATUS_INPROGRESS: {
      bool changed = false;
      bool any = false;
      if ((ret = Vmdb_SetIfModified(ctx, "status", "inProgress", nullptr)) < 0) {
         return ret;
      }
      if (percent != -1) {
         if ((ret = Vmdb_SetIntIfModified(ctx, "status/inProgress/percentDone", percent,
                                          &changed)) < 0) {
            return ret;
         }
         any = any || changed;
      }
      if (message != nullptr) {
         if ((ret = Vmdb_SetIfModified(ctx, "status/inProgress/statusMessage", message,
                                       &changed)) < 0) {
            return ret;
         }
         any = any || changed;
      }
      // Watchers of "status" see every step.
      if (any && (ret = Vmdb_Set(ctx, "status", "inProgress")) < 0) {
         return ret;
      }
      return 0;
   }
   case VMHS_STATUS_ERROR:
      if ((ret = Vmdb_Set(ctx, "status", "error")) < 0 ||
          (ret = Vmdb_SetInt(ctx, "status/error/errCode", code)) < 0 ||
          (ret = Vmdb_Set(ctx, "status/error/errMsg", message != nullptr ? message : "")) <
             0) {
         return ret;
      }
      break;
   default:
      return VMDB_E_INVALIDARG;
   }
   *removeAfter = IsClientTagged(entry);
   return 0;
}

/* A transaction owned by the calling writer, and the current path it
 * restores. */
class OwnedTxn {
public:
   explicit OwnedTxn(VmdbCtx *ctx) : ctx_(ctx)
   {
      if (Vmdb_GetCurrentPath(ctx, saved_) < 0) {
         NOT_IMPLEMENTED();
      }
      owned_ = Vmdb_TransactionIdle(ctx) == 1;
   }
   ~OwnedTxn()
   {
      if (Vmdb_SetCurrentPath(ctx_, saved_) < 0) {
         NOT_IMPLEMENTED();
      }
   }
   bool Owned() const { return owned_; }
   void Begin()
   {
      if (owned_ && Vmdb_BeginTransaction(ctx_) < 0) {
         NOT_IMPLEMENTED();
      }
   }
   void Discard()
   {
      if (owned_ && Vmdb_EndTransaction(ctx_, false) < 0) {
         NOT_IMPLEMENTED();
      }
   }
   int Commit() { return owned_ ? Vmdb_EndTransaction(ctx_, true) : 0; }

private:
   VmdbCtx *ctx_;
   char saved_[VMDB_PATH_SIZE];
   bool owned_ = false;
};

int EntryOf(const char *opPath, char *entry)
{
   return VmdbUtil_GetAbsPath(opPath, "../..", entry);
}

}  // namespace

extern "C" {

void VMHSTest_SetBeforeStatusCommit(VMHSStatusCommitHook hook)
{
   gBeforeStatusCommit = hook;
}

/* ---- Registry ---- */

int VMHSCmdReg_Create(VmdbCtx *ctx, VMHSInstance *instance, VMHSCmdReg **registry)
{
   *registry = nullptr;
   VMHSCmdReg *reg = new (std::nothrow) VMHSCmdReg();
   if (reg == nullptr) {
      return VMDB_E_NOMEM;
   }
   int ret = Vmdb_CloneCtx(ctx, VMDB_CLONE_ROOT | 2 | VMDB_CLONE_PATH | VMDB_CLONE_CALLBACKS,
                           &reg->ctx);
   if (ret >= 0) {
      VmdbCallbackFn fn = Dispatch;
      ret = Vmdb_SetCtxParam(reg->ctx, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(fn));
   }
   if (ret >= 0) {
      ret = Vmdb_SetCtxParam(reg->ctx, VMDB_CTXPARAM_CBDATA, reg);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCtxParam(reg->ctx, VMDB_CTXPARAM_3, reinterpret_cast<void *>(1));
   }
   if (ret < 0) {
      VMHSCmdReg_Destroy(reg);
      return ret;
   }
   reg->instance = instance;
   {
      // Alive only once whole (no watch delivers before the first
      // registration): a delivery still on its way to a destroyed
      // registry whose memory this one reuses finds nothing half made.
      std::lock_guard<std::recursive_mutex> pass(vmhs::PassLock());
      gLiveRegs.insert(reg);
   }
   *registry = reg;
   return 0;
}

void VMHSCmdReg_Destroy(VMHSCmdReg *registry)
{
   if (registry == nullptr) {
      return;
   }
   std::lock_guard<std::recursive_mutex> pass(vmhs::PassLock());
   gLiveRegs.erase(registry);
   Vmdb_FreeCtx(registry->ctx);
   delete registry;
}

int VMHSCmdReg_SetCurrentPath(VMHSCmdReg *registry, const char *path)
{
   if (registry == nullptr) {
      return -35;
   }
   return Vmdb_SetCurrentPath(registry->ctx, path);
}

int VMHSCmdReg_Register(VMHSCmdReg *registry, const char *opPath, VMHSCmdFn fn, bool threaded)
{
   VMHSCmdHandler h{false, fn, nullptr, nullptr};
   return RegisterInt(registry, opPath, h, threaded);
}

int VMHSCmdReg_RegisterWithData(VMHSCmdReg *registry, const char *opPath, VMHSCmdDataFn fn,
                                bool threaded, void *clientData)
{
   VMHSCmdHandler h{true, nullptr, fn, clientData};
   return RegisterInt(registry, opPath, h, threaded);
}

int VMHSCmdReg_Unregister(VMHSCmdReg *registry, const char *opPath)
{
   std::lock_guard<std::recursive_mutex> pass(vmhs::PassLock());
   DerivedPaths d;
   int ret = Derive(registry->ctx, opPath, &d);
   if (ret < 0) {
      Warning("%s: failed %s\n", "VMHSCmdReg_Unregister", Vmdb_Err2String(ret));
      return ret;
   }
   auto a = registry->arrays.find(d.array);
   if (a == registry->arrays.end() || a->second.erase(d.name) == 0) {
      return 1;
   }
   if (a->second.empty()) {
      registry->arrays.erase(a);
      ret = Vmdb_RemoveCallback(registry->ctx, d.watch.c_str(), nullptr);
      if (ret < 0) {
         Warning("%s: failed %s\n", "VMHSCmdReg_Unregister", Vmdb_Err2String(ret));
         return ret;
      }
   }
   return 0;
}

void VMHSCbNotImplemented(VmdbCtx *ctx, const char *opPath)
{
   const char *text = Vmdb_Err2String(VMDB_E_NOTIMPL);
   Log("Cmd %s failed: %s\n", opPath, text);
   VMHSCmd_SetError(ctx, opPath, VMDB_E_NOTIMPL, "%s", text);
}

/*
 * Every "cmd/##/op" one-of the schema declares below path, and each of its
 * operations that has no registration yet, gets VMHSCbNotImplemented, so no
 * client waits for ever on an operation nobody serves.
 */
int VMHSCmdReg_RegisterUnserved(VMHSCmdReg *registry, const char *path)
{
   VmdbDb *db = Vmdb_GetCtxDb(registry->ctx);
   char **ops = nullptr;
   int count = 0;
   if (VmdbDb_GetSchemaChildrenBelow(db, path, "/cmd/##/op/", &ops, &count) < 0) {
      return 0;
   }
   // A failed registration ends the search after the rest of its one-of.
   int ret = 0;
   std::string_view group;
   for (int i = 0; i < count; i++) {
      std::string_view op(ops[i]);
      std::string_view parent = op.substr(0, op.rfind('/', op.size() - 2) + 1);
      if (parent != group) {
         group = ret >= 0 ? parent : std::string_view();
      }
      if (!group.empty()) {
         DerivedPaths d;
         if (Derive(registry->ctx, ops[i], &d) >= 0) {
            auto a = registry->arrays.find(d.array);
            if (a == registry->arrays.end() || a->second.count(d.name) == 0) {
               ret = VMHSCmdReg_Register(registry, ops[i], VMHSCbNotImplemented, false);
            }
         }
      }
   }
   for (int i = 0; i < count; i++) {
      free(ops[i]);
   }
   free(ops);
   return ret;
}

/* ---- Threads ---- */

int VMHSCmdStartThread(VMHSInstance *instance, const char *opPath,
                       const VMHSCmdHandler *handler)
{
   if (instance->exiting) {
      return VMDB_E_BADSTATE;
   }
   ThreadGate *gate = static_cast<ThreadGate *>(instance->threadGate);
   MXUser_AcquireRecLock(gate->lock);
   VmdbCtx *copy = nullptr;
   int ret = Vmdb_CloneCtx(instance->mainCtx, VMDB_CLONE_ROOT, &copy);
   if (ret < 0) {
      MXUser_ReleaseRecLock(gate->lock);
      return ret;
   }
   if (gate->count >= (int32_t)instance->threadLimit) {
      MXUser_ReleaseRecLock(gate->lock);
      Vmdb_FreeCtx(copy);
      return VMDB_E_BADSTATE;
   }
   ThreadArg *arg = new ThreadArg{copy, Util_SafeStrdup(opPath), gate, *handler};
   pthread_attr_t attr;
   const char *fault = nullptr;
   bool attrMade = false;
   if (pthread_attr_init(&attr) != 0) {
      fault = "Failed to initialize pthread_attr object.\n";
   } else {
      attrMade = true;
      if (pthread_attr_setstacksize(&attr, 1048576) != 0) {
         fault = "Failed to set stack size to 1024 KB.\n";
      } else if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
         fault = "Failed to set detached mode.\n";
      }
   }
   if (fault == nullptr) {
      gate->refs++;
      gate->count++;
      pthread_t thread;
      if (pthread_create(&thread, &attr, ThreadMain, arg) != 0) {
         gate->refs--;
         gate->count--;
         fault = "Failed to create pthread.\n";
      }
   }
   if (attrMade) {
      pthread_attr_destroy(&attr);
   }
   MXUser_ReleaseRecLock(gate->lock);
   if (fault != nullptr) {
      Warning("%s", fault);
      Vmdb_FreeCtx(arg->ctx);
      free(arg->opPath);
      delete arg;
      return VMDB_E_FAIL;
   }
   return 0;
}

void *VMHSThreadGateCreate(uint32_t rank)
{
   ThreadGate *gate = new ThreadGate{MXUser_CreateRecLock("vmhsThrMxLock", rank), 0, 1};
   return gate;
}

int32_t VMHSThreadGateCount(void *gateData)
{
   ThreadGate *gate = static_cast<ThreadGate *>(gateData);
   MXUser_AcquireRecLock(gate->lock);
   int32_t n = gate->count;
   MXUser_ReleaseRecLock(gate->lock);
   return n;
}

void VMHSThreadGateRelease(void *gateData)
{
   if (gateData != nullptr) {
      GateRelease(static_cast<ThreadGate *>(gateData));
   }
}

/* ---- Status writers ---- */

int VMHSCmdSetStatus(VmdbCtx *ctx, const char *opPath, int kind, int code, const char *message,
                     int32_t percent)
{
   char entry[VMDB_PATH_SIZE];
   int ret = EntryOf(opPath, entry);
   if (ret < 0) {
      Warning("%s: failed. VMDB error = %d.\n", "VMHSCmdSetStatus", ret);
      return ret;
   }
   OwnedTxn txn(ctx);
   for (int attempt = 1;; attempt++) {
      txn.Begin();
      bool removeAfter = false;
      ret = WriteStatus(ctx, entry, kind, code, message, percent, &removeAfter);
      // A local unset would keep the whole transaction from the peers, and
      // the client that tagged the entry is one: the status goes first.
      if (ret >= 0 && removeAfter && !txn.Owned()) {
         ret = Vmdb_LocalArrayUnset(ctx, entry, false);
      }
      if (ret < 0) {
         Warning("%s: failed. VMDB error = %d.\n", "VMHSCmdSetStatus", ret);
         txn.Discard();
         return ret;
      }
      if (gBeforeStatusCommit != nullptr && txn.Owned()) {
         gBeforeStatusCommit(ctx, entry, attempt);
      }
      ret = txn.Commit();
      // A client writing the same nodes: write again over what it left.
      if (ret == VMDB_E_STALE && txn.Owned() && attempt < kStatusAttempts) {
         continue;
      }
      if (ret < 0) {
         Warning("%s: failed. VMDB error = %d.\n", "VMHSCmdSetStatus", ret);
         return ret;
      }
      if (removeAfter && txn.Owned()) {
         ret = Vmdb_LocalArrayUnset(ctx, entry, false);
      }
      return ret < 0 ? ret : 0;
   }
}

int VMHSCmd_SetDone(VmdbCtx *ctx, const char *opPath, bool warningsPosted)
{
   return VMHSCmdSetStatus(ctx, opPath, VMHS_STATUS_DONE, warningsPosted ? -57 : 0, nullptr,
                           -1);
}

int VMHSCmd_SetError(VmdbCtx *ctx, const char *opPath, int code, const char *format, ...)
{
   char text[4096];
   va_list args;
   va_start(args, format);
   vsnprintf(text, sizeof text, format, args);
   va_end(args);
   return VMHSCmdSetStatus(ctx, opPath, VMHS_STATUS_ERROR, code, text, -1);
}

int VMHSCmd_SetProgress(VmdbCtx *ctx, const char *opPath, int32_t percent)
{
   return VMHSCmdSetStatus(ctx, opPath, VMHS_STATUS_INPROGRESS, 0, nullptr, percent);
}

int VMHSCmd_SetStatusMessage(VmdbCtx *ctx, const char *opPath, const char *message)
{
   return VMHSCmdSetStatus(ctx, opPath, VMHS_STATUS_INPROGRESS, 0, message, -1);
}

int VMHSSetCmdResult(VmdbCtx *ctx, const char *opPath, int code, const char *message)
{
   char entry[VMDB_PATH_SIZE];
   int ret = EntryOf(opPath, entry);
   if (ret < 0) {
      return ret;
   }
   OwnedTxn txn(ctx);
   txn.Begin();
   char *status = nullptr;
   ret = Vmdb_SetCurrentPath(ctx, entry);
   if (ret >= 0) {
      ret = Vmdb_AllocGet(ctx, nullptr, "status", &status);
   }
   if (ret < 0) {
      txn.Discard();
      return ret;
   }
   if (status != nullptr && status[0] != '\0' && strcmp(status, "inProgress") != 0) {
      free(status);
      txn.Discard();
      return 0;
   }
   free(status);
   if (code != 0) {
      if ((ret = Vmdb_Set(ctx, "status", "error")) >= 0 &&
          (ret = Vmdb_SetInt(ctx, "status/error/errCode", code)) >= 0 && message != nullptr) {
         ret = Vmdb_Set(ctx, "status/error/errMsg", message);
      }
   } else {
      ret = Vmdb_Set(ctx, "status", "done");
   }
   /* An ended client-tagged entry goes, as the status writer's do: a host
    * that lives long would otherwise keep every ended command's entry. */
   bool remove = IsClientTagged(entry);
   if (ret >= 0 && remove && !txn.Owned()) {
      ret = Vmdb_LocalArrayUnset(ctx, entry, false);
   }
   if (ret < 0) {
      txn.Discard();
      return ret;
   }
   if (gBeforeStatusCommit != nullptr && txn.Owned()) {
      gBeforeStatusCommit(ctx, entry, 1);
   }
   ret = txn.Commit();
   if (ret >= 0 && remove && txn.Owned()) {
      ret = Vmdb_LocalArrayUnset(ctx, entry, false);
   }
   return ret < 0 ? ret : 0;
}

int VMHSSetCmdResultNoMsg(VmdbCtx *ctx, const char *opPath, int code)
{
   return VMHSSetCmdResult(ctx, opPath, code, nullptr);
}

int VMHSSetReqStatus(VmdbCtx *ctx, const char *reqPath, int code, const char *message)
{
   OwnedTxn txn(ctx);
   txn.Begin();
   char *status = nullptr;
   int ret = Vmdb_SetCurrentPath(ctx, reqPath);
   if (ret >= 0) {
      ret = Vmdb_AllocGet(ctx, nullptr, "status", &status);
   }
   if (ret < 0) {
      txn.Discard();
      return ret;
   }
   bool open = status == nullptr || status[0] == '\0' || strcmp(status, "progress") == 0;
   free(status);
   if (!open) {
      txn.Discard();
      return 0;
   }
   if (code < 0) {
      char id[16];
      snprintf(id, sizeof id, "%d", code);
      if ((ret = Vmdb_Set(ctx, "status", "error")) >= 0 &&
          (ret = Vmdb_Set(ctx, "status/error/id",
                          code == VMDB_E_MESSAGE ? "errorText" : id)) >= 0) {
         ret = Vmdb_Set(ctx, "status/error/text", message != nullptr ? message : "");
      }
   } else {
      ret = Vmdb_Set(ctx, "status", "done");
   }
   if (ret >= 0 && (ret = Vmdb_SetCurrentPath(ctx, "../..")) >= 0) {
      ret = Vmdb_Unset(ctx, "new");
   }
   if (ret < 0) {
      txn.Discard();
      return ret;
   }
   return txn.Commit();
}

int VMHSSetJobStatus(VmdbCtx *ctx, const char *jobPath, int code, const char *message)
{
   OwnedTxn txn(ctx);
   txn.Begin();
   char *status = nullptr;
   int ret = Vmdb_SetCurrentPath(ctx, jobPath);
   if (ret >= 0) {
      ret = Vmdb_AllocGet(ctx, nullptr, "status", &status);
   }
   if (ret < 0) {
      txn.Discard();
      return ret;
   }
   bool open = status == nullptr || status[0] == '\0' || strcmp(status, "progress") == 0;
   free(status);
   if (open) {
      if (code < 0) {
         char id[16];
         snprintf(id, sizeof id, "%d", code);
         if ((ret = Vmdb_Set(ctx, "status", "error")) >= 0 &&
             (ret = Vmdb_Set(ctx, "status/error/id", id)) >= 0 && message != nullptr) {
            ret = Vmdb_Set(ctx, "status/error/text", message);
         }
      } else {
         ret = Vmdb_Set(ctx, "status", "done");
      }
   }
   if (ret >= 0) {
      ret = Vmdb_Unset(ctx, "run");
   }
   if (ret < 0) {
      txn.Discard();
      return ret;
   }
   return txn.Commit();
}

/* ---- Progress ---- */

bool VMHSDiskLibProgressFunc(void *data, uint64_t position, uint64_t maximum)
{
   VmdbCtx *ctx = static_cast<VmdbCtx *>(data);
   char opPath[VMDB_PATH_SIZE];
   int ret = Vmdb_GetCurrentPath(ctx, opPath);
   if (ret < 0) {
      Warning("%s failed: ret = %s\n", "VMHSDiskLibProgressFunc", Vmdb_Err2String(ret));
      return true;
   }
   // Nothing known of the size: no division, 0%.
   uint64_t percent = maximum == 0 ? 0 : position * 100 / maximum;
   ret = VMHSCmd_SetProgress(ctx, opPath, (int32_t)(percent > 100 ? 100 : percent));
   if (ret < 0) {
      // A step of progress lost to a writer of the same nodes: the client's
      // cancel still counts.
      Warning("%s failed: ret = %s\n", "VMHSDiskLibProgressFunc", Vmdb_Err2String(ret));
   }
   bool cancel = false;
   ret = Vmdb_GetBool(ctx, "../../cancel", &cancel);
   if (ret < 0) {
      Warning("%s failed: ret = %s\n", "VMHSDiskLibProgressFunc", Vmdb_Err2String(ret));
      return true;
   }
   return !cancel;
}

bool VMHSStepProgress(void *data, uint64_t position, uint64_t maximum)
{
   VMHSStep *step = static_cast<VMHSStep *>(data);
   if (step->progress == nullptr) {
      return true;
   }
   int32_t percent = 0;
   if (step->steps > 0) {
      percent = step->current * 100 / step->steps;
      if (maximum != 0) {
         percent += (int32_t)(position * 100 / (maximum * (uint64_t)step->steps));
      }
   }
   step->progress(step->clientData, percent);
   return true;
}

bool VMHSAlwaysContinue(const char *buffer, ssize_t length, void *clientData)
{
   (void)buffer;
   (void)length;
   (void)clientData;
   return true;
}

bool VMHSDiskReadSectors(void *disk, uint64_t first, uint64_t count, void *buffer)
{
   return DISKLIB_SUCCEEDED(DiskLib_Read(static_cast<DiskHandle>(disk), first, count, buffer,
                                         nullptr, nullptr));
}

bool VMHSDiskWriteSectors(void *disk, uint64_t first, uint64_t count, const void *buffer)
{
   return DISKLIB_SUCCEEDED(DiskLib_Write(static_cast<DiskHandle>(disk), first, count, buffer,
                                          nullptr, nullptr));
}

void VMHSWriteSettingsCb(void *data, const VmdbChange *changes)
{
   VMHSInstance *instance = static_cast<VMHSInstance *>(data);
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->kind != 1 || c->value == nullptr) {
         continue;
      }
      char reqPath[VMDB_PATH_SIZE];
      if (VmdbUtil_GetAbsPath(c->path, c->value, reqPath) < 0) {
         continue;
      }
      char *text = nullptr;
      int ret = VmdbVmCfg_WriteSettings(instance->mainCtx, instance->rootPath,
                                        instance->klState, nullptr, &text);
      if (ret >= 0) {
         free(text);
         text = nullptr;
         ret = VmdbVmCfg_SetSettingsState(instance->mainCtx, instance->rootPath,
                                          instance->klState, nullptr, &text);
      }
      VMHSSetReqStatus(instance->mainCtx, reqPath, ret < 0 ? ret : 0, text);
      free(text);
   }
}

bool VMHSHasRawDisk(Dictionary *dict, const char *prefix, int controllers, int units,
                    bool ignoreControllerPresence)
{
   for (int i = 0; i < controllers; i++) {
      if (!ignoreControllerPresence && !Dictionary_GetBool(dict, false, "%s%d.present", prefix, i)) {
         continue;
      }
      for (int j = 0; j < units; j++) {
         if (!Dictionary_GetBool(dict, false, "%s%d:%d.present", prefix, i, j)) {
            continue;
         }
         char *type = Dictionary_GetString(dict, "disk", "%s%d:%d.deviceType", prefix, i, j);
         bool raw = type != nullptr && strcasecmp(type, "rawdisk") == 0;
         free(type);
         if (raw) {
            return true;
         }
      }
   }
   return false;
}

/* ---- Context callbacks ---- */

void VMHSVmdbCallback(void *ctxData, void *clientData, const VmdbChange *changes)
{
   if (clientData != nullptr) {
      reinterpret_cast<VMHSWatchFn>(clientData)(ctxData, changes);
   }
}

void VMHSVMVmdbCallback(void *ctxData, void *clientData, const VmdbChange *changes)
{
   /* The VM's record may be unmanaged on another thread meanwhile: no pass
    * frees it while this runs, and one that did so first is seen here. */
   std::lock_guard<std::recursive_mutex> pass(vmhs::PassLock());
   if (!vmhs::RecordLive(static_cast<VMHSManagedVM *>(ctxData))) {
      return;
   }
   if (clientData != nullptr) {
      reinterpret_cast<VMHSWatchFn>(clientData)(ctxData, changes);
   }
}

}  // extern "C"
