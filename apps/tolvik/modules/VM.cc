/*
 * The VM module of tolvik's command table: creating a new VM.
 *
 * Its rows are built once, before main runs: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them.  ModuleRow hands out the module row; the parser
 * works on a copy.
 */
#include "tolvik/modules/modules.h"

namespace VM {
const Argument *ModuleRow();
}

namespace {

const Argument gModuleRow = MakeModule("VM", "VM related Operations", {});

} // namespace

const Argument *VM::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(VM, 14);
