/*
 * Sound, floppy, IDE, precision clock and device groups end to end,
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

const char kLabelMsg[] = "msg.zestro.invalidDeviceLabel";
const char kPathMsg[] = "msg.zestro.invalidBackingPath";

// Each test opens a VM through one of the two helpers, calls the entry points on handle_, and
// checks either a queried struct or the key stored in the VM's configuration. A query result
// belongs to the test until ZestroFields_Free, so its strings and arrays are compared before that
// call.
class LegacyDevicesTest : public devicetest::DeviceTest {
protected:
   void SetUp() override
   {
      // The base fixture is set up before any of the five groups is registered. A test that calls
      // a further group needs its registration added here too.
      DeviceTest::SetUp();
      ZestroOfflineRegisterAudio();
      ZestroOfflineRegisterFloppy();
      ZestroOfflineRegisterIDE();
      ZestroOfflineRegisterPrecisionClock();
      ZestroOfflineRegisterDeviceGroup();
   }

   // Tests that use this depend on the values the first test spells out: floppy0 and floppy1
   // present, three of the four IDE ports taken, one clock and deviceGroup1. A change to the
   // fixture file has to be carried through the setter, move and search tests as well.
   void OpenDevices() { OpenFixture("legacyDevicesVm.tqx"); }
   void OpenMinimal() { OpenText(kMinimal); }
};

// The numbers are the object model's enumerations of the configuration's words, and the setter
// tests show the pairs: audio emulation 2 is stored as "hdaudio" and 1 as "sb16", while floppy
// backing 1 is stored as "file".
TEST_F(LegacyDevicesTest, QueriesReportThePresentDevices)
{
   OpenDevices();
   AudioFieldsShared *a = Query(ZestroOffline_QueryAudio);
   // The fatal form ends the test on a null result, which the lines below would otherwise
   // dereference; the completion text then shows why the query failed.
   ASSERT_NE(a, nullptr) << done_.text;
   EXPECT_TRUE(a->present);
   EXPECT_EQ(a->emulation, 2);
   EXPECT_STREQ(a->hostDevice, "-1");
   EXPECT_TRUE(a->autoDetect);   /* "-1" is automatic detection */
   EXPECT_FALSE(a->startConnected);
   EXPECT_TRUE(a->allowGuestControl);
   EXPECT_EQ(a->pciSlotNumber, 33);
   EXPECT_EQ(a->numaNode, 1);
   EXPECT_EQ(a->connectionStatus, 2);
   ZestroFields_Free(a);

   FloppyFieldsShared *f = Query(ZestroOffline_QueryFloppy);
   ASSERT_NE(f, nullptr);
   EXPECT_TRUE(f->syncMode);
   EXPECT_TRUE(f->asyncTimeoutReal);
   EXPECT_EQ(f->asyncTimeout, 250);
   // Fatal because the entries are indexed next: with fewer than two devices, perDevice[1] would
   // be read past the end.
   ASSERT_EQ(f->perDeviceCount, 2u);
   EXPECT_STREQ(f->perDevice[0].label, "floppy0");
   EXPECT_EQ(f->perDevice[0].backingType, 1);
   EXPECT_STREQ(f->perDevice[0].backingPathName, "boot.flp");
   EXPECT_TRUE(f->perDevice[0].readOnly);
   EXPECT_STREQ(f->perDevice[1].label, "floppy1");
   EXPECT_EQ(f->perDevice[1].backingType, 0);
   EXPECT_STREQ(f->perDevice[1].backingPathName, "/dev/fd1");
   EXPECT_TRUE(f->perDevice[1].clientDevice);
   EXPECT_TRUE(f->perDevice[1].startConnected);
   EXPECT_EQ(f->perDevice[1].connectionStatus, 2);
   ZestroFields_Free(f);

   IDEFieldsShared *ide = Query(ZestroOffline_QueryIDE);
   ASSERT_NE(ide, nullptr);
   // IDE lists every port, two adapters with two units each, whether or not something is attached.
   // Index i is therefore unit i % 2 of adapter i / 2, so i = 2 is ide1:0. The floppy list, in
   // contrast, leaves out absent drives.
   ASSERT_EQ(ide->perPortCount, 4u);
   const char *labels[] = {"ide0:0", "ide0:1", "ide1:0", "ide1:1"};
   const bool present[] = {true, true, true, false};
   // Independent of presence: ide1:0 is present with DMA off, while the absent ide1:1 still
   // reports DMA on, which is the default.
   const bool dma[] = {true, true, false, true};
   for (int i = 0; i < 4; i++) {
      EXPECT_STREQ(ide->perPort[i].label, labels[i]);
      EXPECT_EQ(ide->perPort[i].present, present[i]) << i;
      EXPECT_EQ(ide->perPort[i].dmaCapable, dma[i]) << i;
   }
   ZestroFields_Free(ide);

   PrecisionClockFieldsShared *c = Query(ZestroOffline_QueryPrecisionClock);
   ASSERT_NE(c, nullptr);
   ASSERT_EQ(c->perDeviceCount, 1u);
   EXPECT_STREQ(c->perDevice[0].label, "precisionclock0");
   EXPECT_EQ(c->perDevice[0].refClock, 0);
   // Differs from the two values the setter test uses, where 1 is stored as "ntp" and 0 removes
   // the key.
   EXPECT_EQ(c->perDevice[0].refClockProtocol, 2);
   ZestroFields_Free(c);

   DeviceGroupFieldsShared *g = Query(ZestroOffline_QueryDeviceGroup);
   ASSERT_NE(g, nullptr);
   ASSERT_EQ(g->perDeviceGroupCount, 1u);
   // The list holds just the present group, so the position is not the group's number:
   // deviceGroup1 sits at index 0. Callers have to go by the label.
   EXPECT_STREQ(g->perDeviceGroup[0].label, "deviceGroup1");
   EXPECT_TRUE(g->perDeviceGroup[0].present);
   EXPECT_EQ(g->perDeviceGroup[0].type, 1);
   EXPECT_STREQ(g->perDeviceGroup[0].name, "nvidia");
   ZestroFields_Free(g);
}

// These defaults are the counterpart of the setter tests, where storing a default value removes
// the key instead of writing it. If a default changes here, the matching kRemoved expectations
// there change with it.
TEST_F(LegacyDevicesTest, QueriesOfAMinimalVmGiveTheDefaults)
{
   OpenMinimal();
   AudioFieldsShared *a = Query(ZestroOffline_QueryAudio);
   ASSERT_NE(a, nullptr);
   EXPECT_FALSE(a->present);
   EXPECT_FALSE(a->autoDetect);
   // -1 stands for a slot or node that is not set. AudioSetPciSlotNumber accepts the same -1 and
   // removes the key, so a queried value can be passed back.
   EXPECT_EQ(a->pciSlotNumber, -1);
   EXPECT_EQ(a->numaNode, -1);
   EXPECT_STREQ(a->hostDevice, "/dev/dsp");
   ZestroFields_Free(a);

   FloppyFieldsShared *f = Query(ZestroOffline_QueryFloppy);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->asyncTimeout, 100);
   ASSERT_EQ(f->perDeviceCount, 1u);   /* floppy0 is present by default */
   EXPECT_STREQ(f->perDevice[0].label, "floppy0");
   // The default path follows the drive's own number. That is why the setter test sees the key
   // removed when floppy1 is given "/dev/fd1".
   EXPECT_STREQ(f->perDevice[0].backingPathName, "/dev/fd0");
   ZestroFields_Free(f);

   IDEFieldsShared *ide = Query(ZestroOffline_QueryIDE);
   ASSERT_NE(ide, nullptr);
   ASSERT_EQ(ide->perPortCount, 4u);
   for (int i = 0; i < 4; i++) {
      EXPECT_FALSE(ide->perPort[i].present);
      EXPECT_TRUE(ide->perPort[i].dmaCapable);
   }
   ZestroFields_Free(ide);

   PrecisionClockFieldsShared *c = Query(ZestroOffline_QueryPrecisionClock);
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(c->perDeviceCount, 0u);
   ZestroFields_Free(c);
   DeviceGroupFieldsShared *g = Query(ZestroOffline_QueryDeviceGroup);
   ASSERT_NE(g, nullptr);
   EXPECT_EQ(g->perDeviceGroupCount, 0u);
   ZestroFields_Free(g);
}

TEST_F(LegacyDevicesTest, AudioEmulationFollowsTheHardwareVersion)
{
   /* Without the key, es1371 where the version has it, else sb16 with its
    * own host device key. */
   OpenText(std::string(kMinimal) + "sound.device = \"/dev/dsp2\"\n");
   AudioFieldsShared *a = Query(ZestroOffline_QueryAudio);
   ASSERT_NE(a, nullptr);
   // Taken from the answer and not fixed in advance, so the test holds whichever emulation
   // kMinimal's hardware version leads to. With es1371 the stored sound.device is ignored and
   // "/dev/dsp" comes back; with sb16 "/dev/dsp2" does.
   bool es1371 = a->emulation == 0;
   EXPECT_STREQ(a->hostDevice, es1371 ? "/dev/dsp" : "/dev/dsp2");
   ZestroFields_Free(a);
   // Naming the emulation takes the hardware version out of play, so the sb16 branch and its
   // sound.device key are exercised on every run.
   OpenText(std::string(kMinimal) + "sound.virtualDev = \"sb16\"\nsound.device = \"/dev/dsp2\"\n");
   a = Query(ZestroOffline_QueryAudio);
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(a->emulation, 1);
   EXPECT_STREQ(a->hostDevice, "/dev/dsp2");
   ZestroFields_Free(a);
}

TEST_F(LegacyDevicesTest, AudioSetters)
{
   // Each row gives a name, the call, the key to look at, its expected value and the expected
   // message ids. A refused call has a null key and lists its ids. The value is kRemoved where the
   // setting equals the default: allowing guest control removes the key, forbidding it writes
   // "FALSE". The limits are probed from both sides, as slot -1 is accepted and -2 refused. The
   // backing rows show that the emulation picks the key, sound.device for sb16 and sound.fileName
   // for hdaudio.
   const std::vector<SetterCase> cases = {
      {"present", DEVICE_CALL(AudioSetPresent, true), "sound.present", "TRUE", {}},
      {"guest control off", DEVICE_CALL(AudioSetAllowGuestControl, false),
       "sound.allowGuestConnectionControl", "FALSE", {}},
      {"guest control on", DEVICE_CALL(AudioSetAllowGuestControl, true),
       "sound.allowGuestConnectionControl", kRemoved, {}},
      {"start connected", DEVICE_CALL(AudioSetStartConnected, true), "sound.startConnected",
       kRemoved, {}},
      {"aec", DEVICE_CALL(AudioSetEchoCancellation, true), "sound.enableAEC", "TRUE", {}},
      {"slot -1", DEVICE_CALL(AudioSetPciSlotNumber, -1), "sound.pciSlotNumber", kRemoved, {}},
      {"slot -2", DEVICE_CALL(AudioSetPciSlotNumber, -2), nullptr, kRemoved,
       {"msg.zestro.invalidPciSlot"}},
      {"numa 2", DEVICE_CALL(AudioSetNumaNode, 2), "sound.pxm", "2", {}},
      {"numa -2", DEVICE_CALL(AudioSetNumaNode, -2), nullptr, kRemoved,
       {"msg.zestro.invalidNumaNode"}},
      {"purge", DEVICE_CALL(AudioPurge), "sound.present", kRemoved, {}},
      {"empty backing", DEVICE_CALL(AudioSetBackingInfo, "", 2), nullptr, kRemoved, {kPathMsg}},
      {"sb16 default device", DEVICE_CALL(AudioSetBackingInfo, "/dev/dsp", 1), "sound.device",
       kRemoved, {}},
      {"hdaudio device", DEVICE_CALL(AudioSetBackingInfo, "/dev/snd0", 2), "sound.fileName",
       "/dev/snd0", {}},
   };
   // The opener is passed as a function so that RunCases can open the fixture itself; the expected
   // values hold for calls made on that VM.
   RunCases(cases, [this] { OpenDevices(); });
}

TEST_F(LegacyDevicesTest, AudioAutomaticBackingReadsBack)
{
   OpenMinimal();
   Completion done;
   // A null path asks for automatic detection, unlike the empty string, which AudioSetters expects
   // to be refused as an invalid path. The choice is stored twice, as the autoDetect flag and as
   // the file name "-1".
   ASSERT_TRUE(ZestroOffline_AudioSetBackingInfo(handle_, Completion::Callback, &done, nullptr,
                                                 2));
   EXPECT_EQ(Stored("sound.autoDetect"), "TRUE");
   EXPECT_EQ(Stored("sound.virtualDev"), "hdaudio");
   EXPECT_EQ(Stored("sound.fileName"), "-1");
   AudioFieldsShared *a = Query(ZestroOffline_QueryAudio);
   ASSERT_NE(a, nullptr);
   EXPECT_TRUE(a->autoDetect);
   EXPECT_STREQ(a->hostDevice, "-1");
   ZestroFields_Free(a);

   // Going from hdaudio to sb16 must clear what the first call stored, or the old "-1" and the
   // autoDetect flag would outlive the switch. sound.device stays out as well, because "/dev/dsp"
   // is its default, and the query below fills it in again.
   ASSERT_TRUE(ZestroOffline_AudioSetBackingInfo(handle_, Completion::Callback, &done,
                                                 "/dev/dsp", 1));
   EXPECT_EQ(Stored("sound.autoDetect"), kRemoved);
   EXPECT_EQ(Stored("sound.fileName"), kRemoved);
   EXPECT_EQ(Stored("sound.device"), kRemoved);
   a = Query(ZestroOffline_QueryAudio);
   ASSERT_NE(a, nullptr);
   EXPECT_STREQ(a->hostDevice, "/dev/dsp");
   ZestroFields_Free(a);
}

TEST_F(LegacyDevicesTest, FloppySetters)
{
   // Whether a value is written depends on the drive's default: floppy0 is present by default, so
   // true removes its key, while floppy2 needs an explicit "TRUE". Labels must match as a whole,
   // hence the rows with a trailing newline, a trailing "=x" and a leading zero.
   // FloppySetBackingInfo goes on after a bad label and reports the path too, label first. Its
   // last argument is refused for a file, but with a device and a null path it turns on
   // autodetect.
   const std::vector<SetterCase> cases = {
      {"floppy0 present", DEVICE_CALL(FloppySetPresent, "floppy0", true), "floppy0.present",
       kRemoved, {}},
      {"floppy0 absent", DEVICE_CALL(FloppySetPresent, "floppy0", false), "floppy0.present",
       "FALSE", {}},
      {"floppy2 present", DEVICE_CALL(FloppySetPresent, "floppy2", true), "floppy2.present",
       "TRUE", {}},
      {"floppy4", DEVICE_CALL(FloppySetPresent, "floppy4", true), nullptr, kRemoved, {kLabelMsg}},
      {"trailing text", DEVICE_CALL(FloppySetReadOnly, "floppy1\nx", true), nullptr, kRemoved,
       {kLabelMsg}},
      {"trailing equals", DEVICE_CALL(FloppySetReadOnly, "floppy1=x", true), nullptr, kRemoved,
       {kLabelMsg}},
      {"leading zero", DEVICE_CALL(FloppySetReadOnly, "floppy01", true), nullptr, kRemoved,
       {kLabelMsg}},
      {"no label", DEVICE_CALL(FloppySetReadOnly, nullptr, true), nullptr, kRemoved,
       {kLabelMsg}},
      {"read only", DEVICE_CALL(FloppySetReadOnly, "floppy1", true), "floppy1.readonly", "TRUE",
       {}},
      {"track cache", DEVICE_CALL(FloppySetTrackCache, "floppy1", true), "floppy1.trackCache",
       "TRUE", {}},
      {"start connected", DEVICE_CALL(FloppySetStartConnected, "floppy1", false),
       "floppy1.startConnected", "FALSE", {}},
      {"guest control", DEVICE_CALL(FloppySetAllowGuestControl, "floppy1", true),
       "floppy1.allowGuestConnectionControl", kRemoved, {}},
      {"sync", DEVICE_CALL(FloppySetSyncMode, false), "floppy.synchronous", kRemoved, {}},
      {"timeout real", DEVICE_CALL(FloppySetAsyncTimeoutReal, false), "floppy.asyncTimeoutReal",
       "FALSE", {}},
      {"timeout 0", DEVICE_CALL(FloppySetAsyncTimeout, 0), nullptr, kRemoved,
       {"msg.floppy.invalidTimeout"}},
      {"timeout 100", DEVICE_CALL(FloppySetAsyncTimeout, 100), "floppy.asyncTimeout", kRemoved,
       {}},
      {"purge", DEVICE_CALL(FloppyPurge, "floppy1"), "floppy1.present", kRemoved, {}},
      {"file as client", DEVICE_CALL(FloppySetBackingInfo, "floppy0", 1, "a.flp", true), nullptr,
       kRemoved, {"msg.floppy.invalidClientDevice"}},
      {"file without path", DEVICE_CALL(FloppySetBackingInfo, "floppy0", 1, nullptr, false),
       nullptr, kRemoved, {kPathMsg}},
      {"bad label and path", DEVICE_CALL(FloppySetBackingInfo, "floppy9", 0, "", false), nullptr,
       kRemoved, {kLabelMsg, kPathMsg}},
      {"device default", DEVICE_CALL(FloppySetBackingInfo, "floppy1", 0, "/dev/fd1", false),
       "floppy1.fileName", kRemoved, {}},
      {"file", DEVICE_CALL(FloppySetBackingInfo, "floppy1", 1, "b.flp", false), "floppy1.fileType",
       "file", {}},
      {"auto device", DEVICE_CALL(FloppySetBackingInfo, "floppy1", 0, nullptr, true),
       "floppy1.autodetect", "TRUE", {}},
   };
   RunCases(cases, [this] { OpenDevices(); });
}

// A move needs a present source and a free destination, with floppy0 as the one destination that
// may be taken.
TEST_F(LegacyDevicesTest, FloppyMoveDevice)
{
   struct Case {
      const char *from, *to;
      // Expected message ids in the order they are reported; empty means the move succeeds. Moving
      // floppy2 to floppy1 lists two, since the source is absent and the destination is taken, and
      // the first finding does not stop the second check.
      std::vector<std::string> ids;
   } cases[] = {
      {"floppy1", "floppy2", {}},
      {"floppy1", "floppy0", {}},   /* floppy0 may be overwritten */
      {"floppy0", "floppy1", {"msg.zestro.alreadyExists"}},
      {"floppy2", "floppy1", {"msg.zestro.doesNotExist", "msg.zestro.alreadyExists"}},
      {"floppy7", "floppy2", {kLabelMsg}},
   };
   for (const Case &c : cases) {
      // Reopened for each case, because a successful move changes the VM: after floppy1 has gone
      // to floppy2, the next case would find no floppy1 to move.
      OpenDevices();
      std::string before = zestrotest::ReadAll(path_);
      Completion done;
      bool ok = ZestroOffline_FloppyMoveDevice(handle_, Completion::Callback, &done, c.from, c.to);
      EXPECT_EQ(done.ids, c.ids) << c.from << c.to;
      if (!c.ids.empty()) {
         EXPECT_FALSE(ok);
         // Comparing the whole file catches a half-done move, such as source keys already dropped
         // when the destination is refused.
         EXPECT_EQ(zestrotest::ReadAll(path_), before);
         continue;
      }
      ASSERT_TRUE(ok);
      std::string to = c.to;
      // The fixture's floppy1 is a client device, so this flag shows that the settings travelled
      // to the new label; the check on c.from below shows that they were not merely copied.
      EXPECT_EQ(Stored(to + ".clientDevice"), "TRUE");
      // Presence is stored relative to the destination's default: floppy2 gets "TRUE", while
      // floppy0 is present without a key.
      EXPECT_EQ(Stored(to + ".present"), to == "floppy0" ? kRemoved : std::optional<std::string>("TRUE"));
      EXPECT_EQ(Stored(std::string(c.from) + ".clientDevice"), kRemoved);
      // Overwriting floppy0 must also drop its old "boot.flp", or the moved drive would come up
      // with the previous image. A move to floppy2 leaves floppy0's file name alone.
      EXPECT_EQ(Stored("floppy0.fileName"), to == "floppy0" ? kRemoved : std::optional<std::string>("boot.flp"));
   }
}

TEST_F(LegacyDevicesTest, IdeSettersAndSearch)
{
   // Port calls take "ideN:M" with unit 0 or 1 and nothing after it, so ide0:2 and ide0:0 with a
   // newline are refused. IDEFindFirstFree takes the adapter alone and refuses ide0:0. Its answer
   // arrives as a message, which is why a successful search has an id in its row.
   const std::vector<SetterCase> cases = {
      {"dma off", DEVICE_CALL(IDESetDmaCapable, "ide1:1", false), "ide1:1.dmaCapable", "FALSE",
       {}},
      {"dma on", DEVICE_CALL(IDESetDmaCapable, "ide1:0", true), "ide1:0.dmaCapable", kRemoved,
       {}},
      {"dma unit 2", DEVICE_CALL(IDESetDmaCapable, "ide0:2", false), nullptr, kRemoved,
       {kLabelMsg}},
      {"dma scsi", DEVICE_CALL(IDESetDmaCapable, "scsi0:0", false), nullptr, kRemoved,
       {kLabelMsg}},
      {"dma trailing", DEVICE_CALL(IDESetDmaCapable, "ide0:0\n", false), nullptr, kRemoved,
       {kLabelMsg}},
      {"child present", DEVICE_CALL(IDEIsChildPresent, "ide0:1"), nullptr, kRemoved, {}},
      {"child absent", DEVICE_CALL(IDEIsChildPresent, "ide1:1"), nullptr, kRemoved,
       {"msg.zestro.doesNotExist"}},
      {"child not ide", DEVICE_CALL(IDEIsChildPresent, "sata0:1"), nullptr, kRemoved,
       {kLabelMsg}},
      {"search ide1", DEVICE_CALL(IDEFindFirstFree, "ide1"), nullptr, kRemoved,
       {"msg.zestro.findFirstFree"}},
      {"search ide0:0", DEVICE_CALL(IDEFindFirstFree, "ide0:0"), nullptr, kRemoved, {kLabelMsg}},
   };
   RunCases(cases, [this] { OpenDevices(); });

   // The table above checks just the message id; this one checks the wording. In the fixture
   // ide1:0 is taken and ide1:1 is free, giving "1 ide1:1", while both ports of ide0 are taken,
   // giving "0 invalid".
   struct Search {
      const char *adapter;
      const char *answer;
   } searches[] = {
      {"ide1", "Search results are: 1 ide1:1."},
      {"ide0", "Search results are: 0 invalid."},
   };
   for (const Search &s : searches) {
      OpenDevices();
      std::string before = zestrotest::ReadAll(path_);
      Completion done;
      // False even when a free port is found, because the result travels in the completion with
      // status 2. A caller has to read the text to tell a hit from a full adapter.
      EXPECT_FALSE(ZestroOffline_IDEFindFirstFree(handle_, Completion::Callback, &done,
                                                  s.adapter));
      EXPECT_EQ(done.status, 2u);
      EXPECT_EQ(Text(done), s.answer);
      // A search must not reserve the port it names, so the file stays the same.
      EXPECT_EQ(zestrotest::ReadAll(path_), before);
   }
}

TEST_F(LegacyDevicesTest, ClockAndGroupSetters)
{
   // precisionclock0 is the one clock label accepted here, whereas device groups are accepted from
   // 0 to 3 and refused at 4. Clocks are absent by default, so setting present to false removes
   // the key, the reverse of floppy0. Group setters do not need a present group: deviceGroup3
   // takes a name although the query lists only deviceGroup1. A null name, type 0 and protocol 0
   // each remove their key.
   const std::vector<SetterCase> cases = {
      {"clock ntp", DEVICE_CALL(PrecisionClockSetRefClock, "precisionclock0", 0, 1),
       "precisionclock0.refClockProtocol", "ntp", {}},
      {"clock automatic", DEVICE_CALL(PrecisionClockSetRefClock, "precisionclock0", 0, 0),
       "precisionclock0.refClockProtocol", kRemoved, {}},
      {"clock 1", DEVICE_CALL(PrecisionClockSetPresent, "precisionclock1", true), nullptr,
       kRemoved, {kLabelMsg}},
      {"clock absent", DEVICE_CALL(PrecisionClockSetPresent, "precisionclock0", false),
       "precisionclock0.present", kRemoved, {}},
      {"clock purge", DEVICE_CALL(PrecisionClockPurge, "precisionclock0"),
       "precisionclock0.refClockProtocol", kRemoved, {}},
      {"group name", DEVICE_CALL(DeviceGroupSetName, "deviceGroup3", "amd"), "deviceGroup3.name",
       "amd", {}},
      {"group no name", DEVICE_CALL(DeviceGroupSetName, "deviceGroup1", nullptr),
       "deviceGroup1.name", kRemoved, {}},
      {"group unknown type", DEVICE_CALL(DeviceGroupSetType, "deviceGroup1", 0),
       "deviceGroup1.type", kRemoved, {}},
      {"group vendor", DEVICE_CALL(DeviceGroupSetType, "deviceGroup0", 1), "deviceGroup0.type",
       "vendor", {}},
      {"group present", DEVICE_CALL(DeviceGroupSetPresent, "deviceGroup2", true),
       "deviceGroup2.present", "TRUE", {}},
      {"group 4", DEVICE_CALL(DeviceGroupSetPresent, "deviceGroup4", true), nullptr, kRemoved,
       {kLabelMsg}},
      {"group trailing", DEVICE_CALL(DeviceGroupSetName, "deviceGroup1.x", "y"), nullptr,
       kRemoved, {kLabelMsg}},
      {"group purge", DEVICE_CALL(DeviceGroupPurge, "deviceGroup1"), "deviceGroup1.name",
       kRemoved, {}},
   };
   RunCases(cases, [this] { OpenDevices(); });
}

}  // namespace
