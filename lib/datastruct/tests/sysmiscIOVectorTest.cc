/*
 * I/O vectors: the documented split cases, the offset copies, the vector to
 * vector copy, zero testing, and seeded random vectors checked against a
 * flat byte model.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "datastruct/iovector.h"
#include "datastruct/tests/sysmiscTestUtil.h"

namespace {

// Buffers and the vector over them, for the fixed cases.
struct Vec {
   // The entries of v point into these buffers. Growing the outer vector moves the inner ones
   // without moving their bytes, so pointers stored earlier stay valid. A Vec must not be copied,
   // as both destructors would free the same v.
   std::vector<std::vector<unsigned char>> buffers;
   IOVector *v = nullptr;

   Vec(const std::vector<size_t> &lengths, uint64_t startSector, uint32_t sectorSize)
   {
      v = IOV_Allocate((uint32_t)lengths.size());
      uint64_t total = 0;
      // The first byte depends on the start sector (1 for sector 0, 29 for sector 4), so a copy
      // between the vectors of one test shows in the bytes.
      unsigned char fill = (unsigned char)(startSector * 7 + 1);
      for (size_t i = 0; i < lengths.size(); i++) {
         buffers.emplace_back(lengths[i]);
         for (size_t k = 0; k < lengths[i]; k++) {
            buffers[i][k] = fill++;
         }
         v->entries[i].iov_base = lengths[i] > 0 ? buffers[i].data() : nullptr;
         v->entries[i].iov_len = lengths[i];
         total += lengths[i];
      }
      v->startSector = startSector;
      v->numBytes = total;
      v->numSectors = total / sectorSize;
      v->read = true;
   }
   ~Vec() { IOV_Free(v); }

   // The bytes the vector covers, in order.
   static std::vector<unsigned char> Bytes(const IOVector *v)
   {
      std::vector<unsigned char> out;
      for (uint32_t i = 0; i < v->numEntries; i++) {
         const unsigned char *p = static_cast<const unsigned char *>(v->entries[i].iov_base);
         out.insert(out.end(), p, p + v->entries[i].iov_len);
      }
      return out;
   }
};

TEST(IOVectorTest, SplitCutsTheEntryThatStraddlesTheBoundary)
{
   Vec vec({4096, 4096, 4096}, 100, 512);
   std::vector<unsigned char> before = Vec::Bytes(vec.v);
   // Ten sectors are 5120 bytes: all of entry 0 and 1024 bytes of entry 1. The front comes back as
   // a new vector, and vec.v is changed in place to hold the rest.
   IOVector *head = IOV_Split(vec.v, 10, 512);

   ASSERT_EQ(head->numEntries, 2u);
   EXPECT_EQ(head->entries[1].iov_len, 1024u);
   EXPECT_EQ(head->numSectors, 10u);
   EXPECT_EQ(head->numBytes, 5120u);
   EXPECT_EQ(head->startSector, 100u);
   EXPECT_EQ(head->allocEntries, nullptr);

   ASSERT_EQ(vec.v->numEntries, 2u);
   // What is left of entry 1 is 4096 - 1024 = 3072 bytes, and the counts move along: sector 100 +
   // 10, then 24 - 10 = 14 sectors, or 14 * 512 = 7168 bytes.
   EXPECT_EQ(vec.v->entries[0].iov_len, 3072u);
   EXPECT_EQ(vec.v->entries[0].iov_base, vec.buffers[1].data() + 1024);
   EXPECT_EQ(vec.v->startSector, 110u);
   EXPECT_EQ(vec.v->numSectors, 14u);
   EXPECT_EQ(vec.v->numBytes, 7168u);

   std::vector<unsigned char> after = Vec::Bytes(head);
   std::vector<unsigned char> rest = Vec::Bytes(vec.v);
   after.insert(after.end(), rest.begin(), rest.end());
   EXPECT_EQ(after, before);
   IOV_Free(head);
}

TEST(IOVectorTest, SplitAtAnEntryBoundaryAndAtTheEnd)
{
   Vec vec({4096, 4096, 4096}, 0, 512);
   // Eight sectors end exactly with entry 0, so nothing is cut and no empty piece is left at the
   // front of the rest.
   IOVector *head = IOV_Split(vec.v, 8, 512);
   EXPECT_EQ(head->numEntries, 1u);
   EXPECT_EQ(head->entries[0].iov_len, 4096u);
   EXPECT_EQ(vec.v->numEntries, 2u);
   EXPECT_EQ(vec.v->entries[0].iov_base, vec.buffers[1].data());
   IOV_Free(head);

   // Taking all 16 remaining sectors leaves vec.v with no entries, standing at sector 8 + 16 = 24.
   // The vector itself still exists and is freed by the destructor of Vec.
   IOVector *all = IOV_Split(vec.v, 16, 512);
   EXPECT_EQ(all->numEntries, 2u);
   EXPECT_EQ(all->numBytes, 8192u);
   EXPECT_EQ(vec.v->numEntries, 0u);
   EXPECT_EQ(vec.v->numSectors, 0u);
   EXPECT_EQ(vec.v->numBytes, 0u);
   EXPECT_EQ(vec.v->startSector, 24u);
   IOV_Free(all);
}

TEST(IOVectorTest, MarkerVectorSplitsBySectorsOnly)
{
   IOVector *v = IOV_Allocate(1);
   // A marker entry has no length, so the sector count alone decides the split. Both halves keep
   // the marker, and 20 sectors at 5 become 8 at 5 and 12 at 13.
   v->entries[0].iov_base = IOV_MARKER_BASE;
   v->entries[0].iov_len = 0;
   v->startSector = 5;
   v->numSectors = 20;
   v->numBytes = 20 * 512;
   IOVector *head = IOV_Split(v, 8, 512);
   EXPECT_EQ(head->entries[0].iov_base, IOV_MARKER_BASE);
   EXPECT_EQ(head->numBytes, 8u * 512);
   EXPECT_EQ(head->numSectors, 8u);
   EXPECT_EQ(v->entries[0].iov_base, IOV_MARKER_BASE);
   EXPECT_EQ(v->startSector, 13u);
   EXPECT_EQ(v->numSectors, 12u);
   EXPECT_EQ(v->numBytes, 12u * 512);
   IOV_Free(head);
   IOV_Free(v);
}

TEST(IOVectorTest, OffsetCopiesStartInsideTheRightEntry)
{
   Vec vec({100, 50, 200}, 0, 1);
   std::vector<unsigned char> all = Vec::Bytes(vec.v);
   unsigned char out[64];
   size_t n = IOV_WriteIovToBufAt(vec.v->entries, 3, out, sizeof out, 170);
   ASSERT_EQ(n, sizeof out);
   EXPECT_EQ(memcmp(out, all.data() + 170, sizeof out), 0);

   sysmisctest::AttachedCapture log;
   EXPECT_EQ(IOV_WriteIovToBufAt(vec.v->entries, 3, out, sizeof out, 350), 0u);
   EXPECT_EQ(log.Count("i 3 (of 3), offsets: entry 350, iov 350 invalid iov offset"), 1);
}

TEST(IOVectorTest, VectorToVectorCopiesTheSharedSectors)
{
   Vec a({4096}, 0, 512);   // sectors 0-7
   Vec b({4096}, 8, 512);   // sectors 8-15
   Vec c({1024, 3072}, 4, 512);  // sectors 4-11
   {
      sysmisctest::AttachedCapture log;
      EXPECT_EQ(IOV_WriteIovToIov(a.v, b.v, 9), 0u);
      EXPECT_EQ(log.Count("iov [0:8] and [8:8] - no overlap!"), 1);
   }
   std::vector<unsigned char> cBefore = Vec::Bytes(c.v);
   // Sectors 4-7 are shared, 4 * 512 = 2048 bytes. They begin 2048 bytes into a and cover the
   // first entry of c plus 1024 bytes of its second.
   EXPECT_EQ(IOV_WriteIovToIov(a.v, c.v, 9), 2048u);
   std::vector<unsigned char> cAfter = Vec::Bytes(c.v);
   // Sectors 4-7 came from a; sectors 8-11 are c's own.
   EXPECT_EQ(memcmp(cAfter.data(), a.buffers[0].data() + 2048, 2048), 0);
   EXPECT_EQ(memcmp(cAfter.data() + 2048, cBefore.data() + 2048, 2048), 0);
}

TEST(IOVectorTest, IsZeroFindsOneUnalignedByte)
{
   std::vector<unsigned char> buf(1000, 0);
   IOVector v;
   struct iovec e;
   // The vector covers bytes 3-999 of buf, an odd start and an odd length, and index 501 falls
   // inside it. Both v and e live on the stack, so IOV_Free is not called.
   IOV_MakeSingle(&v, &e, 0, 1, 997, buf.data() + 3, true);
   EXPECT_TRUE(IOV_IsZero(&v));
   buf[501] = 0x40;
   EXPECT_FALSE(IOV_IsZero(&v));
   IOV_Zero(&v);
   EXPECT_TRUE(IOV_IsZero(&v));
}

TEST(IOVectorTest, DuplicateAndCloneCopyTheEntries)
{
   Vec vec({10, 20, 30}, 7, 1);
   IOVector *dup = IOV_Duplicate(vec.v);
   EXPECT_NE(dup->entries, vec.v->entries);
   EXPECT_EQ(Vec::Bytes(dup), Vec::Bytes(vec.v));
   IOV_Free(dup);

   struct iovec room[2];
   IOVector clone;
   // Three entries do not fit in room, so allocEntries holds a fresh array that the caller
   // releases with free. With space for three, the caller's array is used and allocEntries is
   // null, leaving nothing to release.
   IOV_Clone(vec.v, 2, room, &clone);  // does not fit: a new array
   EXPECT_NE(clone.allocEntries, nullptr);
   EXPECT_EQ(Vec::Bytes(&clone), Vec::Bytes(vec.v));
   free(clone.allocEntries);
   struct iovec big[3];
   IOV_Clone(vec.v, 3, big, &clone);
   EXPECT_EQ(clone.entries, big);
   EXPECT_EQ(clone.allocEntries, nullptr);
}

TEST(IOVectorTest, LogWritesTheEntries)
{
   Vec vec({512}, 3, 512);
   sysmisctest::AttachedCapture log;
   IOV_Log(vec.v);
   IOV_Log(nullptr);
   EXPECT_EQ(log.Count("###### dumping content of iov ######"), 1);
   EXPECT_EQ(log.Count("startSector = 3"), 1);
   EXPECT_EQ(log.Count("  entries[0] = "), 1);
   EXPECT_EQ(log.Count("###### iov is NULL!! ######"), 1);
}

TEST(IOVectorDeathTest, NullBufferIsAnInternalError)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   struct iovec e = {nullptr, 0};
   EXPECT_DEATH(IOV_WriteBufToIov(nullptr, 4, &e, 1), "VERIFY lib/datastruct/iovector:[0-9]+ bugNr=29009");
   unsigned char b[4] = {};
   struct iovec bad = {nullptr, 4};
   EXPECT_DEATH(IOV_WriteBufToIovAt(b, 4, &bad, 1, 0), "bugNr=33859");
}

// Random vectors against a flat model: entries of random lengths (empty ones
// among them) over one byte array.
class IOVectorModel : public ::testing::Test {
protected:
   // The seed is fixed and gtest builds a new fixture for each test, so each one replays its own
   // sequence whatever ran before.
   std::mt19937 rng{20240611};

   struct Case {
      // Both entries and v point into these bytes, so after Make their contents may change but not
      // their number. The test has to free v.
      std::vector<unsigned char> bytes;
      std::vector<struct iovec> entries;
      IOVector *v;
   };

   // Gives 0 to n - 1; n must be at least 1, as n - 1 would wrap for 0.
   uint32_t Rand(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

   // A vector of numSectors sectors of sectorSize over the case's bytes.
   void Make(Case &c, uint64_t numSectors, uint32_t sectorSize)
   {
      size_t total = numSectors * sectorSize;
      c.bytes.resize(total);
      for (unsigned char &b : c.bytes) {
         // Values run from 1 to 255, so a byte that was not copied shows against zero-filled
         // output.
         b = (unsigned char)(Rand(255) + 1);
      }
      size_t at = 0;
      c.entries.clear();
      while (at < total) {
         // About one entry in four is empty and leaves at where it was. The others take 1 to 1500
         // bytes, or up to what is left if that is less, so the lengths add up to total exactly.
         size_t len = Rand(4) == 0 ? 0 : 1 + Rand((uint32_t)(total - at < 1500 ? total - at : 1500));
         c.entries.push_back({c.bytes.data() + at, len});
         at += len;
      }
      c.v = IOV_Allocate((uint32_t)c.entries.size());
      memcpy(c.v->entries, c.entries.data(), c.entries.size() * sizeof(struct iovec));
      c.v->startSector = Rand(1000);
      c.v->numSectors = numSectors;
      c.v->numBytes = total;
   }
};

TEST_F(IOVectorModel, SplitKeepsEveryByteInOrder)
{
   for (int round = 0; round < 300; round++) {
      Case c;
      uint32_t sectorSize = Rand(2) ? 512 : 16;
      uint64_t sectors = 1 + Rand(40);
      Make(c, sectors, sectorSize);
      uint64_t start = c.v->startSector;
      std::vector<unsigned char> expect = c.bytes;
      std::vector<unsigned char> got;
      uint64_t left = sectors;
      while (left > 0) {
         uint64_t n = 1 + Rand((uint32_t)left);
         IOVector *head = IOV_Split(c.v, n, sectorSize);
         // sectors - left is what earlier heads took: of 40 sectors, heads of 7 and 5 leave 28,
         // and the next begins at start + 12.
         ASSERT_EQ(head->startSector, start + (sectors - left));
         ASSERT_EQ(head->numSectors, n);
         ASSERT_EQ(head->numBytes, n * sectorSize);
         uint64_t sum = 0;
         for (uint32_t i = 0; i < head->numEntries; i++) {
            sum += head->entries[i].iov_len;
         }
         ASSERT_EQ(sum, head->numBytes);
         std::vector<unsigned char> part = Vec::Bytes(head);
         got.insert(got.end(), part.begin(), part.end());
         IOV_Free(head);
         left -= n;
         ASSERT_EQ(c.v->numSectors, left);
         ASSERT_EQ(c.v->numBytes, left * sectorSize);
      }
      EXPECT_EQ(got, expect);
      IOV_Free(c.v);
   }
}

TEST_F(IOVectorModel, ZeroTestAgreesWithTheModel)
{
   for (int round = 0; round < 300; round++) {
      Case c;
      Make(c, 1 + Rand(20), 64);
      // Make writes no zeros, so the bytes are cleared first. This is done in place, and c.v still
      // points at them.
      std::fill(c.bytes.begin(), c.bytes.end(), 0);
      bool zero = true;
      if (Rand(2)) {
         c.bytes[Rand((uint32_t)c.bytes.size())] = (unsigned char)(1 + Rand(255));
         zero = false;
      }
      ASSERT_EQ(IOV_IsZero(c.v), zero) << "round " << round;
      memset(c.bytes.data(), 0x5a, c.bytes.size());
      IOV_Zero(c.v);
      ASSERT_TRUE(std::all_of(c.bytes.begin(), c.bytes.end(), [](unsigned char b) { return b == 0; }));
      IOV_Free(c.v);
   }
}

TEST_F(IOVectorModel, OffsetCopiesAgreeWithTheModel)
{
   for (int round = 0; round < 300; round++) {
      Case c;
      Make(c, 1 + Rand(20), 128);
      size_t total = c.bytes.size();
      size_t offset = Rand((uint32_t)total);
      // size may be 0 or run up to 49 bytes past total, while offset is always inside. With total
      // 256, offset 200 and size 100, 56 bytes are expected.
      size_t size = Rand((uint32_t)total + 50);
      std::vector<unsigned char> out(size + 1, 0);
      size_t n = IOV_WriteIovToBufAt(c.v->entries, c.v->numEntries, out.data(), size, offset);
      size_t expectN = std::min(size, total - offset);
      ASSERT_EQ(n, expectN);
      ASSERT_EQ(memcmp(out.data(), c.bytes.data() + offset, n), 0);

      std::vector<unsigned char> in(size + 1);
      for (unsigned char &b : in) {
         b = (unsigned char)Rand(256);
      }
      std::vector<unsigned char> model = c.bytes;
      memcpy(model.data() + offset, in.data(), expectN);
      ASSERT_EQ(IOV_WriteBufToIovAt(in.data(), size, c.v->entries, c.v->numEntries, offset), expectN);
      ASSERT_EQ(c.bytes, model);
      IOV_Free(c.v);
   }
}

TEST_F(IOVectorModel, VectorToVectorAgreesWithTheModel)
{
   for (int round = 0; round < 200; round++) {
      Case a, b;
      Make(a, 1 + Rand(16), 32);
      Make(b, 1 + Rand(16), 32);
      // Make draws start sectors up to 999, where two short vectors would seldom meet; below 20,
      // both overlaps and gaps come up.
      a.v->startSector = Rand(20);
      b.v->startSector = Rand(20);
      uint64_t as = a.v->startSector * 32, ae = as + a.bytes.size();
      uint64_t bs = b.v->startSector * 32, be = bs + b.bytes.size();
      // With a at sector 3 for 5 sectors and b at 6 for 4, the byte ranges are 96-256 and 192-320.
      // Then s is 192 and e is 256, and 64 bytes go from offset 96 in a to offset 0 in b.
      uint64_t s = std::max(as, bs), e = std::min(ae, be);
      std::vector<unsigned char> model = b.bytes;
      // Without an overlap e can be below s, and the unsigned e - s would wrap to a huge length.
      if (e > s) {
         memcpy(model.data() + (s - bs), a.bytes.data() + (s - as), e - s);
      }
      size_t n;
      {
         sysmisctest::AttachedCapture quiet;
         n = IOV_WriteIovToIov(a.v, b.v, 5);
      }
      ASSERT_EQ(n, e > s ? e - s : 0);
      ASSERT_EQ(b.bytes, model);
      IOV_Free(a.v);
      IOV_Free(b.v);
   }
}

}  // namespace
