/*
 * Storage: every cell of the device-type tables read and written back on
 * each bus under configuration versions 7 and 8, the scheduling caps both
 * ways, numbering across buses, the unit ranges, controllers made present
 * by their devices, and the NVMe refusal.
 */
#include <algorithm>

#include "vmdbvmcfg/tests/vmcfgFixture.h"

namespace {

using vmcfgtest::Fixture;
using vmcfgtest::LogLines;

class StorageTest : public Fixture {
protected:
   int ReadAll()
   {
      int ret = VmdbVmCfg_CfgRead(ctx_, "vm.tqx", &ops_, 8, 1);
      EXPECT_EQ(CurrentPath(), kVal);
      return ret;
   }
   int WriteAll(int32_t cfgVersion, bool *changed)
   {
      int ret = VmdbVmCfg_CfgWrite(ctx_, "vm.tqx", &ops_, cfgVersion, 1, changed);
      EXPECT_EQ(CurrentPath(), kVal);
      return ret;
   }
};

// What a reader makes of a deviceType on one bus, and what the writer
// gives back: "F" file-backed disk, "L" flat file disk, "D" device disk,
// "T" device disk with its type node, "I" image CD-ROM, "C" device CD-ROM,
// "R" raw device CD-ROM, "P" generic SCSI, "X" refused.
struct Cell {
   const char *deviceType;
   char ide, scsi, sata, nvme;
};
const Cell kCells[] = {
   {"disk", 'F', 'F', 'F', 'F'},
   {"plainDisk", 'L', 'L', 'F', 'L'},
   {"rawDisk", 'D', 'T', 'D', 'T'},
   {"ata-hardDisk", 'F', 'F', 'F', 'X'},
   {"scsi-hardDisk", 'F', 'F', 'F', 'X'},
   {"nvme-hardDisk", 'F', 'F', 'F', 'F'},
   {"NVMe-HardDisk", 'F', 'F', 'F', 'F'},
   {"scsi-passthru-rdm", 'C', 'T', 'F', 'X'},
   {"scsi-nonpassthru-rdm", 'C', 'T', 'F', 'X'},
   {"scsi-passthru", 'C', 'P', 'C', 'X'},
   {"cdrom-image", 'I', 'I', 'I', 'X'},
   {"cdrom-raw", 'R', 'R', 'R', 'X'},
   {"atapi-cdrom", 'C', 'C', 'C', 'X'},
   {"SCSI-PASSTHRU", 'C', 'P', 'C', 'X'},
   {"PlainDisk", 'L', 'L', 'F', 'L'},
};

struct BusInfo {
   const char *word, *devClass, *legacyDisk, *cdrom;
};
const BusInfo kBuses[] = {
   {"ide", "ideDev", "ata-hardDisk", "atapi-cdrom"},
   {"scsi", "scsiDev", "scsi-hardDisk", "scsi-cdrom"},
   {"sata", "sataDev", nullptr, "atapi-cdrom"},
   {"nvme", "nvmeDev", "nvme-hardDisk", nullptr},
};

// The deviceType the writer gives a kind under a version.
std::string Written(const BusInfo &bus, char kind, const char *read, int32_t version)
{
   switch (kind) {
   case 'F':
      return version > 7 || bus.legacyDisk == nullptr ? "disk" : bus.legacyDisk;
   case 'L':
      return version > 7 ? "disk" : "plainDisk";
   case 'D':
      return "rawDisk";
   case 'T':
      return read;
   case 'I':
      return "cdrom-image";
   case 'R':
      return "cdrom-raw";
   case 'C':
      return bus.cdrom;
   default:
      return "scsi-passthru";
   }
}

TEST_F(StorageTest, EveryDeviceTypeOnEveryBusBothWays)
{
   for (const BusInfo &bus : kBuses) {
      for (const Cell &cell : kCells) {
         char kind = bus.word[0] == 'i' ? cell.ide
                     : bus.word[1] == 'c' ? cell.scsi
                     : bus.word[1] == 'a' ? cell.sata
                                          : cell.nvme;
         for (int32_t version : {7, 8}) {
            SCOPED_TRACE(std::string(bus.word) + " " + cell.deviceType + " " + kind + " v" +
                         std::to_string(version));
            ASSERT_EQ(Vmdb_Unset(ctx_, "dev"), 0);
            std::string key = std::string(bus.word) + "0:1";
            // With a name and a product compatibility nothing but the
            // device decides whether the write changes a key.
            Load(std::string("displayName = \"d\"\nvirtualHW.productCompatibility = \"hosted\"\n") +
                 bus.word + "0.present = \"TRUE\"\n" + key +
                 ".present = \"TRUE\"\n" + key + ".deviceType = \"" + cell.deviceType +
                 "\"\n" + key + ".fileName = \"f.tqdk\"\n");
            int ret = ReadAll();
            if (kind == 'X') {
               EXPECT_EQ(ret, VMDB_E_NOTIMPL);
               continue;
            }
            ASSERT_EQ(ret, 0);
            std::string e = std::string("dev/#_") + bus.devClass + "0:1/class/" + bus.devClass +
                            "/";
            std::string sub = Node(e + "subclass");
            bool disk = strchr("FLDT", kind) != nullptr;
            EXPECT_EQ(sub, disk ? "disk" : kind == 'P' ? "passthru" : "cdrom");
            EXPECT_EQ(Node(std::string("dev/#_") + bus.devClass + "0:1/media"),
                      disk ? "fixed" : "removable");
            if (disk) {
               EXPECT_EQ(Node(e + "subclass/disk/file"), "f.tqdk");
               EXPECT_EQ(Node(e + "subclass/disk/hostif"),
                         strchr("DT", kind) ? "device" : "file");
               if (strchr("FL", kind)) {
                  EXPECT_EQ(Node(e + "subclass/disk/hostif/file/flat"), kind == 'L' ? "1" : "0");
               }
               if (kind == 'T') {
                  EXPECT_EQ(Node(e + "subclass/disk/hostif/device/type"), cell.deviceType);
               }
            } else if (kind == 'I') {
               EXPECT_EQ(Node(e + "subclass/cdrom/hostif"), "image");
               EXPECT_EQ(Node(e + "subclass/cdrom/hostif/image/filePath"), "f.tqdk");
            } else if (kind != 'P') {
               EXPECT_EQ(Node(e + "subclass/cdrom/hostif"), "device");
               EXPECT_EQ(Node(e + "subclass/cdrom/hostif/device/raw"), kind == 'R' ? "1" : "0");
               EXPECT_EQ(Node(e + "subclass/cdrom/hostif/device/hostdev"), "f.tqdk");
            } else {
               EXPECT_EQ(Node(e + "subclass/passthru/hostdev"), "f.tqdk");
            }
            // Written back into a configuration without the type key.
            Dictionary_Unset(dict_, (key + ".deviceType").c_str());
            bool changed = false;
            ASSERT_EQ(WriteAll(version, &changed), 0);
            std::string want = Written(bus, kind, cell.deviceType, version);
            EXPECT_EQ(Key(key + ".deviceType"), want == "disk" ? "<absent>" : want);
            EXPECT_EQ(changed, want != "disk");
            EXPECT_EQ(Key(key + ".fileName"), "f.tqdk");
         }
      }
   }
}

TEST_F(StorageTest, SchedulingCapsBothWays)
{
   struct Read {
      const char *text;
      int shift;
      int64_t cap;
      const char *log;
   } reads[] = {
      {"2k", 0, 2048, nullptr},     {"2k", 10, 2, nullptr},
      {"1M", 10, 1024, nullptr},    {"3J", 10, 0, nullptr},
      {"0", 10, -2, nullptr},       {"0k", 10, 0, nullptr},
      {"off", 0, -2, nullptr},      {"none", 0, -1, nullptr},
      {nullptr, 0, -1, nullptr},    {"9E", 0, INT64_MAX, nullptr},
      {"7 \tG", 10, 7 << 20, nullptr},
      {"12x", 0, 12, "VmdbVmCfgGetDiskSchedCap: Ignoring unknown multiplier x for cap."},
      {"abc", 0, -1, "VmdbVmCfgGetDiskSchedCap: Ignoring invalid value abc for cap."},
   };
   for (const Read &r : reads) {
      SCOPED_TRACE(r.text != nullptr ? r.text : "(unset)");
      Dictionary_Unset(dict_, "cap");
      if (r.text != nullptr) {
         Dictionary_SetString(dict_, r.text, "cap");
      }
      LogLines log;
      EXPECT_EQ(VmdbVmCfgGetDiskSchedCap(&ops_, "cap", r.shift), r.cap);
      if (r.log != nullptr) {
         EXPECT_TRUE(log.Has(r.log));
      }
   }
   struct Write {
      int64_t value;
      int shift;
      const char *text;   // NULL: the key stays unset
   } writes[] = {
      {2048, 0, "2k"}, {3072, 0, "3k"}, {1048576, 0, "1M"}, {1025, 0, "1025"},
      {1024, 10, "1M"}, {1, 10, "1k"}, {0, 0, "0k"}, {-2, 0, "off"}, {-1, 0, nullptr},
      {INT64_MAX, 0, "8388607T"},
   };
   ASSERT_EQ(Vmdb_Set(ctx_, "dev/#_x/class", "scsiDev"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "dev/#_x/class/scsiDev/subclass", "disk"), 0);
   const char *node = "dev/#_x/class/scsiDev/subclass/disk/sched/limit";
   for (const Write &w : writes) {
      SCOPED_TRACE(w.value);
      Dictionary_Unset(dict_, "cap");
      ASSERT_EQ(Vmdb_SetInt64(ctx_, node, w.value), 0);
      bool changed = false;
      EXPECT_EQ(VmdbVmCfgWriteDiskSchedCap(ctx_, node, &ops_, "cap", w.shift, &changed), 0);
      EXPECT_EQ(Key("cap"), w.text != nullptr ? w.text : "<absent>");
      EXPECT_EQ(changed, w.text != nullptr);
   }
}

TEST_F(StorageTest, NumberingRangesAndNames)
{
   Load("ide0:0.present = \"TRUE\"\n"
        "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
        "scsi0:1.present = \"TRUE\"\nscsi0:1.deviceType = \"scsi-passthru\"\n"
        "scsi0:15.present = \"TRUE\"\nscsi0:15.deviceType = \"cdrom-image\"\n"
        "scsi0:16.present = \"TRUE\"\n"
        "scsi1.present = \"FALSE\"\nscsi1:0.present = \"TRUE\"\n"
        "sata0.present = \"TRUE\"\nsata0:29.present = \"TRUE\"\nsata0:30.present = \"TRUE\"\n"
        "nvme0.present = \"TRUE\"\nnvme0:63.present = \"TRUE\"\nnvme0:64.present = \"TRUE\"\n"
        "ide1:1.present = \"TRUE\"\nide1:1.deviceType = \"atapi-cdrom\"\n"
        "ide2:0.present = \"TRUE\"\nide0:2.present = \"TRUE\"\n");
   ASSERT_EQ(Vmdb_SetBool(ctx_, "dev/#_scsiDev1:0/present", true), 0);   // stale
   // A FALSE a failed write left behind does not outlive the read.
   ASSERT_EQ(Vmdb_SetBool(ctx_, "dev/#_scsiDev0:0/present", false), 0);
   ASSERT_EQ(Vmdb_SetBool(ctx_, "dev/#_scsiCtlr0/present", false), 0);
   ASSERT_EQ(ReadAll(), 0);
   std::vector<std::string> want = {
      "dev/#_scsiCtlr0/", "dev/#_nvmeCtlr0/", "dev/#_sataCtlr0/",  "dev/#_ideDev0:0/",
      "dev/#_ideDev1:1/", "dev/#_scsiDev0:0/", "dev/#_scsiDev0:1/", "dev/#_scsiDev0:15/",
      "dev/#_nvmeDev0:63/", "dev/#_sataDev0:29/", "dev/#_vcpu/", "dev/#_memory/",
      "dev/#_floppy0/", "dev/#_svga/"};
   std::vector<std::string> got = Devices();
   std::sort(want.begin(), want.end());
   std::sort(got.begin(), got.end());
   EXPECT_EQ(got, want);
   struct Name {
      const char *elem, *name, *ix;
   } names[] = {
      {"dev/#_ideDev0:0/", "Hard Disk 1", "20001"},
      {"dev/#_scsiDev0:0/", "Hard Disk 2", "20002"},
      {"dev/#_nvmeDev0:63/", "Hard Disk 3", "20003"},
      {"dev/#_sataDev0:29/", "Hard Disk 4", "20004"},
      {"dev/#_ideDev1:1/", "CD-ROM 1", "30001"},
      {"dev/#_scsiDev0:15/", "CD-ROM 2", "30002"},
      {"dev/#_scsiDev0:1/", "Generic SCSI 1", "100001"},
      {"dev/#_scsiCtlr0/", "SCSI Controller 0", "150001"},
      {"dev/#_sataCtlr0/", "SATA Controller 0", "210001"},
      {"dev/#_nvmeCtlr0/", "NVMe Controller 0", "220001"},
   };
   for (const Name &n : names) {
      EXPECT_EQ(Node(std::string(n.elem) + "name"), n.name);
      EXPECT_EQ(Node(std::string(n.elem) + "ix"), n.ix);
   }
   EXPECT_EQ(Node("dev/#_scsiDev0:1/media"), "removable");
   EXPECT_EQ(Node("dev/#_scsiDev0:0/present"), "1");
   EXPECT_EQ(Node("dev/#_scsiCtlr0/present"), "1");
   EXPECT_EQ(Node("dev/#_scsiDev0:0/key"), "scsi0:0");
   EXPECT_EQ(Node("dev/#_scsiDev0:15/class/scsiDev/ix"), "15");
   EXPECT_EQ(Node("dev/#_scsiCtlr0/class/scsiCtlr/virtualDev"), "buslogic");
   EXPECT_EQ(Node("dev/#_sataCtlr0/class/sataCtlr/virtualDev"), "ahci");
   EXPECT_EQ(Node("dev/#_ideDev1:1/class/ideDev/subclass/cdrom/hostif/device/autodetect"), "1");
}

TEST_F(StorageTest, ControllersMadeFromTheirDevices)
{
   Load("scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n"
        "nvme0.present = \"TRUE\"\nnvme0.virtualDev = \"nvme\"\nnvme1.virtualDev = \"other\"\n"
        "sata0.present = \"TRUE\"\nsata0.virtualDev = \"ahci2\"\n");
   ASSERT_EQ(ReadAll(), 0);
   const char *devs[] = {"dev/#_scsiDev2:0/", "dev/#_nvmeDev1:0/", "dev/#_sataDev1:0/"};
   const char *classes[] = {"scsiDev", "nvmeDev", "sataDev"};
   for (int i = 0; i < 3; i++) {
      std::string e = devs[i];
      std::string body = e + "class/" + classes[i] + "/";
      ASSERT_EQ(Vmdb_Set(ctx_, (e + "class").c_str(), classes[i]), 0);
      ASSERT_EQ(Vmdb_SetInt(ctx_, (body + "ctlrIx").c_str(), i == 0 ? 2 : 1), 0);
      ASSERT_EQ(Vmdb_Set(ctx_, (body + "subclass").c_str(), "disk"), 0);
      ASSERT_EQ(Vmdb_Set(ctx_, (body + "subclass/disk/file").c_str(), "d.tqdk"), 0);
   }
   bool changed = false;
   ASSERT_EQ(WriteAll(8, &changed), 0);
   EXPECT_TRUE(changed);
   EXPECT_EQ(Key("scsi2:0.present"), "TRUE");
   EXPECT_EQ(Key("scsi2.present"), "TRUE");
   EXPECT_EQ(Key("scsi2.virtualDev"), "lsilogic");
   EXPECT_EQ(Key("nvme1:0.present"), "TRUE");
   EXPECT_EQ(Key("nvme1.present"), "TRUE");
   EXPECT_EQ(Key("nvme1.virtualDev"), "nvme");
   EXPECT_EQ(Key("sata1:0.present"), "TRUE");
   EXPECT_EQ(Key("sata1:0.fileName"), "d.tqdk");
   EXPECT_EQ(Key("sata1.present"), "<absent>");   // SATA does not
}

TEST_F(StorageTest, AnNvmeCdromFailsTheRead)
{
   Load("nvme0.present = \"TRUE\"\nnvme0:0.present = \"TRUE\"\n"
        "nvme0:0.deviceType = \"cdrom-image\"\nsata0.present = \"TRUE\"\n");
   LogLines log;
   EXPECT_EQ(ReadAll(), VMDB_E_NOTIMPL);
   EXPECT_TRUE(log.Has("VmdbVmCfgReadNvme failed ret = Not implemented"));
   EXPECT_TRUE(log.Has("VmdbVmCfg_CfgRead failed ret = Not implemented"));
   EXPECT_EQ(Vmdb_Exists(ctx_, "dev/#_sataCtlr0/"), 0);   // read before the NVMe step
}

// The NVMe device type node takes any text, the NVMe reader only the
// device types it carries: a text it refuses is not written, or the file
// would no longer read.
TEST_F(StorageTest, AnNvmeDeviceTypeTheReaderRefusesIsNotWritten)
{
   std::string path = Path("vm.tqx");
   const std::string original =
      "config.version = \"8\"\nnvme0.present = \"TRUE\"\nnvme0:0.present = \"TRUE\"\n"
      "nvme0:0.deviceType = \"rawDisk\"\nnvme0:0.fileName = \"/dev/sdb\"\n";
   testsupport::WriteAll(path, original);
   ASSERT_EQ(VmdbVmCfg_ReadConfig(ctx_, kVm, path.c_str(), nullptr, nullptr, nullptr, nullptr),
             0);
   std::string type = std::string(kVal) + "dev/#_nvmeDev0:0/class/nvmeDev/subclass/disk/"
                      "hostif/device/type";
   EXPECT_EQ(Node(type), "rawDisk");
   for (const char *refused : {"cdrom-image", "scsi-passthru-rdm", ""}) {
      SCOPED_TRACE(refused);
      ASSERT_EQ(Vmdb_Set(ctx_, type.c_str(), refused), 0);
      EXPECT_EQ(VmdbVmCfg_UpdateConfigFile(ctx_, path.c_str(), true, nullptr, nullptr, kVal,
                                           nullptr, 8, 1, nullptr),
                VMDB_E_NOTFOUND);
      EXPECT_EQ(testsupport::ReadAll(path), original);
   }
   // Spelled in other letters it is still the raw disk the reader takes.
   ASSERT_EQ(Vmdb_Set(ctx_, type.c_str(), "RAWDISK"), 0);
   EXPECT_EQ(VmdbVmCfg_UpdateConfigFile(ctx_, path.c_str(), true, nullptr, nullptr, kVal,
                                        nullptr, 8, 1, nullptr),
             0);
   EXPECT_EQ(VmdbVmCfg_ReadConfig(ctx_, kVm, path.c_str(), nullptr, nullptr, nullptr, nullptr),
             0);
}

// The devices of a controller that is switched off are not read, so the
// tree says nothing about them: a change elsewhere keeps their keys.
TEST_F(StorageTest, DevicesOfAControllerSwitchedOffSurviveAnUnrelatedChange)
{
   std::string path = Path("vm.tqx");
   const char *hidden[] = {
      "scsi1:0.present = \"TRUE\"\n",  "scsi1:0.fileName = \"b.tqdk\"\n",
      "sata2:3.present = \"TRUE\"\n",  "sata2:3.fileName = \"c.tqdk\"\n",
      "nvme1:5.present = \"TRUE\"\n",  "nvme1:5.fileName = \"d.tqdk\"\n",
   };
   std::string text = "config.version = \"8\"\nmemsize = \"512\"\n"
                      "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                      "scsi0:0.fileName = \"a.tqdk\"\nscsi1.present = \"FALSE\"\n"
                      "sata2.present = \"FALSE\"\n";
   for (const char *line : hidden) {
      text += line;
   }
   testsupport::WriteAll(path, text);
   ASSERT_EQ(VmdbVmCfg_ReadConfig(ctx_, kVm, path.c_str(), nullptr, nullptr, nullptr, nullptr),
             0);
   EXPECT_EQ(Vmdb_Exists(ctx_, (std::string(kVal) + "dev/#_scsiDev1:0/").c_str()), 1);
   ASSERT_EQ(Vmdb_Set(ctx_, (std::string(kVal) + "dev/#_memory/class/memory/sizeMb").c_str(),
                      "1024"),
             0);
   ASSERT_EQ(VmdbVmCfg_UpdateConfigFile(ctx_, path.c_str(), true, nullptr, nullptr, kVal,
                                        nullptr, 8, 1, nullptr),
             0);
   std::string after = testsupport::ReadAll(path);
   EXPECT_NE(after.find("memsize = \"1024\""), std::string::npos) << after;
   for (const char *line : hidden) {
      EXPECT_NE(after.find(line), std::string::npos) << line << after;
   }
   // Removing a device of a controller that is on still removes it.
   ASSERT_EQ(Vmdb_Unset(ctx_, (std::string(kVal) + "dev/#_scsiDev0:0/").c_str()), 0);
   ASSERT_EQ(VmdbVmCfg_UpdateConfigFile(ctx_, path.c_str(), true, nullptr, nullptr, kVal,
                                        nullptr, 8, 1, nullptr),
             0);
   after = testsupport::ReadAll(path);
   EXPECT_EQ(after.find("a.tqdk"), std::string::npos) << after;
   EXPECT_NE(after.find("scsi0:0.present = \"FALSE\""), std::string::npos) << after;
}

TEST_F(StorageTest, ModesAndOptionsRoundTrip)
{
   Load("scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\nscsi0:0.mode = \"Weird\"\n"
        "scsi0:1.present = \"TRUE\"\nscsi0:1.deviceType = \"scsi-passthru-rdm\"\n"
        "scsi0:1.mode = \"undoable\"\nscsi0:0.writeThrough = \"TRUE\"\n"
        "sched.scsi0:0.shares = \"high\"\n");
   ASSERT_EQ(ReadAll(), 0);
   std::string d0 = "dev/#_scsiDev0:0/class/scsiDev/subclass/disk/";
   EXPECT_EQ(Node(d0 + "mode"), "persistent");
   EXPECT_EQ(Node(d0 + "writethru"), "1");
   EXPECT_EQ(Node(d0 + "sched/shares"), "high");
   ASSERT_EQ(Vmdb_Set(ctx_, (d0 + "mode").c_str(), "undoable"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_,
                      "dev/#_scsiDev0:1/class/scsiDev/subclass/disk/mode",
                      "independent-persistent"),
             0);
   bool changed = false;
   ASSERT_EQ(WriteAll(8, &changed), 0);
   EXPECT_EQ(Key("scsi0:0.mode"), "undoable");
   EXPECT_EQ(Key("scsi0:1.mode"), "persistent");   // an rdm disk's mode is fixed
   EXPECT_EQ(Key("scsi0:1.deviceType"), "scsi-passthru-rdm");
}

TEST_F(StorageTest, CdromAutodetectClientDeviceAndSharedBus)
{
   Load("ide1:0.present = \"TRUE\"\nide1:0.deviceType = \"atapi-cdrom\"\n"
        "ide1:0.clientDevice = \"TRUE\"\nide1:0.autodetect = \"FALSE\"\n"
        "ide1:1.present = \"TRUE\"\nide1:1.deviceType = \"atapi-cdrom\"\n"
        "ide1:1.autodetect = \"FALSE\"\n"
        "ide0:1.present = \"TRUE\"\nide0:1.deviceType = \"cdrom-image\"\n"
        "ide0:1.clientDevice = \"TRUE\"\nide0:1.fileName = \"a.iso\"\n"
        "sata0.present = \"TRUE\"\nsata0:0.present = \"TRUE\"\n"
        "sata0:0.deviceType = \"atapi-cdrom\"\nsata0:0.fileName = \"/dev/sr0\"\n"
        "scsi0.present = \"TRUE\"\nscsi0.sharedBus = \"none\"\n");
   ASSERT_EQ(ReadAll(), 0);
   std::string cd = "/class/ideDev/subclass/cdrom/hostif/device/autodetect";
   EXPECT_EQ(Node("dev/#_ideDev1:0" + cd), "0");   // a client device keeps the key
   EXPECT_EQ(Node("dev/#_ideDev1:1" + cd), "1");   // no host device: autodetect
   EXPECT_EQ(Node("dev/#_sataDev0:0/class/sataDev/subclass/cdrom/hostif/device/autodetect"),
             "0");

   // An image drive is no client device; an autodetecting drive names
   // "auto detect" without that alone rewriting the file.
   ASSERT_EQ(Vmdb_SetBool(ctx_,
                          "dev/#_sataDev0:0/class/sataDev/subclass/cdrom/hostif/device/autodetect",
                          true),
             0);
   Dictionary_SetBool(dict_, true, "sata0:0.autodetect");
   // sharedBus: "Virtual" and "" leave the key, "virtual" writes it.
   const char *shared[] = {"Virtual", "", "virtual"};
   const char *want[] = {"none", "none", "virtual"};
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(Vmdb_Set(ctx_, "dev/#_scsiCtlr0/class/scsiCtlr/sharedBus", shared[i]), 0);
      bool changed = false;
      ASSERT_EQ(WriteAll(8, &changed), 0);
      EXPECT_EQ(Key("scsi0.sharedBus"), want[i]);
      EXPECT_EQ(changed, i == 0 || i == 2);   // the first write also brings ide0:1 back
   }
   EXPECT_EQ(Key("ide0:1.clientDevice"), "FALSE");
   EXPECT_EQ(Key("sata0:0.fileName"), "auto detect");
}

}  // namespace
