/*
 * Where hosted sparse extent files keep each grain, read from their own
 * header and grain tables (never through the library), so that a disk
 * benchmark's baseline can pread the very bytes an extent reads: the same
 * file, the same offsets, the same page-cache pages.  The map is taken
 * before any timing; looking a grain up is an index into a vector.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace benchutil {

/* One file of a chain: grain n's bytes are at at[n] in fd, or, with 0,
 * not in this file. */
struct GrainFile {
   int fd = -1;
   uint64_t grainBytes = 0;
   std::vector<uint64_t> at;
};

/* One pread of a baseline: bytes from fd at offset into the buffer at
 * bufferOffset. */
struct FileRead {
   int fd;
   uint64_t offset;
   size_t bufferOffset;
   size_t bytes;
};

/* Reads the grain map of an uncompressed "KDMV" file open on fd; false if
 * the file is not one, a table lies outside it or a grain is a zero
 * marker (the benchmarks' files hold data grains only). */
inline bool ReadGrainMap(int fd, GrainFile *file)
{
   const uint64_t kSector = 512;
   uint8_t header[512];
   if (pread(fd, header, sizeof header, 0) != (ssize_t)sizeof header) {
      return false;
   }
   auto u32 = [&](size_t at) {
      uint32_t v;
      std::memcpy(&v, header + at, 4);
      return v;
   };
   auto u64 = [&](size_t at) {
      uint64_t v;
      std::memcpy(&v, header + at, 8);
      return v;
   };
   const uint32_t kMagic = 0x564D444B, kCompressed = 0x10000, kZeroMarker = 4;
   uint32_t flags = u32(8);
   uint64_t capacity = u64(12), grain = u64(20), gdOffset = u64(56);
   uint32_t perTable = u32(44);
   if (u32(0) != kMagic || (flags & kCompressed) != 0 || grain == 0 || perTable == 0) {
      return false;
   }
   uint64_t grains = (capacity + grain - 1) / grain;
   uint64_t tables = (grains + perTable - 1) / perTable;
   std::vector<uint32_t> gd(tables), gt(perTable);
   if (pread(fd, gd.data(), tables * 4, (off_t)(gdOffset * kSector)) != (ssize_t)(tables * 4)) {
      return false;
   }
   file->fd = fd;
   file->grainBytes = grain * kSector;
   file->at.assign(grains, 0);
   for (uint64_t t = 0; t < tables; t++) {
      if (gd[t] == 0) {
         continue;
      }
      if (pread(fd, gt.data(), perTable * 4, (off_t)gd[t] * kSector) != (ssize_t)(perTable * 4)) {
         return false;
      }
      for (uint64_t e = 0; e < perTable && t * perTable + e < grains; e++) {
         uint32_t v = gt[e];
         if (v == 1 && (flags & kZeroMarker) != 0) {
            return false;
         }
         file->at[t * perTable + e] = (uint64_t)v * kSector;
      }
   }
   return true;
}

/* The file and offset of virtual byte offset in a chain (leaf first); false
 * when no file holds its grain. */
inline bool Locate(const std::vector<GrainFile> &chain, uint64_t offset, int *fd, uint64_t *at)
{
   for (const GrainFile &f : chain) {
      uint64_t g = offset / f.grainBytes;
      if (g < f.at.size() && f.at[g] != 0) {
         *fd = f.fd;
         *at = f.at[g] + offset % f.grainBytes;
         return true;
      }
   }
   return false;
}

/* The preads that fetch virtual bytes [offset, offset + bytes) of a chain:
 * grain by grain from the first file that holds it, neighbours that lie
 * back to back in one file joined into one read.  Empty when a grain is in
 * no file. */
inline std::vector<FileRead> ReadsOf(const std::vector<GrainFile> &chain, uint64_t offset,
                                     size_t bytes)
{
   std::vector<FileRead> reads;
   for (size_t done = 0; done < bytes;) {
      uint64_t here = offset + done;
      /* Up to the next grain boundary of any file. */
      uint64_t n = bytes - done;
      for (const GrainFile &f : chain) {
         n = std::min(n, f.grainBytes - here % f.grainBytes);
      }
      int fd;
      uint64_t at;
      if (!Locate(chain, here, &fd, &at)) {
         return {};
      }
      if (!reads.empty() && reads.back().fd == fd &&
          reads.back().offset + reads.back().bytes == at) {
         reads.back().bytes += n;
      } else {
         reads.push_back(FileRead{fd, at, done, (size_t)n});
      }
      done += n;
   }
   return reads;
}

/* Does the reads; false on an error or a short read. */
inline bool DoReads(const std::vector<FileRead> &reads, void *buffer)
{
   for (const FileRead &r : reads) {
      if (pread(r.fd, static_cast<char *>(buffer) + r.bufferOffset, r.bytes, (off_t)r.offset) !=
          (ssize_t)r.bytes) {
         return false;
      }
   }
   return true;
}

/* Reads every chunk once, untimed.  The first read of a freshly written page
 * costs more than later ones (the kernel moves the page between its lists),
 * so without this whichever side read a new file first would pay for both. */
inline bool WarmUp(const std::vector<std::vector<FileRead>> &chunks, void *buffer)
{
   for (const std::vector<FileRead> &reads : chunks) {
      if (!DoReads(reads, buffer)) {
         return false;
      }
   }
   return true;
}

/* The files under a disk, leaf first, and the preads that fetch each chunk
 * of its bytes; mapped again whenever the files are written again. */
struct ChainMap {
   std::vector<GrainFile> files;
   std::vector<std::vector<FileRead>> chunks;

   void Forget()
   {
      for (GrainFile &f : files) {
         if (f.fd >= 0) {
            close(f.fd);
         }
      }
      files.clear();
      chunks.clear();
   }

   /* Maps paths (leaf first) and the reads of chunkCount chunks of
    * chunkBytes each; false, with nothing kept, if any of it fails. */
   bool Map(const std::vector<std::string> &paths, uint64_t chunkBytes, int64_t chunkCount)
   {
      Forget();
      bool mapped = true;
      for (size_t p = 0; mapped && p < paths.size(); p++) {
         GrainFile f;
         f.fd = open(paths[p].c_str(), O_RDONLY);
         mapped = f.fd >= 0 && ReadGrainMap(f.fd, &f);
         files.push_back(std::move(f));
      }
      for (int64_t i = 0; mapped && i < chunkCount; i++) {
         chunks.push_back(ReadsOf(files, (uint64_t)i * chunkBytes, (size_t)chunkBytes));
         mapped = !chunks.back().empty();
      }
      if (!mapped) {
         Forget();
      }
      return mapped;
   }
};

}  // namespace benchutil
