/*
 * The common body of the foreign image targets: the input is written as a
 * file of the given name in a scratch directory (on a memory file system
 * when there is one) and opened through the disk library as a user's disk
 * would be, read-only, then read in pieces to its end (the first 2^14
 * sectors) and closed.  No crash, overrun or unbounded allocation; an open
 * either gives a handle that reads and closes, or gives none.
 */
#ifndef FUZZ_IMAGEFUZZ_H
#define FUZZ_IMAGEFUZZ_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "disklib/diskLib.h"
#include "fuzzScratch.h"

inline void FuzzWriteFile(const std::string &path, const void *data, size_t size)
{
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      abort();
   }
   if (size != 0 && fwrite(data, 1, size, f) != size) {
      abort();
   }
   fclose(f);
}

/* Opens path read-only (with its parents), reads it through and closes it. */
inline void FuzzOpenAndRead(const std::string &path)
{
   constexpr uint64_t kMaxReadSectors = 16384;
   constexpr uint64_t kPiece = 128;
   DiskHandle h = nullptr;
   DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT |
                                                    DISKLIB_OPEN_RDONLY,
                                   nullptr, &h);
   if (DISKLIB_SUCCEEDED(err) != (h != nullptr)) {
      abort();
   }
   if (h == nullptr) {
      return;
   }
   DiskLibInfo *info = nullptr;
   uint64_t capacity = 0;
   if (DISKLIB_SUCCEEDED(DiskLib_GetInfo(h, &info)) && info != nullptr) {
      capacity = info->capacity;
   }
   DiskLib_FreeInfo(info);
   static char buffer[kPiece * 512];
   uint64_t end = capacity < kMaxReadSectors ? capacity : kMaxReadSectors;
   for (uint64_t at = 0; at < end; at += kPiece) {
      uint64_t n = end - at < kPiece ? end - at : kPiece;
      if (DISKLIB_FAILED(DiskLib_Read(h, at, n, buffer, nullptr, nullptr))) {
         break;
      }
   }
   DiskLib_Close(h);
}

/* The whole of a one-file image target: the input as dir/name, opened. */
inline int FuzzImageFile(const char *scratch, const char *name, const uint8_t *data, size_t size)
{
   static bool started = DiskLib_Init();
   if (!started) {
      abort();
   }
   std::string path = FuzzScratchDir(scratch) + "/" + name;
   FuzzWriteFile(path, data, size);
   FuzzOpenAndRead(path);
   return 0;
}

#endif
