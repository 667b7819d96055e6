/*
 * Two figures of DiskLib_Grow, each against a plain in-process baseline
 * doing the same work with the same syncs, alternating in one run; medians
 * and ratios are printed.
 *
 * 1. A thin monolithicFlat disk grown from 4 to 64 GiB, against ftruncate
 *    of a 4 GiB sparse file to 64 GiB plus a descriptor rewritten by hand
 *    (temporary, write, fsync, rename, directory fsync) (goal: at most 2x).
 * 2. A monolithicSparse disk of 2 GiB with 1 GiB allocated, doubled, against
 *    an in-process copy of its allocated data (1 MiB pieces of the file)
 *    into a new file with one fsync (goal: at most 1.5x).
 *
 * Each round starts from fresh files (made untimed, synced before the
 * clock starts).  Files go to NORVANE_BENCH_DIR (default TMPDIR or /tmp)
 * and are removed.  Runs on the real host root: the grow asks the mount
 * table whether its temporary shares the disk's file system.
 */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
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

namespace {

constexpr uint64_t kGiB = 2097152;   // sectors
constexpr uint64_t kMiB = 2048;      // sectors
constexpr size_t kPiece = 1 << 20;
constexpr int kRounds = 5;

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
bool HandGrowFlat(const std::string &descriptor, const std::string &extent, uint64_t capacity)
{
   int fd = open(extent.c_str(), O_RDWR);
   bool ok = fd >= 0 && ftruncate(fd, (off_t)(capacity * 512)) == 0;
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

/* The baseline of figure 2: the sparse file's bytes into a new file in
 * 1 MiB pieces, one fsync. */
bool CopyAllocated(const std::string &src, const std::string &dst)
{
   int in = open(src.c_str(), O_RDONLY);
   int out = open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
   bool ok = in >= 0 && out >= 0;
   std::vector<char> buf(kPiece);
   off_t at = 0;
   for (ssize_t n = 0; ok && (n = pread(in, buf.data(), buf.size(), at)) > 0; at += n) {
      ok = pwrite(out, buf.data(), (size_t)n, at) == n;
   }
   ok = ok && fsync(out) == 0;
   if (in >= 0) {
      close(in);
   }
   if (out >= 0) {
      close(out);
   }
   return ok;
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
   std::vector<double> flat, hand, sparse, copy;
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
      auto t = std::chrono::steady_clock::now();
      if (DISKLIB_FAILED(DiskLib_Grow(At("flat.tqdk").c_str(), nullptr, 64 * kGiB, false,
                                      nullptr, nullptr))) {
         return Fail("flat grow");
      }
      flat.push_back(Seconds(t));
      t = std::chrono::steady_clock::now();
      if (!HandGrowFlat(At("hand.tqdk"), At("hand-flat.tqdk"), 64 * kGiB)) {
         return Fail("hand grow");
      }
      hand.push_back(Seconds(t));
      for (const char *name : {"flat.tqdk", "flat-flat.tqdk", "hand.tqdk", "hand-flat.tqdk"}) {
         unlink(At(name).c_str());
      }

      /* Figure 2: a fresh copy of the 1 GiB-allocated sparse disk. */
      if (!Copy(At("tsparse.tqdk"), At("sparse.tqdk"))) {
         return Fail("sparse round");
      }
      sync();
      t = std::chrono::steady_clock::now();
      if (DISKLIB_FAILED(DiskLib_Grow(At("sparse.tqdk").c_str(), nullptr, 4 * kGiB, false,
                                      nullptr, nullptr))) {
         return Fail("sparse grow");
      }
      sparse.push_back(Seconds(t));
      unlink(At("sparse.tqdk").c_str());
      sync();
      t = std::chrono::steady_clock::now();
      if (!CopyAllocated(At("tsparse.tqdk"), At("copy.raw"))) {
         return Fail("allocated copy");
      }
      copy.push_back(Seconds(t));
      unlink(At("copy.raw").c_str());
   }
   unlink(At("tsparse.tqdk").c_str());
   rmdir(kDir.c_str());

   double a = Median(flat) * 1000, b = Median(hand) * 1000;
   double c = Median(sparse) * 1000, d = Median(copy) * 1000;
   std::printf("thin monolithicFlat 4 -> 64 GiB: median %.2f ms, ftruncate and descriptor by "
               "hand: median %.2f ms, ratio %.2fx (goal 2x, %s)\n",
               a, b, a / b, a / b <= 2 ? "OK" : "MISSED");
   std::printf("monolithicSparse 2 -> 4 GiB (1 GiB allocated): median %.1f ms, copy of its "
               "allocated data with one fsync: median %.1f ms, ratio %.2fx (goal 1.5x, %s)\n",
               c, d, c / d, c / d <= 1.5 ? "OK" : "MISSED");
   DiskLib_Exit();
   return 0;
}
