/*
 * tolvik's MKS, Tools and Moltras modules on a powered-off VM, as a user
 * runs them: the built program on copies of fixture VMs, its output, exit
 * status and the file it leaves.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvikTestUtil.h"

namespace MKS {
bool WriteScreenshot(const std::string &path, const uint8_t *data, size_t length);
}

using tolvikTest::ReadFile;
using tolvikTest::RunProgram;
using tolvikTest::RunResult;
using tolvikTest::TempDir;

namespace {

const char kInvalidOffline[] = "VM is in an invalid state (offline) for this command.";
const char kInvalidOfflineLine[] =
   "tolvik: VM is in an invalid state (offline) for this command.";

class DisplayToolsTest : public ::testing::Test {
protected:
   RunResult Tolvik(std::vector<std::string> args)
   {
      static const tolvikTest::IsolatedEnv env;
      args.insert(args.begin(), vm_);
      return RunProgram(TOLVIK_PATH, args, "", env.Settings());
   }
   void UseFixture(const std::string &name)
   {
      vm_ = dir_.Write("vm.tqx", ReadFile(std::string(NORVANE_TEST_DATA "/tests/fixtures/") +
                                          name));
   }
   void UseText(const std::string &text) { vm_ = dir_.Write("vm.tqx", text); }

   TempDir dir_;
   std::string vm_;
};

const char kMinimal[] = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n";

TEST_F(DisplayToolsTest, MksQueryOfAnEmptyVmListsTheDefaults)
{
   UseText(kMinimal);
   RunResult r = Tolvik({"MKS", "query", "-f", "json"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out,
             "{\n"
             "    \"accel3d\" : false,\n"
             "    \"autoDetect\" : true,\n"
             "    \"fullScreenAtPowerOn\" : false,\n"
             "    \"fullScreenOnAllHostDisplays\" : false,\n"
             "    \"graphicsMemoryKB\" : 262144,\n"
             "    \"keyboardAndMouseProfile\" : \"\",\n"
             "    \"keyboardFilter\" : \"off\",\n"
             "    \"kvmDirectKey\" : \"\",\n"
             "    \"maxHeight\" : 1600,\n"
             "    \"maxRemoteDisplayConnections\" : 40,\n"
             "    \"maxWidth\" : 2560,\n"
             "    \"numDisplays\" : 1,\n"
             "    \"remoteDisplayConnectionsLimit\" : 40,\n"
             "    \"renderer\" : \"automatic\",\n"
             "    \"vncEnabled\" : false,\n"
             "    \"vncIP\" : \"\",\n"
             "    \"vncKeyMap\" : \"us\",\n"
             "    \"vncKeyMapFile\" : \"\",\n"
             "    \"vncPort\" : 5900,\n"
             "    \"vncUseSSL\" : false,\n"
             "    \"vramSize\" : 16777216\n"
             "}\n");
}

TEST_F(DisplayToolsTest, MksQueryShowsTheSettingsAndNeverTheKey)
{
   UseFixture("display.tqx");
   std::string before = ReadFile(vm_);
   RunResult r = Tolvik({"MKS", "query"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.out.find("renderer: software\n"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("keyboardFilter: require\n"), std::string::npos);
   EXPECT_NE(r.out.find("numDisplays: 2\n"), std::string::npos);
   EXPECT_NE(r.out.find("vncPort: 5901\n"), std::string::npos);
   EXPECT_EQ(r.out.find("vncKey:"), std::string::npos);
   EXPECT_EQ(r.out.find("secret"), std::string::npos);
   EXPECT_EQ(ReadFile(vm_), before);
   /* A setter after the query writes no computed key. */
   ASSERT_EQ(Tolvik({"MKS", "SetNumDisplays", "3"}).status, 0);
   std::string after = ReadFile(vm_);
   EXPECT_NE(after.find("svga.numDisplays = \"3\""), std::string::npos);
   EXPECT_EQ(after.find("RemoteDisplay.vnc.key"), std::string::npos);
}

TEST_F(DisplayToolsTest, MksSettersCheckAndWrite)
{
   struct Case {
      std::vector<std::string> args;
      int status;
      const char *error;     /* start of stderr on failure */
      const char *line;      /* entry the file then holds, or nullptr */
      const char *gone;      /* key the file then lacks, or nullptr */
   } cases[] = {
      {{"SetNumDisplays", "11"}, 255, "tolvik: Number of displays (11) is invalid.", nullptr,
       "svga.numDisplays"},
      {{"SetNumDisplays", "4"}, 0, nullptr, "svga.numDisplays = \"4\"", nullptr},
      {{"SetVramSize", "1000"}, 255, "tolvik: Video RAM (VRAM) size (1000) is invalid.", nullptr,
       "svga.vramSize"},
      {{"SetVramSize", "1024"}, 0, nullptr, "svga.vramSize = \"1024\"", nullptr},
      {{"SetGraphicsMemoryKB", "6000"}, 255, "tolvik: Graphics memory size (6000) is invalid.",
       nullptr, "svga.graphicsMemoryKB"},
      {{"SetGraphicsMemoryKB", "4096"}, 0, nullptr, "svga.graphicsMemoryKB = \"4096\"", nullptr},
      {{"SetRenderer3d", "hardware"}, 0, nullptr, "mks.use3dRenderer = \"hardware\"", nullptr},
      {{"SetRenderer3d", "automatic"}, 0, nullptr, nullptr, "mks.use3dRenderer"},
      {{"SetRenderer3d", "fast"}, 255, "tolvik: ", nullptr, nullptr},
      {{"SetAccel3d", "true"}, 0, nullptr, "mks.enable3d = \"TRUE\"", nullptr},
      {{"SetFullscreenAtPowerOn", "true"}, 0, nullptr, "gui.fullScreenAtPowerOn = \"TRUE\"",
       nullptr},
      {{"SetFullScreenOnAllHostDisplays", "true"}, 0, nullptr,
       "gui.fullScreenOnAllHostDisplays = \"TRUE\"", nullptr},
      {{"captureScreenshot", "shot.png"}, 255, kInvalidOfflineLine, nullptr, nullptr},
      {{"sendKeyEvent", "2621447", "0"}, 255, kInvalidOfflineLine, nullptr, nullptr},
      {{"sendKeySequence", "abc"}, 255, kInvalidOfflineLine, nullptr, nullptr},
      {{"SetGuestResolution", "1920", "1080"}, 255, kInvalidOfflineLine, nullptr, nullptr},
   };
   UseText(kMinimal);
   for (const Case &c : cases) {
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), "MKS");
      RunResult r = Tolvik(args);
      SCOPED_TRACE(c.args[0] + " " + c.args[1]);
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.error != nullptr) {
         EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
      }
      std::string text = ReadFile(vm_);
      if (c.line != nullptr) {
         EXPECT_NE(text.find(c.line), std::string::npos) << text;
      }
      if (c.gone != nullptr) {
         EXPECT_EQ(text.find(c.gone), std::string::npos) << text;
      }
   }
   EXPECT_FALSE(std::filesystem::exists("shot.png"));
}

TEST_F(DisplayToolsTest, ToolsQueryOfflineShowsTheFourteenKeys)
{
   UseFixture("display.tqx");
   RunResult r = Tolvik({"Tools", "Query"});
   ASSERT_EQ(r.status, 0) << r.err;
   std::string dir = std::filesystem::path(vm_).parent_path().string();
   EXPECT_EQ(r.out,
             "afterPowerOn: true\n"
             "afterResume: true\n"
             "allowSyncTime: true\n"
             "beforePowerOff: true\n"
             "beforeSuspend: true\n"
             "guestLogLevel: info\n"
             "installType: unknown\n"
             "messageBusTunnelEnabled: false\n"
             "pendingPkgPathname: '" + dir + "/pkg.zip'\n"
             "running: false\n"
             "toolsDesktopAutolock: false\n"
             "toolsSyncTime: true\n"
             "upgradePolicy: at_powercycle\n"
             "version: 0\n");
}

TEST_F(DisplayToolsTest, ToolsVersionOfDisksThatCannotBeOpened)
{
   UseText(std::string(kMinimal) + "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                                   "scsi0:0.fileName = \"disk.tqdk\"\n");
   RunResult r = Tolvik({"Tools", "Query", "-f", "json"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.out.find("\"version\" : 4294967295"), std::string::npos) << r.out;
}

// The highest tools version over the disks that open; a child counts the
// version only its parent holds.
TEST_F(DisplayToolsTest, ToolsVersionIsTheHighestOverTheDisks)
{
   auto desc = [](const char *cid, const char *parentCid, const std::string &extent,
                  const std::string &hint, const char *tools) {
      std::string t = std::string("# Disk DescriptorFile\nversion=1\nCID=") + cid +
                      "\nparentCID=" + parentCid + "\ncreateType=\"monolithicFlat\"\n";
      if (!hint.empty()) {
         t += "parentFileNameHint=\"" + hint + "\"\n";
      }
      t += "\n# Extent description\n" + extent + "\n# The Disk Data Base \n#DDB\n\n";
      if (tools != nullptr) {
         t += std::string("ddb.toolsVersion = \"") + tools + "\"\n";
      }
      return t;
   };
   dir_.Write("a-flat.tqdk", std::string(8 * 512, 'a'));
   dir_.Write("b-flat.tqdk", std::string(8 * 512, 'b'));
   dir_.Write("a.tqdk", desc("00000001", "ffffffff", "RW 8 FLAT \"a-flat.tqdk\" 0\n", "", "7000"));
   dir_.Write("base.tqdk",
              desc("00000002", "ffffffff", "RW 8 FLAT \"b-flat.tqdk\" 0\n", "", "9342"));
   dir_.Write("child.tqdk",
              desc("00000003", "00000002", "RW 8 FLAT \"b-flat.tqdk\" 0\n", "base.tqdk", nullptr));
   std::string vm = std::string(kMinimal) + "scsi0.present = \"TRUE\"\n";
   const char *disks[] = {"a.tqdk", "child.tqdk", "missing.tqdk"};
   for (int i = 0; i < 3; i++) {
      std::string n = "scsi0:" + std::to_string(i);
      vm += n + ".present = \"TRUE\"\n" + n + ".fileName = \"" + disks[i] + "\"\n";
   }
   UseText(vm);
   RunResult r = Tolvik({"Tools", "Query", "-f", "json"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.out.find("\"version\" : 9342"), std::string::npos) << r.out;
}

TEST_F(DisplayToolsTest, ToolsInstallNeedsARunningVm)
{
   UseText(kMinimal);
   for (const char *command : {"Install", "Upgrade"}) {
      RunResult r = Tolvik({"Tools", command, "-bt", "uri", "-bp", "/x"});
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err.rfind(std::string("tolvik: ") + kInvalidOffline, 0), 0u) << r.err;
   }
   EXPECT_EQ(Tolvik({"Tools", "Install", "-bt", "disk"}).status, 255);
}

TEST_F(DisplayToolsTest, MoltrasQueryAndSetEnabled)
{
   UseText(kMinimal);
   std::string before = ReadFile(vm_);
   ASSERT_EQ(Tolvik({"Moltras", "SetEnabled", "false"}).status, 0);
   EXPECT_EQ(ReadFile(vm_), before);
   EXPECT_EQ(Tolvik({"Moltras", "QUERY"}).out, "enabled: false\n");
   ASSERT_EQ(Tolvik({"Moltras", "SetEnabled", "true"}).status, 0);
   EXPECT_NE(ReadFile(vm_).find("moltra.enable = \"TRUE\""), std::string::npos);
   EXPECT_EQ(Tolvik({"Moltras", "query", "-f", "json"}).out, "{\n    \"enabled\" : true\n}\n");
   for (std::vector<std::string> args : {std::vector<std::string>{"Moltras", "Load", "probe.x"},
                                         {"Moltras", "Reset"}}) {
      RunResult r = Tolvik(args);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err.rfind(std::string("tolvik: ") + kInvalidOffline, 0), 0u) << r.err;
   }
   EXPECT_EQ(Tolvik({"Moltras", "Load"}).status, 255);
}

TEST(ScreenshotWriterTest, ReplacesWholeOrLeavesTheOlderFile)
{
   TempDir dir;
   std::string path = dir.Write("out.png", "older image");
   const uint8_t image[] = {0x89, 'P', 'N', 'G', 0, 1, 2};
   ASSERT_TRUE(MKS::WriteScreenshot(path, image, sizeof image));
   EXPECT_EQ(ReadFile(path), std::string((const char *)image, sizeof image));
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   EXPECT_NE(st.st_mode & 0044, 0u);
   /* A directory that cannot be written: the capture fails and the older file stays. */
   std::string sub = dir.path() + "/ro";
   std::filesystem::create_directory(sub);
   std::string old = sub + "/out.png";
   dir.Write("ro/out.png", "older image");
   chmod(sub.c_str(), 0555);
   if (access(sub.c_str(), W_OK) != 0) {
      EXPECT_FALSE(MKS::WriteScreenshot(old, image, sizeof image));
      EXPECT_EQ(ReadFile(old), "older image");
   }
   chmod(sub.c_str(), 0755);
   EXPECT_FALSE(MKS::WriteScreenshot(dir.path() + "/missing/out.png", image, sizeof image));
   EXPECT_TRUE(MKS::WriteScreenshot(dir.path() + "/empty.png", nullptr, 0));
   EXPECT_EQ(ReadFile(dir.path() + "/empty.png"), "");
}

}  // namespace
