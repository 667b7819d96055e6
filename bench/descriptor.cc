/*
 * Reading a descriptor of 10,000 disk-database entries through its object
 * handle, parsing it, composing it and writing the text to a new file,
 * against reading and writing the same file's bytes in process, same run
 * (neither side syncs), in 7 alternating rounds.  Prints the ratios of the
 * medians, of CPU time (goal: at most 3; the real time of both is mostly
 * the page cache taking the written bytes) and of real time.
 * NORVANE_BENCH_DIR names the scratch directory (default: TMPDIR or /tmp).
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "disklib/descriptors/descriptor.h"
#include "disklib/diskLib.h"
#include "file/fileIO.h"

namespace {

std::string Dir()
{
   return benchutil::ScratchDir();
}

const std::string &Source()
{
   static std::string path = [] {
      std::string p = Dir() + "/bench-descriptor-" + std::to_string(getpid()) + ".tqdk";
      std::string text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                         "createType=\"twoGbMaxExtentFlat\"\n\n# Extent description\n"
                         "RW 4192256 FLAT \"b-f001.tqdk\" 0\n"
                         "\n# The Disk Data Base \n#DDB\n\n";
      char line[128];
      for (int i = 0; i < 10000; i++) {
         std::snprintf(line, sizeof line, "ddb.key%05d = \"value number %d of the bench\"\n", i, i);
         text += line;
      }
      FILE *f = std::fopen(p.c_str(), "wb");
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      return p;
   }();
   return path;
}

void WriteFile(const std::string &path, const char *data, size_t size)
{
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   if (fd < 0 || write(fd, data, size) != (ssize_t)size) {
      std::abort();
   }
   close(fd);
}

/* The baseline: the file's bytes read and written to a new file in
 * process, the way the composed text is written (no sync on either side). */
void BM_Copy(benchmark::State &state)
{
   std::string out = Source() + ".copy";
   std::vector<char> bytes;
   for (auto _ : state) {
      int in = open(Source().c_str(), O_RDONLY);
      struct stat st;
      if (in < 0 || fstat(in, &st) != 0) {
         std::abort();
      }
      bytes.resize((size_t)st.st_size);
      if (read(in, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
         std::abort();
      }
      close(in);
      WriteFile(out, bytes.data(), bytes.size());
   }
   unlink(out.c_str());
}

void BM_ParseCompose(benchmark::State &state)
{
   std::string out = Source() + ".composed";
   for (auto _ : state) {
      Descriptor *d = static_cast<Descriptor *>(calloc(1, sizeof(Descriptor)));
      ObjLibObjParams p = {};
      p.path = Source().c_str();
      p.openFlags = FILEIO_ACCESS_READ;
      if (ObjLib_Open(&p, &d->objHandle) != 0) {
         std::abort();
      }
      DescriptorLineReader *r = DescriptorAllocGetLine(d, 0, 0);
      DiskLibError err = DescriptorOpenGetLine(DescriptorGetLine, r, d, 0, nullptr, nullptr);
      DescriptorFreeGetLine(r);
      ObjLib_Close(&d->objHandle);
      DynBuf buf;
      DynBuf_Init(&buf);
      if (DISKLIB_FAILED(err) || DISKLIB_FAILED(DescriptorComposeNormal(d, &buf))) {
         std::abort();
      }
      WriteFile(out, buf.data, buf.length);
      DynBuf_Destroy(&buf);
      DescriptorFree(d);
   }
   unlink(out.c_str());
}

constexpr int kRounds = 7;

/* Both clocks of every run, by the name before its "#round". */
class BothClocks : public benchmark::ConsoleReporter {
public:
   void ReportRuns(const std::vector<Run> &runs) override
   {
      for (const Run &run : runs) {
         if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
            std::string name = run.benchmark_name();
            name = name.substr(0, name.find('#'));
            cpu_[name].push_back(run.GetAdjustedCPUTime());
            real_[name].push_back(run.GetAdjustedRealTime());
         }
      }
      ConsoleReporter::ReportRuns(runs);
   }

   double Cpu(const std::string &name) { return Median(cpu_[name]); }
   double Real(const std::string &name) { return Median(real_[name]); }

private:
   static double Median(std::vector<double> v)
   {
      if (v.empty()) {
         return 0;
      }
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
   }

   std::map<std::string, std::vector<double>> cpu_;
   std::map<std::string, std::vector<double>> real_;
};

}  // namespace

int main(int argc, char **argv)
{
   if (!DiskLib_Init()) {
      return 1;
   }
   for (int r = 0; r < kRounds; r++) {
      std::string round = "#" + std::to_string(r);
      benchmark::RegisterBenchmark(("Copy" + round).c_str(), BM_Copy)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
      benchmark::RegisterBenchmark(("ParseCompose" + round).c_str(), BM_ParseCompose)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
   }
   benchmark::Initialize(&argc, argv);
   BothClocks reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   double copy = reporter.Cpu("Copy");
   double parse = reporter.Cpu("ParseCompose");
   if (copy > 0 && parse > 0) {
      std::printf("parse+compose / copy, CPU time (medians of %d rounds): %.3f / %.3f ms = "
                  "%.2f (goal <= 3, %s)\n",
                  kRounds, parse, copy, parse / copy, parse / copy <= 3 ? "met" : "MISSED");
      std::printf("parse+compose / copy, real time: %.3f / %.3f ms = %.2f\n",
                  reporter.Real("ParseCompose"), reporter.Real("Copy"),
                  reporter.Real("ParseCompose") / reporter.Real("Copy"));
   }
   benchmark::Shutdown();
   unlink(Source().c_str());
   DiskLib_Exit();
   return 0;
}
