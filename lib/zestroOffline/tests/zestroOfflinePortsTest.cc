/*
 * The back ends of network adapters, shared folders, serial and parallel
 * ports, guest OS and guest information, through their entry points: the
 * methods no tolvik command reaches, the label rule they share, and the
 * shared-folder slot count of a file that claims billions of slots.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zestroOffline/tests/deviceTestUtil.h"
#include "zestroOffline/zestroOfflineLabel.h"

namespace {

using offlineapitest::Text;
using devicetest::Completion;
using zestrotest::ReadAll;
using zestrotest::WriteAll;

// Put in front of each body that the port tests open, so a test spells out just the keys it is
// about.
const char kHead[] = "config.version = \"8\"\nvirtualHW.version = \"19\"\n";

// Fixture for the port tests. It registers the back ends they use and adds Run, which wraps a
// single entry point call and leaves its messages in done_ for the checks that follow.
class PortsTest : public devicetest::DeviceTest {
protected:
   void SetUp() override
   {
      DeviceTest::SetUp();
      ZestroOfflineRegisterEthernet();
      ZestroOfflineRegisterGuestInfo();
      ZestroOfflineRegisterGuestOS();
      ZestroOfflineRegisterParallel();
      ZestroOfflineRegisterSHAREFS();
   }

   // This hides the base method of the same name, so the call inside must be qualified; without
   // the class name it would call itself without end.
   void OpenText(const std::string &body) { DeviceTest::OpenText(kHead + body); }

   /* Runs one entry point and checks that it completed once. */
   template <typename Call>
   bool Run(Call call)
   {
      // A fresh completion keeps messages and the call count of an earlier run out of this one.
      // Refused calls must complete exactly once too. The check is an EXPECT because a gtest
      // ASSERT cannot be used in a function that returns a value.
      done_ = Completion();
      bool ok = call(&done_);
      EXPECT_EQ(done_.calls, 1);
      return ok;
   }
};

// Tests the parser alone, with no VM. A label has to be spelled exactly as a query would write it;
// if "ethernet01" were accepted as well as "ethernet1", two different sets of keys would stand for
// one adapter.
TEST(PortLabelTest, OnlyTheWordAndTheNumberAsTheQueryWritesThem)
{
   struct Case {
      const char *label;
      // The highest number allowed, itself included: with 9, ethernet9 passes and ethernet10 does
      // not.
      uint32_t last;
      bool valid;
      uint32_t number;
   };
   // The number of twenty digits does not fit even in 64 bits, so a parser that let it wrap could
   // end up with a small, valid number. The last two rows sit on either side of a limit of
   // 2147483646, one below the largest 32-bit signed int.
   const Case cases[] = {
      {"ethernet0", 9, true, 0},     {"ethernet9", 9, true, 9},
      {"ethernet10", 9, false, 0},   {"ethernet01", 9, false, 0},
      {"ethernet1x", 9, false, 0},   {"ethernet1\n=x", 9, false, 0},
      {"ethernet1.", 9, false, 0},   {"ethernet", 9, false, 0},
      {"ethernet+1", 9, false, 0},   {"Ethernet1", 9, false, 0},
      {" ethernet1", 9, false, 0},   {"ethernet 1", 9, false, 0},
      {"ethernet99999999999999999999", 9, false, 0},
      {"ethernet2147483646", 2147483646u, true, 2147483646u},
      {"ethernet2147483647", 2147483646u, false, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.label);
      // A start value that no row expects. With 0 here, the row for ethernet0 would pass even if
      // the parser never stored its result.
      uint32_t number = 12345;
      EXPECT_EQ(ZestroOfflineParseLabel(c.label, "ethernet", c.last, &number), c.valid);
      if (c.valid) {
         EXPECT_EQ(number, c.number);
      }
   }
   // A null label is refused like any other bad label, here with no place given for the number.
   EXPECT_FALSE(ZestroOfflineParseLabel(nullptr, "ethernet", 9, nullptr));
}

TEST_F(PortsTest, EthernetMethodsWithoutACommand)
{
   OpenText("ethernet0.present = \"TRUE\"\n");
   EXPECT_TRUE(Run([&](Completion *d) {
      return ZestroOffline_EthernetSetIsolation(handle_, Completion::Callback, d, "ethernet0",
                                                true);
   })) << done_.text;
   EXPECT_EQ(Stored("ethernet0.isolation"), "TRUE");
   EXPECT_TRUE(Run([&](Completion *d) {
      return ZestroOffline_EthernetSetNumaNode(handle_, Completion::Callback, d, "ethernet0", 1);
   })) << done_.text;
   // The NUMA node is stored under the key name "pxm", as it is for the QAT device.
   EXPECT_EQ(Stored("ethernet0.pxm"), "1");

   // Taken after the two successful sets, so the comparison at the end covers just the refusals
   // and the call that has nothing to do.
   std::string before = ReadAll(path_);
   /* Each refusal, and the file as it was. */
   EXPECT_FALSE(Run([&](Completion *d) {
      // Two faults in one call, a label with a stray "x" and node -2. Two messages are expected,
      // so the method has to check both arguments before it gives up.
      return ZestroOffline_EthernetSetNumaNode(handle_, Completion::Callback, d, "ethernet0x", -2);
   }));
   EXPECT_EQ(done_.ids.size(), 2u) << Text(done_);
   EXPECT_FALSE(Run([&](Completion *d) {
      return ZestroOffline_EthernetSetIsolation(handle_, Completion::Callback, d,
                                                "ethernet0\nx", true);
   }));
   EXPECT_NE(Text(done_).find("is invalid"), std::string::npos) << Text(done_);
   /* The realtime switch is off: nothing to do, and no failure. */
   EXPECT_TRUE(Run([&](Completion *d) {
      return ZestroOffline_EthernetSetStrictLatencyParams(handle_, Completion::Callback, d,
                                                          "ethernet0", true, false, 4, 4, 512,
                                                          512, 0);
   })) << done_.text;
   EXPECT_EQ(ReadAll(path_), before);
}

TEST_F(PortsTest, EthernetUptNeedsTheHardwareOption)
{
   // The option is switched off here, so enabling must be refused even for a valid adapter.
   OpenText("ethernet0.present = \"TRUE\"\ntqxnet3.enableUPT = \"FALSE\"\n");
   std::string before = ReadAll(path_);
   EXPECT_FALSE(Run([&](Completion *d) {
      return ZestroOffline_EthernetSetUptEnabled(handle_, Completion::Callback, d, "ethernet0",
                                                 true);
   }));
   EXPECT_EQ(Text(done_), "UPT support is not available in this virtual hardware.");
   /* Both messages, the option's first. */
   EXPECT_FALSE(Run([&](Completion *d) {
      // The label is wrong as well, since ethernet10 is past the last adapter. The option's
      // refusal must not keep the label from being checked.
      return ZestroOffline_EthernetSetUptEnabled(handle_, Completion::Callback, d, "ethernet10",
                                                 true);
   }));
   EXPECT_EQ(done_.ids.size(), 2u) << Text(done_);
   // Compared before the disabling call below, which succeeds and so is free to write to the file.
   EXPECT_EQ(ReadAll(path_), before);
   /* Disabling needs no option. */
   EXPECT_TRUE(Run([&](Completion *d) {
      return ZestroOffline_EthernetSetUptEnabled(handle_, Completion::Callback, d, "ethernet0",
                                                 false);
   })) << done_.text;

   // The same adapter with the option on: now enabling succeeds and is stored.
   OpenText("ethernet0.present = \"TRUE\"\ntqxnet3.enableUPT = \"TRUE\"\n");
   EXPECT_TRUE(Run([&](Completion *d) {
      return ZestroOffline_EthernetSetUptEnabled(handle_, Completion::Callback, d, "ethernet0",
                                                 true);
   })) << done_.text;
   EXPECT_EQ(Stored("ethernet0.upt"), "TRUE");
}

TEST_F(PortsTest, GuestOSNamesAndGuestInfo)
{
   OpenText("displayName = \"old name\"\nguestOS = \"debian12-64\"\n"
            "guestInfo.detailed.data = \"prettyName='Debian 12'\"\n");
   GuestOSFieldsShared *os = nullptr;
   EXPECT_TRUE(Run([&](Completion *d) {
      // The record arrives through the last argument, so the lambda turns "a record came back"
      // into the result that Run returns.
      ZestroOffline_QueryGuestOS(handle_, Completion::Callback, d, &os);
      return os != nullptr;
   }));
   ASSERT_NE(os, nullptr);
   EXPECT_STREQ(os->displayName, "old name");
   EXPECT_STREQ(os->guestOS, "debian12-64");
   // A missing annotation key gives a null pointer, not an empty string.
   EXPECT_EQ(os->annotation, nullptr);
   EXPECT_EQ(os->guestOSInstalledStatus, 0);
   ZestroFields_Free(os);

   /* The configuration's own path is no name: the key goes, and the query
    * shows the path. */
   char *tqx = ZestroOffline_GetTqxPath(handle_);
   // Copied because the returned string belongs to the caller and is freed on the next line, while
   // the path is needed for the calls after it.
   std::string own = tqx;
   free(tqx);
   EXPECT_TRUE(Run([&](Completion *d) {
      return ZestroOffline_GuestOSSetDisplayName(handle_, Completion::Callback, d, own.c_str());
   })) << done_.text;
   EXPECT_EQ(Stored("displayName"), std::nullopt);
   // Cleared because the old record has been freed. If the query stored nothing, the stale pointer
   // would pass the null check.
   os = nullptr;
   Run([&](Completion *d) {
      ZestroOffline_QueryGuestOS(handle_, Completion::Callback, d, &os);
      return true;
   });
   ASSERT_NE(os, nullptr);
   EXPECT_EQ(os->displayName, own);
   ZestroFields_Free(os);

   std::string before = ReadAll(path_);
   EXPECT_FALSE(Run([&](Completion *d) {
      // Null and the empty string differ: null is refused and leaves the file alone, while ""
      // further down is accepted and stored as an empty value, with the key still there.
      return ZestroOffline_GuestOSSetGuestOS(handle_, Completion::Callback, d, nullptr);
   }));
   EXPECT_EQ(Text(done_), "The guest operating system is invalid.");
   EXPECT_FALSE(Run([&](Completion *d) {
      return ZestroOffline_GuestOSSetGuestOSAltName(handle_, Completion::Callback, d, nullptr);
   }));
   EXPECT_EQ(Text(done_), "The guest operating system alternate name is invalid.");
   EXPECT_EQ(ReadAll(path_), before);
   EXPECT_TRUE(Run([&](Completion *d) {
      return ZestroOffline_GuestOSSetGuestOS(handle_, Completion::Callback, d, "");
   })) << done_.text;
   EXPECT_EQ(Stored("guestOS"), "");
   EXPECT_TRUE(Run([&](Completion *d) {
      return ZestroOffline_GuestOSSetAnnotation(handle_, Completion::Callback, d, "notes");
   })) << done_.text;
   EXPECT_EQ(Stored("annotation"), "notes");

   GuestInfoFieldsShared *info = nullptr;
   Run([&](Completion *d) {
      ZestroOffline_QueryGuestInfo(handle_, Completion::Callback, d, &info);
      return true;
   });
   ASSERT_NE(info, nullptr);
   // The value comes back as it stands in the file, with its inner single quotes.
   EXPECT_STREQ(info->osDetailedData, "prettyName='Debian 12'");
   ZestroFields_Free(info);
}

TEST_F(PortsTest, ParallelQueryAndBacking)
{
   // Three ports are marked present but two are listed: parallel3 is outside the range, and the
   // setter further down refuses it as a label too. The keys left out here also test defaults: a
   // port without a "bidirectional" key reads as true, and one without a "fileType" key reads as
   // backing type 0.
   OpenText("parallel0.present = \"TRUE\"\nparallel0.fileName = \"/dev/parport0\"\n"
            "parallel0.bidirectional = \"FALSE\"\nparallel2.present = \"TRUE\"\n"
            "parallel2.fileType = \"file\"\nparallel2.fileName = \"out.txt\"\n"
            "parallel3.present = \"TRUE\"\n");
   ParallelFieldsShared *f = nullptr;
   Run([&](Completion *d) {
      ZestroOffline_QueryParallel(handle_, Completion::Callback, d, &f);
      return true;
   });
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(f->perDeviceCount, 2u);
   EXPECT_STREQ(f->perDevice[0].label, "parallel0");
   EXPECT_FALSE(f->perDevice[0].bidirectional);
   EXPECT_TRUE(f->perDevice[0].startConnected);
   EXPECT_TRUE(f->perDevice[0].allowGuestControl);
   EXPECT_EQ(f->perDevice[0].backingType, 0);
   EXPECT_STREQ(f->perDevice[0].backingPathName, "/dev/parport0");
   EXPECT_EQ(f->perDevice[0].connectionStatus, 2);
   EXPECT_STREQ(f->perDevice[1].label, "parallel2");
   EXPECT_EQ(f->perDevice[1].backingType, 1);
   EXPECT_TRUE(f->perDevice[1].bidirectional);
   ZestroFields_Free(f);

   /* A file without a path drops the old path and the non-default flag. */
   EXPECT_TRUE(Run([&](Completion *d) {
      // Type 1 is a file. True is the default for the flag, so the stored "FALSE" goes and no key
      // takes its place.
      return ZestroOffline_ParallelSetBackingInfo(handle_, Completion::Callback, d, "parallel0",
                                                  1, nullptr, true);
   })) << done_.text;
   EXPECT_EQ(Stored("parallel0.fileName"), std::nullopt);
   EXPECT_EQ(Stored("parallel0.bidirectional"), std::nullopt);
   EXPECT_EQ(Stored("parallel0.fileType"), "file");
   EXPECT_EQ(Stored("parallel0.autodetect"), std::nullopt);
   /* A device without a path is picked by the host; the path stays. */
   EXPECT_TRUE(Run([&](Completion *d) {
      // Type 0 is a device, which is stored by having no "fileType" key. False is not the default,
      // so this time the flag is written out.
      return ZestroOffline_ParallelSetBackingInfo(handle_, Completion::Callback, d, "parallel2",
                                                  0, nullptr, false);
   })) << done_.text;
   EXPECT_EQ(Stored("parallel2.autodetect"), "TRUE");
   EXPECT_EQ(Stored("parallel2.fileType"), std::nullopt);
   EXPECT_EQ(Stored("parallel2.fileName"), "out.txt");
   EXPECT_EQ(Stored("parallel2.bidirectional"), "FALSE");

   std::string before = ReadAll(path_);
   // One label past the last port, one with a leading zero and one with a trailing letter. All get
   // the same message, with the label quoted as it was given.
   for (const char *label : {"parallel3", "parallel01", "parallel1x"}) {
      SCOPED_TRACE(label);
      EXPECT_FALSE(Run([&](Completion *d) {
         return ZestroOffline_ParallelSetBackingInfo(handle_, Completion::Callback, d, label, 1,
                                                     "x", true);
      }));
      EXPECT_EQ(Text(done_), std::string("Device label '") + label + "' is invalid.");
   }
   EXPECT_EQ(ReadAll(path_), before);
   EXPECT_TRUE(Run([&](Completion *d) {
      return ZestroOffline_ParallelPurge(handle_, Completion::Callback, d, "parallel2");
   })) << done_.text;
   EXPECT_EQ(Stored("parallel2.present"), std::nullopt);
   // The purge takes just the keys of its own label; the entry for the port that cannot be
   // addressed stays in the file.
   EXPECT_EQ(Stored("parallel3.present"), "TRUE");
}

TEST_F(PortsTest, SharedFolderCountFollowsSetsAndPurges)
{
   // The key holds a count, so it is one more than the highest number in use. Enabling folder 5
   // raises it from 2 to 6. Purging folder 5, the last slot, lowers it by one to 5, and purging
   // folder 1, which is not the last slot, leaves it alone.
   OpenText("sharedFolder.maxNum = \"2\"\nsharedFolder1.present = \"TRUE\"\n");
   auto enable = [&](const char *label) {
      return Run([&](Completion *d) {
         return ZestroOffline_SHAREFSSetEnabled(handle_, Completion::Callback, d, label, true);
      });
   };
   auto purge = [&](const char *label) {
      return Run([&](Completion *d) {
         return ZestroOffline_SHAREFSPurge(handle_, Completion::Callback, d, label);
      });
   };
   EXPECT_TRUE(enable("sharedFolder5")) << done_.text;
   EXPECT_EQ(Stored("sharedFolder5.enabled"), "TRUE");
   EXPECT_EQ(Stored("sharedFolder.maxNum"), "6");
   EXPECT_TRUE(purge("sharedFolder5")) << done_.text;
   EXPECT_EQ(Stored("sharedFolder.maxNum"), "5");
   EXPECT_TRUE(purge("sharedFolder1")) << done_.text;
   EXPECT_EQ(Stored("sharedFolder.maxNum"), "5");
   EXPECT_EQ(Stored("sharedFolder1.present"), std::nullopt);

   /* The last number whose count fits the count's int, and the first that
    * does not. */
   EXPECT_TRUE(enable("sharedFolder2147483646")) << done_.text;
   EXPECT_EQ(Stored("sharedFolder.maxNum"), "2147483647");
   std::string before = ReadAll(path_);
   // Folder 2147483647 would need a count of 2147483648, which is more than the int holds.
   // 4294967296 is 2 to the power of 32 and would turn into folder 0 if it were cut to 32 bits.
   for (const char *label : {"sharedFolder2147483647", "sharedFolder4294967296",
                             "sharedFolder01", "sharedFolder1x", "share0"}) {
      SCOPED_TRACE(label);
      EXPECT_FALSE(enable(label));
      EXPECT_EQ(Text(done_), std::string("Shared folder label (") + label + ") is invalid.");
   }
   // Kept out of the loop because the loop joins the label to a std::string, which must not be
   // done with a null pointer.
   EXPECT_FALSE(enable(nullptr));
   EXPECT_EQ(Text(done_), "Shared folder label (NULL) is invalid.");
   EXPECT_EQ(ReadAll(path_), before);
}

/* A count of two billion slots lists what the file holds, without a walk
 * of the slots. */
TEST_F(PortsTest, SharedFolderQueryOfAHugeCountListsThePresentFolders)
{
   // Two of the five entries may be listed. Folder 4 is not present, and "03" and "7x" are not
   // labels a query would write. The file names folder 2000000000 before folder 3, yet the result
   // is expected in order of number.
   OpenText("sharedFolder.maxNum = \"2147483647\"\n"
            "sharedFolder2000000000.present = \"TRUE\"\n"
            "sharedFolder3.present = \"TRUE\"\nsharedFolder3.hostPath = \"/srv/a\"\n"
            "sharedFolder03.present = \"TRUE\"\nsharedFolder4.present = \"FALSE\"\n"
            "sharedFolder7x.present = \"TRUE\"\n");
   SHAREFSFieldsShared *f = nullptr;
   Run([&](Completion *d) {
      ZestroOffline_QuerySHAREFS(handle_, Completion::Callback, d, &f);
      return true;
   });
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(f->perSharedFolderCount, 2u);
   EXPECT_STREQ(f->perSharedFolder[0].label, "sharedFolder3");
   EXPECT_STREQ(f->perSharedFolder[0].hostPath, "/srv/a");
   EXPECT_STREQ(f->perSharedFolder[1].label, "sharedFolder2000000000");
   ZestroFields_Free(f);

   /* Folders at or above the count are not listed. */
   OpenText("sharedFolder.maxNum = \"3\"\nsharedFolder3.present = \"TRUE\"\n");
   f = nullptr;
   Run([&](Completion *d) {
      ZestroOffline_QuerySHAREFS(handle_, Completion::Callback, d, &f);
      return true;
   });
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->perSharedFolderCount, 0u);
   ZestroFields_Free(f);
}

}  // namespace
