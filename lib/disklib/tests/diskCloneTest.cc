// Cloning disks: a three-link chain made without the library (cloneRef.py)
// flattened into every hosted create type and judged by the independent
// readers; child and sibling clones; refusals, cancel and clean-up; the
// clone space estimate and the clone create parameters.
#include <gtest/gtest.h>
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "keySafe/keySafe.h"
#include "disklib/chains/chain.h"
#include "disklib/clone/diskLibClone.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "disklib/tests/sparseTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

// Capacity of the chain in 512-byte sectors: 8192 sectors are 4 MiB, or 64 grains of 128 sectors.
// The grain numbers and byte counts expected below all rest on this value.
constexpr uint64_t kCap = 8192;
// Content ID of leaf.tqdk. A clone holds the same content, so full, sibling and child clones are
// all expected to report this ID rather than a fresh one.
constexpr uint32_t kLeafCID = 0x5e6f7081;
// DISKLIB_OPEN_PARENT matters here: without it the leaf opens as a partial chain, which
// DiskLib_Clone refuses.
constexpr uint32_t kReadOpen = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY;

// Reduces an error to its code, for calls whose result is compared by code alone and not as a
// whole value.
uint32_t Code(DiskLibError err)
{
   return DISKLIB_ERROR_CODE(err);
}

const std::string &CloneRef()
{
   static const std::string path = std::string(NORVANE_TEST_DATA) + "/cloneRef.py";
   return path;
}

/* The raw text of one field of the judge's flat JSON object. */
std::string Field(const std::string &json, const std::string &key)
{
   // The pattern adds two quotes, a colon and a space to the key, which is the 4 added to the
   // key's length below. For "hint" the value starts 8 characters after the match.
   size_t at = json.find("\"" + key + "\": ");
   if (at == std::string::npos) {
      // No JSON value looks like this, so a missing key fails the comparison and shows up in its
      // message.
      return "(none)";
   }
   at += key.size() + 4;
   // An array runs through its first ']', anything else stops before the next comma or brace.
   // Strings keep their quotes, so callers compare with "\"true\"" and not "true". Nested arrays
   // and strings holding a comma are outside what this can read.
   size_t end = json[at] == '[' ? json.find(']', at) + 1 : json.find_first_of(",}", at);
   return json.substr(at, end - at);
}

// What a clone reported through OnProgress. The test owns it and passes its address as the
// callback data, so it must outlive the clone call.
struct Progress {
   uint32_t calls = 0;
   uint32_t stopAt = 0;   /* 0: never stop */
   uint64_t first = 0;
   uint64_t last = 0;
   uint64_t most = 0;
   uint64_t total = 0;
   bool overshot = false;
};

// Records one report and gives the clone its answer: true to go on, false to cancel.
bool OnProgress(void *data, uint64_t cur, uint64_t max)
{
   Progress *p = static_cast<Progress *>(data);
   if (p->calls++ == 0) {
      p->first = cur;
   }
   p->last = cur;
   p->most = std::max(p->most, cur);
   p->total = max;
   // Sticky: one report beyond its maximum marks the whole run, even if later reports are in
   // range.
   p->overshot = p->overshot || cur > max;
   // calls already counts this report. With stopAt 2 the first report gets 1 < 2, true, and the
   // second gets 2 < 2, false; every later one is refused too.
   return p->stopAt == 0 || p->calls < p->stopAt;
}

class DiskCloneTest : public disklibtest::LoggedDiskLibTest {
protected:
   // Builds the source chain afresh for each test, so a test may write to the leaf or leave clones
   // behind without touching another test. If the script fails, the ASSERT keeps the test body
   // from running.
   void SetUp() override
   {
      disklibtest::LoggedDiskLibTest::SetUp();
      int status = 0;
      std::string out =
         testsupport::RunShell("python3 '" + CloneRef() + "' make '" + Path("") + "'", &status);
      ASSERT_EQ(status, 0) << out;
      // Taken after the script has run, so the chain's own files belong to the baseline and only
      // what a test adds stands out.
      before_ = Files();
   }

   void TearDown() override
   {
      // The library's messages are printed only for a failed test, and before the base TearDown,
      // while cap_ is still in use.
      if (HasFailure()) {
         for (const std::string &t : cap_.Texts()) {
            if (t.find("DISKLIB-LIB_C") != std::string::npos) {
               fprintf(stderr, "%s", t.c_str());
            }
         }
      }
      disklibtest::LoggedDiskLibTest::TearDown();
   }

   // Names in the test directory, without hidden entries and lock files. Tests compare this set
   // with before_ while the source is still open and locked, so ".lck" names must not count.
   std::set<std::string> Files()
   {
      std::set<std::string> names;
      DIR *d = opendir(Path("").c_str());
      for (struct dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
         std::string n = e->d_name;
         // The length test comes first because n.size() - 4 would wrap round for a name shorter
         // than the suffix.
         if (n[0] != '.' && (n.size() < 4 || n.compare(n.size() - 4, 4, ".lck") != 0)) {
            names.insert(e->d_name);
         }
      }
      if (d != nullptr) {
         closedir(d);
      }
      return names;
   }

   // Runs the independent reader over a disk and compares it with flat.raw. The JSON it prints is
   // returned for Field(). A failed run returns its output behind "ERROR ", which callers add to
   // the failure message.
   std::string Judge(const std::string &name)
   {
      int status = 0;
      std::string out = testsupport::RunShell(
         "python3 '" + CloneRef() + "' judge '" + Path(name) + "' '" + Path("flat.raw") + "'",
         &status);
      return status == 0 ? out : "ERROR " + out;
   }

   // Opens a disk of the test directory. A failure is recorded but does not end the test, since a
   // function returning a value cannot use ASSERT; callers check for null before using the handle,
   // and must close it.
   DiskHandle Open(const std::string &name, uint32_t flags = kReadOpen)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path(name).c_str(), flags, nullptr, &h), 0u) << name;
      return h;
   }

   /* Every sector of the chain at name against the flattening. */
   bool ReadsAsSource(const std::string &name)
   {
      DiskHandle h = Open(name);
      if (h == nullptr) {
         return false;
      }
      // Filled with ones, not zeros, so that a sector the read leaves unwritten cannot pass for a
      // sector of zeros.
      std::string data(kCap * 512, '\1');
      DiskLibError err = DiskLib_Read(h, 0, kCap, &data[0], nullptr, nullptr);
      DiskLib_Close(h);
      return err == 0 && data == filetest::ReadAll(Path("flat.raw"));
   }

   // Fills p for a clone of src with the type and allocation given; the capacity comes from src.
   // The caller frees p with DiskLib_FreeCreateParam before filling it again. An ASSERT in here
   // leaves only this helper, not the calling test.
   void Params(DiskHandle src, const std::string &name, DiskLibCreateType type,
               uint32_t allocType, DiskLibCreateParam *p)
   {
      ASSERT_EQ(DiskLib_CloneCreateParam(src, DISKLIB_CLONE_KIND_GIVEN, Path(name).c_str(), 3,
                                         type, allocType, nullptr, p),
                0u);
   }

   // Searches every captured message for the text, not only those of the latest call.
   bool Logged(const std::string &text)
   {
      for (const std::string &t : cap_.Texts()) {
         if (t.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   // File names present when SetUp finished. A refused, cancelled or dry-run clone must bring the
   // directory back to exactly this set.
   std::set<std::string> before_;
};

// One destination format: what to ask for, and the createType text that the judge must then find.
// sparse selects the grain counts, which have no meaning for a flat disk.
struct FullCase {
   DiskLibCreateType type;
   uint32_t allocType;
   bool sparse;
   const char *createType;
};

const FullCase kFullCases[] = {
   {DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, true, "monolithicSparse"},
   {DISKLIB_CREATETYPE_2GB_SPARSE, 0, true, "twoGbMaxExtentSparse"},
   {DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 1, false, "monolithicFlat"},
   {DISKLIB_CREATETYPE_STREAM_OPTIMIZED, 0, true, "streamOptimized"},
};

TEST_F(DiskCloneTest, FullCloneIntoEveryHostedTypeIsTheFlatteningInOneLink)
{
   for (const FullCase &c : kFullCases) {
      SCOPED_TRACE(c.createType);
      DiskHandle src = Open("leaf.tqdk");
      ASSERT_NE(src, nullptr);
      DiskLibCreateParam p;
      Params(src, "full.tqdk", c.type, c.allocType, &p);
      Progress prog;
      ASSERT_EQ(DiskLib_Clone(src, &p, OnProgress, &prog), 0u);
      DiskLib_FreeCreateParam(&p);
      // Source and destination are both finished with before the judge, a separate process, reads
      // the files.
      ASSERT_EQ(DiskLib_Close(src), 0u);

      std::string j = Judge("full.tqdk");
      EXPECT_EQ(Field(j, "equal"), "true") << j;
      EXPECT_EQ(Field(j, "createType"), std::string("\"") + c.createType + "\"");
      EXPECT_EQ(Field(j, "hint"), "null");
      // 4294967295 is 0xffffffff, the parent content ID of a disk without a parent; with the null
      // hint it shows that the clone kept no link to the source's chain.
      EXPECT_EQ(Field(j, "parentCid"), "4294967295");
      EXPECT_EQ(Field(j, "cid"), std::to_string(kLeafCID));
      EXPECT_EQ(Field(j, "deletable"), "\"true\"");
      EXPECT_EQ(Field(j, "problems"), "[]");
      if (c.sparse) {
         /* Grains only where the flattening holds data: grains 0-28, 30-44
          * and 50 of 64 (the leaf's zero grains hide parent data). */
         EXPECT_EQ(Field(j, "zeroDataGrains"), "0") << j;
         EXPECT_EQ(Field(j, "missingGrains"), "0") << j;
         // In some link 46 grains hold data. The leaf has six zero grains, one of them grain 60,
         // where there is no data to hide; the other five cover parent data, which leaves 46 - 5 =
         // 41.
         EXPECT_EQ(Field(j, "dataGrains"), "41") << j;
      }
      EXPECT_GT(prog.calls, 0u);
      EXPECT_FALSE(prog.overshot);
      // The last report must reach the total exactly, so a caller's progress display ends at its
      // full value.
      EXPECT_EQ(prog.last, prog.total);
      if (c.type == DISKLIB_CREATETYPE_MONOLITHIC_FLAT) {
         /* Creation reports first and moves at most a fifth. */
         EXPECT_EQ(prog.total, 2 * kCap);
         // The total is 16384 and creation has a tenth of it, so the first report may be at most
         // 8192 / 5 = 1638.
         EXPECT_LE(prog.first, kCap / 5);
         EXPECT_GT(prog.calls, 2u);
      }
      /* The clone opens with the library too, as one complete link. */
      DiskHandle h = Open("full.tqdk");
      ASSERT_NE(h, nullptr);
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
      EXPECT_EQ(info->numLinks, 1);
      EXPECT_EQ(info->contentId, kLeafCID);
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
      EXPECT_TRUE(ReadsAsSource("full.tqdk"));

      // Each type writes to the same name, and some spread over several files. Everything that was
      // not there at SetUp is removed, or creation in the next round would find its name taken.
      for (const std::string &f : Files()) {
         if (before_.count(f) == 0) {
            unlink(Path(f).c_str());
         }
      }
   }
}

/* Growing through a clone: the larger capacity of the params, the source's
 * content at the start, zeros after it. */
TEST_F(DiskCloneTest, GrowingCloneKeepsTheContentInALargerDisk)
{
   DiskHandle src = Open("leaf.tqdk");
   ASSERT_NE(src, nullptr);
   DiskLibCreateParam p;
   Params(src, "grown.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, &p);
   // Params() has set the source's capacity; this replaces it with 24576 sectors, and only a
   // growing clone may take it up.
   p.u.sparse.capacity = 3 * kCap;
   ASSERT_EQ(DiskLibCloneGrow(src, nullptr, &p, nullptr, nullptr, nullptr, true, true, false, 0),
             0u);
   DiskLib_FreeCreateParam(&p);
   /* Without grow the source's capacity holds. */
   Params(src, "same.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, &p);
   p.u.sparse.capacity = 3 * kCap;
   // The same call with grow false: the capacity asked for is again 24576, yet the disk must come
   // out with 8192.
   ASSERT_EQ(DiskLibCloneGrow(src, nullptr, &p, nullptr, nullptr, nullptr, false, true, false, 0),
             0u);
   DiskLib_FreeCreateParam(&p);
   DiskLib_Close(src);
   DiskHandle h = Open("grown.tqdk");
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(h->chain->capacity, 3 * kCap);
   std::string data(3 * kCap * 512, '\1');
   ASSERT_EQ(DiskLib_Read(h, 0, 3 * kCap, &data[0], nullptr, nullptr), 0u);
   DiskLib_Close(h);
   EXPECT_TRUE(data.substr(0, kCap * 512) == filetest::ReadAll(Path("flat.raw")));
   // From byte 4194304 on nothing but zeros may follow. The buffer was filled with ones, so the
   // zeros must come from the read itself.
   EXPECT_EQ(data.find_first_not_of('\0', kCap * 512), std::string::npos);
   h = Open("same.tqdk");
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(h->chain->capacity, kCap);
   DiskLib_Close(h);
}

/* Creation of a preallocated destination is weighed one part in ten of a
 * total of twice the capacity: creation moves at most a fifth of the
 * capacity, the copy the other nine fifths. */
TEST_F(DiskCloneTest, ProgressWeighsCreationAgainstTheCopy)
{
   struct Step {
      bool creating;
      uint64_t pos;
      uint64_t max;
      uint64_t workDone;
   };
   const Step steps[] = {
      {true, 500, 1000, 100},   {true, 1000, 1000, 200},  {false, 100, 1000, 380},
      {false, 600, 1000, 1280}, {false, 1000, 1000, 2000}, {false, 1000, 1000, 2000},
   };
   // One state serves all the steps, so their order counts. Creation has 200 of the 2000: 500 of
   // 1000 gives 100. The copy has the other 1800 on top: 100 of 1000 gives 200 + 180 = 380, and
   // 600 gives 200 + 1080 = 1280. Repeating the last report adds nothing.
   DiskLibCloneProgressState s = {};
   s.totalWork = 2000;
   s.twoPhase = 1;
   for (const Step &step : steps) {
      s.creating = step.creating;
      // No progressFunc is set in this state, and the answer is then true.
      EXPECT_TRUE(DiskLibCloneProgress(&s, step.pos, step.max));
      EXPECT_EQ(s.workDone, step.workDone) << step.pos;
   }
   /* One phase, total taken from the first report, snapped at the end. */
   DiskLibCloneProgressState one = {};
   Progress prog;
   prog.stopAt = 3;
   one.progressFunc = OnProgress;
   one.progressData = &prog;
   EXPECT_TRUE(DiskLibCloneProgress(&one, 40, 100));
   EXPECT_EQ(one.totalWork, 100u);
   EXPECT_TRUE(DiskLibCloneProgress(&one, 97, 100));
   // The third report meets stopAt, so false travels back from OnProgress. Its position of 300
   // lies beyond the maximum of 100, and the work done still stops at 100.
   EXPECT_FALSE(DiskLibCloneProgress(&one, 300, 100));   /* the caller's answer */
   EXPECT_EQ(one.workDone, 100u);

   /* A sparse clone's total is the space its source uses; the copy counts
    * the capacity and is scaled to that total, its creation not counted. */
   DiskLibCloneProgressState sparse = {};
   sparse.totalWork = 128;
   sparse.creating = 1;
   EXPECT_TRUE(DiskLibCloneProgress(&sparse, 1000, 1000));
   EXPECT_EQ(sparse.workDone, 0u);
   sparse.creating = 0;
   // Positions count to 1000 but the total is 128: 250 of 1000 gives 32, 500 gives 64 and 1000
   // gives 128.
   for (const auto &[pos, done] : {std::pair<uint64_t, uint64_t>{250, 32}, {500, 64},
                                   {1000, 128}}) {
      EXPECT_TRUE(DiskLibCloneProgress(&sparse, pos, 1000));
      EXPECT_EQ(sparse.workDone, done) << pos;
   }
}

TEST_F(DiskCloneTest, SiblingAndChildClonesHoldOnlyTheLeafsOwnData)
{
   /* A parent of the same content as the leaf's parent: the flattening of
    * base and child. */
   DiskHandle mid = Open("child.tqdk");
   ASSERT_NE(mid, nullptr);
   DiskLibCreateParam p;
   Params(mid, "mid.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, &p);
   ASSERT_EQ(DiskLib_Clone(mid, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   ASSERT_EQ(DiskLib_Close(mid), 0u);

   DiskHandle src = Open("leaf.tqdk");
   ASSERT_NE(src, nullptr);
   Params(src, "sib.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, &p);
   // The sibling is placed on the leaf's own parent, child.tqdk, and takes only the leaf's grains.
   ASSERT_EQ(DiskLib_CloneChild(src, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   Params(src, "cc.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, &p);
   // The new parent must read the same as the leaf's parent. Only the leaf's own grains are
   // copied, so any difference below them would show through in the clone.
   ASSERT_EQ(DiskLib_CloneChildWithDestParent(src, Path("mid.tqdk").c_str(), &p, nullptr,
                                              nullptr, 0),
             0u);
   DiskLib_FreeCreateParam(&p);
   ASSERT_EQ(DiskLib_Close(src), 0u);

   for (const char *name : {"sib.tqdk", "cc.tqdk"}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(ReadsAsSource(name));
      DiskHandle h = Open(name);
      ASSERT_NE(h, nullptr);
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
      EXPECT_EQ(info->contentId, kLeafCID);
      // The sibling sits on child and base, which makes three links. The other clone sits on the
      // flattened mid.tqdk, which makes two.
      EXPECT_EQ(info->numLinks, std::string(name) == "sib.tqdk" ? 3 : 2);
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
      /* The leaf's own grains alone: 15 of data, 6 that read as zeros. */
      std::string raw = Path(std::string(name) + ".raw");
      // The list has 4 + 16 + 1 = 21 grains, the 15 and 6 named above. The zero grains must be
      // carried along, or the parent's data would appear in their place.
      EXPECT_EQ(sparsetest::Read(Path(name), raw, false,
                                 "sorted(int(g) for g in d[\"grains\"])"),
                "[5, 6, 7, 8, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, "
                "60]");
   }
   EXPECT_EQ(sparsetest::Read(Path("sib.tqdk"), "-", false, "d[\"problems\"]"), "[]");
}

TEST_F(DiskCloneTest, AnEncryptedChildClonesAsASiblingAndAChildWithItsRing)
{
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "pass", "AES-256", nullptr), 0);
   // Shared by every parameter set in this test. The params lambda stores its address, so it must
   // stay in scope as long as any of them is in use.
   DiskLibCryptoParam crypto = {};
   crypto.encrypt = true;
   crypto.keyRing = ring;
   auto params = [&](const std::string &name, uint64_t capacity) {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.adapterType = 3;
      p.u.sparse.capacity = capacity;
      p.u.sparse.grainSize = 128;
      p.fileName = strdup(Path(name).c_str());
      p.cryptoParams = &crypto;
      return p;
   };
   // crypto is a local and the ring is used to the end of the test, so the pointer is taken out
   // before DiskLib_FreeCreateParam gets the rest, which includes the strdup'd file name.
   auto release = [](DiskLibCreateParam *p) {
      p->cryptoParams = nullptr;
      DiskLib_FreeCreateParam(p);
   };
   // The parent's data goes to sectors 96 to 103, in grain 0, and the child's to sector 200, in
   // grain 1 (200 / 128). The two reads at the end therefore test different links: the first must
   // reach the parent, the second the clone's own grain.
   const std::string parentData(8 * 512, 'p'), childData(512, 'c');
   DiskLibCreateParam p = params("ep.tqdk", 8192);
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
   release(&p);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("ep.tqdk").c_str(), DISKLIB_OPEN_LOCK, ring, &h), 0u);
   ASSERT_EQ(DiskLib_Write(h, 96, 8, parentData.data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   ASSERT_EQ(DiskLib_Open(Path("ep.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, ring,
                          &h),
             0u);
   p = params("ec.tqdk", 0);
   ASSERT_EQ(DiskLib_CreateChild(h, &p, nullptr, nullptr), 0u);
   release(&p);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   ASSERT_EQ(DiskLib_Open(Path("ec.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, ring,
                          &h),
             0u);
   ASSERT_EQ(DiskLib_Write(h, 200, 1, childData.data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   // Taken after the last write to the chain and with all handles closed, so a later difference
   // can only come from the clone calls.
   const std::string parentBytes = filetest::ReadAll(Path("ep.tqdk"));

   ASSERT_EQ(DiskLib_Open(Path("ec.tqdk").c_str(), kReadOpen, ring, &h), 0u);
   p = params("sib.tqdk", 0);
   EXPECT_EQ(DiskLib_CloneChild(h, &p, nullptr, nullptr), 0u);
   release(&p);
   p = params("cc.tqdk", 0);
   EXPECT_EQ(DiskLib_CloneChildWithDestParent(h, Path("ep.tqdk").c_str(), &p, nullptr, nullptr,
                                              0),
             0u);
   release(&p);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   /* The parent is only read: its descriptor is not sealed again. */
   EXPECT_EQ(filetest::ReadAll(Path("ep.tqdk")), parentBytes);
   for (const char *name : {"sib.tqdk", "cc.tqdk"}) {
      SCOPED_TRACE(name);
      // Without the ring the clone must not open at all, which shows that it is encrypted like its
      // source.
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(Path(name).c_str(), kReadOpen, nullptr, &h)),
                (uint32_t)DISKLIBERR_NEEDKEY);
      ASSERT_EQ(DiskLib_Open(Path(name).c_str(), kReadOpen, ring, &h), 0u);
      std::string read(8 * 512, 'x');
      EXPECT_EQ(DiskLib_Read(h, 96, 8, &read[0], nullptr, nullptr), 0u);
      EXPECT_EQ(read, parentData);
      read.assign(512, 'x');
      EXPECT_EQ(DiskLib_Read(h, 200, 1, &read[0], nullptr, nullptr), 0u);
      EXPECT_EQ(read, childData);
      EXPECT_EQ(DiskLib_Close(h), 0u);
      // The child's sector is all 'c', so a run of eight in the file would mean that its data was
      // stored in plain text.
      EXPECT_EQ(filetest::ReadAll(Path(name)).find("cccccccc"), std::string::npos);
   }
   KeySafeUserRing_Destroy(ring);
}

TEST_F(DiskCloneTest, RefusalsAndCancelLeaveNoFile)
{
   /* A base disk has no parent to hold a sibling. */
   DiskHandle base = Open("base.tqdk");
   ASSERT_NE(base, nullptr);
   DiskLibCreateParam p;
   Params(base, "x.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, &p);
   EXPECT_EQ(DiskLib_CloneChild(base, &p, nullptr, nullptr), (uint32_t)DISKLIBERR_INVAL);
   EXPECT_TRUE(Logged("Cannot create a sibling for a base disk."));
   DiskLib_FreeCreateParam(&p);
   DiskLib_Close(base);

   /* A custom destination of another capacity. */
   DiskHandle src = Open("leaf.tqdk");
   ASSERT_NE(src, nullptr);
   // Built by hand, as Params() would take over the source's capacity. The struct is cleared
   // first, and its names and extent array come from the heap because DiskLib_FreeCreateParam is
   // called on it.
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_CUSTOM;
   p.fileName = strdup(Path("x.tqdk").c_str());
   p.u.custom.numExtents = 1;
   p.u.custom.extentParams = static_cast<ExtentCreateParam *>(calloc(1, sizeof(ExtentCreateParam)));
   p.u.custom.extentParams[0].fileName = strdup(Path("x-s001.tqdk").c_str());
   // The single extent makes a disk of 4096 sectors against the source's 8192, which is the
   // mismatch to be refused.
   p.u.custom.extentParams[0].length = kCap / 2;
   p.u.custom.extentParams[0].extentType = 0;
   p.u.custom.extentParams[0].access = EXTENT_CREATE_ACCESS_RW;
   p.u.custom.extentParams[0].grainSize = 128;
   EXPECT_EQ(DiskLib_Clone(src, &p, nullptr, nullptr), (uint32_t)DISKLIBERR_INVAL);
   EXPECT_TRUE(Logged("Destination disk capacity differs from source."));
   DiskLib_FreeCreateParam(&p);

   /* Invalid create parameters. */
   struct Bad {
      uint32_t kind;
      uint32_t adapter;
      DiskLibCreateType type;
      uint32_t alloc;
      const char *log;
   };
   // Each row departs from 2, 3, 2, 0 in a single field, so the refusal can be put down to that
   // field. A null log means that only the error code is checked.
   const Bad bad[] = {
      {0, 3, 2, 0, nullptr},
      {4, 3, 2, 0, nullptr},
      {2, 3, 0, 0, "Invalid create type."},
      {2, 3, 29, 0, "Invalid create type."},
      {2, 0, 2, 0, "Invalid adapter type."},
      {2, 6, 2, 0, "Invalid adapter type."},
      {2, 3, 2, 6, "Invalid alloc type."},
      {2, 3, DISKLIB_CREATETYPE_DUNFS_LEGACY, 0, "Unsupported legacy type."},
      {2, 3, DISKLIB_CREATETYPE_PLUGIN, 0, "Unsupported plugin create type."},
   };
   for (const Bad &b : bad) {
      SCOPED_TRACE(b.type);
      DiskLibCreateParam q;
      EXPECT_EQ(DiskLib_CloneCreateParam(src, b.kind, Path("x.tqdk").c_str(), b.adapter, b.type,
                                         b.alloc, nullptr, &q),
                (uint32_t)DISKLIBERR_INVAL);
      if (b.log != nullptr) {
         EXPECT_TRUE(Logged(b.log));
      }
   }

   /* A progress callback that answers false: CANCELLED, every file of the
    * destination removed, the source untouched. */
   for (const FullCase &c : kFullCases) {
      SCOPED_TRACE(c.createType);
      Params(src, "x.tqdk", c.type, c.allocType, &p);
      Progress prog;
      // The first report is accepted and the second refused, so the clone is under way when it is
      // stopped and there are files to clean up.
      prog.stopAt = 2;
      EXPECT_EQ(Code(DiskLib_Clone(src, &p, OnProgress, &prog)), (uint32_t)DISKLIBERR_CANCELLED);
      DiskLib_FreeCreateParam(&p);
      // The source is still open here. The set must match in both directions: nothing of the clone
      // left over, and no file of the chain lost.
      EXPECT_EQ(Files(), before_);
   }
   Params(src, "x.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, &p);
   Progress prog;
   prog.stopAt = 2;
   EXPECT_EQ(Code(DiskLib_CloneChild(src, &p, OnProgress, &prog)),
             (uint32_t)DISKLIBERR_CANCELLED);
   DiskLib_FreeCreateParam(&p);
   EXPECT_EQ(Files(), before_);

   /* A destination name that is taken: refused by creation, and nothing of
    * the disk that holds the name is removed. */
   std::string childBefore = filetest::ReadAll(Path("child.tqdk"));
   // child.tqdk is the leaf's own parent, so a clean-up that went by name alone would destroy the
   // source chain.
   Params(src, "child.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 1, &p);
   EXPECT_NE(DiskLib_Clone(src, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   EXPECT_EQ(Files(), before_);
   EXPECT_EQ(filetest::ReadAll(Path("child.tqdk")), childBefore);

   /* A dry run makes the clone and removes it again. */
   Params(src, "x.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 1, &p);
   p.createFlags |= DISKLIB_CREATEFLAG_DRY_RUN;
   EXPECT_EQ(DiskLib_Clone(src, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   EXPECT_EQ(Files(), before_);
   DiskLib_Close(src);
   // Reads through all three links after every refusal, cancel and dry run above, to show that the
   // source still has its content.
   EXPECT_TRUE(ReadsAsSource("leaf.tqdk"));

   /* The leaf without its parents is a partial chain. */
   DiskHandle partial = Open("leaf.tqdk", DISKLIB_OPEN_LOCK);
   ASSERT_NE(partial, nullptr);
   Params(partial, "x.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, &p);
   EXPECT_EQ(DiskLib_Clone(partial, &p, nullptr, nullptr), (uint32_t)DISKLIBERR_PARTIALCHAIN);
   EXPECT_TRUE(Logged("Parent required."));
   DiskLib_FreeCreateParam(&p);
   DiskLib_Close(partial);
   EXPECT_EQ(Files(), before_);
}

TEST_F(DiskCloneTest, SpaceNeededCountsAllocatedChunksOrTheCapacity)
{
   DiskHandle src = Open("leaf.tqdk");
   ASSERT_NE(src, nullptr);
   uint64_t bytes = 0;
   /* Chunks 0-44 and 50 of 128 sectors hold data in some link (60 is a
    * zero grain: no data). */
   uint64_t need = 46 * 128 * 512 + 8192 * 512;
   ASSERT_EQ(DiskLib_SpaceNeededForClone(src, nullptr, &bytes), 0u);
   // One percent is added in whole bytes: 7208960 / 100 is 72089, giving 7281049.
   EXPECT_EQ(bytes, need + need / 100);
   DiskLibCreateType flat = DISKLIB_CREATETYPE_MONOLITHIC_FLAT;
   ASSERT_EQ(DiskLib_SpaceNeededForClone(src, &flat, &bytes), 0u);
   // A flat destination takes the capacity alone, 4194304 bytes, with no percentage on top.
   EXPECT_EQ(bytes, kCap * 512);
   EXPECT_EQ(DiskLib_SpaceNeededForClone(nullptr, nullptr, &bytes), (uint32_t)DISKLIBERR_INVAL);

   /* A flat source needs its whole capacity. */
   DiskLibCreateParam p;
   Params(src, "flat.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 1, &p);
   ASSERT_EQ(DiskLib_Clone(src, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   DiskLib_Close(src);
   DiskHandle f = Open("flat.tqdk");
   ASSERT_NE(f, nullptr);
   ASSERT_EQ(DiskLib_SpaceNeededForClone(f, nullptr, &bytes), 0u);
   EXPECT_EQ(bytes, kCap * 512);
   DiskLib_Close(f);
}

TEST_F(DiskCloneTest, RawDeviceMapCopyCarriesTheIdentityKeys)
{
   // Opened for writing, unlike the default of Open(), because the two keys are set on the leaf.
   DiskHandle src = Open("leaf.tqdk", DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT);
   ASSERT_NE(src, nullptr);
   ASSERT_EQ(DiskLib_DBSet(src, "fcd.name", "first disk"), 0u);
   // (Kernel filters would be carried too, but no disk that lists them opens
   // with I/O here, and the copy is opened with I/O.)
   ASSERT_EQ(DiskLib_DBSet(src, "iofilters.dirty", "a;b"), 0u);
   DiskLibCreateParam p;
   Params(src, "copy.tqdk", DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 1, &p);
   ASSERT_EQ(DiskLib_Clone(src, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   DiskLib_Close(src);
   DiskHandle dst = Open("copy.tqdk", DISKLIB_OPEN_LOCK);
   ASSERT_NE(dst, nullptr);
   // The clone may already carry the source's name. Overwriting it means that "first disk" can
   // only return through DiskLib_PostCloneRDM, which is given paths, so both disks are closed
   // before the call.
   ASSERT_EQ(DiskLib_DBSet(dst, "fcd.name", "other"), 0u);
   DiskLib_Close(dst);

   ASSERT_EQ(DiskLib_PostCloneRDM(Path("leaf.tqdk").c_str(), Path("copy.tqdk").c_str(), nullptr,
                                  nullptr),
             0u);
   dst = Open("copy.tqdk", DISKLIB_OPEN_LOCK);
   ASSERT_NE(dst, nullptr);
   char *value = nullptr;
   ASSERT_EQ(DiskLib_DBGet(dst, "fcd.name", &value), 0u);
   EXPECT_STREQ(value, "first disk");
   // DiskLib_DBGet hands the string to the caller, who frees it; value is then reused for the next
   // key.
   free(value);
   ASSERT_EQ(DiskLib_DBGet(dst, "iofilters.dirty", &value), 0u);
   EXPECT_STREQ(value, "a;b");
   free(value);
   DiskLib_Close(dst);
   // The copy exists, so the error must come from the missing source.
   EXPECT_EQ(Code(DiskLib_PostCloneRDM(Path("none.tqdk").c_str(), Path("copy.tqdk").c_str(),
                                       nullptr, nullptr)),
             (uint32_t)DISKLIBERR_FILENOTFOUND);
}

TEST_F(DiskCloneTest, CreateParamsOfTheSourceOrTheGivenTypes)
{
   DiskHandle src = Open("leaf.tqdk");
   ASSERT_NE(src, nullptr);
   DiskLibCreateParam p;
   // Type and adapter are passed as 0, which the given kind refuses; here they are taken from the
   // source instead.
   ASSERT_EQ(DiskLib_CloneCreateParam(src, DISKLIB_CLONE_KIND_SAME_TYPE, Path("y.tqdk").c_str(),
                                      0, 0, 0, nullptr, &p),
             0u);
   EXPECT_EQ(p.createType, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE);
   EXPECT_EQ(p.adapterType, DISKLIB_ADAPTER_LSILOGIC);
   EXPECT_EQ(p.u.sparse.capacity, kCap);
   EXPECT_STREQ(p.fileName, Path("y.tqdk").c_str());
   DiskLib_FreeCreateParam(&p);
   ASSERT_EQ(DiskLib_CloneCreateParam(src, DISKLIB_CLONE_KIND_GIVEN, Path("y.tqdk").c_str(), 1,
                                      DISKLIB_CREATETYPE_MONOLITHIC_FLAT, 5, nullptr, &p),
             0u);
   EXPECT_EQ(p.createType, DISKLIB_CREATETYPE_MONOLITHIC_FLAT);
   EXPECT_EQ(p.adapterType, DISKLIB_ADAPTER_IDE);
   EXPECT_EQ(p.u.monoFlat.capacity, kCap);
   // The allocation type is passed on as given. It is read from the flat member of the union, as
   // createType decides which member is valid.
   EXPECT_EQ(p.u.monoFlat.allocateType, 5);
   DiskLib_FreeCreateParam(&p);
   EXPECT_EQ(DiskLib_CloneCreateParam(src, DISKLIB_CLONE_KIND_OPTIMIZED, Path("y.tqdk").c_str(),
                                      0, 0, 0, nullptr, &p),
             0u);
   EXPECT_EQ(p.u.sparse.capacity, kCap);
   DiskLib_FreeCreateParam(&p);
   /* Object parameters for a clone's files: the create type must fit. */
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(src, &info), 0u);
   ObjLibExtParams *obj = nullptr;
   EXPECT_EQ(DiskLib_CloneObjExtParams(info, Path("y.tqdk").c_str(),
                                       DISKLIB_CREATETYPE_KOVAS_SPARSE, OBJLIB_TYPE_FILE, nullptr,
                                       nullptr, 0, &obj),
             (uint32_t)DISKLIBERR_INVAL);
   EXPECT_TRUE(Logged("is not supported on"));
   ASSERT_EQ(DiskLibCloneCreateObjExtParams(info, Path("y.tqdk").c_str(),
                                            DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, nullptr,
                                            nullptr, 0, &obj),
             0u);
   ASSERT_NE(obj, nullptr);
   // The object type was passed as 0, and the result must name the file type for a path in a plain
   // directory.
   EXPECT_EQ(obj->objType, (uint32_t)OBJLIB_TYPE_FILE);
   ObjLib_FreeExtParams(&obj);
   DiskLib_FreeInfo(info);
   /* Native and object clones are not possible here. */
   EXPECT_EQ(Code(DiskLibNativeDunfsClone(src, nullptr, "z.tqdk", 0, nullptr, nullptr, nullptr)),
             (uint32_t)DISKLIBERR_UNSUPPORTEDFEATURE);
   DiskLib_Close(src);
   // Filling in parameters must not create anything on disk, nor may the native clone that was
   // turned down.
   EXPECT_EQ(Files(), before_);
}

}  // namespace
