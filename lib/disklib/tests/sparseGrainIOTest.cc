// Asynchronous grain I/O of the "sparse" table: a fake link drives runs
// through DoRWv with a fake parent, the file back end's queue counts and
// fails requests, and the independent reader checks the file afterwards.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "aiomgr/aiomgr.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibAsync.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/sparse/sparseExtent.h"
#include "disklib/sparse/sparseExtentInt.h"
#include "disklib/sparse/sparseExtentTable.h"
#include "disklib/tests/fakeLink.h"
#include "disklib/tests/sparseTestUtil.h"
#include "log/tests/logCapture.h"
#include "datastruct/iovector.h"
#include "objlib/fileBackend.h"

namespace {

uint32_t Code(DiskLibError err) { return DISKLIB_ERROR_CODE(err); }

// Sectors in a grain when the JSON names no grainSize. Tests that make smaller grains do their own
// arithmetic.
const uint64_t kGrain = 128;
const uint64_t kGrainBytes = kGrain * 512;

/* ---- the file back end's queue, counted and faulted ---- */

struct Queued {
   bool write;
   uint64_t offset;
   uint64_t length;
};

// Faults are picked by the exact byte length of a request, which tells the kinds apart here: 512
// is the header, 2048 a grain table, and 3 * kGrainBytes the data of a three-grain write. A length
// of 0 switches the fault off.
struct Faults {
   std::vector<Queued> queued;
   uint64_t failWriteLength = 0;
   uint64_t failReadLength = 0;
};

// Global because the queue function of the platform has no argument for a context of its own.
// SetUp resets it for each test.
Faults gFaults;
FileBEPlatform gReal;

/* A read that fails only when it completes, so that others queue behind it. */
struct LateFailure {
   AIOMgrCompletion completion;
   void *clientData;
};

// Stands in for the caller's completion: the real read has run, but its outcome is dropped and the
// caller is told of 0 bytes and errno 5 (EIO).
void FailLate(void *data, uint32_t tag, uint64_t, AIOMgrError)
{
   LateFailure *f = static_cast<LateFailure *>(data);
   f->completion(f->clientData, tag, 0, AIOMGR_MAKE_ERROR(AIOMGR_CLASS_ERRNO, 5));
   delete f;
}

// Records the request, then fails it or hands it to the real queue. Failed requests are recorded
// too, so a count includes them. A chosen write fails from the call itself and its completion is
// not run; a chosen read is queued as usual and fails on completion.
AIOMgrError FaultyQueue(AIOHandle *handle, const struct iovec *vectors, uint32_t count,
                        bool isWrite, uint64_t offset, uint64_t length, uint32_t tag,
                        AIOMgrCompletion completion, void *clientData)
{
   gFaults.queued.push_back({isWrite, offset, length});
   if (isWrite && length == gFaults.failWriteLength) {
      return AIOMGR_MAKE_ERROR(AIOMGR_CLASS_ERRNO, 5);
   }
   // A read without a completion has no callback to replace, so it passes through unharmed.
   if (!isWrite && length == gFaults.failReadLength && completion != nullptr) {
      return gReal.queue(handle, vectors, count, isWrite, offset, length, tag, FailLate,
                         new LateFailure{completion, clientData});
   }
   return gReal.queue(handle, vectors, count, isWrite, offset, length, tag, completion,
                      clientData);
}

size_t CountWrites(uint64_t length)
{
   size_t n = 0;
   for (const Queued &q : gFaults.queued) {
      // Compares the whole length, so adjacent blocks merged into one write are counted by asking
      // for their total: two tables of 2048 bytes count under 4096, not under 2048.
      n += q.write && q.length == length;
   }
   return n;
}

/* ---- a parent whose sector s holds bytes 'A' + s % 26 ---- */

struct FakeParent {
   // Well beyond the 140000 sectors of the children, so by default the parent covers the whole
   // disk.
   uint64_t capacity = 1000000;
   bool fail = false;
   std::vector<std::pair<uint64_t, uint64_t>> reads;
};

// Upper-case letters, so parent data can be told from the lower-case fills of the writes and from
// zeros; sector 27 gives 'B'.
char ParentByte(uint64_t sector) { return (char)('A' + sector % 26); }

uint64_t ParentCapacity(void *p) { return static_cast<FakeParent *>(p)->capacity; }

// Completes inside the call: done runs before the function returns DISKLIBERR_ASYNC, which tells
// the caller to take the result from done. The library therefore has to cope with a completion
// that arrives while it is still starting the read. A failure goes the same way, with the buffer
// already filled.
DiskLibError ParentRead(void *p, uint64_t sector, uint64_t sectors, void *buffer,
                        ExtentParentDone done, void *clientData)
{
   FakeParent *parent = static_cast<FakeParent *>(p);
   parent->reads.emplace_back(sector, sectors);
   for (uint64_t k = 0; k < sectors; k++) {
      memset(static_cast<char *>(buffer) + k * 512, ParentByte(sector + k), 512);
   }
   done(clientData,
        DiskLib_MakeError(parent->fail ? DISKLIBERR_OPENPARENT : DISKLIBERR_SUCCESS, 0));
   return DiskLib_MakeError(DISKLIBERR_ASYNC, 0);
}

const ExtentParentOps kParentOps = {ParentCapacity, ParentRead};

using extenttest::FakeLink;

// The library keeps pointers to the token and the buffer while a request is in flight, so a
// Request must neither move nor have its buffer resized until called is true.
struct Request {
   std::vector<char> buf;
   DiskLibAsyncToken token = {};
   bool called = false;
   DiskLibError error = 0;
};

void OnDone(void *data, DiskLibError error)
{
   Request *r = static_cast<Request *>(data);
   r->called = true;
   r->error = error;
}

class SparseGrainIOTest : public filetest::TempDirTest {
protected:
   // The real platform is saved before it is replaced, as FaultyQueue forwards to gReal. The copy
   // differs in its queue function alone.
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      gFaults = Faults();
      gReal = *FileBE_GetPlatform();
      FileBEPlatform faulty = gReal;
      faulty.queue = FaultyQueue;
      // Kept in the fixture because the back end gets a pointer to it, which must stay valid while
      // extents are open.
      platform_ = faulty;
      FileBE_SetPlatform(&platform_);
   }
   // The log level is put back only if CaptureLog changed it and attached its output. The platform
   // is withdrawn before the fixture that holds it goes away.
   void TearDown() override
   {
      if (capturing_) {
         Log_SetModuleLevel(LOG_MODULE_DISKLIB, oldLevel_);
      }
      FileBE_SetPlatform(nullptr);
      DiskLib_Exit();
      filetest::TempDirTest::TearDown();
   }
   void Make(const std::string &json) { ASSERT_TRUE(sparsetest::Make(json, Path("x.tqdk"))); }
   // Returns null if the open fails, since a helper with a result cannot use ASSERT; callers check
   // the pointer. The extent has no parent until a request brings one through the link.
   DiskExtent *Open()
   {
      ExtentOpenParams p = {};
      p.extentType = EXTENT_TYPE_SPARSE;
      DiskExtent *e = nullptr;
      EXPECT_EQ(Code(SparseExtentInterface.Open(&p, "\"x.tqdk\"", dir_.c_str(), 0, nullptr, &e)),
                0u);
      return e;
   }
   /* Queues one request; it completes from Wait. */
   void Start(DiskExtent *e, Request &r, uint64_t start, bool read, ExtentParent *parent)
   {
      IOVector *v = extenttest::OneBufferVector(start, r.buf.data(), r.buf.size(), read);
      r.token = {};
      // The token starts with the full byte count, as the request may be split into runs that
      // finish at different times. OnDone is to come once for the whole.
      r.token.bytesRemaining = r.buf.size();
      r.token.completion = OnDone;
      r.token.clientData = &r;
      r.called = false;
      // There is one link for all requests, so the parent set last holds for those still in flight
      // as well; tests that overlap requests pass the same parent throughout.
      link_.parent = parent;
      e->iface->ProcessBlock(e, &link_, nullptr, v, &r.token, nullptr, 0);
   }
   // Checks before it waits, so requests that have already finished cost no turn. The limit of
   // 1000 turns turns a lost completion into a test failure instead of a hang.
   void WaitAll(DiskExtent *e, std::vector<Request *> rs)
   {
      for (int turns = 0; turns < 1000; turns++) {
         bool all = true;
         for (Request *r : rs) {
            all &= r->called;
         }
         if (all) {
            return;
         }
         e->iface->Wait(e);
      }
      ADD_FAILURE() << "requests left in flight";
   }
   // One request from start to end. The buffer is swapped into the request and back, so a read
   // leaves its data in the caller's vector without a copy.
   DiskLibError Io(DiskExtent *e, uint64_t start, std::vector<char> &buf, bool read,
                   ExtentParent *parent = nullptr)
   {
      Request r;
      r.buf.swap(buf);
      Start(e, r, start, read, parent);
      WaitAll(e, {&r});
      buf.swap(r.buf);
      return r.error;
   }
   // Runs the independent reader on the file as it is on disk, which also writes the disk's
   // content to x.raw. The query picks what is returned as text.
   std::string RefRead(const std::string &query)
   {
      return sparsetest::Read(Path("x.tqdk"), Path("x.raw"), false, query);
   }
   // Valid only after a RefRead of the current file; some tests call RefRead("0") for that side
   // effect alone.
   std::string Raw() { return filetest::ReadAll(Path("x.raw")); }
   /* Keeps the library's debug lines from here on. */
   void CaptureLog()
   {
      // Lines still waiting from before the capture would otherwise reach the new output and spoil
      // the exact counts.
      Log_DiscardPending();
      oldLevel_ = Log_SetModuleLevel(LOG_MODULE_DISKLIB, 20);
      capturing_ = Log_AddOutput(&cap_.base);
      ASSERT_TRUE(capturing_);
   }
   // Counts captured entries that contain the text; an entry counts once even if the text occurs
   // twice in it.
   size_t Logged(const std::string &text) const
   {
      size_t n = 0;
      for (const std::string &t : cap_.Texts()) {
         n += t.find(text) != std::string::npos;
      }
      return n;
   }
   logtest::Capture cap_{"cap", LOG_OUTPUT_KIND_3, 20};
   int32_t oldLevel_ = 0;
   bool capturing_ = false;
   FileBEPlatform platform_;
   FakeLink link_;
};

// Bytes of the half-open sector range from..to, empty if the range is.
std::string ParentBytes(uint64_t from, uint64_t to)
{
   std::string s;
   for (uint64_t k = from; k < to; k++) {
      s += std::string(512, ParentByte(k));
   }
   return s;
}

// A new grain is written whole, so the sectors the request does not cover must come from the
// parent. Sectors 32 to 95 leave 0 to 31 and 96 to 127 to fetch in two reads, while a full grain
// needs none. In "past the parent" the grain starts at 256, beyond the parent's 200 sectors, so it
// is filled with zeros without a read.
TEST_F(SparseGrainIOTest, WritesIntoUnallocatedGrainsOfAChildReadWhatTheParentMustGive)
{
   struct Case {
      const char *name;
      uint64_t start;
      uint64_t sectors;
      uint64_t parentCapacity;
      std::vector<std::pair<uint64_t, uint64_t>> reads;
   } cases[] = {
      // small and unaligned at both ends: the whole grain in one read
      {"small", 60, 8, 1000000, {{0, 128}}},
      {"whole grain", 128, 128, 1000000, {}},
      {"head and tail", 32, 64, 1000000, {{0, 32}, {96, 32}}},
      // the parent ends inside the grain: one read up to its end, zeros after
      {"cut", 20, 8, 100, {{0, 100}}},
      {"past the parent", 300, 8, 200, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Make(R"({"capacity":140000})");
      // The list grows over the whole test, so it is cleared for the count of this case.
      gFaults.queued.clear();
      DiskExtent *e = Open();
      ASSERT_NE(e, nullptr);
      FakeParent fake;
      fake.capacity = c.parentCapacity;
      ExtentParent parent = {&kParentOps, &fake};
      std::vector<char> buf(c.sectors * 512, 'w');
      ASSERT_EQ(Code(Io(e, c.start, buf, false, &parent)), 0u);
      EXPECT_EQ(fake.reads, c.reads);
      // Head, data and tail must go out together as one write of the full grain.
      EXPECT_EQ(CountWrites(kGrainBytes), 1u);
      ASSERT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
      EXPECT_EQ(RefRead("len(d[\"grains\"]), d[\"problems\"]"), "1 []");
      uint64_t g = c.start / kGrain * kGrain;
      // The inner max keeps the range from running backwards: with a parent of 200 sectors and g =
      // 256 it gives 256..256, no bytes. For "cut" it gives 0..100, and the resize below adds the
      // 28 zero sectors up to the grain's end.
      std::string want = ParentBytes(g, std::min(g + kGrain, std::max(c.parentCapacity, g)));
      want.resize(kGrainBytes, '\0');
      want.replace((c.start - g) * 512, buf.size(), buf.data(), buf.size());
      EXPECT_TRUE(Raw().substr(g * 512, kGrainBytes) == want);
   }
}

// A grain counts as allocated only through its table entry, so a failure before that entry is set
// must leave the grain free. The three cases break the sequence at the parent read, the data write
// and the header mark.
TEST_F(SparseGrainIOTest, AFailedParentReadOrDataWriteAllocatesNothing)
{
   struct Case {
      const char *name;
      bool parentFails;
      uint64_t failWriteLength;
   } cases[] = {
      {"parent read", true, 0},
      {"data write", false, 3 * kGrainBytes},
      // The header's unclean mark goes first; without it nothing may change.
      {"unclean mark", false, 512},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Grain 5 lies outside the request and must survive each failure.
      Make(R"({"capacity":140000,"grains":[[5,3]]})");
      std::string before = filetest::ReadAll(Path("x.tqdk"));
      DiskExtent *e = Open();
      ASSERT_NE(e, nullptr);
      FakeParent fake;
      fake.fail = c.parentFails;
      ExtentParent parent = {&kParentOps, &fake};
      // Set after the open, so that it hits the request and not the opening of the extent.
      gFaults.failWriteLength = c.failWriteLength;
      // 364 sectors from sector 10 run to 374, so grains 0 to 2 are touched with 10 sectors
      // missing at each end. The parent is needed, and the data still goes out as one write of
      // three whole grains.
      std::vector<char> buf(3 * kGrain * 512 - 20 * 512, 'n');
      EXPECT_NE(Code(Io(e, 10, buf, false, &parent)), 0u);
      // Cleared before the close, which has its own header to write.
      gFaults.failWriteLength = 0;
      // The extent goes on: the grains read as never written and stay free.
      std::vector<char> back(3 * kGrain * 512, 'x');
      // Read without a parent, so an unallocated grain gives zeros; any 'n' or parent letter here
      // would mean that a grain had been allocated after all.
      ASSERT_EQ(Code(Io(e, 0, back, true)), 0u);
      EXPECT_TRUE(std::string(back.begin(), back.end()) == std::string(back.size(), '\0'));
      ASSERT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
      EXPECT_EQ(RefRead("d[\"grains\"], d[\"problems\"]"), "{'5': 'data'} []");
      // For the failed data write the header mark has already reached the file, so equality with
      // the first image is not asked for.
      if (c.failWriteLength != 3 * kGrainBytes) {
         EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk")) == before);
      }
   }
}

// A free entry in a child means "ask the parent", so zeros written over it cannot simply be left
// out. With magicGTE the table entry itself can say zero, and the file does not grow. The request
// covers the whole grain, so the parent need not be read.
TEST_F(SparseGrainIOTest, AZeroGrainOfAChildBecomesAMarkerWithoutData)
{
   Make(R"({"capacity":140000,"magicGTE":true})");
   uint64_t size = filetest::ReadAll(Path("x.tqdk")).size();
   DiskExtent *e = Open();
   ASSERT_NE(e, nullptr);
   FakeParent fake;
   ExtentParent parent = {&kParentOps, &fake};
   std::vector<char> zero(kGrainBytes, 0);
   ASSERT_EQ(Code(Io(e, 2 * kGrain, zero, false, &parent)), 0u);
   EXPECT_TRUE(fake.reads.empty());
   ASSERT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("x.tqdk")).size(), size);
   EXPECT_EQ(RefRead("d[\"grains\"], d[\"problems\"]"), "{'2': 'zero'} []");
}

// Requests that need a grain or table still being created must wait and then run in the order they
// came. The overlaps make a wrong order visible: sectors 20 to 29 must end up as 'b', because the
// second write came later.
TEST_F(SparseGrainIOTest, OverlappingWritesToANewGrainAndANewTableWaitTheirTurn)
{
   Make(R"({"capacity":140000})");
   // Table 1 without a table on disk: the first write creates it.
   std::string gdOffset = RefRead("d[\"valid\"][\"gdOffset\"]");
   std::string file = filetest::ReadAll(Path("x.tqdk"));
   // Directory entries are 4 bytes, so entry 1 starts 4 bytes into the directory. Zero there means
   // that the table does not exist.
   memset(&file[std::stoul(gdOffset) * 512 + 4], 0, 4);
   sparsetest::WriteText(Path("x.tqdk"), file);
   // Such a directory is not the one a create writes: the header check would refuse it.
   DiskLib_GetOptions()->disableSparseChecker = 1;
   CaptureLog();
   DiskExtent *e = Open();
   ASSERT_NE(e, nullptr);
   std::string model(140000ull * 512, '\0');
   const struct {
      uint64_t start;
      uint64_t sectors;
      char fill;
   } writes[] = {
      {10, 20, 'a'}, {20, 100, 'b'},                          // one grain of table 0
      {512 * kGrain + 5, 30, 'c'}, {512 * kGrain + 8, 300, 'd'},  // table 1, created
   };
   // Sized once up front, as the library holds the addresses of the elements.
   std::vector<Request> rs(4);
   for (size_t i = 0; i < rs.size(); i++) {
      rs[i].buf.assign(writes[i].sectors * 512, writes[i].fill);
      Start(e, rs[i], writes[i].start, false, nullptr);
      // Applied in the order of the starts, so later writes win in the model as they must in the
      // file.
      model.replace(writes[i].start * 512, rs[i].buf.size(), rs[i].buf.data(), rs[i].buf.size());
   }
   WaitAll(e, {&rs[0], &rs[1], &rs[2], &rs[3]});
   for (const Request &r : rs) {
      EXPECT_EQ(Code(r.error), 0u);
   }
   ASSERT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   EXPECT_EQ(Logged("DISKLIB-SPARSE: Creating GT #1.\n"), 1u);
   // Logged once although two requests write grain 0: by the time the waiter is fired the grain is
   // allocated, and it writes into it without marking it busy.
   EXPECT_EQ(Logged("DISKLIB-SPARSE:### setting grains busy at: 0 128\n"), 1u);
   EXPECT_EQ(Logged("DISKLIB-SPARSE:### adding a waiter for grains at: 0 128\n"), 1u);
   EXPECT_EQ(Logged("DISKLIB-SPARSE:### adding a waiter for grains at: 65536 128\n"), 1u);
   EXPECT_EQ(Logged("DISKLIB-SPARSE:### firing waiter :\n"), 2u);
   EXPECT_EQ(Logged("DISKLIB-SPARSE: GD written to disk. (512 bytesProcessed)\n"), 1u);
   EXPECT_EQ(RefRead("sorted(d[\"grains\"]), d[\"problems\"], d[\"gd\"][1] != 0"),
             "['0', '512', '513', '514'] [] True");
   EXPECT_TRUE(Raw() == model);
}

// The read of the table is made to fail late, so the second and third requests find the load in
// flight and wait for it. They must share its failure; neither may hang or use the unread table.
TEST_F(SparseGrainIOTest, ATableThatFailsToLoadFailsEveryRequestWaitingForIt)
{
   Make(R"({"capacity":140000,"grains":[[0,1],[600,2]]})");
   CaptureLog();
   DiskExtent *e = Open();
   ASSERT_NE(e, nullptr);
   // 2048 bytes is one table. It is set after the open so that the opening reads go through.
   gFaults.failReadLength = 2048;
   std::vector<Request> rs(3);
   for (size_t i = 0; i < rs.size(); i++) {
      rs[i].buf.assign(8 * 512, 'r');
      // Grain 600 is entry 88 of table 1. The middle request is a write, so a waiter of either
      // kind is covered.
      Start(e, rs[i], 600 * kGrain + i * 8, i != 1, nullptr);
   }
   WaitAll(e, {&rs[0], &rs[1], &rs[2]});
   for (const Request &r : rs) {
      EXPECT_NE(Code(r.error), 0u);
   }
   // One read of the table; the others waited for it and failed with it.
   EXPECT_EQ(Logged("DISKLIB-SPARSE: \"" + Path("x.tqdk") +
                    "\" : failed to load GT cache entry 1.\n"),
             1u);
   // Nothing saw the table as loaded: once it reads, its grains are there.
   gFaults.failReadLength = 0;
   std::vector<char> buf(8 * 512);
   ASSERT_EQ(Code(Io(e, 600 * kGrain, buf, true)), 0u);
   ASSERT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   RefRead("0");
   EXPECT_TRUE(std::string(buf.begin(), buf.end()) == Raw().substr(600 * kGrain * 512, 4096));
   // Rules out that the two sides above matched merely because both were zeros.
   EXPECT_NE(buf[0], 0);
}

// In sync mode 1 changed tables stay in memory until a wait or the close. Grain 3 belongs to table
// 0, and grains 700 and 701 to table 1.
TEST_F(SparseGrainIOTest, DeferredTablesReachTheFileAtCloseWithTheirRedundantCopies)
{
   // The extent's own calls: the table's Wait flushes deferred tables.
   Make(R"({"capacity":140000})");
   SparseExtent *e = nullptr;
   ASSERT_EQ(Code(SparseExtent_OpenFile("\"x.tqdk\"", dir_.c_str(), 0, 0, &e)), 0u);
   ASSERT_EQ(Code(SparseExtentSetSyncMode(e, 1)), 0u);
   std::vector<char> buf(kGrainBytes, 'p');
   for (uint64_t g : {3u, 700u, 701u}) {
      ASSERT_EQ(Code(SparseExtent_WriteSync(e, g * kGrain, kGrain, buf.data())), 0u);
   }
   EXPECT_EQ(CountWrites(2048), 0u);
   // The data is in the file but no table entry points to it yet, so the independent reader finds
   // no grains.
   EXPECT_EQ(RefRead("d[\"grains\"]"), "{}");
   EXPECT_GE(SparseExtentSizeSectors(e) * 512, filetest::ReadAll(Path("x.tqdk")).size());
   // A wait flushes: one write per run of tables (0 and 1 lie back to back)
   // and copy, the redundant copy first.
   SparseExtentWait(e);
   // Tables 0 and 1 are 2048 bytes each and adjacent, so one copy takes a single write of 4096
   // bytes, and two copies take two.
   ASSERT_EQ(CountWrites(2048 + 2048), 2u);
   // The redundant area lies before the main one in the file, so the lower offset identifies the
   // redundant copy.
   EXPECT_LT(gFaults.queued[gFaults.queued.size() - 2].offset,
             gFaults.queued[gFaults.queued.size() - 1].offset);
   EXPECT_EQ(RefRead("len(d[\"grains\"])"), "3");
   ASSERT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
   // Still two: the wait left nothing dirty, so the close must not write the tables again.
   EXPECT_EQ(CountWrites(2048 + 2048), 2u);
   EXPECT_EQ(RefRead("sorted(d[\"grains\"]), d[\"gdCanonical\"], d[\"rgdCanonical\"], "
                     "d[\"problems\"], d[\"header\"][\"uncleanShutdown\"]"),
             "['3', '700', '701'] True True [] 0");
}

// The test drives requests through the same Start and Wait path after the hint, so a caller need
// not know which mode the handle is in. 300 sectors from sector 7 end before 307 and take the
// three grains 0 to 2.
TEST_F(SparseGrainIOTest, ASynchronousHandleStillCompletesThroughWait)
{
   Make(R"({"capacity":140000})");
   DiskExtent *e = Open();
   ASSERT_NE(e, nullptr);
   ASSERT_EQ(Code(e->iface->SetPerformanceHint(e, 3)), 0u);
   std::vector<char> buf(300 * 512, 's');
   ASSERT_EQ(Code(Io(e, 7, buf, false)), 0u);
   std::vector<char> back(buf.size());
   ASSERT_EQ(Code(Io(e, 7, back, true)), 0u);
   EXPECT_TRUE(back == buf);
   EXPECT_EQ(Code(e->iface->SetPerformanceHint(e, 2)), 0u);
   // An unknown hint is refused and the extent stays usable for the close that follows.
   EXPECT_EQ(Code(e->iface->SetPerformanceHint(e, 7)), DISKLIBERR_INVAL);
   ASSERT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   EXPECT_EQ(RefRead("len(d[\"grains\"]), d[\"problems\"]"), "3 []");
}

// Bounds the number of changed tables kept in memory. A table spans 128 * 16 = 2048 sectors, so
// 250000 sectors give 123 tables, enough for the 102 used. Writing one sector per table dirties
// one table at a time.
TEST_F(SparseGrainIOTest, MoreThanAHundredDirtyTablesAreWrittenBeforeTheNextChange)
{
   // Small tables: one sector of 128 entries over 16-sector grains.
   Make(R"({"capacity":250000,"grainSize":16,"numGTEsPerGT":128,"redundant":false})");
   DiskLib_GetOptions()->redundantGrainMetadata = 0;
   SparseExtent *e = nullptr;
   ASSERT_EQ(Code(SparseExtent_OpenFile("\"x.tqdk\"", dir_.c_str(), 0, 0, &e)), 0u);
   ASSERT_EQ(Code(SparseExtentSetSyncMode(e, 1)), 0u);
   std::vector<char> buf(512, 'h');
   const uint64_t tableSpan = 128 * 16;
   for (uint64_t t = 0; t < 101; t++) {
      ASSERT_EQ(Code(SparseExtent_WriteSync(e, t * tableSpan, 1, buf.data())), 0u);
   }
   EXPECT_EQ(RefRead("len(d[\"grains\"])"), "0");
   // The 101st change alone does not cause a write: the limit is looked at when the next change
   // comes.
   EXPECT_EQ(CountWrites(101 * 512), 0u);
   // The next change queues the 101 tables, back to back on disk, as one write.
   ASSERT_EQ(Code(SparseExtent_WriteSync(e, 101 * tableSpan, 1, buf.data())), 0u);
   // One table is 512 bytes, so the merged write is 51712 bytes long.
   EXPECT_EQ(CountWrites(101 * 512), 1u);
   ASSERT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
   EXPECT_EQ(RefRead("len(d[\"grains\"]), d[\"problems\"]"), "102 []");
}

// The allocated grain does not by itself allow access: the disk's end cuts through the grain. A
// read of 16 sectors from 139904 ends at 139920 and is fine, while one from 139992 would end at
// 140008, past the 140000 sectors, though still inside the grain.
TEST_F(SparseGrainIOTest, ARequestWithinAnAllocatedGrainIsCheckedAgainstTheEndAndTheAccess)
{
   // Grain 1093 (sectors 139904-140031) and its table run past the end.
   Make(R"({"capacity":140000,"grains":[[1093,5]]})");
   RefRead("0");
   const std::string raw = Raw();
   struct Case {
      const char *name;
      bool readOnly;
      bool read;
      uint64_t start;
      uint32_t code;
   } cases[] = {
      {"within the disk", false, true, 139904, 0},
      {"across its end", false, true, 139992, DISKLIBERR_OUTOFRANGE},
      {"a write of a read-only extent", true, false, 139904, DISKLIBERR_RDONLY},
   };
   const std::string file = filetest::ReadAll(Path("x.tqdk"));
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ExtentOpenParams p = {};
      p.extentType = EXTENT_TYPE_SPARSE;
      p.access = c.readOnly ? EXTENT_ACCESS_RDONLY : EXTENT_ACCESS_RW;
      p.openFlags = c.readOnly ? DISKLIB_OPEN_RDONLY : 0;
      DiskExtent *e = nullptr;
      ASSERT_EQ(Code(SparseExtentInterface.Open(&p, "\"x.tqdk\"", dir_.c_str(), 0, nullptr, &e)),
                0u);
      std::vector<char> buf(16 * 512, 'q');
      EXPECT_EQ(Code(Io(e, c.start, buf, c.read)), c.code);
      if (c.code == 0) {
         EXPECT_TRUE(std::string(buf.begin(), buf.end()) == raw.substr(c.start * 512, buf.size()));
      } else {
         // A refused request must leave the caller's buffer as it was, not partly filled.
         EXPECT_TRUE(buf == std::vector<char>(16 * 512, 'q'));
      }
      ASSERT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
      EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk")) == file);
   }
}

// A data grain cannot start inside the metadata. Following entry 0 to sector 2 would let guest
// data overwrite the file's own structures, so the write is refused and the file stays the same
// byte for byte.
TEST_F(SparseGrainIOTest, AnEntryInsideTheMetadataIsNeverWrittenThrough)
{
   Make(R"({"capacity":140000,"grains":[[0,1]]})");
   // Grain 0's entry points at the directory area.
   std::string gt = RefRead("d[\"gd\"][0]");
   std::string file = filetest::ReadAll(Path("x.tqdk"));
   uint32_t inside = 2;
   // Entry 0 is the first 4 bytes of table 0, whose sector the reader gave as gd[0].
   memcpy(&file[std::stoul(gt) * 512], &inside, 4);
   sparsetest::WriteText(Path("x.tqdk"), file);
   DiskExtent *e = Open();
   ASSERT_NE(e, nullptr);
   std::vector<char> buf(8 * 512, 'm');
   EXPECT_EQ(Code(Io(e, 0, buf, false)), DISKLIBERR_NEEDSREPAIR);
   ASSERT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
   EXPECT_TRUE(filetest::ReadAll(Path("x.tqdk")) == file);
}

// With a step of 1000 sectors, one new grain of 128 makes the extent's size the old end plus 128,
// 1000 or 2000 by mode. The close cuts the reserve off, so the file ends right behind the grain
// whatever the mode.
TEST_F(SparseGrainIOTest, PregrowReservesAheadOfTheDataEndWithoutChangingTheLength)
{
   struct Case {
      const char *mode;
      uint64_t ahead;   // sectors reserved past the old data end
   } cases[] = {{"off", 0}, {"ondemand", 1000}, {"preempt", 2000}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.mode);
      Make(R"({"capacity":140000})");
      DiskLib_GetOptions()->sparsePreallocSectors = 1000;
      DiskLib_GetOptions()->sparsePreallocMode = c.mode;
      SparseExtent *e = nullptr;
      ASSERT_EQ(Code(SparseExtent_OpenFile("\"x.tqdk\"", dir_.c_str(), 0, 0, &e)), 0u);
      uint64_t end = SparseExtent_DataEnd(e);
      std::vector<char> buf(kGrainBytes, 'g');
      ASSERT_EQ(Code(SparseExtent_WriteSync(e, 0, kGrain, buf.data())), 0u);
      // The max covers "off", where nothing is reserved and the size is just the data written.
      EXPECT_EQ(SparseExtentSizeSectors(e), std::max(end + kGrain, end + c.ahead));
      ASSERT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
      EXPECT_EQ(filetest::ReadAll(Path("x.tqdk")).size(), (end + kGrain) * 512);
   }
}

// Here the file keeps its growth after the close: 0x8000 is 32768 sectors or 16 MB for a single
// 2-sector grain. The end of the data is kept in freeSector, which moves by 2 only. Sector 14 is
// the start of grain 7.
TEST_F(SparseGrainIOTest, TheDunfsVariantGrowsItsFileInLargeStepsBehindFreeSector)
{
   Make(R"({"kind":"cowd","capacity":20000,"grainSize":2,"cowd":{"dunfs":true}})");
   uint64_t sectors = filetest::ReadAll(Path("x.tqdk")).size() / 512;
   SparseExtent *e = nullptr;
   // The word after the closing quote selects the variant; it is not part of the file name.
   ASSERT_EQ(Code(SparseExtent_OpenFile("\"x.tqdk\"dunfsSparse", dir_.c_str(), 0, 0, &e)), 0u);
   std::vector<char> buf(2 * 512, 'u');
   ASSERT_EQ(Code(SparseExtent_WriteSync(e, 14, 2, buf.data())), 0u);
   ASSERT_EQ(Code(SparseExtent_CloseFile(e)), 0u);
   EXPECT_EQ(filetest::ReadAll(Path("x.tqdk")).size() / 512, sectors + 0x8000);
   EXPECT_EQ(sparsetest::Read(Path("x.tqdk"), Path("x.raw"), true,
                              "d[\"header\"][\"freeSector\"], d[\"grains\"]"),
             std::to_string(sectors + 2) + " {'7': 'data'}");
}

// Mixes reads, writes and zero writes and compares them with a plain array of the whole disk. With
// 16-sector grains a table spans 8192 sectors, giving eighteen tables, and the small cache forces
// tables out while others are in use.
TEST_F(SparseGrainIOTest, RandomRequestsInFlightTogetherMatchAModel)
{
   // The whole cache, and four tables of eighteen: tables come and go.
   for (uint32_t cacheKB : {1024u, 1u}) {
      SCOPED_TRACE(cacheKB);
      DiskLib_GetOptions()->gtCacheSizeKB = cacheKB;
      Make(R"({"capacity":140000,"grainSize":16,"magicGTE":true})");
      DiskExtent *e = Open();
      ASSERT_NE(e, nullptr);
      const uint64_t cap = 140000;
      std::string model(cap * 512, '\0');
      // A fixed seed, so a failure comes back with the same sequence of requests.
      std::mt19937 rng(2626);
      std::vector<Request> batch(4);
      // Counts requests started, not rounds, so the increment stands in the body. The first
      // request of a round has no earlier span to clash with, so each round makes progress.
      for (int i = 0; i < 2000;) {
         // Up to four requests that do not overlap, all queued before any ends.
         std::vector<Request *> live;
         std::vector<std::pair<uint64_t, uint64_t>> spans;
         std::vector<bool> reads;
         for (Request &r : batch) {
            uint64_t n = 1 + rng() % 300;
            uint64_t s = rng() % (cap - n);
            bool clash = false;
            for (auto &sp : spans) {
               // Usual test for half-open ranges: 10..30 and 20..120 overlap, as 20 < 30 and 10 <
               // 120. Spans that pass may still share a grain or a table, which is what exercises
               // the waiting.
               clash |= s < sp.first + sp.second && sp.first < s + n;
            }
            if (clash) {
               continue;
            }
            bool read = rng() % 3 == 0;
            // Zero writes need a share of their own, since random bytes would hardly ever fill a
            // grain with zeros and reach the marker path.
            bool zeros = rng() % 8 == 0;
            r.buf.resize(n * 512);
            for (char &b : r.buf) {
               b = zeros || read ? 0 : (char)rng();
            }
            if (!read) {
               // The model may change before the write ends, because no other request of this
               // round touches the same sectors.
               model.replace(s * 512, r.buf.size(), r.buf.data(), r.buf.size());
            }
            Start(e, r, s, read, nullptr);
            live.push_back(&r);
            spans.emplace_back(s, n);
            reads.push_back(read);
            i++;
         }
         WaitAll(e, live);
         for (size_t k = 0; k < live.size(); k++) {
            ASSERT_EQ(Code(live[k]->error), 0u) << "request " << i;
            if (reads[k]) {
               ASSERT_EQ(memcmp(live[k]->buf.data(), &model[spans[k].first * 512],
                                live[k]->buf.size()), 0) << "read " << i;
            }
         }
      }
      ASSERT_EQ(Code(SparseExtentInterface.Close(e)), 0u);
      // After the close the reader must find a clean shutdown and both directories in place, and
      // then the content must match the model for the whole disk, including sectors no read
      // happened to check.
      EXPECT_EQ(RefRead("d[\"header\"][\"uncleanShutdown\"], d[\"gdCanonical\"], "
                        "d[\"rgdCanonical\"], d[\"problems\"]"),
                "0 True True []");
      EXPECT_TRUE(Raw() == model);
   }
}

} // namespace
