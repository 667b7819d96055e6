/*
 * The online handle as far as a powered-off VM on plain files needs it: its
 * life, its reference of the offline handle, its listeners and a connection
 * state that stays 0.  No VM process can be launched, found or reached yet,
 * so the liveness test answers FALSE and every call meant for a VM process
 * completes with "Command not implemented." (the remote calls through the
 * generated stand-ins of zestroOnlineRPCMinimal.cc).  The transport, the vmdb
 * paths and the process launch replace this file.
 *
 * Invariant: refCount counts the owners; the handle and its listener list
 * are freed exactly once, at the last release.
 */
#include "zestroOnline/zestroOnline.h"
#include "zestroOnline/zestroOnlineInt.h"
#include "zestroOnline/zestroOnlineRPC.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "misc/panic.h"
#include "zestroTransport/zestroTransport.h"

struct ZestroOnline {
   std::atomic<int32_t> refCount{1};
   ZestroOffline *offline = nullptr;
   int32_t state = ZESTRO_ONLINE_STATE_OFFLINE;
   std::recursive_mutex lock;
   std::vector<std::pair<ZestroCallback, void *>> listeners;
};

extern "C" {

bool ZestroOnlineCompleteUnreachable(ZestroOnline *handle, ZestroCallback callback,
                                     void *clientData)
{
   ZestroResult result;
   Zestro_InitResult(&result);
   if (handle == nullptr) {
      Zestro_ErrorNullClient(&result);
   } else {
      Zestro_ErrorNotImplemented(&result);
   }
   if (callback != nullptr) {
      callback(clientData, &result);
   }
   Zestro_ClearResult(&result);
   return false;
}

ZestroOnline *ZestroOnlineNewWithTransport(ZestroTransport *transport, ZestroOffline *offline,
                                           int32_t flags)
{
   (void)transport;
   (void)flags;
   ZestroOnline *handle = new ZestroOnline;
   handle->offline = ZestroOffline_AddRef(offline);
   return handle;
}

ZestroOnline *ZestroOnline_AddRef(ZestroOnline *handle)
{
   if (handle != nullptr) {
      VERIFY(handle->refCount.fetch_add(1) > 0);
   }
   return handle;
}

void ZestroOnline_Release(ZestroOnline *handle)
{
   if (handle == nullptr) {
      return;
   }
   int32_t before = handle->refCount.fetch_sub(1);
   VERIFY(before > 0);
   if (before == 1) {
      ZestroOffline_Release(handle->offline);
      delete handle;
   }
}

ZestroOffline *ZestroOnline_GetOfflineClient(ZestroOnline *handle)
{
   return handle == nullptr ? nullptr : ZestroOffline_AddRef(handle->offline);
}

int32_t ZestroOnline_GetConnectionState(ZestroOnline *handle)
{
   if (handle == nullptr) {
      return ZESTRO_ONLINE_STATE_OFFLINE;
   }
   std::lock_guard<std::recursive_mutex> guard(handle->lock);
   return handle->state;
}

bool ZestroOnline_IsConnected(ZestroOnline *handle)
{
   (void)handle;
   return false;
}

bool ZestroOnline_Disconnect(ZestroOnline *handle)
{
   (void)handle;
   return false;
}

void ZestroOnline_SetIsUI(ZestroOnline *handle)
{
   (void)handle;
}

void ZestroOnline_AddStateListener(ZestroOnline *handle, bool add, ZestroCallback callback,
                                   void *data)
{
   if (handle == nullptr || callback == nullptr) {
      return;
   }
   std::lock_guard<std::recursive_mutex> guard(handle->lock);
   std::pair<ZestroCallback, void *> entry(callback, data);
   if (add) {
      handle->listeners.push_back(entry);
      return;
   }
   auto &list = handle->listeners;
   list.erase(std::remove(list.begin(), list.end(), entry), list.end());
}

void ZestroOnlineSetConnectionState(ZestroOnline *handle, int32_t state, ZestroResult *result)
{
   std::lock_guard<std::recursive_mutex> guard(handle->lock);
   handle->state = state;
   if (handle->offline != nullptr) {
      ZestroOfflineSetConnectionState(handle->offline, state, false, result);
   }
   /* A copy: a listener may remove itself. */
   std::vector<std::pair<ZestroCallback, void *>> listeners = handle->listeners;
   for (const auto &listener : listeners) {
      listener.first(listener.second, result);
   }
}

bool ZestroOnline_IsTqxAlive(const char *path)
{
   (void)path;
   return false;
}

void ZestroOnline_ConnectOnlineLocal(ZestroOnline *handle, ZestroCallback callback,
                                     void *clientData, const char *path)
{
   (void)path;
   ZestroOnlineCompleteUnreachable(handle, callback, clientData);
}

void ZestroOnline_StartAndConnect(ZestroOnline *handle, ZestroCallback callback,
                                  void *clientData, void *extra, bool launchFlag1,
                                  bool launchFlag2, const ZestroOnlineStartOptions *options)
{
   (void)extra;
   (void)launchFlag1;
   (void)launchFlag2;
   (void)options;
   ZestroOnlineCompleteUnreachable(handle, callback, clientData);
}

}  // extern "C"

namespace {

/* The transport counts its references of a handle and reports the
 * connection state through these. */
const ZestroTransportOnlineOps kTransportOnlineOps = {
   ZestroOnline_AddRef,
   ZestroOnline_Release,
   ZestroOnlineSetConnectionState,
};

struct TransportOnlineOpsInstaller {
   TransportOnlineOpsInstaller() { ZestroTransport_SetOnlineOps(&kTransportOnlineOps); }
} gTransportOnlineOpsInstaller;

}  // namespace
