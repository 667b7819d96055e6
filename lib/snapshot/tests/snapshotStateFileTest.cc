/*
 * State files: the "Snapshot" group as the independent checkpoint reader
 * (checkpointReference.py) sees it, the configuration rewritten in place,
 * the NVRAM and data-set store written out; the screen images of
 * checkpoints an independent writer made (vmFilesFixture.py); the frame's
 * error texts and cancellation test.
 */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/fileIO.h"
#include "preferences/preference.h"
#include "disklib/diskLib.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "testsupport/testFiles.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

// The adjacent literals join at compile time, so NORVANE_TEST_DATA has to be a string literal and
// not a variable.
const char kWriter[] = NORVANE_TEST_DATA "/vmFilesFixture.py";
const char kReader[] = NORVANE_TEST_DATA "/../../checkpointdumper/tests/checkpointReference.py";

// Runs a command and returns its output. A wrong exit code is only a nonfatal failure, so the
// caller goes on with whatever was printed and its own checks may then fail too.
std::string Shell(const std::string &command, int want = 0)
{
   int status = 0;
   std::string out = testsupport::RunShell(command, &status);
   EXPECT_EQ(WEXITSTATUS(status), want) << command << "\n" << out;
   return out;
}

// Hashes the file's bytes followed by `zeros` zero bytes. Python does the work, so the expected
// digest does not depend on the code under test.
std::string Sha256(const std::string &path, size_t zeros = 0)
{
   std::string out = Shell("python3 -c \"import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],"
                           "'rb').read() + bytes(" +
                           std::to_string(zeros) + ")).hexdigest())\" '" + path + "'");
   // A SHA-256 digest is 64 hex digits; the cut drops the newline that print adds, which would
   // spoil a search within a line.
   return out.substr(0, 64);
}

/* The reader's line of an item, or "". */
std::string ItemLine(const std::string &dump, const std::string &kind, const std::string &name)
{
   // The trailing space makes the name match whole: "block cfg " is not found in "block cfgFile
   // ...".
   std::string key = kind + " " + name + " ";
   size_t at = dump.find(key);
   // Only a hit at the start of a line counts, that is at offset 0 or right after a newline.
   if (at == std::string::npos || (at > 0 && dump[at - 1] != '\n')) {
      return "";
   }
   // If the line is the last and has no newline, find gives npos; npos - at is still larger than
   // the rest, so substr simply stops at the end.
   return dump.substr(at, dump.find('\n', at) - at);
}

// Each test gets its own directory with a minimal configuration and no snapshot database. Tests
// that look a snapshot up by uid call Database() first, while those that work on a state file by
// path need none.
class SnapshotStateFileTest : public testsupport::TempDirTest {
protected:
   void SetUp() override
   {
      TempDirTest::SetUp();
      Snapshot_Init(false);
      tqx_ = Path("vm.tqx");
      WriteAll(tqx_, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                     "virtualHW.version = \"21\"\ndisplayName = \"State VM\"\n");
   }
   void TearDown() override
   {
      Snapshot_Exit();
      TempDirTest::TearDown();
   }

   // Writes a database whose only snapshot is uid 1, which is also the current one and owns no
   // disks. Each call replaces the file, so a test can point the same uid at another state file or
   // change its type halfway through.
   void Database(const std::string &stateFile, int type = 1)
   {
      WriteAll(Path("vm.tqsd"), ".encoding = \"UTF-8\"\nsnapshot.lastUID = \"1\"\n"
                                "snapshot.current = \"1\"\nsnapshot.numSnapshots = \"1\"\n"
                                "snapshot0.uid = \"1\"\nsnapshot0.filename = \"" +
                                   stateFile + "\"\nsnapshot0.type = \"" +
                                   std::to_string(type) + "\"\nsnapshot0.numDisks = \"0\"\n");
   }

   // Has the Python writer turn a JSON list of groups and items into a checkpoint. Both cpt.json
   // and the named file are reused by later calls in the same test, so images have to be fetched
   // before the next call.
   void Checkpoint(const std::string &name, const std::string &json)
   {
      WriteAll(Path("cpt.json"), json);
      Shell(std::string("python3 ") + kWriter + " checkpoint '" + Path(name) + "' '" +
            Path("cpt.json") + "'");
   }

   // Dumps a state file as text, with lines such as "group Snapshot" and "block nvramFile ...
   // sha256:...", which is the form ItemLine searches.
   std::string Read(const std::string &name)
   {
      return Shell(std::string("python3 ") + kReader + " '" + Path(name) + "'");
   }

   std::string tqx_;
};

TEST_F(SnapshotStateFileTest, CreatedStateFileHoldsOneSnapshotGroup)
{
   std::string cfg = Path("stored.tqx");
   WriteAll(cfg, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nmemsize = \"512\"\n");
   // Since 7 is odd, i * 7 + 1 runs through all 256 byte values before it repeats. Zero bytes
   // occur early (i = 73 gives 512, stored as 0), so a copy that treats the data as a C string is
   // caught, as is one shifted by a byte.
   std::string nvram(3000, '\0');
   for (size_t i = 0; i < nvram.size(); i++) {
      nvram[i] = (char)(i * 7 + 1);
   }
   WriteAll(Path("stored.nvram"), nvram);
   std::string out = Path("made.tqsn");
   ASSERT_EQ(Snapshot_CreateTqsnFile(tqx_.c_str(), nullptr, nullptr, cfg.c_str(),
                                     Path("stored.nvram").c_str(), out.c_str())
                .code,
             SNAPSHOT_SUCCESS);
   std::string dump = Read("made.tqsn");
   EXPECT_NE(dump.find("group Snapshot\n"), std::string::npos) << dump;
   // The search starts one character into the first "group Snapshot", so that a hit can only be a
   // second group.
   EXPECT_EQ(dump.find("group ", dump.find("group Snapshot") + 1), std::string::npos) << dump;
   EXPECT_EQ(ItemLine(dump, "block", "extendedConfigFile"), "");
   EXPECT_EQ(ItemLine(dump, "block", "dataSetsFile"), "");
   EXPECT_NE(ItemLine(dump, "block", "nvramFile").find("sha256:" + Sha256(Path("stored.nvram"))),
             std::string::npos)
      << dump;

   /* The stored text comes back; it is followed by 8192 zero bytes. */
   char *text = nullptr;
   ASSERT_EQ(Snapshot_GetConfigFromFile(out.c_str(), nullptr, &text).code, SNAPSHOT_SUCCESS);
   std::string stored = testsupport::Take(text);
   EXPECT_NE(stored.find("memsize = \"512\""), std::string::npos) << stored;
   // The text goes to a file because Sha256 works on files. The item's digest covers the text and
   // its padding together, hence the 8192 extra zeros in the comparison.
   WriteAll(Path("text"), stored);
   EXPECT_NE(ItemLine(dump, "block", "cfgFile").find("sha256:" + Sha256(Path("text"), 8192)),
             std::string::npos)
      << dump;
   EXPECT_EQ(Snapshot_IncludesDataSets(out.c_str(), nullptr).code, SNAPSHOT_NODSD);

   /* The NVRAM written out is the NVRAM stored. */
   std::string back = Path("back.nvram");
   ASSERT_EQ(Snapshot_GetFilesFromTqsnFile(out.c_str(), nullptr, back.c_str(), true, false).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(ReadAll(back), nvram);
   // The two flags choose NVRAM and data sets separately. Only one path is passed: a data-set
   // store would land beside it with the extension changed, as x.nvram leads to x.dsd in the next
   // test, so back.dsd is the file to look for.
   EXPECT_EQ(Snapshot_GetFilesFromTqsnFile(out.c_str(), nullptr, back.c_str(), false, true).code,
             SNAPSHOT_NODSD);
   EXPECT_FALSE(testsupport::Exists(Path("back.dsd")));

   /* Without an NVRAM file: no item, and nothing is written out. */
   std::string bare = Path("bare.tqsn");
   // An NVRAM path that names no file is not an error for the creation; the item is just left out,
   // and only the later request for it fails.
   ASSERT_EQ(Snapshot_CreateTqsnFile(tqx_.c_str(), nullptr, nullptr, cfg.c_str(),
                                     Path("none.nvram").c_str(), bare.c_str())
                .code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(ItemLine(Read("bare.tqsn"), "block", "nvramFile"), "");
   std::string none = Path("none-out.nvram");
   EXPECT_EQ(Snapshot_GetFilesFromTqsnFile(bare.c_str(), nullptr, none.c_str(), true, false).code,
             SNAPSHOT_NONVRAM);
   EXPECT_FALSE(testsupport::Exists(none));
}

TEST_F(SnapshotStateFileTest, DataSetStoreIsBoundedByTheProcessSetting)
{
   // The store is found through this key of the VM's configuration, not through an argument of the
   // create call.
   WriteAll(tqx_, ReadAll(tqx_) + "dataSetsMgr.diskStoreFile = \"vm.dsd\"\n");
   Preference_InitNoUserFiles();
   Preference_SetNonPersistent("dataSets.maxEntriesSize=1000", true);
   // The bound is three times the setting: with 1000, a store of 3000 bytes is accepted and one of
   // 3001 is refused.
   struct Case {
      size_t bytes;
      uint32_t code;
   } cases[] = {{3001, SNAPSHOT_INVAL}, {3000, SNAPSHOT_SUCCESS}};
   for (const Case &c : cases) {
      WriteAll(Path("vm.dsd"), std::string(c.bytes, 'd'));
      std::string out = Path("ds.tqsn");
      // Removing the output of an earlier pass makes the Exists check below speak for this pass
      // alone.
      unlink(out.c_str());
      EXPECT_EQ(Snapshot_CreateTqsnFile(tqx_.c_str(), nullptr, nullptr, tqx_.c_str(), nullptr,
                                        out.c_str())
                   .code,
                c.code)
         << c.bytes;
      // A refused store must leave no state file behind, not even a partial one.
      if (c.code != SNAPSHOT_SUCCESS) {
         EXPECT_FALSE(testsupport::Exists(out));
         continue;
      }
      EXPECT_NE(ItemLine(Read("ds.tqsn"), "block", "dataSetsFile").find(
                   "sha256:" + Sha256(Path("vm.dsd"))),
                std::string::npos);
      EXPECT_EQ(Snapshot_IncludesDataSets(out.c_str(), nullptr).code, SNAPSHOT_SUCCESS);
      ASSERT_EQ(Snapshot_GetFilesFromTqsnFile(out.c_str(), nullptr, Path("x.nvram").c_str(),
                                              false, true)
                   .code,
                SNAPSHOT_SUCCESS);
      EXPECT_EQ(ReadAll(Path("x.dsd")), std::string(3000, 'd'));
   }
   Preference_Exit();

   /* Storage that cannot be written fails as a checkpoint failure. */
   ASSERT_EQ(mkdir(Path("ro").c_str(), 0500), 0);
   // Root is not held back by the 0500 mode, so the check would fail there; the missing directory
   // below gives a storage failure for any user.
   if (geteuid() != 0) {
      EXPECT_EQ(Snapshot_CreateTqsnFile(tqx_.c_str(), nullptr, nullptr, tqx_.c_str(), nullptr,
                                        Path("ro/x.tqsn").c_str())
                   .code,
                SNAPSHOT_DUMPER);
   }
   EXPECT_EQ(Snapshot_CreateTqsnFile(tqx_.c_str(), nullptr, nullptr, tqx_.c_str(), nullptr,
                                     Path("missing/x.tqsn").c_str())
                .code,
             SNAPSHOT_DUMPER);
}

TEST_F(SnapshotStateFileTest, ConfigurationRewrittenInPlaceWithinItsPadding)
{
   // A state file is filled with a small configuration here, and its padding of 8192 bytes is the
   // room that later rewrites may use.
   std::string cfg = Path("stored.tqx");
   WriteAll(cfg, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n");
   ASSERT_EQ(Snapshot_CreateTqsnFile(tqx_.c_str(), nullptr, nullptr, cfg.c_str(), nullptr,
                                     Path("vm-Snapshot1.tqsn").c_str())
                .code,
             SNAPSHOT_SUCCESS);
   Database("vm-Snapshot1.tqsn");
   char *text = nullptr;
   ASSERT_EQ(Snapshot_GetConfigData(tqx_.c_str(), nullptr, nullptr, 1, &text).code,
             SNAPSHOT_SUCCESS);
   std::string old = testsupport::Take(text);
   std::string state = Path("vm-Snapshot1.tqsn");

   // One byte more than the text and its padding hold: for a text of 60 bytes the block has 60 +
   // 8192 = 8252, and this string would have 8253.
   std::string tooLong(old.size() + 8193, 'y');
   std::string sha = Sha256(state);
   EXPECT_EQ(Snapshot_SetConfig(tqx_.c_str(), nullptr, nullptr, 1, tooLong.c_str()).code,
             SNAPSHOT_DUMPER);
   // The same digest as before shows that the refusal comes before any byte is overwritten.
   EXPECT_EQ(Sha256(state), sha);

   // This length fills the block exactly, so no zero byte is left after the text. Reading it back
   // whole shows that the end of the block ends the text as well.
   std::string longest(old.size() + 8192, 'x');
   ASSERT_EQ(Snapshot_SetConfig(tqx_.c_str(), nullptr, nullptr, 1, longest.c_str()).code,
             SNAPSHOT_SUCCESS);
   ASSERT_EQ(Snapshot_GetConfigData(tqx_.c_str(), nullptr, nullptr, 1, &text).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(testsupport::Take(text), longest);
   // Going from the longest text to a very short one checks that the leftover 'x' bytes do not
   // show up behind the new text. These two calls take the state file's path and need no database.
   ASSERT_EQ(Snapshot_SetConfigToFile(state.c_str(), nullptr, "short = \"1\"\n").code,
             SNAPSHOT_SUCCESS);
   ASSERT_EQ(Snapshot_GetConfigFromFile(state.c_str(), nullptr, &text).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(testsupport::Take(text), "short = \"1\"\n");

   // A uid that the database lacks and the uid 0 are told apart: the first is UNKNOWNUID, the
   // second is INVAL.
   EXPECT_EQ(Snapshot_GetConfigData(tqx_.c_str(), nullptr, nullptr, 5, &text).code,
             SNAPSHOT_UNKNOWNUID);
   EXPECT_EQ(Snapshot_SetConfig(tqx_.c_str(), nullptr, nullptr, 0, "x").code, SNAPSHOT_INVAL);
   Database("gone.tqsn");
   EXPECT_EQ(Snapshot_GetConfigData(tqx_.c_str(), nullptr, nullptr, 1, &text).code,
             SNAPSHOT_NOTFOUND);
   // After a failure the out pointer is null, so a caller cannot go on with a pointer left from an
   // earlier call.
   EXPECT_EQ(text, nullptr);
}

TEST_F(SnapshotStateFileTest, ScreenshotsOfCheckpoints)
{
   const std::string topology =
      R"(["checkpoint.mks.displayTopology.displayId", [I], "u16", D],
         ["checkpoint.mks.displayTopology.isPrimary", [I], "u16", P],
         ["checkpoint.mks.displayTopology.positionX", [I], "i32", X])";
   auto entry = [&](int i, int id, int primary, int x, bool withY) {
      std::string t = topology;
      for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
              {"[I]", "[" + std::to_string(i) + "]"},
              {"D]", std::to_string(id) + "]"},
              {"P]", std::to_string(primary) + "]"},
              {"X]", std::to_string(x) + "]"}}) {
         // Searching from the start after each replacement ends because no replacement contains
         // its own pattern: "[I]" becomes "[0]", for example.
         for (size_t at; (at = t.find(from)) != std::string::npos;) {
            t.replace(at, from.size(), to);
         }
      }
      // Leaving positionY out yields a display whose topology is incomplete, while the image
      // itself is still there.
      if (withY) {
         t += R"(, ["checkpoint.mks.displayTopology.positionY", [)" + std::to_string(i) +
              R"(], "i32", -20])";
      }
      return t;
   };
   // Two images that are stored differently: the first is the plain "imageData" block, the second
   // is "checkpoint.mks.screenshot" with index 1. The topology items are indexed for both
   // displays.
   auto two = [&](bool secondY) {
      return R"([["MKSTQX", [["checkpoint.mks.numScreenshots", [], "u32", 2],
                ["imageData", [], "block", "text:first image"],
                ["checkpoint.mks.screenshot", [1], "block", "hex:00ff10"], )" +
             entry(0, 0, 1, 0, true) + ", " + entry(1, 7, 0, 1024, secondY) + "]]]";
   };
   Checkpoint("vm-Snapshot1.tqsn", two(true));
   Database("vm-Snapshot1.tqsn");
   SnapshotScreenshotList list = {};
   ASSERT_EQ(Snapshot_GetScreenshot(tqx_.c_str(), nullptr, nullptr, 1, &list).code,
             SNAPSHOT_SUCCESS);
   ASSERT_EQ(list.count, 2u);
   EXPECT_EQ(std::string((char *)list.entries[0].image, list.entries[0].imageLength),
             "first image");
   EXPECT_EQ(list.entries[0].isPrimary, 1);
   // The explicit length is needed because the expected bytes begin with a zero, where a plain C
   // string would end.
   EXPECT_EQ(std::string((char *)list.entries[1].image, list.entries[1].imageLength),
             std::string("\x00\xff\x10", 3));
   EXPECT_EQ(list.entries[1].displayId, 7);
   EXPECT_EQ(list.entries[1].isPrimary, 0);
   EXPECT_EQ(list.entries[1].positionX, 1024);
   EXPECT_EQ(list.entries[1].positionY, -20);
   SnapshotScreenshotFree(&list);

   Checkpoint("vm-Snapshot1.tqsn", two(false));
   // One missing position in the second display fails the whole call. The first display is
   // complete, yet it is not returned either: the list comes back with count 0 and null entries.
   EXPECT_EQ(Snapshot_GetScreenshot(tqx_.c_str(), nullptr, nullptr, 1, &list).code,
             SNAPSHOT_DUMPER);
   EXPECT_EQ(list.count, 0u);
   EXPECT_EQ(list.entries, nullptr);

   // With neither a count nor a topology, the lone image is reported as one primary display at
   // 0,0.
   Checkpoint("vm-Snapshot1.tqsn", R"([["MKSTQX", [["imageData", [], "block", "text:legacy"]]]])");
   ASSERT_EQ(Snapshot_GetScreenshot(tqx_.c_str(), nullptr, nullptr, 1, &list).code,
             SNAPSHOT_SUCCESS);
   ASSERT_EQ(list.count, 1u);
   EXPECT_EQ(list.entries[0].isPrimary, 1);
   EXPECT_EQ(list.entries[0].positionX, 0);
   EXPECT_EQ(list.entries[0].positionY, 0);
   SnapshotScreenshotFree(&list);
   uint8_t *image = nullptr;
   uint64_t length = 0;
   // This call hands out a single image as a buffer and a length; the caller owns the buffer and
   // releases it with free.
   ASSERT_EQ(Snapshot_GetSnapshotScreenshot(tqx_.c_str(), nullptr, nullptr, 1, &image, &length)
                .code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(std::string((char *)image, length), "legacy");
   free(image);

   /* A count far beyond any display is refused before anything is sized. */
   Checkpoint("vm-Snapshot1.tqsn",
              R"([["MKSTQX", [["checkpoint.mks.numScreenshots", [], "u32", 2147483648],
                  ["imageData", [], "block", "text:x"]]]])");
   // 2147483648 is 2^31, which would turn negative in a signed 32-bit count.
   EXPECT_EQ(Snapshot_GetScreenshot(tqx_.c_str(), nullptr, nullptr, 1, &list).code,
             SNAPSHOT_DUMPER);

   /* A snapshot without memory state has no image; a missing file is
    * NOTFOUND; a powered-off VM has no suspended image. */
   Database("vm-Snapshot1.tqsn", 0);
   // The file still holds the count that was just refused, yet the call succeeds with an empty
   // list: for type 0 the state file's images are not consulted.
   ASSERT_EQ(Snapshot_GetScreenshot(tqx_.c_str(), nullptr, nullptr, 1, &list).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(list.count, 0u);
   Database("missing.tqsn");
   EXPECT_EQ(Snapshot_GetScreenshot(tqx_.c_str(), nullptr, nullptr, 1, &list).code,
             SNAPSHOT_NOTFOUND);
   ASSERT_EQ(Snapshot_GetSuspendedScreenshotEx(tqx_.c_str(), nullptr, nullptr, &list).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(list.count, 0u);

   /* A suspended VM's image. */
   Checkpoint("vm.tqss", two(true));
   // Adding this key is what makes the VM count as suspended. The database still names
   // missing.tqsn, which shows that the suspended image does not depend on it.
   WriteAll(tqx_, ReadAll(tqx_) + "checkpoint.vmState = \"vm.tqss\"\n");
   ASSERT_EQ(Snapshot_GetSuspendedScreenshotEx(tqx_.c_str(), nullptr, nullptr, &list).code,
             SNAPSHOT_SUCCESS);
   EXPECT_EQ(list.count, 2u);
   SnapshotScreenshotFree(&list);
}

TEST(SnapshotFrameTest, ErrorTextsAndCancellation)
{
   Snapshot_Init(false);
   // Codes 3 and 5 take their text from the library that subError belongs to, code 21 has a text
   // of its own, and 42 gets the general one.
   struct Text {
      SnapshotError err;
      std::string want;
   } texts[] = {
      {{3, 6}, FileIO_ErrorEnglish((FileIOResult)6)},
      {{5, DISKLIBERR_INVALIDDISK}, DiskLib_Err2String(DISKLIBERR_INVALIDDISK)},
      {{21, 0},
       "One of the disks in this virtual machine is already in use by a virtual machine or by "
       "a snapshot"},
      {{42, 0}, "Invalid snapshot error"},
   };
   for (const Text &t : texts) {
      EXPECT_EQ(Snapshot_Err2String(t.err), t.want) << t.err.code;
   }
   /* The encrypted-file and object-store codes give their library's text. */
   EXPECT_STRNE(Snapshot_Err2String({22, 12}), "Encrypted file problem");
   EXPECT_STRNE(Snapshot_Err2String({35, 14}), "Object store problem");

   // Code 34 means cancelled by itself. For 35, 3 and 5 the subError decides, so each is paired
   // with a neighbour that is an ordinary failure: 35/14 is a cancellation and 35/1 is not.
   struct Cancel {
      SnapshotError err;
      bool cancelled;
   } cancels[] = {{{34, 0}, true},  {{35, 14}, true}, {{3, 1}, true},  {{5, 33}, true},
                  {{35, 1}, false}, {{3, 2}, false},  {{5, 24}, false}, {{0, 0}, false}};
   for (const Cancel &c : cancels) {
      EXPECT_EQ(Snapshot_IsCancelled(c.err), c.cancelled) << c.err.code << "/" << c.err.subError;
   }
   EXPECT_EQ(Snapshot_EnableInfoCache("/nowhere/vm.tqx", nullptr, nullptr).code, SNAPSHOT_INVAL);
   Snapshot_Exit();
}

/* The process mode is fixed at start: the configuration-mode program is a
 * child of its own. */
TEST(SnapshotFrameTest, InfoCacheNestsInConfigurationMode)
{
   // mkdtemp writes the final name over the X characters, so this has to be a writable array and
   // not a pointer to a literal.
   char tmpl[] = "/tmp/snapframe-XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   std::string dir = tmpl;
   std::string tqx = dir + "/vm.tqx";
   WriteAll(tqx, "config.version = \"8\"\nvirtualHW.version = \"21\"\n");
   // Failed expectations inside a child would not reach this process, so the child counts its
   // failures and returns the number as its status; 0 means that each step held.
   int status = testsupport::RunChild([&]() {
      Preference_InitNoUserFiles();
      Preference_SetNonPersistent("config.version=8", true);
      Preference_SetNonPersistent("virtualHW.version=21", true);
      Snapshot_Init(true);
      int failures = 0;
      // Enabling twice needs two disables: after the first one both caches must still be on, after
      // the second both must be off.
      for (int i = 0; i < 2; i++) {
         failures += Snapshot_EnableInfoCache(tqx.c_str(), nullptr, nullptr).code != 0;
      }
      Snapshot_DisableInfoCache();
      failures += !SnapshotConfigInfoIsCached() || !SnapshotDiskTreeCacheIsOn();
      Snapshot_DisableInfoCache();
      failures += SnapshotConfigInfoIsCached() || SnapshotDiskTreeCacheIsOn();
      Snapshot_DisableInfoCache();   /* one too many: nothing happens */
      Snapshot_Exit();
      Preference_Exit();
      return failures;
   });
   EXPECT_EQ(status, 0);
   testsupport::RemoveTree(dir);
}

}  // namespace
