/*
 * The modules of tolvik's command table.  Each module lives in its own file,
 * modules/<Module>.cc, which the build picks up by itself: the file makes
 * the module's rows in its BuildModuleRow (called when a command table is
 * built, which takes the row as it is: a run builds its rows once and copies
 * none), hands out a row of its own through <Module>::ModuleRow and
 * registers its builder with TOLVIK_MODULE at its rank, the module's place
 * in the command table (and so in the help).  The parser never changes
 * ModuleRow's rows.
 */
#ifndef TOLVIK_MODULES_MODULES_H
#define TOLVIK_MODULES_MODULES_H

#include <vector>

#include "tolvik/argument.h"

using ModuleRowBuilder = Argument (*)();

/* Adds a module at its rank; two modules of one rank end the program. */
struct ModuleRegistration {
   ModuleRegistration(int rank, ModuleRowBuilder builder);
};

/* In the module's file, after its BuildModuleRow. */
#define TOLVIK_MODULE(Name, rank) \
   static const ModuleRegistration Name##Registration(rank, &BuildModuleRow)

/* The module row builders in the order of the command table. */
const std::vector<ModuleRowBuilder> &ModuleRowBuilders();

#endif
