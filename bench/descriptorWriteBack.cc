/*
 * Writing back a descriptor of 10,000 disk-database entries
 * (DescriptorWrite: compose, parse again, temporary, sync, rename,
 * directory sync) against writing the same text to a temporary beside the
 * file with one fsync, a rename and a directory fsync, in the same
 * process.  Prints the ratio of the best rounds (goal: within 1.5x).
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "benchUtil.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/diskLib.h"
#include "file/fileIO.h"

namespace {

std::string Dir()
{
   static std::string dir = [] {
      std::string d = benchutil::ScratchDir() + "/norvane-bench-wb-" + std::to_string(getpid());
      mkdir(d.c_str(), 0700);
      return d;
   }();
   return dir;
}

std::string Text()
{
   std::string t = "# Disk DescriptorFile\nversion=1\nCID=00000001\nparentCID=ffffffff\n"
                   "createType=\"monolithicFlat\"\n\n# Extent description\n"
                   "RW 100 FLAT \"a-flat.tqdk\" 0\n\n# The Disk Data Base \n#DDB\n\n";
   for (int i = 0; i < 10000; i++) {
      char line[96];
      snprintf(line, sizeof line, "ddb.key%05d = \"value number %d\"\n", i, i);
      t += line;
   }
   return t;
}

Descriptor *Parsed(const std::string &text, const std::string &path)
{
   Descriptor *d = static_cast<Descriptor *>(calloc(1, sizeof(Descriptor)));
   FileIO_Invalidate(&d->lockFile);
   d->fileName = strdup(path.c_str());
   const char *cursor = text.c_str();
   DescriptorOpenGetLine(DescriptorBufferGetLineFunc, &cursor, d, DISKLIB_OPEN_NOIO, nullptr,
                         nullptr);
   return d;
}

void BM_DescriptorWrite(benchmark::State &state)
{
   std::string path = Dir() + "/ours.tqdk";
   std::string text = Text();
   FILE *f = fopen(path.c_str(), "w");
   fwrite(text.data(), 1, text.size(), f);
   fclose(f);
   Descriptor *d = Parsed(text, path);
   int n = 0;
   for (auto _ : state) {
      DDB_Set(d->ddb, "key00000", "round %d", n++);
      d->changed = true;
      if (DescriptorWrite(d, nullptr) != 0) {
         state.SkipWithError("write-back failed");
         break;
      }
   }
   DescriptorFree(d);
   unlink(path.c_str());
}

void BM_TempRename(benchmark::State &state)
{
   std::string path = Dir() + "/plain.tqdk";
   std::string temp = path + ".tmp";
   std::string text = Text();
   for (auto _ : state) {
      int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (write(fd, text.data(), text.size()) != (ssize_t)text.size() || fsync(fd) != 0) {
         state.SkipWithError("write");
      }
      close(fd);
      rename(temp.c_str(), path.c_str());
      int dfd = open(Dir().c_str(), O_RDONLY | O_DIRECTORY);
      fsync(dfd);
      close(dfd);
   }
   unlink(path.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
   if (!DiskLib_Init()) {
      return 1;
   }
   for (int round = 0; round < 3; round++) {
      std::string r = "#" + std::to_string(round);
      benchmark::RegisterBenchmark(("DescriptorWrite" + r).c_str(), BM_DescriptorWrite)
         ->Iterations(20)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
      benchmark::RegisterBenchmark(("TempRename" + r).c_str(), BM_TempRename)
         ->Iterations(20)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
   }
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchutil::TimeReporter::ReportTimes("descriptor write-back / temporary and rename",
                                        reporter.FastestByPrefix("DescriptorWrite"),
                                        reporter.FastestByPrefix("TempRename"), 1.5);
   benchmark::Shutdown();
   DiskLib_Exit();
   rmdir(Dir().c_str());
   return 0;
}
