/*
 * Both red-black trees against the standard ordered maps: random inserts,
 * finds, lower bounds and removals, with every value freed exactly once.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "datastruct/rbtree.h"

namespace {

/* Values are counters: freeing one counts it, freeing it twice fails. */
std::multiset<intptr_t> gFreed;

// The value pointers are plain counters cast to void *, with no memory behind them, so freeing one
// only records it in gFreed.
void CountFree(void *value)
{
   intptr_t v = reinterpret_cast<intptr_t>(value);
   EXPECT_EQ(gFreed.count(v), 0u) << "value " << v << " freed twice";
   gFreed.insert(v);
}

TEST(RbTreeStrTest, AgreesWithMultimap)
{
   // gFreed is shared by both tests and each numbers its values from 1, so a leftover entry would
   // be reported as a double free.
   gFreed.clear();
   RbTreeStr *tree = RbTreeStr_Create();
   ASSERT_NE(tree, nullptr);
   RbTreeStr_SetValueFree(tree, CountFree);
   std::multimap<std::string, intptr_t> model;
   // Keys repeat but counters do not, so this map names one exact node among equal keys.
   std::map<intptr_t, RbTreeStrNode *> byValue;   // entries keep their address
   std::mt19937 rng(20);
   intptr_t next = 1;
   auto key = [&rng]() { return "k" + std::to_string(rng() % 2000); };

   for (int op = 0; op < 100000; op++) {
      unsigned r = rng() % 10;
      if (r < 5) {
         std::string k = key();
         RbTreeStrNode *n = RbTreeStr_Insert(tree, k.c_str(), reinterpret_cast<void *>(next));
         ASSERT_NE(n, nullptr);
         ASSERT_STREQ(n->key, k.c_str());
         model.emplace(k, next);
         byValue[next++] = n;
      } else if (r < 7 && !byValue.empty()) {
         // Picks a live entry near a random counter, wrapping to the smallest when none lies at or
         // above it: with 3 and 9 live, a draw of 5 gives 9 and a draw of 10 gives 3.
         auto it = byValue.lower_bound((intptr_t)(rng() % (uint32_t)next));
         if (it == byValue.end()) {
            it = byValue.begin();
         }
         RbTreeStrNode *n = it->second;
         ASSERT_EQ(reinterpret_cast<intptr_t>(n->value), it->first);
         // Only the pair with this counter may leave the model, since other entries can share the
         // key. The key is read from the node here, before RbTreeStr_Remove takes the node away.
         auto range = model.equal_range(n->key);
         for (auto m = range.first; m != range.second; ++m) {
            if (m->second == it->first) {
               model.erase(m);
               break;
            }
         }
         RbTreeStr_Remove(tree, n);
         byValue.erase(it);
      } else {
         std::string k = key();
         RbTreeStrNode *found = RbTreeStr_Find(tree, k.c_str());
         auto m = model.find(k);
         if (m == model.end()) {
            ASSERT_EQ(found, nullptr);
         } else {
            // The first of equal keys is the one inserted first.
            ASSERT_NE(found, nullptr);
            // multimap::find may return any of several equal entries, so m only tells presence and
            // lower_bound supplies the first one.
            ASSERT_EQ(reinterpret_cast<intptr_t>(found->value), model.lower_bound(k)->second);
         }
         RbTreeStrNode *lb = RbTreeStr_LowerBound(tree, k.c_str());
         auto mlb = model.lower_bound(k);
         if (mlb == model.end()) {
            ASSERT_EQ(lb, nullptr);
         } else {
            ASSERT_NE(lb, nullptr);
            ASSERT_EQ(reinterpret_cast<intptr_t>(lb->value), mlb->second);
         }
      }
      ASSERT_EQ(RbTreeStr_Count(tree), model.size());
   }

   // A full walk in order, equal keys in insertion order.
   auto m = model.begin();
   for (RbTreeStrNode *n = RbTreeStr_First(tree); n != nullptr; n = RbTreeStr_Next(tree, n)) {
      ASSERT_NE(m, model.end());
      ASSERT_EQ(n->key, m->first);
      ASSERT_EQ(reinterpret_cast<intptr_t>(n->value), m->second);
      ++m;
   }
   ASSERT_EQ(m, model.end());

   // Values freed by RbTreeStr_Remove are already counted, and RbTreeStr_Destroy has to free the
   // model.size() values still in the tree. Every insert succeeded and next began at 1, so the
   // grand total is next - 1.
   size_t removed = gFreed.size();
   RbTreeStr_Destroy(tree);
   EXPECT_EQ(gFreed.size(), removed + model.size());
   EXPECT_EQ(gFreed.size(), (size_t)(next - 1));
   RbTreeStr_Destroy(nullptr);
}

TEST(RbTreeIntTest, AgreesWithMap)
{
   gFreed.clear();
   RbTreeInt *tree = RbTreeInt_Create();
   ASSERT_NE(tree, nullptr);
   RbTreeInt_SetValueFree(tree, CountFree);
   std::map<uint64_t, intptr_t> model;
   std::mt19937_64 rng(21);
   intptr_t next = 1;
   size_t inserted = 0;
   for (int op = 0; op < 100000; op++) {
      uint64_t k = rng() % 5000;
      if (op % 7 == 0) {
         // Key 12 becomes 0xffffffff0000000c, a different key with the same low half.
         k |= 0xffffffff00000000ull;   // the whole key width counts
      }
      unsigned r = rng() % 10;
      auto m = model.find(k);
      RbTreeIntNode *n = RbTreeInt_Find(tree, k);
      ASSERT_EQ(n == nullptr, m == model.end());
      if (r < 5) {
         RbTreeIntNode *added = RbTreeInt_Insert(tree, k, reinterpret_cast<void *>(next));
         // A refused value must not reach the free callback, yet next still moves on. That is why
         // the last check compares with inserted and not with next - 1.
         if (m != model.end()) {
            ASSERT_EQ(added, nullptr);   // taken: the value stays ours
         } else {
            ASSERT_NE(added, nullptr);
            model[k] = next;
            inserted++;
         }
         next++;
      } else if (r < 8 && n != nullptr) {
         ASSERT_EQ(reinterpret_cast<intptr_t>(n->value), m->second);
         RbTreeInt_Remove(tree, n);
         model.erase(m);
      } else {
         RbTreeIntNode *lb = RbTreeInt_LowerBound(tree, k);
         auto mlb = model.lower_bound(k);
         ASSERT_EQ(lb == nullptr, mlb == model.end());
         // The check before this one proved that both searches agree on having a result, so mlb
         // can be dereferenced here.
         if (lb != nullptr) {
            ASSERT_EQ(lb->key, mlb->first);
         }
      }
      ASSERT_EQ(RbTreeInt_Count(tree), model.size());
   }
   auto m = model.begin();
   for (RbTreeIntNode *n = RbTreeInt_First(tree); n != nullptr; n = RbTreeInt_Next(tree, n)) {
      ASSERT_EQ(n->key, m->first);
      ++m;
   }
   ASSERT_EQ(m, model.end());
   RbTreeInt_Destroy(tree);
   EXPECT_EQ(gFreed.size(), inserted);
}

}  // namespace
