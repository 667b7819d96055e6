/*
 * Three figures of DiskLib_Grow, each against plain in-process baselines,
 * alternating in one run; medians and ratios are printed.
 *
 * 1. A thin monolithicFlat disk grown from 4 to 64 GiB, against a 4 GiB
 *    sparse file lengthened to 64 GiB and synced, plus a descriptor
 *    rewritten by hand (temporary, write, fsync, rename, directory fsync)
 *    (goal: at most 2x).  The grow gives a thin extent its length by
 *    writing its last sector and makes that length durable before the
 *    descriptor names it, so the baseline that does the same work writes
 *    that sector and syncs the extent too; the one with ftruncate, and the
 *    one that leaves the extent unsynced, are printed beside it.
 * 2. A monolithicSparse disk of 2 GiB with 1 GiB allocated, doubled, against
 *    an in-process copy of its allocated data (1 MiB pieces of the file)
 *    into a new file (goal: at most 1.5x).  The grow writes its new file
 *    unbuffered (it is a clone's destination), syncs it and the small files
 *    around it, and renames it over the old disk, whose blocks are freed
 *    then.  The baseline doing that work writes O_DIRECT, makes as many
 *    fsyncs (counted: fsync and fdatasync are caught in this process),
 *    spread over its data, and renames its copy over a copy of the disk;
 *    the buffered copy with one fsync is printed beside it.
 *
 * 3. An empty monolithicSparse disk of 4 GiB doubled, against a copy of it
 *    lengthened by ftruncate to the grown disk's file length with its
 *    first sector rewritten (the header), and as many fsyncs as the grow
 *    made (the file's, then its folder's) (goal: at most 1.5x).
 *
 * Each round starts from fresh files (made untimed, synced before the
 * clock starts).  Files go to NORVANE_BENCH_DIR (default TMPDIR or /tmp)
 * and are removed.  Runs on the real host root: the grow asks the mount
 * table whether its temporary shares the disk's file system.
 */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/grow/diskLibGrow.h"

using benchutil::Seconds;
using benchutil::Median;
using benchutil::MedianRange;

namespace {
unsigned gSyncs = 0;
}

/* The process's own syncs, the library's among them, counted on their way. */
extern "C" int fsync(int fd)
{
   gSyncs++;
   return (int)syscall(SYS_fsync, fd);
}

extern "C" int fdatasync(int fd)
{
   gSyncs++;
   return (int)syscall(SYS_fdatasync, fd);
}

namespace {

constexpr uint64_t kGiB = 2097152;   // sectors
constexpr uint64_t kMiB = 2048;      // sectors
constexpr size_t kPiece = 1 << 20;
constexpr int kRounds = 7;

const std::string kDir =
   benchutil::ScratchDir() + "/disk-grow-bench-" + std::to_string(getpid());

std::string At(const std::string &name)
{
   return kDir + "/" + name;
}

bool Create(DiskLibCreateType type, const std::string &path, uint64_t capacity)
{
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = type;
   p.fileName = strdup(path.c_str());
   if (type == DISKLIB_CREATETYPE_MONOLITHIC_FLAT) {
      p.u.monoFlat.capacity = capacity;
      p.u.monoFlat.allocateType = 1;
   } else {
      p.u.sparse.capacity = capacity;
      p.u.sparse.grainSize = 128;
   }
   DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
   DiskLib_FreeCreateParam(&p);
   return DISKLIB_SUCCEEDED(err);
}

/* Every other MiB of the sparse disk written: 1 GiB of a 2 GiB disk. */
bool Fill(const std::string &path)
{
   DiskHandle h = nullptr;
   if (DISKLIB_FAILED(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h))) {
      return false;
   }
   std::vector<char> data(kPiece);
   bool ok = true;
   for (uint64_t mib = 0; ok && mib * kMiB < 2 * kGiB; mib += 2) {
      for (size_t i = 0; i < data.size(); i += 8) {
         uint64_t v = (mib << 32) | i | 1;
         memcpy(&data[i], &v, 8);
      }
      ok = DISKLIB_SUCCEEDED(DiskLib_Write(h, mib * kMiB, kMiB, data.data(), nullptr, nullptr));
   }
   return DISKLIB_SUCCEEDED(DiskLib_Close(h)) && ok;
}

/* A byte copy of a file (holes read as zeros), no sync. */
bool Copy(const std::string &src, const std::string &dst)
{
   int in = open(src.c_str(), O_RDONLY);
   int out = open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   bool ok = in >= 0 && out >= 0;
   std::vector<char> buf(kPiece);
   for (ssize_t n = 0; ok && (n = read(in, buf.data(), buf.size())) > 0;) {
      ok = write(out, buf.data(), (size_t)n) == n;
   }
   if (in >= 0) {
      close(in);
   }
   if (out >= 0) {
      close(out);
   }
   return ok;
}

/* The baseline of figure 1: the extent lengthened, the descriptor
 * rewritten through a synced temporary. */
bool HandGrowFlat(const std::string &descriptor, const std::string &extent, uint64_t capacity,
                  bool lastSector, bool syncExtent = true)
{
   int fd = open(extent.c_str(), O_RDWR);
   static const char zeros[512] = {};
   bool ok = fd >= 0 && (lastSector ? pwrite(fd, zeros, sizeof zeros,
                                             (off_t)(capacity * 512 - sizeof zeros)) == 512
                                    : ftruncate(fd, (off_t)(capacity * 512)) == 0);
   ok = ok && (!syncExtent || fsync(fd) == 0);
   if (fd >= 0) {
      close(fd);
   }
   std::string text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                      "createType=\"monolithicFlat\"\n\n# Extent description\nRW " +
                      std::to_string(capacity) +
                      " FLAT \"hand-flat.tqdk\" 0\n\n# The Disk Data Base \n#DDB\n\n"
                      "ddb.adapterType = \"lsilogic\"\nddb.geometry.cylinders = \"8354\"\n"
                      "ddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n"
                      "ddb.thinProvisioned = \"1\"\n";
   std::string temp = descriptor + ".tmp";
   fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
   ok = ok && fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size() &&
        fsync(fd) == 0;
   if (fd >= 0) {
      close(fd);
   }
   ok = ok && rename(temp.c_str(), descriptor.c_str()) == 0;
   /* The rename made durable, as every descriptor write of the library. */
   int dir = open(kDir.c_str(), O_RDONLY | O_DIRECTORY);
   ok = ok && dir >= 0 && fsync(dir) == 0;
   if (dir >= 0) {
      close(dir);
   }
   return ok;
}

/* The baselines of figure 2: the sparse file's bytes into a new file in
 * 1 MiB pieces, buffered with one fsync, or O_DIRECT with syncs fsyncs
 * spread over the data and the last at the end. */
bool CopyAllocated(const std::string &src, const std::string &dst, bool direct = false,
                   unsigned syncs = 1)
{
   int in = open(src.c_str(), O_RDONLY);
   int out = open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL | (direct ? O_DIRECT : 0), 0600);
   bool ok = in >= 0 && out >= 0;
   struct stat st;
   ok = ok && fstat(in, &st) == 0;
   void *mem = nullptr;
   ok = ok && posix_memalign(&mem, 4096, kPiece) == 0;
   char *buf = static_cast<char *>(mem);
   off_t every = syncs > 1 ? st.st_size / (off_t)syncs : 0, since = 0;
   unsigned made = 0;
   off_t at = 0;
   for (ssize_t n = 0; ok && (n = pread(in, buf, kPiece, at)) > 0; at += n) {
      /* O_DIRECT wants whole blocks: the file's tail is padded and cut
       * back after. */
      size_t len = direct ? ((size_t)n + 4095) / 4096 * 4096 : (size_t)n;
      memset(buf + n, 0, len - (size_t)n);
      ok = pwrite(out, buf, len, at) == (ssize_t)len;
      since += n;
      if (every != 0 && since >= every && made + 1 < syncs) {
         ok = ok && fsync(out) == 0;
         made++;
         since = 0;
      }
   }
   ok = ok && ftruncate(out, at) == 0 && fsync(out) == 0;
   free(mem);
   if (in >= 0) {
      close(in);
   }
   if (out >= 0) {
      close(out);
   }
   return ok;
}

/* The baseline of figure 3: the disk's file lengthened and its header
 * rewritten in place, syncs fsyncs (the file's first, the rest of its
 * folder). */
bool TruncateAndHeader(const std::string &disk, off_t length, unsigned syncs)
{
   int fd = open(disk.c_str(), O_RDWR);
   char header[512];
   bool ok = fd >= 0 && pread(fd, header, sizeof header, 0) == (ssize_t)sizeof header &&
             ftruncate(fd, length) == 0 &&
             pwrite(fd, header, sizeof header, 0) == (ssize_t)sizeof header && fsync(fd) == 0;
   if (fd >= 0) {
      close(fd);
   }
   int dir = open(kDir.c_str(), O_RDONLY | O_DIRECTORY);
   for (unsigned i = 1; ok && i < syncs; i++) {
      ok = dir >= 0 && fsync(dir) == 0;
   }
   if (dir >= 0) {
      close(dir);
   }
   return ok;
}

/* Grows the disk at name to capacity from a settled page cache, timed, with
 * the syncs the grow made. */
bool TimedGrow(const char *name, uint64_t capacity, std::vector<double> *times, unsigned *syncs)
{
   sync();
   unsigned before = gSyncs;
   auto t = std::chrono::steady_clock::now();
   if (DISKLIB_FAILED(DiskLib_Grow(At(name).c_str(), nullptr, capacity, false, nullptr, nullptr))) {
      return false;
   }
   times->push_back(Seconds(t));
   *syncs = gSyncs - before;
   return true;
}

int Fail(const char *what)
{
   std::fprintf(stderr, "%s failed\n", what);
   return 1;
}

}  // namespace

int main()
{
   if (!DiskLib_Init()) {
      return Fail("DiskLib_Init");
   }
   if (mkdir(kDir.c_str(), 0700) != 0) {
      return Fail("mkdir");
   }
   if (!Create(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, At("tsparse.tqdk"), 2 * kGiB) ||
       !Fill(At("tsparse.tqdk"))) {
      return Fail("sparse fixture");
   }
   std::vector<double> flat, hand, handTruncate, handUnsynced, sparse, copy, direct, empty,
      truncated;
   unsigned flatSyncs = 0, growSyncs = 0, emptySyncs = 0;
   for (int i = 0; i < kRounds; i++) {
      /* Figure 1: fresh 4 GiB thin disks, library and hand-made. */
      if (!Create(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, At("flat.tqdk"), 4 * kGiB)) {
         return Fail("flat fixture");
      }
      int fd = open(At("hand-flat.tqdk").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ftruncate(fd, (off_t)(4 * kGiB * 512)) != 0) {
         return Fail("hand fixture");
      }
      close(fd);
      if (!Copy(At("flat.tqdk"), At("hand.tqdk"))) {
         return Fail("hand fixture");
      }
      sync();
      unsigned before = gSyncs;
      auto t = std::chrono::steady_clock::now();
      if (DISKLIB_FAILED(DiskLib_Grow(At("flat.tqdk").c_str(), nullptr, 64 * kGiB, false,
                                      nullptr, nullptr))) {
         return Fail("flat grow");
      }
      flat.push_back(Seconds(t));
      flatSyncs = gSyncs - before;
      before = gSyncs;
      t = std::chrono::steady_clock::now();
      if (!HandGrowFlat(At("hand.tqdk"), At("hand-flat.tqdk"), 64 * kGiB, true)) {
         return Fail("hand grow");
      }
      hand.push_back(Seconds(t));
      if (gSyncs - before != flatSyncs) {
         std::fprintf(stderr, "note: the flat grow made %u syncs, its baseline %u\n", flatSyncs,
                      gSyncs - before);
      }
      /* The same by ftruncate, from a fresh 4 GiB file again. */
      fd = open(At("hand-flat.tqdk").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ftruncate(fd, (off_t)(4 * kGiB * 512)) != 0) {
         return Fail("hand fixture");
      }
      close(fd);
      sync();
      t = std::chrono::steady_clock::now();
      if (!HandGrowFlat(At("hand.tqdk"), At("hand-flat.tqdk"), 64 * kGiB, false)) {
         return Fail("hand grow");
      }
      handTruncate.push_back(Seconds(t));
      /* And by the last sector with the extent left unsynced. */
      fd = open(At("hand-flat.tqdk").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ftruncate(fd, (off_t)(4 * kGiB * 512)) != 0) {
         return Fail("hand fixture");
      }
      close(fd);
      sync();
      t = std::chrono::steady_clock::now();
      if (!HandGrowFlat(At("hand.tqdk"), At("hand-flat.tqdk"), 64 * kGiB, true, false)) {
         return Fail("hand grow");
      }
      handUnsynced.push_back(Seconds(t));
      for (const char *name : {"flat.tqdk", "flat-flat.tqdk", "hand.tqdk", "hand-flat.tqdk"}) {
         unlink(At(name).c_str());
      }

      /* Figure 2: a fresh copy of the 1 GiB-allocated sparse disk. */
      if (!Copy(At("tsparse.tqdk"), At("sparse.tqdk"))) {
         return Fail("sparse round");
      }
      if (!TimedGrow("sparse.tqdk", 4 * kGiB, &sparse, &growSyncs)) {
         return Fail("sparse grow");
      }
      unlink(At("sparse.tqdk").c_str());
      sync();
      t = std::chrono::steady_clock::now();
      if (!CopyAllocated(At("tsparse.tqdk"), At("copy.raw"))) {
         return Fail("allocated copy");
      }
      copy.push_back(Seconds(t));
      unlink(At("copy.raw").c_str());
      /* The same work as the grow: a copy of the disk to be replaced. */
      if (!Copy(At("tsparse.tqdk"), At("old.raw"))) {
         return Fail("sparse round");
      }
      sync();
      before = gSyncs;
      t = std::chrono::steady_clock::now();
      if (!CopyAllocated(At("tsparse.tqdk"), At("copy.raw"), true, std::max(growSyncs, 1u)) ||
          rename(At("copy.raw").c_str(), At("old.raw").c_str()) != 0) {
         return Fail("direct copy");
      }
      direct.push_back(Seconds(t));
      if (gSyncs - before != std::max(growSyncs, 1u)) {
         return Fail("direct copy's sync count");
      }
      unlink(At("old.raw").c_str());

      /* Figure 3: a fresh empty 4 GiB disk and its copy. */
      if (!Create(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, At("empty.tqdk"), 4 * kGiB) ||
          !Copy(At("empty.tqdk"), At("hand-empty.tqdk"))) {
         return Fail("empty fixture");
      }
      if (!TimedGrow("empty.tqdk", 8 * kGiB, &empty, &emptySyncs)) {
         return Fail("empty grow");
      }
      struct stat grown;
      if (stat(At("empty.tqdk").c_str(), &grown) != 0) {
         return Fail("empty grow");
      }
      sync();
      t = std::chrono::steady_clock::now();
      if (!TruncateAndHeader(At("hand-empty.tqdk"), grown.st_size, std::max(emptySyncs, 1u))) {
         return Fail("truncate and header");
      }
      truncated.push_back(Seconds(t));
      unlink(At("empty.tqdk").c_str());
      unlink(At("hand-empty.tqdk").c_str());
   }
   unlink(At("tsparse.tqdk").c_str());
   rmdir(kDir.c_str());

   double a = Median(flat) * 1000, b = Median(hand) * 1000, b2 = Median(handTruncate) * 1000;
   double b3 = Median(handUnsynced) * 1000;
   double c = Median(sparse) * 1000, d = Median(copy) * 1000, e = Median(direct) * 1000;
   std::printf("thin monolithicFlat 4 -> 64 GiB (%u syncs): %s, last sector and "
               "descriptor by hand: %s, ratio %.2fx (goal 2x, %s); ftruncate and "
               "descriptor: median %.2f ms, ratio %.2fx; last sector unsynced and descriptor: "
               "median %.2f ms, ratio %.2fx\n",
               flatSyncs, MedianRange(flat, 2).c_str(), MedianRange(hand, 2).c_str(), a / b,
               a / b <= 2 ? "OK" : "MISSED", b2, a / b2, b3, a / b3);
   std::printf("monolithicSparse 2 -> 4 GiB (1 GiB allocated, %u syncs): %s, "
               "O_DIRECT copy of its allocated data with as many fsyncs, renamed over a copy of "
               "the disk: %s, ratio %.2fx (goal 1.5x, %s); buffered copy with one "
               "fsync: median %.1f ms, ratio %.2fx\n",
               growSyncs, MedianRange(sparse, 2).c_str(), MedianRange(direct, 2).c_str(), c / e,
               c / e <= 1.5 ? "OK" : "MISSED", d, c / d);
   double f = Median(empty) * 1000, g = Median(truncated) * 1000;
   std::printf("empty monolithicSparse 4 -> 8 GiB (%u syncs): %s, ftruncate and header of a "
               "copy with as many fsyncs: %s, ratio %.2fx (goal 1.5x, %s)\n",
               emptySyncs, MedianRange(empty, 2).c_str(), MedianRange(truncated, 2).c_str(), f / g,
               f / g <= 1.5 ? "OK" : "MISSED");
   DiskLib_Exit();
   return 0;
}
