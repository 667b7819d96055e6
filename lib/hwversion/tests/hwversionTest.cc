/*
 * Hardware versions: the limits of every version, the default devices an
 * upgrade adds and the options a downgrade must drop, on fixture
 * configurations, plus the option look-up and the applying of both lists.
 */
#include "hwversion/hwversion.h"
#include "hwversion/hwversionInt.h"

#include "log/tests/logCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class HWVersionTest : public ::testing::Test {
protected:
   void SetUp() override { dict_ = Dictionary_Create(); }
   void TearDown() override { Dictionary_Free(dict_); }

   void Load(const char *text)
   {
      MsgList *msgs = nullptr;
      ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, text, false, STRING_ENCODING_UTF8, &msgs));
      MsgList_Free(msgs);
   }

   /* "key/reason", with '!' when the entry is not shown to the user. */
   std::vector<std::string> Unsupported(uint32_t from, uint32_t to,
                                        uint32_t mask = HWVERSION_MASK_SCAN)
   {
      HWVersionUnsupportedOption *list;
      uint32_t n = HWVersion_GetUnsupportedOptions(dict_, from, to, mask, &list);
      std::vector<std::string> out;
      for (uint32_t i = 0; i < n; i++) {
         EXPECT_EQ(list[i].remove, 1);
         out.push_back(std::string(list[i].key) + "/" + std::to_string(list[i].reason) +
                       (list[i].userVisible ? "" : "!"));
      }
      HWVersion_FreeUnsupportedOptions(list, n);
      return out;
   }

   std::vector<std::string> NewFeatureNames(uint32_t from, uint32_t to,
                                            uint32_t mask = HWVERSION_MASK_DEFAULT)
   {
      HWVersionNewFeature *list;
      uint32_t n = HWVersion_GetNewFeatures(dict_, from, to, mask, &list);
      std::vector<std::string> out;
      for (uint32_t i = 0; i < n; i++) {
         out.push_back(list[i].name);
      }
      HWVersion_FreeNewFeatures(list, n);
      return out;
   }

   Dictionary *dict_ = nullptr;
};

using Names = std::vector<std::string>;

/* A version-22 VM with one device of nearly every class. */
const char kFullVm[] =
   "guestOS = \"windows9-64\"\n"
   "usb.present = \"TRUE\"\n"
   "ehci.present = \"TRUE\"\n"
   "usb_xhci.present = \"TRUE\"\n"
   "usb_xhci:0.present = \"TRUE\"\n"
   "usb_xhci:0.deviceType = \"hid\"\n"
   "ethernet0.present = \"TRUE\"\n"
   "ethernet0.virtualDev = \"e1000e\"\n"
   "ethernet3.present = \"TRUE\"\n"
   "ethernet3.virtualDev = \"tqxnet3\"\n"
   "scsi0.present = \"TRUE\"\n"
   "scsi0.virtualDev = \"pvscsi\"\n"
   "sata0.present = \"TRUE\"\n"
   "sata0:1.present = \"TRUE\"\n"
   "sata0:1.deviceType = \"cdrom-image\"\n"
   "nvme0.present = \"TRUE\"\n"
   "nvme0:0.present = \"TRUE\"\n"
   "pciBridge0.present = \"TRUE\"\n"
   "pciBridge4.present = \"TRUE\"\n"
   "pciBridge4.virtualDev = \"pcieRootPort\"\n"
   "kestil0.present = \"TRUE\"\n"
   "hpet0.present = \"TRUE\"\n"
   "vtpm.present = \"TRUE\"\n"
   "vwdt.present = \"TRUE\"\n"
   "sound.present = \"TRUE\"\n"
   "sound.virtualDev = \"hdaudio\"\n"
   "vcpu.hotadd = \"TRUE\"\n"
   "serial5.present = \"TRUE\"\n"
   "vpmc.enable = \"TRUE\"\n";

/* A bare VM that an upgrade fills with default devices. */
const char kBareVm[] =
   "guestOS = \"windows9-64\"\n"
   "usb.present = \"TRUE\"\n"
   "sound.present = \"TRUE\"\n";

struct VersionRow {
   uint32_t version;
   uint32_t hostedVcpus;
   uint32_t hostedMemoryMB;
   uint32_t brakkVcpus;
   uint32_t brakkMemoryMB;
   Names addedByUpgradeFromPrevious;   // kBareVm, hosted
   Names droppedByDowngradeFrom22;     // kFullVm, scan mask
};

const Names kSensorFeatures = {
   "Virtual Accelerometer", "Virtual Ambient Light Sensor", "Virtual Compass",
   "Virtual Gyrometer",     "Virtual Inclinometer",         "Virtual Location Sensor",
   "Virtual Orientation Sensor",
};

const Names kDroppedBelow6 = {
   "pciBridge0.present/1", "pciBridge4.present/1", "scsi0.present/1", "ethernet0.present/1",
   "ethernet3.present/1",  "sound.present/1",      "hpet0.present/1", "ehci.present/1",
   "usb_xhci.present/1",   "usb_xhci:0.present/1!", "kestil0.present/1", "sata0.present/1",
   "sata0:1.present/1",    "nvme0.present/1",      "nvme0:0.present/1", "vtpm.present/1",
   "vwdt.present/1",       "vcpu.hotadd/2",        "serial5.present/1", "vpmc.enable/0",
};

const VersionRow kVersions[] = {
   {3, 1, 3600, 4, 16384, {}, kDroppedBelow6},
   {4, 2, 3600, 4, 65532, {}, kDroppedBelow6},
   {5, 2, 3600, 4, 65532, {}, kDroppedBelow6},
   {6, 2, 8192, 4, 65532, {"pciBridge0", "ehci"},
    {"pciBridge4.present/1", "scsi0.present/1", "ethernet0.present/1", "ethernet3.present/1",
     "sound.present/1", "hpet0.present/1", "usb_xhci.present/1", "usb_xhci:0.present/1!",
     "kestil0.present/1", "sata0.present/1", "sata0:1.present/1", "nvme0.present/1",
     "nvme0:0.present/1", "vtpm.present/1", "vwdt.present/1", "vcpu.hotadd/2",
     "serial5.present/1", "vpmc.enable/0"}},
   {7, 8, 32768, 8, 261120, {"pciBridge4", "pciBridge5", "pciBridge6", "pciBridge7", "KESTIL"},
    {"ethernet0.present/1", "sound.present/1", "hpet0.present/1", "usb_xhci.present/1",
     "usb_xhci:0.present/1!", "sata0.present/1", "sata0:1.present/1", "nvme0.present/1",
     "nvme0:0.present/1", "vtpm.present/1", "vwdt.present/1", "serial5.present/1",
     "vpmc.enable/0"}},
   {8, 32, 1035264, 32, 1035264, {"HPET", "Virtual Bluetooth", "HDAudio"},
    {"usb_xhci.present/1", "usb_xhci:0.present/1!", "sata0.present/1", "sata0:1.present/1",
     "nvme0.present/1", "nvme0:0.present/1", "vtpm.present/1", "vwdt.present/1",
     "serial5.present/1", "vpmc.enable/0"}},
   {9, 64, 1035264, 64, 1035264, {},
    {"usb_xhci.present/1", "usb_xhci:0.present/1!", "sata0.present/1", "sata0:1.present/1",
     "nvme0.present/1", "nvme0:0.present/1", "vtpm.present/1", "vwdt.present/1",
     "serial5.present/1"}},
   {10, 64, 1035264, 64, 1035264, kSensorFeatures,
    {"usb_xhci.present/1", "usb_xhci:0.present/1!", "nvme0.present/1", "nvme0:0.present/1",
     "vtpm.present/1", "vwdt.present/1", "serial5.present/1"}},
   {11, 128, 4177920, 128, 4177920, {},
    {"nvme0.present/1", "nvme0:0.present/1", "vtpm.present/1", "vwdt.present/1"}},
   {12, 128, 4177920, 128, 4177920,
    {"SMBIOS compatibility", "Norvane Pointing Device compatibility"},
    {"nvme0.present/1", "nvme0:0.present/1", "vtpm.present/1", "vwdt.present/1"}},
   {13, 128, 6275072, 128, 6275072, {}, {"vtpm.present/1", "vwdt.present/1"}},
   {14, 128, 6275072, 128, 6275072, {"Tqxnet3 compatibility"}, {"vwdt.present/1"}},
   {15, 256, 6275072, 256, 6275072, {}, {"vwdt.present/1"}},
   {16, 256, 6275072, 256, 6275072, {}, {"vwdt.present/1"}},
   {17, 768, 25149440, 768, 25149440, {}, {}},
   {18, 768, 25149440, 768, 25149440, {}, {}},
   {19, 768, 25149440, 768, 25149440, {}, {}},
   {20, 768, 25149440, 768, 25149440, {}, {}},
   {21, 768, 25149440, 768, 25149440, {}, {}},
   {22, 768, 25149440, 768, 25149440, {}, {}},
};

TEST_F(HWVersionTest, EveryVersion)
{
   for (const VersionRow &row : kVersions) {
      SCOPED_TRACE("version " + std::to_string(row.version));
      EXPECT_EQ(HWVersion_MaxVCPUs(row.version, 0), row.hostedVcpus);
      EXPECT_EQ(HWVersion_MaxVCPUs(row.version, HWVERSION_MASK_DEFAULT), row.hostedVcpus);
      EXPECT_EQ(HWVersion_MaxMemoryMB(row.version, 0), row.hostedMemoryMB);
      EXPECT_EQ(HWVersion_GetMaxMemoryMB(row.version, 0x102), row.hostedMemoryMB);
      EXPECT_EQ(HWVersion_MaxVCPUs(row.version, 0x104), row.brakkVcpus);
      EXPECT_EQ(HWVersion_MaxMemoryMB(row.version, 0x104), row.brakkMemoryMB);

      Dictionary_Clear(dict_);
      Load(kBareVm);
      EXPECT_EQ(NewFeatureNames(row.version - 1, row.version), row.addedByUpgradeFromPrevious);

      Dictionary_Clear(dict_);
      Load(kFullVm);
      EXPECT_EQ(Unsupported(22, row.version), row.droppedByDowngradeFrom22);
   }
   EXPECT_EQ(HWVersion_AbsoluteMaxVCPUs(), 2048u);
   EXPECT_EQ(HWVersion_AbsoluteMaxMemoryMB(), 33538048u);
   EXPECT_EQ(HWVersion_MaxVCPUs(99, 0), 2048u);
   EXPECT_EQ(HWVersion_MaxMemoryMB(99, 0), 33538048u);
}

TEST_F(HWVersionTest, OptionLookUp)
{
   logtest::Capture out("hwv");
   Log_DiscardPending();   // earlier tests' lines wait for the first output
   ASSERT_TRUE(Log_AddOutput(&out.base));
   size_t rows = 0;
   while (hwVersionOptions[rows].name != nullptr) {
      rows++;
   }
   EXPECT_EQ(rows, 386u);

   EXPECT_FALSE(HWVersion_OptionSupported(20, "dataSetsMgr.enable"));   // a Brakk-only row
   EXPECT_TRUE(HWVersion_OptionSupportedEx(20, 0x104, "dataSetsMgr.enable"));
   EXPECT_TRUE(HWVersion_OptionSupportedEx(8, 0xff04, "memory.allow8GB"));
   EXPECT_FALSE(HWVersion_OptionSupported(5, "memory.allow8GB"));
   EXPECT_TRUE(HWVersion_OptionSupported(6, "memory.allow8GB"));
   EXPECT_TRUE(HWVersion_OptionSupported(7, "virtualHW.atleast7"));
   EXPECT_FALSE(HWVersion_OptionSupported(6, "VIRTUALHW.ATLEAST7"));
   EXPECT_TRUE(HWVersion_OptionSupported(9, "touchscreen.vusb.available"));
   EXPECT_FALSE(HWVersion_OptionSupportedEx(22, 0x104, "touchscreen.vusb.available"));
   EXPECT_TRUE(HWVersion_OptionSupportedEx(11, 0x204, "vpmc.available"));
   EXPECT_FALSE(HWVersion_OptionSupportedEx(22, 0x202, "vpmc.available"));
   EXPECT_FALSE(HWVersion_OptionSupportedEx(22, 0x208, "vpmc.available"));   // no platform
   EXPECT_TRUE(out.Texts().empty());

   EXPECT_FALSE(HWVersion_OptionSupported(22, "no.such.option"));
   ASSERT_EQ(out.Texts().size(), 1u);
   EXPECT_NE(out.Texts()[0].find("HWVersion: HWVersion: No table entry for option: "
                                 "no.such.option\n"),
             std::string::npos);
}

TEST_F(HWVersionTest, GuestOfTheConfiguration)
{
   EXPECT_EQ(HWVersion_GetGuestOS(dict_), GUEST_OS_NONE);
   Load("hint.guestOS = \"ubuntu\"\n");
   EXPECT_EQ(HWVersion_GetGuestOS(dict_), 0x503bu);
   Load("guestOS = \"windows7-64\"\n");
   EXPECT_EQ(HWVersion_GetGuestOS(dict_), 0x5011u);
}

struct XhciCase {
   const char *guest;
   uint32_t version;
   bool allowed;
};

TEST_F(HWVersionTest, XhciByGuest)
{
   const XhciCase cases[] = {
      {"windows9-64", 10, false}, {"windows9-64", 11, true},  {"darwin15-64", 10, false},
      {"darwin15-64", 11, true},  {"windows7-64", 11, false}, {"windows7-64", 12, true},
      {"windows7srv-64", 11, false}, {"ubuntu-64", 8, true},
   };
   for (const XhciCase &c : cases) {
      SCOPED_TRACE(std::string(c.guest) + " " + std::to_string(c.version));
      Dictionary_Clear(dict_);
      Dictionary_SetString(dict_, c.guest, "guestOS");
      EXPECT_EQ(HWVersion_XhciAllowed(dict_, "usb_xhci", c.version), c.allowed);
      EXPECT_TRUE(HWVersion_XhciAllowed(dict_, "ehci", c.version));
   }
}

TEST_F(HWVersionTest, XhciOfAWindows7Guest)
{
   Load("guestOS = \"windows7-64\"\n"
        "usb_xhci.present = \"TRUE\"\n"
        "usb_xhci:0.present = \"TRUE\"\n"
        "usb_xhci:0.deviceType = \"hid\"\n"
        "usb_xhci:4.present = \"TRUE\"\n");
   EXPECT_EQ(Unsupported(8, 11, HWVERSION_MASK_SCAN),
             (Names{"usb_xhci.present/1", "usb_xhci:0.present/1!", "usb_xhci:4.present/1!"}));
   /* Kept, but the root ports change from 8 to 12: every unit is listed. */
   EXPECT_EQ(Unsupported(8, 12, HWVERSION_MASK_SCAN),
             (Names{"usb_xhci:0.present/0!", "usb_xhci:4.present/0!"}));
   Dictionary_SetInt(dict_, 4, "usb_xhci.numPorts");
   EXPECT_TRUE(Unsupported(8, 12, HWVERSION_MASK_SCAN).empty());
   /* Not present, layout changing: its units are dropped as back ends. */
   Dictionary_Unset(dict_, "usb_xhci.numPorts");
   Dictionary_SetBool(dict_, false, "usb_xhci.present");
   EXPECT_EQ(Unsupported(8, 12, HWVERSION_MASK_SCAN),
             (Names{"usb_xhci:0.present/2!", "usb_xhci:4.present/2!"}));
}

TEST_F(HWVersionTest, DowngradeLogsRefusedInstances)
{
   logtest::Capture out("hwv");
   Log_DiscardPending();   // earlier tests' lines wait for the first output
   ASSERT_TRUE(Log_AddOutput(&out.base));
   Load("ethernet0.present = \"TRUE\"\nethernet2.present = \"TRUE\"\n"
        "ethernet3.present = \"TRUE\"\n");
   EXPECT_EQ(Unsupported(8, 5), Names{"ethernet3.present/1"});
   std::string all;
   for (const std::string &t : out.Texts()) {
      all += t;
   }
   EXPECT_NE(all.find("HWVersion: Instance #3 of ethernet is not supported.\n"),
             std::string::npos)
      << all;
   EXPECT_TRUE(Unsupported(8, 6).empty());
}

TEST_F(HWVersionTest, DowngradeKeys)
{
   Load("serial0.present = \"TRUE\"\nserial0.fileType = \"ThinPrint\"\n"
        "serial1.present = \"TRUE\"\nserial1.fileType = \"file\"\n"
        "svga.autodetect = \"TRUE\"\nsvga.numDisplays = \"2\"\nsvga.maxWidth = \"1024\"\n"
        "namespacemgr.dbFile = \"\"\nvmi.present = \"TRUE\"\nmem.hotadd = \"TRUE\"\n"
        "dataSetsMgr.vmStoreFile = \"ds\"\n");
   EXPECT_EQ(Unsupported(8, 5),
             (Names{"serial0.present/2", "mem.hotadd/2", "namespaceMgr.present/2",
                    "svga.autodetect/2", "svga.numDisplays/2", "svga.maxWidth/2"}));
   EXPECT_EQ(Unsupported(9, 8), (Names{"vmi.present/1", "namespaceMgr.present/2"}));
   EXPECT_EQ(Unsupported(10, 9), Names{"vmi.present/1"});
   EXPECT_EQ(Unsupported(20, 19), (Names{"vmi.present/1", "dataSetsMgr.present/2"}));
   EXPECT_EQ(Unsupported(20, 19, 0x102), Names{"vmi.present/1"});
}

TEST_F(HWVersionTest, OldUsbIsPresent)
{
   EXPECT_FALSE(Dictionary_IsDefined(dict_, "usb.present"));
   Unsupported(3, 4);
   EXPECT_TRUE(Dictionary_GetBool(dict_, false, "usb.present"));
   Dictionary_Clear(dict_);
   EXPECT_EQ(NewFeatureNames(3, 6), (Names{"pciBridge0", "ehci"}));
}

TEST_F(HWVersionTest, SlotBudget)
{
   const HWVersionDevice classes[] = {
      {"ehci", 0, HWVERSION_DEVICE_PCI_SLOT, 1, 0, nullptr, nullptr, 6},
      {"kestil0", 0, HWVERSION_DEVICE_PCI_SLOT, 1, 0, nullptr, nullptr, 7},
      {nullptr, 0, 0, 0, 0, nullptr, nullptr, 0},
   };
   Load("ehci.present = \"TRUE\"\nkestil0.present = \"TRUE\"\n");
   for (int budget : {0, 1, 2}) {
      std::vector<HWVersionUnsupportedOption> out;
      HWVersionScanDevices(dict_, 8, 8, HWVERSION_MASK_SCAN, classes, budget, &out);
      Names keys;
      for (HWVersionUnsupportedOption &o : out) {
         keys.push_back(std::string(o.key) + "/" + std::to_string(o.reason));
         free(o.key);
      }
      Names expected = budget == 0   ? Names{"ehci.present/3", "kestil0.present/3"}
                       : budget == 1 ? Names{"kestil0.present/3"}
                                     : Names{};
      EXPECT_EQ(keys, expected) << budget;
   }
}

TEST_F(HWVersionTest, RemovingTheList)
{
   logtest::Capture out("hwv");
   Log_DiscardPending();   // earlier tests' lines wait for the first output
   ASSERT_TRUE(Log_AddOutput(&out.base));
   Load("ethernet3.present = \"TRUE\"\nsvga.numDisplays = \"2\"\nnumvcpus = \"4\"\n"
        "usb_xhci:2.present = \"TRUE\"\nusb_xhci:2.deviceType = \"hid\"\n"
        "usb_xhci:2.port = \"3\"\nusb_xhci:2.parent = \"-1\"\nusb_xhci:2.speed = \"2\"\n"
        "usb_xhci:3.port = \"4\"\n");
   HWVersionUnsupportedOption list[] = {
      {const_cast<char *>("ethernet3.present"), 1, 1, 1},
      {const_cast<char *>("svga.numDisplays"), 2, 1, 1},
      {const_cast<char *>("numvcpus"), 0, 1, 1},
      {const_cast<char *>("usb_xhci:2.present"), 1, 1, 0},
      {const_cast<char *>("vpmc.enable"), 0, 1, 1},
      {const_cast<char *>("usb_xhci:3.port"), 0, 0, 1},   // not to be applied
   };
   HWVersion_RemoveUnsupportedOptions(dict_, list, sizeof list / sizeof list[0]);
   EXPECT_TRUE(Dictionary_IsDefined(dict_, "ethernet3.present"));
   EXPECT_FALSE(Dictionary_GetBool(dict_, true, "ethernet3.present"));
   EXPECT_FALSE(Dictionary_IsDefined(dict_, "svga.numDisplays"));
   EXPECT_FALSE(Dictionary_IsDefined(dict_, "numvcpus"));
   for (const char *key : {"usb_xhci:2.present", "usb_xhci:2.deviceType", "usb_xhci:2.port",
                           "usb_xhci:2.parent", "usb_xhci:2.speed"}) {
      EXPECT_FALSE(Dictionary_IsDefined(dict_, key)) << key;
   }
   EXPECT_TRUE(Dictionary_IsDefined(dict_, "usb_xhci:3.port"));
   EXPECT_FALSE(Dictionary_IsDefined(dict_, "vpmc.enable"));
   ASSERT_EQ(out.Texts().size(), 1u);
   EXPECT_NE(out.Texts()[0].find("HWVersion: Option 'vpmc.enable' is not present in the "
                                 "dictionary.\n"),
             std::string::npos);
   HWVersion_FreeUnsupportedOptions(nullptr, 0);
}

TEST_F(HWVersionTest, AddingNewFeatures)
{
   Load("pciBridge0.virtualDev = \"old\"\nguestOS = \"solaris10\"\n");
   HWVersionNewFeature *list;
   uint32_t n = HWVersion_GetNewFeatures(dict_, 5, 7, HWVERSION_MASK_DEFAULT, &list);
   Names names;
   for (uint32_t i = 0; i < n; i++) {
      names.push_back(list[i].name);
   }
   EXPECT_EQ(names, (Names{"pciBridge0", "pciBridge4", "pciBridge5", "pciBridge6",
                           "pciBridge7", "KESTIL", "LSILogic compatibility"}));
   ASSERT_EQ(n, 7u);
   ASSERT_EQ(list[1].numPairs, 4u);
   EXPECT_STREQ(list[1].pairs[2].key, "pciBridge4.pciSlotNumber");
   EXPECT_STREQ(list[1].pairs[2].value, "21");
   EXPECT_EQ(list[0].pairs[1].value, nullptr);   // pciBridge0.virtualDev goes

   HWVersion_AddNewFeatures(dict_, list, n);
   HWVersion_FreeNewFeatures(list, n);
   EXPECT_TRUE(Dictionary_GetBool(dict_, false, "pciBridge0.present"));
   EXPECT_FALSE(Dictionary_IsDefined(dict_, "pciBridge0.virtualDev"));
   for (int i = 4; i <= 7; i++) {
      EXPECT_TRUE(Dictionary_GetBool(dict_, false, "pciBridge%d.present", i));
      EXPECT_EQ(Dictionary_GetInt(dict_, 0, "pciBridge%d.pciSlotNumber", i), i + 17);
      EXPECT_EQ(Dictionary_GetInt(dict_, 0, "pciBridge%d.functions", i), 8);
      char *dev = Dictionary_GetString(dict_, nullptr, "pciBridge%d.virtualDev", i);
      EXPECT_STREQ(dev, "pcieRootPort");
      free(dev);
   }
   EXPECT_FALSE(Dictionary_GetBool(dict_, true, "lsilogic.useSubsysID"));
   EXPECT_TRUE(Dictionary_GetBool(dict_, false, "kestil0.present"));
   /* Done once: nothing is left to add. */
   EXPECT_TRUE(NewFeatureNames(5, 7).empty());
}

TEST_F(HWVersionTest, NewFeaturesFollowTheGuestAndPlatform)
{
   Load("guestOS = \"ubuntu-64\"\nsound.present = \"TRUE\"\nsound.virtualDev = \"es1371\"\n"
        "hpet0.present = \"TRUE\"\n");
   EXPECT_EQ(NewFeatureNames(7, 8), Names{"Virtual Bluetooth"});   // not a Vista guest
   Dictionary_SetString(dict_, "windows8-64", "guestOS");
   EXPECT_EQ(NewFeatureNames(7, 8), (Names{"Virtual Bluetooth", "HDAudio"}));
   EXPECT_EQ(NewFeatureNames(7, 8, 0x104), Names{"Virtual Bluetooth"});
   EXPECT_TRUE(NewFeatureNames(9, 10, 0x104).empty());
   Dictionary_SetString(dict_, "hp", "sensor.compass");
   Names sensors = NewFeatureNames(9, 10);
   EXPECT_EQ(sensors.size(), 6u);
   EXPECT_EQ(std::find(sensors.begin(), sensors.end(), "Virtual Compass"), sensors.end());
   Dictionary_SetBool(dict_, false, "acpi.smbiosVersion2.7");
   EXPECT_EQ(NewFeatureNames(11, 12), Names{"Norvane Pointing Device compatibility"});
   Dictionary_SetBool(dict_, true, "tqxnet3.serialNumberV2");
   EXPECT_TRUE(NewFeatureNames(13, 14).empty());
}

} // namespace
