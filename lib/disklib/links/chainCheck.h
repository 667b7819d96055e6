/*
 * Check and repair of a disk's links: each extent's check result kept in a
 * list per link, the links' lists in one per chain; the disk library's
 * check, repair and check-and-repair open run over them.
 */
#ifndef DISKLIB_CHAINCHECK_H
#define DISKLIB_CHAINCHECK_H

#include <stdbool.h>

#include "disklib/links/chainRecord.h"
#include "disklib/extent/diskLibCheck.h"
#include "disklib/links/link.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One node per extent, in the link's order. */
typedef struct DiskLinkCheckNode {
   struct DiskLinkCheckNode *next;
   const ExtentInterface *iface;
   void *result;                 /* the extent's own, NULL when it found nothing */
} DiskLinkCheckNode;

/* One node per link, leaf first. */
typedef struct DiskChainCheckNode {
   struct DiskChainCheckNode *next;
   DiskLinkCheckNode *linkResult;   /* NULL when the link found nothing */
} DiskChainCheckNode;

/* Every extent's check slot with quick; *list is set only when an extent
 * handed out a result. */
DiskLibError DiskLinkCheck(DiskLink *link, bool quick, DiskLibCheckResult *summary,
                           void **list);
/* Each non-empty result to its extent's repair slot; RDONLY for a read-only link. */
DiskLibError DiskLinkRepair(DiskLink *link, void *list);
void DiskLinkFreeCheckResult(void *list);

/* Every link; the list goes to summary->chainResult only when a link
 * reported something.  The first error stops. */
DiskLibError DiskChainCheck(DiskChain *chain, bool quick, DiskLibCheckResult *summary);
DiskLibError DiskChainRepair(DiskChain *chain, void *chainResult);
void DiskChainFreeCheckResult(void *chainResult);

/* The open with OPEN_CHECKREPAIR or OPEN_FORCE_REAPIR (which allows a repair
 * that loses data); params as the public open normalised them. */
DiskLibError DiskLibCheckRepairOpen(const DiskLibOpenParams *params, DiskHandle *handle,
                                    DiskLibInfo **info);

#ifdef __cplusplus
}
#endif

#endif
