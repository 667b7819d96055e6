/*
 * The registry of tolvik's modules, filled before main runs by the
 * registrations of the module files and read once the parser is built.
 */
#include "tolvik/modules/modules.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

std::map<int, ModuleRowAccessor> &Registry()
{
   static std::map<int, ModuleRowAccessor> registry;
   return registry;
}

} // namespace

ModuleRegistration::ModuleRegistration(int rank, ModuleRowAccessor accessor)
{
   if (!Registry().emplace(rank, accessor).second) {
      fprintf(stderr, "tolvik: two modules of rank %d\n", rank);
      abort();
   }
}

const std::vector<ModuleRowAccessor> &ModuleRowAccessors()
{
   static const std::vector<ModuleRowAccessor> accessors = [] {
      std::vector<ModuleRowAccessor> inOrder;
      for (const auto &[rank, accessor] : Registry()) {
         inOrder.push_back(accessor);
      }
      return inOrder;
   }();
   return accessors;
}
