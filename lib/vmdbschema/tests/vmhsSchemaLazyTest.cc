/*
 * The host schema's VM element, and the configuration options of the host's
 * commands, are declared when first observed: whatever a reader does first,
 * it sees what the declaration at once gave, and the whole schema then is
 * the same, node for node and in the same order.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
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

/* VMHSDeclareSchema's trees with the VM element, and every other subtree
 * declared when first seen, declared at once. */
void OpenAtOnce(Db &d)
{
   ASSERT_EQ(VmdbDb_Alloc(&d.db), 0);
   d.db->declareAtOnce = true;
   VmdbDeclCtx ctx = Decl(d.db);
   VMHSDeclareUserTree(&ctx);
   VMHSDeclareHostTree(&ctx);
   VMHSDeclareVMCmdGuard(&ctx);
   VmdbSchema_DeclVM(&ctx);
   VMHSDeclareParkingTree(&ctx);
   ASSERT_GE(ctx.status, 0);
   ASSERT_EQ(Vmdb_AllocCtx(d.db, &d.ctx), 0);
}

const char kVmElement[] = "/vm/#/";
const char kHostVm[] = "/host2/#/util/vm/cmd/##/op/";
const std::string kReadOptions = std::string(kHostVm) + "readVMCfg/out/cfgVal/";
const std::string kCreateOptions = std::string(kHostVm) + "createVMCfg/in/cfgVal/";
const std::string kCreateAccess = std::string(kHostVm) + "createVM/in/";
const char kSetCfgState[] = "/vm/#/cmd/##/op/setCfgState/";

/* The tops whose declaration is still to come, in order. */
std::vector<std::string> Pending(VmdbDb *db)
{
   std::vector<std::string> tops;
   if (db->lazy != nullptr) {
      for (const vmdb::LazySchema &l : db->lazy->schemas) {
         tops.push_back(l.top);
      }
   }
   std::sort(tops.begin(), tops.end());
   return tops;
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
      std::vector<std::string> fills;   // the tops it declares
      std::function<std::string(Db &)> act;
   };
   const std::vector<std::string> vm = {kVmElement};
   const std::vector<std::string> none;
   const std::vector<std::string> allHost = {kReadOptions, kCreateOptions, kCreateAccess};
   const std::vector<Case> cases = {
      {"set below", vm,
       [](Db &d) {
          return std::to_string(Vmdb_Set(d.ctx, "/vm/#a/cfgPath", "x.tqx")) + " " +
                 std::to_string(Vmdb_Set(d.ctx, "/vm/#a/nope", "1"));
       }},
      {"get below", vm,
       [](Db &d) {
          char buf[64] = "";
          int ret = Vmdb_Get(d.ctx, "/vm/#a/status/busy/progress", buf, sizeof buf);
          return std::to_string(ret) + buf;
       }},
      {"exists below", vm,
       [](Db &d) { return std::to_string(Vmdb_Exists(d.ctx, "/vm/#a/cfgPath")); }},
      {"schema of a node below", vm,
       [](Db &d) { return Info(d.db, "/vm/#/status/busy/cancel/"); }},
      {"children of the top", vm,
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
      {"copy from above", vm,
       [](Db &d) { return std::to_string(VmdbDb_CopySchema(d.db, "/vm/", "/vmCopy/", 1)); }},
      {"declare below", vm,
       [](Db &d) {
          VmdbSchemaInfo info;
          memset(&info, 0, sizeof info);
          info.kind = VMDB_KIND_STRING;
          return std::to_string(VmdbAddSchema(d.db, "/vm/#/cfgPath/", &info)) + " " +
                 std::to_string(VmdbAddSchema(d.db, "/vm/#/status/busy/extra/", &info));
       }},
      {"declared again", none,
       [](Db &d) { return std::to_string(VMHSDeclareSchema(d.db)); }},
      {"beside and above", none,
       [](Db &d) {
          char buf[64] = "";
          return std::to_string(Vmdb_Set(d.ctx, "/host/cfgLimits/perVMMemoryLimit/vmLimitMb",
                                         "4")) +
                 std::to_string(Vmdb_Get(d.ctx, "/vm/", buf, sizeof buf)) + Info(d.db, "/vm/") +
                 Info(d.db, "/host/cfgLimits/");
       }},
      {"operations below an element", vm,
       [](Db &d) { return OpsBelow(d.db, "/vm/#a/"); }},
      {"operations beside", none,
       [](Db &d) { return OpsBelow(d.db, "/host2/#_client/"); }},
      {"an element made", vm,
       [](Db &d) { return std::to_string(Vmdb_Set(d.ctx, "/vm/#a/", "")); }},
      {"a command's options read", {kReadOptions},
       [](Db &d) {
          return Info(d.db, (kReadOptions + "virtualHW/").c_str()) +
                 Info(d.db, (kReadOptions + "nope/").c_str());
       }},
      {"a command's options written", {kCreateOptions},
       [](Db &d) {
          const std::string op = "/host2/#_client/util/vm/cmd/##a/op/createVMCfg/in/cfgVal/";
          return std::to_string(Vmdb_Set(d.ctx, (op + "hwVersion").c_str(), "7")) + " " +
                 std::to_string(Vmdb_Set(d.ctx, (op + "hwVersion").c_str(), "x")) + " " +
                 std::to_string(Vmdb_Set(d.ctx, (op + "nope").c_str(), "1"));
       }},
      {"a command's input listed", {kCreateAccess},
       [](Db &d) {
          char **names = nullptr;
          int count = 0;
          int ret = VmdbDb_GetSchemaChildren(d.db, kCreateAccess.c_str(), &names, &count);
          std::string out = std::to_string(ret);
          for (int i = 0; i < count; i++) {
             out += std::string(" ") + names[i];
             free(names[i]);
          }
          free(names);
          return out;
       }},
      {"a VM's configuration request", {kVmElement, kSetCfgState},
       [](Db &d) {
          char buf[64] = "";
          const char op[] = "/vm/#a/cmd/##b/op/setCfgState/in/";
          return std::to_string(Vmdb_Set(d.ctx, "/vm/#a/cmd/##b/op/setCfgState/in/val/hwVersion",
                                         "9")) +
                 " " + std::to_string(Vmdb_Get(d.ctx, op, buf, sizeof buf)) + buf + " " +
                 Info(d.db, "/vm/#/cmd/##/op/setCfgState/in/remDev/#/key/");
       }},
      {"the host's commands copied", allHost,
       [](Db &d) {
          return std::to_string(VmdbDb_CopySchema(d.db, "/host2/#/util/", "/utilCopy/", 1));
       }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Db now;
      Db lazy;
      OpenAtOnce(now);
      OpenLazy(lazy);
      EXPECT_EQ(Pending(now.db), none);
      std::vector<std::string> left = {kVmElement, kReadOptions, kCreateOptions, kCreateAccess,
                                       kSetCfgState};
      std::sort(left.begin(), left.end());
      ASSERT_EQ(Pending(lazy.db), left);
      EXPECT_EQ(c.act(lazy), c.act(now));
      std::erase_if(left, [&c](const std::string &top) {
         return std::find(c.fills.begin(), c.fills.end(), top) != c.fills.end();
      });
      EXPECT_EQ(Pending(lazy.db), left);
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
