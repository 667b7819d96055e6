/*
 * The saved CPU state of a checkpoint (the format is in the header).  Every
 * count and size comes from a file and is bounded before it is used.
 */
#include "zestroOffline/zestroOfflineCpuState.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "log/log.h"

namespace {

// One entry is six 32-bit words, 6 * 4 = 24 bytes. ReadEntryList and ZestroOfflineSaveCpuidRecord
// each spell out the offsets 0, 4, 8, 12, 16 and 20, so a layout change has to touch both.
const uint32_t kEntryBytes = 24;
const uint32_t kVmxLeaf = 1;
const uint32_t kVmxBit = 1u << 5;
const uint32_t kFirstVVTMSR = 0x480;
const uint32_t kNumVVTMSRs = 20;
const uint32_t kArchCapabilities = 0x10a;
const char *const kRegs[4] = {"eax", "ebx", "ecx", "edx"};

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters: the
// bytes 80 04 00 00 give 0x480. Each cast comes before its shift because a byte promoted to int
// and shifted left by 24 could overflow.
uint32_t Word(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void PutWord(uint8_t *p, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

// The record takes the registers as two 64-bit halves: EAX below EBX, then ECX below EDX.
void Store(CpuidInfo *rec, uint32_t leaf, uint32_t subleaf, const uint32_t regs[4])
{
   CpuidInfo_Set(rec, leaf, subleaf, (uint64_t)regs[0] | (uint64_t)regs[1] << 32,
                 (uint64_t)regs[2] | (uint64_t)regs[3] << 32);
}

ZestroCpuStateRead ReadEntryList(Dumper *d, const std::string &name, CpuidInfo *rec)
{
   uint32_t count = 0;
   // The bound is tested before anything is allocated, which limits the buffer below to 1024 * 24
   // = 24576 bytes.
   if (!Dumper_GetItem(d, (name + ":numEntries").c_str(), -1, -1, &count, sizeof count) ||
       count > ZESTRO_CPU_STATE_MAX_ENTRIES) {
      Log("CPT: %s holds a bad entry count %u\n", name.c_str(), count);
      return ZESTRO_CPU_STATE_DAMAGED;
   }
   uint64_t size = (uint64_t)count * kEntryBytes;
   // Starts as all ones, a length no valid size can equal, so a begin call that leaves it unset
   // ends as a mismatch.
   uint64_t length = ~(uint64_t)0;
   if (!Dumper_BeginReadBlock(d, (name + ":data").c_str(), -1, -1, &length)) {
      Log("CPT: %s has no entry data\n", name.c_str());
      return ZESTRO_CPU_STATE_DAMAGED;
   }
   std::vector<uint8_t> data(size);
   // Nothing is read unless the block length is exactly the computed size. The block is ended
   // before the result is judged, so the damaged path closes it too.
   uint64_t got = length == size ? Dumper_ReadBlock(d, data.data(), size) : 0;
   Dumper_EndReadBlock(d);
   if (length != size || got != size) {
      Log("CPT: %s:data holds %lu of %lu bytes\n", name.c_str(), (unsigned long)length,
          (unsigned long)size);
      return ZESTRO_CPU_STATE_DAMAGED;
   }
   for (uint32_t i = 0; i < count; i++) {
      const uint8_t *e = data.data() + (size_t)i * kEntryBytes;
      uint32_t leaf = Word(e), subleaf = Word(e + 4);
      uint32_t regs[4] = {Word(e + 8), Word(e + 12), Word(e + 16), Word(e + 20)};
      // Preset to the entry's own values, so an absent item passes the comparison below, while an
      // item that is present but unreadable counts as damage.
      uint32_t eaxIn = leaf, ecxIn = subleaf;
      bool hasEax = Dumper_HasItem(d, (name + ":eaxIn").c_str(), (int32_t)i, -1);
      bool hasEcx = Dumper_HasItem(d, (name + ":ecxIn").c_str(), (int32_t)i, -1);
      if ((hasEax && !Dumper_GetItem(d, (name + ":eaxIn").c_str(), (int32_t)i, -1, &eaxIn,
                                     sizeof eaxIn)) ||
          (hasEcx && !Dumper_GetItem(d, (name + ":ecxIn").c_str(), (int32_t)i, -1, &ecxIn,
                                     sizeof ecxIn)) ||
          eaxIn != leaf || ecxIn != subleaf) {
         Log("CPT: %s entry %u does not match its input\n", name.c_str(), i);
         return ZESTRO_CPU_STATE_DAMAGED;
      }
      // Entries go into rec one at a time. When a later entry is damaged the earlier ones are
      // already there, so a caller can use rec only after ZESTRO_CPU_STATE_OK.
      Store(rec, leaf, subleaf, regs);
   }
   return ZESTRO_CPU_STATE_OK;
}

/* One leaf's four register items under prefix; FALSE when none is there. */
bool ReadLeafRegs(Dumper *d, const std::string &prefix, uint32_t regs[4], bool *damaged)
{
   bool any = false;
   for (int r = 0; r < 4; r++) {
      std::string item = prefix + ":" + kRegs[r];
      regs[r] = 0;
      if (!Dumper_HasItem(d, item.c_str(), -1, -1)) {
         continue;
      }
      any = true;
      // A bad item is only flagged. The scan goes on, and ReadPerLeaf turns the flag into one
      // message and one result at its end.
      if (!Dumper_GetItem(d, item.c_str(), -1, -1, &regs[r], sizeof regs[r])) {
         *damaged = true;
      }
   }
   return any;
}

ZestroCpuStateRead ReadPerLeaf(Dumper *d, const std::string &name, CpuidInfo *rec)
{
   bool any = false, damaged = false;
   for (uint32_t row = 0; row < CPUIDINFO_NUM_KNOWN_LEAVES; row++) {
      uint32_t count = 0;
      uint32_t leaf = CpuidInfo_KnownLeaf(row, &count);
      std::string base = name + CpuidInfo_LeafShortName(row);
      uint32_t regs[4];
      /* A leaf of one sub-leaf may stand in either form. */
      if (count <= 1 && ReadLeafRegs(d, base, regs, &damaged)) {
         Store(rec, leaf, 0, regs);
         any = true;
         continue;
      }
      // A leaf with one sub-leaf gets here only when its plain items are absent: "guestCpuid1:eax"
      // is tried first, then "guestCpuid1_0:eax". A leaf with more sub-leaves is looked up in the
      // numbered form alone.
      for (uint32_t n = 0; n < count; n++) {
         if (ReadLeafRegs(d, base + "_" + std::to_string(n), regs, &damaged)) {
            Store(rec, leaf, n, regs);
            any = true;
         }
      }
   }
   // Damage outranks whatever was read, so a record with good leaves and one bad item is still
   // reported as damaged.
   if (damaged) {
      Log("CPT: %s holds a register item of the wrong size\n", name.c_str());
      return ZESTRO_CPU_STATE_DAMAGED;
   }
   return any ? ZESTRO_CPU_STATE_OK : ZESTRO_CPU_STATE_MISSING;
}

}  // namespace

extern "C" {

ZestroCpuStateRead ZestroOfflineReadCpuidRecord(Dumper *d, const char *name, CpuidInfo *rec)
{
   std::string n = name;
   // This one item picks the form. A damaged entry list is returned as damaged and is not retried
   // leaf by leaf.
   if (Dumper_HasItem(d, (n + ":numEntries").c_str(), -1, -1)) {
      return ReadEntryList(d, n, rec);
   }
   return ReadPerLeaf(d, n, rec);
}

MSRCache *ZestroOfflineReadSavedMSRs(Dumper *d, const CpuidInfo *guest)
{
   uint32_t numMSRs = 0;
   const uint32_t *list = MSRCache_GetVMFeatureList(&numMSRs);
   MSRCache *msrs = MSRCache_New(1, numMSRs, list);
   if (msrs == nullptr) {
      return nullptr;
   }
   uint32_t count = 0;
   // Without the VMX bit (1 << 5 = 0x20), or without the saved count, count stays 0 and the loop
   // below does nothing.
   if ((CpuidInfo_GetReg(guest, kVmxLeaf, 0, CPUID_REG_ECX) & kVmxBit) != 0 &&
       Dumper_GetItem(d, "NumVVTMSRs", -1, -1, &count, sizeof count)) {
      // Too large a count is cut, not refused; the last register kept is 0x480 + 19 = 0x493. An
      // index without a readable value is skipped.
      if (count > kNumVVTMSRs) {
         Log("CPT: %u VT MSRs saved, %u kept\n", count, kNumVVTMSRs);
         count = kNumVVTMSRs;
      }
      for (uint32_t i = 0; i < count; i++) {
         uint64_t value = 0;
         if (Dumper_GetItem(d, "VVTMSR", (int32_t)i, -1, &value, sizeof value)) {
            MSRCache_Set(msrs, kFirstVVTMSR + i, 0, value);
         }
      }
   }
   MSRCache_Set(msrs, kArchCapabilities, 0, 4);
   return msrs;
}

bool ZestroOfflineSaveCpuidRecord(Dumper *d, const char *name, const CpuidInfo *rec)
{
   std::vector<uint8_t> data;
   CpuidInfoIter iter;
   CpuidInfo_IterInit(rec, &iter);
   const CpuidLeafEntry *e = nullptr;
   // Stops at 1024 entries, the most ReadEntryList accepts, so the saved count stays within the
   // reader's bound.
   while (CpuidInfo_IterNext(rec, &iter, &e) &&
          data.size() < (size_t)ZESTRO_CPU_STATE_MAX_ENTRIES * kEntryBytes) {
      uint8_t entry[kEntryBytes];
      PutWord(entry, e->leaf);
      PutWord(entry + 4, e->subleaf);
      for (int r = 0; r < 4; r++) {
         PutWord(entry + 8 + 4 * r, e->regs[r]);
      }
      data.insert(data.end(), entry, entry + kEntryBytes);
   }
   std::string n = name;
   uint32_t count = (uint32_t)(data.size() / kEntryBytes);
   bool ok = Dumper_SaveItem(d, (n + ":numEntries").c_str(), -1, -1, &count, sizeof count);
   // The first failed save ends the loop and skips the data block; items saved before it stay in
   // the group. A record without entries still writes numEntries 0, so it is read as an empty list
   // and not in the per-leaf form.
   for (uint32_t i = 0; ok && i < count; i++) {
      const uint8_t *entry = data.data() + (size_t)i * kEntryBytes;
      uint32_t leaf = Word(entry), subleaf = Word(entry + 4);
      ok = Dumper_SaveItem(d, (n + ":eaxIn").c_str(), (int32_t)i, -1, &leaf, sizeof leaf) &&
           Dumper_SaveItem(d, (n + ":ecxIn").c_str(), (int32_t)i, -1, &subleaf, sizeof subleaf);
   }
   return ok && Dumper_BeginWriteBlock(d, (n + ":data").c_str(), -1, -1, data.size(), 0) &&
          Dumper_WriteBlock(d, data.data(), data.size()) == data.size() &&
          Dumper_EndWriteBlock(d);
}

}  // extern "C"
