/*
 * The descriptor key/value database: order, change logging, typed reads,
 * equality and listing.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "datastruct/kvdb.h"
#include "datastruct/tests/sysmiscTestUtil.h"

namespace {

std::vector<std::string> Keys(const DDB *db)
{
   std::vector<std::string> out;
   char **keys = DDB_ListKeys(db);
   for (char **k = keys; *k != nullptr; k++) {
      out.push_back(*k);
      free(*k);
   }
   free(keys);
   return out;
}

std::string Get(const DDB *db, const char *key)
{
   char *v = DDB_Get(db, key);
   std::string s = v != nullptr ? v : "<none>";
   free(v);
   return s;
}

TEST(KvdbTest, KeysStaySortedAndChangesAreLoggedOnce)
{
   DDB *db = DDB_Create();
   sysmisctest::AttachedCapture log;
   DDB_Set(db, "b", "%d", 2);
   DDB_Set(db, "a", "%s", "one");
   DDB_Set(db, "c", "x%02d", 3);
   EXPECT_EQ(Keys(db), (std::vector<std::string>{"a", "b", "c"}));
   EXPECT_EQ(db->count, 3u);
   EXPECT_EQ(log.Count("DDB:"), 0);

   DDB_Set(db, "b", "2");
   EXPECT_EQ(log.Count("DDB:"), 0);
   DDB_Set(db, "b", "two");
   EXPECT_EQ(log.Count("DDB: \"b\" = \"two\" (was \"2\")"), 1);
   EXPECT_EQ(Get(db, "b"), "two");
   EXPECT_EQ(Get(db, "c"), "x03");
   EXPECT_EQ(Get(db, "zz"), "<none>");

   DDB_Dump(db);
   EXPECT_EQ(log.Count("DDB:                    a = 'one'"), 1);
   DDB_Destroy(db);
   DDB_Destroy(nullptr);
}

TEST(KvdbTest, TypedReads)
{
   DDB *db = DDB_Create();
   struct {
      const char *text;
      bool ok;
      int32_t value;
   } cases[] = {
      {"12abc", true, 12}, {"abc", false, 0},  {" -7", true, -7},
      {"", false, 0},      {"2147483648", false, 0}, {"+5", true, 5},
   };
   for (const auto &c : cases) {
      DDB_Set(db, "k", "%s", c.text);
      int32_t v = -1;
      EXPECT_EQ(DDB_GetInt(db, "k", &v), c.ok) << c.text;
      if (c.ok) {
         EXPECT_EQ(v, c.value) << c.text;
      }
   }
   DDB_Set(db, "big", "18446744073709551615");
   uint64_t u = 0;
   EXPECT_TRUE(DDB_GetUint64(db, "big", &u));
   EXPECT_EQ(u, UINT64_MAX);
   DDB_Set(db, "big", "18446744073709551616");
   EXPECT_FALSE(DDB_GetUint64(db, "big", &u));
   EXPECT_FALSE(DDB_GetUint64(db, "absent", &u));
   int32_t v;
   EXPECT_FALSE(DDB_GetInt(nullptr, "k", &v));
   EXPECT_EQ(DDB_Get(nullptr, "k"), nullptr);
   DDB_Destroy(db);
}

TEST(KvdbTest, EqualityUnsetAndEmptyListing)
{
   DDB *a = DDB_Create();
   DDB *b = DDB_Create();
   EXPECT_EQ(Keys(a), std::vector<std::string>{});
   EXPECT_EQ(DDB_ListKeys(nullptr), nullptr);
   EXPECT_TRUE(DDB_Equal(a, b));
   EXPECT_FALSE(DDB_Equal(a, nullptr));

   DDB_Set(a, "x", "1");
   DDB_Set(a, "y", "2");
   DDB_Set(b, "x", "1");
   EXPECT_FALSE(DDB_Equal(a, b));  // an extra key
   DDB_Set(b, "y", "3");
   EXPECT_FALSE(DDB_Equal(a, b));  // one value different
   DDB_Set(b, "y", "2");
   EXPECT_TRUE(DDB_Equal(a, b));

   DDB_Unset(a, "nothing");
   EXPECT_EQ(a->count, 2u);
   DDB_Unset(a, "x");
   EXPECT_EQ(Keys(a), std::vector<std::string>{"y"});
   EXPECT_EQ(a->count, 1u);
   DDB_Destroy(a);
   DDB_Destroy(b);
}

/* Appended nodes, key and value in one block, behave as set ones: a value
 * set anew and an unset or destroyed node free only what they own (the
 * memory checkers of the sanitizer builds see any stray free). */
TEST(KvdbTest, AppendedNodesBuildInOrderAndChangeLikeSetOnes)
{
   DDB *db = DDB_Create();
   DDBNode *last = DDB_Append(db, nullptr, "alpha!", 5, "1", 1);
   last = DDB_Append(db, last, "beta", 4, "two words", 9);
   last = DDB_Append(db, last, "gamma", 5, "", 0);
   EXPECT_EQ(Keys(db), (std::vector<std::string>{"alpha", "beta", "gamma"}));
   EXPECT_EQ(db->count, 3u);
   EXPECT_EQ(Get(db, "beta"), "two words");
   EXPECT_EQ(Get(db, "gamma"), "");

   DDB_Set(db, "beta", "%s", "a longer value than the first one");
   DDB_Set(db, "delta", "4");
   DDB_Set(db, "alpha", "1");
   EXPECT_EQ(Keys(db), (std::vector<std::string>{"alpha", "beta", "delta", "gamma"}));
   EXPECT_EQ(Get(db, "beta"), "a longer value than the first one");
   DDB_Unset(db, "alpha");
   DDB_Unset(db, "beta");
   EXPECT_EQ(Keys(db), (std::vector<std::string>{"delta", "gamma"}));
   EXPECT_EQ(db->count, 2u);
   DDB_Destroy(db);
}

/* A database read from a large text, then changed by sets and unsets as a
 * writer would, keeps every node's lengths and its text total right; built
 * twice, the second time in the blocks the first one left behind, it holds
 * the same (the sanitizer builds see any stray free or leak). */
TEST(KvdbTest, LargeDatabasesKeepTheirLengthsThroughChangesAndRebuilds)
{
   std::map<std::string, std::string> model;
   for (int round = 0; round < 2; round++) {
      model.clear();
      DDB *db = DDB_Create();
      DDBNode *last = nullptr;
      for (int i = 0; i < 5000; i++) {
         char key[32];
         std::string value(i % 3000 == 7 ? 70000 : (size_t)(i % 40), (char)('a' + i % 26));
         snprintf(key, sizeof key, "key%05d", i);
         last = DDB_Append(db, last, key, strlen(key), value.data(), value.size());
         ASSERT_NE(last, nullptr);
         model[key] = value;
      }
      for (int i = 0; i < 5000; i += 7) {
         char key[32];
         snprintf(key, sizeof key, "key%05d", i);
         if (i % 2 == 0) {
            DDB_Set(db, key, "%s", "changed");
            model[key] = "changed";
         } else {
            DDB_Unset(db, key);
            model.erase(key);
         }
      }
      DDB_Set(db, "added", "%d", round);
      model["added"] = std::to_string(round);
      DDB_Set(db, "key00004", "%s", model["key00004"].c_str());  /* unchanged */

      size_t total = 0;
      auto want = model.begin();
      for (const DDBNode *n = db->head; n != nullptr; n = n->next, ++want) {
         ASSERT_NE(want, model.end());
         EXPECT_EQ(n->key, want->first);
         EXPECT_EQ(n->value, want->second);
         EXPECT_EQ(n->keyLength, want->first.size());
         EXPECT_EQ(n->valueLength, want->second.size()) << n->key;
         total += want->first.size() + want->second.size();
      }
      EXPECT_EQ(want, model.end());
      EXPECT_EQ(db->count, model.size());
      EXPECT_EQ(db->textLength, total);
      DDB_Destroy(db);
   }
}

/* A key out of order or repeated is refused and changes nothing; an append
 * that is not at the tail, or a key holding a NUL, stops the process. */
TEST(KvdbDeathTest, AppendTakesOnlyTheNextKeyAtTheTail)
{
   DDB *db = DDB_Create();
   DDBNode *first = DDB_Append(db, nullptr, "m", 1, "v", 1);
   DDBNode *second = DDB_Append(db, first, "p", 1, "v", 1);
   for (const char *key : {"a", "m", "o", "p"}) {
      EXPECT_EQ(DDB_Append(db, second, key, strlen(key), "w", 1), nullptr) << key;
   }
   EXPECT_EQ(DDB_Append(db, second, "pa", 2, "w", 1), second->next);
   EXPECT_EQ(Keys(db), (std::vector<std::string>{"m", "p", "pa"}));
   EXPECT_EQ(db->count, 3u);
   EXPECT_DEATH(DDB_Append(db, first, "z", 1, "v", 1), "");
   EXPECT_DEATH(DDB_Append(db, second->next, "q\0r", 3, "v", 1), "");
   DDB_Destroy(db);
}

}  // namespace
