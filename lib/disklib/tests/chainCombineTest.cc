// Combining the links of an open chain into their base: content, entries
// and content IDs, refusals, cancel and resume, chunked mode, and a combine
// killed again and again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "disklib/chains/chain.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/maint/diskLibMaint.h"
#include "disklib/handle/diskLibSize.h"
#include "disklib/tests/diskLibTestUtil.h"
#include "datastruct/bitvector.h"
#include "testsupport/testFiles.h"

namespace {

// Folds the upper links of small sparse chains into their base and checks that no byte and no
// parent reference is lost. Most tests build a chain, keep its content as read through the leaf,
// combine it through separately opened and joined handles, and then compare the base alone with
// the kept content. Descriptor text is read straight from the files to follow content IDs and
// resume markers. The last test kills combining processes and has a separate reader program judge
// the files. Options, copy window and free-space hook are process-wide, so whoever changes them
// has to put them back.
std::string Value(const std::string &text, const std::string &key)
{
   // The leading newline keeps a search for CID from matching inside parentCID. A database line
   // (key = "x") gives x without its quotes, skipping the newline and four more characters after
   // the key; a plain line (key=x) gives the raw rest of the line, so a quoted file name keeps its
   // quotes there.
   size_t at = text.find("\n" + key + " = \"");
   if (at == std::string::npos) {
      at = text.find("\n" + key + "=");
      if (at == std::string::npos) {
         return "(none)";
      }
      size_t start = at + key.size() + 2;
      return text.substr(start, text.find('\n', start) - start);
   }
   size_t start = at + key.size() + 5;
   return text.substr(start, text.find('"', start) - start);
}

// An error can carry more than its code, such as the space needed beside NOSPACE, so tests that
// care only about the kind of failure compare through this.
uint32_t Code(DiskLibError err)
{
   return DISKLIB_ERROR_CODE(err);
}

/* The raw text of one field of the judge's flat JSON answer. */
std::string Field(const std::string &json, const std::string &key)
{
   // The 4 skipped after the key are its two quotes, the colon and the space. A list is taken up
   // to its first closing bracket, so "linked": [true] gives [true]; other values end at the next
   // comma or brace. A missing key gives "(none)", which is how the absence of an error is
   // recognised.
   size_t at = json.find("\"" + key + "\": ");
   if (at == std::string::npos) {
      return "(none)";
   }
   at += key.size() + 4;
   size_t end = json[at] == '[' ? json.find(']', at) + 1 : json.find_first_of(",}", at);
   return json.substr(at, end - at);
}

/*
 * The independent chain reader (cloneRef.py, written from the file formats)
 * kept running, so that a test asking it again and again pays its start
 * once: a line "chain LEAF RAW N" in, one JSON line out.
 */
class ChainJudge {
public:
   ChainJudge() = default;
   // The object owns two pipe ends and a child process; a copy would close and reap them a second
   // time.
   ChainJudge(const ChainJudge &) = delete;
   ChainJudge &operator=(const ChainJudge &) = delete;
   // The input pipe is closed before the wait because end of input is what tells the reader to
   // leave; in the other order both sides would wait for each other.
   ~ChainJudge()
   {
      if (in_ >= 0) {
         close(in_);
      }
      if (out_ >= 0) {
         close(out_);
      }
      if (pid_ > 0) {
         waitpid(pid_, nullptr, 0);
      }
   }

   bool Start()
   {
      // to carries requests to the reader's standard input, from carries its answers back.
      int to[2], from[2];
      if (pipe(to) != 0 || pipe(from) != 0) {
         return false;
      }
      pid_ = fork();
      if (pid_ == 0) {
         dup2(to[0], 0);
         dup2(from[1], 1);
         close(to[0]);
         close(to[1]);
         close(from[0]);
         close(from[1]);
         std::string script = std::string(NORVANE_TEST_DATA) + "/cloneRef.py";
         execlp("python3", "python3", script.c_str(), "serve", (char *)nullptr);
         _exit(127);
      }
      // The parent drops the child's ends. If it kept from[1] open, a reader that died would never
      // show as end of file on out_.
      close(to[0]);
      close(from[1]);
      in_ = to[1];
      out_ = from[0];
      // True means only that the fork worked; a script that cannot start shows up later, as a
      // missing answer.
      return pid_ > 0;
   }

   /* The reader's answer for the chain under leaf, its first sectors
    * compared with raw; "" when it does not answer within a minute. */
   std::string Chain(const std::string &leaf, const std::string &raw, uint64_t sectors)
   {
      std::string line = "chain " + leaf + " " + raw + " " + std::to_string(sectors) + "\n";
      if (write(in_, line.data(), line.size()) != (ssize_t)line.size()) {
         return "";
      }
      std::string answer;
      // A read may bring only part of the line, so pieces are gathered until the newline. The
      // 60000 ms apply to each wait for more bytes. A timeout, an error and end of file all end in
      // the empty answer.
      while (answer.empty() || answer.back() != '\n') {
         struct pollfd p = {out_, POLLIN, 0};
         char chunk[4096];
         ssize_t n = 0;
         if (poll(&p, 1, 60000) != 1 || (n = read(out_, chunk, sizeof chunk)) <= 0) {
            return "";
         }
         answer.append(chunk, (size_t)n);
      }
      return answer;
   }

private:
   pid_t pid_ = -1;
   int in_ = -1;
   int out_ = -1;
};

struct Progress {
   uint32_t calls = 0;
   uint32_t stopAt = 0;   /* 0: never stop */
   uint64_t last = 0;
};

// The answer false asks the running job to stop. With stopAt 6, calls 1 to 5 return true and the
// sixth returns false.
bool OnProgress(void *data, uint64_t cur, uint64_t)
{
   Progress *p = static_cast<Progress *>(data);
   p->calls++;
   p->last = cur;
   return p->stopAt == 0 || p->calls < p->stopAt;
}

class ChainCombineTest : public disklibtest::LoggedDiskLibTest {
protected:
   // Tests lower chunkSectors to force many small steps. The option outlives the test object, so
   // it is reset here, where a failed ASSERT cannot skip it.
   void TearDown() override
   {
      DiskLib_GetOptions()->chunkSectors = 16384;
      disklibtest::LoggedDiskLibTest::TearDown();
   }

   /* A monolithic sparse file's embedded descriptor lies in its first
    * 64 KiB. */
   std::string Desc(const std::string &name)
   {
      std::string all = filetest::ReadAll(Path(name));
      return all.substr(0, std::min<size_t>(all.size(), 65536));
   }
   // Like Desc, but reads no more than the 64 KiB it needs, which matters in the kill loop with
   // its much larger files. A file that cannot be opened gives an empty text.
   std::string Head(const std::string &name)
   {
      std::string text(65536, '\0');
      FILE *f = fopen(Path(name).c_str(), "rb");
      size_t n = f != nullptr ? fread(&text[0], 1, text.size(), f) : 0;
      if (f != nullptr) {
         fclose(f);
      }
      text.resize(n);
      return text;
   }

   void Create(const std::string &name, uint64_t capacity)
   {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup(Path(name).c_str());
      p.u.sparse.capacity = capacity;
      p.u.sparse.grainSize = 128;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
   }

   // The parent is opened read-only together with its own parents, so a child can be put on top of
   // a chain of any depth. The new link's capacity is left at zero here; the tests afterwards read
   // the parent's full size through the child.
   void Child(const std::string &parent, const std::string &name)
   {
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path(parent).c_str(),
                             DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY,
                             nullptr, &h),
                0u);
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup(Path(name).c_str());
      ASSERT_EQ(DiskLib_CreateChild(h, &p, nullptr, nullptr), 0u);
      DiskLib_FreeCreateParam(&p);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }

   /* Sector-stamped data: every sector of a write tells what and where. */
   void Write(const std::string &name, uint64_t at, uint64_t n, char tag)
   {
      // Each write has its own open and close, so the files are complete and unlocked before the
      // next step opens them.
      DiskHandle h = nullptr;
      ASSERT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                             nullptr, &h),
                0u);
      std::string data(n * 512, tag);
      for (uint64_t s = 0; s < n; s++) {
         snprintf(&data[s * 512], 24, "%c%llu", tag, (unsigned long long)(at + s));
      }
      // With tag 0 the stamps above would still put digits behind a NUL byte, so the data is set
      // to plain zeros again.
      if (tag == 0) {
         data.assign(n * 512, '\0');
      }
      ASSERT_EQ(DiskLib_Write(h, at, n, data.data(), nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }

   // Reads through the leaf with its parents found by the library itself, unlike OpenJoined, so it
   // also proves that the links still name each other. A failed open gives an empty string, which
   // matches no expected content.
   std::string ReadChain(const std::string &leaf, uint64_t sectors)
   {
      DiskHandle h = nullptr;
      DiskLibError err = DiskLib_Open(Path(leaf).c_str(),
                                      DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY,
                                      nullptr, &h);
      EXPECT_EQ(err, 0u) << DiskLib_Err2String(err);
      if (DISKLIB_FAILED(err)) {
         return "";
      }
      std::string all(sectors * 512, 'x');
      EXPECT_EQ(DiskLib_Read(h, 0, sectors, &all[0], nullptr, nullptr), 0u);
      EXPECT_EQ(DiskLib_Close(h), 0u);
      return all;
   }

   /* The links opened one by one, leaf first, and joined. */
   DiskHandle OpenJoined(const std::vector<std::string> &names, uint32_t baseFlags = 0)
   {
      // No link is opened with its parents; each next one is attached beneath the chain built so
      // far, so names must run from leaf to base. baseFlags go to the last name only. The tests
      // close just the returned handle, which stands for the joined chain.
      DiskHandle leaf = nullptr;
      EXPECT_EQ(DiskLib_Open(Path(names[0]).c_str(), DISKLIB_OPEN_LOCK, nullptr, &leaf), 0u);
      for (size_t i = 1; i < names.size(); i++) {
         DiskHandle parent = nullptr;
         EXPECT_EQ(DiskLib_Open(Path(names[i]).c_str(),
                                DISKLIB_OPEN_LOCK | (i + 1 == names.size() ? baseFlags : 0),
                                nullptr, &parent),
                   0u);
         EXPECT_EQ(DiskLib_Attach(parent, leaf), 0u);
      }
      return leaf;
   }

   /* base 4096 sectors with two regions; child over part of them and a
    * zero-written run hiding base data. */
   std::string MakeTwo()
   {
      // The leaf's 512 to 1535 cover half of the base's first region and run 512 sectors past it,
      // while 3100 to 3163 are zeros inside the base's 3000 to 3199. The return value is the
      // chain's content before any combine, the yardstick for what follows.
      Create("base.tqdk", 4096);
      Write("base.tqdk", 0, 1024, 'a');
      Write("base.tqdk", 3000, 200, 'b');
      Child("base.tqdk", "leaf.tqdk");
      Write("leaf.tqdk", 512, 1024, 'c');
      Write("leaf.tqdk", 3100, 64, 0);
      return ReadChain("leaf.tqdk", 4096);
   }
};

TEST_F(ChainCombineTest, TwoLinksFoldIntoTheBaseWhichTakesTheLeafsIdentity)
{
   std::string before = MakeTwo();
   // Makes sure first that the zero run really hides the base's data, or the comparisons below
   // would not test zeros at all.
   ASSERT_EQ(before.compare(3100 * 512, 64 * 512, std::string(64 * 512, '\0')), 0);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   ASSERT_EQ(DiskLib_DBSet(h, "grain", "zz"), 0u);
   ASSERT_EQ(DiskLib_DBSet(h, "note", "kept"), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   // Taken after the keys were set and the disk closed, so it is the leaf's content ID as the
   // combine will find it.
   std::string leafCID = Value(Desc("leaf.tqdk"), "CID");

   h = OpenJoined({"leaf.tqdk", "base.tqdk"});
   Progress p;
   EXPECT_EQ(DiskLib_Combine(h, 0, 2, OnProgress, &p), 0u);
   EXPECT_GT(p.calls, 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);

   std::string base = filetest::ReadAll(Path("base.tqdk"));
   std::string leaf = Desc("leaf.tqdk");
   EXPECT_EQ(Value(base, "CID"), leafCID);
   // The base has a new ID, so the leaf has to name that one as its parent's, or the chain would
   // no longer open. The alternate ID has done its work by then and is gone.
   EXPECT_EQ(Value(leaf, "parentCID"), leafCID);
   EXPECT_EQ(Value(leaf, "ddb.alternateParentCID"), "(none)");
   // The leaf's database moves down with its data, but not entirely: note arrives in the base and
   // grain does not.
   EXPECT_EQ(Value(base, "ddb.note"), "kept");
   EXPECT_EQ(Value(base, "ddb.grain"), "(none)");
   EXPECT_EQ(Value(base, "ddb.sidecars"), "(none)");
   EXPECT_TRUE(ReadChain("leaf.tqdk", 4096) == before);
   /* The base alone now reads as the chain did. */
   EXPECT_TRUE(ReadChain("base.tqdk", 4096) == before);
}

// Sectors 200 to 255 are held by all three links and must come from the top. The result is 'a' up
// to 127, 'm' from 128 to 199, 't' from 200 to 263 and 'm' again up to 383.
TEST_F(ChainCombineTest, ThreeLinksCopyARegionHeldTwiceFromTheTop)
{
   Create("base.tqdk", 2048);
   Write("base.tqdk", 0, 256, 'a');
   Child("base.tqdk", "mid.tqdk");
   Write("mid.tqdk", 128, 256, 'm');
   Child("mid.tqdk", "top.tqdk");
   Write("top.tqdk", 200, 64, 't');
   std::string before = ReadChain("top.tqdk", 2048);
   std::string topCID = Value(Desc("top.tqdk"), "CID");
   DiskHandle h = OpenJoined({"top.tqdk", "mid.tqdk", "base.tqdk"});
   EXPECT_EQ(DiskLib_Combine(h, 0, 3, nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_TRUE(ReadChain("base.tqdk", 2048) == before);
   EXPECT_EQ(Value(Desc("base.tqdk"), "CID"), topCID);
   // The middle link is folded in too, yet its file remains and has to name the base's new ID.
   EXPECT_EQ(Value(Desc("mid.tqdk"), "parentCID"), topCID);
}

/* Whatever the copy window, down to one 4 KiB piece at a time with every
 * other region waiting for it, every byte of three links with many regions
 * (data and zeros in each) lands in the base. */
TEST_F(ChainCombineTest, ANarrowCopyWindowStillCopiesEveryRegion)
{
   for (uint64_t window : {4096ull, 32768ull, 0ull}) {
      SCOPED_TRACE(window);
      Create("base.tqdk", 4096);
      for (uint64_t at = 0; at < 4096; at += 512) {
         Write("base.tqdk", at, 200, 'a');
      }
      Child("base.tqdk", "mid.tqdk");
      for (uint64_t at = 100; at < 4096; at += 384) {
         Write("mid.tqdk", at, 150, 'm');
      }
      // This run covers the end of a piece of the middle link's own data (868 to 1017) and the
      // start of a base region at 1024, so zeros must win over both.
      Write("mid.tqdk", 1000, 40, 0);
      Child("mid.tqdk", "top.tqdk");
      for (uint64_t at = 300; at < 4096; at += 700) {
         Write("top.tqdk", at, 90, 't');
      }
      std::string before = ReadChain("top.tqdk", 4096);
      // The window is set only around the combine, so building and reading the chain are not
      // affected; 0 puts the default back.
      DiskChainSetCopyWindow(window);
      DiskHandle h = OpenJoined({"top.tqdk", "mid.tqdk", "base.tqdk"});
      EXPECT_EQ(DiskLib_Combine(h, 0, 3, nullptr, nullptr), 0u);
      DiskChainSetCopyWindow(0);
      EXPECT_EQ(DiskLib_Close(h), 0u);
      EXPECT_TRUE(ReadChain("base.tqdk", 4096) == before);
      // The next round creates files with the same names, so the old ones have to go.
      for (const char *name : {"top.tqdk", "mid.tqdk", "base.tqdk"}) {
         unlink(Path(name).c_str());
      }
   }
}

TEST_F(ChainCombineTest, BadRangesAndReadOnlyParentsChangeNothing)
{
   std::string before = MakeTwo();
   std::string baseBefore = Desc("base.tqdk"), leafBefore = Desc("leaf.tqdk");
   DiskHandle h = OpenJoined({"leaf.tqdk", "base.tqdk"});
   // On a chain of two links, 0 and 1 leave nothing to fold and 3 reaches past the base. 0 does
   // not mean the whole chain here, as it does for the space estimate.
   for (uint32_t n : {0u, 1u, 3u}) {
      EXPECT_EQ(Code(DiskLib_Combine(h, 0, n, nullptr, nullptr)), (uint32_t)DISKLIBERR_INVAL)
         << n;
   }
   // The chain's own entry point is called without the handle layer and refuses a single link by
   // itself.
   EXPECT_EQ(Code(h->chain->ops->Combine(h->chain, 0, 1, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, false)),
             (uint32_t)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   h = OpenJoined({"leaf.tqdk", "base.tqdk"}, DISKLIB_OPEN_RDONLY);
   EXPECT_EQ(Code(DiskLib_Combine(h, 0, 2, nullptr, nullptr)), (uint32_t)DISKLIBERR_RDONLY);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   // Equal descriptors show that a refusal comes before any content ID or resume marker is
   // written.
   EXPECT_EQ(Desc("base.tqdk"), baseBefore);
   EXPECT_EQ(Desc("leaf.tqdk"), leafBefore);
   EXPECT_TRUE(ReadChain("leaf.tqdk", 4096) == before);
}

TEST_F(ChainCombineTest, ACancelledCombineResumesIntoTheSameDestination)
{
   std::string before = MakeTwo();
   // In steps of 64 sectors the leaf's first region alone takes 1024 / 64 = 16 steps, so stopping
   // at the sixth progress call lands well inside the copy.
   DiskLib_GetOptions()->chunkSectors = 64;
   DiskHandle h = OpenJoined({"leaf.tqdk", "base.tqdk"});
   Progress p;
   p.stopAt = 6;
   EXPECT_EQ(Code(DiskLib_Combine(h, 0, 2, OnProgress, &p)), (uint32_t)DISKLIBERR_CANCELLED);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   std::string leaf = Desc("leaf.tqdk");
   std::string resume = Value(leaf, "ddb.resumeConsolidateSector");
   ASSERT_NE(resume, "(none)");
   // The marker must lie past 512, where the leaf's data starts, to show progress, and not past
   // 3200, the end of the leaf's last grain (3072 to 3199).
   EXPECT_GT(std::stoull(resume), 512u);
   EXPECT_LE(std::stoull(resume), 3200u) << p.calls;
   EXPECT_EQ(Value(leaf, "ddb.consolidateDestFileName"), Path("base.tqdk"));
   // A half-done combine has already changed the base, but what was copied equals what the leaf
   // holds, so the chain reads the same.
   EXPECT_TRUE(ReadChain("leaf.tqdk", 4096) == before);

   /* A combine into the same destination skips what the marker covers. */
   h = OpenJoined({"leaf.tqdk", "base.tqdk"});
   EXPECT_EQ(DiskLib_Combine(h, 0, 2, nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_TRUE(ReadChain("base.tqdk", 4096) == before);
   EXPECT_TRUE(ReadChain("leaf.tqdk", 4096) == before);
}

TEST_F(ChainCombineTest, AMarkerForAnotherDestinationIsCleared)
{
   std::string before = MakeTwo();
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   // Sector 4000 is behind all of the leaf's data. If the marker were believed although it names
   // another destination, the combine would copy nothing and the comparison with the base would
   // fail.
   ASSERT_EQ(DiskLib_DBSet(h, "resumeConsolidateSector", "4000"), 0u);
   ASSERT_EQ(DiskLib_DBSet(h, "consolidateDestFileName", "/elsewhere.tqdk"), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   h = OpenJoined({"leaf.tqdk", "base.tqdk"});
   EXPECT_EQ(DiskLib_Combine(h, 0, 2, nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(Value(Desc("leaf.tqdk"), "ddb.resumeConsolidateSector"), "0");
   EXPECT_TRUE(ReadChain("base.tqdk", 4096) == before);

   /* A write to a source clears its marker. */
   ASSERT_EQ(DiskLib_Open(Path("leaf.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                          nullptr, &h),
             0u);
   ASSERT_EQ(DiskLib_DBSet(h, "resumeConsolidateSector", "640"), 0u);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   // Sector 8 is below the marker at 640. A later resume would skip that sector and lose the write
   // if the marker survived it.
   Write("leaf.tqdk", 8, 1, 'w');
   EXPECT_EQ(Value(Desc("leaf.tqdk"), "ddb.resumeConsolidateSector"), "0");
}

// err starts as ASYNC, so "no result yet" can be told from success, and done counts completions so
// that a second one would be noticed.
struct ChunkWait {
   DiskHandle h = nullptr;
   uint32_t done = 0;
   uint32_t chunks = 0;
   DiskLibError err = DISKLIBERR_ASYNC;
};

void ChunkDone(void *data, DiskLibError err)
{
   ChunkWait *w = static_cast<ChunkWait *>(data);
   w->done++;
   w->err = err;
}

// In chunked mode the combine pauses after a chunk and calls this; it goes on only when somebody
// asks for the next one, which is done here from inside the callback.
void NextChunk(void *data)
{
   ChunkWait *w = static_cast<ChunkWait *>(data);
   w->chunks++;
   DiskLib_CombineNextChunk(w->h);
}

TEST_F(ChainCombineTest, ChunkedModeEndsExactlyOnce)
{
   std::string before = MakeTwo();
   // TearDown does not put this option back, so the test does so itself further down.
   DiskLib_GetOptions()->combineSize = 256;
   ChunkWait w;
   w.h = OpenJoined({"leaf.tqdk", "base.tqdk"});
   EXPECT_EQ(DiskLibCombine(w.h, 0, 2, nullptr, nullptr, ChunkDone, &w, NextChunk, &w),
             (DiskLibError)DISKLIBERR_ASYNC);
   // The loop drives both the disk's pending transfers and the chain's own work. The limit on
   // turns makes a lost completion fail the test instead of hanging it.
   for (int turn = 0; w.done == 0 && turn < 10000; turn++) {
      DiskLib_Wait(w.h);
      DiskChainPoll(w.h->chain);
   }
   EXPECT_EQ(w.done, 1u);
   EXPECT_EQ(w.err, 0u);
   // Once the completion has run there is no combine left to continue or to cancel, and both calls
   // say so.
   EXPECT_EQ(Code(DiskLib_CombineNextChunk(w.h)), (uint32_t)DISKLIBERR_INVAL);
   EXPECT_EQ(Code(DiskLib_CombineCancel(w.h)), (uint32_t)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_Close(w.h), 0u);
   DiskLib_GetOptions()->combineSize = 1280;
   EXPECT_TRUE(ReadChain("base.tqdk", 4096) == before);
}

// The first combine gives the base the leaf's content ID. The second then finds them equal, and
// the leaf's descriptor must stay the same byte for byte.
TEST_F(ChainCombineTest, WhenTheDestinationHasTheTopsCIDNoCIDIsTouched)
{
   std::string before = MakeTwo();
   DiskHandle h = OpenJoined({"leaf.tqdk", "base.tqdk"});
   EXPECT_EQ(DiskLib_Combine(h, 0, 2, nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   std::string base = Desc("base.tqdk"), leaf = Desc("leaf.tqdk");
   h = OpenJoined({"leaf.tqdk", "base.tqdk"});
   EXPECT_EQ(DiskLib_Combine(h, 0, 2, nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(Value(Desc("base.tqdk"), "CID"), Value(base, "CID"));
   EXPECT_EQ(Desc("leaf.tqdk"), leaf);
}

TEST_F(ChainCombineTest, SpaceEstimatesAndFixDescriptor)
{
   MakeTwo();
   DiskHandle h = OpenJoined({"leaf.tqdk", "base.tqdk"});
   uint64_t all = 0, two = 0;
   // A count of 0 means the whole chain, which has two links here, so both calls must agree.
   EXPECT_EQ(DiskLib_SpaceNeededForCombine(h, 0, 0, false, nullptr, nullptr, &all), 0u);
   EXPECT_EQ(DiskLib_SpaceNeededForCombine(h, 0, 2, false, nullptr, nullptr, &two), 0u);
   EXPECT_EQ(all, two);
   // The rough estimate may be too high but must at least cover the 1024 sectors of data written
   // to the leaf.
   EXPECT_GE(all, 1024u * 512);
   /* Precise: the reserve and the leaf's chunks the base lacks (grains 8-11). */
   uint64_t exact = 0;
   EXPECT_EQ(DiskLib_SpaceNeededForCombine(h, 0, 2, true, nullptr, nullptr, &exact), 0u);
   // The leaf holds grains 4 to 11 and 24; the base already has 0 to 7, 23 and 24, so four grains
   // of 128 sectors are new. With the reserve of 8192 sectors that makes 4194304 + 262144 =
   // 4456448 bytes.
   EXPECT_EQ(exact, 8192u * 512 + 4u * 128 * 512);
   /* Short of space: NOSPACE with the need in 64 KiB units; nothing combined. */
   DiskLibSizeTestSetFreeSpaceHook([](const char *) -> uint64_t { return 4096; });
   // The whole error is compared, not just its code: 4456448 bytes are 68 units of 64 KiB, rounded
   // up.
   EXPECT_EQ(DiskLib_IsCombinePossible(h, 0, 2, nullptr, nullptr),
             DiskLib_MakeError(DISKLIBERR_NOSPACE, (exact + 65535) / 65536));
   EXPECT_EQ(Code(DiskLib_Combine(h, 0, 2, nullptr, nullptr)), (uint32_t)DISKLIBERR_NOSPACE);
   /* Free space that cannot be read is a file error, never a yes. */
   DiskLibSizeTestSetFreeSpaceHook([](const char *) -> uint64_t { return ~0ull; });
   const DiskLibError unread = DiskLib_MakeError(DISKLIBERR_FILEIO, FILEIO_GENERIC);
   // Guards the next comparison, which would prove nothing if the expected error happened to equal
   // success.
   EXPECT_NE(unread, 0u);
   EXPECT_EQ(DiskLib_IsCombinePossible(h, 0, 2, nullptr, nullptr), unread);
   EXPECT_EQ(Code(DiskLib_Combine(h, 0, 2, nullptr, nullptr)), Code(unread));
   // Removes the hook, which would otherwise answer for every later space check in this process.
   DiskLibSizeTestSetFreeSpaceHook(nullptr);
   // Starting at link 1, two links would reach past the base of a two-link chain.
   EXPECT_EQ(Code(DiskLib_SpaceNeededForCombine(h, 1, 2, false, nullptr, nullptr, &all)),
             (uint32_t)DISKLIBERR_INVAL);
   EXPECT_EQ(Code(DiskLib_FixDescriptorAfterCombine(h, 0, 3)), (uint32_t)DISKLIBERR_INVAL);
   // Repairs the identity alone: no data is copied in this test, yet the base must end with the
   // leaf's content ID.
   EXPECT_EQ(DiskLib_FixDescriptorAfterCombine(h, 0, 2), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(Value(Desc("base.tqdk"), "CID"), Value(Desc("leaf.tqdk"), "CID"));
}

TEST_F(ChainCombineTest, ReparentAndPathPrefixChange)
{
   MakeTwo();
   Create("other.tqdk", 4096);
   std::string parentCID = Value(Desc("leaf.tqdk"), "parentCID");
   EXPECT_EQ(DiskLib_ReparentChild(Path("leaf.tqdk").c_str(), Path("other.tqdk").c_str(),
                                   nullptr, false),
             0u);
   EXPECT_EQ(Value(Desc("leaf.tqdk"), "parentFileNameHint"), "\"other.tqdk\"");
   // Only the hint moves. The parent's content ID is neither looked up in the new parent nor
   // rewritten.
   EXPECT_EQ(Value(Desc("leaf.tqdk"), "parentCID"), parentCID);
   // The base has no parent, so there is no reference that could be changed.
   EXPECT_EQ(Code(DiskLib_ReparentChild(Path("base.tqdk").c_str(), Path("other.tqdk").c_str(),
                                        nullptr, false)),
             (uint32_t)DISKLIBERR_INVAL);

   /* An absolute hint under an old prefix moves; none matching writes nothing. */
   EXPECT_EQ(DiskLib_ReparentChild(Path("leaf.tqdk").c_str(), Path("base.tqdk").c_str(),
                                   nullptr, false),
             0u);
   std::string text = Desc("leaf.tqdk");
   size_t at = text.find("parentFileNameHint=\"base.tqdk\"");
   ASSERT_NE(at, std::string::npos);
   text.replace(at, strlen("parentFileNameHint=\"base.tqdk\""),
                "parentFileNameHint=\"/old/prefix/base.tqdk\"");
   // The file is replaced by its edited first 64 KiB, so from here on the leaf serves only for its
   // descriptor and its data must not be read.
   filetest::WriteAll(Path("leaf.tqdk"), text);
   // The two lists go together by index. The first pair matches nothing, so the second has to be
   // reached; it turns /old/prefix/base.tqdk into the test directory's path. dir is a named string
   // because news keeps a pointer into it.
   const char *olds[] = {"/nothing/", "/old/prefix/"};
   std::string dir = Path("");
   const char *news[] = {"/x/", dir.c_str()};
   char *last = nullptr;
   std::string before = Desc("base.tqdk");
   EXPECT_EQ(DiskLib_PathPrefixChange(Path("leaf.tqdk").c_str(), nullptr, olds, news, 2, true,
                                      &last),
             0u);
   free(last);
   EXPECT_EQ(Value(Desc("leaf.tqdk"), "parentFileNameHint"), "\"" + Path("base.tqdk") + "\"");
   EXPECT_EQ(Desc("base.tqdk"), before);
   last = nullptr;
   // The failing call must give the same code whether or not the caller asks for the file's name.
   // When asked, it hands out the path it stopped at, which the caller frees.
   EXPECT_EQ(Code(DiskLib_PathPrefixChange(Path("missing.tqdk").c_str(), nullptr, olds, news, 2,
                                           true, &last)),
             Code(DiskLib_PathPrefixChange(Path("missing.tqdk").c_str(), nullptr, olds, news, 2,
                                           true, nullptr)));
   ASSERT_NE(last, nullptr);
   EXPECT_EQ(std::string(last), Path("missing.tqdk"));
   free(last);
}

TEST_F(ChainCombineTest, AllocatedChunksOfARangeOfLinks)
{
   MakeTwo();
   DiskHandle h = OpenJoined({"leaf.tqdk", "base.tqdk"});
   uint64_t n = ~0ull;
   BitVector *bits = nullptr;
   for (uint64_t bad : {0u, 96u}) {
      EXPECT_EQ(Code(DiskLib_GetAllocatedSectorChunksInRange(h, 0, 0, bad, 0, 0, nullptr, nullptr,
                                                             &n, &bits)),
                (uint32_t)DISKLIBERR_INVAL);
   }
   EXPECT_EQ(Code(DiskLib_GetAllocatedSectorChunksInRange(h, 0, 0, 128, 64, 0, nullptr, nullptr,
                                                          &n, &bits)),
             (uint32_t)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_GetAllocatedSectorChunksInRange(h, 0, 0, 128, 4096, 0, nullptr, nullptr, &n,
                                                     &bits),
             0u);
   EXPECT_EQ(n, 0u);
   EXPECT_EQ(bits, nullptr);
   /* The leaf alone: grains 4-11 (sectors 512-1535) and 24 (the zero run). */
   n = ~0ull;
   ASSERT_EQ(DiskLib_GetAllocatedSectorChunksInRange(h, 0, 1, 128, 0, 0, nullptr, nullptr, &n,
                                                     &bits),
             0u);
   ASSERT_EQ(n, 32u);
   std::string got;
   for (uint64_t i = 0; i < n; i++) {
      got += BitVector_Test(bits, i) ? '1' : '0';
   }
   // Eight ones at 4 to 11, and a one at 24 because the zero run starts at 3100 / 128 = 24. Zeros
   // that were written count as allocated, since they hide what the base holds.
   EXPECT_EQ(got, "00001111111100000000000010000000");
   BitVector_Free(bits);
   /* The whole chain in 512-sector chunks (the base's data too). */
   uint64_t chunk = 0;
   ASSERT_EQ(DiskLib_GetSectorChunkSize(h, 0, 0, &chunk), 0u);
   EXPECT_EQ(chunk, 128u);
   n = ~0ull;
   ASSERT_EQ(DiskLib_GetAllocatedSectorChunksInRange(h, 0, 0, 512, 0, 0, nullptr, nullptr, &n,
                                                     &bits),
             0u);
   got.clear();
   for (uint64_t i = 0; i < n; i++) {
      got += BitVector_Test(bits, i) ? '1' : '0';
   }
   // Eight chunks of 512 sectors: the two links together fill 0 to 1535, which is chunks 0 to 2,
   // and the base's 3000 to 3199 crosses 3072 and so sets both 5 and 6.
   EXPECT_EQ(got, "11100110");
   BitVector_Free(bits);
   // This call takes no chunk size but reports the one it used, and the number of chunks has to be
   // read from the vector itself.
   ASSERT_EQ(DiskLib_GetAllocatedChunksAll(h, 0, 1, &chunk, &bits), 0u);
   EXPECT_EQ(chunk, 128u);
   EXPECT_EQ(bits->numBits, 32u);
   BitVector_Free(bits);
   EXPECT_EQ(DiskLib_Close(h), 0u);
}

/*
 * A process combining a two-link chain is killed at random points, over
 * and over; after each kill the independent reader finds the chain reading
 * as before and the child still naming its parent (through parentCID or
 * alternateParentCID), and the library agrees.
 */
TEST_F(ChainCombineTest, KilledCombinesNeverLoseData)
{
   /* The base's unclean-shutdown byte, read from its header. */
   auto BaseMarkedUnclean = [&] {
      uint8_t mark = 0;
      int fd = open(Path("base.tqdk").c_str(), O_RDONLY);
      bool read = fd >= 0 && pread(fd, &mark, 1, 72) == 1;
      if (fd >= 0) {
         close(fd);
      }
      return read && mark != 0;
   };
   constexpr uint64_t kSectors = 64ull * 2048;
   Create("base.tqdk", kSectors);
   Write("base.tqdk", 0, 8192, 'a');
   Child("base.tqdk", "leaf.tqdk");
   // Eight regions of 1 MiB spread over the 64 MiB disk. The first (4096 to 6143) lies over base
   // data and the others over free space, so a kill can hit overwriting as well as allocating.
   for (uint64_t at = 4096; at < kSectors; at += 16384) {
      Write("leaf.tqdk", at, 2048, 'c');
   }
   std::string before = ReadChain("leaf.tqdk", kSectors);
   filetest::WriteAll(Path("before.raw"), before);
   ChainJudge judge;
   ASSERT_TRUE(judge.Start());
   /* The reader's answer on the chain under top, against the chain's first
    * sectors before any combine. */
   auto ask = [&](const std::string &top, uint64_t sectors) {
      return judge.Chain(Path(top), Path("before.raw"), sectors);
   };
   /* "fine", or the whole answer. */
   auto verdict = [](const std::string &a, uint64_t sectors, const std::string &links) {
      // An answer is fine only if it has no error, compared all the sectors asked for, found none
      // different, saw the expected parent links and lists no problems. Otherwise the whole answer
      // goes into the failure message.
      bool fine = Field(a, "error") == "(none)" && Field(a, "sectors") == std::to_string(sectors) &&
                  Field(a, "differentSectors") == "0" && Field(a, "linked") == links &&
                  Field(a, "allProblems") == "[]";
      return fine ? std::string("fine") : a.empty() ? std::string("no answer") : a;
   };
   /* The reader and the library agree on the untouched chain. */
   ASSERT_EQ(verdict(ask("leaf.tqdk", kSectors), kSectors, "[true]"), "fine");

   DiskLib_GetOptions()->chunkSectors = 1024;
   std::mt19937 rng(65);
   uint32_t killed = 0, unclean = 0;
   // The chain is not rebuilt between rounds: each combine starts from whatever the last kill
   // left, so damage would pile up and be found.
   for (int run = 0; run < 50; run++) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         close(fds[0]);
         DiskHandle leaf = nullptr, base = nullptr;
         /* A killed combine leaves the base unclean. */
         DiskLib_GetOptions()->disableSparseChecker = 1;
         DiskLibError e1 = DiskLib_Open(Path("leaf.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr,
                                        &leaf);
         DiskLibError e2 = DiskLib_Open(Path("base.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr,
                                        &base);
         if (DISKLIB_FAILED(e1) || DISKLIB_FAILED(e2) ||
             DISKLIB_FAILED(DiskLib_Attach(base, leaf))) {
            fprintf(stderr, "open: %s / %s\n", DiskLib_Err2String(e1), DiskLib_Err2String(e2));
            _exit(3);
         }
         (void)!write(fds[1], "g", 1);
         DiskLibError err = DiskLib_Combine(leaf, 0, 2, nullptr, nullptr);
         // The child leaves by _exit, so it runs no test teardown and no destructors of objects it
         // shares with the parent. Code 3 means the open or attach failed, 4 means the combine
         // failed.
         _exit(DISKLIB_FAILED(err) ? 4 : 0);
      }
      // With the parent's write end closed, the read below returns at once if the child dies
      // before sending its byte, instead of blocking for good.
      close(fds[1]);
      char go = 0;
      bool started = read(fds[0], &go, 1) == 1;
      close(fds[0]);
      if (run % 5 == 2) {
         /* Now and then the kill waits for the combine's first table change
          * (the base marked unclean), so that however slowly a loaded host
          * runs the child, some kills come after it. */
         auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         siginfo_t info{};
         while (!BaseMarkedUnclean() && std::chrono::steady_clock::now() < until &&
                waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == 0) {
            usleep(200);
         }
      } else {
         // Up to 40 ms after the links are open, from a generator with a fixed seed, so the delays
         // are the same in every test run even though the kills land at different points.
         usleep((useconds_t)(rng() % 40000));
      }
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      ASSERT_TRUE(started) << status;
      // Being killed and having finished in time are both acceptable; an exit with 3 or 4 is a
      // real failure of the library.
      ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
      killed += WIFSIGNALED(status);

      /* The reader: the whole chain now and then, its first 4 MiB (the
       * base's data and a leaf region) every time. */
      uint64_t span = run % 10 == 9 ? kSectors : 8192;
      std::string answer = ask("leaf.tqdk", span);
      ASSERT_EQ(verdict(answer, span, "[true]"), "fine") << run;
      // The list runs from the leaf to the base: this counts the kills that left the leaf clean
      // and the base in the middle of a table change.
      unclean += Field(answer, "uncleanLinks") == "[false, true]";

      /* The library, the unclean base opened without its checker: the CID
       * it reads, and now and then the whole chain. */
      DiskHandle b = nullptr;
      uint8_t saved = DiskLib_GetOptions()->disableSparseChecker;
      DiskLib_GetOptions()->disableSparseChecker = 1;
      ASSERT_EQ(DiskLib_Open(Path("base.tqdk").c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY, nullptr, &b), 0u)
         << run;
      DiskLibInfo *bi = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(b, &bi), 0u);
      char cid[16];
      // Eight hex digits with leading zeros, the form in which the descriptors hold their IDs, so
      // the texts can be compared directly.
      snprintf(cid, sizeof cid, "%08x", bi->contentId);
      DiskLib_FreeInfo(bi);
      DiskLib_Close(b);
      std::string leaf = Head("leaf.tqdk");
      // The base's ID and the leaf's reference live in two files and cannot change in one step.
      // Between the two writes the leaf names its parent by the alternate ID, so either match is
      // enough.
      EXPECT_TRUE(Value(leaf, "parentCID") == cid ||
                  Value(leaf, "ddb.alternateParentCID") == cid)
         << run;
      if (span == kSectors) {
         ASSERT_TRUE(ReadChain("leaf.tqdk", span) == before) << run;
      }
      DiskLib_GetOptions()->disableSparseChecker = saved;
   }
   // Without this the test would also pass if each child had finished before its kill.
   EXPECT_GT(killed, 0u);
   /* Some kills came after the combine's first table change. */
   EXPECT_GT(unclean, 0u);
   DiskLib_GetOptions()->disableSparseChecker = 1;
   DiskHandle h = OpenJoined({"leaf.tqdk", "base.tqdk"});
   // After all the kills one undisturbed combine must still be able to finish the work from what
   // they left.
   EXPECT_EQ(DiskLib_Combine(h, 0, 2, nullptr, nullptr), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_TRUE(ReadChain("base.tqdk", kSectors) == before);
   DiskLib_GetOptions()->disableSparseChecker = 0;
   /* Finished and closed: the base alone reads as the chain did, both
    * links are clean and the leaf names its base. */
   EXPECT_EQ(verdict(ask("base.tqdk", kSectors), kSectors, "[]"), "fine");
   std::string answer = ask("leaf.tqdk", kSectors);
   EXPECT_EQ(verdict(answer, kSectors, "[true]"), "fine");
   // Both links were closed normally this time, so the base's unclean mark must be gone as well.
   EXPECT_EQ(Field(answer, "uncleanLinks"), "[false, false]");
}

}  // namespace
