// The VM, floppy and CD-ROM utility commands as a client writes them:
// reading a configuration into the tree, creating one with its default
// devices, creating a floppy image, probing a CD-ROM device and managing a
// VM; bad input is refused and leaves every file as it was.
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "vmhsTestUtil.h"

namespace {

using vmhstest::Get;

bool Contains(const std::string &text, const std::string &part)
{
   return text.find(part) != std::string::npos;
}

// A stat failure for whatever reason counts as absent, so EXPECT_FALSE(Exists(...)) is how these
// tests show that a refused command left nothing behind.
bool Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

// Each test gets a started host of its own from StartedHostTest and sends commands as a client
// would: an entry is written below "util/<group>/cmd/", and the test then waits for its final
// status.
class VmhsVmUtilTest : public vmhstest::StartedHostTest {
protected:
   /* Runs one command of group ("vm", "floppy", "cdrom"); the entry. */
   std::string Run(const std::string &group, const std::string &op,
                   const std::map<std::string, std::string> &in, std::string *outcome)
   {
      // BeginEntry leaves its transaction open and EndEntry commits it, so the op and its inputs
      // reach the host together. Waiting for the outcome has to come after that commit.
      std::string entry =
         vmhstest::BeginEntry(client_, Root() + "util/" + group + "/cmd/", op, in);
      vmhstest::EndEntry(client_);
      *outcome = vmhstest::CommandOutcome(client_, entry);
      // The path ends at the op, so a caller appends what it wants to read: for "readVMCfg",
      // adding "out/cfgVal/name" gives "<entry>op/readVMCfg/out/cfgVal/name".
      return entry + "op/" + op + "/";
   }

   std::string Outcome(const std::string &group, const std::string &op,
                       const std::map<std::string, std::string> &in)
   {
      std::string outcome;
      Run(group, op, in, &outcome);
      return outcome;
   }
};

// MakeVm writes the VM's name as displayName, so reading "a" back from the tree shows that the
// value came from the file.
TEST_F(VmhsVmUtilTest, ReadVMCfgPublishesTheConfigurationPicture)
{
   std::string cfg = MakeVm("a");
   std::string outcome;
   std::string op = Run("vm", "readVMCfg", {{"file", cfg}}, &outcome);
   ASSERT_EQ(outcome, "done");
   EXPECT_EQ(Get(client_, op + "out/cfgVal/name"), "a");

   struct Case {
      std::map<std::string, std::string> in;
      std::string want;
   } cases[] = {
      {{}, "error -6"},
      {{{"file", Path("vms/none.tqx")}}, "error -"},
   };
   // The wanted text is compared as a prefix, because CommandOutcome appends the error message to
   // the code. "error -" accepts whatever negative code a missing file gives, while a missing
   // input has to give -6.
   for (const Case &c : cases) {
      std::string got = Outcome("vm", "readVMCfg", c.in);
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
   }
}

// Each case lists lines the new file must hold and lines it must not. A version of "0" leaves the
// choice to the host, which gives config.version 8 and virtualHW.version 21. An explicit hardware
// version 6 is kept and drops the devices listed as absent, and configuration version 7 leaves out
// the nvram line.
TEST_F(VmhsVmUtilTest, CreateVMCfgWritesANewConfigurationWithItsDefaultDevices)
{
   struct Case {
      const char *name;
      const char *cfgVersion;
      const char *hwVersion;
      std::vector<std::string> present;
      std::vector<std::string> absent;
   } cases[] = {
      {"n", "0", "0",
       {"config.version = \"8\"", "virtualHW.version = \"21\"", "memsize = \"512\"", "nvram = \"n.nvram\"",
        "hpet0.present = \"TRUE\"", "kestil0.present = \"TRUE\"", "pciBridge0.present = \"TRUE\"",
        "pciBridge7.virtualDev = \"pcieRootPort\"", "pciBridge4.functions = \"8\"",
        "svga.autodetect", "mks.enable3d = \"TRUE\""},
       {}},
      {"seven", "7", "0", {"virtualHW.version = \"21\""}, {"nvram ="}},
      {"six", "0", "6",
       {"virtualHW.version = \"6\"", "pciBridge0.present = \"TRUE\"", "svga.autodetect"},
       {"pciBridge4.", "kestil0.", "mks.enable3d = \"TRUE\"", "hpet0.present = \"TRUE\""}},
   };
   for (const Case &c : cases) {
      /* The directory is made on the way. */
      std::string file = Path(std::string("vms/") + c.name + "/" + c.name + ".tqx");
      /* A new VM's picture holds its processors and memory at least. */
      std::string outcome = Outcome("vm", "createVMCfg",
                                    {{"file", file},
                                     {"cfgVal/cfgVersion", c.cfgVersion},
                                     {"cfgVal/hwVersion", c.hwVersion},
                                     {"cfgVal/dev/#1/key", "vcpu"},
                                     {"cfgVal/dev/#1/class", "vcpu"},
                                     {"cfgVal/dev/#1/present", "1"},
                                     {"cfgVal/dev/#2/key", "memory"},
                                     {"cfgVal/dev/#2/class", "memory"},
                                     {"cfgVal/dev/#2/present", "1"},
                                     {"cfgVal/dev/#2/class/memory/sizeMb", "512"}});
      ASSERT_EQ(outcome, "done") << c.name;
      std::string text = filetest::ReadAll(file);
      for (const std::string &p : c.present) {
         EXPECT_TRUE(Contains(text, p)) << c.name << ": " << p << "\n" << text;
      }
      for (const std::string &a : c.absent) {
         EXPECT_FALSE(Contains(text, a)) << c.name << ": " << a << "\n" << text;
      }
      // The owner's execute bit is part of the expected result, so a file with the right text but
      // plain 0644 permissions would fail here.
      struct stat st;
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_NE(st.st_mode & S_IXUSR, 0u) << c.name;
   }
}

// An existing file is refused with -5 and keeps its text, which is read before the commands and
// compared afterwards. With createDir "0" the missing directory makes the command fail and is not
// created, unlike in the previous test, where the directory is made on the way.
TEST_F(VmhsVmUtilTest, CreateVMCfgRefusesAnExistingFileAndAMissingDirectory)
{
   std::string cfg = MakeVm("a");
   std::string before = filetest::ReadAll(cfg);
   struct Case {
      std::map<std::string, std::string> in;
      std::string want;
   } cases[] = {
      {{{"file", cfg}}, "error -5"},
      {{{"file", Path("vms/gone/b.tqx")}, {"createDir", "0"}}, "error -"},
      {{}, "error -6"},
   };
   for (const Case &c : cases) {
      std::string got = Outcome("vm", "createVMCfg", c.in);
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
   }
   EXPECT_EQ(filetest::ReadAll(cfg), before);
   EXPECT_FALSE(Exists(Path("vms/gone")));
}

// A size of "-1" asks for the default image, 1474560 bytes, which is 2880 sectors of 512. Another
// negative size such as "-7" is refused with -6 and leaves no file.
TEST_F(VmhsVmUtilTest, CreateFloppyMakesAnImageOfTheAskedSize)
{
   struct Case {
      const char *name;
      const char *size;
      int64_t bytes;
   } cases[] = {{"default.tqfd", "-1", 1474560}, {"small.tqfd", "737280", 737280}};
   for (const Case &c : cases) {
      std::string file = Path(std::string("vms/") + c.name);
      ASSERT_EQ(Outcome("floppy", "createFloppy", {{"file", file}, {"sizeInBytes", c.size}}),
                "done")
         << c.name;
      struct stat st;
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, c.bytes) << c.name;
   }

   // The file has known contents, so the comparison after the refusals shows that the command
   // neither truncated nor replaced it.
   filetest::WriteAll(Path("vms/kept.tqfd"), "kept");
   struct Refusal {
      std::map<std::string, std::string> in;
      std::string want;
   } refusals[] = {
      {{{"file", Path("vms/kept.tqfd")}}, "error -5"},
      {{{"file", Path("vms/none/a.tqfd")}}, "error -1"},
      {{{"file", Path("vms/neg.tqfd")}, {"sizeInBytes", "-7"}}, "error -6"},
      {{}, "error -6"},
   };
   for (const Refusal &r : refusals) {
      std::string got = Outcome("floppy", "createFloppy", r.in);
      EXPECT_EQ(got.substr(0, r.want.size()), r.want) << got;
   }
   EXPECT_EQ(filetest::ReadAll(Path("vms/kept.tqfd")), "kept");
   EXPECT_FALSE(Exists(Path("vms/neg.tqfd")));
}

// A device that cannot be probed is an answer and not a failure: the command ends "done" with
// rawSupport 0. It fails with -6 when no device is named at all.
TEST_F(VmhsVmUtilTest, CdromProbesAnswerForTheDeviceNamed)
{
   // The capture is attached before the first probe, because LogLines drops everything logged
   // ahead of its own marker and the open failure checked below has to come after it.
   vmhstest::LogLines log;
   filetest::WriteAll(Path("plain"), "not a drive");
   struct Case {
      std::string device;
      std::string want;
   } cases[] = {{"auto detect", "0"}, {"AUTO DETECT", "0"}, {Path("plain"), "0"}};
   for (const Case &c : cases) {
      std::string outcome;
      std::string op = Run("cdrom", "getRawSupport", {{"device", c.device}}, &outcome);
      ASSERT_EQ(outcome, "done") << c.device;
      EXPECT_EQ(Get(client_, op + "out/rawSupport"), c.want) << c.device;
   }
   // "auto detect", in either case, ends at /dev/cdrom below the temporary root, where no such
   // node exists. The logged path shows that the machine's real drive was not consulted.
   EXPECT_TRUE(log.Contains("CDROM_RawVerify: could not open device '" + root_ + "/dev/cdrom'"));
   EXPECT_EQ(Outcome("cdrom", "getRawSupport", {}).substr(0, 8), "error -6");

   EXPECT_EQ(Outcome("cdrom", "getHostPath", {{"device", "/dev/sr0"}}), "done");
   EXPECT_EQ(Outcome("cdrom", "getHostPath", {}).substr(0, 8), "error -6");
}

// The path the command hands out must equal the one VMHS_GetVMPath computes from the same
// configuration path, since clients use both to address the VM.
TEST_F(VmhsVmUtilTest, ManageVMReturnsTheVmPathAndNeverLogsTheKeyCache)
{
   vmhstest::LogLines log;
   std::string cfg = MakeVm("m");
   std::string outcome;
   std::string op = Run("vm", "manageVM", {{"cfgPath", cfg}}, &outcome);
   ASSERT_EQ(outcome, "done");
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VMHS_GetVMPath(instance_, cfg.c_str(), vmPath), 0);
   EXPECT_EQ(Get(client_, op + "out/vmPath"), vmPath);

   const std::string secret = "c2NbioS3EOtbuP4hPHUqVV18IOo5";
   struct Case {
      std::map<std::string, std::string> in;
      std::string want;
   } cases[] = {
      {{}, "error -6"},
      {{{"cfgPath", Path("vms/none/none.tqx")}}, "error -"},
      {{{"cfgPath", MakeVm("k")}, {"exportedKeyCache", secret}}, "error -"},
   };
   for (const Case &c : cases) {
      std::string got = Outcome("vm", "manageVM", c.in);
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
   }
   // The capture has been open since before the first command, so this covers the refused manageVM
   // that carried the key cache, including whatever its failure path logged.
   EXPECT_FALSE(log.Contains(secret));
}

// A disk counts when its own entry is present and its deviceType is rawDisk. The cases use high
// slots, scsi3:15 and nvme0:63, and a sata disk marked absent that must not count.
TEST_F(VmhsVmUtilTest, CfgHasRawDiskFindsAPresentRawDiskOnAnyBus)
{
   struct Case {
      const char *name;
      std::string extra;
      bool raw;
   } cases[] = {
      {"plain", "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n", false},
      {"scsi", "scsi3:15.present = \"TRUE\"\nscsi3:15.deviceType = \"rawDisk\"\n", true},
      {"nvme", "nvme0:63.present = \"TRUE\"\nnvme0:63.deviceType = \"rawDisk\"\n", true},
      {"absent", "sata0:0.present = \"FALSE\"\nsata0:0.deviceType = \"rawDisk\"\n", false},
   };
   for (const Case &c : cases) {
      // The variable starts as the opposite of the expected answer, so a call that returned 0
      // without writing its result would fail the check.
      bool raw = !c.raw;
      EXPECT_EQ(VMHSCfgHasRawDisk(MakeVm(c.name, c.extra).c_str(), nullptr, &raw), 0) << c.name;
      EXPECT_EQ(raw, c.raw) << c.name;
   }
   bool raw = true;
   EXPECT_EQ(VMHSCfgHasRawDisk(Path("vms/none.tqx").c_str(), nullptr, &raw), -1);
}

}  // namespace
