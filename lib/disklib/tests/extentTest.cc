// The extent table: flat lines, opens and I/O through a link, flat creation,
// the shared defaults, the stub tables, tokens and the block caches.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"
#include "disklib/extent/extentInterface.h"
#include "disklib/flat/flatExtent.h"
#include "disklib/gcache.h"
#include "disklib/stub/stubExtents.h"
#include "crypto/crypto.h"
#include "testsupport/testFiles.h"
#include "log/tests/logCapture.h"

// Drives the extent tables through their function slots and checks the results against the backing
// files, the composed lines and the log. ExtentTest gives its tests a temporary directory and an
// initialised library. Its Rw helper sends a request into ProcessBlock, the fake link hands the
// run back to DoRWv, and Wait is polled until the token's completion fills a Result. FlatCreate
// adds creation parameters on top of that. Plain tests run without DiskLib_Init or call it
// themselves. The assertion here stops the build when a slot is added without updating the count.
static_assert(sizeof(ExtentInterface) == (1 + EXTENT_INTERFACE_SLOTS) * sizeof(void *),
              "a name and 43 slots");

namespace {

size_t CountLines(const logtest::Capture &cap, const std::string &text)
{
   size_t n = 0;
   for (const std::string &t : cap.Texts()) {
      // A text that holds the phrase twice still counts once, because the comparison adds 0 or 1.
      n += t.find(text) != std::string::npos;
   }
   return n;
}

// Captures log lines for one scope. The old module level is saved on entry and put back on exit,
// so a raised level does not leak into the next test.
struct Logged {
   logtest::Capture cap{"cap", LOG_OUTPUT_KIND_3, 20};
   int32_t oldLevel;
   Logged()
   {
      // Pending lines go before the output is added, so that the capture counts only what is
      // logged inside this scope.
      Log_DiscardPending();
      oldLevel = Log_SetModuleLevel(LOG_MODULE_DISKLIB, 20);
      EXPECT_TRUE(Log_AddOutput(&cap.base));
   }
   ~Logged() { Log_SetModuleLevel(LOG_MODULE_DISKLIB, oldLevel); }
};

// What a completion leaves behind. calls is kept beside done so that a completion that fires twice
// is noticed.
struct Result {
   bool done = false;
   int calls = 0;
   DiskLibError error = 0;
};

void StoreResult(void *data, DiskLibError err)
{
   // data is the token's clientData, so the Result it points to must outlive the request.
   Result *r = static_cast<Result *>(data);
   r->done = true;
   r->calls++;
   r->error = err;
}

// A link that answers slot 3 by handing the run back to the extent.
DiskLibError HandRunBack(void *, void *, DiskExtent *extent, IOVector *run,
                         DiskLibAsyncToken *token, ExtentDisposition disposition, void *,
                         uint32_t)
{
   EXPECT_EQ(disposition, EXTENT_DISPOSITION_PRESENT);
   // The same token goes on to DoRWv, so the completion that Rw waits for is fired by the extent's
   // own I/O and not by the link.
   return extent->iface->DoRWv(extent, nullptr, run, token);
}

// The handler's position matters: counting the name as 0, it sits at index 3, and the two slots
// before it stay null.
const ExtentLinkTableHead kLinkTable = {"link", nullptr, nullptr, HandRunBack};
// ProcessBlock receives the link as an untyped pointer and can find the table only by position, so
// the table pointer must stay the first member.
struct FakeLink {
   const ExtentLinkTableHead *table = &kLinkTable;
};

class ExtentTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      // The directory comes first and the library second; TearDown undoes them in reverse, so the
      // library is shut down while the directory still exists.
      filetest::TempDirTest::SetUp();
      ASSERT_TRUE(DiskLib_Init());
   }
   void TearDown() override
   {
      DiskLib_Exit();
      filetest::TempDirTest::TearDown();
   }

   // Fills the open parameters from zero. The type is flat even when Open is used with a zero or
   // stub table, so those tables are picked by the table argument and not by this field.
   ExtentOpenParams Params(uint64_t sectors, uint32_t flags = 0)
   {
      ExtentOpenParams p = {};
      p.openFlags = flags;
      p.access = EXTENT_ACCESS_RW;
      p.sectors = sectors;
      p.extentType = EXTENT_TYPE_FLAT;
      return p;
   }

   // Opens line with names taken relative to dir_ and with no cipher. A test that needs a cipher,
   // or a line buffer the table may write to, calls the table's Open directly.
   DiskLibError Open(const ExtentInterface &table, const std::string &line, uint64_t sectors,
                     uint32_t flags, DiskExtent **e)
   {
      ExtentOpenParams p = Params(sectors, flags);
      return table.Open(&p, line.c_str(), dir_.c_str(), sizeof(ExtentListNode), nullptr, e);
   }

   // One request of count sectors at sector start through ProcessBlock.
   DiskLibError Rw(DiskExtent *e, bool read, uint64_t start, uint64_t count, void *buffer)
   {
      IOVector *v = IOV_Allocate(1);
      v->startSector = start;
      v->numSectors = count;
      // The sector count, the byte count and the single entry's length must describe the same
      // transfer; 4 sectors give 2048 bytes in each.
      v->numBytes = count * 512;
      v->read = read;
      v->entries[0].iov_base = buffer;
      v->entries[0].iov_len = count * 512;
      Result r;
      DiskLibAsyncToken token = {};
      // The completion fires once the reported bytes add up to this figure, so it has to equal the
      // size of the whole run.
      token.bytesRemaining = count * 512;
      token.completion = StoreResult;
      token.clientData = &r;
      FakeLink link;
      DiskLibError err = e->iface->ProcessBlock(e, &link, nullptr, v, &token, nullptr, 0);
      // The return value only says that the request was accepted. The real outcome arrives through
      // the token and is returned from r.error.
      EXPECT_EQ(err, DISKLIBERR_ASYNC);
      // The Result, token and link live on this stack frame, so the completion must run before the
      // return. The bound turns a lost completion into a failed test instead of a hang.
      for (int i = 0; i < 1000 && !r.done; i++) {
         e->iface->Wait(e);
      }
      EXPECT_TRUE(r.done);
      EXPECT_EQ(r.calls, 1);
      return r.error;
   }
};

/* ---- flat lines ---- */

TEST(FlatLines, ParsedAsWritten)
{
   // The last double quote ends the name, so the inner quote of the second case belongs to it.
   // Digits are read up to the first other character, so 12abc gives 12. An unquoted name is
   // unescaped: in a|0ab.img the two digits 0a become a newline and the b after them is plain
   // text.
   const struct {
      const char *line;
      DiskLibError err;
      const char *name;
      uint64_t offset;
      const char *reason;
   } cases[] = {
      {"\"disk-flat.img\" 0", 0, "disk-flat.img", 0, nullptr},
      {"\"a\"b.img\" 7", 0, "a\"b.img", 7, nullptr},
      {"\"disk.img\"", DISKLIBERR_INVALIDDISK, nullptr, 0, "Missing offset"},
      {"\"disk.img\" 12abc", 0, "disk.img", 12, nullptr},
      {"\"disk.img\" x1", DISKLIBERR_INVALIDDISK, nullptr, 0, "Invalid offset"},
      {"\"disk.img 0", DISKLIBERR_INVALIDDISK, nullptr, 0,
       "Missing double-quote after file path"},
      {"\"\" 0", DISKLIBERR_INVALIDDISK, nullptr, 0, "Missing file path"},
      {"\"disk.img\" 0 partitionUUID", DISKLIBERR_INVALIDDISK, nullptr, 0,
       "Missing partition UUID"},
      {"a|0ab.img 3", 0, "a\nb.img", 3, nullptr},
   };
   for (const auto &c : cases) {
      FlatExtentLine l;
      EXPECT_EQ(FlatExtentParseExtentLine(c.line, &l), c.err) << c.line;
      if (c.err == 0) {
         EXPECT_STREQ(l.fileName, c.name) << c.line;
         EXPECT_EQ(l.offset, c.offset) << c.line;
      } else {
         EXPECT_STREQ(l.reason, c.reason) << c.line;
      }
      // The line is freed after a failed parse too. l starts uninitialised, so the parser has to
      // leave it fit to free on every path.
      FlatExtentFreeLine(&l);
   }
}

TEST_F(ExtentTest, APartitionUUIDStaysUnresolvedWhenAsked)
{
   filetest::WriteAll(Path("p.img"), std::string(4096, 'p'));
   DiskExtent *e = nullptr;
   const std::string line = "\"p.img\" 0 partitionUUID 1234-abcd";
   // 4096 bytes are exactly the 8 sectors asked for, so size plays no part here. The flag alone
   // decides: the same line fails below once it is left out.
   EXPECT_EQ(Open(FlatExtentInterface, line, 8, EXTENT_OPEN_KEEP_PARTITION_UUID, &e), 0u);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(FlatExtentInterface.Close(e), 0u);
   EXPECT_NE(Open(FlatExtentInterface, line, 8, 0, &e), 0u);
}

TEST_F(ExtentTest, ANameWithANewlineIsWrittenEscapedAndReadBack)
{
   const std::string name = "new\nline.img";
   filetest::WriteAll(Path(name), std::string(1024, 'n'));
   DiskExtent *e = nullptr;
   // The name goes in quoted with a raw newline and comes back unquoted with the newline as |0a,
   // which keeps the descriptor entry on one line.
   ASSERT_EQ(Open(FlatExtentInterface, "\"" + name + "\" 0", 2, 0, &e), 0u);
   char *line = nullptr;
   ASSERT_EQ(FlatExtentInterface.ComposeExtentLine(e, dir_.c_str(), &line), 0u);
   EXPECT_STREQ(line, "FLAT new|0aline.img 0\n");
   FlatExtentLine l;
   // The parser takes only what follows the type word, so the five characters of FLAT and its
   // space are skipped. The newline at the end of the line does no harm after the offset.
   ASSERT_EQ(FlatExtentParseExtentLine(line + 5, &l), 0u);
   EXPECT_EQ(std::string(l.fileName), name);
   FlatExtentFreeLine(&l);
   free(line);
   EXPECT_EQ(FlatExtentInterface.Close(e), 0u);
}

TEST_F(ExtentTest, TheLineHoldsTheBaseNameOnlyInsideTheDescriptorDirectory)
{
   filetest::WriteAll(Path("base.img"), std::string(1024, 'b'));
   DiskExtent *e = nullptr;
   // Offset 5 is byte 2560, past the end of this 1024-byte file, so the open needs the filler
   // flag. The offset must still be written back unchanged.
   ASSERT_EQ(Open(FlatExtentInterface, "\"base.img\" 5", 0, EXTENT_OPEN_FILLER_ON_FAILURE, &e),
             0u);
   char *line = nullptr;
   ASSERT_EQ(FlatExtentInterface.ComposeExtentLine(e, dir_.c_str(), &line), 0u);
   EXPECT_STREQ(line, "FLAT \"base.img\" 5\n");
   free(line);
   // For a descriptor kept elsewhere the base name would point to the wrong file, so the full path
   // is written.
   ASSERT_EQ(FlatExtentInterface.ComposeExtentLine(e, "/elsewhere", &line), 0u);
   EXPECT_EQ(std::string(line), "FLAT \"" + Path("base.img") + "\" 5\n");
   free(line);
   // The arguments carry neither the type word nor the closing newline of the full line.
   char *args = FlatExtentInterface.ComposeExtentArgs(e);
   EXPECT_STREQ(args, "\"base.img\" 5");
   free(args);
   EXPECT_EQ(FlatExtentInterface.Close(e), 0u);
}

/* ---- open and I/O ---- */

TEST_F(ExtentTest, TheFileMustHoldTheExtentUnlessAFillerIsAllowed)
{
   filetest::WriteAll(Path("small.img"), std::string(4096, 's'));
   filetest::WriteAll(Path("empty.img"), "");
   DiskExtent *e = nullptr;
   // The file holds 8 sectors and 16 are asked for.
   EXPECT_EQ(Open(FlatExtentInterface, "\"small.img\" 0", 16, 0, &e),
             (DiskLibError)DISKLIBERR_INVALIDDISK);
   ASSERT_EQ(Open(FlatExtentInterface, "\"small.img\" 0", 16, EXTENT_OPEN_FILLER_ON_FAILURE, &e),
             0u);
   EXPECT_EQ(FlatExtentInterface.Close(e), 0u);
   // An empty file is exempt from the size check, even for 2^30 sectors.
   ASSERT_EQ(Open(FlatExtentInterface, "\"empty.img\" 0", 1u << 30, 0, &e), 0u);
   EXPECT_EQ(FlatExtentInterface.Close(e), 0u);
   // An offset whose bytes pass 64 bits is no size to compare.
   EXPECT_EQ(Open(FlatExtentInterface, "\"small.img\" 36028797018963968", 8, 0, &e),
             (DiskLibError)DISKLIBERR_INVALIDDISK);
   // This offset alone still fits: it is 2^64 - 512 bytes. Adding the 8 sectors would wrap the end
   // to 3584, which is below the file's 4096 bytes and would pass a plain comparison. The offset
   // above is 2^55 sectors, so its own byte count already wraps to 0.
   EXPECT_EQ(Open(FlatExtentInterface, "\"small.img\" 36028797018963967", 8, 0, &e),
             (DiskLibError)DISKLIBERR_INVALIDDISK);
}

TEST_F(ExtentTest, IOThroughTheTableLandsAtTheOffset)
{
   std::string data(64 * 512, '\0');
   for (size_t i = 0; i < data.size(); i++) {
      // i * 7 repeats every 256 bytes and would make all sectors equal. Adding the sector number
      // shifts each one, so a read from the wrong sector shows up.
      data[i] = static_cast<char>(i * 7 + i / 512);
   }
   filetest::WriteAll(Path("io.img"), data);
   DiskExtent *e = nullptr;
   ASSERT_EQ(Open(FlatExtentInterface, "\"io.img\" 8", 56, 0, &e), 0u);
   std::vector<char> got(4 * 512);
   // Sector 3 of the extent is sector 11 of the file, since the line starts the extent at sector
   // 8.
   EXPECT_EQ(Rw(e, true, 3, 4, got.data()), 0u);
   EXPECT_EQ(memcmp(got.data(), data.data() + (8 + 3) * 512, got.size()), 0);

   std::vector<char> put(2 * 512, 'W');
   EXPECT_EQ(Rw(e, false, 10, 2, put.data()), 0u);
   EXPECT_EQ(FlatExtentInterface.SyncData(e), 0u);
   // The file is read through a separate descriptor, so the check does not depend on the extent's
   // own offset handling. Extent sector 10 is file sector 18, byte 9216.
   int fd = open(Path("io.img").c_str(), O_RDONLY);
   ASSERT_GE(fd, 0);
   std::vector<char> check(put.size());
   ASSERT_EQ(pread(fd, check.data(), check.size(), (8 + 10) * 512), (ssize_t)check.size());
   close(fd);
   EXPECT_EQ(check, put);

   ExtentSizeInfo size = {};
   EXPECT_EQ(FlatExtentInterface.GetSize(e, 0, &size), 0u);
   // The size covers the extent only: 56 sectors, without the 8 that precede it in the file.
   EXPECT_EQ(size.logicalBytes, 56u * 512);
   EXPECT_EQ(size.uniqueBytes, 56u * 512);
   ExtentInfo *info = nullptr;
   ASSERT_EQ(FlatExtentInterface.GetInfo(e, &info), 0u);
   EXPECT_EQ(info->type, EXTENT_TYPE_FLAT);
   EXPECT_EQ(info->sectors, 56u);
   Extent_FreeInfo(info);
   EXPECT_EQ(FlatExtentInterface.Close(e), 0u);
}

TEST_F(ExtentTest, AnEncryptedFlatExtentStoresCipherText)
{
   filetest::WriteAll(Path("enc.img"), std::string(8 * 512, 'e'));
   CryptoSector *cipher = nullptr;
   ASSERT_EQ(CryptoSector_Generate(&cipher), 0);
   ExtentOpenParams p = Params(8);
   DiskExtent *e = nullptr;
   ASSERT_EQ(FlatExtentInterface.Open(&p, "\"enc.img\" 0", dir_.c_str(), 0, cipher, &e), 0u);
   std::vector<char> put(2 * 512, 'q');
   EXPECT_EQ(Rw(e, false, 2, 2, put.data()), 0u);
   std::vector<char> got(2 * 512, '\0');
   EXPECT_EQ(Rw(e, true, 2, 2, got.data()), 0u);
   EXPECT_EQ(got, put);
   EXPECT_EQ(FlatExtentInterface.Close(e), 0u);
   // On disk: the cipher text of the disk's sectors 2 and 3.
   std::string file = filetest::ReadAll(Path("enc.img"));
   std::string expect(put.begin(), put.end());
   for (uint64_t s = 2; s < 4; s++) {
      // The sector number goes into the cipher, so equal plain text in sectors 2 and 3 is
      // encrypted separately for each. Passing &put[0] both times works because every byte of put
      // is the same.
      CryptoSector_Crypt(1, cipher, s, reinterpret_cast<const uint8_t *>(&put[0]),
                         reinterpret_cast<uint8_t *>(&expect[(s - 2) * 512]));
   }
   EXPECT_EQ(file.substr(1024, 1024), expect);
   // The sectors before the write keep their plain bytes: opening with a cipher does not convert
   // what the file already holds.
   EXPECT_EQ(file.substr(0, 1024), std::string(1024, 'e'));
   // The test uses the cipher after the extent is closed and then releases it, so Close must leave
   // the caller's hold on it intact.
   CryptoSector_Release(cipher);
}

TEST_F(ExtentTest, ASizeOfZeroIsTakenFromTheFile)
{
   filetest::WriteAll(Path("sz.img"), std::string(20 * 512, 'z'));
   DiskExtent *e = nullptr;
   ASSERT_EQ(Open(FlatExtentInterface, "\"sz.img\" 0", 0, 0, &e), 0u);
   // 20 * 512 bytes at offset 0 give 20 sectors.
   EXPECT_EQ(e->params.sectors, 20u);
   EXPECT_EQ(FlatExtentInterface.Close(e), 0u);
}

/* ---- flat create ---- */

bool Stop(void *, uint64_t, uint64_t)
{
   // False asks the running operation to cancel.
   return false;
}

class FlatCreate : public ExtentTest {
protected:
   ExtentCreateParam Param(const std::string &name, int32_t alloc)
   {
      ExtentCreateParam p = {};
      // fileName points into name_, so the string must be a member that outlives this call. A
      // second Param call changes name_, so finish with the first parameter block before making
      // another.
      name_ = Path(name);
      p.fileName = const_cast<char *>(name_.c_str());
      p.length = 256;
      p.createBackingObject = true;
      p.allocateType = alloc;
      p.extentType = EXTENT_TYPE_FLAT;
      return p;
   }
   std::string name_;
};

TEST_F(FlatCreate, ZeroPreallocationWritesEveryByte)
{
   ExtentCreateParam p = Param("full.img", EXTENT_ALLOC_ZERO_PRE_ALLOCATE);
   ASSERT_EQ(FlatExtentInterface.Create(&p, nullptr, 0, nullptr, 0), 0u);
   struct stat st;
   ASSERT_EQ(stat(name_.c_str(), &st), 0);
   EXPECT_EQ(st.st_size, 256 * 512);
   // st_size alone would also be right for a sparse file; the block count shows that all 131072
   // bytes are really allocated.
   EXPECT_GE((uint64_t)st.st_blocks * 512, 256u * 512);
   EXPECT_EQ(filetest::ReadAll(name_), std::string(256 * 512, '\0'));
   EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FlatCreate, OnDemandWritesOnlyTheLastSector)
{
   ExtentCreateParam p = Param("thin.img", EXTENT_ALLOC_ON_DEMAND);
   p.length = 8192;
   ASSERT_EQ(FlatExtentInterface.Create(&p, nullptr, 0, nullptr, 0), 0u);
   struct stat st;
   ASSERT_EQ(stat(name_.c_str(), &st), 0);
   EXPECT_EQ(st.st_size, 8192 * 512);
   // The file is 4 MiB long, yet at most 64 KiB may be allocated. The margin leaves room for file
   // systems with large blocks.
   EXPECT_LE((uint64_t)st.st_blocks * 512, 64u * 1024);
}

// Creating over an existing file may extend it but not overwrite it. The file has 16 sectors:
// offset 4 with length 8 ends at 12 and adds nothing, length 20 adds 4 sectors of zeros, and
// length 24 adds 8, even in the scrubbed mode.
TEST_F(FlatCreate, AnExistingFileKeepsItsBytes)
{
   struct Case {
      const char *what;
      int32_t alloc;
      uint64_t offset;
      uint64_t length;
      size_t zerosAfter;  // sectors of zeros the create adds
   } cases[] = {
      {"on demand inside the file", EXTENT_ALLOC_ON_DEMAND, 4, 8, 0},
      {"on demand at offset 0", EXTENT_ALLOC_ON_DEMAND, 0, 16, 0},
      {"on demand past the end", EXTENT_ALLOC_ON_DEMAND, 0, 20, 4},
      {"scrubbed at offset 0", EXTENT_ALLOC_DUNFS_SCRUBBED, 0, 24, 8},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ExtentCreateParam p = Param("have.img", c.alloc);
      const std::string data(16 * 512, 'x');
      // Written afresh for each case, because an earlier case may have lengthened it. Param must
      // run first, as it sets name_.
      filetest::WriteAll(name_, data);
      p.createBackingObject = false;
      p.backingFileOffset = c.offset;
      p.length = c.length;
      ASSERT_EQ(FlatExtentInterface.Create(&p, nullptr, 0, nullptr, 0), 0u);
      EXPECT_EQ(filetest::ReadAll(name_), data + std::string(c.zerosAfter * 512, '\0'));
   }
}

TEST_F(FlatCreate, AStoppedProgressLeavesNoFile)
{
   ExtentCreateParam p = Param("stop.img", EXTENT_ALLOC_ZERO_PRE_ALLOCATE);
   DiskLibProgressRecord progress = {};
   progress.max = 256;
   progress.step = 1;
   // The callback refuses at its first call, so the create stops part way and has to remove the
   // file it had begun.
   progress.callback = Stop;
   EXPECT_EQ(FlatExtentInterface.Create(&p, nullptr, 0, &progress, 0),
             (DiskLibError)DISKLIBERR_CANCELLED);
   EXPECT_FALSE(filetest::Exists(name_));
}

TEST_F(FlatCreate, ZeroPreallocationOfAFileThatIsNotCreatedIsRefused)
{
   ExtentCreateParam p = Param("x.img", EXTENT_ALLOC_ZERO_PRE_ALLOCATE);
   p.createBackingObject = false;
   EXPECT_EQ(FlatExtentInterface.IsCreateParamValid(&p), (DiskLibError)DISKLIBERR_INVAL);
   // Only the allocation type changes, which shows that the refusal came from the pair of settings
   // and not from either one alone.
   p.allocateType = EXTENT_ALLOC_ON_DEMAND;
   EXPECT_EQ(FlatExtentInterface.IsCreateParamValid(&p), 0u);
}

TEST_F(FlatCreate, SpaceIsCountedPerFileSystem)
{
   DiskLibFSSpace *space = nullptr;
   bool fits = false;
   ExtentCreateParam full = Param("a.img", EXTENT_ALLOC_ZERO_PRE_ALLOCATE);
   ASSERT_EQ(FlatExtentInterface.GetCreateSpace(&full, &space, &fits), 0u);
   EXPECT_TRUE(fits);
   ExtentCreateParam thin = Param("b.img", EXTENT_ALLOC_ON_DEMAND);
   // The list from the first call is passed in again. Both files are on one file system, so their
   // needs add up in a single node: 256 sectors for the preallocated file and 1 for the thin one.
   ASSERT_EQ(FlatExtentInterface.GetCreateSpace(&thin, &space, &fits), 0u);
   ASSERT_NE(space, nullptr);
   EXPECT_EQ(space->next, nullptr);
   EXPECT_EQ(space->sectors, 256u + 1);
   DiskLibSpaceFreeFSList(space);
   EXPECT_TRUE(DiskLib_IsSizeSupported(Path("c.img").c_str(), 1 << 20, true));
}

/* ---- defaults and stubs ---- */

TEST_F(ExtentTest, TheDefaultsOfAFlatExtent)
{
   filetest::WriteAll(Path("d.img"), std::string(1000 * 512, 'd'));
   DiskExtent *e = nullptr;
   ASSERT_EQ(Open(FlatExtentInterface, "\"d.img\" 0", 1000, 0, &e), 0u);

   Result r;
   DiskLibAsyncToken token = {};
   token.bytesRemaining = 1000 * 512;
   token.completion = StoreResult;
   token.clientData = &r;
   EXPECT_EQ(FlatExtentInterface.Defragment(e, &token, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_ASYNC);
   // No Wait is needed: the default reports the whole length before it returns, although the
   // return value is still the asynchronous one.
   EXPECT_TRUE(r.done);
   EXPECT_EQ(r.error, 0u);

   Result c;
   DiskLibAsyncToken cancel = {};
   cancel.completion = StoreResult;
   cancel.clientData = &c;
   // This token has no bytes outstanding, yet its completion must still run, or a caller waiting
   // on the cancel would never go on.
   EXPECT_EQ(FlatExtentInterface.ShrinkCancel(e, &cancel), (DiskLibError)DISKLIBERR_ASYNC);
   EXPECT_TRUE(c.done);
   EXPECT_EQ(c.error, 0u);

   EXPECT_EQ(FlatExtentInterface.InvalidateSectorChunks(e, 128, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(FlatExtentInterface.Unmap(e, 0, 128), (DiskLibError)DISKLIBERR_NOTSUPPORTED);

   BitVector *bits = BitVector_Alloc(16);
   EXPECT_EQ(FlatExtentInterface.GetAllocatedSectorChunks(e, 128, 0, 1000, 0, 0, bits), 0u);
   for (uint64_t i = 0; i < 16; i++) {
      // 1000 sectors in chunks of 128 make 7 full chunks and one of 104 sectors. The partial chunk
      // counts as allocated, so bits 0 to 7 are set and 8 to 15 stay clear.
      EXPECT_EQ(BitVector_Test(bits, i), i < 8) << i;
   }
   BitVector_Free(bits);

   unsigned char attrs[EXTENT_ATTRIBUTES_SIZE];
   // Filled with ones so that the zeros checked below can only come from the call.
   memset(attrs, 0xff, sizeof attrs);
   EXPECT_EQ(FlatExtentInterface.GetAttributes(e, attrs), 0u);
   EXPECT_EQ(std::string((char *)attrs, sizeof attrs), std::string(sizeof attrs, '\0'));
   EXPECT_EQ(FlatExtentInterface.Close(e), 0u);
}

TEST_F(ExtentTest, AZeroExtentReadsZerosAndDropsWrites)
{
   DiskExtent *e = nullptr;
   // No backing.img exists in the directory. The name is merely kept for GetInfo, and the composed
   // line drops it.
   ASSERT_EQ(Open(ZeroExtentInterface, "\"backing.img\"", 100, 0, &e), 0u);
   std::vector<char> buf(4 * 512, 'x');
   // The write goes first with a buffer of x, so a stored write or an untouched buffer would both
   // show in the read that follows.
   EXPECT_EQ(Rw(e, false, 0, 4, buf.data()), 0u);
   EXPECT_EQ(Rw(e, true, 0, 4, buf.data()), 0u);
   EXPECT_EQ(buf, std::vector<char>(4 * 512, '\0'));
   char *line = nullptr;
   ASSERT_EQ(ZeroExtentInterface.ComposeExtentLine(e, nullptr, &line), 0u);
   EXPECT_STREQ(line, "ZERO\n");
   free(line);
   ExtentInfo *info = nullptr;
   ASSERT_EQ(ZeroExtentInterface.GetInfo(e, &info), 0u);
   EXPECT_STREQ(info->fileName, "backing.img");
   EXPECT_EQ(info->type, EXTENT_TYPE_ZERO);
   Extent_FreeInfo(info);
   // This slot is empty, so code that works on any table must test it before calling.
   EXPECT_EQ(ZeroExtentInterface.GetSize, nullptr);
   EXPECT_EQ(ZeroExtentInterface.Close(e), 0u);
}

TEST(ExtentTables, ASlotATableLeavesOutTakesItsDefaultByName)
{
   // Only the name is given. Slots with a default in the struct take it, and the rest are null.
   static const ExtentInterface bare = {.name = "bare"};
   EXPECT_EQ(bare.Open, nullptr);
   EXPECT_EQ(bare.GetInfo, nullptr);
   EXPECT_EQ(bare.Progress, nullptr);
   EXPECT_EQ(bare.Check, ExtentDefault_Check);
   EXPECT_EQ(bare.Unmap, ExtentDefault_Unmap);
   EXPECT_EQ(bare.GetAttributes, ExtentDefault_GetAttributes);
   // A table that fills a slot with its own code keeps it; one that must
   // leave a defaulted slot empty says so.
   EXPECT_NE(FlatExtentInterface.GetSize, ExtentDefault_GetSize);
   EXPECT_EQ(FlatExtentInterface.GetFragmentation, ExtentDefault_GetFragmentation);
   EXPECT_EQ(ThirdPartyExtentInterface.GetSpaceUsed, nullptr);
}

TEST_F(ExtentTest, DunfsStubsRefuseAndLogOnce)
{
   const ExtentInterface *tables[] = {
      &DunfsLegacyExtentInterface,       &DunfsSparseExtentInterface,
      &DunfsRDMExtentInterface,          &DunfsRawExtentInterface,
      &DunfsLegacySparseExtentInterface, &DunfsLegacyRDMExtentInterface,
      &SeSparseExtentInterface,          &KovasSparseExtentInterface,
   };
   for (const ExtentInterface *t : tables) {
      // A new capture for each table keeps the count at one line per open.
      Logged log;
      DiskExtent *e = nullptr;
      EXPECT_EQ(Open(*t, "\"x.img\"", 8, 0, &e), (DiskLibError)DISKLIBERR_NOTSUPPORTED)
         << t->name;
      // A refused open leaves the caller's pointer as it was.
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(CountLines(log.cap, "DunfsExtentOpen: Dunfs not supported on this product.\n"),
                1u);
      // The refusal does not depend on the parameters, so null is accepted here.
      EXPECT_EQ(t->IsCreateParamValid(nullptr), (DiskLibError)DISKLIBERR_NOTSUPPORTED);
      EXPECT_EQ(t->Close, nullptr);
      EXPECT_EQ(t->Unmap, nullptr);
   }
   EXPECT_FALSE(DiskLibDunfsIsNativeName("x.tqdk"));
}

TEST_F(ExtentTest, ThirdPartyOpensFailAndTheirPasswordIsWiped)
{
   DiskExtent *e = nullptr;
   // Without the read-only flag the open fails on write access before anything else is reported;
   // the read-only open below gets a different code.
   EXPECT_EQ(Open(ThirdPartyExtentInterface, "\"image.v2i\"", 8, 0, &e),
             DiskLib_MakeError(DISKLIBERR_THIRDPARTY, THIRDPARTY_NO_WRITE));
   // A writable array, because Open clears the password in place. The quoted name and the newline
   // take 12 characters, and the 6 after them must become zeros while the name stays.
   char line[] = "\"image.v2i\"\nsecret";
   ExtentOpenParams p = Params(8, EXTENT_OPEN_RDONLY);
   EXPECT_EQ(ThirdPartyExtentInterface.Open(&p, line, dir_.c_str(), 0, nullptr, &e),
             DiskLib_MakeError(DISKLIBERR_THIRDPARTY, THIRDPARTY_NOT_IMPLEMENTED));
   EXPECT_EQ(std::string(line + 12, 6), std::string(6, '\0'));
   EXPECT_EQ(std::string(line, 12), "\"image.v2i\"\n");
}

TEST_F(ExtentTest, TheDunfsTableWritesItsLines)
{
   ExtentCreateParam p = {};
   std::string name = Path("d.img");
   p.fileName = const_cast<char *>(name.c_str());
   p.extentType = EXTENT_TYPE_DUNFS;
   p.backingFileOffset = 4;
   char *line = nullptr;
   // This table's first argument is the creation parameters, not an open extent as in the flat
   // table. Its Open slot is empty, so it has no extent to pass.
   ASSERT_EQ(DunfsExtentInterface.ComposeExtentLine(&p, dir_.c_str(), &line), 0u);
   EXPECT_STREQ(line, "DUNFS \"d.img\"\n");
   free(line);
   p.extentType = EXTENT_TYPE_FLAT;
   ASSERT_EQ(DunfsExtentInterface.ComposeExtentLine(&p, dir_.c_str(), &line), 0u);
   // The same parameters with the flat type now include the offset 4, which the DUNFS line leaves
   // out.
   EXPECT_STREQ(line, "FLAT \"d.img\" 4\n");
   free(line);
   EXPECT_EQ(DunfsExtentInterface.Open, nullptr);
}

/* ---- tokens ---- */

TEST(DiskLibAsync, TheLastFailingReportWins)
{
   Result r;
   DiskLibAsyncToken token = {};
   // Three reports of one byte each finish the token. The final success does not clear the stored
   // error, and the second failure replaces the first.
   token.bytesRemaining = 3;
   token.completion = StoreResult;
   token.clientData = &r;
   DiskLibAsyncTokenDone(&token, 1, DISKLIBERR_NOSPACE);
   DiskLibAsyncTokenDone(&token, 1, DISKLIBERR_FILEIO);
   EXPECT_FALSE(r.done);
   DiskLibAsyncTokenDone(&token, 1, DISKLIBERR_SUCCESS);
   EXPECT_TRUE(r.done);
   EXPECT_EQ(r.calls, 1);
   EXPECT_EQ(r.error, (DiskLibError)DISKLIBERR_FILEIO);
}

TEST(DiskLibAsync, TheFirstSubTokenIsTheEmbeddedOne)
{
   Result r;
   DiskLibAsyncToken token = {};
   token.bytesRemaining = 300;
   token.completion = StoreResult;
   token.clientData = &r;
   // The first sub token sits inside the parent, and later ones get storage of their own while it
   // is taken. 100 and 200 together cover the parent's 300 bytes, so only the second completion
   // finishes it.
   DiskLibAsyncSubToken *a = DiskLibAsyncTokenNew(&token, 100);
   DiskLibAsyncSubToken *b = DiskLibAsyncTokenNew(&token, 200);
   EXPECT_EQ((void *)a, (void *)&token.embeddedValue);
   EXPECT_EQ(token.embeddedOwner, &token);
   EXPECT_NE(a, b);
   EXPECT_EQ(b->parent, &token);
   DiskLibAsyncTokenComplete(a, 0, 0, OBJLIB_SUCCESS);
   // Completing the embedded sub token frees its place in the parent.
   EXPECT_EQ(token.embeddedOwner, nullptr);
   EXPECT_FALSE(r.done);
   DiskLibAsyncTokenComplete(b, 0, 0, OBJLIB_SUCCESS);
   EXPECT_TRUE(r.done);
   EXPECT_EQ(r.error, 0u);
}

TEST(DiskLibProgress, ReportsAtStepsAndStopsWhenAsked)
{
   struct Seen {
      std::vector<uint64_t> cur;
      bool answer = true;
   } seen;
   DiskLibProgressRecord r = {};
   r.max = 100;
   r.step = 10;
   r.callbackData = &seen;
   // A lambda without captures converts to a plain function pointer, so its state has to travel
   // through callbackData.
   r.callback = [](void *d, uint64_t cur, uint64_t) {
      Seen *s = static_cast<Seen *>(d);
      s->cur.push_back(cur);
      return s->answer;
   };
   // Updates are in bytes while max and step are in sectors. 5 sectors is below the step, so
   // nothing is reported; 6 more make 11 and 20 more make 31, which are. The callback then answers
   // false, so the fourth update is not reported.
   DiskLibProgressRecordUpdate(&r, 5 * 512);
   DiskLibProgressRecordUpdate(&r, 6 * 512);
   seen.answer = false;
   DiskLibProgressRecordUpdate(&r, 20 * 512);
   DiskLibProgressRecordUpdate(&r, 20 * 512);
   EXPECT_EQ(seen.cur, (std::vector<uint64_t>{11, 31}));
   EXPECT_TRUE(r.cancelled);
   // A null record is accepted, so callers without progress need no check.
   DiskLibProgressRecordUpdate(nullptr, 512);
}

/* ---- caches ---- */

TEST(GCache, AReferencedHeadIsNotEvicted)
{
   Logged log;
   GCache *c = GCache_Init(4, 512);
   for (uint32_t k = 0; k < 5; k++) {
      // Add returns a zeroed, page-aligned block, even for entries of 512 bytes, and leaves the
      // entry with one reference.
      unsigned char *b = static_cast<unsigned char *>(GCache_Add(c, k));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u);
      EXPECT_EQ(b[0] | b[511], 0);
   }
   // The cache may grow past its limit of 4: the oldest entry, key 0, is still referenced, so it
   // is kept and the refusal is logged.
   EXPECT_EQ(GCache_GetEntryCount(c), 5u);
   EXPECT_EQ(CountLines(log.cap, "because refCount is still positive (1)."), 1u);
   // Key 1 is free now but is not the head, so it stays. Releasing key 0 frees the head, and the
   // cache shrinks back to 4.
   GCache_Unref(c, 1);
   EXPECT_TRUE(GCache_Contains(c, 1));
   GCache_Unref(c, 0);
   EXPECT_FALSE(GCache_Contains(c, 0));
   EXPECT_EQ(GCache_GetEntryCount(c), 4u);
   GCache_Exit(c);
}

TEST(GCache, GetMovesAnEntryToTheTail)
{
   GCache *c = GCache_Init(2, 64);
   GCache_Add(c, 1);
   GCache_Add(c, 2);
   GCache_Unref(c, 1);
   GCache_Unref(c, 2);
   // The order goes from 1, 2 to 2, 1, so adding key 3 evicts 2. Without this call key 1 would be
   // the one to go.
   GCache_Get(c, 1);
   GCache_Add(c, 3);
   EXPECT_TRUE(GCache_Contains(c, 1));
   EXPECT_FALSE(GCache_Contains(c, 2));
   EXPECT_TRUE(GCache_IsReffed(c, 3));
   GCache_Exit(c);
}

TEST(GTCache, WaitersFireOldestFirstOnceLoaded)
{
   ASSERT_TRUE(DiskLib_Init());
   GTCache *g = GTCache_Create(16, 2048);
   EXPECT_EQ(GCache_GetMaxEntries(GTCache_GetGCache(g)), 512u);
   std::vector<int> order;
   auto cb = [](void *d, uint32_t key) {
      auto *o = static_cast<std::pair<std::vector<int> *, int> *>(d);
      // Encodes waiter and key in one number: waiter 2 on key 5 gives 205.
      o->first->push_back(o->second * 100 + (int)key);
   };
   std::pair<std::vector<int> *, int> w1{&order, 1}, w2{&order, 2}, w3{&order, 3};
   GTCache_Add(g, 5);
   GTCache_AddWaiter(g, 5, cb, &w1);
   // A waiter may name a key that was never added. Placing it between the two for key 5 shows that
   // firing one key skips the others and keeps their order.
   GTCache_AddWaiter(g, 6, cb, &w3);
   GTCache_AddWaiter(g, 5, cb, &w2);
   // Nothing fires while the entry is not loaded, and the waiters stay queued.
   GTCache_FireWaiters(g, 5);
   EXPECT_TRUE(order.empty());
   GTCache_SetValue(g, 5, 3, 0xabcd);
   EXPECT_EQ(GTCache_GetValue(g, 5, 3), 0xabcdu);
   GTCache_SetLoaded(g, 5);
   // Dropping the reference from Add does not lose the waiters; they fire on the next line.
   GTCache_Unref(g, 5);
   GTCache_FireWaiters(g, 5);
   EXPECT_EQ(order, (std::vector<int>{105, 205}));
   EXPECT_FALSE(GTCache_HasWaiters(g, 5));
   EXPECT_TRUE(GTCache_HasWaiters(g, 6));
   // The waiter for key 6 is still queued, so Destroy has to cope with waiters that never fired.
   GTCache_Destroy(g);

   GTCache *big = GTCache_Create(4, 400000);
   // The limit is not simply the first argument: 16 with 2048 gave 512 entries above, while 4 with
   // 400000 stays at 4.
   EXPECT_EQ(GCache_GetMaxEntries(GTCache_GetGCache(big)), 4u);
   GTCache_Destroy(big);
   DiskLib_Exit();
}

}  // namespace
