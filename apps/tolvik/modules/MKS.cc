/*
 * The MKS module of tolvik's command table: display, keyboard and remote
 * display.
 *
 * Its rows are built once, before main runs: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them.  ModuleRow hands out the module row; the parser
 * works on a copy.
 */
#include "tolvik/modules/modules.h"

namespace MKS {
const Argument *ModuleRow();
}

namespace {

const Argument gModuleRow = MakeModule("MKS", "Mouse, keyboard and screen operations.", {});

} // namespace

const Argument *MKS::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(MKS, 7);
