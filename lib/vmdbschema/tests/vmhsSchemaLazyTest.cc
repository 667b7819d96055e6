/*
 * The host schema's VM element is declared when first observed: whatever a
 * reader does first, it sees what the declaration at once gave, and the
 * whole schema then is the same, node for node and in the same order.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbInt.h"
#include "vmdbschema/vmdbSchema.h"
#include "vmdbschema/vmhsSchema.h"
#include "vmdbschema/vmhsTreeSteps.h"

namespace {

struct Db {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   ~Db()
   {
      Vmdb_FreeCtx(ctx);
      if (db != nullptr) {
         VmdbDb_Release(db);
      }
   }
};

VmdbDeclCtx Decl(VmdbDb *db)
{
   VmdbDeclCtx ctx;
   memset(&ctx, 0, sizeof ctx);
   strcpy(ctx.path, "/");
   ctx.db = db;
   ctx.flags[0] = 1;
   return ctx;
}

/* VMHSDeclareSchema's trees with the VM element declared at once. */
void OpenAtOnce(Db &d)
{
   ASSERT_EQ(VmdbDb_Alloc(&d.db), 0);
   VmdbDeclCtx ctx = Decl(d.db);
   VMHSDeclareUserTree(&ctx);
   VMHSDeclareHostTree(&ctx);
   VMHSDeclareVMCmdGuard(&ctx);
   VmdbSchema_DeclVM(&ctx);
   VMHSDeclareParkingTree(&ctx);
   ASSERT_GE(ctx.status, 0);
   ASSERT_EQ(Vmdb_AllocCtx(d.db, &d.ctx), 0);
}

void OpenLazy(Db &d)
{
   ASSERT_EQ(VmdbDb_Alloc(&d.db), 0);
   ASSERT_EQ(VMHSDeclareSchema(d.db), 0);
   ASSERT_EQ(Vmdb_AllocCtx(d.db, &d.ctx), 0);
}

/* Every node below path in child order: path, kind, flags, default,
 * target and values. */
void Dump(VmdbDb *db, const std::string &path, std::string &out)
{
   VmdbSchemaInfo info;
   memset(&info, 0, sizeof info);
   if (path != "/" && VmdbDb_GetSchemaInfo(db, path.c_str(), &info) >= 0) {
      out += path + " " + std::to_string(info.kind) + " " + std::to_string(info.flags) + " [" +
             (info.defaultValue != nullptr ? info.defaultValue : "-") + "] [" +
             (info.target != nullptr ? info.target : "-") + "]";
      for (int i = 0; i < info.numValues; i++) {
         out += std::string(" ") + info.values[i];
      }
      out += "\n";
      VmdbDb_FreeSchemaInfo(db, &info);
   }
   char **names = nullptr;
   int count = 0;
   if (VmdbDb_GetSchemaChildren(db, path.c_str(), &names, &count) < 0) {
      return;
   }
   std::vector<std::string> kids(names, names + count);
   for (int i = 0; i < count; i++) {
      free(names[i]);
   }
   free(names);
   for (const std::string &k : kids) {
      Dump(db, path + k + "/", out);
   }
}

std::string Dump(VmdbDb *db)
{
   std::string out;
   Dump(db, "/", out);
   return out;
}

std::string Info(VmdbDb *db, const char *path)
{
   VmdbSchemaInfo info;
   memset(&info, 0, sizeof info);
   int ret = VmdbDb_GetSchemaInfo(db, path, &info);
   std::string out = std::to_string(ret) + " " + std::to_string(info.kind) + " " +
                     std::to_string(info.flags);
   if (ret >= 0) {
      VmdbDb_FreeSchemaInfo(db, &info);
   }
   return out;
}

std::string OpsBelow(VmdbDb *db, const char *path)
{
   char **paths = nullptr;
   int count = 0;
   std::string out = std::to_string(VmdbDb_GetSchemaChildrenBelow(db, path, "/cmd/##/op/",
                                                                  &paths, &count));
   for (int i = 0; i < count; i++) {
      out += std::string(" ") + paths[i];
      free(paths[i]);
   }
   free(paths);
   return out;
}

TEST(VmhsSchemaLazyTest, EveryReaderSeesWhatTheDeclarationAtOnceGave)
{
   struct Case {
      const char *name;
      bool fills;
      std::function<std::string(Db &)> act;
   };
   const std::vector<Case> cases = {
      {"set below", true,
       [](Db &d) {
          return std::to_string(Vmdb_Set(d.ctx, "/vm/#a/cfgPath", "x.tqx")) + " " +
                 std::to_string(Vmdb_Set(d.ctx, "/vm/#a/nope", "1"));
       }},
      {"get below", true,
       [](Db &d) {
          char buf[64] = "";
          int ret = Vmdb_Get(d.ctx, "/vm/#a/status/busy/progress", buf, sizeof buf);
          return std::to_string(ret) + buf;
       }},
      {"exists below", true,
       [](Db &d) { return std::to_string(Vmdb_Exists(d.ctx, "/vm/#a/cfgPath")); }},
      {"schema of a node below", true,
       [](Db &d) { return Info(d.db, "/vm/#/status/busy/cancel/"); }},
      {"children of the top", true,
       [](Db &d) {
          char **names = nullptr;
          int count = 0;
          int ret = VmdbDb_GetSchemaChildren(d.db, "/vm/#a/", &names, &count);
          std::string out = std::to_string(ret);
          for (int i = 0; i < count; i++) {
             out += std::string(" ") + names[i];
             free(names[i]);
          }
          free(names);
          return out;
       }},
      {"copy from above", true,
       [](Db &d) { return std::to_string(VmdbDb_CopySchema(d.db, "/vm/", "/vmCopy/", 1)); }},
      {"declare below", true,
       [](Db &d) {
          VmdbSchemaInfo info;
          memset(&info, 0, sizeof info);
          info.kind = VMDB_KIND_STRING;
          return std::to_string(VmdbAddSchema(d.db, "/vm/#/cfgPath/", &info)) + " " +
                 std::to_string(VmdbAddSchema(d.db, "/vm/#/status/busy/extra/", &info));
       }},
      {"declared again", false,
       [](Db &d) { return std::to_string(VMHSDeclareSchema(d.db)); }},
      {"beside and above", false,
       [](Db &d) {
          char buf[64] = "";
          return std::to_string(Vmdb_Set(d.ctx, "/host/cfgLimits/perVMMemoryLimit/vmLimitMb",
                                         "4")) +
                 std::to_string(Vmdb_Get(d.ctx, "/vm/", buf, sizeof buf)) + Info(d.db, "/vm/") +
                 Info(d.db, "/host/cfgLimits/");
       }},
      {"operations below an element", true,
       [](Db &d) { return OpsBelow(d.db, "/vm/#a/"); }},
      {"operations beside", false,
       [](Db &d) { return OpsBelow(d.db, "/host2/#_client/"); }},
      {"an element made", true,
       [](Db &d) { return std::to_string(Vmdb_Set(d.ctx, "/vm/#a/", "")); }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Db now;
      Db lazy;
      OpenAtOnce(now);
      OpenLazy(lazy);
      ASSERT_NE(lazy.db->lazy, nullptr);
      EXPECT_EQ(c.act(lazy), c.act(now));
      EXPECT_EQ(lazy.db->lazy == nullptr, c.fills);
      EXPECT_EQ(Dump(lazy.db), Dump(now.db));
      EXPECT_EQ(lazy.db->lazy, nullptr);   // the dump fills what was left
   }
}

/* The one walk over the nodes lists what a search by their children's names
 * finds, in its order, wherever it starts and however the start is spelt. */
TEST(VmhsSchemaLazyTest, OperationsBelowAreWhatASearchByNamesFinds)
{
   std::function<void(VmdbDb *, const std::string &, std::string &)> search =
      [&search](VmdbDb *db, const std::string &node, std::string &out) {
         char **names = nullptr;
         int count = 0;
         if (VmdbDb_GetSchemaChildren(db, node.c_str(), &names, &count) < 0) {
            return;
         }
         std::vector<std::string> kids(names, names + count);
         for (int i = 0; i < count; i++) {
            free(names[i]);
         }
         free(names);
         bool ops = node.size() > 11 && node.compare(node.size() - 11, 11, "/cmd/##/op/") == 0;
         for (const std::string &k : kids) {
            if (ops) {
               out += " " + node + k + "/";
            } else {
               search(db, node + k + "/", out);
            }
         }
      };
   const char *starts[] = {"/",          "/user/",          "/host2/#_client/",
                           "/host2/#_client/cmd/", "/host2/#/util/file/", "/vm/#a/",
                           "/vm/#a/cmd/##/op/",    "/vm/#/cmd",        "/nowhere/"};
   size_t found = 0;
   for (const char *start : starts) {
      SCOPED_TRACE(start);
      Db now;
      Db lazy;
      OpenAtOnce(now);
      OpenLazy(lazy);
      std::string want = "0";
      search(now.db, start, want);
      EXPECT_EQ(OpsBelow(lazy.db, start), want);   // the VM element still pending
      EXPECT_EQ(OpsBelow(now.db, start), want);
      found += want.size();
   }
   EXPECT_GT(found, 1000u);
   Db d;
   OpenLazy(d);
   char **paths = nullptr;
   int count = 0;
   EXPECT_EQ(VmdbDb_GetSchemaChildrenBelow(d.db, "relative/", "/op/", &paths, &count),
             VMDB_E_INVALIDARG);
   EXPECT_EQ(count, 0);
}

/* The declaration lists are written on their first use: threads that make
 * the process's first declarations together each get the whole schema. */
TEST(VmhsSchemaLazyTest, FirstDeclarationsFromManyThreadsGiveOneSchema)
{
   constexpr int kThreads = 8;
   std::vector<std::string> dumps(kThreads);
   std::vector<std::thread> threads;
   for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&dumps, i] {
         Db d;
         OpenAtOnce(d);
         dumps[i] = Dump(d.db);
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   Db later;
   OpenAtOnce(later);
   const std::string whole = Dump(later.db);
   EXPECT_NE(whole.find("/vm/#/status/busy/cancel/"), std::string::npos);
   for (int i = 0; i < kThreads; i++) {
      EXPECT_EQ(dumps[i], whole) << "thread " << i;
   }
}

}  // namespace
