/*
 * Tree-database handles: the VM's tree mounted from the VM process's own
 * database over a pipe.  The mount sequence adds the pipe as a connection,
 * watches its "lastError", mounts the subtrees, publishes the key cache and
 * reports state 3; a lost connection or a disconnect unmounts them and
 * removes the connection; a connection lost while the VM is "fastSuspended"
 * is made again over a new pipe once the unmount finished.
 *
 * Every step after the first runs from the handle's poll table (the
 * tree database's deliveries and timers).  The handle lock guards `mount`
 * and `deferredOwner`; it is never held across a call that may deliver.
 * The key cache crosses the pipe once, as Base64, and is wiped here once it
 * is sent (the VM process unsets its copy when it took it).
 */
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineInt.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <list>
#include <string>
#include <vector>

#include "connect/connect.h"
#include "crypto/crypto.h"
#include "keyLocator/keyLocatorCache.h"
#include "log/log.h"
#include "core/base64.h"
#include "core/panic.h"
#include "core/safeAlloc.h"
#include "productState/productState.h"
#include "vmdbschema/vmdbSchema.h"

namespace {

// Remote side of each mount. AddConnCb resolves every subtree name against this root for the
// remote path and against the handle's vmPath for the local one, so the two sides differ in the
// root alone.
const char kTqxRoot[] = "/vm/#_TQX/";
const char kLocalVmPath[] = "/vm/#TQX/";
const char kKeyCachePath[] = "tqx/security/keyLocatorCacheRequest/data";
const char kPowerOnFailure[] = "@&!*@*@(msg.poweron.failure)Failed to power on '%s'.";
const char kPipeLocal[] =
   "@&!*@*@(msg.zestro.connect.pipe.local)Cannot open a local pipe to local virtual machine "
   "'%s'.";
/* The subtrees a connection mounts, "mks" only with the mks flag. */
const char *const kSubtrees[] = {"mks", "tqx", "msg", "led", "guest", "status", "ruz"};

// A callback parked on a mount record until that record ends. With waitForShutdown it is told why
// the connection ended; without it, it gets the result stored here, or the outcome of a
// reconnection if one was attempted.
struct VmdbDeferred {
   ZestroCallback callback;
   void *clientData;
   bool waitForShutdown;
   ZestroResult result;
};

// Callbacks are optional throughout, so completions go through here rather than calling the
// pointer directly.
void Call(ZestroCallback callback, void *clientData, const ZestroResult *result)
{
   if (callback != nullptr) {
      callback(clientData, result);
   }
}

// Context parameters are passed as void pointers, so a function has to be cast before
// Vmdb_SetCtxParam can take it.
void *FnParam(VmdbCallbackFn fn)
{
   return reinterpret_cast<void *>(fn);
}

}  // namespace

// One watched connection, made by WatchLastError and freed by MountFree. It outlives its place in
// ZestroOnlineVmdb::mount: a disconnect takes it out of there, and the unmount, or a reconnection,
// then carries it to its end. The handle reference keeps the handle alive for all of that time.
struct ZestroOnlineMount {
   ZestroResult result;                 /* empty, or why the connection was lost */
   ZestroOnline *handle;                /* referenced */
   // Null until ZestroOnlineDisconnect clones it; UnmountFinish frees it before the record itself
   // goes.
   VmdbCtx *unmountCtx = nullptr;
   // True while the connection still has to be removed. UnmountCb clears it after its attempt to
   // remove the connection, whether or not that worked.
   bool hasCnxPath = false;
   std::string cnxPath;
   std::string configPath;
   std::list<VmdbDeferred *> deferred;  /* newest first */
   // Set by CnxDemux when the VM was fastSuspended at the loss. Non-null makes UnmountFinish
   // connect again instead of going offline.
   VmdbPipe *reconnect = nullptr;       /* referenced */
   // This flag and mks are kept so that a reconnection asks for the same subtrees as the
   // connection it replaces.
   bool ui = false;
   bool mks = false;
};

// The tree-database part of a handle. Three contexts are kept because each has its own callback:
// connection errors, command replies and field listeners.
struct ZestroOnlineVmdb {
   VmdbPollOps *poll = nullptr;         /* referenced */
   VmdbCtx *cnxCtx = nullptr;
   VmdbCtx *cmdCtx = nullptr;
   VmdbCtx *listenerCtx = nullptr;
   // Non-null from the start of the mounting until a disconnect takes it; this is what counts as
   // connected.
   ZestroOnlineMount *mount = nullptr;
   // Where new deferred callbacks are queued. It is set together with mount but stays through the
   // unmount, so callbacks can still be added while the connection is going away.
   ZestroOnlineMount *deferredOwner = nullptr;
   char vmPath[VMDB_PATH_SIZE] = "";
};

namespace {

/* One connect or start sequence. */
struct StartSeq {
   // StartSeq owns everything below. Finish is the one place that frees it, so a step that calls
   // Finish must return without touching the sequence again.
   ZestroOnline *handle;                /* referenced */
   void *clientData;
   ZestroCallback callback;
   // The first failing step leaves its error here. Later steps test it with Failed rather than
   // taking an error code of their own.
   ZestroResult result;
   FileIODescriptor errPipe;
   bool detach, ui, mks;
   std::string configPath;
   bool hasSecurity = false;
   std::string security;
   VmdbCtx *ctx = nullptr;
   VmdbPollOps *poll = nullptr;         /* referenced */
   char cnxPath[VMDB_PATH_SIZE] = "";
   char reqPath[VMDB_PATH_SIZE] = "";
   bool watched = false;                /* the connection has its mount record */
   int timeoutMs = 0;                   /* a start: the wait for the peer is bounded */
   bool timedOut = false;
   bool refused = false;                /* the handle was connected already */
};

// Scoped hold of the handle's recursive lock. Several functions close the scope early so that the
// lock is gone before a callback runs or the handle is released.
class Locked {
public:
   explicit Locked(ZestroOnline *h) : lock_(ZestroOnlineGetLock(h)) { MXUser_AcquireRecLock(lock_); }
   ~Locked() { Release(); }
   // May be called before the destructor; the cleared pointer keeps the lock from being released
   // twice.
   void Release()
   {
      if (lock_ != nullptr) {
         MXUser_ReleaseRecLock(lock_);
         lock_ = nullptr;
      }
   }
   Locked(const Locked &) = delete;
   Locked &operator=(const Locked &) = delete;

private:
   MXUserRecLock *lock_;
};

ZestroOnlineVmdb *V(ZestroOnline *h)
{
   return ZestroOnlineGetVmdb(h);
}

bool Failed(const ZestroResult *r)
{
   return r->m_status == ZESTRO_STATUS_ERROR;
}

void StartMountCb(void *ctxData, void *clientData, const VmdbChange *changes);
void CnxDemux(void *ctxData, void *clientData, const VmdbChange *changes);
void UnmountCb(void *ctxData, void *clientData, const VmdbChange *changes);
void UnmountStep(ZestroOnlineMount *m);
void MountFree(ZestroOnlineMount *m);

// Common end of a sequence, on success and on failure. Everything the sequence borrowed goes
// first, then the callback runs, and the handle reference is dropped last so that the handle is
// still valid inside the callback.
void Finish(StartSeq *s)
{
   ZestroOnline *h = s->handle;
   // A refused sequence must not reach the branch below: its ZestroOnline_Disconnect would tear
   // down the live connection that caused the refusal.
   if (Failed(&s->result) && s->refused) {
      Zestro_SetErrorMsg(&s->result, kPowerOnFailure, s->configPath.c_str());
   } else if (Failed(&s->result)) {
      Zestro_SetErrorMsg(&s->result, kPowerOnFailure, s->configPath.c_str());
      if (s->cnxPath[0] != '\0' && !s->watched) {
         /* No mount record will remove it: the connection goes here. */
         VmdbDbRemoveCnx(Vmdb_GetCtxDb(s->ctx), s->cnxPath);
         Vmdb_Unset(s->ctx, s->cnxPath);
      }
      // If a mount record exists, the disconnect starts the unmount, which reports the offline
      // state when it completes. A false return means there was no such record, and the state
      // check avoids reporting offline a second time after AddConnCb already did.
      if (!ZestroOnline_Disconnect(h) &&
          ZestroOnline_GetConnectionState(h) != ZESTRO_ONLINE_STATE_OFFLINE) {
         /* Nothing to unmount: the state goes back here. */
         ZestroOnlineSetConnectionState(h, ZESTRO_ONLINE_STATE_OFFLINE, &s->result);
      }
   } else {
      ZestroOnlineSetConnectionState(h, ZESTRO_ONLINE_STATE_ONLINE, &s->result);
   }
   // The mount request has served its purpose by now. The path is empty if the sequence ended
   // before the request node was made.
   if (s->reqPath[0] != '\0') {
      Vmdb_Unset(s->ctx, s->reqPath);
   }
   if (FileIO_IsValid(&s->errPipe)) {
      FileIO_Close(&s->errPipe);
   }
   Vmdb_FreeCtx(s->ctx);
   if (s->poll != nullptr) {
      s->poll->Release(s->poll);
   }
   // The result is passed by pointer and cleared right after, so a callback that needs it later
   // has to copy it.
   Call(s->callback, s->clientData, &s->result);
   Zestro_ClearResult(&s->result);
   ZestroOnline_Release(h);
   delete s;
}

/* The connection is watched and the mount record made. */
int WatchLastError(ZestroOnline *h, const char *cnxPath, const std::string &configPath, bool ui,
                   bool mks)
{
   // The lock covers both the shared cnxCtx, whose current path is changed here, and the two
   // record pointers set at the end.
   ZestroOnlineVmdb *v = V(h);
   Locked guard(h);
   int ret = Vmdb_SetCurrentPath(v->cnxCtx, cnxPath);
   if (ret >= 0) {
      // The handle is the registration's data. ZestroOnlineDisconnect passes the same path and the
      // same pointer to remove this watch.
      ret = Vmdb_AddCallback(v->cnxCtx, "lastError", 0, h);
   }
   // No record has been made at this point. The caller leaves `watched` false, which tells Finish
   // to remove the connection itself.
   if (ret < 0) {
      return ret;
   }
   auto *m = new ZestroOnlineMount;
   Zestro_InitResult(&m->result);
   m->handle = ZestroOnline_AddRef(h);
   m->hasCnxPath = true;
   m->cnxPath = cnxPath;
   m->configPath = configPath;
   m->ui = ui;
   m->mks = mks;
   // Both pointers change under one lock hold, so a later disconnect and a later deferral see the
   // same record. During a reconnection this takes deferredOwner over from the old record.
   v->mount = m;
   v->deferredOwner = m;
   return ret;
}

// Second step of a connect, run once the add-connection has completed or failed. It sets the
// watch, reports the connecting state, then posts a request that lists the subtrees to mount.
// StartMountCb takes over when the status of that request changes.
void AddConnCb(void *data)
{
   auto *s = (StartSeq *)data;
   const char *fn = "ZestroOnlineStartAddConnCb";
   ZestroOnline *h = s->handle;
   ZestroOnlineVmdb *v = V(h);
   // AddConnLockedCb may have used a timer to get here. It is removed first because the sequence
   // can be freed further down, and another firing would use freed memory.
   if (s->poll != nullptr && s->poll->AddTimer != nullptr && s->poll->RemoveTimer != nullptr) {
      s->poll->RemoveTimer(s->poll, AddConnCb, s);
   }
   // The add-connection failed. The state goes offline here, so Finish finds it offline already
   // and does not report it again.
   if (Failed(&s->result)) {
      ZestroOnlineSetConnectionState(h, ZESTRO_ONLINE_STATE_OFFLINE, &s->result);
      Finish(s);
      return;
   }
   int ret = WatchLastError(h, s->cnxPath, s->configPath, s->ui, s->mks);
   s->watched = ret >= 0;
   if (ret < 0) {
      Log("%s Failed: %s\n", fn, Vmdb_Err2String(ret));
      Zestro_ErrorTransportVmdb(&s->result, ret);
      Finish(s);
      return;
   }
   // The result is passed in and tested afterwards because reporting the state can itself end in
   // an error, which stops the sequence before anything is mounted.
   ZestroOnlineSetConnectionState(h, ZESTRO_ONLINE_STATE_CONNECTING, &s->result);
   if (Failed(&s->result)) {
      Log("%s Failed to notify of connection event\n", fn);
      Finish(s);
      return;
   }
   Log("%s: Mounting virtual machine paths on connection: %s.\n", s->configPath.c_str(),
       s->cnxPath);
   VmdbCtx *c = s->ctx;
   // The names unset below are relative to the VM's own path; after that the context moves to the
   // connection for the mount request.
   ret = Vmdb_SetCurrentPath(c, v->vmPath);
   if (ret >= 0) {
      /* Stale state of an earlier run; absent nodes are fine. */
      for (const char *stale : {"msg", "tqx/zestro/fields/Bootstrap/messages/",
                                "tqxDisconnectError", "tqx/cfgState/val/dev"}) {
         Vmdb_Unset(c, stale);
      }
      ret = Vmdb_SetCurrentPath(c, s->cnxPath);
   }
   char rel[VMDB_PATH_SIZE];
   if (ret >= 0) {
      // The new index comes back relative to the connection. Its absolute form is stored in
      // reqPath, since the current path moves again and since StartMountCb and Finish need to find
      // the node later.
      ret = Vmdb_NewArrayIndex(c, "type/sub/mountState/req/#", rel);
   }
   if (ret >= 0) {
      ret = Vmdb_GetRealPath(c, rel, s->reqPath);
   }
   if (ret >= 0) {
      ret = Vmdb_SetCurrentPath(c, s->reqPath);
   } else {
      // An unusable path is emptied so that Finish does not try to unset it.
      s->reqPath[0] = '\0';
   }
   // Counts the entries written, not the position in kSubtrees, so the numbers have no gaps.
   // Without the mks flag "mks" is skipped before the count and "tqx" becomes #1, giving six
   // entries; with the flag "mks" is #1, "tqx" is #2 and there are seven.
   int n = 0;
   for (const char *sub : kSubtrees) {
      if (ret < 0) {
         break;
      }
      if (!s->mks && strcmp(sub, "mks") == 0) {
         continue;
      }
      n++;
      char key[VMDB_PATH_SIZE], local[VMDB_PATH_SIZE], remote[VMDB_PATH_SIZE];
      std::string leaf = std::string(sub) + "/";
      ret = VmdbUtil_GetAbsPath(v->vmPath, leaf.c_str(), local);
      if (ret >= 0) {
         ret = VmdbUtil_GetAbsPath(kTqxRoot, leaf.c_str(), remote);
      }
      // With n at 1 the keys are "val/path/#1/local" and "val/path/#1/remote", both relative to
      // the request node. An error in any step leaves ret negative and ends the loop on its next
      // pass.
      if (ret >= 0) {
         snprintf(key, sizeof key, "val/path/#%d/local", n);
         ret = Vmdb_Set(c, key, local);
      }
      if (ret >= 0) {
         snprintf(key, sizeof key, "val/path/#%d/remote", n);
         ret = Vmdb_Set(c, key, remote);
      }
   }
   if (ret >= 0) {
      // The watch is set before the request is posted, otherwise a quick answer could change the
      // status unseen and the sequence would wait forever.
      ret = Vmdb_AddCallback(c, "status", VMDB_CB_STATUS, s);
      if (ret >= 0) {
         // This write submits the request. From type/sub/mountState/req/#N the path "../../new"
         // leads to type/sub/mountState/new, and the value names the request node.
         ret = Vmdb_Set(c, "../../new", s->reqPath);
         if (ret < 0) {
            // Finish is about to delete the sequence, so a watch that carries it as data must not
            // remain.
            Vmdb_RemoveCallback(c, "status", s);
         }
      }
   }
   if (ret < 0) {
      Log("%s Failed: %s\n", fn, Vmdb_Err2String(ret));
      Zestro_ErrorTransportVmdb(&s->result, ret);
      Finish(s);
   }
}

/* The VM process never answered: its connection goes, which completes
 * the add-connection with a broken pipe. */
void StartTimedOut(void *data)
{
   auto *s = (StartSeq *)data;
   // Set before the connection is removed, because the removal is what leads to AddConnLockedCb,
   // where this flag chooses the message.
   s->timedOut = true;
   Log("%s: no answer from the VM process of %s within %d ms\n", "ZestroOnlineStartTimeout",
       s->configPath.c_str(), s->timeoutMs);
   VmdbDbRemoveCnx(Vmdb_GetCtxDb(s->ctx), s->cnxPath);
}

// Completion of the add-connection, also called directly by ZestroOnlineConnect with code 0. It
// turns the code into a result, then hands over to AddConnCb through the poll table where
// possible, so that the next step does not run inside this call.
void AddConnLockedCb(void *data, int code)
{
   auto *s = (StartSeq *)data;
   // The peer has answered or failed, so the start timeout is over. Left armed, it could fire on a
   // sequence that Finish has freed.
   if (s->timeoutMs > 0 && s->poll != nullptr && s->poll->RemoveTimer != nullptr) {
      s->poll->RemoveTimer(s->poll, StartTimedOut, s);
   }
   // The range test reads upwards from VMDB_E_PIPEERROR to VMDB_E_PIPEWRITE; VMDB_E_PIPEBROKEN is
   // tested by itself.
   bool pipeError = code == VMDB_E_PIPEBROKEN ||
                    (code <= VMDB_E_PIPEWRITE && code >= VMDB_E_PIPEERROR);
   // For a VM process that was just started, its error output explains a broken pipe better than
   // the code does. Without an error pipe the same code falls to the branch below and is reported
   // as a plain transport error.
   if (pipeError && FileIO_IsValid(&s->errPipe)) {
      ZestroOnlineReadTqxStderr(&s->errPipe, s->configPath.c_str(), &s->result);
      if (s->timedOut) {
         Zestro_SetErrorMsg(&s->result,
                            "@&!*@*@(msg.zestro.startTimeout)The virtual machine process did "
                            "not start within %d ms.",
                            s->timeoutMs);
      }
   } else if (code < 0) {
      Log("%s Failed: %s\n", "ZestroOnlineStartAddConnLockedCb", Vmdb_Err2String(code));
      Zestro_ErrorTransportVmdb(&s->result, code);
   }
   VmdbPollOps *p = s->poll;
   // First choice: run AddConnCb from the queue. If there is no queue, or it refuses, the timer
   // below is tried.
   if (p != nullptr && p->Queue != nullptr &&
       p->Queue(p, AddConnCb, s, Vmdb_GetCtxDb(s->ctx))) {
      return;
   }
   if (p != nullptr && p->AddTimer != nullptr) {
      // Timer delays are in microseconds, as the start timeout's factor of 1000 from milliseconds
      // shows, so this is one second.
      int ret = p->AddTimer(p, AddConnCb, s, 1000 * 1000);
      if (ret >= 0) {
         return;
      }
      Log("%s RegisterTimer failed: %s\n", "ZestroOnlineStartAddConnLockedCb",
          Vmdb_Err2String(ret));
      Zestro_ErrorTransportVmdb(&s->result, ret);
   }
   // Last resort: no poll table, no timer, or a timer that could not be registered. In the last
   // case the result already holds the error, and AddConnCb goes straight to its failure path.
   AddConnCb(s);
}

/* The key cache of the offline handle, as Base64, into the VM's tree. */
int PublishKey(ZestroOnline *h, ZestroResult *result)
{
   const char *fn = "ZestroOnlinePublishKey";
   ZestroOffline *offline = ZestroOnline_GetOfflineClient(h);
   // Nothing to publish counts as success, so the connect goes on without a key.
   if (offline == nullptr || ProductState_IsProduct(2)) {
      ZestroOffline_Release(offline);
      return 0;
   }
   char *cache = nullptr;
   size_t length = 0;
   KeyLocatorError kl =
      KeyLocatorState_ExportCache(ZestroOffline_GetKeyLocatorState(offline), &cache, &length);
   ZestroOffline_Release(offline);
   if (kl != KEYLOCATOR_ERROR_SUCCESS) {
      Log("%s Failed: %s\n", fn, KeyLocator_Err2String(kl));
      Zestro_ErrorTransportVmdb(result, VMDB_E_FAIL);
      return VMDB_E_FAIL;
   }
   char *text = nullptr;
   // Stays at failure unless the encoding succeeds and the write replaces it, so a failed encoding
   // is reported too.
   int ret = VMDB_E_FAIL;
   if (Base64_EasyEncode((const uint8_t *)cache, length, &text)) {
      ZestroOnlineVmdb *v = V(h);
      // cmdCtx is shared with the remote methods. Its current path and the write that depends on
      // it have to stay together under the lock; the lock ends with this block, before the copies
      // are wiped.
      Locked guard(h);
      ret = Vmdb_SetCurrentPath(v->cmdCtx, v->vmPath);
      if (ret >= 0) {
         ret = Vmdb_Set(v->cmdCtx, kKeyCachePath, text);
      }
      if (ret >= 0) {
         /* It went up with the commit; no copy stays in this tree. */
         Vmdb_LocalArrayUnset(v->cmdCtx, kKeyCachePath, true);
      }
   }
   // The wipes may change errno, so the value left by the work above is put back after them.
   int saved = errno;
   if (text != nullptr) {
      // The encoded copy is as secret as the cache itself. Both are wiped whether or not the write
      // succeeded.
      Crypto_FreeSecretString(text);
   }
   Crypto_FreeSecret(cache, length);
   errno = saved;
   if (ret < 0) {
      Zestro_ErrorTransportVmdb(result, ret);
   }
   return ret;
}

void StartMountCb(void *ctxData, void *clientData, const VmdbChange *changes)
{
   (void)clientData;
   (void)changes;
   // The context data is the sequence, set on its private context by ZestroOnlineConnect.
   auto *s = (StartSeq *)ctxData;
   char status[64] = "";
   // A status that cannot be read becomes an empty string, which is treated below as still in
   // progress.
   if (Vmdb_SetCurrentPath(s->ctx, s->reqPath) < 0 ||
       Vmdb_Get(s->ctx, "status", status, sizeof status) < 0) {
      status[0] = '\0';
   }
   if (strcmp(status, "done") != 0 && strcmp(status, "error") != 0) {
      /* Still in progress: the next change calls again. */
      return;
   }
   // Removed before any path to Finish, since the registration's data is the sequence that Finish
   // deletes. The current path is still the request node, the same base the watch was registered
   // from.
   Vmdb_RemoveCallback(s->ctx, "status", s);
   if (strcmp(status, "error") == 0) {
      int32_t code = 0;
      // Failing to read the code counts as an error in its own right. A code that is zero or
      // positive is not a failure, and the sequence goes on to publish the key as it does for
      // "done".
      int ret = Vmdb_GetInt(s->ctx, "status/error", &code);
      if (ret < 0) {
         code = ret;
      }
      if (code < 0) {
         Log("%s Failed: %s\n", "ZestroOnlineStartMountCb", Vmdb_Err2String(code));
         Zestro_ErrorTransportVmdb(&s->result, code);
         Finish(s);
         return;
      }
   }
   // The key goes out after the mounts are up, because it is written into the mounted tqx subtree.
   // If it fails, Finish disconnects again.
   if (PublishKey(s->handle, &s->result) < 0) {
      Finish(s);
      return;
   }
   Log("%s Succeeded\n", "ZestroOnlineStartMountCb");
   Finish(s);
}

// Ends one deferral: runs its callback with either the mount's reason or its own stored result,
// then frees it. The caller must have taken it off its list.
void FireDeferred(VmdbDeferred *d, const ZestroResult *reason)
{
   Call(d->callback, d->clientData, d->waitForShutdown ? reason : &d->result);
   Zestro_ClearResult(&d->result);
   delete d;
}

// Ends a mount record. Deferred callbacks still on it run here, newest first, and must run before
// the result is cleared because waitForShutdown callbacks are given a pointer to it.
void MountFree(ZestroOnlineMount *m)
{
   std::list<VmdbDeferred *> list;
   // The list is moved out first, so the loop does not walk a member of the record while callbacks
   // run.
   list.swap(m->deferred);
   for (VmdbDeferred *d : list) {
      FireDeferred(d, &m->result);
   }
   // Read before the record is deleted. The release comes last because it may drop the last
   // reference to the handle.
   ZestroOnline *h = m->handle;
   Zestro_ClearResult(&m->result);
   delete m;
   ZestroOnline_Release(h);
}

// Callback of the connect that UnmountFinish starts for a reconnection; it disposes of the old
// mount record. Suppose the old record holds callbacks A, which waits for shutdown, and B, which
// does not. On success A moves to the new record and B gets the success; on failure B gets the
// connect error and A gets the reason for the original loss.
void ReconnectDone(void *data, const ZestroResult *result)
{
   auto *old = (ZestroOnlineMount *)data;
   ZestroOnline *h = old->handle;
   ZestroOnlineVmdb *v = V(h);
   std::list<VmdbDeferred *> fire;
   {
      Locked guard(h);
      std::list<VmdbDeferred *> kept;
      for (VmdbDeferred *d : old->deferred) {
         if (!d->waitForShutdown) {
            fire.push_back(d);
         } else if (!Failed(result) && v->deferredOwner != nullptr) {
            v->deferredOwner->deferred.push_back(d);
         } else {
            kept.push_back(d);
         }
      }
      old->deferred.swap(kept);
      if (!Failed(result)) {
         Zestro_ClearResult(&old->result);
      } else if (v->deferredOwner == old) {
         v->deferredOwner = nullptr;
      }
   }
   // Run after the lock is released, because a callback may call back into the handle.
   for (VmdbDeferred *d : fire) {
      Call(d->callback, d->clientData, result);
      Zestro_ClearResult(&d->result);
      delete d;
   }
   MountFree(old);
}

// Runs once the connection is gone. It cleans the VM's local tree, then either reports offline and
// ends the record, or starts the reconnection and passes the record on to ReconnectDone.
void UnmountFinish(ZestroOnlineMount *m)
{
   ZestroOnline *h = m->handle;
   ZestroOnlineVmdb *v = V(h);
   VmdbCtx *c = m->unmountCtx;
   Log("%s: Unmount complete for %s.\n", "ZestroOnlineUnmountCb", v->vmPath);
   // Commands left from the ended connection are dropped in both cases, reconnection included.
   if (Vmdb_SetCurrentPath(c, v->vmPath) >= 0 && Vmdb_Unset(c, "tqx/zestro/cmd/") >= 0) {
      Log("%s unset Zestro path on vm unmount.\n", v->vmPath);
   }
   // A final end. For a reconnection this block is skipped: the state is not reported as offline,
   // and deferredOwner stays, so callbacks can be queued until the new connection takes over.
   if (m->reconnect == nullptr) {
      {
         Locked guard(h);
         // A new connect can put its own record here once mount has been cleared, and that one
         // must not be wiped.
         if (v->deferredOwner == m) {
            v->deferredOwner = nullptr;
         }
      }
      ZestroOnlineSetConnectionState(h, ZESTRO_ONLINE_STATE_OFFLINE, &m->result);
      ZestroOffline *offline = ZestroOnline_GetOfflineClient(h);
      // The tqx subtree stays if the offline client has a change listener, and also if there is no
      // offline client.
      if (offline != nullptr && !ZestroOffline_HasChangeListener(offline) &&
          Vmdb_Unset(c, "tqx/") >= 0) {
         Log("%s unset tqx path on vm unmount.\n", v->vmPath);
      }
      ZestroOffline_Release(offline);
   }
   int ret = Vmdb_SetBool(c, "tqxMounted", false);
   if (ret < 0) {
      Log("%s couldn't set tqxMounted: err %d\n", v->vmPath, ret);
   }
   Vmdb_FreeCtx(c);
   m->unmountCtx = nullptr;
   if (m->reconnect != nullptr) {
      VmdbPipe *pipe = m->reconnect;
      // The record passes to ReconnectDone with the next call, which may free it before returning.
      // The pipe is therefore held in a local, and the record is not touched after the connect.
      m->reconnect = nullptr;
      ZestroOnlineConnect(h, ReconnectDone, m, pipe, nullptr, true, m->ui, m->mks,
                          m->configPath.c_str(), nullptr);
      VmdbPipe_Release(pipe);
      return;
   }
   MountFree(m);
}

/* Called for every change of the mount state, and directly. */
void UnmountCb(void *ctxData, void *clientData, const VmdbChange *changes)
{
   (void)clientData;
   (void)changes;
   auto *m = (ZestroOnlineMount *)ctxData;
   ZestroOnline *h = m->handle;
   ZestroOnlineVmdb *v = V(h);
   VmdbCtx *c = m->unmountCtx;
   const char *fn = "ZestroOnlineUnmountCb";
   // False when the connection was already dealt with; then just the final cleanup is left.
   if (m->hasCnxPath) {
      Log("%s: Mount state values have changed for %s.\n", fn, v->vmPath);
      char rel[VMDB_PATH_SIZE];
      int ret = Vmdb_SetCurrentPath(c, m->cnxPath.c_str());
      // A return of 0 means an entry is still listed, so some subtree is still mounted. The watch
      // stays in place, and the next change of the mount state calls this again.
      if (ret >= 0 && Vmdb_GetNextSibling(c, "type/sub/mountState/val/path/#", rel) == 0) {
         Log("%s: Still mounted paths for %s, waiting for unmount to complete.\n", fn,
             v->vmPath);
         return;
      }
      // The path is relative to the connection, which is why the current path was set there first.
      // UnmountStep also calls this function directly before it has set any watch.
      Vmdb_RemoveCallback(c, "type/sub/mountState/val", m);
      if (ret >= 0) {
         // The connection is taken out of the database first, then its node is unset. An error in
         // either is added to the mount's result, but the unmount still runs to its end.
         ret = VmdbDbRemoveCnx(Vmdb_GetCtxDb(c), m->cnxPath.c_str());
      }
      if (ret >= 0) {
         ret = Vmdb_Unset(c, m->cnxPath.c_str());
      }
      if (ret < 0) {
         Log("%s: Error examining unmount result: %s.\n", fn, Vmdb_Err2String(ret));
         Zestro_ErrorTransportVmdb(&m->result, ret);
      }
      m->hasCnxPath = false;
      m->cnxPath.clear();
   }
   UnmountFinish(m);
}

// Starts the unmount by posting a request that repeats the mounts in force, each marked as not
// present. UnmountCb finishes the work when the mount state has emptied, or is called directly
// when there is nothing to unmount.
void UnmountStep(ZestroOnlineMount *m)
{
   ZestroOnline *h = m->handle;
   ZestroOnlineVmdb *v = V(h);
   VmdbCtx *c = m->unmountCtx;
   if (!m->hasCnxPath) {
      UnmountCb(m, nullptr, nullptr);
      return;
   }
   int ret = Vmdb_SetCurrentPath(c, m->cnxPath.c_str());
   char *type = nullptr;
   // A connection node without a type has no mount state below it, so no request could be answered
   // and the cleanup starts at once.
   bool typed = ret >= 0 && Vmdb_AllocGet(c, nullptr, "type", &type) == VMDB_S_OK &&
                type != nullptr && type[0] != '\0';
   free(type);
   if (ret >= 0 && !typed) {
      Log("VMDB not mounted for %s.\n", v->vmPath);
      UnmountCb(m, nullptr, nullptr);
      return;
   }
   char rel[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE];
   if (ret >= 0) {
      ret = Vmdb_NewArrayIndex(c, "type/sub/mountState/req/#", rel);
   }
   if (ret >= 0) {
      ret = Vmdb_GetRealPath(c, rel, req);
   }
   int entries = 0;
   if (ret >= 0) {
      /* The mounts in force, copied into the request and marked away. */
      std::string val = m->cnxPath + "type/sub/mountState/val/path/#";
      // The pairs are gathered before anything is written, because the sibling names are relative
      // to the connection while the writes below need the request node as the current path.
      std::vector<std::pair<std::string, std::string>> mounts;
      char at[VMDB_PATH_SIZE];
      for (int r = Vmdb_GetNextSibling(c, val.c_str(), at); r == 0;
           r = Vmdb_GetNextSibling(c, at, at)) {
         char abs[VMDB_PATH_SIZE], local[VMDB_PATH_SIZE] = "", remote[VMDB_PATH_SIZE] = "";
         // Made absolute so that "local" and "remote" can be appended and read directly.
         if (VmdbUtil_GetAbsPath(m->cnxPath.c_str(), at, abs) < 0) {
            break;
         }
         Vmdb_Get(c, (std::string(abs) + "local").c_str(), local, sizeof local);
         Vmdb_Get(c, (std::string(abs) + "remote").c_str(), remote, sizeof remote);
         mounts.emplace_back(local, remote);
      }
      ret = Vmdb_SetCurrentPath(c, req);
      for (const auto &mount : mounts) {
         if (ret < 0) {
            break;
         }
         entries++;
         char key[VMDB_PATH_SIZE], schema[VMDB_PATH_SIZE];
         // Numbered from 1, as in the mount request. Two mounts give "val/path/#1/" and
         // "val/path/#2/", each with its local and remote path and a false "present".
         snprintf(key, sizeof key, "val/path/#%d/", entries);
         std::string e = key;
         ret = Vmdb_Set(c, (e + "local").c_str(), mount.first.c_str());
         if (ret >= 0) {
            ret = Vmdb_Set(c, (e + "remote").c_str(), mount.second.c_str());
         }
         if (ret >= 0) {
            ret = Vmdb_SetBool(c, (e + "present").c_str(), false);
         }
         // The schema path has "#" in place of the VM's own index, so the comparison holds for
         // whichever VM this handle serves.
         if (ret >= 0 && VmdbUtil_GetSchemaPath(mount.first.c_str(), schema) >= 0 &&
             (strcmp(schema, "/vm/#/tqx/") == 0 || strcmp(schema, "/vm/#/msg/") == 0)) {
            /* Those keep their contents in the local tree. */
            ret = Vmdb_SetBool(c, (e + "doUnset").c_str(), false);
         }
      }
      if (ret >= 0 && entries == 0) {
         // With no entries the request would ask for nothing, so its node is removed again; the
         // test below then goes straight to the cleanup.
         Vmdb_Unset(c, req);
      }
   }
   if (ret >= 0 && entries == 0) {
      Log("VMDB not mounted for %s.\n", v->vmPath);
      UnmountCb(m, nullptr, nullptr);
      return;
   }
   if (ret >= 0) {
      // Back to the connection so that the watch is registered from the same base UnmountCb uses
      // to remove it. It is set before the request is posted, so the last change cannot be missed.
      ret = Vmdb_SetCurrentPath(c, m->cnxPath.c_str());
   }
   if (ret >= 0) {
      ret = Vmdb_AddCallback(c, "type/sub/mountState/val", VMDB_CB_BELOW, m);
   }
   if (ret >= 0) {
      // The "../../new" below is relative to the request node.
      ret = Vmdb_SetCurrentPath(c, req);
   }
   if (ret >= 0) {
      ret = Vmdb_Set(c, "../../new", req);
   }
   if (ret >= 0) {
      Log("VMDB unmount initiated for %s.\n", v->vmPath);
      return;
   }
   Vmdb_SetCurrentPath(c, m->cnxPath.c_str());
   Vmdb_RemoveCallback(c, "type/sub/mountState/val", m);
   Zestro_ErrorTransportVmdb(&m->result, ret);
   UnmountCb(m, nullptr, nullptr);
}

// Runs when the connection's "lastError" changes. It records why the connection was lost, decides
// between a reconnection and a plain end, and then disconnects.
void CnxDemux(void *ctxData, void *clientData, const VmdbChange *changes)
{
   (void)clientData;
   (void)changes;
   auto *h = (ZestroOnline *)ctxData;
   ZestroOnlineVmdb *v = V(h);
   {
      Locked guard(h);
      ZestroOnlineMount *m = v->mount;
      // A disconnect has already taken the record, so this delivery is late and has nothing left
      // to do.
      if (m == nullptr) {
         return;
      }
      int32_t lastError = 0;
      // An unreadable value is treated as no error; only a negative one means that the connection
      // is lost.
      if (Vmdb_SetCurrentPath(v->cnxCtx, m->cnxPath.c_str()) < 0 ||
          Vmdb_GetInt(v->cnxCtx, "lastError", &lastError) < 0) {
         lastError = 0;
      }
      if (lastError >= 0) {
         return;
      }
      Zestro_ErrorTransportVmdb(&m->result, lastError);
      Zestro_SetErrorMsg(&m->result, "@&!*@*@(msg.zestro.disconnect)Lost a connection to the "
                                     "running TQX instance.");
      // Whatever the transport reported, callers see the loss as a broken pipe.
      m->result.code = VMDB_E_PIPEBROKEN;
      Log("%s: VmdbCnx failed: %s\n", v->vmPath,
          m->result.errMsg != nullptr ? m->result.errMsg : "");
      char state[64] = "";
      // Read from the local tree, which still holds the mounted tqx values because the unmount has
      // not begun.
      if (Vmdb_SetCurrentPath(v->cnxCtx, v->vmPath) >= 0 &&
          Vmdb_Get(v->cnxCtx, "tqx/execState/val", state, sizeof state) >= 0 &&
          strcmp(state, "fastSuspended") == 0) {
         Log("%s: Reconnecting to local VM %s\n", "ZestroOnlineCnxDemux",
             m->configPath.c_str());
         // The new pipe is opened now but used later, when UnmountFinish passes it to
         // ZestroOnlineConnect. If it cannot be opened, reconnect stays null and the disconnect
         // ends like any other, with this error in its result.
         m->reconnect = ZestroOnlineConnectVmdbPipe(&m->result, m->configPath.c_str());
         if (m->reconnect == nullptr) {
            Zestro_SetErrorMsg(&m->result, kPipeLocal, m->configPath.c_str());
         }
      } else {
         // Leaves a mark in the VM's tree that the connection was lost. The next connect unsets it
         // in AddConnCb.
         Vmdb_SetBool(v->cnxCtx, "tqxDisconnectError", true);
      }
   }
   // Called after the lock scope ends, since the disconnect reports a state change and may run
   // callbacks.
   ZestroOnlineDisconnect(h);
}

// Clones a context and gives it its own callback, callback data and hook word. A failure at any
// step returns null, so the caller has a single case to test.
VmdbCtx *NewCtx(VmdbCtx *base, VmdbCallbackFn fn, void *data, void *hook)
{
   VmdbCtx *c = nullptr;
   if (Vmdb_CloneCtx(base, VMDB_CLONE_CALLBACKS, &c) < 0 ||
       Vmdb_SetCtxParam(c, VMDB_CTXPARAM_CALLBACK, FnParam(fn)) < 0 ||
       Vmdb_SetCtxParam(c, VMDB_CTXPARAM_CBDATA, data) < 0 ||
       Vmdb_SetCtxParam(c, VMDB_CTXPARAM_WORD, hook) < 0) {
      Vmdb_FreeCtx(c);
      return nullptr;
   }
   return c;
}

}  // namespace

extern "C" {

// Frees the contexts and the poll reference. Mount records are not freed here: each holds a
// reference to the handle and ends in MountFree.
void ZestroOnlineVmdbDestroy(ZestroOnlineVmdb *v)
{
   if (v == nullptr) {
      return;
   }
   Vmdb_FreeCtx(v->cnxCtx);
   Vmdb_FreeCtx(v->cmdCtx);
   Vmdb_FreeCtx(v->listenerCtx);
   if (v->poll != nullptr) {
      v->poll->Release(v->poll);
   }
   delete v;
}

bool ZestroOnlineVmdbIsConnected(ZestroOnlineVmdb *v)
{
   // True as soon as the connection is watched, so also while the subtrees are still being
   // mounted, and false from the start of a disconnect.
   return v != nullptr && v->mount != nullptr;
}

// Makes a database with the VM schema declared at its root. The caller gets the reference and has
// to release it; null means that the allocation or the declaration failed.
VmdbDb *ZestroOnlineNewVmdbDb(void)
{
   VmdbDb *db = nullptr;
   if (VmdbDb_Alloc(&db) < 0) {
      return nullptr;
   }
   VmdbDeclCtx decl;
   memset(&decl, 0, sizeof decl);
   strcpy(decl.path, "/");
   decl.db = db;
   decl.flags[0] = VMDB_FLAG_PUB_READ;
   if (VmdbSchema_DeclVM(&decl) < 0) {
      VmdbDecl_ReportError("lib/zestroOnline/online1", 1147, VMDB_E_FAIL);
      VmdbDb_Release(db);
      return nullptr;
   }
   return db;
}

// Builds a handle on an existing database. A base context is set up with the hook and the poll
// table, and the three working contexts are cloned from it so that they share both.
ZestroOnline *ZestroOnlineNew(ZestroOffline *offline, const ZestroOnlinePollPair *pair,
                              VmdbDb *db, const char *vmPath)
{
   const char *fn = "ZestroOnlineNew";
   if (pair == nullptr || db == nullptr || vmPath == nullptr) {
      return nullptr;
   }
   // Must hold before the strcpy below, which copies into a fixed buffer.
   VERIFY(strlen(vmPath) <= VMDB_PATH_MAX);
   ZestroOnline *h = ZestroOnlineAllocHandle(offline);
   auto *v = new ZestroOnlineVmdb;
   // Attached before any step that can fail, so the error path has just the handle to release.
   ZestroOnlineSetVmdb(h, v);
   // A null poll table is accepted; ZestroOnlineConnect then adds its connection synchronously.
   if (pair->ops != nullptr) {
      pair->ops->Retain(pair->ops);
      v->poll = pair->ops;
   }
   strcpy(v->vmPath, vmPath);
   VmdbCtx *base = nullptr;
   int ret = Vmdb_AllocCtx(db, &base);
   if (ret >= 0) {
      ret = Vmdb_SetCtxParam(base, VMDB_CTXPARAM_WORD, pair->ctxHook);
   }
   if (ret >= 0) {
      ret = Vmdb_AttachOps(base, pair->ops);
   }
   if (ret >= 0) {
      v->cnxCtx = NewCtx(base, CnxDemux, h, pair->ctxHook);
      v->cmdCtx = NewCtx(base, ZestroOnlineRpcDemux, h, pair->ctxHook);
      v->listenerCtx = NewCtx(base, ZestroOnlineListenerDemux, h, pair->ctxHook);
      if (v->cnxCtx == nullptr || v->cmdCtx == nullptr || v->listenerCtx == nullptr) {
         ret = VMDB_E_NOMEM;
      }
   }
   // Needed just as the source of the clones, so it is freed on success and on failure alike.
   Vmdb_FreeCtx(base);
   if (ret < 0) {
      Log("%s: allocation failure (%d): %s\n", fn, ret, Vmdb_Err2String(ret));
      ZestroOnline_Release(h);
      return nullptr;
   }
   /* The remote methods write their commands through this context. */
   ZestroOnlineSetTreeContext(h, v->cmdCtx, v->vmPath);
   return h;
}

// A handle with a database of its own. The reference taken here is dropped after the handle is
// built.
ZestroOnline *ZestroOnline_NewLocal(const ZestroOnlinePollPair *pair, ZestroOffline *offline)
{
   VmdbDb *db = ZestroOnlineNewVmdbDb();
   VERIFY(db != nullptr);
   ZestroOnline *h = ZestroOnlineNew(offline, pair, db, kLocalVmPath);
   VmdbDb_Release(db);
   return h;
}

// A handle on the caller's database, with no context hook.
ZestroOnline *ZestroOnline_NewOnDb(VmdbDb *db, VmdbPollOps *ops, const char *vmPath,
                                   ZestroOffline *offline)
{
   ZestroOnlinePollPair pair = {ops, nullptr};
   return ZestroOnlineNew(offline, &pair, db, vmPath);
}

// Gives the caller a private context positioned at the VM's path, which the caller frees. Null
// means that the handle has no tree database or that the clone could not be made.
VmdbCtx *ZestroOnlineCloneCmdCtx(ZestroOnline *handle, uint32_t cloneFlags)
{
   ZestroOnlineVmdb *v = V(handle);
   if (v == nullptr) {
      return nullptr;
   }
   Locked guard(handle);
   VmdbCtx *c = nullptr;
   if (Vmdb_CloneCtx(v->cmdCtx, cloneFlags, &c) < 0) {
      return nullptr;
   }
   if (Vmdb_SetCurrentPath(c, v->vmPath) < 0) {
      Vmdb_FreeCtx(c);
      return nullptr;
   }
   return c;
}

// Calls the hook given as ctxHook when the handle was made, and returns 0 if there is none. The
// hook gets the address of a local copy, so a change it makes there does not reach the caller.
int ZestroOnlineCallCtxHook(ZestroOnline *handle, int value)
{
   ZestroOnlineVmdb *v = V(handle);
   if (v == nullptr) {
      return 0;
   }
   // The hook is fetched under the lock but called after it, so it may use the handle freely.
   void *hook = nullptr;
   {
      Locked guard(handle);
      Vmdb_GetCtxParam(v->cmdCtx, VMDB_CTXPARAM_WORD, &hook);
   }
   if (hook == nullptr) {
      return 0;
   }
   auto fn = reinterpret_cast<int (*)(int *)>(hook);
   return fn(&value);
}

// Parks a callback on the current mount record. False means that there is neither a connection nor
// an unmount in progress: nothing was queued, and the caller still has to complete the callback
// itself.
bool ZestroOnlineVmdbQueueDeferred(ZestroOnline *handle, ZestroCallback callback,
                                   void *clientData, bool waitForShutdown,
                                   const ZestroResult *result)
{
   ZestroOnlineVmdb *v = V(handle);
   if (v == nullptr || v->deferredOwner == nullptr) {
      return false;
   }
   auto *d = new VmdbDeferred{callback, clientData, waitForShutdown, {}};
   Zestro_InitResult(&d->result);
   if (result != nullptr) {
      // The caller's result is merged into one owned by the deferral, since the callback may run
      // long after this call.
      Zestro_MergeResult(&d->result, result);
   }
   v->deferredOwner->deferred.push_front(d);
   return true;
}

// Opens a local connection to the VM process and wraps its descriptor as a pipe. The caller must
// release the pipe; on null the reason is in result.
VmdbPipe *ZestroOnlineConnectVmdbPipe(ZestroResult *result, const char *configPath)
{
   SSLSock *sock = nullptr;
   MsgList *msgs = nullptr;
   int code = CnxUtil_ConnectLocal(configPath, "tqx-vmdb", &sock, &msgs);
   if (code != CNX_SUCCESS) {
      char *text = MsgList_ToString(msgs);
      Zestro_SetErrorMsg(result,
                         "@&!*@*@(msg.zestro.transport.cnx)Connection error while establishing "
                         "connection (%d): %s.",
                         code, text != nullptr ? text : "");
      free(text);
      MsgList_Free(msgs);
      return nullptr;
   }
   MsgList_Free(msgs);
   int fd = SSL_GetFd(sock);
   // The descriptor is detached before the socket is shut down, because it lives on as the pipe's
   // transport.
   SSL_ReleaseFd(sock);
   SSL_Shutdown(sock);
   VmdbPipe *pipe = VmdbPipeStreams_Create(fd, 0);
   if (pipe == nullptr) {
      // No pipe took the descriptor over, so it has to be closed here.
      close(fd);
      Zestro_ErrorTransportVmdb(result, VMDB_E_NOMEM);
   }
   return pipe;
}

// First step of every connect. It gathers the arguments into a StartSeq and adds the pipe as a
// connection, with AddConnLockedCb as completion. The callback runs once, from Finish, for
// success, failure and refusal alike, and possibly before this function returns.
void ZestroOnlineConnect(ZestroOnline *handle, ZestroCallback callback, void *clientData,
                         VmdbPipe *pipe, FileIODescriptor *errPipe, bool detach, bool ui,
                         bool mks, const char *configPath, const char *security)
{
   ZestroOnlineVmdb *v = V(handle);
   VERIFY(v != nullptr);
   auto *s = new StartSeq;
   s->handle = ZestroOnline_AddRef(handle);
   s->clientData = clientData;
   s->callback = callback;
   Zestro_InitResult(&s->result);
   if (errPipe != nullptr) {
      // Ownership of the error pipe moves to the sequence. The caller's descriptor is invalidated
      // so that it is not closed twice; Finish closes it.
      s->errPipe = *errPipe;
      FileIO_Invalidate(errPipe);
   } else {
      FileIO_Invalidate(&s->errPipe);
   }
   s->detach = detach;
   s->ui = ui;
   s->mks = mks;
   s->configPath = configPath != nullptr ? configPath : "";
   if (security != nullptr) {
      s->hasSecurity = true;
      s->security = security;
   }
   {
      Locked guard(handle);
      // The clone brings the settings of cnxCtx, callback included, so callback and data are
      // replaced right away to lead to StartMountCb and this sequence.
      VERIFY(Vmdb_CloneCtx(v->cnxCtx, 15, &s->ctx) >= 0);
      VERIFY(Vmdb_SetCtxParam(s->ctx, VMDB_CTXPARAM_CALLBACK, FnParam(StartMountCb)) >= 0);
      VERIFY(Vmdb_SetCtxParam(s->ctx, VMDB_CTXPARAM_CBDATA, s) >= 0);
      s->poll = Vmdb_GetOps(v->cnxCtx);
      if (s->poll != nullptr) {
         s->poll->Retain(s->poll);
      }
   }
   /* Refused before anything is touched: the live connection, its state
    * and its message subtree stay as they are. */
   if (ZestroOnline_IsConnected(handle)) {
      Log("%s Failed: already connected to %s\n", "ZestroOnlineConnect", s->configPath.c_str());
      Zestro_SetErrorMsg(&s->result,
                         "@&!*@*@(msg.zestro.connect.alreadyConnected)Already connected to "
                         "virtual machine at '%s'.",
                         s->configPath.c_str());
      s->refused = true;
      // Still goes through Finish, so the callback runs and the sequence is freed as on the other
      // paths.
      Finish(s);
      return;
   }
   // Messages left from an earlier connection would otherwise look like new ones.
   if (Vmdb_SetCurrentPath(s->ctx, v->vmPath) >= 0) {
      Vmdb_Unset(s->ctx, "msg");
   }
   VmdbDb *db = Vmdb_GetCtxDb(s->ctx);
   // hasSecurity keeps a caller that passed no value apart from one that passed an empty string.
   const char *peer = s->hasSecurity ? s->security.c_str() : nullptr;
   VmdbPollOps *p = s->poll;
   // The asynchronous form needs timers. Without them the connection is added synchronously and
   // the code falls through to the completion call at the end.
   if (p != nullptr && p->AddTimer != nullptr) {
      int ret = Vmdb_AddConnectionAsync_Secure(db, pipe, p, peer, AddConnLockedCb, s,
                                               s->cnxPath);
      if (ret >= 0) {
         if (FileIO_IsValid(&s->errPipe)) {
            /* A VM process just started: it answers within the start timeout. */
            s->timeoutMs = ZestroOnlineStartTimeoutMs();
            // Milliseconds to microseconds, so 5000 ms becomes 5000000. The cast widens before the
            // multiplication, which would overflow a 32-bit int above 2147483 ms.
            p->AddTimer(p, StartTimedOut, s, (int64_t)s->timeoutMs * 1000);
         }
         return;
      }
      Log("%s Failed: %s\n", "ZestroOnlineConnect", Vmdb_Err2String(ret));
      Zestro_ErrorTransportVmdb(&s->result, ret);
   } else {
      int ret = Vmdb_AddConnection_Secure(db, pipe, p, peer, nullptr, nullptr, s->cnxPath);
      if (ret < 0) {
         Log("%s Failed: %s\n", "ZestroOnlineConnect", Vmdb_Err2String(ret));
         Zestro_ErrorTransportVmdb(&s->result, ret);
      }
   }
   // Reached after a synchronous add and after a failed one of either kind. Code 0 adds no further
   // error; a failure is already in the result, and AddConnCb acts on it.
   AddConnLockedCb(s, 0);
}

// Connects to a VM process that is already running. No error pipe is passed, so the start timeout
// does not apply, and the mks flag is off, so "mks" is not mounted. If the pipe cannot be opened,
// the callback is run before the return and the handle's state is left alone.
void ZestroOnlineVmdbConnectLocal(ZestroOnline *handle, ZestroCallback callback,
                                  void *clientData, const char *path)
{
   Log("%s: Connecting to local VM %s\n", "ZestroOnline_ConnectOnlineLocal",
       path != nullptr ? path : "");
   ZestroResult result;
   Zestro_InitResult(&result);
   VmdbPipe *pipe = ZestroOnlineConnectVmdbPipe(&result, path);
   if (pipe == nullptr) {
      Zestro_SetErrorMsg(&result, kPipeLocal, path != nullptr ? path : "");
      Call(callback, clientData, &result);
      Zestro_ClearResult(&result);
      return;
   }
   ZestroOnlineConnect(handle, callback, clientData, pipe, nullptr, true, false, false, path,
                       nullptr);
   // Drops this function's own reference; the connect may still be in progress.
   VmdbPipe_Release(pipe);
}

// Begins the unmount and returns true, or returns false if nothing was connected. True does not
// mean that the connection is gone: the offline state is reported when the unmount completes.
bool ZestroOnlineDisconnect(ZestroOnline *handle)
{
   ZestroOnlineVmdb *v = V(handle);
   if (v == nullptr) {
      return false;
   }
   ZestroOnlineMount *m;
   {
      Locked guard(handle);
      m = v->mount;
      if (m == nullptr) {
         return false;
      }
      // Taken out under the lock, so of two disconnects just one gets the record. deferredOwner is
      // left, because callbacks may still be queued during the unmount.
      v->mount = nullptr;
      if (Vmdb_SetCurrentPath(v->cnxCtx, m->cnxPath.c_str()) >= 0) {
         // Must match the registration in WatchLastError: same base path, same name and the handle
         // as data.
         Vmdb_RemoveCallback(v->cnxCtx, "lastError", handle);
      }
      // The unmount gets its own context, since cnxCtx can serve a new connection meanwhile.
      VERIFY(Vmdb_CloneCtx(v->cnxCtx, 15, &m->unmountCtx) >= 0);
      VERIFY(Vmdb_SetCtxParam(m->unmountCtx, VMDB_CTXPARAM_CALLBACK, FnParam(UnmountCb)) >= 0);
      VERIFY(Vmdb_SetCtxParam(m->unmountCtx, VMDB_CTXPARAM_CBDATA, m) >= 0);
      Log("%s: disconnect %s via %s\n", "ZestroOnlineDisconnect", v->vmPath,
          m->cnxPath.c_str());
   }
   // Outside the lock, because listeners may be called from here.
   ZestroOnlineSetConnectionState(handle, ZESTRO_ONLINE_STATE_DISCONNECTING, &m->result);
   // May run the whole unmount and free the record before returning, so the record must not be
   // used afterwards.
   UnmountStep(m);
   return true;
}

/* ---- The tree-database wrappers ---- */

int ZestroOnlineVmdbGetU32(VmdbCtx *ctx, const char *path, uint32_t *value)
{
   int64_t v = 0;
   int ret = Vmdb_GetInt64(ctx, path, &v);
   if (ret < 0) {
      return ret;
   }
   // The tree holds signed 64-bit integers. Values such as -1 or 4294967296 do not fit and are
   // reported as a type mismatch, with the caller's value left unchanged.
   if (v < 0 || v > (int64_t)UINT32_MAX) {
      return VMDB_E_TYPEMISMATCH;
   }
   *value = (uint32_t)v;
   return ret;
}

int ZestroOnlineVmdbGetInt64(VmdbCtx *ctx, const char *path, int64_t *value)
{
   return Vmdb_GetInt64(ctx, path, value);
}

// Any nonzero integer reads as 1. On an error the caller's value is not written.
int ZestroOnlineVmdbGetBool(VmdbCtx *ctx, const char *path, uint8_t *value)
{
   int64_t v = 0;
   int ret = Vmdb_GetInt64(ctx, path, &v);
   if (ret >= 0) {
      *value = v != 0 ? 1 : 0;
   }
   return ret;
}

int ZestroOnlineVmdbGetString(VmdbCtx *ctx, const char *path, char **text)
{
   *text = nullptr;
   char *got = nullptr;
   int ret = Vmdb_AllocGet(ctx, nullptr, path, &got);
   // A value that exists but comes back without text is returned as an empty string, so a null
   // text keeps the meaning of no value.
   if (ret == VMDB_S_OK) {
      *text = got != nullptr ? got : strdup("");
      return VMDB_S_OK;
   }
   // With no text this means that the value is absent, which is success with a null text. Text
   // returned along with this code is not accepted as a string value.
   if (ret == VMDB_S_FALSE) {
      if (got != nullptr) {
         free(got);
         return VMDB_E_TYPEMISMATCH;
      }
      return VMDB_S_OK;
   }
   free(got);
   return ret;
}

// Null removes the node, which ZestroOnlineVmdbGetString then reads back as null.
int ZestroOnlineVmdbSetString(VmdbCtx *ctx, const char *path, const char *text)
{
   return text == nullptr ? Vmdb_Unset(ctx, path) : Vmdb_Set(ctx, path, text);
}

// Reads a value of unknown size. The first call, without a buffer, asks for the length; the caller
// frees the data. On an error the output stays empty.
int ZestroOnlineVmdbGetBinary(VmdbCtx *ctx, const char *path, ZestroBinary *out)
{
   out->data = nullptr;
   out->length = 0;
   uint32_t length = 0;
   uint8_t *buffer = nullptr;
   int ret = Vmdb_GetBinary(ctx, path, nullptr, &length);
   // A loop rather than a single retry, because the value may have grown between asking for its
   // length and reading it.
   while (ret == VMDB_E_BUFTOOSMALL) {
      free(buffer);
      // At least one byte is requested, since malloc(0) may return null and would look like a lack
      // of memory.
      buffer = (uint8_t *)malloc(length > 0 ? length : 1);
      if (buffer == nullptr) {
         return VMDB_E_NOMEM;
      }
      ret = Vmdb_GetBinary(ctx, path, buffer, &length);
   }
   if (ret < 0) {
      free(buffer);
      return ret;
   }
   // An empty value is returned as null data with length 0, never as a pointer to an unused byte.
   if (length == 0) {
      free(buffer);
      buffer = nullptr;
   }
   out->data = buffer;
   out->length = length;
   return ret;
}

int ZestroOnlineVmdbSetBinary(VmdbCtx *ctx, const char *path, const void *data, uint32_t length)
{
   return Vmdb_SetBinary(ctx, path, data, length);
}

// Reads the children of an array node into one zeroed block, using `reader` for each element. The
// outputs are set once all elements are read; the caller frees the block.
int ZestroOnlineVmdbGetArray(VmdbCtx *ctx, const char *path, ZestroOnlineVmdbReader reader,
                             size_t elementSize, void **array, uint32_t *count)
{
   *array = nullptr;
   *count = 0;
   char buf[VMDB_PATH_SIZE];
   // snprintf returns the length it needed, so a path that would be cut short is refused instead
   // of addressing some other node.
   if (snprintf(buf, sizeof buf, "%s/#", path) >= (int)sizeof buf) {
      return VMDB_E_BADPATH;
   }
   uint32_t n = 0;
   int ret = Vmdb_GetNumChildren(ctx, buf, &n);
   // An empty array is a success with a null block and a count of 0.
   if (ret < 0 || n == 0) {
      return ret;
   }
   auto *elements = (uint8_t *)calloc(n, elementSize);
   if (elements == nullptr) {
      return VMDB_E_NOMEM;
   }
   for (uint32_t i = 0; i < n; i++) {
      // Indexes are taken to run from 0 without gaps: with n at 2 and the path "a", the nodes read
      // are "a/#0/val" and "a/#1/val".
      if (snprintf(buf, sizeof buf, "%s/#%u/val", path, i) >= (int)sizeof buf) {
         ret = VMDB_E_BADPATH;
      } else {
         ret = reader(ctx, buf, elements + (size_t)i * elementSize);
      }
      if (ret < 0) {
         free(elements);
         return ret;
      }
   }
   *array = elements;
   *count = n;
   return ret;
}

/* ---- Field registrations ---- */

VmdbCtx *ZestroOnlineGetListenerCtx(ZestroOnline *handle, const char **vmPath)
{
   ZestroOnlineVmdb *v = V(handle);
   // Without a tree database *vmPath is not written, so the return value has to be tested first.
   // The context returned still belongs to the handle and must not be freed by the caller.
   if (v == nullptr) {
      return nullptr;
   }
   *vmPath = v->vmPath;
   return v->listenerCtx;
}

// Gives a reply its own context, which the receiver frees. A handle without a tree database falls
// back to its command context. On null, *code says why.
VmdbCtx *ZestroOnlineNewReplyCtx(ZestroOnline *handle, int *code)
{
   ZestroOnlineVmdb *v = V(handle);
   const char *vmPath = nullptr;
   VmdbCtx *from = v != nullptr ? v->listenerCtx : ZestroOnlineGetCmdCtx(handle, &vmPath);
   VmdbCtx *c = nullptr;
   *code = from == nullptr ? VMDB_E_PIPEBROKEN : Vmdb_CloneCtx(from, 0, &c);
   return *code < 0 ? nullptr : c;
}

// Runs when a watched field changes and passes the change to the registration's reply function,
// with a fresh context for reading the value.
void ZestroOnlineListenerDemux(void *ctxData, void *clientData, const VmdbChange *changes)
{
   (void)changes;
   auto *h = (ZestroOnline *)ctxData;
   auto *registration = (ZestroOnlineTreeRequest *)clientData;
   ZestroResult result;
   Zestro_InitResult(&result);
   VmdbCtx *c;
   {
      Locked guard(h);
      int code = 0;
      // A failure is not dropped: the reply still runs, with the error in its result and a null
      // context.
      c = ZestroOnlineNewReplyCtx(h, &code);
      if (c == nullptr) {
         Log("%s Failed: %s", "ZestroOnlineListenerDemux", Vmdb_Err2String(code));
         Zestro_ErrorTransportVmdb(&result, code);
      }
   }
   // Called without the lock. The registration is not read again after this, whatever the reply
   // does with it.
   registration->reply(registration, &result, c);
   Vmdb_FreeCtx(c);
   Zestro_ClearResult(&result);
}

// Allocates a request whose record may be larger than the common head, as
// ZestroOnlineFieldRegistration is, which begins with it. The rest is zeroed for the caller to
// fill in. It holds a handle reference that must be released when the request is freed.
void *ZestroOnlineNewRequest(size_t size, ZestroOnline *handle, ZestroOnlineTreeReply reply,
                             void *clientData)
{
   VERIFY(size >= sizeof(ZestroOnlineTreeRequest));
   auto *r = (ZestroOnlineTreeRequest *)Util_SafeCalloc(1, size);
   r->handle = ZestroOnline_AddRef(handle);
   r->reply = reply;
   r->clientData = clientData;
   return r;
}

// Removes a field watch and frees its registration, along with the handle reference it held. Null
// is accepted.
void ZestroOnlineUnregisterAndFree(ZestroOnlineFieldRegistration *registration)
{
   if (registration == nullptr) {
      return;
   }
   // Kept in a local because the registration is freed below. The lock scope ends before the
   // release, as the lock belongs to the handle and the release may drop its last reference.
   ZestroOnline *h = registration->head.handle;
   {
      Locked guard(h);
      const char *vmPath = nullptr;
      VmdbCtx *c = ZestroOnlineGetListenerCtx(h, &vmPath);
      int ret = c == nullptr ? VMDB_E_PIPEBROKEN : Vmdb_SetCurrentPath(c, vmPath);
      if (ret >= 0) {
         // The registration pointer identifies the watch, so it has to be removed while the record
         // still exists.
         ret = Vmdb_RemoveCallback(c, registration->fieldPath, registration);
      }
      if (ret < 0) {
         /* Nothing is left to watch the freed record: the process goes on. */
         Warning("%s: cannot remove the watch of %s: %s\n", "ZestroOnlineUnregisterAndFree",
                 registration->fieldPath, Vmdb_Err2String(ret));
      }
   }
   ZestroOnline_Release(h);
   free(registration);
}

/* A fixed stub of the library's table: nothing calls it. */
int ZestroOnlineFixedStub(void *a, void *b, void *c, uint8_t *flag)
{
   (void)a;
   (void)b;
   (void)c;
   *flag = 0;
   return 2;
}

}  // extern "C"
