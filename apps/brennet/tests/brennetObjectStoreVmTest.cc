// brennet's snapshot commands on a powered-off VM whose disk is a "dunfs"
// disk on an object of the test object store (a Kovas object), the store
// loaded into brennet.  The store makes native snapshots (the running point
// keeps its object, each snapshot gets the store's copy, derived from it);
// deleting a snapshot consolidates the disks afterwards, so a snapshot
// whose links are the store's own objects is merged by the store, and a
// redo log over an object is combined into it.  After each step: what the
// store was asked to change, the disks' files and objects, and the bytes
// every link reads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brennetRun.h"
#include "testsupport/testFiles.h"

#ifdef TEST_STORE_PATH

namespace {

using brennettest::Result;

const char kSparseData[] = NORVANE_TEST_DATA "/../../tolvik/tests/sparseData.py";

class BrennetObjectStoreVm : public brennettest::World {
protected:
   void SetUp() override
   {
      World::SetUp();
      ASSERT_EQ(mkdir(Path("work/vm").c_str(), 0700), 0);
      ASSERT_EQ(mkdir(Path("store").c_str(), 0700), 0);
      Fill('a');
      testsupport::WriteAll(Vm("d0.tqdk"),
                            "# Disk DescriptorFile\nversion=1\nCID=0000000a\n"
                            "parentCID=ffffffff\ncreateType=\"dunfs\"\n\n# Extent description\n"
                            "RW 2048 DUNFS \"kovas://obj1\" 0\n\n# The Disk Data Base \n#DDB\n\n"
                            "ddb.adapterType = \"lsilogic\"\nddb.encoding = \"UTF-8\"\n");
      testsupport::WriteAll(Vm("vm.tqx"),
                            ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                            "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                            "scsi0.present = \"TRUE\"\n"
                            "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n");
   }

   std::string Vm(const std::string &name) const { return Path("work/vm/" + name); }

   /* brennet with the store loaded: native snapshots allowed and possible,
    * the running point keeping its object's URI. */
   Result Brennet(const std::vector<std::string> &args)
   {
      const char *was = getenv("ASAN_OPTIONS");
      std::string asan = was != nullptr ? was : "";
      /* A sanitized brennet refuses a preloaded library ahead of its
       * runtime; the store is built with the same runtime. */
      setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(),
             1);
      setenv("LD_PRELOAD", TEST_STORE_PATH, 1);
      setenv("NORVANE_TEST_STORE", Path("store").c_str(), 1);
      setenv("NORVANE_TEST_STORE_CAPS", "nativeRpUriConst,allowNativeChild,nativePossible", 1);
      setenv("NORVANE_TEST_STORE_DERIVED", "1", 1);
      Result r = Run(args);
      unsetenv("LD_PRELOAD");
      unsetenv("NORVANE_TEST_STORE");
      unsetenv("NORVANE_TEST_STORE_CAPS");
      unsetenv("NORVANE_TEST_STORE_DERIVED");
      if (was != nullptr) {
         setenv("ASAN_OPTIONS", asan.c_str(), 1);
      } else {
         unsetenv("ASAN_OPTIONS");
      }
      return r;
   }
   void Ok(const std::vector<std::string> &args)
   {
      Result r = Brennet(args);
      ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
   }

   /* The store's changes since the last call, "; " between them; the
    * capabilities asked for in questions. */
   std::string Changes(std::string *questions = nullptr)
   {
      std::string all = testsupport::ReadAll(Path("store/.record"));
      std::istringstream in(all.substr(seen_));
      seen_ = all.size();
      std::string out, line;
      while (std::getline(in, line)) {
         std::string verb = line.substr(0, line.find(' '));
         if (verb == "isCapabilitySupportedByObjID" && questions != nullptr) {
            *questions += (questions->empty() ? "" : " ") + line.substr(verb.size() + 1);
         }
         for (const char *v : {"create", "snapshot", "prepareSnapshot", "revertSnapshot", "clone",
                               "unlink", "setExtParams"}) {
            if (verb == v) {
               out += (out.empty() ? "" : "; ") + line;
            }
         }
      }
      return out;
   }

   /* The running point writes straight into its object. */
   void Fill(char c)
   {
      std::string obj = testsupport::Exists(Path("store/obj1"))
                           ? testsupport::ReadAll(Path("store/obj1"))
                           : std::string(2048 * 512, '\0');
      memset(&obj[0], c, 128 * 512);
      testsupport::WriteAll(Path("store/obj1"), obj);
   }

   std::string Python(const std::string &args)
   {
      std::string command = "NORVANE_TEST_STORE=" + Path("store") + " " PYTHON3_PATH " " +
                            kSparseData + " " + args + " 2>&1";
      FILE *p = popen(command.c_str(), "r");
      std::string out;
      char buf[256];
      while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
         out += buf;
      }
      EXPECT_EQ(p != nullptr ? pclose(p) : -1, 0) << command << "\n" << out;
      return out.substr(0, out.find('\n'));
   }
   /* The fill of grain 0 as the link's chain reads it. */
   std::string Read(const std::string &disk) { return Python("read " + Vm(disk) + " 0"); }
   /* Grain 0 of a sparse link itself filled. */
   void Write(const std::string &disk, char fill)
   {
      Python("write " + Vm(disk) + " 0 " + std::string(1, fill));
   }

   std::string RunningPoint() const
   {
      std::smatch m;
      std::string cfg = testsupport::ReadAll(Vm("vm.tqx"));
      return std::regex_search(cfg, m, std::regex("scsi0:0.fileName = \"([^\"]*)\""))
                ? m[1].str()
                : "";
   }
   /* A link's extent, and its parent: "kovas://obj2", "<- d0.tqdk"
    * (native) or "< d0.tqdk" (redo log). */
   std::string Link(const std::string &disk) const
   {
      std::string d = testsupport::ReadAll(Vm(disk));
      std::smatch m;
      std::string out = std::regex_search(d, m, std::regex("RW \\d+ (\\w+) \"([^\"]*)\""))
                           ? (m[1].str() == "SPARSE" ? "sparse" : m[2].str())
                           : "?";
      if (std::regex_search(d, m, std::regex("ddb.nativeParentHint = \"([^\"]*)\""))) {
         out += " <- " + m[1].str();
      }
      if (std::regex_search(d, m, std::regex("parentFileNameHint=\"([^\"]*)\""))) {
         out += " < " + m[1].str();
      }
      return out;
   }
   /* The disks and the store's objects, one line. */
   std::string Disks() const
   {
      std::string out;
      for (const std::string &n : testsupport::List(Path("work/vm"))) {
         if (n.size() > 5 && n.compare(n.size() - 5, 5, ".tqdk") == 0) {
            out += n + ": " + Link(n) + "; ";
         }
      }
      out += "objects:";
      for (const std::string &n : testsupport::List(Path("store"))) {
         if (n[0] != '.') {
            out += " " + n;
         }
      }
      return out;
   }
   /* Each snapshot's disk, in database order. */
   std::string SnapshotDisks() const
   {
      std::string db = testsupport::ReadAll(Vm("vm.tqsd"));
      std::string out;
      std::regex re("snapshot\\d+\\.disk0\\.fileName = \"([^\"]*)\"");
      for (std::sregex_iterator i(db.begin(), db.end(), re), e; i != e; ++i) {
         out += (out.empty() ? "" : " ") + (*i)[1].str();
      }
      return out + (db.find("snapshot.needConsolidate = \"TRUE\"") != std::string::npos
                       ? " (to consolidate)"
                       : "");
   }
   bool Logged(const std::string &text) const
   {
      return testsupport::ReadAll(LogPath()).find(text) != std::string::npos;
   }

   size_t seen_ = 0;
};

/* Two native snapshots, a revert to the first and the second deleted: the
 * store snapshots the running point's object twice, the revert gives the
 * first snapshot a redo log (the object's disk has no unique id to revert
 * in place) and lets the running point's object go, and the deleted
 * snapshot's object goes with its disk, nothing left to combine. */
TEST_F(BrennetObjectStoreVm, TakeRevertAndDeleteOnKovasObjects)
{
   std::string asked;
   Ok({"snapshot", "vm/vm.tqx", "s1"});
   EXPECT_EQ(Changes(&asked), "snapshot kovas://obj1 -> kovas://obj2");
   EXPECT_NE(asked.find("nativePossible"), std::string::npos) << asked;
   EXPECT_EQ(RunningPoint(), "d0-000001.tqdk");
   EXPECT_EQ(Disks(),
             "d0-000001.tqdk: kovas://obj1 <- d0.tqdk; d0.tqdk: kovas://obj2; objects: obj1 obj2");
   EXPECT_EQ(SnapshotDisks(), "d0.tqdk");
   EXPECT_EQ(Read("d0-000001.tqdk") + Read("d0.tqdk"), "aa");
   Fill('b');
   EXPECT_EQ(Read("d0-000001.tqdk") + Read("d0.tqdk"), "ba");

   Ok({"snapshot", "vm/vm.tqx", "s2"});
   EXPECT_EQ(Changes(), "snapshot kovas://obj1 -> kovas://obj3");
   EXPECT_EQ(RunningPoint(), "d0-000002.tqdk");
   EXPECT_EQ(Disks(),
             "d0-000001.tqdk: kovas://obj3 <- d0.tqdk; d0-000002.tqdk: kovas://obj1 <- "
             "d0-000001.tqdk; d0.tqdk: kovas://obj2; objects: obj1 obj2 obj3");
   EXPECT_EQ(SnapshotDisks(), "d0.tqdk d0-000001.tqdk");
   Fill('c');
   EXPECT_EQ(Read("d0-000002.tqdk") + Read("d0-000001.tqdk") + Read("d0.tqdk"), "cba");

   asked.clear();
   Ok({"revertToSnapshot", "vm/vm.tqx", "s1"});
   EXPECT_EQ(Changes(&asked), "unlink kovas://obj1");
   EXPECT_NE(asked.find("nativeRpUriConst"), std::string::npos) << asked;
   EXPECT_EQ(RunningPoint(), "d0-000003.tqdk");
   EXPECT_EQ(Disks(),
             "d0-000001.tqdk: kovas://obj3 <- d0.tqdk; d0-000003.tqdk: sparse < d0.tqdk; "
             "d0.tqdk: kovas://obj2; objects: obj2 obj3");
   EXPECT_EQ(Read("d0-000003.tqdk") + Read("d0-000001.tqdk") + Read("d0.tqdk"), "aba");
   Write("d0-000003.tqdk", 'd');

   Ok({"deleteSnapshot", "vm/vm.tqx", "s2"});
   EXPECT_EQ(Changes(), "unlink kovas://obj3");
   EXPECT_EQ(RunningPoint(), "d0-000003.tqdk");
   EXPECT_EQ(Disks(), "d0-000003.tqdk: sparse < d0.tqdk; d0.tqdk: kovas://obj2; objects: obj2");
   EXPECT_EQ(SnapshotDisks(), "d0.tqdk");
   EXPECT_EQ(Read("d0-000003.tqdk") + Read("d0.tqdk"), "da");
   Result r = Brennet({"listSnapshots", "vm/vm.tqx"});
   EXPECT_EQ(r.out, "Total snapshots: 1\ns1\n");
}

/* Deleting the first of two native snapshots leaves its object below the
 * second's in one native chain: the chain is the store's to merge, so the
 * consolidation combines no bytes, and the second snapshot's link takes
 * the first's file name while the first's object goes. */
TEST_F(BrennetObjectStoreVm, ANativeChainLeftByADeleteIsTheStoresToMerge)
{
   Ok({"snapshot", "vm/vm.tqx", "s1"});
   Fill('b');
   Ok({"snapshot", "vm/vm.tqx", "s2"});
   Fill('c');
   Changes();
   Ok({"deleteSnapshot", "vm/vm.tqx", "s1"});
   EXPECT_TRUE(Logged("SnapshotKovasSplitDiskChain: Obtain a full native diskChain from " +
                      Vm("d0-000001.tqdk") + " to " + Vm("d0.tqdk")));
   EXPECT_EQ(Changes(), "unlink kovas://obj2");
   EXPECT_EQ(RunningPoint(), "d0-000002.tqdk");
   EXPECT_EQ(Disks(), "d0-000002.tqdk: kovas://obj1 <- d0.tqdk; d0.tqdk: kovas://obj3; "
                      "objects: obj1 obj3");
   EXPECT_EQ(SnapshotDisks(), "d0.tqdk");
   EXPECT_EQ(Read("d0-000002.tqdk") + Read("d0.tqdk"), "cb");
   Result r = Brennet({"listSnapshots", "vm/vm.tqx"});
   EXPECT_EQ(r.out, "Total snapshots: 1\ns2\n");
}

/* A redo log between a native snapshot's object and the running point,
 * its snapshot deleted: the chain stops at the object's link, and the redo
 * log's bytes are combined into the object, whose link keeps its name. */
TEST_F(BrennetObjectStoreVm, ARedoLogOverAnObjectIsCombinedIntoIt)
{
   Ok({"snapshot", "vm/vm.tqx", "s1"});
   Ok({"revertToSnapshot", "vm/vm.tqx", "s1"});
   std::string redo = RunningPoint();
   EXPECT_EQ(Link(redo), "sparse < d0.tqdk");
   Write(redo, 'd');
   Ok({"snapshot", "vm/vm.tqx", "s2"});
   std::string rp = RunningPoint();
   EXPECT_EQ(Link(rp), "sparse < " + redo);
   Write(rp, 'e');
   EXPECT_EQ(Read(rp) + Read(redo) + Read("d0.tqdk"), "eda");
   Changes();

   Ok({"deleteSnapshot", "vm/vm.tqx", "s1"});
   EXPECT_TRUE(Logged("preferredChainPtr->bottom set to " + Vm(redo) +
                      " disk path, preferredChainPtr->top set to " + Vm("d0.tqdk")));
   EXPECT_EQ(Changes(), "");
   EXPECT_EQ(RunningPoint(), rp);
   EXPECT_EQ(Disks(), rp + ": sparse < d0.tqdk; d0.tqdk: kovas://obj2; objects: obj2");
   EXPECT_EQ(SnapshotDisks(), "d0.tqdk");
   EXPECT_EQ(Read(rp) + Read("d0.tqdk"), "ed");
   EXPECT_EQ(testsupport::ReadAll(Path("store/obj2"))[0], 'd');
}

}  // namespace

#endif
