/*
 * The Guest module of tolvik's command table: operations inside the running
 * guest: files, directories and processes.
 *
 * Its rows are built once, before main runs: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them.  ModuleRow hands out the module row; the parser
 * works on a copy.
 */
#include "tolvik/modules/modules.h"

namespace Guest {
const Argument *ModuleRow();
}

namespace {

const Argument gModuleRow = MakeModule("Guest", "guest ops", {});

} // namespace

const Argument *Guest::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(Guest, 5);
