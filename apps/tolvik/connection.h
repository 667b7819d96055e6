/*
 * tolvik's connection: the Zestro connection over the VM's handles plus the
 * command-table rows that the parse picked, so that the picked command can
 * be run with the connection as its first argument.
 *
 * The rows are the parser's and outlive the connection.
 */
#ifndef TOLVIK_CONNECTION_H
#define TOLVIK_CONNECTION_H

#include <memory>

#include "tolvik/argument.h"
#include "tolvik/operation.h"
#include "zestroCpp/ZestroCnx.h"

namespace NRVManage {

class Cnx : public ZestroCpp::ZestroCnxImpl {
public:
   Cnx(ZestroCpp::OnlineHolder online, Argument *pickedHandler, Argument *pickedCommand);
   ~Cnx() override;

   /* The picked command row (its name is the command word). */
   Argument *PickedRow() const { return pickedCommand_; }
   Argument *PickedHandlerRow() const { return pickedHandler_; }

   /* A new operation; the connection itself is not used. */
   std::shared_ptr<Op> MakeOp(ResultHandler handler = ResultHandler()) const;

   /* Runs the picked handler row when it has a handler, else the picked
    * command row; nothing when neither has one. */
   void RunPickedCommand();

private:
   Argument *pickedHandler_;
   Argument *pickedCommand_;
};

} // namespace NRVManage

#endif
