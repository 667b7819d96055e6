/*
 * The Moltras module of tolvik's command table: the Moltras device of the VM.
 *
 * Its rows are built once, before main runs: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them.  ModuleRow hands out the module row; the parser
 * works on a copy.
 */
#include "tolvik/modules/modules.h"

namespace Moltras {
const Argument *ModuleRow();
}

namespace {

const Argument gModuleRow = MakeModule("Moltras", "Setup Moltras in the guest.", {});

} // namespace

const Argument *Moltras::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(Moltras, 16);
