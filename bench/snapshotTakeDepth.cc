/*
 * Snapshot_Take of a powered-off VM with four sparse disks that already
 * has 1, 10 and 50 snapshots (so chains of 2, 11 and 51 links), one VM per
 * count in its own directory.  A round times one take in each, in turn;
 * between rounds every file of a VM is put back as it was before its take
 * (untimed).  Prints the medians of the rounds and each against the figure
 * at one snapshot (goal: the one at 50 within 1.3x of the one at 1).  The
 * process's CPU time of each take is printed beside it: on a loaded host
 * the syncs' wait hides what a take's own work costs.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "benchSnapshotVm.h"
#include "benchUtil.h"
#include "snapshot/snapshot.h"

using benchutil::Median;
using benchutil::Seconds;
using benchutil::WriteText;

namespace {

constexpr int kRounds = 9;
const int kCounts[] = {1, 10, 50};

using Files = std::map<std::string, std::string>;

std::string ReadWhole(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream out;
   out << in.rdbuf();
   return out.str();
}

/* Every file of dir, by name, with its bytes. */
Files Save(const std::string &dir)
{
   Files files;
   DIR *d = opendir(dir.c_str());
   for (struct dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") {
         files[name] = ReadWhole(dir + "/" + name);
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   return files;
}

/* dir as it was: files made since are deleted, the others written back. */
bool Restore(const std::string &dir, const Files &files)
{
   DIR *d = opendir(dir.c_str());
   std::vector<std::string> extra;
   for (struct dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && files.count(name) == 0) {
         extra.push_back(name);
      }
   }
   if (d != nullptr) {
      closedir(d);
   }
   for (const std::string &name : extra) {
      unlink((dir + "/" + name).c_str());
   }
   for (const auto &f : files) {
      if (!WriteText(dir + "/" + f.first, f.second)) {
         return false;
      }
   }
   return true;
}

double CpuSeconds()
{
   struct timespec ts;
   clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
   return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

bool Take(const std::string &dir)
{
   int32_t uid = 0;
   SnapshotError err = Snapshot_Take((dir + "/vm.tqx").c_str(), nullptr, nullptr, "b", "", 0, 0,
                                     nullptr, 0, nullptr, nullptr, &uid, nullptr);
   return err.code == SNAPSHOT_SUCCESS;
}

}  // namespace

int main()
{
   benchsnapshot::Start("snapshotTakeDepth", "snapshot-take-depth-bench");
   Snapshot_Init(false);
   const std::string root = benchsnapshot::gDir;
   if (mkdir(root.c_str(), 0700) != 0) {
      return benchsnapshot::Fail("mkdir");
   }
   std::vector<std::string> dirs;
   std::vector<Files> saved;
   for (int count : kCounts) {
      std::string dir = root + "/vm" + std::to_string(count);
      benchsnapshot::gDir = dir;
      std::string cfg = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = "
                        "\"21\"\ndisplayName = \"bench\"\nscsi0.present = \"TRUE\"\n";
      if (mkdir(dir.c_str(), 0700) != 0 || !benchsnapshot::MakeDisks(&cfg) ||
          !WriteText(dir + "/vm.tqx", cfg) ||
          !WriteText(dir + "/vm.tqsd", ".encoding = \"UTF-8\"\n")) {
         return benchsnapshot::Fail("VM fixture");
      }
      for (int i = 0; i < count; i++) {
         if (!Take(dir)) {
            return benchsnapshot::Fail("fixture take");
         }
      }
      dirs.push_back(dir);
      saved.push_back(Save(dir));
   }
   std::vector<std::vector<double>> times(dirs.size());
   std::vector<std::vector<double>> cpu(dirs.size());
   for (int r = 0; r < kRounds; r++) {
      for (size_t i = 0; i < dirs.size(); i++) {
         sync();
         auto t = std::chrono::steady_clock::now();
         double c = CpuSeconds();
         if (!Take(dirs[i])) {
            return benchsnapshot::Fail("Snapshot_Take");
         }
         times[i].push_back(Seconds(t));
         cpu[i].push_back(CpuSeconds() - c);
         if (!Restore(dirs[i], saved[i])) {
            return benchsnapshot::Fail("restore");
         }
      }
   }
   for (size_t i = 0; i < dirs.size(); i++) {
      Restore(dirs[i], Files{});
      rmdir(dirs[i].c_str());
   }
   rmdir(root.c_str());
   double first = Median(times[0]);
   double firstCpu = Median(cpu[0]);
   for (size_t i = 0; i < dirs.size(); i++) {
      double m = Median(times[i]);
      double c = Median(cpu[i]);
      printf("snapshot take, %d sparse disks, %d snapshot(s) already: median %.3f ms, %.2fx the "
             "figure at %d; CPU %.3f ms, %.2fx\n",
             benchsnapshot::kDisks, kCounts[i], m * 1e3, m / first, kCounts[0], c * 1e3,
             c / firstCpu);
   }
   double last = Median(times.back()) / first;
   printf("ratio at %d / at %d: %.2f (goal at most 1.30, %s)\n", kCounts[2], kCounts[0], last,
          last <= 1.3 ? "OK" : "MISSED");
   Snapshot_Exit();
   return 0;
}
