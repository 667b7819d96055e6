/*
 * Disk maintenance over the disks of a VM with snapshots: shrinking every
 * link a snapshot or the running state owns (releasing, where a snapshot
 * recorded one, the chunks of the guest's allocation map, else every
 * grain that reads as zeros), the bytes such maps would release, and the
 * defragmentation of one device's chain.
 *
 * A failing disk never stops a shrink of the others: only a cancel does.
 * An allocation map is used once: after the shrink it stands on, the map
 * stored in the snapshot's state file is overwritten with zeros in place,
 * so that a later estimate does not count chunks already released.
 *
 * Allocation map in a state file: in the group named after the disk's
 * device ("scsi0:0"), the items "allocMapVersion" (u32),
 * "allocMapKbPerBit" (u32), "allocMapLength" (u32, bytes of the bitmap)
 * and the block "allocMap"; bit set = the chunk is unused.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "checkpointdumper/dumper.h"
#include "disklib/diskLib.h"
#include "disklib/links/diskLibAllocChunks.h"
#include "disklib/maint/diskLibMaint.h"
#include "guestOS/guestOS.h"
#include "log/log.h"
#include "datastruct/bitvector.h"
#include "disklib/fsutil/fsUtil.h"
#include "snapshot/snapshot.h"
#include "snapshot/ops/snapshotConsolidateInt.h"
#include "snapshot/tree/snapshotInt.h"
#include "snapshot/files/snapshotFilesInt.h"
#include "snapshot/ops/snapshotOpsInt.h"

using snapshotint::Err;
using snapshotint::kOk;
using snapshotint::Str;

namespace {

// Preset for the size that Dumper_BeginReadBlock fills in. The value is read back only after that
// call reports the block as found.
constexpr uint64_t kAllOnes = ~0ull;

void LogFailed(const char *fn, SnapshotError err)
{
   Log("SNAPSHOT: %s failed: %s (%u)\n", fn, Snapshot_Err2String(err), err.code);
}

// One link's map in memory, whichever source it came from. Bit i is bit i % 8 of byte i / 8,
// lowest bit first; the code that fills the map and the code that reads it must keep this order.
struct AllocMap {
   uint32_t version = 0;
   // Kilobytes covered by one bit; with 64, a bit stands for 128 sectors of 512 bytes.
   uint32_t kbPerBit = 0;
   std::vector<uint8_t> bitmap;   /* empty: no map */
   std::string device;
   std::string file;
};

// Passed as the void pointer through the disk tree walk, so what one link adds is still there for
// the next.
struct ShrinkState {
   SnapshotProgressData progress;
   // Borrowed from info->allDataKeys, so it must not be used once info is freed.
   KeySafeUserRing *ring = nullptr;
   SnapshotConfigInfo *info = nullptr;
   // Links whose shrink step reported no error, including those where no shrink call was needed.
   int32_t disksHandled = 0;
   uint64_t recoverable = 0;
   // Once set it stays set, and ShrinkNode then returns SNAPSHOT_CANCELLED.
   bool cancelled = false;
};

// The path is nulled first, so a caller can free it whatever the result. Callers own it on failure
// as well as on success.
bool StateFileOf(SnapshotConfigInfo *info, SnapshotTreeNode *owner, char **path)
{
   *path = nullptr;
   return owner->fileName != nullptr && SnapshotFindFile(info, owner->fileName, path);
}

/* The first disk record of owner naming path, or NULL. */
SnapshotDiskInfo *RecordOf(SnapshotTreeNode *owner, const char *path)
{
   // The comparison is exact and case-sensitive: another spelling of the same file does not match.
   for (int32_t k = 0; k < owner->numDisks; k++) {
      if (owner->disks[k].fileName != nullptr && strcmp(owner->disks[k].fileName, path) == 0) {
         return &owner->disks[k];
      }
   }
   return nullptr;
}

/* A disk of the running state or of a powered-off snapshot: the chunks
 * its file systems leave unused. */
SnapshotError MapFromDisk(SnapshotConfigInfo *info, const char *path, AllocMap *map)
{
   static const char fn[] = "SnapshotGetAllocMapForDisk";
   DiskHandle h = nullptr;
   DiskLibInfo *di = nullptr;
   DiskLibError derr =
      DiskLib_OpenWithInfo(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK,
                           info->allDataKeys, &h, &di);
   // An unreadable disk is not an error here. The map stays empty, and a caller treats the link as
   // one without a map.
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: %s Unable to open and get info for disk '%s': %s (%u).\n", fn, path,
          DiskLib_Err2String(derr), (unsigned)derr);
      return kOk;
   }
   // Type 26 counts as not sparse even if the helper accepts it. The answer is taken before di is
   // freed on the next line.
   bool sparse = DiskLib_CreateTypeIsHostedSparseExtent(di->createType) && di->createType != 26;
   DiskLib_FreeInfo(di);
   DiskLib_Close(h);
   if (!sparse) {
      Log("SNAPSHOT: disk '%s' (not sparse) has 0 recoverable bytes.\n", path);
      return kOk;
   }
   uint32_t chunkKb = 0;
   // This works from the path, not from the handle above, which is already closed by now.
   BitVector *bits = FsUtil_GetUnusedChunks(path, info->allDataKeys, &chunkKb);
   if (bits == nullptr) {
      Log("SNAPSHOT: %s No bitmaps available for %s\n", fn, path);
      return kOk;
   }
   uint64_t n = bits->numBits;
   // Rounds up to whole bytes: 13 bits need 2 bytes. The 3 padding bits stay 0, which reads as in
   // use, so they never release anything.
   map->bitmap.assign((n + 7) / 8, 0);
   for (uint64_t i = 0; i < n; i++) {
      if (BitVector_Test(bits, i)) {
         // Bit 10, for example, goes to byte 1 with mask 4.
         map->bitmap[i / 8] |= (uint8_t)(1u << (i % 8));
      }
   }
   BitVector_Free(bits);
   map->kbPerBit = chunkKb;
   map->file = path;
   return kOk;
}

/*
 * A stored map's length is the state file's claim (a compressed block may
 * say up to 4 GiB in a few bytes): it sizes the map only when it is no
 * longer than one bit per chunk of the disk needs, rounded up to 4 KiB.
 */
bool MapFitsDisk(SnapshotConfigInfo *info, const char *path, uint32_t kbPerBit, uint64_t bytes)
{
   DiskHandle h = nullptr;
   DiskLibInfo *di = nullptr;
   DiskLibError derr =
      DiskLib_OpenWithInfo(path, DISKLIB_OPEN_NOIO | DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_LOCK,
                           info->allDataKeys, &h, &di);
   // Without the capacity the length cannot be checked, so the map is refused. MapFromStateFile
   // turns that into an error.
   if (DISKLIB_FAILED(derr)) {
      Log("SNAPSHOT: Unable to open and get info for disk '%s': %s (%u).\n", path,
          DiskLib_Err2String(derr), (unsigned)derr);
      return false;
   }
   uint64_t capacity = di->capacity;
   DiskLib_FreeInfo(di);
   DiskLib_Close(h);
   // kbPerBit must not be 0, as the next line divides by this; the caller rules that out first.
   // The cast comes before the doubling so that a large 32-bit value cannot wrap.
   uint64_t sectorsPerBit = (uint64_t)kbPerBit * 2;
   // A partly covered last chunk needs its own bit. For 1,000,000 sectors and 64 KB per bit this
   // gives 7813 bits, or 977 bytes, so the limit below becomes 4096: a map of 4096 bytes passes,
   // one of 4097 does not.
   uint64_t bits = capacity / sectorsPerBit + (capacity % sectorsPerBit != 0 ? 1 : 0);
   uint64_t most = ((bits + 7) / 8 + 4095) / 4096 * 4096;
   if (bytes > most) {
      Log("SNAPSHOT: allocMap of %lu bytes is longer than the %lu a disk of %lu sectors "
          "needs in %s.\n",
          (unsigned long)bytes, (unsigned long)most, (unsigned long)capacity, path);
      return false;
   }
   return true;
}

// Three outcomes: a filled map; success with an empty map, when the owner has no record of the
// disk or none of the four items is stored; or an error, when the items are incomplete,
// contradictory or unreadable. On an error the bitmap is left empty.
SnapshotError MapFromStateFile(SnapshotConfigInfo *info, SnapshotTreeNode *owner,
                               const char *path, AllocMap *map)
{
   static const char fn[] = "SnapshotGetAllocMapForDisk";
   SnapshotDiskInfo *record = RecordOf(owner, path);
   if (record == nullptr) {
      return kOk;
   }
   char *stateFile = nullptr;
   if (!StateFileOf(info, owner, &stateFile)) {
      free(stateFile);
      return Err(SNAPSHOT_NOTFOUND);
   }
   norvane::OwnedDumper h(SnapshotDumperCreate(info, info->allDataKeys));
   DumperError derr = Dumper_BeginRestoreEx(h.get(), stateFile, false, false);
   free(stateFile);
   if (derr != DUMPER_SUCCESS) {
      Log("SNAPSHOT: %s failed Dumper_BeginRestoreEx : %s\n", fn, Dumper_ErrToString(derr));
      return Err(SNAPSHOT_DUMPER);
   }
   const char *device = Str(record->node);
   if (!Dumper_RestoreGroup(h.get(), device)) {
      Log("SNAPSHOT: %s failed BeginRestoreGroup for %s\n", fn, device);
      Dumper_EndRestore(h.get(), false);
      return Err(SNAPSHOT_DUMPER);
   }
   uint32_t version = 0, kbPerBit = 0, length = 0;
   // All four lookups run even if an early one fails, because the branches below must tell
   // "nothing stored" from "partly stored".
   bool hasVersion = Dumper_GetItem(h.get(), "allocMapVersion", -1, -1, &version, sizeof version);
   bool hasKb = Dumper_GetItem(h.get(), "allocMapKbPerBit", -1, -1, &kbPerBit, sizeof kbPerBit);
   bool hasLength = Dumper_GetItem(h.get(), "allocMapLength", -1, -1, &length, sizeof length);
   uint64_t size = kAllOnes;
   bool hasMap = Dumper_BeginReadBlock(h.get(), "allocMap", -1, -1, &size);
   SnapshotError err = kOk;
   if (hasVersion && hasKb && hasLength && hasMap) {
      // Has to come before MapFitsDisk, which divides by a value derived from kbPerBit.
      if (kbPerBit == 0) {
         Log("SNAPSHOT: Bogus kbPerBit value of 0 seen in %s.\n", path);
         err = Err(SNAPSHOT_DUMPER);
      } else if (size != length) {
         // The block's own size and the separately stored length must agree before either is
         // believed.
         Log("SNAPSHOT: Actual allocMap size of %lu != stored bitmapSize of %u in %s.\n",
             (unsigned long)size, length, path);
         err = Err(SNAPSHOT_DUMPER);
      } else if (!MapFitsDisk(info, path, kbPerBit, size)) {
         err = Err(SNAPSHOT_DUMPER);
      } else {
         // Memory is allocated only now, when the length has been held against the disk's
         // capacity.
         map->bitmap.assign(size, 0);
         // A zero-length block is not read and leaves the map empty, the same as no map. A short
         // read drops the partial bitmap, since its unread tail would pass for chunks in use.
         if (size > 0 && Dumper_ReadBlock(h.get(), map->bitmap.data(), size) != size) {
            map->bitmap.clear();
            err = Err(SNAPSHOT_DUMPER);
         } else {
            map->version = version;
            map->kbPerBit = kbPerBit;
            map->device = device;
            map->file = path;
         }
      }
   } else if (!hasVersion && !hasKb && !hasLength && !hasMap) {
      // Not an error: the snapshot simply recorded no map, and err stays kOk.
      Log("SNAPSHOT: No allocation bitmap available for %s.\n", path);
   } else {
      std::string missing;
      missing += hasVersion ? "" : " allocMapVersion";
      missing += hasKb ? "" : " allocMapKbPerBit";
      missing += hasLength ? "" : " allocMapLength";
      missing += hasMap ? "" : " allocMap";
      Log("SNAPSHOT: %s: Incomplete allocmap for %s in %s (missing%s).\n", fn, device, path,
          missing.c_str());
      err = Err(SNAPSHOT_DUMPER);
   }
   // The block is ended only if it was begun. Block, group and restore are closed in the reverse
   // of the order in which they were opened.
   if (hasMap) {
      Dumper_EndReadBlock(h.get());
   }
   Dumper_EndRestoreGroup(h.get(), device);
   Dumper_EndRestore(h.get(), false);
   return err;
}

// An owner of type 0 has its map computed from the disk, others have it read from their state
// file. Success does not mean there is a map: callers must also test whether the bitmap is empty.
SnapshotError GetAllocMap(SnapshotConfigInfo *info, SnapshotTreeNode *owner, const char *path,
                          AllocMap *map)
{
   static const char fn[] = "SnapshotGetAllocMapForDisk";
   SnapshotError err = owner->type == 0 ? MapFromDisk(info, path, map)
                                        : MapFromStateFile(info, owner, path, map);
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s failed for disk %s: %s (%u)\n", fn, path, Snapshot_Err2String(err),
          err.code);
   }
   return err;
}

/* Overwrites the stored map with as many zero bytes, in place. */
SnapshotError ClearStoredMap(SnapshotConfigInfo *info, SnapshotTreeNode *owner,
                             const char *device)
{
   static const char fn[] = "SnapshotShrinkDisk";
   // The owner must be the running state or still be found in the tree by its uid before its file
   // is written to.
   if (owner != info->currentState && SnapshotTreeFindUID(info->root, owner->uid) == nullptr) {
      return Err(SNAPSHOT_UNKNOWNUID);
   }
   // Such an owner's map came from MapFromDisk, so there is no stored copy to clear.
   if (owner->type == 0) {
      return kOk;
   }
   char *stateFile = nullptr;
   if (!StateFileOf(info, owner, &stateFile)) {
      free(stateFile);
      return Err(SNAPSHOT_NOTFOUND);
   }
   norvane::OwnedDumper h(SnapshotDumperCreate(info, info->allDataKeys));
   DumperError derr = Dumper_BeginRestore(h.get(), stateFile, true);
   if (derr != DUMPER_SUCCESS) {
      Log("SNAPSHOT: %s: Failed to initiate checkpoint restore to '%s': %s.\n", fn, stateFile,
          Dumper_ErrToString(derr));
      // Freed only after the message above, which still prints the path.
      free(stateFile);
      return Err(SNAPSHOT_DUMPER);
   }
   free(stateFile);
   if (!Dumper_RestoreGroup(h.get(), device)) {
      Log("SNAPSHOT: %s: Failed to checkpoint restore group %s.\n", fn, device);
      Dumper_EndRestore(h.get(), false);
      return Err(SNAPSHOT_DUMPER);
   }
   SnapshotError err = kOk;
   uint64_t size = kAllOnes;
   if (!Dumper_BeginReadBlock(h.get(), "allocMap", -1, -1, &size)) {
      err = Err(SNAPSHOT_DUMPER);
   } else {
      // The buffer takes its length from the block itself, so the rewrite covers the whole map and
      // changes no sizes. A zero bit means in use: the next estimate counts 0 bytes for this map,
      // and the next shrink finds no bit set.
      std::vector<uint8_t> zeros(size, 0);
      if (size > 0 && Dumper_WriteBlockInPlace(h.get(), zeros.data(), size) != size) {
         err = Err(SNAPSHOT_DUMPER);
      }
      Dumper_EndReadBlock(h.get());
   }
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: failed while rewriting alloc map for disk %s.\n", fn, device);
   }
   Dumper_EndRestoreGroup(h.get(), device);
   Dumper_EndRestore(h.get(), false);
   return err;
}

// Both ends of the id range are included. With no guest OS configured the answer is false, so
// ShrinkNode does run the zero scan.
bool IsWindowsGuest(const SnapshotConfigInfo *info)
{
   if (info->guestOS == nullptr) {
      return false;
   }
   GuestOSType id = GuestOS_GetId(info->guestOS);
   return id >= 0x5003 && id <= 0x5021;
}

/* One link: only a cancel is an error. */
SnapshotError ShrinkNode(SnapshotDiskTreeNode *node, void *data)
{
   static const char fn[] = "SnapshotShrinkDisk";
   ShrinkState *s = static_cast<ShrinkState *>(data);
   // Nodes without a file or an owner are passed over and do not advance the progress.
   if (node->fileName == nullptr || node->owner == nullptr) {
      return kOk;
   }
   const char *path = node->fileName;
   SnapshotConfigInfo *info = s->info;
   AllocMap map;
   // A failure here does not return early. The later steps test err, and the progress at the end
   // must still advance.
   SnapshotError err = GetAllocMap(info, node->owner, path, &map);
   bool mapRead = SnapshotIsSuccess(err) && !map.bitmap.empty();
   BitVector *bits = nullptr;
   bool anySet = false;
   if (mapRead) {
      // Sized in whole bytes, so it may hold a few padding bits beyond the last chunk.
      bits = BitVector_Alloc(map.bitmap.size() * 8);
      if (bits == nullptr) {
         err = Err(SNAPSHOT_MEM);
      }
      for (size_t i = 0; bits != nullptr && i < map.bitmap.size() * 8; i++) {
         if (map.bitmap[i / 8] & (1u << (i % 8))) {
            BitVector_SetExtent(bits, i, 1);
            anySet = true;
         }
      }
   }
   DiskHandle h = nullptr;
   if (SnapshotIsSuccess(err)) {
      // GetAllocMap has closed its own handle on this path by now, so this open with the lock flag
      // does not compete with it.
      DiskLibError derr = DiskLib_Open(path, DISKLIB_OPEN_LOCK, s->ring, &h);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT:Cannot open %s for shrinking: %s\n", path, DiskLib_Err2String(derr));
         err = SnapshotMakeDiskLibError(derr);
      }
   }
   if (SnapshotIsSuccess(err) && !DiskLib_IsShrinkable(h)) {
      err = Err(SNAPSHOT_NOTSUPPORTED);
   }
   if (SnapshotIsSuccess(err)) {
      DiskLibError derr = DISKLIBERR_SUCCESS;
      // Taken when there is no map and also when a map has no bit set, as after an earlier shrink
      // cleared it.
      if (!anySet) {
         // For guests in the id range the scan is skipped, derr stays successful and the link
         // still counts as handled.
         if (!IsWindowsGuest(info)) {
            derr = DiskLib_Shrink(h, SnapshotProgress, &s->progress, nullptr, nullptr, 0, 0);
         }
      } else {
         // The last but one argument is the chunk size in sectors: 64 KB per bit gives 64 * 1024 /
         // 512 = 128. The product is computed in 64 bits.
         derr = DiskLib_InvalidateSectorChunks(h, 0, 1, SnapshotProgress, &s->progress,
                                               (uint64_t)map.kbPerBit * 1024 / 512, bits);
      }
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT:Shrink failed on %s : %s\n", path, DiskLib_Err2String(derr));
         err = SnapshotMakeDiskLibError(derr);
         // Only this code marks a cancel; other disk errors end in the log and let the walk go on.
         if (DISKLIB_ERROR_CODE(derr) == DISKLIBERR_CANCELLED) {
            s->cancelled = true;
         }
      } else {
         s->disksHandled++;
      }
   }
   if (h != nullptr) {
      DiskLib_Close(h);
   }
   BitVector_Free(bits);
   if (mapRead) {
      SnapshotError clear = ClearStoredMap(info, node->owner, Str(node->deviceName));
      // An error from the shrink takes precedence over one from clearing the map.
      if (SnapshotIsSuccess(err)) {
         err = clear;
      }
   }
   if (!SnapshotIsSuccess(err)) {
      Log("SNAPSHOT: %s: failed shrinking disk %s : %s\n", fn, path, Snapshot_Err2String(err));
   }
   // Failed links advance too, so that currentItem reaches the itemCount set before the walk.
   s->progress.currentItem++;
   // A false return from the progress call is a request to cancel, so one made between links is
   // noticed here.
   if (!SnapshotProgress(&s->progress, 0, 100)) {
      s->cancelled = true;
   }
   // err is deliberately not returned: any error code would be handed back to the tree walk.
   return s->cancelled ? Err(SNAPSHOT_CANCELLED) : kOk;
}

// Unlike ShrinkNode, this passes a map error on, so one unreadable map fails the whole estimate. A
// link without a map adds nothing.
SnapshotError RecoverableNode(SnapshotDiskTreeNode *node, void *data)
{
   ShrinkState *s = static_cast<ShrinkState *>(data);
   if (node->fileName == nullptr || node->owner == nullptr) {
      return kOk;
   }
   AllocMap map;
   SnapshotError err = GetAllocMap(s->info, node->owner, node->fileName, &map);
   if (!SnapshotIsSuccess(err) || map.bitmap.empty()) {
      return err;
   }
   uint64_t bits = 0;
   for (uint8_t b : map.bitmap) {
      bits += (uint64_t)__builtin_popcount(b);
   }
   // Ten set bits at 64 KB each give 10 * 64 * 1024 = 655,360 bytes.
   uint64_t bytes = bits * map.kbPerBit * 1024;
   Log("SNAPSHOT: disk '%s' has %lu recoverable bytes.\n", node->fileName, (unsigned long)bytes);
   s->recoverable += bytes;
   return kOk;
}

// Loads the configuration and disk tree, runs fn over the links and frees both again. Results must
// therefore be collected in state, which outlives them.
SnapshotError ShrinkIterate(const char *cfgPath, KeyLocatorState *klState, KeySafeUserRing *ring,
                            SnapshotDiskTreeFn fn, ShrinkState *state)
{
   SnapshotConfigInfo *info = nullptr;
   SnapshotDiskTreeNode *root = nullptr;
   SnapshotError err = SnapshotConfigAndDiskTreeGet(cfgPath, klState, ring, 2, &info, &root);
   if (SnapshotIsSuccess(err)) {
      int32_t count = 0;
      // A first walk counts the files, because the progress needs the total before the first link
      // is handled.
      SnapshotDiskTreeIterate(root, SnapshotDiskTreeCountFiles, &count);
      state->info = info;
      state->ring = info->allDataKeys;
      state->progress.itemCount = count;
      state->progress.currentItem = 0;
      err = SnapshotDiskTreeIterate(root, fn, state);
   }
   if (!SnapshotIsSuccess(err)) {
      LogFailed("SnapshotShrinkIterate", err);
   }
   if (root != nullptr) {
      SnapshotDiskTreeFree(root, false);
   }
   SnapshotConfigInfoFree(info);
   state->info = nullptr;
   return err;
}

// The item counts are placeholders: callers that report progress set the real total once the tree
// is loaded.
void InitState(ShrinkState *s, SnapshotProgressFn progress, void *data)
{
   s->progress.fn = progress;
   s->progress.data = data;
   s->progress.itemCount = 0;
   s->progress.currentItem = 0;
   s->progress.weightDone = 0;
   s->progress.totalWeight = 1;
}

}  // namespace

extern "C" {

// Success does not mean that each disk shrank, since ShrinkNode logs such failures without
// returning them; numDisks tells how many links were handled. The pointer may be null.
SnapshotError Snapshot_ShrinkDisks(const char *cfgPath, KeyLocatorState *klState,
                                   KeySafeUserRing *ring, SnapshotProgressFn progress,
                                   void *progressData, int32_t *numDisks)
{
   // Cleared before the argument check, so the caller reads 0 even when the call is refused.
   if (numDisks != nullptr) {
      *numDisks = 0;
   }
   if (cfgPath == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   ShrinkState state;
   InitState(&state, progress, progressData);
   SnapshotError err = ShrinkIterate(cfgPath, klState, ring, ShrinkNode, &state);
   /* The links changed on disk. */
   SnapshotDiskTreeCacheInvalidate();
   // Written on failure as well: after a cancel it holds the links handled up to then.
   if (numDisks != nullptr) {
      *numDisks = state.disksHandled;
   }
   return err;
}

// Shrinks a single link through the same ShrinkNode. Bad arguments, a failed load, an unknown disk
// and a cancel are returned; a failure of the shrink itself goes to the log.
SnapshotError Snapshot_ShrinkDisk(const char *cfgPath, KeyLocatorState *klState,
                                  KeySafeUserRing *ring, const char *diskPath,
                                  SnapshotProgressFn progress, void *progressData)
{
   if (cfgPath == nullptr || diskPath == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotDiskTreeNode *root = nullptr;
   SnapshotError err = SnapshotConfigAndDiskTreeGet(cfgPath, klState, ring, 2, &info, &root);
   SnapshotDiskTreeNode *node = nullptr;
   if (SnapshotIsSuccess(err)) {
      node = SnapshotDiskTreeFind(root, diskPath, nullptr);
      // The path as given did not match a node, so it is resolved through SnapshotFindFile and
      // looked up once more.
      if (node == nullptr) {
         char *full = nullptr;
         if (SnapshotFindFile(info, diskPath, &full) && full != nullptr) {
            node = SnapshotDiskTreeFind(root, full, nullptr);
         }
         free(full);
      }
      if (node == nullptr) {
         err = Err(SNAPSHOT_NOTFOUND);
      }
   }
   if (SnapshotIsSuccess(err)) {
      ShrinkState state;
      InitState(&state, progress, progressData);
      state.info = info;
      state.ring = info->allDataKeys;
      state.progress.itemCount = 1;
      err = ShrinkNode(node, &state);
   }
   if (root != nullptr) {
      SnapshotDiskTreeFree(root, true);
   }
   SnapshotConfigInfoFree(info);
   return err;
}

// The output is 0 on a failure after the argument check; a partial sum is not handed out.
SnapshotError Snapshot_GetRecoverableSpace(const char *cfgPath, KeyLocatorState *klState,
                                           KeySafeUserRing *ring, uint64_t *bytes)
{
   if (cfgPath == nullptr || bytes == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   *bytes = 0;
   ShrinkState state;
   InitState(&state, nullptr, nullptr);
   SnapshotError err = ShrinkIterate(cfgPath, klState, ring, RecoverableNode, &state);
   if (SnapshotIsSuccess(err)) {
      *bytes = state.recoverable;
   }
   return err;
}

// Works in three passes: open and measure the links of the chain, defragment those above the
// threshold, then close them. An error while measuring means that nothing is defragmented.
SnapshotError Snapshot_DefragmentDisks(const char *cfgPath, KeyLocatorState *klState,
                                       KeySafeUserRing *ring, const char *deviceName,
                                       int32_t threshold, SnapshotProgressFn progress,
                                       void *progressData)
{
   static const char fn[] = "Snapshot_DefragmentDisks";
   if (cfgPath == nullptr || deviceName == nullptr) {
      return Err(SNAPSHOT_INVAL);
   }
   SnapshotConfigInfo *info = nullptr;
   SnapshotDiskTreeNode *root = nullptr;
   SnapshotError err = SnapshotConfigAndDiskTreeGet(cfgPath, klState, ring, 1, &info, &root);
   SnapshotDiskTreeNode *start = nullptr;
   if (SnapshotIsSuccess(err)) {
      SnapshotTreeNode *cs = info->currentState;
      for (int32_t k = 0; cs != nullptr && k < cs->numDisks; k++) {
         // Device names are compared without regard to case, and the first match decides. If its
         // tree node is null, the result is SNAPSHOT_NOTFOUND.
         if (cs->disks[k].node != nullptr && strcasecmp(cs->disks[k].node, deviceName) == 0) {
            start = cs->disks[k].treeNode;
            break;
         }
      }
      if (start == nullptr) {
         err = Err(SNAPSHOT_NOTFOUND);
      }
   }
   std::vector<DiskHandle> kept;
   // Goes from the running state's link through its parents, and ends at the first node without a
   // file name or at the first error.
   for (SnapshotDiskTreeNode *n = start; SnapshotIsSuccess(err) && n != nullptr &&
                                         n->fileName != nullptr;
        n = n->parent) {
      DiskHandle h = nullptr;
      DiskLibError derr = DiskLib_Open(n->fileName, DISKLIB_OPEN_LOCK, info->allDataKeys, &h);
      int32_t percent = 0;
      if (DISKLIB_SUCCEEDED(derr)) {
         derr = DiskLib_GetFragmentation(h, &percent);
      }
      if (DISKLIB_FAILED(derr)) {
         // The handle is open if only the fragmentation query failed; it is not in kept yet, so it
         // must be closed here.
         if (h != nullptr) {
            DiskLib_Close(h);
         }
         err = SnapshotMakeDiskLibError(derr);
         break;
      }
      // Strictly greater: with a threshold of 20, a link at 20 percent is closed and one at 21 is
      // kept. Kept handles stay open until the last loop.
      if (percent > threshold) {
         kept.push_back(h);
         continue;
      }
      derr = DiskLib_Close(h);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s: Failed to close '%s': %s (%u).\n", fn, n->fileName,
             DiskLib_Err2String(derr), (unsigned)derr);
         err = SnapshotMakeDiskLibError(derr);
      }
   }
   SnapshotProgressData adapter;
   adapter.fn = progress;
   adapter.data = progressData;
   // Only the links to be defragmented count towards the progress, not the whole chain.
   adapter.itemCount = (int32_t)kept.size();
   adapter.currentItem = 0;
   adapter.weightDone = 0;
   adapter.totalWeight = 1;
   for (size_t i = 0; SnapshotIsSuccess(err) && i < kept.size(); i++) {
      // Without a caller's callback neither the adapter nor its function is passed down.
      DiskLibError derr = DiskLib_Defragment(kept[i], progress != nullptr ? SnapshotProgress : nullptr,
                                             progress != nullptr ? &adapter : nullptr, 0);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s error: %s (%u).\n", fn, DiskLib_Err2String(derr), (unsigned)derr);
         err = SnapshotMakeDiskLibError(derr);
      }
      adapter.currentItem++;
   }
   // Runs whatever err holds, because links may have been kept open before a later one failed.
   for (DiskHandle h : kept) {
      DiskLibError derr = DiskLib_Close(h);
      if (DISKLIB_FAILED(derr)) {
         Log("SNAPSHOT: %s: Failed to close: %s (%u).\n", fn, DiskLib_Err2String(derr),
             (unsigned)derr);
         // The first error is the one returned; a later close failure is only logged.
         if (SnapshotIsSuccess(err)) {
            err = SnapshotMakeDiskLibError(derr);
         }
      }
   }
   if (root != nullptr) {
      SnapshotDiskTreeFree(root, false);
   }
   SnapshotConfigInfoFree(info);
   if (!SnapshotIsSuccess(err)) {
      LogFailed(fn, err);
   }
   return err;
}

}  // extern "C"
