/*
 * The process heap's start-up shape: a program about to fill megabytes of
 * heap in small blocks grows it once and offers it to the kernel for huge
 * pages, rather than faulting it in one small page at a time.
 */
#ifndef CORE_HEAP_H
#define CORE_HEAP_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Grows the heap by `grow` bytes now (and, with `padLater`, by as much
 * more at every later growth) and offers its whole huge pages for huge
 * pages (taken only where the system allows them on request); the grown
 * part is only backed where it is touched.  With `alignNext`, one small
 * block that stays allocated moves the next allocation to a huge-page
 * boundary.  Without `padLater` the grown part stays mapped only while the
 * allocator's trim threshold is above `grow` and comes from the heap only
 * while its mapping threshold is.  Acts once in a process; FALSE (and
 * nothing done) where the heap does not grow by brk (a sanitizer's
 * allocator) or is already shaped.
 */
bool Heap_ReserveHugePages(size_t grow, bool padLater, bool alignNext);

#ifdef __cplusplus
}
#endif

#endif
