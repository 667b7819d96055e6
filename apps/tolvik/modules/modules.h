/*
 * The modules of tolvik's command table.  Each module lives in its own file,
 * modules/<Module>.cc, which the build picks up by itself: the file builds the
 * module's rows once before main runs, hands out its module row through
 * <Module>::ModuleRow and registers that accessor with TOLVIK_MODULE at its
 * rank, the module's place in the command table (and so in the help).  The
 * parser copies the rows and never changes these.
 */
#ifndef TOLVIK_MODULES_MODULES_H
#define TOLVIK_MODULES_MODULES_H

#include <vector>

#include "tolvik/argument.h"

using ModuleRowAccessor = const Argument *(*)();

/* Adds a module at its rank; two modules of one rank end the program. */
struct ModuleRegistration {
   ModuleRegistration(int rank, ModuleRowAccessor accessor);
};

#define TOLVIK_MODULE(Name, rank) \
   static const ModuleRegistration Name##Registration(rank, &Name::ModuleRow)

/* The module row accessors in the order of the command table. */
const std::vector<ModuleRowAccessor> &ModuleRowAccessors();

#endif
