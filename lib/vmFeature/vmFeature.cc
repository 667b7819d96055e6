/*
 * VM features: names, capability and requirement sets, masks and their
 * configuration keys, and the guest-OS requirements.  The host side and the
 * saved-state requirements are in vmFeatureHost.cc.
 *
 * A set's groups stay sorted by group id and a group's entries by name id;
 * a name id below 256 with a value of 0 or 1 is never an entry, and a
 * capability's number bit is set exactly when its entry has a value of 2 or
 * more.  Iteration merges bits and entries in ascending name id.
 */
#include "vmFeature/vmFeature.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cpuidInfo/cpuidField.h"
#include "featureState/featureState.h"
#include "log/log.h"
#include "core/hashTable.h"
#include "core/safeAlloc.h"
#include "string/str.h"
#include "string/strutil.h"
#include "unicode/unicodeBase.h"
#include "msg/msg.h"
#include "vmFeature/vmFeatureInt.h"

namespace {

// Ids below this limit keep small values in per-group bit words; larger ids go to the sorted entry
// array whatever their value.
constexpr uint32_t kBitIds = 64 * VMFEATURE_BIT_WORDS;
constexpr uint32_t kGrow = 10;
// A star is taken as the group separator only within this many leading characters; further on it
// is just part of the name.
constexpr size_t kGroupScan = 100;
// Indexed by the VMFEATURE_OP_ values, as kTypeNames is by the VMFEATURE_TYPE_ values, so the
// order here must follow those constants.
constexpr const char *kOpNames[] = {"Match", "Min"};
constexpr const char *kTypeNames[] = {"Bool", "Num"};
// The index is the mask operation itself, and VMFeatureMask_Parse compares prefixes in this order.
// MinVal has to come before Min: otherwise "MinVal:5" would match Min, the V would be skipped as
// the separator, and the number would be looked for in "al:5".
constexpr const char *kMaskOpNames[] = {"Val", "Max", "MinVal", "Min"};

// The caller must make sure that id is below kBitIds, since nothing here bounds the word index.
// BitSet has the same precondition.
inline bool BitTest(const uint64_t *w, uint32_t id)
{
   return (w[id / 64] >> (id % 64)) & 1;
}

inline void BitSet(uint64_t *w, uint32_t id, bool on)
{
   // The shift count reaches 63, so the one being shifted has to be 64 bits wide.
   uint64_t bit = 1ull << (id % 64);
   w[id / 64] = on ? (w[id / 64] | bit) : (w[id / 64] & ~bit);
}

// Texts print numbers in hex, and below 10 the digits are the same in decimal, so only larger
// values need the marker: 7 gives "7" and 17 gives "0x11".
const char *NumPrefix(uint64_t value)
{
   return value < 10 ? "" : "0x";
}

bool StartsWithCase(const char *s, const char *prefix)
{
   return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

/* ---- Names ---- */

}  // namespace

/* The tables fold names to lower case; texts show them as first given. */
struct VMFeatureNamesSpelling {
   // Guards both vectors, which Intern may resize while another thread copies a spelling out.
   std::mutex lock;
   // Indexed by the id that the matching intern table returned; an empty string marks an id whose
   // spelling has not been recorded yet.
   std::vector<std::string> names;
   std::vector<std::string> groups;
};

namespace {

// The table picks the id and the spelling is recorded beside it. Only the first spelling of an id
// is kept, so adding "CPUID.LM" after "cpuid.lm" returns the same id and leaves the shown text
// alone.
int32_t Intern(VMFeatureNames *names, bool group, const char *text)
{
   int32_t id = PStrIntern_Add(group ? &names->groups : &names->names, text);
   VMFeatureNamesSpelling *sp = names->spelling;
   std::lock_guard<std::mutex> hold(sp->lock);
   std::vector<std::string> &v = group ? sp->groups : sp->names;
   // Ids may reach this vector out of order when several threads intern at once, so it grows to
   // cover the id rather than by one.
   if (static_cast<size_t>(id) >= v.size()) {
      v.resize(id + 1);
   }
   if (v[id].empty()) {
      v[id] = text;
   }
   return id;
}

// Returns a copy, because a reference into the vector could dangle once the lock is released and
// Intern resizes it. An id with no recorded spelling gives an empty string.
std::string Spelling(const VMFeatureNames *names, bool group, uint32_t id)
{
   VMFeatureNamesSpelling *sp = names->spelling;
   std::lock_guard<std::mutex> hold(sp->lock);
   const std::vector<std::string> &v = group ? sp->groups : sp->names;
   return id < v.size() ? v[id] : std::string();
}

struct Ids {
   int32_t group;   // -1: not interned
   int32_t name;
};

// Splits at the first star: "svga*svga.x" becomes group "svga" and name "svga.x", while a text
// with no star gets the empty group. With add false nothing is interned, so a query cannot grow
// the tables, and callers must check both ids for -1 before using them as unsigned.
Ids SplitName(VMFeatureNames *names, const char *text, bool add)
{
   size_t scan = strnlen(text, kGroupScan);
   const char *star = static_cast<const char *>(memchr(text, '*', scan));
   std::string group = star != nullptr ? std::string(text, star - text) : std::string();
   const char *name = star != nullptr ? star + 1 : text;
   if (add) {
      return {Intern(names, true, group.c_str()), Intern(names, false, name)};
   }
   return {PStrIntern_Lookup(&names->groups, group.c_str()),
           PStrIntern_Lookup(&names->names, name)};
}

// Reverses SplitName. Group id 0 stands for names without a star, so it is left out of the text.
std::string FullName(const VMFeatureNames *names, uint32_t groupId, uint32_t nameId)
{
   std::string out;
   if (groupId != 0) {
      out = Spelling(names, true, groupId);
      out += '*';
   }
   return out + Spelling(names, false, nameId);
}

/* ---- Capability groups ---- */

VMFeatureCapGroup *CapGroup(const VMFeatureCaps *caps, uint32_t gid)
{
   // A linear scan; null means that the set has no such group, which most readers treat as all its
   // values being absent.
   for (uint32_t i = 0; i < caps->numGroups; i++) {
      if (caps->groups[i].groupId == gid) {
         return &caps->groups[i];
      }
   }
   return nullptr;
}

// Finds the group or inserts an empty one at its sorted place. An insertion reallocates and shifts
// the array, so any group pointer taken from this set earlier is invalid afterwards.
VMFeatureCapGroup *CapGroupAdd(VMFeatureCaps *caps, uint32_t gid)
{
   VMFeatureCapGroup *g = CapGroup(caps, gid);
   if (g != nullptr) {
      return g;
   }
   // VMFeatureCaps_Equal compares groups position by position, so they must be kept in id order
   // and not in order of arrival.
   uint32_t at = 0;
   while (at < caps->numGroups && caps->groups[at].groupId < gid) {
      at++;
   }
   caps->groups = static_cast<VMFeatureCapGroup *>(
      Util_SafeRealloc(caps->groups, (caps->numGroups + 1) * sizeof *caps->groups));
   memmove(&caps->groups[at + 1], &caps->groups[at],
           (caps->numGroups - at) * sizeof *caps->groups);
   caps->numGroups++;
   g = &caps->groups[at];
   // The slot still holds a bitwise copy of the group that was moved up, including its entries
   // pointer. Clearing it keeps two groups from owning one array, and a null pointer with zero
   // capacity makes the first EntryInsert allocate.
   memset(g, 0, sizeof *g);
   g->groupId = gid;
   return g;
}

// Binary search for the first entry whose id is not below nid, which is both where a match would
// be and where a new entry belongs. With ids 300, 410 and 500, looking for 410 gives 1, 450 gives
// 2 and 600 gives 3, so callers must test the result against count.
template <typename Entry>
uint32_t EntryPos(const Entry *entries, uint32_t count, uint32_t nid)
{
   uint32_t lo = 0, hi = count;
   while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      if (entries[mid].nameId < nid) {
         lo = mid + 1;
      } else {
         hi = mid;
      }
   }
   return lo;
}

// Does not look for an entry with the same id, so the caller must have erased it or found it
// absent; a duplicate would break lookup and counting. Growth may move the array, which
// invalidates pointers returned by EntryFind.
template <typename Group, typename Entry>
void EntryInsert(Group *g, const Entry &e)
{
   uint32_t at = EntryPos(g->entries, g->count, e.nameId);
   if (g->count == g->capacity) {
      g->capacity += kGrow;
      g->entries = static_cast<Entry *>(
         Util_SafeRealloc(g->entries, g->capacity * sizeof(Entry)));
   }
   memmove(&g->entries[at + 1], &g->entries[at], (g->count - at) * sizeof(Entry));
   g->entries[at] = e;
   g->count++;
}

template <typename Group>
auto EntryFind(const Group *g, uint32_t nid) -> decltype(g->entries)
{
   uint32_t at = EntryPos(g->entries, g->count, nid);
   // The pointer aims into the group's array and lasts only until the next insert or erase in that
   // group.
   return at < g->count && g->entries[at].nameId == nid ? &g->entries[at] : nullptr;
}

// Closes the gap and keeps the capacity for later inserts. An id that is not there is ignored.
template <typename Group>
void EntryErase(Group *g, uint32_t nid)
{
   uint32_t at = EntryPos(g->entries, g->count, nid);
   if (at < g->count && g->entries[at].nameId == nid) {
      memmove(&g->entries[at], &g->entries[at + 1], (g->count - at - 1) * sizeof *g->entries);
      g->count--;
   }
}

// Tries the bit first, then the entries. A zero stored under an id below kBitIds leaves no trace,
// so it reads back as not found, which callers treat as 0.
bool CapLookup(const VMFeatureCapGroup *g, uint32_t nid, uint64_t *value)
{
   if (nid < kBitIds && BitTest(g->valueBits, nid)) {
      *value = 1;
      return true;
   }
   const VMFeatureCap *e = EntryFind(g, nid);
   if (e != nullptr) {
      *value = e->value;
      return true;
   }
   return false;
}

// Clears each place where the value could be held, so the caller need not know which form it has.
void CapRemove(VMFeatureCapGroup *g, uint32_t nid)
{
   if (nid < kBitIds) {
      BitSet(g->valueBits, nid, false);
      BitSet(g->numBits, nid, false);
   }
   EntryErase(g, nid);
}

// Writes into a slot that must already be empty; CapSetIds calls CapRemove first. That is why a
// value of 0 can simply return: its bit is already clear.
void CapStore(VMFeatureCaps *caps, VMFeatureCapGroup *g, uint32_t nid, uint64_t value)
{
   if (nid < kBitIds && value <= 1) {
      if (value == 1) {
         BitSet(g->valueBits, nid, true);
      }
      return;
   }
   if (nid < kBitIds) {
      // The bit tests in GroupMet and FailingPart do not look at entries, so this bit tells them
      // that the value is 2 or more even though its value bit is clear.
      BitSet(g->numBits, nid, true);
   }
   EntryInsert(g, VMFeatureCap{nid, g->groupId, value, caps->names});
}

// With value bits 3 and 70 and an entry for id 5, fn sees 3, 5 and then 70. A nonzero result from
// fn stops the walk and is returned. The callback must not change the group being walked, as an
// insert or erase would shift the entries under the index e.
template <typename Fn>
int CapGroupWalk(const VMFeatureCaps *caps, const VMFeatureCapGroup *g, Fn fn)
{
   uint32_t e = 0;
   for (uint32_t w = 0; w < VMFEATURE_BIT_WORDS; w++) {
      uint64_t bits = g->valueBits[w];
      while (bits != 0) {
         uint32_t nid = w * 64 + __builtin_ctzll(bits);
         // Drops the lowest set bit, the one just counted. The loop condition also keeps
         // __builtin_ctzll away from 0, for which it is undefined.
         bits &= bits - 1;
         for (; e < g->count && g->entries[e].nameId <= nid; e++) {
            if (int r = fn(g->entries[e])) {
               return r;
            }
         }
         // Bits have no stored record, so one is built for the call; fn must copy it if it needs
         // it afterwards.
         if (int r = fn(VMFeatureCap{nid, g->groupId, 1, caps->names})) {
            return r;
         }
      }
   }
   // What remains are the entries above the last set bit, which includes all of them when no bit
   // is set.
   for (; e < g->count; e++) {
      if (int r = fn(g->entries[e])) {
         return r;
      }
   }
   return 0;
}

/* ---- Requirement groups ---- */

VMFeatureReqGroup *ReqGroup(const VMFeatureReqs *reqs, uint32_t gid)
{
   for (uint32_t i = 0; i < reqs->numGroups; i++) {
      if (reqs->groups[i].groupId == gid) {
         return &reqs->groups[i];
      }
   }
   return nullptr;
}

// Works as CapGroupAdd does, with the same effect on group pointers already held.
VMFeatureReqGroup *ReqGroupAdd(VMFeatureReqs *reqs, uint32_t gid)
{
   VMFeatureReqGroup *g = ReqGroup(reqs, gid);
   if (g != nullptr) {
      return g;
   }
   uint32_t at = 0;
   while (at < reqs->numGroups && reqs->groups[at].groupId < gid) {
      at++;
   }
   reqs->groups = static_cast<VMFeatureReqGroup *>(
      Util_SafeRealloc(reqs->groups, (reqs->numGroups + 1) * sizeof *reqs->groups));
   memmove(&reqs->groups[at + 1], &reqs->groups[at],
           (reqs->numGroups - at) * sizeof *reqs->groups);
   reqs->numGroups++;
   g = &reqs->groups[at];
   // Clears the stale copy left by the move, so that the entries array keeps a single owner.
   memset(g, 0, sizeof *g);
   g->groupId = gid;
   return g;
}

// A min or match bit marks that a requirement exists, so unlike a capability, a requirement of 0
// can be told from none at all. For a requirement held in bits the names field of out is left
// unset; callers that need it fill it in.
bool ReqLookup(const VMFeatureReqGroup *g, uint32_t nid, VMFeatureReq *out)
{
   if (nid < kBitIds && (BitTest(g->minBits, nid) || BitTest(g->matchBits, nid))) {
      out->nameId = nid;
      out->groupId = g->groupId;
      out->type = BitTest(g->numBits, nid) ? VMFEATURE_TYPE_NUM : VMFEATURE_TYPE_BOOL;
      out->op = BitTest(g->minBits, nid) ? VMFEATURE_OP_MIN : VMFEATURE_OP_MATCH;
      out->value = BitTest(g->valueBits, nid);
      return true;
   }
   const VMFeatureReq *e = EntryFind(g, nid);
   if (e != nullptr) {
      *out = *e;
      return true;
   }
   return false;
}

// Both operation bits must go, or a later ReqStore with the other operation would leave the id
// with two.
void ReqErase(VMFeatureReqGroup *g, uint32_t nid)
{
   if (nid < kBitIds) {
      BitSet(g->valueBits, nid, false);
      BitSet(g->minBits, nid, false);
      BitSet(g->matchBits, nid, false);
      BitSet(g->numBits, nid, false);
   }
   EntryErase(g, nid);
}

// The slot must be empty, since only one of minBits and matchBits is written and the other is
// assumed clear. "Num:Min:1" for id 12 sets bit 12 in the value, min and num words.
void ReqStore(VMFeatureReqs *reqs, VMFeatureReqGroup *g, const VMFeatureReq &r)
{
   if (r.nameId < kBitIds && r.value <= 1) {
      BitSet(g->valueBits, r.nameId, r.value == 1);
      BitSet(r.op == VMFEATURE_OP_MIN ? g->minBits : g->matchBits, r.nameId, true);
      // In a requirement group this bit holds the declared type of a small value; in a capability
      // group the bits of the same name mean a value of 2 or more.
      BitSet(g->numBits, r.nameId, r.type == VMFEATURE_TYPE_NUM);
      return;
   }
   VMFeatureReq e = r;
   // The group and names table of the destination are used, whatever the caller's record held.
   e.groupId = g->groupId;
   e.names = reqs->names;
   EntryInsert(g, e);
}

// The same merge as CapGroupWalk, driven by the operation bits instead of the value bits so that
// requirements of 0 are visited too.
template <typename Fn>
int ReqGroupWalk(const VMFeatureReqs *reqs, const VMFeatureReqGroup *g, Fn fn)
{
   uint32_t e = 0;
   for (uint32_t w = 0; w < VMFEATURE_BIT_WORDS; w++) {
      uint64_t bits = g->minBits[w] | g->matchBits[w];
      while (bits != 0) {
         uint32_t nid = w * 64 + __builtin_ctzll(bits);
         bits &= bits - 1;
         for (; e < g->count && g->entries[e].nameId <= nid; e++) {
            if (int r = fn(g->entries[e])) {
               return r;
            }
         }
         // This record lives only for the one call of fn, and its names pointer is set here
         // because ReqLookup does not set it for bits.
         VMFeatureReq r;
         ReqLookup(g, nid, &r);
         r.names = reqs->names;
         if (int rc = fn(r)) {
            return rc;
         }
      }
   }
   for (; e < g->count; e++) {
      if (int r = fn(g->entries[e])) {
         return r;
      }
   }
   return 0;
}

// A boolean cannot exceed 1, so for it "at least 1" and "exactly 1" are the same demand.
bool IsBoolMin1(const VMFeatureReq &r)
{
   return r.type == VMFEATURE_TYPE_BOOL && r.op == VMFEATURE_OP_MIN && r.value == 1;
}

/* a is at least as strict as b. */
bool AtLeastAsStrict(const VMFeatureReq &a, const VMFeatureReq &b)
{
   // A lower bound is covered by any demand, exact or not, whose value reaches it: Match 3 and Min
   // 3 both cover Min 2.
   if (b.op == VMFEATURE_OP_MIN) {
      return a.value >= b.value;
   }
   // An exact demand is covered only by the same value held exactly. Num Min 1 does not cover
   // Match 1, because it would also admit 2, but Bool Min 1 does.
   return a.value == b.value && (a.op == VMFEATURE_OP_MATCH || IsBoolMin1(a));
}

// Stores a requirement under a name made from the original one. It stays failing as long as no
// capability carries that name, and it cannot collide with a valid requirement for the original
// name.
void RecordBad(VMFeatureReqs *reqs, uint32_t gid, uint32_t nid, uint8_t type, uint8_t op,
               uint64_t value)
{
   std::string bad = "BAD_REQUIREMENT:" + FullName(reqs->names, gid, nid);
   uint32_t badId = Intern(reqs->names, false, bad.c_str());
   VMFeatureReqGroup *g = ReqGroupAdd(reqs, gid);
   VMFeatureReq existing;
   // The first failure recorded for a name is kept; later ones add nothing.
   if (ReqLookup(g, badId, &existing)) {
      return;
   }
   // A requirement of 0 is met by an absent capability, so 0 is swapped for VMFEATURE_BAD_VALUE.
   ReqStore(reqs, g, VMFeatureReq{badId, gid, type, op, value == 0 ? VMFEATURE_BAD_VALUE : value,
                                  reqs->names});
}

// Folds a new demand into the one already held for the name, keeping the stricter. Min 2 then Min
// 5 leaves Min 5; Min 2 then Match 3 leaves Match 3; Match 2 then Min 3 fits neither way, so Match
// 2 stays and a bad requirement is recorded beside it.
void ReqAddIds(VMFeatureReqs *reqs, uint32_t gid, uint32_t nid, uint8_t type, uint8_t op,
               uint64_t value)
{
   VMFeatureReq n{nid, gid, type, op, value, reqs->names};
   VMFeatureReqGroup *g = ReqGroupAdd(reqs, gid);
   VMFeatureReq e;
   if (!ReqLookup(g, nid, &e)) {
      ReqStore(reqs, g, n);
      return;
   }
   // Tested first so that with two equally strict demands the newer one replaces the older.
   if (AtLeastAsStrict(n, e)) {
      VMFeatureReq merged = n;
      // The result is numeric only if the value needs it or both sides said so; Num Min 1 merged
      // with Bool Min 1 ends as Bool Min 1.
      merged.type = n.value >= 2 || (e.type == VMFEATURE_TYPE_NUM && n.type == VMFEATURE_TYPE_NUM)
                       ? VMFEATURE_TYPE_NUM
                       : VMFEATURE_TYPE_BOOL;
      // The old form may be an entry and the new one a bit, or the other way round, so the old one
      // is erased before storing.
      ReqErase(g, nid);
      ReqStore(reqs, g, merged);
      return;
   }
   if (AtLeastAsStrict(e, n)) {
      return;
   }
   RecordBad(reqs, gid, nid, type, op, value);
}

/* The failing part of one requirement group against one capability group. */
void FailingPart(const VMFeatureReqGroup *r, const VMFeatureCapGroup *c, VMFeatureReqGroup *out)
{
   // Entries are left null and count 0: only the bit part is computed here, and out owns no memory
   // to free.
   memset(out, 0, sizeof *out);
   out->groupId = r->groupId;
   for (uint32_t w = 0; w < VMFEATURE_BIT_WORDS; w++) {
      uint64_t v = c->valueBits[w], n = c->numBits[w], rv = r->valueBits[w];
      // Works on 64 names at once. For a capability of 5, v is 0 and n is 1: Match 1 and Match 0
      // both fail through n, while Min 1 passes because ~n is 0. For an absent one both are 0, so
      // Match 1 and Min 1 fail and Match 0 passes. Min 0 cannot fail, as rv is 0.
      uint64_t f = ((n | (v ^ rv)) & r->matchBits[w]) | (rv & r->minBits[w] & ~v & ~n);
      out->valueBits[w] = rv & f;
      out->minBits[w] = r->minBits[w] & f;
      out->matchBits[w] = r->matchBits[w] & f;
      out->numBits[w] = r->numBits[w] & f;
   }
}

// For requirements held as entries. Looking only at the capability's entries is enough: below
// kBitIds the requirement is 2 or more, which a capability held as a bit cannot reach, and from
// kBitIds up capabilities are entries too.
bool EntryMet(const VMFeatureReq &req, const VMFeatureCapGroup *c)
{
   const VMFeatureCap *cap = EntryFind(c, req.nameId);
   if (cap == nullptr) {
      return req.value == 0;
   }
   return cap->value == req.value || (req.op == VMFEATURE_OP_MIN && req.value < cap->value);
}

// Each small requirement has exactly one of its min and match bits set, so counting the union
// counts it once.
uint32_t GroupCount(const VMFeatureReqGroup *g)
{
   uint32_t n = g->count;
   for (uint32_t w = 0; w < VMFEATURE_BIT_WORDS; w++) {
      n += __builtin_popcountll(g->minBits[w] | g->matchBits[w]);
   }
   return n;
}

/* The failing bits and entries; their count. */
uint32_t FailingCount(const VMFeatureReqGroup *r, const VMFeatureCapGroup *c,
                      VMFeatureReqGroup *part)
{
   FailingPart(r, c, part);
   // The part has no entries, so this counts failing bits alone; failing entries are added below.
   uint32_t n = GroupCount(part);
   for (uint32_t i = 0; i < r->count; i++) {
      if (!EntryMet(r->entries[i], c)) {
         n++;
      }
   }
   return n;
}

// The same tests as FailingPart and EntryMet, but stopping at the first failure; the bit
// expressions in the two places must be kept in step.
bool GroupMet(const VMFeatureReqGroup *r, const VMFeatureCapGroup *c)
{
   for (uint32_t w = 0; w < VMFEATURE_BIT_WORDS; w++) {
      uint64_t v = c->valueBits[w], n = c->numBits[w], rv = r->valueBits[w];
      if ((rv & r->minBits[w] & ~v & ~n) != 0 || ((n | (v ^ rv)) & r->matchBits[w]) != 0) {
         return false;
      }
   }
   for (uint32_t i = 0; i < r->count; i++) {
      if (!EntryMet(r->entries[i], c)) {
         return false;
      }
   }
   return true;
}

/* ---- Masks ---- */

}  // namespace

struct VMFeatureMasks {
   // Owns its values, which are released with free, and its copies of the keys.
   HashTable *table;   // caseless name -> VMFeatureMask *
   // Owned text of the mask for names that have no row of their own; it is parsed again at each
   // use.
   char *defaultText;
};

namespace {

// Gives the mask in force for a name: its own row, or else the default. A default that does not
// parse yields the invalid operation with value 0, which VMFeatureMasks_Apply and
// VMFeatureMasks_Limit both turn into no change.
VMFeatureMask MaskOf(const VMFeatureMasks *masks, const char *name)
{
   const VMFeatureMask *m = VMFeatureMasks_Lookup(masks, name);
   if (m != nullptr) {
      return *m;
   }
   VMFeatureMask d;
   VMFeatureMask_Parse(masks->defaultText, &d);
   return d;
}

}  // namespace

/* ---- Glue tables shared with the host side ---- */

namespace vmfeature {

// The table is a ring, so the walk ends on coming back to the head, and the test sits at the
// bottom because the head itself must be visited once.
void CpuidFieldWalk(const std::function<void(const VMFeatureCpuidField *)> &fn)
{
   const VMFeatureCpuidField *head = VMFeatureCpuidField_Table();
   const VMFeatureCpuidField *f = head;
   do {
      fn(f);
      f = f->next;
   } while (f != head);
}

// A false first argument with index 3 gives "vpmc.genctr.3". Reading masks and turning them into
// requirements both build the name here, so the keys agree.
std::string CounterName(bool fixed, uint32_t index)
{
   char buf[80];
   Str_Snprintf(buf, sizeof buf, fixed ? "vpmc.fixctr.%u" : "vpmc.genctr.%u", index);
   return buf;
}

}  // namespace vmfeature

using vmfeature::CounterName;
using vmfeature::CpuidFieldWalk;

// The initializer must supply as many rows as the array has. A missing one would be zero-filled,
// and its null name would pass the hardware version test in VMFeature_ReadMasks and be appended to
// a string.
const VMFeatureVTBit vmFeatureVTBits[VMFEATURE_NUM_VT_BITS] = {
   {"vt.realmode", 0x48b, 0x8000000000ull, 7, 0},
   {"vt.mbx", 0x48b, 0x40000000000000ull, 14, 0},
   {"misc.cpuidFaulting", 0xce, 0x80000000ull, 9, 0},
   {"vt.advExitInfo", 0x48c, 0x400000ull, 14, 0},
   {"vt.eptad", 0x48c, 0x200000ull, 14, 0},
   {"vt.ple", 0x48b, 0x40000000000ull, 14, 0},
   {"vt.zeroinstlen", 0x485, 0x40000000ull, 17, 0},
   {"misc.rdcl_no", 0x10a, 0x1ull, 9, 0},
   {"misc.ibrs_all", 0x10a, 0x2ull, 9, 0},
   {"misc.rsba_no", 0x10a, 0x4ull, 9, 1},
   {"misc.ssb_no", 0x10a, 0x10ull, 9, 0},
   {"misc.mds_no", 0x10a, 0x20ull, 9, 0},
   {"vt.ignsErrCode", 0x480, 0x100000000000000ull, 20, 0},
   {"vt.eptsss", 0x48c, 0x800000ull, 20, 0},
   {"vt.fss", 0x493, 0x8ull, 99, 0},
   {"misc.rrsba_no", 0x10a, 0x80000ull, 21, 1},
};

namespace {

/* The guest-OS rows; guests NULL means every guest. */
struct GuestReq {
   const char *name;
   uint64_t value;
   // The lowest and highest virtual hardware version for the row, both inclusive.
   uint32_t minHw;
   uint32_t maxHw;
   bool (*guests)(GuestOSType id);
   // Names a boolean setting that must be true for the row to apply; null means the row needs
   // none.
   const char *key;
};

const GuestReq kGuestReqs[] = {
   {"cpuid.lm", 1, 0, 255, GuestOS_Is64Bit, nullptr},
   {"hv.capable", 1, 0, 255, nullptr, "vhv.enable"},
   {"cpuid.sev", 1, 17, 255, nullptr, "sev.enable"},
   {"cpuid.sev_es", 1, 17, 255, nullptr, "sev.enable"},
   {"cpuid.sev_snp", 1, 99, 255, nullptr, "sev.snp"},
   {"cpuid.mpx", 1, 13, 255, nullptr, "cpuid.enableMPX"},
   {"cpuid.xcr0_master_bndregs", 1, 13, 255, nullptr, "cpuid.enableMPX"},
   {"cpuid.xcr0_master_bndcsr", 1, 13, 255, nullptr, "cpuid.enableMPX"},
};

}  // namespace

/* ---- Names ---- */

void VMFeatureNames_Init(VMFeatureNames *names)
{
   // Must run before any set is set up on this table, and the table must outlive those sets, since
   // they and the records they hand out point back to it.
   PStrIntern_Init(&names->names, 128, true, true, false);
   PStrIntern_Init(&names->groups, 128, true, true, false);
   names->spelling = new VMFeatureNamesSpelling();
   // Done before any other group is interned, because FullName and VMFeatureCaps_Init take group
   // id 0 to be the one for names without a star.
   Intern(names, true, "");
   FeatureState_Init();
}

void VMFeatureNames_Destroy(VMFeatureNames *names)
{
   PStrIntern_Destroy(&names->names);
   PStrIntern_Destroy(&names->groups);
   delete names->spelling;
   names->spelling = nullptr;
}

/* ---- Capabilities ---- */

void VMFeatureCaps_Init(VMFeatureCaps *caps, VMFeatureNames *names)
{
   caps->names = names;
   caps->numGroups = 0;
   caps->groups = nullptr;
   // Group 0 exists from the start, even when it is empty. VMFeatureCaps_Intersect relies on that
   // when it walks group 0 without a null check.
   CapGroupAdd(caps, 0);
}

void VMFeatureCaps_Reset(VMFeatureCaps *caps)
{
   // Saved first so that the set is rebuilt on the same names table.
   VMFeatureNames *names = caps->names;
   VMFeatureCaps_Destroy(caps);
   VMFeatureCaps_Init(caps, names);
}

// Frees the groups but not the names table, which is shared. The pointers are cleared, so a second
// call does nothing.
void VMFeatureCaps_Destroy(VMFeatureCaps *caps)
{
   for (uint32_t i = 0; i < caps->numGroups; i++) {
      free(caps->groups[i].entries);
   }
   free(caps->groups);
   caps->groups = nullptr;
   caps->numGroups = 0;
}

// The one path by which named values enter a set. Without replace the larger value wins: setting 3
// and then 2 leaves 3. With replace the last value wins, and a 0 for a small id then simply erases
// it.
static void CapSetIds(VMFeatureCaps *caps, uint32_t gid, uint32_t nid, uint64_t value,
                      bool replace)
{
   VMFeatureCapGroup *g = CapGroupAdd(caps, gid);
   uint64_t old;
   if (CapLookup(g, nid, &old)) {
      if (!replace && old >= value) {
         return;
      }
      // The old value may be a bit and the new one an entry, so it is removed before the new one
      // is stored.
      CapRemove(g, nid);
   }
   CapStore(caps, g, nid, value);
}

void VMFeatureCaps_Set(VMFeatureCaps *caps, const char *name, uint64_t value)
{
   Ids ids = SplitName(caps->names, name, true);
   CapSetIds(caps, ids.group, ids.name, value, false);
}

// A single digit is converted directly and anything else goes through StrUtil_StrToUint64. Text
// that fails to convert leaves the set unchanged.
bool VMFeatureCaps_SetFromString(VMFeatureCaps *caps, const char *name, const char *text)
{
   uint64_t value;
   if (text[0] >= '0' && text[0] <= '9' && text[1] == '\0') {
      value = text[0] - '0';
   } else if (!StrUtil_StrToUint64(&value, text)) {
      return false;
   }
   VMFeatureCaps_Set(caps, name, value);
   return true;
}

void VMFeatureCaps_Replace(VMFeatureCaps *caps, const char *name, uint64_t value)
{
   Ids ids = SplitName(caps->names, name, true);
   CapSetIds(caps, ids.group, ids.name, value, true);
}

// Absence and a value of 0 look the same to the caller: an unknown name, a missing group and an
// unset capability all give 0.
uint64_t VMFeatureCaps_Get(const VMFeatureCaps *caps, const char *name)
{
   Ids ids = SplitName(caps->names, name, false);
   if (ids.group < 0 || ids.name < 0) {
      return 0;
   }
   const VMFeatureCapGroup *g = CapGroup(caps, ids.group);
   uint64_t value = 0;
   if (g == nullptr || !CapLookup(g, ids.name, &value)) {
      return 0;
   }
   return value;
}

// Packs the three so that plain integer comparison orders by family, then model, then stepping.
// Family 6, model 0x55 and stepping 4 give 0x600550004.
uint64_t VMFeatureCaps_GetFMS(const VMFeatureCaps *caps)
{
   return VMFeatureCaps_Get(caps, "cpuid.family") << 32 |
          (VMFeatureCaps_Get(caps, "cpuid.model") & 0xffff) << 16 |
          (VMFeatureCaps_Get(caps, "cpuid.stepping") & 0xffff);
}

// Returns 0 for Intel, 1 for AMD, 2 for Arm and 3 when none of the marks is set.
// VMFeatureCaps_Intersect compares these codes, so two sets without a mark count as the same
// vendor.
uint32_t VMFeatureCaps_GetVendor(const VMFeatureCaps *caps)
{
   if (VMFeatureCaps_Get(caps, "cpuid.intel") != 0) {
      return 0;
   }
   if (VMFeatureCaps_Get(caps, "cpuid.amd") != 0) {
      return 1;
   }
   if (VMFeatureCaps_Get(caps, "Arm64.MIDR_EL1_Implementer") != 0) {
      return 2;
   }
   return 3;
}

bool VMFeatureCaps_IsEmpty(const VMFeatureCaps *caps)
{
   for (uint32_t i = 0; i < caps->numGroups; i++) {
      const VMFeatureCapGroup &g = caps->groups[i];
      // Group 0 always exists, so the number of groups says nothing; the contents of each have to
      // be checked.
      if (g.count != 0) {
         return false;
      }
      for (uint64_t w : g.valueBits) {
         if (w != 0) {
            return false;
         }
      }
   }
   return true;
}

// Compares ids and not texts, so the answer means something only for two sets that share a names
// table. Position by position is enough because groups and entries are sorted.
bool VMFeatureCaps_Equal(const VMFeatureCaps *a, const VMFeatureCaps *b)
{
   if (a->numGroups != b->numGroups) {
      return false;
   }
   for (uint32_t i = 0; i < a->numGroups; i++) {
      const VMFeatureCapGroup &x = a->groups[i], &y = b->groups[i];
      if (x.groupId != y.groupId || x.count != y.count ||
          memcmp(x.valueBits, y.valueBits, sizeof x.valueBits) != 0 ||
          memcmp(x.numBits, y.numBits, sizeof x.numBits) != 0) {
         return false;
      }
      for (uint32_t e = 0; e < x.count; e++) {
         const VMFeatureCap &p = x.entries[e], &q = y.entries[e];
         if (p.nameId != q.nameId || p.value != q.value) {
            return false;
         }
      }
   }
   return true;
}

// The record passed to fn may be a temporary, so its address must not be kept after the call.
int VMFeatureCaps_ForEach(const VMFeatureCaps *caps, VMFeatureCapFn fn, void *data)
{
   for (uint32_t i = 0; i < caps->numGroups; i++) {
      int r = CapGroupWalk(caps, &caps->groups[i],
                           [&](const VMFeatureCap &c) { return fn(&c, data); });
      if (r != 0) {
         return r;
      }
   }
   return 0;
}

void VMFeatureCaps_Log(const VMFeatureCaps *caps, const char *title)
{
   for (uint32_t i = 0; i < caps->numGroups; i++) {
      CapGroupWalk(caps, &caps->groups[i], [&](const VMFeatureCap &c) {
         std::string name = FullName(caps->names, c.groupId, c.nameId);
         char *value = VMFeature_ValueText(c.value);
         Log("%s: %s = %s\n", title, name.c_str(), value);
         free(value);
         return 0;
      });
   }
}

void VMFeatureCaps_LogFound(const VMFeatureCaps *caps)
{
   VMFeatureCaps_Log(caps, "Capability Found");
}

// Compares each group of want with the group of the same id in have, and puts the wanted value,
// not the difference, in missing. Wanting 4 where have holds 2 records 4. Returns true when
// nothing was short. All three sets must share one names table, as ids are carried across.
bool VMFeatureCaps_Missing(const VMFeatureCaps *have, const VMFeatureCaps *want,
                           VMFeatureCaps *missing)
{
   bool none = true;
   for (uint32_t i = 0; i < want->numGroups; i++) {
      const VMFeatureCapGroup *h = CapGroup(have, want->groups[i].groupId);
      CapGroupWalk(want, &want->groups[i], [&](const VMFeatureCap &c) {
         uint64_t v = 0;
         if (h == nullptr || !CapLookup(h, c.nameId, &v)) {
            v = 0;
         }
         if (v < c.value) {
            CapSetIds(missing, c.groupId, c.nameId, c.value, false);
            none = false;
         }
         return 0;
      });
   }
   return none;
}

// Judges a group by its first capability in name id order; the callback returns 1 to end the walk
// there. An absent or empty group is not an SVGA group.
bool VMFeatureCaps_IsSVGAGroup(const VMFeatureCaps *caps, uint32_t groupId)
{
   const VMFeatureCapGroup *g = CapGroup(caps, groupId);
   if (g == nullptr) {
      return false;
   }
   bool svga = false;
   CapGroupWalk(caps, g, [&](const VMFeatureCap &c) {
      svga = StartsWithCase(PStrIntern_GetString(&caps->names->names, c.nameId), "svga.");
      return 1;
   });
   return svga;
}

// Group and name ids are used in dst as they are, so both sets must share a names table. Copied
// values replace those in dst, even larger ones; capabilities that only dst has are kept.
void VMFeatureCaps_CopySVGA(VMFeatureCaps *dst, const VMFeatureCaps *src)
{
   for (uint32_t i = 0; i < src->numGroups; i++) {
      const VMFeatureCapGroup *g = &src->groups[i];
      if (!VMFeatureCaps_IsSVGAGroup(src, g->groupId)) {
         continue;
      }
      CapGroupWalk(src, g, [&](const VMFeatureCap &c) {
         CapSetIds(dst, c.groupId, c.nameId, c.value, true);
         return 0;
      });
   }
}

/* Merges one group of other into base's group gid. */
static void MergeGroup(VMFeatureCaps *base, uint32_t gid, const VMFeatureCaps *other,
                       const VMFeatureCapGroup *og, bool first)
{
   // The first group is copied rather than intersected, as an intersection with a still empty
   // group would stay empty.
   if (first) {
      CapGroupAdd(base, gid);
      CapGroupWalk(other, og, [&](const VMFeatureCap &c) {
         CapSetIds(base, gid, c.nameId, c.value, false);
         return 0;
      });
      return;
   }
   VMFeatureCapGroup *bg = CapGroupAdd(base, gid);
   // The values are copied out first because lowering one erases or inserts in the very group the
   // walk would be reading.
   std::vector<VMFeatureCap> mine;
   CapGroupWalk(base, bg, [&](const VMFeatureCap &c) {
      mine.push_back(c);
      return 0;
   });
   for (const VMFeatureCap &c : mine) {
      uint64_t v = 0;
      if (!CapLookup(og, c.nameId, &v)) {
         v = 0;
      }
      // Lowers to the smaller value, with absent as 0. Base a=3, b=1 against other a=2, c=1 gives
      // a=2, b=0; c is not added, since base never had it.
      if (v < c.value) {
         CapSetIds(base, gid, c.nameId, v, true);
      }
   }
}

// Narrows base to what both sets offer; an empty base takes on the contents of other, so a pool
// can be built by starting empty and passing each host in turn. The two must be different objects,
// because og points into other while groups are being added to base. False means null arguments,
// different names tables or different vendors, and base is then unchanged.
bool VMFeatureCaps_Intersect(VMFeatureCaps *base, const VMFeatureCaps *other,
                             const VMFeatureReqs *svgaReqs)
{
   if (base == nullptr || other == nullptr || base->names != other->names) {
      return false;
   }
   // An empty set leaves base alone instead of reducing it to nothing.
   if (VMFeatureCaps_IsEmpty(other)) {
      return true;
   }
   // Read before any merging, since the merges below make base non-empty.
   bool baseEmpty = VMFeatureCaps_IsEmpty(base);
   if (!baseEmpty && VMFeatureCaps_GetVendor(base) != VMFeatureCaps_GetVendor(other)) {
      return false;
   }
   // SVGA groups and the rest merge into separate groups, so each kind needs its own first-copy
   // flag.
   bool firstSvga = baseEmpty, firstOther = baseEmpty;
   uint32_t svgaGroup = Intern(base->names, true, "svga");
   for (uint32_t i = 0; i < other->numGroups; i++) {
      const VMFeatureCapGroup *og = &other->groups[i];
      if (VMFeatureCaps_IsSVGAGroup(other, og->groupId)) {
         bool met = true;
         // An SVGA group takes part only if it meets every group in svgaReqs. The group ids of the
         // requirements are not compared with its own.
         for (uint32_t r = 0; svgaReqs != nullptr && r < svgaReqs->numGroups && met; r++) {
            met = GroupMet(&svgaReqs->groups[r], og);
         }
         if (met) {
            MergeGroup(base, svgaGroup, other, og, firstSvga);
            firstSvga = false;
         }
         continue;
      }
      // Taken before the merge, which would lower family, model and stepping one by one. For
      // 6/85/4 and 6/79/7 that would give 6/79/4, which is neither; the packed minimum gives
      // 6/79/7.
      uint64_t fmsBase = VMFeatureCaps_GetFMS(base);
      uint64_t fmsOther = VMFeatureCaps_GetFMS(other);
      MergeGroup(base, 0, other, og, firstOther);
      firstOther = false;
      // A base with no recorded family, model and stepping takes those of other, so that 0 does
      // not win the minimum.
      uint64_t fms = fmsBase != 0 ? std::min(fmsBase, fmsOther) : fmsOther;
      VMFeatureCaps_Replace(base, "cpuid.family", (fms >> 32) & 0xffff);
      VMFeatureCaps_Replace(base, "cpuid.model", (fms >> 16) & 0xffff);
      VMFeatureCaps_Replace(base, "cpuid.stepping", fms & 0xffff);
      if (VMFeatureCaps_Get(base, "cpuid.invpcid") != 0 &&
          VMFeatureCaps_Get(base, "cpuid.intel") != 0) {
         VMFeatureCaps_Replace(base, "cpuid.fp_segment_zero", 1);
      }
      for (const char *n : {"cpuid.mpx", "cpuid.xcr0_master_bndcsr", "cpuid.xcr0_master_bndregs"}) {
         VMFeatureCaps_Replace(base, n, 0);
      }
      // Collected first and zeroed afterwards, because zeroing changes the group being walked. A
      // merged set thus offers no counters.
      std::vector<uint32_t> vpmc;
      CapGroupWalk(base, CapGroup(base, 0), [&](const VMFeatureCap &c) {
         if (StartsWithCase(PStrIntern_GetString(&base->names->names, c.nameId), "vpmc.")) {
            vpmc.push_back(c.nameId);
         }
         return 0;
      });
      for (uint32_t nid : vpmc) {
         CapSetIds(base, 0, nid, 0, true);
      }
   }
   return true;
}

// The caller frees the returned text, as with the other functions here that return char *.
char *VMFeatureCap_FullName(const VMFeatureCap *cap)
{
   return Util_SafeStrdup(FullName(cap->names, cap->groupId, cap->nameId).c_str());
}

char *VMFeature_ValueText(uint64_t value)
{
   return Str_SafeAsprintf(nullptr, "%s%lx", NumPrefix(value), (unsigned long)value);
}

// Writes a capability in the form VMFeatureMask_Parse reads: "Val:1" in general and "MinVal:0x20"
// for an SVGA capability of 32.
char *VMFeatureCap_MaskText(const VMFeatureCap *cap)
{
   const char *name = PStrIntern_GetString(&cap->names->names, cap->nameId);
   return Str_SafeAsprintf(nullptr, "%s:%s%lx", StartsWithCase(name, "svga.") ? "MinVal" : "Val",
                           NumPrefix(cap->value), (unsigned long)cap->value);
}

// SVGA names live in a group of their own, so "svga.x" becomes "svga*svga.x", the form SplitName
// takes apart again.
char *VMFeature_ConfigName(const char *name)
{
   if (StartsWithCase(name, "svga.")) {
      return Str_SafeAsprintf(nullptr, "svga*%s", name);
   }
   return Util_SafeStrdup(name);
}

// Writes "Num:Min:" and the value. False means that the capability should give no requirement,
// being one of the identity fields or a counter that is not kept, or that formatting failed. In
// the skipped cases the buffer is not touched.
bool VMFeatureCap_ReqText(const VMFeatureCap *cap, bool keepVpmc, char *buffer, size_t size)
{
   static const char *const kIdentity[] = {"family", "model", "stepping", "numlevels",
                                           "num_ext_levels", "fp_segment_zero"};
   const char *name = PStrIntern_GetString(&cap->names->names, cap->nameId);
   if (StartsWithCase(name, "cpuid.")) {
      for (const char *id : kIdentity) {
         // Steps over the six characters of "cpuid.".
         if (strcasecmp(name + 6, id) == 0) {
            return false;
         }
      }
   }
   if (!keepVpmc && StartsWithCase(name, "vpmc.")) {
      return false;
   }
   int n = Str_Snprintf(buffer, size, "%s:%s:%s%lx", kTypeNames[VMFEATURE_TYPE_NUM],
                        kOpNames[VMFEATURE_OP_MIN], NumPrefix(cap->value),
                        (unsigned long)cap->value);
   return n >= 0;
}

/* ---- Requirements ---- */

void VMFeatureReqs_Init(VMFeatureReqs *reqs, VMFeatureNames *names)
{
   // Unlike a capability set, no group is created up front; groups appear with the first
   // requirement in them.
   reqs->names = names;
   reqs->numGroups = 0;
   reqs->groups = nullptr;
}

void VMFeatureReqs_Destroy(VMFeatureReqs *reqs)
{
   for (uint32_t i = 0; i < reqs->numGroups; i++) {
      free(reqs->groups[i].entries);
   }
   free(reqs->groups);
   reqs->groups = nullptr;
   reqs->numGroups = 0;
}

void VMFeatureReqs_Add(VMFeatureReqs *reqs, const char *name, uint8_t type, uint8_t op,
                       uint64_t value)
{
   Ids ids = SplitName(reqs->names, name, true);
   ReqAddIds(reqs, ids.group, ids.name, type, op, value);
}

// The type may be left out and is then Num, but the operation is needed: "Min:2" and "Num:Min:2"
// mean the same, while "2" alone fails. Failing text is not dropped: a bad requirement is recorded
// for the name and false is returned.
bool VMFeatureReqs_AddFromString(VMFeatureReqs *reqs, const char *name, const char *text)
{
   // Interned before the text is parsed because the failure paths need the ids as well.
   Ids ids = SplitName(reqs->names, name, true);
   uint8_t type = VMFEATURE_TYPE_NUM;
   if (strncasecmp(text, "Bool:", 5) == 0) {
      type = VMFEATURE_TYPE_BOOL;
      text += 5;
   } else if (strncasecmp(text, "Num:", 4) == 0) {
      text += 4;
   }
   uint8_t op;
   if (strncasecmp(text, "Match:", 6) == 0) {
      op = VMFEATURE_OP_MATCH;
      text += 6;
   } else if (strncasecmp(text, "Min:", 4) == 0) {
      op = VMFEATURE_OP_MIN;
      text += 4;
   } else {
      RecordBad(reqs, ids.group, ids.name, type, VMFEATURE_OP_MATCH, 0);
      return false;
   }
   uint64_t value;
   if (text[0] >= '0' && text[0] <= '9' && text[1] == '\0') {
      value = text[0] - '0';
   } else if (!StrUtil_StrToUint64(&value, text)) {
      RecordBad(reqs, ids.group, ids.name, type, op, 0);
      return false;
   }
   ReqAddIds(reqs, ids.group, ids.name, type, op, value);
   return true;
}

void VMFeatureReqs_Remove(VMFeatureReqs *reqs, const char *name)
{
   Ids ids = SplitName(reqs->names, name, false);
   if (ids.group < 0 || ids.name < 0) {
      return;
   }
   VMFeatureReqGroup *g = ReqGroup(reqs, ids.group);
   if (g != nullptr) {
      // The group stays in the set even when this was its last requirement.
      ReqErase(g, ids.name);
   }
}

bool VMFeatureReqs_Get(const VMFeatureReqs *reqs, const char *name, VMFeatureReq *out)
{
   Ids ids = SplitName(reqs->names, name, false);
   if (ids.group < 0 || ids.name < 0) {
      return false;
   }
   const VMFeatureReqGroup *g = ReqGroup(reqs, ids.group);
   if (g == nullptr || !ReqLookup(g, ids.name, out)) {
      return false;
   }
   // ReqLookup leaves this unset for a requirement held in bits, and the text functions need it.
   out->names = reqs->names;
   return true;
}

bool VMFeatureReqs_IsEmpty(const VMFeatureReqs *reqs)
{
   return VMFeatureReqs_Count(reqs) == 0;
}

// Compares ids, so both sets must share a names table. Groups that have become empty still count,
// as the number of groups is compared first.
bool VMFeatureReqs_Equal(const VMFeatureReqs *a, const VMFeatureReqs *b)
{
   if (a->numGroups != b->numGroups) {
      return false;
   }
   for (uint32_t i = 0; i < a->numGroups; i++) {
      const VMFeatureReqGroup &x = a->groups[i], &y = b->groups[i];
      if (x.groupId != y.groupId || x.count != y.count ||
          memcmp(x.valueBits, y.valueBits, sizeof x.valueBits) != 0 ||
          memcmp(x.minBits, y.minBits, sizeof x.minBits) != 0 ||
          memcmp(x.matchBits, y.matchBits, sizeof x.matchBits) != 0 ||
          memcmp(x.numBits, y.numBits, sizeof x.numBits) != 0) {
         return false;
      }
      for (uint32_t e = 0; e < x.count; e++) {
         const VMFeatureReq &p = x.entries[e], &q = y.entries[e];
         if (p.nameId != q.nameId || p.type != q.type || p.op != q.op || p.value != q.value) {
            return false;
         }
      }
   }
   return true;
}

uint32_t VMFeatureReqs_Count(const VMFeatureReqs *reqs)
{
   uint32_t n = 0;
   for (uint32_t i = 0; i < reqs->numGroups; i++) {
      n += GroupCount(&reqs->groups[i]);
   }
   return n;
}

// Holds if each demand in weak has one in strong for the same group and name that is at least as
// strict. An empty weak is implied by anything. The const_cast only gets the pointer through the
// void * argument; the callback reads it as const again.
bool VMFeatureReqs_Implies(const VMFeatureReqs *strong, const VMFeatureReqs *weak)
{
   return VMFeatureReqs_ForEach(weak, [](const VMFeatureReq *w, void *data) {
      const VMFeatureReqs *s = static_cast<const VMFeatureReqs *>(data);
      const VMFeatureReqGroup *g = ReqGroup(s, w->groupId);
      VMFeatureReq r;
      if (g == nullptr || !ReqLookup(g, w->nameId, &r)) {
         return 1;
      }
      return AtLeastAsStrict(r, *w) ? 0 : 1;
   }, const_cast<VMFeatureReqs *>(strong)) == 0;
}

// One capability group has to meet a requirement group on its own; if group A meets one half and
// group B the other, the answer is no. Group ids are not matched, so any group may serve, and
// different requirement groups may be met by different ones.
bool VMFeatureReqs_Satisfied(const VMFeatureReqs *reqs, const VMFeatureCaps *caps)
{
   for (uint32_t r = 0; r < reqs->numGroups; r++) {
      bool met = false;
      for (uint32_t c = 0; c < caps->numGroups && !met; c++) {
         met = GroupMet(&reqs->groups[r], &caps->groups[c]);
      }
      if (!met) {
         return false;
      }
   }
   return true;
}

// For each requirement group this takes the capability group that comes closest and adds what
// fails there to out. The first group with the lowest count wins a tie. out must be a different
// set from reqs, since it grows while the groups of reqs are being read.
void VMFeatureReqs_Missing(const VMFeatureReqs *reqs, const VMFeatureCaps *caps,
                           VMFeatureReqs *out)
{
   for (uint32_t r = 0; r < reqs->numGroups; r++) {
      const VMFeatureReqGroup *rg = &reqs->groups[r];
      uint32_t best = UINT32_MAX, bestAt = 0;
      for (uint32_t c = 0; c < caps->numGroups; c++) {
         VMFeatureReqGroup part;
         uint32_t n = FailingCount(rg, &caps->groups[c], &part);
         if (n < best) {
            best = n;
            bestAt = c;
         }
         if (n == 0) {
            break;
         }
      }
      // Nothing is added when some group meets all the requirements, or when there was no
      // capability group to compare with.
      if (best == 0 || best == UINT32_MAX) {
         continue;
      }
      const VMFeatureCapGroup *cg = &caps->groups[bestAt];
      VMFeatureReqGroup part;
      FailingPart(rg, cg, &part);
      // A one-group set around the local part lets ReqGroupWalk unpack the failing bits. It must
      // not be passed to VMFeatureReqs_Destroy, as part is on the stack.
      VMFeatureReqs tmp{reqs->names, 1, &part};
      ReqGroupWalk(&tmp, &part, [&](const VMFeatureReq &q) {
         ReqAddIds(out, rg->groupId, q.nameId, q.type, q.op, q.value);
         return 0;
      });
      // The part carries no entries, so failing ones are found again here against the same
      // capability group.
      for (uint32_t i = 0; i < rg->count; i++) {
         const VMFeatureReq &q = rg->entries[i];
         if (!EntryMet(q, cg)) {
            ReqAddIds(out, rg->groupId, q.nameId, q.type, q.op, q.value);
         }
      }
   }
}

// Adds the message for a requirement the caller has already found unmet; it does not test that
// itself. A Bool gets the present or absent wording, a number also shows the value found, which is
// 0 if absent.
void VMFeatureReqs_Explain(const VMFeatureCaps *caps, const VMFeatureReq *req)
{
   std::string name = FullName(req->names, req->groupId, req->nameId);
   if (req->type == VMFEATURE_TYPE_BOOL) {
      if (req->value == 0) {
         Msg_Append(MSGID(featurecompat.requirement.bool.mustBeFalse)
                    "Feature '%s' was present, but must be absent.", name.c_str());
      } else {
         Msg_Append(MSGID(featurecompat.requirement.bool.mustBeTrue)
                    "Feature '%s' was absent, but must be present.", name.c_str());
      }
      return;
   }
   unsigned long have = VMFeatureCaps_Get(caps, name.c_str());
   if (req->op == VMFEATURE_OP_MIN) {
      Msg_Append(MSGID(featurecompat.requirement.number.minimumNotMet)
                 "Feature '%s' was %#lx, but must be at least %#lx.", name.c_str(), have,
                 (unsigned long)req->value);
   } else {
      Msg_Append(MSGID(featurecompat.requirement.number.mismatch)
                 "Feature '%s' was %#lx, but must be %#lx.", name.c_str(), have,
                 (unsigned long)req->value);
   }
}

int VMFeatureReqs_ForEach(const VMFeatureReqs *reqs, VMFeatureReqFn fn, void *data)
{
   // Groups are visited in id order, and the first nonzero result ends the walk across all of
   // them.
   for (uint32_t i = 0; i < reqs->numGroups; i++) {
      int r = ReqGroupWalk(reqs, &reqs->groups[i],
                           [&](const VMFeatureReq &q) { return fn(&q, data); });
      if (r != 0) {
         return r;
      }
   }
   return 0;
}

void VMFeatureReqs_Log(const VMFeatureReqs *reqs)
{
   VMFeatureReqs_ForEach(reqs, [](const VMFeatureReq *q, void *) {
      char *name = VMFeatureReq_FullName(q);
      char *text = VMFeatureReq_Text(q);
      Log("%s: %s - %s\n", "VM Features Required", name, text);
      free(name);
      free(text);
      return 0;
   }, nullptr);
}

char *VMFeatureReq_FullName(const VMFeatureReq *req)
{
   return Util_SafeStrdup(FullName(req->names, req->groupId, req->nameId).c_str());
}

char *VMFeatureReq_Text(const VMFeatureReq *req)
{
   // The masking keeps a stray type or operation inside the two-element name tables.
   return Str_SafeAsprintf(nullptr, "%s:%s:%s%lx", kTypeNames[req->type & 1],
                           kOpNames[req->op & 1], NumPrefix(req->value),
                           (unsigned long)req->value);
}

/* ---- Masks ---- */

VMFeatureMasks *VMFeatureMasks_New(void)
{
   // Allocated with malloc, so VMFeatureMasks_Free releases it with free.
   VMFeatureMasks *m = static_cast<VMFeatureMasks *>(Util_SafeMalloc(sizeof *m));
   m->table = HashTable_Alloc(256, HASHTABLE_KEY_CASELESS | HASHTABLE_COPY_KEY, free);
   // The neutral default: raising a value to at least 0 changes nothing.
   m->defaultText = Util_SafeStrdup("Min:0");
   return m;
}

void VMFeatureMasks_Free(VMFeatureMasks *masks)
{
   if (masks == nullptr) {
      return;
   }
   HashTable_Free(masks->table);
   free(masks->defaultText);
   free(masks);
}

uint32_t VMFeatureMasks_Count(const VMFeatureMasks *masks)
{
   return static_cast<uint32_t>(HashTable_GetNumElements(masks->table));
}

// Finds only masks set for the name itself; the default is not considered. The table owns the
// result, so it should not be kept once the mask is set again or the table is freed.
const VMFeatureMask *VMFeatureMasks_Lookup(const VMFeatureMasks *masks, const char *name)
{
   void *value = nullptr;
   if (!HashTable_Lookup(masks->table, name, &value)) {
      return nullptr;
   }
   return static_cast<const VMFeatureMask *>(value);
}

void VMFeatureMasks_Set(VMFeatureMasks *masks, const char *name, uint32_t op, uint64_t value)
{
   VMFeatureMask *m = static_cast<VMFeatureMask *>(Util_SafeMalloc(sizeof *m));
   m->op = op;
   m->value = value;
   // The table takes over m and later releases it with the free function it was given.
   HashTable_ReplaceOrInsert(masks->table, name, m);
}

// On failure out holds the invalid operation with value 0, so it can be used without checking the
// result, as MaskOf does. "Max:5" gives operation 1 and value 5, and names match in any case.
bool VMFeatureMask_Parse(const char *text, VMFeatureMask *out)
{
   out->op = VMFEATURE_MASK_INVALID;
   out->value = 0;
   if (text == nullptr) {
      return false;
   }
   for (uint32_t op = 0; op < 4; op++) {
      size_t len = strlen(kMaskOpNames[op]);
      if (strncasecmp(text, kMaskOpNames[op], len) != 0) {
         continue;
      }
      uint64_t value;
      // The separator is not checked, but there must be one before the number.
      if (text[len] == '\0' || !StrUtil_StrToUint64(&value, text + len + 1)) {
         return false;
      }
      out->op = op;
      out->value = value;
      return true;
   }
   return false;
}

char *VMFeatureMask_Text(const VMFeatureMask *mask)
{
   const char *op = mask->op < 4 ? kMaskOpNames[mask->op] : "Invalid";
   return Str_SafeAsprintf(nullptr, "%s:%s%lx", op, NumPrefix(mask->value),
                           (unsigned long)mask->value);
}

bool VMFeatureMasks_SetFromString(VMFeatureMasks *masks, const char *name, const char *text)
{
   VMFeatureMask m;
   if (!VMFeatureMask_Parse(text, &m)) {
      return false;
   }
   VMFeatureMasks_Set(masks, name, m.op, m.value);
   return true;
}

const char *VMFeatureMasks_GetDefault(const VMFeatureMasks *masks)
{
   return masks->defaultText;
}

// The old text is freed before the new one is copied, so text must not be the pointer that
// VMFeatureMasks_GetDefault returned for these masks.
void VMFeatureMasks_SetDefault(VMFeatureMasks *masks, const char *text)
{
   free(masks->defaultText);
   masks->defaultText = Util_SafeStrdup(text);
}

// Masks in src win over those in dst, and the default is taken from src even if it is the neutral
// one. The two must be different objects.
void VMFeatureMasks_Merge(VMFeatureMasks *dst, const VMFeatureMasks *src)
{
   VMFeatureMasks_ForEach(src, [](const char *name, const VMFeatureMask *m, void *d) {
      VMFeatureMasks_Set(static_cast<VMFeatureMasks *>(d), name, m->op, m->value);
      return 0;
   }, dst);
   VMFeatureMasks_SetDefault(dst, src->defaultText);
}

namespace {

// Carries the typed callback and its argument through the single data pointer of
// HashTable_ForEach.
struct MaskWalk {
   VMFeatureMaskFn fn;
   void *data;
};

}  // namespace

int VMFeatureMasks_ForEach(const VMFeatureMasks *masks, VMFeatureMaskFn fn, void *data)
{
   MaskWalk w{fn, data};
   return HashTable_ForEach(masks->table, [](const void *key, void *value, void *d) {
      MaskWalk *mw = static_cast<MaskWalk *>(d);
      return mw->fn(static_cast<const char *>(key), static_cast<const VMFeatureMask *>(value),
                    mw->data);
   }, &w);
}

void VMFeatureMasks_Log(const VMFeatureMasks *masks)
{
   VMFeatureMasks_ForEach(masks, [](const char *name, const VMFeatureMask *m, void *) {
      char *text = VMFeatureMask_Text(m);
      Log("Masking Feature: %s - %s\n", name, text);
      free(text);
      return 0;
   }, nullptr);
   // The neutral default changes no value, so it is not worth a line.
   if (strcasecmp(masks->defaultText, "Min:0") != 0) {
      Log("Masking Unknown Feature: %s\n", masks->defaultText);
   }
}

// Gives the value a guest is to see. For a value of 5, "Max:3" and "MinVal:3" give 3, "Min:8"
// gives 8, and "Val:8" gives 8 even though that is more than was there. A name with no mask
// follows the default.
uint64_t VMFeatureMasks_Apply(const char *name, uint64_t value, const VMFeatureMasks *masks)
{
   VMFeatureMask m = MaskOf(masks, name);
   switch (m.op) {
   case VMFEATURE_MASK_VAL:
      return m.value;
   case VMFEATURE_MASK_MAX:
   case VMFEATURE_MASK_MINVAL:
      return std::min(value, m.value);
   default:
      return std::max(value, m.value);
   }
}

// Like VMFeatureMasks_Apply, but the result never exceeds the input: for a value of 5, "Val:8" and
// "Min:8" both leave 5.
uint64_t VMFeatureMasks_Limit(const char *name, uint64_t value, const VMFeatureMasks *masks)
{
   VMFeatureMask m = MaskOf(masks, name);
   switch (m.op) {
   case VMFEATURE_MASK_VAL:
   case VMFEATURE_MASK_MAX:
   case VMFEATURE_MASK_MINVAL:
      return std::min(value, m.value);
   default:
      return value;
   }
}

// Looks for masks set by name; a default that would also affect SVGA capabilities does not count.
bool SVGAFeature_HasMasks(const VMFeatureMasks *masks)
{
   for (uint32_t i = 0; i < SVGA_FEATURE_COUNT; i++) {
      if (VMFeatureMasks_Lookup(masks, SVGAFeature_Name(i)) != nullptr) {
         return true;
      }
   }
   return false;
}

/* ---- Masks in a configuration ---- */

static void ReadMask(ConfigOps *cfg, const char *prefix, const char *name, VMFeatureMasks *masks)
{
   // For prefix "vm." and name "cpuid.lm" the key is "featMask.vm.cpuid.lm".
   std::string key = std::string("featMask.") + prefix + name;
   char *text = cfg->GetString(cfg, nullptr, key.c_str());
   if (text != nullptr) {
      // Text that does not parse adds no mask, so the default applies to the name.
      VMFeatureMasks_SetFromString(masks, name, text);
      free(text);
   }
}

// Looks up a key for each name it knows instead of listing the configuration, so masks for other
// names are not picked up. Names that need a newer hardware version than the one given are
// skipped. The caller releases the result with VMFeatureMasks_Free.
VMFeatureMasks *VMFeature_ReadMasks(ConfigOps *cfg, const char *prefix, uint32_t hwVersion)
{
   VMFeatureMasks *masks = VMFeatureMasks_New();
   CpuidFieldWalk([&](const VMFeatureCpuidField *f) {
      if (f->minHwVersion <= hwVersion) {
         ReadMask(cfg, prefix, f->name, masks);
      }
   });
   ReadMask(cfg, prefix, "hv.capable", masks);
   for (const VMFeatureVTBit &row : vmFeatureVTBits) {
      if (row.minHwVersion <= hwVersion) {
         ReadMask(cfg, prefix, row.name, masks);
      }
   }
   for (int fixed = 0; fixed < 2; fixed++) {
      for (uint32_t i = 0; i < VMFEATURE_MAX_COUNTERS; i++) {
         ReadMask(cfg, prefix, CounterName(fixed, i).c_str(), masks);
      }
   }
   if (strcmp(prefix, "evc.") == 0 || cfg->GetBool(cfg, false, "mks.enable3d")) {
      for (uint32_t i = 0; i < SVGA_FEATURE_COUNT; i++) {
         if (SVGAFeature_MinHwVersion(i) <= hwVersion) {
            ReadMask(cfg, prefix, SVGAFeature_Name(i), masks);
         }
      }
   }
   std::string complete = std::string("featureCompat.") + prefix + "completeMasks";
   // With complete masks a name that has no mask is held to 0; otherwise it passes through
   // unchanged.
   VMFeatureMasks_SetDefault(masks, cfg->GetBool(cfg, false, complete.c_str()) ? "Max:0" : "Min:0");
   return masks;
}

// Writes or, when text is null, removes one mask in the configuration. Everything is checked
// before anything is written, so a false result leaves the configuration as it was.
bool VMFeature_SetMask(ConfigOps *cfg, const char *prefix, const char *name, const char *text,
                       MsgList **msgs)
{
   if (strcasecmp(prefix, "vm.") != 0) {
      Log("Refusing to set mask with prefix '%s'\n", prefix);
      return false;
   }
   // The name becomes part of a key, so it is checked first, and an offending one is shown in
   // escaped form.
   if (!Unicode_IsBufferValid(name, -1, STRING_ENCODING_US_ASCII)) {
      char *escaped = Unicode_EscapeBuffer(name, -1, STRING_ENCODING_US_ASCII);
      MsgList_Append(msgs, MSGID(featureCompat.notAscii)
                     "The virtual machine feature name '%s' is not ascii.\n",
                     escaped != nullptr ? escaped : "");
      free(escaped);
      return false;
   }
   // The prefix is spelled out because the test above ignores case; "VM." must lead to the same
   // key that "vm." does.
   std::string key = std::string("featMask.vm.") + name;
   if (text != nullptr) {
      VMFeatureMask m;
      // Parsed only to test it; the text itself is what gets stored.
      if (!VMFeatureMask_Parse(text, &m)) {
         MsgList_Append(msgs, MSGID(featureCompat.parseError)
                        "Could not parse the virtual machine feature mask '%s' = '%s'.\n", name,
                        text);
         return false;
      }
      cfg->SetString(cfg, text, key.c_str());
      return true;
   }
   if (cfg->IsUnset(cfg, key.c_str())) {
      MsgList_Append(msgs, MSGID(featureCompat.notfound)
                     "The virtual machine feature mask '%s' was not found.\n", name);
      return false;
   }
   cfg->Unset(cfg, key.c_str());
   return true;
}

/* ---- Requirements from masks and guests ---- */

static void MaskToReq(const VMFeatureMasks *masks, const char *name, const char *reqName,
                      VMFeatureReqs *reqs)
{
   const VMFeatureMask *m = VMFeatureMasks_Lookup(masks, name);
   if (m == nullptr || m->op == VMFEATURE_MASK_MAX || m->op >= VMFEATURE_MASK_INVALID) {
      return;
   }
   VMFeatureReqs_Add(reqs, reqName, VMFEATURE_TYPE_NUM,
                     m->op == VMFEATURE_MASK_VAL ? VMFEATURE_OP_MATCH : VMFEATURE_OP_MIN, m->value);
}

void VMFeature_MasksToReqs(const VMFeatureMasks *masks, VMFeatureReqs *reqs)
{
   CpuidFieldWalk([&](const VMFeatureCpuidField *f) {
      // Excluded fields can be masked but never turn into a requirement.
      if (!f->excluded) {
         MaskToReq(masks, f->name, f->name, reqs);
      }
   });
   MaskToReq(masks, "hv.capable", "hv.capable", reqs);
   for (const VMFeatureVTBit &row : vmFeatureVTBits) {
      MaskToReq(masks, row.name, row.name, reqs);
   }
   for (int fixed = 0; fixed < 2; fixed++) {
      for (uint32_t i = 0; i < VMFEATURE_MAX_COUNTERS; i++) {
         std::string n = CounterName(fixed, i);
         MaskToReq(masks, n.c_str(), n.c_str(), reqs);
      }
   }
   // With no rows at all, no lookup below could find anything.
   if (VMFeatureMasks_Count(masks) == 0) {
      return;
   }
   for (uint32_t i = 0; i < SVGA_FEATURE_COUNT; i++) {
      // The mask is stored under the plain name, but the requirement goes into the "svga" group.
      std::string n = std::string("svga*") + SVGAFeature_Name(i);
      MaskToReq(masks, SVGAFeature_Name(i), n.c_str(), reqs);
   }
}

// Adds what the guest needs by itself and then what the masks ask for. The order does not lose
// strictness, as both go through the same merge: "Val:1" turns a Min 1 for cpuid.lm into Match 1.
void VMFeature_AddGuestReqs(ConfigOps *cfg, VMFeatureReqs *reqs, uint32_t hwVersion,
                            GuestOSType guestId, const VMFeatureMasks *masks)
{
   for (const GuestReq &row : kGuestReqs) {
      if ((row.guests != nullptr && !row.guests(guestId)) || hwVersion < row.minHw ||
          hwVersion > row.maxHw ||
          (row.key != nullptr && !cfg->GetBool(cfg, false, row.key))) {
         continue;
      }
      VMFeatureMask m = MaskOf(masks, row.name);
      // A mask that holds the value below what is needed can never be met by a host. cpuid.lm
      // needs 1, so under the default "Max:0" a bad requirement is recorded instead. Min is exempt
      // because it only raises values.
      if (m.op != VMFEATURE_MASK_MIN && row.value > m.value) {
         Ids ids = SplitName(reqs->names, row.name, true);
         RecordBad(reqs, ids.group, ids.name, VMFEATURE_TYPE_NUM, VMFEATURE_OP_MIN, row.value);
         continue;
      }
      VMFeatureReqs_Add(reqs, row.name, VMFEATURE_TYPE_NUM, VMFEATURE_OP_MIN, row.value);
   }
   VMFeature_MasksToReqs(masks, reqs);
}
