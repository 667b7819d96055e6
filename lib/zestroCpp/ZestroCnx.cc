/*
 * The connection over the online and offline handles; see ZestroCnx.h.
 */
#include "zestroCpp/ZestroCnx.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include "log/log.h"
#include "zestroCpp/ZestroBinding.h"

namespace ZestroCpp {

OfflineHolder HoldOffline(ZestroOffline *handle)
{
   if (handle == nullptr) {
      return OfflineHolder();
   }
   /* The constructor releases the handle itself when it cannot allocate. */
   return OfflineHolder(handle, [](ZestroOffline *h) { ZestroOffline_Release(h); });
}

OnlineHolder HoldOnline(ZestroOnline *handle)
{
   if (handle == nullptr) {
      return OnlineHolder();
   }
   return OnlineHolder(handle, [](ZestroOnline *h) { ZestroOnline_Release(h); });
}

int GetConnectionState(const OnlineHolder &online)
{
   if (online == nullptr) {
      return ZESTRO_ONLINE_STATE_OFFLINE;
   }
   return ZestroOnline_GetConnectionState(online.get());
}

const char *ConnectionStateName(int state)
{
   static const char *const names[] = {"offline", "launching", "connecting", "online",
                                       "disconnecting"};
   if (state < 0 || state >= (int)(sizeof names / sizeof names[0])) {
      return "unknown";
   }
   return names[state];
}

ZestroCnxImpl::ZestroCnxImpl(OnlineHolder online)
   : online_(std::move(online)), offline_(OfflineOfOnline(online_))
{
   RegisterListeners();
}

ZestroCnxImpl::~ZestroCnxImpl()
{
   UnregisterListeners();
}

void ZestroCnxImpl::RegisterListeners()
{
   registered_.store(1);
   ZestroOnline_AddStateListener(online_.get(), true, &OnlineStateListener, this);
   if (offline_ != nullptr) {
      ZestroOffline_SetChangeListener(offline_.get(), &OfflineChangeListener, this);
   }
}

void ZestroCnxImpl::UnregisterListeners()
{
   registered_.store(0);
   ZestroOnline_AddStateListener(online_.get(), false, &OnlineStateListener, this);
   if (offline_ != nullptr) {
      ZestroOffline_SetChangeListener(offline_.get(), nullptr, nullptr);
   }
}

/* The listeners run inside library code: nothing may be thrown through it. */
void ZestroCnxImpl::OnlineStateListener(void *data, const ::ZestroResult *record)
{
   try {
      static_cast<ZestroCnxImpl *>(data)->FireOnlineState(ZestroResult(*record));
   } catch (const std::exception &e) {
      Warning("%s: handler failed: %s\n", "OnlineStateListener", e.what());
   }
}

void ZestroCnxImpl::OfflineChangeListener(void *data, const ::ZestroResult *record)
{
   try {
      static_cast<ZestroCnxImpl *>(data)->FireOfflineChange(ZestroResult(*record));
   } catch (const std::exception &e) {
      Warning("%s: handler failed: %s\n", "OfflineChangeListener", e.what());
   }
}

OfflineHolder ZestroCnxImpl::Offline() const
{
   return offline_;
}

OnlineHolder ZestroCnxImpl::Online() const
{
   return online_;
}

bool ZestroCnxImpl::IsConnected() const
{
   return ZestroOnline_IsConnected(online_.get());
}

bool ZestroCnxImpl::IsTqxAlive() const
{
   return ZestroCpp::IsTqxAlive(GetTqxPath(OfflineOfOnline(online_)));
}

bool ZestroCnxImpl::IsLocked() const
{
   if (GetConnectionState(online_) == ZESTRO_ONLINE_STATE_ONLINE) {
      return false;
   }
   return ZestroCpp::IsLocked(offline_);
}

void ZestroCnxImpl::ConnectOnlineLocal(const Ptr &op)
{
   std::string path = GetTqxPath(OfflineOfOnline(online_));
   op->Prepare("ZestroOnline_ConnectOnlineLocal");
   ZestroOnline_ConnectOnlineLocal(online_.get(), &ZestroOpCallback, op->NewCallbackData(),
                                   path.c_str());
}

bool ZestroCnxImpl::Disconnect()
{
   return ZestroOnline_Disconnect(online_.get());
}

void ZestroCnxImpl::StartAndConnect(const StartOptions &options, const Ptr &op)
{
   /* The first two flags have no start option; the second text is the secret. */
   ZestroStartOptions record = {};
   record.paused = options.flags[2];
   record.keepStdio = options.flags[3];
   record.autoAnswer = options.flags[4];
   record.schedGroup = options.schedGroup.c_str();
   record.secret = (const uint8_t *)options.schedGroupExtra.data();
   record.secretLength = (uint8_t)std::min<size_t>(options.schedGroupExtra.size(), 255);
   op->Prepare("ZestroOnline_StartAndConnect");
   ZestroOnline_StartAndConnect(online_.get(), &ZestroOpCallback, op->NewCallbackData(), nullptr,
                                true, true, &record);
}

void ZestroCnxImpl::UpdateDict(const ConfigParamsFieldsShared *fields)
{
   ZestroOffline_UpdateDict(offline_.get(), fields);
}

void ZestroCnxImpl::UpdateDictFQID(const std::string &serverId, const std::string &keyId)
{
   if (GetConnectionState(online_) != ZESTRO_ONLINE_STATE_ONLINE || offline_ == nullptr) {
      return;
   }
   ZestroOffline_UpdateDictFQID(offline_.get(), serverId.c_str(), keyId.c_str(), nullptr);
}

void ZestroCnxImpl::SetIsUI()
{
   ZestroOnline_SetIsUI(online_.get());
}

bool ZestroCnxImpl::Unregister()
{
   UnregisterListeners();
   if (IsConnected()) {
      return Disconnect();
   }
   return false;
}

void ZestroCnxImpl::SetOnlineStateHandler(CnxResultHandler handler)
{
   std::lock_guard<std::mutex> guard(handlerLock_);
   std::swap(onlineStateHandler_, handler);
   handler = nullptr;   /* the old one goes while the lock is held */
}

void ZestroCnxImpl::SetOfflineChangeHandler(CnxResultHandler handler)
{
   std::lock_guard<std::mutex> guard(handlerLock_);
   std::swap(offlineChangeHandler_, handler);
   handler = nullptr;
}

void ZestroCnxImpl::ClearOnlineStateHandler()
{
   std::lock_guard<std::mutex> guard(handlerLock_);
   onlineStateHandler_ = nullptr;
}

void ZestroCnxImpl::ClearOfflineChangeHandler()
{
   std::lock_guard<std::mutex> guard(handlerLock_);
   offlineChangeHandler_ = nullptr;
}

bool ZestroCnxImpl::TryBeginBusy()
{
   return !busy_.exchange(true);
}

void ZestroCnxImpl::EndBusy()
{
   busy_.store(false);
   std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool ZestroCnxImpl::IsFlagSet() const
{
   return flag_.load();
}

void ZestroCnxImpl::SetFlag()
{
   flag_.store(true);
   std::atomic_thread_fence(std::memory_order_seq_cst);
}

void ZestroCnxImpl::Fire(CnxResultHandler ZestroCnxImpl::*member, const ZestroResult &result)
{
   if (registered_.load() == 0) {
      return;
   }
   CnxResultHandler copy;
   {
      std::lock_guard<std::mutex> guard(handlerLock_);
      copy = this->*member;
   }
   if (copy) {
      copy(result);
   }
}

void ZestroCnxImpl::FireOnlineState(const ZestroResult &result)
{
   Fire(&ZestroCnxImpl::onlineStateHandler_, result);
}

void ZestroCnxImpl::FireOfflineChange(const ZestroResult &result)
{
   Fire(&ZestroCnxImpl::offlineChangeHandler_, result);
}

} // namespace ZestroCpp
