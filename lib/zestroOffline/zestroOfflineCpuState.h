/*
 * The CPU state a suspended or snapshotted VM saves in its checkpoint, as far
 * as the offline FeatureCompat query reads it to tell which host can resume
 * the VM.  The VM process writes it on suspend; the query turns it into the
 * VM's hot-migration requirements.
 *
 * Group "cpu".  Two CPUID records, each under a record name: "guestCpuid"
 * (what the guest was shown; the requirements come from it) and "cpuid"
 * (what the virtual CPU was built from).  A record is stored in one of two
 * forms, the first preferred when both are there:
 *
 *   Entry list.  "<record>:numEntries" (u32, at most 1024) and the block
 *   "<record>:data" of exactly numEntries CPUID leaf entries, 24 bytes each,
 *   little-endian: leaf, sub-leaf, EAX, EBX, ECX, EDX (u32 each), the leaf
 *   entry of the CPUID record.  "<record>:eaxIn"[i] and "<record>:ecxIn"[i]
 *   (u32) repeat entry i's leaf and sub-leaf; when present they must match.
 *
 *   Per leaf.  For every leaf of the CPUID record's slot map, with its short
 *   name S ("1", "D", "80", ...) and a register R of "eax", "ebx", "ecx",
 *   "edx": "<record>S:R" (u32) for a leaf without sub-leaves and
 *   "<record>S_<n>:R" (u32) for sub-leaf n of a sub-leaf-indexed one.  A
 *   leaf with no register item is absent; a missing register reads 0.
 *
 * "NumVVTMSRs" (u32) and "VVTMSR"[i] (u64, i below NumVVTMSRs) are the
 * virtualization MSRs 0x480 + i the guest was shown; they are read only
 * when the guest record advertises VMX (leaf 1 ECX bit 5), and at most the
 * twenty of 0x480 to 0x493 are kept.
 */
#ifndef ZESTROOFFLINE_ZESTROOFFLINECPUSTATE_H
#define ZESTROOFFLINE_ZESTROOFFLINECPUSTATE_H

#include <stdbool.h>
#include <stdint.h>

#include "checkpointdumper/dumper.h"
#include "cpuidInfo/cpuidInfo.h"
#include "msrCache/msrCache.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZESTRO_CPU_STATE_GROUP "cpu"
#define ZESTRO_CPU_STATE_MAX_ENTRIES 1024u

typedef enum ZestroCpuStateRead {
   ZESTRO_CPU_STATE_OK = 0,
   ZESTRO_CPU_STATE_MISSING = 1,   /* no item of the record */
   ZESTRO_CPU_STATE_DAMAGED = 2,   /* items out of bounds, short or inconsistent */
} ZestroCpuStateRead;

/* Reads the record named name of the open "cpu" group into rec (which the
 * caller allocated, empty). */
ZestroCpuStateRead ZestroOfflineReadCpuidRecord(Dumper *d, const char *name, CpuidInfo *rec);
/* The one-row MSR record the feature library tests the guest against: the
 * saved virtualization MSRs when the guest advertises VMX, and 0x10a fixed
 * to 4.  MSRCache_Free. */
MSRCache *ZestroOfflineReadSavedMSRs(Dumper *d, const CpuidInfo *guest);
/* Writes a record in the entry-list form into the open group. */
bool ZestroOfflineSaveCpuidRecord(Dumper *d, const char *name, const CpuidInfo *rec);

#ifdef __cplusplus
}
#endif

#endif
