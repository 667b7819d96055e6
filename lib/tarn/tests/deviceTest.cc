// The devices of a mounted VM through the API: the handles a VM lists
// (their types, places, unique ids and names), their properties and
// backings, the runtime state of a removable device, changes made through
// a working copy, and devices added and removed in one.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/vm/tarnDevice.h"
#include "tarn/host/tarnHost.h"
#include "tarn/handles/tarnProperty.h"
#include "tarn/vm/tarnVM.h"
#include "tarn/vm/tarnVMOpen.h"
#include "tarn/vm/tarnVMPower.h"
#include "tarn/tests/automationPeer.h"
#include "tarn/handles/tarnWorkingCopy.h"
#include "tarn/tarnProperties.h"
#include "tarnMsg/tarnTables.h"
#include "system/hostPath.h"
#include "tarnHostSetup.h"
#include "tarnTestUtil.h"
#include "testsupport/testFiles.h"
#include "vmdb/vmdb.h"

namespace {

// Picks the rows of the expected device table whose controller type is compared, such as 50 for
// scsi0:3 and 51 for ide1:0. For other types the test ignores that column.
bool DiskLikeType(int32_t type)
{
   return type == 50 || type == 51 || type == 53;
}

// The tests below count on the gaps as much as on the entries: SCSI bus 0 uses slot 3 alone,
// ethernet1 is missing between 0 and 2, and ide0:1 is free. Adding or moving a device here changes
// the expected counts, ids and free places in several tests.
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

// The fixture opens the VM of kConfig mounted in the VMDB tree and connects the helpers through
// handles_: lists, devices and working copies made by NewList, Device, Add and Copy are put there
// and released in TearDown. A test must therefore not release such a handle itself, and can use
// the helpers inside tables and nested calls without keeping the result.
class TarnDevices : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      tarntest::UsePrivateDirs(dir_, {"home", "tmp", "root", "vms"});
      ASSERT_EQ(tarntest::ConnectLocalHost(&host_), TARN_OK);
      config_ = Path("vms/a.tqx");
      testsupport::WriteAll(config_, kConfig);
      TarnHandle job = TarnVM_OpenEx(host_, config_.c_str(), TARN_VMOPEN_MOUNT_VM_IN_VMDB,
                                     nullptr, 0, nullptr, 0, nullptr, nullptr);
      ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &vm_, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
   }

   void TearDown() override
   {
      // Devices, lists and copies go before the VM they came from. The pending final releases are
      // then run while the host is still connected, and the host goes last.
      for (TarnHandle h : handles_) {
         Tarn_ReleaseHandle(h);
      }
      Tarn_ReleaseHandle(vm_);
      CastwellRunPendingFinalReleases();
      TarnHost_Disconnect(host_);
      TempDirTest::TearDown();
      home_.Restore();
   }

   // Opens another VM (a file of its own) in place of the fixture's.
   void Reopen(const std::string &text)
   {
      // The handle is zeroed right after its release, so that a failed open leaves TearDown with 0
      // and not with a handle already given back. The counter gives each VM its own file, 1.tqx,
      // then 2.tqx. Handles taken from the earlier VM stay in handles_ until the end of the test.
      Tarn_ReleaseHandle(vm_);
      vm_ = 0;
      config_ = Path("vms/" + std::to_string(++reopened_) + ".tqx");
      testsupport::WriteAll(config_, text);
      TarnHandle job = TarnVM_OpenEx(host_, config_.c_str(), TARN_VMOPEN_MOUNT_VM_IN_VMDB,
                                     nullptr, 0, nullptr, 0, nullptr, nullptr);
      ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &vm_, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
   }

   // Failures are reported with EXPECT here and in the other helpers that return a value, because
   // ASSERT returns without one and compiles only in void functions.
   TarnHandle NewList()
   {
      TarnHandle list = 0;
      EXPECT_EQ(Tarn_CreateTemporaryObject(TARN_HANDLETYPE_PROPERTY_LIST, &list), TARN_OK);
      handles_.push_back(list);
      return list;
   }

   // A disk-like device's list: controller type, bus and (unless -1) slot.
   TarnHandle OnBus(int32_t ctlrType, int32_t bus, int32_t slot = -1)
   {
      TarnHandle list = NewList();
      // The property calls take id and value pairs closed by a 0 in place of an id. Without that 0
      // the callee would read on past the arguments.
      EXPECT_EQ(TarnPropertyList_AppendProperties(list, TARN_PROPERTY_DEVICE_CONTROLLER_TYPE,
                                                  ctlrType, TARN_PROPERTY_DEVICE_CONTROLLER_BUSNUM,
                                                  bus, 0),
                TARN_OK);
      // With no slot in the list, adding the device chooses one and writes it back into this same
      // list.
      if (slot != -1) {
         EXPECT_EQ(TarnPropertyList_AppendProperties(
                      list, TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM, slot, 0),
                   TARN_OK);
      }
      return list;
   }

   TarnHandle FileBacking(const char *file)
   {
      TarnHandle list = NewList();
      EXPECT_EQ(TarnPropertyList_AppendProperties(list, TARN_PROPERTY_DEVICE_HOST_FILE, file, 0),
                TARN_OK);
      return list;
   }

   // The device starts at 0, so out receives 0 when the call fails without setting it, and only a
   // real handle is kept for release. Because of that a caller cannot tell an untouched output
   // from one set to 0; the test that needs the difference calls TarnVM_AddDevice directly.
   TarnError Add(TarnHandle copy, int32_t type, TarnHandle list, int32_t backingType,
                 TarnHandle backing, TarnHandle *out = nullptr)
   {
      TarnHandle device = 0;
      TarnError err = TarnVM_AddDevice(copy, type, list, backingType, backing, &device);
      if (device != 0) {
         handles_.push_back(device);
      }
      if (out != nullptr) {
         *out = device;
      }
      return err;
   }

   // The index-th device of a type (-1: any) of a VM or working copy.
   TarnHandle Device(TarnHandle vm, int32_t type, int32_t index = 0)
   {
      TarnHandle d = 0;
      EXPECT_EQ(TarnVM_GetDeviceSimple(vm, type, index, &d), TARN_OK);
      if (d != 0) {
         // Asking twice for one device can give the same handle value, as the remove test relies
         // on when it compares handles. Each call is still recorded, so the handle is released as
         // often as it was obtained.
         handles_.push_back(d);
      }
      return d;
   }

   // Does not check the error itself, so it can be used on a dead handle or while polling; pass
   // err to tell a failed read from an empty value. The string belongs to the caller and is freed
   // after it has been copied.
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
      // The start value differs from -1, which is a real answer for some properties, such as a hot
      // remove that is not pending.
      int32_t value = -999;
      EXPECT_EQ(Tarn_GetProperties(h, id, &value, 0), TARN_OK) << id;
      return value;
   }

   static bool Bool(TarnHandle h, int32_t id)
   {
      bool value = false;
      EXPECT_EQ(Tarn_GetProperties(h, id, &value, 0), TARN_OK) << id;
      return value;
   }

   // The handle stays in handles_ even when the test saves or discards the copy: neither of those
   // replaces the release in TearDown.
   TarnHandle Copy()
   {
      TarnHandle job = Tarn_CreateWorkingCopy(vm_, 0, nullptr, nullptr);
      TarnHandle copy = 0;
      EXPECT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &copy, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
      handles_.push_back(copy);
      return copy;
   }

   // Takes over the job handle, so a call that returns a job can be passed in directly. It suits
   // jobs whose result handle is not needed.
   static TarnError Wait(TarnHandle job)
   {
      TarnError err = TarnJob_Wait(job, 0);
      Tarn_ReleaseHandle(job);
      return err;
   }

   // A value of a working copy's request, below its set-config-state node.
   static std::string Request(TarnHandle copy, const std::string &relative)
   {
      // Reads through the copy's own database context, where its unsaved request can be seen. The
      // relative path is appended as it stands, so it must not begin with a slash. A negative
      // return becomes "(none)", which no expected value equals.
      CastwellHandleState *s = CastwellVMHandleState(CastwellVMOfHandle(copy));
      char value[VMDB_PATH_SIZE] = "";
      if (Vmdb_Get(s->workingVmdbCtx, (std::string(s->setCfgStatePath) + relative).c_str(),
                   value, sizeof value) < 0) {
         return "(none)";
      }
      return value;
   }

   tarntest::SavedHome home_;
   int reopened_ = 0;
   TarnHandle host_ = 0;
   TarnHandle vm_ = 0;
   std::string config_;
   std::vector<TarnHandle> handles_;
};

// An id is a base for the kind of device plus its place. For disks the place is bus times slots
// per bus plus slot: SCSI1:3 gives 2000 + 1*16 + 3 = 2019, ide1:1 gives 3000 + 1*2 + 1 = 3003, and
// sata3:29 gives 16000 + 3*30 + 29 = 16119. A controller or adapter just adds its number, so
// ethernet3 is 4003. Letter case does not matter, and "scsi0:" without a slot still means the
// controller.
TEST(TarnDeviceNames, NamesAndUniqueIdsConvertBothWays)
{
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
      // Both start at -1 and the failing rows expect -1, so a refused name must not leave a
      // half-parsed type or id behind.
      int32_t type = -1, id = -1;
      EXPECT_EQ(TarnDevice_MapNameToUniqueId(row.name, &type, &id), row.err) << row.name;
      EXPECT_EQ(type, row.type) << row.name;
      EXPECT_EQ(id, row.id) << row.name;
   }
   EXPECT_EQ(TarnDevice_MapNameToUniqueId(nullptr, nullptr, nullptr), TARN_E_INVALID_ARG);

   // The way back divides what the other direction added: 2019 - 2000 = 19 is bus 1, slot 3 with
   // 16 slots a bus, and 3002 - 3000 = 2 is bus 1, slot 0 with two.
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
      // The buffer starts empty, and the rows with an unknown id expect it to be empty afterwards.
      char name[32] = "";
      EXPECT_EQ(TarnDevice_MapUniqueIdToName(row.id, nullptr, name, sizeof name), row.err)
         << row.id;
      EXPECT_STREQ(name, row.name) << row.id;
   }
   char small[4];
   // "scsi1:3" needs eight bytes with its terminator and gets four. The name has to be refused,
   // not cut short.
   EXPECT_EQ(TarnDevice_MapUniqueIdToName(2019, nullptr, small, sizeof small),
             TARN_E_BUFFER_TOOSMALL);

   // The relation runs one way: 58 counts as a 57, but a 57 is not a 58. This is why asking a VM
   // for type 57 finds its sound device of type 58. Every type is also its own kind.
   EXPECT_TRUE(TQXIDeviceTypeIsA(58, 57));
   EXPECT_FALSE(TQXIDeviceTypeIsA(57, 58));
   for (int32_t type : {20, 22, 50, 54, 57, 64}) {
      EXPECT_TRUE(TQXIDeviceTypeIsA(type, type));
   }
   EXPECT_EQ(TQXIDeviceLookupType(25), nullptr);
   ASSERT_NE(TQXIDeviceLookupType(64), nullptr);
   EXPECT_STREQ(TQXIDeviceLookupType(64)->className, "audio");
}

// The list is sorted by unique id, not by the order of the configuration: scsi0:3 with 2003 comes
// before ide0:0 with 3000, although the file names the IDE disk first. Tests that take the first
// disk therefore get data.tqdk.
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
   // A type of -1 matches every device, and with TARN_CTLR_TYPE_ANY the bus does not narrow the
   // count.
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
      if (DiskLikeType(row.type)) {
         EXPECT_EQ(Int(d, TARN_PROPERTY_DEVICE_CONTROLLER_TYPE), row.ctlrType) << row.name;
      }
   }

   // A controller type narrows the count to one bus and a device type narrows it again; finding
   // nothing, as for a CD-ROM on IDE bus 0, is still TARN_OK. SCSI bus 0 has one device because
   // the controller scsi0 does not count as sitting on its own bus. TARN_CTLR_TYPE_ANY may not be
   // joined with a device type here, and a bus of -1 is refused.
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
   // The three are scsi0:3, ide0:0 and sata0:5.
   EXPECT_EQ(count, 3);
   // Starts at 7 so that the 0 checked below must have been written by the failing call.
   TarnHandle none = 7;
   EXPECT_EQ(TarnVM_GetDevice(vm_, TARN_CTLR_TYPE_SATA, 0, 50, 1, &none),
             TARN_E_DEVICE_NOT_FOUND);
   EXPECT_EQ(none, 0u);
   // Indexes run from 0 to 11, so 12 is the first one out of range. The simple call answers with
   // an argument error where TarnVM_GetDevice says that the device was not found.
   EXPECT_EQ(TarnVM_GetDeviceSimple(vm_, -1, 12, &none), TARN_E_INVALID_ARG);
   EXPECT_EQ(TarnVM_GetNumDevices(vm_, TARN_CTLR_TYPE_ANY, 0, -1, nullptr), TARN_E_INVALID_ARG);
   // A handle of another kind gives type 0 and no error code, so callers have to test for 0.
   EXPECT_EQ(TarnDevice_GetType(vm_), 0);
}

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
   // This disk is first in the list yet is called "Hard Disk 2": the number in the summary does
   // not follow the list's order.
   EXPECT_EQ(Str(disk, TARN_PROPERTY_DEVICE_SUMMARY), "Hard Disk 2");
   EXPECT_EQ(Int(disk, TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM), 3);
   EXPECT_EQ(Str(nic, TARN_PROPERTY_NIC_EMULATION), "e1000");
   EXPECT_FALSE(Bool(nic, TARN_PROPERTY_NIC_IN_PASS_THRU));
   // An id the type does not carry, and a write outside a working copy.
   bool value = false;
   // The property exists, but a network adapter's type does not carry it; the error differs from
   // the one for a write outside a working copy.
   EXPECT_EQ(Tarn_GetProperties(nic, TARN_PROPERTY_DISK_WRITE_THROUGH, &value, 0),
             TARN_E_UNRECOGNIZED_PROPERTY);
   EXPECT_EQ(Tarn_SetProperties(nic, TARN_PROPERTY_NIC_EMULATION, "vlance", 0),
             TARN_E_NOT_A_WORKING_COPY);

   // Each row takes the first device of its type. Two values are not in kConfig and come from
   // defaults: ethernet0 names no connection type and reads as "bridged", and the sound device
   // names no host device and reads as /dev/dsp.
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
   // A controller has no backing. That is a success with handle 0, so callers must check the
   // handle as well as the error; the 7 shows that the 0 was written.
   TarnHandle backing = 7;
   EXPECT_EQ(TarnDevice_GetBacking(Device(vm_, TARN_DEVICE_TYPE_SCSI_CONTROLLER), &backing),
             TARN_OK);
   EXPECT_EQ(backing, 0u);
}

// The segment id is compared without regard to letter case, since the file has "52 aa 01". The
// index is the adapter's own number: ethernet2 gives 2, though it is the second adapter in the
// list.
TEST_F(TarnDevices, TheLanSegmentAdapterIsFound)
{
   bool found = false;
   int32_t index = -1;
   EXPECT_EQ(TarnVM_FindNICForPVN(vm_, "52 AA 01", &found, &index), TARN_OK);
   EXPECT_TRUE(found);
   EXPECT_EQ(index, 2);
   EXPECT_EQ(TarnVM_FindNICForPVN(vm_, "52 aa 02", &found, &index), TARN_OK);
   EXPECT_FALSE(found);
   EXPECT_EQ(TarnVM_FindNICForPVN(vm_, "\xff", &found, &index), TARN_E_INVALID_UTF8_STRING);
   EXPECT_EQ(TarnVM_FindNICForPVN(host_, "52 aa 01", &found, &index), TARN_E_INVALID_ARG);
}

TEST_F(TarnDevices, AWorkingCopyWritesItsRequestAndTheSaveReachesTheFile)
{
   // Taken from the VM before the save, to show at the end that a rebuild of the device list makes
   // older handles useless.
   TarnHandle oldNic = Device(vm_, TARN_DEVICE_TYPE_NIC);
   TarnHandle copy = Copy();
   TarnHandle floppy = Device(copy, TARN_DEVICE_TYPE_FLOPPY);
   TarnHandle nic = Device(copy, TARN_DEVICE_TYPE_NIC);
   TarnHandle cdrom = Device(copy, TARN_DEVICE_TYPE_CDROM);
   EXPECT_EQ(Int(floppy, TARN_PROPERTY_DEVICE_UNIQUE_ID), 8000);
   // The first 0 is the value, false; the second ends the property list. Setting one property also
   // writes the device's class and media into the request, which the next checks read.
   ASSERT_EQ(Tarn_SetProperties(floppy, TARN_PROPERTY_DEVICE_START_CONNECTED, 0, 0), TARN_OK);
   EXPECT_EQ(Request(copy, "in/val/dev/#_floppy0/class"), "floppy");
   EXPECT_EQ(Request(copy, "in/val/dev/#_floppy0/media"), "removable");
   EXPECT_EQ(Request(copy, "in/val/dev/#_floppy0/media/removable/startConnected"), "0");
   ASSERT_EQ(Tarn_SetProperties(nic, TARN_PROPERTY_NIC_EMULATION, "tqxnet3", 0), TARN_OK);
   EXPECT_EQ(Str(nic, TARN_PROPERTY_NIC_EMULATION), "e1000");   // the VM's until saved

   // A connect request names the device; the team's leave switches LAN
   // segments to bridged.
   ASSERT_EQ(TarnDevice_ConfigureRemovableDevice(copy, cdrom, false), TARN_OK);
   EXPECT_EQ(TarnDevice_ConfigureRemovableDevice(vm_, cdrom, false), TARN_E_NOT_A_WORKING_COPY);
   // Only ethernet2 is on a LAN segment, so it is the adapter found as bridged in the file after
   // the save and no longer found by its segment id.
   ASSERT_EQ(CastwellVMSetPvnNicsToBridged(CastwellVMHandleState(CastwellVMOfHandle(copy))),
             TARN_OK);

   ASSERT_EQ(Wait(Tarn_SaveWorkingCopy(copy, nullptr, nullptr)), TARN_OK);
   std::string after = testsupport::ReadAll(config_);
   EXPECT_NE(after.find("ethernet0.virtualDev = \"tqxnet3\""), std::string::npos) << after;
   EXPECT_NE(after.find("floppy0.startConnected = \"FALSE\""), std::string::npos) << after;
   EXPECT_NE(after.find("ethernet2.connectionType = \"bridged\""), std::string::npos) << after;
   // The VM's list was rebuilt: new handles, the old ones deleted.
   ASSERT_TRUE(tarntest::WaitFor([&] {
      TarnHandle d = 0;
      bool fresh = TarnVM_GetDeviceSimple(vm_, TARN_DEVICE_TYPE_NIC, 0, &d) == TARN_OK &&
                   Str(d, TARN_PROPERTY_NIC_EMULATION) == "tqxnet3";
      Tarn_ReleaseHandle(d);
      return fresh;
   }));
   TarnError err = TARN_OK;
   Str(oldNic, TARN_PROPERTY_NIC_EMULATION, &err);
   EXPECT_NE(err, TARN_OK);
   // Starts as true so that the false below must come from the call. The index may be null when
   // only the answer matters.
   bool found = true;
   EXPECT_EQ(TarnVM_FindNICForPVN(vm_, "52 aa 01", &found, nullptr), TARN_OK);
   EXPECT_FALSE(found);
}

// A working copy's devices read the configuration as it was when the copy
// was made, while the VM's own list follows the tree.
TEST_F(TarnDevices, AWorkingCopyKeepsTheDeviceViewItWasMadeWith)
{
   TarnHandle copy = Copy();
   TarnHandle nic = Device(copy, TARN_DEVICE_TYPE_NIC);
   TarnHandle vmNic = Device(vm_, TARN_DEVICE_TYPE_NIC);
   // The handle's state gives the device's path in the tree. The test needs it to change the value
   // behind the API's back, as another client of the database would.
   CastwellHandleState *d = CastwellSDKGetHandleState(vmNic, TARN_HANDLETYPE_VM_DEVICE, nullptr);
   ASSERT_NE(d, nullptr);
   VmdbCtx *client = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(CastwellGetVmdb(), &client), 0);
   // The result is kept and checked only after the context is freed, so a failed write does not
   // leak the context.
   int set = Vmdb_Set(client, (std::string(d->vmdbPath) + "emulation").c_str(), "tqxnet3");
   Vmdb_FreeCtx(client);
   ASSERT_EQ(set, 0);
   // Rebuilds the VM's list from the changed tree. The next two checks show the difference: a
   // fresh VM handle reads tqxnet3 while the copy's adapter still reads e1000.
   ASSERT_EQ(TarnVM_UpdateDevices(vm_), TARN_OK);
   EXPECT_EQ(Str(Device(vm_, TARN_DEVICE_TYPE_NIC), TARN_PROPERTY_NIC_EMULATION), "tqxnet3");
   EXPECT_EQ(Str(nic, TARN_PROPERTY_NIC_EMULATION), "e1000");
   /* The copy still saves what was written on it. */
   ASSERT_EQ(Tarn_SetProperties(nic, TARN_PROPERTY_NIC_EMULATION, "vlance", 0), TARN_OK);
   ASSERT_EQ(Wait(Tarn_SaveWorkingCopy(copy, nullptr, nullptr)), TARN_OK);
   std::string after = testsupport::ReadAll(config_);
   // The copy's write wins over the tqxnet3 set directly in the tree.
   EXPECT_NE(after.find("ethernet0.virtualDev = \"vlance\""), std::string::npos) << after;
}

TEST_F(TarnDevices, ARebuildMeetingADeviceThatIsNotPresentFails)
{
   CastwellHandleState *s = CastwellVMHandleState(CastwellVMOfHandle(vm_));
   VmdbCtx *client = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(CastwellGetVmdb(), &client), 0);
   // Clears the flag but leaves the floppy's node in place. The rebuild reports this mismatch as
   // an error and does not quietly skip the device.
   ASSERT_EQ(Vmdb_SetBool(client,
                          (std::string(s->vmdbPath) + "tqx/cfgState/val/dev/#_floppy0/present")
                             .c_str(),
                          false),
             0);
   Vmdb_FreeCtx(client);
   EXPECT_EQ(TarnVM_UpdateDevices(vm_), TARN_E_FAIL);
   EXPECT_EQ(TarnVM_UpdateDevices(host_), TARN_E_INVALID_ARG);
}

TEST_F(TarnDevices, DevicesAddedToAWorkingCopyGetTheirPlaceAndReachTheFile)
{
   TarnHandle copy = Copy();
   // A SCSI disk takes the first free slot, which goes back into its list.
   TarnHandle list = OnBus(TARN_CTLR_TYPE_SCSI, 0);
   TarnHandle disk = 0;
   // Only slot 3 of bus 0 is taken, so the disk lands in slot 0 and gets id 2000 + 0*16 + 0.
   ASSERT_EQ(Add(copy, TARN_DEVICE_TYPE_DISK, list, 103, FileBacking("new.tqdk"), &disk),
             TARN_OK);
   int32_t slot = -1;
   EXPECT_EQ(TarnPropertyList_GetProperties(list, TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM, &slot,
                                            0),
             TARN_OK);
   EXPECT_EQ(slot, 0);
   EXPECT_EQ(Int(disk, TARN_PROPERTY_DEVICE_UNIQUE_ID), 2000);
   EXPECT_EQ(TarnDevice_GetType(disk), TARN_DEVICE_TYPE_DISK);
   // A network adapter takes the lowest free index: ethernet0 and 2 exist.
   TarnHandle nic = 0;
   ASSERT_EQ(Add(copy, TARN_DEVICE_TYPE_NIC, NewList(), 106,
                 [&] {
                    TarnHandle b = NewList();
                    TarnPropertyList_AppendProperties(b, TARN_PROPERTY_SWITCH_LEGACY_TYPE, "nat",
                                                      0);
                    return b;
                 }(),
                 &nic),
             TARN_OK);
   // Index 1 is the gap between the two adapters, which makes the id 4000 + 1.
   EXPECT_EQ(Int(nic, TARN_PROPERTY_DEVICE_UNIQUE_ID), 4001);
   // A PCI passthrough device's index is always chosen.
   TarnHandle pciList = NewList();
   // Asks for 5 on purpose. The request is ignored and the device gets index 0, hence the id
   // 13000.
   TarnPropertyList_AppendProperties(pciList, TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM, 5, 0);
   TarnHandle pci = 0;
   TarnHandle pciBacking = NewList();
   TarnPropertyList_AppendProperties(
      pciBacking, TARN_PROPERTY_PCI_PASSTHRU_BACKING_DEVICE_ID, "10", TARN_PROPERTY_PCI_PASSTHRU_BACKING_SYSTEM_ID,
      "s", TARN_PROPERTY_PCI_PASSTHRU_BACKING_VENDOR_ID, "8086", TARN_PROPERTY_PCI_PASSTHRU_BACKING_ID,
      "0:1.0", 0);
   ASSERT_EQ(Add(copy, TARN_DEVICE_TYPE_PCI_PASSTHRU, pciList, 101, pciBacking, &pci), TARN_OK);
   EXPECT_EQ(Int(pci, TARN_PROPERTY_DEVICE_UNIQUE_ID), 13000);

   int32_t before = 0, after = 0;
   ASSERT_EQ(TarnVM_GetNumDevicesSimple(vm_, -1, &before), TARN_OK);
   ASSERT_EQ(TarnVM_GetNumDevicesSimple(copy, -1, &after), TARN_OK);
   // The copy has the disk, the adapter and the passthrough device on top; the VM itself is
   // unchanged until the save.
   EXPECT_EQ(after, before + 3);

   // Slot 7 belongs to the SCSI controller and slot 3 already holds data.tqdk. NVMe is refused
   // although nvme0 is in the configuration, because that controller is not among the listed
   // devices. The general sound type cannot be added at all; the ES1371 type can, but the VM
   // already has its one sound device. The last two adapters fail on a static address that is not
   // given and on index 2, which is taken.
   const struct {
      int32_t type;
      TarnHandle list;
      TarnError err;
   } kRefused[] = {
      {TARN_DEVICE_TYPE_DISK, OnBus(TARN_CTLR_TYPE_SCSI, 0, 7), TARN_E_INVALID_ARG},
      {TARN_DEVICE_TYPE_DISK, OnBus(TARN_CTLR_TYPE_SCSI, 0, 3), TARN_E_INVALID_ARG},
      {TARN_DEVICE_TYPE_DISK, OnBus(TARN_CTLR_TYPE_SCSI, 1), TARN_E_DEVICE_CONTROLLER_NOT_PRESENT},
      {TARN_DEVICE_TYPE_DISK, OnBus(TARN_CTLR_TYPE_NVME, 0), TARN_E_DEVICE_CONTROLLER_NOT_PRESENT},
      {TARN_DEVICE_TYPE_DISK, OnBus(TARN_CTLR_TYPE_FLOPPY, 0), TARN_E_DEVICE_CONTROLLER_NOT_PRESENT},
      {TARN_DEVICE_TYPE_SCSI_GENERIC, OnBus(TARN_CTLR_TYPE_IDE, 0), TARN_E_INVALID_PROPERTY_VALUE},
      {TARN_DEVICE_TYPE_DISK, NewList(), TARN_E_MISSING_REQUIRED_PROPERTY},
      {TARN_DEVICE_TYPE_SOUND, NewList(), TARN_E_DEVICE_TYPE_INVALID},
      {99, NewList(), TARN_E_INVALID_ARG},
      {TARN_DEVICE_TYPE_NIC,
       [&] {
          TarnHandle l = NewList();
          TarnPropertyList_AppendProperties(l, TARN_PROPERTY_NIC_ADDRESS_TYPE, "STATIC", 0);
          return l;
       }(),
       TARN_E_MISSING_REQUIRED_PROPERTY},
      {TARN_DEVICE_TYPE_NIC,
       [&] {
          TarnHandle l = NewList();
          TarnPropertyList_AppendProperties(l, TARN_PROPERTY_DEVICE_CONTROLLER_SLOTNUM, 2, 0);
          return l;
       }(),
       TARN_E_INVALID_ARG},
      {TARN_DEVICE_TYPE_SOUND_ES1371, NewList(), TARN_E_DEVICE_NO_ROOM},
   };
   for (const auto &row : kRefused) {
      TarnHandle out = 0;
      // Each row gets the same file backing, so the rows differ only in type and list. The
      // additions made above stay in the copy, and a refused row must give no handle.
      EXPECT_EQ(Add(copy, row.type, row.list, 103, FileBacking("x.tqdk"), &out), row.err)
         << row.type;
      EXPECT_EQ(out, 0u);
   }
   // An IDE disk needs no controller device; outside a working copy nothing
   // is added and the output is left alone.
   TarnHandle ide = 0;
   EXPECT_EQ(Add(copy, TARN_DEVICE_TYPE_DISK, OnBus(TARN_CTLR_TYPE_IDE, 0), 103,
                 FileBacking("ide.tqdk"), &ide),
             TARN_OK);
   // ide0:0 holds boot.tqdk, so the disk becomes ide0:1 with id 3000 + 0*2 + 1.
   EXPECT_EQ(Int(ide, TARN_PROPERTY_DEVICE_UNIQUE_ID), 3001);
   // Called without the Add helper, which would start its device at 0 and hide whether the output
   // was touched.
   TarnHandle untouched = 77;
   EXPECT_EQ(TarnVM_AddDevice(vm_, TARN_DEVICE_TYPE_DISK, OnBus(TARN_CTLR_TYPE_IDE, 0), 103,
                              FileBacking("y.tqdk"), &untouched),
             TARN_E_NOT_A_WORKING_COPY);
   EXPECT_EQ(untouched, 77u);

   ASSERT_EQ(Wait(Tarn_SaveWorkingCopy(copy, nullptr, nullptr)), TARN_OK);
   std::string text = testsupport::ReadAll(config_);
   for (const char *line : {"scsi0:0.present = \"TRUE\"", "scsi0:0.fileName = \"new.tqdk\"",
                            "ethernet1.present = \"TRUE\"", "ethernet1.connectionType = \"nat\"",
                            "ide0:1.fileName = \"ide.tqdk\"", "pciPassthru0.present = \"TRUE\""}) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
   }
   ASSERT_TRUE(tarntest::WaitFor([&] {
      int32_t n = 0;
      // Three devices from the first part and the IDE disk make four; the refused rows left
      // nothing behind.
      return TarnVM_GetNumDevicesSimple(vm_, -1, &n) == TARN_OK && n == before + 4;
   }));
}

TEST_F(TarnDevices, ARemovedDeviceLeavesTheFileAndMayTakeItsBackingFile)
{
   // kConfig names out.txt without a directory, so this is the file that the serial port's backing
   // refers to.
   testsupport::WriteAll(Path("vms/out.txt"), "serial output\n");
   TarnHandle copy = Copy();
   int32_t count = 0;
   ASSERT_EQ(TarnVM_GetNumDevicesSimple(copy, -1, &count), TARN_OK);
   TarnHandle last = Device(copy, -1, count - 1);
   TarnHandle floppy = Device(copy, TARN_DEVICE_TYPE_FLOPPY);
   int32_t at = -1;
   // Finds the floppy's index by comparing handles. The index has to be known before the removal,
   // since that changes the order.
   for (int32_t i = 0; i < count; i++) {
      if (Device(copy, -1, i) == floppy) {
         at = i;
      }
   }
   // Removal fills the gap with the last device instead of shifting the rest. Afterwards the
   // copy's list is no longer sorted by id, and indexes noted earlier may name another device.
   ASSERT_EQ(TarnVM_RemoveDevice(copy, floppy, false), TARN_OK);
   // The last handle moved into the gap; the removed one is gone.
   EXPECT_EQ(Device(copy, -1, at), last);
   EXPECT_EQ(TarnVM_RemoveDevice(copy, floppy, false), TARN_E_INVALID_ARG);
   // The VM's own adapter handle is a valid device but not one of the copy's, so it is not found;
   // the removed floppy above is no longer valid at all.
   EXPECT_EQ(TarnVM_RemoveDevice(copy, Device(vm_, TARN_DEVICE_TYPE_NIC), false),
             TARN_E_DEVICE_NOT_FOUND);
   EXPECT_EQ(TarnVM_RemoveDevice(vm_, Device(vm_, TARN_DEVICE_TYPE_NIC), false),
             TARN_E_NOT_A_WORKING_COPY);
   // A network adapter has no file: nothing is deleted.
   EXPECT_EQ(TarnDevice_DeleteBacking(Device(copy, TARN_DEVICE_TYPE_NIC)), TARN_OK);
   // The serial port's file lies beside the configuration.
   ASSERT_EQ(TarnVM_RemoveDevice(copy, Device(copy, TARN_DEVICE_TYPE_SERIAL), true), TARN_OK);
   // Checked before the save on purpose: the backing file is deleted at the removal itself, so
   // discarding the copy afterwards would not bring it back.
   EXPECT_FALSE(testsupport::Exists(Path("vms/out.txt")));

   ASSERT_EQ(Wait(Tarn_SaveWorkingCopy(copy, nullptr, nullptr)), TARN_OK);
   std::string text = testsupport::ReadAll(config_);
   // A removed device keeps its entry in the file, switched to FALSE, so looking for the bare name
   // would still find it.
   EXPECT_NE(text.find("floppy0.present = \"FALSE\""), std::string::npos) << text;
   EXPECT_NE(text.find("serial0.present = \"FALSE\""), std::string::npos) << text;
   ASSERT_TRUE(tarntest::WaitFor([&] {
      int32_t n = 0;
      return TarnVM_GetNumDevicesSimple(vm_, TARN_DEVICE_TYPE_FLOPPY, &n) == TARN_OK && n == 0;
   }));
}

TEST_F(TarnDevices, BusesAndVMsHaveTheirLimits)
{
   // Seven disks on SCSI bus 0: the next takes slot 8, never the
   // controller's 7; the sixteenth device finds no room.
   std::string text = std::string(kConfig).substr(0, std::string(kConfig).find("ide0:0"));
   text += "scsi0.present = \"TRUE\"\n";
   for (int i = 0; i < 7; i++) {
      text += "scsi0:" + std::to_string(i) + ".present = \"TRUE\"\n";
      text += "scsi0:" + std::to_string(i) + ".fileName = \"d" + std::to_string(i) + ".tqdk\"\n";
   }
   Reopen(text);
   TarnHandle copy = Copy();
   TarnHandle disk = 0;
   ASSERT_EQ(Add(copy, TARN_DEVICE_TYPE_DISK, OnBus(TARN_CTLR_TYPE_SCSI, 0), 103,
                 FileBacking("d8.tqdk"), &disk),
             TARN_OK);
   EXPECT_EQ(Int(disk, TARN_PROPERTY_DEVICE_UNIQUE_ID), 2008);
   // Slots 9 to 15 take seven more disks. With the seven from the file and the one in slot 8 that
   // makes fifteen, all that sixteen slots allow without the controller's.
   for (int i = 9; i < 16; i++) {
      ASSERT_EQ(Add(copy, TARN_DEVICE_TYPE_DISK, OnBus(TARN_CTLR_TYPE_SCSI, 0), 103,
                    FileBacking("more.tqdk")),
                TARN_OK)
         << i;
   }
   EXPECT_EQ(Add(copy, TARN_DEVICE_TYPE_DISK, OnBus(TARN_CTLR_TYPE_SCSI, 0), 103,
                 FileBacking("full.tqdk")),
             TARN_E_DEVICE_NO_ROOM);
   // Discarding drops the eight added disks. The VM never saw them, which the count from a fresh
   // copy confirms.
   ASSERT_EQ(Tarn_DiscardWorkingCopy(copy), TARN_OK);
   // Nothing was saved: a new copy has the VM's seven disks again.
   int32_t disks = 0;
   ASSERT_EQ(TarnVM_GetNumDevicesSimple(Copy(), TARN_DEVICE_TYPE_DISK, &disks), TARN_OK);
   EXPECT_EQ(disks, 7);

   // Network adapters: 4 below hardware version 6, else 10.
   for (int hw : {4, 7}) {
      // One version on each side of the boundary: 4 allows four adapters, 7 allows ten. The file
      // is filled exactly to the limit, so the first adapter added must fail.
      int limit = hw < 6 ? 4 : 10;
      std::string nics = "config.version = \"8\"\nvirtualHW.version = \"" + std::to_string(hw) +
                         "\"\n";
      for (int i = 0; i < limit; i++) {
         nics += "ethernet" + std::to_string(i) + ".present = \"TRUE\"\n";
      }
      nics += "vmi.present = \"TRUE\"\n";
      Reopen(nics);
      // The paravirtual device is listed under its tree class.
      int32_t quil = 0;
      // The line vmi.present is what puts this device into the VM. It is present while the
      // adapters are counted against the limit.
      EXPECT_EQ(TarnVM_GetNumDevicesSimple(vm_, TARN_DEVICE_TYPE_QUIL, &quil), TARN_OK);
      EXPECT_EQ(quil, 1);
      TarnHandle nicCopy = Copy();
      // A complete backing, like the one accepted in the add test, leaves the lack of room as the
      // only reason to refuse.
      TarnHandle backing = NewList();
      TarnPropertyList_AppendProperties(backing, TARN_PROPERTY_SWITCH_LEGACY_TYPE, "nat", 0);
      EXPECT_EQ(Add(nicCopy, TARN_DEVICE_TYPE_NIC, NewList(), 106, backing),
                TARN_E_DEVICE_NO_ROOM)
         << hw;
      ASSERT_EQ(Tarn_DiscardWorkingCopy(nicCopy), TARN_OK);
   }
}

TEST_F(TarnDevices, ABackingSetInAWorkingCopyWritesItsKindIntoTheRequest)
{
   TarnHandle copy = Copy();
   TarnHandle floppy = Device(copy, TARN_DEVICE_TYPE_FLOPPY);
   TarnHandle nic = Device(copy, TARN_DEVICE_TYPE_NIC);
   TarnHandle disk = Device(copy, TARN_DEVICE_TYPE_DISK);
   // These two build the lists for the table below, with one property or with a kind and a name.
   // The lists go through NewList, so TearDown releases them.
   auto list = [&](int32_t id, const char *value) {
      TarnHandle l = NewList();
      EXPECT_EQ(TarnPropertyList_AppendProperties(l, id, value, 0), TARN_OK);
      return l;
   };
   auto legacy = [&](const char *kind, const char *name) {
      TarnHandle l = list(TARN_PROPERTY_SWITCH_LEGACY_TYPE, kind);
      EXPECT_EQ(TarnPropertyList_AppendProperties(l, TARN_PROPERTY_SWITCH_LEGACY_NAME, name, 0),
                TARN_OK);
      return l;
   };
   // The request calls the first adapter nic0, not ethernet0 as the file does.
   const std::string floppyNode = "in/val/dev/#_floppy0/class/floppy/";
   const std::string nicNode = "in/val/dev/#_nic0/class/nic/";
   const struct {
      TarnHandle device;
      int32_t backingType;
      TarnHandle list;
      TarnError err;
      std::string node;
      const char *value;
   } kRows[] = {
      {floppy, 102, list(TARN_PROPERTY_DEVICE_HOST_DEVICE, "/dev/fd0"), TARN_OK,
       floppyNode + "hostif/device/clientDevice", "1"},
      {floppy, 102, list(TARN_PROPERTY_DEVICE_HOST_DEVICE, "/dev/fd0"), TARN_OK,
       floppyNode + "hostif/device/hostdev", "/dev/fd0"},
      {nic, 106, legacy("custom", "ornet5"), TARN_OK, nicNode + "hostif/custom/ornet", "ornet5"},
      {nic, 106, legacy("monitor_dev", "eth1"), TARN_OK, nicNode + "devName", "eth1"},
      {nic, 106, legacy("token-ring", "x"), TARN_E_INVALID_PROPERTY_VALUE, "", ""},
      {nic, 105, NewList(), TARN_E_MISSING_REQUIRED_PROPERTY, "", ""},
      {nic, 100, NewList(), TARN_E_INVALID_ARG, "", ""},
      {floppy, 104, NewList(), TARN_E_FAIL, "", ""},
      {disk, 103, list(TARN_PROPERTY_DEVICE_HOST_FILE, "other.tqdk"),
       CASTWELL_E_BACKING_NOT_REPLACEABLE, "", ""},
   };
   // The rows run in order on one copy, so later rows see what earlier ones wrote. The floppy is
   // given the same backing twice in order to check two nodes. The kind of a legacy network
   // decides where its name goes: "custom" fills the ornet node and "monitor_dev" fills devName.
   // Rows without a node check the error alone.
   for (const auto &row : kRows) {
      EXPECT_EQ(TarnDevice_SetBacking(row.device, row.backingType, row.list), row.err)
         << row.backingType << " " << row.node;
      if (!row.node.empty()) {
         EXPECT_EQ(Request(copy, row.node), row.value);
      }
   }
   TarnHandle backing = 0;
   ASSERT_EQ(TarnDevice_GetBacking(floppy, &backing), TARN_OK);
   handles_.push_back(backing);
   // The floppy reads its new backing before any save, unlike the adapter's emulation in the
   // earlier test. The refused attempt with type 104 did not disturb it.
   EXPECT_EQ(CastwellVDBackingGetType(backing), 102);
   ASSERT_EQ(TarnDevice_GetBacking(disk, &backing), TARN_OK);
   handles_.push_back(backing);
   EXPECT_EQ(CastwellVDBackingGetType(backing), 103);
   // The disk's backing could not be replaced and still names the file from the configuration.
   EXPECT_EQ(Str(backing, TARN_PROPERTY_DEVICE_HOST_FILE), "data.tqdk");
   EXPECT_EQ(TarnDevice_SetBacking(Device(vm_, TARN_DEVICE_TYPE_FLOPPY), 102,
                                   list(TARN_PROPERTY_DEVICE_HOST_DEVICE, "/dev/fd0")),
             TARN_E_NOT_A_WORKING_COPY);
}

// A running VM (the host services start the stand-in VM process): a
// removable device's state comes from the VM process's runtime entry,
// which the stand-in does not publish.
class TarnRunningDevices : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      // Must come before the host connection, so that the host services and the VM process they
      // start work below the temp directory.
      tarntest::UseHostRoot(dir_, {"vm"});
      config_ = Path("vm/vm.tqx");
      testsupport::WriteAll(config_, kConfig);
      ASSERT_EQ(tarntest::ConnectLocalHost(&host_), TARN_OK);
      TarnHandle job = TarnVM_OpenEx(host_, config_.c_str(), TARN_VMOPEN_MOUNT_VM_IN_VMDB,
                                     nullptr, 0, nullptr, 0, nullptr, nullptr);
      ASSERT_EQ(TarnJob_Wait(job, TARN_PROPERTY_JOB_RESULT_HANDLE, &vm_, 0), TARN_OK);
      Tarn_ReleaseHandle(job);
   }

   void TearDown() override
   {
      Tarn_ReleaseHandle(device_);
      Tarn_ReleaseHandle(vm_);
      CastwellRunPendingFinalReleases();
      automationtest::StopRecordedProcess(Path("vm/norvane-tqx.record"));
      TarnHost_Disconnect(host_);
      HostPath_SetRoot(nullptr);
      unsetenv(HOSTPATH_ENV);
      TempDirTest::TearDown();
      home_.Restore();
   }

   tarntest::SavedHome home_;
   TarnHandle host_ = 0;
   TarnHandle vm_ = 0;
   // Kept as a member so that it is released even when an ASSERT ends the test early.
   TarnHandle device_ = 0;
   std::string config_;
};

TEST_F(TarnRunningDevices, WithoutTheVMProcessEntryADeviceIsUntried)
{
   TarnHandle job = TarnVM_PowerOn(vm_, 0, 0, nullptr, nullptr);
   ASSERT_EQ(TarnJob_Wait(job, 0), TARN_OK);
   Tarn_ReleaseHandle(job);
   ASSERT_EQ(TarnVM_GetDeviceSimple(vm_, TARN_DEVICE_TYPE_CDROM, 0, &device_), TARN_OK);
   // Starts as true, the opposite of what is expected, so the check below proves that the property
   // was written.
   bool connected = true;
   char *status = nullptr;
   // Running, but no entry yet.
   ASSERT_EQ(Tarn_GetProperties(device_, TARN_PROPERTY_DEVICE_CONNECTED, &connected,
                                TARN_PROPERTY_DEVICE_STATUS, &status, 0),
             TARN_OK);
   EXPECT_FALSE(connected);
   EXPECT_STREQ(status, "untried");
   free(status);

   // A connect request goes with a working copy of the running VM.
   TarnHandle wc = Tarn_CreateWorkingCopy(vm_, 0, nullptr, nullptr);
   TarnHandle copy = 0;
   ASSERT_EQ(TarnJob_Wait(wc, TARN_PROPERTY_JOB_RESULT_HANDLE, &copy, 0), TARN_OK);
   Tarn_ReleaseHandle(wc);
   TarnHandle cdrom = 0;
   ASSERT_EQ(TarnVM_GetDeviceSimple(copy, TARN_DEVICE_TYPE_CDROM, 0, &cdrom), TARN_OK);
   // The request is accepted although the device's state is still "untried": it needs a working
   // copy, not a runtime entry.
   EXPECT_EQ(TarnDevice_ConfigureRemovableDevice(copy, cdrom, true), TARN_OK);
   Tarn_ReleaseHandle(cdrom);
   // Discarding ends the copy's changes but not the handle, which still has to be released.
   EXPECT_EQ(Tarn_DiscardWorkingCopy(copy), TARN_OK);
   Tarn_ReleaseHandle(copy);
}

}  // namespace
