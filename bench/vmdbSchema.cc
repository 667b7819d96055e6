/*
 * Declaring a generated 9,000-node schema shaped like the VM tree (deep
 * nesting, arrays, enums, defaults) against inserting the same paths and
 * attributes into a std::map, the repeat declaration too; and the string
 * red-black tree against std::multimap (10^5 keys: insert, find, lower-bound
 * walk).  Printed as ratios; goals: within 3x and within 1.5x.
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "datastruct/rbtree.h"
#include "vmdb/vmdb.h"

namespace {

// Measures how long it takes to declare a large generated schema, and how a string-keyed red-black
// tree compares with std::multimap. The schema is first recorded as a flat list of node, push and
// pop steps; Declare replays that list into a database and BM_StdMapSchema replays it into a map,
// so both do the same work in the same order. The tree benchmarks likewise share one key list.
// Both lists are built once from fixed seeds, which keeps the input equal from run to run. main
// turns the five times into ratios and fails if one is absent.
const char *const kStates[] = {"offline", "launch", "online", "unmount", nullptr};

// One recorded declaration call. For kNode, type is either a small kind number or the address of a
// null-terminated list of enum names, and dflt may be null for no default. Both pointers are
// borrowed, so they must refer to static data; push and pop leave the other members empty.
struct Step {
   enum { kNode, kPush, kPop } op;
   std::string name;
   uintptr_t type;
   const char *dflt;
};

/* A tree of about 9,000 nodes: levels of interior nodes and arrays with
 * leaves of every kind below them. */
std::vector<Step> MakeSchema()
{
   std::vector<Step> steps;
   std::mt19937 rng(9000);
   size_t nodes = 0;
   // Shared by leaves and groups and never reset, so generated names do not repeat anywhere in the
   // schema.
   int id = 0;   // names unique below each parent
   auto leaf = [&](int) {
      int i = id++;
      // Of five successive numbers one gives an integer, one a boolean, one an enum and two a
      // string: 7 becomes the enum "state7", 8 the string "text8".
      switch (i % 5) {
      case 0:
         steps.push_back({Step::kNode, "count" + std::to_string(i), VMDB_KIND_INT, "-1"});
         break;
      case 1:
         steps.push_back({Step::kNode, "enabled" + std::to_string(i), VMDB_KIND_BOOL, "0"});
         break;
      case 2:
         steps.push_back({Step::kNode, "state" + std::to_string(i),
                          reinterpret_cast<uintptr_t>(kStates), "offline"});
         break;
      default:
         steps.push_back({Step::kNode, "text" + std::to_string(i), VMDB_KIND_STRING, nullptr});
         break;
      }
      nodes++;
   };
   // Adds one level of children and recurses for groups. The top level has up to 30 children,
   // deeper ones 2 to 7, and no group opens at depth 6, which bounds the recursion. The node count
   // is tested before each child, so the levels still open also stop once it reaches 9,000.
   std::function<void(int)> level = [&](int depth) {
      int children = depth == 0 ? 30 : (int)(rng() % 6) + 2;
      for (int c = 0; c < children && nodes < 9000; c++) {
         if (depth < 6 && rng() % 3 == 0) {
            // An array group is two nested nodes, the group and a "#" below it. It can therefore
            // carry the count one past the limit, from 8,999 to 9,001.
            bool array = rng() % 2 == 0;
            steps.push_back({Step::kNode, "group" + std::to_string(id++), VMDB_KIND_NODE, nullptr});
            steps.push_back({Step::kPush, "", 0, nullptr});
            nodes++;
            if (array) {
               steps.push_back({Step::kNode, "#", VMDB_KIND_NODE, nullptr});
               steps.push_back({Step::kPush, "", 0, nullptr});
               nodes++;
            }
            level(depth + 1);
            // An array pushed twice, so it pops twice; a missing pop would put the next siblings
            // one level too deep.
            if (array) {
               steps.push_back({Step::kPop, "", 0, nullptr});
            }
            steps.push_back({Step::kPop, "", 0, nullptr});
         } else {
            leaf(0);
         }
      }
   };
   steps.push_back({Step::kNode, "vm", VMDB_KIND_NODE, nullptr});
   steps.push_back({Step::kPush, "", 0, nullptr});
   steps.push_back({Step::kNode, "#", VMDB_KIND_NODE, nullptr});
   steps.push_back({Step::kPush, "", 0, nullptr});
   // One pass at the top level can end well short of the target, so passes repeat. Each adds at
   // least one node, so the loop ends. The enclosing "vm" and "#" are not counted.
   while (nodes < 9000) {
      level(0);
   }
   steps.push_back({Step::kPop, "", 0, nullptr});
   steps.push_back({Step::kPop, "", 0, nullptr});
   return steps;
}

const std::vector<Step> &Schema()
{
   static const std::vector<Step> steps = MakeSchema();
   return steps;
}

// Replays the steps from the root with a fresh context and returns the status left at the end.
// Callers treat a negative result as failure; the repeat benchmark accepts nothing but 0.
int Declare(VmdbDb *db)
{
   VmdbDeclCtx ctx;
   memset(&ctx, 0, sizeof ctx);
   strcpy(ctx.path, "/");
   ctx.db = db;
   ctx.flags[0] = 1;
   for (const Step &s : Schema()) {
      switch (s.op) {
      case Step::kNode:
         VmdbDecl_Node(&ctx, s.name.c_str(), s.type, s.dflt, "bench", 1);
         break;
      case Step::kPush:
         VmdbDecl_Push(&ctx, "bench", 2);
         break;
      case Step::kPop:
         VmdbDecl_Pop(&ctx, "bench", 3);
         break;
      }
   }
   return ctx.status;
}

void BM_DeclareSchema(benchmark::State &state)
{
   for (auto _ : state) {
      VmdbDb *db;
      VmdbDb_Alloc(&db);
      if (Declare(db) < 0) {
         // SkipWithError does not leave the loop body, so the database is still released below.
         state.SkipWithError("declaration failed");
      }
      // Releasing the database is kept out of the time, as clearing the map is in BM_StdMapSchema.
      // Allocating it is counted.
      state.PauseTiming();
      VmdbDb_Release(db);
      state.ResumeTiming();
   }
}

void BM_DeclareSchemaAgain(benchmark::State &state)
{
   VmdbDb *db;
   VmdbDb_Alloc(&db);
   // The first declaration happens before the timed loop, so each iteration meets a tree that is
   // already there.
   Declare(db);
   for (auto _ : state) {
      if (Declare(db) != 0) {
         state.SkipWithError("repeat declaration failed");
      }
   }
   VmdbDb_Release(db);
}

struct Attr {
   int kind;
   uint32_t flags;
   std::string dflt;
   std::vector<std::string> values;
};

// Does by hand what the declaration context does: it keeps the current path and stores each node
// under its full path with its attributes.
void BM_StdMapSchema(benchmark::State &state)
{
   for (auto _ : state) {
      std::map<std::string, Attr> map;
      std::string path = "/";
      std::string last;
      for (const Step &s : Schema()) {
         switch (s.op) {
         case Step::kNode: {
            // A push step carries no name, so the name of the node before it is remembered here.
            last = s.name;
            // Kind numbers lie below 0x10000 and the address of a name list above it, so this test
            // tells them apart. An enum is stored as kind 4 with copies of its names; a null
            // default becomes an empty string.
            Attr a{s.type > 0xffff ? 4 : (int)s.type, 1, s.dflt ? s.dflt : "", {}};
            if (s.type > 0xffff) {
               for (const char *const *v = reinterpret_cast<const char *const *>(s.type);
                    *v != nullptr; v++) {
                  a.values.emplace_back(*v);
               }
            }
            map.emplace(path + s.name + "/", std::move(a));
            break;
         }
         case Step::kPush:
            path += last + "/";
            break;
         case Step::kPop:
            // Drops the last component but keeps the slash before it. For "/vm/#/" the search
            // starts at index 4, skipping the closing slash, finds the one at 3 and leaves "/vm/".
            path.erase(path.rfind('/', path.size() - 2) + 1);
            break;
         }
      }
      benchmark::DoNotOptimize(map);
      state.PauseTiming();
      map.clear();
      state.ResumeTiming();
   }
}

// Keys share long prefixes, with at most 1,000 different "/vm/#" parts, so comparisons have to
// read well into the strings.
std::vector<std::string> Keys()
{
   std::vector<std::string> keys;
   std::mt19937 rng(100000);
   for (int i = 0; i < 100000; i++) {
      keys.push_back("/vm/#" + std::to_string(rng() % 1000) + "/dev/#" + std::to_string(rng()));
   }
   return keys;
}

const std::vector<std::string> &TreeKeys()
{
   static const std::vector<std::string> keys = Keys();
   return keys;
}

void BM_RbTreeStr(benchmark::State &state)
{
   // Fetched before the loop, so that generating the keys is not timed.
   const std::vector<std::string> &keys = TreeKeys();
   for (auto _ : state) {
      RbTreeStr *tree = RbTreeStr_Create();
      for (const std::string &k : keys) {
         RbTreeStr_Insert(tree, k.c_str(), nullptr);
      }
      size_t found = 0;
      for (const std::string &k : keys) {
         found += RbTreeStr_Find(tree, k.c_str()) != nullptr;
      }
      // Every hundredth key starts a walk of up to 100 nodes: 1,000 look-ups and at most 100,000
      // steps. A walk that reaches the end of the tree stops early.
      for (size_t i = 0; i < keys.size(); i += 100) {
         RbTreeStrNode *n = RbTreeStr_LowerBound(tree, keys[i].c_str());
         for (int j = 0; n != nullptr && j < 100; j++) {
            n = RbTreeStr_Next(tree, n);
            found++;
         }
      }
      benchmark::DoNotOptimize(found);
      // Destroying the tree is timed; the multimap's destructor also runs inside its iteration.
      RbTreeStr_Destroy(tree);
   }
}

void BM_StdMultimap(benchmark::State &state)
{
   const std::vector<std::string> &keys = TreeKeys();
   for (auto _ : state) {
      std::multimap<std::string, void *> tree;
      for (const std::string &k : keys) {
         // Passes a C string, so a std::string is built for each call, here and in the look-ups,
         // from the same kind of input that the other tree gets.
         tree.emplace(k.c_str(), nullptr);
      }
      size_t found = 0;
      for (const std::string &k : keys) {
         found += tree.find(k.c_str()) != tree.end();
      }
      for (size_t i = 0; i < keys.size(); i += 100) {
         auto n = tree.lower_bound(keys[i].c_str());
         for (int j = 0; n != tree.end() && j < 100; j++) {
            ++n;
            found++;
         }
      }
      benchmark::DoNotOptimize(found);
   }
}

BENCHMARK(BM_DeclareSchema)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeclareSchemaAgain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapSchema)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RbTreeStr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMultimap)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();

   auto declare = reporter.Time("BM_DeclareSchema");
   auto again = reporter.Time("BM_DeclareSchemaAgain");
   auto map = reporter.Time("BM_StdMapSchema");
   auto rb = reporter.Time("BM_RbTreeStr");
   auto multimap = reporter.Time("BM_StdMultimap");
   // The two denominators must also be above zero, since the ratios below divide by them.
   if (!declare || !again || !map || !rb || !multimap || *map <= 0 || *multimap <= 0) {
      fprintf(stderr, "ratio: all five benchmarks must run\n");
      return 1;
   }
   struct {
      const char *what;
      double ratio;
      double goal;
   } rows[] = {
      {"declare 9,000 nodes / std::map insert", *declare / *map, 3.0},
      {"declare again / std::map insert", *again / *map, 3.0},
      {"RbTreeStr / std::multimap (10^5 keys)", *rb / *multimap, 1.5},
   };
   // Going over a goal is reported in the text alone; the exit status stays 0.
   for (const auto &r : rows) {
      printf("%s: %.2fx (goal: within %.1fx) %s\n", r.what, r.ratio, r.goal,
             r.ratio <= r.goal ? "OK" : "OVER");
   }
   return 0;
}
