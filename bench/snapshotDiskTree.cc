/*
 * The disk tree of a VM with 64 snapshots of 4 hosted sparse disks (4
 * chains of 65 links): built with the cache off, against the very opens
 * and closes of the same descriptors that the build does (two information
 * opens a link), in the same process, alternating round by round (goal:
 * within 1.3x); and with the cache on, a second get against the first
 * (goal: within 1%).  The links are made by the tests' independent writer
 * (NORVANE_VMFILES_REF).  Files go to NORVANE_BENCH_DIR, else TMPDIR.
 */
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "disklib/diskLib.h"
#include "snapshot/snapshot.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

// Builds a scratch VM on disk, loads its snapshot configuration once into a shared global, then
// times disk tree gets on it through registered benchmarks. main has to make the files first, then
// fill gInfo and gLinks, since the benchmark functions take no arguments of their own and read
// those two globals. The benchmarks run in the order they are registered, and the reporter's
// fastest times are compared afterwards. The configuration and the scratch folder are released
// only once the runs are over.
extern char **environ;

namespace {

constexpr int kSnapshots = 64;
constexpr int kDisks = 4;

// The folder is made on the first call and the same path is returned from then on. The process id
// in the name keeps two runs at the same time apart.
std::string Dir()
{
   static std::string dir = [] {
      std::string d = benchutil::ScratchDir() + "/norvane-bench-disktree-" +
                      std::to_string(getpid());
      mkdir(d.c_str(), 0700);
      return d;
   }();
   return dir;
}

void WriteFile(const std::string &path, const std::string &text)
{
   FILE *f = fopen(path.c_str(), "w");
   fwrite(text.data(), 1, text.size(), f);
   fclose(f);
}

// Runs args[0], looked up in PATH, and waits for it to end. A failed spawn, a death by signal and
// a nonzero exit status all give false. args must not be empty.
bool Run(const std::vector<std::string> &args)
{
   std::vector<char *> argv;
   for (const std::string &a : args) {
      // The pointers reach into the strings of args, which outlive the child's start because the
      // call waits before it returns.
      argv.push_back(const_cast<char *>(a.c_str()));
   }
   argv.push_back(nullptr);
   pid_t pid;
   int status = -1;
   return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 &&
          waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Snapshot i (1..64) holds link i-1 of every disk; the current state the
 * last link. */
bool MakeVm()
{
   std::string cfg =
      "config.version = \"8\"\nvirtualHW.version = \"21\"\nscsi0.present = \"TRUE\"\n";
   for (int k = 0; k < kDisks; k++) {
      std::string prefix = "d" + std::to_string(k) + "-";
      // One more link than snapshots: 65 links, numbered 0 to 64, with the last one named in the
      // configuration as the disk the VM runs on.
      if (!Run({"python3", NORVANE_VMFILES_REF, "chain", Dir(), prefix,
                std::to_string(kSnapshots + 1)})) {
         return false;
      }
      cfg += "scsi0:" + std::to_string(k) + ".present = \"TRUE\"\nscsi0:" + std::to_string(k) +
             ".fileName = \"" + prefix + std::to_string(kSnapshots) + ".tqdk\"\n";
   }
   WriteFile(Dir() + "/vm.tqx", cfg);
   // The literal 64s must agree with kSnapshots, as the loop below writes that many entries.
   std::string db = "snapshot.lastUID = \"64\"\nsnapshot.current = \"64\"\n"
                    "snapshot.numSnapshots = \"64\"\n";
   for (int i = 0; i < kSnapshots; i++) {
      std::string p = "snapshot" + std::to_string(i) + ".";
      // Uids count from 1 while entries count from 0, so entry i names uid i as its parent: entry
      // 0 is uid 1 with parent 0, entry 63 is uid 64 with parent 63. The snapshots form one
      // straight line.
      db += p + "uid = \"" + std::to_string(i + 1) + "\"\n" + p + "parent = \"" +
            std::to_string(i) + "\"\n" + p + "filename = \"vm-Snapshot" + std::to_string(i + 1) +
            ".tqsn\"\n" + p + "numDisks = \"" + std::to_string(kDisks) + "\"\n";
      for (int k = 0; k < kDisks; k++) {
         std::string q = p + "disk" + std::to_string(k) + ".";
         db += q + "fileName = \"d" + std::to_string(k) + "-" + std::to_string(i) + ".tqdk\"\n" +
               q + "node = \"scsi0:" + std::to_string(k) + "\"\n";
      }
   }
   WriteFile(Dir() + "/vm.tqsd", db);
   return true;
}

SnapshotConfigInfo *gInfo = nullptr;
std::vector<std::string> gLinks;

void BM_DiskTree(benchmark::State &state)
{
   for (auto _ : state) {
      SnapshotDiskTreeNode *root = nullptr;
      if (SnapshotDiskTreeGet(gInfo, &root).code != SNAPSHOT_SUCCESS) {
         state.SkipWithError("disk tree failed");
         break;
      }
      // Freeing the tree is inside the timed loop, so the figure covers building and tearing down,
      // as the reference covers opens and closes.
      SnapshotDiskTreeFree(root, false);
   }
}

/* The opens and closes the build does, alone. */
void BM_OpenClose(benchmark::State &state)
{
   for (auto _ : state) {
      // 260 links opened in two ways make 520 opens and closes an iteration.
      for (const std::string &link : gLinks) {
         for (uint32_t flags : {DISKLIB_OPEN_INFOONLY | DISKLIB_OPEN_RDONLY,
                                DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY}) {
            DiskHandle h = nullptr;
            DiskLibInfo *info = nullptr;
            if (DISKLIB_FAILED(DiskLib_OpenWithInfo(link.c_str(), flags, nullptr, &h, &info))) {
               state.SkipWithError("open failed");
               return;
            }
            DiskLib_FreeInfo(info);
            DiskLib_Close(h);
         }
      }
   }
}

// The cache is switched on at the start of each iteration and off at its end, so every get starts
// from a newly enabled cache. Only the switching on and the get are timed.
void BM_CachedFirstGet(benchmark::State &state)
{
   for (auto _ : state) {
      SnapshotDiskTreeCacheOn();
      SnapshotDiskTreeNode *root = nullptr;
      if (SnapshotDiskTreeGet(gInfo, &root).code != SNAPSHOT_SUCCESS) {
         state.SkipWithError("disk tree failed");
      }
      state.PauseTiming();
      SnapshotDiskTreeFree(root, true);
      SnapshotDiskTreeCacheOff();
      state.ResumeTiming();
   }
}

void BM_CachedSecondGet(benchmark::State &state)
{
   // This untimed get fills the cache for the loop. Its tree is held until the loop is over, and
   // only then freed and the cache switched off.
   SnapshotDiskTreeCacheOn();
   SnapshotDiskTreeNode *first = nullptr;
   if (SnapshotDiskTreeGet(gInfo, &first).code != SNAPSHOT_SUCCESS) {
      state.SkipWithError("disk tree failed");
   }
   for (auto _ : state) {
      SnapshotDiskTreeNode *root = nullptr;
      SnapshotDiskTreeGet(gInfo, &root);
      // Giving the tree back is left out of the time, so the figure is the get alone.
      state.PauseTiming();
      SnapshotDiskTreeRelease(root, false);
      state.ResumeTiming();
   }
   SnapshotDiskTreeFree(first, true);
   SnapshotDiskTreeCacheOff();
}

}  // namespace

int main(int argc, char **argv)
{
   Snapshot_Init(false);
   if (!MakeVm()) {
      std::fprintf(stderr, "could not make the VM\n");
      return 1;
   }
   std::string tqx = Dir() + "/vm.tqx";
   if (SnapshotConfigInfoGetEx(tqx.c_str(), nullptr, nullptr, false, true, 0, false, &gInfo)
          .code != SNAPSHOT_SUCCESS) {
      std::fprintf(stderr, "could not read the VM\n");
      return 1;
   }
   for (int k = 0; k < kDisks; k++) {
      for (int i = 0; i <= kSnapshots; i++) {
         // Disk by disk, from link 0 to link 64, under the names MakeVm gave the writer.
         gLinks.push_back(Dir() + "/d" + std::to_string(k) + "-" + std::to_string(i) + ".tqdk");
      }
   }
   for (int round = 0; round < 5; round++) {
      // The round number makes each name distinct, and FastestByPrefix then picks the best of the
      // five rounds.
      std::string r = "#" + std::to_string(round);
      benchmark::RegisterBenchmark(("DiskTree" + r).c_str(), BM_DiskTree)
         ->Iterations(10)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
      benchmark::RegisterBenchmark(("OpenClose" + r).c_str(), BM_OpenClose)
         ->Iterations(10)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
   }
   benchmark::RegisterBenchmark("CachedFirstGet", BM_CachedFirstGet)
      ->Iterations(10)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
   benchmark::RegisterBenchmark("CachedSecondGet", BM_CachedSecondGet)
      ->Iterations(200)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchutil::TimeReporter::ReportTimes("disk tree, cache off / its opens and closes",
                                        reporter.FastestByPrefix("DiskTree"),
                                        reporter.FastestByPrefix("OpenClose"), 1.3);
   std::optional<double> second = reporter.FastestByPrefix("CachedSecondGet");
   std::optional<double> first = reporter.FastestByPrefix("CachedFirstGet");
   // A benchmark filter on the command line can leave either figure empty, and then no ratio is
   // printed.
   if (second && first && *first > 0) {
      // The share of the first get's time: 0.05 ms against 10 ms gives 0.5%, which is within the
      // goal.
      double percent = 100.0 * *second / *first;
      std::printf("disk tree, cached second get / first get: %.4f%% (goal: within 1%%) %s\n",
                  percent, percent <= 1.0 ? "OK" : "OVER");
   } else {
      std::fprintf(stderr, "disk tree, cached gets: both benchmarks must run\n");
   }
   benchmark::Shutdown();
   SnapshotConfigInfoFree(gInfo);
   Snapshot_Exit();
   std::error_code ignored;
   // With an error code passed in, a failed removal does not throw, and the exit status stays 0.
   std::filesystem::remove_all(Dir(), ignored);
   return 0;
}
