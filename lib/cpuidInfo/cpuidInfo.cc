/*
 * CPUID records: slot map, lookup and update, iteration and the flat form.
 * The slot map is sorted by leaf; a leaf's sub-leaf count of 0 means the
 * sub-leaf does not select anything for it.
 */
#include "cpuidInfo/cpuidInfo.h"

#include <stdlib.h>
#include <string.h>

#include <array>

#include "log/log.h"
#include "core/panic.h"
#include "core/safeAlloc.h"

namespace {

// One row of the slot map. A non-zero count reserves that many consecutive slots, one per sub-leaf
// from 0.
struct KnownLeaf {
   uint32_t leaf;
   uint32_t count;   /* 0: one slot whatever the sub-leaf */
   const char *shortName;
};

// Row order decides slot order, so ascending leaves here also give the iterator fixed entries in
// ascending order. A new row or a changed count shifts every later slot and must be matched by the
// two size constants in the header.
constexpr KnownLeaf kKnown[CPUIDINFO_NUM_KNOWN_LEAVES] = {
   {0x0, 0, "0"},         {0x1, 0, "1"},         {0x2, 0, "2"},
   {0x4, 7, "4"},         {0x5, 0, "5"},         {0x6, 0, "6"},
   {0x7, 3, "7"},         {0x9, 0, "9"},         {0xa, 0, "A"},
   {0xb, 3, "B"},         {0xd, 19, "D"},        {0xf, 2, "F"},
   {0x10, 4, "10"},       {0x12, 4, "12"},       {0x14, 2, "14"},
   {0x15, 0, "15"},       {0x16, 0, "16"},       {0x17, 4, "17"},
   {0x18, 8, "18"},       {0x19, 0, "19"},       {0x1a, 0, "1A"},
   {0x1b, 2, "1B"},       {0x1c, 0, "1C"},       {0x1d, 2, "1D"},
   {0x1e, 1, "1E"},       {0x1f, 6, "1F"},       {0x20, 1, "20"},
   {0x21, 1, "21"},       {0x23, 4, "23"},
   {0x40000000, 0, "400"}, {0x40000001, 0, "401"}, {0x40000002, 0, "402"},
   {0x40000003, 0, "403"}, {0x40000004, 0, "404"}, {0x40000005, 0, "405"},
   {0x40000006, 0, "406"}, {0x40000010, 0, "410"},
   {0x80000000, 0, "80"}, {0x80000001, 0, "81"}, {0x80000002, 0, "82"},
   {0x80000003, 0, "83"}, {0x80000004, 0, "84"}, {0x80000005, 0, "85"},
   {0x80000006, 0, "86"}, {0x80000007, 0, "87"}, {0x80000008, 0, "88"},
   {0x8000000a, 0, "8A"},
   {0x80000019, 0, "819"}, {0x8000001a, 0, "81A"}, {0x8000001b, 0, "81B"},
   {0x8000001c, 0, "81C"}, {0x8000001d, 5, "81D"}, {0x8000001e, 0, "81E"},
   {0x8000001f, 0, "81F"}, {0x80000020, 4, "820"}, {0x80000021, 0, "821"},
   {0x80000022, 0, "822"}, {0x80000023, 0, "823"}, {0x80000026, 4, "826"},
};

// Running sum of slots per row. Leaves 0, 1 and 2 take slots 0 to 2, leaf 4 takes 3 to 9, and leaf
// 5 starts at 10. The additional last element is the end of the last row, so row + 1 can be read
// for any row.
constexpr std::array<uint32_t, CPUIDINFO_NUM_KNOWN_LEAVES + 1> FirstSlots()
{
   std::array<uint32_t, CPUIDINFO_NUM_KNOWN_LEAVES + 1> first{};
   for (size_t i = 0; i < CPUIDINFO_NUM_KNOWN_LEAVES; i++) {
      first[i + 1] = first[i] + (kKnown[i].count == 0 ? 1 : kKnown[i].count);
   }
   return first;
}

constexpr auto kFirstSlot = FirstSlots();
static_assert(kFirstSlot[CPUIDINFO_NUM_KNOWN_LEAVES] == CPUIDINFO_NUM_SLOTS,
              "the slot map fills every fixed slot");

// Equal neighbours fail too, so a duplicate leaf is rejected at compile time.
constexpr bool SortedMap()
{
   for (size_t i = 1; i < CPUIDINFO_NUM_KNOWN_LEAVES; i++) {
      if (kKnown[i - 1].leaf >= kKnown[i].leaf) {
         return false;
      }
   }
   return true;
}
static_assert(SortedMap(), "the slot map is searched by halving");

int FindRow(uint32_t leaf)
{
   int lo = 0;
   int hi = CPUIDINFO_NUM_KNOWN_LEAVES - 1;
   while (lo <= hi) {
      int mid = (lo + hi) / 2;
      if (kKnown[mid].leaf == leaf) {
         return mid;
      }
      if (kKnown[mid].leaf < leaf) {
         lo = mid + 1;
      } else {
         hi = mid - 1;
      }
   }
   return -1;
}

// Leaves outside the map count as not indexed, the same as known leaves with a count of 0.
bool IsSubleafIndexed(uint32_t leaf)
{
   int row = FindRow(leaf);
   return row >= 0 && kKnown[row].count != 0;
}

// Returns -1 both for an unknown leaf and for a sub-leaf past the reserved count; callers then
// turn to the extra list. Leaf 4 sub-leaf 2 gives 3 + 2 = slot 5, while leaf 7 sub-leaf 3 gives -1
// because that row has three slots.
int SlotOf(uint32_t leaf, uint32_t subleaf)
{
   int row = FindRow(leaf);
   if (row < 0) {
      return -1;
   }
   if (kKnown[row].count == 0) {
      return (int)kFirstSlot[row];
   }
   return subleaf < kKnown[row].count ? (int)(kFirstSlot[row] + subleaf) : -1;
}

// The leaf number itself marks presence: leaf 1 with four zero registers is present, but leaf 0
// sub-leaf 0 with zero registers reads as absent.
bool IsPresent(const CpuidLeafEntry &e)
{
   return (e.leaf | e.subleaf | e.regs[0] | e.regs[1] | e.regs[2] | e.regs[3]) != 0;
}

bool Less(const CpuidLeafEntry &a, const CpuidLeafEntry &b)
{
   return a.leaf != b.leaf ? a.leaf < b.leaf : a.subleaf < b.subleaf;
}

bool IsFlat(const CpuidInfo *rec)
{
   return rec->extra == CPUIDINFO_EXTRA_FLAT;
}

// Every reader of the list goes through here, because in a flat record the extra field holds a
// marker and not an address that can be dereferenced.
CpuidExtraList *Extra(const CpuidInfo *rec)
{
   if (IsFlat(rec)) {
      return reinterpret_cast<CpuidExtraList *>(
         reinterpret_cast<char *>(const_cast<CpuidInfo *>(rec)) + sizeof(CpuidInfo));
   }
   return rec->extra;
}

// The sub-leaf is compared only for indexed leaves. An unknown leaf therefore matches on its leaf
// number alone, whatever sub-leaf was asked for, and has at most one entry when added through
// CpuidInfo_Set.
int FindExtra(const CpuidInfo *rec, uint32_t leaf, uint32_t subleaf)
{
   const CpuidExtraList *list = Extra(rec);
   if (list == nullptr) {
      return -1;
   }
   bool bySubleaf = IsSubleafIndexed(leaf);
   for (uint32_t i = 0; i < list->count; i++) {
      const CpuidLeafEntry &e = list->entries[i];
      if (e.leaf == leaf && (!bySubleaf || e.subleaf == subleaf)) {
         return (int)i;
      }
   }
   return -1;
}

// Zeroed memory leaves count at 0; a caller that copies entries in must set it.
CpuidExtraList *NewList(uint32_t capacity)
{
   auto *list = static_cast<CpuidExtraList *>(
      Util_SafeCalloc(1, sizeof(CpuidExtraList) + capacity * sizeof(CpuidLeafEntry)));
   list->capacity = capacity;
   return list;
}

// Slot 0 belongs to leaf 0, whose registers hold the vendor bytes. Must run after that slot is
// filled.
void UpdateVendor(CpuidInfo *rec)
{
   const CpuidLeafEntry &e = rec->fixed[kFirstSlot[0]];
   rec->vendor = CpuidInfo_VendorOf(e.regs[CPUID_REG_EBX], e.regs[CPUID_REG_ECX],
                                    e.regs[CPUID_REG_EDX]);
}

void Fill(CpuidLeafEntry *e, uint32_t leaf, uint32_t subleaf, uint64_t eaxEbx,
          uint64_t ecxEdx)
{
   e->leaf = leaf;
   e->subleaf = subleaf;
   e->regs[CPUID_REG_EAX] = (uint32_t)eaxEbx;
   e->regs[CPUID_REG_EBX] = (uint32_t)(eaxEbx >> 32);
   e->regs[CPUID_REG_ECX] = (uint32_t)ecxEdx;
   e->regs[CPUID_REG_EDX] = (uint32_t)(ecxEdx >> 32);
}

}  // namespace

extern "C" {

CpuidVendor CpuidInfo_VendorOf(uint32_t ebx, uint32_t ecx, uint32_t edx)
{
   static const struct {
      const char *id;
      CpuidVendor code;
   } kVendors[] = {
      {"GenuineIntel", CPUID_VENDOR_INTEL}, {"AuthenticAMD", CPUID_VENDOR_AMD},
      {"CyrixInstead", CPUID_VENDOR_CYRIX}, {"CentaurHauls", CPUID_VENDOR_VIA},
      {"HygonGenuine", CPUID_VENDOR_HYGON},
   };
   // Exactly 12 characters with no terminator, hence memcmp over the array size and not a string
   // compare. The bytes are laid out in EBX, EDX, ECX order, which differs from the parameter
   // order.
   char id[12];
   memcpy(id, &ebx, 4);
   memcpy(id + 4, &edx, 4);
   memcpy(id + 8, &ecx, 4);
   for (const auto &v : kVendors) {
      if (memcmp(id, v.id, sizeof id) == 0) {
         return v.code;
      }
   }
   return CPUID_VENDOR_UNKNOWN;
}

// All zero bytes form a valid empty record: unknown vendor, every slot absent and no extra list.
CpuidInfo *CpuidInfo_Alloc(void)
{
   return static_cast<CpuidInfo *>(Util_SafeCalloc(1, sizeof(CpuidInfo)));
}

void CpuidInfo_Free(CpuidInfo *rec)
{
   if (rec == nullptr) {
      return;
   }
   if (!IsFlat(rec)) {
      free(rec->extra);
   }
   free(rec);
}

CpuidInfo *CpuidInfo_Copy(const CpuidInfo *rec)
{
   if (rec == nullptr) {
      return nullptr;
   }
   CpuidInfo *copy = CpuidInfo_Alloc();
   memcpy(copy, rec, sizeof *copy);
   // The block copy also brought over the source's list pointer or flat marker. Dropping it keeps
   // the two records from sharing a list and makes the copy a heap-form record even when the
   // source is flat.
   copy->extra = nullptr;
   const CpuidExtraList *list = Extra(rec);
   if (list != nullptr && list->count != 0) {
      // Capacity equals the count, so the first new extra entry added to the copy reallocates the
      // list.
      copy->extra = NewList(list->count);
      copy->extra->count = list->count;
      memcpy(copy->extra->entries, list->entries, list->count * sizeof(CpuidLeafEntry));
   }
   return copy;
}

// The result points into the record and is writable even though the record is const. A pointer
// into the extra list goes stale once an entry is added to or removed from that list.
CpuidLeafEntry *CpuidInfo_Lookup(const CpuidInfo *rec, uint32_t leaf, uint32_t subleaf)
{
   int slot = SlotOf(leaf, subleaf);
   if (slot >= 0) {
      CpuidLeafEntry *e = const_cast<CpuidLeafEntry *>(&rec->fixed[slot]);
      return IsPresent(*e) ? e : nullptr;
   }
   int i = FindExtra(rec, leaf, subleaf);
   return i < 0 ? nullptr : &Extra(rec)->entries[i];
}

// A result of 0 does not tell an absent entry from a register that is really zero.
uint32_t CpuidInfo_GetReg(const CpuidInfo *rec, uint32_t leaf, uint32_t subleaf,
                          CpuidReg reg)
{
   const CpuidLeafEntry *e = CpuidInfo_Lookup(rec, leaf, subleaf);
   return e == nullptr ? 0 : e->regs[reg];
}

// The bit number must be below 32, the width of the shifted value.
bool CpuidInfo_TestBit(const CpuidInfo *rec, uint32_t leaf, uint32_t subleaf, CpuidReg reg,
                       unsigned bit)
{
   return (CpuidInfo_GetReg(rec, leaf, subleaf, reg) >> bit) & 1;
}

void CpuidInfo_ClearBits(CpuidInfo *rec, uint32_t leaf, uint32_t subleaf, CpuidReg reg,
                         uint32_t bits)
{
   CpuidLeafEntry *e = CpuidInfo_Lookup(rec, leaf, subleaf);
   if (e != nullptr) {
      e->regs[reg] &= ~bits;
   }
}

// Tries the fixed slot, then an existing extra entry, and inserts a new one last. Leaf 0 maps to a
// slot for any sub-leaf, so the vendor refresh is needed in the first branch alone.
CpuidLeafEntry *CpuidInfo_Set(CpuidInfo *rec, uint32_t leaf, uint32_t subleaf,
                              uint64_t eaxEbx, uint64_t ecxEdx)
{
   int slot = SlotOf(leaf, subleaf);
   if (slot >= 0) {
      Fill(&rec->fixed[slot], leaf, subleaf, eaxEbx, ecxEdx);
      if (leaf == 0) {
         UpdateVendor(rec);
      }
      return &rec->fixed[slot];
   }
   int found = FindExtra(rec, leaf, subleaf);
   if (found >= 0) {
      CpuidLeafEntry *e = &Extra(rec)->entries[found];
      // Overwriting in place keeps the list sorted: an indexed leaf matched on both keys, and an
      // unknown leaf has no second entry to be ordered against.
      Fill(e, leaf, subleaf, eaxEbx, ecxEdx);
      return e;
   }
   /* A flat list lives inside its record's block and cannot grow. */
   VERIFY(!IsFlat(rec));
   CpuidExtraList *list = rec->extra;
   if (list == nullptr) {
      list = NewList(10);
   } else if (list->count == list->capacity) {
      // Capacity grows in steps of 10. The old list is freed only after its entries are copied,
      // and rec->extra is updated below for both the new and the grown list.
      CpuidExtraList *bigger = NewList(list->capacity + 10);
      bigger->count = list->count;
      memcpy(bigger->entries, list->entries, list->count * sizeof(CpuidLeafEntry));
      free(list);
      list = bigger;
   }
   rec->extra = list;
   CpuidLeafEntry added;
   Fill(&added, leaf, subleaf, eaxEbx, ecxEdx);
   // Walks back from the end to the insertion point. With 7/3 and 0x24/0 stored, adding 7/5 moves
   // from 2 to 1 and stops there, so one entry shifts up.
   uint32_t at = list->count;
   while (at > 0 && Less(added, list->entries[at - 1])) {
      at--;
   }
   memmove(&list->entries[at + 1], &list->entries[at],
           (list->count - at) * sizeof(CpuidLeafEntry));
   list->entries[at] = added;
   list->count++;
   return &list->entries[at];
}

CpuidLeafEntry *CpuidInfo_LookupOrAdd(CpuidInfo *rec, uint32_t leaf, uint32_t subleaf)
{
   CpuidLeafEntry *e = CpuidInfo_Lookup(rec, leaf, subleaf);
   return e != nullptr ? e : CpuidInfo_Set(rec, leaf, subleaf, 0, 0);
}

// The index must be below count. The vacated last entry is zeroed, and a heap list that becomes
// empty is freed, so a NULL pointer again stands for no extras.
static void RemoveExtraAt(CpuidInfo *rec, uint32_t i)
{
   CpuidExtraList *list = Extra(rec);
   memmove(&list->entries[i], &list->entries[i + 1],
           (list->count - i - 1) * sizeof(CpuidLeafEntry));
   list->count--;
   memset(&list->entries[list->count], 0, sizeof(CpuidLeafEntry));
   if (list->count == 0 && !IsFlat(rec)) {
      free(list);
      rec->extra = nullptr;
   }
}

void CpuidInfo_Remove(CpuidInfo *rec, uint32_t leaf, uint32_t subleaf)
{
   int slot = SlotOf(leaf, subleaf);
   if (slot >= 0) {
      memset(&rec->fixed[slot], 0, sizeof(CpuidLeafEntry));
      if (leaf == 0) {
         rec->vendor = CPUID_VENDOR_UNKNOWN;
      }
      return;
   }
   int i = FindExtra(rec, leaf, subleaf);
   if (i >= 0) {
      RemoveExtraAt(rec, (uint32_t)i);
   }
}

// Both bounds are inclusive, and a matching known leaf loses all its sub-leaf slots at once.
void CpuidInfo_RemoveRange(CpuidInfo *rec, uint32_t firstLeaf, uint32_t lastLeaf)
{
   for (int row = 0; row < CPUIDINFO_NUM_KNOWN_LEAVES; row++) {
      if (kKnown[row].leaf < firstLeaf || kKnown[row].leaf > lastLeaf) {
         continue;
      }
      memset(&rec->fixed[kFirstSlot[row]], 0,
             (kFirstSlot[row + 1] - kFirstSlot[row]) * sizeof(CpuidLeafEntry));
      if (kKnown[row].leaf == 0) {
         rec->vendor = CPUID_VENDOR_UNKNOWN;
      }
   }
   const CpuidExtraList *list = Extra(rec);
   // Going backwards means a removal shifts only entries already examined. The list can be freed
   // only when its sole remaining entry goes, which is at i = 1, so Extra(rec) is not NULL at any
   // read in the loop.
   for (uint32_t i = list ? list->count : 0; i > 0; i--) {
      uint32_t leaf = Extra(rec)->entries[i - 1].leaf;
      if (leaf >= firstLeaf && leaf <= lastLeaf) {
         RemoveExtraAt(rec, i - 1);
      }
   }
}

// Tests the raw bytes, header and list pointer included. A flat record is therefore never empty,
// since its marker has all bits set.
bool CpuidInfo_IsEmpty(const CpuidInfo *rec)
{
   const unsigned char *p = reinterpret_cast<const unsigned char *>(rec);
   for (size_t i = 0; i < sizeof *rec; i++) {
      if (p[i] != 0) {
         return false;
      }
   }
   return true;
}

void CpuidInfo_IterInit(const CpuidInfo *, CpuidInfoIter *iter)
{
   iter->slot = 0;
   iter->extra = 0;
}

// Merges two sorted sequences, fixed slots and extras, so entries come out by leaf and then
// sub-leaf: an extra 7/5 appears after slot 7/2 and before leaf 9. The iterator holds plain
// positions, so adding or removing extras midway can skip or repeat entries.
bool CpuidInfo_IterNext(const CpuidInfo *rec, CpuidInfoIter *iter,
                        const CpuidLeafEntry **entry)
{
   while (iter->slot < CPUIDINFO_NUM_SLOTS && !IsPresent(rec->fixed[iter->slot])) {
      iter->slot++;
   }
   const CpuidExtraList *list = Extra(rec);
   bool haveFixed = iter->slot < CPUIDINFO_NUM_SLOTS;
   bool haveExtra = list != nullptr && iter->extra < list->count;
   if (!haveFixed && !haveExtra) {
      return false;
   }
   // On equal keys the fixed entry goes first.
   if (haveFixed &&
       (!haveExtra || !Less(list->entries[iter->extra], rec->fixed[iter->slot]))) {
      *entry = &rec->fixed[iter->slot++];
   } else {
      *entry = &list->entries[iter->extra++];
   }
   return true;
}

void CpuidInfo_FlatCopy(CpuidInfo *dst, const CpuidInfo *src)
{
   memcpy(dst, src, sizeof *dst);
   // The marker must be in place before Extra(dst) is called, as that is what makes it return the
   // area behind the record.
   dst->extra = CPUIDINFO_EXTRA_FLAT;
   CpuidExtraList *out = Extra(dst);
   const CpuidExtraList *in = Extra(src);
   uint32_t count = in == nullptr ? 0 : in->count;
   // The list is sorted, so entries beyond the limit are those with the highest leaves. With 103
   // extras, 0 to 99 are kept and 100 to 102 are logged and dropped.
   uint32_t kept = count < CPUIDINFO_FLAT_MAX_EXTRA ? count : CPUIDINFO_FLAT_MAX_EXTRA;
   memset(out, 0, sizeof *out + CPUIDINFO_FLAT_MAX_EXTRA * sizeof(CpuidLeafEntry));
   out->count = out->capacity = kept;
   if (kept != 0) {
      memcpy(out->entries, in->entries, kept * sizeof(CpuidLeafEntry));
   }
   for (uint32_t i = kept; i < count; i++) {
      const CpuidLeafEntry &e = in->entries[i];
      Log("Cpuid vmm discard: %08x, %2x: 0x%08x 0x%08x 0x%08x 0x%08x\n", e.leaf, e.subleaf,
          e.regs[0], e.regs[1], e.regs[2], e.regs[3]);
   }
}

void CpuidInfo_GetBrandString(const CpuidInfo *rec, char *out)
{
   out[0] = '\0';
   // An absent leaf 0x80000000 reads as 0 and so also yields the empty string.
   if (CpuidInfo_GetReg(rec, 0x80000000, 0, CPUID_REG_EAX) < 0x80000004) {
      return;
   }
   char brand[CPUIDINFO_BRAND_SIZE - 1];
   for (uint32_t i = 0; i < 3; i++) {
      for (uint32_t r = 0; r < 4; r++) {
         uint32_t v = CpuidInfo_GetReg(rec, 0x80000002 + i, 0, (CpuidReg)r);
         // Each leaf supplies 16 bytes and each register 4: ECX of 0x80000003 (i = 1, r = 2) lands
         // at offset 24.
         memcpy(brand + 16 * i + 4 * r, &v, 4);
      }
   }
   // The last of the 48 bytes gives way to a terminator, which bounds both the space skipping and
   // strlen even if the registers held none.
   brand[sizeof brand - 1] = '\0';
   const char *p = brand;
   while (*p == ' ') {
      p++;
   }
   memmove(out, p, strlen(p) + 1);
}

// Rows run from 0 to CPUIDINFO_NUM_KNOWN_LEAVES - 1 in ascending leaf order. The count is given as
// slots, so a leaf without sub-leaves reports 1 and not the table's 0; index 3 returns leaf 4 with
// count 7. A NULL count is allowed.
uint32_t CpuidInfo_KnownLeaf(uint32_t index, uint32_t *count)
{
   if (index >= CPUIDINFO_NUM_KNOWN_LEAVES) {
      NOT_REACHED();
   }
   if (count != nullptr) {
      *count = kKnown[index].count == 0 ? 1 : kKnown[index].count;
   }
   return kKnown[index].leaf;
}

// Takes the same row index as CpuidInfo_KnownLeaf, not a leaf number. The string is static and
// must not be freed.
const char *CpuidInfo_LeafShortName(uint32_t index)
{
   if (index >= CPUIDINFO_NUM_KNOWN_LEAVES) {
      NOT_REACHED();
   }
   return kKnown[index].shortName;
}

}  // extern "C"
