/*
 * The disk tree on hosted sparse chains an independent writer made
 * (vmFilesFixture.py): owners, shared links, loops and their bounds, the
 * cache, and parents found by name along the search path.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "log/tests/logCapture.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include "testsupport/testFiles.h"

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

// The macro must expand to a string literal, since it is joined to the file name by literal
// concatenation. Link and Chain put the result into their shell commands without quotes, so the
// directory may hold no blanks or shell characters.
const char kWriter[] = NORVANE_TEST_DATA "/vmFilesFixture.py";

// A non-zero status is recorded with EXPECT, so the test runs on after a failed command; the
// message holds the command and its output, which is where a fixture script's own error shows up.
std::string Shell(const std::string &command)
{
   int status = 0;
   std::string out = testsupport::RunShell(command, &status);
   EXPECT_EQ(status, 0) << command << "\n" << out;
   return out;
}

// One disk as WriteVM writes it. The file name goes in verbatim, relative or not. Mode 1 gives the
// configuration an independent-persistent line, any other value gives it none; the snapshot
// database gets the mode as a number whatever it is.
struct Disk {
   std::string node;
   std::string file;
   int mode = 0;
};

// One snapshot for the database. parent is the uid of another entry, or 0 for a snapshot without
// one: {1, 0, ...} followed by {2, 1, ...} makes 2 the child of 1.
struct Snap {
   int uid;
   int parent;
   std::vector<Disk> disks;
};

// Nothing is escaped, so a value holding a double quote would break the dictionary line it goes
// into.
std::string Quote(const std::string &v)
{
   return "\"" + v + "\"";
}

// A test lays out links with Link or Chain, describes the VM with WriteVM, loads it with Info and
// builds the tree with Tree. Nodes point into the loaded info (owner and diskInfo), so a tree must
// be freed, or at least no longer read, before its info is freed.
class SnapshotDiskTreeTest : public testsupport::TempDirTest {
protected:
   // The base class goes first here and last in TearDown, so the snapshot library is started and
   // shut down while the temporary directory exists.
   void SetUp() override
   {
      TempDirTest::SetUp();
      Snapshot_Init(false);
      tqx_ = Path("vm.tqx");
   }
   void TearDown() override
   {
      Snapshot_Exit();
      TempDirTest::TearDown();
   }

   // Makes one link with content id cid. The tests pass ffffffff as parentCid for a disk without a
   // parent. An empty hint leaves the argument out altogether instead of passing an empty one, and
   // the single quotes let a hint with backslashes reach the script unchanged.
   void Link(const std::string &name, const char *cid, const char *parentCid,
             const std::string &hint = "")
   {
      Shell(std::string("python3 ") + kWriter + " link '" + Path(name) + "' " + cid + " " +
            parentCid + (hint.empty() ? "" : " '" + hint + "'"));
   }

   // Makes n links named from 0, each the parent of the next: prefix "a" and n = 3 give a0.tqdk,
   // a1.tqdk on a0 and a2.tqdk on a1. The leaf is therefore number n - 1.
   void Chain(const std::string &prefix, int n)
   {
      Shell(std::string("python3 ") + kWriter + " chain '" + dir_ + "' " + prefix + " " +
            std::to_string(n));
   }

   /* The configuration's current disks and the database's snapshots. */
   void WriteVM(const std::vector<Disk> &current, const std::vector<Snap> &snaps,
                const std::string &extra = "")
   {
      // extra is appended as it stands, so each line in it must bring its own newline, or it would
      // run into the first disk's entry.
      std::string cfg = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                        "virtualHW.version = \"21\"\nscsi0.present = \"TRUE\"\n" +
                        extra;
      for (const Disk &d : current) {
         cfg += d.node + ".present = \"TRUE\"\n" + d.node + ".fileName = " + Quote(d.file) +
                "\n";
         if (d.mode == 1) {
            cfg += d.node + ".mode = \"independent-persistent\"\n";
         }
      }
      WriteAll(tqx_, cfg);
      std::string db = ".encoding = \"UTF-8\"\n";
      // The highest uid becomes both the last uid given out and the current snapshot, whatever the
      // order of the list. For uids 1 and 2 the current state hangs below snapshot 2; for an empty
      // list both values are 0 and the database lists no snapshot.
      int last = 0;
      for (const Snap &s : snaps) {
         last = std::max(last, s.uid);
      }
      db += "snapshot.lastUID = " + Quote(std::to_string(last)) + "\n";
      db += "snapshot.current = " + Quote(std::to_string(last)) + "\n";
      db += "snapshot.numSnapshots = " + Quote(std::to_string(snaps.size())) + "\n";
      for (size_t i = 0; i < snaps.size(); i++) {
         // Keys are numbered by position but the state file is named by uid: a single snapshot
         // with uid 4 is written as snapshot0.uid = "4" with the file name vm-Snapshot4.tqsn.
         std::string p = "snapshot" + std::to_string(i) + ".";
         const Snap &s = snaps[i];
         db += p + "uid = " + Quote(std::to_string(s.uid)) + "\n";
         db += p + "parent = " + Quote(std::to_string(s.parent)) + "\n";
         db += p + "filename = " + Quote("vm-Snapshot" + std::to_string(s.uid) + ".tqsn") + "\n";
         db += p + "type = \"1\"\n";
         db += p + "numDisks = " + Quote(std::to_string(s.disks.size())) + "\n";
         for (size_t k = 0; k < s.disks.size(); k++) {
            std::string q = p + "disk" + std::to_string(k) + ".";
            db += q + "fileName = " + Quote(s.disks[k].file) + "\n";
            db += q + "node = " + Quote(s.disks[k].node) + "\n";
            db += q + "mode = " + Quote(std::to_string(s.disks[k].mode)) + "\n";
         }
      }
      // The configuration does not mention the database; the two belong together through the
      // shared stem "vm" in the same directory.
      WriteAll(Path("vm.tqsd"), db);
   }

   // The caller owns the result and releases it with SnapshotConfigInfoFree. A failed load is only
   // recorded here and may return null, which is why callers follow up with ASSERT_NE before using
   // it.
   SnapshotConfigInfo *Info(int32_t lockMode = 1)
   {
      SnapshotConfigInfo *info = nullptr;
      SnapshotError err =
         SnapshotConfigInfoGetEx(tqx_.c_str(), nullptr, nullptr, false, true, lockMode, false,
                                 &info);
      EXPECT_EQ(err.code, SNAPSHOT_SUCCESS);
      return info;
   }

   SnapshotError Tree(SnapshotConfigInfo *info, SnapshotDiskTreeNode **root,
                      bool tolerate = false, bool persistentOnly = true)
   {
      // The initialiser is positional: the first value limits the tree to persistent disks, the
      // fourth tolerates a missing parent and the last is an optional place for the path of a file
      // that caused an error. Reordering the structure's fields would change what the tests ask
      // for.
      SnapshotDiskTreeOptions o = {persistentOnly, true, false, tolerate, nullptr};
      return SnapshotDiskTreeGetEx(info, &o, root);
   }

   std::string tqx_;
};

/* Every node below root with its parent's base name: "child<parent". */
std::map<std::string, std::string> Shape(SnapshotDiskTreeNode *root)
{
   std::map<std::string, std::string> out;
   // An explicit stack replaces recursion, so a chain of hundreds of links costs no call depth.
   // The map is keyed by base name: two nodes with the same name in different directories would
   // fall together into one entry.
   std::vector<SnapshotDiskTreeNode *> stack{root};
   while (!stack.empty()) {
      SnapshotDiskTreeNode *n = stack.back();
      stack.pop_back();
      for (SnapshotDiskTreeNode *c = n->firstChild; c != nullptr; c = c->nextSibling) {
         stack.push_back(c);
         // Node names are full paths, so there is a last slash to cut after: "/tmp/x/a1.tqdk"
         // gives "a1.tqdk". A name without a slash would make strrchr return null.
         std::string name = strrchr(c->fileName, '/') + 1;
         // The root stands for no file and has a null name; its children, the base disks, are
         // therefore listed with the parent "ROOT".
         out[name] = n->fileName != nullptr ? strrchr(n->fileName, '/') + 1 : "ROOT";
      }
   }
   return out;
}

// Visitor for SnapshotDiskTreeIterate, with data pointing at an int. Returning success lets the
// walk go on. The root is counted as well, so three links give 4.
SnapshotError CountNodes(SnapshotDiskTreeNode *node, void *data)
{
   (void)node;
   (*static_cast<int *>(data))++;
   return SnapshotError{SNAPSHOT_SUCCESS, 0};
}

// With no snapshots in the database, the tree consists of the two chains of the running VM. The
// test checks the shape, which nodes carry an owner, lookup by name, the logged dump, and then the
// flat list of disk files made from the same configuration.
TEST_F(SnapshotDiskTreeTest, CurrentChainsOnlyWithTheCurrentStateAsOwner)
{
   Chain("a", 3);
   Link("b.tqdk", "00000007", "ffffffff");
   WriteVM({{"scsi0:0", "a2.tqdk"}, {"scsi0:1", "b.tqdk"}}, {});
   SnapshotConfigInfo *info = Info();
   ASSERT_NE(info, nullptr);
   SnapshotDiskTreeNode *root = nullptr;
   ASSERT_EQ(Tree(info, &root).code, SNAPSHOT_SUCCESS);
   std::map<std::string, std::string> want = {
      {"a0.tqdk", "ROOT"}, {"a1.tqdk", "a0.tqdk"}, {"a2.tqdk", "a1.tqdk"}, {"b.tqdk", "ROOT"}};
   EXPECT_EQ(Shape(root), want);
   SnapshotDiskTreeNode *leaf = SnapshotDiskTreeFind(root, Path("a2.tqdk").c_str(), nullptr);
   ASSERT_NE(leaf, nullptr);
   // The leaf is what the configuration itself names, so it carries the current state as owner and
   // points at that state's own disk entry, not at a copy.
   EXPECT_EQ(leaf->owner, info->currentState);
   EXPECT_STREQ(leaf->deviceName, "scsi0:0");
   EXPECT_EQ(leaf->refCount, 1u);
   EXPECT_TRUE(leaf->isDeletable);
   EXPECT_EQ(leaf->diskInfo, &info->currentState->disks[0]);
   SnapshotDiskTreeNode *base = SnapshotDiskTreeFind(root, Path("a0.tqdk").c_str(), nullptr);
   ASSERT_NE(base, nullptr);
   // a0 is reached only as an ancestor and no state names it, so it has no owner, yet it still
   // carries the device name of the chain that led to it.
   EXPECT_EQ(base->owner, nullptr);
   EXPECT_STREQ(base->deviceName, "scsi0:0");
   /* A name that differs as a string finds the same node. */
   EXPECT_EQ(SnapshotDiskTreeFind(root, (dir_ + "/./a1.tqdk").c_str(), nullptr),
             SnapshotDiskTreeFind(root, Path("a1.tqdk").c_str(), nullptr));

   logtest::Capture cap{"cap", LOG_OUTPUT_KIND_3, LOG_LEVEL_COUNT - 1};
   // The capture is attached after the tree has been built, so the text searched below comes from
   // the dump and not from the build.
   ASSERT_TRUE(Log_AddOutput(&cap.base));
   SnapshotDiskTreeDump(root);
   std::string all;
   for (const std::string &t : cap.Texts()) {
      all += t;
   }
   EXPECT_NE(all.find("YAH (*)"), std::string::npos) << all;
   EXPECT_NE(all.find("a2.tqdk"), std::string::npos) << all;
   EXPECT_NE(all.find("3 (*)"), std::string::npos) << all;
   EXPECT_NE(all.find("+------>"), std::string::npos) << all;
   SnapshotDiskTreeFree(root, false);
   SnapshotConfigInfoFree(info);

   SnapshotStringList *disks = nullptr;
   ASSERT_EQ(Snapshot_GetDiskFiles(tqx_.c_str(), nullptr, nullptr, false, &disks).code,
             SNAPSHOT_SUCCESS);
   std::vector<std::string> names;
   // The list's order is not part of what is tested, so the names are sorted before the
   // comparison. Comparing whole vectors also catches a disk listed twice.
   for (SnapshotStringList *s = disks; s != nullptr; s = s->next) {
      names.push_back(s->str);
   }
   std::sort(names.begin(), names.end());
   EXPECT_EQ(names, (std::vector<std::string>{Path("a0.tqdk"), Path("a1.tqdk"),
                                              Path("a2.tqdk"), Path("b.tqdk")}));
   Snapshot_FreeString(disks);
}

// Ownership follows from a state naming a link as its own disk, not from passing it on the way to
// a base. The three parts cover distinct owners, two owners for one persistent disk, and repeated
// naming of an independent disk.
TEST_F(SnapshotDiskTreeTest, OwnersOfSharedAndDuplicatedLinks)
{
   Chain("c", 3);
   /* Snapshot 1 owns c0, snapshot 2 (its child) c1, the current state c2:
    * c0 and c1 are one node each however many chains pass them. */
   WriteVM({{"scsi0:0", "c2.tqdk"}},
           {{1, 0, {{"scsi0:0", "c0.tqdk"}}}, {2, 1, {{"scsi0:0", "c1.tqdk"}}}});
   SnapshotConfigInfo *info = Info();
   ASSERT_NE(info, nullptr);
   SnapshotDiskTreeNode *root = nullptr;
   ASSERT_EQ(Tree(info, &root).code, SNAPSHOT_SUCCESS);
   int nodes = 0;
   SnapshotDiskTreeIterate(root, CountNodes, &nodes);
   // The root plus c0, c1 and c2. The three chains have 1, 2 and 3 links, so without sharing the
   // count would be 1 + 6 = 7.
   EXPECT_EQ(nodes, 4);
   SnapshotDiskTreeNode *c0 = SnapshotDiskTreeFind(root, Path("c0.tqdk").c_str(), nullptr);
   ASSERT_NE(c0, nullptr);
   ASSERT_NE(c0->owner, nullptr);
   EXPECT_EQ(c0->owner->uid, 1);
   SnapshotDiskTreeNode *c1 = SnapshotDiskTreeFind(root, Path("c1.tqdk").c_str(), nullptr);
   ASSERT_NE(c1, nullptr);
   EXPECT_EQ(c1->owner->uid, 2);
   SnapshotDiskTreeFree(root, false);
   SnapshotConfigInfoFree(info);

   /* Two snapshots naming one persistent disk. */
   WriteVM({{"scsi0:0", "c2.tqdk"}},
           {{1, 0, {{"scsi0:0", "c1.tqdk"}}}, {2, 1, {{"scsi0:0", "c1.tqdk"}}}});
   info = Info();
   ASSERT_NE(info, nullptr);
   SnapshotMissingFile missing = {};
   // The options are spelled out instead of going through Tree, because this call needs the
   // address that receives the offending path.
   SnapshotDiskTreeOptions o = {true, true, false, false, &missing};
   SnapshotError err = SnapshotDiskTreeGetEx(info, &o, &root);
   EXPECT_EQ(err.code, SNAPSHOT_DUPLICATEDISK);
   EXPECT_EQ(err.code, 21u);
   // root still held the address of the tree freed above, so this shows that a failed build resets
   // the output to null.
   EXPECT_EQ(root, nullptr);
   // The path is allocated for the caller, who releases it with free.
   EXPECT_STREQ(missing.path, Path("c1.tqdk").c_str());
   free(missing.path);
   SnapshotConfigInfoFree(info);

   /* A non-persistent disk named twice keeps its first owner. */
   Link("ind.tqdk", "00000009", "ffffffff");
   WriteVM({{"scsi0:0", "c2.tqdk"}, {"scsi0:1", "ind.tqdk", 1}},
           {{1, 0, {{"scsi0:0", "c0.tqdk"}, {"scsi0:1", "ind.tqdk", 1}}},
            {2, 1, {{"scsi0:0", "c1.tqdk"}, {"scsi0:1", "ind.tqdk", 1}}}});
   info = Info();
   ASSERT_NE(info, nullptr);
   // persistentOnly is false here, so that ind.tqdk enters the tree at all. It is named by the
   // current state and by both snapshots; the current state comes out as the owner, so that
   // state's disks are taken before the snapshots' disks.
   ASSERT_EQ(Tree(info, &root, false, false).code, SNAPSHOT_SUCCESS);
   SnapshotDiskTreeNode *ind = SnapshotDiskTreeFind(root, Path("ind.tqdk").c_str(), nullptr);
   ASSERT_NE(ind, nullptr);
   EXPECT_EQ(ind->owner, info->currentState);
   SnapshotDiskTreeFree(root, false);
   SnapshotConfigInfoFree(info);
}

#ifdef TOLVIK_PATH
/* Bases made by the user's own command, children by the independent
 * writer: the tree joins them by hint and content id. */
TEST_F(SnapshotDiskTreeTest, BasesFromTolvikDiskCreate)
{
   // The program gets a home and a temporary directory of its own inside the test directory, so it
   // neither reads the user's settings nor leaves files outside.
   ASSERT_EQ(mkdir(Path("home").c_str(), 0700), 0);
   for (const char *c : {"base.tqdk -t 0", "split.tqdk -t 1"}) {
      // The closing quote after the directory is followed directly by the text of c, so the shell
      // joins them into one path and still splits off the option: "base.tqdk -t 0" becomes the
      // file dir/base.tqdk and the arguments -t 0.
      std::string out = Shell("HOME='" + Path("home") + "' TMPDIR='" + Path("home") + "' " +
                              TOLVIK_PATH + " Disk Create -a lsilogic -s 1MB -f '" + dir_ + "'/" +
                              c + " 2>&1");
      EXPECT_NE(out.find("Virtual disk file creation is successful"), std::string::npos) << out;
   }
   ASSERT_TRUE(testsupport::Exists(Path("split-s001.tqdk")));
   /* A new disk's content id is fffffffe. */
   Link("c1.tqdk", "00000021", "fffffffe", "base.tqdk");
   // The parent id given here is c1's own id from the line before; an id that differs would break
   // the join between the two links.
   Link("c2.tqdk", "00000022", "00000021", "c1.tqdk");
   Link("s1.tqdk", "00000031", "fffffffe", "split.tqdk");

   WriteVM({{"scsi0:0", "c2.tqdk"}, {"scsi0:1", "s1.tqdk"}},
           {{1, 0, {{"scsi0:0", "c1.tqdk"}, {"scsi0:1", "split.tqdk"}}}});
   SnapshotConfigInfo *info = Info();
   ASSERT_NE(info, nullptr);
   SnapshotDiskTreeNode *root = nullptr;
   ASSERT_EQ(Tree(info, &root).code, SNAPSHOT_SUCCESS);
   std::map<std::string, std::string> want = {{"base.tqdk", "ROOT"},  {"c1.tqdk", "base.tqdk"},
                                              {"c2.tqdk", "c1.tqdk"},  {"split.tqdk", "ROOT"},
                                              {"s1.tqdk", "split.tqdk"}};
   EXPECT_EQ(Shape(root), want);
   SnapshotDiskTreeNode *split = SnapshotDiskTreeFind(root, Path("split.tqdk").c_str(), nullptr);
   ASSERT_NE(split, nullptr);
   ASSERT_NE(split->owner, nullptr);
   EXPECT_EQ(split->owner->uid, 1);
   SnapshotDiskTreeNode *c2 = SnapshotDiskTreeFind(root, Path("c2.tqdk").c_str(), nullptr);
   ASSERT_NE(c2, nullptr);
   EXPECT_EQ(c2->owner, info->currentState);
   SnapshotDiskTreeFree(root, false);
   SnapshotConfigInfoFree(info);

   SnapshotStringList *disks = nullptr;
   // The list of disk files names split.tqdk but not its extent split-s001.tqdk; the list of the
   // VM's files further down has both.
   ASSERT_EQ(Snapshot_GetDiskFiles(tqx_.c_str(), nullptr, nullptr, false, &disks).code,
             SNAPSHOT_SUCCESS);
   std::vector<std::string> names;
   for (SnapshotStringList *l = disks; l != nullptr; l = l->next) {
      names.push_back(l->str);
   }
   Snapshot_FreeString(disks);
   std::sort(names.begin(), names.end());
   EXPECT_EQ(names, (std::vector<std::string>{Path("base.tqdk"), Path("c1.tqdk"),
                                              Path("c2.tqdk"), Path("s1.tqdk"),
                                              Path("split.tqdk")}));
   /* The VM's files add the split disk's extent. */
   SnapshotStringList *files = nullptr;
   ASSERT_EQ(Snapshot_GetVMFiles(tqx_.c_str(), nullptr, nullptr, &files).code, SNAPSHOT_SUCCESS);
   names.clear();
   for (SnapshotStringList *l = files; l != nullptr; l = l->next) {
      names.push_back(l->str);
   }
   Snapshot_FreeString(files);
   for (const char *f : {"base.tqdk", "c1.tqdk", "c2.tqdk", "s1.tqdk", "split.tqdk",
                         "split-s001.tqdk"}) {
      // The list also holds files that are not disks, so each expected name is counted instead of
      // comparing the whole list; a count of 1 rules out both a gap and a repetition.
      EXPECT_EQ(std::count(names.begin(), names.end(), Path(f)), 1) << f;
   }

   /* Two snapshots naming the tolvik-made base as a persistent disk. */
   WriteVM({{"scsi0:0", "c2.tqdk"}},
           {{1, 0, {{"scsi0:0", "base.tqdk"}}}, {2, 1, {{"scsi0:0", "base.tqdk"}}}});
   info = Info();
   ASSERT_NE(info, nullptr);
   // The disks made by the program are refused in the same way as those of the fixture script, and
   // root, which pointed at the freed tree, must be null again.
   EXPECT_EQ(Tree(info, &root).code, SNAPSHOT_DUPLICATEDISK);
   EXPECT_EQ(root, nullptr);
   SnapshotConfigInfoFree(info);
}
#endif

TEST_F(SnapshotDiskTreeTest, LoopsAndTheChainBound)
{
   // The hint leads back to the link itself, so following parents would never arrive at a base.
   // The build has to end with the disk library's invalid-disk error, carried in subError.
   Link("self.tqdk", "00000002", "00000001", "self.tqdk");
   WriteVM({{"scsi0:0", "self.tqdk"}}, {});
   SnapshotConfigInfo *info = Info();
   ASSERT_NE(info, nullptr);
   SnapshotDiskTreeNode *root = nullptr;
   SnapshotError err = Tree(info, &root);
   EXPECT_EQ(err.code, SNAPSHOT_DISKLIB);
   EXPECT_EQ(err.subError, (uint64_t)DISKLIBERR_INVALIDDISK);
   SnapshotConfigInfoFree(info);

   struct Case {
      // The longest chain accepted and the first one refused, so a shift of the bound by one in
      // either direction fails a case.
      int links;
      uint32_t code;
   } cases[] = {{256, SNAPSHOT_SUCCESS}, {257, SNAPSHOT_DISKLIB}};
   // One chain serves both cases: starting at l255 passes l255 down to l0, which is 256 links, and
   // starting at l256 passes 257.
   Chain("l", 257);
   for (const Case &c : cases) {
      WriteVM({{"scsi0:0", "l" + std::to_string(c.links - 1) + ".tqdk"}}, {});
      info = Info();
      ASSERT_NE(info, nullptr);
      err = Tree(info, &root);
      EXPECT_EQ(err.code, c.code) << c.links;
      if (c.code == SNAPSHOT_SUCCESS) {
         int nodes = 0;
         SnapshotDiskTreeIterate(root, CountNodes, &nodes);
         // One more than the links, because the root is visited too: 257 nodes for 256 links.
         EXPECT_EQ(nodes, c.links + 1);
         SnapshotDiskTreeFree(root, false);
      } else {
         EXPECT_EQ(err.subError, (uint64_t)DISKLIBERR_INVALIDDISK);
      }
      SnapshotConfigInfoFree(info);
   }
}

TEST_F(SnapshotDiskTreeTest, CacheSharesOneTreeUntilInvalidated)
{
   Chain("k", 2);
   WriteVM({{"scsi0:0", "k1.tqdk"}}, {{1, 0, {{"scsi0:0", "k0.tqdk"}}}});
   SnapshotConfigInfo *info = Info();
   ASSERT_NE(info, nullptr);
   // Read before the cache is switched on, so that the invalidation below can be checked as a step
   // of exactly one.
   uint32_t gen = SnapshotDiskTreeCacheGenNum();
   SnapshotDiskTreeCacheOn();
   EXPECT_TRUE(SnapshotDiskTreeCacheIsOn());
   SnapshotDiskTreeNode *first = nullptr, *second = nullptr;
   ASSERT_EQ(SnapshotDiskTreeGet(info, &first).code, SNAPSHOT_SUCCESS);
   ASSERT_EQ(SnapshotDiskTreeGet(info, &second).code, SNAPSHOT_SUCCESS);
   // Both calls must return the same pointer, which means the second one was answered from the
   // cache without a new build.
   EXPECT_EQ(first, second);
   std::vector<uint32_t> refs;
   SnapshotDiskTreeIterate(
      first,
      [](SnapshotDiskTreeNode *n, void *data) {
         static_cast<std::vector<uint32_t> *>(data)->push_back(n->refCount);
         return SnapshotError{SNAPSHOT_SUCCESS, 0};
      },
      &refs);
   // One reference each for the two callers and one for the cache, on every node: the root, k0 and
   // k1.
   EXPECT_EQ(refs, (std::vector<uint32_t>{3, 3, 3}));
   // Invalidating gives up the cache's own reference and moves the generation on. The nodes stay
   // valid, since first and second still hold them until the two calls that follow.
   SnapshotDiskTreeCacheInvalidate();
   EXPECT_EQ(SnapshotDiskTreeCacheGenNum(), gen + 1);
   SnapshotDiskTreeFree(first, false);
   SnapshotDiskTreeFree(second, false);   /* frees every node (ASan) */
   SnapshotDiskTreeCacheOff();
   EXPECT_FALSE(SnapshotDiskTreeCacheIsOn());
   SnapshotConfigInfoFree(info);
}

TEST_F(SnapshotDiskTreeTest, ParentsFoundByNameNeedTheirContentId)
{
   ASSERT_EQ(mkdir(Path("disks").c_str(), 0755), 0);
   Link("base.tqdk", "0000000a", "ffffffff");
   // The hint is a path from another system that cannot exist here; just its last component is of
   // use. The real base lies beside vm.tqx, one directory above the child, so it has to be found
   // by searching.
   Link("disks/child.tqdk", "0000000b", "0000000a", "C:\\old\\base.tqdk");
   WriteVM({{"scsi0:0", "disks/child.tqdk"}}, {});
   std::string before = ReadAll(Path("disks/child.tqdk"));
   // Both lock modes must find the parent and must leave the child as it was; the bytes saved
   // above are compared after each round.
   for (int32_t lockMode : {0, 1}) {
      SnapshotConfigInfo *info = Info(lockMode);
      ASSERT_NE(info, nullptr);
      SnapshotDiskTreeNode *root = nullptr;
      ASSERT_EQ(Tree(info, &root).code, SNAPSHOT_SUCCESS) << lockMode;
      std::map<std::string, std::string> want = {{"base.tqdk", "ROOT"},
                                                 {"child.tqdk", "base.tqdk"}};
      EXPECT_EQ(Shape(root), want);
      SnapshotDiskTreeFree(root, false);
      SnapshotConfigInfoFree(info);
      EXPECT_EQ(ReadAll(Path("disks/child.tqdk")), before) << "descriptor rewritten";
   }

   /* A same-named file of another disk is not the parent. */
   Link("base.tqdk", "0000000c", "ffffffff");
   SnapshotConfigInfo *info = Info();
   ASSERT_NE(info, nullptr);
   SnapshotDiskTreeNode *root = nullptr;
   EXPECT_EQ(Tree(info, &root).code, SNAPSHOT_NOTFOUND);
   // With tolerate set the chain ends at the last link that was found, so the child hangs directly
   // below the root and the base is left out of the tree.
   ASSERT_EQ(Tree(info, &root, true).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(Shape(root), (std::map<std::string, std::string>{{"child.tqdk", "ROOT"}}));
   SnapshotDiskTreeFree(root, false);
   SnapshotConfigInfoFree(info);
}

// Takes over the list: the names are copied out before it is freed, so the caller must not use the
// pointer afterwards.
std::vector<std::string> Sorted(SnapshotStringList *list)
{
   std::vector<std::string> out;
   for (SnapshotStringList *s = list; s != nullptr; s = s->next) {
      out.push_back(s->str);
   }
   Snapshot_FreeString(list);
   std::sort(out.begin(), out.end());
   return out;
}

TEST_F(SnapshotDiskTreeTest, VMFileListOnAPopulatedDirectory)
{
   Chain("d", 2);
   // 16 sectors of 512 bytes, matching the "RW 16 FLAT" extent line in the descriptor below.
   // Descriptor and extent are separate files and both have to appear in the list.
   WriteAll(Path("flat-f001.tqdk"), std::string(16 * 512, '\0'));
   WriteAll(Path("flat.tqdk"), "# Disk DescriptorFile\nversion=1\nCID=fffffffe\n"
                               "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n\n"
                               "# Extent description\nRW 16 FLAT \"flat-f001.tqdk\" 0\n\n"
                               "# The Disk Data Base \n#DDB\n\nddb.encoding = \"UTF-8\"\n");
   // The snapshot's uid is 4 although it is the only one, so the file names expected below with a
   // 4 in them show that uids are used and not positions.
   WriteVM({{"scsi0:0", "d1.tqdk"}, {"scsi0:1", "flat.tqdk"}},
           {{4, 0, {{"scsi0:0", "d0.tqdk"}}}}, "log.keepold = \"0\"\nnvram = \"vm.nvram\"\n"
                                             "checkpoint.vmState = \"vm.tqss\"\n");
   std::vector<std::string> listed = {
      "vm.tqx", "vm.tqsd", "vm.tqx~", "norvane.log", "norvane-3.log", "core",
      "vm-Snapshot4.tqsn", "vm-Snapshot4.tqem", "vm.tqx-vss_manifests4.zip", ".ft-generation",
      "scripts/run.xml", "scripts/B.VMAC", "stats-12/a", "stats-12/deep/b", "vm.nvram",
      "vm.tqss", "vm.tqem", "stats/s1"};
   // Near misses of the listed names: "cores" beside "core", norvane-x.log beside norvane-3.log,
   // and a text file in a directory whose other files do count.
   std::vector<std::string> unrelated = {"notes.txt", "scripts/readme.txt", "norvane-x.log",
                                         "cores"};
   // mkdir makes one level at a time, so stats-12 has to come before stats-12/deep.
   for (const char *dir : {"scripts", "stats-12", "stats-12/deep", "stats", "outside"}) {
      ASSERT_EQ(mkdir(Path(dir).c_str(), 0755), 0);
   }
   for (const std::string &f : listed) {
      // WriteVM has already written these two with real content; overwriting them with "x" would
      // destroy the VM under test.
      if (f != "vm.tqx" && f != "vm.tqsd") {
         WriteAll(Path(f), "x");
      }
   }
   for (const std::string &f : unrelated) {
      WriteAll(Path(f), "x");
   }
   WriteAll(Path("outside/secret"), "x");
   // Both links point at a directory outside the VM's own, one under a name like stats-12 and one
   // inside stats. Neither the links nor the file behind them are in want, so listing or following
   // either one fails the comparison.
   ASSERT_EQ(symlink(Path("outside").c_str(), Path("stats-13").c_str()), 0);
   ASSERT_EQ(symlink(Path("outside").c_str(), Path("stats/linked").c_str()), 0);

   std::vector<std::string> want;
   for (const std::string &f : listed) {
      want.push_back(Path(f));
   }
   for (const char *disk : {"d0.tqdk", "d1.tqdk", "flat.tqdk", "flat-f001.tqdk"}) {
      want.push_back(Path(disk));
   }
   std::sort(want.begin(), want.end());
   SnapshotStringList *files = nullptr;
   ASSERT_EQ(Snapshot_GetVMFiles(tqx_.c_str(), nullptr, nullptr, &files).code, SNAPSHOT_SUCCESS);
   EXPECT_EQ(Sorted(files), want);

   /* With a fault-tolerance UUID the generation file is not the VM's. */
   std::string cfg = ReadAll(tqx_);
   WriteAll(tqx_, cfg + "uuid.ft = \"ab\"\n");
   files = nullptr;
   ASSERT_EQ(Snapshot_GetVMFiles(tqx_.c_str(), nullptr, nullptr, &files).code, SNAPSHOT_SUCCESS);
   std::vector<std::string> ft = Sorted(files);
   EXPECT_EQ(std::count(ft.begin(), ft.end(), Path(".ft-generation")), 0);
   // Exactly one file fewer, so the UUID takes nothing else out of the list.
   EXPECT_EQ(ft.size(), want.size() - 1);

   // The four narrower queries share one loop. Each want must be written in sorted order, since it
   // is compared with the output of Sorted.
   struct Query {
      const char *name;
      std::function<SnapshotError(SnapshotStringList **, int32_t *)> run;
      std::vector<std::string> want;
   } queries[] = {
      {"log",
       [&](SnapshotStringList **l, int32_t *n) {
          return Snapshot_GetLogFiles(tqx_.c_str(), nullptr, nullptr, l, n);
       },
       {Path("norvane.log")}},
      {"config",
       [&](SnapshotStringList **l, int32_t *n) {
          return Snapshot_GetConfigFiles(tqx_.c_str(), nullptr, nullptr, l, n);
       },
       {Path("vm.nvram"), Path("vm.tqsd")}},
      {"suspend",
       [&](SnapshotStringList **l, int32_t *n) {
          return Snapshot_GetSuspendFiles(tqx_.c_str(), nullptr, nullptr, nullptr, l, n);
       },
       {Path("vm.tqem"), Path("vm.tqss")}},
      {"snapshot",
       [&](SnapshotStringList **l, int32_t *n) {
          return Snapshot_GetFilesOfSnapshot(tqx_.c_str(), nullptr, nullptr, 4, l, n);
       },
       {Path("d0.tqdk"), Path("vm-Snapshot4.tqem"), Path("vm-Snapshot4.tqsn")}},
   };
   for (const Query &q : queries) {
      SnapshotStringList *list = nullptr;
      // Starts at a value no list can have, so a query that leaves the count alone cannot pass.
      int32_t count = -1;
      ASSERT_EQ(q.run(&list, &count).code, SNAPSHOT_SUCCESS) << q.name;
      EXPECT_EQ(count, (int32_t)q.want.size()) << q.name;
      EXPECT_EQ(Sorted(list), q.want) << q.name;
   }
   SnapshotStringList *list = nullptr;
   int32_t count = 0;
   // uid 9 is well formed but not in the database, while 0 denotes no snapshot at all; the two are
   // told apart by different codes.
   EXPECT_EQ(Snapshot_GetFilesOfSnapshot(tqx_.c_str(), nullptr, nullptr, 9, &list, &count).code,
             SNAPSHOT_NOTFOUND);
   EXPECT_EQ(Snapshot_GetFilesOfSnapshot(tqx_.c_str(), nullptr, nullptr, 0, &list, &count).code,
             SNAPSHOT_INVAL);

   /* Kept logs are bounded by the setting, and the setting by 1,000 (so
    * copies 0 .. 999: norvane-0 and norvane-3, never norvane-1000). */
   WriteAll(Path("norvane-0.log"), "x");
   WriteAll(Path("norvane-1000.log"), "x");
   // The expected counts include norvane.log itself. Keeping 1 adds norvane-0, which makes 2;
   // keeping 0 adds none; the huge value is cut to 1,000 and adds norvane-0 and norvane-3, which
   // makes 3.
   for (auto [keep, n] : std::vector<std::pair<const char *, int32_t>>{
           {"1", 2}, {"0", 1}, {"1000000000", 3}}) {
      std::string text = cfg;
      // 17 is the length of the text log.keepold = "0" with its quotes, so the whole setting is
      // replaced, not just the digit.
      text.replace(text.find("log.keepold = \"0\""), 17,
                   std::string("log.keepold = \"") + keep + "\"");
      WriteAll(tqx_, text);
      list = nullptr;
      ASSERT_EQ(Snapshot_GetLogFiles(tqx_.c_str(), nullptr, nullptr, &list, &count).code,
                SNAPSHOT_SUCCESS);
      EXPECT_EQ(count, n) << keep;
      Snapshot_FreeString(list);
   }
}

}  // namespace
