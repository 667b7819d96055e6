/*
 * Fuzzes the change-tracking file reader: the input is a disk's
 * "-ctk.tqdk" file, opened read-only (header, epochs, consistency checks)
 * and asked for the changes since epoch zero and the extents they cover;
 * then opened for writing on a disk of 2048 sectors, written to and closed,
 * which either takes the file or starts it again.  No crash, overrun or
 * unbounded allocation.
 */
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "disklib/changeTracker.h"
#include "disklib/diskLib.h"
#include "imageFuzz.h"

namespace {

constexpr uint64_t kCapacity = 2048;

void Query(ChangeTracker *t)
{
   char uuid[128] = "";
   uint32_t epoch = 0;
   if (ChangeTracker_GetChangeId(t, uuid, &epoch) != CHANGETRACKER_OK) {
      return;
   }
   ChangeSet *set = nullptr;
   if (ChangeTracker_ComputeChanges(t, uuid, 0, &set) != CHANGETRACKER_OK || set == nullptr) {
      return;
   }
   ChangeTrackerExtent extents[64];
   uint64_t at = 0;
   for (int round = 0; round < 64 && at < kCapacity; round++) {
      uint32_t n = 0;
      uint64_t covered = 0;
      if (ChangeTracker_QueryExtents(set, at, 64, extents, &n, &covered) != CHANGETRACKER_OK ||
          covered == 0) {
         break;
      }
      at += covered;
   }
   ChangeTracker_FreeChangeSet(set);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool started = DiskLib_Init();
   if (!started) {
      abort();
   }
   const std::string &dir = FuzzScratchDir("norvane-fuzz-changeTracker");
   std::string disk = dir + "/d.tqdk";
   std::string track = dir + "/d-ctk.tqdk";
   FuzzWriteFile(track, data, size);
   ChangeTracker *t = nullptr;
   if (ChangeTracker_Open(track.c_str(), disk.c_str(), DISKLIB_OPEN_RDONLY, kCapacity, true, &t) ==
          CHANGETRACKER_OK &&
       t != nullptr) {
      Query(t);
      ChangeTracker_Close(t);
   }
   t = nullptr;
   if (ChangeTracker_Open(track.c_str(), disk.c_str(), 0, kCapacity, true, &t) ==
          CHANGETRACKER_OK &&
       t != nullptr) {
      ChangeTracker_UpdateWrite(t, 100, 8);
      ChangeTracker_FlushIfDue(t, true);
      Query(t);
      ChangeTracker_Close(t);
   }
   return 0;
}
