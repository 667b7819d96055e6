/*
 * The Power module of tolvik's command table: power operations of the VM.
 *
 * Its rows are built once, before main runs: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them.  ModuleRow hands out the module row; the parser
 * works on a copy.
 */
#include "tolvik/modules/modules.h"

namespace Power {
const Argument *ModuleRow();
}

namespace {

const Argument gModuleRow = MakeModule("Power", "Set the power state of the vm.", {});

} // namespace

const Argument *Power::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(Power, 9);
