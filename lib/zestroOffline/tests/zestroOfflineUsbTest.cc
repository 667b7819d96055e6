/*
 * The USB controllers and devices end to end, through their entry points
 * on fixture VMs, with the free-port search and the hubs it adds.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zestroOffline/tests/deviceTestUtil.h"

namespace {

using devicetest::Completion;
using devicetest::kRemoved;
using devicetest::SetterCase;
using offlineapitest::Text;

const char kMinimal[] = "config.version = \"8\"\nvirtualHW.version = \"10\"\n";
const char kLabelMsg[] = "msg.zestro.invalidDeviceLabel";
const char kSpeedMsg[] = "msg.usb.invalidSpeed";
const char kFoundMsg[] = "msg.usb.findFirstFree";
const char kNoControllerMsg[] = "msg.usb.noController";
const char kDevice[] = "vid:0781 pid:5567 path:1/2/18";

class UsbTest : public devicetest::DeviceTest {
protected:
   void SetUp() override
   {
      DeviceTest::SetUp();
      ZestroOfflineRegisterUsbDevice();
      ZestroOfflineRegisterVUsb();
   }

   /* The search's answer; the file must be unchanged unless hubs are added. */
   std::string Search(int32_t speed, bool preferXhci)
   {
      Completion done;
      EXPECT_FALSE(ZestroOffline_UsbDeviceFindFirstFree(handle_, Completion::Callback, &done,
                                                        speed, preferXhci));
      EXPECT_EQ(done.status, 2u);
      EXPECT_EQ(done.ids.back(), kFoundMsg);
      std::string text = Text(done);
      text = text.substr(text.find("Search results are:"));
      return text.substr(0, text.find('\n'));
   }
};

TEST_F(UsbTest, TheSearchAddsTheHubsOfTheVersion096Layout)
{
   OpenFixture("usbXhciVm.tqx");
   EXPECT_EQ(Search(4, true), "Search results are: 1 usb_xhci:4 3 0");
   EXPECT_EQ(Stored("usb_xhci:1.present"), "TRUE");
   EXPECT_EQ(Stored("usb_xhci:1.deviceType"), "hub");
   EXPECT_EQ(Stored("usb_xhci:1.speed"), "2");
   EXPECT_EQ(Stored("usb_xhci:1.parent"), "-1");
   EXPECT_EQ(Stored("usb_xhci:1.port"), "1");
   EXPECT_EQ(Stored("usb_xhci:3.speed"), "4");
   EXPECT_EQ(Stored("usb_xhci:3.port"), "3");
   EXPECT_EQ(Stored("usb_xhci:4.present"), kRemoved);   /* the answer is not stored */

   /* With the hubs in the file, a second search adds nothing. */
   std::string before = zestrotest::ReadAll(path_);
   EXPECT_EQ(Search(4, true), "Search results are: 1 usb_xhci:4 3 0");
   EXPECT_EQ(zestrotest::ReadAll(path_), before);
   /* Not on the last root port: the index starts after the root ports. */
   EXPECT_EQ(Search(2, true), "Search results are: 1 usb_xhci:4 1 0");
}

/* Inside a batch the hubs are changes of the batch: the file stays as it
 * was until the commit writes them, and a discard drops them. */
TEST_F(UsbTest, InsideABatchTheHubsWaitForTheCommit)
{
   for (uint32_t mode : {ZESTRO_OFFLINE_BATCH_COMMIT, ZESTRO_OFFLINE_BATCH_DISCARD}) {
      SCOPED_TRACE(mode);
      OpenFixture("usbXhciVm.tqx");
      std::string before = zestrotest::ReadAll(path_);
      ASSERT_TRUE(ZestroOffline_BeginBatch(handle_, nullptr, nullptr));
      EXPECT_EQ(Search(4, true), "Search results are: 1 usb_xhci:4 3 0");
      EXPECT_EQ(zestrotest::ReadAll(path_), before);
      ConfigOps *ops = ZestroOfflineGetConfigOps(handle_);
      EXPECT_TRUE(ops->GetBool(ops, false, "usb_xhci:1.present"));
      EXPECT_TRUE(ops->GetBool(ops, false, "usb_xhci:3.present"));

      ASSERT_TRUE(ZestroOffline_EndBatch(handle_, nullptr, nullptr, mode));
      if (mode == ZESTRO_OFFLINE_BATCH_COMMIT) {
         EXPECT_EQ(Stored("usb_xhci:1.deviceType"), "hub");
         EXPECT_EQ(Stored("usb_xhci:1.port"), "1");
         EXPECT_EQ(Stored("usb_xhci:3.speed"), "4");
         EXPECT_EQ(Stored("usb_xhci:3.port"), "3");
         EXPECT_EQ(Stored("usb_xhci:4.present"), kRemoved);
      } else {
         EXPECT_EQ(zestrotest::ReadAll(path_), before);
         EXPECT_FALSE(ops->GetBool(ops, false, "usb_xhci:1.present"));
         EXPECT_FALSE(ops->GetBool(ops, false, "usb_xhci:3.present"));
      }
   }
}

/* Outside a batch the hubs reach the file at once, even when the search
 * then finds no port: both USB 3 root ports are taken, so the two hubs the
 * auto-add puts on the USB 2 root ports offer no port of speed 32. */
TEST_F(UsbTest, OutsideABatchTheHubsStayWhenNoPortIsFound)
{
   OpenText(std::string(kMinimal) +
            "usb.present = \"FALSE\"\nusb_xhci.present = \"TRUE\"\n"
            "usb_xhci:0.present = \"TRUE\"\nusb_xhci:0.parent = \"-1\"\n"
            "usb_xhci:0.port = \"0\"\n"
            "usb_xhci:2.present = \"TRUE\"\nusb_xhci:2.parent = \"-1\"\n"
            "usb_xhci:2.port = \"2\"\n");
   EXPECT_EQ(Search(32, true), "Search results are: 0 not found -2 -1");
   EXPECT_EQ(Stored("usb_xhci:1.deviceType"), "hub");
   EXPECT_EQ(Stored("usb_xhci:1.speed"), "2");
   EXPECT_EQ(Stored("usb_xhci:1.port"), "1");
   EXPECT_EQ(Stored("usb_xhci:3.deviceType"), "hub");
   EXPECT_EQ(Stored("usb_xhci:3.speed"), "4");
   EXPECT_EQ(Stored("usb_xhci:3.port"), "3");
}

TEST_F(UsbTest, WithoutAutoAddOrControllersTheSearchWritesNothing)
{
   struct Case {
      const char *text;
      int32_t speed;
      const char *answer;
      size_t messages;
   } cases[] = {
      {"usb_xhci.present = \"TRUE\"\nusb.virtualHubAuto = \"FALSE\"\n", 4,
       "Search results are: 1 usb_xhci:1 -1 1", 1},
      {"usb.present = \"FALSE\"\n", 4, "Search results are: 0 not found -2 -1", 1},
      {"usb_xhci.present = \"TRUE\"\nusb.virtualHubAuto = \"FALSE\"\n", 3,
       "Search results are: 1 usb_xhci:1 -1 1", 2},
      {"usb.present = \"TRUE\"\nusb.virtualHubAuto = \"FALSE\"\n", 2,
       "Search results are: 1 usb:0 -1 0", 1},
   };
   for (const Case &c : cases) {
      OpenText(std::string(kMinimal) + c.text);
      std::string before = zestrotest::ReadAll(path_);
      Completion done;
      ZestroOffline_UsbDeviceFindFirstFree(handle_, Completion::Callback, &done, c.speed, true);
      EXPECT_EQ(done.ids.size(), c.messages) << c.text;
      EXPECT_EQ(Search(c.speed, true), c.answer) << c.text;
      EXPECT_EQ(zestrotest::ReadAll(path_), before) << c.text;
   }
}

TEST_F(UsbTest, AConfigurationOutsideTheModelIsRefused)
{
   /* Each of these would place a device outside its hub. */
   const char *cases[] = {
      "usb_xhci:0.present = \"TRUE\"\nusb_xhci:0.parent = \"-1\"\n",
      "usb_xhci:0.present = \"TRUE\"\nusb_xhci:0.parent = \"-1\"\nusb_xhci:0.port = \"4\"\n",
      "usb_xhci:0.present = \"TRUE\"\nusb_xhci:0.parent = \"-1\"\nusb_xhci:0.port = \"-7\"\n",
      "usb_xhci:0.present = \"TRUE\"\nusb_xhci:0.parent = \"-1\"\nusb_xhci:0.port = \"1\"\n"
      "usb_xhci:0.deviceType = \"hub\"\nusb_xhci:0.speed = \"1\"\n",
      "usb_xhci:0.present = \"TRUE\"\nusb_xhci:0.parent = \"-1\"\nusb_xhci:0.port = \"1\"\n"
      "usb_xhci:0.deviceType = \"hub\"\nusb_xhci:0.speed = \"4\"\n"
      "usb_xhci:1.present = \"TRUE\"\nusb_xhci:1.parent = \"0\"\nusb_xhci:1.port = \"7\"\n",
      "usb_xhci:1.present = \"TRUE\"\nusb_xhci:1.parent = \"9\"\nusb_xhci:1.port = \"0\"\n",
   };
   for (const char *text : cases) {
      OpenText(std::string(kMinimal) + "usb.present = \"FALSE\"\nusb_xhci.present = \"TRUE\"\n" +
               text);
      std::string before = zestrotest::ReadAll(path_);
      EXPECT_EQ(Search(4, true), "Search results are: 0 not found -2 -1") << text;
      EXPECT_EQ(zestrotest::ReadAll(path_), before) << text;
   }
}

TEST_F(UsbTest, DeviceQuery)
{
   OpenFixture("usbDevicesVm.tqx");
   UsbDeviceFieldsShared *f = Query(ZestroOffline_QueryUsbDevice);
   ASSERT_NE(f, nullptr) << done_.text;
   ASSERT_EQ(f->perDeviceCount, 2u);
   EXPECT_STREQ(f->perDevice[0].label, "usb:0");
   EXPECT_EQ(f->perDevice[0].backingType, 9);
   EXPECT_EQ(f->perDevice[0].backingInfo, nullptr);
   EXPECT_EQ(f->perDevice[0].busSpeed, -1);
   EXPECT_STREQ(f->perDevice[1].label, "usb_xhci:2");
   EXPECT_EQ(f->perDevice[1].backingType, 13);
   EXPECT_STREQ(f->perDevice[1].backingInfo, "cam0");
   EXPECT_EQ(f->perDevice[1].busSpeed, 4);
   EXPECT_EQ(f->perDevice[1].port, 1);
   ZestroFields_Free(f);
   OpenText(kMinimal);
   f = Query(ZestroOffline_QueryUsbDevice);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->perDeviceCount, 0u);
   ZestroFields_Free(f);
}

TEST_F(UsbTest, DeviceSetters)
{
   const std::vector<SetterCase> cases = {
      {"present", DEVICE_CALL(UsbDeviceSetPresent, "usb:1", true), "usb:1.present", "TRUE", {}},
      {"index 128", DEVICE_CALL(UsbDeviceSetPresent, "usb:128", true), nullptr, kRemoved,
       {kLabelMsg}},
      {"trailing", DEVICE_CALL(UsbDeviceSetPresent, "usb:1\nx", true), nullptr, kRemoved,
       {kLabelMsg}},
      {"ehci", DEVICE_CALL(UsbDeviceSetPresent, "ehci:3", true), "ehci:3.present", "TRUE", {}},
      {"speed 3", DEVICE_CALL(UsbDeviceSetBusSpeed, "usb:0", 3), nullptr, kRemoved, {kSpeedMsg}},
      {"speed 64", DEVICE_CALL(UsbDeviceSetBusSpeed, "usb:0", 64), nullptr, kRemoved, {kSpeedMsg}},
      {"speed -1", DEVICE_CALL(UsbDeviceSetBusSpeed, "usb:0", -1), nullptr, kRemoved, {kSpeedMsg}},
      {"speed 32", DEVICE_CALL(UsbDeviceSetBusSpeed, "usb:0", 32), "usb:0.speed", "32", {}},
      {"storage hub", DEVICE_CALL(UsbDeviceSetStorageBackingInfo, "usb:0", 2, "a.tqdk", false),
       nullptr, kRemoved, {"msg.zestro.invalidBackingType"}},
      {"storage disk", DEVICE_CALL(UsbDeviceSetStorageBackingInfo, "usb:0", 6, "a.tqdk", true),
       "usb:0.fileName", "a.tqdk", {}},
      {"video not video", DEVICE_CALL(UsbDeviceSetVideoBackingInfo, "usb:0", 5, "cam"), nullptr,
       kRemoved, {"msg.zestro.invalidBackingType"}},
      {"video", DEVICE_CALL(UsbDeviceSetVideoBackingInfo, "usb:0", 13, "cam"), "usb:0.deviceType",
       "video", {}},
      {"generic hub", DEVICE_CALL(UsbDeviceSetGenericBackingInfo, "usb:0", 2), "usb:0.deviceType",
       "hub", {}},
      {"generic wordless", DEVICE_CALL(UsbDeviceSetGenericBackingInfo, "usb:0", 4),
       "usb:0.deviceType", kRemoved, {}},
      {"port", DEVICE_CALL(UsbDeviceSetPortInfo, "usb:0", -1, -1), "usb:0.parent", "-1", {}},
      {"port removed", DEVICE_CALL(UsbDeviceSetPortInfo, "usb:0", -1, -1), "usb:0.port", kRemoved,
       {}},
      {"purge", DEVICE_CALL(UsbDevicePurge, "usb:0"), "usb:0.deviceType", kRemoved, {}},
   };
   RunCases(cases, [this] { OpenFixture("usbDevicesVm.tqx"); });

   OpenFixture("usbDevicesVm.tqx");
   Completion done;
   EXPECT_FALSE(ZestroOffline_UsbDeviceSetStorageBackingInfo(handle_, Completion::Callback, &done,
                                                             "usb:0", 2, "a", false));
   EXPECT_EQ(Text(done), "Backing type of 2 is invalid for 'usb:0'.");
}

TEST_F(UsbTest, ControllerQuery)
{
   OpenFixture("usbDevicesVm.tqx");
   VUsbFieldsShared *f = Query(ZestroOffline_QueryVUsb);
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(f->perUSBCount, 3u);
   EXPECT_STREQ(f->perUSB[0].label, "usb");
   EXPECT_EQ(f->perUSB[0].hcdType, 0);
   EXPECT_TRUE(f->perUSB[0].pciSlot);   /* hardware version 10 has the option */
   EXPECT_STREQ(f->perUSB[1].label, "ehci");
   EXPECT_EQ(f->perUSB[1].hcdType, 1);
   EXPECT_STREQ(f->perUSB[2].label, "usb_xhci");
   EXPECT_EQ(f->perUSB[2].pciSlotNumber, 192);
   EXPECT_TRUE(f->hidAllowed);
   EXPECT_TRUE(f->autoConnectEnabled);
   EXPECT_EQ(f->pluginAction, 3);
   EXPECT_EQ(f->perDeviceCount, 0u);
   ZestroFields_Free(f);

   OpenText(std::string(kMinimal) + "usb.present = \"FALSE\"\nusb.generic.allowHID = \"TRUE\"\n");
   f = Query(ZestroOffline_QueryVUsb);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->perUSBCount, 0u);
   EXPECT_FALSE(f->hidAllowed);
   EXPECT_FALSE(f->autoConnectEnabled);
   EXPECT_EQ(f->pluginAction, 0);
   ZestroFields_Free(f);
}

TEST_F(UsbTest, ControllerSetters)
{
   const std::vector<SetterCase> withControllers = {
      {"hid", DEVICE_CALL(VUsbAllowHID, false), "usb.generic.allowHID", kRemoved, {}},
      {"analyzer", DEVICE_CALL(VUsbEnableAnalyzer, true), "usb.analyzer.enable", "TRUE", {}},
      {"autoconnect", DEVICE_CALL(VUsbEnableAutoConnect, false), "usb.generic.autoconnect",
       "FALSE", {}},
      {"ask", DEVICE_CALL(VUsbSetPluginAction, 1), "usb.generic.pluginAction", kRemoved, {}},
      {"host", DEVICE_CALL(VUsbSetPluginAction, 2), "usb.generic.pluginAction", "host", {}},
      {"none", DEVICE_CALL(VUsbSetPluginAction, 0), nullptr, kRemoved,
       {"msg.usb.invalidPluginAction"}},
      {"xhci absent", DEVICE_CALL(VUsbSetPresent, "usb_xhci", false), "usb_xhci.present",
       kRemoved, {}},
      {"bad label", DEVICE_CALL(VUsbSetPresent, "xhci", false), nullptr, kRemoved, {kLabelMsg}},
      {"uhci off keeps usb", DEVICE_CALL(VUsbSetPresent, "usb", false), "usb.present", "TRUE",
       {}},
      {"uhci off stored", DEVICE_CALL(VUsbSetPresent, "usb", false), "usb.uhci.present", "FALSE",
       {}},
      {"ehci off", DEVICE_CALL(VUsbSetPresent, "ehci", false), "ehci.present", kRemoved, {}},
      {"slot", DEVICE_CALL(VUsbSetPciSlotNumber, "ehci", 34), "ehci.pciSlotNumber", "34", {}},
      {"slot -2", DEVICE_CALL(VUsbSetPciSlotNumber, "ehci", -2), nullptr, kRemoved,
       {"msg.zestro.invalidPciSlot"}},
      {"numa", DEVICE_CALL(VUsbSetNumaNode, "usb_xhci", 1), "usb_xhci.pxm", "1", {}},
      {"add sticky", DEVICE_CALL(VUsbAddDevice, "usb_xhci", kDevice, true),
       "usb_xhci.autoConnect.device0", kRemoved, {}},
      {"add not sticky", DEVICE_CALL(VUsbAddDevice, "usb_xhci", kDevice, false),
       "usb_xhci.autoConnect.device0", kRemoved, {}},
      {"add bad text", DEVICE_CALL(VUsbAddDevice, "", "garbage", true), nullptr, kRemoved,
       {"msg.usb.invalidDeviceString"}},
      {"add bad controller", DEVICE_CALL(VUsbAddDevice, "usb3", kDevice, true), nullptr, kRemoved,
       {kLabelMsg}},
   };
   for (const SetterCase &c : withControllers) {
      std::vector<SetterCase> one = {c};
      if (std::string(c.name) == "add sticky") {
         OpenFixture("usbDevicesVm.tqx");
         Completion done;
         ASSERT_TRUE(c.call(handle_, &done)) << done.text;
         EXPECT_TRUE(Stored("usb_xhci.autoConnect.device0").has_value());
         continue;
      }
      RunCases(one, [this] { OpenFixture("usbDevicesVm.tqx"); });
   }
   const std::vector<SetterCase> withoutControllers = {
      {"analyzer off", DEVICE_CALL(VUsbEnableAnalyzer, false), "usb.analyzer.enable", kRemoved,
       {}},
      {"analyzer on", DEVICE_CALL(VUsbEnableAnalyzer, true), nullptr, kRemoved, {kNoControllerMsg}},
      {"plugin", DEVICE_CALL(VUsbSetPluginAction, 0), nullptr, kRemoved, {kNoControllerMsg}},
   };
   RunCases(withoutControllers,
            [this] { OpenText(std::string(kMinimal) + "usb.present = \"FALSE\"\n"); });
}

TEST_F(UsbTest, AutomaticConnectionsAreListedAndRemoved)
{
   OpenFixture("usbDevicesVm.tqx");
   Completion done;
   ASSERT_TRUE(ZestroOffline_VUsbAddDevice(handle_, Completion::Callback, &done, "", kDevice,
                                           true));
   VUsbFieldsShared *f = Query(ZestroOffline_QueryVUsb);
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(f->perDeviceCount, 1u);
   EXPECT_NE(f->perDevice[0].description, nullptr);
   EXPECT_NE(f->perDevice[0].uniqueDescription, nullptr);
   EXPECT_EQ(f->perDevice[0].state, 0);
   ZestroFields_Free(f);
   ASSERT_TRUE(ZestroOffline_VUsbRemoveDevice(handle_, Completion::Callback, &done, kDevice,
                                              true));
   EXPECT_EQ(Stored("usb_xhci.autoConnect.device0"), kRemoved);

   /* Sixty-four entries are the limit. */
   std::string text = std::string(kMinimal) + "usb.present = \"TRUE\"\n";
   for (int n = 0; n < 64; n++) {
      text += "usb.autoConnect.device" + std::to_string(n) + " = \"" + kDevice + "\"\n";
   }
   OpenText(text);
   std::string before = zestrotest::ReadAll(path_);
   EXPECT_FALSE(ZestroOffline_VUsbAddDevice(handle_, Completion::Callback, &done, "usb", kDevice,
                                            true));
   EXPECT_EQ(done.ids, std::vector<std::string>{"msg.usb.tooManyPersistentDevices"});
   EXPECT_EQ(zestrotest::ReadAll(path_), before);
}

}  // namespace
