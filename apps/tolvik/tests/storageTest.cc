/*
 * The Disk, Nvme and Sata modules end to end on fixtures/storage.tqx: the
 * disk listing in three formats read back by Python, each setter's change
 * to the file line by line, the refusals that leave the file as it was,
 * the presence tests and the free-address search.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file/fileLock.h"
#include "tolvikTestUtil.h"

namespace {

using tolvikTest::ReadFile;
using tolvikTest::RunResult;
using tolvikTest::TempDir;

// The trailing slash lets a bare file name be appended directly, as in kFixtures + "storage.tqx".
const std::string kFixtures = NORVANE_TEST_DATA "/tests/fixtures/";

// Two files compared through this function are equal when they hold the same lines in whatever
// order, so a command may write a key anywhere. Duplicates still count, since nothing is merged:
// "b\na\nb\n" gives {"a", "b", "b"}. The newline at the end adds no empty entry, but a blank line
// in the middle does.
std::vector<std::string> Lines(const std::string &text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   std::sort(lines.begin(), lines.end());
   return lines;
}

// Replaces each occurrence from left to right and never looks again at text it has just put in.
// "from" must not be empty, because an empty string is found at every position and the loop would
// not end.
std::string Replace(std::string text, const std::string &from, const std::string &to)
{
   for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      // Stepping past the inserted text is what ends the loop when "to" contains "from". The redo
      // log test relies on it: one of its rows replaces "main.tqdk.REDO_a1" with the very same
      // string.
      at += to.size();
   }
   return text;
}

// Runs the built program on a private copy of the fixture. SetUp runs before each test, so a test
// may change or rewrite the VM file without affecting the others.
class StorageTest : public tolvikTest::BuiltProgramTest {
protected:
   void SetUp() override
   {
      vm_ = CopyFixture("storage.tqx", "storage.tqx");
      // The file has to exist, although it is empty: the SetBackingInfo row that passes
      // "@DIR@/raw.tqdk" expects the base name "raw.tqdk" in the VM file, and that happens only
      // for a file the search finds.
      dir_.Write("raw.tqdk", "");
   }

   /* "@" stands for the VM's path, "@DIR@" for its directory. */
   RunResult Tolvik(std::vector<std::string> args)
   {
      // The arguments came in by value, so the callers' tables keep their placeholders. Only an
      // argument that is exactly "@" becomes the VM's path, while "@DIR@" is replaced inside
      // longer text too, as in "@DIR@/raw.tqdk".
      for (std::string &arg : args) {
         arg = arg == "@" ? vm_ : Replace(arg, "@DIR@", dir_.path());
      }
      // The class name is needed here: this method hides the base's Tolvik, and an unqualified
      // call would call itself without end.
      return BuiltProgramTest::Tolvik(args);
   }

   // Path of the VM file inside dir_, set by SetUp. Tests that write "storage.tqx" through dir_
   // and then read vm_ mean the same file.
   std::string vm_;
};

// One expected JSON text serves all formats, since ParseBack turns yaml, toml and json output into
// the same form. A difference between formats therefore shows up as a mismatch here.
TEST_F(StorageTest, DiskQueryListsEveryPresentDeviceInEachFormat)
{
   // The expected listing depends on the temporary directory of this run, so the fixture holds
   // "@DIR@" where that path belongs.
   std::string expected =
      Replace(ReadFile(kFixtures + "storage-disk-query.json"), "@DIR@", dir_.path());
   std::string before = ReadFile(vm_);
   for (const char *format : {"yaml", "toml", "json"}) {
      SCOPED_TRACE(format);
      RunResult r = Tolvik({"@", "Disk", "query", "-f", format});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ParseBack(format, r.out), expected);
   }
   // Without "-f" the output must read back as yaml, which pins the default format.
   RunResult plain = Tolvik({"@", "Disk", "query"});
   EXPECT_EQ(ParseBack("yaml", plain.out), expected);
   EXPECT_EQ(ReadFile(vm_), before);
}

// One command that must succeed, and its effect as whole lines of the VM file. A changed value is
// one removed line plus one added line. Both lists empty means the command succeeds and the file
// keeps the same lines.
struct SetterCase {
   std::vector<std::string> args;
   std::vector<std::string> removed;
   std::vector<std::string> added;
};

// Each row starts from the untouched fixture, and the whole file is compared, so a stray change to
// another key fails the row just as a missing change does.
TEST_F(StorageTest, EachSetterChangesExactlyItsKeys)
{
   // Setting a default often deletes the line instead of writing it: SetStartConnected TRUE only
   // removes the FALSE line. Caps are written in the largest unit that divides them evenly: 3072
   // becomes "3M" (3072 / 1024 = 3), while 1025 stays "1025". A cap of 2048 changes nothing
   // because the file's "2k" already means that. -1 removes the line, -2 writes "off" and 0 writes
   // "0k". Modes are given with an underscore but stored with a hyphen.
   const SetterCase cases[] = {
      {{"Disk", "SetStartConnected", "scsi0:3", "FALSE"}, {}, {"scsi0:3.startConnected = \"FALSE\""}},
      {{"Disk", "SetStartConnected", "sata0:0", "TRUE"}, {"sata0:0.startConnected = \"FALSE\""}, {}},
      {{"Disk", "SetAllowGuestControl", "ide0:0", "FALSE"},
       {},
       {"ide0:0.allowGuestConnectionControl = \"FALSE\""}},
      {{"Disk", "SetExclusiveAccess", "scsi0:3", "FALSE"}, {"scsi0:3.exclusive = \"TRUE\""}, {}},
      {{"Disk", "SetWriteThrough", "nvme0:0", "FALSE"}, {"nvme0:0.writeThrough = \"TRUE\""}, {}},
      {{"Disk", "SetDigest", "scsi0:0", "TRUE"}, {}, {"scsi0:0.digest = \"TRUE\""}},
      {{"Disk", "SetReadOnly", "scsi0:0", "FALSE"}, {}, {}},
      {{"Disk", "SetCtkEnabled", "nvme0:0", "FALSE"}, {"nvme0:0.ctkEnabled = \"TRUE\""}, {}},
      {{"Disk", "SetMode", "scsi0:0", "persistent"},
       {"scsi0:0.mode = \"independent-persistent\""},
       {}},
      {{"Disk", "SetMode", "nvme0:0", "independent_nonpersistent"},
       {},
       {"nvme0:0.mode = \"independent-nonpersistent\""}},
      {{"Disk", "SetSharing", "scsi0:0", "none"}, {"scsi0:0.sharing = \"multi-writer\""}, {}},
      {{"Disk", "SetReservation", "scsi0:0", "0"}, {"sched.scsi0:0.reservation = \"5\""}, {}},
      {{"Disk", "SetShares", "nvme0:0", "low"}, {}, {"sched.nvme0:0.shares = \"low\""}},
      {{"Disk", "SetShares", "scsi0:0", ""}, {"sched.scsi0:0.shares = \"high\""}, {}},
      {{"Disk", "SetThroughputCap", "scsi0:0", "2048"}, {}, {}},
      {{"Disk", "SetThroughputCap", "scsi0:0", "-1"}, {"sched.scsi0:0.throughputCap = \"2k\""}, {}},
      {{"Disk", "SetThroughputCap", "nvme0:0", "1025"}, {}, {"sched.nvme0:0.throughputCap = \"1025\""}},
      {{"Disk", "SetBandwidthCap", "nvme0:0", "3072"}, {}, {"sched.nvme0:0.bandwidthCap = \"3M\""}},
      {{"Disk", "SetBandwidthCap", "nvme0:0", "0"}, {}, {"sched.nvme0:0.bandwidthCap = \"0k\""}},
      {{"Disk", "SetBandwidthCap", "scsi0:0", "-2"},
       {"sched.scsi0:0.bandwidthCap = \"10 G\""},
       {"sched.scsi0:0.bandwidthCap = \"off\""}},
      {{"Disk", "SetPresent", "scsi0:1", "TRUE"},
       {"scsi0:1.present = \"FALSE\""},
       {"scsi0:1.present = \"TRUE\""}},
      {{"Disk", "SetPresent", "scsi0:0", "FALSE"}, {"scsi0:0.present = \"TRUE\""}, {}},
      {{"Disk", "Purge", "scsi0:3"},
       {"scsi0:3.present = \"TRUE\"", "scsi0:3.deviceType = \"cdrom-image\"",
        "scsi0:3.fileName = \"iso/setup.iso\"", "scsi0:3.exclusive = \"TRUE\""},
       {}},
      {{"Disk", "Purge", "scsi0:0"},
       {"scsi0:0.present = \"TRUE\"", "scsi0:0.fileName = \"main.tqdk\"",
        "scsi0:0.mode = \"independent-persistent\"", "scsi0:0.sharing = \"multi-writer\"",
        "scsi0:0.redo = \"main.tqdk.REDO_a1\"", "sched.scsi0:0.shares = \"high\"",
        "sched.scsi0:0.throughputCap = \"2k\"", "sched.scsi0:0.bandwidthCap = \"10 G\"",
        "sched.scsi0:0.reservation = \"5\""},
       {}},
      {{"Disk", "Move", "scsi0:3", "scsi0:5"},
       {"scsi0:3.present = \"TRUE\"", "scsi0:3.deviceType = \"cdrom-image\"",
        "scsi0:3.fileName = \"iso/setup.iso\"", "scsi0:3.exclusive = \"TRUE\""},
       {"scsi0:5.present = \"TRUE\"", "scsi0:5.deviceType = \"cdrom-image\"",
        "scsi0:5.fileName = \"iso/setup.iso\"", "scsi0:5.exclusive = \"TRUE\""}},
      /* A disk takes its scheduling settings along to its new label. */
      {{"Disk", "Move", "scsi0:0", "scsi0:5"},
       {"scsi0:0.present = \"TRUE\"", "scsi0:0.fileName = \"main.tqdk\"",
        "scsi0:0.mode = \"independent-persistent\"", "scsi0:0.sharing = \"multi-writer\"",
        "scsi0:0.redo = \"main.tqdk.REDO_a1\"", "sched.scsi0:0.shares = \"high\"",
        "sched.scsi0:0.throughputCap = \"2k\"", "sched.scsi0:0.bandwidthCap = \"10 G\"",
        "sched.scsi0:0.reservation = \"5\""},
       {"scsi0:5.present = \"TRUE\"", "scsi0:5.fileName = \"main.tqdk\"",
        "scsi0:5.mode = \"independent-persistent\"", "scsi0:5.sharing = \"multi-writer\"",
        "scsi0:5.redo = \"main.tqdk.REDO_a1\"", "sched.scsi0:5.shares = \"high\"",
        "sched.scsi0:5.throughputCap = \"2k\"", "sched.scsi0:5.bandwidthCap = \"10 G\"",
        "sched.scsi0:5.reservation = \"5\""}},
      {{"Disk", "SetBackingInfo", "ide0:0", "cdrom_raw", "", "FALSE"},
       {"ide0:0.deviceType = \"atapi-cdrom\"", "ide0:0.clientDevice = \"TRUE\""},
       {"ide0:0.deviceType = \"cdrom-raw\"", "ide0:0.autodetect = \"TRUE\"",
        "ide0:0.fileName = \"auto detect\""}},
      /* An absolute path to a file the search path finds is kept as its
       * base name; the search leaves "fileSearchPath" alone. */
      {{"Disk", "SetBackingInfo", "scsi0:0", "disk", "@DIR@/raw.tqdk", "TRUE"},
       {"scsi0:0.fileName = \"main.tqdk\""},
       {"scsi0:0.fileName = \"raw.tqdk\"", "scsi0:0.clientDevice = \"TRUE\""}},
      {{"Disk", "SetBackingInfo", "nvme0:0", "disk_plain", "/srv/plain.tqdk", "FALSE"},
       {"nvme0:0.fileName = \"/vms/data.tqdk\""},
       {"nvme0:0.fileName = \"/srv/plain.tqdk\"", "nvme0:0.deviceType = \"plainDisk\""}},
      {{"Disk", "SetHardDiskHostBuffer", "automatic"}, {"hard-disk.hostBuffer = \"disabled\""}, {}},
      {{"Disk", "SetHardDiskPageAlign", "aligned"}, {}, {"hard-disk.pageAlignment = \"aligned\""}},
      {{"Disk", "SetDiskUuidEnabled", "FALSE"}, {"disk.EnableUUID = \"TRUE\""}, {}},
      {{"Disk", "SetZideCacheEnabled", "TRUE"}, {}, {"zide.cacheEnable = \"TRUE\""}},
      {{"Disk", "SetGlobalCtkDisallowed", "TRUE"}, {}, {"ctkDisallowed = \"TRUE\""}},
      {{"Disk", "SetHideTypeOfROnlyPart", "TRUE"}, {}, {"hard-disk.enableIBR = \"TRUE\""}},
      {{"Nvme", "SetBusType", "nvme0", "physical"}, {}, {"nvme0.sharedBus = \"physical\""}},
      {{"Nvme", "SetMaxDevices", "nvme0", "8"}, {}, {"nvme0.numNamespaces = \"8\""}},
      {{"Nvme", "SetMaxDevices", "nvme0", "64"}, {}, {}},
      {{"Nvme", "SetPciSlotNumber", "nvme0", "-1"}, {}, {}},
      {{"Nvme", "SetPciSlotNumber", "nvme0", "160"}, {}, {"nvme0.pciSlotNumber = \"160\""}},
      {{"Nvme", "SetPresent", "nvme1", "TRUE"}, {}, {"nvme1.present = \"TRUE\""}},
      {{"Nvme", "Move", "nvme0", "nvme3"},
       {"nvme0.present = \"TRUE\""},
       {"nvme3.present = \"TRUE\""}},
      {{"Sata", "Purge", "sata0"}, {"sata0.present = \"TRUE\""}, {}},
      {{"Sata", "SetMaxDevices", "sata0", "4"}, {}, {"sata0.numPorts = \"4\""}},
      {{"Sata", "SetNumaNode", "sata0", "1"}, {}, {"sata0.pxm = \"1\""}},
      {{"Sata", "SetType", "sata0", "ahci"}, {}, {}},
   };
   const std::string original = ReadFile(vm_);
   for (const SetterCase &c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      // Puts the fixture back before each row. Without this, rows would build on each other, and a
      // line that an earlier row removed would be missing from the later ones.
      dir_.Write("storage.tqx", original);
      std::vector<std::string> args = {"@"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r = Tolvik(args);
      EXPECT_EQ(r.status, 0) << r.err;
      std::vector<std::string> expected = Lines(original);
      for (const std::string &line : c.removed) {
         // Finds a single occurrence, so if the fixture held the same line twice the other copy
         // would still be expected.
         auto found = std::find(expected.begin(), expected.end(), line);
         // Has to stop the test: erasing end() is undefined behaviour. It also catches a row that
         // names a line the fixture no longer holds.
         ASSERT_NE(found, expected.end()) << line;
         expected.erase(found);
      }
      expected.insert(expected.end(), c.added.begin(), c.added.end());
      // The added lines were put at the end, and Lines returns sorted text, so the expectation
      // must be sorted again before the two can be compared.
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(Lines(ReadFile(vm_)), expected);
   }
}

// A command that must fail. The error is looked for anywhere in standard error, so the program may
// print other text around it.
struct RefusalCase {
   std::vector<std::string> args;
   std::string error;   /* what standard error holds */
};

// Every refusal must exit with 255 and leave the file byte for byte as it was; the setter test
// above compares only sorted lines.
TEST_F(StorageTest, RefusalsPrintTheirTextAndLeaveTheFile)
{
   // A command that reports two problems at once has two rows, one per message: moving scsi0:1 to
   // scsi0:0 must name both the missing source and the taken target. Several rows sit just past a
   // limit: 65 NVMe devices are refused while the setter test accepts 64, and nvme4 is refused
   // while nvme3 is a valid target. Block tracking and multi-writer sharing exclude each other,
   // and each is tried on a disk that already has the other.
   const RefusalCase cases[] = {
      {{"Disk", "SetCtkEnabled", "scsi0:0", "TRUE"},
       "Cannot enable changed block tracking and multi-writer sharing at the same time."},
      {{"Disk", "SetSharing", "nvme0:0", "multi_writer"},
       "Cannot enable changed block tracking and multi-writer sharing at the same time."},
      {{"Disk", "SetReadOnly", "scsi0:0", "TRUE"}, "This operation is not supported on this platform."},
      {{"Disk", "SetReadOnly", "bogus", "TRUE"}, "This operation is not supported on this platform."},
      {{"Disk", "SetBackingInfo", "scsi0:3", "cdrom_image", "", "FALSE"},
       "The backing path name is invalid."},
      {{"Disk", "SetBackingInfo", "scsi0:0", "disk", "", "FALSE"},
       "The backing path name is invalid."},
      {{"Disk", "SetBackingInfo", "ide0:1", "disk_raw", "", "FALSE"},
       "The backing path name is invalid."},
      {{"Disk", "SetBackingInfo", "nvme0:0", "passthru_rdm_scsi", "", "FALSE"},
       "The backing path name is invalid."},
      {{"Disk", "Move", "scsi0:1", "scsi0:0"}, "Device 'scsi0:1' does not exist."},
      {{"Disk", "Move", "scsi0:1", "scsi0:0"}, "Device 'scsi0:0' already exists."},
      {{"Disk", "Move", "scsi0:3", "scsi0:0"}, "Device 'scsi0:0' already exists."},
      {{"Disk", "SetMode", "scsi9:0", "persistent"}, "Device label 'scsi9:0' is invalid."},
      {{"Disk", "SetDigest", "scsi0:16", "TRUE"}, "Device label 'scsi0:16' is invalid."},
      {{"Disk", "SetDigest", "scsi0", "TRUE"}, "Device label 'scsi0' is invalid."},
      {{"Disk", "SetReservation", "sata0:30", "1"}, "Device label 'sata0:30' is invalid."},
      {{"Disk", "ConvertAllocType", "scsi0:0", "/vm/disk.tqdk", "thin"},
       "This operation is not supported on this platform."},
      {{"Disk", "BranchCancel"}, "A disk branch operation is not running."},
      {{"Disk", "ConnectionControl", "scsi0:0", "disconnect"},
       "VM is in an invalid state (offline) for this command."},
      {{"Nvme", "SetMaxDevices", "nvme0", "65"},
       "The maximum number of devices 65 is invalid for `nvme0`."},
      {{"Sata", "SetMaxDevices", "sata0", "31"},
       "The maximum number of devices 31 is invalid for `sata0`."},
      {{"Nvme", "SetPciSlotNumber", "nvme0", "-2"},
       "PCI slot number -2 is invalid for device 'nvme0'."},
      {{"Sata", "SetNumaNode", "sata01", "-2"}, "Device label 'sata01' is invalid."},
      {{"Sata", "SetNumaNode", "sata01", "-2"}, "Numa node -2 is invalid for device 'sata01'."},
      {{"Nvme", "SetPresent", "sata0", "TRUE"}, "Device label 'sata0' is invalid."},
      {{"Nvme", "Move", "nvme0", "nvme4"}, "Device label 'nvme4' is invalid."},
      {{"Sata", "Move", "sata2", "sata0"}, "Device 'sata0' already exists."},
      {{"Sata", "HasNoDevice", "sata0"}, "Device controller has a device attached to it."},
   };
   // Read once and not written back between rows, because each row checks that the file did not
   // change.
   const std::string original = ReadFile(vm_);
   for (const RefusalCase &c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      std::vector<std::string> args = {"@"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r = Tolvik(args);
      EXPECT_EQ(r.status, 255);
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_EQ(ReadFile(vm_), original);
   }
}

// Purge and SetPresent FALSE would both have to remove the disk's redo log. For each location and
// "workingDir" in the table, both commands must fail, keep the VM file and leave the redo file in
// place.
TEST_F(StorageTest, RedoLogsAreNotRemovedOutsideTheVmNorWhenTheyAreNoDisks)
{
   TempDir elsewhere;
   std::string outside = elsewhere.Write("other.REDO", "keep");
   // The file must really exist for its row to mean anything. In EachSetterChangesExactlyItsKeys
   // the same redo name is in the VM file, SetUp creates no such file, and both commands succeed.
   std::string inside = dir_.Write("main.tqdk.REDO_a1", "keep");
   // Serves two rows: as the place of a redo log below the VM's directory, and as the relative
   // "workingDir" of the fourth row.
   std::filesystem::create_directories(dir_.path() + "/work");
   std::string below = dir_.Write("work/main.REDO", "keep");
   const std::string refused = "it is not this disk's redo log: ";
   const std::string notRemoved = "Failed to remove nonpersistent disk '";
   /* Where a file lies proves nothing, whatever "workingDir" says: none of
    * these names a disk whose parent is scsi0:0's disk, so none is removed. */
   std::string foreign = elsewhere.path() + "/foreign";
   std::filesystem::create_directories(foreign);
   // Written before the directory changes its owner.
   std::string foreignRedo = elsewhere.Write("foreign/f.REDO", "keep");
   // Run as root, the directory must really get the other owner. An ordinary user may not give
   // files away, so there a failed chown is accepted and the row runs with the directory still
   // owned by that user.
   ASSERT_EQ(chown(foreign.c_str(), 65534, 65534) == 0 || geteuid() != 0, true);
   struct Case {
      std::string redo;
      std::string workingDir;
      bool allowed;
   } cases[] = {
      {outside, "", false},
      {"main.tqdk.REDO_a1", "", false},
      {below, "", false},
      {outside, "work", false},
      {outside, elsewhere.path(), false},
      {foreignRedo, foreign, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.redo + " in " + c.workingDir);
      // Puts the row's path into the disk's redo entry. The second row keeps the fixture's own
      // name, so its text does not change.
      std::string text =
         Replace(ReadFile(kFixtures + "storage.tqx"), "main.tqdk.REDO_a1", c.redo);
      // With an empty value the fixture's own "/nonexistent-working-dir" stays in force.
      if (!c.workingDir.empty()) {
         text = Replace(text, "/nonexistent-working-dir", c.workingDir);
      }
      dir_.Write("storage.tqx", text);
      for (const char *command : {"Purge", "SetPresent"}) {
         std::vector<std::string> args = {"@", "Disk", command, "scsi0:0"};
         // SetPresent needs a value after the label, Purge takes none.
         if (std::string(command) == "SetPresent") {
            args.push_back("FALSE");
         }
         RunResult r = Tolvik(args);
         EXPECT_EQ(r.status, 255);
         EXPECT_NE(r.err.find(notRemoved), std::string::npos) << r.err;
         // Compares two truth values: with "allowed" false the refusal text must be in standard
         // error. The check above it already requires the general failure message for every row.
         EXPECT_EQ(r.err.find(refused) == std::string::npos, c.allowed) << r.err;
         // The comparison is with this row's text, not with the fixture, because the redo path and
         // perhaps "workingDir" were replaced.
         EXPECT_EQ(ReadFile(vm_), text);
      }
   }
   // The error message alone does not prove that a file survived, so the contents are read back
   // after all the commands have run.
   for (const std::string &file : {outside, inside, below, foreignRedo}) {
      EXPECT_EQ(ReadFile(file), "keep");
   }
}

// Both answers exit with 0, so a script must read the printed number and not the status. scsi0:1
// is in the file but with present "FALSE", which counts as absent, and a label that is no device
// at all, "bogus", also gives 0 and not an error. The plain output quotes labels that contain a
// colon and leaves others bare; json quotes them all.
TEST_F(StorageTest, PresenceTestsPrintOneOrZero)
{
   struct Case {
      std::vector<std::string> args;
      std::string out;
   } cases[] = {
      {{"Disk", "IsPresent", "scsi0:0"}, "IsPresent: 1\ndevice: 'scsi0:0'\n"},
      {{"Disk", "IsPresent", "scsi0:1"}, "IsPresent: 0\ndevice: 'scsi0:1'\n"},
      {{"Disk", "IsPresent", "bogus"}, "IsPresent: 0\ndevice: bogus\n"},
      {{"Disk", "IsPresent", "scsi0:0", "-f", "json"},
       "{\n    \"IsPresent\" : 1,\n    \"device\" : \"scsi0:0\"\n}\n"},
      {{"Nvme", "IsChildPresent", "nvme0:0"}, "IsChildPresent: 1\ndevice: 'nvme0:0'\n"},
      {{"Nvme", "IsChildPresent", "nvme0:3"}, "IsChildPresent: 0\ndevice: 'nvme0:3'\n"},
      {{"Sata", "IsPresent", "sata0"}, "IsPresent: 1\ndevice: sata0\n"},
      {{"Sata", "IsPresent", "sata2"}, "IsPresent: 0\ndevice: sata2\n"},
      {{"Sata", "IsChildPresent", "sata0:0"}, "IsChildPresent: 1\ndevice: 'sata0:0'\n"},
      {{"Sata", "IsChildPresent", "sata0:7"}, "IsChildPresent: 0\ndevice: 'sata0:7'\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      std::vector<std::string> args = {"@"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r = Tolvik(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.out);
   }
}

// nvme0:0 and sata0:0 are taken in the fixture, so the first free addresses end in 1. A controller
// that is not there, or a label of another bus such as scsi0 for Nvme, is no failure: the exit
// status is 0 and a plain sentence is printed. Only a controller without a free address makes the
// command fail.
TEST_F(StorageTest, FindFirstFreePrintsTheAddressOrWhyNot)
{
   struct Case {
      std::vector<std::string> args;
      int status;
      std::string out;
   } cases[] = {
      {{"Nvme", "FindFirstFree", "nvme0"}, 0, "FindFirstFree: 'nvme0:1'\n"},
      {{"Nvme", "FindFirstFree", "nvme1"}, 0, "No nvme device found.\n"},
      {{"Nvme", "FindFirstFree", "scsi0"}, 0, "No nvme device found.\n"},
      {{"Sata", "FindFirstFree", "sata0", "-f", "json"},
       0,
       "{\n    \"FindFirstFree\" : \"sata0:1\"\n}\n"},
      {{"Sata", "FindFirstFree", "sata3"}, 0, "No sata device found.\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      std::vector<std::string> args = {"@"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r = Tolvik(args);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, c.out);
   }
   /* A full controller: the search message with 0 and "invalid". */
   ASSERT_EQ(Tolvik({"@", "Sata", "SetMaxDevices", "sata0", "1"}).status, 0);
   RunResult full = Tolvik({"@", "Sata", "FindFirstFree", "sata0"});
   EXPECT_EQ(full.status, 255);
   EXPECT_EQ(full.out, "");
   EXPECT_NE(full.err.find("Search results are: 0 invalid."), std::string::npos) << full.err;
}

// The expected texts also pin what is reported for settings the fixture leaves out, such as -1 for
// a PCI slot number or a NUMA node.
TEST_F(StorageTest, ControllerQueriesListPresentAdapters)
{
   RunResult nvme = Tolvik({"@", "Nvme", "query", "-f", "json"});
   EXPECT_EQ(nvme.status, 0) << nvme.err;
   EXPECT_EQ(ParseBack("json", nvme.out),
             "{\"devices\": [{\"busType\": \"none\", \"hbaType\": \"nvme\", \"label\": "
             "\"nvme0\", \"maxDevices\": 15, \"pciSlotNumber\": -1}]}\n");
   RunResult sata = Tolvik({"@", "Sata", "query", "-f", "toml"});
   EXPECT_EQ(ParseBack("toml", sata.out),
             "{\"devices\": [{\"hbaType\": \"ahci\", \"label\": \"sata0\", \"maxDevices\": 30, "
             "\"numaNode\": -1, \"pciSlotNumber\": -1}]}\n");

   // sata0 is the only SATA controller listed above, so purging it gives the empty listing.
   ASSERT_EQ(Tolvik({"@", "Sata", "Purge", "sata0"}).status, 0);
   RunResult none = Tolvik({"@", "Sata", "query"});
   // rfind with position 0 tests whether the output starts with the text. The space before the
   // newline is part of the message.
   EXPECT_EQ(none.out.rfind("No SATA device labels configured in the guest. \n", 0), 0u)
      << none.out;
   // The notice is not part of the listing, so the first line is cut off before parsing. What
   // follows must still be valid yaml with an empty list.
   EXPECT_EQ(ParseBack("yaml", none.out.substr(none.out.find('\n') + 1)), "{\"devices\": []}\n");
}

/* The listings and the presence and free-address tests only read the VM:
 * another holder of its file lock (a setter at work) does not stop them. */
TEST_F(StorageTest, ReadingCommandsTakeNoFileLock)
{
   // Takes the setting by its position, the third one, and uses its value as the root directory
   // for the configuration. A change to the order of the settings in env_ would break this.
   std::string root = env_.Settings()[2].second;
   std::filesystem::create_directories(root + "/etc/norvane");
   // The temporary stream is destroyed at the end of this statement, which flushes and closes the
   // file before the first command runs.
   std::ofstream(root + "/etc/norvane/config") << "zestro.offline.lockWaitMsec = \"300\"\n";
   std::string before = ReadFile(vm_);
   int error = 0;
   // Held until the end of the test. Released earlier, the reading commands would prove nothing,
   // and the setter would no longer be refused.
   FileLockToken *token = FileLock_Lock(vm_.c_str(), false, 0, &error, nullptr);
   ASSERT_NE(token, nullptr) << error;
   struct Case {
      std::vector<std::string> args;
      std::string out;   // the start of standard output
   } cases[] = {
      {{"Disk", "query", "-f", "json"}, "{\n    \"cdroms\""},
      {{"Disk", "IsPresent", "scsi0:0"}, "IsPresent: 1\n"},
      {{"Nvme", "query"}, "devices:"},
      {{"Nvme", "IsChildPresent", "nvme0:0"}, "IsChildPresent: 1\n"},
      {{"Nvme", "FindFirstFree", "nvme0"}, "FindFirstFree: 'nvme0:1'\n"},
      {{"Sata", "query"}, "devices:"},
      {{"Sata", "IsPresent", "sata0"}, "IsPresent: 1\n"},
      {{"Sata", "IsChildPresent", "sata0:0"}, "IsChildPresent: 1\n"},
      {{"Sata", "FindFirstFree", "sata0"}, "FindFirstFree: 'sata0:1'\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      std::vector<std::string> args = {"@"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r = Tolvik(args);
      EXPECT_EQ(r.status, 0) << r.err;
      // Only the start is compared, since the full listings and answers are checked by the tests
      // above.
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
   }
   /* Its answer is the controller's, not the lock's. */
   RunResult attached = Tolvik({"@", "Sata", "HasNoDevice", "sata0"});
   EXPECT_EQ(attached.status, 255);
   // The status is 255 for a lock failure too, as the setter below shows, so only the text tells
   // that the command got past the lock and looked at the controller.
   EXPECT_NE(attached.err.find("Device controller has a device attached to it."),
             std::string::npos)
      << attached.err;
   /* A setter still waits for the lock and fails, the file untouched. */
   RunResult set = Tolvik({"@", "Sata", "SetNumaNode", "sata0", "1"});
   EXPECT_EQ(set.status, 255);
   EXPECT_NE(set.err.find("Unable to lock configuration file '"), std::string::npos) << set.err;
   EXPECT_EQ(ReadFile(vm_), before);
   ASSERT_TRUE(FileLock_Unlock(token, nullptr, nullptr));
}

} // namespace
