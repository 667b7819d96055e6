// Host logs: the file written and read back, and the clean-up carried out for
// success and for failure, including crafted files naming objects outside
// the VM's directory.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file/file.h"
#include "hostlog/hostlog.h"
#include "log/tests/logCapture.h"
#include "testsupport/testFiles.h"

namespace {

using Calls = std::vector<std::pair<int, std::string>>;

// Deletes for real and records each call.
bool Delete(HostlogItemType type, const char *name, void *data)
{
   // The call is recorded before anything is deleted, so a test sees what the clean-up asked for
   // even when the deletion then fails.
   static_cast<Calls *>(data)->push_back({type, name});
   if (type == HOSTLOG_ITEM_DIR) {
      return File_DeleteDirectoryTree(name);
   }
   return File_UnlinkIfExists(name) == 0;
}

// Each test gets its own VM directory with the host log inside it, so a record created or loaded
// at hlogPath_ confines its clean-up to vm_ by default. Tests that keep the host log elsewhere
// have to call Hostlog_SetVMDirectory themselves.
class HostlogTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      vm_ = Path("vm");
      // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its VM
      // directory.
      ASSERT_EQ(mkdir(vm_.c_str(), 0700), 0);
      hlogPath_ = vm_ + "/vm.hlog";
   }

   // Handing the path back lets a call create the file and name it in one expression. Calling it
   // again on the same path replaces the contents, which the load tests rely on.
   std::string Make(const std::string &path, const std::string &data = "x")
   {
      filetest::WriteAll(path, data);
      return path;
   }

   // The newline ends a line rather than separating two: "a\nb\n" gives {a, b} with no empty last
   // entry, while "a\n\nb" keeps the empty one in the middle. Tests can therefore count the lines
   // of a host log directly.
   static std::vector<std::string> Lines(const std::string &text)
   {
      std::vector<std::string> lines;
      size_t start = 0;
      while (start < text.size()) {
         size_t nl = text.find('\n', start);
         // With no newline left, nl is npos and the length becomes huge; substr cuts it to the end
         // of the text, and the next line then ends the loop.
         lines.push_back(text.substr(start, nl - start));
         start = nl == std::string::npos ? text.size() : nl + 1;
      }
      return lines;
   }

   // Attached, and emptied of what was logged before any output existed.
   static void Attach(logtest::Capture &out)
   {
      // A fatal assertion here only returns from Attach, which is why callers wrap the call in
      // ASSERT_NO_FATAL_FAILURE to stop the test as well.
      ASSERT_TRUE(Log_AddOutput(&out.base));
      Log("flush the lines logged before any output\n");
      out.lines.clear();
   }

   std::string vm_;
   std::string hlogPath_;
};

TEST_F(HostlogTest, FlushWritesTheFormat)
{
   Hostlog *h = Hostlog_Create(hlogPath_.c_str(), "uuid-text", HOSTLOG_TOFROM_NONE,
                               HOSTLOG_OPTYPE_NONE);
   ASSERT_NE(h, nullptr);
   // Fields are passed by pointer so that a null can mean "leave this one alone"; the value
   // therefore needs a variable of its own.
   int64_t migId = 7;
   ASSERT_TRUE(Hostlog_SetFields(h, nullptr, &migId, nullptr, nullptr, nullptr, nullptr,
                                 nullptr));
   // The path lies outside the VM directory and is still accepted: adding an item does not check
   // confinement, the clean-up does.
   ASSERT_TRUE(Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_DIR, true, "/x/y"));
   ASSERT_TRUE(Hostlog_Flush(h));
   // Seven header lines, then one line per item. Fields that were never set are written too, as
   // their zero names or as 0.
   EXPECT_EQ(Lines(filetest::ReadAll(hlogPath_)),
             (std::vector<std::string>{"uuid-text", "7", "none", "none", "invalid", "none", "0",
                                       "Dir S \"/x/y\""}));
   Hostlog_Free(h);

   // Indexes out of range are refused, and nothing changes.
   Hostlog *m = Hostlog_Create(nullptr, "u", HOSTLOG_TOFROM_TO, HOSTLOG_OPTYPE_NONE);
   // One past HOSTLOG_STATE_FAILURE, the highest valid state. The call below also passes a good
   // UUID, "v", and the record must still hold "u" afterwards, so all indexes have to be checked
   // before the first field is stored.
   HostlogState bad = static_cast<HostlogState>(5);
   EXPECT_FALSE(Hostlog_SetFields(m, "v", nullptr, &bad, nullptr, nullptr, nullptr, nullptr));
   char *uuid = nullptr;
   Hostlog_GetFields(m, true, &uuid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
   EXPECT_STREQ(uuid, "u");
   free(uuid);
   // The format holds one item per line with no escaping, so a line break in a name would split
   // the entry in two.
   EXPECT_FALSE(Hostlog_AddCleanupItem(m, HOSTLOG_ITEM_FILE, true, "/a\nFile S \"/etc/x\""));
   EXPECT_FALSE(Hostlog_AddCleanupItem(m, static_cast<HostlogItemType>(4), true, "/a"));
   EXPECT_TRUE(Hostlog_Flush(m));   // in memory: nothing to write
   Hostlog_Free(m);
   EXPECT_EQ(Hostlog_Create(nullptr, "u", static_cast<HostlogToFrom>(3), HOSTLOG_OPTYPE_NONE),
             nullptr);
}

TEST_F(HostlogTest, WrittenAndReadBack)
{
   // The UUID has spaces because the field is the whole line, not its first word.
   Hostlog *h = Hostlog_Create(hlogPath_.c_str(), "11 22 33", HOSTLOG_TOFROM_TO,
                               HOSTLOG_OPTYPE_RECONFIGURE);
   int64_t migId = -42;
   HostlogState state = HOSTLOG_STATE_EMIGRATING;
   HostlogMigType migType = HOSTLOG_MIGTYPE_INSTANT_CLONE;
   int32_t world = 12;
   Hostlog_SetFields(h, nullptr, &migId, &state, nullptr, &migType, nullptr, &world);
   // Spaces and quotes are written as they are; reading back works because the name runs to the
   // last quote on the line.
   std::string a = vm_ + "/a file \"quoted\".tqdk";
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_DISK, false, a.c_str());
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_VM, true, (vm_ + "/b").c_str());
   ASSERT_TRUE(Hostlog_Flush(h));
   // The writing record is freed first, so what follows can come only from the file.
   Hostlog_Free(h);

   Hostlog *back = Hostlog_Load(hlogPath_.c_str());
   ASSERT_NE(back, nullptr);
   char *uuid = nullptr;
   // Each variable starts with a value other than the expected one, so a field that is not filled
   // in shows up as a mismatch.
   int64_t gotMig = 0;
   HostlogState gotState = HOSTLOG_STATE_NONE;
   HostlogToFrom gotDir = HOSTLOG_TOFROM_NONE;
   HostlogMigType gotMigType = HOSTLOG_MIGTYPE_INVALID;
   HostlogOpType gotOp = HOSTLOG_OPTYPE_NONE;
   int32_t gotWorld = 0;
   // With all false, only fields the file really held are filled, so this also checks that each
   // header line was accepted and not just defaulted.
   Hostlog_GetFields(back, false, &uuid, &gotMig, &gotState, &gotDir, &gotMigType, &gotOp,
                     &gotWorld);
   EXPECT_STREQ(uuid, "11 22 33");
   free(uuid);
   EXPECT_EQ(gotMig, -42);
   EXPECT_EQ(gotState, HOSTLOG_STATE_EMIGRATING);
   EXPECT_EQ(gotDir, HOSTLOG_TOFROM_TO);
   EXPECT_EQ(gotMigType, HOSTLOG_MIGTYPE_INSTANT_CLONE);
   EXPECT_EQ(gotOp, HOSTLOG_OPTYPE_RECONFIGURE);
   EXPECT_EQ(gotWorld, 12);

   using Item = std::tuple<bool, int, std::string>;
   std::vector<Item> items;
   Hostlog_ForEachItem(
      back,
      [](bool success, HostlogItemType type, const char *name, void *data) {
         static_cast<std::vector<Item> *>(data)->push_back({success, type, name});
      },
      &items);
   // Items come back in the order they were added.
   EXPECT_EQ(items, (std::vector<Item>{{false, HOSTLOG_ITEM_DISK, a},
                                       {true, HOSTLOG_ITEM_VM, vm_ + "/b"}}));
   EXPECT_TRUE(Hostlog_HasItem(back, a.c_str()));
   EXPECT_FALSE(Hostlog_HasItem(back, (vm_ + "/c").c_str()));

   // Items read from the file are not active: an active-only clean-up leaves them.
   Calls calls;
   EXPECT_TRUE(Hostlog_ExecuteCleanup(back, true, true, Delete, &calls));
   EXPECT_TRUE(calls.empty());
   Hostlog_Free(back);
}

TEST_F(HostlogTest, LoadStopsAtTheFirstLineThatDoesNotFit)
{
   // A header that is valid throughout, so only the item lines decide how many items are kept.
   const std::string header = "u\n5\nsuccess\nfrom\nft\ncreate\n3\n";
   struct Case {
      std::string items;
      size_t kept;
   };
   // Blanks between fields may repeat, but a type name must match whole ("Disks" is not Disk) and
   // nothing may follow the closing quote, not even a blank. A bad line also hides good ones after
   // it: in the third case /a is kept, "X" stops the reading, and /c is never reached, giving 1.
   const Case cases[] = {
      {"File S \"/a\"\nDir  F  \"/b\"\n", 2},
      {"Disks S \"/a\"\nFile S \"/b\"\n", 0},
      {"File S \"/a\"\nFile X \"/b\"\nFile S \"/c\"\n", 1},
      {"File S \"\"\n", 0},
      {"File S \"/a\" \n", 0},
      {"File S /a\n", 0},
      {"File S \"/a\"\n\nFile S \"/b\"\n", 1},          // an empty line ends it
      {"File S \"/a\"b\"\n", 1},                      // the name runs to the last quote
      {"File S \"/a \"b\"\"\n", 1},
   };
   for (const Case &c : cases) {
      Make(hlogPath_, header + c.items);
      Hostlog *h = Hostlog_Load(hlogPath_.c_str());
      ASSERT_NE(h, nullptr) << c.items;
      size_t count = 0;
      Hostlog_ForEachItem(
         h, [](bool, HostlogItemType, const char *, void *n) { ++*static_cast<size_t *>(n); },
         &count);
      EXPECT_EQ(count, c.kept) << c.items;
      Hostlog_Free(h);
   }

   // Unknown names and numbers are not taken as read.
   Make(hlogPath_, "u\nx\nbogus\nto\nft\nnope\n-4\n");
   Hostlog *h = Hostlog_Load(hlogPath_.c_str());
   ASSERT_NE(h, nullptr);
   // Apart from the direction, these presets must survive the first call. "to" is still read after
   // two bad lines, so a bad header line, unlike a bad item line, does not stop the reading.
   int64_t mig = 99;
   HostlogState state = HOSTLOG_STATE_FAILURE;
   HostlogToFrom dir = HOSTLOG_TOFROM_NONE;
   HostlogOpType op = HOSTLOG_OPTYPE_NFC;
   int32_t world = 99;
   Hostlog_GetFields(h, false, nullptr, &mig, &state, &dir, nullptr, &op, &world);
   EXPECT_EQ(mig, 99);
   EXPECT_EQ(state, HOSTLOG_STATE_FAILURE);
   EXPECT_EQ(dir, HOSTLOG_TOFROM_TO);
   EXPECT_EQ(op, HOSTLOG_OPTYPE_NFC);
   EXPECT_EQ(world, 99);
   // With all set, the stored values show: the unknown state name left the state at none, and the
   // world id -4 was stored although the call above did not report it as held.
   Hostlog_GetFields(h, true, nullptr, nullptr, &state, nullptr, nullptr, nullptr, &world);
   EXPECT_EQ(state, HOSTLOG_STATE_NONE);
   EXPECT_EQ(world, -4);
   Hostlog_Free(h);

   // HOSTLOG_UUID_SIZE is 48 with the terminator, so 47 characters are the most that fit. Loading
   // refuses a longer line, whereas Hostlog_SetFields cuts it.
   Make(hlogPath_, std::string(48, 'u') + "\n0\n");
   EXPECT_EQ(Hostlog_Load(hlogPath_.c_str()), nullptr);
   Make(hlogPath_, std::string(47, 'u') + "\n0\n");
   Hostlog *longest = Hostlog_Load(hlogPath_.c_str());
   EXPECT_NE(longest, nullptr);
   Hostlog_Free(longest);
   Make(hlogPath_, "");
   EXPECT_EQ(Hostlog_Load(hlogPath_.c_str()), nullptr);
   EXPECT_EQ(Hostlog_Load((vm_ + "/missing").c_str()), nullptr);
}

TEST_F(HostlogTest, ReAddOnlyMarksActive)
{
   logtest::Capture out("hostlog");
   ASSERT_NO_FATAL_FAILURE(Attach(out));

   // Written by hand so that the item enters the record through loading and starts inactive.
   Make(hlogPath_, "u\n0\nnone\nnone\ninvalid\nnone\n0\nFile F \"" + vm_ + "/a\"\n");
   Hostlog *h = Hostlog_Load(hlogPath_.c_str());
   ASSERT_NE(h, nullptr);
   std::string a = Make(vm_ + "/a");
   ASSERT_TRUE(Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_FILE, false, a.c_str()));
   // The whole log is compared, so re-adding must give exactly this one message.
   EXPECT_EQ(out.Texts(), (std::vector<std::string>{"Hostlog_AddCleanupItem: Ignoring attempt "
                                                    "to re-add " + a + ".\n"}));
   // Re-adding made it active: the active-only clean-up takes it now.
   Calls calls;
   EXPECT_TRUE(Hostlog_ExecuteCleanup(h, false, true, Delete, &calls));
   EXPECT_EQ(calls, (Calls{{HOSTLOG_ITEM_FILE, a}}));
   Hostlog_Free(h);
}

TEST_F(HostlogTest, CleanupOnSuccess)
{
   std::string file = Make(vm_ + "/old.nvram");
   std::string disk = Make(vm_ + "/new.tqdk", "descriptor");
   Hostlog *h = Hostlog_Create(hlogPath_.c_str(), "u", HOSTLOG_TOFROM_TO, HOSTLOG_OPTYPE_NONE);
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_FILE, true, file.c_str());
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_DISK, false, disk.c_str());
   ASSERT_TRUE(Hostlog_Flush(h));

   Calls calls;
   EXPECT_TRUE(Hostlog_ExecuteCleanup(h, true, false, Delete, &calls));
   EXPECT_EQ(calls, (Calls{{HOSTLOG_ITEM_FILE, file}}));
   EXPECT_FALSE(filetest::Exists(file));
   EXPECT_TRUE(filetest::Exists(disk));
   std::vector<std::string> lines = Lines(filetest::ReadAll(hlogPath_));
   // Seven header lines and the one item left; the success item is gone from the file, and
   // lines[7] is the first item line.
   ASSERT_EQ(lines.size(), 8u);
   EXPECT_EQ(lines[7], "Disk F \"" + disk + "\"");
   Hostlog_Free(h);
}

TEST_F(HostlogTest, CleanupOnFailureFromTheFileInOrder)
{
   ASSERT_EQ(mkdir((vm_ + "/sub").c_str(), 0700), 0);
   std::string d1 = Make(vm_ + "/d1.tqdk", "descriptor");
   std::string d2 = Make(vm_ + "/d2.tqdk", "");            // empty: deleted as a file
   std::string f1 = Make(vm_ + "/f1");
   std::string sub = Make(vm_ + "/sub/f2");
   // Never listed itself; it goes when the emptied item's directory is offered and Delete removes
   // the whole tree.
   Make(vm_ + "/sub/lock.sf");
   std::string kept = Make(vm_ + "/kept");

   Hostlog *h = Hostlog_Create(hlogPath_.c_str(), "u", HOSTLOG_TOFROM_TO, HOSTLOG_OPTYPE_NONE);
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_DISK, false, d1.c_str());
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_FILE, false, f1.c_str());
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_DISK, false, d2.c_str());
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_FILE, false, sub.c_str());
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_FILE, false, hlogPath_.c_str());
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_FILE, true, kept.c_str());
   ASSERT_TRUE(Hostlog_Flush(h));
   Hostlog_Free(h);

   // A later run picks the list up from the file.
   Hostlog *later = Hostlog_Load(hlogPath_.c_str());
   ASSERT_NE(later, nullptr);
   Calls calls;
   EXPECT_TRUE(Hostlog_ExecuteCleanup(later, false, false, Delete, &calls));
   // The items were added as d1, f1, d2, sub, host log. The host log and the empty disk move to
   // the front, the others keep their order, and the directory of sub/f2, which nobody listed, is
   // offered last.
   EXPECT_EQ(calls, (Calls{{HOSTLOG_ITEM_FILE, hlogPath_},
                           {HOSTLOG_ITEM_FILE, d2},
                           {HOSTLOG_ITEM_DISK, d1},
                           {HOSTLOG_ITEM_FILE, f1},
                           {HOSTLOG_ITEM_FILE, sub},
                           {HOSTLOG_ITEM_DIR, vm_ + "/sub"}}));
   // The host log file is gone too, and "kept" remains because it is listed for success only.
   EXPECT_EQ(filetest::List(vm_), (std::vector<std::string>{"kept"}));
   Hostlog_Free(later);
}

TEST_F(HostlogTest, NoDirectoryOfferForCheckpointMirrors)
{
   ASSERT_EQ(mkdir((vm_ + "/sub").c_str(), 0700), 0);
   std::string f = Make(vm_ + "/sub/f");
   Hostlog *h = Hostlog_Create(nullptr, "u", HOSTLOG_TOFROM_TO, HOSTLOG_OPTYPE_NONE);
   // This migration type alone makes the difference: in the failure test above, deleting the file
   // in sub is followed by an offer of sub itself.
   HostlogMigType ftcpt = HOSTLOG_MIGTYPE_FTCPT;
   Hostlog_SetFields(h, nullptr, nullptr, nullptr, nullptr, &ftcpt, nullptr, nullptr);
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_FILE, true, f.c_str());
   Calls calls;
   EXPECT_TRUE(Hostlog_ExecuteCleanup(h, true, false, Delete, &calls));
   EXPECT_EQ(calls, (Calls{{HOSTLOG_ITEM_FILE, f}}));
   EXPECT_TRUE(filetest::Exists(vm_ + "/sub"));
   Hostlog_Free(h);
}

TEST_F(HostlogTest, RemoteItemsKeepTheHostlog)
{
   logtest::Capture out("hostlog");
   ASSERT_NO_FATAL_FAILURE(Attach(out));

   // The directory "unmounted" is never created, so the disk cannot be reached, as with storage
   // that this host does not see.
   std::string remote = vm_ + "/unmounted/disk.tqdk";
   std::string local = Make(vm_ + "/local");
   Hostlog *h = Hostlog_Create(hlogPath_.c_str(), "u", HOSTLOG_TOFROM_TO, HOSTLOG_OPTYPE_NONE);
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_DISK, true, remote.c_str());
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_FILE, true, hlogPath_.c_str());
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_FILE, true, local.c_str());
   Calls calls;
   // An item that cannot be reached is not a refusal, so the result is still TRUE.
   EXPECT_TRUE(Hostlog_ExecuteCleanup(h, true, false, Delete, &calls));
   EXPECT_EQ(calls, (Calls{{HOSTLOG_ITEM_FILE, local}}));
   // Seven header lines plus two items. The host log was itself selected for deletion, but it
   // stays, and stays listed, so that the unreachable disk is not forgotten.
   EXPECT_EQ(Lines(filetest::ReadAll(hlogPath_)).size(), 9u);
   EXPECT_TRUE(Hostlog_HasItem(h, remote.c_str()));
   EXPECT_TRUE(Hostlog_HasItem(h, hlogPath_.c_str()));
   std::vector<std::string> texts = out.Texts();
   EXPECT_NE(std::find(texts.begin(), texts.end(),
                       "Hostlog_ExecuteCleanup: Item " + remote +
                          " is not accessible. Assuming remote file.\n"),
             texts.end());
   EXPECT_NE(std::find(texts.begin(), texts.end(),
                       "Hostlog_ExecuteCleanup: Not deleting hostlog due to the presence of "
                       "remote files.\n"),
             texts.end());
   Hostlog_Free(h);
}

TEST_F(HostlogTest, CraftedFileCannotDeleteOutsideTheVMDirectory)
{
   std::string outside = Path("outside");
   ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
   std::string victim = Make(outside + "/victim");
   std::string victimDir = outside + "/tree";
   ASSERT_EQ(mkdir(victimDir.c_str(), 0700), 0);
   Make(victimDir + "/precious");
   ASSERT_EQ(symlink(outside.c_str(), (vm_ + "/dirlink").c_str()), 0);
   ASSERT_EQ(symlink(victim.c_str(), (vm_ + "/filelink").c_str()), 0);
   std::string legit = Make(vm_ + "/legit.tqdk", "descriptor");

   std::string text = "u\n0\nnone\nnone\ninvalid\nnone\n0\n";
   // In order: a file and a directory outside, a ".." component, a relative name, a path through a
   // linked directory, a link to an outside file, and the VM directory itself. The deletable item
   // must stay last, because the final comparison drops the last entry.
   const std::vector<std::string> crafted = {
      "File S \"" + victim + "\"",
      "Dir S \"" + victimDir + "\"",
      "File S \"" + vm_ + "/../outside/victim\"",
      "File S \"victim\"",
      "File S \"" + vm_ + "/dirlink/victim\"",
      "Disk S \"" + vm_ + "/filelink\"",
      "Dir S \"" + vm_ + "\"",
      "Disk S \"" + legit + "\"",
   };
   for (const std::string &line : crafted) {
      text += line + "\n";
   }
   Make(hlogPath_, text);

   Hostlog *h = Hostlog_Load(hlogPath_.c_str());
   ASSERT_NE(h, nullptr);
   Calls calls;
   // One refusal makes the result FALSE but does not stop the run: the legitimate disk, listed
   // after all the refused items, is still deleted.
   EXPECT_FALSE(Hostlog_ExecuteCleanup(h, true, false, Delete, &calls));
   EXPECT_EQ(calls, (Calls{{HOSTLOG_ITEM_DISK, legit}}));
   EXPECT_TRUE(filetest::Exists(victim));
   EXPECT_TRUE(filetest::Exists(victimDir + "/precious"));
   EXPECT_FALSE(filetest::Exists(legit));
   // The refused items stay listed; the legitimate one is gone from the file.
   std::vector<std::string> lines = Lines(filetest::ReadAll(hlogPath_));
   // 7 + 8 - 1 = 14 lines; the refused items keep their text and their order.
   ASSERT_EQ(lines.size(), 7u + crafted.size() - 1);
   EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end()),
             std::vector<std::string>(crafted.begin(), crafted.end() - 1));
   Hostlog_Free(h);

   // A host log kept elsewhere is confined to the VM directory it is given.
   std::string elsewhere = Path("elsewhere.hlog");
   Make(elsewhere, "u\n0\nnone\nnone\ninvalid\nnone\n0\nFile S \"" + victim +
                      "\"\nFile S \"" + Make(vm_ + "/inside") + "\"\n");
   Hostlog *e = Hostlog_Load(elsewhere.c_str());
   ASSERT_NE(e, nullptr);
   // Without this call the limit would be the directory holding elsewhere.hlog, which also
   // contains "outside", so the victim would count as inside.
   ASSERT_TRUE(Hostlog_SetVMDirectory(e, vm_.c_str()));
   calls.clear();
   EXPECT_FALSE(Hostlog_ExecuteCleanup(e, true, false, Delete, &calls));
   EXPECT_EQ(calls, (Calls{{HOSTLOG_ITEM_FILE, vm_ + "/inside"}}));
   EXPECT_TRUE(filetest::Exists(victim));
   Hostlog_Free(e);
}

TEST_F(HostlogTest, FailedFlushDeletesNothing)
{
   std::string file = Make(vm_ + "/f");
   Hostlog *h = Hostlog_Create(Path("missing/dir/vm.hlog").c_str(), "u", HOSTLOG_TOFROM_TO,
                               HOSTLOG_OPTYPE_NONE);
   // The default would be the host log's own directory, which does not exist; with vm_ set, the
   // item lies inside the limit and the failed write is what holds it back.
   ASSERT_TRUE(Hostlog_SetVMDirectory(h, vm_.c_str()));
   EXPECT_FALSE(Hostlog_Flush(h));
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_FILE, true, file.c_str());
   Calls calls;
   // The file is rewritten before anything is deleted, so a failed rewrite ends the clean-up with
   // the callback never called.
   EXPECT_FALSE(Hostlog_ExecuteCleanup(h, true, false, Delete, &calls));
   EXPECT_TRUE(calls.empty());
   EXPECT_TRUE(filetest::Exists(file));
   Hostlog_Free(h);

   // Without items the clean-up is just the flush.
   Hostlog *empty = Hostlog_Create(Path("missing/vm.hlog").c_str(), "u", HOSTLOG_TOFROM_TO,
                                   HOSTLOG_OPTYPE_NONE);
   EXPECT_FALSE(Hostlog_ExecuteCleanup(empty, true, false, Delete, &calls));
   Hostlog_Free(empty);
}

TEST_F(HostlogTest, Dump)
{
   logtest::Capture out("hostlog");
   ASSERT_NO_FATAL_FAILURE(Attach(out));

   Hostlog *h = Hostlog_Create(nullptr, "u", HOSTLOG_TOFROM_FROM, HOSTLOG_OPTYPE_NFC);
   Hostlog_AddCleanupItem(h, HOSTLOG_ITEM_VM, false, "/v/m");
   Hostlog_Dump(h, "caller");
   // The prefix appears on the first line only, and a record without a path shows "[in memory]" in
   // its place. Item lines use the same form as the file.
   EXPECT_EQ(out.Texts(),
             (std::vector<std::string>{"caller: Hostlog_Dump: Hostlog [in memory]\n",
                                       "   UUID: u\n", "   MigID: 0\n", "   HLState: none\n",
                                       "   ToFrom: from\n", "   MigType: invalid\n",
                                       "   OpType: nfc\n", "   WorldID: 0\n",
                                       "   Item Vm F \"/v/m\"\n"}));
   Hostlog_Free(h);
}

}  // namespace
