/*
 * Callback statistics: per set, one log histogram of durations (in
 * microseconds) per callback name and one for all of them ("<set>-ALL"),
 * every histogram 1 to 10,000,000 in seven decades.  The automation core
 * records into a set from the thread that runs the timed callbacks and dumps
 * it from a timer; sets are not locked.
 *
 * The symbolisation turns a code address into a readable name through the
 * dynamic loader, cached per address and style for the rest of the process;
 * the caches are safe for concurrent use.
 */
#ifndef USER_CALLBACKSTATS_H
#define USER_CALLBACKSTATS_H

#include <stdbool.h>
#include <stdint.h>

#include "core/hashTable.h"
#include "datastruct/histogramLog.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CallbackStats {
   char *name;
   Histogram *all;
   HashTable *table;   /* caseless copied names -> Histogram */
} CallbackStats;

/* Running out of memory ends the process. */
CallbackStats *CallbackStats_Create(const char *name);
/* A duration of 0 counts as 1. */
void CallbackStats_Record(CallbackStats *stats, const char *callbackName, uint64_t duration);
/* Every callback's histogram in table order, then "<set>-ALL". */
void CallbackStats_Dump(const CallbackStats *stats, uint32_t dumpNumber);
void CallbackStats_Destroy(CallbackStats *stats);

/* What the loader tells of an address; absent texts are "", absent
 * addresses 0. */
typedef struct BacktraceAddrInfo {
   uintptr_t address;
   const char *objectName;
   uintptr_t objectBase;
   const char *symbolName;
   uintptr_t symbolAddress;
} BacktraceAddrInfo;

typedef char *(*BacktraceFormatFn)(const BacktraceAddrInfo *info);

typedef struct BacktraceStyle {
   HashTable *cache;            /* made on first use */
   BacktraceFormatFn format;
} BacktraceStyle;

/* The symbol; else "<object>+0x<offset>"; else "???". */
char *BacktraceFormatShort(const BacktraceAddrInfo *info);
/* "[<object> base 0x<base>] <short>" (base 18 wide), or
 * "[no module data] <short>". */
char *BacktraceFormatModule(const BacktraceAddrInfo *info);
/* "function <symbol> in object <object> loaded at <base>" (16 wide). */
char *BacktraceFormatObject(const BacktraceAddrInfo *info);

extern BacktraceStyle BacktraceStyleShort;
extern BacktraceStyle BacktraceStyleModule;   /* the default */
extern BacktraceStyle BacktraceStyleObject;

/* A text owned by the style's cache, the same object for the same address;
 * NULL when nothing describes the address.  style NULL: the module style. */
const char *BacktraceSymbolize(const void *address, BacktraceStyle *style);
/* A new text (free()). */
char *BacktraceDescribeAddr(const void *address, const BacktraceStyle *style);
/* TRUE when the loader knows the address; the texts belong to the loader. */
bool BacktraceDladdr(const void *address, uintptr_t *objectBase, const char **objectName,
                     uintptr_t *symbolAddress, const char **symbolName);

#ifdef __cplusplus
}
#endif

#endif
