/*
 * Dictionary entries and typed access: defaults that leave nothing or a
 * default-holding entry, conversions of raw file text, change detection,
 * removal, iteration, the log dump, refused over-long keys, and the rule
 * that secret values never reach a message or a log line.
 */
#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dictTestUtil.h"
#include "log/tests/logCapture.h"
#include "dictionary/dictionaryLine.h"
#include "dictionary/dictionary.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "dictionary/dictionaryInt.h"

using dicttest::TakeMessages;

namespace {

// Checks what a dictionary holds, reports and writes after typed reads and sets. Each test starts
// with an empty dictionary, fills it from text or through setters, then looks at three things that
// can differ: the value returned, whether the dictionary counts as modified, and the text it
// writes. An entry may hold loaded text, a converted value or merely a default, and many
// expectations turn on which of these it is. Later tests capture the log and the message lists to
// look for secret values, and reach into the dictionary's internal fields to set up the encrypted
// cases.
class DictTyped : public ::testing::Test {
protected:
   void SetUp() override { dict_ = Dictionary_Create(); }
   void TearDown() override { Dictionary_Free(dict_); }

   // Returns void because ASSERT_TRUE needs it. A failed load ends only this helper, not the
   // calling test. The messages are taken, and the list freed, only when the assertion fails.
   void Load(const char *text)
   {
      MsgList *msgs = nullptr;
      ASSERT_TRUE(Dictionary_LoadFromBuffer(dict_, text, false, STRING_ENCODING_UTF8, &msgs))
         << TakeMessages(msgs);
   }

   std::string Written() { return dicttest::Written(dict_); }

   Dictionary *dict_ = nullptr;
};

TEST_F(DictTyped, ZeroDefaultsMakeNothingOtherDefaultsHoldAnEntry)
{
   EXPECT_EQ(Dictionary_GetInt(dict_, 0, "a"), 0);
   // A bool default leaves no entry even when it is true, unlike the integer 32 below.
   EXPECT_TRUE(Dictionary_GetBool(dict_, true, "b"));
   char *s = Dictionary_GetString(dict_, nullptr, "c");
   EXPECT_EQ(s, nullptr);
   EXPECT_FALSE(Dictionary_IsDefined(dict_, "a"));
   EXPECT_FALSE(Dictionary_IsDefined(dict_, "b"));
   EXPECT_FALSE(Dictionary_IsDefined(dict_, "c"));

   // A default other than zero is stored: the entry is defined and unset at once, is left out of
   // the entry count and the written text, and does not mark the dictionary as modified.
   EXPECT_EQ(Dictionary_GetInt(dict_, 32, "memsize"), 32);
   EXPECT_TRUE(Dictionary_IsDefined(dict_, "memsize"));
   EXPECT_TRUE(Dictionary_IsUnset(dict_, "memsize"));
   EXPECT_EQ(Dictionary_NumEntries(dict_), 0);
   EXPECT_FALSE(Dictionary_IsModified(dict_));
   EXPECT_EQ(Dictionary_GetInt(dict_, 64, "memsize"), 32);   /* the first default stays */
   EXPECT_EQ(Written(), ".encoding = \"UTF-8\"\n");

   // Setting the very value held as default turns the entry into a real one, which is now counted
   // and written. Since the value is equal, the dictionary still does not count as modified, so
   // that flag alone does not tell that the written text has grown.
   Dictionary_SetInt(dict_, 32, "memsize");
   EXPECT_FALSE(Dictionary_IsUnset(dict_, "memsize"));
   EXPECT_FALSE(Dictionary_IsModified(dict_));
   EXPECT_EQ(Dictionary_NumEntries(dict_), 1);
   EXPECT_EQ(Written(), ".encoding = \"UTF-8\"\nmemsize = \"32\"\n");
}

TEST_F(DictTyped, NamesAreFoundWithoutRegardToCase)
{
   Dictionary_SetInt(dict_, 1024, "memSize");
   // The default 0 would come back if the other spelling were not found.
   EXPECT_EQ(Dictionary_GetInt(dict_, 0, "memsize"), 1024);
   EXPECT_TRUE(Dictionary_HasPrefix(dict_, "MEM"));
   EXPECT_EQ(Dictionary_NumEntries(dict_), 1);
}

/* A walk of a caseless dictionary meets a name set in two cases once (what
 * a caller that lists the entries counts on); a dictionary made
 * case-sensitive keeps both. */
TEST_F(DictTyped, AWalkMeetsANameOnceWithoutRegardToCase)
{
   // The callback captures nothing, so that it can be passed as a plain function pointer; the
   // vector reaches it through the data argument.
   const auto names = [](Dictionary *dict) {
      std::vector<std::string> seen;
      Dictionary_Iterate(
         dict,
         [](const char *name, const char *, bool, int, void *data) {
            static_cast<std::vector<std::string> *>(data)->push_back(name);
         },
         &seen, false);
      return seen;
   };
   const char text[] = "memSize = \"1024\"\nother = \"x\"\n";
   Load(text);
   // The value comes first and the name is a printf-style format with its arguments. The set lands
   // in the entry loaded as memSize, which keeps its first spelling.
   Dictionary_SetString(dict_, "2048", "%s", "MEMSIZE");
   EXPECT_TRUE(Dictionary_IsCaseless(dict_));
   EXPECT_EQ(names(dict_), (std::vector<std::string>{"memSize", "other"}));

   // The true makes the dictionary case-sensitive, as the check below confirms, so MEMSIZE becomes
   // a third entry after the two loaded ones.
   Dictionary *exact = DictionaryCreateSized(0, true);
   MsgList *msgs = nullptr;
   ASSERT_TRUE(Dictionary_LoadFromBuffer(exact, text, false, STRING_ENCODING_UTF8, &msgs))
      << TakeMessages(msgs);
   Dictionary_SetString(exact, "2048", "%s", "MEMSIZE");
   EXPECT_FALSE(Dictionary_IsCaseless(exact));
   EXPECT_EQ(names(exact), (std::vector<std::string>{"memSize", "other", "MEMSIZE"}));
   Dictionary_Free(exact);
}

TEST_F(DictTyped, RawTextIsConvertedOnTheFirstTypedRead)
{
   struct Case {
      const char *text;
      int32_t expected;
      const char *warning;   /* message id, or NULL */
   } const cases[] = {
      {"0x20", 32, nullptr},
      {"010", 8, nullptr},
      {"4294967295", -1, nullptr},
      {"-12", -12, nullptr},
      {"abc", 77, "msg.dictionary.notInteger"},
      {"12abc", 77, "msg.dictionary.notInteger"},
      {"99999999999999999999999", 77, "msg.dictionary.integerOutOfRange"},
   };
   // A prefix picks the base: 0x20 is 32 and 010 is octal 8. 4294967295 fits 32 bits unsigned and
   // is returned as -1, while the longer number is out of range. Text with trailing letters is
   // refused whole, so 12abc gives the default 77 and not 12.
   for (const Case &c : cases) {
      std::string text = "v = \"" + std::string(c.text) + "\"\n";
      Load(text.c_str());
      int32_t def = 77;
      MsgList *msgs = nullptr;
      // The result is an untyped pointer to the value, to be cast to the type that was asked for;
      // the default is passed by address in the same way.
      EXPECT_EQ(*(const int32_t *)DictionaryGet(dict_, &def, DICT_INT32, "v", &msgs),
                c.expected) << c.text;
      // The id is null when there are no messages, and a std::string must not be built from null.
      EXPECT_EQ(MsgList_GetMsgID(msgs) != nullptr ? std::string(MsgList_GetMsgID(msgs)) : "",
                c.warning != nullptr ? c.warning : "") << c.text;
      MsgList_Free(msgs);
      /* A read changes nothing: the line goes back as it was read. */
      EXPECT_FALSE(Dictionary_IsModified(dict_));
      EXPECT_EQ(Written(), ".encoding = \"UTF-8\"\n" + text);
   }
}

TEST_F(DictTyped, OtherTypesConvertToo)
{
   Load("b = \"\"\nt = \"Auto\"\nq = \"-1\"\nd = \"1.5\"\nbad = \"maybe\"\nbig = \"0x10\"\n");
   // An empty value reads as true, not as the default false.
   EXPECT_TRUE(Dictionary_GetBool(dict_, false, "b"));
   int32_t unknown = 1;
   EXPECT_EQ(*(const int32_t *)Dictionary_Get(dict_, &unknown, DICT_TRISTATE, "t"), -1);
   EXPECT_EQ(Dictionary_GetInt64(dict_, 0, "q"), -1);
   EXPECT_EQ(Dictionary_GetInt64(dict_, 0, "big"), 16);
   EXPECT_DOUBLE_EQ(Dictionary_GetDouble(dict_, 0.0, "d"), 1.5);
   MsgList *msgs = nullptr;
   bool def = true;
   // Text that is no boolean yields the default along with a message.
   EXPECT_TRUE(*(const bool *)DictionaryGet(dict_, &def, DICT_BOOL, "bad", &msgs));
   EXPECT_EQ(MsgList_GetMsgID(msgs), std::string("msg.dictionary.notBoolean"));
   MsgList_Free(msgs);
   // The typed read above converted the entry, so its text now comes from the value -1 and no
   // longer from the "Auto" that was loaded.
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "t"), "DEFAULT");
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "d"), "1.5");
   EXPECT_EQ(Dictionary_GetAsString(dict_, "none"), nullptr);

   /* A name read with another type than it holds goes through its text. */
   EXPECT_EQ(Dictionary_GetInt(dict_, 5, "q"), -1);
   // The string returned is the caller's to free, unlike the one from Dictionary_GetAsString.
   char *text = Dictionary_GetString(dict_, nullptr, "d");
   EXPECT_STREQ(text, "1.5");
   free(text);
}

TEST_F(DictTyped, SettingTheHeldValueIsNoChange)
{
   Load("n = \"32\"\ns = \"\"\nf = \"0.25\"\n");
   Dictionary_SetInt(dict_, 32, "n");
   // Null and the empty string count as the same value, so neither of the two sets is a change.
   Dictionary_SetString(dict_, nullptr, "s");
   Dictionary_SetDouble(dict_, 0.25, "f");
   EXPECT_FALSE(Dictionary_IsModified(dict_));
   Dictionary_SetString(dict_, "", "s");
   EXPECT_FALSE(Dictionary_IsModified(dict_));

   Dictionary_SetDouble(dict_, NAN, "f");
   EXPECT_TRUE(Dictionary_IsModified(dict_));
   // Raw text set by a caller is converted by the next typed read and written from the converted
   // value: 0x21 becomes 33 in the file. A loaded line that is only read keeps its own spelling.
   Dictionary_SetRaw(dict_, "0x21", "n");
   EXPECT_EQ(Dictionary_GetInt(dict_, 0, "n"), 33);
   EXPECT_EQ(Written(), ".encoding = \"UTF-8\"\nn = \"33\"\ns = \"\"\nf = \"nan\"\n");
}

/* A file text that is no value of the type gives nothing to compare with:
 * a set lands in the file even when it equals the conversion's fallback,
 * and the next load reads what was set rather than its default. */
TEST_F(DictTyped, SettingOverTextThatDoesNotParseLands)
{
   Load("present = \"maybe\"\nn = \"abc\"\nf = \"1.5x\"\nt = \"perhaps\"\nw = \"12 \"\n");
   // False, 0 and 0.0 are the values a failed conversion could leave behind. Were they compared
   // with the held entry, the set would pass for no change and the unreadable text would stay.
   Dictionary_SetBool(dict_, false, "present");
   Dictionary_SetInt(dict_, 0, "n");
   Dictionary_SetDouble(dict_, 0.0, "f");
   int32_t off = 0;
   Dictionary_Set(dict_, &off, DICT_TRISTATE, "t");
   std::string text = Written();
   EXPECT_EQ(text, ".encoding = \"UTF-8\"\npresent = \"FALSE\"\nn = \"0\"\nf = \"0\"\n"
                   "t = \"FALSE\"\nw = \"12 \"\n");
   Dictionary *again = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBufferNoMsgs(again, text.c_str(), false));
   // The defaults differ from what was set, so a set that had not reached the text would show up
   // here as true or 32.
   EXPECT_FALSE(Dictionary_GetBool(again, true, "present"));
   EXPECT_EQ(Dictionary_GetInt(again, 32, "n"), 0);
   Dictionary_Free(again);
}

TEST_F(DictTyped, PartsFollowTheSelector)
{
   // In both calls the value is "k" or "v" and the name comes last; the first entry goes into the
   // encrypted part.
   Dictionary_SetStringEncrypted(dict_, "k", "secret");
   Dictionary_SetString(dict_, "v", "open");
   int seenEncrypted = 0;
   // The flag is added as 0 or 1, so the sum is the number of encrypted entries met.
   Dictionary_Iterate(dict_, [](const char *, const char *, bool encrypted, int, void *data) {
      *(int *)data += encrypted;
   }, &seenEncrypted, false);
   EXPECT_EQ(seenEncrypted, 1);
   /* A plain dictionary writes the encrypted part at the end, in the clear. */
   Dictionary_SetStringPlain(dict_, "w", "later");
   EXPECT_EQ(Written(), ".encoding = \"UTF-8\"\nopen = \"v\"\nlater = \"w\"\nsecret = \"k\"\n");
}

TEST_F(DictTyped, IterateSkipsDefaultsUnlessAsked)
{
   // Both reads leave an entry holding the default. The string read also returns a copy, which is
   // freed at once.
   Dictionary_GetInt(dict_, 5, "x");
   free(Dictionary_GetString(dict_, "d", "y"));
   auto count = [](const char *, const char *, bool, int, void *) {};
   // The return value is the number of entries visited: 0 without defaults, 2 with them.
   EXPECT_EQ(Dictionary_Iterate(dict_, count, nullptr, false), 0);
   EXPECT_EQ(Dictionary_Iterate(dict_, count, nullptr, true), 2);

   Dictionary_SetInt(dict_, 7, "z");
   std::vector<std::string> seen;
   Dictionary_Iterate(dict_, [](const char *name, const char *value, bool, int index,
                                void *data) {
      auto *v = (std::vector<std::string> *)data;
      v->push_back(std::to_string(index) + name + "=" + value);
   }, &seen, true);
   // The index counts visited entries from 0 in the order they were made, so "0x=5" is index 0,
   // name x, value 5.
   EXPECT_EQ(seen, (std::vector<std::string>{"0x=5", "1y=d", "2z=7"}));
}

TEST_F(DictTyped, UnsetAndUnsetPrefix)
{
   Load("sound.present = \"TRUE\"\nsound.fileName = \"a\"\nsoundcard.x = \"1\"\nkeep = \"1\"\n");
   // Adds a default-holding entry under the prefix, which must go along with the loaded ones.
   Dictionary_GetInt(dict_, 3, "sound.default");
   // The dot is part of the prefix, so soundcard.x stays. The second call returns false because
   // nothing with that prefix is left.
   EXPECT_TRUE(Dictionary_UnsetPrefix(dict_, "SOUND."));
   EXPECT_FALSE(Dictionary_UnsetPrefix(dict_, "sound."));
   EXPECT_TRUE(Dictionary_IsModified(dict_));
   EXPECT_TRUE(Dictionary_Unset(dict_, "KEEP"));
   EXPECT_FALSE(Dictionary_Unset(dict_, "keep"));
   EXPECT_EQ(Written(), ".encoding = \"UTF-8\"\nsoundcard.x = \"1\"\n");

   Dictionary *other = Dictionary_Create();
   Dictionary_GetInt(other, 3, "only.default");
   // Removing a default-holding entry reports success, yet the written text is the same with or
   // without it, so the dictionary stays unmodified.
   EXPECT_TRUE(Dictionary_Unset(other, "only.default"));
   EXPECT_FALSE(Dictionary_IsModified(other));   /* a default was all it held */
   Dictionary_Free(other);
}

/* A dictionary grown one entry at a time far past its first size, then
 * thinned out, finds what it holds (in any case) and nothing it dropped. */
TEST_F(DictTyped, GrowingAndThinningKeepEveryName)
{
   const int kNames = 5000;
   for (int i = 0; i < kNames; i++) {
      Dictionary_SetInt(dict_, i, "grown.name%d", i);
   }
   // Drops 1667 names spread evenly, 0, 3, 6 up to 4998, so the lookups that follow have to find
   // survivors among many removed neighbours.
   for (int i = 0; i < kNames; i += 3) {
      EXPECT_TRUE(Dictionary_Unset(dict_, ("grown.name" + std::to_string(i)).c_str()));
   }
   for (int i = 0; i < kNames; i++) {
      std::string name = "GROWN.Name" + std::to_string(i);
      EXPECT_EQ(Dictionary_IsDefined(dict_, name.c_str()), i % 3 != 0) << name;
      // Dropped names are not read, since a read with default -1 would itself leave an entry
      // holding it.
      if (i % 3 != 0) {
         EXPECT_EQ(Dictionary_GetInt(dict_, -1, "%s", name.c_str()), i) << name;
      }
   }
   // Puts the dropped names back with negative values: 2997 is divisible by 3 and now gives -2997,
   // while 2998 was never dropped and keeps its first value.
   for (int i = 0; i < kNames; i += 3) {
      Dictionary_SetInt(dict_, -i, "grown.name%d", i);
   }
   EXPECT_EQ(Dictionary_GetInt(dict_, 1, "grown.name%d", 2997), -2997);
   EXPECT_EQ(Dictionary_GetInt(dict_, 1, "grown.name%d", 2998), 2998);
}

TEST_F(DictTyped, ChoiceAndDefineFromText)
{
   // The list of choices ends with a null pointer. Matching ignores case and returns the spelling
   // of the list, so "true" gives TRUE.
   static const char *const choices[] = {"UNKNOWN", "TRUE", "FALSE", nullptr};
   Load("a = \"true\"\nb = \"\"\nc = \"perhaps\"\n");
   char *a = Dictionary_GetChoice(dict_, "UNKNOWN", choices, "%s", "a");
   EXPECT_STREQ(a, "TRUE");
   free(a);
   MsgList *msgs = nullptr;
   // An empty value takes the default silently; text that matches no choice takes it too, but with
   // a message.
   EXPECT_STREQ(DictionaryGetChoice(dict_, "UNKNOWN", choices, "b", &msgs), "UNKNOWN");
   EXPECT_EQ(msgs, nullptr);
   EXPECT_STREQ(DictionaryGetChoice(dict_, "UNKNOWN", choices, "c", &msgs), "UNKNOWN");
   EXPECT_EQ(MsgList_GetMsgID(msgs), std::string("msg.dictionary.notEnum"));
   MsgList_Free(msgs);
   msgs = nullptr;

   // The text is split at the equals sign without trimming, so the space belongs to the name "x ".
   // Text without an equals sign defines the name with an empty value.
   Dictionary_DefineFromText(dict_, "x =1", nullptr);
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "x "), "1");
   Dictionary_DefineFromText(dict_, "flag", nullptr);
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "flag"), "");
   // The strict form refuses a name that is already defined and leaves its value alone; the plain
   // form further down overwrites it.
   Dictionary_DefineFromTextStrict(dict_, "x =2", &msgs);
   EXPECT_EQ(MsgList_GetMsgID(msgs), std::string("msg.dictionary.alreadyDefined.string"));
   MsgList_Free(msgs);
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "x "), "1");
   Dictionary_DefineFromText(dict_, "x =3", nullptr);
   EXPECT_STREQ(Dictionary_GetAsString(dict_, "x "), "3");
}

TEST_F(DictTyped, OverlongKeysAreRefusedNotCut)
{
   // The two keys differ only beyond the size limit. Cutting them would make both the same key,
   // and the second set would replace the first.
   std::string common(DICTIONARY_KEY_SIZE + 10, 'k');
   Dictionary_SetInt(dict_, 1, "%s.one", common.c_str());
   Dictionary_SetInt(dict_, 2, "%s.two", common.c_str());
   EXPECT_EQ(Dictionary_NumEntries(dict_), 0);
   // A read with a refused key still answers with the caller's default.
   EXPECT_EQ(Dictionary_GetInt(dict_, 9, "%s.one", common.c_str()), 9);
   char *s = Dictionary_GetString(dict_, "d", "%s", common.c_str());
   EXPECT_STREQ(s, "d");
   free(s);
   EXPECT_FALSE(Dictionary_UnsetFormatted(dict_, "%s", common.c_str()));

   // One byte less than the size leaves room for the terminating NUL, so this key is accepted.
   std::string fits(DICTIONARY_KEY_SIZE - 1, 'f');
   Dictionary_SetInt(dict_, 3, "%s", fits.c_str());
   EXPECT_EQ(Dictionary_GetInt(dict_, 0, "%s", fits.c_str()), 3);
}

TEST_F(DictTyped, LogDumpHidesSecrets)
{
   logtest::Capture out("dict");
   ASSERT_TRUE(Log_AddOutput(&out.base));
   Load("guestinfo.ip = \"10.0.0.1\"\nethernet0.key = \"k1\"\ndataFileKey = \"k2\"\n"
        "memsize = \"512\"\n");
   // The value is "short" and the name is just ".key". It is printed in full, whereas
   // ethernet0.key, which has something before the dot, is hidden.
   Dictionary_SetString(dict_, "short", ".key");
   Dictionary_GetInt(dict_, 5, "defaulted");
   Dictionary_Log(dict_);
   std::string all;
   for (const std::string &line : out.Texts()) {
      all += line;
   }
   EXPECT_NE(all.find("DICT              guestinfo.ip = <not printed>\n"), std::string::npos)
      << all;
   EXPECT_NE(all.find("DICT             ethernet0.key = <not printed>\n"), std::string::npos);
   EXPECT_NE(all.find("DICT               dataFileKey = <not printed>\n"), std::string::npos);
   EXPECT_NE(all.find("DICT                      .key = \"short\"\n"), std::string::npos);
   EXPECT_NE(all.find("DICT                   memsize = \"512\"\n"), std::string::npos);
   // Searches the whole captured log, so the address may not turn up on any other line either.
   EXPECT_EQ(all.find("10.0.0.1"), std::string::npos);
   EXPECT_EQ(all.find("defaulted"), std::string::npos);
}

// Takes the place of the encryption hook and ignores the text it is given. It appends a fixed line
// of 7 bytes, so the written output shows where the sealed part goes.
bool FakeSeal(Dictionary *, const char *, size_t, DynBuf *out)
{
   return DynBuf_Append(out, "sealed\n", 7);
}

TEST_F(DictTyped, MessagesNeverQuoteSecretValues)
{
   /* An entry of the encrypted part of an unlocked configuration. */
   dict_->encryptHook = FakeSeal;
   Dictionary_SetRawEncrypted(dict_, "hunter2", "pin");
   int32_t def = 4;
   MsgList *msgs = nullptr;
   // The type is combined with a flag that selects the encrypted part. "hunter2" is no integer, so
   // the default 4 is returned, and the message may name the variable but not its text.
   EXPECT_EQ(*(const int32_t *)DictionaryGet(dict_, &def, DICT_INT32 | DICT_ENCRYPTED, "pin",
                                             &msgs), 4);
   std::string text = TakeMessages(msgs);
   EXPECT_NE(text.find("variable \"pin\""), std::string::npos) << text;
   EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;

   /* The sealed lines as they are parsed. */
   Dictionary *inner = Dictionary_Create();
   MsgList *innerMsgs = nullptr;
   ASSERT_TRUE(DictionarySetEncoding(inner, "US-ASCII", 0, &innerMsgs));
   // Set by hand so that the line below is handled as one that came out of the sealed part.
   inner->parsingSealed = true;
   // US-ASCII has no byte C3, so the line fails to convert and the error must not show it.
   EXPECT_EQ(DictionaryParseReadLine(inner, "pw = \"p\xC3\xA4ss\"", "pw", "p\xC3\xA4ss",
                                     &innerMsgs), DICT_PARSE_ERROR);
   text = TakeMessages(innerMsgs);
   EXPECT_NE(text.find("<not printed>"), std::string::npos) << text;
   // Looks for the tail of the value, so a partly quoted value is caught as well. The message's
   // own wording must not contain "ss" either.
   EXPECT_EQ(text.find("ss"), std::string::npos) << text;
   Dictionary_Free(inner);

   /* A secret name in a plain configuration. */
   Dictionary_SetRaw(dict_, "tok3n", "guestinfo.count");
   msgs = nullptr;
   DictionaryGet(dict_, &def, DICT_INT32, "guestinfo.count", &msgs);
   text = TakeMessages(msgs);
   EXPECT_EQ(text.find("tok3n"), std::string::npos) << text;

   /* The sealed part replaces the encrypted entries when written. */
   EXPECT_EQ(Written(), ".encoding = \"UTF-8\"\nguestinfo.count = \"4\"\nsealed\n");
}

TEST_F(DictTyped, EncryptedConfigurationStaysLockedAndUnchanged)
{
   const char *text = ".encoding = \"UTF-8\"\nmemsize = \"512\"\n"
                      "encryption.keySafe = \"locator/x\"\nencryption.data = \"AAAA\"\n";
   Load(text);
   EXPECT_TRUE(Dictionary_IsEncrypted(dict_));
   MsgList *msgs = nullptr;
   // Without the means to open the key safe, unlocking fails with a message. It must leave no key
   // safe behind and must not disturb the loaded lines, which are written back byte for byte.
   EXPECT_FALSE(Dictionary_Unlock(dict_, nullptr, nullptr, &msgs));
   EXPECT_EQ(MsgList_GetMsgID(msgs), std::string("msg.dictionary.unlock.keySafe"));
   MsgList_Free(msgs);
   EXPECT_EQ(Dictionary_GetKeySafe(dict_), nullptr);
   EXPECT_EQ(Written(), text);

   Dictionary *plain = Dictionary_Create();
   EXPECT_FALSE(Dictionary_IsEncrypted(plain));
   // With nothing encrypted there is nothing to unlock, so the call succeeds with all its optional
   // arguments null.
   EXPECT_TRUE(Dictionary_Unlock(plain, nullptr, nullptr, nullptr));
   Dictionary_Free(plain);
}

}  // namespace
