/*
 * The device objects of the Zestro object model as the front end's modules
 * call them: per object a view tag for its query (the field record and the
 * offline and online query functions) and one wrapper per device operation.
 *
 * A wrapper reads the connection state once: in state 0 it calls the
 * offline method on the configuration where the object model has one, in
 * state 3 the remote method of the running VM where it has one, and in any
 * other state (and in a state its method does not work in) it raises the
 * operation's invalid-state failure without calling anything.  A query reads online in
 * state 3 and offline in every other state.  An empty text argument reaches
 * the library as NULL, an empty blob as NULL and length 0; a blob's bytes
 * stay the caller's and pass as they are, NUL bytes included.  The result
 * arrives through the operation.
 */
#ifndef ZESTROCPP_ZESTRODEVICES_H
#define ZESTROCPP_ZESTRODEVICES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include "zestroCpp/ZestroCnx.h"
#include "zestroCpp/ZestroOp.h"
#include "zestroOffline/zestroOfflineApi.h"
#include "zestroOnline/zestroOnlineRPC.h"

namespace ZestroCpp::Devices {

/* An argument as the library takes it. */
template <typename T>
inline T ToLibrary(const T &value)
{
   return value;
}
inline const char *ToLibrary(const std::string &text)
{
   return text.empty() ? nullptr : text.c_str();
}
inline ZestroBlob ToLibrary(const std::span<const uint8_t> &bytes)
{
   return ZestroBlob{bytes.empty() ? nullptr : bytes.data(), bytes.size()};
}

/*
 * One device operation.  OfflineFn is nullptr for an operation of a running
 * VM only, OnlineFn for one of a powered-off VM only.
 */
template <auto OfflineFn, auto OnlineFn, typename... Args>
void CallMethod(const ZestroCnx *cnx, const Ptr &op, const char *offlineName,
                const char *onlineName, const Args &...args)
{
   int state = GetConnectionState(cnx->Online());
   if constexpr (!std::is_same_v<decltype(OfflineFn), std::nullptr_t>) {
      if (state == ZESTRO_ONLINE_STATE_OFFLINE) {
         OfflineHolder offline = cnx->Offline();
         op->Prepare(offlineName);
         OfflineFn(offline.get(), &ZestroOpCallback, op->NewCallbackData(), ToLibrary(args)...);
         return;
      }
   } else {
      (void)offlineName;
   }
   if constexpr (!std::is_same_v<decltype(OnlineFn), std::nullptr_t>) {
      if (state == ZESTRO_ONLINE_STATE_ONLINE) {
         OnlineHolder online = cnx->Online();
         op->Prepare(onlineName);
         OnlineFn(online.get(), &ZestroOpCallback, op->NewCallbackData(), ToLibrary(args)...);
         return;
      }
   } else {
      (void)onlineName;
   }
   op->InvalidState(state);
}

/* The query of one object view into fieldOp's record slot. */
template <typename Tag>
void QueryFields(const ZestroCnx *cnx, const std::shared_ptr<FieldOp<Tag>> &fieldOp)
{
   const Ptr &op = fieldOp->parent;
   if (GetConnectionState(cnx->Online()) == ZESTRO_ONLINE_STATE_ONLINE) {
      OnlineHolder online = cnx->Online();
      op->Prepare(Tag::OnlineName);
      Tag::Online(online.get(), &ZestroOpCallback, fieldOp->NewCallbackData(),
                  &fieldOp->rawFields);
      return;
   }
   OfflineHolder offline = cnx->Offline();
   op->Prepare(Tag::OfflineName);
   Tag::Offline(offline.get(), &ZestroOpCallback, fieldOp->NewCallbackData(),
                &fieldOp->rawFields);
}

#define ZESTROCPP_SHARED_VIEW(Dev)                                                  \
   struct Shared {                                                                  \
      using Record = Dev##FieldsShared;                                             \
      static constexpr auto Offline = &ZestroOffline_Query##Dev;                    \
      static constexpr auto Online = &ZestroOnlineQueryShared_##Dev;                \
      static constexpr const char *OfflineName = "ZestroOffline_Query" #Dev;        \
      static constexpr const char *OnlineName = "ZestroOnlineQueryShared_" #Dev;    \
   }

} // namespace ZestroCpp::Devices

/* The views and wrappers of every object, generated from the method data
 * (offlineApi.def, and the schema data for each method's VM state). */
#include "zestroCpp/ZestroDevicesGen.h"

#undef ZESTROCPP_SHARED_VIEW

#endif
