/*
 * The Ethernet module of tolvik's command table: virtual network adapters.
 *
 * Its rows are built once, before main runs: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them.  ModuleRow hands out the module row; the parser
 * works on a copy.
 */
#include "tolvik/modules/modules.h"

namespace Ethernet {
const Argument *ModuleRow();
}

namespace {

const Argument gModuleRow =
   MakeModule("Ethernet", "Setup the ethernet configuration in the guest.", {});

} // namespace

const Argument *Ethernet::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(Ethernet, 4);
