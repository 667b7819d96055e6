/*
 * A walk of an array ("dev/#" by Vmdb_GetNextSibling) with 10, 100 and
 * 1,000 elements, outside a transaction and inside one: the time per
 * element at 1,000 over the time per element at 10, medians of rounds in
 * which the sizes take turns (goal: within 1.5x, a walk linear in the
 * elements).
 */
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "vmdb/vmdb.h"

namespace {

constexpr int kSizes[] = {10, 100, 1000};
constexpr int kRounds = 9;
constexpr int kStepsPerSample = 200000;   /* elements visited per sample */

struct Tree {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;

   explicit Tree(int devices)
   {
      VmdbDb_Alloc(&db);
      VmdbDeclCtx c;
      memset(&c, 0, sizeof c);
      strcpy(c.path, "/");
      c.db = db;
      c.flags[0] = 1;
      VmdbDecl_Node(&c, "dev", VMDB_KIND_NODE, nullptr, "bench", 1);
      VmdbDecl_Push(&c, "bench", 2);
      VmdbDecl_Node(&c, "#", VMDB_KIND_NODE, nullptr, "bench", 3);
      VmdbDecl_Push(&c, "bench", 4);
      VmdbDecl_Node(&c, "name", VMDB_KIND_STRING, "", "bench", 5);
      VmdbDecl_Node(&c, "present", VMDB_KIND_BOOL, "0", "bench", 6);
      if (c.status < 0 || Vmdb_AllocCtx(db, &ctx) != 0) {
         fprintf(stderr, "schema: %s\n", Vmdb_Err2String(c.status));
         exit(1);
      }
      for (int i = 0; i < devices; i++) {
         char elem[VMDB_PATH_SIZE];   /* ends in "/" */
         if (Vmdb_NewArrayIndex(ctx, "/dev/#", elem) < 0 ||
             Vmdb_Set(ctx, (std::string(elem) + "name").c_str(), "d") < 0) {
            fprintf(stderr, "fixture failed\n");
            exit(1);
         }
      }
   }
   ~Tree()
   {
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
   }

   /* One walk; the number of elements seen. */
   int Walk()
   {
      char elem[VMDB_PATH_SIZE];
      int seen = 0;
      int ret = Vmdb_GetNextSibling(ctx, "/dev/#", elem);
      while (ret == 0) {
         seen++;
         ret = Vmdb_GetNextSibling(ctx, elem, elem);
      }
      return ret < 0 ? -1 : seen;
   }
};

/* Seconds per element of walks of tree, inside a transaction or not. */
double PerElement(Tree &tree, int devices, bool inTxn)
{
   int walks = kStepsPerSample / devices;
   auto start = std::chrono::steady_clock::now();
   for (int w = 0; w < walks; w++) {
      if (inTxn) {
         Vmdb_BeginTransaction(tree.ctx);
      }
      if (tree.Walk() != devices) {
         fprintf(stderr, "walk failed\n");
         exit(1);
      }
      if (inTxn) {
         Vmdb_EndTransaction(tree.ctx, false);
      }
   }
   return benchutil::Seconds(start) / (static_cast<double>(walks) * devices);
}

}  // namespace

int main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   std::vector<Tree *> trees;
   for (int n : kSizes) {
      trees.push_back(new Tree(n));
   }
   bool allMet = true;
   for (bool inTxn : {false, true}) {
      std::vector<std::vector<double>> samples(3);
      for (int round = 0; round < kRounds; round++) {
         for (int k = 0; k < 3; k++) {
            int i = round % 2 == 0 ? k : 2 - k;
            samples[i].push_back(PerElement(*trees[i], kSizes[i], inTxn));
         }
      }
      double per[3];
      for (int i = 0; i < 3; i++) {
         per[i] = benchutil::Median(samples[i]);
         printf("walk of %d elements %s a transaction: %.1f ns per element\n", kSizes[i],
                inTxn ? "inside" : "outside", per[i] * 1e9);
      }
      double ratio = per[2] / per[0];
      bool met = ratio <= 1.5;
      allMet = allMet && met;
      printf("walk %s a transaction, per element 1000 / 10: %.2fx (goal: within 1.5x) %s\n",
             inTxn ? "inside" : "outside", ratio, met ? "OK" : "OVER");
   }
   for (Tree *t : trees) {
      delete t;
   }
   benchmark::Shutdown();
   return 0;
}
