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

#include "benchUtil.h"
#include "disklib/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibUnlink.h"
#include "snapshot/snapshot.h"

using benchutil::Seconds;
using benchutil::Median;
using benchutil::WriteText;

namespace {

constexpr int kDisks = 4;
constexpr int kRounds = 61;
constexpr uint64_t kCapacity = 2097152;   // 1 GiB in sectors

const std::string kDir =
   benchutil::ScratchDir() + "/snapshot-take-bench-" + std::to_string(getpid());

std::string At(const std::string &name)
{
   return kDir + "/" + name;
}

int Fail(const char *what)
{
   fprintf(stderr, "snapshotTake: %s failed\n", what);
   return 1;
}

std::string Disk(int i)
{
   return "d" + std::to_string(i) + ".tqdk";
}

std::string Child(int i)
{
   return "d" + std::to_string(i) + "-000001.tqdk";
}

bool Restore(const std::string &cfg)
{
   for (int i = 0; i < kDisks; i++) {
      unlink(At(Child(i)).c_str());
   }
   unlink(At("vm-Snapshot1.tqsn").c_str());
   return WriteText(At("vm.tqx"), cfg) && WriteText(At("vm.tqsd"), ".encoding = \"UTF-8\"\n");
}

/* The disk work of a take, nothing else. */
bool ByHand()
{
   for (int i = 0; i < kDisks; i++) {
      DiskHandle h = nullptr;
      if (DISKLIB_FAILED(DiskLib_Open(At(Disk(i)).c_str(),
                                      DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK |
                                         DISKLIB_OPEN_PARENT,
                                      nullptr, &h))) {
         return false;
      }
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      bool ok = DISKLIB_SUCCEEDED(DiskLib_CreateCreateParam(h, At(Child(i)).c_str(), &p)) &&
                DISKLIB_SUCCEEDED(DiskLib_CreateChild(h, &p, nullptr, nullptr));
      DiskLib_FreeCreateParam(&p);
      ok = DISKLIB_SUCCEEDED(DiskLib_Close(h)) && ok;
      if (!ok) {
         return false;
      }
   }
   return true;
}

}  // namespace

int main()
{
   Snapshot_Init(false);
   if (mkdir(kDir.c_str(), 0700) != 0) {
      return Fail("mkdir");
   }
   std::string cfg = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"21\"\n"
                     "displayName = \"bench\"\nscsi0.present = \"TRUE\"\n";
   for (int i = 0; i < kDisks; i++) {
      DiskLibCreateParam p;
      memset(&p, 0, sizeof p);
      p.adapterType = 3;
      p.createType = DISKLIB_CREATETYPE_MONOLITHIC_SPARSE;
      p.fileName = strdup(At(Disk(i)).c_str());
      p.u.sparse.capacity = kCapacity;
      p.u.sparse.grainSize = 128;
      DiskLibError err = DiskLib_Create(&p, nullptr, nullptr);
      DiskLib_FreeCreateParam(&p);
      if (DISKLIB_FAILED(err)) {
         return Fail("disk fixture");
      }
      std::string node = "scsi0:" + std::to_string(i);
      cfg += node + ".present = \"TRUE\"\n" + node + ".fileName = \"" + Disk(i) + "\"\n";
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
   rmdir(kDir.c_str());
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
