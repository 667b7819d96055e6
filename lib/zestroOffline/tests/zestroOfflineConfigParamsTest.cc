/*
 * The ConfigParams back end through its entry points: the query lists the
 * configuration's entries in file order, SetEntry stores or
 * removes one entry by its literal name and refuses names that would not
 * read back as that one entry, and runtime entries are not supported while
 * the ConfigGeneration switch is off.
 */
#include <strings.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "featureState/featureState.h"
#include "snapshot/snapshot.h"
#include "testsupport/crashState.h"
#include "zestroOffline/tests/offlineTestUtil.h"
#include "zestroOffline/zestroOfflineApi.h"

namespace {

using offlinetest::Completion;
using zestrotest::IdentityOf;
using zestrotest::ReadAll;
using zestrotest::WriteAll;

class ConfigParamsTest : public offlinetest::OfflineTest {
protected:
   void SetUp() override
   {
      OfflineTest::SetUp();
      ZestroOfflineRegisterConfigParams();
   }

   void OpenText(const std::string &text)
   {
      path_ = Path("vm.tqx");
      WriteAll(path_, text);
      ASSERT_TRUE(Open(path_)) << init_.text;
   }

   /* name=value of each entry of the query's list, or of its runtime list. */
   std::vector<std::string> Query(bool runtime = false)
   {
      ConfigParamsFieldsShared *fields = nullptr;
      Completion done;
      ZestroOffline_QueryConfigParams(handle_, Completion::Callback, &done, &fields);
      EXPECT_EQ(done.calls, 1);
      EXPECT_EQ(done.status, ZESTRO_STATUS_DONE) << done.text;
      std::vector<std::string> entries;
      if (fields != nullptr) {
         const ConfigParams_Entry *list = runtime ? fields->runtimeValues : fields->values;
         uint64_t count = runtime ? fields->runtimeValuesCount : fields->valuesCount;
         for (uint64_t i = 0; i < count; i++) {
            entries.push_back(std::string(list[i].name) + "=" +
                              (list[i].value != nullptr ? list[i].value : "<null>"));
         }
      }
      ZestroFields_Free(fields);
      return entries;
   }

   Completion SetEntry(const char *name, const char *value)
   {
      Completion done;
      ZestroOffline_ConfigParamsSetEntry(handle_, Completion::Callback, &done, name, value);
      EXPECT_EQ(done.calls, 1);
      return done;
   }

   std::string path_;
};

const char kVm[] = ".encoding = \"UTF-8\"\n"
                   "config.version = \"8\"\n"
                   "virtualHW.version = \"19\"\n"
                   "# a comment\n"
                   "memsize = \"1024\"\n"
                   "displayName = \"vm\"\n"
                   "flag = TRUE\n"
                   "empty = \"\"\n";

TEST_F(ConfigParamsTest, QueryListsTheEntriesInFileOrder)
{
   OpenText(kVm);
   EXPECT_EQ(Query(), (std::vector<std::string>{"config.version=8", "virtualHW.version=19",
                                                "memsize=1024", "displayName=vm", "flag=TRUE",
                                                "empty="}));
   EXPECT_TRUE(Query(true).empty());
}

/* A list past the first sizes of its name index keeps every entry once, in
 * file order. */
TEST_F(ConfigParamsTest, QueryOfManyEntriesKeepsEachOnceInFileOrder)
{
   std::string text = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"19\"\n";
   std::vector<std::string> expected = {"config.version=8", "virtualHW.version=19"};
   for (int i = 0; i < 300; i++) {
      const std::string name = "dev" + std::to_string(i % 7) + ".key" + std::to_string(i);
      text += name + " = \"v" + std::to_string(i) + "\"\n";
      expected.push_back(name + "=v" + std::to_string(i));
   }
   OpenText(text);
   EXPECT_EQ(Query(), expected);
}

/* Texts of every length, one longer than the record keeps in one piece of
 * its storage and more of them than fit in a few, come back whole. */
TEST_F(ConfigParamsTest, QueryKeepsEveryTextWholeWhateverItsLength)
{
   std::string text = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"19\"\n";
   std::vector<std::string> expected = {"config.version=8", "virtualHW.version=19"};
   for (int i = 0; i < 10000; i++) {
      const std::string name = "dev" + std::to_string(i) + std::string(i % 50, 'n');
      const std::string value = i == 3 ? std::string(8000, 'L') : std::string(i % 300, 'v');
      text += name + " = \"" + value + "\"\n";
      expected.push_back(name + "=" + value);
   }
   OpenText(text);
   EXPECT_EQ(Query(), expected);
}

/* A name set again in another case is still one entry, and the query
 * lists it once. */
TEST_F(ConfigParamsTest, QueryListsANameSetInAnotherCaseOnce)
{
   OpenText(kVm);
   ASSERT_EQ(SetEntry("MEMSIZE", "2048").status, ZESTRO_STATUS_DONE);
   std::vector<std::string> memsize;
   for (const std::string &entry : Query()) {
      if (strncasecmp(entry.c_str(), "memsize=", 8) == 0) {
         memsize.push_back(entry.substr(8));
      }
   }
   EXPECT_EQ(memsize, std::vector<std::string>{"2048"});
}

TEST_F(ConfigParamsTest, SetEntryStoresOrRemovesOneEntry)
{
   OpenText(kVm);
   EXPECT_EQ(SetEntry("sched.mem.min", "512").status, ZESTRO_STATUS_DONE);
   std::string file = ReadAll(path_);
   EXPECT_EQ(file, std::string(kVm) + "sched.mem.min = \"512\"\n");

   /* The entry is removed and stored again, so it moves to the end. */
   EXPECT_EQ(SetEntry("displayName", "renamed").status, ZESTRO_STATUS_DONE);
   EXPECT_EQ(ReadAll(path_).find("displayName = \"vm\""), std::string::npos);
   EXPECT_NE(ReadAll(path_).find("displayName = \"renamed\"\n"), std::string::npos);
   EXPECT_EQ(Query().back(), "displayName=renamed");

   /* No value only removes. */
   EXPECT_EQ(SetEntry("sched.mem.min", nullptr).status, ZESTRO_STATUS_DONE);
   EXPECT_EQ(ReadAll(path_).find("sched.mem.min"), std::string::npos);
}

/* What a power loss can leave of a SetEntry: the configuration is whole,
 * the old text or the new, and the new once the call returned. */
TEST_F(ConfigParamsTest, EveryPowerLossStateOfASetEntryIsTheOldOrTheNewConfiguration)
{
   OpenText(kVm);
   crashstate::Start(dir_);
   EXPECT_EQ(SetEntry("sched.mem.min", "512").status, ZESTRO_STATUS_DONE);
   crashstate::Record r = crashstate::Stop();
   std::string now = ReadAll(path_);
   ASSERT_EQ(now, std::string(kVm) + "sched.mem.min = \"512\"\n");
   ASSERT_FALSE(r.ops.empty());
   EXPECT_TRUE(crashstate::Replay(r).at("vm.tqx") == now);
   for (const crashstate::CrashState &s : crashstate::States(r, 13, 24)) {
      auto it = s.folder.find("vm.tqx");
      ASSERT_NE(it, s.folder.end()) << "state after " << s.point;
      EXPECT_TRUE(it->second == now || (s.point < r.ops.size() && it->second == kVm))
         << "state after " << s.point << " of " << r.ops.size() << ":\n" << it->second;
   }
}

/* A name longer than the formatted keys of the accessors is still one
 * name: it is set and removed, and the entry of its first 1023 bytes stays. */
TEST_F(ConfigParamsTest, SetEntrySetsAndRemovesALongName)
{
   const std::string prefix(1023, 'k');
   const std::string text = std::string(kVm) + prefix + " = \"keep\"\n";
   OpenText(text);
   const std::string name = prefix + "x";
   EXPECT_EQ(SetEntry(name.c_str(), "v").status, ZESTRO_STATUS_DONE);
   EXPECT_EQ(ReadAll(path_), text + name + " = \"v\"\n");
   EXPECT_EQ(SetEntry(name.c_str(), nullptr).status, ZESTRO_STATUS_DONE);
   EXPECT_EQ(ReadAll(path_), text);
}

TEST_F(ConfigParamsTest, SetEntryRefusesNamesThatAreNotOneEntryName)
{
   OpenText(kVm);
   zestrotest::FileIdentity before = IdentityOf(path_);
   for (const char *name : {static_cast<const char *>(nullptr), "", "a b", "a\nmemsize",
                            "tab\there", "x=y", "x#y", "cr\rmemsize"}) {
      Completion done = SetEntry(name, "1");
      EXPECT_EQ(done.status, ZESTRO_STATUS_ERROR) << (name != nullptr ? name : "NULL");
      EXPECT_EQ(done.ids, std::vector<std::string>{"msg.zestro.invalidArgument"});
   }
   EXPECT_EQ(ReadAll(path_), kVm);
   EXPECT_TRUE(IdentityOf(path_) == before);
}

TEST_F(ConfigParamsTest, RuntimeEntriesAreNotSupportedWhileTheSwitchIsOff)
{
   ASSERT_FALSE(FeatureState_IsOn(FEATURE_ConfigGeneration));
   OpenText(kVm);
   Completion done;
   ZestroOffline_ConfigParamsSetRuntimeEntry(handle_, Completion::Callback, &done, "a", "b");
   EXPECT_EQ(done.status, ZESTRO_STATUS_ERROR);
   EXPECT_EQ(done.ids, std::vector<std::string>{"msg.zestro.notOnThisPlatform"});
   EXPECT_EQ(ReadAll(path_), kVm);
}

TEST(ConfigKeyClassTest, PrefixesChooseThePartOfAnEncryptedConfiguration)
{
   EXPECT_EQ(Snapshot_ConfigKeyCryptClass("displayName"), DICT_PLAIN);
   EXPECT_EQ(Snapshot_ConfigKeyCryptClass("encryptedVM.guid"), DICT_PLAIN);
   EXPECT_EQ(Snapshot_ConfigKeyCryptClass("dataFileKey"), DICT_ENCRYPTED);
   EXPECT_EQ(Snapshot_ConfigKeyCryptClass("guestinfo.ip"), DICT_ENCRYPTED);
   EXPECT_EQ(Snapshot_ConfigKeyCryptClass("GuestInfo.ip"), 0u);   /* with case */
   EXPECT_EQ(Snapshot_ConfigKeyCryptClass("guestinfo"), 0u);
   EXPECT_EQ(Snapshot_ConfigKeyCryptClass("memsize"), 0u);
   EXPECT_EQ(Snapshot_ConfigKeyCryptClass(nullptr), 0u);
}

} // namespace
