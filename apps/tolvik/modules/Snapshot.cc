/*
 * The Snapshot module of tolvik's command table: snapshots of the VM.
 *
 * Its rows are built once, before main runs: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them.  ModuleRow hands out the module row; the parser
 * works on a copy.
 */
#include "tolvik/modules/modules.h"

namespace Snapshot {
const Argument *ModuleRow();
}

namespace {

const Argument gModuleRow = MakeModule("Snapshot", "Snapshot configuration", {});

} // namespace

const Argument *Snapshot::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(Snapshot, 12);
