/*
 * tolvik's Snapshot module on a powered-off VM whose disk is an object of
 * the test object store (a Kovas object), the store loaded into tolvik:
 * take two snapshots, revert to the first, delete the second, with the
 * disk's bytes read back after each step and the store's record of what it
 * was asked.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "testsupport/objectStore.h"
#include "tolvikTestUtil.h"

#ifdef TEST_STORE_PATH

namespace {

using tolvikTest::ReadFile;
using tolvikTest::RunProgram;
using tolvikTest::RunResult;

std::string Key(const std::string &text, const std::string &key)
{
   std::smatch m;
   std::regex re("(^|\n)" + key + " = \"([^\"]*)\"");
   return std::regex_search(text, m, re) ? m[2].str() : "<absent>";
}

class ObjectStoreVmTest : public tolvikTest::BuiltProgramTest {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      store_ = dir_.path() + "/store";
      ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
      objstore::Reset(store_);
      ASSERT_TRUE(objstore::Register());
   }
   void TearDown() override { DiskLib_Exit(); }

   std::string Path(const std::string &name) const { return dir_.path() + "/" + name; }

   /* d0.tqdk: 1 MB on a new Kovas object holding 'a' at sector 3. */
   void MakeVM()
   {
      std::string data(2048 * 512, '\0');
      memset(&data[3 * 512], 'a', 512);
      std::string object = objstore::Make("kovas", data);
      dir_.Write("d0.tqdk", "# Disk DescriptorFile\nversion=1\nCID=0000000a\n"
                            "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n"
                            "# Extent description\nRW 2048 FLAT \"" +
                               object +
                               "\" 0\n\n# The Disk Data Base \n#DDB\n\n"
                               "ddb.adapterType = \"lsilogic\"\nddb.encoding = \"UTF-8\"\n");
      vm_ = dir_.Write("vm.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                 "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                                 "memsize = \"256\"\nfileSearchPath = \".\"\n"
                                 "scsi0.present = \"TRUE\"\n"
                                 "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n");
   }

   /* tolvik with the store loaded, asked the capabilities caps. */
   RunResult Run(std::vector<std::string> args)
   {
      args.insert(args.begin(), vm_);
      std::vector<tolvikTest::EnvSetting> env = env_.Settings();
      env.push_back({"LD_PRELOAD", TEST_STORE_PATH});
      env.push_back({"NORVANE_TEST_STORE", store_});
      env.push_back({"NORVANE_TEST_STORE_CAPS", caps_});
      return RunProgram(TOLVIK_PATH, args, "", env);
   }
   void Ok(const std::vector<std::string> &args)
   {
      RunResult r = Run(args);
      ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
   }

   std::string RunningPoint() const { return Key(ReadFile(vm_), "scsi0:0.fileName"); }

   /* The first byte of a sector as the disk's chain reads it. */
   char Read(const std::string &disk, uint64_t sector)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path(disk).c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr,
                             &h), 0u) << disk;
      if (h == nullptr) {
         return '?';
      }
      std::string buf(512, '?');
      EXPECT_EQ(DiskLib_Read(h, sector, 1, &buf[0], nullptr, nullptr), 0u);
      DiskLib_Close(h);
      return buf[0];
   }
   void Write(const std::string &disk, uint64_t sector, char fill)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path(disk).c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr, &h),
                0u)
         << disk;
      std::string buf(512, fill);
      DiskLibError err = DiskLib_Write(h, sector, 1, buf.data(), nullptr, nullptr);
      EXPECT_EQ(err, 0u) << DiskLib_Err2String(err);
      DiskLib_Close(h);
   }

   /* What the store was asked since the last call, one request a line. */
   std::string Record()
   {
      std::string all = ReadFile(store_ + "/.record");
      std::string out = all.substr(seen_);
      seen_ = all.size();
      return out;
   }

   /* The base object's own byte at a sector. */
   char Base(uint64_t sector) { return ReadFile(store_ + "/obj1")[sector * 512]; }

   std::string store_;
   std::string vm_;
   std::string caps_;
   size_t seen_ = 0;
};

/* An object that allows no native child: each snapshot is a redo log over
 * the object, a revert (the object's running point keeps its URI, but the
 * store cannot turn it back in place) gives the snapshot a new child, and
 * the object keeps the first snapshot's bytes throughout. */
TEST_F(ObjectStoreVmTest, SnapshotsOfAVmOnAKovasObject)
{
   caps_ = "nativeRpUriConst";
   MakeVM();
   Ok({"Snapshot", "Take", "s1"});
   std::string rp1 = RunningPoint();
   EXPECT_NE(rp1, "d0.tqdk");
   std::string asked = Record();
   EXPECT_NE(asked.find("isCapabilitySupportedByObjID allowNativeChild"), std::string::npos)
      << asked;
   EXPECT_EQ(asked.find("setExtParams"), std::string::npos) << asked;
   EXPECT_EQ(Read(rp1, 3), 'a');
   Write(rp1, 3, 'b');

   Ok({"Snapshot", "Take", "s2"});
   std::string rp2 = RunningPoint();
   EXPECT_NE(rp2, rp1);
   EXPECT_EQ(Read(rp2, 3), 'b');
   Write(rp2, 3, 'c');
   Record();

   Ok({"Snapshot", "Revert", "1"});
   std::string rp3 = RunningPoint();
   EXPECT_NE(rp3, "d0.tqdk");
   EXPECT_EQ(Read(rp3, 3), 'a');
   asked = Record();
   EXPECT_NE(asked.find("isCapabilitySupportedByObjID nativeRpUriConst"), std::string::npos)
      << asked;
   EXPECT_EQ(Read(rp1, 3), 'b');   // the second snapshot's state stays

   Ok({"Snapshot", "Delete", "2"});
   EXPECT_EQ(RunningPoint(), rp3);
   EXPECT_EQ(Read(rp3, 3), 'a');
   EXPECT_EQ(Base(3), 'a');
   EXPECT_EQ(Base(4), '\0');
}

/* An object that allows native children but whose store cannot make one:
 * the take fails and leaves the VM, its files and the object's native
 * capability as they were. */
TEST_F(ObjectStoreVmTest, ANativeTakeTheStoreCannotMakeChangesNoFile)
{
   caps_ = "nativeRpUriConst,allowNativeChild";
   MakeVM();
   std::string cfg = ReadFile(vm_);
   RunResult r = Run({"Snapshot", "Take", "s1"});
   std::string asked = Record();
   EXPECT_NE(asked.find("setExtParams kovas://obj1"), std::string::npos) << asked;
   EXPECT_NE(r.status, 0);
   EXPECT_NE(r.err.find("An error occurred while taking a snapshot"), std::string::npos) << r.err;
   /* The object's native capability is what it was. */
   EXPECT_NE(ReadFile(store_ + "/.keys").find("kovas://obj1\tkovas.EACapabilities\t0\n"),
             std::string::npos)
      << ReadFile(store_ + "/.keys");
   EXPECT_EQ(ReadFile(vm_), cfg);
   EXPECT_FALSE(std::filesystem::exists(Path("d0-000001.tqdk")));
   EXPECT_EQ(Base(3), 'a');
}

}  // namespace

#endif
