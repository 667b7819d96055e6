/*
 * The VM tree as a client sees it: the whole tree against an independent
 * reader of its node lists, the counts, defaults and flags callers rely on,
 * what values the nodes take, and the sticky status of a declaration.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "log/tests/logCapture.h"
#include "testsupport/testFiles.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbInt.h"
#include "vmdbschema/vmdbSchema.h"
#include "vmdbschema/vmdbSchemaInt.h"

namespace {

// Declares the VM tree into a new database for each test and examines it in three ways: by walking
// the node table, by asking VmdbDb_GetSchemaInfo about single paths, and by setting and reading
// values through a client context. VmSchemaTest starts with the whole tree declared, while
// VmSchemaFailureTest starts with a bare database so that its tests can drive a declaration into
// an error or mount a builder elsewhere. Declarations start from the context FreshCtx makes, and
// its path, depth, flags and status carry the state from step to step. Two tests also run Python
// scripts through the shell, exchanging files in the test's temporary directory and judging by
// exit status and captured output.
VmdbDeclCtx FreshCtx(VmdbDb *db)
{
   VmdbDeclCtx ctx;
   // Zeroing makes depth and status start at 0. The flags array is indexed by depth, so only entry
   // 0, the level of the root path, has to be filled in before the first declaration.
   memset(&ctx, 0, sizeof ctx);
   strcpy(ctx.path, "/");
   ctx.db = db;
   ctx.flags[0] = 1;
   return ctx;
}

// Only the quote and the backslash are escaped, so a"b becomes "a\"b" and a control character
// would pass through as it is. A null pointer becomes the bare word null, which keeps a node
// without a default apart from one whose default is the empty string.
std::string JsonString(const char *s)
{
   if (s == nullptr) {
      return "null";
   }
   std::string out = "\"";
   for (const char *p = s; *p != '\0'; p++) {
      if (*p == '"' || *p == '\\') {
         out += '\\';
      }
      out += *p;
   }
   return out + "\"";
}

// Holds a database with the complete VM tree, the declaration context that built it and a client
// context for values. The tests that run scripts also use the temporary directory of the base
// class through Path().
class VmSchemaTest : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      // The checks below read the node table itself, which would hold a
      // subtree declared when first seen only once something saw it.
      db_->declareAtOnce = true;
      ctx_ = FreshCtx(db_);
      ASSERT_EQ(VmdbSchema_DeclVM(&ctx_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &vctx_), 0);
   }
   void TearDown() override
   {
      // The client context was allocated from the database, so it is freed before the database is
      // released.
      Vmdb_FreeCtx(vctx_);
      VmdbDb_Release(db_);
      TempDirTest::TearDown();
   }

   /* Every schema path of the VM tree, sorted (the database's own nodes
    * are not the tree's). */
   std::vector<std::string> Paths()
   {
      std::vector<std::string> paths;
      db_->schema.ForEach([&paths](const vmdb::SchemaNode *node) {
         const std::string p(node->path);
         // The lengths 8 and 4 are those of "/access/" and "/vm/". Node paths end in a slash, so
         // the two top nodes match their own prefix and are part of the result.
         if (p.compare(0, 8, "/access/") == 0 || p.compare(0, 4, "/vm/") == 0) {
            paths.push_back(p);
         }
      });
      // Sorting makes the result independent of the order in which ForEach visits the table.
      std::sort(paths.begin(), paths.end());
      return paths;
   }

   /* The children's names in declaration order. */
   std::vector<std::string> Children(const std::string &path)
   {
      std::vector<std::string> names;
      const vmdb::SchemaNode *node = db_->schema.Find(path);
      if (node == nullptr) {
         // A fatal ASSERT cannot be used in a function that returns a value, so a missing node is
         // recorded as a failure and an empty list is returned.
         ADD_FAILURE() << path << " not declared";
         return names;
      }
      for (const vmdb::SchemaNode *c : node->children) {
         names.emplace_back(c->name);
      }
      return names;
   }

   uint32_t Flags(const std::string &path)
   {
      VmdbSchemaInfo info;
      if (VmdbDb_GetSchemaInfo(db_, path.c_str(), &info) != 0) {
         ADD_FAILURE() << path << " not declared";
         // The tests expect only 0, 1, 6 and 7, so 99 matches none of them and the comparison in
         // the caller fails too.
         return 99;
      }
      // The value is copied out before the info it came from is freed; Default() does the same by
      // copying the text into a string.
      uint32_t flags = info.flags;
      VmdbDb_FreeSchemaInfo(db_, &info);
      return flags;
   }

   std::string Default(const std::string &path)
   {
      VmdbSchemaInfo info;
      if (VmdbDb_GetSchemaInfo(db_, path.c_str(), &info) != 0) {
         return "<not declared>";
      }
      std::string d = info.defaultValue == nullptr ? "<none>" : info.defaultValue;
      VmdbDb_FreeSchemaInfo(db_, &info);
      return d;
   }

   VmdbDb *db_ = nullptr;
   // Kept after SetUp so that a test can still read the status and depth the declaration ended
   // with.
   VmdbDeclCtx ctx_;
   VmdbCtx *vctx_ = nullptr;
};

// Writes one JSON object per node, in path order, and hands the dump to vmTreeRef.py together with
// the two node lists. The script's exit status is the verdict.
TEST_F(VmSchemaTest, TreeMatchesTheNodeLists)
{
   EXPECT_EQ(ctx_.status, 0);
   // Back at depth 0, each push of the declaration has been matched by a pop.
   EXPECT_EQ(ctx_.depth, 0);
   std::string dump;
   for (const std::string &path : Paths()) {
      VmdbSchemaInfo info;
      ASSERT_EQ(VmdbDb_GetSchemaInfo(db_, path.c_str(), &info), 0) << path;
      dump += "{\"path\": " + JsonString(path.c_str()) + ", \"kind\": " +
              std::to_string(info.kind) + ", \"flags\": " + std::to_string(info.flags) +
              ", \"default\": " + JsonString(info.defaultValue) +
              ", \"target\": " + JsonString(info.target) + ", \"values\": [";
      for (int i = 0; i < info.numValues; i++) {
         // The separator goes before each value but the first, so two values give ["a", "b"] and a
         // node without values gives [].
         dump += (i ? ", " : "") + JsonString(info.values[i]);
      }
      dump += "]}\n";
      VmdbDb_FreeSchemaInfo(db_, &info);
   }
   testsupport::WriteAll(Path("dump"), dump);
   // Standard error goes into the same file as standard output, so the failure message below also
   // shows a Python traceback.
   std::string cmd = std::string(VMDBSCHEMA_TEST_PYTHON) + " " + NORVANE_TEST_DATA +
                     "/vmTreeRef.py " + NORVANE_SOURCE_ROOT + "/lib/vmdbschema/vmTree.txt " +
                     NORVANE_TEST_DATA + "/deviceLists.txt " + Path("dump") + " > " + Path("out") + " 2>&1";
   int rc = system(cmd.c_str());
   EXPECT_EQ(rc, 0) << testsupport::ReadAll(Path("out"));
   // A lower bound, so that the tree may grow. It catches a declaration or a path filter that
   // yields hardly any nodes, which the dump alone would not make obvious.
   EXPECT_GT(Paths().size(), 1700u);
}

TEST_F(VmSchemaTest, CountsAndDefaults)
{
   const std::string val = "/vm/#/tqx/cfgState/val/";
   std::vector<std::string> isolation = Children(val + "guestIsolation/");
   EXPECT_EQ(isolation.size(), 175u);
   int ones = 0;
   for (const std::string &name : isolation) {
      // The comparison adds 1 when the default is exactly "1" and 0 otherwise, so a node without a
      // default does not count.
      ones += Default(val + "guestIsolation/" + name + "/") == "1";
   }
   EXPECT_EQ(ones, 10);
   EXPECT_EQ(isolation.front(), "getMhzDisable");
   EXPECT_EQ(isolation.back(), "reportGuestCrashDisable");
   EXPECT_EQ(Children(val + "dev/#/class/").size(), 22u);
   std::vector<std::string> cpuid = Children(val + "cpuid/");
   std::vector<std::string> expected;
   // The nesting gives the expected declaration order: for each leaf the four plain registers,
   // then the four with the suffix. It runs cpuid_0_eax to cpuid_0_edx, then cpuid_0_eax_amd to
   // cpuid_0_edx_amd, then leaf 1. That makes 5 * 2 * 4 = 40 names, and comparing the vectors
   // checks their order as well.
   for (const char *leaf : {"0", "1", "80", "81", "88"}) {
      for (const char *suffix : {"", "_amd"}) {
         for (const char *reg : {"eax", "ebx", "ecx", "edx"}) {
            expected.push_back(std::string("cpuid_") + leaf + "_" + reg + suffix);
         }
      }
   }
   EXPECT_EQ(cpuid, expected);
   for (const std::string &name : cpuid) {
      EXPECT_EQ(Default(val + "cpuid/" + name + "/"), "<none>");
   }
   struct Case {
      std::string path;
      const char *dflt;
   };
   const Case cases[] = {
      {val + "bios/bootRetryDelay/", "10000"},
      {val + "firmware/", "bios"},
      {val + "sched/swap/tqxSwapEnabled/", "1"},
      {val + "sched/cpu/min/", "-1"},
      {val + "panemo/customColor/", "#c0c0c0"},
      {val + "dev/#/class/svga/vramSize/", "16777216"},
      {val + "dev/#/class/usbCtlr/ehciPciSlotNumber/", "0"},
      {"/vm/#/tqx/guestTools/runningStatus/", "notRunning"},
      {"/vm/#/guest/guestInfo/config/toolsVersion/", "-1"},
      {"/vm/#/guest/caps/sharefsServerDaemon/", "1"},
      {"/vm/#/cmd/##/op/encryptVM/in/cipherName/", "XTS-AES-256"},
      {"/vm/#/tqx/usbCmd/##/op/smartCardEmulation/in/insert/", "1"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Default(c.path), c.dflt) << c.path;
   }
   EXPECT_EQ(Children("/vm/#/tqx/zestro/"),
             (std::vector<std::string>{"cmd", "fields", "setCfgStateReq"}));
   std::vector<std::string> tqx = Children("/vm/#/tqx/");
   // Gives the name declared right after the given one. A name that is missing or last gives an
   // empty string, so the expectation fails instead of reading past the end of the list.
   auto after = [&tqx](const char *name) {
      auto it = std::find(tqx.begin(), tqx.end(), name);
      return it == tqx.end() || it + 1 == tqx.end() ? std::string() : *(it + 1);
   };
   // Only these neighbours are pinned, so a section added elsewhere under tqx leaves the test
   // passing.
   EXPECT_EQ(after("testOnly"), "copypaste");
   EXPECT_EQ(after("copypaste"), "dnd");
   EXPECT_EQ(after("dnd"), "backgroundJob");
   EXPECT_EQ(after("security"), "panemo");
   EXPECT_EQ(after("panemo"), "ghIntegration");
   EXPECT_EQ(after("ghIntegration"), "wirelessIcon");
   EXPECT_EQ(after("wirelessIcon"), "hotplug");
}

/* Below a mount of the configuration options: every node carries all, but
 * the four local key nodes carry keys. */
void ExpectMountFlags(const std::vector<std::string> &paths, const std::string &mount,
                      uint32_t all, uint32_t keys, VmdbDb *db)
{
   // These names are relative to the mount and must match the whole rest of the path. For the
   // mount ".../in/val/" the path ".../in/val/vnc/key/" leaves "vnc/key/" and is a key node, while
   // a node that merely ends in one of these names deeper down is expected to carry the common
   // flags.
   const std::set<std::string> local = {"dataFileKey/", "parentDataFileKeys/",
                                        "encryptionType/", "vnc/key/"};
   size_t n = 0;
   for (const std::string &p : paths) {
      // Skips paths outside the mount and the mount node itself, whose flags are checked elsewhere
      // if at all.
      if (p.compare(0, mount.size(), mount) != 0 || p == mount) {
         continue;
      }
      VmdbSchemaInfo info;
      ASSERT_EQ(VmdbDb_GetSchemaInfo(db, p.c_str(), &info), 0);
      EXPECT_EQ(info.flags, local.count(p.substr(mount.size())) ? keys : all) << p;
      VmdbDb_FreeSchemaInfo(db, &info);
      n++;
   }
   // Without this count a misspelled mount would match no path and pass without checking anything.
   EXPECT_GT(n, 600u) << mount;
}

TEST_F(VmSchemaTest, FlagsAtTheMountsOfTheOptions)
{
   const std::string val = "/vm/#/tqx/cfgState/val/";
   struct Case {
      const char *node;
      uint32_t flags;
   };
   // Nodes below the current configuration, relative to val. Here the flags differ from option to
   // option: most listed here carry 1 or 7, and the four key nodes carry 0.
   const Case current[] = {
      {"inVMTeam/", 7},
      {"extendedConfigFile/", 7},
      {"guestIsolation/dndDisable/", 7},
      {"guestIsolation/sharefsDisable/", 7},
      {"guestIsolation/getCredsDisable/", 7},
      {"guestIsolation/guestDnDVersionSetDisable/", 1},
      {"dev/#/class/scsiDev/subclass/disk/hwVersion/", 7},
      {"dev/#/class/nvmeDev/subclass/disk/hwVersion/", 7},
      {"dev/#/class/sataDev/subclass/disk/hwVersion/", 7},
      {"dev/#/class/scsiDev/subclass/disk/writethru/", 1},
      {"hostLocalSwap/", 1},
      {"cryptoState/", 1},
      {"dataFileKey/", 0},
      {"parentDataFileKeys/", 0},
      {"encryptionType/", 0},
      {"applianceView/", 1},
      {"vnc/key/", 0},
      {"vnc/port/", 1},
      {"snapshot/rollingTier/#/displayName/", 7},
      {"keyboardAndMouseProfile/", 1},
   };
   for (const Case &c : current) {
      EXPECT_EQ(Flags(val + c.node), c.flags) << c.node;
   }
   std::vector<std::string> paths = Paths();
   // At these mounts the options no longer differ: vnc/port/ is 1 under cfgState/val but 7 here.
   // Only the four key nodes stay at 0.
   for (const char *mount : {"/vm/#/tmp/setCfgStateReq/#/in/val/",
                             "/vm/#/tqx/zestro/setCfgStateReq/#/in/val/",
                             "/vm/#/cmd/##/op/setCfgState/in/val/"}) {
      ExpectMountFlags(paths, mount, 7, 0, db_);
   }
   // This mount is checked apart because its key nodes carry 6 where the three above have 0.
   ExpectMountFlags(paths, "/vm/#/tqx/cfgState/req/#/val/", 7, 6, db_);

   // These paths are absolute, unlike those in the table above, since they lie all over the tree.
   const Case others[] = {
      // A status keeps the caller's flags for cancel and user only.
      {"/vm/#/cmd/##/cancel/", 7},
      {"/vm/#/cmd/##/user/", 7},
      {"/vm/#/cmd/##/allowCancel/", 1},
      {"/vm/#/cmd/##/status/inProgress/percentDone/", 1},
      {"/vm/#/cmd/##/msgList/#/msgid/", 1},
      // The request pattern leaves its level at 7.
      {"/vm/#/tqx/cfgState/req/", 7},
      {"/vm/#/tqx/cfgState/new/", 7},
      {"/vm/#/tqx/cfgState/req/#/param/cmdPath/", 7},
      {"/vm/#/tqx/cfgState/val/", 1},
      {"/vm/#/tqx/remDev/#/status/", 1},
      {"/vm/#/tqx/remDev/#/connectState/req/#/val/", 7},
      {"/vm/#/keyLocatorCache/", 0},
      {"/vm/#/tqx/snapshot/powerOffActionEnabled/", 7},
      {"/vm/#/tqx/snapshot/stunned/", 1},
      {"/vm/#/tqx/localMksOwner/", 7},
      {"/vm/#/tqx/gosInstalledStatus/", 1},
      {"/vm/#/tqx/autodetect/#/hostdev/", 7},
      {"/vm/#/tqx/chkptState/", 1},
      {"/vm/#/mks/vnc/key/", 0},
      {"/vm/#/mks/vnc/port/", 1},
      // Secrets: peers write them, no database sends them on.
      {"/access/vmuser/cmd/##/op/createSession/in/passwd/", 6},
      {"/access/vmuser/cmd/##/op/createSession/in/username/", 7},
      {"/vm/#/cmd/##/op/encryptVM/in/password/", 6},
      {"/vm/#/cmd/##/op/decryptVM/in/password/", 6},
      {"/vm/#/cmd/##/op/changePassword/in/oldUserRing/", 6},
      {"/vm/#/cmd/##/op/changePassword/in/newPassword/", 6},
      {"/vm/#/cmd/##/op/reencryptVM/in/oldUserRing/", 6},
      {"/vm/#/cmd/##/op/answerMsg/in/data/", 6},
      {"/vm/#/cmd/##/op/answerMsg/in/password/", 7},
      {"/vm/#/msg/event/#/input/data/", 6},
      {"/vm/#/mks/msg/event/#/input/data/", 6},
      {"/vm/#/msg/event/#/input/choice/", 7},
      {"/vm/#/tqx/security/keyLocatorCacheRequest/data/", 6},
      {"/vm/#/tqx/security/publicKey/", 1},
   };
   for (const Case &c : others) {
      EXPECT_EQ(Flags(c.node), c.flags) << c.node;
   }
}

TEST_F(VmSchemaTest, ValuesFollowTheirKinds)
{
   struct Case {
      const char *path;
      const char *text;
      int ret;
   };
   // The rows run in order on one database. A row that writes below an op therefore follows the
   // row that sets this op, as with revertToSnapshot and smartCardEmulation, and moving it up
   // would change what is tested. Whether empty text is accepted depends on the node:
   // execState/val refuses it and valarray takes it.
   const Case cases[] = {
      {"/vm/#x/vmstate", "running", VMDB_E_TYPEMISMATCH},
      {"/vm/#x/vmstate", "online", 0},
      {"/vm/#x/status", "busy", 0},
      {"/vm/#x/status", "foo", VMDB_E_TYPEMISMATCH},
      {"/vm/#x/tqx/execState/val", "poweredOff", 0},
      {"/vm/#x/tqx/execState/val", "poweredOn", 0},
      {"/vm/#x/tqx/execState/val", "suspended", 0},
      {"/vm/#x/tqx/execState/val", "fastSuspended", 0},
      {"/vm/#x/tqx/execState/val", "running", VMDB_E_TYPEMISMATCH},
      {"/vm/#x/tqx/execState/val", "", VMDB_E_TYPEMISMATCH},
      {"/vm/#x/tqx/cfgState/val/dev/#_scsiCtlr0/class", "scsiCtlr", 0},
      {"/vm/#x/tqx/cfgState/val/dev/#_scsiCtlr0/class", "foo", VMDB_E_TYPEMISMATCH},
      {"/vm/#x/tqx/cfgState/val/dev/#_scsiCtlr0/class", "a/b", VMDB_E_TYPEMISMATCH},
      {"/vm/#x/tqx/cfgState/val/dev/#_scsiCtlr0/class", "mouse", VMDB_E_TYPEMISMATCH},
      {"/vm/#x/cmd/##1/op", "bogus", VMDB_E_TYPEMISMATCH},
      {"/vm/#x/tqx/snapshot/cmd/##1/op", "fork", VMDB_E_TYPEMISMATCH},
      {"/vm/#x/tqx/snapshot/cmd/##1/op", "shrinkDiskTree", 0},
      {"/vm/#x/snapshot/tree/#1/type", "screenshot", 0},
      {"/vm/#x/cmd/##1/op", "revertToSnapshot", 0},
      {"/vm/#x/cmd/##1/op/revertToSnapshot/out/snapshotType", "screenshot",
       VMDB_E_TYPEMISMATCH},
      {"/vm/#x/tqx/plm/#1/#2/values/valarray", "", 0},
      {"/vm/#x/tqx/plm/#1/#2/values/valarray", "ab+/=", 0},
      {"/vm/#x/tqx/plm/#1/#2/values/valarray", "a*b", VMDB_E_TYPEMISMATCH},
      {"/vm/#x/tqx/usbCmd/##1/op", "smartCardEmulation", 0},
      {"/vm/#x/tqx/usbCmd/##1/op/smartCardEmulation/in/insert", "2", VMDB_E_TYPEMISMATCH},
      {"/vm/#x/tqx/productCompatibility", "brakk", 0},
      {"/vm/#x/tqx/productCompatibility", "elsewhere", VMDB_E_TYPEMISMATCH},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Vmdb_Set(vctx_, c.path, c.text), c.ret) << c.path << " = " << c.text;
   }

   // A VM element's nodes answer for every element name.
   VmdbSchemaInfo info;
   ASSERT_EQ(VmdbDb_GetSchemaInfo(db_, "/vm/#1f/tqx/cfgVersion/", &info), 0);
   EXPECT_STREQ(info.defaultValue, "1");
   VmdbDb_FreeSchemaInfo(db_, &info);

   char out[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_NewArrayIndex(vctx_, "/vm/#x/cmd/##", out), 0);
   std::string elem = out;
   // The new element's path comes back without a leading slash and with a trailing one.
   EXPECT_EQ(elem.compare(0, 10, "vm/#x/cmd/"), 0) << elem;
   // Cuts the element name out between the 10 characters of "vm/#x/cmd/" and the final slash. For
   // "vm/#x/cmd/##1f/", 15 characters long, this takes 15 - 11 = 4 characters from position 10,
   // which is "##1f".
   std::string name = elem.substr(10, elem.size() - 11);
   EXPECT_EQ(name.compare(0, 2, "##"), 0) << name;
   EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 2), std::string::npos) << name;
   // With no leading slash, elem is resolved against the context's current path. This has to come
   // before the Vmdb_SetCurrentPath call below, which moves that path.
   ASSERT_EQ(Vmdb_Set(vctx_, (elem + "op").c_str(), "powerOn"), 0);
   char text[64];
   // The test never writes keepStdio or softOption, so these reads show what a command answers
   // with once only its op is chosen.
   ASSERT_EQ(Vmdb_Get(vctx_, (elem + "op/powerOn/in/keepStdio").c_str(), text, sizeof text), 0);
   EXPECT_STREQ(text, "1");
   ASSERT_EQ(Vmdb_Get(vctx_, (elem + "op/powerOn/in/softOption").c_str(), text, sizeof text), 0);
   EXPECT_STREQ(text, "default");

   // A configuration request reached through `new`.
   ASSERT_EQ(Vmdb_NewArrayIndex(vctx_, "/vm/#x/tqx/cfgState/req/#", out), 0);
   // The slash makes the path absolute, so it can be stored as the value of `new` whatever the
   // current path is. The string is also a copy, which matters because out is overwritten further
   // down.
   std::string req = std::string("/") + out;
   ASSERT_EQ(Vmdb_Set(vctx_, "/vm/#x/tqx/cfgState/new", req.c_str()), 0);
   ASSERT_EQ(Vmdb_Set(vctx_, "/vm/#x/tqx/cfgState/new/val/firmware", "efi"), 0);
   ASSERT_EQ(Vmdb_SetCurrentPath(vctx_, "/vm/#x/tqx/cfgState/new/val"), 0);
   ASSERT_EQ(Vmdb_GetCurrentPath(vctx_, out), 0);
   // The current path was set through `new` but reads back as the path of the request itself, so
   // the reference was followed. It starts with a slash, unlike the path Vmdb_NewArrayIndex
   // returned.
   EXPECT_EQ(std::string(out), req + "val/");
   ASSERT_EQ(Vmdb_Get(vctx_, "firmware", text, sizeof text), 0);
   EXPECT_STREQ(text, "efi");
   // This option was not set in the request, so a relative read through the resolved path still
   // yields its default.
   ASSERT_EQ(Vmdb_Get(vctx_, "sched/swap/tqxSwapEnabled", text, sizeof text), 0);
   EXPECT_STREQ(text, "1");
}

TEST_F(VmSchemaTest, DeclaringTwiceChangesNothing)
{
   size_t before = db_->schema.size();
   VmdbDeclCtx again = FreshCtx(db_);
   // Success codes may be above 0: VMDB_S_FALSE reports a node that was already there. Hence the
   // test is for not negative rather than for 0.
   EXPECT_GE(VmdbSchema_DeclVM(&again), 0);
   EXPECT_EQ(again.depth, 0);
   EXPECT_EQ(db_->schema.size(), before);
   // The builders alone, repeated at their place, answer 1 on their last node.
   VmdbDeclCtx part = FreshCtx(db_);
   ASSERT_EQ(VmdbUtil_MakeAbsPath(part.path, "/vm/#/tqx/cfgState/val/"), 0);
   // Path, depth and flags are set by hand in place of the nodes and pushes that would lead to
   // this point. The builder takes its starting flags from the entry at the current depth, so the
   // two numbers must agree.
   part.depth = 4;
   part.flags[4] = 1;
   EXPECT_EQ(VmdbSchema_DeclConfigOptions(&part), VMDB_S_FALSE);
   // The builder declares some options with 7 and some with 0, and must put the level's flags back
   // for whoever continues after it.
   EXPECT_EQ(part.flags[4], 1u);
   EXPECT_EQ(db_->schema.size(), before);
}

// Starts with an allocated database and no VM tree, so that a test can choose the starting context
// and see exactly which nodes a broken or partial declaration leaves behind.
class VmSchemaFailureTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_EQ(VmdbDb_Alloc(&db_), 0); }
   void TearDown() override
   {
      // The switch is not tied to a database or context, so it is turned off here, where it also
      // happens after a test that stopped at an ASSERT. Left on, it would make later declarations
      // fail.
      VmdbSchemaTest_SetFailingStep(false);
      VmdbDb_Release(db_);
   }
   VmdbDb *db_ = nullptr;
};

TEST_F(VmSchemaFailureTest, FirstFailureIsTheOnlyReport)
{
   logtest::Capture out("vmdbschema");
   // The number of captured lines is compared exactly below, so messages still pending from
   // earlier work must not be delivered to this output.
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));
   VmdbSchemaTest_SetFailingStep(true);
   VmdbDeclCtx ctx = FreshCtx(db_);
   EXPECT_EQ(VmdbSchema_DeclVM(&ctx), VMDB_E_TYPEMISMATCH);
   EXPECT_EQ(ctx.status, VMDB_E_TYPEMISMATCH);
   std::vector<std::string> lines = out.Texts();
   // One failure gives three lines: the data type check, the attempt to add the node, and the
   // declaration step that called it. The steps that follow add nothing, because they find the
   // status already set.
   ASSERT_EQ(lines.size(), 3u);
   EXPECT_NE(lines[0].find("VmdbDbCheckDataType failed for path=/failingStep/"),
             std::string::npos);
   EXPECT_NE(lines[1].find("VmdbAddSchema failed: path: /failingStep/\n"), std::string::npos);
   size_t at = lines[2].find("lib/vmdbschema/vmSchema:");
   ASSERT_NE(at, std::string::npos) << lines[2];
   // The number after the file name is the line of the declaration step and changes as the code
   // does, so it is only required to be above 0. From "lib/vmdbschema/vmSchema:120: Schema
   // declaration error..." this keeps "120: Schema...", the colon is at 3, and the fixed text from
   // there on is compared in full.
   std::string rest = lines[2].substr(at + strlen("lib/vmdbschema/vmSchema:"));
   size_t colon = rest.find(':');
   ASSERT_NE(colon, std::string::npos);
   EXPECT_GT(atoi(rest.substr(0, colon).c_str()), 0);
   EXPECT_EQ(rest.substr(colon), ": Schema declaration error: -11, Type mismatch\n");
   // Nothing after the failing step was declared.
   VmdbSchemaInfo info;
   // This node comes before the failing step and stays declared: a failure stops the sequence but
   // does not undo it.
   EXPECT_EQ(VmdbDb_GetSchemaInfo(db_, "/access/secgroups/", &info), 0);
   VmdbDb_FreeSchemaInfo(db_, &info);
   EXPECT_EQ(VmdbDb_GetSchemaInfo(db_, "/vm/", &info), VMDB_E_NOTFOUND);
}

TEST_F(VmSchemaFailureTest, UnbalancedSequences)
{
   logtest::Capture out("vmdbschema");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));
   VmdbDeclCtx ctx = FreshCtx(db_);
   // At depth 0 there is no level to leave. The error stays in ctx.status, which is why the next
   // call returns it without declaring even "/access/".
   EXPECT_EQ(VmdbDecl_Pop(&ctx, "lib/vmdbschema/vmSchema", 1), VMDB_E_FAIL);
   EXPECT_EQ(VmdbSchema_DeclVM(&ctx), VMDB_E_FAIL);   // a no-op now
   VmdbSchemaInfo info;
   EXPECT_EQ(VmdbDb_GetSchemaInfo(db_, "/access/", &info), VMDB_E_NOTFOUND);

   // Started one level down, the sequence does not end at depth 0.
   ctx = FreshCtx(db_);
   ASSERT_EQ(VmdbDecl_Node(&ctx, "below", VMDB_KIND_NODE, nullptr, "test", 1), 0);
   // Moves into the node just declared, so what follows is placed under "/below/" at depth 1.
   ASSERT_EQ(VmdbDecl_Push(&ctx, "test", 2), 0);
   // The sequence is balanced in itself and returns to depth 1, but it must end at depth 0. That
   // is checked at the end, so the nodes have been declared by then, as the lookup of cfgPath
   // shows.
   EXPECT_EQ(VmdbSchema_DeclVM(&ctx), VMDB_E_FAIL);
   EXPECT_EQ(ctx.depth, 1);
   EXPECT_EQ(VmdbDb_GetSchemaInfo(db_, "/below/vm/#/cfgPath/", &info), 0);
   VmdbDb_FreeSchemaInfo(db_, &info);
   std::vector<std::string> lines = out.Texts();
   // Three calls returned an error but only two lines are expected, since the call made on an
   // already failed context stays silent.
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_NE(lines[1].find("lib/vmdbschema/vmSchema:"), std::string::npos);
   EXPECT_NE(lines[1].find(": Schema declaration error: -1, VMDB failure\n"), std::string::npos);
}

}  // namespace

namespace {

/* The generator refuses a data file that would declare a broken tree. */
TEST_F(VmSchemaTest, GeneratorRefusesBadLists)
{
   struct Case {
      const char *what;
      const char *list;
      const char *message;
   };
   // Each list breaks one rule. The message is part of the expectation because a non-zero exit
   // alone could come from a different error.
   const Case cases[] = {
      {"unknown kind", "- `a`: float, default \"1\"\n", "unknown kind \"float\""},
      {"int without default", "- `a`: int\n", "int default None is not a number"},
      {"bool default 2", "- `a`: bool, default \"2\"\n", "is not \"0\" or \"1\""},
      {"enum default not listed", "- `a`: enum \"x\" | \"y\", default \"z\"\n",
       "not one of its values"},
      {"node with default", "- `a`: node, default \"x\"\n", "takes no default"},
      {"too deep", "- `a`: node\n    - `b`: string\n", "unbalanced list"},
      {"below a call", "- nodes of `VmdbSchema_DeclStatus`\n  - `b`: string\n",
       "unbalanced list"},
      {"unknown builder", "- nodes of `VmdbSchema_DeclNothing`\n",
       "nodes of unknown \"VmdbSchema_DeclNothing\""},
      {"repeated sibling", "- `a`: string\n- `a`: string\n", "\"a\" twice"},
      {"first seen beside a node",
       "- `a`: node\n  - nodes of `VmdbSchema_DeclStatus`, when first seen\n  - `b`: string\n",
       "when first seen, beside other lines"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // A valid section comes first, so that VmdbSchema_DeclStatus is a known builder in the rows
      // that refer to it. VmdbSchema_DeclNothing has no section and is therefore unknown.
      std::string data = std::string("[VmdbSchema_DeclStatus vmdbSchema]\n- `x`: string\n"
                                     "[Broken vmSchema]\n") +
                         c.list;
      testsupport::WriteAll(Path("bad.txt"), data);
      std::string cmd = std::string(VMDBSCHEMA_TEST_PYTHON) + " " + NORVANE_SOURCE_ROOT +
                        "/lib/vmdbschema/gen_vm_schema.py " + Path("bad.txt") + " " +
                        Path("gen") + " > " + Path("out") + " 2>&1";
      EXPECT_NE(system(cmd.c_str()), 0);
      std::string out = testsupport::ReadAll(Path("out"));
      EXPECT_NE(out.find(c.message), std::string::npos) << out;
      // A refused list must leave no generated source. The directory is shared by the rows, so
      // output from one row would make the later ones fail as well.
      EXPECT_FALSE(testsupport::Exists(Path("gen/vmTreeSteps.cc")));
   }
}

}  // namespace

namespace {

/* The host services' file access request: a whole configuration and the
 * creation input of each disk, at the caller's flags. */
TEST_F(VmSchemaFailureTest, FileAccessCarriesAConfigurationAndDisks)
{
   VmdbDeclCtx ctx = FreshCtx(db_);
   // Set before the first node, so that the request's own level, flags[1] after the push, starts
   // at 7 as well.
   ctx.flags[0] = 7;
   ASSERT_EQ(VmdbDecl_Node(&ctx, "fileAccess", VMDB_KIND_NODE, nullptr, "test", 1), 0);
   ASSERT_EQ(VmdbDecl_Push(&ctx, "test", 2), 0);
   EXPECT_GE(VmdbSchema_DeclFileAccess(&ctx), 0);
   EXPECT_EQ(ctx.depth, 1);
   // The configuration options include nodes with flags 0, so this shows that the level is back at
   // the caller's flags afterwards.
   EXPECT_EQ(ctx.flags[1], 7u);
   struct Case {
      const char *path;
      const char *dflt;
      uint32_t flags;
   };
   // The same name may have different defaults by place: createDir is "1" for a disk and "0" for
   // the request. A null dflt means no default, as EXPECT_STREQ matches a null pointer only with
   // another null. The data file key keeps flags 0 although the caller's are 7.
   const Case cases[] = {
      {"/fileAccess/access/private/", "1", 7},
      {"/fileAccess/cfgVal/firmware/", "bios", 7},
      {"/fileAccess/cfgVal/dataFileKey/", nullptr, 0},
      {"/fileAccess/disks/#/adapterType/", "ide", 7},
      {"/fileAccess/disks/#/createDir/", "1", 7},
      {"/fileAccess/createDir/", "0", 7},
      {"/fileAccess/disks/#/hostif/device/accessType/partition/#/start/", "0", 7},
   };
   for (const Case &c : cases) {
      VmdbSchemaInfo info;
      ASSERT_EQ(VmdbDb_GetSchemaInfo(db_, c.path, &info), 0) << c.path;
      EXPECT_STREQ(info.defaultValue, c.dflt) << c.path;
      EXPECT_EQ(info.flags, c.flags) << c.path;
      VmdbDb_FreeSchemaInfo(db_, &info);
   }
}

}  // namespace
