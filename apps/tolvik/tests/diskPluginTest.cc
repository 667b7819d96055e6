/*
 * tolvik on a powered-off VM whose disk is named "norvanefile://<image>":
 * with our transport plug-in installed in the host's plug-in directory the
 * disk is opened through it (Disk SetDiskUUID reads the disk's facts and
 * writes its database, which the plug-in keeps beside the image); without
 * it the command fails and no file changes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tolvikTestUtil.h"

namespace {

using tolvikTest::ReadFile;
using tolvikTest::RunResult;

const char kUuid[] = "60 00 c2 9a 11 22 33 44-55 66 77 88 99 aa bb cc";

class DiskPluginTest : public tolvikTest::BuiltProgramTest {
protected:
   void SetUp() override
   {
      for (const auto &e : env_.Settings()) {
         if (e.first == "NORVANE_HOST_ROOT") {
            root_ = e.second;
         }
      }
      ASSERT_FALSE(root_.empty());
      image_ = dir_.Write("disk.img", std::string(64 * 512, 'd'));
      vm_ = dir_.Write("vm.tqx", ".encoding = \"UTF-8\"\n"
                                 "config.version = \"8\"\n"
                                 "virtualHW.version = \"19\"\n"
                                 "displayName = \"plug\"\n"
                                 "scsi0.present = \"TRUE\"\n"
                                 "scsi0.virtualDev = \"lsilogic\"\n"
                                 "scsi0:0.present = \"TRUE\"\n"
                                 "scsi0:0.fileName = \"norvanefile://" +
                                    image_ + "\"\n");
   }

   void InstallPlugin()
   {
      std::string dir = root_;
      for (const char *part : {"/usr", "/lib", "/norvane", "/diskplugins"}) {
         dir += part;
         mkdir(dir.c_str(), 0755);
         ASSERT_EQ(chmod(dir.c_str(), 0755), 0) << dir;
      }
      std::string to = dir + "/norvane-diskplugin.so";
      std::string bytes =
         ReadFile(std::string(NORVANE_BINARY_ROOT) + "/diskplugins/norvane-diskplugin.so");
      ASSERT_FALSE(bytes.empty());
      std::ofstream(to, std::ios::binary) << bytes;
      ASSERT_EQ(chmod(to.c_str(), 0644), 0);
   }

   std::string root_;
   std::string image_;
   std::string vm_;
};

TEST_F(DiskPluginTest, ADiskNamedByItsPluginIsServedThroughIt)
{
   InstallPlugin();
   std::string before = ReadFile(image_);
   RunResult r = Tolvik({vm_, "Disk", "SetDiskUUID", "scsi0:0", kUuid});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_NE(ReadFile(image_ + ".meta").find(std::string("uuid=") + kUuid), std::string::npos)
      << ReadFile(image_ + ".meta");
   EXPECT_EQ(ReadFile(image_), before);
}

TEST_F(DiskPluginTest, WithoutThePluginTheDiskIsNotFoundAndNothingChanges)
{
   std::string before = ReadFile(image_);
   RunResult r = Tolvik({vm_, "Disk", "SetDiskUUID", "scsi0:0", kUuid});
   EXPECT_NE(r.status, 0) << r.out;
   EXPECT_NE((r.out + r.err).find("UUID"), std::string::npos) << r.out << r.err;
   EXPECT_FALSE(std::filesystem::exists(image_ + ".meta"));
   EXPECT_EQ(ReadFile(image_), before);
}

}  // namespace
