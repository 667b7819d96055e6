/*
 * An independent reader of a disk's digest for the tests: written from the
 * digest file's layout alone (header, journal and hash bitmaps, records), it
 * hashes every block of the disk's data again with OpenSSL and compares the
 * records the digest claims.  Header only, like testDisks.h: the test
 * programs that use it link the disk library themselves.
 */
#ifndef TESTSUPPORT_TESTDIGEST_H
#define TESTSUPPORT_TESTDIGEST_H

#include <openssl/sha.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "disklib/diskLib.h"

namespace testsupport {

inline uint32_t DigestLe32(const std::string &b, size_t at)
{
   uint32_t v;
   memcpy(&v, b.data() + at, 4);
   return v;
}

inline uint64_t DigestLe64(const std::string &b, size_t at)
{
   uint64_t v;
   memcpy(&v, b.data() + at, 8);
   return v;
}

inline bool DigestBit(const std::string &area, uint64_t i)
{
   return i / 8 < area.size() && (((uint8_t)area[i / 8] >> (i % 8)) & 1) != 0;
}

/* Every sector of the disk at path (its chain), and its content ID. */
inline std::string ReadAll(const std::string &path, uint32_t *cid, std::string *digestName)
{
   DiskHandle h = nullptr;
   EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY,
                          nullptr, &h),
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

inline std::string DigestDirOf(const std::string &p) { return p.substr(0, p.rfind('/')); }

/*
 * The digest of the disk at path agrees with its data: the header belongs
 * to the data's content ID and is valid, and every block whose hash bit is
 * set (its chunk not marked stale in the journal) holds the SHA-1 of the
 * block's current content.  Returns the number of blocks so judged.
 */
inline uint64_t ExpectDigestMatches(const std::string &path)
{
   uint32_t cid = 0;
   std::string name;
   std::string data = ReadAll(path, &cid, &name);
   EXPECT_FALSE(name.empty()) << path << " names no digest";
   if (name.empty()) {
      return 0;
   }
   std::string digestPath = DigestDirOf(path) + "/" + name;
   DiskHandle d = nullptr;
   EXPECT_EQ(DiskLib_Open(digestPath.c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr, &d),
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

   EXPECT_EQ(DigestLe32(disk, 0), 0xdcc0dedcu);
   uint32_t blockSize = DigestLe32(disk, 4);
   uint32_t numBlocks = DigestLe32(disk, 8);
   EXPECT_EQ(DigestLe32(disk, 12), data.size() / 512);
   EXPECT_EQ(DigestLe32(disk, 16), cid) << "the digest belongs to another content";
   EXPECT_EQ((uint8_t)disk[20], 1u);   /* SHA-1 */
   uint8_t hashSize = (uint8_t)disk[22];
   EXPECT_EQ((uint8_t)disk[23], 1u) << "header not valid";
   uint32_t coverage = DigestLe32(disk, 32);
   uint64_t journalAt = DigestLe64(disk, 44) * 512, hashBitsAt = DigestLe64(disk, 52) * 512;
   uint64_t recordsAt = DigestLe64(disk, 60) * 512;
   std::string journal = disk.substr(journalAt, DigestLe64(disk, 76) * 512);
   std::string hashBits = disk.substr(hashBitsAt, DigestLe64(disk, 68) * 512);
   uint64_t judged = 0;
   for (uint64_t b = 0; b < numBlocks && blockSize != 0 && coverage != 0; b++) {
      if (!DigestBit(hashBits, b) || DigestBit(journal, b * blockSize / coverage)) {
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


/*
 * No hash the digest of the disk at path holds as valid is wrong: a header
 * that is not valid, not the digest's or of another content ID holds no
 * valid hash, nor does a chunk the journal marks stale; every other block
 * whose hash bit is set must hold the SHA-1 of the block's content.
 * Returns the number of blocks judged (0 when all are stale); *wrong gets
 * the number that disagree.
 */
inline uint64_t ExpectNoWrongHash(const std::string &path, uint64_t *wrong = nullptr)
{
   uint32_t cid = 0;
   std::string name;
   std::string data = ReadAll(path, &cid, &name);
   uint64_t bad = 0;
   if (wrong != nullptr) {
      *wrong = 0;
   }
   if (name.empty()) {
      return 0;
   }
   std::string digestPath = DigestDirOf(path) + "/" + name;
   DiskHandle d = nullptr;
   EXPECT_EQ(DiskLib_Open(digestPath.c_str(),
                          DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY, nullptr, &d),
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
   if (disk.size() < 4096 || DigestLe32(disk, 0) != 0xdcc0dedcu || (uint8_t)disk[23] != 1u ||
       DigestLe32(disk, 16) != cid || DigestLe64(disk, 60) == 0) {
      return 0;
   }
   uint32_t blockSize = DigestLe32(disk, 4);
   uint32_t numBlocks = DigestLe32(disk, 8);
   uint8_t hashSize = (uint8_t)disk[22];
   uint32_t coverage = DigestLe32(disk, 32);
   uint64_t journalAt = DigestLe64(disk, 44) * 512, hashBitsAt = DigestLe64(disk, 52) * 512;
   uint64_t recordsAt = DigestLe64(disk, 60) * 512;
   std::string journal = disk.substr(journalAt, DigestLe64(disk, 76) * 512);
   std::string hashBits = disk.substr(hashBitsAt, DigestLe64(disk, 68) * 512);
   uint64_t judged = 0;
   for (uint64_t b = 0; b < numBlocks && blockSize != 0 && coverage != 0; b++) {
      if (!DigestBit(hashBits, b) || DigestBit(journal, b * blockSize / coverage)) {
         continue;
      }
      std::string block(blockSize, '\0');
      uint64_t at = b * blockSize;
      if (at < data.size()) {
         block.replace(0, std::min<uint64_t>(blockSize, data.size() - at), data, at, blockSize);
      }
      unsigned char sha[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char *>(block.data()), block.size(), sha);
      if (disk.substr(recordsAt + b * hashSize, SHA_DIGEST_LENGTH) !=
          std::string(reinterpret_cast<char *>(sha), sizeof sha)) {
         bad++;
      }
      judged++;
   }
   EXPECT_EQ(bad, 0u) << path << ": " << bad << " of " << judged
                      << " valid hashes disagree with the data";
   if (wrong != nullptr) {
      *wrong = bad;
   }
   return judged;
}

}  // namespace testsupport

#endif
