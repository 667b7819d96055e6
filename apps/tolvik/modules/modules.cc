/*
 * The registry of tolvik's modules, filled before main runs by the
 * registrations of the module files and read once the parser is built.
 */
#include "tolvik/modules/modules.h"

#include <cstdio>
#include <cstdlib>

namespace {

/* By rank; a constant-initialized table, so that the registrations before
 * main allocate nothing. */
constexpr int kRanks = 64;
ModuleEntry gRegistry[kRanks];

} // namespace

ModuleRegistration::ModuleRegistration(int rank, const char *name, ModuleRowBuilder builder)
{
   if (rank < 0 || rank >= kRanks) {
      fprintf(stderr, "tolvik: module rank %d is outside 0..%d\n", rank, kRanks - 1);
      abort();
   }
   if (gRegistry[rank].build != nullptr) {
      fprintf(stderr, "tolvik: two modules of rank %d\n", rank);
      abort();
   }
   gRegistry[rank] = ModuleEntry{name, builder};
}

const std::vector<ModuleEntry> &ModuleEntries()
{
   static const std::vector<ModuleEntry> entries = [] {
      std::vector<ModuleEntry> inOrder;
      for (const ModuleEntry &entry : gRegistry) {
         if (entry.build != nullptr) {
            inOrder.push_back(entry);
         }
      }
      return inOrder;
   }();
   return entries;
}
