// The finders against a fake host root: a table of device nodes (type,
// major, minor and what their ioctl answers) stands for the kernel, the
// directories of the root for /proc and /dev; and the HAL layer's lists
// and callbacks, fed as a back end would feed them.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostdeviceinfo/hostDeviceInfo.h"
#include "hostdeviceinfo/hostDeviceInfoInt.h"
#include "hostdeviceinfo/tests/fakeHostDevices.h"
#include "log/tests/logCapture.h"
#include "system/hostPath.h"
#include "testsupport/testFiles.h"

namespace {

using hditest::FakeNode;

// Renders a finder's list as one string so that a test can compare order, names and flags at once,
// and frees the list on the way. Each entry is its name, then "=path" when the path differs, then
// "*" when its scsi flag is set: name "DVD A", path "/dev/sr0" and scsi 1 give "DVD A=/dev/sr0*".
// A null list gives "". The caller's pointer is stale afterwards and must be refilled before it is
// used again.
std::string Names(HostDevice *list)
{
   std::string out;
   for (HostDevice *d = list; d != nullptr; d = d->next) {
      out += (out.empty() ? "" : " ") + std::string(d->name);
      if (strcmp(d->name, d->path) != 0) {
         out += std::string("=") + d->path;
      }
      if (d->scsi) {
         out += "*";
      }
   }
   HostDevice_FreeList(list);
   return out;
}

// Gives each test its own temporary host root and the fake kernel keyed by paths below it. ALSA is
// kept out by default, so a test that wants it has to unset the variable first.
class HostDeviceInfoTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/hdiTestXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      root_ = tmpl;
      HostPath_SetRoot(root_.c_str());
      host_ = std::make_unique<hditest::FakeHost>(root_);
      // The empty value is deliberate: the variable's presence alone must keep ALSA out, and the
      // log text checked below ends with this empty value.
      setenv(HOSTDEVICEINFO_NO_ALSA_ENV, "", 1);
   }

   void TearDown() override
   {
      // Has to come before the reset, while host_ still exists to be asked; a descriptor that a
      // probe opened and did not close is still in the fake's table here.
      EXPECT_TRUE(host_->AllClosed()) << "a probe left a node open";
      // The destructor withdraws the fake operations and clears the nodes and ALSA hints, so
      // nothing of this test reaches the next one.
      host_.reset();
      HostPath_SetRoot(nullptr);
      unsetenv(HOSTDEVICEINFO_NO_ALSA_ENV);
      testsupport::RemoveTree(root_);
   }

   void File(const std::string &path, const std::string &text = "") { host_->File(path, text); }
   void Node(const std::string &path, FakeNode node) { host_->Node(path, node); }

   // Has no trailing slash; paths are appended to it as they stand, so they must begin with "/".
   std::string root_;
   std::unique_ptr<hditest::FakeHost> host_;
};

// A host with one of everything (and some nodes the probes must refuse).
TEST_F(HostDeviceInfoTest, ListsExactlyTheTableOfNodes)
{
   File("/proc/ide/hdc/media", "cdrom\n");
   // There is no node for /dev/hda, yet the disk finder is expected to list it: for IDE disks the
   // media text is enough.
   File("/proc/ide/hda/media", "disk\n");
   File("/proc/ide/ide0/media", "cdrom\n");           // not "hd": never probed
   Node("/dev/hdc", {false, 22, 0});
   Node("/dev/sr0", {false, 11, 0});
   Node("/dev/sr1", {false, 11, 1});
   Node("/dev/scd3", {false, 12, 3});                 // wrong major
   // The fifth value makes the fake ioctl fail with EIO, so the right type and major number alone
   // do not get a drive listed.
   Node("/dev/sr2", {false, 11, 2, false});           // drive status fails
   Node("/dev/fd0", {false, 2, 0, true, 4});
   Node("/dev/fd1", {false, 2, 1, true, 0});          // CMOS type 0: no drive
   Node("/dev/ttyS0", {true, 4, 64, true, 4});
   Node("/dev/ttyS1", {true, 4, 65, true, 0});        // port type 0
   Node("/dev/ttyS2", {false, 4, 66, true, 4});       // a block node
   // Only the directory names matter here. File creates the parents, so the listing holds
   // "parport0" and "default", and of these just parport0 has a node under /dev.
   File("/proc/sys/dev/parport/parport0/base-addr");
   File("/proc/sys/dev/parport/default/timeslice");
   Node("/dev/parport0", {true, 99, 0});
   Node("/dev/dsp", {true, 14, 3});
   Node("/dev/dsp1", {true, 14, 19});
   // Added before sg0 although sg0 is expected first, so the result can't owe its order to the
   // order of creation. The answer 0 is a valid SCSI id, unlike the -1 of sg2.
   Node("/dev/sg1", {true, 21, 1, true, 0});
   Node("/dev/sg0", {true, 21, 0, true, 2});
   Node("/dev/sg2", {true, 21, 2, true, -1});         // no SCSI id
   Node("/dev/disk/by-id/ata-ONE", {false, 8, 0, true, 2048});
   Node("/dev/disk/by-id/ata-ONE-part1", {false, 8, 1, true, 2048});
   Node("/dev/disk/by-id/usb-EMPTY", {false, 8, 16, true, 0});   // no sectors
   Node("/dev/sda", {false, 8, 0, true, 2048});       // by-id disks found: never probed
   Node("/dev/nvme0n1", {false, 259, 0, true, 4096});
   Node("/dev/nvme0n1p2", {false, 259, 2, true, 4096});

   // One variable serves all the finders: Names frees each list, and the next finder overwrites
   // the stale pointer.
   HostDevice *list = nullptr;
   ASSERT_TRUE(HostDeviceInfo_FindHostCDROMs(false, &list));
   // The IDE drive comes before the SCSI ones and carries no "*", because only sr nodes are
   // flagged as scsi.
   EXPECT_EQ(Names(list), "/dev/hdc /dev/sr0* /dev/sr1*");
   ASSERT_TRUE(HostDeviceInfo_FindHostFloppies(false, &list));
   EXPECT_EQ(Names(list), "/dev/fd0");
   ASSERT_TRUE(HostDeviceInfo_FindHostSerialPorts(false, &list));
   EXPECT_EQ(Names(list), "/dev/ttyS0");
   ASSERT_TRUE(HostDeviceInfo_FindHostParallelPorts(false, &list));
   EXPECT_EQ(Names(list), "/dev/parport0");
   ASSERT_TRUE(HostDeviceInfo_FindHostSoundDevices(false, &list));
   EXPECT_EQ(Names(list), "OSS: /dev/dsp=/dev/dsp OSS: /dev/dsp1=/dev/dsp1");
   ASSERT_TRUE(HostDeviceInfo_FindHostGenericSCSIDevices(false, &list));
   EXPECT_EQ(Names(list), "/dev/sg0* /dev/sg1*");
   ASSERT_TRUE(HostDeviceInfo_FindHostDisks(false, &list));
   // Three sources in a fixed order: IDE from /proc, then by-id, then NVMe. Only the by-id entry
   // is flagged as scsi, and both partitions, "-part1" and "p2", are left out.
   EXPECT_EQ(Names(list), "/dev/hda /dev/disk/by-id/ata-ONE* /dev/nvme0n1");
   // With no HAL back end running there is no other source for PCI devices, so the finder reports
   // failure and not just an empty list.
   EXPECT_FALSE(HostDeviceInfo_FindHostPciDevices(false, &list));
   EXPECT_EQ(list, nullptr);
}

// Nothing at all under the root: every finder answers its empty result.
TEST_F(HostDeviceInfoTest, AnEmptyHostHasNoDevices)
{
   logtest::Capture capture("hdi");
   ASSERT_TRUE(Log_AddOutput(&capture.base));
   // A non-null value that is never dereferenced: it shows that the finder itself stores null when
   // it finds nothing, which a variable starting as null could not show.
   HostDevice *list = reinterpret_cast<HostDevice *>(1);
   EXPECT_TRUE(HostDeviceInfo_FindHostCDROMs(false, &list));
   EXPECT_EQ(list, nullptr);
   // Parallel ports are the exception in this test: a missing /proc/sys/dev/parport makes the
   // finder return false, while the others return true with an empty list.
   EXPECT_FALSE(HostDeviceInfo_FindHostParallelPorts(false, &list));
   EXPECT_EQ(list, nullptr);
   for (auto finder : {HostDeviceInfo_FindHostFloppies, HostDeviceInfo_FindHostSerialPorts,
                       HostDeviceInfo_FindHostSoundDevices,
                       HostDeviceInfo_FindHostGenericSCSIDevices, HostDeviceInfo_FindHostDisks}) {
      list = reinterpret_cast<HostDevice *>(1);
      EXPECT_TRUE(finder(false, &list));
      EXPECT_EQ(list, nullptr);
   }
   // The captured texts are joined so that the checks do not depend on how many lines were logged
   // or in which order.
   std::string all;
   for (const std::string &t : capture.Texts()) {
      all += t;
   }
   EXPECT_NE(all.find("HostDeviceInfo_FindHostCDROMs: /proc/ide could not be explored. "
                      "Unable to enumerate host IDE cdroms.\n"), std::string::npos);
   EXPECT_NE(all.find("/proc/sys/dev/parport could not be explored."), std::string::npos);
   EXPECT_NE(all.find(": Not loading ALSA library to detect sound devices: \n"),
             std::string::npos);
}

// "/dev/cdrom" as a link to the first SCSI drive: listed twice unless the
// duplicate check is on; as an IDE node it comes first.
TEST_F(HostDeviceInfoTest, DevCdromAndTheDuplicateCheck)
{
   Node("/dev/sr0", {false, 11, 0});
   // Link adds the node to the fake kernel without a directory entry. It has the same device
   // number as /dev/sr0, 11:0, and that is what the duplicate check has to notice.
   host_->Link("/dev/cdrom", {false, 11, 0});
   HostDevice *list = nullptr;
   ASSERT_TRUE(HostDeviceInfo_FindHostCDROMs(false, &list));
   EXPECT_EQ(Names(list), "/dev/sr0* /dev/cdrom*");
   // The entry found first stays, so the sr0 name wins over the /dev/cdrom alias.
   ASSERT_TRUE(HostDeviceInfo_FindHostCDROMs(true, &list));
   EXPECT_EQ(Names(list), "/dev/sr0*");

   // Replaces the node stored under the same path, now with an IDE major number. It differs from
   // /dev/hdd's 22:64, so the two are separate drives.
   host_->Link("/dev/cdrom", {false, 3, 64});
   Node("/dev/hdd", {false, 22, 64});
   // No newline here, unlike the media texts of the first test: both forms have to be recognised.
   File("/proc/ide/hdd/media", "cdrom");
   ASSERT_TRUE(HostDeviceInfo_FindHostCDROMs(false, &list));
   EXPECT_EQ(Names(list), "/dev/cdrom /dev/hdd /dev/sr0*");

   host_->Link("/dev/cdrom", {true, 1, 3});   // neither IDE nor SCSI
   ASSERT_TRUE(HostDeviceInfo_FindHostCDROMs(false, &list));
   EXPECT_EQ(Names(list), "/dev/hdd /dev/sr0*");
}

// ALSA's default and sysdefault hints first (five at most, after the
// default card), then the OSS nodes.
TEST_F(HostDeviceInfoTest, SoundDevicesFromAlsaHintsAndOssNodes)
{
   unsetenv(HOSTDEVICEINFO_NO_ALSA_ENV);
   hditest::gAlsaInstalled = true;
   // Only names starting with "default" or "sysdefault" count towards the limit of five; "null"
   // and "front" are passed over without using it up.
   hditest::gAlsaHints = {
      {"null", "Discard all samples"},
      {"default:CARD=PCH", "HDA Intel PCH, ALC892 Analog\nDefault Audio Device"},
      {"sysdefault:CARD=PCH", ""},
      {"front:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog"},
      {"default:CARD=USB", "USB Audio, USB Audio"},
      {"sysdefault:CARD=USB", "USB Audio"},
      {"default:CARD=HDMI", "HDA NVidia, HDMI 0"},
      {"sysdefault:CARD=HDMI", "HDA NVidia"},   // the sixth: left out
   };
   Node("/dev/dsp", {true, 14, 3});
   HostDevice *list = nullptr;
   ASSERT_TRUE(HostDeviceInfo_FindHostSoundDevices(false, &list));
   // The label is the description up to its first comma, so "HDA Intel PCH, ALC892 Analog" becomes
   // "HDA Intel PCH". The fake returns null for the empty description, and the hint's name then
   // serves as the label, which is why "sysdefault:CARD=PCH" appears on both sides of "=".
   EXPECT_EQ(Names(list),
             "ALSA: Default sound card=default ALSA: HDA Intel PCH=default:CARD=PCH "
             "ALSA: sysdefault:CARD=PCH=sysdefault:CARD=PCH ALSA: USB Audio=default:CARD=USB "
             "ALSA: USB Audio=sysdefault:CARD=USB ALSA: HDA NVidia=default:CARD=HDMI "
             "OSS: /dev/dsp=/dev/dsp");

   // An empty value still keeps ALSA out.
   setenv(HOSTDEVICEINFO_NO_ALSA_ENV, "", 1);
   // The library still counts as installed, so only the variable can account for the missing ALSA
   // entries.
   ASSERT_TRUE(HostDeviceInfo_FindHostSoundDevices(false, &list));
   EXPECT_EQ(Names(list), "OSS: /dev/dsp=/dev/dsp");
}

namespace {

/* ALSA as present to every caller: the fake host's operations but for
 * loading the library, which always succeeds. */
void *AlwaysAlsa(const char *, int)
{
   // A non-null handle is all that is needed: the fake dlsym ignores its handle and goes by the
   // symbol name.
   return &hditest::gAlsaHints;
}

/* The sound finder's records and log lines. */
std::string FindSound()
{
   logtest::Capture capture("hdi");
   Log_DiscardPending();
   // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
   // value.
   EXPECT_TRUE(Log_AddOutput(&capture.base));
   HostDevice *list = nullptr;
   EXPECT_TRUE(HostDeviceInfo_FindHostSoundDevices(false, &list));
   std::string out = Names(list);
   // Only lines that mention ALSA are appended, each after " | ", so a message logged twice shows
   // up as a difference in the string.
   for (const std::string &t : capture.Texts()) {
      if (t.find("ALSA") != std::string::npos) {
         out += " | " + t;
      }
   }
   return out;
}

}  // namespace

// A look-up started ahead gives the finder what it would have found itself,
// logged in its own turn; one made through other operations than the
// finder's, or kept out by the variable, is not used.
TEST_F(HostDeviceInfoTest, ALookUpAheadIsWhatTheFinderFinds)
{
   unsetenv(HOSTDEVICEINFO_NO_ALSA_ENV);
   hditest::gAlsaHints = {{"default:CARD=PCH", "HDA Intel PCH, ALC892"}};
   Node("/dev/dsp", {true, 14, 3});
   // A second set of operations that differs only in dlopen, so a change of operations is visible
   // in the result: ALSA is found through these even when gAlsaInstalled is false.
   HostDeviceInfoSysOps always = hditest::kFakeOps;
   always.dlopen = AlwaysAlsa;
   const std::string found =
      "ALSA: Default sound card=default ALSA: HDA Intel PCH=default:CARD=PCH "
      "OSS: /dev/dsp=/dev/dsp";
   const std::string missing =
      "OSS: /dev/dsp=/dev/dsp | HostDeviceInfoFindHostAlsaSoundDevices: Failed loading ALSA "
      "library to detect sound devices.\n";
   struct {
      const char *what;
      bool installedAhead;       // ALSA there for the look-up ahead
      bool otherOpsAfter;        // the finder's operations changed since
      std::string expected;
   } cases[] = {
      {"present", true, false, found},
      {"absent: its failure logged once, by the finder", false, false, missing},
      {"operations changed: the finder looks itself", false, true, found},
   };
   for (const auto &c : cases) {
      hditest::gAlsaInstalled = c.installedAhead;
      // What the finder gets through the plain fake operations. In the third case ALSA is absent
      // there, so this is the missing text, while the changed operations find it.
      const std::string alone = c.otherOpsAfter ? missing : c.expected;
      EXPECT_EQ(FindSound(), alone) << c.what << " (without a look-up ahead)";
      // Runs through kFakeOps, with ALSA present or absent as the case says; the operations may be
      // exchanged only after it.
      HostDeviceInfo_PrefetchSoundDevices();
      if (c.otherOpsAfter) {
         HostDeviceInfo_SetSysOps(&always);
      }
      // In the third case the look-up ahead failed but the finder succeeds, which proves that the
      // stale result was not taken over.
      EXPECT_EQ(FindSound(), c.expected) << c.what;
      // Restored before the last check, because the expected text there is the one for the plain
      // operations.
      HostDeviceInfo_SetSysOps(&hditest::kFakeOps);
      // Taken once: the next finder looks itself.
      EXPECT_EQ(FindSound(), alone) << c.what;
   }
   // Dropped: the finder looks itself (and finds ALSA gone since).
   hditest::gAlsaInstalled = true;
   // Made while ALSA is present and dropped before ALSA goes away. Had the result survived, the
   // finder would still list the sound card.
   HostDeviceInfo_PrefetchSoundDevices();
   HostDeviceInfo_DropSoundPrefetch();
   hditest::gAlsaInstalled = false;
   EXPECT_EQ(FindSound(), missing);
   setenv(HOSTDEVICEINFO_NO_ALSA_ENV, "", 1);
   hditest::gAlsaInstalled = true;
   HostDeviceInfo_PrefetchSoundDevices();
   // ALSA is installed and its hints are still set, so the refusal comes from the variable; the
   // finder logs it once, in its own turn.
   EXPECT_EQ(FindSound(), "OSS: /dev/dsp=/dev/dsp | HostDeviceInfoFindHostAlsaSoundDevices: "
                          "Not loading ALSA library to detect sound devices: \n");
}

TEST_F(HostDeviceInfoTest, DiskNamesAndFallbacks)
{
   // Only "-part" followed by a number marks a partition; the first two names come close to that
   // pattern but must stay listed as disks.
   struct {
      const char *name;
      bool disk;
   } byId[] = {
      {"scsi-A-part", true},   // nothing after "-part"
      {"scsi-B-partx", true},  // a letter after it
      {"scsi-C-part3", false},
      {"scsi-D-part12", false},
   };
   unsigned int minor = 0;
   for (const auto &c : byId) {
      // Each node gets its own minor number, so no two of them are the same device.
      Node(std::string("/dev/disk/by-id/") + c.name, {false, 65, minor++, true, 100});
   }
   HostDevice *list = nullptr;
   ASSERT_TRUE(HostDeviceInfo_FindHostDisks(false, &list));
   std::string names = Names(list);
   for (const auto &c : byId) {
      EXPECT_EQ(names.find(c.name) != std::string::npos, c.disk) << c.name << " in " << names;
   }

   // No by-id disk: /dev/sda to /dev/sdy, in order; sdz is never tried.
   testsupport::RemoveTree(root_ + "/dev/disk");
   // The nodes have to go along with the directory, as the fake kernel would otherwise still
   // answer for the by-id paths.
   host_->Forget();
   Node("/dev/sdb", {false, 8, 16, true, 10});
   Node("/dev/sda", {false, 8, 0, true, 10});
   Node("/dev/sdz", {false, 65, 144, true, 10});
   Node("/dev/nvme10n1", {false, 259, 1, true, 10});
   Node("/dev/nvmen1", {false, 259, 3, true, 10});
   ASSERT_TRUE(HostDeviceInfo_FindHostDisks(false, &list));
   // The sd disks found by name are flagged as scsi and the NVMe disk is not. "nvmen1" is refused
   // because it has no controller number before the "n".
   EXPECT_EQ(Names(list), "/dev/sda* /dev/sdb* /dev/nvme10n1");
}

// A running HAL back end answers for the types it serves; the disk finder
// asks it only when /dev/disk/by-id names no disk.
TEST_F(HostDeviceInfoTest, FindersCopyTheListsOfARunningHal)
{
   // The predicate decides which types the back end serves. Serial ports are left out, so that
   // finder has to fall back to probing.
   HALTestStart([](int type) {
      return type == HAL_TYPE_CDROM || type == HAL_TYPE_DISK || type == HAL_TYPE_FLOPPY ||
             type == HAL_TYPE_PCI;
   });
   HALAddDevice(HAL_TYPE_CDROM, "DVD A", "/dev/sr0", "/org/hal/a", 1, nullptr);
   HALAddDevice(HAL_TYPE_CDROM, "DVD B", "/dev/hdc", "/org/hal/b", 0, nullptr);
   HALAddDevice(HAL_TYPE_DISK, "Disk", "/dev/sda", "/org/hal/disk", 1, nullptr);
   Node("/dev/sr1", {false, 11, 1});                 // probing would find it
   Node("/dev/ttyS0", {true, 4, 64, true, 4});      // serial ports: not served
   HostDevice *list = nullptr;
   ASSERT_TRUE(HostDeviceInfo_FindHostCDROMs(false, &list));
   // HAL's entries come in the order of their addition and are not checked against nodes: neither
   // path has one here, while the real node /dev/sr1 is absent from the result.
   EXPECT_EQ(Names(list), "DVD A=/dev/sr0* DVD B=/dev/hdc");
   ASSERT_TRUE(HostDeviceInfo_FindHostSerialPorts(false, &list));
   EXPECT_EQ(Names(list), "/dev/ttyS0");
   // PCI is served but has no devices: success with a null list, where a host without HAL gets
   // false.
   ASSERT_TRUE(HostDeviceInfo_FindHostPciDevices(false, &list));
   EXPECT_EQ(list, nullptr);
   ASSERT_TRUE(HostDeviceInfo_FindHostDisks(false, &list));
   EXPECT_EQ(Names(list), "Disk=/dev/sda*");
   // One by-id disk is enough to put HAL's disk out of the list again.
   Node("/dev/disk/by-id/ata-ONE", {false, 8, 0, true, 2048});
   ASSERT_TRUE(HostDeviceInfo_FindHostDisks(false, &list));
   EXPECT_EQ(Names(list), "/dev/disk/by-id/ata-ONE*");
   HALTestReset();
}

TEST_F(HostDeviceInfoTest, ListOperations)
{
   // The last argument is the rest of the list, so lists are built from the tail forwards.
   HostDevice *list = HostDevice_New("b", "b", HostDevice_New("c", "c", nullptr));
   list = HostDevice_New("a", "a", list);
   list->scsi = 1;
   // The copy reads c, b, a*. Copying it once more restores the order, and Names frees just that
   // temporary second copy.
   HostDevice *copy = HostDevice_CopyList(list);   // reverse order
   EXPECT_EQ(Names(HostDevice_CopyList(copy)), "a* b c");
   copy = HostDevice_ReverseList(copy);
   // Appending joins the two lists without copying, so the single Names call below frees all six
   // entries.
   list = HostDevice_AppendList(list, copy);
   EXPECT_EQ(Names(list), "a* b c a* b c");
   // The first argument says whether case matters.
   EXPECT_TRUE(HostDevice_StartsWith(false, "SG", "sg0"));
   EXPECT_FALSE(HostDevice_StartsWith(true, "SG", "sg0"));
}

// ---- The HAL layer ----

struct Seen {
   // What the callbacks saw, in order of arrival; a test passes its address as clientData.
   std::vector<std::string> events;
};

// The callback owns the list it is given; Names frees it here.
void OnCdromAdd(void *data, HostDevice *list)
{
   static_cast<Seen *>(data)->events.push_back("+cdrom " + Names(list));
}

void OnCdromRemove(void *data, HostDevice *list)
{
   static_cast<Seen *>(data)->events.push_back("-cdrom " + Names(list));
}

void OnPciAdd(void *data, HostDevice *list)
{
   // The PCI record may be null even for a device announced as PCI, so it is tested before its
   // slot is read.
   std::string pci = list->pci != nullptr ? list->pci->slot : "no pci";
   static_cast<Seen *>(data)->events.push_back("+pci " + pci);
   HostDevice_FreeList(list);
}

class HalTest : public ::testing::Test {
protected:
   void TearDown() override { HALTestReset(); }
};

TEST_F(HalTest, WithoutHalLibrariesNothingStarts)
{
   // Looks for real libraries on the machine running the test, since the expected failures only
   // occur when neither version can be loaded.
   void *hal = dlopen("libhal.so.1", RTLD_LAZY);
   void *hal4 = dlopen("libhal.so.0", RTLD_LAZY);
   if (hal != nullptr || hal4 != nullptr) {
      GTEST_SKIP() << "a HAL library is installed";
   }
   logtest::Capture capture("hal");
   ASSERT_TRUE(Log_AddOutput(&capture.base));
   EXPECT_TRUE(HostDeviceInfo_Init(0));
   // With a HAL request, failing to load both library versions makes initialisation fail; 0 above
   // asks for nothing and succeeds.
   EXPECT_FALSE(HostDeviceInfo_Init(1));
   EXPECT_FALSE(HAL_IsInUse());
   std::string all;
   for (const std::string &t : capture.Texts()) {
      all += t;
   }
   EXPECT_NE(all.find("HALLoadLibrary: Could not dlopen libhal.so.1: "), std::string::npos);
   EXPECT_NE(all.find("HALLoadLibrary: Could not dlopen libhal.so.0: "), std::string::npos);
}

TEST_F(HalTest, DevicesAreListedOncePerUdiAndAnnounced)
{
   Seen seen;
   // Zeroed, so the callbacks this test does not set are null.
   HostDeviceCallbacks callbacks = {};
   callbacks.cdromAdd = OnCdromAdd;
   callbacks.cdromRemove = OnCdromRemove;
   callbacks.pciAdd = OnPciAdd;
   callbacks.clientData = &seen;
   MXUserRecLock *lock = MXUser_CreateRecLock("testHalCallbacks", 0xf0003005u);
   HALSetCallbackLock(lock);
   HALAddCallbacks(&callbacks);

   HALAddDevice(HAL_TYPE_CDROM, "DVD drive", "/dev/sr0", "/org/hal/Storage_A", 1, nullptr);
   // The same UDI in other letter case: it counts as the same device, so there is neither a second
   // entry nor a second event. The nameless device after it is dropped as well.
   HALAddDevice(HAL_TYPE_CDROM, "DVD drive", "/dev/sr0", "/ORG/hal/storage_a", 1, nullptr);
   HALAddDevice(HAL_TYPE_CDROM, nullptr, "/dev/sr1", "/org/hal/nameless", 1, nullptr);
   // The slot reported is the last path component without its domain: "0000:00:19.0" gives
   // "00:19.0".
   HALAddDevice(HAL_TYPE_PCI, "NIC", "/sys/devices/pci0000:00/0000:00:19.0", "/org/hal/pci1",
                0, HALNewPciDevice("/org/hal/pci1", "/sys/devices/pci0000:00/0000:00:19.0",
                                   "Intel", 2, 1, 2, 3, 4));
   HALAddDevice(HAL_TYPE_PCI, "Bridge", "/sys/devices/pci0000:00/bridge", "/org/hal/pci2", 0,
                HALNewPciDevice("/org/hal/pci2", "/sys/devices/pci0000:00/bridge", "Intel",
                                6, 1, 2, 3, 4));
   EXPECT_EQ(Names(HALCopyCDROMList()), "DVD drive=/dev/sr0*");
   // An unknown UDI is ignored without an event; the next removal matches the listed device
   // despite the different case.
   HALRemoveDevice("/org/hal/unknown");
   HALRemoveDevice("/org/hal/STORAGE_A");
   EXPECT_EQ(HALCopyCDROMList(), nullptr);

   std::vector<std::string> expected = {"+cdrom DVD drive=/dev/sr0*", "+pci 00:19.0",
                                        "+pci no pci", "-cdrom DVD drive=/dev/sr0*"};
   EXPECT_EQ(seen.events, expected);

   HALRemoveCallbacks(&callbacks);
   // Starts capturing only after the first, valid removal, so exactly one warning is expected,
   // from the second.
   logtest::Capture capture("hal");
   ASSERT_TRUE(Log_AddOutput(&capture.base));
   HALRemoveCallbacks(&callbacks);
   size_t warnings = 0;
   for (const std::string &t : capture.Texts()) {
      warnings += t.find("HALRemoveCallbacks: Attempted to remvoe a callback that wasn't "
                         "set.\n") != std::string::npos;
   }
   EXPECT_EQ(warnings, 1u);
   // Destroyed last, once the callbacks it guards have been removed.
   MXUser_DestroyRecLock(lock);
}

}  // namespace
