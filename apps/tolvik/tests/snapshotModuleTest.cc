/*
 * tolvik's Snapshot module on powered-off and suspended VMs whose disks
 * "tolvik Disk Create" made and a Python writer gave data between the
 * takes: the listing in every format, a revert's configuration, files and
 * disk bytes, a delete, the refusals (files unchanged), the memory state
 * of a suspended snapshot with Power Stop, and a snapshot's configuration
 * opened as a read-only handle.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot/snapshot.h"
#include "tolvik/dispatch.h"
#include "tolvikTestUtil.h"
#include "zestroCpp/ZestroBinding.h"

namespace Snapshot {
const Argument *ModuleRow();
}

namespace {

using tolvikTest::ReadFile;
using tolvikTest::RunProgram;
using tolvikTest::RunResult;

const char kSparseData[] = NORVANE_TEST_DATA "/tests/sparseData.py";

/* The value of key in a configuration text ("<absent>" without one). */
std::string Key(const std::string &text, const std::string &key)
{
   std::smatch m;
   std::regex re("(^|\n)" + key + " = \"([^\"]*)\"");
   return std::regex_search(text, m, re) ? m[2].str() : "<absent>";
}

/* The dictionary's text of key ("" when unset). */
std::string Get(Dictionary *dict, const char *key)
{
   char *text = Dictionary_GetString(dict, "", "%s", key);
   std::string out = text != nullptr ? text : "";
   free(text);
   return out;
}

/* text with key set to value (appended when absent). */
std::string WithKey(std::string text, const std::string &key, const std::string &value)
{
   std::regex re("(^|\n)" + key + " = \"[^\"]*\"");
   std::string line = key + " = \"" + value + "\"";
   if (std::regex_search(text, re)) {
      return std::regex_replace(text, re, "$1" + line);
   }
   return text + line + "\n";
}

class SnapshotModuleTest : public tolvikTest::BuiltProgramTest {
protected:
   std::string Path(const std::string &name) const { return dir_.path() + "/" + name; }

   void CreateDisk(const std::string &name)
   {
      RunResult r = Tolvik({"Disk", "Create", "-a", "lsilogic", "-s", "1MB", "-f", Path(name),
                            "-t", "0"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
   }

   /* One grain of fill written into the link itself / read through its chain. */
   void Write(const std::string &disk, int grain, char fill)
   {
      RunResult r = RunProgram(PYTHON3_PATH, {kSparseData, "write", Path(disk),
                                              std::to_string(grain), std::string(1, fill)});
      ASSERT_EQ(r.status, 0) << r.err;
   }
   std::string Read(const std::string &disk, int grain)
   {
      RunResult r = RunProgram(PYTHON3_PATH, {kSparseData, "read", Path(disk),
                                              std::to_string(grain)});
      EXPECT_EQ(r.status, 0) << r.err;
      return r.out.substr(0, r.out.find('\n'));
   }

   /* Two disks with data, NVRAM, and the keys a revert keeps. */
   void MakeVM(const std::string &extra = "")
   {
      CreateDisk("d0.tqdk");
      CreateDisk("d1.tqdk");
      Write("d0.tqdk", 0, 'a');
      Write("d1.tqdk", 1, 'p');
      dir_.Write("vm.nvram", "N1");
      vm_ = dir_.Write("vm.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                 "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                                 "memsize = \"256\"\nnvram = \"vm.nvram\"\n"
                                 "fileSearchPath = \".\"\n"
                                 "scsi0.present = \"TRUE\"\n"
                                 "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"d0.tqdk\"\n"
                                 "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"d1.tqdk\"\n" +
                                    extra);
   }

   RunResult Run(std::vector<std::string> args)
   {
      args.insert(args.begin(), vm_);
      return Tolvik(args);
   }
   void Ok(const std::vector<std::string> &args)
   {
      RunResult r = Run(args);
      ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
   }
   std::string Cfg() const { return ReadFile(vm_); }
   void SetCfg(const std::string &key, const std::string &value)
   {
      dir_.Write("vm.tqx", WithKey(Cfg(), key, value));
   }

   /* The query parsed back, as canonical JSON. */
   std::string Query(const std::string &format)
   {
      RunResult r = Run({"Snapshot", "query", "-f", format});
      EXPECT_EQ(r.status, 0) << r.err;
      return ParseBack(format, r.out);
   }

   /* Every file of the VM directory with its bytes. */
   std::map<std::string, std::string> Files() const
   {
      std::map<std::string, std::string> out;
      DIR *d = opendir(dir_.path().c_str());
      while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
         std::string name = e->d_name;
         if (name != "." && name != ".." && name != "printed.json" &&
             name.find("printed.") != 0) {
            out[name] = ReadFile(Path(name));
         }
      }
      if (d != nullptr) {
         closedir(d);
      }
      return out;
   }
   std::set<std::string> Names() const
   {
      std::set<std::string> out;
      for (const auto &[name, bytes] : Files()) {
         out.insert(name);
      }
      return out;
   }

   /* The parent hint of a link's embedded descriptor. */
   std::string ParentOf(const std::string &disk) const
   {
      std::smatch m;
      std::string text = ReadFile(Path(disk)).substr(0, 16384);
      std::regex re("parentFileNameHint=\"([^\"]*)\"");
      return std::regex_search(text, m, re) ? m[1].str() : "<none>";
   }

   std::string vm_;
};

TEST_F(SnapshotModuleTest, HelpListsTheCommandsInTableOrder)
{
   RunResult r = Tolvik({"Snapshot", "--help"});
   EXPECT_EQ(r.status, 0);
   std::string help = r.out + r.err;
   size_t at = 0;
   for (const char *command : {"\tquery\n", "\tClone\n", "\tDelete\n", "\tTake\n", "\tRevert\n"}) {
      size_t found = help.find(command, at);
      ASSERT_NE(found, std::string::npos) << command << help;
      at = found;
   }
   EXPECT_NE(help.find("deleted snapshot\u2019s parent"), std::string::npos);
}

TEST_F(SnapshotModuleTest, TakeQueryRevertDelete)
{
   MakeVM();
   EXPECT_EQ(Query("json"), R"({"currentUID": 0, "helperUID": 0, "snapshots": []})" "\n");

   Ok({"Snapshot", "Take", "s1"});
   SetCfg("memsize", "512");
   Write("d0-000001.tqdk", 0, 'b');
   dir_.Write("vm.nvram", "N2");
   /* --native asks for the default native type: plain files take as usual. */
   Ok({"Snapshot", "Take", "-n", "-d", "second", "s2"});
   SetCfg("memsize", "1024");
   SetCfg("displayName", "renamed");
   SetCfg("fileSearchPath", "./sub");
   SetCfg("workingDir", dir_.path());
   SetCfg("templateVM", "TRUE");
   Write("d0-000002.tqdk", 0, 'c');
   Write("d1-000002.tqdk", 1, 'q');
   dir_.Write("vm.nvram", "N3");

   const std::string listed =
      R"({"currentUID": 2, "helperUID": 0, "snapshots": [)"
      R"({"displayName": "s1", "parentUID": 0, "uid": 1}, )"
      R"({"displayName": "s2", "parentUID": 1, "uid": 2}]})" "\n";
   for (const char *format : {"json", "yaml", "toml"}) {
      EXPECT_EQ(Query(format), listed) << format;
   }

   std::set<std::string> before = Names();
   RunResult revert = Run({"Snapshot", "Revert", "--native", "1"});
   ASSERT_EQ(revert.status, 0) << revert.out << revert.err;

   std::string cfg = Cfg();
   EXPECT_EQ(Key(cfg, "memsize"), "256");
   EXPECT_EQ(Key(cfg, "displayName"), "renamed");
   /* The working directory, an existing one, is searched first. */
   EXPECT_EQ(Key(cfg, "fileSearchPath"), dir_.path() + ";./sub");
   EXPECT_EQ(Key(cfg, "workingDir"), dir_.path());
   EXPECT_EQ(Key(cfg, "nvram"), "vm.nvram");
   EXPECT_EQ(Key(cfg, "templateVM"), "TRUE");
   EXPECT_EQ(ReadFile(Path("vm.nvram")), "N1");

   /* Each disk a fresh child of s1's, reading s1's bytes. */
   const std::pair<const char *, const char *> disks[] = {{"scsi0:0", "d0"}, {"scsi0:1", "d1"}};
   std::set<std::string> after = Names();
   for (const auto &[label, base] : disks) {
      std::string file = Key(cfg, std::string(label) + ".fileName");
      SCOPED_TRACE(file);
      EXPECT_EQ(before.count(file), 0u);
      EXPECT_EQ(ParentOf(file), std::string(base) + ".tqdk");
      /* The abandoned running point is gone, s2's disk stays. */
      EXPECT_EQ(after.count(std::string(base) + "-000002.tqdk"), 0u);
      EXPECT_EQ(after.count(std::string(base) + "-000001.tqdk"), 1u);
   }
   EXPECT_EQ(Read(Key(cfg, "scsi0:0.fileName"), 0), "a");
   EXPECT_EQ(Read(Key(cfg, "scsi0:1.fileName"), 1), "p");
   EXPECT_EQ(Read("d0-000001.tqdk", 0), "b");

   /* Nothing but the two children came, nothing but the two deltas went. */
   std::set<std::string> expected = before;
   expected.erase("d0-000002.tqdk");
   expected.erase("d1-000002.tqdk");
   expected.insert(Key(cfg, "scsi0:0.fileName"));
   expected.insert(Key(cfg, "scsi0:1.fileName"));
   EXPECT_EQ(after, expected);

   EXPECT_EQ(Query("json"),
             R"({"currentUID": 1, "helperUID": 0, "snapshots": [)"
             R"({"displayName": "s1", "parentUID": 0, "uid": 1}, )"
             R"({"displayName": "s2", "parentUID": 1, "uid": 2}]})" "\n");

   /* A template's snapshots are kept. */
   SetCfg("templateVM", "FALSE");
   Ok({"Snapshot", "Delete", "2"});
   EXPECT_FALSE(Names().count("vm-Snapshot2.tqsn"));
   EXPECT_FALSE(Names().count("d0-000001.tqdk"));
   EXPECT_EQ(Query("yaml"), R"({"currentUID": 1, "helperUID": 0, "snapshots": [)"
                            R"({"displayName": "s1", "parentUID": 0, "uid": 1}]})" "\n");
   EXPECT_EQ(Read(Key(Cfg(), "scsi0:0.fileName"), 0), "a");
}

TEST_F(SnapshotModuleTest, RevertDeletesTheNvramTheSnapshotHasNone)
{
   MakeVM();
   unlink(Path("vm.nvram").c_str());
   Ok({"Snapshot", "Take", "s1"});
   dir_.Write("vm.nvram", "later");
   Ok({"Snapshot", "Revert", "1"});
   EXPECT_FALSE(Names().count("vm.nvram"));
   EXPECT_EQ(Key(Cfg(), "nvram"), "vm.nvram");
}

TEST_F(SnapshotModuleTest, DisksListedInAnotherOrderEachGetTheirOwnFile)
{
   MakeVM();
   Ok({"Snapshot", "Take", "s1"});
   /* The node lists scsi0:1 first. */
   std::string db = ReadFile(Path("vm.tqsd"));
   db = std::regex_replace(db, std::regex("snapshot0\\.disk0\\."), "snapshot0.diskX.");
   db = std::regex_replace(db, std::regex("snapshot0\\.disk1\\."), "snapshot0.disk0.");
   db = std::regex_replace(db, std::regex("snapshot0\\.diskX\\."), "snapshot0.disk1.");
   dir_.Write("vm.tqsd", db);
   ASSERT_EQ(Key(db, "snapshot0.disk0.node"), "scsi0:1");

   Ok({"Snapshot", "Revert", "1"});
   EXPECT_EQ(ParentOf(Key(Cfg(), "scsi0:0.fileName")), "d0.tqdk");
   EXPECT_EQ(ParentOf(Key(Cfg(), "scsi0:1.fileName")), "d1.tqdk");
   EXPECT_EQ(Read(Key(Cfg(), "scsi0:0.fileName"), 0), "a");

   /* The snapshot's configuration as a handle names the same files. */
   std::shared_ptr<NRVManage::Op> init = NRVManage::NewOp();
   ZestroCpp::OfflineHolder offline;
   ZestroCpp::Init(offline, init, vm_, false, false, nullptr, nullptr, nullptr);
   ZestroCpp::WaitForOp(init);
   ZestroCpp::OfflineHolder snap;
   ZestroCpp::SelectSnapshot(snap, offline, 1);
   ASSERT_NE(snap, nullptr);
   Dictionary *dict = ZestroCpp::CopyDict(snap);
   EXPECT_EQ(Get(dict, "scsi0:0.fileName"), "d0.tqdk");
   EXPECT_EQ(Get(dict, "scsi0:1.fileName"), "d1.tqdk");
   Dictionary_Free(dict);
}

TEST_F(SnapshotModuleTest, RefusalsLeaveEveryFileAsItWas)
{
   struct Case {
      const char *name;
      std::vector<std::string> args;
      const char *damage;   /* what happens to the state file first */
      const char *message;
   } cases[] = {
      {"unknown uid", {"Snapshot", "Revert", "9"}, "",
       "An error occurred while reverting to a snapshot: The specified snapshot does not "
       "exist."},
      {"negative uid", {"Snapshot", "Revert", "-1"}, "",
       "An error occurred while reverting to a snapshot: One of the parameters is invalid."},
      {"missing state file", {"Snapshot", "Revert", "1"}, "missing",
       "An error occurred while reverting to a snapshot: A required file was not found."},
      {"damaged state file", {"Snapshot", "Revert", "1"}, "damaged",
       "An error occurred while reverting to a snapshot: Unable to open the snapshot file."},
      {"memory offline", {"Snapshot", "Take", "--memory", "m"}, "",
       "An error occurred while taking a snapshot: One of the parameters is invalid."},
      {"unknown delete", {"Snapshot", "Delete", "7"}, "",
       "An error occurred while deleting a snapshot: The specified snapshot does not exist."},
      {"negative delete", {"Snapshot", "Delete", "-1"}, "",
       "An error occurred while deleting a snapshot: One of the parameters is invalid."},
      {"clone into a missing directory", {"Snapshot", "Clone", "1", "/nowhere/c.tqx", "c"}, "",
       "An error occurred while cloning: Could not find the file."},
      {"clone over the VM itself", {"Snapshot", "Clone", "1", "@vm.tqx", "c"}, "",
       "An error occurred while cloning: A file with that name already exists."},
      {"clone of an unknown uid", {"Snapshot", "Clone", "9", "@c.tqx", "c"}, "",
       "An error occurred while cloning: The specified snapshot does not exist."},
      {"linked clone of the running state", {"Snapshot", "Clone", "-l", "0", "@c.tqx", "c"}, "",
       "An error occurred while cloning: One of the parameters is invalid."},
      {"full clone told to overwrite a fresh target",
       {"Snapshot", "Clone", "-o", "1", "@c.tqx", "c"}, "",
       "An error occurred while cloning: Only a linked clone can overwrite an existing target."},
      {"full clone told to overwrite the VM itself",
       {"Snapshot", "Clone", "-o", "0", "@vm.tqx", "c"}, "",
       "An error occurred while cloning: Only a linked clone can overwrite an existing target."},
   };
   MakeVM();
   Ok({"Snapshot", "Take", "s1"});
   SetCfg("memsize", "512");
   Write("d0-000001.tqdk", 0, 'b');
   std::string state = ReadFile(Path("vm-Snapshot1.tqsn"));
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      dir_.Write("vm-Snapshot1.tqsn", state);
      if (std::string(c.damage) == "missing") {
         unlink(Path("vm-Snapshot1.tqsn").c_str());
      } else if (std::string(c.damage) == "damaged") {
         dir_.Write("vm-Snapshot1.tqsn", state.substr(0, 40) + std::string(200, 'x'));
      }
      std::map<std::string, std::string> before = Files();
      std::vector<std::string> args = c.args;
      for (std::string &a : args) {
         /* "@name": a file of the VM's directory. */
         if (a[0] == '@') {
            a = Path(a.substr(1));
         }
      }
      RunResult r = Run(args);
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(Files(), before);
   }

   /* Both native bits at once is no revert mode. */
   dir_.Write("vm-Snapshot1.tqsn", state);
   std::map<std::string, std::string> before = Files();
   int32_t type = -1;
   EXPECT_EQ(Snapshot_Revert(vm_.c_str(), nullptr, nullptr, 1,
                             SNAPSHOT_REVERT_NATIVE_REQUIRED | SNAPSHOT_REVERT_NATIVE_PREFERRED,
                             nullptr, nullptr, &type, nullptr)
                .code,
             (uint32_t)SNAPSHOT_INVAL);
   EXPECT_EQ(Files(), before);
}

/* A disk whose file carries a Parallels header of a layout the library does
 * not read: a take names the file and why, and writes nothing. */
TEST_F(SnapshotModuleTest, ATakeOverADiskWithARefusedHeaderNamesItsCauseAndWritesNothing)
{
   std::string image(4096 * 512, '\0');
   image.replace(0, 16, "WithouFreSpacExt");
   image[20] = 16;                    /* heads */
   image[28] = 0, image[29] = 8;      /* 2048 sectors per cluster */
   image[32] = 64;                    /* table entries */
   image[38] = 2;                     /* 131072 sectors */
   dir_.Write("other.hdd", image);
   vm_ = dir_.Write("vm.tqx", ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                              "virtualHW.version = \"21\"\ndisplayName = \"vm\"\n"
                              "memsize = \"256\"\nscsi0.present = \"TRUE\"\n"
                              "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"other.hdd\"\n");
   std::map<std::string, std::string> before = Files();
   RunResult r = Run({"Snapshot", "Take", "s1"});
   EXPECT_EQ(r.status, 255);
   EXPECT_NE(r.err.find("An error occurred while taking a snapshot"), std::string::npos) << r.err;
   EXPECT_NE(r.err.find(Path("other.hdd") + ": Parallels header, block table not in sectors"),
             std::string::npos)
      << r.err;
   /* The locked read of the snapshot database leaves the empty database it
    * made; nothing else is written. */
   std::map<std::string, std::string> after = Files();
   if (before.count("vm.tqsd") == 0 && after.count("vm.tqsd") == 1) {
      EXPECT_EQ(after["vm.tqsd"], "");
      after.erase("vm.tqsd");
   }
   EXPECT_EQ(after, before);
}

/* Full and linked clones of a snapshot: each opens as a VM of its own and
 * reads the snapshot's bytes; the linked one runs on children of the
 * snapshot's disks, and the source's database lists it. */
TEST_F(SnapshotModuleTest, FullAndLinkedClonesOfASnapshot)
{
   MakeVM();
   Ok({"Snapshot", "Take", "s1"});
   Write("d0-000001.tqdk", 0, 'b');
   dir_.Write("vm.nvram", "N2");
   ASSERT_EQ(mkdir(Path("full").c_str(), 0700), 0);
   ASSERT_EQ(mkdir(Path("linked").c_str(), 0700), 0);

   RunResult full = Run({"Snapshot", "Clone", "1", Path("full/f.tqx"), "the copy"});
   ASSERT_EQ(full.status, 0) << full.out << full.err;
   std::string cfg = ReadFile(Path("full/f.tqx"));
   EXPECT_EQ(Key(cfg, "displayName"), "the copy");
   EXPECT_EQ(Key(cfg, "scsi0:0.fileName"), "d0-cl1.tqdk");
   EXPECT_EQ(ParentOf("full/d0-cl1.tqdk"), "<none>");
   EXPECT_EQ(Read("full/d0-cl1.tqdk", 0), "a");
   EXPECT_EQ(Read("full/d1-cl1.tqdk", 1), "p");
   EXPECT_EQ(ReadFile(Path("full/f.nvram")), "N1");
   RunResult query = Tolvik({Path("full/f.tqx"), "Snapshot", "query", "-f", "json"});
   ASSERT_EQ(query.status, 0) << query.err;
   EXPECT_EQ(ParseBack("json", query.out),
             R"({"currentUID": 0, "helperUID": 0, "snapshots": []})" "\n");

   RunResult linked = Run({"Snapshot", "Clone", "--linked", "1", Path("linked/l.tqx"), "l"});
   ASSERT_EQ(linked.status, 0) << linked.out << linked.err;
   cfg = ReadFile(Path("linked/l.tqx"));
   EXPECT_EQ(Key(cfg, "scsi0:0.fileName"), "d0-cl1.tqdk");
   EXPECT_EQ(ParentOf("linked/d0-cl1.tqdk"), Path("d0.tqdk"));
   EXPECT_EQ(ParentOf("linked/d1-cl1.tqdk"), Path("d1.tqdk"));
   EXPECT_EQ(Read("linked/d0-cl1.tqdk", 0), "a");
   EXPECT_EQ(Key(ReadFile(Path("vm.tqsd")), "snapshot0.clone0"), Path("linked/l.tqx"));
   EXPECT_EQ(Key(ReadFile(Path("linked/l.tqsd")), "cloneOf0"), vm_);
   query = Tolvik({Path("linked/l.tqx"), "Snapshot", "query", "-f", "json"});
   ASSERT_EQ(query.status, 0) << query.err;
   EXPECT_EQ(ParseBack("json", query.out),
             R"({"currentUID": 0, "helperUID": 0, "snapshots": []})" "\n");

   /* A second clone to the same path is refused without --overwrite, and
    * leaves every file as it was; with it, the linked clone is made anew. */
   std::map<std::string, std::string> before = Files();
   std::string linkedCfg = ReadFile(Path("linked/l.tqx"));
   RunResult again = Run({"Snapshot", "Clone", "-l", "1", Path("linked/l.tqx"), "l"});
   EXPECT_EQ(again.status, 255);
   EXPECT_NE(again.err.find("An error occurred while cloning: A file with that name already "
                            "exists."),
             std::string::npos)
      << again.err;
   EXPECT_EQ(Files(), before);
   EXPECT_EQ(ReadFile(Path("linked/l.tqx")), linkedCfg);
   Ok({"Snapshot", "Clone", "-l", "-o", "1", Path("linked/l.tqx"), "l"});
   EXPECT_EQ(Read(Key(ReadFile(Path("linked/l.tqx")), "scsi0:0.fileName").insert(0, "linked/"),
                  0),
             "a");
}

/* A take or clone whose failure text does not say why keeps that text and
 * names the cause on one more line: the missing file, or a disk whose
 * sparse header states a capacity no repair can help.  Nothing changes. */
TEST_F(SnapshotModuleTest, FailuresNameTheirCause)
{
   MakeVM();
   ASSERT_EQ(Run({"Snapshot", "Take", "s1"}).status, 0);
   std::string d1 = ReadFile(Path("d1.tqdk"));
   std::string child = ReadFile(Path("d0-000001.tqdk"));
   ASSERT_GT(child.size(), 20u);
   std::string huge = child;
   huge.replace(12, 8, std::string("\0\0\0\0\x01\0\0\0", 8));   // 2^32 sectors
   enum Change { kNothing, kHugeCapacity, kRemoveDisk };
   struct Case {
      std::vector<std::string> args;
      Change change;
      std::string text, cause;
   } cases[] = {
      {{"Snapshot", "Clone", "1", "/nowhere/c.tqx", "c"}, kNothing,
       "An error occurred while cloning: Could not find the file.", "/nowhere: not found"},
      {{"Snapshot", "Take", "s2"}, kHugeCapacity,
       "An error occurred while taking a snapshot: The specified virtual disk needs repair.",
       Path("d0-000001.tqdk") + ": sparse header capacity of 4294967296 sectors above the "
                                "format's limit of 4294967295 sectors (no repair can change it)"},
      {{"Snapshot", "Take", "s2"}, kRemoveDisk,
       "An error occurred while taking a snapshot: The system cannot find the file specified.",
       Path("d1-000001.tqdk") + ": not found"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.cause);
      if (c.change == kHugeCapacity) {
         dir_.Write("d0-000001.tqdk", huge);
      } else if (c.change == kRemoveDisk) {
         dir_.Write("d0-000001.tqdk", child);
         ASSERT_EQ(unlink(Path("d1-000001.tqdk").c_str()), 0);
      }
      std::map<std::string, std::string> before = Files();
      RunResult r = Run(c.args);
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
      size_t last = r.err.rfind('\n', r.err.size() - 2);
      ASSERT_NE(last, std::string::npos) << r.err;
      EXPECT_EQ(r.err.substr(last + 1), c.cause + "\n") << r.err;
      EXPECT_EQ(Files(), before);
   }
   EXPECT_EQ(ReadFile(Path("d1.tqdk")), d1);
}

/* A VM that never had a snapshot has no database; reading the tree or a
 * refused take changes none of its files, and a locked read leaves at most
 * the empty database it made. */
TEST_F(SnapshotModuleTest, AVmWithoutSnapshotsGainsAtMostAnEmptyDatabase)
{
   MakeVM("snapshot.maxSnapshots = \"0\"\n");
   std::map<std::string, std::string> before = Files();
   for (const std::vector<std::string> &args :
        {std::vector<std::string>{"Snapshot", "query", "-f", "json"},
         std::vector<std::string>{"Snapshot", "Take", "s1"},
         std::vector<std::string>{"Snapshot", "Take", "--memory", "m"}}) {
      SCOPED_TRACE(args[1]);
      RunResult r = Run(args);
      EXPECT_EQ(r.status, args[1] == "query" ? 0 : 255) << r.err;
      std::map<std::string, std::string> after = Files();
      if (after.count("vm.tqsd") != 0 && before.count("vm.tqsd") == 0) {
         EXPECT_EQ(after["vm.tqsd"], "");
         after.erase("vm.tqsd");
      }
      EXPECT_EQ(after, before);
   }
}

TEST_F(SnapshotModuleTest, SuspendedSnapshotStateWithPowerStop)
{
   MakeVM();
   Ok({"Snapshot", "Take", "mem"});
   /* The snapshot keeps a memory state: its state file stands for the
    * suspend state the VM process would have saved, beside its memory. */
   dir_.Write("vm.tqsd", WithKey(ReadFile(Path("vm.tqsd")), "snapshot0.type", "2"));
   dir_.Write("vm-Snapshot1.tqem", "memory-bytes");
   std::string state = ReadFile(Path("vm-Snapshot1.tqsn"));

   /* The revert suspends the VM in the snapshot's state. */
   Ok({"Snapshot", "Revert", "1"});
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "vm-Snapshot1.tqsn");
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState.readOnly"), "TRUE");
   RunResult power = Run({"Power", "query", "-f", "json"});
   EXPECT_NE(power.out.find("\"PowerState\" : \"suspended\""), std::string::npos) << power.out;

   /* Reverting while suspended in the snapshot's state keeps that state. */
   Ok({"Snapshot", "Revert", "1"});
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "vm-Snapshot1.tqsn");
   EXPECT_EQ(ReadFile(Path("vm-Snapshot1.tqsn")), state);
   EXPECT_EQ(ReadFile(Path("vm-Snapshot1.tqem")), "memory-bytes");

   /* Powered off out of the snapshot's state: the state stays. */
   Ok({"Power", "Stop", "-o", "hard"});
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "<absent>");
   EXPECT_EQ(ReadFile(Path("vm-Snapshot1.tqsn")), state);
   EXPECT_EQ(ReadFile(Path("vm-Snapshot1.tqem")), "memory-bytes");
   Ok({"Snapshot", "Revert", "1"});
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "vm-Snapshot1.tqsn");

   /* Suspended in its own state: a revert deletes that state. */
   dir_.Write("vm.tqss", "own-state");
   dir_.Write("vm.tqem", "own-memory");
   std::string cfg = WithKey(Cfg(), "checkpoint.vmState", "vm.tqss");
   cfg = std::regex_replace(cfg, std::regex("checkpoint\\.vmState\\.readOnly = \"TRUE\"\n"), "");
   dir_.Write("vm.tqx", cfg);
   Ok({"Snapshot", "Revert", "1"});
   EXPECT_FALSE(Names().count("vm.tqss"));
   EXPECT_FALSE(Names().count("vm.tqem"));
   EXPECT_TRUE(Names().count("vm-Snapshot1.tqem"));

   /* And a hard power-off deletes the VM's own state, never a snapshot's. */
   dir_.Write("vm.tqss", "own-state");
   dir_.Write("vm.tqem", "own-memory");
   cfg = WithKey(Cfg(), "checkpoint.vmState", "vm.tqss");
   cfg = std::regex_replace(cfg, std::regex("checkpoint\\.vmState\\.readOnly = \"TRUE\"\n"), "");
   dir_.Write("vm.tqx", cfg);
   Ok({"Power", "Stop", "-o", "hard"});
   EXPECT_EQ(Key(Cfg(), "checkpoint.vmState"), "<absent>");
   EXPECT_FALSE(Names().count("vm.tqss"));
   EXPECT_FALSE(Names().count("vm.tqem"));
   EXPECT_TRUE(Names().count("vm-Snapshot1.tqem"));
   RunResult off = Run({"Power", "query", "-f", "json"});
   EXPECT_NE(off.out.find("\"PowerState\" : \"off\""), std::string::npos) << off.out;
}

TEST_F(SnapshotModuleTest, SelectedSnapshotIsAReadOnlyHandleOfItsConfiguration)
{
   MakeVM();
   Ok({"Snapshot", "Take", "s1"});
   SetCfg("memsize", "512");
   Ok({"Snapshot", "Take", "s2"});

   std::shared_ptr<NRVManage::Op> init = NRVManage::NewOp();
   ZestroCpp::OfflineHolder offline;
   ZestroCpp::Init(offline, init, vm_, false, false, nullptr, nullptr, nullptr);
   ZestroCpp::WaitForOp(init);

   ZestroCpp::OfflineHolder snap;
   ZestroCpp::SelectSnapshot(snap, offline, 1);
   ASSERT_NE(snap, nullptr);
   EXPECT_EQ(ZestroCpp::GetTqxPath(snap), ZestroCpp::GetTqxPath(offline));
   Dictionary *dict = ZestroCpp::CopyDict(snap);
   EXPECT_EQ(Get(dict, "memsize"), "256");
   EXPECT_EQ(Get(dict, "scsi0:0.fileName"), "d0.tqdk");
   EXPECT_EQ(Get(dict, "scsi0:1.fileName"), "d1.tqdk");
   Dictionary_Free(dict);

   /* Read-only: a method is refused and the file stays. */
   std::string before = Cfg();
   EXPECT_FALSE(ZestroOffline_ChipsetSetMemSize(snap.get(), nullptr, nullptr, 64));
   EXPECT_EQ(Cfg(), before);

   ZestroCpp::OfflineHolder empty;
   ZestroCpp::SelectSnapshot(empty, offline, 0);
   ASSERT_NE(empty, nullptr);
   dict = ZestroCpp::CopyDict(empty);
   EXPECT_EQ(Get(dict, "memsize"), "");
   Dictionary_Free(dict);
   EXPECT_FALSE(ZestroOffline_ChipsetSetMemSize(empty.get(), nullptr, nullptr, 64));
   EXPECT_EQ(Cfg(), before);

   ZestroCpp::OfflineHolder none;
   ZestroCpp::SelectSnapshot(none, offline, 5);
   EXPECT_EQ(none, nullptr);
}

/* What an offline call reported: its progress reports, then its end. */
struct Done {
   int progress = 0;
   bool ended = false;
   bool ok = false;
   std::string text;
   std::function<void()> onProgress;

   static void Callback(void *data, const ZestroResult *result)
   {
      Done *d = static_cast<Done *>(data);
      if (result->m_status == ZESTRO_STATUS_IN_PROGRESS) {
         d->progress++;
         if (d->onProgress) {
            d->onProgress();
         }
         return;
      }
      d->ended = true;
      d->ok = result->m_status == ZESTRO_STATUS_DONE;
      char *text = MsgList_ToString(result->msgList);
      d->text = text != nullptr ? text : "";
      free(text);
   }
};

TEST_F(SnapshotModuleTest, OfflineRevertAndBranchWithTheirCancels)
{
   MakeVM();
   Ok({"Snapshot", "Take", "s1"});
   Write("d0-000001.tqdk", 0, 'b');
   std::shared_ptr<NRVManage::Op> init = NRVManage::NewOp();
   ZestroCpp::OfflineHolder offline;
   ZestroCpp::Init(offline, init, vm_, false, false, nullptr, nullptr, nullptr);
   ZestroCpp::WaitForOp(init);
   ZestroOffline *h = offline.get();

   /* Nothing running: the cancels of a revert succeed, of a branch fail. */
   Done idle;
   EXPECT_TRUE(ZestroOffline_SnapshotRevertCancel(h, Done::Callback, &idle));
   Done noBranch;
   EXPECT_FALSE(ZestroOffline_DiskBranchCancel(h, Done::Callback, &noBranch));
   EXPECT_NE(noBranch.text.find("A disk branch operation is not running."), std::string::npos);
   Done allowed;
   EXPECT_TRUE(ZestroOffline_SnapshotIsRevertAllowed(h, Done::Callback, &allowed, 1))
      << allowed.text;

   /* A cancel from the progress report stops the revert: nothing changed. */
   std::map<std::string, std::string> before = Files();
   Done cancelled;
   cancelled.onProgress = [h] { ZestroOffline_SnapshotRevertCancel(h, nullptr, nullptr); };
   EXPECT_FALSE(ZestroOffline_SnapshotRevert(h, Done::Callback, &cancelled, 1, 0));
   EXPECT_GT(cancelled.progress, 0);
   EXPECT_NE(cancelled.text.find("The operation was cancelled by the user."), std::string::npos)
      << cancelled.text;
   EXPECT_EQ(Files(), before);

   /* The native type requires a native revert, which plain files cannot
    * give; the default one only prefers it. */
   Done required;
   EXPECT_FALSE(ZestroOffline_SnapshotRevert(h, Done::Callback, &required, 1, 2));
   EXPECT_NE(required.text.find("An error occurred while reverting to a snapshot: "),
             std::string::npos);
   EXPECT_EQ(Files(), before);
   /* The default native type prefers a native revert, so plain files do. */
   Done native;
   EXPECT_TRUE(ZestroOffline_SnapshotRevert(h, Done::Callback, &native, 1, 1)) << native.text;
   std::string reverted = Key(Cfg(), "scsi0:0.fileName");
   EXPECT_EQ(ParentOf(reverted), "d0.tqdk");
   Write(reverted, 0, 'r');

   /* One disk branched: a child of the running point, which the handle
    * reads back. */
   Done branch;
   EXPECT_TRUE(ZestroOffline_DiskBranch(h, Done::Callback, &branch, "scsi0:0")) << branch.text;
   std::string child = Key(Cfg(), "scsi0:0.fileName");
   EXPECT_NE(child, reverted);
   EXPECT_EQ(ParentOf(child), reverted);
   EXPECT_EQ(Read(child, 0), "r");
   DiskFieldsShared *disks = nullptr;
   Done query;
   ZestroOffline_QueryDisk(h, Done::Callback, &query, &disks);
   ASSERT_NE(disks, nullptr);
   EXPECT_NE(std::string(disks->perDisk[0].backingPathName).find(child), std::string::npos);
   ZestroFields_Free(disks);

   /* A cancelled branch leaves the old name and no new file. */
   before = Files();
   Done stopped;
   stopped.onProgress = [h] { ZestroOffline_DiskBranchCancel(h, nullptr, nullptr); };
   EXPECT_FALSE(ZestroOffline_DiskBranch(h, Done::Callback, &stopped, "scsi0:0"));
   EXPECT_NE(stopped.text.find("An error occurred while branching a disk: "), std::string::npos)
      << stopped.text;
   EXPECT_NE(stopped.text.find("The operation was cancelled by the user."), std::string::npos);
   EXPECT_EQ(Files(), before);
   EXPECT_EQ(Key(Cfg(), "scsi0:0.fileName"), child);
}

/* The offline clone reports progress; a cancel from it removes every file
 * the clone made, and with nothing running the cancel succeeds. */
TEST_F(SnapshotModuleTest, OfflineCloneWithItsCancel)
{
   MakeVM();
   Ok({"Snapshot", "Take", "s1"});
   std::shared_ptr<NRVManage::Op> init = NRVManage::NewOp();
   ZestroCpp::OfflineHolder offline;
   ZestroCpp::Init(offline, init, vm_, false, false, nullptr, nullptr, nullptr);
   ZestroCpp::WaitForOp(init);
   ZestroOffline *h = offline.get();

   Done idle;
   EXPECT_TRUE(ZestroOffline_SnapshotCloneCancel(h, Done::Callback, &idle));
   std::map<std::string, std::string> before = Files();
   Done cancelled;
   cancelled.onProgress = [h] { ZestroOffline_SnapshotCloneCancel(h, nullptr, nullptr); };
   EXPECT_FALSE(ZestroOffline_SnapshotClone(h, Done::Callback, &cancelled, 1,
                                            Path("c.tqx").c_str(), "c", false, false));
   EXPECT_GT(cancelled.progress, 0);
   EXPECT_NE(cancelled.text.find("An error occurred while cloning: "), std::string::npos)
      << cancelled.text;
   EXPECT_NE(cancelled.text.find("The operation was cancelled by the user."), std::string::npos)
      << cancelled.text;
   EXPECT_EQ(Files(), before);

   Done cloned;
   EXPECT_TRUE(ZestroOffline_SnapshotClone(h, Done::Callback, &cloned, 1, Path("c.tqx").c_str(),
                                           nullptr, false, false))
      << cloned.text;
   EXPECT_GT(cloned.progress, 0);
   EXPECT_EQ(Read(Key(ReadFile(Path("c.tqx")), "scsi0:0.fileName"), 0), "a");
}

/* Revert and Clone of a VM that is not powered off are the module's
 * refusal, before anything is called. */
class SnapshotStateTest : public tolvikTest::OpenVmTest {
protected:
   std::string VmText() const override
   {
      return ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n";
   }
};

TEST_F(SnapshotStateTest, RevertAndCloneNeedAPoweredOffVM)
{
   const Argument *module = Snapshot::ModuleRow();
   ASSERT_EQ(module->children.size(), 5u);
   const char *names[] = {"query", "Clone", "Delete", "Take", "Revert"};
   for (size_t i = 0; i < 5; i++) {
      EXPECT_EQ(module->children[i].name, names[i]);
   }
   std::string before = ReadFile(path_);
   const std::pair<int, const char *> states[] = {
      {1, "launching"}, {2, "connecting"}, {3, "online"}, {4, "disconnecting"}};
   for (const auto &[state, name] : states) {
      SetState(state);
      for (const Argument &row : {module->children[1], module->children[4]}) {
         SCOPED_TRACE(row.name + " " + name);
         Argument command = row;
         try {
            DispatchCommand(command.handler, cnx_.get(), command.children);
            ADD_FAILURE() << "no refusal";
         } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("VM is in an invalid state (") + name + ") for this command.");
         }
      }
   }
   SetState(0);
   EXPECT_EQ(ReadFile(path_), before);
}

}  // namespace
