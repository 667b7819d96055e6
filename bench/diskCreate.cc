/*
 * DiskLib_Create of a 16 GiB monolithicSparse disk (post-processing
 * included: the disk is opened once more for its identity and geometry)
 * against a writer that puts the same metadata into a fresh file with
 * pwrite (header, descriptor area, both directories; the zero tables are
 * the file's holes, as in the create), a truncate and one fdatasync.  The two alternate in one run, so both see the same state
 * of the file system; medians and their ratio are printed (goal: at most
 * 2x).  Files go to NORVANE_BENCH_DIR (default TMPDIR or /tmp) and are
 * removed.
 */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "disklib/create/diskLibCreateDisk.h"

using benchutil::Seconds;
using benchutil::Median;

namespace {

constexpr uint64_t kCapacity = 33554432;  // 16 GiB in sectors
constexpr uint64_t kGrain = 128;
constexpr uint64_t kArea = 20;
constexpr int kRounds = 15;

const std::string kPath =
   benchutil::ScratchDir() + "/disk-create-bench-" + std::to_string(getpid()) + ".tqdk";

bool LibraryCreate()
{
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   p.adapterType = 3;
   p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
   p.fileName = strdup(kPath.c_str());
   p.u.sparse.capacity = kCapacity;
   p.u.sparse.grainSize = kGrain;
   DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
   DiskLib_FreeCreateParam(&p);
   return DISKLIB_SUCCEEDED(err);
}

/* The same bytes the create leaves: header, a descriptor text in its area,
 * then per area a directory (its tables read as zeros). */
bool PlainWrite()
{
   const uint64_t numGTs = kCapacity / (kGrain * 512);
   const uint64_t gdSectors = (numGTs * 4 + 511) / 512;
   const uint64_t gtSectors = 4;
   const uint64_t area = gdSectors + numGTs * gtSectors;
   const uint64_t first = 1 + kArea;
   const uint64_t meta = (1 + kArea + 2 * area + kGrain - 1) / kGrain * kGrain;
   std::vector<char> head(512 * (1 + kArea), 0);
   uint32_t magic = 0x564d444b;
   memcpy(head.data(), &magic, 4);
   const char text[] = "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
                       "parentCID=ffffffff\ncreateType=\"monolithicSparse\"\n\n"
                       "# Extent description\nRW 33554432 SPARSE \"disk.tqdk\"\n\n"
                       "# The Disk Data Base \n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
   memcpy(head.data() + 512, text, sizeof text - 1);
   int fd = open(kPath.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
   if (fd < 0) {
      return false;
   }
   bool ok = pwrite(fd, head.data(), head.size(), 0) == (ssize_t)head.size();
   /* The tables are zeros: like the create, the writer leaves them to the
    * new file's holes and writes each directory alone. */
   for (uint64_t at : {first, first + area}) {
      std::vector<uint32_t> gd(gdSectors * 128, 0);
      for (uint64_t i = 0; i < numGTs; i++) {
         gd[i] = (uint32_t)(at + gdSectors + gtSectors * i);
      }
      ok = ok && pwrite(fd, gd.data(), gd.size() * 4, (off_t)(at * 512)) ==
                    (ssize_t)(gd.size() * 4);
   }
   ok = ok && ftruncate(fd, (off_t)(meta * 512)) == 0 && fdatasync(fd) == 0;
   close(fd);
   return ok;
}

}  // namespace

int main()
{
   if (!DiskLib_Init()) {
      std::fprintf(stderr, "DiskLib_Init failed\n");
      return 1;
   }
   unlink(kPath.c_str());
   std::vector<double> create, plain;
   for (int i = 0; i < kRounds; i++) {
      auto t = std::chrono::steady_clock::now();
      if (!LibraryCreate()) {
         std::fprintf(stderr, "DiskLib_Create failed\n");
         return 1;
      }
      create.push_back(Seconds(t));
      unlink(kPath.c_str());
      t = std::chrono::steady_clock::now();
      if (!PlainWrite()) {
         std::fprintf(stderr, "plain write failed\n");
         return 1;
      }
      plain.push_back(Seconds(t));
      unlink(kPath.c_str());
   }
   double a = Median(create) * 1000, b = Median(plain) * 1000;
   double ratio = a / b;
   std::printf("16 GiB monolithicSparse create: median %.3f ms, plain metadata write: median "
               "%.3f ms, ratio %.2fx (goal 2x, %s)\n",
               a, b, ratio, ratio <= 2.0 ? "OK" : "MISSED");
   DiskLib_Exit();
   return 0;
}
