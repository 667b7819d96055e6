/*
 * The encrypted part of a configuration: sealing, unlocking and its
 * failures (each leaves the dictionary locked and its write-back
 * identical), rekeying, replacing locators, copies, the exported key
 * cache, and an independent reader of a sealed file.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "keySafe/keySafe.h"
#include "dictionary/tests/dictTestUtil.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "dictionary/dictionaryInt.h"
#include "dictionary/dictionaryLine.h"
#include "msg/msg.h"
#include "keyLocator/keyLocatorCache.h"
#include "core/base64.h"

namespace {

using dicttest::TakeMessages;

// Each test seals a dictionary under a pass phrase with Rekey, writes it to text, loads that text
// and unlocks it, and checks the written text and the entries after a step. Load and Write turn
// text into a dictionary and back, Sealed and Reseal build the sealed inputs, and LineValue picks
// one value out of a text so that it can be compared or damaged. A Ring holds the pass phrase and
// frees it at the end of its scope. The last test hands a sealed file to a Python script, so the
// format is not judged by its own writer alone.
struct Ring {
   KeySafeUserRing *ring = nullptr;
   // A null password still creates a ring, but one without a pass phrase. The "no ring" case below
   // therefore passes an empty ring, not a null pointer, which Rekey takes as a request to make
   // the dictionary plain.
   explicit Ring(const char *password)
   {
      EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
      if (password != nullptr) {
         EXPECT_EQ(KeySafeUserRing_AddPassphrase(ring, password, "AES-256", nullptr), 0);
      }
   }
   ~Ring() { KeySafeUserRing_Destroy(ring); }
};

// Returns the text the dictionary would save. For an unlocked dictionary each call seals afresh,
// so two results differ in "encryption.data"; a locked one gives back the text it was loaded from.
std::string Write(Dictionary *dict)
{
   char *text = nullptr;
   size_t length = 0;
   EXPECT_TRUE(Dictionary_WriteToBuffer(dict, true, &text, &length));
   // EXPECT_TRUE lets the function go on after a failure, and building a std::string from a null
   // pointer is undefined, hence the test.
   std::string s = text != nullptr ? text : "";
   free(text);
   return s;
}

// Loading a sealed text succeeds without a key and leaves the dictionary locked. The caller owns
// the result and releases it with Dictionary_Free.
Dictionary *Load(const std::string &text)
{
   Dictionary *dict = Dictionary_Create();
   EXPECT_TRUE(Dictionary_LoadFromBufferNoMsgs(dict, text.c_str(), false));
   return dict;
}

/* A configuration with a clear and a sealed entry, sealed for password. */
std::string Sealed(const char *password, const std::string &extra = "")
{
   Dictionary *dict = Load("config.version = \"8\"\nmemsize = \"1024\"\n" + extra);
   Ring ring(password);
   EXPECT_TRUE(Dictionary_Rekey(dict, ring.ring));
   // Set after the rekey and addressed to the clear part by name. An entry set without naming a
   // part would be sealed like memsize.
   Dictionary_SetStringPlain(dict, "Clear", "displayName");
   std::string text = Write(dict);
   Dictionary_Free(dict);
   return text;
}

/* The value of an entry line of the written text. */
std::string LineValue(const std::string &text, const std::string &name)
{
   // The search is not tied to the start of a line, so the name must not also be the tail of a
   // longer name that stands earlier in the text.
   size_t at = text.find(name + " = \"");
   if (at == std::string::npos) {
      // Two texts that both lack the line compare equal, so the inequality check on
      // "encryption.data" also fails when nothing was sealed.
      return "";
   }
   // Skips the name, the space, the equals sign, the second space and the quote: for
   // "encryption.data", 15 characters, the value starts 19 after the match.
   at += name.size() + 4;
   return text.substr(at, text.find('"', at) - at);
}

TEST(DictCrypto, PlainUnlocksAtOnce)
{
   Dictionary *dict = Load("a = \"1\"\n");
   // With nothing sealed there is nothing to open, so no locator state, ring or message list is
   // needed.
   EXPECT_TRUE(Dictionary_Unlock(dict, nullptr, nullptr, nullptr));
   EXPECT_FALSE(Dictionary_IsEncrypted(dict));
   EXPECT_EQ(Dictionary_GetKeySafe(dict), nullptr);
   Dictionary_Free(dict);
}

TEST(DictCrypto, SealedRoundTripKeepsThePartsAndFreshData)
{
   std::string text = Sealed("pw");
   // The name has to be gone as well as the value: a sealed entry must not even show that it
   // exists.
   EXPECT_EQ(text.find("memsize"), std::string::npos);
   EXPECT_NE(text.find("displayName = \"Clear\""), std::string::npos);
   size_t safeAt = text.find("encryption.keySafe = ");
   size_t dataAt = text.find("encryption.data = ");
   ASSERT_NE(safeAt, std::string::npos);
   EXPECT_GT(dataAt, safeAt);

   Dictionary *dict = Load(text);
   EXPECT_TRUE(Dictionary_IsEncrypted(dict));
   /* A default read while locked does not conflict with the sealed entry. */
   EXPECT_EQ(Dictionary_GetInt(dict, 5, "memsize"), 5);
   Ring ring("pw");
   MsgList *messages = nullptr;
   ASSERT_TRUE(Dictionary_Unlock(dict, nullptr, ring.ring, &messages)) << TakeMessages(messages);
   // The three reads show which part holds the entry: the unaddressed and the encrypted read find
   // 1024, while the plain read falls back to its default of 0.
   EXPECT_EQ(Dictionary_GetInt(dict, 0, "memsize"), 1024);
   EXPECT_EQ(Dictionary_GetIntEncrypted(dict, 0, "memsize"), 1024);
   EXPECT_EQ(Dictionary_GetIntPlain(dict, 0, "memsize"), 0);
   EXPECT_EQ(Dictionary_GetInt(dict, 0, "config.version"), 8);
   char *shown = Dictionary_GetStringPlain(dict, nullptr, "displayName");
   EXPECT_STREQ(shown, "Clear");
   free(shown);
   // Unlocking consumes the line that held the key safe; it is no longer an entry of the
   // dictionary.
   EXPECT_TRUE(Dictionary_IsUnset(dict, "encryption.keySafe"));
   // No entry was set since the load, yet an unlocked dictionary already counts as modified.
   EXPECT_TRUE(Dictionary_IsModified(dict));
   /* Never shown in messages, logs or dumps. */
   EXPECT_TRUE(DictionaryIsSecret(dict, "memsize", true));
   EXPECT_FALSE(DictionaryIsSecret(dict, "displayName", false));
   EXPECT_TRUE(DictionaryIsSecret(dict, "encryption.keySafe", false));
   EXPECT_TRUE(DictionaryIsSecret(dict, "encryption.data", false));

   // Two writes of unchanged contents must not give the same sealed value, or an onlooker could
   // tell that nothing changed between them.
   std::string first = Write(dict);
   std::string second = Write(dict);
   EXPECT_NE(LineValue(first, "encryption.data"), LineValue(second, "encryption.data"));
   EXPECT_EQ(first.find("memsize"), std::string::npos);
   Dictionary_Free(dict);

   Dictionary *again = Load(second);
   ASSERT_TRUE(Dictionary_Unlock(again, nullptr, ring.ring, nullptr));
   EXPECT_EQ(Dictionary_GetInt(again, 0, "memsize"), 1024);
   Dictionary_Free(again);
}

TEST(DictCrypto, NoSealedEntriesStillWritesBothLines)
{
   Dictionary *dict = Load("config.version = \"8\"\nencryption.unspecified.default = \"plain\"\n");
   Ring ring("pw");
   ASSERT_TRUE(Dictionary_Rekey(dict, ring.ring));
   // Leaves config.version as the sole entry, so nothing remains to be sealed; the count of 1
   // after the unlock below confirms it.
   Dictionary_Unset(dict, "encryption.unspecified.default");
   std::string text = Write(dict);
   EXPECT_NE(text.find("config.version"), std::string::npos);
   EXPECT_NE(text.find("encryption.keySafe"), std::string::npos);
   ASSERT_NE(text.find("encryption.data"), std::string::npos);
   Dictionary_Free(dict);

   /* "plain" kept the entry in the clear; the sealed part is one line feed. */
   Dictionary *back = Load(text);
   ASSERT_TRUE(Dictionary_Unlock(back, nullptr, ring.ring, nullptr));
   EXPECT_EQ(Dictionary_NumEntries(back), 1);
   Dictionary_Free(back);
}

/* Every entry line fits, but the sealed part is one line, and longer than
 * a load reads: no text is made, and the message names that line. */
TEST(DictCrypto, ASealedPartTooLongForOneLineIsNeverWritten)
{
   Dictionary *dict = Load("config.version = \"8\"\n");
   Ring ring("pw");
   ASSERT_TRUE(Dictionary_Rekey(dict, ring.ring));
   /* Base-64 makes three bytes four. */
   const std::string value(DICTLL_MAX_LINE / 4 * 3 + 1024, 'v');
   // The entry fits on a line of its own, so the failure has to come from sealing. The 1024 bytes
   // beyond three quarters of the limit become about 1365 characters beyond the full limit in
   // base-64.
   ASSERT_TRUE(Dictionary_IsLoadableEntry(dict, "annotation", value.c_str()));
   Dictionary_SetStringEncrypted(dict, value.c_str(), "annotation");
   // Drops messages left by earlier calls, since the text below is compared as a whole.
   Msg_Reset(false);
   char *text = nullptr;
   size_t length = 0;
   EXPECT_FALSE(Dictionary_WriteToBuffer(dict, true, &text, &length));
   EXPECT_EQ(text, nullptr);
   MsgList *pending = Msg_GetMsgListAndReset();
   EXPECT_EQ(TakeMessages(pending),
             "Variable \"encryption.data\" cannot be written to a configuration file.\n");
   // A failed write must not mark the contents as saved.
   EXPECT_TRUE(Dictionary_IsModified(dict));
   Dictionary_Free(dict);
}

/* A sealed text whose "encryption.data" seals other plaintext. */
std::string Reseal(const std::string &sealedText, const char *password, const std::string &plain)
{
   // Seals the given plaintext as it stands, under the key safe of an existing text. That allows
   // contents an ordinary write would not produce, such as a repeated name, a comment or a name
   // outside ASCII.
   Dictionary *dict = Load(sealedText);
   Ring ring(password);
   EXPECT_TRUE(Dictionary_Unlock(dict, nullptr, ring.ring, nullptr));
   DynBuf out;
   DynBuf_Init(&out);
   EXPECT_TRUE(DictionaryEncryptData(dict, plain.c_str(), plain.size(), &out));
   // The length is passed because the buffer is not taken to end in a null byte. The output holds
   // the key safe line as well as the data line, which is why the result can be unlocked by
   // itself.
   std::string lines((const char *)out.data, out.length);
   DynBuf_Destroy(&out);
   Dictionary_Free(dict);
   // The clear displayName is there for the conflict case, whose sealed part carries the same name
   // with another value.
   return "config.version = \"8\"\ndisplayName = \"Clear\"\n" + lines;
}

TEST(DictCrypto, FailedUnlocksLeaveItLockedAndUnchanged)
{
   std::string good = Sealed("pw");
   std::string safe = LineValue(good, "encryption.keySafe");
   std::string data = LineValue(good, "encryption.data");
   std::string damaged = data;
   // Swaps one base-64 character for another valid one, and never for itself. Decoding still
   // succeeds, so the failure is met in decryption and not reported as bad base-64.
   damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
   struct Case {
      const char *name;
      std::string text;
      const char *password;
      // The message the failure must report, or null where the case checks just that the unlock
      // fails.
      const char *id;
   } cases[] = {
      {"wrong password", good, "nope", "msg.dictionary.unlock.noKey"},
      {"no ring", good, nullptr, "msg.dictionary.unlock.noKey"},
      {"malformed safe", "encryption.keySafe = \"x=1\"\nencryption.data = \"" + data + "\"\n",
       "pw", "msg.dictionary.unlock.keySafe"},
      {"empty safe", "encryption.keySafe = \"type=list;count=0\"\n", "pw",
       "msg.dictionary.unlock.keySafe"},
      {"bad base64", "encryption.keySafe = \"" + safe + "\"\nencryption.data = \"@@@@\"\n", "pw",
       "msg.dictionary.unlock.base64Fail"},
      {"damaged data", "encryption.keySafe = \"" + safe + "\"\nencryption.data = \"" + damaged +
                          "\"\n",
       "pw", "msg.dictionary.unlock.decryptFail"},
      {"conflict", Reseal(good, "pw", "displayName = \"Sealed\"\nx = \"1\"\n"), "pw",
       "msg.dictionary.conflicted.encryption"},
      {"name not ASCII", Reseal(good, "pw", "y = \"2\"\nn\xc3\xa9 = \"1\"\n"), "pw",
       "msg.dictionary.nameNotASCII"},
      {"bad mode", Reseal(good, "pw", "encryption.unspecified.default = \"maybe\"\n"), "pw",
       nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Dictionary *dict = Load(c.text);
      // Taken while the dictionary is still locked, as the reference for the text after the failed
      // unlock.
      std::string before = Write(dict);
      int entries = Dictionary_NumEntries(dict);
      Ring ring(c.password);
      MsgList *messages = nullptr;
      EXPECT_FALSE(Dictionary_Unlock(dict, nullptr, ring.ring, &messages));
      if (c.id != nullptr) {
         // TakeMessages uses up the list it is given, so it gets a copy and the original stays for
         // the walk over the IDs.
         EXPECT_NE(TakeMessages(MsgList_Copy(messages)).size(), 0u);
         std::string ids;
         // The expected ID may stand anywhere in the chain, so the IDs are joined and then
         // searched.
         for (MsgList *m = messages; m != nullptr; m = m->next) {
            ids += std::string(MsgList_GetMsgID(m)) + " ";
         }
         EXPECT_NE(ids.find(c.id), std::string::npos) << ids;
      }
      MsgList_Free(messages);
      EXPECT_EQ(Dictionary_GetKeySafe(dict), nullptr);
      EXPECT_TRUE(Dictionary_IsEncrypted(dict));
      EXPECT_EQ(Dictionary_NumEntries(dict), entries);
      EXPECT_EQ(Write(dict), before);
      // In the conflict case x follows the bad entry, and in the name case y comes before it.
      // Neither may remain, so an unlock that fails partway must take back what it had already
      // read.
      EXPECT_TRUE(Dictionary_IsUnset(dict, "x"));
      EXPECT_TRUE(Dictionary_IsUnset(dict, "y"));
      Dictionary_Free(dict);
   }
}

TEST(DictCrypto, RepeatedSealedNameKeepsItsFirstValue)
{
   std::string text = Reseal(Sealed("pw"), "pw", "a = \"1\"\na = \"2\"\n# note\n");
   Dictionary *dict = Load(text);
   Ring ring("pw");
   ASSERT_TRUE(Dictionary_Unlock(dict, nullptr, ring.ring, nullptr));
   EXPECT_EQ(Dictionary_GetInt(dict, 0, "a"), 1);
   std::string written = Write(dict);
   // The leading line feed is needed: a bare "a = " would also match the end of "encryption.data =
   // ".
   EXPECT_EQ(written.find("\na = "), std::string::npos);
   EXPECT_EQ(written.find("note"), std::string::npos);
   Dictionary_Free(dict);
}

/* Only the sealed text can say where unaddressed entries go: a mode line
 * added to the clear part of a sealed configuration sends nothing there. */
TEST(DictCrypto, ClearPartCannotChooseTheDefaultPart)
{
   // The mode line goes ahead of the sealed text, as anyone able to edit the file could add it
   // without knowing the pass phrase.
   std::string text = "encryption.unspecified.default = \"plain\"\n" + Sealed("pw");
   Dictionary *dict = Load(text);
   Ring ring("pw");
   ASSERT_TRUE(Dictionary_Unlock(dict, nullptr, ring.ring, nullptr));
   // Names no part, so the default decides where the entry goes.
   Dictionary_SetString(dict, "s3cret", "guestinfo.password");
   std::string written = Write(dict);
   EXPECT_EQ(written.find("s3cret"), std::string::npos);
   EXPECT_EQ(written.find("guestinfo.password"), std::string::npos);
   /* Nor when the key changes. */
   Ring other("other");
   ASSERT_TRUE(Dictionary_Rekey(dict, other.ring));
   written = Write(dict);
   EXPECT_EQ(written.find("s3cret"), std::string::npos);
   // memsize came from the sealed part and must stay there, even though the rekey works out the
   // parts with the forged mode line present.
   EXPECT_EQ(written.find("memsize"), std::string::npos);
   Dictionary_Free(dict);

   /* Nor in a copy (the snapshots' configurations are copies). */
   dict = Load(text);
   ASSERT_TRUE(Dictionary_Unlock(dict, nullptr, ring.ring, nullptr));
   Dictionary *copy = Dictionary_CloneEncrypted(dict, true);
   ASSERT_NE(copy, nullptr);
   Dictionary_SetString(copy, "s3cret", "guestinfo.password");
   written = Write(copy);
   EXPECT_EQ(written.find("s3cret"), std::string::npos);
   EXPECT_EQ(written.find("memsize"), std::string::npos);
   Dictionary_Free(copy);
   Dictionary_Free(dict);
}

TEST(DictCrypto, KeySafeWithoutDataKeepsSealing)
{
   std::string safe = LineValue(Sealed("pw"), "encryption.keySafe");
   // The safe alone is enough: a missing data line means no sealed entries yet, not a damaged
   // configuration.
   Dictionary *dict = Load("config.version = \"8\"\nencryption.keySafe = \"" + safe + "\"\n");
   Ring ring("pw");
   ASSERT_TRUE(Dictionary_Unlock(dict, nullptr, ring.ring, nullptr));
   EXPECT_TRUE(Dictionary_IsEncrypted(dict));
   // An unaddressed entry still goes to the sealed part, so the next write has to create the
   // missing data line.
   Dictionary_SetString(dict, "secret", "note");
   std::string text = Write(dict);
   EXPECT_NE(text.find("encryption.data"), std::string::npos);
   EXPECT_EQ(text.find("secret"), std::string::npos);
   Dictionary_Free(dict);
}

TEST(DictCrypto, RekeyRefusesALockedDictionary)
{
   std::string text = Sealed("pw");
   Dictionary *dict = Load(text);
   Ring ring("other");
   // A locked dictionary has the sealed entries only as ciphertext, so neither a new key nor a
   // plain text could carry them over. Both forms are refused and the text stays as it was.
   EXPECT_FALSE(Dictionary_Rekey(dict, ring.ring));
   EXPECT_FALSE(Dictionary_Rekey(dict, nullptr));
   EXPECT_EQ(Write(dict), text);
   Dictionary_Free(dict);

   /* Unlocked, a NULL ring makes it plain. */
   dict = Load(text);
   Ring right("pw");
   ASSERT_TRUE(Dictionary_Unlock(dict, nullptr, right.ring, nullptr));
   ASSERT_TRUE(Dictionary_Rekey(dict, nullptr));
   std::string plain = Write(dict);
   EXPECT_EQ(plain.find("encryption."), std::string::npos);
   EXPECT_NE(plain.find("memsize = \"1024\""), std::string::npos);
   Dictionary_Free(dict);
}

TEST(DictCrypto, ReplaceLocatorsSwapsAPassword)
{
   Dictionary *dict = Load(Sealed("old"));
   Ring oldRing("old");
   ASSERT_TRUE(Dictionary_Unlock(dict, nullptr, oldRing.ring, nullptr));
   Ring newRing("new");
   // The safe holds no locator of this type, so there is nothing to replace. The call after it
   // shows that the refusal left the dictionary usable.
   EXPECT_FALSE(Dictionary_ReplaceLocators(dict, KEYLOCATOR_TYPE_FQID, newRing.ring));
   ASSERT_TRUE(Dictionary_ReplaceLocators(dict, KEYLOCATOR_TYPE_PASSPHRASE, newRing.ring));
   std::string text = Write(dict);
   Dictionary_Free(dict);

   Dictionary *withOld = Load(text);
   // The new pass phrase takes the place of the old one; it is not added beside it.
   EXPECT_FALSE(Dictionary_Unlock(withOld, nullptr, oldRing.ring, nullptr));
   Dictionary_Free(withOld);
   Dictionary *withNew = Load(text);
   ASSERT_TRUE(Dictionary_Unlock(withNew, nullptr, newRing.ring, nullptr));
   EXPECT_EQ(Dictionary_GetInt(withNew, 0, "memsize"), 1024);
   Dictionary_Free(withNew);

   Dictionary *plain = Load("a = \"1\"\n");
   // A plain dictionary has no key safe whose locators could be replaced.
   EXPECT_FALSE(Dictionary_ReplaceLocators(plain, KEYLOCATOR_TYPE_PASSPHRASE, newRing.ring));
   Dictionary_Free(plain);
}

TEST(DictCrypto, CopiesKeepTheSealedPart)
{
   Dictionary *dict = Load(Sealed("pw"));
   Ring ring("pw");
   ASSERT_TRUE(Dictionary_Unlock(dict, nullptr, ring.ring, nullptr));
   KeySafe *safe = nullptr;
   // The clone belongs to the caller and is destroyed apart from the dictionary.
   ASSERT_TRUE(Dictionary_CloneKeySafe(dict, &safe));
   KeySafe_Destroy(safe);

   Dictionary *copy = Dictionary_Copy(dict, true);
   ASSERT_NE(copy, nullptr);
   EXPECT_NE(Dictionary_GetKeySafe(copy), nullptr);
   EXPECT_EQ(Dictionary_GetIntEncrypted(copy, 0, "memsize"), 1024);
   std::string text = Write(copy);
   EXPECT_EQ(text.find("memsize"), std::string::npos);
   Dictionary_Free(copy);

   // Without the sealed part the copy loses the key safe too, so it writes as an ordinary plain
   // configuration with the clear entries.
   Dictionary *clearOnly = Dictionary_Copy(dict, false);
   std::string clearText = Write(clearOnly);
   EXPECT_EQ(clearText.find("memsize"), std::string::npos);
   EXPECT_EQ(clearText.find("encryption."), std::string::npos);
   EXPECT_NE(clearText.find("displayName"), std::string::npos);
   Dictionary_Free(clearOnly);
   Dictionary_Free(dict);
}

TEST(DictCrypto, AnExportedCacheAloneOpensIt)
{
   std::string text = Sealed("pw");
   KeyLocatorState *state = nullptr;
   ASSERT_TRUE(KeyLocatorState_Create(nullptr, nullptr, &state));
   // The cache has to be on before the unlock, since the unlock is what fills it.
   KeyLocatorState_EnableCache(state);
   Dictionary *dict = Load(text);
   Ring ring("pw");
   ASSERT_TRUE(Dictionary_Unlock(dict, state, ring.ring, nullptr));
   Dictionary_Free(dict);
   char *cache = nullptr;
   size_t cacheLength = 0;
   ASSERT_EQ(KeyLocatorState_ExportCache(state, &cache, &cacheLength), 0);
   KeyLocatorState_Destroy(state);

   KeyLocatorState *fresh = nullptr;
   ASSERT_TRUE(KeyLocatorState_Create(nullptr, nullptr, &fresh));
   KeyLocatorState_EnableCache(fresh);
   ASSERT_EQ(KeyLocatorState_ImportCache(fresh, cache, cacheLength), 0);
   // The exported cache can open the configuration by itself, so it is released as a secret, which
   // takes its length.
   Crypto_FreeSecret(cache, cacheLength);
   dict = Load(text);
   // No ring is given: the imported cache is the one source of the key here.
   ASSERT_TRUE(Dictionary_Unlock(dict, fresh, nullptr, nullptr));
   EXPECT_EQ(Dictionary_GetInt(dict, 0, "memsize"), 1024);
   Dictionary_Free(dict);
   KeyLocatorState_Destroy(fresh);
}

class DictCryptoFile : public dicttest::TempDir {};

TEST_F(DictCryptoFile, AnIndependentReaderOpensASealedFile)
{
   // The values use |22 for a quote and |7C for a bar, the hexadecimal ASCII codes, to show that
   // escapes pass through sealing.
   Dictionary *dict = Load("config.version = \"8\"\nmemsize = \"1024\"\n"
                           "note = \"a |22quoted|22 |7C text\"\n");
   Ring ring("reader pw");
   ASSERT_TRUE(Dictionary_Rekey(dict, ring.ring));
   std::string path = Path("sealed.tqx");
   ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
   Dictionary_Free(dict);

   // popen runs the command through a shell, so the path and the pass phrase, which contains a
   // space, are quoted.
   std::string command = "/usr/bin/python3 " NORVANE_TEST_DATA "/sealedTqx.py open '" + path +
                         "' 'reader pw'";
   FILE *pipe = popen(command.c_str(), "r");
   ASSERT_NE(pipe, nullptr);
   std::string out;
   char buffer[256];
   size_t n;
   // Reads to the end before pclose; closing early could stop the script while it is still
   // writing.
   while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      out.append(buffer, n);
   }
   int status = pclose(pipe);
   // pclose returns a wait status, not an exit code, so the normal exit is tested before the code
   // is taken.
   ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
   EXPECT_NE(out.find("config.version = \"8\"\n"), std::string::npos) << out;
   EXPECT_NE(out.find("memsize = \"1024\"\n"), std::string::npos) << out;
   EXPECT_NE(out.find("note = \"a |22quoted|22 |7C text\"\n"), std::string::npos) << out;

   command = "/usr/bin/python3 " NORVANE_TEST_DATA "/sealedTqx.py open '" + path + "' wrong";
   // A wrong pass phrase must show in the exit status, as the output is thrown away.
   EXPECT_NE(system((command + " >/dev/null").c_str()), 0);
}

}  // namespace
