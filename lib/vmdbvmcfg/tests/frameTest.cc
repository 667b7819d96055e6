/*
 * The whole-configuration frame: the raw key list, the device index and
 * its look-ups, the search through the tree, and the sweep of elements the
 * configuration no longer has.
 */
#include "vmdbvmcfg/tests/vmcfgFixture.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;
using vmcfgtest::Fixture;

class FrameTest : public Fixture {
protected:
   static constexpr const char *kRaw = "/vm/#a/tqx/rawCfgState/val/";
   int ReadRaw()
   {
      EXPECT_EQ(Vmdb_SetCurrentPath(ctx_, kRaw), 0);
      int ret = VmdbVmCfg_CfgReadRaw(ctx_, &ops_);
      EXPECT_EQ(CurrentPath(), kRaw);
      return ret;
   }
   uint32_t RawCount()
   {
      uint32_t n = 0;
      EXPECT_EQ(Vmdb_GetNumChildren(ctx_, "/vm/#a/tqx/rawCfgState/val/all/#", &n), 0);
      return n;
   }
   // An element of class word with numbers ix/ctlrIx (-1: not set).
   void Element(const std::string &name, const char *word, int ix, int ctlrIx, bool present)
   {
      std::string e = "dev/" + name + "/";
      ASSERT_EQ(Vmdb_Set(ctx_, (e + "class").c_str(), word), 0);
      ASSERT_EQ(Vmdb_SetBool(ctx_, (e + "present").c_str(), present), 0);
      std::string body = e + "class/" + word + "/";
      if (ix >= 0) {
         ASSERT_EQ(Vmdb_SetInt(ctx_, (body + "ix").c_str(), ix), 0);
      }
      if (ctlrIx >= 0) {
         ASSERT_EQ(Vmdb_SetInt(ctx_, (body + "ctlrIx").c_str(), ctlrIx), 0);
      }
   }
};

TEST_F(FrameTest, RawListMirrorsEveryKeyButSecrets)
{
   std::string text;
   for (int i = 0; i < 17; i++) {
      text += "key" + std::to_string(i) + " = \"v" + std::to_string(i) + "\"\n";
   }
   Load(text);
   ASSERT_EQ(ReadRaw(), 0);
   EXPECT_EQ(RawCount(), 17u);
   EXPECT_EQ(Node("/vm/#a/tqx/rawCfgState/val/all/#0/key"), "key0");
   EXPECT_EQ(Node("/vm/#a/tqx/rawCfgState/val/all/#10/key"), "key16");
   EXPECT_EQ(Node("/vm/#a/tqx/rawCfgState/val/all/#10/value"), "v16");
   // A second read replaces the list.
   Load("only = \"1\"\nodd%d = \"2\"\ndataFileKey = \"k\"\nide0:0.password = \"p\"\n"
        "RemoteDisplay.vnc.key = \"x\"\nencryption.data = \"d\"\ncryptoState = \"s\"\n");
   ASSERT_EQ(ReadRaw(), 0);
   EXPECT_EQ(RawCount(), 2u);
   EXPECT_EQ(Node("/vm/#a/tqx/rawCfgState/val/all/#1/key"), "odd%d");
   EXPECT_EQ(Vmdb_Exists(ctx_, "/vm/#a/tqx/rawCfgState/val/all/#10/"), 1);
}

/* A list read again over the one in the tree ends as a read into an empty
 * list does: the same elements, keys and values, in the same order. */
TEST_F(FrameTest, RawListReadAgainMatchesAFreshRead)
{
   auto list = [&]() {
      std::vector<std::string> out;
      char elem[VMDB_PATH_SIZE];
      int ret = Vmdb_GetNextSibling(ctx_, "/vm/#a/tqx/rawCfgState/val/all/#", elem);
      while (ret == 0) {
         std::string e = elem;
         out.push_back(e + "=" + Node(e + "key") + "=" + Node(e + "value"));
         ret = Vmdb_GetNextSibling(ctx_, elem, elem);
      }
      EXPECT_EQ(ret, 1);
      return out;
   };
   const char *files[] = {
      "a = \"1\"\nb = \"2\"\nc = \"3\"\nd = \"4\"\n",
      "a = \"1\"\nb = \"2\"\nc = \"3\"\nd = \"4\"\n",   // unchanged
      "a = \"1\"\nb = \"20\"\nc = \"3\"\nd = \"\"\n",    // values changed
      "a = \"1\"\nc = \"3\"\nd = \"4\"\n",                // one gone in the middle
      "a = \"1\"\nc = \"3\"\nd = \"4\"\ne = \"5\"\nf = \"6\"\n",  // more
      "a = \"1\"\n",                                        // fewer
      "z = \"9\"\na = \"1\"\n",                              // another first
   };
   for (const char *text : files) {
      SCOPED_TRACE(text);
      Dictionary_Clear(dict_);
      Load(text);
      ASSERT_EQ(ReadRaw(), 0);
      std::vector<std::string> again = list();
      ASSERT_EQ(Vmdb_Unset(ctx_, "/vm/#a/tqx/rawCfgState/val/all"), 0);
      ASSERT_EQ(ReadRaw(), 0);
      EXPECT_EQ(again, list());
   }
}

TEST_F(FrameTest, RawWriteSetsEveryListedKeyButGuestInfo)
{
   Load("a = \"1\"\n");
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, kRaw), 0);
   const char *pairs[][2] = {{"a", "2"}, {"GuestInfo.x", "evil"}, {"odd%d", "lit"}, {"b", nullptr}};
   for (int i = 0; i < 4; i++) {
      std::string e = "all/#" + std::to_string(i) + "/";
      ASSERT_EQ(Vmdb_Set(ctx_, (e + "key").c_str(), pairs[i][0]), 0);
      if (pairs[i][1] != nullptr) {
         ASSERT_EQ(Vmdb_Set(ctx_, (e + "value").c_str(), pairs[i][1]), 0);
      }
   }
   ASSERT_EQ(Vmdb_Set(ctx_, "all/#9/value", "no key"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "all/#a/key", ""), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "all/#a/value", "empty key"), 0);
   bool changed = false;
   EXPECT_EQ(VmdbVmCfg_CfgWriteRaw(ctx_, &ops_, &changed), 0);
   EXPECT_TRUE(changed);
   EXPECT_EQ(Key("a"), "2");
   EXPECT_EQ(Key("GuestInfo.x"), "<absent>");
   EXPECT_EQ(Key("odd%d"), "lit");
   EXPECT_EQ(Key("b"), "");

   // Through the driver: the file is rewritten, a guest's key left as it was.
   std::string path = Path("vm.tqx");
   WriteAll(path, "config.version = \"8\"\nGuestInfo.x = \"mine\"\n");
   ASSERT_EQ(VmdbVmCfg_ReadConfig(ctx_, kVm, path.c_str(), nullptr, nullptr, nullptr, nullptr),
             0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/tqx/rawCfgState/val/all/#1/value", "evil"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/tqx/rawCfgState/val/all/#0/value", "8"), 0);
   ino_t before = 0;
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   before = st.st_ino;
   ASSERT_EQ(VmdbVmCfg_UpdateConfigFile(ctx_, path.c_str(), true, nullptr, nullptr, nullptr,
                                        kRaw, 8, 0, nullptr),
             0);
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   EXPECT_NE(st.st_ino, before);   // rewritten
   EXPECT_NE(ReadAll(path).find("GuestInfo.x = \"mine\""), std::string::npos);
}

// A raw-list name that would not load back as itself (a line break, a
// blank, "=" or "#") could smuggle in other entries, guest ones included,
// or leave a file that no longer reads: the write is refused, the file kept.
TEST_F(FrameTest, ARawNameThatWouldNotLoadBackLeavesTheFile)
{
   std::string path = Path("vm.tqx");
   const std::string original = "config.version = \"8\"\nmemsize = \"512\"\n";
   const char *names[] = {"x\nguestinfo.evil", "y = \"1\"\nz", "two words", "a#b", "a=b"};
   for (const char *name : names) {
      SCOPED_TRACE(name);
      WriteAll(path, original);
      ASSERT_EQ(VmdbVmCfg_ReadConfig(ctx_, kVm, path.c_str(), nullptr, nullptr, nullptr,
                                     nullptr),
                0);
      ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/tqx/rawCfgState/val/all/#1/value", "1024"), 0);
      ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/tqx/rawCfgState/val/all/#7/key", name), 0);
      ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/tqx/rawCfgState/val/all/#7/value", "v"), 0);
      EXPECT_EQ(VmdbVmCfg_UpdateConfigFile(ctx_, path.c_str(), true, nullptr, nullptr, nullptr,
                                           kRaw, 8, 0, nullptr),
                VMDB_E_INVALIDARG);
      EXPECT_EQ(ReadAll(path), original);
   }
   // The same list without the odd name is written.
   ASSERT_EQ(Vmdb_Unset(ctx_, "/vm/#a/tqx/rawCfgState/val/all/#7"), 0);
   EXPECT_EQ(VmdbVmCfg_UpdateConfigFile(ctx_, path.c_str(), true, nullptr, nullptr, nullptr,
                                        kRaw, 8, 0, nullptr),
             0);
   EXPECT_NE(ReadAll(path).find("memsize = \"1024\""), std::string::npos);
}

// A raw-list entry is written whatever the length of its name: none is
// dropped while the write reports success.
TEST_F(FrameTest, ARawEntryWithALongNameIsWritten)
{
   std::string path = Path("vm.tqx");
   WriteAll(path, "config.version = \"8\"\n");
   ASSERT_EQ(VmdbVmCfg_ReadConfig(ctx_, kVm, path.c_str(), nullptr, nullptr, nullptr, nullptr),
             0);
   const std::string name = "annotation." + std::string(2000, 'n');
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/tqx/rawCfgState/val/all/#5/key", name.c_str()), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "/vm/#a/tqx/rawCfgState/val/all/#5/value", "kept"), 0);
   ASSERT_EQ(VmdbVmCfg_UpdateConfigFile(ctx_, path.c_str(), true, nullptr, nullptr, nullptr,
                                        kRaw, 8, 0, nullptr),
             0);
   EXPECT_EQ(ReadAll(path), ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n" + name +
                               " = \"kept\"\n");
}

TEST_F(FrameTest, DeviceIndexPrefersThePresentElement)
{
   Element("#_d1", "scsiDev", 3, 0, false);
   Element("#_d2", "scsiDev", 3, 0, true);
   Element("#_d3", "scsiDev", 4, 0, false);
   Element("#_d4", "scsiDev", 4, 0, false);
   Element("#_d5", "scsiDev", 5, 1, true);
   Element("#_v", "vcpu", -1, -1, true);
   VmdbVmCfgDeviceIndex *index = nullptr;
   ASSERT_EQ(VmdbVmCfgBuildDeviceIndex(ctx_, &index), 0);
   char path[VMDB_PATH_SIZE];
   bool present = false;
   int32_t c0 = 0, c1 = 1, i3 = 3, i4 = 4, i5 = 5, m1 = -1;
   struct Case {
      const char *word;
      const int32_t *ctlr, *ix;
      int ret;
      const char *path;
      bool present;
   } cases[] = {
      {"scsiDev", &c0, &i3, 0, "dev/#_d2/", true},    // the present one wins
      {"scsiDev", &c0, &i4, 0, "dev/#_d4/", false},   // of absent ones the last
      {"scsiDev", nullptr, nullptr, 0, "dev/#_d2/", true},   // no ix: first present
      {"scsiDev", &c0, &i5, 2, nullptr, false},
      {"scsiDev", &c1, &i5, 0, "dev/#_d5/", true},
      {"vcpu", nullptr, &m1, 0, "dev/#_v/", true},    // no "ix" declared: -1
      {"vcpu", nullptr, &c0, 2, nullptr, false},
      {"nvmeDev", nullptr, nullptr, 2, nullptr, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.word) + " " + (c.ix ? std::to_string(*c.ix) : "-"));
      present = !c.present;
      EXPECT_EQ(VmdbVmCfgDeviceIndexLookup(index, c.word, c.ctlr, c.ix, path, &present), c.ret);
      EXPECT_EQ(present, c.present);
      if (c.path != nullptr) {
         EXPECT_STREQ(path, c.path);
         // The tree search agrees (it is what callers without an index use).
         char found[VMDB_PATH_SIZE];
         if (c.ix == nullptr || *c.ix >= 0) {
            EXPECT_EQ(VmdbVmCfgFindDevice(ctx_, c.word, c.ctlr, c.ix, found), 0);
            EXPECT_STREQ(found, c.path);
         }
      }
   }
   char found[VMDB_PATH_SIZE];
   EXPECT_EQ(VmdbVmCfgFindDevice(ctx_, "scsiDev", &c0, &i5, found), 2);
   VmdbVmCfgFreeDeviceIndex(index);
}

TEST_F(FrameTest, EveryReadSweepsElementsNoReaderWrote)
{
   Load("config.version = \"8\"\nscsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n");
   Element("#_foo", "scsiDev", 0, 0, true);
   ASSERT_EQ(VmdbVmCfg_CfgRead(ctx_, "vm.tqx", &ops_, 8, 1), 0);
   EXPECT_EQ(CurrentPath(), kVal);
   // The processors, memory, display and floppy 0 are there without keys.
   std::vector<std::string> want = {"dev/#_vcpu/",         "dev/#_scsiCtlr0/", "dev/#_memory/",
                                    "dev/#_scsiDev0:0/", "dev/#_floppy0/",   "dev/#_svga/"};
   EXPECT_EQ(Devices(), want);
   // A device the configuration lost goes with the next read.
   Dictionary_SetBool(dict_, false, "scsi0:0.present");
   Element("#_foo", "scsiDev", 0, 0, true);
   ASSERT_EQ(VmdbVmCfg_CfgRead(ctx_, "vm.tqx", &ops_, 8, 1), 0);
   want = {"dev/#_vcpu/", "dev/#_scsiCtlr0/", "dev/#_memory/", "dev/#_floppy0/",
           "dev/#_svga/"};
   EXPECT_EQ(Devices(), want);
}

}  // namespace
