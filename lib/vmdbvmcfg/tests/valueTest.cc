/*
 * Value transfer between one configuration key and one tree node: defaults,
 * the fallback for a text the node refuses, choices in any case, and the
 * rule that a key is written only when its value changes.
 */
#include "vmdbvmcfg/tests/vmcfgFixture.h"

namespace {

using vmcfgtest::Fixture;
using vmcfgtest::LogLines;

class ValueTest : public Fixture {};

const VmdbVmCfgChoice kLevels[] = {
   {"none", "none"}, {"partial", "partial"}, {"full", "full"}, {nullptr, "none"}};
/* The tree's enumeration words differ from the file's; fallback "brakk". */
const VmdbVmCfgChoice kCompat[] = {{"h", "hosted"}, {nullptr, "brakk"}};
const VmdbVmCfgChoice kNoFallback[] = {{"h", "hosted"}, {nullptr, nullptr}};

TEST_F(ValueTest, ReadersTakeDefaultsAndFallBack)
{
   // An enumeration node refusing the file's word: one warning, the default.
   Load("productCompatibility = \"weird\"\n");
   {
      LogLines log;
      EXPECT_EQ(VmdbVmCfgReadStr(ctx_, "productCompatibility", &ops_, "productCompatibility",
                                 "brakk"),
                0);
      EXPECT_EQ(log.Count("Value `weird' for variable `productCompatibility' is not valid."), 1u);
   }
   EXPECT_EQ(Node("productCompatibility"), "brakk");
   // Without a default the refusal is the answer.
   EXPECT_EQ(VmdbVmCfgReadStr(ctx_, "productCompatibility", &ops_, "productCompatibility",
                              nullptr),
             VMDB_E_TYPEMISMATCH);
   // An absent key with no default passes NULL: the node is left empty.
   ASSERT_EQ(Vmdb_Set(ctx_, "name", "old"), 0);
   EXPECT_EQ(VmdbVmCfgReadStr(ctx_, "name", &ops_, "displayName", nullptr), 0);
   EXPECT_EQ(Node("name"), "");

   struct Case {
      const char *text;             // file value, NULL: absent
      const VmdbVmCfgChoice *table;
      const char *dflt;
      const char *expect;           // node afterwards
   } cases[] = {
      {"Full", kLevels, "none", "full"},          // another case finds the row
      {"bogus", kLevels, "partial", "partial"},   // outside: the default's row
      {"bogus", kCompat, "x", "brakk"},           // default not in the table: fallback
      {nullptr, kCompat, nullptr, "brakk"},
      {"H", kCompat, nullptr, "hosted"},
      {"bogus", kNoFallback, "x", "untouched"},   // NULL fallback: nothing stored
   };
   const char *node[] = {"annotation", "annotation", "productCompatibility",
                         "productCompatibility", "productCompatibility", "guestOS"};
   for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      const Case &c = cases[i];
      SCOPED_TRACE(i);
      Dictionary_Unset(dict_, "k");
      if (c.text != nullptr) {
         Dictionary_SetString(dict_, c.text, "k");
      }
      ASSERT_EQ(Vmdb_Set(ctx_, "guestOS", "untouched"), 0);
      EXPECT_EQ(VmdbVmCfgReadChoice(ctx_, node[i], &ops_, "k", c.dflt, c.table), 0);
      EXPECT_EQ(Node(node[i]), c.expect);
   }
}

TEST_F(ValueTest, WritersStoreOnlyChanges)
{
   bool changed = false;
   // The default is never written for an absent key; "" equals NULL.
   EXPECT_EQ(VmdbVmCfgSyncStr(&ops_, "a", "dflt", "dflt", &changed), 0);
   EXPECT_EQ(VmdbVmCfgSyncStr(&ops_, "b", nullptr, "", &changed), 0);
   EXPECT_EQ(VmdbVmCfgSyncStr(&ops_, "c", "x", nullptr, &changed), 0);
   EXPECT_EQ(VmdbVmCfgSyncBool(&ops_, "d", false, false, &changed), 0);
   EXPECT_EQ(VmdbVmCfgSyncInt(&ops_, "e", 5, 5, &changed), 0);
   EXPECT_FALSE(changed);
   EXPECT_EQ(Key("a"), "<absent>");
   EXPECT_EQ(Key("b"), "<absent>");
   EXPECT_FALSE(Dictionary_IsModified(dict_));
   EXPECT_TRUE(VmdbVmCfgStrEqual(nullptr, ""));
   EXPECT_TRUE(VmdbVmCfgStrEqual("", nullptr));
   EXPECT_FALSE(VmdbVmCfgStrEqual("A", "a"));

   EXPECT_EQ(VmdbVmCfgSyncStr(&ops_, "a", "dflt", "other", &changed), 0);
   EXPECT_TRUE(changed);
   EXPECT_EQ(Key("a"), "other");
   // The flag stays raised through writes that store nothing.
   EXPECT_EQ(VmdbVmCfgSyncStr(&ops_, "a", "dflt", "other", &changed), 0);
   EXPECT_EQ(VmdbVmCfgSyncInt64(&ops_, "f", 0, 0, &changed), 0);
   EXPECT_TRUE(changed);

   // A node holding "" writes "" over a value; an empty node leaves the key.
   changed = false;
   Dictionary_SetString(dict_, "full", "name");
   ASSERT_EQ(Vmdb_Set(ctx_, "name", ""), 0);
   EXPECT_EQ(VmdbVmCfgWriteStr(ctx_, "name", &ops_, "name", nullptr, &changed), 0);
   EXPECT_EQ(Key("name"), "");
   EXPECT_TRUE(changed);
   changed = false;
   Dictionary_SetString(dict_, "keep", "guestOS");
   EXPECT_EQ(VmdbVmCfgWriteStr(ctx_, "guestOS", &ops_, "guestOS", nullptr, &changed), 0);
   EXPECT_EQ(Key("guestOS"), "keep");
   EXPECT_FALSE(changed);

   // Choices: the fallback word writes nothing (0), an unknown word is -2,
   // a node without text -1.
   ASSERT_EQ(Vmdb_Set(ctx_, "productCompatibility", "brakk"), 0);
   EXPECT_EQ(VmdbVmCfgWriteChoice(ctx_, "productCompatibility", &ops_, "pc", nullptr, kCompat,
                                  &changed),
             0);
   EXPECT_EQ(Key("pc"), "<absent>");
   ASSERT_EQ(Vmdb_Set(ctx_, "annotation", "elsewhere"), 0);
   EXPECT_EQ(VmdbVmCfgWriteChoice(ctx_, "annotation", &ops_, "pc", nullptr, kCompat, &changed),
             VMDB_E_NOTFOUND);
   ASSERT_EQ(Vmdb_Set(ctx_, "productCompatibility", "hosted"), 0);
   EXPECT_EQ(VmdbVmCfgWriteChoice(ctx_, "productCompatibility", &ops_, "pc", nullptr, kCompat,
                                  &changed),
             0);
   EXPECT_EQ(Key("pc"), "h");
   EXPECT_TRUE(changed);

   // Typed writers pass a failing tree read on.
   ASSERT_EQ(Vmdb_Set(ctx_, "annotation", "x"), 0);
   EXPECT_EQ(VmdbVmCfgWriteInt(ctx_, "annotation", &ops_, "n", 0, &changed),
             VMDB_E_TYPEMISMATCH);
}

TEST_F(ValueTest, MappingTableKeepsKeysLiteralAndGuestInfoOut)
{
   ops_.SetString(&ops_, "v", "disk%d.name");
   EXPECT_EQ(Key("disk%d.name"), "v");
   ops_.SetRaw(&ops_, "1", "GuestInfo.x");
   ops_.SetRaw(&ops_, "1", "guestinfo.y");
   ops_.SetRaw(&ops_, "1", "guestinfoz");
   EXPECT_EQ(Key("GuestInfo.x"), "<absent>");
   EXPECT_EQ(Key("guestinfo.y"), "<absent>");
   EXPECT_EQ(Key("guestinfoz"), "1");
   // The dictionary's own table sets it.
   ConfigOps *own = ConfigOps_CreateForDict(dict_);
   own->SetRaw(own, "1", "GuestInfo.x");
   ConfigOps_Free(own);
   EXPECT_EQ(Key("GuestInfo.x"), "1");
}

}  // namespace
