/*
 * The Tools module of tolvik's command table: guest tools state and
 * installation.
 *
 * Its rows are built once, before main runs: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them.  ModuleRow hands out the module row; the parser
 * works on a copy.
 */
#include "tolvik/modules/modules.h"

namespace Tools {
const Argument *ModuleRow();
}

namespace {

const Argument gModuleRow = MakeModule("Tools", "Tools related configuration.", {});

} // namespace

const Argument *Tools::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(Tools, 13);
