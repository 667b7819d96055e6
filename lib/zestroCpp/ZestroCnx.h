/*
 * The connection: one per run, tying the online handle of the VM that a
 * command addresses to the offline handle it carries.  Command handlers ask
 * it for both handles and choose the offline or the online call by the
 * connection state; it also attaches to or starts the VM process and passes
 * online-state and configuration-change notifications on to handlers.
 *
 * Invariants: both holders are set for the connection's whole life; the
 * handlers are changed and copied only under handlerLock and called from a
 * copy, unlocked, so that a handler may replace handlers or unregister; the
 * online core calls the listeners under the online handle's lock, so the
 * lock order is the online handle's lock, then handlerLock.  Handlers run
 * only while the listeners are registered.
 */
#ifndef ZESTROCPP_ZESTROCNX_H
#define ZESTROCPP_ZESTROCNX_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zestroCpp/ZestroOp.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOnline/zestroOnline.h"

namespace ZestroCpp {

/* Library handles held under their release functions. */
using OfflineHolder = std::shared_ptr<ZestroOffline>;
using OnlineHolder = std::shared_ptr<ZestroOnline>;

/* Take over one library reference; should the holder not be made, the
 * reference is released before the failure propagates.  NULL gives an
 * empty holder. */
OfflineHolder HoldOffline(ZestroOffline *handle);
OnlineHolder HoldOnline(ZestroOnline *handle);

/* The connection state of the online handle: 0 for an empty holder. */
int GetConnectionState(const OnlineHolder &online);
/* "offline", "launching", "connecting", "online", "disconnecting"; other
 * states "unknown". */
const char *ConnectionStateName(int state);

/* How Power Start launches the VM process. */
struct StartOptions {
   bool flags[5] = {false, false, false, false, false};
   std::string schedGroup;
   std::string schedGroupExtra;
};

using CnxResultHandler = std::function<void(const ZestroResult &)>;

class ZestroCnx {
public:
   virtual ~ZestroCnx() = default;

   virtual OfflineHolder Offline() const = 0;
   virtual OnlineHolder Online() const = 0;
   virtual bool IsConnected() const = 0;
   virtual bool IsTqxAlive() const = 0;
   virtual bool IsLocked() const = 0;
   virtual void ConnectOnlineLocal(const Ptr &op) = 0;
   virtual bool Disconnect() = 0;
   virtual void StartAndConnect(const StartOptions &options, const Ptr &op) = 0;
   virtual void UpdateDict(const ConfigParamsFieldsShared *fields) = 0;
   virtual void UpdateDictFQID(const std::string &serverId, const std::string &keyId) = 0;
   virtual void SetIsUI() = 0;
   virtual bool Unregister() = 0;
   virtual void SetOnlineStateHandler(CnxResultHandler handler) = 0;
   virtual void SetOfflineChangeHandler(CnxResultHandler handler) = 0;
   virtual void ClearOnlineStateHandler() = 0;
   virtual void ClearOfflineChangeHandler() = 0;
   virtual bool TryBeginBusy() = 0;
   virtual void EndBusy() = 0;
   virtual bool IsFlagSet() const = 0;
   virtual void SetFlag() = 0;
   virtual void FireOnlineState(const ZestroResult &result) = 0;
   virtual void FireOfflineChange(const ZestroResult &result) = 0;
};

class ZestroCnxImpl : public ZestroCnx {
public:
   /* Registers the listeners; online must not be empty. */
   explicit ZestroCnxImpl(OnlineHolder online);
   ~ZestroCnxImpl() override;

   OfflineHolder Offline() const override;
   OnlineHolder Online() const override;
   bool IsConnected() const override;
   bool IsTqxAlive() const override;
   bool IsLocked() const override;
   void ConnectOnlineLocal(const Ptr &op) override;
   bool Disconnect() override;
   void StartAndConnect(const StartOptions &options, const Ptr &op) override;
   void UpdateDict(const ConfigParamsFieldsShared *fields) override;
   void UpdateDictFQID(const std::string &serverId, const std::string &keyId) override;
   void SetIsUI() override;
   bool Unregister() override;
   void SetOnlineStateHandler(CnxResultHandler handler) override;
   void SetOfflineChangeHandler(CnxResultHandler handler) override;
   void ClearOnlineStateHandler() override;
   void ClearOfflineChangeHandler() override;
   bool TryBeginBusy() override;
   void EndBusy() override;
   bool IsFlagSet() const override;
   void SetFlag() override;
   void FireOnlineState(const ZestroResult &result) override;
   void FireOfflineChange(const ZestroResult &result) override;

   ZestroCnxImpl(const ZestroCnxImpl &) = delete;
   ZestroCnxImpl &operator=(const ZestroCnxImpl &) = delete;

private:
   void RegisterListeners();
   void UnregisterListeners();
   void Fire(CnxResultHandler ZestroCnxImpl::*handler, const ZestroResult &result);
   static void OnlineStateListener(void *data, const ::ZestroResult *record);
   static void OfflineChangeListener(void *data, const ::ZestroResult *record);

   OnlineHolder online_;
   OfflineHolder offline_;
   CnxResultHandler onlineStateHandler_;
   CnxResultHandler offlineChangeHandler_;
   std::mutex handlerLock_;
   std::atomic<bool> busy_{false};
   std::atomic<bool> flag_{false};
   std::atomic<int> registered_{0};
};

} // namespace ZestroCpp

#endif
