/*
 * The display, TQX-logging, miscellaneous-options, tools, upgrade and
 * platform back ends end to end, through their entry points on fixture
 * VMs: query fields, setter checks with their messages, and what the file
 * holds afterwards.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "keySafe/keySafe.h"
#include "keyLocator/keyLocator.h"
#include "dictionaryCrypto/dictionaryCrypto.h"
#include "zestroOffline/zestroCrypto.h"
#include "zestroOffline/tests/deviceTestUtil.h"

namespace {

using offlineapitest::Text;
using devicetest::Completion;
using devicetest::kMinimal;
using zestrotest::ReadAll;
using zestrotest::WriteAll;


// Adjacent string literals are joined, so NORVANE_TEST_DATA has to be a literal as well. The
// script named here builds a saved-state file from a JSON description.
const char kCheckpointWriter[] = NORVANE_TEST_DATA "/../../snapshot/tests/vmFilesFixture.py";

// The tests share the handle and path of the base fixture. OpenText writes a configuration and
// opens it, the entry points act on handle_, and Stored or ReadAll shows what the file holds
// afterwards.
class DisplayToolsTest : public devicetest::DeviceTest {
protected:
   // The directory of the open configuration, without a trailing slash: "/t/vm.tqx" gives "/t". It
   // follows path_, so it is meaningful once a configuration has been opened.
   std::string Dir() { return path_.substr(0, path_.rfind('/')); }

};

/* ---- MKS ---- */

TEST_F(DisplayToolsTest, VncKeyIsTheScheduleOfThePasswordAndChangesNothing)
{
   OpenText(std::string(kMinimal) + "RemoteDisplay.vnc.password = \"abcdefghij\"\n");
   MKSFieldsShared *f = Query<MKSFieldsShared>(ZestroOffline_QueryMKS);
   ASSERT_NE(f, nullptr);
   ASSERT_NE(f->vncKey, nullptr);
   EXPECT_EQ(strlen(f->vncKey), 172u);
   // The key is copied because it has to outlive the record: it is compared below with the key of
   // a second configuration.
   std::string key = f->vncKey;
   ZestroFields_Free(f);
   /* Only the first 8 bytes count. */
   OpenText(std::string(kMinimal) + "RemoteDisplay.vnc.password = \"abcdefgh\"\n");
   f = Query<MKSFieldsShared>(ZestroOffline_QueryMKS);
   ASSERT_NE(f, nullptr);
   // "abcdefghij" and "abcdefgh" share their first eight bytes, so both passwords must give the
   // same key.
   EXPECT_EQ(key, f->vncKey);
   ZestroFields_Free(f);
   // The derived key appears in the query's record alone; it is neither put into the dictionary
   // nor counted as a change.
   EXPECT_TRUE(Ops()->IsUnset(Ops(), "RemoteDisplay.vnc.key"));
   EXPECT_FALSE(Ops()->IsModified(Ops()));
   Completion done;
   // An unrelated setter writes the file, and a key left in memory by the query would be written
   // with it. The check on the stored key rules that out.
   ASSERT_TRUE(ZestroOffline_MKSSetAccel3d(handle_, Completion::Callback, &done, true));
   EXPECT_EQ(Stored("mks.enable3d"), "TRUE");
   EXPECT_EQ(Stored("RemoteDisplay.vnc.key"), std::nullopt);
   /* Without a password the stored key is reported. */
   OpenText(std::string(kMinimal) + "RemoteDisplay.vnc.key = \"stored\"\n");
   f = Query<MKSFieldsShared>(ZestroOffline_QueryMKS);
   ASSERT_NE(f, nullptr);
   EXPECT_STREQ(f->vncKey, "stored");
   EXPECT_EQ(f->screenData, nullptr);
   ZestroFields_Free(f);
}

TEST_F(DisplayToolsTest, MksQueryReadsTheKeysAndUnknownRendererIsAutomatic)
{
   OpenText(std::string(kMinimal) + "mks.use3dRenderer = \"fancy\"\nsvga.maxWidth = \"800\"\n"
            "fullScreenSwitch.directKey = \"k\"\ncheckpoint.vmState = \"vm.tqss\"\n");
   MKSFieldsShared *f = Query<MKSFieldsShared>(ZestroOffline_QueryMKS);
   ASSERT_NE(f, nullptr);
   // "fancy" is no known renderer and reads as 2 instead of failing the query.
   EXPECT_EQ(f->renderer, 2);
   EXPECT_EQ(f->maxWidth, 800);
   EXPECT_STREQ(f->kvmDirectKey, "k");
   // No key map is in the text, so "us" is the query's own default.
   EXPECT_STREQ(f->vncKeyMap, "us");
   EXPECT_EQ(f->screenData, nullptr);   /* the saved state is missing */
   ZestroFields_Free(f);
}

TEST_F(DisplayToolsTest, MksScreenDataIsTheSavedStatesFirstImage)
{
   // The configuration names vm.tqss before the file exists. That is enough, because the saved
   // state is made further down and the query runs after it.
   OpenText(std::string(kMinimal) + "checkpoint.vmState = \"vm.tqss\"\n");
   zestrotest::WriteAll(Dir() + "/cpt.json",
                        R"([["MKSTQX", [["checkpoint.mks.numScreenshots", [], "u32", 2],
      ["imageData", [], "block", "text:primary screen"],
      ["checkpoint.mks.screenshot", [1], "block", "text:second screen"],
      ["checkpoint.mks.displayTopology.displayId", [0], "u16", 0],
      ["checkpoint.mks.displayTopology.isPrimary", [0], "u16", 1],
      ["checkpoint.mks.displayTopology.positionX", [0], "i32", 0],
      ["checkpoint.mks.displayTopology.positionY", [0], "i32", 0],
      ["checkpoint.mks.displayTopology.displayId", [1], "u16", 1],
      ["checkpoint.mks.displayTopology.isPrimary", [1], "u16", 0],
      ["checkpoint.mks.displayTopology.positionX", [1], "i32", 800],
      ["checkpoint.mks.displayTopology.positionY", [1], "i32", 0]]]])");
   int status = 0;
   // The script's exit status comes back through the last argument. The ASSERT stops here if the
   // saved state could not be built, instead of failing later on missing screen data.
   testsupport::RunShell(std::string("python3 ") + kCheckpointWriter + " checkpoint '" + Dir() +
                            "/vm.tqss' '" + Dir() + "/cpt.json'",
                         &status);
   ASSERT_EQ(status, 0);
   MKSFieldsShared *f = Query<MKSFieldsShared>(ZestroOffline_QueryMKS);
   ASSERT_NE(f, nullptr);
   ASSERT_NE(f->screenData, nullptr);
   // The image is a counted block of bytes, so the string is built with its length and does not
   // depend on a terminating zero. The second screen's image must not be the one returned.
   EXPECT_EQ(std::string((const char *)f->screenData, f->screenDataLength), "primary screen");
   ZestroFields_Free(f);
}

TEST_F(DisplayToolsTest, MksSetters)
{
   using Set = bool (*)(ZestroOffline *, Completion &);
   // Lambdas without captures convert to this plain function pointer, so a table row can hold its
   // own setter call.
   struct Case {
      const char *what;
      Set set;
      bool ok;
      const char *text;
      const char *key;
      // The value expected under key after the call; nullopt means the key is absent. A refused
      // setter must leave whatever an earlier row stored.
      std::optional<std::string> stored;
   } cases[] = {
      {"port 65536", [](ZestroOffline *h, Completion &d) {
          // 65536 is one more than the highest port, 65535.
          return ZestroOffline_MKSSetVNCPort(h, Completion::Callback, &d, 65536); },
       false, "The port number 65536 is invalid.", "RemoteDisplay.vnc.port", std::nullopt},
      {"port 5901", [](ZestroOffline *h, Completion &d) {
          return ZestroOffline_MKSSetVNCPort(h, Completion::Callback, &d, 5901); },
       true, "", "RemoteDisplay.vnc.port", "5901"},
      {"port 5900", [](ZestroOffline *h, Completion &d) {
          // 5900 is treated as the default: instead of being written, it removes the 5901 stored
          // by the row before.
          return ZestroOffline_MKSSetVNCPort(h, Completion::Callback, &d, 5900); },
       true, "", "RemoteDisplay.vnc.port", std::nullopt},
      {"connections -1", [](ZestroOffline *h, Completion &d) {
          return ZestroOffline_MKSSetMaxRemoteDispConnections(h, Completion::Callback, &d, -1); },
       true, "", "RemoteDisplay.maxConnections", "-1"},
      {"connections 41", [](ZestroOffline *h, Completion &d) {
          // The refused 41 leaves the -1 of the row before in place, so the order of these two
          // rows matters.
          return ZestroOffline_MKSSetMaxRemoteDispConnections(h, Completion::Callback, &d, 41); },
       false, "Maximum number of display connections (41) is invalid.",
       "RemoteDisplay.maxConnections", "-1"},
      {"vram 0", [](ZestroOffline *h, Completion &d) {
          return ZestroOffline_MKSSetSVGAVramSize(h, Completion::Callback, &d, 0); },
       false, "Video RAM (VRAM) size (0) is invalid.", "svga.vramSize", std::nullopt},
      {"graphics 2048", [](ZestroOffline *h, Completion &d) {
          return ZestroOffline_MKSSetSVGAGraphicsMemoryKB(h, Completion::Callback, &d, 2048); },
       false, "Graphics memory size (2048) is invalid.", "svga.graphicsMemoryKB", std::nullopt},
      {"resolution", [](ZestroOffline *h, Completion &d) {
          // One dimension of zero is enough for a refusal, although the other is 10.
          return ZestroOffline_MKSSetSVGAMaxResolution(h, Completion::Callback, &d, 0, 10); },
       false, "The SVGA height and/or width is invalid.", "svga.maxWidth", std::nullopt},
      {"ip", [](ZestroOffline *h, Completion &d) {
          return ZestroOffline_MKSSetVNCAddressString(h, Completion::Callback, &d, "::1"); },
       true, "", "RemoteDisplay.vnc.ip", "::1"},
      {"empty ip", [](ZestroOffline *h, Completion &d) {
          // An empty address is an error and keeps "::1", while the null address in the next row
          // removes the key.
          return ZestroOffline_MKSSetVNCAddressString(h, Completion::Callback, &d, ""); },
       false, "The address string is invalid.", "RemoteDisplay.vnc.ip", "::1"},
      {"absent ip", [](ZestroOffline *h, Completion &d) {
          return ZestroOffline_MKSSetVNCAddressString(h, Completion::Callback, &d, nullptr); },
       true, "", "RemoteDisplay.vnc.ip", std::nullopt},
      {"key map us", [](ZestroOffline *h, Completion &d) {
          // The query also reports "us" when the key is missing, yet here the value is written
          // out, unlike the default port.
          return ZestroOffline_MKSSetVNCKeyMap(h, Completion::Callback, &d, "us"); },
       true, "", "RemoteDisplay.vnc.keyMap", "us"},
      {"absent profile", [](ZestroOffline *h, Completion &d) {
          // Null is refused for the profile, though for the address above it means removal.
          return ZestroOffline_MKSSetKeyboardAndMouseProfile(h, Completion::Callback, &d,
                                                             nullptr); },
       false, "The keyboard mouse profile is invalid.", "keyboardAndMouseProfile", std::nullopt},
      {"filter", [](ZestroOffline *h, Completion &d) {
          return ZestroOffline_MKSSetKeyboardFilter(h, Completion::Callback, &d, 1); },
       true, "", "mks.keyboardFilter", "allow"},
      {"renderer", [](ZestroOffline *h, Completion &d) {
          return ZestroOffline_MKSSetRenderer3d(h, Completion::Callback, &d, 0); },
       true, "", "mks.use3dRenderer", "hardware"},
      {"autodetect", [](ZestroOffline *h, Completion &d) {
          // Turning autodetect on leaves no entry in the file.
          return ZestroOffline_MKSSetSVGAAutoDetect(h, Completion::Callback, &d, true); },
       true, "", "svga.autodetect", std::nullopt},
   };
   // The VM is opened once, before the loop, so what a row stores is still there for later rows.
   OpenText(kMinimal);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Completion done;
      EXPECT_EQ(c.set(handle_, done), c.ok);
      // On success no message may be left, so the expected text of those rows is the empty string.
      EXPECT_EQ(Text(done), c.text);
      EXPECT_EQ(Stored(c.key), c.stored);
   }
}

/* ---- LogTQX ---- */

TEST_F(DisplayToolsTest, LogFileNameAndLevels)
{
   OpenText(kMinimal);
   LogTQXFieldsShared *f = Query<LogTQXFieldsShared>(ZestroOffline_QueryLogTQX);
   ASSERT_NE(f, nullptr);
   // With no log file named, the query gives norvane.log in the VM's directory, and logging counts
   // as enabled.
   EXPECT_EQ(std::string(f->logFileName), Dir() + "/norvane.log");
   EXPECT_TRUE(f->enableLogging);
   ZestroFields_Free(f);
   Completion done;
   ASSERT_TRUE(ZestroOffline_LogTQXSetLogFileName(handle_, Completion::Callback, &done,
                                                  (Dir() + "/vm.log").c_str()));
   // The path was given in full, but a file in the VM's own directory is stored by its bare name.
   EXPECT_EQ(Stored("tqx.log.fileName"), "vm.log");
   EXPECT_FALSE(ZestroOffline_LogTQXSetLogLevel(handle_, Completion::Callback, &done, "", 200));
   // Both arguments are checked before the call gives up, so an empty module and level 200 give
   // two messages, the module's first.
   EXPECT_EQ(done.ids, (std::vector<std::string>{"msg.LogTQX.invalidModule",
                                                  "msg.LogTQX.logLevelOutOfRange"}));
   // A module name becomes part of a key, so characters that would break a line of the file are
   // refused, as are bytes outside ASCII.
   for (const char *bad : {"a b", "a=b", "a#b", "a\tb", "\xd0\xba\xd0\xbb"}) {
      EXPECT_FALSE(ZestroOffline_LogTQXSetLogLevel(handle_, Completion::Callback, &done, bad, 3));
      EXPECT_EQ(Text(done), "Specify a valid log module.") << bad;
   }
   ASSERT_TRUE(ZestroOffline_LogTQXSetLogLevel(handle_, Completion::Callback, &done, "disklib", 7));
   // The two setters write different keys: this one stores the number under loglevel.tqx, while
   // the next one stores a level name under the log filter.
   EXPECT_EQ(Stored("loglevel.tqx.disklib"), "7");
   ASSERT_TRUE(ZestroOffline_LogTQXControlModuleLogLevel(handle_, Completion::Callback, &done,
                                                         "disklib", 30));
   // The number is turned into a word: 30 gives "info" and 0 gives "audit". A level of -1 removes
   // the entry.
   EXPECT_EQ(Stored("tqx.log.filter.minLogLevel.disklib"), "info");
   ASSERT_TRUE(ZestroOffline_LogTQXControlModuleLogLevel(handle_, Completion::Callback, &done,
                                                         "disklib", 0));
   EXPECT_EQ(Stored("tqx.log.filter.minLogLevel.disklib"), "audit");
   ASSERT_TRUE(ZestroOffline_LogTQXControlModuleLogLevel(handle_, Completion::Callback, &done,
                                                         "disklib", -1));
   EXPECT_EQ(Stored("tqx.log.filter.minLogLevel.disklib"), std::nullopt);
   // Unlike the setter above, which checked the name's characters, this one refuses a well-formed
   // name that it does not know. The bad level is reported as well.
   EXPECT_FALSE(ZestroOffline_LogTQXControlModuleLogLevel(handle_, Completion::Callback, &done,
                                                          "nosuchmodule", 128));
   EXPECT_EQ(done.ids, (std::vector<std::string>{"msg.LogTQX.invalidModuleName",
                                                  "msg.LogTQX.logLevelOutOfRange"}));
}

/* ---- MiscOpts ---- */

TEST_F(DisplayToolsTest, MiscOptsQueryOfAFixture)
{
   // The text mixes relative and absolute paths, known and unknown words, and a gap at readme1, so
   // that a single query covers these conversions.
   OpenText(std::string(kMinimal) +
            "suspend.directory = \"susp\"\nworkingDir = \"/var/tmp/work\"\n"
            "readme.numFiles = \"3\"\nreadme0.fileName = \"a.txt\"\nreadme2.fileName = \"c.rtf\"\n"
            "gui.viewModeAtPowerOn = \"fullscreen\"\ngui.lastPoweredViewMode = \"bogus\"\n"
            "sched.swap.hostLocal = \"disabled\"\nnvram = \"vm.nvram\"\n"
            "namespaceMgr.dbFile = \"ns.db\"\n");
   // The NVRAM path is reported just when its file exists, so the file is created before the
   // query.
   WriteAll(Dir() + "/vm.nvram", "nv");
   MiscOptsFieldsShared *f = Query<MiscOptsFieldsShared>(ZestroOffline_QueryMiscOpts);
   ASSERT_NE(f, nullptr);
   // Relative names are resolved against the VM's directory, while the absolute working directory
   // is passed through unchanged.
   EXPECT_EQ(std::string(f->suspendDirectory), Dir() + "/susp");
   EXPECT_STREQ(f->workingDir, "/var/tmp/work");
   EXPECT_EQ(std::string(f->nvramFileName), Dir() + "/vm.nvram");
   EXPECT_EQ(std::string(f->namespaceDataFileName), Dir() + "/ns.db");
   EXPECT_EQ(f->viewModeAtPowerOn, 1);
   // The unknown word "bogus" reads as 0, whereas "fullscreen" reads as 1 in the field above.
   EXPECT_EQ(f->lastPoweredViewMode, 0);
   EXPECT_EQ(f->hostLocalSwap, 0);
   EXPECT_EQ(f->readMeInfo.maxFiles, 3);
   // The count allows readme0 to readme2, but readme1 names no file. It leaves no hole in the
   // list: "c.rtf" moves up to index 1.
   ASSERT_EQ(f->readMeInfo.filesCount, 2u);
   EXPECT_STREQ(f->readMeInfo.files[0], "a.txt");
   EXPECT_STREQ(f->readMeInfo.files[1], "c.rtf");
   EXPECT_EQ(f->configVersion, 8);
   EXPECT_EQ(f->memTrimRate, 30);
   EXPECT_STREQ(f->policyManagedVM, "UNKNOWN");
   EXPECT_STREQ(f->panemoCustomColor, "#c0c0c0");
   EXPECT_TRUE(f->buslogicNeeded);
   EXPECT_EQ(f->vmOpNotificationTimeout, -1);
   // This configuration is not encrypted, so there is no key server to report.
   EXPECT_EQ(f->keyServerId, nullptr);
   ZestroFields_Free(f);
   /* Without the nvram file and with no directories: the VM's own directory. */
   OpenText(kMinimal);
   f = Query<MiscOptsFieldsShared>(ZestroOffline_QueryMiscOpts);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->nvramFileName, nullptr);
   EXPECT_EQ(std::string(f->suspendDirectory), Dir());
   EXPECT_EQ(std::string(f->workingDir), Dir());
   EXPECT_EQ(f->readMeInfo.filesCount, 0u);
   ZestroFields_Free(f);
}

/* The count is the file's: a huge one still lists just the files the file
 * names below it, in number order, spelt as a lookup finds them. */
TEST_F(DisplayToolsTest, MiscOptsReadMeFilesOfAHugeCount)
{
   struct Case {
      const char *count;
      std::vector<std::string> files;
   } cases[] = {
      {"2147483647", {"a.txt", "seven.htm", "big.rtf"}},
      {"8", {"a.txt", "seven.htm"}},
      {"1", {"a.txt"}},
      {"-5", {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.count);
      // README7 comes before readme0 in the text, so file order would give another list. The names
      // with a leading zero, a trailing letter or a minus sign must not count as numbers.
      OpenText(std::string(kMinimal) + "readme.numFiles = \"" + c.count + "\"\n" +
               "README7.FILENAME = \"seven.htm\"\nreadme01.fileName = \"lead.txt\"\n"
               "readme2147483646.fileName = \"big.rtf\"\nreadme0.fileName = \"a.txt\"\n"
               "readme3x.fileName = \"x.txt\"\nreadme-1.fileName = \"m.txt\"\n");
      MiscOptsFieldsShared *f = Query<MiscOptsFieldsShared>(ZestroOffline_QueryMiscOpts);
      ASSERT_NE(f, nullptr);
      // The count is reported as the file gives it, even -5, whatever number of files is listed.
      // Index 2147483646 is the last one below the largest count, and a count of 8 still takes in
      // index 7.
      EXPECT_EQ(std::to_string(f->readMeInfo.maxFiles), c.count);
      std::vector<std::string> files;
      for (uint64_t i = 0; i < f->readMeInfo.filesCount; i++) {
         // emplace_back builds a std::string from the text, so the names stay usable after the
         // record is freed.
         files.emplace_back(f->readMeInfo.files[i]);
      }
      EXPECT_EQ(files, c.files);
      ZestroFields_Free(f);
   }
}

// The key that ServeKey hands out. It is global because the hook is a plain function; the test
// generates it before installing the hook and frees it after removing the hook.
CryptoKey *gServedKey = nullptr;

// Stands in for the key server: it answers a locator with key id "key-7" by exporting gServedKey
// as text, and refuses other ids by returning false.
bool ServeKey(KeyLocatorState *, void *, KeyLocator *locator, uint8_t **data, size_t *length,
              void *)
{
   if (strcmp(KeyLocator_FQIDGetKeyId(locator), "key-7") != 0) {
      return false;
   }
   KeyLocator *raw = nullptr;
   // The key is wrapped in a raw-key locator because the answer is a locator in text form, not the
   // bare key.
   KeyLocator_CreateRawKey(gServedKey, &raw);
   char *text = nullptr;
   KeyLocator_Export(raw, &text);
   // The locator can go once it has been exported. The exported text is not freed here, since it
   // is what the caller receives.
   KeyLocator_Destroy(raw);
   *data = reinterpret_cast<uint8_t *>(text);
   *length = strlen(text);
   return true;
}

TEST_F(DisplayToolsTest, MiscOptsKeyServerOfAnEncryptedConfiguration)
{
   const CryptoCipher *aes = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-256", &aes), 0);
   ASSERT_EQ(CryptoKey_Generate(aes, &gServedKey), 0);
   // The hook is installed before a key ring or configuration uses the key id, so that lookups of
   // "key-7" end in ServeKey.
   KeyLocator_SetDefaultFollow(ServeKey, nullptr);
   KeySafeUserRing *ring = nullptr;
   MsgList *messages = nullptr;
   // The ring holds the server and key names, not the key itself. These two names are what the
   // query has to report at the end.
   ASSERT_TRUE(Zestro_CreateFQIDUserRing("kms-1", "key-7", &messages, &ring));
   std::string path = Path("sealed.tqx");
   Dictionary *dict = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBufferNoMsgs(dict, kMinimal, false));
   // The dictionary must be rekeyed with the ring before Dictionary_Write, so that the file is
   // written encrypted.
   ASSERT_TRUE(Dictionary_Rekey(dict, ring));
   const CryptoCipher *xts = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("XTS-AES-256", &xts), 0);
   CryptoKey *dataKey = nullptr;
   ASSERT_EQ(CryptoKey_Generate(xts, &dataKey), 0);
   char *keyText = nullptr;
   size_t keyLength = 0;
   ASSERT_EQ(CryptoKey_Export(dataKey, nullptr, &keyText, &keyLength), 0);
   // The exported text comes with a length, so a temporary string supplies the terminating zero.
   // The temporary lives until the call has returned. dataFileKey belongs to the encrypted part of
   // a configuration.
   Dictionary_SetStringEncrypted(dict, std::string(keyText, keyLength).c_str(), "dataFileKey");
   // The exported key text is released with Crypto_FreeSecret as soon as the dictionary has been
   // given the value.
   Crypto_FreeSecret(keyText, keyLength);
   CryptoKey_Free(dataKey);
   ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
   Dictionary_Free(dict);
   KeySafeUserRing_Destroy(ring);
   path_ = path;
   // A plain if instead of an ASSERT: when the open fails, the test still reaches the lines that
   // remove the hook and free the key.
   if (Open(path_)) {
      MiscOptsFieldsShared *f = Query<MiscOptsFieldsShared>(ZestroOffline_QueryMiscOpts);
      ASSERT_NE(f, nullptr);
      EXPECT_STREQ(f->keyServerId, "kms-1");
      EXPECT_STREQ(f->keyId, "key-7");
      ZestroFields_Free(f);
   } else {
      ADD_FAILURE() << init_.text;
   }
   // The hook goes first, since ServeKey reads gServedKey and must not be reachable once the key
   // is freed.
   KeyLocator_SetDefaultFollow(nullptr, nullptr);
   CryptoKey_Free(gServedKey);
   gServedKey = nullptr;
}

TEST_F(DisplayToolsTest, MiscOptsSetters)
{
   OpenText(std::string(kMinimal) + "redoLogDir.a = \"x\"\nredoLogDir.b = \"y\"\n");
   Completion done;
   // The index is fine, so the extension alone is reported. With index -1 in the next call both
   // errors come back, the number's first.
   EXPECT_FALSE(ZestroOffline_MiscOptsSetReadMeFile(handle_, Completion::Callback, &done, 0,
                                                    "notes.PDF"));
   EXPECT_EQ(Text(done), "The read me file extension (notes.PDF) is invalid.");
   EXPECT_FALSE(ZestroOffline_MiscOptsSetReadMeFile(handle_, Completion::Callback, &done, -1,
                                                    "notes.pdf"));
   EXPECT_EQ(done.ids, (std::vector<std::string>{"msg.tqx.invalidReadMeNum",
                                                  "msg.tqx.invalidReadMeExtension"}));
   ASSERT_TRUE(ZestroOffline_MiscOptsSetReadMeFile(handle_, Completion::Callback, &done, 0,
                                                   "notes.TXT"));
   // The extension check ignores case, so ".TXT" passes, and the name is stored in the spelling it
   // was given.
   EXPECT_EQ(Stored("readme0.fileName"), "notes.TXT");
   ASSERT_TRUE(ZestroOffline_MiscOptsSetReadMeFile(handle_, Completion::Callback, &done, 0,
                                                   nullptr));
   EXPECT_EQ(Stored("readme0.fileName"), std::nullopt);
   ASSERT_TRUE(ZestroOffline_MiscOptsSetSuspendDirectory(handle_, Completion::Callback, &done,
                                                         "/var/tmp"));
   EXPECT_EQ(Stored("suspend.directory"), "/var/tmp");
   ASSERT_TRUE(ZestroOffline_MiscOptsSetSuspendDirectory(handle_, Completion::Callback, &done,
                                                         Dir().c_str()));
   // The VM's own directory is the default for suspending, so choosing it removes the entry
   // instead of storing a path.
   EXPECT_EQ(Stored("suspend.directory"), std::nullopt);
   ASSERT_TRUE(ZestroOffline_MiscOptsSetWorkingDirectory(handle_, Completion::Callback, &done,
                                                         "/var/tmp"));
   EXPECT_EQ(Stored("workingDir"), "/var/tmp");
   // Setting the working directory also clears the redoLogDir entries that were in the file.
   EXPECT_EQ(Stored("redoLogDir.a"), std::nullopt);
   // A trailing slash does not hide that this is the VM's own directory; the entry is removed as
   // it is for the suspend directory.
   ASSERT_TRUE(ZestroOffline_MiscOptsSetWorkingDirectory(handle_, Completion::Callback, &done,
                                                         (Dir() + "/").c_str()));
   EXPECT_EQ(Stored("workingDir"), std::nullopt);
   ASSERT_TRUE(ZestroOffline_MiscOptsSetHostLocalSwap(handle_, Completion::Callback, &done, 0));
   EXPECT_EQ(Stored("sched.swap.hostLocal"), "disabled");
   ASSERT_TRUE(ZestroOffline_MiscOptsSetHostLocalSwap(handle_, Completion::Callback, &done, 2));
   // A value of 2 stands for no setting of its own, so the "disabled" stored just before is
   // removed.
   EXPECT_EQ(Stored("sched.swap.hostLocal"), std::nullopt);
   EXPECT_FALSE(ZestroOffline_MiscOptsSetMaxHotRemoveWait(handle_, Completion::Callback, &done,
                                                          -5));
   EXPECT_EQ(Text(done), "Maximum hot-remove wait time (-5) is invalid.");
   EXPECT_FALSE(ZestroOffline_MiscOptsSetTQXStatsCollection(handle_, Completion::Callback, &done,
                                                            true));
   EXPECT_EQ(Text(done), "This operation is not supported on this platform.");
}

/* ---- Tools ---- */

TEST_F(DisplayToolsTest, ToolsSetters)
{
   OpenText(kMinimal);
   Completion done;
   ASSERT_TRUE(ZestroOffline_ToolsSetSyncTime(handle_, Completion::Callback, &done, false));
   // False is written out for this setting.
   EXPECT_EQ(Stored("tools.syncTime"), "FALSE");
   ASSERT_TRUE(ZestroOffline_ToolsSetAllowSyncTime(handle_, Completion::Callback, &done, false));
   EXPECT_EQ(Stored("time.synchronize.allow"), "FALSE");
   ASSERT_TRUE(ZestroOffline_ToolsSetAllowSyncTime(handle_, Completion::Callback, &done, true));
   // Allowing synchronization is the default and removes the key, so FALSE is the value seen in
   // the file.
   EXPECT_EQ(Stored("time.synchronize.allow"), std::nullopt);
   ASSERT_TRUE(ZestroOffline_ToolsSetGuestLogLevel(handle_, Completion::Callback, &done, 4));
   // The guest level is given as a number and stored as a word: 4 becomes "info", and 0 below
   // removes the entry.
   EXPECT_EQ(Stored("tqx.log.guest.level"), "info");
   ASSERT_TRUE(ZestroOffline_ToolsSetGuestLogLevel(handle_, Completion::Callback, &done, 0));
   EXPECT_EQ(Stored("tqx.log.guest.level"), std::nullopt);
}

TEST_F(DisplayToolsTest, PendingPackageIsDeletedLastAndOnlyInTheVmDirectory)
{
   OpenText(std::string(kMinimal) + "tools.deployPkg.fileName = \"old.zip\"\n");
   std::string old = Dir() + "/old.zip";
   WriteAll(old, "pkg");
   Completion done;
   /* Re-keying cannot succeed yet: nothing is deleted or written. */
   EXPECT_FALSE(ZestroOffline_ToolsSetPendingPackage(handle_, Completion::Callback, &done,
                                                     "new.zip", "key-1"));
   EXPECT_EQ(ReadAll(old), "pkg");
   // The failed call must leave both the old package and the entry that names it, or the
   // configuration would point to a deleted file.
   EXPECT_EQ(Stored("tools.deployPkg.fileName"), "old.zip");
   /* The same file name keeps the file. */
   ASSERT_TRUE(ZestroOffline_ToolsSetPendingPackage(handle_, Completion::Callback, &done,
                                                    "/elsewhere/old.zip", nullptr));
   // Names are compared by their last part: "/elsewhere/old.zip" and "old.zip" agree, so the file
   // in the VM's directory is kept while the entry takes the new path.
   EXPECT_EQ(ReadAll(old), "pkg");
   EXPECT_EQ(Stored("tools.deployPkg.fileName"), "/elsewhere/old.zip");
   /* A package outside the VM's directory is never deleted, also when its
    * name climbs out of a subdirectory or only starts like the directory. */
   std::string sibling = Dir() + "-other";
   mkdir(sibling.c_str(), 0755);
   std::string sub = Dir() + "/deploy";
   mkdir(sub.c_str(), 0755);
   // The last part of the VM's directory, needed to climb out of it and back into its sibling. For
   // "/t/vm" the second path is "/t/vm/deploy/../../vm-other/climb.zip", which is
   // "/t/vm-other/climb.zip".
   std::string base = Dir().substr(Dir().rfind('/') + 1);
   for (const std::string &kept :
        {sibling + "/keep.zip", sub + "/../../" + base + "-other/climb.zip"}) {
      SCOPED_TRACE(kept);
      WriteAll(kept, "keep");
      ASSERT_TRUE(ZestroOffline_ToolsSetPendingPackage(handle_, Completion::Callback, &done,
                                                       kept.c_str(), nullptr));
      // Clearing the entry is what could delete the package, so it is set first and then cleared.
      // Both names begin with the VM's directory as text, which must not be enough to count as
      // inside.
      ASSERT_TRUE(ZestroOffline_ToolsSetPendingPackage(handle_, Completion::Callback, &done,
                                                       nullptr, nullptr));
      EXPECT_EQ(ReadAll(kept), "keep");
      EXPECT_EQ(Stored("tools.deployPkg.fileName"), std::nullopt);
   }
   /* One in a subdirectory of it is inside, and deleted when replaced. */
   WriteAll(sub + "/customize.pkg", "pkg");
   ASSERT_TRUE(ZestroOffline_ToolsSetPendingPackage(handle_, Completion::Callback, &done,
                                                    "deploy/customize.pkg", nullptr));
   ASSERT_TRUE(ZestroOffline_ToolsSetPendingPackage(handle_, Completion::Callback, &done,
                                                    nullptr, nullptr));
   // access returns nonzero once the file is gone. The relative name was resolved against the VM's
   // directory.
   EXPECT_NE(access((sub + "/customize.pkg").c_str(), F_OK), 0);
   // The sibling lies beside the VM's directory, not in it, so the test removes it itself.
   std::filesystem::remove_all(sibling);
   /* One in it is deleted when it is replaced. */
   ASSERT_TRUE(ZestroOffline_ToolsSetPendingPackage(handle_, Completion::Callback, &done,
                                                    "old.zip", nullptr));
   ASSERT_TRUE(ZestroOffline_ToolsSetPendingPackage(handle_, Completion::Callback, &done,
                                                    nullptr, nullptr));
   // old.zip has survived each step since the start of the test; this time it is the named package
   // and is deleted when the entry is cleared.
   EXPECT_NE(access(old.c_str(), F_OK), 0);
   EXPECT_EQ(Stored("tools.deployPkg.fileName"), std::nullopt);
}

/* ---- Upgrade ---- */

TEST_F(DisplayToolsTest, ScheduledUpgradeVersion)
{
   OpenText(kMinimal);
   // 22 is the first value past the accepted 21 used below; 255 and -1 lie further outside.
   for (int32_t bad : {255, -1, 22}) {
      Completion done;
      EXPECT_FALSE(ZestroOffline_UpgradeSetScheduledUpgradeVersion(handle_, Completion::Callback,
                                                                   &done, bad));
      EXPECT_EQ(Text(done), "Upgrade version value (" + std::to_string(bad) + ") is invalid.");
   }
   Completion done;
   ASSERT_TRUE(ZestroOffline_UpgradeSetScheduledUpgradeVersion(handle_, Completion::Callback,
                                                               &done, 21));
   EXPECT_EQ(Stored("virtualHW.scheduledUpgrade.version"), "21");
   ASSERT_TRUE(ZestroOffline_UpgradeSetScheduledUpgradeVersion(handle_, Completion::Callback,
                                                               &done, 0));
   // Version 0 is valid and means that no upgrade is scheduled, so the entry is removed.
   EXPECT_EQ(Stored("virtualHW.scheduledUpgrade.version"), std::nullopt);
   EXPECT_FALSE(ZestroOffline_UpgradeSetScheduledUpgradeReason(handle_, Completion::Callback,
                                                               &done, nullptr));
   EXPECT_EQ(Text(done), "The upgrade reason value is invalid.");
}

TEST_F(DisplayToolsTest, ChangeVirtualHardwareChecksInOrder)
{
   // All four scheduledUpgrade keys are present, so that the last part of the test can show that a
   // completed upgrade clears them.
   const std::string text = "config.version = \"8\"\nvirtualHW.version = \"19\"\n"
                            "virtualHW.scheduledUpgrade.state = \"SCHEDULED\"\n"
                            "virtualHW.scheduledUpgrade.when = \"safe\"\n"
                            "virtualHW.scheduledUpgrade.version = \"21\"\n"
                            "virtualHW.scheduledUpgrade.reason = \"r\"\n";
   OpenText(text);
   Completion done;
   EXPECT_FALSE(ZestroOffline_UpgradeChangeVirtualHardware(handle_, Completion::Callback, &done,
                                                           0, 1, 0, false));
   EXPECT_EQ(Text(done), "The new hardware version and/or configuration version are invalid.");
   EXPECT_EQ(ReadAll(path_), text);
   ASSERT_TRUE(ZestroOffline_BeginBatch(handle_, nullptr, nullptr));
   // The arguments are the same invalid ones as before, but now the batch is reported, which shows
   // that it is checked before the versions.
   EXPECT_FALSE(ZestroOffline_UpgradeChangeVirtualHardware(handle_, Completion::Callback, &done,
                                                           0, 1, 0, false));
   EXPECT_EQ(Text(done), "An offline batch is already in progress.");
   // The batch has to end here, or the real upgrade below would be refused for the same reason.
   ASSERT_TRUE(ZestroOffline_EndBatch(handle_, nullptr, nullptr, 0));
   Completion upgraded;
   // This goes from hardware version 19 to 21. The Completion is a new one, so the count of calls
   // and the empty list of messages belong to this upgrade alone.
   ZestroOffline_UpgradeChangeVirtualHardware(handle_, Completion::Callback, &upgraded, 21, 8, 0,
                                              true);
   ASSERT_EQ(upgraded.calls, 1);
   EXPECT_EQ(upgraded.ids, std::vector<std::string>{}) << upgraded.text;
   EXPECT_EQ(Stored("virtualHW.version"), "21");
   for (const char *key : {"state", "when", "version", "reason"}) {
      EXPECT_EQ(Stored(std::string("virtualHW.scheduledUpgrade.") + key), std::nullopt) << key;
   }
}

TEST_F(DisplayToolsTest, ChangeVirtualHardwareAsksBeforeADowngrade)
{
   // The watchdog is switched on because hardware version 14 does not support it, as the watchdog
   // test shows; going down to 14 thus affects a device in use.
   const std::string text = std::string(kMinimal) + "vwdt.present = \"TRUE\"\n";
   OpenText(text);
   Completion done;
   EXPECT_FALSE(ZestroOffline_UpgradeChangeVirtualHardware(handle_, Completion::Callback, &done,
                                                           14, 8, 0, false));
   ASSERT_FALSE(done.ids.empty());
   // The question is the last message, after whatever was reported before it. With the final
   // argument false the call stops there, and the file is unchanged.
   EXPECT_EQ(done.ids.back(), "msg.zestro.upgradeVirtualHardware.reallyUpgrade");
   EXPECT_NE(done.text.find("Are you sure you want to continue?"), std::string::npos);
   EXPECT_EQ(ReadAll(path_), text);
}

TEST_F(DisplayToolsTest, ToolsQueryKeepsAFullPackagePath)
{
   OpenText(std::string(kMinimal) + "tools.deployPkg.fileName = \"/opt/pkg.zip\"\n"
            "tools.upgrade.policy = \"nonsense\"\n");
   ToolsFieldsShared *f = Query<ToolsFieldsShared>(ZestroOffline_QueryTools);
   ASSERT_NE(f, nullptr);
   // A full path is reported as it stands, not placed under the VM's directory. The unknown
   // upgrade policy reads as 0.
   EXPECT_STREQ(f->pendingPkgPathname, "/opt/pkg.zip");
   EXPECT_EQ(f->upgradePolicy, 0);
   EXPECT_EQ(f->version, 0);   /* no disks */
   EXPECT_FALSE(f->running);
   ZestroFields_Free(f);
}

/* ---- Sensor, VWDT, VNUMA, UUIDTQX ---- */

TEST_F(DisplayToolsTest, SensorReadings)
{
   OpenText(kMinimal);
   Completion done;
   // The sensor is not in manual mode and the three readings are out of range, so four messages
   // come back together.
   EXPECT_FALSE(ZestroOffline_SensorSetInclinometer(handle_, Completion::Callback, &done, 200,
                                                    100, 400));
   EXPECT_EQ(done.ids, (std::vector<std::string>{"msg.sensor.notManual.inclinometer",
                                                  "msg.sensor.outOfRange", "msg.sensor.outOfRange",
                                                  "msg.sensor.outOfRange"}));
   // Mode 1 makes readings settable by hand, and sensor 4 is the inclinometer. The same readings
   // then lose the mode message and keep the three range errors.
   ASSERT_TRUE(ZestroOffline_SensorSetMode(handle_, Completion::Callback, &done, 4, 1));
   EXPECT_FALSE(ZestroOffline_SensorSetInclinometer(handle_, Completion::Callback, &done, 200,
                                                    100, 400));
   EXPECT_EQ(done.ids.size(), 3u);
   // The refused readings left nothing behind, not even the first one.
   EXPECT_EQ(Stored("sensor.inclinometer.x"), std::nullopt);
   ASSERT_TRUE(ZestroOffline_SensorSetMode(handle_, Completion::Callback, &done, 2, 1));
   ASSERT_TRUE(ZestroOffline_SensorSetCompass(handle_, Completion::Callback, &done, 90));
   EXPECT_EQ(Stored("sensor.compass.compensatedMagneticNorth"), "90");
   ASSERT_TRUE(ZestroOffline_SensorSetMode(handle_, Completion::Callback, &done, 2, 2));
   EXPECT_EQ(Stored("sensor.compass"), "pass-through");
   // Leaving manual mode drops the reading of 90 that was set by hand, since the compass now
   // passes through.
   EXPECT_EQ(Stored("sensor.compass.compensatedMagneticNorth"), std::nullopt);
   ASSERT_TRUE(ZestroOffline_SensorSetMode(handle_, Completion::Callback, &done, 5, 1));
   ASSERT_TRUE(ZestroOffline_SensorSetLocation(handle_, Completion::Callback, &done, 120, 10, 5,
                                               1, 1));
   EXPECT_EQ(Stored("sensor.location.latitude"), "120");
   // Just the fourth value is negative, and one message comes back for it; the zeros are accepted.
   EXPECT_FALSE(ZestroOffline_SensorSetLocation(handle_, Completion::Callback, &done, 0, 0, 0,
                                                -1, 0));
   EXPECT_EQ(done.ids, (std::vector<std::string>{"msg.sensor.tooSmall"}));
   ASSERT_TRUE(ZestroOffline_SensorSetMode(handle_, Completion::Callback, &done, 1, 1));
   ASSERT_TRUE(ZestroOffline_SensorSetAmbientLight(handle_, Completion::Callback, &done, 3));
   ASSERT_TRUE(ZestroOffline_SensorSetAmbientLight(handle_, Completion::Callback, &done, 0));
   // A reading of 0 removes the entry that 3 had stored.
   EXPECT_EQ(Stored("sensor.ambientLight.illuminance"), std::nullopt);
   SensorFieldsShared *f = Query<SensorFieldsShared>(ZestroOffline_QuerySensor);
   ASSERT_NE(f, nullptr);
   // The query gives back the numbers that SensorSetMode took: 1 for manual and 2 for
   // pass-through.
   EXPECT_EQ(f->location.mode, 1);
   EXPECT_EQ(f->location.latitude, 120);
   EXPECT_EQ(f->compass.mode, 2);
   ZestroFields_Free(f);
}

TEST_F(DisplayToolsTest, WatchdogNumaAndUuid)
{
   OpenText(kMinimal);
   Completion done;
   ASSERT_TRUE(ZestroOffline_VWDTSetRunOnBoot(handle_, Completion::Callback, &done, true));
   // The call succeeds, but the VM has no watchdog, so nothing is stored. The last test switches
   // the watchdog on first and then finds the entry.
   EXPECT_EQ(Stored("vwdt.runOnBoot"), std::nullopt);
   // Hardware version 14 is too old for the watchdog, so adding it is refused.
   OpenText("config.version = \"8\"\nvirtualHW.version = \"14\"\n");
   EXPECT_FALSE(ZestroOffline_VWDTSetPresent(handle_, Completion::Callback, &done, true));
   EXPECT_EQ(Text(done), "Watchdog timer is not supported in this virtual machine.");

   OpenText(std::string(kMinimal) + "numa.autosize.vcpu.maxPerVirtualNode = \"6\"\n"
            "checkpoint.vmState = \"vm.tqss\"\n");
   WriteAll(Dir() + "/vm.tqss", "state");
   VNUMAFieldsShared *n = Query<VNUMAFieldsShared>(ZestroOffline_QueryVNUMA);
   ASSERT_NE(n, nullptr);
   // The number comes from the autosize key, and the flag below tells that it was found
   // automatically and not set by hand.
   EXPECT_EQ(n->coresPerNumaNode, 6);
   EXPECT_TRUE(n->autoCoresPerNumaNode);
   ZestroFields_Free(n);

   EXPECT_FALSE(ZestroOffline_UUIDTQXSetBios(handle_, Completion::Callback, &done, "nonsense"));
   // The refused text is repeated in the message, so a caller can see what was wrong.
   EXPECT_EQ(Text(done), "The UUIDTQX bios value is invalid nonsense.");
   const char *uuid = "56 4d 12 34 56 78 9a bc-de f0 12 34 56 78 9a bc";
   ASSERT_TRUE(ZestroOffline_UUIDTQXSetBios(handle_, Completion::Callback, &done, uuid));
   // The value is stored in the form it was given, with its spaces and dash; null then removes it.
   EXPECT_EQ(Stored("uuid.bios"), uuid);
   ASSERT_TRUE(ZestroOffline_UUIDTQXSetBios(handle_, Completion::Callback, &done, nullptr));
   EXPECT_EQ(Stored("uuid.bios"), std::nullopt);
}

TEST_F(DisplayToolsTest, MonitorAndWatchdogQueries)
{
   OpenText(kMinimal);
   Completion done;
   ASSERT_TRUE(ZestroOffline_MonitorSetEnableVBS(handle_, Completion::Callback, &done, true));
   EXPECT_EQ(Stored("windows.vbs.enabled"), "TRUE");
   MonitorFieldsShared *m = Query<MonitorFieldsShared>(ZestroOffline_QueryMonitor);
   ASSERT_NE(m, nullptr);
   EXPECT_TRUE(m->enableVbs);
   EXPECT_FALSE(m->enableVvtd);
   ZestroFields_Free(m);
   // The watchdog has to be present before the run-on-boot setting, because without it that setter
   // stores nothing.
   ASSERT_TRUE(ZestroOffline_VWDTSetPresent(handle_, Completion::Callback, &done, true));
   ASSERT_TRUE(ZestroOffline_VWDTSetRunOnBoot(handle_, Completion::Callback, &done, true));
   EXPECT_EQ(Stored("vwdt.runOnBoot"), "TRUE");
   VWDTFieldsShared *w = Query<VWDTFieldsShared>(ZestroOffline_QueryVWDT);
   ASSERT_NE(w, nullptr);
   EXPECT_TRUE(w->present);
   EXPECT_TRUE(w->runOnBoot);
   // The VM is powered off, so the watchdog is present and set to start at boot but is not
   // running.
   EXPECT_FALSE(w->isRunning);
   ZestroFields_Free(w);
   // Purging removes the entries themselves instead of setting them to FALSE, so both keys are
   // absent afterwards.
   ASSERT_TRUE(ZestroOffline_VWDTPurge(handle_, Completion::Callback, &done));
   EXPECT_EQ(Stored("vwdt.present"), std::nullopt);
   EXPECT_EQ(Stored("vwdt.runOnBoot"), std::nullopt);
}

}  // namespace
