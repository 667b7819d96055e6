/*
 * The Disk module of tolvik's command table: virtual disks: creation, device
 * settings and disk-file operations.
 *
 * Its rows are built once, before main runs: the command rows (each with
 * its argument rows, in the order of the handler's values) and then the
 * module row over them.  ModuleRow hands out the module row; the parser
 * works on a copy.
 */
#include "tolvik/modules/modules.h"

namespace Disk {
const Argument *ModuleRow();
}

namespace {

const Argument gModuleRow = MakeModule("Disk", "Module to perform disk operations.", {});

} // namespace

const Argument *Disk::ModuleRow()
{
   return &gModuleRow;
}

TOLVIK_MODULE(Disk, 3);
