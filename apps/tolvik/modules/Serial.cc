/*
 * The Serial module of tolvik's command table: virtual serial ports.
 *
 * Its rows are built once, before main runs: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them.  ModuleRow hands out the module row; the parser
 * works on a copy.
 */
#include "tolvik/modules/modules.h"

namespace Serial {
const Argument *ModuleRow();
}

namespace {

const Argument gModuleRow = MakeModule("Serial", "Setup serial ports in the guest.", {});

} // namespace

const Argument *Serial::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(Serial, 11);
