/*
 * The request path.  The connection and operation objects that carry a
 * command to the VM are not part of this build yet, so no command can run
 * on a VM: every request fails, and nothing is opened or changed.
 */
#include "tolvik/request.h"

#include <stdexcept>

void RunVMCommand(CommandParser &parser)
{
   parser.ForgetPassword();
   throw std::runtime_error("Command not implemented.");
}
