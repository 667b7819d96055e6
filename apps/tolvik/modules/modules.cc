/*
 * The registry of tolvik's modules, filled before main runs by the
 * registrations of the module files and read once the parser is built.
 */
#include "tolvik/modules/modules.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

std::map<int, ModuleEntry> &Registry()
{
   static std::map<int, ModuleEntry> registry;
   return registry;
}

} // namespace

ModuleRegistration::ModuleRegistration(int rank, const char *name, ModuleRowBuilder builder)
{
   if (!Registry().emplace(rank, ModuleEntry{name, builder}).second) {
      fprintf(stderr, "tolvik: two modules of rank %d\n", rank);
      abort();
   }
}

const std::vector<ModuleEntry> &ModuleEntries()
{
   static const std::vector<ModuleEntry> entries = [] {
      std::vector<ModuleEntry> inOrder;
      for (const auto &[rank, entry] : Registry()) {
         inOrder.push_back(entry);
      }
      return inOrder;
   }();
   return entries;
}
