/*
 * Checking and repairing a disk: the link and chain operations that run
 * every extent's checker and hand each result back to its repair, the
 * public check and repair, and the check-and-repair open.
 *
 * The check opens the disk without I/O, so that no open-time check stands
 * between it and a damaged file; the repair opens it writable the same way.
 * The check-and-repair open repairs at most once per link: after a repair
 * the open is tried once more and then answers NEEDSREPAIR, so a repair
 * that cures nothing never loops.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "disklib/chainCheck.h"
#include "disklib/diskLibInt.h"
#include "file/file.h"
#include "core/safeAlloc.h"

// The prefix joins fmt by literal concatenation, so fmt must be a string literal; ##__VA_ARGS__
// drops the comma when no arguments follow.
#define LINKLOG(level, fmt, ...) \
   Log_Level(DISKLIB_ROUTE(level), "DISKLIB-LINK  : " fmt, ##__VA_ARGS__)

namespace {

constexpr uint32_t kCheckFlags = DISKLIB_OPEN_HOSTEDIO | DISKLIB_OPEN_LOCK |
                                 DISKLIB_OPEN_RDONLY | DISKLIB_OPEN_NOIO;
// RDONLY is left out because DiskLinkRepair refuses a link opened with that flag.
constexpr uint32_t kRepairFlags = DISKLIB_OPEN_HOSTEDIO | DISKLIB_OPEN_NOIO;
constexpr uint32_t kCheckRepairFlags = DISKLIB_OPEN_CHECKREPAIR | DISKLIB_OPEN_FORCE_REAPIR;

DiskExtent *NextExtent(DiskExtent *e)
{
   return e->node != nullptr && e->node->next != nullptr ? e->node->next->extent : nullptr;
}

// Each node carries its own iface, so a result can be freed without the extent it came from. This
// matters because DiskLib_Check closes the disk before its caller gets the list.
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

/* The parent's path from a hint relative to the child's directory. */
std::string ParentPathOf(const char *childPath, const char *hint)
{
   if (File_IsFullPath(hint)) {
      return hint;
   }
   std::string dir = childPath;
   size_t slash = dir.rfind('/');
   // With the hint "base", the child /a/b/child gives /a/b/base, /child gives an empty dir and so
   // /base, and a bare child gives ./base.
   dir = slash == std::string::npos ? "." : dir.substr(0, slash);
   return dir + "/" + hint;
}

// Works on a copy of params with the two check-repair bits cleared, so the caller's own flags stay
// intact for a later attempt.
DiskLibError OpenPlain(const DiskLibOpenParams *params, uint32_t flags, DiskHandle *handle,
                       DiskLibInfo **info)
{
   DiskLibOpenParams p = *params;
   p.openFlags = flags & ~kCheckRepairFlags;
   return DiskLib_OpenWithParams(&p, handle, info);
}

// Runs when the open of params->path answered OPENPARENT. The child is opened without
// DISKLIB_OPEN_PARENT just to read its parent hint, the parent goes through
// DiskLibCheckRepairOpen, and the child is then opened again with the caller's flags. That last
// open is a plain one: if the child itself needs repair, the caller gets that error.
DiskLibError OpenParentFirst(const DiskLibOpenParams *params, DiskHandle *handle,
                             DiskLibInfo **info)
{
   const char *path = params->path;
   DiskHandle child = nullptr;
   DiskLibError err = OpenPlain(params, params->openFlags & ~DISKLIB_OPEN_PARENT, &child, nullptr);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Cannot open child disk '%s' : %s.\n", path,
                     DiskLib_Err2String(err));
      return err;
   }
   ChainInfo *ci = nullptr;
   err = DiskChainGetInfo(child->chain, &ci);
   std::string parent;
   // An absent or empty hint leaves no parent to go to, so the open ends as INVALIDDISK even
   // though the chain info could be read.
   if (DISKLIB_SUCCEEDED(err) && ci->numLinks > 0 && ci->links[0]->parentFileNameHint != nullptr &&
       ci->links[0]->parentFileNameHint[0] != '\0') {
      const char *childPath = ci->links[0]->descriptorFileName != nullptr
                                 ? ci->links[0]->descriptorFileName
                                 : path;
      // The path becomes a string of its own here because ci, which holds the hint, is freed
      // before the parent is opened.
      parent = ParentPathOf(childPath, ci->links[0]->parentFileNameHint);
   } else if (DISKLIB_SUCCEEDED(err)) {
      err = DISKLIBERR_INVALIDDISK;
   }
   DiskChainFreeInfo(ci);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to get parent full path for '%s' : '%s'.\n", path,
                     DiskLib_Err2String(err));
      DiskLib_Close(child);
      return err;
   }
   DiskLibOpenParams pp = *params;
   pp.path = parent.c_str();
   pp.openFlags = params->openFlags | DISKLIB_OPEN_RDONLY;
   DiskHandle parentHandle = nullptr;
   // This recurses: a parent that answers OPENPARENT has its own parent handled first, and so on
   // up the chain. A repair inside opens the path with kRepairFlags, so the RDONLY added above
   // does not stop it.
   err = DiskLibCheckRepairOpen(&pp, &parentHandle, nullptr);
   if (DISKLIB_FAILED(err)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Cannot open parent disk '%s' : %s.\n", parent.c_str(),
                     DiskLib_Err2String(err));
      DiskLib_Close(child);
      return err;
   }
   // The parent is now known to open. Neither handle is handed out; both are closed before the
   // child is opened afresh.
   DiskLib_Close(parentHandle);
   DiskLib_Close(child);
   return OpenPlain(params, params->openFlags, handle, info);
}

} // namespace

extern "C" {

// Builds one node per extent, in extent order, even where the checker returned no result, because
// DiskLinkRepair pairs nodes and extents by position. With three extents and a finding on the
// second, the list holds null, result, null. The extents share one summary. out is written only
// when some extent had a result, so the caller must set it to null first.
DiskLibError
DiskLinkCheck(DiskLink *link, bool quick, DiskLibCheckResult *summary, void **out)
{
   if (link == nullptr || summary == nullptr || out == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskLinkCheckNode *head = nullptr, **tail = &head;
   bool any = false;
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
   if (!any) {
      FreeLinkList(head);
      return DISKLIBERR_SUCCESS;
   }
   *out = head;
   return DISKLIBERR_SUCCESS;
}

// Walks extents and nodes in step; a null list repairs nothing and succeeds. The first failing
// repair ends the walk, with earlier extents already repaired and later ones untouched.
DiskLibError
DiskLinkRepair(DiskLink *link, void *list)
{
   if (link == nullptr) {
      return DISKLIBERR_INVAL;
   }
   if (link->openFlags & DISKLIB_OPEN_RDONLY) {
      LINKLOG(DISKLIB_LOG_ERROR, "%s: Cannot repair a read-only disk.\n",
              DiskLinkGetDescriptorPath(link));
      return DISKLIBERR_RDONLY;
   }
   DiskLinkCheckNode *n = static_cast<DiskLinkCheckNode *>(list);
   for (DiskExtent *e = link->extents; e != nullptr && n != nullptr;
        e = NextExtent(e), n = n->next) {
      if (n->result == nullptr) {
         continue;
      }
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

// The same scheme one level up: a node per link, in chain order, for DiskChainRepair to match by
// position. chainResult is set only on success with a result present, and DiskLib_Check frees it
// after a failure, so the summary must arrive with it null.
DiskLibError
DiskChainCheck(DiskChain *chain, bool quick, DiskLibCheckResult *summary)
{
   if (chain == nullptr || summary == nullptr) {
      return DISKLIBERR_INVAL;
   }
   DiskChainCheckNode *head = nullptr, **tail = &head;
   bool any = false;
   for (DiskChainNode *l = chain->links; l != nullptr; l = l->next) {
      void *linkResult = nullptr;
      DiskLibError err = DiskLinkCheck(l->link, quick, summary, &linkResult);
      if (DISKLIB_FAILED(err)) {
         DiskChainFreeCheckResult(head);
         return err;
      }
      DiskChainCheckNode *n =
         static_cast<DiskChainCheckNode *>(Util_SafeCalloc(1, sizeof(DiskChainCheckNode)));
      n->linkResult = static_cast<DiskLinkCheckNode *>(linkResult);
      *tail = n;
      tail = &n->next;
      any |= linkResult != nullptr;
   }
   if (!any) {
      DiskChainFreeCheckResult(head);
      return DISKLIBERR_SUCCESS;
   }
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
      // Skipping here keeps DiskLinkRepair from seeing the link, so a read-only link without
      // findings does not fail the repair of the chain.
      if (n->linkResult == nullptr) {
         continue;
      }
      DiskLibError err = DiskLinkRepair(l->link, n->linkResult);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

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

DiskLibError
DiskLib_Check(const char *path, KeySafeUserRing *ring, DiskLibCheckResult **out)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (out == nullptr) {
      return DISKLIBERR_INVAL;
   }
   *out = nullptr;
   DiskHandle h = nullptr;
   DiskLibError err = DiskLib_Open(path, kCheckFlags, ring, &h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibCheckResult *result =
      static_cast<DiskLibCheckResult *>(Util_SafeCalloc(1, sizeof(DiskLibCheckResult)));
   err = h->chain->ops->Check(h->chain, false, result);
   // The disk is closed before the check's outcome is looked at, so both outcomes release the
   // handle. A failing close is logged and the check's own result stands.
   DiskLibError closed = DiskLib_Close(h);
   if (DISKLIB_FAILED(closed)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to close disk '%s' after check: %s (%d).\n", path,
                     DiskLib_Err2String(closed), (int)closed);
   }
   if (DISKLIB_FAILED(err)) {
      DiskChainFreeCheckResult(result->chainResult);
      free(result);
      return err;
   }
   *out = result;
   return DISKLIBERR_SUCCESS;
}

// Without recorded results or errorsFound this succeeds without opening the disk. Otherwise path
// must name the disk the result came from: the lists are matched to links and extents by position,
// with only the iface compared.
DiskLibError
DiskLib_Repair(const char *path, KeySafeUserRing *ring, DiskLibCheckResult *result)
{
   if (result == nullptr || result->chainResult == nullptr || !result->errorsFound) {
      return DISKLIBERR_SUCCESS;
   }
   if (result->unrepairable) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Can't repair unrepairable disk\n");
      return DISKLIBERR_INVAL;
   }
   DiskHandle h = nullptr;
   DiskLibError err = DiskLib_Open(path, kRepairFlags, ring, &h);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   err = h->chain->ops->Repair(h->chain, result->chainResult);
   DiskLibError closed = DiskLib_Close(h);
   if (DISKLIB_FAILED(closed)) {
      DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Failed to close disk '%s' after repair : %s (%d).\n",
                     path, DiskLib_Err2String(closed), (int)closed);
   }
   return err;
}

// The caller of DiskLib_Check owns the summary and its lists and gives them back here. While the
// library is not initialized, nothing is freed.
DiskLibError
DiskLib_FreeCheckResult(DiskLibCheckResult *result)
{
   if (!DiskLib_IsInitialized()) {
      return DISKLIBERR_NOINIT;
   }
   if (result != nullptr) {
      DiskChainFreeCheckResult(result->chainResult);
      free(result);
   }
   return DISKLIBERR_SUCCESS;
}

// For example, a first NEEDSREPAIR leads to a check, a repair and a second pass with repaired
// true; what that open answers is returned as it is, unless it is OPENPARENT, which goes to the
// parent.
DiskLibError
DiskLibCheckRepairOpen(const DiskLibOpenParams *params, DiskHandle *handle, DiskLibInfo **info)
{
   const char *path = params->path;
   bool force = (params->openFlags & DISKLIB_OPEN_FORCE_REAPIR) != 0;
   for (bool repaired = false;; repaired = true) {
      DiskLibError err = OpenPlain(params, params->openFlags, handle, info);
      uint32_t code = DISKLIB_ERROR_CODE(err);
      if (code == DISKLIBERR_OPENPARENT) {
         return OpenParentFirst(params, handle, info);
      }
      if (code != DISKLIBERR_NEEDSREPAIR || repaired) {
         return err;
      }
      DiskLibCheckResult *result = nullptr;
      err = DiskLib_Check(path, params->keyRing, &result);
      if (DISKLIB_FAILED(err)) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Cannot check disk '%s' : %s.\n", path,
                        DiskLib_Err2String(err));
         return err;
      }
      // The check found nothing although the open asked for a repair, so the open is tried once
      // more and its answer is final.
      if (!result->errorsFound) {
         DiskLib_FreeCheckResult(result);
         return OpenPlain(params, params->openFlags, handle, info);
      }
      if (result->unrepairable) {
         DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "The disk %s has one or more internal errors that "
                        "cannot be fixed. Restore from a backup copy of this disk. This is bug "
                        "1683.\n", path);
         DiskLib_FreeCheckResult(result);
         return DISKLIBERR_NEEDSREPAIR;
      }
      // A repair that loses nothing goes ahead without the force flag; a sectorsMaybeLost of 1 is
      // already enough to require it.
      if (result->dataLoss || result->sectorsLost != 0 || result->sectorsMaybeLost != 0) {
         if (!force) {
            DISKLIB_LIBLOG(DISKLIB_LOG_ERROR, "Disk \"%s\" needs repair. Either restore from the "
                           "backup copy of the disk or pass OPEN_FORCE_REAPIR flag which might "
                           "cause data loss.\n", path);
            DiskLib_FreeCheckResult(result);
            return DISKLIBERR_NEEDSREPAIR;
         }
         DISKLIB_LIBLOG(DISKLIB_LOG_WARNING, "Attempting to repair the disk \"%s\"\n", path);
         if (result->sectorsLost != 0 || result->sectorsMaybeLost != 0) {
            DISKLIB_LIBLOG(DISKLIB_LOG_DEBUG1, "%ld sectors of data will be lost and an "
                           "additional %ld sectors might be lost in the recovery process.\n",
                           (long)result->sectorsLost, (long)result->sectorsMaybeLost);
         }
      }
      err = DiskLib_Repair(path, params->keyRing, result);
      DiskLib_FreeCheckResult(result);
      // The repair's own error is replaced by NEEDSREPAIR, the same answer a caller gets when the
      // repair was not attempted for fear of data loss.
      if (DISKLIB_FAILED(err)) {
         return DISKLIBERR_NEEDSREPAIR;
      }
   }
}

} // extern "C"
