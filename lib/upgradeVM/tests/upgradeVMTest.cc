/*
 * The VM upgrade on fixture configurations: the check's refusals and
 * downgrade lists, the device rewrite with the files it stages (read back by
 * an independent reader), the disk walk, stamping and migration over a disk
 * library that opens nothing yet, and the CD-ROM test.
 */
#include "upgradeVM/upgradeVM.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "testsupport/testFiles.h"
#include "log/tests/logCapture.h"
#include "text/msgList.h"
#include "productState/productState.h"
#include "dictionary/dictionary.h"

namespace {

// Runs the upgrade check, the configuration rewrite and the disk functions against configurations
// placed in a temporary directory. Most tests call Load, which copies a fixture to vm.tqx and
// fills dict_ from it, then pass both the path and dict_, because the code under test writes some
// results to the file and leaves others in the dictionary. Get looks at the dictionary and
// ReadBack at the file through a separate Python process, while Ids and Text read the messages
// gathered in msgs_. Both members live across several loads within a test, so a test that checks
// twice has to drop the old messages in between.
std::string Fixture(const std::string &name)
{
   return std::string(NORVANE_TEST_DATA) + "/fixtures/" + name;
}

std::vector<std::string> Ids(const MsgList *msgs)
{
   std::vector<std::string> out;   // oldest first
   for (const MsgList *m = msgs; m != nullptr; m = m->next) {
      out.insert(out.begin(), m->id);
   }
   return out;
}

// Renders only the first message of the list: the copy is cut after its head and the tail freed,
// so the caller's list stays whole. The copy is dereferenced without a test, which is why callers
// first assert that the list is not null.
std::string Text(const MsgList *m)
{
   MsgList *one = MsgList_Copy(m);
   MsgList_Free(one->next);
   one->next = nullptr;
   char *s = MsgList_ToString(one);
   std::string out = s != nullptr ? s : "";
   free(s);
   MsgList_Free(one);
   return out;
}

// Owns the dictionary and the message list of a test; whichever of them a test leaves behind is
// released in TearDown.
class UpgradeVMTest : public filetest::TempDirTest {
protected:
   void TearDown() override
   {
      if (dict_ != nullptr) {
         Dictionary_Free(dict_);
      }
      MsgList_Free(msgs_);
      filetest::TempDirTest::TearDown();
   }

   // Copies the fixture to <dir>/vm.tqx and loads it.
   std::string Load(const std::string &fixture)
   {
      std::string path = Path("vm.tqx");
      filetest::WriteAll(path, filetest::ReadAll(Fixture(fixture)));
      // A test may load several fixtures in a row, and each load replaces the dictionary and
      // empties the message list. Without that, Ids would also report the messages of an earlier
      // check.
      if (dict_ != nullptr) {
         Dictionary_Free(dict_);
      }
      dict_ = Dictionary_Create();
      EXPECT_TRUE(Dictionary_LoadNoMsgs(dict_, path.c_str())) << fixture;
      MsgList_Free(msgs_);
      msgs_ = nullptr;
      return path;
   }

   // Returns "(unset)" for a missing key, so that absence can be compared like a value and differs
   // from an empty string. The key goes in as an argument of "%s" because the parameter it fills
   // is a format.
   std::string Get(const char *key)
   {
      char *v = Dictionary_GetString(dict_, nullptr, "%s", key);
      std::string out = v != nullptr ? v : "(unset)";
      free(v);
      return out;
   }

   // The keys as the independent reader sees them in the file.
   std::string ReadBack(const std::string &file, const std::vector<std::string> &keys)
   {
      // The path and the keys stand between single quotes in the shell command, so none of them
      // may contain a single quote.
      std::string cmd = "python3 '" + std::string(NORVANE_TEST_DATA) + "/readConfig.py' '" + file +
                        "'";
      for (const std::string &k : keys) {
         cmd += " '" + k + "'";
      }
      FILE *p = popen(cmd.c_str(), "r");
      EXPECT_NE(p, nullptr);
      std::string out;
      char buf[512];
      size_t n;
      // EXPECT_NE does not end the function, so the loop and the pclose below test p again for the
      // case that popen failed.
      while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) {
         out.append(buf, n);
      }
      // A reader that exits with an error fails the test even if it printed something; what it
      // printed is then shown with the failure.
      EXPECT_EQ(p != nullptr ? pclose(p) : -1, 0) << out;
      return out;
   }

   Dictionary *dict_ = nullptr;
   MsgList *msgs_ = nullptr;
};

// One call of UpgradeVM_Check with the verdict and the message ids it must give, oldest id first.
struct CheckCase {
   const char *fixture;
   uint32_t target;
   std::vector<const char *> files;   // made empty beside vm.tqx first
   bool ok;
   std::vector<std::string> ids;
};

// CheckTexts picks rows 0, 1, 4, 7 and 10 by position, so a row added anywhere but at the end
// shifts its cases. Neighbouring rows test both sides of a rule: target 3 is refused and 4
// accepted, 22 refused and 21 accepted, and the legacy snapshot is refused only when both of its
// files exist.
const CheckCase kCheckCases[] = {
   {"plain.tqx", 3, {}, false, {"msg.upgrade.oldTargetHW"}},
   {"plain.tqx", 22, {}, false, {"msg.upgrade.unknownTargetHW"}},
   {"plain.tqx", 21, {}, true, {}},
   {"plain.tqx", 4, {}, true, {}},
   {"cluster.tqx", 14, {}, false, {"msg.upgradeDisk.unsupportedClusterOption"}},
   {"clusterRdm.tqx", 14, {}, true, {}},
   {"suspended.tqx", 21, {}, true, {}},
   {"suspended.tqx", 21, {"vm.tqss"}, false, {"msg.upgrade.suspendedVM"}},
   {"legacy6.tqx", 14, {"vm.tqsn"}, true, {}},
   {"legacy6.tqx", 14, {"vm.tqx.sav"}, true, {}},
   {"legacy6.tqx", 14, {"vm.tqsn", "vm.tqx.sav"}, false, {"msg.upgrade.snapshotDataLoss"}},
   {"serial.tqx", 9, {}, true,
    {"msg.upgradeVM.downgrade.removeDev", "msg.upgradeVM.downgrade.unsupportedDev"}},
};

TEST_F(UpgradeVMTest, CheckRefusals)
{
   for (const CheckCase &c : kCheckCases) {
      std::string path = Load(c.fixture);
      for (const char *f : c.files) {
         filetest::WriteAll(Path(f), "");
      }
      EXPECT_EQ(UpgradeVM_Check(path.c_str(), dict_, c.target, 8, nullptr, nullptr, false, &msgs_),
                c.ok)
         << c.fixture << " " << c.target;
      EXPECT_EQ(Ids(msgs_), c.ids) << c.fixture << " " << c.target;
      // All rows share one directory. If vm.tqsn stayed behind from the first legacy6 row, the
      // next one, which adds only vm.tqx.sav, would find both files and be refused although it
      // expects success.
      for (const char *f : c.files) {
         unlink(Path(f).c_str());
      }
   }
}

TEST_F(UpgradeVMTest, CheckTexts)
{
   // The messages contain the product name, so the expected texts are built from the same source
   // as the real ones.
   std::string product = ProductState_GetName();
   const std::pair<size_t, std::string> texts[] = {
      {0, "Requested hardware version 3 is not supported by " + product + ".\n"},
      {1, "Requested hardware version 22 is not supported by " + product + ".\n"},
      {4, "Cannot upgrade this virtual machine. See the \"Upgrading Clusters\" section of the "
          "\"Setup for Microsoft Cluster Service\" guide in the product documentation.\n"},
      {7, "The virtual machine cannot be upgraded while it is suspended.\n"},
      {10, "This virtual machine could not be upgraded because upgrading a virtual machine with "
           "a powered on or suspended snapshot would result in data loss.\n"},
   };
   // The number in each pair is an index into kCheckCases, which supplies the fixture, the target
   // and the extra files.
   for (const auto &[row, want] : texts) {
      const CheckCase &c = kCheckCases[row];
      std::string path = Load(c.fixture);
      for (const char *f : c.files) {
         filetest::WriteAll(Path(f), "");
      }
      EXPECT_FALSE(UpgradeVM_Check(path.c_str(), dict_, c.target, 8, nullptr, nullptr, false,
                                   &msgs_));
      ASSERT_NE(msgs_, nullptr);
      EXPECT_EQ(Text(msgs_), want);
      for (const char *f : c.files) {
         unlink(Path(f).c_str());
      }
   }

   std::string path;

   path = Load("serial.tqx");
   ASSERT_TRUE(UpgradeVM_Check(path.c_str(), dict_, 9, 8, nullptr, nullptr, false, &msgs_));
   ASSERT_NE(msgs_, nullptr);
   ASSERT_NE(msgs_->next, nullptr);
   // The general warning is appended last and therefore heads the list; the device list comes
   // after it.
   EXPECT_EQ(Text(msgs_), "Downgrading this virtual machine will restrict functionality.\n\n");
   EXPECT_EQ(Text(msgs_->next), "The following devices will be removed:\n\n"
                                " * serial4\n * serial5\n * serial6\n * serial7\n\n");

   // A configuration that cannot be read gives no undo-point information.
   MsgList_Free(msgs_);
   // The list has just been freed and the next call appends through this pointer, so it must be
   // null again.
   msgs_ = nullptr;
   // The dictionary is still that of serial.tqx and gets past the version tests. Only the path is
   // wrong, so the refusal comes from reading the undo-point information, which starts from the
   // path.
   EXPECT_FALSE(UpgradeVM_Check(Path("missing.tqx").c_str(), dict_, 14, 8, nullptr, nullptr,
                                false, &msgs_));
   EXPECT_EQ(Ids(msgs_), (std::vector<std::string>{"msg.upgrade.initUndopointInfoFailed"}));
}

// Going down to hardware version 13 must leave the processor count and memory size within that
// version's limits: 128 processors and 6275072 MB, which is 6128 GB.
TEST_F(UpgradeVMTest, DowngradeLimits)
{
   std::string path = Load("big17.tqx");
   ASSERT_TRUE(UpgradeVMAddRemoveDevice(path.c_str(), dict_, 13, 8, UPGRADEVM_PLATFORM_HOSTED));
   EXPECT_EQ(Get("numvcpus"), "128");
   EXPECT_EQ(Get("memsize"), "6275072");
   EXPECT_EQ(Get("virtualHW.version"), "13");
   EXPECT_EQ(Get("config.version"), "8");
   EXPECT_EQ(Get("usb.present"), "(unset)");   // no crossing of configuration version 8

   // The three calls each spoil one argument: the platform, the hardware version, then the
   // configuration version. A zero in either version is refused before the dictionary is touched.
   EXPECT_FALSE(UpgradeVMAddRemoveDevice(path.c_str(), dict_, 13, 8, 3));
   EXPECT_FALSE(UpgradeVMAddRemoveDevice(path.c_str(), dict_, 0, 8, 2));
   EXPECT_FALSE(UpgradeVMAddRemoveDevice(path.c_str(), dict_, 13, 0, 4));
}

// Crossing from 19 to 20 replaces a layout that the configuration states, but must not add the key
// where it was unset.
TEST_F(UpgradeVMTest, MotherboardLayoutFrom19To20)
{
   std::string path = Load("layout19.tqx");
   ASSERT_TRUE(UpgradeVMAddRemoveDevice(path.c_str(), dict_, 20, 8, UPGRADEVM_PLATFORM_HOSTED));
   EXPECT_EQ(Get("chipset.motherboardLayout"), "i440bx");
   path = Load("nolayout19.tqx");
   ASSERT_TRUE(UpgradeVMAddRemoveDevice(path.c_str(), dict_, 20, 8, UPGRADEVM_PLATFORM_HOSTED));
   EXPECT_TRUE(Dictionary_IsUnset(dict_, "chipset.motherboardLayout"));
}

// The masks are written when the version goes from below 18 to 18 or above and the configuration
// declares complete masks. Three of the written keys are sampled, and gl43 stands for a key that
// is not in the table.
TEST_F(UpgradeVMTest, SvgaMasksAt18)
{
   std::string path = Load("masks17.tqx");
   ASSERT_TRUE(UpgradeVMAddRemoveDevice(path.c_str(), dict_, 18, 8, UPGRADEVM_PLATFORM_HOSTED));
   EXPECT_EQ(Get("featMask.vm.svga.maxTextureSize"), "MinVal:8192");
   EXPECT_EQ(Get("featMask.vm.svga.supports3D"), "MinVal:1");
   EXPECT_EQ(Get("featMask.vm.svga.dxMaxConstantBuffers"), "MinVal:14");
   EXPECT_EQ(Get("featMask.vm.svga.gl43"), "(unset)");
   path = Load("big17.tqx");   // without complete masks
   ASSERT_TRUE(UpgradeVMAddRemoveDevice(path.c_str(), dict_, 18, 8, UPGRADEVM_PLATFORM_HOSTED));
   EXPECT_EQ(Get("featMask.vm.svga.maxTextureSize"), "(unset)");
}

TEST_F(UpgradeVMTest, UpFromConfigVersion6)
{
   std::string path = Load("old6.tqx");
   // Gives the CD-ROM an ordinary file to point at, so that the raw-device test turns it down and
   // the type stays atapi-cdrom.
   filetest::WriteAll(Path("cd.iso"), "");
   // The guest name is renamed before the staging writes the file, so winvista shows up in the
   // file as well as in the dictionary.
   ASSERT_TRUE(UpgradeVMAddRemoveDevice(path.c_str(), dict_, 7, 8, UPGRADEVM_PLATFORM_HOSTED));

   // The staged file: version 8 and the disk modes converted.
   EXPECT_EQ(ReadBack(path, {"config.version", "ide0:0.mode", "ide0:0.redo", "ide0:0.fileName",
                             "ide0:1.mode", "ide1:0.deviceType", "guestOS"}),
             "config.version=8\n"
             "ide0:0.mode=persistent\n"
             "ide0:0.redo unset\n"
             "ide0:0.fileName=disk0.tqdk\n"
             "ide0:1.mode=independent-nonpersistent\n"
             "ide1:0.deviceType=atapi-cdrom\n"   // a file, not a drive
             "guestOS=winvista\n");
   // From here on the dictionary is examined. The device types, the adapter name and the
   // undo-point keys are converted after the last write of the file, so they are to be looked for
   // in memory, not through ReadBack.
   EXPECT_EQ(Get("guestOS"), "winvista");
   EXPECT_EQ(Get("ide1:1.deviceType"), "disk");
   EXPECT_EQ(Get("scsi0:0.deviceType"), "disk");
   EXPECT_EQ(Get("scsi0.virtualDev"), "lsilogic");
   EXPECT_EQ(Get("scsi1:0.present"), "FALSE");   // no bus
   // These two values come from the older keys undopoint.action and redoLogDir, which are copied
   // to their newer names on the way up.
   EXPECT_EQ(Get("snapshot.action"), "keep");
   EXPECT_EQ(Get("workingDir"), ".");
   EXPECT_EQ(Get("usb.present"), "TRUE");
   EXPECT_EQ(Get("sound.present"), "(unset)");   // version 4 has a default sound card
   EXPECT_EQ(Get("virtualHW.version"), "7");
   EXPECT_EQ(Get("config.version"), "8");
}

// Undo points are settled only below configuration version 7, so here the redo log is still
// present when the disk modes are converted. The undoable disk becomes persistent and its file
// name becomes the full path of the redo log, which holds the current state.
TEST_F(UpgradeVMTest, UndoableDiskTakesItsRedoLog)
{
   std::string path = Load("old7.tqx");
   filetest::WriteAll(Path("disk0.tqdk.REDO_1"), "");
   ASSERT_TRUE(UpgradeVMAddRemoveDevice(path.c_str(), dict_, 7, 8, UPGRADEVM_PLATFORM_HOSTED));
   EXPECT_EQ(ReadBack(path, {"config.version", "ide0:0.mode", "ide0:0.redo", "ide0:0.fileName"}),
             "config.version=8\nide0:0.mode=persistent\nide0:0.redo unset\n"
             "ide0:0.fileName=" + Path("disk0.tqdk.REDO_1") + "\n");
}

TEST_F(UpgradeVMTest, UnsettledUndoPointsStopTheStaging)
{
   std::string path = Load("old6.tqx");
   filetest::WriteAll(Path("disk0.tqdk.REDO_1"), "");   // needs a revert or commit
   // The settling fails before the first write, so the file must stay byte for byte as it was and
   // the dictionary must keep version 6.
   std::string before = filetest::ReadAll(path);
   EXPECT_FALSE(UpgradeVMAddRemoveDevice(path.c_str(), dict_, 7, 8, UPGRADEVM_PLATFORM_HOSTED));
   EXPECT_EQ(filetest::ReadAll(path), before);
   EXPECT_EQ(Get("config.version"), "6");
}

TEST_F(UpgradeVMTest, DownAcrossConfigVersion8)
{
   std::string path = Load("down8.tqx");
   std::string before = filetest::ReadAll(path);
   ASSERT_TRUE(UpgradeVMAddRemoveDevice(path.c_str(), dict_, 6, 7, UPGRADEVM_PLATFORM_HOSTED));
   EXPECT_EQ(Get("guestOS"), "longhorn");
   // On the way down the generic disk type is spelled out again by bus: ata-hardDisk for IDE and
   // scsi-hardDisk for SCSI. The undo-point keys likewise return to their older names.
   EXPECT_EQ(Get("ide0:0.deviceType"), "ata-hardDisk");
   EXPECT_EQ(Get("scsi0:0.deviceType"), "scsi-hardDisk");
   EXPECT_EQ(Get("undopoint.action"), "keep");
   EXPECT_EQ(Get("redoLogDir"), ".");
   EXPECT_EQ(Get("usb.present"), "FALSE");
   EXPECT_EQ(Get("config.version"), "7");
   EXPECT_EQ(filetest::ReadAll(path), before);   // nothing staged on the way down
}

// Target version 8 is the highest at which the database is dropped. The key must vanish in all
// three cases, but the file itself only when it is a regular file in the VM's directory.
TEST_F(UpgradeVMTest, NamespaceDatabase)
{
   struct Case {
      const char *what;
      bool link;
      bool outside;
   } cases[] = {{"own file", false, false}, {"link", true, false}, {"outside", false, true}};
   for (const Case &c : cases) {
      std::string path = Load("nsdb.tqx");
      std::string victim = Path("victim");
      mkdir(Path("other").c_str(), 0700);
      filetest::WriteAll(victim, "keep");
      // The cases share one directory, so the link made by the second one is removed before the
      // third starts. The unlink takes away the link and leaves the victim alone.
      unlink(Path("ns.db").c_str());
      std::string target = c.outside ? Path("other/ns.db") : Path("ns.db");
      if (c.link) {
         ASSERT_EQ(symlink(victim.c_str(), Path("ns.db").c_str()), 0);
      } else {
         filetest::WriteAll(target, "db");
         filetest::WriteAll(target + "-journal", "j");
      }
      // The fixture's own value serves the first two cases; the third replaces it by a full path
      // into the other directory.
      if (c.outside) {
         Dictionary_SetString(dict_, target.c_str(), "namespaceMgr.dbFile");
      }
      ASSERT_TRUE(UpgradeVMAddRemoveDevice(path.c_str(), dict_, 8, 8, UPGRADEVM_PLATFORM_HOSTED))
         << c.what;
      EXPECT_EQ(Get("namespaceMgr.dbFile"), "(unset)") << c.what;
      EXPECT_EQ(filetest::Exists(target), c.link || c.outside) << c.what;
      EXPECT_EQ(filetest::ReadAll(victim), "keep") << c.what;
      // The link case creates no journal, so there is nothing to look for in it.
      if (!c.link) {
         EXPECT_EQ(filetest::Exists(target + "-journal"), c.outside) << c.what;
      }
   }
}

TEST_F(UpgradeVMTest, HardDiskOrder)
{
   Load("disks.tqx");
   std::vector<std::string> seen;
   // The lambda captures nothing, so that it converts to the plain callback pointer; the vector
   // travels through the data argument instead.
   auto record = [](const char *dev, void *data) {
      static_cast<std::vector<std::string> *>(data)->push_back(dev);
      return std::string(dev) != "ide1:1";
   };
   // The callback answers false for ide1:1, yet the SCSI disks after it are still visited: a false
   // answer makes the result false without ending the walk.
   EXPECT_FALSE(UpgradeVMForEachHardDisk(dict_, false, true, record, &seen));
   EXPECT_EQ(seen, (std::vector<std::string>{"ide0:0", "ide1:1", "scsi0:15", "scsi1:3",
                                             "scsi2:20"}));
   seen.clear();
   EXPECT_FALSE(UpgradeVMForEachHardDisk(dict_, false, false, record, &seen));
   EXPECT_EQ(seen, (std::vector<std::string>{"ide0:0", "ide1:1"}));
   seen.clear();
   // The first flag limits the walk to SCSI disks and the second adds them to the IDE disks. Here
   // ide1:1 is never visited, so the result is true.
   EXPECT_TRUE(UpgradeVMForEachHardDisk(dict_, true, false, record, &seen));
   EXPECT_EQ(seen, (std::vector<std::string>{"scsi0:15", "scsi1:3", "scsi2:20"}));
}

TEST_F(UpgradeVMTest, DisksThatCannotBeOpened)
{
   std::string path = Load("plain.tqx");
   logtest::Capture out("upg");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));
   // This test does not call DiskLib_Init, so every open fails with the same known error,
   // whichever disk it concerns.
   DiskLibError err = UpgradeVM_SetDisksHWVersion(path.c_str(), dict_, nullptr, 4);
   EXPECT_EQ(err, DISKLIBERR_NOINIT);
   EXPECT_EQ(UpgradeVM_FixDiskDeviceTypes(path.c_str(), dict_, nullptr, 4), err);
   std::string want = "VMHS: failed to open disk '" + Path("plain.tqdk") +
                      "' : The disk library has not been initialized (2).\n";
   std::vector<std::string> lines = out.Texts();
   EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end());

   uint32_t tools = 1;
   EXPECT_FALSE(UpgradeVMGetDiskVersion(path.c_str(), dict_, nullptr, &tools));
   // A disk that cannot be opened does not make migration or upgrade fail, and no message is
   // added. An unreadable configuration, tried next, does.
   EXPECT_TRUE(UpgradeVM_MigrateDisks(path.c_str(), dict_, nullptr, nullptr, &msgs_));
   EXPECT_TRUE(UpgradeVM_UpgradeDisks(path.c_str(), dict_, nullptr, nullptr, &msgs_));
   EXPECT_EQ(msgs_, nullptr);
   EXPECT_FALSE(UpgradeVM_MigrateDisks(Path("missing.tqx").c_str(), dict_, nullptr, nullptr,
                                       &msgs_));
   EXPECT_EQ(Ids(msgs_), (std::vector<std::string>{"msg.upgrade.initUndopointInfoFailed"}));

   // Load writes to the same vm.tqx again, so path remains valid for the new fixture.
   Load("nolayout19.tqx");
   EXPECT_EQ(UpgradeVM_SetDisksHWVersion(path.c_str(), dict_, nullptr, 4), 0u);
}

TEST_F(UpgradeVMTest, CdromRawVerify)
{
   filetest::WriteAll(Path("image.iso"), "data");
   // Nothing writes to this FIFO. An open for reading that waits for a writer would hang the test
   // instead of failing it.
   ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
   logtest::Capture out("upg");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));
   EXPECT_FALSE(CDROM_RawVerify(Path("image.iso").c_str()));
   EXPECT_FALSE(CDROM_RawVerify(Path("fifo").c_str()));
   EXPECT_FALSE(CDROM_RawVerify(Path("missing").c_str()));
   EXPECT_FALSE(CDROM_RawVerify(nullptr));
   std::vector<std::string> lines = out.Texts();
   std::string want = "CDROM_RawVerify: could not open device '" + Path("missing") +
                      "': No such file or directory.\n";
   EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end());
}

// Real disks: the check reads each disk's tools version through the disk
// library, and the stamp writes the hardware version an independent reader
// finds in the descriptor.
TEST_F(UpgradeVMTest, ToolsVersionsOfRealDisksDecideTheCheck)
{
   ASSERT_TRUE(DiskLib_Init());
   // Builds a flat disk from two files: 64 sectors of 512 bytes, matching the "RW 64" of the
   // descriptor, and a descriptor that carries the given tools version.
   auto disk = [&](const std::string &name, const char *tools) {
      filetest::WriteAll(Path(name + "-flat.tqdk"), std::string(64 * 512, '\0'));
      filetest::WriteAll(Path(name + ".tqdk"),
                         "# Disk DescriptorFile\nversion=1\nCID=00000001\nparentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\n\n# Extent description\nRW 64 FLAT \"" +
                            name + "-flat.tqdk\" 0\n\n# The Disk Data Base \n#DDB\n\n"
                            "ddb.encoding = \"UTF-8\"\nddb.toolsVersion = \"" + tools + "\"\n");
   };
   // Writes a version 4 machine that uses disks a and b, then reloads dict_ and clears the
   // messages as Load does. Only the guest varies between calls.
   auto vm = [&](const char *guest) {
      filetest::WriteAll(Path("vm.tqx"),
                         std::string(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                     "virtualHW.version = \"4\"\nguestOS = \"") + guest +
                            "\"\nide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.tqdk\"\n"
                            "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"b.tqdk\"\n");
      if (dict_ != nullptr) {
         Dictionary_Free(dict_);
      }
      dict_ = Dictionary_Create();
      EXPECT_TRUE(Dictionary_LoadNoMsgs(dict_, Path("vm.tqx").c_str()));
      MsgList_Free(msgs_);
      msgs_ = nullptr;
      return Path("vm.tqx");
   };
   disk("a", "7000");
   disk("b", "7300");
   std::string path = vm("win98");
   uint32_t tools = 0;
   EXPECT_TRUE(UpgradeVMGetDiskVersion(path.c_str(), dict_, nullptr, &tools));
   // Of the two disks, 7000 and 7300, the call reports 7300. That is below the Windows 9x limit of
   // 7392, so the check after it refuses.
   EXPECT_EQ(tools, 7300u);
   EXPECT_FALSE(UpgradeVM_Check(path.c_str(), dict_, 7, 8, nullptr, nullptr, false, &msgs_));
   EXPECT_EQ(Ids(msgs_), (std::vector<std::string>{"msg.upgrade.forceToolsUpdate"}));

   // 8000 is below the limit of 8192 for NT guests. Going from version 4 to 7 changes the
   // availability of the PCI bridge, so the check succeeds but warns.
   disk("b", "8000");
   path = vm("winXPPro");
   EXPECT_TRUE(UpgradeVM_Check(path.c_str(), dict_, 7, 8, nullptr, nullptr, false, &msgs_));
   EXPECT_EQ(Ids(msgs_), (std::vector<std::string>{"msg.upgradeVM.askToolsUpgrade"}));
   // Neither version offers the bridge: no warning.
   MsgList_Free(msgs_);
   msgs_ = nullptr;
   EXPECT_TRUE(UpgradeVM_Check(path.c_str(), dict_, 5, 8, nullptr, nullptr, false, &msgs_));
   EXPECT_EQ(Ids(msgs_), (std::vector<std::string>{}));

   EXPECT_EQ(UpgradeVM_SetDisksHWVersion(path.c_str(), dict_, nullptr, 4), 0u);
   for (const char *name : {"a.tqdk", "b.tqdk"}) {
      int status = 0;
      std::string got = testsupport::RunShell(
         "python3 -c 'import re,sys; t=open(sys.argv[1]).read(); "
         "print(re.search(r\"^ddb\\.virtualHWVersion = \\\"([^\\\"]*)\\\"$\", t, re.M).group(1))' '" +
            Path(name) + "'",
         &status);
      EXPECT_EQ(status, 0) << name;
      EXPECT_EQ(got, "4\n") << name;
   }
   // Shuts the library down again, because DisksThatCannotBeOpened relies on finding it
   // uninitialised when both run in one process.
   DiskLib_Exit();
}

// A legacy disk of the VM is moved onto a current type by the upgrade's
// migration: the descriptor is rewritten, the data file stays its own.
TEST_F(UpgradeVMTest, MigrationRewritesALegacyPlainDisk)
{
   ASSERT_TRUE(DiskLib_Init());
   // The legacy descriptor names a single extent of 16 sectors, and the data file is filled with
   // 'd' so that its content can be recognised after the migration.
   filetest::WriteAll(Path("old.dsk"), "#vm|VERSION 3\nDRIVETYPE ide\nCYLINDERS 2\n"
                                       "ACCESS \"old-a.dsk\" 0 16\n");
   filetest::WriteAll(Path("old-a.dsk"), std::string(16 * 512, 'd'));
   filetest::WriteAll(Path("vm.tqx"), ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                                      "virtualHW.version = \"4\"\nguestOS = \"winXPPro\"\n"
                                      "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"old.dsk\"\n");
   dict_ = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadNoMsgs(dict_, Path("vm.tqx").c_str()));
   EXPECT_TRUE(UpgradeVM_MigrateDisks(Path("vm.tqx").c_str(), dict_, nullptr, nullptr, &msgs_));
   EXPECT_EQ(msgs_, nullptr);
   DiskHandle h = nullptr;
   DiskLibInfo *info = nullptr;
   // The disk is opened under its old name, which shows that the descriptor was replaced in place.
   ASSERT_EQ(DiskLib_OpenWithInfo(Path("old.dsk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                                  nullptr, &h, &info),
             0u);
   EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_MONOLITHIC_FLAT);
   // Filled with another character first, so that a read that reports success without delivering
   // data does not pass.
   std::string data(16 * 512, '?');
   EXPECT_EQ(DiskLib_Read(h, 0, 16, data.data(), nullptr, nullptr), 0u);
   EXPECT_EQ(data, std::string(16 * 512, 'd'));
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   DiskLib_Exit();
}

}  // namespace
