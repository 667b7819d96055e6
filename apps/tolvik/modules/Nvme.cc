/*
 * The Nvme module of tolvik's command table: NVMe controllers and their device
 * addresses.
 *
 * Its rows are built once, before main runs: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them.  ModuleRow hands out the module row; the parser
 * works on a copy.
 */
#include "tolvik/modules/modules.h"

namespace Nvme {
const Argument *ModuleRow();
}

namespace {

const Argument gModuleRow = MakeModule("Nvme", "Setup NVME ports in the guest.", {});

} // namespace

const Argument *Nvme::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(Nvme, 8);
