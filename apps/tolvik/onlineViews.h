/*
 * The online-only object views the front end reads with a FieldOp: the
 * client record of an object and its ZestroOnlineQuery_ entry, for the
 * objects whose whole client record a module prints (the guest's
 * information, the tools' full state).  ReadOnline runs one such query on
 * a running VM and waits for it.
 */
#ifndef TOLVIK_ONLINEVIEWS_H
#define TOLVIK_ONLINEVIEWS_H

#include <memory>

#include "tolvik/connection.h"
#include "zestroCpp/ZestroDevices.h"

#define TOLVIK_ONLINE_VIEW(Dev)                                                 \
   namespace ZestroCpp::Devices::Dev {                                          \
   struct Online {                                                              \
      using Record = ZestroClientFields##Dev;                                   \
      static constexpr auto Query = &ZestroOnlineQuery_##Dev;                   \
      static constexpr const char *Name = "ZestroOnlineQuery_" #Dev;            \
   };                                                                           \
   }

TOLVIK_ONLINE_VIEW(Disk)
TOLVIK_ONLINE_VIEW(GuestInfo)
TOLVIK_ONLINE_VIEW(GuestOS)
TOLVIK_ONLINE_VIEW(GuestPeriodic)
TOLVIK_ONLINE_VIEW(VMAutomation)
TOLVIK_ONLINE_VIEW(Tools)
TOLVIK_ONLINE_VIEW(ToolsInstallManager)

namespace NRVManage {

/* Starts Tag's online query over op into a new field operation: in state 3
 * it announces and calls the query, in any other state it raises op's
 * invalid-state failure.  The caller waits on op. */
template <typename Tag>
std::shared_ptr<ZestroCpp::FieldOp<Tag>> StartOnlineQuery(const Cnx *cnx, const ZestroCpp::Ptr &op)
{
   auto fieldOp = std::make_shared<ZestroCpp::FieldOp<Tag>>(op);
   int state = ZestroCpp::GetConnectionState(cnx->Online());
   if (state != ZESTRO_ONLINE_STATE_ONLINE) {
      op->InvalidState(state);
   }
   ZestroCpp::OnlineHolder online = cnx->Online();
   op->Prepare(Tag::Name);
   Tag::Query(online.get(), &ZestroCpp::ZestroOpCallback, fieldOp->NewCallbackData(),
              &fieldOp->rawFields);
   return fieldOp;
}

/* Tag's record of a running VM, read on a new operation; a failure raises. */
template <typename Tag>
std::shared_ptr<typename Tag::Record> ReadOnline(const Cnx *cnx)
{
   std::shared_ptr<Op> op = cnx->MakeOp();
   auto fieldOp = StartOnlineQuery<Tag>(cnx, op);
   ZestroCpp::WaitForOp(op);
   return fieldOp->fields;
}

} // namespace NRVManage

#endif
