// Object descriptor files, judged by an independent reader and writer
// (objdescRef.py): the composed text byte for byte, the parser over a table
// of files, creation and clean-up with and without lock files, deletion that
// never reaches a plain file, and rewrites that survive a SIGKILL.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/tests/logCapture.h"
#include "objdesc/objDescLib.h"
#include "objlib/objlib.h"
#include "objlib/objlibSeam.h"
#include "objlib/tests/testBackend.h"
#include "testsupport/testFiles.h"

namespace {

// Both paths are pasted into shell command lines without quoting, so they must not contain blanks
// or shell metacharacters.
const std::string kRef = std::string(NORVANE_TEST_DATA) + "/objdescRef.py";
const std::string kCorpus = std::string(NORVANE_SOURCE_ROOT) + "/fuzz/corpus/objDescriptor/";
const ObjLibError kInvalid = OBJLIB_CLASS_INVALID;
const ObjLibError kUnsupported = OBJLIB_CLASS_UNSUPPORTED;

// The type seam is a plain function pointer and cannot capture the fixture, so the directory
// reaches it through this global. It has to be set before the seam is installed: with an empty
// string strncmp compares zero bytes and every path would count as an object store path.
std::string gStore;   // paths below it are backed by the "xvol" test back end

// Stands in for the library's own lookup of what backs a path. Only the leading bytes are
// compared, so "<dir>/store/vm.vswp" is XVOL while "<dir>/vm.vswp" and "<dir>/precious" are plain
// files.
ObjLibError StoreType(const char *path, uint32_t *type)
{
   *type = strncmp(path, gStore.c_str(), gStore.size()) == 0 ? OBJLIB_TYPE_XVOL
                                                              : OBJLIB_TYPE_FILE;
   return OBJLIB_SUCCESS;
}

// Wraps a string in single quotes for the shell. A quote inside has to close the string, add an
// escaped quote and open it again: it's becomes 'it'\''s'.
std::string Quote(const std::string &s)
{
   std::string q = "'";
   for (char c : s) {
      q += c == '\'' ? std::string("'\\''") : std::string(1, c);
   }
   return q + "'";
}

// The text the reference writer composes for an id, class and keys.
std::string RefCompose(const std::string &id, const std::string &cls,
                       const std::vector<std::pair<std::string, std::string>> &keys)
{
   // The JSON is joined by hand with no escaping, so ids, class names, keys and values must hold
   // no double quotes or backslashes. Quote() then only has to protect the whole text from the
   // shell.
   std::string json = "{\"id\": \"" + id + "\", \"class\": \"" + cls + "\", \"keys\": [";
   for (size_t i = 0; i < keys.size(); i++) {
      json += (i ? ", " : "") + std::string("[\"") + keys[i].first + "\", \"" +
              keys[i].second + "\"]";
   }
   json += "]}";
   int status = 0;
   std::string out = testsupport::RunShell("python3 " + kRef + " compose " + Quote(json), &status);
   // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
   // compile in a function that returns a string.
   EXPECT_EQ(status, 0);
   return out;
}

// Gives each test its own directory with two parts: "store" holds descriptors and lock files,
// "objects" holds what the test back end creates. Tests count the entries of either one to prove
// that nothing was left behind.
class ObjDescTest : public filetest::TempDirTest {
protected:
   // The order matters: the library is initialised before back ends are registered with it, and
   // the "objects" directory exists before the test back end is pointed at it.
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(Log_AddOutput(&cap_.base));
      ASSERT_TRUE(ObjLib_Init());
      ASSERT_EQ(mkdir(Path("store").c_str(), 0700), 0);
      ASSERT_EQ(mkdir(Path("objects").c_str(), 0700), 0);
      testbe::Reset(Path("objects"));
      ASSERT_TRUE(testbe::RegisterAll());
      // Filled in before the seam goes live, since StoreType reads it on its first call.
      gStore = Path("store");
      ObjLib_SetBackingObjTypeSeam(StoreType);
   }

   // Undoes SetUp from the end: the seam goes first, then the library, and the base fixture last.
   void TearDown() override
   {
      ObjLib_SetBackingObjTypeSeam(nullptr);
      ObjLib_Exit();
      filetest::TempDirTest::TearDown();
   }

   // Looks for a substring within single captured messages, so the expected text must not span two
   // of them.
   bool Logged(const std::string &text) const
   {
      for (const std::string &t : cap_.Texts()) {
         if (t.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   logtest::Capture cap_{"objdesc"};
};

/* ---- the format ---- */

TEST_F(ObjDescTest, ParserAgreesWithTheReferenceReader)
{
   const std::string head = "# Object DescriptorFile\nversion = \"1\"\n\n";
   // The frame of the line, k = "" and its newline, takes 7 bytes, so the value has 8185 and the
   // full line exactly 8192. "exactLine" is therefore the longest line accepted, and "longLine"
   // with one more v is 8193 bytes and refused.
   const std::string longValue(8192 - std::string("k = \"\"\n").size(), 'v');
   // The text is a std::string because "nulByte" carries a zero byte in the middle, which a C
   // string would cut short. The valid column is checked against both the reference reader and the
   // library.
   const struct {
      const char *name;
      std::string text;
      bool valid;
   } cases[] = {
      {"composed", head + "objectID = \"xvol://o1\"\nobject.class = \"vmswap\"\n\n"
                          "a.b = \"1\"\nswapObj.lock = \"/x/vm.vswp.lck\"\n",
       true},
      {"version2", "version = \"2\"\nobjectID = \"xvol://o1\"\n", false},
      {"versionPlain", "version = 1\nobjectID = \"xvol://o1\"\n", true},
      {"noObjectId", head + "object.class = \"vmswap\"\n", false},
      {"commentsAndBlanks",
       "\n# c\n \t \nversion = \"1\"\n# again\nobjectID = \"xvol://o1\"\n\t\n# end", true},
      {"quotedKey", head + "objectID = \"xvol://o1\"\n\"a key\" = \"v\"\n", true},
      {"firstIdCounts", head + "objectID = \"xvol://o1\"\nobjectID = \"xvol://o2\"\n", true},
      {"exactLine", head + "objectID = \"xvol://o1\"\nk = \"" + longValue + "\"\n", true},
      {"longLine", head + "objectID = \"xvol://o1\"\nk = \"" + longValue + "v\"\n", false},
      {"noKeys", head + "objectID = \"xvol://o1\"\nobject.class = \"generic\"\n", true},
      {"nulByte", head + "objectID = \"xvol://o1\"\nk = \"a" + std::string(1, '\0') + "\"\n",
       false},
      {"garbage", head + "objectID = \"xvol://o1\"\nnot a key line\n", false},
      {"emptyValue", head + "objectID = \"xvol://o1\"\nk = \"\"\n", true},
   };
   // The names are collected in table order, and the answers are later matched to the cases by
   // position alone.
   std::string files;
   for (const auto &c : cases) {
      filetest::WriteAll(Path(c.name), c.text);
      files += " " + Path(c.name);
   }
   int status = 0;
   // One interpreter run serves the whole table and prints one line per file.
   std::string all = testsupport::RunShell("python3 " + kRef + " read" + files, &status);
   ASSERT_EQ(status, 0);
   size_t at = 0;
   for (const auto &c : cases) {
      size_t nl = all.find('\n', at);
      ASSERT_NE(nl, std::string::npos) << c.name;
      // The newline is kept in the slice, because both "invalid\n" and the text built below end
      // with one.
      std::string ref = all.substr(at, nl + 1 - at);
      at = nl + 1;
      // Checks the table itself against the reference first, so a wrong expectation shows up apart
      // from a wrong parser.
      EXPECT_EQ(ref != "invalid\n", c.valid) << c.name;
      // Null from the start, because the clean-up at the end of the loop also runs for files the
      // parser rejects.
      char *id = nullptr;
      char *cls = nullptr;
      DDB *keys = nullptr;
      ObjLibError err = ObjDescLibParseText(c.text.data(), c.text.size(), &id, &cls, &keys);
      EXPECT_EQ(err == 0, c.valid) << c.name;
      if (err == 0) {
         EXPECT_EQ(err, 0u);
         /* The library's view in the reference's words. */
         std::string mine = "{\"class\": " + (cls ? "\"" + std::string(cls) + "\"" : "null") +
                            ", \"id\": \"" + id + "\", \"keys\": ";
         // A missing dictionary is printed as null and not as [], so the comparison also fixes
         // which of the two the parser returns for "noKeys".
         if (keys == nullptr) {
            mine += "null";
         } else {
            mine += "[";
            // The list ends with a null pointer, and the caller frees each name as well as the
            // array.
            char **names = DDB_ListKeys(keys);
            for (size_t i = 0; names[i] != nullptr; i++) {
               char *v = DDB_Get(keys, names[i]);
               mine += (i ? ", " : "") + std::string("[\"") + names[i] + "\", \"" + v + "\"]";
               free(v);
               free(names[i]);
            }
            free(names);
            mine += "]";
         }
         mine += "}\n";
         // A plain string comparison, so the order of the keys and the spacing of the JSON must
         // match too.
         EXPECT_EQ(mine, ref) << c.name;
      } else {
         EXPECT_EQ(err, kInvalid) << c.name;
      }
      free(id);
      free(cls);
      DDB_Destroy(keys);
   }
}

TEST_F(ObjDescTest, FuzzSeedsAreTheTableFiles)
{
   /* The fuzz corpus starts from the parser table: each seed reads as the
    * reference reader says. */
   const char *seeds[] = {"composed", "version2", "quotedKey", "noKeys", "commentsAndBlanks"};
   // The seeds are read from the source tree, not written by the test, so a seed that drifts from
   // the verdict of the reference reader is noticed here.
   std::string files;
   for (const char *seed : seeds) {
      files += " " + kCorpus + seed;
   }
   int status = 0;
   std::string all = testsupport::RunShell("python3 " + kRef + " read" + files, &status);
   ASSERT_EQ(status, 0);
   size_t at = 0;
   for (const char *seed : seeds) {
      std::string text = filetest::ReadAll(kCorpus + seed);
      // An empty text could otherwise slip through as a file that both readers call invalid.
      ASSERT_FALSE(text.empty()) << seed;
      size_t nl = all.find('\n', at);
      ASSERT_NE(nl, std::string::npos) << seed;
      // Compares the whole line without its newline, unlike the table test, which keeps it.
      bool refValid = all.compare(at, nl - at, "invalid") != 0;
      at = nl + 1;
      char *id = nullptr;
      // Only the verdict matters here, so the class and the keys are not asked for; the parser has
      // to accept null for both.
      ObjLibError err = ObjDescLibParseText(text.data(), text.size(), &id, nullptr, nullptr);
      EXPECT_EQ(err == 0, refValid) << seed;
      free(id);
   }
}

// Needs no directory or back end, so it runs without the fixture and starts and stops the library
// itself.
TEST(ObjDescClass, ByExtension)
{
   ASSERT_TRUE(ObjLib_Init());
   // A swap name may end in a dot and digits: "vm.vswp.3" is still class 4. "vm.vswp.3a" has a
   // letter and "vm.vswp." has no digit at all, so both fall back to class 5, as the unlisted
   // "d.tqx" does.
   const struct {
      const char *name;
      uint32_t cls;
   } cases[] = {
      {"vm.vswp", 4}, {"vm.vswp.3", 4}, {"vm.vswp.3a", 5}, {"vm.vswpx", 5}, {"a.tqem", 6},
      {"b.tqfd", 8},  {"c.psf", 9},     {"d.tqx", 5},      {"vm.vswp.", 5},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(ObjDescLib_GetObjClassByExtension(c.name), c.cls) << c.name;
   }
   /* Only object stores hold descriptors. */
   EXPECT_FALSE(ObjDescLib_IsDescriptor("/tmp/vm.vswp"));
   ObjLib_Exit();
}

TEST_F(ObjDescTest, ComposeRefusesALineAboveTheLimit)
{
   DDB *keys = DDB_Create();
   // Seven bytes of framing plus 8185 of value make a line of 8192, the last length that is
   // accepted.
   DDB_Set(keys, "k", "%s", std::string(8192 - 7, 'v').c_str());
   char *text = nullptr;
   ASSERT_EQ(ObjDescLibComposeDescriptor("xvol://o1", 5, keys, &text), 0u);
   free(text);
   // Setting the same key again replaces the value. With 8186 bytes the line is 8193 long, the
   // figure the log message must show.
   DDB_Set(keys, "k", "%s", std::string(8192 - 6, 'v').c_str());
   // The old pointer was just freed. Resetting it lets the check below prove that a refused call
   // hands back no text.
   text = nullptr;
   EXPECT_EQ(ObjDescLibComposeDescriptor("xvol://o1", 5, keys, &text),
             OBJLIB_MAKE_ERROR(OBJLIB_CLASS_ERRNO, 7));
   EXPECT_EQ(text, nullptr);
   EXPECT_TRUE(Logged("Descriptor maximum line limit exceeded k:8193 (8192)."));
   DDB_Destroy(keys);
}

/* ---- creation ---- */

TEST_F(ObjDescTest, CreationOnAPlainPathIsRefusedAndLeavesNothing)
{
   // Directly in the temporary directory and not below "store", so StoreType reports a plain file.
   const std::string p = Path("vm.vswp");
   EXPECT_EQ(ObjDescLib_Create(p.c_str(), nullptr, 4, 0, 4096), kUnsupported);
   EXPECT_FALSE(filetest::Exists(p));
   EXPECT_FALSE(filetest::Exists(p + ".lck"));
   EXPECT_TRUE(Logged("File backend is not supported"));
}

TEST_F(ObjDescTest, CreationThroughAnObjectStore)
{
   // Classes 4 and 9 get a lock file next to the descriptor; class 5 gets none, and its descriptor
   // has no keys.
   for (uint32_t cls : {4u, 9u, 5u}) {
      const std::string name = cls == 4 ? "vm.vswp" : cls == 9 ? "rep.psf" : "data.bin";
      const std::string p = Path("store/" + name);
      // Emptied on each round, so that a finalizeCreate recorded by an earlier one cannot satisfy
      // the check.
      testbe::S().calls.clear();
      ASSERT_EQ(ObjDescLib_Create(p.c_str(), nullptr, cls, 0, 4096), 0u) << cls;
      // The counter already points at the next object, so the one just made is next - 1: obj1 in
      // the first round, then obj2 and obj3.
      std::string id = "xvol://obj" + std::to_string(testbe::S().next - 1);
      EXPECT_TRUE(testbe::Called("finalizeCreate " + id));
      EXPECT_EQ(filetest::ModeOf(p) & 0777, 0600u);
      std::vector<std::pair<std::string, std::string>> keys;
      if (cls != 5) {
         EXPECT_EQ(filetest::ModeOf(p + ".lck") & 0777, 0600u);
         // The lock path is recorded in the descriptor, so the composed text depends on where the
         // file lies.
         keys.push_back({"swapObj.lock", p + ".lck"});
      } else {
         EXPECT_FALSE(filetest::Exists(p + ".lck"));
      }
      EXPECT_EQ(filetest::ReadAll(p), RefCompose(id, ObjLib_GetObjClassName(cls), keys));
      char *read = nullptr;
      ASSERT_EQ(ObjDescLib_ReadDescriptor(p.c_str(), &read), 0u);
      EXPECT_EQ(std::string(read), id);
      free(read);
      uint64_t size = 0;
      EXPECT_EQ(ObjDescLib_GetSize(p.c_str(), &size), 0u);
      EXPECT_EQ(size, 4096u);
      EXPECT_EQ(ObjDescLib_CheckObject(p.c_str()), 0u);
   }
   /* A second create of the same path: the descriptor exists, nothing changes. */
   const std::string again = Path("store/vm.vswp");
   std::string before = filetest::ReadAll(again);
   // Any error will do. What counts is that the clean-up of the failed call takes neither the
   // descriptor nor the lock file of the first one.
   EXPECT_NE(ObjDescLib_Create(again.c_str(), nullptr, 4, 0, 4096), 0u);
   EXPECT_EQ(filetest::ReadAll(again), before);
   EXPECT_TRUE(filetest::Exists(again + ".lck"));
}

TEST_F(ObjDescTest, FailedCreationRemovesWhatItMadeOnly)
{
   const std::string p = Path("store/vm.vswp");
   // The back end's error must come back unchanged, and the lock file made for this attempt has to
   // go as well.
   testbe::S().failCreate = OBJLIB_MAKE_ERROR(17, 5);
   EXPECT_EQ(ObjDescLib_Create(p.c_str(), nullptr, 4, 0, 4096), OBJLIB_MAKE_ERROR(17, 5));
   EXPECT_FALSE(filetest::Exists(p));
   EXPECT_FALSE(filetest::Exists(p + ".lck"));
   // Cleared so that the next attempt gets past object creation and fails at the commit instead.
   testbe::S().failCreate = 0;

   /* A failed commit deletes the new object; a lock file found there stays. */
   filetest::WriteAll(p + ".lck", "");
   testbe::S().failFinalize = OBJLIB_MAKE_ERROR(17, 6);
   EXPECT_EQ(ObjDescLib_Create(p.c_str(), nullptr, 4, 0, 4096), OBJLIB_MAKE_ERROR(17, 6));
   EXPECT_FALSE(filetest::Exists(p));
   EXPECT_TRUE(filetest::Exists(p + ".lck"));
   // The first attempt used up no number, so the object to be removed is obj1.
   EXPECT_TRUE(testbe::Called("unlink xvol://obj1 2"));
   EXPECT_EQ(filetest::List(Path("objects")).size(), 0u);
}

/* ---- rewrites ---- */

TEST_F(ObjDescTest, SetObjectURIRewritesAndRevertsOnFailure)
{
   // A class 5 name, so no lock file exists: the expected key list stays empty and the store holds
   // a single file.
   const std::string p = Path("store/data.bin");
   ASSERT_EQ(ObjDescLib_Create(p.c_str(), nullptr, 5, 0, 4096), 0u);
   // With false only the descriptor changes. With true, as below, the back end is asked to rename
   // the object too, and its failure has to undo the rewrite.
   ASSERT_EQ(ObjDescLib_SetObjectURI(p.c_str(), "xvol://renamed", false), 0u);
   EXPECT_EQ(filetest::ReadAll(p), RefCompose("xvol://renamed", "generic", {}));

   testbe::S().failSetObjectId = OBJLIB_MAKE_ERROR(17, 9);
   EXPECT_EQ(ObjDescLib_SetObjectURI(p.c_str(), "xvol://third", true), OBJLIB_MAKE_ERROR(17, 9));
   // The request carries the id that was in the file before the call, not the new one.
   EXPECT_TRUE(testbe::Called("setObjectId xvol://renamed"));
   EXPECT_EQ(filetest::ReadAll(p), RefCompose("xvol://renamed", "generic", {}));
   testbe::S().failSetObjectId = 0;
   EXPECT_EQ(ObjDescLib_SetObjectURI(p.c_str(), "xvol://third", true), 0u);
   EXPECT_EQ(filetest::ReadAll(p), RefCompose("xvol://third", "generic", {}));
   EXPECT_EQ(filetest::List(Path("store")).size(), 1u);   /* no temporary left */
   EXPECT_EQ(ObjDescLib_SetObjectURI(nullptr, "x", false), kInvalid);
}

TEST_F(ObjDescTest, RewritesKilledAnywhereLeaveTheOldOrTheNewText)
{
   const std::string p = Path("store/data.bin");
   ASSERT_EQ(ObjDescLib_Create(p.c_str(), nullptr, 5, 0, 4096), 0u);
   // Puts one of the two accepted texts in place first, so a child killed before its first rewrite
   // also leaves a valid result.
   ASSERT_EQ(ObjDescLib_SetObjectURI(p.c_str(), "xvol://a", false), 0u);
   const std::string a = RefCompose("xvol://a", "generic", {});
   const std::string b = RefCompose("xvol://b", "generic", {});
   for (int i = 0; i < 100; i++) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      // The child rewrites without end, starting with b and alternating, and stops only when
      // killed. It never returns into the test framework.
      if (pid == 0) {
         for (int n = 0;; n++) {
            ObjDescLib_SetObjectURI(p.c_str(), n % 2 ? "xvol://a" : "xvol://b", false);
         }
      }
      // Spreads the kill over the rewrite: 200 microseconds in round 0, 237 in round 1, and 225 in
      // round 25, where 925 wraps to 25. All 100 rounds get a different delay, between 200 and
      // 1099.
      usleep(200 + (i * 37) % 900);
      kill(pid, SIGKILL);
      int status = 0;
      // Waits until the child is really gone, so that the file is read with no writer left, and no
      // zombie stays behind.
      waitpid(pid, &status, 0);
      std::string text = filetest::ReadAll(p);
      ASSERT_TRUE(text == a || text == b) << "round " << i << ":\n" << text;
   }
}

/* ---- deletion and by-id operations ---- */

TEST_F(ObjDescTest, DeletionNeverReachesAPlainFile)
{
   // Deleting something that does not exist counts as done.
   EXPECT_EQ(ObjDescLib_Unlink(Path("store/missing.vswp").c_str(), false), 0u);

   /* A forged descriptor naming a plain file: refused, the file kept, the
    * descriptor gone as a broken one. */
   const std::string victim = Path("precious");
   filetest::WriteAll(victim, "data");
   const std::string forged = Path("store/forged.bin");
   filetest::WriteAll(forged, RefCompose(victim, "generic", {}));
   ObjLibHandle h = 0;
   EXPECT_EQ(ObjDescLib_Open(forged.c_str(), 1, &h), kInvalid);
   EXPECT_EQ(ObjDescLib_Truncate(forged.c_str(), 0), kInvalid);
   // Unlink succeeds where open and truncate refuse: the broken descriptor can still be removed,
   // but the file it names is not followed.
   EXPECT_EQ(ObjDescLib_Unlink(forged.c_str(), false), 0u);
   EXPECT_EQ(filetest::ReadAll(victim), "data");
   EXPECT_FALSE(filetest::Exists(forged));

   /* A lock path written into the file is never what deletion removes. */
   const std::string evil = Path("store/evil.vswp");
   // The object was never created, and the lock entry points at the victim. Deletion still
   // succeeds and removes only the descriptor.
   filetest::WriteAll(evil, RefCompose("xvol://gone", "vmswap", {{"swapObj.lock", victim}}));
   EXPECT_EQ(ObjDescLib_Unlink(evil.c_str(), true), 0u);
   EXPECT_EQ(filetest::ReadAll(victim), "data");
   EXPECT_FALSE(filetest::Exists(evil));
   EXPECT_FALSE(filetest::Exists(evil + ".lck"));

   /* A real one: object, lock file and descriptor go. */
   const std::string swap = Path("store/vm.vswp");
   ASSERT_EQ(ObjDescLib_Create(swap.c_str(), nullptr, 4, 0, 4096), 0u);
   // Makes sure there is an object to delete, so the count of zero further down means something.
   ASSERT_EQ(filetest::List(Path("objects")).size(), 1u);
   DDB *keys = nullptr;
   // The keys read from the descriptor are handed over to the caller, who destroys them; they
   // remain readable after the file is gone.
   EXPECT_EQ(ObjDescLib_UnlinkObject(swap.c_str(), false, &keys), 0u);
   ASSERT_NE(keys, nullptr);
   char *lock = DDB_Get(keys, "swapObj.lock");
   // A std::string must not be built from a null pointer, so a missing key becomes an empty string
   // and fails the comparison instead of crashing.
   EXPECT_EQ(std::string(lock != nullptr ? lock : ""), swap + ".lck");
   free(lock);
   DDB_Destroy(keys);
   EXPECT_TRUE(testbe::Called("unlink xvol://obj1 514"));   /* 0x202 for a swap object */
   EXPECT_EQ(filetest::List(Path("objects")).size(), 0u);
   EXPECT_FALSE(filetest::Exists(swap));
   EXPECT_FALSE(filetest::Exists(swap + ".lck"));
}

TEST_F(ObjDescTest, ByIdOperationsAndClone)
{
   const std::string src = Path("store/data.bin");
   ASSERT_EQ(ObjDescLib_Create(src.c_str(), nullptr, 5, 0, 4096), 0u);
   uint64_t size = 0, allocated = 0;
   ASSERT_EQ(ObjDescLib_GetAllocSize(src.c_str(), &size, &allocated), 0u);
   // Differs from the 4096 bytes asked for at creation, so an implementation that mixed up the two
   // sizes would be caught.
   EXPECT_EQ(allocated, 1024u);
   // The forged descriptor above got the invalid class; a proper object gets unsupported, so the
   // two refusals can be told apart.
   EXPECT_EQ(ObjDescLib_Truncate(src.c_str(), 0), kUnsupported);
   EXPECT_EQ(ObjDescLib_TramoveHintBegin(src.c_str(), "host-1"), 0u);
   EXPECT_TRUE(testbe::Called("tramoveHintBegin 1 host-1"));
   EXPECT_EQ(ObjDescLib_TramoveHintCancel(src.c_str()), kUnsupported);
   char *id = nullptr;
   ASSERT_EQ(ObjDescLib_GetUniqueId(src.c_str(), &id), 0u);
   EXPECT_STREQ(id, "xvol://obj1");
   free(id);

   // The class of the copy follows its own name and not the source: data.bin is generic, while
   // copy.psf becomes hbrpersist and gets a lock file.
   const std::string dst = Path("store/copy.psf");
   ASSERT_EQ(ObjDescLib_Clone(src.c_str(), dst.c_str(), nullptr, 0, nullptr), 0u);
   EXPECT_TRUE(testbe::Called("clone xvol://obj1"));
   EXPECT_EQ(filetest::ReadAll(dst),
             RefCompose("xvol://obj2", "hbrpersist", {{"swapObj.lock", dst + ".lck"}}));
   EXPECT_TRUE(filetest::Exists(dst + ".lck"));

   /* A clone that fails leaves no descriptor and no lock file of its own. */
   const std::string bad = Path("store/bad.psf");
   // Removes the stored object but keeps its descriptor, so the clone can read the source id and
   // then fails in the back end.
   std::remove((Path("objects") + "/obj1").c_str());
   EXPECT_NE(ObjDescLib_Clone(src.c_str(), bad.c_str(), nullptr, 0, nullptr), 0u);
   EXPECT_FALSE(filetest::Exists(bad));
   EXPECT_FALSE(filetest::Exists(bad + ".lck"));
}

}  // namespace
