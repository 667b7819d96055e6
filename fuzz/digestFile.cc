/*
 * Fuzzes the digest reader: a small sparse disk with a digest is made once;
 * for each input the digest disk's first sectors (its header, journal and
 * hash bitmaps) become the input, written through the digest disk opened as
 * a plain disk, and the data disk is then opened with its digest, read,
 * written, asked hashes, and checked.  An input whose header names content
 * ID 0 is given the data disk's, so that seeds reach journal processing.
 * No crash, overrun or unbounded allocation.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "datastruct/bitvector.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/digest/digestLib.h"
#include "disklib/digest/diskLibDigest.h"
#include "imageFuzz.h"

namespace {

constexpr uint64_t kCapacity = 2048;

std::string ReadFile(const std::string &path)
{
   std::string out;
   FILE *f = fopen(path.c_str(), "rb");
   if (f == nullptr) {
      abort();
   }
   char buf[65536];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      out.append(buf, n);
   }
   fclose(f);
   return out;
}

struct Made {
   std::string disk, digest, diskBytes, digestBytes;
   uint32_t cid = 0;   /* the data disk's content ID */
};

Made Make(const std::string &dir)
{
   Made m;
   m.disk = dir + "/d.tqdk";
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.fileName = strdup(m.disk.c_str());
   p.u.sparse.capacity = kCapacity;
   p.u.sparse.grainSize = 128;
   if (DISKLIB_FAILED(DiskLib_Create(&p, nullptr, nullptr))) {
      abort();
   }
   DiskLib_FreeCreateParam(&p);
   DiskHandle h = nullptr;
   static uint8_t fill[512 * 8];
   memset(fill, 0x5a, sizeof fill);
   if (DISKLIB_FAILED(DiskLib_Open(m.disk.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)) ||
       DISKLIB_FAILED(DiskLib_Write(h, 128, 8, fill, nullptr, nullptr))) {
      abort();
   }
   DiskLib_Close(h);
   if (DISKLIB_FAILED(DiskLib_DigestEnable(m.disk.c_str(), nullptr, nullptr, nullptr))) {
      abort();
   }
   h = nullptr;
   DiskLibInfo *info = nullptr;
   if (DISKLIB_FAILED(DiskLib_Open(m.disk.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_RDONLY,
                                   nullptr, &h)) ||
       DISKLIB_FAILED(DiskLib_GetInfo(h, &info)) || info->digestFilename == nullptr) {
      abort();
   }
   m.digest = dir + "/" + info->digestFilename;
   m.cid = info->contentId;
   DiskLib_FreeInfo(info);
   DiskLib_Close(h);
   m.diskBytes = ReadFile(m.disk);
   m.digestBytes = ReadFile(m.digest);
   return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool started = DiskLib_Init();
   if (!started) {
      abort();
   }
   const std::string &dir = FuzzScratchDir("norvane-fuzz-digestFile");
   static const Made made = Make(dir);
   FuzzWriteFile(made.disk, made.diskBytes.data(), made.diskBytes.size());
   FuzzWriteFile(made.digest, made.digestBytes.data(), made.digestBytes.size());
   /* The input over the digest's first sectors. */
   size_t sectors = (size + 511) / 512;
   if (sectors > 64) {
      sectors = 64;
   }
   if (sectors > 0) {
      std::string bytes((const char *)data, size < sectors * 512 ? size : sectors * 512);
      bytes.resize(sectors * 512, '\0');
      /* A content ID of 0 stands for the data disk's own, so that a header
       * reaches what only a digest of this disk's content meets (journal
       * processing, the layout checks); any other ID is kept. */
      if (bytes.compare(16, 4, std::string(4, '\0')) == 0) {
         memcpy(&bytes[16], &made.cid, 4);
      }
      DiskHandle d = nullptr;
      if (DISKLIB_FAILED(DiskLib_Open(made.digest.c_str(), DISKLIB_OPEN_LOCK, nullptr, &d))) {
         return 0;
      }
      DiskLib_Write(d, 0, sectors, bytes.data(), nullptr, nullptr);
      DiskLib_Close(d);
   }
   DiskHandle h = nullptr;
   if (DISKLIB_SUCCEEDED(DiskLib_Open(made.disk.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h)) &&
       h != nullptr) {
      static uint8_t buffer[512 * 16];
      DiskLib_Read(h, 120, 16, buffer, nullptr, nullptr);
      memset(buffer, 0xa5, sizeof buffer);
      DiskLib_Write(h, 256, 8, buffer, nullptr, nullptr);
      uint64_t offsets[2] = {128, 256};
      BitVector *found = BitVector_Alloc(2);
      static uint8_t hashes[2 * 64];
      if (found != nullptr) {
         DiskLib_DigestGetHashByOffset(h, 2, offsets, found, hashes, sizeof hashes);
         BitVector_Free(found);
      }
      DiskLib_Close(h);
   }
   uint32_t count = 0;
   struct DigestMismatch *details = nullptr;
   DiskLib_DigestCheck(made.disk.c_str(), nullptr, false, nullptr, nullptr, &count, &details);
   if (details != nullptr) {
      for (uint32_t i = 0; i < count; i++) {
         free(details[i].storedHash);
         free(details[i].computedHash);
      }
      free(details);
   }
   bool need = false;
   DiskLib_DigestNeedRecompute(made.disk.c_str(), nullptr, &need);
   return 0;
}
