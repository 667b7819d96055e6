/*
 * tolvik's connection; see connection.h.
 */
#include "tolvik/connection.h"

#include "tolvik/dispatch.h"

namespace NRVManage {

Cnx::Cnx(ZestroCpp::OnlineHolder online, Argument *pickedHandler, Argument *pickedCommand)
   : ZestroCnxImpl(std::move(online)), pickedHandler_(pickedHandler),
     pickedCommand_(pickedCommand)
{
}

Cnx::~Cnx() = default;

std::shared_ptr<Op> Cnx::MakeOp(ResultHandler handler) const
{
   return NewOp(std::move(handler));
}

void Cnx::RunPickedCommand()
{
   Argument *row = nullptr;
   if (pickedHandler_ != nullptr && !pickedHandler_->handler.IsNone()) {
      row = pickedHandler_;
   } else if (pickedCommand_ != nullptr && !pickedCommand_->handler.IsNone()) {
      row = pickedCommand_;
   }
   if (row != nullptr) {
      DispatchCommand(row->handler, this, row->children);
   }
}

} // namespace NRVManage
