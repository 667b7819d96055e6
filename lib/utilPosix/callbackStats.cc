/*
 * Times callbacks into log histograms, and turns code addresses into readable text; the two halves
 * share no state. A set holds one histogram for all its durations and a table with one per
 * callback name, made when that name is first recorded; a dump reads both, and destroying the set
 * frees both. For an address, BacktraceDladdr asks the dynamic loader, a style's formatter builds
 * the text from the answer, and BacktraceSymbolize keeps that text in the style's own table. The
 * three style objects are global, so their tables fill up for the whole process.
 */
#include "utilPosix/callbackStats.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

#include "core/panic.h"
#include "core/safeAlloc.h"
#include "string/str.h"

namespace {

constexpr size_t kMaxName = 512;

Histogram *NewHistogram(const char *setName, const char *callbackName)
{
   // One byte more than kMaxName, for the terminator. A set called "PollDefault" takes 12
   // characters with its dash and leaves 500 for the callback's name.
   char name[kMaxName + 1];
   Str_Snprintf(name, sizeof name, "%s-%s", setName, callbackName);
   Histogram *h = LogHistogram_Create(name, 1, 10, 7, false, 0);
   VERIFY(h != nullptr);
   return h;
}

// The table runs this on the histograms it holds, so they must not be freed anywhere else.
void FreeHistogram(void *value)
{
   Histogram_Free(static_cast<Histogram *>(value));
}

// clientData points at the dump number in the frame of CallbackStats_Dump, so it is good only
// during the walk. Returning 0 lets the walk go on to the next histogram.
int DumpOne(const void *, void *value, void *clientData)
{
   LogHistogram_Dump(static_cast<Histogram *>(value), *static_cast<uint32_t *>(clientData));
   return 0;
}

}  // namespace

extern "C" {

CallbackStats *CallbackStats_Create(const char *name)
{
   CallbackStats *stats = static_cast<CallbackStats *>(Util_SafeCalloc(1, sizeof *stats));
   // The set owns a copy, so the caller's string need not outlive this call.
   stats->name = Util_SafeStrdup(name != nullptr ? name : "");
   stats->all = NewHistogram(stats->name, "ALL");
   stats->table = HashTable_Alloc(64, HASHTABLE_KEY_CASELESS | HASHTABLE_COPY_KEY,
                                  FreeHistogram);
   return stats;
}

void CallbackStats_Record(CallbackStats *stats, const char *callbackName, uint64_t duration)
{
   void *value = nullptr;
   // Lookup and insert are separate steps, so calls on one set must not overlap. The first
   // spelling names the histogram: after "cbA", a record for "CBA" finds the same entry.
   if (!HashTable_Lookup(stats->table, callbackName, &value)) {
      value = NewHistogram(stats->name, callbackName);
      VERIFY(HashTable_Insert(stats->table, callbackName, value));
   }
   // The lowest bucket starts at 1, so 0 is lifted into it. A value past the top, such as
   // 50000000, is counted in the last bucket.
   uint64_t d = duration == 0 ? 1 : duration;
   LogHistogram_Insert(d, stats->all);
   LogHistogram_Insert(d, static_cast<Histogram *>(value));
}

void CallbackStats_Dump(const CallbackStats *stats, uint32_t dumpNumber)
{
   HashTable_ForEach(stats->table, DumpOne, &dumpNumber);
   LogHistogram_Dump(stats->all, dumpNumber);
}

void CallbackStats_Destroy(CallbackStats *stats)
{
   if (stats == nullptr) {
      return;
   }
   // This frees the per-name histograms through FreeHistogram; the "ALL" one is not in the table
   // and needs its own call.
   HashTable_Free(stats->table);
   Histogram_Free(stats->all);
   free(stats->name);
   free(stats);
}

// With a symbol known, the offset into it is left out, so two addresses in one function can give
// the same text. Without one, address 0x5010 in libx.so loaded at 0x5000 gives "<libx.so>+0x10".
char *BacktraceFormatShort(const BacktraceAddrInfo *info)
{
   if (info->symbolName[0] != '\0') {
      return Util_SafeStrdup(info->symbolName);
   }
   if (info->objectName[0] != '\0') {
      return Str_SafeAsprintf(nullptr, "<%s>+%#lx", info->objectName,
                              (unsigned long)(info->address - info->objectBase));
   }
   return Util_SafeStrdup("???");
}

char *BacktraceFormatModule(const BacktraceAddrInfo *info)
{
   // The width of 18 counts the "0x", which leaves 16 digits: 0x7f0000001000 prints as
   // 0x00007f0000001000.
   char *module = info->objectName[0] != '\0'
                     ? Str_SafeAsprintf(nullptr, "[%s base %#0*lx]", info->objectName, 18,
                                        (unsigned long)info->objectBase)
                     : Util_SafeStrdup("[no module data]");
   char *brief = BacktraceFormatShort(info);
   char *text = Str_SafeAsprintf(nullptr, "%s %s", module, brief);
   free(module);
   free(brief);
   return text;
}

// There are no fallback texts here: empty names are printed as they are.
char *BacktraceFormatObject(const BacktraceAddrInfo *info)
{
   return Str_SafeAsprintf(nullptr, "function %s in object %s loaded at %0*lx",
                           info->symbolName, info->objectName, 16,
                           (unsigned long)info->objectBase);
}

BacktraceStyle BacktraceStyleShort = {nullptr, BacktraceFormatShort};
BacktraceStyle BacktraceStyleModule = {nullptr, BacktraceFormatModule};
BacktraceStyle BacktraceStyleObject = {nullptr, BacktraceFormatObject};

bool BacktraceDladdr(const void *address, uintptr_t *objectBase, const char **objectName,
                     uintptr_t *symbolAddress, const char **symbolName)
{
   Dl_info info = {};
   // dladdr can find the object and still no symbol, so the result may be true with an empty
   // symbolName. The two object outputs must not be null, while the two symbol outputs may be.
   bool known = dladdr(address, &info) != 0;
   *objectBase = known ? (uintptr_t)info.dli_fbase : 0;
   *objectName = known && info.dli_fname != nullptr ? info.dli_fname : "";
   if (symbolAddress != nullptr) {
      *symbolAddress = known ? (uintptr_t)info.dli_saddr : 0;
   }
   if (symbolName != nullptr) {
      *symbolName = known && info.dli_sname != nullptr ? info.dli_sname : "";
   }
   return known;
}

char *BacktraceDescribeAddr(const void *address, const BacktraceStyle *style)
{
   const BacktraceStyle *s = style != nullptr ? style : &BacktraceStyleModule;
   BacktraceAddrInfo info = {};
   info.address = (uintptr_t)address;
   BacktraceDladdr(address, &info.objectBase, &info.objectName, &info.symbolAddress,
                   &info.symbolName);
   return s->format(&info);
}

const char *BacktraceSymbolize(const void *address, BacktraceStyle *style)
{
   BacktraceStyle *s = style != nullptr ? style : &BacktraceStyleModule;
   // Another thread may just have stored the table; the acquire load makes sure that its contents
   // are visible along with the pointer.
   HashTable *cache = std::atomic_ref<HashTable *>(s->cache).load(std::memory_order_acquire);
   if (cache == nullptr) {
      cache = HashTable_AllocOnce(&s->cache, 2048, HASHTABLE_KEY_INTEGER | HASHTABLE_ATOMIC,
                                  free);
   }
   void *cached = nullptr;
   if (HashTable_Lookup(cache, address, &cached)) {
      return static_cast<const char *>(cached);
   }
   char *text = BacktraceDescribeAddr(address, s);
   if (text == nullptr) {
      return nullptr;
   }
   // Threads that missed together each format a text, but the table keeps one. Every caller gets
   // the kept one, so equal addresses give equal pointers within a style.
   void *kept = HashTable_LookupOrInsert(cache, address, text);
   if (kept != text) {
      free(text);   // another thread described it first
   }
   return static_cast<const char *>(kept);
}

}  // extern "C"
