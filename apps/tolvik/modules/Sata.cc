/*
 * The Sata module of tolvik's command table: SATA controllers and their ports.
 *
 * Its rows are built once, before main runs: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them.  ModuleRow hands out the module row; the parser
 * works on a copy.
 */
#include "tolvik/modules/modules.h"

namespace Sata {
const Argument *ModuleRow();
}

namespace {

const Argument gModuleRow = MakeModule("Sata", "Setup SATA ports in the guest.", {});

} // namespace

const Argument *Sata::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(Sata, 10);
