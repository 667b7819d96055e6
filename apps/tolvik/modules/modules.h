/*
 * The modules of tolvik's command table.  Each module lives in its own file,
 * modules/<Module>.cc, which the build picks up by itself: the file makes
 * the module's rows in its BuildModuleRow (called when the command line
 * enters the module or the whole table is read, and taken as it is: a run
 * builds the rows of the module it names, once, and copies none), hands out a row of its own through <Module>::ModuleRow and
 * registers its builder with TOLVIK_MODULE at its rank, the module's place
 * in the command table (and so in the help).  The parser never changes
 * ModuleRow's rows.
 */
#ifndef TOLVIK_MODULES_MODULES_H
#define TOLVIK_MODULES_MODULES_H

#include <vector>

#include "tolvik/argument.h"

using ModuleRowBuilder = Argument (*)();

/* A module as the registry knows it before its rows are built: the module
 * row's name (which the row itself carries) and its builder. */
struct ModuleEntry {
   const char *name;
   ModuleRowBuilder build;
};

/* Adds a module at its rank (0..63); a rank outside them or taken twice ends
 * the program. */
struct ModuleRegistration {
   ModuleRegistration(int rank, const char *name, ModuleRowBuilder builder);
};

/* In the module's file, after its BuildModuleRow; Name is the module row's
 * name. */
#define TOLVIK_MODULE(Name, rank) \
   static const ModuleRegistration Name##Registration(rank, #Name, &BuildModuleRow)

/* The modules in the order of the command table. */
const std::vector<ModuleEntry> &ModuleEntries();

#endif
