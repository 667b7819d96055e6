/*
 * Three figures, each against a plain in-process copy of the same bytes,
 * alternating in one run so that both see the same state of the file system
 * and page cache; medians, ranges and ratios are printed (goal: at most
 * 1.5x for the first two, 1.3x for the third).
 *
 * 1. DiskLib_Clone of a 1 GiB monolithicSparse disk with every other 1 MiB
 *    allocated into a new monolithicSparse disk, against a copy of a raw
 *    file with the same data and holes: read each data run, write it at its
 *    offset, leave the holes, one fsync.
 * 2. DiskLib_Combine of a 1 GiB child holding 512 MiB (every other 1 MiB)
 *    into its empty base, against pread/pwrite of the child's grains into a
 *    file at their disk offsets, one fsync.  Each round starts from fresh
 *    copies of the two links (untimed, synced to disk before timing).
 * 3. DiskLib_Clone of a 1 GiB monolithicSparse disk written whole into a
 *    new monolithicSparse disk, against what cp and sync do with a raw file
 *    of the same bytes: copy_file_range of the whole file into a new one
 *    (a read/write loop where that is refused), one fsync.
 *
 * The clone's syncs are counted (fsync and fdatasync are caught in this
 * process) and its raw copy makes as many, spread over its data; the
 * clone's and the combine's peak resident memory is read from the kernel's
 * high-water mark, reset before each, and printed with what was resident
 * when each began.
 *
 * Files go to NORVANE_BENCH_DIR (default TMPDIR or /tmp) and are removed.
 */
#include <errno.h>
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
#include "disklib/maint/diskLibChainModify.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"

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

/* The kernel's peak resident set of this process starts again from now. */
void ResetPeakRss()
{
   FILE *f = std::fopen("/proc/self/clear_refs", "w");
   if (f != nullptr) {
      std::fputs("5", f);
      std::fclose(f);
   }
}

/* A "Vm...:" line of the kernel's status of this process, in MiB. */
double StatusMiB(const char *format)
{
   FILE *f = std::fopen("/proc/self/status", "r");
   char line[256];
   long kb = -1;
   while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, format, &kb) == 1) {
         break;
      }
   }
   if (f != nullptr) {
      std::fclose(f);
   }
   return kb / 1024.0;
}

double PeakRssMiB()
{
   return StatusMiB("VmHWM: %ld kB");
}

double RssMiB()
{
   return StatusMiB("VmRSS: %ld kB");
}

constexpr uint64_t kCapacity = 2097152;   // 1 GiB in sectors
constexpr uint64_t kMiB = 2048;           // sectors
constexpr size_t kPiece = 1 << 20;
constexpr int kRounds = 7;

const std::string kDir =
   benchutil::ScratchDir() + "/disk-clone-bench-" + std::to_string(getpid());

std::string At(const std::string &name)
{
   return kDir + "/" + name;
}

/* 1 MiB of data that is never zero, different per MiB. */
std::vector<char> Pattern(uint64_t mib)
{
   std::vector<char> data(kPiece);
   for (size_t i = 0; i < data.size(); i += 8) {
      uint64_t v = (mib << 32) | i | 1;
      memcpy(&data[i], &v, 8);
   }
   return data;
}

bool CreateSparse(const std::string &path)
{
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.fileName = strdup(path.c_str());
   p.u.sparse.capacity = kCapacity;
   p.u.sparse.grainSize = 128;
   DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
   DiskLib_FreeCreateParam(&p);
   return DISKLIB_SUCCEEDED(err);
}

/* Every other MiB, in ascending order, so that the grains lie in the file
 * in disk order behind its metadata. */
bool FillEveryOtherMiB(const std::string &path, uint32_t flags)
{
   DiskHandle h = nullptr;
   if (DISKLIB_FAILED(DiskLib_Open(path.c_str(), flags, nullptr, &h))) {
      return false;
   }
   bool ok = true;
   for (uint64_t mib = 0; ok && mib * kMiB < kCapacity; mib += 2) {
      std::vector<char> data = Pattern(mib);
      ok = DISKLIB_SUCCEEDED(DiskLib_Write(h, mib * kMiB, kMiB, data.data(), nullptr, nullptr));
   }
   return DISKLIB_SUCCEEDED(DiskLib_Close(h)) && ok;
}

/* Every MiB of the sparse disk, in ascending order. */
bool FillAll(const std::string &path)
{
   DiskHandle h = nullptr;
   if (DISKLIB_FAILED(DiskLib_Open(path.c_str(), DISKLIB_OPEN_LOCK, nullptr, &h))) {
      return false;
   }
   bool ok = true;
   for (uint64_t mib = 0; ok && mib * kMiB < kCapacity; mib++) {
      std::vector<char> data = Pattern(mib);
      ok = DISKLIB_SUCCEEDED(DiskLib_Write(h, mib * kMiB, kMiB, data.data(), nullptr, nullptr));
   }
   return DISKLIB_SUCCEEDED(DiskLib_Close(h)) && ok;
}

/* The raw twin of FillAll's disk. */
bool MakeFullRaw(const std::string &path)
{
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   bool ok = fd >= 0;
   for (uint64_t mib = 0; ok && mib * kMiB < kCapacity; mib++) {
      std::vector<char> data = Pattern(mib);
      ok = pwrite(fd, data.data(), kPiece, (off_t)(mib * kPiece)) == (ssize_t)kPiece;
   }
   if (fd >= 0) {
      close(fd);
   }
   return ok;
}

/* cp and sync: the whole file into a new one by copy_file_range (a
 * read/write loop if the file system refuses it), one fsync. */
bool CpAndSync(const std::string &src, const std::string &dst)
{
   int in = open(src.c_str(), O_RDONLY);
   int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
   bool ok = in >= 0 && out >= 0;
   struct stat st;
   ok = ok && fstat(in, &st) == 0;
   off_t left = ok ? st.st_size : 0;
   bool plain = false;
   std::vector<char> buf;
   while (ok && left > 0) {
      ssize_t n = -1;
      if (!plain) {
         n = copy_file_range(in, nullptr, out, nullptr, (size_t)left, 0);
         if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                       errno == EOPNOTSUPP)) {
            plain = true;
            buf.resize(kPiece);
         }
      }
      if (plain) {
         n = read(in, buf.data(), buf.size());
         ok = n > 0 && write(out, buf.data(), (size_t)n) == n;
      }
      ok = ok && n > 0;
      left -= n;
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

bool MakeRaw(const std::string &path)
{
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   if (fd < 0) {
      return false;
   }
   bool ok = true;
   for (uint64_t mib = 0; ok && mib * kMiB < kCapacity; mib += 2) {
      std::vector<char> data = Pattern(mib);
      ok = pwrite(fd, data.data(), kPiece, (off_t)(mib * kPiece)) == (ssize_t)kPiece;
   }
   ok = ok && ftruncate(fd, (off_t)(kCapacity * 512)) == 0;
   close(fd);
   return ok;
}

/* The data runs of src at their offsets in a new dst, holes left; syncs
 * fsyncs of dst, spread over its data, the last at the end. */
bool SparseCopy(const std::string &src, const std::string &dst, unsigned syncs)
{
   bool sync = syncs > 0;
   int in = open(src.c_str(), O_RDONLY);
   int out = open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
   bool ok = in >= 0 && out >= 0;
   struct stat st;
   ok = ok && fstat(in, &st) == 0;
   std::vector<char> buf(kPiece);
   off_t at = 0;
   /* The data is about half the file: that many bytes between two syncs. */
   off_t every = syncs > 1 ? (off_t)(st.st_size / 2 / syncs) : 0, since = 0;
   unsigned made = 0;
   while (ok && at < st.st_size) {
      off_t data = lseek(in, at, SEEK_DATA);
      if (data < 0) {
         break;
      }
      off_t hole = lseek(in, data, SEEK_HOLE);
      for (off_t p = data; ok && p < hole;) {
         size_t n = (size_t)std::min<off_t>((off_t)kPiece, hole - p);
         ok = pread(in, buf.data(), n, p) == (ssize_t)n && pwrite(out, buf.data(), n, p) == (ssize_t)n;
         p += (off_t)n;
         since += (off_t)n;
         if (every != 0 && since >= every && made + 1 < syncs) {
            ok = ok && fsync(out) == 0;
            made++;
            since = 0;
         }
      }
      at = hole;
   }
   ok = ok && ftruncate(out, st.st_size) == 0 && (!sync || fsync(out) == 0);
   if (in >= 0) {
      close(in);
   }
   if (out >= 0) {
      close(out);
   }
   return ok;
}

bool LibraryClone(const std::string &src, const std::string &dst)
{
   DiskHandle h = nullptr;
   if (DISKLIB_FAILED(DiskLib_Open(src.c_str(),
                                   DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT | DISKLIB_OPEN_RDONLY,
                                   nullptr, &h))) {
      return false;
   }
   DiskLibCreateParam p;
   DiskLibError err = DiskLib_CloneCreateParam(h, DISKLIB_CLONE_KIND_GIVEN, dst.c_str(), 3,
                                               DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, 0, nullptr,
                                               &p);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_Clone(h, &p, nullptr, nullptr);
      DiskLib_FreeCreateParam(&p);
   }
   DiskLib_Close(h);
   return DISKLIB_SUCCEEDED(err);
}

/* The child's links opened one by one and joined, then combined. */
bool LibraryCombine(const std::string &base, const std::string &child)
{
   DiskHandle leaf = nullptr, parent = nullptr;
   if (DISKLIB_FAILED(DiskLib_Open(child.c_str(), DISKLIB_OPEN_LOCK, nullptr, &leaf))) {
      return false;
   }
   if (DISKLIB_FAILED(DiskLib_Open(base.c_str(), DISKLIB_OPEN_LOCK, nullptr, &parent)) ||
       DISKLIB_FAILED(DiskLib_Attach(parent, leaf))) {
      DiskLib_Close(leaf);
      return false;
   }
   DiskLibError err = DiskLib_Combine(leaf, 0, 2, nullptr, nullptr);
   return DISKLIB_SUCCEEDED(DiskLib_Close(leaf)) && DISKLIB_SUCCEEDED(err);
}

/* The child's grains lie behind its metadata in disk order (written so):
 * 1 MiB pieces of them to their disk offsets in a new file, one fsync. */
bool PlainGrains(const std::string &child, const std::string &dst)
{
   int in = open(child.c_str(), O_RDONLY);
   int out = open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
   uint64_t overhead = 0;
   bool ok = in >= 0 && out >= 0 && pread(in, &overhead, 8, 64) == 8;
   std::vector<char> buf(kPiece);
   off_t from = (off_t)(overhead * 512);
   for (uint64_t mib = 0; ok && mib * kMiB < kCapacity; mib += 2) {
      ok = pread(in, buf.data(), kPiece, from) == (ssize_t)kPiece &&
           pwrite(out, buf.data(), kPiece, (off_t)(mib * kPiece)) == (ssize_t)kPiece;
      from += (off_t)kPiece;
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
   /* Fixtures: the clone source and its raw twin; the combine's templates. */
   if (!CreateSparse(At("src.tqdk")) || !FillEveryOtherMiB(At("src.tqdk"), DISKLIB_OPEN_LOCK) ||
       !MakeRaw(At("src.raw"))) {
      return Fail("clone fixture");
   }
   if (!CreateSparse(At("full.tqdk")) || !FillAll(At("full.tqdk")) ||
       !MakeFullRaw(At("full.raw"))) {
      return Fail("full clone fixture");
   }
   if (!CreateSparse(At("tbase.tqdk"))) {
      return Fail("combine base");
   }
   {
      DiskHandle h = nullptr;
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup(At("child.tqdk").c_str());
      bool ok = DISKLIB_SUCCEEDED(DiskLib_Open(At("tbase.tqdk").c_str(),
                                               DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT |
                                                  DISKLIB_OPEN_RDONLY,
                                               nullptr, &h)) &&
                DISKLIB_SUCCEEDED(DiskLib_CreateChild(h, &p, nullptr, nullptr));
      DiskLib_FreeCreateParam(&p);
      DiskLib_Close(h);
      /* The child names its parent "tbase.tqdk"; the rounds combine copies
       * of both under the same names. */
      if (!ok || !FillEveryOtherMiB(At("child.tqdk"), DISKLIB_OPEN_LOCK | DISKLIB_OPEN_PARENT) ||
          rename(At("child.tqdk").c_str(), At("tchild.tqdk").c_str()) != 0) {
         return Fail("combine child");
      }
   }

   std::vector<double> clone, raw, combine, plain, fullClone, cp;
   unsigned fullSyncs = 0;
   double peak = 0, startRss = 0, combinePeak = 0, combineStartRss = 0;
   unsigned cloneSyncs = 0;
   for (int i = 0; i < kRounds; i++) {
      ResetPeakRss();
      startRss = std::max(startRss, RssMiB());
      unsigned before = gSyncs;
      auto t = std::chrono::steady_clock::now();
      if (!LibraryClone(At("src.tqdk"), At("dst.tqdk"))) {
         return Fail("DiskLib_Clone");
      }
      clone.push_back(Seconds(t));
      cloneSyncs = gSyncs - before;
      peak = std::max(peak, PeakRssMiB());
      unlink(At("dst.tqdk").c_str());
      before = gSyncs;
      t = std::chrono::steady_clock::now();
      if (!SparseCopy(At("src.raw"), At("dst.raw"), std::max(cloneSyncs, 1u))) {
         return Fail("raw copy");
      }
      raw.push_back(Seconds(t));
      if (gSyncs - before != std::max(cloneSyncs, 1u)) {
         return Fail("raw copy's sync count");
      }
      unlink(At("dst.raw").c_str());

      /* Fresh links for this round, on disk before the clock starts. */
      if (!SparseCopy(At("tbase.tqdk"), At("base.tqdk"), 0) ||
          !SparseCopy(At("tchild.tqdk"), At("child.tqdk"), 0)) {
         return Fail("round setup");
      }
      /* The child's hint names "tbase.tqdk": put the fresh base there. */
      if (rename(At("tbase.tqdk").c_str(), At("tbase.tqdk.keep").c_str()) != 0 ||
          rename(At("base.tqdk").c_str(), At("tbase.tqdk").c_str()) != 0) {
         return Fail("round setup");
      }
      sync();
      ResetPeakRss();
      combineStartRss = std::max(combineStartRss, RssMiB());
      t = std::chrono::steady_clock::now();
      if (!LibraryCombine(At("tbase.tqdk"), At("child.tqdk"))) {
         return Fail("DiskLib_Combine");
      }
      combine.push_back(Seconds(t));
      combinePeak = std::max(combinePeak, PeakRssMiB());
      unlink(At("tbase.tqdk").c_str());
      rename(At("tbase.tqdk.keep").c_str(), At("tbase.tqdk").c_str());
      sync();
      t = std::chrono::steady_clock::now();
      if (!PlainGrains(At("child.tqdk"), At("plain.raw"))) {
         return Fail("plain grain copy");
      }
      plain.push_back(Seconds(t));
      unlink(At("plain.raw").c_str());
      unlink(At("child.tqdk").c_str());

      sync();
      before = gSyncs;
      t = std::chrono::steady_clock::now();
      if (!LibraryClone(At("full.tqdk"), At("fdst.tqdk"))) {
         return Fail("DiskLib_Clone of the full disk");
      }
      fullClone.push_back(Seconds(t));
      fullSyncs = gSyncs - before;
      unlink(At("fdst.tqdk").c_str());
      sync();
      t = std::chrono::steady_clock::now();
      if (!CpAndSync(At("full.raw"), At("cp.raw"))) {
         return Fail("cp and sync");
      }
      cp.push_back(Seconds(t));
      unlink(At("cp.raw").c_str());
   }
   for (const char *name :
        {"src.tqdk", "src.raw", "tbase.tqdk", "tchild.tqdk", "full.tqdk", "full.raw"}) {
      unlink(At(name).c_str());
   }
   rmdir(kDir.c_str());

   double a = Median(clone) * 1000, b = Median(raw) * 1000;
   double c = Median(combine) * 1000, d = Median(plain) * 1000;
   std::printf("1 GiB monolithicSparse clone (512 MiB data): %s, raw copy with holes: %s, "
               "ratio %.2fx (goal 1.5x, %s)\n",
               MedianRange(clone, 1).c_str(), MedianRange(raw, 1).c_str(), a / b,
               a / b <= 1.5 ? "OK" : "MISSED");
   std::printf("clone: %u syncs (its raw copy made as many), peak RSS %.1f MiB (goal under 64 MiB, "
               "%s); resident when it began: %.1f MiB\n",
               cloneSyncs, peak, peak < 64 ? "OK" : "MISSED", startRss);
   std::printf("combine of a 1 GiB child (512 MiB data) into its base: %s, pread/pwrite of "
               "its grains: %s, ratio %.2fx (goal 1.5x, %s)\n",
               MedianRange(combine, 1).c_str(), MedianRange(plain, 1).c_str(), c / d,
               c / d <= 1.5 ? "OK" : "MISSED");
   std::printf("combine: peak RSS %.1f MiB (goal under 64 MiB, %s); resident when it began: "
               "%.1f MiB\n",
               combinePeak, combinePeak < 64 ? "OK" : "MISSED", combineStartRss);
   double f = Median(fullClone) * 1000, g = Median(cp) * 1000;
   std::printf("1 GiB monolithicSparse clone (1 GiB data, %u syncs): %s, cp and one fsync of "
               "its raw twin: %s, ratio %.2fx (goal 1.3x, %s)\n",
               fullSyncs, MedianRange(fullClone, 1).c_str(), MedianRange(cp, 1).c_str(), f / g,
               f / g <= 1.3 ? "OK" : "MISSED");
   DiskLib_Exit();
   return 0;
}
