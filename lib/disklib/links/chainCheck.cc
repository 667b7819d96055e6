/*
 * Checking and repairing a disk's links and chains: the link and chain
 * operations that run every extent's checker and hand each result back to
 * its repair.  The public check and repair and the check-and-repair open,
 * which open and close whole disks, live with the open (diskLibOpen.cc).
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/links/chainCheck.h"
#include "disklib/diskLibInt.h"
#include "file/file.h"
#include "core/safeAlloc.h"

// Runs the checker of each extent in a link or chain and later feeds every result back to the
// extent it came from. Results are matched by position alone: a check builds lists parallel to the
// extents and links, and a repair walks both in step. The disk's layout must therefore stay the
// same between the two. Whoever receives a list owns it, and repair does not free it.
#define LINKLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LINK  : " fmt, ##__VA_ARGS__)

namespace {

// An extent without a node counts as the last one.
DiskExtent *NextExtent(DiskExtent *e)
{
   return e->node != nullptr && e->node->next != nullptr ? e->node->next->extent : nullptr;
}

// Each result is freed through the interface that produced it, because its layout is private to
// that interface. The next pointer is read before its node is freed.
void FreeLinkList(DiskLinkCheckNode *n)
{
   while (n != nullptr) {
      DiskLinkCheckNode *next = n->next;
      if (n->result != nullptr && n->iface != nullptr && n->iface->FreeCheckResult != nullptr) {
         n->iface->FreeCheckResult(n->result);
      }
      free(n);
      n = next;
   }
}

} // namespace

extern "C" {

DiskLibError
DiskLinkCheck(DiskLink *link, bool quick, DiskLibCheckResult *summary, void **out)
{
   if (link == nullptr || summary == nullptr || out == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskLinkCheckNode *head = nullptr, **tail = &head;
   bool any = false;
   // Every extent gets a node, even without a result, to keep positions aligned. If only the
   // second of three reports something, the list holds null, result, null.
   for (DiskExtent *e = link->extents; e != nullptr; e = NextExtent(e)) {
      void *result = nullptr;
      DiskLibError err = e->iface->Check(e, quick, summary, &result);
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to check disk: %s\n",
                 DiskLinkGetDescriptorPath(link), DiskLib_Err2String(err));
         FreeLinkList(head);
         return err;
      }
      DiskLinkCheckNode *n =
         static_cast<DiskLinkCheckNode *>(Util_SafeCalloc(1, sizeof(DiskLinkCheckNode)));
      n->iface = e->iface;
      n->result = result;
      *tail = n;
      tail = &n->next;
      any |= result != nullptr;
   }
   // With nothing to repair the list is dropped and *out is left untouched, so the caller must set
   // it to null beforehand.
   if (!any) {
      FreeLinkList(head);
      return DISKLIBERR_SUCCESS;
   }
   *out = head;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLinkRepair(DiskLink *link, void *list)
{
   if (link == nullptr) {
      return DISKLIBERR_INVAL;
   }
   // Refused before any extent is touched, and even when the list is empty.
   if (link->openFlags & DISKLIB_OPEN_RDONLY) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot repair a read-only disk.\n",
              DiskLinkGetDescriptorPath(link));
      return DISKLIBERR_RDONLY;
   }
   DiskLinkCheckNode *n = static_cast<DiskLinkCheckNode *>(list);
   for (DiskExtent *e = link->extents; e != nullptr && n != nullptr;
        e = NextExtent(e), n = n->next) {
      // The loop header still advances both the extent and the node, so skipping keeps them
      // paired.
      if (n->result == nullptr) {
         continue;
      }
      // A result is an untyped pointer, and another interface's Repair would misread it. Extents
      // repaired earlier in the loop stay repaired.
      if (n->iface != e->iface) {
         /* The disk changed between check and repair. */
         return DISKLIBERR_INVAL;
      }
      DiskLibError err = e->iface->Repair(e, n->result);
      if (DISKLIB_FAILED(err)) {
         LINKLOG(DISKLIB_LOG_ERROR, "%s: Failed to repair disk: %s\n",
                 DiskLinkGetDescriptorPath(link), DiskLib_Err2String(err));
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

void
DiskLinkFreeCheckResult(void *list)
{
   FreeLinkList(static_cast<DiskLinkCheckNode *>(list));
}

DiskLibError
DiskChainCheck(DiskChain *chain, bool quick, DiskLibCheckResult *summary)
{
   if (chain == nullptr || summary == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskChainCheckNode *head = nullptr, **tail = &head;
   bool any = false;
   for (DiskChainNode *l = chain->links; l != nullptr; l = l->next) {
      // Must start as null, since DiskLinkCheck writes it only when an extent reported something.
      void *linkResult = nullptr;
      DiskLibError err = DiskLinkCheck(l->link, quick, summary, &linkResult);
      if (DISKLIB_FAILED(err)) {
         DiskChainFreeCheckResult(head);
         return err;
      }
      DiskChainCheckNode *n =
         static_cast<DiskChainCheckNode *>(Util_SafeCalloc(1, sizeof(DiskChainCheckNode)));
      // The link's list now belongs to this node and is freed along with the chain's list.
      n->linkResult = static_cast<DiskLinkCheckNode *>(linkResult);
      *tail = n;
      tail = &n->next;
      any |= linkResult != nullptr;
   }
   if (!any) {
      DiskChainFreeCheckResult(head);
      return DISKLIBERR_SUCCESS;
   }
   // Ownership passes to summary; DiskChainFreeCheckResult releases it. When no link reported
   // anything, the field keeps its earlier value.
   summary->chainResult = head;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskChainRepair(DiskChain *chain, void *chainResult)
{
   if (chain == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskChainCheckNode *n = static_cast<DiskChainCheckNode *>(chainResult);
   for (DiskChainNode *l = chain->links; l != nullptr && n != nullptr; l = l->next, n = n->next) {
      // Skipping here matters: DiskLinkRepair would return RDONLY for a read-only link even though
      // it has nothing to repair, and that would stop the whole chain.
      if (n->linkResult == nullptr) {
         continue;
      }
      DiskLibError err = DiskLinkRepair(l->link, n->linkResult);
      // Links before the failing one stay repaired, and those after it are not tried.
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

// Frees both levels, each link's results first and then its node. Null is accepted, which lets
// DiskChainCheck call it when the first link fails.
void
DiskChainFreeCheckResult(void *chainResult)
{
   DiskChainCheckNode *n = static_cast<DiskChainCheckNode *>(chainResult);
   while (n != nullptr) {
      DiskChainCheckNode *next = n->next;
      FreeLinkList(n->linkResult);
      free(n);
      n = next;
   }
}

} // extern "C"
