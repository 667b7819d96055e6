/*
 * The VMTemplate module of tolvik's command table: templates made from a
 * powered-off VM and VMs deployed from them.
 *
 * Its rows are built once, before main runs: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them.  ModuleRow hands out the module row; the parser
 * works on a copy.
 */
#include "tolvik/modules/modules.h"

namespace VMTemplate {
const Argument *ModuleRow();
}

namespace {

const Argument gModuleRow = MakeModule("VMTemplate", "Create and Deploy vm template", {});

} // namespace

const Argument *VMTemplate::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(VMTemplate, 15);
