// A chain whose every link carries a digest, through every chain operation:
// attach, combine (top two, then down to the base), copy, reparent, rename
// (same folder, other folder, copying) and delete.  After each step the
// digest is judged by a reader written here from the digest file's layout
// alone (header, journal and hash bitmaps, records), which hashes every
// block of the disk's data again with OpenSSL, and the folder holds exactly
// the files it should: never a "-digest" disk without its disk.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "disklib/handle/diskLibChainModify.h"
#include "disklib/handle/diskLibDigest.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "disklib/tests/diskFilesTestUtil.h"
#include "datastruct/bitvector.h"
#include "file/file.h"
#include "testsupport/testDisks.h"

namespace {

constexpr uint64_t kChunk = 16384;                 /* the digest's 8 MiB chunk, in sectors */
constexpr uint64_t kCapacity = 2 * kChunk + 1004;  /* a short last block */

uint32_t Le32(const std::string &b, size_t at)
{
   uint32_t v;
   memcpy(&v, b.data() + at, 4);
   return v;
}

uint64_t Le64(const std::string &b, size_t at)
{
   uint64_t v;
   memcpy(&v, b.data() + at, 8);
   return v;
}

bool Bit(const std::string &area, uint64_t i)
{
   return i / 8 < area.size() && (((uint8_t)area[i / 8] >> (i % 8)) & 1) != 0;
}

/* Every sector of the disk at path (its chain), and its content ID. */
std::string ReadAll(const std::string &path, uint32_t *cid, std::string *digestName)
{
   DiskHandle h = nullptr;
   EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr, &h),
             0u)
      << path;
   if (h == nullptr) {
      return "";
   }
   DiskLibInfo *info = nullptr;
   EXPECT_EQ(DiskLib_GetInfo(h, &info), 0u);
   std::string data(info->capacity * 512, '\0');
   *cid = info->contentId;
   *digestName = info->digestFilename != nullptr ? info->digestFilename : "";
   EXPECT_EQ(DiskLib_Read(h, 0, info->capacity, &data[0], nullptr, nullptr), 0u);
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   return data;
}

std::string DirOf(const std::string &p) { return p.substr(0, p.rfind('/')); }

/*
 * The digest of the disk at path agrees with its data: the header belongs
 * to the data's content ID and is valid, and every block whose hash bit is
 * set (its chunk not marked stale in the journal) holds the SHA-1 of the
 * block's current content.  Returns the number of blocks so judged.
 */
uint64_t ExpectDigestMatches(const std::string &path)
{
   uint32_t cid = 0;
   std::string name;
   std::string data = ReadAll(path, &cid, &name);
   EXPECT_FALSE(name.empty()) << path << " names no digest";
   if (name.empty()) {
      return 0;
   }
   std::string digestPath = DirOf(path) + "/" + name;
   DiskHandle d = nullptr;
   EXPECT_EQ(DiskLib_Open(digestPath.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr,
                          &d),
             0u)
      << digestPath;
   if (d == nullptr) {
      return 0;
   }
   DiskLibInfo *di = nullptr;
   EXPECT_EQ(DiskLib_GetInfo(d, &di), 0u);
   std::string disk(di->capacity * 512, '\0');
   EXPECT_EQ(DiskLib_Read(d, 0, di->capacity, &disk[0], nullptr, nullptr), 0u);
   DiskLib_FreeInfo(di);
   DiskLib_Close(d);

   EXPECT_EQ(Le32(disk, 0), 0xdcc0dedcu);
   uint32_t blockSize = Le32(disk, 4);
   uint32_t numBlocks = Le32(disk, 8);
   EXPECT_EQ(Le32(disk, 12), data.size() / 512);
   EXPECT_EQ(Le32(disk, 16), cid) << "the digest belongs to another content";
   EXPECT_EQ((uint8_t)disk[20], 1u);   /* SHA-1 */
   uint8_t hashSize = (uint8_t)disk[22];
   EXPECT_EQ((uint8_t)disk[23], 1u) << "header not valid";
   uint32_t coverage = Le32(disk, 32);
   uint64_t journalAt = Le64(disk, 44) * 512, hashBitsAt = Le64(disk, 52) * 512;
   uint64_t recordsAt = Le64(disk, 60) * 512;
   std::string journal = disk.substr(journalAt, Le64(disk, 76) * 512);
   std::string hashBits = disk.substr(hashBitsAt, Le64(disk, 68) * 512);
   uint64_t judged = 0;
   for (uint64_t b = 0; b < numBlocks && blockSize != 0 && coverage != 0; b++) {
      if (!Bit(hashBits, b) || Bit(journal, b * blockSize / coverage)) {
         continue;
      }
      std::string block(blockSize, '\0');
      uint64_t at = b * blockSize;
      block.replace(0, std::min<uint64_t>(blockSize, data.size() - at), data, at, blockSize);
      unsigned char sha[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char *>(block.data()), block.size(), sha);
      EXPECT_EQ(disk.substr(recordsAt + b * hashSize, SHA_DIGEST_LENGTH),
                std::string(reinterpret_cast<char *>(sha), sizeof sha))
         << path << ": block " << b;
      judged++;
   }
   return judged;
}

class DigestChainTest : public disklibtest::DiskFilesTest {
protected:
   /* base <- mid <- top, each written somewhere of its own, every link
    * with a digest. */
   void MakeChain()
   {
      ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "base.tqdk", kCapacity), 0u);
      testsupport::WriteDiskSector(Path("base.tqdk"), 0, 'a');
      testsupport::WriteDiskSector(Path("base.tqdk"), kChunk + 9, 'b');
      testsupport::WriteDiskSector(Path("base.tqdk"), kCapacity - 1, 'z');
      testsupport::CreateChildDisk(Path("base.tqdk"), Path("mid.tqdk"));
      testsupport::WriteDiskSector(Path("mid.tqdk"), 1, 'm');
      testsupport::WriteDiskSector(Path("mid.tqdk"), 2 * kChunk, 'n');
      testsupport::CreateChildDisk(Path("mid.tqdk"), Path("top.tqdk"));
      testsupport::WriteDiskSector(Path("top.tqdk"), kChunk + 9, 't');
      ASSERT_EQ(DiskLib_DigestEnable(Path("top.tqdk").c_str(), nullptr, nullptr, nullptr), 0u);
   }

   /* The files of the folder and of its "sub" folder. */
   std::set<std::string> Names()
   {
      std::set<std::string> out;
      for (const auto &f : Files()) {
         if (f.first != "sub") {
            out.insert(f.first);
         }
      }
      struct stat st;
      if (stat(Path("sub").c_str(), &st) == 0) {
         for (const std::string &f : filetest::List(Path("sub"))) {
            out.insert("sub/" + f);
         }
      }
      return out;
   }

   DiskHandle OpenChain(const std::string &name)
   {
      DiskHandle h = nullptr;
      EXPECT_EQ(DiskLib_Open(Path(name).c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT,
                             nullptr, &h),
                0u);
      return h;
   }

   /* The links opened one by one for writing, leaf first, and joined, as
    * a consolidation opens them. */
   DiskHandle OpenJoined(const std::vector<std::string> &names)
   {
      DiskHandle leaf = nullptr;
      EXPECT_EQ(DiskLib_Open(Path(names[0]).c_str(), DISKLIB_OPEN_LOCK, nullptr, &leaf), 0u);
      for (size_t i = 1; i < names.size(); i++) {
         DiskHandle parent = nullptr;
         EXPECT_EQ(DiskLib_Open(Path(names[i]).c_str(), DISKLIB_OPEN_LOCK, nullptr, &parent), 0u);
         EXPECT_EQ(DiskLib_Attach(parent, leaf), 0u);
      }
      return leaf;
   }

   /* Combines links [0, n) of the chain into the deepest of them and
    * drops the links above it, as a snapshot delete does. */
   void CombineInto(const std::vector<std::string> &chain, uint32_t n,
                    const std::vector<std::string> &gone)
   {
      DiskHandle h = OpenJoined(chain);
      ASSERT_NE(h, nullptr);
      uint64_t all = 0, digest = 0, precise = 0;
      ASSERT_EQ(DiskLib_SpaceNeededForCombine(h, 0, n, false, nullptr, nullptr, &all), 0u);
      ASSERT_EQ(DiskLib_SpaceNeededForCombine(DiskLib_GetDigestHandle(h), 0, n, false, nullptr,
                                              nullptr, &digest),
                0u);
      EXPECT_GT(digest, 0u) << "the estimate leaves out the digest";
      EXPECT_GT(all, digest);
      ASSERT_EQ(DiskLib_SpaceNeededForCombine(h, 0, n, true, nullptr, nullptr, &precise), 0u);
      EXPECT_GE(precise, 2 * DiskLib_GetOptions()->createSpaceSafetyMargin * 512)
         << "both halves carry the reserve";
      ASSERT_EQ(DiskLib_Combine(h, 0, n, nullptr, nullptr), 0u);
      ASSERT_EQ(DiskLib_Close(h), 0u);
      for (const std::string &g : gone) {
         ASSERT_EQ(DiskLib_Unlink(Path(g).c_str(), nullptr), 0u) << g;
      }
   }
};

TEST_F(DigestChainTest, EveryChainOperationKeepsTheDigestMatchingItsDisk)
{
   MakeChain();
   std::string before;
   {
      uint32_t cid;
      std::string name;
      before = ReadAll(Path("top.tqdk"), &cid, &name);
   }
   struct Row {
      const char *what;
      std::function<void()> step;
      std::string disk;   /* the disk judged afterwards, relative */
      std::set<std::string> files;
   };
   const std::string other = "sub";
   std::vector<Row> rows = {
      {"attach",
       [&] {
          DiskHandle parent = nullptr, child = nullptr;
          ASSERT_EQ(DiskLib_Open(Path("mid.tqdk").c_str(),
                                 DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY,
                                 nullptr, &parent),
                    0u);
          ASSERT_EQ(DiskLib_Open(Path("top.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &child),
                    0u);
          ASSERT_EQ(DiskLib_Attach(parent, child), 0u);
          DiskLibInfo *info = nullptr;
          ASSERT_EQ(DiskLib_GetInfo(child, &info), 0u);
          EXPECT_EQ(info->numLinks, 3);
          DiskLibInfo *digestInfo = nullptr;
          ASSERT_EQ(DiskLib_GetInfo(DiskLib_GetDigestHandle(child), &digestInfo), 0u);
          EXPECT_EQ(digestInfo->numLinks, 3) << "the digest chain joined too";
          EXPECT_EQ(info->digestAllocBlockSize, digestInfo->allocBlockSize);
          DiskLib_FreeInfo(digestInfo);
          DiskLib_FreeInfo(info);
          std::string data(4096, '\0');
          ASSERT_EQ(DiskLib_Read(child, kChunk + 8, 8, &data[0], nullptr, nullptr), 0u);
          uint64_t offset = kChunk + 8;
          BitVector *found = BitVector_Alloc(1);
          uint8_t hash[20];
          ASSERT_EQ(DiskLib_DigestGetHashByOffset(child, 1, &offset, found, hash, sizeof hash),
                    0u);
          unsigned char sha[SHA_DIGEST_LENGTH];
          SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), sha);
          EXPECT_TRUE(BitVector_Test(found, 0));
          EXPECT_EQ(memcmp(hash, sha, sizeof sha), 0);
          BitVector_Free(found);
          ASSERT_EQ(DiskLib_Close(child), 0u);
       },
       "top.tqdk",
       {"base.tqdk", "base-digest.tqdk", "mid.tqdk", "mid-digest.tqdk", "top.tqdk",
        "top-digest.tqdk"}},
      {"combine the top two",
       [&] { CombineInto({"top.tqdk", "mid.tqdk", "base.tqdk"}, 2, {"top.tqdk"}); },
       "mid.tqdk",
       {"base.tqdk", "base-digest.tqdk", "mid.tqdk", "mid-digest.tqdk"}},
      {"copy the base",
       [&] {
          DiskHandle h = nullptr;
          ASSERT_EQ(DiskLib_Open(Path("base.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &h), 0u);
          DiskLibCreateParam p;
          memset(&p, 0, sizeof p);
          ASSERT_EQ(DiskLib_CloneCreateParam(h, DISKLIB_CLONE_KIND_SAME_TYPE,
                                             Path("copy.tqdk").c_str(), 3,
                                             DISKLIB_CREATETYPE_NONE, 0, nullptr, &p),
                    0u);
          ASSERT_EQ(DiskLib_Clone(h, &p, nullptr, nullptr), 0u);
          DiskLib_FreeCreateParam(&p);
          ASSERT_EQ(DiskLib_Close(h), 0u);
          EXPECT_GT(ExpectDigestMatches(Path("copy.tqdk")), 0u);
       },
       "mid.tqdk",
       {"base.tqdk", "base-digest.tqdk", "mid.tqdk", "mid-digest.tqdk", "copy.tqdk",
        "copy-digest.tqdk"}},
      {"reparent onto the copy",
       [&] {
          ASSERT_EQ(DiskLib_Reparent(Path("mid.tqdk").c_str(), Path("copy.tqdk").c_str(),
                                     nullptr),
                    0u);
          ASSERT_EQ(DiskLib_Unlink(Path("base.tqdk").c_str(), nullptr), 0u);
       },
       "mid.tqdk",
       {"mid.tqdk", "mid-digest.tqdk", "copy.tqdk", "copy-digest.tqdk"}},
      {"combine down to the base",
       [&] { CombineInto({"mid.tqdk", "copy.tqdk"}, 2, {"mid.tqdk"}); },
       "copy.tqdk",
       {"copy.tqdk", "copy-digest.tqdk"}},
      {"rename in the folder",
       [&] {
          ASSERT_EQ(DiskLib_Rename(Path("copy.tqdk").c_str(), Path("named.tqdk").c_str(), nullptr),
                    0u);
       },
       "named.tqdk",
       {"named.tqdk", "named-digest.tqdk"}},
      {"rename into another folder",
       [&] {
          ASSERT_EQ(mkdir(Path(other).c_str(), 0755), 0);
          ASSERT_EQ(DiskLib_Rename(Path("named.tqdk").c_str(),
                                   Path(other + "/moved.tqdk").c_str(), nullptr),
                    0u);
       },
       other + "/moved.tqdk",
       {other + "/moved.tqdk", other + "/moved-digest.tqdk"}},
      {"rename by copying",
       [&] {
          ASSERT_EQ(DiskLib_RenameWithCopy(Path(other + "/moved.tqdk").c_str(),
                                           Path("back.tqdk").c_str(), nullptr, nullptr, nullptr),
                    0u);
       },
       "back.tqdk",
       {"back.tqdk", "back-digest.tqdk"}},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.what);
      row.step();
      if (HasFatalFailure()) {
         return;
      }
      EXPECT_GT(ExpectDigestMatches(Path(row.disk)), 0u);
      EXPECT_EQ(Names(), row.files);
      uint32_t cid;
      std::string name;
      EXPECT_TRUE(ReadAll(Path(row.disk), &cid, &name) == before) << "the data changed";
   }
   /* Deleted without disabling the digest first: nothing is left. */
   ASSERT_EQ(DiskLib_Unlink(Path("back.tqdk").c_str(), nullptr), 0u);
   EXPECT_TRUE(Names().empty());
}

/* A delete that cannot remove the digest stops there, with the disk whole. */
TEST_F(DigestChainTest, ADeleteStoppedAtTheDigestLeavesTheDiskWhole)
{
   ASSERT_EQ(Make(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "d.tqdk", kCapacity), 0u);
   testsupport::WriteDiskSector(Path("d.tqdk"), 3, 'q');
   ASSERT_EQ(DiskLib_DigestEnable(Path("d.tqdk").c_str(), nullptr, nullptr, nullptr), 0u);
   auto files = Files();
   /* Someone holds the digest disk: its lock refuses the delete. */
   DiskHandle holder = nullptr;
   ASSERT_EQ(DiskLib_Open(Path("d-digest.tqdk").c_str(), DISKLIB_OPEN_LOCK, nullptr, &holder),
             0u);
   EXPECT_NE(DiskLib_Unlink(Path("d.tqdk").c_str(), nullptr), 0u);
   ASSERT_EQ(DiskLib_Close(holder), 0u);
   EXPECT_TRUE(Files() == files) << "the delete went on past the digest";
   EXPECT_GT(ExpectDigestMatches(Path("d.tqdk")), 0u);
   ASSERT_EQ(DiskLib_Unlink(Path("d.tqdk").c_str(), nullptr), 0u);
   EXPECT_TRUE(Files().empty());
}

}  // namespace
