// brennet's snapshot commands on a powered-off VM in work/vm with one
// sparse disk.  Each run is judged against a twin VM in work/twin on which
// the snapshot library (what tolvik's Snapshot module runs) does the same
// steps: both end with the same file names and the same disk in the
// configuration.  Refused commands leave every byte as it was.  On a VM
// the stand-in runs, the requests go to the VM process, which changes its
// own snapshots; a revert powers it off to the snapshot.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "brennetHostRoot.h"
#include "brennetRun.h"
#include "checkpointdumper/dumper.h"
#include "tarn/tests/automationPeer.h"
#include "disklib/diskLib.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "system/hostPath.h"
#include "text/msgList.h"
#include "snapshot/snapshot.h"
#include "testsupport/testDisks.h"
#include "testsupport/testFiles.h"
#include "zestroOnline/zestroOnline.h"

namespace {

using brennettest::Result;

class BrennetSnapshot : public brennettest::World {
protected:
   void SetUp() override
   {
      World::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      Snapshot_Init(false);
      for (const char *dir : {"work/vm", "work/twin"}) {
         ASSERT_EQ(mkdir(Path(dir).c_str(), 0700), 0);
         MakeDisk(std::string(dir) + "/d0.tqdk");
         testsupport::WriteAll(Path(std::string(dir) + "/vm.tqx"),
                               ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                               "virtualHW.version = \"19\"\nnvram = \"vm.nvram\"\n"
                               "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                               "scsi0:0.fileName = \"d0.tqdk\"\n");
         testsupport::WriteAll(Path(std::string(dir) + "/vm.nvram"), "nvram");
      }
   }

   void TearDown() override
   {
      Snapshot_Exit();
      DiskLib_Exit();
      World::TearDown();
   }

   void MakeDisk(const std::string &name)
   {
      testsupport::CreateSparseDisk(Path(name));
   }

   std::string Twin() { return Path("work/twin/vm.tqx"); }

   int32_t TwinTake(const char *name)
   {
      int32_t uid = 0;
      EXPECT_EQ(Snapshot_Take(Twin().c_str(), nullptr, nullptr, name, "", 0, 0, nullptr, 0,
                              nullptr, nullptr, &uid, nullptr)
                   .code,
                SNAPSHOT_SUCCESS);
      return uid;
   }

   /* The file names of a directory below work/, one line, without the
    * back-link file every brennet open writes. */
   std::string NamesIn(const std::string &dir)
   {
      std::string names;
      for (const auto &[name, bytes] : testsupport::FilesBelow(Path("work/" + dir))) {
         if (name.size() < 5 || name.compare(name.size() - 5, 5, ".tqxf") != 0) {
            names += name + " ";
         }
      }
      return names;
   }

   /* The configuration's disk. */
   std::string DiskOf(const std::string &dir)
   {
      std::string cfg = testsupport::ReadAll(Path("work/" + dir + "/vm.tqx"));
      size_t at = cfg.find("scsi0:0.fileName = \"");
      if (at == std::string::npos) {
         return "";
      }
      at += strlen("scsi0:0.fileName = \"");
      return cfg.substr(at, cfg.find('"', at) - at);
   }

   void ExpectTwins()
   {
      EXPECT_EQ(NamesIn("vm"), NamesIn("twin"));
      EXPECT_EQ(DiskOf("vm"), DiskOf("twin"));
   }
};

TEST_F(BrennetSnapshot, TakeListRevertDeleteAsTheLibraryWould)
{
   Result r = Run({"snapshot", "vm/vm.tqx", "s1"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(r.out, "");
   int32_t s1 = TwinTake("s1");
   ExpectTwins();
   EXPECT_NE(DiskOf("vm"), "d0.tqdk");

   r = Run({"snapshot", "vm/vm.tqx", "s2", "the second"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   TwinTake("s2");
   ExpectTwins();
   EXPECT_NE(testsupport::ReadAll(Path("work/vm/vm.tqsd")).find("the second"), std::string::npos);

   r = Run({"listSnapshots", "vm/vm.tqx"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(r.out, "Total snapshots: 2\ns1\ns2\n");
   r = Run({"listSnapshots", "vm/vm.tqx", "showTree"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(r.out, "Total snapshots: 2\ns1\n\ts2\n");

   r = Run({"snapshot", "vm/vm.tqx", "S1"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.out, "Error: A snapshot with the name already exists\n");

   r = Run({"revertToSnapshot", "vm/vm.tqx", "s1"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   int32_t type = 0;
   MsgList *messages = nullptr;
   ASSERT_EQ(Snapshot_Revert(Twin().c_str(), nullptr, nullptr, s1, 0, nullptr, nullptr, &type,
                             &messages)
                .code,
             SNAPSHOT_SUCCESS);
   MsgList_Free(messages);
   ExpectTwins();

   /* A child of s1 stays: deleting s1 keeps s2 as the root. */
   r = Run({"deleteSnapshot", "vm/vm.tqx", "s1"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   ASSERT_EQ(Snapshot_Delete(Twin().c_str(), nullptr, nullptr, &s1, 1, false, false).code,
             SNAPSHOT_SUCCESS);
   ExpectTwins();
   r = Run({"listSnapshots", "vm/vm.tqx", "showTree"});
   EXPECT_EQ(r.out, "Total snapshots: 1\ns2\n");

   r = Run({"deleteSnapshot", "vm/vm.tqx", "s2", "andDeleteChildren"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   r = Run({"listSnapshots", "vm/vm.tqx"});
   EXPECT_EQ(r.out, "Total snapshots: 0\n");
}

/* A take over a disk that does not open keeps the error line and names the
 * file and why on one more line of standard error; no file changes. */
TEST_F(BrennetSnapshot, FailuresNameTheirCause)
{
   Run({"listSnapshots", "vm/vm.tqx"});   // the first open writes the back-link
   std::string disk = Path("work/vm/d0.tqdk");
   std::string good = testsupport::ReadAll(disk);
   ASSERT_GT(good.size(), 512u);
   auto with = [&](size_t at, const std::string &bytes) {
      std::string changed = good;
      changed.replace(at, bytes.size(), bytes);
      return changed;
   };
   struct Case {
      std::string bytes;   // the disk's new contents; empty: no disk
      std::string out, err;
   } cases[] = {
      {with(12, std::string("\0\0\0\0\x01\0\0\0", 8)),
       "Error: The specified virtual disk needs repair\n",
       disk + ": sparse header capacity of 4294967296 sectors above the format's limit of "
              "4294967295 sectors (no repair can change it)\n"},
      {"", "Error: A file was not found\n", disk + ": not found\n"},
      /* A disk error tarn has no error of its own for: the disk library's text. */
      {with(4, std::string("\x03\0\0\0\x01\0\x08\0", 8)), "Error: Disk error\n",
       disk + ": The virtual disk requires a feature not supported by this program\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.err);
      if (c.bytes.empty()) {
         ASSERT_EQ(unlink(disk.c_str()), 0);
      } else {
         testsupport::WriteAll(disk, c.bytes);
      }
      std::map<std::string, std::string> before = testsupport::FilesBelow(Path("work/vm"));
      Result r = Run({"snapshot", "vm/vm.tqx", "s1"});
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      std::map<std::string, std::string> after = testsupport::FilesBelow(Path("work/vm"));
      if (after.count("./vm.tqsd") != 0 && before.count("./vm.tqsd") == 0) {
         EXPECT_EQ(after["./vm.tqsd"], "");
         after.erase("./vm.tqsd");
      }
      EXPECT_TRUE(after == before) << testsupport::NamesOf(after);
   }
}

TEST_F(BrennetSnapshot, RefusedCommandsSaySoAndChangeNothing)
{
   struct Case {
      std::vector<std::string> args;
      std::string out;
   };
   /* A VM without snapshots first. */
   const Case kNone[] = {
      {{"deleteSnapshot", "vm/vm.tqx"}, "Error: Missing snapshot name.\n"},
      {{"revertToSnapshot", "vm/vm.tqx"}, "Error: Missing snapshot name.\n"},
      {{"snapshot", "vm/vm.tqx"}, "Error: Not enough arguments. Missing snapshot name\n"},
      {{"deleteSnapshot", "vm/vm.tqx", "s1"}, "Error: The snapshot does not exist\n"},
      {{"revertToSnapshot", "vm/vm.tqx", "/"}, "Error: The snapshot does not exist\n"},
   };
   Run({"listSnapshots", "vm/vm.tqx"});
   std::map<std::string, std::string> before = testsupport::FilesBelow(Path("work/vm"));
   for (const Case &c : kNone) {
      Result r = Run(c.args);
      EXPECT_EQ(r.status, 255) << c.args[0];
      EXPECT_EQ(r.out, c.out) << c.args[0];
   }
   EXPECT_EQ(testsupport::FilesBelow(Path("work/vm")), before);

   /* Two snapshots of one name, the second a child of the first: the name
    * alone is refused, the path of names finds the child. */
   for (int i = 0; i < 2; i++) {
      int32_t uid = 0;
      ASSERT_EQ(Snapshot_Take(Path("work/vm/vm.tqx").c_str(), nullptr, nullptr, "a", "", 0, 0,
                              nullptr, 0, nullptr, nullptr, &uid, nullptr)
                   .code,
                SNAPSHOT_SUCCESS);
   }
   before = testsupport::FilesBelow(Path("work/vm"));
   Result r = Run({"deleteSnapshot", "vm/vm.tqx", "A"});
   EXPECT_EQ(r.status, 255);
   EXPECT_EQ(r.out, "Error: The name does not uniquely identify one snapshot\n");
   EXPECT_EQ(testsupport::FilesBelow(Path("work/vm")), before);
   r = Run({"deleteSnapshot", "vm/vm.tqx", "/a\\a"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   r = Run({"listSnapshots", "vm/vm.tqx", "showTree"});
   EXPECT_EQ(r.out, "Total snapshots: 1\na\n");
}

/* The same VM started through the host services: the stand-in runs it. */
class BrennetSnapshotRunning : public BrennetSnapshot {
protected:
   void SetUp() override
   {
      BrennetSnapshot::SetUp();
      brennettest::UseHostRoot(Path("root"));
   }

   void TearDown() override
   {
      brennettest::EndStandIn(Path("work/vm/norvane-tqx.record"));
      HostPath_SetRoot(nullptr);
      BrennetSnapshot::TearDown();
   }

   pid_t StandInPid() const { return brennettest::StandInPid(Path("work/vm/norvane-tqx.record")); }

   /* The group names of a state file, each followed by a space. */
   static std::string StateGroups(const std::string &path)
   {
      std::string names;
      Dumper *d = Dumper_Create(nullptr, nullptr, 8192);
      if (Dumper_IsSuccess(Dumper_BeginRestore(d, path.c_str(), false))) {
         for (uint32_t i = 0; i < Dumper_GetGroupCount(d); i++) {
            names += std::string(Dumper_GetGroupName(d, i)) + " ";
         }
         Dumper_EndRestore(d, false);
      }
      Dumper_Destroy(d);
      return names;
   }

   /* Whether the stand-in's log comes to hold text (a line may trail the
    * reply that ended a command). */
   bool StandInLogged(const std::string &text) const
   {
      return automationtest::WaitUntil([&] {
         for (const char *name : {"work/vm/norvane-tqx-0.log", "work/vm/norvane-tqx.log"}) {
            if (automationtest::ReadFile(Path(name)).find(text) != std::string::npos) {
               return true;
            }
         }
         return false;
      });
   }

   Result Brennet(const std::vector<std::string> &args)
   {
      std::vector<std::string> all = {"-T", "halbr"};
      all.insert(all.end(), args.begin(), args.end());
      return Run(all);
   }

   /* The value of key in the VM's configuration, "" without one. */
   std::string ConfigValue(const std::string &key)
   {
      std::string cfg = testsupport::ReadAll(Path("work/vm/vm.tqx"));
      std::string head = "\n" + key + " = \"";
      size_t at = cfg.find(head);
      if (at == std::string::npos) {
         return "";
      }
      at += head.size();
      return cfg.substr(at, cfg.find('"', at) - at);
   }

   /* The saved state the configuration names, as a path below work/vm. */
   std::string SavedState()
   {
      std::string state = ConfigValue("checkpoint.vmState");
      return state.empty() || state[0] == '/' ? state : Path("work/vm/" + state);
   }

   /* Starts the VM, waits for the stand-in to have resumed it from state
    * (its own log, the current one, says so), then stops it. */
   void ResumeThenStop(const std::string &state)
   {
      Result r = Brennet({"start", "vm/vm.tqx", "nogui"});
      ASSERT_EQ(r.status, 0) << r.out;
      pid_t pid = StandInPid();
      std::string line = "norvane-tqx: resumed from '" + state + "'";
      EXPECT_TRUE(automationtest::WaitUntil([&] {
         return automationtest::ReadFile(Path("work/vm/norvane-tqx.log")).find(line) !=
                std::string::npos;
      })) << "not resumed from " << state;
      r = Brennet({"stop", "vm/vm.tqx"});
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(automationtest::WaitUntil([&] { return kill(pid, 0) != 0; }));
   }
};

TEST_F(BrennetSnapshotRunning, TheVmProcessTakesDeletesAndRevertsAsItPowersOff)
{
   Result r = Brennet({"start", "vm/vm.tqx", "nogui"});
   ASSERT_EQ(r.status, 0) << r.out;
   pid_t pid = StandInPid();
   ASSERT_GT(pid, 0);

   r = Brennet({"snapshot", "vm/vm.tqx", "r1", "running"});
   ASSERT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(StandInLogged("automation: snapshot op=39 uid=1"));
   /* Taken with its memory: the state file holds the CPU as a suspend's
    * does, beside the VM's files. */
   EXPECT_EQ(StateGroups(Path("work/vm/vm-Snapshot1.tqsn")), "Bootstrap Snapshot cpu ");
   r = Brennet({"snapshot", "vm/vm.tqx", "r2"});
   ASSERT_EQ(r.status, 0) << r.out;
   r = Brennet({"listSnapshots", "vm/vm.tqx", "showTree"});
   EXPECT_EQ(r.out, "Total snapshots: 2\nr1\n\tr2\n");

   r = Brennet({"deleteSnapshot", "vm/vm.tqx", "r2"});
   ASSERT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(StandInLogged("automation: snapshot op=15 uid=2"));
   r = Brennet({"listSnapshots", "vm/vm.tqx"});
   EXPECT_EQ(r.out, "Total snapshots: 1\nr1\n");
   EXPECT_EQ(kill(pid, 0), 0);

   std::string disk = DiskOf("vm");
   r = Brennet({"revertToSnapshot", "vm/vm.tqx", "r1"});
   ASSERT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(StandInLogged("automation: reverted to uid 1"));
   EXPECT_TRUE(automationtest::WaitUntil([&] { return kill(pid, 0) != 0; }));
   EXPECT_NE(DiskOf("vm"), disk);
   r = Brennet({"listSnapshots", "vm/vm.tqx"});
   EXPECT_EQ(r.out, "Total snapshots: 1\nr1\n");
}

/* The value of key in a VM's snapshot database below work/, "" without one. */
std::string DatabaseValue(const std::string &tqsd, const std::string &key)
{
   std::string db = testsupport::ReadAll(tqsd);
   std::string head = key + " = \"";
   size_t at = db.find("\n" + head);
   at = db.compare(0, head.size(), head) == 0 ? 0 : at == std::string::npos ? at : at + 1;
   if (at == std::string::npos) {
      return "";
   }
   at += head.size();
   return db.substr(at, db.find('"', at) - at);
}

/* The disk of the snapshot named name in the database, "" without one. */
std::string SnapshotDisk(const std::string &tqsd, const std::string &name)
{
   for (int i = 0; i < 16; i++) {
      std::string n = "snapshot" + std::to_string(i);
      if (DatabaseValue(tqsd, n + ".displayName") == name) {
         return DatabaseValue(tqsd, n + ".disk0.fileName");
      }
   }
   return "";
}

/* A snapshot deleted from a running VM is over only once the VM process
 * has merged the chain it left, as the delete of a powered-off VM merges
 * it: the same files are left, every remaining snapshot holds its data,
 * and nothing is left pending. */
TEST_F(BrennetSnapshotRunning, ADeleteOnARunningVmMergesTheChainAsPoweredOff)
{
   /* The disk files of a directory below work/, one line. */
   auto Disks = [&](const std::string &dir) {
      std::string names;
      for (const auto &[name, bytes] : testsupport::FilesBelow(Path("work/" + dir))) {
         (void)bytes;
         if (name.size() > 5 && name.compare(name.size() - 5, 5, ".tqdk") == 0) {
            names += name + " ";
         }
      }
      return names;
   };
   Result r = Brennet({"start", "vm/vm.tqx", "nogui"});
   ASSERT_EQ(r.status, 0) << r.out;
   /* Sector 0: A, then C from s3 on; sector 1: B from s2 on; sector 2: D now. */
   const struct {
      const char *snapshot;
      uint64_t sector;
      char fill;
   } steps[] = {{"s1", 0, 'A'}, {"s2", 1, 'B'}, {"s3", 0, 'C'}, {nullptr, 2, 'D'}};
   for (const auto &step : steps) {
      for (const char *dir : {"vm", "twin"}) {
         testsupport::WriteDiskSector(Path(std::string("work/") + dir + "/" + DiskOf(dir)),
                                      step.sector, step.fill);
      }
      if (step.snapshot != nullptr) {
         r = Brennet({"snapshot", "vm/vm.tqx", step.snapshot});
         ASSERT_EQ(r.status, 0) << r.out;
         TwinTake(step.snapshot);
      }
   }
   EXPECT_EQ(Disks("vm"), Disks("twin"));
   EXPECT_EQ(DiskOf("vm"), DiskOf("twin"));
   r = Brennet({"deleteSnapshot", "vm/vm.tqx", "s2"});
   ASSERT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(StandInLogged("automation: snapshot consolidate"));
   r = Run({"deleteSnapshot", "twin/vm.tqx", "s2"});
   ASSERT_EQ(r.status, 0) << r.out;
   EXPECT_EQ(Disks("vm"), Disks("twin"));
   EXPECT_EQ(DiskOf("vm"), DiskOf("twin"));
   std::string tqsd = Path("work/vm/vm.tqsd");
   EXPECT_NE(DatabaseValue(tqsd, "snapshot.needConsolidate"), "TRUE");
   std::string blank(512, '\0');
   const struct {
      std::string disk;
      std::string sectors[3];
   } expected[] = {
      {SnapshotDisk(tqsd, "s1"), {std::string(512, 'A'), blank, blank}},
      {SnapshotDisk(tqsd, "s3"), {std::string(512, 'C'), std::string(512, 'B'), blank}},
      {DiskOf("vm"), {std::string(512, 'C'), std::string(512, 'B'), std::string(512, 'D')}},
   };
   for (const auto &e : expected) {
      ASSERT_NE(e.disk, "");
      for (uint64_t sector = 0; sector < 3; sector++) {
         EXPECT_EQ(testsupport::ReadDiskSector(Path("work/vm/" + e.disk), sector), e.sectors[sector])
            << e.disk << " sector " << sector;
      }
   }
   r = Brennet({"listSnapshots", "vm/vm.tqx", "showTree"});
   EXPECT_EQ(r.out, "Total snapshots: 2\ns1\n\ts3\n");
}

/* The saved state is named relative to the VM's folder: a suspended VM
 * whose folder moved resumes from it, and uses it up. */
TEST_F(BrennetSnapshotRunning, ASuspendedVmWhoseFolderMovedResumes)
{
   Result r = Brennet({"start", "vm/vm.tqx", "nogui"});
   ASSERT_EQ(r.status, 0) << r.out;
   pid_t pid = StandInPid();
   r = Brennet({"suspend", "vm/vm.tqx"});
   ASSERT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(automationtest::WaitUntil([&] { return kill(pid, 0) != 0; }));
   EXPECT_EQ(ConfigValue("checkpoint.vmState"), "vm.tqss");
   ASSERT_EQ(rename(Path("work/vm").c_str(), Path("work/moved").c_str()), 0);
   r = Brennet({"start", "moved/vm.tqx", "nogui"});
   EXPECT_EQ(r.status, 0) << r.out;
   pid = brennettest::StandInPid(Path("work/moved/norvane-tqx.record"));
   EXPECT_TRUE(automationtest::WaitUntil([&] {
      std::string log = automationtest::ReadFile(Path("work/moved/norvane-tqx.log"));
      size_t at = log.find("norvane-tqx: resumed from '");
      return at != std::string::npos &&
             log.compare(log.find('\n', at) - 15, 15, "/moved/vm.tqss'") == 0;
   })) << automationtest::ReadFile(Path("work/moved/norvane-tqx.log"));
   EXPECT_FALSE(testsupport::Exists(Path("work/moved/vm.tqss")));
   r = Brennet({"stop", "moved/vm.tqx"});
   EXPECT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(automationtest::WaitUntil([&] { return kill(pid, 0) != 0; }));
   ASSERT_EQ(rename(Path("work/moved").c_str(), Path("work/vm").c_str()), 0);
}

/* A snapshot with memory stays what it was however often the VM goes back
 * to it: each revert leaves the VM suspended in the snapshot's state, and
 * each start resumes from it without using it up. */
TEST_F(BrennetSnapshotRunning, TwoRevertsToASnapshotWithMemoryBothRestoreIt)
{
   Result r = Brennet({"start", "vm/vm.tqx", "nogui"});
   ASSERT_EQ(r.status, 0) << r.out;
   r = Brennet({"snapshot", "vm/vm.tqx", "r1", "running"});
   ASSERT_EQ(r.status, 0) << r.out;
   for (int round = 0; round < 2; round++) {
      SCOPED_TRACE("revert " + std::to_string(round + 1));
      pid_t pid = StandInPid();
      r = Brennet({"revertToSnapshot", "vm/vm.tqx", "r1"});
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(automationtest::WaitUntil([&] { return kill(pid, 0) != 0; }));
      std::string state = SavedState();
      ASSERT_NE(state, "");
      EXPECT_NE(state.find(".tqsn"), std::string::npos) << state;
      EXPECT_TRUE(testsupport::Exists(state)) << state;
      ResumeThenStop(state);
      EXPECT_TRUE(testsupport::Exists(state)) << state;
      if (round == 0) {
         r = Brennet({"start", "vm/vm.tqx", "nogui"});
         ASSERT_EQ(r.status, 0) << r.out;
      }
   }
}

/* A revert the VM process cannot carry out (the snapshot's state file is
 * gone) is reported as failed, not as done. */
TEST_F(BrennetSnapshotRunning, ARevertThatCannotRunSaysSo)
{
   Result r = Brennet({"start", "vm/vm.tqx", "nogui"});
   ASSERT_EQ(r.status, 0) << r.out;
   r = Brennet({"snapshot", "vm/vm.tqx", "r1", "running"});
   ASSERT_EQ(r.status, 0) << r.out;
   std::string state = Path("work/vm/vm-Snapshot1.tqsn");
   ASSERT_TRUE(testsupport::Exists(state));
   ASSERT_EQ(unlink(state.c_str()), 0);
   r = Brennet({"revertToSnapshot", "vm/vm.tqx", "r1"});
   EXPECT_NE(r.status, 0) << r.out;
   EXPECT_NE(r.out.find("Error: "), std::string::npos) << r.out;
}

/* A snapshot taken of a suspended VM takes its saved state over; the state
 * holds the VM's files, so reverting to it later restores them. */
TEST_F(BrennetSnapshotRunning, ASnapshotOfASuspendedVmReverts)
{
   Result r = Brennet({"start", "vm/vm.tqx", "nogui"});
   ASSERT_EQ(r.status, 0) << r.out;
   pid_t pid = StandInPid();
   r = Brennet({"suspend", "vm/vm.tqx"});
   ASSERT_EQ(r.status, 0) << r.out;
   EXPECT_TRUE(automationtest::WaitUntil([&] { return kill(pid, 0) != 0; }));
   r = Brennet({"snapshot", "vm/vm.tqx", "s1"});
   ASSERT_EQ(r.status, 0) << r.out;
   std::string state = SavedState();
   ASSERT_NE(state, "");
   ResumeThenStop(state);
   std::string disk = DiskOf("vm");
   EXPECT_EQ(ConfigValue("checkpoint.vmState"), "");

   r = Brennet({"revertToSnapshot", "vm/vm.tqx", "s1"});
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_NE(SavedState(), "");
   EXPECT_NE(DiskOf("vm"), disk);
   EXPECT_EQ(testsupport::ReadAll(Path("work/vm/vm.nvram")), "nvram");
   ResumeThenStop(SavedState());
}

}  // namespace

namespace {

/* brennet opens a running VM without mounting it in its tree: nothing can
 * watch a command's "done" there, so its snapshot requests go untracked and
 * the VM process answers them once the work is over, whenever (or whether)
 * it would mark them done. */
TEST_F(BrennetSnapshotRunning, AnUnmountedVmsSnapshotsGoUntrackedAndEndAtTheAnswer)
{
   testsupport::WriteAll(Path("work/vm/norvane-tqx.settings"), "automation.doneDelayMs = -1\n");
   Result r = Brennet({"start", "vm/vm.tqx", "nogui"});
   ASSERT_EQ(r.status, 0) << r.out;
   r = Brennet({"snapshot", "vm/vm.tqx", "r1"});
   ASSERT_EQ(r.status, 0) << r.out;
   r = Brennet({"deleteSnapshot", "vm/vm.tqx", "r1"});
   ASSERT_EQ(r.status, 0) << r.out;
   std::string log = automationtest::ReadFile(Path("work/vm/norvane-tqx.log"));
   EXPECT_NE(log.find("automation: request 39 requestFlags=0x0\n"), std::string::npos) << log;
   EXPECT_NE(log.find("automation: request 15 requestFlags=0x0\n"), std::string::npos) << log;
   EXPECT_EQ(log.find("tracked"), std::string::npos) << log;
   r = Brennet({"listSnapshots", "vm/vm.tqx"});
   EXPECT_EQ(r.out, "Total snapshots: 0\n");
}

}  // namespace
