/*
 * The full sparse check: every (GTE, RGTE) pair of the file's tables, read
 * from their pre-allocated places, is classified twice (the second time
 * knowing which grains more than one entry claims), contested grains are
 * settled by the priority of their candidates, and grains no entry points to
 * are orphans.  Its repair sets the resolved pairs and fills the orphans'
 * holes with the last grains of the file before cutting it.
 *
 * Every value the repair writes is 0, 1 or a grain inside the file behind
 * the metadata; a moved grain is copied and synced before any entry points
 * at it, and the file is cut only after the entries are synced, so a crash
 * anywhere leaves a file the next check repairs.
 */
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

#include "disklib/sparse/sparseCheckInt.h"
#include "datastruct/sparseBitmap.h"

namespace {

// Turns the entry pairs on disk into a repair plan and later carries that plan out.
// SparseCheckerWalkTables fills a Walk, the state its helpers share: a first pass sets the present
// and dup bitmaps, a second has JudgePair queue resolves, unresolvable entries and candidates, and
// then orphans are searched and contested grains settled. None of this writes to the file; the
// plan stays in the SparseCheckLists of the result. SparseCheckerRepairTables applies the resolves
// before it moves grains, because RemoveOrphans reads the tables again and goes by the GTE copy
// alone.
DiskLibError Err(uint32_t code) { return DiskLib_MakeError(code, 0); }

/* Entry classes, numbered as the pair class counts them. */
enum EntryClass : uint32_t { kG = 0, kZ = 1, kE = 2, kD = 3, kX = 4 };

/* Pair classes: 6 x class(GTE) + class(RGTE); two differing entries of one
 * class take the otherwise unused numbers 5, 17, 23, 29. */
enum PairClass : uint32_t {
   // The order is fixed, since PairOf computes these numbers: ZD is 6 x 1 + 3 = 9. Number 11 would
   // take an RGTE class of 5 or a bump for two Zs, and neither exists.
   GG = 0, GZ, GE, GD, GX, GG2, ZG, ZZ, ZE, ZD, ZX, PAIR_INVALID, EG, EZ, EE, ED, EX, EE2,
   DG, DZ, DE, DD, DX, DD2, XG, XZ, XE, XD, XX, XX2,
};

// Indexed by pair class, so it must keep the order of PairClass.
const char *const kPairNames[] = {
   "GG", "GZ", "GE", "GD", "GX", "GG2", "ZG", "ZZ", "ZE", "ZD", "ZX", "INVALID", "EG", "EZ", "EE",
   "ED", "EX", "EE2", "DG", "DZ", "DE", "DD", "DX", "DD2", "XG", "XZ", "XE", "XD", "XX", "XX2",
};

uint32_t PairOf(uint32_t cg, uint32_t cr, bool differ)
{
   uint32_t pc = 6 * cg + cr;
   // Equal classes sum to 7 x class, and the bump moves a differing pair to a number of its own: E
   // gives 14 + 3 = 17 (EE2), D gives 21 + 2 = 23 (DD2). The bump of Z is 0, so a pair of 0 and 1
   // is still ZZ and no error.
   if (cg == cr && differ) {
      static const uint32_t bump[] = {5, 0, 3, 2, 1};
      pc += bump[cg];
   }
   return pc;
}

// The resolve actions keep one copy's value or zero the pair. The kCand ones name the copy that
// claims a contested grain and leave the decision to SettleContested, because it depends on the
// other claimants.
enum Action { kNone, kResolveGTE, kResolveRGTE, kResolveZero, kUnrepairable, kCandRGTE,
              kCandGTE, kCandBoth, kUnresolvable };

// G wins over any other class and Z over E and X, so GE keeps the GTE and EZ the RGTE. A pair of G
// and D takes the G and never becomes a candidate, which leaves the contested grain to its other
// claimants. GG2 names two different good grains with nothing to choose between them.
Action ActionOf(uint32_t pc)
{
   switch (pc) {
   case GZ: case GE: case GD: case GX: case ZE: case ZX: return kResolveGTE;
   case ZG: case EG: case EZ: case DG: case XG: case XZ: return kResolveRGTE;
   case EE: return kResolveZero;
   case GG2: return kUnrepairable;
   case ZD: case ED: case XD: return kCandRGTE;
   case DZ: case DE: case DD: case DX: return kCandGTE;
   case DD2: return kCandBoth;
   case EX: case EE2: case XE: case XX: case XX2: return kUnresolvable;
   default: return kNone;
   }
}

// Lower is stronger, and only candidate classes get here. DD leads because both copies agree on
// the grain; DD2 is last because its copies claim two different ones.
int PriorityOf(uint32_t pc)
{
   switch (pc) {
   case DD: return 0;
   case DX: case XD: return 1;
   case DE: case ED: return 2;
   case ZD: case DZ: return 3;
   default: return 4;   /* DD2 */
   }
}

/* Classes whose repair loses nothing after an unclean shutdown. */
bool HarmlessWhenUnclean(uint32_t pc)
{
   return pc == GZ || pc == ZG || pc == ZE || pc == EZ || pc == EE;
}

// One entry's claim on a contested grain. Both values are kept so that Rejudge can classify the
// pair again, and pointsByGTE tells which of them names the grain. A DD2 pair is entered twice,
// once under each grain it claims.
struct Candidate {
   uint32_t gt;
   uint32_t gte;
   uint32_t v;
   uint32_t rv;
   uint32_t pc;
   int priority;
   bool pointsByGTE;
};

struct Walk {
   SparseExtent *e;
   const char *name;
   DiskLibCheckResult *summary;
   SparseCheckResult *r;
   SparseCheckLists *lists;
   uint64_t fileSectors;
   uint64_t gs;
   bool compressed;
   bool redundant;
   bool unclean;
   // present has a bit for each tracked grain with at least one claim, dup for those with two or
   // more. They are complete only after the first pass, so dup must not decide a class before
   // that.
   Bitmap *present = nullptr;
   Bitmap *dup = nullptr;
   std::map<uint32_t, std::vector<Candidate>> contested;

   // v must not be below overhead, or the unsigned subtraction wraps; ClassOf returns X for such
   // values first. A compressed grain may start at any sector, so its number is a sector offset:
   // with overhead 1152 and grains of 128, sector 1408 is grain 2 uncompressed but number 256
   // compressed.
   uint64_t GrainOf(uint32_t v) const
   {
      return compressed ? v - lists->overhead : (v - lists->overhead) / gs;
   }

   uint32_t ClassOf(uint32_t v, bool knowDuplicates) const
   {
      if (v <= 1) {
         return kZ;
      }
      if ((!compressed && v % gs != 0) || v < lists->overhead) {
         return kX;
      }
      uint64_t wholeGrains = fileSectors / gs;
      // An uncompressed grain has to fit whole: 1300 sectors hold 10 grains of 128, so 1152 is the
      // last good start and 1280 is E. Testing wholeGrains for 0 keeps the subtraction from
      // wrapping. For a compressed grain only the first sector is known to lie inside the file.
      bool beyond = compressed ? v >= fileSectors : wholeGrains == 0 || v > gs * (wholeGrains - 1);
      if (beyond) {
         return kE;
      }
      if (knowDuplicates && GrainOf(v) <= Bitmap_MaxBit() &&
          Bitmap_Test(dup, (uint32_t)GrainOf(v))) {
         return kD;
      }
      return kG;
   }
};

/* The first sector past both table areas, rounded up to a grain. */
uint64_t MetadataEnd(const SparseExtent *e, bool compressed)
{
   uint64_t areas = (uint64_t)e->geo.gdSectors + (uint64_t)e->geo.numGTs * e->geo.gtSectors;
   uint64_t end = std::max(e->header.gdOffset, e->header.rgdOffset) + areas;
   uint64_t gs = e->geo.grainSize;
   // The header can push the start of the data up, but not below the computed end of the tables.
   // With tables ending at 1050 and overHead at 1024 the result is 1050, which becomes 1152 for
   // grains of 128 and stays 1050 when compressed.
   uint64_t overhead = std::max<uint64_t>(e->header.overHead, end);
   return compressed ? overhead : (overhead + gs - 1) / gs * gs;
}

/* Calls fn(gt, gte, gteValue, rgteValue) for every pair, reading 32 tables
 * of each copy at a time from their pre-allocated places. */
template <typename Fn>
DiskLibError ForEachPair(SparseExtent *e, const char *name, Fn fn)
{
   const uint32_t per = e->geo.numGTEsPerGT;
   const uint32_t step = 32;
   std::vector<uint32_t> gt, rgt;
   for (uint32_t first = 0; first < e->geo.numGTs; first += step) {
      // The last batch may be shorter: 70 tables are read as 32, 32 and 6.
      uint32_t n = std::min(step, e->geo.numGTs - first);
      uint64_t bytes = (uint64_t)n * e->geo.gtSectors * SPARSE_SECTOR_SIZE;
      gt.assign(bytes / 4, 0);
      rgt.assign(bytes / 4, 0);
      DiskLibError err = SparseExtentReadAt(
         e, gt.data(), bytes, SparseFormat_PreallocatedGT(&e->geo, e->header.gdOffset, first));
      if (DISKLIB_FAILED(err)) {
         SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Couldn't read GT\n", name);
         return err;
      }
      err = SparseExtentReadAt(
         e, rgt.data(), bytes, SparseFormat_PreallocatedGT(&e->geo, e->header.rgdOffset, first));
      if (DISKLIB_FAILED(err)) {
         SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Couldn't read RGT\n", name);
         return err;
      }
      // Tables begin on sector boundaries, so the distance between two of them comes from
      // gtSectors and not from the number of entries.
      uint32_t stride = e->geo.gtSectors * SPARSE_SECTOR_SIZE / 4;
      for (uint32_t t = 0; t < n; t++) {
         for (uint32_t i = 0; i < per; i++) {
            fn(first + t, i, gt[t * stride + i], rgt[t * stride + i]);
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

void MarkGrain(Walk &w, uint32_t v)
{
   uint64_t g = w.GrainOf(v);
   // A grain past the bitmap's range is left untracked: it can't become D, and FindOrphans stops
   // at the same limit, so it isn't reported as an orphan either.
   if (g > Bitmap_MaxBit()) {
      return;
   }
   if (Bitmap_Test(w.present, (uint32_t)g)) {
      SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Grain #%u @%u is pointed to by multiple GTEs\n",
                    w.name, (unsigned)g, v);
      Bitmap_Set(w.dup, (uint32_t)g, true);
      return;
   }
   Bitmap_Set(w.present, (uint32_t)g, true);
   SPARSECHK_LOG(DISKLIB_LOG_DEBUG1, "[%s] Grain #%u @%u is present\n", w.name, (unsigned)g, v);
}

void Resolve(Walk &w, uint32_t gt, uint32_t gte, uint32_t value)
{
   SPARSECHK_LOG(DISKLIB_LOG_INFO, "[%s] Resolving      GT[%d][%d] = %u\n", w.name, (int)gt,
                 (int)gte, value);
   w.lists->resolve.push_back({gt, gte, value});
}

void Unresolvable(Walk &w, uint32_t gt, uint32_t gte, uint32_t pc)
{
   w.lists->unresolvable.push_back({gt, gte, pc});
}

void AddCandidate(Walk &w, uint32_t gt, uint32_t gte, uint32_t v, uint32_t rv, uint32_t pc,
                  bool byGTE)
{
   // The claiming entry has class D, so it is not below overhead and GrainOf can't wrap.
   uint64_t g = w.GrainOf(byGTE ? v : rv);
   Candidate c = {gt, gte, v, rv, pc, PriorityOf(pc), byGTE};
   auto &list = w.contested[(uint32_t)g];
   SPARSECHK_LOG(DISKLIB_LOG_INFO, "[%s] Adding GT[%d][%d] = %u / %u to dupList %d (#%u) "
                 "pri: %d\n", w.name, (int)gt, (int)gte, v, rv, (int)list.size(), (unsigned)g,
                 c.priority);
   list.push_back(c);
}

/* The action of a pair class, for the pair's values. */
void Act(Walk &w, uint32_t pc, uint32_t gt, uint32_t gte, uint32_t v, uint32_t rv,
         bool loses)
{
   switch (ActionOf(pc)) {
   case kResolveGTE:
      Resolve(w, gt, gte, v);
      break;
   case kResolveRGTE:
      Resolve(w, gt, gte, rv);
      break;
   case kResolveZero:
      if (loses) {
         w.summary->sectorsLost += w.gs;
      }
      Resolve(w, gt, gte, 0);
      break;
   case kUnrepairable:
      w.r->unrepairable = 1;
      break;
   case kCandRGTE:
      AddCandidate(w, gt, gte, v, rv, pc, false);
      break;
   case kCandGTE:
      AddCandidate(w, gt, gte, v, rv, pc, true);
      break;
   case kCandBoth:
      AddCandidate(w, gt, gte, v, rv, pc, true);
      AddCandidate(w, gt, gte, v, rv, pc, false);
      break;
   case kUnresolvable:
      Unresolvable(w, gt, gte, pc);
      break;
   case kNone:
      break;
   }
}

void JudgePair(Walk &w, uint32_t gt, uint32_t gte, uint32_t v, uint32_t rv)
{
   uint32_t cg = w.ClassOf(v, true);
   uint32_t pc;
   if (!w.redundant) {
      // Only Z or not Z matters for the unused copy, so duplicates are not looked up.
      if (w.ClassOf(rv, false) != kZ) {
         SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Non-zero RGTE[%d][%d] = %u\n", w.name,
                       (int)gt, (int)gte, rv);
         w.r->zeroRGTs = 1;
         SparseCheckMark(w.summary, false, true, false);
      }
      // The GTE stands for both copies: 7 x class is the number of an equal pair (GG, ZZ, EE, DD
      // or XX). rv is overwritten to match, so that a later Rejudge also sees equal entries and
      // ignores what the redundant table holds.
      pc = 7 * cg;
      rv = v;
   } else {
      pc = PairOf(cg, w.ClassOf(rv, true), v != rv);
   }
   if (pc != ZZ) {
      SPARSECHK_LOG(DISKLIB_LOG_DEBUG1, "[%s] gte=%u rgte=%u -> %s\n", w.name, v, rv,
                    kPairNames[pc]);
   }
   if (pc == GG || pc == ZZ) {
      return;
   }
   SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] GT Error (%s): GT[%d][%d] = %u / %u\n", w.name,
                 kPairNames[pc], (int)gt, (int)gte, v, rv);
   // After an unclean shutdown the harmless classes still count as errors, but not as data loss.
   bool loses = !(w.unclean && HarmlessWhenUnclean(pc));
   SparseCheckMark(w.summary, false, loses, false);
   Act(w, pc, gt, gte, v, rv, loses);
}

/* A candidate judged again with its pointing entry counted as X (a loser)
 * or G (the one winner).  Equal entries point together. */
void Rejudge(Walk &w, const Candidate &c, uint32_t as)
{
   uint32_t cg = w.ClassOf(c.v, true);
   uint32_t cr = w.ClassOf(c.rv, true);
   if (c.v == c.rv) {
      cg = cr = as;
   } else if (c.pointsByGTE) {
      cg = as;
   } else {
      cr = as;
   }
   uint32_t pc = PairOf(cg, cr, c.v != c.rv);
   bool loses = !(w.unclean && HarmlessWhenUnclean(pc));
   if (ActionOf(pc) == kCandGTE || ActionOf(pc) == kCandRGTE || ActionOf(pc) == kCandBoth) {
      /* Cannot happen with one contested entry; never loop on it. */
      Unresolvable(w, c.gt, c.gte, pc);
      return;
   }
   if (as == kX && loses && ActionOf(pc) != kUnresolvable) {
      /* The losing entry's own data is gone. */
      w.summary->sectorsLost += w.gs;
   }
   Act(w, pc, c.gt, c.gte, c.v, c.rv, loses);
}

void SettleContested(Walk &w)
{
   for (auto &entry : w.contested) {
      uint32_t grain = entry.first;
      std::vector<Candidate> &list = entry.second;
      std::stable_sort(list.begin(), list.end(), [](const Candidate &a, const Candidate &b) {
         return a.priority < b.priority;
      });
      // The list is sorted, so its front holds the strongest priority. A grain may have a single
      // candidate, when the other claimants were GD or DG pairs; that one wins unopposed, unless
      // it is DD2.
      int best = list.front().priority;
      size_t winners = 0;
      bool dd2 = false;
      for (const Candidate &c : list) {
         if (c.priority == best) {
            winners++;
            dd2 |= c.pc == DD2;
            continue;
         }
         SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] GT[%d][%d] = %u / %u is not most-likely match "
                       "for grain #%u\n", w.name, (int)c.gt, (int)c.gte, c.v, c.rv,
                       (unsigned)grain);
         // The other entry of a DD2 pair is D too, so counting this one as X would give XD or DX,
         // which is a candidate again and settles nothing.
         if (c.pc == DD2) {
            w.r->unrepairable = 1;
            continue;
         }
         Rejudge(w, c, kX);
      }
      // A tie leaves no ground for a choice: two DD pairs on one grain are unrepairable, while one
      // DD against two DZ pairs has a clear winner. As DD2 ranks last, dd2 is set only when every
      // candidate is DD2.
      if (winners != 1 || dd2) {
         w.r->unrepairable = 1;
         continue;
      }
      const Candidate &c = list.front();
      SPARSECHK_LOG(DISKLIB_LOG_INFO, "[%s] GT[%d][%d] = %u / %u is most-likely match for grain "
                    "#%u\n", w.name, (int)c.gt, (int)c.gte, c.v, c.rv, (unsigned)grain);
      Rejudge(w, c, kG);
   }
}

void FindOrphans(Walk &w)
{
   SparseCheckLists &l = *w.lists;
   // A file that ends inside the metadata has no grains; without the test the subtraction would
   // wrap to a huge count.
   uint64_t data = w.fileSectors > l.overhead ? w.fileSectors - l.overhead : 0;
   l.totalGrains = data / w.gs;
   SPARSECHK_LOG(DISKLIB_LOG_INFO, "[%s] Total grains: %u (%lu sectors)\n", w.name,
                 (unsigned)l.totalGrains, (unsigned long)(l.totalGrains * w.gs));
   for (uint64_t g = 0; g < l.totalGrains && g <= Bitmap_MaxBit(); g++) {
      if (Bitmap_Test(w.present, (uint32_t)g)) {
         continue;
      }
      SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Grain #%u @%lu is orphaned.\n", w.name,
                    (unsigned)g, (unsigned long)(l.overhead + g * w.gs));
      l.orphans.push_back((uint32_t)g);
      SparseCheckMark(w.summary, false, !w.unclean, false);
   }
}

// Accepts what ClassOf would call Z, G or D, measured against the file size at repair time, which
// may differ from the size the check saw.
bool ValidValue(const SparseExtent *e, const SparseCheckLists &l, uint64_t fileSectors,
                uint32_t v)
{
   uint64_t gs = e->geo.grainSize;
   if (e->header.compressAlgorithm != 0) {
      return v <= 1 || (v >= l.overhead && v < fileSectors);
   }
   return v <= 1 || (v >= l.overhead && v % gs == 0 && v + gs <= fileSectors);
}

DiskLibError FileSectors(SparseExtent *e, uint64_t *sectors)
{
   uint64_t size = 0;
   ObjLibError oerr = ObjLib_GetSize(e->handle, &size);
   if (ObjLib_GetErrorClass(oerr) != 0) {
      return DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
   }
   *sectors = size / SPARSE_SECTOR_SIZE;
   return DISKLIBERR_SUCCESS;
}

DiskLibError Sync(SparseExtent *e)
{
   ObjLibError oerr = ObjLib_Sync(e->handle);
   return ObjLib_GetErrorClass(oerr) == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                          : DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
}

// With n orphans among totalGrains, the last n grains hold as many used ones as there are orphans
// before them. For 10 grains with orphans 2, 5 and 9, newEnd is 7, the holes are 2 and 5, and the
// used grains 7 and 8 move there before the file is cut to 7 grains.
DiskLibError RemoveOrphans(SparseExtent *e, SparseCheckResult *r)
{
   const char *name = e->fileName.c_str();
   SparseCheckLists &l = *r->lists;
   uint64_t gs = e->geo.grainSize;
   uint64_t n = r->orphansToRemove;
   if (n > l.totalGrains) {
      return Err(DISKLIBERR_NEEDSREPAIR);
   }
   uint64_t newEnd = l.totalGrains - n;
   std::deque<uint32_t> holes;
   for (uint32_t g : l.orphans) {
      if (g < newEnd) {
         holes.push_back(g);
      }
   }
   /* Grains to move: every one an entry points to in the last n. */
   std::map<uint32_t, uint32_t> moved;   /* old sector -> new sector */
   std::vector<SparseResolve> repoint;
   std::vector<uint8_t> grain(gs * SPARSE_SECTOR_SIZE);
   DiskLibError failed = DISKLIBERR_SUCCESS;
   DiskLibError err = ForEachPair(e, name, [&](uint32_t gt, uint32_t gte, uint32_t v, uint32_t) {
      // ForEachPair can't be stopped from the callback, so after a failure the remaining calls do
      // nothing. The RGTE is ignored, which is why the resolves must be on disk first: a grain
      // named only by an RGTE would be cut off here.
      if (DISKLIB_FAILED(failed) || v <= 1 || v < l.overhead || (v - l.overhead) % gs != 0) {
         return;
      }
      uint64_t g = (v - l.overhead) / gs;
      if (g < newEnd || g >= l.totalGrains) {
         return;
      }
      auto at = moved.find(v);
      // Entries that share a grain must end up at the same copy, so a sector already moved uses no
      // second hole.
      if (at == moved.end()) {
         // The tables no longer match the check. No entry has been changed and nothing cut yet; at
         // most some orphans were overwritten with copies.
         if (holes.empty()) {
            failed = Err(DISKLIBERR_NEEDSREPAIR);
            return;
         }
         uint64_t to = l.overhead + (uint64_t)holes.front() * gs;
         holes.pop_front();
         SPARSECHK_LOG(DISKLIB_LOG_INFO, "[%s] Moving grain GT[%d][%d] = %u to @%lu to fill "
                       "hole\n", name, (int)gt, (int)gte, v, (unsigned long)to);
         failed = SparseExtentReadAt(e, grain.data(), grain.size(), v);
         if (DISKLIB_SUCCEEDED(failed)) {
            failed = SparseExtentWriteAt(e, grain.data(), grain.size(), to);
         }
         at = moved.emplace(v, (uint32_t)to).first;
      }
      repoint.push_back({gt, gte, at->second});
   });
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   if (DISKLIB_FAILED(failed)) {
      return failed;
   }
   /* The copies are stable before any entry points at them. */
   err = Sync(e);
   // Repointing waits until the walk is over, so that the walk doesn't read tables that are being
   // changed, and a failed copy leaves every entry as it was.
   for (size_t i = 0; DISKLIB_SUCCEEDED(err) && i < repoint.size(); i++) {
      err = SparseExtentSetGTE(e, repoint[i].gt, repoint[i].gte, repoint[i].value);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = Sync(e);
   }
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   uint64_t end = l.overhead + newEnd * gs;
   SPARSECHK_LOG(DISKLIB_LOG_INFO, "[%s] Truncating %d grain(s) for orphan removal\n", name,
                 (int)n);
   e->written = true;
   ObjLibError oerr = ObjLib_Truncate(e->handle, end * SPARSE_SECTOR_SIZE, nullptr);
   if (ObjLib_GetErrorClass(oerr) != 0) {
      return DiskLib_MakeError(DISKLIBERR_OBJLIB, oerr);
   }
   // fileSize counts bytes and dataEnd sectors. dataEnd is only ever lowered, since it may already
   // lie before the cut.
   e->fileSize = end * SPARSE_SECTOR_SIZE;
   e->dataEnd = std::min<uint64_t>(e->dataEnd, end);
   // This can happen when a grain in the tail had claims during the check but lost them all to
   // resolves, for instance as the D side of two GD pairs: it needs no move, so one hole stays
   // unfilled.
   if (!holes.empty()) {
      /* Orphans inside the new end: the next check finds them again. */
      SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] %d orphan(s) left inside the file\n", name,
                    (int)holes.size());
      return Err(DISKLIBERR_NEEDSREPAIR);
   }
   return Sync(e);
}

} // namespace

void
SparseCheckMark(DiskLibCheckResult *s, bool unrepairable, bool loseData, bool stop)
{
   s->errorsFound = 1;
   s->unrepairable |= unrepairable;
   s->dataLoss |= loseData;
   s->stop |= stop;
}

DiskLibError
SparseCheckerWalkTables(SparseExtent *e, uint64_t fileSectors, DiskLibCheckResult *summary,
                        SparseCheckResult &r)
{
   Walk w;
   w.e = e;
   w.name = e->fileName.c_str();
   w.summary = summary;
   w.r = &r;
   w.lists = new SparseCheckLists;
   // The result owns the lists from here on, so they are released with it even when a read fails
   // below.
   r.lists = w.lists;
   w.fileSectors = fileSectors;
   w.gs = e->geo.grainSize;
   w.compressed = e->header.compressAlgorithm != 0;
   w.redundant = (e->header.flags & SPARSEFLAG_USE_REDUNDANT) != 0;
   w.unclean = e->header.uncleanShutdown == 1;
   w.lists->overhead = MetadataEnd(e, w.compressed);
   w.present = Bitmap_Create();
   w.dup = Bitmap_Create();
   DiskLibError err = ForEachPair(e, w.name, [&w](uint32_t, uint32_t, uint32_t v, uint32_t rv) {
      uint32_t cg = w.ClassOf(v, false);
      // E entries are marked as well, but this changes no verdict: ClassOf returns E before it
      // looks at dup, and FindOrphans stops before grains past the end.
      if (cg == kG || cg == kE) {
         MarkGrain(w, v);
      }
      // Two equal copies are one claim. Marking both would turn every grain of a healthy redundant
      // extent into a duplicate.
      if (!w.redundant || rv == v) {
         return;
      }
      uint32_t cr = w.ClassOf(rv, false);
      if (cr == kG || cr == kE) {
         MarkGrain(w, rv);
      }
   });
   if (DISKLIB_FAILED(err)) {
      SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] Unable to generate bitmaps and classify\n",
                    w.name);
   } else {
      err = ForEachPair(e, w.name, [&w](uint32_t gt, uint32_t gte, uint32_t v, uint32_t rv) {
         JudgePair(w, gt, gte, v, rv);
      });
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // Compressed grains are numbered by sector and differ in length, so a number without a claim
      // doesn't mean an orphan.
      if (!w.compressed) {
         FindOrphans(w);
      }
      // Has to run before the lists are examined below, because a losing candidate can add to
      // unresolvable.
      SettleContested(w);
      SparseCheckLists &l = *w.lists;
      if (!l.orphans.empty()) {
         // Unresolvable pairs rule out orphan removal: orphansToRemove stays 0, so a grain that a
         // damaged entry may once have named is not cut away.
         if (!l.unresolvable.empty()) {
            SPARSECHK_LOG(DISKLIB_LOG_WARNING, " uncleanShutdown: %d\n",
                          (int)e->header.uncleanShutdown);
            r.unrepairable = 1;
         } else {
            SPARSECHK_LOG(DISKLIB_LOG_WARNING, "[%s] %u orphan(s) detected\n", w.name,
                          (unsigned)l.orphans.size());
            r.orphansToRemove = (uint32_t)l.orphans.size();
         }
      }
      if (!l.unresolvable.empty()) {
         SPARSECHK_LOG(DISKLIB_LOG_WARNING, " This is bug 34624.\n");
         r.unrepairable = 1;
      }
      if (r.unrepairable) {
         SparseCheckMark(summary, true, false, false);
      }
   }
   // No path returns between the creation of the bitmaps and this point, so a failed pass frees
   // them too.
   Bitmap_Destroy(&w.present);
   Bitmap_Destroy(&w.dup);
   return err;
}

DiskLibError
SparseCheckerRepairTables(SparseExtent *e, SparseCheckResult *r)
{
   if (r->lists == nullptr) {
      return DISKLIBERR_SUCCESS;
   }
   SparseCheckLists &l = *r->lists;
   uint64_t fileSectors = 0;
   DiskLibError err = FileSectors(e, &fileSectors);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // All values are tested before the first write, so one bad value rejects the repair with the
   // file untouched.
   for (const SparseResolve &s : l.resolve) {
      if (!ValidValue(e, l, fileSectors, s.value)) {
         return Err(DISKLIBERR_NEEDSREPAIR);
      }
   }
   for (const SparseResolve &s : l.resolve) {
      err = SparseExtentSetGTE(e, s.gt, s.gte, s.value);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   // The resolves must be stable before RemoveOrphans reads the tables back and starts to move and
   // cut grains on the strength of them.
   if (!l.resolve.empty()) {
      err = Sync(e);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return r->orphansToRemove != 0 ? RemoveOrphans(e, r) : (DiskLibError)DISKLIBERR_SUCCESS;
}
