// Tests of USB device ids: parsing, formatting, paths, quirks, filters,
// identity and display names.
#include "usbmisc/usbString.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/tests/logCapture.h"
#include "system/hostPath.h"
#include "usbmisc/usbmiscInt.h"
#include "uuid/uuid.h"

namespace {

// A parsed id that frees itself.
struct Id {
   UsbDeviceInfo info;
   bool ok;
   // The info is not initialized before the parse, so UsbString_Parse has to leave it cleared when
   // it fails; otherwise the destructor would free stray pointers. The Parse test checks this.
   explicit Id(const char *text) { ok = UsbString_Parse(text, &info); }
   ~Id() { UsbDeviceInfo_Clear(&info); }
   // A copy would share the string pointers, and both destructors would free them.
   Id(const Id &) = delete;
   Id &operator=(const Id &) = delete;
};

// Takes ownership of a formatted string and frees it. A null result becomes "(null)", so the
// comparison fails with readable output instead of crashing.
std::string Take(char *text)
{
   std::string s = text != nullptr ? text : "(null)";
   free(text);
   return s;
}

// Compares raw bytes, so padding counts too. The info therefore has to be zeroed as a whole and
// not field by field.
bool IsCleared(const UsbDeviceInfo &info)
{
   static const UsbDeviceInfo zero = {};
   return memcmp(&info, &zero, sizeof info) == 0;
}

// One input with the version and ids expected from it. Version 0 does double duty: it marks text
// that must be rejected, and it is what UsbString_GetVersion returns for such text.
struct ParseCase {
   const char *text;
   uint32_t version;   // 0: invalid
   uint64_t ids;
};

// The version is the one given or, without that, the lowest that the keys allow: a path level of
// 18 needs 4 and "speed:super2x2" needs 5. Stating a lower one is an error, so "path:1/2/18
// version:3" fails. Unknown keys and device types are accepted only from version 2 on.
TEST(UsbString, Parse)
{
   // One character more than the limit; substr(1) drops one and gives the longest host id that is
   // accepted. Both built strings must outlive the table, which holds only their c_str() pointers.
   const std::string longHost(USB_HOST_ID_MAX + 1, 'h');
   const std::string hostOk = "hostId:" + longHost.substr(1);
   const std::string hostTooLong = "hostId:" + longHost;
   // In the bare "vid:pid" form the prefix sets the base: 0x1234, 4660 and octal 011064 are the
   // same number. After the key "vid:" digits are hexadecimal. The ids pack info, vid and pid from
   // high to low, so info 1234567, vid 1 and pid 2 make 0x0123456700010002. The same info without
   // a virtual device type is dropped, which leaves 0x10002.
   const ParseCase cases[] = {
      {"0x1234:0x0003", 1, 0x12340003},
      {"4660:3", 1, 0x12340003},
      {"011064:03", 1, 0x12340003},
      {"0x1234", 1, 0x12340000},
      {"1234:", 0, 0},
      {"70000:1", 0, 0},
      {"1: 2", 0, 0},
      {" 1:2", 0, 0},
      {"1:2 ", 0, 0},
      {"vid:1234 pid:0003 path:1/2/18 version:3", 0, 0},
      {"vid:1234 pid:0003 path:1/2/18", 4, 0x12340003},
      {"name:My\\ Device vid:1 foo:bar version:2", 2, 0x10000},
      {"name:My\\ Device vid:1 foo:bar", 0, 0},
      {"name:My\\ Device vid:1 foo:bar version:1", 0, 0},
      {"speed:super2x2", 5, 0},
      {"speed:super+", 3, 0},
      {"speed:warp", 0, 0},
      {"family:hid,storage-bulk", 3, 0},
      {"family:bogus", 0, 0},
      {"vid:", 0, 0},
      {"vid", 0, 0},
      {"vid:xyz", 0, 0},
      {"vid:10000", 0, 0},
      {"vid:-1", 0, 0},
      {"info:10000000 deviceType:virtual-hid", 0, 0},
      {"path:1/2/3/4/5/6/7/8", 0, 0},
      {"path:1/256", 0, 0},
      {"deviceType:remote-client", 1, 0},
      {"deviceType:virtual", 1, 0},
      {"deviceType:remote-client serialnum:abc", 0, 0},
      {"serialnum:abc deviceType:remote-host", 0, 0},
      {"deviceType:remote-client version:2", 2, 0},
      {"deviceType:virtual-hid vid:1 pid:2 info:1234567", 2, 0x0123456700010002},
      {"vid:1 pid:2 info:1234567 version:2", 2, 0x10002},
      {"deviceType:weird version:2", 2, 0},
      {"deviceType:weird", 0, 0},
      {"quirks:allow", 2, 0},
      {"disconnected:yes version:2", 2, 0},
      {"disconnected:1", 2, 0},
      {"autoclean:1", 1, 0},
      {"autoclean:x", 0, 0},
      {"arbRuntimeKey:ff", 2, 0},
      {"version:6", 0, 0},
      {"version:0", 0, 0},
      {hostOk.c_str(), 1, 0},
      {hostTooLong.c_str(), 0, 0},
      {"", 1, 0},
   };
   for (const ParseCase &c : cases) {
      SCOPED_TRACE(c.text);
      Id id(c.text);
      EXPECT_EQ(id.ok, c.version != 0);
      // UsbString_GetVersion has to agree with the full parse, for rejected text as well.
      EXPECT_EQ(UsbString_GetVersion(c.text), c.version);
      if (id.ok) {
         EXPECT_EQ(id.info.version, c.version);
         EXPECT_EQ(id.info.ids, c.ids);
      } else {
         // Text can fail after some fields were already stored, and nothing of them may remain.
         EXPECT_TRUE(IsCleared(id.info));
      }
   }
}

TEST(UsbString, ParsedFields)
{
   Id id("name:My\\ Dev\\\\ice host:h1 serialnum:S/N speed:high,full family:hid "
         "deviceType:virtual-hid deviceLocation:remote-client autoclean:1 disconnected:2 "
         "arbRuntimeKey:beef quirks:allow,skip-reset virtPath:v instanceId:i "
         "ownerdisplay:od ownertarget:ot path:3/1 x-extra:a\\ b");
   ASSERT_TRUE(id.ok);
   EXPECT_STREQ(id.info.name, "My Dev\\ice");
   EXPECT_STREQ(id.info.host, "h1");
   EXPECT_STREQ(id.info.serialNum, "S/N");
   EXPECT_EQ(id.info.speed, USB_SPEED_HIGH | USB_SPEED_FULL);
   EXPECT_EQ(id.info.family, USB_FAMILY_HID);
   EXPECT_EQ(id.info.deviceType, USB_DEVICE_TYPE_VIRTUAL_HID);
   EXPECT_EQ(id.info.deviceLocation, USB_LOCATION_REMOTE_CLIENT);
   EXPECT_EQ(id.info.flags, USB_FLAG_AUTOCLEAN | USB_FLAG_DISCONNECTED);
   EXPECT_EQ(id.info.arbRuntimeKey, 0xbeef);
   // The bits 0x02 for allow and 0x20 for skip-reset.
   EXPECT_EQ(id.info.quirks, 0x22u);
   // The low byte counts the levels and the levels follow upwards: 3/1 is count 02, then 03, then
   // 01.
   EXPECT_EQ(id.info.path, 0x010302u);
   // Unknown keys are kept as raw text with their escapes, so they can be written out again
   // unchanged.
   EXPECT_STREQ(id.info.foreign, "x-extra:a\\ b");
   // The keys used need version 2, and that is also what lets the unknown key through without a
   // version key.
   EXPECT_EQ(id.info.version, 2u);
}

struct FormatCase {
   const char *text;
   uint32_t version;   // 0: the id's own
   const char *formatted;
};

// Formatting for an older version turns a value into what that version can express, or drops it.
// Speed super2x2 becomes super+ in versions 4 and 3 and super in 2 and 1, while a serial number
// vanishes in version 1. Version 1 text has no version key, and unknown keys come after the
// version.
TEST(UsbString, Format)
{
   const FormatCase cases[] = {
      {"vid:1234 pid:0003 path:1/2/18", 3, "vid:1234 pid:0003 path:1/2/1/2 version:3"},
      {"vid:1234 pid:0003 path:1/2/18", 0, "vid:1234 pid:0003 path:1/2/18 version:4"},
      {"name:My\\ Device vid:1 foo:bar version:2", 0,
       "name:My\\ Device vid:0001 version:2 foo:bar"},
      {"speed:super2x2", 0, "speed:super2x2 version:5"},
      {"speed:super2x2", 4, "speed:super+ version:4"},
      {"speed:super2x2", 3, "speed:super+ version:3"},
      {"speed:super2x2", 2, "speed:super version:2"},
      {"speed:super2x2", 1, "speed:super"},
      {"family:hid,storage-bulk", 2, "family:hid version:2"},
      {"family:hid,storage-bulk", 0, "family:hid,storage-bulk version:3"},
      {"0x1234:0x0003", 0, "vid:1234 pid:0003"},
      {"deviceType:remote-host", 0, "deviceType:remote-host"},
      {"deviceType:remote-client version:2", 0, "deviceLocation:remote-client version:2"},
      {"deviceType:virtual-hid vid:1 pid:2 info:1234567", 1,
       "vid:0001 pid:0002 deviceType:virtual info:1234567"},
      {"deviceType:virtual-hid vid:1 pid:2 info:1234567", 0,
       "vid:0001 pid:0002 deviceType:virtual-hid info:1234567 version:2"},
      {"deviceType:virtual-smartcard name:Reader info:1234567", 0,
       "name:Reader deviceType:virtual-smartcard version:2"},
      {"autoclean:1 disconnected:1 arbRuntimeKey:00ff quirks:allow serialnum:X", 0,
       "autoclean:1 serialnum:X disconnected:1 arbRuntimeKey:ff quirks:allow version:2"},
      {"serialnum:X", 1, ""},
   };
   for (const FormatCase &c : cases) {
      SCOPED_TRACE(c.text);
      Id id(c.text);
      ASSERT_TRUE(id.ok);
      // A version of 0 in the table selects UsbString_FormatOwn, which formats for the version
      // held in the info.
      std::string out = Take(c.version == 0 ? UsbString_FormatOwn(&id.info)
                                            : UsbString_Format(&id.info, c.version));
      EXPECT_EQ(out, c.formatted);
   }
}

// The texts list their keys in the formatter's fixed order and with four-digit ids, because the
// first output must equal the input exactly. Adding a key here means placing it where the
// formatter writes it.
TEST(UsbString, FormatRoundTrip)
{
   const char *texts[] = {
      "name:A\\ B\\\\C vid:0e10 pid:0001 path:1/20/3 host:h hostId:hid speed:low,high "
      "family:audio,storage-bulk autoclean:1 virtPath:vp instanceId:ii "
      "deviceType:virtual-audio deviceLocation:remote-host serialnum:sn disconnected:1 "
      "arbRuntimeKey:12 quirks:user-defined,never-allow ownerdisplay:o\\ d ownertarget:ot "
      "info:abcdef1 version:5 zz:top\\ hat",
      "vid:0001 pid:0002 path:1/2/3 speed:full family:hid",
   };
   for (const char *text : texts) {
      SCOPED_TRACE(text);
      Id id(text);
      ASSERT_TRUE(id.ok);
      std::string once = Take(UsbString_FormatOwn(&id.info));
      EXPECT_EQ(once, text);
      Id again(once.c_str());
      ASSERT_TRUE(again.ok);
      EXPECT_EQ(Take(UsbString_FormatOwn(&again.info)), once);
      EXPECT_TRUE(UsbDeviceInfo_Equal(&id.info, &again.info));
   }
}

TEST(UsbString, FormatLogs)
{
   logtest::Capture out("usb");
   // Messages still pending are dropped before the capture is attached, since the test counts the
   // captured ones exactly.
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));

   UsbDeviceInfo info = {};
   // The name is on the heap because UsbDeviceInfo_Clear frees it.
   info.name = strdup("");
   info.ids = USB_IDS_MAKE(1, 2, 0);
   // Each 20 takes two levels in the old form, so four of them make eight, one more than the seven
   // a path can hold. The path is valid in version 4 but has no version 3 text.
   info.path = UsbString_ParsePath("20/20/20/20");   // eight levels in the old form
   info.version = 4;
   EXPECT_EQ(Take(UsbString_Format(&info, 3)), "vid:0001 pid:0002 path:<invalid> version:3");
   UsbDeviceInfo_Clear(&info);
   std::vector<std::string> texts = out.Texts();
   // One message for the empty name and one for the path, in the order in which the formatter
   // reaches them.
   ASSERT_EQ(texts.size(), 2u);
   EXPECT_NE(texts[0].find("USB: Value for property 'name' is empty, skipping.\n"),
             std::string::npos);
   EXPECT_NE(texts[1].find("USB: physPath can't be converted to version 3 string\n"),
             std::string::npos);
}

// The short form holds what tells one device from another: path and host for a physical device,
// the name for a smart card, and ids with info for other virtual devices. The filter form drops
// the name and uses the ids instead. Neither writes a version, and info is padded to seven digits,
// so 42 becomes 0000042.
TEST(UsbString, ShortAndFilterForms)
{
   struct {
      const char *text;
      const char *shortForm;
      const char *filterForm;
   } cases[] = {
      {"name:Mouse vid:1 pid:2 path:1/2 host:h serialnum:s version:2", "path:1/2 host:h",
       "vid:0001 pid:0002 path:1/2 host:h serialnum:s"},
      {"name:Card vid:1 deviceType:virtual-smartcard deviceLocation:remote-host",
       "name:Card deviceType:virtual-smartcard deviceLocation:remote-host", "vid:0001 deviceType:virtual-smartcard"},
      {"vid:1 pid:2 deviceType:virtual-hid info:42", "vid:0001 pid:0002 deviceType:virtual-hid info:0000042",
       "vid:0001 pid:0002 deviceType:virtual-hid info:0000042"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      Id id(c.text);
      ASSERT_TRUE(id.ok);
      EXPECT_EQ(Take(UsbString_FormatShort(&id.info)), c.shortForm);
      EXPECT_EQ(Take(UsbString_FormatFilter(&id.info)), c.filterForm);
   }
}

// A path is a 64-bit number with the level count in the low byte and one byte per level above it:
// 1/2/3 is 0x03020103. This leaves room for seven levels of 0 to 255. An eighth level, an empty
// level or a stray character makes the path invalid, while empty text is a valid path of no
// levels.
TEST(UsbString, Paths)
{
   struct {
      const char *text;
      uint64_t path;
      const char *formatted;
   } cases[] = {
      {"", 0, ""},
      {"1/2/3", 0x03020103, "1/2/3"},
      {"255/0", 0x00ff02, "255/0"},
      {"1/2/3/4/5/6/7", 0x0706050403020107, "1/2/3/4/5/6/7"},
      {"1/2/3/4/5/6/7/8", USB_PATH_INVALID, "<invalid>"},
      {"256", USB_PATH_INVALID, "<invalid>"},
      {"1//2", USB_PATH_INVALID, "<invalid>"},
      {"1/", USB_PATH_INVALID, "<invalid>"},
      {"a", USB_PATH_INVALID, "<invalid>"},
      {" 1", USB_PATH_INVALID, "<invalid>"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(UsbString_ParsePath(c.text), c.path);
      char buf[64];
      EXPECT_EQ(UsbString_FormatPath(c.path, buf, sizeof buf), strlen(c.formatted));
      EXPECT_STREQ(buf, c.formatted);
   }
   char buf[64];
   // The low byte claims ten levels, more than fit, so the raw value is printed in place of a
   // path.
   UsbString_FormatPath(0x0102030a, buf, sizeof buf);
   EXPECT_STREQ(buf, "<malformed: 0x000000000102030A>");
   char small[4];
   // With a small buffer the result is the length actually written: 1/2/3 needs five characters,
   // but only three and the terminator fit.
   EXPECT_EQ(UsbString_FormatPath(0x03020103, small, sizeof small), 3u);
   EXPECT_STREQ(small, "1/2");

   // Level 18 turns into the two levels 1/2. In the next check the seventh level splits the same
   // way, which would make eight levels, so there is no old form.
   EXPECT_EQ(UsbPathToOldForm(UsbString_ParsePath("1/2/18")), UsbString_ParsePath("1/2/1/2"));
   EXPECT_EQ(UsbPathToOldForm(UsbString_ParsePath("1/2/3/4/5/6/17")), USB_PATH_INVALID);
}

// Each successful parse also sets user-defined, bit 0x1, so skip-reset gives 0x21 and an empty
// list gives 0x1. A "no-" prefix puts the bit in the cleared mask. Commas and spaces both separate
// names, and naming a quirk twice, even once with "no-", is an error.
TEST(UsbString, Quirks)
{
   struct {
      const char *text;
      bool ok;
      uint16_t vid, pid;
      uint32_t set, cleared;
   } cases[] = {
      {"0x1234:0x5678 skip-reset,no-allow", true, 0x1234, 0x5678, 0x21, 0x2},
      {"0x1234:0x5678", true, 0x1234, 0x5678, 0x1, 0},
      {"1:2 skip-reset allow", true, 1, 2, 0x23, 0},
      {"1:2 skip-reset,skip-reset", false, 0, 0, 0, 0},
      {"1:2 no-skip-reset,skip-reset", false, 0, 0, 0, 0},
      {"1:2 bogus", false, 0, 0, 0, 0},
      {"x:2 allow", false, 0, 0, 0, 0},
      {"1:70000 allow", false, 0, 0, 0, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      uint16_t vid = 0, pid = 0;
      uint32_t set = 0, cleared = 0;
      EXPECT_EQ(UsbString_ParseQuirks(c.text, &vid, &pid, &set, &cleared), c.ok);
      if (c.ok) {
         EXPECT_EQ(vid, c.vid);
         EXPECT_EQ(pid, c.pid);
         EXPECT_EQ(set, c.set);
         EXPECT_EQ(cleared, c.cleared);
      }
   }

   logtest::Capture out("usbQuirk");
   Log_DiscardPending();
   ASSERT_TRUE(Log_AddOutput(&out.base));
   uint16_t vid, pid;
   uint32_t set, cleared;
   // The user-defined bit cannot be switched off: the request is logged and discarded, the parse
   // still succeeds, and the cleared mask stays empty.
   ASSERT_TRUE(UsbString_ParseQuirks("1:2 no-user-defined", &vid, &pid, &set, &cleared));
   EXPECT_EQ(set, USB_QUIRK_USER_DEFINED);
   EXPECT_EQ(cleared, 0u);
   ASSERT_EQ(out.lines.size(), 1u);
   EXPECT_NE(out.lines[0].text.find("USB: Quirk \"no-user-defined\" will be discarded\n"),
             std::string::npos);

   EXPECT_EQ(Take(UsbString_QuirksToString(0x21)), "user-defined,skip-reset");
   EXPECT_EQ(Take(UsbString_QuirksToString(0)), "");
}

// Every field set in the filter must agree with the device, and unset fields are ignored, so an
// empty filter matches. The name matches as a part of the device's name, without regard to case.
// When the versions differ, the newer side is reduced first: super2x2 equals super+ against a
// version 3 id, but not when both are version 5.
TEST(UsbDevice, FilterMatch)
{
   struct {
      const char *filter;
      const char *device;
      bool match;
   } cases[] = {
      {"vid:1234", "vid:1234 pid:5 path:1/2", true},
      {"vid:1235", "vid:1234 pid:5 path:1/2", false},
      {"pid:5", "vid:1234 pid:6", false},
      {"name:mouse", "name:USB\\ Mouse vid:1", true},
      {"name:keyboard", "name:USB\\ Mouse vid:1", false},
      {"path:1/2/1/2 version:3", "vid:1 path:1/2/18", true},
      {"path:1/2/18", "vid:1 path:1/2/1/2 version:3", true},
      {"path:1/2/18", "vid:1 path:1/2/17", false},
      {"speed:super+ version:3", "speed:super2x2", true},
      {"speed:super2x2", "speed:super+ version:3", true},
      {"speed:super2x2", "speed:super+ version:5", false},
      {"speed:high", "speed:full", false},
      {"family:storage-bulk", "family:storage version:2", true},
      {"family:storage-bulk version:5", "family:storage version:5", false},
      {"family:storage,hid", "family:storage", false},
      {"deviceType:virtual-hid", "deviceType:virtual-hid vid:1", true},
      {"deviceType:virtual-hid", "vid:1", false},
      {"serialnum:abc", "serialnum:abc", true},
      {"serialnum:abc", "serialnum:abd", false},
      {"serialnum:abc", "vid:1", false},
      {"hostId:X", "hostId:X", true},
      {"hostId:X", "hostId:Y", false},
      {"deviceType:virtual-hid info:42", "deviceType:virtual-hid info:43", false},
      {"", "vid:1 path:1", true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.filter) + " / " + c.device);
      Id filter(c.filter);
      Id device(c.device);
      ASSERT_TRUE(filter.ok);
      ASSERT_TRUE(device.ok);
      EXPECT_EQ(UsbDeviceFilter_Match(&filter.info, &device.info), c.match);
   }
}

// A device with no host id counts as being on this host, so a filter with this host's UUID accepts
// it and turns down one from elsewhere.
TEST(UsbDevice, FilterOnThisHost)
{
   // An array and not a literal pointer, because mkdtemp writes the final name into it.
   char root[] = "/tmp/usbmiscXXXXXX";
   ASSERT_NE(mkdtemp(root), nullptr);
   HostPath_SetRoot(root);   // keep the host search off the machine's own files
   char *uuid = UUID_GetHostUUID();
   ASSERT_NE(uuid, nullptr);
   UsbDeviceInfo filter = {};
   // The filter now owns the UUID string, and UsbDeviceInfo_Clear below frees it.
   filter.hostId = uuid;
   filter.version = 1;
   Id device("vid:1");
   EXPECT_TRUE(UsbDeviceFilter_Match(&filter, &device.info));
   Id other("vid:1 hostId:elsewhere");
   EXPECT_FALSE(UsbDeviceFilter_Match(&filter, &other.info));
   UsbDeviceInfo_Clear(&filter);
   // The root is shared by the whole process, so it is reset before later tests run.
   HostPath_SetRoot(nullptr);
   rmdir(root);
}

// Physical devices are equal when path, host and location agree, whatever their ids: vid 1 and vid
// 3 at path 1/2 count as the same device. Smart cards are told apart by name and other virtual
// devices by info and type. Paths of different versions are compared in the old form.
TEST(UsbDevice, EqualAndIdentity)
{
   struct {
      const char *a;
      const char *b;
      bool equal;
   } cases[] = {
      {"vid:1 pid:2 path:1/2", "vid:3 pid:4 path:1/2", true},
      {"path:1/2", "path:1/3", false},
      {"path:1 host:a", "path:1", false},
      {"path:1 host:a", "path:1 host:a", true},
      {"path:1/2/1/2 version:3", "path:1/2/18", true},
      {"path:1 deviceLocation:remote-host", "path:1", false},
      {"deviceType:virtual-smartcard name:A", "deviceType:virtual-smartcard name:A", true},
      {"deviceType:virtual-smartcard name:A", "deviceType:virtual-smartcard name:B", false},
      {"deviceType:virtual-hid vid:1 info:5", "deviceType:virtual-hid vid:1 info:5", true},
      {"deviceType:virtual-hid vid:1 info:5", "deviceType:virtual-hid vid:1 info:6", false},
      {"deviceType:virtual-hid vid:1", "deviceType:virtual-hub vid:1", false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.a) + " / " + c.b);
      Id a(c.a);
      Id b(c.b);
      ASSERT_TRUE(a.ok && b.ok);
      EXPECT_EQ(UsbDeviceInfo_Equal(&a.info, &b.info), c.equal);
      // Checked with the sides swapped as well, so that equality does not depend on which id is
      // the older one.
      EXPECT_EQ(UsbDeviceInfo_Equal(&b.info, &a.info), c.equal);
   }

   // An id without identity cannot be told from its like: a virtual device needs info, and a
   // physical one needs a path.
   struct {
      const char *text;
      bool none;
   } identity[] = {
      {"deviceType:virtual-hid vid:1", true},
      {"deviceType:virtual-hid vid:1 info:5", false},
      {"vid:1", true},
      {"path:1", false},
   };
   for (const auto &c : identity) {
      SCOPED_TRACE(c.text);
      Id id(c.text);
      EXPECT_EQ(UsbDeviceInfo_HasNoIdentity(&id.info), c.none);
   }
}

TEST(UsbDevice, CopyMoveAssign)
{
   const char *text = "name:N vid:1 host:h virtPath:src serialnum:s deviceType:virtual-hid "
                      "info:7 ownertarget:t x:y version:2";
   Id src(text);
   ASSERT_TRUE(src.ok);
   std::string expected = Take(UsbString_FormatOwn(&src.info));

   UsbDeviceInfo *clone = UsbDeviceInfo_Clone(&src.info);
   // The clone must have strings of its own, as both it and the source are freed later.
   EXPECT_NE(clone->name, src.info.name);
   EXPECT_EQ(Take(UsbString_FormatOwn(clone)), expected);

   Id dst("name:old virtPath:keep");
   // Assign replaces the fields of the target, freeing "old", but leaves the target's own virtPath
   // in place. The clone stays intact, which the move below relies on.
   UsbDeviceInfo_Assign(&dst.info, clone);
   EXPECT_STREQ(dst.info.virtPath, "keep");
   EXPECT_STREQ(dst.info.name, "N");
   EXPECT_STREQ(dst.info.foreign, "x:y");

   // Left uninitialized on purpose: Move has to write the whole target without freeing what was
   // there.
   UsbDeviceInfo moved;
   UsbDeviceInfo_Move(clone, &moved);
   EXPECT_TRUE(IsCleared(*clone));
   EXPECT_EQ(Take(UsbString_FormatOwn(&moved)), expected);
   UsbDeviceInfo_Clear(&moved);
   // The move emptied the clone's contents, but its own allocation still has to be released.
   UsbDeviceInfo_Free(clone);
   UsbDeviceInfo_Free(nullptr);
}

// The rows are sorted by name without regard to case, except for the last one, whose empty name
// would otherwise belong first.
TEST(UsbName, VendorTable)
{
   size_t count;
   const UsbVendorRow *rows = UsbVendorTable(&count);
   ASSERT_GT(count, 1u);
   EXPECT_EQ(rows[count - 1].id, 0x18f8);
   EXPECT_STREQ(rows[count - 1].name, "");
   // Stops before the last row, which is outside the order. Equal neighbours are allowed.
   for (size_t i = 1; i + 1 < count; i++) {
      EXPECT_LE(strcasecmp(rows[i - 1].name, rows[i].name), 0) << rows[i].name;
   }
   // An id listed with an empty name gives "", while an id that is not in the table gives null.
   EXPECT_STREQ(Usb_GetVendorName(0x18f8), "");
   EXPECT_STREQ(Usb_GetVendorName(0x046d), "Logitech, Inc.");
   EXPECT_EQ(Usb_GetVendorName(0xfff0), nullptr);
}

// A name in the vendor table wins over the one the device reports, so "Logi" becomes "Logitech,
// Inc."; an empty table name leaves the reported "Own" in use. The vendor is not put in front of a
// product that already begins with it, in either case, and outer blanks are trimmed. Without a
// product the family supplies the words, video before storage, and with nothing at all the ids are
// printed in hexadecimal.
TEST(UsbName, DeviceName)
{
   const uint64_t unknown = USB_IDS_MAKE(0xfff0, 0x0001, 0);
   struct {
      uint64_t ids;
      uint32_t family;
      const char *vendor;
      const char *product;
      const char *name;
   } cases[] = {
      {unknown, 0, "Acme", "Acme Widget", "Acme Widget"},
      {unknown, 0, "Acme", "Widget", "Acme Widget"},
      {unknown, 0, "  Acme\t", "  acmex thing ", "acmex thing"},
      {unknown, USB_FAMILY_STORAGE, nullptr, nullptr, "Removable Disk"},
      {unknown, USB_FAMILY_STORAGE | USB_FAMILY_VIDEO, "", " ", "Video Device"},
      {unknown, USB_FAMILY_HID, "Acme", nullptr, "Acme Input Device"},
      {unknown, 0, "Acme", nullptr, "Acme USB Device"},
      {USB_IDS_MAKE(0x1234, 0x5678, 0), 0, nullptr, nullptr, "USB Device 1234:5678"},
      {unknown, 0, nullptr, "Gadget", "Gadget"},
      {USB_IDS_MAKE(0x046d, 0xc52b, 0), 0, "Logi", "USB Receiver",
       "Logitech, Inc. USB Receiver"},
      {USB_IDS_MAKE(0x046d, 0xc52b, 0), 0, nullptr, "Logitech Mouse", "Logitech Mouse"},
      {USB_IDS_MAKE(0x18f8, 1, 0), 0, "Own", "Stick", "Own Stick"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      char buf[128];
      Usb_GetDeviceName(c.ids, c.family, c.vendor, c.product, buf, sizeof buf);
      EXPECT_STREQ(buf, c.name);
   }
   // Room for four characters and the terminator, so "Acme Widget" is cut to "Acme".
   char small[5];
   Usb_GetDeviceName(unknown, 0, "Acme", "Widget", small, sizeof small);
   EXPECT_STREQ(small, "Acme");
}

}  // namespace
