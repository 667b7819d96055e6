/*
 * Fuzzes a chain open and a full read: the input is a leaf descriptor and
 * one member file (a 16-bit little-endian length, that many bytes of
 * descriptor text, the rest the member "m.tqdk"), over a fixed flat base
 * "base.tqdk" of 128 sectors the leaf may name as its parent.  No crash or
 * overrun; an open either gives a handle that reads every sector (or fails
 * the read) and closes, or gives none and leaves nothing open.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/chains/chain.h"
#include "disklib/diskLib.h"
#include "fuzzScratch.h"

namespace {

constexpr uint64_t kMaxReadSectors = 16384;
constexpr uint64_t kPiece = 256;

void Write(const std::string &path, const void *data, size_t size)
{
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      abort();
   }
   if (size != 0) {
      fwrite(data, 1, size, f);
   }
   fclose(f);
}

const std::string &Dir()
{
   static const std::string dir = [] {
      const std::string &d = FuzzScratchDir("norvane-fuzz-chain");
      std::string base(128 * 512, '\0');
      for (size_t i = 0; i < base.size(); i++) {
         base[i] = (char)(i * 7 + i / 512);
      }
      Write(d + "/base-flat.tqdk", base.data(), base.size());
      std::string text = "# Disk DescriptorFile\nversion=1\nCID=0000000a\nparentCID=ffffffff\n"
                         "createType=\"monolithicFlat\"\n\nRW 128 FLAT \"base-flat.tqdk\" 0\n";
      Write(d + "/base.tqdk", text.data(), text.size());
      return d;
   }();
   return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool started = DiskLib_Init();
   if (!started) {
      abort();
   }
   if (size < 2) {
      return 0;
   }
   size_t textLen = data[0] | (size_t)data[1] << 8;
   if (textLen > size - 2) {
      textLen = size - 2;
   }
   const std::string &dir = Dir();
   std::string leaf = dir + "/leaf.tqdk";
   Write(leaf, data + 2, textLen);
   Write(dir + "/m.tqdk", data + 2 + textLen, size - 2 - textLen);
   DiskHandle h = nullptr;
   DiskLibError err = DiskLib_Open(leaf.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT |
                                                    DISKLIB_OPEN_RDONLY,
                                   nullptr, &h);
   if (DISKLIB_SUCCEEDED(err) != (h != nullptr)) {
      abort();
   }
   if (h == nullptr) {
      return 0;
   }
   static char buffer[kPiece * 512];
   uint64_t capacity = h->chain->capacity;
   uint64_t end = capacity < kMaxReadSectors ? capacity : kMaxReadSectors;
   for (uint64_t at = 0; at < end; at += kPiece) {
      uint64_t n = end - at < kPiece ? end - at : kPiece;
      if (DISKLIB_FAILED(DiskLib_Read(h, at, n, buffer, nullptr, nullptr))) {
         break;
      }
   }
   DiskLib_Close(h);
   return 0;
}
