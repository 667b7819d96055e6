/*
 * tolvik's Snapshot module on a powered-off VM whose disk is an object of
 * the test object store (a Kovas object), the store loaded into tolvik:
 * take two snapshots, revert to the first, delete the second, with the
 * disk's bytes read back after each step and the store's record of what it
 * was asked.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tolvikTestUtil.h"

#ifdef TEST_STORE_PATH

namespace {

using tolvikTest::ReadFile;
using tolvikTest::RunProgram;
using tolvikTest::RunResult;

const char kSparseData[] = NORVANE_TEST_DATA "/tests/sparseData.py";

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
      store_ = dir_.path() + "/store";
      ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
   }

   std::string Path(const std::string &name) const { return dir_.path() + "/" + name; }

   /* d0.tqdk: 1 MB on the store's object obj1, its first grain 'a'; a
    * "dunfs" disk is one the storage can snapshot natively. */
   void MakeVM(const std::string &scheme = "kovas", bool dunfs = false)
   {
      std::string data(2048 * 512, '\0');
      memset(&data[0], 'a', 128 * 512);
      dir_.Write("store/obj1", data);
      dir_.Write("d0.tqdk", "# Disk DescriptorFile\nversion=1\nCID=0000000a\n"
                            "parentCID=ffffffff\ncreateType=\"" +
                               std::string(dunfs ? "dunfs" : "monolithicFlat") +
                               "\"\n\n# Extent description\nRW 2048 " +
                               (dunfs ? "DUNFS" : "FLAT") + " \"" + scheme +
                               "://obj1\" 0\n\n# The Disk Data Base \n#DDB\n\n"
                               "ddb.adapterType = \"lsilogic\"\nddb.encoding = \"UTF-8\"\n");
      vm_ = dir_.Write("vm.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                 "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                                 "memsize = \"256\"\nfileSearchPath = \".\"\n"
                                 "scsi0.present = \"TRUE\"\n"
                                 "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n");
   }

   /* tolvik with the store loaded, answering the capabilities caps_. */
   RunResult Run(std::vector<std::string> args)
   {
      args.insert(args.begin(), vm_);
      std::vector<tolvikTest::EnvSetting> env = env_.Settings();
      env.push_back({"LD_PRELOAD", TEST_STORE_PATH});
      /* A sanitized tolvik refuses a preloaded library ahead of its runtime;
       * the store is built with the same runtime, so the order does not
       * matter here. */
      std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
      env.push_back({"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"});
      env.push_back({"NORVANE_TEST_STORE", store_});
      env.push_back({"NORVANE_TEST_STORE_CAPS", caps_});
      if (derived_) {
         env.push_back({"NORVANE_TEST_STORE_DERIVED", "1"});
      }
      return RunProgram(TOLVIK_PATH, args, "", env);
   }
   void Ok(const std::vector<std::string> &args)
   {
      RunResult r = Run(args);
      ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
   }

   std::string RunningPoint() const { return Key(ReadFile(vm_), "scsi0:0.fileName"); }

   /* The fill of grain 0 as the disk's chain reads it, down to the object. */
   std::string Read(const std::string &disk)
   {
      RunResult r = RunProgram(PYTHON3_PATH, {kSparseData, "read", Path(disk), "0"}, "",
                               {{"NORVANE_TEST_STORE", store_}});
      EXPECT_EQ(r.status, 0) << r.err;
      return r.out.substr(0, r.out.find('\n'));
   }
   /* Grain 0 of the running point's own link filled. */
   void Write(const std::string &disk, char fill)
   {
      RunResult r = RunProgram(PYTHON3_PATH, {kSparseData, "write", Path(disk), "0",
                                              std::string(1, fill)});
      ASSERT_EQ(r.status, 0) << r.err;
   }

   /* What the store was asked since the last call, one request a line. */
   std::string Record()
   {
      std::string all = ReadFile(store_ + "/.record");
      std::string out = all.substr(seen_);
      seen_ = all.size();
      return out;
   }

   /* The object's own first byte of a sector. */
   char Base(uint64_t sector) { return ReadFile(store_ + "/obj1")[sector * 512]; }

   std::vector<std::string> Names(const std::string &dir) const
   {
      std::vector<std::string> names;
      for (const auto &e : std::filesystem::directory_iterator(dir)) {
         names.push_back(e.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      return names;
   }

   std::string store_;
   std::string vm_;
   std::string caps_;
   bool derived_ = false;   // the store's snapshots derive from their object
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
   EXPECT_EQ(Read(rp1), "a");
   Write(rp1, 'b');

   Ok({"Snapshot", "Take", "s2"});
   std::string rp2 = RunningPoint();
   EXPECT_NE(rp2, rp1);
   EXPECT_EQ(Read(rp2), "b");
   Write(rp2, 'c');
   Record();

   Ok({"Snapshot", "Revert", "1"});
   std::string rp3 = RunningPoint();
   EXPECT_NE(rp3, "d0.tqdk");
   EXPECT_EQ(Read(rp3), "a");
   asked = Record();
   EXPECT_NE(asked.find("isCapabilitySupportedByObjID nativeRpUriConst"), std::string::npos)
      << asked;
   EXPECT_EQ(Read(rp1), "b");   // the second snapshot's state stays

   Ok({"Snapshot", "Delete", "2"});
   EXPECT_EQ(RunningPoint(), rp3);
   EXPECT_EQ(Read(rp3), "a");
   EXPECT_EQ(Base(3), 'a');
   EXPECT_EQ(Base(128), '\0');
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

/* A "dunfs" disk on a Kovas object that may snapshot natively: each take
 * has the store snapshot the running point's object, which the running
 * point keeps while the snapshot's disk takes the store's copy; the
 * revert gives the first snapshot a redo log and lets the running point's
 * object go; the delete takes the second snapshot's object with its disk
 * and leaves the consolidation to come. */
TEST_F(ObjectStoreVmTest, NativeSnapshotsOfAVmOnAKovasObject)
{
   caps_ = "nativeRpUriConst,allowNativeChild,nativePossible";
   derived_ = true;
   MakeVM("kovas", true);
   auto fill = [&](char c) {
      std::string obj = ReadFile(store_ + "/obj1");
      memset(&obj[0], c, 128 * 512);
      dir_.Write("store/obj1", obj);
   };
   auto extent = [&](const std::string &disk) {
      std::smatch m;
      std::string d = ReadFile(Path(disk));
      return std::regex_search(d, m, std::regex("RW \\d+ \\w+ \"([^\"]*)\""))
                ? m[1].str() + (d.find("ddb.nativeParentHint") != std::string::npos ? " native"
                                                                                     : "")
                : "?";
   };
   Ok({"Snapshot", "Take", "s1"});
   EXPECT_NE(Record().find("snapshot kovas://obj1 -> kovas://obj2"), std::string::npos);
   EXPECT_EQ(RunningPoint(), "d0-000001.tqdk");
   EXPECT_EQ(extent("d0-000001.tqdk") + ", " + extent("d0.tqdk"),
             "kovas://obj1 native, kovas://obj2");
   fill('b');
   Ok({"Snapshot", "Take", "s2"});
   EXPECT_NE(Record().find("snapshot kovas://obj1 -> kovas://obj3"), std::string::npos);
   EXPECT_EQ(RunningPoint(), "d0-000002.tqdk");
   EXPECT_EQ(extent("d0-000001.tqdk"), "kovas://obj3 native");
   fill('c');
   EXPECT_EQ(Read("d0-000002.tqdk") + Read("d0-000001.tqdk") + Read("d0.tqdk"), "cba");

   Ok({"Snapshot", "Revert", "1"});
   std::string asked = Record();
   EXPECT_NE(asked.find("unlink kovas://obj1"), std::string::npos) << asked;
   std::string rp = RunningPoint();
   EXPECT_EQ(extent(rp), rp);
   EXPECT_EQ(Read(rp) + Read("d0-000001.tqdk"), "ab");

   Ok({"Snapshot", "Delete", "2"});
   EXPECT_NE(Record().find("unlink kovas://obj3"), std::string::npos);
   EXPECT_FALSE(std::filesystem::exists(Path("d0-000001.tqdk")));
   for (const char *gone : {"obj1", "obj3"}) {
      EXPECT_FALSE(std::filesystem::exists(store_ + "/" + gone)) << gone;
   }
   EXPECT_NE(ReadFile(Path("vm.tqsd")).find("snapshot.needConsolidate = \"TRUE\""),
             std::string::npos);
   EXPECT_EQ(Read(rp), "a");
}

/* An XVol volume whose running point keeps its URI is reverted by the
 * store.  The snapshot's disk names no parent object, so it is taken as
 * migrated and deleted and needs a native child of itself; a flat disk is
 * not a type the storage snapshots natively, so the disk library refuses
 * the child as invalid, the revert fails, and the VM and its files stay as
 * they were. */
TEST_F(ObjectStoreVmTest, AnXVolRevertTheStoreCannotDoChangesNothing)
{
   caps_ = "nativeRpUriConst";
   MakeVM("xvol");
   Ok({"Snapshot", "Take", "s1"});
   std::string rp = RunningPoint();
   EXPECT_NE(rp, "d0.tqdk");
   Write(rp, 'b');
   std::string cfg = ReadFile(vm_);
   std::string db = ReadFile(Path("vm.tqsd"));
   std::vector<std::string> before;
   for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
      before.push_back(e.path().filename().string());
   }
   Record();
   RunResult r = Run({"Snapshot", "Revert", "1"});
   EXPECT_NE(r.status, 0) << r.out;
   std::string asked = Record();
   EXPECT_NE(r.err.find("One of the parameters supplied is invalid"), std::string::npos) << r.err << "\nASKED:\n" << asked;
   EXPECT_NE(asked.find("isCapabilitySupportedByObjID nativeRpUriConst"), std::string::npos)
      << asked;
   EXPECT_EQ(ReadFile(vm_), cfg);
   EXPECT_EQ(ReadFile(Path("vm.tqsd")), db);
   std::vector<std::string> after;
   for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
      after.push_back(e.path().filename().string());
   }
   std::sort(before.begin(), before.end());
   std::sort(after.begin(), after.end());
   EXPECT_EQ(after, before);
   EXPECT_EQ(Read(rp), "b");
   EXPECT_EQ(Base(3), 'a');
}

/* A "dunfs" disk on an XVol volume is reverted by the store.  The first
 * revert finds a snapshot disk that names no parent object and gives it a
 * native child, which keeps the volume's URI while the snapshot's disk
 * takes the store's copy; the second reverts that running point in place
 * through a temporary snapshot, which goes again afterwards. */
TEST_F(ObjectStoreVmTest, AnXVolVolumeIsRevertedByTheStore)
{
   caps_ = "nativeRpUriConst";
   MakeVM("xvol", true);
   Ok({"Snapshot", "Take", "s1"});
   std::string redo = RunningPoint();
   EXPECT_NE(redo, "d0.tqdk");
   Write(redo, 'b');
   Record();

   Ok({"Snapshot", "Revert", "1"});
   std::string rp = RunningPoint();
   std::string asked = Record();
   EXPECT_NE(asked.find("snapshot xvol://obj1 -> xvol://obj2"), std::string::npos) << asked;
   EXPECT_NE(rp, "d0.tqdk");
   EXPECT_NE(rp, redo);
   EXPECT_FALSE(std::filesystem::exists(Path(redo)));
   EXPECT_NE(ReadFile(Path(rp)).find("DUNFS \"xvol://obj1\""), std::string::npos)
      << ReadFile(Path(rp));
   EXPECT_NE(ReadFile(Path("d0.tqdk")).find("DUNFS \"xvol://obj2\""), std::string::npos)
      << ReadFile(Path("d0.tqdk"));
   EXPECT_EQ(Read(rp), "a");
   EXPECT_EQ(Read("d0.tqdk"), "a");

   /* The running point writes straight into its volume. */
   std::string obj = ReadFile(store_ + "/obj1");
   memset(&obj[0], 'c', 128 * 512);
   dir_.Write("store/obj1", obj);
   EXPECT_EQ(Read(rp), "c");
   std::vector<std::string> files = Names(dir_.path());

   Ok({"Snapshot", "Revert", "1"});
   asked = Record();
   EXPECT_NE(asked.find("snapshot xvol://obj1 -> xvol://obj3"), std::string::npos) << asked;
   EXPECT_NE(asked.find("revertSnapshot xvol://obj1 xvol://obj2"), std::string::npos) << asked;
   EXPECT_NE(asked.find("unlink xvol://obj3"), std::string::npos) << asked;
   EXPECT_EQ(asked.find("unlink xvol://obj1"), std::string::npos) << asked;
   EXPECT_EQ(RunningPoint(), rp);
   EXPECT_EQ(Names(dir_.path()), files);
   EXPECT_EQ(Read(rp), "a");
   EXPECT_EQ(Read("d0.tqdk"), "a");
   std::vector<std::string> objects;
   for (const std::string &n : Names(store_)) {
      if (n[0] != '.') {
         objects.push_back(n);
      }
   }
   EXPECT_EQ(objects, (std::vector<std::string>{"obj1", "obj2"}));
}

}  // namespace

#endif
