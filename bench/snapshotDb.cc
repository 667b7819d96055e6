/*
 * A snapshot operation's database round on a VM of 100 snapshots with two
 * disks each: read the info with the exclusive lock, change one
 * description, commit, free; against writing the same ".tqsd" durably in
 * the same process, the two alternating round by round.  The copy follows
 * the durable-write rule a commit follows (a temporary beside it, fsync,
 * rename, fsync of the folder) and writes the bytes a commit writes.  Prints the ratio of the best rounds (goal:
 * within 3x).  Files go to NORVANE_BENCH_DIR, else /var/tmp (the host's
 * root file system rather than a memory one).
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
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"
#include <filesystem>

namespace {

std::string Dir()
{
   static std::string dir = [] {
      const char *env = std::getenv("NORVANE_BENCH_DIR");
      std::string base = env != nullptr && *env != '\0' ? env : "/var/tmp";
      std::string d = base + "/norvane-bench-snapdb-" + std::to_string(getpid());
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

std::string ReadFile(const std::string &path)
{
   std::string out;
   FILE *f = fopen(path.c_str(), "r");
   char buf[65536];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
      out.append(buf, n);
   }
   fclose(f);
   return out;
}

/* A chain of 100 snapshots, each with two disks, the last one current. */
void MakeVm(const std::string &tqx, const std::string &tqsd)
{
   WriteFile(tqx, "config.version = \"8\"\nvirtualHW.version = \"21\"\nscsi0.present = \"TRUE\"\n"
                  "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"disk0-000100.tqdk\"\n"
                  "scsi0:1.present = \"TRUE\"\nscsi0:1.fileName = \"disk1-000100.tqdk\"\n");
   std::string db = "snapshot.lastUID = \"100\"\nsnapshot.current = \"100\"\n"
                    "snapshot.numSnapshots = \"100\"\n";
   for (int i = 0; i < 100; i++) {
      std::string p = "snapshot" + std::to_string(i) + ".";
      char line[512];
      snprintf(line, sizeof line,
               "%suid = \"%d\"\n%sparent = \"%d\"\n%sfilename = \"vm-Snapshot%d.tqsn\"\n"
               "%sdisplayName = \"Snapshot %d\"\n%sdescription = \"Taken before step %d\"\n"
               "%screateTimeHigh = \"1\"\n%screateTimeLow = \"%d\"\n%snumDisks = \"2\"\n",
               p.c_str(), i + 1, p.c_str(), i, p.c_str(), i + 1, p.c_str(), i + 1, p.c_str(),
               i + 1, p.c_str(), p.c_str(), 1000 + i, p.c_str());
      db += line;
      for (int k = 0; k < 2; k++) {
         snprintf(line, sizeof line,
                  "%sdisk%d.fileName = \"disk%d-%06d.tqdk\"\n%sdisk%d.node = \"scsi0:%d\"\n",
                  p.c_str(), k, k, i, p.c_str(), k, k);
         db += line;
      }
   }
   WriteFile(tqsd, db);
}

void BM_SnapshotCommit(benchmark::State &state)
{
   std::string tqx = Dir() + "/vm.tqx";
   std::string tqsd = Dir() + "/vm.tqsd";
   MakeVm(tqx, tqsd);
   int n = 0;
   for (auto _ : state) {
      SnapshotConfigInfo *info = nullptr;
      if (SnapshotConfigInfoRead(tqx.c_str(), nullptr, nullptr, false, 2, &info).code != 0) {
         state.SkipWithError("read failed");
         break;
      }
      SnapshotTreeNode *node = SnapshotTreeFindUID(info->root, 50);
      std::string text = "round " + std::to_string(n++);
      free(node->description);
      node->description = strdup(text.c_str());
      if (SnapshotConfigInfoCommit(info).code != 0) {
         state.SkipWithError("commit failed");
      }
      SnapshotConfigInfoFree(info);
   }
}

/* The read and free alone, to tell where the time of a round goes. */
void BM_SnapshotReadOnly(benchmark::State &state)
{
   std::string tqx = Dir() + "/vm.tqx";
   std::string tqsd = Dir() + "/vm.tqsd";
   MakeVm(tqx, tqsd);
   for (auto _ : state) {
      SnapshotConfigInfo *info = nullptr;
      if (SnapshotConfigInfoRead(tqx.c_str(), nullptr, nullptr, false, 2, &info).code != 0) {
         state.SkipWithError("read failed");
         break;
      }
      SnapshotConfigInfoFree(info);
   }
}

void BM_DurableCopy(benchmark::State &state)
{
   std::string tqx = Dir() + "/copy.tqx";
   std::string path = Dir() + "/copy.tqsd";
   MakeVm(tqx, path);
   /* One commit first, so that the copy writes the very bytes a commit
    * writes (the commit adds its encoding line). */
   SnapshotConfigInfo *info = nullptr;
   if (SnapshotConfigInfoRead(tqx.c_str(), nullptr, nullptr, false, 2, &info).code != 0) {
      state.SkipWithError("read failed");
      return;
   }
   info->database.modified = true;
   if (SnapshotConfigInfoCommit(info).code != 0) {
      state.SkipWithError("commit failed");
   }
   SnapshotConfigInfoFree(info);
   std::string text = ReadFile(path);
   std::string temp = path + ".tmp";
   for (auto _ : state) {
      int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (write(fd, text.data(), text.size()) != (ssize_t)text.size() || fsync(fd) != 0) {
         state.SkipWithError("write");
      }
      close(fd);
      rename(temp.c_str(), path.c_str());
      int dir = open(Dir().c_str(), O_RDONLY | O_DIRECTORY);
      if (dir < 0 || fsync(dir) != 0) {
         state.SkipWithError("folder sync");
      }
      close(dir);
   }
}

}  // namespace

int main(int argc, char **argv)
{
   for (int round = 0; round < 5; round++) {
      std::string r = "#" + std::to_string(round);
      benchmark::RegisterBenchmark(("SnapshotCommit" + r).c_str(), BM_SnapshotCommit)
         ->Iterations(30)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
      benchmark::RegisterBenchmark(("DurableCopy" + r).c_str(), BM_DurableCopy)
         ->Iterations(30)
         ->Unit(benchmark::kMillisecond)
         ->UseRealTime();
   }
   benchmark::RegisterBenchmark("SnapshotReadOnly", BM_SnapshotReadOnly)
      ->Iterations(30)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
   benchmark::Initialize(&argc, argv);
   benchutil::TimeReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchutil::TimeReporter::ReportTimes("snapshot database commit / durable copy",
                                        reporter.FastestByPrefix("SnapshotCommit"),
                                        reporter.FastestByPrefix("DurableCopy"), 3.0);
   benchmark::Shutdown();
   std::error_code ignored;
   std::filesystem::remove_all(Dir(), ignored);
   return 0;
}
