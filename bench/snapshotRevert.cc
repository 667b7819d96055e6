/*
 * Snapshot_Revert of a powered-off VM with four sparse disks to the
 * snapshot its current deltas grew from, against the same work done by
 * hand in the same process: per disk open, child create parameters,
 * DiskLib_CreateChild, close and the unlink of the abandoned delta, plus
 * the configuration and the database read and written once.  The VM's
 * files are put back between rounds (untimed); the two alternate.  Prints
 * the medians and the ratio revert / hand.
 */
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

#include "benchUtil.h"
#include "disklib/diskLibCreateDisk.h"
#include "disklib/diskLibCreateParam.h"
#include "disklib/diskLibUnlink.h"
#include "snapshot/snapshot.h"

using benchutil::Seconds;
using benchutil::Median;
using benchutil::WriteText;
using benchutil::ReadText;

namespace {

constexpr int kDisks = 4;
constexpr int kRounds = 31;
constexpr uint64_t kCapacity = 2097152;   // 1 GiB in sectors

const std::string kDir =
   benchutil::ScratchDir() + "/snapshot-revert-bench-" + std::to_string(getpid());

std::string At(const std::string &name)
{
   return kDir + "/" + name;
}

int Fail(const char *what)
{
   fprintf(stderr, "snapshotRevert: %s failed\n", what);
   return 1;
}

std::string Disk(int i)
{
   return "d" + std::to_string(i) + ".tqdk";
}

std::string Delta(int i)
{
   return "d" + std::to_string(i) + "-000001.tqdk";
}

std::string Fresh(int i)
{
   return "d" + std::to_string(i) + "-000002.tqdk";
}

bool CreateChild(const std::string &parent, const std::string &child)
{
   DiskHandle h = nullptr;
   if (DISKLIB_FAILED(DiskLib_Open(At(parent).c_str(),
                                   DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK |
                                      DISKLIB_OPEN_PARENT,
                                   nullptr, &h))) {
      return false;
   }
   DiskLibCreateParam p;
   memset(&p, 0, sizeof p);
   bool ok = DISKLIB_SUCCEEDED(DiskLib_CreateCreateParam(h, At(child).c_str(), &p)) &&
             DISKLIB_SUCCEEDED(DiskLib_CreateChild(h, &p, nullptr, nullptr));
   DiskLib_FreeCreateParam(&p);
   return DISKLIB_SUCCEEDED(DiskLib_Close(h)) && ok;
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
   return WriteText(At("vm.tqx"), cfg) && WriteText(At("vm.tqsd"), db);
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
   rmdir(kDir.c_str());
   double a = Median(revert);
   double b = Median(hand);
   printf("snapshot revert, %d sparse disks: median %.3f ms\n", kDisks, a * 1e3);
   printf("child, delta unlink, configuration and database by hand: median %.3f ms\n", b * 1e3);
   printf("ratio revert / by hand: %.2f (goal at most 1.50)\n", a / b);
   Snapshot_Exit();
   return 0;
}
