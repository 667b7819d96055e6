/*
 * Fuzzes the Parallels bundle reader: the input is a bundle's
 * "DiskDescriptor.xml" (disk parameters, storages, images and snapshot
 * parents) over fixed storage files, a plain base of two 64-sector storages
 * and a sparse snapshot of each; both the base and the snapshot are opened
 * through the disk library and read to the end.
 */
#include <sys/stat.h>

#include "imageFuzz.h"

namespace {

void Put32(std::string &s, size_t at, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      s[at + i] = (char)(v >> (8 * i));
   }
}

/* A 2.x sparse storage of 128 sectors in 16-sector blocks, one block set. */
std::string Sparse(uint32_t block, char fill)
{
   std::string f(512, '\0');
   f.replace(0, 16, "WithoutFreeSpace");
   Put32(f, 16, 2);
   Put32(f, 20, 4);
   Put32(f, 24, 2);
   Put32(f, 28, 16);
   Put32(f, 32, 8);
   Put32(f, 36, 128);
   Put32(f, 64 + 4 * block, 1);
   return f + std::string(16 * 512, fill);
}

const std::string &Bundle()
{
   static const std::string dir = [] {
      std::string d = FuzzScratchDir("norvane-fuzz-parallelsBundle") + "/vm.hdd";
      if (mkdir(d.c_str(), 0755) != 0) {
         abort();
      }
      std::string base0(64 * 512, 'p'), base1(64 * 512, 'q');
      FuzzWriteFile(d + "/base-0.hds", base0.data(), base0.size());
      FuzzWriteFile(d + "/base-1.hds", base1.data(), base1.size());
      std::string s0 = Sparse(0, 'c'), s1 = Sparse(5, 'e');
      FuzzWriteFile(d + "/snap-0.hds", s0.data(), s0.size());
      FuzzWriteFile(d + "/snap-1.hds", s1.data(), s1.size());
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
   const std::string &dir = Bundle();
   FuzzWriteFile(dir + "/DiskDescriptor.xml", data, size);
   FuzzOpenAndRead(dir + "/snap-0.hds");
   FuzzOpenAndRead(dir + "/base-1.hds");
   return 0;
}
