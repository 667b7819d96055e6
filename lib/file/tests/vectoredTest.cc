/*
 * Vectored file I/O and the aligned pool: seeded random segment lists read
 * and written through every path (positional, coalesced with plain and with
 * aligned bounce buffers, current position, direct I/O) give the bytes plain
 * pread/pwrite give; the coalescing rule; end of file; the pool's limits,
 * idle trim and teardown.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "file/fileIO.h"
#include "file/fileIOVectored.h"
#include "file/fileIOVectoredInt.h"
#include "core/panic.h"
#include "datastruct/tests/sysmiscTestUtil.h"
#include "testsupport/testFiles.h"

namespace {

// Settings the configuration hook answers; unset keys get their defaults.
std::map<std::string, int32_t> gConfig;

// Settings are stored as integers, so any nonzero value reads as true;
// {"filePosix.coalesce.enable", 0} turns that switch off.
bool ConfigBool(const char *key, bool value)
{
   auto it = gConfig.find(key);
   return it != gConfig.end() ? it->second != 0 : value;
}

int32_t ConfigInt(const char *key, int32_t value)
{
   auto it = gConfig.find(key);
   return it != gConfig.end() ? it->second : value;
}

// Replaces the whole map, so settings from an earlier call do not carry over and Configure({})
// means all defaults. The map and the hooks must be in place before the settings are loaded, since
// loading asks the hooks for the values.
void Configure(const std::map<std::string, int32_t> &settings)
{
   gConfig = settings;
   PanicHooks h = {};
   h.configGetBool = ConfigBool;
   h.configGetInt32 = ConfigInt;
   Panic_SetHooks(&h);
   FileIOVectoredLoadSettings(true);
}

// Time in nanoseconds as the pool sees it once FakeClock is installed; it moves only when a test
// changes it.
uint64_t gFakeNow = 0;
uint64_t FakeClock() { return gFakeNow; }

// A segment list over separately allocated (so unaligned) buffers.
struct Segments {
   std::vector<std::vector<char>> buffers;
   std::vector<struct iovec> iov;
   size_t total = 0;

   // The entry's length is len without the spare byte, so a segment of length 0 still has a valid
   // pointer but adds nothing to total or to Flat().
   void Add(size_t len)
   {
      buffers.emplace_back(len + 1);  // + 1: never an empty allocation
      iov.push_back({buffers.back().data(), len});
      total += len;
   }
   void Fill(std::mt19937 &rng)
   {
      for (auto &b : buffers) {
         for (char &c : b) {
            c = (char)rng();
         }
      }
   }
   // Wipes the buffers before a read, so that bytes left from filling cannot pass for data read
   // from the file.
   void Clear()
   {
      for (auto &b : buffers) {
         memset(b.data(), 0, b.size());
      }
   }
   // Joins the segments by their entry lengths, leaving out the spare bytes; the result is total
   // bytes long and is what the file should hold.
   std::string Flat() const
   {
      std::string s;
      for (const struct iovec &v : iov) {
         s.append(static_cast<const char *>(v.iov_base), v.iov_len);
      }
      return s;
   }
   // The buffers moved when the vector grew; point the entries at them again.
   void Rebase()
   {
      // Add() appends to both lists together, so index i means the same segment in each.
      for (size_t i = 0; i < iov.size(); i++) {
         iov[i].iov_base = buffers[i].data();
      }
   }
};

// Gives 1 to maxCount segments of 0 to maxLen - 1 bytes. About one in five is forced to be empty,
// because zero-length entries are the ones a copy or resume loop easily gets wrong. The
// generator's sequence is fixed by its seed, so a failing round can be repeated.
Segments RandomSegments(std::mt19937 &rng, int maxCount, size_t maxLen)
{
   Segments s;
   int n = 1 + (int)(rng() % maxCount);
   for (int i = 0; i < n; i++) {
      s.Add(rng() % 5 == 0 ? 0 : rng() % maxLen);
   }
   s.Rebase();
   s.Fill(rng);
   return s;
}

// Returns what one plain pread delivers: shorter than size at the end of the file, and empty both
// past the end and on an error.
std::string PlainPread(int fd, size_t size, uint64_t offset)
{
   std::string out(size, '\0');
   ssize_t n = pread(fd, out.data(), size, (off_t)offset);
   out.resize(n > 0 ? (size_t)n : 0);
   return out;
}

// The two coalesced routes make the same calls, as do the two current-position ones. What
// separates them is the Configure() call a test makes beforehand.
enum class Route { Positional, CoalescedPlain, CoalescedAligned, CurrentCoalesced, CurrentPlain };

class VectoredTest : public filetest::TempDirTest {
protected:
   void SetUp() override
   {
      filetest::TempDirTest::SetUp();
      Configure({});
      // The pool is shared by the whole process, so each test starts it afresh; otherwise counts
      // and idle buffers from the previous test would show up here.
      ResetPool();
   }
   void TearDown() override
   {
      FileIOAlignedPoolSetClock(nullptr);
      Configure({});
      filetest::TempDirTest::TearDown();
   }
   static void ResetPool()
   {
      // Catches what is logged while the pool goes down, such as the warning about busy buffers,
      // until the function returns.
      sysmisctest::AttachedCapture quiet;
      FileIOAligned_PoolExit();
      FileIOAlignedPoolInit();
   }

   // Opens name read-write, created empty.
   FileIODescriptor Open(const std::string &name, uint32_t extra = 0)
   {
      FileIODescriptor fd;
      FileIOResult r = FileIO_Open(&fd, Path(name).c_str(),
                                   FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | extra,
                                   FILEIO_ACTION_OPEN_OR_CREATE);
      EXPECT_EQ(r, FILEIO_SUCCESS) << name;
      return fd;
   }

   FileIOResult Write(Route path, FileIODescriptor *fd, Segments &s, uint64_t offset,
                      size_t *actual)
   {
      switch (path) {
      case Route::Positional:
         return FileIO_Pwritev(fd, s.iov.data(), (int)s.iov.size(), offset, s.total, actual);
      case Route::CoalescedPlain:
      case Route::CoalescedAligned:
         return FileIOPwritevCoalesced(fd, s.iov.data(), (int)s.iov.size(), offset, s.total,
                                       actual);
      default:
         // The current-position calls take no offset, so the descriptor is moved there first.
         EXPECT_EQ(FileIO_Seek(fd, (int64_t)offset, FILEIO_SEEK_BEGIN), (int64_t)offset);
         return FileIO_Writev(fd, s.iov.data(), (int)s.iov.size(), s.total, actual);
      }
   }

   FileIOResult Read(Route path, FileIODescriptor *fd, Segments &s, uint64_t offset,
                     size_t *actual)
   {
      switch (path) {
      case Route::Positional:
         return FileIO_Preadv(fd, s.iov.data(), (int)s.iov.size(), offset, s.total, actual);
      case Route::CoalescedPlain:
      case Route::CoalescedAligned:
         return FileIOPreadvCoalesced(fd, s.iov.data(), (int)s.iov.size(), offset, s.total,
                                      actual);
      default:
         EXPECT_EQ(FileIO_Seek(fd, (int64_t)offset, FILEIO_SEEK_BEGIN), (int64_t)offset);
         return FileIO_Readv(fd, s.iov.data(), (int)s.iov.size(), s.total, actual);
      }
   }

   // Random writes and reads through path against plain pwrite/pread on a twin.
   void CheckAgainstPlain(Route path, uint32_t seed)
   {
      std::mt19937 rng(seed);
      FileIODescriptor a = Open("a"), b = Open("b");
      std::string initial(32768, '\0');
      for (char &c : initial) {
         c = (char)rng();
      }
      // Both files start with the same bytes. When a test calls this twice, "a" and "b" are left
      // from the first run, already compared equal, so anything beyond these 32768 bytes agrees as
      // well.
      ASSERT_EQ(pwrite(a.fd, initial.data(), initial.size(), 0), (ssize_t)initial.size());
      ASSERT_EQ(pwrite(b.fd, initial.data(), initial.size(), 0), (ssize_t)initial.size());

      for (int round = 0; round < 60; round++) {
         Segments s = RandomSegments(rng, 12, 3000);
         uint64_t offset = rng() % 40000;
         // A nonzero start value shows whether the call sets the count, even when the list holds
         // no bytes.
         size_t wrote = 12345;
         ASSERT_EQ(Write(path, &a, s, offset, &wrote), FILEIO_SUCCESS) << "round " << round;
         ASSERT_EQ(wrote, s.total);
         std::string flat = s.Flat();
         ASSERT_EQ(pwrite(b.fd, flat.data(), flat.size(), (off_t)offset), (ssize_t)flat.size());

         Segments r = RandomSegments(rng, 12, 3000);
         r.Clear();
         // Reaches further than the write offsets, so some reads cross the end of the file or
         // start behind it.
         uint64_t at = rng() % 45000;
         size_t got = 12345;
         FileIOResult res = Read(path, &a, r, at, &got);
         std::string expect = PlainPread(b.fd, r.total, at);
         ASSERT_EQ(got, expect.size()) << "round " << round;
         // Anything less than the full request is reported as end of file, with got holding the
         // bytes that did arrive. A list with no bytes at all counts as success, even past the
         // end.
         ASSERT_EQ(res, expect.size() == r.total ? FILEIO_SUCCESS : FILEIO_EOF);
         ASSERT_EQ(r.Flat().substr(0, got), expect);
      }
      // Comparing the whole files also finds stray bytes that no random read happened to cover.
      EXPECT_EQ(filetest::ReadAll(Path("a")), filetest::ReadAll(Path("b")));
      FileIO_Close(&a);
      FileIO_Close(&b);
   }
};

TEST_F(VectoredTest, PositionalMatchesPlainPreadAndPwrite)
{
   CheckAgainstPlain(Route::Positional, 1);
}

TEST_F(VectoredTest, CoalescedPositionalMatchesWithPlainBounceBuffers)
{
   CheckAgainstPlain(Route::CoalescedPlain, 2);
   uint32_t allocated, busy;
   FileIOAlignedPoolCounts(&allocated, &busy);
   EXPECT_EQ(allocated, 0u);  // malloc'd bounce buffers, not the pool's
}

TEST_F(VectoredTest, CoalescedPositionalMatchesWithAlignedBounceBuffers)
{
   Configure({{"filePosix.coalesce.aligned", 1}});
   CheckAgainstPlain(Route::CoalescedAligned, 3);
   uint32_t allocated, busy;
   FileIOAlignedPoolCounts(&allocated, &busy);
   EXPECT_GE(allocated, 1u);
   // Every buffer borrowed for bouncing was given back.
   EXPECT_EQ(busy, 0u);
}

TEST_F(VectoredTest, CurrentPositionMatchesCoalescedAndNot)
{
   // Loosens both thresholds so that short random lists coalesce too. The second Configure() drops
   // these values again and switches coalescing off.
   Configure({{"filePosix.coalesce.count", 1}, {"filePosix.coalesce.size", 1 << 30}});
   CheckAgainstPlain(Route::CurrentCoalesced, 4);
   Configure({{"filePosix.coalesce.enable", 0}});
   CheckAgainstPlain(Route::CurrentPlain, 5);
}

TEST_F(VectoredTest, DirectIOFallsBackToAnAlignedBounceBuffer)
{
   FileIODescriptor direct;
   if (FileIO_Open(&direct, Path("d").c_str(),
                   FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE | FILEIO_ACCESS_DIRECT,
                   FILEIO_ACTION_OPEN_OR_CREATE) != FILEIO_SUCCESS) {
      GTEST_SKIP() << "no direct I/O on this file system";
   }
   // A second, ordinary descriptor checks the result independently of the direct one, and can read
   // into unaligned memory.
   int plain = open(Path("d").c_str(), O_RDONLY);
   ASSERT_GE(plain, 0);
   std::mt19937 rng(6);
   for (int round = 0; round < 10; round++) {
      // Unaligned buffers whose total is whole pages, at a page offset: the
      // kernel refuses them under direct I/O and the bounce buffer serves.
      Segments s;
      // 1000 + 3096 makes one page, the random term adds none, one or two, and the last segment
      // adds another. The total is thus 8192, 12288 or 16384 bytes, although no single boundary
      // inside the first page is aligned.
      s.Add(1000);
      s.Add(3096 + 4096 * (rng() % 3));
      s.Add(0);
      s.Add(4096);
      s.Rebase();
      s.Fill(rng);
      uint64_t offset = 4096 * (rng() % 8);
      size_t n = 0;
      ASSERT_EQ(FileIO_Pwritev(&direct, s.iov.data(), (int)s.iov.size(), offset, s.total, &n),
                FILEIO_SUCCESS);
      ASSERT_EQ(n, s.total);
      ASSERT_EQ(PlainPread(plain, s.total, offset), s.Flat());

      std::string expect = s.Flat();
      s.Clear();
      ASSERT_EQ(FileIO_Preadv(&direct, s.iov.data(), (int)s.iov.size(), offset, s.total, &n),
                FILEIO_SUCCESS);
      ASSERT_EQ(s.Flat(), expect);
   }
   uint32_t allocated, busy;
   FileIOAlignedPoolCounts(&allocated, &busy);
   // The aligned setting is off here, so a buffer in the pool shows that the direct I/O fallback
   // borrowed it.
   EXPECT_GE(allocated, 1u);
   EXPECT_EQ(busy, 0u);
   close(plain);
   FileIO_Close(&direct);
}

TEST_F(VectoredTest, CoalescingRule)
{
   // With default settings six segments coalesce and five do not, and the size limit lies between
   // 16383 and 16384 bytes. Segments within a case are equally long, so the table does not show
   // how lists of mixed sizes are measured.
   struct {
      int count;
      size_t size;
      bool coalesced;
   } cases[] = {{6, 1024, true}, {5, 1024, false}, {6, 16384, false}, {6, 16383, true}, {1, 10, false}};
   for (const auto &c : cases) {
      Segments s;
      for (int i = 0; i < c.count; i++) {
         s.Add(c.size);
      }
      s.Rebase();
      FileIOCoalesce co;
      EXPECT_EQ(FileIOCoalesceBegin(s.iov.data(), c.count, s.total, false, false, 0, &co),
                c.coalesced)
         << c.count << " x " << c.size;
      // Called whatever Begin answered, with zero bytes to account for because no I/O took place.
      FileIOCoalesceEnd(&co, s.iov.data(), c.count, 0, false);
   }

   // Seen from outside: with aligned bounce buffers a coalesced read borrows
   // from the pool.
   Configure({{"filePosix.coalesce.aligned", 1}});
   FileIODescriptor fd = Open("f");
   std::string data(8192, 'x');
   ASSERT_EQ(pwrite(fd.fd, data.data(), data.size(), 0), (ssize_t)data.size());
   for (int count : {5, 6}) {
      // Returned buffers stay allocated, so the pool is emptied to make the count below belong to
      // this read alone.
      ResetPool();
      Segments s;
      for (int i = 0; i < count; i++) {
         s.Add(1024);
      }
      s.Rebase();
      size_t n;
      ASSERT_EQ(FileIO_Seek(&fd, 0, FILEIO_SEEK_BEGIN), 0);
      ASSERT_EQ(FileIO_Readv(&fd, s.iov.data(), count, s.total, &n), FILEIO_SUCCESS);
      EXPECT_EQ(s.Flat(), data.substr(0, s.total));
      uint32_t allocated, busy;
      FileIOAlignedPoolCounts(&allocated, &busy);
      // Five segments go straight to the kernel and borrow nothing; six go through one bounce
      // buffer.
      EXPECT_EQ(allocated, count == 6 ? 1u : 0u) << count;
   }
   FileIO_Close(&fd);
}

TEST_F(VectoredTest, EndOfFileAndBadCounts)
{
   FileIODescriptor fd = Open("f");
   std::string data(10240, 'y');
   ASSERT_EQ(pwrite(fd.fd, data.data(), data.size(), 0), (ssize_t)data.size());
   Segments s;
   s.Add(4096);
   s.Add(4096);
   s.Rebase();
   size_t n = 0;
   // Reads 8192 bytes from offset 4096 of a 10240-byte file. Only 6144 are left, so the first
   // segment is filled, the second gets 2048 bytes, and the result is end of file with the partial
   // count.
   EXPECT_EQ(FileIO_Preadv(&fd, s.iov.data(), 2, 10240 - 6144, s.total, &n), FILEIO_EOF);
   EXPECT_EQ(n, 6144u);
   char byte;
   EXPECT_EQ(FileIO_Pread(&fd, &byte, 1, 10240), FILEIO_EOF);
   // Offset 10240 is the first byte past the end, which is why the read before this failed.
   // Writing there extends the file by one byte, and the same read then succeeds.
   EXPECT_EQ(FileIO_Pwrite(&fd, "z", 1, 10240), FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_Pread(&fd, &byte, 1, 10240), FILEIO_SUCCESS);
   EXPECT_EQ(byte, 'z');

   // A refused call must still set the count to zero; 99 would remain if it returned without
   // touching it.
   n = 99;
   EXPECT_EQ(FileIO_Preadv(&fd, s.iov.data(), 0, 0, 0, &n), FILEIO_GENERIC);
   EXPECT_EQ(n, 0u);
   n = 99;
   EXPECT_EQ(FileIO_Readv(&fd, s.iov.data(), 0, 0, &n), FILEIO_GENERIC);
   EXPECT_EQ(n, 0u);
   FileIO_Close(&fd);

   int ro = open(Path("f").c_str(), O_RDONLY);
   // The descriptor is opened read-only, so the write is refused with EBADF. The library reports
   // its generic failure and must leave errno intact for the caller.
   FileIODescriptor readOnly = FileIO_CreateFDPosix(ro, O_RDONLY);
   EXPECT_EQ(FileIO_Pwritev(&readOnly, s.iov.data(), 2, 0, s.total, &n), FILEIO_GENERIC);
   EXPECT_EQ(errno, EBADF);
   EXPECT_EQ(n, 0u);
   close(ro);
}

TEST_F(VectoredTest, PoolLimits)
{
   std::vector<void *> lent;
   for (int i = 0; i < FILEIO_ALIGNED_POOL_MAX; i++) {
      void *p = FileIOAligned_PoolMalloc(FILEIO_ALIGNED_BUF_SIZE);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ((uintptr_t)p % FILEIO_ALIGNMENT, 0u);
      lent.push_back(p);
   }
   EXPECT_EQ(FileIOAligned_PoolMalloc(1), nullptr);  // the 31st
   EXPECT_EQ(FileIOAligned_PoolMalloc(FILEIO_ALIGNED_BUF_SIZE + 1), nullptr);
   int other;
   // An address the pool did not hand out is refused with false, so a caller can tell that it must
   // release the memory some other way.
   EXPECT_FALSE(FileIOAligned_PoolFree(&other));
   for (void *p : lent) {
      EXPECT_TRUE(FileIOAligned_PoolFree(p));
   }
   EXPECT_FALSE(FileIOAligned_PoolFree(lent[0]));  // not lent any more
   uint32_t allocated, busy;
   FileIOAlignedPoolCounts(&allocated, &busy);
   // Returning a buffer makes it idle but does not release it: all 30 stay allocated for reuse.
   EXPECT_EQ(allocated, 30u);
   EXPECT_EQ(busy, 0u);
}

TEST_F(VectoredTest, IdleBuffersAreTrimmedOnTheNextReturn)
{
   gFakeNow = 5000000000ull;
   // Installed before any buffer is lent, so that the idle times are measured on the fake clock.
   FileIOAlignedPoolSetClock(FakeClock);
   void *a = FileIOAligned_PoolMalloc(100);
   void *b = FileIOAligned_PoolMalloc(100);
   ASSERT_TRUE(FileIOAligned_PoolFree(a));
   gFakeNow += 2000000000ull;  // a has been idle for two seconds
   // a came back at 5 s and b comes back at 7 s. This return is what releases a; b has only just
   // become idle and stays.
   ASSERT_TRUE(FileIOAligned_PoolFree(b));
   uint32_t allocated, busy;
   FileIOAlignedPoolCounts(&allocated, &busy);
   EXPECT_EQ(allocated, 1u);
   EXPECT_EQ(FileIOAligned_PoolMalloc(100), b);  // the one kept
   EXPECT_TRUE(FileIOAligned_PoolFree(b));
}

TEST_F(VectoredTest, TeardownLeavesLentBuffersToTheirBorrowers)
{
   // One buffer stays out and one is returned, so teardown meets both a busy and an idle one.
   void *lent = FileIOAligned_PoolMalloc(100);
   void *kept = FileIOAligned_PoolMalloc(100);
   ASSERT_TRUE(FileIOAligned_PoolFree(kept));
   // The warnings below are given once a process; a repeat of this test
   // (or an earlier test that drew them) must not hide them.
   FileIOAlignedPoolForgetWarnings();
   sysmisctest::AttachedCapture log;
   // Must come after the capture is set up, or the warning about the one busy buffer would not be
   // counted.
   FileIOAligned_PoolExit();
   EXPECT_EQ(log.Count("FileIOAligned_PoolExit: 1 busy buffers!  Proceeding with trepidation."), 1);
   // Touches the whole buffer, so a memory checker would report it if teardown had released it.
   memset(lent, 0, 100);  // still the borrower's memory
   EXPECT_FALSE(FileIOAligned_PoolFree(lent));
   free(lent);  // the borrower frees what the pool refuses
   // With the pool gone, requests get null until it is initialised again, which the next test's
   // SetUp does. Its ResetPool() therefore calls FileIOAligned_PoolExit on a pool that is already
   // down.
   EXPECT_EQ(FileIOAligned_PoolMalloc(100), nullptr);
   EXPECT_EQ(log.Count("FileIOAligned_PoolFree called without FileIOAligned_Pool lock"), 1);
   EXPECT_EQ(log.Count("FileIOAligned_PoolMalloc called without FileIOAligned_Pool lock"), 1);
}

}  // namespace
