/*
 * Snapshot_Take of a powered-off VM with four sparse disks, against the
 * disk work alone done by hand in the same process: per disk open, child
 * create parameters, DiskLib_CreateChild, close.  The VM's files are put
 * back between rounds (untimed); the two alternate.  Prints the medians
 * and the ratio take / hand.
 */
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

namespace {

constexpr int kRounds = 61;

bool Restore(const std::string &cfg)
{
   for (int i = 0; i < kDisks; i++) {
      unlink(At(Delta(i)).c_str());
   }
   unlink(At("vm-Snapshot1.tqsn").c_str());
   return WriteText(At("vm.tqx"), cfg) && WriteText(At("vm.tqsd"), ".encoding = \"UTF-8\"\n");
}

/* The disk work of a take, nothing else. */
bool ByHand()
{
   for (int i = 0; i < kDisks; i++) {
      if (!CreateChild(Disk(i), Delta(i))) {
         return false;
      }
   }
   return true;
}

}  // namespace

int main()
{
   benchsnapshot::Start("snapshotTake", "snapshot-take-bench");
   Snapshot_Init(false);
   if (mkdir(benchsnapshot::gDir.c_str(), 0700) != 0) {
      return Fail("mkdir");
   }
   std::string cfg = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                     "displayName = \"bench\"\nscsi0.present = \"TRUE\"\n";
   if (!benchsnapshot::MakeDisks(&cfg)) {
      return Fail("disk fixture");
   }
   std::vector<double> take, hand;
   for (int r = 0; r < kRounds; r++) {
      if (!Restore(cfg)) {
         return Fail("restore");
      }
      auto t = std::chrono::steady_clock::now();
      int32_t uid = 0;
      SnapshotError err = Snapshot_Take(At("vm.tqx").c_str(), nullptr, nullptr, "b", "", 0, 0,
                                        nullptr, 0, nullptr, nullptr, &uid, nullptr);
      if (err.code != SNAPSHOT_SUCCESS) {
         return Fail("Snapshot_Take");
      }
      take.push_back(Seconds(t));
      if (!Restore(cfg)) {
         return Fail("restore");
      }
      t = std::chrono::steady_clock::now();
      if (!ByHand()) {
         return Fail("child by hand");
      }
      hand.push_back(Seconds(t));
   }
   Restore(cfg);
   for (int i = 0; i < kDisks; i++) {
      unlink(At(Disk(i)).c_str());
   }
   for (const char *name : {"vm.tqx", "vm.tqsd", "vm.tqx.lck", "vm.tqsd.lck"}) {
      unlink(At(name).c_str());
   }
   rmdir(benchsnapshot::gDir.c_str());
   double a = Median(take);
   double b = Median(hand);
   /* Each take and the hand work right after it saw the same host: on a
    * shared host their ratio drifts less than the medians do. */
   std::vector<double> paired;
   for (size_t i = 0; i < take.size(); i++) {
      paired.push_back(take[i] / hand[i]);
   }
   printf("snapshot take, %d sparse disks: median %.3f ms\n", kDisks, a * 1e3);
   printf("open, create parameters, child, close by hand: median %.3f ms\n", b * 1e3);
   printf("ratio take / by hand: %.2f (goal at most 1.50); median of paired rounds %.2f\n",
          a / b, Median(paired));
   Snapshot_Exit();
   return 0;
}
