// The devices of a mounted VM through the API: the handles a VM lists
// (their types, places, unique ids and names), their properties and
// backings, the runtime state of a removable device, changes made through
// a working copy, and devices added and removed in one.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "castwell/castwellDevice.h"
#include "castwell/castwellHost.h"
#include "castwell/castwellProperty.h"
#include "castwell/castwellVM.h"
#include "castwell/castwellVMOpen.h"
#include "castwell/castwellWorkingCopy.h"
#include "castwell/tarnProperties.h"
#include "castwellMsg/tarnTables.h"
#include "tarnHostSetup.h"
#include "tarnTestUtil.h"
#include "testsupport/testFiles.h"
#include "vmdb/vmdb.h"

namespace {

// Checks the device calls against a real VM configuration that is written to a private directory,
// opened and mounted for each test. The fixture connects the host, opens the VM and collects the
// handles a test obtains, so that TearDown can release them before the VM and the host. The tests
// compare device lists, properties and backings with the values in kConfig, then change devices
// through a working copy and look at its request, the saved file and the VM's rebuilt list. The
// name conversions need no VM and run without the fixture.
bool DiskLikeType(int32_t type)
{
   return type == 50 || type == 51 || type == 53;
}

// The expected values in the tests come from this text. The adapters are 0 and 2, with no 1, so a
// device's number and its place in the list differ; the disks sit on three kinds of controllers.
const char kConfig[] =
   "config.version = \"8\"\n"
   "virtualHW.version = \"19\"\n"
   "memsize = \"512\"\n"
   "ide0:0.present = \"TRUE\"\n"
   "ide0:0.fileName = \"boot.tqdk\"\n"
   "ide1:0.present = \"TRUE\"\n"
   "ide1:0.deviceType = \"cdrom-image\"\n"
   "ide1:0.fileName = \"install.iso\"\n"
   "scsi0.present = \"TRUE\"\n"
   "scsi0.virtualDev = \"lsilogic\"\n"
   "scsi0:3.present = \"TRUE\"\n"
   "scsi0:3.fileName = \"data.tqdk\"\n"
   "sata0.present = \"TRUE\"\n"
   "sata0:5.present = \"TRUE\"\n"
   "sata0:5.fileName = \"sata.tqdk\"\n"
   "nvme0.present = \"TRUE\"\n"
   "ethernet0.present = \"TRUE\"\n"
   "ethernet0.virtualDev = \"e1000\"\n"
   "ethernet2.present = \"TRUE\"\n"
   "ethernet2.connectionType = \"pvn\"\n"
   "ethernet2.pvnID = \"52 aa 01\"\n"
   "floppy0.present = \"TRUE\"\n"
   "floppy0.fileType = \"file\"\n"
   "floppy0.fileName = \"a.flp\"\n"
   "serial0.present = \"TRUE\"\n"
   "serial0.fileType = \"file\"\n"
   "serial0.fileName = \"out.txt\"\n"
   "sound.present = \"TRUE\"\n"
   "sound.virtualDev = \"es1371\"\n"
   "usb.present = \"TRUE\"\n";

// Each test gets its own directory, host connection and open VM; nothing is shared between tests.
class TarnDevices : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      // Comes before the connection, so that the host finds the private directories from the
      // start; vms must exist before the configuration is written into it.
      tarntest::UsePrivateDirs(dir_, {"home", "tmp", "root", "vms"});
      ASSERT_EQ(tarntest::ConnectLocalHost(&host_), TARN_OK);
      config_ = Path("vms/a.tqx");
      testsupport::WriteAll(config_, kConfig);
      // The mount option puts the VM's devices in the tree database, which the device calls read.
      // Without a callback the job has to be waited for.
      TarnHandle job = TarnVM_OpenEx(host_, config_.c_str(), TARN_VMOPEN_MOUNT_VM_IN_VMDB,
                                     nullptr, 0, nullptr, 0, nullptr, nullptr);
      ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &vm_, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
   }

   // Goes from the inside out: devices, copies and backings, then the VM, then the host.
   void TearDown() override
   {
      for (TarnHandle h : handles_) {
         Tarn_ReleaseHandle(h);
      }
      Tarn_ReleaseHandle(vm_);
      // Runs the final releases still pending while the host is connected.
      CastwellRunPendingFinalReleases();
      TarnHost_Disconnect(host_);
      TempDirTest::TearDown();
      // Last, since the code above still works with the private directories.
      home_.Restore();
   }

   // The index-th device of a type (-1: any) of a VM or working copy.
   TarnHandle Device(TarnHandle vm, int32_t type, int32_t index = 0)
   {
      TarnHandle d = 0;
      EXPECT_EQ(TarnVM_GetDeviceSimple(vm, type, index, &d), TARN_OK);
      // Kept for TearDown, so a test does not release it itself; a failed lookup leaves 0 and adds
      // nothing.
      if (d != 0) {
         handles_.push_back(d);
      }
      return d;
   }

   // Copies the string and frees the one the call allocated. A failed read and an empty value both
   // give an empty string, so a test that cares passes err.
   static std::string Str(TarnHandle h, int32_t id, TarnError *err = nullptr)
   {
      char *value = nullptr;
      TarnError e = Tarn_GetProperties(h, id, &value, 0);
      if (err != nullptr) {
         *err = e;
      }
      std::string out = value != nullptr ? value : "";
      free(value);
      return out;
   }

   static int32_t Int(TarnHandle h, int32_t id)
   {
      // An unlikely start value makes an unwritten result visible; -1 would not do, as it is a
      // real answer for the pending hot removal.
      int32_t value = -999;
      EXPECT_EQ(Tarn_GetProperties(h, id, &value, 0), TARN_OK) << id;
      return value;
   }

   static bool Bool(TarnHandle h, int32_t id)
   {
      bool value = false;
      // A failed read is recorded as a test failure, so the false it returns does not pass
      // unnoticed.
      EXPECT_EQ(Tarn_GetProperties(h, id, &value, 0), TARN_OK) << id;
      return value;
   }

   // Makes an editable copy of vm_ with options 0. TearDown releases the copy along with the
   // devices.
   TarnHandle Copy()
   {
      TarnHandle job = Tarn_CreateWorkingCopy(vm_, 0, nullptr, nullptr);
      TarnHandle copy = 0;
      EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &copy, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
      handles_.push_back(copy);
      return copy;
   }

   // Takes over the caller's reference to the job, which must not be used afterwards.
   static TarnError Wait(TarnHandle job)
   {
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      return err;
   }

   // A value of a working copy's request, below its set-config-state node.
   static std::string Request(TarnHandle copy, const std::string &relative)
   {
      CastwellHandleState *s = CastwellVMHandleState(CastwellVMOfHandle(copy));
      char value[VMDB_PATH_SIZE] = "";
      // Read through the copy's own context, where the request is kept before it is saved. The two
      // parts are joined without a separator, so setCfgStatePath has to end in one.
      if (Vmdb_Get(s->workingVmdbCtx, (std::string(s->setCfgStatePath) + relative).c_str(),
                   value, sizeof value) < 0) {
         // Differs from an empty string, so a missing value is not taken for an empty one.
         return "(none)";
      }
      return value;
   }

   tarntest::SavedHome home_;
   TarnHandle host_ = 0;
   TarnHandle vm_ = 0;
   std::string config_;
   // References owned by the fixture, released in the order in which they were added.
   std::vector<TarnHandle> handles_;
};

TEST(TarnDeviceNames, NamesAndUniqueIdsConvertBothWays)
{
   // The ids follow from bus and slot: scsi1:3 is 2000 + 1 * 16 + 3 = 2019, ide1:1 is 3000 + 1 * 2
   // + 1 = 3003, and sata3:29 is 16000 + 3 * 30 + 29 = 16119. Case does not matter, and a colon
   // without a slot names the controller. Bus 4 and slot 16 are out of range for scsi.
   const struct {
      const char *name;
      TarnError err;
      int32_t type;
      int32_t id;
   } kNames[] = {
      {"scsi0:7", TARN_OK, 50, 2007},      {"scsi0", TARN_OK, 20, 1000},
      {"scsi0:", TARN_OK, 20, 1000},       {"ide1:1", TARN_OK, 50, 3003},
      {"sata3:29", TARN_OK, 50, 16119},    {"ethernet3", TARN_OK, 54, 4003},
      {"usb", TARN_OK, 22, 7000},          {"usb_xhci", TARN_OK, 23, 14000},
      {"sound", TARN_OK, 57, 5000},        {"kestil0", TARN_OK, 63, 12000},
      {"SCSI1:3", TARN_OK, 50, 2019},      {"scsi4:0", TARN_E_INVALID_ARG, -1, -1},
      {"scsi0:16", TARN_E_INVALID_ARG, -1, -1}, {"ide", TARN_E_INVALID_ARG, -1, -1},
      {"ethernet0:1", TARN_E_INVALID_ARG, -1, -1}, {"nvme0:0", TARN_E_DEVICE_TYPE_INVALID, -1, -1},
      {"scsix", TARN_E_DEVICE_TYPE_INVALID, -1, -1},
   };
   for (const auto &row : kNames) {
      // Both start at -1, which is also what the failing rows expect: an error must not leave a
      // half-converted name behind.
      int32_t type = -1, id = -1;
      EXPECT_EQ(TarnDevice_MapNameToUniqueId(row.name, &type, &id), row.err) << row.name;
      EXPECT_EQ(type, row.type) << row.name;
      EXPECT_EQ(id, row.id) << row.name;
   }
   EXPECT_EQ(TarnDevice_MapNameToUniqueId(nullptr, nullptr, nullptr), TARN_E_INVALID_ARG);

   const struct {
      int32_t id;
      TarnError err;
      const char *name;
   } kIds[] = {
      {2019, TARN_OK, "scsi1:3"}, {1003, TARN_OK, "scsi3"},     {12000, TARN_OK, "kestil0"},
      {11000, TARN_OK, "quil"},   {16005, TARN_OK, "sata0:5"},  {4002, TARN_OK, "ethernet2"},
      {3002, TARN_OK, "ide1:0"},  {-1, TARN_E_DEVICE_TYPE_INVALID, ""},
      {99999, TARN_E_DEVICE_TYPE_INVALID, ""},
   };
   for (const auto &row : kIds) {
      // Starts empty, because the failing rows expect an empty name.
      char name[32] = "";
      EXPECT_EQ(TarnDevice_MapUniqueIdToName(row.id, nullptr, name, sizeof name), row.err)
         << row.id;
      EXPECT_STREQ(name, row.name) << row.id;
   }
   // The name scsi1:3 needs 7 characters and the final zero, so 4 bytes must be refused.
   char small[4];
   EXPECT_EQ(TarnDevice_MapUniqueIdToName(2019, nullptr, small, sizeof small),
             TARN_E_BUFFER_TOOSMALL);

   // The relation goes one way: 58 counts as a 57, but not the reverse. Each type tried in the
   // loop counts as itself.
   EXPECT_TRUE(TQXIDeviceTypeIsA(58, 57));
   EXPECT_FALSE(TQXIDeviceTypeIsA(57, 58));
   for (int32_t type : {20, 22, 50, 54, 57, 64}) {
      EXPECT_TRUE(TQXIDeviceTypeIsA(type, type));
   }
   EXPECT_EQ(TQXIDeviceLookupType(25), nullptr);
   ASSERT_NE(TQXIDeviceLookupType(64), nullptr);
   EXPECT_STREQ(TQXIDeviceLookupType(64)->className, "audio");
}

TEST_F(TarnDevices, AMountedVMListsItsDevicesByUniqueId)
{
   // vcpu, memory, svga and the NVMe controller give no handle.
   const struct {
      int32_t type;
      int32_t id;
      const char *name;
      int32_t ctlrType;
   } kExpected[] = {
      {20, 1000, "scsi0", 4},    {50, 2003, "scsi0:3", 0},    {50, 3000, "ide0:0", 3},
      {51, 3002, "ide1:0", 3},   {54, 4000, "ethernet0", 4},  {54, 4002, "ethernet2", 4},
      {58, 5000, "sound", 4},    {22, 7000, "usb", 4},        {52, 8000, "floppy0", 11},
      {55, 9000, "serial0", 4},  {24, 15000, "sata0", 4},     {50, 16005, "sata0:5", 12},
   };
   int32_t count = 0;
   ASSERT_EQ(TarnVM_GetNumDevices(vm_, TARN_CTLR_TYPE_ANY, 0, -1, &count), TARN_OK);
   ASSERT_EQ(count, 12);
   for (int i = 0; i < count; i++) {
      TarnHandle d = Device(vm_, -1, i);
      const auto &row = kExpected[i];
      EXPECT_EQ(TarnDevice_GetType(d), row.type) << row.name;
      EXPECT_EQ(Int(d, TARN_PROPERTY_DEVICE_UNIQUE_ID), row.id) << row.name;
      EXPECT_EQ(Str(d, TARN_PROPERTY_DEVICE_NAME), row.name);
      char name[32] = "";
      EXPECT_EQ(TarnDevice_MapUniqueIdToName(row.id, nullptr, name, sizeof name), TARN_OK);
      EXPECT_STREQ(name, row.name);
      // The controller type is compared only for the types DiskLikeType accepts; on the other rows
      // it is not looked at.
      if (DiskLikeType(row.type)) {
         EXPECT_EQ(Int(d, TARN_PROPERTY_DEVICE_CONTROLLER_TYPE), row.ctlrType) << row.name;
      }
   }

   // Type 57 finds the sound device although its own type is 58, because the count follows
   // TQXIDeviceTypeIsA. An empty match, such as type 51 on IDE bus 0, is a count of 0 and no
   // error. The last two rows are refused: a type combined with any controller, and a SCSI count
   // without a bus.
   const struct {
      int32_t ctlrType, bus, type, count;
      TarnError err;
   } kCounts[] = {
      {TARN_CTLR_TYPE_SCSI, 0, -1, 1, TARN_OK},   {TARN_CTLR_TYPE_IDE, 1, -1, 1, TARN_OK},
      {TARN_CTLR_TYPE_IDE, 0, 51, 0, TARN_OK},    {TARN_CTLR_TYPE_NONE, 0, 57, 1, TARN_OK},
      {TARN_CTLR_TYPE_NONE, 0, 54, 2, TARN_OK},   {TARN_CTLR_TYPE_SATA, 0, 50, 1, TARN_OK},
      {TARN_CTLR_TYPE_ANY, 0, 50, 0, TARN_E_INVALID_ARG},
      {TARN_CTLR_TYPE_SCSI, -1, -1, 0, TARN_E_INVALID_ARG},
   };
   for (const auto &row : kCounts) {
      int32_t n = 0;
      EXPECT_EQ(TarnVM_GetNumDevices(vm_, row.ctlrType, row.bus, row.type, &n), row.err);
      EXPECT_EQ(n, row.count) << row.ctlrType << " " << row.bus << " " << row.type;
   }
   ASSERT_EQ(TarnVM_GetNumDevicesSimple(vm_, TARN_DEVICE_TYPE_DISK, &count), TARN_OK);
   // The disks at scsi0:3, ide0:0 and sata0:5.
   EXPECT_EQ(count, 3);
   // Starts at a value other than 0 to show that a failed lookup clears the handle.
   TarnHandle none = 7;
   EXPECT_EQ(TarnVM_GetDevice(vm_, TARN_CTLR_TYPE_SATA, 0, 50, 1, &none),
             TARN_E_DEVICE_NOT_FOUND);
   EXPECT_EQ(none, 0u);
   // The 12 devices have the indexes 0 to 11, so 12 is the first one out of range.
   EXPECT_EQ(TarnVM_GetDeviceSimple(vm_, -1, 12, &none), TARN_E_INVALID_ARG);
   EXPECT_EQ(TarnVM_GetNumDevices(vm_, TARN_CTLR_TYPE_ANY, 0, -1, nullptr), TARN_E_INVALID_ARG);
   EXPECT_EQ(TarnDevice_GetType(vm_), 0);
}

// Reads values that come from different places: the VM's tree, code that answers for a type, and
// the backing handles.
TEST_F(TarnDevices, PropertiesComeFromTheTreeTheHooksAndTheBackings)
{
   TarnHandle cdrom = Device(vm_, TARN_DEVICE_TYPE_CDROM);
   TarnHandle nic = Device(vm_, TARN_DEVICE_TYPE_NIC);
   TarnHandle disk = Device(vm_, TARN_DEVICE_TYPE_DISK);
   // A powered-off VM: not connected, "untried", both answered.
   EXPECT_FALSE(Bool(cdrom, TARN_PROPERTY_DEVICE_CONNECTED));
   EXPECT_EQ(Str(cdrom, TARN_PROPERTY_DEVICE_STATUS), "untried");
   EXPECT_TRUE(Bool(cdrom, TARN_PROPERTY_DEVICE_START_CONNECTED));
   EXPECT_EQ(Str(cdrom, TARN_PROPERTY_DEVICE_CONNECTABLE), "removable");
   EXPECT_EQ(Int(cdrom, TARN_PROPERTY_DEVICE_CONTROLLER_BUSNUM), 1);
   EXPECT_EQ(Int(cdrom, TARN_PROPERTY_DEVICE_HOT_REMOVE_PENDING), -1);
   // The first disk by unique id is scsi0:3 with 2003, ahead of ide0:0 with 3000, yet its summary
   // carries the number 2. The slot is the 3 of its name.
   EXPECT_EQ(Str(disk, TARN_PROPERTY_DEVICE_SUMMARY), "Hard Disk 2");
   EXPECT_EQ(Int(disk, TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM), 3);
   EXPECT_EQ(Str(nic, TARN_PROPERTY_NIC_EMULATION), "e1000");
   EXPECT_FALSE(Bool(nic, TARN_PROPERTY_NIC_IN_PASS_THRU));
   // An id the type does not carry, and a write outside a working copy.
   bool value = false;
   // The property exists for disks, so asking an adapter for it must fail as unrecognized and not
   // give a default.
   EXPECT_EQ(Tarn_GetProperties(nic, TARN_PROPERTY_DISK_WRITE_THROUGH, &value, 0),
             TARN_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(Tarn_SetProperties(nic, TARN_PROPERTY_NIC_EMULATION, "vlance", 0),
             TARN_E_NOT_A_WORKING_COPY);

   // Each row looks at the first device of its type. The adapter is ethernet0, for which kConfig
   // gives no connection type, and bridged is the default; the sound device's path is likewise not
   // in kConfig.
   const struct {
      int32_t type;
      int32_t backingType;
      int32_t id;
      const char *value;
   } kBackings[] = {
      {TARN_DEVICE_TYPE_CDROM, 103, TARN_PROPERTY_DEVICE_HOST_FILE, "install.iso"},
      {TARN_DEVICE_TYPE_DISK, 103, TARN_PROPERTY_DEVICE_HOST_FILE, "data.tqdk"},
      {TARN_DEVICE_TYPE_FLOPPY, 103, TARN_PROPERTY_DEVICE_HOST_FILE, "a.flp"},
      {TARN_DEVICE_TYPE_SERIAL, 103, TARN_PROPERTY_DEVICE_HOST_FILE, "out.txt"},
      {TARN_DEVICE_TYPE_NIC, 106, TARN_PROPERTY_SWITCH_LEGACY_TYPE, "bridged"},
      {TARN_DEVICE_TYPE_SOUND, 101, TARN_PROPERTY_DEVICE_HOST_DEVICE, "/dev/dsp"},
   };
   for (const auto &row : kBackings) {
      TarnHandle backing = 0;
      ASSERT_EQ(TarnDevice_GetBacking(Device(vm_, row.type), &backing), TARN_OK);
      handles_.push_back(backing);
      EXPECT_EQ(CastwellVDBackingGetType(backing), row.backingType) << row.type;
      EXPECT_EQ(Str(backing, row.id), row.value) << row.type;
   }
   // A controller has no backing: the call succeeds and replaces the 7 with 0.
   TarnHandle backing = 7;
   EXPECT_EQ(TarnDevice_GetBacking(Device(vm_, TARN_DEVICE_TYPE_SCSI_CONTROLLER), &backing),
             TARN_OK);
   EXPECT_EQ(backing, 0u);
}

TEST_F(TarnDevices, TheLanSegmentAdapterIsFound)
{
   bool found = false;
   int32_t index = -1;
   // The configuration has the id in lower case, so this also shows that the comparison ignores
   // case.
   EXPECT_EQ(TarnVM_FindNICForPVN(vm_, "52 AA 01", &found, &index), TARN_OK);
   EXPECT_TRUE(found);
   // The number in ethernet2, not the adapter's place among the two adapters, which would be 1.
   EXPECT_EQ(index, 2);
   EXPECT_EQ(TarnVM_FindNICForPVN(vm_, "52 aa 02", &found, &index), TARN_OK);
   EXPECT_FALSE(found);
   // A lone 0xff byte is never valid UTF-8, so it is refused before any comparison.
   EXPECT_EQ(TarnVM_FindNICForPVN(vm_, "\xff", &found, &index), TARN_E_INVALID_UTF8_STRING);
   EXPECT_EQ(TarnVM_FindNICForPVN(host_, "52 aa 01", &found, &index), TARN_E_INVALID_ARG);
}

// Follows one set of changes from the copy's request to the file and on to the VM's new device
// list. The order matters: the request can be read only before the save, and the old handle goes
// stale only after it.
TEST_F(TarnDevices, AWorkingCopyWritesItsRequestAndTheSaveReachesTheFile)
{
   // Taken from the VM before the save, to check later that the rebuild made it unusable.
   TarnHandle oldNic = Device(vm_, TARN_DEVICE_TYPE_NIC);
   TarnHandle copy = Copy();
   TarnHandle floppy = Device(copy, TARN_DEVICE_TYPE_FLOPPY);
   TarnHandle nic = Device(copy, TARN_DEVICE_TYPE_NIC);
   TarnHandle cdrom = Device(copy, TARN_DEVICE_TYPE_CDROM);
   EXPECT_EQ(Int(floppy, TARN_PROPERTY_DEVICE_UNIQUE_ID), 8000);
   // The first 0 is the value false, the second ends the list of properties.
   ASSERT_EQ(Tarn_SetProperties(floppy, TARN_PROPERTY_DEVICE_START_CONNECTED, 0, 0), TARN_OK);
   // One changed property also puts the device's class and media into the request, not just the
   // value itself.
   EXPECT_EQ(Request(copy, "in/val/dev/#_floppy0/class"), "floppy");
   EXPECT_EQ(Request(copy, "in/val/dev/#_floppy0/media"), "removable");
   EXPECT_EQ(Request(copy, "in/val/dev/#_floppy0/media/removable/startConnected"), "0");
   ASSERT_EQ(Tarn_SetProperties(nic, TARN_PROPERTY_NIC_EMULATION, "tqxnet3", 0), TARN_OK);
   EXPECT_EQ(Str(nic, TARN_PROPERTY_NIC_EMULATION), "e1000");   // the VM's until saved

   // A connect request names the device; the team's leave switches LAN
   // segments to bridged.
   ASSERT_EQ(TarnDevice_ConfigureRemovableDevice(copy, cdrom, false), TARN_OK);
   // The VM itself is refused even with a device of its copy, since only a copy can hold a
   // request.
   EXPECT_EQ(TarnDevice_ConfigureRemovableDevice(vm_, cdrom, false), TARN_E_NOT_A_WORKING_COPY);
   // Affects ethernet2, the adapter with a pvn connection; its new type is looked for in the file
   // below.
   ASSERT_EQ(CastwellVMSetPvnNicsToBridged(CastwellVMHandleState(CastwellVMOfHandle(copy))),
             TARN_OK);

   ASSERT_EQ(Wait(Tarn_SaveWorkingCopy(copy, nullptr, nullptr)), TARN_OK);
   std::string after = testsupport::ReadAll(config_);
   EXPECT_NE(after.find("ethernet0.virtualDev = \"tqxnet3\""), std::string::npos) << after;
   EXPECT_NE(after.find("floppy0.startConnected = \"FALSE\""), std::string::npos) << after;
   EXPECT_NE(after.find("ethernet2.connectionType = \"bridged\""), std::string::npos) << after;
   // The VM's list was rebuilt: new handles, the old ones deleted.
   ASSERT_TRUE(tarntest::WaitFor([&] {
      // Asks for the device directly and not through Device, which would record a failure on each
      // early try and keep every handle until TearDown.
      TarnHandle d = 0;
      bool fresh = TarnVM_GetDeviceSimple(vm_, TARN_DEVICE_TYPE_NIC, 0, &d) == TARN_OK &&
                   Str(d, TARN_PROPERTY_NIC_EMULATION) == "tqxnet3";
      Tarn_ReleaseHandle(d);
      return fresh;
   }));
   TarnError err = TARN_OK;
   // Only err matters here; the returned string is ignored.
   Str(oldNic, TARN_PROPERTY_NIC_EMULATION, &err);
   EXPECT_NE(err, TARN_OK);
   // Starts as true, so the check below proves that the call wrote false. The index may be left
   // out.
   bool found = true;
   EXPECT_EQ(TarnVM_FindNICForPVN(vm_, "52 aa 01", &found, nullptr), TARN_OK);
   EXPECT_FALSE(found);
}

// Makes the tree disagree with itself: floppy0 keeps its entry but is marked as not present.
TEST_F(TarnDevices, ARebuildMeetingADeviceThatIsNotPresentFails)
{
   CastwellHandleState *s = CastwellVMHandleState(CastwellVMOfHandle(vm_));
   VmdbCtx *client = nullptr;
   // A context of its own writes to the database directly, past the VM handle and without a
   // working copy.
   ASSERT_EQ(Vmdb_AllocCtx(CastwellGetVmdb(), &client), 0);
   ASSERT_EQ(Vmdb_SetBool(client,
                          (std::string(s->vmdbPath) + "tqx/cfgState/val/dev/#_floppy0/present")
                             .c_str(),
                          false),
             0);
   // Freed before the rebuild, which reads the tree through the VM's side.
   Vmdb_FreeCtx(client);
   // The rebuild reports the contradiction as an error and does not skip the device.
   EXPECT_EQ(TarnVM_UpdateDevices(vm_), TARN_E_FAIL);
   EXPECT_EQ(TarnVM_UpdateDevices(host_), TARN_E_INVALID_ARG);
}

}  // namespace
