/*
 * The SHAREFS module of tolvik's command table: shared folders between host
 * and guest.
 *
 * Its rows are built once, before main runs: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them.  ModuleRow hands out the module row; the parser
 * works on a copy.
 */
#include "tolvik/modules/modules.h"

namespace SHAREFS {
const Argument *ModuleRow();
}

namespace {

const Argument gModuleRow = MakeModule("SHAREFS", "SHAREFS options.", {});

} // namespace

const Argument *SHAREFS::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(SHAREFS, 6);
