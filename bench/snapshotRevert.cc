/*
 * Snapshot_Revert of a powered-off VM with four sparse disks to the
 * snapshot its current deltas grew from, against the same work done by
 * hand in the same process: per disk open, child create parameters,
 * DiskLib_CreateChild, close and the unlink of the abandoned delta, plus
 * the configuration and the database read and written once, the
 * configuration by the durable-write rule a revert's commit follows (a
 * temporary beside it, fsync, rename, fsync of the folder).  The VM's
 * files are put back between rounds (untimed); the two alternate.  Prints
 * the medians and the ratio revert / hand.
 */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchSnapshotVm.h"
#include "benchUtil.h"
#include "disklib/create/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/unlink/diskLibUnlink.h"
#include "snapshot/snapshot.h"

using benchsnapshot::At;
using benchsnapshot::CreateChild;
using benchsnapshot::Delta;
using benchsnapshot::Disk;
using benchsnapshot::Fail;
using benchsnapshot::kDisks;
using benchutil::Seconds;
using benchutil::Median;
using benchutil::WriteText;
using benchutil::ReadText;

namespace {

constexpr int kRounds = 31;

std::string Fresh(int i)
{
   return "d" + std::to_string(i) + "-000002.tqdk";
}

/* The VM as the take left it: snapshot 1 on the bases, the VM on deltas. */
struct Saved {
   std::string cfg;
   std::string db;
};

bool Restore(const Saved &saved)
{
   for (int i = 0; i < kDisks; i++) {
      unlink(At(Fresh(i)).c_str());
      if (access(At(Delta(i)).c_str(), F_OK) != 0 && !CreateChild(Disk(i), Delta(i))) {
         return false;
      }
   }
   return WriteText(At("vm.tqx"), saved.cfg) && WriteText(At("vm.tqsd"), saved.db);
}

/* path's new content, durable: a temporary beside it, fsync, rename, fsync
 * of the folder. */
bool WriteDurable(const std::string &path, const std::string &text)
{
   std::string temp = path + ".hand";
   int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
   bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size() &&
             fsync(fd) == 0;
   if (fd >= 0) {
      ok = close(fd) == 0 && ok;
   }
   ok = ok && rename(temp.c_str(), path.c_str()) == 0;
   std::string folder = path.substr(0, path.rfind('/'));
   int dir = ok ? open(folder.c_str(), O_RDONLY | O_DIRECTORY) : -1;
   ok = dir >= 0 && fsync(dir) == 0;
   if (dir >= 0) {
      close(dir);
   }
   return ok;
}

/* The file work of a revert, nothing else. */
bool ByHand()
{
   std::string cfg = ReadText(At("vm.tqx"));
   std::string db = ReadText(At("vm.tqsd"));
   for (int i = 0; i < kDisks; i++) {
      if (!CreateChild(Disk(i), Fresh(i)) ||
          DISKLIB_FAILED(DiskLib_Unlink(At(Delta(i)).c_str(), nullptr))) {
         return false;
      }
   }
   return WriteDurable(At("vm.tqx"), cfg) && WriteText(At("vm.tqsd"), db);
}

}  // namespace

int main()
{
   benchsnapshot::Start("snapshotRevert", "snapshot-revert-bench");
   Snapshot_Init(false);
   if (mkdir(benchsnapshot::gDir.c_str(), 0700) != 0) {
      return Fail("mkdir");
   }
   std::string cfg = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                     "displayName = \"bench\"\nscsi0.present = \"TRUE\"\n";
   if (!benchsnapshot::MakeDisks(&cfg)) {
      return Fail("disk fixture");
   }
   if (!WriteText(At("vm.tqx"), cfg) || !WriteText(At("vm.tqsd"), ".encoding = \"UTF-8\"\n")) {
      return Fail("configuration fixture");
   }
   int32_t uid = 0;
   if (Snapshot_Take(At("vm.tqx").c_str(), nullptr, nullptr, "b", "", 0, 0, nullptr, 0, nullptr,
                     nullptr, &uid, nullptr)
          .code != SNAPSHOT_SUCCESS) {
      return Fail("Snapshot_Take");
   }
   Saved saved = {ReadText(At("vm.tqx")), ReadText(At("vm.tqsd"))};
   std::vector<double> revert, hand;
   for (int r = 0; r < kRounds; r++) {
      if (!Restore(saved)) {
         return Fail("restore");
      }
      auto t = std::chrono::steady_clock::now();
      int32_t type = -1;
      SnapshotError err = Snapshot_Revert(At("vm.tqx").c_str(), nullptr, nullptr, uid, 0,
                                          nullptr, nullptr, &type, nullptr);
      if (err.code != SNAPSHOT_SUCCESS) {
         return Fail("Snapshot_Revert");
      }
      revert.push_back(Seconds(t));
      if (!Restore(saved)) {
         return Fail("restore");
      }
      t = std::chrono::steady_clock::now();
      if (!ByHand()) {
         return Fail("revert by hand");
      }
      hand.push_back(Seconds(t));
   }
   for (int i = 0; i < kDisks; i++) {
      for (const std::string &name : {Disk(i), Delta(i), Fresh(i)}) {
         unlink(At(name).c_str());
      }
   }
   for (const char *name : {"vm.tqx", "vm.tqsd", "vm-Snapshot1.tqsn", "vm.tqx.lck",
                            "vm.tqsd.lck"}) {
      unlink(At(name).c_str());
   }
   rmdir(benchsnapshot::gDir.c_str());
   double a = Median(revert);
   double b = Median(hand);
   printf("snapshot revert, %d sparse disks: median %.3f ms\n", kDisks, a * 1e3);
   printf("child, delta unlink, configuration and database by hand: median %.3f ms\n", b * 1e3);
   printf("ratio revert / by hand: %.2f (goal at most 1.50)\n", a / b);
   Snapshot_Exit();
   return 0;
}
