/*
 * The configuration accessor tables: a table over a dictionary, prefixed
 * views (also stacked), the store-or-remove helpers, group removal, the
 * filtered iteration of a view, and keys too long for a view's buffer.
 */
#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/configOps.h"
#include "dictionary/dictionary.h"

namespace {

// Runs the accessor tables against a real in-memory dictionary and checks what they leave in it.
// The fixture gives each test a new, empty dictionary table; a test writes through its slots,
// through views or through the store-or-remove helpers, then reads back through the getters or
// straight from the dictionary with Text. Views only borrow their parent, so a test frees its
// views, a stacked one before the view under it, before TearDown frees the table with its
// dictionary.
class ConfigOpsTest : public ::testing::Test {
protected:
   void SetUp() override { ops_ = ConfigOps_CreateDict(); }
   void TearDown() override { ConfigOps_FreeDict(ops_); }

   // Reads the dictionary itself, past the table's getters, so a stored empty text ("") can be
   // told from a missing key ("<absent>").
   std::string Text(const char *name)
   {
      const char *v = Dictionary_GetAsString(ops_->dict, name);
      return v != nullptr ? v : "<absent>";
   }

   ConfigOps *ops_ = nullptr;
};

TEST_F(ConfigOpsTest, DictionaryTableForwardsPlainKeys)
{
   ops_->SetString(ops_, "e1000", "ethernet0.virtualDev");
   ops_->SetInt(ops_, 4, "numvcpus");
   ops_->SetBool(ops_, true, "sound.present");
   ops_->SetDouble(ops_, 1.5, "ratio");
   // 2^40 does not fit in 32 bits, so a slot that narrowed the value on its way would fail the
   // read below.
   ops_->SetInt64(ops_, 1LL << 40, "big");
   // Raw text goes in as it stands and is interpreted only when read: "0x10" comes back from
   // GetInt as 16.
   ops_->SetRaw(ops_, "0x10", "raw");
   ops_->SetString(ops_, "x", "100%s");   /* a key is never a format */

   char *dev = ops_->GetString(ops_, nullptr, "ethernet0.virtualDev");
   EXPECT_STREQ(dev, "e1000");
   free(dev);
   EXPECT_EQ(ops_->GetInt(ops_, 0, "numvcpus"), 4);
   EXPECT_TRUE(ops_->GetBool(ops_, false, "sound.present"));
   EXPECT_DOUBLE_EQ(ops_->GetDouble(ops_, 0, "ratio"), 1.5);
   EXPECT_EQ(ops_->GetInt64(ops_, 0, "big"), 1LL << 40);
   EXPECT_EQ(ops_->GetInt(ops_, 0, "raw"), 16);
   EXPECT_EQ(Text("100%s"), "x");
   EXPECT_TRUE(ops_->IsDefined(ops_, "numvcpus"));
   EXPECT_TRUE(ops_->IsUnset(ops_, "nothing"));
   EXPECT_TRUE(ops_->IsModified(ops_));

   // The list ends with a null pointer. The stored "e1000" is one of the choices, so it wins over
   // the default "virtio".
   static const char *const choices[] = {"e1000", "virtio", nullptr};
   char *choice = ops_->GetChoice(ops_, "virtio", choices, "ethernet0.virtualDev");
   EXPECT_STREQ(choice, "e1000");
   free(choice);
   EXPECT_TRUE(ops_->Unset(ops_, "numvcpus"));
   // Unset answers whether it removed something, so the second call on the same key is FALSE.
   EXPECT_FALSE(ops_->Unset(ops_, "numvcpus"));
}

/* A key is a whole entry name, however long: set, read and removed. */
TEST_F(ConfigOpsTest, DictionaryTableTakesLongKeysWhole)
{
   // Longer than DICTIONARY_KEY_SIZE, so passing the key through a buffer of that size would cut
   // or refuse it.
   const std::string key = "annotation." + std::string(2 * DICTIONARY_KEY_SIZE, 'k');
   const char *k = key.c_str();
   ops_->SetString(ops_, "text", k);
   EXPECT_EQ(Text(k), "text");
   char *text = ops_->GetString(ops_, nullptr, k);
   EXPECT_STREQ(text, "text");
   free(text);
   ops_->SetInt(ops_, 7, k);
   EXPECT_EQ(ops_->GetInt(ops_, 0, k), 7);
   // This key differs from the first only in its last byte. Were long keys cut, both would land on
   // one entry and the count below would be 1 instead of 2.
   ops_->SetRaw(ops_, "0x20", (key + "r").c_str());
   EXPECT_EQ(ops_->GetInt(ops_, 0, (key + "r").c_str()), 32);
   EXPECT_EQ(Dictionary_NumEntries(ops_->dict), 2);
   EXPECT_TRUE(ops_->Unset(ops_, k));
   EXPECT_TRUE(ops_->IsUnset(ops_, k));
   EXPECT_TRUE(ops_->Unset(ops_, (key + "r").c_str()));
   EXPECT_EQ(Dictionary_NumEntries(ops_->dict), 0);
}

TEST_F(ConfigOpsTest, ViewsPrefixEveryKeyAndStack)
{
   ops_->SetBool(ops_, true, "sound.present");
   ops_->SetBool(ops_, true, "sched.sound.present");
   ConfigOps *sound = ConfigOps_CreatePrefixed(ops_, "%s.", "sound");
   ConfigOps *sched = ConfigOps_CreatePrefixed(ops_, "sched.");
   // Prefixes are added from the top view down: "fileName" becomes "sound.fileName" here, and
   // sched passes it on as "sched.sound.fileName".
   ConfigOps *schedSound = ConfigOps_CreatePrefixed(sched, "sound.");

   EXPECT_TRUE(sound->GetBool(sound, false, "present"));
   EXPECT_TRUE(schedSound->GetBool(schedSound, false, "present"));
   schedSound->SetString(schedSound, "a.wav", "fileName");
   EXPECT_EQ(Text("sched.sound.fileName"), "a.wav");
   EXPECT_TRUE(schedSound->IsModified(schedSound));

   ConfigOps_Free(schedSound);
   ConfigOps_Free(sched);
   ConfigOps_Free(sound);
}

TEST_F(ConfigOpsTest, StoreOrRemove)
{
   // Stored first so that the next call has something to remove; on an absent key a helper that
   // did nothing would pass too.
   ops_->SetInt(ops_, 1, "memsize");
   ConfigOps_SetIntOrRemove(ops_, nullptr, "memsize", 32, 32);
   EXPECT_EQ(Text("memsize"), "<absent>");
   ConfigOps_SetIntOrRemove(ops_, nullptr, "memsize", 32, 64);
   EXPECT_EQ(Text("memsize"), "64");
   ConfigOps_SetBoolOrRemove(ops_, "ethernet0", "present", false, true);
   EXPECT_EQ(Text("ethernet0.present"), "TRUE");
   ConfigOps_SetInt64OrRemove(ops_, "disk", "size", 0, 5);
   EXPECT_EQ(Text("disk.size"), "5");
   // A NaN differs even from itself, so this pair counts as unequal and is stored; the equal pair
   // 2.0 and 2.0 then removes the key.
   ConfigOps_SetDoubleOrRemove(ops_, nullptr, "r", NAN, NAN);
   EXPECT_EQ(Text("r"), "nan");
   ConfigOps_SetDoubleOrRemove(ops_, nullptr, "r", 2.0, 2.0);
   EXPECT_EQ(Text("r"), "<absent>");

   ConfigOps_SetStringOrRemove(ops_, nullptr, "dev", "e1000", "e1000");
   EXPECT_EQ(Text("dev"), "<absent>");
   ConfigOps_SetStringOrRemove(ops_, nullptr, "dev", nullptr, nullptr);
   EXPECT_EQ(Text("dev"), "<absent>");
   // Removing the key here would make a later read fall back to "x", so the missing value is kept
   // as an empty text.
   ConfigOps_SetStringOrRemove(ops_, nullptr, "dev", "x", nullptr);
   EXPECT_EQ(Text("dev"), "");
   ConfigOps_SetStringPlainOrRemove(ops_, "g", "k", nullptr, "v");
   EXPECT_EQ(Text("g.k"), "v");
   ConfigOps_SetStringEncryptedOrRemove(ops_, "g", "s", nullptr, "secret");
   // Read with the getter that matches the setter, since the stored form need not be the plain
   // text.
   char *s = ops_->GetStringEncrypted(ops_, nullptr, "g.s");
   EXPECT_STREQ(s, "secret");
   free(s);
   EXPECT_TRUE(ConfigOps_Remove(ops_, "g", "k"));
   EXPECT_FALSE(ConfigOps_Remove(ops_, "g", "k"));
}

TEST_F(ConfigOpsTest, RemoveGroupTakesOnlyTheGroup)
{
   // "soundcard.x" shares the letters but not the dot, and "sound" is the bare group name; neither
   // lies under "sound.", so both must survive.
   for (const char *k : {"sound.present", "sound.fileName", "soundcard.x", "sound"}) {
      ops_->SetString(ops_, "1", k);
   }
   EXPECT_TRUE(ConfigOps_RemoveGroup(ops_, "sound"));
   EXPECT_EQ(Text("sound.present"), "<absent>");
   EXPECT_EQ(Text("soundcard.x"), "1");
   EXPECT_EQ(Text("sound"), "1");

   ops_->SetString(ops_, "1", "usb.a");
   ops_->SetString(ops_, "1", "usb.b.c");
   ConfigOps *usb = ConfigOps_CreatePrefixed(ops_, "usb.");
   // A view clears everything under its own prefix and takes no account of the argument: both
   // "usb." keys go, though neither starts with "ignored".
   EXPECT_TRUE(usb->UnsetPrefix(usb, "ignored"));
   EXPECT_EQ(Text("usb.a"), "<absent>");
   EXPECT_EQ(Text("usb.b.c"), "<absent>");
   ConfigOps_Free(usb);
}

TEST_F(ConfigOpsTest, ViewIterateFiltersByPrefix)
{
   for (const char *k : {"sound.present", "other", "sound", "soundx", "SOUND.fileName"}) {
      ops_->SetString(ops_, "v", k);
   }
   ConfigOps *sound = ConfigOps_CreatePrefixed(ops_, "sound.");
   std::vector<std::string> seen;
   // The callback gets full names, not the view's short keys. A lambda without captures converts
   // to the plain function pointer, so the vector travels as client data.
   int n = sound->Iterate(sound, [](const char *name, const char *, bool, int index,
                                    void *data) {
      ((std::vector<std::string> *)data)->push_back(std::to_string(index) + ":" + name);
   }, &seen, false);
   EXPECT_EQ(n, 4);
   // The match ignores case and the prefix's final dot, which lets "sound" and "soundx" through.
   // The index counts only entries passed on: "other" is skipped, so "sound" gets 1.
   EXPECT_EQ(seen, (std::vector<std::string>{"0:sound.present", "1:sound", "2:soundx",
                                             "3:SOUND.fileName"}));

   /* A view over a view filters on both prefixes. */
   ops_->SetString(ops_, "v", "sched.sound.a");
   ops_->SetString(ops_, "v", "sched.other");
   ConfigOps *sched = ConfigOps_CreatePrefixed(ops_, "sched.");
   ConfigOps *schedSound = ConfigOps_CreatePrefixed(sched, "sound.");
   seen.clear();
   EXPECT_EQ(schedSound->Iterate(schedSound, [](const char *name, const char *, bool, int,
                                                void *data) {
      ((std::vector<std::string> *)data)->push_back(name);
   }, &seen, false), 1);
   EXPECT_EQ(seen, (std::vector<std::string>{"sched.sound.a"}));
   ConfigOps_Free(schedSound);
   ConfigOps_Free(sched);
   ConfigOps_Free(sound);
}

TEST_F(ConfigOpsTest, KeysTooLongForAViewAreRefused)
{
   ConfigOps *view = ConfigOps_CreatePrefixed(ops_, "scsi0:0.");
   // 132 bytes is too long even without the prefix. The keys a and b differ only after that point,
   // so cutting them would merge the two settings.
   std::string longKey(CONFIGOPS_KEY_SIZE, 'k');
   std::string a = longKey + "a";
   std::string b = longKey + "b";
   view->SetInt(view, 1, a.c_str());
   view->SetInt(view, 2, b.c_str());
   EXPECT_EQ(Dictionary_NumEntries(ops_->dict), 0);
   // The default 7 differs from the 1 written above, so a stored value could not pass for it.
   EXPECT_EQ(view->GetInt(view, 7, a.c_str()), 7);
   char *text = view->GetString(view, "def", a.c_str());
   EXPECT_STREQ(text, "def");
   free(text);
   EXPECT_TRUE(view->IsUnset(view, a.c_str()));
   EXPECT_FALSE(view->IsDefined(view, a.c_str()));
   EXPECT_FALSE(view->Unset(view, a.c_str()));

   /* The longest key that fits works. */
   std::string fits(CONFIGOPS_KEY_SIZE - 1 - strlen("scsi0:0."), 'f');
   // The prefix has 8 bytes, leaving 132 - 1 - 8 = 123 for the key; together with the terminator
   // they fill the buffer exactly.
   view->SetInt(view, 3, fits.c_str());
   EXPECT_EQ(view->GetInt(view, 0, fits.c_str()), 3);
   ConfigOps_Free(view);

   /* A prefix that does not fit makes a view that refuses every key. */
   std::string hugePrefix(200, 'p');
   // The formatted prefix has 201 bytes against a limit of 131, so even the short key "x" is
   // refused.
   ConfigOps *broken = ConfigOps_CreatePrefixed(ops_, "%s.", hugePrefix.c_str());
   broken->SetBool(broken, true, "x");
   EXPECT_FALSE(broken->GetBool(broken, false, "x"));
   EXPECT_FALSE(broken->UnsetPrefix(broken, ""));
   EXPECT_EQ(broken->Iterate(broken, [](const char *, const char *, bool, int, void *) {},
                             nullptr, true), 0);
   // The one entry is the longest fitting key stored above; the broken view added nothing.
   EXPECT_EQ(Dictionary_NumEntries(ops_->dict), 1);
   ConfigOps_Free(broken);
}

}  // namespace
