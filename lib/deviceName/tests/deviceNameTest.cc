/*
 * Device names: parsing a table of names, valid and invalid; adapter unit
 * limits under fixture configurations; device types; and the walk of the
 * present storage devices of a configuration.
 */
#include "deviceName/deviceName.h"
#include "deviceName/deviceNameInt.h"

#include "featureState/featureState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the device-name parser, the unit-limit functions and the walk of present devices against
// small configurations held in memory. SetUp gives each test its own dictionary-backed ConfigOps
// and TearDown frees it; tests that need settings fill it through Load before they call the
// function under test. Expected results sit mostly in tables of cases, and the walks gather names
// through CollectName and compare whole vectors, so order counts as well as content. Calls ending
// in Ex choose the USB naming by argument, while the public calls follow the built-in switch,
// which the expectations here take to be off.
class DeviceNameTest : public ::testing::Test {
protected:
   void SetUp() override { ops_ = ConfigOps_CreateDict(); }
   void TearDown() override { ConfigOps_FreeDict(ops_); }

   // The assertion needs a void function, and on failure it returns from Load only: the calling
   // test carries on and its own checks then run on whatever the dictionary holds.
   void Load(const std::string &text)
   {
      ASSERT_TRUE(Dictionary_LoadFromBufferNoMsgs(ops_->dict, text.c_str(), false));
   }

   ConfigOps *ops_ = nullptr;
};

// The defaults let a row for an invalid name stop after valid; its adapter then stays null and
// must not reach the string comparisons.
struct NameCase {
   const char *name;
   bool usbMassStorage;
   bool valid;
   const char *adapter = nullptr;
   uint32_t bus = 0;
   uint32_t unit = 0;
   uint32_t kind = 0;
};

// Length and value limits are tested apart. "nvme0:123456789" has 15 characters and passes, while
// one more digit fails. "ide0:4294967296" also has 15 characters, so it fails for its value alone.
// With USB mass storage on, a bus digit is accepted but dropped: "ehci7:1" gives bus 0.
const NameCase kNames[] = {
   {"ide0:0", false, true, "ide", 0, 0, DEVICENAME_KIND_IDE},
   {"ide1:1", false, true, "ide", 1, 1, DEVICENAME_KIND_IDE},
   {"IDE0:1", false, true, "ide", 0, 1, DEVICENAME_KIND_IDE},
   {"ide1:7", false, true, "ide", 1, 7, DEVICENAME_KIND_IDE},   // units are not checked
   {"ide2:0", false, false},
   {"ide:0", false, false},
   {"ide01:0", false, false},
   {"ide-1:0", false, false},
   {"scsi3:15", false, true, "scsi", 3, 15, DEVICENAME_KIND_SCSI},
   {"scsi3:015", false, false},
   {"scsi3:", false, false},
   {"scsi3", false, false},
   {"scsi4:0", false, false},
   {"ide0:4294967295", false, true, "ide", 0, 4294967295u, DEVICENAME_KIND_IDE},
   {"ide0:4294967296", false, false},   // above 32 bits
   {"sata0:3", false, true, "sata", 0, 3, DEVICENAME_KIND_SATA},
   {"sata3:29", false, true, "sata", 3, 29, DEVICENAME_KIND_SATA},
   {"nvme1:7", false, true, "nvme", 1, 7, DEVICENAME_KIND_NVME},
   {"nvme0:1234567890", false, false},   // 16 characters
   {"nvme0:123456789", false, true, "nvme", 0, 123456789, DEVICENAME_KIND_NVME},
   {"nvme0:1x", false, false},
   {"floppy0:0", false, false},
   {":0", false, false},
   {"", false, false},
   {"usb_xhci0:3", false, true, "usb_xhci", 0, 3, DEVICENAME_KIND_XHCI},
   {"usb_xhci1:3", false, false},
   {"usb_xhci:3", false, false},
   {"ehci0:2", false, true, "ehci", 0, 2, DEVICENAME_KIND_EHCI},
   {"usb_xhci:3", true, true, "usb_xhci", 0, 3, DEVICENAME_KIND_XHCI},
   {"ehci7:1", true, true, "ehci", 0, 1, DEVICENAME_KIND_EHCI},
   {"ehci:2", true, true, "ehci", 0, 2, DEVICENAME_KIND_EHCI},
   {"scsi:2", true, false},   // only USB adapters lose their bus number
   {"USB_XHCI0:126", false, true, "usb_xhci", 0, 126, DEVICENAME_KIND_XHCI},
};

TEST_F(DeviceNameTest, ParsesNames)
{
   for (const NameCase &c : kNames) {
      SCOPED_TRACE(std::string(c.name) + (c.usbMassStorage ? " (USB mass storage)" : ""));
      DeviceNameDevice d;
      // An assertion, not an expectation: the field checks below make sense only when the parse
      // gave the expected answer. The trace above tells which row stopped the test.
      ASSERT_EQ(DeviceNameParseEx(c.name, c.usbMassStorage, &d), c.valid);
      if (!c.usbMassStorage) {
         // This fills the same record again, so for valid rows with the switch off the field
         // checks below look at what the public function stored.
         EXPECT_EQ(DeviceName_Parse(c.name, &d), c.valid);   // the built-in switch is off
      }
      if (!c.valid) {
         continue;
      }
      // The full name keeps the caller's spelling while the adapter name is the lower-case one:
      // "IDE0:1" must give "IDE0:1" here and "ide" on the next line.
      EXPECT_STREQ(d.name, c.name);
      EXPECT_STREQ(d.adapterName, c.adapter);
      EXPECT_EQ(d.bus, c.bus);
      EXPECT_EQ(d.unit, c.unit);
      // Compared for equality, not by mask: parsing a name sets the kind and must leave the type
      // bits clear, since the type comes from the configuration.
      EXPECT_EQ(d.flags, c.kind);
   }
   DeviceNameDevice d;
   EXPECT_FALSE(DeviceName_Parse(nullptr, &d));
}

// Adapter names carry a bus number but no unit. Bus limits differ by kind: ide stops at 1, scsi
// and nvme at 3, ehci at 0. A number must be plain digits without a leading zero, so "ide01" and
// "ide 1" both fail.
TEST_F(DeviceNameTest, ParsesAdapters)
{
   const std::pair<const char *, bool> cases[] = {
      {"ide0", true},   {"ide1", true},  {"IDE1", true},      {"ide2", false},
      {"ide", false},   {"ide01", false}, {"ide-1", false},   {"ide 1", false},
      {"scsi0", true},  {"scsi3", true},  {"scsi4", false},   {"sata3", true},
      {"nvme3", true},  {"nvme4", false}, {"ehci0", true},    {"ehci1", false},
      {"usb_xhci0", true}, {"usb_xhci", false}, {"scsi99999999999", false},
      {"pvscsi0", false},
   };
   for (const auto &[name, valid] : cases) {
      DeviceNameAdapter a;
      EXPECT_EQ(DeviceName_ParseAdapter(name, &a), valid) << name;
   }
   DeviceNameAdapter a;
   // The same bare name fails in the table above; only the explicit switch makes it valid, with
   // bus 0 filled in.
   ASSERT_TRUE(DeviceNameParseAdapterEx("usb_xhci", true, &a));
   EXPECT_EQ(a.bus, 0u);
   EXPECT_EQ(a.flags, DEVICENAME_KIND_XHCI);
   EXPECT_FALSE(DeviceName_ParseAdapter(nullptr, &a));
   // Pins the assumption behind the public results in these tests. With the feature on, "usb_xhci"
   // without a number would be expected to parse.
   EXPECT_FALSE(FeatureState_IsOn(FEATURE_UsbMassStorage));
}

// A units value of 0 means the adapter name itself is not accepted, as for "ide2" or "floppy0".
struct LimitCase {
   const char *config;
   const char *adapter;
   uint32_t units;
};

TEST_F(DeviceNameTest, AdapterUnitLimits)
{
   // For pvscsi, maxTargets is ignored at hardware version 10 and held to 16 through 255 at
   // version 11: 8 gives 16, 100 stays, 300 gives 255. Without the key, version 13 gives 16 and
   // version 14 gives 65. SATA ports are held to 1 through 30. NVMe stays at 15 up to version 20,
   // even when 64 is asked for, and is held to 1 through 64 from version 21.
   const LimitCase cases[] = {
      {"", "ide0", 2},
      {"", "ide2", 0},
      {"", "floppy0", 0},
      {"", "scsi0", 16},
      {"virtualHW.version = \"10\"\nscsi0.virtualDev = \"pvscsi\"\nscsi0.maxTargets = \"64\"\n",
       "scsi0", 16},
      {"virtualHW.version = \"14\"\nscsi1.virtualDev = \"PVSCSI\"\n", "scsi1", 65},
      {"virtualHW.version = \"13\"\nscsi1.virtualDev = \"pvscsi\"\n", "scsi1", 16},
      {"virtualHW.version = \"14\"\nscsi1.virtualDev = \"lsilogic\"\n", "scsi1", 16},
      {"virtualHW.version = \"11\"\nscsi2.virtualDev = \"pvscsi\"\nscsi2.maxTargets = \"300\"\n",
       "scsi2", 255},
      {"virtualHW.version = \"11\"\nscsi2.virtualDev = \"pvscsi\"\nscsi2.maxTargets = \"8\"\n",
       "scsi2", 16},
      {"virtualHW.version = \"11\"\nscsi2.virtualDev = \"pvscsi\"\nscsi2.maxTargets = \"100\"\n",
       "scsi2", 100},
      {"virtualHW.version = \"14\"\nscsi0.virtualDev = \"pvscsi\"\n", "scsi3", 16},   // per bus
      {"", "sata0", 30},
      {"sata1.numPorts = \"0\"\n", "sata1", 1},
      {"sata1.numPorts = \"31\"\n", "sata1", 30},
      {"sata1.numPorts = \"-5\"\n", "sata1", 1},
      {"sata1.numPorts = \"12\"\n", "sata1", 12},
      {"virtualHW.version = \"20\"\nnvme0.numNamespaces = \"64\"\n", "nvme0", 15},
      {"virtualHW.version = \"21\"\nnvme0.numNamespaces = \"64\"\n", "nvme0", 64},
      {"virtualHW.version = \"21\"\nnvme0.numNamespaces = \"0\"\n", "nvme0", 1},
      {"virtualHW.version = \"21\"\nnvme0.numNamespaces = \"100\"\n", "nvme0", 64},
      {"virtualHW.version = \"20\"\n", "nvme2", 15},
      {"", "ehci0", 127},
      {"", "usb_xhci0", 127},
   };
   for (const LimitCase &c : cases) {
      SCOPED_TRACE(std::string(c.adapter) + " with\n" + c.config);
      Load(c.config);
      EXPECT_EQ(DeviceName_GetMaxUnits(ops_, c.adapter), c.units);
   }
   Load("virtualHW.version = \"14\"\nscsi1.virtualDev = \"pvscsi\"\n");
   // Asking by adapter name and by bus number must agree. A bus above 3 gives 0 instead of a
   // default limit.
   EXPECT_EQ(DeviceName_GetScsiMaxTargets(ops_, "scsi1"), 65u);
   EXPECT_EQ(DeviceNameScsiMaxTargets(ops_, 1), 65u);
   EXPECT_EQ(DeviceName_GetScsiMaxTargets(ops_, "scsi9"), 0u);
}

TEST_F(DeviceNameTest, DeviceTypes)
{
   // The flags are written as numbers, so renumbering the constants fails here. A null type counts
   // as "disk", whereas an empty one lands with "floppy" in the flag for other types. Matching
   // ignores case, as "CDROM-IMAGE" shows.
   const std::pair<const char *, uint32_t> cases[] = {
      {nullptr, 0x1},          {"disk", 0x1},           {"rawDisk", 0x2},
      {"plainDisk", 0x4},      {"ata-hardDisk", 0x8},   {"scsi-hardDisk", 0x10},
      {"scsi-passthru-rdm", 0x20}, {"scsi-nonpassthru-rdm", 0x40}, {"atapi-cdrom", 0x100},
      {"scsi-cdrom", 0x200},   {"cdrom-raw", 0x400},    {"CDROM-IMAGE", 0x800},
      {"scsi-passThru", 0x1000}, {"floppy", 0x2000},    {"", 0x2000},
   };
   for (const auto &[type, flag] : cases) {
      // The null row needs a text of its own for the failure message.
      EXPECT_EQ(DeviceName_DeviceTypeFlags(type), flag) << (type != nullptr ? type : "(null)");
   }
}

// Expects clientData to point to a vector of strings. The name is copied into a string, so the
// result does not depend on the device record outliving the call.
void
CollectName(const DeviceNameDevice *device, void *clientData)
{
   static_cast<std::vector<std::string> *>(clientData)->push_back(device->name);
}

/* Every storage kind, with devices that must and must not come out. */
const char kVm[] =
   "virtualHW.version = \"20\"\n"
   "ide0:0.present = \"TRUE\"\n"
   "ide1:0.present = \"TRUE\"\n"
   "ide1:0.deviceType = \"cdrom-image\"\n"
   "ide0:5.present = \"TRUE\"\n"                       // unit 5 of 2
   "scsi0.present = \"TRUE\"\n"
   "scsi0:1.present = \"yes\"\n"
   "scsi0:2.present = \"FALSE\"\n"
   "scsi0:3.present = \"maybe\"\n"                     // not a boolean
   "scsi1:0.present = \"TRUE\"\n"                      // scsi1 not present
   "sata0.present = \"TRUE\"\n"
   "sata0:4.present = \"TRUE\"\n"
   "sata0:4.deviceType = \"floppy\"\n"                 // any other type
   "nvme0.present = \"TRUE\"\n"
   "nvme0:14.present = \"TRUE\"\n"
   "nvme0:20.present = \"TRUE\"\n"                     // unit 20 of 15
   "usb.present = \"TRUE\"\n"
   "ehci.present = \"TRUE\"\n"
   "ehci0.present = \"TRUE\"\n"
   "ehci0:2.present = \"TRUE\"\n"
   "ehci0:2.deviceType = \"hid\"\n"                    // not storage on USB
   "ehci0:3.present = \"TRUE\"\n"
   "usb_xhci.present = \"TRUE\"\n"
   "usb_xhci:4.present = \"TRUE\"\n"
   "usb_xhci:4.deviceType = \"cdrom-image\"\n"
   "nvme0:1234567890.present = \"TRUE\"\n"             // 16-character name
   "Scsi0:9.PRESENT = \"TRUE\"\n";

TEST_F(DeviceNameTest, PresentDevices)
{
   Load(kVm);
   std::vector<std::string> names;
   DeviceName_ForEachPresent(ops_, DEVICENAME_KIND_MASK | DEVICENAME_TYPE_MASK, CollectName,
                             &names);
   // Devices come in the order of the configuration and with its spelling, which is why "Scsi0:9"
   // is last. The IDE devices come out although no ide0.present or ide1.present is set, while
   // scsi1:0 is held back by its missing adapter key.
   EXPECT_EQ(names, (std::vector<std::string>{"ide0:0", "ide1:0", "scsi0:1", "sata0:4",
                                              "nvme0:14", "ehci0:3", "Scsi0:9"}));

   names.clear();
   DeviceNameForEachPresentEx(ops_, DEVICENAME_KIND_MASK | DEVICENAME_TYPE_MASK, true,
                              CollectName, &names);
   // The switch adds just usb_xhci:4, whose name has no bus number. ehci0:3 appears both ways
   // because the configuration sets ehci0.present as well as ehci.present and usb.present.
   EXPECT_EQ(names, (std::vector<std::string>{"ide0:0", "ide1:0", "scsi0:1", "sata0:4",
                                              "nvme0:14", "ehci0:3", "usb_xhci:4",
                                              "Scsi0:9"}));

   names.clear();
   // A device must match the filter in both kind and type: ide1:0 has the right kind but is a
   // CD-ROM image, and sata0:4 and nvme0:14 fail on kind.
   DeviceName_ForEachPresentDevice(ops_, DEVICENAME_KIND_IDE | DEVICENAME_KIND_SCSI |
                                            DEVICENAME_TYPE_DISK,
                                   CollectName, &names);
   EXPECT_EQ(names, (std::vector<std::string>{"ide0:0", "scsi0:1", "Scsi0:9"}));

   names.clear();
   DeviceName_ForEachPresent(ops_, DEVICENAME_KIND_MASK, CollectName, &names);   // no type
   EXPECT_TRUE(names.empty());
}

// The list must hold the same devices in the same order as the public walk, so index 1 is ide1:0
// and index 3 is sata0:4. Unlike a plain parse, these records carry type bits besides the kind.
TEST_F(DeviceNameTest, PresentDeviceRecordsAndList)
{
   Load(kVm);
   DeviceNameList *list = DeviceName_ListPresent(ops_, DEVICENAME_KIND_MASK |
                                                          DEVICENAME_TYPE_MASK);
   // Must stop the test on a mismatch, because the fixed indexes below rely on the count.
   ASSERT_EQ(DynArray_Count(&list->devices), 7u);
   const auto *ide = static_cast<DeviceNameDevice *>(DynArray_AddressOf(&list->devices, 1));
   EXPECT_STREQ(ide->name, "ide1:0");
   EXPECT_EQ(ide->flags, DEVICENAME_KIND_IDE | DEVICENAME_TYPE_CDROM_IMAGE);
   const auto *sata = static_cast<DeviceNameDevice *>(DynArray_AddressOf(&list->devices, 3));
   EXPECT_EQ(sata->flags, DEVICENAME_KIND_SATA | DEVICENAME_TYPE_OTHER);
   EXPECT_EQ(sata->unit, 4u);
   DeviceName_FreeList(list);
   DeviceName_FreeList(nullptr);
}

TEST_F(DeviceNameTest, UsbControllerPresence)
{
   Load("ehci.present = \"TRUE\"\nehci0:1.present = \"TRUE\"\n");
   std::vector<std::string> names;
   DeviceNameForEachPresentEx(ops_, DEVICENAME_KIND_MASK | DEVICENAME_TYPE_MASK, true,
                              CollectName, &names);
   EXPECT_TRUE(names.empty());   // EHCI needs usb.present as well
   // Set directly in the dictionary after the load: the next walk has to see the new value without
   // another load. The value comes before the key, which is a format string.
   Dictionary_SetBool(ops_->dict, true, "usb.present");
   DeviceNameForEachPresentEx(ops_, DEVICENAME_KIND_MASK | DEVICENAME_TYPE_MASK, true,
                              CollectName, &names);
   EXPECT_EQ(names, std::vector<std::string>{"ehci0:1"});
   // CollectName appends, so without this the name found by the walk before would still be there.
   names.clear();
   DeviceName_ForEachPresent(ops_, DEVICENAME_KIND_MASK | DEVICENAME_TYPE_MASK, CollectName,
                             &names);
   EXPECT_TRUE(names.empty());   // without the switch: "ehci0.present"
}

// The array works on the caller's storage, starting with 0 used of 2 slots. Each call hands out
// the next slot and counts it; once full it returns null, leaves the count at 2 and does not grow.
TEST_F(DeviceNameTest, NextSlot)
{
   DeviceNameDevice storage[2];
   DeviceNameArray array = {storage, 0, 2};
   EXPECT_EQ(DeviceNameListNextSlot(&array), &storage[0]);
   EXPECT_EQ(DeviceNameListNextSlot(&array), &storage[1]);
   EXPECT_EQ(DeviceNameListNextSlot(&array), nullptr);
   EXPECT_EQ(array.count, 2u);
}

} // namespace
