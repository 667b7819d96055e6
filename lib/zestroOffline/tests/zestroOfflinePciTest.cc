/*
 * PCI bridges, pass-through devices, QAT functions and KESTIL end to end,
 * through their entry points on fixture VMs.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zestroOffline/tests/deviceTestUtil.h"

namespace {

using devicetest::Completion;
using devicetest::kMinimal;
using devicetest::kRemoved;
using devicetest::SetterCase;
using offlineapitest::Text;

// Shared by the bridge, QAT and pass-through rows below: each of these objects refuses a malformed
// or out-of-range label with this same id.
const char kLabelMsg[] = "msg.zestro.invalidDeviceLabel";
const char kSlotMsg[] = "msg.zestro.invalidPciSlot";

// Fixture for the PCI tests. The base class supplies the open VM in handle_, the last completion
// in done_, and the helpers that open, query and run setter tables.
class PciTest : public devicetest::DeviceTest {
protected:
   void SetUp() override
   {
      // The base is set up first, then the four objects whose entry points the tests call are
      // registered, before any test opens a configuration.
      DeviceTest::SetUp();
      ZestroOfflineRegisterPCIBridge();
      ZestroOfflineRegisterPCIPassthru();
      ZestroOfflineRegisterQAT();
      ZestroOfflineRegisterKESTIL();
   }

   // The expected values in the query tests are those of this one fixture. Opening it again also
   // gives a test a fresh start after setters have changed the configuration.
   void OpenPci() { OpenFixture("pciVm.tqx"); }
};

TEST_F(PciTest, BridgeQatAndKestilQueries)
{
   OpenPci();
   // A query hands out a record that the test owns and releases with ZestroFields_Free. The null
   // check and the count check are ASSERTs because the lines after them dereference the pointer
   // and index the array.
   PCIBridgeFieldsShared *b = Query(ZestroOffline_QueryPCIBridge);
   ASSERT_NE(b, nullptr) << done_.text;
   ASSERT_EQ(b->perDeviceCount, 2u);
   EXPECT_STREQ(b->perDevice[0].label, "pciBridge0");
   EXPECT_EQ(b->perDevice[0].functions, 1);
   EXPECT_EQ(b->perDevice[0].pciSlotNumber, -1);
   // The array is packed: the second entry is pciBridge4, not pciBridge1, so an index must not be
   // taken for a device number. In the same way qat1 is entry 0 below.
   EXPECT_STREQ(b->perDevice[1].label, "pciBridge4");
   EXPECT_EQ(b->perDevice[1].virtualDev, 1);
   EXPECT_EQ(b->perDevice[1].functions, 8);
   EXPECT_EQ(b->perDevice[1].pciSlotNumber, 21);
   ZestroFields_Free(b);

   QATFieldsShared *q = Query(ZestroOffline_QueryQAT);
   ASSERT_NE(q, nullptr);
   ASSERT_EQ(q->perDeviceCount, 1u);
   EXPECT_STREQ(q->perDevice[0].label, "qat1");
   EXPECT_STREQ(q->perDevice[0].deviceType, "C62XVF");
   EXPECT_EQ(q->perDevice[0].capabilities, 3);
   EXPECT_EQ(q->perDevice[0].numaNode, -1);
   ZestroFields_Free(q);

   KESTILFieldsShared *k = Query(ZestroOffline_QueryKESTIL);
   ASSERT_NE(k, nullptr);
   EXPECT_TRUE(k->current.present);
   EXPECT_EQ(k->current.id, 7);
   EXPECT_FALSE(k->current.filterEnable);   /* the key overrides the option flag */
   EXPECT_EQ(k->current.filters, nullptr);
   ZestroFields_Free(k);

   // With a configuration that has none of these devices, the queries still return records. KESTIL
   // comes back as not present with -1 for its id and slot, and the bridges as an empty array.
   // Null would mean that the query failed.
   OpenText(kMinimal);
   k = Query(ZestroOffline_QueryKESTIL);
   ASSERT_NE(k, nullptr);
   EXPECT_FALSE(k->current.present);
   EXPECT_EQ(k->current.id, -1);
   EXPECT_EQ(k->current.pciSlotNumber, -1);
   ZestroFields_Free(k);
   b = Query(ZestroOffline_QueryPCIBridge);
   ASSERT_NE(b, nullptr);
   EXPECT_EQ(b->perDeviceCount, 0u);
   ZestroFields_Free(b);
}

TEST_F(PciTest, PassthruQuery)
{
   OpenPci();
   PCIPassthruFieldsShared *f = Query(ZestroOffline_QueryPCIPassthru);
   ASSERT_NE(f, nullptr) << done_.text;
   EXPECT_TRUE(f->fptHotplug);
   ASSERT_EQ(f->perDeviceCount, 4u);

   const PCIPassthru_PCIPassthruInfo &nic = f->perDevice[0];
   EXPECT_STREQ(nic.label, "pciPassthru0");
   EXPECT_EQ(nic.virtualDev, 0);
   EXPECT_STREQ(nic.id, "0000:3b:00.0");
   EXPECT_STREQ(nic.deviceId, "0x1572");
   EXPECT_STREQ(nic.vendorId, "0x8086");
   EXPECT_STREQ(nic.pfId, "0000:3b:00.1");
   EXPECT_STREQ(nic.networkName, "VM Network");
   EXPECT_EQ(nic.addressType, 1);
   EXPECT_STREQ(nic.address, "00:50:56:00:00:01");
   // The configuration keeps label and number in a single key, joined by a colon, as the setter
   // row that expects "deviceGroup1:3" shows. The query splits them into two fields, and a value
   // without a colon yields a null label and -1.
   EXPECT_STREQ(nic.groupLabel, "deviceGroup0");
   EXPECT_EQ(nic.groupSequence, 2);

   const PCIPassthru_PCIPassthruInfo &gpu = f->perDevice[1];
   EXPECT_EQ(gpu.virtualDev, 2);
   EXPECT_STREQ(gpu.pluginInterface, "vmiop");
   // This has to stop the test on null, because the next check builds a std::string from the
   // pointer.
   ASSERT_NE(gpu.vgpu, nullptr);
   /* 250 characters, the two-byte ones kept whole. */
   EXPECT_EQ(std::string(gpu.vgpu), "grid_" + [] {
      // The prefix "grid_" has 5 characters and the loop adds 245 of two bytes each, which makes
      // 250 characters in 495 bytes. A limit counted in bytes would stop after 122 of the two-byte
      // characters and cut the next one in half.
      std::string s;
      for (int i = 0; i < 245; i++) {
         s += "\xc3\xa9";
      }
      return s;
   }());
   EXPECT_EQ(gpu.vgpuFramebufferSizeMB, 2048);
   EXPECT_EQ(gpu.groupLabel, nullptr);   /* no colon */
   EXPECT_EQ(gpu.groupSequence, -1);

   const PCIPassthru_PCIPassthruInfo &allowed = f->perDevice[2];
   EXPECT_STREQ(allowed.allowedDevices, "0x8086:0x1572");
   EXPECT_EQ(allowed.pfId, nullptr);   /* no network fields with allowedDevices */

   const PCIPassthru_PCIPassthruInfo &dvx = f->perDevice[3];
   EXPECT_EQ(dvx.virtualDev, 3);
   EXPECT_STREQ(dvx.deviceClass, "npu");
   // Each option is a key of its own below "pciPassthru3.dvx.config.", and the rest of the key
   // name is the option name. The device class is stored beside that prefix, not under it, so it
   // is not counted here.
   ASSERT_EQ(dvx.dvxConfigOptionsCount, 2u);
   EXPECT_STREQ(dvx.dvxConfigOptions[0].key, "mode");
   EXPECT_STREQ(dvx.dvxConfigOptions[0].value, "fast");
   EXPECT_STREQ(dvx.dvxConfigOptions[1].key, "lanes");
   ZestroFields_Free(f);
}

TEST_F(PciTest, BridgeQatAndKestilSetters)
{
   // A row holds a name, the call, the key to look up, the expected value and the expected message
   // ids. Rows with a null key are refusals and list ids; rows with a key list none. Several
   // defaults are stored by removing the key: functions 1 on pciBridge4, which had 8, leaves no
   // key, and so do device type C62XVF, capabilities 0 and KESTIL id -1. Limits are tried from
   // both sides where it matters: qat3 is accepted and qat4 refused.
   const std::vector<SetterCase> cases = {
      {"functions 9", DEVICE_CALL(PCIBridgeSetFunctions, "pciBridge0", 9), nullptr, kRemoved,
       {"msg.pciBridge.invalidFunction"}},
      {"functions 1", DEVICE_CALL(PCIBridgeSetFunctions, "pciBridge4", 1), "pciBridge4.functions",
       kRemoved, {}},
      {"bridge 15", DEVICE_CALL(PCIBridgeSetPresent, "pciBridge15", true), nullptr, kRemoved,
       {kLabelMsg}},
      {"bridge newline", DEVICE_CALL(PCIBridgeSetPresent, "pciBridge1\npresent", true), nullptr,
       kRemoved, {kLabelMsg}},
      {"bridge type", DEVICE_CALL(PCIBridgeSetDeviceType, "pciBridge0", 2),
       "pciBridge0.virtualDev", "pciRootBridge", {}},
      {"bridge slot", DEVICE_CALL(PCIBridgeSetPciSlotNumber, "pciBridge0", -2), nullptr,
       kRemoved, {kSlotMsg}},
      {"bridge purge", DEVICE_CALL(PCIBridgePurge, "pciBridge4"), "pciBridge4.functions",
       kRemoved, {}},
      {"qat3", DEVICE_CALL(QATSetPresent, "qat3", true), "qat3.present", "TRUE", {}},
      {"qat4", DEVICE_CALL(QATSetPresent, "qat4", true), nullptr, kRemoved, {kLabelMsg}},
      {"qat type default", DEVICE_CALL(QATSetDeviceType, "qat0", "C62XVF"), "qat0.deviceType",
       kRemoved, {}},
      {"qat type", DEVICE_CALL(QATSetDeviceType, "qat0", "DH895XCCVF"), "qat0.deviceType",
       "DH895XCCVF", {}},
      {"qat caps", DEVICE_CALL(QATSetCapabilities, "qat1", 0), "qat1.capabilities", kRemoved, {}},
      {"qat numa", DEVICE_CALL(QATSetNumaNode, "qat1", 0), "qat1.pxm", "0", {}},
      {"kestil slot", DEVICE_CALL(KESTILSetPciSlotNumber, -2), nullptr, kRemoved, {kSlotMsg}},
      {"kestil id", DEVICE_CALL(KESTILSetID, -1), "kestil0.id", kRemoved, {}},
      {"kestil unrestricted", DEVICE_CALL(KESTILSetUnrestricted, true), "kestil0.unrestricted",
       "TRUE", {}},
      {"kestil filters", DEVICE_CALL(KESTILSetFiltering, true, "allow:all"),
       "kestil.filter.filters", "allow:all", {}},
      {"kestil numa", DEVICE_CALL(KESTILSetNumaNode, -2), nullptr, kRemoved,
       {"msg.zestro.invalidNumaNode"}},
   };
   // The opening step is passed as a callable, so RunCases itself opens the fixture for the rows.
   RunCases(cases, [this] { OpenPci(); });

   // The rows above have changed the VM, so it is opened again. The table compares message ids;
   // this call checks the finished text, with the slot number and the device name filled in.
   OpenPci();
   Completion done;
   EXPECT_FALSE(ZestroOffline_KESTILSetPciSlotNumber(handle_, Completion::Callback, &done, -2));
   EXPECT_EQ(Text(done), "PCI slot number -2 is invalid for device 'KESTIL'.");
}

TEST_F(PciTest, PassthruSetters)
{
   // An id needs all its parts, so "3b:00.0" is refused while "0000:3b:00.0" is accepted, with or
   // without "host-" in front. A bad label does not hide a bad id: pciPassthru128 with "3b"
   // reports both. A system id may have 38 characters but not 39. Address type 0 removes the type
   // key and leaves the address; type 1 needs a non-empty address; type 2 writes to a key of its
   // own. An option name becomes part of a key, so a newline or an equals sign in it is refused,
   // as it could otherwise form another setting.
   const std::vector<SetterCase> cases = {
      {"id", DEVICE_CALL(PCIPassthruSetId, "pciPassthru5", "0000:3b:00.0"), "pciPassthru5.id",
       "0000:3b:00.0", {}},
      {"id with host", DEVICE_CALL(PCIPassthruSetId, "pciPassthru5", "host-0000:3b:00.0"),
       "pciPassthru5.id", "host-0000:3b:00.0", {}},
      {"id short", DEVICE_CALL(PCIPassthruSetId, "pciPassthru5", "3b:00.0"), nullptr, kRemoved,
       {"msg.pciPassthru.invalidId2"}},
      {"id bad label too", DEVICE_CALL(PCIPassthruSetId, "pciPassthru128", "3b"), nullptr,
       kRemoved, {kLabelMsg, "msg.pciPassthru.invalidId2"}},
      {"pf id", DEVICE_CALL(PCIPassthruSetPfId, "pciPassthru0", "x"), nullptr, kRemoved,
       {"msg.pciPassthruNic.invalidPfId2"}},
      {"vendor", DEVICE_CALL(PCIPassthruSetVendorId, "pciPassthru0", "4310"),
       "pciPassthru0.vendorId", "4310", {}},
      {"vendor bad", DEVICE_CALL(PCIPassthruSetVendorId, "pciPassthru0", "0x10de!"), nullptr,
       kRemoved, {"msg.pciPassthru.invalidVendorId2"}},
      {"device bad", DEVICE_CALL(PCIPassthruSetDeviceId, "pciPassthru0", nullptr), nullptr,
       kRemoved, {"msg.pciPassthru.invalidDeviceId2"}},
      {"system 38", DEVICE_CALL(PCIPassthruSetSystemId, "pciPassthru0", "x0123456789012345678901234567890123456"),
       "pciPassthru0.systemId", "x0123456789012345678901234567890123456", {}},
      {"system 39", DEVICE_CALL(PCIPassthruSetSystemId, "pciPassthru0", "xy0123456789012345678901234567890123456"),
       nullptr, kRemoved, {"msg.pciPassthru.invalidSystemId2"}},
      {"static empty", DEVICE_CALL(PCIPassthruSetAddressType, "pciPassthru0", 1, ""), nullptr,
       kRemoved, {"msg.pciPassthruNic.addressNotPresent"}},
      {"none", DEVICE_CALL(PCIPassthruSetAddressType, "pciPassthru0", 0, nullptr),
       "pciPassthru0.MACAddressType", kRemoved, {}},
      {"none keeps address", DEVICE_CALL(PCIPassthruSetAddressType, "pciPassthru0", 0, nullptr),
       "pciPassthru0.MACAddress", "00:50:56:00:00:01", {}},
      {"generated", DEVICE_CALL(PCIPassthruSetAddressType, "pciPassthru0", 2, "00:50:56:aa:bb:cc"),
       "pciPassthru0.generatedMACAddress", "00:50:56:aa:bb:cc", {}},
      {"group", DEVICE_CALL(PCIPassthruSetDeviceGroup, "pciPassthru1", "deviceGroup1", 3),
       "pciPassthru1.group", "deviceGroup1:3", {}},
      {"no group", DEVICE_CALL(PCIPassthruSetDeviceGroup, "pciPassthru0", "", 3),
       "pciPassthru0.group", kRemoved, {}},
      {"vmiop", DEVICE_CALL(PCIPassthruSetVmiop, "pciPassthru5", "grid_a100-4c"),
       "pciPassthru5.virtualDev", "vmiop", {}},
      {"dvx class", DEVICE_CALL(PCIPassthruSetDVXClass, "pciPassthru5", "npu"),
       "pciPassthru5.virtualDev", "dvx", {}},
      {"dvx option", DEVICE_CALL(PCIPassthruSetDVXConfigOption, "pciPassthru3", "mode", "slow"),
       "pciPassthru3.dvx.config.mode", "slow", {}},
      {"dvx option removed", DEVICE_CALL(PCIPassthruSetDVXConfigOption, "pciPassthru3", "mode",
                                         nullptr),
       "pciPassthru3.dvx.config.mode", kRemoved, {}},
      {"dvx option newline", DEVICE_CALL(PCIPassthruSetDVXConfigOption, "pciPassthru3",
                                         "a\npciPassthru9.present", "TRUE"),
       nullptr, kRemoved, {"msg.zestro.invalidArgument"}},
      {"dvx option equals", DEVICE_CALL(PCIPassthruSetDVXConfigOption, "pciPassthru3", "a=b", "c"),
       nullptr, kRemoved, {"msg.zestro.invalidArgument"}},
      {"dvx purge", DEVICE_CALL(PCIPassthruPurgeDVXConfigOptions, "pciPassthru3"),
       "pciPassthru3.dvx.config.lanes", kRemoved, {}},
      {"dvx purge keeps class", DEVICE_CALL(PCIPassthruPurgeDVXConfigOptions, "pciPassthru3"),
       "pciPassthru3.dvx.deviceClass", "npu", {}},
      {"dvs", DEVICE_CALL(PCIPassthruSetDvsTypeBacking, "pciPassthru0", "sw", "7", "pg", 0),
       "pciPassthru0.dvs.connectionId", kRemoved, {}},
      {"opaque", DEVICE_CALL(PCIPassthruSetOpaqueNetworkBacking, "pciPassthru0", "id1", "nsx"),
       "pciPassthru0.opaqueNetwork.type", "nsx", {}},
      {"mtu", DEVICE_CALL(PCIPassthruSetAllowMTUChange, "pciPassthru0", true),
       "pciPassthru0.allowMTUChange", "TRUE", {}},
      {"custom label", DEVICE_CALL(PCIPassthruSetCustomLabel, "pciPassthru2", "gpu"),
       "pciPassthru2.customLabel", "gpu", {}},
      {"virtual dev", DEVICE_CALL(PCIPassthruSetVirtualDev, "pciPassthru4", 0),
       "pciPassthru4.virtualDev", kRemoved, {}},
      {"slot", DEVICE_CALL(PCIPassthruSetPciSlotNumber, "pciPassthru0", -2), nullptr, kRemoved,
       {kSlotMsg}},
      {"hotplug off", DEVICE_CALL(PCIPassthruSetFPTHotplugEnabled, false),
       "pciPassthru.fptHotplug", kRemoved, {}},
      {"purge", DEVICE_CALL(PCIPassthruPurge, "pciPassthru0"), "pciPassthru0.id", kRemoved, {}},
   };
   // Two pairs of rows make the same call and look at different keys: what address type 0 removes
   // and what it keeps, and what the purge of the options removes and what it keeps.
   RunCases(cases, [this] { OpenPci(); });

   OpenPci();
   Completion done;
   // The text names both the rejected id and the device, so a user can tell which of several
   // devices was meant.
   EXPECT_FALSE(ZestroOffline_PCIPassthruSetId(handle_, Completion::Callback, &done,
                                               "pciPassthru0", "3b:00.0"));
   EXPECT_EQ(Text(done), "PCI passthrough ID '3b:00.0' is invalid for 'pciPassthru0'.");
}

}  // namespace
