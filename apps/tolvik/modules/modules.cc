/*
 * The registry of tolvik's modules, filled before main runs by the
 * registrations of the module files and read once the parser is built.
 */
#include "tolvik/modules/modules.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

std::map<int, ModuleRowBuilder> &Registry()
{
   static std::map<int, ModuleRowBuilder> registry;
   return registry;
}

} // namespace

ModuleRegistration::ModuleRegistration(int rank, ModuleRowBuilder builder)
{
   if (!Registry().emplace(rank, builder).second) {
      fprintf(stderr, "tolvik: two modules of rank %d\n", rank);
      abort();
   }
}

const std::vector<ModuleRowBuilder> &ModuleRowBuilders()
{
   static const std::vector<ModuleRowBuilder> builders = [] {
      std::vector<ModuleRowBuilder> inOrder;
      for (const auto &[rank, builder] : Registry()) {
         inOrder.push_back(builder);
      }
      return inOrder;
   }();
   return builders;
}
