/*
 * The sixteen modules of tolvik's command table.  Each module lives in its
 * own file, modules/<Module>.cc, which builds the module's rows once before
 * main runs and hands out its module row through ModuleRow; the parser
 * copies the rows and never changes these.
 */
#ifndef TOLVIK_MODULES_MODULES_H
#define TOLVIK_MODULES_MODULES_H

#include "tolvik/argument.h"

#define TOLVIK_MODULE(Name) \
   namespace Name {         \
   const Argument *ModuleRow(); \
   }

TOLVIK_MODULE(Chipset)
TOLVIK_MODULE(ConfigParams)
TOLVIK_MODULE(Disk)
TOLVIK_MODULE(Ethernet)
TOLVIK_MODULE(Guest)
TOLVIK_MODULE(SHAREFS)
TOLVIK_MODULE(MKS)
TOLVIK_MODULE(Nvme)
TOLVIK_MODULE(Power)
TOLVIK_MODULE(Sata)
TOLVIK_MODULE(Serial)
TOLVIK_MODULE(Snapshot)
TOLVIK_MODULE(Tools)
TOLVIK_MODULE(VM)
TOLVIK_MODULE(VMTemplate)
TOLVIK_MODULE(Moltras)

#undef TOLVIK_MODULE

/* The module row accessors in the order of the command table. */
using ModuleRowAccessor = const Argument *(*)();
extern const ModuleRowAccessor ModuleRowAccessors[16];

#endif
