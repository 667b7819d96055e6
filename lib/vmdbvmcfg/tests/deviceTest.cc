// The devices beside storage, read into the tree and written back, from
// small configurations that each show one rule.
#include "vmdbvmcfg/tests/vmcfgFixture.h"
#include "vmdbvmcfg/vmdbvmcfgInt.h"

namespace {

// What every read fills from a fallback when the file lacks it (the name
// and the product compatibility): with these a read writes back unchanged.
const char kBase[] = "displayName = \"d\"\nvirtualHW.productCompatibility = \"hosted\"\n";

// Cases pass through dict_ and the tree under ctx_: LoadCase fills the dictionary, Read turns its
// keys into nodes, and Write turns the nodes back into keys of the same dictionary. Read and Write
// must get the same hardware version, since the defaults for missing keys depend on it: an empty
// configuration has a USB controller at version 3 and none at version 4.
class DeviceTest : public vmcfgtest::Fixture {
protected:
   // Starts each case from kBase alone. The tests run their rows on one fixture, so a key left by
   // the row before would otherwise show up in this one.
   void LoadCase(const char *text)
   {
      Dictionary_Clear(dict_);
      Load(std::string(kBase) + text);
   }
   int Read(int32_t hw = 14)
   {
      return VmdbVmCfg_CfgRead(ctx_, "vm.tqx", &ops_, 8, hw);
   }
   // The write's result; *changed tells whether a key was set.
   int Write(bool *changed, int32_t hw = 14)
   {
      *changed = false;
      return VmdbVmCfg_CfgWrite(ctx_, "vm.tqx", &ops_, 8, hw, changed);
   }
   bool RoundTripChanges(int32_t hw = 14)
   {
      bool changed = false;
      EXPECT_EQ(Write(&changed, hw), 0);
      return changed;
   }
};

struct NodeCase {
   const char *config;
   int32_t hw;
   // Paths are relative to the current path, each with the text expected there. "<-19>" is what
   // Node yields for an element the read did not create.
   std::vector<std::pair<const char *, const char *>> nodes;
   // Whether writing the tree back changes nothing: the Parts rewrite a
   // word read as another (an unlisted end point, an unknown sound card, a
   // connection type in capitals or of a dvs adapter, a filtered device
   // name) and state the USB controller of hardware version 3.
   bool stable = true;
};

// Takes each row through a read, a look at chosen nodes and a write. Writing straight after
// reading shows whether the read altered anything: a row that is not stable holds a value the tree
// gives back differently, or lacks one that the write adds.
TEST_F(DeviceTest, ReadsGiveTheElementsOfTheirKeys)
{
   // The last digits of ix count the devices of a class that are present, not their own number:
   // serial3 alone gets 90001, while serial0 and serial2 get 90001 and 90002. A file with only
   // floppy1 still gives it 40002, because floppy0 is present by default and comes first. Names
   // differ by class: serial3 is "Serial 4" and parallel1 "Parallel 2", but pciPassthru5 keeps its
   // 5. A dvs.switchId outranks connectionType, so "nat" with a switch reads as dvs.
   const NodeCase cases[] = {
      {"serial3.present = \"TRUE\"\n", 14,
       {{"dev/#_serial3/ix", "90001"}, {"dev/#_serial3/name", "Serial 4"},
        {"dev/#_serial3/key", "serial3"}, {"dev/#_serial3/class/serial/ix", "3"},
        {"dev/#_serial3/class/serial/hostif", "device"}, {"dev/#_serial3/media", "removable"}}},
      {"serial0.present = \"TRUE\"\nserial2.present = \"TRUE\"\nserial2.fileType = \"PIPE\"\n"
       "serial2.fileName = \"/tmp/p\"\nserial2.pipe.endPoint = \"elsewhere\"\n",
       14,
       {{"dev/#_serial0/ix", "90001"}, {"dev/#_serial2/ix", "90002"},
        {"dev/#_serial2/class/serial/hostif", "pipe"},
        {"dev/#_serial2/class/serial/hostif/pipe/filePath", "/tmp/p"},
        {"dev/#_serial2/class/serial/hostif/pipe/endPoint", "server"}},
       false},
      {"", 14,
       {{"dev/#_floppy0/ix", "40001"}, {"dev/#_floppy0/class/floppy/hostif", "device"},
        {"dev/#_floppy0/class/floppy/hostif/device/hostdev", "/dev/fd0"},
        {"dev/#_vcpu/class/vcpu/num", "1"}, {"dev/#_vcpu/class/vcpu/coresPerSocket", "0"},
        {"dev/#_memory/class/memory/sizeMb", "32"}, {"dev/#_memory/class/memory/maxSizeMb", "0"},
        {"dev/#_memory/class/memory/maxGrow", "16"}, {"dev/#_svga/class/svga/autodetect", "1"},
        {"dev/#_svga/class/svga/maxWidth", "2560"}, {"dev/#_svga/class/svga/maxHeight", "1600"},
        {"dev/#_svga/class/svga/graphicsMemoryKB", "262144"}, {"dev/#_vmi/ix", "<-19>"},
        {"dev/#_kestil0/ix", "<-19>"}, {"dev/#_usbCtlr/ix", "<-19>"}}},
      {"floppy1.present = \"TRUE\"\nfloppy1.fileType = \"file\"\nfloppy1.fileName = \"a.img\"\n",
       14,
       {{"dev/#_floppy1/ix", "40002"}, {"dev/#_floppy1/class/floppy/hostif", "image"},
        {"dev/#_floppy1/class/floppy/hostif/image/filePath", "a.img"}}},
      {"parallel1.present = \"TRUE\"\n", 14,
       {{"dev/#_parallel1/ix", "80001"}, {"dev/#_parallel1/name", "Parallel 2"},
        {"dev/#_parallel1/class/parallel/hostif/device/bidirectional", "1"}}},
      {"pciPassthru5.present = \"TRUE\"\npciBridge0.present = \"TRUE\"\n", 14,
       {{"dev/#_pciPassthru5/ix", "190001"},
        {"dev/#_pciPassthru5/name", "PCI Passthrough Device 5"},
        {"dev/#_pciPassthru5/class/pciPassthru/pciSlotNumber", "-1"},
        {"dev/#_pciBridge0/name", "PCI Bridge 0"},
        {"dev/#_pciBridge0/class/pciBridge/virtualDev", "pciBridge"},
        {"dev/#_pciBridge0/class/pciBridge/functions", "1"}}},
      {"", 3, {{"dev/#_usbCtlr/ix", "60001"}, {"dev/#_usbCtlr/key", "usb"}}, false},
      {"", 4, {{"dev/#_usbCtlr/ix", "<-19>"}}},
      {"usb.present = \"TRUE\"\nusb.generic.pluginAction = \"never\"\nusb_xhci.present = "
       "\"TRUE\"\nusb.uhci.present = \"FALSE\"\n",
       14,
       {{"dev/#_usbCtlr/class/usbCtlr/pluginAction", "ask"},
        {"dev/#_usbCtlr/class/usbCtlr/uhci", "0"},
        {"dev/#_xhciCtlr/ix", "200001"}, {"dev/#_xhciCtlr/name", "xHCI Controller"}}},
      {"sound.present = \"TRUE\"\n", 3,
       {{"dev/#_audio/ix", "70001"}, {"dev/#_audio/class/audio/emulation", "es1371"},
        {"dev/#_audio/class/audio/emulation/es1371/hostdev", "/dev/dsp"}},
       false},
      {"sound.present = \"TRUE\"\n", 2, {{"dev/#_audio/class/audio/emulation", "sb16"}}, false},
      {"sound.present = \"TRUE\"\nsound.virtualDev = \"HDAudio\"\nsound.fileName = \"-1\"\n", 14,
       {{"dev/#_audio/class/audio/emulation", "hdaudio"},
        {"dev/#_audio/class/audio/emulation/hdaudio/hostdev", "-1"},
        {"dev/#_audio/class/audio/emulation/hdaudio/autodetect", "1"}},
       false},
      {"sound.present = \"TRUE\"\nsound.virtualDev = \"other\"\n", 14,
       {{"dev/#_audio/class/audio/emulation", "sb16"}}, false},
      {"kestil0.present = \"TRUE\"\nvmi.present = \"TRUE\"\n", 14,
       {{"dev/#_kestil0/class/kestil/cid", "-1"}, {"dev/#_kestil0/name", "KESTIL"},
        {"dev/#_kestil0/class/kestil/pciSlotNumber", "-1"}, {"dev/#_vmi/ix", "170001"}}},
      {"ethernet0.present = \"TRUE\"\n", 14,
       {{"dev/#_nic0/class/nic/hostif", "bridged"},
        {"dev/#_nic0/class/nic/backingName", "/dev/ornet0"},
        {"dev/#_nic0/class/nic/emulation", "vlance"},
        {"dev/#_nic0/class/nic/addressType", "none"}, {"dev/#_nic0/class/nic/address", ""}}},
      {"ethernet1.present = \"TRUE\"\nethernet1.connectionType = \"HostOnly\"\n"
       "ethernet1.virtualDev = \"E1000\"\nethernet1.addressType = \"Static\"\n"
       "ethernet1.address = \"00:50:56:00:00:01\"\n",
       14,
       {{"dev/#_nic1/ix", "50001"}, {"dev/#_nic1/class/nic/hostif", "hostOnly"},
        {"dev/#_nic1/class/nic/backingName", "/dev/ornet1"},
        {"dev/#_nic1/class/nic/emulation", "e1000"},
        {"dev/#_nic1/class/nic/addressType", "static"},
        {"dev/#_nic1/class/nic/address", "00:50:56:00:00:01"}},
       false},
      {"ethernet2.present = \"TRUE\"\nethernet2.connectionType = \"nat\"\n"
       "ethernet2.dvs.switchId = \"sw\"\n",
       14, {{"dev/#_nic2/class/nic/hostif", "dvs"}}, false},
      {"ethernet3.present = \"TRUE\"\nethernet3.connectionType = \"monitor_dev\"\n"
       "ethernet3.devName = \"eth0\"\n",
       14, {{"dev/#_nic3/class/nic/hostif", "bridged"}, {"dev/#_nic3/class/nic/devName", ""}},
       false},
      {"ethernet4.present = \"TRUE\"\nethernet4.addressType = \"generated\"\n"
       "ethernet4.generatedAddress = \"00:0c:29:00:00:04\"\n",
       14, {{"dev/#_nic4/class/nic/address", "00:0c:29:00:00:04"}}},
   };
   for (const NodeCase &c : cases) {
      SCOPED_TRACE(c.config);
      LoadCase(c.config);
      // Elements of the row before must go first. The version 3 row creates a #_usbCtlr, for
      // example, and the version 4 row after it expects none.
      ASSERT_EQ(Vmdb_Unset(ctx_, "dev"), 0);
      ASSERT_EQ(Read(c.hw), 0);
      for (const auto &n : c.nodes) {
         EXPECT_EQ(Node(n.first), n.second) << n.first;
      }
      // What was just read writes back unchanged.
      EXPECT_EQ(RoundTripChanges(c.hw), !c.stable);
   }
}

// One edit of the tree and the keys it must lead to. The sets are applied between the read and the
// write; a row with no sets shows what a plain read and write does to the keys.
struct WriteCase {
   const char *config;
   std::vector<std::pair<const char *, const char *>> sets;   // value NULL: unset the node
   std::vector<std::pair<const char *, const char *>> keys;   // "<absent>" for none
};

// Removing an element does not delete its keys but writes present as FALSE. For floppy0 this is
// needed even when the file says nothing of it, since a missing key reads as present and the drive
// would be back at the next read.
TEST_F(DeviceTest, TreeChangesWriteExactlyTheirKeys)
{
   // Whether spelling counts depends on the key: connectionType "HostOnly" becomes "hostonly",
   // while virtualDev "E1000" stays although the tree holds "e1000". For addresses, going from
   // generated to static writes address and drops generatedAddress; going to none drops both and
   // leaves addressType at "static". With svga.autodetect on, a numDisplays set in the tree does
   // not reach the keys. Turning on autodetect for sound also moves deviceNr from 3 to -1.
   const WriteCase cases[] = {
      {"serial0.present = \"TRUE\"\nserial0.fileName = \"old\"\n",
       {{"dev/#_serial0/class/serial/hostif", "thinprint"}},
       {{"serial0.fileType", "thinprint"}, {"serial0.fileName", "old"}}},
      {"serial0.present = \"TRUE\"\n", {{"dev/#_serial0", nullptr}},
       {{"serial0.present", "FALSE"}}},
      {"", {{"dev/#_floppy0", nullptr}}, {{"floppy0.present", "FALSE"}}},
      {"ethernet1.present = \"TRUE\"\nethernet1.connectionType = \"HostOnly\"\n", {},
       {{"ethernet1.connectionType", "hostonly"}}},
      {"ethernet1.present = \"TRUE\"\nethernet1.virtualDev = \"E1000\"\n"
       "ethernet1.addressType = \"Static\"\nethernet1.address = \"a\"\n",
       {},
       {{"ethernet1.virtualDev", "E1000"}, {"ethernet1.addressType", "Static"}}},
      {"ethernet0.present = \"TRUE\"\nethernet0.connectionType = \"custom\"\n"
       "ethernet0.vnet = \"/dev/ornet5\"\nethernet0.devName = \"ornet5\"\n",
       {{"dev/#_nic0/class/nic/hostif", "nat"}},
       {{"ethernet0.connectionType", "nat"}, {"ethernet0.devName", ""},
        {"ethernet0.vnet", "/dev/ornet5"}}},
      {"ethernet0.present = \"TRUE\"\nethernet0.dvs.switchId = \"sw\"\n"
       "ethernet0.networkName = \"n\"\nethernet0.connectionType = \"nat\"\n",
       {},
       {{"ethernet0.connectionType", "bridged"}, {"ethernet0.networkName", ""}}},
      {"ethernet0.present = \"TRUE\"\nethernet0.addressType = \"generated\"\n"
       "ethernet0.generatedAddress = \"g\"\n",
       {{"dev/#_nic0/class/nic/addressType", "static"},
        {"dev/#_nic0/class/nic/address", "00:50:56:01:02:03"}},
       {{"ethernet0.addressType", "static"}, {"ethernet0.address", "00:50:56:01:02:03"},
        {"ethernet0.generatedAddress", "<absent>"}}},
      {"ethernet0.present = \"TRUE\"\nethernet0.addressType = \"static\"\n"
       "ethernet0.address = \"a\"\nethernet0.generatedAddress = \"g\"\n",
       {{"dev/#_nic0/class/nic/addressType", "none"}},
       {{"ethernet0.addressType", "static"}, {"ethernet0.address", "<absent>"},
        {"ethernet0.generatedAddress", "<absent>"}}},
      {"ethernet0.present = \"TRUE\"\n", {{"dev/#_nic0/class/nic/emulation", "e1000e"}},
       {{"ethernet0.virtualDev", "e1000e"}}},
      {"", {{"dev/#_vcpu/class/vcpu/num", "4"}}, {{"numvcpus", "4"}}},
      {"memsize = \"512\"\n", {{"dev/#_memory/class/memory/sizeMb", "2048"}},
       {{"memsize", "2048"}}},
      {"kestil0.present = \"TRUE\"\n", {{"dev/#_kestil0", nullptr}},
       {{"kestil0.present", "FALSE"}}},
      {"usb.present = \"TRUE\"\nehci.present = \"TRUE\"\n", {{"dev/#_usbCtlr", nullptr}},
       {{"usb.present", "FALSE"}, {"ehci.present", "FALSE"}}},
      {"sound.present = \"TRUE\"\nsound.virtualDev = \"sb16\"\nsound.deviceNr = \"3\"\n",
       {{"dev/#_audio/class/audio/emulation/sb16/autodetect", "1"}},
       {{"sound.deviceNr", "-1"}, {"sound.autodetect", "TRUE"}}},
      {"sound.present = \"TRUE\"\nsound.virtualDev = \"other\"\n", {},
       {{"sound.virtualDev", "sb16"}}},
      {"svga.autodetect = \"TRUE\"\n", {{"dev/#_svga/class/svga/numDisplays", "2"}},
       {{"svga.numDisplays", "<absent>"}}},
      {"pciBridge0.present = \"TRUE\"\npciBridge0.virtualDev = \"pcieRootPort\"\n",
       {{"dev/#_pciBridge0/class/pciBridge/virtualDev", nullptr}},
       {{"pciBridge0.virtualDev", "pciBridge"}}},
   };
   for (const WriteCase &c : cases) {
      SCOPED_TRACE(c.config);
      LoadCase(c.config);
      ASSERT_EQ(Vmdb_Unset(ctx_, "dev"), 0);
      ASSERT_EQ(Read(), 0);
      for (const auto &s : c.sets) {
         // A null value asks for the node to be removed. This is how a row takes a whole device
         // away, as with dev/#_serial0, or a single setting, as with the bridge's virtualDev,
         // which then falls back to "pciBridge".
         if (s.second == nullptr) {
            ASSERT_GE(Vmdb_Unset(ctx_, s.first), 0) << s.first;
         } else {
            ASSERT_EQ(Vmdb_Set(ctx_, s.first, s.second), 0) << s.first;
         }
      }
      bool changed = false;
      ASSERT_EQ(Write(&changed), 0);
      for (const auto &k : c.keys) {
         // Only the keys a row lists are compared, so a key that must be left alone has to be
         // listed with its old value, as serial0.fileName is with "old".
         EXPECT_EQ(Key(k.first), k.second) << k.first;
      }
   }
}

// A false flag does not mean that the dictionary is as it was loaded: both keys here change while
// the flag stays down.
TEST_F(DeviceTest, NormalisingWritesRaiseNoChange)
{
   // A floppy image is forced to no client device, and the default sound
   // device leaves the file, both without a rewrite of their own.
   LoadCase("floppy1.present = \"TRUE\"\nfloppy1.fileType = \"file\"\n"
        "floppy1.clientDevice = \"TRUE\"\nsound.present = \"TRUE\"\n"
        "sound.fileName = \"/dev/dsp\"\n");
   // LoadCase above supplies the name and the product compatibility; with Load alone, their
   // fallbacks could raise the flag and hide the result.
   ASSERT_EQ(Read(), 0);
   bool changed = true;
   ASSERT_EQ(Write(&changed), 0);
   EXPECT_FALSE(changed);
   EXPECT_EQ(Key("floppy1.clientDevice"), "FALSE");
   // Nothing is lost by dropping the key, because /dev/dsp is what a read supplies when it is
   // missing.
   EXPECT_EQ(Key("sound.fileName"), "<absent>");
}

TEST_F(DeviceTest, BackingsAndTheirRepairs)
{
   // A tree whose backing lacks its name is repaired, with two warnings.
   Load("ethernet0.present = \"TRUE\"\nethernet0.networkName = \"lab\"\n");
   ASSERT_EQ(Read(), 0);
   // Only the type is changed. There is no switch id to go with it, while the network name "lab"
   // from the file is still in the tree, so the writer can complete just that backing.
   ASSERT_EQ(Vmdb_Set(ctx_, "dev/#_nic0/class/nic/hostif", "dvs"), 0);
   vmcfgtest::LogLines log;
   bool changed = false;
   ASSERT_EQ(Write(&changed), 0);
   EXPECT_TRUE(log.Has("WriteNIC: NIC backing for ethernet0 incorrectly reconfigured: "
                       "requested type=dvs, dvs=, name=lab, dev="));
   EXPECT_TRUE(log.Has("WriteNIC: Selected type=networkName instead."));
   EXPECT_EQ(Key("ethernet0.connectionType"), "<absent>");
   EXPECT_EQ(Key("ethernet0.networkName"), "lab");
   // An emulation outside the schema fails the read as the tree refuses it.
   Dictionary_Clear(dict_);
   Load("ethernet0.present = \"TRUE\"\nethernet0.virtualDev = \"ne2000\"\n");
   EXPECT_EQ(Read(), VMDB_E_TYPEMISMATCH);
   // A network serial end point accepts no "named".
   Dictionary_Clear(dict_);
   Load("serial0.present = \"TRUE\"\nserial0.fileType = \"network\"\n"
        "serial0.network.endPoint = \"named\"\n");
   ASSERT_EQ(Vmdb_Unset(ctx_, "dev"), 0);
   // A pipe is more lenient: its unlisted end point "elsewhere" reads as "server" in the first
   // test.
   EXPECT_EQ(Read(), VMDB_E_TYPEMISMATCH);
}

TEST_F(DeviceTest, UsbOnTheOldHardwareVersionAndMissingElements)
{
   ASSERT_EQ(Read(3), 0);
   bool changed = false;
   ASSERT_EQ(Write(&changed, 3), 0);
   EXPECT_TRUE(changed);   // hardware version 3 states its controller once
   EXPECT_EQ(Key("usb.present"), "TRUE");
   // Writers of the always-present classes answer 2 without an element.
   VmdbVmCfgDeviceIndex *index = nullptr;
   // The elements must be gone before the index is built, as the writers below are handed this
   // index to work from.
   ASSERT_EQ(Vmdb_Unset(ctx_, "dev"), 0);
   ASSERT_EQ(VmdbVmCfgBuildDeviceIndex(ctx_, &index), 0);
   // 2 is neither success nor an error, so a caller has to tell it apart from both 0 and the
   // negative results.
   EXPECT_EQ(VmdbVmCfgWriteVcpu(ctx_, &ops_, index, &changed), 2);
   EXPECT_EQ(VmdbVmCfgWriteMemory(ctx_, &ops_, index, &changed), 2);
   EXPECT_EQ(VmdbVmCfgWriteSVGA(ctx_, &ops_, index, &changed), 2);
   VmdbVmCfgFreeDeviceIndex(index);
   EXPECT_EQ(CurrentPath(), kVal);
   // A tree without processors or memory is not a whole configuration.
   Load("memsize = \"512\"\n");
   // The tree still has no dev at this point. The write is refused as a whole, where a missing
   // serial port would just be marked absent, so a tree that was never filled cannot replace the
   // keys of a file.
   EXPECT_EQ(Write(&changed), VMDB_E_INVALIDARG);
   EXPECT_EQ(Key("memsize"), "512");
}

}  // namespace
