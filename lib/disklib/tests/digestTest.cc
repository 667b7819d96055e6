// Content digest disks end to end: enabling makes "<name>-digest.tqdk" with
// its keys, a query answers exactly the SHA-1 of each block (computed here
// with OpenSSL), writes mark the journal so that stale blocks are never
// handed out, a reopen after a clean or an unclean close drops exactly the
// written chunks, recompute restores them, broken digests are refused with
// both files left as they were, and disable removes the digest.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "disklib/digest/digestLib.h"
#include "disklib/digest/diskLibDigest.h"
#include "disklib/grow/diskLibGrow.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "file/file.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "datastruct/bitvector.h"
#include "testsupport/testDisks.h"

namespace {

// Offsets in these tests are in 512-byte sectors. With the default options a hash covers a
// 4096-byte block, that is 8 sectors, and one journal bit covers a chunk, so a chunk holds 16384 /
// 8 = 2048 hashes that are dropped together.
constexpr uint64_t kChunk = 16384;                 /* 8 MiB in sectors */
// This comes to 33772 sectors, which 8 does not divide: 4221 whole blocks reach sector 33768 and 4
// sectors are left over. The disk thus has 4222 blocks, the last one half full, so rounding and
// padding at the end of the disk are tested too.
constexpr uint64_t kCapacity = 2 * kChunk + 1004;  /* two chunks and a short third */

// The result is the raw 20 digest bytes and not a hex string, so it compares directly with a
// record cut out of the lookup buffer. The length is passed on explicitly because a digest may
// contain zero bytes.
std::string Sha1(const std::string &data)
{
   unsigned char out[SHA_DIGEST_LENGTH];
   SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), out);
   return std::string(reinterpret_cast<char *>(out), sizeof out);
}

// Reads the whole file into memory in binary mode. A missing file gives an empty string just as an
// empty one does, so a caller that compares two snapshots has to know that the file was there.
std::string FileBytes(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

// The fixture keeps one data disk and its digest under fixed names in the test's directory. A test
// that builds the disk more than once has to unlink it in between, and checks of the digest's name
// rely on it being derived from disk.tqdk.
class DigestTest : public disklibtest::DiskFilesTest {
protected:
   std::string Disk() { return Path("disk.tqdk"); }
   std::string DigestDisk() { return Path("disk-digest.tqdk"); }

   // Fills four places and leaves the rest unwritten: two neighbouring blocks in chunk 0, one
   // block inside chunk 1, and the half block at the end. Since the disk is closed before a digest
   // is enabled, none of these writes goes through a journal.
   void MakeDisk(DiskLibCreateType type = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE)
   {
      ASSERT_EQ(Make(type, "disk.tqdk", kCapacity), 0u);
      DiskHandle h = Open();
      ASSERT_NE(h, nullptr);
      Write(h, 0, 'a');
      Write(h, 8, 'b');
      Write(h, kChunk + 64, 'c');
      Write(h, kCapacity - 4, 'z');   /* inside the short last block */
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }

   // The default is a writable, locked open with the parent chain. A failure is recorded but does
   // not stop the test, because a function that returns a value cannot use ASSERT; callers get a
   // null handle and have to check it.
   DiskHandle Open(uint32_t flags = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Disk().c_str(), flags, nullptr, &h), 0u);
      return h;
   }

   // Writes 2048 bytes, half a block. A block filled this way is half pattern and half old
   // content, so its hash comes out right only if the whole block was read and not just the
   // sectors written.
   void Write(DiskHandle h, uint64_t sector, char fill)
   {
      std::string data(4 * 512, fill);
      ASSERT_EQ(DiskLib_Write(h, sector, 4, data.data(), nullptr, nullptr), 0u);
   }

   /* The 4096-byte block at sector as the disk reads it, zeros behind the end. */
   std::string Block(DiskHandle h, uint64_t sector)
   {
      std::string data(4096, '\0');
      DiskLibInfo *info = nullptr;
      EXPECT_EQ(DiskLib_GetInfo(h, &info), 0u);
      uint64_t capacity = info != nullptr ? info->capacity : 0;
      DiskLib_FreeInfo(info);
      // Without this limit the read of the last block would run past the disk. At sector 33768 it
      // gives min(8, 33772 - 33768) = 4, so 2048 bytes are read and the other 2048 stay zero,
      // which is how the digest is expected to hash a short block.
      uint64_t n = std::min<uint64_t>(8, capacity - sector);
      EXPECT_EQ(DiskLib_Read(h, sector, n, &data[0], nullptr, nullptr), 0u);
      return data;
   }

   /* The stored hash of each block start, none where the digest has none. */
   std::vector<std::optional<std::string>> Hashes(DiskHandle h, std::vector<uint64_t> offsets,
                                                  DiskLibError *result = nullptr)
   {
      // Bit i of this vector and bytes i * 20 to i * 20 + 19 of the buffer belong to offsets[i].
      // The 20 is the size of a SHA-1 record, so this helper does not fit a digest with 32-byte
      // hashes.
      BitVector *found = BitVector_Alloc(offsets.size());
      std::string buffer(offsets.size() * 20, '\0');
      DiskLibError err = DiskLib_DigestGetHashByOffset(
         h, (uint32_t)offsets.size(), offsets.data(), found,
         reinterpret_cast<uint8_t *>(&buffer[0]), (uint32_t)buffer.size());
      // A caller that expects a refusal passes result and judges the error itself. Without it, an
      // error counts as a test failure here.
      if (result != nullptr) {
         *result = err;
      } else {
         EXPECT_EQ(err, 0u);
      }
      std::vector<std::optional<std::string>> out;
      for (size_t i = 0; i < offsets.size(); i++) {
         // The bit decides whether there is an answer, not the bytes: a block without a hash would
         // otherwise look like one with a hash of zeros.
         if (BitVector_Test(found, i)) {
            out.push_back(buffer.substr(i * 20, 20));
         } else {
            out.push_back(std::nullopt);
         }
      }
      BitVector_Free(found);
      return out;
   }

   std::string DBGet(const std::string &path, const char *key)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_OPEN_NOIO, nullptr, &h), 0u);
      char *value = nullptr;
      if (h != nullptr) {
         EXPECT_EQ(DiskLib_DBGet(h, key, &value), 0u);
         DiskLib_Close(h);
      }
      std::string out = value != nullptr ? value : "<none>";
      // The value was allocated for the caller, so it is freed here, after the copy into out. If
      // the open failed it is still null, which free accepts.
      free(value);
      return out;
   }

   /* After a recompute the child's digest matches the child (with its own
    * write at kChunk + 128) and the parent's still describes the parent. */
   void ExpectRecomputedChildOverItsParent(const std::string &child)
   {
      // The ASSERTs in this helper leave only the helper itself. Tests that call it wrap it in
      // ASSERT_NO_FATAL_FAILURE so that they stop as well.
      ASSERT_EQ(DiskLib_DigestRecompute(child.c_str(), nullptr, nullptr, nullptr, false), 0u);
      DiskHandle h = nullptr;
      ASSERT_EQ(
         DiskLib_Open(child.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr, &h), 0u);
      ExpectHashesMatch(h, table_);
      ExpectHashesMatch(h, {kChunk + 128});
      ASSERT_EQ(DiskLib_Close(h), 0u);
      // From here on h is the parent disk, opened read-only. Its block at kChunk + 128 differs
      // from the child's, so had the recompute put the child's hash into the parent's digest, the
      // comparison with the parent's own content would fail.
      h = Open(DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY);
      ASSERT_NE(h, nullptr);
      ExpectHashesMatch(h, {kChunk + 128, 0});
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }

   /* Every block of the table answers the SHA-1 of its current content. */
   void ExpectHashesMatch(DiskHandle h, std::vector<uint64_t> offsets)
   {
      // Sorting the by-value copy keeps got[i] and offsets[i] about the same block, and lets
      // callers list offsets in whatever order reads best, such as {kChunk + 128, 0}.
      std::sort(offsets.begin(), offsets.end());   /* answers come in this order */
      auto got = Hashes(h, offsets);
      for (size_t i = 0; i < offsets.size(); i++) {
         // A missing hash ends the loop before it is dereferenced. The two checks also tell a
         // dropped hash apart from a wrong one in the output.
         ASSERT_TRUE(got[i].has_value()) << "block at " << offsets[i];
         EXPECT_EQ(*got[i], Sha1(Block(h, offsets[i]))) << "block at " << offsets[i];
      }
   }

   // Block starts that go with MakeDisk: written blocks at 0, 8, kChunk + 64 and the end, and
   // unwritten ones at 16, kChunk and 2 * kChunk. The last entry rounds 33768 down to a multiple
   // of 8, which leaves it at 33768. Together they touch all three chunks.
   const std::vector<uint64_t> table_ = {0,          8,           16,
                                         kChunk,     kChunk + 64, 2 * kChunk,
                                         kCapacity - 4 - (kCapacity - 4) % 8};
};

// A lookup, the digest's own counters and the offline check each have to agree that the digest is
// complete, so a fault in one of these views shows up against the others.
TEST_F(DigestTest, EnableMakesTheDigestDiskAndHashesEveryBlock)
{
   MakeDisk();
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   EXPECT_EQ(DBGet(Disk(), "digestFilename"), "disk-digest.tqdk");
   EXPECT_EQ(DBGet(Disk(), "digestType"), "file");
   EXPECT_EQ(DBGet(DigestDisk(), "isDigest"), "true");
   // The second round opens the disk again after a close that followed no writes. The hashes have
   // to survive that, so opening and closing alone may not mark chunks as written.
   for (int round = 0; round < 2; round++) {
      DiskHandle h = Open();
      ASSERT_NE(h, nullptr);
      bool opened = false;
      EXPECT_EQ(DiskLib_HasDigestAndOpened(h, &opened), 0u);
      EXPECT_TRUE(opened);
      ExpectHashesMatch(h, table_);
      DigestInfo *info = nullptr;
      ASSERT_EQ(DiskLib_DigestGetInfo(h, nullptr, &info), 0u);
      ASSERT_NE(info, nullptr);
      // Rounding up counts the half block at the end: (33772 + 7) / 8 = 4222. Plain division would
      // give 4221 and miss it.
      EXPECT_EQ(info->numBlocks, (kCapacity + 7) / 8);
      EXPECT_EQ(info->validHashes, info->numBlocks);
      EXPECT_EQ(info->incomplete, 0);
      EXPECT_STREQ(info->digestFileName, "disk-digest.tqdk");
      DigestLib_FreeInfo(info);
      ASSERT_EQ(DiskLib_Close(h), 0u);
   }
   // The result variables start with the opposite of the expected answer, here and with 99 for the
   // count below, so a call that returns success without storing a result does not pass.
   bool need = true;
   EXPECT_EQ(DiskLib_DigestNeedRecompute(Disk().c_str(), nullptr, &need), 0u);
   EXPECT_FALSE(need);
   uint32_t count = 99;
   DigestMismatch *details = nullptr;
   EXPECT_EQ(DiskLib_DigestCheck(Disk().c_str(), nullptr, false, nullptr, nullptr, &count,
                                 &details),
             0u);
   EXPECT_EQ(count, 0u);
}

// The loss of hashes is checked twice, first through the handle that wrote and then after a clean
// close and reopen. The first covers the journal in use, the second what was kept of it on disk.
TEST_F(DigestTest, WritesJournalTheirChunksUntilRecompute)
{
   MakeDisk();
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   DiskHandle h = Open();
   ASSERT_NE(h, nullptr);
   // Sector kChunk + 128 is in chunk 1, which spans sectors 16384 to 32767. The block at kChunk is
   // not touched by the write, yet it loses its hash too, as the journal knows chunks and not
   // blocks; the neighbours at 0 and 2 * kChunk keep theirs.
   Write(h, kChunk + 128, 'q');
   auto got = Hashes(h, {0, kChunk, kChunk + 128, 2 * kChunk});
   EXPECT_TRUE(got[0].has_value());
   EXPECT_FALSE(got[1].has_value()) << "a written chunk holds stale hashes";
   EXPECT_FALSE(got[2].has_value());
   EXPECT_TRUE(got[3].has_value());
   ASSERT_EQ(DiskLib_Close(h), 0u);

   h = Open();
   ASSERT_NE(h, nullptr);
   got = Hashes(h, {0, kChunk + 128, 2 * kChunk});
   EXPECT_TRUE(got[0].has_value()) << "chunks not written keep their hashes";
   EXPECT_FALSE(got[1].has_value());
   EXPECT_TRUE(got[2].has_value());
   DigestInfo *info = nullptr;
   ASSERT_EQ(DiskLib_DigestGetInfo(h, nullptr, &info), 0u);
   // One whole chunk is gone: 4222 - 2048 = 2174 hashes remain. The write touched a single block,
   // so the number depends on the chunk size and not on how much was written.
   EXPECT_EQ(info->validHashes, info->numBlocks - kChunk / 8);
   EXPECT_EQ(info->incomplete, 1);
   DigestLib_FreeInfo(info);
   ASSERT_EQ(DiskLib_Close(h), 0u);

   bool need = false;
   EXPECT_EQ(DiskLib_DigestNeedRecompute(Disk().c_str(), nullptr, &need), 0u);
   EXPECT_TRUE(need);
   ASSERT_EQ(DiskLib_DigestRecompute(Disk().c_str(), nullptr, nullptr, nullptr, false), 0u);
   h = Open();
   ASSERT_NE(h, nullptr);
   ExpectHashesMatch(h, table_);
   // The table has no entry for the block that was written, so it is checked separately. Its hash
   // has to be that of the new content, while the table shows that its neighbours in chunk 1 came
   // back as well.
   ExpectHashesMatch(h, {kChunk + 128});
   ASSERT_EQ(DiskLib_Close(h), 0u);
   // The variable still holds true from the query before the recompute, so the expected false has
   // to be stored by this call.
   EXPECT_EQ(DiskLib_DigestNeedRecompute(Disk().c_str(), nullptr, &need), 0u);
   EXPECT_FALSE(need);
}

/* Hash records of 16 chunks fill one output buffer: a disk of more than
 * two buffers' worth, written on both sides of each buffer boundary. */
TEST_F(DigestTest, RecordsAcrossHashBuffersSurviveHashingAndRecompute)
{
   // This makes 33 full chunks and a short one, 34 in all. With 16 chunks to a buffer the first
   // two buffers end after chunks 15 and 31, and the third takes chunks 32 and 33.
   const uint64_t capacity = 33 * kChunk + 1004;
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "disk.tqdk", capacity), 0u);
   // Chunks 15 and 16 lie on the two sides of the first boundary, 31 and 32 on those of the
   // second, and the last entry is the half block that ends the disk. A record put into the wrong
   // buffer, or a buffer flushed to the wrong place, gives a wrong hash at one of these.
   const std::vector<uint64_t> written = {0,           15 * kChunk + 8, 16 * kChunk,
                                          17 * kChunk, 31 * kChunk + 64, 32 * kChunk,
                                          capacity - 4};
   DiskHandle h = Open();
   ASSERT_NE(h, nullptr);
   for (uint64_t s : written) {
      Write(h, s, 'w');
   }
   ASSERT_EQ(DiskLib_Close(h), 0u);
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   std::vector<uint64_t> blocks;
   for (uint64_t s : written) {
      // A lookup takes block starts, hence the rounding. The sectors listed above are already
      // multiples of 8, the last because 1004 - 4 = 1000 = 125 * 8, so for them it changes
      // nothing.
      blocks.push_back(s - s % 8);
   }
   for (uint64_t s : {uint64_t(8 * kChunk), 20 * kChunk + 800, 33 * kChunk}) {
      blocks.push_back(s);   /* chunks never written */
   }

   h = Open();
   ASSERT_NE(h, nullptr);
   ExpectHashesMatch(h, blocks);
   // These writes go to new blocks in chunks that already hold data, right beside the boundaries.
   // The recompute has to restore the older blocks of the chunks too, for example 15 * kChunk + 8,
   // which this write leaves alone but whose hash is dropped with its chunk.
   Write(h, 15 * kChunk + 16, 'x');
   Write(h, 16 * kChunk + 8, 'y');
   Write(h, 32 * kChunk + 24, 'z');
   ASSERT_EQ(DiskLib_Close(h), 0u);
   ASSERT_EQ(DiskLib_DigestRecompute(Disk().c_str(), nullptr, nullptr, nullptr, false), 0u);

   h = Open();
   ASSERT_NE(h, nullptr);
   // The offsets from before the second round of writes stay in the list, so the same pass shows
   // that the recompute did not disturb the records of chunks it had no need to touch.
   blocks.insert(blocks.end(), {15 * kChunk + 16, 16 * kChunk + 8, 32 * kChunk + 24});
   ExpectHashesMatch(h, blocks);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   uint32_t count = 99;
   DigestMismatch *details = nullptr;
   EXPECT_EQ(DiskLib_DigestCheck(Disk().c_str(), nullptr, false, nullptr, nullptr, &count,
                                 &details),
             0u);
   EXPECT_EQ(count, 0u);
}

TEST_F(DigestTest, AnUncleanCloseIsProcessedByTheJournalOnReopen)
{
   MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_FLAT);
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   // A process that ends with the disk open stands in for a crash: the close, with whatever it
   // would have settled in the digest, does not take place. Doing this in a child process leaves
   // the test itself alive to look at the result.
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   // The child reports through its exit status, 2 for a failed open and 3 for a failed write,
   // since a gtest failure recorded in the child would not reach the parent. It leaves with _exit
   // so that neither exit handlers nor the test framework's shutdown run a second time.
   if (pid == 0) {
      DiskHandle h = nullptr;
      if (DiskLib_Open(Disk().c_str(), DISKLIB_OPEN_LOCK, nullptr, &h) != 0) {
         _exit(2);
      }
      std::string data(512, 'x');
      _exit(DiskLib_Write(h, 2 * kChunk + 8, 1, data.data(), nullptr, nullptr) == 0 ? 0 : 3);
   }
   int status = 0;
   // The wait has to come before the disk is opened again: the child opened it with the lock flag,
   // and its write must be finished.
   ASSERT_EQ(waitpid(pid, &status, 0), pid);
   ASSERT_TRUE(WIFEXITED(status));
   ASSERT_EQ(WEXITSTATUS(status), 0);

   DiskHandle h = Open();
   ASSERT_NE(h, nullptr);
   bool opened = false;
   EXPECT_EQ(DiskLib_HasDigestAndOpened(h, &opened), 0u);
   // The digest has to be usable right away, not thrown away because of the crash. If it were not
   // open, the lookups below would say nothing about single chunks.
   ASSERT_TRUE(opened);
   // One sector was written, in the short third chunk. Both blocks asked for there have lost their
   // hashes, though 2 * kChunk was not written, while chunks 0 and 1 keep theirs.
   auto got = Hashes(h, {0, kChunk, 2 * kChunk, 2 * kChunk + 8});
   EXPECT_TRUE(got[0].has_value());
   EXPECT_TRUE(got[1].has_value());
   EXPECT_FALSE(got[2].has_value());
   EXPECT_FALSE(got[3].has_value());
   ASSERT_EQ(DiskLib_Close(h), 0u);
   ASSERT_EQ(DiskLib_DigestRecompute(Disk().c_str(), nullptr, nullptr, nullptr, false), 0u);
   h = Open();
   ASSERT_NE(h, nullptr);
   ExpectHashesMatch(h, {0, 2 * kChunk, 2 * kChunk + 8});
   ASSERT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DigestTest, ABrokenDigestIsRefusedAndBothFilesStayAsTheyWere)
{
   // Each case spoils one header field of an otherwise complete digest, so a refusal can be put
   // down to that field. Lambdas without captures convert to the plain function pointer.
   struct Case {
      const char *name;
      void (*patch)(DigestHeader *h);
   } cases[] = {
      {"hash offset 0", [](DigestHeader *h) { h->hashOffset = 0; }},
      {"capacity of another disk", [](DigestHeader *h) { h->capacity += 4096; }},
      {"hash bitmap larger than the disk", [](DigestHeader *h) { h->hashBitmapDiskSize = 1u << 20; }},
      {"unknown record size", [](DigestHeader *h) { h->hashSize = 7; }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      MakeDisk();
      ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
      DiskHandle d = nullptr;
      ASSERT_EQ(DiskLib_Open(DigestDisk().c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_KEEP_CID,
                             nullptr, &d),
                0u);
      DigestHeader *header = nullptr;
      // The read below moves 8 sectors, 4096 bytes, straight into the structure, so DigestHeader
      // may not be smaller than that. The buffer is aligned to 4096 bytes and has to be released
      // with free.
      ASSERT_EQ(posix_memalign(reinterpret_cast<void **>(&header), 4096, sizeof *header), 0);
      ASSERT_EQ(DiskLib_Read(d, 0, 8, header, nullptr, nullptr), 0u);
      c.patch(header);
      ASSERT_EQ(DiskLib_Write(d, 0, 8, header, nullptr, nullptr), 0u);
      free(header);
      ASSERT_EQ(DiskLib_Close(d), 0u);

      // The snapshots are taken after the patched digest is closed and before the data disk is
      // opened, so that they cover the open, the lookup and the refused recompute.
      std::string data = FileBytes(Disk()), digest = FileBytes(DigestDisk());
      DiskHandle h = Open(DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY);
      // A bad digest does not keep the disk from opening; its data stays readable. The refusal
      // shows in the two calls below, which report that the disk names a digest that is not open.
      ASSERT_NE(h, nullptr);
      bool opened = true;
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_HasDigestAndOpened(h, &opened)), DISKLIBERR_INVAL);
      DiskLibError err = 0;
      Hashes(h, {0}, &err);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), DISKLIBERR_INVAL);
      ASSERT_EQ(DiskLib_Close(h), 0u);
      EXPECT_EQ(DISKLIB_ERROR_CODE(
                   DiskLib_DigestRecompute(Disk().c_str(), nullptr, nullptr, nullptr, false)),
                DISKLIBERR_DIGEST);
      // Comparing inside EXPECT_TRUE keeps a failure message short, where EXPECT_EQ would print
      // the contents of both files.
      EXPECT_TRUE(FileBytes(Disk()) == data);
      EXPECT_TRUE(FileBytes(DigestDisk()) == digest);
      // The next case creates the same two names again, so both files have to be gone. This also
      // shows that a disk can be deleted while its digest is unusable.
      ASSERT_EQ(DiskLib_Unlink(Disk().c_str(), nullptr), 0u);
      ASSERT_FALSE(File_Exists(DigestDisk().c_str())) << "the delete left the digest";
   }
}

TEST_F(DigestTest, DisableRemovesTheDigestDiskAndTheKeys)
{
   MakeDisk();
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   ASSERT_TRUE(File_Exists(DigestDisk().c_str()));
   ASSERT_EQ(DiskLib_DigestDisable(Disk().c_str(), nullptr, false), 0u);
   EXPECT_FALSE(File_Exists(DigestDisk().c_str()));
   EXPECT_EQ(DBGet(Disk(), "digestFilename"), "<none>");
   EXPECT_EQ(DBGet(Disk(), "digestType"), "<none>");
   // With the keys gone there is nothing left to disable, and the second call says so with an
   // error instead of succeeding quietly.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_DigestDisable(Disk().c_str(), nullptr, false)),
             DISKLIBERR_INVAL);
   /* The data is untouched. */
   DiskHandle h = Open();
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(Block(h, kChunk + 64).substr(0, 4 * 512), std::string(4 * 512, 'c'));
   ASSERT_EQ(DiskLib_Close(h), 0u);
}

// Letting go of a disk's digest: a digest that cannot be read back when it
// is let go stays with the disk, still open, and goes at the next try.
TEST_F(DigestTest, ADigestThatCannotBeLetGoStaysWithItsDisk)
{
   MakeDisk();
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   // The copy is made while no handle is open. It is used twice: to bring the file back after the
   // truncation, and at the end to show that letting go of the digest left no change in it.
   std::string digest = FileBytes(DigestDisk());
   DiskHandle h = Open();
   ASSERT_NE(h, nullptr);
   bool opened = false;
   ASSERT_EQ(DiskLib_HasDigestAndOpened(h, &opened), 0u);
   ASSERT_TRUE(opened);
   // This empties the file behind the open handle. The attempt to let go then fails, and the
   // lookup of the state below has to show the digest still attached and open.
   ASSERT_EQ(truncate(DigestDisk().c_str(), 0), 0);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_ClearDigestDiskHandle(h)), DISKLIBERR_DIGEST);
   EXPECT_TRUE(Logged("DiskLib_ClearDigestDiskHandle: Failed to close digest handle"));
   opened = false;
   EXPECT_EQ(DiskLib_HasDigestAndOpened(h, &opened), 0u);
   EXPECT_TRUE(opened);
   // The temporary stream is destroyed at the end of this statement, which flushes and closes it
   // before the next call reads the file. Truncating and rewriting keeps the same file, so a
   // descriptor that is already open sees the restored bytes.
   std::ofstream(DigestDisk(), std::ios::binary | std::ios::trunc) << digest;
   EXPECT_EQ(DiskLib_ClearDigestDiskHandle(h), 0u);
   // Named by the disk, open no more.
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_HasDigestAndOpened(h, &opened)), DISKLIBERR_INVAL);
   // Letting go once more, with no digest open, is a success. A null handle, tested at the end, is
   // an error.
   EXPECT_EQ(DiskLib_ClearDigestDiskHandle(h), 0u);
   EXPECT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(FileBytes(DigestDisk()), digest);
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_ClearDigestDiskHandle(nullptr)), DISKLIBERR_INVAL);
   PrintLogIfFailed();
}

TEST_F(DigestTest, EnablingAgainReplacesTheDigest)
{
   MakeDisk();
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   DiskHandle h = Open();
   // This write drops the hashes of chunk 0, which holds the first three blocks of the table. They
   // match again below without a recompute, so the second enable has to hash the disk anew and not
   // keep the digest it finds.
   Write(h, 16, 'n');
   ASSERT_EQ(DiskLib_Close(h), 0u);
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   h = Open();
   ASSERT_NE(h, nullptr);
   ExpectHashesMatch(h, table_);
   ASSERT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DigestTest, LookupRefusesOffsetsOffABlockOrBeyondTheDisk)
{
   MakeDisk();
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   DiskHandle h = Open();
   ASSERT_NE(h, nullptr);
   // The two offsets fail for different reasons. 3 is not a multiple of 8, while kCapacity + 4 =
   // 33776 = 4222 * 8 is, but the blocks are numbered 0 to 4221, so it is the first one beyond the
   // disk.
   for (uint64_t bad : {uint64_t(3), uint64_t(kCapacity + 4)}) {
      DiskLibError err = 0;
      // A valid offset goes along with the bad one: one bad entry makes the whole lookup fail,
      // rather than being reported as a block without a hash.
      Hashes(h, {0, bad}, &err);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), DISKLIBERR_DIGEST) << bad;
      // The low part of the error gives the disk library's code, and the bits above it carry the
      // digest library's own error. Tests that compare the whole value with a plain code therefore
      // also require that no inner error is set.
      EXPECT_EQ(err >> 8, DIGESTLIB_ERR_INVALID) << bad;
   }
   ASSERT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DigestTest, BadOptionsCreateNothingAndSha256Works)
{
   MakeDisk();
   // Coverage, block size and algorithm, in that order. A 4 MiB chunk has 64 blocks of 64 KiB;
   // with 20-byte hashes their records take 1280 bytes, two and a half sectors, while the 32-byte
   // hashes of the second set take 2048 bytes, four whole sectors.
   DigestOptions bad = {0x400000, 65536, 1, {0, 0}};
   EXPECT_EQ(DiskLib_DigestEnableWithOptions(Disk().c_str(), nullptr, nullptr, nullptr, &bad),
             (DiskLibError)DISKLIBERR_INVAL);
   // A refusal must come before anything is created. A digest file left behind, or a key that
   // names one, would stand in the way of the enable that follows.
   EXPECT_FALSE(File_Exists(DigestDisk().c_str()));
   EXPECT_EQ(DBGet(Disk(), "digestFilename"), "<none>");
   DigestOptions sha256 = {0x400000, 65536, 2, {0, 0}};
   EXPECT_EQ(DiskLib_DigestEnableWithOptions(Disk().c_str(), nullptr, nullptr, nullptr, &sha256),
             0u);
   DiskHandle h = Open();
   ASSERT_NE(h, nullptr);
   DigestInfo *info = nullptr;
   ASSERT_EQ(DiskLib_DigestGetInfo(h, nullptr, &info), 0u);
   EXPECT_EQ(info->hashSize, 32);
   EXPECT_EQ(info->blockSize, 65536u);
   // Only the counters are compared here, because the lookup helper cuts its buffer into 20-byte
   // records and this digest's records have 32 bytes.
   EXPECT_EQ(info->validHashes, info->numBlocks);
   DigestLib_FreeInfo(info);
   ASSERT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DigestTest, GrowthFollowsTheDataDisk)
{
   for (DiskLibCreateType type :
        {DISKLIB_CREATETYPE_MONOLITHIC_FLAT, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE}) {
      SCOPED_TRACE(DiskLib_CreateTypeName(type));
      MakeDisk(type);
      ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
      // 33772 + 49152 = 82924 sectors, so the growth starts inside a block and adds more than
      // three chunks' worth of new ones.
      const uint64_t grown = kCapacity + 3 * kChunk;
      ASSERT_EQ(DiskLib_Grow(Disk().c_str(), nullptr, grown, false, nullptr, nullptr), 0u);
      DiskHandle h = Open();
      ASSERT_NE(h, nullptr);
      DigestInfo *info = nullptr;
      DiskLibInfo *disk = nullptr;
      ASSERT_EQ(DiskLib_DigestGetInfo(h, &disk, &info), 0u);
      ASSERT_NE(info, nullptr);
      /* Sparse disks round the capacity up to whole grains. */
      const uint64_t capacity = disk->capacity;
      DiskLib_FreeInfo(disk);
      EXPECT_GE(capacity, grown);
      EXPECT_EQ(info->numBlocks, (capacity + 7) / 8);
      /* The old whole blocks keep their hashes; the rest waits for a recompute. */
      EXPECT_EQ(info->validHashes, kCapacity / 8);
      DigestLib_FreeInfo(info);
      ExpectHashesMatch(h, {0, 8, kChunk + 64, 2 * kChunk});
      ASSERT_EQ(DiskLib_Close(h), 0u);
      ASSERT_EQ(DiskLib_DigestRecompute(Disk().c_str(), nullptr, nullptr, nullptr, false), 0u);
      h = Open();
      ASSERT_NE(h, nullptr);
      // After the recompute these cover the old first block, the block that was short before the
      // growth, the last block of the grown disk and one in the new part. For a capacity of 82924
      // the last one starts at 82923 / 8 * 8 = 82920.
      ExpectHashesMatch(h, {0, kCapacity - 4 - (kCapacity - 4) % 8, (capacity - 1) / 8 * 8, 4 * kChunk});
      ASSERT_EQ(DiskLib_Close(h), 0u);
      // The next type uses the same file names. The delete has to take the digest with it, also
      // after that has grown.
      ASSERT_EQ(DiskLib_Unlink(Disk().c_str(), nullptr), 0u);
      ASSERT_FALSE(File_Exists(DigestDisk().c_str())) << "the delete left the digest";
   }
}

/* Past about 1.8 GiB the hash bitmap no longer fits before sector 128: a
 * version-1 digest's records must move, through a new digest disk. */
TEST_F(DigestTest, GrowthThatMovesTheRecordsKeepsEveryHash)
{
   // One bit for each block: 230 chunks need 471040 bits or 115 sectors, which from sector 9 end
   // at 124. For 320 chunks it is 655360 bits or 160 sectors, ending at 169, beyond sector 128
   // where the records began.
   const uint64_t capacity = 230 * kChunk, grown = 320 * kChunk;
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "disk.tqdk", capacity), 0u);
   DiskHandle h = Open();
   ASSERT_NE(h, nullptr);
   for (uint64_t s : {uint64_t(0), 100 * kChunk + 8, capacity - 8}) {
      Write(h, s, 'g');
   }
   ASSERT_EQ(DiskLib_Close(h), 0u);
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Grow(Disk().c_str(), nullptr, grown, false, nullptr, nullptr), 0u);

   // The name a digest of the digest would have: the move must not leave a second file under it,
   // and the disk must still name its digest as before.
   EXPECT_FALSE(File_Exists(Path("disk-digest.tqdk-digest").c_str()));
   EXPECT_EQ(DBGet(Disk(), "digestFilename"), "disk-digest.tqdk");
   EXPECT_EQ(DBGet(DigestDisk(), "isDigest"), "true");
   h = Open();
   ASSERT_NE(h, nullptr);
   ExpectHashesMatch(h, {0, 8, 100 * kChunk + 8, 150 * kChunk, capacity - 8});
   // The first and the last block of the added part. The old capacity is a whole number of chunks,
   // so unlike in the test above no old block was short, and all capacity / 8 old hashes remain.
   auto got = Hashes(h, {capacity, grown - 8});
   EXPECT_FALSE(got[0].has_value()) << "the grown part waits for a recompute";
   EXPECT_FALSE(got[1].has_value());
   DigestInfo *info = nullptr;
   ASSERT_EQ(DiskLib_DigestGetInfo(h, nullptr, &info), 0u);
   // The records now begin at the next multiple of 128 sectors after the larger bitmap, which ends
   // at 169.
   EXPECT_EQ(info->hashOffset, 256u);
   EXPECT_EQ(info->numBlocks, grown / 8);
   EXPECT_EQ(info->validHashes, capacity / 8);
   DigestLib_FreeInfo(info);
   ASSERT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DigestTest, AChildOfADigestDiskGetsADigestChildOfItsOwn)
{
   MakeDisk();
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   const std::string child = Path("child.tqdk");
   testsupport::CreateChildDisk(Disk(), child);
   ASSERT_TRUE(File_Exists(Path("child-digest.tqdk").c_str()));
   EXPECT_EQ(DBGet(child, "digestFilename"), "child-digest.tqdk");
   EXPECT_EQ(DBGet(Path("child-digest.tqdk"), "isDigest"), "true");
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr, &h),
             0u);
   // No recompute has run on the child, which holds no data of its own yet. Its hashes are
   // therefore found through the parent's digest.
   ExpectHashesMatch(h, table_);
   Write(h, kChunk + 128, 'k');
   ASSERT_EQ(DiskLib_Close(h), 0u);
   ASSERT_NO_FATAL_FAILURE(ExpectRecomputedChildOverItsParent(child));
}

/* A child made straight on a digest disk is a digest child of it: whatever
 * type the caller asks for, it takes the type a digest child of that digest
 * takes (the caller's request is left as it gave it), and reads through to
 * the digest's bytes. */
TEST_F(DigestTest, AChildOfTheDigestDiskItselfTakesADigestsType)
{
   MakeDisk();
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   for (DiskLibCreateType asked :
        {DISKLIB_CREATETYPE_2GB_SPARSE, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE}) {
      SCOPED_TRACE(DiskLib_CreateTypeNameChecked(asked));
      const std::string child = Path("d-child.tqdk");
      // The second pass creates the same file name. In the first pass there is nothing to remove,
      // and the result of the call is not needed.
      unlink(child.c_str());
      DiskHandle d = nullptr;
      ASSERT_EQ(DiskLib_Open(DigestDisk().c_str(), DISKLIB_OPEN_LOCK, nullptr, &d), 0u);
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.createType = asked;
      // The name has to be on the heap, as DiskLib_FreeCreateParam releases it together with the
      // rest of the parameters. The memset before makes the fields that are not set here zero or
      // null.
      p.fileName = strdup(child.c_str());
      p.u.sparse.grainSize = 128;
      EXPECT_EQ(DiskLib_CreateChild(d, &p, nullptr, nullptr), 0u);
      EXPECT_EQ(p.createType, asked);
      EXPECT_EQ(p.objParams, nullptr);
      DiskLib_FreeCreateParam(&p);
      std::string header(4096, '\0');
      // The header is read through the digest's own handle before that is closed, for comparison
      // with what the new child returns for the same sectors.
      ASSERT_EQ(DiskLib_Read(d, 0, 8, &header[0], nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_Close(d), 0u);
      std::string text = FileBytes(child).substr(0, 4096);
      EXPECT_NE(text.find("createType=\"monolithicSparse\""), std::string::npos);
      EXPECT_NE(text.find("parentFileNameHint=\"disk-digest.tqdk\""), std::string::npos);
      ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr, &d),
                0u);
      // Filled with a pattern so that bytes the read does not deliver differ from the header and
      // cannot pass as zeros.
      std::string read(4096, '?');
      EXPECT_EQ(DiskLib_Read(d, 0, 8, &read[0], nullptr, nullptr), 0u);
      EXPECT_EQ(read, header);
      ASSERT_EQ(DiskLib_Close(d), 0u);
   }
   PrintLogIfFailed();
}

/* A child digest whose content ID no longer matches its disk is made again
 * from its parent digest: what the child disk holds itself waits for a
 * recompute, the rest keeps the parent's hashes. */
TEST_F(DigestTest, AStaleChildDigestStartsAgainFromItsParent)
{
   MakeDisk();
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   const std::string child = Path("child.tqdk"), childDigest = Path("child-digest.tqdk");
   testsupport::CreateChildDisk(Disk(), child);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr, &h),
             0u);
   Write(h, kChunk + 128, 'k');
   ASSERT_EQ(DiskLib_Close(h), 0u);
   // Gives the child's own chunk its hashes first. When they are missing further down, the rebuilt
   // digest is the cause and not the journal entry left by the write.
   ASSERT_EQ(DiskLib_DigestRecompute(child.c_str(), nullptr, nullptr, nullptr, false), 0u);

   /* The child digest's header names another content ID. */
   DiskHandle d = nullptr;
   ASSERT_EQ(DiskLib_Open(childDigest.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr,
                          &d),
             0u);
   std::string header(4096, '\0');
   ASSERT_EQ(DiskLib_Read(d, 0, 8, &header[0], nullptr, nullptr), 0u);
   // XOR with a value other than zero changes the byte whatever it was, so the ID in the header is
   // sure to differ from the one before.
   header[16] = static_cast<char>(header[16] ^ 0x5a);
   ASSERT_EQ(DiskLib_Write(d, 0, 8, header.data(), nullptr, nullptr), 0u);
   ASSERT_EQ(DiskLib_Close(d), 0u);

   ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr, &h),
             0u);
   // Chunks 0 and 2 hold nothing of the child's own, so the parent's hashes are right for them.
   // Chunk 1 holds the child's write, and a parent hash there would describe data the child no
   // longer shows.
   ExpectHashesMatch(h, {0, 8, 16, 2 * kChunk});
   auto got = Hashes(h, {kChunk, kChunk + 128});
   EXPECT_FALSE(got[0].has_value()) << "a chunk of the child's own loses its hashes";
   EXPECT_FALSE(got[1].has_value());
   ASSERT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(DBGet(child, "digestFilename"), "child-digest.tqdk");
   EXPECT_EQ(DBGet(childDigest, "isDigest"), "true");
   bool need = false;
   EXPECT_EQ(DiskLib_DigestNeedRecompute(child.c_str(), nullptr, &need), 0u);
   EXPECT_TRUE(need);
   ASSERT_NO_FATAL_FAILURE(ExpectRecomputedChildOverItsParent(child));
}

TEST_F(DigestTest, EnablingAChainGivesEveryLinkADigest)
{
   MakeDisk();
   const std::string child = Path("child.tqdk");
   testsupport::CreateChildDisk(Disk(), child);
   // Written before there is a digest, so this block is not covered by a journal: the enable has
   // to hash it from the child's own data, over what the parent holds.
   testsupport::WriteDiskSector(child, 2 * kChunk + 16, 'w');
   ASSERT_EQ(DiskLib_DigestEnable(child.c_str(), nullptr, nullptr, nullptr), 0u);
   EXPECT_EQ(DBGet(Disk(), "digestFilename"), "disk-digest.tqdk");
   EXPECT_EQ(DBGet(child, "digestFilename"), "child-digest.tqdk");
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr, &h),
             0u);
   ExpectHashesMatch(h, table_);
   ExpectHashesMatch(h, {2 * kChunk + 16});
   ASSERT_EQ(DiskLib_Close(h), 0u);
   // With true as the last argument the call removes the digests of the whole chain. The
   // single-disk tests pass false.
   ASSERT_EQ(DiskLib_DigestDisable(child.c_str(), nullptr, true), 0u);
   EXPECT_FALSE(File_Exists(Path("child-digest.tqdk").c_str()));
   EXPECT_FALSE(File_Exists(DigestDisk().c_str()));
   EXPECT_EQ(DBGet(Disk(), "digestFilename"), "<none>");
}

TEST_F(DigestTest, AClonedDiskTakesACopyOfItsDigest)
{
   MakeDisk();
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   const std::string clone = Path("clone.tqdk");
   DiskHandle h = Open(DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY);
   ASSERT_NE(h, nullptr);
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   ASSERT_EQ(DiskLib_CloneCreateParam(h, DISKLIB_CLONE_KIND_SAME_TYPE, clone.c_str(), 0, 0, 0,
                                      nullptr, &p),
             0u);
   ASSERT_EQ(DiskLib_Clone(h, &p, nullptr, nullptr), 0u);
   DiskLib_FreeCreateParam(&p);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(DBGet(clone, "digestFilename"), "clone-digest.tqdk");
   EXPECT_EQ(DBGet(Path("clone-digest.tqdk"), "isDigest"), "true");
   // The clone is opened by itself and its hashes are compared with its own data. No recompute
   // runs first, so they must have come along with the copy.
   ASSERT_EQ(DiskLib_Open(clone.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
   ExpectHashesMatch(h, table_);
   ASSERT_EQ(DiskLib_Close(h), 0u);
   EXPECT_EQ(DBGet(Disk(), "digestFilename"), "disk-digest.tqdk");
}

/* A child cloned over a copy of its parent: its digest becomes a child of
 * the copy's digest; a parent without a digest is refused. */
TEST_F(DigestTest, AChildClonedOverAnotherParentTakesThatParentsDigest)
{
   MakeDisk();
   ASSERT_EQ(DiskLib_DigestEnable(Disk().c_str(), nullptr, nullptr, nullptr), 0u);
   const std::string child = Path("child.tqdk"), copy = Path("copy.tqdk");
   const std::string moved = Path("moved.tqdk"), bare = Path("bare.tqdk");
   testsupport::CreateChildDisk(Disk(), child);
   DiskHandle h = nullptr;
   ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr, &h),
             0u);
   Write(h, kChunk + 128, 'm');
   ASSERT_EQ(DiskLib_Close(h), 0u);
   // Completes the child's digest before it is cloned. Otherwise the hashes of chunk 1 would be
   // missing at the source, and the checks on the clone could not ask for them.
   ASSERT_EQ(DiskLib_DigestRecompute(child.c_str(), nullptr, nullptr, nullptr, false), 0u);
   // One helper for both kinds of clone: without a parent it copies the opened disk, with one it
   // puts the child's clone over that parent. It returns the clone's error for the caller to
   // judge, and uses EXPECT inside because ASSERT does not work in a function that returns a
   // value.
   auto cloneOf = [&](const std::string &from, uint32_t flags, const char *parent,
                      const std::string &to) {
      DiskHandle src = nullptr;
      EXPECT_EQ(DiskLib_Open(from.c_str(), flags, nullptr, &src), 0u);
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      EXPECT_EQ(DiskLib_CloneCreateParam(src, DISKLIB_CLONE_KIND_SAME_TYPE, to.c_str(), 0, 0, 0,
                                         nullptr, &p),
                0u);
      DiskLibError e = parent == nullptr
                          ? DiskLib_Clone(src, &p, nullptr, nullptr)
                          : DiskLib_CloneChildWithDestParent(src, parent, &p, nullptr, nullptr, 0);
      DiskLib_FreeCreateParam(&p);
      EXPECT_EQ(DiskLib_Close(src), 0u);
      return e;
   };
   const uint32_t ro = DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY;
   ASSERT_EQ(cloneOf(Disk(), ro, nullptr, copy), 0u);
   ASSERT_EQ(cloneOf(child, ro, copy.c_str(), moved), 0u);
   EXPECT_EQ(DBGet(moved, "digestFilename"), "moved-digest.tqdk");
   EXPECT_EQ(DBGet(Path("moved-digest.tqdk"), "isDigest"), "true");
   ASSERT_EQ(DiskLib_Open(moved.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT, nullptr, &h),
             0u);
   ExpectHashesMatch(h, table_);
   ExpectHashesMatch(h, {kChunk + 128});
   DiskLibInfo *info = nullptr;
   // The data disk's digest has a handle of its own. Asking that for its links shows the digest
   // chain itself: two links, the moved child's digest and, at index 1, that of the copy and not
   // that of the original parent.
   ASSERT_EQ(DiskLib_GetInfo(DiskLib_GetDigestHandle(h), &info), 0u);
   ASSERT_EQ(info->numLinks, 2);
   EXPECT_EQ(std::string(info->linkNames[1]), Path("copy-digest.tqdk"));
   DiskLib_FreeInfo(info);
   ASSERT_EQ(DiskLib_Close(h), 0u);

   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "bare.tqdk", kCapacity), 0u);
   EXPECT_EQ(cloneOf(child, ro, bare.c_str(), Path("orphan.tqdk")),
             (DiskLibError)DISKLIBERR_INVAL);
   // Neither file may exist after the refusal, so the missing digest of the parent has to be
   // noticed before the clone is created, or everything made until then has to be removed.
   EXPECT_FALSE(File_Exists(Path("orphan.tqdk").c_str()));
   EXPECT_FALSE(File_Exists(Path("orphan-digest.tqdk").c_str()));
}

TEST_F(DigestTest, AttachCreatesOrTakesADigestDisk)
{
   MakeDisk();
   // The two refusals mirror each other: a digest path with option 0, and option 1 without a
   // digest path.
   EXPECT_EQ(DiskLib_DigestDiskAttach(Disk().c_str(), DigestDisk().c_str(), nullptr, 0, nullptr,
                                      nullptr),
             (DiskLibError)DISKLIBERR_INVAL);
   EXPECT_EQ(DiskLib_DigestDiskAttach(Disk().c_str(), nullptr, nullptr, 1, nullptr, nullptr),
             (DiskLibError)DISKLIBERR_INVAL);
   /* Without a digest path, option 4 makes the digest chain without hashes. */
   ASSERT_EQ(DiskLib_DigestDiskAttach(Disk().c_str(), nullptr, nullptr, 4, nullptr, nullptr), 0u);
   EXPECT_EQ(DBGet(Disk(), "digestFilename"), "disk-digest.tqdk");
   bool need = false;
   EXPECT_EQ(DiskLib_DigestNeedRecompute(Disk().c_str(), nullptr, &need), 0u);
   EXPECT_TRUE(need);
   /* The expected digest, already attached, with option 2: nothing changes. */
   std::string before = FileBytes(DigestDisk());
   EXPECT_EQ(DiskLib_DigestDiskAttach(Disk().c_str(), DigestDisk().c_str(), nullptr, 2, nullptr,
                                      nullptr),
             0u);
   EXPECT_TRUE(FileBytes(DigestDisk()) == before);
   // Frees the expected name and clears the keys, so that the disk made below can be moved there.
   ASSERT_EQ(DiskLib_DigestDisable(Disk().c_str(), nullptr, false), 0u);

   /* A disk made elsewhere is moved to the expected name, marked and used. */
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "made.tqdk", 2048), 0u);
   ASSERT_EQ(DiskLib_DigestDiskAttach(Disk().c_str(), Path("made.tqdk").c_str(), nullptr, 1,
                                      nullptr, nullptr),
             0u);
   EXPECT_FALSE(File_Exists(Path("made.tqdk").c_str()));
   EXPECT_EQ(DBGet(DigestDisk(), "isDigest"), "true");
   EXPECT_EQ(DBGet(Disk(), "digestFilename"), "disk-digest.tqdk");
   // An attached disk starts without hashes. The recompute fills them in, and only after it can
   // the whole table be compared.
   ASSERT_EQ(DiskLib_DigestRecompute(Disk().c_str(), nullptr, nullptr, nullptr, false), 0u);
   DiskHandle h = Open();
   ASSERT_NE(h, nullptr);
   ExpectHashesMatch(h, table_);
   ASSERT_EQ(DiskLib_Close(h), 0u);
}

TEST_F(DigestTest, ANewDigestHeaderFollowsTheLayoutOfItsVersion)
{
   struct Case {
      uint8_t version;
      uint32_t alignment;
      uint8_t algorithm;
      uint64_t journalDisk, hashDisk, hashBitmapOffset, hashOffset, perChunk, createSize;
      uint8_t hashSize;
   } cases[] = {
      {1, 512, 1, 1, 1024, 9, 1152, 80, 167936, 20},
      {3, 4096, 2, 8, 1024, 24, 32896, 128, 299008, 32},
   };
   // In blocks of 8 sectors this is 4194304 hashes, and in chunks of 16384 sectors it is 2048
   // journal bits, the two counts checked below for both versions.
   const uint64_t capacity = 33554432;   /* 16 GiB */
   for (const Case &c : cases) {
      SCOPED_TRACE((int)c.version);
      DigestCreateParams p;
      DigestLib_InitCreateParams(&p);
      p.hashAlgorithm = c.algorithm;
      DigestFormatParams fmt = {c.version, c.alignment};
      uint64_t size = 0;
      ASSERT_EQ(DigestLib_FileGetCreateSize(capacity, &p, &fmt, &size), 0u);
      EXPECT_EQ(size, c.createSize);
      // The backing disk is made exactly as large as the size query asked for, so the layout is
      // also shown to fit into that size.
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "d.tqdk", size), 0u);
      DigestLibFile *file = nullptr;
      ASSERT_EQ(DigestLib_FileInit(Path("d.tqdk").c_str(), &p, &fmt, capacity, true, 0x1234,
                                   nullptr, &file),
                0u);
      /* A copy: the packed fields of the record are not aligned. */
      const DigestHeader h = *DigestLib_GetHeader(file);
      // Returns each field by value. The EXPECT macros take their arguments by reference, which
      // cannot be bound to a field of a packed structure.
      auto v = [](uint64_t x) { return x; };
      EXPECT_EQ(v(h.magic), DIGESTLIB_MAGIC);
      EXPECT_EQ(v(h.numBlocks), 4194304u);
      EXPECT_EQ(v(h.numJournalBits), 2048u);
      EXPECT_EQ(v(h.journalBitmapDiskSize), c.journalDisk);
      EXPECT_EQ(v(h.hashBitmapDiskSize), c.hashDisk);
      EXPECT_EQ(v(h.hashBitmapOffset), c.hashBitmapOffset);
      EXPECT_EQ(v(h.hashOffset), c.hashOffset);
      EXPECT_EQ(v(h.hashSize), c.hashSize);
      EXPECT_EQ(v(h.hashBufferSectors), 1280u);
      EXPECT_EQ(v(h.hashSectorsPerChunk), c.perChunk);
      EXPECT_EQ(v(h.contentID), 0x1234u);
      EXPECT_EQ(v(h.valid), 1u);
      EXPECT_EQ(DigestLib_GetChunkSectors(file), 16384u);
      /* Nothing is hashed yet. */
      EXPECT_TRUE(DigestLib_FileNeedRecompute(file));
      ASSERT_EQ(DigestLib_FileClose(file), 0u);
      // Both versions use the name d.tqdk, so the file has to go before the next pass.
      ASSERT_EQ(DiskLib_Unlink(Path("d.tqdk").c_str(), nullptr), 0u);
   }
   DigestLibFile *file = nullptr;
   // The two calls differ by one sector. Beyond the limit the size is refused; at the limit the
   // size passes and the call fails later, on the disk that does not exist. The distinct errors
   // pin the limit to the exact value.
   EXPECT_EQ(DigestLib_FileInit(Path("none.tqdk").c_str(), nullptr, nullptr,
                                DIGESTLIB_MAX_CAPACITY + 1, true, 0, nullptr, &file),
             DIGESTLIB_ERR_TOOLARGE);
   EXPECT_EQ(DigestLib_FileInit(Path("none.tqdk").c_str(), nullptr, nullptr,
                                DIGESTLIB_MAX_CAPACITY, true, 0, nullptr, &file),
             DIGESTLIB_ERR_DISKLIB);
}

TEST(DigestOptionsTest, TheOptionCheckFollowsItsRules)
{
   // Several rows differ from an accepted one in a single value: a coverage of 0x300000, an
   // algorithm of 3, a block size of 0. A coverage of 0 is accepted.
   struct Case {
      uint32_t coverage, block;
      uint8_t algorithm;
      bool ok;
   } cases[] = {
      {0x800000, 4096, 1, true},    {0x800000, 8192, 1, true},  {0x400000, 65536, 1, false},
      {0x400000, 65536, 2, true},   {0x300000, 4096, 1, false}, {0, 4096, 1, true},
      {0x800000, 4096, 3, false},   {0x800000, 0, 1, false},    {0x800000, 12288, 2, false},
   };
   for (const Case &c : cases) {
      DigestOptions o = {c.coverage, c.block, c.algorithm, {0, 0}};
      EXPECT_EQ(DiskLibVerifyDigestOptions("d", &o) == 0, c.ok)
         << c.coverage << " " << c.block << " " << (int)c.algorithm;
   }
}

TEST(DigestNamesTest, TheDigestDiskIsNamedBesideItsDisk)
{
   // The suffix goes before the extension, or at the end if there is none. The third row has a dot
   // in the directory only, which must not be taken for the start of an extension.
   struct Case {
      const char *path, *digest;
   } cases[] = {
      {"/vm/a.tqdk", "/vm/a-digest.tqdk"},
      {"/vm/name", "/vm/name-digest"},
      {"/v.m/name", "/v.m/name-digest"},
      {"disk.tqdk", "disk-digest.tqdk"},
   };
   for (const Case &c : cases) {
      char *name = DiskLib_DigestFileName(c.path);
      EXPECT_STREQ(name, c.digest);
      free(name);
   }
   // A bare digest name, as the disk stores it, is looked for in the disk's own directory. An
   // absolute one is used as it is, as the second call shows. Both results belong to the caller.
   char *full = DiskLibDigestFullPath("/vm/a.tqdk", "a-digest.tqdk");
   EXPECT_STREQ(full, "/vm/a-digest.tqdk");
   free(full);
   full = DiskLibDigestFullPath("/vm/a.tqdk", "/elsewhere/x.tqdk");
   EXPECT_STREQ(full, "/elsewhere/x.tqdk");
   free(full);
}

TEST(DigestSizeTest, CreateSizesFollowTheLayout)
{
   DigestCreateParams p;
   DigestLib_InitCreateParams(&p);
   EXPECT_EQ(p.journalCoverage, 0x800000u);
   EXPECT_EQ(p.blockSize, 4096u);
   EXPECT_EQ(p.hashAlgorithm, 1);
   uint64_t size = 0;
   DigestFormatParams v1 = {1, 512}, v3 = {3, 4096};
   EXPECT_EQ(DigestLib_FileGetCreateSize(33554432, &p, &v1, &size), 0u);
   // The records begin at sector 1152 and take 2048 * 80 = 163840 sectors, 164992 together, which
   // rounds up to 41 * 4096 = 167936.
   EXPECT_EQ(size, 167936u);
   p.hashAlgorithm = 2;
   EXPECT_EQ(DigestLib_FileGetCreateSize(33554432, &p, &v3, &size), 0u);
   // The same sum with 32-byte hashes: 32896 + 2048 * 128 = 295040, rounded up to 73 * 4096 =
   // 299008.
   EXPECT_EQ(size, 299008u);
   EXPECT_EQ(DigestLib_FileGetCreateSize(33554432, nullptr, &v1, &size), DIGESTLIB_ERR_UNKNOWN);
   EXPECT_STREQ(DigestLib_Err2String(DIGESTLIB_ERR_TOOLARGE), "The disk is too large");
   // A code that is not in the table still yields a text, so callers can print the result for
   // whatever error they hold.
   EXPECT_STREQ(DigestLib_ErrToMsg(42), "@&!*@*@(msg.digest.digest.unknown)Unknown digest error");
}

}  // namespace
