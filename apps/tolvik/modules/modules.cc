/*
 * The order of the modules in tolvik's command table (and so in its help).
 */
#include "tolvik/modules/modules.h"

const ModuleRowAccessor ModuleRowAccessors[16] = {
   &Chipset::ModuleRow,
   &ConfigParams::ModuleRow,
   &Disk::ModuleRow,
   &Ethernet::ModuleRow,
   &Guest::ModuleRow,
   &SHAREFS::ModuleRow,
   &MKS::ModuleRow,
   &Nvme::ModuleRow,
   &Power::ModuleRow,
   &Sata::ModuleRow,
   &Serial::ModuleRow,
   &Snapshot::ModuleRow,
   &Tools::ModuleRow,
   &VM::ModuleRow,
   &VMTemplate::ModuleRow,
   &Moltras::ModuleRow,
};
