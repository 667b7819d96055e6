// The host's devices in the host services' tree: what a start publishes
// from a fake host, the "repopulateHostDevs" command, removals and the
// hot-plug callbacks.
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostdeviceinfo/hostDeviceInfoInt.h"
#include "hostdeviceinfo/tests/fakeHostDevices.h"
#include "thread/vthreadBase.h"
#include "vmhostsvcs/tests/vmhsTestUtil.h"

namespace {

using hditest::FakeNode;
using vmhstest::Get;
using vmhstest::WaitFor;

class VmhsHostDevTest : public vmhstest::HostTest {
protected:
   void SetUp() override
   {
      HostTest::SetUp();
      host_ = std::make_unique<hditest::FakeHost>(root_);
   }
   void TearDown() override
   {
      HostTest::TearDown();
      host_.reset();
      HALTestReset();
   }

   // One of each kind the finders know.
   void FullHost()
   {
      host_->File("/proc/ide/hdc/media", "cdrom\n");
      host_->Node("/dev/hdc", {false, 22, 0});
      host_->Node("/dev/sr0", {false, 11, 0});
      host_->Node("/dev/fd0", {false, 2, 0, true, 4});
      host_->Node("/dev/dsp", {true, 14, 3});
      host_->Node("/dev/ttyS0", {true, 4, 64, true, 4});
      host_->File("/proc/sys/dev/parport/parport0/base-addr");
      host_->Node("/dev/parport0", {true, 99, 0});
      host_->Node("/dev/disk/by-id/ata-ONE", {false, 8, 0, true, 2048});
      host_->Node("/dev/sg0", {true, 21, 0, true, 2});
   }

   // The "dev" elements in array order: "name|path|class[/subclass]".
   std::vector<std::string> Devices()
   {
      std::vector<std::string> out;
      std::string at = Root() + "dev/#";
      char element[VMDB_PATH_SIZE];
      while (Vmdb_GetNextSibling(client_, at.c_str(), element) == 0) {
         at = element;
         std::string cls = Get(client_, at + "class");
         std::string line = Get(client_, at + "name") + "|" + Get(client_, at + "path") + "|" +
                            cls;
         if (cls == "ideDev" || cls == "scsiDev") {
            line += "/" + Get(client_, at + "class/" + cls + "/subclass");
         }
         out.push_back(line);
      }
      return out;
   }

   std::string Repopulate()
   {
      std::string entry = vmhstest::BeginEntry(client_, Root() + "cmd/", "repopulateHostDevs");
      vmhstest::EndEntry(client_);
      return vmhstest::CommandOutcome(client_, entry);
   }

   std::unique_ptr<hditest::FakeHost> host_;
};

TEST_F(VmhsHostDevTest, StartPublishesTheHostsDevicesAndTheCommandRebuildsThem)
{
   FullHost();
   ASSERT_EQ(Start(), 0);
   std::vector<std::string> expected = {
      "/dev/hdc|/dev/hdc|ideDev/cdrom",
      "/dev/sr0|/dev/sr0|scsiDev/cdrom",
      "/dev/fd0|/dev/fd0|floppy",
      "OSS: /dev/dsp|/dev/dsp|audio",
      "/dev/ttyS0|/dev/ttyS0|serial",
      "/dev/parport0|/dev/parport0|parallel",
      "/dev/disk/by-id/ata-ONE|/dev/disk/by-id/ata-ONE|scsiDev/disk",
      "/dev/sg0|/dev/sg0|scsiDev/generic",
   };
   EXPECT_EQ(Devices(), expected);

   // The drive goes away: the command rebuilds the list without it.
   host_->Forget();
   host_->Node("/dev/fd0", {false, 2, 0, true, 4});
   EXPECT_EQ(Repopulate(), "done");
   EXPECT_EQ(Devices(), std::vector<std::string>{"/dev/fd0|/dev/fd0|floppy"});

   // Nothing left: an empty list, the old elements gone.
   host_->Forget();
   EXPECT_EQ(Repopulate(), "done");
   EXPECT_TRUE(Devices().empty());
}

TEST_F(VmhsHostDevTest, SkipProbingLeavesOutOnlyGenericScsiDevices)
{
   FullHost();
   UserConfig("scsi.skipProbing = \"TRUE\"\n");
   vmhstest::LogLines log;
   ASSERT_EQ(Start(), 0);
   std::vector<std::string> devices = Devices();
   ASSERT_EQ(devices.size(), 7u);
   EXPECT_EQ(devices[1], "/dev/sr0|/dev/sr0|scsiDev/cdrom");
   EXPECT_EQ(devices.back(), "/dev/disk/by-id/ata-ONE|/dev/disk/by-id/ata-ONE|scsiDev/disk");
   EXPECT_TRUE(log.Contains("scsi.skipProbing = TRUE. Skipping scsi device probing.\n"));
}

TEST_F(VmhsHostDevTest, RemovalTakesTheFirstMatchIgnoringCase)
{
   ASSERT_EQ(Start(), 0);
   HostDevice *cdroms = HostDevice_New("DVD", "/dev/sr0", HostDevice_New("DVD", "/dev/sr1",
                                                                        nullptr));
   cdroms->scsi = 1;
   cdroms->next->scsi = 1;
   HostDevice *serial = HostDevice_New("/dev/ttyS0", "/dev/ttyS0", nullptr);
   ASSERT_EQ(VmhsHostDevAddCDROMs(client_, Root().c_str(), cdroms), 0);
   ASSERT_EQ(VmhsHostDevAddSerialPorts(client_, Root().c_str(), serial), 0);
   HostDevice_FreeList(cdroms);
   HostDevice_FreeList(serial);

   struct Case {
      const char *cls;
      const char *subclass;
      const char *name;
      const char *path;
      std::vector<std::string> left;
   } cases[] = {
      // The path differs: nothing is removed, and that is no error.
      {"scsiDev", "cdrom", "DVD", "/dev/sr9",
       {"DVD|/dev/sr0|scsiDev/cdrom", "DVD|/dev/sr1|scsiDev/cdrom", "/dev/ttyS0|/dev/ttyS0|serial"}},
      {"scsiDev", "disk", "DVD", nullptr,
       {"DVD|/dev/sr0|scsiDev/cdrom", "DVD|/dev/sr1|scsiDev/cdrom", "/dev/ttyS0|/dev/ttyS0|serial"}},
      // Published twice: only the first goes.
      {"SCSIDEV", "CDROM", "dvd", nullptr,
       {"DVD|/dev/sr1|scsiDev/cdrom", "/dev/ttyS0|/dev/ttyS0|serial"}},
      {"Serial", nullptr, "/DEV/TTYS0", "/dev/ttys0", {"DVD|/dev/sr1|scsiDev/cdrom"}},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(VmhsHostDevRemoveDevice(client_, Root().c_str(), c.cls, c.subclass, c.name,
                                        c.path),
                0);
      EXPECT_EQ(Devices(), c.left) << c.cls << " " << c.name;
   }
}

TEST_F(VmhsHostDevTest, PopulateInsideACallersTransactionOnlyWrites)
{
   FullHost();
   ASSERT_EQ(Start(), 0);
   std::vector<std::string> before = Devices();
   host_->Forget();
   ASSERT_EQ(Vmdb_SetCurrentPath(client_, Root().c_str()), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(client_), 0);
   EXPECT_EQ(VmhsHostDev_Populate(client_), 0);
   EXPECT_EQ(Vmdb_TransactionIdle(client_), 0);
   char current[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_GetCurrentPath(client_, current), 0);
   EXPECT_EQ(std::string(current), Root());
   ASSERT_EQ(Vmdb_EndTransaction(client_, false), 0);
   EXPECT_EQ(Devices(), before);
}

// Where a start's list is gathered when a client first looks at it: the
// sound finder's library loads are counted, and the fake ALSA answers.
class VmhsHostDevFirstLookTest : public VmhsHostDevTest {
protected:
   void SetUp() override
   {
      VmhsHostDevTest::SetUp();
      gLoads = 0;
      ops_ = hditest::kFakeOps;
      ops_.dlopen = [](const char *name, int flags) {
         gLoads++;
         return hditest::FakeDlopen(name, flags);
      };
      HostDeviceInfo_SetSysOps(&ops_);
      unsetenv(HOSTDEVICEINFO_NO_ALSA_ENV);
      hditest::gAlsaInstalled = true;
      hditest::gAlsaHints = {{"default:CARD=PCH", "HDA Intel PCH, ALC892 Analog"}};
      FullHost();
   }

   // A start on a database of its own, as a process's first.
   int FreshStart(VMHSHostFlags flags = 0)
   {
      Stop();
      Vmdb_FreeCtx(client_);
      VmdbDb_Release(db_);
      EXPECT_EQ(VmdbDb_Alloc(&db_), 0);
      EXPECT_EQ(Vmdb_AllocCtx(db_, &client_), 0);
      return Start(flags);
   }

   // Every node below "dev" with its value, the elements numbered in
   // array order (their names come from a counter).
   std::string DumpDevices()
   {
      struct Walk {
         std::string prefix;
         std::vector<std::string> names;
         std::string out;
      } walk{Root() + "dev/", {}, {}};
      auto visit = [](VmdbCtx *ctx, const char *path, void *data) {
         Walk *w = static_cast<Walk *>(data);
         std::string at = path;
         if (at.compare(0, w->prefix.size(), w->prefix) != 0 || at.size() == w->prefix.size()) {
            return 0;
         }
         std::string rest = at.substr(w->prefix.size());
         std::string name = rest.substr(0, rest.find('/'));
         auto found = std::find(w->names.begin(), w->names.end(), name);
         if (found == w->names.end()) {
            w->names.push_back(name);
            found = w->names.end() - 1;
         }
         char value[1024] = "";
         int got = Vmdb_Get(ctx, path, value, sizeof value);
         w->out += "element" + std::to_string(found - w->names.begin()) +
                   rest.substr(name.size()) + "=" + (got >= 0 ? value : "(none)") + "\n";
         return 0;
      };
      EXPECT_EQ(Vmdb_Walk(client_, Root().c_str(), visit, &walk), 0);
      return walk.out;
   }

   // The texts of lines, each past its time stamp.
   /* The lines this thread logged: the finders run on it, and another
    * thread's line (a poll thread's start) may land in between. */
   static std::vector<std::string> Texts(vmhstest::LogLines &log)
   {
      const char *self = VThreadBase_CurName();
      std::vector<std::string> out;
      for (const logtest::Line &l : log.capture.Lines()) {
         if (self != nullptr && strncmp(l.record.threadName, self, LOG_THREAD_NAME_SIZE - 1) != 0) {
            continue;
         }
         size_t at = l.text.find(' ');
         out.push_back(at != std::string::npos ? l.text.substr(at + 1) : l.text);
      }
      return out;
   }

   static inline int gLoads = 0;
   HostDeviceInfoSysOps ops_{};
};

TEST_F(VmhsHostDevFirstLookTest, TheFirstLookFindsWhatAPopulateAtStartGives)
{
   VmdbCtx *watcher = nullptr;
   struct Case {
      const char *name;
      std::function<void()> look;
   } cases[] = {
      {"list", [&] { Devices(); }},
      {"walk", [&] { DumpDevices(); }},
      {"value below", [&] { Vmdb_Exists(client_, (Root() + "dev/#1/name").c_str()); }},
      {"watch",
       [&] {
          ASSERT_EQ(Vmdb_AllocCtx(db_, &watcher), 0);
          VmdbCallbackFn fn = [](void *, void *, const VmdbChange *) {};
          Vmdb_SetCtxParam(watcher, VMDB_CTXPARAM_CALLBACK, reinterpret_cast<void *>(fn));
          EXPECT_EQ(Vmdb_AddCallback(watcher, (Root() + "dev/").c_str(), VMDB_CB_BELOW, nullptr),
                    0);
       }},
   };
   for (const Case &c : cases) {
      gLoads = 0;
      std::vector<std::string> atFirstLook;
      {
         vmhstest::LogLines log;
         ASSERT_EQ(FreshStart(), 0) << c.name;
         EXPECT_EQ(gLoads, 0) << c.name;
         EXPECT_FALSE(log.Contains("HostDeviceInfoFindHost")) << c.name;
      }
      {
         vmhstest::LogLines log;
         c.look();
         EXPECT_EQ(gLoads, 1) << c.name;
         atFirstLook = Texts(log);
      }
      const std::string lazy = DumpDevices();
      EXPECT_NE(lazy.find("=ALSA: HDA Intel PCH\n"), std::string::npos) << c.name;
      EXPECT_EQ(Devices().size(), 10u) << c.name;

      // What the populate at start gave, with the same lines.
      vmhstest::LogLines log;
      ASSERT_EQ(Vmdb_SetCurrentPath(client_, Root().c_str()), 0);
      ASSERT_EQ(VmhsHostDev_Populate(client_), 0) << c.name;
      EXPECT_EQ(gLoads, 2) << c.name;
      EXPECT_EQ(DumpDevices(), lazy) << c.name;
      EXPECT_EQ(Texts(log), atFirstLook) << c.name;
      EXPECT_FALSE(atFirstLook.empty()) << c.name;
      if (watcher != nullptr) {
         Vmdb_FreeCtx(watcher);
         watcher = nullptr;
      }
   }
}

TEST_F(VmhsHostDevFirstLookTest, AWriteBeforeAnyLookLandsOnTheStartsList)
{
   const std::vector<std::string> atStart = {
      "/dev/hdc|/dev/hdc|ideDev/cdrom",
      "/dev/sr0|/dev/sr0|scsiDev/cdrom",
      "/dev/fd0|/dev/fd0|floppy",
      "ALSA: Default sound card|default|audio",
      "ALSA: HDA Intel PCH|default:CARD=PCH|audio",
      "OSS: /dev/dsp|/dev/dsp|audio",
      "/dev/ttyS0|/dev/ttyS0|serial",
      "/dev/parport0|/dev/parport0|parallel",
      "/dev/disk/by-id/ata-ONE|/dev/disk/by-id/ata-ONE|scsiDev/disk",
      "/dev/sg0|/dev/sg0|scsiDev/generic",
   };
   auto with = [&](std::vector<std::string> list, const std::string &added) {
      list.push_back(added);
      return list;
   };
   struct Case {
      const char *name;
      std::function<void()> write;
      std::vector<std::string> expected;
      int loads;
   } cases[] = {
      {"hot-plug add",
       [] { HALAddDevice(HAL_TYPE_SERIAL, "USB serial", "/dev/ttyUSB0", "/org/hal/s", 0, nullptr); },
       with(atStart, "USB serial|/dev/ttyUSB0|serial"), 1},
      {"hot-plug add and removal",
       [] {
          HALAddDevice(HAL_TYPE_CDROM, "USB DVD", "/dev/sr3", "/org/hal/dvd", 1, nullptr);
          HALRemoveDevice("/org/hal/dvd");
       },
       atStart, 1},
      {"add", [&] {
          HostDevice *serial = HostDevice_New("/dev/ttyS1", "/dev/ttyS1", nullptr);
          EXPECT_EQ(VmhsHostDevAddSerialPorts(client_, Root().c_str(), serial), 0);
          HostDevice_FreeList(serial);
       },
       with(atStart, "/dev/ttyS1|/dev/ttyS1|serial"), 1},
      {"removal", [&] {
          EXPECT_EQ(VmhsHostDevRemoveDevice(client_, Root().c_str(), "serial", nullptr,
                                            "/dev/ttyS0", nullptr),
                    0);
       },
       [&] {
          std::vector<std::string> left = atStart;
          left.erase(left.begin() + 6);
          return left;
       }(),
       1},
      // The start's list is gathered, then the command's replaces it.
      {"repopulate", [&] {
          host_->Forget();
          host_->Node("/dev/fd0", {false, 2, 0, true, 4});
          hditest::gAlsaInstalled = false;
          EXPECT_EQ(Repopulate(), "done");
       },
       {"/dev/fd0|/dev/fd0|floppy"}, 2},
   };
   for (const Case &c : cases) {
      FullHost();
      hditest::gAlsaInstalled = true;
      ASSERT_EQ(FreshStart(), 0) << c.name;
      EXPECT_EQ(gLoads, 0) << c.name;
      c.write();
      EXPECT_EQ(Devices(), c.expected) << c.name;
      EXPECT_EQ(gLoads, c.loads) << c.name;
      gLoads = 0;
   }
}

TEST_F(VmhsHostDevFirstLookTest, AStartNobodyAsksForDevicesNeverLooksForThem)
{
   vmhstest::LogLines log;
   for (VMHSHostFlags flags : {0u, (unsigned)VMHS_HOST_FLAG_MINIMAL}) {
      ASSERT_EQ(FreshStart(flags), 0);
      Stop();
   }
   EXPECT_EQ(gLoads, 0);
   EXPECT_FALSE(log.Contains("HostDeviceInfoFindHost"));
   EXPECT_FALSE(log.Contains("VmhsHostDev"));
}

TEST_F(VmhsHostDevTest, HotPlugAddsAndRemovesElements)
{
   ASSERT_EQ(Start(), 0);
   HALAddDevice(HAL_TYPE_CDROM, "USB DVD", "/dev/sr3", "/org/hal/dvd", 1, nullptr);
   HALAddDevice(HAL_TYPE_DISK, "Stick", "/dev/sdc", "/org/hal/stick", 0, nullptr);
   HALAddDevice(HAL_TYPE_PCI, "NIC", "/sys/devices/pci0000:00/0000:00:19.0", "/org/hal/nic", 0,
                nullptr);
   std::vector<std::string> expected = {"USB DVD|/dev/sr3|scsiDev/cdrom",
                                        "Stick|/dev/sdc|ideDev/disk"};
   EXPECT_EQ(Devices(), expected);
   HALRemoveDevice("/ORG/HAL/DVD");
   EXPECT_EQ(Devices(), std::vector<std::string>{"Stick|/dev/sdc|ideDev/disk"});
   Stop();   // unregisters: later devices reach no tree
   HALAddDevice(HAL_TYPE_CDROM, "Late", "/dev/sr4", "/org/hal/late", 1, nullptr);
}

}  // namespace

namespace {

// A VM's backings resolved against the published host devices.
class VmhsAutodetectTest : public VmhsHostDevTest {
protected:
   // The VM of the configuration lines, managed; its resolved backings as
   // "key=hostdev" in key order.
   std::string Resolve(const std::string &lines)
   {
      std::string cfg = MakeVm("a", lines);
      char vmPath[VMDB_PATH_SIZE];
      EXPECT_EQ(VMHS_ManageVM(instance_, cfg.c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                              vmPath, nullptr),
                0);
      VMHSManagedVM *vm = instance_->vms->at(vmPath);
      EXPECT_EQ(VMHSVMResolveAutodetectDeviceBackings(vm->vmCtx, Root().c_str(), vmPath), 0);
      std::map<std::string, std::string> found;
      std::string at = std::string(vmPath) + "tqx/autodetect/#";
      char element[VMDB_PATH_SIZE];
      while (Vmdb_GetNextSibling(client_, at.c_str(), element) == 0) {
         at = element;
         std::string name = at.substr(0, at.size() - 1);
         name = name.substr(name.rfind("#_") + 2);
         found[name] = Get(client_, at + "hostdev");
      }
      EXPECT_EQ(VMHS_UnmanageVM(instance_, vmPath, true), 0);
      vmhstest::WaitFor([&] { return !vmhstest::Has(client_, vmPath); });
      std::string out;
      for (const auto &f : found) {
         out += (out.empty() ? "" : " ") + f.first + "=" + f.second;
      }
      return out;
   }
};

std::string Cdrom(const std::string &key, const std::string &type, const std::string &file,
                  bool present = true)
{
   return key + ".present = \"" + (present ? "TRUE" : "FALSE") + "\"\n" + key +
          ".deviceType = \"" + type + "\"\n" + key + ".fileName = \"" + file + "\"\n";
}

TEST_F(VmhsAutodetectTest, FreeHostDevicesGoToOneVmDeviceEach)
{
   host_->Node("/dev/sr0", {false, 11, 0});
   host_->Node("/dev/sr1", {false, 11, 1});
   host_->Node("/dev/fd0", {false, 2, 0, true, 4});
   host_->Node("/dev/ttyS0", {true, 4, 64, true, 4});
   host_->Node("/dev/ttyS1", {true, 4, 65, true, 4});
   UserConfig("defaultDevice.serial0 = \"/dev/ttyUSB7\"\n");
   ASSERT_EQ(Start(), 0);
   struct Case {
      const char *what;
      std::string lines;
      const char *resolved;
   } cases[] = {
      {"two autodetected drives: the host list's last drive first",
       Cdrom("ide1:0", "cdrom-raw", "auto detect") + Cdrom("ide1:1", "cdrom-raw", "auto detect"),
       "ide1:0=/dev/sr1 ide1:1=/dev/sr0"},
      {"a named drive leaves the pool",
       Cdrom("ide1:0", "cdrom-raw", "/dev/sr1") + Cdrom("ide1:1", "cdrom-raw", "auto detect"),
       "ide1:0=/dev/sr1 ide1:1=/dev/sr0"},
      {"an image-backed drive gets what the autodetected ones left",
       Cdrom("ide1:0", "cdrom-image", "a.iso") + Cdrom("ide1:1", "cdrom-raw", "auto detect"),
       "ide1:0=/dev/sr0 ide1:1=/dev/sr1"},
      {"an absent drive consumes nothing",
       Cdrom("ide1:0", "cdrom-raw", "auto detect", false) +
          Cdrom("ide1:1", "cdrom-raw", "auto detect"),
       "ide1:1=/dev/sr1"},
      {"more drives than the host has",
       Cdrom("ide1:0", "cdrom-raw", "auto detect") + Cdrom("ide1:1", "cdrom-raw", "auto detect") +
          Cdrom("sata0:0", "cdrom-raw", "auto detect") + "sata0.present = \"TRUE\"\n",
       "ide1:0=/dev/sr1 ide1:1=/dev/sr0"},
      {"the serial preference for counter 0, then the host's ports",
       "serial0.present = \"TRUE\"\nserial0.fileType = \"device\"\nserial0.autodetect = "
       "\"TRUE\"\nserial1.present = \"TRUE\"\nserial1.fileType = \"device\"\n"
       "serial1.autodetect = \"TRUE\"\nfloppy0.present = \"TRUE\"\nfloppy0.autodetect = "
       "\"TRUE\"\nfloppy0.fileType = \"device\"\n",
       "floppy0=/dev/fd0 serial0=/dev/ttyUSB7 serial1=/dev/ttyS1"},
   };
   for (const Case &c : cases) {
      // A VM has a floppy drive unless it says otherwise.
      std::string floppy = c.lines.find("floppy0") == std::string::npos
                              ? "floppy0.present = \"FALSE\"\n"
                              : "";
      EXPECT_EQ(Resolve(c.lines + floppy), c.resolved) << c.what;
   }
}

}  // namespace

namespace {

class VmhsAutodetectPowerTest : public vmhstest::VmTest {
protected:
   void TearDown() override
   {
      VmTest::TearDown();
      host_.reset();
      HALTestReset();
   }
   std::unique_ptr<hditest::FakeHost> host_;
};

// A user's road: the host gains a drive, a client rebuilds the list, and a
// VM whose CD-ROM is "auto detect" powers on with that drive.
TEST_F(VmhsAutodetectPowerTest, AnAutodetectedDriveIsResolvedForThePowerOn)
{
   host_ = std::make_unique<hditest::FakeHost>(root_);
   host_->Node("/dev/sr0", {false, 11, 0});
   std::string entry = vmhstest::BeginEntry(client_, Root() + "cmd/", "repopulateHostDevs");
   vmhstest::EndEntry(client_);
   ASSERT_EQ(vmhstest::CommandOutcome(client_, entry), "done");
   Manage(Cdrom("ide1:0", "cdrom-raw", "auto detect"));
   ASSERT_EQ(Outcome(Command("powerOn", {{"keepStdio", "0"}})), "done") << StandInLog();
   EXPECT_TRUE(WaitFor([&] { return Get(client_, vmPath_ + "vmstate") == "online"; }));
   EXPECT_TRUE(WaitFor(
      [&] { return Get(client_, vmPath_ + "tqx/autodetect/#_ide1:0/hostdev") == "/dev/sr0"; }))
      << Get(client_, vmPath_ + "tqx/autodetect/#_ide1:0/hostdev");
   ASSERT_EQ(Outcome(Command("powerOff")), "done") << StandInLog();
}

}  // namespace
