/*
 * The devices of the VM tree as a Zestro client and a VM process use them:
 * the command array, the values its commands and the devices' fields take,
 * a device whose declaration fails, and the generator's refusals.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "log/tests/logCapture.h"
#include "testsupport/testFiles.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbInt.h"
#include "vmdbschema/vmdbSchema.h"

namespace {

VmdbDeclCtx FreshCtx(VmdbDb *db)
{
   VmdbDeclCtx ctx;
   memset(&ctx, 0, sizeof ctx);
   strcpy(ctx.path, "/");
   ctx.db = db;
   ctx.flags[0] = 1;
   return ctx;
}

const char kZestro[] = "/vm/#/tqx/zestro/";

class DeviceSchemaTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(VmdbDb_Alloc(&db_), 0);
      VmdbDeclCtx ctx = FreshCtx(db_);
      ASSERT_EQ(VmdbSchema_DeclVM(&ctx), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &vctx_), 0);
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(vctx_);
      VmdbDb_Release(db_);
   }

   std::vector<std::string> Children(const std::string &path)
   {
      std::vector<std::string> names;
      const vmdb::SchemaNode *node = db_->schema.Find(path);
      if (node == nullptr) {
         ADD_FAILURE() << path << " not declared";
         return names;
      }
      for (const vmdb::SchemaNode *c : node->children) {
         names.emplace_back(c->name);
      }
      return names;
   }

   /* "<not declared>", or the default ("<none>") and the flags. */
   std::string Node(const std::string &path)
   {
      VmdbSchemaInfo info;
      if (VmdbDb_GetSchemaInfo(db_, path.c_str(), &info) != 0) {
         return "<not declared>";
      }
      std::string d = info.defaultValue == nullptr ? "<none>" : info.defaultValue;
      d += " " + std::to_string(info.flags);
      VmdbDb_FreeSchemaInfo(db_, &info);
      return d;
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *vctx_ = nullptr;
};

TEST_F(DeviceSchemaTest, CommandArrayAndFields)
{
   const std::string elem = std::string(kZestro) + "cmd/##/";
   EXPECT_EQ(Children(elem), (std::vector<std::string>{"op", "cookie", "status", "msgList"}));
   EXPECT_EQ(Children(elem + "status/"),
             (std::vector<std::string>{"done", "inProgress", "error"}));
   EXPECT_EQ(Children(elem + "status/inProgress/"),
             (std::vector<std::string>{"percentDone", "current", "maximum", "statusMessage"}));
   std::vector<std::string> ops = Children(elem + "op/");
   EXPECT_EQ(ops.size(), 413u);
   EXPECT_EQ(std::count(ops.begin(), ops.end(), "_empty"), 1);
   std::vector<std::string> fields = Children(std::string(kZestro) + "fields/");
   ASSERT_EQ(fields.size(), 70u);
   EXPECT_EQ(fields[0], "Audio");
   EXPECT_EQ(fields[24], "SHAREFS");
   EXPECT_EQ(fields[60], "KESTIL");
   EXPECT_EQ(fields[63], "Moltra");
   EXPECT_EQ(fields[69], "VmhsBridge");
   EXPECT_EQ(Children(std::string(kZestro) + "fields/CrashDetector/"),
             (std::vector<std::string>{"_attached", "crashDetected"}));

   struct Case {
      const char *path;   // below tqx/zestro/
      const char *node;   // default and flags
   };
   const Case cases[] = {
      {"cmd/", "<none> 1"},
      {"cmd/##/", "<none> 7"},
      {"cmd/##/cookie/", "-1 7"},
      {"cmd/##/status/inProgress/percentDone/", "-1 7"},
      {"cmd/##/status/inProgress/current/", "-1 7"},
      {"cmd/##/status/inProgress/maximum/", "-1 7"},
      {"cmd/##/status/error/errCode/", "-1 7"},
      {"cmd/##/msgList/#/msgid/", "<none> 7"},
      {"cmd/##/cancel/", "<not declared>"},
      {"cmd/##/user/", "<not declared>"},
      {"cmd/##/allowCancel/", "<not declared>"},
      {"cmd/##/status/done/warningsPosted/", "<not declared>"},
      {"cmd/##/op/Bootstrap_Kill/in/", "<none> 7"},
      {"cmd/##/op/SnapshotTree_Query/in/", "<none> 7"},
      {"cmd/##/op/Audio_SetPresent/in/present/", "0 7"},
      {"cmd/##/op/Serial_SetBackingInfo/in/backingPath/", "<none> 7"},
      {"cmd/##/op/VUsb_SetPresent/in/label/", "<none> 7"},
      {"cmd/##/op/UsbDevice_FindFirstFree/in/deviceLabel/", "<not declared>"},
      {"cmd/##/op/Bootstrap_Migrate/in/spec/", "<none> 7"},
      {"fields/", "<none> 1"},
      {"fields/Audio/_attached/", "0 1"},
      {"fields/Audio/pciSlotNumber/", "-1 1"},
      {"fields/Bootstrap/messages/#/val/msgList/#/msgid/", "<none> 1"},
      {"fields/Bootstrap/messages/#/val/choices/msgIDs/#/val/", "<none> 1"},
      {"fields/Migrate/lastError/msgList/#/argList/", "<none> 1"},
      {"fields/Sensor/accelerometer/mode/", "-1 1"},
      {"fields/Sensor/accelerometer/x/", "0 1"},
      {"fields/MiscOpts/policyZuvavi/", "<none> 1"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Node(std::string(kZestro) + c.path), c.node) << c.path;
   }
   EXPECT_EQ(Children(std::string(kZestro) + "fields/MiscOpts/").size(), 82u);
}

/* The devices, their commands and their top-level fields in the order of
 * the design's lists (deviceLists.txt). */
TEST_F(DeviceSchemaTest, OrdersFollowTheLists)
{
   std::vector<std::string> devices, commands;
   std::map<std::string, std::vector<std::string>> fields;
   std::string section;
   std::istringstream in(testsupport::ReadAll(std::string(NORVANE_TEST_DATA) +
                                              "/deviceLists.txt"));
   for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 16, "[VmdbSchema_Decl") == 0) {
         section = line.substr(16, line.size() - 17);
         if (section.size() > 8 && section.compare(section.size() - 8, 8, "Commands") == 0) {
            devices.push_back(section.substr(0, section.size() - 8));
         }
      } else if (line.compare(0, 3, "- `") == 0) {
         std::string name = line.substr(3, line.find('`', 3) - 3);
         if (section.size() > 6 && section.compare(section.size() - 6, 6, "Fields") == 0) {
            fields[devices.back()].push_back(name);
         } else if (std::find(commands.begin(), commands.end(), name) == commands.end()) {
            commands.push_back(name);
         }
      }
   }
   ASSERT_EQ(devices.size(), 70u);
   EXPECT_EQ(Children(std::string(kZestro) + "fields/"), devices);
   EXPECT_EQ(Children(std::string(kZestro) + "cmd/##/op/"), commands);
   // MiscOpts's policy fields follow nvramFileName.
   std::vector<std::string> &misc = fields["MiscOpts"];
   auto at = std::find(misc.begin(), misc.end(), "nvramFileName");
   ASSERT_NE(at, misc.end());
   misc.insert(at + 1, {"policyInstanceid", "policyManagedVM", "policyZuvavi"});
   for (const std::string &d : devices) {
      EXPECT_EQ(Children(std::string(kZestro) + "fields/" + d + "/"), fields[d]) << d;
   }
}

TEST_F(DeviceSchemaTest, ValuesACommandAndAFieldTake)
{
   struct Case {
      const char *path;   // below /vm/#x/tqx/zestro/
      const char *text;
      int ret;
   };
   const Case cases[] = {
      {"cmd/##1/op", "Audio_SetBackingInfo", 0},
      {"cmd/##1/op", "SnapshotTree_Query", 0},
      {"cmd/##1/op", "_empty", 0},
      {"cmd/##1/op", "SATA_SetBusType", VMDB_E_TYPEMISMATCH},
      {"cmd/##1/op", "NVME_IsPresent", VMDB_E_TYPEMISMATCH},
      {"cmd/##1/op/Audio_SetBackingInfo/in/emulation", "2", 0},
      {"cmd/##1/status", "inProgress", 0},
      {"fields/Sensor/accelerometer/x", "4607182418800017408", 0},
      {"fields/Sensor/accelerometer/y", "-4616189618054758400", 0},
      {"fields/Sensor/accelerometer/z", "one", VMDB_E_TYPEMISMATCH},
      {"fields/Audio/present", "1", 0},
      {"fields/Audio/present", "yes", VMDB_E_TYPEMISMATCH},
      {"fields/Bootstrap/_attached", "1", 0},
   };
   for (const Case &c : cases) {
      std::string path = std::string("/vm/#x/tqx/zestro/") + c.path;
      EXPECT_EQ(Vmdb_Set(vctx_, path.c_str(), c.text), c.ret) << c.path << " = " << c.text;
   }
   char text[64];
   ASSERT_EQ(Vmdb_Get(vctx_, "/vm/#x/tqx/zestro/fields/Sensor/accelerometer/y", text,
                      sizeof text),
             0);
   EXPECT_STREQ(text, "-4616189618054758400");
   ASSERT_EQ(Vmdb_Get(vctx_, "/vm/#x/tqx/zestro/cmd/##1/cookie", text, sizeof text), 0);
   EXPECT_STREQ(text, "-1");
}

/* A node declared apart before the tree stops the tree at that device. */
TEST(DeviceSchemaFailureTest, MismatchStopsTheLaterDevices)
{
   VmdbDb *db = nullptr;
   ASSERT_EQ(VmdbDb_Alloc(&db), 0);
   VmdbDeclCtx first = FreshCtx(db);
   for (const char *name : {"vm", "#", "tqx", "zestro", "fields", "Audio"}) {
      ASSERT_EQ(VmdbDecl_Node(&first, name, VMDB_KIND_NODE, nullptr, "test", 1), 0);
      ASSERT_EQ(VmdbDecl_Push(&first, "test", 2), 0);
   }
   ASSERT_EQ(VmdbDecl_Node(&first, "present", VMDB_KIND_STRING, nullptr, "test", 3), 0);

   logtest::Capture out("vmdbschema");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));
   VmdbDeclCtx ctx = FreshCtx(db);
   EXPECT_EQ(VmdbSchema_DeclVM(&ctx), -13);
   std::vector<std::string> lines = out.Texts();
   const std::string suffix = ": Schema declaration error: -13, Schema mismatch\n";
   int reports = 0;
   for (const std::string &l : lines) {
      if (l.size() >= suffix.size() &&
          l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) {
         reports++;
         EXPECT_NE(l.find("build/build/zestro/release/zestro-vmdb-source/Audio_schema:4:"),
                   std::string::npos)
            << l;
      }
   }
   EXPECT_EQ(reports, 1);
   VmdbSchemaInfo info;
   for (const char *path :
        {"/vm/#/tqx/zestro/fields/Audio/enableAEC/", "/vm/#/tqx/zestro/fields/Bios/",
         "/vm/#/tqx/zestro/fields/VmhsBridge/", "/vm/#/tqx/zestro/setCfgStateReq/",
         "/vm/#/tqx/copypaste/", "/vm/#/tqx/dnd/", "/vm/#/tqx/panemo/",
         "/vm/#/tqx/ghIntegration/", "/vm/#/tqx/wirelessIcon/",
         "/vm/#/tqx/cfgVersion/"}) {
      EXPECT_EQ(VmdbDb_GetSchemaInfo(db, path, &info), VMDB_E_NOTFOUND) << path;
   }
   // The commands were declared before the fields.
   EXPECT_EQ(VmdbDb_GetSchemaInfo(db, "/vm/#/tqx/zestro/cmd/##/op/VmhsBridge_SetCfgState/",
                                  &info),
             0);
   VmdbDb_FreeSchemaInfo(db, &info);
   VmdbDb_Release(db);
}

/* The integration subtrees beside the devices: what peers may write. */
TEST_F(DeviceSchemaTest, IntegrationSubtrees)
{
   struct Case {
      const char *path;   // below /vm/#/tqx/
      const char *node;   // default and flags
   };
   const Case cases[] = {
      {"copypaste/hg/cmd/", "<none> 1"},
      {"copypaste/hg/cmd/##/op/send/in/data/", "<none> 7"},
      {"dnd/hg/mousePos/", "<none> 7"},
      {"dnd/hg/mousePos/x/", "-1 7"},
      {"dnd/hg/mousePosV3/buttonMask/", "0 7"},
      {"dnd/hg/feedback/", "none 1"},
      {"dnd/hg/cmd/##/op/drop/in/dropPos/x/", "0 7"},
      {"dnd/gh/cmd/##/op/getData/in/isDnD/", "1 7"},
      {"dnd/gh/cmd/##/op/getData/overwriteQuestion/out/answer/", "unknown 7"},
      {"panemo/windowContents/", "<none> 7"},
      {"panemo/windowContents/#/pngData/", "<none> 7"},
      {"panemo/notifyClient/", "<none> 7"},
      {"panemo/pbrpcServer/port/", "0 1"},
      {"panemo/cmd/##/op/enterPanemo/in/", "<not declared>"},
      {"ghIntegration/hostShellActions/", "<none> 7"},
      {"ghIntegration/trayIcons/", "<none> 1"},
      {"ghIntegration/cmd/##/op/getGuestLaunchMenu/in/maxItems/", "512 7"},
      {"ghIntegration/cmd/##/op/autologonRequirements/out/passwordRequired/", "1 7"},
      {"ghIntegration/cmd/##/op/autologonSet/in/username/", "<none> 7"},
      {"ghIntegration/cmd/##/op/autologonSet/in/password/", "<none> 6"},
      {"wirelessIcon/iconClicked/", "0 1"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Node(std::string("/vm/#/tqx/") + c.path), c.node) << c.path;
   }
   struct Value {
      const char *path;   // below /vm/#x/tqx/
      const char *text;
      int ret;
   };
   const Value values[] = {
      {"dnd/hg/feedback", "copy", 0},
      {"dnd/hg/feedback", "drag", VMDB_E_TYPEMISMATCH},
      {"dnd/hg/cmd/##1/op/drop/out/dropEffect", "link", 0},
      {"dnd/hg/cmd/##1/op/drop/out/dropEffect", "drag", VMDB_E_TYPEMISMATCH},
      {"dnd/gh/cmd/##1/op/getData/overwriteQuestion/out/answer", "overwrite-all", 0},
      {"copypaste/hg/cmd/##1/op/send/in/data", "aGVsbG8=", 0},
      {"copypaste/hg/cmd/##1/op/send/in/data", "not base64!", VMDB_E_TYPEMISMATCH},
      {"panemo/cmd/##1/op", "enterPanemo", 0},
      {"panemo/cmd/##1/op/panemoConfirmOperation/in/details", "minimize", 0},
      {"panemo/cmd/##1/op/panemoConfirmOperation/in/details", "maximize",
       VMDB_E_TYPEMISMATCH},
   };
   for (const Value &v : values) {
      std::string path = std::string("/vm/#x/tqx/") + v.path;
      EXPECT_EQ(Vmdb_Set(vctx_, path.c_str(), v.text), v.ret) << v.path << " = " << v.text;
   }
}

class DeviceGeneratorTest : public testsupport::TempDirTest {};

/* Altered copies of the Zestro data, one fault each, all generated at once. */
TEST_F(DeviceGeneratorTest, RefusesDataThatDisagrees)
{
   struct Case {
      const char *what;
      const char *file;
      const char *from;
      const char *to;
      const char *message;
   };
   const Case cases[] = {
      {"count", "side.toml", "[\"Audio\", 8, 11]", "[\"Audio\", 9, 11]",
       "Audio: 8 commands, the device list says 9"},
      {"field count", "side.toml", "[\"Bios\", 9, 12]", "[\"Bios\", 9, 13]",
       "Bios: 12 top-level field nodes, the device list says 13"},
      {"order", "Audio.txt", "- `Audio_SetAllowGuestControl`:", "- `Audio_ZetAllowGuestControl`:",
       "messages out of order"},
      {"device", "side.toml", "[\"Audio\", 8, 11]", "[\"Audoi\", 8, 11]", "differ from"},
      {"unknown type", "Audio.txt", "2 `emulation` required int32", "2 `emulation` required float",
       "unknown type float"},
      {"repeated parameter", "Audio.txt", "2 `emulation` required int32.",
       "2 `emulation` required int32; 3 `hostDevice` optional string.", "repeated"},
      {"repeated sibling", "side.toml", "treeOnly = [\"SnapshotTree_Query\"]",
       "treeOnly = [\"SnapshotTree_Query\", \"SnapshotTree_Query\"]",
       "\"SnapshotTree_Query\" twice below one parent"},
      {"_attached", "CrashDetector.txt", "1 `crashDetected` required bool.",
       "1 `crashDetected` required bool; 2 `_attached` required bool.", "_attached comes first"},
      {"moved command", "side.toml", "after = [[\"MiscOpts_SetPanemoCustomColor\"",
       "after = [[\"MiscOpts_SetPanemoCustomColour\"", "is no command of MiscOpts"},
   };
   const std::string gen = std::string(VMDBSCHEMA_TEST_PYTHON) + " " + NORVANE_SOURCE_ROOT +
                           "/lib/vmdbschema/gen_device_schema.py ";
   const std::string data = std::string(NORVANE_SOURCE_ROOT) + "/lib/zestro/schema";
   std::string script = "cp -r " + data + " " + Path("good") + " && (" + gen + Path("good") +
                        " " + Path("good-out") + " " + Path("good-out/h.h") + " > " +
                        Path("good.log") + " 2>&1; echo $? > " + Path("good.rc") + ") &\n";
   int i = 0;
   for (const Case &c : cases) {
      std::string dir = Path("case" + std::to_string(i));
      ASSERT_EQ(system(("cp -r " + data + " " + dir).c_str()), 0);
      std::string text = testsupport::ReadAll(dir + "/" + c.file);
      size_t at = text.find(c.from);
      ASSERT_NE(at, std::string::npos) << c.what;
      text.replace(at, strlen(c.from), c.to);
      testsupport::WriteAll(dir + "/" + c.file, text);
      script += "(" + gen + dir + " " + dir + "-out " + dir + "-out/h.h > " + dir +
                ".log 2>&1; echo $? > " + dir + ".rc) &\n";
      i++;
   }
   script += "wait\n";
   ASSERT_EQ(system(script.c_str()), 0);
   i = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string dir = Path("case" + std::to_string(i++));
      EXPECT_EQ(testsupport::ReadAll(dir + ".rc"), "1\n");
      std::string log = testsupport::ReadAll(dir + ".log");
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
      EXPECT_FALSE(testsupport::Exists(dir + "-out/Audio_schema.cc"));
   }
   // Unchanged data gives the build's own files, byte for byte.
   EXPECT_EQ(testsupport::ReadAll(Path("good.rc")), "0\n")
      << testsupport::ReadAll(Path("good.log"));
   for (const char *device : {"Audio", "Bootstrap", "MiscOpts", "SnapshotTree", "VmhsBridge"}) {
      std::string name = std::string("/") + device + "_schema.cc";
      EXPECT_EQ(testsupport::ReadAll(Path("good-out") + name),
                testsupport::ReadAll(std::string(VMDBSCHEMA_DEVICE_SOURCES) + name))
         << device;
   }
}

}  // namespace
